/*
 * Holds the CPU-to-OS assignment in file-level state: an array of CPU entries, each with a chain
 * of links to OS records, beside a linked list of those records and an array of names. The table
 * has to exist before CPUs are linked, because links hang off its entries and go away when it is
 * rebuilt. Lookups from a CPU take the first link of its first used entry; lookups from an OS scan
 * the chains of the whole table. Nothing here locks.
 */
#include "kernel/partition.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"

namespace {

constexpr u32 kLocTableAlloc = 0x0401B001;
constexpr u32 kLocLinkAlloc = 0x0401B002;
constexpr u32 kLocListTooShort = 0x0401B003;

CpuTableEntry* table;
u32 tableCount;
bool twoThreads;

PartitionOs* osList;
// Address of the pointer the next append fills: osList while the list is empty, afterwards the
// last record's nextOs.
PartitionOs** osTail = &osList;
u32 configuredCount;
char* osNames[kPartitionSections];

// The first used entry with that APIC id.
CpuTableEntry* usedEntryOf(u32 apicId) {
    for (u32 i = 0; i < tableCount; ++i) {
        if (table[i].used != 0 && table[i].apicId == apicId) return &table[i];
    }
    return nullptr;
}

// A link counts only while the entry is marked used, so linking a CPU without setting used leaves
// it out of the counts and lists.
bool linkedTo(const CpuTableEntry& entry, u32 osNumber) {
    if (entry.used == 0) return false;
    for (const OsCpuLink* l = entry.links; l != nullptr; l = l->next) {
        if (l->os != nullptr && l->os->osNumber == osNumber) return true;
    }
    return false;
}

}  // namespace

// ---- Building the CPU table ------------------------------------------------

u32 partitionBuildCpuTable(const u8* apicIds, u32 count, bool twoThreadsPerCore) {
    // Must precede the assignment below, since it clears twoThreads. Empty input or a failed
    // allocation therefore leaves no table rather than the old one.
    partitionFreeCpuTable();
    twoThreads = twoThreadsPerCore;
    if (count == 0 || apicIds == nullptr) return 0;
    // Zeroed memory gives each entry used 0 and an empty link chain.
    auto* fresh = static_cast<CpuTableEntry*>(calloc(count, sizeof(CpuTableEntry)));
    if (fresh == nullptr) {
        return errSet(kErrNotEnoughMemory, kLocTableAlloc, count * static_cast<u32>(sizeof(CpuTableEntry)));
    }
    for (u32 i = 0; i < count; ++i) fresh[i].apicId = apicIds[i];
    table = fresh;
    tableCount = count;
    return 0;
}

