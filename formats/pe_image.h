// PE/COFF (PE32, PE32+) and TE images: the header check through a read
// callback, and loading an image from memory into a reservation below 4 GB
// with relocation to its new address. Status values follow the firmware
// convention of EFI images. Every offset, size and count read from an image
// is checked against the image before it is used.
#pragma once

#include "kernel/types.h"

using PeStatus = u64;
constexpr PeStatus kPeSuccess = 0;
constexpr PeStatus kPeInvalidParameter = 0x8000000000000002ull;
constexpr PeStatus kPeUnsupported = 0x8000000000000003ull;

// Image errors recorded in the context.
constexpr u32 kPeErrNone = 0;
constexpr u32 kPeErrRead = 1;        // a read failed or came back short
constexpr u32 kPeErrSignature = 3;   // bad signature or optional-header magic
constexpr u32 kPeErrAddress = 5;     // an address outside the image
constexpr u32 kPeErrRelocation = 9;  // a relocation could not be applied
constexpr u32 kPeErrLayout = 11;     // unsupported or inconsistent layout

// ---- Formats ----------------------------------------------------------------

constexpr u16 kPeDosMagic = 0x5A4D;     // "MZ"
constexpr u32 kPeSignature = 0x4550;    // "PE\0\0"
constexpr u16 kPeTeSignature = 0x5A56;  // "VZ"
constexpr u16 kPeMagic32 = 0x10B;
constexpr u16 kPeMagic64 = 0x20B;
constexpr u16 kPeMachineIa32 = 0x14C;
constexpr u16 kPeMachineEbc = 0xEBC;
constexpr u16 kPeMachineX64 = 0x8664;
constexpr u16 kPeMachineAarch64 = 0xAA64;
constexpr u16 kPeRelocsStripped = 1u << 0;  // IMAGE_FILE_RELOCS_STRIPPED
constexpr u16 kPeSubsystemEfiApplication = 10;
constexpr u16 kPeSubsystemRuntimeDriver = 12;
constexpr u32 kPeMaxDirectories = 16;
constexpr u32 kPeOptionalFixed32 = 96;  // optional header bytes before the directories
constexpr u32 kPeOptionalFixed64 = 112;
constexpr u32 kPeDirSecurity = 4;
constexpr u32 kPeDirBaseReloc = 5;
constexpr u32 kPeDirDebug = 6;
constexpr u32 kPeTeHeaderSize = 40;
constexpr u32 kPeDebugCodeView = 2;
constexpr u32 kPeDosHeaderSize = 64;
constexpr u32 kPeHeaderReadSize = 264;  // a PE32+ header with all 16 directories

// Base-relocation entry types.
constexpr u32 kPeRelAbsolute = 0;
constexpr u32 kPeRelHigh = 1;
constexpr u32 kPeRelLow = 2;
constexpr u32 kPeRelHighLow = 3;
constexpr u32 kPeRelDir64 = 10;

// CodeView signatures.
constexpr u32 kPeCodeViewRsds = 0x53445352;  // "RSDS"
constexpr u32 kPeCodeViewNb10 = 0x3031424E;  // "NB10"
constexpr u32 kPeCodeViewMtoc = 0x434F544D;  // "MTOC"

constexpr u32 kPeCodeMemoryKind = 1;
constexpr u32 kPeDataMemoryKind = 2;

struct __attribute__((packed)) PeDataDirectory {
    u32 virtualAddress;
    u32 size;
};
static_assert(sizeof(PeDataDirectory) == 8, "a data directory is two words");

struct __attribute__((packed)) PeDosHeader {
    u16 magic;
    u8 unused[58];
    u32 lfanew;
};
static_assert(sizeof(PeDosHeader) == kPeDosHeaderSize && offsetof(PeDosHeader, lfanew) == 0x3C, "DOS header");

