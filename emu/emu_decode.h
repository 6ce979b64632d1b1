// The decoder's shared steps: code bytes with the instruction-length bound,
// ModR/M and SIB effective addresses in both address sizes, the general
// registers at their three widths, operand access, the stack, the
// arithmetic flags and the condition codes. Every instruction family of the
// emulator builds on these.
#pragma once

#include "emu/emu_cpu.h"
#include "emu/guest_access.h"
#include "kernel/types.h"

// Architectural exception vectors the instruction handlers raise.
constexpr u32 kVectorDe = 0;
constexpr u32 kVectorDb = 1;
constexpr u32 kVectorBp = 3;
constexpr u32 kVectorOf = 4;
constexpr u32 kVectorUd = 6;
constexpr u32 kVectorNm = 7;
constexpr u32 kVectorGp = 13;

// EFLAGS bits.
constexpr u32 kFlagCf = 1u << 0;
constexpr u32 kFlagPf = 1u << 2;
constexpr u32 kFlagAf = 1u << 4;
constexpr u32 kFlagZf = 1u << 6;
constexpr u32 kFlagSf = 1u << 7;
constexpr u32 kFlagTf = 1u << 8;
constexpr u32 kFlagIf = 1u << 9;
constexpr u32 kFlagDf = 1u << 10;
constexpr u32 kFlagOf = 1u << 11;
constexpr u32 kFlagIopl = 3u << 12;
constexpr u32 kFlagNt = 1u << 14;
constexpr u32 kFlagRf = 1u << 16;
constexpr u32 kFlagVm = 1u << 17;
constexpr u32 kFlagsArith = kFlagCf | kFlagPf | kFlagAf | kFlagZf | kFlagSf | kFlagOf;

// repPrefix bits.
constexpr u32 kEmuRep = 1u << 0;
constexpr u32 kEmuRepne = 1u << 1;

// One decoded operand: a general register at a width, or a memory operand
// at segment:offset (offset already wrapped to the address size).
struct EmuOperand {
    u32 regWidth;  // 1, 2 or 4 for a register; 0 for memory
    u32 reg;       // register number 0-7 (8-bit: AL..BH)
    u32 offset;
    EmuSegCache* segment;
};

// Operand and address size of the current instruction, in bytes.
inline u32 emuOpBytes(const EmuCpu* cpu) { return cpu->opSize32 != 0 ? 4 : 2; }
inline u32 emuAddrBytes(const EmuCpu* cpu) { return cpu->addrSize32 != 0 ? 4 : 2; }
inline u32 emuWidthMask(u32 bytes) { return bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1; }
inline u32 emuSignBit(u32 bytes) { return 1u << (8 * bytes - 1); }
inline u32 emuSignExtend(u32 value, u32 bytes) {
    const u32 sign = emuSignBit(bytes);
    value &= emuWidthMask(bytes);
    return (value ^ sign) - sign;
}

// ---- Code bytes --------------------------------------------------------------------------

// The next 1, 2 or 4 code bytes, little-endian. An instruction that would
// grow beyond 15 bytes raises #GP(0); 0 or an error after which the
// instruction stops.
u32 emuFetchImmBytewise(EmuCpu* cpu, u32 bytes, u32* out);
inline u32 emuFetchImm(EmuCpu* cpu, u32 bytes, u32* out) {
    EmuFetchCursor& f = cpu->fetch;
    // Bytes at hand within the length bound: no byte-wise checks needed.
    if (f.pos + bytes > f.stop) return emuFetchImmBytewise(cpu, bytes, out);
    u32 v = 0;
    for (u32 i = 0; i < bytes; ++i) v |= static_cast<u32>(f.bytes[f.pos + i]) << (8 * i);
    f.pos += bytes;
    *out = v;
    return 0;
}
inline u32 emuFetch8(EmuCpu* cpu, u8* out) {
    u32 v = 0;
    const u32 error = emuFetchImm(cpu, 1, &v);
    *out = static_cast<u8>(v);
    return error;
}

// ---- Registers ---------------------------------------------------------------------------

