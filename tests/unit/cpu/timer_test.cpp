/*
 * Checks the timer list, the due test and the programming of the APIC timer. The simulated TSC
 * stands still unless a test moves it, so deadlines and counts compare exactly. A test picks the
 * hardware mode through initWith(), creates records whose user data identifies them, and reads the
 * outcome from the list order, the fired log, the deadline MSR or the initial-count register.
 * timerInit() takes effect once, so a test that goes through several modes or frequencies calls
 * timerResetState() and intResetState() before the next one.
 */
#include "cpu/timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "cpu/apic.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u32 kTscKhz = 1000000;       // 1 GHz: a tick per nanosecond, slack 1500
constexpr u32 kApicTimerKhz = 100000;  // 100 MHz: a count per ten ticks
constexpr u64 kSlack = 1500;
constexpr u64 kNow = 10000000;
constexpr u64 kMax = ~0ull;

// The APIC registers are reached through simulated physical memory, so a test can plant a value
// before the code runs and read back what it left.
constexpr u64 kLvtTimer = kApicDefaultBase + kApicRegLvtTimer;
constexpr u64 kInitialCount = kApicDefaultBase + kApicRegTimerInitialCount;
constexpr u64 kDivide = kApicDefaultBase + kApicRegTimerDivide;
// A marker that no deadline in these tests equals; finding it again shows that the code wrote
// nothing.
constexpr u32 kUntouched = 0xDEADBEEF;

// Plays the APIC ID of the running CPU. Timer code touches the hardware when this is the CPU given
// to timerInit().
u32 currentCpu;
u32 readCpu() { return currentCpu; }

std::vector<u32> fired;
// Ignores the record, so the log stays valid after the timer has been deleted.
void logFire(timerRecord*, u32 userData) { fired.push_back(userData); }

u32 physRead32(u64 address) {
    u32 v = 0;
    sim().readBytes(address, &v, sizeof(v));
    return v;
}
void physWrite32(u64 address, u32 v) { sim().writeBytes(address, &v, sizeof(v)); }

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        intResetState();
        timerResetState();
        currentCpu = 0;
        cpuSetApicIdReader(readCpu);
        apicSetEnabled(true);
        // Both frequencies are in place before timerInit() runs, because the slack is worked out
        // there and does not follow a later change.
        cpuSetTscFrequency(kTscKhz);
        apicSetTimerFrequency(kApicTimerKhz);
        sim().tsc = kNow;
        sim().tscStep = 0;
        sim().setMsr(kMsrTscDeadline, 0);
        fired.clear();
    }
    void TearDown() override {
        timerResetState();
        intResetState();
        apicSetEnabled(false);
        cpuSetApicIdReader(nullptr);
        cpuSetTscFrequency(0);
        apicSetTimerFrequency(0);
    }

    // The mode is not passed to timerInit(); it follows from the TSC-deadline bit in the faked
    // CPUID leaf 1. A timer that is already initialised keeps its mode and fails the last check. A
    // failed assertion leaves this helper, not the test that called it.
    static void initWith(u32 mode, u32 cpu = 0) {
        u32 ecx = mode == kApicTimerTscDeadline ? kCpuid1EcxTscDeadline : 0;
        sim().setCpuid(1, 0, {0, 0, ecx, 0});
        ASSERT_EQ(timerInit(cpu), 0u);
        ASSERT_EQ(timerGetMode(), mode);
    }
    static std::vector<u32> listOrder() {
        std::vector<u32> out;
        for (timerRecord* t = timerGetList(); t != nullptr; t = t->next) out.push_back(t->userData);
        return out;
    }
    // Zero means that no deadline is armed, which is also how the tests recognise a stopped timer.
    static u64 deadlineMsr() { return sim().msr(kMsrTscDeadline); }
};

// ---- set-up ----

