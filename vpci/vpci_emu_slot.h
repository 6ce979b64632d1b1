// The emulated device slot of a guest PCI bus: the service-call function as
// function 0 and, when the OS has one, the virtual network function as
// function 1, in device slot 1 of the first root bus (else the lowest free
// slot from 2 on), each with an interrupt pair of its own.
#pragma once

#include "kernel/types.h"
#include "vpci/vnet_pci_function.h"
#include "vpci/vpci_bus.h"
#include "vpci/vpci_svc_function.h"

struct VpciEmuSlotFacts {
    u8 sci = 0;          // the ACPI SCI, never given to a function
    u32 hostInputs = 0;  // the host's interrupt input count
    VpciSvcCalls svc{};
    u8 osNumber = 0;
    u8 bootApic = 0;
    const VnetPciFacts* vnet = nullptr;  // null: no network function
};

struct VpciEmuSlot {
    u32 device = 0;
    VpciSvcFunction* svc = nullptr;
    VnetPciFunction* vnet = nullptr;
};

// The slot the emulated functions take: 1 when free, else the lowest free
// one from 2; -1 when every slot is used.
s32 vpciEmulatedSlotOf(const VpciBus* bus);
// Builds the slot's functions into the bus. 0; 1 without a free slot (the
// guest then has no emulated functions); error 2 when memory ran out.
u32 vpciAddEmulatedSlot(VpciBus* bus, const VpciEmuSlotFacts& facts, VpciEmuSlot* out);
