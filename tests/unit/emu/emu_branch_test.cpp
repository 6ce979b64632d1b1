// Near control transfers and conditions: targets, wrap, counts, the stack
// and the taken-branch event.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

constexpr u32 C = kFlagCf, P = kFlagPf, Z = kFlagZf, S = kFlagSf, O = kFlagOf;

TEST_F(EmuInsnTest, EveryConditionOnEveryFlagCombination) {
    // In 16-bit and in 32-bit code: the tables without prefixes have a Jcc
    // handler per condition.
    for (const bool big : {false, true}) {
        if (big) protectedMode();
        for (u32 combo = 0; combo < 32; ++combo) {
            const u32 f = ((combo & 1) != 0 ? C : 0) | ((combo & 2) != 0 ? P : 0) | ((combo & 4) != 0 ? Z : 0) |
                          ((combo & 8) != 0 ? S : 0) | ((combo & 16) != 0 ? O : 0);
            const bool cf = (f & C) != 0, pf = (f & P) != 0, zf = (f & Z) != 0, sf = (f & S) != 0, of = (f & O) != 0;
            const bool expected[16] = {of, !of, cf, !cf, zf,       !zf,      cf || zf,       !cf && !zf,
                                       sf, !sf, pf, !pf, sf != of, sf == of, zf || sf != of, !zf && sf == of};
            for (u32 cc = 0; cc < 16; ++cc) {
                SCOPED_TRACE(::testing::Message() << "cc " << cc << " flags " << f << (big ? " 32-bit" : " 16-bit"));
                // Jcc rel8 +0x10 at IP 0x20.
                cpu.rip() = 0x20;
                cpu.eflags = 2 | f;
                exec({static_cast<u8>(0x70 + cc), 0x10});
                EXPECT_EQ(ip(), expected[cc] ? 0x32u : 0x22u);
                // SETcc al.
                cpu.rip() = 0x40;
                exec({0x0F, static_cast<u8>(0x90 + cc), 0xC0});
                EXPECT_EQ(reg(kGuestRax) & 0xFF, expected[cc] ? 1u : 0u);
            }
        }
    }
}

TEST_F(EmuInsnTest, ShortJumpWrapsInSixteenBitCode) {
    cpu.rip() = 0xFFF0;
    cpu.gpr(kGuestRip) |= 0;
    exec({0xEB, 0x20});
    EXPECT_EQ(cpu.rip(), 0x12u);
}

TEST_F(EmuInsnTest, TakenBranchesEndTheBatch) {
    // jmp $ (EB FE) loops on itself: every instruction is a batch of one.
    code({0xEB, 0xFE});
    EXPECT_EQ(run(5), 0u);
    EXPECT_EQ(ip(), 0u);
    EXPECT_EQ(cpu.insnCount, 5u);
    // A near Jcc with displacement 0 continues at the next instruction.
    protectedMode();
    cpu.eflags = 2 | Z;
    exec({0x0F, 0x84, 0, 0, 0, 0});
    EXPECT_EQ(ip(), 6u);
}

TEST_F(EmuInsnTest, LoopFamilyAndJcxz) {
    struct Case {
        u8 op;
        u32 ecx;
        u32 flags;
        u32 ecxAfter;
        bool taken;
    };
    const Case cases[] = {
        {0xE2, 1, 0, 0, false},
        {0xE2, 0, 0, 0xFFFF, true},
        {0xE1, 5, 0, 4, false},
        {0xE1, 5, Z, 4, true},
        {0xE0, 5, Z, 4, false},
        {0xE0, 5, 0, 4, true},
        {0xE3, 0x10000, 0, 0x10000, true},  // JCXZ looks at CX only
        {0xE3, 1, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(c.op) << " ecx " << c.ecx);
        cpu.rip() = 0x100;
        cpu.gpr(kGuestRcx) = c.ecx;
        cpu.eflags = 2 | c.flags;
        exec({c.op, 0xF0});
        EXPECT_EQ(reg(kGuestRcx), c.ecx == 0 && c.op == 0xE2 ? 0xFFFFu : c.ecxAfter);
        EXPECT_EQ(ip(), c.taken ? 0xF2u : 0x102u);
    }
}

TEST_F(EmuInsnTest, CallAndRetNear) {
    protectedMode();
    cpu.gpr(kGuestRsp) = 0x1000;
    cpu.rip() = 0x100;
    // Prefixes count: 3E E8 rel32.
    exec({0x3E, 0xE8, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(ip(), 0x206u);
    EXPECT_EQ(get32(kStack + 0xFFC), 0x106u);
    exec({0xC3});
    EXPECT_EQ(ip(), 0x106u);
    EXPECT_EQ(reg(kGuestRsp), 0x1000u);
    // RET 8 on a 16-bit stack releases at SP's width.
    cpu.ss.defaultBig = 0;
    cpu.gpr(kGuestRsp) = 0x0001FFFC;
    put32(kStack + 0xFFFC, 0x300);
    exec({0xC2, 0x08, 0x00});
    EXPECT_EQ(ip(), 0x300u);
    EXPECT_EQ(reg(kGuestRsp), 0x00010008u);
    // CALL through a register and JMP through memory.
    cpu.ss.defaultBig = 1;
    cpu.gpr(kGuestRsp) = 0x1000;
    cpu.gpr(kGuestRax) = 0x4000;
    exec({0xFF, 0xD0});
    EXPECT_EQ(ip(), 0x4000u);
    EXPECT_EQ(get32(kStack + 0xFFC), 0x302u);
    put32(kData + 0x80, 0x5555);
    exec({0xFF, 0x25, 0x80, 0, 0, 0});
    EXPECT_EQ(ip(), 0x5555u);
}

TEST_F(EmuInsnTest, CmovReadsItsSourceEitherWay) {
    protectedMode();
    cpu.gpr(kGuestRbx) = 0x80;
    put32(kData + 0x80, 0x12345678);
    u32 reads = 0;
    sim().onPhysRead = [&](u64 a, u64) {
        if (a == kData + 0x80) ++reads;
    };
    cpu.eflags = 2 | Z;
    cpu.gpr(kGuestRax) = 7;
    exec({0x0F, 0x45, 0x03});  // cmovne eax, [ebx]
    EXPECT_EQ(reg(kGuestRax), 7u);
    EXPECT_EQ(reads, 1u);
    cpu.eflags = 2;
    exec({0x0F, 0x45, 0x03});
    EXPECT_EQ(reg(kGuestRax), 0x12345678u);
    sim().onPhysRead = nullptr;
}

}  // namespace
