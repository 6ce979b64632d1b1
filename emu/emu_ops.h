// The instruction handlers of the opcode map, by family. Each is called with
// the code cursor after its opcode byte (after the second byte for the 0F
// map), the prefixes recorded in the EmuCpu, and the opcode byte itself.
#pragma once

#include "emu/emu_cpu.h"
#include "emu/emu_decode.h"
#include "emu/emu_engine.h"
#include "kernel/types.h"

using EmuOpFn = void (*)(EmuCpu* cpu, u8 opcode);

// A handler marked so is a template on the operand and the address size
// (2 or 4 bytes): each opcode table holds the instance of its own sizes, so
// the handler never tests them at run time. The rarer families read the
// size fields of the instruction instead, which keeps the image small.
#define EMU_SIZED template <u32 OpBytes, u32 AddrBytes>
// The four instances of a sized handler, in the file that defines it.
#define EMU_SIZED_INSTANCES(fn, ...)              \
    template void fn<4, 4>(EmuCpu*, __VA_ARGS__); \
    template void fn<2, 2>(EmuCpu*, __VA_ARGS__); \
    template void fn<4, 2>(EmuCpu*, __VA_ARGS__); \
    template void fn<2, 4>(EmuCpu*, __VA_ARGS__)

// Arithmetic and logic.
EMU_SIZED void emuOpAlu(EmuCpu* cpu, u8 op);  // 00-3D: the six forms of the eight operations
// The same with the operation fixed: one instance per opcode row, for the
// sizes without prefixes (2, 2 and 4, 4) where the hot code runs.
template <u32 OpBytes, u32 AddrBytes, u32 Alu>
void emuOpAluRow(EmuCpu* cpu, u8 op);
EMU_SIZED void emuOpIncDecReg(EmuCpu* cpu, u8 op);  // 40-4F
EMU_SIZED void emuOpGroup1(EmuCpu* cpu, u8 op);     // 80-83
// The byte forms of ADD, SUB and SBB r/m8, imm8 on an operand already
// decoded: the immediate follows at the code cursor.
void emuAddRm8Imm8(EmuCpu* cpu, const EmuOperand& rm);
void emuSubRm8Imm8(EmuCpu* cpu, const EmuOperand& rm);
void emuSbbRm8Imm8(EmuCpu* cpu, const EmuOperand& rm);
EMU_SIZED void emuOpTest(EmuCpu* cpu, u8 op);    // 84, 85, A8, A9
EMU_SIZED void emuOpGroup2(EmuCpu* cpu, u8 op);  // C0, C1, D0-D3
void emuOpGroup3(EmuCpu* cpu, u8 op);            // F6, F7
EMU_SIZED void emuOpGroup4(EmuCpu* cpu, u8 op);  // FE
EMU_SIZED void emuOpGroup5(EmuCpu* cpu, u8 op);  // FF
void emuOpImulImm(EmuCpu* cpu, u8 op);           // 69, 6B
void emuOpImulRm(EmuCpu* cpu, u8 op);            // 0F AF

// Double shifts, bit tests and scans, decimal adjusts, CMPXCHG, XADD,
// CMPXCHG8B.
void emuOpDoubleShift(EmuCpu* cpu, u8 op);  // 0F A4, A5, AC, AD
void emuOpBitTest(EmuCpu* cpu, u8 op);      // 0F A3, AB, B3, BB
void emuOpGroup8(EmuCpu* cpu, u8 op);       // 0F BA
void emuOpBitScan(EmuCpu* cpu, u8 op);      // 0F BC, BD
void emuOpCmpxchg(EmuCpu* cpu, u8 op);      // 0F B0, B1
void emuOpXadd(EmuCpu* cpu, u8 op);         // 0F C0, C1
void emuOpGroup9(EmuCpu* cpu, u8 op);       // 0F C7: /1 CMPXCHG8B
void emuOpDecimal(EmuCpu* cpu, u8 op);      // 27, 2F, 37, 3F
void emuOpAam(EmuCpu* cpu, u8 op);          // D4
void emuOpAad(EmuCpu* cpu, u8 op);          // D5
void emuOpSalc(EmuCpu* cpu, u8 op);         // D6

