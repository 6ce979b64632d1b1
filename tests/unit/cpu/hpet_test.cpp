/*
 * Tests how the HPET is found, reset, measured and handed to an operating system, using a register
 * model in simulated memory. The model answers reads, advances its counter and records writes in
 * order, so tests can check the final registers as well as the sequence that led there. A test
 * attaches a model first and then runs hpetInit, since the reading, assigning and releasing calls
 * work with what it found. Results are checked through the registry, the IRQ owner table, the
 * serial log and the model.
 */
#include "cpu/hpet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/bootinfo.h"
#include "config/registry.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_tables.h"
#include "kernel/error.h"
#include "os/os_records.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/platform/acpi_fixture.h"

namespace {

using RegWrites = std::vector<std::pair<u32, u32>>;

// An HPET register block: 32-bit registers, a main counter that advances by
// `step` on every read of its low half, and the writes in order.
struct HpetModel {
    u64 base = kHpetDefaultBase;
    // A register that was never set reads as 0, because the map creates missing entries on access.
    std::map<u32, u32> regs;
    u64 counter = 0;
    u64 step = 0;
    RegWrites writes;

    HpetModel(u32 capabilities, u32 period, const std::vector<u32>& routes) {
        regs[kHpetRegCapabilities] = capabilities;
        regs[kHpetRegPeriod] = period;
        regs[kHpetRegStatus] = 0x5;  // two interrupts pending
        for (u32 n = 0; n < routes.size(); ++n) {
            // Config and comparator start with leftover values so that the reset done by hpetInit
            // is visible.
            regs[kHpetTimerBase + kHpetTimerStride * n + kHpetTimerConfig] = 0x30;
            regs[kHpetTimerBase + kHpetTimerStride * n + kHpetTimerRoute] = routes[n];
            regs[kHpetTimerBase + kHpetTimerStride * n + kHpetTimerComparator] = 0x1234;
        }
    }
    // The handlers keep a pointer to this model, so it must stay in place while the simulator may
    // call them. Attach again after a machine reset, which drops the handlers.
    void attach(u64 at) {
        base = at;
        sim().onMmio(
            base, kHpetBlockSize,
            [this](u64 address, u8) -> u64 {
                u32 offset = static_cast<u32>(address - base);
                if (offset == kHpetRegCounterLow) {
                    // Advances before returning, so with a counter of 0 and a step of 5 the first
                    // read gives 5.
                    counter += step;
                    return static_cast<u32>(counter);
                }
                if (offset == kHpetRegCounterHigh) return static_cast<u32>(counter >> 32);
                return regs[offset];
            },
            [this](u64 address, u8, u64 value) {
                u32 offset = static_cast<u32>(address - base);
                // Recorded before the read-only filter below, so lastWrite also sees writes that
                // do not change the register.
                writes.push_back({offset, static_cast<u32>(value)});
                // The route capabilities are read-only.
                bool route = offset >= kHpetTimerBase && offset % kHpetTimerStride == kHpetTimerRoute;
                if (!route) regs[offset] = static_cast<u32>(value);
            });
    }
    u32 timerReg(u32 n, u32 offset) { return regs[kHpetTimerBase + kHpetTimerStride * n + offset]; }
    // What was last written there (the route half keeps its capabilities).
    u32 lastWrite(u32 offset) {
        for (auto it = writes.rbegin(); it != writes.rend(); ++it)
            if (it->first == offset) return it->second;
        // A value no test expects, so a register that was never written cannot pass for one
        // written with 0.
        return 0xBAD;
    }
};

// Bits 8..12 hold the number of the last comparator: 0xA2 & 0x1F = 2, so there are 3.
constexpr u32 kIntelCaps = 0x8086A201;  // vendor 8086, 3 comparators, revision 1
// The period is in femtoseconds: 0x0429B17F is 69841279, and 10^15 / 69841279 is about 14318180
// Hz.
constexpr u32 kPeriod = 0x0429B17F;     // 14.318 MHz

class HpetTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelLog("", kLogSinkSerial);
        errReset();
        hpetResetState();
        acpiTablesReset();
        bootInfoRecord(0, 0);
        regRelease();
        ASSERT_TRUE(regCreate());
        intResetState();
        osResetRecords();
        // The count comes before the owner table is created for it; 48 leaves room for the IRQs 20
        // to 23 used below.
        irqSetCount(48);
        ASSERT_EQ(irqCreateOwnerTable(), 0u);
    }
    void TearDown() override {
        hpetResetState();
        acpiTablesReset();
        regRelease();
        intResetState();
    }

    static u32 hpetBaseKey() {
        // A start value that differs from 0, so a missing key is not mistaken for the 0 stored
        // when no HPET is usable.
        u32 value = 0xDEADBEEF;
        EXPECT_EQ(regReadDword("/TIMER", "_HPET_base", &value), 4u);
        return value;
    }
};

