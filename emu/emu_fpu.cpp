// The x87 control instructions, the environment and state saves and loads
// (FNSTENV, FLDENV, FNSAVE, FRSTOR in their 16-bit and 32-bit, real and
// protected formats) and FXSAVE/FXRSTOR on the guest's x87 and SSE state
// that the EmuCpu holds (the FXSAVE image). No floating-point arithmetic
// is emulated: the other x87 forms stop only the OS.
#include "emu/emu_decode.h"
#include "emu/emu_ops.h"

namespace {

constexpr u64 kCr0Mp = 1u << 1;
constexpr u64 kCr0Em = 1u << 2;
constexpr u64 kCr0Ts = 1u << 3;
constexpr u32 kFcwInit = 0x037F;
// The FXSAVE image's pointer fields and its register slots.
constexpr u32 kFxFop = 6;
constexpr u32 kFxFip = 8;
constexpr u32 kFxFcs = 12;
constexpr u32 kFxFdp = 16;
constexpr u32 kFxFds = 20;
constexpr u32 kFxSt0 = 32;
constexpr u32 kFxStStride = 16;
constexpr u32 kStBytes = 10;
constexpr u32 kFswTopShift = 11;
// Bits 6 and 13-15 of the control word are reserved: 6 reads 1, the others 0.
constexpr u32 kFcwWritable = 0x1F3F;
constexpr u32 kFcwFixed = 0x0040;

u32 get16(const EmuCpu* cpu, u32 at) { return cpu->fxState[at] | static_cast<u32>(cpu->fxState[at + 1]) << 8; }
void put16(EmuCpu* cpu, u32 at, u32 v) {
    cpu->fxState[at] = static_cast<u8>(v);
    cpu->fxState[at + 1] = static_cast<u8>(v >> 8);
}
u32 get32(const EmuCpu* cpu, u32 at) { return get16(cpu, at) | get16(cpu, at + 2) << 16; }
void put32(EmuCpu* cpu, u32 at, u32 v) {
    put16(cpu, at, v & 0xFFFF);
    put16(cpu, at + 2, v >> 16);
}

void fault(EmuCpu* cpu, u32 vector, bool hasError) {
    emuFetchRewind(cpu);
    emuRaiseException(cpu, vector, 0, hasError);
}

// x87 instructions fault with #NM under CR0.EM or CR0.TS.
bool x87Available(EmuCpu* cpu) {
    if ((cpu->cr0 & (kCr0Em | kCr0Ts)) == 0) return true;
    fault(cpu, kVectorNm, false);
    return false;
}

void fninit(EmuCpu* cpu) {
    put16(cpu, kEmuFxFcw, kFcwInit);
    put16(cpu, kEmuFxFsw, 0);
    // The abridged tag word: every register empty.
    cpu->fxState[kEmuFxFtw] = 0;
    for (u32 i = 6; i < 24; ++i) cpu->fxState[i] = 0;
}

// The memory forms of D9 and DD store the control and the status word.
void storeWord(EmuCpu* cpu, u8 modrm, u32 value) {
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, 2, &rm) != 0) return;
    emuWriteOperand(cpu, rm, 2, value);
}

void fxsave(EmuCpu* cpu, const EmuOperand& rm) {
    if ((rm.offset & 15u) != 0) return fault(cpu, kVectorGp, true);
    // 512 bytes through the checked layer, split at page boundaries there.
    emuWriteSegMem(cpu, rm.segment, rm.offset, kEmuFxAreaBytes, cpu->fxState);
}

void fxrstor(EmuCpu* cpu, const EmuOperand& rm) {
    if ((rm.offset & 15u) != 0) return fault(cpu, kVectorGp, true);
    u8 image[kEmuFxAreaBytes];
    if (emuReadSegMem(cpu, rm.segment, rm.offset, kEmuFxAreaBytes, image) != 0) return;
    const u32 mxcsr = static_cast<u32>(image[kEmuFxMxcsr]) | static_cast<u32>(image[kEmuFxMxcsr + 1]) << 8 |
                      static_cast<u32>(image[kEmuFxMxcsr + 2]) << 16 | static_cast<u32>(image[kEmuFxMxcsr + 3]) << 24;
    // A reserved MXCSR bit is #GP before anything is loaded.
    if ((mxcsr & ~get32(cpu, kEmuFxMxcsrMask)) != 0) return fault(cpu, kVectorGp, true);
    const u32 mask = get32(cpu, kEmuFxMxcsrMask);
    for (u32 i = 0; i < kEmuFxAreaBytes; ++i) cpu->fxState[i] = image[i];
    // The mask field describes this processor, not the image.
    for (u32 i = 0; i < 4; ++i) cpu->fxState[kEmuFxMxcsrMask + i] = static_cast<u8>(mask >> (8 * i));
}

