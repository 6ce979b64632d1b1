// The OS life cycle on each OS's boot CPU: the first boot in `boot_priority`
// order, the commands of `_OS_cmd` and the default actions when a guest
// stops, the reload of a runtime, and the actions once every OS has halted.
// The CPUs meet only through the /_CORE/xx keys, without a lock; reloads
// share the working memory map and take the reload lock.
#include "os/os_run.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "cpu/irq_owners.h"
#include "cpu/reset.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "memory/mem_reserve.h"
#include "os/boot_image.h"
#include "os/os_cpu_enter.h"
#include "os/os_list.h"
#include "os/os_load.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "resources/dev_reset.h"

namespace {

// What the hypervisor last wrote as each OS's `_OS_status`, by OS key. The
// shared copy is guest-writable (the boot report writes it), so whether an
// OS still runs is decided from this record, never from what a guest left
// there.
u8 writtenStatus[256];

// Status changes made by the hypervisor go through here so that the private record and the shared
// key agree. A direct registry write would leave osNoneRunning deciding on an old status. The
// record changes even if the registry write fails; the caller sees -1 then.
s32 writeStatus(const char* core, u8 osKey, u32 status) {
    writtenStatus[osKey] = static_cast<u8>(status);
    return regWriteDword(core, "_OS_status", status);
}

// Booting and shutting down count too, so the machine is not turned off while an OS is between
// states. Halted, stopped and not started do not count.
bool countsAsRunning(u32 status) {
    return status == kOsStatusRunning || status == kOsStatusBooting || status == kOsStatusShuttingDown;
}

constexpr u32 kLocBootlineSize = 0x0506A002;
constexpr u32 kLocBootlineAlloc = 0x0506A003;
constexpr u32 kLocBootlineRead = 0x0506A004;
constexpr u32 kLocNoStart = 0x0506A005;

constexpr u32 kCorePathSize = 12;     // "/_CORE/xx"
constexpr u32 kRuntimePathSize = 24;  // "/OS/nn/RUNTIME/m"
constexpr u32 kE820EntrySize = sizeof(MemOsRangeRecord);
// Bounds the temporary buffer of refillE820; a larger value is left as it is.
constexpr u32 kE820MaxBytes = 4096;

// Stands in when no table is set, so the pointer is never null and the code needs to test only the
// single hooks.
const OsRunHooks kNoHooks = {};
const OsRunHooks* hooks = &kNoHooks;

const LockParams kReloadLock = {kOsReloadLockBudget, 1, delay1Ms, LockExhaustion::TakeOver};
volatile u32 reloadLock = kLockFree;

// The size of the buffer cannot be seen through the pointer, so the caller must provide
// kCorePathSize bytes; sectionPath likewise expects kOsPathSize.
void corePath(u8 osKey, char* path) { snprintf(path, kCorePathSize, "/_CORE/%02X", osKey); }
void sectionPath(u32 osNumber, char* path) { snprintf(path, kOsPathSize, "/OS/%u", osNumber); }

u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// Goes through osStopCpu rather than straight to sysStopCpu, so that an OS whose key cannot be
// written is still marked stopped for the others.
void writeOrStop(const OsRecord* os, s32 result) {
    if (result == -1) osStopCpu(os);
}

// Interrupts are open only for the length of the wait, and the caller's flags come back
// afterwards. A sleep hook replaces all of this, the interrupt handling included.
void sleepMs(u32 milliseconds, bool serveInterrupts) {
    if (hooks->sleep != nullptr) {
        hooks->sleep(milliseconds, serveInterrupts);
        return;
    }
    u8 saved = 0;
    if (serveInterrupts) intSaveAndEnable(&saved);
    delayMs(milliseconds);
    if (serveInterrupts) intRestoreFlags(saved);
}

bool onBootProcessor(u32 apicId) { return apicId == apicGetBootCpuId(); }

// The table is indexed by the command value, so its order must follow the kOsCmd numbers. Commands
// come from the registry and may hold any number, hence the range check.
const char* commandName(u32 command) {
    static const char* const kNames[] = {"(default)", "shutdown", "halt", "boot", "reboot", "reset"};
    return command <= kOsCmdLast ? kNames[command] : "(invalid)";
}

// A hook that returns does not end the function: the real restart follows, and the halt behind it
// keeps the promise not to return.
[[noreturn]] void restartCpu() {
    if (hooks->restartCpu != nullptr) hooks->restartCpu();
    hwRestartFromPaging();
    cpuHaltForever();
}

void releaseReloadLock(u8 apicId) { lockRelease(&reloadLock, apicId); }

// ---- entry ---------------------------------------------------------------------

// A system without a virtual network has no /VNET _base_address: start-up
// writes it only once the area is made, so a missing key means there is no
// port to close, not a fault that should stop every OS of such a system.
void closeVnetPorts(const OsRecord* os) {
    if (hooks->vnetClosePorts == nullptr) return;
    u32 base = 0;
    if (regReadDword("/VNET", "_base_address", &base) != sizeof(u32)) return;
    hooks->vnetClosePorts(base, os->bootCpu);
}

// Touches only the IRQs this OS owns, so those of OSes still running keep their routes.
void unrouteIrqs(u8 osKey) {
    const u32 count = irqGetCount();
    for (u32 irq = 0; irq < count; ++irq)
        if (irqGetOwner(irq) == osKey) irqRoute(irq, kIntVectorLastNoAck);
}

// The OS this one boots after; none when it names no other configured OS.
const OsRecord* bootPredecessor(const OsRecord* os) {
    // An OS that names itself would wait for its own boot without end, so it is treated as having
    // no predecessor.
    const OsRecord* before = osFindByBootApic(os->bootPredecessor);
    return before != os ? before : nullptr;
}

// A privileged OS reports its boot itself (through its control module) by
// writing its status into the shared copy. The report counts only for an OS
// the hypervisor booted and still records as booting; it is then recorded
// and logged as if the hypervisor had seen it happen.
bool bootReported(const OsRecord* os, const char* core) {
    // The shared key is only the trigger; the private record decides. If a guest writes "running"
    // while the record says halted, the answer stays false. With "booting" on record the report is
    // accepted once, logged, and later calls return at the second test.
    if (readDword(core, "_OS_status", kOsStatusNotStarted) != kOsStatusRunning) return false;
    const u8 key = os->bootCpu;
    if (writtenStatus[key] == kOsStatusRunning) return true;
    if (writtenStatus[key] != kOsStatusBooting) return false;
    writtenStatus[key] = kOsStatusRunning;
    logPrintNoScreen("%s/%u Booted\n", "/OS", os->osNumber);
    return true;
}

// Does not return: each path ends in osBootOs. `serve` gathers whether this CPU has interrupts to
// handle for a controller while it waits; if so, the polling below opens them.
[[noreturn]] void firstEntry(u32 apicId, OsRecord* os, const char* core) {
    bool serve = false;
    if (os->virtualized != 0 && hooks->drvControllerInUse != nullptr && hooks->drvControllerInUse(os)) {
        if (hooks->drvReleaseOsPorts != nullptr) hooks->drvReleaseOsPorts(os);
        serve = true;
    }
    if (hooks->xhciOsConcerned != nullptr && hooks->xhciOsConcerned(os->bootCpu)) {
        if (hooks->xhciRegisterIpi != nullptr) hooks->xhciRegisterIpi(os);
        serve = true;
    }
    if (hooks->drvIsServedByCpu != nullptr && hooks->drvIsServedByCpu(apicId)) {
        if (hooks->drvRouteAhciIrqs != nullptr) hooks->drvRouteAhciIrqs(apicId);
        serve = true;
    }

    if (os->bootPriority == 0) {
        // Booted only on another OS's command, once some OS runs.
        writeOrStop(os, writeStatus(core, os->bootCpu, kOsStatusHalted));
        while (osNoneRunning()) sleepMs(1, false);
        // The wait above comes first because at start-up no OS runs yet. Without it the boot
        // processor would find everything halted here and end the machine before the first OS had
        // booted.
        for (;;) {
            const u32 command = readDword(core, "_OS_cmd", kOsCmdNone);
            if (command == kOsCmdBoot || command == kOsCmdReboot) break;
            // Only the boot processor looks, so the final action is not started by several CPUs at
            // once.
            if (onBootProcessor(apicId)) osCheckAllHalted(0);
            osPollWait(serve);
        }
        osBootOs(os, core);
    }
    // Priority 1 starts at once. A later one waits until its predecessor has booted, not merely
    // started.
    const OsRecord* before = os->bootPriority != 1 ? bootPredecessor(os) : nullptr;
    if (before != nullptr) {
        // While it waits, the OS is on record as halted, so it does not by itself keep the machine
        // counted as running.
        writeOrStop(os, writeStatus(core, os->bootCpu, kOsStatusHalted));
        char beforePath[kCorePathSize];
        corePath(before->bootCpu, beforePath);
        while (!bootReported(before, beforePath)) osPollWait(serve);
    }
    osBootOs(os, core);
}

// Waiting after a stop: a boot or a reset command loads the OS again.
[[noreturn]] void waitForCommand(u32 apicId, OsRecord* os, const char* core) {
    const bool serve = hooks->hasVirtualStorage != nullptr && hooks->hasVirtualStorage(os);
    for (;;) {
        // Checked in every round, as the last running OS may stop on another CPU at any time.
        if (onBootProcessor(apicId)) osCheckAllHalted(0);
        const u32 command = readDword(core, "_OS_cmd", kOsCmdNone);
        if (command == kOsCmdBoot || command == kOsCmdReset) {
            // Comes back only if the reload failed. By then the command has been cleared, so the
            // loop waits for a new one instead of trying again. The runtime number is read at this
            // moment, so whoever sends the command can choose another runtime; a missing key means
            // 0.
            osReloadRuntime(static_cast<u8>(apicId), os, osFindRuntime(os, readDword(core, "_OS_runtime", 0)), core);
            writeOrStop(os, writeStatus(core, os->bootCpu, kOsStatusStopped));
        }
        osPollWait(serve);
    }
}

void resetIfCountReached(const OsRecord* os, const char* osPath) {
    u32 count = 0;
    // bootCount is 1 during the first boot. With a value of 3, the reboots after boots 1 and 2
    // just reload the OS, and the one after boot 3 resets the machine. Only an exact match counts,
    // and 0 never matches at this point.
    if (regReadDword(osPath, "reboot_before_reset_count", &count) != sizeof(u32) || count != os->bootCount) return;
    logPrint(5, "Key '%s' is configured.\n", "reboot_before_reset_count");
    logPrint(5, "Resetting PC.\n");
    sysReset(false);
}

[[noreturn]] void reentry(u32 apicId, OsRecord* os, const char* core) {
    char osPath[kOsPathSize];
    sectionPath(os->osNumber, osPath);
    logPrint(5, "%s/%u Halted\n", "/OS", os->osNumber);
    // What the stopped OS held is given back before anything else, since the wait for a new
    // command may be long and other OSes may need it.
    if (hooks->shmReleaseLocksOfOs != nullptr) hooks->shmReleaseLocksOfOs(os->bootCpu);
    if (hooks->evtReleaseOfOs != nullptr) hooks->evtReleaseOfOs(os->osNumber);
    unrouteIrqs(os->bootCpu);

    // A command already in the key wins over the configured default action.
    u32 command = readDword(core, "_OS_cmd", kOsCmdNone);
    if (command == kOsCmdNone) {
        // Values 3 to 5 select the default reboot action; all others, a missing key included,
        // select the shutdown one.
        const u32 observed = readDword(core, "_OS_obs", 0);
        command = osDefaultAction(osPath, observed >= 3 && observed <= 5);
    } else {
        logPrint(5, "%s Command: %s\n", osPath, commandName(command));
    }
    // Cleared once it has been used, so the next stop is not judged by the observation of this
    // one.
    writeOrStop(os, regWriteDword(core, "_OS_obs", 0));
    if (command == kOsCmdReboot || command == kOsCmdReset) resetIfCountReached(os, osPath);

    u32 runtimeNumber = readDword(core, "_OS_runtime", 0);
    // An unknown number is treated as a halt and removed from the key, so it cannot be met again
    // by the waiting loop.
    if (command > kOsCmdLast) {
        writeOrStop(os, regWriteDword(core, "_OS_cmd", kOsCmdNone));
        writeOrStop(os, regWriteDword(core, "_OS_runtime", 0));
        runtimeNumber = 0;
        command = kOsCmdHalt;
    }

    if (command == kOsCmdShutdown || command == kOsCmdHalt) {
        writeOrStop(os, regWriteDword(core, "_OS_cmd", kOsCmdNone));
        // Must come before the check below: osNoneRunning reads this record and would otherwise
        // still count this OS as running.
        writeOrStop(os, writeStatus(core, os->bootCpu, kOsStatusStopped));
        if (onBootProcessor(apicId)) osCheckAllHalted(os->virtualized);
        // Turning off with this OS applies only while no action is set for the time after the last
        // halt; a nonzero `all_os_halted_action` takes precedence.
        if (os->turnOff != 0 && readDword("/SYSTEM", "all_os_halted_action", 0) == 0) {
            logPrint(5, "System turn-off on shutdown active.\n");
            sysShutdown(false);
        }
    } else if (command == kOsCmdReboot || command == kOsCmdReset) {
        osReloadRuntime(static_cast<u8>(apicId), os, osFindRuntime(os, runtimeNumber), core);
        writeOrStop(os, writeStatus(core, os->bootCpu, kOsStatusStopped));
    }
    // A boot command has no branch above. It is still in the key, so the first round of this loop
    // finds it and loads the OS.
    waitForCommand(apicId, os, core);
}

// ---- reload --------------------------------------------------------------------

// A guest may have rewritten the stored boot line within its 2048 bytes.
void refreshBootline(const OsRecord* os, RuntimeNode* runtime) {
    // The path includes the runtime number, so each runtime of an OS keeps a boot line of its own.
    char path[kRuntimePathSize];
    snprintf(path, sizeof(path), "/OS/%u/RUNTIME/%u", os->osNumber, runtime->number);
    const u32 size = regGetValueSize(path, "bootline");
    // No stored line means that the one the runtime already has is kept.
    if (size == 0) return;
    if (size > kBootlineSize) {
        errSet(kErrOsRunConfig, kLocBootlineSize, os->osNumber, size);
        osStopCpu(os);
    }
    // A full-size zeroed buffer is used whatever the length, so the bytes behind a shorter line
    // are zero and bootlineSize can be the same constant each time.
    char* line = static_cast<char*>(calloc(1, kBootlineSize));
    if (line == nullptr) {
        errSet(kErrNotEnoughMemory, kLocBootlineAlloc, kBootlineSize);
        osStopCpu(os);
    }
    if (regReadString(path, "bootline", line, kBootlineSize) != size) {
        free(line);
        errSet(kErrOsRunConfig, kLocBootlineRead, os->osNumber, size);
        osStopCpu(os);
    }
    // A value that fills all the bytes may lack its end, so the zero is forced.
    line[kBootlineSize - 1] = 0;
    // The old line goes only after the new one has been read completely. The runtime owns the
    // buffer from here on.
    free(runtime->bootline);
    runtime->bootline = line;
    runtime->bootlineSize = kBootlineSize;
}

// `_E820` keeps its size; its entries become the OS's ranges.
void refillE820(const OsRecord* os, const char* core) {
    const u32 size = regGetValueSize(core, "_E820");
    // Also the way out for an OS without the value, whose size is below one entry.
    if (size < kE820EntrySize || size > kE820MaxBytes) return;
    auto* records = static_cast<MemOsRangeRecord*>(calloc(1, size));
    if (records == nullptr) return;
    u32 count = 0;
    // The capacity is rounded down to whole entries. Entries not filled stay zero from calloc and
    // are written back with the rest, so no old range is left at the end.
    memListOsRanges(os->bootCpu, os->osNumber, records, size / kE820EntrySize, &count);
    regWriteBinary(core, "_E820", records, size);
    free(records);
}

}  // namespace

