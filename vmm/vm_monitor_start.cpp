// The per-OS and per-core start of the monitor and its end on every core.
#include "vmm/vm_monitor_start.h"

#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_leave.h"
#include "cpu/cpu_start_region.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "vmm/vm_monitor.h"
#include "vmm/vm_monitor_svm.h"
#include "vmm/vm_monitor_vmx.h"

namespace {

constexpr u32 kPollsPerCpu = 4096;

OsModeCpu* slotOf(OsModeRecord* mode, u32 count, u32 apicId) {
    OsModeCpu* found = nullptr;
    for (u32 i = 0; mode->cpus != nullptr && i < count; ++i)
        if (mode->cpus[i].apicId == apicId) found = &mode->cpus[i];
    return found;
}

u32 cpuCount(const OsRecord* os) { return os->cpuCount != 0 ? os->cpuCount : 1; }

bool intelFamily(u32 vendor) { return vendor == kCpuVendorIntel || vendor == kCpuVendorCentaur; }

// The VT-x monitor runs the OS under EPT, as an unrestricted guest where the
// mode record says so. Without unrestricted guest real-mode code cannot run:
// an OS entered in real mode has no monitor.
bool vmxMonitorUsable(const OsModeRecord* mode) {
    const bool unrestricted = (mode->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0;
    constexpr u32 kCr0ProtectedMode = 1;
    if (!unrestricted && (mode->cr0 & kCr0ProtectedMode) == 0) return false;
    return vmxMonitorAvailable(unrestricted);
}

bool hasMonitor(u32 vendor, const OsModeRecord* mode) {
    return vendor == kCpuVendorAmd || (intelFamily(vendor) && vmxMonitorUsable(mode));
}

// AMD takes the INIT as the end of the monitor; Intel and Centaur end on
// the start-up IPI after it.
void kick(u32 apicId) {
    apicSoftwareEnable();
    if (cpuGetVendor() == kCpuVendorAmd) apicSendInit(apicId);
    else cpuStartAp(apicId, 0);
    apicSoftwareDisable();
}

bool allSlots(const OsModeRecord* mode, u32 count, u32 skipApicId, u8 state) {
    for (u32 i = 0; i < count; ++i) {
        if (mode->cpus[i].apicId == skipApicId) continue;
        if (mode->cpus[i].monitorState != state) return false;
    }
    return true;
}

void waitForSlots(const OsModeRecord* mode, u32 count, u32 skipApicId, u8 state) {
    for (u32 poll = 0; poll < count * kPollsPerCpu && !allSlots(mode, count, skipApicId, state); ++poll) delayMs(1);
}

}  // namespace

u32 vmMonitorCreate(u32 apicId, OsRecord* os, OsModeRecord* mode) {
    const u32 vendor = cpuGetVendor();
    OsModeCpu* slot = slotOf(mode, cpuCount(os), apicId);
    VmMonitor* monitor = nullptr;
    VmMonitorOs* perOs = static_cast<VmMonitorOs*>(mode->monitorObject);
    if (vendor == kCpuVendorAmd) monitor = new VmMonitorSvm(apicId, os, mode, slot, perOs);
    else if (intelFamily(vendor) && vmxMonitorUsable(mode)) monitor = new VmMonitorVmx(apicId, os, mode, slot, perOs);
    // Without a monitor for this CPU the core returns at once.
    if (monitor == nullptr) return vendor;
    if (monitor->startCore()) {
        if (!monitor->runCore()) errSet(kErrMonitor, kLocMonitorRun, apicId, os->osNumber);
        monitor->reportExitCounts();
    } else {
        errSet(kErrMonitor, kLocMonitorInit, apicId, os->osNumber);
    }
    if (!monitor->shutdownCore()) errSet(kErrMonitor, kLocMonitorShutdown, apicId, os->osNumber);
    delete monitor;
    return vendor;
}

void vmMonitorStartOs(OsRecord* os, OsModeRecord* mode) {
    // A CPU without a monitor: the caller stops the OS.
    const u32 vendor = cpuGetVendor();
    if (!hasMonitor(vendor, mode)) return;
    const u32 self = os->bootCpu;
    const u32 count = cpuCount(os);
    VmMonitorOs* perOs = vmMonitorOsCreate(os, mode);
    if (perOs == nullptr) {
        errSet(kErrNotEnoughMemory, kLocMonitorPerOs, os->osNumber);
        osStopCpu(os);
    }
    mode->monitorObject = perOs;
    // One map for all cores, written before any of them runs.
    u8* msrMap = reinterpret_cast<u8*>(static_cast<uintptr_t>(mode->msrMap));
    if (vendor == kCpuVendorAmd && msrMap != nullptr) svmBuildMsrMap(msrMap);
    if (intelFamily(vendor) && msrMap != nullptr && mode->msrMapSize >= kVmxMsrBitmapSize)
        vmxBuildMsrBitmap(msrMap, (mode->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0);
    for (u32 i = 0; mode->cpus != nullptr && i < count; ++i) mode->cpus[i].monitorState = kOsMonitorStarting;

    if (count > 1 && mode->cpus != nullptr) {
        apicSoftwareEnable();
        for (u32 i = 0; i < count; ++i) {
            if (mode->cpus[i].apicId == self) continue;
            if (cpuStartAp(mode->cpus[i].apicId, 1) != 0) osStopCpu(os);
        }
        apicSoftwareDisable();
        waitForSlots(mode, count, self, kOsMonitorRunning);
    }
    vmMonitorCreate(self, os, mode);
    if (count > 1 && mode->cpus != nullptr) {
        for (u32 i = 0; i < count; ++i)
            if (mode->cpus[i].apicId != self && mode->cpus[i].monitorState == kOsMonitorRunning)
                kick(mode->cpus[i].apicId);
        waitForSlots(mode, count, self, kOsMonitorFinished);
    }

    mode->monitorObject = nullptr;
    delete perOs;
    cpuLeaveVirtualization();
    osMarkStopped(os->bootCpu);
    hwRestartFromPaging();
    cpuHaltForever();
}

void vmMonitorStartCore(u32 apicId, OsRecord* os, OsModeRecord* mode) {
    vmMonitorCreate(apicId, os, mode);
    const OsModeCpu* boot = slotOf(mode, cpuCount(os), os->bootCpu);
    if (boot != nullptr && boot->monitorState == kOsMonitorRunning) kick(os->bootCpu);
}
