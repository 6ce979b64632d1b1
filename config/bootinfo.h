// The boot loader's information: which kind was handed over, its validation,
// the heap copy that replaces the loader's memory, and the queries the other
// modules ask of it. All addresses are physical and read through the seam.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kMultiboot1Magic = 0x2BADB002;
constexpr u32 kMultiboot2Magic = 0x36D76289;

// Multiboot-1 information record.
struct __attribute__((packed, aligned(4))) Mb1Info {
    u32 flags;
    u32 memLower;
    u32 memUpper;
    u32 bootDevice;
    u32 cmdline;
    u32 modsCount;
    u32 modsAddr;
    u32 syms[4];
    u32 mmapLength;
    u32 mmapAddr;
    u32 drivesLength;
    u32 drivesAddr;
    u32 configTable;
    u32 bootLoaderName;
    u32 apmTable;
    u32 vbeControlInfo;
    u32 vbeModeInfo;
    u16 vbeMode;
    u16 vbeInterfaceSeg;
    u16 vbeInterfaceOff;
    u16 vbeInterfaceLen;
};
static_assert(sizeof(Mb1Info) == 88, "Multiboot-1 information is 88 bytes");
static_assert(offsetof(Mb1Info, cmdline) == 16, "cmdline at 16");
static_assert(offsetof(Mb1Info, modsAddr) == 24, "mods_addr at 24");
static_assert(offsetof(Mb1Info, mmapLength) == 44, "mmap_length at 44");
static_assert(offsetof(Mb1Info, drivesAddr) == 56, "drives_addr at 56");
static_assert(offsetof(Mb1Info, apmTable) == 68, "apm_table at 68");
static_assert(offsetof(Mb1Info, vbeMode) == 80, "vbe_mode at 80");

constexpr u32 kMb1FlagMemory = 1u << 0;
constexpr u32 kMb1FlagBootDevice = 1u << 1;
constexpr u32 kMb1FlagCommandLine = 1u << 2;
constexpr u32 kMb1FlagModules = 1u << 3;
constexpr u32 kMb1FlagAoutSymbols = 1u << 4;
constexpr u32 kMb1FlagElfSections = 1u << 5;
constexpr u32 kMb1FlagMemoryMap = 1u << 6;
constexpr u32 kMb1FlagDrives = 1u << 7;
constexpr u32 kMb1FlagConfigTable = 1u << 8;
constexpr u32 kMb1FlagLoaderName = 1u << 9;
constexpr u32 kMb1FlagApmTable = 1u << 10;

// A module entry; the loader's reserved word counts the module's users.
struct __attribute__((packed, aligned(4))) Mb1Module {
    u32 start;
    u32 end;  // exclusive
    u32 string;
    u32 useCount;
};
static_assert(sizeof(Mb1Module) == 16, "Multiboot-1 module entry is 16 bytes");

// A memory-map entry; the next one starts size + 4 bytes further.
struct __attribute__((packed)) Mb1MmapEntry {
    u32 size;
    u64 base;
    u64 length;
    u32 type;
};
static_assert(sizeof(Mb1MmapEntry) == 24, "Multiboot-1 memory-map entry is 24 bytes");

// The fixed part of a drive entry; size covers the whole entry with its ports.
struct __attribute__((packed)) Mb1Drive {
    u32 size;
    u8 number;
    u8 mode;  // 0 CHS, 1 LBA
    u16 cylinders;
    u8 heads;
    u8 sectors;
};
static_assert(sizeof(Mb1Drive) == 10, "Multiboot-1 drive entry starts with 10 bytes");
static_assert(offsetof(Mb1Drive, mode) == 5, "drive_mode at 5");

constexpr u32 kMb1ApmTableSize = 20;

// Multiboot-2 information: {total size, reserved}, then tags at multiples of 8.
struct __attribute__((packed)) Mb2Tag {
    u32 type;
    u32 size;
};
static_assert(sizeof(Mb2Tag) == 8, "Multiboot-2 tag header is 8 bytes");

constexpr u32 kMb2TagEnd = 0;
constexpr u32 kMb2TagCommandLine = 1;
constexpr u32 kMb2TagLoaderName = 2;
constexpr u32 kMb2TagModule = 3;
constexpr u32 kMb2TagBasicMemory = 4;
constexpr u32 kMb2TagMemoryMap = 6;
constexpr u32 kMb2TagFramebuffer = 8;
constexpr u32 kMb2TagEfi64SystemTable = 12;
constexpr u32 kMb2TagAcpiOld = 14;
constexpr u32 kMb2TagAcpiNew = 15;
constexpr u32 kMb2TagEfiMemoryMap = 17;
constexpr u32 kMb2TagEfiBootServices = 18;

// Module tag; the zero-terminated string follows.
struct __attribute__((packed)) Mb2ModuleTag {
    u32 type;
    u32 size;
    u32 start;
    u32 end;  // exclusive
};
static_assert(sizeof(Mb2ModuleTag) == 16, "module tag header is 16 bytes");

struct __attribute__((packed)) Mb2BasicMemoryTag {
    u32 type;
    u32 size;
    u32 memLower;
    u32 memUpper;
};
static_assert(sizeof(Mb2BasicMemoryTag) == 16, "basic memory tag is 16 bytes");

struct __attribute__((packed)) Mb2MmapTag {
    u32 type;
    u32 size;
    u32 entrySize;
    u32 entryVersion;
};
static_assert(sizeof(Mb2MmapTag) == 16, "memory-map tag header is 16 bytes");

