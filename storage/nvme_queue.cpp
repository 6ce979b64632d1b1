/*
 * Reserves memory for NVMe I/O queues, lends queue pairs to guest OSes and runs block requests
 * through one pair kept for the hypervisor. nvmePreparePools comes first: it builds linked lists
 * of queue records, whose inUse flags are claimed under recordLock, and sets the pools flag that
 * the lending calls test. A completion queue must exist before the submission queue that names it,
 * and is released after it. Guest commands are rebuilt with translated addresses before the
 * doorbell is written. Completions are taken in nvmeOnQueueInterrupt or by polling; they also
 * bring back the submission head, which is what makes room for further commands.
 */
#include "storage/nvme_queue.h"

#include "cpu/cpu_enum.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "resources/pci_devices.h"
#include "resources/pci_msi.h"
#include "storage/ahci_host.h"
#include "storage/drive_config.h"

// The errSet calls below take their second argument from here, so the values must stay distinct
// for an error to tell which step failed.
constexpr u32 kLocNvmeSqPool = 0x0C36A001;
constexpr u32 kLocNvmeCqPool = 0x0C36A002;
constexpr u32 kLocNvmePrpPool = 0x0C36A003;
constexpr u32 kLocNvmeRecord = 0x0C36A004;
constexpr u32 kLocNvmeHvQueues = 0x0C36A005;
constexpr u32 kLocNvmeNoRecord = 0x0C36A006;
constexpr u32 kLocNvmeCreate = 0x0C36A007;
constexpr u32 kLocNvmeDelete = 0x0C36A008;
constexpr u32 kLocNvmeContext = 0x0C36A009;
constexpr u32 kLocNvmeQueueCount = 0x0C36A00A;
constexpr u32 kLocNvmeSlotPages = 0x0C36A00B;

namespace {

// The masks below work only while the page size is a power of two.
constexpr u32 kPageBytes = kNvmePageBytes;
constexpr u64 kPageMask = kPageBytes - 1;
constexpr u32 kContextPoolBytes = kNvmeContextPages * kPageBytes;  // 48 KB
constexpr u32 kMaxQueueEntries = 512;
constexpr u32 kSqPagesMax = 8;
constexpr u32 kEntriesPerSqPage = kPageBytes / kNvmeSqEntryBytes;
constexpr u32 kCqIdShift = 16;
constexpr u32 kLockBudget = 10000;
// With 1 us between attempts, takeLock gives up after about one second.
constexpr u32 kRecordLockWaits = 1000000;
constexpr u32 kAbortCidShift = 16;
// A scatter segment with length 0 stands for this many bytes, not for an empty segment.
constexpr u32 kScatterZeroLength = 65536;
constexpr u32 kPrpListLast = kNvmePrpListEntries - 1;
constexpr u16 kCpuNone = 0xFFFF;

// Null selects defaultDmaCheck; see checkDma.
NvmeDmaCheck gDmaCheck = nullptr;

u32 self() { return cpuGetApicId(); }

// The word holds the owner's APIC id while taken. A false return means the lock was not obtained,
// so the caller must neither touch the guarded flags nor call dropLock.
bool takeLock(volatile u32* word) {
    for (u32 i = 0; i < kRecordLockWaits; ++i) {
        if (hwCmpxchg32(word, kLockFree, self()) == kLockFree) return true;
        delay1Us();
    }
    return false;
}
// The exchange succeeds only if the word still holds this CPU's id, so a CPU cannot free a lock
// that another one holds.
void dropLock(volatile u32* word) { hwCmpxchg32(word, self(), kLockFree); }

bool reservePages(u64 size, u64* base) {
    return memReserveRange(kAhciPortMemoryLow, kAhciPortMemoryHigh, size, kMemPageOrder, kMemTypePrivate, kMemBottomUp,
                           base) == 0;
}

// The first match in list order wins. An OS whose number is not below kPartitionSections is passed
// over, and kDrvOsNone comes back when there is no match.
u32 firstVirtualizedOs() {
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs)
        if (os->virtualized != 0 && os->osNumber < kPartitionSections) return os->osNumber;
    return kDrvOsNone;
}

u32 countOses() {
    u32 n = 0;
    for (const PartitionOs* os = partitionOsList(); os != nullptr && n < kPartitionSections; os = os->nextOs) ++n;
    return n;
}

// The OS's pieces of a guest buffer through the memory layer: its boot CPU
// names its memory.
bool defaultDmaCheck(u32 os, u64 address, u32 length, bool deviceWrites, u64* p1, u32* l1, u64* p2, u32* l2) {
    const u8 apic = partitionBootApicOfId(os);
    // Without a boot CPU there is nothing to name the OS's memory by, so the access is refused.
    if (apic == kOsNoApic) return false;
    return memCheckGuestDma(static_cast<u8>(self()), address, length, apic, deviceWrites, p1, l1, p2, l2);
}

// One piece of guest memory for the OS, as one host range; 200 passes.
bool checkDma(u32 os, u64 address, u32 length, bool deviceWrites, u64* phys) {
    // The hypervisor's addresses are used as host addresses as they are, with no translation and
    // no ownership check.
    if (os == kDrvOsHypervisor) {
        *phys = address;
        return true;
    }
    u64 p1 = 0, p2 = 0;
    u32 l1 = 0, l2 = 0;
    // The check may answer with two host ranges, because guest memory that is contiguous for the
    // guest need not be so in the host.
    const NvmeDmaCheck check = gDmaCheck != nullptr ? gDmaCheck : defaultDmaCheck;
    if (!check(os, address, length, deviceWrites, &p1, &l1, &p2, &l2)) {
        logPrint(3,
                 deviceWrites ? "/OS/%u NVMe DMA memory is not writable for OS (0x%08llX Size: 0x%X)\n"
                              : "/OS/%u NVMe DMA memory is not assigned to OS (0x%08llX Size: 0x%X)\n",
                 os, address, length);
        return false;
    }
    // Callers use one address for the whole piece, so a split answer is refused: for a 4096-byte
    // piece with l1 = 1024, the other 3072 bytes lie elsewhere. The log then names the second
    // range.
    if (l1 != length) {
        logPrint(3, "/OS/%u NVMe DMA memory is not assigned to OS (0x%08llX Size: 0x%X)\n", os, p2, l2);
        return false;
    }
    *phys = p1;
    return true;
}

// ---- PRPs from translated pages ----

// Collects the host pages of a transfer into PRP1/PRP2 and list pages:
// every piece after the first starts on a page, every piece before the last
// ends on one (what a PRP can say).
struct PrpBuilder {
    // Valid only after finish().
    u64 prp1 = 0, prp2 = 0;
    u64 pages[2] = {};  // the first two pages' addresses
    u32 count = 0;      // pages so far
    u64* lists;         // list pages to fill (host addresses)
    u32 listRoom;
    u32 listsUsed = 0;
    u32 inList = 0;  // entries in the current list page
    bool lastEndedOnPage = true;

