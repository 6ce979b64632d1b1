// Lookups over the OS list and the CPU table beyond the basic ones of the OS
// records, and the pool of VNET page slots (one page per virtualized OS).
// The tables are written only during start-up on the boot processor and read
// afterwards from every CPU without a lock; the slot pool is claimed and
// released concurrently by the CPUs that build or tear down virtual machines.
#pragma once

#include "kernel/partition.h"
#include "kernel/types.h"
#include "os/os_records.h"

struct RuntimeNode;

constexpr u32 kErrOsListConfig = 81;

// ---- OS list ---------------------------------------------------------------

// The first record whose configured name equals text exactly, or none.
OsRecord* osFindByName(const char* text);
bool osAnyVirtualized();
// OS number of the first virtualized OS in list order, kOsNoId when none.
u32 osFirstVirtualizedId();
// The runtime with that number of os (which may be none), or none.
RuntimeNode* osFindRuntime(const OsRecord* os, u32 number);
// Appends a record that is not counted as configured (the helper machine) and
// links it to the CPU table entry of its boot CPU when there is one. 0, or
// error 81 when there is no list to append to.
u32 osAppendRecord(OsRecord* os);

// ---- CPU table -------------------------------------------------------------

// The configured OS (number below 100) of a CPU table entry; without one the
// CPU stops (error 81).
OsRecord* osOfCpuEntry(const CpuTableEntry* entry);
// Index of the first in-use entry linked to OS n; 0 also when there is none.
u32 osCpuIndexOfId(u32 osNumber);
// The bytes of the OS's /_CORE/xx `_core_list` in the registry, or none. The
// address holds only until the next registry write that grows the registry.
const u8* osCoreListOfOs(const OsRecord* os);

// ---- VNET page slots -------------------------------------------------------

constexpr u64 kVnetSlotLow = 0x1800000;
constexpr u64 kVnetSlotHigh = 0xFFFFFFFF;
constexpr u32 kVnetSlotHalf = 2048;

// One 4 KB page per slot. `claim` is 0 while the slot is free, else
// kVnetSlotUsed | owner, so that a claim and a release are single
// compare-exchanges.
struct VnetSlot {
    u32 page;
    u32 secondHalf;  // page + 2048
    volatile u32 claim;
};
constexpr u32 kVnetSlotUsed = 0x100;

// Reserves count pages (owner code 259, top-down below 4 GB) and makes the
// slot table. 0, error 2 when the table cannot be allocated, or the error of
// the failed reservation.
u32 osCreateVnetSlots(u32 count);
// The first free slot becomes the owner's: true with both addresses, false
// when all are used.
bool cpuSlotClaim(u8 ownerApicId, u32* page, u32* secondHalf);
// The owner's first slot becomes free; nothing when it has none.
void cpuSlotRelease(u8 ownerApicId);
u32 osGetVnetSlotCount();
const VnetSlot* osGetVnetSlots();
// Forgets the slot table (host tests; the pages stay reserved).
void osResetVnetSlots();
