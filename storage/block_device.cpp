// Block devices and their queues, the storage CPU, the checked sector
// transfers of both back ends, the controllers' start and stop, standby and
// the BIOS geometry of a boot disk.
#include "storage/block_device.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "resources/pci_devices.h"
#include "storage/ahci_host.h"
#include "storage/ata_request.h"
#include "storage/partition_table.h"

// Moves sectors between hypervisor buffers and NVMe or ATA drives, applying each OS's access rules
// first. A checked transfer is admitted or planned as a whole; then an NVMe run calls the
// namespace operations directly, while an ATA run is cut into polled requests for the request
// layer. Queued block requests take another path: they are appended to their device and an IPI
// makes the storage CPU drain them. A device's owner word keeps drains and direct calls apart, and
// drainWanted carries a drain wish past whoever holds it. Kicks have no effect until
// drvInitStorageCpu has chosen a CPU.
constexpr u32 kLocBlkRegister = 0x0C04A001;
constexpr u32 kLocBlkSectorSize = 0x0C04A002;
constexpr u32 kLocBlkIpiHandler = 0x0C04A003;
constexpr u32 kLocBlkDestCpu = 0x0C04A004;
constexpr u32 kLocBlkTransfer = 0x0C04A005;
constexpr u32 kLocBlkController = 0x0C04A006;

namespace {

// The queue lock: 10 000 waits of 1 us with the same holder, then taken over.
constexpr u16 kBlkLockBudget = 10000;
// A drain hands over to a fresh IPI after this many requests, so that a
// guest that keeps queueing cannot hold the storage CPU in one interrupt.
constexpr u32 kBlkServeRounds = 4096;
// The hypervisor waits this long (10 s in waits of 5 us) for a device whose
// queue another CPU drains.
constexpr u32 kBlkOwnerWaits = 2000000;
constexpr u32 kBlkOwnerWaitUs = 5;
constexpr s32 kBlkIpiAtChainEnd = -1;

// ATA commands of the hypervisor's own transfers and standby.
constexpr u32 kAtaReadDma = 0xC8;
constexpr u32 kAtaWriteDma = 0xCA;
constexpr u32 kAtaReadDmaExt = 0x25;
constexpr u32 kAtaWriteDmaExt = 0x35;
constexpr u32 kAtaStandbyImmediate = 0xE0;
// IDENTIFY word 86 bit 10: 48-bit addressing enabled.
constexpr u32 kIdentifyWordCommandSet2 = 86;
constexpr u16 kIdentify48Bit = 1u << 10;
// One request moves at most the linear buffer's default size; 28-bit
// commands reach at most LBA 2^28 - 1.
constexpr u32 kAtaMaxSectorsPerRequest = kAtaLinearDefaultBytes / kDrvSectorSize;
constexpr u64 kAta28BitLbaLimit = 1ull << 28;

// BIOS geometry.
constexpr u32 kChsHeadsSmall = 16;
constexpr u32 kChsSectorsSmall = 63;
constexpr u64 kChsMaxCylHeads = 0x20000;
constexpr u32 kChsHeadsLimit = 127;
constexpr u64 kChsLbaLimit = 0xFB0400;
constexpr u64 kChsSectorsPerCylinderUnit = 64512;  // 1024 x 63
constexpr u32 kChsLargeHeads = 255;
constexpr u16 kEddBlockSize = sizeof(DriveEddBlock);
constexpr u16 kEddFlagChsValid = 2;

// Newest device first; blkFindNth counts in this order.
BlockDevice* gDevices;
// One lock covers links into the device list and the request queues of all devices. It is not held
// while a request executes.
volatile u32 gQueueLock = kLockFree;
u16 gStorageCpu = kDrvNoStorageCpu;
// Both operation tables are copies and start empty, so each entry is tested for null before it is
// called.
BlkAtaOps gAtaOps{};
BlkNvmeDriverOps gNvmeOps{};
DrvIpiSender gIpiSender = apicSendIpi;
intHandlerRecord gIpiRecord{};

// The APIC id doubles as the holder's value in the queue lock and in the owner words.
u32 self() { return cpuGetApicId() & 0xFFFFu; }

void lockQueue() { lockAcquireTakeover(&gQueueLock, self(), kBlkLockBudget, delay1Us); }
void unlockQueue() { lockReleaseOwner(&gQueueLock, self()); }

u32 classOf(const PciDevice* record) { return record->cfg32(0x08) & kDrvClassMask; }

// The boot CPU of the first virtualized OS in configuration order.
u16 firstVirtualizedBootCpu() {
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs)
        if (os->virtualized != 0 && os->osNumber < kPartitionSections) return os->bootCpu;
    return kDrvNoStorageCpu;
}

