/*
 * Keeps one array of CPU entries, each heading a linked list of the operating systems on that CPU.
 * Building replaces the whole array, linking then appends to the lists, and the queries scan the
 * array from position 0. Nothing here sets an entry's used flag, yet most OS queries ignore
 * entries without it, so a link alone does not make a CPU count. There is no lock: building,
 * linking and freeing must not overlap with readers.
 */
#include "os/cpu_table.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"
#include "os/os_records.h"

namespace {

constexpr u32 kLocTableAlloc = 0x0401B001;
constexpr u32 kLocLinkAlloc = 0x0401B002;
constexpr u32 kLocListTooShort = 0x0401B003;

// Null exactly when tableCount is 0, so the loops need no null test.
CpuTableEntry* table;
u32 tableCount;
bool twoThreads;

// The first used entry with that APIC id.
CpuTableEntry* usedEntryOf(u32 apicId) {
    for (u32 i = 0; i < tableCount; ++i) {
        if (table[i].used != 0 && table[i].apicId == apicId) return &table[i];
    }
    return nullptr;
}

// Stops at the first match, so an OS linked twice to one CPU still counts once.
bool linkedTo(const CpuTableEntry& entry, u32 osNumber) {
    if (entry.used == 0) return false;
    for (const OsCpuLink* l = entry.links; l != nullptr; l = l->next) {
        if (l->os != nullptr && l->os->osNumber == osNumber) return true;
    }
    return false;
}

}  // namespace

// ---- Building --------------------------------------------------------------

u32 osBuildCpuTable(const u8* apicIds, u32 count, bool twoThreadsPerCore) {
    // The old table goes first: after an empty input or a failed allocation the table is empty,
    // not the earlier one.
    osFreeCpuTable();
    twoThreads = twoThreadsPerCore;
    if (count == 0 || apicIds == nullptr) return 0;
    // The zeroed memory makes each entry unused and without links.
    auto* fresh = static_cast<CpuTableEntry*>(calloc(count, sizeof(CpuTableEntry)));
    if (fresh == nullptr) {
        return errSet(kErrNotEnoughMemory, kLocTableAlloc, count * static_cast<u32>(sizeof(CpuTableEntry)));
    }
    for (u32 i = 0; i < count; ++i) fresh[i].apicId = apicIds[i];
    table = fresh;
    tableCount = count;
    return 0;
}

void osFreeCpuTable() {
    for (u32 i = 0; i < tableCount; ++i) {
        OsCpuLink* l = table[i].links;
        while (l != nullptr) {
            // Read before the link is freed.
            OsCpuLink* next = l->next;
            free(l);
            l = next;
        }
    }
    free(table);
    table = nullptr;
    tableCount = 0;
    twoThreads = false;
}

// Does not return when memory runs out. The table owns the link and frees it, but not the OS
// record.
void osLinkCpu(OsRecord* os, CpuTableEntry* entry) {
    auto* link = static_cast<OsCpuLink*>(malloc(sizeof(OsCpuLink)));
    if (link == nullptr) {
        errSet(kErrNotEnoughMemory, kLocLinkAlloc, static_cast<u32>(sizeof(OsCpuLink)), os->osNumber);
        sysStopCpu();
    }
    link->next = nullptr;
    link->os = os;
    // Points at the pointer to fill, so an empty list needs no special case.
    OsCpuLink** tail = &entry->links;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = link;
}

// ---- Queries ---------------------------------------------------------------

CpuTableEntry* osGetCpuTable() { return table; }
u32 osGetCpuCount() { return tableCount; }
bool osCpuTableHasTwoThreadsPerCore() { return twoThreads; }

u32 osCountUsedCpus() {
    u32 used = 0;
    for (u32 i = 0; i < tableCount; ++i) used += table[i].used != 0 ? 1 : 0;
    return used;
}

// With two threads per core the entries pair up from position 0; an odd
// last entry is a core of its own.
u32 osCountFreeCores() {
    u32 step = twoThreads ? 2 : 1;
    u32 freeCores = 0;
    for (u32 i = 0; i < tableCount; i += step) {
        // Five entries with only position 1 in use: pair 0-1 is taken, pair 2-3 and the lone 4 are
        // free, so the result is 2.
        bool taken = table[i].used != 0 || (step == 2 && i + 1 < tableCount && table[i + 1].used != 0);
        if (!taken) ++freeCores;
    }
    return freeCores;
}

// Finds unused entries too, unlike osFindByCpu.
s32 osCpuIndexOfApic(u32 apicId) {
    for (u32 i = 0; i < tableCount; ++i) {
        if (table[i].apicId == apicId) return static_cast<s32>(i);
    }
    return -1;
}

OsRecord* osFindByCpu(u32 apicId) {
    CpuTableEntry* entry = usedEntryOf(apicId);
    return entry != nullptr && entry->links != nullptr ? entry->links->os : nullptr;
}

u32 osIdOfCpu(u32 apicId) {
    OsRecord* os = osFindByCpu(apicId);
    return os != nullptr ? os->osNumber : kOsNoId;
}

const char* osNameOfCpu(u32 apicId) {
    OsRecord* os = osFindByCpu(apicId);
    // Numbers above the highest configured id have no name to look up.
    if (os == nullptr || os->osNumber > osGetHighestId()) return nullptr;
    return osGetName(os->osNumber);
}

u32 osCountCpus(u32 osNumber) {
    u32 count = 0;
    for (u32 i = 0; i < tableCount; ++i) count += linkedTo(table[i], osNumber) ? 1 : 0;
    return count;
}

u32 osListCpus(u32 osNumber, u32 length, u8* ids) {
    // With length 0, ids is not touched and may be null.
    if (length != 0) memset(ids, kOsNoApic, length);
    u32 stored = 0;
    for (u32 i = 0; i < tableCount; ++i) {
        if (!linkedTo(table[i], osNumber)) continue;
        // Reached only by a match beyond the last slot, so exactly length CPUs still succeed.
        if (stored == length) return errSet(kErrNotEnoughMemory, kLocListTooShort, osNumber, length);
        ids[stored++] = table[i].apicId;
    }
    return 0;
}