struct __attribute__((packed)) Mb2MmapEntry {
    u64 base;
    u64 length;
    u32 type;
    u32 reserved;
};
static_assert(sizeof(Mb2MmapEntry) == 24, "Multiboot-2 memory-map entry is 24 bytes");

// The part every framebuffer tag has; the RGB kind adds six colour bytes.
struct __attribute__((packed)) Mb2FramebufferTag {
    u32 type;
    u32 size;
    u64 address;
    u32 pitch;
    u32 width;
    u32 height;
    u8 bitsPerPixel;
    u8 framebufferType;
    u8 reserved;
};
static_assert(sizeof(Mb2FramebufferTag) == 31, "framebuffer tag common part is 31 bytes");
static_assert(offsetof(Mb2FramebufferTag, framebufferType) == 29, "framebuffer_type at 29");

constexpr u8 kMb2FramebufferTypeRgb = 1;
constexpr u32 kMb2FramebufferRgbTagSize = 38;

struct __attribute__((packed)) Mb2EfiSystemTableTag {
    u32 type;
    u32 size;
    u64 pointer;
};
static_assert(sizeof(Mb2EfiSystemTableTag) == 16, "EFI system table tag is 16 bytes");

constexpr u32 kMb2AcpiOldTagMinimum = 28;  // header + 20-byte RSDP
constexpr u32 kMb2AcpiNewTagMinimum = 44;  // header + 36-byte RSDP

struct __attribute__((packed)) Mb2EfiMemoryMapTag {
    u32 type;
    u32 size;
    u32 descriptorSize;
    u32 descriptorVersion;
};
static_assert(sizeof(Mb2EfiMemoryMapTag) == 16, "EFI memory-map tag header is 16 bytes");

struct __attribute__((packed)) EfiMemoryDescriptor {
    u32 type;
    u32 padding;
    u64 physicalStart;
    u64 virtualStart;
    u64 pages;
    u64 attribute;
};
static_assert(sizeof(EfiMemoryDescriptor) == 40, "EFI memory descriptor is 40 bytes");

// Memory-map type of EFI memory types 0 to 10 (higher types are not entered).
inline constexpr u8 kEfiToMemoryType[11] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4};

// Reasons bootInfoValidateMb2 gives.
constexpr u32 kMb2BadMagic = 1;
constexpr u32 kMb2Unaligned = 2;
constexpr u32 kMb2BadTagChain = 3;  // total size or a tag's size outside the structure
constexpr u32 kMb2BadMemoryMap = 4;
constexpr u32 kMb2BadEfiSystemTable = 5;
constexpr u32 kMb2BadEfiMemoryMap = 6;
constexpr u32 kMb2BadFramebuffer = 7;

// Longest string taken from the loader (command line, names), with its zero.
constexpr u32 kBootStringMax = 4096;
// More Multiboot-1 modules than any loader hands over: a larger count is
// refused, and no walk of the table goes further.
constexpr u32 kBootModulesMax = 1024;

// Error codes of the boot information.
constexpr u32 kErrBootloader = 4;
constexpr u32 kErrBootInfo = 5;

// Records the loader's registers: the Multiboot entry's first step, before it
// masks the 8259s.
void bootInfoRecord(u32 magic, u32 information);
u32 bootInfoMagic();
u32 bootInfoMb1();
u32 bootInfoMb2();

// Validation: error 4 (with a detail word) or 0; a reason 1..7 or 0.
u32 bootInfoValidateMb1(u32 record, u32 magic);
// The module-list part of it (flags bit 3: count, table, string pointers),
// which must hold before the first walk of the modules.
u32 bootInfoValidateMb1Modules(u32 record);
u32 bootInfoValidateMb2(u32 information, u32 magic);
// Validates and copies the information and all it points to into the heap.
u32 bootInfoSave();

// Multiboot-1: the n-th module entry (n from 1) as the entry's address.
u32 bootModuleGet(u32 n, u32* entry);

// One boot module of either kind.
struct BootModule {
    u32 start;
    u32 end;          // exclusive
    u32 string;       // zero-terminated string, or 0
    u32 stringLimit;  // bytes the string may span
    u32 entry;        // the Multiboot-1 entry or the Multiboot-2 tag
};
// Steps through the modules in the loader's order: start with *cursor 0;
// false after the last.
bool bootModuleNext(u32* cursor, BootModule* module);

// Multiboot-2 tags: the first tag of the type after the tag at `after` (0:
// from the start), with its size; 0 when there is none.
u32 bootInfoFindMb2Tag(u32 type, u32 after, u32* size);

// Queries; each gives 0, false or none when the information lacks the item.
u32 bootInfoLowerMemory();
u32 bootInfoUpperMemory();
// Physical address of the zero-terminated command line, or 0.
u32 bootInfoCommandLine();
u32 bootInfoCommandLineAlias();
void bootInfoDrives(u32* address, u32* length);
u32 bootInfoBootDevice();
u32 bootInfoApmTable();
u32 bootInfoAcpiRsdp();
u32 bootInfoEfiSystemTable();
bool bootInfoEfiBootServicesActive();
// First EFI memory descriptor, or 0.
u32 bootInfoEfiMemoryMap(u32* descriptorSize, u32* count);
bool bootInfoFramebuffer(u64* address, u32* width, u32* height, u32* pixelsPerLine);
bool bootInfoFromOwnEfiLoader();
