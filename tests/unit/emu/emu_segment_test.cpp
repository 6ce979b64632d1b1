// Segment-register loads and segment limits as the processor has them: the
// presence, type and privilege checks of MOV, POP and LDS into a segment
// register, null and LDT selectors, the limit of every data and stack
// access (expand-down segments and real mode included), the type check of
// every read and write, the code segment's limit for fetches and
// transfers, and the stack pointer of POP SS. Exceptions are recorded, not
// delivered (fixture).
#include <gtest/gtest.h>

#include <vector>

#include "emu/emu_ops.h"
#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

constexpr u64 kGdt = 0x60000;
constexpr u64 kLdt = 0x62000;
constexpr u32 kNoFault = ~0u;
constexpr u32 kVectorNp = 11;
constexpr u32 kVectorSs = 12;

// GDT selectors.
constexpr u16 kCode0 = 0x08;        // code 32 ring 0, flat
constexpr u16 kData0 = 0x10;        // data 32 ring 0, flat
constexpr u16 kData16 = 0x18;       // data 16 ring 0, base 0x40000, limit 0xFFFF
constexpr u16 kReadOnly = 0x20;     // read-only data ring 0
constexpr u16 kData3 = 0x28;        // data ring 3
constexpr u16 kAbsent = 0x30;       // data ring 0, not present
constexpr u16 kExecOnly = 0x38;     // execute-only code ring 0
constexpr u16 kTss = 0x40;          // available 32-bit TSS
constexpr u16 kDown16 = 0x48;       // expand-down data 16, limit 0xFFF
constexpr u16 kCode3 = 0x50;        // code 32 ring 3
constexpr u16 kConforming = 0x58;   // conforming readable code ring 0
constexpr u16 kBigStack64K = 0x60;  // data with B set, base 0x40000, limit 0xFFFF
constexpr u16 kDown32 = 0x68;       // expand-down data with B set, limit 0xFFF
constexpr u16 kSmallCode = 0x70;    // code 32 ring 0, base 0x10000 (the code), limit 0xFFF
constexpr u16 kLocal = 0x04;        // the LDT's first entry: data, base 0x50000

class EmuSegmentTest : public EmuInsnTest {
protected:
    void SetUp() override {
        EmuInsnTest::SetUp();
        const u64 d[] = {0,
                         0x00CF9A000000FFFFull,
                         0x00CF92000000FFFFull,
                         0x000092040000FFFFull,
                         0x00CF90000000FFFFull,
                         0x00CFF2000000FFFFull,
                         0x00CF12000000FFFFull,
                         0x00CF98000000FFFFull,
                         0x0000890700000067ull,
                         0x0000960000000FFFull,
                         0x00CFFA000000FFFFull,
                         0x00CF9E000000FFFFull,
                         0x004092040000FFFFull,
                         0x0040960000000FFFull,
                         0x00409A0100000FFFull};
        for (u32 i = 0; i < sizeof d / sizeof d[0]; ++i) put64(kGdt + 8 * i, d[i]);
        put64(kLdt, 0x000092050000FFFFull);
        cpu.gdtr = {static_cast<u16>(sizeof d - 1), kGdt};
        cpu.ldtr.base = kLdt;
        cpu.ldtr.effLimit = 0x7;
        protectedMode();
        cpu.cs.visibleSelector = kCode0;
    }
    // Every case of a table from the same start.
    void fresh() {
        TearDown();
        SetUp();
    }
    void ringThree() {
        cpu.cs.visibleSelector = kCode3 | 3;
        cpu.cs.dpl = 3;
    }
    // Real mode with the fixture's 64 KB segments.
    void leaveProtectedMode() {
        cpu.cr0 &= ~1ull;
        cpu.mode = kEmuModeReal;
        realMode();
    }
    // Data segment registers loaded without the load's checks; 0 keeps the
    // flat one.
    void loadData(u16 ds, u16 es, u16 ss) {
        if (ds != 0) load(&cpu.ds, ds);
        if (es != 0) load(&cpu.es, es);
        if (ss != 0) load(&cpu.ss, ss);
    }
    // A descriptor load as the far transfers make it (no checks).
    void load(EmuSegCache* seg, u16 selector) { ASSERT_EQ(emuLoadSreg(&cpu, seg, selector), 0u); }
    // The outcome of a case: no fault, or the fault on the instruction;
    // never a stop of the OS nor an access beyond its memory.
    void expectOutcome(u32 vector) {
        EXPECT_EQ(stops, 0u);
        EXPECT_TRUE(outside.empty());
        if (vector == kNoFault) {
            EXPECT_TRUE(raised().empty());
            return;
        }
        expectFault(vector, 0);
    }
    void expectFault(u32 vector, u32 errorCode) {
        expectRaised(vector, errorCode);
        EXPECT_EQ(ip(), 0u) << "the fault reports the instruction itself";
    }
};

