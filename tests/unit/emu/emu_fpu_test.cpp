// The x87 control instructions and FXSAVE/FXRSTOR on the held x87/SSE
// state.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

TEST_F(EmuInsnTest, FninitThenTheStatusAndControlWords) {
    protectedMode();
    cpu.gpr(kGuestRax) = 0xAAAA5555;
    exec({0xDB, 0xE3});  // fninit
    exec({0xDF, 0xE0});  // fnstsw ax
    EXPECT_EQ(reg(kGuestRax), 0xAAAA0000u);
    exec({0xD9, 0x3D, 0x40, 0, 0, 0});  // fnstcw [0x40]
    EXPECT_EQ(get16(kData + 0x40), 0x037Fu);
    put16(kData + 0x50, 0xEEEE);
    exec({0xDD, 0x3D, 0x50, 0, 0, 0});  // fnstsw [0x50]
    EXPECT_EQ(get16(kData + 0x50), 0u);
    EXPECT_TRUE(raised().empty());
}

TEST_F(EmuInsnTest, X87UnderTsIsNmAndArithmeticStopsTheOs) {
    protectedMode();
    cpu.cr0 |= 8;
    exec({0xDB, 0xE3});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorNm);
    cpu.cr0 &= ~8ull;
    for (const std::vector<u8>& c : {std::vector<u8>{0xD8, 0xC0}, std::vector<u8>{0xDD, 0xC0},
                                     std::vector<u8>{0xDB, 0x28}, std::vector<u8>{0x0F, 0xAE, 0x10}}) {
        SCOPED_TRACE(::testing::PrintToString(c));
        stops = 0;
        cpu.rip() = 0x100;
        exec(c);
        EXPECT_EQ(stops, 1u);
        EXPECT_EQ(ip(), 0x100u);
    }
}

TEST_F(EmuInsnTest, FxsaveCoversAPageBoundaryAndFxrstorChecksMxcsr) {
    protectedMode();
    // 512 bytes from 0x100 below a page end: both pages are written.
    const u32 at = 0x1000 - 0x100;
    exec({0x0F, 0xAE, 0x05, static_cast<u8>(at), static_cast<u8>(at >> 8), 0, 0});  // fxsave [at]
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(get16(kData + at), 0x40u);                  // FCW at reset
    EXPECT_EQ(get32(kData + at + 24), 0x1F80u);           // MXCSR
    EXPECT_EQ(get32(kData + at + 28), kEmuMxcsrMask);     // MXCSR_MASK
    // An image with FCW 0x027F and MXCSR 0x1FC0 loads and saves back.
    put16(kData + at, 0x027F);
    put32(kData + at + 24, 0x1FC0);
    put32(kData + at + 0x1F0, 0xCAFEF00D);
    exec({0x0F, 0xAE, 0x0D, static_cast<u8>(at), static_cast<u8>(at >> 8), 0, 0});  // fxrstor [at]
    EXPECT_TRUE(raised().empty());
    put32(kData + 0x2000 + 0x1F0, 0);
    exec({0x0F, 0xAE, 0x05, 0x00, 0x20, 0, 0});
    EXPECT_EQ(get16(kData + 0x2000), 0x027Fu);
    EXPECT_EQ(get32(kData + 0x2000 + 24), 0x1FC0u);
    EXPECT_EQ(get32(kData + 0x2000 + 0x1F0), 0xCAFEF00Du);
    // A reserved MXCSR bit is #GP and loads nothing.
    put32(kData + 0x2000 + 24, 0x10000);
    put16(kData + 0x2000, 0x0123);
    exec({0x0F, 0xAE, 0x0D, 0x00, 0x20, 0, 0});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorGp);
    exec({0xD9, 0x3D, 0x40, 0, 0, 0});
    EXPECT_EQ(get16(kData + 0x40), 0x027Fu);
    // A misaligned area is #GP.
    raised().clear();
    exec({0x0F, 0xAE, 0x05, 0x08, 0x20, 0, 0});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorGp);
}

}  // namespace
