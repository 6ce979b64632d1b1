// Arithmetic and logic: byte sequences with the registers and flags they
// must leave, and the memory accesses of the read-modify-write forms.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

// One row of the table. With big set the bytes run as 32-bit protected-mode code, otherwise with
// 16-bit operands. eaxOut is compared with all of EAX, so a narrow operation must also preserve
// the upper bits: INC AX on 0x1234FFFF gives 0x12340000.
struct AluCase {
    const char* name;
    bool big;
    std::vector<u8> bytes;
    u32 eax, ecx, flagsIn;
    u32 eaxOut;
    u32 flagsOut;  // the six arithmetic flags after the instruction
};

constexpr u32 C = kFlagCf, P = kFlagPf, A = kFlagAf, Z = kFlagZf, S = kFlagSf, O = kFlagOf;

// Expected flags follow from the operand width. 0x80 + 0x80 in AL is 0x100: the result 0 sets ZF
// and PF, the lost bit sets CF, and two negatives giving a non-negative set OF. SBB of 0x7F from 0
// with carry is 0 - 0x80, so it borrows without signed overflow. Where the architecture leaves AF
// undefined, as after XOR, the row pins what the emulator does: AF keeps its incoming value.
const AluCase kCases[] = {
    {"add al 80 to 80", false, {0x04, 0x80}, 0x80, 0, 0, 0x00, C | O | Z | P},
    {"add al ff to 0", false, {0x04, 0xFF}, 0x00, 0, 0, 0xFF, S | P},
    {"add al bl form", false, {0x00, 0xC8}, 0x00, 0xFF, 0, 0xFF, S | P},
    {"sub eax 80000000 from 0", true, {0x2D, 0, 0, 0, 0x80}, 0, 0, 0, 0x80000000, O | C | S | P},
    {"cmp keeps eax", true, {0x3D, 0, 0, 0, 0x80}, 0, 0, 0, 0, O | C | S | P},
    {"adc al ff with carry", false, {0x14, 0xFF}, 0, 0, C, 0, C | Z | A | P},
    {"sbb al 7f with carry", false, {0x1C, 0x7F}, 0, 0, C, 0x80, C | A | S},
    {"sbb al 0 with carry", false, {0x1C, 0x00}, 0, 0, C, 0xFF, C | A | S | P},
    {"inc ax wraps and keeps cf", false, {0x40}, 0x1234FFFF, 0, C, 0x12340000, C | Z | A | P},
    {"dec eax 80000000", true, {0x48}, 0x80000000, 0, 0, 0x7FFFFFFF, O | A | P},
    {"dec ax 1", false, {0x48}, 1, 0, 0, 0, Z | P},
    {"xor ax ax keeps af", false, {0x31, 0xC0}, 0x55, 0, A | C | O | S, 0, A | Z | P},
    {"or clears cf and of", true, {0x09, 0xC8}, 0x80000000, 1, C | O, 0x80000001, S},
    {"add ah cl", true, {0x00, 0xCC}, 0x11220344, 0x05, 0, 0x11220844, 0},
    {"group1 83 sign-extends", true, {0x83, 0xC0, 0xFF}, 1, 0, 0, 0, C | Z | P | A},
    {"group1 80 cmp", false, {0x80, 0xF8, 0x10}, 0x10, 0, 0, 0x10, Z | P},
    {"test al imm", false, {0xA8, 0x80}, 0x80, 0, C | O, 0x80, S},
    {"neg of 0 clears cf", true, {0xF7, 0xD8}, 0, 0, C, 0, Z | P},
    {"neg of 1", true, {0xF7, 0xD8}, 1, 0, 0, 0xFFFFFFFF, C | S | P | A},
    {"not keeps flags", true, {0xF7, 0xD0}, 0x0F0F0F0F, 0, C | Z, 0xF0F0F0F0, C | Z},
    {"shl by 1 sets of", true, {0xD1, 0xE0}, 0x40000000, 0, 0, 0x80000000, O | S | P},
    {"sar keeps the sign", true, {0xC1, 0xF8, 4}, 0x80000000, 0, 0, 0xF8000000, S | P},
    {"shr by cl zero keeps flags", true, {0xD3, 0xE8}, 0x12, 0, C | Z | O, 0x12, C | Z | O},
    {"rol 8 bits", false, {0xD0, 0xC0}, 0x81, 0, 0, 0x03, C | O},
    {"rcr through carry", false, {0xD0, 0xD8}, 0x01, 0, C, 0x80, C | O},
    {"mul sets cf of on a high half", true, {0xF7, 0xE1}, 0x10000, 0x10000, 0, 0, C | O},
    {"imul 2-operand fits", true, {0x0F, 0xAF, 0xC1}, 0xFFFFFFFF, 2, C | O, 0xFFFFFFFE, 0},
};

class AluTest : public EmuInsnTest, public ::testing::WithParamInterface<AluCase> {};

