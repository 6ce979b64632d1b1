// Integer arithmetic and logic: the eight operations in every form, INC and
// DEC, TEST, the shifts and rotates, NOT, NEG, MUL, IMUL, DIV and IDIV.
// Flags are computed at the end of each instruction from its operands and
// result; a flag the architecture leaves undefined keeps its value unless
// noted.
#include "emu/emu_decode.h"
#include "emu/emu_decoded.h"
#include "emu/emu_ops.h"

namespace {

// Width of the non-byte forms: bit 0 of the opcode selects it.
u32 widthOf(EmuCpu* cpu, u8 op) { return (op & 1u) != 0 ? emuOpBytes(cpu) : 1; }
// The same choice where the operand size is a template argument: opcode 81 with OpBytes 2 gives 2,
// opcode 80 gives 1, without reading the CPU state.
template <u32 OpBytes>
constexpr u32 widthOfA(u8 op) {
    return (op & 1u) != 0 ? OpBytes : 1;
}

// Reads the r/m operand, applies fn and writes the result back unless fn
// says the operation only sets flags; atomic under a LOCK prefix.
template <typename Fn>
void readModifyWrite(EmuCpu* cpu, const EmuOperand& dst, u32 bytes, Fn fn) {
    emuModifyOperand(cpu, dst, bytes, cpu->lockPrefix != 0, fn);
}

// The flags go straight to the CPU's EFLAGS from inside the callback. CMP computes like the others
// but returns false, so its destination keeps its value.
void aluOn(EmuCpu* cpu, u32 alu, const EmuOperand& dst, u32 bytes, u32 s) {
    readModifyWrite(cpu, dst, bytes, [&](u32 d, u32* r) {
        *r = emuAlu(alu, d, s, bytes, &cpu->eflags);
        return alu != kAluCmp;
    });
}

// MUL and IMUL set CF and OF together or clear both; callers pass the two flags as the mask to
// emuSetFlags.
u32 mulFlags(bool overflow) { return overflow ? kFlagCf | kFlagOf : 0; }

// ---- Shifts and rotates ---------------------------------------------------------------------

template <u32 Bytes>
__attribute__((always_inline)) inline u32 shiftA(EmuCpu* cpu, u32 kind, u32 d, u32 count) {
    // Each kind below only fills r, cf and of; EFLAGS is merged once at the end. With the width a
    // template argument, these four are compile-time constants.
    constexpr u32 bytes = Bytes;
    constexpr u32 bits = 8 * bytes;
    // A shift by 32 is undefined for a 32-bit value, so the four-byte mask is spelled out. For a
    // byte the mask is 0xFF and the sign bit 0x80.
    constexpr u32 mask = bytes == 4 ? 0xFFFFFFFFu : (1u << bits) - 1;
    constexpr u32 sign = 1u << (bits - 1);
    // The count is cut to five bits at every width, so a byte or word can still be shifted by more
    // than its size, up to 31. The cases below have to cope with that.
    count &= 31u;
    d &= mask;
    // A zero count leaves every flag as it was. It also keeps the count - 1 in SHR and SAR from
    // wrapping.
    if (count == 0) return d;
    u32 f = cpu->eflags;
    const u32 cin = f & kFlagCf;
    u32 r = d;
    u32 cf = 0;
    u32 of = 0;
    switch (kind) {
    case 0: {  // ROL
        // A byte rotated by 8 has n = 0: the value stays but CF and OF are still set from it. The
        // test for 0 also avoids a shift by the full 32 bits. Example: 81 rotated left by 1 gives
        // 03, CF 1, and OF 1 because the top bit (0) differs from CF.
        const u32 n = count % bits;
        r = n == 0 ? d : ((d << n) | (d >> (bits - n))) & mask;
        cf = r & 1u;
        of = ((r & sign) != 0 ? 1u : 0u) ^ cf;
        break;
    }
    case 1: {  // ROR
        // Mirror of ROL: the last bit rotated out is now the top bit, so CF is read there, and OF
        // is the XOR of the two top bits. Byte 81 by 1 gives C0, CF 1, OF 0.
        const u32 n = count % bits;
        r = n == 0 ? d : ((d >> n) | (d << (bits - n))) & mask;
        cf = (r & sign) != 0 ? 1 : 0;
        of = cf ^ ((r & (sign >> 1)) != 0 ? 1u : 0u);
        break;
    }
    case 2:    // RCL
    case 3: {  // RCR
        // CF takes part in the rotation, so a full turn is 9, 17 or 33 steps, not 8, 16 or 32. The
        // value is held in 64 bits because 33 are needed at the widest. Example: RCL of byte 80 by
        // 1 with CF clear turns 080 into 100, so the result is 0 and CF is 1.
        const u32 n = count % (bits + 1);
        u64 wide = (static_cast<u64>(cin) << bits) | d;  // CF above the top bit
        const u64 wmask = (1ull << (bits + 1)) - 1;
        if (kind == 2) {
            wide = ((wide << n) | (wide >> (bits + 1 - n))) & wmask;
        } else {
            wide = ((wide >> n) | (wide << (bits + 1 - n))) & wmask;
        }
        if (n == 0) wide = (static_cast<u64>(cin) << bits) | d;
        r = static_cast<u32>(wide) & mask;
        cf = static_cast<u32>(wide >> bits) & 1u;
        // RCL compares the new top bit with the new CF, RCR the two top bits of the result.
        of = kind == 2 ? ((r & sign) != 0 ? 1u : 0u) ^ cf
                       : ((r & sign) != 0 ? 1u : 0u) ^ ((r & (sign >> 1)) != 0 ? 1u : 0u);
        break;
    }
    case 4:
    case 6: {  // SHL (and its alias /6)
        // In 64 bits the last bit shifted out lands just above the operand, at position bits,
        // where CF is read. Byte 81 by 1 gives 102: result 02, CF 1. For a count beyond the width
        // that position holds a zero, so CF is 0.
        const u64 wide = static_cast<u64>(d) << count;
        r = static_cast<u32>(wide) & mask;
        cf = static_cast<u32>(wide >> bits) & 1u;
        of = ((r & sign) != 0 ? 1u : 0u) ^ cf;
        break;
    }
    case 5: {  // SHR
        // A count equal to the width still moves the top bit into CF: byte 80 by 8 gives 0 with CF
        // 1. Any larger count gives 0 for both. OF is the top bit of the original value.
        r = count >= bits ? 0 : d >> count;
        cf = count > bits ? 0 : (d >> (count - 1)) & 1u;
        of = (d & sign) != 0 ? 1 : 0;
        break;
    }
    default: {  // SAR
        // The sign fills from the left, so counts at or above the width act like bits - 1 and CF
        // becomes the sign. Byte 80 by 8 shifts -128 by 7, giving FF with CF 1.
        const s32 sd = static_cast<s32>(emuSignExtend(d, bytes));
        const u32 n = count >= bits ? bits - 1 : count;
        r = static_cast<u32>(sd >> n) & mask;
        cf = count >= bits ? ((d & sign) != 0 ? 1u : 0u) : static_cast<u32>(sd >> (count - 1)) & 1u;
        of = 0;
        break;
    }
    }
    // OF is written for every nonzero count, not only for a count of 1, where the architecture
    // defines it.
    f = (f & ~(kFlagCf | kFlagOf)) | (cf != 0 ? kFlagCf : 0) | (of != 0 ? kFlagOf : 0);
    // The shifts set SF, ZF and PF from the result; the rotates leave them.
    if (kind >= 4) f = (f & ~(kFlagZf | kFlagSf | kFlagPf)) | emuResultFlags(r, bytes);
    cpu->eflags = f;
    return r;
}

// Picks the fixed-width routine at run time, for memory operands; a width other than 1 or 2 is
// taken as 4.
u32 shift(EmuCpu* cpu, u32 kind, u32 d, u32 count, u32 bytes) {
    if (bytes == 1) return shiftA<1>(cpu, kind, d, count);
    if (bytes == 2) return shiftA<2>(cpu, kind, d, count);
    return shiftA<4>(cpu, kind, d, count);
}

// A register operand at a width fixed by the handler: no operand record,
// and LOCK was refused before.
template <u32 Bytes>
__attribute__((always_inline)) inline void shiftReg(EmuCpu* cpu, u32 kind, u32 n, u32 count) {
    emuSetReg(cpu, n, Bytes, shiftA<Bytes>(cpu, kind, emuGetReg(cpu, n, Bytes), count));
}
// Both operands are registers, so no operand record is built. CMP skips the write and leaves only
// its flags.
template <u32 Bytes>
void aluRegs(EmuCpu* cpu, u32 alu, u32 dst, u32 src) {
    const u32 r = emuAluA<Bytes>(alu, emuGetReg(cpu, dst, Bytes), emuGetReg(cpu, src, Bytes), &cpu->eflags);
    if (alu != kAluCmp) emuSetReg(cpu, dst, Bytes, r);
}
template <u32 Bytes>
void aluAccImm(EmuCpu* cpu, u32 alu, u32 imm) {
    const u32 r = emuAluA<Bytes>(alu, emuGetReg(cpu, kGuestRax, Bytes), imm, &cpu->eflags);
    if (alu != kAluCmp) emuSetReg(cpu, kGuestRax, Bytes, r);
}

// ---- Multiply and divide ---------------------------------------------------------------------

void divideError(EmuCpu* cpu) {
    // A divide error is a fault: the instruction pointer it saves must name the dividing
    // instruction, so the fetch is rewound before the exception is raised.
    emuFetchRewind(cpu);
    emuRaiseException(cpu, kVectorDe, 0, false);
}

// The accumulator pair of a width: AX for bytes (AH:AL), DX:AX, EDX:EAX.
u64 getPair(EmuCpu* cpu, u32 bytes) {
    // AX already holds AH:AL, so the byte pair is a single 16-bit read. For words, DX = 1 and AX =
    // 2 give 10002 hex.
    if (bytes == 1) return emuGetReg(cpu, kGuestRax, 2);
    return (static_cast<u64>(emuGetReg(cpu, kGuestRdx, bytes)) << (8 * bytes)) | emuGetReg(cpu, kGuestRax, bytes);
}

// The counterpart of getPair: low and high are the product halves, or the quotient and the
// remainder. Dividing AX = 100 by the byte 7 stores 14 in AL and 2 in AH, so AX becomes 020E.
void setPair(EmuCpu* cpu, u32 bytes, u64 low, u64 high) {
    if (bytes == 1) {
        emuSetReg(cpu, kGuestRax, 2, static_cast<u32>((low & 0xFF) | (high & 0xFF) << 8));
        return;
    }
    emuSetReg(cpu, kGuestRax, bytes, static_cast<u32>(low));
    emuSetReg(cpu, kGuestRdx, bytes, static_cast<u32>(high));
}

// sub is the ModRM reg field, 4 to 7, and s the operand already read at this width. The divisions
// check everything before setPair, so a divide error leaves the accumulator pair unchanged.
void mulDiv(EmuCpu* cpu, u32 sub, u32 s, u32 bytes) {
    const u32 bits = 8 * bytes;
    const u64 mask = emuWidthMask(bytes);
    switch (sub) {
    case 4: {  // MUL
        const u64 p = static_cast<u64>(emuGetReg(cpu, kGuestRax, bytes)) * s;
        setPair(cpu, bytes, p & mask, p >> bits);
        // CF and OF tell that the upper half is needed: byte 80 times 2 is 100 hex, so AL is 0, AH
        // is 1 and both are set.
        emuSetFlags(cpu, kFlagCf | kFlagOf, mulFlags((p >> bits) != 0));
        return;
    }
    case 5: {  // IMUL
        const s64 p = static_cast<s64>(static_cast<s32>(emuSignExtend(emuGetReg(cpu, kGuestRax, bytes), bytes))) *
                      static_cast<s32>(emuSignExtend(s, bytes));
        const u64 up = static_cast<u64>(p);
        setPair(cpu, bytes, up & mask, (up >> bits) & mask);
        // The product fits the low half only if sign-extending that half gives it back. Byte 7F
        // times 2 is 254; its low byte FE reads as -2, so CF and OF are set.
        const s64 low = static_cast<s32>(emuSignExtend(static_cast<u32>(up & mask), bytes));
        emuSetFlags(cpu, kFlagCf | kFlagOf, mulFlags(low != p));
        return;
    }
    case 6: {  // DIV
        const u64 n = getPair(cpu, bytes);
        // The zero test must come first, as it guards the host division. The second test refuses a
        // quotient wider than its register: AX = 0200 divided by the byte 1 would need 512 in AL.
        if (s == 0 || n / s > mask) return divideError(cpu);
        setPair(cpu, bytes, n / s, n % s);
        return;
    }
    default: {  // IDIV
        const u64 raw = getPair(cpu, bytes);
        // The dividend is twice as wide as the divisor and signed at that width. The four-byte
        // pair already fills 64 bits; the narrower pairs are sign-extended first.
        const s64 n = bytes == 4 ? static_cast<s64>(raw)
                                 : static_cast<s64>(static_cast<s32>(emuSignExtend(static_cast<u32>(raw), 2 * bytes)));
        const s64 dv = static_cast<s32>(emuSignExtend(s, bytes));
        if (dv == 0) return divideError(cpu);
        // INT64_MIN / -1 cannot be computed on the host either: it is
        // beyond every quotient range anyway.
        if (n == static_cast<s64>(1ull << 63) && dv == -1) return divideError(cpu);
        const s64 q = n / dv;
        // The quotient must lie in -lim to lim - 1, which is -128 to 127 for a byte.
        const s64 lim = static_cast<s64>(1ll << (bits - 1));
        if (q >= lim || q < -lim) return divideError(cpu);
        // C++ division truncates toward zero and gives the remainder the dividend's sign, as IDIV
        // does: -7 by 2 is -3 remainder -1, so AL is FD and AH is FF.
        setPair(cpu, bytes, static_cast<u64>(q) & mask, static_cast<u64>(n % dv) & mask);
        return;
    }
    }
}

// IMUL with a destination register keeps only the low half; CF and OF tell that signed bits were
// lost. For words, 4000 times 4 is 10000 hex: the result is 0 and both flags are set.
u32 imulTrunc(EmuCpu* cpu, u32 a, u32 b, u32 bytes) {
    const s64 p = static_cast<s64>(static_cast<s32>(emuSignExtend(a, bytes))) *
                  static_cast<s32>(emuSignExtend(b, bytes));
    const u32 r = static_cast<u32>(static_cast<u64>(p)) & emuWidthMask(bytes);
    emuSetFlags(cpu, kFlagCf | kFlagOf, mulFlags(static_cast<s32>(emuSignExtend(r, bytes)) != p));
    return r;
}

}  // namespace

