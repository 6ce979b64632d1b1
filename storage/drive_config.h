// The drive list: one record per disk of a [/DRIVE/n] section (one port of an
// AHCI controller or one NVMe namespace), its partitions and which OS each
// belongs to, and the two rules every guest access to a shared disk passes:
// the write check and the read filter. The list is built on the boot CPU
// during start-up and only read afterwards.
#pragma once

#include "kernel/types.h"

struct PciDevice;
// The device layers' records; the drive list only keeps the pointers.
struct AtaDev;
struct BlockDevice;
struct OsDriveView;

// ---- Configuration -----------------------------------------------------------

constexpr u32 kDrvSections = 100;  // [/DRIVE/0] to [/DRIVE/99]
constexpr u32 kDrvPartitionSections = 100;
constexpr const char* kDrvPathPrefix = "/DRIVE";
constexpr const char* kDrvPartitionInfix = "/PARTITION/";

// The OS number of the hypervisor's own requests; no rule applies to it.
constexpr u32 kDrvOsHypervisor = 200;
// No OS: an unowned drive, an unassigned or unused partition.
constexpr u32 kDrvOsNone = 255;

constexpr u32 kDrvKindNone = 0;
constexpr u32 kDrvKindAhci = 1;
constexpr u32 kDrvKindNvme = 2;

// Class codes (dword 2 of the configuration space, revision byte masked).
constexpr u32 kDrvClassMask = 0xFFFFFF00u;
constexpr u32 kDrvClassAhci = 0x01060100u;
constexpr u32 kDrvClassNvme = 0x01080200u;
// The assignment-kind byte of a controller the hypervisor drives for shared use.
constexpr u8 kDrvSharedByHypervisor = 2;

constexpr u32 kDrvSectorSize = 512;
constexpr u32 kDrvTemporaryNumberBase = 100;

// Error codes of the drive configuration.
constexpr u32 kErrDrvKeyMissing = 13;
constexpr u32 kErrDrvStorage = 145;

// ---- Records -----------------------------------------------------------------

constexpr u8 kPartSchemeMbr = 0;
constexpr u8 kPartSchemeGpt = 1;

struct DriveRecord;

struct PartitionAssignment {
    u8 scheme;
    u8 holdsTraceFile;
    u32 number;    // p of [/DRIVE/n/PARTITION/p]; logical partitions from 101
    u32 os;        // kDrvOsNone: nobody's
    u64 firstLba;  // inclusive; both 0 while not found in the partition table
    u64 lastLba;
    u32 type;  // MBR type byte, or the code of the GPT type GUID
    u8 typeGuid[16];
    u8 uniqueGuid[16];
    DriveRecord* drive;
    PartitionAssignment* next;
};

// The 26-byte result of the EDD drive-parameter call.
struct __attribute__((packed)) DriveEddBlock {
    u16 size;
    u16 flags;
    u32 cylinders;
    u32 heads;
    u32 sectorsPerTrack;
    u64 totalSectors;
    u16 bytesPerSector;
};
static_assert(sizeof(DriveEddBlock) == 26, "the EDD block is 26 bytes");
static_assert(offsetof(DriveEddBlock, totalSectors) == 16 && offsetof(DriveEddBlock, bytesPerSector) == 24,
              "EDD block field offsets");

struct DriveRecord {
    u32 kind;
    // The BIOS view of a boot disk (filled by the block layer): the CHS
    // arithmetic's 32-bit heads and sectors, the EDD block, the INT 13h and
    // the IDENTIFY geometry, total sectors and sector size.
    u32 chsHeads;
    u32 chsSectorsPerTrack;
    DriveEddBlock edd;
    u16 biosHeads;
    u16 biosCylinders;
    u16 biosSectorsPerTrack;
    u16 identifyHeads;
    u16 identifyCylinders;
    u16 identifySectorsPerTrack;
    u64 totalSectors;
    u32 sectorSize;
    u8 hasGpt;
    u8 writeCacheSet;
    u8 writeCacheOn;
    u8 optical;
    u8 temporary;
    u8 rawAccess;
    u32 number;  // n of [/DRIVE/n]; temporary records 100 + port or namespace
    u8 biosDriveNumber;
    u32 owner;     // kDrvOsNone without `default`
    u64 capacity;  // sectors
    PciDevice* controller;
    u32 unit;  // AHCI port, or NVMe namespace id
    AtaDev* ataDevice;
    u8 isNvme;
    BlockDevice* nvmeDevice;
    PartitionAssignment* partitions;  // by number, ascending
    u32 partitionCount;               // records created from the partition table
    // Copies of the partition-table sectors as read (heap; null when absent).
    u8* sector0;
    u8* primaryHeader;
    u8* backupHeader;
    u8* entryArray;
    u64 usableFirst;
    u64 usableLast;
    DriveRecord* next;
};

