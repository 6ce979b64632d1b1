/*
 * Drives NVMe controllers for the hypervisor: it brings them up, offers their namespaces to the
 * block layer and runs commands on the admin queue and on I/O queue 1 by polling. Sector calls are
 * split into pieces and go through nvmePassThrough, which takes the controller's passLock;
 * passLocked then builds the entry, rings the doorbell and waits for the completion. That lock
 * covers both queue pairs, the command identifiers and the single PRP-list page. Bring-up sets the
 * admin queue before enabling the controller, then identifies it, creates the I/O queue and scans
 * namespaces; release disables the controller before its memory goes back.
 */
#include "storage/nvme_host.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "storage/ahci_host.h"
#include "storage/block_device.h"
#include "storage/drive_config.h"
#include "storage/nvme_queue.h"
#include "storage/partition_table.h"
#include "storage/storage_listing.h"

constexpr u32 kLocNvmeBar = 0x0C33A001;
constexpr u32 kLocNvmeMemory = 0x0C33A002;
constexpr u32 kLocNvmeCss = 0x0C33A003;
constexpr u32 kLocNvmeEnable = 0x0C33A004;
constexpr u32 kLocNvmeIdentify = 0x0C33A005;
constexpr u32 kLocNvmeIoQueue = 0x0C33A006;
constexpr u32 kLocNvmeNoNamespace = 0x0C33A007;
constexpr u32 kLocNvmeNsMemory = 0x0C33A008;
constexpr u32 kLocNvmeLoad = 0x0C33A009;
constexpr u32 kLocNvmeUnload = 0x0C33A00A;
constexpr u32 kLocNvmeMetadata = 0x0C33A00B;
constexpr u32 kLocNvmeShutdown = 0x0C33A00C;
constexpr u32 kLocNvmeVersion = 0x0C33A00D;
constexpr u32 kLocNvmeHmbMemory = 0x0C33A00E;

namespace {

constexpr u32 kBar0 = 0;
constexpr u32 kBarLowest = 16;
constexpr u32 kBarSizeLimit = 0xFFFFF000;
constexpr u32 kBarAddressMask = ~0xFu;
constexpr u32 kListedBarCap = 8192;
constexpr u32 kReadyPollUs = 5000;
constexpr u32 kDefaultTimeoutMs = 500;
constexpr u32 kTimeoutUnitMs = 500;
constexpr u32 kShutdownPollUs = 100;
constexpr u32 kShutdownDefaultUs = 1000000;
constexpr u32 kPassLockWaits = 6000000;  // of 1 us: longer than one command's wait
constexpr u64 kPageMask = kNvmePageBytes - 1;
constexpr u32 kMiB = 1u << 20;
constexpr u32 kHmbAttrShift = 8;
constexpr u32 kHmbAttrMask = 0xFFF;
constexpr u32 kHmbEnable = 1;
constexpr u32 kCoalescingMask = 0xF;
constexpr u32 kCoalescingTimeShift = 8;
constexpr u32 kAbortCidShift = 16;
// LBADS is the power of two of the sector size: 9 gives 512 bytes, and 31 is the largest shift
// that still fits a 32-bit size.
constexpr u32 kLbadsMin = 9;
constexpr u32 kLbadsMax = 31;
constexpr u16 kPciCfgCommand = 0x04;
constexpr u16 kPciCommandMemoryAndMaster = 0x6;

// Head of the list of controller records, newest first. A record is linked before its bring-up
// starts and leaves through release, which also frees it.
NvmeController* gControllers = nullptr;

u32 self() { return cpuGetApicId(); }

// Assembled byte by byte from the highest down, so the source needs no alignment.
u64 le64(const u8* p) {
    u64 v = 0;
    for (u32 i = 8; i > 0; --i) v = v << 8 | p[i - 1];
    return v;
}
u32 le32(const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24); }
u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

u64 read64(const NvmeController* c, u32 offset) {
    return static_cast<u64>(nvmeRead32(c, offset + 4)) << 32 | nvmeRead32(c, offset);
}
// Two 32-bit writes, low half first. It is used for the admin queue addresses before the
// controller is enabled, so a half-written address is not yet in use.
void write64(const NvmeController* c, u32 offset, u64 value) {
    nvmeWrite32(c, offset, static_cast<u32>(value));
    nvmeWrite32(c, offset + 4, static_cast<u32>(value >> 32));
}

// CSTS.RDY polled every 5 ms until the controller's timeout has passed.
bool waitReady(const NvmeController* c, bool ready) {
    // A timeout of 500 ms gives 500,000 / 5,000 + 1 = 101 rounds, and the loop's closing bound
    // adds one more look at the register.
    const u32 rounds = c->timeoutMs * 1000 / kReadyPollUs + 1;
    for (u32 i = 0; i <= rounds; ++i) {
        if (((nvmeRead32(c, kNvmeCsts) & kNvmeCstsReady) != 0) == ready) return true;
        delayUs(kReadyPollUs);
    }
    return false;
}

bool setEnable(NvmeController* c, bool on) {
    // The register is written as a whole, so the queue entry sizes have to go in with the enable
    // bit each time.
    const u32 cc = kNvmeCcQueueEntrySizes | (on ? kNvmeCcEnable : 0);
    nvmeWrite32(c, kNvmeCc, cc);
    if (waitReady(c, on)) return true;
    errSet(kErrDrvStorage, kLocNvmeEnable, c->pci->key(), cc);
    return false;
}

// The lock word holds the APIC ID of the owning CPU. It does not nest: a CPU that already holds it
// would wait out all rounds and get taken = false, so code running under the lock must call
// passLocked directly.
void takePassLock(NvmeController* c, bool* taken) {
    *taken = false;
    for (u32 i = 0; i < kPassLockWaits; ++i) {
        if (hwCmpxchg32(&c->passLock, kLockFree, self()) == kLockFree) {
            *taken = true;
            return;
        }
        delay1Us();
    }
}

// One slot stays empty, because equal head and tail mean an empty queue. With 64 entries, tail 63
// and head 0 count as full.
bool sqFull(const NvmeQueuePair& q) { return static_cast<u16>((q.sqTail + 1) % q.entries) == q.sqHead; }

bool isAbandoned(NvmeQueuePair& q, u16 cid, bool drop) {
    for (u32 i = 0; i < q.abandonedCount; ++i) {
        if (q.abandoned[i] != cid) continue;
        // The last identifier fills the gap, as the order of the list has no meaning.
        if (drop) q.abandoned[i] = q.abandoned[--q.abandonedCount];
        return true;
    }
    return false;
}

