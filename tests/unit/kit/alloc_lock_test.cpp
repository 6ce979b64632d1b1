// Class allocation locks: one lock per class however many CPUs ask for it
// first, and allocations under it from host threads.
#include "kernel/kit/alloc_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/lock.h"
#include "tests/unit/kit/kit_cpu.h"

namespace {

using kittest::currentApicId;

// Threads stand in for CPUs: a start flag releases them together to look up the per-class locks,
// and a second test has them allocate and free through one class. The lookup must give the same
// address per class to each thread, and the lock word must read 0 once they have finished.
// ThreadCpus has to be built before the threads start and outlive them, which joining before the
// test returns ensures.
TEST(AllocLockTest, CpusRacingForTheFirstUseShareOneLockPerClass) {
    kittest::ThreadCpus cpus;
    constexpr u32 kThreads = 8;
    // Each thread writes only its own row of the vector, so the results need no lock; thread 2,
    // for instance, stores at 2 * kAllocClasses and the slot after it.
    std::vector<AllocLock*> seen(kThreads * kAllocClasses);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            currentApicId = t + 1;
            while (!go) std::this_thread::yield();
            seen[t * kAllocClasses] = allocLockGet(AllocClass::CoreState);
            seen[t * kAllocClasses + 1] = allocLockGet(AllocClass::Transition);
        });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    // Checked first because eight failed lookups would all be null and would pass the equality
    // checks below.
    ASSERT_NE(seen[0], nullptr);
    ASSERT_NE(seen[1], nullptr);
    EXPECT_NE(seen[0], seen[1]);
    for (u32 t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t * kAllocClasses], seen[0]) << t;
        EXPECT_EQ(seen[t * kAllocClasses + 1], seen[1]) << t;
    }
    EXPECT_EQ(seen[0]->word, 0u);
}

TEST(AllocLockTest, AllocationsUnderTheClassLockFromManyCpus) {
    kittest::ThreadCpus cpus;
    constexpr u32 kThreads = 6;
    constexpr u32 kRounds = 2000;
    std::atomic<u32> failures{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            currentApicId = t + 1;
            for (u32 i = 0; i < kRounds; ++i) {
                u32* block = static_cast<u32*>(allocLockedAlloc(AllocClass::Transition, 24));
                if (block == nullptr) {
                    ++failures;
                    // A failed allocation has nothing to write or free, so the round ends here.
                    continue;
                }
                block[0] = t;
                if (block[0] != t) ++failures;
                allocLockedFree(AllocClass::Transition, block);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(allocLockGet(AllocClass::Transition)->word, 0u);
}

}  // namespace