TEST_P(AluTest, ResultAndFlags) {
    const AluCase& c = GetParam();
    if (c.big) protectedMode();
    cpu.gpr(kGuestRax) = c.eax;
    cpu.gpr(kGuestRcx) = c.ecx;
    // Bit 1 of EFLAGS is reserved and reads as one, hence the 2.
    cpu.eflags = 2 | c.flagsIn;
    exec(c.bytes);
    EXPECT_EQ(reg(kGuestRax), c.eaxOut);
    // Flags computed by hand here for MUL: SF, ZF, AF, PF are undefined.
    const u32 mask = c.bytes[0] == 0xF7 && c.bytes[1] == 0xE1 ? kFlagCf | kFlagOf : kFlagsArith;
    // The mask is applied to both sides, so only defined flags count. One-byte rows such as INC AX
    // never index bytes[1], because the opcode test before it already fails.
    EXPECT_EQ(cpu.eflags & mask, c.flagsOut & mask);
    // An IP equal to the length shows that the decoder consumed the whole encoding, immediates
    // included.
    EXPECT_EQ(ip(), c.bytes.size());
}

// GoogleTest accepts only letters, digits and underscores in these names. Two rows must still
// differ after the replacement, since duplicate test names are rejected.
INSTANTIATE_TEST_SUITE_P(Table, AluTest, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(EmuInsnTest, MemoryDestinationsReadOnceAndWriteOnlyWhenTheyMust) {
    struct Case {
        std::vector<u8> bytes;
        u32 after;
        u32 writes;
    };
    // [bx] with BX = 0x40 holds 0x1000; CX = 1.
    const Case cases[] = {
        {{0x01, 0x0F}, 0x1001, 1},  // add [bx], cx
        {{0x39, 0x0F}, 0x1000, 0},  // cmp [bx], cx
        {{0x85, 0x0F}, 0x1000, 0},  // test [bx], cx
        {{0xFF, 0x07}, 0x1001, 1},  // inc word [bx]
        {{0xD1, 0x27}, 0x2000, 1},  // shl word [bx], 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        cpu.rip() = 0;
        cpu.gpr(kGuestRbx) = 0x40;
        cpu.gpr(kGuestRcx) = 1;
        put16(kData + 0x40, 0x1000);
        u32 reads = 0, writes = 0;
        // Only accesses that start at the operand are counted, so traffic at other addresses does
        // not disturb the numbers.
        sim().onPhysRead = [&](u64 a, u64) {
            if (a == kData + 0x40) ++reads;
        };
        sim().onPhysWrite = [&](u64 a, u64) {
            if (a == kData + 0x40) ++writes;
        };
        exec(c.bytes);
        // The hooks hold references to counters local to this iteration, so they must be gone
        // before the counters are.
        sim().onPhysRead = nullptr;
        sim().onPhysWrite = nullptr;
        EXPECT_EQ(get16(kData + 0x40), c.after);
        // The comparing forms read once too; a second read could see another value or repeat a
        // device's side effect.
        EXPECT_EQ(reads, 1u);
        EXPECT_EQ(writes, c.writes);
    }
}

TEST_F(EmuInsnTest, DivideErrorsRaiseDeWithIpOnTheInstruction) {
    struct Case {
        std::vector<u8> bytes;
        u32 eax, edx, ecx;
    };
    // The last row has DX:AX = 0x80000000, whose quotient +0x80000000 does not fit AX. The same
    // division done in 32-bit signed arithmetic would overflow on the host as well, so it has to
    // be caught beforehand.
    const Case cases[] = {
        {{0xF7, 0xF1}, 5, 0, 0},            // div cx by zero
        {{0xF6, 0xF1}, 0x1000, 0, 2},       // div cl: quotient 0x800 does not fit AL
        {{0xF7, 0xF9}, 0, 0x8000, 0xFFFF},  // idiv cx: -0x80000000 / -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        raised().clear();
        // A nonzero start tells an IP left on the instruction, 0x10, from one moved past it, 0x12,
        // or one that was reset.
        cpu.rip() = 0x10;
        cpu.gpr(kGuestRax) = c.eax;
        cpu.gpr(kGuestRdx) = c.edx;
        cpu.gpr(kGuestRcx) = c.ecx;
        exec(c.bytes);
        // This has to be an ASSERT, because the next line indexes the list.
        ASSERT_EQ(raised().size(), 1u);
        EXPECT_EQ(raised()[0].vector, kVectorDe);
        EXPECT_EQ(ip(), 0x10u);
        EXPECT_EQ(reg(kGuestRax), c.eax);
    }
    // And a division that fits: DX:AX = 0x0001_0005 / 2.
    raised().clear();
    cpu.rip() = 0;
    cpu.gpr(kGuestRax) = 5;
    cpu.gpr(kGuestRdx) = 1;
    cpu.gpr(kGuestRcx) = 2;
    exec({0xF7, 0xF1});
    EXPECT_TRUE(raised().empty());
    // 0x10005 is 65541, so the quotient is 32770 (0x8002) and the remainder 1 goes to DX.
    EXPECT_EQ(reg(kGuestRax), 0x8002u);
    EXPECT_EQ(reg(kGuestRdx), 1u);
}

}  // namespace