// ---- Reading the sections ----------------------------------------------------

// Reads [/DRIVE/0] to [/DRIVE/99] into the drive list (nothing when no OS is
// configured); 0, or the error that ends the configuration (13 a missing
// key, 145 an assignment error, 2 memory, the registry's on a mistyped
// value), after its messages.
u32 drvReadDriveSections();
// The required keys of one section: 0 or 13 with its message.
u32 drvCheckDriveKeys(const char* path);

// ---- Look-ups ----------------------------------------------------------------

DriveRecord* drvGetList();
u32 drvGetCount();
bool drvIsConfigured(u32 number);
DriveRecord* drvFindByNumber(u32 number);
DriveRecord* drvFindByAtaDev(const AtaDev* device);
// The first record on that controller and unit that the OS owns or on which
// it has a partition.
DriveRecord* drvFindAccessibleDrive(const PciDevice* controller, u32 os, u32 unit);
bool drvOsUsesController(const PciDevice* controller, u32 os);
bool drvOsHasPartition(const DriveRecord* drive, u32 os);
// The highest last LBA of the OS's partitions on the device's drive; without
// one the drive's total sectors as recorded for the BIOS.
u64 drvGetOsMaxLba(const AtaDev* device, u32 os);
// Inserts a record behind all records of a lower or equal number and counts
// it (the temporary records of the file search come in this way too).
void drvInsert(DriveRecord* drive);
// Finds or creates partition `number` of the drive, sorted by number; a new
// one gets `os`. Null (error 2 recorded) when memory runs out.
PartitionAssignment* drvFindOrAddPartition(DriveRecord* drive, u32 number, u32 os, bool* created);

// ---- The access rules ----------------------------------------------------------

// The write check: may the OS write LBAs first to last (inclusive)?
bool drvIsRangeAssigned(const DriveRecord* drive, u32 os, u64 firstLba, u64 lastLba);

// One run of a planned read: `count` sectors from `lba`, read from the disk
// or served from the OS's view (a partition-table sector or zeros).
struct DrvReadPiece {
    u64 lba;
    u32 count;
    u8 fromView;
};
constexpr u32 kDrvPlanRefused = 0xFFFFFFFFu;
// The whole read of count sectors from lba cut into runs, in order, the
// neighbouring runs of one kind joined: the number of runs (at most room are
// written), or kDrvPlanRefused for a read the OS may not make (count 0, an
// LBA that wraps, a read past the capacity, a raw drive of another OS).
// Sectors in the OS's partitions come from the disk, everything else from
// the view. Raw drives of their owner and the hypervisor read everything
// from the disk.
u32 drvPlanRead(const DriveRecord* drive, u32 os, u64 lba, u32 count, DrvReadPiece* pieces, u32 room);

// The read filter: false reads everything from the disk; true with *runCount
// 0 refuses the read; true with a run serves *runCount sectors from *start
// from the view and reads the rest (the other end of the request) from the
// disk. A read that would need more pieces (the OS's partition inside it
// with view sectors on both sides) is refused here: drvPlanRead splits it.
bool drvCheckReadAllowed(const DriveRecord* drive, u32 os, u64 lba, u32 count, u64* start, u32* runCount);

// The log line of a refused write; the same OS and first LBA again is not
// logged twice in a row.
void drvLogBlockedWrite(const DriveRecord* drive, u32 os, u64 firstLba, u64 lastLba);

// ---- Host tests ----------------------------------------------------------------

// Forgets the list (the records stay allocated, as in the kernel) and the
// remembered blocked write.
void drvResetForTests();
