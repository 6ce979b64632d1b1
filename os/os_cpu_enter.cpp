// Preparing each CPU for its OS: the per-CPU set-up before an OS runs and
// the restart of a privileged OS's other CPUs.
#include "os/os_cpu_enter.h"

#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_start.h"
#include "cpu/cpu_start_region.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/mce.h"
#include "cpu/pic.h"
#include "cpu/timer.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "memory/paging.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "resources/cache_segments.h"

namespace {

OsCpuEnterHooks cpuEnterHooks;

constexpr u32 kLocRebootTimeout = 0x0114B004;

bool waitForever = true;

constexpr u32 kOsTypeLinuxBzImage = 6;
constexpr u32 kOsTypeDiskBoot = 7;

bool cpuHasPat() { return (cpuGetInfoRecord()[1].edx & kCpuid1EdxPat) != 0; }

bool cpuHasTscAdjust() {
    return cpuGetVendor() == kCpuVendorIntel && cpuGetInfoRecord()[0].eax >= 7 &&
           (cpuGetInfoRecord()[7].ebx & kCpuid7EbxTscAdjust) != 0;
}

// Polls the state of every CPU in ids other than self until each is stopped.
bool waitOthersStopped(const u8* ids, u32 count, u32 self) {
    for (u32 poll = 0; poll < kCpuStartPolls; ++poll) {
        bool all = true;
        for (u32 i = 0; i < count; ++i) {
            if (ids[i] == kOsNoApic || ids[i] == self) continue;
            if (cpuGetStartState(ids[i]) != kCpuStateStopped) all = false;
        }
        if (all) return true;
        delayMs(1);
    }
    return false;
}

// Restart handling of a privileged OS with more than one CPU after its
// first boot: the CPU that sees a new boot count restarts the others, which
// halt so that the guest can start them itself.
void restartPrivilegedCpus(u32 apicId, OsRecord* os) {
    const bool bootCpu = apicId == os->bootCpu;
    if (osIsWatched(os) && !bootCpu && osCpuRunsMonitor(os, apicId)) return;

    u8 ids[kCpuApicIdCount];
    if (os->bootCount != os->bootCountSeen) {
        os->bootCountSeen = os->bootCount;
        partitionListCpus(os->osNumber, kCpuApicIdCount, ids);
        const u8 bsp = apicGetBootCpuId();
        for (u32 i = 0; i < kCpuApicIdCount && ids[i] != kOsNoApic; ++i) {
            if (ids[i] != apicId && ids[i] != bsp) cpuStartAp(ids[i], 0);
        }
    }
    if (!bootCpu) cpuHaltForever();

    partitionListCpus(os->osNumber, kCpuApicIdCount, ids);
    if (!waitOthersStopped(ids, kCpuApicIdCount, apicId)) {
        errSet(kErrCpuStart, kLocRebootTimeout, os->osNumber, apicId, os->cpuCount);
        logPrint(0, "Failed to reboot OS.\n");
        sysStopCpu();
    }
}

}  // namespace

void cpuSetStartWaitForever(bool forever) { waitForever = forever; }

void apEntry(u32 apicId) {
    // Fresh from INIT the CPU is in xAPIC mode; with the machine in x2APIC
    // mode its APIC id is read through the MSRs from here on.
    apicLeaveX2apic(apicId);
    // A CPU started again after a stop stops afresh next time.
    sysStopForgetCpu();
    intLoadIdt32();
    cpuSetStartState(apicId, kCpuStateEntering);
    osEnterOnCpu(apicId);
}