namespace {

// The six forms of one operation; inline into the handlers below so that
// a handler with the operation fixed loses the switch on it.
template <u32 OpBytes, u32 AddrBytes>
__attribute__((always_inline)) inline void aluForms(EmuCpu* cpu, u8 op, u32 alu) {
    // Bit 0 of the form selects the width, bit 1 the direction and bit 2 the accumulator with an
    // immediate. Only forms 0 to 5 belong here; 6 and 7 would be taken for immediates.
    const u32 form = op & 7u;
    const u32 bytes = widthOfA<OpBytes>(op);
    if (form >= 4) {
        u32 imm = 0;
        if (emuFetchImm(cpu, bytes, &imm) != 0) return;
        if (bytes == 1) return aluAccImm<1>(cpu, alu, imm);
        return aluAccImm<OpBytes>(cpu, alu, imm);
    }
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    if (emuModrmIsReg(modrm)) {
        const u32 rmReg = modrm & 7u;
        const u32 regReg = emuModrmReg(modrm);
        // Forms 0 and 1 write r/m, 2 and 3 the register.
        const u32 dst = form < 2 ? rmReg : regReg;
        const u32 src = form < 2 ? regReg : rmReg;
        if (bytes == 1) return aluRegs<1>(cpu, alu, dst, src);
        return aluRegs<OpBytes>(cpu, alu, dst, src);
    }
    EmuOperand rm{};
    if (emuDecodeRmA<AddrBytes>(cpu, modrm, bytes, &rm) != 0) return;
    const EmuOperand reg = emuRegOperand(emuModrmReg(modrm), bytes);
    if (form < 2) {
        aluOn(cpu, alu, rm, bytes, emuGetReg(cpu, reg.reg, bytes));
        return;
    }
    u32 s = 0;
    // The memory source is read before the operation, so a failed read leaves the register and the
    // flags untouched.
    if (emuReadOperand(cpu, rm, bytes, &s) != 0) return;
    aluOn(cpu, alu, reg, bytes, s);
}

}  // namespace

