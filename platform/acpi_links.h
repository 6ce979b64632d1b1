// PCI interrupt links through ACPI: the firmware is switched to the APIC
// interrupt model, every link device is checked for a fixed IRQ, the routing
// the links had in PIC mode is recorded, the links are disabled, one IRQ is
// selected and set per link, and the PCI routing entries are filled with the
// IRQ each link delivers in the final model. The _PRT tables are walked per
// PCI root bridge of the device table and, recursively, per PCI-to-PCI bridge.
#pragma once

#include "kernel/types.h"

struct acpi_pci_routing_table;

constexpr u32 kErrAcpiNoRoot = 92;    // the walk failed for every root bridge (or there is none)
constexpr u32 kErrAcpiNoStart = 93;   // the kit did not start, or the firmware has no \_PIC
constexpr u32 kAcpiPrtMaxDepth = 32;  // bridges below a root bridge

// A step receives one _PRT entry and the bus the entry's device lies on.
using AcpiPrtStep = u32 (*)(const acpi_pci_routing_table* entry, u8 bus);

u32 acpiPirqDisable();
bool acpiPirqLinksFixed();
// For the PCI routing's services: the links were disabled and recorded.
bool acpiPirqDisableSucceeded();

u32 acpiForEachPciRootPrt(AcpiPrtStep step);
u32 acpiWalkPrtTree(void* device, AcpiPrtStep step, u32 depth, u8 bus);
u32 acpiForEachPrtEntry(void* device, AcpiPrtStep step, u8 bus);

u32 acpiLinkCheckPossible(const acpi_pci_routing_table* entry, u8 bus);
u32 acpiLinkRecordPicIrq(const acpi_pci_routing_table* entry, u8 bus);
u32 acpiLinkDisable(const acpi_pci_routing_table* entry, u8 bus);
u32 acpiLinkSelectIrq(const acpi_pci_routing_table* entry, u8 bus);
u32 acpiLinkRecordRouting(const acpi_pci_routing_table* entry, u8 bus);

// Host tests: fixed-links flag back to 1, services forgotten.
void acpiLinksReset();
