/*
 * Settles in the base constructor whether memory BAR 0 can be used and records its base and size;
 * with a zero base readRegister, writeRegister and addRangeDevice all fail. The generation classes
 * build on that: two answer retriggerPending through readRegister, one saves three masks at
 * construction and writes them back at destruction, and one looks in the BAR of the neighbouring
 * function instead. The window made by addRangeDevice belongs to the object and goes with it.
 */
#include "vpci/vpci_gfx_function.h"

#include "kernel/hw.h"
#include "platform/gpu_freq.h"
#include "resources/pci_config.h"

namespace {

constexpr u64 k4G = 1ull << 32;
constexpr u16 kPciCfgCardBusCis = 0x28;
constexpr u16 kPciCfgSubsystem = 0x2C;
constexpr u32 kBarAddressBits = ~0xFu;

}  // namespace

VpciGfxFunction::VpciGfxFunction(VpciOwner* o, const PciDevice* r) : VpciPtFunction(o, r, true, false, false) {
    setSlot(kGfxCfgE8, new PciGfxE8Register);
    setSlot(kPciCfgCardBusCis, new PciConfigRegisterPhys);
    setSlot(kPciCfgSubsystem, new PciConfigRegisterPhys);
    if ((r->barValue[0] & kPciBarIo) != 0) return;
    u64 address = 0, size = 0;
    pciGetBarAddress(r, 0, &address);
    pciGetBarSize(r, 0, &size);
    if (address == 0 || address >= k4G || size == 0) return;
    bar0 = address;
    // The sum is 64-bit, so a BAR reaching past 4 GB is clipped: address 0xF0000000 with size
    // 0x20000000 keeps 0x10000000 bytes.
    bar0Size = address + size > k4G ? k4G - address : size;
}

VpciGfxFunction::~VpciGfxFunction() {
    if (range == nullptr) return;
    if (range->bus != nullptr) vmmioSetMapped(range, false);
    delete range;
}

bool VpciGfxFunction::readRegister(u32 offset, u32* value) const {
    // Widening offset before adding 4 keeps a value near 0xFFFFFFFF from wrapping to a small sum
    // and passing the check.
    if (bar0 == 0 || static_cast<u64>(offset) + 4 > bar0Size) return false;
    *value = hwPhysRead32(bar0 + offset);
    return true;
}

bool VpciGfxFunction::writeRegister(u32 offset, u32 value) const {
    if (bar0 == 0 || static_cast<u64>(offset) + 4 > bar0Size) return false;
    hwPhysWrite32(bar0 + offset, value);
    return true;
}

bool VpciGfxFunction::addRangeDevice(const VpciGfxRangeConfig& config) {
    if (bar0 == 0 || owner->mmio == nullptr || range != nullptr || bar0 + kGfxRangeLast >= k4G) return false;
    range = new VpciMmioRangeFunction;
    if (range == nullptr) {
        allocFailed = 1;
        return false;
    }
    VpciGfxRangeConfig c = config;
    c.barBase = bar0;
    c.barLength = bar0Size;
    if (!vpciGfxRangeInit(range, owner->mmio, c)) return false;
    vmmioSetPriority(range, 0);
    vmmioSetMapped(range, true);
    // A reset the guest asked for before this window existed is history now.
    gpuClearReset();
    return true;
}

bool VpciGfxGen1Function::retriggerPending() {
    for (u32 offset : kGfxGen1Identity) {
        u32 v = 0;
        if (readRegister(offset, &v) && v != 0) return true;
    }
    return false;
}

VpciGfxGen3Function::VpciGfxGen3Function(VpciOwner* o, const PciDevice* r) : VpciGfxFunction(o, r) {
    for (u32 i = 0; i < 3; ++i)
        if (!readRegister(kGfxGen3Masks[i], &savedMasks[i])) return;
    // Set only after all three reads succeed, so the destructor does not write back a partial set.
    saved = 1;
}

VpciGfxGen3Function::~VpciGfxGen3Function() {
    if (saved == 0) return;
    for (u32 i = 0; i < 3; ++i) writeRegister(kGfxGen3Masks[i], savedMasks[i]);
}

bool VpciGfxGen44Function::retriggerPending() {
    if (functionNumber >= 7) return false;
    const u32 bar = pciCfgRead32(busNumber, deviceNumber, static_cast<u8>(functionNumber + 1), kPciCfgBar0);
    // Drops the flag bits: 0xFEB00008 gives 0xFEB00000.
    const u64 base = bar & kBarAddressBits;
    if ((bar & kPciBarIo) != 0 || base == 0) return false;
    return hwPhysRead32(base + kGfxGen4xIdentity) != 0;
}

bool VpciGfxGen45Function::retriggerPending() {
    u32 v = 0;
    return readRegister(kGfxGen4xIdentity, &v) && v != 0;
}
