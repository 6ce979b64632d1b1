// Far transfers, software interrupts, IRET and the delivery of interrupts
// and exceptions into the guest: through the vector table in real mode,
// through 32-bit interrupt and trap gates in protected mode (with the
// stack switch of an inner-privilege handler, also out of virtual-8086
// mode); far transfers through call gates and the return to virtual-8086
// mode. Task gates and task switches are beyond this model and stop only
// the OS.
#include "emu/emu_decode.h"
#include "emu/emu_interrupt.h"
#include "emu/emu_ops.h"
#include "kernel/error.h"

namespace {

constexpr u32 kLocTripleFault = 0x0A656001;
constexpr u32 kLocLongModeDelivery = 0x0A656002;
constexpr u32 kLocGateKind = 0x0A656003;

constexpr u32 kVectorDf = 8;
constexpr u32 kVectorTs = 10;
constexpr u32 kVectorNp = 11;
constexpr u32 kTimerVector = 8;
constexpr u32 kTimerStormLimit = 1200;
constexpr u32 kIretRealKeep = 0x1A0000;  // VM, VIF, VIP
constexpr u32 kIretRealTake = 0x257FD5;
constexpr u32 kFlagsFixedOff = 0xFFFF7FD7;  // bits 3, 5 and 15 read 0
constexpr u32 kFlagAc = 1u << 18;
// System descriptor types (S clear), and the IDT bit of an error code.
constexpr u32 kTss16Available = 0x01;
constexpr u32 kTss16Busy = 0x03;
constexpr u32 kTaskGate = 0x05;
constexpr u32 kTss32Available = 0x09;
constexpr u32 kTss32Busy = 0x0B;
constexpr u32 kIntGate16 = 0x06;
constexpr u32 kTrapGate16 = 0x07;
constexpr u32 kIntGate32 = 0x0E;
constexpr u32 kTrapGate32 = 0x0F;
constexpr u32 kErrorCodeIdt = 2;
constexpr u8 kDescGranular = 1u << 7;  // in descriptor byte 6
constexpr u64 kRealModeCodeLimit = 0xFFFF;

bool peOn(const EmuCpu* cpu) { return (cpu->cr0 & kEmuCr0Pe) != 0; }
bool v86(const EmuCpu* cpu) { return emuInV86(cpu); }
// Virtual-8086 code runs at privilege 3 whatever its CS.
u32 cpl(const EmuCpu* cpu) { return v86(cpu) ? 3u : cpu->cs.visibleSelector & 3u; }
bool descriptorsApply(EmuCpu* cpu) { return peOn(cpu) && !v86(cpu) && emuGetCpuMode(cpu) != kEmuModeUnrestricted; }
void raiseGp(EmuCpu* cpu, u32 code) { emuRaiseException(cpu, kVectorGp, code, true); }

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
Saved save(EmuCpu* cpu) {
    return Saved{cpu->gpr(kGuestRsp), cpu->rip(), cpu->eflags, cpu->cs, cpu->ss, cpu->deliveries};
}
// Unless the failure itself was delivered as an exception meanwhile.
void restore(EmuCpu* cpu, const Saved& s) {
    if (cpu->deliveries != s.deliveries) return;
    cpu->gpr(kGuestRsp) = s.esp;
    cpu->rip() = s.rip;
    cpu->eflags = s.eflags;
    cpu->cs = s.cs;
    cpu->ss = s.ss;
}

// Whether a far transfer's limit check applies: not to the unrestricted
// guest's CS (the virtual CPU keeps it) nor to one the mode check is still
// to reload.
bool codeLimitKnown(EmuCpu* cpu) {
    const u32 mode = emuGetCpuMode(cpu);
    return mode != kEmuModeUnrestricted && (mode == kEmuModeReal) != peOn(cpu);
}

// After the load of CS by a return: true when offset lies within the new
// segment's limit, else the return is undone to s and #GP(0) raised on its
// instruction.
bool targetWithinCs(EmuCpu* cpu, u32 offset, const Saved& s) {
    if (!codeLimitKnown(cpu) || emuCodeOffsetValid(cpu, offset)) return true;
    restore(cpu, s);
    emuCodeOffsetFault(cpu);
    return false;
}

// The byte-granular limit of descriptor d.
u64 descriptorLimit(const u8 d[8]) {
    const u64 limit = word(d) | static_cast<u64>(d[6] & 0xFu) << 16;
    return (d[6] & kDescGranular) != 0 ? limit << 12 | 0xFFF : limit;
}

// Before a far JMP or CALL to the code segment of descriptor d (a 64 KB
// real-mode segment where no descriptor applies) pushes or loads anything:
// true when offset lies within its limit, else #GP(0) was raised.
bool jumpTargetWithin(EmuCpu* cpu, const u8 d[8], u32 offset) {
    if (!codeLimitKnown(cpu)) return true;
    const u64 limit = descriptorsApply(cpu) ? descriptorLimit(d) : kRealModeCodeLimit;
    if (offset <= limit) return true;
    emuCodeOffsetFault(cpu);
    return false;
}

// The vector table's 6-byte frame (FLAGS, CS, IP) and the entry's IP from
// the table at tableBase; *selector is the entry's CS. 0, or an error with
// nothing changed.
u32 realFrame(EmuCpu* cpu, u64 tableBase, u32 vector, u16* selector) {
    const Saved s = save(cpu);
    const u32 flags = cpu->eflags;
    u8 entry[4] = {};
    u32 error = emuPush(cpu, 2, flags & 0xFFFF);
    if (error == 0) error = emuPush(cpu, 2, cpu->cs.visibleSelector);
    if (error == 0) error = emuPush(cpu, 2, static_cast<u32>(cpu->rip()) & 0xFFFF);
    if (error == 0) error = emuReadLinear(cpu, tableBase + static_cast<u64>(vector) * 4, 4, entry);
    if (error != 0) {
        restore(cpu, s);
        return error;
    }
    enterFlags(cpu, true, true);
    cpu->rip() = word(entry);
    ++cpu->deliveries;
    *selector = static_cast<u16>(word(entry + 2));
    return 0;
}

u32 deliverReal(EmuCpu* cpu, u32 vector) {
    u16 selector = 0;
    if (realFrame(cpu, cpu->idtr.base, vector, &selector) != 0) return 0;
    emuLoadCs(cpu, selector);
    return 1;
}

// A data segment register the handler must load before use: unusable to
// the emulator and, through its rights, to the virtual CPUs.
void nullSegment(EmuSegCache* seg) {
    seg->selector = 0;
    seg->visibleSelector = 0;
    seg->loaded = 0;
    seg->present = 0;
    seg->accessRights = 0;
    seg->base = 0;
    seg->limit = 0;
    seg->effLimit = 0;
}

// A return to an outer level: ES, DS, FS and GS that hold a data or
// non-conforming code segment more privileged than the new level become
// null, so that the outer code cannot use them.
void dropPrivilegedData(EmuCpu* cpu) {
    const u32 level = cpu->cs.visibleSelector & 3u;
    EmuSegCache* data[4] = {&cpu->es, &cpu->ds, &cpu->fs, &cpu->gs};
    for (EmuSegCache* seg : data) {
        const u32 type = seg->accessRights & 0x1Fu;  // S and the type
        const bool dataOrPlainCode = (type & 0x10u) != 0 && (type & 0x1Cu) != 0x1Cu;
        if ((seg->visibleSelector & 0xFFFCu) != 0 && dataOrPlainCode && seg->dpl < level) nullSegment(seg);
    }
}

// The ring-n stack of the current TSS in its layout: ESP and SS at 4 + 8n
// in a 32-bit TSS, SP and SS at 2 + 4n in a 16-bit one (the upper half of
// ESP then 0). A field past the TSS's limit is #TS(TSS).
struct __attribute__((packed)) Tss32Stack {
    u32 esp;
    u16 ss;
};
struct __attribute__((packed)) Tss16Stack {
    u16 sp;
    u16 ss;
};
static_assert(sizeof(Tss32Stack) == 6 && sizeof(Tss16Stack) == 4, "TSS stack fields");
constexpr u32 kTss32StackAt = 4;
constexpr u32 kTss16StackAt = 2;
constexpr u16 kSegAttrTypeMask = 0xF;

u32 tssStack(EmuCpu* cpu, u32 ring, u32* esp, u16* ss) {
    const u32 type = cpu->tr.accessRights & kSegAttrTypeMask;
    const bool small = type == kTss16Available || type == kTss16Busy;
    const u64 at = small ? kTss16StackAt + 4ull * ring : kTss32StackAt + 8ull * ring;
    const u32 bytes = small ? sizeof(Tss16Stack) : sizeof(Tss32Stack);
    if (at + bytes - 1 > cpu->tr.effLimit) {
        emuRaiseException(cpu, kVectorTs, cpu->tr.visibleSelector & 0xFFFCu, true);
        return errSet(kErrGuestAddress, kLocGateKind, ring);
    }
    if (small) {
        Tss16Stack f{};
        if (const u32 e = emuReadLinear(cpu, cpu->tr.base + at, bytes, &f); e != 0) return e;
        *esp = f.sp;
        *ss = f.ss;
        return 0;
    }
    Tss32Stack f{};
    if (const u32 e = emuReadLinear(cpu, cpu->tr.base + at, bytes, &f); e != 0) return e;
    *esp = f.esp;
    *ss = f.ss;
    return 0;
}

// What the IDT entry of vector is for a delivery: an interrupt or trap
// gate of 16 or 32 bits (its bytes in gate) that is present and, for INT n,
// INT3 and INTO, no more privileged than the code; or the fault its checks
// raise (error code: the entry, with the IDT bit); task gates and every
// other type are beyond this emulator.
enum class GateCheck { Taken, Gp, Np, NotInterruptGate, ReadFailed };
GateCheck gateOf(EmuCpu* cpu, u32 vector, bool software, u8 gate[8]) {
    const u64 last = static_cast<u64>(vector) * 8 + 7;
    if (last > cpu->idtr.limit) return GateCheck::Gp;
    if (emuReadLinear(cpu, cpu->idtr.base + last - 7, 8, gate) != 0) return GateCheck::ReadFailed;
    const u32 type = gate[5] & 0x1Fu;
    if (type != kIntGate16 && type != kTrapGate16 && type != kIntGate32 && type != kTrapGate32)
        return GateCheck::NotInterruptGate;
    const u32 gateDpl = (gate[5] >> 5) & 3u;
    if (software && gateDpl < cpl(cpu)) return GateCheck::Gp;
    if ((gate[5] & 0x80) == 0) return GateCheck::Np;
    return GateCheck::Taken;
}
void raiseGateFault(EmuCpu* cpu, GateCheck check, u32 vector) {
    emuRaiseException(cpu, check == GateCheck::Np ? kVectorNp : kVectorGp, vector * 8 + kErrorCodeIdt, true);
}

u32 deliverProtected(EmuCpu* cpu, u32 vector, bool hasError, u32 errorCode, bool software) {
    u8 gate[8] = {};
    const GateCheck check = gateOf(cpu, vector, software, gate);
    if (check == GateCheck::NotInterruptGate) emuQueueEvent(cpu, kEmuEvNotInterruptGate);
    if (check == GateCheck::Gp || check == GateCheck::Np) raiseGateFault(cpu, check, vector);
    if (check != GateCheck::Taken) return 0;
    const u32 type = gate[5] & 0x1Fu;
    // A 16-bit gate pushes words and takes a 16-bit offset.
    const bool wide = type == kIntGate32 || type == kTrapGate32;
    const u32 bytes = wide ? 4 : 2;
    const u16 selector = static_cast<u16>(word(gate + 2));
    const u32 offset = wide ? word(gate) | word(gate + 6) << 16 : word(gate);
    u8 d[8] = {};
    if (emuReadDescriptor(cpu, selector, d) != 0) return 0;
    const u32 targetDpl = (d[5] >> 5) & 3u;
    const bool fromV86 = v86(cpu);
    // Out of virtual-8086 mode only a ring-0 handler in a non-conforming
    // segment can run: it gets the data segments on its stack.
    if (fromV86 && (targetDpl != 0 || (d[5] & 4u) != 0)) {
        raiseGp(cpu, selector & 0xFFFCu);
        return 0;
    }
    // An entry point past the handler segment's limit faults before any
    // push.
    if (offset > descriptorLimit(d)) {
        raiseGp(cpu, 0);
        return 0;
    }
    const Saved s = save(cpu);
    const EmuSegCache oldData[4] = {cpu->es, cpu->ds, cpu->fs, cpu->gs};
    // The pushed image keeps VM so that IRETD returns to virtual-8086 code.
    const u32 flags = (cpu->eflags & (fromV86 ? 0x00FEFFFFu : 0x00FCFFFFu)) & emuWidthMask(bytes);
    const u32 oldSs = cpu->ss.visibleSelector;
    const u32 oldEsp = emuGetReg(cpu, kGuestRsp, bytes);
    const u32 oldCs = cpu->cs.visibleSelector;
    const bool inner = targetDpl < cpl(cpu);
    u32 error = 0;
    if (inner) {
        u32 esp = 0;
        u16 ss = 0;
        // The ring-0 stack is a protected-mode segment.
        cpu->eflags &= ~kFlagVm;
        error = tssStack(cpu, targetDpl, &esp, &ss);
        if (error == 0) error = emuLoadSreg(cpu, &cpu->ss, ss);
        if (error == 0) emuSetReg(cpu, kGuestRsp, 4, esp);
        if (fromV86) {
            const EmuSegCache* order[4] = {&oldData[3], &oldData[2], &oldData[1], &oldData[0]};
            for (const EmuSegCache* seg : order)
                if (error == 0) error = emuPush(cpu, bytes, seg->visibleSelector);
        }
        if (error == 0) error = emuPush(cpu, bytes, oldSs);
        if (error == 0) error = emuPush(cpu, bytes, oldEsp);
    }
    if (error == 0) error = emuPush(cpu, bytes, flags);
    if (error == 0) error = emuPush(cpu, bytes, oldCs);
    if (error == 0) error = emuPush(cpu, bytes, static_cast<u32>(cpu->rip()) & emuWidthMask(bytes));
    if (error == 0 && hasError) error = emuPush(cpu, bytes, errorCode & emuWidthMask(bytes));
    if (error != 0) {
        restore(cpu, s);
        cpu->es = oldData[0];
        cpu->ds = oldData[1];
        cpu->fs = oldData[2];
        cpu->gs = oldData[3];
        return 0;
    }
    if (fromV86) {
        EmuSegCache* data[4] = {&cpu->es, &cpu->ds, &cpu->fs, &cpu->gs};
        for (EmuSegCache* seg : data) nullSegment(seg);
    }
    enterFlags(cpu, type == kIntGate32 || type == kIntGate16, false);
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

// The descriptor a selector names, read without touching its accessed
// bit; false after #GP(selector) or a failed read.
bool peekDescriptor(EmuCpu* cpu, u16 selector, u8 d[8]) {
    const bool local = (selector & 4) != 0;
    const u64 base = local ? cpu->ldtr.base : cpu->gdtr.base;
    const u64 limit = local ? cpu->ldtr.effLimit : cpu->gdtr.limit;
    const u64 at = static_cast<u64>(selector >> 3) * 8;
    if (at + 7 > limit) {
        raiseGp(cpu, selector & 0xFFFCu);
        return false;
    }
    return emuReadLinear(cpu, base + at, 8, d) == 0;
}

enum class FarTarget { Code, CallGate, Refused };

constexpr u32 kCallGate16 = 0x04;
constexpr u32 kCallGate32 = 0x0C;

// The fault a direct far transfer (JMP, CALL) or return (RET, IRET) to the
// code segment of descriptor d raises, 0 when it may go: a transfer keeps
// the privilege (a conforming segment may be more privileged, the RPL no
// less privileged than the code); a return goes to the RPL's level, never
// inward (a conforming segment at or inside it); the segment is present.
u32 codeTargetFault(const u8 d[8], u16 selector, u32 level, bool ret) {
    const u32 dpl = (d[5] >> 5) & 3u;
    const u32 rpl = selector & 3u;
    const bool conforming = (d[5] & 4u) != 0;
    if (ret && (rpl < level || (conforming ? dpl > rpl : dpl != rpl))) return kVectorGp;
    if (!ret && (conforming ? dpl > level : rpl > level || dpl != level)) return kVectorGp;
    if ((d[5] & 0x80u) == 0) return kVectorNp;
    return 0;
}

// What a far transfer or return reaches: a code segment that passed its
// checks (or a mode without descriptors), a call gate (its bytes in gate),
// or nothing after an exception or the OS's stop. TSS and task gates are
// beyond this emulator.
FarTarget farTarget(EmuCpu* cpu, u16 selector, u8 gate[8], bool ret) {
    if (!descriptorsApply(cpu)) return FarTarget::Code;
    if ((selector & 0xFFFCu) == 0) {
        raiseGp(cpu, 0);
        return FarTarget::Refused;
    }
    if (!peekDescriptor(cpu, selector, gate)) return FarTarget::Refused;
    if ((gate[5] & 0x18u) == 0x18u) {
        const u32 vector = codeTargetFault(gate, selector, cpl(cpu), ret);
        if (vector == 0) return FarTarget::Code;
        emuRaiseException(cpu, vector, selector & 0xFFFCu, true);
        return FarTarget::Refused;
    }
    const u32 type = gate[5] & 0x1Fu;
    if (!ret && (type == kCallGate16 || type == kCallGate32)) return FarTarget::CallGate;
    if (type == kTss16Available || type == kTss16Busy || type == kTaskGate || type == kTss32Available ||
        type == kTss32Busy) {
        emuUnsupportedOpcode(cpu);
        return FarTarget::Refused;
    }
    // Data segments and the other system descriptors hold no code.
    raiseGp(cpu, selector & 0xFFFCu);
    return FarTarget::Refused;
}

// The CS a direct JMP or CALL loads: its RPL is the current privilege.
u16 transferSelector(EmuCpu* cpu, u16 selector) {
    return descriptorsApply(cpu) ? static_cast<u16>((selector & 0xFFFCu) | cpl(cpu)) : selector;
}

// JMP or CALL through a call gate: the gate's DPL admits the caller, the
// target is a present code segment no less privileged; a CALL to a more
// privileged non-conforming segment switches to that ring's stack from the
// TSS and copies the gate's parameter count of stack entries.
void gateTransfer(EmuCpu* cpu, u16 gateSelector, const u8 g[8], bool call) {
    const u32 gateDpl = (g[5] >> 5) & 3u;
    const u32 level = cpl(cpu);
    if (gateDpl < level || gateDpl < (gateSelector & 3u)) return raiseGp(cpu, gateSelector & 0xFFFCu);
    if ((g[5] & 0x80u) == 0) return emuRaiseException(cpu, kVectorNp, gateSelector & 0xFFFCu, true);
    const bool wide = (g[5] & 0x1Fu) == kCallGate32;
    const u32 bytes = wide ? 4 : 2;
    const u16 target = static_cast<u16>(word(g + 2));
    const u32 offset = wide ? word(g) | word(g + 6) << 16 : word(g);
    if ((target & 0xFFF8u) == 0) return raiseGp(cpu, 0);
    u8 d[8] = {};
    if (!peekDescriptor(cpu, target, d)) return;
    const u32 dpl = (d[5] >> 5) & 3u;
    const bool conforming = (d[5] & 4u) != 0;
    if ((d[5] & 0x18u) != 0x18u || dpl > level || (!call && !conforming && dpl != level))
        return raiseGp(cpu, target & 0xFFFCu);
    if ((d[5] & 0x80u) == 0) return emuRaiseException(cpu, kVectorNp, target & 0xFFFCu, true);
    if (offset > descriptorLimit(d)) return emuCodeOffsetFault(cpu);
    const bool inner = call && !conforming && dpl < level;
    const u32 newCpl = inner ? dpl : level;
    const Saved s = save(cpu);
    u32 error = 0;
    if (call) {
        const u32 next = emuNextIp(cpu);
        const u32 oldCs = cpu->cs.visibleSelector;
        if (inner) {
            const u32 count = g[4] & 0x1Fu;
            u32 params[32] = {};
            for (u32 i = 0; i < count && error == 0; ++i) error = emuPeekStack(cpu, i * bytes, bytes, &params[i]);
            const u32 oldSs = cpu->ss.visibleSelector;
            const u32 oldEsp = emuGetReg(cpu, kGuestRsp, cpu->ss.defaultBig != 0 ? 4 : 2);
            u32 esp = 0;
            u16 ss = 0;
            if (error == 0) error = tssStack(cpu, dpl, &esp, &ss);
            if (error == 0) error = emuLoadSreg(cpu, &cpu->ss, ss);
            if (error == 0) emuSetReg(cpu, kGuestRsp, 4, esp);
            if (error == 0) error = emuPush(cpu, bytes, oldSs);
            if (error == 0) error = emuPush(cpu, bytes, oldEsp);
            for (u32 i = count; i > 0 && error == 0; --i) error = emuPush(cpu, bytes, params[i - 1]);
        }
        if (error == 0) error = emuPush(cpu, bytes, oldCs);
        if (error == 0) error = emuPush(cpu, bytes, next & emuWidthMask(bytes));
    }
    if (error == 0) {
        emuLoadCs(cpu, static_cast<u16>((target & 0xFFFCu) | newCpl));
        if (cpu->insnFaulted != 0) error = 1;
    }
    if (error != 0) {
        restore(cpu, s);
        return;
    }
    cpu->rip() = offset;
    emuFetchRewind(cpu);
    emuQueueEvent(cpu, kEmuEvJump);
}

// IP and the stack change only once CS is loaded: a failed load is a
// fault on this instruction.
void farJump(EmuCpu* cpu, u32 offset, u16 selector) {
    u8 gate[8] = {};
    const FarTarget kind = farTarget(cpu, selector, gate, false);
    if (kind == FarTarget::Refused) return;
    if (kind == FarTarget::CallGate) return gateTransfer(cpu, selector, gate, false);
    const u32 ip = offset & emuWidthMask(emuOpBytes(cpu));
    if (!jumpTargetWithin(cpu, gate, ip)) return;
    emuLoadCs(cpu, transferSelector(cpu, selector));
    if (cpu->insnFaulted != 0) return;
    cpu->rip() = ip;
    emuFetchRewind(cpu);
    emuQueueEvent(cpu, kEmuEvJump);
}

void farCall(EmuCpu* cpu, u32 offset, u16 selector) {
    u8 gate[8] = {};
    const FarTarget kind = farTarget(cpu, selector, gate, false);
    if (kind == FarTarget::Refused) return;
    if (kind == FarTarget::CallGate) return gateTransfer(cpu, selector, gate, true);
    const u32 bytes = emuOpBytes(cpu);
    if (!jumpTargetWithin(cpu, gate, offset & emuWidthMask(bytes))) return;
    const Saved s = save(cpu);
    u32 error = emuPush(cpu, bytes, cpu->cs.visibleSelector);
    if (error == 0) error = emuPush(cpu, bytes, emuNextIp(cpu) & emuWidthMask(bytes));
    if (error == 0) {
        emuLoadCs(cpu, transferSelector(cpu, selector));
        if (cpu->insnFaulted != 0) error = 1;
    }
    if (error != 0) {
        restore(cpu, s);
        return;
    }
    cpu->rip() = offset & emuWidthMask(bytes);
    emuFetchRewind(cpu);
    emuQueueEvent(cpu, kEmuEvJump);
}

// A far return or IRET to a code segment: what farTarget admits.
bool returnTargetSupported(EmuCpu* cpu, u16 selector) {
    u8 d[8] = {};
    return farTarget(cpu, selector, d, true) == FarTarget::Code;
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
    if (!returnTargetSupported(cpu, selector)) return;
    const Saved s = save(cpu);
    emuLoadCs(cpu, selector);
    if (cpu->insnFaulted != 0 || !targetWithinCs(cpu, ip & emuWidthMask(bytes), s)) return;
    emuSetStackPointer(cpu, emuStackPointer(cpu) + 2 * bytes + release);
    cpu->rip() = ip & emuWidthMask(bytes);
    emuFetchRewind(cpu);
    if (outer) {
        if (emuLoadSreg(cpu, &cpu->ss, static_cast<u16>(outerSs)) != 0) return;
        emuSetReg(cpu, kGuestRsp, cpu->ss.defaultBig != 0 ? 4 : 2, outerEsp + release);
        dropPrivilegedData(cpu);
    }
    emuQueueEvent(cpu, kEmuEvJump);
}

void softwareInterrupt(EmuCpu* cpu, u32 vector) {
    u32 record = vector;
    if (emuCallHandlers(&cpu->swIntHandlers, cpu, &record) == kEmuHandled) return;
    // The gate's checks fault on the INT itself, before it is queued for a
    // delivery that pushes the next instruction's address.
    const u32 mode = emuGetCpuMode(cpu);
    if (mode == kEmuModeProtected || mode == kEmuModePaged) {
        u8 gate[8] = {};
        const GateCheck check = gateOf(cpu, record & 0xFF, true, gate);
        if (check == GateCheck::ReadFailed) return;
        if (check == GateCheck::Gp || check == GateCheck::Np) {
            emuFetchRewind(cpu);
            return raiseGateFault(cpu, check, record & 0xFF);
        }
    }
    emuQueueInterrupt(cpu, record & 0xFF, kEmuIntKindSoftware);
}

// IRETD at ring 0 with VM in the popped flags: ESP, SS, ES, DS, FS and
// GS follow on the stack and become real-mode style segments.
void iretToV86(EmuCpu* cpu, u32 ip, u16 selector, u32 flags) {
    u32 v[6] = {};
    for (u32 i = 0; i < 6; ++i)
        if (emuPeekStack(cpu, 12 + 4 * i, 4, &v[i]) != 0) return;
    setFlags(cpu, (flags | 2) & kFlagsFixedOff);
    emuLoadCs(cpu, selector);
    EmuSegCache* segs[5] = {&cpu->ss, &cpu->es, &cpu->ds, &cpu->fs, &cpu->gs};
    for (u32 i = 0; i < 5; ++i) emuLoadSreg(cpu, segs[i], static_cast<u16>(v[i + 1]));
    emuSetReg(cpu, kGuestRsp, 4, v[0]);
    cpu->rip() = ip & 0xFFFF;
    emuFetchRewind(cpu);
    emuQueueEvent(cpu, kEmuEvJump);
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
    if (v86(cpu)) {
        // Virtual-8086 code returns like real-mode code, below IOPL 3 not
        // at all; IOPL and VM stay.
        if ((cpu->eflags & kFlagIopl) != kFlagIopl) {
            emuFetchRewind(cpu);
            return raiseGp(cpu, 0);
        }
        const u32 keep = bytes == 4 ? kFlagIopl | kIretRealKeep : kFlagIopl | 0xFFFF0000u;
        const Saved s = save(cpu);
        emuLoadCs(cpu, selector);
        if (!targetWithinCs(cpu, ip & emuWidthMask(bytes), s)) return;
        emuSetStackPointer(cpu, emuStackPointer(cpu) + 3 * bytes);
        setFlags(cpu, (((flags & ~keep) | (cpu->eflags & keep)) | 2) & kFlagsFixedOff);
        cpu->rip() = ip & emuWidthMask(bytes);
    } else if (mode == kEmuModeReal) {
        const Saved s = save(cpu);
        emuLoadCs(cpu, selector);
        if (!targetWithinCs(cpu, ip & emuWidthMask(bytes), s)) return;
        emuSetStackPointer(cpu, emuStackPointer(cpu) + 3 * bytes);
        const u32 value = bytes == 4 ? (flags & kIretRealTake) | (cpu->eflags & kIretRealKeep)
                                     : (cpu->eflags & 0xFFFF0000u) | flags;
        setFlags(cpu, (value | 2) & kFlagsFixedOff);
        cpu->rip() = ip & emuWidthMask(bytes);
    } else {
        // Nested tasks are beyond this emulator.
        if ((cpu->eflags & kFlagNt) != 0) return emuUnsupportedOpcode(cpu);
        // A 16-bit frame holds no VM bit: only IRETD returns to V86 code.
        if (bytes == 4 && (flags & kFlagVm) != 0 && cpl(cpu) == 0) return iretToV86(cpu, ip, selector, flags);
        const bool outer = (selector & 3u) > cpl(cpu);
        if ((selector & 3u) < cpl(cpu)) {
            emuRaiseException(cpu, kVectorGp, selector & 0xFFFCu, true);
            return;
        }
        u32 outerSp = 0, outerSs = 0;
        if (outer &&
            (emuPeekStack(cpu, 3 * bytes, bytes, &outerSp) != 0 || emuPeekStack(cpu, 4 * bytes, bytes, &outerSs) != 0))
            return;
        if (!returnTargetSupported(cpu, selector)) return;
        // IOPL changes only at ring 0, IF only at or below IOPL; VM, VIF
        // and VIP are not taken here, and a 16-bit frame leaves the upper
        // half of EFLAGS as it is.
        u32 keep = kFlagVm | (1u << 19) | (1u << 20);
        if (bytes == 2) keep |= 0xFFFF0000u;
        const u32 iopl = (cpu->eflags & kFlagIopl) >> 12;
        if (cpl(cpu) != 0) keep |= kFlagIopl;
        if (cpl(cpu) > iopl) keep |= kFlagIf;
        const u32 value = (flags & ~keep) | (cpu->eflags & keep);
        const Saved s = save(cpu);
        emuLoadCs(cpu, selector);
        if (cpu->insnFaulted != 0 || !targetWithinCs(cpu, ip & emuWidthMask(bytes), s)) return;
        emuSetStackPointer(cpu, emuStackPointer(cpu) + 3 * bytes);
        setFlags(cpu, (value | 2) & kFlagsFixedOff);
        cpu->rip() = ip & emuWidthMask(bytes);
        if (outer) {
            if (emuLoadSreg(cpu, &cpu->ss, static_cast<u16>(outerSs)) != 0) return;
            // A 16-bit SP replaces the low half of a 16-bit stack's ESP.
            emuSetReg(cpu, kGuestRsp, cpu->ss.defaultBig != 0 ? 4 : 2, outerSp);
            dropPrivilegedData(cpu);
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

u32 emuDeliverRealModeInterrupt(EmuCpu* cpu, u32 vector) {
    u16 selector = 0;
    // A virtual-8086 caller's handler runs in virtual-8086 mode too.
    const u32 vm = cpu->eflags & kFlagVm;
    // Outside real mode IDTR holds the protected-mode table: the handlers
    // are those of the vector table at linear 0.
    const u64 table = emuGetCpuMode(cpu) == kEmuModeReal ? cpu->idtr.base : 0;
    if (realFrame(cpu, table, vector, &selector) != 0) return 0;
    cpu->eflags |= vm;
    // The handler is a real-mode routine whatever the mode: no descriptor
    // is read for its CS.
    EmuSegCache* cs = &cpu->cs;
    cs->selector = selector;
    cs->visibleSelector = selector;
    cs->base = static_cast<u64>(selector) * 16;
    emuQueueEvent(cpu, kEmuEvCsLoaded);
    return 1;
}

void emuOpenInterruptShadow(EmuCpu* cpu) {
    cpu->shadowOpen = 1;
    cpu->shadowAt = cpu->insnCount;
}

u32 emuDeliverPending(EmuCpu* cpu) {
    u32 result = 0;
    u32 vector = 0;
    u8 kind = 0;
    if (emuTakeInterrupt(cpu, &vector, &kind)) result = deliver(cpu, vector, false, 0, kind == kEmuIntKindSoftware);
    if (cpu->intPending == 0 || (cpu->eflags & kFlagIf) == 0 || cpu->acceptInterrupt == nullptr) return result;
    if (cpu->shadowOpen != 0 && cpu->insnCount == cpu->shadowAt + 1) {
        cpu->deliveryDeferred = 1;
        return result;
    }
    cpu->shadowOpen = 0;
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
    // INT n is IOPL-sensitive in virtual-8086 mode; INT3 and INTO are not.
    if (op == 0xCD && v86(cpu) && (cpu->eflags & kFlagIopl) != kFlagIopl) {
        emuFetchRewind(cpu);
        return raiseGp(cpu, 0);
    }
    softwareInterrupt(cpu, vector);
}

void emuOpIret(EmuCpu* cpu, u8) { iret(cpu); }
