// NUMA-aware reservation: the node table built from the ACPI SRAT, the check
// of every OS's `NUMA_memory_node` key, the node layout printout, and the
// reservations that take an OS's memory from its nodes. A machine without
// SRAT memory affinity is one implicit node holding the whole map.
#pragma once

#include "kernel/types.h"
#include "memory/memmap.h"

constexpr u32 kNumaMaxNodes = 64;
constexpr const char* kNumaKeyMemoryNode = "NUMA_memory_node";
constexpr u32 kNumaAllNodes = 0xFFFFFFFF;
constexpr u32 kNumaMaskBits = 32;  // node numbers above 32 have no mask bit

// SRAT structures (offsets inside one structure).
constexpr u32 kSratFirstStructure = 48;
constexpr u32 kSratMinStructureLength = 3;  // a length of 2 or less ends the walk
constexpr u8 kSratTypeProcessorApic = 0;
constexpr u8 kSratTypeMemory = 1;
constexpr u32 kSratEnabled = 1u << 0;
constexpr u32 kSratProcDomainLow = 2;
constexpr u32 kSratProcApicId = 3;
constexpr u32 kSratProcFlags = 4;
constexpr u32 kSratProcDomainHigh = 9;  // bytes 9 to 11: domain bits 8 to 31
constexpr u32 kSratProcLength = 16;
constexpr u32 kSratMemDomain = 2;
constexpr u32 kSratMemBase = 8;
constexpr u32 kSratMemSize = 16;
constexpr u32 kSratMemFlags = 28;
constexpr u32 kSratMemLength = 40;

// Reservation limits and granules.
constexpr u64 kNumaLowFloor = 0x1000;
constexpr u64 kNumaTop = 1ull << 48;
constexpr u8 kNumaOrder2M = 21;
constexpr u8 kNumaOrder4K = 12;
constexpr u64 kNumaBytes2M = 1ull << kNumaOrder2M;
constexpr u64 kNumaBytes4K = 1ull << kNumaOrder4K;
constexpr u64 kNumaSmallRemainderMax = 0x3FFFFF;  // up to here remainders go in 4 KB pieces
constexpr u64 kNumaLowWindowEnd = 0x200000;
constexpr u32 kNumaMbShift = 20;

constexpr u32 kErrNumaInvalidKey = 13;

struct NumaNode {
    u32 domain;
    MemRange* ranges;  // the node's memory, type 1, normalised
};

// "Init devices": builds the node table from the SRAT, checks every OS's
// key (an invalid node number stops the CPU) and prints the layout.
void numaInit();
// The same for a given SRAT (0: none).
void numaInitFromSrat(u32 srat);
u32 numaNodeCount();
const NumaNode* numaGetNode(u32 index);  // null past the count

// 1 on machines with fewer than two nodes; else the nodes the OS lists, all
// of them when it lists none.
u32 numaNodeMaskOfOs(u32 osNumber);

// One block of size bytes aligned to 2^order below limit, on the highest
// node of mask that has room, top-down. 0, error 21 or 22.
u32 numaReserve(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base);
// All free memory of [low, high) on the nodes of mask; *total the bytes taken.
u32 numaReserveNode(u64 low, u64 high, u8 order, u32 type, u32 mask, u64* total);
// Every free gap of the working map in [low, high) (rounded inwards to
// 2^order) as type, cut to whole multiples of 2^order.
u32 memReserveAllInWindow(u64 low, u64 high, u8 order, u32 type, u64* total);
// total bytes in granules of granuleMb MB, each recording the guest address
// it backs; the bytes reserved.
u64 numaReserveChunked(u32 granuleMb, u64 total, u32 type, u32 mask, u64 guestAddress);
// numaReserveChunked with ever halved granules until size is backed; error
// 22 when it cannot be.
u32 numaBackGuestChunk(u32 granuleMb, u64 size, u32 type, u32 mask, u64 guestAddress);
// size bytes below limit in granules of granuleMb MB; the bytes reserved.
u64 numaReserveRange(u32 granuleMb, u64 limit, u64 size, u32 type, u32 mask);
// All free memory of the OS's nodes for the OS with that boot CPU.
bool numaReserveRestOfNodes(u8 apicId);

// Host tests: no node table.
void numaReset();
