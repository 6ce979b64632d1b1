// What a guest PCI function needs of its virtual machine: the port and MMIO
// buses, the OS's identity, and the interrupt path. The interrupt router and
// the local APICs live above this floor; the VM fills the operations when it
// is built, and a function whose operations are missing delivers nothing.
#pragma once

#include "kernel/types.h"

class VmIoBus;
class VmMmioBus;

struct VpciIrqOps {
    // Raises the guest line of a PCI function (the router's virqSetLine).
    void (*setLine)(void* context, u32 cpu, u8 guestInput, u8 hostVector, u8 ioapicInput, bool trackEoi);
    // Sends an MSI or MSI-X message through the local APIC of cpu.
    void (*deliverMessage)(void* context, u32 cpu, u8 destination, bool logical, u8 deliveryMode, u32 data);
};

struct VpciOwner {
    VmIoBus* io = nullptr;
    VmMmioBus* mmio = nullptr;
    u8 osKey = 0;  // the value device records hold as owner
    const VpciIrqOps* irq = nullptr;
    void* irqContext = nullptr;
    // Stops the OS's virtual machine; reset is a guest reset request (as
    // after a triple fault), else a failure of the machine's set-up.
    void (*stop)(void* context, bool reset) = nullptr;
    void* stopContext = nullptr;
};
