// The integrated graphics register window: the guest's writes to a few
// registers of the device's BAR 0 are filtered on their way to the real
// device (the video BIOS table's registers, the cache restriction, the
// write that would reset the display engine), reads pass unchanged.
#pragma once

#include "kernel/types.h"
#include "vmm/vm_mmio_bus.h"

constexpr u64 kGfxRangeFirst = 0x9000;
constexpr u64 kGfxRangeLast = 0x45507;
constexpr u32 kGfxDroppedReset = 0x45504;
constexpr u32 kGfxCacheLow = 0x9008;
constexpr u32 kGfxCacheHigh = 0x900C;
constexpr u32 kGfxVbtZero = 0xA024;
constexpr u32 kGfxVbtDrop1 = 0xA008;
constexpr u32 kGfxVbtDrop2 = 0xA00C;
constexpr u32 kGfxVbtNoBit31 = 0xA090;
constexpr u32 kGfxVbtAllOnes = 0xA168;
constexpr u32 kGfxCacheLowShift = 22;
constexpr u32 kGfxCacheHighShift = 21;
constexpr s32 kGfxCacheByCpuMasks = -1;

struct VpciGfxRangeConfig {
    u64 barBase = 0;
    u64 barLength = 0;
    u32 vbtAddress = 0;  // the recorded video BIOS table, 0 when none
    u8 cacheRestrict = 0;
    u32 cacheFirst = 0;
    s32 cacheSecond = 0;  // kGfxCacheByCpuMasks: the processor's masks instead
    void (*writeCpuCacheMasks)() = nullptr;
};

class VpciMmioRangeFunction : public VmmioDevice {
public:
    bool read(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    bool write(u32 addressLow, u32 addressHigh, u32 size, void* value) override;
    VpciGfxRangeConfig config;
};

// Builds the device over bus and traps BAR 0 + 0x9000 to BAR 0 + 0x45507;
// false when the region could not be added.
bool vpciGfxRangeInit(VpciMmioRangeFunction* fn, VmMmioBus* bus, const VpciGfxRangeConfig& config);
// The cache restriction is applied once for the whole system (host tests).
void vpciGfxRangeResetOnce();