// Not recursive: a CPU that already holds the word fails here like any other. That stops an IPI
// arriving in the middle of a direct call from starting a drain inside it.
bool takeOwner(BlockDevice* d) { return hwCmpxchg32(&d->dispatchOwner, kLockFree, self()) == kLockFree; }

// Leaves the device; a drain wished for meanwhile goes to the storage CPU.
void releaseOwner(BlockDevice* d) {
    // The word is freed before the wish is read. A drain sets its wish before it tries the word,
    // so one that just failed is seen here; in the opposite order a wish made between the two
    // steps would be lost.
    hwCmpxchg32(&d->dispatchOwner, self(), kLockFree);
    if (__atomic_load_n(&d->drainWanted, __ATOMIC_SEQ_CST) == 0) return;
    // On the storage CPU the wish came from an IPI that interrupted us.
    if (self() == gStorageCpu) blkServeQueue(d);
    else drvKickStorageCpu();
}

// The device for a direct call of the hypervisor: waits while a drain runs.
bool waitOwner(BlockDevice* d) {
    for (u32 i = 0; i < kBlkOwnerWaits; ++i) {
        if (takeOwner(d)) return true;
        delayUs(kBlkOwnerWaitUs);
    }
    // The word is not held after a timeout, so the caller must not call releaseOwner.
    return false;
}

// Checks no access rule, and the caller must hold the owner word. A back end without the wanted
// operation counts as a failed transfer.
bool rawTransfer(BlockDevice* d, u64 lba, u32 count, void* buffer, bool write) {
    if (d->ops == nullptr) return false;
    if (write) return d->ops->write != nullptr && d->ops->write(d->ns, lba, count, buffer);
    return d->ops->read != nullptr && d->ops->read(d->ns, lba, count, buffer);
}

// ---- ATA devices through the request layer ----

AtaDevQueue* queueOf(AtaDev* device) {
    return device != nullptr && gAtaOps.queue != nullptr ? gAtaOps.queue(device) : nullptr;
}

// IDENTIFY words are little-endian: word 86 is bytes 172 and 173, and bit 10 is bit 2 of the
// second. Without IDENTIFY data the device is driven with 28-bit commands.
bool lba48(const AtaDev* device) {
    const u8* id = gAtaOps.identify != nullptr ? gAtaOps.identify(device) : nullptr;
    if (id == nullptr) return false;
    const u32 at = 2 * kIdentifyWordCommandSet2;
    return (static_cast<u16>(id[at] | id[at + 1] << 8) & kIdentify48Bit) != 0;
}

// One polled request on the device's CPU word: the request layer runs the
// dispatcher here as the device's one dispatch owner and waits for it.
u32 submitWaited(AtaDevQueue* q, AtaRequest* r) {
    // Naming the queue's own CPU makes ataSubmit dispatch on the calling CPU instead of leaving
    // the request to the storage CPU.
    r->cpu = q->cpu;
    r->cmd.interruptCompletion = 0;
    r->state = kAtaStateNew;
    // The order matters: the state is taken first because the release zeroes the record, and the
    // record leaves the queue's lists before it returns to the pool, where it can be handed out
    // again.
    const u32 state = ataSubmit(q, r);
    ataUnlinkRequest(q, r, 0);
    ataReleaseRequest(r, 0);
    return state;
}