// Only the pointer is kept, so the table must live as long as it is in use. Null returns to the
// empty table.
void osSetRunHooks(const OsRunHooks* table) { hooks = table != nullptr ? table : &kNoHooks; }

void osSetStatus(u8 osKey, u32 status) {
    char core[kCorePathSize];
    corePath(osKey, core);
    writeStatus(core, osKey, status);
}

void osRunReset() {
    for (u8& status : writtenStatus) status = kOsStatusNotStarted;
    hooks = &kNoHooks;
    reloadLock = kLockFree;
}

// Runs each time a CPU enters its OS, the first time and again after a stop. Only the boot CPU
// goes on to the life cycle; the others stay in their run loop.
void osEnterOnCpu(u32 apicId) {
    OsRecord* os = osFindByCpu(apicId);
    // A CPU that no OS was given has nothing to do and parks here.
    if (os == nullptr) cpuHaltForever();
    if (hooks->enterCpu != nullptr) {
        hooks->enterCpu(apicId, os);
    } else {
        cpuEnterOs(apicId, os);
    }
    if (apicId != os->bootCpu) {
        if (hooks->runLoop != nullptr) {
            hooks->runLoop(os, apicId);
        } else {
            vmRunLoop(os, apicId);
        }
        cpuHaltForever();
    }

    char core[kCorePathSize];
    corePath(os->bootCpu, core);
    closeVnetPorts(os);
    // osBootOs raises the count just before it starts the guest, so 0 means that this OS has never
    // been booted and anything else that it has come back from a run.
    if (os->bootCount == 0) firstEntry(apicId, os, core);
    reentry(apicId, os, core);
}

