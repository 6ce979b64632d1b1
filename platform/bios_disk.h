// BIOS disk services (INT 13h): the drive table of the hard disks the BIOS
// knows, CHS and enhanced (EDD) sector transfers and the boot-sector readers.
#pragma once

#include "cpu/descriptors.h"
#include "kernel/types.h"

constexpr u32 kErrDiskAccess = 77;      // "Error during disk access."
constexpr u32 kErrDiskPartition = 105;  // "Failure during disk partition access."

constexpr u8 kDiskInterrupt = 0x13;
constexpr u8 kDiskFnReset = 0x00;
constexpr u8 kDiskFnRead = 0x02;
constexpr u8 kDiskFnWrite = 0x03;
constexpr u8 kDiskFnParameters = 0x08;
constexpr u8 kDiskFnEddCheck = 0x41;
constexpr u8 kDiskFnEddRead = 0x42;
constexpr u8 kDiskFnEddWrite = 0x43;
constexpr u8 kDiskFnEddParameters = 0x48;
constexpr u16 kDiskEddCheckIn = 0x55AA;
constexpr u16 kDiskEddCheckOut = 0xAA55;
constexpr u16 kDiskEddInterfaceEdd = 1u << 2;  // device parameter table extension
constexpr u8 kDiskFirstHardDisk = 0x80;
constexpr u32 kDiskMaxDrives = 8;
constexpr u32 kDiskSectorSize = 512;
constexpr u32 kDiskMaxHeads = 254;
constexpr u32 kDiskMaxChsCylinder = 0x3FF;
constexpr u32 kDiskTransferMax = 0x10000;
constexpr u32 kDiskEddParamsSize = 66;
constexpr u32 kDiskEddConfigSize = 16;
constexpr u32 kDiskEddTotalOffset = 0x10;   // 64-bit total sectors in the AH=48h result
constexpr u32 kDiskEddConfigOffset = 0x1A;  // far pointer to the parameter table extension
constexpr u16 kDiskBootSignature = 0xAA55;
constexpr u32 kDiskBootSignatureOffset = 510;
constexpr u32 kDiskPartitionLbaOffset = 0x1C6;
constexpr u32 kDiskPartitionEntrySize = 16;

struct __attribute__((packed)) BiosDriveRecord {
    u8 valid;
    u8 driveNumber;
    u8 geometryAdjusted;
    u8 eddInUse;
    u32 sectorSize;
    u32 totalSectors;
    u32 driveType;  // BX of AH=08h
    u32 cylinders;
    u32 sectorsPerTrack;
    u32 heads;
    u32 driveCount;
    u16 parameterEs;
    u16 parameterDi;
    u8 eddParameters[kDiskEddParamsSize];
    u8 eddVersion;
    u8 eddVersionLow;
    u16 eddInterface;
    u8 eddExtra;
    u8 configParameters[kDiskEddConfigSize];
    u8 reserved;
};
static_assert(sizeof(BiosDriveRecord) == 124, "a drive record is 124 bytes");
static_assert(__builtin_offsetof(BiosDriveRecord, eddParameters) == 36, "drive record layout");
static_assert(__builtin_offsetof(BiosDriveRecord, configParameters) == 107, "drive record layout");

u32 biosDiskCount();
s32 biosDiskEnumerate();
u32 biosDiskProbe(BiosDriveRecord* records, u32 count);
s32 biosDiskRead(const BiosDriveRecord* drive, u64 lba, u32 count, void* destination);
s32 biosDiskWrite(const BiosDriveRecord* drive, u64 lba, u32 count, const void* source);
s32 biosDiskLbaToChs(const BiosDriveRecord* drive, u64 lba, u32* cylinder, u32* head, u32* sector);
u32 biosDiskReadMbr(u32 disk, void* destination);
u32 biosDiskReadPartitionBoot(u32 disk, u32 partition, void* destination);
void biosDiskRelease();
void biosDiskReset(u32 value);

// The table as enumerated (tests and an image loader).
const BiosDriveRecord* biosDiskTable(u32* count);

// Test seams: the BIOS call and fixed low-memory buffers (0 = reserve them).
using BiosDiskCallRoutine = u32 (*)(InterruptFrame* frame, u32 interrupt, u16 extraMask);
void biosDiskSetCallRoutine(BiosDiskCallRoutine routine);  // nullptr restores biosCallInterrupt
void biosDiskSetBuffers(u32 data, u32 small);