// Data movement and stack.
EMU_SIZED void emuOpMovRegImm(EmuCpu* cpu, u8 op);  // B0-BF
EMU_SIZED void emuOpMov(EmuCpu* cpu, u8 op);        // 88-8B
void emuOpMovSreg(EmuCpu* cpu, u8 op);              // 8C, 8E
EMU_SIZED void emuOpLea(EmuCpu* cpu, u8 op);        // 8D
EMU_SIZED void emuOpMovMoffs(EmuCpu* cpu, u8 op);   // A0-A3
EMU_SIZED void emuOpMovRmImm(EmuCpu* cpu, u8 op);   // C6, C7
void emuOpXlat(EmuCpu* cpu, u8 op);                 // D7
void emuOpFarPointer(EmuCpu* cpu, u8 op);           // C4, C5, 0F B2, 0F B4, 0F B5
EMU_SIZED void emuOpPushReg(EmuCpu* cpu, u8 op);    // 50-57
EMU_SIZED void emuOpPopReg(EmuCpu* cpu, u8 op);     // 58-5F
void emuOpPushSreg(EmuCpu* cpu, u8 op);             // 06, 0E, 16, 1E, 0F A0, 0F A8
void emuOpPopSreg(EmuCpu* cpu, u8 op);              // 07, 17, 1F, 0F A1, 0F A9
EMU_SIZED void emuOpPushImm(EmuCpu* cpu, u8 op);    // 68, 6A
void emuOpPopRm(EmuCpu* cpu, u8 op);                // 8F
void emuOpPusha(EmuCpu* cpu, u8 op);                // 60
void emuOpPopa(EmuCpu* cpu, u8 op);                 // 61
void emuOpPushf(EmuCpu* cpu, u8 op);                // 9C
void emuOpPopf(EmuCpu* cpu, u8 op);                 // 9D
void emuOpSahf(EmuCpu* cpu, u8 op);                 // 9E
void emuOpLahf(EmuCpu* cpu, u8 op);                 // 9F
void emuOpEnter(EmuCpu* cpu, u8 op);                // C8
void emuOpLeave(EmuCpu* cpu, u8 op);                // C9
void emuOpBound(EmuCpu* cpu, u8 op);                // 62
void emuOpArpl(EmuCpu* cpu, u8 op);                 // 63
void emuOpNop(EmuCpu* cpu, u8 op);                  // 90
EMU_SIZED void emuOpXchgAcc(EmuCpu* cpu, u8 op);    // 91-97
EMU_SIZED void emuOpXchg(EmuCpu* cpu, u8 op);       // 86, 87
void emuOpCbw(EmuCpu* cpu, u8 op);                  // 98
void emuOpCwd(EmuCpu* cpu, u8 op);                  // 99
EMU_SIZED void emuOpMovx(EmuCpu* cpu, u8 op);       // 0F B6, B7, BE, BF
void emuOpBswap(EmuCpu* cpu, u8 op);                // 0F C8-CF

// Control transfer and conditions.
EMU_SIZED void emuOpJccShort(EmuCpu* cpu, u8 op);  // 70-7F
// The same with the condition fixed, for the sizes without prefixes.
template <u32 OpBytes, u32 AddrBytes, u32 Cc>
void emuOpJccShortCc(EmuCpu* cpu, u8 op);
EMU_SIZED void emuOpJccNear(EmuCpu* cpu, u8 op);   // 0F 80-8F
EMU_SIZED void emuOpJmpShort(EmuCpu* cpu, u8 op);  // EB
EMU_SIZED void emuOpJmpNear(EmuCpu* cpu, u8 op);   // E9
EMU_SIZED void emuOpLoop(EmuCpu* cpu, u8 op);      // E0-E2
EMU_SIZED void emuOpJcxz(EmuCpu* cpu, u8 op);      // E3
EMU_SIZED void emuOpCallNear(EmuCpu* cpu, u8 op);  // E8
EMU_SIZED void emuOpRetNear(EmuCpu* cpu, u8 op);   // C2, C3
void emuOpCmov(EmuCpu* cpu, u8 op);                // 0F 40-4F
EMU_SIZED void emuOpSetcc(EmuCpu* cpu, u8 op);     // 0F 90-9F
// Group 5's CALL and JMP through r/m: the target at the operand size.
template <u32 OpBytes, u32 AddrBytes>
void emuNearIndirect(EmuCpu* cpu, bool call, u32 target);