void osBootOs(OsRecord* os, const char* core) {
    // Done right before the start, when the OS's memory ranges are settled, so the guest sees
    // those of this boot.
    refillE820(os, core);
    logPrint(5, "%s/%u Booting runtime %d\n", "/OS", os->osNumber, static_cast<int>(readDword(core, "_OS_runtime", 0)));
    cpuPrepareApicForOs(os);
    // Takes the screen out of the log's outputs before a guest with graphics starts, while the
    // other outputs stay on. The message above is printed earlier and can still appear there.
    if (os->graphics != 0) {
        u32 flags = 0;
        logGetFlags(&flags);
        const u8 withoutScreen = static_cast<u8>(flags & ~kLogSinkScreen);
        logSetFlags(&withoutScreen);
    }
    // The status is written before the command is cleared. A halted OS with a boot command counts
    // as running in osNoneRunning, so clearing the command first would leave a moment in which
    // another CPU could find nothing running and turn the machine off.
    writeOrStop(os, writeStatus(core, os->bootCpu, kOsStatusBooting));
    writeOrStop(os, regWriteDword(core, "_OS_cmd", kOsCmdNone));
    // A value left over from the previous run must not be taken for one of the new boot.
    writeOrStop(os, regWriteQword(core, "_watchdog", 0));
    os->bootCount = os->bootCount + 1;
    if (os->start == nullptr) {
        errSet(kErrOsRunConfig, kLocNoStart, os->osNumber);
        osStopCpu(os);
    }
    os->start(os);
    // Reached only if the start step comes back; the OS is then marked stopped instead of staying
    // on record as booting.
    osStopCpu(os);
}

