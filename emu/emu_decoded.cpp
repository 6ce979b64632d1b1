// Decoded-instruction entries: the decode of the forms they cover and one
// handler per operation, width, operand kind and address size, each doing
// what the opcode table's handler does once its bytes are consumed.
#include "emu/emu_decoded.h"

#include "emu/emu_decode.h"
#include "emu/emu_ops.h"

namespace {

// Turns the bytes of a covered instruction into an EmuDecoded entry, so that running the same
// bytes again skips the fetch and decode. emuDecodeForEntry picks the form from the first byte,
// folds operation, width and address size into one template instance and stores its address with
// the register numbers and displacement. It also stores the instruction's bytes and a mask, which
// emuDecodedHit compares with the code before the entry is used. The dispatcher moves the fetch
// cursor past the instruction before it calls the handler, so handlers do not touch the cursor for
// length.
constexpr u8 kPrefixOpSize = 0x66;
constexpr u8 kOpIncFirst = 0x40;
constexpr u8 kOpDecFirst = 0x48;
constexpr u8 kOpPushFirst = 0x50;
constexpr u8 kOpPopFirst = 0x58;
constexpr u8 kOpJccFirst = 0x70;
constexpr u8 kOpShiftImm = 0xC1;
constexpr u8 kOpShiftOne = 0xD1;
constexpr u8 kOpShiftCl = 0xD3;
constexpr u8 kOpMovFirst = 0x88;
constexpr u8 kOpMovLast = 0x8B;
constexpr u8 kOpAluLast = 0x3B;
constexpr u32 kModShift = 6;
constexpr u32 kModDisp8 = 1;
constexpr u32 kModDisp = 2;
constexpr u32 kRmSib = 4;
constexpr u32 kRmDisp32 = 5;
constexpr u32 kRmDisp16 = 6;

// decodeMemory copies base and index straight from kEmuEa16, and memOperand compares them with the
// entry's number, so the two must agree.
static_assert(kEmuDecodedNoReg == kEmuEaNoReg, "the decoder's table takes the entries' number of no register");

template <u32 AddrBytes>
__attribute__((always_inline)) inline EmuOperand memOperand(EmuCpu* cpu, const EmuDecoded& d) {
    u32 offset = d.disp;
    if (d.base != kEmuDecodedNoReg) offset += static_cast<u32>(cpu->gpr(d.base));
    if (d.index != kEmuDecodedNoReg) offset += static_cast<u32>(cpu->gpr(d.index));
    // 16-bit addresses wrap within 64 KB: a base of FFFF with displacement 2 gives offset 1.
    if constexpr (AddrBytes == 2) offset &= 0xFFFFu;
    // No entry starts with a segment prefix, so the default segment, SS or DS, is the right one.
    return EmuOperand{0, 0, offset, d.stack != 0 ? &cpu->ss : &cpu->ds};
}

// ALU reg, r/m and r/m, reg between registers: reg is the destination.
template <u32 Bytes, u32 Alu>
void aluRegReg(EmuCpu* cpu, const EmuDecoded& d) {
    const u32 r = emuAluA<Bytes>(Alu, emuGetReg(cpu, d.reg, Bytes), emuGetReg(cpu, d.rm, Bytes), &cpu->eflags);
    // CMP sets the flags only and must leave its first operand as it was.
    if constexpr (Alu != kAluCmp) emuSetReg(cpu, d.reg, Bytes, r);
}
// ALU r/m, reg with memory: the register read first, as the table's form.
template <u32 Bytes, u32 Alu, u32 AddrBytes>
void aluToMem(EmuCpu* cpu, const EmuDecoded& d) {
    const EmuOperand op = memOperand<AddrBytes>(cpu, d);
    const u32 s = emuGetReg(cpu, d.reg, Bytes);
    emuModifyOperand(cpu, op, Bytes, false, [cpu, s](u32 v, u32* r) {
        *r = emuAluA<Bytes>(Alu, v, s, &cpu->eflags);
        // False for CMP, so that the memory operand is not written back.
        return Alu != kAluCmp;
    });
}
template <u32 Bytes, u32 Alu, u32 AddrBytes>
void aluFromMem(EmuCpu* cpu, const EmuDecoded& d) {
    u32 s = 0;
    // A failed read returns before the flags or the register change.
    if (emuReadOperand(cpu, memOperand<AddrBytes>(cpu, d), Bytes, &s) != 0) return;
    const u32 r = emuAluA<Bytes>(Alu, emuGetReg(cpu, d.reg, Bytes), s, &cpu->eflags);
    if constexpr (Alu != kAluCmp) emuSetReg(cpu, d.reg, Bytes, r);
}

template <u32 Bytes>
void movRegReg(EmuCpu* cpu, const EmuDecoded& d) {
    emuSetReg(cpu, d.reg, Bytes, emuGetReg(cpu, d.rm, Bytes));
}
template <u32 Bytes, u32 AddrBytes>
void movToMem(EmuCpu* cpu, const EmuDecoded& d) {
    emuWriteOperand(cpu, memOperand<AddrBytes>(cpu, d), Bytes, emuGetReg(cpu, d.reg, Bytes));
}
template <u32 Bytes, u32 AddrBytes>
void movFromMem(EmuCpu* cpu, const EmuDecoded& d) {
    u32 v = 0;
    if (emuReadOperand(cpu, memOperand<AddrBytes>(cpu, d), Bytes, &v) != 0) return;
    emuSetReg(cpu, d.reg, Bytes, v);
}

template <u32 Bytes, bool Dec>
void incDec(EmuCpu* cpu, const EmuDecoded& d) {
    emuSetReg(cpu, d.reg, Bytes, emuIncDecA<Bytes>(Dec, emuGetReg(cpu, d.reg, Bytes), &cpu->eflags));
}

// PUSH takes the register before the pointer moves (PUSH SP its old value).
template <u32 Bytes>
void pushReg(EmuCpu* cpu, const EmuDecoded& d) {
    emuPush(cpu, Bytes, emuGetReg(cpu, d.reg, Bytes));
}
template <u32 Bytes>
void popReg(EmuCpu* cpu, const EmuDecoded& d) {
    u32 v = 0;
    if (emuPop(cpu, Bytes, &v) != 0) return;
    // Written after the pop has moved the pointer, so POP SP ends with the popped value.
    emuSetReg(cpu, d.reg, Bytes, v);
}

// Jcc rel8: the next IP is this one's and the entry's length.
template <u32 OpBytes, u32 Cc>
void jccShort(EmuCpu* cpu, const EmuDecoded& d) {
    if (!emuConditionCc<Cc>(cpu->eflags)) return;
    const u32 next = static_cast<u32>(cpu->rip()) + d.length;
    // The displacement is already sign-extended, so backward jumps wrap in the addition. With
    // 16-bit operands, IP FFF0, length 2 and displacement 10h add up to 10002h, which the mask
    // makes 0002.
    emuBranchInline(cpu, (next + d.disp) & emuWidthMask(OpBytes));
}
template <u32 OpBytes, u32 Cc>
constexpr void fillJcc(EmuDecodedFn* table) {
    // The condition is a template argument, so the table is filled by recursion from 0 to 15
    // rather than by a loop.
    table[Cc] = jccShort<OpBytes, Cc>;
    if constexpr (Cc < 15) fillJcc<OpBytes, Cc + 1>(table);
}
template <u32 OpBytes>
struct JccTable {
    EmuDecodedFn entry[16];
    constexpr JccTable() : entry{} { fillJcc<OpBytes, 0>(entry); }
};
constexpr JccTable<2> kJcc16{};
constexpr JccTable<4> kJcc32{};

// The handler kinds of an ALU or MOV form.
enum Kind : u32 { kRegReg, kToMem, kFromMem };

// Turns the run-time kind into a handler address; the register form has no address size, so both
// sizes share it.
template <u32 Bytes, u32 AddrBytes, u32 Alu>
constexpr EmuDecodedFn aluOf(u32 kind) {
    if (kind == kRegReg) return aluRegReg<Bytes, Alu>;
    if (kind == kToMem) return aluToMem<Bytes, Alu, AddrBytes>;
    return aluFromMem<Bytes, Alu, AddrBytes>;
}
template <u32 Bytes, u32 AddrBytes>
EmuDecodedFn aluHandler(u32 alu, u32 kind) {
    switch (alu) {
    case kAluAdd: return aluOf<Bytes, AddrBytes, kAluAdd>(kind);
    case kAluOr: return aluOf<Bytes, AddrBytes, kAluOr>(kind);
    case kAluAdc: return aluOf<Bytes, AddrBytes, kAluAdc>(kind);
    case kAluSbb: return aluOf<Bytes, AddrBytes, kAluSbb>(kind);
    case kAluAnd: return aluOf<Bytes, AddrBytes, kAluAnd>(kind);
    case kAluSub: return aluOf<Bytes, AddrBytes, kAluSub>(kind);
    case kAluXor: return aluOf<Bytes, AddrBytes, kAluXor>(kind);
    // alu is the opcode shifted right by 3, at most 7 for the ALU forms, so only 38-3B (CMP)
    // arrive here.
    default: return aluOf<Bytes, AddrBytes, kAluCmp>(kind);
    }
}
template <u32 Bytes, u32 AddrBytes>
EmuDecodedFn movHandler(u32 kind) {
    if (kind == kRegReg) return movRegReg<Bytes>;
    if (kind == kToMem) return movToMem<Bytes, AddrBytes>;
    return movFromMem<Bytes, AddrBytes>;
}

template <u32 AddrBytes>
EmuDecodedFn formHandler(bool mov, u32 alu, u32 bytes, u32 kind) {
    // For MOV the alu argument is just the opcode's upper bits and is not used.
    if (mov) {
        if (bytes == 1) return movHandler<1, AddrBytes>(kind);
        if (bytes == 2) return movHandler<2, AddrBytes>(kind);
        return movHandler<4, AddrBytes>(kind);
    }
    if (bytes == 1) return aluHandler<1, AddrBytes>(alu, kind);
    if (bytes == 2) return aluHandler<2, AddrBytes>(alu, kind);
    return aluHandler<4, AddrBytes>(alu, kind);
}

// Little-endian value of n bytes, n at most 4: 34 12 gives 1234h, and n of 0 gives 0 without
// reading b.
u32 little(const u8* b, u32 n) {
    u32 v = 0;
    for (u32 i = 0; i < n; ++i) v |= static_cast<u32>(b[i]) << (8 * i);
    return v;
}

// The memory operand of modrm (its displacement at b); the bytes it
// takes after the ModR/M byte, 0 for a form left to the table (SIB).
u32 decodeMemory(const u8* b, u32 available, u8 modrm, u32 big, EmuDecoded* out) {
    const u32 mod = modrm >> kModShift;
    const u32 rm = modrm & 7u;
    out->base = kEmuDecodedNoReg;
    out->index = kEmuDecodedNoReg;
    out->stack = 0;
    out->disp = 0;
    // Mod 3 does not come here, as the caller handles registers itself. The two forms without a
    // base, below, replace this count.
    u32 dispBytes = mod == kModDisp8 ? 1 : mod == kModDisp ? (big != 0 ? 4 : 2) : 0;
    if (big == 0) {
        if (mod == 0 && rm == kRmDisp16) {
            dispBytes = 2;
        } else {
            out->base = kEmuEa16[rm].base;
            out->index = kEmuEa16[rm].index;
            out->stack = kEmuEa16[rm].stack;
        }
    } else {
        if (rm == kRmSib) return 0;
        if (mod == 0 && rm == kRmDisp32) {
            dispBytes = 4;
        } else {
            out->base = static_cast<u8>(rm);
            // EBP as base defaults to SS. ESP as base needs a SIB byte and was turned away above.
            out->stack = rm == kGuestRbp ? 1 : 0;
        }
    }
    if (dispBytes > available) return 0;
    const u32 disp = little(b, dispBytes);
    // A disp8 of F0 becomes FFFFFFF0, so adding it subtracts 16. A disp16 needs no extension
    // because memOperand cuts the sum to 16 bits.
    out->disp = dispBytes == 1 ? emuSignExtend(disp, 1) : disp;
    // The ModR/M byte is counted too, so success is at least 1 and cannot be mistaken for the 0 of
    // a refusal.
    return dispBytes + 1;
}

}  // namespace

