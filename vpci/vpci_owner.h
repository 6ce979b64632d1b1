// What a guest PCI function needs of its virtual machine: the port and MMIO
// buses, the OS's identity, and the interrupt path. The interrupt router and
// the local APICs live above this floor; the VM fills the operations when it
// is built, and a function whose operations are missing delivers nothing.
#pragma once

#include "kernel/types.h"

class VmIoBus;
class VmMmioBus;
class VpciBus;

struct VpciIrqOps {
    // Raises the guest line of a PCI function (the router's virqSetLine).
    void (*setLine)(void* context, u32 cpu, u8 guestInput, u8 hostVector, u8 ioapicInput, bool trackEoi);
    // Sends an MSI or MSI-X message through the local APIC of cpu.
    void (*deliverMessage)(void* context, u32 cpu, u8 destination, bool logical, u8 deliveryMode, u32 data);
    // The host CPU that runs the guest CPU a message destination names, as
    // seen from cpu (the OS's boot CPU when none does). Without it host
    // vectors stay on the OS's boot CPU and MSI-X stays hidden: its entries
    // could not follow the guest's targets.
    u8 (*resolveDestination)(void* context, u32 cpu, bool logical, u8 destination);
    // The host CPU of the guest CPU that takes a message to destination, as
    // seen from cpu; -1 when no CPU of the OS would take it.
    s32 (*targetCpu)(void* context, u32 cpu, bool logical, u8 destination);
    // Puts the bus's start step (vpciBusStart) on the VM's start list, which
    // runs once on the OS's boot CPU after the VM is built; dropStart takes
    // it off again before the bus goes.
    bool (*atStart)(void* context, VpciBus* bus);
    void (*dropStart)(void* context, VpciBus* bus);
};

struct VpciOwner {
    VmIoBus* io = nullptr;
    VmMmioBus* mmio = nullptr;
    u8 osKey = 0;  // the value device records hold as owner
    const VpciIrqOps* irq = nullptr;
    void* irqContext = nullptr;
    // Stops the OS's virtual machine; reset is a guest reset request (as
    // after a triple fault), else a failure of the machine's set-up. The
    // context is the VM itself.
    void (*stop)(void* context, bool reset) = nullptr;
    void* stopContext = nullptr;
};

// The VM's operations when the owner carries none of its own: filled in
// start/wiring.cpp, called with the owner's stop context (the VM).
void vpciSetVmOps(const VpciIrqOps* ops);
// The operations of owner and their context; null when there are none.
const VpciIrqOps* vpciIrqOf(const VpciOwner* owner, void** context);
