// PCI scan and interrupt assignment on an emulated machine: the start-up
// steps the scan needs, then the scan with the configuration's [/PCI/n]
// sections and the interrupt and resource assignment, which prints the PCI
// listing. The driver then checks what the assignment left in the device
// records, the MSI-X tables and the registry.
#include "config/boot_modules.h"
#include "config/cfg.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "memory/mem_init.h"
#include "os/os_records.h"
#include "platform/bios_call.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "resources/pci_irq.h"
#include "resources/pci_msi.h"
#include "resources/pci_scan.h"
#include "resources/pci_sections.h"
#include "start/boot_main.h"
#include "start/int_init.h"
#include "start/startup.h"
#include "start/wiring.h"
#include "tests/ktest/ktest.h"

namespace {

constexpr u32 kListingLevel = 8;  // the listing goes out at level 5

// Every entry of an owned function's MSI-X table is masked and aimed at the
// owner's boot CPU.
u32 checkMsixTables() {
    u32 checked = 0;
    for (u32 i = 0; i < pciDeviceCount(); ++i) {
        const PciDevice* r = pciDeviceAt(i);
        if (r->caps[kPciCapMsix].present == 0 || r->owner >= kPciOwnerOsLimit) continue;
        u32 entries = 0;
        const u64 table = msixGetTable(r, &entries);
        ktestCheck(table != 0 && entries != 0, "an owned function kept MSI-X without a table");
        const u32 expected = kMsiAddressBase | static_cast<u32>(r->owner) << kMsiAddressDestShift;
        for (u32 e = 0; e < entries; ++e) {
            const u64 entry = table + e * kMsixEntryBytes;
            if (hwPhysRead32(entry + kMsixEntryAddressLow) != expected ||
                (hwPhysRead32(entry + kMsixEntryControl) & kMsixEntryMasked) == 0) {
                logPrint(kKtestLogLevel, "KTEST MSI-X entry %u of %u/%u/%u: address %08X control %08X\n", e, r->bus,
                         r->device, r->function, hwPhysRead32(entry), hwPhysRead32(entry + kMsixEntryControl));
                ktestFail("MSI-X entry not masked and aimed at the owner");
            }
        }
        logPrint(kKtestLogLevel, "KTEST MSI-X %u/%u/%u: %u entries masked for OS key %u\n", r->bus, r->device,
                 r->function, entries, r->owner);
        ++checked;
    }
    return checked;
}

void checkRecords() {
    u32 msi = 0;
    for (u32 i = 0; i < pciDeviceCount(); ++i) {
        const PciDevice* r = pciDeviceAt(i);
        logPrint(kKtestLogLevel,
                 "KTEST %u/%u/%u owner %u kind %u IRQ %u vector %u MSI vector %u line %u, MSI at 0x%X, MSI-X %u\n",
                 r->bus, r->device, r->function, r->owner, r->interruptKind, r->irq, r->vector, r->msiVector,
                 r->programmedLine, r->msiOffset, r->caps[kPciCapMsix].present);
        if (r->interruptKind == kPciIntMsi) {
            ktestCheck(r->msiVector >= kIntMsiFirst && r->vector == r->msiVector, "an MSI function without a vector");
            ++msi;
        }
    }
    logPrint(kKtestLogLevel, "KTEST %u MSI functions with vectors\n", msi);
}

void checkRegistry() {
    u32 lists = 0;
    for (const OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        char path[12];
        snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
        const u32 size = regGetValueSize(path, kPciKeyDevices);
        const u32 indices = regGetValueSize(path, kPciKeyMsiIndices);
        logPrint(kKtestLogLevel, "KTEST OS %u: %u device entries, %u MSI indices\n", os->osNumber,
                 size / static_cast<u32>(sizeof(PciDeviceEntry)), indices / 2);
        ktestCheck(size != 0 && size % sizeof(PciDeviceEntry) == 0, "an OS without its device list");
        if (os->virtualized != 0) ktestCheck(indices == 0, "MSI indices for a virtualized OS");
        ++lists;
    }
    ktestCheck(lists == 2, "not two OSes");
}

}  // namespace

void bootContinue() {
    ktestStart();
    // The start-up steps themselves, through the interrupts and the CPUs
    // of the operating systems.
    startRunUpTo("Init interrupts");
    ktestStep(irqCreateOwnerTable(), "irqCreateOwnerTable");
    biosInitPresence();
    logSetLevel(kListingLevel);

    startInstallHooks();
    ktestStep(pciScanAndAssign(), "pciScanAndAssign");
    logPrint(kKtestLogLevel, "KTEST scan found %u functions, ECAM base 0x%llX\n", pciDeviceCount(), pciEcamBase());
    ktestStep(pciAssignInterrupts(), "pciAssignInterrupts");

    checkRecords();
    const u32 msix = checkMsixTables();
    logPrint(kKtestLogLevel, "KTEST %u MSI-X tables aimed at their owners\n", msix);
    checkRegistry();
    ktestPass();
}
