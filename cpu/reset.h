// Machine reset and power-off, the CPU that serves shared devices while the
// others stop, and the PC speaker tone.
#pragma once

#include "kernel/types.h"

constexpr u16 kKbcCommandPort = 0x64;
constexpr u8 kKbcPulseReset = 0xFE;
constexpr u16 kResetControlPort = 0xCF9;
constexpr u8 kResetValueDefault = 0x06;
constexpr u8 kResetValuePowerCycle = 0x0E;

// Each reset mechanism gets this long to take effect before the next.
constexpr u32 kResetStepWaitMs = 250;
// The pause before a reset or power-off: this many waits of one second, so
// that the messages on the screen can be read.
constexpr u32 kResetPauseWaits = 5;
constexpr u32 kResetPauseWaitMs = 1000;

// Shutdown types of the measured-launch shutdown entry.
constexpr u32 kTbootShutdownReboot = 0;
constexpr u32 kTbootShutdownHalt = 4;

// Tones above this frequency are not sounded.
constexpr u32 kBeepMaxHz = 10000;
constexpr u32 kBeep1kHz = 1000;

// What other modules supply; any member may be absent, and an absent one is
// a step that does not happen (an absent biosIsPresent counts as a PC BIOS).
struct SysResetHooks {
    // Every drive into standby, so that no write is cut in the middle.
    void (*drivesStandby)();
    // All IOMMUs off, so that no DMA is cut in the middle.
    void (*iommusOff)();
    // The measured-launch shutdown entry with a shutdown type; returns at
    // once when the system was not started that way.
    void (*tbootShutdown)(u32 type);
    // The ACPI soft-off state; returns (an error code) only when the
    // power-off did not happen.
    u32 (*acpiShutdown)();
    // Resets the calling CPU by triple fault; does not return.
    void (*tripleFault)();
    // The OS with that boot CPU is virtualized and serves an emulated drive
    // or xHCI ports to other operating systems.
    bool (*hasVirtualStorage)(u8 osKey);
    // Marks that OS stopped ("%s/%u Stopped").
    void (*markStopped)(u8 osKey);
    // No operating system runs any more.
    bool (*noneRunning)();
};
void sysSetResetHooks(const SysResetHooks* hooks);

// Resets the PC; with pause set it first waits five seconds.
[[noreturn]] void sysReset(bool pause);
// The last resort: an empty IDT and a breakpoint end in a triple fault.
[[noreturn]] void cpuTripleFaultReset();
// Switches the PC off; with pause set it first waits five seconds.
[[noreturn]] void sysShutdown(bool pause);
// Reset value 0x0E, and the BIOS-path reset tries port 0xCF9 first.
void sysPowerCycleOnReboot();
bool sysIsShuttingDown();
// On the boot CPU of an OS that serves shared drives or xHCI ports: keeps
// serving with interrupts on until no OS runs, then puts the drives into
// standby. Returns at once on any other CPU.
void sysStopServiceCpu();

void sysBeep(u32 frequencyHz, u32 milliseconds);
void sysBeep1k(u32 milliseconds);

// Host tests: default reset value, no flags, no services.
void sysResetState();
