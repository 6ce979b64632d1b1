// The heap: boundary-tagged blocks in one or more regions, one circular free
// list searched best fit, release with merging both ways and zero-fill.
#include "kernel/heap.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"

#if !defined(QV_HOSTED)
// The fixed first region directly above the boot stack (boot/kernel.ld).
extern "C" u8 heapBootArea[];
extern "C" u8 heapBootAreaEnd[];
#endif

volatile u32 heapLock = kLockFree;

namespace {

constexpr u32 kErrKernelHeapInit = 94;
constexpr u32 kLocInitTooSmall = 0x0108A001;
constexpr u32 kLocInitCheck = 0x0108A002;

// The free list's links live in the first 8 payload bytes of a free block.
struct HeapFreeLinks {
    HeapFreeLinks* next;
    HeapFreeLinks* prev;
};
static_assert(sizeof(HeapFreeLinks) == 8, "free links fill the smallest payload");

struct HeapRegion {
    u8* start;
    u8* end;  // just behind the end marker
};

HeapFreeLinks sentinel = {&sentinel, &sentinel};
HeapRegion regions[kHeapMaxRegions];
u32 regionCount;
u32 bytesInUse;
u32 allocationCount;
u32 releaseCount;

#if defined(QV_HOSTED)
alignas(4096) u8 hostBootArea[kHeapBootAreaSize];
u8* bootAreaStart() { return hostBootArea; }
u32 bootAreaSize() { return kHeapBootAreaSize; }
#else
u8* bootAreaStart() { return heapBootArea; }
u32 bootAreaSize() { return static_cast<u32>(heapBootAreaEnd - heapBootArea); }
#endif

u8* bytesOf(HeapBlockHeader* header) { return reinterpret_cast<u8*>(header); }
HeapBlockHeader* headerAt(u8* address) { return reinterpret_cast<HeapBlockHeader*>(address); }
HeapBlockHeader* headerAfter(HeapBlockHeader* header, u32 distance) { return headerAt(bytesOf(header) + distance); }
HeapFreeLinks* linksOf(HeapBlockHeader* header) { return reinterpret_cast<HeapFreeLinks*>(header + 1); }
HeapBlockHeader* headerOfLinks(HeapFreeLinks* links) { return reinterpret_cast<HeapBlockHeader*>(links) - 1; }
HeapBlockHeader* headerOfPayload(void* payload) { return static_cast<HeapBlockHeader*>(payload) - 1; }

u8* alignUp4(const void* address) {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    return reinterpret_cast<u8*>((a + 3) & ~static_cast<uintptr_t>(3));
}

// An allocated block's size word is negative; the end marker is not a block.
bool isAllocatedBlock(const HeapBlockHeader* header) { return header->size < 0 && header->size != kHeapEndMarker; }

void appendFree(HeapFreeLinks* links) {
    links->next = &sentinel;
    links->prev = sentinel.prev;
    sentinel.prev->next = links;
    sentinel.prev = links;
}

void unlinkFree(HeapFreeLinks* links) {
    links->prev->next = links->next;
    links->next->prev = links->prev;
    links->next = nullptr;
    links->prev = nullptr;
}

const HeapRegion* regionStartingAt(const u8* start) {
    for (u32 i = 0; i < regionCount; ++i) {
        if (regions[i].start == start) return &regions[i];
    }
    return nullptr;
}

bool overlapsRegion(const u8* start, const u8* end) {
    for (u32 i = 0; i < regionCount; ++i) {
        if (start < regions[i].end && regions[i].start < end) return true;
    }
    return false;
}

// A free-list link heapCheck may follow: the sentinel or a 4-aligned payload
// inside a known region.
bool isPlausibleLink(const HeapFreeLinks* links) {
    if (links == &sentinel) return true;
    const u8* p = reinterpret_cast<const u8*>(links);
    if ((reinterpret_cast<uintptr_t>(p) & 3) != 0) return false;
    for (u32 i = 0; i < regionCount; ++i) {
        if (p >= regions[i].start + sizeof(HeapBlockHeader) && p + sizeof(HeapFreeLinks) <= regions[i].end) return true;
    }
    return false;
}

// The block size a request needs, header included; 0 when it cannot be served.
u32 blockSizeFor(u32 request) {
    if (request <= 7) return kHeapMinBlock;
    if (request > kHeapMaxBlock - sizeof(HeapBlockHeader)) return 0;
    return ((request + 3) & ~3u) + static_cast<u32>(sizeof(HeapBlockHeader));
}

u16 heapHolder() { return static_cast<u16>(cpuGetApicId()); }

}  // namespace

