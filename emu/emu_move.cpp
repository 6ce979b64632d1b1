// Data movement and the stack: MOV in all its forms, LEA, XLAT, the
// far-pointer loads, PUSH and POP of every kind, PUSHA/POPA, PUSHF/POPF,
// ENTER/LEAVE, LAHF/SAHF, BOUND, ARPL, the exchanges and the conversions.
#include "emu/emu_decode.h"
#include "emu/emu_interrupt.h"
#include "emu/emu_ops.h"

namespace {

// Executes the guest's data-movement and stack instructions against the EmuCpu registers, flags
// and segment caches. A handler starts with the code cursor past the opcode, takes ModR/M,
// displacement and immediate bytes in encoding order, then reads its source and writes its result.
// Decode, memory and stack helpers return nonzero on failure, and the handler then stops. So that
// a failed instruction leaves the registers as they were, handlers commit register results last or
// put the stack pointer back. Segment loads and IF changes go through shared routines, because
// they affect more than the stored value.
constexpr u32 kPushfMask = 0x00FCFFFF;
constexpr u32 kPopfKeep = 0xFFFF7FD7;  // bits 3, 5 and 15 read as 0

// ModR/M byte, r/m operand at width bytes.
template <u32 AddrBytes>
u32 modrmOperandA(EmuCpu* cpu, u32 bytes, u8* modrm, EmuOperand* rm) {
    if (const u32 e = emuFetch8(cpu, modrm); e != 0) return e;
    return emuDecodeRmA<AddrBytes>(cpu, *modrm, bytes, rm);
}

// The twin of modrmOperandA for handlers that are not templates: the address size is settled at
// run time inside emuDecodeRm. The ModR/M byte is handed back as well, since callers still need
// its reg field.
u32 modrmOperand(EmuCpu* cpu, u32 bytes, u8* modrm, EmuOperand* rm) {
    if (const u32 e = emuFetch8(cpu, modrm); e != 0) return e;
    return emuDecodeRm(cpu, *modrm, bytes, rm);
}

// Stores a whole popped flags image, but leaves a change of IF to emuSetGuestIf. When IF does not
// change, the plain store is enough. Otherwise the old IF bit is put back first, so emuSetGuestIf
// sees a real transition; with the new value already in place it would find nothing to change.
void setIfFromPopped(EmuCpu* cpu, u32 oldFlags, u32 newFlags) {
    cpu->eflags = newFlags;
    const u8 oldIf = (oldFlags & kFlagIf) != 0 ? 1 : 0;
    const u8 newIf = (newFlags & kFlagIf) != 0 ? 1 : 0;
    if (oldIf == newIf) return;
    // The IF change goes through its handlers from the old value.
    cpu->eflags = oldIf != 0 ? cpu->eflags | kFlagIf : cpu->eflags & ~kFlagIf;
    emuSetGuestIf(cpu, newIf);
}

}  // namespace

