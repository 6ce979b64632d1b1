/*
 * Fixes the processor's core frequency and power features at start-up through model-specific
 * registers. cpuApplyPowerSettings branches on the vendor: the Intel and Centaur path switches
 * Enhanced SpeedStep off or sets a ratio, while the AMD path only disables core performance boost.
 * cpuSetEist has to run first, because the Intel path goes no further than turbo while eistEnabled
 * is 0. determineType then fills the shared state with a type, bus clock and ratio limits, on
 * which the ratio functions depend: without a type they return 0 and write nothing.
 */
#include "cpu/cpu_power.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/msr.h"

namespace {

struct ModelType {
    u8 model;
    u8 type;
};
// A family 6 model absent from this table gets kFreqTypeNone, so its frequency is left alone.
// Types index kRatioFields and must stay below kFreqTypeCount.
constexpr ModelType kModelTypes[] = {
    {0x1A, 1}, {0x1E, 1}, {0x25, 1}, {0x2C, 1},                                   //
    {0x2A, 2}, {0x2D, 2}, {0x3A, 2}, {0x3C, 2}, {0x3E, 2}, {0x3F, 2}, {0x45, 2},  //
    {0x46, 2}, {0x47, 2}, {0x56, 2},                                              //
    {0x37, 3}, {0x4C, 3},                                                         //
    {0x4E, 4}, {0x5C, 4}, {0x5E, 4}, {0x7A, 4}, {0x8E, 4}, {0x9E, 4},             //
    {0x8C, 5}, {0x8D, 5},                                                         //
    {0x96, 6},
};

// Ratio fields per type: IA32_PERF_STATUS shift and mask, IA32_PERF_CTL
// shift and mask.
struct RatioField {
    u8 statusShift;
    u8 statusMask;
    u8 ctlShift;
    u8 ctlMask;
};
// Indexed by type; entry 0 is a placeholder, since the ratio functions return before indexing with
// it. For type 2 a status of 0x1A00 gives ratio 26, which is 2600 MHz on a 100 MHz bus.
constexpr RatioField kRatioFields[kFreqTypeCount] = {
    {0, 0, 0, 0},       {0, 0xFF, 0, 0xFF}, {8, 0xFF, 8, 0xFF}, {8, 0x3F, 8, 0xFF},
    {8, 0x7F, 8, 0x7F}, {8, 0x7F, 8, 0x7F}, {8, 0xFF, 8, 0x7F},
};

constexpr u32 kModelSilvermont = 0x37;
constexpr u32 kModelAirmont = 0x4C;

// Holds the bit as last read from the register, not as requested.
u8 eistEnabled;
CpuPowerState state;

// A faulting read yields 0, because the failed access leaves the initial value untouched.
u64 readMsr(u32 msr) {
    u64 value = 0;
    cpuReadMsrSafe(msr, &value);
    return value;
}

// A faulting write is dropped silently, so callers that need the outcome read the register back.
void writeMsr(u32 msr, u64 value) { cpuWriteMsrSafe(msr, static_cast<u32>(value), static_cast<u32>(value >> 32)); }

u32 bits(u64 value, u32 shift, u64 mask) { return static_cast<u32>(value >> shift & mask); }

// Tests the recorded leaf 6, not the live CPUID, so the record must be refreshed after the turbo
// disable bit changes.
bool turboAvailable() { return (cpuGetInfoRecord()[6].eax & kCpuid6EaxTurbo) != 0; }

bool isVidModel() {
    u32 model = cpuGetModel();
    return model == kModelSilvermont || model == kModelAirmont;
}

u32 clampRatio(u32 ratio, u32 low, u32 high) {
    if (ratio < low) return low;
    return ratio > high ? high : ratio;
}

// Runs once until cpuPowerReset, even when it ends without a type. Types 1 to 3 need the APIC
// timer frequency to be known already; dividing by 1000 turns 100000 into a 100 MHz bus clock.
void determineType() {
    if (state.typeKnown) return;
    state.typeKnown = true;
    u32 type = cpuGetFamily() == 6 ? cpuFrequencyTypeOfModel(cpuGetModel()) : kFreqTypeNone;
    switch (type) {
    case 1:
    case 2:
    case 3: state.busMhz = static_cast<u32>(divRound64(apicGetTimerFrequency(), 1000)); break;
    case 4: state.busMhz = 100; break;
    case 5:
    case 6: state.busMhz = cpuGetInfoRecord()[0x16].ecx; break;
    default: break;
    }
    // Without a bus clock no ratio can be turned into a frequency.
    if (state.busMhz == 0) type = kFreqTypeNone;

    if (type == 3) {
        u64 range = readMsr(kMsrRatioRange);
        u64 vids = readMsr(kMsrVidRange);
        state.minRatio = bits(range, 8, 0xFF);
        state.maxRatio = bits(range, 16, 0xFF);
        state.maxTurboRatio = bits(readMsr(kMsrTurboRatio), 0, 0x3F);
        state.minVid = bits(vids, 8, 0x7F);
        state.maxVid = bits(vids, 16, 0x7F);
        state.turboVid = bits(readMsr(kMsrTurboVid), 2, 0x7F);
        // Both VID limits are needed to work out the voltage that accompanies a ratio.
        if (state.minVid == 0 || state.maxVid == 0) type = kFreqTypeNone;
    } else if (type != kFreqTypeNone) {
        cpuReadPlatformInfo();
        state.c1eControl = true;
        state.powerCtlBit28 = type == 5 || type == 6;
    }
    if (type != kFreqTypeNone) state.tjMax = cpuGetTjMax();
    // Stored last: until here cpuGetCurrentRatio and cpuSetRatio still see no type and return 0.
    state.type = type;
}

// Hardware coordination off; false when the frequency cannot be set.
bool disableHardwareCoordination() {
    if (isVidModel()) {
        writeMsr(kMsrPkgCstConfigControl, readMsr(kMsrPkgCstConfigControl) | kPkgCstConfigBit11);
        return true;
    }
    // A locked register is acceptable if coordination is already off. An unreadable register, a
    // faulting write, or a lock with the bit clear ends the frequency set-up.
    u64 value = 0;
    bool readable = cpuReadMsrSafe(kMsrMiscPwrMgmt, &value);
    if (readable && (value & kMiscPwrMgmtLock) == 0) {
        value |= kMiscPwrMgmtHwCoordDisable;
        if (cpuWriteMsrSafe(kMsrMiscPwrMgmt, static_cast<u32>(value), static_cast<u32>(value >> 32))) return true;
    }
    if (!readable || (value & kMiscPwrMgmtLock) == 0) {
        logPrintNoScreen("Failed to disable Hardware Coordinated SpeedStep.\n");
        return false;
    }
    if ((value & kMiscPwrMgmtHwCoordDisable) == 0) {
        logPrint(3, "CPU frequency control is locked by the firmware.\n");
        logPrint(3, "Cannot set CPU frequency.\n");
        return false;
    }
    return true;
}

// Leaf 6 is read again because its turbo bit follows this setting and turboAvailable looks only at
// the record.
void setTurboDisable(bool disable) {
    u64 misc = readMsr(kMsrMiscEnable);
    writeMsr(kMsrMiscEnable, disable ? misc | kMiscEnableTurboDisable : misc & ~kMiscEnableTurboDisable);
    cpuRefreshCpuidLeaf(6);
}

// Steps 5 to 10 of the set-up: the frequency itself.
bool setFrequency() {
    state.frequencyValid = true;
    u32 mhz = 0;
    regReadDword("/SYSTEM", "CPU_frequency", &mhz);
    // Turns the requested MHz into a ratio, for example 2400 on a 100 MHz bus into 24; 0 stands
    // for no request.
    u32 wanted = mhz != 0 ? static_cast<u32>(divRound64(mhz, state.busMhz)) : 0;
    u32 current = cpuGetCurrentRatio();

    if (!disableHardwareCoordination()) return false;

    // intelSetup may have just turned turbo off, so the ratio can still be above the non-turbo
    // maximum. The wait is bounded by kRatioPolls steps of 1 us.
    for (u32 i = 0; i < kRatioPolls && current > state.maxRatio; ++i) {
        delayUs(1);
        current = cpuGetCurrentRatio();
    }
    u32 initialRatio = current;
    state.initialMhz = current * state.busMhz;
    logPrintNoScreen("Initial CPU frequency:  %4u MHz\n", state.initialMhz);

    // Tries both limits and records the ratios actually reached. This leaves the CPU at its
    // maximum, so a final ratio must be set below.
    u32 minReached = cpuSetRatio(state.minRatio);
    u32 maxReached = cpuSetRatio(state.maxRatio);
    state.minimumMhz = minReached * state.busMhz;
    state.maximumMhz = maxReached * state.busMhz;
    state.stepMhz = state.busMhz;
    if (state.minimumMhz < state.maximumMhz)
        logPrintNoScreen("Configurable range from %4u MHz to %u MHz in increments of %u MHz\n", state.minimumMhz,
                         state.maximumMhz, state.stepMhz);

    u32 turbo = 0;
    regReadDword("/SYSTEM", "CPU_turbo_boost", &turbo);
    if (turbo != 0) {
        // Leaf 6 hides turbo while the disable bit is set, so that bit also counts as a sign that
        // turbo may exist. Availability is tested again once it is cleared.
        bool offByFirmwareOrUs = (readMsr(kMsrMiscEnable) & kMiscEnableTurboDisable) != 0;
        if (turboAvailable() || offByFirmwareOrUs) {
            setTurboDisable(false);
            if (turboAvailable()) {
                logPrintNoScreen("Turbo Boost mode enabled\n");
                u32 ratio = wanted != 0 ? clampRatio(wanted, minReached, state.maxTurboRatio) : state.maxTurboRatio;
                u32 reached = cpuSetRatio(ratio);
                logPrintNoScreen("Set maximum frequency:  %4u MHz\n", reached * state.busMhz);
                return true;
            }
            logPrint(3, "Turbo Boost mode cannot be enabled\n");
        } else {
            logPrint(3, "Turbo Boost mode not available\n");
        }
    }

    if (wanted != 0) {
        u32 reached = cpuSetRatio(clampRatio(wanted, minReached, maxReached));
        state.setMhz = reached * state.busMhz;
        logPrintNoScreen("Setting CPU frequency:  %4u MHz\n", state.setMhz);
    } else {
        // Undoes the probing of the limits above.
        cpuSetRatio(initialRatio);
        state.setMhz = state.initialMhz;
    }
    return true;
}

void setC1e() {
    u32 mode = 0;
    bool present = regReadDword("/SYSTEM", "CPU_C1E_mode", &mode) != 0;
    if (state.c1eControl) {
        u64 power = readMsr(kMsrPowerCtl);
        writeMsr(kMsrPowerCtl, mode != 0 ? power | kPowerCtlC1e : power & ~kPowerCtlC1e);
        // Read back so that the state reflects what the register accepted.
        state.c1eState = (readMsr(kMsrPowerCtl) & kPowerCtlC1e) != 0 ? 1 : 0;
        logPrintNoScreen("CPU C1E state %s\n", state.c1eState != 0 ? "enabled" : "disabled");
    } else if (present) {
        logPrint(3, "Key '%s' is set but control of C1E mode by software is not supported by CPU model\n",
                 "CPU_C1E_mode");
    }
}

// Turbo goes off even when SpeedStep is disabled. A model without a usable type gets SpeedStep
// switched off instead of a fixed ratio, and a failed coordination step also skips the C1E
// setting.
bool intelSetup() {
    if (cpuGetVendor() == kCpuVendorIntel && turboAvailable()) setTurboDisable(true);
    if (eistEnabled == 0) return true;
    determineType();
    if (state.type != kFreqTypeNone) {
        if (state.powerCtlBit28 && state.c1eControl) writeMsr(kMsrPowerCtl, readMsr(kMsrPowerCtl) | kPowerCtlBit28);
        if (!setFrequency()) return true;
    } else {
        cpuSetEist(false);
    }
    setC1e();
    return true;
}

// Needs both hardware P-state and boost support in leaf 0x80000007, and writes only if boost is
// not yet disabled.
bool amdSetup() {
    u32 edx = cpuGetFeatureRecord()[7].edx;
    if ((edx & kCpuidExt7EdxHwPstate) == 0 || (edx & kCpuidExt7EdxCpb) == 0) return true;
    u64 hwcr = 0;
    if (cpuReadMsrSafe(kMsrAmdHwcr, &hwcr) && (hwcr & kAmdHwcrBoostDisable) == 0)
        writeMsr(kMsrAmdHwcr, hwcr | kAmdHwcrBoostDisable);
    return true;
}

}  // namespace

