// Page pools: a contiguous block of 4 KB pages, formatted by pagePoolInitBlock
// (memory/paging.h), from which any CPU takes zeroed pages and gives them
// back. The second-level and IOMMU table trees of an OS live in its pool.
//
// A pool is named by the address at which the hypervisor reaches its block
// (a mapped window, or the block itself where it is identity-mapped) and the
// block's length; header and pages are reached through the hardware seam.
#pragma once

#include "kernel/lock.h"
#include "kernel/types.h"
#include "kernel/units.h"
#include "memory/paging.h"

constexpr u32 kPagePoolPageSize = static_cast<u32>(kPageSize4K);

// Owner lock of a pool: 65 280 waits of 10 us for one unchanged holder, then
// taken over.
constexpr u16 kPagePoolLockBudget = 0xFF00;
extern const LockParams kPagePoolLock;

// Returns kLockTaken or kLockTakenOver (the pool ignores which).
s32 ownerLockAcquire(volatile u32* word, u32 apicId);
// Frees the word only while it still names apicId.
bool ownerLockRelease(volatile u32* word, u32 apicId);

// A zeroed page of the pool (its address as the pool is reached), or 0 when
// only the page that ends the free list is left, or when the free list names
// a page outside the block.
u32 pagePoolTake(u32 pool, u32 size);
// Puts a page taken from the pool back at the head of the free list; false
// (and nothing changed) for an address that is not a page of the block.
bool pagePoolGive(u32 pool, u32 size, u32 page);

// Where the compare-exchange finds a pool's lock word. The hypervisor reaches
// a mapped block at its linear address; host tests, whose physical memory is
// simulated, resolve the address to their own storage. Null restores the
// linear address.
using PagePoolWordResolver = volatile u32* (*)(u32 address);
void pagePoolSetWordResolver(PagePoolWordResolver resolver);
