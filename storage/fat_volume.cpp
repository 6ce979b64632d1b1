/*
 * Gives the FAT file system numbered volumes over drive partitions and turns volume-relative
 * sectors into drive LBAs. A partition takes a slot in gSlots through fatAttachVolume, and the
 * slot's index is the volume number the disk calls use. Reads and writes meet in transfer, which
 * checks the slot and the partition's bounds before it hands the request to the sector path or, in
 * polled mode, to the polled path. The slots, the mode and both path pointers are plain globals
 * without a lock here.
 */
#include "storage/fat_volume.h"

#include "storage/block_device.h"
#include "storage/drive_config.h"

namespace {

bool driveIo(DriveRecord* drive, u64 lba, u32 count, void* buffer, bool write) {
    return drvReadSectors(drive, lba, count, buffer, write, kDrvOsHypervisor);
}

FatVolumeSlot gSlots[kFatVolumes] = {
    {nullptr, kFatDiskNotInitialised, 0, 0}, {nullptr, kFatDiskNotInitialised, 0, 0},
    {nullptr, kFatDiskNotInitialised, 0, 0}, {nullptr, kFatDiskNotInitialised, 0, 0},
    {nullptr, kFatDiskNotInitialised, 0, 0}, {nullptr, kFatDiskNotInitialised, 0, 0},
    {nullptr, kFatDiskNotInitialised, 0, 0}, {nullptr, kFatDiskNotInitialised, 0, 0},
};
u32 gOccupied;
u8 gPolled;
FatSectorIo gSectorIo = driveIo;
FatPolledIo gPolledIo;

// last - first + 1 sectors; a partition that ends before it starts holds none,
// and a count beyond 32 bits is what a FAT volume can address.
u32 sectorCount(const PartitionAssignment* partition) {
    if (partition->lastLba < partition->firstLba) return 0;
    u64 count = partition->lastLba - partition->firstLba + 1;
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(count);
}

// Bounds come from the partition at each call, not from the slot's stored count. The count is
// compared with span - sector, so sector + count cannot wrap: with a span of 100, sector 98 takes
// 2 sectors and refuses 3. The polled path gets only the absolute LBA and no drive.
u32 transfer(u32 volume, void* buffer, u32 sector, u32 count, bool write) {
    if (volume >= kFatVolumes || count == 0 || buffer == nullptr) return kFatDiskError;
    const FatVolumeSlot& slot = gSlots[volume];
    PartitionAssignment* partition = slot.partition;
    if (partition == nullptr || (slot.status & kFatDiskNotInitialised) != 0) return kFatDiskError;
    // Whatever the file system asks, the transfer ends inside the partition.
    if (partition->lastLba < partition->firstLba) return kFatDiskError;
    u64 span = partition->lastLba - partition->firstLba + 1;
    if (sector >= span || count > span - sector) return kFatDiskError;
    u64 lba = partition->firstLba + sector;
    bool ok = gPolled != 0 ? (gPolledIo != nullptr && gPolledIo(lba, count, buffer, write))
                           : (gSectorIo != nullptr && gSectorIo(partition->drive, lba, count, buffer, write));
    return ok ? kFatDiskOk : kFatDiskError;
}

}  // namespace

// Null brings back driveIo, whereas a null polled path makes transfers fail while polled mode is
// on.
void fatSetSectorIo(FatSectorIo io) { gSectorIo = io != nullptr ? io : driveIo; }
void fatSetPolledIo(FatPolledIo io) { gPolledIo = io; }

// The first pass looks for the partition itself, so attaching it twice gives the same number and
// never a second slot. A null partition returns kFatVolumes, as a full table does.
u32 fatAttachVolume(PartitionAssignment* partition) {
    if (partition == nullptr) return kFatVolumes;
    for (u32 i = 0; i < kFatVolumes; ++i)
        if (gSlots[i].partition == partition) return i;
    for (u32 i = 0; i < kFatVolumes; ++i) {
        if (gSlots[i].partition != nullptr) continue;
        // Status 0 makes the volume usable without a call of fatDiskInitialize.
        gSlots[i] = {partition, 0, kFatSectorSize, sectorCount(partition)};
        ++gOccupied;
        return i;
    }
    return kFatVolumes;
}

void fatDetachVolume(const PartitionAssignment* partition) {
    if (partition == nullptr) return;
    for (FatVolumeSlot& slot : gSlots) {
        if (slot.partition != partition) continue;
        slot = {nullptr, kFatDiskNotInitialised, 0, 0};
        --gOccupied;
    }
}

void fatSetPolledMode(u8 flag) { gPolled = flag; }

const FatVolumeSlot* fatVolumeSlot(u32 volume) { return volume < kFatVolumes ? &gSlots[volume] : nullptr; }

u8 fatDiskStatus(u32 volume) { return volume < kFatVolumes ? gSlots[volume].status : kFatDiskNotInitialised; }

u8 fatDiskInitialize(u32 volume) {
    if (volume >= kFatVolumes) return kFatDiskNotInitialised;
    FatVolumeSlot& slot = gSlots[volume];
    if (slot.partition == nullptr) {
        slot.status = kFatDiskNotInitialised;
        return slot.status;
    }
    // Size and status are worked out afresh, so a partition whose bounds changed is seen here; an
    // empty one leaves the volume not initialised.
    slot.sectorSize = kFatSectorSize;
    slot.sectorCount = sectorCount(slot.partition);
    slot.status = slot.sectorCount == 0 ? kFatDiskNotInitialised : 0;
    return slot.status;
}

u32 fatDiskRead(u32 volume, void* buffer, u32 sector, u32 count) {
    return transfer(volume, buffer, sector, count, false);
}

u32 fatDiskWrite(u32 volume, const void* buffer, u32 sector, u32 count) {
    // The transfer paths take one buffer for both directions and only read it
    // when writing.
    return transfer(volume, const_cast<void*>(buffer), sector, count, true);
}

u32 fatDiskIoctl(u32 volume, u32 command, void* buffer) {
    if (volume >= kFatVolumes || (gSlots[volume].status & kFatDiskNotInitialised) != 0) return kFatDiskNotReady;
    switch (command) {
    case kFatIoctlSync: return kFatDiskOk;
    // The caller's buffer must fit the request: a u32 for the sector count and the erase block, a
    // u16 for the sector size.
    case kFatIoctlSectorCount: *static_cast<u32*>(buffer) = gSlots[volume].sectorCount; return kFatDiskOk;
    case kFatIoctlSectorSize: *static_cast<u16*>(buffer) = static_cast<u16>(kFatSectorSize); return kFatDiskOk;
    case kFatIoctlEraseBlock: *static_cast<u32*>(buffer) = 1; return kFatDiskOk;
    default: return kFatDiskBadParameter;
    }
}

bool fatIsFatPartitionType(u32 type, bool fromGpt) {
    switch (type) {
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0xEF: return true;
    // In an MBR this type commonly means NTFS or exFAT, so it counts only when it stands for a GPT
    // basic data partition.
    case 0x07: return fromGpt;
    default: return false;
    }
}
