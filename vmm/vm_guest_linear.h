// A virtual CPU's view of guest-virtual memory: the guest's own paging (the
// CPU state's control registers, kept in step by the vCPU at every exit),
// then the OS's checked guest memory. Both vendors' vCPUs use it for the
// operands of the instructions they carry out themselves, the task switch
// (task_switch.h) for the TSSs and the stack of a switch.
#pragma once

#include "kernel/types.h"

struct EmuCpu;

// The guest-physical address of a linear one; false when the guest's
// paging does not map it, or maps it read-only for a write while CR0.WP
// (writeProtect) is set.
bool vmGuestLinearToPhysical(EmuCpu* cpu, bool longMode, bool writeProtect, u64 linear, bool write, u64* physical);

// Reads or writes [linear, linear + size) page by page; false at the first
// page that is not mapped or not the OS's.
bool vmGuestAccessLinear(EmuCpu* cpu, bool longMode, bool writeProtect, u64 linear, u32 size, void* buffer, bool write);
