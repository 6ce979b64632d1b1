// Far transfers, software interrupts, IRET and delivery into the guest
// (the instruction layer's own exception delivery installed).
#include <gtest/gtest.h>

#include <vector>

#include "emu/emu_interrupt.h"
#include "kernel/error.h"
#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

// TR's access rights: a busy TSS of 32 or of 16 bits.
constexpr u16 kTss32Busy = 0x8B;
constexpr u16 kTss16Busy = 0x83;

class EmuInterruptTest : public EmuInsnTest {
protected:
    void SetUp() override {
        EmuInsnTest::SetUp();
        emuSetExecHooks(emuInstructionHooks());
    }
    // A flat GDT at 0x60000: 1 code 32-bit, 2 data 32-bit, 3 code 16-bit,
    // 4 code ring 3, 5 data ring 3, 6 TSS.
    void gdt() {
        const u64 d[] = {0,
                         0x00CF9A000000FFFFull,
                         0x00CF92000000FFFFull,
                         0x00009A000000FFFFull,
                         0x00CFFA000000FFFFull,
                         0x00CFF2000000FFFFull,
                         0x0000890700000067ull};
        for (u32 i = 0; i < 7; ++i) put64(0x60000 + 8 * i, d[i]);
        cpu.gdtr = {static_cast<u16>(7 * 8 - 1), 0x60000};
    }
    // Flat ring-0 protected mode, code at kCode.
    void flat() {
        gdt();
        cpu.cr0 |= 1;
        cpu.mode = kEmuModeProtected;
        setSeg(&cpu.cs, 0, 0x08, true);
        setSeg(&cpu.ds, 0, 0x10, true);
        setSeg(&cpu.ss, 0, 0x10, true);
        setSeg(&cpu.es, 0, 0x10, true);
        cpu.rip() = kCode;
    }
    // Ring 3 (CS 0x23, SS 0x2B, ESP 0x5000) over a TSS at 0x70000 whose
    // ring-0 stack is 0x10:0x9000.
    void ringThreeWithTss() {
        put64(0x60000 + 6 * 8, 0x0000890700000067ull);
        cpu.tr.base = 0x70000;
        cpu.tr.effLimit = 0x67;
        cpu.tr.accessRights = kTss32Busy;
        put32(0x70004, 0x9000);
        put32(0x70008, 0x10);
        setSeg(&cpu.cs, 0, 0x23, true);
        cpu.cs.dpl = 3;
        setSeg(&cpu.ss, 0, 0x2B, true);
        cpu.gpr(kGuestRsp) = 0x5000;
    }
    // Code at IP for a flat CS.
    void flatCode(const std::vector<u8>& bytes) { sim().writeBytes(cpu.rip(), bytes.data(), bytes.size()); }
    void gate(u32 vector, u16 selector, u32 offset, u8 type) {
        const u64 g = (offset & 0xFFFFull) | static_cast<u64>(selector) << 16 | static_cast<u64>(type) << 40 |
                      static_cast<u64>(offset >> 16) << 48;
        put64(cpu.idtr.base + 8ull * vector, g);
    }
};

TEST_F(EmuInterruptTest, RealModeIntPushesAFrameAndIretReturns) {
    setSeg(&cpu.cs, 0, 0, false);
    setSeg(&cpu.ss, 0, 0, false);
    cpu.rip() = 0x7C00;
    cpu.gpr(kGuestRsp) = 0x7000;
    cpu.idtr = {0x3FF, 0};
    put16(0x21 * 4, 0x1234);
    put16(0x21 * 4 + 2, 0xF000);
    put8(0xF1234, 0xCF);  // iret
    cpu.eflags = 2 | kFlagIf | kFlagTf | kFlagCf;
    sim().writeBytes(0x7C00, "\xCD\x21", 2);
    run(1);
    EXPECT_EQ(get16(0x6FFE), 2u | kFlagIf | kFlagTf | kFlagCf);
    EXPECT_EQ(get16(0x6FFC), 0u);
    EXPECT_EQ(get16(0x6FFA), 0x7C02u);
    EXPECT_EQ(cpu.cs.base, 0xF0000u);
    EXPECT_EQ(cpu.cs.visibleSelector, 0xF000u);
    EXPECT_EQ(ip(), 0x1234u);
    EXPECT_EQ(cpu.eflags & (kFlagIf | kFlagTf), 0u);
    EXPECT_EQ(reg(kGuestRsp), 0x6FFAu);
    run(1);
    EXPECT_EQ(cpu.cs.base, 0u);
    EXPECT_EQ(ip(), 0x7C02u);
    EXPECT_EQ(cpu.eflags, 2u | kFlagIf | kFlagTf | kFlagCf);
    EXPECT_EQ(reg(kGuestRsp), 0x7000u);
}