// Takes the entry at the head when it is new: head, phase, the SQ head from
// SQHD and the completion doorbell.
bool takeCompletion(NvmeController* c, NvmeQueuePair& q, NvmeCqEntry* out) {
    NvmeCqEntry e{};
    hwPhysRead(q.cq + static_cast<u64>(q.cqHead) * kNvmeCqEntryBytes, &e, sizeof e);
    // The controller flips the phase bit on each pass through the queue, so an entry is new only
    // when its bit matches the expected phase. That is why the expected phase is inverted when the
    // head wraps to 0.
    if (((e.status & kNvmeCqPhase) != 0) != (q.phase != 0)) return false;
    if (++q.cqHead == q.entries) {
        q.cqHead = 0;
        q.phase ^= 1;
    }
    // The reported head tells which submission slots the controller has fetched and thereby frees
    // them for sqFull. A value outside the queue is ignored.
    if (e.sqHead < q.entries) q.sqHead = e.sqHead;
    // The doorbell gives the slot back to the controller; the entry was copied before, so it may
    // be overwritten from here on.
    nvmeWrite32(c, nvmeCqDoorbell(c, q.id), q.cqHead);
    *out = e;
    return true;
}

// Polls for the completion with that CID; others that arrive are late ones
// of commands that timed out and are dropped.
bool pollFor(NvmeController* c, NvmeQueuePair& q, u16 cid, NvmeCqEntry* out) {
    // Must run under the pass lock, since it consumes entries for whoever waits. Foreign
    // completions use up a round without a delay; with none arriving, the wait is about
    // kNvmePollRounds microseconds.
    for (u32 i = 0; i < kNvmePollRounds; ++i) {
        NvmeCqEntry e{};
        if (takeCompletion(c, q, &e)) {
            if (e.cid == cid) {
                *out = e;
                return true;
            }
            if (isAbandoned(q, e.cid, true)) ++q.lateDropped;
            continue;
        }
        delay1Us();
    }
    return false;
}

// Room in the SQ: completions already in the CQ move the head on.
bool waitRoom(NvmeController* c, NvmeQueuePair& q) {
    // The submission head moves only through completions, so a full queue can be relieved only by
    // taking them. No live command waits at this point, because the lock lets one command through
    // at a time.
    for (u32 i = 0; i < kNvmePollRounds && sqFull(q); ++i) {
        NvmeCqEntry e{};
        if (takeCompletion(c, q, &e)) {
            if (isAbandoned(q, e.cid, true)) ++q.lateDropped;
            continue;
        }
        delay1Us();
    }
    return !sqFull(q);
}

u32 passLocked(NvmeController* c, NvmePassRequest* r);

// A command of I/O queue 1 that timed out is aborted on the admin queue; its
// completion, whenever it comes, is recognised by its CID.
void abandon(NvmeController* c, NvmeQueuePair& q, u16 cid) {
    // A full list drops the identifier, so the array is never overrun; the late completion is then
    // still consumed but not counted.
    if (q.abandonedCount < sizeof q.abandoned / sizeof q.abandoned[0]) q.abandoned[q.abandonedCount++] = cid;
    // An admin command that times out is only noted. This also ends the recursion: if the abort
    // below times out itself, it comes back here and returns.
    if (&q != &c->io) return;
    NvmePassRequest abort{};
    abort.command.opcode = kNvmeAdminAbort;
    abort.command.cdw10 = q.id | static_cast<u32>(cid) << kAbortCidShift;
    abort.queue = kNvmeQueueAdmin;
    // The pass lock is already held, so nvmePassThrough would wait for itself. The abort carries
    // no data and leaves the PRP-list page untouched.
    passLocked(c, &abort);
}

// The caller holds the pass lock. Returns 1 only when the completion arrived with status 0; a
// buffer that cannot be described, a queue without room, a timeout and an error status all give 0.
u32 passLocked(NvmeController* c, NvmePassRequest* r) {
    NvmeQueuePair& q = r->queue == kNvmeQueueAdmin ? c->admin : c->io;
    NvmeSqEntry e{};
    e.opcode = r->command.opcode;
    e.flags = static_cast<u8>(r->command.flags & kNvmeFuseMask);
    e.nsid = r->command.nsid;
    e.cdw10 = r->command.cdw10;
    e.cdw11 = r->command.cdw11;
    e.cdw12 = r->command.cdw12;
    e.cdw13 = r->command.cdw13;
    e.cdw14 = r->command.cdw14;
    e.cdw15 = r->command.cdw15;
    if (r->dataLength != 0) {
        u64 prp1 = 0, prp2 = 0;
        // The list page is one per controller and is rewritten by each command that needs it,
        // which is one reason why commands run one at a time.
        if (!nvmeBuildPrps(r->dataAddress, r->dataLength, c->queueBlock + kNvmePrpListOffset, &prp1, &prp2)) return 0;
        e.prp1 = prp1;
        e.prp2 = prp2;
    } else {
        // Without a data length the caller's own PRP values are used, which is how createIoQueue1
        // passes the queue addresses.
        e.prp1 = r->command.prp1;
        e.prp2 = r->command.prp2;
    }
    if (!waitRoom(c, q)) return 0;
    // A CID still owed by a command that timed out is not given again.
    do {
        e.cid = ++c->nextCid;
    } while (isAbandoned(q, e.cid, false));
    // The entry must be in memory before the doorbell below tells the controller to fetch it.
    hwPhysWrite(q.sq + static_cast<u64>(q.sqTail) * kNvmeSqEntryBytes, &e, sizeof e);
    q.sqTail = static_cast<u16>((q.sqTail + 1) % q.entries);
    nvmeWrite32(c, nvmeSqDoorbell(c, q.id), q.sqTail);
    NvmeCqEntry done{};
    if (!pollFor(c, q, e.cid, &done)) {
        abandon(c, q, e.cid);
        return 0;
    }
    // Stored for a failed command too, so a caller can read its status; after a timeout the
    // caller's structure stays as it was.
    if (r->result != nullptr) *r->result = done;
    return nvmeStatusOf(done) == 0 ? 1 : 0;
}

void freeNamespaces(NvmeController* c) {
    // Each record is taken off the list and unregistered from the block layer before it is freed,
    // so neither keeps a pointer to it.
    while (NvmeNamespace* ns = c->namespaces) {
        c->namespaces = ns->next;
        if (ns->block != nullptr) blkUnregister(ns->block);
        free(ns);
    }
    c->namespaceCount = 0;
}

