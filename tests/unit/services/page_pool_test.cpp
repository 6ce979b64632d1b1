// Page pools on simulated memory: the free list handed out in order, the
// last page never handed out, pages given back and taken again zeroed, and
// damaged free lists or foreign pages refused.
#include "services/page_pool.h"

#include <gtest/gtest.h>

#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u32 kPool = 0x00400000;
constexpr u32 kPage = kPagePoolPageSize;

volatile u32* simWord(u32 address) { return reinterpret_cast<volatile u32*>(sim().page(address) + (address & 0xFFF)); }

MemPagePoolHeader header() {
    MemPagePoolHeader h{};
    sim().readBytes(kPool, &h, sizeof(h));
    return h;
}

bool sameHeader(const MemPagePoolHeader& a, const MemPagePoolHeader& b) {
    return a.head == b.head && a.used == b.used && a.free == b.free && a.lock == b.lock;
}

class PagePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
        pagePoolSetWordResolver(simWord);
    }
    void TearDown() override {
        pagePoolSetWordResolver(nullptr);
        cpuSetTscFrequency(0);
    }

    // A formatted pool of `pages` pages (header included), every page but
    // its first word filled with a pattern.
    void format(u32 pages) {
        size_ = pages * kPage;
        for (u32 p = 1; p < pages; ++p) sim().writeBytes(kPool + p * kPage + 4, pattern_, sizeof(pattern_));
        ASSERT_TRUE(pagePoolInitBlock(kPool, size_));
    }
    static bool zeroed(u32 page) {
        for (u32 i = 0; i < kPage; i += 4)
            if (hwPhysRead32(page + i) != 0) return false;
        return true;
    }

    u32 size_ = 0;
    const u8 pattern_[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};
};

TEST_F(PagePoolTest, TakesPagesInListOrderZeroedAndKeepsTheLastOne) {
    format(4);
    const u32 first = pagePoolTake(kPool, size_);
    EXPECT_EQ(first, kPool + kPage);
    EXPECT_TRUE(zeroed(first));
    EXPECT_EQ(pagePoolTake(kPool, size_), kPool + 2 * kPage);
    // Page 3 ends the list: it is never handed out.
    EXPECT_EQ(pagePoolTake(kPool, size_), 0u);
    const MemPagePoolHeader h = header();
    EXPECT_EQ(h.head, 3u);
    EXPECT_EQ(h.used, 2u);
    EXPECT_EQ(h.free, 1u);
    EXPECT_EQ(h.lock, kLockFree);
}

TEST_F(PagePoolTest, APoolWithOneFreePageHandsOutNothing) {
    format(2);
    EXPECT_EQ(pagePoolTake(kPool, size_), 0u);
    EXPECT_EQ(header().free, 1u);
    EXPECT_EQ(header().lock, kLockFree);
}

TEST_F(PagePoolTest, APageGivenBackIsTheNextTakenAndComesBackZeroed) {
    format(4);
    const u32 a = pagePoolTake(kPool, size_);
    const u32 b = pagePoolTake(kPool, size_);
    hwPhysWrite32(a + 0x100, 0x12345678);
    ASSERT_TRUE(pagePoolGive(kPool, size_, a));
    EXPECT_EQ(header().head, 1u);
    EXPECT_EQ(header().used, 1u);
    EXPECT_EQ(header().free, 2u);
    EXPECT_EQ(hwPhysRead32(a), 3u);  // the former head
    EXPECT_EQ(pagePoolTake(kPool, size_), a);
    EXPECT_TRUE(zeroed(a));
    ASSERT_TRUE(pagePoolGive(kPool, size_, b));
    ASSERT_TRUE(pagePoolGive(kPool, size_, a));
    const MemPagePoolHeader h = header();
    EXPECT_EQ(h.used, 0u);
    EXPECT_EQ(h.free, 3u);
    EXPECT_EQ(h.lock, kLockFree);
}

TEST_F(PagePoolTest, ADamagedFreeListHandsOutNothingOutsideTheBlock) {
    const struct {
        const char* what;
        u32 head;
        u32 headNext;  // first word of page 1
    } cases[] = {
        {"next beyond the block", 1, 4}, {"next far beyond", 1, 0x00100000}, {"list points at itself", 1, 1},
        {"head beyond the block", 7, 2}, {"head is the header", 0, 2},
    };
    for (const auto& c : cases) {
        format(4);
        hwPhysWrite32(kPool, c.head);
        hwPhysWrite32(kPool + kPage, c.headNext);
        const MemPagePoolHeader before = header();
        EXPECT_EQ(pagePoolTake(kPool, size_), 0u) << c.what;
        EXPECT_TRUE(sameHeader(header(), before)) << c.what;
    }
}

TEST_F(PagePoolTest, GiveRefusesWhatIsNotAPageOfTheBlock) {
    format(4);
    const u32 page = pagePoolTake(kPool, size_);
    const MemPagePoolHeader before = header();
    const u32 foreign[] = {kPool, kPool + 4 * kPage, kPool - kPage, page + 8, 0};
    for (u32 f : foreign) EXPECT_FALSE(pagePoolGive(kPool, size_, f)) << std::hex << f;
    EXPECT_TRUE(sameHeader(header(), before));
    // Nor does a block that cannot be a pool take or give.
    EXPECT_EQ(pagePoolTake(kPool + 0x10, size_), 0u);
    EXPECT_EQ(pagePoolTake(kPool, kPage + 0xFFF), 0u);
    EXPECT_FALSE(pagePoolGive(0, size_, page));
}

TEST_F(PagePoolTest, AHolderThatNeverReleasesIsTakenOverAfterItsBudget) {
    format(4);
    // Every TSC read passes a 10 us wait.
    cpuSetTscFrequency(1000);
    sim().tscStep = 1000;
    // Another CPU holds the lock with a budget of 3 and stopped.
    hwPhysWrite32(kPool + 12, (3u << 16) | 0x21);
    EXPECT_EQ(pagePoolTake(kPool, size_), kPool + kPage);
    EXPECT_EQ(header().lock, kLockFree);
    EXPECT_EQ(header().used, 1u);

    volatile u32 word = kLockFree;
    EXPECT_EQ(ownerLockAcquire(&word, 0x05), kLockTaken);
    EXPECT_EQ(word, (static_cast<u32>(kPagePoolLockBudget) << 16) | 0x05);
    EXPECT_FALSE(ownerLockRelease(&word, 0x06));
    EXPECT_TRUE(ownerLockRelease(&word, 0x05));
    EXPECT_EQ(word, kLockFree);
}

}  // namespace