bool emuDecodeForEntry(const u8* bytes, u32 available, u32 big, EmuDecoded* out) {
    // One-byte forms need two held bytes as well; at the end of the held bytes they simply run
    // through the table.
    if (available < 2) return false;
    const u32 opBytes = big != 0 ? 4 : 2;
    // Built in a local so that a refusal leaves *out as it was; bytes and mask must start at 0
    // because they are ORed together below.
    EmuDecoded d{};
    const u8 op = bytes[0];
    if (op == kPrefixOpSize) {
        // 66 with INC or DEC of a register: the other operand size.
        const u8 next = bytes[1];
        if (next < kOpIncFirst || next >= kOpDecFirst + 8) return false;
        const bool dec = next >= kOpDecFirst;
        d.reg = next & 7u;
        d.length = 2;
        if (big != 0) d.run = dec ? incDec<2, true> : incDec<2, false>;
        else d.run = dec ? incDec<4, true> : incDec<4, false>;
    } else if (op >= kOpIncFirst && op < kOpPushFirst) {
        const bool dec = op >= kOpDecFirst;
        d.reg = op & 7u;
        d.length = 1;
        if (big != 0) d.run = dec ? incDec<4, true> : incDec<4, false>;
        else d.run = dec ? incDec<2, true> : incDec<2, false>;
    } else if (op >= kOpPushFirst && op < kOpPopFirst + 8) {
        const bool pop = op >= kOpPopFirst;
        d.reg = op & 7u;
        d.length = 1;
        if (big != 0) d.run = pop ? popReg<4> : pushReg<4>;
        else d.run = pop ? popReg<2> : pushReg<2>;
    } else if (op >= kOpJccFirst && op < kOpJccFirst + 16) {
        d.disp = emuSignExtend(bytes[1], 1);
        d.length = 2;
        d.run = big != 0 ? kJcc32.entry[op & 15u] : kJcc16.entry[op & 15u];
    } else if (op == kOpShiftImm || op == kOpShiftOne || op == kOpShiftCl) {
        // A register operand only: memory goes through the table.
        const u8 modrm = bytes[1];
        if (modrm < 0xC0) return false;
        const u32 countForm = op == kOpShiftImm ? kEmuShiftByImm : op == kOpShiftOne ? kEmuShiftByOne : kEmuShiftByCl;
        if (countForm == kEmuShiftByImm) {
            // Only the immediate form has a third byte, the count, which is passed on unmasked in
            // disp.
            if (available < 3) return false;
            d.disp = bytes[2];
        }
        d.reg = modrm & 7u;
        d.length = static_cast<u8>(countForm == kEmuShiftByImm ? 3 : 2);
        d.run = emuShiftEntry(big != 0 ? 4 : 2, (modrm >> 3) & 7u, countForm);
    } else {
        const bool mov = op >= kOpMovFirst && op <= kOpMovLast;
        // Low bits 4 to 7 of the ALU block are accumulator immediates, segment pushes and pops,
        // prefixes and the like, which have no ModR/M operand pair.
        if (!mov && (op > kOpAluLast || (op & 7u) >= 4)) return false;
        const u32 bytesOf = (op & 1u) != 0 ? opBytes : 1;
        // Forms 0 and 1 (88, 89) write r/m, 2 and 3 (8A, 8B) the register.
        const bool toRm = (op & 2u) == 0;
        const u8 modrm = bytes[1];
        const u32 regField = (modrm >> 3) & 7u;
        u32 kind = kRegReg;
        if (modrm >= 0xC0) {
            // The destination always goes into d.reg, so one register handler serves both
            // directions. 01 D8 (ADD EAX, EBX) has reg 3 and rm 0, and gives d.reg 0 and d.rm 3.
            d.reg = static_cast<u8>(toRm ? modrm & 7u : regField);
            d.rm = static_cast<u8>(toRm ? regField : modrm & 7u);
            d.length = 2;
        } else {
            const u32 used = decodeMemory(bytes + 2, available - 2, modrm, big, &d);
            if (used == 0) return false;
            // With memory, d.reg is the register operand in either direction and kind tells which
            // side is written.
            d.reg = static_cast<u8>(regField);
            // The opcode plus what decodeMemory counted: 8B 45 08 gives 1 + 2 = 3.
            d.length = static_cast<u8>(1 + used);
            kind = toRm ? kToMem : kFromMem;
        }
        d.run = big != 0 ? formHandler<4>(mov, op >> 3, bytesOf, kind) : formHandler<2>(mov, op >> 3, bytesOf, kind);
    }
    // emuDecodedHit compares a single 32-bit load, so a longer instruction, such as one with a
    // disp32, stays with the table.
    if (d.length > kEmuDecodedBytes) return false;
    for (u32 i = 0; i < d.length; ++i) {
        // 8B 45 08 gives bytes 0008458B and mask 00FFFFFF, so the byte after the instruction does
        // not affect the match.
        d.bytes |= static_cast<u32>(bytes[i]) << (8 * i);
        d.mask |= 0xFFu << (8 * i);
    }
    // 1 for 16-bit code and 2 for 32-bit. A zeroed entry has a mask that matches any bytes, but
    // its code of 0 matches neither size.
    d.code = static_cast<u8>(big + 1);
    *out = d;
    return true;
}
