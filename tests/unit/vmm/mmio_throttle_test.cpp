// The MMIO throttle on a fake TSC (1 GHz: one tick per nanosecond): the
// spacing of back-to-back accesses of two CPUs, the slice of each OS, and the
// slice read from the OS's section.
#include "vmm/mmio_throttle.h"

#include <gtest/gtest.h>

#include "config/registry.h"
#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u8 kThrottledOs = 2;
constexpr u8 kOtherOs = 6;

class MmioThrottleTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        // 0 is "no access yet"; a running machine's TSC is far past it.
        sim().tsc = 1000000;
        cpuSetTscFrequency(1000000);
        mmioThrottleReset();
        regRelease();
        ASSERT_TRUE(regCreate());
    }
    void TearDown() override {
        regRelease();
        cpuSetTscFrequency(0);
        mmioThrottleReset();
    }
    void setSlice(u8 osKey, u32 slice) {
        ASSERT_GE(regWriteDword("/OS/9", kMmioThrottleSliceKey, slice), 0);
        mmioThrottleReadConfig("/OS/9", osKey);
    }
};

TEST_F(MmioThrottleTest, BackToBackAccessesOfTwoCpusAreASliceApart) {
    const struct {
        u32 slice;
        u64 atLeast, below;
    } cases[] = {
        {50000, 50000, 60000},  // waits in rounds of 1 us until the slice passed
        {1000, 0, 1000},        // a slice of 1000 ns or less only serialises
        {200, 0, 1000},
    };
    for (const auto& c : cases) {
        mmioThrottleReset();
        setSlice(kThrottledOs, c.slice);
        EXPECT_EQ(mmioThrottleAcquire(kThrottledOs, 1), 1u);
        const u64 first = sim().tsc;
        EXPECT_EQ(mmioThrottleAcquire(kThrottledOs, 3), 3u);
        const u64 gap = sim().tsc - first;
        EXPECT_GE(gap, c.atLeast) << c.slice;
        EXPECT_LT(gap, c.below) << c.slice;
    }
}

TEST_F(MmioThrottleTest, EachOsWaitsByItsOwnSlice) {
    setSlice(kThrottledOs, 50000);
    EXPECT_EQ(mmioThrottleSlice(kOtherOs), 0u);
    mmioThrottleAcquire(kThrottledOs, 1);
    // Another OS's LOAD step read no slice: its access does not wait.
    u64 before = sim().tsc;
    mmioThrottleAcquire(kOtherOs, 4);
    EXPECT_LT(sim().tsc - before, 1000u);
    // The throttled OS still keeps its slice after the other OS's access.
    before = sim().tsc;
    mmioThrottleAcquire(kThrottledOs, 1);
    EXPECT_GE(sim().tsc - before, 49000u);
    EXPECT_EQ(mmioThrottleSlice(kThrottledOs), 50000u);
}

TEST_F(MmioThrottleTest, AMissingKeyLeavesTheSlice) {
    setSlice(kThrottledOs, 7000);
    mmioThrottleReadConfig("/OS/10", kThrottledOs);
    EXPECT_EQ(mmioThrottleSlice(kThrottledOs), 7000u);
}

}  // namespace
