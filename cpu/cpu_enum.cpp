// Enumeration of the logical CPUs.
#include "cpu/cpu_enum.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_smi.h"
#include "cpu/cpu_start.h"
#include "cpu/descriptors.h"
#include "cpu/microcode.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "memory/mem_reserve.h"

namespace {

// Finds the logical CPUs by having each one describe itself. cpuEnumerate prepares the probe
// table, the trampoline page and the stacks, wakes the other CPUs and then probes the boot CPU
// with the same routine. A woken CPU comes in through cpuProbeEntry and fills the slot of its
// local APIC id in probeTable, which the boot CPU polls through volatile reads and fences.
// cpuBuildLogicalTable copies the finished slots into the compact logicalTable, which the query
// functions read. The probe slots also hold the wake flags of CPUs parked under a measured launch,
// so probeTable stays allocated after the enumeration.
constexpr u32 kLocProbeTable = 0x0113B001;
constexpr u32 kLocProbeStacks = 0x0113B002;
constexpr u32 kLocOnlyBootCpu = 0x0113B003;
constexpr u32 kLocMadtTooFew = 0x0113B004;
constexpr u32 kLocStillTooFew = 0x0113B005;
constexpr u32 kLocLogicalTable = 0x0113B006;
constexpr u32 kLocMadtTable = 0x0113B007;

constexpr u32 kCpuid1EbxApicIdShift = 24;

// Null until the first cpuEnumerate; cpuProbeSelf, cpuParksOnWakeFlag and cpuWakeParked test for
// that.
LogicalCpuEntry* probeTable;
// Owned here and replaced as a whole by cpuBuildLogicalTable; the first logicalCount entries are
// valid.
LogicalCpuEntry* logicalTable;
u32 logicalCount;

// Another CPU may be writing the slot, so volatile forces a fresh read on each poll. There is no
// bounds check here: callers compare the id with kCpuProbeEntries first.
volatile LogicalCpuEntry& probeOf(u32 apicId) { return const_cast<volatile LogicalCpuEntry*>(probeTable)[apicId]; }

[[noreturn]] void failEnumeration(const char* message) {
    logPrint(0, "%s", message);
    sysStopCpu();
}

// The CPUs besides self that the MADT lists and a start-up IPI can reach
// (ids below the broadcast address).
u32 madtOthers(u32 self) {
    u32 n = 0;
    for (u32 i = 0; i < acpiMadtCpuCount(); ++i) {
        const u32 id = acpiMadtApicIdAt(i);
        if (id != self && id < kCpuBroadcastApicId) ++n;
    }
    return n;
}

// The boot CPU's own slot is still empty during a first broadcast but filled by the time
// wakeFromMadt runs, so it is subtracted only when set: 4 present including self gives 3.
u32 othersPresent(u32 self) {
    const u32 present = cpuCountPresent(probeTable);
    return self < kCpuProbeEntries && probeOf(self).present != 0 ? present - 1 : present;
}

// Until every other CPU the MADT lists has answered, at most the deadline;
// with no such list to wait for, the fixed settle time.
void awaitWokenCpus(u32 self) {
    const u32 listed = madtOthers(self);
    if (listed == 0) {
        delayMs(kCpuWakeSettleMs);
        return;
    }
    // 2000 ms in steps of 100 us makes 20000 polls.
    constexpr u32 kPolls = kCpuWakeDeadlineMs * 1000 / kCpuWakePollUs;
    // This waits for presence alone; whether a CPU has finished describing itself is awaited
    // later, in cpuCollectProbed.
    for (u32 k = 0; othersPresent(self) < listed && k < kPolls; ++k) delayUs(kCpuWakePollUs);
}

// Every other CPU at once: INIT, then two start-up IPIs. An SMI in between
// would stretch the waits the IPIs depend on.
void wakeAllAtOnce(u32 self, u32 page) {
    const CpuSmiQuiet quiet = cpuSmiQuietForBroadcast();
    apicSendInitAll();
    delayMs(kCpuBroadcastInitWaitMs);
    apicSendSipiAll(page);
    delayUs(kCpuBroadcastSipiWaitUs);
    apicSendSipiAll(page);
    delayUs(kCpuBroadcastSipiWaitUs);
    awaitWokenCpus(self);
    // Restored only after the wait, so the quiet period also covers the time in which the woken
    // CPUs answer.
    cpuSmiRestore(quiet);
}

// One CPU after another from the MADT list, when the broadcast found none.
void wakeFromMadt(u32 self, u32 page) {
    const u32 listed = acpiMadtCpuCount();
    // Fewer than two entries leave nobody else to wake. The error is merely recorded, and
    // cpuEnumerate goes on with what it has.
    if (listed < 2) {
        errSet(kErrCpuStart, kLocMadtTooFew, listed);
        return;
    }
    for (u32 i = 0; i < listed; ++i) {
        const u32 id = acpiMadtApicIdAt(i);
        if (id == self || id >= kCpuBroadcastApicId) continue;
        // Set before the IPIs go out: the woken CPU overwrites it with its own state in
        // cpuProbeEntry, and a later store here could wipe out that report.
        cpuSetStartState(id, kCpuStateStartRequested);
        cpuSendInitSipi(id, page);
    }
    awaitWokenCpus(self);
    const u32 present = cpuCountPresent(probeTable);
    if (present < 2) errSet(kErrCpuStart, kLocStillTooFew, present);
}

}  // namespace