struct __attribute__((packed)) PeFileHeader {
    u32 signature;
    u16 machine;
    u16 numberOfSections;
    u32 timeDateStamp;
    u32 pointerToSymbolTable;
    u32 numberOfSymbols;
    u16 sizeOfOptionalHeader;
    u16 characteristics;
};
static_assert(sizeof(PeFileHeader) == 24 && offsetof(PeFileHeader, machine) == 4 &&
                  offsetof(PeFileHeader, sizeOfOptionalHeader) == 20 && offsetof(PeFileHeader, characteristics) == 22,
              "PE signature and file header");

struct __attribute__((packed)) PeHeader32 {
    PeFileHeader file;
    u16 magic;
    u8 linkerVersion[2];
    u32 sizeOfCode;
    u32 sizeOfInitializedData;
    u32 sizeOfUninitializedData;
    u32 addressOfEntryPoint;
    u32 baseOfCode;
    u32 baseOfData;
    u32 imageBase;
    u32 sectionAlignment;
    u32 fileAlignment;
    u16 versions[6];
    u32 win32VersionValue;
    u32 sizeOfImage;
    u32 sizeOfHeaders;
    u32 checkSum;
    u16 subsystem;
    u16 dllCharacteristics;
    u32 stackAndHeap[4];
    u32 loaderFlags;
    u32 numberOfRvaAndSizes;
    PeDataDirectory directory[kPeMaxDirectories];
};
static_assert(sizeof(PeHeader32) == 248 && offsetof(PeHeader32, magic) == 24 &&
                  offsetof(PeHeader32, addressOfEntryPoint) == 40 && offsetof(PeHeader32, imageBase) == 52 &&
                  offsetof(PeHeader32, sectionAlignment) == 56 && offsetof(PeHeader32, sizeOfImage) == 80 &&
                  offsetof(PeHeader32, sizeOfHeaders) == 84 && offsetof(PeHeader32, subsystem) == 92 &&
                  offsetof(PeHeader32, numberOfRvaAndSizes) == 116 && offsetof(PeHeader32, directory) == 120,
              "PE32 header field offsets");

struct __attribute__((packed)) PeHeader64 {
    PeFileHeader file;
    u16 magic;
    u8 linkerVersion[2];
    u32 sizeOfCode;
    u32 sizeOfInitializedData;
    u32 sizeOfUninitializedData;
    u32 addressOfEntryPoint;
    u32 baseOfCode;
    u64 imageBase;
    u32 sectionAlignment;
    u32 fileAlignment;
    u16 versions[6];
    u32 win32VersionValue;
    u32 sizeOfImage;
    u32 sizeOfHeaders;
    u32 checkSum;
    u16 subsystem;
    u16 dllCharacteristics;
    u64 stackAndHeap[4];
    u32 loaderFlags;
    u32 numberOfRvaAndSizes;
    PeDataDirectory directory[kPeMaxDirectories];
};
static_assert(sizeof(PeHeader64) == kPeHeaderReadSize && offsetof(PeHeader64, imageBase) == 48 &&
                  offsetof(PeHeader64, sectionAlignment) == 56 && offsetof(PeHeader64, sizeOfImage) == 80 &&
                  offsetof(PeHeader64, sizeOfHeaders) == 84 && offsetof(PeHeader64, subsystem) == 92 &&
                  offsetof(PeHeader64, numberOfRvaAndSizes) == 132 && offsetof(PeHeader64, directory) == 136,
              "PE32+ header field offsets");

struct __attribute__((packed)) PeTeHeader {
    u16 signature;
    u16 machine;
    u8 numberOfSections;
    u8 subsystem;
    u16 strippedSize;
    u32 addressOfEntryPoint;
    u32 baseOfCode;
    u64 imageBase;
    PeDataDirectory baseReloc;
    PeDataDirectory debug;
};
static_assert(sizeof(PeTeHeader) == kPeTeHeaderSize && offsetof(PeTeHeader, strippedSize) == 6 &&
                  offsetof(PeTeHeader, baseOfCode) == 12 && offsetof(PeTeHeader, imageBase) == 16 &&
                  offsetof(PeTeHeader, baseReloc) == 24 && offsetof(PeTeHeader, debug) == 32,
              "TE header field offsets");

