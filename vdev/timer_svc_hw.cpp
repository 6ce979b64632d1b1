/*
 * Turns the service's next deadline into a count for the boot CPU's local APIC timer and runs the
 * expiry step from that timer's interrupt. timerSvcHwInit comes first: it installs
 * timerSvcHwProgram as the hook, which the list code calls with the service lock held, and adds
 * the interrupt routine.
 */
#include "vdev/timer_svc_hw.h"

#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/kit/lock_guard.h"
#include "vdev/virq_host.h"

namespace {

constexpr u64 kNsPerMs = 1000000;
constexpr u64 kCountMax = 0xFFFFFFFFull;

HandlerResult interruptRoutine(InterruptFrame*, u32 argument) {
    timerSvcHwInterrupt(reinterpret_cast<TimerSvc*>(static_cast<uintptr_t>(argument)));
    return kHandlerNotHandled;
}

}  // namespace

TimerSvcHw::~TimerSvcHw() {
    if (handler.routine != nullptr) intRemoveHandler(irqGetTimerVector(), &handler);
    handler.routine = nullptr;
}

u32 timerSvcHwCount(u64 nowNs, u64 deadlineNs, u32 timerKhz) {
    if (deadlineNs <= nowNs || timerKhz == 0) return 1;
    const u64 span = deadlineNs - nowNs;
    const u64 whole = span / kNsPerMs;
    // Tested before the multiplication so that the product stays in range. At 100000 kHz a span of
    // 1500 ns gives 150 counts, and spans from 42950 ms up give the maximum.
    if (whole > kCountMax / timerKhz) return static_cast<u32>(kCountMax);
    const u64 count = whole * timerKhz + span % kNsPerMs * timerKhz / kNsPerMs;
    if (count > kCountMax) return static_cast<u32>(kCountMax);
    return count == 0 ? 1 : static_cast<u32>(count);
}

u32 timerSvcHwInit(TimerSvcHw* svc, u8 bootCpu) {
    timerSvcInit(svc, bootCpu, timerSvcHwProgram);
    svc->handler = {interruptRoutine,
                    static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<TimerSvc*>(svc))),
                    -1,
                    kIntFilterAny,
                    bootCpu,
                    nullptr};
    const u32 error = intAddHandler(irqGetTimerVector(), &svc->handler);
    // A null routine marks the record as not added, so the destructor does not try to remove it.
    if (error != 0) svc->handler.routine = nullptr;
    return error;
}

void timerSvcHwProgram(TimerSvc* svc, u64 deadlineNs) {
    if (cpuGetApicId() != svc->cpu) {
        // Another CPU's timer is out of reach: the boot CPU programs the
        // deadline in the expiry step the kick runs there.
        svc->programmedNs = 0;
        if (deadlineNs != 0) virqHost()->sendIpi(svc->cpu, irqGetTimerVector());
        return;
    }
    if (deadlineNs == 0) {
        apicSetTimerCount(0);
        return;
    }
    // The LVT is written every time: the CPU's entry into the OS may have
    // masked it since the last deadline.
    apicWriteTimerDivide(kApicTimerDivideBy1);
    apicSetTimerLvt(kApicTimerOneShot, false, irqGetTimerVector());
    apicSetTimerCount(timerSvcHwCount(timerSvcNow(svc), deadlineNs, apicGetTimerFrequency()));
}

void timerSvcHwInterrupt(TimerSvc* svc) {
    {
        LockGuard guard(&svc->lock);
        // Without this, sortAndProgram would take an unchanged deadline, such as one beyond the
        // longest count, as still programmed. The lock is dropped again because timerSvcExpire
        // takes it itself.
        svc->programmedNs = 0;
    }
    timerSvcExpire(svc);
}
