// The PCI bus scan: walks every bus, device and function, builds the device
// table with sized BARs and capability tables, wakes functions that lost
// their BARs, gives each function its first owner and applies the [/PCI]
// sections; and the saved bus-master status of Intel IDE controllers.
#pragma once

#include "kernel/types.h"
#include "resources/pci_devices.h"

// The capability walk follows at most this many links: a looping list ends.
constexpr u32 kPciCapMaxLinks = 48;
constexpr u8 kPciStatusCapList = 1u << 4;  // status register bit 4 (dword 4 bit 20)

constexpr u32 kPciBiosCheckEax = 0xB101;  // PCI BIOS installation check, INT 1Ah
constexpr u8 kPciBiosInterrupt = 0x1A;
constexpr u16 kPciVendorViaId = 0x1106;
constexpr u16 kPciVendorIntel = 0x8086;

constexpr u32 kPciIdeDmaMax = 32;
constexpr u8 kPciIdeDmaCapableBits = 0x60;
constexpr u32 kPciPowerWakeDelayUs = 10000;

constexpr const char* kPciPath = "/PCI";
constexpr const char* kPciKeyIchDmaReset = "ICH_DMA_reset";

// The parts the scan calls that other modules provide; any may be absent
// (no PC BIOS, no routing table, default owner 255, no sections).
struct PciScanHooks {
    // INT 1Ah with EAX = 0xB101, EDX = EDI = 0; fills the answer, 0 or an error.
    u32 (*biosPciCheck)(PciBiosInfo* registers);
    u8 (*defaultOwner)();
    u32 (*applySections)();
};
void pciSetScanHooks(const PciScanHooks* hooks);

u32 pciScanAndAssign();
bool pciRestoreIdeDmaBits();

// Building blocks, also used by tests.
void pciScanReadCapabilities(PciDevice* record);
u32 pciScanIdeDmaCount();

// Host tests: forget the services and the IDE DMA table.
void pciScanReset();