// The record arrives zeroed, so only fields that differ from 0 need setting; a command without
// data keeps kAtaDataNone that way. Null means the pool is empty.
AtaRequest* newRequest(u32 priority, u32 os, u32 command) {
    AtaRequest* r = ataAllocRequest(0, os);
    if (r == nullptr) return nullptr;
    r->priority = priority;
    r->osNumber = static_cast<u16>(os);
    r->cmd.osNumber = static_cast<u16>(os);
    r->cmd.command = command;
    return r;
}

bool ataTransfer(AtaDev* device, u64 lba, u32 count, void* buffer, bool write, u32 os) {
    AtaDevQueue* q = queueOf(device);
    if (q == nullptr) return false;
    const bool ext = lba48(device);
    while (count != 0) {
        // 0x20000 bytes are 256 sectors, so a transfer of 600 goes out as 256, 256 and 88.
        const u32 n = count < kAtaMaxSectorsPerRequest ? count : kAtaMaxSectorsPerRequest;
        // An exclusive end: a piece may finish on sector 2^28 - 1. The test is made per piece, so
        // pieces before the refused one have already moved.
        if (!ext && lba + n > kAta28BitLbaLimit) return false;
        const u32 command = ext ? (write ? kAtaWriteDmaExt : kAtaReadDmaExt) : (write ? kAtaWriteDma : kAtaReadDma);
        AtaRequest* r = newRequest(kAtaPrioritySectors, os, command);
        if (r == nullptr) return false;
        r->cmd.dataKind = kAtaDataHvLinear;
        // The buffer is used in place. The request is polled, so the caller need not keep the
        // buffer beyond this call on the request's account.
        r->cmd.linearAddress = reinterpret_cast<uintptr_t>(buffer);
        r->cmd.lba48 = ext ? 1 : 0;
        r->cmd.lba = lba;
        r->cmd.sectorCount = n;
        // Set explicitly, since 0 would stand for the default of 0x20000 bytes.
        r->cmd.byteCount = n * kDrvSectorSize;
        // A transient disk error is recovered and retried by the port before
        // the hypervisor or the BIOS caller sees a failure.
        r->cmd.retryAllowed = 1;
        // Stops at the first failed piece; earlier pieces stay transferred and the caller learns
        // only that the whole did not succeed.
        if (submitWaited(q, r) != kAtaStateDone) return false;
        lba += n;
        count -= n;
        buffer = static_cast<u8*>(buffer) + static_cast<uintptr_t>(n) * kDrvSectorSize;
    }
    return true;
}

bool ataStandby(AtaDev* device) {
    AtaDevQueue* q = queueOf(device);
    if (q == nullptr) return false;
    AtaRequest* r = newRequest(kAtaPriorityFlush, kDrvOsHypervisor, kAtaStandbyImmediate);
    return r != nullptr && submitWaited(q, r) == kAtaStateDone;
}

// One run of disk sectors of a checked transfer, on either back end.
bool backendTransfer(DriveRecord* drive, u64 lba, u32 count, void* buffer, bool write, u32 os) {
    if (drive->isNvme != 0) {
        // The OS number goes no further on this path, so the access rules must have been applied
        // before.
        BlockDevice* d = drive->nvmeDevice;
        if (d == nullptr || !waitOwner(d)) return false;
        const bool ok = rawTransfer(d, lba, count, buffer, write);
        // Needed after a failed transfer too: a word left held would shut out later drains and
        // direct calls. It also starts or passes on a drain that was asked for meanwhile.
        releaseOwner(d);
        return ok;
    }
    // No owner word is taken here; the request layer has its own for each ATA device.
    return ataTransfer(drive->ataDevice, lba, count, buffer, write, os);
}

