// Starting logical CPUs: the start state of every local APIC id, the
// INIT / start-up IPI sequence, the 16-bit trampoline page with its
// registry entry, and the one-time measurement of the TSC and local APIC
// timer frequencies.
#pragma once

#include "kernel/error.h"
#include "kernel/types.h"

// Start state of one CPU, by local APIC id.
constexpr u8 kCpuStateNeverStarted = 0;
constexpr u8 kCpuStateStartRequested = 1;
constexpr u8 kCpuStateEntering = 2;  // runs hypervisor code
constexpr u8 kCpuStateStarted = 3;   // passed its set-up
constexpr u8 kCpuStateStopped = 4;   // halted for good or parked
constexpr u32 kCpuApicIdCount = 256;

constexpr u32 kErrCpuStart = 98;

// IA32_TSC_ADJUST: every CPU clears it before it runs (CPUID leaf 7 EBX bit 1).
constexpr u32 kMsrTscAdjust = 0x3B;

// The trampoline page: first between kCpuTrampolineLow and 1 MB, else
// anywhere below 1 MB (a start-up IPI names a page below 1 MB).
constexpr u64 kCpuTrampolineLow = 0x86000;
constexpr u64 kCpuTrampolineHigh = 0x100000;

// INIT / start-up IPI timing.
constexpr u32 kCpuInitWaitMs = 10;
constexpr u32 kCpuSipiWaitUs = 200;

// Frequency measurement.
constexpr u32 kCpuid15MinCrystalHz = 1000000;
constexpr u32 kCpuCalibrationRateHz = 20;
constexpr u32 kCpuCalibrationSettleTicks = 3;
constexpr u32 kCpuCalibrationTicks = 10;  // 500 ms at 20 Hz
constexpr u32 kCpuCalibrationAttempts = 4;
constexpr u32 kCpuCalibrationPeriodMs = 500;
// The PIT counts at the first and the last tick of an attempt may differ by
// this much: a count is read in whole steps, so equal reads already allow
// almost one count of drift, and the 500 ms the arithmetic assumes for the
// window (1 193 180 Hz) is itself almost one count off the 8254's clock.
constexpr u32 kCpuCalibrationPitTolerance = 1;
// A tick that never comes ends the wait after this many PIT periods, or,
// with a PIT that does not count, after this many polls (each a few port
// reads and a microsecond's delay).
constexpr u32 kCpuCalibrationMissedPeriods = 4;
constexpr u32 kCpuCalibrationTickTimeoutUs = 1000000;
constexpr u32 kApicTimerStartCount = 0xFFFFFFFFu;

u8 cpuGetStartState(u32 apicId);
void cpuSetStartState(u32 apicId, u8 state);

// INIT, 10 ms, start-up IPI, 200 us; a second start-up IPI when the CPU is
// still in state 1.
void cpuSendInitSipi(u32 apicId, u32 trampolinePage);

// Reserves the trampoline page (owner 260), copies the 16-bit start code
// there and keeps its address; 0 or error 98.
u32 cpuPlaceTrampoline();
// The trampoline page, 0 before it was placed.
u32 cpuGetTrampolinePage();

// The routine a CPU started for an OS runs first: it lies with the OS records
// above this floor, so start-up supplies it.
struct CpuStartHooks {
    void (*apEntry)(u32 apicId);
};
// Installs a table (copied); null empties it.
void cpuSetStartHooks(const CpuStartHooks* hooks);

// Publishes the local APIC ID register address for the trampoline (0 in
// x2APIC mode), sets the OS entry the started CPUs run (when supplied),
// reserves the OS start region and writes the trampoline page as boot_addr
// (/_COMMON). Without an enabled local APIC (register page or x2APIC mode): error 98.
u32 cpuInstallApEntry();

// Local APIC timer base frequency in kHz (also sets the TSC frequency);
// measured at the first call, cached afterwards. 0 when the registry could
// not be written or the measurement failed.
u32 cpuGetTimerFrequency();

// Host tests: forget the frequencies, the page and the start states.
void cpuStartResetState();
