/*
 * Puts the emulated functions into one device slot of the first root bus. vpciAddEmulatedSlot
 * picks the slot, collects the interrupt lines already in use on the bus, then allocates a line
 * and builds a function, first for the service calls and then, if asked, for the network. A
 * function belongs to the table once vpciBusSetFunction succeeds; until then a failure deletes it
 * here.
 */
#include "vpci/vpci_emu_slot.h"

namespace {

constexpr u32 kLegacyFirst = 3, kLegacyLast = 15;
constexpr u32 kInputFirst = 16, kInputLast = 63;

// What the functions already on the bus use, as the enumeration records it.
void usedLines(VpciBus* bus, u64* inputs, u32* legacy) {
    VpciFunctionIter it;
    for (VpciFunction* fn = vpciFunctionIterFirst(&it, bus); fn != nullptr; fn = vpciFunctionIterNext(&it)) {
        // Bit n stands for line n, so IRQ 5 sets 0x20 in legacy; the range tests also keep the
        // shifts within the masks.
        const u32 irq = fn->legacyIrq(), input = fn->ioapicInput();
        if (irq >= kLegacyFirst && irq <= kLegacyLast) *legacy |= 1u << irq;
        if (input >= kInputFirst && input <= kInputLast) *inputs |= 1ull << input;
    }
}

}  // namespace

s32 vpciEmulatedSlotOf(const VpciBus* bus) {
    const VpciDeviceTable* table = bus->ranges[0].table;
    if (table == nullptr) return -1;
    if (table->slots[1] == nullptr) return 1;
    for (u32 d = 2; d < kVpciDevices; ++d)
        if (table->slots[d] == nullptr) return static_cast<s32>(d);
    return -1;
}

u32 vpciAddEmulatedSlot(VpciBus* bus, const VpciEmuSlotFacts& facts, VpciEmuSlot* out) {
    *out = VpciEmuSlot{};
    const s32 slot = vpciEmulatedSlotOf(bus);
    if (slot < 0) return 1;
    const u32 device = static_cast<u32>(slot);
    VpciDeviceTable* table = bus->ranges[0].table;
    u64 inputs = 0;
    u32 legacy = 0;
    usedLines(bus, &inputs, &legacy);

    u8 svcLegacy = 0;
    const u8 svcInput = vpciAllocFunctionIrq(bus, &inputs, legacy, facts.sci, facts.hostInputs, &svcLegacy);
    VpciSvcFunction* svc = new VpciSvcFunction(bus->owner, 1, svcLegacy, svcInput, facts.svc, facts.osNumber,
                                               facts.bootApic);
    if (svc == nullptr) return 2;
    if (svc->allocFailed != 0 || !vpciBusSetFunction(table, device, 0, svc)) {
        delete svc;
        return 2;
    }
    out->device = device;
    out->svc = svc;
    if (facts.vnet == nullptr) return 0;

    u8 vnetLegacy = 0;
    const u8 vnetInput = vpciAllocFunctionIrq(bus, &inputs, legacy, facts.sci, facts.hostInputs, &vnetLegacy);
    // Functions on the same input share INTA; otherwise the network function gets INTB.
    const u8 pin = vnetInput == svcInput ? 1 : 2;
    VnetPciFunction* vnet = new VnetPciFunction(bus->owner, pin, vnetLegacy, vnetInput, *facts.vnet);
    if (vnet == nullptr) return 2;
    // On this failure the service function stays installed and in out->svc.
    if (vnet->allocFailed != 0 || !vpciBusSetFunction(table, device, 1, vnet)) {
        delete vnet;
        return 2;
    }
    out->vnet = vnet;
    return 0;
}
