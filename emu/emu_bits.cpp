// Double shifts, bit tests and bit scans, the decimal adjusts, SALC,
// CMPXCHG, XADD and CMPXCHG8B.
#include "emu/emu_decode.h"
#include "emu/emu_ops.h"

namespace {

// Reads the ModRM byte and decodes the operand it names. A nonzero result means a fetch or decode
// failed, and callers return at once. Immediates follow the ModRM byte and any displacement, so
// handlers fetch them only after this call.
u32 modrmRm(EmuCpu* cpu, u32 bytes, u8* modrm, EmuOperand* rm) {
    if (const u32 e = emuFetch8(cpu, modrm); e != 0) return e;
    return emuDecodeRm(cpu, *modrm, bytes, rm);
}

void setBit(u32* flags, u32 bit, bool on) { *flags = on ? *flags | bit : *flags & ~bit; }

// 0 BT, 1 BTS, 2 BTR, 3 BTC on bit `bit` of value; CF is the old bit.
u32 bitOp(EmuCpu* cpu, u32 kind, u32 value, u32 bit) {
    // A shift by 32 or more is undefined in C++, so callers reduce the bit number below the
    // operand width first.
    const u32 mask = 1u << bit;
    // CF comes from the value before the change, so it is set ahead of the switch, for BT as well.
    setBit(&cpu->eflags, kFlagCf, (value & mask) != 0);
    switch (kind) {
    case 1: return value | mask;
    case 2: return value & ~mask;
    case 3: return value ^ mask;
    default: return value;
    }
}

// Runs bitOp on a register or memory operand. BT (kind 0) reports from the callback that there is
// nothing to store, and it never asks for the locked path.
void bitOnOperand(EmuCpu* cpu, u32 kind, const EmuOperand& op, u32 bytes, u32 bit) {
    emuModifyOperand(cpu, op, bytes, cpu->lockPrefix != 0 && kind != 0, [&](u32 v, u32* r) {
        *r = bitOp(cpu, kind, v, bit);
        return kind != 0;
    });
}

// Byte 8-bit flags of the decimal adjusts.
void alFlags(EmuCpu* cpu, u32 al) { emuSetFlags(cpu, kFlagZf | kFlagSf | kFlagPf, emuResultFlags(al, 1)); }

}  // namespace

// SHLD and SHRD: shifts the destination and fills the vacated bits from the register operand. Both
// are joined into one 64-bit value, so a single shift serves the 16-bit and 32-bit sizes.
void emuOpDoubleShift(EmuCpu* cpu, u8 op) {
    const u32 bytes = emuOpBytes(cpu);
    const u32 bits = 8 * bytes;
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmRm(cpu, bytes, &modrm, &rm) != 0) return;
    u32 count = 0;
    // A4 and AC carry the count as an immediate byte, the other opcodes take it from CL. The byte
    // is fetched before the operand is read, so the whole instruction is consumed by then.
    if (op == 0xA4 || op == 0xAC) {
        if (emuFetchImm(cpu, 1, &count) != 0) return;
    } else {
        count = emuGetReg(cpu, kGuestRcx, 1);
    }
    count &= 31u;
    u32 d = 0;
    if (emuReadOperand(cpu, rm, bytes, &d) != 0) return;
    const u32 s = emuGetReg(cpu, emuModrmReg(modrm), bytes);
    // A zero count leaves operand and flags alone. After the mask with 31, only a 16-bit operand
    // can have a count above its width, and that is left unchanged too. The CF shifts below rely
    // on a count from 1 to bits.
    if (count == 0 || count > bits) return;
    const bool left = op == 0xA4 || op == 0xA5;
    const u64 mask = emuWidthMask(bytes);
    u32 r = 0;
    bool cf = false;
    if (left) {
        // The destination is the upper half, so source bits move up into it. With 16 bits, d =
        // 0x1234, s = 0xABCD and count 4, the shifted value is 0x1234ABCD0, r is 0x234A, and CF is
        // bit 12 of d, which is 1.
        const u64 wide = (static_cast<u64>(d) << bits) | s;
        r = static_cast<u32>((wide << count) >> bits) & static_cast<u32>(mask);
        cf = ((d >> (bits - count)) & 1u) != 0;
    } else {
        // Here the source is the upper half and its low bits move down into the result. The same
        // operands with count 4 give 0xD123, and CF is bit 3 of d, which is 0.
        const u64 wide = (static_cast<u64>(s) << bits) | d;
        r = static_cast<u32>(wide >> count) & static_cast<u32>(mask);
        cf = ((d >> (count - 1)) & 1u) != 0;
    }
    // The flags are built in a copy and stored only after the operand write succeeded, so a
    // faulting write leaves EFLAGS as it was.
    u32 f = cpu->eflags;
    setBit(&f, kFlagCf, cf);
    const bool signChanged = ((r ^ d) & emuSignBit(bytes)) != 0;
    // Beyond a count of 1 OF is undefined; it follows CF then.
    setBit(&f, kFlagOf, count == 1 ? signChanged : cf);
    f = (f & ~(kFlagZf | kFlagSf | kFlagPf)) | emuResultFlags(r, bytes);
    if (emuWriteOperand(cpu, rm, bytes, r) != 0) return;
    cpu->eflags = f;
}

