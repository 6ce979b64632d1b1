// Code bytes, effective addresses, registers, operands, stack and flags.
#include "emu/emu_decode.h"

#include "kernel/error.h"

namespace {

constexpr u32 kLocTooLong = 0x0A654001;

u32 low32(EmuCpu* cpu, u32 n) { return static_cast<u32>(cpu->gpr(n)); }

// Callers hand over only memory forms (mod 0 to 2). Byte 0x42 is mod 1, r/m 2: BP + SI plus a
// signed byte, through SS unless a prefix overrides it.
u32 decode16(EmuCpu* cpu, u8 modrm, EmuOperand* out) {
    const u32 mod = modrm >> 6;
    const u32 rm = modrm & 7u;
    u32 offset = 0;
    bool stack = kEmuEa16[rm].stack != 0;
    // This encoding takes the place of a plain [BP]: a bare 16-bit displacement, so the table's SS
    // default for row 6 must not apply.
    if (mod == 0 && rm == 6) {
        stack = false;
        u32 disp = 0;
        if (const u32 e = emuFetchImm(cpu, 2, &disp); e != 0) return e;
        offset = disp;
    } else {
        offset = low32(cpu, kEmuEa16[rm].base);
        if (kEmuEa16[rm].index != kEmuEaNoReg) offset += low32(cpu, kEmuEa16[rm].index);
        u32 disp = 0;
        if (mod == 1) {
            if (const u32 e = emuFetchImm(cpu, 1, &disp); e != 0) return e;
            offset += emuSignExtend(disp, 1);
        } else if (mod == 2) {
            if (const u32 e = emuFetchImm(cpu, 2, &disp); e != 0) return e;
            offset += disp;
        }
    }
    // The sum is made from 32-bit register halves; the mask drops their upper parts and wraps at
    // 64 KB: BX 0xFFFF + SI 2 gives 1.
    out->offset = offset & 0xFFFFu;
    out->segment = cpu->segOverride != nullptr ? cpu->segOverride : stack ? &cpu->ss : &cpu->ds;
    return 0;
}

u32 decode32(EmuCpu* cpu, u8 modrm, EmuOperand* out) {
    const u32 mod = modrm >> 6;
    const u32 rm = modrm & 7u;
    u32 offset = 0;
    bool stack = false;
    // r/m 4 means a SIB byte follows, and it must be fetched before the displacement, as the bytes
    // lie in that order.
    if (rm == 4) {
        u8 sib = 0;
        if (const u32 e = emuFetch8(cpu, &sib); e != 0) return e;
        const u32 base = sib & 7u;
        const u32 index = (sib >> 3) & 7u;
        // Index 4 encodes no index, so ESP can never be scaled.
        if (index != 4) offset = low32(cpu, index) << (sib >> 6);
        // Here the displacement replaces the base. As mod is 0, the tests further down fetch no
        // second one.
        if (base == 5 && mod == 0) {
            u32 disp = 0;
            if (const u32 e = emuFetchImm(cpu, 4, &disp); e != 0) return e;
            offset += disp;
        } else {
            offset += low32(cpu, base);
            // Only the base selects SS; EBP used as an index leaves DS the default.
            stack = base == kGuestRsp || base == kGuestRbp;
        }
    } else if (rm == 5 && mod == 0) {
        u32 disp = 0;
        if (const u32 e = emuFetchImm(cpu, 4, &disp); e != 0) return e;
        offset = disp;
    } else {
        offset = low32(cpu, rm);
        stack = rm == kGuestRbp;
    }
    u32 disp = 0;
    if (mod == 1) {
        if (const u32 e = emuFetchImm(cpu, 1, &disp); e != 0) return e;
        offset += emuSignExtend(disp, 1);
    } else if (mod == 2) {
        if (const u32 e = emuFetchImm(cpu, 4, &disp); e != 0) return e;
        offset += disp;
    }
    out->offset = offset;
    out->segment = cpu->segOverride != nullptr ? cpu->segOverride : stack ? &cpu->ss : &cpu->ds;
    return 0;
}

bool stackBig(const EmuCpu* cpu) { return cpu->ss.defaultBig != 0; }

}  // namespace

