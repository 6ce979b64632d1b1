/*
 * Gives a function with no host device its configuration dwords and keeps its level-triggered line
 * going: the constructor installs the fixed registers first and lets fillEmpty cover the slots
 * still empty, and onEoi raises the line again while the subclass reports work pending.
 */
#include "vpci/vpci_emu_function.h"

#include "resources/pci_config.h"

namespace {

constexpr u32 kHeaderMulti = 1u << 23;
constexpr u16 kCfgSubsystem = 0x2C;

// Dword 0x0C: only the multi-function mark.
class PciEmuHeaderRegister : public PciConfigRegister {
public:
    u32 read32(VpciFunction* fn, u16) override { return fn->multiFunction != 0 ? kHeaderMulti : 0; }
    void write32(VpciFunction*, u16, u32) override {}
};

}  // namespace

VpciEmuFunction::VpciEmuFunction(VpciOwner* vmOwner, u16 deviceId, u8 baseClass, u8 subClass, u8 revision, u8 pin,
                                 u8 legacy, u8 ioapic)
    : VpciFunction(vmOwner), legacyLine(legacy), input(ioapic) {
    setSlot(kPciCfgVendorDevice, new PciConfigRegisterRO(static_cast<u32>(deviceId) << 16 | kVpciEmuVendor));
    setSlot(kPciCfgClass,
            new PciConfigRegisterRO(static_cast<u32>(baseClass) << 24 | static_cast<u32>(subClass) << 16 | revision));
    setSlot(kCfgSubsystem, new PciConfigRegisterRO(0));
    setSlot(kPciCfgHeader, new PciEmuHeaderRegister);
    setSlot(kPciCfgInterruptLine, new PciEmuIntLineRegister(pin, legacy));
    fillEmpty<PciConfigRegisterZero>();
    setExtended(new PciConfigRegisterZero);
}

void VpciEmuFunction::onEoi(u32 line, u32 cpu) {
    const bool ours = line < kVpciEoiPicLine ? line == input : (line & 0xFFu) == legacyLine;
    if (ours && interruptPending()) raise(cpu);
}

void vpciEmuFunctionStart(VpciEmuFunction* fn, u8 routedInput) { fn->guestInput = routedInput; }
