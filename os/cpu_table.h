// The table of logical CPUs as the kernel's modules look it up. Entries are
// created when the CPUs are assigned to their operating systems; until then
// the table is empty.
#pragma once

#include "kernel/types.h"

u32 osGetCpuCount();
// Position of the first entry with that local APIC id, or -1.
s32 osCpuIndexOfApic(u32 apicId);
// OS number of the first OS linked to that CPU, 0xFFFFFFFF when none.
u32 osIdOfCpu(u32 apicId);
