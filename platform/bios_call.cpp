/*
 * Runs real-mode BIOS interrupts from the 32-bit hypervisor in virtual-8086 mode. A call opens low
 * memory, reserves a trampoline page, registers the monitor for its vectors and enters the BIOS on
 * a hand-built return frame. Sensitive instructions and first port accesses fault into the
 * monitor, which emulates them or opens the port, until the BIOS returns onto the end marker or a
 * bound is passed. Call and monitor share the variables below, so calls must not overlap. The PCI
 * BIOS search instead makes 32-bit far calls and caches the entry points it finds.
 */
#include "platform/bios_call.h"

#include "cpu/pic.h"
#include "emu/emu_insn.h"
#include "firmware/checksum.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"

namespace {

constexpr u32 kLocBios = 0x0309A001;
constexpr u8 kVectorInvalidOpcode = 6;
constexpr u8 kVectorGeneralProtection = 13;
constexpr u8 kVectorIrqFirst = 32;
constexpr u8 kVectorIrqLast = 47;

bool handlersInstalled = false;
bool pageReserved = false;
bool buffersReserved = false;
u32 trampolinePage = 0;
u32 dataBuffer = 0;
u32 smallBuffer = 0;
u32 monitorEvents = 0;
u32 monitorError = 0;
u64 callStartTsc = 0;
u8* dataAreaCopy = nullptr;

// Host tests install a routine that plays the BIOS through the monitor.
BiosEnterRoutine enterRoutine = hwEnterSavedContext;

const intHandlerRecord kMonitorRecordTemplate = {biosV86Monitor, 0, 0, -1, -1, nullptr};

u32 linear(u32 segment, u32 offset) { return ((segment & 0xFFFFu) << 4) + (offset & 0xFFFFu); }

// Reads byte by byte, so that a word at offset 0xFFFF takes its high byte from offset 0 of the
// same segment through the mask in linear.
u16 readWord(u32 segment, u32 offset) {
    return static_cast<u16>(hwPhysRead8(linear(segment, offset)) | (hwPhysRead8(linear(segment, offset + 1)) << 8));
}

void writeWord(u32 segment, u32 offset, u16 value) {
    hwPhysWrite8(linear(segment, offset), static_cast<u8>(value));
    hwPhysWrite8(linear(segment, offset + 1), static_cast<u8>(value >> 8));
}

// Pushes on the 16-bit stack; SP wraps inside the segment as the processor does.
void push16(InterruptFrame* f, u16 value) {
    u32 sp = (f->esp - 2) & 0xFFFFu;
    f->esp = (f->esp & 0xFFFF0000u) | sp;
    writeWord(f->ss, sp, value);
}

void push32(InterruptFrame* f, u32 value) {
    push16(f, static_cast<u16>(value >> 16));
    push16(f, static_cast<u16>(value));
}

u16 pop16(InterruptFrame* f) {
    u32 sp = f->esp & 0xFFFFu;
    u16 value = readWord(f->ss, sp);
    f->esp = (f->esp & 0xFFFF0000u) | ((sp + 2) & 0xFFFFu);
    return value;
}

u32 pop32(InterruptFrame* f) {
    u32 low = pop16(f);
    return low | (static_cast<u32>(pop16(f)) << 16);
}

// Flags a virtual-8086 task may change: never VM, IOPL or the reserved bits.
constexpr u32 kEflagsV86Writable = 0x00000DD5u | kEflagsIf | (1u << 8) | (1u << 14);

// Bits outside the mask keep their value, so a popped image cannot change IOPL. VM is forced on,
// since without it the frame would resume as protected-mode code.
void setFlags(InterruptFrame* f, u32 value, u32 width32) {
    u32 mask = width32 ? kEflagsV86Writable : (kEflagsV86Writable & 0xFFFFu);
    f->eflags = (f->eflags & ~mask) | (value & mask) | kEflagsVm | 2u;
}

// Does what the processor does for a real-mode interrupt: vector 0x15 takes IP from address 0x54
// and CS from 0x56. The flags are pushed before IF is cleared, so that the handler's IRET brings
// the old IF back.
void enterVector(InterruptFrame* f, u32 vector, u16 returnIp) {
    push16(f, static_cast<u16>(f->eflags));
    push16(f, static_cast<u16>(f->cs));
    push16(f, returnIp);
    f->eflags &= ~kEflagsIf;
    f->eip = hwPhysRead16(vector * 4);
    f->cs = hwPhysRead16(vector * 4 + 2);
}

// Clears the permission bits of the ports, so that the faulting instruction passes when it runs
// again. Port 0x3F8 is bit 0 of byte 0x7F. A wide access needs each of its ports open, hence the
// count.
void openPorts(u32 port, u32 count) {
    Tss* tss = cpuGetTss();
    // Ports past 0xFFFF do not exist: the bitmap's end byte answers for them.
    for (u32 p = port & 0xFFFFu; p < (port & 0xFFFFu) + count && p <= 0xFFFFu; ++p) {
        tss->ioBitmap[p >> 3] = static_cast<u8>(tss->ioBitmap[p >> 3] & ~(1u << (p & 7)));
    }
}

// Keeps the first nonzero error of a call; 0 is a normal end. The frame is left as it is: the
// pending switch is what takes the CPU out of the BIOS.
HandlerResult endCall(u32 error) {
    if (error != 0 && monitorError == 0) monitorError = error;
    intSetSwitchPending();
    return kHandlerHandled;
}

// Must agree with the return segment runCall writes. Page 0x2F000 puts the marker at 0x2FFFE,
// which gives segment 0x2000 and offset 0xFFFE.
u32 endMarkerSegment() { return (trampolinePage + kBiosEndMarkerOffset) >> 4 & 0xF000u; }

// Decodes the instruction that faulted at CS:IP. Flag and interrupt instructions fault because the
// BIOS runs with IOPL 0; they are emulated on the frame and IP moves on. Port instructions leave
// IP alone and are retried once openPorts has cleared their bits.
HandlerResult decodeGeneralProtection(InterruptFrame* f) {
    u32 ip = f->eip & 0xFFFFu;
    bool operand32 = false;
    u8 opcode = 0;
    u32 length = 0;
    // The processor rejects instructions longer than 15 bytes; so does the decoder.
    for (;;) {
        if (length >= kBiosMaxInstructionBytes) return kHandlerNotHandled;
        opcode = hwPhysRead8(linear(f->cs, ip + length));
        ++length;
        if (!emuIsLegacyPrefix(opcode)) break;
        if (opcode == 0x66) operand32 = true;
    }
    u32 next = (ip + length) & 0xFFFFu;
    u32 wide = operand32 ? 4 : 2;
    u32 dx = f->edx & 0xFFFFu;
    switch (opcode) {
    case 0xE4:
    case 0xE6:
        if (length >= kBiosMaxInstructionBytes) return kHandlerNotHandled;
        openPorts(hwPhysRead8(linear(f->cs, next)), 1);
        return kHandlerHandled;
    case 0xE5:
    case 0xE7:
        if (length >= kBiosMaxInstructionBytes) return kHandlerNotHandled;
        openPorts(hwPhysRead8(linear(f->cs, next)), wide);
        return kHandlerHandled;
    case 0xEC:
    case 0xEE:
    case 0x6C:
    case 0x6E: openPorts(dx, 1); return kHandlerHandled;
    case 0xED:
    case 0xEF:
    case 0x6D:
    case 0x6F: openPorts(dx, wide); return kHandlerHandled;
    case 0x9C:
        if (operand32) push32(f, f->eflags & ~kEflagsVm);
        else push16(f, static_cast<u16>(f->eflags));
        break;
    case 0x9D: {
        u32 sp = f->esp & 0xFFFFu;
        // The pop must end inside the segment: 4 bytes fit up to SP 0xFFFC, 2 bytes up to 0xFFFE.
        // Beyond that the call ends.
        if (sp > (operand32 ? 0xFFFCu : 0xFFFEu)) return endCall(0);
        if (operand32) setFlags(f, pop32(f), 1);
        else setFlags(f, pop16(f), 0);
        break;
    }
    case 0xCD: {
        if (length >= kBiosMaxInstructionBytes) return kHandlerNotHandled;
        u32 vector = hwPhysRead8(linear(f->cs, next));
        // next points at the vector byte, so the handler has to return to the byte after it.
        enterVector(f, vector, static_cast<u16>(next + 1));
        return kHandlerHandled;
    }
    case 0xCF: {
        u32 sp = f->esp & 0xFFFFu;
        if (sp > (operand32 ? 0xFFF4u : 0xFFFAu)) return endCall(0);
        if (operand32) {
            // The values come off in the reverse order of enterVector. IP is set from the stack,
            // so this case returns before the common advance past the instruction.
            f->eip = pop32(f) & 0xFFFFu;
            f->cs = pop32(f) & 0xFFFFu;
            setFlags(f, pop32(f), 1);
        } else {
            f->eip = pop16(f);
            f->cs = pop16(f);
            setFlags(f, pop16(f), 0);
        }
        return kHandlerHandled;
    }
    case 0xFA: f->eflags &= ~kEflagsIf; break;
    case 0xFB: f->eflags |= kEflagsIf; break;
    default: return kHandlerNotHandled;
    }
    f->eip = (f->eip & 0xFFFF0000u) | next;
    return kHandlerHandled;
}

}  // namespace

