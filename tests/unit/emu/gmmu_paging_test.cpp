// Guest paging contexts: effective CR3 and CR4 while the guest's paging is
// off or on.
#include "emu/gmmu_paging.h"

#include <gtest/gtest.h>

#include "emu/gmmu_walker.h"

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

}  // namespace
