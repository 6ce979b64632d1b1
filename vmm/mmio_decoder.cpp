/*
 * Decodes the one guest instruction whose memory access trapped and performs it on the guest's
 * behalf. decode() fetches the bytes, takes prefixes and opcode through compile-time tables, and
 * lets a hook settle group opcodes by ModRM.reg. execute() then resolves addresses, checks that
 * the operands can be reached, reads them, runs a handler on dstValue_, srcValue_ and flags_,
 * writes the result back and at the end moves the registers and RIP. The trapped operand goes to a
 * range handler, to guest memory or to an access record, depending on the entry point used. A
 * refusal leaves its reason in status_ and clears decoded_, so execute() needs a fresh decode
 * after it.
 */
#include "vmm/mmio_decoder.h"

#include "emu/guest_regs.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"

namespace {

constexpr u32 kFlagCf = 1u << 0;
constexpr u32 kFlagPf = 1u << 2;
constexpr u32 kFlagAf = 1u << 4;
constexpr u32 kFlagZf = 1u << 6;
constexpr u32 kFlagSf = 1u << 7;
constexpr u32 kFlagDf = 1u << 10;
constexpr u32 kFlagOf = 1u << 11;
constexpr u32 kFlagVm = 1u << 17;

constexpr u64 kPageSize = 0x1000;
constexpr u32 kMaxRecordValue = kVmmioMaxAccess;  // what the fallback's access record holds

// Packs an operand size into bits 8-15 of sizeFlags, where decode() takes it out again: sizeOf(2)
// is 0x200. The low byte stays free for the flag bits.
constexpr u32 sizeOf(u32 bytes) { return bytes << 8; }

constexpr MmioOpEntry entry(const char* name, u32 kind, u32 sizeFlags, u32 dst, u32 src, MmioExecFn execute,
                            MmioHookFn hook = nullptr) {
    return MmioOpEntry{name, kind, sizeFlags, dst, src, execute, hook};
}

// Mask of the low bytes of a value: 2 gives 0xFFFF. Eight is handled apart because shifting a
// 64-bit value by 64 is undefined in C++.
u64 maskOf(u32 bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// Flipping the sign bit and subtracting it carries the sign upwards: for one byte 0x80 becomes 0
// and then 0xFFFFFFFFFFFFFF80, while 0x7F becomes 0xFF and then 0x7F again.
u64 signExtend(u64 value, u32 bytes) {
    if (bytes >= 8) return value;
    const u64 sign = 1ull << (8 * bytes - 1);
    value &= maskOf(bytes);
    return (value ^ sign) - sign;
}

// PF looks at the low byte alone, whatever the operand size. The folds gather the parity in bit 0:
// 0x03 ends as 2, whose bit 0 is clear, so the parity is even.
bool evenParity(u64 value) {
    u32 bits = static_cast<u32>(value & 0xFF);
    bits ^= bits >> 4;
    bits ^= bits >> 2;
    bits ^= bits >> 1;
    return (bits & 1) == 0;
}

}  // namespace

// The three opcode tables, built at compile time. The group opcodes choose
// their operation by ModRM.reg in their decode hook, so that a refused /r
// never touches the device.
struct MmioDecoderTables {
    using D = MmioDecoder;

    // Fills the four forms of an ALU operation from its base opcode, so OR at 0x08 takes 0x08 to
    // 0x0B. As a destination, kMmioOpRm is read before the handler runs and kMmioOpRmWrite is not,
    // which decides whether the device sees a read. LOCK is accepted just for the two forms whose
    // destination is memory.
    static constexpr void logic(MmioOpTable& t, u32 base, const char* name, MmioExecFn fn) {
        t.entry[base + 0] = entry(name, kMmioKindInstr, sizeOf(1) | kMmioSizeLockable, kMmioOpRm, kMmioOpReg8, fn);
        t.entry[base + 1] = entry(name, kMmioKindInstr, sizeOf(1) | kMmioSizeScales | kMmioSizeLockable, kMmioOpRm,
                                  kMmioOpReg, fn);
        t.entry[base + 2] = entry(name, kMmioKindInstr, sizeOf(1), kMmioOpReg8, kMmioOpRmWrite, fn);
        t.entry[base + 3] = entry(name, kMmioKindInstr, sizeOf(1) | kMmioSizeScales, kMmioOpReg, kMmioOpRmWrite, fn);
    }

    // Opcodes not set here keep the value-initialised entry, which has no handler and no size, and
    // decode() refuses them. An entry with a null handler but a hook relies on the hook to supply
    // the handler.
    static constexpr MmioOpTable oneByte() {
        MmioOpTable t{};
        constexpr u32 kByte = sizeOf(1);
        constexpr u32 kScaled = sizeOf(1) | kMmioSizeScales;
        logic(t, 0x08, "OR", &D::execOr);
        logic(t, 0x20, "AND", &D::execAnd);
        logic(t, 0x30, "XOR", &D::execXor);
        t.entry[0x2B] = entry("SUB", kMmioKindInstr, kScaled, kMmioOpReg, kMmioOpRmWrite, &D::execSub);
        // CMP reads its r/m destination and writes nothing back.
        t.entry[0x38] = entry("CMP", kMmioKindInstr, kByte, kMmioOpRm, kMmioOpReg8, &D::execCmp);
        t.entry[0x39] = entry("CMP", kMmioKindInstr, kScaled, kMmioOpRm, kMmioOpReg, &D::execCmp);
        t.entry[0x3A] = entry("CMP", kMmioKindInstr, kByte, kMmioOpReg8, kMmioOpRmWrite, &D::execCmp);
        t.entry[0x3B] = entry("CMP", kMmioKindInstr, kScaled, kMmioOpReg, kMmioOpRmWrite, &D::execCmp);
        // The immediate group has no handler or name yet: hookGroup1 sets both from ModRM.reg.
        // 0x83 differs from 0x81 in its one-byte immediate, which is sign-extended to the operand
        // size.
        t.entry[0x80] = entry("", kMmioKindHooked, kByte, kMmioOpRm, kMmioOpImm, nullptr, &D::hookGroup1);
        t.entry[0x81] = entry("", kMmioKindHooked, kScaled, kMmioOpRm, kMmioOpImm, nullptr, &D::hookGroup1);
        t.entry[0x83] = entry("", kMmioKindHooked, kScaled, kMmioOpRm, kMmioOpImm8, nullptr, &D::hookGroup1);
        t.entry[0x84] = entry("TEST", kMmioKindInstr, kByte, kMmioOpRm, kMmioOpReg8, &D::execTest);
        t.entry[0x85] = entry("TEST", kMmioKindInstr, kScaled, kMmioOpRm, kMmioOpReg, &D::execTest);
        t.entry[0x88] = entry("MOV", kMmioKindInstr, kByte, kMmioOpRmWrite, kMmioOpReg8, &D::execMov);
        t.entry[0x89] = entry("MOV", kMmioKindInstr, kScaled, kMmioOpRmWrite, kMmioOpReg, &D::execMov);
        t.entry[0x8A] = entry("MOV", kMmioKindInstr, kByte, kMmioOpReg8, kMmioOpRmWrite, &D::execMov);
        t.entry[0x8B] = entry("MOV", kMmioKindInstr, kScaled, kMmioOpReg, kMmioOpRmWrite, &D::execMov);
        // POP is a move from the stack operand to memory, so execMov serves it; the RSP change
        // comes from reading kMmioOpStack.
        t.entry[0x8F] = entry("POP", kMmioKindHooked, kScaled, kMmioOpRmWrite, kMmioOpStack, &D::execMov, &D::hookPop);
        t.entry[0xA0] = entry("MOV", kMmioKindInstr, kByte, kMmioOpAcc, kMmioOpMoffs, &D::execMov);
        t.entry[0xA1] = entry("MOV", kMmioKindInstr, kScaled, kMmioOpAcc, kMmioOpMoffs, &D::execMov);
        t.entry[0xA2] = entry("MOV", kMmioKindInstr, kByte, kMmioOpMoffs, kMmioOpAcc, &D::execMov);
        t.entry[0xA3] = entry("MOV", kMmioKindInstr, kScaled, kMmioOpMoffs, kMmioOpAcc, &D::execMov);
        t.entry[0xA4] = entry("MOVS", kMmioKindInstr, kByte, kMmioOpStrDst, kMmioOpStrSrc, &D::execMovs);
        t.entry[0xA5] = entry("MOVS", kMmioKindInstr, kScaled, kMmioOpStrDst, kMmioOpStrSrc, &D::execMovs);
        t.entry[0xAA] = entry("STOS", kMmioKindInstr, kByte, kMmioOpStrDst, kMmioOpAcc, &D::execStos);
        t.entry[0xAB] = entry("STOS", kMmioKindInstr, kScaled, kMmioOpStrDst, kMmioOpAcc, &D::execStos);
        t.entry[0xC6] = entry("MOV", kMmioKindHooked, kByte, kMmioOpRmWrite, kMmioOpImm, &D::execMov, &D::hookMovImm);
        t.entry[0xC7] = entry("MOV", kMmioKindHooked, kScaled, kMmioOpRmWrite, kMmioOpImm, &D::execMov, &D::hookMovImm);
        t.entry[0xF6] = entry("TEST", kMmioKindHooked, kByte, kMmioOpRm, kMmioOpImm, &D::execTest, &D::hookGroupF6);
        t.entry[0xF7] = entry("TEST", kMmioKindHooked, kScaled, kMmioOpRm, kMmioOpImm, &D::execTest, &D::hookGroupF6);
        // The memory operand is the source here. The destination stays empty until hookGroupFf
        // makes it the stack for PUSH.
        t.entry[0xFF] = entry("", kMmioKindHooked, kScaled, kMmioOpNone, kMmioOpRmWrite, nullptr, &D::hookGroupFf);
        constexpr u8 kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
        // Each prefix byte marked here needs its case in prefixes(), where the default branch
        // takes whatever is left as LOCK.
        for (u8 p : kPrefixes) t.entry[p] = entry("", kMmioKindPrefix, 0, kMmioOpNone, kMmioOpNone, nullptr);
        t.entry[0x0F] = entry("", kMmioKindEscape, 0, kMmioOpNone, kMmioOpNone, nullptr);
        return t;
    }

