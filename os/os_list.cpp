/*
 * Answers lookups by walking the linked OS list and the link lists of the CPU table, and keeps a
 * pool of reserved pages that CPUs claim and give back. The lookups keep no state of their own and
 * compare OS numbers or names entry by entry. The pool lives in one heap table, which
 * osCreateVnetSlots has to fill before cpuSlotClaim can succeed. After that only the claim words
 * change, through compare-exchange, so claiming and releasing need no lock.
 */
#include "os/os_list.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "os/boot_image.h"

namespace {

constexpr u32 kLocAppendEmpty = 0x0501A001;
constexpr u32 kLocNoConfiguredOs = 0x0501A002;
constexpr u32 kLocSlotTable = 0x0501A003;

// "/_CORE/FF" and its zero.
constexpr u32 kCorePathSize = 10;

VnetSlot* slots;
u32 slotCount;

// An entry can carry several links, so the whole chain is searched; links without an OS are passed
// over.
bool linkedTo(const CpuTableEntry& entry, u32 osNumber) {
    for (const OsCpuLink* l = entry.links; l != nullptr; l = l->next) {
        if (l->os != nullptr && l->os->osNumber == osNumber) return true;
    }
    return false;
}

}  // namespace

// ---- OS list ---------------------------------------------------------------

OsRecord* osFindByName(const char* text) {
    if (text == nullptr) return nullptr;
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        const char* name = partitionOsName(os->osNumber);
        if (name != nullptr && strcmp(name, text) == 0) return os;
    }
    return nullptr;
}

bool osAnyVirtualized() { return osFirstVirtualizedId() != kOsNoId; }

u32 osFirstVirtualizedId() {
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->virtualized != 0) return os->osNumber;
    }
    return kOsNoId;
}

RuntimeNode* osFindRuntime(const OsRecord* os, u32 number) {
    if (os == nullptr) return nullptr;
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        if (r->number == number) return r;
    }
    return nullptr;
}

u32 osAppendRecord(OsRecord* os) {
    OsRecord* tail = osGetList();
    if (tail == nullptr || os == nullptr) return errSet(kErrOsListConfig, kLocAppendEmpty);
    while (tail->next != nullptr) tail = tail->next;
    // Cleared before the record is linked in, so that the list ends here even if the record still
    // carried an old link.
    os->next = nullptr;
    tail->next = os;
    partitionAddOs(os);
    s32 index = partitionCpuIndexOfApic(os->bootCpu);
    // A negative index means the boot CPU has no table entry; the record then stays in the list
    // without a link, and the result is still 0.
    if (index >= 0) osLinkCpu(os, &partitionCpuTable()[index]);
    return 0;
}

// ---- CPU table -------------------------------------------------------------

OsRecord* osOfCpuEntry(const CpuTableEntry* entry) {
    if (entry != nullptr) {
        for (const OsCpuLink* l = entry->links; l != nullptr; l = l->next) {
            if (l->os != nullptr && l->os->osNumber < kOsMaxSections) return static_cast<OsRecord*>(l->os);
        }
    }
    logPrint(0, "Failed to load operating systems.\n");
    errSet(kErrOsListConfig, kLocNoConfiguredOs, entry != nullptr ? entry->apicId : kOsNoApic);
    // No return value follows, so this path depends on sysStopCpu not coming back.
    sysStopCpu();
}

u32 osCpuIndexOfId(u32 osNumber) {
    const CpuTableEntry* table = partitionCpuTable();
    for (u32 i = 0; i < partitionCpuCount(); ++i) {
        if (table[i].used != 0 && linkedTo(table[i], osNumber)) return i;
    }
    return 0;
}

const u8* osCoreListOfOs(const OsRecord* os) {
    if (os == nullptr) return nullptr;
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regGetValueType(path, "_core_list") != kRegTypeBinary) return nullptr;
    return static_cast<const u8*>(regGetValueData(path, "_core_list"));
}

// ---- VNET page slots -------------------------------------------------------

u32 osCreateVnetSlots(u32 count) {
    // A count of zero leaves an existing table in place.
    if (count == 0) return 0;
    auto* fresh = static_cast<VnetSlot*>(calloc(count, sizeof(VnetSlot)));
    if (fresh == nullptr) return errSet(kErrNotEnoughMemory, kLocSlotTable, count * static_cast<u32>(sizeof(VnetSlot)));
    for (u32 i = 0; i < count; ++i) {
        u64 base = 0;
        u32 error = memReservePages(kVnetSlotLow, kVnetSlotHigh, kPageSize4K, kMemTypeLoadPage, kMemTopDown, &base);
        if (error != 0) {
            free(fresh);
            return error;
        }
        fresh[i].page = static_cast<u32>(base);
        fresh[i].secondHalf = static_cast<u32>(base) + kVnetSlotHalf;
        fresh[i].claim = 0;
    }
    // The old table is replaced only after each page was reserved, so a failure above leaves the
    // previous pool in use.
    free(slots);
    slots = fresh;
    slotCount = count;
    return 0;
}

bool cpuSlotClaim(u8 ownerApicId, u32* page, u32* secondHalf) {
    for (u32 i = 0; i < slotCount; ++i) {
        if (slots[i].claim != 0) continue;
        // The check before this only saves a locked access; the exchange decides. It returns the
        // old value, so non-zero means another CPU was faster and the search goes on. Owner 5
        // stores 0x105, and the 0x100 bit keeps owner 0 distinct from a free slot.
        if (hwCmpxchg32(&slots[i].claim, 0, kVnetSlotUsed | ownerApicId) != 0) continue;
        if (page != nullptr) *page = slots[i].page;
        if (secondHalf != nullptr) *secondHalf = slots[i].secondHalf;
        return true;
    }
    return false;
}

void cpuSlotRelease(u8 ownerApicId) {
    const u32 mine = kVnetSlotUsed | ownerApicId;
    for (u32 i = 0; i < slotCount; ++i) {
        // Returns after one slot, so an owner holding two has to release twice.
        if (slots[i].claim == mine && hwCmpxchg32(&slots[i].claim, mine, 0) == mine) return;
    }
}

u32 osGetVnetSlotCount() { return slotCount; }
const VnetSlot* osGetVnetSlots() { return slots; }

void osResetVnetSlots() {
    free(slots);
    slots = nullptr;
    slotCount = 0;
}
