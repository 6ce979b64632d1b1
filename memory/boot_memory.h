// The boot information's part in the memory map: the loader's memory map as
// range nodes, the reservations of the modules and the firmware's areas, and
// the copy of a module into reserved memory.
#pragma once

#include "kernel/types.h"
#include "kernel/units.h"

struct MemRange;

// Header of a module copy: magic, file size, header size, then the file.
constexpr u32 kBootFileMagic = 0x4D7DE294;
constexpr u32 kBootFileHeaderLong = 12;
constexpr u32 kBootFileHeaderShort = 8;
// Where module copies are placed: from 16 MB up to 4 GB.
constexpr u64 kBootFileLow = 0x1000000;
constexpr u64 kBootFileHigh = k4GiB;

// Most entries taken from a Multiboot-1 memory map, and from a Multiboot-2 or
// EFI map (which have no count of their own).
constexpr u32 kBootMb1RegionsMax = 128;
constexpr u32 kBootRegionsMax = 1024;

// The loader's memory map as a doubly linked list; its last node, or none.
MemRange* bootInfoAddMemoryRegions();
// Reserves the modules' memory and the firmware's areas in the working map.
u32 bootModuleCheckAddresses();
// Finds the module whose name ends with `name`, reserves memory for it and
// copies it behind the header. *size: in the least size the caller needs,
// out the file size; *data: the address behind the header.
u32 bootModuleFindFile(const char* name, u32 nameLength, bool longHeader, u32* data, u32* size, u32* moduleString);
// Resolves a name of the configuration: a disk location gives its disk,
// partition and kind with data and size 0; any other name is looked up as a
// boot module (disk and partition 0xFF, kind 0) and says which module was
// declared but not loaded when the lookup fails.
u32 bootModuleFindByName(const char* name, u32 nameLength, bool longHeader, u32* data, u32* size, u32* disk,
                         u32* partition, u32* kind, u32* moduleString);
