// I/O and system instructions: IN and OUT through the VM's port hook,
// CPUID and MSRs through its models, RDTSC, the control- and
// debug-register moves, CLTS, HLT, WBINVD, INVLPG, INT1, the
// descriptor-table groups 0F 00 and 0F 01, LAR and LSL. Privileged
// instructions check the privilege level as the processor does; nothing
// here reaches the host's ports or MSRs on the guest's behalf.
#include "emu/emu_decode.h"
#include "emu/emu_ops.h"
#include "kernel/hw.h"

namespace {

constexpr u32 kMsrTsc = 0x10;
constexpr u32 kMsrTscAux = 0xC0000103;
constexpr u32 kCr4Tsd = 1u << 2;
constexpr u32 kCr4Osxsave = 1u << 18;
constexpr u64 kCr0Ts = 1u << 3;
constexpr u64 kCr0Pg = 1ull << 31;
constexpr u32 kTssIoMapBase = 0x66;

bool protectedOn(const EmuCpu* cpu) { return (cpu->cr0 & kEmuCr0Pe) != 0; }
u32 cpl(const EmuCpu* cpu) { return (cpu->eflags & kFlagVm) != 0 ? 3 : cpu->cs.dpl; }

u32 modrmReg(EmuCpu* cpu, u8* modrm) { return emuFetch8(cpu, modrm); }

constexpr u32 kCpuidRegs[4] = {kGuestRax, kGuestRcx, kGuestRdx, kGuestRbx};

void clearUpperHalves(EmuCpu* cpu) {
    for (u32 n : kCpuidRegs) cpu->gpr(n) &= 0xFFFFFFFFull;
}

void setEdxEax(EmuCpu* cpu, u64 v) {
    cpu->gpr(kGuestRax) = v & 0xFFFFFFFFull;
    cpu->gpr(kGuestRdx) = v >> 32;
}

u64 edxEax(EmuCpu* cpu) { return static_cast<u64>(emuGetReg(cpu, kGuestRdx, 4)) << 32 | emuGetReg(cpu, kGuestRax, 4); }

void setCr0(EmuCpu* cpu, u32 value) {
    const u64 old = cpu->cr0;
    cpu->cr0 = (cpu->cr0 & ~0xFFFFFFFFull) | value;
    if (((old ^ cpu->cr0) & kEmuCr0Pe) != 0) emuQueueEvent(cpu, kEmuEvPeChanged);
    if (((old ^ cpu->cr0) & kCr0Pg) != 0) emuQueueEvent(cpu, kEmuEvPgChanged);
}

// The 16-bit operand of the group forms that store a selector or word:
// a register takes the operand size (the operand was decoded at 16 bits),
// memory two bytes.
void storeWord(EmuCpu* cpu, const EmuOperand& rm, u32 value) {
    if (rm.regWidth != 0) return emuSetReg(cpu, rm.reg, emuOpBytes(cpu), value);
    emuWriteOperand(cpu, rm, 2, value);
}

void loadSystemSegment(EmuCpu* cpu, EmuSegCache* seg, u16 selector) {
    const u16 old = seg->selector;
    seg->selector = selector;
    if (emuLoadSegmentDescriptor(cpu, seg) != 0) {
        seg->selector = old;
        cpu->insnFaulted = 1;
        return;
    }
    seg->visibleSelector = selector;
}

// The descriptor of selector from the GDT or LDT without touching it
// (no accessed bit); false when the table does not hold it or the read
// failed (then insnFaulted tells whether it raised a fault).
bool peekDescriptor(EmuCpu* cpu, u16 selector, u8 out[8]) {
    const bool local = (selector & 4u) != 0;
    if (local && cpu->ldtr.loaded == 0) return false;
    const u64 base = local ? cpu->ldtr.base : cpu->gdtr.base;
    const u64 limit = local ? cpu->ldtr.effLimit : cpu->gdtr.limit;
    const u64 last = static_cast<u64>(selector >> 3) * 8 + 7;
    if (last > limit) return false;
    return emuReadLinear(cpu, base + last - 7, 8, out) == 0;
}

// VERR and VERW: ZF tells whether the selector names a segment that the
// current privilege may read (write); nothing is loaded.
void verify(EmuCpu* cpu, const EmuOperand& rm, bool write) {
    u32 v = 0;
    if (emuReadOperand(cpu, rm, 2, &v) != 0) return;
    const u16 selector = static_cast<u16>(v);
    u8 d[8] = {};
    bool ok = false;
    if ((selector & 0xFFFCu) != 0 && peekDescriptor(cpu, selector, d)) {
        const u32 type = d[5] & 0x1Fu;  // S and the type
        const u32 dpl = (d[5] >> 5) & 3u;
        const bool code = (type & 0x18u) == 0x18u;
        const bool data = (type & 0x18u) == 0x10u;
        const bool conforming = code && (type & 4u) != 0;
        const bool privileged = conforming || (dpl >= cpl(cpu) && dpl >= (selector & 3u));
        ok = privileged && (write ? data && (type & 2u) != 0 : data || (code && (type & 2u) != 0));
    }
    if (cpu->insnFaulted != 0) return;
    emuSetFlags(cpu, kFlagZf, ok ? kFlagZf : 0);
}

// LAR (0F 02) and LSL (0F 03): the access rights or the limit of the
// segment a selector names, when the current privilege may see it; ZF
// tells, and the destination keeps its value otherwise.
void accessRightsOrLimit(EmuCpu* cpu, u8 op) {
    u8 modrm = 0;
    if (modrmReg(cpu, &modrm) != 0) return;
    if (!protectedOn(cpu) || (cpu->eflags & kFlagVm) != 0) return emuInvalidOpcode(cpu);
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, 2, &rm) != 0) return;
    u32 v = 0;
    if (emuReadOperand(cpu, rm, 2, &v) != 0) return;
    const u16 selector = static_cast<u16>(v);
    const bool lar = op == 0x02;
    u8 d[8] = {};
    bool ok = false;
    if ((selector & 0xFFFCu) != 0 && peekDescriptor(cpu, selector, d)) {
        const u32 type = d[5] & 0x1Fu;  // S and the type
        const u32 dpl = (d[5] >> 5) & 3u;
        const bool conforming = (type & 0x1Cu) == 0x1Cu;
        // System types: TSS (available and busy) and LDT for both, the
        // call and task gates for LAR only.
        constexpr u32 kLslSystem = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 9 | 1u << 11;
        constexpr u32 kLarSystem = kLslSystem | 1u << 4 | 1u << 5 | 1u << 12;
        const bool typeOk = (type & 0x10u) != 0 || (((lar ? kLarSystem : kLslSystem) >> type) & 1u) != 0;
        ok = typeOk && (conforming || (dpl >= cpl(cpu) && dpl >= (selector & 3u)));
    }
    if (cpu->insnFaulted != 0) return;
    emuSetFlags(cpu, kFlagZf, ok ? kFlagZf : 0);
    if (!ok) return;
    const u32 high = static_cast<u32>(d[4]) | static_cast<u32>(d[5]) << 8 | static_cast<u32>(d[6]) << 16 |
                     static_cast<u32>(d[7]) << 24;
    u32 value = high & 0x00F0FF00u;
    if (!lar) {
        value = static_cast<u32>(d[0]) | static_cast<u32>(d[1]) << 8 | (high & 0x000F0000u);
        if ((high & (1u << 23)) != 0) value = value << 12 | 0xFFFu;
    }
    emuSetReg(cpu, emuModrmReg(modrm), emuOpBytes(cpu), value);
}

