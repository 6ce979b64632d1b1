/*
 * Presents a virtual NVMe controller with one namespace to an OS, backed by a namespace of the
 * host driver. Register writes arrive in nvmeVirtDevProcess: CC builds or tears down the queues,
 * and a submission doorbell makes runSq fetch entries from guest memory and hand them to
 * nvmeVirtDevAdmin (queue 0) or executeIo. Reads, writes and range lists are checked against the
 * OS's memory and its part of the drive before submitGuest sends them on. Completions return
 * through hostCompletion and hostNotify, which also restarts submission queues that found the host
 * queue full. The device's sqs and cqs arrays, indexed by queue id, own the guest queue records.
 */
#include "storage/vnvme/vnvme_controller.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "storage/drive_config.h"
#include "storage/guest_transfer.h"
#include "storage/partition_table.h"

namespace {

constexpr u32 kLocVnvmeDevice = 0x0C37A001;
constexpr u32 kLocVnvmeQueue = 0x0C37A002;
constexpr u32 kLocVnvmeDrive = 0x0C37A003;

// Register image offsets besides those of the host driver.
constexpr u32 kRegCapHigh = 0x04;
constexpr u32 kRegIntms = 0x0C;
constexpr u32 kRegIntmc = 0x10;
constexpr u32 kRegAsqHigh = 0x2C;
constexpr u32 kRegAcqHigh = 0x34;
constexpr u32 kRegCmbloc = 0x38;
constexpr u32 kRegCmbsz = 0x3C;
constexpr u32 kRegBpinfo = 0x40;

// MQES counts from zero, so the largest queue is reported as one less than its number of entries.
constexpr u64 kCapMqesLimit = kVnvmeMaxQueueEntries - 1;
// Tells the guest that queues must be physically contiguous; createSq and createCq refuse a queue
// without the contiguous flag.
constexpr u64 kCapCqr = 1ull << 16;
constexpr u64 kCapAmsVendor = 1ull << 17;
// CAP.TO counts in units of 500 ms, so 10 means 5 seconds.
constexpr u64 kCapTimeout5s = 10ull << kNvmeCapToShift;
constexpr u64 kCapCssNvm = kNvmeCapCssNvm << kNvmeCapCssShift;
constexpr u32 kCapMpsmaxShift = 52;
// 4 KB pages only: the host side translates guest PRPs in 4 KB pages, so a
// larger guest page would be cut where the guest did not mean it.
constexpr u64 kMpsMax = 0;
constexpr u64 kCapMpsmax = kMpsMax << kCapMpsmaxShift;
// The major version stands in the upper 16 bits: this is NVMe 1.0, given both in VS and in
// Identify Controller.
constexpr u32 kVersion = 0x00010000;

constexpr u32 kCcMpsShift = 7;
constexpr u32 kCcMpsMask = 0xF;
constexpr u32 kCcIosqesShift = 16;
constexpr u32 kCcIocqesShift = 20;
constexpr u32 kCcEntrySizeMask = 0xF;
constexpr u32 kCstsCfs = 1u << 1;
// Both admin queue sizes in AQA are 12 bits wide and count from zero: submission in the low half,
// completion from bit 16.
constexpr u32 kAqaSizeMask = 0xFFF;
constexpr u32 kAqaCqShift = 16;
constexpr u32 kPageShiftBase = 12;
constexpr u32 kQueueIdMask = 0xFFFF;
constexpr u32 kLogIdMask = 0xFF;
constexpr u32 kLogNumdlShift = 16;
constexpr u32 kLogDwordBytes = 4;
constexpr u32 kFidMask = 0xFF;
constexpr u32 kFidArbitration = 0x01;
constexpr u32 kFidAsyncEvents = 0x0B;
constexpr u32 kCoalescingTimeShift = 8;
constexpr u32 kByteMask = 0xFF;
constexpr u8 kAdminLastOpcode = 0x0A;
constexpr u8 kLogFirst = 1, kLogLast = 3;
constexpr u16 kLockBudget = 100;
constexpr u32 kAllOnes = 0xFFFFFFFFu;
// Room for one view with disk sectors before and after it. executeRead still refuses a plan with
// two disk pieces.
constexpr u32 kPlanPieces = 3;
constexpr u32 kRunnerPasses = 4;

// Identify Controller bytes the guest sees.
constexpr u32 kIdVid = 0, kIdSsvid = 2, kIdSerial = 4, kIdSerialEnd = 72;  // serial, model, firmware
constexpr u32 kIdRab = 72, kIdOui = 73, kIdOuiEnd = 76, kIdMdts = 77, kIdVer = 80;
constexpr u32 kIdRange112 = 112, kIdRange112End = 128;
constexpr u32 kIdAcl = 260, kIdAerl = 261, kIdLpa = 263, kIdTemps = 266, kIdTempsEnd = 270;
constexpr u32 kIdSqes = 512, kIdCqes = 513, kIdNn = 516, kIdOncs = 520;
constexpr u32 kIdPsd0 = 2048, kIdPsd0End = 2080;
constexpr u8 kRab = 2, kAcl = 3, kSqes = 0x66, kCqes = 0x44;
constexpr u8 kOncsCompareDsm = 0x05;
constexpr u8 kAerlBit0 = 0x01;
// Identify Namespace: NSFEAT..DPS, and the LBA format table.
constexpr u32 kNsFeatures = 24, kNsFeaturesEnd = 30, kNsLbaf0 = 128, kNsLbafEnd = 192;
constexpr u32 kLbafLbadsByte = 2;
constexpr u8 kLbads512 = 9;

u32 self() { return cpuGetApicId(); }
u32 cpuOf(u32 cpu) { return cpu == kVnvmeCallingCpu ? self() : cpu; }
u64 lesser64(u64 a, u64 b) { return a < b ? a : b; }
// The shift binds tighter than the mask. CC holds the entry sizes as powers of two: 0x00460001
// gives 6 here (64 bytes) and 4 in ioCqes (16 bytes).
u32 ioSqes(const NvmeVirtDev* d) { return d->cc >> kCcIosqesShift & kCcEntrySizeMask; }
u32 ioCqes(const NvmeVirtDev* d) { return d->cc >> kCcIocqesShift & kCcEntrySizeMask; }
u16 capMqes(const NvmeVirtDev* d) { return static_cast<u16>(d->cap & kNvmeCapMqesMask); }

// memcpy, because the destination is a place in a byte array with no promise of alignment.
void put16(u8* at, u16 v) { memcpy(at, &v, sizeof v); }
void put32(u8* at, u32 v) { memcpy(at, &v, sizeof v); }

// The OS's own memory outside read-only windows: gmWritable alone says
// nothing of whose memory it is.
bool ownWritable(const GuestMemory* gm, u64 at, u64 bytes) {
    return gmContains(gm, at, bytes) && gmWritable(gm, at, bytes);
}

// Queue memory: writable memory of the OS, in one range or two adjacent.
bool queueMemoryOk(const NvmeVirtDev* d, u64 base, u32 entries, u32 entryBytes) {
    // Multiplied in 64 bits; the next line refuses a base so high that its end would wrap past
    // zero and look like a small address.
    const u64 bytes = static_cast<u64>(entries) * entryBytes;
    if (base == 0 || base + bytes < base) return false;
    return ownWritable(d->memory, base, bytes);
}

// Walks the PRPs of a transfer of length bytes in the guest's page size:
// visit(guest address, bytes, offset in the transfer, list slot it came
// from or 0). False on a malformed PRP, a failed read of a list entry or a
// refusing visitor.
template <typename Visit>
bool walkPrps(const NvmeVirtDev* d, u64 prp1, u64 prp2, u32 length, Visit visit) {
    const u64 page = d->pageBytes;
    const u64 mask = page - 1;
    // pageBytes is zero until enable has set it, so a walk before that fails here instead of
    // computing with an empty page.
    if (prp1 == 0 || length == 0 || page == 0) return false;
    // PRP1 may start inside a page and covers only the rest of it. With 4 KB pages, prp1 0x10200
    // and length 0x2000, the first piece is 0xE00 bytes and 0x1200 remain, which is more than a
    // page, so prp2 is then read as a list.
    const u32 first = static_cast<u32>(lesser64(length, page - (prp1 & mask)));
    if (!visit(prp1, first, 0u, 0ull)) return false;
    u32 offset = first;
    u32 left = length - first;
    if (left == 0) return true;
    // With at most a page left, prp2 is the data page itself and must be page aligned; its slot is
    // given as 0 because it comes from no list.
    if (left <= page) return prp2 != 0 && (prp2 & mask) == 0 && visit(prp2, left, offset, 0ull);
    u64 slot = prp2;
    // A list may begin anywhere in a page, but its entries are 8 bytes and must be aligned to
    // that, so an entry never straddles two pages.
    if (slot == 0 || (slot & (sizeof(u64) - 1)) != 0) return false;
    // Each round takes a page or follows a chain: bounded by the length.
    while (left != 0) {
        u64 entry = 0;
        if (gmRead(d->memory, slot, &entry, sizeof entry) != 0) return false;
        // The last slot of a list page holds the next list page when more than one page of data is
        // left, and a data page otherwise. The chain target must be page aligned, so the next slot
        // is the first of its page and a chain cannot lead straight to another chain.
        const bool lastOfPage = ((slot + sizeof(u64)) & mask) == 0;
        if (lastOfPage && left > page) {
            if (entry == 0 || (entry & mask) != 0) return false;
            slot = entry;
            continue;
        }
        if (entry == 0 || (entry & mask) != 0) return false;
        const u32 n = static_cast<u32>(lesser64(left, page));
        if (!visit(entry, n, offset, slot)) return false;
        offset += n;
        left -= n;
        slot += sizeof(u64);
    }
    return true;
}

// Walks the whole transfer before anything is moved, so a bad entry at the end is found while the
// guest's buffer is still untouched. With writable set, each piece must also lie outside the
// read-only windows.
bool prpsOk(const NvmeVirtDev* d, const NvmeSqEntry* c, u32 length, bool writable) {
    return walkPrps(d, c->prp1, c->prp2, length, [&](u64 at, u32 n, u32, u64) {
        return writable ? ownWritable(d->memory, at, n) : gmContains(d->memory, at, n);
    });
}

// Copies bytes into the transfer at offset.
bool copyToPrps(const NvmeVirtDev* d, const NvmeSqEntry* c, u32 length, u32 at, const void* data, u32 bytes) {
    const u8* src = static_cast<const u8*>(data);
    return walkPrps(d, c->prp1, c->prp2, length, [&](u64 guest, u32 n, u32 offset, u64) {
        const u32 end = offset + n;
        // A piece outside the wanted span returns true so that the walk goes on; false would end
        // it as a failure.
        if (end <= at || offset >= at + bytes) return true;
        // The overlap of the piece and the span. Writing 0x400 bytes at 0xC00 over pieces of 0xE00
        // and 0x1000 bytes gives 0xC00 to 0xE00 in the first and 0xE00 to 0x1000 in the second.
        const u32 from = at > offset ? at : offset;
        const u32 to = at + bytes < end ? at + bytes : end;
        return gmWrite(d->memory, guest + (from - offset), src + (from - at), to - from) == 0;
    });
}

// ---- Queues ----

void freeSq(NvmeVirtDev* d, NvmeVirtSq* sq) {
    NvmeVirtCq* cq = sq->cqId <= d->cqLimit ? d->cqs[sq->cqId] : nullptr;
    if (cq != nullptr && cq->sqUsers != 0) --cq->sqUsers;
    d->sqs[sq->id] = nullptr;
    free(sq);
}

// The caller must have checked that id is within cqLimit and that the slot is empty, since the
// slot is simply overwritten. The record belongs to the device from here on.
NvmeVirtCq* makeCq(NvmeVirtDev* d, u16 id, u64 base, u16 sizeMinus1) {
    auto* cq = static_cast<NvmeVirtCq*>(calloc(1, sizeof(NvmeVirtCq)));
    if (cq == nullptr) {
        errSet(kErrNotEnoughMemory, kLocVnvmeQueue, sizeof(NvmeVirtCq));
        return nullptr;
    }
    cq->id = id;
    cq->base = base;
    cq->sizeMinus1 = sizeMinus1;
    // The first round posts entries with phase 1, which the guest can tell from the zeroes it put
    // in the queue memory beforehand.
    cq->phase = 1;
    cq->lock = kLockFree;
    cq->dev = d;
    d->cqs[id] = cq;
    return cq;
}

// The completion queue cqId must already exist: its user count is raised without a check. That
// count keeps deleteCq from removing a queue that a submission queue still names.
NvmeVirtSq* makeSq(NvmeVirtDev* d, u16 id, u64 base, u16 sizeMinus1, u16 cqId) {
    auto* sq = static_cast<NvmeVirtSq*>(calloc(1, sizeof(NvmeVirtSq)));
    if (sq == nullptr) {
        errSet(kErrNotEnoughMemory, kLocVnvmeQueue, sizeof(NvmeVirtSq));
        return nullptr;
    }
    sq->id = id;
    sq->base = base;
    sq->sizeMinus1 = sizeMinus1;
    sq->cqId = cqId;
    sq->dev = d;
    d->sqs[id] = sq;
    ++d->cqs[cqId]->sqUsers;
    return sq;
}

void runSq(NvmeVirtDev* d, NvmeVirtSq* sq, u32 cpu);

// The host queue's routines: each host entry posted into the guest queue,
// then one signal, then the commands that waited for room in the host queue.
void hostCompletion(void* user, u16 cid, u8 status, u32 dw0) {
    auto* cq = static_cast<NvmeVirtCq*>(user);
    // No signal for the single entry: hostNotify follows once for the batch, so the guest gets one
    // interrupt for several completions.
    nvmeVirtDevSetCompletionQueueEntry(cq->dev, cq, cid, status, dw0, kVnvmeCallingCpu, false);
}

void hostNotify(void* user, u32 cpu) {
    auto* cq = static_cast<NvmeVirtCq*>(user);
    NvmeVirtDev* d = cq->dev;
    if (cq->interruptsOn != 0 && d->signal != nullptr) {
        ++cq->interrupts;
        d->signal(d->context, cq->vector, cpu);
    }
    // Starts at 1 because admin commands never wait for room in a host queue. The waiting mark was
    // left by runEntries, which clears it again when it starts over.
    for (u32 i = 1; i <= d->sqLimit; ++i) {
        NvmeVirtSq* sq = d->sqs[i];
        if (sq != nullptr && sq->waiting != 0 && sq->cqId == cq->id) runSq(d, sq, cpu);
    }
}

// ---- Admin commands ----

u8 deleteSq(NvmeVirtDev* d, u32 id) {
    // Queue 0 cannot be deleted by a command; the admin pair goes only when
    // nvmeVirtDevDeleteQueues takes down the whole set.
    if (id == 0 || id > d->sqLimit || d->sqs[id] == nullptr) return kVnvmeStatusInvalidField;
    NvmeVirtSq* sq = d->sqs[id];
    // A host queue the controller still holds keeps the guest's record: the
    // guest may try again, and the queue is never lent twice.
    if (sq->host != nullptr && !d->ns->ops->releaseHostSq(d->ns, sq->host)) return kVnvmeStatusInvalidField;
    freeSq(d, sq);
    return kVnvmeStatusOk;
}

u8 deleteCq(NvmeVirtDev* d, u32 id) {
    if (id == 0 || id > d->cqLimit || d->cqs[id] == nullptr) return kVnvmeStatusInvalidField;
    NvmeVirtCq* cq = d->cqs[id];
    // executeIo uses the completion queue of its submission queue without a null check, so a queue
    // with users must stay.
    if (cq->sqUsers != 0) return kVnvmeStatusInvalidField;
    if (cq->host != nullptr && !d->ns->ops->releaseHostCq(d->ns, cq->host)) return kVnvmeStatusInvalidField;
    d->cqs[id] = nullptr;
    free(cq);
    return kVnvmeStatusOk;
}

u8 createSq(NvmeVirtDev* d, const NvmeSqEntry* c, u32 cpu) {
    // The low half of cdw10 is the queue id and the high half the size counted from zero:
    // 0x003F0001 asks for queue 1 with 64 entries, which is 4096 bytes of guest memory at 64 bytes
    // each.
    const u32 id = c->cdw10 & kQueueIdMask;
    const u32 size = c->cdw10 >> kNvmeQueueSizeShift;
    const u32 cqId = c->cdw11 >> kNvmeSqCqidShift;
    if (ioSqes(d) != kVnvmeIoSqes) return kVnvmeStatusInvalidField;
    if (id == 0 || id > d->sqLimit || d->sqs[id] != nullptr) return kVnvmeStatusInvalidField;
    if (cqId == 0 || cqId > d->cqLimit || d->cqs[cqId] == nullptr) return kVnvmeStatusInvalidField;
    // A size of 0 would be a queue of one entry, which could never hold anything, since head equal
    // to tail means empty.
    if (size == 0 || size > capMqes(d) || (c->cdw11 & kNvmeQueueContiguous) == 0) return kVnvmeStatusInvalidField;
    if (!queueMemoryOk(d, c->prp1, size + 1, kNvmeSqEntryBytes)) return kVnvmeStatusInvalidField;
    NvmeVirtSq* sq = makeSq(d, static_cast<u16>(id), c->prp1, static_cast<u16>(size), static_cast<u16>(cqId));
    if (sq == nullptr) return kVnvmeStatusInvalidField;
    // The guest's record comes first, so a failure in either step leaves nothing behind: without a
    // host queue, freeSq takes the record and the user count back.
    sq->host = d->ns->ops->createHostSq(d->ns, d->os, cpu, id, cqId);
    if (sq->host == nullptr) {
        freeSq(d, sq);
        return kVnvmeStatusInvalidField;
    }
    return kVnvmeStatusOk;
}

u8 createCq(NvmeVirtDev* d, const NvmeSqEntry* c, u32 cpu) {
    const u32 id = c->cdw10 & kQueueIdMask;
    const u32 size = c->cdw10 >> kNvmeQueueSizeShift;
    const bool ien = (c->cdw11 & kNvmeCqInterrupts) != 0;
    // With interrupts off the vector field is ignored and 0 is stored; interruptsOn then keeps the
    // signal from being sent.
    const u32 vector = ien ? c->cdw11 >> kNvmeCqVectorShift : 0;
    if (ioCqes(d) != kVnvmeIoCqes) return kVnvmeStatusInvalidField;
    if (id == 0 || id > d->cqLimit || d->cqs[id] != nullptr) return kVnvmeStatusInvalidField;
    if (size == 0 || size > capMqes(d) || (c->cdw11 & kNvmeQueueContiguous) == 0) return kVnvmeStatusInvalidField;
    // The MSI-X table has as many entries as the host grants guest queues.
    u32 vectors = 0;
    nvmeVirtDevGetVectorCount(d, &vectors);
    if (ien && vector >= vectors) return kVnvmeStatusInvalidField;
    if (!queueMemoryOk(d, c->prp1, size + 1, kNvmeCqEntryBytes)) return kVnvmeStatusInvalidField;
    // The host queue's interrupt should arrive at the CPU that the guest's vector points to. With
    // interrupts off, or without the callback, the CPU that issued the command is used.
    const u32 target = ien && d->targetCpu != nullptr ? d->targetCpu(d->context, vector, cpu) : cpu;
    NvmeVirtCq* cq = makeCq(d, static_cast<u16>(id), c->prp1, static_cast<u16>(size));
    if (cq == nullptr) return kVnvmeStatusInvalidField;
    cq->interruptsOn = ien ? 1 : 0;
    cq->vector = static_cast<u16>(vector);
    cq->host = d->ns->ops->createHostCq(d->ns, d->os, target, id, ien && vector != 0);
    if (cq->host == nullptr) {
        // Undone by hand, since no submission queue can name this queue yet.
        d->cqs[id] = nullptr;
        free(cq);
        return kVnvmeStatusInvalidField;
    }
    // Links the host queue back to the guest's: hostCompletion and hostNotify get this pointer as
    // their user argument and find the device through it.
    cq->host->user = cq;
    cq->host->completion = hostCompletion;
    cq->host->notify = hostNotify;
    return kVnvmeStatusOk;
}

// The answer counts from zero, with completion queues in the high half and submission queues in
// the low one: limits of 4 and 4 give 3 and 3. A limit of 0 also answers 0, as the format has no
// way to say none.
u32 queueCountAnswer(const NvmeVirtDev* d) {
    const u32 sqs = d->sqLimit != 0 ? d->sqLimit - 1 : 0;
    const u32 cqs = d->cqLimit != 0 ? d->cqLimit - 1 : 0;
    return cqs << kNvmeQueueSizeShift | sqs;
}

// ---- I/O commands ----

void place(NvmeVirtDev* d, NvmeVirtSq* sq, NvmeVirtCq* cq, const NvmeSqEntry* c, u32 cpu, u32* result) {
    *result = d->ns->ops->submitGuest(d->ns, sq->host, c, d->os);
    if (*result == 1) nvmeVirtDevSetCompletionQueueEntry(d, cq, c->cid, kVnvmeStatusOk, 0, cpu, true);
    else if (*result == 0) nvmeVirtDevSetCompletionQueueEntry(d, cq, c->cid, kVnvmeStatusInvalidField, 0, cpu, true);
}

// The rest of a partly served read as a command of its own: its part of the
// guest's buffer named by the guest's own PRP entries (the host checks and
// translates them again).
bool buildRest(const NvmeVirtDev* d, const NvmeSqEntry* c, u32 length, const DrvReadPiece& disk, u64 slba,
               NvmeSqEntry* out) {
    // Byte offset of the disk piece in the transfer. With 512-byte sectors, a read of 16 sectors
    // from 100 whose disk piece is 108 to 115 gives at 4096 and bytes 4096.
    const u32 at = static_cast<u32>(disk.lba - slba) * kVnvmeSectorBytes;
    const u32 bytes = disk.count * kVnvmeSectorBytes;
    u64 prp1 = 0, next = 0, nextSlot = 0;
    u32 firstLen = 0;
    bool found = false, haveNext = false;
    const bool ok = walkPrps(d, c->prp1, c->prp2, length, [&](u64 guest, u32 n, u32 offset, u64 slot) {
        // Finds the piece in which the disk part begins and how many bytes that piece still offers
        // from there; the piece after it supplies PRP2 if more is needed.
        if (!found && at >= offset && at < offset + n) {
            found = true;
            prp1 = guest + (at - offset);
            firstLen = offset + n - at;
        } else if (found && !haveNext) {
            haveNext = true;
            next = guest;
            nextSlot = slot;
        }
        return true;
    });
    if (!ok || !found) return false;
    *out = *c;
    // The new command keeps the guest's cid and flags, so its completion answers the original one.
    // Only the start, the count (again from zero) and the PRPs change.
    out->cdw10 = static_cast<u32>(disk.lba);
    out->cdw11 = static_cast<u32>(disk.lba >> 32);
    out->cdw12 = (c->cdw12 & ~kNvmeRwCountMask) | (disk.count - 1);
    out->prp1 = prp1;
    out->prp2 = 0;
    // In a page-aligned buffer, a disk part of 4096 bytes at offset 4096 fills exactly one page:
    // prp1 is enough and prp2 stays 0.
    if (bytes <= firstLen) return true;
    if (!haveNext) return false;
    // What is left after the first piece fits in one page, so PRP2 names that page directly. For
    // more than a page it must name a list, and the guest's own list is used from the slot where
    // the next page stands.
    if (bytes - firstLen <= d->pageBytes) {
        out->prp2 = next;
        return true;
    }
    if (nextSlot == 0) return false;
    out->prp2 = nextSlot;
    return true;
}

// A read: the view's sectors copied into the guest's buffer, the disk's
// part read by the controller. False: the host queue is full, try later.
bool executeRead(NvmeVirtDev* d, NvmeVirtSq* sq, NvmeVirtCq* cq, const NvmeSqEntry* c, u32 cpu) {
    // The count field is one less than the number of sectors, so 0 reads one sector.
    const u32 count = (c->cdw12 & kNvmeRwCountMask) + 1;
    const u64 slba = static_cast<u64>(c->cdw11) << 32 | c->cdw10;
    const u32 length = count * kVnvmeSectorBytes;
    // Posts the failure and returns true: the command is finished, and false would make runEntries
    // take it again.
    const auto fail = [&]() {
        nvmeVirtDevSetCompletionQueueEntry(d, cq, c->cid, kVnvmeStatusInvalidField, 0, cpu, true);
        return true;
    };
    // The buffer must be writable, for the view's sectors and the device's data both land in it.
    if (!prpsOk(d, c, length, true)) return fail();
    DrvReadPiece pieces[kPlanPieces] = {};
    const u32 n = drvPlanRead(d->drive, d->os, slba, count, pieces, kPlanPieces);
    if (n == kDrvPlanRefused || n == 0 || n > kPlanPieces) return fail();
    u32 diskPieces = 0;
    const DrvReadPiece* disk = nullptr;
    for (u32 i = 0; i < n; ++i)
        if (pieces[i].fromView == 0) {
            ++diskPieces;
            disk = &pieces[i];
        }
    u32 result = 0;
    // Nothing comes from the view, so the guest's command goes out unchanged and the spare is not
    // needed.
    if (n == 1 && diskPieces == 1) {
        place(d, sq, cq, c, cpu, &result);
        return result != kNvmeSubmitFull;
    }
    // One disk run at most: a read with the OS's own data on both sides of
    // the view would need two commands and is refused, never half-answered.
    if (diskPieces > 1) return fail();
    // There is one spare entry per completion queue. It stays taken until an entry with its cid is
    // posted, so a second partly served read in the meantime is refused.
    if (disk != nullptr && cq->spareInUse != 0) return fail();
    // The view's sectors are copied before the disk command goes out; otherwise its completion
    // could reach the guest while part of the buffer was still old.
    for (u32 i = 0; i < n; ++i) {
        if (pieces[i].fromView == 0) continue;
        for (u32 s = 0; s < pieces[i].count; ++s) {
            const u64 lba = pieces[i].lba + s;
            const u8* sector = drvGetSubstituteSector(d->drive, d->os, lba);
            const u32 at = static_cast<u32>(lba - slba) * kVnvmeSectorBytes;
            if (!copyToPrps(d, c, length, at, sector, kVnvmeSectorBytes)) return fail();
        }
    }
    // The view covered the whole range, so no host command exists and the completion is posted
    // here.
    if (disk == nullptr) {
        nvmeVirtDevSetCompletionQueueEntry(d, cq, c->cid, kVnvmeStatusOk, 0, cpu, true);
        return true;
    }
    if (!buildRest(d, c, length, *disk, slba, &cq->spare)) return fail();
    // Marked before submitting, because the completion that clears the mark may be posted from
    // within place.
    cq->spareInUse = 1;
    place(d, sq, cq, &cq->spare, cpu, &result);
    if (result == kNvmeSubmitFull) {
        // Served again from the start when the host queue has room.
        cq->spareInUse = 0;
        return false;
    }
    return true;
}

// One I/O command; false when it must wait for room in the host queue.
bool executeIo(NvmeVirtDev* d, NvmeVirtSq* sq, const NvmeSqEntry* c, u32 cpu) {
    NvmeVirtCq* cq = d->cqs[sq->cqId];
    const u32 count = (c->cdw12 & kNvmeRwCountMask) + 1;
    const u64 slba = static_cast<u64>(c->cdw11) << 32 | c->cdw10;
    u32 result = 0;
    const auto status = [&](u8 s) {
        nvmeVirtDevSetCompletionQueueEntry(d, cq, c->cid, s, 0, cpu, true);
        return true;
    };
    switch (c->opcode) {
    case kNvmeCmdFlush: break;
    case kNvmeCmdWrite:
        // A write takes data out of guest memory, so the pages need only belong to the OS and may
        // be read-only.
        if (!prpsOk(d, c, count * kVnvmeSectorBytes, false)) return status(kVnvmeStatusInvalidField);
        // The end of the range is inclusive: 8 sectors from 100 are checked as 100 to 107. A
        // refused write is logged and completed with an error, and nothing reaches the disk.
        if (!drvIsRangeAssigned(d->drive, d->os, slba, slba + count - 1)) {
            drvLogBlockedWrite(d->drive, d->os, slba, slba + count - 1);
            return status(kVnvmeStatusInvalidField);
        }
        break;
    case kNvmeCmdRead: return executeRead(d, sq, cq, c, cpu);
    case kNvmeCmdDsm: {
        // The ranges are checked here and copied again by the host, which
        // sends only its copy to the device.
        const u32 ranges = (c->cdw10 & kNvmeDsmRangesMask) + 1;
        const u32 length = ranges * static_cast<u32>(sizeof(NvmeDsmRange));
        if (!prpsOk(d, c, length, true)) return status(kVnvmeStatusInvalidField);
        for (u32 i = 0; i < ranges; ++i) {
            NvmeDsmRange r{};
            bool got = false;
            const u32 at = i * static_cast<u32>(sizeof r);
            walkPrps(d, c->prp1, c->prp2, length, [&](u64 guest, u32 n, u32 offset, u64) {
                // A range is read only when it lies wholly within one piece. If prp1 starts 8
                // bytes before the end of a page, the first 16-byte range is split, got stays
                // false and the command is refused.
                if (at < offset || at + sizeof r > offset + n) return true;
                got = gmRead(d->memory, guest + (at - offset), &r, sizeof r) == 0;
                return true;
            });
            if (!got) return status(kVnvmeStatusInvalidField);
            // An empty range touches nothing, and its last sector, lba - 1, would make no sense in
            // the check below.
            if (r.blocks == 0) continue;
            // The sum is tested for wrapping first, since a huge lba could otherwise end at a
            // small sector number.
            if (r.lba + r.blocks < r.lba || !drvIsRangeAssigned(d->drive, d->os, r.lba, r.lba + r.blocks - 1))
                return status(kVnvmeStatusInvalidField);
        }
        break;
    }
    default: return status(kVnvmeStatusInvalidField);
    }
    place(d, sq, cq, c, cpu, &result);
    return result != kNvmeSubmitFull;
}

// Takes the entries from head to tail: at most one queue's worth.
void runEntries(NvmeVirtDev* d, NvmeVirtSq* sq, u32 cpu);
void runSq(NvmeVirtDev* d, NvmeVirtSq* sq, u32 cpu) {
    // One runner per queue: a doorbell and a host completion on two CPUs
    // must not take one entry twice; the runner goes round again for the
    // caller it kept out (a bounded number of times).
    if (__atomic_exchange_n(&sq->running, 1u, __ATOMIC_ACQUIRE) != 0) {
        __atomic_store_n(&sq->rerun, 1u, __ATOMIC_RELEASE);
        return;
    }
    for (u32 pass = 0; pass < kRunnerPasses; ++pass) {
        // Cleared before the run, not after it: a caller turned away while entries are being taken
        // sets it again and gets another pass.
        __atomic_store_n(&sq->rerun, 0u, __ATOMIC_RELEASE);
        runEntries(d, sq, cpu);
        if (__atomic_load_n(&sq->rerun, __ATOMIC_ACQUIRE) == 0 || d->sqs[sq->id] != sq) break;
    }
    if (d->sqs[sq->id] == sq) __atomic_store_n(&sq->running, 0u, __ATOMIC_RELEASE);
}

void runEntries(NvmeVirtDev* d, NvmeVirtSq* sq, u32 cpu) {
    // Created queues have 64-byte entries: what their memory check covered.
    const u32 entryBytes = kNvmeSqEntryBytes;
    // Cleared at the start and set again only if the host queue is full, so hostNotify does not
    // restart a queue that has nothing to wait for.
    sq->waiting = 0;
    // The round count bounds the loop to the number of entries even when the guest moves the tail
    // while it runs: with sizeMinus1 3, at most four commands are taken per call.
    for (u32 round = 0; round <= sq->sizeMinus1 && sq->head != sq->tail; ++round) {
        NvmeSqEntry c{};
        if (gmRead(d->memory, sq->base + static_cast<u64>(sq->head) * entryBytes, &c, sizeof c) != 0) return;
        if (sq->id == 0) {
            // Advanced before the command runs so that the completion reports this entry as
            // consumed. With sizeMinus1 3, head goes 2, 3, 0.
            sq->head = static_cast<u16>(sq->head == sq->sizeMinus1 ? 0 : sq->head + 1);
            ++sq->taken;
            u32 dw0 = 0;
            const u8 s = nvmeVirtDevAdmin(d, &c, cpu, &dw0);
            if (d->cqs[0] != nullptr) nvmeVirtDevSetCompletionQueueEntry(d, d->cqs[0], c.cid, s, dw0, cpu, true);
            if (d->sqs[0] != sq) return;  // the command ended the admin queue
            continue;
        }
        // Head moves before the command goes out (its completion reports it),
        // and back when the host queue had no room.
        const u16 was = sq->head;
        sq->head = static_cast<u16>(sq->head == sq->sizeMinus1 ? 0 : sq->head + 1);
        if (!executeIo(d, sq, &c, cpu)) {
            sq->head = was;
            sq->waiting = 1;
            return;
        }
        ++sq->taken;
    }
}

// Checks CC and the admin registers, then builds queue pair 0 from them. A failure may leave the
// completion queue behind; writeCc clears it away with nvmeVirtDevDeleteQueues.
bool enable(NvmeVirtDev* d, u32 v) {
    const u32 mps = v >> kCcMpsShift & kCcMpsMask;
    const u64 mpsMin = d->cap >> kNvmeCapMpsminShift & kNvmeCapMpsminMask;
    // With kMpsMax 0 only page size 0 passes, which is 1 << 12, or 4096 bytes.
    if (mps < mpsMin || mps > kMpsMax) return false;
    const u64 page = 1ull << (kPageShiftBase + mps);
    const u32 asqs = d->aqa & kAqaSizeMask;
    const u32 acqs = d->aqa >> kAqaCqShift & kAqaSizeMask;
    // The admin queues must start on a page boundary: 0x5000 passes with 4 KB pages, while 0x5040
    // is refused.
    if (d->asq == 0 || d->acq == 0 || (d->asq & (page - 1)) != 0 || (d->acq & (page - 1)) != 0) return false;
    if (asqs == 0 || acqs == 0) return false;
    if (!queueMemoryOk(d, d->acq, acqs + 1, kNvmeCqEntryBytes)) return false;
    if (!queueMemoryOk(d, d->asq, asqs + 1, kNvmeSqEntryBytes)) return false;
    // Needed before any command arrives: walkPrps fails as long as pageBytes is 0.
    d->pageBytes = page;
    d->pageShift = kPageShiftBase + mps;
    d->prpEntriesPerPage = static_cast<u32>(page / sizeof(u64));
    NvmeVirtCq* cq = makeCq(d, 0, d->acq, static_cast<u16>(acqs));
    if (cq == nullptr) return false;
    // The admin completion queue always interrupts, on vector 0, which calloc has already set. The
    // admin pair has no host queues, as its commands are carried out here.
    cq->interruptsOn = 1;
    auto* sq = static_cast<NvmeVirtSq*>(calloc(1, sizeof(NvmeVirtSq)));
    if (sq == nullptr) {
        errSet(kErrNotEnoughMemory, kLocVnvmeQueue, sizeof(NvmeVirtSq));
        return false;
    }
    sq->base = d->asq;
    sq->sizeMinus1 = static_cast<u16>(asqs);
    sq->dev = d;
    d->sqs[0] = sq;
    ++cq->sqUsers;
    return true;
}

// Acts on the changes of the enable bit and the shutdown field against the stored CC. Queue
// teardown zeroes the stored value, so branches that need the new one write it afterwards.
void writeCc(NvmeVirtDev* d, u32 v) {
    const bool wasOn = (d->cc & kNvmeCcEnable) != 0;
    const bool on = (v & kNvmeCcEnable) != 0;
    if (on && !wasOn) {
        d->cc = v;
        d->csts = 0;
        if (enable(d, v)) {
            d->csts |= kNvmeCstsReady;
        } else {
            // A failed enable leaves no queues. CC is put back so that the guest reads the enable
            // bit it wrote, and CFS without ready tells it that the controller did not start.
            nvmeVirtDevDeleteQueues(d);
            d->cc = v;
            d->csts = kCstsCfs;
        }
        return;
    }
    if (!on && wasOn) {
        nvmeVirtDevDeleteQueues(d);
        d->csts &= ~(kNvmeCstsReady | kCstsCfs);
    } else if (!on) {
        d->cc = v;
    }
    const u32 shn = v & kNvmeCcShnMask;
    const u32 had = d->cc & kNvmeCcShnMask;
    // A shutdown asked for while the controller is enabled finishes within this register write:
    // the queues are gone and the status already says done when the guest first looks.
    if (shn != 0 && had == 0) {
        nvmeVirtDevDeleteQueues(d);
        d->cc = v;
        d->csts = (d->csts & ~kNvmeCstsShstMask) | kNvmeCstsShstDone;
    } else if (shn == 0 && had != 0) {
        d->cc = v;
        d->csts &= ~kNvmeCstsShstMask;
    }
}

void doorbell(NvmeVirtDev* d, u32 offset, u32 value) {
    // Each queue id has a pair of doorbells within one stride: the quotient is the id, and the
    // remainder tells the completion head from the submission tail. The window plus one stride is
    // thus the tail of submission queue 1.
    const u32 index = (offset - kVnvmeRegisterWindow) / kVnvmeDoorbellStride;
    const bool cqHead = (offset - kVnvmeRegisterWindow) % kVnvmeDoorbellStride == kVnvmeCqHeadDoorbell;
    const u16 v = static_cast<u16>(value & kQueueIdMask);
    if (cqHead) {
        if (index > d->cqLimit || d->cqs[index] == nullptr) return;
        d->cqs[index]->head = v;
        return;
    }
    if (index > d->sqLimit || d->sqs[index] == nullptr) return;
    NvmeVirtSq* sq = d->sqs[index];
    // Head wraps at sizeMinus1 and could never meet a tail beyond it, so such a value is dropped
    // and the old tail stays.
    if (v > sq->sizeMinus1) return;
    sq->tail = v;
    // executeIo uses this completion queue without looking again.
    if (sq->cqId > d->cqLimit || d->cqs[sq->cqId] == nullptr) return;
    runSq(d, sq, self());
}

// The rest of the code calls these operations without null checks, so a namespace that lacks one
// of them is turned away when the device is created.
bool hasSharingOps(const NvmeNamespace* ns) {
    const NvmeNamespaceOps* o = ns->ops;
    return o != nullptr && o->queueLimits != nullptr && o->getInfo != nullptr && o->createHostSq != nullptr &&
           o->createHostCq != nullptr && o->releaseHostSq != nullptr && o->releaseHostCq != nullptr &&
           o->moveCqInterrupt != nullptr && o->submitGuest != nullptr && o->getLogPage != nullptr;
}

// Composes the two Identify pages once, at creation. The controller page starts zeroed, so a host
// field that is not copied here reads as 0 to the guest.
void buildIdentify(NvmeVirtDev* d, const u8* host, const u8* hostNs) {
    u8* id = d->identifyController;
    put16(id + kIdVid, kVnvmeVendor);
    put16(id + kIdSsvid, kVnvmeVendor);
    memcpy(id + kIdSerial, host + kIdSerial, kIdSerialEnd - kIdSerial);
    id[kIdRab] = kRab;
    memcpy(id + kIdOui, host + kIdOui, kIdOuiEnd - kIdOui);
    id[kIdMdts] = host[kIdMdts];
    put32(id + kIdVer, kVersion);
    memcpy(id + kIdRange112, host + kIdRange112, kIdRange112End - kIdRange112);
    id[kIdAcl] = kAcl;
    id[kIdAerl] = host[kIdAerl] & kAerlBit0;
    id[kIdLpa] = 0;
    memcpy(id + kIdTemps, host + kIdTemps, kIdTempsEnd - kIdTemps);
    // Smallest and largest entry size, one in each half: 2^6 or 64 bytes for submission entries
    // and 2^4 or 16 for completion entries, matching what createSq and createCq accept.
    id[kIdSqes] = kSqes;
    id[kIdCqes] = kCqes;
    put32(id + kIdNn, 1);
    id[kIdOncs] = host[kIdOncs] & kOncsCompareDsm;
    memcpy(id + kIdPsd0, host + kIdPsd0, kIdPsd0End - kIdPsd0);
    u8* ns = d->identifyNamespace;
    memcpy(ns, hostNs, kNvmeIdentifyBytes);
    // Clears the number of formats and the format in use as well, which then means one format,
    // number 0: the 512-byte one written below (2^9).
    memset(ns + kNsFeatures, 0, kNsFeaturesEnd - kNsFeatures);
    memset(ns + kNsLbaf0, 0, kNsLbafEnd - kNsLbaf0);
    ns[kNsLbaf0 + kLbafLbadsByte] = kLbads512;
}

}  // namespace

