// The guest local APIC: priorities and injection, logical and physical
// destinations, ICR shorthands, the start-up IPI that starts a CPU once, and
// the timer arithmetic at its edges.
#include "vdev/vlapic.h"

#include "tests/unit/vdev/vdev_machine_fixture.h"

namespace {

// Exercises the guest local APIC of a three-CPU machine through register writes and direct
// delivery calls, then reads back the IRR, ISR and NMI state along with what the fixture recorded.
// Host IPIs and timer programming are captured as lists in the recorder, so a test that needs the
// receiving side calls the handler itself. Interrupt tests mostly send from CPU 0, while the host
// timer tests use CPU 1. The arithmetic tests need no machine at all.
class VlapicTest : public VdevMachineTest {
protected:
    void SetUp() override {
        VdevMachineTest::SetUp();
        build(3);
    }
    // The logical id occupies the top byte of the LDR. The top four bits of the DFR choose the
    // model, all ones for flat and zero for cluster. In cluster form 0x21 means cluster 2, member
    // bit 1.
    void setLogical(u32 cpu, u8 id, bool cluster) {
        poke(cpu, kVlapicLdr, static_cast<u32>(id) << 24);
        poke(cpu, kVlapicDfr, cluster ? 0x0FFFFFFF : 0xFFFFFFFF);
    }
    // Forgets earlier deliveries on the three CPUs. highestIrr is stored apart from the bitmap, so
    // both have to be reset together or they would disagree. The ISR and TPR are left alone, and a
    // test that changes them must restore them itself.
    void clearAll() {
        for (u32 i = 0; i < 3; ++i) {
            for (u32& w : lapic(i)->irr) w = 0;
            lapic(i)->highestIrr = 0;
            lapic(i)->nmiPending = 0;
            probes[i] = EventProbe{};
        }
        recorder().ipis.clear();
    }
};

// Priority goes by class, the upper four bits of a vector, and a pending vector must be of a
// strictly higher class than the PPR. The PPR is the TPR if its class is at least that of the
// vector in service, otherwise that vector with its low four bits cleared. TPR 0x72 over 0x65
// gives 0x72, which holds back 0x71; TPR 0 over 0x65 gives 0x60, which lets 0x71 through.
TEST_F(VlapicTest, TprAndPprDecideInjection) {
    struct Case {
        const char* name;
        u8 tpr;
        u8 inService;  // 0: none
        u8 pending;
        u32 injectable;
        u8 ppr;
        // The last threshold reported for a vector held back, unused in rows that inject. It is
        // the TPR's class when the TPR is the obstacle, 5 for 0x50. It is 0 when the vector in
        // service is the obstacle, since lowering the TPR would not help.
        u32 threshold;
    } cases[] = {
        {"TPR 0x50 holds 0x51 back", 0x50, 0, 0x51, 0, 0x50, 5},
        {"TPR 0x40 lets 0x51 through", 0x40, 0, 0x51, 1, 0x40, 0},
        {"0x61 behind 0x65 in service", 0, 0x65, 0x61, 0, 0x60, 0},
        {"0x71 above 0x65 in service", 0, 0x65, 0x71, 1, 0x60, 0},
        {"TPR class above ISR class", 0x72, 0x65, 0x71, 0, 0x72, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearAll();
        for (u32& w : lapic(0)->isr) w = 0;
        // Places the vector in service by hand: 0x65 is 101, so word 3, bit 5. highestIsr must be
        // set to match, with 0 standing for none.
        if (c.inService != 0) lapic(0)->isr[c.inService / 32] = 1u << (c.inService % 32);
        lapic(0)->highestIsr = c.inService;
        poke(0, kVlapicTpr, c.tpr);
        vlapicSetIrr(lapic(0), c.pending, 0);
        EXPECT_EQ(vlapicHasInterrupt(lapic(0)), c.injectable);
        EXPECT_EQ(peek(0, kVlapicPpr), c.ppr);
        if (c.injectable == 0) {
            ASSERT_FALSE(probes[0].thresholds.empty());
            EXPECT_EQ(probes[0].thresholds.back(), c.threshold);
            // With nothing injectable, accepting returns 0 and not the vector held back.
            EXPECT_EQ(vlapicAcceptInterrupt(lapic(0)), 0u);
        } else {
            EXPECT_EQ(vlapicAcceptInterrupt(lapic(0)), c.pending);
            EXPECT_EQ(lapic(0)->highestIsr, c.pending);
        }
    }
}

TEST_F(VlapicTest, LoweringTprMakesTheHeldInterruptPending) {
    poke(0, kVlapicTpr, 0x50);
    vlapicSetIrr(lapic(0), 0x51, 0);
    // Clears the probe after the vector arrived, so the pending event checked below can only come
    // from the TPR write.
    probes[0] = EventProbe{};
    poke(0, kVlapicTpr, 0x40);
    EXPECT_EQ(probes[0].pending, 1u);
    EXPECT_EQ(vlapicAcceptInterrupt(lapic(0)), 0x51);
}

// Vectors 0 to 15 are reserved, so 0x0F must not enter the IRR. An EOI with nothing in service has
// no vector to retire and must leave highestIsr at 0. The APIC id reads back in bits 24-31, which
// makes CPU 1 read 0x01000000 whatever was written.
TEST_F(VlapicTest, VectorsBelow16AndEmptyEoiChangeNothing) {
    vlapicDeliverMessage(lapic(0), 0, false, kVirqDeliveryFixed, 0x0F);
    EXPECT_EQ(lapic(0)->highestIrr, 0);
    poke(0, kVlapicEoi, 0);
    EXPECT_EQ(lapic(0)->highestIsr, 0);
    poke(0, kVlapicId, 0x07000000);
    EXPECT_EQ(peek(0, kVlapicId), 0u) << "the ID register reads the id given at construction";
    poke(1, kVlapicId, 0);
    EXPECT_EQ(peek(1, kVlapicId), 0x01000000u);
}

TEST_F(VlapicTest, Destinations) {
    struct Case {
        const char* name;
        bool cluster;
        u8 ids[3];
        bool logical;
        u8 destination;
        u32 mode;
        bool got[3];  // IRR bit (or NMI) on each CPU
        // One for each receiving CPU other than the sender: flat 0x03 reaches CPUs 0 and 1 but
        // needs a single IPI, as CPU 0 is delivering to itself.
        u32 kicks;    // IPIs 0x37 sent
    } cases[] = {
        {"flat 0x03 from 0x01: local plus 0x02",
         false,
         {0x01, 0x02, 0x04},
         true,
         0x03,
         kVirqDeliveryFixed,
         {true, true, false},
         1},
        {"flat 0x03 lowest priority stays local",
         false,
         {0x01, 0x02, 0x04},
         true,
         0x03,
         kVirqDeliveryLowest,
         {true, false, false},
         0},
        {"flat 0x06 from 0x01: both others",
         false,
         {0x01, 0x02, 0x04},
         true,
         0x06,
         kVirqDeliveryFixed,
         {false, true, true},
         2},
        {"flat 0x06 lowest: the first match",
         false,
         {0x01, 0x02, 0x04},
         true,
         0x06,
         kVirqDeliveryLowest,
         {false, true, false},
         1},
        {"flat 0: nobody", false, {0x01, 0x02, 0x04}, true, 0x00, kVirqDeliveryFixed, {false, false, false}, 0},
        {"cluster 0x13: own cluster, members 1 and 2",
         true,
         {0x11, 0x12, 0x21},
         true,
         0x13,
         kVirqDeliveryFixed,
         {true, true, false},
         1},
        {"cluster 0x21: other cluster",
         true,
         {0x11, 0x12, 0x21},
         true,
         0x21,
         kVirqDeliveryFixed,
         {false, false, true},
         1},
        {"physical 2", false, {0x01, 0x02, 0x04}, false, 2, kVirqDeliveryFixed, {false, false, true}, 1},
        {"physical 9: no such CPU", false, {0x01, 0x02, 0x04}, false, 9, kVirqDeliveryFixed, {false, false, false}, 0},
        {"physical 0xFF NMI: everyone",
         false,
         {0x01, 0x02, 0x04},
         false,
         0xFF,
         kVirqDeliveryNmi,
         {true, true, true},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 i = 0; i < 3; ++i) setLogical(i, c.ids[i], c.cluster);
        clearAll();
        recorder().cpu = 0;
        // No kick handler runs in this test, so the interrupt must be visible at its targets as
        // soon as this returns. In cluster mode the upper four bits must equal the cluster and the
        // lower four are a member mask. Thus 0x13 takes 0x11 and 0x12 but not 0x21, although that
        // one shares member bit 1.
        vlapicDeliverMessage(lapic(0), c.destination, c.logical, c.mode, 0x41);
        for (u32 i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (c.mode == kVirqDeliveryNmi) {
                EXPECT_EQ(lapic(i)->nmiPending != 0, c.got[i]);
            } else {
                EXPECT_EQ(irrHas(i, 0x41), c.got[i]);
            }
        }
        EXPECT_EQ(recorder().ipis.size(), c.kicks);
        for (const auto& ipi : recorder().ipis) EXPECT_EQ(ipi.second, kVlapicKickVector);
    }
}

TEST_F(VlapicTest, MessageTargetIsACpuOfTheOsOrNone) {
    // Three guest CPUs, APIC ids 0-2 on host CPUs 0-2; the target is asked
    // for from CPU 0.
    struct Case {
        const char* name;
        bool cluster;
        u8 ids[3];
        bool logical;
        u8 destination;
        // The one CPU the message names, or -1. When several match, the asking CPU wins if it is
        // among them: flat 0x03 covers CPUs 0 and 1 and gives 0. Cluster 0x14 names member bit 4
        // of cluster 1, which neither 0x11 nor 0x12 holds.
        s32 target;
    } cases[] = {
        {"physical APIC 1", false, {1, 2, 4}, false, 1, 1},
        {"physical APIC 5 is no CPU of the OS", false, {1, 2, 4}, false, 5, -1},
        {"physical broadcast names no one CPU", false, {1, 2, 4}, false, 0xFF, -1},
        {"flat: its own bit", false, {1, 2, 4}, true, 0x03, 0},
        {"flat: another CPU's bit", false, {1, 2, 4}, true, 0x04, 2},
        {"flat: a bit no CPU holds", false, {1, 2, 4}, true, 0x08, -1},
        {"flat: destination 0", false, {1, 2, 4}, true, 0, -1},
        {"cluster: same cluster, own member", true, {0x11, 0x12, 0x21}, true, 0x13, 0},
        {"cluster: another cluster", true, {0x11, 0x12, 0x21}, true, 0x21, 2},
        {"cluster: a member no CPU holds", true, {0x11, 0x12, 0x21}, true, 0x14, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (u32 i = 0; i < 3; ++i) setLogical(i, c.ids[i], c.cluster);
        EXPECT_EQ(vlapicMessageTarget(machine.get(), 0, c.logical, c.destination), c.target);
    }
    // A null machine has no CPUs to name, so it answers -1 as well.
    EXPECT_EQ(vlapicMessageTarget(nullptr, 0, false, 1), -1);
}

// An NMI waits at its target until the virtual CPU takes it before its
// next entry: the kick that follows it leaves it there.
TEST_F(VlapicTest, IcrShorthands) {
    struct Case {
        const char* name;
        // Bits 0-7 are the vector, 8-10 the delivery mode and 18-19 the shorthand. 0x00040042 is
        // shorthand 1, self, and overrides destination 2. 0x000C0142 has shorthand 3 with mode 1,
        // lowest priority; its shorthand is ignored, so physical destination 0 puts the vector on
        // CPU 0 alone.
        u32 low;
        u8 destination;
        bool got[3];
    } cases[] = {
        {"none, physical 1", 0x00000042, 1, {false, true, false}},
        {"self", 0x00040042, 2, {true, false, false}},
        {"all including self", 0x00080042, 2, {true, true, true}},
        {"all excluding self", 0x000C0042, 0, {false, true, true}},
        {"lowest priority ignores the shorthand", 0x000C0142, 0, {true, false, false}},
        {"INIT does nothing", 0x000C0542, 0, {false, false, false}},
        {"NMI, physical 1", 0x00000400, 1, {false, true, false}},
        {"NMI, self", 0x00040400, 0, {true, false, false}},
        {"NMI, all excluding self", 0x000C0400, 0, {false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearAll();
        recorder().cpu = 0;
        // The destination has to be in place first, because writing the low half is what sends the
        // message.
        poke(0, kVlapicIcrHigh, static_cast<u32>(c.destination) << 24);
        poke(0, kVlapicIcrLow, c.low);
        // Plays the receiving side: each recorded IPI has its handler run with the recorder's
        // current CPU switched to the target.
        for (const auto& ipi : recorder().ipis) {
            recorder().cpu = ipi.first;
            vlapicKickHandler(lapic(ipi.first));
        }
        recorder().cpu = 0;
        const bool nmi = ((c.low >> 8) & 7) == kVirqDeliveryNmi;
        for (u32 i = 0; i < 3; ++i) EXPECT_EQ(nmi ? lapic(i)->nmiPending != 0 : irrHas(i, 0x42), c.got[i]) << i;
    }
    // A guest may poll this bit until the send completes, so a value stuck at 1 would keep it
    // waiting for good.
    EXPECT_EQ(peek(0, kVlapicIcrLow) & (1u << 12), 0u) << "delivery status reads 0";
}

TEST_F(VlapicTest, StartupIpiStartsAnOwnCpuOnce) {
    struct Step {
        u8 destination;
        // The whole list of starts so far, not those of this step. The recorder is never cleared
        // in between, so a step that starts nothing repeats the previous list.
        std::vector<u8> started;
    } steps[] = {
        {2, {2}},    {2, {2}},  // already started
        {7, {2}},               // not a CPU of this OS
        {0, {2}},               // itself
        {1, {2, 1}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.destination);
        poke(0, kVlapicIcrHigh, static_cast<u32>(s.destination) << 24);
        // Mode 6 in bits 8-10 is the start-up IPI, bit 14 is the assert level, and the low byte
        // 0x10 is the vector later found in startVector.
        poke(0, kVlapicIcrLow, 0x00004610);
        EXPECT_EQ(recorder().started, s.started);
    }
    EXPECT_EQ(machine->cpus[2].startVector, 0x10);
}

TEST_F(VlapicTest, EoiBroadcastsToTheIoapicAndNotifies) {
    // Index 6 past the first entry is the low half of entry 3. The level trigger matters, since an
    // edge entry would set no remote IRR for the EOI to clear.
    vioapicWriteRegister(ioapic(), kVioapicIndexFirstEntry + 6, 0x77 | kVioapicLevel);
    ASSERT_EQ(vioapicAssertPin(ioapic(), 0, 3), 1u);
    EXPECT_EQ(vlapicAcceptInterrupt(lapic(0)), 0x77);
    // The written value carries no vector; the local APIC retires the highest one in service,
    // 0x77, and passes it on to the I/O APIC without the test calling vioapicEoi.
    poke(0, kVlapicEoi, 0);
    EXPECT_EQ(lapic(0)->highestIsr, 0);
    EXPECT_EQ(vioapicReadRegister(ioapic(), kVioapicIndexFirstEntry + 6) & kVioapicRemoteIrr, 0u);
}

// The divide setting uses bits 0, 1 and 3, so 0xB is the real encoding for divide by 1. Values
// with bit 2 set are no encoding and also give 1, which keeps a guest's odd write from leading to
// a division by zero.
TEST(VlapicTimerArithmetic, DivisorsNeverZero) {
    const u32 expected[16] = {2, 4, 8, 16, 1, 1, 1, 1, 32, 64, 128, 1, 1, 1, 1, 1};
    for (u32 n = 0; n < 16; ++n) EXPECT_EQ(vlapicDivisor(n), expected[n]) << n;
}

// The period is count * divisor * 1000000 / kHz, so one tick at 100000 kHz is 10 ns. The largest
// product is about 5.5e17 and still fits in 64 bits.
TEST(VlapicTimerArithmetic, PeriodsAtTheirEdges) {
    struct Case {
        u32 count, divisor, khz;
        u64 ns;
    } cases[] = {
        {0, 1, 100000, 0},                                    // count 0 disarms
        {100, 1, 0, 0},                                       // no frequency, no timer
        {1, 1, 100000, 10},                                   // one tick of 100 MHz
        {0xFFFFFFFF, 128, 1, 0xFFFFFFFFull * 128 * 1000000},  // the longest: no overflow
        {1000, 0, 100000, 10000},                             // divisor 0 counts as 1
    };
    for (const Case& c : cases) EXPECT_EQ(vlapicPeriodNs(c.count, c.divisor, c.khz), c.ns) << c.count;
}

TEST(VlapicTimerArithmetic, FixedPointRatio) {
    // 100 MHz timer on a 3 GHz TSC: 1/30, which an integer ratio loses.
    const u64 fx = vlapicTimerPerTscFx(100000, 3000000);
    // The neighbours 29 and 30 pin the rounding from both sides. A ratio cut slightly short of
    // 1/30 would turn 30 into 0, and rounding the product to the nearest tick would turn 29 into
    // 1. The last row checks that the ratio's error stays below one tick over a full second.
    struct Case {
        u64 tsc;
        u64 ticks;
    } cases[] = {{0, 0}, {29, 0}, {30, 1}, {59, 1}, {3000000000ull, 100000000}};
    for (const Case& c : cases) EXPECT_EQ(vlapicTscToTimerTicks(c.tsc, fx), c.ticks) << c.tsc;
    EXPECT_EQ(vlapicTimerPerTscFx(100000, 0), 0u) << "no TSC frequency, no division";
    // A product too large for 64 bits is held at the maximum, because a wrapped one would look
    // like a short time.
    EXPECT_EQ(vlapicTscToTimerTicks(~0ull, 1ull << 40), ~0ull) << "saturates";
}

class VlapicHostTimerTest : public VlapicTest {};

TEST_F(VlapicHostTimerTest, OtherCpusProgramTheirOwnTimer) {
    struct Case {
        u32 divide;
        u32 count;
        // At 100 MHz, 100 ticks are 1 us. The 50 us minimum is 5000 ticks, and a raised count
        // comes out one higher, at 5001. Counts already above the minimum are written unchanged.
        u32 written;
        // Setting 4 must reach the hardware as 0xB, so that the real timer runs at the same divide
        // by 1 that vlapicDivisor gives for it.
        u32 hardwareDivide;
    } cases[] = {
        {0x3, 1000000, 1000000, 0x3},  // divide 16, 160 ms
        {0x4, 1000000, 1000000, 0xB},  // no divisor: by 1
        {0xB, 100, 5001, 0xB},         // 1 us raised to 50 us
        {0xB, 0, 0, 0xB},              // 0 disarms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // Both lists are emptied before the two writes below, so the comparisons demand exactly
        // one divide and one count from the pair.
        recorder().timerCounts.clear();
        recorder().timerDivides.clear();
        poke(1, kVlapicDivide, c.divide);
        poke(1, kVlapicInitialCount, c.count);
        EXPECT_EQ(recorder().timerDivides, (std::vector<u32>{c.hardwareDivide}));
        EXPECT_EQ(recorder().timerCounts, (std::vector<u32>{c.written}));
    }
}

TEST_F(VlapicHostTimerTest, CurrentCountOfOneShotAndPeriodic) {
    poke(1, kVlapicDivide, 0xB);
    // The initial count write takes the current TSC as the timer's start, so the clock must be set
    // before it.
    recorder().tsc = 1000;
    poke(1, kVlapicInitialCount, 100000);  // 1 ms at 100 MHz: 2 000 000 TSC ticks
    // The count is written once, so every row measures from TSC 1000 and changing the LVT must not
    // restart the timer. One timer tick is 20 TSC ticks. After 3000000 of them 150000 timer ticks
    // have passed; in periodic mode, bit 17, that is 50000 into the second period, leaving 50000.
    struct Case {
        u32 lvt;
        u64 tsc;
        u32 count;
    } cases[] = {
        {0x00000030, 1000, 100000},
        {0x00000030, 1000 + 1000000, 50000},
        {0x00000030, 1000 + 3000000, 0},      // a one-shot timer past its end reads 0
        {0x00020030, 1000 + 3000000, 50000},  // periodic wraps
    };
    for (const Case& c : cases) {
        poke(1, kVlapicLvtTimer, c.lvt);
        recorder().tsc = c.tsc;
        EXPECT_EQ(peek(1, kVlapicCurrentCount), c.count) << c.tsc;
    }
}

TEST_F(VlapicHostTimerTest, MaskedTimerDeliversNothing) {
    // Bit 16 of the LVT is the mask. The same vector is sent again unmasked below, which proves
    // that the mask alone kept the first one back.
    poke(1, kVlapicLvtTimer, 0x00010030);
    vlapicHostTimerHandler(lapic(1));
    EXPECT_FALSE(irrHas(1, 0x30));
    poke(1, kVlapicLvtTimer, 0x00000030);
    vlapicHostTimerHandler(lapic(1));
    EXPECT_TRUE(irrHas(1, 0x30));
}

}  // namespace
