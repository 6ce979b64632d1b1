// Guard-kind lock words under host threads, and the kernel-style takeover
// forms with their counts.
#include "kernel/kit/lock_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kernel/lock.h"
#include "tests/sim/sim_machine.h"

namespace {

TEST(LockGuardTest, CounterStaysExactUnderContention) {
    constexpr u32 kThreads = 8;
    constexpr u32 kRounds = 20000;
    volatile u32 word = 0;
    u32 counter = 0;  // plain: only the lock orders the increments
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (u32 i = 0; i < kRounds; ++i) {
                LockGuard guard(&word);
                const u32 seen = counter;
                if ((i & 63) == 0) std::this_thread::yield();  // widen the window a race would need
                counter = seen + 1;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(word, 0u);
}

TEST(LockGuardTest, GuardWritesItsAddressAndReleasesOnceAtEarlyRelease) {
    volatile u32 word = 0;
    {
        LockGuard guard(&word);
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(word, lockOwnerToken(&guard));
        guard.release();
        EXPECT_FALSE(guard.held());
        EXPECT_EQ(word, 0u);
        // Another holder takes it; the end of the first guard's scope must
        // not free the word under it.
        word = 0x1234;
    }
    EXPECT_EQ(word, 0x1234u);
}

TEST(LockGuardTest, WaiterSpinsUntilTheHolderReleases) {
    sim().reset();
    volatile u32 word = 0;
    std::atomic<bool> holding{false};
    std::atomic<bool> waiterIn{false};
    std::thread holder([&] {
        LockGuard guard(&word);
        holding = true;
        while (__atomic_load_n(&sim().pauseCount, __ATOMIC_RELAXED) == 0)
            std::this_thread::yield();  // the waiter is spinning
        EXPECT_FALSE(waiterIn.load());
    });
    while (!holding) std::this_thread::yield();
    {
        LockGuard guard(&word);
        waiterIn = true;
    }
    holder.join();
    EXPECT_TRUE(waiterIn.load());
    EXPECT_EQ(word, 0u);
}

// Kernel-style words: the attempts are counted.
u32 waits;
std::function<void()> onWait;
void countingWait() {
    ++waits;
    if (onWait) onWait();
}

u32 word(u16 holder, u16 budget) { return static_cast<u32>(holder) | (static_cast<u32>(budget) << 16); }

class TakeoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        waits = 0;
        onWait = nullptr;
    }
    void TearDown() override { onWait = nullptr; }
    volatile u32 lock = kLockFree;
};

TEST_F(TakeoverTest, FreeWordIsTakenWithCountZero) {
    EXPECT_EQ(lockAcquireTakeover(&lock, 0x12, 5000, countingWait), 0);
    EXPECT_EQ(lock, word(0x12, 5000));
    EXPECT_EQ(waits, 0u);
}

TEST_F(TakeoverTest, StaleHolderIsTakenOverAfterBudgetTimesMultiplier) {
    struct Case {
        u16 holderBudget;
        u32 multiplier;
        u32 waits;
    } cases[] = {{5, 1, 5}, {5, 3, 15}, {40, 2, 80}, {1, 7, 7}};
    for (const Case& c : cases) {
        waits = 0;
        lock = word(9, c.holderBudget);
        EXPECT_EQ(lockAcquireTakeoverScaled(&lock, 2, 100, c.multiplier, countingWait), -1) << c.holderBudget;
        EXPECT_EQ(waits, c.waits) << c.holderBudget << " x " << c.multiplier;
        EXPECT_EQ(lock, word(2, 100));
    }
}

TEST_F(TakeoverTest, CountsTheTakeoverAttempts) {
    // Another CPU takes the word in the last wait of the first budget: the
    // first takeover fails, the second succeeds (-2); or the new holder
    // releases in time and the free word is taken after one failed attempt.
    lock = word(5, 10);
    onWait = [this] {
        if (waits == 10) lock = word(6, 10);
    };
    EXPECT_EQ(lockAcquireTakeover(&lock, 2, 100, countingWait), -2);
    EXPECT_EQ(waits, 20u);

    waits = 0;
    lock = word(5, 10);
    onWait = [this] {
        if (waits == 10) lock = word(6, 10);
        if (waits == 13) lock = kLockFree;
    };
    EXPECT_EQ(lockAcquireTakeover(&lock, 2, 100, countingWait), 1);
    EXPECT_EQ(lock, word(2, 100));
}

TEST_F(TakeoverTest, RealThreadTakesOverAStoppedHolder) {
    // CPU 9 took the word and stopped: a waiting thread takes it over, the
    // next one waits for the new holder's release and takes it free.
    lock = word(9, 50);
    s32 first = 1;
    std::thread waiter([&] { first = lockAcquireTakeover(&lock, 3, 0xFFF0, nullptr); });
    waiter.join();
    EXPECT_LT(first, 0);
    EXPECT_EQ(lock, word(3, 0xFFF0));

    s32 second = -1;
    // Patience far beyond any scheduling delay of this thread.
    std::thread next([&] { second = lockAcquireTakeoverScaled(&lock, 4, 0xFFF0, 0xFFF0, nullptr); });
    EXPECT_EQ(lockReleaseOwner(&lock, 3), kLockReleased);
    next.join();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(lockReleaseOwner(&lock, 4), kLockReleased);
    EXPECT_EQ(lock, kLockFree);
}

TEST_F(TakeoverTest, ReleaseOwnerReportsWhyNothingWasReleased) {
    struct Case {
        u32 before;
        u32 cpu;
        s32 result;
        u32 after;
    } cases[] = {
        {kLockFree, 3, kLockWasFree, kLockFree},
        {0x0064FFFF, 3, kLockWasFree, 0x0064FFFF},  // holder field reads free
        {word(5, 100), 3, kLockHeldByOther, word(5, 100)},
        {word(3, 100), 0x10003, kLockReleased, kLockFree},  // only the low 16 bits name the CPU
        {word(3, 100), 3, kLockReleased, kLockFree},
    };
    for (const Case& c : cases) {
        lock = c.before;
        EXPECT_EQ(lockReleaseOwner(&lock, c.cpu), c.result) << std::hex << c.before;
        EXPECT_EQ(lock, c.after) << std::hex << c.before;
    }
}

TEST_F(TakeoverTest, ContendedKernelWordKeepsACounterExact) {
    constexpr u32 kThreads = 6;
    constexpr u32 kRounds = 5000;
    u32 counter = 0;
    std::atomic<s32> lowest{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < kRounds; ++i) {
                const s32 r = lockAcquireTakeoverScaled(&lock, t + 1, 0xFFF0, 0xFFF0, nullptr);
                s32 seen = lowest.load();
                while (r < seen && !lowest.compare_exchange_weak(seen, r)) {
                }
                ++counter;
                EXPECT_EQ(lockReleaseOwner(&lock, t + 1), kLockReleased);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(lowest.load(), 0);  // no holder was ever taken over
    EXPECT_EQ(lock, kLockFree);
}

}  // namespace
