// Call gates, the return to virtual-8086 mode and the rules of
// virtual-8086 code. Exceptions are recorded, not delivered (fixture),
// except where a test installs the instruction layer's own delivery.
#include <gtest/gtest.h>

#include <vector>

#include "emu/emu_interrupt.h"
#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

constexpr u64 kGdt = 0x60000;
constexpr u64 kTss = 0x70000;
constexpr u64 kIdt = 0x61000;
constexpr u32 kTarget = 0x14000;  // offset of the gates' target code
// TR's access rights: a busy TSS of 32 or of 16 bits.
constexpr u16 kTss32Busy = 0x8B;
constexpr u16 kTss16Busy = 0x83;
constexpr u32 kVectorTs = 10;

// GDT: 1 code 32 ring 0, 2 data 32 ring 0, 3 code 16 ring 0, 4 code 32
// ring 3, 5 data 32 ring 3, 6 TSS, 7 data ring 0 (not code), 8 code 32
// ring 0 conforming, 9 code 32 ring 0 not present; gates from entry 10.
constexpr u16 kCode0 = 0x08, kData0 = 0x10, kCode3 = 0x23, kData3 = 0x2B;
constexpr u16 kNotCode = 0x38, kConforming = 0x40, kAbsent = 0x48;
constexpr u16 kGate = 0x50;

u64 gateDescriptor(u16 selector, u32 offset, u8 access, u8 params) {
    return (offset & 0xFFFFull) | static_cast<u64>(selector) << 16 | static_cast<u64>(params) << 32 |
           static_cast<u64>(access) << 40 | static_cast<u64>(offset >> 16) << 48;
}

class EmuGateTest : public EmuInsnTest {
protected:
    void SetUp() override {
        EmuInsnTest::SetUp();
        const u64 d[] = {0,
                         0x00CF9A000000FFFFull,
                         0x00CF92000000FFFFull,
                         0x00009A000000FFFFull,
                         0x00CFFA000000FFFFull,
                         0x00CFF2000000FFFFull,
                         0x0000890700000067ull,
                         0x00CF92000000FFFFull,
                         0x00CF9E000000FFFFull,
                         0x00CF1A000000FFFFull};
        for (u32 i = 0; i < 10; ++i) put64(kGdt + 8 * i, d[i]);
        cpu.gdtr = {0x7F, kGdt};
        cpu.tr.base = kTss;
        cpu.tr.effLimit = 0x67;
        cpu.tr.accessRights = kTss32Busy;
        cpu.tr.visibleSelector = 0x30;
        put32(kTss + 4, 0x9000);  // ESP0
        put32(kTss + 8, kData0);  // SS0
        cpu.cr0 |= 1;
        cpu.mode = kEmuModeProtected;
        ring(0);
        cpu.rip() = 0x10000;
        cpu.idtr = {0x7FF, kIdt};
    }
    void ring(u32 level) {
        setSeg(&cpu.cs, 0, level == 0 ? kCode0 : kCode3, true);
        cpu.cs.dpl = static_cast<u8>(level);
        const u16 data = level == 0 ? kData0 : kData3;
        for (EmuSegCache* s : {&cpu.ds, &cpu.es, &cpu.ss}) setSeg(s, 0, data, true);
        cpu.gpr(kGuestRsp) = 0x5000;
    }
    // The fault was raised on the instruction at 0x10000 with CS and the
    // stack as they were.
    void expectNothingChanged(u32 vector, u32 errorCode, u16 cs) {
        expectRaised(vector, errorCode);
        EXPECT_EQ(ip(), 0x10000u);
        EXPECT_EQ(cpu.cs.visibleSelector, cs);
        EXPECT_EQ(reg(kGuestRsp), 0x5000u);
    }
    void setGate(u32 index, u64 descriptor) { put64(kGdt + 8 * index, descriptor); }
    void flatCode(const std::vector<u8>& bytes) { sim().writeBytes(cpu.rip(), bytes.data(), bytes.size()); }
    // CALL FAR or JMP FAR selector:0 in 32-bit code.
    static std::vector<u8> farTo(bool call, u16 selector) {
        const u8 op = call ? 0x9A : 0xEA;
        return {op, 0, 0, 0, 0, static_cast<u8>(selector), static_cast<u8>(selector >> 8)};
    }
};