    // Adds one host range, cut at page boundaries. With 4 KB pages, add(0x1200, 0x1000) records
    // 0x1200 and 0x2000 and ends at 0x2200, inside a page, so another add is refused. Only the
    // very first address may have an offset in its page, since PRP entries after it carry none.
    // After a false return the builder is half filled and must be dropped.
    bool add(u64 phys, u32 length) {
        if (count != 0 && (!lastEndedOnPage || (phys & kPageMask) != 0)) return false;
        while (length != 0) {
            const u32 room = static_cast<u32>(kPageBytes - (phys & kPageMask));
            const u32 n = length < room ? length : room;
            if (!page(phys)) return false;
            lastEndedOnPage = ((phys + n) & kPageMask) == 0;
            phys += n;
            length -= n;
        }
        return true;
    }
    // Two addresses fit the command itself and stay in pages[]. With A, B and C, the arrival of C
    // writes B to entry 0 of the first list page and C to entry 1, and PRP2 will point to that
    // list.
    bool page(u64 phys) {
        if (count < 2) {
            pages[count++] = phys;
            return true;
        }
        if (count == 2) {
            // From the third page on, PRP2 is a list that starts with the second.
            if (listRoom == 0) return false;
            listsUsed = 1;
            hwPhysWrite64(lists[0], pages[1]);
            inList = 1;
        }
        if (inList == kPrpListLast) {
            if (listsUsed == listRoom) return false;
            // The last entry chains to the next list page; the entry it held moves there.
            const u64 moved = hwPhysRead64(lists[listsUsed - 1] + (kPrpListLast - 1) * sizeof(u64));
            hwPhysWrite64(lists[listsUsed - 1] + (kPrpListLast - 1) * sizeof(u64), lists[listsUsed]);
            hwPhysWrite64(lists[listsUsed], moved);
            ++listsUsed;
            inList = 1;
        }
        hwPhysWrite64(lists[listsUsed - 1] + static_cast<u64>(inList) * sizeof(u64), phys);
        ++inList;
        ++count;
        return true;
    }
    // PRP2 has three meanings by page count: 0 for one page, the second page's address for two,
    // the list's address for more. The choice can be made only when the count is final.
    void finish() {
        prp1 = pages[0];
        prp2 = count == 2 ? pages[1] : count > 2 ? lists[0] : 0;
    }
};

// ---- Records ----

NvmeHostCq* findCq(NvmeController* c, u32 os, u32 guestQueue) {
    // Guest queue numbers are unique only within an OS, so the owner is part of the key. The inUse
    // test skips released records, which keep their old owner and number.
    for (NvmeHostCq* q = c->hostCqs; q != nullptr; q = q->next)
        if (q->inUse != 0 && q->ownerOs == os && q->guestQueue == guestQueue) return q;
    return nullptr;
}

// Claims the first free record of either queue list; the flag is tested and set under recordLock
// so that two CPUs cannot get the same one. Null means that no record is free or that the lock
// timed out. Fields left by the previous owner are not cleared, so the caller must set them.
template <typename Record>
Record* takeRecord(NvmeController* c, Record* list) {
    if (!takeLock(&c->recordLock)) return nullptr;
    Record* r = list;
    while (r != nullptr && r->inUse != 0) r = r->next;
    if (r != nullptr) r->inUse = 1;
    dropLock(&c->recordLock);
    return r;
}

u32 freeMsixEntry(NvmeController* c) {
    if (!takeLock(&c->recordLock)) return 0;
    u32 entry = 0;
    // The search starts at 1 because 0 is the answer for "none", both here and in
    // nvmeCreateHostCq. The bound also respects the number of vectors the device was configured
    // with, which is 0 without MSI-X.
    for (u32 e = 1; e < kNvmeMsixEntries && e < c->msixVectors; ++e)
        if (c->msixInUse[e] == 0) {
            c->msixInUse[e] = 1;
            entry = e;
            break;
        }
    dropLock(&c->recordLock);
    return entry;
}

HandlerResult cqIsr(InterruptFrame*, u32 argument) {
    // The handler argument is 32 bits wide, so queue records must lie below 4 GB for the pointer
    // to survive the round trip.
    auto* cq = reinterpret_cast<NvmeHostCq*>(static_cast<uintptr_t>(argument));
    nvmeOnQueueInterrupt(cq, self());
    return kHandlerHandled;
}

// Ties a completion queue to one CPU through an MSI-X entry the caller has already reserved. On
// failure the vector is given back, but the entry stays reserved and is the caller's to free or
// retry.
bool routeCqInterrupt(NvmeHostCq* cq, u32 cpu, u32 entry) {
    NvmeController* c = cq->controller;
    const u8 vector = irqAllocVector(c, entry);
    if (vector == 0) return false;
    NvmeCqInterrupt& i = cq->interrupt;
    i.handler = intHandlerRecord{};
    i.handler.routine = cqIsr;
    i.handler.argument = static_cast<u32>(reinterpret_cast<uintptr_t>(cq));
    i.handler.position = -1;
    i.handler.osFilter = kIntFilterAny;
    i.handler.cpuFilter = kIntFilterAny;
    // The handler is in place before the entry is given its destination and unmasked below; in the
    // other order an interrupt could arrive with nobody to take it.
    if (intAddHandler(vector, &i.handler) != 0) {
        irqFreeVector(vector);
        return false;
    }
    i.entry = entry;
    i.vector = vector;
    i.cpu = cpu;
    i.controller = c;
    // releaseCqInterrupt does nothing unless this is set, so it is set only once there is a
    // handler and a vector to undo.
    i.active = 1;
    msixSetVectorDest(c->pci, entry, static_cast<u8>(cpu));
    msixSetVectorData(c->pci, entry, vector);
    msixUnmaskVector(c->pci, entry);
    return true;
}

// Safe to call for a polled queue, where active is 0. Passing freeEntry as false keeps the MSI-X
// entry reserved for a new route, as nvmeMoveCqInterrupt needs.
void releaseCqInterrupt(NvmeHostCq* cq, bool freeEntry) {
    NvmeCqInterrupt& i = cq->interrupt;
    if (i.active == 0) return;
    // Masking comes first so that the device stops raising the vector before its handler and the
    // vector itself go away.
    msixMaskVector(cq->controller->pci, i.entry);
    intRemoveHandler(i.vector, &i.handler);
    irqFreeVector(i.vector);
    i.active = 0;
    if (freeEntry) cq->controller->msixInUse[i.entry] = 0;
}

bool createCqOnController(NvmeController* c, NvmeHostCq* cq, bool interrupt, u32 entry) {
    // Zeroed memory gives every entry phase bit 0. The creators start with phase 1, so nothing
    // left from an earlier use of the memory passes for a new completion.
    hwPhysFill(cq->memory, 0, cq->bytes);
    u32 cdw11 = kNvmeQueueContiguous;
    if (interrupt) cdw11 |= kNvmeCqInterrupts | entry << kNvmeCqVectorShift;
    NvmePassRequest r{};
    r.command.opcode = kNvmeAdminCreateCq;
    r.command.cdw10 = cq->id | static_cast<u32>(cq->sizeMinus1) << kNvmeQueueSizeShift;
    r.command.cdw11 = cdw11;
    r.command.prp1 = cq->memory;
    return nvmePassThrough(c, &r) == 1;
}

// sq->cq must be set and already created on the controller, because the command names that queue's
// id as the place for completions.
bool createSqOnController(NvmeController* c, NvmeHostSq* sq) {
    hwPhysFill(sq->memory, 0, sq->bytes);
    NvmePassRequest r{};
    r.command.opcode = kNvmeAdminCreateSq;
    r.command.cdw10 = sq->id | static_cast<u32>(sq->sizeMinus1) << kNvmeQueueSizeShift;
    r.command.cdw11 = kNvmeQueueContiguous | kNvmeSqPriorityMedium | static_cast<u32>(sq->cq->id) << kNvmeSqCqidShift;
    r.command.prp1 = sq->memory;
    return nvmePassThrough(c, &r) == 1;
}