void biosSetEnterRoutine(BiosEnterRoutine routine) {
    if (routine != nullptr) enterRoutine = routine;
}

// ---- monitor ----

u32 biosGetTrampolinePage() { return trampolinePage; }
void biosSetTrampolinePage(u32 page) { trampolinePage = page; }

u32 biosTakeMonitorError() {
    u32 e = monitorError;
    monitorError = 0;
    return e;
}

void biosResetMonitorBudget() {
    monitorEvents = 0;
    callStartTsc = hwRdtsc();
    monitorError = 0;
}

// Serves all the vectors changeHandlers registers. Frames without VM come from protected-mode code
// and are passed on before the budget is charged. Then #UD ends the call at the marker, an IRQ is
// reflected to the BIOS and #GP is decoded.
HandlerResult biosV86Monitor(InterruptFrame* frame, u32 argument) {
    (void)argument;
    if (frame == nullptr) {
        errSet(kErrUnexpectedInterrupt, kLocBios, 0xFFFFFFFFu);
        return kHandlerNotHandled;
    }
    if ((frame->eflags & kEflagsVm) == 0) return kHandlerNotHandled;
    if (++monitorEvents > kBiosMaxMonitorEvents) return endCall(kErrBiosTimeout);
    u64 tscKhz = cpuGetTscFrequency();
    // kHz times milliseconds gives ticks: 2000000 kHz for 10000 ms is 20000000000, hence the
    // 64-bit product. With a frequency of 0 the event count is the remaining bound.
    if (tscKhz != 0 && hwRdtsc() - callStartTsc > tscKhz * kBiosMaxCallMs) return endCall(kErrBiosTimeout);
    u32 vector = frame->vector;
    if (vector == kVectorInvalidOpcode) {
        u32 marker = trampolinePage + kBiosEndMarkerOffset;
        // The end is recognised by the stack, not by CS:IP: the final return pops the 6-byte frame
        // and leaves SP on the marker. The segment is compared too, because different SS:SP pairs
        // can give the same address.
        if (linear(frame->ss, frame->esp) == marker && (frame->ss & 0xFFFFu) == endMarkerSegment()) return endCall(0);
        return cpuHaltOnException(frame, 0);
    }
    if (vector >= kVectorIrqFirst && vector <= kVectorIrqLast) {
        // The PC BIOS expects IRQ 0 to 7 at vectors 8 to 15 and IRQ 8 to 15 at 0x70 to 0x77: 32
        // becomes 8, 40 becomes 112.
        u32 realVector = vector <= 39 ? vector - 24 : vector + 72;
        enterVector(frame, realVector, static_cast<u16>(frame->eip));
        return kHandlerHandledAcked;
    }
    if (vector == kVectorGeneralProtection) return decodeGeneralProtection(frame);
    return kHandlerNotHandled;
}

