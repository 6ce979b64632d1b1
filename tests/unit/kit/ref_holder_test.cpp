// Reference holders: counts, destruction at the last release, slot
// assignment (self-assignment included) and counts shared by host threads.
#include "kernel/kit/ref_holder.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Counts destructor runs of the shared test object, which is how the tests see when a reference
// holder lets its object go. Holders start with one reference owned by their creator; taking,
// releasing, slot assignment and the RefPtr wrapper move that count, and the object dies when it
// reaches zero. The fixture sets the counter to zero before each test, since it is shared by all
// of them.
u32 destroyed;

class Shared : public KitObject {
public:
    ~Shared() override { ++destroyed; }
};

class RefHolderTest : public ::testing::Test {
protected:
    void SetUp() override { destroyed = 0; }
};

TEST_F(RefHolderTest, LastReleaseDestroysTheObjectOnce) {
    RefHolder* h = refHolderCreate(new Shared);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->count, 1);
    refTake(h);
    refTake(h);
    EXPECT_EQ(h->count, 3);
    refRelease(h);
    refRelease(h);
    EXPECT_EQ(h->count, 1);
    EXPECT_EQ(destroyed, 0u);
    // The holder goes with its last reference, so from here on only the counter may be checked,
    // not h->count.
    refRelease(h);
    EXPECT_EQ(destroyed, 1u);
}

TEST_F(RefHolderTest, HolderWithoutObjectIsFreedAlone) {
    RefHolder* h = refHolderCreate(nullptr);
    ASSERT_NE(h, nullptr);
    refRelease(h);
    EXPECT_EQ(destroyed, 0u);
}

TEST_F(RefHolderTest, AssignmentTakesTheNewBeforeReleasingTheOld) {
    RefHolder* a = refHolderCreate(new Shared);
    RefHolder* b = refHolderCreate(new Shared);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    RefHolder* slot = a;  // the slot owns a's only reference

    // Taking first moves the count from 1 to 2 and back to 1. Releasing first would reach 0 and
    // destroy the object the slot is about to keep.
    refAssign(&slot, slot);  // self-assignment changes nothing
    EXPECT_EQ(slot, a);
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(destroyed, 0u);

    refAssign(&slot, b);
    EXPECT_EQ(slot, b);
    EXPECT_EQ(b->count, 2);
    EXPECT_EQ(destroyed, 1u);  // a's object went with its last reference

    // Gives up the creator's reference to b; the slot's own one keeps the object alive until null
    // is assigned.
    refRelease(b);
    EXPECT_EQ(b->count, 1);
    refAssign(&slot, nullptr);
    EXPECT_EQ(destroyed, 2u);
}

TEST_F(RefHolderTest, RefPtrCopiesCountAndSelfAssignmentKeepsTheCount) {
    {
        RefPtr first(refHolderCreate(new Shared));
        ASSERT_NE(first.holder(), nullptr);
        RefPtr second(first);
        EXPECT_EQ(first.holder()->count, 2);
        RefPtr& alias = second;
        second = alias;
        EXPECT_EQ(first.holder()->count, 2);
        RefPtr third;
        third = first;
        EXPECT_EQ(first.holder()->count, 3);
        EXPECT_EQ(third.object(), first.object());
    }
    // Three RefPtrs held the object, and leaving the scope released each of them, yet it was
    // destroyed once.
    EXPECT_EQ(destroyed, 1u);
}

TEST_F(RefHolderTest, ThreadsSharingAHolderDestroyItExactlyOnce) {
    constexpr u32 kThreads = 8;
    constexpr u32 kRounds = 20000;
    RefHolder* h = refHolderCreate(new Shared);
    ASSERT_NE(h, nullptr);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        // Taken here rather than inside the thread, so the reference exists before the thread can
        // run and does not depend on when it starts.
        refTake(h);  // each thread's own reference
        threads.emplace_back([h] {
            for (u32 i = 0; i < kRounds; ++i) {
                refTake(h);
                refRelease(h);
            }
            refRelease(h);
        });
    }
    for (std::thread& t : threads) t.join();
    // Each thread's takes and releases cancel out, so only the creator's reference is left; a lost
    // update would show as another count or an early destruction.
    EXPECT_EQ(h->count, 1);
    EXPECT_EQ(destroyed, 0u);
    refRelease(h);
    EXPECT_EQ(destroyed, 1u);
}

}  // namespace