TEST_F(EmuInterruptTest, ASoftwareInterruptHookConsumesOrRedirects) {
    setSeg(&cpu.cs, 0, 0, false);
    setSeg(&cpu.ss, 0, 0, false);
    cpu.rip() = 0x7C00;
    cpu.gpr(kGuestRsp) = 0x7000;
    cpu.idtr = {0x3FF, 0};
    put16(0x22 * 4, 0x5678);
    put16(0x22 * 4 + 2, 0x0000);
    u32 mode = 0;  // 0: consume, 1: redirect to 0x22
    cpu.swIntHandlers.add(
        [](EmuCpu*, void* ctx, void* record) -> u8 {
            if (*static_cast<u32*>(ctx) == 0) return kEmuHandled;
            *static_cast<u32*>(record) = 0x22;
            return 0;
        },
        &mode);
    sim().writeBytes(0x7C00, "\xCD\x21\xCD\x21", 4);
    run(1);
    EXPECT_EQ(ip(), 0x7C02u);
    EXPECT_EQ(reg(kGuestRsp), 0x7000u);
    mode = 1;
    run(1);
    EXPECT_EQ(ip(), 0x5678u);
    EXPECT_EQ(get16(0x6FFA), 0x7C04u);
}

TEST_F(EmuInterruptTest, IntoOnlyWithOverflow) {
    setSeg(&cpu.cs, 0, 0, false);
    setSeg(&cpu.ss, 0, 0, false);
    cpu.rip() = 0x100;
    cpu.gpr(kGuestRsp) = 0x7000;
    cpu.idtr = {0x3FF, 0};
    put16(4 * 4, 0x0400);
    sim().writeBytes(0x100, "\xCE\xCE", 2);
    cpu.eflags = 2;
    run(1);
    EXPECT_EQ(ip(), 0x101u);
    cpu.eflags = 2 | kFlagOf;
    run(1);
    EXPECT_EQ(ip(), 0x400u);
}

TEST_F(EmuInterruptTest, RealModeProgramEntersProtectedModeThroughTheGdt) {
    gdt();
    setSeg(&cpu.cs, 0, 0, false);
    cpu.rip() = 0x7C00;
    // mov eax, cr0; or al, 1; mov cr0, eax; jmp 0008:0x1000
    const u8 program[] = {0x0F, 0x20, 0xC0, 0x0C, 0x01, 0x0F, 0x22, 0xC0, 0xEA, 0x00, 0x10, 0x08, 0x00};
    sim().writeBytes(0x7C00, program, sizeof program);
    // At 0x1000 in 32-bit code: mov eax, 0x12345678.
    sim().writeBytes(0x1000, "\xB8\x78\x56\x34\x12", 5);
    run(5);
    EXPECT_EQ(cpu.mode, static_cast<u32>(kEmuModeProtected));
    EXPECT_EQ(cpu.cs.defaultBig, 1u);
    EXPECT_EQ(cpu.cs.visibleSelector, 0x08u);
    EXPECT_EQ(reg(kGuestRax), 0x12345678u);
    EXPECT_EQ(ip(), 0x1005u);
}

TEST_F(EmuInterruptTest, FarCallAndRetFar) {
    flat();
    cpu.gpr(kGuestRsp) = 0x8000;
    // call 0008:0x12000 (32-bit), then retf there.
    flatCode({0x9A, 0x00, 0x20, 0x01, 0x00, 0x08, 0x00});
    put8(0x12000, 0xCB);
    run(1);
    EXPECT_EQ(ip(), 0x12000u);
    EXPECT_EQ(get32(0x7FFC), 0x08u);
    EXPECT_EQ(get32(0x7FF8), static_cast<u32>(kCode) + 7);
    run(1);
    EXPECT_EQ(ip(), kCode + 7);
    EXPECT_EQ(reg(kGuestRsp), 0x8000u);
}