// Carries out one admin command and returns its status; the caller posts the completion with the
// value left in dw0.
u8 nvmeVirtDevAdmin(NvmeVirtDev* d, const NvmeSqEntry* c, u32 cpu, u32* dw0) {
    *dw0 = 0;
    if (c->opcode > kAdminLastOpcode) return kVnvmeStatusInvalidField;
    const u32 fid = c->cdw10 & kFidMask;
    switch (c->opcode) {
    case kNvmeAdminDeleteSq: return deleteSq(d, c->cdw10 & kQueueIdMask);
    case kNvmeAdminCreateSq: return createSq(d, c, cpu);
    case kNvmeAdminGetLogPage: {
        // Only log pages 1 to 3 are passed on to the host driver.
        const u32 log = c->cdw10 & kLogIdMask;
        if (log < kLogFirst || log > kLogLast) return kVnvmeStatusInvalidField;
        // The dword count is split, its high half in cdw11 and its low half in cdw10, and counts
        // from zero: cdw10 0x007F0002 asks for 128 dwords, 512 bytes, of log 2. Computed in 64
        // bits, so the largest count cannot wrap to a small size before the limit is tested.
        const u64 dwords = (static_cast<u64>(c->cdw11 & kQueueIdMask) << kLogNumdlShift | c->cdw10 >> kLogNumdlShift) +
                           1;
        const u64 bytes = dwords * kLogDwordBytes;
        if (bytes > kNvmePassThroughMaxBytes) return kVnvmeStatusInvalidField;
        if (!prpsOk(d, c, static_cast<u32>(bytes), true)) return kVnvmeStatusInvalidField;
        return d->ns->ops->getLogPage(d->ns, c, d->os) ? kVnvmeStatusOk : kVnvmeStatusInvalidField;
    }
    case kNvmeAdminDeleteCq: return deleteCq(d, c->cdw10 & kQueueIdMask);
    case kNvmeAdminCreateCq: return createCq(d, c, cpu);
    case kNvmeAdminIdentify: {
        const u8* data = nullptr;
        const u32 cns = c->cdw10 & kByteMask;
        // The namespace page is given for namespace 1 alone; another page type or number leaves
        // data null and is refused.
        if (cns == kNvmeCnsController) data = d->identifyController;
        else if (cns == kNvmeCnsNamespace && c->nsid == 1) data = d->identifyNamespace;
        if (data == nullptr || !prpsOk(d, c, kNvmeIdentifyBytes, true)) return kVnvmeStatusInvalidField;
        return copyToPrps(d, c, kNvmeIdentifyBytes, 0, data, kNvmeIdentifyBytes) ? kVnvmeStatusOk
                                                                                 : kVnvmeStatusInvalidField;
    }
    case kNvmeAdminSetFeatures:
        // The number of queues the guest asks for is not used: the answer is always the device's
        // own limits, the same as Get Features gives.
        if (fid == kNvmeFidQueueCount) {
            *dw0 = queueCountAnswer(d);
            return kVnvmeStatusOk;
        }
        // Accepted with success, but the values are not kept.
        if (fid == kFidArbitration || fid == kFidAsyncEvents) return kVnvmeStatusOk;
        if (fid == kNvmeFidInterruptCoalescing) {
            // The low byte is the threshold and the next one the time: cdw11 0x0A03 stores 3 and
            // 10.
            d->coalescingThreshold = static_cast<u8>(c->cdw11 & kByteMask);
            d->coalescingTime = static_cast<u8>(c->cdw11 >> kCoalescingTimeShift & kByteMask);
            return kVnvmeStatusOk;
        }
        return kVnvmeStatusInvalidField;
    case kNvmeAdminGetFeatures:
        if (fid != kNvmeFidQueueCount) return kVnvmeStatusInvalidField;
        *dw0 = queueCountAnswer(d);
        return kVnvmeStatusOk;
    default: return kVnvmeStatusInvalidField;
    }
}

