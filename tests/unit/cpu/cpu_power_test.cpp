// Frequency, Turbo Boost and C1E settings on Intel, boost off on AMD.
#include "cpu/cpu_power.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/msr.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Packs four characters into a register value with the first one in the lowest byte, as CPUID
// returns vendor text: "Genu" becomes 0x756E6547 on a little-endian host. Exactly four bytes are
// read, so `text` needs that many left.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

// Builds the CPUID leaf 1 signature for family 6, stepping 0. The model is split: its low nibble
// goes to bits 7..4 and the rest to the extended model field at bit 16, so 0x9E gives 0x906E0.
u32 signatureOf(u32 model) { return 0x600 | (model & 0xF) << 4 | (model >> 4) << 16; }

class CpuPowerTest : public ::testing::Test {
protected:
    // Also called by hand in the middle of tests, to start a further scenario in the same body.
    // That is why the registry is released before it is created, and why `follows` is set again
    // here.
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuPowerReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        cpuSetTscFrequency(0);
        apicSetTimerFrequency(0);
        follows = true;
    }
    void TearDown() override {
        cpuPowerReset();
        regRelease();
        apicSetTimerFrequency(0);
    }

    // An Intel family 6 CPU with Enhanced SpeedStep; `turbo` sets CPUID
    // leaf 6 EAX bit 1. The 1 us waits read port 0x80: there the processor
    // takes the requested ratio (status field from the control field).
    void intel(u32 model, bool turbo, u32 statusShift = 8, u64 statusMask = 0x7F, u32 ctlShift = 8, u64 ctlMask = 0x7F,
               const char* vendor = "GenuineIntel") {
        // The vendor string is spread over EBX, EDX, ECX in that order, while CpuidRegs lists EAX,
        // EBX, ECX, EDX; hence the offsets 0, 8, 4. The highest leaf is 0x16, so a test can add
        // the bus frequency leaf later.
        sim().setCpuid(0, 0, CpuidRegs{0x16, word(vendor), word(vendor + 8), word(vendor + 4)});
        sim().setCpuid(1, 0, CpuidRegs{signatureOf(model), 0, kCpuid1EcxEist, kCpuid1EdxTsc});
        sim().setCpuid(6, 0, CpuidRegs{turbo ? kCpuid6EaxTurbo : 0u, 0, 0, 0});
        // The leaves above have to be in place first, because identification works from them. A
        // test that changes a leaf afterwards must identify again.
        ASSERT_EQ(cpuInitIdentify(), 0u);
        sim().setMsr(kMsrMiscEnable, 0);
        // Minimum ratio 8 and maximum non-turbo ratio 36, so 800 to 3600 MHz on a 100 MHz bus.
        sim().setMsr(kMsrPlatformInfo, 8ull << 40 | 36ull << 8);
        sim().setMsr(kMsrTurboRatioLimit, 0x2D2D2D2D);  // 45
        sim().setMsr(kMsrPerfStatus, 30ull << statusShift);
        sim().setMsr(kMsrPerfCtl, 0);
        sim().setMsr(kMsrMiscPwrMgmt, 0);
        // C1E starts enabled, so a test that finds it off knows the code under test cleared it.
        sim().setMsr(kMsrPowerCtl, kPowerCtlC1e);
        sim().setMsr(kMsrThermStatus, 0);
        sim().setMsr(kMsrTemperatureTarget, 100ull << 16);
        // The shifts and masks are copied into the lambda, but `follows` is read through `this` on
        // each port read. A test can therefore freeze the ratio after this helper has run.
        sim().onPortRead(kDelayPort, [=](u16, u8) {
            if (follows) {
                // The shift binds tighter than the mask: a control value of 0x1600 gives 0x16,
                // ratio 22, which goes back into the status field as 0x1600.
                u64 ratio = sim().msr(kMsrPerfCtl) >> ctlShift & ctlMask;
                sim().setMsr(kMsrPerfStatus, (ratio & statusMask) << statusShift);
            }
            return 0xFFu;
        });
        // Runs after MISC_ENABLE was zeroed above, otherwise the SpeedStep bit would be lost
        // again. Tests that overwrite that register later must include the bit themselves.
        ASSERT_TRUE(cpuSetEist(true));
    }
    u32 ctlRatio(u32 shift = 8, u64 mask = 0x7F) { return static_cast<u32>(sim().msr(kMsrPerfCtl) >> shift & mask); }
    bool logged(const char* text) { return serialText().find(text) != std::string::npos; }

    // False leaves PERF_STATUS at its old ratio, like a processor that ignores the request.
    bool follows;
};

