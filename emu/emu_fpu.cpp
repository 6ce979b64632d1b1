// The x87 control instructions and FXSAVE/FXRSTOR on the guest's x87 and
// SSE state that the EmuCpu holds (the FXSAVE image). No floating-point
// arithmetic is emulated: the other x87 forms stop only the OS.
#include "emu/emu_decode.h"
#include "emu/emu_ops.h"

namespace {

constexpr u64 kCr0Mp = 1u << 1;
constexpr u64 kCr0Em = 1u << 2;
constexpr u64 kCr0Ts = 1u << 3;
constexpr u32 kFcwInit = 0x037F;

u32 get16(const EmuCpu* cpu, u32 at) { return cpu->fxState[at] | static_cast<u32>(cpu->fxState[at + 1]) << 8; }
void put16(EmuCpu* cpu, u32 at, u32 v) {
    cpu->fxState[at] = static_cast<u8>(v);
    cpu->fxState[at + 1] = static_cast<u8>(v >> 8);
}
u32 get32(const EmuCpu* cpu, u32 at) { return get16(cpu, at) | get16(cpu, at + 2) << 16; }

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

}  // namespace

void emuOpFpuWait(EmuCpu* cpu, u8) {
    // WAIT faults only with both MP and TS; no unmasked x87 exception is
    // ever pending in the held state.
    if ((cpu->cr0 & (kCr0Mp | kCr0Ts)) == (kCr0Mp | kCr0Ts)) fault(cpu, kVectorNm, false);
}

void emuOpFpuD9Dd(EmuCpu* cpu, u8 op) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    // Every x87 form faults first under EM or TS; FLDCW (D9 /5), FNSTCW
    // (D9 /7) and FNSTSW (DD /7) are emulated, the rest of D9 and DD is
    // arithmetic this emulator does not do.
    if (!x87Available(cpu)) return;
    const u32 sub = emuModrmReg(modrm);
    const bool load = op == 0xD9 && sub == 5;
    if (emuModrmIsReg(modrm) || (sub != 7 && !load)) return emuUnsupportedOpcode(cpu);
    if (!load) return storeWord(cpu, modrm, get16(cpu, op == 0xD9 ? kEmuFxFcw : kEmuFxFsw));
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, 2, &rm) != 0) return;
    u32 v = 0;
    if (emuReadOperand(cpu, rm, 2, &v) != 0) return;
    // Bits 6 and 13-15 are reserved and read back as the processor keeps them.
    put16(cpu, kEmuFxFcw, (v & 0x1F3Fu) | 0x0040u);
}

void emuOpFpuArith(EmuCpu* cpu, u8) {
    // A guest without an FPU (EM) or that switched tasks (TS) sees #NM, as
    // an x87 emulator in the guest expects; the arithmetic itself is not
    // emulated.
    if (!x87Available(cpu)) return;
    emuUnsupportedOpcode(cpu);
}

void emuOpFpuDb(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
    if (!x87Available(cpu)) return;
    if (modrm != 0xE3 && modrm != 0xE2 && modrm != 0xE4) return emuUnsupportedOpcode(cpu);
    if (modrm == 0xE3) return fninit(cpu);
    // FNCLEX clears the exception flags and busy; E4 (FNSETPM) does nothing.
    if (modrm == 0xE2) put16(cpu, kEmuFxFsw, get16(cpu, kEmuFxFsw) & 0x7F00u);
}

void emuOpFpuDf(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    if (emuFetch8(cpu, &modrm) != 0) return;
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