void unlink(NvmeController* c) {
    // Walking the links rather than the records lets the head and a middle record be removed in
    // the same way; a record not in the list changes nothing.
    for (NvmeController** at = &gControllers; *at != nullptr; at = &(*at)->next)
        if (*at == c) {
            *at = c->next;
            return;
        }
}

// Takes a record in any state of bring-up: areas never reserved are still 0 from calloc and are
// passed over. The record is invalid afterwards.
void release(NvmeController* c) {
    // The controller stops fetching before its queues and buffer are freed.
    if (c->queueBlock != 0 && (nvmeRead32(c, kNvmeCc) & kNvmeCcEnable) != 0) {
        nvmeWrite32(c, kNvmeCc, nvmeRead32(c, kNvmeCc) & ~kNvmeCcEnable);
        waitReady(c, false);
    }
    nvmeReleasePools(c);
    freeNamespaces(c);
    if (c->hmbList != 0) memReleaseRangeAt(c->hmbList);
    if (c->hmbAddress != 0) memReleaseRangeAt(c->hmbAddress);
    if (c->queueBlock != 0) memReleaseRangeAt(c->queueBlock);
    unlink(c);
    free(c);
}

bool reservePages(u64 size, u64* base) {
    return memReserveRange(kAhciPortMemoryLow, kAhciPortMemoryHigh, size, kMemPageOrder, kMemTypePrivate, kMemBottomUp,
                           base) == 0;
}

// ---- Namespace operations for the queue sharing and the block layer ----

u32 opId(NvmeNamespace* ns) { return ns->id; }
u64 opSize(NvmeNamespace* ns) { return ns->sectors; }
void opStoreDrive(NvmeNamespace* ns, DriveRecord* drive) { ns->drive = drive; }
bool opWriteCache(NvmeNamespace* ns) { return ns->controller->writeCacheOn; }

// The buffer must hold kNvmeIdentifyBytes for the two identify kinds and a u32 for the queue
// count. An unknown kind writes nothing.
bool opGetInfo(NvmeNamespace* ns, u32 kind, void* buffer) {
    if (buffer == nullptr) return false;
    if (kind == kNvmeInfoController) memcpy(buffer, ns->controller->identify, kNvmeIdentifyBytes);
    else if (kind == kNvmeInfoNamespace) memcpy(buffer, ns->identify, kNvmeIdentifyBytes);
    else if (kind == kNvmeInfoGuestCqs) *static_cast<u32*>(buffer) = ns->controller->guestCqs;
    else return false;
    return true;
}

// The initialisers are positional, so their order must follow the members of NvmeNamespaceOps;
// swapping two functions of the same type would still compile.
const NvmeNamespaceOps kNamespaceOps = {
    opId,
    opSize,
    nvmeGetQueueLimits,
    opStoreDrive,
    nvmeReadSectors,
    nvmeWriteSectors,
    nvmeFlush,
    opGetInfo,
    nvmeSetWriteCache,
    opWriteCache,
    nvmeShutdown,
    nvmeCreateHostSq,
    nvmeCreateHostCq,
    nvmeReleaseHostSq,
    nvmeReleaseHostCq,
    nvmeMoveCqInterrupt,
    nvmeGetLogPassThrough,
    nvmeSubmitGuestCommand,
    nvmeOpenContext,
    nvmeCloseContext,
    nvmeExecBlockRequest,
};

// The block layer's view: sectors in hypervisor buffers (identity mapped).
NvmeNamespace* nsOf(void* ns) { return static_cast<NvmeNamespace*>(ns); }
// Works only because hypervisor memory is identity mapped: the pointer's value is used directly as
// the DMA address.
u64 physOf(const void* buffer) { return static_cast<u64>(reinterpret_cast<uintptr_t>(buffer)); }
const BlkNamespaceOps kBlockOps = {
    [](void* ns) { return nsOf(ns)->id; },
    [](void* ns) { return nsOf(ns)->sectors; },
    [](void* ns, DriveRecord* drive) { nsOf(ns)->drive = drive; },
    [](void* ns, u64 lba, u32 count, void* buffer) { return nvmeReadSectors(nsOf(ns), lba, count, physOf(buffer)); },
    [](void* ns, u64 lba, u32 count, const void* buffer) {
        return nvmeWriteSectors(nsOf(ns), lba, count, physOf(buffer));
    },
    [](void* ns, bool on) { nvmeSetWriteCache(nsOf(ns), on); },
    [](void* ns) { return nvmeShutdown(nsOf(ns)); },
    nvmeExecuteQueued,
};

// Every active namespace from 1 to NN: NSZE 0 is skipped; one with another
// sector size or with metadata is refused with its message and kept out of
// the block layer, so a drive naming it fails at bind and start-up goes on.
u32 scanNamespaces(NvmeController* c, u32 count, u64 buffer) {
    u32 active = 0;
    const PciDevice* p = c->pci;
    for (u32 id = 1; id <= count; ++id) {
        // Clearing the page first keeps the previous namespace's data from being read as this
        // one's.
        hwPhysFill(buffer, 0, kNvmeIdentifyBytes);
        if (nvmeAdmin(c, kNvmeAdminIdentify, id, kNvmeCnsNamespace, 0, buffer, kNvmeIdentifyBytes) == 0) continue;
        u8 identify[kNvmeIdentifyBytes];
        hwPhysRead(buffer, identify, sizeof identify);
        NvmeNamespaceInfo info{};
        const u32 verdict = nvmeParseNamespace(identify, &info);
        if (verdict == kNvmeNsInactive) continue;
        // Counted before the refusals below, so a controller whose namespaces are all unusable
        // still comes up; only one without any active namespace is an error.
        ++active;
        if (verdict == kNvmeNsMetadata) {
            logPrint(0,
                     "Namespace %u of controller %u/%u/%u has %u bytes of metadata per sector. Namespaces with "
                     "metadata are not supported.\n",
                     id, p->bus, p->device, p->function, info.metadataBytes);
            errSet(kErrDrvStorage, kLocNvmeMetadata, p->key(), id, info.metadataBytes);
            continue;
        }
        auto* ns = static_cast<NvmeNamespace*>(calloc(1, sizeof(NvmeNamespace)));
        if (ns == nullptr) return errSet(kErrNotEnoughMemory, kLocNvmeNsMemory, sizeof(NvmeNamespace));
        ns->ops = &kNamespaceOps;
        ns->controller = c;
        ns->id = id;
        ns->sectorSize = info.sectorSize;
        ns->sectors = info.sectors;
        memcpy(ns->identify, identify, sizeof identify);
        // The block layer refuses a sector size other than 512 with its message.
        ns->block = blkRegister(c->pci, &kBlockOps, ns, kBlkKindNvme, info.sectorSize);
        if (ns->block == nullptr) {
            free(ns);
            continue;
        }
        // Added at the front, so the list runs from the highest ID to the lowest.
        // nvmeFindNamespace compares IDs and does not depend on the order.
        ns->next = c->namespaces;
        c->namespaces = ns;
        ++c->namespaceCount;
    }
    if (active == 0) return errSet(kErrDrvStorage, kLocNvmeNoNamespace, p->key());
    return 0;
}