NvmeVirtDev* nvmeVirtDevCreateOn(NvmeNamespace* ns, DriveRecord* drive, const GuestMemory* memory, u32 os,
                                 u64 hostCap) {
    // Also catches the nulls nvmeVirtDevCreate may pass when the OS has no access to the drive or
    // the namespace is not found.
    if (ns == nullptr || drive == nullptr || memory == nullptr || !hasSharingOps(ns)) {
        errSet(kErrDrvStorage, kLocVnvmeDrive, os);
        return nullptr;
    }
    auto* d = static_cast<NvmeVirtDev*>(calloc(1, sizeof(NvmeVirtDev)));
    if (d == nullptr) {
        errSet(kErrNotEnoughMemory, kLocVnvmeDevice, sizeof(NvmeVirtDev));
        return nullptr;
    }
    d->ns = ns;
    d->drive = drive;
    d->memory = memory;
    d->os = os;
    d->namespaceCount = 1;
    d->lock = kLockFree;
    const u64 mqes = hostCap & kNvmeCapMqesMask;
    // The smaller of the host's queue size and the limit here. The minimum page size field stays
    // 0, so 4 KB is both the smallest and the largest page.
    d->cap = (mqes < kCapMqesLimit ? mqes : kCapMqesLimit) | kCapCqr | kCapAmsVendor | kCapTimeout5s | kCapCssNvm |
             kCapMpsmax;
    d->vs = kVersion;
    u32 sqs = 0, cqs = 0, offered = 0;
    if (!ns->ops->queueLimits(ns, os, &sqs, &cqs) || !ns->ops->getInfo(ns, kNvmeInfoGuestCqs, &offered)) {
        errSet(kErrDrvStorage, kLocVnvmeDrive, os);
        free(d);
        return nullptr;
    }
    if (offered < sqs + 1 || offered < cqs + 1) sqs = cqs = offered != 0 ? offered - 1 : 0;
    d->sqLimit = sqs;
    d->cqLimit = cqs;
    // One slot more than the limit, because slot 0 is the admin queue and I/O queues use ids 1 to
    // the limit.
    d->sqs = static_cast<NvmeVirtSq**>(calloc(sqs + 1, sizeof(NvmeVirtSq*)));
    d->cqs = static_cast<NvmeVirtCq**>(calloc(cqs + 1, sizeof(NvmeVirtCq*)));
    // One buffer for both host pages: the controller's first and the namespace's right after it.
    // It is needed only until buildIdentify has copied from it.
    auto* host = static_cast<u8*>(calloc(2, kNvmeIdentifyBytes));
    if (d->sqs == nullptr || d->cqs == nullptr || host == nullptr) {
        errSet(kErrNotEnoughMemory, kLocVnvmeDevice, (sqs + cqs + 2) * static_cast<u32>(sizeof(void*)));
        free(host);
        // Works on a half-built device: the teardown skips an array that is null.
        nvmeVirtDevDestroy(d);
        return nullptr;
    }
    if (!ns->ops->getInfo(ns, kNvmeInfoController, host) ||
        !ns->ops->getInfo(ns, kNvmeInfoNamespace, host + kNvmeIdentifyBytes)) {
        errSet(kErrDrvStorage, kLocVnvmeDrive, os);
        free(host);
        nvmeVirtDevDestroy(d);
        return nullptr;
    }
    buildIdentify(d, host, host + kNvmeIdentifyBytes);
    free(host);
    return d;
}