TEST_F(TimerTest, InitChoosesModeFromCpuidAndSetsTheLvt) {
    for (u32 mode : {kApicTimerOneShot, kApicTimerTscDeadline}) {
        SCOPED_TRACE(mode);
        timerResetState();
        intResetState();
        // Periodic, masked, a stale vector and a delivery-status bit to keep.
        physWrite32(kLvtTimer, (1u << 17) | kApicLvtMasked | (1u << 12) | 0x99);
        physWrite32(kDivide, 0);
        initWith(mode);
        // The mode field starts at bit 17, so the planted periodic bit has to be cleared, not just
        // added to. The mask and the old vector are gone as well; bit 12 is the one planted bit
        // that survives.
        EXPECT_EQ(physRead32(kLvtTimer), (mode << 17) | (1u << 12) | irqGetTimerVector());
        EXPECT_EQ(physRead32(kDivide), kApicTimerDivideBy1);
        EXPECT_EQ(TimerSlack(), kSlack);

        ASSERT_EQ(intChainLength(irqGetTimerVector()), 1u);
        const intHandlerRecord* r = intGetChain(irqGetTimerVector());
        EXPECT_EQ(r->routine, timerInterrupt);
        EXPECT_EQ(r->argument, 0u);
        EXPECT_EQ(r->osFilter, kIntFilterAny);
        EXPECT_EQ(r->cpuFilter, 0);
    }
}

TEST_F(TimerTest, OnlyTheFirstInitCounts) {
    initWith(kApicTimerOneShot, 0);
    // The second call differs in CPU, CPUID and TSC frequency, so taking over any of them would
    // show in the checks below. It still reports success, and no second handler joins the chain.
    sim().setCpuid(1, 0, {0, 0, kCpuid1EcxTscDeadline, 0});
    cpuSetTscFrequency(2 * kTscKhz);
    EXPECT_EQ(timerInit(3), 0u);
    EXPECT_EQ(timerGetCpu(), 0u);
    EXPECT_EQ(timerGetMode(), kApicTimerOneShot);
    EXPECT_EQ(TimerSlack(), kSlack);
    EXPECT_EQ(intChainLength(irqGetTimerVector()), 1u);
}

// The slack is kHz x 1.5 / 1000, rounded down: 3333333 gives 4999 and 666 gives 0. An unknown
// frequency of 0 gives no slack.
TEST_F(TimerTest, SlackIsOneAndAHalfMicroseconds) {
    struct Case {
        u32 kHz;
        u64 slack;
    } cases[] = {{1000000, 1500}, {2016000, 3024}, {3333333, 4999}, {666, 0}, {0, 0}};
    for (const Case& c : cases) {
        timerResetState();
        intResetState();
        cpuSetTscFrequency(c.kHz);
        initWith(kApicTimerOneShot);
        EXPECT_EQ(TimerSlack(), c.slack) << c.kHz;
    }
}

// ---- creating and sorting ----

TEST_F(TimerTest, ListKeepsArmedTimersFirstByDeadline) {
    struct Spec {
        u64 offset;  // deadline - now
        bool callback;
    };
    struct Case {
        std::vector<Spec> timers;  // created in this order, user data = index
        std::vector<u32> order;
    } cases[] = {
        {{{300, true}, {100, true}, {200, true}}, {1, 2, 0}},
        {{{100, false}, {900, true}, {50, true}}, {2, 1, 0}},
        // Without callback they keep their creation order behind the armed ones.
        {{{10, false}, {5, false}, {700, true}, {20, false}}, {2, 0, 1, 3}},
        {{{kMax - kNow, true}, {0, true}, {1, true}}, {1, 2, 0}},
    };
    initWith(kApicTimerTscDeadline);
    for (const Case& c : cases) {
        // Creation order differs from deadline order on purpose. In the second case the timer at
        // 100 comes behind the one at 900 because it has no callback.
        for (size_t i = 0; i < c.timers.size(); ++i) {
            ASSERT_NE(timerCreate(kNow + c.timers[i].offset, 0, c.timers[i].callback ? logFire : nullptr,
                                  static_cast<u32>(i)),
                      nullptr);
        }
        EXPECT_EQ(listOrder(), c.order);
        while (timerGetList() != nullptr) timerDelete(timerGetList());
    }
}

TEST_F(TimerTest, AHeadWithoutCallbackLeavesNothingPending) {
    initWith(kApicTimerTscDeadline);
    // The record is accepted and becomes the head of the list, but a head that is not armed must
    // not program a deadline.
    timerRecord* t = timerCreate(kNow + 50000, 0, nullptr, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->armed, 0);
    EXPECT_EQ(deadlineMsr(), 0u);  // stopped, never armed
}