// One slot stays unused so that tail == head can mean empty. With sizeMinus1 = 63, tail = 63 and
// head = 0, the next tail would be 64 % 64 = 0, so the queue is full with 63 commands in it.
bool sqFull(const NvmeHostSq* sq) { return static_cast<u16>((sq->tail + 1) % (sq->sizeMinus1 + 1u)) == sq->head; }

// The per-slot pages of a host SQ: a PRP list or a DSM copy for the command
// in that slot. They follow the SQ's own pages in its pool share.
u64 slotPage(const NvmeHostSq* sq, u32 slot) { return sq->memory + sq->bytes + static_cast<u64>(slot) * kPageBytes; }

// ---- Block requests ----

NvmeIoContext* contextOf(NvmeController* c, u32 id) {
    for (NvmeIoContext* x = c->contexts; x != nullptr; x = x->next)
        if (x->id == id) return x;
    return nullptr;
}

bool bit(const u32* set, u32 n) { return (set[n / 32] >> (n % 32) & 1u) != 0; }
void setBit(u32* set, u32 n) { set[n / 32] |= 1u << (n % 32); }
void clearBit(u32* set, u32 n) { set[n / 32] &= ~(1u << (n % 32)); }

// The hypervisor's completion queue: the command id names the context and
// the chunk; a chunk that timed out is dropped here when it finally comes.
void contextCountdown(void* user, u16 cid, u8 status, u32) {
    auto* c = static_cast<NvmeController*>(user);
    NvmeIoContext* x = contextOf(c, cid / kNvmeChunksPerRequest);
    if (x == nullptr) return;
    const u32 chunk = cid % kNvmeChunksPerRequest;
    // Tested before the pending bit: the chunk is no longer counted in outstanding, so its late
    // completion must not reach the countdown. Clearing the bit makes the chunk number usable
    // again for freeChunk.
    if (bit(x->abandonedChunks, chunk)) {
        clearBit(x->abandonedChunks, chunk);
        ++x->lateDropped;
        return;
    }
    // A completion for a chunk nobody waits for is ignored; counting it would take outstanding
    // below zero.
    if (!bit(x->pendingChunks, chunk)) return;
    clearBit(x->pendingChunks, chunk);
    if (status != 0) x->failed = 1;
    if (--x->outstanding == 0) x->finished = 1;
}

// The waiting CPU watches x->outstanding itself, so the end of a batch needs no signal.
void contextNotify(void*, u32) {}

// The pages are shared by I/O contexts and log page reads. Null means that the lock was not
// obtained or that the pool is used up; the content of a page is whatever its last user left.
NvmePrpPage* takePrpPage(NvmeController* c) {
    if (lockAcquireTakeover(&c->prpLock, self(), kLockBudget, delay10Us) < 0) return nullptr;
    NvmePrpPage* page = nullptr;
    for (u32 i = 0; i < c->prpPageCount; ++i)
        if (c->prpPages[i].inUse == 0) {
            page = &c->prpPages[i];
            page->inUse = 1;
            break;
        }
    lockReleaseOwner(&c->prpLock, self());
    return page;
}

void givePrpPage(NvmeController* c, NvmePrpPage* page) {
    if (page == nullptr) return;
    lockAcquireTakeover(&c->prpLock, self(), kLockBudget, delay10Us);
    page->inUse = 0;
    lockReleaseOwner(&c->prpLock, self());
}

// The data of a chunk, [offset, offset + length) of the request, as pieces
// of host memory checked for the request's OS.
bool chunkPrps(NvmeIoContext* x, const NvmeBlockRequest* r, u64 offset, u32 length, u64* prp1, u64* prp2) {
    u64 lists[kNvmeContextPages];
    // The context's own pages serve as PRP list pages, so a second chunk must not be built while
    // the device may still read the list of the first.
    for (u32 i = 0; i < kNvmeContextPages; ++i) lists[i] = x->pages[i]->address;
    PrpBuilder b;
    b.lists = lists;
    b.listRoom = kNvmeContextPages;
    // The direction is the device's: a block read writes to guest memory, so the guest must have
    // write access to it.
    const bool deviceWrites = r->kind == kNvmeBlockRead;
    const auto piece = [&](u64 address, u32 n) {
        // Split at guest pages: each page is translated on its own.
        while (n != 0) {
            const u32 room = static_cast<u32>(kPageBytes - (address & kPageMask));
            const u32 k = n < room ? n : room;
            u64 phys = 0;
            if (!checkDma(r->os, address, k, deviceWrites, &phys) || !b.add(phys, k)) return false;
            address += k;
            n -= k;
        }
        return true;
    };
    if (r->dataKind == kNvmeDataScatter) {
        // at is the position of the current segment within the whole request. For segments of
        // 0x2000 and 0x3000 bytes, offset 0x2800 and length 0x1000, the first segment is passed
        // over, at becomes 0x2000, skip is 0x800 and the piece starts 0x800 into the second.
        u64 at = 0;
        for (u32 i = 0; i < r->scatterCount && length != 0; ++i) {
            const u32 segment = r->scatter[i].length != 0 ? r->scatter[i].length : kScatterZeroLength;
            if (offset >= at + segment) {
                at += segment;
                continue;
            }
            const u64 skip = offset > at ? offset - at : 0;
            const u32 n = static_cast<u32>(segment - skip < length ? segment - skip : length);
            if (!piece(r->scatter[i].address + skip, n)) return false;
            // offset moves with the data, so when a chunk runs into the next segment, offset
            // equals at and skip becomes 0.
            length -= n;
            offset += n;
            at += segment;
        }
        // The list describes fewer bytes than the chunk needs.
        if (length != 0) return false;
    } else {
        // Keeps address + offset + length from wrapping past the end of the address space.
        if (r->address > ~0ull - offset - length) return false;
        if (!piece(r->address + offset, length)) return false;
    }
    b.finish();
    *prp1 = b.prp1;
    *prp2 = b.prp2;
    return true;
}

// One command into the hypervisor's SQ, waiting for room by taking
// completions.
bool placeHv(NvmeController* c, const NvmeSqEntry& e) {
    NvmeHostSq* sq = c->hvSq;
    // Taking completions is what frees slots: nvmeOnQueueInterrupt copies the controller's
    // reported head into sq->head, which sqFull reads. The loop is bounded, and a queue still full
    // after it makes the call fail with nothing placed.
    for (u32 i = 0; i < kNvmePollRounds && sqFull(sq); ++i)
        if (nvmeOnQueueInterrupt(c->hvCq, self()) == 0) delay1Us();
    if (sqFull(sq)) return false;
    // The entry must be complete in memory before the doorbell write, since the controller may
    // fetch it at once.
    hwPhysWrite(sq->memory + static_cast<u64>(sq->tail) * kNvmeSqEntryBytes, &e, sizeof e);
    sq->tail = static_cast<u16>((sq->tail + 1) % (sq->sizeMinus1 + 1u));
    nvmeWrite32(c, nvmeSqDoorbell(c, sq->id), sq->tail);
    return true;
}

