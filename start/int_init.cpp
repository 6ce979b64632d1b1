#include "start/int_init.h"

#include "config/bios_presence.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_enum.h"
#include "cpu/cpu_start.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "firmware/acpi_madt.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "memory/mem_init.h"
#include "resources/pci_config.h"
#include "services/time_sync.h"
#include "start/startup.h"

namespace {

constexpr u32 kLocTick = 0x0119A009;
constexpr u32 kLocApicDetect = 0x0119A00A;
constexpr u32 kLocApicSetup = 0x0119A00B;
constexpr u32 kLocIrqCount = 0x0119A00C;
constexpr u32 kLocLvt = 0x0119A005;
constexpr u32 kLocTimerFrequency = 0x0119A006;
constexpr u32 kLocTickStop = 0x0119A007;
constexpr u32 kLocTickApic = 0x0119A008;

constexpr u32 kLegacyIrqCount = 16;
constexpr u8 kLapicVectorFirst = 48;
constexpr u8 kLapicVectorLast = 53;

u32 ioApicInputs() {
    const IoApicList* list = acpiMadtIoApicList();
    return list != nullptr ? list->totalInputs : 0;
}

// Measured before the LVT set-up, checked after it.
u32 timerKhz;

// ---- the steps, each 0 or the error that ends "Init interrupts" ----

// The BIOS's own interrupt handlers in RAM are kept out of the operating
// systems' memory when a PC BIOS may be used.
u32 stepSaveIvt() {
    intSaveIvt();
    if (biosIsPresent()) memReserveBiosHandlers(intGetSavedIvt());
    return 0;
}

u32 stepPitTick() { return timeSyncStart() != 0 ? errSet(kErrInterruptConfig, kLocTick, 2) : 0; }

u32 stepAcpi() {
    if (acpiInit() == 0) return 0;
    u32 useAcpi = 1;
    regReadDword("/IRQ", "use_ACPI", &useAcpi);
    if (useAcpi != 0) {
        logPrint(0, "ACPI not found. Please check BIOS and bootloader configuration.\n");
        sysStopCpu();
    }
    return 0;
}

u32 stepApicDetect() {
    if (apicDetect() == 0) return 0;
    irqSetCount(kLegacyIrqCount);
    return errSet(kErrInterruptConfig, kLocApicDetect, 10, kLegacyIrqCount);
}

u32 stepApicSetup() { return apicSetup() != 0 ? errSet(kErrInterruptConfig, kLocApicSetup, 3) : 0; }

u32 stepIrqCount() {
    const u32 irqCount = ioApicInputs();
    if (irqCount == 0) return errSet(kErrInterruptConfig, kLocIrqCount, 4);
    irqSetCount(irqCount);
    return 0;
}

// The timer frequencies are measured against the PIT tick, which reaches a
// CPU in virtual-wire mode only through LINT0: before the LVT set-up masks it.
u32 stepTimerFrequency() {
    timerKhz = cpuGetTimerFrequency();
    return 0;
}

u32 stepLvt() { return apicLvtInit() != 0 ? errSet(kErrInterruptConfig, kLocLvt, 5, irqGetCount()) : 0; }

u32 stepTimerFrequencyKnown() {
    return timerKhz == 0 ? errSet(kErrInterruptConfig, kLocTimerFrequency, 6, irqGetCount()) : 0;
}

u32 stepPitTickStop() { return timeSyncStop() != 0 ? errSet(kErrInterruptConfig, kLocTickStop, 7, irqGetCount()) : 0; }

u32 stepIoApicMode() {
    intSetIoApicMode(true);
    const IrqOperations lvtOperations = {apicLvtDisableOp, nullptr, apicLvtEnableOp, nullptr};
    for (u8 vector = kLapicVectorFirst; vector <= kLapicVectorLast; ++vector)
        irqSetVectorOperations(vector, IrqSource::Lapic, static_cast<u32>(vector - kLapicVectorFirst), lvtOperations);
    irqSetTimerVector(kLapicVectorFirst);
    return 0;
}

u32 stepApicTick() { return timeSyncStart() != 0 ? errSet(kErrInterruptConfig, kLocTickApic, 8, irqGetCount()) : 0; }

// The order of "Init interrupts": from the 8259 and the PIT tick to the I/O
// APICs and the local APIC timer, then PCI access and the CPU enumeration.
u32 (*const kInterruptSteps[])() = {
    stepSaveIvt,        stepPitTick,    stepAcpi,
    stepApicDetect,     stepApicSetup,  stepIrqCount,
    stepTimerFrequency, stepLvt,        stepTimerFrequencyKnown,
    stepPitTickStop,    stepIoApicMode, stepApicTick,
    pciInitAccess,      cpuEnumerate,
};

}  // namespace

u32 intInit() {
    for (u32 (*step)() : kInterruptSteps) {
        const u32 error = step();
        if (error != 0) return error;
    }
    return 0;
}
