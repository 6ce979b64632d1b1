// Installs the kernel's entries in the service tables of the machine reset,
// the OS load and start and the PCI and ACPI device set-up. Entries of parts
// of the system this build does not contain stay null; each user says what
// it then leaves out.
#include "start/services.h"

#include "config/registry.h"
#include "cpu/cpu_leave.h"
#include "cpu/cpu_start.h"
#include "cpu/reset.h"
#include "kernel/cpu.h"
#include "kernel/log.h"
#include "kernel/screen.h"
#include "kernel/stop.h"
#include "memory/mem_init.h"
#include "memory/paging.h"
#include "os/helper_vm.h"
#include "os/os_common.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_start.h"
#include "platform/gpu_freq.h"
#include "platform/smi.h"
#include "resources/iommu.h"
#include "resources/numa.h"
#include "start/pci_services.h"
#include "start/startup.h"
#include "storage/trace_file.h"
#include "vmm/slat.h"

namespace {

// The OS's DMA tables in the IOMMU's format, from the same builder as the
// second-level tables; a root of 0 means none could be built.
u32 iommuBuildTablesOfOs(OsRecord* os, bool pages2M, u64* root) {
    *root = vmBuildGuestPhysMapOs(os->bootCpu, pages2M ? 1 : 0, 0, 1);
    return 0;
}

OsCommonServices commonServices() {
    OsCommonServices s{};
    s.numaNodeMask = numaNodeMaskOfOs;
    s.numaReserve = numaReserve;
    s.gpuIsGenA = gpuIsGenA;
    return s;
}
const OsCommonServices kCommonServices = commonServices();

OsStartServices startServices() {
    OsStartServices s{};
    s.smiCountReport = smiCountReport;
    s.iommuBuildTables = iommuBuildTablesOfOs;
    s.iommuLargePages = iommuLargePagesForOs;
    s.iommuSetupOs = iommuSetupOsRecord;
    return s;
}
const OsStartServices kStartServices = startServices();

OsModeServices modeServices() {
    OsModeServices s{};
    s.iommuProtection = iommuProtectsOs;
    s.intRemapAvailable = iommuIsolatesOs;
    return s;
}
const OsModeServices kModeServices = modeServices();

HelperVmServices helperVmServices() {
    HelperVmServices s{};
    s.buildGuestPhysMap = vmBuildGuestPhysMap;
    return s;
}
const HelperVmServices kHelperVmServices = helperVmServices();

// A framebuffer at or above 4 GB is drawn through a mapping window, so
// it may not show the dump yet; one below 4 GB is always current.
void redrawScreenAtStop() {
    u32 fbSize = 0;
    if (fbConsoleActive() && fbConsoleGetFramebuffer(&fbSize) >= 0x100000000ull) {
        if (!memPagingActive()) {
            memInit();
            if (memSetupPaging() != nullptr) memLoadPdpt();
        }
        logRefreshScreen();
    }
}

void resetOnEarlyError() {
    u32 resetOnEarlyError = 0;
    regReadDword("/SYSTEM", "reset_on_early_error", &resetOnEarlyError);
    if (sysResetFlagGet() != 0 && resetOnEarlyError != 0) {
        logPrint(5, "Key '%s' is configured.\n", "reset_on_early_error");
        logPrint(5, "Resetting PC.\n");
        sysReset(true);
    }
}

const StopHooks kStopHooks = {cpuLeaveVirtualization, traceSaveAtShutdown, redrawScreenAtStop, resetOnEarlyError};

void markStopped(u32 apicId) { cpuSetStartState(apicId, kCpuStateStopped); }
const CpuHaltHooks kHaltHooks = {cpuLeaveVirtualization, markStopped};

}  // namespace

void sysInstallServices() {
    cpuSetHaltHooks(&kHaltHooks);
    sysSetStopHooks(&kStopHooks);
    sysSetResetServices(&kSysResetServices);
    osSetCommonServices(&kCommonServices);
    osSetStartServices(&kStartServices);
    osSetModeServices(&kModeServices);
    bootVmSetServices(&kHelperVmServices);
    pciInstallServices();
}