NvmeVirtDev* nvmeVirtDevCreate(const PciDevice* controller, u32 os, u32 capLow, u32 capHigh) {
    // Access is settled first; without a drive for this OS the namespace is not even looked up.
    DriveRecord* drive = drvFindAccessibleDrive(controller, os, 1);
    NvmeNamespace* ns = drive != nullptr ? nvmeFindNamespace(controller, 1) : nullptr;
    NvmeVirtDev* d = nvmeVirtDevCreateOn(ns, drive, ataGuestViewOf(static_cast<u16>(os)), os,
                                         static_cast<u64>(capHigh) << 32 | capLow);
    if (d != nullptr) d->controller = controller;
    return d;
}

void nvmeVirtDevProcess(NvmeVirtDev* d, u32 offset, u32 low, u32 high, u32 width) {
    // Registers and doorbells are reached at 4-byte boundaries; a write anywhere else is dropped.
    if ((offset & (sizeof(u32) - 1)) != 0) return;
    if (offset >= kVnvmeRegisterWindow) {
        doorbell(d, offset, low);
        return;
    }
    const bool wide = width == sizeof(u64);
    switch (offset) {
    // Writing INTMS sets the given bits and INTMC clears them, while zero bits change nothing;
    // both registers read back the same mask.
    case kRegIntms: d->intMask |= low; return;
    case kRegIntmc: d->intMask &= ~low; return;
    case kNvmeCc: writeCc(d, low); return;
    case kNvmeAqa: d->aqa = low; return;
    case kNvmeAsq:
    case kNvmeAcq: {
        // A 4-byte write replaces the low half and keeps the high one, so the guest may write the
        // halves in either order: 0x100000000 followed by a low write of 0x5000 becomes
        // 0x100005000.
        u64* r = offset == kNvmeAsq ? &d->asq : &d->acq;
        *r = wide ? static_cast<u64>(high) << 32 | low : (*r & ~static_cast<u64>(kAllOnes)) | low;
        return;
    }
    case kRegAsqHigh:
    case kRegAcqHigh: {
        if (wide) return;
        u64* r = offset == kRegAsqHigh ? &d->asq : &d->acq;
        *r = (*r & kAllOnes) | static_cast<u64>(low) << 32;
        return;
    }
    default: return;
    }
}