// Looks at the model alone; the caller must check for family 6, as determineType does.
u32 cpuFrequencyTypeOfModel(u32 model) {
    for (const ModelType& m : kModelTypes) {
        if (m.model == model) return m.type;
    }
    return kFreqTypeNone;
}

// Returns the resulting state, not success: cpuSetEist(false) returns false when it worked. A
// faulting read also counts as disabled.
bool cpuSetEist(bool on) {
    u64 misc = 0;
    if (!cpuReadMsrSafe(kMsrMiscEnable, &misc)) {
        eistEnabled = 0;
        return false;
    }
    if (((misc & kMiscEnableEist) != 0) != on) {
        writeMsr(kMsrMiscEnable, on ? misc | kMiscEnableEist : misc & ~kMiscEnableEist);
        misc = readMsr(kMsrMiscEnable);
    }
    eistEnabled = (misc & kMiscEnableEist) != 0 ? 1 : 0;
    return eistEnabled != 0;
}

bool cpuIsEistEnabled() { return eistEnabled != 0; }

bool cpuApplyPowerSettings() {
    switch (cpuGetVendor()) {
    case kCpuVendorIntel:
    case kCpuVendorCentaur: return intelSetup();
    case kCpuVendorAmd: return amdSetup();
    default: return false;
    }
}

