#include "services/time_sync.h"

#include "cpu/interrupts.h"
#include "cpu/pic.h"
#include "kernel/cpu.h"
#include "kernel/error.h"

namespace {

constexpr u32 kLocStartVector = 0x0600A001;
constexpr u32 kLocStartRate = 0x0600A002;
constexpr u32 kLocStartHandler = 0x0600A003;
constexpr u32 kLocStop = 0x0600A004;
// The free-running square wave on channel 2; channel 0 stays the tick's.
constexpr u32 kPitToneHz = 440;

volatile u64 ticks;
u8 tickVector;

// First in the timer vector's chain: the interrupt is passed on, so the
// routines after it (a VM's timer service on this CPU's timer, the virtual
// local APICs' host timers) see it too.
HandlerResult tickHandler(InterruptFrame*, u32) {
    ticks = ticks + 1;
    return kHandlerNotHandled;
}

intHandlerRecord tickRecord() { return intHandlerRecord{tickHandler, 0, 0, kIntFilterAny, kIntFilterAny, nullptr}; }

u8 callingCpu() { return static_cast<u8>(cpuGetApicId()); }

}  // namespace

u32 timeSyncStart() {
    pitCalibrate();
    pitProgram(kPitToneHz);
    u8 vector = irqGetTimerVector();
    if (irqGetVectorRecord(vector) == nullptr) return errSet(kErrTimer, kLocStartVector, vector);
    irqControllerCall2(vector, callingCpu());
    if (intStartTick(kTickRateHz) < 0) return errSet(kErrTimer, kLocStartRate, vector, 0, kTickRateHz);
    intHandlerRecord record = tickRecord();
    if (intAddHandler(vector, &record) != 0)
        return errSet(kErrTimer, kLocStartHandler, vector, 0, 0,
                      static_cast<u32>(reinterpret_cast<uintptr_t>(&tickHandler)));
    tickVector = vector;
    return errClear();
}

u32 timeSyncStop() {
    irqControllerCall2(tickVector, callingCpu());
    intHandlerRecord record = tickRecord();
    if (intRemoveHandler(tickVector, &record) != 0) return errSet(kErrTimer, kLocStop, tickVector);
    return errClear();
}

u64 timeSyncTicks() { return ticks; }
