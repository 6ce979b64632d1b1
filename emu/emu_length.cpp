// Instruction lengths from the opcode maps: each opcode's ModR/M and
// immediate form in a table, the operand and address sizes from the code
// size and the 66, 67 and REX.W prefixes.
#include "emu/emu_length.h"

namespace {

// What follows an opcode: the immediate kind in the low bits, then flags.
enum : u8 {
    kImmNone = 0,
    kImmByte = 1,
    kImmWord = 2,
    kImmZ = 3,        // 2 or 4 bytes by the operand size
    kImmV = 4,        // 2, 4 or 8 bytes by the operand size (MOV r, imm)
    kImmMoffs = 5,    // an offset of the address size
    kImmFar = 6,      // a far pointer: offset of the operand size and a selector
    kImmEnter = 7,    // a word and a byte
    kImmGroupF6 = 8,  // TEST's immediate (/0, /1) of the byte size
    kImmGroupF7 = 9,  // the same of the operand size
    kImmMask = 0x0F,
    kModRm = 0x10,
    kInvalid64 = 0x20,  // #UD in 64-bit code (or a VEX/EVEX lead there)
    kInvalid = 0x40,    // #UD, or not an instruction this routine sizes
    kVexLead = 0x80,    // VEX/EVEX outside 64-bit code when the next byte has mod 3
};

constexpr u8 kM = kModRm;

struct OpcodeMap {
    u8 entry[256];
};

constexpr OpcodeMap oneByteMap() {
    OpcodeMap m{};
    // ADD, OR, ADC, SBB, AND, SUB, XOR, CMP: four r/m forms, AL/eAX, imm.
    for (u32 row = 0; row < 0x40; row += 8) {
        for (u32 i = 0; i < 4; ++i) m.entry[row + i] = kM;
        m.entry[row + 4] = kImmByte;
        m.entry[row + 5] = kImmZ;
    }
    // PUSH/POP ES, CS, SS, DS and DAA, DAS, AAA, AAS: gone in 64-bit code.
    const u8 gone64[] = {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F};
    for (u8 op : gone64) m.entry[op] = kInvalid64;
    m.entry[0x60] = kInvalid64;                  // PUSHA
    m.entry[0x61] = kInvalid64;                  // POPA
    m.entry[0x62] = kM | kInvalid64 | kVexLead;  // BOUND, EVEX
    m.entry[0x63] = kM;                          // ARPL, MOVSXD
    m.entry[0x68] = kImmZ;
    m.entry[0x69] = kM | kImmZ;
    m.entry[0x6A] = kImmByte;
    m.entry[0x6B] = kM | kImmByte;
    for (u32 op = 0x70; op <= 0x7F; ++op) m.entry[op] = kImmByte;
    m.entry[0x80] = kM | kImmByte;
    m.entry[0x81] = kM | kImmZ;
    m.entry[0x82] = kM | kImmByte | kInvalid64;
    m.entry[0x83] = kM | kImmByte;
    for (u32 op = 0x84; op <= 0x8F; ++op) m.entry[op] = kM;
    m.entry[0x9A] = kImmFar | kInvalid64;
    for (u32 op = 0xA0; op <= 0xA3; ++op) m.entry[op] = kImmMoffs;
    m.entry[0xA8] = kImmByte;
    m.entry[0xA9] = kImmZ;
    for (u32 op = 0xB0; op <= 0xB7; ++op) m.entry[op] = kImmByte;
    for (u32 op = 0xB8; op <= 0xBF; ++op) m.entry[op] = kImmV;
    m.entry[0xC0] = kM | kImmByte;
    m.entry[0xC1] = kM | kImmByte;
    m.entry[0xC2] = kImmWord;
    m.entry[0xC4] = kM | kInvalid64 | kVexLead;  // LES, VEX
    m.entry[0xC5] = kM | kInvalid64 | kVexLead;  // LDS, VEX
    m.entry[0xC6] = kM | kImmByte;               // MOV, XABORT
    m.entry[0xC7] = kM | kImmZ;                  // MOV, XBEGIN
    m.entry[0xC8] = kImmEnter;
    m.entry[0xCA] = kImmWord;
    m.entry[0xCD] = kImmByte;
    m.entry[0xCE] = kInvalid64;  // INTO
    for (u32 op = 0xD0; op <= 0xD3; ++op) m.entry[op] = kM;
    m.entry[0xD4] = kImmByte | kInvalid64;                   // AAM
    m.entry[0xD5] = kImmByte | kInvalid64;                   // AAD
    m.entry[0xD6] = kInvalid64;                              // SALC
    for (u32 op = 0xD8; op <= 0xDF; ++op) m.entry[op] = kM;  // x87
    for (u32 op = 0xE0; op <= 0xE7; ++op) m.entry[op] = kImmByte;
    m.entry[0xE8] = kImmZ;
    m.entry[0xE9] = kImmZ;
    m.entry[0xEA] = kImmFar | kInvalid64;
    m.entry[0xEB] = kImmByte;
    m.entry[0xF6] = kM | kImmGroupF6;
    m.entry[0xF7] = kM | kImmGroupF7;
    m.entry[0xFE] = kM;
    m.entry[0xFF] = kM;
    return m;
}

constexpr OpcodeMap twoByteMap() {
    OpcodeMap m{};
    for (u32 op = 0; op < 256; ++op) m.entry[op] = kM;
    // Without ModR/M: SYSCALL .. WBINVD, UD2, FEMMS, WRMSR .. GETSEC, PUSH
    // and POP FS/GS, CPUID, RSM, BSWAP, EMMS.
    const u8 bare[] = {0x05, 0x06, 0x07, 0x08, 0x09, 0x0E, 0x30, 0x31, 0x32, 0x33,
                       0x34, 0x35, 0x37, 0x77, 0xA0, 0xA1, 0xA2, 0xA8, 0xA9, 0xAA};
    for (u8 op : bare) m.entry[op] = kImmNone;
    for (u32 op = 0xC8; op <= 0xCF; ++op) m.entry[op] = kImmNone;
    // Undefined, and UD0, UD1 and UD2, which exist to raise #UD.
    const u8 undefined[] = {0x04, 0x0A, 0x0B, 0x0C, 0x24, 0x25, 0x26, 0x27, 0x36,
                            0x39, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0xB9, 0xFF};
    for (u8 op : undefined) m.entry[op] = kInvalid;
    m.entry[0x0F] = kM | kImmByte;  // 3DNow!: the suffix byte
    for (u32 op = 0x70; op <= 0x73; ++op) m.entry[op] = kM | kImmByte;
    for (u32 op = 0x80; op <= 0x8F; ++op) m.entry[op] = kImmZ;
    const u8 withImm8[] = {0xA4, 0xAC, 0xBA, 0xC2, 0xC4, 0xC5, 0xC6};
    for (u8 op : withImm8) m.entry[op] = kM | kImmByte;
    return m;
}

constexpr OpcodeMap kOneByte = oneByteMap();
constexpr OpcodeMap kTwoByte = twoByteMap();

// The bytes of ModR/M, SIB and displacement from modRm on; 0 past the end.
u32 modRmBytes(const u8* bytes, u32 at, u32 end, u32 addressBytes) {
    if (at >= end) return 0;
    const u8 modRm = bytes[at];
    const u32 mod = modRm >> 6;
    const u32 rm = modRm & 7u;
    if (mod == 3) return 1;
    if (addressBytes == 2) return 1 + (mod == 1 ? 1 : (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0);
    u32 used = 1;
    if (rm == 4) {
        if (at + 1 >= end) return 0;
        if (mod == 0 && (bytes[at + 1] & 7u) == 5) used += 4;
        ++used;
    }
    if (mod == 1) used += 1;
    else if (mod == 2 || (mod == 0 && rm == 5)) used += 4;
    return used;
}

}  // namespace

u32 emuInstructionLength(const u8* bytes, u32 count, u32 codeBytes) {
    const bool code64 = codeBytes == 8;
    const u32 end = count < kEmuMaxInstructionBytes ? count : kEmuMaxInstructionBytes;
    bool operandOverride = false;
    bool addressOverride = false;
    bool repne = false;
    bool rexW = false;
    u32 at = 0;
    for (;; ++at) {
        if (at >= end) return 0;
        const u8 b = bytes[at];
        if (emuIsLegacyPrefix(b)) {
            if (b == 0x66) operandOverride = true;
            if (b == 0x67) addressOverride = true;
            if (b == 0xF2) repne = true;
            // A REX before a legacy prefix counts for nothing.
            rexW = false;
            continue;
        }
        if (code64 && (b & 0xF0) == 0x40) {
            rexW = (b & 0x08) != 0;
            continue;
        }
        break;
    }
    const u32 operandBytes = rexW ? 8 : codeBytes == 2 ? (operandOverride ? 4 : 2) : (operandOverride ? 2 : 4);
    const u32 addressBytes = code64           ? (addressOverride ? 4 : 8)
                             : codeBytes == 2 ? (addressOverride ? 4 : 2)
                                              : (addressOverride ? 2 : 4);

    u8 op = bytes[at++];
    u8 form = 0;
    const bool twoByte = op == 0x0F;
    if (!twoByte) {
        form = kOneByte.entry[op];
        if ((form & kInvalid) != 0 || (code64 && (form & kInvalid64) != 0)) return 0;
        // LES, LDS and BOUND take memory: mod 3 is the VEX or EVEX prefix.
        if ((form & kVexLead) != 0 && (at >= end || (bytes[at] >> 6) == 3)) return 0;
        // 8F with a non-zero /r is the XOP prefix.
        if (op == 0x8F && (at >= end || (bytes[at] & 0x38) != 0)) return 0;
    } else {
        if (at >= end) return 0;
        op = bytes[at++];
        if (op == 0x38 || op == 0x3A) {
            // The three-byte maps: each opcode with ModR/M, 0F 3A with an imm8.
            if (at >= end) return 0;
            ++at;
            form = op == 0x3A ? kM | kImmByte : kM;
        } else {
            form = kTwoByte.entry[op];
            if ((form & kInvalid) != 0) return 0;
        }
    }

    u32 length = at;
    if ((form & kModRm) != 0) {
        // MOV to and from control and debug registers take a register
        // whatever the mod bits say.
        const bool registerOnly = twoByte && op >= 0x20 && op <= 0x23;
        const u32 used = registerOnly ? (at < end ? 1 : 0) : modRmBytes(bytes, at, end, addressBytes);
        if (used == 0) return 0;
        length += used;
    }
    const u32 immediateZ = operandBytes == 2 ? 2 : 4;
    switch (form & kImmMask) {
    case kImmByte: length += 1; break;
    case kImmWord: length += 2; break;
    case kImmZ: length += immediateZ; break;
    case kImmV: length += operandBytes; break;
    case kImmMoffs: length += addressBytes; break;
    case kImmFar: length += immediateZ + 2; break;
    case kImmEnter: length += 3; break;
    case kImmGroupF6:
    case kImmGroupF7:
        if (((bytes[at] >> 3) & 7u) <= 1) length += (form & kImmMask) == kImmGroupF6 ? 1 : immediateZ;
        break;
    default: break;
    }
    // EXTRQ and INSERTQ of registers with immediates: a length and an index.
    if (twoByte && op == 0x78 && (operandOverride || repne) && (bytes[at] >> 6) == 3) length += 2;
    return length <= end ? length : 0;
}