// The access rules, then the disk: a write must lie in one partition of the
// OS; a read is cut into runs of the disk and of the OS's view (partition
// tables, zeros), each served from where it belongs.
bool checkedTransfer(DriveRecord* drive, u64 lba, u32 count, void* buffer, bool write, u32 os) {
    if (buffer == nullptr || count == 0) return false;
    // Refuses a range that wraps past 2^64 before it reaches the rules.
    if (lba + count < lba) return false;
    // The hypervisor's own transfers skip the partition rules and see the real sectors, not an
    // OS's view.
    if (os == kDrvOsHypervisor) return backendTransfer(drive, lba, count, buffer, write, os);
    if (write) {
        const u64 last = lba + count - 1;
        if (!drvIsRangeAssigned(drive, os, lba, last)) {
            drvLogBlockedWrite(drive, os, lba, last);
            return false;
        }
        return backendTransfer(drive, lba, count, buffer, true, os);
    }
    constexpr u32 kPieces = 8;
    DrvReadPiece pieces[kPieces];
    const u32 n = drvPlanRead(drive, os, lba, count, pieces, kPieces);
    // A refused range, or one that needs more than 8 pieces, fails before the first sector is
    // read.
    if (n == kDrvPlanRefused || n > kPieces) return false;
    for (u32 i = 0; i < n; ++i) {
        // Pieces carry absolute LBAs: in a read from LBA 100, a piece at 103 lands 3 * 512 = 1536
        // bytes into the buffer.
        u8* at = static_cast<u8*>(buffer) + static_cast<uintptr_t>(pieces[i].lba - lba) * kDrvSectorSize;
        if (pieces[i].fromView == 0) {
            if (!backendTransfer(drive, pieces[i].lba, pieces[i].count, at, false, os)) return false;
            continue;
        }
        // The view hands out one sector at a time, so each is looked up and copied singly.
        for (u32 s = 0; s < pieces[i].count; ++s)
            memcpy(at + static_cast<uintptr_t>(s) * kDrvSectorSize,
                   drvGetSubstituteSector(drive, os, pieces[i].lba + s), kDrvSectorSize);
    }
    return true;
}

HandlerResult storageIpi(InterruptFrame*, u32) {
    drvStorageIpiHandler();
    return kHandlerHandled;
}

}  // namespace

// ---- Block devices ----------------------------------------------------------------

BlockDevice* blkRegister(PciDevice* controller, const BlkNamespaceOps* ops, void* ns, u32 kind, u32 sectorSize) {
    // The transfers here compute byte offsets with kDrvSectorSize, so a device with another sector
    // size must not enter the list.
    if (sectorSize != kDrvSectorSize) {
        const u32 id = ops != nullptr && ops->namespaceId != nullptr ? ops->namespaceId(ns) : 0;
        logPrint(0, "Namespace %u of controller %u/%u/%u has %u-byte sectors. Only 512-byte sectors are supported.\n",
                 id, controller->bus, controller->device, controller->function, sectorSize);
        errSet(kErrDrvStorage, kLocBlkSectorSize, controller->key(), id, sectorSize);
        return nullptr;
    }
    // Zeroed memory gives an empty queue and no drive; until blkBind sets one, only the hypervisor
    // can transfer through blkTransfer.
    auto* d = static_cast<BlockDevice*>(calloc(1, sizeof(BlockDevice)));
    if (d == nullptr) {
        errSet(kErrNotEnoughMemory, kLocBlkRegister, sizeof(BlockDevice));
        return nullptr;
    }
    d->ops = ops;
    d->ns = ns;
    d->kind = kind;
    const u64 sectors = ops != nullptr && ops->sectors != nullptr ? ops->sectors(ns) : 0;
    // An inclusive last LBA. An unknown size gives 0 as well, the same as a device of one sector.
    d->lastLba = sectors != 0 ? sectors - 1 : 0;
    d->sectorSize = sectorSize;
    d->controller = controller;
    const u16 storage = firstVirtualizedBootCpu();
    // With no virtualized OS, the registering CPU stands in.
    d->storageCpu = storage != kDrvNoStorageCpu ? storage : static_cast<u16>(self());
    // Set before the device is linked, because a drain can find it from then on.
    d->dispatchOwner = kLockFree;
    lockQueue();
    d->next = gDevices;
    gDevices = d;
    unlockQueue();
    return d;
}

