// SMBIOS: the firmware's entry point (from the EFI configuration table or
// the BIOS areas), the structure-table walk, and the system-information
// strings recorded for other modules.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kSmbiosAnchor = 0x5F4D535F;  // "_SM_"
constexpr u32 kErrSmbios = 129;

struct __attribute__((packed)) SmbiosEntryPoint {
    u32 anchor;
    u8 checksum;
    u8 length;
    u8 major;
    u8 minor;
    u16 maxStructureSize;
    u8 revision;
    u8 formatted[5];
    u8 intermediateAnchor[5];
    u8 intermediateChecksum;
    u16 tableLength;
    u32 tableAddress;
    u16 structureCount;
    u8 bcdRevision;
};
static_assert(sizeof(SmbiosEntryPoint) == 31 && offsetof(SmbiosEntryPoint, maxStructureSize) == 8 &&
                  offsetof(SmbiosEntryPoint, intermediateAnchor) == 16 &&
                  offsetof(SmbiosEntryPoint, tableLength) == 22 && offsetof(SmbiosEntryPoint, tableAddress) == 24 &&
                  offsetof(SmbiosEntryPoint, structureCount) == 28,
              "SMBIOS entry point layout");

struct __attribute__((packed)) SmbiosStructureHeader {
    u8 type;
    u8 length;
    u16 handle;
};
static_assert(sizeof(SmbiosStructureHeader) == 4, "SMBIOS structure header is 4 bytes");

constexpr u8 kSmbiosTypeSystem = 1;
constexpr u8 kSmbiosTypeEnd = 127;
constexpr u32 kSmbiosSystemManufacturer = 4;  // string number offsets in type 1
constexpr u32 kSmbiosSystemProduct = 5;
constexpr u32 kSmbiosMaxString = 256;  // with the NUL
constexpr u32 kSmbiosRangeType = 261;  // memory-map type of the firmware's SMBIOS data

// EFI system table (64-bit) and configuration table entries.
constexpr u32 kEfiSystemTableConfigCount = 104;
constexpr u32 kEfiSystemTableConfigTable = 112;
constexpr u32 kEfiConfigEntrySize = 24;
// Firmware lists a handful of tables; a count past this is not believed.
constexpr u64 kEfiMaxConfigEntries = 4096;
inline constexpr u8 kSmbiosTableGuid[16] = {0x31, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                            0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};

u32 smbiosCheckEntryPoint(u64 candidate);
u64 efiFindSmbios();
u64 efiFindSmbiosIn(u64 systemTable);
u64 smbiosFind();
// Length of the structure table at table up to and including the end
// structure's string set; 0 when the walk would pass limit bytes first.
u32 smbiosTableLength(u64 table, u32 limit);
u32 smbiosSystemInfo();
// Keeps the entry point and the structure table out of the guests' reach.
void smbiosReserve();

u32 smbiosTableSize();
const char* smbiosManufacturer();
const char* smbiosProductName();
bool smbiosIsMakerMatch();
void smbiosStub();
void smbiosReset();  // host tests
