// The block layer: the one way to a disk sector for the hypervisor's own
// reads and writes and for the BIOS disk services, the block devices of NVMe
// namespaces with their request queues, and the storage CPU that carries out
// the queued requests of every guest (IPI 0x3B). AHCI disks are reached
// through the ATA request layer, NVMe namespaces through their operations;
// every transfer of a guest passes the drive list's access rules here.
#pragma once

#include "kernel/types.h"
#include "storage/drive_config.h"

struct AtaDevQueue;

// ---- Block devices of NVMe namespaces ------------------------------------------

constexpr u32 kBlkKindNvme = 1;

// A request queued on a block device: the NVMe queue sharing embeds it at the
// start of its own record; the block layer needs only the link and the owner.
struct BlkRequest {
    BlkRequest* next;
    void* owner;
};

// What the block layer asks of a namespace (its driver fills the table). Any
// member may be null: the operation is absent.
struct BlkNamespaceOps {
    u32 (*namespaceId)(void* ns);
    u64 (*sectors)(void* ns);
    void (*setUserValue)(void* ns, DriveRecord* drive);
    bool (*read)(void* ns, u64 lba, u32 count, void* buffer);
    bool (*write)(void* ns, u64 lba, u32 count, const void* buffer);
    void (*setWriteCache)(void* ns, bool on);
    bool (*shutdown)(void* ns);
    // Carries out one queued request for its owner.
    void (*execute)(void* ns, void* owner, BlkRequest* request);
};

struct BlockDevice {
    const BlkNamespaceOps* ops;
    void* ns;
    u32 kind;
    u64 lastLba;
    u32 sectorSize;
    u32 spare[2];
    PciDevice* controller;
    u16 storageCpu;
    DriveRecord* drive;
    // Pending requests in arrival order, under the one queue lock.
    BlkRequest* queueHead;
    BlkRequest* queueTail;
    // Whoever calls the namespace holds this word (taken only from free):
    // queued requests and the hypervisor's own transfers never overlap.
    volatile u32 dispatchOwner;
    // A wish to drain the queue that the holder must pass on when it leaves.
    volatile u32 drainWanted;
    BlockDevice* next;
};

// A block device for the namespace; null with error 2 when memory runs out,
// or error 145 (after its message) for a sector size other than 512 bytes.
BlockDevice* blkRegister(PciDevice* controller, const BlkNamespaceOps* ops, void* ns, u32 kind, u32 sectorSize);
// True when it was in the list (then unlinked and freed).
bool blkUnregister(BlockDevice* device);
BlockDevice* blkFindNth(const PciDevice* controller, u32 n);
BlockDevice* blkFindById(const PciDevice* controller, u32 namespaceId);
BlockDevice* blkGetList();
void blkBind(BlockDevice* device, DriveRecord* drive);
// The local APIC id of the CPU that serves the device's queued requests.
u32 blkServingCpu(const BlockDevice* device);
void blkApplyWriteCache(BlockDevice* device);
bool blkStandby(BlockDevice* device);
// The checked transfer of count sectors (the OS's access rules; none for OS
// 200), under the device's dispatch owner.
bool blkTransfer(BlockDevice* device, u64 lba, u32 count, void* buffer, bool write, u32 os);

// The queue: first in, first out, under the one queue lock.
void blkQueuePush(BlockDevice* device, BlkRequest* request);
BlkRequest* blkQueuePop(BlockDevice* device);
// Pushes and interrupts the storage CPU.
void blkQueueAndKick(BlockDevice* device, BlkRequest* request);
// Carries out every queued request of the device (as its one dispatch
// owner); when another CPU holds the device, that one passes the wish on.
void blkServeQueue(BlockDevice* device);
u32 blkServeRounds();  // requests one drain takes before it hands over

// ---- The storage CPU -------------------------------------------------------------

constexpr u8 kDrvStorageIpiVector = 0x3B;
constexpr u16 kDrvNoStorageCpu = 0xFFFF;
constexpr const char* kDrvDestCpuKey = "_dest_cpu";

// What the block layer needs of the ATA device layer (filled by start-up).
struct BlkAtaOps {
    // The request layer's part of the device.
    AtaDevQueue* (*queue)(AtaDev* device);
    // The device's own IDENTIFY data (512 bytes), null when none.
    const u8* (*identify)(const AtaDev* device);
};
void blkSetAtaOps(const BlkAtaOps* ops);

// How the storage CPU is interrupted: the local APIC's fixed IPI unless a
// test replaces it.
using DrvIpiSender = u32 (*)(u32 apicId, u8 vector);
void drvSetIpiSender(DrvIpiSender sender);

// The IPI handler on vector 0x3B, the storage CPU chosen and /DRIVE
// `_dest_cpu` written: 0 or 145.
u32 drvInitStorageCpu();
u16 drvStorageCpu();
void drvKickStorageCpu();
// Drains every block device and dispatches every idle ATA device.
u32 drvStorageIpiHandler();

// ---- Sector transfers ------------------------------------------------------------

// count sectors of 512 bytes between the drive and a hypervisor buffer, for
// the OS (200: the hypervisor itself) and under its access rules; a failure
// records error 145 with the LBA, count and direction.
bool drvReadSectors(DriveRecord* drive, u64 lba, u32 count, void* buffer, bool write, u32 os);

// ---- Controllers and standby -------------------------------------------------------

// The NVMe driver's load and unload of a controller (filled by start-up).
struct BlkNvmeDriverOps {
    bool (*load)(PciDevice* controller);
    bool (*unload)(PciDevice* controller);
};
void blkSetNvmeDriverOps(const BlkNvmeDriverOps* ops);

u32 drvControllerKind(const PciDevice* controller);  // kDrvKindAhci, kDrvKindNvme or 0
bool drvStartController(PciDevice* controller);
bool drvStopController(PciDevice* controller);
void drvStandbyAll();

// ---- BIOS geometry ----------------------------------------------------------------

struct DrvChs {
    u32 cylinders;
    u32 heads;
    u32 sectors;
};
constexpr u32 kDrvBiosMaxCylinders = 1024;
// The INT 13h geometry for the IDENTIFY geometry and the total sectors.
DrvChs drvBiosGeometryFor(DrvChs identify, u64 totalSectors);
// Fills the drive's INT 13h geometry and EDD block from its identify
// geometry, total sectors and sector size.
void drvComputeBiosGeometry(DriveRecord* drive);

// ---- Host tests --------------------------------------------------------------------

void blkResetForTests();
