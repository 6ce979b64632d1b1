// Enumeration of the logical CPUs on an emulated machine: every application
// processor is woken through the trampoline, describes itself and halts
// again; the boot test compares the count with the emulator's -smp. Then
// the clock frequencies are measured against the PIT. Built with
// KTEST_BROADCAST the CPUs are woken by one broadcast instead of one by one
// from the MADT.
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_start.h"
#include "cpu/pic.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/partition.h"
#include "memory/mem_init.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

void bootContinue() {
    ktestStart();
    startRunUpTo("Init memory", "Read configuration");
    ktestStep(acpiInit(), "acpiInit");
    ktestStep(apicDetect(), "apicDetect");
    ktestStep(apicInit(), "apicInit");
    logPrint(kKtestLogLevel, "KTEST MADT lists %u CPUs, boot CPU %u, x2APIC %u\n", acpiMadtCpuCount(), cpuGetApicId(),
             apicIsX2apicMode() ? 1u : 0u);

#ifdef KTEST_BROADCAST
    ktestCheck(regWriteDword("/SYSTEM", "CPU_detection_method", 1) >= 0, "registry write failed");
#endif
    ktestStep(cpuEnumerate(), "cpuEnumerate");
#ifdef KTEST_BROADCAST
    ktestCheck(errInHistory(kErrCpuStart) == 0, "the broadcast woke no CPU");
#endif
    const u32 count = cpuGetCount();
    ktestCheck(count == acpiMadtCpuCount(), "the table does not hold every CPU of the MADT");
    ktestCheck(partitionCpuCount() == count, "the CPU table was not built");
    const LogicalCpuEntry* t = cpuGetLogicalCpuTable();
    for (u32 i = 0; i < count; ++i) {
        ktestCheck(t[i].present == 1 && t[i].detectionDone == 1, "an entry is not complete");
        ktestCheck(i == 0 || t[i - 1].initialApicId < t[i].initialApicId, "the table is not sorted");
        ktestCheck(cpuIndexFromApicId(t[i].localApicId) == static_cast<s32>(i), "index lookup");
        if (t[i].localApicId != cpuGetApicId())
            ktestCheck(cpuGetStartState(t[i].localApicId) == kCpuStateStopped, "an application processor still runs");
    }
    logPrint(kKtestLogLevel, "KTEST %u CPUs enumerated, trampoline page 0x%X\n", count, cpuGetTrampolinePage());
    ktestCheck(cpuGetTrampolinePage() >= kCpuTrampolineLow && cpuGetTrampolinePage() < kCpuTrampolineHigh,
               "trampoline page outside its window");

    // The PIT's interrupt at vector 32 for the calibration.
    picInitDefault();
    picMaskAll();
    const u32 apicKhz = cpuGetTimerFrequency();
    const u32 tscKhz = cpuGetTscFrequency();
    logPrint(kKtestLogLevel, "KTEST frequencies: TSC %u kHz, APIC timer %u kHz\n", tscKhz, apicKhz);
    ktestCheck(apicKhz != 0 && tscKhz != 0, "no frequency measured");
    ktestCheck(cpuGetTimerFrequency() == apicKhz, "second call measured again");
    ktestPass();
}