TEST_F(EmuGateTest, CallThroughAGateAtTheSamePrivilegePushesTheReturn) {
    setGate(10, gateDescriptor(kCode0, kTarget, 0x8C, 0));
    flatCode(farTo(true, kGate));
    run(1);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(ip(), kTarget);
    EXPECT_EQ(cpu.cs.visibleSelector, kCode0);
    EXPECT_EQ(reg(kGuestRsp), 0x5000u - 8);
    EXPECT_EQ(get32(0x5000 - 4), kCode0);
    EXPECT_EQ(get32(0x5000 - 8), 0x10007u);
    EXPECT_EQ(cpu.ss.visibleSelector, kData0);
}

TEST_F(EmuGateTest, CallFromRingThreeSwitchesStacksAndCopiesParameters) {
    // A DPL-3 gate with two parameters to ring-0 code.
    setGate(10, gateDescriptor(kCode0, kTarget, 0xEC, 2));
    ring(3);
    put32(0x5000, 0x11111111);
    put32(0x5004, 0x22222222);
    flatCode(farTo(true, kGate | 3));
    run(1);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), kTarget);
    EXPECT_EQ(cpu.cs.visibleSelector, kCode0);
    EXPECT_EQ(cpu.ss.visibleSelector, kData0);
    // SS, ESP, the two parameters in their order, CS, EIP.
    EXPECT_EQ(reg(kGuestRsp), 0x9000u - 24);
    EXPECT_EQ(get32(0x9000 - 4), kData3);
    EXPECT_EQ(get32(0x9000 - 8), 0x5000u);
    EXPECT_EQ(get32(0x9000 - 12), 0x22222222u);
    EXPECT_EQ(get32(0x9000 - 16), 0x11111111u);
    EXPECT_EQ(get32(0x9000 - 20), kCode3);
    EXPECT_EQ(get32(0x9000 - 24), 0x10007u);
    // RETF 8 returns to ring 3 past the parameters, on the ring-3 stack.
    put8(kTarget, 0xCA);
    put8(kTarget + 1, 8);
    put8(kTarget + 2, 0);
    run(1);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), 0x10007u);
    EXPECT_EQ(cpu.cs.visibleSelector, kCode3);
    EXPECT_EQ(cpu.ss.visibleSelector, kData3);
    EXPECT_EQ(reg(kGuestRsp), 0x5008u);
}

TEST_F(EmuGateTest, JumpThroughAGateKeepsTheStackAndThePrivilege) {
    setGate(10, gateDescriptor(kConforming, kTarget, 0xEC, 0));
    ring(3);
    flatCode(farTo(false, kGate | 3));
    run(1);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), kTarget);
    // A conforming segment runs at the caller's privilege.
    EXPECT_EQ(cpu.cs.visibleSelector, kConforming | 3);
    EXPECT_EQ(reg(kGuestRsp), 0x5000u);
    EXPECT_EQ(cpu.ss.visibleSelector, kData3);
}

TEST_F(EmuGateTest, SixteenBitGatePushesWords) {
    setGate(10, gateDescriptor(kCode0, 0x4000, 0x84, 0));
    flatCode(farTo(true, kGate));
    run(1);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), 0x4000u);
    EXPECT_EQ(reg(kGuestRsp), 0x5000u - 4);
    EXPECT_EQ(get16(0x5000 - 2), kCode0);
    EXPECT_EQ(get16(0x5000 - 4), 0x0007u);
}