u32 getFeature(NvmeController* c, u32 fid, u32* dw0, u64 data = 0, u32 length = 0) {
    NvmeCqEntry e{};
    const u32 ok = nvmeAdmin(c, kNvmeAdminGetFeatures, 0, fid, 0, data, length, &e);
    *dw0 = e.dw0;
    return ok;
}

// Gives the controller host memory when it asks for some. The preferred size was already capped by
// nvmeParseController, so a minimum above it cannot be met and nothing is reserved. A failure here
// does not stop bring-up; a list page reserved without its buffer stays in the record until
// release frees it.
void setupHmb(NvmeController* c, const NvmeControllerInfo& info) {
    const PciDevice* p = c->pci;
    if (info.hmbPreferred != 0) {
        if (info.hmbMinimum > info.hmbPreferred) {
            logPrint(3, "NVMe controller %u/%u/%u requires %lluMB of HMB. A maximum of %uMB is supported.\n", p->bus,
                     p->device, p->function, info.hmbMinimum / kMiB, static_cast<u32>(kNvmeHmbMaxBytes / kMiB));
        } else if (!reservePages(kNvmePageBytes, &c->hmbList) || !reservePages(info.hmbPreferred, &c->hmbAddress)) {
            errSet(kErrNotEnoughMemory, kLocNvmeHmbMemory, static_cast<u32>(info.hmbPreferred));
        } else {
            c->hmbSize = info.hmbPreferred;
            hwPhysFill(c->hmbList, 0, kNvmePageBytes);
            // The whole buffer is one contiguous range, so a single descriptor is enough; its
            // size, like the one in the command, is counted in pages.
            NvmeHmbDescriptor d{c->hmbAddress, static_cast<u32>(c->hmbSize / kNvmePageBytes), 0};
            hwPhysWrite(c->hmbList, &d, sizeof d);
            NvmePassRequest r{};
            r.command.opcode = kNvmeAdminSetFeatures;
            r.command.cdw10 = kNvmeFidHostMemoryBuffer;
            r.command.cdw11 = kHmbEnable;
            r.command.cdw12 = static_cast<u32>(c->hmbSize / kNvmePageBytes);
            r.command.cdw13 = static_cast<u32>(c->hmbList);
            r.command.cdw14 = static_cast<u32>(c->hmbList >> 32);
            r.command.cdw15 = 1;
            nvmePassThrough(c, &r);
        }
    }
    u64 buffer = 0;
    if (!reservePages(kNvmePageBytes, &buffer)) return;
    hwPhysFill(buffer, 0, kNvmePageBytes);
    u32 dw0 = 0;
    // The size is read back from the controller. Its first dword counts pages, and with 4 KB pages
    // 256 of them make 1 MB, hence the shift by 8: 16,384 pages are printed as 64 MB.
    if (getFeature(c, kNvmeFidHostMemoryBuffer, &dw0, buffer, kNvmePageBytes) != 0)
        logPrintNoScreen("Allocated %uMB as Host Memory Buffer for NVMe device %u/%u/%u\n",
                         hwPhysRead32(buffer) >> kHmbAttrShift & kHmbAttrMask, p->bus, p->device, p->function);
    memReleaseRangeAt(buffer);
}

// The completion queue comes first because the submission queue names it by its ID, and the
// controller rejects one that does not exist. The size field is zero based: 64 entries are written
// as 63.
bool createIoQueue1(NvmeController* c) {
    const u32 cdw10 = kNvmeIoQueueId | static_cast<u32>(kNvmeIoEntries - 1) << kNvmeQueueSizeShift;
    NvmePassRequest cq{};
    cq.command.opcode = kNvmeAdminCreateCq;
    cq.command.cdw10 = cdw10;
    cq.command.cdw11 = kNvmeQueueContiguous | kNvmeCqInterrupts;
    cq.command.prp1 = c->queueBlock + kNvmeIoCqOffset;
    if (nvmePassThrough(c, &cq) == 0) return false;
    NvmePassRequest sq{};
    sq.command.opcode = kNvmeAdminCreateSq;
    sq.command.cdw10 = cdw10;
    sq.command.cdw11 = kNvmeQueueContiguous | static_cast<u32>(kNvmeIoQueueId) << kNvmeSqCqidShift;
    sq.command.prp1 = c->queueBlock + kNvmeIoSqOffset;
    return nvmePassThrough(c, &sq) != 0;
}

