// The request pool, the per-device queues under the one request lock, the
// dispatch owner of each device, the classification tables and the
// statistics.
#include "storage/ata_request.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"

namespace {

constexpr u32 kLocPoolSize = 0x0C18A001;
constexpr u32 kLocPoolAlloc = 0x0C18A002;

// The request lock: 10 000 waits of 1 us with the same holder, then taken over.
constexpr u16 kAtaLockBudget = 10000;
// A polled request is looked at again after this many microseconds.
constexpr u32 kAtaPollWaitUs = 5;
// A polled request still queued after this many waits (10 s) is taken
// back and failed: the CPU that holds the dispatcher does not come back.
constexpr u32 kAtaQueuedWaitLimit = 2000000;
// Beyond what the pool can hold, a dispatcher run hands over to the
// storage CPU after this many extra rounds.
constexpr u32 kAtaExtraDispatchRounds = 8;
// Far beyond any sane configuration: refused as not enough memory.
constexpr u64 kAtaPoolMaxRecords = 0x10000;

AtaRequest* pool;
u32 poolCount;
AtaRequest* freeList;
u32 freeCount;
volatile u32 requestLock = kLockFree;
AtaKickFn kickStorageCpu;

u64 frontEndCounts[kAtaStatCodes];
u64 dispatchedCounts[kAtaStatCodes];

u32 self() { return cpuGetApicId() & 0xFFFFu; }

void lockRequests() { lockAcquireTakeover(&requestLock, self(), kAtaLockBudget, delay1Us); }
void unlockRequests() { lockReleaseOwner(&requestLock, self()); }

u8 loadFlags(const AtaRequest* r) { return __atomic_load_n(&r->flags, __ATOMIC_ACQUIRE); }
void orFlags(AtaRequest* r, u8 bits) { __atomic_fetch_or(&r->flags, bits, __ATOMIC_ACQ_REL); }
void storeState(AtaRequest* r, u32 state) { __atomic_store_n(&r->state, state, __ATOMIC_RELEASE); }

bool inPool(const AtaRequest* r) {
    if (pool == nullptr || r < pool || r >= pool + poolCount) return false;
    const uintptr_t offset = reinterpret_cast<uintptr_t>(r) - reinterpret_cast<uintptr_t>(pool);
    return offset % sizeof(AtaRequest) == 0;
}

void zero(AtaRequest* r) { memset(r, 0, sizeof(*r)); }

// Behind every element of equal or lower priority value: equal priorities
// stay in arrival order. A list never holds more than the pool.
void insertSorted(AtaRequest** head, AtaRequest* r) {
    AtaRequest** at = head;
    for (u32 n = 0; *at != nullptr && (*at)->priority <= r->priority && n < poolCount; ++n) at = &(*at)->next;
    r->next = *at;
    *at = r;
}

bool removeFrom(AtaRequest** head, AtaRequest* r) {
    AtaRequest** at = head;
    for (u32 n = 0; *at != nullptr && n < poolCount; ++n, at = &(*at)->next) {
        if (*at != r) continue;
        *at = r->next;
        r->next = nullptr;
        return true;
    }
    return false;
}

bool finishedOrGone(const AtaRequest* r) {
    const u8 flags = loadFlags(r);
    return (flags & kAtaReqFinished) != 0 || (flags & kAtaReqAllocated) == 0;
}

// Runs the dispatcher for as long as anyone wants it, as the device's one
// dispatch owner. A CPU that finds the owner word held leaves its wish in
// dispatchWanted, which the owner looks at again after its release.
void dispatchWhileWanted(AtaDevQueue* dev) {
    if (dev->dispatch == nullptr) return;
    const u32 me = self();
    const u32 limit = 2 * poolCount + kAtaExtraDispatchRounds;
    u32 rounds = 0;
    __atomic_store_n(&dev->dispatchWanted, 1u, __ATOMIC_SEQ_CST);
    for (;;) {
        if (hwCmpxchg32(&dev->dispatchOwner, kLockFree, me) != kLockFree) return;
        bool handOver = false;
        while (!handOver && __atomic_exchange_n(&dev->dispatchWanted, 0u, __ATOMIC_SEQ_CST) != 0) {
            for (;;) {
                if (++rounds > limit) {
                    handOver = true;
                    break;
                }
                const u32 result = dev->dispatch(dev);
                if (result == kAtaDispatchInHardware || result == kAtaDispatchIdle) break;
            }
        }
        if (handOver) __atomic_store_n(&dev->dispatchWanted, 1u, __ATOMIC_SEQ_CST);
        hwCmpxchg32(&dev->dispatchOwner, me, kLockFree);
        if (handOver) {
            // Requests keep coming: the storage CPU carries on from its IPI.
            if (kickStorageCpu != nullptr) kickStorageCpu(dev->cpu);
            return;
        }
        if (__atomic_load_n(&dev->dispatchWanted, __ATOMIC_SEQ_CST) == 0) return;
    }
}

// Compile-time sets of command codes.
struct CodeSet {
    u32 bits[kAtaStatCodes / 32];
    bool has(u32 code) const { return code < kAtaStatCodes && (bits[code / 32] >> (code % 32) & 1u) != 0; }
};
template <u32 N>
constexpr CodeSet codeSet(const u8 (&codes)[N]) {
    CodeSet set{};
    for (u32 i = 0; i < N; ++i) set.bits[codes[i] / 32] |= 1u << (codes[i] % 32);
    return set;
}

constexpr u8 kWrite[] = {0x30, 0x34, 0x35, 0x36, 0x39, 0x3D, 0x3E, 0x61, 0xC5, 0xCA, 0xCE};
constexpr u8 kLbaTransfer[] = {0x20, 0x24, 0x25, 0x26, 0x29, 0x2F, 0x30, 0x34, 0x35, 0x36, 0x39,
                               0x3D, 0x3E, 0x47, 0x60, 0x61, 0xC4, 0xC5, 0xC8, 0xCA, 0xCE};
constexpr u8 k48Bit[] = {0x24, 0x25, 0x26, 0x27, 0x29, 0x34, 0x35, 0x36,
                         0x37, 0x39, 0x3D, 0x3E, 0x42, 0x47, 0xCE, 0xEA};
constexpr u8 kDma[] = {0x25, 0x26, 0x35, 0x36, 0x3D, 0x3E, 0x47, 0xC8, 0xCA};
constexpr u8 kPioData[] = {0x20, 0x24, 0x29, 0x2F, 0x30, 0x34, 0x39, 0xA1, 0xC4, 0xC5, 0xCE, 0xEC};
constexpr u8 kPioRead[] = {0x20, 0x24, 0x29, 0x2F, 0xA1, 0xC4, 0xEC};
constexpr u8 kNonData[] = {0x00, 0x10, 0x27, 0x70, 0x90, 0x91, 0x98, 0xB0, 0xC6,
                           0xE0, 0xE3, 0xE5, 0xE7, 0xEA, 0xEF, 0xF5, 0xF8};
constexpr u8 kFlush[] = {0xE7, 0xEA};
constexpr u8 kNcq[] = {0x60, 0x61, 0x63, 0x64, 0x65};
constexpr u8 kSmartDataIn[] = {0xD0, 0xD1, 0xD5};
constexpr u8 kSmartData[] = {0xD0, 0xD1, 0xD5, 0xD6};
constexpr u8 kSmartNonData[] = {0xD2, 0xD4, 0xD8, 0xD9, 0xDA};
constexpr u8 kSmartPhaseInside[] = {0xD3, 0xD5, 0xD6, 0xD7};
constexpr u32 kSmartNonDataFirst = 0xD2;
constexpr u32 kSmartNonDataLast = 0xDA;

constexpr CodeSet kWriteSet = codeSet(kWrite);
constexpr CodeSet kLbaTransferSet = codeSet(kLbaTransfer);
constexpr CodeSet k48BitSet = codeSet(k48Bit);
constexpr CodeSet kDmaSet = codeSet(kDma);
constexpr CodeSet kPioDataSet = codeSet(kPioData);
constexpr CodeSet kPioReadSet = codeSet(kPioRead);
constexpr CodeSet kNonDataSet = codeSet(kNonData);
constexpr CodeSet kFlushSet = codeSet(kFlush);
constexpr CodeSet kNcqSet = codeSet(kNcq);
constexpr CodeSet kSmartDataInSet = codeSet(kSmartDataIn);
constexpr CodeSet kSmartDataSet = codeSet(kSmartData);
constexpr CodeSet kSmartNonDataSet = codeSet(kSmartNonData);
constexpr CodeSet kSmartPhaseInsideSet = codeSet(kSmartPhaseInside);

// Statistics only: a counter that loses a race this often gives up.
constexpr u32 kCountTries = 64;
void countIn(u64* table, u32 code) {
    if (code >= kAtaStatCodes) return;
    volatile u64* counter = &table[code];
    u64 seen = *counter;
    for (u32 i = 0; i < kCountTries; ++i) {
        const u64 found = hwCmpxchg64(counter, seen, seen + 1);
        if (found == seen) return;
        seen = found;
    }
}

u64 readCount(u64* table, u32 code) {
    if (code >= kAtaStatCodes) return 0;
    // The exchange with itself reads the 64 bits at once.
    return hwCmpxchg64(&table[code], 0, 0);
}

}  // namespace