void cpuEnterOs(u32 apicId, OsRecord* os) {
    u8 savedFlags = 0;
    intSaveAndDisableByte(&savedFlags);

    cpuResetControlRegisters();
    hwSetFlags(hwGetFlags() & ~(kFlagsNt | kFlagsIopl));
    if (cpuHasPat()) hwWrmsr(kMsrPat, kPatDefault);
    cpuLoadDescriptorRecord(os != nullptr ? os->startRecord : nullptr);
    intLoadIdt32();
    if (cpuGetVendor() == kCpuVendorAmd) {
        u64 deCfg = 0;
        if (cpuReadMsrSafe(kMsrAmdDeCfg, &deCfg) && (deCfg & kAmdDeCfgLfenceSerializing) == 0) {
            deCfg |= kAmdDeCfgLfenceSerializing;
            cpuWriteMsrSafe(kMsrAmdDeCfg, static_cast<u32>(deCfg), static_cast<u32>(deCfg >> 32));
        }
    }
    const u32 cr0 = hwReadCr0();
    if ((cr0 & kCr0Ts) != 0) hwWriteCr0(cr0 & ~kCr0Ts);
    hwLoadMxcsr(kMxcsrDefault);
    mcaInitCpu();
    if (cpuIsXdReenabled()) {
        u64 misc = 0;
        if (cpuReadMsrSafe(kMsrMiscEnable, &misc) && (misc & kMiscEnableXdDisable) != 0) {
            misc &= ~kMiscEnableXdDisable;
            cpuWriteMsrSafe(kMsrMiscEnable, static_cast<u32>(misc), static_cast<u32>(misc >> 32));
        }
    }
    if (cpuHasLongMode() || cpuHasNoExecute()) hwWriteEfer(cpuHasNoExecute() ? kEferNxe : 0);
    if (cpuHasTscAdjust()) hwWrmsrSafe(kMsrTscAdjust, 0);
    catApplyForCpu(apicId);

    cpuSetStartState(apicId, kCpuStateStarted);
    while (cpuCommonStartFlag() == 0) {
        hwPause();
        if (!waitForever) break;
    }

    const bool apicReady = apicInit() == 0 && apicLvtInit() == 0;
    if (!apicReady) {
        logPrint(0, "CPU %u: local APIC set-up failed.\n", apicId);
        // A privileged OS that ran here owned this local APIC and may have
        // switched it off for good (IA32_APIC_BASE.EN cleared; an emulator
        // cannot turn it on again): only that OS halts, at its life cycle.
        if (os == nullptr || os->virtualized != 0 || os->bootCount == 0) sysStopCpu();
        osRequestHalt(os);
    }

    if (apicReady && os != nullptr && !os->virtualized && os->cpuCount > 1 && os->bootCount != 0)
        restartPrivilegedCpus(apicId, os);

    memLoadPdpt();
    intRestoreFlags(savedFlags);
}

void cpuPrepareApicForOs(const OsRecord* os) {
    if (os == nullptr || os->virtualized) return;
    if (os->typeCode == kOsTypeLinuxBzImage || os->typeCode == kOsTypeDiskBoot) return;
    // The OS owns this CPU's APIC from here: the hypervisor's tick and timer
    // service end on it, and nothing latched for the hypervisor stays behind
    // for the OS's first STI.
    if (timerGetCpu() == cpuGetApicId()) timerShutdown();
    apicQuiesce();
    picDrainInService();
    apicRestoreSavedLvt();
}

void osSetCpuEnterHooks(const OsCpuEnterHooks* hooks) { cpuEnterHooks = hooks != nullptr ? *hooks : OsCpuEnterHooks{}; }

void vmRunLoop(OsRecord* os, u32 apicId) {
    // A watched OS's other cores run their monitors and a virtualized OS's
    // other CPUs their share of its VM; a privileged OS's other CPUs
    // otherwise wait for the guest's own INIT and start-up IPIs.
    if (osIsWatched(os) && cpuEnterHooks.vmMonitorStartCore != nullptr)
        cpuEnterHooks.vmMonitorStartCore(apicId, os, os->modeRecord);
    if (os->virtualized != 0 && cpuEnterHooks.coreRunLoop != nullptr)
        cpuEnterHooks.coreRunLoop(os, static_cast<u8>(apicId));
    cpuHaltForever();
}

void cpuEnterResetState() {
    cpuStartRegionReset();
    waitForever = true;
}