// B0-B7 load a byte register and B8-BF one of the operand size. Nothing is written until the whole
// immediate has been fetched, so a fetch that fails midway leaves the register alone.
template <u32 OpBytes, u32 AddrBytes>
void emuOpMovRegImm(EmuCpu* cpu, u8 op) {
    const u32 bytes = op >= 0xB8 ? OpBytes : 1;
    u32 imm = 0;
    if (emuFetchImm(cpu, bytes, &imm) != 0) return;
    emuSetReg(cpu, op & 7u, bytes, imm);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpMov(EmuCpu* cpu, u8 op) {
    const u32 bytes = (op & 1u) != 0 ? OpBytes : 1;
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    const u32 reg = emuModrmReg(modrm);
    // Register to register needs neither address decoding nor a memory access, so it finishes here
    // and the operand path below deals with memory alone.
    if (emuModrmIsReg(modrm)) {
        // 88 and 89 write r/m, 8A and 8B the register; each width fixed.
        const u32 dst = op <= 0x89 ? modrm & 7u : reg;
        const u32 src = op <= 0x89 ? reg : modrm & 7u;
        if ((op & 1u) == 0) return emuSetReg(cpu, dst, 1, emuGetReg(cpu, src, 1));
        return emuSetReg(cpu, dst, OpBytes, emuGetReg(cpu, src, OpBytes));
    }
    EmuOperand rm{};
    if (emuDecodeRmA<AddrBytes>(cpu, modrm, bytes, &rm) != 0) return;
    if (op <= 0x89) {
        emuWriteOperand(cpu, rm, bytes, emuGetReg(cpu, reg, bytes));
        return;
    }
    u32 v = 0;
    if (emuReadOperand(cpu, rm, bytes, &v) != 0) return;
    emuSetReg(cpu, reg, bytes, v);
}

void emuOpMovSreg(EmuCpu* cpu, u8 op) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    // The reg field can name numbers with no segment register behind them; emuSregOf gives null
    // for those, and the test must come before seg is used.
    EmuSegCache* seg = emuSregOf(cpu, emuModrmReg(modrm));
    // There is no MOV to CS.
    if (seg == nullptr || (op == 0x8E && seg == &cpu->cs)) return emuInvalidOpcode(cpu);
    const u32 bytes = emuOpBytes(cpu);
    EmuOperand rm{};
    // A register destination takes the operand size, memory always 2 bytes.
    if (emuDecodeRm(cpu, modrm, bytes, &rm) != 0) return;
    if (op == 0x8C) {
        // For example, 8C to a register with a 32-bit operand size writes the selector
        // zero-extended to 4 bytes, while the same opcode to memory stores 2 bytes and leaves the
        // neighbours untouched.
        emuWriteOperand(cpu, rm, rm.regWidth != 0 ? bytes : 2, seg->visibleSelector);
        return;
    }
    u32 v = 0;
    if (emuReadOperand(cpu, rm, 2, &v) != 0) return;
    // Only a successful load of SS opens the shadow: the guest normally sets its stack pointer in
    // the next instruction, and an interrupt between the two would push onto the new segment with
    // the old pointer.
    if (emuLoadSregChecked(cpu, seg, static_cast<u16>(v)) == 0 && seg == &cpu->ss) emuOpenInterruptShadow(cpu);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpLea(EmuCpu* cpu, u8) {
    const u32 bytes = OpBytes;
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmOperandA<AddrBytes>(cpu, bytes, &modrm, &rm) != 0) return;
    // LEA takes the computed offset without touching memory, so a register operand has no address
    // to give and is rejected. Segment base and limit play no part in the result.
    if (rm.regWidth != 0) return emuInvalidOpcode(cpu);
    emuSetReg(cpu, emuModrmReg(modrm), bytes, rm.offset);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpMovMoffs(EmuCpu* cpu, u8 op) {
    const u32 bytes = (op & 1u) != 0 ? OpBytes : 1;
    u32 offset = 0;
    // The offset's length follows the address size, not the operand size: A0 with 32-bit
    // addressing fetches 4 offset bytes to move a single byte.
    if (emuFetchImm(cpu, AddrBytes, &offset) != 0) return;
    const EmuOperand mem{0, 0, offset, emuDataSegment(cpu)};
    if (op >= 0xA2) {
        emuWriteOperand(cpu, mem, bytes, emuGetReg(cpu, kGuestRax, bytes));
        return;
    }
    u32 v = 0;
    if (emuReadOperand(cpu, mem, bytes, &v) != 0) return;
    emuSetReg(cpu, kGuestRax, bytes, v);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpMovRmImm(EmuCpu* cpu, u8 op) {
    const u32 bytes = op == 0xC7 ? OpBytes : 1;
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmOperandA<AddrBytes>(cpu, bytes, &modrm, &rm) != 0) return;
    // Only /0 is MOV here. The check comes before the immediate fetch, so another reg value raises
    // #UD without reading further code bytes.
    if (emuModrmReg(modrm) != 0) return emuInvalidOpcode(cpu);
    u32 imm = 0;
    // The immediate lies after any SIB and displacement bytes, so it can be fetched only once the
    // operand is decoded, and it must be complete before the write to memory.
    if (emuFetchImm(cpu, bytes, &imm) != 0) return;
    emuWriteOperand(cpu, rm, bytes, imm);
}

void emuOpXlat(EmuCpu* cpu, u8) {
    // The sum wraps at the address size: with 16-bit addressing, BX = 0xFFFF and AL = 2 give
    // offset 1. AL is added as an unsigned byte.
    const u32 at = (emuGetReg(cpu, kGuestRbx, emuAddrBytes(cpu)) + emuGetReg(cpu, kGuestRax, 1)) &
                   emuWidthMask(emuAddrBytes(cpu));
    u32 v = 0;
    if (emuReadOperand(cpu, EmuOperand{0, 0, at, emuDataSegment(cpu)}, 1, &v) != 0) return;
    emuSetReg(cpu, kGuestRax, 1, v);
}

void emuOpFarPointer(EmuCpu* cpu, u8 op) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmOperand(cpu, bytes, &modrm, &rm) != 0) return;
    if (rm.regWidth != 0) return emuInvalidOpcode(cpu);
    u8 pointer[6] = {};
    // The offset comes first and the selector in the two bytes after it, 4 bytes in all for a
    // 16-bit operand and 6 for a 32-bit one. One read covers both, so a fault cannot leave half a
    // pointer in use.
    if (emuReadSegMem(cpu, rm.segment, rm.offset, bytes + 2, pointer) != 0) return;
    u32 offset = 0;
    for (u32 i = 0; i < bytes; ++i) offset |= static_cast<u32>(pointer[i]) << (8 * i);
    const u16 selector = static_cast<u16>(pointer[bytes] | pointer[bytes + 1] << 8);
    EmuSegCache* seg = op == 0xC4   ? &cpu->es
                       : op == 0xC5 ? &cpu->ds
                       : op == 0xB2 ? &cpu->ss
                       : op == 0xB4 ? &cpu->fs
                                    : &cpu->gs;
    // The register changes only once the load passed its checks.
    if (emuLoadSregChecked(cpu, seg, selector) != 0) return;
    emuSetReg(cpu, emuModrmReg(modrm), bytes, offset);
}