// Bit tests with the bit number in a register. For a register operand the number wraps at the
// width. For memory it is a signed index that can reach far outside the addressed element.
void emuOpBitTest(EmuCpu* cpu, u8 op) {
    const u32 bytes = emuOpBytes(cpu);
    const u32 bits = 8 * bytes;
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmRm(cpu, bytes, &modrm, &rm) != 0) return;
    const u32 kind = op == 0xA3 ? 0 : op == 0xAB ? 1 : op == 0xB3 ? 2 : 3;
    const u32 number = emuGetReg(cpu, emuModrmReg(modrm), bytes);
    if (rm.regWidth != 0) return bitOnOperand(cpu, kind, rm, bytes, number & (bits - 1));
    // A memory bit base addresses the element that holds the signed bit
    // number, below the operand for a negative one.
    const s32 n = static_cast<s32>(emuSignExtend(number, bytes));
    // Division rounding down, since C++ rounds toward zero. With 32 bits, 100 gives element 3, -1
    // and -32 give -1, and -33 gives -2. Adding 1 before negating keeps the lowest s32 value from
    // overflowing.
    const s32 element = n >= 0 ? n / static_cast<s32>(bits) : -((-(n + 1)) / static_cast<s32>(bits)) - 1;
    EmuOperand at = rm;
    at.offset = rm.offset + static_cast<u32>(element) * bytes;
    // With 16-bit addressing the moved offset wraps within 64 KB.
    if (cpu->addrSize32 == 0) at.offset &= 0xFFFF;
    // The low bits of a negative number already select the right bit in the lower element: -1 & 31
    // is 31, the top bit of the element before the base.
    bitOnOperand(cpu, kind, at, bytes, number & (bits - 1));
}

// Bit tests with an immediate bit number. The ModRM reg field selects the operation: 4 to 7 map to
// kinds 0 to 3, and lower values are invalid.
void emuOpGroup8(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmRm(cpu, bytes, &modrm, &rm) != 0) return;
    const u32 sub = emuModrmReg(modrm);
    if (sub < 4) return emuInvalidOpcode(cpu);
    u32 imm = 0;
    if (emuFetchImm(cpu, 1, &imm) != 0) return;
    // The immediate wraps at the operand width even for memory and never moves the address: 35 on
    // a 16-bit operand is bit 3.
    bitOnOperand(cpu, sub - 4, rm, bytes, imm & (8 * bytes - 1));
}

void emuOpBitScan(EmuCpu* cpu, u8 op) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmRm(cpu, bytes, &modrm, &rm) != 0) return;
    u32 v = 0;
    if (emuReadOperand(cpu, rm, bytes, &v) != 0) return;
    // A zero source only sets ZF and leaves the destination register alone. The return is also
    // needed because the builtins below are undefined for zero.
    if (v == 0) {
        cpu->eflags |= kFlagZf;
        return;
    }
    cpu->eflags &= ~kFlagZf;
    // BC scans from bit 0 up, the other opcode from the top down. The reverse scan counts from bit
    // 31 at both sizes: 0x0100 has 23 leading zeros, and 31 - 23 gives 8.
    const u32 index = op == 0xBC ? static_cast<u32>(__builtin_ctz(v)) : 31u - static_cast<u32>(__builtin_clz(v));
    emuSetReg(cpu, emuModrmReg(modrm), bytes, index);
}

// Compares the accumulator with the destination and stores the source only when they are equal. An
// even opcode is the byte form.
void emuOpCmpxchg(EmuCpu* cpu, u8 op) {
    const u32 bytes = (op & 1u) != 0 ? emuOpBytes(cpu) : 1;
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmRm(cpu, bytes, &modrm, &rm) != 0) return;
    const u32 src = emuGetReg(cpu, emuModrmReg(modrm), bytes);
    const u32 acc = emuGetReg(cpu, kGuestRax, bytes);
    u32 d = 0;
    const u32 error = emuModifyOperand(cpu, rm, bytes, cpu->lockPrefix != 0, [&](u32 old, u32* value) {
        d = old;
        // The comparison sets all the arithmetic flags as CMP accumulator, destination would. Its
        // ZF decides both the store and the accumulator update below.
        emuAlu(kAluCmp, acc, old, bytes, &cpu->eflags);
        *value = src;
        return (cpu->eflags & kFlagZf) != 0;
    });
    if (error != 0) return;
    // On a mismatch the accumulator receives the value that was found, so a guest retry loop can
    // go on without another read.
    if ((cpu->eflags & kFlagZf) == 0) emuSetReg(cpu, kGuestRax, bytes, d);
}