// An abandoned chunk is passed over until its late completion arrives; reusing its command id
// earlier would let the old completion end the new command. The result is kNvmeChunksPerRequest
// when nothing is free.
u32 freeChunk(const NvmeIoContext* x, u32 from) {
    for (u32 n = from; n < kNvmeChunksPerRequest; ++n)
        if (!bit(x->abandonedChunks, n) && !bit(x->pendingChunks, n)) return n;
    return kNvmeChunksPerRequest;
}

// Waits for the context's chunks; on timeout each one still pending is
// aborted and remembered, so that its late completion is dropped by CID.
bool waitContext(NvmeIoContext* x) {
    NvmeController* c = x->ns->controller;
    for (u32 i = 0; i < kNvmePollRounds && x->outstanding != 0; ++i)
        if (nvmeOnQueueInterrupt(c->hvCq, self()) == 0) delay1Us();
    // True requires that every chunk came back and that none of them reported an error.
    if (x->outstanding == 0) return x->failed == 0;
    for (u32 n = 0; n < kNvmeChunksPerRequest; ++n) {
        if (!bit(x->pendingChunks, n)) continue;
        // Moving the chunk from pending to abandoned is what makes contextCountdown drop its
        // completion, whether that comes from the aborted command or from a normal end.
        clearBit(x->pendingChunks, n);
        setBit(x->abandonedChunks, n);
        nvmeAdmin(c, kNvmeAdminAbort, 0, c->hvSq->id | static_cast<u32>(nvmeChunkCid(x->id, n)) << kAbortCidShift, 0, 0,
                  0);
    }
    x->outstanding = 0;
    return false;
}

// ---- Guest commands ----

// A guest's data as host PRPs: every guest page it names is translated and
// the host list is built in the slot's page.
bool guestPrps(NvmeController* c, const NvmeSqEntry* g, u32 os, u32 bytes, bool deviceWrites, u64 list, u64* prp1,
               u64* prp2) {
    (void)c;
    PrpBuilder b;
    b.lists = &list;
    // The slot has a single list page, so a transfer that needs a second one is refused by the
    // builder.
    b.listRoom = 1;
    u32 left = bytes;
    const auto take = [&](u64 guest, u32 n) {
        u64 phys = 0;
        return checkDma(os, guest, n, deviceWrites, &phys) && b.add(phys, n);
    };
    // PRP1 may point into the middle of a page and covers only the rest of it. For 0x3000 bytes at
    // page offset 0x200, it covers 0xE00 and leaves 0x2200, which is more than a page, so PRP2 is
    // a list with pieces of 0x1000, 0x1000 and 0x200.
    const u32 first = static_cast<u32>(kPageBytes - (g->prp1 & kPageMask));
    const u32 n1 = left < first ? left : first;
    if (!take(g->prp1, n1)) return false;
    left -= n1;
    // When the rest fits one page, PRP2 is the data page itself and must be page aligned; setting
    // left to 0 then skips the list loop.
    if (left != 0 && left <= kPageBytes) {
        if ((g->prp2 & kPageMask) != 0 || !take(g->prp2, left)) return false;
        left = 0;
    }
    // Longer: PRP2 is the guest's list; its entries are read from its
    // memory, one list page (no chaining of guest lists).
    u64 listAt = g->prp2;
    u32 index = 0;
    while (left != 0) {
        if ((listAt & (sizeof(u64) - 1)) != 0 || index >= kNvmePrpListEntries) return false;
        u64 phys = 0;
        // The list itself is guest memory too, so each entry's address is checked for the OS
        // before it is read; the device does not write to it.
        if (!checkDma(os, listAt, sizeof(u64), false, &phys)) return false;
        // Read once into a local, so the address that is checked is the same one that goes into
        // the host list.
        const u64 page = hwPhysRead64(phys);
        const u32 n = left < kPageBytes ? left : kPageBytes;
        if ((page & kPageMask) != 0 || !take(page, n)) return false;
        left -= n;
        listAt += sizeof(u64);
        ++index;
        // A guest list that crosses its page goes on where the guest put it.
    }
    b.finish();
    *prp1 = b.prp1;
    *prp2 = b.prp2;
    return true;
}

// Used for queues without an interrupt. Returns 1 when the command with this id ends with status
// 0, and 0 for an error status or when the rounds run out.
u32 pollGuestCompletion(NvmeController* c, NvmeHostCq* cq, u16 cid) {
    for (u32 i = 0; i < kNvmePollRounds; ++i) {
        NvmeCqEntry e{};
        hwPhysRead(cq->memory + static_cast<u64>(cq->head) * kNvmeCqEntryBytes, &e, sizeof e);
        // An entry is new when its phase bit equals the queue's expected phase; until then the
        // slot still holds what the previous lap left.
        if (((e.status & kNvmeCqPhase) != 0) != (cq->phase != 0)) {
            delay1Us();
            continue;
        }
        if (++cq->head > cq->sizeMinus1) {
            cq->head = 0;
            cq->phase ^= 1;
        }
        nvmeWrite32(c, nvmeCqDoorbell(c, cq->id), cq->head);
        // A reported head outside the queue is ignored, because sqFull would compare the tail with
        // a value it can never reach.
        for (NvmeHostSq* sq = c->hostSqs; sq != nullptr; sq = sq->next)
            if (sq->inUse != 0 && sq->id == e.sqId && e.sqHead <= sq->sizeMinus1) sq->head = e.sqHead;
        if (e.cid == cid) return nvmeStatusOf(e) == 0 ? 1 : 0;
    }
    return 0;
}

}  // namespace

// Replaces the check for all later transfers; null brings back the default one.
void nvmeSetDmaCheck(NvmeDmaCheck check) { gDmaCheck = check; }

// ---- Pools ------------------------------------------------------------------------------

