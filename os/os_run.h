// The OS life cycle. Every CPU enters its OS through osEnterOnCpu; the OS's
// boot CPU then runs the cycle for the rest of the run: it waits for its turn,
// boots the current runtime through START and, whenever the guest stops or
// its CPU comes back (a new entry through osEnterOnCpu with a boot count above
// 0), carries out the pending command or the configured default action.
// Other OSes and the OS itself drive the cycle through /_CORE/xx `_OS_cmd`;
// the cycle publishes `_OS_status`.
//
// A loader's START step (called by osBootOs) sets the entry state in the
// OS's mode record, runs osStartCommon and ends in osEnterGuest
// (os/os_start.h): for a privileged OS that is not watched, the control
// registers are reset and the CPU jumps to the record's CS:EIP with its
// registers (for Multiboot kernels EAX 0x2BADB002, EBX the information).
// A guest that gives its CPU back jumps to cpuRestartFromPaging, which enters
// the cycle again on a fresh stack; a START that returns stops the CPU.
#pragma once

#include "kernel/types.h"

struct OsRecord;
struct RuntimeNode;

// /_CORE/xx `_OS_status`.
constexpr u32 kOsStatusNotStarted = 0;
constexpr u32 kOsStatusRunning = 1;
constexpr u32 kOsStatusBooting = 2;
constexpr u32 kOsStatusHalted = 3;
constexpr u32 kOsStatusShuttingDown = 4;
constexpr u32 kOsStatusStopped = 5;
// /_CORE/xx `_OS_cmd`.
constexpr u32 kOsCmdNone = 0;
constexpr u32 kOsCmdShutdown = 1;
constexpr u32 kOsCmdHalt = 2;
constexpr u32 kOsCmdBoot = 3;
constexpr u32 kOsCmdReboot = 4;
constexpr u32 kOsCmdReset = 5;
constexpr u32 kOsCmdLast = kOsCmdReset;

// /OS/n `default_shutdown_action` and `default_reboot_action`.
constexpr u32 kOsActionNone = 0;
constexpr u32 kOsActionShutdown = 1;
constexpr u32 kOsActionReboot = 2;
constexpr u32 kOsActionSystemShutdown = 3;
constexpr u32 kOsActionSystemReboot = 4;
constexpr u32 kOsActionSystemTurnOff = 5;
constexpr u32 kOsActionSystemReset = 6;

// /SYSTEM `all_os_halted_action` 1 resets the PC; any other value powers it off.
constexpr u32 kOsAllHaltedReboot = 1;

constexpr u32 kOsPollMs = 5;
// The reload lock: 4096 tries of 1 ms.
constexpr u16 kOsReloadLockBudget = 4096;

constexpr u32 kErrOsRunConfig = 81;

// What other modules supply. Every member may be absent: enterCpu, runLoop,
// sleep and restartCpu then take their kernel defaults (cpuEnterOs, vmRunLoop,
// busy waits, cpuRestartFromPaging); any other absent member is a step that
// does not happen in this build.
struct OsRunHooks {
    void (*enterCpu)(u32 apicId, OsRecord* os);
    void (*runLoop)(OsRecord* os, u32 apicId);
    // Waits; with serveInterrupts set, interrupts are on meanwhile.
    void (*sleep)(u32 milliseconds, bool serveInterrupts);
    // Enters the life cycle again on a fresh stack; does not return.
    void (*restartCpu)();
    // The virtual network area: closes every port of the OS.
    void (*vnetClosePorts)(u32 vnetBase, u8 osKey);
    // Storage sharing: the OS serves a shared storage controller / lets its
    // ports go / owns an emulated drive or xHCI port.
    bool (*drvControllerInUse)(const OsRecord* os);
    void (*drvReleaseOsPorts)(const OsRecord* os);
    bool (*hasVirtualStorage)(const OsRecord* os);
    // Drive requests served on this CPU complete by the AHCI controller's
    // interrupt: the CPU takes it from the OS's start.
    bool (*drvIsServedByCpu)(u32 apicId);
    u32 (*drvRouteAhciIrqs)(u32 apicId);
    // xHCI sharing: the OS is concerned / install its interrupt handler on
    // the waiting boot CPU.
    bool (*xhciOsConcerned)(u8 osKey);
    void (*xhciRegisterIpi)(const OsRecord* os);
    // Shared memory and events: free the partition locks and drop the
    // event opens of the halted OS.
    void (*shmReleaseLocksOfOs)(u8 osKey);
    void (*evtReleaseOfOs)(u32 osNumber);
};
void osSetRunHooks(const OsRunHooks* hooks);

// Finds the calling CPU's OS, prepares the CPU for it and runs it: the other
// CPUs of an OS go to their run loop, the boot CPU runs the life cycle.
[[noreturn]] void osEnterOnCpu(u32 apicId);
// Boots the OS's current runtime through its START step.
[[noreturn]] void osBootOs(OsRecord* os, const char* corePath);
// Loads runtime again and boots it; returns only when it could not be loaded.
void osReloadRuntime(u8 apicId, OsRecord* os, RuntimeNode* runtime, const char* corePath);
// The command that the OS's default action for a shutdown or a reboot stands
// for; the system-wide actions are carried out here.
u32 osDefaultAction(const char* osPath, bool reboot);
// Asks every OS (number below 100) that runs, boots or shuts down to shut down.
void osSystemAction();
// No OS with a number below 100 runs (status 1, 2 or 4, or 3 with a boot,
// reboot or reset command pending).
bool osNoneRunning();
// When no OS runs any more: osAllHaltedAction.
void osCheckAllHalted(u32 shutdownWait);
// /SYSTEM `all_os_halted_action`. Does not return.
[[noreturn]] void osAllHaltedAction(u32 shutdownWait);
// Marks that OS stopped ("%s/%u Stopped") unless its status is unset or 5.
void osMarkStopped(u8 osKey);
// Status 1 for an OS that does not report its boot itself.
void osMarkBootedIfNotSignalled(OsRecord* os);
// One 5 ms wait of the cycle.
void osPollWait(bool serveInterrupts);

// The fatal end of the OS's boot CPU: the OS counts as stopped, then the CPU
// stops.
[[noreturn]] void osStopCpu(const OsRecord* os);
// An entry that this build cannot carry out: the OS is halted and its boot
// CPU goes back to the life cycle, where a command can boot it again.
[[noreturn]] void osHaltOnEntryFailure(const OsRecord* os);
// The OS's next return to the life cycle halts it (`_OS_cmd` halt).
void osRequestHalt(const OsRecord* os);

// The OS is watched by the VT-x or AMD-V monitor / this CPU of it already
// runs under the monitor.
bool osIsWatched(const OsRecord* os);
bool osCpuRunsMonitor(const OsRecord* os, u32 apicId);

// Forgets the services and frees the reload lock (host tests).
// Writes an OS's `_OS_status` and keeps it as the hypervisor's own record of
// that OS's state, which guests cannot change.
void osSetStatus(u8 osKey, u32 status);
void osRunReset();