void partitionFreeCpuTable() {
    for (u32 i = 0; i < tableCount; ++i) {
        OsCpuLink* l = table[i].links;
        while (l != nullptr) {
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

u32 partitionLinkCpu(PartitionOs* os, CpuTableEntry* entry) {
    auto* link = static_cast<OsCpuLink*>(malloc(sizeof(OsCpuLink)));
    if (link == nullptr) {
        return errSet(kErrNotEnoughMemory, kLocLinkAlloc, static_cast<u32>(sizeof(OsCpuLink)), os->osNumber);
    }
    link->next = nullptr;
    link->os = os;
    // Following the address of each next pointer treats an empty chain like any other. Appending
    // matters because partitionOsOfCpu reports the first link.
    OsCpuLink** tail = &entry->links;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = link;
    return 0;
}

// ---- Building the OS identities --------------------------------------------

void partitionAddOs(PartitionOs* os) {
    // The record itself is chained in, not a copy, so it must stay alive while listed and must not
    // be in the list already.
    os->nextOs = nullptr;
    *osTail = os;
    osTail = &os->nextOs;
    if (os->osNumber < kPartitionSections) ++configuredCount;
}

void partitionSetOsName(u32 osNumber, char* name) {
    if (osNumber >= kPartitionSections) return;
    free(osNames[osNumber]);
    osNames[osNumber] = name;
}

void partitionReset() {
    partitionFreeCpuTable();
    osList = nullptr;
    // Otherwise the next partitionAddOs would write into a forgotten record and osList would stay
    // null.
    osTail = &osList;
    configuredCount = 0;
    for (char*& name : osNames) {
        free(name);
        name = nullptr;
    }
}

// ---- CPU table queries -----------------------------------------------------

CpuTableEntry* partitionCpuTable() { return table; }
u32 partitionCpuCount() { return tableCount; }
bool partitionTwoThreadsPerCore() { return twoThreads; }

u32 partitionCountUsedCpus() {
    u32 used = 0;
    for (u32 i = 0; i < tableCount; ++i) used += table[i].used != 0 ? 1 : 0;
    return used;
}

// With two threads per core the entries pair up from position 0; an odd
// last entry is a core of its own.
u32 partitionCountFreeCores() {
    // With five entries, two threads per core and only entry 3 used, positions 0, 2 and 4 are
    // visited: the pair 2 and 3 is taken, entry 4 stands alone, and the result is 2.
    u32 step = twoThreads ? 2 : 1;
    u32 freeCores = 0;
    for (u32 i = 0; i < tableCount; i += step) {
        bool taken = table[i].used != 0 || (step == 2 && i + 1 < tableCount && table[i + 1].used != 0);
        if (!taken) ++freeCores;
    }
    return freeCores;
}

// Unlike partitionOsOfCpu, this also finds entries that are not in use.
s32 partitionCpuIndexOfApic(u32 apicId) {
    for (u32 i = 0; i < tableCount; ++i) {
        if (table[i].apicId == apicId) return static_cast<s32>(i);
    }
    return -1;
}

PartitionOs* partitionOsOfCpu(u32 apicId) {
    CpuTableEntry* entry = usedEntryOf(apicId);
    return entry != nullptr && entry->links != nullptr ? entry->links->os : nullptr;
}

u32 partitionIdOfCpu(u32 apicId) {
    const PartitionOs* os = partitionOsOfCpu(apicId);
    return os != nullptr ? os->osNumber : kOsNoId;
}

const char* partitionNameOfCpu(u32 apicId) {
    const PartitionOs* os = partitionOsOfCpu(apicId);
    return os != nullptr ? partitionOsName(os->osNumber) : nullptr;
}

// A CPU shared by two OSes counts for both, so the per-OS counts can add up to more than
// partitionCountUsedCpus.
u32 partitionCountCpus(u32 osNumber) {
    u32 count = 0;
    for (u32 i = 0; i < tableCount; ++i) count += linkedTo(table[i], osNumber) ? 1 : 0;
    return count;
}

u32 partitionListCpus(u32 osNumber, u32 length, u8* ids) {
    if (length != 0) memset(ids, kOsNoApic, length);
    u32 stored = 0;
    for (u32 i = 0; i < tableCount; ++i) {
        if (!linkedTo(table[i], osNumber)) continue;
        // Tested before storing: with length 2, two CPUs succeed and a third returns the error
        // with both slots filled.
        if (stored == length) return errSet(kErrNotEnoughMemory, kLocListTooShort, osNumber, length);
        ids[stored++] = table[i].apicId;
    }
    return 0;
}

// ---- OS identity queries ---------------------------------------------------

const PartitionOs* partitionOsList() { return osList; }
u32 partitionOsCount() { return configuredCount; }

const PartitionOs* partitionFindById(u32 osNumber) {
    for (const PartitionOs* os = osList; os != nullptr; os = os->nextOs) {
        if (os->osNumber == osNumber) return os;
    }
    return nullptr;
}

const PartitionOs* partitionFindByBootApic(u8 apicId) {
    for (const PartitionOs* os = osList; os != nullptr; os = os->nextOs) {
        if (os->bootCpu == apicId) return os;
    }
    return nullptr;
}

u32 partitionIdOfBootApic(u8 apicId) {
    const PartitionOs* os = partitionFindByBootApic(apicId);
    return os != nullptr ? os->osNumber : kOsNoId;
}

u8 partitionBootApicOfId(u32 osNumber) {
    const PartitionOs* os = partitionFindById(osNumber);
    return os != nullptr ? os->bootCpu : kOsNoApic;
}

bool partitionIsVirtualized(u8 apicId) {
    const PartitionOs* os = partitionFindByBootApic(apicId);
    return os != nullptr && os->virtualized != 0;
}

const char* partitionOsName(u32 osNumber) { return osNumber < kPartitionSections ? osNames[osNumber] : nullptr; }
