// The partition table of a drive: an MBR with primary and logical partitions
// or a GUID partition table behind a protective MBR, read into the drive's
// partition list and checked against the assignment; and, for every OS with
// something on the disk, its view: the partition-table sectors in which only
// that OS's partitions are listed, which the OS reads in place of the disk's.
#pragma once

#include "kernel/types.h"
#include "storage/drive_config.h"

// ---- On-disk formats -----------------------------------------------------------

constexpr u32 kMbrEntryCount = 4;
constexpr u16 kMbrSignature = 0xAA55;
constexpr u8 kMbrTypeEmpty = 0x00;
constexpr u8 kMbrTypeExtended = 0x05;
constexpr u8 kMbrTypeExtendedLba = 0x0F;
constexpr u8 kMbrTypeLinuxExtended = 0x85;
constexpr u8 kMbrTypeGptProtective = 0xEE;
constexpr u8 kMbrTypeHiddenBit = 1u << 4;

struct __attribute__((packed)) MbrEntry {
    u8 status;
    u8 chsFirst[3];
    u8 type;
    u8 chsLast[3];
    u32 startLba;
    u32 sectorCount;
};
static_assert(sizeof(MbrEntry) == 16, "an MBR entry is 16 bytes");
static_assert(offsetof(MbrEntry, type) == 4 && offsetof(MbrEntry, startLba) == 8 &&
                  offsetof(MbrEntry, sectorCount) == 12,
              "MBR entry field offsets");

struct __attribute__((packed)) MbrSector {
    u8 bootCode[446];
    MbrEntry entries[kMbrEntryCount];
    u16 signature;
};
static_assert(sizeof(MbrSector) == 512, "an MBR is one sector");
static_assert(offsetof(MbrSector, entries) == 446 && offsetof(MbrSector, signature) == 510, "MBR layout");

constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr u32 kGptRevision = 0x00010000;
constexpr u32 kGptHeaderSizeMin = 92;
constexpr u32 kGptHeaderSizeMax = 512;
constexpr u32 kGptEntrySize = 128;
constexpr u32 kGptMaxEntries = 128;
constexpr u32 kGptEntriesPerSector = kDrvSectorSize / kGptEntrySize;
constexpr u64 kGptPrimaryHeaderLba = 1;

struct __attribute__((packed)) GptHeader {
    char signature[8];
    u32 revision;
    u32 headerSize;
    u32 headerCrc32;
    u32 reserved;
    u64 myLba;
    u64 alternateLba;
    u64 firstUsableLba;
    u64 lastUsableLba;
    u8 diskGuid[16];
    u64 partitionEntryLba;
    u32 numberOfPartitionEntries;
    u32 sizeOfPartitionEntry;
    u32 partitionEntryArrayCrc32;
    u8 rest[420];
};
static_assert(sizeof(GptHeader) == 512, "a GPT header sector is 512 bytes");
static_assert(offsetof(GptHeader, headerCrc32) == 16 && offsetof(GptHeader, myLba) == 24 &&
                  offsetof(GptHeader, firstUsableLba) == 40 && offsetof(GptHeader, partitionEntryLba) == 72 &&
                  offsetof(GptHeader, numberOfPartitionEntries) == 80 &&
                  offsetof(GptHeader, partitionEntryArrayCrc32) == 88 && offsetof(GptHeader, rest) == 92,
              "GPT header field offsets");

struct __attribute__((packed)) GptEntry {
    u8 typeGuid[16];
    u8 uniqueGuid[16];
    u64 startingLba;
    u64 endingLba;
    u64 attributes;
    u16 name[36];
};
static_assert(sizeof(GptEntry) == kGptEntrySize, "a GPT entry is 128 bytes");
static_assert(offsetof(GptEntry, startingLba) == 32 && offsetof(GptEntry, attributes) == 48 &&
                  offsetof(GptEntry, name) == 56,
              "GPT entry field offsets");

// Logical partitions are numbered from here in chain order.
constexpr u32 kPartFirstLogical = 101;
// Extended chains are walked at most this far; a chain that comes back to an
// EBR it read is refused.
constexpr u32 kPartMaxLogicals = 128;