    static constexpr MmioOpTable twoByte() {
        MmioOpTable t{};
        // The guest's MMX and XMM registers are still the processor's when
        // the access traps: the moves reach them through the hardware seam.
        t.entry[0x10] = entry("MOVUPS", kMmioKindHooked, kMmioSize16, kMmioOpXmm, kMmioOpMem16, &D::execMov,
                              &D::hookXmmMove);
        t.entry[0x11] = entry("MOVUPS", kMmioKindHooked, kMmioSize16, kMmioOpMem16, kMmioOpXmm, &D::execMov,
                              &D::hookXmmMove);
        t.entry[0x6F] = entry("MOVQ", kMmioKindHooked, sizeOf(8), kMmioOpMmx, kMmioOpMem8, &D::execMov,
                              &D::hookMmxMove);
        t.entry[0x7F] = entry("MOVQ", kMmioKindHooked, sizeOf(8), kMmioOpMem8, kMmioOpMmx, &D::execMov,
                              &D::hookMmxMove);
        // For MOVZX and MOVSX the size is that of the memory source; the register is written at
        // dstRegSize_, which follows the prefixes and the mode.
        t.entry[0xB6] = entry("MOVZX", kMmioKindInstr, sizeOf(1), kMmioOpRegZx, kMmioOpRmWrite, &D::execMov);
        t.entry[0xB7] = entry("MOVZX", kMmioKindInstr, sizeOf(2), kMmioOpRegZx, kMmioOpRmWrite, &D::execMov);
        t.entry[0xBE] = entry("MOVSX", kMmioKindInstr, sizeOf(1), kMmioOpRegZx, kMmioOpRmWrite, &D::execMovsx);
        t.entry[0xBF] = entry("MOVSX", kMmioKindInstr, sizeOf(2), kMmioOpRegZx, kMmioOpRmWrite, &D::execMovsx);
        t.entry[0xBA] = entry("", kMmioKindHooked, sizeOf(1) | kMmioSizeScales, kMmioOpRm, kMmioOpImm8, nullptr,
                              &D::hookGroupBa);
        t.entry[0x38] = entry("", kMmioKindEscape, 0, kMmioOpNone, kMmioOpNone, nullptr);
        return t;
    }