// The register is read before emuPush moves the stack pointer, so PUSH ESP stores the value from
// before the push.
template <u32 OpBytes, u32 AddrBytes>
void emuOpPushReg(EmuCpu* cpu, u8 op) {
    const u32 bytes = OpBytes;
    emuPush(cpu, bytes, emuGetReg(cpu, op & 7u, bytes));
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpPopReg(EmuCpu* cpu, u8 op) {
    const u32 bytes = OpBytes;
    u32 v = 0;
    if (emuPop(cpu, bytes, &v) != 0) return;
    // Written after the pop has advanced the stack pointer, so for POP ESP the popped value is the
    // one that stays.
    emuSetReg(cpu, op & 7u, bytes, v);
}

// 06 0E 16 1E, and 0F A0 / A8 (the 0F map passes the second byte).
void emuOpPushSreg(EmuCpu* cpu, u8 op) {
    // In the one-byte opcodes bits 3 and 4 hold the segment number: 0x16 >> 3 is 2, which is SS.
    // The FS and GS opcodes do not follow that pattern and are matched by value.
    const EmuSegCache* seg = op == 0xA0 ? &cpu->fs : op == 0xA8 ? &cpu->gs : emuSregOf(cpu, op >> 3);
    emuPush(cpu, emuOpBytes(cpu), seg->visibleSelector);
}

void emuOpPopSreg(EmuCpu* cpu, u8 op) {
    EmuSegCache* seg = op == 0xA1 ? &cpu->fs : op == 0xA9 ? &cpu->gs : emuSregOf(cpu, op >> 3);
    const u32 bytes = emuOpBytes(cpu);
    u32 v = 0;
    // A peek leaves the stack pointer alone, so if the selector is then refused, the instruction
    // can fault with the stack unchanged.
    if (emuPeekStack(cpu, 0, bytes, &v) != 0) return;
    // The pointer moves only once the load succeeded, by the size of the
    // stack the value came from (POP SS may load one of another size).
    const u32 sp = emuStackPointer(cpu);
    const u32 spBytes = cpu->ss.defaultBig != 0 ? 4 : 2;
    if (emuLoadSregChecked(cpu, seg, static_cast<u16>(v)) != 0) return;
    emuSetReg(cpu, kGuestRsp, spBytes, sp + bytes);
    // The stack pointer's load follows without an interrupt in between.
    if (seg == &cpu->ss) emuOpenInterruptShadow(cpu);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpPushImm(EmuCpu* cpu, u8 op) {
    const u32 bytes = OpBytes;
    u32 imm = 0;
    if (emuFetchImm(cpu, op == 0x6A ? 1 : bytes, &imm) != 0) return;
    // 6A carries one byte but pushes a full operand: 0xFF is pushed as -1, not as 255.
    emuPush(cpu, bytes, op == 0x6A ? emuSignExtend(imm, 1) : imm);
}

void emuOpPopRm(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    if (emuModrmReg(modrm) != 0) return emuInvalidOpcode(cpu);
    u32 v = 0;
    // The value is taken before the destination is decoded, because the decoding must already see
    // the advanced pointer. With ESP = 0x1000 and 4-byte operands, POP [ESP] reads at 0x1000 and
    // writes at 0x1004. If decoding or the write fails, the old pointer is put back.
    if (emuPeekStack(cpu, 0, bytes, &v) != 0) return;
    // An ESP-based destination sees the pointer after the pop.
    const u32 sp = emuStackPointer(cpu);
    emuSetStackPointer(cpu, sp + bytes);
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, bytes, &rm) != 0 || emuWriteOperand(cpu, rm, bytes, v) != 0)
        emuSetStackPointer(cpu, sp);
}

