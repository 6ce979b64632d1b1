#include "kernel/lock.h"

#include <gtest/gtest.h>

#include <functional>

#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

namespace {

// A back-off wait that only counts, with a hook to play the other CPUs.
u32 waits;
std::function<void()> onWait;
void countingWait() {
    ++waits;
    if (onWait) onWait();
}

constexpr LockParams kTestTakeOver = {100, 1, countingWait, LockExhaustion::TakeOver};
constexpr LockParams kTestGiveUp = {20, 3, countingWait, LockExhaustion::GiveUp};

u32 word(u16 holder, u16 budget) { return static_cast<u32>(holder) | (static_cast<u32>(budget) << 16); }

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
        waits = 0;
        onWait = nullptr;
    }
    void TearDown() override {
        onWait = nullptr;
        cpuSetTscFrequency(0);
    }
    volatile u32 lock = kLockFree;
};

TEST_F(LockTest, FreeWordIsTakenAndReleasedByItsHolder) {
    EXPECT_EQ(lockAcquire(&lock, 0x12, kTestTakeOver), kLockTaken);
    EXPECT_EQ(lock, word(0x12, 100));
    EXPECT_EQ(waits, 0u);
    EXPECT_FALSE(lockRelease(&lock, 0x13));
    EXPECT_EQ(lock, word(0x12, 100));
    EXPECT_TRUE(lockRelease(&lock, 0x12));
    EXPECT_EQ(lock, kLockFree);
    EXPECT_FALSE(lockRelease(&lock, 0x12));  // already free
    EXPECT_FALSE(lockRelease(&lock, 0xFFFF));
    EXPECT_EQ(lock, kLockFree);
}

TEST_F(LockTest, HolderReleasingDuringTheWaitHandsTheLockOver) {
    lock = word(5, 100);
    onWait = [this] {
        if (waits == 30) lockRelease(&lock, 5);
    };
    EXPECT_EQ(lockAcquire(&lock, 2, kTestTakeOver), kLockTaken);
    EXPECT_EQ(waits, 30u);
    EXPECT_EQ(lock, word(2, 100));
}

// The countdown grants the budget the holder's word advertises, but never
// more than the waiter's own lock allows, and a word without a budget counts
// as the waiter's own.
TEST_F(LockTest, BudgetComesFromTheWordCappedByTheLocksOwn) {
    struct Case {
        u32 seen;
        u32 waits;
    } cases[] = {
        {word(5, 100), 100}, {word(5, 10), 10},      {word(5, 1), 1},
        {word(5, 0), 100},   {word(5, 0xFFFF), 100}, {0x0000FFFF, 100},  // a guest's word that looks almost free
    };
    for (const Case& c : cases) {
        waits = 0;
        lock = c.seen;
        EXPECT_EQ(lockAcquire(&lock, 2, kTestTakeOver), kLockTakenOver) << std::hex << c.seen;
        EXPECT_EQ(waits, c.waits) << std::hex << c.seen;
        EXPECT_EQ(lock, word(2, 100));
    }
}

TEST_F(LockTest, NewHolderRestartsTheCountdown) {
    lock = word(5, 100);
    onWait = [this] {
        if (waits == 40) lock = word(6, 50);
    };
    EXPECT_EQ(lockAcquire(&lock, 2, kTestTakeOver), kLockTakenOver);
    EXPECT_EQ(waits, 40u + 50);
}

TEST_F(LockTest, FailedTakeoverCountsTheNewHolderAgain) {
    // Another CPU takes the word over in the very last wait: our exchange
    // fails and the new holder gets its whole budget.
    lock = word(5, 100);
    onWait = [this] {
        if (waits == 100) lock = word(6, 100);
    };
    EXPECT_EQ(lockAcquire(&lock, 2, kTestTakeOver), kLockTakenOver);
    EXPECT_EQ(waits, 200u);
    EXPECT_EQ(lock, word(2, 100));
}

TEST_F(LockTest, OwnLockIsTakenOverFromItself) {
    EXPECT_EQ(lockAcquire(&lock, 4, kTestTakeOver), kLockTaken);
    EXPECT_EQ(lockAcquire(&lock, 4, kTestTakeOver), kLockTakenOver);
    EXPECT_EQ(waits, 100u);
}

TEST_F(LockTest, GiveUpLockReturnsAfterBudgetTimesMultiplier) {
    lock = word(5, 20);
    EXPECT_EQ(lockAcquire(&lock, 2, kTestGiveUp), kLockGaveUp);
    EXPECT_EQ(waits, 60u);
    EXPECT_EQ(lock, word(5, 20));
}

TEST_F(LockTest, ReleaseAfterTakeoverLeavesTheNewHolderAlone) {
    lock = word(5, 100);
    ASSERT_EQ(lockAcquire(&lock, 2, kTestTakeOver), kLockTakenOver);
    EXPECT_FALSE(lockRelease(&lock, 5));
    EXPECT_EQ(lock, word(2, 100));
    EXPECT_TRUE(lockRelease(&lock, 2));
}

// The kernel's own locks on a fake clock of 1 MHz (one tick per microsecond).
TEST_F(LockTest, HeapLockIsTakenOverAfterAboutHundredMilliseconds) {
    cpuSetTscFrequency(1000);
    lock = word(7, 100);
    u64 start = sim().tsc;
    EXPECT_EQ(lockAcquire(&lock, 3, kHeapLock), kLockTakenOver);
    u64 elapsed = sim().tsc - start;
    EXPECT_GE(elapsed, 100u * 1000);
    EXPECT_LE(elapsed, 101u * 1000);
    EXPECT_EQ(lock, word(3, 100));
}

TEST_F(LockTest, LogLockIsTakenOverAfterHalfASecond) {
    cpuSetTscFrequency(1000);
    sim().tscStep = 1;
    lock = word(1, 500);
    u64 start = sim().tsc;
    EXPECT_EQ(lockAcquire(&lock, 3, kLogLock), kLockTakenOver);
    u64 elapsed = sim().tsc - start;
    EXPECT_GE(elapsed, 500u * 1000);
    EXPECT_LE(elapsed, 500u * 1000 * 3);  // each 1 us wait costs a few reads of the counter
    EXPECT_EQ(lock, word(3, 500));
}

TEST_F(LockTest, GuestWordCannotStretchTheLogLock) {
    // A word claiming 65535 units would mean 65 s of waiting at the log's multiplier.
    cpuSetTscFrequency(1000);
    lock = word(9, 0xFFFF);
    u64 start = sim().tsc;
    EXPECT_EQ(lockAcquire(&lock, 3, kLogLock), kLockTakenOver);
    EXPECT_LE(sim().tsc - start, 500u * 1000 * 3);
    EXPECT_EQ(lock, word(3, 500));
}

TEST_F(LockTest, WordThatKeepsChangingCannotHoldTheWaiterForEver) {
    // A guest rewrites a shared word before every count runs out.
    lock = word(5, 100);
    onWait = [this] {
        if (waits % 50 == 0) lock = word(static_cast<u16>(5 + waits / 50 % 2), 100);
    };
    EXPECT_EQ(lockAcquire(&lock, 2, kTestTakeOver), kLockTakenOver);
    EXPECT_EQ(waits, kLockTotalBudgets * 100);
    EXPECT_EQ(lock, word(2, 100));
    waits = 0;
    lock = word(5, 20);
    EXPECT_EQ(lockAcquire(&lock, 2, kTestGiveUp), kLockGaveUp);
    EXPECT_LE(waits, kLockTotalBudgets * 20 * 3);
}

}  // namespace