// ---- Loads ---------------------------------------------------------------------------------

TEST_F(EmuSegmentTest, LdtSelectorsFourToSevenAreNoNullSelectors) {
    // MOV SS, AX and MOV DS, AX with selector 4: the LDT's first entry.
    cpu.gpr(kGuestRax) = kLocal;
    exec({0x8E, 0xD0});
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(cpu.ss.visibleSelector, kLocal);
    EXPECT_EQ(cpu.ss.base, 0x50000u);
    cpu.rip() = 0;
    exec({0x8E, 0xD8});
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(cpu.ds.base, 0x50000u);
}

TEST_F(EmuSegmentTest, ANullSelectorLeavesADataRegisterUnusable) {
    // MOV DS, AX with 0 loads; MOV AL, [0] through it is #GP(0).
    cpu.gpr(kGuestRax) = 0;
    exec({0x8E, 0xD8});
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(cpu.ds.visibleSelector, 0u);
    cpu.rip() = 0;
    exec({0x8A, 0x05, 0, 0, 0, 0});
    expectFault(kVectorGp, 0);
    EXPECT_EQ(stops, 0u);
}

TEST_F(EmuSegmentTest, LoadsCheckPresenceTypeAndPrivilege) {
    struct Case {
        const char* name;
        std::vector<u8> bytes;  // with AX (or the stack, or [EBX]) holding the selector
        u16 selector;
        bool ringThree;
        u32 vector;
        u32 errorCode;
    } cases[] = {
        {"SS null", {0x8E, 0xD0}, 0, false, kVectorGp, 0},
        {"SS null with RPL", {0x8E, 0xD0}, 3, false, kVectorGp, 0},
        {"SS read-only", {0x8E, 0xD0}, kReadOnly, false, kVectorGp, kReadOnly},
        {"SS code", {0x8E, 0xD0}, kCode0, false, kVectorGp, kCode0},
        {"SS of another ring", {0x8E, 0xD0}, kData3 | 3, false, kVectorGp, kData3},
        {"SS RPL not the CPL", {0x8E, 0xD0}, kData0 | 3, false, kVectorGp, kData0},
        {"SS not present", {0x8E, 0xD0}, kAbsent, false, kVectorSs, kAbsent},
        {"SS beyond the GDT", {0x8E, 0xD0}, 0x100, false, kVectorGp, 0x100},
        {"SS ring 3", {0x8E, 0xD0}, kData3 | 3, true, kNoFault, 0},
        {"DS execute-only code", {0x8E, 0xD8}, kExecOnly, false, kVectorGp, kExecOnly},
        {"DS system descriptor", {0x8E, 0xD8}, kTss, false, kVectorGp, kTss},
        {"DS not present", {0x8E, 0xD8}, kAbsent, false, kVectorNp, kAbsent},
        {"DS more privileged than the CPL", {0x8E, 0xD8}, kData0 | 3, true, kVectorGp, kData0},
        {"DS more privileged than the RPL", {0x8E, 0xD8}, kData0 | 3, false, kVectorGp, kData0},
        {"DS readable code", {0x8E, 0xD8}, kCode0, false, kNoFault, 0},
        {"DS conforming code from ring 3", {0x8E, 0xD8}, kConforming | 3, true, kNoFault, 0},
        {"DS less privileged data", {0x8E, 0xD8}, kData3 | 3, false, kNoFault, 0},
        {"ES not present (POP ES)", {0x07}, kAbsent, false, kVectorNp, kAbsent},
        {"FS system (LFS)", {0x0F, 0xB4, 0x03}, kTss, false, kVectorGp, kTss},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.ringThree) ringThree();
        cpu.gpr(kGuestRax) = c.selector;
        cpu.gpr(kGuestRsp) = 0x1000;
        put32(kStack + 0x1000, c.selector);
        // LFS EAX, [EBX]: offset 0x11223344, then the selector.
        cpu.gpr(kGuestRbx) = 0x100;
        put32(kData + 0x100, 0x11223344);
        put16(kData + 0x104, c.selector);
        const EmuSegCache ss = cpu.ss, ds = cpu.ds, es = cpu.es, fs = cpu.fs;
        exec(c.bytes);
        if (c.vector == kNoFault) {
            EXPECT_TRUE(raised().empty());
            continue;
        }
        expectFault(c.vector, c.errorCode);
        // Nothing changed: the registers, the stack pointer, LFS's offset.
        EXPECT_EQ(cpu.ss.base, ss.base);
        EXPECT_EQ(cpu.ss.visibleSelector, ss.visibleSelector);
        EXPECT_EQ(cpu.ds.visibleSelector, ds.visibleSelector);
        EXPECT_EQ(cpu.es.visibleSelector, es.visibleSelector);
        EXPECT_EQ(cpu.fs.visibleSelector, fs.visibleSelector);
        EXPECT_EQ(reg(kGuestRsp), 0x1000u);
        EXPECT_EQ(reg(kGuestRax), c.selector);
    }
}

