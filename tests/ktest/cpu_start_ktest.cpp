// Start of the operating systems' CPUs on an emulated machine: every OS's
// boot CPU is started through the trampoline, reports itself, waits for the
// common start flag and enters a stand-in OS that reports and stops. When
// the boot processor belongs to no OS it waits until every OS has stopped;
// the power-off that follows ends the test.
#include "config/boot_modules.h"
#include "config/cfg.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_start.h"
#include "cpu/cpu_start_region.h"
#include "cpu/reset.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/klib/klib.h"
#include "kernel/partition.h"
#include "memory/mem_init.h"
#include "os/os_cpu_enter.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "start/boot_main.h"
#include "start/int_init.h"
#include "start/os_start_all.h"
#include "start/startup.h"
#include "tests/ktest/ktest.h"

namespace {

// The stand-in OS: reports the CPU it runs on, counts as running for a
// moment and stops.
void standInOs(OsRecord* os) {
    const u32 self = cpuGetApicId();
    logPrint(kKtestLogLevel, "KTEST OS %u entered on CPU %u (boot CPU %u), start flag %u, state %u\n", os->osNumber,
             self, os->bootCpu, cpuCommonStartFlag(), cpuGetStartState(self));
    osSetStatus(os->bootCpu, kOsStatusRunning);
    delayMs(50);
}

void poweredOff() {
    logPrint(kKtestLogLevel, "KTEST all OSes stopped\n");
    ktestPass();
}
u32 acpiOff() {
    poweredOff();
    return 0;
}

}  // namespace

void bootContinue() {
    ktestStart();
    // The start-up steps themselves, through the interrupts and the CPUs
    // of the operating systems.
    startRunUpTo("Init interrupts");
    ktestStep(logAllocCpuBuffers(), "logAllocCpuBuffers");

    static SysResetHooks services{};
    services.acpiShutdown = acpiOff;
    sysSetResetHooks(&services);
    // The OS set-up writes every OS's state keys before any CPU starts; the
    // running CPUs then only overwrite them in place.
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        os->start = standInOs;
        char path[12];
        snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
        ktestCheck(regWriteDword(path, "_OS_status", kOsStatusNotStarted) >= 0, "registry write failed");
        ktestCheck(regWriteDword(path, "_OS_cmd", 0) >= 0, "registry write failed");
    }

    ktestStep(cpuInstallApEntry(), "cpuInstallApEntry");
    logPrint(kKtestLogLevel, "KTEST start region 0x%llX for %u CPUs, x2APIC %u\n", cpuGetStartRegion(),
             cpuCountStartRegionCpus(), apicIsX2apicMode() ? 1u : 0u);
    const u32 error = osStartAll();
    logPrint(kKtestLogLevel, "KTEST osStartAll returned %u\n", error);
    ktestFail("osStartAll returned");
}
