/*
 * Reads zip archives held in memory or at a physical address and measures, checks or extracts
 * their entries. Each public call first rejects a missing source, then openArchive finds the end
 * record and walks the central directory, and only after that are entries unpacked against their
 * stated size and CRC-32. The ZipArchive filled by openArchive carries the directory bounds to the
 * later steps, which rely on its range checks. Sizing and extraction share entryOperation, and the
 * pointer versions wrap the source and sink versions.
 */
#include "formats/zip.h"

#include "kernel/klib/klib.h"

namespace {

constexpr u32 kScanChunk = 512;
constexpr u32 kScratchSize = kGzipSizeBuffer;
constexpr u32 kZip64Marker32 = 0xFFFFFFFFu;
constexpr u16 kZip64Marker16 = 0xFFFF;

// Filled by openArchive before the entry headers are checked, so it may be used only when that
// call returned kZipNoError.
struct ZipArchive {
    UnpackSource source;
    u32 entries;
    u32 centralOffset;
    u32 centralSize;
};

// The end record: the last signature within the 22 + 65535 bytes at the end
// whose record fits the archive.
bool findEndRecord(const UnpackSource& source, u32* position) {
    if (source.size < sizeof(ZipEndRecord)) return false;
    // The highest offset at which a whole 22-byte record still fits: 78 in an archive of 100
    // bytes.
    const u32 last = source.size - static_cast<u32>(sizeof(ZipEndRecord));
    const u32 first = last > kZipMaxComment ? last - kZipMaxComment : 0;
    // Backwards in chunks that overlap by three bytes, so that no signature
    // is split between two of them.
    u8 chunk[kScanChunk + 3];
    // With 1000 bytes, last is 978 and end is 982. The first chunk starts at 467 and tests offsets
    // 978 down to 467; end then becomes 470 and the second chunk tests 466 down to 0.
    u32 end = last + 4;  // one past the last byte a signature may use
    while (end > first + 3) {
        u32 start = end - first > sizeof(chunk) ? end - static_cast<u32>(sizeof(chunk)) : first;
        u32 n = end - start;
        unpackRead(source, start, chunk, n);
        // Starts at n - 4, the last index with four bytes left in the chunk, and goes down so that
        // the signature nearest the end wins.
        for (u32 i = n - 3; i-- > 0;) {
            u32 word = static_cast<u32>(chunk[i]) | static_cast<u32>(chunk[i + 1]) << 8 |
                       static_cast<u32>(chunk[i + 2]) << 16 | static_cast<u32>(chunk[i + 3]) << 24;
            if (word == kZipEndSignature) {
                *position = start + i;
                return true;
            }
        }
        if (start == first) break;
        end = start + 3;
    }
    return false;
}

// The central header at *offset inside the directory; *offset moves past it.
u32 readCentral(const ZipArchive& archive, u32* offset, ZipCentralHeader* header) {
    // Cannot wrap: openArchive has already placed the directory's end at or before the end record.
    const u32 end = archive.centralOffset + archive.centralSize;
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (*offset > end || end - *offset < sizeof(ZipCentralHeader)) return kZipInvalidHeaderOrCorrupted;
    unpackRead(archive.source, *offset, header, sizeof(ZipCentralHeader));
    if (header->signature != kZipCentralSignature) return kZipInvalidHeaderOrCorrupted;
    // At most 46 + 3 * 65535 = 196651, so the sum fits in 32 bits. The offset moves only once the
    // whole variable-length record is known to fit.
    u32 length = static_cast<u32>(sizeof(ZipCentralHeader)) + header->nameLength + header->extraLength +
                 header->commentLength;
    if (length > end - *offset) return kZipInvalidHeaderOrCorrupted;
    *offset += length;
    return kZipNoError;
}

// The end record and every central header; the entries together may not
// claim more compressed bytes than the archive holds, which also bounds the
// work of validating them.
u32 openArchive(const UnpackSource& source, ZipArchive* archive) {
    u32 position = 0;
    if (!findEndRecord(source, &position))
        return source.size < sizeof(ZipEndRecord) ? kZipNotAnArchive : kZipFailedFindingCentralDir;
    ZipEndRecord end;
    unpackRead(source, position, &end, sizeof(end));
    if (end.disk != 0 || end.centralDisk != 0 || end.entriesOnDisk != end.entries) return kZipUnsupportedMultidisk;
    // These markers say that the real value stands in a zip64 record, which is not read here. An
    // archive of exactly 65535 entries is therefore refused too.
    if (end.entries == kZip64Marker16 || end.centralSize == kZip64Marker32 || end.centralOffset == kZip64Marker32)
        return kZipUnsupportedFeature;
    // The directory must end at or before the end record. With the record at 1000 and the
    // directory at 900, its size may be at most 100.
    if (end.centralOffset > position || end.centralSize > position - end.centralOffset)
        return kZipInvalidHeaderOrCorrupted;
    // Each entry needs at least its 46 fixed bytes, so three entries need a directory of 138 or
    // more. This refuses an impossible count before the walk.
    if (static_cast<u64>(end.entries) * sizeof(ZipCentralHeader) > end.centralSize) return kZipUnsupportedCdirSize;
    *archive = ZipArchive{source, end.entries, end.centralOffset, end.centralSize};

    u32 offset = end.centralOffset;
    u64 compressed = 0;
    for (u32 i = 0; i < end.entries; ++i) {
        ZipCentralHeader h;
        u32 error = readCentral(*archive, &offset, &h);
        if (error != kZipNoError) return error;
        if (h.diskStart != 0) return kZipUnsupportedMultidisk;
        if (h.compressedSize == kZip64Marker32 || h.uncompressedSize == kZip64Marker32 ||
            h.localOffset == kZip64Marker32)
            return kZipUnsupportedFeature;
        // unpackEntry compares the sink's room with the uncompressed size but copies the
        // compressed size of a stored entry, so the two must agree.
        if (h.method == kZipMethodStored && h.compressedSize != h.uncompressedSize) return kZipInvalidHeaderOrCorrupted;
        // A first bound without the local name and extra field, whose lengths are known only once
        // unpackEntry reads the local header. The 64-bit sum cannot wrap.
        if (static_cast<u64>(h.localOffset) + sizeof(ZipLocalHeader) + h.compressedSize > archive->centralOffset)
            return kZipInvalidHeaderOrCorrupted;
        // Entries that share data are counted separately: three naming the same 400 bytes add up
        // to 1200 and are refused in an archive of 1000.
        compressed += h.compressedSize;
        if (compressed > source.size) return kZipInvalidHeaderOrCorrupted;
    }
    return kZipNoError;
}

// Records vary in length, so reaching an index means walking from the first one. The header is
// overwritten at each step and holds the wanted entry only when the result is true.
bool entryAt(const ZipArchive& archive, u32 index, ZipCentralHeader* header) {
    if (index >= archive.entries) return false;
    u32 offset = archive.centralOffset;
    for (u32 i = 0; i <= index; ++i) {
        if (readCentral(archive, &offset, header) != kZipNoError) return false;
    }
    return true;
}

// Unpacks one entry into the sink (or only checks it) against its CRC-32 and
// size from the central directory.
u32 unpackEntry(const ZipArchive& archive, const ZipCentralHeader& h, const UnpackSink& sink) {
    if ((h.flags & (kZipFlagEncrypted | kZipFlagStrongEncryption)) != 0) return kZipUnsupportedEncryption;
    if ((h.flags & kZipFlagPatch) != 0) return kZipUnsupportedFeature;
    if (h.method != kZipMethodStored && h.method != kZipMethodDeflate) return kZipUnsupportedMethod;
    if (!sink.countOnly && sink.size < h.uncompressedSize) return kZipBufTooSmall;

    ZipLocalHeader local;
    if (!unpackRead(archive.source, h.localOffset, &local, sizeof(local)) || local.signature != kZipLocalSignature)
        return kZipInvalidHeaderOrCorrupted;
    // The data starts after the local header's own name and extra field, whose lengths may differ
    // from the central ones. With a local offset of 0, a name of 5 and no extra field, it starts
    // at 35.
    const u64 data = static_cast<u64>(h.localOffset) + sizeof(local) + local.nameLength + local.extraLength;
    if (data > archive.centralOffset || h.compressedSize > archive.centralOffset - data)
        return kZipInvalidHeaderOrCorrupted;

    const u32 offset = static_cast<u32>(data);
    UnpackResult r = h.method == kZipMethodStored
                         ? unpackCopy(archive.source, offset, h.compressedSize, sink)
                         : unpackInflate(archive.source, offset, h.compressedSize, sink, h.uncompressedSize);
    switch (r.status) {
    case UnpackStatus::kDone: break;
    case UnpackStatus::kMemory: return kZipAllocFailed;
    case UnpackStatus::kFull: return kZipBufTooSmall;
    case UnpackStatus::kTooLong: return kZipUnexpectedDecompressedSize;
    default: return kZipDecompressionFailed;
    }
    // Tested before the CRC, so output that is too short is reported as a size error.
    if (r.produced != h.uncompressedSize) return kZipUnexpectedDecompressedSize;
    if (r.crc != h.crc) return kZipCrcCheckFailed;
    return kZipNoError;
}

// Every entry but `skip` inflated and checked, as the reader does before
// trusting one; the skipped entry is checked while it is extracted.
constexpr u32 kNoEntry = 0xFFFFFFFFu;
// openArchive refuses 65535 entries, so kNoEntry matches no index and nothing is skipped.
u32 validateArchive(const ZipArchive& archive, u32 skip) {
    if (archive.entries == 0 || (archive.entries == 1 && skip == 0)) return kZipNoError;
    u8* scratch = static_cast<u8*>(malloc(kScratchSize));
    if (scratch == nullptr) return kZipAllocFailed;
    // A counting sink without a destination; its one scratch window serves all entries in turn.
    UnpackSink check{nullptr, 0, 0, true, scratch, kScratchSize};
    u32 offset = archive.centralOffset;
    u32 error = kZipNoError;
    for (u32 i = 0; i < archive.entries && error == kZipNoError; ++i) {
        ZipCentralHeader h;
        // The skipped entry's header is read as well, because that is what moves the offset to the
        // next record.
        error = readCentral(archive, &offset, &h);
        if (error == kZipNoError && i != skip) error = unpackEntry(archive, h, check);
    }
    free(scratch);
    return error;
}

bool sourceMissing(const UnpackSource& source) {
    return source.size == 0 || (source.bytes == nullptr && source.phys == 0);
}

// Open, validate, look up the entry and (with a sink) extract it.
s64 entryOperation(const UnpackSource& source, const UnpackSink* sink, u32 index, u32* error) {
    ZipArchive archive;
    u32 e = openArchive(source, &archive);
    if (e != kZipNoError) {
        *error = e;
        return 0;
    }
    // A size query has no later extraction to check its entry, so nothing is skipped. With a sink,
    // an index out of range skips nothing either and is refused by entryAt below.
    e = validateArchive(archive, sink != nullptr ? index : kNoEntry);
    // Stays -1 for failures after opening, while an archive that cannot be opened gives 0.
    s64 result = -1;
    ZipCentralHeader h;
    if (e == kZipNoError) {
        if (!entryAt(archive, index, &h)) {
            e = kZipInvalidParameter;
        } else {
            if (sink != nullptr) {
                // Extraction to physical memory passes through a scratch window.
                UnpackSink out = *sink;
                u8* scratch = nullptr;
                if (out.bytes == nullptr) {
                    scratch = static_cast<u8*>(malloc(kScratchSize));
                    out.scratch = scratch;
                    out.scratchSize = kScratchSize;
                }
                // Size and CRC are compared after the output is produced, so the destination may
                // already hold data when this fails.
                e = out.bytes == nullptr && scratch == nullptr ? kZipAllocFailed : unpackEntry(archive, h, out);
                free(scratch);
            }
            if (e == kZipNoError) result = h.uncompressedSize;
        }
    }
    *error = e;
    return result;
}

}  // namespace