u32 nvmePreparePools(NvmeController* c) {
    PciDevice* pci = c->pci;
    // Without MSI-X the lent completion queues are polled by their placers.
    c->msixVectors = msixConfigure(pci);
    if (c->msixVectors != 0) msixEnable(pci);
    const u32 cpus = cpuGetCount() != 0 ? cpuGetCount() : 1;
    // The same count goes into both halves of the feature value, submission queues low and
    // completion queues high. With 8 CPUs it is 10, sent as 0x000A000A.
    const u32 wanted = cpus + 2;
    nvmeAdmin(c, kNvmeAdminSetFeatures, 0, kNvmeFidQueueCount, wanted | wanted << kCqIdShift, 0, 0);
    NvmeCqEntry e{};
    if (nvmeAdmin(c, kNvmeAdminGetFeatures, 0, kNvmeFidQueueCount, 0, 0, 0, &e) == 0)
        return errSet(kErrDrvStorage, kLocNvmeQueueCount, pci->key());
    // The granted counts are zero based. An answer of 0x000A000A means 11 of each; queue 1 is
    // taken off, leaving 10, and with 8 CPUs the pools take 9 records with ids 2 to 10.
    c->grantedSqs = static_cast<u16>((e.dw0 & 0xFFFF) + 1);
    c->grantedCqs = static_cast<u16>((e.dw0 >> kCqIdShift) + 1);
    // Queue 1 is the driver's own: the pools hold the rest.
    const u32 sqs = c->grantedSqs > 1 ? c->grantedSqs - 1u : 0;
    const u32 cqs = c->grantedCqs > 1 ? c->grantedCqs - 1u : 0;
    // One record per CPU and one more for the hypervisor's own pair, so
    // that its pair does not take a CPU's share.
    c->guestSqs = static_cast<u16>(cpus + 1 < sqs ? cpus + 1 : sqs);
    c->guestCqs = static_cast<u16>(cpus + 1 < cqs ? cpus + 1 : cqs);
    if (c->guestSqs == 0 || c->guestCqs == 0) return errSet(kErrDrvStorage, kLocNvmeQueueCount, pci->key(), e.dw0);

    // This limit is zero based as well, hence the mqes + 1 below.
    const u32 mqes = static_cast<u32>(c->cap & kNvmeCapMqesMask);
    const u32 entries = mqes + 1 < kMaxQueueEntries ? mqes + 1 : kMaxQueueEntries;
    // With 64 entries per page, mqes = 99 gives 2 pages, and the 128 entries they hold are cut to
    // the 100 allowed. With mqes = 1023 the 16 pages are capped at 8, which gives 512 entries.
    const u32 g = mqes / kEntriesPerSqPage + 1 < kSqPagesMax ? mqes / kEntriesPerSqPage + 1 : kSqPagesMax;
    const u32 sqEntries = g * kEntriesPerSqPage < mqes + 1 ? g * kEntriesPerSqPage : mqes + 1;
    // Each SQ share: its own pages, then one page per slot for host PRP
    // lists and DSM copies.
    const u64 sqShare = static_cast<u64>(g) * kPageBytes + static_cast<u64>(sqEntries) * kPageBytes;
    c->sqPoolSize = sqShare * c->guestSqs;
    if (!reservePages(c->sqPoolSize, &c->sqPool))
        return errSet(kErrNotEnoughMemory, kLocNvmeSqPool, static_cast<u32>(c->sqPoolSize));
    // In queue-id order: the first free record is the lowest id.
    NvmeHostSq** sqTail = &c->hostSqs;
    for (u32 k = 0; k < c->guestSqs; ++k) {
        auto* sq = static_cast<NvmeHostSq*>(calloc(1, sizeof(NvmeHostSq)));
        if (sq == nullptr) return errSet(kErrNotEnoughMemory, kLocNvmeRecord, sizeof(NvmeHostSq));
        sq->id = static_cast<u16>(k + 2);
        sq->memory = c->sqPool + k * sqShare;
        sq->bytes = g * kPageBytes;
        sq->sizeMinus1 = static_cast<u16>(sqEntries - 1);
        *sqTail = sq;
        sqTail = &sq->next;
    }
    // Rounded up to whole pages: 300 entries of 16 bytes are 4800 bytes, so 2 pages. These could
    // hold 512 entries, which the next step cuts back to what the controller allows.
    const u32 cqPages = (entries * kNvmeCqEntryBytes + kPageBytes - 1) / kPageBytes;
    const u32 cqEntries = cqPages * kPageBytes / kNvmeCqEntryBytes < mqes + 1 ? cqPages * kPageBytes / kNvmeCqEntryBytes
                                                                              : mqes + 1;
    c->cqPoolSize = static_cast<u64>(cqPages) * kPageBytes * c->guestCqs;
    if (!reservePages(c->cqPoolSize, &c->cqPool))
        return errSet(kErrNotEnoughMemory, kLocNvmeCqPool, static_cast<u32>(c->cqPoolSize));
    NvmeHostCq** cqTail = &c->hostCqs;
    for (u32 k = 0; k < c->guestCqs; ++k) {
        auto* cq = static_cast<NvmeHostCq*>(calloc(1, sizeof(NvmeHostCq)));
        if (cq == nullptr) return errSet(kErrNotEnoughMemory, kLocNvmeRecord, sizeof(NvmeHostCq));
        cq->id = static_cast<u16>(k + 2);
        cq->memory = c->cqPool + static_cast<u64>(k) * cqPages * kPageBytes;
        cq->bytes = cqPages * kPageBytes;
        cq->sizeMinus1 = static_cast<u16>(cqEntries - 1);
        cq->controller = c;
        *cqTail = cq;
        cqTail = &cq->next;
    }
    // A context takes kNvmeContextPages pages when it is opened, so this is room for one context
    // per OS and one per granted submission queue; nvmeGetLogPassThrough borrows from the same
    // pages.
    c->prpPageCount = (countOses() + c->grantedSqs) * kNvmeContextPages;
    const u64 prpBytes = static_cast<u64>(c->prpPageCount) * kPageBytes;
    c->prpPages = static_cast<NvmePrpPage*>(calloc(c->prpPageCount, sizeof(NvmePrpPage)));
    if (c->prpPages == nullptr || !reservePages(prpBytes, &c->prpPool))
        return errSet(kErrNotEnoughMemory, kLocNvmePrpPool, static_cast<u32>(prpBytes));
    for (u32 i = 0; i < c->prpPageCount; ++i) c->prpPages[i].address = c->prpPool + static_cast<u64>(i) * kPageBytes;
    c->prpLock = kLockFree;

    // The hypervisor's pair: its completions are taken by the storage CPU
    // as it waits for its chunks, so its CQ raises no interrupt.
    NvmeHostCq* cq = takeRecord(c, c->hostCqs);
    if (cq == nullptr) return errSet(kErrDrvStorage, kLocNvmeHvQueues, pci->key());
    cq->ownerOs = kNvmeOwnerHypervisor;
    cq->ownerCpu = kCpuNone;
    cq->guestQueue = kNvmeGuestQueueHypervisor;
    cq->head = 0;
    // The controller writes phase 1 on its first lap through a new queue, and the memory is zeroed
    // on creation.
    cq->phase = 1;
    cq->completion = contextCountdown;
    cq->notify = contextNotify;
    cq->user = c;
    // Must succeed before the submission queue is set up, because that one is bound to this queue
    // by findCq and by its id.
    if (!createCqOnController(c, cq, false, 0)) return errSet(kErrDrvStorage, kLocNvmeHvQueues, pci->key(), cq->id);
    c->hvCq = cq;
    NvmeHostSq* sq = takeRecord(c, c->hostSqs);
    if (sq == nullptr) return errSet(kErrDrvStorage, kLocNvmeHvQueues, pci->key());
    sq->ownerOs = kNvmeOwnerHypervisor;
    sq->ownerCpu = kCpuNone;
    sq->guestQueue = kNvmeGuestQueueHypervisor;
    sq->guestCq = kNvmeGuestQueueHypervisor;
    sq->tail = sq->head = 0;
    sq->cq = findCq(c, kNvmeOwnerHypervisor, kNvmeGuestQueueHypervisor);
    if (sq->cq == nullptr || !createSqOnController(c, sq))
        return errSet(kErrDrvStorage, kLocNvmeHvQueues, pci->key(), sq->id);
    c->hvSq = sq;
    // Set last: the lending calls and nvmeOpenContext refuse to work while it is 0, so they cannot
    // meet half-built pools.
    c->pools = 1;
    return 0;
}

