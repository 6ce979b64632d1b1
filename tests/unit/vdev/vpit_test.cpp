// The virtual PIT: counter 0's rate and period from the count written, its
// IRQ 0 through the router (periodic, one shot, raised to the minimum
// period), read-back of status and count, words it cannot follow dropped
// without stopping the guest, and counter 2 calibrated through port B.
#include "vdev/vpit.h"

#include "kernel/error.h"
#include "tests/unit/vdev/vdev_machine_fixture.h"
#include "vdev/legacy_ports.h"

namespace {

// 2 GHz TSC: 2 ticks a nanosecond.
u64 tscAt(u64 ns) { return ns * 2; }
constexpr u64 kTscPerPitTick = static_cast<u64>(kTestTscKhz) * 1000 / kVpitClockHz;

class VpitTest : public VdevMachineTest {
public:
    // The bus, the timer service and the router have to be ready before vpitInit gets their
    // pointers. errReset clears the last error so that one seen later belongs to the test.
    void SetUp() override {
        VdevMachineTest::SetUp();
        errReset();
        sim().setPortValue(0x61, 0x10);
        build(1);
        timerSvcInit(&svc, 0, [](TimerSvc*, u64) {});
        vioBusInitFor(&bus, nullptr, 0, false, nullptr);
        ASSERT_TRUE(vpitInit(pit.get(), &bus, machine.get(), router.get(), &svc, kVpitBasePort, 0xFFFF));
        // Every IRQ 0 shows in the master's request register.
        vpicWritePort(&router->pic, kVpicMasterData, 0xFE);
        router->pic.master.irr = 0;
    }
    void TearDown() override {
        // The PIT goes first, because it was handed pointers to the machine and the router, which
        // are left to the base fixture's cleanup.
        pit.reset();
        VdevMachineTest::TearDown();
    }

    u32 in(u16 port) {
        IoAccess access{};
        access.port = port;
        access.size = 1;
        access.isRead = 1;
        vioDispatch(&bus, &access);
        return access.value;
    }
    void out(u16 port, u32 value) {
        IoAccess access{};
        access.port = port;
        access.size = 1;
        access.value = value;
        vioDispatch(&bus, &access);
    }
    // Writes the low byte and then the high byte, so control must be a word for counter 0 with
    // that access, such as 0x34 or 0x30.
    void program0(u8 control, u32 count) {
        out(0x43, control);
        out(0x40, count & 0xFF);
        out(0x40, (count >> 8) & 0xFF);
    }
    // Moves time to ns and runs the expiries; whether IRQ 0 was raised.
    bool irq0At(u64 ns) {
        recorder().tsc = tscAt(ns);
        timerSvcExpire(&svc);
        const bool raised = (router->pic.master.irr & 1) != 0;
        // Cleared so that the next call reports a new request and not this one.
        router->pic.master.irr = 0;
        return raised;
    }
    VpitCounterTimer* counter0() { return static_cast<VpitCounterTimer*>(pit->counters[0]); }

    TimerSvc svc;
    VmIoBus bus;
    std::unique_ptr<Vpit> pit = std::make_unique<Vpit>();
};

TEST_F(VpitTest, Counter0StartsAt18HzUntilReprogrammed) {
    EXPECT_EQ(counter0()->periodNs, 55555555u);
    ASSERT_NE(counter0()->timer, nullptr);
    EXPECT_FALSE(irq0At(55555554));
    EXPECT_TRUE(irq0At(55555555));
    EXPECT_TRUE(irq0At(2 * 55555555)) << "periodic from the start";
}

// The rate is cut to whole hertz before the period is taken from it: count 0x2E9C (11932) gives 99
// Hz and 1000000000 / 99 = 10101010 ns, count 1000 gives 1193 Hz and 838222 ns. Count 2 would give
// less than 2 us and is raised to the minimum.
TEST_F(VpitTest, Counter0PeriodFollowsTheCountWritten) {
    struct Case {
        const char* name;
        u8 control;
        u32 count;
        u32 reload;
        u64 periodNs;
        bool periodic;
    } cases[] = {
        {"mode 2 at 99 Hz", 0x34, 0x2E9C, 0x2E9C, 10101010, true},
        {"mode 0 one shot at 1193 Hz", 0x30, 1000, 1000, 838222, false},
        {"count 0 is the largest count", 0x34, 0, kVpitFullCount, 55555555, true},
        {"a period below 50 us is raised", 0x34, 2, 2, kVpitMinPeriodNs, true},
    };
    u64 base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base += 100000000;
        recorder().tsc = tscAt(base);
        router->pic.master.irr = 0;
        program0(c.control, c.count);
        EXPECT_EQ(counter0()->reload, c.reload);
        EXPECT_EQ(counter0()->periodNs, c.periodNs);
        EXPECT_FALSE(irq0At(base + c.periodNs - 1));
        EXPECT_TRUE(irq0At(base + c.periodNs));
        EXPECT_EQ(irq0At(base + 2 * c.periodNs), c.periodic) << "one shot: no second IRQ 0";
        EXPECT_EQ(irq0At(base + 3 * c.periodNs), c.periodic);
    }
}