u32 cpuGetCurrentRatio() {
    if (state.type == kFreqTypeNone || state.type >= kFreqTypeCount) return 0;
    const RatioField& f = kRatioFields[state.type];
    return bits(readMsr(kMsrPerfStatus), f.statusShift, f.statusMask);
}

// Returns the ratio last observed, which may differ from the request once the polls run out, so
// callers compute frequencies from the result.
u32 cpuSetRatio(u32 ratio) {
    if (state.type == kFreqTypeNone || state.type >= kFreqTypeCount) return 0;
    const RatioField& f = kRatioFields[state.type];
    u64 ctl = static_cast<u64>(ratio & f.ctlMask) << f.ctlShift;
    if (state.type == 3) {
        if (!isVidModel()) return 0;
        s64 vid = state.turboVid;
        if (!turboAvailable()) {
            // Linear between the VIDs at the minimum and maximum ratio.
            s64 span = static_cast<s64>(state.maxRatio) - state.minRatio;
            s64 vidSpan = static_cast<s64>(state.maxVid) - state.minVid;
            // Scaled by 1000 to keep fractions in integer arithmetic. With ratios 4 to 12 and VIDs
            // 40 to 80 the slope is 5000, so ratio 8 gives 40 + 20 + 1 = 61. At ratio 12 the sum
            // is 81, which the clamp brings back to 80.
            s64 slope = span != 0 ? vidSpan * 1000 / span : 0;
            vid = state.minVid + slope * (static_cast<s64>(ratio) - state.minRatio) / 1000 + 1;
            if (vid < state.minVid) vid = state.minVid;
            if (vid > state.maxVid) vid = state.maxVid;
        }
        if (vid == 0) return 0;
        ctl |= static_cast<u64>(vid) & 0xFF;
    }
    writeMsr(kMsrPerfCtl, ctl);
    u32 current = cpuGetCurrentRatio();
    for (u32 i = 0; i < kRatioPolls && current != ratio; ++i) {
        delayUs(1);
        current = cpuGetCurrentRatio();
    }
    return current;
}

