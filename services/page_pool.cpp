// Page pools: a free list threaded through the free pages' first words,
// guarded by the owner lock word in the pool header.
#include "services/page_pool.h"

#include <stddef.h>

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"

const LockParams kPagePoolLock = {kPagePoolLockBudget, 1, delay10Us, LockExhaustion::TakeOver};

namespace {

constexpr u32 kHeadOffset = offsetof(MemPagePoolHeader, head);
constexpr u32 kUsedOffset = offsetof(MemPagePoolHeader, used);
constexpr u32 kFreeOffset = offsetof(MemPagePoolHeader, free);
constexpr u32 kLockOffset = offsetof(MemPagePoolHeader, lock);

volatile u32* linearWord(u32 address) { return reinterpret_cast<volatile u32*>(static_cast<uintptr_t>(address)); }

PagePoolWordResolver wordResolver = linearWord;

// Pages of the block, header included; 0 for a block that cannot be a pool.
u32 pageCount(u32 pool, u32 size) {
    if (pool == 0 || (pool & (kPagePoolPageSize - 1)) != 0) return 0;
    const u32 pages = size / kPagePoolPageSize;
    if (pages < 2 || pool > 0xFFFFFFFFu - (pages * kPagePoolPageSize - 1)) return 0;
    return pages;
}

void addTo(u32 address, s32 delta) { hwPhysWrite32(address, hwPhysRead32(address) + static_cast<u32>(delta)); }

}  // namespace

s32 ownerLockAcquire(volatile u32* word, u32 apicId) {
    return lockAcquire(word, static_cast<u16>(apicId), kPagePoolLock);
}

bool ownerLockRelease(volatile u32* word, u32 apicId) { return lockRelease(word, static_cast<u16>(apicId)); }

void pagePoolSetWordResolver(PagePoolWordResolver resolver) {
    wordResolver = resolver != nullptr ? resolver : linearWord;
}

u32 pagePoolTake(u32 pool, u32 size) {
    const u32 pages = pageCount(pool, size);
    if (pages == 0) return 0;
    const u32 cpu = cpuGetApicId();
    volatile u32* lock = wordResolver(pool + kLockOffset);
    ownerLockAcquire(lock, cpu);
    u32 page = 0;
    const u32 head = hwPhysRead32(pool + kHeadOffset);
    // Page numbers come back from pages that served as tables: one outside
    // the block (or a list that points at itself) hands out nothing.
    if (head != 0 && head < pages) {
        const u32 next = hwPhysRead32(pool + head * kPagePoolPageSize);
        if (next != 0 && next < pages && next != head) {
            hwPhysWrite32(pool + kHeadOffset, next);
            addTo(pool + kUsedOffset, 1);
            addTo(pool + kFreeOffset, -1);
            page = pool + head * kPagePoolPageSize;
        }
    }
    ownerLockRelease(lock, cpu);
    // Off the free list the page is this caller's alone.
    if (page != 0) hwPhysFill(page, 0, kPagePoolPageSize);
    return page;
}

bool pagePoolGive(u32 pool, u32 size, u32 page) {
    const u32 pages = pageCount(pool, size);
    if (pages == 0 || page < pool || ((page - pool) & (kPagePoolPageSize - 1)) != 0) return false;
    const u32 number = (page - pool) / kPagePoolPageSize;
    if (number == 0 || number >= pages) return false;
    const u32 cpu = cpuGetApicId();
    volatile u32* lock = wordResolver(pool + kLockOffset);
    ownerLockAcquire(lock, cpu);
    hwPhysWrite32(page, hwPhysRead32(pool + kHeadOffset));
    hwPhysWrite32(pool + kHeadOffset, number);
    addTo(pool + kUsedOffset, -1);
    addTo(pool + kFreeOffset, 1);
    ownerLockRelease(lock, cpu);
    return true;
}