// ---- per-CPU detection ----

void cpuProbeSelf(u32 apicId) {
    // Must run on the CPU that apicId names, because CPUID and the MSR accesses below concern the
    // executing CPU.
    if (probeTable == nullptr || apicId >= kCpuProbeEntries) return;
    volatile LogicalCpuEntry& e = probeOf(apicId);
    // Set first, so that a waiting boot CPU counts this one early; the slower steps are covered by
    // detectionDone.
    e.present = 1;
    e.localApicId = static_cast<u8>(apicId);
    CpuidRegs r{};
    hwCpuid(1, 0, &r);
    // The top byte of EBX: 0x05100800 gives id 5.
    e.initialApicId = static_cast<u8>(r.ebx >> kCpuid1EbxApicIdShift);

    apicLeaveX2apic(apicId);
    cpuDetectCaches(apicId, &probeTable[apicId].cache);

    // Leaf 7 counts only if leaf 0 reports at least 7 as the highest leaf. An offset left in
    // TSC_ADJUST would set this CPU's time stamp counter apart from the others.
    if (cpuGetVendor() == kCpuVendorIntel && cpuGetInfoRecord()[0].eax >= 7 &&
        (cpuGetInfoRecord()[7].ebx & kCpuid7EbxTscAdjust) != 0)
        hwWrmsrSafe(kMsrTscAdjust, 0);

    e.microcodeOk = ucodeApplyOnCpu(apicId, probeTable) ? 1 : 0;
    // The cache description and the result are complete before the flags
    // that tell the boot CPU so.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    e.microcodeDone = 1;
    e.detectionDone = 1;
    // Under a measured launch an application processor stays parked until
    // its OS starts it; the boot CPU goes on with the enumeration.
    if (apicId != apicGetBootCpuId()) cpuParkOnWakeFlag(apicId);
}

// Installed as cpuApEntryRoutine for the enumeration. The state moves from entering to stopped,
// and cpuEnumerate waits for the latter; a CPU that parks inside cpuProbeSelf gets its stopped
// state from cpuParkOnWakeFlag instead.
void cpuProbeEntry(u32 apicId) {
    // The IDT lets the safe MSR forms recover from a fault instead of the
    // trampoline's null IDT turning it into a reset.
    intLoadIdt32();
    cpuSetStartState(apicId, kCpuStateEntering);
    cpuProbeSelf(apicId);
    cpuSetStartState(apicId, kCpuStateStopped);
}

// ---- measured launch ----

namespace {
CpuLaunchHooks launchHooks;
}  // namespace

void cpuSetLaunchHooks(const CpuLaunchHooks* hooks) { launchHooks = hooks != nullptr ? *hooks : CpuLaunchHooks{}; }

bool cpuParksOnWakeFlag() {
    // The wake flag lives in the probe table, so without the table no CPU can park. The hook is
    // tested for null before it is called.
    return probeTable != nullptr && cpuGetVendor() == kCpuVendorIntel && launchHooks.measuredLaunch != nullptr &&
           launchHooks.measuredLaunch();
}