// POP SS moves the pointer of the stack it popped from, by that stack's
// size: a 32-bit ESP stays 32 bits when a 16-bit stack is loaded, and a
// 16-bit SP wraps in its low half when a 32-bit one is.
TEST_F(EmuSegmentTest, PopSsMovesThePointerOfTheOldStack) {
    load(&cpu.ss, kData0);
    cpu.gpr(kGuestRsp) = 0x1FFFC;
    put32(0x1FFFC, kData16);
    exec({0x17});
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(cpu.ss.visibleSelector, kData16);
    EXPECT_EQ(reg(kGuestRsp), 0x20000u);

    cpu.rip() = 0;
    cpu.gpr(kGuestRsp) = 0xABCDFFFC;
    put32(0x40000 + 0xFFFC, kData0);
    exec({0x17});
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(cpu.ss.visibleSelector, kData0);
    EXPECT_EQ(reg(kGuestRsp), 0xABCD0000u);
}

// ---- Limits --------------------------------------------------------------------------------

TEST_F(EmuSegmentTest, AccessesBeyondTheLimitFault) {
    struct Case {
        const char* name;
        bool real;
        u16 ds;  // protected mode: loaded into DS, 0 keeps the flat one
        u16 ss;  // likewise for SS
        u32 ebp, esp;
        std::vector<u8> bytes;
        u32 vector;
    } cases[] = {
        // Real mode: 64 KB segments, as a 386 checks them.
        {"real word at 0xFFFF", true, 0, 0, 0, 0x100, {0x8B, 0x06, 0xFF, 0xFF}, kVectorGp},
        {"real byte at 0xFFFF", true, 0, 0, 0, 0x100, {0x8A, 0x06, 0xFF, 0xFF}, kNoFault},
        {"real [BP-1] wraps to 0xFFFF in SS", true, 0, 0, 0, 0x100, {0x8B, 0x46, 0xFF}, kVectorSs},
        {"real PUSH at SP 1", true, 0, 0, 0, 1, {0x50}, kVectorSs},
        {"real PUSH at SP 0 wraps", true, 0, 0, 0, 0, {0x50}, kNoFault},
        {"real LDS pointer at 0xFFFE", true, 0, 0, 0, 0x100, {0xC5, 0x06, 0xFE, 0xFF}, kVectorGp},
        {"real BOUND pair at 0xFFFE", true, 0, 0, 0, 0x100, {0x62, 0x06, 0xFE, 0xFF}, kVectorGp},
        {"real far JMP through 0xFFFE", true, 0, 0, 0, 0x100, {0xFF, 0x2E, 0xFE, 0xFF}, kVectorGp},
        // Protected mode.
        {"16-bit data, dword at 0xFFFE", false, kData16, 0, 0, 0x100, {0x8B, 0x05, 0xFE, 0xFF, 0, 0}, kVectorGp},
        {"16-bit data, word at 0xFFFE", false, kData16, 0, 0, 0x100, {0x66, 0x8B, 0x05, 0xFE, 0xFF, 0, 0}, kNoFault},
        {"expand-down, below the limit", false, kDown16, 0, 0, 0x100, {0x8A, 0x05, 0xFF, 0x0F, 0, 0}, kVectorGp},
        {"expand-down, above the limit", false, kDown16, 0, 0, 0x100, {0x8A, 0x05, 0x00, 0x10, 0, 0}, kNoFault},
        {"expand-down, past 0xFFFF", false, kDown16, 0, 0, 0x100, {0x66, 0x8B, 0x05, 0xFF, 0xFF, 0, 0}, kVectorGp},
        {"expand-down B, past 0xFFFF", false, kDown32, 0, 0, 0x100, {0x8B, 0x05, 0xFF, 0xFF, 0, 0}, kNoFault},
        {"expand-down stack below its limit", false, 0, kDown32, 0, 0x1002, {0x50}, kVectorSs},
        {"expand-down stack above its limit", false, 0, kDown32, 0, 0x1004, {0x50}, kNoFault},
        {"[EBP] beyond a 64 KB stack", false, 0, kBigStack64K, 0xFFFE, 0x100, {0x8B, 0x45, 0x00}, kVectorSs},
        {"PUSH across a 64 KB stack's end", false, 0, kBigStack64K, 0, 0x10002, {0x50}, kVectorSs},
        {"LOCK ADD beyond the limit", false, kData16, 0, 0, 0x100, {0xF0, 0x01, 0x05, 0xFE, 0xFF, 0, 0}, kVectorGp},
        {"CMPXCHG8B beyond the limit", false, kData16, 0, 0, 0x100, {0x0F, 0xC7, 0x0D, 0xFC, 0xFF, 0, 0}, kVectorGp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.real) {
            leaveProtectedMode();
        } else {
            loadData(c.ds, 0, c.ss);
        }
        cpu.gpr(kGuestRbp) = c.ebp;
        cpu.gpr(kGuestRsp) = c.esp;
        exec(c.bytes);
        expectOutcome(c.vector);
        if (c.vector != kNoFault) EXPECT_EQ(reg(kGuestRsp), c.esp) << "a fault leaves the stack pointer";
    }
}

