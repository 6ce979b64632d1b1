// The refilling page pool: free 4 KB pages of one block, linked through their
// first word, and a list of refill delegates that owners of reclaimable page
// tables register to hand pages back when the pool runs dry.
#pragma once

#include "kernel/kit/delegate.h"
#include "kernel/types.h"

constexpr u32 kPoolPageSize = 0x1000;
// The pool was empty after its refill delegates ran (a code without text).
constexpr u32 kErrPagePoolEmpty = 106;

class PagePool : public DelegateListOf<PagePool*> {
public:
    ~PagePool() override;

    void* ownedBlock = nullptr;  // freed with the pool; null for a lent block
    void* freeHead = nullptr;
    u8* firstPage = nullptr;  // the block start rounded up to 4 KB
    u32 pageCount = 0;
    volatile u32 freeLock = 0;
    volatile u32 refillLock = 0;
};

// Builds the free list over a block the pool does not own: pages from the
// block start rounded up to 4 KB, size / 4096 of them, one less when the
// start had to be rounded up. Returns the page count.
u32 pagePoolInit(PagePool* pool, void* block, u32 size);
// The same over a block of size bytes taken from the heap and freed with the
// pool; error 2 when it cannot be allocated.
u32 pagePoolInitOwned(PagePool* pool, u32 size);
// Empties the pool and frees its block when it owns one.
void pagePoolDestroy(PagePool* pool);
// Gives a page back at the head of the free list; false (nothing changed)
// for an address that is not a page of the pool's block.
bool pagePoolFree(PagePool* pool, void* page);
u32 pagePoolCount(PagePool* pool);

// A free page, after firing the refill delegates of the calling CPU when the
// pool is empty; error 106 and the fatal stop when it is still empty.
void* poolTakeOrRefill(PagePool* pool);