TEST_F(HpetTest, InitFindsResetsStartsAndMeasuresTheTableHpet) {
    placeFirmware();
    // Byte 44 of the ACPI HPET table is its base address. Moving it away from the usual place
    // proves that the table is used and not the default.
    patchTable<u64>(kHpetAt, 44, 0xFED04000);
    useRsdp(kRsdpAt);
    // Comparator 0 routes to 20 and 21, comparator 1 to 23 and 9, comparator 2 to 21.
    HpetModel hpet(kIntelCaps, kPeriod, {(1u << 20) | (1u << 21), (1u << 23) | (1u << 9), 1u << 21});
    hpet.attach(0xFED04000);
    hpet.step = 5;

    hpetInit();
    EXPECT_EQ(hpetGetRegisters(), 0xFED04000u);
    EXPECT_EQ(hpetGetTimerCount(), 3u);
    EXPECT_EQ(hpetBaseKey(), 0xFED04000u);
    // IRQ 21 is listed once although two comparators reach it, and IRQ 9 is left out although
    // comparator 1 offers it.
    EXPECT_EQ(serialText(), "HPET found. Possible IRQs: 20 21 23\n");

    for (u32 n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(hpet.timerReg(n, kHpetTimerConfig), 0u);
        // Reading this half returns the route capabilities, so the zero can be checked only
        // through the recorded write.
        EXPECT_EQ(hpet.lastWrite(kHpetTimerBase + kHpetTimerStride * n + kHpetTimerConfig + 4), 0u);
        EXPECT_EQ(hpet.timerReg(n, kHpetTimerComparator), 0xFFFFFFFFu);
        EXPECT_EQ(hpet.timerReg(n, kHpetTimerComparator + 4), 0xFFFFFFFFu);
        EXPECT_EQ(hpet.timerReg(n, kHpetTimerFsbRoute), 0u);
    }
    // The pending status is written back (to clear it), then the counter is enabled.
    auto at = [&](u32 offset) {
        for (size_t i = 0; i < hpet.writes.size(); ++i)
            if (hpet.writes[i].first == offset) return static_cast<int>(i);
        return -1;
    };
    ASSERT_GE(at(kHpetRegStatus), 0);
    EXPECT_EQ(hpet.writes[at(kHpetRegStatus)].second, 0x5u);
    ASSERT_GT(at(kHpetRegConfig), at(kHpetRegStatus));
    EXPECT_EQ(hpet.regs[kHpetRegConfig] & kHpetConfigEnable, kHpetConfigEnable);

    // One low-half read lies between the two reads around the write, two
    // between the first and third of three reads.
    EXPECT_EQ(hpetGetWriteCost(), 5u);
    EXPECT_EQ(hpetGetReadCost(), 10u);
    for (u32 i = 0; i < kHpetMaxTimers; ++i) EXPECT_EQ(hpetGetOwnerTable()[i], kHpetNoOwner);
}