// Returns 0 when the controller is usable, otherwise the error. It frees neither the record nor
// the areas noted in it on failure; nvmeInitController does that through release.
u32 bringUp(NvmeController* c) {
    const PciDevice* p = c->pci;
    if (c->registers < kBarLowest || c->barSize == 0)
        return errSet(kErrDrvStorage, kLocNvmeBar, static_cast<u32>(c->registers), c->barSize);
    // The registers answer and the queues are fetched only with memory
    // decoding and bus mastering on.
    const u16 command = pciCfgRead16(p->bus, p->device, p->function, kPciCfgCommand);
    if ((command & kPciCommandMemoryAndMaster) != kPciCommandMemoryAndMaster)
        pciCfgWrite16(p->bus, p->device, p->function, kPciCfgCommand,
                      static_cast<u16>(command | kPciCommandMemoryAndMaster));
    c->vs = nvmeRead32(c, kNvmeVs);
    const u32 major = c->vs >> kNvmeVsMajorShift;
    if (major != kNvmeVsMajorSupported) {
        logPrint(0, "NVME controller version not supported (%u.%u.%u)\n", major,
                 c->vs >> kNvmeVsMinorShift & kNvmeVsByteMask, c->vs & kNvmeVsByteMask);
        return errSet(kErrDrvStorage, kLocNvmeVersion, p->key(), c->vs);
    }
    c->cap = read64(c, kNvmeCap);
    const u32 css = static_cast<u32>(c->cap >> kNvmeCapCssShift & kNvmeCapCssMask);
    if ((css & kNvmeCapCssNvm) == 0) {
        logPrint(0, "NVMe controller (%d/%d/%d) does not support NVMe command set.\n", p->bus, p->device, p->function);
        return errSet(kErrDrvStorage, kLocNvmeCss, static_cast<u32>(c->cap >> 32), static_cast<u32>(c->cap), css);
    }
    const u32 to = static_cast<u32>(c->cap >> kNvmeCapToShift & kNvmeCapToMask);
    // CAP.TO counts units of 500 ms, so a value of 20 allows 10 seconds. It has to be known before
    // the first waitReady below.
    c->timeoutMs = to != 0 ? to * kTimeoutUnitMs : kDefaultTimeoutMs;
    if ((nvmeRead32(c, kNvmeCc) & kNvmeCcEnable) != 0) {
        // A controller that is still starting must report ready before its enable bit may be
        // cleared, so an enabled one is waited for first.
        if (!waitReady(c, true)) return errSet(kErrDrvStorage, kLocNvmeEnable, p->key());
        nvmeWrite32(c, kNvmeCc, nvmeRead32(c, kNvmeCc) & ~kNvmeCcEnable);
        waitReady(c, false);
    }
    nvmeWrite32(c, kNvmeAqa, kNvmeAqaTwoEntries);
    if (!reservePages(kNvmeQueueBlockBytes, &c->queueBlock))
        return errSet(kErrNotEnoughMemory, kLocNvmeMemory, kNvmeQueueBlockBytes);
    // Zeroed completion entries have phase 0, so the first ones the controller writes, with phase
    // 1, stand out from unused memory.
    hwPhysFill(c->queueBlock, 0, kNvmeQueueBlockBytes);
    c->admin = NvmeQueuePair{c->queueBlock + kNvmeAdminSqOffset,
                             c->queueBlock + kNvmeAdminCqOffset,
                             0,
                             kNvmeAdminEntries,
                             0,
                             0,
                             0,
                             1,
                             0,
                             0,
                             {},
                             0};
    c->io = NvmeQueuePair{c->queueBlock + kNvmeIoSqOffset,
                          c->queueBlock + kNvmeIoCqOffset,
                          kNvmeIoQueueId,
                          kNvmeIoEntries,
                          0,
                          0,
                          0,
                          1,
                          0,
                          0,
                          {},
                          0};
    write64(c, kNvmeAsq, c->admin.sq);
    write64(c, kNvmeAcq, c->admin.cq);
    if (!setEnable(c, true)) return errGetLast();

    // Identify Controller lands in the PRP-list page first: it is page aligned.
    const u64 scratch = c->queueBlock + kNvmePrpListOffset;
    if (nvmeAdmin(c, kNvmeAdminIdentify, 0, kNvmeCnsController, 0, scratch, kNvmeIdentifyBytes) == 0)
        return errSet(kErrDrvStorage, kLocNvmeIdentify, p->key());
    hwPhysRead(scratch, c->identify, kNvmeIdentifyBytes);
    NvmeControllerInfo info{};
    nvmeParseController(c->identify, c->cap, &info);
    c->maxTransferBytes = info.maxTransferBytes;
    c->maxTransferSectors = info.maxTransferBytes / kDrvSectorSize;
    u32 dw0 = 0;
    if (getFeature(c, kNvmeFidWriteCache, &dw0) != 0) c->writeCacheOn = dw0 != 0;

    setupHmb(c, info);
    if (!createIoQueue1(c)) return errSet(kErrDrvStorage, kLocNvmeIoQueue, p->key());

    u64 buffer = 0;
    if (!reservePages(kNvmePageBytes, &buffer)) return errSet(kErrNotEnoughMemory, kLocNvmeMemory, kNvmePageBytes);
    const u32 scanned = scanNamespaces(c, info.namespaceCount, buffer);
    // Released before the result is looked at, so a failed scan does not leak the page.
    memReleaseRangeAt(buffer);
    if (scanned != 0) return scanned;

    if (getFeature(c, kNvmeFidInterruptCoalescing, &dw0) != 0) {
        c->coalescingThreshold = static_cast<u8>(dw0 & kCoalescingMask);
        c->coalescingTime = static_cast<u8>(dw0 >> kCoalescingTimeShift & kCoalescingMask);
        // Coalescing found switched on is set to zero, so that completion interrupts are not held
        // back; the record keeps the values that were read before.
        if (c->coalescingThreshold != 0 || c->coalescingTime != 0) {
            nvmeAdmin(c, kNvmeAdminSetFeatures, 0, kNvmeFidInterruptCoalescing, 0, 0, 0);
            getFeature(c, kNvmeFidInterruptCoalescing, &dw0);
        }
    }
    // With the file-search flag set the pools are not prepared, and only the polled queues serve
    // the controller.
    if ((p->flags & kPciFlagFileSearch) == 0)
        if (u32 error = nvmePreparePools(c); error != 0) return error;
    // Set last, once everything the bring-up prepares is in place; nvmeShutdown clears it first.
    c->ready = 1;
    return 0;
}

void printRows(const DriveRecord* d) {
    for (const PartitionAssignment* a = d->partitions; a != nullptr; a = a->next) {
        if (d->hasGpt != 0) {
            bool zero = true;
            // In a GPT an all-zero type GUID marks an unused entry, which gets no row. MBR
            // partitions are printed without this test.
            for (u8 b : a->typeGuid) zero = zero && b == 0;
            if (zero) continue;
        }
        drvPrintPartitionRow(a);
    }
}

}  // namespace

// ---- Registers ----------------------------------------------------------------------

u32 nvmeRead32(const NvmeController* c, u32 offset) { return hwPhysRead32(c->registers + offset); }
void nvmeWrite32(const NvmeController* c, u32 offset, u32 value) { hwPhysWrite32(c->registers + offset, value); }

u32 nvmeSqDoorbell(const NvmeController* c, u32 queueId) {
    // Doorbells lie 4 << DSTRD bytes apart, in pairs of submission and completion per queue. With
    // DSTRD 0, queue 1 has its submission doorbell at the base plus 8 and its completion doorbell
    // at plus 12; with DSTRD 1 these are plus 16 and plus 24.
    const u32 stride = 4u << (c->cap >> kNvmeCapDstrdShift & kNvmeCapDstrdMask);
    return kNvmeDoorbellBase + 2 * queueId * stride;
}
u32 nvmeCqDoorbell(const NvmeController* c, u32 queueId) {
    return nvmeSqDoorbell(c, queueId) + (4u << (c->cap >> kNvmeCapDstrdShift & kNvmeCapDstrdMask));
}