// Misaligned offsets and the doorbells, which cannot be read back, give all ones. Unknown
// registers inside the window give 0.
u64 nvmeVirtDevReadRegister(NvmeVirtDev* d, u32 offset, u32 width) {
    const bool wide = width == sizeof(u64);
    if ((offset & (sizeof(u32) - 1)) != 0 || offset >= kVnvmeRegisterWindow) return ~0ull;
    switch (offset) {
    case kNvmeCap: return wide ? d->cap : (d->cap & kAllOnes);
    case kRegCapHigh: return d->cap >> 32;
    case kNvmeVs: return d->vs;
    case kRegIntms:
    case kRegIntmc: return d->intMask;
    case kNvmeCc: return d->cc;
    case kNvmeCsts: return d->csts;
    case kNvmeAqa: return d->aqa;
    case kNvmeAsq: return wide ? d->asq : (d->asq & kAllOnes);
    case kNvmeAcq: return wide ? d->acq : (d->acq & kAllOnes);
    case kRegAsqHigh: return wide ? ~0ull : d->asq >> 32;
    case kRegAcqHigh: return wide ? ~0ull : d->acq >> 32;
    // Zero here says that there is no controller memory buffer and no boot partition.
    case kRegCmbloc:
    case kRegCmbsz:
    case kRegBpinfo:
    default: return 0;
    }
}

