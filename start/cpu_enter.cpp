// Starting the CPUs of the operating systems and preparing each one for its
// OS: the OS start region with its stacks and descriptor records, the
// common start flag, the per-CPU set-up before an OS runs and the restart
// of a privileged OS's other CPUs.
#include "start/cpu_enter.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_start.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "cpu/mce.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "resources/cache_segments.h"
#include "start/startup.h"

namespace {

constexpr u32 kLocStartSelf = 0x0114B001;
constexpr u32 kLocStartTimeout = 0x0114B002;
constexpr u32 kLocRegion = 0x0114B003;
constexpr u32 kLocRebootTimeout = 0x0114B004;
constexpr u32 kLocRegionMap = 0x0114B005;

constexpr u64 kRegionLow = 0x1000000;     // 16 MB
constexpr u64 kRegionHigh = 0x100000000;  // 4 GB

// Zero until osStartAll has seen each boot CPU it starts report in; volatile makes the loop in
// cpuEnterOs read it again on each pass.
volatile u8 commonStartFlag;
// Zero while no region is reserved and reachable.
u64 regionBase;
u32 regionCpus;   // stacks and records in the region
u32 regionNext;   // next record to hand out
bool waitForever = true;

// The stacks come first and the records follow: for 3 CPUs the records begin 0x30000 bytes into
// the region.
u32 startRecordsOffset() { return regionCpus * kCpuOsStackSize; }

cpuStartRecord* regionRecord(u32 index) {
    return reinterpret_cast<cpuStartRecord*>(
        static_cast<uintptr_t>(regionBase + startRecordsOffset() + index * sizeof(cpuStartRecord)));
}

constexpr u32 kOsTypeLinuxBzImage = 6;
constexpr u32 kOsTypeDiskBoot = 7;

u32 bootStackTopAddress() { return hwBootStackTop(); }

bool cpuHasPat() { return (cpuGetInfoRecord()[1].edx & kCpuid1EdxPat) != 0; }

// Leaf 7 is looked at only when leaf 0 reports it as supported, since its bits mean nothing on a
// CPU with a lower maximum leaf.
bool cpuHasTscAdjust() {
    return cpuGetVendor() == kCpuVendorIntel && cpuGetInfoRecord()[0].eax >= 7 &&
           (cpuGetInfoRecord()[7].ebx & kCpuid7EbxTscAdjust) != 0;
}

// Polls the state of every CPU in ids other than self until each is stopped.
bool waitOthersStopped(const u8* ids, u32 count, u32 self) {
    // At one poll per millisecond this gives up after about 5 seconds. A list holding only self
    // and unused slots succeeds on the first poll without a delay.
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
    // Such a CPU goes on through cpuEnterOs instead of halting below.
    if (osIsWatched(os) && !bootCpu && osCpuRunsMonitor(os, apicId)) return;

    u8 ids[kCpuApicIdCount];
    if (os->bootCount != os->bootCountSeen) {
        // Noted before the others are started, so that they find the count already seen when they
        // come through here and do not start each other again.
        os->bootCountSeen = os->bootCount;
        partitionListCpus(os->osNumber, kCpuApicIdCount, ids);
        const u8 bsp = apicGetBootCpuId();
        for (u32 i = 0; i < kCpuApicIdCount && ids[i] != kOsNoApic; ++i) {
            // The boot processor is left out because cpuStartAp refuses it. With wait 0 the
            // requests go out without waiting for any CPU to come up.
            if (ids[i] != apicId && ids[i] != bsp) cpuStartAp(ids[i], 0);
        }
    }
    if (!bootCpu) cpuHaltForever();

    // Read again because the branch above fills ids only when the boot count is new.
    partitionListCpus(os->osNumber, kCpuApicIdCount, ids);
    if (!waitOthersStopped(ids, kCpuApicIdCount, apicId)) {
        errSet(kErrCpuStart, kLocRebootTimeout, os->osNumber, apicId, os->cpuCount);
        logPrint(0, "Failed to reboot OS.\n");
        sysStopCpu();
    }
}

}  // namespace

u8 cpuCommonStartFlag() { return commonStartFlag; }

void cpuSetStartWaitForever(bool forever) { waitForever = forever; }