// ---- Parsing -------------------------------------------------------------------------

u32 nvmeParseNamespace(const u8* identify, NvmeNamespaceInfo* out) {
    *out = NvmeNamespaceInfo{};
    out->sectors = le64(identify + kNvmeIdNsNsze);
    out->capacity = le64(identify + kNvmeIdNsNcap);
    // Returns before the format is decoded, so sector size and metadata stay 0 for an inactive
    // namespace.
    if (out->sectors == 0) return kNvmeNsInactive;
    // FLBAS selects which entry of the format table is in use; size and metadata are read from
    // that entry only.
    const u32 format = identify[kNvmeIdNsFlbas] & kNvmeFlbasFormatMask;
    const u8* lbaf = identify + kNvmeIdNsLbaf + format * kNvmeLbafBytes;
    const u32 lbads = lbaf[kNvmeLbafLbadsByte];
    out->sectorSize = lbads >= kLbadsMin && lbads <= kLbadsMax ? 1u << lbads : 0;
    out->metadataBytes = le16(lbaf);
    // Metadata is judged before the sector size, so a namespace that fails on both is reported for
    // its metadata.
    if (out->metadataBytes != 0) return kNvmeNsMetadata;
    if (out->sectorSize != kDrvSectorSize) return kNvmeNsSectorSize;
    return kNvmeNsActive;
}

void nvmeParseController(const u8* identify, u64 cap, NvmeControllerInfo* out) {
    *out = NvmeControllerInfo{};
    const u32 mdts = identify[kNvmeIdCtrlMdts];
    const u32 mpsmin = static_cast<u32>(cap >> kNvmeCapMpsminShift & kNvmeCapMpsminMask);
    // MDTS 0 is no limit; a shift past 63 bits is as good as none.
    if (mdts != 0 && mdts + 12 + mpsmin < 64) out->maxTransferBytes = 1ull << (mdts + 12 + mpsmin);
    const u32 nn = le32(identify + kNvmeIdCtrlNn);
    // Capping the count bounds the number of identify commands the scan issues when a controller
    // reports a very large NN.
    out->namespaceCount = nn < kNvmeMaxNamespaceScan ? nn : kNvmeMaxNamespaceScan;
    const u64 hmpre = static_cast<u64>(le32(identify + kNvmeIdCtrlHmpre)) * kNvmePageBytes;
    out->hmbPreferred = hmpre < kNvmeHmbMaxBytes ? hmpre : kNvmeHmbMaxBytes;
    out->hmbMinimum = static_cast<u64>(le32(identify + kNvmeIdCtrlHmmin)) * kNvmePageBytes;
    const u32 rtd3e = le32(identify + kNvmeIdCtrlRtd3e);
    out->shutdownWaitUs = rtd3e != 0 ? (rtd3e < 0xFFFFFFFFu / 1000 ? rtd3e * 1000 : 0xFFFFFFFFu) : kShutdownDefaultUs;
    out->volatileWriteCache = identify[kNvmeIdCtrlVwc] != 0;
}

// Describes a physically contiguous buffer page by page. With 4 KB pages, address 0x1800 and
// length 0x3000 put 0x800 bytes in PRP1; the other 0x2800 bytes need pages 0x2000, 0x3000 and
// 0x4000, which go into the list, and PRP2 points to it. When only one more page is needed, PRP2
// holds that page itself and the list is not touched.
bool nvmeBuildPrps(u64 address, u32 length, u64 listPage, u64* prp1, u64* prp2) {
    if (length == 0 || address > ~0ull - length) return false;
    *prp1 = address;
    *prp2 = 0;
    // Only the first page may start at an offset; the later ones are taken from their beginning,
    // so next is rounded up to a page.
    const u64 first = kNvmePageBytes - (address & kPageMask);
    if (length <= first) return true;
    const u64 rest = length - first;
    const u64 next = (address | kPageMask) + 1;
    if (rest <= kNvmePageBytes) {
        // The last page below 4 GB has no following page a 32-bit DMA reaches.
        if (next >= k4GiB && address < k4GiB) return false;
        *prp2 = next;
        return true;
    }
    const u64 pages = (rest + kNvmePageBytes - 1) / kNvmePageBytes;
    if (pages > kNvmePrpListEntries) return false;
    for (u64 i = 0; i < pages; ++i) {
        const u64 page = next + i * kNvmePageBytes;
        if (page == 0) return false;
        hwPhysWrite64(listPage + i * sizeof(u64), page);
    }
    *prp2 = listPage;
    return true;
}

// ---- Pass-through -------------------------------------------------------------------

u32 nvmePassThrough(NvmeController* c, NvmePassRequest* request) {
    // The extra page in the limit leaves room for a buffer that starts in the middle of a page. A
    // refused length, a lock that cannot be had and a failed command all return 0.
    if (c == nullptr || request == nullptr || request->dataLength > kNvmePassThroughMaxBytes + kNvmePageBytes) return 0;
    bool taken = false;
    takePassLock(c, &taken);
    if (!taken) return 0;
    const u32 result = passLocked(c, request);
    // The exchange frees the lock only if this CPU still owns it.
    hwCmpxchg32(&c->passLock, self(), kLockFree);
    return result;
}

u32 nvmeAdmin(NvmeController* c, u8 opcode, u32 nsid, u32 cdw10, u32 cdw11, u64 data, u32 length, NvmeCqEntry* out,
              u32 cdw12) {
    // Zero-initialised, so fields the caller does not name reach the controller as 0.
    NvmePassRequest r{};
    r.command.opcode = opcode;
    r.command.nsid = nsid;
    r.command.cdw10 = cdw10;
    r.command.cdw11 = cdw11;
    r.command.cdw12 = cdw12;
    r.dataAddress = data;
    r.dataLength = length;
    r.result = out;
    r.queue = kNvmeQueueAdmin;
    return nvmePassThrough(c, &r);
}

// Only looks at the head entry's phase and takes nothing: head, phase and doorbell stay as they
// are, and the entry remains for takeCompletion. Without wait it looks once.
bool nvmeCheckCompletion(const NvmeQueuePair* q, bool wait) {
    for (u32 i = 0;; ++i) {
        const u16 status = hwPhysRead16(q->cq + static_cast<u64>(q->cqHead) * kNvmeCqEntryBytes +
                                        offsetof(NvmeCqEntry, status));
        if (((status & kNvmeCqPhase) != 0) == (q->phase != 0)) return true;
        if (!wait || i >= kNvmePollRounds) return false;
        delay1Us();
    }
}