// Adds the source register to the destination and gives the register the old destination value.
void emuOpXadd(EmuCpu* cpu, u8 op) {
    const u32 bytes = (op & 1u) != 0 ? emuOpBytes(cpu) : 1;
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmRm(cpu, bytes, &modrm, &rm) != 0) return;
    const u32 reg = emuModrmReg(modrm);
    const u32 src = emuGetReg(cpu, reg, bytes);
    u32 f = cpu->eflags;
    if (rm.regWidth != 0) {
        // The source takes the old destination first: XADD EAX, EAX
        // leaves the sum.
        const u32 d = emuGetReg(cpu, rm.reg, bytes);
        const u32 sum = emuAlu(kAluAdd, d, src, bytes, &f);
        emuSetReg(cpu, reg, bytes, d);
        emuSetReg(cpu, rm.reg, bytes, sum);
        cpu->eflags = f;
        return;
    }
    u32 d = 0;
    const u32 error = emuModifyOperand(cpu, rm, bytes, cpu->lockPrefix != 0, [&](u32 old, u32* value) {
        d = old;
        // Each call starts from the CPU's own flags, so the result does not depend on how often
        // the callback runs.
        f = cpu->eflags;
        *value = emuAlu(kAluAdd, old, src, bytes, &f);
        return true;
    });
    // The flags and the source register change only after the memory update succeeded.
    if (error != 0) return;
    cpu->eflags = f;
    emuSetReg(cpu, reg, bytes, d);
}

void emuOpGroup9(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    EmuOperand rm{};
    if (modrmRm(cpu, 4, &modrm, &rm) != 0) return;
    // Only CMPXCHG8B m64 (/1) is an instruction of this group here.
    if (emuModrmReg(modrm) != 1 || rm.regWidth != 0) return emuInvalidOpcode(cpu);
    // EDX:EAX is the expected value and ECX:EBX the replacement, each with the first register as
    // the high half.
    const u64 edxEax = static_cast<u64>(emuGetReg(cpu, kGuestRdx, 4)) << 32 | emuGetReg(cpu, kGuestRax, 4);
    const u64 ecxEbx = static_cast<u64>(emuGetReg(cpu, kGuestRcx, 4)) << 32 | emuGetReg(cpu, kGuestRbx, 4);
    u64 seen = 0;
    if (cpu->lockPrefix != 0) {
        if (emuLockedCmpxchg64SegMem(cpu, rm.segment, rm.offset, edxEax, ecxEbx, &seen) != 0) return;
    } else {
        if (emuReadSegMem(cpu, rm.segment, rm.offset, 8, &seen) != 0) return;
        // The processor writes the destination either way (the old value
        // when they differ), so a read-only page faults in both cases.
        const u64 value = seen == edxEax ? ecxEbx : seen;
        if (emuWriteSegMem(cpu, rm.segment, rm.offset, 8, &value) != 0) return;
    }
    const bool equal = seen == edxEax;
    // Of the flags only ZF changes here, unlike CMPXCHG, which sets them as a compare does.
    emuSetFlags(cpu, kFlagZf, equal ? kFlagZf : 0);
    if (equal) return;
    emuSetReg(cpu, kGuestRax, 4, static_cast<u32>(seen));
    emuSetReg(cpu, kGuestRdx, 4, static_cast<u32>(seen >> 32));
}