// ---- Reaching the disk ---------------------------------------------------------

// How the table is read: count sectors of 512 bytes from lba into buffer (0
// on success), the disk's size in sectors and its sector size, and for an
// AHCI disk its 512-byte IDENTIFY data (null otherwise). Host tests read
// images; the kernel reads through the block layer as the hypervisor.
struct DrvDiskAccess {
    u32 (*read)(void* context, u64 lba, u32 count, void* buffer);
    void* context;
    u64 capacity;
    u32 sectorSize;
    const u8* identify;
};

// Fills the access for a bound drive; false when the drive cannot be read.
using DrvDiskAccessProvider = bool (*)(DriveRecord* drive, DrvDiskAccess* out);
void drvSetDiskAccessProvider(DrvDiskAccessProvider provider);
// The adjustment of an OS's IDENTIFY copy on its first use (the ATA device
// layer's); none leaves the copy as the drive's.
using DrvIdentifyAdjuster = void (*)(u8* identify, u32 os);
void drvSetIdentifyAdjuster(DrvIdentifyAdjuster adjuster);

// The trace file's search over a drive's FAT partitions, run once its
// partitions are known (raw drives included); none skips it.
using DrvTraceFileSearch = void (*)(DriveRecord* drive);
void drvSetTraceFileSearch(DrvTraceFileSearch search);

// The sector count IDENTIFY DEVICE reports: words 100-103 when word 86 says
// 48-bit addressing is enabled, else words 60-61.
u64 drvCapacityFromIdentify(const u8* identify);

// ---- Views ---------------------------------------------------------------------

struct OsDriveView {
    u32 os;
    u8 sector0[kDrvSectorSize];
    u8 primaryHeader[kDrvSectorSize];
    u8 backupHeader[kDrvSectorSize];
    u8* entries;  // whole sectors of the entry array, GPT only
    u32 entrySectors;
    u8 identifyPatched;
    u8 identify[kDrvSectorSize];
    DriveRecord* drive;
    OsDriveView* next;
};

// ---- Reading -------------------------------------------------------------------

// Reads and checks the drive's partition table through the installed
// provider (error 145 without one).
u32 drvReadPartitionTable(DriveRecord* drive, bool verbose);
// The same through a given access: 0, or 145 (2 for memory) after the
// message of what was refused.
u32 drvReadPartitionTableFrom(DriveRecord* drive, const DrvDiskAccess* disk, bool verbose);
// Sectors 0 and 1 are in the drive's copies; reads the backup header and the
// entry array, sets hasGpt and refuses what is neither a sound MBR nor a
// sound GPT (145).
u32 drvClassifyPartitionTable(DriveRecord* drive, const DrvDiskAccess* disk, bool verbose);

// The 512 bytes the OS reads at that LBA of its view: its sector 0, GPT
// headers and entry-array sectors, or zeros.
const u8* drvGetSubstituteSector(const DriveRecord* drive, u32 os, u64 lba);
// The OS's copy of the IDENTIFY data of the device's drive, adjusted on first
// use; null when the OS has no view of that drive.
u8* drvGetOsIdentify(const AtaDev* device, u32 os);
OsDriveView* drvFindView(const DriveRecord* drive, u32 os);
OsDriveView* drvGetViewList();
u32 drvCountOsViews(u32 os);
// The drive with that number of which the OS has a view, or null.
DriveRecord* drvFindOsDrive(u32 os, u32 number);

// ---- Types ---------------------------------------------------------------------

const char* mbrTypeName(u8 type);
bool mbrTypeIsHidden(u8 type);
u32 gptTypeCode(const u8* typeGuid);
const char* gptTypeName(const u8* typeGuid);
bool gptEntryUsed(const GptEntry* entry);

// Frees what reading a temporary drive's table made: its partitions, its
// views and its sector copies (the record itself stays the caller's).
void drvReleaseTables(DriveRecord* drive);

// Host tests: no views, no provider, adjuster nor trace-file search.
void drvViewsResetForTests();
