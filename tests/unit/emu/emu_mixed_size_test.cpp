// The operand- and address-size prefixes: which size an instruction runs
// at after 0x66 and 0x67 in 16-bit and 32-bit code, the opcode map entry by
// entry, LOCK, the flag results of the arithmetic families at every width,
// and the edge cases of the mixed sizes (16-bit stack wrap, repeated string
// steps with deliveries between them, far transfers, IRETD, the descriptor
// tables), with the opcodes added to the map alongside.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "emu/emu_interrupt.h"
#include "kernel/error.h"
#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

std::string testName(const char* name) {
    std::string n = name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

// ---- The prefix switch -------------------------------------------------------------------

struct SwitchCase {
    const char* name;
    bool code32;  // CS D/B
    std::vector<u8> prefixes;
    bool op32;  // the size the instruction must run at
    bool addr32;
};

// Table A is 32-bit operand and address, B 16/16, C 32-bit operand with
// 16-bit address, D 16-bit operand with 32-bit address.
const SwitchCase kSwitchCases[] = {
    {"16-bit code runs through B", false, {}, false, false},
    {"16-bit 66 reaches C", false, {0x66}, true, false},
    {"16-bit 67 reaches D", false, {0x67}, false, true},
    {"16-bit 66 66 stays in C", false, {0x66, 0x66}, true, false},
    {"16-bit 67 67 stays in D", false, {0x67, 0x67}, false, true},
    {"16-bit 66 67 reaches A", false, {0x66, 0x67}, true, true},
    {"16-bit 67 66 reaches A", false, {0x67, 0x66}, true, true},
    {"16-bit 66 67 66 stays in A", false, {0x66, 0x67, 0x66}, true, true},
    {"16-bit 66 behind a segment prefix", false, {0x3E, 0x66}, true, false},
    {"16-bit 66 behind REP", false, {0xF3, 0x66}, true, false},
    {"32-bit code runs through A", true, {}, true, true},
    {"32-bit 66 reaches D", true, {0x66}, false, true},
    {"32-bit 67 reaches C", true, {0x67}, true, false},
    {"32-bit 66 66 stays in D", true, {0x66, 0x66}, false, true},
    {"32-bit 67 67 stays in C", true, {0x67, 0x67}, true, false},
    {"32-bit 66 67 reaches B", true, {0x66, 0x67}, false, false},
    {"32-bit 67 66 reaches B", true, {0x67, 0x66}, false, false},
    {"32-bit 67 66 67 stays in B", true, {0x67, 0x66, 0x67}, false, false},
};

class EmuPrefixSwitchTest : public EmuInsnTest, public ::testing::WithParamInterface<SwitchCase> {};

// MOV moffs,eAX (A3) shows both sizes: the offset is 2 or 4 code bytes,
// the store 2 or 4 bytes. The next instruction runs at the default sizes.
TEST_P(EmuPrefixSwitchTest, SelectsTheSizesForOneInstruction) {
    const SwitchCase& c = GetParam();
    if (c.code32) protectedMode();
    cpu.gpr(kGuestRax) = 0x11223344;
    std::vector<u8> bytes = c.prefixes;
    for (u8 b : {0xA3, 0x34, 0x12, 0x00, 0x00}) bytes.push_back(b);
    code(bytes);
    // The default-size MOV after it, at the IP the first must leave.
    const u32 len = static_cast<u32>(c.prefixes.size()) + 1 + (c.addr32 ? 4 : 2);
    cpu.rip() = len;
    code({0xA3, 0x00, 0x01, 0x00, 0x00});
    cpu.rip() = 0;
    run(1);
    EXPECT_EQ(ip(), len);
    EXPECT_EQ(get32(kData + 0x1234), c.op32 ? 0x11223344u : 0x3344u);
    EXPECT_EQ(cpu.opSize32, c.code32 ? 1u : 0u);
    EXPECT_EQ(cpu.addrSize32, c.code32 ? 1u : 0u);
    EXPECT_EQ(cpu.segOverride, nullptr);
    EXPECT_EQ(cpu.repPrefix, 0u);
    run(1);
    EXPECT_EQ(ip(), len + (c.code32 ? 5u : 3u));
    EXPECT_EQ(get32(kData + 0x100), c.code32 ? 0x11223344u : 0x3344u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmuPrefixSwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return testName(info.param.name); });

// The same switch with LOCK and segment prefixes among the size prefixes:
// they keep the table the size prefixes lead to.
const SwitchCase kMixedPrefixCases[] = {
    {"16-bit F0 66 reaches C", false, {0xF0, 0x66}, true, false},
    {"16-bit 66 F0 reaches C", false, {0x66, 0xF0}, true, false},
    {"16-bit 3E 67 F0 reaches D", false, {0x3E, 0x67, 0xF0}, false, true},
    {"16-bit 67 3E 66 reaches A", false, {0x67, 0x3E, 0x66}, true, true},
    {"32-bit F0 67 reaches C", true, {0xF0, 0x67}, true, false},
    {"32-bit 66 3E F0 67 reaches B", true, {0x66, 0x3E, 0xF0, 0x67}, false, false},
};

class EmuTableSelectionTest : public EmuInsnTest, public ::testing::WithParamInterface<SwitchCase> {};

// 01 00 is ADD [BX+SI],AX with 16-bit and ADD [EAX],EAX with 32-bit
// addressing: the word it changes shows the address size of the handler
// that ran, the carry out of bit 15 its operand size. The same bytes then
// run again at the code segment's sizes.
TEST_P(EmuTableSelectionTest, RunsTheHandlerOfTheTableForOneInstruction) {
    const SwitchCase& c = GetParam();
    if (c.code32) protectedMode();
    constexpr u32 kAt16 = 0x100;  // BX + SI
    constexpr u32 kAt32 = 0x200;  // EAX, also the value added
    constexpr u32 kBefore = 0x1234FFFF;
    cpu.gpr(kGuestRax) = kAt32;
    cpu.gpr(kGuestRbx) = 0x80;
    cpu.gpr(kGuestRsi) = 0x80;
    auto reset = [&] {
        put32(kData + kAt16, kBefore);
        put32(kData + kAt32, kBefore);
    };
    auto expectAdd = [&](bool op32, bool addr32) {
        const u32 hit = addr32 ? kAt32 : kAt16;
        const u32 miss = addr32 ? kAt16 : kAt32;
        EXPECT_EQ(get32(kData + hit), op32 ? 0x123501FFu : 0x123401FFu) << "operand size";
        EXPECT_EQ(get32(kData + miss), kBefore) << "address size";
    };
    std::vector<u8> bytes = c.prefixes;
    bytes.push_back(0x01);
    bytes.push_back(0x00);
    code(bytes);
    const u32 len = static_cast<u32>(bytes.size());
    cpu.rip() = len;
    code({0x01, 0x00});
    cpu.rip() = 0;

    reset();
    run(1);
    EXPECT_EQ(ip(), len);
    expectAdd(c.op32, c.addr32);
    EXPECT_EQ(cpu.lockPrefix, 0u);

    reset();
    run(1);
    EXPECT_EQ(ip(), len + 2);
    expectAdd(c.code32, c.code32);
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmuTableSelectionTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto& info) { return testName(info.param.name); });
INSTANTIATE_TEST_SUITE_P(MixedPrefixes, EmuTableSelectionTest, ::testing::ValuesIn(kMixedPrefixCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(EmuInsnTest, RepeatedStringStepsReExecuteTheirPrefixes) {
    // F3 66 A5 in 16-bit code: MOVSD with CX, SI and DI; each step runs the
    // whole instruction again and IP stays on F3 until the last one.
    cpu.gpr(kGuestRcx) = 0xABCD0002;
    cpu.gpr(kGuestRsi) = 0x10;
    cpu.gpr(kGuestRdi) = 0x40;
    setSeg(&cpu.es, kData, 0x2000, false);
    put32(kData + 0x10, 0xA1A2A3A4);
    put32(kData + 0x14, 0xB1B2B3B4);
    code({0xF3, 0x66, 0xA5});
    run(1);
    EXPECT_EQ(ip(), 0u);
    EXPECT_EQ(reg(kGuestRcx), 0xABCD0001u);
    EXPECT_EQ(get32(kData + 0x40), 0xA1A2A3A4u);
    EXPECT_EQ(cpu.opSize32, 0u);
    run(1);
    EXPECT_EQ(ip(), 3u);
    EXPECT_EQ(reg(kGuestRcx), 0xABCD0000u);
    EXPECT_EQ(get32(kData + 0x44), 0xB1B2B3B4u);
    EXPECT_EQ(reg(kGuestRsi), 0x18u);
    EXPECT_EQ(reg(kGuestRdi), 0x48u);
}

// ---- The opcode map ----------------------------------------------------------------------

// Every entry, run with a ModR/M byte of 0 ([BX+SI] or [EAX], reg field 0)
// and zeros behind it: x runs, u raises #UD, s stops the OS as not emulated,
// p is a prefix and e the 0F escape (covered on their own).
const char* const kOneByteMap[16] = {
    "xxxxxxxxxxxxxxxe",  // 0x
    "xxxxxxxxxxxxxxxx",  // 1x
    "xxxxxxpxxxxxxxpx",  // 2x
    "xxxxxxpxxxxxxxpx",  // 3x
    "xxxxxxxxxxxxxxxx",  // 4x
    "xxxxxxxxxxxxxxxx",  // 5x
    "xxxupppp"
    "xxxxxxxx",          // 6x: ARPL is no real-mode instruction
    "xxxxxxxxxxxxxxxx",  // 7x
    "xxxxxxxxxxxxxxxx",  // 8x
    "xxxxxxxxxxxxxxxx",  // 9x
    "xxxxxxxxxxxxxxxx",  // Ax
    "xxxxxxxxxxxxxxxx",  // Bx
    "xxxxxxxxxxxxxxxx",  // Cx
    "xxxxxxxx"
    "ssssssss",          // Dx: the x87 escapes' memory forms /0
    "xxxxxxxxxxxxxxxx",  // Ex
    "pxppxxxxxxxxxxxx",  // Fx
};

const char* const kTwoByteMap[16] = {
    "uxuuusxsxxuuuxuu",  // 0x: group 6, LAR and LSL are no real-mode instructions
    "ssssssss"
    "xxxxxxxx",  // 1x: SSE moves; the hint space
    "xxxx"
    "uuuu"
    "ssssssss",          // 2x
    "xxxsssuususuuuuu",  // 3x
    "xxxxxxxxxxxxxxxx",  // 4x CMOVcc
    "ssssssssssssssss",  // 5x
    "ssssssssssssssss",  // 6x
    "ssssssssssssssss",  // 7x
    "xxxxxxxxxxxxxxxx",  // 8x Jcc
    "xxxxxxxxxxxxxxxx",  // 9x SETcc
    "xxxxxxuuxxuxxxxx",  // Ax
    "xxxxxxxxsuuxxxxx",  // Bx: group 8 /0 is no instruction
    "xxsssssu"
    "xxxxxxxx",          // Cx: XADD; SSE; group 9 /0 is no instruction; BSWAP
    "ssssssssssssssss",  // Dx
    "ssssssssssssssss",  // Ex
    "sssssssssssssssu",  // Fx: UD0
};

struct MapSizes {
    const char* name;
    std::vector<u8> prefixes;
};

class EmuOpcodeMapTest : public EmuInsnTest {
protected:
    // 'x', 'u' or 's' for the bytes from a fresh real-mode state.
    char classify(const std::vector<u8>& bytes) {
        realMode();
        setSeg(&cpu.es, kData, 0x2000, false);
        for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = 0;
        cpu.gpr(kGuestRsp) = 0x100;
        cpu.eflags = 2;
        cpu.cr0 = cr0_;
        cpu.cr4 = 0;
        cpu.idtr = {0x3FF, 0};
        for (u32 a = 0; a < 0x200; a += 4) {
            put32(kData + a, 0);
            put32(kStack + a, 0);
        }
        raised().clear();
        stops = 0;
        std::vector<u8> full = bytes;
        full.insert(full.end(), 8, 0x00);
        exec(full);
        if (stops != 0) return 's';
        for (const RaisedException& r : raised())
            if (r.vector == kVectorUd) return 'u';
        return 'x';
    }
    u64 cr0_ = 0;
};

TEST_F(EmuOpcodeMapTest, EveryEntryAtEverySizeCombination) {
    cr0_ = cpu.cr0;
    const MapSizes sizes[] = {
        {"B", {}},
        {"C", {0x66}},
        {"D", {0x67}},
        {"A", {0x66, 0x67}},
    };
    for (const MapSizes& s : sizes) {
        for (u32 op = 0; op < 512; ++op) {
            const bool twoByte = op >= 256;
            const u8 b = static_cast<u8>(op);
            const char want = (twoByte ? kTwoByteMap : kOneByteMap)[b >> 4][b & 15];
            if (want == 'p' || want == 'e') continue;
            std::vector<u8> bytes = s.prefixes;
            if (twoByte) bytes.push_back(0x0F);
            bytes.push_back(b);
            bytes.push_back(0x00);
            EXPECT_EQ(classify(bytes), want) << "table " << s.name << (twoByte ? " 0F " : " ") << std::hex << op % 256;
        }
    }
}

struct FormCase {
    std::vector<u8> bytes;
    char want;  // as in the map
};

// The forms of the groups and escapes that the reg field or the second
// byte decides.
TEST_F(EmuOpcodeMapTest, GroupAndEscapeForms) {
    cr0_ = cpu.cr0;
    const FormCase cases[] = {
        {{0xFE, 0xD0}, 'u'},        // FE /2
        {{0xFE, 0x38}, 'u'},        // FE /7
        {{0xFF, 0x38}, 'u'},        // FF /7
        {{0xFF, 0xD8}, 'u'},        // CALL far with a register
        {{0xFF, 0x30}, 'x'},        // PUSH m16
        {{0xF6, 0xC8, 0x00}, 'x'},  // TEST's alias /1
        {{0xD0, 0xF0}, 'x'},        // SAL, the alias /6 of SHL
        {{0xC0, 0x30, 0x01}, 'x'},
        {{0x0F, 0xBA, 0x20, 0x01}, 'x'},  // BT /4
        {{0x0F, 0xBA, 0x10, 0x01}, 'u'},  // /2
        {{0x0F, 0x01, 0x28}, 'u'},        // group 7 /5
        {{0x0F, 0x01, 0xE0}, 'x'},        // SMSW AX
        {{0x0F, 0x01, 0xF0}, 'x'},        // LMSW AX
        {{0x0F, 0x01, 0x38}, 'x'},        // INVLPG
        {{0x0F, 0x01, 0xF8}, 'u'},        // SWAPGS outside 64-bit mode
        {{0x0F, 0x01, 0xC8}, 'u'},        // MONITOR
        {{0x0F, 0x01, 0xD8}, 'u'},        // VMRUN
        {{0x0F, 0x01, 0xD0}, 'u'},        // XGETBV with CR4.OSXSAVE clear
        {{0x0F, 0x01, 0xC1}, 'u'},        // VMCALL without a handler
        {{0x0F, 0x01, 0xF9}, 'x'},        // RDTSCP
        {{0x0F, 0xAE, 0x20}, 's'},        // XSAVE
        {{0x0F, 0xAE, 0xE8}, 's'},        // LFENCE
        {{0xDB, 0xE3}, 'x'},              // FNINIT
        {{0xDB, 0xE2}, 'x'},              // FNCLEX
        {{0xDB, 0xE4}, 'x'},              // FNSETPM, nothing to do
        {{0xDB, 0xE5}, 's'},
        {{0xDF, 0xE0}, 'x'},  // FNSTSW AX
        {{0xDF, 0xE1}, 's'},
        {{0xD9, 0x28}, 'x'},                    // FLDCW
        {{0xD9, 0x38}, 'x'},                    // FNSTCW
        {{0xD9, 0xC0}, 's'},                    // FLD ST0
        {{0xDD, 0x38}, 'x'},                    // FNSTSW m16
        {{0xD9, 0x20}, 'x'},                    // FLDENV
        {{0xD9, 0x30}, 'x'},                    // FNSTENV
        {{0xDD, 0x20}, 'x'},                    // FRSTOR
        {{0xDD, 0x30}, 'x'},                    // FNSAVE
        {{0xDD, 0x28}, 's'},                    // reserved
        {{0xDD, 0x00}, 's'},                    // FLD m64
        {{0x0F, 0x1F, 0x44, 0x00, 0x00}, 'x'},  // NOP r/m
    };
    for (const FormCase& c : cases) EXPECT_EQ(classify(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
}

TEST_F(EmuInsnTest, FnsetpmAndTheHintNopOnlyAdvance) {
    const u32 eax = 0x12345678;
    cpu.gpr(kGuestRax) = eax;
    exec({0xDB, 0xE4});
    EXPECT_EQ(ip(), 2u);
    // 0F 1F 84 00 disp16 ... with 16-bit addressing: ModR/M 84 is
    // [SI+disp16], five bytes in all; 67 makes it [ESP+EAX+disp32].
    exec({0x0F, 0x1F, 0x84, 0x00, 0x10});
    EXPECT_EQ(ip(), 7u);
    exec({0x67, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(ip(), 16u);
    EXPECT_EQ(reg(kGuestRax), eax);
    EXPECT_TRUE(raised().empty());
}

// ---- LOCK ----------------------------------------------------------------------------------

struct LockCase {
    const char* name;
    std::vector<u8> bytes;  // after F0, 32-bit code; [EBX] is DS:0x40
    bool allowed;
};

const LockCase kLockCases[] = {
    {"add mem,reg", {0x01, 0x03}, true},
    {"sbb mem8,reg", {0x18, 0x03}, true},
    {"xor mem,reg", {0x31, 0x03}, true},
    {"add reg,mem", {0x03, 0x03}, false},
    {"add to a register", {0x01, 0xC3}, false},
    {"cmp mem,reg", {0x39, 0x03}, false},
    {"group 1 add", {0x83, 0x03, 0x01}, true},
    {"group 1 cmp", {0x83, 0x3B, 0x01}, false},
    {"xchg", {0x87, 0x0B}, true},
    {"not", {0xF7, 0x13}, true},
    {"neg8", {0xF6, 0x1B}, true},
    {"test", {0xF7, 0x03, 0x01, 0x00, 0x00, 0x00}, false},
    {"inc8", {0xFE, 0x03}, true},
    {"dec", {0xFF, 0x0B}, true},
    {"push mem", {0xFF, 0x33}, false},
    {"bts", {0x0F, 0xAB, 0x03}, true},
    {"bt", {0x0F, 0xA3, 0x03}, false},
    {"btc imm", {0x0F, 0xBA, 0x3B, 0x01}, true},
    {"bt imm", {0x0F, 0xBA, 0x23, 0x01}, false},
    {"cmpxchg", {0x0F, 0xB1, 0x0B}, true},
    {"xadd", {0x0F, 0xC1, 0x0B}, true},
    {"xadd8", {0x0F, 0xC0, 0x0B}, true},
    {"xadd to a register", {0x0F, 0xC1, 0xC3}, false},
    {"cmpxchg8b", {0x0F, 0xC7, 0x0B}, true},
    {"lar", {0x0F, 0x02, 0x03}, false},
    {"mov", {0x89, 0x03}, false},
    {"nop", {0x90}, false},
    {"mov to a control register", {0x0F, 0x22, 0xC0}, false},
    {"behind 66", {0x66, 0x01, 0x03}, true},
};

class EmuLockTest : public EmuInsnTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(EmuLockTest, OnlyReadModifyWriteMemoryFormsTakeLock) {
    const LockCase& c = GetParam();
    protectedMode();
    // EAX equals the memory word, so that CMPXCHG writes too.
    cpu.gpr(kGuestRbx) = 0x40;
    cpu.gpr(kGuestRax) = 0x10;
    cpu.gpr(kGuestRcx) = 0x99;
    put32(kData + 0x40, 0x10);
    std::vector<u8> bytes = {0xF0};
    bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
    exec(bytes);
    if (c.allowed) {
        EXPECT_TRUE(raised().empty());
        EXPECT_EQ(ip(), bytes.size());
        EXPECT_NE(get32(kData + 0x40), 0x10u);
        return;
    }
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorUd);
    EXPECT_EQ(ip(), 0u);
    EXPECT_EQ(get32(kData + 0x40), 0x10u);
    EXPECT_EQ(reg(kGuestRax), 0x10u);
    EXPECT_EQ(cpu.lockPrefix, 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, EmuLockTest, ::testing::ValuesIn(kLockCases),
                         [](const auto& info) { return testName(info.param.name); });

// ---- Flag results --------------------------------------------------------------------------

struct FlagCase {
    const char* name;
    bool code32;
    std::vector<u8> bytes;
    u32 eax, ecx, edx, ebx;
    u32 flagsIn;  // arithmetic flags before
    u32 reg;      // the register that holds the result
    u32 value;    // its full 32 bits after
    u32 set;      // flags that must be 1
    u32 clear;    // flags that must be 0
};

constexpr u32 CF = kFlagCf, PF = kFlagPf, AF = kFlagAf, ZF = kFlagZf, SF = kFlagSf, OF = kFlagOf;
constexpr u32 EAX = kGuestRax, ECX = kGuestRcx, EDX = kGuestRdx;

// "16" and "32" name the code; 0x66 and 0x67 lead to the mixed sizes.
const FlagCase kFlagCases[] = {
    {"add al 1 to ff", false, {0x04, 0x01}, 0xFF, 0, 0, 0, 0, EAX, 0x00, CF | AF | ZF | PF, SF | OF},
    {"add al 1 to 7f", false, {0x04, 0x01}, 0x7F, 0, 0, 0, 0, EAX, 0x80, OF | SF | AF, CF | ZF | PF},
    {"sub al 1 from 0", false, {0x2C, 0x01}, 0x00, 0, 0, 0, 0, EAX, 0xFF, CF | AF | SF | PF, OF | ZF},
    {"sub al 1 from 80", false, {0x2C, 0x01}, 0x80, 0, 0, 0, 0, EAX, 0x7F, OF | AF, CF | SF | ZF | PF},
    {"adc al 0 to ff with cf", false, {0x14, 0x00}, 0xFF, 0, 0, 0, CF, EAX, 0x00, CF | AF | ZF | PF, SF | OF},
    {"16 66 adc eax ffffffff to 5 with cf",
     false,
     {0x66, 0x15, 0xFF, 0xFF, 0xFF, 0xFF},
     5,
     0,
     0,
     0,
     CF,
     EAX,
     5,
     CF | AF | PF,
     OF | ZF | SF},
    {"32 66 sbb ax 7fff from 0 with cf",
     true,
     {0x66, 0x1D, 0xFF, 0x7F},
     0xAAAA0000,
     0,
     0,
     0,
     CF,
     EAX,
     0xAAAA8000,
     CF | AF | SF | PF,
     OF | ZF},
    {"32 66 sbb ax ffff from 1234 with cf",
     true,
     {0x66, 0x1D, 0xFF, 0xFF},
     0x1234,
     0,
     0,
     0,
     CF,
     EAX,
     0x1234,
     CF | AF,
     OF | PF | ZF | SF},
    {"sbb al 0 from 0 with cf", false, {0x1C, 0x00}, 0, 0, 0, 0, CF, EAX, 0xFF, CF | AF | SF, OF | ZF},
    {"cmp equal", false, {0x3C, 0x42}, 0x42, 0, 0, 0, CF | AF | SF | OF, EAX, 0x42, ZF | PF, CF | AF | SF | OF},
    {"16 66 xor eax eax", false, {0x66, 0x33, 0xC0}, 0xDEADBEEF, 0, 0, 0, CF | OF | SF, EAX, 0, ZF | PF, CF | OF | SF},
    {"test 80 with ff", false, {0xA8, 0xFF}, 0x80, 0, 0, 0, CF | OF | ZF | PF, EAX, 0x80, SF, ZF | PF | CF | OF},
    {"add al al at 80", false, {0x00, 0xC0}, 0x80, 0, 0, 0, 0, EAX, 0, CF | OF | ZF, SF},
    {"ah operand", false, {0x00, 0xE0}, 0x0180, 0, 0, 0, 0, EAX, 0x0181, 0, CF | ZF},
    // Multiply and compare-exchange.
    {"32 66 imul ax cx 100 by 100", true, {0x66, 0x0F, 0xAF, 0xC1}, 0x100, 0x100, 0, 0, 0, EAX, 0, CF | OF, 0},
    {"32 66 imul ax cx -1 by -1", true, {0x66, 0x0F, 0xAF, 0xC1}, 0xFFFF, 0xFFFF, 0, 0, CF | OF, EAX, 1, 0, CF | OF},
    {"16 66 imul eax ecx overflows",
     false,
     {0x66, 0x0F, 0xAF, 0xC1},
     0x40000000,
     2,
     0,
     0,
     0,
     EAX,
     0x80000000,
     CF | OF,
     0},
    {"16 66 imul eax ecx to zero", false, {0x66, 0x0F, 0xAF, 0xC1}, 0x10000, 0x10000, 0, 0, 0, EAX, 0, CF | OF, 0},
    {"16 66 imul eax ecx 3 by -2",
     false,
     {0x66, 0x0F, 0xAF, 0xC1},
     3,
     0xFFFFFFFE,
     0,
     0,
     CF | OF,
     EAX,
     0xFFFFFFFA,
     0,
     CF | OF},
    {"32 66 imul ax bx by imm8 -1", true, {0x66, 0x6B, 0xC3, 0xFF}, 0, 0, 0, 0x8000, 0, EAX, 0x8000, CF | OF, 0},
    {"16 66 imul by imm32 reads four bytes",
     false,
     {0x66, 0x69, 0xC3, 0x02, 0x00, 0x01, 0x00},
     0,
     0,
     0,
     3,
     0,
     EAX,
     0x30006,
     0,
     CF | OF},
    {"16 66 cmpxchg ecx edx equal", false, {0x66, 0x0F, 0xB1, 0xD1}, 7, 7, 0x99, 0, 0, ECX, 0x99, ZF, 0},
    {"32 66 cmpxchg cx dx differs",
     true,
     {0x66, 0x0F, 0xB1, 0xD1},
     0x55550001,
     0x77770002,
     0x99,
     0,
     ZF,
     EAX,
     0x55550002,
     0,
     ZF},
    {"16 66 cmpxchg eax ecx always equal",
     false,
     {0x66, 0x0F, 0xB1, 0xC8},
     0x1234,
     0x5678,
     0,
     0,
     0,
     EAX,
     0x5678,
     ZF,
     0},
    // Group 1 and byte increment.
    {"32 83 add eax ff", true, {0x83, 0xC0, 0xFF}, 0, 0, 0, 0, 0, EAX, 0xFFFFFFFF, SF | PF, CF | OF | ZF | AF},
    {"32 83 sub eax 1 at 80000000", true, {0x83, 0xE8, 0x01}, 0x80000000, 0, 0, 0, 0, EAX, 0x7FFFFFFF, OF, CF | SF},
    {"32 81 add 80000000 twice",
     true,
     {0x81, 0xC0, 0x00, 0x00, 0x00, 0x80},
     0x80000000,
     0,
     0,
     0,
     0,
     EAX,
     0,
     CF | OF | ZF,
     0},
    {"16 66 81 reads a 32-bit immediate",
     false,
     {0x66, 0x81, 0xC0, 0x00, 0x00, 0x01, 0x00},
     1,
     0,
     0,
     0,
     0,
     EAX,
     0x10001,
     0,
     CF | ZF},
    {"32 66 81 reads a 16-bit immediate",
     true,
     {0x66, 0x81, 0xC0, 0x01, 0x00},
     0x1234FFFF,
     0,
     0,
     0,
     0,
     EAX,
     0x12340000,
     CF | ZF | AF,
     SF},
    {"adc al 80 with cf", false, {0x80, 0xD0, 0x80}, 0x80, 0, 0, 0, CF, EAX, 0x01, CF | OF, SF | ZF},
    {"82 is 80", false, {0x82, 0xD0, 0x80}, 0x80, 0, 0, 0, CF, EAX, 0x01, CF | OF, SF | ZF},
    {"sbb al ff with cf", false, {0x80, 0xD8, 0xFF}, 0x42, 0, 0, 0, CF, EAX, 0x42, CF | AF, ZF},
    {"inc al at 7f keeps cf", false, {0xFE, 0xC0}, 0x7F, 0, 0, 0, CF, EAX, 0x80, OF | AF | SF | CF, ZF},
    {"dec al at 0 keeps cf clear", false, {0xFE, 0xC8}, 0x00, 0, 0, 0, 0, EAX, 0xFF, AF | SF, OF | CF},
    {"32 ff dec eax to 0 keeps cf", true, {0xFF, 0xC8}, 1, 0, 0, 0, CF, EAX, 0, ZF | CF, SF},
    // Shifts and rotates.
    {"32 shl eax 21 counts 1", true, {0xC1, 0xE0, 0x21}, 0x40000001, 0, 0, 0, CF, EAX, 0x80000002, OF | SF, CF},
    {"32 shr eax cl 32 changes nothing",
     true,
     {0xD3, 0xE8},
     0x12345678,
     32,
     0,
     0,
     CF | ZF | OF,
     EAX,
     0x12345678,
     CF | ZF | OF,
     SF},
    {"32 shr eax cl 33 shifts once", true, {0xD3, 0xE8}, 0x12345679, 33, 0, 0, 0, EAX, 0x091A2B3C, CF, ZF},
    {"32 shr eax 1", true, {0xD1, 0xE8}, 0x80000001, 0, 0, 0, 0, EAX, 0x40000000, CF | OF, SF},
    {"32 shl eax 31", true, {0xC1, 0xE0, 0x1F}, 2, 0, 0, 0, 0, EAX, 0, CF | ZF, 0},
    {"32 rcr eax 1", true, {0xD1, 0xD8}, 1, 0, 0, 0, 0, EAX, 0, CF, OF},
    {"rol al 8", false, {0xC0, 0xC0, 0x08}, 0x81, 0, 0, 0, 0, EAX, 0x81, CF, 0},
    {"rcl al 9 with cf", false, {0xC0, 0xD0, 0x09}, 0x81, 0, 0, 0, CF, EAX, 0x81, CF, 0},
    {"16 sar ax 4", false, {0xC1, 0xF8, 0x04}, 0x8000, 0, 0, 0, CF, EAX, 0xF800, SF, CF},
    {"16 sar ax 20", false, {0xC1, 0xF8, 0x14}, 0x8000, 0, 0, 0, 0, EAX, 0xFFFF, CF | SF, 0},
    {"16 66 shl eax 16", false, {0x66, 0xC1, 0xE0, 0x10}, 0x00018001, 0, 0, 0, 0, EAX, 0x80010000, CF | SF, ZF},
    {"32 shld 1 sets of", true, {0x0F, 0xA4, 0xC8, 0x01}, 0x40000000, 0, 0, 0, CF, EAX, 0x80000000, OF, CF},
    {"32 shld 1 sets cf", true, {0x0F, 0xA4, 0xC8, 0x01}, 0xC0000000, 0, 0, 0, OF, EAX, 0x80000000, CF, OF},
    {"32 shrd ff counts 31", true, {0x0F, 0xAC, 0xC8, 0xFF}, 0x80000000, 1, 0, 0, CF, EAX, 3, 0, CF},
    {"32 shrd cl 4", true, {0x0F, 0xAD, 0xD0}, 0x12345678, 4, 0, 0, 0, EAX, 0x01234567, CF, 0},
    // Unary, multiply and divide.
    {"32 neg eax 80000000", true, {0xF7, 0xD8}, 0x80000000, 0, 0, 0, 0, EAX, 0x80000000, CF | OF | SF, ZF},
    {"neg al 1", false, {0xF6, 0xD8}, 1, 0, 0, 0, 0, EAX, 0xFF, CF | AF, OF},
    {"neg 0", false, {0xF6, 0xD8}, 0, 0, 0, 0, CF | AF, EAX, 0, ZF, CF | AF},
    {"32 mul ecx", true, {0xF7, 0xE1}, 0x10000, 0x10000, 0, 0, 0, EDX, 1, CF | OF, 0},
    {"16 mul cx keeps the upper halves",
     false,
     {0xF7, 0xE1},
     0xAAAA0100,
     0x0100,
     0xBBBB0000,
     0,
     0,
     EDX,
     0xBBBB0001,
     CF | OF,
     0},
    {"32 idiv ecx -7 by 2", true, {0xF7, 0xF9}, 0xFFFFFFF9, 2, 0xFFFFFFFF, 0, 0, EDX, 0xFFFFFFFF, 0, 0},
    {"idiv cl -7 by -2", false, {0xF6, 0xF9}, 0xFFF9, 0xFE, 0, 0, 0, EAX, 0xFF03, 0, 0},
    {"16 66 div ecx", false, {0x66, 0xF7, 0xF1}, 10, 3, 0, 0, 0, EDX, 1, 0, 0},
    // Bit tests and scans.
    {"32 bt eax ecx 40", true, {0x0F, 0xA3, 0xC8}, 5, 0x40, 0, 0, ZF | SF, EAX, 5, CF | ZF | SF, 0},
    {"32 bt imm 33", true, {0x0F, 0xBA, 0xE0, 0x21}, 2, 0, 0, 0, 0, EAX, 2, CF, 0},
    {"32 66 bt imm 33 is bit 1", true, {0x66, 0x0F, 0xBA, 0xE0, 0x21}, 2, 0, 0, 0, 0, EAX, 2, CF, 0},
    {"32 bsf f0", true, {0x0F, 0xBC, 0xC1}, 0, 0xF0, 0, 0, ZF, EAX, 4, 0, ZF},
    {"32 bsr f0", true, {0x0F, 0xBD, 0xC1}, 0, 0xF0, 0, 0, ZF, EAX, 7, 0, ZF},
    {"32 bsr 1", true, {0x0F, 0xBD, 0xC1}, 0x55, 1, 0, 0, 0, EAX, 0, 0, ZF},
    {"32 66 bsf of 0 keeps the destination",
     true,
     {0x66, 0x0F, 0xBC, 0xC1},
     0x1234,
     0xFFFF0000,
     0,
     0,
     0,
     EAX,
     0x1234,
     ZF,
     0},
    // The decimal adjusts added to the map.
    {"aaa adjusts", false, {0x37}, 0x010B, 0, 0, 0, 0, EAX, 0x0201, CF | AF, 0},
    {"aaa carries al into ah", false, {0x37}, 0x01FA, 0, 0, 0, 0, EAX, 0x0300, CF | AF, 0},
    {"aaa leaves a digit", false, {0x37}, 0x0105, 0, 0, 0, CF, EAX, 0x0105, 0, CF | AF},
    {"aam splits al", false, {0xD4, 0x0A}, 0x0063, 0, 0, 0, ZF, EAX, 0x0909, PF, ZF | SF},
    {"aam to zero", false, {0xD4, 0x10}, 0x1230, 0, 0, 0, 0, EAX, 0x0300, ZF | PF, SF},
    // XADD: the destination gets the sum, the source the old destination.
    {"32 xadd ecx eax sum", true, {0x0F, 0xC1, 0xC1}, 1, 0xFFFFFFFF, 0, 0, 0, ECX, 0, CF | ZF | AF | PF, SF | OF},
    {"32 xadd ecx eax old", true, {0x0F, 0xC1, 0xC1}, 1, 0xFFFFFFFF, 0, 0, 0, EAX, 0xFFFFFFFF, CF | ZF, SF},
    {"xadd al al leaves the sum", false, {0x0F, 0xC0, 0xC0}, 0x1280, 0, 0, 0, 0, EAX, 0x1200, CF | OF | ZF, SF},
    {"xadd ah bl", false, {0x0F, 0xC0, 0xDC}, 0x7F00, 0, 0, 1, 0, EAX, 0x8000, OF | SF | AF, CF | ZF},
    {"16 66 xadd eax ecx", false, {0x66, 0x0F, 0xC1, 0xC8}, 0x7FFFFFFF, 1, 0, 0, 0, EAX, 0x80000000, OF | SF, CF | ZF},
    {"32 66 xadd ax cx keeps the upper half",
     true,
     {0x66, 0x0F, 0xC1, 0xC8},
     0xAAAAFFFF,
     0x55550001,
     0,
     0,
     0,
     EAX,
     0xAAAA0000,
     CF | ZF | PF,
     OF | SF},
    {"32 66 xadd ax cx old into cx",
     true,
     {0x66, 0x0F, 0xC1, 0xC8},
     0xAAAAFFFF,
     0x55550001,
     0,
     0,
     0,
     ECX,
     0x5555FFFF,
     CF | ZF,
     SF},
    {"salc with cf", false, {0xD6}, 0x1234, 0, 0, 0, CF, EAX, 0x12FF, CF, 0},
    {"salc without cf", false, {0xD6}, 0x12FF, 0, 0, 0, ZF, EAX, 0x1200, ZF, CF},
};

class EmuFlagTest : public EmuInsnTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(EmuFlagTest, ResultAndFlags) {
    const FlagCase& c = GetParam();
    if (c.code32) protectedMode();
    cpu.gpr(kGuestRax) = c.eax;
    cpu.gpr(kGuestRcx) = c.ecx;
    cpu.gpr(kGuestRdx) = c.edx;
    cpu.gpr(kGuestRbx) = c.ebx;
    cpu.eflags = 2 | c.flagsIn;
    exec(c.bytes);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), c.bytes.size());
    EXPECT_EQ(reg(c.reg), c.value);
    EXPECT_EQ(cpu.eflags & c.set, c.set);
    EXPECT_EQ(cpu.eflags & c.clear, 0u);
}

INSTANTIATE_TEST_SUITE_P(Examples, EmuFlagTest, ::testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return testName(info.param.name); });

struct DivideFault {
    const char* name;
    bool code32;
    std::vector<u8> bytes;
    u32 eax, ecx, edx;
};

// A zero divisor, a quotient too wide for its register and the size's
// minimum divided by -1 raise #DE with every register, flag and IP as
// they were.
const DivideFault kDivideFaults[] = {
    {"32 div ecx by 0", true, {0xF7, 0xF1}, 5, 0, 7},
    {"32 div ecx overflows", true, {0xF7, 0xF1}, 0, 1, 1},
    {"div cl overflows", false, {0xF6, 0xF1}, 0x0100, 1, 0},
    {"32 idiv ecx by 0", true, {0xF7, 0xF9}, 1, 0, 0},
    {"32 idiv minimum by -1", true, {0xF7, 0xF9}, 0, 0xFFFFFFFF, 0x80000000},
    {"32 idiv -2^31 by -1", true, {0xF7, 0xF9}, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF},
    {"16 idiv cx -2^15 by -1", false, {0xF7, 0xF9}, 0x8000, 0xFFFF, 0xFFFF},
    {"32 66 idiv cx -2^31 by -1", true, {0x66, 0xF7, 0xF9}, 0, 0xFFFF, 0x8000},
    {"16 66 idiv ecx minimum by -1", false, {0x66, 0xF7, 0xF9}, 0, 0xFFFFFFFF, 0x80000000},
    {"idiv cl -128 by -1", false, {0xF6, 0xF9}, 0xFF80, 0xFF, 0},
    {"16 66 div ecx by 0", false, {0x66, 0xF7, 0xF1}, 9, 0, 0},
    {"aam 0", false, {0xD4, 0x00}, 0x1234, 0, 0},
};

class EmuDivideFaultTest : public EmuInsnTest, public ::testing::WithParamInterface<DivideFault> {};

TEST_P(EmuDivideFaultTest, RaisesDeAndChangesNothing) {
    const DivideFault& c = GetParam();
    if (c.code32) protectedMode();
    cpu.gpr(kGuestRax) = c.eax;
    cpu.gpr(kGuestRcx) = c.ecx;
    cpu.gpr(kGuestRdx) = c.edx;
    cpu.eflags = 2 | kFlagCf | kFlagZf;
    cpu.rip() = 0x40;
    exec(c.bytes);
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorDe);
    EXPECT_EQ(ip(), 0x40u);
    EXPECT_EQ(reg(kGuestRax), c.eax);
    EXPECT_EQ(reg(kGuestRcx), c.ecx);
    EXPECT_EQ(reg(kGuestRdx), c.edx);
    EXPECT_EQ(cpu.eflags, 2u | kFlagCf | kFlagZf);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmuDivideFaultTest, ::testing::ValuesIn(kDivideFaults),
                         [](const auto& info) { return testName(info.param.name); });

// ---- Stack, moves and conversions at the mixed sizes -------------------------------------

TEST_F(EmuInsnTest, PushesAtTheMixedSizesFollowTheStackWidth) {
    // 66 50 in 16-bit code on a 16-bit stack at SP = 0: four bytes at
    // SS:0xFFFC, SP 0xFFFC, ESP's upper half kept.
    cpu.gpr(kGuestRsp) = 0x77770000;
    cpu.gpr(kGuestRax) = 0xA1B2C3D4;
    exec({0x66, 0x50});
    EXPECT_EQ(reg(kGuestRsp), 0x7777FFFCu);
    EXPECT_EQ(get32(kStack + 0xFFFC), 0xA1B2C3D4u);
    // 66 58 pops it back through the wrap.
    cpu.gpr(kGuestRax) = 0;
    exec({0x66, 0x58});
    EXPECT_EQ(reg(kGuestRax), 0xA1B2C3D4u);
    EXPECT_EQ(reg(kGuestRsp), 0x77770000u);
    // 66 50 in 32-bit code on a 32-bit stack lowers ESP by 2.
    protectedMode();
    cpu.gpr(kGuestRsp) = 0x2000;
    exec({0x66, 0x50});
    EXPECT_EQ(reg(kGuestRsp), 0x1FFEu);
    EXPECT_EQ(get16(kStack + 0x1FFE), 0xC3D4u);
    // POP SP (66 5C) takes the popped word as the new SP.
    cpu.rip() = 0;
    cpu.gpr(kGuestRsp) = 0x1000;
    put16(kStack + 0x1000, 0x2000);
    exec({0x66, 0x5C});
    EXPECT_EQ(reg(kGuestRsp), 0x2000u);
    // 66 68 imm16 and 66 6A imm8 push two bytes.
    cpu.rip() = 0;
    exec({0x66, 0x6A, 0xFE});
    EXPECT_EQ(reg(kGuestRsp), 0x1FFEu);
    EXPECT_EQ(get16(kStack + 0x1FFE), 0xFFFEu);
    EXPECT_EQ(ip(), 3u);
}

TEST_F(EmuInsnTest, PushaAndPopaAtTheOtherOperandSize) {
    // 66 60 in 16-bit code: PUSHAD of eight doublewords on the 16-bit stack.
    for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = 0x11110000u * (n + 1) + n;
    cpu.gpr(kGuestRsp) = 0x0100;
    exec({0x66, 0x60});
    EXPECT_EQ(reg(kGuestRsp), 0x0100u - 32);
    EXPECT_EQ(get32(kStack + 0x100 - 4), 0x11110000u);           // EAX
    EXPECT_EQ(get32(kStack + 0x100 - 20), 0x0100u);              // the ESP before
    EXPECT_EQ(get32(kStack + 0x100 - 32), 0x11110000u * 8 + 7);  // EDI
    for (u32 n = 0; n < 8; ++n)
        if (n != kGuestRsp) cpu.gpr(n) = 0;
    exec({0x66, 0x61});
    EXPECT_EQ(reg(kGuestRsp), 0x0100u);
    EXPECT_EQ(reg(kGuestRdi), 0x11110000u * 8 + 7);
    EXPECT_EQ(reg(kGuestRax), 0x11110000u);
}

TEST_F(EmuInsnTest, PopfAtSixteenBitsKeepsTheUpperFlags) {
    protectedMode();
    cpu.eflags = 2 | kFlagRf | kFlagAf;
    cpu.gpr(kGuestRsp) = 0x100;
    put32(kStack + 0x100, 0xFFFF0000u | kFlagCf | 2);
    exec({0x66, 0x9D});
    EXPECT_EQ(cpu.eflags, 2u | kFlagRf | kFlagCf);
    EXPECT_EQ(reg(kGuestRsp), 0x102u);
}

TEST_F(EmuInsnTest, MovesAtTheMixedSizes) {
    // 66 8C D8 in 16-bit code: MOV EAX,DS zero-extends the selector.
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    exec({0x66, 0x8C, 0xD8});
    EXPECT_EQ(reg(kGuestRax), 0x2000u);
    // 66 8C 1E disp16: the memory form stores two bytes only.
    put32(kData + 0x80, 0xAAAAAAAA);
    exec({0x66, 0x8C, 0x1E, 0x80, 0x00});
    EXPECT_EQ(get32(kData + 0x80), 0xAAAA2000u);
    // XLAT with AL = 0x80 reads 128 bytes above [BX]; 67 makes it [EBX]
    // (DS with a limit beyond 64 KB).
    cpu.ds.effLimit = 0xFFFFF;
    cpu.gpr(kGuestRbx) = 0x10100;
    put8(kData + 0x0180, 0x5A);
    put8(kData + 0x10180, 0xA5);
    cpu.gpr(kGuestRax) = 0x80;
    exec({0xD7});
    EXPECT_EQ(reg(kGuestRax) & 0xFF, 0x5Au);
    cpu.gpr(kGuestRax) = 0x80;
    exec({0x67, 0xD7});
    EXPECT_EQ(reg(kGuestRax) & 0xFF, 0xA5u);
    // 66 A1 with 16-bit addressing: EAX from a 16-bit offset.
    put32(kData + 0x1234, 0x89ABCDEF);
    exec({0x66, 0xA1, 0x34, 0x12});
    EXPECT_EQ(reg(kGuestRax), 0x89ABCDEFu);
    // In 32-bit code 66 0F B7 and 66 0F B6 write AX only.
    protectedMode();
    cpu.gpr(kGuestRax) = 0x12345678;
    cpu.gpr(kGuestRcx) = 0xFFFFFF80;
    exec({0x66, 0x0F, 0xB7, 0xC1});
    EXPECT_EQ(reg(kGuestRax), 0x1234FF80u);
    exec({0x66, 0x0F, 0xBE, 0xC1});
    EXPECT_EQ(reg(kGuestRax), 0x1234FF80u);
    exec({0x66, 0x0F, 0xB6, 0xC1});
    EXPECT_EQ(reg(kGuestRax), 0x12340080u);
    // CMOVL at 16 bits writes only AX.
    cpu.eflags = 2 | kFlagSf;
    cpu.gpr(kGuestRcx) = 0xAAAABBBB;
    exec({0x66, 0x0F, 0x4C, 0xC1});
    EXPECT_EQ(reg(kGuestRax), 0x1234BBBBu);
}

TEST_F(EmuInsnTest, EnterAndLeaveAtTheMixedSizes) {
    // 66 C8 08 00 00 in 16-bit code: pushes EBP (4 bytes), EBP = SP.
    cpu.gpr(kGuestRsp) = 0x200;
    cpu.gpr(kGuestRbp) = 0xCAFE1234;
    exec({0x66, 0xC8, 0x08, 0x00, 0x00});
    EXPECT_EQ(get32(kStack + 0x1FC), 0xCAFE1234u);
    EXPECT_EQ(reg(kGuestRbp) & 0xFFFF, 0x1FCu);
    EXPECT_EQ(reg(kGuestRsp), 0x1FCu - 8);
    // 66 C9 restores EBP from the frame.
    exec({0x66, 0xC9});
    EXPECT_EQ(reg(kGuestRbp), 0xCAFE1234u);
    EXPECT_EQ(reg(kGuestRsp), 0x200u);
    // ENTER 0,33 nests as ENTER 0,1: one frame pointer pushed, then the copy.
    cpu.gpr(kGuestRbp) = 0x300;
    exec({0xC8, 0x00, 0x00, 0x21});
    EXPECT_EQ(reg(kGuestRsp), 0x200u - 4);
    EXPECT_EQ(get16(kStack + 0x1FE), 0x300u);
    EXPECT_EQ(get16(kStack + 0x1FC), 0x1FEu);
}

// ---- Strings -------------------------------------------------------------------------------

TEST_F(EmuInsnTest, RepStosbAt16BitAddressesWrapsStepByStep) {
    // 66 F3 AA (table C: counts in CX, stores at ES:DI) with DI = 0xFFFF.
    setSeg(&cpu.es, kData, 0x2000, false);
    cpu.gpr(kGuestRcx) = 0x55550003;
    cpu.gpr(kGuestRdi) = 0x4444FFFF;
    cpu.gpr(kGuestRax) = 0x7E;
    code({0x66, 0xF3, 0xAA});
    const u64 at[3] = {kData + 0xFFFF, kData + 0x0000, kData + 0x0001};
    for (u32 step = 0; step < 3; ++step) {
        run(1);
        EXPECT_EQ(get8(at[step]), 0x7Eu) << step;
        EXPECT_EQ(ip(), step < 2 ? 0u : 3u) << step;
    }
    EXPECT_EQ(reg(kGuestRdi), 0x44440002u);
    EXPECT_EQ(reg(kGuestRcx), 0x55550000u);
}

TEST_F(EmuInsnTest, RepMovswAt32BitAddressesUsesTheFullRegisters) {
    // 67 F3 A5 in 16-bit code (table D): ECX, ESI and EDI in 32 bits.
    setSeg(&cpu.es, kData, 0x2000, false);
    cpu.ds.effLimit = cpu.es.effLimit = 0xFFFFF;
    cpu.gpr(kGuestRcx) = 0x10002;
    cpu.gpr(kGuestRsi) = 0x10000;
    cpu.gpr(kGuestRdi) = 0x20000;
    put32(kData + 0x10000, 0x22221111);
    code({0x67, 0xF3, 0xA5});
    run(2);
    EXPECT_EQ(reg(kGuestRcx), 0x10000u);
    EXPECT_EQ(reg(kGuestRsi), 0x10004u);
    EXPECT_EQ(reg(kGuestRdi), 0x20004u);
    EXPECT_EQ(get32(kData + 0x20000), 0x22221111u);
    EXPECT_EQ(ip(), 0u);
}

TEST_F(EmuInsnTest, ADeliveryBetweenRepStepsReturnsToTheFirstPrefix) {
    // 66 F3 AB in 16-bit code: STOSD by CX. An interrupt delivered after
    // the first step pushes IP 0 (the 66), its handler's IRET comes back
    // and the remaining step completes the instruction.
    setSeg(&cpu.es, kData, 0x2000, false);
    cpu.gpr(kGuestRcx) = 2;
    cpu.gpr(kGuestRdi) = 0x40;
    cpu.gpr(kGuestRax) = 0x01020304;
    cpu.gpr(kGuestRsp) = 0x100;
    cpu.eflags = 2 | kFlagIf;
    cpu.idtr = {0x3FF, 0};
    // Vector 0x20 at 0x1000:0x0200, an IRET there.
    put16(0x20 * 4, 0x0200);
    put16(0x20 * 4 + 2, 0x1000);
    put8(kCode + 0x200, 0xCF);
    code({0x66, 0xF3, 0xAB});
    run(1);
    EXPECT_EQ(reg(kGuestRcx), 1u);
    ASSERT_TRUE(emuQueueInterrupt(&cpu, 0x20, 0));
    emuDeliverPending(&cpu);
    EXPECT_EQ(ip(), 0x200u);
    EXPECT_EQ(get16(kStack + 0xFA), 0u);  // the pushed IP
    run(1);                               // IRET
    EXPECT_EQ(ip(), 0u);
    run(1);
    EXPECT_EQ(ip(), 3u);
    EXPECT_EQ(reg(kGuestRcx), 0u);
    EXPECT_EQ(reg(kGuestRdi), 0x48u);
    EXPECT_EQ(get32(kData + 0x44), 0x01020304u);
}

TEST_F(EmuInsnTest, CompareAndScanStopWhereTheirConditionEnds) {
    // 67 F3 A6 in 16-bit code: REPE CMPSB by ECX, ESI and EDI. The fourth
    // pair differs: the step that compared it already counted it.
    setSeg(&cpu.es, kData, 0x2000, false);
    const char a[] = "abcXe";
    const char b[] = "abcYe";
    sim().writeBytes(kData + 0x10, a, 5);
    sim().writeBytes(kData + 0x20, b, 5);
    cpu.gpr(kGuestRcx) = 5;
    cpu.gpr(kGuestRsi) = 0x10;
    cpu.gpr(kGuestRdi) = 0x20;
    code({0x67, 0xF3, 0xA6});
    u32 steps = 0;
    while (ip() == 0 && steps < 10) {
        run(1);
        ++steps;
    }
    EXPECT_EQ(steps, 4u);
    EXPECT_EQ(ip(), 3u);
    EXPECT_EQ(reg(kGuestRcx), 1u);
    EXPECT_EQ(reg(kGuestRsi), 0x14u);
    EXPECT_EQ(cpu.eflags & kFlagZf, 0u);
    // 66 F2 AE: REPNE SCASB (the operand size does not matter for bytes)
    // stops at the first match.
    cpu.rip() = 0x40;
    cpu.gpr(kGuestRcx) = 5;
    cpu.gpr(kGuestRdi) = 0x20;
    cpu.gpr(kGuestRax) = 'c';
    code({0x66, 0xF2, 0xAE});
    for (u32 i = 0; i < 10 && ip() == 0x40; ++i) run(1);
    EXPECT_EQ(ip(), 0x43u);
    EXPECT_EQ(reg(kGuestRcx), 2u);
    EXPECT_EQ(reg(kGuestRdi), 0x23u);
    EXPECT_EQ(cpu.eflags & kFlagZf, kFlagZf);
}

TEST_F(EmuInsnTest, StringElementsAtTheMixedSizes) {
    setSeg(&cpu.es, kData, 0x2000, false);
    // 66 AD in 16-bit code with DF: LODSD, SI lowered by 4.
    cpu.eflags = 2 | kFlagDf;
    cpu.gpr(kGuestRsi) = 0x30;
    put32(kData + 0x30, 0xFEEDFACE);
    exec({0x66, 0xAD});
    EXPECT_EQ(reg(kGuestRax), 0xFEEDFACEu);
    EXPECT_EQ(reg(kGuestRsi), 0x2Cu);
    // A CS override on MOVSB reads CS:SI and still writes ES:DI.
    cpu.eflags = 2;
    cpu.gpr(kGuestRsi) = 0x300;
    cpu.gpr(kGuestRdi) = 0x50;
    put8(kCode + 0x300, 0xC5);
    put8(kData + 0x300, 0xD5);
    exec({0x2E, 0xA4});
    EXPECT_EQ(get8(kData + 0x50), 0xC5u);
    // F3 66 6D: REP INSD from a port no device claims stores all ones.
    cpu.rip() = 0x80;
    cpu.gpr(kGuestRcx) = 2;
    cpu.gpr(kGuestRdi) = 0x60;
    cpu.gpr(kGuestRdx) = 0x1234;
    code({0xF3, 0x66, 0x6D});
    run(2);
    EXPECT_EQ(ip(), 0x83u);
    EXPECT_EQ(get32(kData + 0x60), 0xFFFFFFFFu);
    EXPECT_EQ(get32(kData + 0x64), 0xFFFFFFFFu);
    EXPECT_EQ(reg(kGuestRdi), 0x68u);
    // F3 66 AB with CX = 0 does nothing and moves on.
    cpu.rip() = 0x90;
    exec({0xF3, 0x66, 0xAB});
    EXPECT_EQ(ip(), 0x93u);
    EXPECT_EQ(reg(kGuestRdi), 0x68u);
}

struct BitMemCase {
    const char* name;
    bool code32;
    std::vector<u8> bytes;  // the base is [EBX] or [BX], the offset EAX/AX
    u32 ebx, eax;
    u32 at;      // DS offset of the unit the bit is in
    u32 bit;     // its bit number there
    u32 bytes2;  // unit size
};

const BitMemCase kBitMemCases[] = {
    {"bts 40 is 8 bytes on", true, {0x0F, 0xAB, 0x03}, 0x100, 0x40, 0x108, 0, 4},
    {"bts -1 is bit 31 below", true, {0x0F, 0xAB, 0x03}, 0x1234, 0xFFFFFFFF, 0x1230, 31, 4},
    {"66 bts 10 is 2 bytes on", true, {0x66, 0x0F, 0xAB, 0x03}, 0x100, 0x10, 0x102, 0, 2},
    {"66 bts -32768 is 4096 bytes below", true, {0x66, 0x0F, 0xAB, 0x03}, 0x2000, 0xFFFF8000, 0x1000, 0, 2},
    {"bts imm 21 stays in the unit", true, {0x0F, 0xBA, 0x2B, 0x21}, 0x100, 0, 0x100, 1, 4},
    {"16 66 bts by eax with bx", false, {0x66, 0x0F, 0xAB, 0x07}, 0x10100, 0x41, 0x108, 1, 4},
    {"16 bts wraps in 64 KB", false, {0x0F, 0xAB, 0x07}, 0xFFFE, 0x20, 0x0002, 0, 2},
};

class EmuBitMemTest : public EmuInsnTest, public ::testing::WithParamInterface<BitMemCase> {};

TEST_P(EmuBitMemTest, SetsTheBitOfTheAddressedUnit) {
    const BitMemCase& c = GetParam();
    if (c.code32) protectedMode();
    cpu.gpr(kGuestRbx) = c.ebx;
    cpu.gpr(kGuestRax) = c.eax;
    exec(c.bytes);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), c.bytes.size());
    const u32 v = c.bytes2 == 4 ? get32(kData + c.at) : get16(kData + c.at);
    EXPECT_EQ(v, 1u << c.bit);
    EXPECT_EQ(cpu.eflags & kFlagCf, 0u);
    // Again: the bit is set now, CF tells.
    cpu.rip() = 0;
    exec(c.bytes);
    EXPECT_EQ(cpu.eflags & kFlagCf, kFlagCf);
}