TEST_F(EmuGateTest, GateChecksRaiseTheirFaultAndChangeNothing) {
    struct Case {
        const char* name;
        u8 access;
        u16 target;
        bool call;
        u32 level;
        u16 selector;
        u32 vector;
        u32 errorCode;
    } cases[] = {
        {"gate DPL below CPL", 0x8C, kCode0, true, 3, kGate | 3, kVectorGp, kGate},
        {"gate DPL below RPL", 0x8C, kCode0, true, 0, kGate | 3, kVectorGp, kGate},
        {"gate not present", 0x0C, kCode0, true, 0, kGate, 11, kGate},
        {"target not code", 0x8C, kNotCode, true, 0, kGate, kVectorGp, kNotCode},
        {"target not present", 0x8C, kAbsent, true, 0, kGate, 11, kAbsent},
        {"null target", 0x8C, 0, true, 0, kGate, kVectorGp, 0},
        {"jump to a more privileged segment", 0xEC, kCode0, false, 3, kGate | 3, kVectorGp, kCode0},
        {"call to a less privileged segment", 0x8C, kCode3, true, 0, kGate, kVectorGp, kCode3 & 0xFFFC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raised().clear();
        ring(c.level);
        cpu.rip() = 0x10000;
        setGate(10, gateDescriptor(c.target, kTarget, c.access, 0));
        flatCode(farTo(c.call, c.selector));
        const u16 cs = cpu.cs.visibleSelector;
        run(1);
        expectNothingChanged(c.vector, c.errorCode, cs);
    }
}

// JMP, CALL and RET straight to a code segment check it as the processor
// does: #GP or #NP with the selector, nothing changed.
TEST_F(EmuGateTest, DirectTransfersCheckTheCodeSegment) {
    struct Case {
        const char* name;
        u32 level;
        std::vector<u8> bytes;
        u16 returnCs;  // what RETF pops
        u32 vector;
        u32 errorCode;
    } cases[] = {
        {"jump to a segment not present", 0, farTo(false, kAbsent), 0, 11, kAbsent},
        {"jump to a less privileged segment", 0, farTo(false, kCode3), 0, kVectorGp, kCode3 & 0xFFFC},
        {"call to a more privileged segment", 3, farTo(true, kCode0), 0, kVectorGp, kCode0},
        {"jump with an RPL above the CPL", 0, farTo(false, kCode0 | 3), 0, kVectorGp, kCode0},
        {"call to data", 0, farTo(true, kNotCode), 0, kVectorGp, kNotCode},
        {"jump to the null selector", 0, farTo(false, 0), 0, kVectorGp, 0},
        {"return inward", 3, {0xCB}, kCode0, kVectorGp, kCode0},
        {"return to a segment not present", 0, {0xCB}, kAbsent, 11, kAbsent},
        {"return outward to a ring-0 segment", 0, {0xCB}, kCode0 | 3, kVectorGp, kCode0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raised().clear();
        ring(c.level);
        cpu.rip() = 0x10000;
        put32(0x5000, kTarget);
        put32(0x5004, c.returnCs);
        flatCode(c.bytes);
        const u16 cs = cpu.cs.visibleSelector;
        run(1);
        expectNothingChanged(c.vector, c.errorCode, cs);
    }
    // A conforming segment runs at the caller's privilege whatever the RPL.
    raised().clear();
    ring(3);
    cpu.rip() = 0x10000;
    flatCode(farTo(false, kConforming));
    run(1);
    ASSERT_TRUE(raised().empty());
    EXPECT_EQ(ip(), 0u);
    EXPECT_EQ(cpu.cs.visibleSelector, kConforming | 3);
}

// A CALL through a gate to an inner ring takes the new SS:ESP from the TSS
// in the layout TR's type gives: ESP0 at 4 and SS0 at 8 in a 32-bit TSS,
// SP0 at 2 and SS0 at 4 in a 16-bit one; a TSS that ends before the
// fields is #TS(TSS) with nothing changed.
TEST_F(EmuGateTest, InnerCallsTakeTheStackFromTheTssLayout) {
    struct Case {
        const char* name;
        u16 trRights;
        u32 trLimit;
        u32 esp;  // the new stack's top; 0: #TS
    } cases[] = {
        {"32-bit TSS", kTss32Busy, 0x67, 0x9000},
        {"32-bit TSS ending with SS0", kTss32Busy, 0x9, 0x9000},
        {"32-bit TSS ending before SS0's end", kTss32Busy, 0x8, 0},
        {"16-bit TSS", kTss16Busy, 0x2B, 0x7000},
        {"16-bit TSS ending with SS0", kTss16Busy, 0x5, 0x7000},
        {"16-bit TSS ending before SS0's end", kTss16Busy, 0x4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raised().clear();
        ring(3);
        cpu.rip() = 0x10000;
        cpu.tr.accessRights = c.trRights;
        cpu.tr.effLimit = c.trLimit;
        if (c.trRights == kTss16Busy) {
            // SP0 0x7000, SS0; read as a 32-bit TSS it would give ESP 0x10.
            put16(kTss + 2, 0x7000);
            put16(kTss + 4, kData0);
            put16(kTss + 6, 0);
            put32(kTss + 8, kData0);
        } else {
            put32(kTss + 4, 0x9000);
            put32(kTss + 8, kData0);
        }
        setGate(10, gateDescriptor(kCode0, kTarget, 0xEC, 0));
        flatCode(farTo(true, kGate | 3));
        run(1);
        if (c.esp == 0) {
            expectNothingChanged(kVectorTs, 0x30, kCode3);
            continue;
        }
        ASSERT_TRUE(raised().empty());
        EXPECT_EQ(ip(), kTarget);
        EXPECT_EQ(cpu.ss.visibleSelector, kData0);
        // SS, ESP, CS, EIP of the caller on the new stack.
        EXPECT_EQ(reg(kGuestRsp), c.esp - 16);
        EXPECT_EQ(get32(c.esp - 4), kData3);
        EXPECT_EQ(get32(c.esp - 8), 0x5000u);
        EXPECT_EQ(get32(c.esp - 12), kCode3);
        EXPECT_EQ(get32(c.esp - 16), 0x10007u);
    }
}

TEST_F(EmuGateTest, TaskGatesStopOnlyTheOs) {
    setGate(10, 0x0000850000300000ull);  // task gate for the TSS
    flatCode(farTo(false, kGate));
    run(1);
    EXPECT_EQ(stops, 1u);
    EXPECT_EQ(ip(), 0x10000u);
}

// ---- Virtual-8086 mode --------------------------------------------------------------------

class EmuV86Test : public EmuGateTest {
protected:
    // IRETD at ring 0 into virtual-8086 code at 0x2000:0x0100 with the given
    // IOPL; the stack 0x3000:0x0800, ES/DS/FS/GS 0x4000..0x7000.
    void enterV86(u32 iopl) {
        cpu.gpr(kGuestRsp) = 0x5000;
        const u32 frame[] = {0x100,  0x2000, 2 | kFlagVm | (iopl << 12) | kFlagIf, 0x800, 0x3000, 0x4000, 0x5000,
                             0x6000, 0x7000};
        for (u32 i = 0; i < 9; ++i) put32(0x5000 + 4 * i, frame[i]);
        flatCode({0xCF});
        run(1);
    }
    void v86Code(const std::vector<u8>& bytes) { sim().writeBytes(0x20000 + ip(), bytes.data(), bytes.size()); }
};

TEST_F(EmuV86Test, IretdEntersVirtual8086ModeWithRealModeSegments) {
    enterV86(0);
    ASSERT_TRUE(raised().empty());
    EXPECT_NE(cpu.eflags & kFlagVm, 0u);
    EXPECT_EQ(ip(), 0x100u);
    EXPECT_EQ(reg(kGuestRsp), 0x800u);
    EXPECT_EQ(cpu.cs.base, 0x20000u);
    EXPECT_EQ(cpu.cs.defaultBig, 0u);
    const EmuSegCache* segs[] = {&cpu.ss, &cpu.es, &cpu.ds, &cpu.fs, &cpu.gs};
    const u64 bases[] = {0x30000, 0x40000, 0x50000, 0x60000, 0x70000};
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(segs[i]->base, bases[i]) << i;
        EXPECT_EQ(segs[i]->effLimit, 0xFFFFu) << i;
        EXPECT_EQ(segs[i]->dpl, 3u) << i;
    }
    // 16-bit code runs there: MOV AX, 0x1234; MOV [0], AX lands at DS base.
    v86Code({0xB8, 0x34, 0x12, 0xA3, 0x00, 0x00});
    run(2);
    EXPECT_EQ(get16(0x50000), 0x1234u);
    EXPECT_EQ(ip(), 0x106u);
}

TEST_F(EmuV86Test, IoplSensitiveAndPrivilegedInstructionsFault) {
    struct Case {
        const char* name;
        std::vector<u8> code;
        u32 iopl;
        bool faults;
    } cases[] = {
        {"cli below IOPL 3", {0xFA}, 0, true},
        {"sti below IOPL 3", {0xFB}, 2, true},
        {"pushf below IOPL 3", {0x9C}, 0, true},
        {"popf below IOPL 3", {0x9D}, 1, true},
        {"int n below IOPL 3", {0xCD, 0x21}, 0, true},
        {"iret below IOPL 3", {0xCF}, 0, true},
        {"mov cr0 at any IOPL", {0x0F, 0x20, 0xC0}, 3, true},
        {"hlt at any IOPL", {0xF4}, 3, true},
        {"lgdt at any IOPL", {0x0F, 0x01, 0x16, 0x00, 0x00}, 3, true},
        {"cli at IOPL 3", {0xFA}, 3, false},
        {"pushf at IOPL 3", {0x9C}, 3, false},
        {"in al, dx is not IOPL-sensitive", {0xEC}, 0, false},
        {"int3 is not IOPL-sensitive", {0xCC}, 0, false},
        {"into is not IOPL-sensitive", {0xCE}, 0, false},
    };
    // The TSS's bitmap lets port 0x60 through.
    put16(kTss + 0x66, 0x68);
    for (u32 i = 0; i < 0x20; ++i) put8(kTss + 0x68 + i, 0);
    cpu.tr.effLimit = 0x68 + 0x20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        raised().clear();
        ring(0);
        cpu.eflags = 2;
        cpu.rip() = 0x10000;
        enterV86(c.iopl);
        ASSERT_TRUE(raised().empty());
        cpu.gpr(kGuestRdx) = 0x60;
        v86Code(c.code);
        run(1);
        if (c.faults) {
            ASSERT_EQ(raised().size(), 1u);
            EXPECT_EQ(raised()[0].vector, kVectorGp);
            EXPECT_EQ(raised()[0].errorCode, 0u);
            EXPECT_EQ(ip(), 0x100u);
        } else {
            EXPECT_TRUE(raised().empty());
            EXPECT_EQ(ip(), 0x100u + c.code.size());
        }
        EXPECT_NE(cpu.eflags & kFlagVm, 0u);
    }
}

TEST_F(EmuV86Test, PopfAtIoplThreeKeepsVmAndIopl) {
    enterV86(3);
    // A popped word of zeros: IF goes, VM and IOPL stay.
    cpu.gpr(kGuestRsp) = 0x800;
    put32(0x30800, 0);
    v86Code({0x66, 0x9D});
    run(1);
    ASSERT_TRUE(raised().empty());
    EXPECT_NE(cpu.eflags & kFlagVm, 0u);
    EXPECT_EQ(cpu.eflags & kFlagIopl, kFlagIopl);
    EXPECT_EQ(cpu.eflags & kFlagIf, 0u);
}

// With the instruction layer's own delivery: an interrupt out of
// virtual-8086 code runs the ring-0 handler with the data segments on its
// stack, and IRETD takes the code back.
class EmuV86DeliveryTest : public EmuV86Test {
protected:
    void SetUp() override {
        EmuV86Test::SetUp();
        emuSetExecHooks(emuInstructionHooks());
    }
};

TEST_F(EmuV86DeliveryTest, InterruptGoesToRingZeroAndIretdComesBack) {
    put64(kIdt + 8 * 0x21, gateDescriptor(kCode0, kTarget, 0xEE, 0));
    put8(kTarget, 0xCF);
    enterV86(3);
    v86Code({0xCD, 0x21});
    run(1);
    EXPECT_EQ(ip(), kTarget);
    EXPECT_EQ(cpu.eflags & kFlagVm, 0u);
    EXPECT_EQ(cpu.cs.visibleSelector, kCode0);
    EXPECT_EQ(cpu.ss.visibleSelector, kData0);
    // GS, FS, DS, ES, SS, ESP, EFLAGS, CS, EIP from the top of ring 0's stack.
    const u32 expected[] = {0x7000, 0x6000, 0x5000, 0x4000, 0x3000, 0x800};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(get32(0x9000 - 4 * (i + 1)), expected[i]) << i;
    EXPECT_NE(get32(0x9000 - 28) & kFlagVm, 0u);
    EXPECT_EQ(get32(0x9000 - 32), 0x2000u);
    EXPECT_EQ(get32(0x9000 - 36), 0x102u);
    EXPECT_EQ(reg(kGuestRsp), 0x9000u - 36);
    for (const EmuSegCache* s : {&cpu.ds, &cpu.es, &cpu.fs, &cpu.gs}) EXPECT_EQ(s->visibleSelector, 0u);
    run(1);
    EXPECT_NE(cpu.eflags & kFlagVm, 0u);
    EXPECT_EQ(ip(), 0x102u);
    EXPECT_EQ(cpu.cs.base, 0x20000u);
    EXPECT_EQ(cpu.ds.base, 0x50000u);
    EXPECT_EQ(reg(kGuestRsp), 0x800u);
}

}  // namespace
