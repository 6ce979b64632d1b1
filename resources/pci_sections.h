// The [/PCI/n] sections of the configuration: applied to the device table
// right after the bus scan, in phases from the least to the most specific,
// each handled section then deleted; and the [/PCI] default owner.
#pragma once

#include "kernel/error.h"
#include "kernel/types.h"
#include "resources/pci_devices.h"

constexpr u32 kPciSectionCount = 100;  // [/PCI/0] .. [/PCI/99]
constexpr u32 kPciSectionPathSize = 16;
constexpr u32 kPciMaxId = 0xFFFF;
constexpr u16 kPciCfgSubsystem = 0x2C;
constexpr u32 kPciFunctionsPerDevice = 8;
constexpr u8 kPciOwnerOsLimit = 254;  // OS keys are below this
constexpr u32 kPciIommuFlagOutside = 1u << 0;

constexpr u8 kPciModeNone = 0;
constexpr u8 kPciModeIntx = 1;
constexpr u8 kPciModeMsi = 2;
constexpr u8 kPciMode8259 = 3;
constexpr u8 kPciModeMsiAlt = 18;
constexpr u8 kPciModeAuto = 255;

constexpr u32 kErrPciObsoleteKey = 12;

// The working record of one section while it is applied.
struct PciSectionAssignment {
    u16 vendorId;  // or the subsystem vendor
    u16 deviceId;  // or the subsystem id
    u8 owner;
    u8 interruptMode;
    u32 matched;
    char path[kPciSectionPathSize];
    bool mmioThrottle;
};

// All phases; 0 or the error that ends the scan (66, 61, 2).
u32 pciApplySections();
// OS key of [/PCI] `default`, 255 when absent or no OS; read once.
u8 pciGetDefaultOwner();
void pciReadSectionOwner(const char* path, PciSectionAssignment* assignment);
u32 pciApplySection(PciDevice* record, u8 owner, u8 interruptMode, const char* path);

constexpr const char* kPciPathDefaults = "/PCI";

// Host tests: forget the cached default owner.
void pciSectionsReset();