void heapReset() {
    sentinel.next = &sentinel;
    sentinel.prev = &sentinel;
    regionCount = 0;
    bytesInUse = 0;
    allocationCount = 0;
    releaseCount = 0;
    heapLock = kLockFree;
}

void heapAddRegion(void* base, u32 size) {
    if (base == nullptr || regionCount == kHeapMaxRegions) return;
    u8* start = alignUp4(base);
    uintptr_t skipped = reinterpret_cast<uintptr_t>(start) - reinterpret_cast<uintptr_t>(base);
    if (size < skipped) return;
    u32 usable = (size - static_cast<u32>(skipped)) & ~3u;
    if (usable > kHeapMaxBlock + sizeof(HeapBlockHeader))
        usable = kHeapMaxBlock + static_cast<u32>(sizeof(HeapBlockHeader));
    if (usable < kHeapMinBlock + sizeof(HeapBlockHeader)) return;
    if (reinterpret_cast<uintptr_t>(start) > UINTPTR_MAX - usable) return;
    u8* end = start + usable;
    // Adding memory the heap already owns would hand it out twice.
    if (overlapsRegion(start, end)) return;

    u32 blockSize = usable - static_cast<u32>(sizeof(HeapBlockHeader));
    HeapBlockHeader* block = headerAt(start);
    block->prevFree = 0;
    block->size = static_cast<s32>(blockSize);
    appendFree(linksOf(block));
    HeapBlockHeader* marker = headerAfter(block, blockSize);
    marker->prevFree = static_cast<s32>(blockSize);
    marker->size = kHeapEndMarker;
    regions[regionCount++] = {start, end};
}

void* heapAlloc(u32 size) {
    if (size == 0) return nullptr;
    u32 needed = blockSizeFor(size);
    if (needed == 0) return nullptr;

    // Best fit; among equal sizes the first met wins, so an exact fit ends the walk.
    HeapFreeLinks* best = nullptr;
    u32 bestSize = 0;
    for (HeapFreeLinks* l = sentinel.next; l != &sentinel; l = l->next) {
        u32 s = static_cast<u32>(headerOfLinks(l)->size);
        if (s < needed || (best != nullptr && s >= bestSize)) continue;
        best = l;
        bestSize = s;
        if (s == needed) break;
    }
    if (best == nullptr) return nullptr;

    HeapBlockHeader* chosen = headerOfLinks(best);
    u32 rest = bestSize - needed;
    HeapBlockHeader* block;
    if (rest > kHeapMinBlock) {
        // The lower part stays free in its place in the list.
        chosen->size = static_cast<s32>(rest);
        block = headerAfter(chosen, rest);
        block->prevFree = static_cast<s32>(rest);
    } else {
        unlinkFree(best);
        block = chosen;
        needed = bestSize;
    }
    block->size = -static_cast<s32>(needed);
    headerAfter(block, needed)->prevFree = 0;
    ++allocationCount;
    bytesInUse += needed;
    return block + 1;
}

void heapFree(void* pointer) {
    if (pointer == nullptr) return;
    HeapBlockHeader* block = headerOfPayload(pointer);
    // A block already released reads free or, once merged, zero: leave it alone.
    if (!isAllocatedBlock(block)) return;
    u32 size = static_cast<u32>(-block->size);

    ++releaseCount;
    memset(pointer, 0, size - sizeof(HeapBlockHeader));
    bytesInUse -= size;

    HeapBlockHeader* freeBlock;
    if (block->prevFree != 0) {
        freeBlock = headerAt(bytesOf(block) - block->prevFree);
        freeBlock->size += static_cast<s32>(size);
        block->prevFree = 0;
        block->size = 0;
    } else {
        block->size = static_cast<s32>(size);
        appendFree(linksOf(block));
        freeBlock = block;
    }

    HeapBlockHeader* next = headerAfter(freeBlock, static_cast<u32>(freeBlock->size));
    if (next->size > 0) {
        unlinkFree(linksOf(next));
        freeBlock->size += next->size;
        next->prevFree = 0;
        next->size = 0;
    }
    headerAfter(freeBlock, static_cast<u32>(freeBlock->size))->prevFree = freeBlock->size;
}

void* heapCalloc(u32 size) {
    void* p = heapAlloc(size);
    if (p != nullptr) memset(p, 0, static_cast<u32>(-headerOfPayload(p)->size) - sizeof(HeapBlockHeader));
    return p;
}

void* heapRealloc(void* pointer, u32 size) {
    if (pointer == nullptr) return heapAlloc(size);
    HeapBlockHeader* old = headerOfPayload(pointer);
    if (!isAllocatedBlock(old)) return nullptr;
    void* moved = heapAlloc(size);
    if (moved == nullptr) return nullptr;
    u32 oldPayload = static_cast<u32>(-old->size) - static_cast<u32>(sizeof(HeapBlockHeader));
    memcpy(moved, pointer, size < oldPayload ? size : oldPayload);
    heapFree(pointer);
    return moved;
}