bool cpuReadPlatformInfo() {
    u64 info = readMsr(kMsrPlatformInfo);
    state.maxRatio = bits(info, 8, 0xFF);
    state.minRatio = bits(info, 40, 0xFF);
    // The turbo limit is read even while turbo is disabled, since setFrequency may enable it later
    // and needs the limit then.
    if (turboAvailable() || (readMsr(kMsrMiscEnable) & kMiscEnableTurboDisable) != 0)
        state.maxTurboRatio = bits(readMsr(kMsrTurboRatioLimit), 0, 0xFF);
    return true;
}

bool cpuGetFrequencyInfo(u32* initial, u32* minimum, u32* maximum, u32* step, u32* set) {
    if (!state.frequencyValid) return false;
    if (initial != nullptr) *initial = state.initialMhz;
    if (minimum != nullptr) *minimum = state.minimumMhz;
    if (maximum != nullptr) *maximum = state.maximumMhz;
    if (step != nullptr) *step = state.stepMhz;
    if (set != nullptr) *set = state.setMhz;
    return true;
}

// Reports 0 for Centaur too, although that vendor shares the Intel set-up.
u8 cpuIsC1eEnabled() { return cpuGetVendor() == kCpuVendorIntel ? state.c1eState : 0; }

u32 cpuGetTjMax() {
    readMsr(kMsrThermStatus);
    // A field of 0x64, for example, means 100 degrees Celsius.
    return bits(readMsr(kMsrTemperatureTarget), 16, 0xFF);
}

// Points at the live state, so later ratio set-up or a reset shows through it.
const CpuPowerState* cpuGetPowerState() { return &state; }

// Clears only the software state, including typeKnown, so detection runs again; no register is
// restored.
void cpuPowerReset() {
    eistEnabled = 0;
    state = CpuPowerState{};
}