// Returns only on failure: success ends in osBootOs. Each failing return first gives up the lock
// and clears `_OS_cmd`, so the waiting CPU does not repeat the same reload in its next round.
void osReloadRuntime(u8 apicId, OsRecord* os, RuntimeNode* runtime, const char* core) {
    // Comes before the memory is freed, so a device still active from the last run does not reach
    // ranges that may be given out again.
    devResetOsDevices(os->bootCpu);
    // Done before the lock is taken because it can stop this CPU, which would then leave the lock
    // held.
    if (runtime != nullptr) refreshBootline(os, runtime);
    const u32 number = runtime != nullptr ? runtime->number : readDword(core, "_OS_runtime", 0);

    lockAcquire(&reloadLock, apicId, kReloadLock);
    // Another guest may have rewritten a kept image's header: refuse this
    // reload only, and leave the OS stopped and waiting for its next command.
    if (osImageRefresh(os) != 0) {
        releaseReloadLock(apicId);
        logPrint(3, "%s/%u Failed to reload the OS (runtime %u)\n", "/OS", os->osNumber, number);
        writeOrStop(os, regWriteDword(core, "_OS_cmd", kOsCmdNone));
        return;
    }
    // The old ranges are returned before the new load, so the OS can get the same memory again
    // instead of needing room for two copies.
    memFreeOsRanges(os->bootCpu);

    // The probe runs again because another runtime can need other steps. It may install `load` and
    // `start`, which is why `load` is tested only after it.
    if (runtime == nullptr || os->probe == nullptr || !os->probe(os, runtime)) {
        releaseReloadLock(apicId);
        logPrint(3, "%s/%u Failed to boot because the OS image for runtime %u is invalid\n", "/OS", os->osNumber,
                 number);
        writeOrStop(os, regWriteDword(core, "_OS_cmd", kOsCmdNone));
        return;
    }
    if (os->load == nullptr || os->load(os, runtime, apicId) != 0) {
        // A load that failed half-way may already have reserved ranges, so they are returned
        // before another CPU gets the lock.
        memFreeOsRanges(os->bootCpu);
        releaseReloadLock(apicId);
        logPrint(3, "%s/%u Failed to reload the OS (runtime %u)\n", "/OS", os->osNumber, number);
        writeOrStop(os, regWriteDword(core, "_OS_cmd", kOsCmdNone));
        return;
    }
    // A configured size of 0 means that the OS takes what is left. This happens after the load and
    // still under the lock, because it works on the map that reloads share.
    if (os->memorySize == 0 && osReserveRestMemory(os->bootCpu) != 0) {
        releaseReloadLock(apicId);
        osStopCpu(os);
    }
    // Released before the boot, which does not return; held any longer it would block the reloads
    // of the other OSes.
    releaseReloadLock(apicId);
    osBootOs(os, core);
}

