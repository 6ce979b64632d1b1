// Entering and leaving the operating systems on their CPUs.
#include "os/os_run.h"

#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/cpu_enter.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/reset.h"
#include "kernel/startup.h"
#include "os/cpu_table.h"
#include "os/os_records.h"

namespace {

constexpr u32 kCorePathSize = 12;  // "/_CORE/xx"

void corePath(u8 osKey, char* path) { snprintf(path, kCorePathSize, "/_CORE/%02X", osKey); }

u32 readCoreDword(u8 osKey, const char* key, u32 fallback) {
    char path[kCorePathSize];
    corePath(osKey, path);
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

}  // namespace

void osEnterOnCpu(u32 apicId) {
    OsRecord* os = osFindByCpu(apicId);
    if (os == nullptr) cpuHaltForever();
    cpuEnterOs(apicId, os);
    if (apicId != os->bootCpu) vmRunLoop(os, apicId);

    char path[kCorePathSize];
    corePath(os->bootCpu, path);
    os->bootCount = os->bootCount + 1;
    regWriteDword(path, "_OS_status", kOsStatusBooting);
    if (os->start != nullptr) {
        os->start(os);
    } else {
        logPrint(0, "%s/%u cannot be started.\n", osGetName(os->osNumber), os->osNumber);
    }
    osMarkStopped(os->bootCpu);
    cpuHaltForever();
}

bool osNoneRunning() {
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->osNumber >= kOsInternalMachine) continue;
        const u32 status = readCoreDword(os->bootCpu, "_OS_status", kOsStatusNotStarted);
        if (status == kOsStatusRunning || status == kOsStatusBooting || status == kOsStatusShuttingDown) return false;
        if (status == kOsStatusHalted) {
            const u32 command = readCoreDword(os->bootCpu, "_OS_cmd", 0);
            if (command == kOsCmdBoot || command == kOsCmdReboot || command == kOsCmdReset) return false;
        }
    }
    return true;
}

void osMarkStopped(u8 osKey) {
    char path[kCorePathSize];
    corePath(osKey, path);
    u32 status = 0;
    if (regReadDword(path, "_OS_status", &status) == 0 || status == kOsStatusStopped) return;
    regWriteDword(path, "_OS_status", kOsStatusStopped);
    const u32 osNumber = osIdOfBootApic(osKey);
    logPrint(5, "%s/%u Stopped\n", osGetName(osNumber), osNumber);
}

void osAllHaltedAction(u32 shutdownWait) {
    logPrint(5, "All operating systems halted.\n");
    u32 action = 0;
    regReadDword("/SYSTEM", "all_os_halted_action", &action);
    if (action == 1) {
        logPrint(5, "Rebooting PC.\n");
        sysReset(false);
    }
    sysShutdown(shutdownWait != 0);
}

// The monitors of the virtualization core do not exist yet: no OS is
// watched.
bool osIsWatched(const OsRecord*) { return false; }
bool osCpuRunsMonitor(const OsRecord*, u32) { return false; }