void group6(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    if (modrmReg(cpu, &modrm) != 0) return;
    const u32 sub = emuModrmReg(modrm);
    // /6 and /7 are no instruction; none is there in real mode or
    // virtual-8086 mode.
    if (sub >= 6 || !protectedOn(cpu) || (cpu->eflags & kFlagVm) != 0) return emuInvalidOpcode(cpu);
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, 2, &rm) != 0) return;
    if (sub == 0) return storeWord(cpu, rm, cpu->ldtr.visibleSelector);
    if (sub == 1) return storeWord(cpu, rm, cpu->tr.selector & 0xFFF8u);
    if (sub >= 4) return verify(cpu, rm, sub == 5);
    if (!emuPrivileged(cpu)) return;
    u32 v = 0;
    if (emuReadOperand(cpu, rm, 2, &v) != 0) return;
    loadSystemSegment(cpu, sub == 2 ? &cpu->ldtr : &cpu->tr, static_cast<u16>(v));
}

// RDTSCP: the counter as RDTSC gives it, ECX the TSC_AUX value of the
// MSR model (0 without one).
void rdtscp(EmuCpu* cpu) {
    if ((cpu->cr4 & kCr4Tsd) != 0 && protectedOn(cpu) && cpl(cpu) != 0) {
        emuFetchRewind(cpu);
        emuRaiseException(cpu, kVectorGp, 0, true);
        return;
    }
    u64 aux = 0;
    if (cpu->msrAccess == nullptr || !cpu->msrAccess(cpu->msrContext, cpu, kMsrTscAux, false, &aux)) aux = 0;
    setEdxEax(cpu, hwRdtsc() + cpu->tscOffset);
    cpu->gpr(kGuestRcx) = aux & 0xFFFFFFFFull;
}