// Contexts are closed first because they hand their pages back to prpPages, which is freed further
// down. No delete commands are sent, so the controller must have stopped using the queues before
// their memory is released. Pool addresses are tested, so a setup that stopped halfway can be
// undone too.
void nvmeReleasePools(NvmeController* c) {
    while (NvmeIoContext* x = c->contexts) nvmeCloseContext(x);
    while (NvmeHostSq* sq = c->hostSqs) {
        c->hostSqs = sq->next;
        free(sq);
    }
    while (NvmeHostCq* cq = c->hostCqs) {
        c->hostCqs = cq->next;
        // The interrupt handler holds the record's address, so it must be removed before the
        // record is freed.
        releaseCqInterrupt(cq, true);
        free(cq);
    }
    c->hvSq = nullptr;
    c->hvCq = nullptr;
    if (c->sqPool != 0) memReleaseRangeAt(c->sqPool);
    if (c->cqPool != 0) memReleaseRangeAt(c->cqPool);
    if (c->prpPool != 0) memReleaseRangeAt(c->prpPool);
    free(c->prpPages);
    c->prpPages = nullptr;
    c->sqPool = c->cqPool = c->prpPool = 0;
    c->pools = 0;
}

// ---- Lent queues -------------------------------------------------------------------------

bool nvmeGetQueueLimits(NvmeNamespace* ns, u32 os, u32* sqs, u32* cqs) {
    const NvmeController* c = ns->controller;
    *sqs = *cqs = 0;
    if (c->pools == 0) return false;
    // The first virtualized OS may use the whole pool less the hypervisor's pair: 9 records give a
    // limit of 8. Other OSes get one pair.
    if (os == firstVirtualizedOs()) {
        *sqs = c->guestSqs - 1u;
        *cqs = c->guestCqs - 1u;
    } else {
        *sqs = *cqs = 1;
    }
    return true;
}

// Takes a record, routes its interrupt if one is wanted and can be had, then creates the queue on
// the controller. Null means that no record was free or that creation failed; in both cases errSet
// has the reason. The caller can tell a polled queue by interrupt.active being 0.
NvmeHostCq* nvmeCreateHostCq(NvmeNamespace* ns, u32 os, u32 cpu, u32 guestQueue, bool interrupt) {
    NvmeController* c = ns->controller;
    NvmeHostCq* cq = c->pools != 0 ? takeRecord(c, c->hostCqs) : nullptr;
    if (cq == nullptr) {
        errSet(kErrDrvStorage, kLocNvmeNoRecord, c->pci->key());
        return nullptr;
    }
    cq->ownerOs = static_cast<u16>(os);
    cq->ownerCpu = static_cast<u16>(cpu);
    cq->guestQueue = static_cast<u16>(guestQueue);
    cq->head = 0;
    cq->phase = 1;
    // The hooks of an earlier owner must not be called for the new one; nvmeOnQueueInterrupt skips
    // null hooks.
    cq->completion = nullptr;
    cq->notify = nullptr;
    cq->user = nullptr;
    // Without a free MSI-X entry the queue is polled by its placer.
    const u32 entry = interrupt ? freeMsixEntry(c) : 0;
    // Routing precedes creation because the create command states whether the queue interrupts and
    // through which entry. If routing fails, the entry is returned and the queue is created as a
    // polled one.
    const bool routed = entry != 0 && routeCqInterrupt(cq, cpu, entry);
    if (entry != 0 && !routed) c->msixInUse[entry] = 0;
    if (!createCqOnController(c, cq, routed, entry)) {
        // Does nothing for a queue that was not routed.
        releaseCqInterrupt(cq, true);
        cq->inUse = 0;
        errSet(kErrDrvStorage, kLocNvmeCreate, c->pci->key(), cq->id);
        return nullptr;
    }
    return cq;
}

// guestCq is the guest's own number of a completion queue that the same OS must already have been
// lent; otherwise the record is given back and the result is null.
NvmeHostSq* nvmeCreateHostSq(NvmeNamespace* ns, u32 os, u32 cpu, u32 guestQueue, u32 guestCq) {
    NvmeController* c = ns->controller;
    NvmeHostSq* sq = c->pools != 0 ? takeRecord(c, c->hostSqs) : nullptr;
    if (sq == nullptr) {
        errSet(kErrDrvStorage, kLocNvmeNoRecord, c->pci->key());
        return nullptr;
    }
    sq->ownerOs = static_cast<u16>(os);
    sq->ownerCpu = static_cast<u16>(cpu);
    sq->guestQueue = static_cast<u16>(guestQueue);
    sq->guestCq = static_cast<u16>(guestCq);
    sq->tail = sq->head = 0;
    sq->cq = findCq(c, os, guestCq);
    if (sq->cq == nullptr || !createSqOnController(c, sq)) {
        sq->inUse = 0;
        errSet(kErrDrvStorage, kLocNvmeCreate, c->pci->key(), sq->id);
        return nullptr;
    }
    return sq;
}

// Has to come before nvmeReleaseHostCq for the queue it completes to, as that call refuses while a
// submission queue still refers to it.
bool nvmeReleaseHostSq(NvmeNamespace* ns, NvmeHostSq* sq) {
    NvmeController* c = ns->controller;
    if (nvmeAdmin(c, kNvmeAdminDeleteSq, 0, sq->id, 0, 0, 0) == 0) {
        // The controller still runs the queue: the record stays taken.
        errSet(kErrDrvStorage, kLocNvmeDelete, c->pci->key(), sq->id);
        return false;
    }
    sq->inUse = 0;
    return true;
}

bool nvmeReleaseHostCq(NvmeNamespace* ns, NvmeHostCq* cq) {
    NvmeController* c = ns->controller;
    // A submission queue in use would go on posting to the deleted queue, so the release is
    // refused and the error names both ids.
    for (const NvmeHostSq* sq = c->hostSqs; sq != nullptr; sq = sq->next)
        if (sq->inUse != 0 && sq->cq == cq) {
            errSet(kErrDrvStorage, kLocNvmeDelete, c->pci->key(), cq->id, sq->id);
            return false;
        }
    releaseCqInterrupt(cq, true);
    if (nvmeAdmin(c, kNvmeAdminDeleteCq, 0, cq->id, 0, 0, 0) == 0) {
        errSet(kErrDrvStorage, kLocNvmeDelete, c->pci->key(), cq->id);
        return false;
    }
    cq->inUse = 0;
    return true;
}

// A polled queue, or one already on this CPU, needs no work and counts as success.
bool nvmeMoveCqInterrupt(NvmeNamespace*, NvmeHostCq* cq, u32 cpu) {
    NvmeCqInterrupt& i = cq->interrupt;
    if (i.active == 0 || i.cpu == cpu) return true;
    // The controller was told this entry number when the queue was created, so the entry is kept
    // and only the vector and the CPU behind it change.
    const u32 entry = i.entry;
    releaseCqInterrupt(cq, false);
    return routeCqInterrupt(cq, cpu, entry);
}

