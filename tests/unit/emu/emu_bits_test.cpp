// Double shifts, bit tests and scans, decimal adjusts, CMPXCHG, and the
// atomic read-modify-write of LOCK and XCHG on guest memory.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

constexpr u32 C = kFlagCf, P = kFlagPf, A = kFlagAf, Z = kFlagZf, S = kFlagSf, O = kFlagOf;

struct BitsCase {
    const char* name;
    bool big;
    std::vector<u8> bytes;
    u32 eax, edx, flagsIn;
    u32 eaxOut, edxOut;
    u32 flagsMask, flagsOut;
};

const BitsCase kCases[] = {
    {"shld by 1 sets of", true, {0x0F, 0xA4, 0xD0, 0x01}, 0x40000000, 0, 0, 0x80000000, 0, C | O | S | Z, O | S},
    {"shld by 0 changes nothing", true, {0x0F, 0xA4, 0xD0, 0x00}, 0x1234, 0xFFFF, C | Z, 0x1234, 0xFFFF, kFlagsArith,
     C | Z},
    {"shld 16 by 16 moves the source", false, {0x0F, 0xA4, 0xD0, 0x10}, 0x1234, 0xABCD, 0, 0xABCD, 0xABCD, C, 0},
    {"shld 16 by 17 changes nothing", false, {0x0F, 0xA4, 0xD0, 0x11}, 0x1234, 0xABCD, 0, 0x1234, 0xABCD, kFlagsArith, 0},
    {"shrd count masked to 5 bits", true, {0x0F, 0xAC, 0xD0, 0x8E}, 0x0000C000, 0x3, C, 0x000C0003, 3, C, 0},
    {"shrd by 3 sets of to cf", true, {0x0F, 0xAC, 0xD0, 0x03}, 0x4, 0, O, 0, 0, C | O | Z, C | O | Z},
    {"bt eax imm 0x25 tests bit 5", true, {0x0F, 0xBA, 0xE0, 0x25}, 0x20, 0, 0, 0x20, 0, C, C},
    {"bts reg", true, {0x0F, 0xAB, 0xD0}, 0, 33, 0, 2, 33, C, 0},
    {"btr reg", true, {0x0F, 0xB3, 0xD0}, 0xFF, 3, 0, 0xF7, 3, C, C},
    {"btc imm", true, {0x0F, 0xBA, 0xF8, 0x00}, 1, 0, 0, 0, 0, C, C},
    {"bsf of zero keeps the destination", true, {0x0F, 0xBC, 0xC2}, 0x77, 0, 0, 0x77, 0, Z, Z},
    {"bsr of 80000000", true, {0x0F, 0xBD, 0xC2}, 0, 0x80000000, Z, 31, 0x80000000, Z, 0},
    {"bsr 16 of 8000", false, {0x0F, 0xBD, 0xC2}, 0xAAAA0000, 0x8000, 0, 0xAAAA000F, 0x8000, Z, 0},
    {"daa of 9a", false, {0x27}, 0x9A, 0, 0, 0x00, 0, C | A | Z | P | S, C | A | Z | P},
    {"das of 67 with cf af", false, {0x2F}, 0x67, 0, C | A, 0x01, 0, C, C},
    {"das of 86 with af", false, {0x2F}, 0x86, 0, A, 0x80, 0, C | S, S},
    {"aas borrows from ah", false, {0x3F}, 0x0000, 0, A, 0xFE0A, 0, C | A, C | A},
    {"aad 10", false, {0xD5, 0x0A}, 0x0207, 0, 0, 0x001B, 0, P | Z | S, P},
    {"aad 0", false, {0xD5, 0x00}, 0x0207, 0, 0, 0x0007, 0, Z, 0},
    {"cmpxchg equal writes the source", true, {0x0F, 0xB1, 0xD0}, 5, 9, 0, 9, 9, Z, Z},
    {"cmpxchg unequal loads the accumulator", true, {0x0F, 0xB1, 0xC2}, 5, 7, 0, 7, 7, Z | C | S, C | S},
    {"imul 3-operand overflows", true, {0x6B, 0xD0, 0x02}, 0x40000000, 0, 0, 0x40000000, 0x80000000, C | O, C | O},
    {"bswap eax", true, {0x0F, 0xC8}, 0x11223344, 0, 0, 0x44332211, 0, 0, 0},
    {"bswap 16-bit keeps", false, {0x0F, 0xC8}, 0x11223344, 0, 0, 0x11223344, 0, 0, 0},
};