bool blkUnregister(BlockDevice* device) {
    lockQueue();
    bool found = false;
    // Walking the links rather than the devices lets the first entry be removed like the others.
    // The argument is only compared, so a null or unknown pointer yields false.
    for (BlockDevice** at = &gDevices; *at != nullptr; at = &(*at)->next) {
        if (*at != device) continue;
        *at = device->next;
        found = true;
        break;
    }
    unlockQueue();
    // Frees the record itself, so the caller must have finished with the device and its queued
    // requests.
    if (found) free(device);
    return found;
}

BlockDevice* blkGetList() { return gDevices; }

// n counts from 0 over this controller's devices only: it is lowered just when the controller
// matches, so n = 1 returns the second match. Null when there are fewer.
BlockDevice* blkFindNth(const PciDevice* controller, u32 n) {
    for (BlockDevice* d = gDevices; d != nullptr; d = d->next)
        if (d->controller == controller && n-- == 0) return d;
    return nullptr;
}

BlockDevice* blkFindById(const PciDevice* controller, u32 namespaceId) {
    for (BlockDevice* d = gDevices; d != nullptr; d = d->next) {
        if (d->controller != controller || d->kind != kBlkKindNvme) continue;
        if (d->ops != nullptr && d->ops->namespaceId != nullptr && d->ops->namespaceId(d->ns) == namespaceId) return d;
    }
    return nullptr;
}

// Links both ways: the device finds its drive's rules, and the back end gets the drive as its user
// value.
void blkBind(BlockDevice* device, DriveRecord* drive) {
    device->drive = drive;
    if (device->ops != nullptr && device->ops->setUserValue != nullptr) device->ops->setUserValue(device->ns, drive);
}

u32 blkServingCpu(const BlockDevice* device) { return device->storageCpu; }

// The setting lives in the drive record, so nothing happens before blkBind.
void blkApplyWriteCache(BlockDevice* device) {
    if (device->ops == nullptr || device->ops->setWriteCache == nullptr || device->drive == nullptr) return;
    device->ops->setWriteCache(device->ns, device->drive->writeCacheOn != 0);
}

bool blkStandby(BlockDevice* device) {
    // waitOwner stands last, so the word is taken only when there is a shutdown operation to call
    // and releaseOwner is reached on that path.
    if (device->ops == nullptr || device->ops->shutdown == nullptr || !waitOwner(device)) return false;
    const bool ok = device->ops->shutdown(device->ns);
    releaseOwner(device);
    return ok;
}

bool blkTransfer(BlockDevice* device, u64 lba, u32 count, void* buffer, bool write, u32 os) {
    if (device == nullptr) return false;
    // An unbound device has no drive record and so no access rules; guests are refused there and
    // only the hypervisor gets through.
    if (os == kDrvOsHypervisor || device->drive == nullptr) {
        if (os != kDrvOsHypervisor || buffer == nullptr || count == 0 || !waitOwner(device)) return false;
        const bool ok = rawTransfer(device, lba, count, buffer, write);
        releaseOwner(device);
        return ok;
    }
    return checkedTransfer(device->drive, lba, count, buffer, write, os);
}

// ---- The queue ------------------------------------------------------------------

void blkQueuePush(BlockDevice* device, BlkRequest* request) {
    // Cleared because the request becomes the tail, and a pop takes a null link as the end of the
    // queue.
    request->next = nullptr;
    lockQueue();
    if (device->queueTail != nullptr) device->queueTail->next = request;
    else device->queueHead = request;
    device->queueTail = request;
    unlockQueue();
}

BlkRequest* blkQueuePop(BlockDevice* device) {
    lockQueue();
    BlkRequest* r = device->queueHead;
    if (r != nullptr) {
        device->queueHead = r->next;
        // When the last request leaves, the tail must go as well; otherwise the next push would
        // link onto a request that is no longer queued.
        if (device->queueHead == nullptr) device->queueTail = nullptr;
        r->next = nullptr;
    }
    unlockQueue();
    return r;
}

