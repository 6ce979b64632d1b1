// The refilling page pool: the free list over a block, refills through the
// delegates of the calling CPU, the stop when nothing refills it, and host
// threads taking and giving pages at once.
#include "kernel/kit/page_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernel/error.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"

namespace {

using kittest::currentApicId;

// A page-aligned block with room to start it off the alignment.
struct Block {
    // The member order matters: size is declared before base, so it is already set when the
    // allocation reads it. The extra page keeps a range that starts at an offset, such as 0x10
    // with a size of four pages, inside the allocation.
    explicit Block(u32 pages)
        : size(pages * kPoolPageSize),
          base(static_cast<u8*>(std::aligned_alloc(kPoolPageSize, size + kPoolPageSize))) {}
    ~Block() { std::free(base); }
    u32 size;
    u8* base;
};

// Owns page-table pages it can hand back to the pool on a refill.
struct Reclaimer {
    std::vector<void*> reclaimable;
    u32 refills = 0;
    // Runs as a delegate of the pool, called from poolTakeOrRefill when the free list is empty.
    // The list is cleared afterwards so that a later refill does not give the same pages back
    // twice.
    void refill(PagePool* pool) {
        ++refills;
        for (void* page : reclaimable) EXPECT_TRUE(pagePoolFree(pool, page));
        reclaimable.clear();
    }
};

class RefillPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
    }
    kittest::ThreadCpus cpus_;
};

// Only whole aligned pages count: the start is rounded up and the end down. Offset 0x10 with four
// pages ends at 0x10 past page 4, leaving pages 1 to 3; offset 0x10 with a page less 0x10 ends on
// the first boundary, leaving none.
TEST_F(RefillPoolTest, FreeListCoversTheAlignedPagesOfTheBlock) {
    Block block(4);
    struct Case {
        u32 offset;
        u32 size;
        u32 pages;
    } cases[] = {
        {0, 4 * kPoolPageSize, 4},       {0, 4 * kPoolPageSize - 1, 3},
        {0x10, 4 * kPoolPageSize, 3},  // start rounded up: one page less
        {0x10, kPoolPageSize - 0x10, 0}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        PagePool pool;
        EXPECT_EQ(pagePoolInit(&pool, block.base + c.offset, c.size), c.pages) << c.offset << " " << c.size;
        EXPECT_EQ(pagePoolCount(&pool), c.pages);
        if (c.pages == 0) continue;
        // A fresh pool hands pages out in ascending order, beginning with the first aligned page,
        // which is one page into the block when the offset is not zero.
        const u8* expected = block.base + (c.offset != 0 ? kPoolPageSize : 0);
        for (u32 i = 0; i < c.pages; ++i) {
            EXPECT_EQ(poolTakeOrRefill(&pool), expected + i * kPoolPageSize) << i;
        }
        EXPECT_EQ(pagePoolCount(&pool), 0u);
    }
}

TEST_F(RefillPoolTest, GiveBackRefusesAddressesOutsideThePages) {
    Block block(3);
    PagePool pool;
    // The range runs from 0x10 to 0x10 past page 3, so the pool owns pages 1 and 2 of the block,
    // and page 0 lies below it.
    ASSERT_EQ(pagePoolInit(&pool, block.base + 0x10, 3 * kPoolPageSize), 2u);
    const u8* first = block.base + kPoolPageSize;
    const uintptr_t bad[] = {
        reinterpret_cast<uintptr_t>(block.base),                 // below the first page
        reinterpret_cast<uintptr_t>(first + 0x800),              // inside a page
        reinterpret_cast<uintptr_t>(first + 2 * kPoolPageSize),  // past the last
        0,
    };
    for (uintptr_t address : bad) EXPECT_FALSE(pagePoolFree(&pool, reinterpret_cast<void*>(address))) << address;
    EXPECT_EQ(pagePoolCount(&pool), 2u);
}

