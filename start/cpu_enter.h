// Starting the operating systems' CPUs and preparing each CPU for its OS.
#pragma once

#include "kernel/types.h"

struct OsRecord;

constexpr u32 kCpuOsStackSize = 0x10000;  // 64 KB per started CPU
constexpr u32 kCpuStartPolls = 5000;      // 1 ms apart

// Reserves (between 16 MB and 4 GB, for the hypervisor) and identity-maps
// the OS start region: a 64 KB stack and a start record for each of `cpus`
// CPUs. 0 or the recorded error.
u32 cpuReserveStartRegion(u32 cpus);
u64 cpuGetStartRegion();
// CPUs in use by an OS other than the boot processor.
u32 cpuCountStartRegionCpus();

// Starts one CPU (not the caller, not the boot processor: error 98); with
// wait non-zero returns when it reached state 3, or after 5000 ms with
// "Failed to start CPU %d." and error 98.
u32 cpuStartAp(u32 apicId, u32 wait);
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
[[noreturn]] void cpuTripleFaultReset();

// The last step of start-up: starts every OS's boot CPU, releases all
// CPUs together and enters the boot processor's own OS, or waits until all
// OSes have stopped. Returns only on failure, with the error.
u32 osStartAll();

u8 cpuCommonStartFlag();
// Host tests: cpuEnterOs does not spin on the common start flag.
void cpuSetStartWaitForever(bool forever);
void cpuEnterResetState();
