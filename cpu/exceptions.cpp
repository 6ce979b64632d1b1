// The first code of every vector: the entry routines that dispatch a chain
// and acknowledge at the right controller, the vector set-up of "Init CPU",
// and the exception and NMI handlers, which are fatal for their CPU.
#include "cpu/apic.h"
#include "cpu/cpu_leave.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/pic.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/stop.h"

namespace {

constexpr u32 kLocSetupException = 0x0119A001;
constexpr u32 kLocSetupNmi = 0x0119A002;
constexpr u32 kLocException = 0x0119A003;
constexpr u32 kLocNmi = 0x0119A004;

constexpr u8 kPicSpuriousLine = 7;  // the lowest-priority line of either 8259

IntHandler32 entryRoutineOf(u32 vector) {
    if (vector <= kIntExceptionLast) return intEntryNoEoi;
    if (vector == kIntPicSpuriousMaster || vector == kIntPicSpuriousSlave) return intEntryPicSpurious;
    if (vector <= kIntPicLast) return intEntryPicEoi;
    if (vector <= kIntServiceLast) return intEntryApicEoi;
    if (vector <= kIntNoAckLast) return intEntryNoEoi;
    if (vector <= kIntMsiLast) return intEntryApicEoi;
    if (vector <= kIntReservedLast) return intEntryNoEoi;
    if (vector <= kIntIoApicLast) return intEntryApicEoi;
    return intEntryNoEoi;
}

u8 vectorOf(const InterruptFrame* frame) { return static_cast<u8>(frame->vector); }

}  // namespace

u32 intSetupVectors() {
    for (u32 v = 0; v < kIntVectorCount; ++v) intSetHandler32(v, entryRoutineOf(v));

    irqSetVectorOperations(kIntVectorNmi, IrqSource::Nmi, 0, {intNmiDisableOp, nullptr, intNmiEnableOp, nullptr});
    // The cascade line has no vector of its own: masking it would cut off
    // the whole slave.
    for (u32 v = kIntPicFirst; v <= kIntPicLast; ++v) {
        if (v == kIntPicCascadeVector) continue;
        irqSetVectorOperations(static_cast<u8>(v), IrqSource::Pic, v - kIntPicFirst,
                               {picDisableVectorOp, nullptr, picEnableVectorOp, nullptr});
    }

    for (u32 v = 0; v <= kIntExceptionLast; ++v) {
        intHandlerRecord record = {
            v == kIntVectorNmi ? intNmiHandler : cpuHaltOnException, 0, 0, kIntFilterAny, kIntFilterAny, nullptr};
        if (intAddHandler(v, &record) == 0) continue;
        if (v == kIntVectorNmi) return errSet(kErrInterruptConfig, kLocSetupNmi);
        return errSet(kErrInterruptConfig, kLocSetupException, 1, v,
                      static_cast<u32>(reinterpret_cast<uintptr_t>(&record)));
    }

    picInitDefault();
    return 0;
}

void intEntryNoEoi(InterruptFrame* frame) { intDispatchChain(vectorOf(frame), frame->apicId, frame); }

void intEntryApicEoi(InterruptFrame* frame) {
    if (intDispatchChain(vectorOf(frame), frame->apicId, frame) != kHandlerHandledAcked) apicEoi();
}

void intEntryPicEoi(InterruptFrame* frame) {
    u8 vector = vectorOf(frame);
    if (intDispatchChain(vector, frame->apicId, frame) == kHandlerHandledAcked) return;
    s32 irq = irqOfVector(vector);
    if (irq >= 0 && irq < kPicIrqCount) picEoi(static_cast<u8>(irq));
}

void intEntryPicSpurious(InterruptFrame* frame) {
    u8 vector = vectorOf(frame);
    u8 irq = static_cast<u8>(vector - kIntPicFirst);
    if (picIsInService(irq)) {
        intDispatchChain(vector, frame->apicId, frame);
        picEoi(irq);
        return;
    }
    // A spurious line 7 of the slave still raised the cascade at the master,
    // which waits for its end of interrupt; one of the master sends nothing.
    if (irq > kPicSpuriousLine) picEoiCascade();
}

HandlerResult cpuHaltOnException(InterruptFrame* frame, u32) {
    // A fault inside the leave itself comes back here: not a second time.
    if (sysStopLeaveOnce()) cpuLeaveVirtualization();
    u32 cpu = cpuGetApicId();
    bool contextSaved = intIsContextSaved();

    if (frame == nullptr) {
        errSet(kErrUnexpectedInterrupt, kLocException, cpu, contextSaved ? 1 : 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
        sysStopCpu();
    }
    // Inside a saved (virtual-8086) context the segment says more than a
    // linear return address.
    u32 returnAddress = contextSaved ? (frame->eip & 0xFFFF) | frame->cs << 16 : frame->eip;
    u32 vector = frame->vector & 0xFF;
    if (vector == kIntVectorPageFault) {
        errSet(kErrUnexpectedInterrupt, kLocException, cpu << 16 | vector, frame->errorCode, returnAddress,
               hwReadCr2());
    } else {
        errSet(kErrUnexpectedInterrupt, kLocException, cpu << 16 | vector, frame->errorCode, returnAddress,
               frame->eflags);
    }
    sysStopCpu();
}

HandlerResult intNmiHandler(InterruptFrame* frame, u32) {
    logPrint(0, "An NMI (non-maskable interrupt) occurred. Please check hardware and firmware.\n");
    u32 control = hwIn8(kSysControlPort);
    u32 cmosIndex = hwIn8(kNmiCmosIndexPort);
    if (frame == nullptr) {
        errSet(kErrUnexpectedInterrupt, kLocNmi, control, cmosIndex, 0, 0);
    } else {
        errSet(kErrUnexpectedInterrupt, kLocNmi, cpuGetApicId(), frame->errorCode, frame->eip,
               control << 16 | cmosIndex);
    }
    sysStopCpu();
}

// LINT1 carries the NMI only once the local APIC routes interrupts; in
// 8259 mode there is nothing to switch.
u32 intNmiEnableOp(u8, u8, u32, void*, u32) { return intIsIoApicMode() ? apicSetLint1Nmi(true) : 1; }
u32 intNmiDisableOp(u8, u8, void*, u32) { return intIsIoApicMode() ? apicSetLint1Nmi(false) : 1; }
