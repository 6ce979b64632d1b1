// The start of the operating systems: stacks for their CPUs, the ACPI mode
// for a virtualized owner of the SCI, one start record per boot CPU, the
// common release and the boot processor's own entry.
#include "start/os_start_all.h"

#include "cpu/apic.h"
#include "cpu/cpu_start.h"
#include "cpu/cpu_start_region.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "start/startup.h"

namespace {

constexpr u32 kLocRegion = 0x0114B003;

}  // namespace

u32 osStartAll() {
    CpuTableEntry* table = partitionCpuTable();
    const u32 cpus = partitionCpuCount();
    const u32 bsp = apicGetBootCpuId();
    u32 k = 0;
    for (u32 i = 0; i < cpus; ++i) {
        if (table[i].used == 0 || table[i].links == nullptr) continue;
        if (table[i].apicId == bsp) {
            cpuStackTable[bsp] = hwBootStackTop();
            continue;
        }
        // Counting before use gives the first application processor the region start plus 1 *
        // kCpuOsStackSize, the upper end of its slot, since x86 stacks grow down. Unused entries
        // and the boot processor take no slot.
        ++k;
        cpuStackTable[table[i].apicId] = static_cast<u32>(cpuGetStartRegion()) + k * kCpuOsStackSize;
    }

    const u8 sci = acpiGetSciIrq();
    if (sci != 0) {
        const u8 owner = irqGetOwner(sci);
        // An SCI without an owner is ruled out first, so that kOsNoApic is not looked up as an OS
        // number.
        if (owner != kOsNoApic && partitionIsVirtualized(owner)) {
            acpiModeEnable();
            acpiDisableButtonEvents();
        }
    }

    logPrint(5, "Starting Operating System%s\n", osGetCount() > 1 ? "s" : "");

    memUnlockMap();
    cpuStartRecord* templateRecord = cpuGetTemplateRecord();
    // From here on the stop path no longer honours reset_on_early_error, even if a CPU start below
    // fails.
    sysResetFlagClear();
    OsRecord* helper = osFindById(kOsHelperMachine);

    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        // The helper machine is not started by this loop; it shares the start record of the OS it
        // serves.
        if (os->osNumber >= kOsHelperMachine) continue;
        if (os->bootCpu == bsp) {
            os->startRecord = templateRecord;
        } else {
            cpuStartRecord* record = cpuStartRegionTakeRecord();
            if (record == nullptr) return errSet(kErrCpuStart, kLocRegion, os->osNumber, cpuStartRegionCpus());
            memcpy(record, templateRecord, sizeof(cpuStartRecord));
            os->startRecord = record;
            // The record is filled and linked to its OS before the CPU is started.
            const u32 error = cpuStartAp(os->bootCpu, 1);
            if (error != 0) return error;
        }
        if (helper != nullptr && helper->servedOs == os->osNumber) helper->startRecord = os->startRecord;
    }

    // A failed start returns before this point, so the common release is not given.
    cpuReleaseCommonStart();

    if (osFindByCpu(bsp) != nullptr) {
        cpuSetStartState(bsp, kCpuStateStartRequested);
        osEnterOnCpu(bsp);
    }

    while (osNoneRunning()) delayMs(1);
    while (!osNoneRunning()) delayMs(1);
    // The first wait ends when some OS runs, the second when none does. Without the first, the
    // second could end before an OS had come up.
    cpuSetStartState(bsp, kCpuStateStopped);
    osAllHaltedAction(0);
    return 0;
}