TEST_F(TimerTest, PeriodMustExceedTheSlack) {
    initWith(kApicTimerTscDeadline);
    // Zero stands for a one-shot timer and passes. Any other period has to be longer than the
    // slack: 1500 is refused with a null result, 1501 is taken.
    struct Case {
        u64 period;
        bool accepted;
    } cases[] = {{0, true}, {1, false}, {kSlack, false}, {kSlack + 1, true}, {1ull << 32, true}, {kMax, true}};
    for (const Case& c : cases) {
        timerRecord* t = timerCreate(kNow + 100000, c.period, logFire, 0);
        EXPECT_EQ(t != nullptr, c.accepted) << c.period;
        if (t != nullptr) timerDelete(t);
    }
    // A refused creation must not leave a record behind in the list.
    EXPECT_EQ(timerGetList(), nullptr);
}

TEST_F(TimerTest, PeriodicFirstDeadlineInThePastMovesOntoItsGrid) {
    initWith(kApicTimerTscDeadline);
    constexpr u64 p = 100000;
    // The first deadline moves by whole periods until it is past now: 250000 ticks behind with a
    // period of 100000 takes three periods and ends 50000 ahead. A deadline equal to now stays.
    // Now - 1 plus the largest period would overflow, so the result is held at the maximum.
    struct Case {
        u64 first;
        u64 period;
        u64 deadline;
    } cases[] = {
        {kNow - 5 * p / 2, p, kNow + p / 2},  // 2.5 periods behind: half a period ahead
        {kNow - 3 * p, p, kNow + p},          // exactly on the grid: the next point
        {kNow - 1, p, kNow + p - 1},
        {kNow, p, kNow},  // now is not in the past
        {kNow + 7, p, kNow + 7},
        {0, p, kNow + p - kNow % p},
        {kNow - 5 * p / 2, 0, kNow - 5 * p / 2},  // a one-shot timer keeps its deadline
        {kNow - 1, kMax, kMax},                   // a guest's huge period saturates, never wraps
    };
    for (const Case& c : cases) {
        timerRecord* t = timerCreate(c.first, c.period, logFire, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->deadline, c.deadline) << c.first << " " << c.period;
        timerDelete(t);
    }
}

// ---- due test ----

TEST_F(TimerTest, DueTestWithSlack) {
    initWith(kApicTimerTscDeadline);
    constexpr u64 p = 50000;
    // A timer is due when its deadline is at most now + slack, so 1500 ahead is due and 1501 is
    // not. The test itself changes the record: a due one-shot timer loses its armed flag and keeps
    // its deadline, a due periodic one stays armed and moves on by its period.
    struct Case {
        u64 deadline;
        u64 period;
        bool callback;
        bool due;
        u64 after;  // deadline after the test
        u8 armed;
    } cases[] = {
        {kNow + kSlack + 1, 0, true, false, kNow + kSlack + 1, 1},
        {kNow + kSlack, 0, true, true, kNow + kSlack, 0},
        {kNow + 1000, 0, true, true, kNow + 1000, 0},  // 1 us away counts as due
        {kNow - 10, 0, true, true, kNow - 10, 0},
        {kNow + 1000, 0, false, false, kNow + 1000, 0},  // without callback never due
        {kNow + 1000, p, true, true, kNow + 1000 + p, 1},
        {kNow + 1000, p, false, false, kNow + 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deadline - kNow);
        // Created in the future, then moved to the case's deadline.
        timerRecord* t = timerCreate(kNow + 1000000, c.period, c.callback ? logFire : nullptr, 0);
        ASSERT_NE(t, nullptr);
        // Set behind the list's back, because timerCreate() would move a periodic deadline that
        // lies in the past.
        t->deadline = c.deadline;
        EXPECT_EQ(timerExpired(t), c.due);
        EXPECT_EQ(t->deadline, c.after);
        EXPECT_EQ(t->armed, c.armed);
        timerDelete(t);
    }
}

TEST_F(TimerTest, OneShotIsDueOnlyOnce) {
    initWith(kApicTimerTscDeadline);
    timerRecord* t = timerCreate(kNow + 100, 0, logFire, 0);
    EXPECT_TRUE(timerExpired(t));
    EXPECT_FALSE(timerExpired(t));
    // Time going on does not arm the timer again; the first positive answer used it up.
    sim().tsc += 1000000;
    EXPECT_FALSE(timerExpired(t));
}