// ---- Sector operations ----------------------------------------------------------------

namespace {
bool rw(NvmeNamespace* ns, u8 opcode, u64 lba, u32 count, u64 buffer) {
    const u64 bytes = static_cast<u64>(count) * ns->sectorSize;
    if (count == 0 || count > kNvmeRwCountMask + 1u || bytes > kNvmePassThroughMaxBytes) return false;
    // The count is compared with what remains after lba, so lba + count cannot wrap: on 1000
    // sectors, lba 998 allows 2.
    if (lba >= ns->sectors || count > ns->sectors - lba) return false;
    NvmePassRequest r{};
    r.command.opcode = opcode;
    r.command.nsid = ns->id;
    r.command.cdw10 = static_cast<u32>(lba);
    r.command.cdw11 = static_cast<u32>(lba >> 32);
    // The block count is zero based, so 8 sectors are sent as 7. Writes carry force unit access,
    // so they complete only once the data is on non-volatile media, even with the write cache on.
    r.command.cdw12 = (count - 1) | (opcode == kNvmeCmdWrite ? kNvmeRwFua : 0);
    r.dataAddress = buffer;
    r.dataLength = static_cast<u32>(bytes);
    r.queue = kNvmeQueueIo;
    return nvmePassThrough(ns->controller, &r) == 1;
}

// The driver's own transfers stay within one PRP-list page each.
bool transferSectors(NvmeNamespace* ns, u8 opcode, u64 lba, u32 count, u64 buffer) {
    const u32 most = kNvmePassThroughMaxBytes / ns->sectorSize;
    // The smaller of the controller's limit and one list page's worth counts. With a limit of 256,
    // a request for 600 sectors runs as 256, 256 and 88. On a failure the earlier pieces have
    // already been transferred.
    const u32 limit = ns->controller->maxTransferSectors != 0 && ns->controller->maxTransferSectors < most
                          ? static_cast<u32>(ns->controller->maxTransferSectors)
                          : most;
    while (count != 0) {
        const u32 n = count < limit ? count : limit;
        if (!rw(ns, opcode, lba, n, buffer)) return false;
        lba += n;
        count -= n;
        buffer += static_cast<u64>(n) * ns->sectorSize;
    }
    return true;
}

}  // namespace

bool nvmeReadSectors(NvmeNamespace* ns, u64 lba, u32 count, u64 buffer) {
    return transferSectors(ns, kNvmeCmdRead, lba, count, buffer);
}

bool nvmeWriteSectors(NvmeNamespace* ns, u64 lba, u32 count, u64 buffer) {
    return transferSectors(ns, kNvmeCmdWrite, lba, count, buffer);
}

bool nvmeFlush(NvmeNamespace* ns) {
    NvmePassRequest r{};
    r.command.opcode = kNvmeCmdFlush;
    r.command.nsid = ns->id;
    r.queue = kNvmeQueueIo;
    return nvmePassThrough(ns->controller, &r) == 1;
}

bool nvmeSetWriteCache(NvmeNamespace* ns, bool on) {
    NvmeController* c = ns->controller;
    // Without a volatile write cache there is nothing to set. The state is then read back, and the
    // result tells whether the controller is in the requested state, not whether the command
    // succeeded.
    if (c->identify[kNvmeIdCtrlVwc] != 0) nvmeAdmin(c, kNvmeAdminSetFeatures, 0, kNvmeFidWriteCache, on ? 1 : 0, 0, 0);
    u32 dw0 = 0;
    if (getFeature(c, kNvmeFidWriteCache, &dw0) != 0) c->writeCacheOn = dw0 != 0;
    return c->writeCacheOn == on;
}

bool nvmeShutdown(NvmeNamespace* ns) {
    NvmeController* c = ns->controller;
    c->ready = 0;
    // Submission queues go before completion queues, since NVMe does not allow a completion queue
    // to be deleted while a submission queue still uses it. The driver's own host pair is left to
    // the end.
    for (NvmeHostSq* sq = c->hostSqs; sq != nullptr; sq = sq->next)
        if (sq->inUse != 0 && sq != c->hvSq) nvmeReleaseHostSq(ns, sq);
    for (NvmeHostCq* cq = c->hostCqs; cq != nullptr; cq = cq->next)
        if (cq->inUse != 0 && cq != c->hvCq) nvmeReleaseHostCq(ns, cq);
    if (c->hvSq != nullptr && c->hvSq->inUse != 0) nvmeReleaseHostSq(ns, c->hvSq);
    if (c->hvCq != nullptr && c->hvCq->inUse != 0) nvmeReleaseHostCq(ns, c->hvCq);
    NvmeControllerInfo info{};
    nvmeParseController(c->identify, c->cap, &info);
    // Only the shutdown field changes; the enable bit and the entry sizes keep their values. The
    // controller reports in CSTS when it has finished.
    nvmeWrite32(c, kNvmeCc, (nvmeRead32(c, kNvmeCc) & ~kNvmeCcShnMask) | kNvmeCcShnNormal);
    for (u32 waited = 0; waited <= info.shutdownWaitUs; waited += kShutdownPollUs) {
        if ((nvmeRead32(c, kNvmeCsts) & kNvmeCstsShstMask) == kNvmeCstsShstDone) return true;
        delayUs(kShutdownPollUs);
    }
    errSet(kErrDrvStorage, kLocNvmeShutdown, c->pci->key());
    return false;
}

// ---- Controllers ------------------------------------------------------------------------

NvmeController* nvmeGetControllerList() { return gControllers; }

NvmeController* nvmeFindController(const PciDevice* record) {
    for (NvmeController* c = gControllers; c != nullptr; c = c->next)
        if (c->pci == record) return c;
    return nullptr;
}

NvmeNamespace* nvmeFindNamespace(const PciDevice* record, u32 id) {
    NvmeController* c = nvmeFindController(record);
    for (NvmeNamespace* ns = c != nullptr ? c->namespaces : nullptr; ns != nullptr; ns = ns->next)
        if (ns->id == id) return ns;
    return nullptr;
}

