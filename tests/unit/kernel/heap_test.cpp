#include "kernel/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/lock.h"
#include "tests/sim/sim_machine.h"

namespace {

s32 blockSize(const void* payload) { return (static_cast<const HeapBlockHeader*>(payload) - 1)->size; }

struct Stats {
    u32 inUse, freeBytes;
    s32 largest;
    u32 allocations, releases;
};

Stats stats() {
    Stats s{};
    heapGetStats(&s.inUse, &s.freeBytes, &s.largest, &s.allocations, &s.releases);
    return s;
}

class HeapTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetTscFrequency(0);
        errReset();
        heapReset();
    }
    void TearDown() override { heapReset(); }

    // A region whose one free block has exactly blockBytes bytes.
    u8* region(u32 blockBytes) {
        area.assign(blockBytes + 8 + 16, 0xCC);
        u8* base = alignBase();
        heapAddRegion(base, blockBytes + 8);
        return base;
    }
    u8* alignBase() { return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(area.data()) + 7) & ~uintptr_t{7}); }

    std::vector<u8> area;
};

TEST_F(HeapTest, RequestSizesRoundToBlocks) {
    struct Case {
        u32 request, block;
    } cases[] = {{1, 16}, {7, 16}, {8, 16}, {9, 20}, {12, 20}, {13, 24}, {100, 108}};
    for (const Case& c : cases) {
        heapReset();
        region(4096);
        void* p = heapMalloc(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(blockSize(p), -static_cast<s32>(c.block)) << c.request;
        EXPECT_EQ(stats().inUse, c.block) << c.request;
        EXPECT_EQ(heapCheck(alignBase()), 1u);
    }
}

TEST_F(HeapTest, RefusesZeroAndOversizedRequestsWithoutWrapping) {
    u8* base = region(4096);
    for (u32 n : {0u, 0x7FFFFFEDu, 0x7FFFFFF0u, 0xFFFFFFFDu, 0xFFFFFFFFu}) EXPECT_EQ(heapAlloc(n), nullptr) << n;
    EXPECT_EQ(heapMalloc(0), nullptr);
    EXPECT_EQ(heapAlloc(4096), nullptr);  // larger than the one block
    Stats s = stats();
    EXPECT_EQ(s.allocations, 0u);
    EXPECT_EQ(s.freeBytes, 4096u);
    EXPECT_EQ(heapCheck(base), 1u);
}

TEST_F(HeapTest, EmptyHeapHasNothingToGive) {
    EXPECT_EQ(heapMalloc(8), nullptr);
    EXPECT_EQ(stats().largest, -1);
}

TEST_F(HeapTest, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    // 40 - 20 = 20 > 16: the lower 20 bytes stay free, the upper part is handed out.
    u8* base = region(40);
    void* p = heapAlloc(12);
    EXPECT_EQ(p, base + 20 + 8);
    EXPECT_EQ(blockSize(p), -20);
    Stats s = stats();
    EXPECT_EQ(s.freeBytes, 20u);
    EXPECT_EQ(s.largest, 20);
    EXPECT_EQ(heapCheck(base), 1u);

    // 36 - 20 = 16: the whole block is taken.
    heapReset();
    base = region(36);
    p = heapAlloc(12);
    EXPECT_EQ(p, base + 8);
    EXPECT_EQ(blockSize(p), -36);
    s = stats();
    EXPECT_EQ(s.inUse, 36u);
    EXPECT_EQ(s.largest, -1);
    EXPECT_EQ(heapCheck(base), 1u);
}

TEST_F(HeapTest, BestFitPrefersSmallestAndThenEarliestInList) {
    // Two 24-byte holes and a 32-byte hole, kept apart by allocated blocks;
    // the list order is the order of release.
    for (bool lowFirst : {true, false}) {
        heapReset();
        u8* base = region(4096);
        void* big = heapAlloc(24);  // 32-byte block, highest address
        heapAlloc(8);
        void* high = heapAlloc(16);
        heapAlloc(8);
        void* low = heapAlloc(16);
        heapAlloc(8);
        heapFree(big);
        heapFree(lowFirst ? low : high);
        heapFree(lowFirst ? high : low);
        ASSERT_EQ(heapCheck(base), 1u);
        EXPECT_EQ(heapAlloc(16), lowFirst ? low : high) << lowFirst;
        EXPECT_EQ(heapAlloc(16), lowFirst ? high : low) << lowFirst;
        EXPECT_EQ(heapAlloc(24), big);
        EXPECT_EQ(heapCheck(base), 1u);
    }
}

TEST_F(HeapTest, FreeZeroFillsAndMergesBothWays) {
    u8* base = region(4096);
    void* top = heapAlloc(8);
    u8* a = static_cast<u8*>(heapAlloc(40));
    u8* b = static_cast<u8*>(heapAlloc(40));
    u8* c = static_cast<u8*>(heapAlloc(40));
    void* bottom = heapAlloc(8);
    for (u8* p : {a, b, c}) memset(p, 0xFF, 40);
    ASSERT_EQ(b + 48, a);
    ASSERT_EQ(c + 48, b);

    heapFree(a);
    heapFree(c);
    Stats s = stats();
    EXPECT_EQ(s.inUse, 16u + 48 + 16);
    // Three free blocks: the rest of the region, c and a (nothing merged yet).
    EXPECT_EQ(s.freeBytes, 4096u - 16 - 16 - 48);
    EXPECT_EQ(heapCheck(base), 1u);

    // b joins c below it and a above it.
    heapFree(b);
    EXPECT_EQ(blockSize(c), 3 * 48);
    EXPECT_EQ((reinterpret_cast<HeapBlockHeader*>(a + 40))->prevFree, 3 * 48);
    for (u32 i = 8; i < 40; ++i) EXPECT_EQ(c[i], 0) << i;  // past c's list links
    for (u32 i = 0; i < 40; ++i) EXPECT_EQ(b[i], 0) << i;
    for (u32 i = 0; i < 40; ++i) EXPECT_EQ(a[i], 0) << i;
    s = stats();
    EXPECT_EQ(s.inUse, 32u);
    EXPECT_EQ(s.largest, static_cast<s32>(4096 - 16 - 16 - 3 * 48));
    EXPECT_EQ(s.allocations, 5u);
    EXPECT_EQ(s.releases, 3u);
    EXPECT_EQ(heapCheck(base), 1u);

    // The last two bring back the one block of the start.
    heapFree(bottom);
    heapFree(top);
    s = stats();
    EXPECT_EQ(s.inUse, 0u);
    EXPECT_EQ(s.freeBytes, 4096u);
    EXPECT_EQ(s.largest, 4096);
    EXPECT_EQ(blockSize(base + 8), 4096);
    EXPECT_EQ(heapCheck(base), 1u);
}

TEST_F(HeapTest, ReleasingTwiceIsIgnored) {
    u8* base = region(4096);
    heapAlloc(8);
    void* p = heapAlloc(40);
    void* q = heapAlloc(40);
    heapFree(p);  // a free block of its own
    heapFree(p);
    EXPECT_EQ(stats().releases, 1u);
    heapFree(q);  // merged with both neighbours, its header gone
    heapFree(q);
    Stats s = stats();
    EXPECT_EQ(s.releases, 2u);
    EXPECT_EQ(s.inUse, 16u);
    EXPECT_EQ(s.freeBytes, 4096u - 16);
    EXPECT_EQ(heapCheck(base), 1u);
}

TEST_F(HeapTest, ReallocAlwaysMovesAndCopiesOnlyWhatFits) {
    u8* base = region(4096);
    u8* p = static_cast<u8*>(heapMalloc(32));
    for (u32 i = 0; i < 32; ++i) p[i] = static_cast<u8>(i + 1);

    // Smaller: a new 20-byte block with a 12-byte payload, of which 10 are copied.
    u8* q = static_cast<u8*>(heapReallocLocked(p, 10));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(blockSize(q), -20);
    for (u32 i = 0; i < 10; ++i) EXPECT_EQ(q[i], i + 1) << i;
    EXPECT_EQ(q[10], 0xCC);  // never-used region memory, not copied over
    EXPECT_EQ(q[11], 0xCC);
    for (u32 i = 8; i < 32; ++i) EXPECT_EQ(p[i], 0) << i;  // released: zero past its list links

    // Larger: the whole old payload is copied.
    u8* r = static_cast<u8*>(heapReallocLocked(q, 100));
    ASSERT_NE(r, nullptr);
    for (u32 i = 0; i < 10; ++i) EXPECT_EQ(r[i], i + 1) << i;

    // A request that cannot be met leaves the old block alone.
    Stats before = stats();
    EXPECT_EQ(heapReallocLocked(r, 8192), nullptr);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(stats().inUse, before.inUse);

    // Size 0 releases, a null pointer allocates.
    EXPECT_EQ(heapReallocLocked(r, 0), nullptr);
    EXPECT_EQ(stats().inUse, 0u);
    void* fresh = heapReallocLocked(nullptr, 9);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(blockSize(fresh), -20);
    EXPECT_EQ(heapCheck(base), 1u);
}

TEST_F(HeapTest, CallocRefusesZeroAndOverflowWithoutTakingTheLock) {
    region(4096);
    const u32 foreign = 0x00640007;  // held by CPU 7, which never lets go
    heapLock = foreign;
    EXPECT_EQ(heapCallocLocked(0, 16), nullptr);
    EXPECT_EQ(heapCallocLocked(16, 0), nullptr);
    EXPECT_EQ(heapCallocLocked(0x10000, 0x10000), nullptr);
    EXPECT_EQ(heapCallocLocked(0xFFFFFFFFu, 2), nullptr);
    EXPECT_EQ(heapLock, foreign);
    EXPECT_TRUE(sim().portLog().empty());  // no 1 ms back-off was waited
    EXPECT_EQ(stats().allocations, 0u);

    heapLock = kLockFree;
    u8* p = static_cast<u8*>(heapCallocLocked(3, 5));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(blockSize(p), -24);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(heapLock, kLockFree);
}

TEST_F(HeapTest, StuckHolderIsTakenOverAfterAboutHundredMilliseconds) {
    region(4096);
    cpuSetTscFrequency(1000);  // 1 MHz: one tick per microsecond
    cpuSetApicIdReader([]() -> u32 { return 3; });
    heapLock = 0x00640007;  // CPU 7 stopped while holding the heap
    u64 start = sim().tsc;
    void* p = heapMalloc(8);
    u64 elapsed = sim().tsc - start;
    cpuSetApicIdReader([]() -> u32 { return 0; });
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(heapLock, kLockFree);
    EXPECT_GE(elapsed, 100u * 1000);
    EXPECT_LE(elapsed, 101u * 1000);
}

TEST_F(HeapTest, CheckFindsCorruption) {
    struct Case {
        const char* name;
        void (*corrupt)(u8* base, u8* freeBlock, u8* usedBlock);
    } cases[] = {
        {"free size zero", [](u8*, u8* f, u8*) { reinterpret_cast<HeapBlockHeader*>(f)->size = 0; }},
        {"free size runs past the region",
         [](u8*, u8* f, u8*) { reinterpret_cast<HeapBlockHeader*>(f)->size = 0x100000; }},
        {"used size runs past the region",
         [](u8*, u8*, u8* u) { reinterpret_cast<HeapBlockHeader*>(u)->size = -0x100000; }},
        {"unaligned size", [](u8*, u8*, u8* u) { reinterpret_cast<HeapBlockHeader*>(u)->size -= 2; }},
        {"next link points elsewhere", [](u8*, u8* f, u8*) { reinterpret_cast<u32*>(f + 8)[0] = 0x1234; }},
        {"prev link does not point back", [](u8*, u8* f, u8*) { reinterpret_cast<u8**>(f + 8)[1] = f + 8; }},
        {"previous-free distance wrong", [](u8*, u8*, u8* u) { reinterpret_cast<HeapBlockHeader*>(u)->prevFree = 4; }},
    };
    for (const Case& c : cases) {
        heapReset();
        u8* base = region(4096);
        heapAlloc(8);
        u8* freed = static_cast<u8*>(heapAlloc(40)) - 8;
        u8* used = static_cast<u8*>(heapAlloc(40)) - 8;
        heapFree(freed + 8);
        ASSERT_EQ(heapCheck(base), 1u) << c.name;
        c.corrupt(base, freed, used);
        EXPECT_EQ(heapCheck(base), 0u) << c.name;
    }
    heapReset();
    EXPECT_EQ(heapCheck(nullptr), 0u);
    EXPECT_EQ(heapCheck(area.data()), 0u);  // not a region of the heap
}

TEST_F(HeapTest, InitTakesTheBootAreaOnce) {
    EXPECT_EQ(heapInit(), 0u);
    Stats s = stats();
    EXPECT_EQ(s.freeBytes, kHeapBootAreaSize - 8);
    EXPECT_EQ(heapInit(), 0u);  // the same memory is not added twice
    EXPECT_EQ(stats().freeBytes, kHeapBootAreaSize - 8);
    void* p = heapMalloc(1000);
    EXPECT_NE(p, nullptr);
    heapFreeLocked(p);
    EXPECT_EQ(errGetLast(), 0u);
}

TEST_F(HeapTest, InitRefusesAWindowOfAtMost128K) {
    std::vector<u8> small(kHeapBootAreaMinimum);
    EXPECT_EQ(heapInitRegion(small.data(), kHeapBootAreaMinimum), 94u);
    EXPECT_EQ(errGetLast(), 94u);
    EXPECT_EQ(stats().largest, -1);

    errReset();
    std::vector<u8> enough(kHeapBootAreaMinimum + 4);
    EXPECT_EQ(heapInitRegion(enough.data(), kHeapBootAreaMinimum + 4), 0u);
    EXPECT_EQ(errGetLast(), 0u);
}

}  // namespace