// ---- the call ----

namespace {

u32 reserveTrampoline() {
    if (pageReserved) return 0;
    u64 base = 0;
    u32 e = memReserveRange(kBiosAreaLow, kBiosAreaLow + kBiosAreaSize - 1, kPageSize4K, 12, kMemTypePrivate,
                            kMemBottomUp, &base);
    if (e != 0) return e;
    trampolinePage = static_cast<u32>(base);
    pageReserved = true;
    return 0;
}

// Adding and removing build the same record on the same CPU. The first failure stops the loop, and
// the step number in the error tells which group it was.
u32 changeHandlers(bool add) {
    intHandlerRecord record = kMonitorRecordTemplate;
    // Only the calling CPU runs the BIOS: other CPUs' faults are not ours.
    record.cpuFilter = static_cast<s32>(cpuReadApicId());
    auto apply = [&](u32 vector, u32 step) -> u32 {
        u32 e = add ? intAddHandler(vector, &record) : intRemoveHandler(vector, &record);
        if (e != 0) return errSet(kErrInterruptConfig, kLocBios, step, vector);
        return 0;
    };
    u32 e = apply(kVectorInvalidOpcode, 2);
    if (e == 0) e = apply(kVectorGeneralProtection, 3);
    for (u32 v = kVectorIrqFirst; e == 0 && v <= kVectorIrqLast; ++v) e = apply(v, 1);
    return e;
}

// Goes on after a failure and returns the first error. The flags are cleared either way, so the
// next call sets up page and handlers afresh.
u32 biosCallCleanup() {
    u32 result = 0;
    if (pageReserved) {
        u32 e = memReleaseRangeAt(trampolinePage);
        if (e != 0) result = e;
    }
    if (handlersInstalled) {
        u32 e = changeHandlers(false);
        if (e != 0 && result == 0) result = e;
    }
    handlersInstalled = false;
    pageReserved = false;
    return result;
}

}  // namespace

