/*
 * Checks the 8259 and 8254 code by the port writes it makes and by the state it leaves in a model
 * of the two interrupt controllers. The fixture attaches that model to the simulated machine's
 * ports; a call then drives it, and picPitWrites gives the writes in order as port and value. Most
 * tests compare this whole list, so an extra, missing or swapped write fails. Timer counts that
 * are read back come from handlers set by the test itself. Log and calibration carry over between
 * calls, so tests clear them between cases.
 */
#include "cpu/pic.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/cpu/pic_model.h"

namespace {

using Writes = std::vector<std::pair<u16, u8>>;

class PicTest : public ::testing::Test {
protected:
    // The model is attached after the reset, so that its handlers are set on the machine in its
    // starting state. The calibration is kept outside the fixture and would otherwise carry over
    // from another test.
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
        intResetState();
        pitResetCalibration();
        pics.attach();
    }
    void TearDown() override { pitResetCalibration(); }

    PicPairModel pics;
};

// The reads of the in-service registers and the ICW sequences of both
// controllers with everything masked, as one list.
Writes drainProbe() { return {{0x20, 0x0B}, {0xA0, 0x0B}}; }
Writes initWords(u8 masterBase, u8 slaveBase) {
    return {{0x20, 0x11}, {0x21, masterBase}, {0x21, 0x04}, {0x21, 0x01},
            {0xA0, 0x11}, {0xA1, slaveBase},  {0xA1, 0x02}, {0xA1, 0x01}};
}

TEST_F(PicTest, InitProgramsBothControllersMaskedWithInterruptsRestored) {
    sim().flags |= kFlagsIf;
    picInitDefault();

    // The in-service bits are probed before and after the programming, and the masks are written
    // only once both controllers have their vector bases.
    Writes expected = drainProbe();
    for (auto w : initWords(0x20, 0x28)) expected.push_back(w);
    expected.push_back({0x21, 0xFF});
    expected.push_back({0xA1, 0xFF});
    for (auto w : drainProbe()) expected.push_back(w);
    EXPECT_EQ(picPitWrites(), expected);

    EXPECT_EQ(pics.master.icw, (std::vector<u8>{0x11, 0x20, 0x04, 0x01}));
    EXPECT_EQ(pics.slave.icw, (std::vector<u8>{0x11, 0x28, 0x02, 0x01}));
    EXPECT_EQ(pics.master.mask, 0xFF);
    EXPECT_EQ(pics.slave.mask, 0xFF);
    // The model records the flag only for writes outside an initialisation sequence, so the two
    // entries are the final mask writes.
    EXPECT_EQ(pics.ifAtMaskWrite, (std::vector<bool>{false, false}));
    EXPECT_NE(sim().flags & kFlagsIf, 0u);
}

TEST_F(PicTest, DrainingClearsInServiceBitsAndGivesUpOnAStuckController) {
    // The expected count is that of non-specific EOIs sent to the master. With 0x04 and 0x83 the
    // master has one bit and the slave three, and the master is still sent three. A stuck
    // controller ends the loop after 16 rounds.
    struct Case {
        u8 masterIsr, slaveIsr;
        bool stuck;
        u32 eoiRounds;
    } cases[] = {
        {0x00, 0x00, false, 0},
        {0x05, 0x00, false, 2},  // one non-specific EOI clears one bit
        {0x04, 0x83, false, 3},  // the slave's bits after the master's
        {0x01, 0x00, true, 16},  // bounded
    };
    for (const Case& c : cases) {
        sim().clearPortLog();
        pics.master.isr = c.masterIsr;
        pics.slave.isr = c.slaveIsr;
        pics.master.stuckIsr = pics.slave.stuckIsr = c.stuck;
        picDrainInService();
        u32 eois = 0;
        for (auto w : picPitWrites()) eois += w == std::make_pair(u16{0x20}, u8{0x20});
        EXPECT_EQ(eois, c.eoiRounds) << int(c.masterIsr) << " " << int(c.slaveIsr);
        if (!c.stuck) EXPECT_EQ(pics.master.isr | pics.slave.isr, 0);
    }
}

TEST_F(PicTest, SpecificEndOfInterrupt) {
    struct Case {
        u8 irq;
        Writes writes;
    } cases[] = {
        {0, {{0x20, 0x60}}},
        {7, {{0x20, 0x67}}},
        {8, {{0xA0, 0x60}, {0x20, 0x62}}},
        {12, {{0xA0, 0x64}, {0x20, 0x62}}},
        {15, {{0xA0, 0x67}, {0x20, 0x62}}},
        {16, {}},
    };
    for (const Case& c : cases) {
        sim().clearPortLog();
        picEoi(c.irq);
        EXPECT_EQ(picPitWrites(), c.writes) << int(c.irq);
    }
}

