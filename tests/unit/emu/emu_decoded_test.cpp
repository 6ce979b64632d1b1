// Decoded instructions: a loop's common forms are decoded once, yet code
// the guest rewrites runs its new bytes at the next pass, whatever wrote
// them, and an entry serves only the code size it was decoded for. Each
// case runs with the simulated machine's accesses watched (the checked
// copies) and unwatched (the kept windows' direct pointers).
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

// Real mode at CS base kCode, two passes (SI = 2) of:
//   00: 01 DA      add dx, bx         (29 DA sub dx, bx once rewritten)
//   02: 31 FF      xor di, di
//   04: B9 01 00   mov cx, 1
//   07: writer     six bytes that put AL (29) at CS:0
//   0D: 4E         dec si
//   0E: 75 F0      jnz 00
//   10: EB FE      jmp 10
// The first pass adds BX (5) to DX and rewrites the ADD, which is then a
// decoded entry; the second must subtract (or, with its ModR/M byte
// rewritten to CA, add CX, which is 1).
struct Writer {
    const char* name;
    std::vector<u8> bytes;
    bool esIsCode;  // ES (for STOS) or DS (for MOV [DI]) is the code segment
    u8 al = 0x29;
    u32 dx = 0;  // DX after the second pass
};
const Writer kWriters[] = {
    {"MOV with a CS override", {0x2E, 0xA2, 0x00, 0x00, 0x90, 0x90}, false},
    {"MOV with a CS override into the ModR/M byte", {0x2E, 0xA2, 0x01, 0x00, 0x90, 0x90}, false, 0xCA, 6},
    {"MOV [DI], AL as a decoded entry", {0x88, 0x05, 0x90, 0x90, 0x90, 0x90}, false},
    {"REP STOSB", {0xF3, 0xAA, 0x90, 0x90, 0x90, 0x90}, true},
};

std::vector<u8> rewritingLoop(const Writer& w) {
    std::vector<u8> b = {0x01, 0xDA, 0x31, 0xFF, 0xB9, 0x01, 0x00};
    b.insert(b.end(), w.bytes.begin(), w.bytes.end());
    b.insert(b.end(), {0x4E, 0x75, 0xF0, 0xEB, 0xFE});
    return b;
}

class EmuDecodedTest : public EmuInsnTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        EmuInsnTest::SetUp();
        if (GetParam()) {
            sim().onPhysRead = nullptr;
            sim().onPhysWrite = nullptr;
        }
    }
};

TEST_P(EmuDecodedTest, ADecodedInstructionTheGuestRewritesRunsItsNewBytes) {
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        realMode();
        if (w.name == kWriters[2].name) setSeg(&cpu.ds, kCode, 0x1000, false);
        if (w.esIsCode) setSeg(&cpu.es, kCode, 0x1000, false);
        code(rewritingLoop(w));
        reg(kGuestRax) = w.al;
        reg(kGuestRbx) = 5;
        reg(kGuestRdx) = 0;
        reg(kGuestRsi) = 2;
        run(40);
        EXPECT_EQ(reg(kGuestRdx), w.dx) << "the second pass ran the ADD it had decoded";
        EXPECT_EQ(ip(), 0x10u);
        EXPECT_EQ(stops, 0u);
        EXPECT_TRUE(raised().empty());
    }
}

// The same through a second window onto the code's frame: the write at
// DS:DI (guest 0x40000) changes the bytes the code runs at kCode.
TEST_P(EmuDecodedTest, CodeRewrittenThroughAnotherWindowOntoItsFrameRunsItsNewBytes) {
    gmInit(&gm, nullptr);
    ASSERT_EQ(gmAddWindow(&gm, 0x40000, kCode, 0x1000), 0u);
    ASSERT_EQ(gmAddWindow(&gm, 0, 0, kOsMemEnd), 0u);
    setSeg(&cpu.ds, 0x40000, 0x4000, false);
    code(rewritingLoop(kWriters[2]));
    reg(kGuestRax) = 0x29;
    reg(kGuestRbx) = 5;
    reg(kGuestRsi) = 2;
    run(40);
    EXPECT_EQ(get8(kCode), 0x29u);
    EXPECT_EQ(reg(kGuestRdx), 0u) << "the second pass ran the bytes from before the write";
    EXPECT_EQ(ip(), 0x10u);
    EXPECT_EQ(stops, 0u);
}

