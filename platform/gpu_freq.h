// The integrated Intel GPU: its generation from the PCI device id, the cap
// on its frequency for the OS that owns it, the firmware's OpRegion and
// video BIOS table, the stolen memory it reaches by DMA, the render-engine
// reset of one generation, and the reset marks the owner's virtual devices
// read.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

struct PciDevice;

constexpr u16 kGpuVendorIntel = 0x8086;

// GpuType codes.
constexpr u32 kGpuTypeNone = 0;
constexpr u32 kGpuType1 = 1;
constexpr u32 kGpuType2 = 2;
constexpr u32 kGpuType3 = 3;
constexpr u32 kGpuType4 = 4;
constexpr u32 kGpuType5 = 5;
constexpr u32 kGpuType6 = 6;
constexpr u32 kGpuType7 = 7;
constexpr u32 kGpuType44 = 44;
constexpr u32 kGpuType45 = 45;
constexpr u32 kGpuType500 = 500;

// Property bits.
constexpr u32 kGpuPropLimitable = 1u << 0;
constexpr u32 kGpuPropFlag1 = 1u << 1;  // cache restriction and extra register page apply
constexpr u32 kGpuPropGenA = 1u << 2;

// ---- Frequency registers (BAR 0) ----------------------------------------------------------

constexpr u32 kGpuMhzStep = 50;
constexpr u32 kGpuRequest = 0xA008;
constexpr u32 kGpuRequest2 = 0xA00C;  // type 5 only
constexpr u32 kGpuRequestEnable = 0x80000000;
constexpr u32 kGpuRequestShiftOld = 25;  // types 2 and 3: ratio in bits 25-29
constexpr u32 kGpuRequestFieldOld = 0x1F;
constexpr u32 kGpuRequestKeepOld = 0xC1FFFFFF;
constexpr u32 kGpuRequestShift4 = 24;  // type 4: ratio in bits 24-29
constexpr u32 kGpuRequestField4 = 0x3F;
constexpr u32 kGpuRequestKeep4 = 0xC0FFFFFF;
constexpr u32 kGpuRequestThirds = 0x1800000;  // a 50 MHz ratio as 50/3 MHz units at bit 23
constexpr u32 kGpuCapability = 0x145998;      // types 2 to 5: ratios in 50 MHz units
constexpr u32 kGpuCapabilityWindow = 0x14599C;
constexpr u32 kGpuCapability6 = 0x138170;  // type 6: ratios in 50/3 MHz units
constexpr u32 kGpuCapability6Window = 0x138174;
constexpr u32 kGpuCapMaxMask = 0xFF;  // bits 0-7
constexpr u32 kGpuCapMinShift = 16;   // bits 16-23

// ---- Render-engine reset (type 3) ---------------------------------------------------------

constexpr u32 kGpuResetWindow = 0x400000;
constexpr u32 kGpuResetReg45010 = 0x45010;
constexpr u32 kGpuResetReg45010Value = 2;
constexpr u32 kGpuResetRegC2004 = 0xC2004;
constexpr u32 kGpuResetRegC2004Value = 5;
constexpr u32 kGpuResetRegC7204 = 0xC7204;
constexpr u32 kGpuResetRegC7204Clear = 1u << 0;
constexpr u32 kGpuResetRegC7200 = 0xC7200;
constexpr u32 kGpuResetBusyMask = 0xB0000000;  // bits 28, 29 and 31
constexpr u32 kGpuResetPolls = 4;
constexpr u32 kGpuResetPollMs = 100;
constexpr u32 kGpuResetRegD0100 = 0xD0100;
constexpr u32 kGpuResetRegD0100Value = 2;
constexpr u32 kGpuResetSettleMs = 500;

// ---- OpRegion and video BIOS table ----------------------------------------------------------