TEST_F(EmuInterruptTest, ProtectedModeGateDeliveryAndIretd) {
    flat();
    cpu.idtr = {0x7FF, 0x61000};
    gate(0x30, 0x08, 0x13000, 0x8E);
    gate(0x31, 0x08, 0x13000, 0x8F);  // trap gate keeps IF
    put8(0x13000, 0xCF);              // iretd
    cpu.gpr(kGuestRsp) = 0x8000;
    cpu.eflags = 2 | kFlagIf;
    flatCode({0xCD, 0x30});
    run(1);
    EXPECT_EQ(ip(), 0x13000u);
    EXPECT_EQ(get32(0x7FF4), static_cast<u32>(kCode) + 2);
    EXPECT_EQ(get32(0x7FF8), 0x08u);
    EXPECT_EQ(get32(0x7FFC), 2u | kFlagIf);
    EXPECT_EQ(cpu.eflags & kFlagIf, 0u);
    run(1);
    EXPECT_EQ(ip(), kCode + 2);
    EXPECT_NE(cpu.eflags & kFlagIf, 0u);
    EXPECT_EQ(reg(kGuestRsp), 0x8000u);
    flatCode({0xCD, 0x31});
    run(1);
    EXPECT_EQ(ip(), 0x13000u);
    EXPECT_NE(cpu.eflags & kFlagIf, 0u);
}

TEST_F(EmuInterruptTest, ExceptionsPushTheFaultingIpAndTheErrorCode) {
    flat();
    cpu.idtr = {0x7FF, 0x61000};
    gate(kVectorUd, 0x08, 0x14000, 0x8E);
    gate(kVectorGp, 0x08, 0x15000, 0x8E);
    cpu.gpr(kGuestRsp) = 0x8000;
    flatCode({0x0F, 0x0B});  // ud2
    run(1);
    EXPECT_EQ(ip(), 0x14000u);
    EXPECT_EQ(get32(0x7FF4), static_cast<u32>(kCode));
    // #GP pushes its error code: a far jump to a selector beyond the GDT.
    cpu.gpr(kGuestRsp) = 0x8000;
    cpu.rip() = kCode + 0x10;
    flatCode({0xEA, 0, 0, 0, 0, 0x48, 0x00});
    run(1);
    EXPECT_EQ(ip(), 0x15000u);
    EXPECT_EQ(get32(0x7FF0), 0x48u);
    EXPECT_EQ(get32(0x7FF4), static_cast<u32>(kCode) + 0x10);
    EXPECT_EQ(cpu.cs.visibleSelector, 0x08u);
}

TEST_F(EmuInterruptTest, UserModeInterruptSwitchesToTheRingZeroStack) {
    flat();
    cpu.idtr = {0x7FF, 0x61000};
    gate(0x80, 0x08, 0x16000, 0xEE);  // DPL 3 interrupt gate
    ringThreeWithTss();
    cpu.eflags = 2 | kFlagIf;
    put8(0x16000, 0xCF);
    flatCode({0xCD, 0x80});
    run(1);
    EXPECT_EQ(ip(), 0x16000u);
    EXPECT_EQ(cpu.ss.visibleSelector, 0x10u);
    EXPECT_EQ(reg(kGuestRsp), 0x9000u - 20);
    EXPECT_EQ(get32(0x9000 - 4), 0x2Bu);
    EXPECT_EQ(get32(0x9000 - 8), 0x5000u);
    EXPECT_EQ(get32(0x9000 - 16), 0x23u);
    EXPECT_EQ(cpu.cs.visibleSelector, 0x08u);
    // IRETD goes back to ring 3 with its stack.
    run(1);
    EXPECT_EQ(cpu.cs.visibleSelector, 0x23u);
    EXPECT_EQ(cpu.ss.visibleSelector, 0x2Bu);
    EXPECT_EQ(reg(kGuestRsp), 0x5000u);
    EXPECT_EQ(ip(), kCode + 2);
}

