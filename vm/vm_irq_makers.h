// The interrupt path of a VM at its construction: the router with the
// host lines its OS owns and one guest I/O APIC per host I/O APIC, the
// guest PCI bus's INTx routing table and its functions' interrupt
// operations, and the SCI's switch to level handling when the guest
// enables ACPI.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

class VmOs;
struct VmComponents;
struct VpciIrqOps;

// The maker of the router slot (after the guest PCI bus, on the OS's boot
// CPU): kVmMakeNoMemory, or 1 when a host handler was refused.
u32 vmMakeIrqRouter(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);

// The guest PCI functions' interrupt operations, with the VM as context.
const VpciIrqOps* vmGuestPciOps();

// The ACPI enable's SCI hook (context: the VM): the host SCI, when the host
// MADT overrides it, moves to level handling on the VM's router.
void vmIrqRouteSci(void* vm);