// Big real mode: a limit cached from protected mode holds in real mode, so
// a 32-bit offset reaches beyond 64 KB.
TEST_F(EmuSegmentTest, BigRealModeHonoursTheCachedLimit) {
    cpu.cr0 &= ~1ull;
    cpu.mode = kEmuModeReal;
    realMode();
    cpu.ds.effLimit = 0xFFFFFFFF;
    cpu.gpr(kGuestRax) = 0x12340;
    put32(kData + 0x12340, 0xCAFEF00D);
    // 66 67 8B 00: MOV EAX, [EAX].
    exec({0x66, 0x67, 0x8B, 0x00});
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(reg(kGuestRax), 0xCAFEF00Du);
    // The same offset through the 64 KB limit of ES: #GP(0).
    cpu.rip() = 0;
    cpu.gpr(kGuestRax) = 0x12340;
    exec({0x26, 0x66, 0x67, 0x8B, 0x00});
    expectFault(kVectorGp, 0);
    // A real-mode load (POP DS) changes the base alone: the limit stays.
    raised().clear();
    cpu.rip() = 0;
    cpu.gpr(kGuestRsp) = 0x100;
    put16(kStack + 0x100, 0x3000);
    exec({0x1F});
    EXPECT_EQ(cpu.ds.base, 0x30000u);
    EXPECT_EQ(cpu.ds.effLimit, 0xFFFFFFFFu);
    cpu.rip() = 0;
    cpu.gpr(kGuestRax) = 0x12340;
    put32(0x30000 + 0x12340, 0x600DF00D);
    exec({0x66, 0x67, 0x8B, 0x00});
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(reg(kGuestRax), 0x600DF00Du);
}