TEST_F(CpuPowerTest, ModelsChooseTheControlType) {
    struct Case {
        u32 model, type;
    } cases[] = {{0x1A, 1}, {0x2C, 1}, {0x2A, 2}, {0x56, 2}, {0x37, 3}, {0x4C, 3}, {0x4E, 4},
                 {0x9E, 4}, {0x8C, 5}, {0x8D, 5}, {0x96, 6}, {0x55, 0}, {0x0F, 0}, {0xA5, 0}};
    // Type 0 stands for a model without frequency control; 0x55 is used again below to show what
    // follows from it.
    for (const Case& c : cases) EXPECT_EQ(cpuFrequencyTypeOfModel(c.model), c.type) << std::hex << c.model;
}

// Requests are rounded to the nearest 100 MHz step and then held within 8 to 36: 2150 gives ratio
// 22, 2149 gives 21, 5000 stops at 36 and 300 is raised to 8. Without the key the initial ratio 30
// stays.
TEST_F(CpuPowerTest, ConfiguredFrequencyIsRoundedAndClamped) {
    struct Case {
        u32 mhz;  // 0: not configured
        u32 ratio;
        u32 set;
        const char* line;
    } cases[] = {
        {2150, 22, 2200, "Setting CPU frequency:  2200 MHz\n"},
        {2149, 21, 2100, "Setting CPU frequency:  2100 MHz\n"},
        {5000, 36, 3600, "Setting CPU frequency:  3600 MHz\n"},
        {300, 8, 800, "Setting CPU frequency:   800 MHz\n"},
        {0, 30, 3000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mhz);
        // A fresh log and registry for each case; otherwise a line or key left by the previous
        // case could satisfy the checks.
        SetUp();
        intel(0x9E, true);
        if (c.mhz != 0) regWriteDword("/SYSTEM", "CPU_frequency", c.mhz);
        ASSERT_TRUE(cpuApplyPowerSettings());
        // No CPU_turbo_boost key exists here, and its absence means off even though CPUID reports
        // the feature.
        EXPECT_NE(sim().msr(kMsrMiscEnable) & kMiscEnableTurboDisable, 0u);  // Turbo Boost off
        EXPECT_EQ(sim().msr(kMsrMiscPwrMgmt), kMiscPwrMgmtHwCoordDisable);
        EXPECT_EQ(ctlRatio(), c.ratio);
        u32 initial = 0, minimum = 0, maximum = 0, step = 0, set = 0;
        ASSERT_TRUE(cpuGetFrequencyInfo(&initial, &minimum, &maximum, &step, &set));
        EXPECT_EQ(initial, 3000u);
        EXPECT_EQ(minimum, 800u);
        EXPECT_EQ(maximum, 3600u);
        EXPECT_EQ(step, 100u);
        EXPECT_EQ(set, c.set);
        EXPECT_TRUE(logged("Initial CPU frequency:  3000 MHz\n"));
        EXPECT_TRUE(logged("Configurable range from  800 MHz to 3600 MHz in increments of 100 MHz\n"));
        if (c.line != nullptr) EXPECT_TRUE(logged(c.line));
        // No CPU_C1E_mode: C1E goes off.
        EXPECT_EQ(sim().msr(kMsrPowerCtl) & kPowerCtlC1e, 0u);
        EXPECT_TRUE(logged("CPU C1E state disabled\n"));
        EXPECT_EQ(cpuIsC1eEnabled(), 0u);
        // Taken from bits 16 and up of the temperature target register, set to 100 by the helper.
        EXPECT_EQ(cpuGetPowerState()->tjMax, 100u);
    }
}