bool nvmeGetLogPassThrough(NvmeNamespace* ns, const NvmeSqEntry* guest, u32 os) {
    if (guest->opcode != kNvmeAdminGetLogPage) return false;
    NvmeController* c = ns->controller;
    // NUMDL/NUMDU give the dwords; the guest's pages are translated into
    // one hypervisor page and copied back.
    const u64 dwords = (static_cast<u64>(guest->cdw11 & 0xFFFF) << 16 | guest->cdw10 >> 16) + 1;
    // The count is zero based, low half in cdw10 and high half in cdw11. With cdw10 = 0x007F0002
    // and cdw11 = 0, it is 0x7F + 1 = 128 dwords, or 512 bytes.
    const u64 bytes = dwords * 4;
    if (bytes > kPageBytes) return false;
    NvmePrpPage* page = c->pools != 0 ? takePrpPage(c) : nullptr;
    if (page == nullptr) return false;
    NvmePassRequest r{};
    r.command = *guest;
    r.command.flags = 0;
    r.command.mptr = 0;
    r.dataAddress = page->address;
    r.dataLength = static_cast<u32>(bytes);
    r.queue = kNvmeQueueAdmin;
    bool ok = nvmePassThrough(c, &r) == 1;
    // Back into the guest's buffer, page by page as its PRPs name them.
    u64 done = 0;
    // Up to one page of data touches at most two guest pages, so PRP1 and PRP2 suffice and no list
    // is read. For 0x1000 bytes at page offset 0x400, the parts are 0xC00 and 0x400.
    for (u32 part = 0; ok && done < bytes && part < 2; ++part) {
        const u64 at = part == 0 ? guest->prp1 : guest->prp2;
        const u64 room = kPageBytes - (at & kPageMask);
        const u32 n = static_cast<u32>(bytes - done < room ? bytes - done : room);
        u64 phys = 0;
        ok = checkDma(os, at, n, true, &phys);
        // Leaves the loop instead of returning, so that the borrowed page is still given back
        // below.
        if (!ok) break;
        u8 chunk[kPageBytes];
        hwPhysRead(page->address + done, chunk, n);
        hwPhysWrite(phys, chunk, n);
        done += n;
    }
    givePrpPage(c, page);
    return ok && done == bytes;
}

// Returns 0 for a refused or failed command, kNvmeSubmitFull when there is no slot, 2 when the
// command is placed and its completion will come by interrupt, and 1 when polling saw it succeed.
// Refusals happen before the tail moves, so the queue is then unchanged for the controller.
u32 nvmeSubmitGuestCommand(NvmeNamespace* ns, NvmeHostSq* sq, const NvmeSqEntry* guest, u32 os) {
    NvmeController* c = ns->controller;
    const u8 op = guest->opcode;
    if (op != kNvmeCmdFlush && op != kNvmeCmdWrite && op != kNvmeCmdRead && op != kNvmeCmdDsm) return 0;
    // Only the queue's owner places into it.
    if (sq == nullptr || sq->inUse == 0 || sq->cq == nullptr || sq->ownerOs != os) return 0;
    if (sqFull(sq)) return kNvmeSubmitFull;
    // The slot page has the same index as the queue entry about to be written; it must be filled
    // before the doorbell.
    const u64 slot = slotPage(sq, sq->tail);
    // The command the controller sees is rebuilt: the namespace forced, no
    // fusing, no SGLs, no metadata, PRPs from translated pages.
    NvmeSqEntry e{};
    e.opcode = op;
    e.cid = guest->cid;
    e.nsid = ns->id;
    if (op == kNvmeCmdRead || op == kNvmeCmdWrite) {
        e.cdw10 = guest->cdw10;
        e.cdw11 = guest->cdw11;
        // Only the block count and these two flags pass; other bits the guest set in this dword
        // are dropped.
        e.cdw12 = guest->cdw12 & (kNvmeRwCountMask | kNvmeRwFua | kNvmeRwLimitedRetry);
        e.cdw13 = guest->cdw13 & kNvmeRwDsmHintsMask;
        const u32 count = (guest->cdw12 & kNvmeRwCountMask) + 1;
        const u64 lba = static_cast<u64>(guest->cdw11) << 32 | guest->cdw10;
        // Written as a subtraction because lba + count could wrap. On a namespace of 1000 sectors,
        // lba 996 with count 8 is refused, since 8 > 1000 - 996.
        if (lba >= ns->sectors || count > ns->sectors - lba) return 0;
        // Writes outside the OS's partitions never reach the medium, whatever
        // the virtual controller let through.
        if (op == kNvmeCmdWrite && ns->drive != nullptr && !drvIsRangeAssigned(ns->drive, os, lba, lba + count - 1))
            return 0;
        const u32 bytes = count * ns->sectorSize;
        u64 prp1 = 0, prp2 = 0;
        if (!guestPrps(c, guest, os, bytes, op == kNvmeCmdRead, slot, &prp1, &prp2)) return 0;
        e.prp1 = prp1;
        e.prp2 = prp2;
    } else if (op == kNvmeCmdDsm) {
        // Zero based, so there is at least one range. By the NVMe standard there are at most 256
        // of 16 bytes, which just fill one 4 KB slot page.
        const u32 ranges = (guest->cdw10 & kNvmeDsmRangesMask) + 1;
        const u32 bytes = ranges * sizeof(NvmeDsmRange);
        // The ranges are copied whole into the hypervisor's page; the device
        // reads the copy, never the guest's memory, after the check.
        u32 copied = 0;
        for (u32 part = 0; part < 2 && copied < bytes; ++part) {
            const u64 at = part == 0 ? guest->prp1 : guest->prp2;
            if (part == 1 && (at & kPageMask) != 0) return 0;
            const u64 room = kPageBytes - (at & kPageMask);
            const u32 n = static_cast<u32>(bytes - copied < room ? bytes - copied : room);
            u64 phys = 0;
            if (!checkDma(os, at, n, false, &phys)) return 0;
            u8 buffer[kPageBytes];
            hwPhysRead(phys, buffer, n);
            hwPhysWrite(slot + copied, buffer, n);
            copied += n;
        }
        for (u32 i = 0; i < ranges; ++i) {
            NvmeDsmRange range{};
            // The ranges are examined in the copy, so the values that are checked are those the
            // device will read.
            hwPhysRead(slot + i * sizeof range, &range, sizeof range);
            // An empty range touches nothing, and its last sector, lba + blocks - 1, would lie
            // before its first.
            if (range.blocks == 0) continue;
            if (range.lba >= ns->sectors || range.blocks > ns->sectors - range.lba) return 0;
            // Deallocating sectors destroys their data, so the ranges need the same ownership as a
            // write.
            if (ns->drive != nullptr && !drvIsRangeAssigned(ns->drive, os, range.lba, range.lba + range.blocks - 1))
                return 0;
        }
        e.cdw10 = ranges - 1;
        e.cdw11 = guest->cdw11;
        e.prp1 = slot;
    }
    hwPhysWrite(sq->memory + static_cast<u64>(sq->tail) * kNvmeSqEntryBytes, &e, sizeof e);
    sq->tail = static_cast<u16>((sq->tail + 1) % (sq->sizeMinus1 + 1u));
    nvmeWrite32(c, nvmeSqDoorbell(c, sq->id), sq->tail);
    // The interrupt path will take this completion; polling as well would make two readers compete
    // for the same head.
    if (sq->cq->interrupt.active != 0) return 2;
    return pollGuestCompletion(c, sq->cq, guest->cid);
}