// The operation is the opcode's bits from 3 up: 29 hex gives 5, SUB. The opcode must be below 40
// for this to stay within 0 to 7.
template <u32 OpBytes, u32 AddrBytes>
void emuOpAlu(EmuCpu* cpu, u8 op) {
    aluForms<OpBytes, AddrBytes>(cpu, op, op >> 3);
}
// Here the opcode supplies only the form. The instance chosen must match the opcode's row, as
// nothing compares the two.
template <u32 OpBytes, u32 AddrBytes, u32 Alu>
void emuOpAluRow(EmuCpu* cpu, u8 op) {
    aluForms<OpBytes, AddrBytes>(cpu, op, Alu);
}

// Opcodes 40 to 47 are INC and 48 to 4F DEC, with the register in the low three bits: 4B
// decrements register 3.
template <u32 OpBytes, u32 AddrBytes>
void emuOpIncDecReg(EmuCpu* cpu, u8 op) {
    const u32 bytes = OpBytes;
    const u32 n = op & 7u;
    emuSetReg(cpu, n, bytes, emuIncDecA<OpBytes>(op >= 0x48, emuGetReg(cpu, n, bytes), &cpu->eflags));
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpGroup1(EmuCpu* cpu, u8 op) {
    // 82 is the byte form's alias.
    const u32 bytes = (op & 1u) != 0 ? OpBytes : 1;
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    EmuOperand rm{};
    if (emuDecodeRmA<AddrBytes>(cpu, modrm, bytes, &rm) != 0) return;
    const u32 alu = emuModrmReg(modrm);
    // Table D has its own code for these; the others share one routine each.
    if constexpr (OpBytes != 2 || AddrBytes != 4) {
        // These routines fetch the immediate themselves, so they have to be called before the
        // fetch below, or a second byte would be consumed.
        if (bytes == 1 && alu == kAluAdd) return emuAddRm8Imm8(cpu, rm);
        if (bytes == 1 && alu == kAluSub) return emuSubRm8Imm8(cpu, rm);
        if (bytes == 1 && alu == kAluSbb) return emuSbbRm8Imm8(cpu, rm);
    }
    u32 imm = 0;
    if (emuFetchImm(cpu, op == 0x81 ? bytes : 1, &imm) != 0) return;
    // Opcode 83 carries one signed byte for a wider operand: FE stands for -2, not 254.
    if (op == 0x83) imm = emuSignExtend(imm, 1);
    aluOn(cpu, alu, rm, bytes, imm);
}

namespace {

// Expects the r/m operand decoded and the immediate still unread, the position right after any
// displacement.
void rm8Imm8(EmuCpu* cpu, u32 alu, const EmuOperand& rm) {
    u32 imm = 0;
    if (emuFetchImm(cpu, 1, &imm) != 0) return;
    aluOn(cpu, alu, rm, 1, imm);
}

}  // namespace

void emuAddRm8Imm8(EmuCpu* cpu, const EmuOperand& rm) { rm8Imm8(cpu, kAluAdd, rm); }
void emuSubRm8Imm8(EmuCpu* cpu, const EmuOperand& rm) { rm8Imm8(cpu, kAluSub, rm); }
void emuSbbRm8Imm8(EmuCpu* cpu, const EmuOperand& rm) { rm8Imm8(cpu, kAluSbb, rm); }

template <u32 OpBytes, u32 AddrBytes>
void emuOpTest(EmuCpu* cpu, u8 op) {
    const u32 bytes = widthOfA<OpBytes>(op);
    u32 d = 0;
    u32 s = 0;
    if (op >= 0xA8) {
        if (emuFetchImm(cpu, bytes, &s) != 0) return;
        d = emuGetReg(cpu, kGuestRax, bytes);
    } else {
        u8 modrm = 0;
        if (emuFetch8(cpu, &modrm) != 0) return;
        EmuOperand rm{};
        if (emuDecodeRmA<AddrBytes>(cpu, modrm, bytes, &rm) != 0) return;
        if (emuReadOperand(cpu, rm, bytes, &d) != 0) return;
        s = emuGetReg(cpu, emuModrmReg(modrm), bytes);
    }
    // Only the flags are wanted: the AND's result is dropped and neither operand is written.
    emuAlu(kAluAnd, d, s, bytes, &cpu->eflags);
}

namespace {

// Runs a register shift decoded earlier. An immediate count was stored in the record's disp field,
// while CL is read on each run because the guest may have changed it since decoding.
template <u32 Bytes, u32 Kind, u32 CountForm>
void shiftEntry(EmuCpu* cpu, const EmuDecoded& d) {
    u32 count = 1;
    if constexpr (CountForm == kEmuShiftByImm) count = d.disp;
    if constexpr (CountForm == kEmuShiftByCl) count = emuGetReg(cpu, kGuestRcx, 1);
    shiftReg<Bytes>(cpu, Kind, d.reg, count);
}
template <u32 Bytes, u32 Kind>
EmuDecodedFn shiftEntryOf(u32 countForm) {
    if (countForm == kEmuShiftByOne) return shiftEntry<Bytes, Kind, kEmuShiftByOne>;
    if (countForm == kEmuShiftByImm) return shiftEntry<Bytes, Kind, kEmuShiftByImm>;
    return shiftEntry<Bytes, Kind, kEmuShiftByCl>;
}
// Template arguments must be constants, so the run-time kind is mapped to an instance by a switch.
// Kind 6 has its own instance, which shiftA treats as SHL.
template <u32 Bytes>
EmuDecodedFn shiftEntryOfKind(u32 kind, u32 countForm) {
    switch (kind) {
    case 0: return shiftEntryOf<Bytes, 0>(countForm);
    case 1: return shiftEntryOf<Bytes, 1>(countForm);
    case 2: return shiftEntryOf<Bytes, 2>(countForm);
    case 3: return shiftEntryOf<Bytes, 3>(countForm);
    case 4: return shiftEntryOf<Bytes, 4>(countForm);
    case 5: return shiftEntryOf<Bytes, 5>(countForm);
    case 6: return shiftEntryOf<Bytes, 6>(countForm);
    default: return shiftEntryOf<Bytes, 7>(countForm);
    }
}

}  // namespace

// Width, kind and count form are settled here once; the returned function then runs without
// choosing among them again.
EmuDecodedFn emuShiftEntry(u32 bytes, u32 kind, u32 countForm) {
    if (bytes == 1) return shiftEntryOfKind<1>(kind, countForm);
    if (bytes == 2) return shiftEntryOfKind<2>(kind, countForm);
    return shiftEntryOfKind<4>(kind, countForm);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpGroup2(EmuCpu* cpu, u8 op) {
    const u32 bytes = widthOfA<OpBytes>(op);
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    const bool reg = emuModrmIsReg(modrm);
    EmuOperand rm{};
    // A register operand is shifted by number below and needs no record; only a memory form has
    // address bytes to decode.
    if (!reg && emuDecodeRmA<AddrBytes>(cpu, modrm, bytes, &rm) != 0) return;
    // The count byte follows any displacement.
    u32 count = 1;
    // C0 and C1 take an immediate count and D2 and D3 take CL; D0 and D1 match neither test and
    // keep the count of 1.
    if (op <= 0xC1) {
        if (emuFetchImm(cpu, 1, &count) != 0) return;
    } else if (op >= 0xD2) {
        count = emuGetReg(cpu, kGuestRcx, 1);
    }
    const u32 kind = emuModrmReg(modrm);
    if (reg) {
        if (bytes == 1) return shiftReg<1>(cpu, kind, modrm & 7u, count);
        return shiftReg<OpBytes>(cpu, kind, modrm & 7u, count);
    }
    readModifyWrite(cpu, rm, bytes, [&](u32 d, u32* r) {
        *r = shift(cpu, kind, d, count, bytes);
        // The result is handed back for writing even when the count was zero and the value did not
        // change.
        return true;
    });
}

void emuOpGroup3(EmuCpu* cpu, u8 op) {
    const u32 bytes = widthOf(cpu, op);
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, bytes, &rm) != 0) return;
    const u32 sub = emuModrmReg(modrm);
    if (sub <= 1) {  // TEST r/m, imm (/1 is its alias)
        u32 imm = 0;
        // The immediate is fetched before the operand is read, so the whole instruction has been
        // fetched before its data is touched.
        if (emuFetchImm(cpu, bytes, &imm) != 0) return;
        u32 d = 0;
        if (emuReadOperand(cpu, rm, bytes, &d) != 0) return;
        emuAlu(kAluAnd, d, imm, bytes, &cpu->eflags);
        return;
    }
    if (sub == 2 || sub == 3) {
        // NOT leaves the flags alone. NEG is computed as 0 - d, so it gets a subtraction's flags:
        // CF is set unless d is 0.
        readModifyWrite(cpu, rm, bytes, [&](u32 d, u32* r) {
            if (sub == 2) {
                *r = ~d;
            } else {
                *r = emuAlu(kAluSub, 0, d, bytes, &cpu->eflags);
            }
            return true;
        });
        return;
    }
    // MUL, IMUL, DIV and IDIV only read r/m; their results go to the accumulator pair.
    u32 s = 0;
    if (emuReadOperand(cpu, rm, bytes, &s) != 0) return;
    mulDiv(cpu, sub, s, bytes);
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpGroup4(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    const u32 sub = emuModrmReg(modrm);
    // Only INC (/0) and DEC (/1) exist for bytes; the rest is refused before any address bytes are
    // decoded.
    if (sub > 1) return emuInvalidOpcode(cpu);
    EmuOperand rm{};
    if (emuDecodeRmA<AddrBytes>(cpu, modrm, 1, &rm) != 0) return;
    readModifyWrite(cpu, rm, 1, [&](u32 d, u32* r) {
        *r = emuIncDec(sub == 1, d, 1, &cpu->eflags);
        return true;
    });
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpGroup5(EmuCpu* cpu, u8) {
    const u32 bytes = OpBytes;
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    const u32 sub = emuModrmReg(modrm);
    if (sub == 7) return emuInvalidOpcode(cpu);
    // The far forms take a memory pointer only.
    if ((sub == 3 || sub == 5) && emuModrmIsReg(modrm)) return emuInvalidOpcode(cpu);
    EmuOperand rm{};
    if (emuDecodeRmA<AddrBytes>(cpu, modrm, bytes, &rm) != 0) return;
    if (sub <= 1) {
        readModifyWrite(cpu, rm, bytes, [&](u32 d, u32* r) {
            *r = emuIncDec(sub == 1, d, bytes, &cpu->eflags);
            return true;
        });
        return;
    }
    // The operand is passed on unread: a far pointer holds a selector besides the offset and is
    // wider than bytes.
    if (sub == 3 || sub == 5) return emuFarIndirect(cpu, sub == 3, rm);
    u32 v = 0;
    // Reading comes before the push, so pushing the stack pointer stores the value it had before
    // the instruction.
    if (emuReadOperand(cpu, rm, bytes, &v) != 0) return;
    if (sub == 6) {
        emuPush(cpu, bytes, v);
        return;
    }
    // Only /2 (CALL) and /4 (JMP) are left here, with v as the new instruction offset.
    emuNearIndirect<OpBytes, AddrBytes>(cpu, sub == 2, v);
}

void emuOpImulImm(EmuCpu* cpu, u8 op) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, bytes, &rm) != 0) return;
    u32 imm = 0;
    if (emuFetchImm(cpu, op == 0x6B ? 1 : bytes, &imm) != 0) return;
    // The byte form's immediate is signed, so FF multiplies by -1.
    if (op == 0x6B) imm = emuSignExtend(imm, 1);
    u32 s = 0;
    if (emuReadOperand(cpu, rm, bytes, &s) != 0) return;
    emuSetReg(cpu, emuModrmReg(modrm), bytes, imulTrunc(cpu, s, imm, bytes));
}