u32 osDefaultAction(const char* osPath, bool reboot) {
    const u32 action = readDword(osPath, reboot ? "default_reboot_action" : "default_shutdown_action", kOsActionNone);
    switch (action) {
    case kOsActionShutdown: logPrint(5, "%s Action: %s\n", osPath, "shutdown"); return kOsCmdShutdown;
    case kOsActionReboot: logPrint(5, "%s Action: %s\n", osPath, "reboot"); return kOsCmdReboot;
    case kOsActionSystemShutdown:
    case kOsActionSystemReboot: {
        const bool systemReboot = action == kOsActionSystemReboot;
        logPrint(5, "%s Action: %s\n", osPath, systemReboot ? "system reboot" : "system shutdown");
        // Leaves a note for osAllHaltedAction: reset for a system reboot, 0 for turning off. The
        // system action then asks the running OSes to shut down, this one included, as its record
        // still says running; returning the shutdown command lets reentry clear that request.
        regWriteDword("/SYSTEM", "all_os_halted_action", systemReboot ? kOsAllHaltedReboot : 0);
        osSystemAction();
        return kOsCmdShutdown;
    }
    case kOsActionSystemTurnOff: logPrint(5, "%s Action: %s\n", osPath, "system turn-off"); sysShutdown(false);
    case kOsActionSystemReset:
        logPrint(5, "%s Action: %s\n", osPath, "system reset");
        logPrint(5, "Resetting PC.\n");
        sysReset(false);
    // Without a configured action the OS does what it was doing: a reboot boots it again, a
    // shutdown leaves it stopped.
    default: return reboot ? kOsCmdReboot : kOsCmdShutdown;
    }
}

