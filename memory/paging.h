// The hypervisor's address space: PAE tables that identity-map the
// hypervisor's own memory and a few device pages, and temporary 2 MB windows
// onto the rest of the 48-bit physical space. Also the pools for second-level
// and IOMMU tables. The tables guests start on are in guest_start_tables.h.
//
// Table pages are physical memory and are written through the hardware
// seam. Virtual addresses are 32-bit linear addresses of the hypervisor.
#pragma once

#include "kernel/lock.h"
#include "kernel/types.h"
#include "kernel/units.h"

// ---- Geometry ---------------------------------------------------------------

constexpr u32 kMemLargePageShift = 21;
constexpr u64 kMemGigabyte = 0x40000000;
constexpr u32 kMemTableEntries = 512;
constexpr u32 kMemPdptEntries = 4;
// 2 MB slots of the 32-bit space; slot 0 holds the 4 KB table of the first 2 MB.
constexpr u32 kMemSlotCount = 2048;
constexpr u64 kMemPhysicalSpaceEnd = 1ull << 48;
constexpr u64 kMemAddressSpaceEnd = k4GiB;  // the 32-bit linear space

// ---- PAE and long-mode entries -----------------------------------------------

constexpr u64 kPtePresent = 1u << 0;
constexpr u64 kPteWritable = 1u << 1;
constexpr u64 kPteUser = 1u << 2;
constexpr u64 kPtePwt = 1u << 3;
constexpr u64 kPtePcd = 1u << 4;
constexpr u64 kPteLargePage = 1u << 7;  // PS of a directory or PDPT entry
constexpr u64 kPtePatSmall = 1u << 7;   // PAT of a 4 KB page-table entry
constexpr u64 kPtePatLarge = 1u << 12;  // PAT of a 2 MB, 1 GB or 4 MB entry
constexpr u64 kPteAddressSmall = 0x000FFFFFFFFFF000ull;
constexpr u64 kPteAddressLarge = 0x000FFFFFFFE00000ull;
constexpr u64 kPteAddressGiant = 0x000FFFFFC0000000ull;
// Upper-level entries of guest tables: present, writable, user.
constexpr u64 kPteTableFlags = kPtePresent | kPteWritable | kPteUser;

// CR3 bits below the PAE PDPT's address (it is 32-byte aligned).
constexpr u32 kCr3PdptMask = 0xFFFFFFE0u;
constexpr u32 kCr3TableMask = 0xFFFFF000u;

// Cache types callers pass: a 3-bit PAT index (bit 0 PWT, bit 1 PCD, bit 2 PAT).
constexpr u8 kMemCacheDefault = 0;  // write-back
constexpr u8 kMemCacheUncached = 3;
constexpr u8 kMemCacheTypeLast = 7;

// Boot memory map types mapped at start-up.
constexpr u32 kBootMemAcpiReclaimable = 3;
constexpr u32 kBootMemAcpiNvs = 4;

// The VGA window identity-mapped when a PC BIOS may be called.
constexpr u64 kMemVgaWindowBase = 0xA0000;
constexpr u64 kMemVgaWindowSize = 0x20000;

constexpr u32 kErrPoolReservation = 81;

// ---- The hypervisor's PDPT ---------------------------------------------------

struct __attribute__((packed)) MemPdpt {
    u64 entry[kMemPdptEntries];  // present, one page directory per GB
    u32 pml4;                    // physical address of the long-mode PML4, 0 until made
    u32 reserved;
};
static_assert(sizeof(MemPdpt) == 40, "the PDPT is four entries and the PML4 pointer");
static_assert(offsetof(MemPdpt, pml4) == 32, "the PML4 pointer follows the entries");

// ---- Table pools -------------------------------------------------------------

// Page 0 of a pool; pages are numbered by their distance from it in 4 KB.
struct __attribute__((packed)) MemPagePoolHeader {
    u32 head;  // first free page
    u32 used;
    u32 free;
    u32 lock;  // lock word, free (-1) when formatted
};
static_assert(sizeof(MemPagePoolHeader) == 16, "pool header is four words");

struct MemIdentityPoolInfo {
    u64 top;     // end of the space the tables cover
    u64 size2M;  // bytes of one tree with 2 MB leaves
    u64 size4K;  // bytes of one tree with 4 KB leaves
    bool cpuLargePages;
    bool iommuLargePages;
};

// ---- What other modules supply -----------------------------------------------

