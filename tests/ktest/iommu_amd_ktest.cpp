// AMD-Vi on the emulated machine's IOMMU: the start-up steps the PCI scan
// needs, the IVRS detection of ACPI start, then "Init IOMMU", every PCI
// function into its owner's domain and the unit switched on. The driver
// checks the unit's registers and the device-table entry of an OS's card.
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
#include "resources/iommu_amd.h"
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
    u32 count = 0;
    for (const AmdIommuUnit* u = amdIommuUnits(); u != nullptr; u = u->next, ++count) {
        const u32 control = hwPhysRead32(u->mmioBase + kAmdRegControl);
        logPrint(
            kKtestLogLevel, "KTEST unit 0x%llX at %u/%02u/%u: %s, %u device entries up to 0x%04X\n",
            static_cast<unsigned long long>(u->mmioBase), u->bus, u->device, u->function,
            (control & kAmdCtlIommuEn) != 0 ? "on" : "off",
            [u] {
                u32 n = 0;
                for (const AmdDeviceEntry* e = u->devices; e != nullptr; e = e->next) ++n;
                return n;
            }(),
            amdIommuHighestId());
        ktestCheck((control & kAmdCtlIommuEn) != 0 && (control & kAmdCtlCmdBufEn) != 0, "the unit is off");
        const u64 table = hwPhysRead64(u->mmioBase + kAmdRegDevTableBase);
        ktestCheck((table & ~0xFFFull) == amdIommuDevTable(), "device table not programmed");
        // The unit took every command: its head caught up with the tail.
        ktestCheck(hwPhysRead32(u->mmioBase + kAmdRegCommandHead) == hwPhysRead32(u->mmioBase + kAmdRegCommandTail),
                   "commands left in the buffer");
    }
    ktestCheck(count != 0, "no unit");
}

void checkCard() {
    const PciDevice* card = pciFindDevice(0, kCardDevice, 0);
    ktestCheck(card != nullptr && card->owner != kPciOwnerNone, "the network card has no owner");
    const IommuDeviceRecord* r = iommuFindRecord(0, 0, kCardDevice, 0);
    ktestCheck(r != nullptr, "no record of the network card");
    const AmdDte e = amdDteRead(amdDeviceId(0, kCardDevice, 0));
    const u16 domain = iommuDomainOfOs(iommuGetContext(), partitionIdOfCpu(card->owner));
    ktestCheck((e.q[0] & (kDteValid | kDteTranslationValid)) == kDteTranslationValid,
               "the card's entry is not waiting untranslated");
    ktestCheck((e.q[1] & kDteDomainMask) == domain && r->requested == iommuDomainBit(domain),
               "the card is not in its OS's domain");
    logPrint(kKtestLogLevel, "KTEST 0/%u/0 untranslated in domain %u\n", kCardDevice,
             static_cast<u32>(e.q[1] & kDteDomainMask));
}

}  // namespace

void bootContinue() {
    ktestIommuSetUp();
    checkUnits();
    checkCard();
    ktestStep(iommuPollFaults(), "iommuPollFaults");
    ktestPass();
}
