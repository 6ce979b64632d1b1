// Tick synchronisation of a slave: interrupts per step and counts per PM
// tick from the guest's rate, the PM timer's wrap, a descriptor that never
// reads consistently, a master that changes its rate, and the correction
// that shortens a slow slave's periods.
#include "vdev/tick_sync.h"

#include <gtest/gtest.h>

#include "tests/sim/sim_machine.h"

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

}  // namespace