// The full tag word from the abridged one: empty, or the class of the
// register's value (valid, zero, special), by physical register.
u32 fullTagWord(const EmuCpu* cpu) {
    const u32 top = (get16(cpu, kEmuFxFsw) >> kFswTopShift) & 7u;
    u32 tags = 0;
    for (u32 p = 0; p < 8; ++p) {
        u32 tag = 3;
        if ((cpu->fxState[kEmuFxFtw] >> p & 1u) != 0) {
            const u8* v = &cpu->fxState[kFxSt0 + kFxStStride * ((p - top) & 7u)];
            u64 mantissa = 0;
            for (u32 i = 0; i < 8; ++i) mantissa |= static_cast<u64>(v[i]) << (8 * i);
            const u32 exponent = (v[8] | static_cast<u32>(v[9]) << 8) & 0x7FFFu;
            if (exponent == 0x7FFF) {
                tag = 2;
            } else if (exponent == 0) {
                tag = mantissa == 0 ? 1 : 2;
            } else {
                tag = (mantissa >> 63) != 0 ? 0 : 2;
            }
        }
        tags |= tag << (2 * p);
    }
    return tags;
}

bool realFormat(const EmuCpu* cpu) { return (cpu->cr0 & 1u) == 0 || (cpu->eflags & kFlagVm) != 0; }

// The environment image of the operand size and the mode: 14 bytes of
// words or 28 bytes of doublewords whose unused halves read all ones.
u32 storeEnvironment(EmuCpu* cpu, u8* out) {
    const bool wide = emuOpBytes(cpu) == 4;
    const bool real = realFormat(cpu);
    u32 fip = get32(cpu, kFxFip);
    u32 fdp = get32(cpu, kFxFdp);
    if (real) {
        // Real mode keeps 20-bit linear pointers.
        fip = (fip + (get16(cpu, kFxFcs) << 4)) & 0xFFFFF;
        fdp = (fdp + (get16(cpu, kFxFds) << 4)) & 0xFFFFF;
    }
    const u32 fop = get16(cpu, kFxFop) & 0x7FFu;
    u32 w[7] = {get16(cpu, kEmuFxFcw), get16(cpu, kEmuFxFsw), fullTagWord(cpu), 0, 0, 0, 0};
    if (real) {
        w[3] = fip & 0xFFFF;
        w[4] = (fip >> 16) << 12 | fop;
        w[5] = fdp & 0xFFFF;
        w[6] = (fdp >> 16) << 12;
    } else {
        w[3] = fip;
        w[4] = get16(cpu, kFxFcs) | fop << 16;
        w[5] = fdp;
        w[6] = get16(cpu, kFxFds);
    }
    if (!wide) {
        for (u32 i = 0; i < 7; ++i) {
            out[2 * i] = static_cast<u8>(w[i]);
            out[2 * i + 1] = static_cast<u8>(w[i] >> 8);
        }
        return 14;
    }
    w[0] |= 0xFFFF0000u;
    w[1] |= 0xFFFF0000u;
    w[2] |= 0xFFFF0000u;
    if (real) {
        w[3] |= 0xFFFF0000u;
        w[5] |= 0xFFFF0000u;
    } else {
        w[6] |= 0xFFFF0000u;
    }
    for (u32 i = 0; i < 7; ++i)
        for (u32 b = 0; b < 4; ++b) out[4 * i + b] = static_cast<u8>(w[i] >> (8 * b));
    return 28;
}

u32 environmentBytes(const EmuCpu* cpu) { return emuOpBytes(cpu) == 4 ? 28 : 14; }

void loadEnvironment(EmuCpu* cpu, const u8* in) {
    const bool wide = emuOpBytes(cpu) == 4;
    u32 w[7] = {};
    for (u32 i = 0; i < 7; ++i) {
        if (wide) {
            w[i] = in[4 * i] | static_cast<u32>(in[4 * i + 1]) << 8 | static_cast<u32>(in[4 * i + 2]) << 16 |
                   static_cast<u32>(in[4 * i + 3]) << 24;
        } else {
            w[i] = in[2 * i] | static_cast<u32>(in[2 * i + 1]) << 8;
        }
    }
    put16(cpu, kEmuFxFcw, (w[0] & kFcwWritable) | kFcwFixed);
    put16(cpu, kEmuFxFsw, w[1] & 0xFFFF);
    u8 abridged = 0;
    for (u32 p = 0; p < 8; ++p)
        if (((w[2] >> (2 * p)) & 3u) != 3) abridged = static_cast<u8>(abridged | 1u << p);
    cpu->fxState[kEmuFxFtw] = abridged;
    if (realFormat(cpu)) {
        const u32 mask = wide ? 0xFFFF : 0xF;
        put32(cpu, kFxFip, (w[3] & 0xFFFF) | ((w[4] >> 12) & mask) << 16);
        put16(cpu, kFxFop, w[4] & 0x7FF);
        put32(cpu, kFxFdp, (w[5] & 0xFFFF) | ((w[6] >> 12) & mask) << 16);
        put16(cpu, kFxFcs, 0);
        put16(cpu, kFxFds, 0);
        return;
    }
    put32(cpu, kFxFip, wide ? w[3] : w[3] & 0xFFFF);
    put16(cpu, kFxFcs, w[4] & 0xFFFF);
    put16(cpu, kFxFop, wide ? (w[4] >> 16) & 0x7FF : 0);
    put32(cpu, kFxFdp, wide ? w[5] : w[5] & 0xFFFF);
    put16(cpu, kFxFds, w[6] & 0xFFFF);
}

