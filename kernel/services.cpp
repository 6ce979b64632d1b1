// Installs the kernel's entries in the service tables of the machine reset,
// the OS load and start and the PCI and ACPI device set-up. Entries of parts
// of the system this build does not contain stay null; each user says what
// it then leaves out.
#include "kernel/services.h"

#include "kernel/reset.h"
#include "os/os_common.h"
#include "os/os_mode.h"
#include "os/os_start.h"
#include "platform/gpu_freq.h"
#include "platform/smi.h"
#include "resources/iommu.h"
#include "resources/numa.h"
#include "resources/pci_services.h"

namespace {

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

}  // namespace

void sysInstallServices() {
    sysSetResetServices(&kSysResetServices);
    osSetCommonServices(&kCommonServices);
    osSetStartServices(&kStartServices);
    osSetModeServices(&kModeServices);
    pciInstallServices();
}