// Strings, I/O and system instructions.
EMU_SIZED void emuOpString(EmuCpu* cpu, u8 op);  // A4-A7, AA-AF, 6C-6F
EMU_SIZED void emuOpInOut(EmuCpu* cpu, u8 op);   // E4-E7, EC-EF
void emuOpHlt(EmuCpu* cpu, u8 op);               // F4
void emuOpInt1(EmuCpu* cpu, u8 op);              // F1
void emuOpSystem(EmuCpu* cpu, u8 op);            // 0F 00-03, 06, 08, 09, 20-23, 30-32, A2
// True at CPL 0 or outside protected mode; else #GP(0) was raised.
bool emuPrivileged(EmuCpu* cpu);
// Virtual-8086 mode: VM under CR0.PE, with the privilege-3 CS that
// entering the mode loads.
inline bool emuInV86(const EmuCpu* cpu) {
    return (cpu->cr0 & 1) != 0 && (cpu->eflags & kFlagVm) != 0 && cpu->cs.dpl == 3;
}
// CLI and STI: a privilege above IOPL (virtual-8086 mode below IOPL 3)
// raises #GP(0) and answers false.
bool emuIfChangeAllowed(EmuCpu* cpu);
// PUSHF and POPF in virtual-8086 mode below IOPL 3: #GP(0), false.
bool emuV86IoplAllows(EmuCpu* cpu);
// IOPL and the TSS permission bitmap; false after #GP(0). In real mode
// every port is allowed without a call.
bool emuIoAllowedProtected(EmuCpu* cpu, u16 port, u32 size);
inline bool emuIoAllowed(EmuCpu* cpu, u16 port, u32 size) {
    return (cpu->cr0 & kEmuCr0Pe) == 0 || emuIoAllowedProtected(cpu, port, size);
}
// Through the CPU's port hook; without one a read gives all ones and a
// write is dropped. 0, or an error after which the instruction stops.
inline u32 emuPortIn(EmuCpu* cpu, u16 port, u32 size, u32* value) {
    *value = emuWidthMask(size);
    if (cpu->portAccess == nullptr) return 0;
    u32 v = 0;
    const u32 error = cpu->portAccess(cpu->portContext, cpu, port, size, false, &v);
    if (error != 0) {
        cpu->insnFaulted = 1;
        return error;
    }
    *value = v & emuWidthMask(size);
    return 0;
}
inline u32 emuPortOut(EmuCpu* cpu, u16 port, u32 size, u32 value) {
    if (cpu->portAccess == nullptr) return 0;
    u32 v = value & emuWidthMask(size);
    const u32 error = cpu->portAccess(cpu->portContext, cpu, port, size, true, &v);
    if (error != 0) cpu->insnFaulted = 1;
    return error;
}

// Far transfers and interrupts.
void emuOpFarJmp(EmuCpu* cpu, u8 op);   // EA
void emuOpFarCall(EmuCpu* cpu, u8 op);  // 9A
void emuOpRetFar(EmuCpu* cpu, u8 op);   // CA, CB
void emuOpInt(EmuCpu* cpu, u8 op);      // CC, CD, CE
void emuOpIret(EmuCpu* cpu, u8 op);     // CF
// Group 5's CALL and JMP far through a memory pointer.
void emuFarIndirect(EmuCpu* cpu, bool call, const EmuOperand& pointer);

// x87 control and the FXSAVE area.
void emuOpFpuWait(EmuCpu* cpu, u8 op);   // 9B
void emuOpFpuD9Dd(EmuCpu* cpu, u8 op);   // D9 /4-/7, DD /4, /6, /7: environment, state, control and status
void emuOpFpuArith(EmuCpu* cpu, u8 op);  // D8, DA, DC, DE
// The byte after DB and after DF: DB E2, E3, E4 and DF E0.
void emuFpuDbByte(EmuCpu* cpu, u8 modrm);
void emuFpuDfByte(EmuCpu* cpu, u8 modrm);
void emuOpGroup15(EmuCpu* cpu, u8 op);  // 0F AE /0 FXSAVE, /1 FXRSTOR

// Flag instructions.
void emuOpFlagOp(EmuCpu* cpu, u8 op);  // F5, F8-FD

// The shared steps.
// A form the architecture rejects: #UD in the guest.
void emuInvalidOpcode(EmuCpu* cpu);
// Whether ip lies within CS's limit: a transfer past it faults on the
// transferring instruction (code segments expand up). A cache not yet
// loaded is not held to its stale limit.
inline bool emuCodeOffsetValid(const EmuCpu* cpu, u32 ip) { return ip <= cpu->cs.effLimit || cpu->cs.loaded == 0; }
// #GP(0) on the current instruction, IP and the stack as they were.
void emuCodeOffsetFault(EmuCpu* cpu);
// A control transfer to ip (wrapped to the operand size by the caller); an
// ip past CS's limit is #GP(0) instead.
// Within the code page the batch goes on; events already queued keep
// their order with the jump, and 16-bit code keeps its 64 KB IP. Inline
// for the near jumps, which take it on every loop.
inline void emuBranchInline(EmuCpu* cpu, u32 ip) {
    if (!emuCodeOffsetValid(cpu, ip)) return emuCodeOffsetFault(cpu);
    if (emuEventRingEmpty(&cpu->eventRing) && (cpu->cs.defaultBig != 0 || ip <= 0xFFFF) &&
        emuFetchJumpWithinPage(cpu, cpu->cs.base + ip)) {
        cpu->rip() = ip;
        cpu->jumpedInPage = 1;
        return;
    }
    emuJump(cpu, ip);
}
void emuBranch(EmuCpu* cpu, u32 ip);
// IP of the instruction after the current one.
u32 emuNextIp(EmuCpu* cpu);
// Loads ES, SS, DS, FS or GS with a selector; 0 on success.
u32 emuLoadSreg(EmuCpu* cpu, EmuSegCache* seg, u16 selector);
// The same for MOV, POP and the far-pointer loads, after the protected-mode
// presence, type and privilege checks; a failed check loads nothing.
u32 emuLoadSregChecked(EmuCpu* cpu, EmuSegCache* seg, u16 selector);
// The segment register of reg-field number n (0 ES .. 5 GS), null beyond.
EmuSegCache* emuSregOf(EmuCpu* cpu, u32 n);