u32 emuFetchImmBytewise(EmuCpu* cpu, u32 bytes, u32* out) {
    *out = 0;
    for (u32 i = 0; i < bytes; ++i) {
        // Tested before each fetch, so a byte past the bound raises #GP without being read. With
        // 13 bytes consumed, a 4-byte immediate takes two more and faults on the third.
        if (emuFetchConsumed(cpu) >= kEmuMaxInsnBytes) {
            emuRaiseException(cpu, kVectorGp, 0, true);
            return errSet(kErrLimitExceeded, kLocTooLong, static_cast<u32>(emuFetchInsnStart(cpu)));
        }
        u8 b = 0;
        const u32 error = emuFetchCodeByte(cpu, &b);
        if (error != 0) {
            // No exception is raised here, so the mark that keeps IP on the instruction is set by
            // hand.
            cpu->insnFaulted = 1;
            return error;
        }
        *out |= static_cast<u32>(b) << (8 * i);
    }
    return 0;
}

u32 emuDecodeMemRm(EmuCpu* cpu, u8 modrm, EmuOperand* out) {
    // Width 0 is what makes the operand helpers take the segment:offset path.
    out->regWidth = 0;
    out->reg = 0;
    return cpu->addrSize32 != 0 ? decode32(cpu, modrm, out) : decode16(cpu, modrm, out);
}

u32 emuDecodeMem16(EmuCpu* cpu, u8 modrm, EmuOperand* out) {
    out->regWidth = 0;
    out->reg = 0;
    return decode16(cpu, modrm, out);
}

u32 emuDecodeMem32(EmuCpu* cpu, u8 modrm, EmuOperand* out) {
    out->regWidth = 0;
    out->reg = 0;
    return decode32(cpu, modrm, out);
}

u32 emuStackPointer(EmuCpu* cpu) { return stackBig(cpu) ? low32(cpu, kGuestRsp) : low32(cpu, kGuestRsp) & 0xFFFF; }

// With a 16-bit stack only SP is stored; the upper half of ESP survives.
void emuSetStackPointer(EmuCpu* cpu, u32 value) { emuSetReg(cpu, kGuestRsp, stackBig(cpu) ? 4 : 2, value); }

u32 emuPush(EmuCpu* cpu, u32 bytes, u32 value) {
    // Wraps within the stack's width: SP 0 less 2 is 0xFFFE.
    const u32 sp = (emuStackPointer(cpu) - bytes) & (stackBig(cpu) ? 0xFFFFFFFFu : 0xFFFFu);
    const u32 error = emuWriteStack(cpu, sp, bytes, &value);
    if (error != 0) return error;
    // Reached only once the write succeeded, so a faulting push leaves the pointer as it was for a
    // restart.
    emuSetStackPointer(cpu, sp);
    return 0;
}

u32 emuPop(EmuCpu* cpu, u32 bytes, u32* value) {
    const u32 sp = emuStackPointer(cpu);
    *value = 0;
    const u32 error = emuReadStack(cpu, sp, bytes, value);
    if (error != 0) return error;
    // The sum needs no mask, since the store truncates it: SP 0xFFFE + 2 becomes 0.
    emuSetStackPointer(cpu, sp + bytes);
    return 0;
}

u32 emuPeekStack(EmuCpu* cpu, u32 offset, u32 bytes, u32* value) {
    const u32 at = (emuStackPointer(cpu) + offset) & (stackBig(cpu) ? 0xFFFFFFFFu : 0xFFFFu);
    *value = 0;
    return emuReadStack(cpu, at, bytes, value);
}

u32 emuAlu(u32 op, u32 d, u32 s, u32 bytes, u32* eflags) {
    if (bytes == 1) return emuAluA<1>(op, d, s, eflags);
    if (bytes == 2) return emuAluA<2>(op, d, s, eflags);
    // Every width other than 1 and 2 is treated as 4.
    return emuAluA<4>(op, d, s, eflags);
}

u32 emuIncDec(bool dec, u32 d, u32 bytes, u32* eflags) {
    if (bytes == 1) return emuIncDecA<1>(dec, d, eflags);
    if (bytes == 2) return emuIncDecA<2>(dec, d, eflags);
    return emuIncDecA<4>(dec, d, eflags);
}