class BitsTest : public EmuInsnTest, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(BitsTest, ResultAndFlags) {
    const BitsCase& c = GetParam();
    if (c.big) protectedMode();
    cpu.gpr(kGuestRax) = c.eax;
    cpu.gpr(kGuestRdx) = c.edx;
    cpu.eflags = 2 | c.flagsIn;
    exec(c.bytes);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(reg(kGuestRax), c.eaxOut);
    EXPECT_EQ(reg(kGuestRdx), c.edxOut);
    EXPECT_EQ(cpu.eflags & c.flagsMask, c.flagsOut);
    EXPECT_EQ(ip(), c.bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Table, BitsTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(EmuInsnTest, MemoryBitTestsAddressTheElementOfTheBitNumber) {
    protectedMode();
    cpu.gpr(kGuestRbx) = 0x100;
    put32(kData + 0xFC, 0x80000000);
    put32(kData + 0x104, 0x2);
    // bt [ebx], eax with EAX = -1: bit 31 of the dword below.
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    exec({0x0F, 0xA3, 0x03});
    EXPECT_NE(cpu.eflags & kFlagCf, 0u);
    // With EAX = 33: bit 1 of the dword above.
    cpu.eflags = 2;
    cpu.gpr(kGuestRax) = 33;
    exec({0x0F, 0xA3, 0x03});
    EXPECT_NE(cpu.eflags & kFlagCf, 0u);
    // bts [ebx], 0x25 sets bit 5 of the operand itself.
    put32(kData + 0x100, 0);
    exec({0x0F, 0xBA, 0x2B, 0x25});
    EXPECT_EQ(get32(kData + 0x100), 0x20u);
    // 16-bit: bts [bx], ax with AX = 0x11 sets bit 1 of the word above.
    realMode();
    cpu.gpr(kGuestRbx) = 0x200;
    cpu.gpr(kGuestRax) = 0x11;
    put16(kData + 0x202, 0);
    exec({0x0F, 0xAB, 0x07});
    EXPECT_EQ(get16(kData + 0x202), 0x2u);
    EXPECT_EQ(cpu.eflags & kFlagCf, 0u);
}

TEST_F(EmuInsnTest, GroupEightBelowFourIsUd) {
    exec({0x0F, 0xBA, 0xD0, 0x01});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorUd);
}

// Another CPU changes the dword between the emulator's read and its
// locked exchange (the simulated exchange reports itself as a read too:
// the second access of the dword).
class LockedTest : public EmuInsnTest {
protected:
    void racingWriter(u64 at, u32 value) {
        sim().onPhysRead = [this, at, value](u64 a, u64) {
            if (a != at || fired || ++reads != 2) return;
            fired = true;
            u32 v = value;
            sim().writeBytes(at, &v, 4);
        };
    }
    bool fired = false;
    u32 reads = 0;
};

TEST_F(LockedTest, LockedAddKeepsAnUpdateOfAnotherCpu) {
    protectedMode();
    put32(kData + 0x40, 0x10);
    racingWriter(kData + 0x40, 0x1000);
    cpu.gpr(kGuestRcx) = 1;
    const u32 before = sim().lockedPhysOps;
    exec({0xF0, 0x01, 0x0D, 0x40, 0, 0, 0});  // lock add [0x40], ecx
    EXPECT_TRUE(fired);
    EXPECT_EQ(get32(kData + 0x40), 0x1001u);
    EXPECT_GE(sim().lockedPhysOps - before, 2u);
}

TEST_F(LockedTest, XchgWithMemoryIsLockedWithoutAPrefix) {
    protectedMode();
    put32(kData + 0x40, 0x10);
    racingWriter(kData + 0x40, 0x2222);
    cpu.gpr(kGuestRdx) = 0x7777;
    exec({0x87, 0x15, 0x40, 0, 0, 0});  // xchg [0x40], edx
    EXPECT_TRUE(fired);
    EXPECT_EQ(get32(kData + 0x40), 0x7777u);
    EXPECT_EQ(reg(kGuestRdx), 0x2222u);
}

TEST_F(LockedTest, LockedByteAndCmpxchgWorkInsideTheirDword) {
    protectedMode();
    put32(kData + 0x40, 0x44332211);
    cpu.gpr(kGuestRax) = 0x33;
    cpu.gpr(kGuestRcx) = 0x99;
    exec({0xF0, 0x0F, 0xB0, 0x0D, 0x42, 0, 0, 0});  // lock cmpxchg [0x42], cl
    EXPECT_EQ(get32(kData + 0x40), 0x44992211u);
    EXPECT_NE(cpu.eflags & kFlagZf, 0u);
    // An unaligned dword split across dwords still completes.
    put32(kData + 0x42, 0x1);
    exec({0xF0, 0xFF, 0x05, 0x42, 0, 0, 0});  // lock inc dword [0x42]
    EXPECT_EQ(get32(kData + 0x42), 0x2u);
}

}  // namespace
