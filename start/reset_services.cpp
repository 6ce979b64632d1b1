// The kernel's services of the machine reset. Drive standby and the query
// for an OS that serves emulated drives are not part of this build yet: left
// null, those steps do not happen.
#include "cpu/reset.h"
#include "os/os_run.h"
#include "platform/acpi_devices.h"
#include "platform/bios_call.h"
#include "platform/tboot.h"
#include "resources/iommu.h"
#include "start/cpu_enter.h"

namespace {

constexpr SysResetServices kernelServices() {
    SysResetServices s{};
    s.tbootShutdown = tbootShutdown;
    s.iommusOff = iommuShutdown;
    s.biosIsPresent = biosIsPresent;
    s.acpiShutdown = acpiShutdown;
    s.tripleFault = cpuTripleFaultReset;
    s.markStopped = osMarkStopped;
    s.noneRunning = osNoneRunning;
    return s;
}

}  // namespace

const SysResetServices kSysResetServices = kernelServices();
