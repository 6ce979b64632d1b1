// The firmware parts of an EFI-booted VM: the firmware-table area, which
// holds the VM's guest ACPI and at the VM's start fills the area the EFI
// loader reserved (tables, RSDP, SMBIOS copy, the stage's parameter block),
// and the emulated page 0 that keeps the firmware's INT 10h vector.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "vdev/fwt_area.h"
#include "vm/vm_guest_acpi.h"

class VmOs;
struct VmComponents;

class VmFwtAreaPart : public KitObject {
public:
    ~VmFwtAreaPart() override;
    // Start delegate: populates the area; a failure stops the OS.
    void start(VmOs* vm);

    VmOs* vm = nullptr;
    GuestMemory memory{};                   // the OS's view, taken at the start
    EfiStageMemoryEntry* ranges = nullptr;  // the OS's ranges for the parameter block, owned
    FwtArea area;
    VmGuestAcpi acpi;
};

// The area and the parameter block as the EFI loader placed them for vm:
// false when the OS was not loaded by an EFI loader or has no area. The
// guest memory, SMBIOS copy and builder are left to the caller.
bool vmFwtAreaPlacement(VmOs* vm, FwtAreaConfig* config);

// The makers of the component table.
u32 vmMakeFwtArea(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
u32 vmMakeMmioPage(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);
