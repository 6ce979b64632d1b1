// Intel VT-d on the emulated machine's remapping unit: the start-up steps the
// PCI scan needs, the DMAR parse of ACPI start, then "Init IOMMU", every PCI
// function into its owner's domain and translation on. The driver checks
// the unit's status and the context entry of an OS's network card.
#include "config/boot_modules.h"
#include "config/cfg.h"
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/partition.h"
#include "memory/mem_init.h"
#include "os/os_records.h"
#include "platform/bios_call.h"
#include "resources/iommu.h"
#include "resources/iommu_vtd.h"
#include "resources/pci_devices.h"
#include "resources/pci_scan.h"
#include "start/boot_main.h"
#include "start/int_init.h"
#include "start/wiring.h"
#include "tests/ktest/iommu_setup.h"

namespace {

// The network card the configuration gives to OS 1.
constexpr u8 kCardDevice = 3;

void checkUnits() {
    u32 units = 0;
    for (const VtdUnit* u = intelIommuUnits(); u != nullptr; u = u->next, ++units) {
        const u32 status = hwPhysRead32(u->registerBase + kVtdRegGlobalStatus);
        logPrint(kKtestLogLevel, "KTEST unit 0x%llX: %u levels, %s\n", static_cast<unsigned long long>(u->registerBase),
                 u->levels, (status & kVtdGcmdTranslation) != 0 ? "translating" : "not translating");
        ktestCheck((status & kVtdGcmdTranslation) != 0, "translation is off");
        ktestCheck(hwPhysRead64(u->registerBase + kVtdRegRootTable) == u->rootTable, "root table not programmed");
    }
    ktestCheck(units != 0, "no remapping unit");
}

void checkCard() {
    const PciDevice* card = pciFindDevice(0, kCardDevice, 0);
    ktestCheck(card != nullptr && card->owner != kPciOwnerNone, "the network card has no owner");
    const IommuDeviceRecord* r = iommuFindRecord(0, 0, kCardDevice, 0);
    ktestCheck(r != nullptr, "no record of the network card");
    const VtdUnit* u = intelIommuUnitOf(0, kCardDevice, 0);
    const u64 root = hwPhysRead64(u->rootTable);
    ktestCheck((root & kVtdPresent) != 0, "bus 0 has no context table");
    VtdContextEntry e{};
    hwPhysRead((root & kVtdAddressMask) + kCardDevice * 8u * kVtdEntrySize, &e, sizeof(e));
    const u16 domain = iommuDomainOfOs(iommuGetContext(), partitionIdOfCpu(card->owner));
    ktestCheck(e.low == vtdContextLow(kVtdTranslatePassThrough, 0), "the card's entry does not pass through");
    ktestCheck(vtdContextDomain(e) == domain && r->requested == iommuDomainBit(domain),
               "the card is not in its OS's domain");
    logPrint(kKtestLogLevel, "KTEST 0/%u/0 passes through in domain %u\n", kCardDevice, vtdContextDomain(e));
}

}  // namespace

void bootContinue() {
    ktestIommuSetUp();
    checkUnits();
    checkCard();
    ktestStep(iommuPollFaults(), "iommuPollFaults");
    ktestPass();
}