// A second call for the same device returns the existing record without touching the controller. A
// null result means that nothing of the attempt is left in the list.
NvmeController* nvmeInitController(PciDevice* record) {
    if (NvmeController* c = nvmeFindController(record)) return c;
    auto* c = static_cast<NvmeController*>(calloc(1, sizeof(NvmeController)));
    if (c == nullptr) {
        errSet(kErrNotEnoughMemory, kLocNvmeMemory, sizeof(NvmeController));
        return nullptr;
    }
    c->pci = record;
    c->registers = record->barValue[kBar0] & kBarAddressMask;
    c->barSize = record->barSize[kBar0];
    c->passLock = kLockFree;
    c->recordLock = kLockFree;
    c->next = gControllers;
    gControllers = c;
    if (bringUp(c) == 0) return c;
    // Read before release, whose own steps may set another error and hide the cause.
    const u32 error = errGetLast();
    release(c);
    if (error != 0) errSet(error, kLocNvmeLoad, record->key());
    return nullptr;
}

bool nvmeLoadController(PciDevice* record) {
    // A device already marked as driven is accepted as it is, so repeated loading is harmless.
    if ((record->flags & kPciFlagHypervisorDriven) != 0) return true;
    const u32 bar = record->barValue[kBar0] & kBarAddressMask;
    if (bar < kBarLowest || record->barSize[kBar0] == 0 || record->barSize[kBar0] > kBarSizeLimit) {
        errSet(kErrDrvStorage, kLocNvmeBar, record->key());
        return false;
    }
    if (nvmeInitController(record) == nullptr) {
        logPrint(0, "Error: Failed to load driver for NVME controller %3u/%02u/%u\n", record->bus, record->device,
                 record->function);
        errSet(kErrDrvStorage, kLocNvmeLoad, record->key());
        // The marking below follows directly, so this path relies on sysStopCpu not returning.
        sysStopCpu();
    }
    record->flags |= kPciFlagHypervisorDriven;
    return true;
}

bool nvmeUnloadController(PciDevice* record) {
    NvmeController* c = nvmeFindController(record);
    if (c == nullptr) {
        errSet(kErrDrvStorage, kLocNvmeUnload, record->key());
        return false;
    }
    // Disabled here before release, which disables again only if it still finds the enable bit
    // set.
    nvmeWrite32(c, kNvmeCc, nvmeRead32(c, kNvmeCc) & ~kNvmeCcEnable);
    waitReady(c, false);
    release(c);
    return true;
}

// Register accesses go through c->registers as physical addresses, so the window is mapped to
// itself, and uncached because reads must reach the device.
void nvmeMapControllerBars() {
    for (NvmeController* c = gControllers; c != nullptr; c = c->next) {
        const u64 bar = c->pci->barValue[kBar0] & kBarAddressMask;
        memMapIdentityUncached(bar, c->barSize);
        c->registers = bar;
    }
}

bool nvmeGetControllerBar(u32 n, u64* base, u32* size) {
    // n counts down with each record, so index 0 is the controller initialised last. The reported
    // size is limited to 8192 bytes even when the BAR is larger.
    for (NvmeController* c = gControllers; c != nullptr; c = c->next, --n) {
        if (n != 0) continue;
        *base = c->pci->barValue[kBar0] & kBarAddressMask;
        *size = c->barSize < kListedBarCap ? c->barSize : kListedBarCap;
        return true;
    }
    return false;
}

PciDevice* nvmeGetControllerDevice(u32 n) {
    for (NvmeController* c = gControllers; c != nullptr; c = c->next, --n)
        if (n == 0) return c->pci;
    return nullptr;
}

// On entry count holds the room in both arrays, on return the number of areas written. Areas with
// base or size 0 are left out, and those beyond the room are dropped without a sign to the caller.
u32 nvmeGetHvDmaRegions(const PciDevice* record, u64* bases, u64* sizes, u32* count) {
    const u32 room = *count;
    u32 n = 0;
    const auto add = [&](u64 base, u64 size) {
        if (base == 0 || size == 0 || n >= room) return;
        bases[n] = base;
        sizes[n] = size;
        ++n;
    };
    // A driven controller reaches every area the driver gave it.
    if (const NvmeController* c = nvmeFindController(record)) {
        add(c->queueBlock, kNvmeQueueBlockBytes);
        add(c->sqPool, c->sqPoolSize);
        add(c->cqPool, c->cqPoolSize);
        add(c->prpPool, static_cast<u64>(c->prpPageCount) * kNvmePageBytes);
        add(c->hmbList, kNvmePageBytes);
        add(c->hmbAddress, c->hmbSize);
        return *count = n;
    }
    // Without a driver record the controller's own registers are asked for its admin queues; a BAR
    // below kBarLowest has no registers to read and gives no areas.
    const u64 bar = record->barValue[kBar0] & kBarAddressMask;
    if (bar < kBarLowest) return *count = 0;
    add(static_cast<u64>(hwPhysRead32(bar + kNvmeAsq + 4)) << 32 | hwPhysRead32(bar + kNvmeAsq), kNvmePageBytes);
    add(hwPhysRead32(bar + kNvmeAcq), kNvmePageBytes);
    return *count = n;
}

// ---- Listing --------------------------------------------------------------------------

void nvmeListController(PciDevice* record) {
    logPrintNoScreen("NVMe (%d/%d/%d) (Vendor:0x%04X Device:0x%04X)", record->bus, record->device, record->function,
                     record->vendorId(), record->deviceId());
    const DriveRecord* drive = nullptr;
    // Takes the first drive of this controller that names a namespace the driver knows. The search
    // stops at a match through the drive == nullptr condition.
    for (const DriveRecord* d = drvGetList(); d != nullptr && drive == nullptr; d = d->next)
        if (d->controller == record && d->kind == kDrvKindNvme && nvmeFindNamespace(record, d->unit) != nullptr &&
            d->nvmeDevice != nullptr)
            drive = d;
    if (drive == nullptr) {
        logPrintNoScreen(" - no drive sharing configured\n");
        return;
    }
    // Cannot be null here: the drive was accepted only after nvmeFindNamespace found its namespace
    // through this same record.
    const NvmeController* c = nvmeFindController(record);
    logPrintNoScreen(" - Write Cache: %s\n", c->writeCacheOn ? "enabled" : "disabled");
    if (drive->rawAccess != 0) {
        logPrintNoScreen("    Raw disk access for OS%u\n", drive->owner);
        return;
    }
    logPrintNoScreen("    Drive assignment for namespace %u (%s):\n", drive->unit, drive->hasGpt != 0 ? "GPT" : "MBR");
    logPrintNoScreen("      Partition | OS | Start Sector |   End Sector | Type\n");
    printRows(drive);
}

void nvmeHostResetForTests() {
    while (gControllers != nullptr) release(gControllers);
}
