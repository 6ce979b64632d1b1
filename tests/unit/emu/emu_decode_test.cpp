// Prefixes, the opcode map, ModR/M and SIB effective addresses and register
// access, through whole instructions run by the engine.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kernel/error.h"
#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

struct EaCase {
    const char* name;
    bool big;                  // 32-bit code
    std::vector<u8> modrmEtc;  // bytes after the opcode
    u32 offset;                // expected effective offset
    bool stack;                // SS by default
};

// Registers of every case: EAX 0x10, ECX 0x20, EDX 0x30, EBX 0x1040,
// ESP 0x100, EBP 0x1FFFF, ESI 0x2, EDI 0x8.
void setRegs(EmuInsnTest*, EmuCpu* cpu) {
    const u32 v[8] = {0x10, 0x20, 0x30, 0x11040, 0x100, 0x1FFFF, 0x2, 0x8};
    for (u32 n = 0; n < 8; ++n) cpu->gpr(n) = v[n];
}

const EaCase kEaCases[] = {
    {"bx+si", false, {0x00}, 0x1042, false},
    {"bx+di+disp8", false, {0x41, 0x10}, 0x1058, false},
    {"bp+si wraps and uses ss", false, {0x02}, 0x0001, true},
    {"bp+di", false, {0x03}, 0x0007, true},
    {"si+disp8 negative", false, {0x44, 0xFE}, 0x0000, false},
    {"di+disp16", false, {0x85, 0x00, 0x10}, 0x1008, false},
    {"disp16 alone in ds", false, {0x06, 0x34, 0x12}, 0x1234, false},
    {"bp+disp8 in ss", false, {0x46, 0x01}, 0x0000, true},
    {"bx+disp16 wraps", false, {0x87, 0x00, 0xF0}, 0x0040, false},
    {"[eax]", true, {0x00}, 0x10, false},
    {"[ebp+disp8] in ss", true, {0x45, 0x01}, 0x20000, true},
    {"[disp32] in ds", true, {0x05, 0x78, 0x56, 0x34, 0x12}, 0x12345678, false},
    {"[esp] in ss", true, {0x04, 0x24}, 0x100, true},
    {"[esp+8]", true, {0x44, 0x24, 0x08}, 0x108, true},
    {"[disp32] through sib", true, {0x04, 0x25, 0x00, 0x10, 0x00, 0x00}, 0x1000, false},
    {"index 4 ignores the scale", true, {0x04, 0x65, 0x00, 0x10, 0x00, 0x00}, 0x1000, false},
    {"[esp+ecx*4]", true, {0x04, 0x8C}, 0x180, true},
    {"[ebp*1+disp32] in ds", true, {0x04, 0x2D, 0x01, 0x00, 0x00, 0x00}, 0x20000, false},
    {"[ebp+ebp*1+0] in ss", true, {0x44, 0x2D, 0x00}, 0x3FFFE, true},
    {"[eax+edx*8+disp32]", true, {0x84, 0xD0, 0x00, 0x01, 0x00, 0x00}, 0x290, false},
    {"[ecx+disp8] negative", true, {0x41, 0xF0}, 0x10, false},
};

class EaTest : public EmuInsnTest, public ::testing::WithParamInterface<EaCase> {};

// LEA gives the offset and the length; MOV from the same form shows the
// segment the form addresses through.
TEST_P(EaTest, OffsetSegmentAndLength) {
    const EaCase& c = GetParam();
    if (c.big) protectedMode();
    setRegs(this, &cpu);
    std::vector<u8> lea = {0x8D};
    lea.insert(lea.end(), c.modrmEtc.begin(), c.modrmEtc.end());
    // reg field 7 (EDI/DI) receives the result; it is not part of any form.
    lea[1] = static_cast<u8>(lea[1] | 7u << 3);
    exec(lea);
    const u32 mask = c.big ? 0xFFFFFFFFu : 0xFFFFu;
    EXPECT_EQ(reg(kGuestRdi) & mask, c.offset);
    EXPECT_EQ(ip(), lea.size());

    cpu.rip() = 0x100;
    setRegs(this, &cpu);
    // Offsets beyond the test memory cannot be read: only the ones inside.
    if (c.offset >= 0x40000) return;
    put32(kData + c.offset, 0xDDDDDDDD);
    put32(kStack + c.offset, 0x55555555);
    std::vector<u8> mov = lea;
    mov[0] = 0x8B;
    exec(mov);
    EXPECT_EQ(reg(kGuestRdi) & mask, (c.stack ? 0x55555555u : 0xDDDDDDDDu) & mask);
}