struct __attribute__((packed)) PeSectionHeader {
    char name[8];
    u32 virtualSize;
    u32 virtualAddress;
    u32 sizeOfRawData;
    u32 pointerToRawData;
    u32 pointerToRelocations;
    u32 pointerToLinenumbers;
    u16 numberOfRelocations;
    u16 numberOfLinenumbers;
    u32 characteristics;
};
static_assert(sizeof(PeSectionHeader) == 40 && offsetof(PeSectionHeader, virtualAddress) == 12 &&
                  offsetof(PeSectionHeader, pointerToRawData) == 20,
              "section header");

struct __attribute__((packed)) PeDebugEntry {
    u32 characteristics;
    u32 timeDateStamp;
    u16 majorVersion;
    u16 minorVersion;
    u32 type;
    u32 sizeOfData;
    u32 addressOfRawData;
    u32 pointerToRawData;
};
static_assert(sizeof(PeDebugEntry) == 28 && offsetof(PeDebugEntry, type) == 12 &&
                  offsetof(PeDebugEntry, addressOfRawData) == 20 && offsetof(PeDebugEntry, pointerToRawData) == 24,
              "debug directory entry");

struct __attribute__((packed)) PeRelocBlock {
    u32 pageAddress;
    u32 blockSize;  // with this header
};
static_assert(sizeof(PeRelocBlock) == 8, "base-relocation block header");

// ---- Contexts ---------------------------------------------------------------

// Reads *count bytes at offset into buffer; *count becomes the bytes read.
using PeReadFn = PeStatus (*)(void* context, u64 offset, u64* count, void* buffer);

struct PeImageContext {
    u64 imageAddress;        // after the check the linked base; while loading the mapping
    u64 imageSize;           // SizeOfImage, grown by debug data outside every section
    u64 destinationAddress;  // physical address the image runs at
    u64 entryPoint;
    PeReadFn readImage;
    void* readContext;
    u32 sectionAlignment;   // 0 for TE
    u32 headerOffset;       // e_lfanew behind "MZ", else 0
    u32 debugEntryOffset;   // image offset of the CodeView debug entry, 0 when none
    u32 codeViewSignature;  // "RSDS", "NB10" or "MTOC" once loaded, else 0
    u32 codeMemoryKind;
    u32 dataMemoryKind;
    u32 imageError;
    u64 sizeOfHeaders;
    u16 machine;
    u16 imageType;  // Subsystem
    u8 isTe;
    u8 relocationsStripped;
};

constexpr u32 kPeMemoryImageSignature = 0x66676D69;  // "imgf"

// The read context of an image in memory.
struct __attribute__((packed)) PeMemoryImage {
    u32 signature;
    u32 reserved;  // 0
    u32 version;   // 1
    const u8* bytes;
    u64 size;
};
static_assert(sizeof(PeMemoryImage) == 24 && offsetof(PeMemoryImage, bytes) == 12, "memory image record");

// ---- Interfaces ---------------------------------------------------------------

// Checks the headers through the context's callback and fills the context.
PeStatus peImageInfo(PeImageContext* context);
bool peOpenMemoryImage(const u8* bytes, u64 size, PeMemoryImage* image, PeImageContext* context);
bool peIsImage(const u8* bytes, u64 size);
// An image peIsImage accepts whose PE32+ header names an x86-64 EFI
// application.
bool peIsEfiApplication(const u8* bytes, u64 size);
// The read callback of a PeMemoryImage: the count is cut to the bytes that
// remain; invalid parameter for a null argument or an overflowing range.
PeStatus peReadFromMemory(void* image, u64 offset, u64* count, void* buffer);
// Reserves the image below 4 GB for the owner, copies and relocates it and
// answers its entry point; false when the image was refused.
bool peImageLoad(u32 cpuId, u32 owner, u32 nodeMask, const u8* bytes, u64 size, u64* entryPoint, u64* destination,
                 u64* imageSize);
