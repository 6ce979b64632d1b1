// The boot file of the first virtualized OS when the boot loader did not
// supply it: looked for on the FAT partitions of the configured drives that
// the OS may read (its own partitions and those kept by the hypervisor), and
// its location recorded for the guest's firmware.
#pragma once

#include "kernel/types.h"

struct DriveRecord;
struct PartitionAssignment;
struct PciDevice;

constexpr u32 kDrvFileOnOtherPartition = 0;
constexpr u32 kDrvFileOnAhci = 1;
constexpr u32 kDrvFileOnNvme = 2;

// Where the file lies, as the guest's firmware tables carry it.
struct __attribute__((packed)) DrvFileLocation {
    u32 kind;       // kDrvFileOn...
    u64 base;       // AHCI ABAR, or NVMe BAR0 with its low four bits cleared
    u32 unit;       // AHCI port or NVMe namespace id
    u32 partition;  // the partition's number
};
static_assert(sizeof(DrvFileLocation) == 20, "the location block is 20 bytes");

constexpr u32 kDrvFindPathBytes = 256;

struct DrvFindResult {
    char path[kDrvFindPathBytes];       // as given
    char directory[kDrvFindPathBytes];  // "n:" and the directory part
    DriveRecord* drive;
    PartitionAssignment* partition;
};

// The file on the partition's FAT volume: a heap result (free() it), or null.
DrvFindResult* fatFindFileOnVolumes(PartitionAssignment* partition, const char* path);
// The file on the drives of the controller (every configured drive when
// null), on the partitions the OS may read. Two finds on one controller are
// reported and give null.
DrvFindResult* drvFindRequiredFile(const char* name, u32 os, const PciDevice* controller);
// The search of start-up: every controller of a configured drive in turn.
// 0 when the file was found once (its location is recorded), else 145 (2
// when memory runs out) after its message.
u32 drvSearchRequiredFile(const char* name, u32 os);
// The location recorded for the OS, or null.
const DrvFileLocation* drvFindOsFileLocation(u32 os);
// Forgets the recorded locations (host tests).
void drvResetFileLocationsForTest();