s64 zipEntrySizeFrom(const UnpackSource& archive, u32 index, u32* error) {
    u32 ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = kZipNoError;
    if (sourceMissing(archive)) {
        *error = kZipInvalidParameter;
        return 0;
    }
    return entryOperation(archive, nullptr, index, error);
}

s64 zipExtractFrom(const UnpackSource& archive, const UnpackSink& destination, u32 index, u32* error) {
    u32 ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = kZipNoError;
    // A destination of size 0 is refused even for an empty entry, and a counting sink because it
    // has nowhere to extract to.
    if (sourceMissing(archive) || destination.countOnly || destination.size == 0 ||
        (destination.bytes == nullptr && destination.phys == 0)) {
        *error = kZipInvalidParameter;
        return 0;
    }
    return entryOperation(archive, &destination, index, error);
}

bool zipIsSingleEntryFrom(const UnpackSource& source, u32* error) {
    u32 ignored = 0;
    if (error == nullptr) error = &ignored;
    *error = kZipNoError;
    if (sourceMissing(source)) {
        *error = kZipInvalidParameter;
        return false;
    }
    ZipArchive archive;
    u32 e = openArchive(source, &archive);
    // More or fewer entries than one count as a failed validation; no entry
    // needs inflating to learn that.
    if (e == kZipNoError && archive.entries != 1) e = kZipTooManyFiles;
    if (e == kZipNoError) e = validateArchive(archive, kNoEntry);
    *error = e;
    return e == kZipNoError;
}

