// Physical memory as lists of ranges: the boot memory map (the firmware's view),
// the working memory map (every reserved range is a node, the gaps between
// nodes are free RAM) and the per-OS lists built from it. This module holds
// the node type, the type codes, the per-OS access tables, the boot map and
// its normalisation, the read-only queries and the list primitives.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

// ---- Access tables ---------------------------------------------------------

// One entry per operating system, in the order of the OS records.
struct __attribute__((packed)) MemAccessEntry {
    u8 apicId;    // local APIC id of the OS's boot CPU
    u8 relation;  // kMemRelation*
    u8 access;    // kMemAccess* bits; bits 3-7 are preserved by every change
};
static_assert(sizeof(MemAccessEntry) == 3, "an access entry is three bytes");
static_assert(offsetof(MemAccessEntry, relation) == 1 && offsetof(MemAccessEntry, access) == 2,
              "access entry field offsets");

constexpr u8 kMemRelationNone = 0;
constexpr u8 kMemRelationOwner = 1;
constexpr u8 kMemRelationShared = 2;

constexpr u8 kMemAccessRead = 1u << 0;
constexpr u8 kMemAccessWrite = 1u << 1;
constexpr u8 kMemAccessThird = 1u << 2;  // set with the others, tested by nobody here
constexpr u8 kMemAccessAll = kMemAccessRead | kMemAccessWrite | kMemAccessThird;

// accessFor values of the window and owner operations.
constexpr u8 kMemAccessForEveryOs = 0xFE;
constexpr u8 kMemAccessForNoOs = 0xFF;

// ---- Range nodes -----------------------------------------------------------

struct MemRange {
    MemRange* next;  // higher base, or none
    MemRange* prev;
    MemAccessEntry* access;  // memAccessEntryCount() entries owned by the node, or none
    u64 base;
    u64 size;
    u32 type;
    u64 guestAddress;  // kMemNoGuestAddress: seen at its own physical address
};

constexpr u64 kMemNoGuestAddress = 0xFFFF000000000000ull;

// Type codes of the working map: 0-254 owned by the OS with that boot-CPU
// APIC id, 512-767 usable by the OS with APIC id (code - 512).
constexpr u32 kMemTypeOsLast = 254;
constexpr u32 kMemTypeDevice = 256;      // device registers, non-RAM boot entries
constexpr u32 kMemTypeHypervisor = 257;  // image, data, heap, stacks
constexpr u32 kMemTypeSharedAll = 258;   // shared by all operating systems
constexpr u32 kMemTypeLoadPage = 259;    // page reserved by an OS load sequence
constexpr u32 kMemTypePrivate = 260;     // page tables, DMA buffers, BIOS-call buffers
constexpr u32 kMemTypeFirmware = 261;    // firmware and boot data kept in place
constexpr u32 kMemTypeUnlisted = 262;    // not described by the boot memory map
constexpr u32 kMemTypeLoaderOwned = 263;
constexpr u32 kMemTypeHelperMachine = 264;  // the helper machine's low areas below 1 MB
constexpr u32 kMemTypeOsUseFirst = 512;
constexpr u32 kMemTypeOsUseLast = 767;

// Boot memory map types.
constexpr u32 kBootMemUsable = 1;
constexpr u32 kBootMemNotListed = 5;  // memFindBootRange outside every entry

// Length of the type-262 node that ends the working map.
constexpr u64 kMemTailSize = 1ull << 48;
// Boot entries are cut to the architectural physical address limit, which
// also keeps every end in the maps far from 64-bit overflow.
constexpr u64 kMemPhysLimit = 1ull << 52;

// Error codes of the memory map.
constexpr u32 kErrMemInvalid = 21;
constexpr u32 kErrMemNoPlace = 22;
constexpr u32 kErrMemNoRange = 23;
constexpr u32 kErrMemNoInformation = 104;

// ---- The maps --------------------------------------------------------------

MemRange* memGetMap();
MemRange* memGetBootMap();
// Replaces the working map's head (the reservation module moves it).
void memSetMap(MemRange* head);
void memSetBootMap(MemRange* first);
// Frees both maps and the access template (host tests; the kernel builds the
// maps once).
void memReset();

// Builds the boot memory map from the source /BIOS memory_map selects; the
// first node, or none.
MemRange* memBuildBootMemoryMap();
// Sorted, overlap-free and without empty entries; the first node, or none
// (an empty list records error 21).
MemRange* memNormalizeBootMap(MemRange* list);
// The report of the boot memory map with the RAM totals, off the screen.
void memPrintBootMap();

u32 memFindBootRange(u64 address, u64* base, u64* end);

// ---- What the firmware modules above supply ------------------------------

// Filled at start-up; a null entry is a machine without that firmware source.
struct MemFirmwareHooks {
    // The BIOS E820 map as a new list, none when the BIOS gives none.
    MemRange* (*biosE820Map)();
    // Start of the extended BIOS data area, 0 without one.
    u32 (*ebdaStart)();
    // Keeps the SMBIOS entry point and table out of the free memory.
    void (*smbiosReserve)();
};
void memSetFirmwareHooks(const MemFirmwareHooks* hooks);
const MemFirmwareHooks& memFirmwareHooks();

