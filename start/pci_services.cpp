// The kernel's PCI service tables: the scan, the routing tables and the
// interrupt assignment reach the PC BIOS, the $PIR table, the sections and
// the 8259 decision through them, so that host tests can replace each one.
#include "start/pci_services.h"

#include "cpu/interrupts.h"
#include "kernel/klib/klib.h"
#include "platform/acpi_devices.h"
#include "platform/acpi_links.h"
#include "platform/bios_call.h"
#include "platform/ec.h"
#include "platform/gpu_freq.h"
#include "resources/pci_irq.h"
#include "resources/pci_routing.h"
#include "resources/pci_scan.h"
#include "resources/pci_sections.h"
#include "usb/usb_handoff.h"

namespace {

constexpr u32 kInitialFlags = 2;  // the reserved flags bit

// The windows of the PCI root bridges are not recorded per bus range: a BAR
// that lost its address is not placed again.
const PciScanServices kScanServices = {
    biosIsPresent, pciBiosInstallationCheck, pirqFindTable, pciGetDefaultOwner, pciApplySections,
};
const PirqServices kRoutingServices = {acpiPirqDisableSucceeded, acpiPirqLinksFixed, pciRoutingUse8259,
                                       acpiPciRootBuses};
const PciIrqServices kIrqServices = {nullptr};
const AcpiLinkServices kLinkServices = {pciSetUse8259};

// The ACPI device walk hands the embedded controller its resources and lets
// it run pending queries; the SMI state and leaving virtualization are not
// supplied.
void ecQueryDispatch() { acpiEcQueryDispatch(); }
AcpiDeviceServices deviceServices() {
    AcpiDeviceServices s{};
    s.ecParseCrs = acpiEcParseCrs;
    s.ecQueryDispatch = ecQueryDispatch;
    return s;
}
const AcpiDeviceServices kDeviceServices = deviceServices();

PciDmaListers dmaListers() {
    PciDmaListers l{};
    l.gpuDmaAreas = gpuDmaAreas;
    l.usbFrameArea = usbPciFrameArea;
    l.ohciDmaAreas = ohciDmaAreas;
    l.ehciDmaAreas = ehciDmaAreas;
    l.xhciDmaAreas = xhciDmaAreas;
    return l;
}
const PciDmaListers kDmaListers = dmaListers();

}  // namespace

u32 pciBiosInstallationCheck(PciBiosInfo* registers) {
    InterruptFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.eax = kPciBiosCheckEax;
    frame.eflags = kInitialFlags;
    u32 error = biosCallInterrupt(&frame, kPciBiosInterrupt, 0);
    if (error != 0) return error;
    if (registers != nullptr) *registers = PciBiosInfo{frame.eax, frame.ebx, frame.ecx, frame.edx, frame.edi};
    return 0;
}

u8 pciRoutingUse8259(u8 bus, u8 device, u8 pin) {
    return pciSetUse8259(bus, device, kPirqAllFunctions, static_cast<u8>(pin + 1)) ? 1 : 0;
}

void pciInstallServices() {
    pciSetScanServices(&kScanServices);
    pirqSetServices(&kRoutingServices);
    pciIrqSetServices(&kIrqServices);
    acpiLinkSetServices(&kLinkServices);
    acpiSetDeviceServices(&kDeviceServices);
    pciSetDmaListers(&kDmaListers);
}