INSTANTIATE_TEST_SUITE_P(Forms, EmuBitMemTest, ::testing::ValuesIn(kBitMemCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(EmuInsnTest, FarPointersBoundAndOffsetsAtTheMixedSizes) {
    // 66 C4 06 disp16 in 16-bit code: LES EAX with a 32-bit offset.
    put32(kData + 0x40, 0x12345678);
    put16(kData + 0x44, 0x4000);
    exec({0x66, 0xC4, 0x06, 0x40, 0x00});
    EXPECT_EQ(reg(kGuestRax), 0x12345678u);
    EXPECT_EQ(cpu.es.visibleSelector, 0x4000u);
    EXPECT_EQ(cpu.es.base, 0x40000u);
    // 67 A0 offset32: MOV AL from a 32-bit offset.
    put8(kData + 0x0123, 0x9C);
    exec({0x67, 0xA0, 0x23, 0x01, 0x00, 0x00});
    EXPECT_EQ(reg(kGuestRax) & 0xFF, 0x9Cu);
    // 66 62 06 disp16: BOUND EAX against two doublewords.
    put32(kData + 0x50, 0x10000);
    put32(kData + 0x54, 0x20000);
    cpu.gpr(kGuestRax) = 0x18000;
    exec({0x66, 0x62, 0x06, 0x50, 0x00});
    EXPECT_TRUE(raised().empty());
    cpu.gpr(kGuestRax) = 0x20001;
    cpu.rip() = 0x20;
    exec({0x66, 0x62, 0x06, 0x50, 0x00});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, 5u);
    EXPECT_EQ(ip(), 0x20u);
}

TEST_F(EmuInsnTest, MemoryOperandsAtTheMixedSizes) {
    // 66 01 00 in 16-bit code: ADD [BX+SI],EAX; BX + SI wraps to 0x0001.
    cpu.gpr(kGuestRbx) = 0xFFFF;
    cpu.gpr(kGuestRsi) = 0x0002;
    cpu.gpr(kGuestRax) = 0x01010101;
    put32(kData + 0x0001, 0x10203040);
    exec({0x66, 0x01, 0x00});
    EXPECT_EQ(get32(kData + 0x0001), 0x11213141u);
    EXPECT_EQ(ip(), 3u);
    // 67 03 43 10 in 16-bit code: ADD AX,[EBX+0x10] without a 64 KB wrap.
    cpu.ds.effLimit = 0xFFFFF;
    cpu.gpr(kGuestRbx) = 0x1FFF8;
    cpu.gpr(kGuestRax) = 0xAAAA0001;
    put16(kData + 0x20008, 0x0002);
    exec({0x67, 0x03, 0x43, 0x10});
    EXPECT_EQ(reg(kGuestRax), 0xAAAA0003u);
    EXPECT_EQ(ip(), 7u);
    // 66 69 47 10 imm32: the immediate follows the displacement.
    cpu.gpr(kGuestRbx) = 0x40;
    put32(kData + 0x50, 3);
    exec({0x66, 0x69, 0x47, 0x10, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(reg(kGuestRax), 0x30000u);
    EXPECT_EQ(ip(), 15u);
    // SETcc [BP+SI+disp8] and, behind 67, [EBP+disp8] write through SS.
    cpu.gpr(kGuestRbp) = 0x20;
    cpu.gpr(kGuestRsi) = 0x4;
    cpu.eflags = 2 | kFlagZf;
    exec({0x0F, 0x94, 0x42, 0x01});
    EXPECT_EQ(get8(kStack + 0x25), 1u);
    EXPECT_EQ(get8(kData + 0x25), 0u);
    exec({0x67, 0x0F, 0x94, 0x45, 0x02});
    EXPECT_EQ(get8(kStack + 0x22), 1u);
    EXPECT_EQ(get8(kData + 0x22), 0u);
    EXPECT_TRUE(raised().empty());
}

TEST_F(EmuInsnTest, XaddOnMemoryAtTheMixedSizes) {
    // 66 0F C1 /r in 16-bit code: a doubleword at [0x40].
    put32(kData + 0x40, 0x11111111);
    cpu.gpr(kGuestRcx) = 0x22222222;
    exec({0x66, 0x0F, 0xC1, 0x0E, 0x40, 0x00});
    EXPECT_EQ(get32(kData + 0x40), 0x33333333u);
    EXPECT_EQ(reg(kGuestRcx), 0x11111111u);
    // LOCK, a byte at [ESI] through 67: the carry out of the byte.
    cpu.gpr(kGuestRsi) = 0x41;
    cpu.gpr(kGuestRbx) = 0xFFFFFFCD;
    cpu.eflags = 2;
    exec({0xF0, 0x67, 0x0F, 0xC0, 0x1E});
    EXPECT_EQ(get32(kData + 0x40), 0x33330033u);
    EXPECT_EQ(reg(kGuestRbx), 0xFFFFFF33u);
    EXPECT_EQ(cpu.eflags & (kFlagCf | kFlagZf), kFlagCf | kFlagZf);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(ip(), 11u);
}

struct Cmpxchg8bCase {
    const char* name;
    u64 memory;
    u64 edxEax;
    u64 ecxEbx;
    u64 wantMemory;
    u64 wantEdxEax;
    bool zf;
};

const Cmpxchg8bCase kCmpxchg8bCases[] = {
    {"equal stores ecx ebx", 0x1111111122222222ull, 0x1111111122222222ull, 0x3333333344444444ull, 0x3333333344444444ull,
     0x1111111122222222ull, true},
    {"high half differs loads edx eax", 0x1111111122222222ull, 0x1111111022222222ull, 0x3333333344444444ull,
     0x1111111122222222ull, 0x1111111122222222ull, false},
    {"low half differs loads edx eax", 0x1111111122222222ull, 0x1111111122222223ull, 0x3333333344444444ull,
     0x1111111122222222ull, 0x1111111122222222ull, false},
};

class EmuCmpxchg8bTest : public EmuInsnTest, public ::testing::WithParamInterface<Cmpxchg8bCase> {};

TEST_P(EmuCmpxchg8bTest, ComparesEdxEaxWithTheQuadword) {
    const Cmpxchg8bCase& c = GetParam();
    // Plain, locked, and with 67 (ESI) and 66 (no effect on the size).
    const std::vector<u8> forms[] = {{0x0F, 0xC7, 0x0E, 0x50, 0x00},
                                     {0xF0, 0x0F, 0xC7, 0x0E, 0x50, 0x00},
                                     {0x66, 0x67, 0x0F, 0xC7, 0x0E}};
    for (const std::vector<u8>& f : forms) {
        SCOPED_TRACE(::testing::PrintToString(f));
        put64(kData + 0x50, c.memory);
        cpu.gpr(kGuestRax) = c.edxEax & 0xFFFFFFFF;
        cpu.gpr(kGuestRdx) = c.edxEax >> 32;
        cpu.gpr(kGuestRbx) = c.ecxEbx & 0xFFFFFFFF;
        cpu.gpr(kGuestRcx) = c.ecxEbx >> 32;
        cpu.gpr(kGuestRsi) = 0x50;
        cpu.eflags = 2 | kFlagCf | kFlagSf | (c.zf ? 0 : kFlagZf);
        cpu.rip() = 0;
        exec(f);
        ASSERT_TRUE(raised().empty());
        EXPECT_EQ(ip(), f.size());
        EXPECT_EQ(get64(kData + 0x50), c.wantMemory);
        EXPECT_EQ(static_cast<u64>(reg(kGuestRdx)) << 32 | reg(kGuestRax), c.wantEdxEax);
        EXPECT_EQ((cpu.eflags & kFlagZf) != 0, c.zf);
        EXPECT_EQ(cpu.eflags & (kFlagCf | kFlagSf), kFlagCf | kFlagSf);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EmuCmpxchg8bTest, ::testing::ValuesIn(kCmpxchg8bCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(EmuInsnTest, Group9OtherFormsRaiseUd) {
    // The register form of /1 and the memory form of /0.
    for (const std::vector<u8>& f :
         {std::vector<u8>{0x0F, 0xC7, 0xC8}, std::vector<u8>{0x0F, 0xC7, 0x06, 0x50, 0x00}}) {
        SCOPED_TRACE(::testing::PrintToString(f));
        raised().clear();
        put64(kData + 0x50, 0x55);
        cpu.gpr(kGuestRax) = 0x55;
        cpu.gpr(kGuestRdx) = 0;
        cpu.rip() = 0;
        exec(f);
        ASSERT_EQ(raised().size(), 1u);
        EXPECT_EQ(raised()[0].vector, kVectorUd);
        EXPECT_EQ(ip(), 0u);
        EXPECT_EQ(get64(kData + 0x50), 0x55u);
    }
}

TEST_F(EmuInsnTest, CmovReadsItsSourceWhenTheConditionIsFalse) {
    // 66 67 0F 44 00: CMOVZ EAX,[EAX] with ZF clear, the operand beyond the
    // OS's memory: the read still happens and stops the OS.
    cpu.ds.effLimit = 0xFFFFFFFF;
    cpu.gpr(kGuestRax) = 0x7F000000;
    cpu.eflags = 2;
    exec({0x66, 0x67, 0x0F, 0x44, 0x00});
    EXPECT_EQ(ip(), 0u);
    EXPECT_EQ(reg(kGuestRax), 0x7F000000u);
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(errGetLast(), kErrGuestAddress);
}

// ---- Control transfer ----------------------------------------------------------------------

TEST_F(EmuInsnTest, LoopCountsInTheAddressSize) {
    // 66 E2 10 in 16-bit code (table C): CX from 1 to 0 ends the loop and
    // keeps ECX's upper half.
    cpu.gpr(kGuestRcx) = 0x00010001;
    exec({0x66, 0xE2, 0x10});
    EXPECT_EQ(reg(kGuestRcx), 0x00010000u);
    EXPECT_EQ(ip(), 3u);
    // 66 E2 10 in 32-bit code (table D): ECX 0x10000 counts to 0xFFFF and
    // jumps, to an IP cut to 16 bits.
    protectedMode();
    cpu.rip() = 0xFFF0;
    cpu.gpr(kGuestRcx) = 0x00010000;
    exec({0x66, 0xE2, 0x20});
    EXPECT_EQ(reg(kGuestRcx), 0x0000FFFFu);
    EXPECT_EQ(ip(), (0xFFF0u + 3 + 0x20) & 0xFFFF);
    // 67 E3 in 16-bit code tests ECX, not CX.
    realMode();
    cpu.gpr(kGuestRcx) = 0x10000;
    exec({0x67, 0xE3, 0x10});
    EXPECT_EQ(ip(), 3u);
    cpu.rip() = 0;
    exec({0xE3, 0x10});
    EXPECT_EQ(ip(), 0x12u);
}

TEST_F(EmuInsnTest, NearTransfersAtTheMixedSizes) {
    // 66 75 0E in 32-bit code at EIP 0xFFF0, taken: cut to 16 bits.
    protectedMode();
    cpu.rip() = 0xFFF0;
    cpu.eflags = 2;
    exec({0x66, 0x75, 0x0E});
    EXPECT_EQ(ip(), 0x0001u);
    // 67 E9 rel32 in 32-bit code keeps all 32 bits.
    cpu.rip() = 0x100;
    exec({0x67, 0xE9, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(ip(), 0x10106u);
    // 66 74 FD with ZF: the target is the prefix itself.
    realMode();
    cpu.eflags = 2 | kFlagZf;
    exec({0x66, 0x74, 0xFD});
    EXPECT_EQ(ip(), 0u);
    // 66 0F 84 rel32 in 16-bit code runs past 0xFFFF, where a 4 GB limit
    // cached from protected mode lets it.
    cpu.cs.effLimit = 0xFFFFFFFF;
    cpu.rip() = 0x10;
    exec({0x66, 0x0F, 0x84, 0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(static_cast<u32>(cpu.rip()), 0x10017u);
    // 66 E8 rel32 in 16-bit code pushes a 32-bit return IP.
    cpu.rip() = 0x20;
    cpu.gpr(kGuestRsp) = 0x100;
    exec({0x66, 0xE8, 0x10, 0x00, 0x00, 0x00});
    EXPECT_EQ(ip(), 0x36u);
    EXPECT_EQ(reg(kGuestRsp), 0xFCu);
    EXPECT_EQ(get32(kStack + 0xFC), 0x26u);
    // 66 C2 08 00: RET 8 on the 16-bit stack pops 4 bytes and wraps.
    cpu.gpr(kGuestRsp) = 0x8888FFF6;
    put32(kStack + 0xFFF6, 0x0040);
    exec({0x66, 0xC2, 0x08, 0x00});
    EXPECT_EQ(ip(), 0x40u);
    EXPECT_EQ(reg(kGuestRsp), 0x88880002u);
    // 66 FF /6 with a memory operand pushes the doubleword.
    cpu.gpr(kGuestRsp) = 0x100;
    put32(kData + 0x60, 0x13572468);
    exec({0x66, 0xFF, 0x36, 0x60, 0x00});
    EXPECT_EQ(get32(kStack + 0xFC), 0x13572468u);
    // 66 FF /2 through a register calls at 32 bits, pushing 4 bytes.
    cpu.rip() = 0x50;
    cpu.gpr(kGuestRax) = 0x0300;
    exec({0x66, 0xFF, 0xD0});
    EXPECT_EQ(ip(), 0x300u);
    EXPECT_EQ(get32(kStack + 0xF8), 0x53u);
}

TEST_F(EmuInsnTest, AFarJumpQueuesTheCsLoadThenTheJump) {
    // 66 EA run by the instruction layer alone, so that the events stay
    // in the ring: CS loaded (2), then the jump (1); with CR0.PE set
    // while the CPU is still in real mode the mode check (6) comes first.
    for (bool peSet : {false, true}) {
        SCOPED_TRACE(peSet);
        realMode();
        // With PE the selector names a code descriptor of the GDT.
        const u16 selector = peSet ? 0x08 : 0x3000;
        if (peSet) {
            cpu.cr0 |= 1;
            put64(0x60008, 0x00CF9A000000FFFFull);
            cpu.gdtr = {0x0F, 0x60000};
        }
        code({0x66, 0xEA, 0x78, 0x56, 0x00, 0x00, static_cast<u8>(selector), static_cast<u8>(selector >> 8)});
        emuEventRingReset(&cpu.eventRing);
        emuFetchCodeBytes(&cpu, &cpu.cs, 0);
        emuFetchBeginInsn(&cpu);
        cpu.opSize32 = cpu.addrSize32 = 0;
        emuExecute16(&cpu);
        const std::vector<u32> want = peSet ? std::vector<u32>{kEmuEvModeCheck, kEmuEvCsLoaded, kEmuEvJump}
                                            : std::vector<u32>{kEmuEvCsLoaded, kEmuEvJump};
        EXPECT_EQ(drainEvents(), want);
        EXPECT_EQ(ip(), 0x5678u);
        EXPECT_EQ(cpu.cs.visibleSelector, selector);
        EXPECT_EQ(cpu.opSize32, 0u);
        cpu.cr0 &= ~1ull;
    }
}

TEST_F(EmuInsnTest, FarTransfersWithTheOperandSizePrefix) {
    // 66 EA offset32 selector in real mode: CS = selector * 16, events 2
    // then 1.
    code({0x66, 0xEA, 0x34, 0x12, 0x00, 0x00, 0x00, 0x30});
    EmuEngine engine(&cpu);
    execEngineRun(&engine, 1);
    EXPECT_EQ(cpu.cs.base, 0x30000u);
    EXPECT_EQ(cpu.cs.visibleSelector, 0x3000u);
    EXPECT_EQ(ip(), 0x1234u);
    // 66 9A in 16-bit code pushes CS and a 32-bit IP (eight bytes).
    realMode();
    cpu.gpr(kGuestRsp) = 0x100;
    code({0x66, 0x9A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10});
    run(1);
    EXPECT_EQ(reg(kGuestRsp), 0xF8u);
    EXPECT_EQ(get32(kStack + 0xF8), 8u);
    EXPECT_EQ(get16(kStack + 0xFC), 0x1000u);
    EXPECT_EQ(ip(), 0x10u);
    // 66 CB pops them back.
    code({0x66, 0xCB});
    run(1);
    EXPECT_EQ(ip(), 8u);
    EXPECT_EQ(reg(kGuestRsp), 0x100u);
    // 66 FF /5: JMP far through a 6-byte pointer.
    put32(kData + 0x70, 0x00000444);
    put16(kData + 0x74, 0x1000);
    cpu.rip() = 0;
    exec({0x66, 0xFF, 0x2E, 0x70, 0x00});
    EXPECT_EQ(ip(), 0x444u);
    // 66 CF: IRETD in real mode pops 12 bytes and keeps VM.
    cpu.gpr(kGuestRsp) = 0x100;
    put32(kStack + 0x100, 0x0022);
    put32(kStack + 0x104, 0x1000);
    put32(kStack + 0x108, 0x0002 | kFlagCf);
    cpu.eflags = 2 | kFlagVm;
    exec({0x66, 0xCF});
    EXPECT_EQ(ip(), 0x22u);
    EXPECT_EQ(reg(kGuestRsp), 0x10Cu);
    EXPECT_EQ(cpu.eflags & (kFlagVm | kFlagCf), kFlagVm | kFlagCf);
}

class EmuGdtTest : public EmuInsnTest {
protected:
    // A GDT at 0x60000: 1 code 32-bit, 2 data 32-bit, 3 code 16-bit,
    // 4 code ring 3, 5 data ring 3, 6 code conforming, 7 data read-only
    // ring 3, 8 execute-only code.
    void SetUp() override {
        EmuInsnTest::SetUp();
        const u64 d[] = {0,
                         0x00CF9A000000FFFFull,
                         0x00CF92000000FFFFull,
                         0x00009A000000FFFFull,
                         0x00CFFA000000FFFFull,
                         0x00CFF2000000FFFFull,
                         0x00CF9E000000FFFFull,
                         0x00CFF0000000FFFFull,
                         0x00CF98000000FFFFull};
        for (u32 i = 0; i < 9; ++i) put64(0x60000 + 8 * i, d[i]);
        cpu.gdtr = {static_cast<u16>(9 * 8 - 1), 0x60000};
        cpu.cr0 |= 1;
        cpu.mode = kEmuModeProtected;
    }
};

TEST_F(EmuGdtTest, IretdFromSixteenBitCodeReturnsToAnOuterLevel) {
    // 16-bit ring-0 code, flat 32-bit stack: 66 CF pops EIP, CS, EFLAGS,
    // ESP and SS as doublewords and lands in ring 3.
    setSeg(&cpu.cs, 0, 0x18, false);
    cpu.cs.dpl = 0;
    setSeg(&cpu.ss, 0, 0x10, true);
    setSeg(&cpu.ds, 0, 0x10, true);
    cpu.rip() = 0x8000;
    cpu.gpr(kGuestRsp) = 0x9000;
    put32(0x9000, 0x00012345);
    put32(0x9004, 0x23);
    put32(0x9008, 0x2 | kFlagCf);
    put32(0x900C, 0x7000);
    put32(0x9010, 0x2B);
    sim().writeBytes(0x8000, std::vector<u8>{0x66, 0xCF}.data(), 2);
    run(1);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(cpu.cs.visibleSelector, 0x23u);
    EXPECT_EQ(cpu.ss.visibleSelector, 0x2Bu);
    EXPECT_EQ(reg(kGuestRsp), 0x7000u);
    EXPECT_EQ(ip(), 0x12345u);
    EXPECT_EQ(cpu.eflags & kFlagCf, kFlagCf);
}

// IRET at both frame widths in protected mode: 66 CF in 32-bit code and CF
// in 16-bit code pop words, the other forms doublewords.
struct IretCase {
    const char* name;
    u16 cs;
    bool code32;
    u16 ss;
    bool stack32;
    u32 esp;
    u32 eflags;
    std::vector<u8> bytes;
    std::vector<u32> frame;  // at the instruction's operand size
    u16 wantCs;
    u16 wantSs;
    u32 wantEsp;
    u32 wantEip;
    u32 wantEflags;
    u32 gpCode;  // nonzero: #GP with this code, nothing changed
};

constexpr u32 kAc = 1u << 18;

// clang-format off
const IretCase kIretCases[] = {
    {"32-bit code 66 iret same level keeps the upper flags", 0x08, true, 0x10, true, 0x9000, 2 | kAc, {0x66, 0xCF},
     {0x1234, 0x08, 0x3203}, 0x08, 0x10, 0x9006, 0x1234, kAc | 0x3203, 0},
    {"32-bit code 66 iret to ring 3 with a 16-bit stack", 0x08, true, 0x58, false, 0xABCD9000, 2, {0x66, 0xCF},
     {0x0100, 0x53, 0x0202, 0x7FF0, 0x4B}, 0x53, 0x4B, 0xABCD7FF0, 0x100, 0x0202, 0},
    {"32-bit code 66 iret to ring 3 with a 32-bit stack", 0x08, true, 0x58, false, 0xABCD9000, 2, {0x66, 0xCF},
     {0x0100, 0x23, 0x0202, 0x7FF0, 0x2B}, 0x23, 0x2B, 0x7FF0, 0x100, 0x0202, 0},
    {"16-bit code iret pops words", 0x18, false, 0x10, true, 0x9000, 2 | kAc, {0xCF}, {0x0040, 0x18, 0x0003}, 0x18,
     0x10, 0x9006, 0x40, kAc | 0x0003, 0},
    {"16-bit code 66 iret pops doublewords", 0x18, false, 0x10, true, 0x9000, 2, {0x66, 0xCF},
     {0x00012345, 0x08, kAc | 0x0003}, 0x08, 0x10, 0x900C, 0x12345, kAc | 0x0003, 0},
    {"16-bit ring 3 iret keeps iopl and if", 0x53, false, 0x4B, false, 0x9000, 2, {0xCF}, {0x0010, 0x53, 0x3203},
     0x53, 0x4B, 0x9006, 0x10, 0x0003, 0},
    {"16-bit iret to an inner level is gp", 0x53, false, 0x4B, false, 0x9000, 2, {0xCF}, {0x0010, 0x08, 0x0002},
     0x53, 0x4B, 0x9000, 0x8000, 2, 0x08},
};
// clang-format on

class EmuSixteenBitGdtTest : public EmuGdtTest {
protected:
    // Besides the fixture's table: 9 data 16-bit ring 3, 10 code 16-bit
    // ring 3, 11 data 16-bit ring 0.
    void SetUp() override {
        EmuGdtTest::SetUp();
        put64(0x60000 + 8 * 9, 0x0000F2000000FFFFull);
        put64(0x60000 + 8 * 10, 0x0000FA000000FFFFull);
        put64(0x60000 + 8 * 11, 0x000092000000FFFFull);
        cpu.gdtr = {static_cast<u16>(12 * 8 - 1), 0x60000};
    }
};

class EmuIretTest : public EmuSixteenBitGdtTest, public ::testing::WithParamInterface<IretCase> {};

TEST_P(EmuIretTest, PopsTheFrameOfItsOperandSize) {
    const IretCase& c = GetParam();
    setSeg(&cpu.cs, 0, c.cs, c.code32);
    cpu.cs.dpl = c.cs & 3u;
    setSeg(&cpu.ss, 0, c.ss, c.stack32);
    setSeg(&cpu.ds, 0, 0x10, true);
    cpu.eflags = c.eflags;
    cpu.rip() = 0x8000;
    cpu.gpr(kGuestRsp) = c.esp;
    const u32 width = c.code32 == (c.bytes.size() == 1) ? 4 : 2;
    for (u32 i = 0; i < c.frame.size(); ++i) sim().writeBytes(0x9000 + width * i, &c.frame[i], width);
    sim().writeBytes(0x8000, c.bytes.data(), c.bytes.size());
    run(1);
    if (c.gpCode != 0) {
        ASSERT_EQ(raised().size(), 1u);
        EXPECT_EQ(raised()[0].vector, kVectorGp);
        EXPECT_EQ(raised()[0].errorCode, c.gpCode);
    } else {
        EXPECT_TRUE(raised().empty());
    }
    EXPECT_EQ(cpu.cs.visibleSelector, c.wantCs);
    EXPECT_EQ(cpu.ss.visibleSelector, c.wantSs);
    EXPECT_EQ(reg(kGuestRsp), c.wantEsp);
    EXPECT_EQ(ip(), c.wantEip);
    EXPECT_EQ(cpu.eflags, c.wantEflags);
    EXPECT_EQ(stops, 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, EmuIretTest, ::testing::ValuesIn(kIretCases),
                         [](const auto& info) { return testName(info.param.name); });

// A return to an outer level nulls ES, DS, FS and GS that hold a data or
// non-conforming code segment more privileged than the new level.
struct OuterDataCase {
    const char* name;
    std::vector<u8> bytes;   // in 32-bit ring-0 code, flat 32-bit stack
    std::vector<u32> frame;  // at the instruction's operand size
    u32 width;
    bool outer;
};

const OuterDataCase kOuterDataCases[] = {
    {"iretd to ring 3", {0xCF}, {0x100, 0x23, 0x202, 0x7000, 0x2B}, 4, true},
    {"66 iret to ring 3", {0x66, 0xCF}, {0x100, 0x53, 0x202, 0x7FF0, 0x4B}, 2, true},
    {"retf to ring 3", {0xCB}, {0x100, 0x23, 0x7000, 0x2B}, 4, true},
    {"66 retf to ring 3", {0x66, 0xCB}, {0x100, 0x53, 0x7FF0, 0x4B}, 2, true},
    {"iretd at the same level", {0xCF}, {0x100, 0x08, 0x202}, 4, false},
};

class EmuOuterDataTest : public EmuSixteenBitGdtTest, public ::testing::WithParamInterface<OuterDataCase> {};

TEST_P(EmuOuterDataTest, NullsTheMorePrivilegedDataSegments) {
    const OuterDataCase& c = GetParam();
    setSeg(&cpu.cs, 0, 0x08, true);
    cpu.cs.dpl = 0;
    setSeg(&cpu.ss, 0, 0x10, true);
    cpu.gpr(kGuestRsp) = 0x9000;
    cpu.rip() = 0x8000;
    cpu.eflags = 2;
    // DS ring-0 data, ES ring-3 data, FS ring-0 conforming code, GS null.
    setSeg(&cpu.ds, 0, 0x10, true);
    cpu.ds.accessRights = 0x93;
    setSeg(&cpu.es, 0, 0x2B, true);
    cpu.es.dpl = 3;
    cpu.es.accessRights = 0xF3;
    setSeg(&cpu.fs, 0, 0x30, true);
    cpu.fs.accessRights = 0x9F;
    setSeg(&cpu.gs, 0, 0x00, true);
    for (u32 i = 0; i < c.frame.size(); ++i) sim().writeBytes(0x9000 + c.width * i, &c.frame[i], c.width);
    sim().writeBytes(0x8000, c.bytes.data(), c.bytes.size());
    run(1);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), 0x100u);
    EXPECT_EQ(cpu.cs.visibleSelector & 3u, c.outer ? 3u : 0u);
    EXPECT_EQ(cpu.ds.visibleSelector, c.outer ? 0u : 0x10u);
    // A nulled register is unusable to the virtual CPUs too.
    EXPECT_EQ(cpu.ds.accessRights & kSegAttrPresent, c.outer ? 0u : kSegAttrPresent);
    EXPECT_EQ(cpu.es.visibleSelector, 0x2Bu);
    EXPECT_EQ(cpu.fs.visibleSelector, 0x30u);
    EXPECT_EQ(cpu.gs.visibleSelector, 0u);
}

INSTANTIATE_TEST_SUITE_P(Returns, EmuOuterDataTest, ::testing::ValuesIn(kOuterDataCases),
                         [](const auto& info) { return testName(info.param.name); });

struct VerifyCase {
    const char* name;
    u16 selector;
    u32 cpl;
    bool readable;
    bool writable;
};

const VerifyCase kVerifyCases[] = {
    {"ring 0 data", 0x10, 0, true, true},
    {"ring 0 code", 0x08, 0, true, false},
    {"null", 0x00, 0, false, false},
    {"beyond the table", 0x48, 0, false, false},
    {"ring 0 data from ring 3", 0x10, 3, false, false},
    {"ring 3 data from ring 3", 0x2B, 3, true, true},
    {"rpl above dpl", 0x13, 0, false, false},
    {"conforming code from ring 3", 0x33, 3, true, false},
    {"read-only data", 0x3B, 3, true, false},
    {"execute-only code", 0x40, 0, false, false},
};

class EmuVerifyTest : public EmuGdtTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(EmuVerifyTest, VerrAndVerwSetZf) {
    const VerifyCase& c = GetParam();
    setSeg(&cpu.cs, kCode, c.cpl == 0 ? 0x08 : 0x23, true);
    cpu.cs.dpl = c.cpl;
    setSeg(&cpu.ds, kData, 0x10, true);
    setSeg(&cpu.ss, kStack, 0x10, true);
    cpu.gpr(kGuestRax) = 0xFFFF0000u | c.selector;
    cpu.eflags = 2 | kFlagZf | kFlagCf;
    exec({0x0F, 0x00, 0xE0});  // VERR AX
    EXPECT_EQ((cpu.eflags & kFlagZf) != 0, c.readable);
    EXPECT_EQ(cpu.eflags & kFlagCf, kFlagCf);
    cpu.eflags = 2;
    exec({0x0F, 0x00, 0xE8});  // VERW AX
    EXPECT_EQ((cpu.eflags & kFlagZf) != 0, c.writable);
    EXPECT_TRUE(raised().empty());
}

INSTANTIATE_TEST_SUITE_P(Selectors, EmuVerifyTest, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return testName(info.param.name); });

struct LarLslCase {
    const char* name;
    u16 selector;
    u32 cpl;
    bool larOk;
    u32 lar;  // at 32 bits
    bool lslOk;
    u32 lsl;
};

// Entries 9-11 besides the fixture's: an available 32-bit TSS, a 32-bit
// call gate and a reserved system type.
const LarLslCase kLarLslCases[] = {
    {"ring 0 code page granular", 0x08, 0, true, 0x00C09A00, true, 0xFFFFFFFF},
    {"16-bit code byte granular", 0x18, 0, true, 0x00009A00, true, 0xFFFF},
    {"ring 3 data from ring 3", 0x2B, 3, true, 0x00C0F200, true, 0xFFFFFFFF},
    {"ring 0 data from ring 3", 0x10, 3, false, 0, false, 0},
    {"rpl above dpl", 0x13, 0, false, 0, false, 0},
    {"conforming code from ring 3", 0x33, 3, true, 0x00C09E00, true, 0xFFFFFFFF},
    {"tss", 0x48, 0, true, 0x00008900, true, 0x67},
    {"call gate only for lar", 0x50, 0, true, 0x00008C00, false, 0},
    {"reserved system type", 0x58, 0, false, 0, false, 0},
    {"null", 0x00, 0, false, 0, false, 0},
    {"beyond the table", 0x60, 0, false, 0, false, 0},
    {"ldt selector without an ldt", 0x0C, 0, false, 0, false, 0},
};

class EmuLarLslTest : public EmuGdtTest, public ::testing::WithParamInterface<LarLslCase> {
protected:
    void SetUp() override {
        EmuGdtTest::SetUp();
        put64(0x60000 + 8 * 9, 0x0000890000000067ull);
        put64(0x60000 + 8 * 10, 0x00008C0000080000ull);
        put64(0x60000 + 8 * 11, 0x0000800000000000ull);
        cpu.gdtr = {static_cast<u16>(12 * 8 - 1), 0x60000};
    }
};

TEST_P(EmuLarLslTest, ZfAndTheValueAtBothOperandSizes) {
    const LarLslCase& c = GetParam();
    setSeg(&cpu.cs, kCode, c.cpl == 0 ? 0x08 : 0x23, true);
    cpu.cs.dpl = c.cpl;
    setSeg(&cpu.ds, kData, 0x10, true);
    setSeg(&cpu.ss, kStack, 0x10, true);
    struct Form {
        std::vector<u8> bytes;  // ECX (CX) from AX
        bool ok;
        u32 value;
        u32 width;
    };
    const Form forms[] = {
        {{0x0F, 0x02, 0xC8}, c.larOk, c.lar, 4},
        {{0x0F, 0x03, 0xC8}, c.lslOk, c.lsl, 4},
        {{0x66, 0x0F, 0x02, 0xC8}, c.larOk, c.lar, 2},
        {{0x66, 0x0F, 0x03, 0xC8}, c.lslOk, c.lsl, 2},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(::testing::PrintToString(f.bytes));
        cpu.gpr(kGuestRax) = 0xFFFF0000u | c.selector;
        cpu.gpr(kGuestRcx) = 0xDEADBEEF;
        cpu.eflags = 2 | kFlagCf | (f.ok ? 0 : kFlagZf);
        cpu.rip() = 0;
        exec(f.bytes);
        ASSERT_TRUE(raised().empty());
        EXPECT_EQ(ip(), f.bytes.size());
        EXPECT_EQ((cpu.eflags & kFlagZf) != 0, f.ok);
        EXPECT_EQ(cpu.eflags & kFlagCf, kFlagCf);
        const u32 want = !f.ok ? 0xDEADBEEF : f.width == 4 ? f.value : 0xDEAD0000u | (f.value & 0xFFFF);
        EXPECT_EQ(reg(kGuestRcx), want);
    }
    // The selector from memory.
    put16(kData + 0x30, c.selector);
    cpu.gpr(kGuestRcx) = 0xDEADBEEF;
    cpu.rip() = 0;
    exec({0x0F, 0x02, 0x0D, 0x30, 0x00, 0x00, 0x00});
    EXPECT_EQ(reg(kGuestRcx), c.larOk ? c.lar : 0xDEADBEEF);
}

INSTANTIATE_TEST_SUITE_P(Selectors, EmuLarLslTest, ::testing::ValuesIn(kLarLslCases),
                         [](const auto& info) { return testName(info.param.name); });

TEST_F(EmuGdtTest, LarAndLslRaiseUdInVirtual8086Mode) {
    setSeg(&cpu.cs, kCode, 0x1000, false);
    cpu.cs.dpl = 3;
    cpu.eflags = 2 | kFlagVm;
    cpu.gpr(kGuestRcx) = 0x1234;
    for (u8 op : {0x02, 0x03}) {
        raised().clear();
        cpu.rip() = 0;
        exec({0x0F, op, 0xC8});
        ASSERT_EQ(raised().size(), 1u);
        EXPECT_EQ(raised()[0].vector, kVectorUd);
        EXPECT_EQ(reg(kGuestRcx), 0x1234u);
    }
}

TEST_F(EmuGdtTest, SldtAndStrToARegisterTakeTheOperandSize) {
    setSeg(&cpu.cs, kCode, 0x08, true);
    setSeg(&cpu.ds, kData, 0x10, true);
    cpu.ldtr.visibleSelector = 0x0050;
    cpu.tr.selector = 0x0030;
    // 32-bit code: the selector zero-extended into EAX.
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    exec({0x0F, 0x00, 0xC0});
    EXPECT_EQ(reg(kGuestRax), 0x50u);
    cpu.gpr(kGuestRcx) = 0xFFFFFFFF;
    exec({0x0F, 0x00, 0xC9});
    EXPECT_EQ(reg(kGuestRcx), 0x30u);
    // 66: AX only.
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    exec({0x66, 0x0F, 0x00, 0xC0});
    EXPECT_EQ(reg(kGuestRax), 0xFFFF0050u);
    // Memory takes two bytes at either size.
    put32(kData + 0x20, 0xAAAAAAAA);
    exec({0x0F, 0x00, 0x0D, 0x20, 0x00, 0x00, 0x00});
    EXPECT_EQ(get32(kData + 0x20), 0xAAAA0030u);
    EXPECT_TRUE(raised().empty());
}

TEST_F(EmuGdtTest, GroupSixUndefinedFormsAndRealModeRaiseUd) {
    setSeg(&cpu.cs, kCode, 0x08, true);
    setSeg(&cpu.ds, kData, 0x10, true);
    for (u8 modrm : {0xF0, 0xF8}) {
        raised().clear();
        exec({0x0F, 0x00, modrm});
        ASSERT_EQ(raised().size(), 1u);
        EXPECT_EQ(raised()[0].vector, kVectorUd);
    }
    raised().clear();
    cpu.cr0 &= ~1ull;
    cpu.mode = kEmuModeReal;
    exec({0x0F, 0x00, 0xE0});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorUd);
}

// ---- System instructions -------------------------------------------------------------------

TEST_F(EmuInsnTest, LidtAndLgdtInRealModeTakeTheBaseByOperandSize) {
    // Without 66 the base has 24 bits; with 66 all 32.
    const u8 image[6] = {0xFF, 0x03, 0x78, 0x56, 0x34, 0x12};
    sim().writeBytes(kData + 0x40, image, 6);
    exec({0x0F, 0x01, 0x1E, 0x40, 0x00});  // lidt [0x40]
    EXPECT_EQ(cpu.idtr.limit, 0x03FFu);
    EXPECT_EQ(cpu.idtr.base, 0x345678u);
    exec({0x66, 0x0F, 0x01, 0x1E, 0x40, 0x00});
    EXPECT_EQ(cpu.idtr.base, 0x12345678u);
    exec({0x0F, 0x01, 0x16, 0x40, 0x00});  // lgdt [0x40]
    EXPECT_EQ(cpu.gdtr.limit, 0x03FFu);
    EXPECT_EQ(cpu.gdtr.base, 0x345678u);
    exec({0x66, 0x0F, 0x01, 0x16, 0x40, 0x00});
    EXPECT_EQ(cpu.gdtr.base, 0x12345678u);
    // 67 addresses the image by [ESI] (DS with a limit beyond 64 KB).
    cpu.ds.effLimit = 0xFFFFF;
    cpu.gpr(kGuestRsi) = 0x10040;
    const u8 far[6] = {0x7F, 0x00, 0x00, 0x10, 0x00, 0x00};
    sim().writeBytes(kData + 0x10040, far, 6);
    exec({0x66, 0x67, 0x0F, 0x01, 0x1E});
    EXPECT_EQ(cpu.idtr.limit, 0x7Fu);
    EXPECT_EQ(cpu.idtr.base, 0x1000u);
    EXPECT_TRUE(raised().empty());
}

TEST_F(EmuInsnTest, SgdtStoresLimitAndBase) {
    cpu.gdtr = {0x27, 0x12345678};
    exec({0x66, 0x0F, 0x01, 0x06, 0x50, 0x00});  // sgdt [0x50] at 32 bits
    const u64 stored = get64(kData + 0x50) & 0xFFFFFFFFFFFFull;
    EXPECT_EQ(stored, 0x123456780027ull);
    // Without 66 the processor stores the whole base as well.
    put64(kData + 0x50, 0);
    exec({0x0F, 0x01, 0x06, 0x50, 0x00});
    EXPECT_EQ(get64(kData + 0x50) & 0xFFFFFFFFFFFFull, 0x123456780027ull);
    // SMSW to a register at both operand sizes.
    cpu.cr0 = 0x60000011;
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    exec({0x0F, 0x01, 0xE0});
    EXPECT_EQ(reg(kGuestRax), 0xFFFF0011u);
    exec({0x66, 0x0F, 0x01, 0xE0});
    EXPECT_EQ(reg(kGuestRax), 0x60000011u);
}

TEST_F(EmuInsnTest, VmxInstructionsGoToTheirHandlersOrRaiseUd) {
    // No handler: #UD with IP on the first prefix.
    cpu.rip() = 0x30;
    exec({0x66, 0x0F, 0x01, 0xC1});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorUd);
    EXPECT_EQ(ip(), 0x30u);
    // A handler that completes VMCALL: the instruction is done.
    struct Seen {
        u32 code = 0;
    } seen;
    cpu.vmxInsnHandlers.add(
        [](EmuCpu*, void* ctx, void* record) -> u8 {
            auto* r = static_cast<EmuVmxInsn*>(record);
            static_cast<Seen*>(ctx)->code = r->code;
            r->advance = 1;
            return kEmuHandled;
        },
        &seen);
    raised().clear();
    exec({0x0F, 0x01, 0xC3});
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(seen.code, static_cast<u32>(kEmuVmresume));
    EXPECT_EQ(ip(), 0x33u);
}

TEST_F(EmuInsnTest, RdtscpGivesTheCounterAndTscAux) {
    cpu.msrAccess = [](void*, EmuCpu*, u32 number, bool write, u64* value) {
        if (number != 0xC0000103 || write) return false;
        *value = 0x0000000500000007ull;
        return true;
    };
    cpu.gpr(kGuestRcx) = 0xFFFFFFFF;
    exec({0x0F, 0x01, 0xF9});
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(cpu.gpr(kGuestRcx), 7u);
    EXPECT_EQ(ip(), 3u);
    // Under CR4.TSD ring 3 gets #GP(0).
    protectedMode();
    cpu.cs.dpl = 3;
    cpu.cr4 = 4;
    exec({0x0F, 0x01, 0xF9});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorGp);
}

TEST_F(EmuInsnTest, XgetbvIsUdUntilXsaveIsEnabled) {
    exec({0x0F, 0x01, 0xD0});
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorUd);
    // Enabled, it exists but is not emulated: only the OS stops.
    raised().clear();
    cpu.cr4 = 1u << 18;
    cpu.rip() = 0;
    exec({0x0F, 0x01, 0xD0});
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(errGetLast(), kErrEmuUnsupported);
}

TEST_F(EmuInsnTest, Int1RaisesDbBehindTheInstruction) {
    // Real mode: vector 1 at 0x1000:0x0300, return IP after F1.
    cpu.idtr = {0x3FF, 0};
    put16(4, 0x0300);
    put16(6, 0x1000);
    cpu.gpr(kGuestRsp) = 0x100;
    cpu.rip() = 0x10;
    code({0xF1});
    run(1);
    EXPECT_EQ(ip(), 0x300u);
    EXPECT_EQ(get16(kStack + 0xFA), 0x11u);
    EXPECT_EQ(get16(kStack + 0xFC), 0x1000u);
}

TEST_F(EmuInsnTest, X87EscapesFaultWithNmUnderEmOrTs) {
    for (u64 bit : {4ull, 8ull}) {
        for (const std::vector<u8>& c :
             {std::vector<u8>{0xD8, 0xC1}, std::vector<u8>{0xDA, 0x00}, std::vector<u8>{0xDC, 0xC1},
              std::vector<u8>{0xDE, 0xC9}, std::vector<u8>{0xD9, 0xC0}, std::vector<u8>{0xDD, 0x30},
              std::vector<u8>{0xDF, 0xE1}, std::vector<u8>{0xDB, 0xE5}}) {
            SCOPED_TRACE(::testing::PrintToString(c));
            raised().clear();
            stops = 0;
            cpu.cr0 |= bit;
            cpu.rip() = 0x20;
            exec(c);
            ASSERT_EQ(raised().size(), 1u);
            EXPECT_EQ(raised()[0].vector, kVectorNm);
            EXPECT_EQ(ip(), 0x20u);
            EXPECT_EQ(stops, 0u);
            cpu.cr0 &= ~bit;
        }
    }
}

TEST_F(EmuInsnTest, FldcwLoadsTheControlWordThatFnstcwStores) {
    put16(kData + 0x10, 0x0272);
    exec({0xD9, 0x2E, 0x10, 0x00});  // fldcw [0x10]
    exec({0xD9, 0x3E, 0x20, 0x00});  // fnstcw [0x20]
    EXPECT_EQ(get16(kData + 0x20), 0x0272u);
    // With 67 the operand is [EAX].
    cpu.gpr(kGuestRax) = 0x30;
    put16(kData + 0x30, 0x037F);
    exec({0x67, 0xD9, 0x28});
    exec({0xD9, 0x3E, 0x20, 0x00});
    EXPECT_EQ(get16(kData + 0x20), 0x037Fu);
    EXPECT_TRUE(raised().empty());
}

}  // namespace