// ---- Pool ------------------------------------------------------------------------------------

u32 ataInitRequestPool(u32 driveCount, u32 osCount) {
    const u64 records = static_cast<u64>(driveCount != 0 ? driveCount : 1) * (osCount != 0 ? osCount : 1) *
                        kAtaRequestsPerDriveAndOs;
    const u64 bytes = records * sizeof(AtaRequest);
    if (records > kAtaPoolMaxRecords) return errSet(kErrNotEnoughMemory, kLocPoolSize, static_cast<u32>(bytes));
    free(pool);
    pool = nullptr;
    poolCount = 0;
    freeList = nullptr;
    freeCount = 0;
    auto* fresh = static_cast<AtaRequest*>(calloc(static_cast<size_t>(records), sizeof(AtaRequest)));
    if (fresh == nullptr) return errSet(kErrNotEnoughMemory, kLocPoolAlloc, static_cast<u32>(bytes));
    pool = fresh;
    poolCount = static_cast<u32>(records);
    for (u32 i = poolCount; i-- > 0;) {
        pool[i].next = freeList;
        freeList = &pool[i];
    }
    freeCount = poolCount;
    return 0;
}

AtaRequest* ataAllocRequest(u32, u32) {
    lockRequests();
    AtaRequest* r = freeList;
    if (r != nullptr) {
        freeList = r->next;
        --freeCount;
        zero(r);
        orFlags(r, kAtaReqAllocated);
    }
    unlockRequests();
    return r;
}