void emuOpPusha(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    const u32 sp = emuStackPointer(cpu);
    u32 values[8];
    // All eight values are captured before the first push, so the SP slot holds the pointer from
    // before the instruction. The register numbers already run in push order, AX first and DI
    // last.
    for (u32 n = 0; n < 8; ++n) values[n] = emuGetReg(cpu, n, bytes);
    for (u32 n = 0; n < 8; ++n) {
        if (emuPush(cpu, bytes, values[n]) != 0) {
            // A push may fault after earlier ones succeeded; restoring the pointer lets the guest
            // run the whole instruction again.
            emuSetStackPointer(cpu, sp);
            return;
        }
    }
}

void emuOpPopa(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    u32 values[8];
    // Reads all eight slots before changing any register, so a fault partway loses nothing. Slot 0
    // holds DI, number 7, and slot 3 holds the saved SP, number 4, which is read but discarded.
    for (u32 i = 0; i < 8; ++i)
        if (emuPeekStack(cpu, i * bytes, bytes, &values[i]) != 0) return;
    for (u32 i = 0; i < 8; ++i)
        if (7 - i != kGuestRsp) emuSetReg(cpu, 7 - i, bytes, values[i]);
    // The pointer advances past all eight slots, 16 or 32 bytes, whatever the discarded SP slot
    // held.
    emuSetStackPointer(cpu, emuStackPointer(cpu) + 8 * bytes);
}

void emuOpPushf(EmuCpu* cpu, u8) {
    if (!emuV86IoplAllows(cpu)) return;
    const u32 bytes = emuOpBytes(cpu);
    // The 32-bit image is stored with VM and RF, bits 17 and 16, cleared, as the mask does; a
    // 16-bit push does not reach those bits.
    emuPush(cpu, bytes, bytes == 4 ? cpu->eflags & kPushfMask : cpu->eflags & 0xFFFF);
}

void emuOpPopf(EmuCpu* cpu, u8) {
    if (!emuV86IoplAllows(cpu)) return;
    const u32 bytes = emuOpBytes(cpu);
    u32 v = 0;
    if (emuPop(cpu, bytes, &v) != 0) return;
    const u32 old = cpu->eflags;
    // A 16-bit pop replaces only the low half: the upper 16 flag bits come from the old value.
    u32 merged = bytes == 4 ? v : (old & 0xFFFF0000u) | v;
    // Virtual-8086 code cannot leave its mode or raise its IOPL.
    if (emuInV86(cpu)) merged = (merged & ~(kFlagVm | kFlagIopl)) | (old & (kFlagVm | kFlagIopl));
    setIfFromPopped(cpu, old, (merged | 2) & kPopfKeep);
}

// Byte register 4 is AH. The mask 0xD5 picks SF, ZF, AF, PF and CF; bit 1 is forced to 1, and OF,
// in bit 11, stays as it was.
void emuOpSahf(EmuCpu* cpu, u8) {
    const u32 ah = emuGetReg(cpu, 4, 1);
    cpu->eflags = (cpu->eflags & ~(0xFFu | 0x8000u)) | (ah & 0xD5u) | 2;
}

void emuOpLahf(EmuCpu* cpu, u8) { emuSetReg(cpu, 4, 1, (cpu->eflags & 0xD5u) | 2); }

