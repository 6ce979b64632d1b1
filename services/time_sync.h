// The hypervisor's 1 kHz tick as the time services start and stop it.
#pragma once

#include "kernel/error.h"
#include "kernel/types.h"

constexpr u32 kTickRateHz = 1000;

// Starts the tick on the current timer vector (the PIT in 8259 mode, the
// local APIC timer in I/O APIC mode) with its handler; 0 or error 76.
u32 timeSyncStart();
// Disables the tick's source on the calling CPU and removes its handler;
// 0 or error 76.
u32 timeSyncStop();
// Ticks counted since the first start.
u64 timeSyncTicks();
