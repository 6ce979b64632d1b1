// Data movement and the stack: byte sequences with the registers, segment
// caches, flags and memory they must leave.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/emu/emu_insn_fixture.h"

namespace {

TEST_F(EmuInsnTest, PushAndPopFollowTheStackWidth) {
    // 16-bit stack: PUSH AX at SP = 0 writes at SS:0xFFFE, upper ESP kept.
    cpu.gpr(kGuestRsp) = 0xABCD0000;
    cpu.gpr(kGuestRax) = 0x1234;
    exec({0x50});
    EXPECT_EQ(reg(kGuestRsp), 0xABCDFFFEu);
    EXPECT_EQ(get16(kStack + 0xFFFE), 0x1234u);
    // 32-bit stack (with a limit to hold it) under 16-bit code: ESP - 2.
    cpu.ss.defaultBig = 1;
    cpu.ss.effLimit = 0xFFFFFFFF;
    cpu.gpr(kGuestRsp) = 0x20000;
    exec({0x50});
    EXPECT_EQ(reg(kGuestRsp), 0x1FFFEu);
    EXPECT_EQ(get16(kStack + 0x1FFFE), 0x1234u);
}

TEST_F(EmuInsnTest, PushEspPushesTheOldValueAndPopEspLoadsThePopped) {
    protectedMode();
    cpu.gpr(kGuestRsp) = 0x1000;
    exec({0x54});
    EXPECT_EQ(get32(kStack + 0xFFC), 0x1000u);
    put32(kStack + 0xFFC, 0x4444);
    exec({0x5C});
    EXPECT_EQ(reg(kGuestRsp), 0x4444u);
}

TEST_F(EmuInsnTest, PushadAndPopad) {
    protectedMode();
    for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = 0x100 * (n + 1);
    cpu.gpr(kGuestRsp) = 0x2000;
    exec({0x60});
    EXPECT_EQ(reg(kGuestRsp), 0x2000u - 32);
    for (u32 n = 0; n < 8; ++n) EXPECT_EQ(get32(kStack + 0x2000 - 4 * (n + 1)), n == 4 ? 0x2000u : 0x100 * (n + 1));
    for (u32 n = 0; n < 8; ++n) cpu.gpr(n) = n == kGuestRsp ? 0x2000 - 32 : 0;
    // POPAD discards the stored ESP.
    put32(kStack + 0x2000 - 20, 0xDEAD);
    exec({0x61});
    EXPECT_EQ(reg(kGuestRsp), 0x2000u);
    for (u32 n = 0; n < 8; ++n)
        if (n != kGuestRsp) EXPECT_EQ(reg(n), 0x100 * (n + 1));
}

TEST_F(EmuInsnTest, PushfAndPopfMaskTheirBits) {
    protectedMode();
    cpu.gpr(kGuestRsp) = 0x100;
    cpu.eflags = 2 | kFlagVm | kFlagRf | kFlagCf;
    exec({0x9C});
    EXPECT_EQ(get32(kStack + 0xFC), 2u | kFlagCf);
    // POPFD takes VM, IOPL and bit 31; bits 3, 5 and 15 read 0, bit 1 one.
    put32(kStack + 0xFC, 0x80000000u | kFlagVm | kFlagIopl | 0x8028u);
    exec({0x9D});
    EXPECT_EQ(cpu.eflags, 0x80000002u | kFlagVm | kFlagIopl);
}

TEST_F(EmuInsnTest, PopfThatSetsIfAsksForDelivery) {
    cpu.gpr(kGuestRsp) = 0x100;
    put16(kStack + 0x100, static_cast<u16>(kFlagIf | 2));
    cpu.eflags = 2;
    u32 calls = 0;
    cpu.ifChangeHandlers.add(
        [](EmuCpu*, void* ctx, void*) -> u8 {
            ++*static_cast<u32*>(ctx);
            return 0;
        },
        &calls);
    code({0x9D});
    EmuEngine engine(&cpu);
    u32 delivered = 0;
    EmuExecHooks hooks = *emuInstructionHooks();
    hooks.deliverPending = [](EmuCpu* c) { c->scratch++; };
    hooks.raiseException = [](EmuCpu*, u32 vector, u32 errorCode, bool has) {
        raised().push_back({vector, errorCode, has});
    };
    emuSetExecHooks(&hooks);
    cpu.scratch = 0;
    execEngineRun(&engine, 1);
    delivered = cpu.scratch;
    EXPECT_NE(cpu.eflags & kFlagIf, 0u);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(delivered, 1u);
    // The same POPF again changes nothing and calls no handler.
    cpu.rip() = 0;
    cpu.gpr(kGuestRsp) = 0x100;
    execEngineRun(&engine, 1);
    EXPECT_EQ(calls, 1u);
}

TEST_F(EmuInsnTest, SegmentLoadsInRealMode) {
    cpu.gpr(kGuestRax) = 0x1234;
    exec({0x8E, 0xD8});  // mov ds, ax
    EXPECT_EQ(cpu.ds.base, 0x12340u);
    EXPECT_EQ(cpu.ds.effLimit, 0xFFFFu);
    EXPECT_EQ(cpu.ds.visibleSelector, 0x1234u);
    cpu.gpr(kGuestRsp) = 0x100;
    exec({0x1E});  // push ds
    EXPECT_EQ(get16(kStack + 0xFE), 0x1234u);
    put16(kStack + 0xFE, 0x0800);
    exec({0x07});  // pop es
    EXPECT_EQ(cpu.es.base, 0x8000u);
    EXPECT_EQ(reg(kGuestRsp), 0x100u);
    // LES: offset then selector.
    setSeg(&cpu.ds, kData, 0x2000, false);
    put16(kData + 0x10, 0xBEEF);
    put16(kData + 0x12, 0x0500);
    exec({0xC4, 0x3E, 0x10, 0x00});  // les di, [0x10]
    EXPECT_EQ(reg(kGuestRdi) & 0xFFFF, 0xBEEFu);
    EXPECT_EQ(cpu.es.base, 0x5000u);
}

TEST_F(EmuInsnTest, MovFromSregWidths) {
    protectedMode();
    cpu.es.visibleSelector = 0x2B;
    cpu.gpr(kGuestRax) = 0xFFFFFFFF;
    exec({0x8C, 0xC0});  // mov eax, es
    EXPECT_EQ(reg(kGuestRax), 0x2Bu);
    put32(kData + 0x40, 0xAAAAAAAA);
    exec({0x8C, 0x05, 0x40, 0, 0, 0});  // mov [0x40], es: two bytes
    EXPECT_EQ(get32(kData + 0x40), 0xAAAA002Bu);
}

TEST_F(EmuInsnTest, XlatLeaMoffsAndImmediates) {
    cpu.gpr(kGuestRbx) = 0x100;
    cpu.gpr(kGuestRax) = 0x80;
    put8(kData + 0x180, 0x5A);
    exec({0xD7});
    EXPECT_EQ(reg(kGuestRax) & 0xFF, 0x5Au);
    exec({0xA3, 0x00, 0x03});  // mov [0x300], ax
    EXPECT_EQ(get16(kData + 0x300), 0x005Au);
    exec({0xC6, 0x06, 0x02, 0x03, 0x77});  // mov byte [0x302], 0x77
    EXPECT_EQ(get8(kData + 0x302), 0x77u);
    exec({0xB4, 0x12});  // mov ah, 0x12
    EXPECT_EQ(reg(kGuestRax) & 0xFFFF, 0x125Au);
    protectedMode();
    cpu.gpr(kGuestRbx) = 0x1000;
    exec({0x8D, 0x44, 0x9B, 0x10});  // lea eax, [ebx+ebx*4+0x10]
    EXPECT_EQ(reg(kGuestRax), 0x5010u);
}

TEST_F(EmuInsnTest, EnterAndLeave) {
    protectedMode();
    cpu.gpr(kGuestRsp) = 0x1000;
    cpu.gpr(kGuestRbp) = 0x2000;
    exec({0xC8, 0x08, 0x00, 0x00});  // enter 8, 0
    EXPECT_EQ(get32(kStack + 0xFFC), 0x2000u);
    EXPECT_EQ(reg(kGuestRbp), 0xFFCu);
    EXPECT_EQ(reg(kGuestRsp), 0xFF4u);
    exec({0xC9});
    EXPECT_EQ(reg(kGuestRsp), 0x1000u);
    EXPECT_EQ(reg(kGuestRbp), 0x2000u);
    // enter 16, 3: two frame pointers copied from the old frame.
    put32(kStack + 0x2000 - 4, 0x1111);
    put32(kStack + 0x2000 - 8, 0x2222);
    exec({0xC8, 0x10, 0x00, 0x03});
    EXPECT_EQ(get32(kStack + 0xFFC), 0x2000u);
    EXPECT_EQ(get32(kStack + 0xFF8), 0x1111u);
    EXPECT_EQ(get32(kStack + 0xFF4), 0x2222u);
    EXPECT_EQ(get32(kStack + 0xFF0), 0xFFCu);
    EXPECT_EQ(reg(kGuestRbp), 0xFFCu);
    EXPECT_EQ(reg(kGuestRsp), 0xFF0u - 16);
}

TEST_F(EmuInsnTest, LahfSahfAndArpl) {
    cpu.eflags = 2 | kFlagSf | kFlagCf | kFlagOf;
    exec({0x9F});
    EXPECT_EQ(emuGetReg(&cpu, 4, 1), 0x83u);
    emuSetReg(&cpu, 4, 1, 0xFF);
    exec({0x9E});
    EXPECT_EQ(cpu.eflags, 2u | 0xD5u | kFlagOf);
    protectedMode();
    put16(kData + 0x40, 0x0010);
    cpu.gpr(kGuestRcx) = 3;
    exec({0x63, 0x0D, 0x40, 0, 0, 0});  // arpl [0x40], cx
    EXPECT_EQ(get16(kData + 0x40), 0x0013u);
    EXPECT_NE(cpu.eflags & kFlagZf, 0u);
}

}  // namespace