void emuOpImulRm(EmuCpu* cpu, u8) {
    const u32 bytes = emuOpBytes(cpu);
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, bytes, &rm) != 0) return;
    u32 s = 0;
    if (emuReadOperand(cpu, rm, bytes, &s) != 0) return;
    const u32 n = emuModrmReg(modrm);
    // The reg field names both the first factor and the destination, which is written only after
    // the r/m read succeeded.
    emuSetReg(cpu, n, bytes, imulTrunc(cpu, emuGetReg(cpu, n, bytes), s, bytes));
}

EMU_SIZED_INSTANCES(emuOpAlu, u8);
#define EMU_ALU_ROWS(op, addr)                           \
    template void emuOpAluRow<op, addr, 0>(EmuCpu*, u8); \
    template void emuOpAluRow<op, addr, 1>(EmuCpu*, u8); \
    template void emuOpAluRow<op, addr, 2>(EmuCpu*, u8); \
    template void emuOpAluRow<op, addr, 3>(EmuCpu*, u8); \
    template void emuOpAluRow<op, addr, 4>(EmuCpu*, u8); \
    template void emuOpAluRow<op, addr, 5>(EmuCpu*, u8); \
    template void emuOpAluRow<op, addr, 6>(EmuCpu*, u8); \
    template void emuOpAluRow<op, addr, 7>(EmuCpu*, u8)
// The rows with a fixed operation exist only for equal operand and address sizes. Their template
// body is in this source file, so using another pair elsewhere needs its own line here to link.
EMU_ALU_ROWS(2, 2);
EMU_ALU_ROWS(4, 4);
#undef EMU_ALU_ROWS
EMU_SIZED_INSTANCES(emuOpIncDecReg, u8);
EMU_SIZED_INSTANCES(emuOpGroup1, u8);
EMU_SIZED_INSTANCES(emuOpTest, u8);
EMU_SIZED_INSTANCES(emuOpGroup2, u8);
EMU_SIZED_INSTANCES(emuOpGroup4, u8);
EMU_SIZED_INSTANCES(emuOpGroup5, u8);