// The register forms of group 7 that are instructions of their own.
void group7Register(EmuCpu* cpu, u8 modrm) {
    switch (modrm) {
    case 0xC1: return emuVmxInstruction(cpu, kEmuVmcall);
    case 0xC2: return emuVmxInstruction(cpu, kEmuVmlaunch);
    case 0xC3: return emuVmxInstruction(cpu, kEmuVmresume);
    case 0xC4: return emuVmxInstruction(cpu, kEmuVmxoff);
    case 0xD0:
    case 0xD1:
        // XGETBV and XSETBV exist once the guest enabled XSAVE; the
        // extended control registers are not kept here.
        if ((cpu->cr4 & kCr4Osxsave) != 0) return emuUnsupportedOpcode(cpu);
        return emuInvalidOpcode(cpu);
    case 0xF9: return rdtscp(cpu);
    // MONITOR, MWAIT, CLAC, STAC, the SVM instructions, SWAPGS and the
    // others are not offered by the emulated processor.
    default: return emuInvalidOpcode(cpu);
    }
}

void group7(EmuCpu* cpu, u8) {
    u8 modrm = 0;
    if (modrmReg(cpu, &modrm) != 0) return;
    const u32 sub = emuModrmReg(modrm);
    const bool reg = emuModrmIsReg(modrm);
    // The register forms of /0-/3, /5 and /7 are other instructions; /5
    // has no memory form.
    if (reg && sub != 4 && sub != 6) return group7Register(cpu, modrm);
    if (sub == 5) return emuInvalidOpcode(cpu);
    EmuOperand rm{};
    if (emuDecodeRm(cpu, modrm, 2, &rm) != 0) return;
    if (sub == 4) return storeWord(cpu, rm, static_cast<u32>(cpu->cr0));
    if (sub != 0 && sub != 1 && !emuPrivileged(cpu)) return;
    if (sub == 0 || sub == 1) {
        // Limit, then the base; a 16-bit operand stores its top byte too.
        const EmuTableReg& t = sub == 0 ? cpu->gdtr : cpu->idtr;
        u8 image[6] = {static_cast<u8>(t.limit),     static_cast<u8>(t.limit >> 8), static_cast<u8>(t.base),
                       static_cast<u8>(t.base >> 8), static_cast<u8>(t.base >> 16), static_cast<u8>(t.base >> 24)};
        emuWriteSegMem(cpu, rm.segment, rm.offset, 6, image);
        return;
    }
    if (sub == 2 || sub == 3) {
        u8 image[6] = {};
        if (emuReadSegMem(cpu, rm.segment, rm.offset, 6, image) != 0) return;
        u32 base = static_cast<u32>(image[2]) | static_cast<u32>(image[3]) << 8 | static_cast<u32>(image[4]) << 16 |
                   static_cast<u32>(image[5]) << 24;
        if (emuOpBytes(cpu) == 2) base &= 0xFFFFFF;
        EmuTableReg& t = sub == 2 ? cpu->gdtr : cpu->idtr;
        t.limit = static_cast<u16>(image[0] | image[1] << 8);
        t.base = base;
        return;
    }
    if (sub == 6) {
        // LMSW sets PE, MP, EM and TS but never clears PE.
        u32 v = 0;
        if (emuReadOperand(cpu, rm, 2, &v) != 0) return;
        const u32 cr0 = static_cast<u32>(cpu->cr0);
        setCr0(cpu, (cr0 & ~0xEu) | (v & 0xFu) | (cr0 & 1u));
        return;
    }
    // INVLPG: the emulator keeps no translations between accesses.
}