// Posts one entry into the guest's completion queue. Callers pass signal false when an interrupt
// for the whole batch follows.
void nvmeVirtDevSetCompletionQueueEntry(NvmeVirtDev* d, NvmeVirtCq* cq, u16 cid, u8 status, u32 dw0, u32 cpu,
                                        bool signal) {
    const u32 at = cpuOf(cpu);
    // Tail and phase may be changed only by the lock's holder, so without the lock nothing is
    // posted.
    if (lockAcquireTakeover(&cq->lock, at, kLockBudget, nullptr) < kLockTakenOver) return;
    ++cq->posted;
    // The spare entry was submitted under the guest's own cid, so this completion ends its use and
    // frees it for the next partly served read.
    if (cq->spareInUse != 0 && cq->spare.cid == cid) cq->spareInUse = 0;
    const u32 entryBytes = kNvmeCqEntryBytes;
    const NvmeVirtSq* sq = nullptr;
    for (u32 i = 0; i <= d->sqLimit && sq == nullptr; ++i)
        if (d->sqs[i] != nullptr && d->sqs[i]->cqId == cq->id) sq = d->sqs[i];
    NvmeCqEntry e{};
    e.dw0 = dw0;
    e.sqHead = sq != nullptr ? sq->head : 0;
    e.sqId = sq != nullptr ? sq->id : 0;
    e.cid = cid;
    e.status = static_cast<u16>((cq->phase != 0 ? kNvmeCqPhase : 0) | static_cast<u16>(status) << kNvmeCqScShift);
    // A queue the guest moved out of its memory gets nothing written.
    gmWrite(d->memory, cq->base + static_cast<u64>(cq->tail) * entryBytes, &e, sizeof e);
    // The phase flips at each wrap, which lets the guest tell new entries from those of the last
    // round: with sizeMinus1 3, four entries carry phase 1, the next four 0.
    if (cq->tail == cq->sizeMinus1) {
        cq->tail = 0;
        cq->phase ^= 1;
    } else {
        ++cq->tail;
    }
    lockReleaseOwner(&cq->lock, at);
    // The signal comes after the entry is written, so the guest finds it when it looks, and after
    // the release, so the callback does not run with the queue locked.
    if (signal && cq->interruptsOn != 0 && d->signal != nullptr) {
        ++cq->interrupts;
        d->signal(d->context, cq->vector, at);
    }
}

