// The last step of start-up: the start of the operating systems.
#pragma once

#include "kernel/types.h"

// Starts every OS's boot CPU, releases all CPUs together and enters the boot
// processor's own OS, or waits until all OSes have stopped. Returns only on
// failure, with the error.
u32 osStartAll();
