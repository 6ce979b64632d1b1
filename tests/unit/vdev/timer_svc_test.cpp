// The per-OS timer service: the minimum period, one-shot and periodic
// expiry on the service's CPU, the time left after missed deadlines, a
// delegate that stops its own timer, and the boot guest CPU's APIC timer on
// top of it (count 0 disarms, a masked timer delivers nothing, short
// periods are raised).
#include "vdev/timer_svc.h"

#include "tests/unit/vdev/vdev_machine_fixture.h"

namespace {

// 2 GHz TSC: 2 ticks a nanosecond.
u64 tscAt(u64 ns) { return ns * 2; }

// Receiver for the timer delegate. It counts expiries and, with stopSelf set, stops the timer from
// inside its own callback, which is why it carries the service pointer.
struct Expiries {
    TimerSvc* svc = nullptr;
    u32 fired = 0;
    bool stopSelf = false;
    void onExpiry(TimerSvcTimer* timer, u32) {
        ++fired;
        if (stopSelf) timerSvcStop(svc, timer);
    }
};

// Deadlines passed to the programming hook, in call order. The hook is a lambda without captures,
// so the list is static, outlives a test and has to be cleared in SetUp.
std::vector<u64>& programmed() {
    static std::vector<u64> p;
    return p;
}

class TimerSvcTest : public VdevMachineTest {
public:
    void SetUp() override {
        VdevMachineTest::SetUp();
        programmed().clear();
        timerSvcInit(&svc, 0, [](TimerSvc*, u64 ns) { programmed().push_back(ns); });
        expiries.svc = &svc;
        dlgRegister(&event, &expiries, &Expiries::onExpiry);
    }
    TimerSvc svc;
    TimerSvcEvent event;
    Expiries expiries;
};

TEST_F(TimerSvcTest, PeriodsAtAndBelowTheMinimumAreRefused) {
    EXPECT_EQ(timerSvcStart(&svc, 1000, 1, &event), nullptr);
    // The bound is exclusive: the minimum itself gives null and one nanosecond more gives a timer.
    EXPECT_EQ(timerSvcStart(&svc, 1000, kTimerSvcMinPeriodNs, &event), nullptr);
    EXPECT_NE(timerSvcStart(&svc, 1000, kTimerSvcMinPeriodNs + 1, &event), nullptr);
    EXPECT_NE(timerSvcStart(&svc, 1000, 0, &event), nullptr) << "period 0 is a one-shot timer";
}

TEST_F(TimerSvcTest, OneShotFiresOnceAndStaysUntilStopped) {
    TimerSvcTimer* t = timerSvcStart(&svc, 1000, 0, &event);
    EXPECT_EQ(programmed(), (std::vector<u64>{1000}));
    recorder().tsc = tscAt(999);
    timerSvcExpire(&svc);
    EXPECT_EQ(expiries.fired, 0u);
    recorder().tsc = tscAt(1000);
    timerSvcExpire(&svc);
    // The second call at the same instant shows that a one-shot timer does not fire again. Its
    // handle is still used below, for the time left and for the stop.
    timerSvcExpire(&svc);
    EXPECT_EQ(expiries.fired, 1u);
    EXPECT_EQ(timerSvcRemaining(&svc, t), 0u);
    EXPECT_EQ(programmed().back(), 0u) << "nothing armed is left to program";
    timerSvcStop(&svc, t);
    EXPECT_EQ(svc.head, nullptr);
}

TEST_F(TimerSvcTest, RemainingSkipsMissedPeriods) {
    TimerSvcTimer* t = timerSvcStart(&svc, 10000, 10000, &event);
    // The clock stands at 42500 ns with no expiry run. The deadlines at 10000, 20000, 30000 and
    // 40000 have passed, so the next is 50000 and 7500 ns are left.
    recorder().tsc = tscAt(10000 + 3 * 10000 + 2500);
    EXPECT_EQ(timerSvcRemaining(&svc, t), 7500u);
    EXPECT_EQ(timerSvcRemaining(&svc, nullptr), 0u);
}

TEST_F(TimerSvcTest, ExpiryRunsOnlyOnTheServicesCpu) {
    timerSvcStart(&svc, 1000, 0, &event);
    recorder().tsc = tscAt(2000);
    // The deadline has already passed, so the CPU number alone holds the expiry back. It is not
    // lost: the same instant on CPU 0 fires it.
    recorder().cpu = 1;
    timerSvcExpire(&svc);
    EXPECT_EQ(expiries.fired, 0u);
    recorder().cpu = 0;
    timerSvcExpire(&svc);
    EXPECT_EQ(expiries.fired, 1u);
}

TEST_F(TimerSvcTest, ADelegateMayStopItsOwnTimer) {
    expiries.stopSelf = true;
    timerSvcStart(&svc, 1000, 5000, &event);
    recorder().tsc = tscAt(1000);
    timerSvcExpire(&svc);
    EXPECT_EQ(expiries.fired, 1u);
    EXPECT_EQ(svc.head, nullptr);
    // With its 5000 ns period the timer would be due again at 6000 had the stop not held.
    recorder().tsc = tscAt(6000);
    timerSvcExpire(&svc);
    EXPECT_EQ(expiries.fired, 1u);
}

class BootApicTimerTest : public TimerSvcTest {
public:
    void SetUp() override {
        TimerSvcTest::SetUp();
        build(1, &svc);
    }
    void expireAt(u64 ns) {
        recorder().tsc = tscAt(ns);
        timerSvcExpire(&svc);
    }
    // Reads and consumes the pending vector. 0x30 is 48, bit 16 of the second 32-bit IRR word, and
    // highestIrr is cleared with it so that the two agree. The result tells whether the vector is
    // pending, not how often it fired.
    u32 delivered() {
        const u32 n = irrHas(0, 0x30) ? 1 : 0;
        lapic(0)->irr[1] = 0;
        lapic(0)->highestIrr = 0;
        return n;
    }
};

TEST_F(BootApicTimerTest, Scenarios) {
    // Divide value 0xB counts by 1, and a count lasts 10 ns, so 10000 counts expire after 100000
    // ns. In the LVT, bit 16 masks, bit 17 makes the timer periodic and the low byte is the
    // vector.
    struct Case {
        const char* name;
        u32 lvt;
        u32 divide;
        u32 count;
        u64 expiry;  // ns after the write
        u32 delivered;
        bool running;  // a timer is still in the service afterwards
    } cases[] = {
        {"one-shot 100 us", 0x00000030, 0xB, 10000, 100000, 1, false},
        {"periodic keeps running", 0x00020030, 0xB, 10000, 100000, 1, true},
        {"count 0 disarms", 0x00000030, 0xB, 0, 100000, 0, false},
        {"masked: nothing even past the deadline", 0x00010030, 0xB, 10000, 500000, 0, true},
        {"no divisor counts as 1", 0x00000030, 0x4, 10000, 100000, 1, false},
        {"1 us period raised to 50 us", 0x00020030, 0xB, 100, 50000, 1, true},
    };
    u64 now = 1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().tsc = tscAt(now);
        // A count of 0 first disarms what the previous row left running. The real count goes in
        // last because writing it starts the timer.
        poke(0, kVlapicInitialCount, 0);
        poke(0, kVlapicLvtTimer, c.lvt);
        poke(0, kVlapicDivide, c.divide);
        poke(0, kVlapicInitialCount, c.count);
        expireAt(now + c.expiry - 1);
        EXPECT_EQ(delivered(), 0u) << "not before its time";
        expireAt(now + c.expiry);
        EXPECT_EQ(delivered(), c.delivered);
        EXPECT_EQ(lapic(0)->guestTimer != nullptr, c.running);
        now += 10000000;
    }
    // The last row sets this: 100 counts are 1000 ns, raised to 50000 ns.
    EXPECT_EQ(lapic(0)->clampLogged, 1);
}

TEST_F(BootApicTimerTest, CurrentCountFollowsTheServiceTimer) {
    recorder().tsc = tscAt(1000000);
    poke(0, kVlapicDivide, 0xB);
    poke(0, kVlapicInitialCount, 100000);  // 1 ms at 100 MHz
    // 250000 ns are 25000 counts of 10 ns, which leaves 75000 of 100000.
    recorder().tsc = tscAt(1000000 + 250000);
    EXPECT_EQ(peek(0, kVlapicCurrentCount), 75000u);
}

}  // namespace