TEST_F(PicTest, MaskAndUnmaskReportThePreviousStateAndOpenTheCascade) {
    pics.master.mask = 0xFF;
    pics.slave.mask = 0xFF;
    sim().flags |= kFlagsIf;

    EXPECT_FALSE(picUnmaskIrq(10));  // was masked
    EXPECT_EQ(pics.slave.mask, 0xFB);
    EXPECT_EQ(pics.master.mask, 0xFB);  // cascade line 2 open
    EXPECT_TRUE(picUnmaskIrq(10));
    EXPECT_TRUE(picIsUnmasked(10));
    EXPECT_TRUE(picIsUnmasked(2));
    EXPECT_FALSE(picIsUnmasked(3));

    EXPECT_FALSE(picUnmaskIrq(3));
    // Clearing bit 3 as well turns 0xFB into 0xF3. Masking IRQ 3 again brings back 0xFB and leaves
    // the cascade open.
    EXPECT_EQ(pics.master.mask, 0xF3);
    EXPECT_TRUE(picMaskIrq(3));
    EXPECT_FALSE(picMaskIrq(3));
    EXPECT_EQ(pics.master.mask, 0xFB);
    EXPECT_TRUE(picMaskIrq(10));
    EXPECT_EQ(pics.slave.mask, 0xFF);

    // Every mask write ran with interrupts off; the flag came back.
    for (bool on : pics.ifAtMaskWrite) EXPECT_FALSE(on);
    EXPECT_NE(sim().flags & kFlagsIf, 0u);

    // Numbers above 15 belong to neither controller: the result is false and no port is touched.
    sim().clearPortLog();
    EXPECT_FALSE(picMaskIrq(16));
    EXPECT_FALSE(picUnmaskIrq(255));
    EXPECT_TRUE(picPitWrites().empty());
}

TEST_F(PicTest, InServiceReadsTheRightControllerThroughOcw3) {
    pics.master.isr = 0x80;
    pics.master.irr = 0x7F;  // what the command port reads without OCW3
    pics.slave.isr = 0x04;
    EXPECT_TRUE(picIsInService(7));
    EXPECT_FALSE(picIsInService(6));
    EXPECT_TRUE(picIsInService(10));
    EXPECT_FALSE(picIsInService(15));
    EXPECT_FALSE(picIsInService(16));
}

TEST_F(PicTest, MaskAllSavesTheMasksAndRestoreBiosPutsThemBack) {
    pics.master.mask = 0xB8;
    pics.slave.mask = 0x8E;
    picMaskAll();
    EXPECT_EQ(picGetSavedMasterMask(), 0xB8);
    EXPECT_EQ(picGetSavedSlaveMask(), 0x8E);
    EXPECT_EQ(pics.master.mask, 0xFF);
    EXPECT_EQ(pics.slave.mask, 0xFF);

    sim().clearPortLog();
    picRestoreBios();
    // Both controllers get an EOI first, then the vector bases 0x08 and 0x70 that the BIOS uses,
    // and the saved masks last, so no line opens before its vectors are right.
    Writes expected = {{0x20, 0x20}, {0xA0, 0x20}};
    for (auto w : initWords(0x08, 0x70)) expected.push_back(w);
    expected.push_back({0x21, 0xB8});
    expected.push_back({0xA1, 0x8E});
    EXPECT_EQ(picPitWrites(), expected);
}

TEST_F(PicTest, VectorOperationsMaskTheLineOfTheVector) {
    pics.slave.mask = 0xFF;
    EXPECT_EQ(picEnableVectorOp(44, 0, 0, nullptr, 0), 0u);
    EXPECT_EQ(pics.slave.mask, 0xEF);
    EXPECT_EQ(picDisableVectorOp(44, 0, nullptr, 0), 1u);
    EXPECT_EQ(pics.slave.mask, 0xFF);
}

TEST_F(PicTest, Channel0RateAndItsLimits) {
    // The divisor is 1193180 / rate, rounded down and sent low byte first: 1193 is 0x04A9. A
    // 16-bit count of 0 means 65536, which serves rate 18. Rate 17 is refused, as are 0 and
    // 1193181, whose divisor would be 0. A refusal writes nothing.
    struct Case {
        u32 rate;
        s32 result;
        Writes writes;
    } cases[] = {
        {1000, 0, {{0x43, 0x34}, {0x40, 0xA9}, {0x40, 0x04}}},  // 1193
        {100, 0, {{0x43, 0x34}, {0x40, 0x9B}, {0x40, 0x2E}}},   // 11931
        {19, 0, {{0x43, 0x34}, {0x40, 0x4E}, {0x40, 0xF5}}},    // 62798
        {18, 0, {{0x43, 0x34}, {0x40, 0x00}, {0x40, 0x00}}},    // 66287 > 16 bits: 65536, the slowest
        {1193180, 0, {{0x43, 0x34}, {0x40, 0x01}, {0x40, 0x00}}}, {17, -1, {}}, {1193181, -1, {}}, {0, -1, {}},
    };
    for (const Case& c : cases) {
        sim().clearPortLog();
        EXPECT_EQ(pitSetRate(c.rate), c.result) << c.rate;
        EXPECT_EQ(picPitWrites(), c.writes) << c.rate;
    }
}

