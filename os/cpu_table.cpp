#include "os/cpu_table.h"

// The CPU table is filled by the CPU assignment at start-up; nothing in the
// current start-up sequence creates entries yet.
u32 osGetCpuCount() { return 0; }
s32 osCpuIndexOfApic(u32) { return -1; }
u32 osIdOfCpu(u32) { return 0xFFFFFFFFu; }