// Either callback may be null: without signal no interrupt is sent, and without targetCpu createCq
// uses the calling CPU.
void nvmeVirtDevSetCallbacks(NvmeVirtDev* d, NvmeVirtSignal signal, NvmeVirtTargetCpu targetCpu, void* context) {
    d->signal = signal;
    d->targetCpu = targetCpu;
    d->context = context;
}

// The count is set to 1 before anything can fail. createCq relies on this, as it ignores the
// result: after an error only vector 0 is accepted.
u32 nvmeVirtDevGetVectorCount(NvmeVirtDev* d, u32* count) {
    *count = 1;
    if (d->drive == nullptr) return 0;
    u32 offered = 0;
    if (!d->ns->ops->getInfo(d->ns, kNvmeInfoGuestCqs, &offered)) return kErrDrvStorage;
    *count = offered != 0 ? offered : 1;
    return 0;
}

// Moves the host interrupt of the first queue that uses the vector. A vector without such a queue
// counts as success, since there is nothing to move; the admin queue is left out because it has no
// host queue.
u32 nvmeVirtDevMoveVector(NvmeVirtDev* d, u32 vector, u32 cpu) {
    for (u32 i = 1; i <= d->cqLimit; ++i) {
        NvmeVirtCq* cq = d->cqs[i];
        if (cq == nullptr || cq->vector != vector || cq->host == nullptr) continue;
        return d->ns->ops->moveCqInterrupt(d->ns, cq->host, cpu) ? 0 : kErrDrvStorage;
    }
    return 0;
}

