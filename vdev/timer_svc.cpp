/*
 * Keeps one OS's timers in a linked list whose head is the next to fire, and passes the head's
 * deadline to the program hook when it differs from the one last passed. Starting, stopping and
 * expiring a timer change the list under the service lock and then re-sort it, and the re-sort is
 * what reprograms the hardware. Times come from the TSC, so timerSvcInit has to run before the
 * first timer is started. Events are called with the lock dropped.
 */
#include "vdev/timer_svc.h"

#include "kernel/cpu.h"
#include "kernel/klib/klib.h"
#include "kernel/kit/lock_guard.h"
#include "vdev/virq_host.h"

namespace {

constexpr u64 kNsPerMs = 1000000;

// A missed deadline of a periodic timer moves to the next one on its grid.
u64 catchUp(u64 deadline, u64 period, u64 now) { return now + (period - (now - deadline) % period); }

bool inList(const TimerSvc* svc, const TimerSvcTimer* timer) {
    for (const TimerSvcTimer* t = svc->head; t != nullptr; t = t->next) {
        if (t == timer) return true;
    }
    return false;
}

// Armed timers first, earliest deadline first; then reprograms the CPU.
void sortAndProgram(TimerSvc* svc) {
    TimerSvcTimer* sorted = nullptr;
    while (svc->head != nullptr) {
        TimerSvcTimer* t = svc->head;
        svc->head = t->next;
        TimerSvcTimer** link = &sorted;
        // Equal deadlines keep their order because <= steps past them. Unarmed timers end up
        // behind the armed ones, so an unarmed head means that nothing is due.
        while (*link != nullptr &&
               ((*link)->armed > t->armed || ((*link)->armed == t->armed && (*link)->deadlineNs <= t->deadlineNs))) {
            link = &(*link)->next;
        }
        t->next = *link;
        *link = t;
    }
    svc->head = sorted;
    const u64 next = sorted != nullptr && sorted->armed != 0 ? sorted->deadlineNs : 0;
    if (next == svc->programmedNs) return;
    // Stored before the call because the hook may overwrite it, as timerSvcHwProgram does on
    // another CPU.
    svc->programmedNs = next;
    if (svc->program != nullptr) svc->program(svc, next);
}

TimerSvcTimer* start(TimerSvc* svc, u64 firstNs, u64 periodNs, TimerSvcEvent* event) {
    if (periodNs != 0 && periodNs <= kTimerSvcMinPeriodNs) return nullptr;
    const u64 now = timerSvcNow(svc);
    // With a first expiry of 1000, a period of 2000 and now at 6500, 1500 of the running period
    // has passed, so the timer starts at 7000. A one-shot time in the past is kept and is due at
    // once.
    if (periodNs != 0 && firstNs < now) firstNs = catchUp(firstNs, periodNs, now);
    auto* timer = static_cast<TimerSvcTimer*>(calloc(1, sizeof(TimerSvcTimer)));
    if (timer == nullptr) return nullptr;
    timer->deadlineNs = firstNs;
    timer->periodNs = periodNs;
    timer->event = event;
    timer->armed = event != nullptr ? 1 : 0;
    LockGuard guard(&svc->lock);
    timer->next = svc->head;
    svc->head = timer;
    svc->listChanged = 1;
    sortAndProgram(svc);
    return timer;
}

}  // namespace

TimerSvc::~TimerSvc() {
    while (head != nullptr) {
        TimerSvcTimer* next = head->next;
        free(head);
        head = next;
    }
    if (program != nullptr) program(this, 0);
}

void timerSvcInit(TimerSvc* svc, u8 bootCpu, void (*program)(TimerSvc* svc, u64 deadlineNs)) {
    svc->cpu = bootCpu;
    svc->tscKhz = cpuGetTscFrequency();
    svc->program = program;
}

u64 timerSvcNow(const TimerSvc* svc) {
    if (svc->tscKhz == 0) return 0;
    const u64 tsc = virqHost()->readTsc();
    // Whole milliseconds and the rest are converted apart, since tsc * 1000000 would overflow 64
    // bits within hours. At 3000000 kHz a TSC of 4500000 gives 1000000 + 500000 ns.
    return tsc / svc->tscKhz * kNsPerMs + tsc % svc->tscKhz * kNsPerMs / svc->tscKhz;
}

TimerSvcTimer* timerSvcStart(TimerSvc* svc, u64 firstNs, u64 periodNs, TimerSvcEvent* event) {
    return start(svc, firstNs, periodNs, event);
}

TimerSvcTimer* timerSvcStartSilent(TimerSvc* svc, u64 firstNs, u64 periodNs) {
    return start(svc, firstNs, periodNs, nullptr);
}

void timerSvcStop(TimerSvc* svc, TimerSvcTimer* timer) {
    LockGuard guard(&svc->lock);
    for (TimerSvcTimer** link = &svc->head; *link != nullptr; link = &(*link)->next) {
        // Just the address is compared, so a pointer that is not in the list is not dereferenced.
        if (*link != timer) continue;
        *link = timer->next;
        free(timer);
        svc->listChanged = 1;
        sortAndProgram(svc);
        return;
    }
}

u64 timerSvcRemaining(TimerSvc* svc, TimerSvcTimer* timer) {
    LockGuard guard(&svc->lock);
    if (timer == nullptr || !inList(svc, timer)) return 0;
    const u64 now = timerSvcNow(svc);
    if (timer->deadlineNs > now) return timer->deadlineNs - now;
    if (timer->periodNs == 0) return 0;
    timer->deadlineNs = catchUp(timer->deadlineNs, timer->periodNs, now);
    sortAndProgram(svc);
    return timer->deadlineNs - now;
}

void timerSvcExpire(TimerSvc* svc) {
    if (cpuGetApicId() != svc->cpu) return;
    // The walk restarts after every expiry: a delegate may stop or start
    // timers, and the lock is not held while it runs.
    for (;;) {
        LockGuard guard(&svc->lock);
        const u64 now = timerSvcNow(svc);
        TimerSvcTimer* due = svc->head;
        if (due == nullptr || due->armed == 0 || due->deadlineNs > now) {
            sortAndProgram(svc);
            return;
        }
        TimerSvcEvent* event = due->event;
        // A fired one-shot timer stays in the list, disarmed, until timerSvcStop frees it.
        if (due->periodNs == 0) {
            due->armed = 0;
        } else {
            due->deadlineNs += due->periodNs;
            // Several missed periods give one firing, not a burst.
            if (due->deadlineNs <= now) due->deadlineNs = catchUp(due->deadlineNs, due->periodNs, now);
        }
        sortAndProgram(svc);
        guard.release();
        event->fire(due, 0);
    }
}