TEST_P(EmuDecodedTest, AnEntryServesOnlyTheCodeSizeItWasDecodedFor) {
    //   00: 01 D8   add ax, bx (add eax, ebx in 32-bit code)
    //   02: EB FE   jmp 02
    code({0x01, 0xD8, 0xEB, 0xFE});
    reg(kGuestRax) = 0x0000FFFF;
    reg(kGuestRbx) = 1;
    run(2);
    EXPECT_EQ(reg(kGuestRax), 0u);
    protectedMode();
    reg(kGuestRax) = 0x0000FFFF;
    run(2);
    EXPECT_EQ(reg(kGuestRax), 0x10000u) << "the 16-bit entry ran in 32-bit code";
    EXPECT_EQ(ip(), 2u);
}

// The forms the entries cover against the table's handlers: each runs
// once through the table (which decodes its entry) and once more from the
// same state through its entry; both leave the same registers, flags and
// memory.
TEST_P(EmuDecodedTest, AnEntryDoesWhatTheTableDoes) {
    struct Case {
        const char* name;
        std::vector<u8> insn;
        bool big;
    };
    const Case cases[] = {
        {"add [bx+si+5], cx", {0x01, 0x48, 0x05}, false},
        {"sub cl, [bp+di-2]", {0x2A, 0x4B, 0xFE}, false},
        {"cmp [0x0010], ax", {0x39, 0x06, 0x10, 0x00}, false},
        {"adc ah, bl", {0x10, 0xDC}, false},
        {"sbb edx, [ebp+4]", {0x1B, 0x55, 0x04}, true},
        {"mov [edi], esi", {0x89, 0x37}, true},
        {"mov al, [si+0x100]", {0x8A, 0x84, 0x00, 0x01}, false},
        {"dec ecx (66)", {0x66, 0x49}, false},
        {"inc dx (66)", {0x66, 0x42}, true},
        {"inc bx", {0x43}, false},
        {"push bp", {0x55}, false},
        {"push esp", {0x54}, true},
        {"pop edx", {0x5A}, true},
        {"rol bx, 1", {0xD1, 0xC3}, false},
        {"sar edx, 3", {0xC1, 0xFA, 0x03}, true},
        {"shl di, cl", {0xD3, 0xE7}, false},
        {"rcr ebx, 1", {0xD1, 0xDB}, true},
        {"jnc +4 (not taken)", {0x73, 0x04}, false},
        {"jc +4 (taken)", {0x72, 0x04}, true},
    };
    const u32 regs0[8] = {0x12345678, 0x9ABC0021, 0x00C0FFEE, 0x00000033,
                          0x00000FF0, 0x00000020, 0x00000100, 0x00000040};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> after[2];
        for (u32 pass = 0; pass < 2; ++pass) {
            if (c.big) protectedMode();
            else realMode();
            if (pass == 0)
                for (EmuDecoded& d : cpu.decoded) d = EmuDecoded{};
            std::vector<u8> b = c.insn;
            b.insert(b.end(), {0xEB, 0xFE, 0xEB, 0xFE, 0xEB, 0xFE});
            code(b);
            for (u32 i = 0; i < 8; ++i) reg(i) = regs0[i];
            cpu.eflags = 0x2 | kFlagCf | kFlagAf | kFlagOf;
            for (u32 i = 0; i < 0x400; i += 4) put32(kData + i, 0x80000001u * (i + 1));
            for (u32 i = 0; i < 0x1000; i += 4) put32(kStack + i, 0x01010101u * i);
            run(1);
            for (u32 i = 0; i < 8; ++i) after[pass].push_back(reg(i));
            after[pass].push_back(ip());
            after[pass].push_back(cpu.eflags & kFlagsArith);
            for (u32 i = 0; i < 0x400; i += 4) after[pass].push_back(get32(kData + i));
            for (u32 i = 0; i < 0x1000; i += 4) after[pass].push_back(get32(kStack + i));
            // The first pass decoded the entry the second takes.
            EXPECT_EQ(cpu.decoded[kCode % kEmuDecodedSlots].code, c.big ? 2u : 1u);
        }
        EXPECT_EQ(after[0], after[1]);
        EXPECT_TRUE(raised().empty());
        EXPECT_EQ(stops, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(WatchedAndDirect, EmuDecodedTest, ::testing::Bool());

}  // namespace