void osSystemAction() {
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->osNumber >= kOsHelperMachine) continue;
        char core[kCorePathSize];
        corePath(os->bootCpu, core);
        // Only asks: the command goes into the key and the shutdown itself is up to each OS. OSes
        // that are not running are passed over, so no old command waits for them at a later start.
        if (countsAsRunning(writtenStatus[os->bootCpu])) regWriteDword(core, "_OS_cmd", kOsCmdShutdown);
    }
}

// Answers from the private record, so a guest cannot change the result by editing its status key.
// Helper machines are left out, and a list without other OSes gives true.
bool osNoneRunning() {
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->osNumber >= kOsHelperMachine) continue;
        char core[kCorePathSize];
        corePath(os->bootCpu, core);
        const u32 status = writtenStatus[os->bootCpu];
        if (countsAsRunning(status)) return false;
        // A halted OS with a boot command pending is about to run and counts as running. This
        // covers the gap until its own CPU notices the command.
        if (status == kOsStatusHalted) {
            const u32 command = readDword(core, "_OS_cmd", kOsCmdNone);
            if (command == kOsCmdBoot || command == kOsCmdReboot || command == kOsCmdReset) return false;
        }
    }
    return true;
}

void osCheckAllHalted(u32 shutdownWait) {
    if (osNoneRunning()) osAllHaltedAction(shutdownWait);
}

