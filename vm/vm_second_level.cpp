/*
 * Turns a second-level fault into a plan and changes no table itself. Below 4 GB the bus's entry
 * is asked first, so a device, local APIC or host-range page wins over guest memory at the same
 * address. Guest memory comes next, and the working map's granted ranges are tried when it has no
 * full page there. What none of them covers is refused, or fails if it was a fetch.
 */
#include "vm/vm_second_level.h"

#include "memory/guest_memory.h"
#include "memory/memmap.h"
#include "vmm/slat.h"
#include "vmm/vm_mmio_bus.h"

namespace {

constexpr u64 kPage = 0x1000;
constexpr u64 kPage2M = 0x200000;
constexpr u64 k4G = 0x100000000ull;

u32 low32(u64 value) { return static_cast<u32>(value); }

bool busReady(const VmMmioBus* bus) { return bus != nullptr && bus->directory[0] != nullptr; }

// No device, host-range or APIC page inside: the 2 MB may take one entry.
bool plain2M(const VmMmioBus* bus, u64 large) {
    if (!busReady(bus)) return true;
    for (u64 p = large; p < large + kPage2M; p += kPage) {
        // Addresses from 4 GB up skip the lookup and count as entry 0, because low32 would turn
        // 0x100000000 into page 0.
        const u32 type = (p < k4G ? vmmioEntry(bus, low32(p)) : 0) & kVmmioTypeMask;
        if (type != kVmmioOwnMemory && type != kVmmioEmpty) return false;
    }
    return true;
}

// A one-to-one page of the bus outside the OS's memory: the device or
// firmware range of the working map that holds it, with the OS's rights.
bool grantedRange(const VmMmioBus* bus, u64 page, bool fetch, bool write, u8 owner, VmSecondLevelPlan* plan) {
    // Only an entry of exactly 0 qualifies, and the 4 GB test must precede the lookup that
    // truncates the address.
    if (owner == kVmSecondLevelNoOwner || !busReady(bus) || page >= k4G || vmmioEntry(bus, low32(page)) != 0)
        return false;
    const MemRange* range = memFindContaining(memGetMap(), page, page + kPage);
    if (range == nullptr || range->type <= kMemTypeOsLast) return false;
    u8 read = 0, writable = 0, execute = 0;
    if (!slatRangeAccess(range, memAccessEntryCount(), owner, &read, &writable, &execute) || read == 0) return false;
    // True means the plan is decided, not that access is granted: the caller returns this refusal
    // unchanged.
    if ((fetch && execute == 0) || (write && writable == 0)) {
        plan->action = fetch ? VmSecondLevelAction::Fail : VmSecondLevelAction::Refuse;
        return true;
    }
    plan->action = VmSecondLevelAction::Map;
    plan->host = page;
    plan->write = writable;
    plan->execute = execute;
    plan->memType = range->type == kMemTypeDevice ? kSlatMemUncached : kSlatMemWriteBack;
    return true;
}

}  // namespace

VmSecondLevelPlan vmSecondLevelPlan(const VmMmioBus* bus, const GuestMemory* memory, u64 address, bool fetch,
                                    bool write, u8 owner) {
    VmSecondLevelPlan plan;
    plan.page = address & ~(kPage - 1);
    if (address < k4G && busReady(bus)) {
        const u32 entry = vmmioEntry(bus, low32(address));
        const u32 type = entry & kVmmioTypeMask;
        const u32 slot = (entry >> kVmmioSlotShift) & kVmmioSlotMask;
        if (type == kVmmioDevice || type == kVmmioLocalApic) {
            // Instructions are never fetched from a device page.
            if (!fetch) plan.action = VmSecondLevelAction::Device;
            return plan;
        }
        // A host range with a nonzero slot falls through to the memory lookup.
        if (type == kVmmioHostRange && slot == 0) {
            plan.action = VmSecondLevelAction::Map;
            plan.host = entry & kVmmioFrameMask;
            return plan;
        }
    }
    u64 run = 0;
    // The run must cover the whole page: one of 0x800 bytes is treated as unmapped.
    if (memory == nullptr || !gmTranslate(memory, plan.page, &plan.host, &run) || run < kPage) {
        plan.host = 0;
        if (grantedRange(bus, plan.page, fetch, write, owner, &plan)) return plan;
        plan.action = fetch ? VmSecondLevelAction::Fail : VmSecondLevelAction::Refuse;
        return plan;
    }
    plan.action = VmSecondLevelAction::Map;
    // A whole 2 MB of the OS's memory, contiguous in the host, takes one entry.
    const u64 large = address & ~(kPage2M - 1);
    u64 largeHost = 0, largeRun = 0;
    // Address 0x345678 gives page 0x345000 and large base 0x200000. The 4 KB host stays in the
    // plan for the fallback.
    if (gmTranslate(memory, large, &largeHost, &largeRun) && largeRun >= kPage2M && (largeHost & (kPage2M - 1)) == 0 &&
        plain2M(bus, large)) {
        plan.large = 1;
        plan.largeGuest = large;
        plan.largeHost = largeHost;
    }
    return plan;
}