void blkQueueAndKick(BlockDevice* device, BlkRequest* request) {
    // Queued before the kick, so the drain that the IPI starts can find it.
    blkQueuePush(device, request);
    drvKickStorageCpu();
}

u32 blkServeRounds() { return kBlkServeRounds; }

void blkServeQueue(BlockDevice* device) {
    // The wish is set before the word is tried. If the try fails, the holder finds the wish after
    // freeing the word.
    __atomic_store_n(&device->drainWanted, 1u, __ATOMIC_SEQ_CST);
    u32 served = 0;
    for (;;) {
        // The holder sees the wish when it leaves and passes it on.
        if (!takeOwner(device)) return;
        bool handOver = false;
        // The wish is cleared before the queue is emptied, not after. A request queued with a new
        // wish while the last one executes therefore causes another pass.
        while (!handOver && __atomic_exchange_n(&device->drainWanted, 0u, __ATOMIC_SEQ_CST) != 0) {
            while (BlkRequest* r = blkQueuePop(device)) {
                if (device->ops != nullptr && device->ops->execute != nullptr)
                    device->ops->execute(device->ns, r->owner, r);
                // Counted over the whole call, not per pass, so repeated wishes cannot stretch one
                // interrupt.
                if (++served >= kBlkServeRounds) {
                    handOver = true;
                    break;
                }
            }
        }
        // Records the work left over before the word is freed, so the next holder sees it even if
        // it gets in ahead of the new IPI.
        if (handOver) __atomic_store_n(&device->drainWanted, 1u, __ATOMIC_SEQ_CST);
        hwCmpxchg32(&device->dispatchOwner, self(), kLockFree);
        if (handOver) {
            drvKickStorageCpu();
            return;
        }
        // A wish made between the last exchange and the release found the word taken and gave up.
        // Looking again after the release catches it and goes round once more.
        if (__atomic_load_n(&device->drainWanted, __ATOMIC_SEQ_CST) == 0) return;
    }
}

// ---- The storage CPU --------------------------------------------------------------

void blkSetAtaOps(const BlkAtaOps* ops) { gAtaOps = ops != nullptr ? *ops : BlkAtaOps{}; }
// Null restores the real APIC sender, so gIpiSender can be called without a test.
void drvSetIpiSender(DrvIpiSender sender) { gIpiSender = sender != nullptr ? sender : apicSendIpi; }

u32 drvInitStorageCpu() {
    gIpiRecord = intHandlerRecord{};
    gIpiRecord.routine = storageIpi;
    gIpiRecord.position = kBlkIpiAtChainEnd;
    gIpiRecord.osFilter = kIntFilterAny;
    gIpiRecord.cpuFilter = kIntFilterAny;
    // The handler goes in before the storage CPU is chosen. Kicks do nothing until then, so the
    // first IPI sent from here finds its handler.
    if (intAddHandler(kDrvStorageIpiVector, &gIpiRecord) != 0)
        return errSet(kErrDrvStorage, kLocBlkIpiHandler, kDrvStorageIpiVector);
    // Without a virtualized OS this stays kDrvNoStorageCpu and kicks remain without effect; the
    // value is written to the registry either way.
    gStorageCpu = firstVirtualizedBootCpu();
    if (regWriteDword(kDrvPathPrefix, kDrvDestCpuKey, gStorageCpu) < 0)
        return errSet(kErrDrvStorage, kLocBlkDestCpu, gStorageCpu);
    // The CPU the request layer names is ignored: the one storage CPU serves all ATA queues as
    // well.
    ataSetStorageCpuKick([](u16) { drvKickStorageCpu(); });
    return 0;
}

u16 drvStorageCpu() { return gStorageCpu; }

void drvKickStorageCpu() {
    if (gStorageCpu == kDrvNoStorageCpu) return;
    gIpiSender(gStorageCpu, kDrvStorageIpiVector);
}

