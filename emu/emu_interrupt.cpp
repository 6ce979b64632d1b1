// Far transfers, software interrupts, IRET and the delivery of interrupts
// and exceptions into the guest: through the vector table in real mode,
// through 32-bit interrupt and trap gates in protected mode (with the
// stack switch of an inner-privilege handler). What lies beyond that model
// (call gates, task gates, virtual-8086 returns) stops only the OS.
#include "emu/emu_decode.h"
#include "emu/emu_interrupt.h"
#include "emu/emu_ops.h"
#include "kernel/error.h"

namespace {

constexpr u32 kLocTripleFault = 0x0A656001;
constexpr u32 kLocLongModeDelivery = 0x0A656002;
constexpr u32 kLocGateKind = 0x0A656003;

constexpr u64 kCr0Pe = 1;
constexpr u32 kVectorDf = 8;
constexpr u32 kVectorTs = 10;
constexpr u32 kVectorNp = 11;
constexpr u32 kTimerVector = 8;
constexpr u32 kTimerStormLimit = 1200;
constexpr u32 kIretRealKeep = 0x1A0000;   // VM, VIF, VIP
constexpr u32 kIretRealTake = 0x257FD5;
constexpr u32 kFlagsFixedOff = 0xFFFF7FD7;  // bits 3, 5 and 15 read 0
constexpr u32 kFlagAc = 1u << 18;

bool peOn(const EmuCpu* cpu) { return (cpu->cr0 & kCr0Pe) != 0; }
u32 cpl(const EmuCpu* cpu) { return cpu->cs.visibleSelector & 3u; }

u32 word(const u8* b) { return static_cast<u32>(b[0]) | static_cast<u32>(b[1]) << 8; }

// Interrupt entry: IF (interrupt gates and real mode), TF, NT, RF, VM and,
// in real mode, AC are cleared; IF through its change handlers.
void enterFlags(EmuCpu* cpu, bool clearIf, bool real) {
    u32 clear = kFlagTf | kFlagNt | kFlagRf | kFlagVm;
    if (real) clear |= kFlagAc;
    cpu->eflags = ((cpu->eflags & ~clear) | 2) & kFlagsFixedOff;
    if (clearIf && (cpu->eflags & kFlagIf) != 0) emuSetGuestIf(cpu, 0);
}

// The guest's flags after IRET, POPF-like, with the IF change.
void setFlags(EmuCpu* cpu, u32 value) {
    const u32 old = cpu->eflags;
    cpu->eflags = (value & ~kFlagIf) | (old & kFlagIf);
    const u8 newIf = (value & kFlagIf) != 0 ? 1 : 0;
    if (newIf != ((old & kFlagIf) != 0 ? 1 : 0)) emuSetGuestIf(cpu, newIf);
}

// The register file parts a failed delivery or return puts back.
struct Saved {
    u64 esp;
    u64 rip;
    u32 eflags;
    EmuSegCache cs;
    EmuSegCache ss;
    u32 deliveries;
};
Saved save(EmuCpu* cpu) { return Saved{cpu->gpr(kGuestRsp), cpu->rip(), cpu->eflags, cpu->cs, cpu->ss, cpu->deliveries}; }
// Unless the failure itself was delivered as an exception meanwhile.
void restore(EmuCpu* cpu, const Saved& s) {
    if (cpu->deliveries != s.deliveries) return;
    cpu->gpr(kGuestRsp) = s.esp;
    cpu->rip() = s.rip;
    cpu->eflags = s.eflags;
    cpu->cs = s.cs;
    cpu->ss = s.ss;
}

u32 deliverReal(EmuCpu* cpu, u32 vector) {
    const Saved s = save(cpu);
    const u32 flags = cpu->eflags;
    u8 entry[4] = {};
    u32 error = emuPush(cpu, 2, flags & 0xFFFF);
    if (error == 0) error = emuPush(cpu, 2, cpu->cs.visibleSelector);
    if (error == 0) error = emuPush(cpu, 2, static_cast<u32>(cpu->rip()) & 0xFFFF);
    if (error == 0) error = emuReadLinear(cpu, cpu->idtr.base + static_cast<u64>(vector) * 4, 4, entry);
    if (error != 0) {
        restore(cpu, s);
        return 0;
    }
    enterFlags(cpu, true, true);
    cpu->rip() = word(entry);
    ++cpu->deliveries;
    emuLoadCs(cpu, static_cast<u16>(word(entry + 2)));
    return 1;
}

// The ring-n stack of the current 32-bit TSS.
u32 tssStack(EmuCpu* cpu, u32 ring, u32* esp, u16* ss) {
    u8 b[8] = {};
    const u64 at = 4 + 8ull * ring;
    if (at + 7 > cpu->tr.effLimit) {
        emuRaiseException(cpu, kVectorTs, cpu->tr.visibleSelector & 0xFFFCu, true);
        return errSet(kErrGuestAddress, kLocGateKind, ring);
    }
    if (const u32 e = emuReadLinear(cpu, cpu->tr.base + at, 8, b); e != 0) return e;
    *esp = word(b) | word(b + 2) << 16;
    *ss = static_cast<u16>(word(b + 4));
    return 0;
}

u32 deliverProtected(EmuCpu* cpu, u32 vector, bool hasError, u32 errorCode, bool software) {
    u8 gate[8] = {};
    const u64 last = static_cast<u64>(vector) * 8 + 7;
    if (last > cpu->idtr.limit) {
        emuRaiseException(cpu, kVectorGp, vector * 8 + 2, true);
        return 0;
    }
    if (emuReadLinear(cpu, cpu->idtr.base + last - 7, 8, gate) != 0) return 0;
    const u32 type = gate[5] & 0x1Fu;
    // 32-bit interrupt (0E) and trap (0F) gates; task and 16-bit gates are
    // beyond this emulator.
    if (type != 0x0E && type != 0x0F) {
        emuQueueEvent(cpu, kEmuEvNotInterruptGate);
        return 0;
    }
    const u32 gateDpl = (gate[5] >> 5) & 3u;
    if (software && gateDpl < cpl(cpu)) {
        emuRaiseException(cpu, kVectorGp, vector * 8 + 2, true);
        return 0;
    }
    if ((gate[5] & 0x80) == 0) {
        emuRaiseException(cpu, kVectorNp, vector * 8 + 2, true);
        return 0;
    }
    const u16 selector = static_cast<u16>(word(gate + 2));
    const u32 offset = word(gate) | word(gate + 6) << 16;
    u8 d[8] = {};
    if (emuReadDescriptor(cpu, selector, d) != 0) return 0;
    const u32 targetDpl = (d[5] >> 5) & 3u;
    const Saved s = save(cpu);
    const u32 flags = cpu->eflags & 0x00FCFFFF;
    const u32 oldSs = cpu->ss.visibleSelector;
    const u32 oldEsp = emuGetReg(cpu, kGuestRsp, 4);
    const u32 oldCs = cpu->cs.visibleSelector;
    const bool inner = targetDpl < cpl(cpu);
    u32 error = 0;
    if (inner) {
        u32 esp = 0;
        u16 ss = 0;
        error = tssStack(cpu, targetDpl, &esp, &ss);
        if (error == 0) error = emuLoadSreg(cpu, &cpu->ss, ss);
        if (error == 0) {
            emuSetReg(cpu, kGuestRsp, 4, esp);
            error = emuPush(cpu, 4, oldSs);
        }
        if (error == 0) error = emuPush(cpu, 4, oldEsp);
    }
    if (error == 0) error = emuPush(cpu, 4, flags);
    if (error == 0) error = emuPush(cpu, 4, oldCs);
    if (error == 0) error = emuPush(cpu, 4, static_cast<u32>(cpu->rip()));
    if (error == 0 && hasError) error = emuPush(cpu, 4, errorCode);
    if (error != 0) {
        restore(cpu, s);
        return 0;
    }
    enterFlags(cpu, type == 0x0E, false);
    cpu->rip() = offset;
    ++cpu->deliveries;
    // The handler runs at the target's privilege.
    emuLoadCs(cpu, static_cast<u16>((selector & 0xFFFCu) | targetDpl));
    return 1;
}

u32 deliver(EmuCpu* cpu, u32 vector, bool hasError, u32 errorCode, bool software) {
    switch (emuGetCpuMode(cpu)) {
        case kEmuModeReal: return deliverReal(cpu, vector);
        case kEmuModeProtected:
        case kEmuModePaged: return deliverProtected(cpu, vector, hasError, errorCode, software);
        case kEmuModeLongVmx:
        case kEmuModeLongSvm: emuStopGuest(cpu, kErrEmuUnsupported, kLocLongModeDelivery, vector); return 0;
        default: emuQueueEvent(cpu, kEmuEvUnrestrictedInt); return 0;
    }
}

// ---- Instructions -------------------------------------------------------------------------

u32 readFarPointer(EmuCpu* cpu, u32* offset, u16* selector) {
    if (const u32 e = emuFetchImm(cpu, emuOpBytes(cpu), offset); e != 0) return e;
    u32 sel = 0;
    const u32 e = emuFetchImm(cpu, 2, &sel);
    *selector = static_cast<u16>(sel);
    return e;
}

// Far targets that are not code segments (call gates, TSS, task gates)
// are beyond this emulator: only the OS stops.
bool farTargetSupported(EmuCpu* cpu, u16 selector) {
    if (!peOn(cpu) || emuGetCpuMode(cpu) == kEmuModeUnrestricted || (selector & 0xFFF8u) == 0) return true;
    const bool local = (selector & 4) != 0;
    const u64 base = local ? cpu->ldtr.base : cpu->gdtr.base;
    const u64 limit = local ? cpu->ldtr.effLimit : cpu->gdtr.limit;
    const u64 at = static_cast<u64>(selector >> 3) * 8;
    if (at + 7 > limit) {
        emuRaiseException(cpu, kVectorGp, selector & 0xFFFCu, true);
        return false;
    }
    u8 access = 0;
    if (emuReadLinear(cpu, base + at + 5, 1, &access) != 0) return false;
    if ((access & 0x18u) == 0x18u) return true;
    emuUnsupportedOpcode(cpu);
    return false;
}

// IP and the stack change only once CS is loaded: a failed load is a
// fault on this instruction.
void farJump(EmuCpu* cpu, u32 offset, u16 selector) {
    if (!farTargetSupported(cpu, selector)) return;
    emuLoadCs(cpu, selector);
    if (cpu->insnFaulted != 0) return;
    cpu->rip() = offset & emuWidthMask(emuOpBytes(cpu));
    emuFetchRewind(cpu);
    emuQueueEvent(cpu, kEmuEvJump);
}

void farCall(EmuCpu* cpu, u32 offset, u16 selector) {
    if (!farTargetSupported(cpu, selector)) return;
    const u32 bytes = emuOpBytes(cpu);
    const u32 sp = emuGetReg(cpu, kGuestRsp, 4);
    if (emuPush(cpu, bytes, cpu->cs.visibleSelector) != 0) return;
    if (emuPush(cpu, bytes, emuNextIp(cpu) & emuWidthMask(bytes)) != 0) {
        emuSetReg(cpu, kGuestRsp, 4, sp);
        return;
    }
    farJump(cpu, offset, selector);
}

void retFar(EmuCpu* cpu, u32 release) {
    const u32 bytes = emuOpBytes(cpu);
    u32 ip = 0;
    u32 sel = 0;
    if (emuPeekStack(cpu, 0, bytes, &ip) != 0 || emuPeekStack(cpu, bytes, bytes, &sel) != 0) return;
    const u16 selector = static_cast<u16>(sel);
    const bool outer = peOn(cpu) && (selector & 3u) > cpl(cpu);
    u32 outerEsp = 0;
    u32 outerSs = 0;
    if (outer && (emuPeekStack(cpu, 2 * bytes + release, bytes, &outerEsp) != 0 ||
                  emuPeekStack(cpu, 3 * bytes + release, bytes, &outerSs) != 0))
        return;
    if (!farTargetSupported(cpu, selector)) return;
    emuLoadCs(cpu, selector);
    if (cpu->insnFaulted != 0) return;
    emuSetStackPointer(cpu, emuStackPointer(cpu) + 2 * bytes + release);
    cpu->rip() = ip & emuWidthMask(bytes);
    emuFetchRewind(cpu);
    if (outer) {
        if (emuLoadSreg(cpu, &cpu->ss, static_cast<u16>(outerSs)) != 0) return;
        emuSetReg(cpu, kGuestRsp, cpu->ss.defaultBig != 0 ? 4 : 2, outerEsp + release);
    }
    emuQueueEvent(cpu, kEmuEvJump);
}

void softwareInterrupt(EmuCpu* cpu, u32 vector) {
    u32 record = vector;
    if (emuCallHandlers(&cpu->swIntHandlers, cpu, &record) == kEmuHandled) return;
    emuQueueInterrupt(cpu, record & 0xFF, kEmuIntKindSoftware);
}

void iret(EmuCpu* cpu) {
    const u32 bytes = emuOpBytes(cpu);
    const u32 mode = emuGetCpuMode(cpu);
    if (mode == kEmuModeLongVmx || mode == kEmuModeLongSvm) return emuUnsupportedOpcode(cpu);
    u32 ip = 0, sel = 0, flags = 0;
    if (emuPeekStack(cpu, 0, bytes, &ip) != 0 || emuPeekStack(cpu, bytes, bytes, &sel) != 0 ||
        emuPeekStack(cpu, 2 * bytes, bytes, &flags) != 0)
        return;
    const u16 selector = static_cast<u16>(sel);
    if (mode == kEmuModeReal) {
        emuLoadCs(cpu, selector);
        emuSetStackPointer(cpu, emuStackPointer(cpu) + 3 * bytes);
        const u32 value = bytes == 4 ? (flags & kIretRealTake) | (cpu->eflags & kIretRealKeep)
                                     : (cpu->eflags & 0xFFFF0000u) | flags;
        setFlags(cpu, (value | 2) & kFlagsFixedOff);
        cpu->rip() = ip & emuWidthMask(bytes);
    } else {
        // 16-bit IRET, nested tasks and returns to virtual-8086 mode are
        // beyond this emulator.
        if (bytes != 4 || (cpu->eflags & kFlagNt) != 0 || ((flags & kFlagVm) != 0 && cpl(cpu) == 0))
            return emuUnsupportedOpcode(cpu);
        const bool outer = (selector & 3u) > cpl(cpu);
        if ((selector & 3u) < cpl(cpu)) {
            emuRaiseException(cpu, kVectorGp, selector & 0xFFFCu, true);
            return;
        }
        u32 outerEsp = 0, outerSs = 0;
        if (outer && (emuPeekStack(cpu, 12, 4, &outerEsp) != 0 || emuPeekStack(cpu, 16, 4, &outerSs) != 0)) return;
        if (!farTargetSupported(cpu, selector)) return;
        // IOPL changes only at ring 0, IF only at or below IOPL; VM, VIF
        // and VIP are not taken here.
        u32 keep = kFlagVm | (1u << 19) | (1u << 20);
        const u32 iopl = (cpu->eflags & kFlagIopl) >> 12;
        if (cpl(cpu) != 0) keep |= kFlagIopl;
        if (cpl(cpu) > iopl) keep |= kFlagIf;
        const u32 value = (flags & ~keep) | (cpu->eflags & keep);
        emuLoadCs(cpu, selector);
        if (cpu->insnFaulted != 0) return;
        emuSetStackPointer(cpu, emuStackPointer(cpu) + 12);
        setFlags(cpu, (value | 2) & kFlagsFixedOff);
        cpu->rip() = ip;
        if (outer) {
            if (emuLoadSreg(cpu, &cpu->ss, static_cast<u16>(outerSs)) != 0) return;
            emuSetReg(cpu, kGuestRsp, 4, outerEsp);
        }
    }
    emuFetchRewind(cpu);
    emuQueueEvent(cpu, kEmuEvJump);
}

}  // namespace

