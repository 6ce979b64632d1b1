// Taking memory: every reservation inserts a node into the working memory
// map, whose gaps are the free RAM. Placement, retyping, release, the device
// windows, the per-OS operations and the guest DMA check.
#pragma once

#include "kernel/types.h"
#include "memory/memmap.h"

// Placement modes.
constexpr u32 kMemTopDown = 1;   // the highest fitting place
constexpr u32 kMemBottomUp = 2;  // the lowest fitting place
constexpr u8 kMemMaxOrder = 31;
constexpr u8 kMemPageOrder = 12;

// Before the working map exists only exact placements in low memory are
// accepted: low above 0x7C00 and low + size at most 0x3FFFF.
constexpr u64 kMemEarlyLowFloor = 0x7C00;
constexpr u64 kMemEarlyEndLimit = 0x3FFFF;

// Guest-physical addresses from here on are refused by the DMA check.
constexpr u64 kMemGuestAddressLimit = 1ull << 48;

// One record of memListOsRanges.
struct __attribute__((packed)) MemOsRangeRecord {
    u64 base;
    u64 size;
    u64 guestAddress;  // the base when the range has none
};
static_assert(sizeof(MemOsRangeRecord) == 24, "an OS range record is three quadwords");

// The placement walker on any range list: [base, base + *size) within
// [low rounded up to 2^order, high]. With `following` given it receives the
// node behind the chosen gap and, bottom-up, *size the room of that gap.
u32 memReserveGeneric(MemRange* list, u64 low, u64 high, u64* size, u8 order, u32 mode, u64* base,
                      MemRange** following);
u32 memReserveGenericAt(MemRange* list, u64 low, u64 high, u64 size, u8 order, u32 mode, u64* base,
                        MemRange** following);
// The base memReserveRange would choose; nothing is reserved.
u32 memFindPlacement(u64 low, u64 high, u64 size, u8 order, u32 mode, u64* base);

u32 memReserveRange(u64 low, u64 high, u64 size, u8 order, u32 type, u32 mode, u64* base);
u32 memReservePages(u64 low, u64 high, u64 size, u32 type, u32 mode, u64* base);
// Links a new node in front of the node behind its gap; the map head follows.
void memInsertReserved(MemRange* following, MemRange* node);

u32 memReserveLargestInWindow(u64 low, u64 high, u8 order, u32 type, u64* base, u64* size);
// The size memReserveLargestInWindow would take; 0 when nothing is free.
u64 memLargestFreeInWindow(u64 low, u64 high, u8 order);
// Every free piece of [low, high) becomes a range of that type.
u32 memReserveFreeInWindow(u64 low, u64 high, u32 type);
// Carves [base, min(node end, limit)) out of the device or unlisted range
// that contains base.
u32 memReserveWindow(u64 base, u64 limit, u32 type, u8 accessFor, u64* size);
// Retypes [base, base + size) inside one firmware, device or unlisted range.
u32 memSetRangeOwner(u64 base, u64 size, u32 type, u8 accessFor);
bool memIntersectReserved(u64 low, u64 high, u64 size, u8 order, u64* base);
u32 memClaimDeviceWindow(u64 low, u64 high, u64 size, u64* base);
u32 memReleaseRangeAt(u64 address);
u32 memUnlistDeviceRange(u64 base);
void memRecordGuestAddress(u64 base, u64 guestAddress);

// Run-time operations under the map lock.
u32 memFreeOsRanges(u8 os);
// At most `capacity` records of the ranges OS n may write, in map order;
// *count the number written. More ranges than room: error 22.
u32 memListOsRanges(u8 lockApicId, u32 osNumber, MemOsRangeRecord* records, u32 capacity, u32* count);
MemRange* memFindGuestRange(u8 lockApicId, u64 guestAddress, u8 osCpuId, bool write);
// Translates a guest buffer of the OS of CPU osCpuId into at most two
// physical pieces; false when any byte lies outside the OS's memory.
bool memCheckGuestDma(u8 lockApicId, u64 guestAddress, u32 length, u8 osCpuId, bool write, u64* phys1, u32* len1,
                      u64* phys2, u32* len2);