void movCr(EmuCpu* cpu, u8 op) {
    u8 modrm = 0;
    if (modrmReg(cpu, &modrm) != 0) return;
    // The mod field is ignored: the operand is always a register.
    const u32 n = emuModrmReg(modrm);
    const u32 r = modrm & 7u;
    const bool debug = op == 0x21 || op == 0x23;
    const bool toReg = op == 0x20 || op == 0x21;
    if (!debug && (n == 1 || n > 4)) return emuInvalidOpcode(cpu);
    if (!emuPrivileged(cpu)) return;
    if (debug) {
        if (toReg) {
            emuSetReg(cpu, r, 4, cpu->dr[n]);
        } else {
            cpu->dr[n] = emuGetReg(cpu, r, 4);
        }
        return;
    }
    if (toReg) {
        const u64 v = n == 0 ? cpu->cr0 : n == 2 ? cpu->cr2 : n == 3 ? cpu->cr3 : cpu->cr4;
        emuSetReg(cpu, r, 4, static_cast<u32>(v));
        return;
    }
    const u32 v = emuGetReg(cpu, r, 4);
    switch (n) {
    case 0: setCr0(cpu, v); return;
    case 2: cpu->cr2 = v; return;
    case 3: cpu->cr3 = v; return;
    default: cpu->cr4 = v; return;
    }
}

void msr(EmuCpu* cpu, u8 op) {
    if (!emuPrivileged(cpu)) return;
    const u32 number = emuGetReg(cpu, kGuestRcx, 4);
    const bool write = op == 0x30;
    u64 value = write ? edxEax(cpu) : 0;
    const bool modelled = cpu->msrAccess != nullptr && cpu->msrAccess(cpu->msrContext, cpu, number, write, &value);
    if (!modelled && number == kMsrTsc) {
        // Only EAX is taken, as the processor does for this MSR.
        if (write) {
            cpu->tscOffset = (value & 0xFFFFFFFFull) - hwRdtsc();
        } else {
            value = hwRdtsc() + cpu->tscOffset;
        }
    }
    if (!write) setEdxEax(cpu, value);
}

void rdtsc(EmuCpu* cpu, u8) {
    // CR4.TSD keeps the counter from ring 3.
    if ((cpu->cr4 & kCr4Tsd) != 0 && protectedOn(cpu) && cpl(cpu) != 0) {
        emuFetchRewind(cpu);
        emuRaiseException(cpu, kVectorGp, 0, true);
        return;
    }
    setEdxEax(cpu, hwRdtsc() + cpu->tscOffset);
}

void cpuidOp(EmuCpu* cpu, u8) {
    if (cpu->cpuid != nullptr) {
        cpu->cpuid(cpu->cpuidContext, cpu);
    } else {
        for (u32 n : kCpuidRegs) cpu->gpr(n) = 0;
    }
    clearUpperHalves(cpu);
}

void clts(EmuCpu* cpu, u8) {
    if (emuPrivileged(cpu)) cpu->cr0 &= ~kCr0Ts;
}

// HLT, INVD and WBINVD have nothing to do here once the privilege allows them:
// the run loop goes on with the next instruction. A HLT's listeners (the
// runner) may take the halt instead.
void hlt(EmuCpu* cpu, u8) {
    if (!emuPrivileged(cpu)) return;
    u8 unused = 0;
    emuCallHandlers(&cpu->haltHandlers, cpu, &unused);
}
void wbinvd(EmuCpu* cpu, u8) { emuPrivileged(cpu); }