void emuDeliverPendingHook(EmuCpu* cpu) { emuDeliverPending(cpu); }

void emuRaiseExceptionHook(EmuCpu* cpu, u32 vector, u32 errorCode, bool hasErrorCode) {
    // A fault while delivering a fault is a double fault; one more stops
    // the OS (the processor would shut down).
    if (cpu->deliveryDepth >= 2) {
        emuStopGuest(cpu, kErrEmuUnsupported, kLocTripleFault, vector, errorCode);
        return;
    }
    if (cpu->deliveryDepth == 1) {
        vector = kVectorDf;
        errorCode = 0;
        hasErrorCode = true;
    }
    ++cpu->deliveryDepth;
    // Real-mode exceptions push no error code.
    const bool real = emuGetCpuMode(cpu) == kEmuModeReal;
    deliver(cpu, vector, hasErrorCode && !real, errorCode, false);
    --cpu->deliveryDepth;
    cpu->insnFaulted = 1;
}

void emuLoadCs(EmuCpu* cpu, u16 selector) {
    EmuSegCache* cs = &cpu->cs;
    cs->selector = selector;
    const u32 mode = emuGetCpuMode(cpu);
    const bool real = mode == kEmuModeReal;
    if (mode == kEmuModeUnrestricted) {
        // The virtual CPU keeps the base.
    } else if (real == peOn(cpu)) {
        // CR0.PE changed since the mode was set: the run loop switches the
        // mode and loads CS again.
        emuQueueEvent(cpu, kEmuEvModeCheck);
        cs->loaded = 1;
    } else if (emuLoadSegmentDescriptor(cpu, cs) != 0) {
        return;
    }
    cs->visibleSelector = selector;
    emuQueueEvent(cpu, kEmuEvCsLoaded);
}