// Builds a stack frame. In 32-bit code with ESP = 0x1000 and EBP = 0x2000, ENTER 8, 2 pushes EBP
// at 0xFFC, which becomes the frame address, copies the outer frame pointer from 0x1FFC to 0xFF8
// and pushes 0xFFC at 0xFF4. It ends with EBP = 0xFFC and ESP = 0xFF4 - 8 = 0xFEC.
void emuOpEnter(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    u32 size = 0;
    u32 level = 0;
    if (emuFetchImm(cpu, 2, &size) != 0 || emuFetchImm(cpu, 1, &level) != 0) return;
    // The nesting level counts modulo 32, which also bounds the copying loop at 30 rounds.
    level &= 0x1F;
    const u32 spBytes = cpu->ss.defaultBig != 0 ? 4 : 2;
    const u32 sp = emuGetReg(cpu, kGuestRsp, 4);
    const u32 bp = emuGetReg(cpu, kGuestRbp, 4);
    if (emuPush(cpu, bytes, emuGetReg(cpu, kGuestRbp, bytes)) != 0) return;
    const u32 frame = emuStackPointer(cpu);
    u32 framePtr = emuGetReg(cpu, kGuestRbp, spBytes);
    bool ok = true;
    // Starts at 1 because the last of the level pointers is the new frame's own, pushed after the
    // loop. Levels 0 and 1 therefore copy nothing.
    for (u32 i = 1; ok && i < level; ++i) {
        framePtr = (framePtr - bytes) & emuWidthMask(spBytes);
        u32 v = 0;
        ok = emuReadSegMem(cpu, cpu->segOverride != nullptr ? cpu->segOverride : &cpu->ss, framePtr, bytes, &v) == 0 &&
             emuPush(cpu, bytes, v) == 0;
    }
    if (ok && level >= 1) ok = emuPush(cpu, bytes, frame) == 0;
    if (!ok) {
        emuSetReg(cpu, kGuestRsp, 4, sp);
        emuSetReg(cpu, kGuestRbp, 4, bp);
        return;
    }
    emuSetReg(cpu, kGuestRbp, spBytes, frame);
    emuSetReg(cpu, kGuestRsp, spBytes, emuStackPointer(cpu) - size);
}

void emuOpLeave(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    // The full ESP is kept because the stack pointer moves to the frame before the pop is known to
    // succeed; a failed pop must leave the old one.
    const u32 sp = emuGetReg(cpu, kGuestRsp, 4);
    emuSetStackPointer(cpu, emuGetReg(cpu, kGuestRbp, 4));
    u32 v = 0;
    if (emuPop(cpu, bytes, &v) != 0) {
        emuSetReg(cpu, kGuestRsp, 4, sp);
        return;
    }
    emuSetReg(cpu, kGuestRbp, bytes, v);
}

void emuOpBound(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmOperand(cpu, bytes, &modrm, &rm) != 0) return;
    if (rm.regWidth != 0) return emuInvalidOpcode(cpu);
    u32 lower = 0;
    u32 upper = 0;
    if (emuReadSegMem(cpu, rm.segment, rm.offset, bytes, &lower) != 0) return;
    if (emuReadSegMem(cpu, rm.segment, static_cast<u64>(rm.offset) + bytes, bytes, &upper) != 0) return;
    // The index and both bounds are compared as signed numbers of the operand size, bounds
    // included: a 16-bit 0xFFFF is -1 and lies within -1 to 5.
    const s32 index = static_cast<s32>(emuSignExtend(emuGetReg(cpu, emuModrmReg(modrm), bytes), bytes));
    if (index >= static_cast<s32>(emuSignExtend(lower, bytes)) &&
        index <= static_cast<s32>(emuSignExtend(upper, bytes)))
        return;
    // Vector 5 is a fault, so the return address must be that of BOUND itself; the cursor goes
    // back before the exception is raised.
    emuFetchRewind(cpu);
    emuRaiseException(cpu, 5, 0, false);
}

void emuOpArpl(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmOperand(cpu, 2, &modrm, &rm) != 0) return;
    // Not in real mode or virtual-8086 mode.
    if ((cpu->cr0 & 1) == 0 || (cpu->eflags & kFlagVm) != 0) return emuInvalidOpcode(cpu);
    u32 d = 0;
    if (emuReadOperand(cpu, rm, 2, &d) != 0) return;
    const u32 s = emuGetReg(cpu, emuModrmReg(modrm), 2);
    // Raises the destination's RPL to the source's when it is lower. Destination 0x08 and source
    // 0x1B have RPL 0 and 3, so 0x0B is written and ZF set; an equal or higher RPL only clears ZF.
    // ZF is set after the write, so a faulting write leaves the flags alone.
    if ((d & 3u) >= (s & 3u)) {
        cpu->eflags &= ~kFlagZf;
        return;
    }
    if (emuWriteOperand(cpu, rm, 2, (d & 0xFFFCu) | (s & 3u)) != 0) return;
    cpu->eflags |= kFlagZf;
}