// Register n at width bytes; 8-bit 4-7 are AH, CH, DH, BH.
inline u32 emuGetReg(EmuCpu* cpu, u32 n, u32 bytes) {
    if (bytes == 1) {
        const u64 slot = cpu->gpr(n & 3u);
        return static_cast<u32>((n < 4 ? slot : slot >> 8) & 0xFF);
    }
    return static_cast<u32>(cpu->gpr(n)) & emuWidthMask(bytes);
}
// Stores the low `bytes` bytes, keeping every other byte of the slot: a
// store of that width into the slot (the host is little-endian like the
// guest).
inline void emuSetReg(EmuCpu* cpu, u32 n, u32 bytes, u32 value) {
    if (bytes == 1) {
        reinterpret_cast<u8*>(&cpu->gpr(n & 3u))[n < 4 ? 0 : 1] = static_cast<u8>(value);
        return;
    }
    if (bytes == 2) {
        const u16 word = static_cast<u16>(value);
        __builtin_memcpy(&cpu->gpr(n), &word, sizeof word);
        return;
    }
    __builtin_memcpy(&cpu->gpr(n), &value, sizeof value);
}

// ---- ModR/M ------------------------------------------------------------------------------

inline u32 emuModrmReg(u8 modrm) { return (modrm >> 3) & 7u; }
inline bool emuModrmIsReg(u8 modrm) { return modrm >= 0xC0; }

// The r/m operand of modrm (already fetched) at width bytes; consumes the
// SIB byte and displacement of the instruction's address size.
u32 emuDecodeMemRm(EmuCpu* cpu, u8 modrm, EmuOperand* out);
inline EmuOperand emuRegOperand(u32 n, u32 bytes) { return EmuOperand{bytes, n, 0, nullptr}; }
inline u32 emuDecodeRm(EmuCpu* cpu, u8 modrm, u32 bytes, EmuOperand* out) {
    if (emuModrmIsReg(modrm)) {
        *out = emuRegOperand(modrm & 7u, bytes);
        return 0;
    }
    return emuDecodeMemRm(cpu, modrm, out);
}
// The same with the address size fixed by the handler: 2 for the 16-bit
// forms, 4 for the 32-bit forms with SIB.
u32 emuDecodeMem16(EmuCpu* cpu, u8 modrm, EmuOperand* out);
u32 emuDecodeMem32(EmuCpu* cpu, u8 modrm, EmuOperand* out);
template <u32 AddrBytes>
inline u32 emuDecodeRmA(EmuCpu* cpu, u8 modrm, u32 bytes, EmuOperand* out) {
    static_assert(AddrBytes == 2 || AddrBytes == 4, "address size");
    if (emuModrmIsReg(modrm)) {
        *out = emuRegOperand(modrm & 7u, bytes);
        return 0;
    }
    if constexpr (AddrBytes == 4) return emuDecodeMem32(cpu, modrm, out);
    return emuDecodeMem16(cpu, modrm, out);
}
// [base + index] of the 16-bit forms by r/m, and whether SS is their
// default segment; kEmuEaNoReg means none.
constexpr u8 kEmuEaNoReg = 8;
struct EmuEa16 {
    u8 base;
    u8 index;
    u8 stack;
};
inline constexpr EmuEa16 kEmuEa16[8] = {
    {kGuestRbx, kGuestRsi, 0},   {kGuestRbx, kGuestRdi, 0},   {kGuestRbp, kGuestRsi, 1},   {kGuestRbp, kGuestRdi, 1},
    {kGuestRsi, kEmuEaNoReg, 0}, {kGuestRdi, kEmuEaNoReg, 0}, {kGuestRbp, kEmuEaNoReg, 1}, {kGuestRbx, kEmuEaNoReg, 0},
};
// DS or the override.
inline EmuSegCache* emuDataSegment(EmuCpu* cpu) { return cpu->segOverride != nullptr ? cpu->segOverride : &cpu->ds; }

// ---- Operand access ---------------------------------------------------------------------

// width is the register's for a register operand and the access size for
// memory; 0 or an error after which the instruction stops.
inline u32 emuReadOperand(EmuCpu* cpu, const EmuOperand& op, u32 bytes, u32* value) {
    if (op.regWidth != 0) {
        *value = emuGetReg(cpu, op.reg, op.regWidth);
        return 0;
    }
    *value = 0;
    return emuReadSegMem(cpu, op.segment, op.offset, bytes, value);
}
inline u32 emuWriteOperand(EmuCpu* cpu, const EmuOperand& op, u32 bytes, u32 value) {
    if (op.regWidth != 0) {
        emuSetReg(cpu, op.reg, op.regWidth, value);
        return 0;
    }
    return emuWriteSegMem(cpu, op.segment, op.offset, bytes, &value);
}