u32 emuDeliverInterrupt(EmuCpu* cpu, u32 vector) { return deliver(cpu, vector, false, 0, false); }

u32 emuDeliverPending(EmuCpu* cpu) {
    u32 result = 0;
    u32 vector = 0;
    u8 kind = 0;
    if (emuTakeInterrupt(cpu, &vector, &kind))
        result = deliver(cpu, vector, false, 0, kind == kEmuIntKindSoftware);
    if (cpu->intPending == 0 || (cpu->eflags & kFlagIf) == 0 || cpu->acceptInterrupt == nullptr) return result;
    cpu->intPending = 0;
    // Bounded: the controller hands out each vector once per request.
    for (u32 i = 0; i < 256; ++i) {
        const u32 v = cpu->acceptInterrupt(cpu->acceptContext, cpu);
        if (v == 0) break;
        if (v == kTimerVector && ++cpu->timerIntCount > kTimerStormLimit) emuQueueEvent(cpu, kEmuEvTimerStorm);
        result = deliver(cpu, v, false, 0, false);
        // A delivery clears IF: the next vector waits for the guest's STI.
        if ((cpu->eflags & kFlagIf) == 0) break;
    }
    return result;
}

void emuSignalInterrupt(EmuCpu* cpu) {
    cpu->intPending = 1;
    emuDeliverPending(cpu);
}

