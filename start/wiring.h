// The hypervisor's hook tables, filled in one place before anything runs:
// every table through which a lower floor reaches an upper one, grouped by
// the floor that asks. start/wiring.cpp defines them.
#pragma once

#include "resources/dev_init.h"

// Installs every table; start-up calls it first.
void startInstallHooks();

// ---- One per floor that asks, in the order startInstallHooks runs them ----

// The base: the stop and the halt, the boot options, the hardware seam's
// windows.
void wireBaseHooks();
// Memory: the hypervisor's paging, the firmware's memory map, the NUMA
// reservations.
void wireMemoryHooks();
// The firmware tables: the IOMMU found in the ACPI tables.
void wireFirmwareHooks();
// The CPUs: the machine reset, the NMI sources, the CPU start and launch,
// the chipset's SMIs around timed steps.
void wireCpuHooks();
// Only the I/O APIC's answers from above (the COM ports' interrupt modes).
void wireIoApicFirmware();
// Resources: "Init devices" and the device reset, the PCI scan, routing
// and DMA areas, the IOMMU, the function reset.
void wireResourceHooks();
// Storage: the drive sections, the AHCI controllers, the drive set-up and
// the listing of "Init devices"; the guests' memory for disk transfers.
void wireStorageHooks();
// USB: the OS stop path of the shared xHCI controller.
void wireUsbHooks();
// The emulator's instruction layer behind its run loop.
void wireEmulatorHooks();
// The operating systems: their loads, set-up, start, run and stop.
void wireOsHooks();
// The services: the virtual network's area in the shared memory.
void wireServiceHooks();
// The guest PCI functions: their VM's router, local APICs and start list.
void wireGuestPciHooks();
// The VM of a virtualized OS: its device set and the per-core runner's
// engines.
void wireVirtualMachineHooks();

// The platform's and USB's parts of "Init devices", for tests that start
// from them.
extern const DevPlatformHooks kDevPlatformHooks;
extern const DevUsbHooks kDevUsbHooks;
