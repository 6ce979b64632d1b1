// The refilling page pool.
#include "kernel/kit/page_pool.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"

namespace {

// Hands out 4 KB pages from one block through a last-in, first-out free list whose links live in
// the free pages themselves. A take from an empty list fires the refill delegates, which can give
// pages back through pagePoolFree, and then tries once more before stopping the CPU. freeLock
// covers the list and the block's bounds; refillLock is held only around the firing.
constexpr u32 kLocPoolEmpty = 0x0716A010;
constexpr u32 kLocPoolBlock = 0x0716A011;

void*& linkOf(void* page) { return *static_cast<void**>(page); }

void* popFree(PagePool* pool) {
    LockGuard guard(&pool->freeLock);
    void* page = pool->freeHead;
    if (page != nullptr) pool->freeHead = linkOf(page);
    return page;
}

}  // namespace

PagePool::~PagePool() { pagePoolDestroy(this); }

u32 pagePoolInit(PagePool* pool, void* block, u32 size) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t aligned = (start + kPoolPageSize - 1) & ~static_cast<uintptr_t>(kPoolPageSize - 1);
    u32 pages = size / kPoolPageSize;
    // Rounding the start up costs a page at the end. A start of 0x1800 with size 0x3000 gives 3
    // pages, aligned becomes 0x2000, and 2 pages remain, ending at 0x4000, inside the block's end
    // at 0x4800.
    if (aligned != start && pages != 0) --pages;

    LockGuard guard(&pool->freeLock);
    pool->firstPage = reinterpret_cast<u8*>(aligned);
    pool->pageCount = pages;
    pool->freeHead = pages != 0 ? pool->firstPage : nullptr;
    for (u32 i = 0; i < pages; ++i) {
        u8* page = pool->firstPage + static_cast<uintptr_t>(i) * kPoolPageSize;
        linkOf(page) = i + 1 < pages ? page + kPoolPageSize : nullptr;
    }
    return pages;
}

u32 pagePoolInitOwned(PagePool* pool, u32 size) {
    void* block = malloc(size);
    if (block == nullptr) return errSet(kErrNotEnoughMemory, kLocPoolBlock, size, 0, 0, 0, ERR_RETURN_ADDRESS());
    // Done only after malloc succeeded, so a failure leaves the old pool usable. ownedBlock is set
    // afterwards, since this call frees whatever it names.
    pagePoolDestroy(pool);
    pool->ownedBlock = block;
    pagePoolInit(pool, block, size);
    return 0;
}

void pagePoolDestroy(PagePool* pool) {
    void* owned = nullptr;
    {
        LockGuard guard(&pool->freeLock);
        pool->freeHead = nullptr;
        pool->firstPage = nullptr;
        pool->pageCount = 0;
        owned = pool->ownedBlock;
        pool->ownedBlock = nullptr;
    }
    if (owned != nullptr) free(owned);
}

bool pagePoolFree(PagePool* pool, void* page) {
    LockGuard guard(&pool->freeLock);
    const uintptr_t address = reinterpret_cast<uintptr_t>(page);
    const uintptr_t first = reinterpret_cast<uintptr_t>(pool->firstPage);
    const u64 offset = static_cast<u64>(address) - first;
    // The size is computed in 64 bits so that a large page count cannot wrap. A destroyed pool has
    // a count of 0 and refuses every address.
    if (address < first || offset >= static_cast<u64>(pool->pageCount) * kPoolPageSize) return false;
    if ((offset & (kPoolPageSize - 1)) != 0) return false;
    linkOf(page) = pool->freeHead;
    pool->freeHead = page;
    return true;
}

u32 pagePoolCount(PagePool* pool) {
    LockGuard guard(&pool->freeLock);
    u32 count = 0;
    // A free list longer than the block is broken: stop at the block's size.
    for (void* page = pool->freeHead; page != nullptr && count <= pool->pageCount; page = linkOf(page)) ++count;
    return count;
}

void* poolTakeOrRefill(PagePool* pool) {
    void* page = popFree(pool);
    if (page != nullptr) return page;
    {
        // One refill at a time.
        LockGuard refill(&pool->refillLock);
        // freeLock is not held here, because pagePoolFree takes it. A delegate must not call
        // poolTakeOrRefill on the still empty pool: it would spin on refillLock, which its own CPU
        // holds.
        pool->fire(pool);
    }
    page = popFree(pool);
    if (page != nullptr) return page;
    errSet(kErrPagePoolEmpty, kLocPoolEmpty, pool->pageCount, 0, 0, 0, ERR_RETURN_ADDRESS());
    sysStopCpu();
}