TEST_F(RefillPoolTest, RefillFromADelegateHandsOutThePageGivenBackLast) {
    Block block(3);
    PagePool pool;
    ASSERT_EQ(pagePoolInit(&pool, block.base, block.size), 3u);
    void* pages[3];
    // Drains the pool so that the next take has to go through the refill.
    for (void*& p : pages) p = poolTakeOrRefill(&pool);

    Reclaimer reclaimer;
    // The refill frees pages[0] and then pages[2]. The free list is last in, first out, so
    // pages[2] comes back first.
    reclaimer.reclaimable = {pages[0], pages[2]};
    // The id must be set before registering, because the delegate is bound to the current CPU and
    // the take below has to run on the same one.
    currentApicId = 4;
    ASSERT_NE(dlgRegister(&pool, &reclaimer, &Reclaimer::refill), nullptr);

    EXPECT_EQ(poolTakeOrRefill(&pool), pages[2]);
    EXPECT_EQ(reclaimer.refills, 1u);
    EXPECT_EQ(poolTakeOrRefill(&pool), pages[0]);  // from the free list, no refill
    EXPECT_EQ(reclaimer.refills, 1u);
}

TEST_F(RefillPoolTest, EmptyPoolWithoutARefillOnThisCpuStopsWithError106) {
    Block block(1);
    PagePool pool;
    ASSERT_EQ(pagePoolInit(&pool, block.base, block.size), 1u);
    void* only = poolTakeOrRefill(&pool);

    Reclaimer otherCpu;
    otherCpu.reclaimable = {only};
    currentApicId = 3;
    ASSERT_NE(dlgRegister(&pool, &otherCpu, &Reclaimer::refill), nullptr);
    // The pool's only delegate belongs to CPU 3, so firing on CPU 5 skips it although it has a
    // page to give. The list stays empty and the take halts, which the simulator reports as an
    // exception.
    currentApicId = 5;
    EXPECT_THROW(poolTakeOrRefill(&pool), SimHalted);
    EXPECT_EQ(otherCpu.refills, 0u);
    EXPECT_NE(errInHistory(kErrPagePoolEmpty), 0u);
}

TEST_F(RefillPoolTest, OwnedBlockIsTakenFromTheHeap) {
    PagePool pool;
    // Unlike pagePoolInit, this returns an error code, so 0 means success and the page count has
    // to be read separately.
    ASSERT_EQ(pagePoolInitOwned(&pool, 8 * kPoolPageSize), 0u);
    ASSERT_NE(pool.ownedBlock, nullptr);
    const u32 pages = pagePoolCount(&pool);
    // A heap block need not start on a page boundary, so rounding may cost one of the eight pages.
    EXPECT_GE(pages, 7u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(poolTakeOrRefill(&pool)) % kPoolPageSize, 0u);
    pagePoolDestroy(&pool);
    EXPECT_EQ(pool.ownedBlock, nullptr);
    EXPECT_EQ(pagePoolCount(&pool), 0u);
}

TEST_F(RefillPoolTest, ThreadsTakingAndGivingNeverShareAPage) {
    constexpr u32 kPages = 64;
    constexpr u32 kThreads = 6;
    constexpr u32 kRounds = 4000;
    Block block(kPages);
    PagePool pool;
    ASSERT_EQ(pagePoolInit(&pool, block.base, block.size), kPages);
    // One entry per page: 0 while nobody holds it, otherwise the holder's thread number plus one,
    // so that thread 0 differs from a free page.
    std::vector<std::atomic<u32>> owner(kPages);
    std::atomic<u32> clashes{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            currentApicId = t + 1;
            void* mine[8];
            for (u32 i = 0; i < kRounds; ++i) {
                // Six threads holding eight pages each leave 16 of the 64 free, so the pool cannot
                // run dry. That matters because no delegate is registered and an empty pool would
                // halt.
                const u32 n = 1 + i % 8;  // at most 48 pages out at once
                for (u32 k = 0; k < n; ++k) {
                    mine[k] = poolTakeOrRefill(&pool);
                    const u32 index = static_cast<u32>((static_cast<u8*>(mine[k]) - block.base) / kPoolPageSize);
                    // The exchange marks the page and reads the former holder in one step, so two
                    // threads given the same page cannot both see 0.
                    if (owner[index].exchange(t + 1) != 0) ++clashes;
                }
                for (u32 k = 0; k < n; ++k) {
                    const u32 index = static_cast<u32>((static_cast<u8*>(mine[k]) - block.base) / kPoolPageSize);
                    // The mark must go before the page does: once freed, another thread may take
                    // it at once and would count a stale mark as a clash.
                    owner[index] = 0;
                    EXPECT_TRUE(pagePoolFree(&pool, mine[k]));
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0u);
    // A full count at the end shows that no page was lost between the takes and the frees.
    EXPECT_EQ(pagePoolCount(&pool), kPages);
}

}  // namespace