// Read-modify-write of an operand: fn(old, &new) computes the result (and
// the flags) and answers whether it is written. With lock set a memory
// operand is updated atomically; fn may then run more than once, each time
// from the flags as they were.
template <typename Fn>
u32 emuModifyOperand(EmuCpu* cpu, const EmuOperand& op, u32 bytes, bool lock, Fn fn) {
    u32 d = 0;
    if (!lock || op.regWidth != 0) {
        // A segment that refuses the write faults before fn changes the
        // flags the exception frame holds.
        if (op.regWidth == 0)
            if (const u32 e = emuCheckSegmentAccess(cpu, op.segment, op.offset, bytes, true); e != 0) return e;
        if (const u32 e = emuReadOperand(cpu, op, bytes, &d); e != 0) return e;
        u32 r = 0;
        if (!fn(d, &r)) return 0;
        return emuWriteOperand(cpu, op, bytes, r);
    }
    struct Call {
        EmuCpu* cpu;
        u32 flags;
        Fn* fn;
    } call{cpu, cpu->eflags, &fn};
    auto update = [](void* context, u32 old, u32* value) {
        Call* c = static_cast<Call*>(context);
        c->cpu->eflags = c->flags;
        return (*c->fn)(old, value);
    };
    return emuLockedUpdateSegMem(cpu, op.segment, op.offset, bytes, update, &call, &d);
}

// ---- Stack -------------------------------------------------------------------------------

// The stack pointer's width follows SS's D/B flag, the value's size the
// caller. The write happens before the pointer moves.
u32 emuPush(EmuCpu* cpu, u32 bytes, u32 value);
// The pointer moves only after a successful read.
u32 emuPop(EmuCpu* cpu, u32 bytes, u32* value);
// Reads at stack pointer + offset without moving it.
u32 emuPeekStack(EmuCpu* cpu, u32 offset, u32 bytes, u32* value);
u32 emuStackPointer(EmuCpu* cpu);
void emuSetStackPointer(EmuCpu* cpu, u32 value);

// ---- Flags -------------------------------------------------------------------------------

// ZF, SF and PF of each byte value: the flags of a result are lookups, no
// bit counting.
struct EmuFlagTable {
    u8 entry[256];
};
constexpr EmuFlagTable emuBuildFlagTable() {
    EmuFlagTable t{};
    for (u32 v = 0; v < 256; ++v) {
        u32 ones = 0;
        for (u32 b = v; b != 0; b >>= 1) ones += b & 1u;
        u32 f = (ones & 1u) == 0 ? kFlagPf : 0;
        if (v == 0) f |= kFlagZf;
        if ((v & 0x80u) != 0) f |= kFlagSf;
        t.entry[v] = static_cast<u8>(f);
    }
    return t;
}
inline constexpr EmuFlagTable emuFlagTable = emuBuildFlagTable();
static_assert(emuFlagTable.entry[0] == (kFlagZf | kFlagPf) && emuFlagTable.entry[0x81] == (kFlagSf | kFlagPf) &&
                  emuFlagTable.entry[1] == 0 && emuFlagTable.entry[3] == kFlagPf,
              "flag table");
inline bool emuParityEven(u32 value) { return (emuFlagTable.entry[value & 0xFFu] & kFlagPf) != 0; }
// Sets or clears the bits of mask in EFLAGS from `bits`; others keep.
inline void emuSetFlags(EmuCpu* cpu, u32 mask, u32 bits) { cpu->eflags = (cpu->eflags & ~mask) | (bits & mask); }
// ZF, SF and PF of a result at a width.
inline u32 emuResultFlags(u32 result, u32 bytes) {
    result &= emuWidthMask(bytes);
    if (bytes == 1) return emuFlagTable.entry[result];
    u32 f = emuFlagTable.entry[result & 0xFFu] & kFlagPf;
    if (result == 0) f |= kFlagZf;
    if ((result & emuSignBit(bytes)) != 0) f |= kFlagSf;
    return f;
}