void cpuWakeParked(u32 apicId) {
    if (probeTable == nullptr || apicId >= kCpuProbeEntries) return;
    // The start state and the stack table are in place before the CPU runs.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    probeOf(apicId).wake = 1;
}

void cpuParkOnWakeFlag(u32 apicId) {
    if (apicId >= kCpuProbeEntries || !cpuParksOnWakeFlag()) return;
    volatile LogicalCpuEntry& e = probeOf(apicId);
    // Reported before the wait, since a CPU parked here does not reach the same store in
    // cpuProbeEntry and the boot CPU would poll until its limit.
    cpuSetStartState(apicId, kCpuStateStopped);
    const bool monitor = (cpuGetInfoRecord()[1].ecx & kCpuid1EcxMonitor) != 0;
    while (e.wake == 0) {
        if (!monitor) {
            hwPause();
            continue;
        }
        hwMonitor(&e.wake);
        // A flag set between the test and MONITOR would never wake MWAIT.
        if (e.wake != 0) break;
        hwMwait();
    }
    // Cleared so that the next parking waits again. The acquire fence pairs with the release in
    // cpuWakeParked, which makes the start state and stack written before the wake visible here.
    e.wake = 0;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    hwEnterApStart();
}

// ---- table building ----

u32 cpuCountPresent(const LogicalCpuEntry* probe) {
    if (probe == nullptr) return 0;
    const volatile LogicalCpuEntry* p = probe;
    u32 n = 0;
    for (u32 i = 0; i < kCpuProbeEntries; ++i)
        if (p[i].present != 0) ++n;
    return n;
}

u32 cpuCollectProbed(const LogicalCpuEntry* probe, LogicalCpuEntry* out, u32 capacity, u32 polls) {
    if (probe == nullptr || out == nullptr) return 0;
    const volatile LogicalCpuEntry* p = probe;
    u32 n = 0;
    // The capacity test also covers a CPU that turns up after the caller counted the present ones:
    // it is left out instead of written past the end.
    for (u32 i = 0; i < kCpuProbeEntries && n < capacity; ++i) {
        if (p[i].present == 0) continue;
        // The budget applies to each entry separately; with kCpuDetectPolls a CPU that hangs costs
        // about one second.
        for (u32 k = 0; p[i].detectionDone == 0 && k < polls; ++k) delay1Us();
        if (p[i].detectionDone == 0) continue;
        // Pairs with the release fence in cpuProbeSelf; without it the copy could hold cache data
        // older than the flag.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        memcpy(&out[n], &probe[i], sizeof(LogicalCpuEntry));
        ++n;
    }
    return n;
}