// ---- Nodes and lists -------------------------------------------------------

// Zero-filled node without guest address; none and error 2 on allocation failure.
MemRange* memRangeNode(u64 base, u64 size, u32 type, MemAccessEntry* access);
MemRange* memNewRangeNode(u64 base, u64 size, u32 type);
void memFreeRangeList(MemRange* list);

inline u64 memRangeEnd(const MemRange* range) { return range->base + range->size; }

MemRange* memListFirst(MemRange* node);
// Links fresh in front of node; the first node of the list, or none and error
// 21 when node is absent.
MemRange* memInsertBefore(MemRange* node, MemRange* fresh);
void memInsertAfter(MemRange* node, MemRange* fresh);
// Unlinks and frees the node with its table; the first node of what remains.
MemRange* memRangeUnlink(MemRange* node);
MemRange* memSortList(MemRange* list);
// Grows node by its successor, which is freed.
void memMergeNext(MemRange* node);
// Merges touching nodes of equal type, continuing guest addresses and equal
// tables; the first node.
MemRange* memMergeAdjacent(MemRange* list);
// Puts fresh (which lies inside node) in node's place; node keeps what lies
// before and after it. *head follows when the list's first node changes.
u32 memSplitAround(MemRange** head, MemRange* node, MemRange* fresh);
// First node with base <= a and b <= end; none when a >= b.
MemRange* memFindContaining(MemRange* list, u64 a, u64 b);
MemRange* memCopyMap(const MemRange* list);
MemRange* memCopyWorkingMap();

// ---- Access tables ---------------------------------------------------------

u32 memAccessEntryCount();
// The bare template, one entry per OS record in list order.
u32 memBuildAccessTemplate(u32 osCount, const u8* bootApicIds);
// Builds the template, then gives every device and firmware range without
// a table a bare copy.
u32 memInitAccessTables(u32 osCount, const u8* bootApicIds);
// Heap copy of the template, or none (no template; error 2 on allocation failure).
MemAccessEntry* memCopyAccessTemplate(u32* count);
// The table a range of that type gets (none for types without one).
u32 memAccessTableForType(u32 type, MemAccessEntry** table);
// The table for a window or owner change: the type's own, else a template
// copy in which accessFor (an APIC id, every OS or none) has bits 0-2.
u32 memAccessTableFor(u32 type, u8 accessFor, MemAccessEntry** table);
MemAccessEntry* memFindAccessEntry(MemAccessEntry* table, u8 apicId);

MemAccessEntry* memRangeAccessTable(u64 base);
u32 memSetOsAccess(u64 base, u8 apicId, bool read, bool write, bool third);

// ---- Queries ---------------------------------------------------------------

u32 memFindOsWindow(u8 apicId, u32 above);
using MemSelectTest = bool (*)(const MemAccessEntry* entry);
// One node per working-map node whose first entry for the OS passes the test:
// at its guest address (or base), its size, the relation as type, no table.
MemRange* memSelectOsRanges(u8 apicId, MemSelectTest test);
MemRange* memGetOsGuestView(u8 apicId);
MemRange* memGetOsRangeList(u8 apicId);
u64 memFindRangeInList(const MemRange* list, u32 type, u64 limit);

// ---- Operating systems -----------------------------------------------------

// What the memory map needs to know of the operating systems; the OS records
// register it. Without it every CPU and OS number is unknown.
struct MemOsDirectory {
    // Boot-CPU APIC id of the OS the CPU with this APIC id belongs to.
    bool (*osOfCpu)(u8 cpuApicId, u8* bootApicId);
    // Boot-CPU APIC id of OS number n.
    bool (*osByNumber)(u32 osNumber, u8* bootApicId);
    // Whether the OS (by boot-CPU APIC id) has a guest memory list.
    bool (*hasMemoryList)(u8 bootApicId);
    // The head of that list, which reservations at guest addresses extend;
    // none when the OS has no list.
    MemRange** (*memoryList)(u8 bootApicId);
};
void memSetOsDirectory(const MemOsDirectory* directory);
bool memOsOfCpu(u8 cpuApicId, u8* bootApicId);
bool memOsByNumber(u32 osNumber, u8* bootApicId);
bool osHasMemoryList(u8 apicId);
MemRange** memOsMemoryList(u8 apicId);

// ---- Small helpers ---------------------------------------------------------

u32 memPageSize();
u64 memRoundUpPage(u64 value);
u64 memRoundDownPage(u64 value);
u64 memAlignUp(u64 value, u64 alignment);
u64 memAlignDown(u64 value, u64 alignment);
u32 memBaseMemoryBytes();

void memStub1(MemRange* list);
void memStub2(MemRange* list);
void memNumaContextReset();
void memUnlockMap();

// ---- The map lock ----------------------------------------------------------

// Budget 10000 tries of 10 us, then taken over.
void memRangeLockAcquire(u8 apicId);
void memRangeLockRelease(u8 apicId);
extern volatile u32 memRangeLock;
