// The kernel's tables of the routines that the PCI bus scan, the PCI
// interrupt routing and the PCI interrupt assignment call in other modules.
#pragma once

#include "kernel/types.h"
#include "resources/pci_devices.h"

// Installs the three tables; called once before the PCI scan of "Init
// devices". Entries whose module is not part of this build stay empty.
void pciInstallServices();

// The PC BIOS's PCI installation check (INT 1Ah, EAX = B101h, EDX = EDI = 0):
// 0 and the answer, or the call's error.
u32 pciBiosInstallationCheck(PciBiosInfo* registers);
// The routing tables' question for a device pin 0-3 (INTA-INTD).
u8 pciRoutingUse8259(u8 bus, u8 device, u8 pin);
