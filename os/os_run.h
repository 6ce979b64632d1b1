// Running the operating systems: the entry of a CPU into its OS, whether
// any OS still runs, and what happens when all of them have stopped.
#pragma once

#include "kernel/types.h"

struct OsRecord;

// /_CORE/xx `_OS_status` and `_OS_cmd` values.
constexpr u32 kOsStatusNotStarted = 0;
constexpr u32 kOsStatusRunning = 1;
constexpr u32 kOsStatusBooting = 2;
constexpr u32 kOsStatusHalted = 3;
constexpr u32 kOsStatusShuttingDown = 4;
constexpr u32 kOsStatusStopped = 5;
constexpr u32 kOsCmdBoot = 3;
constexpr u32 kOsCmdReboot = 4;
constexpr u32 kOsCmdReset = 5;

// Finds the calling CPU's OS, prepares the CPU for it and runs it: the
// other CPUs of an OS go to their run loop, the boot CPU boots the OS.
[[noreturn]] void osEnterOnCpu(u32 apicId);
// No OS with a number below 100 runs (status 1, 2 or 4, or 3 with a boot,
// reboot or reset command pending).
bool osNoneRunning();
// Marks that OS stopped ("%s/%u Stopped") unless its status is unset or 5.
void osMarkStopped(u8 osKey);
// /SYSTEM `all_os_halted_action`: 1 resets the PC, anything else switches
// it off. Does not return.
[[noreturn]] void osAllHaltedAction(u32 shutdownWait);
// The OS is watched by the VT-x or AMD-V monitor / this CPU of it already
// runs under the monitor.
bool osIsWatched(const OsRecord* os);
bool osCpuRunsMonitor(const OsRecord* os, u32 apicId);
