// The per-OS timer service on its boot CPU's local APIC timer (the
// simulated machine's register page): the count of a span at its edges,
// the one-shot programming, the kick from another CPU, the early interrupt
// that programs the rest of the span, and the routine's removal.
#include "vdev/timer_svc_hw.h"

#include <gtest/gtest.h>

#include <vector>

#include "cpu/apic.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/vdev/vdev_host_recorder.h"

namespace {

constexpr u8 kBootCpu = 1;
constexpr u32 kTscKhz = 1000000;   // a tick per nanosecond
constexpr u32 kTimerKhz = 100000;  // a count per ten nanoseconds

u32 apicRegister(u32 offset) {
    u32 v = 0;
    sim().readBytes(kApicDefaultBase + offset, &v, sizeof v);
    return v;
}

struct Fires {
    u32 count = 0;
    void onExpiry(TimerSvcTimer*, u32) { ++count; }
};

class TimerSvcHwTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        intResetState();
        apicResetState();
        useRecorder();
        recorder().cpu = kBootCpu;
        apicSetEnabled(true);
        apicSetTimerFrequency(kTimerKhz);
        cpuSetTscFrequency(kTscKhz);
        svc = new TimerSvcHw;
        ASSERT_EQ(timerSvcHwInit(svc, kBootCpu), 0u);
        dlgRegister(&event, &fires, &Fires::onExpiry);
    }
    void TearDown() override {
        recorder().cpu = kBootCpu;
        delete svc;
        dropRecorder();
        apicSetEnabled(false);
        intResetState();
    }
    void interrupt(u8 cpu, u64 tsc) {
        recorder().cpu = cpu;
        recorder().tsc = tsc;
        intDispatchChain(irqGetTimerVector(), cpu, nullptr);
        recorder().cpu = kBootCpu;
    }

    TimerSvcHw* svc = nullptr;
    TimerSvcEvent event;
    Fires fires;
};

TEST(TimerSvcHwCount, SpansAtTheirEdges) {
    const struct {
        u64 now, deadline;
        u32 timerKhz;
        u32 count;
    } cases[] = {
        {1000, 1000, kTimerKhz, 1},                   // due now
        {2000, 1000, kTimerKhz, 1},                   // already passed
        {0, 5, kTimerKhz, 1},                         // below one count
        {0, 1000000, 0, 1},                           // no timer frequency
        {0, 1000000, kTimerKhz, 100000},              // 1 ms
        {7, 7 + 1234567, kTimerKhz, 123456},          // rounded down
        {0, 42949672950ull, kTimerKhz, 0xFFFFFFFFu},  // exactly the widest count
        {0, 42949672960ull, kTimerKhz, 0xFFFFFFFFu},  // one count beyond
        {0, ~0ull, 0xFFFFFFFFu, 0xFFFFFFFFu},         // no overflow on the way
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timerSvcHwCount(c.now, c.deadline, c.timerKhz), c.count) << c.now << " " << c.deadline;
    }
}

TEST_F(TimerSvcHwTest, ADeadlineIsAOneShotCountOnTheTimerVector) {
    recorder().tsc = 1000;
    timerSvcStart(svc, 1000 + 20000, 0, &event);
    EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), 2000u);
    EXPECT_EQ(apicRegister(kApicRegTimerDivide), kApicTimerDivideBy1);
    EXPECT_EQ(apicRegister(kApicRegLvtTimer), static_cast<u32>(irqGetTimerVector()));
    interrupt(kBootCpu, 21000);
    EXPECT_EQ(fires.count, 1u);
    interrupt(kBootCpu, 41000);
    EXPECT_EQ(fires.count, 1u) << "a one-shot timer fires once";
}

TEST_F(TimerSvcHwTest, AnEarlyInterruptProgramsTheRestOfTheSpan) {
    recorder().tsc = 0;
    // Beyond the widest count: the timer comes back early.
    const u64 deadline = 60000000000ull;
    timerSvcStart(svc, deadline, 0, &event);
    EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), 0xFFFFFFFFu);
    interrupt(kBootCpu, 42949672950ull);
    EXPECT_EQ(fires.count, 0u);
    EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), (deadline - 42949672950ull) / 10);
    interrupt(kBootCpu, deadline);
    EXPECT_EQ(fires.count, 1u);
}

TEST_F(TimerSvcHwTest, ATimerStartedOnAnotherCpuKicksTheBootCpuWhichProgramsIt) {
    recorder().tsc = 0;
    recorder().cpu = kBootCpu + 1;
    timerSvcStart(svc, 30000, 0, &event);
    recorder().cpu = kBootCpu;
    EXPECT_EQ(recorder().ipis, (std::vector<std::pair<u8, u8>>{{kBootCpu, irqGetTimerVector()}}));
    EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), 0u) << "the other CPU leaves the boot CPU's timer alone";
    interrupt(kBootCpu, 10000);
    EXPECT_EQ(fires.count, 0u);
    EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), 2000u);
    // The interrupt on another CPU is not the service's.
    interrupt(kBootCpu + 1, 30000);
    EXPECT_EQ(fires.count, 0u);
    interrupt(kBootCpu, 30000);
    EXPECT_EQ(fires.count, 1u);
}

TEST_F(TimerSvcHwTest, DestructionRemovesTheRoutineAndStopsTheTimer) {
    const u32 before = intChainLength(irqGetTimerVector());
    recorder().tsc = 0;
    timerSvcStart(svc, 50000, 0, &event);
    EXPECT_NE(apicRegister(kApicRegTimerInitialCount), 0u);
    delete svc;
    svc = nullptr;
    EXPECT_EQ(intChainLength(irqGetTimerVector()), before - 1);
    EXPECT_EQ(apicRegister(kApicRegTimerInitialCount), 0u);
}

}  // namespace