TEST_F(TimerTest, PeriodicFarBehindCatchesUpInOneStep) {
    initWith(kApicTimerTscDeadline);
    // The shortest period that timerCreate() accepts, which makes the number of missed periods as
    // large as possible for the time that passes.
    constexpr u64 p = kSlack + 1;
    timerRecord* t = timerCreate(kNow + 10, p, logFire, 0);
    ASSERT_NE(t, nullptr);
    // Many periods missed: the new deadline lies on the grid just after now.
    sim().tsc = kNow + 10 + 1000000 * p + 7;
    EXPECT_TRUE(timerExpired(t));
    // Now is 7 ticks past grid point 1000000, so the next point is 1494 ticks ahead. That is less
    // than the slack: the new deadline has to lie beyond now, not beyond now + slack.
    EXPECT_EQ(t->deadline, kNow + 10 + 1000001 * p);
    EXPECT_GT(t->deadline, sim().tsc);
}

// ---- programming the hardware ----

TEST_F(TimerTest, TscDeadlineModeWritesTheDeadlineAtLeastSlackAhead) {
    initWith(kApicTimerTscDeadline);
    // The value written is the later of the deadline and now + slack. A deadline 10 ticks ahead,
    // or 500 ticks in the past, becomes now + 1500, so the interrupt still comes.
    struct Case {
        u64 deadline;
        u64 msr;
    } cases[] = {
        {kNow + 100000, kNow + 100000}, {kNow + kSlack + 1, kNow + kSlack + 1},
        {kNow + kSlack, kNow + kSlack}, {kNow + 10, kNow + kSlack},
        {kNow - 500, kNow + kSlack},    {kMax, kMax},
    };
    for (const Case& c : cases) {
        timerRecord* t = timerCreate(c.deadline, 0, logFire, 0);
        EXPECT_EQ(deadlineMsr(), c.msr) << c.deadline;
        timerDelete(t);
        EXPECT_EQ(deadlineMsr(), 0u);
    }
}