// 16-bit code with 32-bit addressing: every form reaches its 32-bit offset,
// and one beyond a 64 KB limit is #GP(0) (#SS(0) through SS) as on a 386,
// never an access at base + offset beyond the segment.
TEST_F(EmuSegmentTest, SixteenBitCodeWithThirtyTwoBitAddressesChecksTheLimit) {
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        u32 vector;
    } cases[] = {
        {"REP MOV [EAX+5], DH", {0xF3, 0x67, 0x88, 0x70, 0x05}, kVectorGp},
        {"MOV AX, [EAX+EBX*2]", {0x67, 0x8B, 0x04, 0x58}, kVectorGp},
        {"MOV AL, moffs32", {0x67, 0xA0, 0x00, 0x00, 0x02, 0x00}, kVectorGp},
        {"MOVSB with ESI and EDI", {0x67, 0xA4}, kVectorGp},
        {"XLAT with EBX", {0x67, 0xD7}, kVectorGp},
        {"ADD [EBP], AL", {0x67, 0x00, 0x45, 0x00}, kVectorSs},
        {"LEA computes without an access", {0x67, 0x8D, 0x40, 0x05}, kNoFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        leaveProtectedMode();
        for (u32 r : {kGuestRax, kGuestRbx, kGuestRbp, kGuestRsi, kGuestRdi}) cpu.gpr(r) = 0x00012345;
        exec(c.bytes);
        expectOutcome(c.vector);
    }
}

// ---- Types -------------------------------------------------------------------------------