void biosOpenLowMemory() { memOpenRealModeMapping(); }
void biosCloseLowMemory() { memCloseRealModeMapping(); }

namespace {

// One call with the first megabyte open: the vector table, the trampoline
// page and the BIOS's own code and data are reached there.
u32 runCall(InterruptFrame* frame, u32 interrupt, u16 extraMask) {
    if (!handlersInstalled) {
        u32 e = reserveTrampoline();
        if (e != 0) return e;
        e = changeHandlers(true);
        if (e != 0) {
            biosCallCleanup();
            return e;
        }
        handlersInstalled = true;
    }
    Tss* tss = cpuGetTss();
    // All ports start closed, including those an earlier call opened, so the first access to each
    // faults into the monitor.
    memset(tss->ioBitmap, 0xFF, sizeof(tss->ioBitmap));

    u32 callerFlags = hwGetFlags();
    u32 end = trampolinePage + kBiosEndMarkerOffset;
    // Builds the frame an INT would have pushed: IP at 0xFF8, CS at 0xFFA and FLAGS at 0xFFC,
    // pointing at the UD2 just above. Returning from the interrupt runs that UD2, whose fault
    // hands control to the monitor.
    hwPhysWrite16(trampolinePage + kBiosEndMarkerOffset, kBiosEndMarker);
    hwPhysWrite16(trampolinePage + kBiosFlagsOffset, static_cast<u16>(callerFlags & ~kEflagsIf));
    hwPhysWrite16(trampolinePage + kBiosSegmentOffset, static_cast<u16>((end & 0xFFFF0000u) >> 4));
    hwPhysWrite16(trampolinePage + kBiosIpOffset, static_cast<u16>(end));
    frame->ds = frame->es = frame->fs = frame->gs = kSelData;
    u32 stack = trampolinePage + kBiosIpOffset;
    // For page 0x2F000 this gives 2000:FFF8, and popping 6 bytes gives 2000:FFFE, the marker.
    // Whatever stack, flags and CS:IP the caller put in the frame are overwritten.
    frame->ss = (stack & 0xFFFF0000u) >> 4;
    frame->esp = stack & 0xFFFFu;
    frame->eflags = kBiosCallEflags;
    frame->eip = hwPhysRead16(interrupt * 4);
    frame->cs = hwPhysRead16(interrupt * 4 + 2);

    hwCli();
    // extraMask can close IRQ lines but not open them: the low byte is for IRQ 0 to 7, the high
    // byte for 8 to 15, so 0x4000 masks IRQ 14.
    hwOut8(kPicMasterData, static_cast<u8>(picGetSavedMasterMask() | (extraMask & 0xFFu)));
    hwOut8(kPicSlaveData, static_cast<u8>(picGetSavedSlaveMask() | (extraMask >> 8)));
    biosResetMonitorBudget();

    enterRoutine(frame);

    // The AND keeps the lines open that were open before and adds those the BIOS opened, so
    // extraMask does not leak into the saved masks. It must read the controllers before they are
    // fully masked.
    u8 master = static_cast<u8>(hwIn8(kPicMasterData) & picGetSavedMasterMask());
    u8 slave = static_cast<u8>(hwIn8(kPicSlaveData) & picGetSavedSlaveMask());
    picSetSavedMasks(master, slave);
    hwOut8(kPicMasterData, kPicAllMasked);
    hwOut8(kPicSlaveData, kPicAllMasked);
    picDrainInService();

    u32 monitorResult = biosTakeMonitorError();
    u32 cleanup = biosCallCleanup();
    if (callerFlags & kEflagsIf) hwSti();
    else hwCli();
    if (monitorResult != 0) {
        return errSet(monitorResult, kLocBios, interrupt, frame->eax);
    }
    return cleanup;
}

}  // namespace

