// Tick synchronisation of a slave: interrupts per step and counts per PM
// tick from the guest's rate, the PM timer's wrap, a descriptor that never
// reads consistently, a master that changes its rate, and the correction
// that shortens a slow slave's periods; then the local APIC of a guest CPU
// off the boot CPU as a slave: its settings, the step every N interrupts and
// the correction given to its real timer.
#include "vdev/tick_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/vdev/vdev_machine_fixture.h"

namespace {

constexpr u16 kPmPort = 0x808;

class TickSyncTest : public ::testing::Test {
public:
    void SetUp() override {
        sim().reset();
        sim().onPortRead(kPmPort, [this](u16, u8) -> u32 { return pm; });
        sync.pmPort = kPmPort;
        sync.desc = &desc;
        desc = {40, 1, 3, 1000, 0, 0, 0};
        tickSyncSetRate(&sync, 100000, 1, 100000);
    }
    void publish(u64 a, u64 b) {
        desc.ticks = a;
        desc.ticksCopy = a;
        desc.stamp = b;
    }
    // A step at PM reading p with the master at (a, b); the count given, 0 none.
    u32 step(u32 p, u64 a, u64 b) {
        pm = p;
        publish(a, b);
        u32 count = 0;
        return tickSyncSlaveUpdate(&sync, &count) ? count : 0;
    }