void cpuSortLogicalCpus(LogicalCpuEntry* table, u32 count) {
    if (table == nullptr) return;
    // Each pass moves the largest remaining id to the end, so the next one stops an entry earlier.
    // Ids 4, 0, 2 become 0, 2, 4 in the first pass; the second swaps nothing and ends the sort.
    // Equal ids keep their order.
    for (u32 pass = 1; pass < count; ++pass) {
        bool swapped = false;
        for (u32 i = 0; i + pass < count; ++i) {
            if (table[i].initialApicId > table[i + 1].initialApicId) {
                LogicalCpuEntry t = table[i];
                table[i] = table[i + 1];
                table[i + 1] = t;
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

void cpuPrintDetected(u32 count) { logPrint(5, "Detected %u logical CPU%s\n", count, count > 1 ? "s" : ""); }

u32 cpuBuildLogicalTable(const LogicalCpuEntry* probe, const u8* madtIds, u32 madtCount, u32 polls, bool* fromMadt) {
    if (fromMadt != nullptr) *fromMadt = false;
    u32 present = cpuCountPresent(probe);
    // At least one entry, so that a null from calloc means lack of memory and not a request for
    // zero bytes.
    const u32 capacity = present > 0 ? present : 1;
    const u32 size = capacity * static_cast<u32>(sizeof(LogicalCpuEntry));
    LogicalCpuEntry* table = static_cast<LogicalCpuEntry*>(calloc(capacity, sizeof(LogicalCpuEntry)));
    if (table == nullptr) return errSet(kErrNotEnoughMemory, kLocLogicalTable, size);
    u32 count = cpuCollectProbed(probe, table, capacity, polls);

    // count holds the finished entries, so this branch is also taken when several CPUs were
    // present but just one completed its detection.
    if (count == 1 && madtIds != nullptr && madtCount > 1) {
        const u32 madtSize = madtCount * static_cast<u32>(sizeof(LogicalCpuEntry));
        LogicalCpuEntry* madt = static_cast<LogicalCpuEntry*>(calloc(madtCount, sizeof(LogicalCpuEntry)));
        if (madt == nullptr) {
            free(table);
            return errSet(kErrNotEnoughMemory, kLocMadtTable, madtSize);
        }
        for (u32 i = 0; i < madtCount; ++i) {
            // The MADT gives one id, which serves as both. The cache and microcode fields stay
            // zero from calloc, which is why cpuEnumerate treats this table separately.
            madt[i].present = 1;
            madt[i].detectionDone = 1;
            madt[i].initialApicId = madtIds[i];
            madt[i].localApicId = madtIds[i];
        }
        free(table);
        table = madt;
        count = madtCount;
        cpuPrintDetected(count);
        logPrint(5, "Cache information not available\n");
        if (fromMadt != nullptr) *fromMadt = true;
    } else {
        cpuPrintDetected(count);
    }

    cpuSortLogicalCpus(table, count);
    // The old table goes only once the new one is complete; the error returns above leave the
    // previous table and count in force.
    free(logicalTable);
    logicalTable = table;
    logicalCount = count;
    return 0;
}

// ---- enumeration ----

u32 cpuEnumerate() {
    cpuPrintIdentity();
    const bool updateAvailable = ucodeUpdate(cpuGetInfoRecord()[1].eax);

    if (probeTable == nullptr) {
        probeTable = static_cast<LogicalCpuEntry*>(calloc(kCpuProbeEntries, sizeof(LogicalCpuEntry)));
        if (probeTable == nullptr) {
            errSet(kErrNotEnoughMemory, kLocProbeTable, kCpuProbeEntries * static_cast<u32>(sizeof(LogicalCpuEntry)));
            failEnumeration("Failed to start CPUs.\n");
        }
    }

    // Page 0 stands for a trampoline not yet placed, so a repeated call keeps the existing page.
    if (cpuGetTrampolinePage() == 0 && cpuPlaceTrampoline() != 0) failEnumeration("Failed to start CPUs.\n");
    const u32 page = cpuGetTrampolinePage();

    u64 stacks = 0;
    if (memReserveRange(kCpuProbeStackLow, kCpuProbeStackHigh, kCpuProbeStackRegionSize, kMemPageOrder,
                        kMemTypeHypervisor, kMemBottomUp, &stacks) != 0) {
        errSet(kErrCpuStart, kLocProbeStacks, static_cast<u32>(kCpuProbeStackRegionSize));
        failEnumeration("Failed to start CPUs.\n");
    }
    // Stacks grow downwards, so each entry holds the upper end of its 4 KB. With the region at
    // 0x1000000, id 0 gets 0x1001000 and id 255 gets 0x1100000, the end of the region. The region
    // lies below 4 GB, so the cast loses nothing.
    for (u32 i = 0; i < kCpuProbeEntries; ++i)
        cpuStackTable[i] = static_cast<u32>(stacks) + kCpuProbeStackSize * (i + 1);
    const u32 mmio = apicGetMmioBase();
    cpuXapicIdRegister = apicIsX2apicMode() || mmio == 0 ? 0 : mmio + kApicRegId;

    const u32 self = cpuGetApicId();
    catSetValue(self);
    // The stacks, the id register and this routine must be set before the first start-up IPI,
    // because a woken CPU may use them at once.
    cpuApEntryRoutine = cpuProbeEntry;

    u32 method = 0;
    regReadDword("/SYSTEM", "CPU_detection_method", &method);
    // With method 0 there is no broadcast; if the boot CPU is then the only one present, the MADT
    // path below wakes the others singly.
    if (method != 0) wakeAllAtOnce(self, page);

    cpuProbeSelf(self);

    if (cpuCountPresent(probeTable) == 1) {
        errSet(kErrCpuStart, kLocOnlyBootCpu, self);
        wakeFromMadt(self, page);
    }

    u8 madtIds[kCpuProbeEntries];
    u32 madtCount = acpiMadtCpuCount();
    // Keeps the copy within madtIds.
    if (madtCount > kCpuProbeEntries) madtCount = kCpuProbeEntries;
    for (u32 i = 0; i < madtCount; ++i) madtIds[i] = acpiMadtApicIdAt(i);

    bool fromMadt = false;
    if (cpuBuildLogicalTable(probeTable, madtIds, madtCount, kCpuDetectPolls, &fromMadt) != 0) {
        // Both allocations fail with the same error code, so the recorded location decides which
        // message is printed.
        ErrRecord last{};
        errCopyLast(&last);
        failEnumeration(last.location == kLocMadtTable ? "Failed to detect CPUs.\n" : "Failed to start CPUs.\n");
    }

    // An application processor reports itself stopped a few instructions
    // after it described itself; on a loaded host that can come late, and a
    // start of an OS must not find it still on its way out of the probe.
    if (!fromMadt) {
        for (u32 i = 0; i < logicalCount; ++i) {
            const u32 id = logicalTable[i].localApicId;
            if (id == self) continue;
            for (u32 k = 0; cpuGetStartState(id) != kCpuStateStopped && k < kCpuDetectPolls; ++k) delay1Us();
        }
    }

    if (updateAvailable) {
        // The CPUs that described themselves: with the MADT stand-in only the
        // boot CPU did.
        bool allUpdated = true;
        if (fromMadt) {
            allUpdated = self < kCpuProbeEntries && probeTable[self].microcodeOk != 0;
        } else {
            for (u32 i = 0; i < logicalCount; ++i)
                if (logicalTable[i].microcodeOk == 0) allUpdated = false;
        }
        if (!allUpdated) {
            logPrint(3, "Microcode update failed\n");
        } else {
            logPrint(3, "Microcode updated to revision 0x%X\n", ucodeGetUpdateRevision());
        }
        ucodeRelease();
    }

    // False holds unless the topology proves otherwise. 4 cores with 8 logical CPUs give true; 6
    // cores with 8, where only some have two threads, give false.
    cpuSetTwoThreadsPerCore(false);
    if (!fromMadt) {
        const u32 cores = cpuDetectTopology(logicalTable, logicalCount);
        if (cores != 0) cpuSetTwoThreadsPerCore(2 * cores == logicalCount);
    }

    u8 ids[kCpuProbeEntries];
    // Same order as logicalTable, so positions agree with cpuIndexFromApicId. Neither source of
    // the table yields more than kCpuProbeEntries entries, so ids cannot overflow.
    for (u32 i = 0; i < logicalCount; ++i) ids[i] = logicalTable[i].localApicId;
    const u32 error = partitionBuildCpuTable(ids, logicalCount, cpuHasTwoThreadsPerCore());
    if (error != 0) failEnumeration("Failed to detect CPUs.\n");
    return 0;
}

// ---- queries ----

u32 cpuGetCount() { return logicalCount; }
const LogicalCpuEntry* cpuGetLogicalCpuTable() { return logicalTable; }

s32 cpuIndexFromApicId(u32 apicId) {
    // A linear search, since the table is sorted by initial APIC id while the match is on the
    // local one.
    for (u32 i = 0; i < logicalCount; ++i)
        if (logicalTable[i].localApicId == apicId) return static_cast<s32>(i);
    return -1;
}

u32 cpuApicIdFromIndex(u32 index) {
    return index < logicalCount ? logicalTable[index].localApicId : kCpuBroadcastApicId;
}

// No CPU may be parked at this point, since its wake flag lies in the freed probe table. The
// trampoline page and the probe stacks are not released.
void cpuEnumResetState() {
    free(probeTable);
    free(logicalTable);
    probeTable = nullptr;
    logicalTable = nullptr;
    logicalCount = 0;
}
