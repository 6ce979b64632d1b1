#include "kernel/delay.h"

#include <gtest/gtest.h>

#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

namespace {

class DelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
    }
    void TearDown() override { cpuSetTscFrequency(0); }

    static u32 delayPortReads() {
        u32 n = 0;
        for (const SimPortAccess& a : sim().portLog()) {
            if (a.port == kDelayPort && !a.write && a.width == 1) ++n;
        }
        return n;
    }

    // Runs a wait and returns the ticks it let pass; the counter moves by
    // tscStep per read, so a wait ends within two steps of its target.
    static u64 ticksOf(void (*wait)()) {
        u64 start = sim().tsc;
        wait();
        return sim().tsc - start;
    }
};

TEST_F(DelayTest, UnknownFrequencyReadsThePortOncePerMicrosecond) {
    for (u32 n : {0u, 1u, 7u, 1000u}) {
        sim().clearPortLog();
        delayUs(n);
        EXPECT_EQ(delayPortReads(), n);
        EXPECT_EQ(sim().portLog().size(), n);  // nothing but the delay port
    }
    sim().clearPortLog();
    delayMs(3);
    EXPECT_EQ(delayPortReads(), 3000u);

    // Nanosecond waits have nothing to go by and return at once.
    u64 before = sim().tsc;
    sim().clearPortLog();
    delayNs(1000000);
    delay10Ns();
    EXPECT_TRUE(sim().portLog().empty());
    EXPECT_EQ(sim().tsc, before);
    EXPECT_EQ(sim().pauseCount, 0u);
}

TEST_F(DelayTest, SpinsUntilTheCounterReachesTheTarget) {
    struct Case {
        u32 kHz;
        bool nanoseconds;
        u64 amount;
        u64 ticks;
    } cases[] = {
        {1000, false, 7, 7},  {3000000, false, 1, 3000},           {1500, false, 3, 4},  // 4.5 rounds down
        {999, false, 1, 0},   {2400000, false, 100000, 240000000}, {3000000, true, 10, 30}, {3000000, true, 250, 750},
        {1000, true, 500, 0}, {2000000, true, 1500000, 3000000},
    };
    for (const Case& c : cases) {
        sim().reset();
        cpuSetTscFrequency(c.kHz);
        sim().tscStep = c.ticks > 1000 ? c.ticks / 1000 : 1;
        u64 start = sim().tsc;
        if (c.nanoseconds) {
            delayNs(c.amount);
        } else {
            delayUs(static_cast<u32>(c.amount));
        }
        u64 elapsed = sim().tsc - start;
        EXPECT_GE(elapsed, c.ticks) << c.kHz << " " << c.amount;
        EXPECT_LE(elapsed, c.ticks + 2 * sim().tscStep) << c.kHz << " " << c.amount;
        if (c.ticks == 0) {
            EXPECT_EQ(sim().pauseCount, 0u) << c.kHz << " " << c.amount;
        }
        EXPECT_TRUE(sim().portLog().empty());
    }
}

TEST_F(DelayTest, FixedWaitsAtOneGigahertz) {
    cpuSetTscFrequency(1000000);  // one tick per nanosecond
    struct Case {
        void (*wait)();
        u64 ticks;
    } cases[] = {
        {delay1Ms, 1000000}, {delay10Us, 10000}, {delay1Us, 1000}, {delay500Ns, 500},
        {delay250Ns, 250},   {delay100Ns, 100},  {delay10Ns, 10},  {[] { delayMs(2); }, 2000000},
    };
    for (const Case& c : cases) {
        sim().tscStep = c.ticks >= 1000 ? c.ticks / 100 : 1;
        u64 elapsed = ticksOf(c.wait);
        EXPECT_GE(elapsed, c.ticks);
        EXPECT_LE(elapsed, c.ticks + 2 * sim().tscStep);
    }
}

TEST_F(DelayTest, TargetBeyondTheCounterRangeReturnsAtOnce) {
    cpuSetTscFrequency(3000000);
    sim().tsc = ~0ull - 100;  // any target wraps
    delayUs(1);
    delayNs(1000);
    EXPECT_EQ(sim().pauseCount, 0u);

    // A nanosecond count whose tick product does not fit 64 bits.
    sim().tsc = 0;
    delayNs(~0ull);
    EXPECT_EQ(sim().pauseCount, 0u);

    // The largest microsecond count still computes without wrapping: 2^32 us
    // at 3 GHz is about 1.3e13 ticks.
    sim().tsc = 0;
    sim().tscStep = 1ull << 40;
    delayUs(0xFFFFFFFFu);
    EXPECT_GE(sim().tsc, 0xFFFFFFFFull * 3000);
    EXPECT_GT(sim().pauseCount, 0u);
}

}  // namespace