// Without a BIOS the frame is filled with ones, after its registers went into the error, so a
// caller that looks at carry or AH sees a failure too.
u32 biosCallInterrupt(InterruptFrame* frame, u32 interrupt, u16 extraMask) {
    if (!biosIsPresent()) {
        errSet(kErrInterruptConfig, kLocBios, interrupt, frame->eax, frame->ebx, frame->ecx);
        memset(frame, 0xFF, sizeof(*frame));
        return kErrInterruptConfig;
    }
    biosOpenLowMemory();
    const u32 result = runCall(frame, interrupt & 0xFFu, extraMask);
    biosCloseLowMemory();
    return result;
}

// ---- buffers ----

u32 biosAllocBuffers() {
    if (buffersReserved) return 0;
    u64 base = 0;
    u32 e = memReserveRange(kBiosAreaLow, kBiosAreaLow + kBiosAreaSize - 1, kBiosDataBufferSize, 16, kMemTypePrivate,
                            kMemBottomUp, &base);
    if (e != 0) return e;
    dataBuffer = static_cast<u32>(base);
    e = memReserveRange(kBiosAreaLow, kBiosAreaLow + kBiosAreaSize - 1, kBiosSmallBufferSize, 4, kMemTypePrivate,
                        kMemBottomUp, &base);
    if (e != 0) return e;
    smallBuffer = static_cast<u32>(base);
    buffersReserved = true;
    return 0;
}