void ataReleaseRequest(AtaRequest* request, u32) {
    if (request == nullptr || !inPool(request)) return;
    lockRequests();
    // A record already free stays where it is: a second release must not
    // link it into the free list twice.
    if (loadFlags(request) != 0) {
        zero(request);
        request->next = freeList;
        freeList = request;
        ++freeCount;
    }
    unlockRequests();
}

u32 ataPoolSize() { return poolCount; }
u32 ataPoolFree() {
    lockRequests();
    const u32 n = freeCount;
    unlockRequests();
    return n;
}

// ---- Devices and queues ----------------------------------------------------------------------

void ataDevQueueInit(AtaDevQueue* dev, u16 cpu, AtaDispatchFn dispatch) {
    *dev = AtaDevQueue{};
    dev->cpu = cpu;
    dev->dispatch = dispatch;
    dev->dispatchOwner = kLockFree;
}

void ataSetStorageCpuKick(AtaKickFn kick) { kickStorageCpu = kick; }

u32 ataSubmit(AtaDevQueue* dev, AtaRequest* request) {
    if (dev == nullptr || request == nullptr) return kAtaStateFailed;
    const bool here = request->cpu == dev->cpu;
    const bool waited = here && request->cmd.interruptCompletion == 0;
    lockRequests();
    request->state = kAtaStateQueued;
    orFlags(request, static_cast<u8>(kAtaReqSubmitted | (waited ? kAtaReqWaited : 0)));
    insertSorted(&dev->pending, request);
    ++dev->submissions;
    if (!here) ++dev->remoteSubmissions;
    unlockRequests();
    if (here) {
        ataRunDispatcher(dev, request);
    } else if (kickStorageCpu != nullptr) {
        kickStorageCpu(dev->cpu);
    }
    return __atomic_load_n(&request->state, __ATOMIC_ACQUIRE);
}

void ataRunDispatcher(AtaDevQueue* dev, AtaRequest* request) {
    if (dev == nullptr) return;
    const bool waits = request != nullptr && request->cmd.interruptCompletion == 0;
    for (u32 queuedWaits = 0;;) {
        dispatchWhileWanted(dev);
        if (!waits || finishedOrGone(request)) return;
        if (__atomic_load_n(&request->state, __ATOMIC_ACQUIRE) == kAtaStateQueued &&
            ++queuedWaits >= kAtaQueuedWaitLimit) {
            if (ataUnlinkRequest(dev, request, 0) == request) {
                storeState(request, kAtaStateFailed);
                logPrint(3, "ATA request of OS%u was not dispatched in time\n", request->osNumber);
                return;
            }
        }
        delayUs(kAtaPollWaitUs);
    }
}