// The ring-0 stack of an interrupt from ring 3 comes from the TSS in the
// layout TR's type gives: ESP0 at 4 and SS0 at 8 in a 32-bit TSS, SP0 at
// 2 and SS0 at 4 in a 16-bit one (ESP's upper half then 0).
TEST_F(EmuInterruptTest, InterruptsFromRingThreeTakeTheStackFromTheTssLayout) {
    struct Case {
        const char* name;
        u16 trRights;
        u32 esp;  // the ring-0 stack's top
    } cases[] = {
        {"32-bit TSS", kTss32Busy, 0x9000},
        {"16-bit TSS", kTss16Busy, 0x7000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flat();
        cpu.idtr = {0x7FF, 0x61000};
        gate(0x80, 0x08, 0x16000, 0xEE);
        ringThreeWithTss();
        cpu.tr.accessRights = c.trRights;
        if (c.trRights == kTss16Busy) {
            // SP0, SS0; read as a 32-bit TSS it would give ESP 0x10.
            put16(0x70002, 0x7000);
            put16(0x70004, 0x10);
            put16(0x70006, 0);
            put32(0x70008, 0x10);
        }
        cpu.eflags = 2 | kFlagIf;
        flatCode({0xCD, 0x80});
        run(1);
        EXPECT_EQ(stops, 0u);
        EXPECT_EQ(ip(), 0x16000u);
        EXPECT_EQ(cpu.cs.visibleSelector, 0x08u);
        EXPECT_EQ(cpu.ss.visibleSelector, 0x10u);
        EXPECT_EQ(reg(kGuestRsp), c.esp - 20);
        EXPECT_EQ(get32(c.esp - 4), 0x2Bu);
        EXPECT_EQ(get32(c.esp - 8), 0x5000u);
        EXPECT_EQ(get32(c.esp - 16), 0x23u);
        EXPECT_EQ(get32(c.esp - 20), kCode + 2);
    }
}

// A handler whose entry lies past its segment's limit is #GP(0) before
// the interrupt pushed anything.
TEST_F(EmuInterruptTest, AHandlerPastItsSegmentsLimitIsAGeneralProtectionFault) {
    flat();
    cpu.idtr = {0x7FF, 0x61000};
    // GDT entry 7: ring-0 code with a 4 KB limit; INT 0x40 enters it past
    // the limit, #GP goes to a handler in the flat code segment.
    put64(0x60000 + 7 * 8, 0x00409A0000000FFFull);
    cpu.gdtr.limit = 8 * 8 - 1;
    gate(0x40, 0x38, 0x1000, 0x8E);
    gate(13, 0x08, 0x17000, 0x8E);
    cpu.gpr(kGuestRsp) = 0x9000;
    cpu.eflags = 2;
    flatCode({0xCD, 0x40});
    run(1);
    EXPECT_EQ(stops, 0u);
    EXPECT_EQ(ip(), 0x17000u);
    EXPECT_EQ(cpu.cs.visibleSelector, 0x08u);
    // One frame only, #GP(0)'s with CS and its error code 0: the INT's
    // delivery pushed nothing.
    EXPECT_EQ(reg(kGuestRsp), 0x9000u - 16);
    EXPECT_EQ(get32(0x9000 - 16), 0u);
    EXPECT_EQ(get32(0x9000 - 8), 0x08u);
}

// INT n whose gate check fails faults on the INT: the #GP or #NP frame
// holds the INT's own address, not the next instruction's.
TEST_F(EmuInterruptTest, AnIntWhoseGateCheckFailsFaultsOnTheIntItself) {
    struct Case {
        const char* name;
        u8 gateType;
        u16 idtLimit;
        u32 vector;
    } cases[] = {
        {"gate more privileged than the code", 0x8E, 0x7FF, kVectorGp},
        {"gate not present", 0x6E, 0x7FF, 11},
        {"vector beyond the IDT", 0xEE, 0x3FF, kVectorGp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flat();
        cpu.idtr = {c.idtLimit, 0x61000};
        gate(0x80, 0x08, 0x16000, c.gateType);
        gate(kVectorGp, 0x08, 0x15000, 0x8E);
        gate(11, 0x08, 0x15000, 0x8E);
        ringThreeWithTss();
        flatCode({0xCD, 0x80});
        run(1);
        EXPECT_EQ(ip(), 0x15000u);
        EXPECT_EQ(cpu.deliveries, 1u) << "only the fault was delivered";
        EXPECT_EQ(get32(0x9000 - 20), static_cast<u32>(kCode)) << "the frame's EIP";
        EXPECT_EQ(get32(0x9000 - 24), 0x80u * 8 + 2) << "the error code names the IDT entry";
        cpu.deliveries = 0;
    }
}

// 16-bit interrupt and trap gates are taken: FLAGS, CS and IP (and the
// outer SS and SP, and an error code) pushed as words, a 16-bit offset.
TEST_F(EmuInterruptTest, SixteenBitGatesPushWordsAndIretReturns) {
    flat();
    cpu.idtr = {0x7FF, 0x61000};
    gate(0x40, 0x18, 0x6000, 0x86);
    gate(0x41, 0x18, 0x6000, 0x87);
    put8(0x6000, 0xCF);  // IRET in 16-bit code
    // 16-bit code at 0x18:0x7000 on the flat 32-bit stack.
    setSeg(&cpu.cs, 0, 0x18, false);
    for (const u8 vector : {0x40, 0x41}) {
        SCOPED_TRACE(vector);
        cpu.rip() = 0x7000;
        cpu.gpr(kGuestRsp) = 0x8000;
        cpu.eflags = 2 | kFlagIf;
        sim().writeBytes(0x7000, std::vector<u8>{0xCD, vector}.data(), 2);
        run(1);
        ASSERT_EQ(ip(), 0x6000u);
        EXPECT_EQ(cpu.cs.visibleSelector, 0x18u);
        EXPECT_EQ(reg(kGuestRsp), 0x8000u - 6);
        EXPECT_EQ(get16(0x8000 - 2), 2u | kFlagIf);
        EXPECT_EQ(get16(0x8000 - 4), 0x18u);
        EXPECT_EQ(get16(0x8000 - 6), 0x7002u);
        EXPECT_EQ(cpu.eflags & kFlagIf, vector == 0x40 ? 0u : kFlagIf) << "an interrupt gate clears IF";
        run(1);
        EXPECT_EQ(ip(), 0x7002u);
        EXPECT_EQ(reg(kGuestRsp), 0x8000u);
        EXPECT_NE(cpu.eflags & kFlagIf, 0u);
    }
    // A fault with an error code through a 16-bit gate: a far jump to a
    // selector beyond the GDT.
    gate(kVectorGp, 0x18, 0x6100, 0x86);
    cpu.rip() = 0x7000;
    cpu.gpr(kGuestRsp) = 0x8000;
    sim().writeBytes(0x7000, std::vector<u8>{0xEA, 0, 0, 0x48, 0}.data(), 5);
    run(1);
    EXPECT_EQ(ip(), 0x6100u);
    EXPECT_EQ(reg(kGuestRsp), 0x8000u - 8);
    EXPECT_EQ(get16(0x8000 - 6), 0x7000u);
    EXPECT_EQ(get16(0x8000 - 8), 0x48u);
    // From ring 3 through a DPL-3 16-bit gate: the ring-0 stack of the TSS
    // gets SS and SP as words too.
    gate(0x42, 0x18, 0x6000, 0xE6);
    ringThreeWithTss();
    cpu.rip() = kCode;
    flatCode({0xCD, 0x42});
    run(1);
    EXPECT_EQ(ip(), 0x6000u);
    EXPECT_EQ(cpu.ss.visibleSelector, 0x10u);
    EXPECT_EQ(reg(kGuestRsp), 0x9000u - 10);
    EXPECT_EQ(get16(0x9000 - 2), 0x2Bu);
    EXPECT_EQ(get16(0x9000 - 4), 0x5000u);
    EXPECT_EQ(get16(0x9000 - 8), 0x23u);
    EXPECT_EQ(get16(0x9000 - 10), static_cast<u16>(kCode + 2));
}

TEST_F(EmuInterruptTest, ExternalInterruptsWaitForIf) {
    setSeg(&cpu.cs, 0, 0, false);
    setSeg(&cpu.ss, 0, 0, false);
    cpu.rip() = 0x100;
    cpu.gpr(kGuestRsp) = 0x7000;
    cpu.idtr = {0x3FF, 0};
    put16(0x08 * 4, 0x0800);
    struct Pic {
        u32 pending = 1;
    } pic;
    cpu.acceptInterrupt = [](void* ctx, EmuCpu*) -> u32 {
        Pic* p = static_cast<Pic*>(ctx);
        if (p->pending == 0) return 0;
        --p->pending;
        return 8;
    };
    cpu.acceptContext = &pic;
    // cli-state: signalled, nothing delivered; popf setting IF lets it
    // through after (STI would hold it one instruction longer).
    cpu.eflags = 2;
    emuSignalInterrupt(&cpu);
    EXPECT_EQ(ip(), 0x100u);
    cpu.gpr(kGuestRsp) = 0x6FFE;
    put16(0x6FFE, 2 | kFlagIf);
    sim().writeBytes(0x100, "\x9D\x90", 2);
    run(1);
    EXPECT_EQ(ip(), 0x800u);
    EXPECT_EQ(get16(0x6FFA), 0x101u);
    EXPECT_EQ(pic.pending, 0u);
}

// An external interrupt signalled right after the instruction: an STI that
// set IF and a load of SS hold it until the next instruction has run.
TEST_F(EmuInterruptTest, InterruptShadowHoldsDeliveryOneInstruction) {
    struct Case {
        const char* name;
        std::vector<u8> code;  // the instruction, then a NOP
        u32 flags;
        bool shadow;
    } cases[] = {
        {"sti setting IF", {0xFB, 0x90}, 2, true},
        {"sti with IF already set", {0xFB, 0x90}, 2 | kFlagIf, false},
        {"mov ss", {0x8E, 0xD0, 0x90}, 2 | kFlagIf, true},
        {"pop ss", {0x17, 0x90}, 2 | kFlagIf, true},
        {"popf setting IF", {0x9D, 0x90}, 2, false},
        {"nop", {0x90, 0x90}, 2 | kFlagIf, false},
    };
    struct Pic {
        u32 pending = 0;
    } pic;
    cpu.acceptInterrupt = [](void* ctx, EmuCpu*) -> u32 {
        Pic* p = static_cast<Pic*>(ctx);
        if (p->pending == 0) return 0;
        --p->pending;
        return 8;
    };
    cpu.acceptContext = &pic;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSeg(&cpu.cs, 0, 0, false);
        setSeg(&cpu.ss, 0, 0, false);
        cpu.rip() = 0x100;
        cpu.gpr(kGuestRax) = 0;
        cpu.gpr(kGuestRsp) = 0x6FFE;
        put16(0x6FFE, 2 | kFlagIf);  // for POPF and POP SS (0)
        if (c.code[0] == 0x17) put16(0x6FFE, 0);
        cpu.idtr = {0x3FF, 0};
        put16(0x08 * 4, 0x0800);
        put16(0x08 * 4 + 2, 0);
        cpu.eflags = c.flags;
        sim().writeBytes(0x100, c.code.data(), c.code.size());
        const u32 after = 0x100 + static_cast<u32>(c.code.size()) - 1;
        run(1);
        ASSERT_EQ(ip(), after);
        pic.pending = 1;
        emuSignalInterrupt(&cpu);
        if (c.shadow) {
            EXPECT_EQ(ip(), after);
            EXPECT_EQ(pic.pending, 1u);
            run(1);
            EXPECT_EQ(ip(), 0x800u);
            EXPECT_EQ(get16(reg(kGuestRsp) & 0xFFFF), after + 1);
        } else {
            EXPECT_EQ(ip(), 0x800u);
            EXPECT_EQ(get16(reg(kGuestRsp) & 0xFFFF), after);
        }
        EXPECT_EQ(pic.pending, 0u);
    }
}

TEST_F(EmuInterruptTest, RealModeRoutineUsesTheVectorTableInEveryMode) {
    // Real mode reads the table where IDTR puts it; the other modes read
    // the vector table at linear 0 (IDTR holds the protected-mode table).
    struct Case {
        const char* name;
        bool pe;
        u32 mode;
        u32 extraFlags;
        u64 idtBase;
        u64 table;
    } cases[] = {
        {"real mode", false, kEmuModeReal, 0, 0, 0},
        {"real mode with a moved table", false, kEmuModeReal, 0, 0x800, 0x800},
        {"protected mode", true, kEmuModeProtected, 0, 0x61000, 0},
        {"virtual-8086 mode", true, kEmuModeProtected, kFlagVm, 0x61000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flat();
        if (!c.pe) cpu.cr0 &= ~1ull;
        cpu.mode = c.mode;
        setSeg(&cpu.ss, 0, 0, false);
        cpu.gpr(kGuestRsp) = 0x7000;
        cpu.rip() = 0x1234;
        cpu.cs.visibleSelector = 0x2000;
        cpu.idtr = {0x3FF, c.idtBase};
        for (u64 at : {u64{0}, u64{0x800}, u64{0x61000}}) put32(at + 0x13 * 4, 0x0BAD0BAD);
        put16(c.table + 0x13 * 4, 0x0056);
        put16(c.table + 0x13 * 4 + 2, 0xF000);
        cpu.eflags = 2 | kFlagIf | kFlagTf | (1u << 18) | kFlagCf | c.extraFlags;
        EXPECT_EQ(emuDeliverRealModeInterrupt(&cpu, 0x13), 1u);
        EXPECT_EQ(cpu.cs.base, 0xF0000u);
        EXPECT_EQ(cpu.cs.visibleSelector, 0xF000u);
        EXPECT_EQ(ip(), 0x56u);
        EXPECT_EQ(reg(kGuestRsp), 0x7000u - 6);
        EXPECT_EQ(get16(0x7000 - 2), (2u | kFlagIf | kFlagTf | kFlagCf) & 0xFFFF);
        EXPECT_EQ(get16(0x7000 - 4), 0x2000u);
        EXPECT_EQ(get16(0x7000 - 6), 0x1234u);
        EXPECT_EQ(cpu.eflags & (kFlagIf | kFlagTf | (1u << 18)), 0u);
        EXPECT_NE(cpu.eflags & kFlagCf, 0u);
        EXPECT_EQ(cpu.eflags & kFlagVm, c.extraFlags);
    }
}

TEST_F(EmuInterruptTest, AFullInterruptQueueRefusesWithError34AndKeepsItsEntries) {
    setSeg(&cpu.cs, 0, 0, false);
    setSeg(&cpu.ss, 0, 0, false);
    cpu.gpr(kGuestRsp) = 0x7000;
    cpu.idtr = {0x3FF, 0};
    for (u32 i = 0; i < 63; ++i) EXPECT_TRUE(emuQueueInterrupt(&cpu, 0x40 + i, kEmuIntKindSoftware)) << i;
    errClear();
    emuEventRingReset(&cpu.eventRing);
    EXPECT_FALSE(emuQueueInterrupt(&cpu, 0x90, kEmuIntKindSoftware));
    EXPECT_EQ(errGetLast(), kErrEmuIntQueueFull);
    EXPECT_EQ(drainEvents(), std::vector<u32>{kEmuEvIntQueueFull});
    // The 63 queued ones are still delivered, oldest first.
    for (u32 i = 0; i < 63; ++i) {
        put16((0x40 + i) * 4, static_cast<u16>(0x100 + i));
        put16((0x40 + i) * 4 + 2, 0);
    }
    for (u32 i = 0; i < 63; ++i) {
        EXPECT_EQ(emuDeliverPending(&cpu), 1u);
        EXPECT_EQ(ip(), 0x100u + i);
    }
    EXPECT_EQ(emuDeliverPending(&cpu), 0u);
}

TEST_F(EmuInterruptTest, AFaultDuringDeliveryBecomesADoubleFaultThenStopsTheOs) {
    flat();
    // An IDT whose limit covers nothing: #GP, then #DF, then the stop.
    cpu.idtr = {0, 0x61000};
    cpu.gpr(kGuestRsp) = 0x8000;
    flatCode({0x0F, 0x0B});
    run(1);
    EXPECT_EQ(stops, 1u);
}

}  // namespace