TEST_F(CpuPowerTest, TurboBoostOnRequest) {
    intel(0x9E, true);
    regWriteDword("/SYSTEM", "CPU_turbo_boost", 1);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_EQ(sim().msr(kMsrMiscEnable) & kMiscEnableTurboDisable, 0u);
    EXPECT_EQ(ctlRatio(), 45u);  // the single-core maximum turbo ratio
    EXPECT_TRUE(logged("Turbo Boost mode enabled\n"));
    EXPECT_TRUE(logged("Set maximum frequency:  4500 MHz\n"));
    // Starts at 1 so that the 0 below must have been written by the call. With turbo on and no
    // configured frequency, no fixed frequency is reported.
    u32 set = 1;
    ASSERT_TRUE(cpuGetFrequencyInfo(nullptr, nullptr, nullptr, nullptr, &set));
    EXPECT_EQ(set, 0u);

    // With a frequency: clamped to the turbo range.
    SetUp();
    intel(0x9E, true);
    regWriteDword("/SYSTEM", "CPU_turbo_boost", 1);
    // Ratio 90 is cut to 45, not to 36: with turbo enabled the upper limit is the turbo ratio.
    regWriteDword("/SYSTEM", "CPU_frequency", 9000);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_EQ(ctlRatio(), 45u);

    // Firmware switched it off and it does not come back, or there is none.
    for (bool firmwareOff : {true, false}) {
        SetUp();
        // CPUID reports no turbo in either pass. The disable bit in MISC_ENABLE alone decides
        // between "cannot be enabled" and "not available".
        intel(0x9E, false);
        // This replaces the whole register, so the SpeedStep bit is written along with it. Without
        // it SpeedStep would count as off and the set-up would end before the frequency is
        // applied.
        if (firmwareOff) sim().setMsr(kMsrMiscEnable, kMiscEnableTurboDisable | kMiscEnableEist);
        regWriteDword("/SYSTEM", "CPU_turbo_boost", 1);
        regWriteDword("/SYSTEM", "CPU_frequency", 2500);
        ASSERT_TRUE(cpuApplyPowerSettings());
        EXPECT_TRUE(logged(firmwareOff ? "Turbo Boost mode cannot be enabled\n" : "Turbo Boost mode not available\n"));
        EXPECT_EQ(ctlRatio(), 25u);
        EXPECT_TRUE(logged("Setting CPU frequency:  2500 MHz\n"));
    }
}

TEST_F(CpuPowerTest, FirmwareLockKeepsTheFrequency) {
    intel(0x9E, true);
    // The lock is set while hardware coordination is still on, so coordination can no longer be
    // switched off. PERF_CTL then keeps its 0, and the C1E step is not reached either.
    sim().setMsr(kMsrMiscPwrMgmt, kMiscPwrMgmtLock);
    regWriteDword("/SYSTEM", "CPU_frequency", 2000);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_TRUE(logged("CPU frequency control is locked by the firmware.\n"));
    EXPECT_TRUE(logged("Cannot set CPU frequency.\n"));
    EXPECT_EQ(sim().msr(kMsrPerfCtl), 0u);
    EXPECT_FALSE(logged("CPU C1E state"));

    // Locked with coordination already off: the frequency is set.
    SetUp();
    intel(0x9E, true);
    sim().setMsr(kMsrMiscPwrMgmt, kMiscPwrMgmtLock | kMiscPwrMgmtHwCoordDisable);
    regWriteDword("/SYSTEM", "CPU_frequency", 2000);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_EQ(ctlRatio(), 20u);

    // The write faults.
    SetUp();
    intel(0x9E, true);
    sim().refuseMsrWrite(kMsrMiscPwrMgmt);
    // The call still returns true: a refused write is logged and the frequency left alone, but the
    // set-up does not count as failed.
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_TRUE(logged("Failed to disable Hardware Coordinated SpeedStep.\n"));
    EXPECT_EQ(sim().msr(kMsrPerfCtl), 0u);
}

TEST_F(CpuPowerTest, RatioNotReachedIsReportedAsReached) {
    intel(0x9E, false);
    // The status register now stays at ratio 30 whatever is requested. Asking for 20 therefore
    // ends with 30 written back to PERF_CTL, and the range shrinks to 3000..3000 MHz, for which no
    // range line is logged.
    follows = false;
    regWriteDword("/SYSTEM", "CPU_frequency", 2000);
    ASSERT_TRUE(cpuApplyPowerSettings());
    // The wanted ratio is clamped to what the processor actually reached.
    EXPECT_EQ(ctlRatio(), 30u);
    u32 minimum = 0, maximum = 0, set = 0;
    ASSERT_TRUE(cpuGetFrequencyInfo(nullptr, &minimum, &maximum, nullptr, &set));
    EXPECT_EQ(minimum, 3000u);
    EXPECT_EQ(maximum, 3000u);
    EXPECT_EQ(set, 3000u);
    EXPECT_FALSE(logged("Configurable range"));
}

