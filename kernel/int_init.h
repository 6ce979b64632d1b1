// "Init interrupts": from the 8259 and the PIT tick to the I/O APICs and
// the local APIC timer.
#pragma once

#include "kernel/types.h"

constexpr u32 kErrInterruptInit = 35;

u32 intInit();
