// The tables guests start on: the 4-level identity tables of 64-bit guests
// and firmware calls, and the entries of guests' 32-bit (PSE) start-up tables.
#pragma once

#include "kernel/types.h"
#include "memory/paging.h"

// ---- 32-bit (PSE) entries of guest start-up tables ------------------------------

constexpr u32 kPde32Present = 1u << 0;
constexpr u32 kPde32Writable = 1u << 1;
constexpr u32 kPde32User = 1u << 2;
constexpr u32 kPde32Pwt = 1u << 3;
constexpr u32 kPde32Pcd = 1u << 4;
constexpr u32 kPde32LargePage = 1u << 7;
constexpr u32 kPde32PatLarge = 1u << 12;
constexpr u32 kPde32AddressLarge = 0xFFC00000u;
constexpr u32 kPde32AddressSmall = 0xFFFFF000u;
// PSE-36: physical address bits 32 to 39 in entry bits 13 to 20.
constexpr u32 kPde32HighShift = 13;
constexpr u64 kPse36Limit = 1ull << 40;
constexpr u32 kPse32PageShift = 22;

// ---- Guest identity tables ---------------------------------------------------

// PML4, PDPT, four directories of 2 MB pages over 0-4 GB and the 4 KB table
// of the first 2 MB (page 0 left out).
constexpr u32 kMemGuestTablesSize = 0x7000;
constexpr u32 kMemGuestPml4Offset = 0x0000;
constexpr u32 kMemGuestPdptOffset = 0x1000;
constexpr u32 kMemGuestDirectoryOffset = 0x2000;
constexpr u32 kMemGuestPageTableOffset = 0x6000;

// ---- Interfaces --------------------------------------------------------------

bool memBuildGuestIdentityTables(u32 area, u32 size);
// Guest 32-bit tables, written through their mapped addresses: a directory
// entry to a page table plus the page's entry, or a 4 MB directory entry.
bool memPsePtForGuest(u64 physicalAddress, u32 virtualAddress, bool writable, u64 pageTablePhysical, u32 pageDirectory,
                      u32 pageTable);
bool memPsePdeForGuest(u64 physicalAddress, u32 virtualAddress, bool writable, bool user, u8 cacheType,
                       u32 pageDirectory);