TEST_F(HpetTest, OnlyAKnownVendorWithRevisionAndPeriodCounts) {
    struct Case {
        const char* name;
        u32 capabilities;
        u32 period;
        bool usable;
    };
    const Case cases[] = {
        {"Intel", kIntelCaps, kPeriod, true},       {"AMD", 0x10228201, kPeriod, true},
        {"VIA", 0x11060001, kPeriod, true},         {"unknown vendor", 0x12340201, kPeriod, false},
        {"revision 0", 0x8086A200, kPeriod, false}, {"period 0", kIntelCaps, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the handlers of the previous pass, whose model no longer exists.
        sim().reset();
        hpetResetState();
        // No HPET table: the usual place.
        HpetModel hpet(c.capabilities, c.period, {1u << 22});
        hpet.attach(kHpetDefaultBase);
        hpetInit();
        EXPECT_EQ(hpetBaseKey(), c.usable ? kHpetDefaultBase : 0u);
        EXPECT_EQ(hpetGetRegisters(), c.usable ? kHpetDefaultBase : 0u);
        if (!c.usable) {
            // A block that fails the check must not be written to, since it may not be an HPET.
            EXPECT_TRUE(hpet.writes.empty());
            EXPECT_EQ(hpetReadCounter(), kHpetCounterUnreadable);
        }
    }
    // Nothing answering at all reads all ones: no HPET.
    sim().reset();
    hpetResetState();
    sim().onMmio(kHpetDefaultBase, kHpetBlockSize, nullptr, nullptr);
    hpetInit();
    EXPECT_EQ(hpetBaseKey(), 0u);
}

TEST_F(HpetTest, CounterHalvesAreCombinedOnlyWhenConsistent) {
    struct Case {
        u32 high1, low, high2;
        u64 expected;
    };
    // Equal high halves are simply joined. If the second is one higher, a small low half belongs
    // to the new high value and a large one to the old. A bigger step or a step back gives no
    // usable value. The last case shows that "one higher" also holds from 0xFFFFFFFF to 0.
    const Case cases[] = {
        {5, 0x10, 5, 0x0000000500000010ull},
        {5, 0x10, 6, 0x0000000600000010ull},        // low wrapped after the first high read
        {5, 0x90000000, 6, 0x0000000590000000ull},  // high moved after the low read
        {5, 0x10, 7, kHpetCounterUnreadable},
        {6, 0x10, 5, kHpetCounterUnreadable},
        {0xFFFFFFFF, 0x10, 0, 0x10},  // the whole counter wrapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.high2);
        EXPECT_EQ(hpetCounterFromHalves(c.high1, c.low, c.high2), c.expected);
    }

    // Through the registers: high at 0xF4, low at 0xF0.
    HpetModel hpet(kIntelCaps, kPeriod, {0});
    hpet.attach(kHpetDefaultBase);
    hpetInit();
    // Set after hpetInit, whose own measurements move the counter. The first low read then gives
    // 0x10 and the second 0x20.
    hpet.counter = 0x1234567800000000ull;
    hpet.step = 0x10;
    EXPECT_EQ(hpetReadCounter(), 0x1234567800000010ull);
    EXPECT_EQ(hpetReadCounterLow(), 0x20u);
}

TEST_F(HpetTest, AssignmentGivesTheFreeRoutableIrqsToTheOs) {
    HpetModel hpet(kIntelCaps, kPeriod, {(1u << 20) | (1u << 21), 1u << 23, 1u << 21});
    hpet.attach(kHpetDefaultBase);
    hpetInit();
    // With 21 taken by another owner, comparator 0 falls back on 20 and comparator 2, which
    // reaches only 21, gets nothing.
    ASSERT_EQ(irqSetOwner(21, 7), 0u);
    resetKernelLog("", kLogSinkSerial);
    hpet.attach(kHpetDefaultBase);  // the log reset cleared the machine

    // Static, so the callback can use it without a capture and still convert to a plain function
    // pointer.
    static std::vector<std::pair<u32, u32>> marked;
    marked.clear();
    hpetAssignToOs(3, "RTOS", [](u32 gsi, u32 isa) { marked.push_back({gsi, isa}); });

    EXPECT_EQ(serialText(), "HPET assigned to 'RTOS'\n");
    u32 value = 0;
    EXPECT_EQ(regReadDword("/_CORE/03", "_HPET_irq_00", &value), 4u);
    EXPECT_EQ(value, 20u);
    EXPECT_EQ(regReadDword("/_CORE/03", "_HPET_irq_01", &value), 4u);
    EXPECT_EQ(value, 23u);
    EXPECT_FALSE(regExists("/_CORE/03", "_HPET_irq_02"));
    EXPECT_EQ(irqGetOwner(20), 3);
    EXPECT_EQ(irqGetOwner(21), 7);
    EXPECT_EQ(irqGetOwner(23), 3);
    EXPECT_EQ(marked, (std::vector<std::pair<u32, u32>>{{20, 20}, {23, 23}}));
    // The whole table goes to the OS, including comparators that received no IRQ.
    for (u32 i = 0; i < kHpetMaxTimers; ++i) EXPECT_EQ(hpetGetOwnerTable()[i], 3);

    // Releasing for another OS leaves the comparators alone; for the owner it resets them.
    hpet.regs[kHpetTimerBase + kHpetTimerConfig] = 0x4C;
    hpet.writes.clear();
    hpetReleaseIrq(4);
    EXPECT_TRUE(hpet.writes.empty());
    hpetReleaseIrq(3);
    EXPECT_EQ(hpet.timerReg(0, kHpetTimerConfig), 0u);
}

TEST_F(HpetTest, ConfigNamingNoExistingOsAssignsNothing) {
    HpetModel hpet(kIntelCaps, kPeriod, {1u << 20});
    hpet.attach(kHpetDefaultBase);
    hpetInit();
    // Number 5 refers to no OS, because the records were reset in SetUp; the setting must then
    // have no effect.
    ASSERT_NE(regWriteDword("/TIMER", "HPET", 5), -1);
    hpetAssignFromConfig();
    EXPECT_EQ(irqGetOwner(20), kIrqNoOwner);
    EXPECT_EQ(hpetGetOwnerTable()[0], kHpetNoOwner);
}

TEST_F(HpetTest, WithoutHpetNothingIsAssigned) {
    HpetModel hpet(0x12340201, kPeriod, {1u << 20});
    hpet.attach(kHpetDefaultBase);
    hpetInit();
    // The null callback is acceptable here because no IRQ is assigned. The registry key of the OS
    // must not be created either.
    hpetAssignToOs(3, "RTOS", nullptr);
    EXPECT_FALSE(regExists("/_CORE/03", nullptr));
    EXPECT_EQ(irqGetOwner(20), kIrqNoOwner);
    EXPECT_EQ(hpetReadCounterLow(), 0xFFFFFFFFu);
}

}  // namespace
