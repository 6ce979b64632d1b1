// Packed guest images: recognising a gzip member or a zip archive of one
// entry, learning the unpacked size, unpacking into a destination, and the
// unpacked copy of a BootImage reserved in the working memory map. zlib's raw
// inflate does the decompression; the gzip header is parsed here.
//
// Every image is outside input: offsets and lengths from it are checked
// against the image size before use, nothing is written past a destination,
// and a gzip member must match the CRC-32 and length of its trailer.
#pragma once

#include "formats/boot_image.h"
#include "kernel/types.h"

// ---- gzip members ----------------------------------------------------------

constexpr u16 kGzipMagic = 0x8B1F;  // ID1 ID2 as a little-endian u16
constexpr u8 kGzipMethodDeflate = 8;
constexpr u8 kGzipFlagHeaderCrc = 1u << 1;
constexpr u8 kGzipFlagExtra = 1u << 2;
constexpr u8 kGzipFlagName = 1u << 3;
constexpr u8 kGzipFlagComment = 1u << 4;
constexpr u32 kGzipFixedHeader = 10;
constexpr u32 kGzipTrailerSize = 8;  // CRC-32, ISIZE

constexpr u32 kGzipInputStep = 1024;   // most input bytes per inflate round
constexpr u32 kGzipSizeBuffer = 8192;  // output window of the size pass

// gzipOpen.
constexpr s32 kGzipBadMagic = -1;
constexpr s32 kGzipBadMethod = -2;
constexpr s32 kGzipHeaderTruncated = -3;  // a header field runs past the member
// gzipUnpackedSize and gzipUnpack.
constexpr s64 kGzipParamError = -1;
constexpr s64 kGzipDataError = -2;  // also a trailer mismatch or more than 4 GB
constexpr s64 kGzipDestinationFull = -3;
constexpr s64 kGzipEndFailed = -4;
constexpr s64 kGzipTruncated = -5;  // the member ends inside the stream or its trailer
constexpr s64 kGzipTooLarge = -6;   // more output than a bounded size pass allows

// One opened member; lives on the caller's stack.
struct GzipMember {
    u32 totalSize;
    u32 deflateSize;  // from the deflate data to the end of the member
    u32 inputStep;
    u16 headerCrc;    // FHCRC when present, not checked
    u16 extraLength;  // XLEN when FEXTRA is present
    const u8* memberStart;
    const u8* extraData;
    const char* fileName;  // zero-terminated inside the member
    const char* comment;
    const u8* deflateData;  // null until the header is accepted
};

s32 gzipOpen(GzipMember* member, const u8* bytes, u32 totalSize);
s64 gzipUnpackedSize(const GzipMember* member);
s64 gzipUnpack(const GzipMember* member, u8* destination, u32 destinationSize);

// ---- Images ----------------------------------------------------------------

u32 imagePackType(const u8* bytes, u32 size);
u32 imageUnpackedSize(const u8* bytes, u32 size, u32 packType);
u32 imageUnpack(const u8* bytes, u32 size, u8* destination, u32 destinationSize, u32 packType);

// The same three on bytes in physical memory, read and written through the
// hardware seam (boot modules before they are mapped).
u32 imagePackTypePhys(u64 address, u32 size);
u32 imageUnpackedSizePhys(u64 address, u32 size, u32 packType);
u32 imageUnpackPhys(u64 address, u32 size, u64 destination, u32 destinationSize, u32 packType);

// Pack type and unpacked size in one look, inflating no more than `room`
// bytes: a zip entry stating more is refused before any inflating, a gzip
// size pass stops as soon as its output passes the room. `unpacked` is 0
// for a corrupt packed image, and `tooLarge` says when the room was the
// cause. A zip archive that is not one sound entry counts as plain, as with
// imagePackType.
struct ImageInspection {
    u32 packType;
    u32 unpacked;
    bool tooLarge;
};
ImageInspection imageInspect(const u8* bytes, u32 size, u64 room);
ImageInspection imageInspectPhys(u64 address, u32 size, u64 room);

// The unpacked copy: reserved from 16 MB up with 2 MB alignment (lowest
// place when placeLow is non-zero, else highest), mapped for the calling CPU
// and filled from the packed bytes, which are read through the hardware seam
// at the packed address. Returns the image size, 0 on failure (nothing is
// left reserved then). A plain image is used where it lies.
constexpr u64 kImageCopyLow = 0x1000000;
constexpr u8 kImageCopyAlignOrder = 21;
constexpr u32 kImageCopyOwner = 260;
u32 imageLoadUnpacked(BootImage* image, u8 placeLow);
// The largest unpacked copy imageLoadUnpacked could place now.
u64 imageCopyRoom();
// 0, or error 81 when there is no complete copy or the map refuses it.
constexpr u32 kErrImageRelease = 81;
u32 imageRelease(BootImage* image);

// ---- The inflate stream, shared with the zip reader ------------------------

// Input: bytes in the address space, or else physical memory.
struct UnpackSource {
    const u8* bytes;
    u64 phys;
    u32 size;
};
// False when [offset, offset + length) is not inside the source.
bool unpackRead(const UnpackSource& source, u32 offset, void* buffer, u32 length);

// Output: bytes in the address space, physical memory, or nowhere (only
// counted). Physical and counted output pass through `scratch`.
struct UnpackSink {
    u8* bytes;
    u64 phys;
    u32 size;  // room at the destination; ignored when counting
    bool countOnly;
    u8* scratch;
    u32 scratchSize;
};

enum class UnpackStatus : u8 {
    kDone,
    kParam,      // the decompressor refused its set-up or parameters
    kMemory,     // the decompressor's state could not be allocated
    kData,       // corrupt deflate data
    kFull,       // the destination is full and the stream goes on
    kTooLong,    // more output than the caller's limit
    kTruncated,  // the input ended inside the stream
    kEndFailed,  // the decompressor could not be ended
};

struct UnpackResult {
    UnpackStatus status;
    u64 produced;
    u32 consumed;  // input bytes up to the end of the deflate stream
    u32 crc;       // CRC-32 of the output
};

// Inflates the raw deflate stream at [offset, offset + length) of the source,
// handing it over in steps of kGzipInputStep bytes.
UnpackResult unpackInflate(const UnpackSource& source, u32 offset, u32 length, const UnpackSink& sink, u64 limit);
// Copies stored bytes to the sink with their CRC-32.
UnpackResult unpackCopy(const UnpackSource& source, u32 offset, u32 length, const UnpackSink& sink);
// CRC-32 (the gzip and zip one) continued over more bytes.
u32 unpackCrc32(u32 crc, const void* data, u32 length);
