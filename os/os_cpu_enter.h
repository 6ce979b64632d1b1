// Preparing each CPU for its OS: the per-CPU set-up before an OS runs, the
// restart of a privileged OS's other CPUs and the entry of every CPU started
// for an OS.
#pragma once

#include "kernel/types.h"

struct OsRecord;
struct OsModeRecord;

// What the virtualization core supplies to the per-CPU run loop; an absent
// member leaves the CPU halted.
struct OsCpuEnterHooks {
    // Runs this core's monitor of a watched privileged OS until it ends.
    void (*vmMonitorStartCore)(u32 apicId, OsRecord* os, OsModeRecord* mode);
    // Runs this CPU's share of a virtualized OS's VM until its context ends.
    void (*coreRunLoop)(OsRecord* os, u8 apicId);
};
void osSetCpuEnterHooks(const OsCpuEnterHooks* hooks);

// Entry of every CPU started for an OS.
void apEntry(u32 apicId);
// Per-CPU preparation before the CPU runs its OS; waits for the common
// start flag.
void cpuEnterOs(u32 apicId, OsRecord* os);
// A privileged OS other than Linux bzImage and disk boot gets the local
// APIC LVT entries back as they were found.
void cpuPrepareApicForOs(const OsRecord* os);
// The endless run of a CPU that is not its OS's boot CPU.
[[noreturn]] void vmRunLoop(OsRecord* os, u32 apicId);

// Host tests: cpuEnterOs does not spin on the common start flag.
void cpuSetStartWaitForever(bool forever);
void cpuEnterResetState();