TEST_F(PicTest, Channel2SquareWaveGatesOnAndSilencesTheSpeaker) {
    sim().setPortValue(kSysControlPort, 0xF2);  // speaker data on, gate off
    EXPECT_EQ(pitProgram(440), 0);
    // Bit 0 of the control port opens the gate and bit 1 feeds the speaker, so 0xF2 becomes 0xF1
    // with the upper bits kept. 1193180 / 440 gives 2711, which is 0x0A97.
    Writes expected = {{0x61, 0xF1}, {0x43, 0xB6}, {0x42, 0x97}, {0x42, 0x0A}};  // 2711
    EXPECT_EQ(picPitWrites(), expected);
    sim().clearPortLog();
    EXPECT_EQ(pitProgram(10), -1);
    EXPECT_TRUE(picPitWrites().empty());
}

TEST_F(PicTest, ChannelProgrammingAndCounterLatch) {
    EXPECT_EQ(pitSetChannel(2, 3, 0x55), 0);
    EXPECT_EQ(pitSetChannel(0, 0, 0x10), 0);
    EXPECT_EQ(pitSetChannel(3, 0, 1), -1);
    EXPECT_EQ(pitSetChannel(1, 8, 1), -1);
    // The control word is channel << 6, 0x30 for low byte then high byte, and mode << 1: channel 2
    // in mode 3 gives 0x80 + 0x30 + 0x06 = 0xB6.
    Writes expected = {{0x43, 0xB6}, {0x42, 0x55}, {0x42, 0x00}, {0x43, 0x30}, {0x40, 0x10}, {0x40, 0x00}};
    EXPECT_EQ(picPitWrites(), expected);

    sim().clearPortLog();
    std::vector<u8> bytes = {0x34, 0x12};
    size_t next = 0;
    sim().onPortRead(kPitChannel1, [&](u16, u8) -> u32 { return bytes[next++ % 2]; });
    EXPECT_EQ(pitReadCounter(1), 0x1234);
    // 0x40 is the latch command for channel 1. It holds the count still, so that the two byte
    // reads belong together.
    EXPECT_EQ(picPitWrites(), (Writes{{0x43, 0x40}}));
    EXPECT_EQ(pitReadCounter(3), 0);
}

// Channel 0 as a sequence of latched counts.
struct CounterModel {
    // At least one count is needed, because current repeats the last one when the list runs out.
    std::vector<u16> counts;
    size_t latched = 0, reads = 0, latches = 0;
    bool highNext = false;
    u16 current() const { return latched < counts.size() ? counts[latched] : counts.back(); }
    void attach() {
        sim().onPortWrite(kPitMode, [this](u16, u8, u32 v) {
            // A control word of 0 latches channel 0. Each latch moves on to the next count and
            // starts again with its low byte.
            if (v == 0) {
                latched = latches++;
                highNext = false;
            }
        });
        sim().onPortRead(kPitChannel0, [this](u16, u8) -> u32 {
            ++reads;
            u16 c = current();
            u32 byte = highNext ? c >> 8 : c & 0xFF;
            highNext = !highNext;
            return byte;
        });
    }
};

TEST_F(PicTest, CalibrationTakesTheReloadedCount) {
    // Counts are read until one does not fall: after 900, 600, 300 and 10 the 1193 is higher, so
    // it is taken as the reload value.
    struct Case {
        std::vector<u16> counts;
        u16 calibration;
    } cases[] = {
        {{900, 600, 300, 10, 1193, 1000}, 1193},
        {{5, 5}, 5},                         // a count that does not fall counts as reloaded
        {{30, 20, 0, 0}, kPitUncalibrated},  // a zero count is no reload value
    };
    for (const Case& c : cases) {
        pitResetCalibration();
        CounterModel counter{c.counts};
        counter.attach();
        EXPECT_EQ(pitCalibrate(), 0u);
        EXPECT_EQ(pitGetCalibration(), c.calibration);
    }

    // Measured once: later calls read nothing.
    pitResetCalibration();
    CounterModel first{{200, 100, 1193}};
    first.attach();
    pitCalibrate();
    // The count of port reads is kept, since an equal calibration value alone would not show that
    // the second call skipped measuring.
    size_t reads = first.reads;
    pitCalibrate();
    EXPECT_EQ(first.reads, reads);
    EXPECT_EQ(pitGetCalibration(), 1193);
}

TEST_F(PicTest, CalibrationGivesUpAfterTenThousandReadsWithoutReload) {
    std::vector<u16> falling;
    // The counts fall from 60000 to 40001 without wrapping. The list is twice as long as the
    // limit, so its last value is not repeated, which would count as a reload.
    for (u32 n = 0; n < 20000; ++n) falling.push_back(static_cast<u16>(60000 - n));
    CounterModel counter{falling};
    counter.attach();
    pitCalibrate();
    EXPECT_EQ(pitGetCalibration(), kPitUncalibrated);
    EXPECT_EQ(counter.latches, 10000u);
}

TEST_F(PicTest, TickStartsOnChannel0In8259Mode) {
    // The tick asks for 1000 per second and gives the same three writes as pitSetRate(1000).
    EXPECT_EQ(intStartTick(1000), 0);
    EXPECT_EQ(picPitWrites(), (Writes{{0x43, 0x34}, {0x40, 0xA9}, {0x40, 0x04}}));
}

}  // namespace