void emuOpNop(EmuCpu*, u8) {}

template <u32 OpBytes, u32 AddrBytes>
void emuOpXchgAcc(EmuCpu* cpu, u8 op) {
    const u32 bytes = OpBytes;
    const u32 a = emuGetReg(cpu, kGuestRax, bytes);
    emuSetReg(cpu, kGuestRax, bytes, emuGetReg(cpu, op & 7u, bytes));
    emuSetReg(cpu, op & 7u, bytes, a);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpXchg(EmuCpu* cpu, u8 op) {
    const u32 bytes = (op & 1u) != 0 ? OpBytes : 1;
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmOperandA<AddrBytes>(cpu, bytes, &modrm, &rm) != 0) return;
    const u32 reg = emuModrmReg(modrm);
    const u32 s = emuGetReg(cpu, reg, bytes);
    u32 d = 0;
    // XCHG with memory is locked whatever the prefixes.
    const u32 error = emuModifyOperand(cpu, rm, bytes, true, [&](u32 old, u32* value) {
        d = old;
        *value = s;
        return true;
    });
    if (error != 0) return;
    emuSetReg(cpu, reg, bytes, d);
}

void emuOpCbw(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    // The source is the lower half of the destination: AL = 0x80 becomes AX = 0xFF80, and with a
    // 32-bit operand AX widens into EAX.
    emuSetReg(cpu, kGuestRax, bytes, emuSignExtend(emuGetReg(cpu, kGuestRax, bytes / 2), bytes / 2));
}

void emuOpCwd(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    // DX or EDX becomes a copy of the accumulator's sign bit, as a signed division of the register
    // pair expects.
    const bool negative = (emuGetReg(cpu, kGuestRax, bytes) & emuSignBit(bytes)) != 0;
    emuSetReg(cpu, kGuestRdx, bytes, negative ? 0xFFFFFFFFu : 0);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpMovx(EmuCpu* cpu, u8 op) {
    const u32 from = (op & 1u) != 0 ? 2 : 1;
    const u32 bytes = OpBytes;
    u8 modrm = 0;
    EmuOperand rm{};
    // The operand is decoded at the source width, so a byte source in a register can be AH to BH
    // as well as AL to BL.
    if (modrmOperandA<AddrBytes>(cpu, from, &modrm, &rm) != 0) return;
    u32 v = 0;
    if (emuReadOperand(cpu, rm, from, &v) != 0) return;
    // Opcodes from 0xBE on extend the sign, the lower ones fill with zeros: the byte 0x80 becomes
    // 0xFFFFFF80 or 0x00000080 in a 32-bit register.
    emuSetReg(cpu, emuModrmReg(modrm), bytes, op >= 0xBE ? emuSignExtend(v, from) : v);
}

void emuOpBswap(EmuCpu* cpu, u8 op) {
    const u32 n = op & 7u;
    // With a 16-bit operand the result is undefined: the register keeps.
    if (cpu->opSize32 == 0) return;
    emuSetReg(cpu, n, 4, __builtin_bswap32(emuGetReg(cpu, n, 4)));
}

// The template bodies are visible only in this source file, so the sizes used by other files must
// be instantiated here; a sized handler left out would fail at link time.
EMU_SIZED_INSTANCES(emuOpMovRegImm, u8);
EMU_SIZED_INSTANCES(emuOpMov, u8);
EMU_SIZED_INSTANCES(emuOpLea, u8);
EMU_SIZED_INSTANCES(emuOpMovMoffs, u8);
EMU_SIZED_INSTANCES(emuOpMovRmImm, u8);
EMU_SIZED_INSTANCES(emuOpPushReg, u8);
EMU_SIZED_INSTANCES(emuOpPopReg, u8);
EMU_SIZED_INSTANCES(emuOpPushImm, u8);
EMU_SIZED_INSTANCES(emuOpXchgAcc, u8);
EMU_SIZED_INSTANCES(emuOpXchg, u8);
EMU_SIZED_INSTANCES(emuOpMovx, u8);