template <u32 OpBytes>
__attribute__((always_inline)) inline void inOut(EmuCpu* cpu, u8 op) {
    const u32 size = (op & 1u) != 0 ? OpBytes : 1;
    u32 port = emuGetReg(cpu, kGuestRdx, 2);
    if (op < 0xEC && emuFetchImm(cpu, 1, &port) != 0) return;
    if (!emuIoAllowed(cpu, static_cast<u16>(port), size)) return;
    const bool out = (op & 2u) != 0;
    if (out) {
        emuPortOut(cpu, static_cast<u16>(port), size, emuGetReg(cpu, kGuestRax, size));
        return;
    }
    u32 v = 0;
    if (emuPortIn(cpu, static_cast<u16>(port), size, &v) == 0) emuSetReg(cpu, kGuestRax, size, v);
}

}  // namespace

bool emuPrivileged(EmuCpu* cpu) {
    if (!protectedOn(cpu) || cpl(cpu) == 0) return true;
    emuFetchRewind(cpu);
    emuRaiseException(cpu, kVectorGp, 0, true);
    return false;
}

bool emuIfChangeAllowed(EmuCpu* cpu) {
    const u32 iopl = (cpu->eflags & kFlagIopl) >> 12;
    if (!protectedOn(cpu) || cpl(cpu) <= iopl) return true;
    emuFetchRewind(cpu);
    emuRaiseException(cpu, kVectorGp, 0, true);
    return false;
}

bool emuV86IoplAllows(EmuCpu* cpu) {
    if (!emuInV86(cpu) || (cpu->eflags & kFlagIopl) == kFlagIopl) return true;
    emuFetchRewind(cpu);
    emuRaiseException(cpu, kVectorGp, 0, true);
    return false;
}

bool emuIoAllowedProtected(EmuCpu* cpu, u16 port, u32 size) {
    const u32 iopl = (cpu->eflags & kFlagIopl) >> 12;
    if ((cpu->eflags & kFlagVm) == 0 && cpl(cpu) <= iopl) return true;
    // The TSS's permission bitmap: every bit of the access must be clear.
    u16 mapBase = 0;
    u16 bits = 0xFFFF;
    bool ok = cpu->tr.effLimit >= kTssIoMapBase + 1 &&
              emuReadLinear(cpu, cpu->tr.base + kTssIoMapBase, 2, &mapBase) == 0;
    const u64 at = static_cast<u64>(mapBase) + port / 8;
    ok = ok && at + 1 <= cpu->tr.effLimit && emuReadLinear(cpu, cpu->tr.base + at, 2, &bits) == 0;
    if (cpu->insnFaulted != 0) return false;
    const u32 mask = ((1u << size) - 1) << (port & 7u);
    if (ok && (bits & mask) == 0) return true;
    emuFetchRewind(cpu);
    emuRaiseException(cpu, kVectorGp, 0, true);
    return false;
}

void emuOpSystem(EmuCpu* cpu, u8 op) {
    switch (op) {
    case 0x00: return group6(cpu, op);
    case 0x01: return group7(cpu, op);
    case 0x02:
    case 0x03: return accessRightsOrLimit(cpu, op);
    case 0x06: return clts(cpu, op);
    case 0x08:
    case 0x09: return wbinvd(cpu, op);
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: return movCr(cpu, op);
    case 0x30:
    case 0x32: return msr(cpu, op);
    case 0x31: return rdtsc(cpu, op);
    case 0xA2: return cpuidOp(cpu, op);
    default: return emuUnsupportedOpcode(cpu);
    }
}

template <u32 OpBytes, u32 AddrBytes>
void emuOpInOut(EmuCpu* cpu, u8 op) {
    inOut<OpBytes>(cpu, op);
}

// INT1 (ICEBP) raises #DB as a trap behind the instruction, without the
// gate-privilege check of INT n.
void emuOpInt1(EmuCpu* cpu, u8) { emuQueueInterrupt(cpu, kVectorDb, 0); }
void emuOpHlt(EmuCpu* cpu, u8 op) { hlt(cpu, op); }

EMU_SIZED_INSTANCES(emuOpInOut, u8);
