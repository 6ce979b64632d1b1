// The FAT volume layer: up to eight volumes, each one partition of a drive,
// numbered 0 to 7, and the disk interface the FAT file system reads and
// writes them through. Every transfer stays inside its partition.
#pragma once

#include "kernel/types.h"

struct DriveRecord;
struct PartitionAssignment;

constexpr u32 kFatVolumes = 8;
constexpr u32 kFatSectorSize = 512;

// Disk status bit: not initialised.
constexpr u8 kFatDiskNotInitialised = 0x01;

// Results of the disk interface.
constexpr u32 kFatDiskOk = 0;
constexpr u32 kFatDiskError = 1;
constexpr u32 kFatDiskNotReady = 3;
constexpr u32 kFatDiskBadParameter = 4;

// Requests of fatDiskIoctl.
constexpr u32 kFatIoctlSync = 0;
constexpr u32 kFatIoctlSectorCount = 1;
constexpr u32 kFatIoctlSectorSize = 2;
constexpr u32 kFatIoctlEraseBlock = 3;

struct FatVolumeSlot {
    PartitionAssignment* partition;  // null when free
    u8 status;
    u16 sectorSize;
    u32 sectorCount;
};

// The way to a drive's sectors as the hypervisor itself; by default the
// block layer's transfer for OS 200, a host test gives an image file.
using FatSectorIo = bool (*)(DriveRecord* drive, u64 lba, u32 count, void* buffer, bool write);
void fatSetSectorIo(FatSectorIo io);
// The stand-alone polled path used once the volume layer is in polled mode;
// none until the fault path's driver fills it (transfers then fail).
using FatPolledIo = bool (*)(u64 lba, u32 count, void* buffer, bool write);
void fatSetPolledIo(FatPolledIo io);

// The slot that holds the partition, else the first free one; kFatVolumes
// when every slot is taken.
u32 fatAttachVolume(PartitionAssignment* partition);
void fatDetachVolume(const PartitionAssignment* partition);
void fatSetPolledMode(u8 flag);
const FatVolumeSlot* fatVolumeSlot(u32 volume);

// The disk interface of the file system.
u8 fatDiskStatus(u32 volume);
u8 fatDiskInitialize(u32 volume);
u32 fatDiskRead(u32 volume, void* buffer, u32 sector, u32 count);
u32 fatDiskWrite(u32 volume, const void* buffer, u32 sector, u32 count);
u32 fatDiskIoctl(u32 volume, u32 command, void* buffer);

// True for the partition types that can hold a FAT file system; 0x07 only
// for a partition from a GPT (a basic data partition).
bool fatIsFatPartitionType(u32 type, bool fromGpt);
