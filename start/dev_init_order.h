// "Init devices": its steps in their order.
#pragma once

#include "kernel/types.h"

// Runs the steps of "Init devices": 0, or the error of the first step whose
// failure ends it.
u32 startInitDevices();