// D9 /4 FLDENV, D9 /6 FNSTENV, DD /4 FRSTOR, DD /6 FNSAVE.
void environment(EmuCpu* cpu, u8 op, u32 sub, const EmuOperand& rm) {
    const bool save = op == 0xDD;
    const u32 envBytes = environmentBytes(cpu);
    const u32 total = envBytes + (save ? 8 * kStBytes : 0);
    u8 image[28 + 8 * kStBytes] = {};
    if (sub == 4) {
        // Nothing changes unless the whole image could be read.
        if (emuReadSegMem(cpu, rm.segment, rm.offset, total, image) != 0) return;
        loadEnvironment(cpu, image);
        if (!save) return;
        for (u32 i = 0; i < 8; ++i)
            for (u32 b = 0; b < kFxStStride; ++b)
                cpu->fxState[kFxSt0 + kFxStStride * i + b] = b < kStBytes ? image[envBytes + kStBytes * i + b] : 0;
        return;
    }
    storeEnvironment(cpu, image);
    if (save)
        for (u32 i = 0; i < 8; ++i)
            for (u32 b = 0; b < kStBytes; ++b)
                image[envBytes + kStBytes * i + b] = cpu->fxState[kFxSt0 + kFxStStride * i + b];
    if (emuWriteSegMem(cpu, rm.segment, rm.offset, total, image) != 0) return;
    // FNSTENV masks every exception; FNSAVE initialises the unit.
    if (save) return fninit(cpu);
    put16(cpu, kEmuFxFcw, get16(cpu, kEmuFxFcw) | 0x3F);
}

}  // namespace

void emuOpFpuWait(EmuCpu* cpu, u8) {
    // WAIT faults only with both MP and TS; no unmasked x87 exception is
    // ever pending in the held state.
    if ((cpu->cr0 & (kCr0Mp | kCr0Ts)) == (kCr0Mp | kCr0Ts)) fault(cpu, kVectorNm, false);
}

void emuOpFpuD9Dd(EmuCpu* cpu, u8 op) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    // Every x87 form faults first under EM or TS; FLDENV, FLDCW, FNSTENV
    // and FNSTCW (D9 /4-/7) and FRSTOR, FNSAVE and FNSTSW (DD /4, /6, /7)
    // are emulated, the rest of D9 and DD is arithmetic this emulator does
    // not do.
    if (!x87Available(cpu)) return;
    const u32 sub = emuModrmReg(modrm);
    const bool load = op == 0xD9 && sub == 5;
    if (!emuModrmIsReg(modrm) && (sub == 4 || sub == 6)) {
        EmuOperand rm{};
        if (emuDecodeRm(cpu, modrm, 2, &rm) != 0) return;
        return environment(cpu, op, sub, rm);
    }
    if (emuModrmIsReg(modrm) || (sub != 7 && !load)) return emuUnsupportedOpcode(cpu);
    if (!load) return storeWord(cpu, modrm, get16(cpu, op == 0xD9 ? kEmuFxFcw : kEmuFxFsw));
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, 2, &rm) != 0) return;
    u32 v = 0;
    if (emuReadOperand(cpu, rm, 2, &v) != 0) return;
    put16(cpu, kEmuFxFcw, (v & kFcwWritable) | kFcwFixed);
}

void emuOpFpuArith(EmuCpu* cpu, u8) {
    // A guest without an FPU (EM) or that switched tasks (TS) sees #NM, as
    // an x87 emulator in the guest expects; the arithmetic itself is not
    // emulated.
    if (!x87Available(cpu)) return;
    emuUnsupportedOpcode(cpu);
}

void emuFpuDbByte(EmuCpu* cpu, u8 modrm) {
    if (!x87Available(cpu)) return;
    if (modrm != 0xE3 && modrm != 0xE2 && modrm != 0xE4) return emuUnsupportedOpcode(cpu);
    if (modrm == 0xE3) return fninit(cpu);
    // FNCLEX clears the exception flags and busy; E4 (FNSETPM) does nothing.
    if (modrm == 0xE2) put16(cpu, kEmuFxFsw, get16(cpu, kEmuFxFsw) & 0x7F00u);
}

void emuFpuDfByte(EmuCpu* cpu, u8 modrm) {
    if (!x87Available(cpu)) return;
    if (modrm != 0xE0) return emuUnsupportedOpcode(cpu);
    emuSetReg(cpu, kGuestRax, 2, get16(cpu, kEmuFxFsw));
}

void emuOpGroup15(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    const u32 sub = emuModrmReg(modrm);
    if (emuModrmIsReg(modrm) || sub > 1) return emuUnsupportedOpcode(cpu);
    if ((cpu->cr0 & kCr0Em) != 0) return fault(cpu, kVectorUd, false);
    if ((cpu->cr0 & kCr0Ts) != 0) return fault(cpu, kVectorNm, false);
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, 4, &rm) != 0) return;
    if (sub == 0) return fxsave(cpu, rm);
    fxrstor(cpu, rm);
}
