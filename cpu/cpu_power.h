// Processor speed and power settings: Enhanced SpeedStep, a fixed core
// frequency on Intel (hardware coordination off, Turbo Boost only when
// asked for), the C1E state, and core performance boost off on AMD.
#pragma once

#include "kernel/types.h"

// IA32_MISC_ENABLE (kernel/msr.h) bits.
constexpr u64 kMiscEnableEist = 1ull << 16;
constexpr u64 kMiscEnableTurboDisable = 1ull << 38;

constexpr u32 kMsrPlatformInfo = 0xCE;  // bits 8-15 max non-turbo ratio, 40-47 min ratio
constexpr u32 kMsrPkgCstConfigControl = 0xE2;
constexpr u64 kPkgCstConfigBit11 = 1ull << 11;
constexpr u32 kMsrPerfStatus = 0x198;
constexpr u32 kMsrPerfCtl = 0x199;
constexpr u32 kMsrThermStatus = 0x19C;
constexpr u32 kMsrTemperatureTarget = 0x1A2;  // bits 16-23 TjMax
constexpr u32 kMsrMiscPwrMgmt = 0x1AA;
constexpr u64 kMiscPwrMgmtHwCoordDisable = 1ull << 0;
constexpr u64 kMiscPwrMgmtLock = 1ull << 13;
constexpr u32 kMsrTurboRatioLimit = 0x1AD;  // bits 0-7 single-core maximum turbo ratio
constexpr u32 kMsrPowerCtl = 0x1FC;
constexpr u64 kPowerCtlC1e = 1ull << 1;
constexpr u64 kPowerCtlBit28 = 1ull << 28;
// Models 0x37 and 0x4C: ratios and voltage identifiers.
constexpr u32 kMsrRatioRange = 0x66A;  // bits 8-15 min ratio, 16-23 max ratio
constexpr u32 kMsrVidRange = 0x66B;    // bits 8-14 min VID, 16-22 max VID
constexpr u32 kMsrTurboRatio = 0x66C;  // bits 0-5 max turbo ratio
constexpr u32 kMsrTurboVid = 0x66D;    // bits 2-8 turbo VID
// AMD.
constexpr u32 kMsrAmdHwcr = 0xC0010015;
constexpr u64 kAmdHwcrBoostDisable = 1ull << 25;
constexpr u32 kCpuidExt7EdxHwPstate = 1u << 7;
constexpr u32 kCpuidExt7EdxCpb = 1u << 9;
constexpr u32 kCpuid6EaxTurbo = 1u << 1;

// Frequency control types, chosen by the Intel family 6 model.
constexpr u32 kFreqTypeNone = 0;
constexpr u32 kFreqTypeCount = 7;

// How many times a ratio change is polled, 1 us apart.
constexpr u32 kRatioPolls = 1000;

// What the set-up found and chose; the frequencies in MHz.
struct CpuPowerState {
    u32 type;
    bool typeKnown;
    u32 busMhz;
    u32 maxRatio;  // maximum non-turbo
    u32 minRatio;
    u32 maxTurboRatio;
    u32 minVid, maxVid, turboVid;  // type 3
    bool c1eControl;
    bool powerCtlBit28;
    u32 tjMax;
    bool frequencyValid;
    u32 initialMhz, minimumMhz, maximumMhz, stepMhz, setMhz;
    u8 c1eState;
};

// Writes IA32_MISC_ENABLE only when bit 16 differs; the resulting bit,
// which also becomes the Enhanced-SpeedStep-enabled state.
bool cpuSetEist(bool on);
bool cpuIsEistEnabled();
// "Init devices", boot processor: false for vendors other than Intel,
// Centaur and AMD.
bool cpuApplyPowerSettings();
u32 cpuGetCurrentRatio();
u32 cpuSetRatio(u32 ratio);
bool cpuReadPlatformInfo();
// False before the set-up ran; every output may be null.
bool cpuGetFrequencyInfo(u32* initial, u32* minimum, u32* maximum, u32* step, u32* set);
u8 cpuIsC1eEnabled();
u32 cpuGetTjMax();

// The frequency control type of an Intel family 6 model (0 for others).
u32 cpuFrequencyTypeOfModel(u32 model);
const CpuPowerState* cpuGetPowerState();
// Back to the state at load (tests).
void cpuPowerReset();
