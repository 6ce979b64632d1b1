// The timer service of an OS on the hardware of its boot CPU: the next
// deadline goes into that CPU's local APIC timer (one-shot, divide by 1,
// the hypervisor's timer vector) and the timer interrupt there runs the
// service's expiry step. The boot guest CPU's APIC timer lives on the
// service, so the boot CPU's timer hardware is the service's alone.
#pragma once

#include "cpu/interrupts.h"
#include "kernel/types.h"
#include "vdev/timer_svc.h"

class TimerSvcHw : public TimerSvc {
public:
    ~TimerSvcHw() override;

    intHandlerRecord handler{};
};

// The service on bootCpu with its interrupt routine; 0, or the error of
// adding the routine to the timer vector (the VM is then refused).
u32 timerSvcHwInit(TimerSvcHw* svc, u8 bootCpu);
// The program entry: the count to deadlineNs on the boot CPU's timer (0
// stops it). Called on another CPU it kicks the boot CPU, whose expiry step
// then programs the deadline there.
void timerSvcHwProgram(TimerSvc* svc, u64 deadlineNs);
// The timer interrupt on the boot CPU: the hardware holds nothing any more,
// then the due timers fire and the next deadline is programmed.
void timerSvcHwInterrupt(TimerSvc* svc);
// Timer counts of the span from nowNs to deadlineNs on a timer of timerKhz
// at divide by 1: at least 1, at most 0xFFFFFFFF (a longer span comes back
// early and is programmed again).
u32 timerSvcHwCount(u64 nowNs, u64 deadlineNs, u32 timerKhz);
