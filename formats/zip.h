// Zip archives in memory: the end record, the central directory and the
// local headers are read here, stored and deflated entries are unpacked
// through the inflate stream of os/unpack.h. Error codes keep the numbering
// the image messages have always used for zip errors.
#pragma once

#include <stddef.h>

#include "formats/unpack.h"
#include "kernel/types.h"

constexpr u32 kZipNoError = 0;
constexpr u32 kZipTooManyFiles = 2;
constexpr u32 kZipFileTooLarge = 3;
constexpr u32 kZipUnsupportedMethod = 4;
constexpr u32 kZipUnsupportedEncryption = 5;
constexpr u32 kZipUnsupportedFeature = 6;
constexpr u32 kZipFailedFindingCentralDir = 7;
constexpr u32 kZipNotAnArchive = 8;
constexpr u32 kZipInvalidHeaderOrCorrupted = 9;
constexpr u32 kZipUnsupportedMultidisk = 10;
constexpr u32 kZipDecompressionFailed = 11;
constexpr u32 kZipUnexpectedDecompressedSize = 13;
constexpr u32 kZipCrcCheckFailed = 14;
constexpr u32 kZipUnsupportedCdirSize = 15;
constexpr u32 kZipAllocFailed = 16;
constexpr u32 kZipInvalidParameter = 24;
constexpr u32 kZipBufTooSmall = 26;

constexpr u32 kZipLocalSignature = 0x04034B50;    // "PK\3\4"
constexpr u32 kZipCentralSignature = 0x02014B50;  // "PK\1\2"
constexpr u32 kZipEndSignature = 0x06054B50;      // "PK\5\6"
constexpr u16 kZipMethodStored = 0;
constexpr u16 kZipMethodDeflate = 8;
constexpr u16 kZipFlagEncrypted = 1u << 0;
constexpr u16 kZipFlagStrongEncryption = 1u << 6;
constexpr u16 kZipFlagPatch = 1u << 5;
// The end record may be followed by a comment of up to 65535 bytes.
constexpr u32 kZipMaxComment = 0xFFFF;

struct __attribute__((packed)) ZipEndRecord {
    u32 signature;
    u16 disk;
    u16 centralDisk;
    u16 entriesOnDisk;
    u16 entries;
    u32 centralSize;
    u32 centralOffset;
    u16 commentLength;
};
static_assert(sizeof(ZipEndRecord) == 22, "zip end record");

struct __attribute__((packed)) ZipCentralHeader {
    u32 signature;
    u16 versionMadeBy;
    u16 versionNeeded;
    u16 flags;
    u16 method;
    u16 time;
    u16 date;
    u32 crc;
    u32 compressedSize;
    u32 uncompressedSize;
    u16 nameLength;
    u16 extraLength;
    u16 commentLength;
    u16 diskStart;
    u16 internalAttributes;
    u32 externalAttributes;
    u32 localOffset;
};
static_assert(sizeof(ZipCentralHeader) == 46, "zip central directory header");
static_assert(offsetof(ZipCentralHeader, crc) == 16 && offsetof(ZipCentralHeader, nameLength) == 28 &&
                  offsetof(ZipCentralHeader, localOffset) == 42,
              "zip central directory header offsets");

struct __attribute__((packed)) ZipLocalHeader {
    u32 signature;
    u16 versionNeeded;
    u16 flags;
    u16 method;
    u16 time;
    u16 date;
    u32 crc;
    u32 compressedSize;
    u32 uncompressedSize;
    u16 nameLength;
    u16 extraLength;
};
static_assert(sizeof(ZipLocalHeader) == 30, "zip local header");
static_assert(offsetof(ZipLocalHeader, nameLength) == 26, "zip local header offsets");

// The uncompressed size of entry `index` after the whole archive has been
// validated; -1 when the entry cannot be examined; 0 with *error set when the
// archive is missing or cannot be opened.
s64 zipEntrySize(const u8* archive, u32 size, u32 index, u32* error);
// The same, extracting the entry into the destination.
s64 zipExtractEntry(const u8* archive, u32 size, u8* destination, u32 destinationSize, u32 index, u32* error);
// A valid archive of exactly one entry (else *error says why; 2 for a
// central directory of more or fewer entries).
bool zipIsSingleEntry(const u8* archive, u32 size, u32* error);

// The three on any source and sink (physical memory included).
s64 zipEntrySizeFrom(const UnpackSource& archive, u32 index, u32* error);
s64 zipExtractFrom(const UnpackSource& archive, const UnpackSink& destination, u32 index, u32* error);
bool zipIsSingleEntryFrom(const UnpackSource& archive, u32* error);
// A valid archive of exactly one entry whose stated size is at most `room`
// (else kZipFileTooLarge, found before anything is inflated): 0 and *size
// the entry's size, or the error that refuses it.
u32 zipSingleEntryCheckFrom(const UnpackSource& archive, u64 room, u32* size);