    u32 pm = 0;
    TickSyncDescriptor desc{};
    TickSync sync;
};

TEST_F(TickSyncTest, RatesOfA100MHzTimerAtCount100000) {
    EXPECT_EQ(sync.n, 1000u);
    EXPECT_EQ(sync.k, 27u);
    tickSyncSetRate(&sync, 100000, 1, 3333333);  // 30 per second
    EXPECT_EQ(sync.n, 30u);
    tickSyncSetRate(&sync, 100000, 1, 50000000);  // 2 per second: no steps
    EXPECT_EQ(sync.n, 0u);
}

TEST_F(TickSyncTest, PmTimerWrapExtendsTheValue) {
    tickSyncPmAdvance(&sync, 0xFFFFF0);
    EXPECT_EQ(sync.pm, 0xFFFFF0u);
    tickSyncPmAdvance(&sync, 0xFF000010);  // only bits 0-23 count
    EXPECT_EQ(sync.pm, 0x1000010u);
}

TEST_F(TickSyncTest, InconsistentDescriptorLeavesEveryCorrection) {
    sync.c = 7;
    sync.s = 1;
    sync.m = 3;
    sync.rate = 999;
    pm = 1234;
    desc.ticks = 5;
    desc.ticksCopy = 6;
    u32 count = 0;
    EXPECT_FALSE(tickSyncSlaveUpdate(&sync, &count));
    EXPECT_EQ(sync.c, 7);
    EXPECT_EQ(sync.s, 1);
    EXPECT_EQ(sync.m, 3u);
    EXPECT_EQ(sync.rate, 999u);
    EXPECT_EQ(sync.prevPm, 0u) << "the step ends without any change";
}

TEST_F(TickSyncTest, RateChangeReloadsTheGuestCount) {
    sync.c = 7;
    sync.s = -1;
    EXPECT_EQ(step(1000, 10, 100), 100000u) << "the first R seen is a change";
    EXPECT_EQ(sync.c, 0);
    EXPECT_EQ(sync.s, 0);
    EXPECT_EQ(step(2000, 20, 200), 0u);
    desc.rate = 2000;
    EXPECT_EQ(step(3000, 30, 300), 100000u);
}

TEST_F(TickSyncTest, SlowSlaveShortensItsPeriods) {
    u32 count = 0;
    for (u32 i = 0; i < 1000; ++i) tickSyncOnInterrupt(&sync, 100000, 0, &count);  // the first step: R
    EXPECT_EQ(sync.rate, 1000u);
    // The master moves 1000 ticks in B = 3 579 545; D = B * R / A = 3 579 545 PM ticks.
    // The slave's 1000 interrupts took 3 579 645: 100 PM ticks too many.
    sync.prevPm = 0;
    sync.pm = 0;
    publish(1000, 0);
    sync.prevA = 1000;
    sync.prevB = 0;
    pm = 3579645;
    publish(2000, 3579545);
    EXPECT_FALSE(tickSyncSlaveUpdate(&sync, &count));
    EXPECT_EQ(sync.g, 100);
    // Q = 100 * 27 = 2700 counts over N = 1000 interrupts: 2 each, 700 of them one more.
    EXPECT_EQ(sync.c, 2);
    EXPECT_EQ(sync.m, 700u);
    EXPECT_EQ(sync.s, 1);
    ASSERT_TRUE(tickSyncOnInterrupt(&sync, 100000, 40000, &count));
    EXPECT_EQ(count, 100000u - 2 - 1 - 60000) << "less the part of the period already run";
    EXPECT_EQ(sync.m, 699u);
}

// The correction comes from the master's descriptor, which its guest writes:
// the period given to the real timer stays within a quarter of the guest's
// own count, and what is left of it never wraps below zero nor reaches 0
// (which would stop the timer).
TEST_F(TickSyncTest, CorrectedCountStaysNearTheGuestsOwnCount) {
    const struct {
        const char* name;
        s32 c;
        u32 ran;  // of the current period
        u32 count;
    } cases[] = {
        {"normal", 3, 60000, 100000 - 3 - 60000},
        {"a correction of the whole count", 100000, 0, 75000},
        {"a correction past the count", 200000, 0, 75000},
        {"the period has run past the corrected count", 2, 99999, 1},
        {"a huge lengthening", -2000000000, 0, 125000},
        {"the most negative correction", -0x7FFFFFFF - 1, 10000, 115000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sync.c = c.c;
        sync.s = 0;
        sync.m = 0;
        u32 count = 0;
        ASSERT_TRUE(tickSyncOnInterrupt(&sync, 100000, 100000 - c.ran, &count));
        EXPECT_EQ(count, c.count);
    }
    // A master whose tick moved by one while its stamp moved by 2^50.
    sync.c = 0;
    sync.rate = 1000;
    sync.prevInterrupts = 1000;
    sync.prevA = 1000;
    sync.prevB = 1;
    sync.g = 0;
    EXPECT_EQ(step(0x1000, 1001, (u64{1} << 50) + 1), 0u);
    u32 count = 0;
    ASSERT_TRUE(tickSyncOnInterrupt(&sync, 100000, 100000, &count));
    EXPECT_GE(count, 75000u);
    EXPECT_LE(count, 125000u);
    // A guest that stopped its timer (count 0) is never given one.
    tickSyncSetRate(&sync, 100000, 1, 0);
    sync.c = 5;
    EXPECT_FALSE(tickSyncOnInterrupt(&sync, 0, 0, &count));
}

// A guest CPU on host CPU 1 (the boot CPU is 0) of OS 1, whose timer drives
// the real one.
class VlapicTickSyncTest : public VdevMachineTest {
public:
    void SetUp() override {
        VdevMachineTest::SetUp();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        logSetLevel(8);  // level 5 reaches the sink
        regRelease();
        ASSERT_TRUE(regCreate());
        sim().onPortRead(kPmPort, [](u16, u8) -> u32 { return 0x1234; });
        desc = {40, 1, 3, 1000, 0, 0, 0};
    }
    void TearDown() override {
        VdevMachineTest::TearDown();
        regRelease();
    }
    void configure(bool slave, u32 descBytes, u32 pmPort) {
        if (slave) ASSERT_NE(regWriteDword("/OS/1", "tick_slave", 1), -1);
        if (descBytes != 0) ASSERT_NE(regWriteBinary("/TICK_SYNC", "_sync_desc", &desc, descBytes), -1);
        if (pmPort != 0) ASSERT_NE(regWriteDword("/SYSTEM", "_pmTimerBlk", pmPort), -1);
    }
    Vlapic* make() {
        machine = std::make_unique<VdevMachine>();
        machine->osNumber = 1;
        machine->osBootCpu = 0;
        vdevAddCpu(machine.get(), 0, 0);
        VdevCpu* cpu = vdevAddCpu(machine.get(), 1, 1);
        pages.assign(1, std::vector<u8>(kVlapicPageSize));
        recorder().cpu = 1;
        lapics.push_back(std::make_unique<Vlapic>());
        vlapicInit(lapics[0].get(), machine.get(), cpu, pages[0].data(), nullptr, nullptr, kTestTimerKhz, kTestTscKhz,
                   true);
        return lapics[0].get();
    }
    void guestWrite(u32 offset, u32 value) {
        *reinterpret_cast<u32*>(pages[0].data() + offset) = value;
        vlapicWrite(lapics[0].get(), offset);
    }

    TickSyncDescriptor desc{};
};

TEST_F(VlapicTickSyncTest, SettingsMakeASlaveOnlyWithMasterAndPmTimer) {
    const struct {
        const char* name;
        bool slave;
        u32 descBytes;
        u32 pmPort;
        u8 isSlave;
        const char* message;  // null: none
    } cases[] = {
        {"not a slave", false, 40, kPmPort, 0, nullptr},
        {"no master", true, 0, kPmPort, 0, "Tick sync disabled: Tick sync master not configured\n"},
        {"a descriptor too short", true, 24, kPmPort, 0, "Tick sync disabled: Tick sync master not configured\n"},
        {"no PM timer", true, 40, 0, 0, "Tick sync disabled: ACPI PM timer not available\n"},
        {"slave", true, 40, kPmPort, 1, "Tick Sync slave on Core 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regRelease();
        ASSERT_TRUE(regCreate());
        configure(c.slave, c.descBytes, c.pmPort);
        sim().clearPortLog();
        lapics.clear();
        const Vlapic* lapic = make();
        EXPECT_EQ(lapic->tickSync.slave, c.isSlave);
        const std::string log = serialText();
        if (c.message == nullptr) {
            EXPECT_EQ(log.find("Tick"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        if (c.isSlave != 0) EXPECT_EQ(lapic->tickSync.pmPort, kPmPort);
        recorder().cpu = 1;
        lapics.clear();
    }
}

TEST_F(VlapicTickSyncTest, EveryNthInterruptStepsAndTheCorrectionReachesTheRealTimer) {
    configure(true, 40, kPmPort);
    Vlapic* lapic = make();
    ASSERT_EQ(lapic->tickSync.slave, 1u);
    guestWrite(kVlapicDivide, 0xB);  // divide by 1
    guestWrite(kVlapicInitialCount, 100000);
    EXPECT_EQ(lapic->tickSync.n, 1000u);
    EXPECT_EQ(lapic->tickSync.k, 27u);
    recorder().timerCounts.clear();
    for (u32 i = 0; i < 999; ++i) vlapicHostTimerHandler(lapic);
    EXPECT_TRUE(recorder().timerCounts.empty()) << "no step before N interrupts";
    // The first step sees the master's rate: the real timer goes back to the guest's count.
    vlapicHostTimerHandler(lapic);
    EXPECT_EQ(recorder().timerCounts, (std::vector<u32>{100000}));
    EXPECT_EQ(lapic->tickSync.rate, 1000u);
    EXPECT_EQ(lapic->tickSync.pm, 0x1234u);
    // A correction of 2 counts (one more while m lasts), less what the period has run.
    lapic->tickSync.c = 2;
    lapic->tickSync.s = 1;
    lapic->tickSync.m = 1;
    recorder().timerInitial = 100000;
    recorder().timerCurrent = 90000;
    vlapicHostTimerHandler(lapic);
    vlapicHostTimerHandler(lapic);
    EXPECT_EQ(recorder().timerCounts, (std::vector<u32>{100000, 100000 - 3 - 10000, 100000 - 2 - 10000}));
}

}  // namespace