void emuOpFarJmp(EmuCpu* cpu, u8) {
    u32 offset = 0;
    u16 selector = 0;
    if (readFarPointer(cpu, &offset, &selector) == 0) farJump(cpu, offset, selector);
}

void emuOpFarCall(EmuCpu* cpu, u8) {
    u32 offset = 0;
    u16 selector = 0;
    if (readFarPointer(cpu, &offset, &selector) == 0) farCall(cpu, offset, selector);
}

void emuFarIndirect(EmuCpu* cpu, bool call, const EmuOperand& pointer) {
    const u32 bytes = emuOpBytes(cpu);
    u8 b[6] = {};
    if (emuReadSegMem(cpu, pointer.segment, pointer.offset, bytes + 2, b) != 0) return;
    const u32 offset = bytes == 4 ? word(b) | word(b + 2) << 16 : word(b);
    const u16 selector = static_cast<u16>(word(b + bytes));
    if (call) {
        farCall(cpu, offset, selector);
    } else {
        farJump(cpu, offset, selector);
    }
}

void emuOpRetFar(EmuCpu* cpu, u8 op) {
    u32 release = 0;
    if (op == 0xCA && emuFetchImm(cpu, 2, &release) != 0) return;
    retFar(cpu, release);
}

void emuOpInt(EmuCpu* cpu, u8 op) {
    u32 vector = kVectorBp;
    if (op == 0xCD && emuFetchImm(cpu, 1, &vector) != 0) return;
    if (op == 0xCE) {
        if ((cpu->eflags & kFlagOf) == 0) return;
        vector = kVectorOf;
    }
    softwareInterrupt(cpu, vector);
}

void emuOpIret(EmuCpu* cpu, u8) { iret(cpu); }
