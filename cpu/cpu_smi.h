// The chipset's SMIs kept quiet around the steps that time things: the
// broadcast wake-up of the CPUs and the measurement of the clocks. An SMI
// there stretches a fixed wait or a measured interval by an unknown amount.
#pragma once

#include "kernel/types.h"

// The platform's SMI control, above this floor; start-up supplies it. With
// a null entry the SMIs are left as they are.
struct CpuSmiHooks {
    // 1 when the chipset has its power-management block; then whether the
    // global SMI enable is off and whether PM1 events go to the SCI.
    u32 (*readPmControl)(bool* globalSmiOff, bool* sciEnabled);
    // disable = true switches the source off; 1 when it ends in the wanted
    // state, 0 when it could not be switched.
    u32 (*globalEnable)(bool disable, bool verbose);
    u32 (*pm1Enable)(bool disable, bool verbose);
};
// Installs a table (copied); null empties it.
void cpuSetSmiHooks(const CpuSmiHooks* hooks);

// What a quieting changed, for the matching restore.
struct CpuSmiQuiet {
    bool globalOff;  // the global SMI enable was switched off
    bool pm1Off;     // PM1 events were switched to the SCI
    bool acpiMode;   // the chipset was switched to ACPI mode
};

// Around the broadcast start: nothing when the PM block reports the global
// SMI already off; else the global SMI off when that is possible; else the
// chipset in ACPI mode (back to legacy mode at the restore).
CpuSmiQuiet cpuSmiQuietForBroadcast();
// Around the clock measurement: the global SMI and PM1 off where either is
// still on.
CpuSmiQuiet cpuSmiQuietForCalibration();
// Undoes exactly what the quieting changed.
void cpuSmiRestore(const CpuSmiQuiet& quiet);
