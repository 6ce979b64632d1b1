// The timer service of one virtualized OS, on that OS's boot CPU: one-shot
// and periodic device timers in nanoseconds on the TSC's time line, whose
// expiry fires the device's delegate list on that CPU. Each OS has its own
// service on its own boot CPU, so that a second OS's device timers neither
// go without expiries nor load another partition's CPU.
#pragma once

#include "kernel/kit/delegate.h"
#include "kernel/types.h"

struct TimerSvcTimer;
class TimerSvc;

// Called with (timer, 0) on the service's CPU.
using TimerSvcEvent = DelegateListOf<TimerSvcTimer*, u32>;

struct TimerSvcTimer {
    u64 deadlineNs;
    u64 periodNs;  // 0: one-shot
    u8 armed;      // has an event and has not fired as one-shot
    TimerSvcEvent* event;
    TimerSvcTimer* next;
};

// The shortest period the service runs: 1.5 us, as the kernel's timers.
constexpr u64 kTimerSvcMinPeriodNs = 1500;

class TimerSvc : public KitObject {
public:
    ~TimerSvc() override;

    u8 cpu = 0;  // the OS's boot CPU
    u32 tscKhz = 0;
    TimerSvcTimer* head = nullptr;  // armed first by deadline, then the others
    volatile u32 lock = 0;
    u8 listChanged = 0;
    u64 programmedNs = 0;  // the deadline the hardware holds, 0 none
    // Programs the CPU's hardware for the next deadline (0: none).
    void (*program)(TimerSvc* svc, u64 deadlineNs) = nullptr;
};

// The service of an OS on its boot CPU; program drives that CPU's timer.
void timerSvcInit(TimerSvc* svc, u8 bootCpu, void (*program)(TimerSvc* svc, u64 deadlineNs));
u64 timerSvcNow(const TimerSvc* svc);
// Null when a non-zero period is at or below the minimum or memory runs
// out. A first expiry already passed moves on by whole periods.
TimerSvcTimer* timerSvcStart(TimerSvc* svc, u64 firstNs, u64 periodNs, TimerSvcEvent* event);
// The same without an event: only the time left is read (a masked timer).
TimerSvcTimer* timerSvcStartSilent(TimerSvc* svc, u64 firstNs, u64 periodNs);
// A timer not in the list is ignored; allowed from its own expiry.
void timerSvcStop(TimerSvc* svc, TimerSvcTimer* timer);
// Ns to the next expiry (a periodic timer is moved past missed deadlines);
// 0 for a timer not in the list or an expired one-shot timer.
u64 timerSvcRemaining(TimerSvc* svc, TimerSvcTimer* timer);
// The expiry step of the service's CPU: fires every due timer.
void timerSvcExpire(TimerSvc* svc);
