// Software timers of one CPU on its local APIC timer (one-shot count or TSC
// deadline). Deadlines and periods are TSC values; the virtual devices of
// the guests create them, so every period they give is bounded here.
#pragma once

#include "kernel/types.h"

struct InterruptFrame;  // cpu/descriptors.h
struct timerRecord;

using TimerCallback = void (*)(timerRecord* timer, u32 userData);

struct timerRecord {
    u64 deadline;  // TSC value at which the timer is due
    u64 period;    // TSC ticks, 0 for a one-shot timer
    u8 armed;      // has a callback and has not fired as one-shot
    TimerCallback callback;
    u32 userData;
    timerRecord* next;
};

// Order key of the timer routine in the timer vector's chain.
constexpr s32 kTimerHandlerOrderKey = 1;

// Once, on the CPU that owns the service; later calls do nothing. 0, or the
// error of adding the timer routine to the timer vector (the call may then
// be repeated).
u32 timerInit(u32 timerCpu);
// None (nullptr) for a period not above the slack or when memory runs out.
timerRecord* timerCreate(u64 firstDeadline, u64 period, TimerCallback callback, u32 userData);
u32 timerDelete(timerRecord* timer);
// Ticks until the deadline; for a passed one-shot timer how long ago it was
// due; 0 for a timer that is not in the list.
u64 timerGetRemaining(timerRecord* timer);
void timerShutdown();
void timerReapplyMode();

// 1.5 us in TSC ticks: the early-expiry window and the minimum period.
u64 TimerSlack();

// The pieces of the service, for its callers on the timer CPU and for tests.
void timerSort();
void timerProgram();
bool timerExpired(timerRecord* timer);
u32 timerInterrupt(InterruptFrame* frame, u32 argument);

// Inspection: the list head, the mode (0 one-shot, 2 TSC deadline), the CPU.
timerRecord* timerGetList();
u32 timerGetMode();
u32 timerGetCpu();
// Back to the state at load: every record freed, not initialised.
void timerResetState();
