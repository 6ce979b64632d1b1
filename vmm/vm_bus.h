// The bus component of a VM, its first device component: the MMIO bus, then
// the I/O-port bus. Devices reach both through it.
#pragma once

#include "kernel/kit/kit_object.h"
#include "vmm/vm_io_bus.h"
#include "vmm/vm_mmio_bus.h"

struct MemRange;
struct OsRecord;
class PagePool;

class VmBus : public KitObject {
public:
    // The I/O-port bus goes first, then the MMIO bus.
    ~VmBus() override = default;

    VmMmioBus mmio;
    VmIoBus io;
};

// Builds the MMIO bus over the working map, then the I/O-port bus.
inline void vmBusInit(VmBus* bus, void* vm, const OsRecord* os, PagePool* pool, const MemRange* map, u8 osKey,
                      bool helperMachine) {
    vmmioBusInit(&bus->mmio, vm, pool, map, osKey, helperMachine);
    vioBusInit(&bus->io, vm, os);
}