u32 heapCheck(const void* regionStart) {
    if (regionStart == nullptr) return 0;
    const HeapRegion* region = regionStartingAt(alignUp4(regionStart));
    if (region == nullptr) return 0;

    // Every step is bounded by the region, so a corrupt size cannot run away.
    u8* p = region->start;
    bool previousFree = false;
    for (;;) {
        if (static_cast<u32>(region->end - p) < sizeof(HeapBlockHeader)) return 0;
        HeapBlockHeader* header = headerAt(p);
        if (header->size == kHeapEndMarker) return p + sizeof(HeapBlockHeader) == region->end ? 1 : 0;

        bool isFree = header->size > 0;
        u32 size = static_cast<u32>(isFree ? header->size : -header->size);
        u32 room = static_cast<u32>(region->end - p) - static_cast<u32>(sizeof(HeapBlockHeader));
        if (size < kHeapMinBlock || (size & 3) != 0 || size > room) return 0;
        if (isFree) {
            if (previousFree) return 0;  // free neighbours are always merged
            HeapFreeLinks* links = linksOf(header);
            if (!isPlausibleLink(links->next) || !isPlausibleLink(links->prev)) return 0;
            if (links->next->prev != links || links->prev->next != links) return 0;
        }
        HeapBlockHeader* next = headerAfter(header, size);
        if (next->prevFree != (isFree ? static_cast<s32>(size) : 0)) return 0;
        previousFree = isFree;
        p += size;
    }
}

void heapGetStats(u32* inUse, u32* bytesFree, s32* largestFree, u32* allocations, u32* releases) {
    u32 freeSum = 0;
    s32 largest = -1;
    for (HeapFreeLinks* l = sentinel.next; l != &sentinel; l = l->next) {
        s32 s = headerOfLinks(l)->size;
        freeSum += static_cast<u32>(s);
        if (s > largest) largest = s;
    }
    if (inUse != nullptr) *inUse = bytesInUse;
    if (bytesFree != nullptr) *bytesFree = freeSum;
    if (largestFree != nullptr) *largestFree = largest;
    if (allocations != nullptr) *allocations = allocationCount;
    if (releases != nullptr) *releases = releaseCount;
}

// The lock routine's result is ignored: the heap lock is always obtained in
// the end, by takeover if need be.
void* heapMalloc(size_t size) {
    if (size == 0) return nullptr;
    u16 holder = heapHolder();
    lockAcquire(&heapLock, holder, kHeapLock);
    void* p = heapAlloc(static_cast<u32>(size));
    lockRelease(&heapLock, holder);
    return p;
}

void* heapCallocLocked(size_t count, size_t size) {
    if (count == 0 || size == 0) return nullptr;
    u64 total = static_cast<u64>(count) * size;
    if (total > 0xFFFFFFFFu) return nullptr;
    u16 holder = heapHolder();
    lockAcquire(&heapLock, holder, kHeapLock);
    void* p = heapCalloc(static_cast<u32>(total));
    lockRelease(&heapLock, holder);
    return p;
}

void* heapReallocLocked(void* pointer, size_t size) {
    u16 holder = heapHolder();
    if (size == 0) {
        if (pointer != nullptr) {
            lockAcquire(&heapLock, holder, kHeapLock);
            heapFree(pointer);
            lockRelease(&heapLock, holder);
        }
        return nullptr;
    }
    lockAcquire(&heapLock, holder, kHeapLock);
    void* p = pointer == nullptr ? heapAlloc(static_cast<u32>(size)) : heapRealloc(pointer, static_cast<u32>(size));
    lockRelease(&heapLock, holder);
    return p;
}

void heapFreeLocked(void* pointer) {
    if (pointer == nullptr) return;
    u16 holder = heapHolder();
    lockAcquire(&heapLock, holder, kHeapLock);
    heapFree(pointer);
    lockRelease(&heapLock, holder);
}

u32 heapInitRegion(void* base, u32 size) {
    u32 baseWord = static_cast<u32>(reinterpret_cast<uintptr_t>(base));
    if (base == nullptr || size <= kHeapBootAreaMinimum)
        return errSet(kErrKernelHeapInit, kLocInitTooSmall, baseWord, size);
    heapAddRegion(base, size);
    if (heapCheck(base) != 1) return errSet(kErrKernelHeapInit, kLocInitCheck, baseWord, size);
    return 0;
}

u32 heapInit() { return heapInitRegion(bootAreaStart(), bootAreaSize()); }