// Called from the interrupt handler and by the CPU that waits on the hypervisor's queue. Returns
// the number of completions taken, so a poller knows when to pause.
u32 nvmeOnQueueInterrupt(NvmeHostCq* cq, u32 cpu) {
    if (cq == nullptr) return 0;
    ++cq->interrupts;
    if (cq->memory == 0) return 0;
    NvmeController* c = cq->controller;
    u32 taken = 0;
    // At most one lap: the controller cannot post more than the queue holds.
    for (u32 n = 0; n <= cq->sizeMinus1; ++n) {
        NvmeCqEntry e{};
        hwPhysRead(cq->memory + static_cast<u64>(cq->head) * kNvmeCqEntryBytes, &e, sizeof e);
        // Equal phases mean a new entry. In a queue of 4 the first lap has phase 1; after entry 3
        // the head returns to 0 and phase 0 is expected, so the entries of the first lap no longer
        // match.
        if (((e.status & kNvmeCqPhase) != 0) != (cq->phase != 0)) break;
        for (NvmeHostSq* sq = c->hostSqs; sq != nullptr; sq = sq->next)
            if (sq->inUse != 0 && sq->cq == cq && sq->id == e.sqId && e.sqHead <= sq->sizeMinus1) sq->head = e.sqHead;
        if (cq->completion != nullptr)
            cq->completion(cq->user, e.cid, static_cast<u8>(e.status >> kNvmeCqScShift & kNvmeCqScMask), e.dw0);
        if (++cq->head > cq->sizeMinus1) {
            cq->head = 0;
            cq->phase ^= 1;
        }
        ++taken;
    }
    if (taken != 0) {
        // One doorbell covers the whole batch and lets the controller reuse those entries, so it
        // is written after they have been read. The notify hook likewise runs once per batch, not
        // per completion.
        nvmeWrite32(c, nvmeCqDoorbell(c, cq->id), cq->head);
        if (cq->notify != nullptr) cq->notify(cq->user, cpu);
    }
    return taken;
}

// ---- I/O contexts and block requests ------------------------------------------------------

NvmeIoContext* nvmeOpenContext(NvmeNamespace* ns, u32 id, void (*done)(void* user, u32 result), void* user) {
    NvmeController* c = ns->controller;
    if (done == nullptr || user == nullptr || id > kNvmeMaxContextId || c->pools == 0) return nullptr;
    // The id is part of the command ids, and contextCountdown finds the context by it, so two open
    // contexts with one id could not be told apart.
    if (contextOf(c, id) != nullptr) return nullptr;
    auto* x = static_cast<NvmeIoContext*>(calloc(1, sizeof(NvmeIoContext)));
    if (x == nullptr) {
        errSet(kErrNotEnoughMemory, kLocNvmeContext, sizeof(NvmeIoContext));
        return nullptr;
    }
    for (u32 i = 0; i < kNvmeContextPages; ++i) {
        x->pages[i] = takePrpPage(c);
        if (x->pages[i] != nullptr) continue;
        // The pages before i were obtained and go back, so a failed open leaves nothing reserved.
        for (u32 k = 0; k < i; ++k) givePrpPage(c, x->pages[k]);
        free(x);
        errSet(kErrDrvStorage, kLocNvmeContext, c->pci->key(), id);
        return nullptr;
    }
    x->id = static_cast<u16>(id);
    x->ns = ns;
    x->done = done;
    x->user = user;
    x->next = c->contexts;
    c->contexts = x;
    return x;
}

// Unlinks the context before its pages are returned. No request may be running on it, because the
// device could still be reading its list pages.
void nvmeCloseContext(NvmeIoContext* x) {
    if (x == nullptr) return;
    NvmeController* c = x->ns->controller;
    for (NvmeIoContext** at = &c->contexts; *at != nullptr; at = &(*at)->next)
        if (*at == x) {
            *at = x->next;
            break;
        }
    for (NvmePrpPage* page : x->pages) givePrpPage(c, page);
    free(x);
}

// Runs a request to its end on the calling CPU, one chunk after another, and reports 1 or 0 both
// as the return value and through done. The callback also runs for requests that were refused, so
// the owner hears about each one exactly once.
u32 nvmeExecBlockRequest(NvmeIoContext* x, NvmeBlockRequest* r) {
    NvmeNamespace* ns = x->ns;
    NvmeController* c = ns->controller;
    u32 result = 0;
    // The abandoned bits are left alone: completions of an earlier request that timed out may
    // still arrive during this one.
    x->outstanding = 0;
    x->finished = 0;
    x->failed = 0;
    if (c->hvSq == nullptr || c->ready == 0) {
        // No shared queues: nothing to send them through.
    } else if (r->kind == kNvmeBlockFlush) {
        const u32 chunk = freeChunk(x, 0);
        if (chunk < kNvmeChunksPerRequest) {
            NvmeSqEntry e{};
            e.opcode = kNvmeCmdFlush;
            e.cid = nvmeChunkCid(x->id, chunk);
            e.nsid = ns->id;
            // Marked pending before placement, because contextCountdown ignores a completion whose
            // bit is not set.
            setBit(x->pendingChunks, chunk);
            ++x->outstanding;
            if (placeHv(c, e)) {
                result = waitContext(x) ? 1 : 0;
            } else {
                clearBit(x->pendingChunks, chunk);
                x->outstanding = 0;
            }
        }
    } else if ((r->kind == kNvmeBlockRead || r->kind == kNvmeBlockWrite) && r->sectors != 0 && r->lba < ns->sectors &&
               r->sectors <= ns->sectors - r->lba) {
        // The smaller of the controller's transfer limit, where 0 means none, and what the count
        // field can express. With a limit of 256, a request of 600 sectors goes out as 256, 256
        // and 88.
        const u64 limit = c->maxTransferSectors != 0 && c->maxTransferSectors < kNvmeRwCountMask + 1u
                              ? c->maxTransferSectors
                              : kNvmeRwCountMask + 1u;
        u64 lba = r->lba, offset = 0;
        u32 left = r->sectors, chunk = 0;
        bool ok = true;
        while (ok && left != 0) {
            // The search goes on from the last number used, so a chunk number does not repeat
            // within a request. When the numbers run out, the request fails at the test below,
            // even if earlier chunks were already carried out.
            chunk = freeChunk(x, chunk);
            const u32 n = static_cast<u32>(left < limit ? left : limit);
            NvmeSqEntry e{};
            e.opcode = r->kind == kNvmeBlockRead ? kNvmeCmdRead : kNvmeCmdWrite;
            e.nsid = ns->id;
            e.cdw10 = static_cast<u32>(lba);
            e.cdw11 = static_cast<u32>(lba >> 32);
            // Force unit access makes a write complete only when its data is on the medium and not
            // just in the drive's cache.
            e.cdw12 = (n - 1) | (r->kind == kNvmeBlockWrite ? kNvmeRwFua : 0);
            // One chunk at a time holds the context's list pages.
            u64 prp1 = 0, prp2 = 0;
            ok = chunk < kNvmeChunksPerRequest && chunkPrps(x, r, offset, n * kDrvSectorSize, &prp1, &prp2);
            if (!ok) break;
            e.prp1 = prp1;
            e.prp2 = prp2;
            e.cid = nvmeChunkCid(x->id, chunk);
            setBit(x->pendingChunks, chunk);
            ++x->outstanding;
            // Waiting here, before the next chunk is built, is what keeps the shared list pages
            // from being overwritten under a running command.
            ok = placeHv(c, e) && waitContext(x);
            lba += n;
            offset += static_cast<u64>(n) * kDrvSectorSize;
            left -= n;
            ++chunk;
        }
        result = ok ? 1 : 0;
    }
    if (x->done != nullptr) x->done(x->user, result);
    return result;
}

// Adapter for a block queue callback. The request must really be an NvmeBlockRequest behind the
// generic pointer, and owner must be an open context; the result reaches the owner through the
// context's done callback.
void nvmeExecuteQueued(void*, void* owner, BlkRequest* request) {
    nvmeExecBlockRequest(static_cast<NvmeIoContext*>(owner), reinterpret_cast<NvmeBlockRequest*>(request));
}

void nvmeQueueResetForTests() { gDmaCheck = nullptr; }
