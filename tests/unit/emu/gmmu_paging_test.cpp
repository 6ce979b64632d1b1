// Guest paging contexts (effective CR3 and CR4 while the guest's paging is
// off or on) and the user-mode directory over the pool.
#include "emu/gmmu_paging.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/sim/sim_machine.h"

namespace {

constexpr u32 kIdentityDir = 0x00345000;

class GmmuPagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        gmInit(&gm, nullptr);
        ASSERT_EQ(gmmuPagingCtxInit(&holder, &gm, kIdentityDir | 0x18, 0), 0u);
    }
    void TearDown() override { gmmuPagingCtxDestroy(&holder); }
    GuestMemory gm{};
    GmmuPagingHolder holder{};
};

TEST_F(GmmuPagingTest, WhilePagingIsOffTheIdentityDirectoryAndFourMegabytePagesAreLoaded) {
    const GmmuPagingState& s = gmmuPagingCtxState(&holder);
    EXPECT_EQ(s.cr0, 1u);
    EXPECT_EQ(s.effCr3, kIdentityDir);
    EXPECT_EQ(s.effCr4, kCr4Pse);
    // CR3 with paging off: only the guest's value changes.
    EXPECT_EQ(gmmuPagingCtxWriteCr3(&holder, 0x77000), kIdentityDir);
    EXPECT_EQ(s.guestCr3, 0x77000u);
    // PAE requested while paging is off.
    gmmuPagingCtxWriteCr4(&holder, kCr4Pae);
    EXPECT_EQ(s.effCr4, kCr4Pse);
    EXPECT_EQ(s.guestCr4, kCr4Pae);
    // Paging on: the guest's values.
    EXPECT_EQ(gmmuPagingCtxWriteCr0(&holder, 0x80000011, true), 0x77000u);
    EXPECT_EQ(s.effCr4, kCr4Pae);
    EXPECT_EQ(s.longMode, 1);
    // Paging off again: identity, no long mode, PAE dropped.
    EXPECT_EQ(gmmuPagingCtxWriteCr0(&holder, 0x11, false), kIdentityDir);
    EXPECT_EQ(s.longMode, 0);
    EXPECT_EQ(s.effCr4, kCr4Pse);
}

class GmmuUserDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        block = std::aligned_alloc(0x1000, kPages * 0x1000);
        ASSERT_EQ(pagePoolInit(&pool, block, kPages * 0x1000), kPages);
        // The hypervisor's tables: a 4 MB page, a table with entries of
        // tags 0, 7 and 4, a directory entry of tag 7 and one of tag 4.
        sim().cr[3] = 0x100000;
        sim().cr[4] = kCr4Pse;
        put(0x100000 + 0 * 4, 0x101003);
        put(0x100000 + 1 * 4, 0x00400083);
        put(0x100000 + 2 * 4, 0x102003 | (7u << 9));
        put(0x100000 + 3 * 4, 0x103003 | (4u << 9));
        put(0x101000 + 1 * 4, 0x5003);
        put(0x101000 + 2 * 4, 0x6003 | (7u << 9));
        put(0x101000 + 3 * 4, 0x7003 | (4u << 9));
    }
    void TearDown() override {
        pagePoolDestroy(&pool);
        std::free(block);
        sim().reset();
    }
    static void put(u64 a, u32 v) { sim().writeBytes(a, &v, 4); }
    static constexpr u32 kPages = 8;
    void* block = nullptr;
    PagePool pool;
};

TEST_F(GmmuUserDirTest, TheCopySkipsPrivateAndRecreatableEntriesAndSetsUser) {
    GmmuUserDir dir;
    ASSERT_EQ(gmmuUserDirInit(&dir, &pool), 0u);
    const u32* root = reinterpret_cast<u32*>(static_cast<uintptr_t>(dir.walker.root));
    EXPECT_EQ(root[1], 0x00400083u) << "a 4 MB entry is copied unchanged";
    EXPECT_EQ(root[2], 0u);
    EXPECT_EQ(root[3], 0u);
    ASSERT_NE(root[0] & kPtePresent, 0u);
    EXPECT_NE(root[0] & kPteUser, 0u);
    const u32* table = reinterpret_cast<u32*>(static_cast<uintptr_t>(root[0] & 0xFFFFF000));
    EXPECT_EQ(table[1], 0x5003u);
    EXPECT_EQ(table[2], 0u);
    EXPECT_EQ(table[3], 0u);
    gmmuUserDirDestroy(&dir);
    EXPECT_EQ(pagePoolCount(&pool), kPages);
}

TEST_F(GmmuUserDirTest, AnExhaustedPoolGetsTheTablesOfRecreatableMappingsBack) {
    GmmuUserDir dir;
    ASSERT_EQ(gmmuUserDirInit(&dir, &pool), 0u);
    // Re-creatable mappings fill tables of their own, then the pool is empty.
    ASSERT_EQ(gmmuMapRange(&dir.walker, 0x01000000, 0x01000000, 0x1000, &pool, 0x3 | (7u << 9)), 0u);
    ASSERT_EQ(gmmuMapRange(&dir.walker, 0x01400000, 0x01400000, 0x1000, &pool, 0x3 | (7u << 9)), 0u);
    std::vector<void*> taken;
    while (pagePoolCount(&pool) != 0) taken.push_back(poolTakeOrRefill(&pool));
    void* page = poolTakeOrRefill(&pool);
    EXPECT_NE(page, nullptr);
    EXPECT_EQ(pagePoolCount(&pool), 1u) << "two tables came back, one was taken";
    pagePoolFree(&pool, page);
    for (void* p : taken) pagePoolFree(&pool, p);
    gmmuUserDirDestroy(&dir);
    EXPECT_EQ(pagePoolCount(&pool), kPages);
}

}  // namespace
