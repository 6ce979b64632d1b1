// The hypervisor's hook tables, filled in one place before anything runs.
#pragma once

#include "cpu/reset.h"
#include "resources/dev_init.h"

// Installs every table; start-up calls it first.
void startInstallHooks();
// Only the low floors' tables (the ACPI start, the hypervisor's paging), for
// kernel tests that run parts of start-up without the rest.
void wireLowFloorHooks();
// The monitor of privileged OSes: its start on other cores.
void wireMonitorHooks();
// The emulator's instruction layer behind its run loop.
void wireEmulatorHooks();
// Only the I/O APIC's answers from above (the COM ports' interrupt modes).
void wireIoApicFirmware();

// The full tables, for tests that start from them.
extern const SysResetHooks kSysResetHooks;
extern const DevInitHooks kDevInitHooks;
