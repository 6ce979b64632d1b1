// The fatal stop: what a CPU does when the hypervisor itself cannot go on.
// It records error 75 with its callers, dumps the error history and halts;
// the steps that need the layers above the kernel are hooks that start-up
// registers, so that stopping pulls in nothing above the base.
#pragma once

#include "kernel/types.h"

// Called in this order; a null entry is a step this build leaves out.
struct StopHooks {
    // First, interrupts still as the caller left them: a CPU that serves
    // emulated drives or xHCI ports to other operating systems serves on
    // until none of them runs.
    void (*serveOthers)();
    // Before the error is recorded: back to the hypervisor's own 32-bit state.
    void (*leaveVirtualization)();
    // After the error dump: the trace buffer to its file.
    void (*saveTrace)();
    // A framebuffer drawn through a mapping window shows the dump.
    void (*redrawScreen)();
    // While start-up runs, a configured reset instead of the halt; returns
    // when there is none.
    void (*resetOnEarlyError)();
};

// Installs the hooks (nullptr: none).
void sysSetStopHooks(const StopHooks* hooks);

// A fault inside the stop (in leaving guest operation, in a hook) enters
// it again through the exception handler. The second entry neither serves
// nor leaves again and reports what the first could not; an entry after the
// report only halts. The error history is dumped once per stop.
[[noreturn]] void sysStopCpu();

// True the first time the calling CPU asks on its way down: the fatal
// paths leave guest operation only then, so that a fault inside the leave
// is not met again.
bool sysStopLeaveOnce();
// A CPU started again after it stopped (woken from its park) begins its
// next stop afresh.
void sysStopForgetCpu();
