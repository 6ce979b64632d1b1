// The MMIO throttle: spaces out guest accesses to the registers of chosen PCI
// devices so that at most one throttled access runs per time slice across
// all CPUs. The slice is each OS's own (/OS/n `MMIO_throttle_slice`); the
// lock and the time of the last access are shared by the whole system.
#pragma once

#include "kernel/types.h"

struct PciDevice;

constexpr const char* kMmioThrottleSliceKey = "MMIO_throttle_slice";
// A slice at or below this only serialises the callers.
constexpr u32 kMmioThrottleMinWaitNs = 1000;

// Reads the OS's slice in nanoseconds from its registry path ("/OS/n"); a
// missing key leaves it as it was.
void mmioThrottleReadConfig(const char* osPath, u8 osKey);
u32 mmioThrottleSlice(u8 osKey);
// Per-device step of the OS's LOAD walk (context: pointer to the OS key):
// takes the BARs of a throttled device of that OS away from its direct
// memory. False ends the walk: throttling off or not possible on this CPU.
bool mmioThrottleAccessCb(PciDevice* device, void* osKey);
// Waits for the caller's turn (token: its local APIC id) under its OS's
// slice; returns the lock word's low 16 bits as read at the end.
u32 mmioThrottleAcquire(u8 osKey, u32 token);
// Host tests: every slice 0, the lock free, no access recorded.
void mmioThrottleReset();
