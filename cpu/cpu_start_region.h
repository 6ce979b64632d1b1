// The OS start region: a 64 KB stack and a start record for each CPU that
// runs an OS other than on the boot processor, the common start flag that
// releases them together, and the start of one such CPU.
#pragma once

#include "cpu/descriptors.h"
#include "kernel/types.h"

constexpr u32 kCpuOsStackSize = 0x10000;  // 64 KB per started CPU
constexpr u32 kCpuStartPolls = 5000;      // 1 ms apart

// Reserves (between 16 MB and 4 GB, for the hypervisor) and identity-maps
// the OS start region: a 64 KB stack and a start record for each of `cpus`
// CPUs. 0 or the recorded error.
u32 cpuReserveStartRegion(u32 cpus);
u64 cpuGetStartRegion();
// CPUs in use by an OS other than the boot processor.
u32 cpuCountStartRegionCpus();
// The region's CPUs and the next free start record (null when all are
// handed out).
u32 cpuStartRegionCpus();
cpuStartRecord* cpuStartRegionTakeRecord();

// Starts one CPU (not the caller, not the boot processor: error 98); with
// wait non-zero returns when it reached state 3, or after 5000 ms with
// "Failed to start CPU %d." and error 98.
u32 cpuStartAp(u32 apicId, u32 wait);

u8 cpuCommonStartFlag();
// Releases every started CPU waiting in its OS entry.
void cpuReleaseCommonStart();
// Host tests: the region and the flag as before start-up.
void cpuStartRegionReset();