TEST_F(VpitTest, ReadBackGivesStatusThenLatchedCountLowFirst) {
    recorder().tsc = tscAt(1000);
    program0(0x34, 0x2E9C);
    // At the start the count equals the reload: OUT is high in mode 2.
    out(0x43, 0xC2);
    EXPECT_EQ(in(0x40), 0xB4u) << "status: OUT, then the control word's access, mode and BCD bits";
    EXPECT_EQ(in(0x40), 0x9Cu);
    EXPECT_EQ(in(0x40), 0x2Eu);

    // 1 ms later the latch holds the count of its moment, whatever follows.
    recorder().tsc = tscAt(1000 + 1000000);
    out(0x43, 0xC2);
    // The count falls evenly over the period: (10101010 - 1000000) * 11932 / 10101010 = 10750
    // after 1 ms. The reads come at 3 ms and must still return it.
    const u32 latched = static_cast<u32>((10101010ull - 1000000) * 0x2E9C / 10101010);
    recorder().tsc = tscAt(1000 + 3000000);
    EXPECT_EQ(in(0x40), 0x34u) << "OUT low between two reloads";
    EXPECT_EQ(in(0x40), latched & 0xFF);
    EXPECT_EQ(in(0x40), latched >> 8);
    // Read in a statement of its own, since the operands of | have no fixed order of evaluation
    // and the low byte must come first. At 3 ms the live count is near 8388.
    const u32 low = in(0x40);
    EXPECT_LT(low | in(0x40) << 8, latched) << "the latch is released: the live count runs on";
}

TEST_F(VpitTest, ControlPortReadAnswersAllOnesAndIsRecorded) {
    EXPECT_EQ(in(0x43), 0xFFFFFFFFu);
    EXPECT_EQ(errGetLast(), kErrVpit);
}

TEST_F(VpitTest, WordsTheCountersCannotFollowAreRecordedAndDropped) {
    program0(0x34, 0x2E9C);
    machine->hooks.stopOs = [](VdevMachine*) { FAIL() << "the OS keeps running"; };
    // 0x35 and 0xB7 ask for BCD counting and 0x32 for mode 1 on counter 0. The error is reset for
    // each word, so each has to record its own.
    for (u8 word : {u8{0x35}, u8{0x32}, u8{0xB7}}) {
        SCOPED_TRACE(word);
        errReset();
        out(0x43, word);
        EXPECT_EQ(errGetLast(), kErrVpit);
    }
    EXPECT_EQ(pit->counters[0]->control, 0x34) << "counter 0 keeps its programming";
    EXPECT_EQ(pit->counters[2]->control, kVpitChannel2Control);
    EXPECT_EQ(counter0()->periodNs, 10101010u);
}

TEST_F(VpitTest, Counter2SquareWaveRunsDownByTwoAndRestartsAtHalfPeriod) {
    auto latchedCount = [this]() {
        out(0x43, 0x80);
        const u32 low = in(0x42);
        return low | in(0x42) << 8;
    };
    recorder().tsc = 5000;
    out(0x43, 0xB6);
    out(0x42, 0xFE);
    out(0x42, 0xFF);
    EXPECT_EQ(latchedCount(), 0xFFFEu);
    recorder().tsc = 5000 + kTscPerPitTick;
    EXPECT_EQ(latchedCount(), 0xFFFCu);
    // Mode 3 counts down by two, so the 0xFFFE loaded is used up after 0x7FFF ticks and the
    // counter starts over from the full value.
    recorder().tsc = 5000 + 0x7FFF * kTscPerPitTick;
    EXPECT_EQ(latchedCount(), 0xFFFEu) << "second half of the period";
}

TEST_F(VpitTest, Channel2CalibratesThroughPortB) {
    VportSysCtrl portB;
    vportSysCtrlInit(&portB, &bus, vpitChannel2(pit.get()));
    constexpr u32 kCount = 11932;  // 10 ms
    recorder().tsc = 7000;
    out(0x61, (in(0x61) & ~0x02u) | 0x01);  // gate high, speaker off
    out(0x43, 0xB0);                        // counter 2, mode 0
    out(0x42, kCount & 0xFF);
    out(0x42, kCount >> 8);
    // OUT is still low at this very moment and high one TSC tick later, which pins the end of the
    // count exactly.
    const u64 end = 7000 + kCount * kTscPerPitTick;
    recorder().tsc = end;
    EXPECT_EQ(in(0x61) & 0x20, 0u) << "OUT low until the count has run down";
    recorder().tsc = end + 1;
    EXPECT_EQ(in(0x61) & 0x20, 0x20u);

    // Time with the gate low is left out once the gate is high again.
    const u64 start = 9000;
    recorder().tsc = start;
    out(0x42, kCount & 0xFF);
    out(0x42, kCount >> 8);
    recorder().tsc = start + 100 * kTscPerPitTick;
    // The gate is low from PIT tick 100 to tick 300, so of 400 ticks just 200 count: 11932 - 200 =
    // 11732. Rewriting the count above needed no new control word, as mode 0 stays programmed.
    out(0x61, 0x00);
    recorder().tsc = start + 300 * kTscPerPitTick;
    out(0x61, 0x01);
    recorder().tsc = start + 400 * kTscPerPitTick;
    out(0x43, 0x80);
    const u32 low = in(0x42);
    EXPECT_EQ(low | in(0x42) << 8, kCount - 200);
    // portB is local while the bus belongs to the fixture, so its handlers must leave the bus
    // before it goes out of scope.
    vioRemoveHandlers(&bus, &portB);
}

}  // namespace
