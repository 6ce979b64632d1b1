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

// Reservations on NUMA nodes: host memory lies below this limit, and the
// lowest page stays free.
constexpr u64 kMemNodeLimit = 1ull << 48;
constexpr u64 kMemNodeLowFloor = 0x1000;
// memReserveForOs takes its guest chunks from gaps of at least this size.
constexpr u64 kMemOsChunkMin = 0x1000000;
constexpr u64 kMemOsReportGranule = 0x200000;  // the shortfall is reported in whole 2 MB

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

// ---- NUMA placement --------------------------------------------------------

// The node-aware reservations of the NUMA layer above, filled at start-up; a
// null member is a machine that is one node holding the whole map.
struct MemNumaHooks {
    // One block of size bytes aligned to 2^order below limit on the nodes of
    // mask, top-down. 0, error 21 or 22.
    u32 (*reserve)(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base);
    // Backs [guestAddress, guestAddress + size) with host memory on the nodes
    // of mask in granules of granuleMb MB (halved down to 1 MB), each piece
    // recording the guest address it backs. 0 or error 22.
    u32 (*backGuestChunk)(u32 granuleMb, u64 size, u32 type, u32 mask, u64 guestAddress);
};
void memSetNumaHooks(const MemNumaHooks* hooks);

// One block on the nodes of mask (one node: top-down from 4 KB up).
u32 memReserveOnNodes(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base);
// Memory of size bytes that the OS sees at a guest address, backed by host
// memory on the nodes of nodeMask (type is the owner code: the OS's boot-CPU
// APIC id, or 512 + it). Without a guest memory list the host block gets the
// guest address passed in; with one, the guest range is placed in the list
// within [low, high] in the given mode (order at least 12, size whole pages)
// and its address returned. 0, error 21 or 22; a failure changes nothing.
u32 memReserveAligned(u64 low, u64 high, u64 size, u8 order, u32 mode, u32 type, u32 nodeMask, u64* guestAddress,
                      u64* physBase);
// Gives the OS with boot CPU os size bytes of guest memory in its guest
// memory list within [low, high], chunk by chunk from the lowest gap up, each
// backed on the nodes of nodeMask in granules of granuleMb MB. A shortfall is
// reported with the amount to take off `memory_size` and is error 22; the
// chunks placed before it stay.
u32 memReserveForOs(u32 granuleMb, u64 low, u64 high, u64 size, u8 order, u8 os, u32 nodeMask);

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
