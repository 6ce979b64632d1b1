// "Init interrupts": from the 8259 and the PIT tick to the I/O APICs and
// the local APIC timer.
#pragma once

#include "kernel/error.h"
#include "kernel/types.h"

u32 intInit();
