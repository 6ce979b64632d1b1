#include "vm/vm_second_level.h"

#include "memory/guest_memory.h"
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
        const u32 type = (p < k4G ? vmmioEntry(bus, low32(p)) : 0) & kVmmioTypeMask;
        if (type != kVmmioOwnMemory && type != kVmmioEmpty) return false;
    }
    return true;
}

}  // namespace

VmSecondLevelPlan vmSecondLevelPlan(const VmMmioBus* bus, const GuestMemory* memory, u64 address, bool fetch) {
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
        if (type == kVmmioHostRange && slot == 0) {
            plan.action = VmSecondLevelAction::Map;
            plan.host = entry & kVmmioFrameMask;
            return plan;
        }
    }
    u64 run = 0;
    if (memory == nullptr || !gmTranslate(memory, plan.page, &plan.host, &run) || run < kPage) {
        plan.host = 0;
        plan.action = fetch ? VmSecondLevelAction::Fail : VmSecondLevelAction::Refuse;
        return plan;
    }
    plan.action = VmSecondLevelAction::Map;
    // A whole 2 MB of the OS's memory, contiguous in the host, takes one entry.
    const u64 large = address & ~(kPage2M - 1);
    u64 largeHost = 0, largeRun = 0;
    if (gmTranslate(memory, large, &largeHost, &largeRun) && largeRun >= kPage2M && (largeHost & (kPage2M - 1)) == 0 &&
        plain2M(bus, large)) {
        plan.large = 1;
        plan.largeGuest = large;
        plan.largeHost = largeHost;
    }
    return plan;
}
