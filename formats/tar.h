// ustar archives in physical memory: recognising one and walking its members.
// The archive is outside input (a boot module or an unpacked file): every
// header is checked and no member is handed out that does not fit the data.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kTarBlockSize = 512;

// The POSIX ustar header; numeric fields are octal text (the size may also
// be GNU base-256 binary).
struct __attribute__((packed)) TarHeader {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char checksum[8];
    char typeflag;
    char linkname[100];
    char magic[6];  // "ustar\0" (POSIX) or "ustar " (GNU)
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char pad[12];
};
static_assert(sizeof(TarHeader) == kTarBlockSize, "a tar header is one 512-byte block");
static_assert(offsetof(TarHeader, size) == 124 && offsetof(TarHeader, checksum) == 148 &&
                  offsetof(TarHeader, typeflag) == 156 && offsetof(TarHeader, magic) == 257 &&
                  offsetof(TarHeader, prefix) == 345,
              "tar header field offsets");

// Called for every member: the physical address of its header (its data
// follows 512 bytes later) and its size in two halves.
using TarMemberCallback = void (*)(u64 header, u32 sizeLow, u32 sizeHigh, void* context);
// The same for an archive in the address space: the header block itself.
using TarVisitor = void (*)(const u8* header, u64 size, void* context);

// True when the first block of [data, data + size) is a tar header with a
// correct checksum. The magic is not required: old writers leave it blank.
bool tarIsArchive(u64 data, u64 size);
bool tarIsArchive(const u8* buffer, u64 size);
// Calls the callback for every member in archive order, with size 0 for a
// header whose size field is not a number. The walk ends at the first block
// that is not a header (the end-of-archive blocks are not), or at a member
// whose data would pass the end. Returns the number of members.
u32 tarWalk(u64 data, u64 size, TarMemberCallback callback, void* context);
u32 tarWalk(const u8* archive, u64 size, TarVisitor visitor, void* context);

// Header checks, on a header already read: the stored checksum (octal text,
// up to the first character that is not a digit) equals the sum of the
// block's bytes with the checksum field taken as blanks.
bool tarCheckHeader(const u8* block);
bool tarHeaderValid(const TarHeader* header);
// The member size; false when the field is not a number or does not fit 64 bits.
bool tarMemberSize(const TarHeader* header, u64* size);