constexpr u16 kGpuCfgAsls = 0xFC;
constexpr u32 kGpuOpRegionMin = 0x1000;
constexpr u32 kGpuOpRegionMax = 0xFFFFFFF0;
constexpr u32 kGpuOpRegionSize = 0x1D00;
constexpr const char* kGpuOpRegionSignature = "IntelGraphicsMem";
constexpr u8 kGpuMailboxVbt = 1u << 2;  // mailbox 4 announced
constexpr u32 kGpuVbtMinSize = 48;
constexpr u32 kGpuVbtMaxSize = 0x100000;  // far above any real table; bounds the reservation
constexpr const char* kGpuVbtSignature = "$VBT";
constexpr const char* kGpuBdbSignature = "BIOS_DATA_BLOCK ";
constexpr u32 kGpuBdbSignatureSize = 16;

struct __attribute__((packed)) GpuOpRegionHeader {
    char signature[16];
    u32 size;
    u8 reserved20[2];
    u8 minor;
    u8 major;
    u8 reserved24[64];
    u32 mailboxes;
    u8 reserved92[862];
    u64 rawVbtAddress;
    u32 rawVbtSize;
};
static_assert(sizeof(GpuOpRegionHeader) == 966 && offsetof(GpuOpRegionHeader, minor) == 22 &&
                  offsetof(GpuOpRegionHeader, major) == 23 && offsetof(GpuOpRegionHeader, mailboxes) == 88 &&
                  offsetof(GpuOpRegionHeader, rawVbtAddress) == 954 && offsetof(GpuOpRegionHeader, rawVbtSize) == 962,
              "OpRegion header layout");

struct __attribute__((packed)) GpuVbtHeader {
    char signature[20];
    u16 version;
    u16 headerSize;
    u16 vbtSize;
    u8 checksum;
    u8 reserved;
    u32 bdbOffset;
    u32 aimOffset[4];
};
static_assert(sizeof(GpuVbtHeader) == kGpuVbtMinSize && offsetof(GpuVbtHeader, bdbOffset) == 28, "VBT header layout");

// ---- Stolen memory ------------------------------------------------------------------------

constexpr u16 kGpuCfgBdsm = 0x5C;
constexpr u32 kGpuBdsmMask = ~0xFFFFFu;
constexpr u16 kGpuCfgGgc = 0x50;  // GMS in bits 8-15
constexpr u32 kGpuGmsShift = 8;
constexpr u32 kGpuGmsLarge = 0xF0;
constexpr u16 kGpuCfgStolen52 = 0x52;
constexpr u64 kGpuMb = 0x100000;

// ---- Interfaces -----------------------------------------------------------------------------

// Fills the identification record on the first call only.
void gpuIdentify(const PciDevice* record);
u32 gpuGetType();
bool gpuIsType1(const PciDevice* record);
bool gpuIsType3(const PciDevice* record);
bool gpuIsType44(const PciDevice* record);
bool gpuIsType45(const PciDevice* record);
bool gpuIsGenA(const PciDevice* record);
bool gpuHasFlag1();
u8 gpuGetOwner();

void gpuSetFrequencyLimit(u32 megahertz);
u32 gpuGetFrequencyLimit();
// Applies the limit once; true when a limit was recorded and the GPU's
// frequency can be limited.
bool gpuLimitFrequency(const PciDevice* record);
u32 gpuRatioToMhz(u32 ratio);

void gpuResetEngine(const PciDevice* record);
void gpuMarkReset();
void gpuClearReset();
bool gpuResetPending();
bool gpuWasReset();

bool gpuFindOpRegion(const PciDevice* record, u32* opRegion, u32* opRegionSize, u64* vbt, u32* vbtSize);
bool gpuVbtCheck(u64 address, u32 size);
u64 gpuVbtAddress();  // the VBT gpuFindOpRegion reported, 0 when none
bool gpuDmaAreas(const PciDevice* record, u64* base, u64* size);
bool gpuFindStolenMemory(const PciDevice* record);  // gpuDmaAreas found a range

// Host tests: nothing identified, no limit, no OpRegion, no marks.
void gpuReset();