// In protected mode a write needs writable data and a read anything but
// execute-only code; the fault (#SS(0) through SS) comes before the
// instruction changed anything, the flags of a read-modify-write included.
// Real mode looks at the limit alone.
TEST_F(EmuSegmentTest, AccessesTheSegmentTypeRefusesFault) {
    struct Case {
        const char* name;
        bool real;
        u16 ds, es, ss;  // loaded without the load's checks; 0 keeps the flat one
        u16 csRights;    // CS's cached rights, 0 keeps them
        std::vector<u8> bytes;
        u32 vector;
    } cases[] = {
        {"MOV to read-only data", false, kReadOnly, 0, 0, 0, {0x88, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"MOV from read-only data", false, kReadOnly, 0, 0, 0, {0x8A, 0x05, 0x00, 0x01, 0, 0}, kNoFault},
        {"ADD to read-only data", false, kReadOnly, 0, 0, 0, {0x00, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"INC of read-only data", false, kReadOnly, 0, 0, 0, {0xFE, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"LOCK ADD to read-only data", false, kReadOnly, 0, 0, 0, {0xF0, 0x00, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"CMPXCHG8B on read-only data", false, kReadOnly, 0, 0, 0, {0x0F, 0xC7, 0x0D, 0x00, 0x01, 0, 0}, kVectorGp},
        {"STOSB to read-only ES", false, 0, kReadOnly, 0, 0, {0xAA}, kVectorGp},
        {"MOV to readable code", false, kCode0, 0, 0, 0, {0x88, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"MOV from readable code", false, kCode0, 0, 0, 0, {0x8A, 0x05, 0x00, 0x01, 0, 0}, kNoFault},
        {"MOV from execute-only code", false, kExecOnly, 0, 0, 0, {0x8A, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"MOVSB from execute-only code", false, kExecOnly, 0, 0, 0, {0xA4}, kVectorGp},
        {"PUSH onto a read-only stack", false, 0, 0, kReadOnly, 0, {0x50}, kVectorSs},
        {"CS: MOV to readable code", false, 0, 0, 0, 0x9B, {0x2E, 0x88, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"CS: MOV from readable code", false, 0, 0, 0, 0x9B, {0x2E, 0x8A, 0x05, 0x00, 0x01, 0, 0}, kNoFault},
        {"CS: MOV from execute-only code", false, 0, 0, 0, 0x99, {0x2E, 0x8A, 0x05, 0x00, 0x01, 0, 0}, kVectorGp},
        {"real mode: MOV to a read-only cache", true, 0, 0, 0, 0, {0x88, 0x06, 0x00, 0x01}, kNoFault},
        {"real mode: CS: MOV to code", true, 0, 0, 0, 0x9B, {0x2E, 0x88, 0x06, 0x00, 0x01}, kNoFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.real) {
            leaveProtectedMode();
            cpu.ds.accessRights = 0x91;
        } else {
            loadData(c.ds, c.es, c.ss);
        }
        if (c.csRights != 0) cpu.cs.accessRights = c.csRights;
        cpu.gpr(kGuestRax) = 0x5A;
        cpu.gpr(kGuestRsp) = 0x1000;
        cpu.gpr(kGuestRsi) = 0x100;
        cpu.gpr(kGuestRdi) = 0x100;
        cpu.gpr(kGuestRcx) = 0x1234;
        cpu.gpr(kGuestRbx) = 0x5678;
        cpu.eflags = 0x2;
        const u64 written = (c.real ? kData : cpu.ds.base) + 0x100;
        put32(written, 0xA5A5A5A5);
        put32(cpu.es.base + 0x100, 0xA5A5A5A5);
        exec(c.bytes);
        expectOutcome(c.vector);
        if (c.vector == kNoFault) continue;
        EXPECT_EQ(cpu.eflags, 0x2u) << "the flags stay as they were";
        EXPECT_EQ(get32(written), 0xA5A5A5A5u);
        EXPECT_EQ(get32(cpu.es.base + 0x100), 0xA5A5A5A5u);
        EXPECT_EQ(reg(kGuestRsp), 0x1000u);
        EXPECT_EQ(reg(kGuestRdi), 0x100u);
    }
}

// ---- The code segment's limit ---------------------------------------------------------------

// A byte fetched past CS's limit is #GP(0) on its instruction, one that
// straddles the limit included, in protected mode and in real mode (a 386
// checks 64 KB there too); the instruction changes nothing.
TEST_F(EmuSegmentTest, FetchesPastTheCodeLimitFault) {
    struct Case {
        const char* name;
        bool real;
        u32 limit;  // CS's cached limit (protected mode)
        u32 at;     // the first instruction's IP
        std::vector<u8> bytes;
        u32 budget;
        u32 ranBefore;  // instructions before the faulting one (all when no fault)
        u32 vector;
    } cases[] = {
        {"NOP ending on the limit", false, 0xFFF, 0xFFF, {0x90}, 1, 1, kNoFault},
        {"NOP past the limit", false, 0xFFF, 0x1000, {0x90}, 1, 0, kVectorGp},
        {"MOV EAX, imm32 straddling the limit", false, 0xFFF, 0xFFD, {0xB8, 1, 2, 3, 4}, 1, 0, kVectorGp},
        {"prefixes straddling the limit", false, 0xFFF, 0xFFE, {0x66, 0x66, 0x90}, 1, 0, kVectorGp},
        {"NOPs running into the limit", false, 0xFFF, 0xFFC, {0x90, 0x90, 0x90, 0x90, 0x90}, 5, 4, kVectorGp},
        {"a small limit inside one page", false, 0x20, 0x1C, {0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, 6, 5, kVectorGp},
        {"real mode: a word instruction at 0xFFFF", true, 0xFFFF, 0xFFFF, {0x89, 0xC0}, 1, 0, kVectorGp},
        {"real mode: a byte instruction at 0xFFFF", true, 0xFFFF, 0xFFFF, {0x90}, 1, 1, kNoFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        if (c.real) leaveProtectedMode();
        cpu.cs.effLimit = c.limit;
        cpu.gpr(kGuestRax) = 0x11111111;
        cpu.rip() = c.at;
        code(c.bytes);
        // What lies beyond the limit would run if fetched.
        put8(kCode + c.at + c.bytes.size(), 0x90);
        run(c.budget);
        EXPECT_EQ(stops, 0u);
        EXPECT_TRUE(outside.empty());
        EXPECT_EQ(reg(kGuestRax), 0x11111111u);
        if (c.vector == kNoFault) {
            EXPECT_TRUE(raised().empty());
            EXPECT_EQ(ip(), c.at + c.bytes.size());
            continue;
        }
        EXPECT_EQ(raised().size(), 1u) << "one fault, on the instruction";
        if (raised().empty()) continue;
        EXPECT_EQ(raised()[0].vector, c.vector);
        EXPECT_EQ(raised()[0].errorCode, 0u);
        EXPECT_EQ(ip(), c.at + c.ranBefore) << "IP stays on the faulting instruction";
    }
}

// A near or far transfer to an offset past the (new) code segment's limit
// is #GP(0) on the transferring instruction: IP, CS and the stack pointer
// stay, nothing is pushed.
TEST_F(EmuSegmentTest, TransfersPastTheCodeLimitFault) {
    constexpr u32 kAt = 0x100;
    constexpr u32 kEsp = 0x1000;
    struct Case {
        const char* name;
        std::vector<u8> bytes;
        u32 stackTop[2];  // the return address and selector a return pops
        u32 target;       // IP after the transfer when it passes
        u32 vector;
    } cases[] = {
        {"JMP rel32 past", {0xE9, 0xFB, 0x0E, 0, 0}, {0, 0}, 0, kVectorGp},
        {"JMP rel32 to the limit", {0xE9, 0xFA, 0x0E, 0, 0}, {0, 0}, 0xFFF, kNoFault},
        {"JZ rel32 past", {0x0F, 0x84, 0xFA, 0x0E, 0, 0}, {0, 0}, 0, kVectorGp},
        {"JMP short within", {0xEB, 0x80}, {0, 0}, 0x82, kNoFault},
        {"JMP rel32 wrapping below 0", {0xE9, 0x00, 0xFE, 0xFF, 0xFF}, {0, 0}, 0, kVectorGp},
        {"CALL rel32 past", {0xE8, 0xFB, 0x0E, 0, 0}, {0, 0}, 0, kVectorGp},
        {"CALL EAX past", {0xFF, 0xD0}, {0, 0}, 0, kVectorGp},
        {"JMP EAX past", {0xFF, 0xE0}, {0, 0}, 0, kVectorGp},
        {"RET past", {0xC3}, {0x1000, 0}, 0, kVectorGp},
        {"RET 8 past", {0xC2, 8, 0}, {0x1000, 0}, 0, kVectorGp},
        {"RET within", {0xC3}, {0x200, 0}, 0x200, kNoFault},
        {"JMP FAR past", {0xEA, 0x00, 0x10, 0, 0, kSmallCode, 0}, {0, 0}, 0, kVectorGp},
        {"JMP FAR to the limit", {0xEA, 0xFF, 0x0F, 0, 0, kSmallCode, 0}, {0, 0}, 0xFFF, kNoFault},
        {"CALL FAR past", {0x9A, 0x00, 0x10, 0, 0, kSmallCode, 0}, {0, 0}, 0, kVectorGp},
        {"RETF past", {0xCB}, {0x1000, kSmallCode}, 0, kVectorGp},
        {"IRETD past", {0xCF}, {0x1000, kSmallCode}, 0, kVectorGp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // CS is the small code segment at the code's base: its limit 0xFFF.
        load(&cpu.cs, kSmallCode);
        cpu.rip() = kAt;
        cpu.gpr(kGuestRax) = 0x1000;
        cpu.gpr(kGuestRsp) = kEsp;
        cpu.eflags = 0x2 | kFlagZf;
        put32(kStack + kEsp, c.stackTop[0]);
        put32(kStack + kEsp + 4, c.stackTop[1]);
        put32(kStack + kEsp + 8, 0x2);
        put32(kStack + kEsp - 4, 0xA5A5A5A5);
        exec(c.bytes);
        EXPECT_EQ(stops, 0u);
        if (c.vector == kNoFault) {
            EXPECT_TRUE(raised().empty());
            if (c.target != 0) EXPECT_EQ(ip(), c.target);
            continue;
        }
        expectRaised(c.vector, 0);
        EXPECT_EQ(ip(), kAt);
        EXPECT_EQ(cpu.cs.visibleSelector, kSmallCode);
        EXPECT_EQ(reg(kGuestRsp), kEsp);
        EXPECT_EQ(get32(kStack + kEsp - 4), 0xA5A5A5A5u) << "nothing was pushed";
    }
}

}  // namespace
