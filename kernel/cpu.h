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

// Leave VMX or SVM operation and long mode, back to the hypervisor's own
// 32-bit state.
void cpuLeaveVirtualization();
// Interrupts off, out of virtualization, start state 4, then HLT for good.
[[noreturn]] void cpuHaltForever();
