// Starting and ending the monitor of a privileged OS: on its boot CPU for
// the whole OS, on each other core for that core; a guest stop on any core
// ends the monitors of all cores of the OS.
#pragma once

#include "kernel/types.h"

struct OsRecord;
struct OsModeRecord;

constexpr u32 kErrMonitor = 144;
constexpr u32 kLocMonitorInit = 0x07106001;
constexpr u32 kLocMonitorRun = 0x07106002;
constexpr u32 kLocMonitorShutdown = 0x07106003;
constexpr u32 kLocMonitorPerOs = 0x07106004;
constexpr u32 kLocMonitorStartAp = 0x07106005;

// Runs this core's monitor from init to shut-down; the CPU vendor code, or
// at once for a vendor without a monitor.
u32 vmMonitorCreate(u32 apicId, OsRecord* os, OsModeRecord* mode);
// On the OS's boot CPU: every core's monitor, then the CPU goes back to the
// hypervisor. Returns only on a CPU without a monitor in this build.
void vmMonitorStartOs(OsRecord* os, OsModeRecord* mode);
// On every other core of the OS: returns when this core's monitor has ended,
// after the boot core was kicked; the caller then halts the core.
void vmMonitorStartCore(u32 apicId, OsRecord* os, OsModeRecord* mode);
