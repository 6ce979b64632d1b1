// The EFI boot stage and the environment it starts in. The stage is a
// PE32+ EFI application embedded in the hypervisor with its SHA-256 digest
// in front; its pristine copy is made once and checked again before every
// use. Each EFI-booted OS gets its own relocated copy, identity page tables
// for the first 4 GB, a 2 MB block with the descriptor tables and the stack,
// a parameter page and a 4 MB work area, all below 4 GB.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "os/os_records.h"

struct RuntimeNode;

// The most of an OS's bootline its load context keeps.
constexpr u32 kEfiBootlineChars = 512;

// The load context of EFI-booted OSes (types 19 and 20).
struct EfiLoadContext {
    u64 stageAddress;
    u32 stageSize;    // the relocated stage image's size
    u32 osImage;      // type 19: the image; type 20: the kernel
    u32 osImageSize;  // type 20: the kernel's init size
    u32 osEntry;      // type 20: the 64-bit EFI handover entry
    u32 bootParams;   // type 20
    u32 bootParamsSize;
    u32 workArea;
    u32 workAreaSize;
    u32 smbiosCopy;
    u32 smbiosCopySize;
    const void* bootFile;  // type 19: the located-file record of its boot file
    // The runtime's bootline as it was at the load, for the stage's load
    // options (the runtime's own may be replaced while the OS runs).
    u32 bootlineLength;
    char bootline[kEfiBootlineChars];
};

constexpr u32 kEfiDigestSize = 32;
constexpr u32 kEfiStageMinSize = 4096;
constexpr u32 kEfiPageTablesSize = 0x7000;
constexpr u32 kEfiBlockSize = 0x200000;
constexpr u32 kEfiWorkAreaSize = 0x400000;
constexpr u32 kEfiStackOffset = 0x1FFFF8;
constexpr u32 kEfiIdtOffset = 24;
constexpr u16 kEfiIdtLimit = 0x2FF;
constexpr u16 kEfiGdtLimit = 23;
constexpr u16 kEfiCodeSelector = 0x08;
constexpr u16 kEfiDataSelector = 0x10;
constexpr u64 kEfiEnvironmentBytes = 0x608000;  // tables, parameter page, block, work area

// Error code of this module.
constexpr u32 kErrEfiLoad = 81;

// The packed stage in the hypervisor image: digest and PE image.
void ldrEfiEmbeddedStage(const u8** packed, u32* size);
// 0 when the 32 bytes in front are the SHA-256 digest of the rest and the
// whole is more than 4095 bytes; else error 81 (recorded).
u32 ldrEfiCheckStage(const u8* packed, u64 size);

// The three descriptors at the block's start: null, 64-bit code (0x08),
// data (0x10).
void ldrEfiBuildDescriptors(u8* block);
// Identity tables for the first 4 GB in 2 MB pages at guest address base:
// the top table, one directory-pointer table and four directories, in the
// first 0x6000 of the 0x7000 bytes. 0, or error 81 for a base that is not
// 4 KB aligned below 4 GB.
u32 ldrEfiBuildIdentityTables(u8* tables, u64 base);

// The chunk size for R bytes of the rest of the OS's memory.
u64 ldrEfiRestChunk(u64 bytes);
// The conventional memory a PC has below its video window: an EFI OS gets
// the largest free piece of it, so that programs that must run below 1 MB
// (real-mode start-up code, relocating loaders) find room there.
constexpr u64 kEfiLowMemoryLow = 0x1000;
constexpr u64 kEfiLowMemoryHigh = 0xA0000;
// Reserves that piece for the OS, and a page of the OS's own shown at
// guest address 0, and adds their sizes to *total; none free is no error
// (the OS then has no memory there).
u32 ldrEfiReserveLowMemory(const OsRecord* os, u64* total);
// Reserves R bytes anywhere below 2^48 from the OS's nodes in chunks; a
// shortfall of at most one chunk is logged at level 0 and accepted, a
// larger one is error 81.
u32 ldrEfiReserveRest(u64 bytes, OsRecord* os, u32 numaMask);

// The stage with its environment for the OS: 0 or an error code; *numaMask
// the OS's nodes, *reserved the bytes reserved.
u32 ldrEfiLoadStage(OsRecord* os, RuntimeNode* runtime, u8 apicId, bool findBootFile, u32* numaMask, u64* reserved);

// The load context of an OS that an EFI loader (type 19 or 20) loaded, null
// for every other OS: the VM construction finds the firmware-table area
// (the work area), the SMBIOS region and the stage's placement in it.
const EfiLoadContext* ldrEfiContextOf(const OsRecord* os);

// Guest type 19: the runtime's first image, a boot module that is a PE
// image, started by the stage as an EFI application.
bool ldrEfiProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrEfiLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// START of types 19 and 20: long mode, then the virtual machine.
void ldrEfiStart(OsRecord* os);
bool ldrEfiRegister();

// The located-file record: where an OS's boot file lies. A boot module has
// no drive: drive and partition are 0xFF, the position is the address of
// its bytes in memory.
struct EfiLocatedFile {
    u32 drive;
    u32 partition;
    u32 positionLow;
    u32 positionHigh;
    u32 size;
};
static_assert(sizeof(EfiLocatedFile) == 20, "the located-file record is five words");

// Where the OS's boot file lies (the located-file record), or null; without
// it a type-19 OS cannot be loaded. The lookup is ldrEfiModuleBootFile;
// host tests put others in its place (null gives it back).
using EfiBootFileLookup = const void* (*)(const OsRecord* os, const RuntimeNode* runtime);
void ldrEfiSetBootFileLookup(EfiBootFileLookup lookup);
// The lookup for boot files that are boot modules: the record of the
// runtime's first image when it is a module the set-up keeps in memory,
// null for an image on a drive or one without bytes. The record lives as
// long as the OS's number is not looked up again.
const void* ldrEfiModuleBootFile(const OsRecord* os, const RuntimeNode* runtime);

// Physical address of the pristine copy, 0 before its first use.
u64 ldrEfiPristineCopy(u32* size);
// Forgets the pristine copy (host tests).
void ldrEfiReset();