// The size stays 0 unless every check passes, so a caller cannot pick up the stated size of a
// refused archive.
u32 zipSingleEntryCheckFrom(const UnpackSource& source, u64 room, u32* size) {
    *size = 0;
    if (sourceMissing(source)) return kZipInvalidParameter;
    ZipArchive archive;
    u32 e = openArchive(source, &archive);
    if (e == kZipNoError && archive.entries != 1) e = kZipTooManyFiles;
    ZipCentralHeader h;
    if (e == kZipNoError && !entryAt(archive, 0, &h)) e = kZipInvalidHeaderOrCorrupted;
    if (e != kZipNoError) return e;
    // The check inflates no further than the stated size, so a stated size
    // within the room bounds its work.
    if (h.uncompressedSize > room) return kZipFileTooLarge;
    e = validateArchive(archive, kNoEntry);
    if (e == kZipNoError) *size = h.uncompressedSize;
    return e;
}

s64 zipEntrySize(const u8* archive, u32 size, u32 index, u32* error) {
    return zipEntrySizeFrom(UnpackSource{archive, 0, size}, index, error);
}

s64 zipExtractEntry(const u8* archive, u32 size, u8* destination, u32 destinationSize, u32 index, u32* error) {
    if (destination == nullptr) {
        u32 ignored = 0;
        if (error == nullptr) error = &ignored;
        *error = kZipInvalidParameter;
        return 0;
    }
    // With a byte pointer set, entryOperation allocates no scratch window for the extraction.
    return zipExtractFrom(UnpackSource{archive, 0, size},
                          UnpackSink{destination, 0, destinationSize, false, nullptr, 0}, index, error);
}

bool zipIsSingleEntry(const u8* archive, u32 size, u32* error) {
    return zipIsSingleEntryFrom(UnpackSource{archive, 0, size}, error);
}