void nvmeVirtDevDeleteQueues(NvmeVirtDev* d) {
    const u32 me = self();
    const s32 got = lockAcquireTakeover(&d->lock, me, kLockBudget, nullptr);
    // Submission queues go first, since NVMe wants a completion queue deleted only after the
    // submission queues that post to it. The user counts need no care here, as the completion
    // queues follow.
    if (d->sqs != nullptr)
        for (u32 i = 0; i <= d->sqLimit; ++i) {
            NvmeVirtSq* sq = d->sqs[i];
            if (sq == nullptr) continue;
            if (sq->host != nullptr) d->ns->ops->releaseHostSq(d->ns, sq->host);
            d->sqs[i] = nullptr;
            free(sq);
        }
    if (d->cqs != nullptr)
        for (u32 i = 0; i <= d->cqLimit; ++i) {
            NvmeVirtCq* cq = d->cqs[i];
            if (cq == nullptr) continue;
            if (cq->host != nullptr) d->ns->ops->releaseHostCq(d->ns, cq->host);
            d->cqs[i] = nullptr;
            free(cq);
        }
    // The stored CC becomes 0, enable bit included; writeCc puts its own value back where the
    // guest must read it.
    d->cc = 0;
    // Released only if it was obtained, so that another CPU's hold is not dropped.
    if (got >= kLockTakenOver) lockReleaseOwner(&d->lock, me);
}

// Accepts null and half-built devices. The queues go first because they are reached through the
// arrays freed next; the namespace, drive and memory view are not owned and stay.
void nvmeVirtDevDestroy(NvmeVirtDev* d) {
    if (d == nullptr) return;
    nvmeVirtDevDeleteQueues(d);
    free(d->sqs);
    free(d->cqs);
    free(d);
}