u32 drvStorageIpiHandler() {
    // The IPI does not say which device has work, so the handler visits all of them; an empty
    // queue costs one pass over the owner word.
    for (BlockDevice* d = gDevices; d != nullptr; d = d->next) blkServeQueue(d);
    for (DriveRecord* drive = drvGetList(); drive != nullptr; drive = drive->next) {
        // With a command in hardware the dispatcher polls the port; the
        // request layer's owner word keeps it to one CPU.
        if (AtaDevQueue* q = queueOf(drive->ataDevice)) ataRunDispatcher(q, nullptr);
    }
    return 0;
}

// ---- Sector transfers --------------------------------------------------------------

bool drvReadSectors(DriveRecord* drive, u64 lba, u32 count, void* buffer, bool write, u32 os) {
    // Despite the name this also writes when write is set, taking the data from buffer.
    if (drive != nullptr && checkedTransfer(drive, lba, count, buffer, write, os)) return true;
    // The LBA is recorded in two halves: 0x123456789 is kept as 0x23456789 and 0x1.
    errSet(kErrDrvStorage, kLocBlkTransfer, static_cast<u32>(lba), static_cast<u32>(lba >> 32), count, write ? 1u : 0u);
    return false;
}

// ---- Controllers and standby ---------------------------------------------------------

void blkSetNvmeDriverOps(const BlkNvmeDriverOps* ops) { gNvmeOps = ops != nullptr ? *ops : BlkNvmeDriverOps{}; }

u32 drvControllerKind(const PciDevice* controller) {
    const u32 c = classOf(controller);
    if (c == kDrvClassAhci) return kDrvKindAhci;
    if (c == kDrvClassNvme) return kDrvKindNvme;
    return kDrvKindNone;
}

// No path returns false: a controller of another class, or one whose driver fails to start, is
// reported and ends in sysStopCpu.
bool drvStartController(PciDevice* controller) {
    const u32 kind = drvControllerKind(controller);
    bool ok = false;
    // The two back ends report differently: the AHCI call returns 0 for success, the NVMe one
    // true.
    if (kind == kDrvKindAhci) ok = ahciConfigureController(controller) == 0;
    if (kind == kDrvKindNvme) ok = gNvmeOps.load != nullptr && gNvmeOps.load(controller);
    if (ok) return true;
    logPrint(0, "Device %u/%u/%u is no supported mass storage controller.\n", controller->bus, controller->device,
             controller->function);
    logPrint(0, "Please check configuration file.\n");
    errSet(kErrDrvStorage, kLocBlkController, controller->key());
    sysStopCpu();
}

bool drvStopController(PciDevice* controller) {
    const u32 kind = drvControllerKind(controller);
    bool ok = false;
    if (kind == kDrvKindAhci) ok = ahciDetachController(controller) == 0;
    if (kind == kDrvKindNvme) ok = gNvmeOps.unload != nullptr && gNvmeOps.unload(controller);
    // The flags go only after a successful stop, so a controller that could not be stopped still
    // counts as driven by the hypervisor.
    if (ok) controller->flags &= ~(kPciFlagHypervisorDriven | kPciFlagFileSearch);
    return ok;
}

// Best effort: a drive that refuses does not keep the next from being tried, and only successes
// are logged. Optical ATA drives are passed over.
void drvStandbyAll() {
    for (DriveRecord* d = drvGetList(); d != nullptr; d = d->next) {
        bool ok = false;
        if (d->isNvme != 0 && d->nvmeDevice != nullptr) ok = blkStandby(d->nvmeDevice);
        else if (d->ataDevice != nullptr && d->optical == 0) ok = ataStandby(d->ataDevice);
        if (ok) logPrintNoScreen("[/DRIVE/%u] is in standby mode.\n", d->number);
    }
}

// ---- BIOS geometry ------------------------------------------------------------------