// Goes by the addresses and zeroes each after its release, so a repeat after a failure does not
// release the first buffer twice.
u32 biosFreeBuffers() {
    if (dataBuffer != 0) {
        u32 e = memReleaseRangeAt(dataBuffer);
        if (e != 0) return e;
        dataBuffer = 0;
    }
    if (smallBuffer != 0) {
        u32 e = memReleaseRangeAt(smallBuffer);
        if (e != 0) return e;
        smallBuffer = 0;
    }
    buffersReserved = false;
    return 0;
}

u32 biosGetDataBuffer() { return dataBuffer; }
u32 biosGetSmallBuffer() { return smallBuffer; }

// ---- data area and signature search ----

void biosDataAreaCopy() {
    if (dataAreaCopy != nullptr) return;
    u8* copy = static_cast<u8*>(malloc(kBiosDataAreaSize));
    // Without the copy the readers see an EBDA start of 0: no extended area.
    if (copy == nullptr) {
        errSet(kErrNotEnoughMemory, kLocBios, kBiosDataAreaSize);
        return;
    }
    biosOpenLowMemory();
    hwPhysRead(kBiosDataArea, copy, kBiosDataAreaSize);
    biosCloseLowMemory();
    dataAreaCopy = copy;
}

void biosEnsureDataAreaCopy() { biosDataAreaCopy(); }
const u8* biosGetDataAreaCopy() { return dataAreaCopy; }

// The data area holds a segment: 0x9FC0 gives 0x9FC00. A start below 0x80000 is taken as no
// extended area and gives 0.
u32 biosEbdaStart() {
    biosDataAreaCopy();
    if (dataAreaCopy == nullptr) return 0;
    u32 segment = static_cast<u32>(dataAreaCopy[kBdaEbdaSegment] | (dataAreaCopy[kBdaEbdaSegment + 1] << 8));
    u32 start = segment << 4;
    return start > 0x7FFFFu ? start : 0;
}

// ---- BIOS32 and PCI BIOS ----

namespace {

u32 bios32Entry = 0;
u32 pciBiosEntry = 0;

void farCallFirmware(u32 entry, BiosFarCallRegs* regs) { hwFarCall(entry, kSelCode32, regs); }
BiosFarCallRoutine farCall = farCallFirmware;

}  // namespace

void biosSetFarCallRoutine(BiosFarCallRoutine routine) {
    if (routine != nullptr) farCall = routine;
}

void biosResetPciBios() {
    bios32Entry = 0;
    pciBiosEntry = 0;
}

// The length byte counts units of 16 bytes. Length 0 is refused first, because a checksum over no
// bytes proves nothing. 0 accepts the candidate.
u32 bios32DirectoryCheck(u64 candidate) {
    u32 length = hwPhysRead8(candidate + 9) * 16u;
    if (length == 0 || candidate + length > kBiosFirstMbEnd || checksum8(candidate, length) != 0)
        return errSet(kErrBios32Directory, kLocBios, static_cast<u32>(candidate), length);
    return 0;
}

