// The storage listing of start-up: once per mass-storage controller, a table
// of the controller, its ports and devices and the partitions of every
// configured drive on it, so that the drive configuration can be checked in
// the log. AHCI controllers are listed here; NVMe controllers by the NVMe
// driver, reached through a hook.
#pragma once

#include "kernel/types.h"

struct AtaDev;
struct PartitionAssignment;
struct PciDevice;

// The PCI record's flag that its controller has been listed.
constexpr u32 kPciFlagListed = 1u << 3;

// The port-multiplier signature, listed but not driven.
constexpr u32 kAhciSigPortMultiplier = 0x96690101;

// What the listing takes from the layers around it; any member may be null.
struct StorageListingHooks {
    // The device's own IDENTIFY data (512 bytes), or null: without it a port
    // lists no model and no write-cache state.
    const u8* (*deviceIdentify)(const AtaDev* device);
    // The NVMe driver's listing of one controller and its namespaces;
    // without it an NVMe controller prints nothing.
    void (*nvmeListController)(PciDevice* record);
};
// Installs the hooks (copied); null empties them.
void drvSetListingHooks(const StorageListingHooks* hooks);

// The table of one AHCI controller, or the NVMe listing of an NVMe one,
// unless the record was listed already; any other device prints nothing.
void drvPrintDriveTable(PciDevice* record);
// One row of a drive's partition table; logical partitions above 100 print
// nothing.
void drvPrintPartitionRow(const PartitionAssignment* entry);