// The eight ALU operations in their opcode order.
enum EmuAluOp : u32 { kAluAdd, kAluOr, kAluAdc, kAluSbb, kAluAnd, kAluSub, kAluXor, kAluCmp };
// The result of d op s at a width of Bytes and EFLAGS after it (the
// incoming CF is read from eflags). Inline with the width fixed, for the
// handlers that know it.
template <u32 Bytes>
inline u32 emuAluA(u32 op, u32 d, u32 s, u32* eflags) {
    constexpr u32 mask = Bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes)) - 1;
    constexpr u32 sign = 1u << (8 * Bytes - 1);
    d &= mask;
    s &= mask;
    u32 r = 0;
    u32 f = 0;
    u32 defined = kFlagsArith;
    switch (op) {
    case kAluAdd:
    case kAluAdc: {
        const u32 cin = op == kAluAdc ? (*eflags & kFlagCf) : 0;
        r = (d + s + cin) & mask;
        bool carry = false;
        if constexpr (Bytes == 4) {
            carry = cin != 0 ? r <= d : r < d;
        } else {
            carry = d + s + cin > mask;
        }
        f = (carry ? kFlagCf : 0) | (((d ^ r) & (s ^ r) & sign) != 0 ? kFlagOf : 0);
        // AF is the carry out of bit 3, which bit 4 of d ^ s ^ r shows.
        f |= (d ^ s ^ r) & kFlagAf;
        break;
    }
    case kAluSub:
    case kAluCmp:
    case kAluSbb: {
        const u32 cin = op == kAluSbb ? (*eflags & kFlagCf) : 0;
        r = (d - s - cin) & mask;
        const bool borrow = cin != 0 ? s >= d : s > d;
        f = (borrow ? kFlagCf : 0) | (((d ^ s) & (d ^ r) & sign) != 0 ? kFlagOf : 0);
        f |= (d ^ s ^ r) & kFlagAf;
        break;
    }
    // The logic operations leave AF as it was.
    case kAluAnd:
        r = d & s;
        defined = kFlagsArith & ~kFlagAf;
        break;
    case kAluOr:
        r = d | s;
        defined = kFlagsArith & ~kFlagAf;
        break;
    default:
        r = d ^ s;
        defined = kFlagsArith & ~kFlagAf;
        break;
    }
    f |= emuResultFlags(r, Bytes);
    *eflags = (*eflags & ~defined) | f;
    return r;
}
// The same at a width known only at run time.
u32 emuAlu(u32 op, u32 d, u32 s, u32 bytes, u32* eflags);
// INC (dec false) and DEC: CF keeps.
template <u32 Bytes>
inline u32 emuIncDecA(bool dec, u32 d, u32* eflags) {
    constexpr u32 mask = Bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes)) - 1;
    constexpr u32 sign = 1u << (8 * Bytes - 1);
    d &= mask;
    const u32 r = (dec ? d - 1 : d + 1) & mask;
    u32 f = emuResultFlags(r, Bytes);
    if (dec ? d == sign : d == sign - 1) f |= kFlagOf;
    if (dec ? (d & 15u) == 0 : (d & 15u) == 15) f |= kFlagAf;
    constexpr u32 defined = kFlagsArith & ~kFlagCf;
    *eflags = (*eflags & ~defined) | (f & defined);
    return r;
}
u32 emuIncDec(bool dec, u32 d, u32 bytes, u32* eflags);

// The condition Cc (0-15) of Jcc, SETcc and CMOVcc on EFLAGS: a test of
// one or two flag bits.
template <u32 Cc>
inline bool emuConditionCc(u32 f) {
    bool r = false;
    if constexpr (Cc >> 1 == 0) r = (f & kFlagOf) != 0;
    if constexpr (Cc >> 1 == 1) r = (f & kFlagCf) != 0;
    if constexpr (Cc >> 1 == 2) r = (f & kFlagZf) != 0;
    if constexpr (Cc >> 1 == 3) r = (f & (kFlagCf | kFlagZf)) != 0;
    if constexpr (Cc >> 1 == 4) r = (f & kFlagSf) != 0;
    if constexpr (Cc >> 1 == 5) r = (f & kFlagPf) != 0;
    // SF and OF are bits 7 and 11.
    if constexpr (Cc >> 1 == 6) r = ((f ^ (f >> 4)) & kFlagSf) != 0;
    if constexpr (Cc >> 1 == 7) r = (f & kFlagZf) != 0 || ((f ^ (f >> 4)) & kFlagSf) != 0;
    return (Cc & 1u) != 0 ? !r : r;
}
// The same with cc known only at run time.
inline bool emuCondition(u32 f, u32 cc) {
    switch (cc & 15u) {
    case 0: return emuConditionCc<0>(f);
    case 1: return emuConditionCc<1>(f);
    case 2: return emuConditionCc<2>(f);
    case 3: return emuConditionCc<3>(f);
    case 4: return emuConditionCc<4>(f);
    case 5: return emuConditionCc<5>(f);
    case 6: return emuConditionCc<6>(f);
    case 7: return emuConditionCc<7>(f);
    case 8: return emuConditionCc<8>(f);
    case 9: return emuConditionCc<9>(f);
    case 10: return emuConditionCc<10>(f);
    case 11: return emuConditionCc<11>(f);
    case 12: return emuConditionCc<12>(f);
    case 13: return emuConditionCc<13>(f);
    case 14: return emuConditionCc<14>(f);
    default: return emuConditionCc<15>(f);
    }
}
