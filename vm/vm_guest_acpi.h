// The guest ACPI of one VM: the inputs of the table builder and of the DSDT
// generator gathered from the VM (its CPUs, virtual I/O APICs, guest PCI
// bus, OS configuration) and from the host's ACPI, the build into the
// owner's allocator (the firmware-table area or the virtual BIOS), and the
// fixed-hardware traps and exchange port that the built FADT and DSDT name.
// The object lives as long as its owner: the traps use the builder's state.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "os/boot_image.h"
#include "platform/acpi_devices.h"
#include "vdev/fwt_allocator.h"
#include "vdev/vacpi_fixed.h"
#include "vpci/vacpi_builder.h"
#include "vpci/vacpi_dsdt.h"

class VmOs;
class VpciBus;

// The guest PCI bus of a VM as the DSDT generator reads it; no bus reads as
// no function at all.
class VmAcpiPciView : public VacpiPciView {
public:
    u32 rootBus(u32 index) const override;
    u32 configRead(u8 bus, u8 devfn, u8 reg) const override;
    u8 ioapicInputAt(u8 bus, u8 devfn) const override;
    bool bridgeSecondary(u8 bus, u8 devfn, u8* secondary) const override;
    bool hostDevice(u8 bus, u8 devfn, u8* cls, u8* subclass, u32* bar4) const override;
    bool rootBarWindows(u8 rootBus, u32* low32, u32* high32, u64* low64, u64* high64) const override;

    VpciBus* bus = nullptr;
};

constexpr u32 kVmAcpiMaxCpus = 256;
constexpr u32 kVmAcpiMaxIoApics = 8;
constexpr u32 kVmAcpiMaxBoardRanges = 8;  // I/O ranges kept per board device
constexpr u32 kVmAcpiMaxDisplays = 8;
constexpr u32 kVmAcpiMaxDisplayOutputs = 8;

class VmGuestAcpi : public KitObject {
public:
    ~VmGuestAcpi() override;

    VmOs* vm = nullptr;
    VacpiInputs inputs{};
    // The images of the runtime the OS boots: a DSDT among them replaces the
    // generated one, its SSDTs join the RSDT.
    VacpiBlob bootFiles[kImagesPerRuntime] = {};
    VacpiDsdtInputs dsdt{};
    VmAcpiPciView pci;
    u8 apicIds[kVmAcpiMaxCpus] = {};
    VacpiIoApic ioApics[kVmAcpiMaxIoApics] = {};
    VacpiLegacyPort comPorts[kVacpiMaxLegacyPorts] = {};
    VacpiLegacyPort lptPorts[kVacpiMaxLegacyPorts] = {};
    VacpiBoardDevice boardDevices[kVacpiMaxBoardDevices] = {};
    VacpiIoRange boardRanges[kVacpiMaxBoardDevices][kVmAcpiMaxBoardRanges] = {};
    // Battery 0's _BIF as the host answered it (its texts owned), and as
    // the generator reads it.
    AcpiBatteryInfo hostBif{};
    u8 hostBifHeld = 0;
    VacpiBatteryInfo bif{};
    // The display-switching data of the guest's display functions, and the
    // host display's _DSM answers.
    VacpiDisplayDevice displays[kVmAcpiMaxDisplays] = {};
    VacpiDisplayOutput displayOutputs[kVmAcpiMaxDisplays][kVmAcpiMaxDisplayOutputs] = {};
    VacpiDisplayDsm displayDsm{};
    VacpiBuilder builder{};
    u8 built = 0;
    GuestMemory memory{};  // the OS's view, for the exchange block
    VacpiFixedHw fixed;
    VacpiExchange exchange;
};

// Fills acpi->inputs and acpi->dsdt for vm from the VM and the host. The
// host tables are heap copies the object frees.
void vmGuestAcpiGather(VmGuestAcpi* acpi, VmOs* vm);
// Gathers, builds every table into alloc and installs the fixed hardware.
// 0 with acpi->builder.rsdp/rsdpLength (length 0: the host has no ACPI and
// no table was made), or the builder's error (138 without a host FADT: the
// caller stops the OS).
u32 vmGuestAcpiBuild(VmGuestAcpi* acpi, VmOs* vm, FwtAllocator* alloc);
