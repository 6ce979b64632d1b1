// The integrated Intel graphics device passed through: dword 0xE8 without
// its bit 0, and per generation the interrupt registers of BAR 0 that tell
// the router's end-of-interrupt query whether the device still asserts its
// line (or, on one generation, the masks the guest's driver leaves behind,
// restored when the function goes). BAR 0 is used only when it is nonzero
// and lies below 4 GB; its registers are 32-bit physical accesses.
#pragma once

#include "kernel/types.h"
#include "vpci/pci_config_reg.h"
#include "vpci/vpci_function.h"
#include "vpci/vpci_gfx_range.h"

constexpr u16 kGfxCfgE8 = 0xE8;
constexpr u32 kGfxGen1Identity[] = {0x44008, 0x44018, 0x44028, 0xC4008};
constexpr u32 kGfxGen3Masks[] = {0x44004, 0x44014, 0x44024};
constexpr u32 kGfxGen4xIdentity = 0x20A4;

// Reads the device with bit 0 cleared; writes reach the device.
class PciGfxE8Register : public PciConfigRegisterPassThrough {
public:
    u32 read32(VpciFunction* fn, u16 offset) override { return fn->physRead(offset, 4) & ~1u; }
    u32 read16(VpciFunction* fn, u16 offset) override {
        const u32 v = fn->physRead(offset, 2);
        return (offset & 2) == 0 ? v & ~1u : v;
    }
    u32 read8(VpciFunction* fn, u16 offset) override {
        const u32 v = fn->physRead(offset, 1);
        return (offset & 3) == 0 ? v & ~1u : v;
    }
};

class VpciGfxFunction : public VpciPtFunction {
public:
    VpciGfxFunction(VpciOwner* o, const PciDevice* r);
    // Takes the register window off the VM's bus and frees it.
    ~VpciGfxFunction() override;
    // The register at BAR 0 + offset; false when BAR 0 is unusable or the
    // register lies outside it.
    bool readRegister(u32 offset, u32* value) const;
    bool writeRegister(u32 offset, u32 value) const;
    // Traps the register window of BAR 0 (the device's reset and cache
    // registers filtered); false when BAR 0 is unusable or the region was
    // refused.
    bool addRangeDevice(const VpciGfxRangeConfig& config);

    u64 bar0 = 0;  // 0: unusable
    u64 bar0Size = 0;
    VpciMmioRangeFunction* range = nullptr;
};

class VpciGfxGen1Function : public VpciGfxFunction {
public:
    VpciGfxGen1Function(VpciOwner* o, const PciDevice* r) : VpciGfxFunction(o, r) {}
    bool retriggerPending() override;
};

class VpciGfxGen3Function : public VpciGfxFunction {
public:
    VpciGfxGen3Function(VpciOwner* o, const PciDevice* r);
    ~VpciGfxGen3Function() override;
    u32 savedMasks[3] = {};
    u8 saved = 0;
};

class VpciGfxGen44Function : public VpciGfxFunction {
public:
    VpciGfxGen44Function(VpciOwner* o, const PciDevice* r) : VpciGfxFunction(o, r) {}
    // The identity register lies in the memory BAR 0 of the next function.
    bool retriggerPending() override;
};

class VpciGfxGen45Function : public VpciGfxFunction {
public:
    VpciGfxGen45Function(VpciOwner* o, const PciDevice* r) : VpciGfxFunction(o, r) {}
    bool retriggerPending() override;
};
