// The ACPI kit's OS services: the fixed set of acpi_os_* entry points the kit
// calls, over the hardware seam, the heap, PCI configuration access and
// memory windows. The kit runs single-threaded on whichever CPU calls it:
// locks and semaphores are dummies, deferred work runs at once, output is
// dropped.
#pragma once

#include "kernel/types.h"

// Where the kit's mappings come from. Absent (the kernel): memory that is
// identity-mapped is used in place, anything else gets a window (memMapPhys).
// Host tests supply their own, so that the kit reads the simulated memory.
struct AcpiOslHooks {
    void* (*map)(u64 address, u32 length);
    void (*unmap)(void* pointer, u32 length);
};
void acpiOslSetHooks(const AcpiOslHooks* hooks);

// The SCI handler the kit installed; never hooked to a vector, the SCI
// belongs to the operating system that owns its IRQ.
struct AcpiOslSciHandler {
    u32 level;
    u32 (*handler)(void* context);
    void* context;
};
const AcpiOslSciHandler* acpiOslSciHandler();

// Windows the layer holds at most at a time (the kernel's mapping path).
constexpr u32 kAcpiOslMaxWindows = 32;
// Windows currently held (kernel mapping path).
u32 acpiOslWindowCount();

// The kit's clock in 100 ns units from a TSC value and the TSC frequency
// in kHz (0 while unmeasured).
u64 acpiOslTimerFromTsc(u64 tsc, u32 kHz);

// Host tests: forget the services, the windows and the SCI handler.
void acpiOslReset();