INSTANTIATE_TEST_SUITE_P(Forms, EaTest, ::testing::ValuesIn(kEaCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(EmuInsnTest, ASegmentOverrideAppliesToStackForms) {
    // 26 8B 46 00: mov ax, es:[bp+0].
    cpu.gpr(kGuestRbp) = 0x10;
    setSeg(&cpu.es, 0x40000, 0x4000, false);
    put16(0x40010, 0xE5E5);
    put16(kStack + 0x10, 0x5555);
    exec({0x26, 0x8B, 0x46, 0x00});
    EXPECT_EQ(reg(kGuestRax) & 0xFFFF, 0xE5E5u);
    EXPECT_EQ(cpu.segOverride, nullptr);
}

TEST_F(EmuInsnTest, TheLastSegmentPrefixWins) {
    // 2E 3E 8B 07: mov ax, ds:[bx].
    cpu.gpr(kGuestRbx) = 0x20;
    put16(kData + 0x20, 0xD5D5);
    put16(kCode + 0x20, 0xC5C5);
    exec({0x2E, 0x3E, 0x8B, 0x07});
    EXPECT_EQ(reg(kGuestRax) & 0xFFFF, 0xD5D5u);
    EXPECT_EQ(ip(), 4u);
}

struct SizeCase {
    const char* name;
    bool big;
    std::vector<u8> bytes;
    u32 eax;  // EAX after the load (it starts at 0xAAAAAAAA)
};

// Memory at DS:0x0008 holds 0x44332211, at DS:0x1040 0x88776655; BX =
// 0x1040, EDI = 8.
const SizeCase kSizeCases[] = {
    {"16-bit plain", false, {0x8B, 0x07}, 0xAAAA6655},
    {"16-bit 66 loads 32 bits", false, {0x66, 0x8B, 0x07}, 0x88776655},
    {"16-bit 66 66 is one 66", false, {0x66, 0x66, 0x8B, 0x07}, 0x88776655},
    {"16-bit 67 addresses by edi", false, {0x67, 0x8B, 0x07}, 0xAAAA2211},
    {"16-bit 66 67", false, {0x66, 0x67, 0x8B, 0x07}, 0x44332211},
    {"16-bit 67 66", false, {0x67, 0x66, 0x8B, 0x07}, 0x44332211},
    {"32-bit plain", true, {0x8B, 0x07}, 0x44332211},
    {"32-bit 66 loads ax from edi", true, {0x66, 0x8B, 0x07}, 0xAAAA2211},
    {"32-bit 67 addresses by bx", true, {0x67, 0x8B, 0x07}, 0x88776655},
};

class SizeTest : public EmuInsnTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTest, PrefixesPickOperandAndAddressSize) {
    const SizeCase& c = GetParam();
    if (c.big) protectedMode();
    cpu.gpr(kGuestRax) = 0xAAAAAAAA;
    cpu.gpr(kGuestRbx) = 0x1040;
    cpu.gpr(kGuestRdi) = 8;
    put32(kData + 8, 0x44332211);
    put32(kData + 0x1040, 0x88776655);
    exec(c.bytes);
    EXPECT_EQ(reg(kGuestRax), c.eax);
    EXPECT_EQ(ip(), c.bytes.size());
    // Nothing of the prefixes outlives the instruction.
    EXPECT_EQ(cpu.opSize32, c.big ? 1u : 0u);
    EXPECT_EQ(cpu.addrSize32, c.big ? 1u : 0u);
    EXPECT_EQ(cpu.repPrefix, 0u);
    EXPECT_EQ(cpu.lockPrefix, 0u);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, SizeTest, ::testing::ValuesIn(kSizeCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST_F(EmuInsnTest, AnInstructionBeyondFifteenBytesIsGp) {
    // Fourteen prefixes and a two-byte MOV: 16 bytes.
    std::vector<u8> bytes(14, 0x3E);
    bytes.push_back(0x89);
    bytes.push_back(0xC0);
    cpu.gpr(kGuestRax) = 1;
    exec(bytes);
    ASSERT_EQ(raised().size(), 1u);
    EXPECT_EQ(raised()[0].vector, kVectorGp);
    EXPECT_EQ(raised()[0].errorCode, 0u);
    EXPECT_EQ(ip(), 0u);
    EXPECT_EQ(cpu.segOverride, nullptr);
    EXPECT_EQ(stops, 0u);

    // Thirteen prefixes and the same MOV are exactly fifteen: it runs.
    raised().clear();
    cpu.rip() = 0x40;
    std::vector<u8> ok(13, 0x3E);
    ok.push_back(0x89);
    ok.push_back(0xC8);  // mov ax, cx
    cpu.gpr(kGuestRcx) = 0x77;
    exec(ok);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(reg(kGuestRax) & 0xFFFF, 0x77u);
    EXPECT_EQ(ip(), 0x40u + 15);

    // The bound falls inside the longest form, MOV dword [ESP+disp32],
    // imm32 (67 66 C7 84 24 disp32 imm32, 13 bytes with its two prefixes):
    // with two DS prefixes more it is 15 bytes and runs; with three it is
    // 16 and the immediate's last byte raises #GP with nothing written.
    for (const u32 ds : {2u, 3u}) {
        raised().clear();
        cpu.rip() = 0x80;
        cpu.gpr(kGuestRsp) = 0;
        sim().writeBytes(kData + 0x2000, "\0\0\0\0", 4);
        std::vector<u8> longest(ds, 0x3E);
        const u8 form[] = {0x67, 0x66, 0xC7, 0x84, 0x24, 0x00, 0x20, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
        longest.insert(longest.end(), form, form + sizeof form);
        exec(longest);
        u32 stored = 0;
        sim().readBytes(kData + 0x2000, &stored, 4);
        if (ds == 2) {
            EXPECT_TRUE(raised().empty());
            EXPECT_EQ(ip(), 0x80u + 15);
            EXPECT_EQ(stored, 0x12345678u);
        } else {
            ASSERT_EQ(raised().size(), 1u);
            EXPECT_EQ(raised()[0].vector, kVectorGp);
            EXPECT_EQ(ip(), 0x80u);
            EXPECT_EQ(stored, 0u);
        }
    }
}

TEST_F(EmuInsnTest, UnimplementedOpcodesStopTheOsAndInvalidFormsRaiseUd) {
    struct Case {
        std::vector<u8> bytes;
        bool ud;  // else the unsupported-instruction stop
    };
    const Case cases[] = {
        {{0x0F, 0xC2, 0xC0}, false}, {{0xD8, 0xC0}, false}, {{0xDA, 0xC0}, false},
        {{0x0F, 0x05}, false},       {{0x8D, 0xC0}, true},  // LEA with a register
        {{0xC5, 0xC0}, true},                               // LDS with a register
        {{0x8E, 0xC8}, true},                               // MOV CS
        {{0x8C, 0xF0}, true},                               // segment register 6
        {{0xC7, 0xC8, 0, 0}, true},  {{0x0F, 0x0B}, true},  // UD2
        {{0xFF, 0xF8}, true},                               // group 5 /7
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        raised().clear();
        stops = 0;
        cpu.rip() = 0x80;
        exec(c.bytes);
        EXPECT_EQ(ip(), 0x80u);
        if (c.ud) {
            ASSERT_EQ(raised().size(), 1u);
            EXPECT_EQ(raised()[0].vector, kVectorUd);
            EXPECT_EQ(stops, 0u);
        } else {
            EXPECT_TRUE(raised().empty());
            EXPECT_EQ(stops, 1u);
            EXPECT_EQ(errGetLast(), kErrEmuUnsupported);
        }
    }
}

TEST_F(EmuInsnTest, RegisterWritesKeepTheRestOfTheSlot) {
    cpu.gpr(kGuestRax) = 0x1122334455667788ull;
    cpu.gpr(kGuestRcx) = 0x99;
    cpu.gpr(kGuestRsp) = 0x0000AAAA12340000ull;
    exec({0x88, 0xCC});  // mov ah, cl
    EXPECT_EQ(cpu.gpr(kGuestRax), 0x1122334455669988ull);
    exec({0x89, 0xCC});  // mov sp, cx
    EXPECT_EQ(cpu.gpr(kGuestRsp), 0x0000AAAA12340099ull);
    protectedMode();
    cpu.gpr(kGuestRcx) = 0xFFFFFFFF;
    exec({0x89, 0xC8});  // mov eax, ecx
    EXPECT_EQ(cpu.gpr(kGuestRax), 0x11223344FFFFFFFFull);
}

}  // namespace
