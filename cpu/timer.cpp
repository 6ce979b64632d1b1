#include "cpu/timer.h"

#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"

namespace {

constexpr u64 kTscMax = ~0ull;
constexpr u64 kCountMax = 0xFFFFFFFFull;

struct TimerService {
    timerRecord* head;  // armed timers first by deadline, the others after
    u32 cpu;
    u32 mode;
    u32 tscKhz;
    u32 timerKhz;
    u64 slack;
    u64 nextDeadline;
    bool pending;
    u64 programmed;
    bool programmedValid;  // false: the hardware holds no deadline of ours
    u8 vector;
    intHandlerRecord handler;
    bool initialised;
    bool running;      // initialised and not shut down: the hardware is ours
    bool listChanged;  // a callback created or deleted a timer
};

TimerService service;

// Guest-given periods may be anything: deadlines saturate instead of
// wrapping into the past, where they would be due on every interrupt.
u64 addSaturating(u64 a, u64 b) { return a > kTscMax - b ? kTscMax : a + b; }

// The next deadline after now on the period's grid; one division, however
// many periods were missed.
u64 catchUp(u64 deadline, u64 period, u64 now) { return addSaturating(now, period - (now - deadline) % period); }

bool onTimerCpu() { return service.running && cpuGetApicId() == service.cpu; }

void stopHardware() {
    if (service.mode == kApicTimerTscDeadline) {
        hwWrmsr(kMsrTscDeadline, 0);
    } else {
        apicSetTimerCount(0);
    }
}

u32 oneShotCount(u64 deadline, u64 now, u64 earliest) {
    if (deadline <= earliest || service.tscKhz == 0) return 1;
    u64 ticks = deadline - now;
    u64 whole = ticks / service.tscKhz;
    // Beyond 32 bits the count saturates: the interrupt then comes early and
    // the deadline is programmed again.
    if (whole > kCountMax) return static_cast<u32>(kCountMax);
    u64 count = whole * service.timerKhz + ticks % service.tscKhz * service.timerKhz / service.tscKhz;
    if (count > kCountMax) return static_cast<u32>(kCountMax);
    return count == 0 ? 1 : static_cast<u32>(count);
}

bool inList(const timerRecord* timer) {
    for (const timerRecord* t = service.head; t != nullptr; t = t->next) {
        if (t == timer) return true;
    }
    return false;
}

}  // namespace

u64 TimerSlack() { return service.slack; }

u32 timerInit(u32 timerCpu) {
    if (service.initialised) return 0;
    service.cpu = timerCpu;
    service.tscKhz = cpuGetTscFrequency();
    service.timerKhz = apicGetTimerFrequency();
    service.slack = static_cast<u64>(service.tscKhz) * 15 / 10000;
    service.vector = irqGetTimerVector();
    service.handler = {timerInterrupt, 0, kTimerHandlerOrderKey, kIntFilterAny, static_cast<s32>(timerCpu), nullptr};
    u32 error = intAddHandler(service.vector, &service.handler);
    if (error != 0) return error;

    CpuidRegs regs{};
    hwCpuid(1, 0, &regs);
    service.mode = (regs.ecx & kCpuid1EcxTscDeadline) != 0 ? kApicTimerTscDeadline : kApicTimerOneShot;
    service.initialised = true;
    service.running = true;
    service.programmedValid = false;
    // Another CPU's LVT is out of reach; timerReapplyMode sets it from there.
    if (onTimerCpu()) apicSetTimerMode(service.mode);
    timerSort();
    timerProgram();
    return 0;
}

void timerSort() {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (timerRecord** link = &service.head; *link != nullptr && (*link)->next != nullptr; link = &(*link)->next) {
            timerRecord* earlier = *link;
            timerRecord* later = earlier->next;
            if (later->armed != 0 && (earlier->armed == 0 || later->deadline < earlier->deadline)) {
                earlier->next = later->next;
                later->next = earlier;
                *link = later;
                swapped = true;
            }
        }
    }
    service.pending = service.head != nullptr && service.head->armed != 0;
    service.nextDeadline = service.pending ? service.head->deadline : 0;
}