void emuOpDecimal(EmuCpu* cpu, u8 op) {
    const u32 al = emuGetReg(cpu, kGuestRax, 1);
    const bool cf = (cpu->eflags & kFlagCf) != 0;
    const bool af = (cpu->eflags & kFlagAf) != 0;
    u32 f = cpu->eflags;
    switch (op) {
    case 0x27: {  // DAA
        // Both corrections are chosen from the original AL, not from the partly corrected r. For
        // 79 + 35 AL holds 0xAE: adding 6 gives 0xB4, adding 0x60 leaves 0x14, and CF stands for
        // the hundred, 114.
        u32 r = al;
        bool newCf = false;
        if ((al & 15u) > 9 || af) {
            newCf = cf || al + 6 > 0xFF;
            r = (r + 6) & 0xFF;
            setBit(&f, kFlagAf, true);
        } else {
            setBit(&f, kFlagAf, false);
        }
        if (al > 0x99 || cf) {
            r = (r + 0x60) & 0xFF;
            newCf = true;
        } else {
            newCf = false;
        }
        setBit(&f, kFlagCf, newCf);
        cpu->eflags = f;
        emuSetReg(cpu, kGuestRax, 1, r);
        // This has to follow the store of f, which was copied earlier and would overwrite the new
        // ZF, SF and PF.
        alFlags(cpu, r);
        return;
    }
    case 0x2F: {  // DAS
        u32 r = al;
        bool borrow = false;
        if ((al & 15u) > 9 || af) {
            // The subtraction of 6 can borrow by itself: AL = 3 with AF set and CF clear gives
            // 0xFD and sets CF. For 35 - 47 AL holds 0xEE with both flags set, and the result is
            // 0x88 with CF set.
            borrow = al < 6;
            r = (r - 6) & 0xFF;
            setBit(&f, kFlagAf, true);
        } else {
            setBit(&f, kFlagAf, false);
        }
        if (al > 0x99 || cf) {
            r = (r - 0x60) & 0xFF;
            setBit(&f, kFlagCf, true);
        } else {
            setBit(&f, kFlagCf, borrow);
        }
        cpu->eflags = f;
        emuSetReg(cpu, kGuestRax, 1, r);
        alFlags(cpu, r);
        return;
    }
    case 0x37: {  // AAA
        // AX + 0x106 carries from AL into AH, as the processors do.
        const bool adjust = (al & 15u) > 9 || af;
        u32 ax = emuGetReg(cpu, kGuestRax, 2);
        if (adjust) ax = (ax + 0x106) & 0xFFFF;
        // Only the low digit stays in AL. AX = 0x000B becomes 0x0111 after the addition and is
        // stored as 0x0101, the digits 1 and 1.
        emuSetReg(cpu, kGuestRax, 2, (ax & 0xFF00u) | (ax & 0x0Fu));
        setBit(&f, kFlagAf, adjust);
        setBit(&f, kFlagCf, adjust);
        cpu->eflags = f;
        return;
    }
    default: {  // AAS
        const bool adjust = (al & 15u) > 9 || af;
        u32 ax = emuGetReg(cpu, kGuestRax, 2);
        if (adjust) {
            // AX - 6 borrows from AH when AL is below 6, then AH - 1:
            // AX = 0 gives 0xFE0A, as the processors do.
            ax = (ax - 6) & 0xFFFF;
            ax = (((ax >> 8) - 1) & 0xFF) << 8 | (ax & 0x0F);
        } else {
            ax = (ax & 0xFF00u) | (al & 0x0F);
        }
        emuSetReg(cpu, kGuestRax, 2, ax);
        setBit(&f, kFlagAf, adjust);
        setBit(&f, kFlagCf, adjust);
        cpu->eflags = f;
        return;
    }
    }
}

void emuOpAam(EmuCpu* cpu, u8) {
    u32 base = 0;
    if (emuFetchImm(cpu, 1, &base) != 0) return;
    // A zero base divides by zero: #DE with nothing changed.
    if (base == 0) {
        emuFetchRewind(cpu);
        emuRaiseException(cpu, kVectorDe, 0, false);
        return;
    }
    const u32 al = emuGetReg(cpu, kGuestRax, 1);
    // Splits AL into quotient and remainder: 63 with base 10 stores 0x0603. The flags follow the
    // remainder in AL.
    emuSetReg(cpu, kGuestRax, 2, (al / base) << 8 | al % base);
    alFlags(cpu, al % base);
}

// Fills AL with copies of CF, 0xFF or 0, and changes no flags.
void emuOpSalc(EmuCpu* cpu, u8) { emuSetReg(cpu, kGuestRax, 1, (cpu->eflags & kFlagCf) != 0 ? 0xFF : 0); }

void emuOpAad(EmuCpu* cpu, u8) {
    u32 base = 0;
    if (emuFetchImm(cpu, 1, &base) != 0) return;
    const u32 ax = emuGetReg(cpu, kGuestRax, 2);
    // The inverse of AAM: AH = 6 and AL = 3 with base 10 give 63. The sum is cut to 8 bits, and
    // storing it as a 16-bit value clears AH.
    const u32 al = ((ax & 0xFF) + (ax >> 8) * base) & 0xFF;
    emuSetReg(cpu, kGuestRax, 2, al);
    alFlags(cpu, al);
}
