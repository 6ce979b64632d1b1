// Processor state the kernel keeps about itself.
#pragma once

#include "kernel/types.h"

// TSC frequency in kHz, 0 until it has been measured.
u32 cpuGetTscFrequency();
void cpuSetTscFrequency(u32 kHz);

// The calling CPU's local APIC id: 0 until the local APIC is set up and
// installs its reader.
u32 cpuGetApicId();
void cpuSetApicIdReader(u32 (*reader)());

// What a halting CPU does before its last HLT, from the layers above the
// kernel; a null entry is left out.
struct CpuHaltHooks {
    // Back out of VMX or SVM operation and long mode.
    void (*leaveVirtualization)();
    // Records the CPU's start state 4 (stopped).
    void (*markStopped)(u32 apicId);
    // Under a measured launch the CPU waits on its wake flag instead of
    // halting, so that it can be started again; returns when it does not.
    void (*park)(u32 apicId);
};
void cpuSetHaltHooks(const CpuHaltHooks* hooks);

// Interrupts off, out of virtualization, start state 4, parked where the
// hook parks it, else HLT for good.
[[noreturn]] void cpuHaltForever();