DrvChs drvBiosGeometryFor(DrvChs id, u64 total) {
    // Lowers the cylinder count only. Heads and sectors stay, so the sectors beyond the limit are
    // out of reach of CHS calls.
    const auto limited = [](DrvChs g) {
        if (g.cylinders > kDrvBiosMaxCylinders) g.cylinders = kDrvBiosMaxCylinders;
        return g;
    };
    if (id.cylinders == 0 || id.heads == 0) return limited(id);
    // A geometry that claims more sectors than the drive has is not translated, only limited.
    if (id.sectors == 0 || static_cast<u64>(id.cylinders) * id.heads * id.sectors > total) return limited(id);
    if (id.heads <= kChsHeadsSmall && id.cylinders <= kDrvBiosMaxCylinders && id.sectors <= kChsSectorsSmall) return id;
    // Halving cylinders while doubling heads keeps their product, apart from an odd cylinder lost
    // in the division: 2000 x 16 becomes 1000 x 32.
    if (static_cast<u64>(id.cylinders) * id.heads <= kChsMaxCylHeads) {
        DrvChs g = id;
        while (g.cylinders > kDrvBiosMaxCylinders) {
            g.cylinders /= 2;
            g.heads *= 2;
            // Another doubling would leave the head range, so the cylinders are cut off instead.
            if (g.heads > kChsHeadsLimit) return limited(g);
        }
        return g;
    }
    if (total <= kChsLbaLimit) {
        // The number of heads needed to cover the drive with 1024 cylinders of 63 sectors, rounded
        // up below to a usual head count. 8000000 sectors give 124 units and so 128 heads, then
        // 8000000 / 63 / 128 = 992 cylinders.
        const u64 units = total / kChsSectorsPerCylinderUnit;
        const u32 heads = units <= 16 ? 16 : units <= 32 ? 32 : units <= 64 ? 64 : units <= 128 ? 128 : kChsLargeHeads;
        DrvChs g{static_cast<u32>(total / kChsSectorsSmall / heads), heads, kChsSectorsSmall};
        return limited(g);
    }
    // Beyond 0xFB0400 sectors CHS cannot cover the drive, so the largest geometry is reported; the
    // rest is reached by the extended calls.
    return DrvChs{kDrvBiosMaxCylinders, kChsLargeHeads, kChsSectorsSmall};
}

// Must run before INT 13h serves the drive, since the CHS transfers, drive parameters and disk
// type all read what is stored here. The translated geometry goes to the bios and chs fields; the
// edd block keeps the untranslated IDENTIFY values.
void drvComputeBiosGeometry(DriveRecord* drive) {
    const DrvChs id{drive->identifyCylinders, drive->identifyHeads, drive->identifySectorsPerTrack};
    const DrvChs g = drvBiosGeometryFor(id, drive->totalSectors);
    drive->biosCylinders = static_cast<u16>(g.cylinders);
    drive->biosHeads = static_cast<u16>(g.heads);
    drive->biosSectorsPerTrack = static_cast<u16>(g.sectors);
    drive->chsHeads = g.heads;
    drive->chsSectorsPerTrack = g.sectors;
    drive->edd.size = kEddBlockSize;
    drive->edd.flags = kEddFlagChsValid;
    drive->edd.cylinders = id.cylinders;
    drive->edd.heads = id.heads;
    drive->edd.sectorsPerTrack = id.sectors;
    drive->edd.totalSectors = drive->totalSectors;
    // A sector size not yet known, stored as 0, is reported as kDrvSectorSize.
    drive->edd.bytesPerSector = static_cast<u16>(drive->sectorSize != 0 ? drive->sectorSize : kDrvSectorSize);
}

// ---- Host tests ---------------------------------------------------------------------

void blkResetForTests() {
    while (gDevices != nullptr) {
        // The link is read before the record holding it is freed.
        BlockDevice* next = gDevices->next;
        free(gDevices);
        gDevices = next;
    }
    gQueueLock = kLockFree;
    gStorageCpu = kDrvNoStorageCpu;
    gAtaOps = BlkAtaOps{};
    gNvmeOps = BlkNvmeDriverOps{};
    gIpiSender = apicSendIpi;
    // Takes the kick out of the request layer too, so its requests are dispatched where they are
    // submitted.
    ataSetStorageCpuKick(nullptr);
}
