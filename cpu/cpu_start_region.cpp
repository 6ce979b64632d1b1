// The OS start region and the start of the CPUs of the operating systems.
#include "cpu/cpu_start_region.h"

#include "cpu/apic.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_start.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"

namespace {

constexpr u32 kLocStartSelf = 0x0114B001;
constexpr u32 kLocStartTimeout = 0x0114B002;
constexpr u32 kLocRegionMap = 0x0114B005;

constexpr u64 kRegionLow = 0x1000000;  // 16 MB
constexpr u64 kRegionHigh = k4GiB;

volatile u8 commonStartFlag;
u64 regionBase;
u32 regionCpus;  // stacks and records in the region
u32 regionNext;  // next record to hand out

u32 startRecordsOffset() { return regionCpus * kCpuOsStackSize; }

cpuStartRecord* regionRecord(u32 index) {
    return reinterpret_cast<cpuStartRecord*>(
        static_cast<uintptr_t>(regionBase + startRecordsOffset() + index * sizeof(cpuStartRecord)));
}

}  // namespace

u8 cpuCommonStartFlag() { return commonStartFlag; }
void cpuReleaseCommonStart() { commonStartFlag = 1; }

u32 cpuReserveStartRegion(u32 cpus) {
    regionCpus = cpus;
    regionNext = 0;
    regionBase = 0;
    if (cpus == 0) return 0;
    const u64 records = (static_cast<u64>(cpus) * sizeof(cpuStartRecord) + kPageSize4K - 1) & ~(kPageSize4K - 1);
    const u64 size = static_cast<u64>(cpus) * kCpuOsStackSize + records;
    u64 base = 0;
    if (memReserveRange(kRegionLow, kRegionHigh, size, kMemPageOrder, kMemTypeHypervisor, kMemTopDown, &base) != 0)
        return errGetLast();
    // Without page tables yet the region is reached one to one, and the
    // tables built later map every hypervisor range.
    if (memGetPdpt() != nullptr && !memMapIdentity(base, size))
        return errSet(kErrNotEnoughMemory, kLocRegionMap, static_cast<u32>(base));
    regionBase = base;
    return 0;
}

u64 cpuGetStartRegion() { return regionBase; }

u32 cpuStartAp(u32 apicId, u32 wait) {
    const u32 self = cpuGetApicId();
    const u32 bsp = apicGetBootCpuId();
    if (apicId == self || apicId == bsp) return errSet(kErrCpuStart, kLocStartSelf, apicId, self, bsp);
    cpuSetStartState(apicId, kCpuStateStartRequested);
    // After a measured launch INIT would reset a CPU out of the protected
    // environment: a parked CPU is woken through its flag.
    if (cpuParksOnWakeFlag()) cpuWakeParked(apicId);
    else cpuSendInitSipi(apicId, cpuGetTrampolinePage());
    if (wait == 0) return 0;
    for (u32 poll = 0; poll < kCpuStartPolls; ++poll) {
        delayMs(1);
        if (cpuGetStartState(apicId) == kCpuStateStarted) return 0;
    }
    logPrint(0, "Failed to start CPU %d.\n", static_cast<int>(apicId));
    return errSet(kErrCpuStart, kLocStartTimeout, apicId);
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

u32 cpuStartRegionCpus() { return regionCpus; }

cpuStartRecord* cpuStartRegionTakeRecord() { return regionNext < regionCpus ? regionRecord(regionNext++) : nullptr; }

void cpuStartRegionReset() {
    commonStartFlag = 0;
    regionBase = 0;
    regionCpus = 0;
    regionNext = 0;
}
