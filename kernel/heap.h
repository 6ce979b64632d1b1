// The hypervisor's one heap: best fit with boundary tags over one or more
// regions, zero-filled on release, serialised by one lock word.
#pragma once

#include "kernel/types.h"

struct HeapBlockHeader {
    s32 prevFree;  // distance back to the free block directly before, or 0
    s32 size;      // total size with header: positive free, negative allocated
};
static_assert(sizeof(HeapBlockHeader) == 8, "heap block header is 8 bytes");

constexpr u32 kHeapMinBlock = 16;
constexpr s32 kHeapEndMarker = static_cast<s32>(0x80000000u);
// Largest block the signed size word can carry; larger requests fail.
constexpr u32 kHeapMaxBlock = 0x7FFFFFF0u;
// Regions heapCheck can bound its walk by.
constexpr u32 kHeapMaxRegions = 8;
// The fixed first region above the boot stack, and the least "Init heap" accepts.
constexpr u32 kHeapBootAreaSize = 0x40000;
constexpr u32 kHeapBootAreaMinimum = 0x20000;

// Unlocked core: start-up code on the boot processor, or with the lock held.
void heapReset();  // empties the free list, the region table, the counters; frees the lock
void heapAddRegion(void* base, u32 size);
void* heapAlloc(u32 size);
void heapFree(void* pointer);
void* heapCalloc(u32 size);
void* heapRealloc(void* pointer, u32 size);
u32 heapCheck(const void* regionStart);
void heapGetStats(u32* bytesInUse, u32* bytesFree, s32* largestFree, u32* allocations, u32* releases);

// Locked interface: malloc, calloc, realloc and free of the kernel.
void* heapMalloc(size_t size);
void* heapCallocLocked(size_t count, size_t size);
void* heapReallocLocked(void* pointer, size_t size);
void heapFreeLocked(void* pointer);

// The heap lock word (budget 100, 1 ms waits, taken over when exhausted).
extern volatile u32 heapLock;

// Start-up: the fixed first region above the boot stack ("Init heap").
u32 heapInit();
// heapInit's work on a given window: more than kHeapBootAreaMinimum bytes,
// added and checked, else error 94.
u32 heapInitRegion(void* base, u32 size);