u32 cpuReserveStartRegion(u32 cpus) {
    regionCpus = cpus;
    regionNext = 0;
    regionBase = 0;
    if (cpus == 0) return 0;
    // Rounds the records up to whole pages, so one byte over a page takes two. The cast keeps the
    // products in 64 bits: 65536 stacks of 64 KB would wrap to 0 in 32.
    const u64 records = (static_cast<u64>(cpus) * sizeof(cpuStartRecord) + kMemPageSize - 1) & ~(kMemPageSize - 1);
    const u64 size = static_cast<u64>(cpus) * kCpuOsStackSize + records;
    u64 base = 0;
    // The region must end by 4 GB because stack tops are kept as 32-bit values in cpuStackTable.
    if (memReserveRange(kRegionLow, kRegionHigh, size, kMemPageOrder, kMemTypeHypervisor, kMemTopDown, &base) != 0)
        return errGetLast();
    // Without page tables yet the region is reached one to one, and the
    // tables built later map every hypervisor range.
    if (memGetPdpt() != nullptr && !memMapIdentity(base, size))
        return errSet(kErrNotEnoughMemory, kLocRegionMap, static_cast<u32>(base));
    // Set last, so a failed reservation or mapping leaves the base at 0.
    regionBase = base;
    return 0;
}

u64 cpuGetStartRegion() { return regionBase; }

// Refuses the caller and the boot processor because the INIT would reset a CPU that is in use.
// With wait 0, a result of 0 says only that the IPIs were sent, not that the CPU came up.
u32 cpuStartAp(u32 apicId, u32 wait) {
    const u32 self = cpuGetApicId();
    const u32 bsp = apicGetBootCpuId();
    if (apicId == self || apicId == bsp) return errSet(kErrCpuStart, kLocStartSelf, apicId, self, bsp);
    // Must precede the IPIs: a Started state left from an earlier run would otherwise end the poll
    // below at once, and a later write could overwrite what the new CPU reports.
    cpuSetStartState(apicId, kCpuStateStartRequested);
    // A measured launch parks the CPUs on their wake flags; that launch is
    // not supported, so every CPU is woken by INIT and start-up IPIs.
    cpuSendInitSipi(apicId, cpuGetTrampolinePage());
    if (wait == 0) return 0;
    for (u32 poll = 0; poll < kCpuStartPolls; ++poll) {
        delayMs(1);
        if (cpuGetStartState(apicId) == kCpuStateStarted) return 0;
    }
    logPrint(0, "Failed to start CPU %d.\n", static_cast<int>(apicId));
    return errSet(kErrCpuStart, kLocStartTimeout, apicId);
}

// Entering does not satisfy the poll in cpuStartAp; that takes Started, which cpuEnterOs sets once
// the CPU's registers are prepared.
void apEntry(u32 apicId) {
    intLoadIdt32();
    cpuSetStartState(apicId, kCpuStateEntering);
    osEnterOnCpu(apicId);
}

// Runs with interrupts off from the first step until the page tables are loaded, then puts the
// caller's flag back. The register set-up comes before the common start flag, the local APIC and
// any restart handling after it.
void cpuEnterOs(u32 apicId, OsRecord* os) {
    u8 savedFlags = 0;
    intSaveAndDisableByte(&savedFlags);

    cpuResetControlRegisters();
    // With NT left set, an iret would attempt a return to a linked task.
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
    // TS has to be clear before MXCSR is loaded, as that instruction raises a device-not-available
    // fault while it is set.
    if ((cr0 & kCr0Ts) != 0) hwWriteCr0(cr0 & ~kCr0Ts);
    hwLoadMxcsr(kMxcsrDefault);
    mcaInitCpu();
    // Has to come before the EFER write: while the disable bit is set, the CPU treats NXE as
    // reserved and faults on setting it.
    if (cpuIsXdReenabled()) {
        u64 misc = 0;
        if (cpuReadMsrSafe(kMsrMiscEnable, &misc) && (misc & kMiscEnableXdDisable) != 0) {
            misc &= ~kMiscEnableXdDisable;
            cpuWriteMsrSafe(kMsrMiscEnable, static_cast<u32>(misc), static_cast<u32>(misc >> 32));
        }
    }
    // The value is NXE alone or 0, not a change to the present contents; a CPU with long mode but
    // no NX gets 0.
    if (cpuHasLongMode() || cpuHasNoExecute()) hwWriteEfer(cpuHasNoExecute() ? kEferNxe : 0);
    if (cpuHasTscAdjust()) hwWrmsrSafe(kMsrTscAdjust, 0);
    catApplyForCpu(apicId);

    // Reported before the wait, not after it: osStartAll raises the flag only when its cpuStartAp
    // calls have seen this state, so the other order would leave both sides waiting until the
    // timeout.
    cpuSetStartState(apicId, kCpuStateStarted);
    while (commonStartFlag == 0) {
        hwPause();
        if (!waitForever) break;
    }

    if (apicInit() != 0 || apicLvtInit() != 0) {
        logPrint(0, "CPU %u: local APIC set-up failed.\n", apicId);
        sysStopCpu();
    }

    // The first boot, with a boot count of 0, skips this, as does an OS with a single CPU.
    if (os != nullptr && !os->virtualized && os->cpuCount > 1 && os->bootCount != 0)
        restartPrivilegedCpus(apicId, os);

    memLoadPdpt();
    intRestoreFlags(savedFlags);
}

