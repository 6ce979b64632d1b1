// Configuration mechanism #1 of the BIOS-call machine: the guest's accesses
// at 0xCF8-0xCFF reach the real configuration space through the
// hypervisor's own access routines (serialised there, ECAM where the host
// has it), but only for functions this OS may see, and writes only for its
// own devices: other owners' devices read all ones and drop writes.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "vmm/vm_io_bus.h"
#include "vpci/vpci_owner.h"

class PciCfgPorts : public KitObject {
public:
    ~PciCfgPorts() override;
    void onAddressPort(IoAccess* access);
    void onDataPort(IoAccess* access);

    VpciOwner* owner = nullptr;
    u32 latch = 0x80FFFFFCu;
};

// Registers both port handlers; a refusal stops the VM.
void pciCfgPortsInit(PciCfgPorts* ports, VpciOwner* owner);