    // Nothing of 0x0F 0x38 is performed; the table keeps the escape's shape.
    static constexpr MmioOpTable threeByte() { return MmioOpTable{}; }
};

namespace {
constexpr MmioOpTable kOneByte = MmioDecoderTables::oneByte();
constexpr MmioOpTable kTwoByte = MmioDecoderTables::twoByte();
constexpr MmioOpTable kThreeByte = MmioDecoderTables::threeByte();
}  // namespace

// A null cpu is accepted here and refused by begin(). A null range sends the trapped operand
// through the GuestCpu memory calls instead.
MmioDecoder::MmioDecoder(GuestCpu* cpu, MmioRangeAccess* range, bool useGuestMemory)
    : cpu_(cpu), range_(range), useGuestMemory_(useGuestMemory ? 1 : 0) {}

// Returns false so that a caller can refuse and leave in one statement. Clearing decoded_ keeps
// execute() from running an instruction that was turned down.
bool MmioDecoder::refuse(u32 status) {
    status_ = status;
    decoded_ = 0;
    return false;
}

// Takes the next instruction byte. next_ counts the consumed bytes and later becomes the length
// given to skipInstruction.
bool MmioDecoder::fetchByte(u8* byte) {
    if (next_ >= kGuestCpuFetchBytes) return refuse(kMmioTooLong);
    *byte = bytes_[next_++];
    return true;
}

// Reads a little-endian value by starting at its last byte: 34 12 gives 0x12 and then 0x1234. An
// instruction that ends exactly at byte 15 is still accepted.
bool MmioDecoder::fetchImmediate(u32 size, u64* value) {
    // Past the fetched bytes the instruction is too long, as byte by byte.
    if (next_ + size > kGuestCpuFetchBytes) {
        next_ = kGuestCpuFetchBytes;
        return refuse(kMmioTooLong);
    }
    u64 v = 0;
    for (u32 i = size; i-- > 0;) v = (v << 8) | bytes_[next_ + i];
    next_ = static_cast<u8>(next_ + size);
    *value = v;
    return true;
}

// Looks at a byte before consuming it, so on success next_ stands on the opcode and is below 15.
// Of several segment prefixes the last one counts.
bool MmioDecoder::prefixes() {
    for (;;) {
        if (next_ >= kGuestCpuFetchBytes) return refuse(kMmioTooLong);
        const u8 b = bytes_[next_];
        // 0x40 to 0x4F are REX prefixes in 64-bit code alone; elsewhere they are ordinary opcodes
        // and end the loop below.
        if (mode64_ != 0 && (b & 0xF0) == 0x40) {
            rex_ = b;
            ++next_;
            continue;
        }
        if (kOneByte.entry[b].kind != kMmioKindPrefix) return true;
        // A REX byte counts only right before the opcode.
        rex_ = 0;
        // clang-format off
        switch (b) {
        case 0x26: segment_ = kGuestSegEs; segmentOverride_ = 1; break;
        case 0x2E: segment_ = kGuestSegCs; segmentOverride_ = 1; break;
        case 0x36: segment_ = kGuestSegSs; segmentOverride_ = 1; break;
        case 0x3E: segment_ = kGuestSegDs; segmentOverride_ = 1; break;
        case 0x64: segment_ = kGuestSegFs; segmentOverride_ = 1; break;
        case 0x65: segment_ = kGuestSegGs; segmentOverride_ = 1; break;
        // 0x66 and 0xF2 combine in either order into one state. has66_ is kept beside it because
        // the operand size needs the 0x66 whatever the state becomes.
        case 0x66:
            has66_ = 1;
            prefixState_ = (prefixState_ == kMmioPrefixF2 || prefixState_ == kMmioPrefix66F2) ? kMmioPrefix66F2
                                                                                             : kMmioPrefix66;
            break;
        case 0xF2:
            rep_ = 0xF2;
            prefixState_ = (prefixState_ == kMmioPrefix66 || prefixState_ == kMmioPrefix66F2) ? kMmioPrefix66F2
                                                                                             : kMmioPrefixF2;
            break;
        case 0xF3:
            rep_ = 0xF3;
            prefixState_ = kMmioPrefixF3;
            break;
        case 0x67: addrOverride_ = 1; break;
        default: lock_ = 1; break;  // 0xF0
        }
        // clang-format on
        ++next_;
    }
}

// Derives the address size and the scaled operand size, so it must follow prefixes() and precede
// parseModRm(), whose displacement width depends on addrSize_. In 64-bit mode REX.W wins over
// 0x66.
void MmioDecoder::computeSizes() {
    // Real and virtual-8086 mode default to 16 bits, and a prefix selects 32.
    if (protected_ == 0) {
        addrSize_ = addrOverride_ != 0 ? 4 : 2;
        multiplier_ = has66_ != 0 ? 4 : 2;
    } else if (mode64_ != 0) {
        addrSize_ = addrOverride_ != 0 ? 4 : 8;
        multiplier_ = (rex_ & 0x08) != 0 ? 8 : has66_ != 0 ? 2 : 4;
    } else {
        // The prefix inverts the default of the code segment: with CS.D set and 0x66 present the
        // operand is 2 bytes, with CS.D clear and 0x66 present it is 4.
        addrSize_ = ((csD_ != 0) != (addrOverride_ != 0)) ? 4 : 2;
        multiplier_ = ((csD_ != 0) != (has66_ != 0)) ? 4 : 2;
    }
}

bool MmioDecoder::isMemory(u32 type) const {
    switch (type) {
    case kMmioOpRmWrite:
    case kMmioOpRm:
    case kMmioOpMoffs:
    case kMmioOpStrDst:
    case kMmioOpStrSrc:
    case kMmioOpStack:
    case kMmioOpMem8:
    case kMmioOpMem16: return true;
    default: return false;
    }
}

// Covers MOVS and STOS, the two table instructions that honour a repeat prefix in execute().
bool MmioDecoder::isString() const { return entry_.dst == kMmioOpStrDst || entry_.src == kMmioOpStrSrc; }

// Which memory operand met the violation: the r/m or moffs operand; of the
// two MOVS operands the one the violation's direction names.
bool MmioDecoder::isTrapped(u32 type) const {
    switch (type) {
    case kMmioOpRmWrite:
    case kMmioOpRm:
    case kMmioOpMoffs:
    case kMmioOpMem8:
    case kMmioOpMem16: return true;
    // STOS has one memory operand, so its destination is the trapped one. For MOVS a write
    // violation names the destination and a read violation the source; the other side is then read
    // or written as plain guest memory.
    case kMmioOpStrDst: return entry_.src != kMmioOpStrSrc || trappedWrite_;
    case kMmioOpStrSrc: return !trappedWrite_;
    default: return false;
    }
}

// Consumes ModRM, then SIB, then the displacement, in their encoded order. The address itself is
// left to effectiveAddress(), since a RIP-relative one needs the final instruction length.
bool MmioDecoder::parseModRm() {
    if (!fetchByte(&modRm_)) return false;
    hasModRm_ = 1;
    const u32 mod = modRm_ >> 6;
    const u32 rm = modRm_ & 7u;
    // Register forms touch no memory, so they cannot have caused the trap.
    if (mod == 3) return refuse(kMmioOperandRefused);
    u64 disp = 0;
    if (addrSize_ == 2) {
        if (mod == 1) {
            if (!fetchImmediate(1, &disp)) return false;
            disp = signExtend(disp, 1);
        } else if (mod == 2 || (mod == 0 && rm == 6)) {
            if (!fetchImmediate(2, &disp)) return false;
            disp = signExtend(disp, 2);
        }
    } else {
        if (rm == 4 && !fetchByte(&sib_)) return false;
        // In mode 0 a SIB base field of 5 means no base register but a 32-bit displacement, so the
        // SIB byte has to be read before the displacement size is known.
        const bool sibNoBase = rm == 4 && mod == 0 && (sib_ & 7u) == 5;
        if (mod == 1) {
            if (!fetchImmediate(1, &disp)) return false;
            disp = signExtend(disp, 1);
        } else if (mod == 2 || (mod == 0 && rm == 5) || sibNoBase) {
            if (!fetchImmediate(4, &disp)) return false;
            disp = signExtend(disp, 4);
        }
    }
    // Stored sign-extended to 64 bits; adding it and cutting to the address size then gives the
    // right result for negative displacements as well.
    displacement_ = disp;
    return true;
}

// Segment bases reach the decoder only through linearFromReg, which knows
// ES, SS and DS in protected mode; 64-bit mode bases are 0 but for FS and GS.
u64 MmioDecoder::segmentBase(u32 segment, bool* known) {
    *known = false;
    // FS and GS bases are not available here, so their known flag stays false and operands that
    // need the linear address are refused.
    if (mode64_ != 0) {
        *known = segment != kGuestSegFs && segment != kGuestSegGs;
        return 0;
    }
    // Outside protected mode the base is reported as unknown. The trapped operand can still be
    // performed, because it is reached by its physical address.
    if (protected_ == 0) return 0;
    if (segment != kGuestSegEs && segment != kGuestSegSs && segment != kGuestSegDs) return 0;
    *known = true;
    // linearFromReg answers base plus EAX, so taking EAX off again leaves the base. If that sum
    // wrapped at 32 bits the difference borrows into the upper half, which callers drop by
    // masking: base 0x10000 with EAX 0xFFFFFFF0 may give 0xFFF0, and the masked difference is
    // 0x10000 again.
    return cpu_->linearFromReg(4, segment, kGuestRax) - cpu_->readReg(kGuestRax, 4);
}

// Fills memory_ from the ModRM, SIB or moffs form. It must run after decode() has consumed the
// immediate, because the RIP-relative form counts from next_ as the end of the instruction, and
// while the registers still hold their values from before the instruction.
void MmioDecoder::effectiveAddress() {
    const u32 mod = modRm_ >> 6;
    const u32 rm = modRm_ & 7u;
    u64 offset = displacement_;
    u32 segment = kGuestSegDs;
    if (entry_.dst == kMmioOpMoffs || entry_.src == kMmioOpMoffs) {
        offset = immediate_;
    } else if (addrSize_ == 2) {
        // Base and index registers of the eight 16-bit forms, with 0xFF for none: r/m 0 is BX+SI,
        // r/m 7 is BX alone. Forms based on BP default to SS.
        static constexpr u8 kBase[8] = {kGuestRbx, kGuestRbx, kGuestRbp, kGuestRbp, 0xFF, 0xFF, kGuestRbp, kGuestRbx};
        static constexpr u8 kIndex[8] = {kGuestRsi, kGuestRdi, kGuestRsi, kGuestRdi, kGuestRsi, kGuestRdi, 0xFF, 0xFF};
        if (!(mod == 0 && rm == 6)) {
            if (kBase[rm] != 0xFF) offset += cpu_->getReg(kBase[rm]);
            if (kIndex[rm] != 0xFF) offset += cpu_->getReg(kIndex[rm]);
            if (kBase[rm] == kGuestRbp) segment = kGuestSegSs;
        }
    } else if (mod == 0 && rm == 5) {
        // 64-bit mode: relative to the next instruction's RIP.
        if (mode64_ != 0) offset += cpu_->getReg(kGuestRip) + next_;
    } else if (rm == 4) {
        // REX.B and REX.X supply the fourth bit of the base and index numbers. SIB 0x98 without
        // REX splits into scale 2, index 3 and base 0, so it is RAX plus four times RBX.
        const u32 base = (sib_ & 7u) | ((rex_ & 1u) << 3);
        const u32 index = ((sib_ >> 3) & 7u) | ((rex_ & 2u) << 2);
        // The test uses the three encoded bits and leaves REX.B out, since R13 as a mode 0 base is
        // also encoded as no base.
        if (!((sib_ & 7u) == 5 && mod == 0)) {
            offset += cpu_->getReg(base);
            if (base == kGuestRsp || base == kGuestRbp) segment = kGuestSegSs;
        }
        // Index number 4 means no index. With REX.X the same bits give 12, which is R12 and a
        // valid index.
        if (index != kGuestRsp) offset += cpu_->getReg(index) << (sib_ >> 6);
    } else {
        const u32 reg = rm | ((rex_ & 1u) << 3);
        offset += cpu_->getReg(reg);
        if (reg == kGuestRbp) segment = kGuestSegSs;
    }
    // The offset wraps at the address size before the segment base is added: in a 16-bit form BX
    // 0xFFFF plus 2 is offset 1.
    offset &= maskOf(addrSize_);
    if (segmentOverride_ != 0) segment = segment_;
    bool known = false;
    const u64 base = segmentBase(segment, &known);
    u64 linear = base + offset;
    if (mode64_ == 0) linear &= 0xFFFFFFFFull;
    memory_ = Address{linear, known};
}

// Address of an RSI or RDI operand. The offset is cut to the address size before the base goes on,
// and linear addresses outside 64-bit mode wrap at 4 GB.
MmioDecoder::Address MmioDecoder::stringAddress(u32 segment, u32 reg, u64 offsetBias) {
    bool known = false;
    const u64 base = segmentBase(segment, &known);
    u64 linear = base + ((cpu_->readReg(reg, addrSize_) + offsetBias) & maskOf(addrSize_));
    if (mode64_ == 0) linear &= 0xFFFFFFFFull;
    return Address{linear, known};
}

// The stack's address size is SS.B outside 64-bit mode, which the view does
// not give: a protected-mode stack is taken as 32-bit.
u32 MmioDecoder::stackSize() const { return mode64_ != 0 ? 8 : protected_ != 0 ? 4 : 2; }

// For a push the address lies below the current stack pointer by the operand size: ESP 0x1000 and
// 4 bytes give offset 0xFFC. RSP itself is not changed here, so planAccesses() can ask for the
// address without effect.
MmioDecoder::Address MmioDecoder::stackAddress(bool push) {
    bool known = false;
    const u64 base = segmentBase(kGuestSegSs, &known);
    const u32 width = stackSize();
    u64 offset = cpu_->readReg(kGuestRsp, width);
    if (push) offset -= opSize_;
    u64 linear = base + (offset & maskOf(width));
    if (mode64_ == 0) linear &= 0xFFFFFFFFull;
    return Address{linear, known};
}

// Resets the state of the previous instruction, fetches the bytes and reads the CPU mode, then
// handles the prefixes. record_, physical_ and trappedWrite_ describe the violation and are left
// as the entry points set them.
bool MmioDecoder::begin() {
    decoded_ = 0;
    status_ = kMmioDecodeDone;
    next_ = 0;
    prefixState_ = kMmioPrefixNone;
    rep_ = 0;
    segment_ = kGuestSegDs;
    segmentOverride_ = 0;
    rex_ = 0;
    lock_ = 0;
    has66_ = 0;
    addrOverride_ = 0;
    hasModRm_ = 0;
    modRm_ = 0;
    sib_ = 0;
    displacement_ = 0;
    immediate_ = 0;
    writeBack_ = 0;
    fetchFailed_ = 0;
    addressPending_ = 0;
    entry_ = MmioOpEntry{};
    if (cpu_ == nullptr) return refuse(kMmioFetchFailed);
    if (!cpu_->fetchInstruction(bytes_)) {
        // Tells a failed guest fetch apart from a missing CPU, since both carry the same status.
        fetchFailed_ = 1;
        return refuse(kMmioFetchFailed);
    }
    u8 csL = 0;
    u8 csD = 0;
    const bool longMode = cpu_->isLongMode();
    cpu_->getCodeSize(&csL, &csD);
    // A working copy: the handlers change it and execute() hands it back with setFlags once the
    // accesses have succeeded.
    flags_ = cpu_->getFlags();
    // CS.L counts only while long mode is active; a compatibility-mode segment follows the 32-bit
    // rules and CS.D.
    mode64_ = (longMode && csL != 0) ? 1 : 0;
    csD_ = csD;
    // A virtual-8086 task has CR0.PE set but uses real-mode sizes and segments, so it counts as
    // not protected.
    protected_ = (cpu_->isProtectedMode() && (flags_ & kFlagVm) == 0) ? 1 : 0;
    if (!prefixes()) return false;
    computeSizes();
    return true;
}

// Sizes and classifies the instruction without reading its operands. The order matters: ModRM
// before the hook, which reads its reg field, the hook before the size and LOCK checks, whose
// inputs it may change, and the operand size before the immediate.
bool MmioDecoder::decode() {
    if (!begin()) return false;
    u8 op = 0;
    if (!fetchByte(&op)) return false;
    // entry_ is a copy, so a hook can rewrite operands, handler and flags for this instruction
    // while the shared table stays as it is.
    entry_ = kOneByte.entry[op];
    if (entry_.kind == kMmioKindEscape) {
        if (!fetchByte(&op)) return false;
        entry_ = kTwoByte.entry[op];
        if (entry_.kind == kMmioKindEscape) {
            if (!fetchByte(&op)) return false;
            entry_ = kThreeByte.entry[op];
        }
    }
    if (entry_.kind != kMmioKindInstr && entry_.kind != kMmioKindHooked) return refuse(kMmioNotEmulated);
    const bool hasRm = entry_.dst == kMmioOpRm || entry_.dst == kMmioOpRmWrite || entry_.src == kMmioOpRm ||
                       entry_.src == kMmioOpRmWrite || entry_.dst == kMmioOpMem8 || entry_.src == kMmioOpMem8 ||
                       entry_.dst == kMmioOpMem16 || entry_.src == kMmioOpMem16;
    if (hasRm && !parseModRm()) return false;
    // A hook's refusal gets this one status, whichever reason it had.
    if (entry_.hook != nullptr && !(this->*entry_.hook)()) return refuse(kMmioHookRefused);
    const u32 base = (entry_.sizeFlags >> 8) & 0xFF;
    if (base == 0 || entry_.execute == nullptr) return refuse(kMmioNotEmulated);
    // Checked after the hook because group opcodes gain the lockable flag there.
    if (lock_ != 0 && (entry_.sizeFlags & kMmioSizeLockable) == 0) return refuse(kMmioNotEmulated);
    // A scaling entry has base 1, so the product is the multiplier itself: MOV 0x89 with REX.W is
    // 1 times 8. A fixed entry, such as the 2-byte source of MOVZX, ignores the prefixes, while
    // dstRegSize_ still follows them.
    opSize_ = static_cast<u8>((entry_.sizeFlags & kMmioSizeScales) != 0 ? base * multiplier_ : base);
    dstRegSize_ = multiplier_;
    // PUSH and POP default to 64-bit operands in 64-bit mode.
    if (mode64_ != 0 && (entry_.dst == kMmioOpStack || entry_.src == kMmioOpStack)) opSize_ = has66_ != 0 ? 2 : 8;

    if (entry_.src == kMmioOpImm || entry_.dst == kMmioOpImm) {
        // An immediate is at most 4 bytes even for 8-byte operands, where it is sign-extended: FF
        // FF FF FF with REX.W stores eight bytes of 0xFF.
        const u32 size = opSize_ > 4 ? 4 : opSize_;
        if (!fetchImmediate(size, &immediate_)) return false;
        if (opSize_ == 8) immediate_ = signExtend(immediate_, 4);
    } else if (entry_.src == kMmioOpImm8) {
        if (!fetchImmediate(1, &immediate_)) return false;
        // The value is extended for the arithmetic group, so 0x83 with FF adds minus one. The
        // bit-test handlers mask it down to a bit index.
        immediate_ = signExtend(immediate_, 1);
    } else if (entry_.src == kMmioOpMoffs || entry_.dst == kMmioOpMoffs) {
        // A moffs operand is a bare offset as wide as the address size, which makes it 8 bytes in
        // 64-bit code without 0x67.
        if (!fetchImmediate(addrSize_, &immediate_)) return false;
    }
    // Computed when the instruction is performed: a decode that only sizes
    // or skips it does not need it.
    addressPending_ = (hasRm || entry_.src == kMmioOpMoffs || entry_.dst == kMmioOpMoffs) ? 1 : 0;
    decoded_ = 1;
    return true;
}

// Every check that can refuse is made before the first access, so a refused
// instruction changes nothing.
bool MmioDecoder::planAccesses() {
    // Walks both operands because MOVS, PUSH and POP each have two memory operands, of which one
    // trapped.
    const u32 types[2] = {entry_.dst, entry_.src};
    for (u32 type : types) {
        if (!isMemory(type)) continue;
        Address at = memory_;
        if (type == kMmioOpStrDst) at = stringAddress(kGuestSegEs, kGuestRdi, 0);
        if (type == kMmioOpStrSrc) at = stringAddress(segment_, kGuestRsi, 0);
        if (type == kMmioOpStack) at = stackAddress(entry_.dst == kMmioOpStack);
        // The other operand is reached by its linear address alone, so an unknown segment base
        // rules the instruction out.
        if (!isTrapped(type)) {
            if (!at.known) return refuse(kMmioOperandRefused);
            continue;
        }
        // The record holds the whole operand, so the page boundary does not matter here, just the
        // room in its value buffer. readTrapped() and writeTrapped() copy into and out of it on
        // the strength of this check.
        if (record_ != nullptr) {
            if (opSize_ > kMaxRecordValue) return refuse(kMmioOperandRefused);
            continue;
        }
        // An operand at page offset 0xFFE with 4 bytes ends at 0x1002 and crosses. Its tail lies
        // on a page whose physical address is not given, so the linear address must be known.
        const bool crosses = (physical_ & (kPageSize - 1)) + opSize_ > kPageSize;
        if (crosses && !at.known) return refuse(kMmioOperandRefused);
    }
    return true;
}

// The trapped operand starts at the violation's address; only a part that
// runs into the next page is reached by its guest-virtual address.
bool MmioDecoder::readTrapped(Address at, u32 size, void* buffer) {
    // On this path the device read has been made by the caller, and the record carries its result.
    if (record_ != nullptr) {
        memcpy(buffer, record_->value, size);
        return true;
    }
    // Without a range handler the GuestCpu gets both addresses and the full size.
    if (range_ == nullptr) return cpu_->readGuest(at.linear, physical_, size, buffer);
    // The range handler is given just the part within the trapped page: at offset 0xFFE a 4-byte
    // read takes 2 bytes from the range and 2 from the next page through guest memory.
    const u64 room = kPageSize - (physical_ & (kPageSize - 1));
    const u32 first = size > room ? static_cast<u32>(room) : size;
    if (!range_->rangeAccess(true, physical_, first, buffer)) return false;
    if (first == size) return true;
    return cpu_->readGuest(at.linear + first, kGuestCpuNoTranslation, size - first, static_cast<u8*>(buffer) + first);
}

// The mirror of readTrapped(). With a record the bytes are left in it, and no memory or device is
// touched here.
bool MmioDecoder::writeTrapped(Address at, u32 size, const void* buffer) {
    if (record_ != nullptr) {
        memcpy(record_->value, buffer, size);
        return true;
    }
    if (range_ == nullptr) return cpu_->writeGuest(at.linear, physical_, size, buffer);
    const u64 room = kPageSize - (physical_ & (kPageSize - 1));
    const u32 first = size > room ? static_cast<u32>(room) : size;
    // rangeAccess takes one non-const buffer for both directions; false selects the write, which
    // is why the const is cast away.
    if (!range_->rangeAccess(false, physical_, first, const_cast<void*>(buffer))) return false;
    if (first == size) return true;
    return cpu_->writeGuest(at.linear + first, kGuestCpuNoTranslation, size - first,
                            static_cast<const u8*>(buffer) + first);
}

// The register operand is ModRM.reg, with REX.R as its fourth bit.
u32 MmioDecoder::regNumber() const { return ((modRm_ >> 3) & 7u) | ((rex_ & 4u) << 1); }

// Without REX, byte registers 4-7 are AH, CH, DH and BH.
u64 MmioDecoder::readReg8(u32 reg) {
    // Encodings 4 to 7 lie in bits 8-15 of slots 0 to 3, so number 4 reads AH out of RAX. Any REX
    // prefix, even a plain 0x40, selects the low byte of slots 4 to 7 instead.
    if (rex_ == 0 && reg >= 4 && reg < 8) return (cpu_->getReg(reg - 4) >> 8) & 0xFF;
    return cpu_->readReg(reg, 1);
}

void MmioDecoder::writeReg8(u32 reg, u64 value) {
    if (rex_ == 0 && reg >= 4 && reg < 8) {
        // Rebuilds the 16-bit register with its low byte kept, so writing AH leaves AL and the
        // upper part of the slot alone.
        const u64 word = (cpu_->readReg(reg - 4, 2) & 0xFF) | ((value & 0xFF) << 8);
        cpu_->writeReg(reg - 4, word, 2, false);
        return;
    }
    cpu_->writeReg(reg, value, 1, false);
}

// Clears the whole value first, because the memory calls fill just the operand's size and the
// handlers work on 64 bits. A memory operand that cannot be read refuses the instruction.
bool MmioDecoder::readOperand(u32 type, u64* value) {
    *value = 0;
    switch (type) {
    case kMmioOpRmWrite:
    case kMmioOpRm:
    case kMmioOpMoffs:
        if (!readTrapped(memory_, opSize_, value)) return refuse(kMmioAccessFailed);
        return true;
    case kMmioOpStrSrc:
    case kMmioOpStrDst: {
        const Address at = type == kMmioOpStrSrc ? stringAddress(segment_, kGuestRsi, 0)
                                                 : stringAddress(kGuestSegEs, kGuestRdi, 0);
        const bool ok = isTrapped(type) ? readTrapped(at, opSize_, value)
                                        : cpu_->readGuest(at.linear, kGuestCpuNoTranslation, opSize_, value);
        if (!ok) return refuse(kMmioAccessFailed);
        return true;
    }
    case kMmioOpStack: {
        const Address at = stackAddress(false);
        if (!cpu_->readGuest(at.linear, kGuestCpuNoTranslation, opSize_, value)) return refuse(kMmioAccessFailed);
        // The stack pointer move is noted here and applied by execute() after the write, so a POP
        // whose store fails leaves RSP as it was.
        rspDelta_ += opSize_;
        return true;
    }
    case kMmioOpReg8: *value = readReg8(regNumber()); return true;
    case kMmioOpReg: *value = cpu_->readReg(regNumber(), opSize_); return true;
    case kMmioOpAcc: *value = cpu_->readReg(kGuestRax, opSize_); return true;
    case kMmioOpImm:
    case kMmioOpImm8: *value = immediate_; return true;
    default: return refuse(kMmioOperandRefused);
    }
}

// Stores dstValue_ cut to the operand size. Extended moves are the exception, as their destination
// is wider than their source.
bool MmioDecoder::writeDestination() {
    const u64 v = dstValue_ & sizeMask();
    switch (entry_.dst) {
    case kMmioOpRmWrite:
    case kMmioOpRm:
    case kMmioOpMoffs:
        if (!writeTrapped(memory_, opSize_, &v)) return refuse(kMmioAccessFailed);
        return true;
    case kMmioOpStrDst: {
        const Address at = stringAddress(kGuestSegEs, kGuestRdi, 0);
        const bool ok = isTrapped(kMmioOpStrDst) ? writeTrapped(at, opSize_, &v)
                                                 : cpu_->writeGuest(at.linear, kGuestCpuNoTranslation, opSize_, &v);
        if (!ok) return refuse(kMmioAccessFailed);
        return true;
    }
    case kMmioOpStack: {
        const Address at = stackAddress(true);
        if (!cpu_->writeGuest(at.linear, kGuestCpuNoTranslation, opSize_, &v)) return refuse(kMmioAccessFailed);
        rspDelta_ -= opSize_;
        return true;
    }
    case kMmioOpReg8: writeReg8(regNumber(), v); return true;
    // A 4-byte register write clears the upper half of the slot, as x86-64 does; 1- and 2-byte
    // writes keep the rest.
    case kMmioOpReg: cpu_->writeReg(regNumber(), v, opSize_, opSize_ == 4); return true;
    case kMmioOpAcc: cpu_->writeReg(kGuestRax, v, opSize_, opSize_ == 4); return true;
    case kMmioOpRegZx:
        // Masks with the register's size, not the source's: MOVSX of byte 0x80 into a 32-bit
        // register writes 0xFFFFFF80, where the operand mask would leave 0x80.
        cpu_->writeReg(regNumber(), dstValue_ & maskOf(dstRegSize_), dstRegSize_, dstRegSize_ == 4);
        return true;
    default: return refuse(kMmioOperandRefused);
    }
}

// Performs the decoded instruction once. Guest flags, index registers, stack pointer and RIP
// change after the destination has been written, so a failed access leaves those as they were and
// returns false.
bool MmioDecoder::execute() {
    if (decoded_ == 0) return false;
    if (addressPending_ != 0) effectiveAddress();
    addressPending_ = 0;
    rsiDelta_ = 0;
    rdiDelta_ = 0;
    rspDelta_ = 0;
    writeBack_ = 0;
    // Both repeat prefixes act as a plain REP, since MOVS and STOS do not compare anything.
    const bool rep = isString() && rep_ != 0;
    u64 count = 0;
    if (rep) {
        count = cpu_->readReg(kGuestRcx, addrSize_);
        // A repeat count of zero makes no access and changes no flags; the instruction is just
        // stepped over.
        if (count == 0) {
            decoded_ = 0;
            cpu_->skipInstruction(next_);
            return true;
        }
    }
    if (!planAccesses()) return false;
    // Vector moves bypass the 64-bit operand values and the flags. They still come after
    // planAccesses(), which checks their memory operand.
    if (isVector(entry_.dst) || isVector(entry_.src)) return moveVector();
    dstValue_ = 0;
    srcValue_ = 0;
    const u32 dst = entry_.dst;
    // Plain stores to memory are left out, so that a MOV does not read the device first: a device
    // read can have side effects.
    const bool readsDst = dst == kMmioOpRm || dst == kMmioOpReg8 || dst == kMmioOpReg || dst == kMmioOpAcc;
    if (readsDst && !readOperand(dst, &dstValue_)) return false;
    if (!readOperand(entry_.src, &srcValue_)) return false;
    (this->*entry_.execute)();
    if (writeBack_ != 0 && !writeDestination()) return false;

    const u64 addrMask = maskOf(addrSize_);
    if (rsiDelta_ != 0) {
        // The index register wraps at the address size. With DF set the delta is negative, and the
        // unsigned addition followed by the mask yields the lower address.
        const u64 rsi = (cpu_->readReg(kGuestRsi, addrSize_) + static_cast<u64>(rsiDelta_)) & addrMask;
        cpu_->writeReg(kGuestRsi, rsi, addrSize_, addrSize_ == 4);
    }
    if (rdiDelta_ != 0) {
        const u64 rdi = (cpu_->readReg(kGuestRdi, addrSize_) + static_cast<u64>(rdiDelta_)) & addrMask;
        cpu_->writeReg(kGuestRdi, rdi, addrSize_, addrSize_ == 4);
    }
    // RSP goes through the vendor's slots: it lives in the VMCS or VMCB.
    if (rspDelta_ > 0) cpu_->addToReg(kGuestRsp, static_cast<u64>(rspDelta_));
    // The two signs use separate calls because each call takes an unsigned amount.
    if (rspDelta_ < 0) cpu_->subFromReg(kGuestRsp, static_cast<u64>(-rspDelta_));
    cpu_->setFlags(flags_);
    decoded_ = 0;
    if (rep) {
        // One element per exit: the instruction runs again for the next one.
        cpu_->writeReg(kGuestRcx, count - 1, addrSize_, addrSize_ == 4);
        // RIP stays on the instruction until the count runs out: with RCX 2, the first pass leaves
        // 1 and RIP in place, the second leaves 0 and moves past it.
        if (count - 1 == 0) cpu_->skipInstruction(next_);
        return true;
    }
    cpu_->skipInstruction(next_);
    return true;
}

bool MmioDecoder::isVector(u32 type) { return type == kMmioOpMmx || type == kMmioOpXmm; }

// A move between an MMX or XMM register and the trapped memory operand; the
// flags stay as they are.
bool MmioDecoder::moveVector() {
    // Load means memory to register. The direction follows from which side of the entry holds the
    // vector operand.
    const bool load = isVector(entry_.dst);
    const bool xmm = entry_.dst == kMmioOpXmm || entry_.src == kMmioOpXmm;
    const u32 reg = regNumber();
    // The seam reaches registers 0-7 only (no XMM8-XMM15).
    if (reg > 7) return refuse(kMmioOperandRefused);
    u8 value[16] = {};
    if (load) {
        // The register is loaded after the read has succeeded, so a failed access leaves it
        // untouched.
        if (!readTrapped(memory_, opSize_, value)) return refuse(kMmioAccessFailed);
        if (xmm) hwLoadXmm(reg, value);
        else hwLoadMmx(reg, value);
    } else {
        // Stores take the value straight from the processor's register, which still belongs to the
        // guest, so no vector code may run between the exit and this point.
        if (xmm) hwStoreXmm(reg, value);
        else hwStoreMmx(reg, value);
        if (!writeTrapped(memory_, opSize_, value)) return refuse(kMmioAccessFailed);
    }
    decoded_ = 0;
    cpu_->skipInstruction(next_);
    return true;
}

// Decodes and performs in one call, with the trapped operand going to the range handler or guest
// memory. Clearing record_ keeps an access record from an earlier call out of it. A decoder built
// without guest memory use refuses at once.
bool MmioDecoder::decodeAndEmulate(bool isRead, bool isWrite, u64 physical) {
    (void)isRead;
    record_ = nullptr;
    if (useGuestMemory_ == 0) return refuse(kMmioOperandRefused);
    physical_ = physical;
    trappedWrite_ = isWrite;
    if (!decode()) return false;
    return execute();
}

// First half of the two-step path: reads the address and direction from the record and fills in
// size and plainWrite, without performing anything. The caller then passes the same record to
// executeAccess().
bool MmioDecoder::decodeAccess(MmioAccessRecord* access) {
    record_ = access;
    physical_ = access->address;
    trappedWrite_ = access->isWrite != 0;
    if (!decode()) return false;
    if (opSize_ > kMaxRecordValue) return refuse(kMmioOperandRefused);
    access->size = opSize_;
    const u32 dst = entry_.dst;
    const bool writeOnly = dst == kMmioOpRmWrite || dst == kMmioOpMoffs || dst == kMmioOpStrDst || dst == kMmioOpMem8 ||
                           dst == kMmioOpMem16;
    // Set when the trapped store does not depend on the old memory content, as with MOV or STOS.
    // OR to memory reads its destination first and gets 0.
    access->plainWrite = (trappedWrite_ && writeOnly && isTrapped(dst)) ? 1 : 0;
    return true;
}

// Second half of the two-step path. A read takes its data from the record, so that must be filled
// in before the call; a write leaves its data there.
bool MmioDecoder::executeAccess(MmioAccessRecord* access) {
    // The earlier decode is reused when the record is the same object, so this comparison must
    // precede the assignment to record_. A record refilled for another instruction has to go
    // through decodeAccess() again, since its content is not compared.
    const bool same = decoded_ != 0 && record_ == access;
    record_ = access;
    physical_ = access->address;
    trappedWrite_ = access->isWrite != 0;
    if (!same && !decode()) return false;
    return execute();
}

// Finds the segment and address size of an INS or OUTS. It runs just the prefix stage and leaves
// decoded_ at 0, so execute() cannot follow it.
bool MmioDecoder::decodeStringIo(u32* segment, u32* addressSize) {
    record_ = nullptr;
    if (!begin()) return false;
    // The index is in range because prefixes() succeeds only with next_ below the fetched length.
    const u8 op = bytes_[next_];
    if (op < 0x6C || op > 0x6F) return refuse(kMmioNotEmulated);
    // INS always writes ES:[RDI]; OUTS reads its (overridable) segment.
    *segment = op <= 0x6D ? static_cast<u32>(kGuestSegEs) : segment_;
    *addressSize = addrSize_;
    return true;
}

// Decode hooks.

bool MmioDecoder::hookGroup1() {
    // clang-format off
    switch ((modRm_ >> 3) & 7u) {
    // The refused operations still set their mnemonic, so entry_ names what was turned down.
    case 0: entry_.mnemonic = "ADD"; entry_.execute = &MmioDecoder::execAdd; break;
    case 1: entry_.mnemonic = "OR"; entry_.execute = &MmioDecoder::execOr; break;
    case 2: entry_.mnemonic = "ADC"; return false;
    case 3: entry_.mnemonic = "SBB"; return false;
    case 4: entry_.mnemonic = "AND"; entry_.execute = &MmioDecoder::execAnd; break;
    case 5: entry_.mnemonic = "SUB"; return false;
    case 6: entry_.mnemonic = "XOR"; return false;
    // CMP returns before the lockable flag is added: it writes nothing, so LOCK CMP stays refused.
    default: entry_.mnemonic = "CMP"; entry_.execute = &MmioDecoder::execCmp; return true;
    }
    // clang-format on
    entry_.sizeFlags |= kMmioSizeLockable;
    return true;
}

// Encodings 0 and 1 are both TEST, which the table entry already describes; the rest of the group
// is refused.
bool MmioDecoder::hookGroupF6() { return ((modRm_ >> 3) & 7u) <= 1; }

// Of this group just /6, PUSH from memory, is performed. The stack becomes the destination, which
// also switches decode() to the 64-bit default operand size.
bool MmioDecoder::hookGroupFf() {
    if (((modRm_ >> 3) & 7u) != 6) return false;
    entry_.mnemonic = "PUSH";
    entry_.dst = kMmioOpStack;
    entry_.execute = &MmioDecoder::execPush;
    return true;
}

// Only /0 of this opcode is POP.
bool MmioDecoder::hookPop() { return ((modRm_ >> 3) & 7u) == 0; }

bool MmioDecoder::hookMovImm() { return ((modRm_ >> 3) & 7u) == 0; }

bool MmioDecoder::hookGroupBa() {
    // clang-format off
    switch ((modRm_ >> 3) & 7u) {
    // BT leaves early without the lockable flag because it does not write; the three that change
    // the bit fall through to it.
    case 4: entry_.mnemonic = "BT"; entry_.execute = &MmioDecoder::execBt; return true;
    case 5: entry_.mnemonic = "BTS"; entry_.execute = &MmioDecoder::execBts; break;
    case 6: entry_.mnemonic = "BTR"; entry_.execute = &MmioDecoder::execBtr; break;
    case 7: entry_.mnemonic = "BTC"; entry_.execute = &MmioDecoder::execBtc; break;
    default: return false;
    }
    // clang-format on
    entry_.sizeFlags |= kMmioSizeLockable;
    return true;
}

// With 0xF3 the same opcodes move 16 bytes of an XMM register, so operands and size are replaced.
// Without a mandatory prefix the 8-byte MMX entry stands, and other prefix states are refused.
bool MmioDecoder::hookMmxMove() {
    if (prefixState_ == kMmioPrefixF3) {
        entry_.mnemonic = "MOVDQU";
        // Taken before dst is overwritten, because both replacements depend on the original
        // direction.
        const bool load = entry_.dst == kMmioOpMmx;
        entry_.dst = load ? kMmioOpXmm : kMmioOpMem16;
        entry_.src = load ? kMmioOpMem16 : kMmioOpXmm;
        entry_.sizeFlags = kMmioSize16;
        return true;
    }
    return prefixState_ == kMmioPrefixNone;
}

// The plain and the 0x66 form both move 16 bytes unchanged. The 0xF2 and 0xF3 forms are scalar
// moves of another size and are refused.
bool MmioDecoder::hookXmmMove() { return prefixState_ == kMmioPrefixNone || prefixState_ == kMmioPrefix66; }

// Execute handlers.

u64 MmioDecoder::sizeMask() const { return maskOf(opSize_); }

// Sets ZF, SF and PF from a result at the operand size. Logic operations also clear CF and OF; AF
// keeps its earlier value for them.
void MmioDecoder::setResultFlags(u64 result, bool logic) {
    flags_ &= ~(kFlagZf | kFlagSf | kFlagPf);
    if (logic) flags_ &= ~(kFlagCf | kFlagOf);
    if ((result & sizeMask()) == 0) flags_ |= kFlagZf;
    if ((result >> (8 * opSize_ - 1)) & 1) flags_ |= kFlagSf;
    if (evenParity(result)) flags_ |= kFlagPf;
}

// Expects operands and result already masked to the operand size, because the carry test compares
// them as unsigned numbers: for bytes, 0xF0 + 0x20 gives 0x10, which is below 0xF0, so CF is set.
void MmioDecoder::setArithFlags(u64 dst, u64 src, u64 result, bool sub) {
    const u64 sign = 1ull << (8 * opSize_ - 1);
    flags_ &= ~(kFlagCf | kFlagAf | kFlagOf);
    const bool carry = sub ? dst < src : result < dst;
    // Signed overflow: an addition of like signs, or a subtraction of unlike ones, whose result
    // has a sign other than dst. For bytes 0x7F + 0x01 gives 0x80 and sets OF.
    const bool overflow = sub ? ((dst ^ src) & (dst ^ result) & sign) != 0
                              : (~(dst ^ src) & (dst ^ result) & sign) != 0;
    if (carry) flags_ |= kFlagCf;
    // Bit 4 of the three-way XOR is the carry or borrow into bit 4: 0x0F + 0x01 = 0x10 gives 0x1E,
    // so AF is set.
    if (((dst ^ src ^ result) & 0x10) != 0) flags_ |= kFlagAf;
    if (overflow) flags_ |= kFlagOf;
    setResultFlags(result, false);
}

void MmioDecoder::execAdd() {
    const u64 d = dstValue_ & sizeMask();
    const u64 s = srcValue_ & sizeMask();
    dstValue_ = (d + s) & sizeMask();
    setArithFlags(d, s, dstValue_, false);
    writeBack_ = 1;
}

void MmioDecoder::execSub() {
    const u64 d = dstValue_ & sizeMask();
    const u64 s = srcValue_ & sizeMask();
    dstValue_ = (d - s) & sizeMask();
    setArithFlags(d, s, dstValue_, true);
    writeBack_ = 1;
}

// A subtraction kept for its flags: clearing writeBack_ afterwards drops the difference.
void MmioDecoder::execCmp() {
    execSub();
    writeBack_ = 0;
}

void MmioDecoder::execOr() {
    dstValue_ = (dstValue_ | srcValue_) & sizeMask();
    setResultFlags(dstValue_, true);
    writeBack_ = 1;
}

void MmioDecoder::execAnd() {
    dstValue_ = (dstValue_ & srcValue_) & sizeMask();
    setResultFlags(dstValue_, true);
    writeBack_ = 1;
}

void MmioDecoder::execXor() {
    dstValue_ = (dstValue_ ^ srcValue_) & sizeMask();
    setResultFlags(dstValue_, true);
    writeBack_ = 1;
}

void MmioDecoder::execTest() {
    execAnd();
    writeBack_ = 0;
}

void MmioDecoder::execMov() {
    dstValue_ = srcValue_;
    writeBack_ = 1;
}

// opSize_ is the source size here; writeDestination() cuts the extended value to the register's
// width.
void MmioDecoder::execMovsx() {
    dstValue_ = signExtend(srcValue_, opSize_);
    writeBack_ = 1;
}

// Notes the step for both index registers and leaves them to execute(), which moves them after the
// store. A 4-byte MOVS gives +4, or -4 with DF set.
void MmioDecoder::execMovs() {
    execMov();
    const s64 step = (flags_ & kFlagDf) != 0 ? -static_cast<s64>(opSize_) : static_cast<s64>(opSize_);
    rsiDelta_ = step;
    rdiDelta_ = step;
}

void MmioDecoder::execStos() {
    execMov();
    rdiDelta_ = (flags_ & kFlagDf) != 0 ? -static_cast<s64>(opSize_) : static_cast<s64>(opSize_);
}

// A plain copy; the push itself is in writeDestination(), which stores below RSP and notes the
// decrement.
void MmioDecoder::execPush() {
    dstValue_ = srcValue_;
    writeBack_ = 1;
}

// The bit index of an immediate form wraps at the operand size.
void MmioDecoder::execBt() {
    // The operand's bit count is a power of two, so the mask is a modulo: index 35 on a 4-byte
    // operand tests bit 3.
    const u32 bit = static_cast<u32>(srcValue_ & (8u * opSize_ - 1));
    flags_ &= ~kFlagCf;
    if (((dstValue_ >> bit) & 1) != 0) flags_ |= kFlagCf;
    writeBack_ = 0;
}

// execBt() runs first so that CF receives the bit's old value; its cleared writeBack_ is then set
// again. The two handlers below work the same way.
void MmioDecoder::execBts() {
    execBt();
    dstValue_ |= 1ull << (srcValue_ & (8u * opSize_ - 1));
    writeBack_ = 1;
}

void MmioDecoder::execBtr() {
    execBt();
    dstValue_ &= ~(1ull << (srcValue_ & (8u * opSize_ - 1)));
    writeBack_ = 1;
}

void MmioDecoder::execBtc() {
    execBt();
    dstValue_ ^= 1ull << (srcValue_ & (8u * opSize_ - 1));
    writeBack_ = 1;
}

// Computes the length of a simple memory MOV from its bytes alone, without a decoder. 0 means it
// is no form handled here; LOCK and repeat prefixes also end there, as they fail the opcode test.
u32 mmioMoveLengthOf(const u8 (&bytes)[kGuestCpuFetchBytes], bool protectedMode, bool codeDefault32) {
    bool has66 = false;
    bool has67 = false;
    u32 at = 0;
    for (;; ++at) {
        if (at >= kGuestCpuFetchBytes) return 0;
        const u8 b = bytes[at];
        if (b == 0x66) has66 = true;
        else if (b == 0x67) has67 = true;
        else if (b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0x64 && b != 0x65) break;
    }
    const u8 op = bytes[at++];
    u32 immediate = 0;
    const bool d32 = protectedMode && codeDefault32;
    if (op == 0xC6 || op == 0xC7) {
        // 0xC6 has a byte immediate; that of 0xC7 follows the operand size, which 0x66 inverts.
        immediate = op == 0xC6 ? 1 : d32 != has66 ? 4 : 2;
    } else if (op < 0x88 || op > 0x8B) {
        return 0;
    }
    if (at >= kGuestCpuFetchBytes) return 0;
    const u8 modRm = bytes[at++];
    const u32 mod = modRm >> 6;
    const u32 rm = modRm & 7u;
    // Register forms are refused by the decoder; C6 and C7 are MOV only as /0.
    if (mod == 3 || (immediate != 0 && ((modRm >> 3) & 7u) != 0)) return 0;
    u32 displacement = 0;
    // Equal values mean 16-bit addresses: 16-bit code without the 0x67 prefix, or 32-bit code with
    // it.
    if (d32 == has67) {
        // 16-bit addressing.
        displacement = mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    } else {
        if (rm == 4) {
            if (at >= kGuestCpuFetchBytes) return 0;
            const u8 sib = bytes[at++];
            if (mod == 0 && (sib & 7u) == 5) displacement = 4;
        }
        if (mod == 1) displacement = 1;
        else if (mod == 2 || (mod == 0 && rm == 5)) displacement = 4;
    }
    // For 66 C7 05 in 32-bit code, three bytes are consumed, the displacement adds 4 and the
    // immediate 2, so the length is 9. A total above 15 is no valid instruction and yields 0.
    const u32 length = at + displacement + immediate;
    return length <= kGuestCpuFetchBytes ? length : 0;
}

// Answers 0 for a null CPU, an active long mode (compatibility code included) or a failed fetch,
// so a caller has to treat 0 as length unknown.
u32 mmioMoveLength(GuestCpu* cpu) {
    u8 bytes[kGuestCpuFetchBytes];
    // 64-bit code (REX, RIP-relative forms) is left to the decoder.
    if (cpu == nullptr || cpu->isLongMode() || !cpu->fetchInstruction(bytes)) return 0;
    u8 csL = 0;
    u8 csD = 0;
    cpu->getCodeSize(&csL, &csD);
    const bool protectedMode = cpu->isProtectedMode() && (cpu->getFlags() & kFlagVm) == 0;
    return mmioMoveLengthOf(bytes, protectedMode, csD != 0);
}

bool vmMonDecodeAndEmulate(MmioDecoder* decoder, bool isRead, bool isWrite, u64 physical) {
    if (decoder == nullptr) return false;
    return decoder->decodeAndEmulate(isRead, isWrite, physical);
}

namespace {
// These two adapt the decoder's methods to the function pointers of the operations table; the
// extra argument of the second is not used.
bool opDecode(MmioDecoder* decoder, MmioAccessRecord* access) { return decoder->decodeAccess(access); }
bool opExecute(MmioDecoder* decoder, MmioAccessRecord* access, u32) { return decoder->executeAccess(access); }
}  // namespace

constexpr VmmioDecoderOps mmioDecoderOps() {
    VmmioDecoderOps s{};
    s.decode = opDecode;
    s.execute = opExecute;
    return s;
}
const VmmioDecoderOps kMmioDecoderOps = mmioDecoderOps();