void cpuPrepareApicForOs(const OsRecord* os) {
    if (os == nullptr || os->virtualized) return;
    if (os->typeCode == kOsTypeLinuxBzImage || os->typeCode == kOsTypeDiskBoot) return;
    apicRestoreSavedLvt();
}

void vmRunLoop(OsRecord* os, u32 apicId) {
    // Virtualized and watched OSes get their run loops with the
    // virtualization core; a privileged OS's other CPUs wait for the guest's
    // own INIT and start-up IPIs.
    (void)os;
    (void)apicId;
    cpuHaltForever();
}

void cpuTripleFaultReset() {
    hwCli();
    static const DescriptorPointer empty = {0, 0};
    hwLidt(&empty);
    // With a zero-limit IDT neither the breakpoint nor the faults that follow can be delivered, so
    // the CPU shuts down, which a PC answers with a reset. The halt covers a platform that does
    // not.
    hwBreakpoint();
    cpuHaltForever();
}

u32 osStartAll() {
    CpuTableEntry* table = partitionCpuTable();
    const u32 cpus = partitionCpuCount();
    const u32 bsp = apicGetBootCpuId();
    u32 k = 0;
    for (u32 i = 0; i < cpus; ++i) {
        // The same test as in cpuCountStartRegionCpus, so k ends at that count; in a region
        // reserved for fewer CPUs the last stacks would run over the start records.
        if (table[i].used == 0 || table[i].links == nullptr) continue;
        if (table[i].apicId == bsp) {
            cpuStackTable[bsp] = bootStackTopAddress();
            continue;
        }
        // Counted up first because the table holds stack tops and stacks grow down: with the
        // region at 0x2000000, the first CPU gets 0x2010000 and the second 0x2020000.
        ++k;
        cpuStackTable[table[i].apicId] = static_cast<u32>(regionBase) + k * kCpuOsStackSize;
    }

    const u8 sci = acpiGetSciIrq();
    if (sci != 0) {
        const u8 owner = irqGetOwner(sci);
        // Only when the SCI belongs to a virtualized OS does the hypervisor switch ACPI mode on
        // itself.
        if (owner != kOsNoApic && partitionIsVirtualized(owner)) {
            acpiModeEnable();
            acpiDisableButtonEvents();
        }
    }

    logPrint(5, "Starting Operating System%s\n", osGetCount() > 1 ? "s" : "");

    memUnlockMap();
    cpuStartRecord* templateRecord = cpuGetTemplateRecord();
    sysResetFlagClear();
    OsRecord* internal = osFindById(kOsInternalMachine);

    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->osNumber >= kOsInternalMachine) continue;
        if (os->bootCpu == bsp) {
            // The OS on the boot processor uses the template itself; the others get their own copy
            // from the region.
            os->startRecord = templateRecord;
        } else {
            if (regionNext >= regionCpus) return errSet(kErrCpuStart, kLocRegion, os->osNumber, regionCpus);
            cpuStartRecord* record = regionRecord(regionNext++);
            memcpy(record, templateRecord, sizeof(cpuStartRecord));
            os->startRecord = record;
            // Waits for each CPU before going to the next. On an error the flag stays 0, so CPUs
            // already started keep waiting in cpuEnterOs.
            const u32 error = cpuStartAp(os->bootCpu, 1);
            if (error != 0) return error;
        }
        // The internal machine has no record of its own and shares that of the OS it serves.
        if (internal != nullptr && internal->servedOs == os->osNumber) internal->startRecord = os->startRecord;
    }

    commonStartFlag = 1;

    if (osFindByCpu(bsp) != nullptr) {
        cpuSetStartState(bsp, kCpuStateStartRequested);
        osEnterOnCpu(bsp);
    }

    while (osNoneRunning()) delayMs(1);
    while (!osNoneRunning()) delayMs(1);
    // Reached once some OS has run and none does any longer; without the first wait, the second
    // would end before any had come up.
    cpuSetStartState(bsp, kCpuStateStopped);
    osAllHaltedAction(0);
    return 0;
}

u32 cpuCountStartRegionCpus() {
    const u32 bsp = apicGetBootCpuId();
    const CpuTableEntry* table = partitionCpuTable();
    u32 n = 0;
    for (u32 i = 0; i < partitionCpuCount(); ++i) {
        if (table[i].used != 0 && table[i].links != nullptr && table[i].apicId != bsp) ++n;
    }
    return n;
}

// Only forgets the region: the memory reserved for it is not given back.
void cpuEnterResetState() {
    commonStartFlag = 0;
    regionBase = 0;
    regionCpus = 0;
    regionNext = 0;
    waitForever = true;
}