TEST_F(TimerTest, OneShotModeConvertsTicksToTimerCounts) {
    initWith(kApicTimerOneShot);
    // The distance is scaled by timer kHz over TSC kHz: 1501 ticks become 150 counts. A result of
    // 0 is raised to 1, because an initial count of 0 stops the timer: 1600 x 100 / 1000000 rounds
    // to 0 and is written as 1. Distances that need more than 32 bits are cut to the largest
    // count.
    struct Case {
        u64 deadline;
        u32 timerKhz;
        u32 count;
    } cases[] = {
        {kNow + 100000, kApicTimerKhz, 10000},  // (deadline - now) x 100 000 / 1 000 000
        {kNow + kSlack + 1, kApicTimerKhz, 150},
        {kNow + kSlack, kApicTimerKhz, 1},  // not beyond now + slack
        {kNow - 500, kApicTimerKhz, 1},
        {kNow + 1600, 100, 1},               // rounds to 0
        {kNow + 3000000, 24000, 72000},      // a 24 MHz crystal
        {kMax, kApicTimerKhz, 0xFFFFFFFFu},  // beyond 32 bits: the largest count
        {kNow + 50000000000ull, kApicTimerKhz, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        timerResetState();
        intResetState();
        apicSetTimerFrequency(c.timerKhz);
        initWith(kApicTimerOneShot);
        timerRecord* t = timerCreate(c.deadline, 0, logFire, 0);
        EXPECT_EQ(physRead32(kInitialCount), c.count) << c.deadline - kNow;
        timerDelete(t);
        EXPECT_EQ(physRead32(kInitialCount), 0u);
    }
}

TEST_F(TimerTest, SameNextDeadlineIsNotProgrammedAgain) {
    initWith(kApicTimerTscDeadline);
    timerCreate(kNow + 5000, 0, logFire, 0);
    ASSERT_EQ(deadlineMsr(), kNow + 5000);
    // Replaces the programmed value with the marker; a write of the unchanged head deadline would
    // overwrite it.
    sim().setMsr(kMsrTscDeadline, kUntouched);
    timerCreate(kNow + 9000, 0, logFire, 1);  // behind the head: nothing to change
    EXPECT_EQ(deadlineMsr(), kUntouched);
    timerCreate(kNow + 3000, 0, logFire, 2);  // new head
    EXPECT_EQ(deadlineMsr(), kNow + 3000);
}

TEST_F(TimerTest, DeletingTheLastTimerStopsTheHardware) {
    for (u32 mode : {kApicTimerTscDeadline, kApicTimerOneShot}) {
        SCOPED_TRACE(mode);
        timerResetState();
        intResetState();
        initWith(mode);
        timerRecord* a = timerCreate(kNow + 5000, 0, logFire, 0);
        timerRecord* b = timerCreate(kNow + 8000, 0, logFire, 1);
        auto hardware = [mode] { return mode == kApicTimerTscDeadline ? deadlineMsr() : physRead32(kInitialCount); };
        // In deadline mode this is the deadline itself, in one-shot mode 5000 ticks turned into
        // 500 counts.
        u64 armed = hardware();
        EXPECT_NE(armed, 0u);
        EXPECT_EQ(timerDelete(a), 0u);
        // The remaining timer is due at 8000, yet the hardware stays set for 5000. The interrupt
        // then comes early, finds nothing due and programs the real deadline.
        EXPECT_EQ(hardware(), armed);  // one left: no stop
        EXPECT_EQ(timerDelete(b), 0u);
        EXPECT_EQ(hardware(), 0u);
        EXPECT_EQ(timerGetList(), nullptr);

        // A timer with the deadline last programmed is programmed again.
        timerCreate(kNow + 5000, 0, logFire, 2);
        // Stopping has to forget the last programmed deadline; otherwise the check for an
        // unchanged deadline would skip this write and leave the timer stopped.
        EXPECT_EQ(hardware(), armed);
    }
}

TEST_F(TimerTest, DeletingAForeignRecordChangesNothing) {
    initWith(kApicTimerTscDeadline);
    timerCreate(kNow + 5000, 0, logFire, 0);
    timerRecord stranger{};
    // Earlier than the real head, so the hardware value would change if the record were taken for
    // a listed one.
    stranger.deadline = kNow + 10;
    EXPECT_EQ(timerDelete(&stranger), 0u);
    EXPECT_EQ(timerDelete(nullptr), 0u);
    EXPECT_EQ(listOrder(), std::vector<u32>{0});
    EXPECT_EQ(deadlineMsr(), kNow + 5000);
}

// ---- remaining time ----

TEST_F(TimerTest, RemainingTime) {
    initWith(kApicTimerTscDeadline);
    constexpr u64 p = 40000;
    // A one-shot timer reports the distance either way, so 3000 ticks overdue reads as 3000. A
    // periodic one is first moved to its next grid point: due at 5000 and asked at 6000, it moves
    // to 45000 and has 39000 left.
    struct Case {
        u64 created;  // deadline when created (in the future)
        u64 period;
        u64 tscLater;
        u64 remaining;
        u64 deadline;
    } cases[] = {
        {kNow + 5000, 0, kNow + 1000, 4000, kNow + 5000},
        {kNow + 5000, 0, kNow + 5000, 0, kNow + 5000},
        {kNow + 5000, 0, kNow + 8000, 3000, kNow + 5000},  // how long ago it was due
        {kNow + 5000, p, kNow + 6000, 5000 + p - 6000, kNow + 5000 + p},
        {kNow + 5000, p, kNow + 5000 + 3 * p, p, kNow + 5000 + 4 * p},
        {kNow + 5000, p, kNow + 2000, 3000, kNow + 5000},
    };
    for (const Case& c : cases) {
        // Time goes back before the next creation; otherwise a periodic deadline could already be
        // in the past and be moved while it is created.
        sim().tsc = kNow;
        timerRecord* t = timerCreate(c.created, c.period, logFire, 0);
        sim().tsc = c.tscLater;
        EXPECT_EQ(timerGetRemaining(t), c.remaining) << c.tscLater - kNow;
        EXPECT_EQ(t->deadline, c.deadline);
        timerDelete(t);
    }
    timerRecord stranger{};
    // A record that is not in the list, like a null pointer, gives 0, the same answer as a timer
    // due right now.
    EXPECT_EQ(timerGetRemaining(&stranger), 0u);
    EXPECT_EQ(timerGetRemaining(nullptr), 0u);
}

TEST_F(TimerTest, RemainingOfAMovedPeriodicHeadReprograms) {
    initWith(kApicTimerTscDeadline);
    constexpr u64 p = 40000;
    timerRecord* periodic = timerCreate(kNow + 1000, p, logFire, 0);
    timerCreate(kNow + 20000, 0, logFire, 1);
    sim().tsc = kNow + 5000;
    // Asking for the remaining time has side effects: the periodic deadline moves from 1000 to
    // 41000, the record falls behind the timer at 20000, and the hardware is set for that new
    // head.
    EXPECT_EQ(timerGetRemaining(periodic), p - 4000);
    EXPECT_EQ(listOrder(), (std::vector<u32>{1, 0}));
    EXPECT_EQ(deadlineMsr(), kNow + 20000);
}

// ---- the interrupt ----

TEST_F(TimerTest, InterruptRunsDueCallbacksInDeadlineOrder) {
    initWith(kApicTimerTscDeadline);
    constexpr u64 p = 30000;
    timerCreate(kNow + 500, 0, logFire, 1);
    timerCreate(kNow + 100, 0, logFire, 2);
    timerCreate(kNow + 1000, 0, logFire, 3);  // 1 us away: due
    timerCreate(kNow + 200, p, logFire, 4);
    timerCreate(kNow + 50, 0, nullptr, 5);    // never fires
    timerCreate(kNow + 5000, 0, logFire, 6);  // not due

    InterruptFrame frame{};
    // The result is "not handled" even though four callbacks ran.
    EXPECT_EQ(timerInterrupt(&frame, 0), kHandlerNotHandled);
    EXPECT_EQ(fired, (std::vector<u32>{2, 4, 1, 3}));
    // Still armed first: the one not due and the periodic one; the fired
    // ones behind them in the order they had.
    EXPECT_EQ(listOrder(), (std::vector<u32>{6, 4, 2, 1, 3, 5}));
    EXPECT_EQ(deadlineMsr(), kNow + 5000);

    fired.clear();
    sim().tsc = kNow + 4000;  // 5000 is within the slack
    timerInterrupt(&frame, 0);
    EXPECT_EQ(fired, std::vector<u32>{6});
    EXPECT_EQ(deadlineMsr(), kNow + 200 + p);

    fired.clear();
    // Ten periods have passed since the deadline at 200 + p was set up, but the callback runs once
    // and the deadline goes straight to grid point 11.
    sim().tsc = kNow + 200 + 10 * p + 3;  // many periods late: one call
    timerInterrupt(&frame, 0);
    EXPECT_EQ(fired, std::vector<u32>{4});
    EXPECT_EQ(deadlineMsr(), kNow + 200 + 11 * p);
}

TEST_F(TimerTest, InterruptStopsAtTheFirstTimerNotDue) {
    initWith(kApicTimerTscDeadline);
    timerRecord* a = timerCreate(kNow + 100, 0, logFire, 1);
    timerRecord* b = timerCreate(kNow + 200, 0, logFire, 2);
    timerRecord* c = timerCreate(kNow + 300, 0, logFire, 3);
    ASSERT_EQ(timerGetList(), a);
    // Out of order behind the head's back: b is no longer due, c still is.
    b->deadline = kNow + 90000;
    timerInterrupt(nullptr, 0);
    // The walk ends at the second record, now 90000 ahead. The third, 300 ahead and within the
    // slack, is not reached and has to wait for the next interrupt.
    EXPECT_EQ(fired, std::vector<u32>{1});
    EXPECT_EQ(c->armed, 1);
    // The list is sorted again after the walk: the two armed records by their current deadlines,
    // then the fired one.
    EXPECT_EQ(listOrder(), (std::vector<u32>{3, 2, 1}));
    EXPECT_EQ(deadlineMsr(), kNow + kSlack);  // c is overdue: as soon as possible
}

TEST_F(TimerTest, InterruptReprogramsTheDeadlineItWasProgrammedFor) {
    // A timer that comes early leaves the same head; the hardware has
    // fired, so the deadline is written again.
    initWith(kApicTimerOneShot);
    timerCreate(kNow + 100000, 0, logFire, 1);
    ASSERT_EQ(physRead32(kInitialCount), 10000u);
    // Plays a counter that has run out. The head's deadline is the one programmed last, so the
    // check for an unchanged deadline must not hold the interrupt back from writing it.
    physWrite32(kInitialCount, 0);
    sim().tsc = kNow + 90000;
    timerInterrupt(nullptr, 0);
    EXPECT_TRUE(fired.empty());
    // 10000 ticks are left, more than the slack, so nothing fires; at 100 MHz they make 1000
    // counts.
    EXPECT_EQ(physRead32(kInitialCount), 1000u);
}

// Global because a callback receives just its record and a 32-bit user value.
timerRecord* victim;
// Deletes the record the walk would reach next and then the one it is standing on, so the
// interrupt must not follow a link out of either after the call.
void deleteSelfAndVictim(timerRecord* self, u32 userData) {
    fired.push_back(userData);
    timerDelete(victim);
    timerDelete(self);
}

TEST_F(TimerTest, CallbackMayDeleteTimers) {
    initWith(kApicTimerTscDeadline);
    timerCreate(kNow + 100, 0, deleteSelfAndVictim, 1);
    victim = timerCreate(kNow + 200, 0, logFire, 2);
    timerCreate(kNow + 300, 0, logFire, 3);
    timerInterrupt(nullptr, 0);
    // The third timer is within the slack too, but after a callback that deleted records the walk
    // does not go on; the timer stays armed for the next interrupt.
    EXPECT_EQ(fired, std::vector<u32>{1});
    EXPECT_EQ(listOrder(), std::vector<u32>{3});
    EXPECT_EQ(deadlineMsr(), kNow + kSlack);  // the rest right after
    // Time has not moved; the second call alone lets the remaining timer run.
    timerInterrupt(nullptr, 0);
    EXPECT_EQ(fired, (std::vector<u32>{1, 3}));
}

TEST_F(TimerTest, ChainCallsTheRoutineOnlyOnTheTimerCpu) {
    currentCpu = 2;
    initWith(kApicTimerTscDeadline, 2);
    timerCreate(kNow + 100, 0, logFire, 1);
    InterruptFrame frame{};
    intDispatchChain(irqGetTimerVector(), 0, &frame);
    EXPECT_TRUE(fired.empty());
    // Only the CPU number passed to the dispatch differs from the call before; the current CPU is
    // 2 in both, so it is the handler record's CPU filter that held the first one back.
    intDispatchChain(irqGetTimerVector(), 2, &frame);
    EXPECT_EQ(fired, std::vector<u32>{1});
}

// ---- the timer CPU, shutdown and re-applying the mode ----

TEST_F(TimerTest, OnlyTheTimerCpuTouchesTheHardware) {
    // Planted so that a write to the register from the wrong CPU would be noticed.
    physWrite32(kLvtTimer, kApicLvtMasked);
    initWith(kApicTimerTscDeadline, 1);  // called on CPU 0
    EXPECT_EQ(physRead32(kLvtTimer), kApicLvtMasked);
    timerCreate(kNow + 5000, 0, logFire, 1);
    EXPECT_EQ(deadlineMsr(), 0u);

    currentCpu = 1;
    // Now runs as the timer CPU and makes up for what the creation left out: it writes the
    // register and programs the deadline of the timer already in the list.
    timerReapplyMode();
    EXPECT_EQ(physRead32(kLvtTimer), (kApicTimerTscDeadline << 17) | irqGetTimerVector());
    EXPECT_EQ(deadlineMsr(), kNow + 5000);
}

TEST_F(TimerTest, ReapplyModeRewritesTheLvtAndTheDeadline) {
    initWith(kApicTimerTscDeadline);
    timerCreate(kNow + 5000, 0, logFire, 1);
    // Changes the register and the MSR without the timer code knowing. The deadline has to be
    // written again although it equals the one programmed last.
    physWrite32(kLvtTimer, kApicLvtMasked | 0x30);
    sim().setMsr(kMsrTscDeadline, 0);
    timerReapplyMode();
    EXPECT_EQ(physRead32(kLvtTimer), (kApicTimerTscDeadline << 17) | irqGetTimerVector());
    EXPECT_EQ(deadlineMsr(), kNow + 5000);
}

TEST_F(TimerTest, ShutdownStopsTheTimerAndLeavesTheVector) {
    initWith(kApicTimerTscDeadline);
    timerCreate(kNow + 5000, 0, logFire, 1);
    ASSERT_EQ(deadlineMsr(), kNow + 5000);
    timerShutdown();
    EXPECT_EQ(deadlineMsr(), 0u);
    EXPECT_EQ(intChainLength(irqGetTimerVector()), 0u);
    // Creating a timer still works after the shutdown, but must not arm the hardware, as the
    // handler has left the chain.
    timerCreate(kNow + 3000, 0, logFire, 2);
    EXPECT_EQ(deadlineMsr(), 0u);  // nobody would take the interrupt
    timerShutdown();               // a second call does nothing
    EXPECT_EQ(errGetLast(), 0u);
}

}  // namespace