void timerProgram() {
    if (!onTimerCpu()) return;
    if (!service.pending) {
        stopHardware();
        service.programmedValid = false;
        return;
    }
    if (service.programmedValid && service.nextDeadline == service.programmed) return;

    u64 now = hwRdtsc();
    u64 earliest = addSaturating(now, service.slack);
    if (service.mode == kApicTimerTscDeadline) {
        hwWrmsr(kMsrTscDeadline, service.nextDeadline > earliest ? service.nextDeadline : earliest);
    } else {
        apicSetTimerCount(oneShotCount(service.nextDeadline, now, earliest));
    }
    service.programmed = service.nextDeadline;
    service.programmedValid = true;
}

bool timerExpired(timerRecord* timer) {
    if (timer->armed == 0) return false;
    u64 now = hwRdtsc();
    if (addSaturating(now, service.slack) < timer->deadline) return false;
    if (timer->period == 0) {
        timer->armed = 0;
        return true;
    }
    timer->deadline = addSaturating(timer->deadline, timer->period);
    if (timer->deadline < now) timer->deadline = catchUp(timer->deadline, timer->period, now);
    return true;
}

timerRecord* timerCreate(u64 firstDeadline, u64 period, TimerCallback callback, u32 userData) {
    if (period != 0 && period <= service.slack) return nullptr;
    if (period != 0) {
        u64 now = hwRdtsc();
        if (firstDeadline < now) firstDeadline = catchUp(firstDeadline, period, now);
    }
    auto* timer = static_cast<timerRecord*>(calloc(1, sizeof(timerRecord)));
    if (timer == nullptr) return nullptr;
    timer->deadline = firstDeadline;
    timer->period = period;
    timer->armed = callback != nullptr ? 1 : 0;
    timer->callback = callback;
    timer->userData = userData;

    // The timer routine walks the same list: keep it out while linking.
    u8 flags = 0;
    intSaveAndDisableByte(&flags);
    timerRecord** link = &service.head;
    while (*link != nullptr) link = &(*link)->next;
    *link = timer;
    service.listChanged = true;
    timerSort();
    timerProgram();
    intRestoreFlags(flags);
    return timer;
}

u32 timerDelete(timerRecord* timer) {
    u8 flags = 0;
    intSaveAndDisableByte(&flags);
    for (timerRecord** link = &service.head; *link != nullptr; link = &(*link)->next) {
        if (*link != timer) continue;
        *link = timer->next;
        free(timer);
        service.listChanged = true;
        if (service.head == nullptr) {
            service.pending = false;
            service.nextDeadline = 0;
            timerProgram();
        }
        break;
    }
    intRestoreFlags(flags);
    return 0;
}

u64 timerGetRemaining(timerRecord* timer) {
    u8 flags = 0;
    intSaveAndDisableByte(&flags);
    u64 remaining = 0;
    if (timer != nullptr && inList(timer)) {
        u64 now = hwRdtsc();
        if (timer->deadline > now) {
            remaining = timer->deadline - now;
        } else if (timer->period == 0) {
            remaining = now - timer->deadline;
        } else {
            timer->deadline = catchUp(timer->deadline, timer->period, now);
            remaining = timer->deadline - now;
            timerSort();
            timerProgram();
        }
    }
    intRestoreFlags(flags);
    return remaining;
}

u32 timerInterrupt(InterruptFrame*, u32) {
    service.listChanged = false;
    timerRecord* timer = service.head;
    while (timer != nullptr && timerExpired(timer)) {
        if (timer->callback != nullptr) timer->callback(timer, timer->userData);
        // A callback that deleted a timer may have freed this one or the
        // next: the rest waits for the interrupt programmed below.
        if (service.listChanged) break;
        timer = timer->next;
    }
    // The hardware timer has fired and holds no deadline any more.
    service.programmedValid = false;
    timerSort();
    timerProgram();
    return kHandlerNotHandled;
}

void timerShutdown() {
    if (!service.running) return;
    if (cpuGetApicId() == service.cpu) stopHardware();
    intRemoveHandler(service.vector, &service.handler);
    service.running = false;
    service.programmedValid = false;
}

void timerReapplyMode() {
    if (!onTimerCpu()) return;
    apicSetTimerMode(service.mode);
    // A mode write disarms the timer: program the next deadline again.
    service.programmedValid = false;
    timerProgram();
}

timerRecord* timerGetList() { return service.head; }
u32 timerGetMode() { return service.mode; }
u32 timerGetCpu() { return service.cpu; }

void timerResetState() {
    while (service.head != nullptr) {
        timerRecord* next = service.head->next;
        free(service.head);
        service.head = next;
    }
    service = TimerService{};
}