// Finds the BIOS32 directory, asks it for the PCI service and has that service identify itself
// before its entry is cached. result is filled by the call that finds the service; with a cached
// entry it is left untouched.
bool biosFindPciBios(InterruptFrame* result) {
    if (pciBiosEntry != 0) return true;
    if (bios32Entry == 0) {
        u64 directory = biosSearchSignature(kBios32Signature, bios32DirectoryCheck);
        u32 entry = directory != 0 ? hwPhysRead32(directory + 4) : 0;
        // The firmware's entry must lie in the BIOS area: a far call anywhere
        // else is not made.
        if (entry == 0 || entry >= kBiosFirstMbEnd) {
            errSet(kErrBios32Directory, kLocBios, entry);
            errSet(kErrPciBios, kLocBios, kBios32PciService);
            return false;
        }
        bios32Entry = entry;
    }
    BiosFarCallRegs regs = {kBios32PciService, 0, 0, 0, 0, 0, 0};
    farCall(bios32Entry, &regs);
    u8 al = static_cast<u8>(regs.eax);
    u32 service = regs.ebx + regs.edx;
    if (al != 0 || service == 0 || service >= kBiosFirstMbEnd) {
        errSet(kErrBios32Service, kLocBios, kBios32PciService, al);
        bios32Entry = 0;
        errSet(kErrPciBios, kLocBios, kBios32PciService);
        return false;
    }
    regs = BiosFarCallRegs{0xB101, 0, 0, 0, 0, 0, 0};
    farCall(service, &regs);
    u8 ah = static_cast<u8>(regs.eax >> 8);
    if ((regs.eflags & kEflagsCarry) != 0 || ah != 0 || regs.edx != kPciSignatureEdx) {
        errSet(kErrPciBios, kLocBios, regs.edx, ah);
        return false;
    }
    pciBiosEntry = service;
    if (result != nullptr) {
        result->eax = regs.eax;
        result->ebx = regs.ebx;
        result->ecx = regs.ecx;
        result->edx = regs.edx;
        result->edi = service;
    }
    return true;
}

// The BIOS returns the table at ES:BX, so F000:E6F5 becomes 0xFE6F5; 0 means failure.
u32 biosGetSystemConfig() {
    InterruptFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.eax = 0xC000;
    frame.eflags = 2;
    if (biosCallInterrupt(&frame, 0x15, 0) != 0 || (frame.eflags & kEflagsCarry)) return 0;
    return ((frame.v86Es & 0xFFFFu) << 4) + (frame.ebx & 0xFFFFu);
}

namespace {

MemRange* readE820() {
    hwPhysFill(kBiosE820Buffer, 0, sizeof(BiosE820Entry));
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    u32 continuation = 0;
    // A BIOS that never ends its list stops at the bound, with what it gave.
    for (u32 count = 0; count < kBiosE820MaxEntries; ++count) {
        // Set again before each call, because a BIOS that answers with the shorter 20-byte entry
        // leaves this field alone.
        hwPhysWrite32(kBiosE820Buffer + offsetof(BiosE820Entry, attributes), 1);
        InterruptFrame frame;
        memset(&frame, 0, sizeof(frame));
        frame.eax = kBiosE820Function;
        frame.edx = kBiosE820Signature;
        frame.ecx = sizeof(BiosE820Entry);
        frame.ebx = continuation;
        frame.v86Es = 0;
        frame.edi = kBiosE820Buffer;
        frame.eflags = 2;
        if (biosCallInterrupt(&frame, 0x15, 0) != 0 || (frame.eflags & kEflagsCarry) != 0 ||
            frame.eax != kBiosE820Signature) {
            memFreeRangeList(first);
            return nullptr;
        }
        BiosE820Entry entry;
        hwPhysRead(kBiosE820Buffer, &entry, sizeof(entry));
        MemRange* node = memNewRangeNode(entry.base, entry.length, entry.type);
        if (node == nullptr) {
            memFreeRangeList(first);
            return nullptr;
        }
        if (last != nullptr) memInsertAfter(last, node);
        else first = node;
        last = node;
        // EBX is the BIOS's own cursor and goes back unchanged into the next call. The entry that
        // comes with 0 is the last and is already in the list.
        continuation = frame.ebx;
        if (continuation == 0) break;
    }
    return first;
}

}  // namespace

// The outer open covers the buffer accesses between the calls; the one in biosCallInterrupt nests
// inside it.
MemRange* biosE820Map() {
    if (!biosIsPresent()) return nullptr;
    biosOpenLowMemory();
    MemRange* map = readE820();
    biosCloseLowMemory();
    return map;
}

void biosStub(u32 a, u32 b) {
    (void)a;
    (void)b;
}