TEST_F(CpuPowerTest, NewerTypesSetPowerCtlBit28AndC1eOnRequest) {
    struct Case {
        u32 model;
        u32 statusMaskBits;
    } cases[] = {{0x8C, 0x7F}, {0x96, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        SetUp();
        intel(c.model, false, 8, c.statusMaskBits);
        // ECX of leaf 0x16 is the bus frequency in MHz, so 1600 MHz becomes ratio 16. The second
        // identification picks the new leaf up.
        sim().setCpuid(0x16, 0, CpuidRegs{0, 0, 100, 0});
        ASSERT_EQ(cpuInitIdentify(), 0u);
        // Cleared so that both bits expected below must come from the code under test.
        sim().setMsr(kMsrPowerCtl, 0);
        regWriteDword("/SYSTEM", "CPU_C1E_mode", 1);
        regWriteDword("/SYSTEM", "CPU_frequency", 1600);
        ASSERT_TRUE(cpuApplyPowerSettings());
        EXPECT_EQ(sim().msr(kMsrPowerCtl), kPowerCtlBit28 | kPowerCtlC1e);
        EXPECT_TRUE(logged("CPU C1E state enabled\n"));
        EXPECT_EQ(cpuIsC1eEnabled(), 1u);
        EXPECT_EQ(ctlRatio(), 16u);
    }
}

TEST_F(CpuPowerTest, VoltageModelsWriteTheVid) {
    apicSetTimerFrequency(83333);  // an 83 MHz bus
    intel(0x37, false, 8, 0x3F, 8, 0xFF);
    // Ratios 5 to 20 and, on the next line, VIDs 0x20 to 0x40. A VID is interpolated between these
    // two ranges.
    sim().setMsr(kMsrRatioRange, 20ull << 16 | 5ull << 8);
    sim().setMsr(kMsrVidRange, 0x40ull << 16 | 0x20ull << 8);
    sim().setMsr(kMsrTurboRatio, 22);
    sim().setMsr(kMsrTurboVid, 0x45ull << 2);
    sim().setMsr(kMsrPkgCstConfigControl, 0);
    // Replaces the ratio 30 from the helper, which makes 12 the initial ratio.
    sim().setMsr(kMsrPerfStatus, 12ull << 8);
    regWriteDword("/SYSTEM", "CPU_C1E_mode", 1);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_EQ(cpuGetPowerState()->type, 3u);
    EXPECT_EQ(cpuGetPowerState()->busMhz, 83u);
    EXPECT_NE(sim().msr(kMsrPkgCstConfigControl) & kPkgCstConfigBit11, 0u);
    // Back at the initial ratio 12: VID 0x20 + 0x20 x 1000 / 15 x 7 / 1000 + 1.
    EXPECT_EQ(sim().msr(kMsrPerfCtl), 12u << 8 | 0x2Fu);
    // The lowest ratio adds no interpolated part, only the final 1: 0x20 + 0 + 1 = 0x21.
    EXPECT_EQ(cpuSetRatio(5), 5u);
    EXPECT_EQ(sim().msr(kMsrPerfCtl), 5u << 8 | 0x21u);
    // Ratio 30 would give 0x20 + 25 x 2133 / 1000 + 1 = 0x56, above the maximum of 0x40.
    EXPECT_EQ(cpuSetRatio(30) & 0xFF, 30u);
    EXPECT_EQ(sim().msr(kMsrPerfCtl) & 0xFF, 0x40u);  // clamped to the maximum VID
    // No software C1E control on these models.
    EXPECT_TRUE(
        logged("Key 'CPU_C1E_mode' is set but control of C1E mode by software is not supported by CPU "
               "model\n"));

    // Without voltage identifiers there is no frequency control.
    SetUp();
    intel(0x4C, false, 8, 0x3F, 8, 0xFF);
    sim().setMsr(kMsrRatioRange, 20ull << 16 | 5ull << 8);
    // The minimum VID field is left 0. That drops the type to 0 and turns SpeedStep off, although
    // the ratio range is valid.
    sim().setMsr(kMsrVidRange, 0x40ull << 16);
    sim().setMsr(kMsrTurboRatio, 0);
    sim().setMsr(kMsrTurboVid, 0);
    apicSetTimerFrequency(83333);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_EQ(cpuGetPowerState()->type, 0u);
    EXPECT_FALSE(cpuIsEistEnabled());
}

TEST_F(CpuPowerTest, UnknownModelTurnsSpeedStepOff) {
    intel(0x55, true);
    // The value is 0, yet the message below still appears: the presence of the key counts, not
    // what it holds.
    regWriteDword("/SYSTEM", "CPU_C1E_mode", 0);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_EQ(sim().msr(kMsrMiscEnable) & kMiscEnableEist, 0u);
    EXPECT_FALSE(cpuIsEistEnabled());
    EXPECT_FALSE(cpuGetFrequencyInfo(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(cpuGetCurrentRatio(), 0u);
    EXPECT_EQ(cpuSetRatio(20), 0u);
    EXPECT_TRUE(logged("Key 'CPU_C1E_mode' is set but control of C1E mode by software is not supported"));
}

TEST_F(CpuPowerTest, SpeedStepOffAtInitStopsAfterTurbo) {
    intel(0x9E, true);
    // The return value is the resulting state, so false means SpeedStep is now off.
    ASSERT_FALSE(cpuSetEist(false));
    regWriteDword("/SYSTEM", "CPU_frequency", 2000);
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_NE(sim().msr(kMsrMiscEnable) & kMiscEnableTurboDisable, 0u);
    EXPECT_EQ(sim().msr(kMsrPerfCtl), 0u);
    EXPECT_FALSE(cpuGetFrequencyInfo(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(serialText(), "");

    // Centaur runs the set-up but leaves Turbo Boost alone.
    SetUp();
    // The defaults are spelled out just to reach the vendor argument. CPUID still reports turbo,
    // so the untouched disable bit below is due to the vendor.
    intel(0x9E, true, 8, 0x7F, 8, 0x7F, "CentaurHauls");
    ASSERT_FALSE(cpuSetEist(false));
    ASSERT_TRUE(cpuApplyPowerSettings());
    EXPECT_EQ(sim().msr(kMsrMiscEnable) & kMiscEnableTurboDisable, 0u);
}

TEST_F(CpuPowerTest, EistWritesOnlyOnChange) {
    intel(0x9E, false);
    EXPECT_NE(sim().msr(kMsrMiscEnable) & kMiscEnableEist, 0u);
    // Refused from here on, after the helper has switched SpeedStep on. A call that has nothing to
    // change must not depend on this write.
    sim().refuseMsrWrite(kMsrMiscEnable);
    EXPECT_TRUE(cpuSetEist(true));   // already on: no write needed
    EXPECT_TRUE(cpuSetEist(false));  // the write is refused: still on
    EXPECT_TRUE(cpuIsEistEnabled());
}

// The boost disable bit is set when both capability bits are present; with one of them HWCR stays
// as it was. The preset 0x10 shows that other bits survive.
TEST_F(CpuPowerTest, AmdBoostOff) {
    struct Case {
        u32 edx;
        u64 hwcr;
    } cases[] = {
        {kCpuidExt7EdxHwPstate | kCpuidExt7EdxCpb, kAmdHwcrBoostDisable | 0x10},
        {kCpuidExt7EdxCpb, 0x10},
        {kCpuidExt7EdxHwPstate, 0x10},
    };
    for (const Case& c : cases) {
        SetUp();
        const char* vendor = "AuthenticAMD";
        sim().setCpuid(0, 0, CpuidRegs{1, word(vendor), word(vendor + 8), word(vendor + 4)});
        sim().setCpuid(1, 0, CpuidRegs{0x00800F12, 0, 0, kCpuid1EdxTsc});
        // The highest extended leaf must reach at least base + 7, where the capability bits are.
        sim().setCpuid(kCpuExtendedBase, 0, CpuidRegs{kCpuExtendedBase + 8, 0, 0, 0});
        sim().setCpuid(kCpuExtendedBase + 7, 0, CpuidRegs{0, 0, 0, c.edx});
        ASSERT_EQ(cpuInitIdentify(), 0u);
        sim().setMsr(kMsrAmdHwcr, 0x10);
        EXPECT_TRUE(cpuApplyPowerSettings());
        EXPECT_EQ(sim().msr(kMsrAmdHwcr), c.hwcr);
        EXPECT_EQ(cpuIsC1eEnabled(), 0u);
    }

    SetUp();
    // A vendor with no set-up of its own: the call reports false, unlike AMD without boost, which
    // returns true.
    const char* other = "HygonGenuine";
    sim().setCpuid(0, 0, CpuidRegs{1, word(other), word(other + 8), word(other + 4)});
    sim().setCpuid(1, 0, CpuidRegs{0x00900F00, 0, 0, kCpuid1EdxTsc});
    ASSERT_EQ(cpuInitIdentify(), 0u);
    EXPECT_FALSE(cpuApplyPowerSettings());
}

}  // namespace