void osAllHaltedAction(u32 shutdownWait) {
    logPrint(5, "All operating systems halted.\n");
    // Read only now, so a change made by an OS's command during the run takes effect. A missing
    // key means turning off.
    if (readDword("/SYSTEM", "all_os_halted_action", 0) == kOsAllHaltedReboot) {
        logPrint(5, "Rebooting PC.\n");
        sysReset(false);
    }
    sysShutdown(shutdownWait != 0);
}

void osMarkStopped(u8 osKey) {
    const OsRecord* os = osFindByBootApic(osKey);
    if (os == nullptr) return;
    char core[kCorePathSize];
    corePath(osKey, core);
    const u32 status = writtenStatus[osKey];
    // Makes repeated calls harmless: the stop is recorded and logged once, and an OS that never
    // started is not reported as stopped.
    if (status == kOsStatusNotStarted || status == kOsStatusStopped) return;
    writeStatus(core, osKey, kOsStatusStopped);
    logPrint(5, "%s/%u Stopped\n", "/OS", os->osNumber);
}

void osMarkBootedIfNotSignalled(OsRecord* os) {
    if (os == nullptr || os->osNumber >= kOsHelperMachine) return;
    char osPath[kOsPathSize];
    sectionPath(os->osNumber, osPath);
    // With this key present the OS announces its own boot, and recording it here would let an OS
    // waiting for it start too early; bootReported picks up the announcement instead.
    if (regExists(osPath, "boot_signaled_by_OS")) return;
    char core[kCorePathSize];
    corePath(os->bootCpu, core);
    writeStatus(core, os->bootCpu, kOsStatusRunning);
    regWriteDword(core, "_OS_cmd", kOsCmdNone);
    logPrintNoScreen("%s/%u Booted\n", "/OS", os->osNumber);
}

// The common pause of the polling loops, so the delay before a command is noticed is at most about
// kOsPollMs plus the work of one round.
void osPollWait(bool serveInterrupts) { sleepMs(kOsPollMs, serveInterrupts); }

void osStopCpu(const OsRecord* os) {
    // Without the mark nobody would see the OS stop, and the machine would
    // never reach its all-halted action.
    if (os != nullptr) osMarkStopped(os->bootCpu);
    sysStopCpu();
}

void osRequestHalt(const OsRecord* os) {
    char core[kCorePathSize];
    corePath(os->bootCpu, core);
    writeOrStop(os, regWriteDword(core, "_OS_cmd", kOsCmdHalt));
}

// The halt command is stored before the restart, so the stop handling finds it and does not use
// the default action, which could boot the OS that just failed to enter over and over.
void osHaltOnEntryFailure(const OsRecord* os) {
    osRequestHalt(os);
    restartCpu();
}

bool osIsWatched(const OsRecord* os) {
    // The null tests come first in the chain, and osCpuRunsMonitor relies on them: after a true
    // result it uses the mode record without testing it again.
    if (os == nullptr || os->virtualized != 0 || os->modeRecord == nullptr) return false;
    const OsModeRecord* record = os->modeRecord;
    // Either sign is enough, the VMX bit in one field or the SVM bit in the other.
    return (record->guestKind & kGuestKindVmxUsable) != 0 || (record->hardwareVirt & kHardwareVirtSvmUsable) != 0;
}

bool osCpuRunsMonitor(const OsRecord* os, u32 apicId) {
    if (!osIsWatched(os) || os->modeRecord->cpus == nullptr) return false;
    // The slots are matched by APIC id because their order need not be that of the ids. A CPU
    // without a slot gives false.
    const OsModeCpu* slot = nullptr;
    for (u32 i = 0; i < os->cpuCount; ++i)
        if (os->modeRecord->cpus[i].apicId == apicId) slot = &os->modeRecord->cpus[i];
    return slot != nullptr && slot->monitorState == kOsMonitorStarting;
}