// Services of modules that register themselves; any member may be absent.
struct MemPagingHooks {
    // The local APIC's register base, 0 while unknown.
    u64 (*localApicBase)();
    // The IOMMU supports large pages.
    bool (*iommuLargePages)();
    // One block on the NUMA nodes of mask (absent: top-down anywhere).
    u32 (*numaReserve)(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base);
    // The CPU belongs to a virtualized OS under the second-level mapping mode,
    // whose own mapping routine then serves small ranges.
    bool (*cpuHasGuestMapping)(u32 cpuId);
    u32 (*guestMap)(u32 cpuId, u64 address, u32 size);
};
void memSetPagingHooks(const MemPagingHooks* services);

// What the CPU module answers and does for the tables, filled at start-up. A
// null entry is a build without CPU identification: no PAE, so no tables,
// and no large pages in second-level tables.
struct MemCpuHooks {
    bool (*hasPae)();
    // PAE paging on with that PDPT; false without PAE.
    bool (*enablePaePaging)(u32 pdpt);
    // PSE paging on with that page directory; false when it cannot be.
    bool (*enablePsePaging)(u32 pageDirectory);
    bool (*secondLevelLargePages)();
};
void memSetCpuHooks(const MemCpuHooks* hooks);

// ---- The mapping lock --------------------------------------------------------

extern volatile u32 memMapLock;
extern const LockParams kMemMapLock;

// ---- Interfaces --------------------------------------------------------------

// Builds the tables once; the PDPT, or null without PAE or a table page.
MemPdpt* memSetupPaging();
// Loads the PDPT and turns PAE paging on; false without tables or PAE.
bool memLoadPdpt();
// PSE paging with the given page directory (guest start-up tables); stops
// the CPU when that fails.
void memEnablePagingOrStop(u32 pageDirectory);
MemPdpt* memGetPdpt();
// CR0.PG is set and CR3 holds the PDPT or the long-mode PML4.
bool memPagingActive();
bool memIsPagingEnabled();
bool memIsPagingOn();
// The long-mode PML4 (physical), made on first use; 0 without the PDPT.
u32 memCreatePdpt();

// Physical address of a virtual one; all ones when unmapped.
constexpr u64 kMemUnmapped = ~0ull;
u64 memVirtToPhys(u32 address);
inline u64 memVirtToPhys(const volatile void* pointer) {
    return memVirtToPhys(static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)));
}
// Every byte of [address, address + size) is reached at its own address.
bool memIsIdentityMapped(u64 address, u64 size);

// A window onto [address, address + size): the virtual address, or 0.
u32 memMapPhys(u64 address, u32 size, u32 cpuId);
bool memUnmap(u32 address, u32 size, u32 cpuId);
// One 2 MB directory entry at a 2 MB-aligned virtual address.
bool memMapPhysAt(u32 virtualAddress, u64 physicalAddress, u8 cacheType, bool writable, bool user);
bool memMapPhysAtLocked(u32 virtualAddress, u64 physicalAddress, u8 cacheType, bool writable, bool user);

bool memMapIdentity(u64 address, u64 size);
bool memMapIdentityUncached(u64 address, u64 size);
bool memMapIdentitySmall(u64 address, u64 size, u8 cacheType);

// The first megabyte as real-mode code sees it. From the first open to the
// last close every page below 1 MB is mapped one to one, writable and open
// to virtual-8086 code (user); the last close puts back the entries the
// first open found. Without tables there is nothing to open.
constexpr u64 kMemRealModeEnd = 0x100000;
void memOpenRealModeMapping();
void memCloseRealModeMapping();

const MemIdentityPoolInfo* memComputeIdentityPoolSize();
const MemIdentityPoolInfo* memGetIdentityPoolInfo();
// A pool for `trees` tables of one OS and extraPages more table pages, 4 KB
// aligned below 4 GB on the OS's NUMA nodes, identity-mapped; error 81 on
// failure.
u32 memReserveIdentityPool(u32 trees, bool largePages, u32 nodeMask, u64* base, u64* size, u32 extraPages = 0);
// Formats a mapped pool as a free list of its 4 KB pages.
bool pagePoolInitBlock(u32 pool, u32 size);

// Callbacks for device modules.
u32 memMapCallback(u64 address, u32 size, u32 cpuId);
bool memUnmapCallback(u32 address, u32 size, u32 cpuId);
bool memMapAtCallback(u32 virtualAddress, u64 physicalAddress, u32 size, u32 cpuId);

// Forgets the tables (host tests; the kernel builds them once).
void memPagingReset();