AtaRequest* ataTakeNext(AtaDevQueue* dev) {
    lockRequests();
    AtaRequest* r = dev->active == nullptr ? dev->pending : nullptr;
    if (r != nullptr) {
        dev->pending = r->next;
        r->next = nullptr;
        dev->active = r;
        orFlags(r, kAtaReqTaken);
        ++dev->dispatched;
    }
    unlockRequests();
    if (r != nullptr) ataCountDispatchedCommand(r->cmd.command);
    return r;
}

void ataFinishActive(AtaDevQueue* dev, bool discard) {
    lockRequests();
    AtaRequest* r = dev->active;
    dev->active = nullptr;
    AtaDoneFn done = nullptr;
    bool waited = false;
    if (r != nullptr && !discard) {
        insertSorted(&dev->finished, r);
        done = r->done;
        waited = (loadFlags(r) & kAtaReqWaited) != 0;
        // A request nobody waits for may be released by its done function:
        // its bit goes on now, while it is surely still ours.
        if (!waited) orFlags(r, kAtaReqFinished);
    }
    unlockRequests();
    if (r == nullptr) return;
    if (discard) {
        ataReleaseRequest(r, 0);
        return;
    }
    if (done != nullptr) done(r);
    // The waiting CPU releases the record once it sees this bit.
    if (waited) orFlags(r, kAtaReqFinished);
    ataRunDispatcher(dev, nullptr);
}

AtaRequest* ataUnlinkRequest(AtaDevQueue* dev, AtaRequest* request, u32) {
    if (dev == nullptr || request == nullptr) return nullptr;
    lockRequests();
    AtaRequest* found = nullptr;
    if (removeFrom(&dev->finished, request)) {
        orFlags(request, kAtaReqCollected);
        found = request;
    } else if (removeFrom(&dev->pending, request)) {
        found = request;
    }
    unlockRequests();
    return found;
}

// ---- Command classification ------------------------------------------------------------------

bool ataIsWriteCommand(u32 code) { return kWriteSet.has(code); }
bool ataIsLbaTransferCommand(u32 code) { return kLbaTransferSet.has(code); }
bool ataIs48BitCommand(u32 code) { return k48BitSet.has(code); }
bool ataIsDmaCommand(u32 code) { return kDmaSet.has(code); }
bool ataIsPioDataCommand(u32 code) { return kPioDataSet.has(code); }
bool ataIsPioReadCommand(u32 code) { return kPioReadSet.has(code); }
bool ataIsNonDataCommand(u32 code) { return kNonDataSet.has(code); }
bool ataHasDataPhase(u32 code) { return !ataIsNonDataCommand(code); }
bool ataIsFlushCommand(u32 code) { return kFlushSet.has(code); }
bool ataIsNcqCommand(u32 code) { return kNcqSet.has(code); }

bool smartIsDataIn(u32 code, u32 feature) { return code == kAtaCmdSmart && kSmartDataInSet.has(feature); }
bool smartHasData(u32 code, u32 feature) { return code == kAtaCmdSmart && kSmartDataSet.has(feature); }
bool smartIsNonData(u32 code, u32 feature) { return code == kAtaCmdSmart && kSmartNonDataSet.has(feature); }
bool smartHasDataPhase(u32 code, u32 feature) {
    if (code != kAtaCmdSmart) return false;
    const bool outside = feature < kSmartNonDataFirst || feature > kSmartNonDataLast;
    return outside || kSmartPhaseInsideSet.has(feature);
}

// ---- Statistics ------------------------------------------------------------------------------

void ataCountFrontEndCommand(u32 code) { countIn(frontEndCounts, code); }
void ataCountDispatchedCommand(u32 code) { countIn(dispatchedCounts, code); }
u64 ataFrontEndCount(u32 code) { return readCount(frontEndCounts, code); }
u64 ataDispatchedCount(u32 code) { return readCount(dispatchedCounts, code); }

void ataResetStatistics(bool clear, void (*resetPorts)()) {
    if (clear) {
        memset(frontEndCounts, 0, sizeof(frontEndCounts));
        memset(dispatchedCounts, 0, sizeof(dispatchedCounts));
    }
    if (resetPorts != nullptr) resetPorts();
}
