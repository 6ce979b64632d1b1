// The guest Multiboot information of the Multiboot guest types: a 4 MB block
// of the guest's memory, handed out by a bump allocator, whose first 88 bytes
// are the Multiboot information the guest receives in EBX. Everything the
// information points to (command line, modules, memory map, loader name)
// lies in the same block, so a guest address is the block address plus an
// offset that never passes the bytes handed out.
#pragma once

#include "config/bootinfo.h"
#include "kernel/types.h"
#include "os/os_records.h"

// The load context of a Multiboot guest type, from its LOAD until its START
// enters the guest.
struct MbLoadContext {
    u32 blockWindow;     // hypervisor mapping of the block; 0 while closed
    u64 ctrlModAddress;  // host address of the control module's guest copy
    u32 ctrlModSize;
    u64 kernelRangeBase;  // physical start of the kernel's range
    u64 physEntry;
    u64 physLoadAddress;  // where the first kernel byte went
    u32 areaAfterKernel;  // guest address of the range behind the kernel
    u32 blockAddress;     // guest address of the block and of the information
    u32 blockUsed;
    u32 blockSize;
    u32 guestLoadAddress;
    u32 guestRangeBase;
    u32 bytesLoaded;
    u32 rangeSize;
    u32 entryPoint;  // guest address jumped to at START
    u32 reserved;
    u32 ctrlModGuestAddress;
    u8 is64;
    u8 memoryRelocation;
};

constexpr u32 kMbBlockSize = 0x400000;
constexpr u32 kMbInfoSize = sizeof(Mb1Info);
constexpr u32 kMbLoaderMagic = kMultiboot1Magic;  // EAX at the guest's entry
// "No address" of the placement operations.
constexpr u64 kMbNoAddress = 0xFFFF000000000000ull;
constexpr u32 kMbMmapEntrySize = sizeof(Mb1MmapEntry);
constexpr u32 kMbMmapEntryFollows = kMbMmapEntrySize - 4;  // the entry's size field
constexpr u32 kMbRamType = 1;
constexpr u32 kMbReservedType = 2;
constexpr u64 kMbLowRamBase = 0;
constexpr u64 kMbUpperRamBase = 0x100000;
constexpr u64 kMbBlockLimit = 0xFFFFFFFF;

// Error codes of this module.
constexpr u32 kErrMbConfig = 81;

// The OS's load context as a Multiboot context.
inline MbLoadContext* ldrMbContext(const OsRecord* os) { return static_cast<MbLoadContext*>(os->loaderContext); }

// Allocates the zeroed context as the OS's load context. 0 or error 2.
u32 ldrMbiCreate(OsRecord* os);
// Reserves and maps the block (anywhere above the guest load address with
// the placement mode, or exactly at guestAddress) and allocates the zeroed
// information at its offset 0. 0, or error 81 after the messages.
u32 ldrMbiCreateArea(OsRecord* os, u32 mode, u64 guestAddress, u32 numaMask);
// Reserves exactly [guestAddress, + size) for the OS, 2^order aligned: with
// memory relocation host memory from the nodes of numaMask that the OS sees
// there (its part between 2 MB boundaries on 2 MB-aligned host memory, so
// not one host block), else that very physical range. *physical the host
// address; error 22 when the range cannot be had.
u32 ldrMbReserveExact(const OsRecord* os, u64 guestAddress, u64 size, u8 order, bool relocation, u32 numaMask,
                      u64* physical);
// Offset of count bytes (rounded up to 4) in the block, or -1 after error 2.
s32 ldrMbiAlloc(u32 count, MbLoadContext* context);
// Offset of a zero-terminated copy of text, or -1 (also for an empty text).
s32 ldrMbiAddString(OsRecord* os, const char* text);
u32 ldrMbiSetCmdline(OsRecord* os, const char* text);
// Index at or past the module count appends a module named name; a lower
// index rewrites that entry without a name.
u32 ldrMbiSetModules(OsRecord* os, u32 index, u32 start, u32 end, const char* name);
u32 ldrMbiSetLoaderName(OsRecord* os, const char* text);
// The OS's own memory ranges as the memory map: its RAM as type 1, the
// areas it shares with others as type 2; nothing of any other OS.
u32 ldrMbiSetMemoryMap(OsRecord* os);
void ldrMbiUnmap(OsRecord* os, u8 apicId);

// The information as it stands (the block must be open); false when it is
// not.
bool ldrMbiRead(const OsRecord* os, Mb1Info* info);
// Every address the information hands the guest (command line, loader name,
// modules, memory map) lies in the part of the block that was handed out.
bool mbInfoInsideBlock(const OsRecord* os);
