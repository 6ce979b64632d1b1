// What a VM CPU's host address space maps, gathered from the machine: the
// hypervisor's working-memory ranges below 4 GB, the device register
// windows the hypervisor drives while a VM is switched in (local APIC,
// I/O APICs, AHCI and NVMe controllers, the shared xHCI controller), the
// virtual network area, the registry copy and the ECAM window. The builder
// is pure (it takes the machine's answers as values); the collector reads
// them from the lower floors.
#pragma once

#include "firmware/acpi_madt.h"
#include "kernel/types.h"
#include "memory/memmap.h"
#include "vm/vm_host_space.h"

// AHCI and NVMe controllers looked at, index 0 upward.
constexpr u32 kVmHostMaxControllers = 8;

struct VmHostWindow {
    u64 base;
    u64 size;  // 0: none
};

// The machine's answers, as the collector reads them.
struct VmHostLayoutInput {
    const MemRange* workingMap;
    u64 localApicPage;  // 0 in x2APIC mode: no register page to map
    const IoApicList* ioApics;
    VmHostWindow ahci[kVmHostMaxControllers];
    u32 ahciCount;
    VmHostWindow nvme[kVmHostMaxControllers];
    u32 nvmeCount;
    VmHostWindow sharedXhci;
    VmHostWindow vnet;
    VmHostWindow registryCopy;
    u64 ecamBase;  // 0 when ECAM is not used
    u8 ecamLastBus;
};

// The storage controllers' windows: false for an index without a
// controller. The storage module answers (a floor below); host tests put
// other answers in its place, null gives the storage module back.
struct VmHostLayoutHooks {
    bool (*ahciAbar)(u32 index, u64* base, u64* size);
    bool (*nvmeBar)(u32 index, u64* base, u64* size);
    bool (*xhciBar)(u32 ignored, u64* base, u64* size);  // the shared controller's
};
void vmHostLayoutSetHooks(const VmHostLayoutHooks* hooks);

// Reads the machine's answers from the lower floors.
void vmHostLayoutCollect(VmHostLayoutInput* in);
// The ranges of a new space in the order it maps them (working memory,
// device windows, shared areas, ECAM), on the heap; error 2 when they cannot
// be allocated. The space keeps the hypervisor image mapped: the hypervisor
// runs from it in the space, its page-fault handler included.
u32 vmHostLayoutBuild(const VmHostLayoutInput* in, VmHostLayout* out);
void vmHostLayoutFree(VmHostLayout* layout);
