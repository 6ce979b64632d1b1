// Installs the kernel's entries in the service tables of the machine reset,
// the OS load and start and the PCI and ACPI device set-up. Entries of parts
// of the system this build does not contain stay null; each user says what
// it then leaves out.
#include "start/services.h"

#include "cpu/reset.h"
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
    s.smiCountReport = [](OsRecord* os) {
        if (os != nullptr) smiCountReport(os->osNumber, os->bootCount, &os->lastSmiCount);
    };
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

}  // namespace

void sysInstallServices() {
    sysSetResetServices(&kSysResetServices);
    osSetCommonServices(&kCommonServices);
    osSetStartServices(&kStartServices);
    osSetModeServices(&kModeServices);
    bootVmSetServices(&kHelperVmServices);
    pciInstallServices();
}
