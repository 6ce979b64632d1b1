// The hypervisor's tick start on the 8259 and the PIT.
#include "services/time_sync.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cpu/interrupts.h"
#include "cpu/pic.h"
#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/cpu/pic_model.h"

namespace {

using Writes = std::vector<std::pair<u16, u8>>;

class TimeSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
        intResetState();
        pitResetCalibration();
        pics.attach();
        // The 8259 timer vector as "Init CPU" leaves it.
        const IrqOperations picOps = {picDisableVectorOp, nullptr, picEnableVectorOp, nullptr};
        irqSetVectorOperations(kPicMasterBase, IrqSource::Pic, 0, picOps);
    }
    void TearDown() override {
        timeSyncStop();
        pitResetCalibration();
    }

    PicPairModel pics;
};

// The PIT writes other than the calibration's latches and reads.
Writes pitProgramming() {
    Writes out;
    for (auto w : picPitWrites()) {
        const bool latch = w.first == 0x43 && (w.second & 0x30) == 0;
        if ((w.first >= 0x40 && w.first <= 0x43 && !latch) || w.first == 0x61) out.push_back(w);
    }
    return out;
}

TEST_F(TimeSyncTest, TickStartRunsChannel0At1kHzAndChannel2As440HzTone) {
    sim().setPortValue(kSysControlPort, 0xF2);
    ASSERT_EQ(timeSyncStart(), 0u);
    // Channel 2: gate on, speaker off, square wave, 1193180 / 440 = 2711.
    // Channel 0: rate generator, 1193180 / 1000 = 1193; nothing else reaches it.
    Writes expected = {{0x61, 0xF1}, {0x43, 0xB6}, {0x42, 0x97}, {0x42, 0x0A},
                       {0x43, 0x34}, {0x40, 0xA9}, {0x40, 0x04}};
    EXPECT_EQ(pitProgramming(), expected);
}

// A routine after the tick on the timer vector: a VM's timer service on the
// same CPU's timer.
u32 laterCalls = 0;
HandlerResult laterRoutine(InterruptFrame*, u32) {
    ++laterCalls;
    return kHandlerNotHandled;
}

TEST_F(TimeSyncTest, TheTickCountsEachTimerInterruptAndPassesItToTheRoutinesAfterIt) {
    ASSERT_EQ(timeSyncStart(), 0u);
    const u8 vector = irqGetTimerVector();
    const intHandlerRecord later = {laterRoutine, 0, -1, kIntFilterAny, kIntFilterAny, nullptr};
    ASSERT_EQ(intAddHandler(vector, &later), 0u);
    ASSERT_EQ(intChainLength(vector), 2u);
    laterCalls = 0;
    const u64 before = timeSyncTicks();
    for (u32 i = 0; i < 3; ++i) intDispatchChain(vector, 0, nullptr);
    EXPECT_EQ(timeSyncTicks() - before, 3u);
    EXPECT_EQ(laterCalls, 3u) << "the tick must not end the chain";
    intRemoveHandler(vector, &later);
}

}  // namespace
