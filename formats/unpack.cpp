/*
 * Recognises gzip members and single-entry zip archives, measures and unpacks them, and manages
 * the reserved and mapped copy of an unpacked boot image. Callers' bytes are wrapped in an
 * UnpackSource and destinations in an UnpackSink, so one set of routines serves both addressable
 * and physical memory. For gzip, gzipParse finds the deflate data and gzipRun sends it through
 * unpackInflate, then checks the trailer; zip work goes to the zip reader. A gzip size is learned
 * by a full inflate whose output is discarded. imageLoadUnpacked needs imageSize filled in
 * beforehand, and imageRelease relies on that same value afterwards.
 */
#include "formats/unpack.h"

#include "formats/zip.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/paging.h"

// Last: with its prefix zlib renames common words by macro.
#include "zlib.h"

namespace {

// Each code marks one failing place in the error record: the size buffer, a release without a
// complete copy, and a release the memory map refused.
constexpr u32 kLocSizeBuffer = 0x0514A001;
constexpr u32 kLocReleaseIncomplete = 0x0514A002;
constexpr u32 kLocReleaseRefused = 0x0514A003;

constexpr int kRawDeflateWindow = -15;  // negative: no zlib header or check
// Keeps every gzip output length within 32 bits, so the casts of a positive size to u32 lose
// nothing.
constexpr u64 kMaxOutput = 0xFFFFFFFFull;
constexpr u32 kPageMask = static_cast<u32>(kPageSize4K - 1);
constexpr u32 kScanChunk = 256;

// The division tests the product before it is formed, since a 32-bit size_t would wrap. With items
// and size both 0x10000, the quotient is 0xFFFF, items exceeds it, and zlib gets null, which it
// reports as Z_MEM_ERROR.
voidpf zAlloc(voidpf, uInt items, uInt size) {
    if (size != 0 && items > 0xFFFFFFFFu / size) return nullptr;
    return malloc(static_cast<size_t>(items) * size);
}
void zFree(voidpf, voidpf pointer) { free(pointer); }

// Built byte by byte, so the pointer needs no alignment: 78 56 34 12 gives 0x12345678.
u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}
u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

// The offset just past the zero byte that ends the text at `offset`.
bool skipText(const UnpackSource& source, u32 offset, u32* next) {
    u8 chunk[kScanChunk];
    // An offset at or past the end skips the loop and fails. `next` is written only on success;
    // `offset` is a copy, so gzipParse may pass the same variable for both.
    while (offset < source.size) {
        // Clipping n to what is left keeps the read inside the source, which is why its result
        // needs no test.
        u32 n = source.size - offset < kScanChunk ? source.size - offset : kScanChunk;
        unpackRead(source, offset, chunk, n);
        for (u32 i = 0; i < n; ++i) {
            if (chunk[i] == 0) {
                *next = offset + i + 1;
                return true;
            }
        }
        offset += n;
    }
    return false;
}

// Where the optional fields of a gzip header lie, as offsets in the member.
struct GzipLayout {
    // The flags decide which of the fields below mean anything: an absent field leaves its offset
    // or value at 0.
    u8 flags;
    u16 headerCrc;
    u16 extraLength;
    u32 extraOffset;
    u32 nameOffset;
    u32 commentOffset;
    u32 headerLength;
};

// Walks the header in its stored order, with `at` as the offset of the next field. Returns 0 or
// one of the gzipOpen codes; after a failure the layout may be partly filled and must not be used.
s32 gzipParse(const UnpackSource& source, GzipLayout* layout) {
    *layout = GzipLayout{};
    u8 fixed[kGzipFixedHeader];
    // The magic and the method are read on their own first, so a short input that is not gzip is
    // reported as such and not as a truncated header.
    if (!unpackRead(source, 0, fixed, 2) || le16(fixed) != kGzipMagic) return kGzipBadMagic;
    if (!unpackRead(source, 2, fixed + 2, 1)) return kGzipHeaderTruncated;
    if (fixed[2] != kGzipMethodDeflate) return kGzipBadMethod;
    if (!unpackRead(source, 0, fixed, kGzipFixedHeader)) return kGzipHeaderTruncated;
    layout->flags = fixed[3];
    u32 at = kGzipFixedHeader;
    u8 word[2];
    if ((layout->flags & kGzipFlagExtra) != 0) {
        if (!unpackRead(source, at, word, 2)) return kGzipHeaderTruncated;
        layout->extraLength = le16(word);
        at += 2;
        // The subtraction cannot wrap: the two length bytes were just read, so `at` is still
        // within the source.
        if (layout->extraLength > source.size - at) return kGzipHeaderTruncated;
        layout->extraOffset = at;
        at += layout->extraLength;
    }
    if ((layout->flags & kGzipFlagName) != 0) {
        layout->nameOffset = at;
        // The text must end inside the source, which is what lets gzipOpen hand out a pointer to
        // it as a zero-terminated string.
        if (!skipText(source, at, &at)) return kGzipHeaderTruncated;
    }
    if ((layout->flags & kGzipFlagComment) != 0) {
        layout->commentOffset = at;
        if (!skipText(source, at, &at)) return kGzipHeaderTruncated;
    }
    if ((layout->flags & kGzipFlagHeaderCrc) != 0) {
        if (!unpackRead(source, at, word, 2)) return kGzipHeaderTruncated;
        layout->headerCrc = le16(word);
        at += 2;
    }
    // Every step was bounded, so this is at most source.size. Without optional fields it is 10;
    // with only the name "a" it is 12, for the letter and its zero byte.
    layout->headerLength = at;
    return 0;
}

// Inflates the member's deflate data into the sink and checks it against
// the trailer that follows the stream.
s64 gzipRun(const UnpackSource& source, u32 deflateOffset, const UnpackSink& sink, u64 limit = kMaxOutput) {
    if (deflateOffset > source.size) return kGzipParamError;
    // The end of the deflate stream is not known in advance, so everything up to the end of the
    // member is offered, trailer included; r.consumed then tells where the stream stopped.
    UnpackResult r = unpackInflate(source, deflateOffset, source.size - deflateOffset, sink, limit);
    switch (r.status) {
    case UnpackStatus::kDone: break;
    case UnpackStatus::kParam:
    case UnpackStatus::kMemory: return kGzipParamError;
    case UnpackStatus::kData: return kGzipDataError;
    // Only a caller's own bound counts as too large. Passing the default 32-bit bound is treated
    // as bad data.
    case UnpackStatus::kTooLong: return limit < kMaxOutput ? kGzipTooLarge : kGzipDataError;
    case UnpackStatus::kFull: return kGzipDestinationFull;
    case UnpackStatus::kEndFailed: return kGzipEndFailed;
    case UnpackStatus::kTruncated: return kGzipTruncated;
    }
    u8 trailer[kGzipTrailerSize];
    if (!unpackRead(source, deflateOffset + r.consumed, trailer, kGzipTrailerSize)) return kGzipTruncated;
    // The first word is the CRC and the second the length. By now the sink has already been
    // filled, so a mismatch leaves unusable output at the destination.
    if (le32(trailer) != r.crc || le32(trailer + 4) != static_cast<u32>(r.produced)) return kGzipDataError;
    // The wide signed type keeps sizes of 2 GB and more positive, apart from the negative error
    // codes.
    return static_cast<s64>(r.produced);
}

// The size pass's window; without it the start cannot go on.
u8* sizeBuffer() {
    u8* buffer = static_cast<u8*>(malloc(kGzipSizeBuffer));
    if (buffer == nullptr) {
        errSet(kErrNotEnoughMemory, kLocSizeBuffer, kGzipSizeBuffer, 0, 0, 0, ERR_RETURN_ADDRESS());
        sysStopCpu();
    }
    return buffer;
}

// The counting sink reuses one window for all output, so memory use does not grow with the image.
// The result is a size or a negative gzip code, and the trailer has been checked as well.
s64 gzipSizeOf(const UnpackSource& source, u32 deflateOffset, u64 limit = kMaxOutput) {
    u8* buffer = sizeBuffer();
    UnpackSink sink{nullptr, 0, 0, true, buffer, kGzipSizeBuffer};
    s64 size = gzipRun(source, deflateOffset, sink, limit);
    free(buffer);
    return size;
}

// Gzip is decided by the header alone, so a member with corrupt deflate data still counts as gzip
// and fails later, when it is measured or unpacked. An empty or absent source is plain.
u32 packTypeOf(const UnpackSource& source) {
    if (source.size == 0 || (source.bytes == nullptr && source.phys == 0)) return kImagePlain;
    GzipLayout layout;
    if (gzipParse(source, &layout) == 0) return kImageGzip;
    u32 error = 0;
    if (zipIsSingleEntryFrom(source, &error)) return kImageZip;
    return kImagePlain;
}

// Returns 0 both for a failure and for an image that unpacks to nothing; callers cannot tell the
// two apart.
u32 unpackedSizeOf(const UnpackSource& source, u32 packType) {
    if (packType == kImageGzip) {
        GzipLayout layout;
        if (gzipParse(source, &layout) != 0) return 0;
        s64 size = gzipSizeOf(source, layout.headerLength);
        return size > 0 ? static_cast<u32>(size) : 0;
    }
    if (packType == kImageZip) {
        u32 error = 0;
        s64 size = zipEntrySizeFrom(source, 0, &error);
        return size > 0 ? static_cast<u32>(size) : 0;
    }
    return source.size;
}

// Type and size in one look; the size pass stops as soon as its output
// passes the room.
ImageInspection inspect(const UnpackSource& source, u64 room) {
    ImageInspection result{kImagePlain, 0, false};
    if (source.size == 0 || (source.bytes == nullptr && source.phys == 0)) return result;
    GzipLayout layout;
    if (gzipParse(source, &layout) == 0) {
        result.packType = kImageGzip;
        // A room below kMaxOutput becomes the inflate limit and can yield kGzipTooLarge. A larger
        // room is clamped, and output beyond 32 bits then comes back as a data error with tooLarge
        // false.
        const s64 size = gzipSizeOf(source, layout.headerLength, room < kMaxOutput ? room : kMaxOutput);
        if (size > 0) result.unpacked = static_cast<u32>(size);
        result.tooLarge = size == kGzipTooLarge;
        return result;
    }
    u32 size = 0;
    const u32 error = zipSingleEntryCheckFrom(source, room, &size);
    // An entry refused only for its size is still recognised as zip; other errors leave the result
    // plain.
    if (error == kZipNoError || error == kZipFileTooLarge) {
        result.packType = kImageZip;
        result.unpacked = size;
        result.tooLarge = error == kZipFileTooLarge;
    }
    return result;
}

u32 unpackInto(const UnpackSource& source, const UnpackSink& sink, u32 packType) {
    // Stays negative for a type that is neither gzip nor zip, so such a call returns 0 without
    // writing.
    s64 size = -1;
    if (packType == kImageGzip) {
        GzipLayout layout;
        if (gzipParse(source, &layout) != 0) return 0;
        size = gzipRun(source, layout.headerLength, sink);
    } else if (packType == kImageZip) {
        u32 error = 0;
        size = zipExtractFrom(source, sink, 0, &error);
    }
    return size > 0 ? static_cast<u32>(size) : 0;
}

}  // namespace

// ---- The inflate stream ----------------------------------------------------

bool unpackRead(const UnpackSource& source, u32 offset, void* buffer, u32 length) {
    // Compares against the remaining length because offset + length could wrap in 32 bits. With
    // size 100 and offset 96, a length of 8 exceeds the 4 bytes left and is refused.
    if (offset > source.size || length > source.size - offset) return false;
    if (length == 0) return true;
    if (source.bytes != nullptr) {
        memcpy(buffer, source.bytes + offset, length);
    } else {
        hwPhysRead(source.phys + offset, buffer, length);
    }
    return true;
}

// Start with crc 0 and pass each result back in; the value over consecutive pieces equals the one
// over the whole.
u32 unpackCrc32(u32 crc, const void* data, u32 length) {
    return static_cast<u32>(crc32(crc, static_cast<const Bytef*>(data), length));
}

// Each round offers more input, runs inflate once, then accounts for the new output before looking
// at the return code. On failure, produced and crc cover only the output accepted so far, and a
// destination may hold partial data.
UnpackResult unpackInflate(const UnpackSource& source, u32 offset, u32 length, const UnpackSink& sink, u64 limit) {
    UnpackResult result{UnpackStatus::kDone, 0, 0, 0};
    // With addressable output zlib writes straight to the destination and needs no scratch.
    // Otherwise each round's output lands in scratch, which is why an empty scratch is refused
    // below.
    const bool direct = !sink.countOnly && sink.bytes != nullptr;
    if (offset > source.size || length > source.size - offset ||
        (!direct && (sink.scratch == nullptr || sink.scratchSize == 0))) {
        result.status = UnpackStatus::kParam;
        return result;
    }

    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    zs.zalloc = zAlloc;
    zs.zfree = zFree;
    // The version string and structure size are zlib's check that header and library agree. After
    // success, every path must reach inflateEnd, so the loop leaves by break and not by return.
    int rc = inflateInit2_(&zs, kRawDeflateWindow, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
    if (rc != Z_OK) {
        result.status = rc == Z_MEM_ERROR ? UnpackStatus::kMemory : UnpackStatus::kParam;
        return result;
    }

    // Input in physical memory is read in steps into this buffer; bytes the
    // decompressor has not taken yet move to its front.
    u8 staged[2 * kGzipInputStep];
    // Addressable input is read in place: next_in is set once and zlib advances it, while avail_in
    // grows by each step.
    zs.next_in = source.bytes != nullptr ? source.bytes + offset : staged;
    zs.avail_in = 0;
    if (direct) {
        zs.next_out = sink.bytes;
        zs.avail_out = sink.size;
    }
    u32 fed = 0;
    for (;;) {
        // Becomes 0 once all input is fed. The loop still goes on, since zlib may hold output that
        // did not fit the last window.
        u32 step = length - fed < kGzipInputStep ? length - fed : kGzipInputStep;
        if (source.bytes == nullptr) {
            u32 pending = zs.avail_in;
            // Highly compressible input can fill the output window before it is used up, so bytes
            // pile up in staged. With 1500 pending of 2048, the step shrinks from 1024 to 548.
            if (step > sizeof(staged) - pending) step = static_cast<u32>(sizeof(staged)) - pending;
            if (pending != 0 && zs.next_in != staged) memmove(staged, zs.next_in, pending);
            hwPhysRead(source.phys + offset + fed, staged + pending, step);
            zs.next_in = staged;
        }
        zs.avail_in += step;
        fed += step;
        if (!direct) {
            // The previous round's bytes were already summed and written out, so the window can be
            // reused from its start.
            zs.next_out = sink.scratch;
            zs.avail_out = sink.scratchSize;
        }
        // inflate moves next_out, so the start of this round's output has to be kept for the CRC
        // and the physical write.
        Bytef* out = zs.next_out;
        const u32 room = zs.avail_out;

        int r = inflate(&zs, Z_SYNC_FLUSH);

        const u32 produced = room - zs.avail_out;
        if (produced != 0) {
            // produced never exceeds limit before this test, so the subtraction cannot wrap. The
            // check comes before the physical write, so a round past the limit is not written
            // there.
            if (produced > limit - result.produced) {
                result.status = UnpackStatus::kTooLong;
                break;
            }
            result.crc = unpackCrc32(result.crc, out, produced);
            if (!direct && !sink.countOnly) {
                // Physical output has only the scratch size as zlib's bound, so the destination's
                // room is enforced here. Direct output is already bounded by avail_out.
                if (produced > sink.size - result.produced) {
                    result.status = UnpackStatus::kFull;
                    break;
                }
                hwPhysWrite(sink.phys + result.produced, out, produced);
            }
            result.produced += produced;
        }
        // Tested after the accounting above, because the round that ends the stream usually
        // delivers the last bytes too.
        if (r == Z_STREAM_END) break;
        if (r == Z_STREAM_ERROR) {
            result.status = UnpackStatus::kParam;
            break;
        }
        if (r == Z_MEM_ERROR) {
            result.status = UnpackStatus::kMemory;
            break;
        }
        // A preset dictionary is not supported, so a request for one counts as corrupt data.
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
            result.status = UnpackStatus::kData;
            break;
        }
        // Z_BUF_ERROR: no progress was possible this round.
        if (r == Z_BUF_ERROR) {
            // A direct destination is never refilled, so no progress with no room left means the
            // stream needs more space. Output that fits exactly can still reach Z_STREAM_END.
            if (direct && zs.avail_out == 0) {
                result.status = UnpackStatus::kFull;
                break;
            }
            // There was room for output, so only input was lacking; with all of it fed, the stream
            // is cut short. Otherwise the next round supplies more.
            if (fed == length) {
                result.status = UnpackStatus::kTruncated;
                break;
            }
        }
    }
    // Counts what zlib used, not what was fed, so bytes after the stream, such as the gzip
    // trailer, are left out.
    result.consumed = static_cast<u32>(zs.total_in);
    // A failure to end the stream is reported only if nothing failed earlier, so the first cause
    // is kept.
    if (inflateEnd(&zs) != Z_OK && result.status == UnpackStatus::kDone) result.status = UnpackStatus::kEndFailed;
    return result;
}

// Unlike inflating, the length is known, so range and room are checked before the first byte is
// written. The CRC is computed even when only counting.
UnpackResult unpackCopy(const UnpackSource& source, u32 offset, u32 length, const UnpackSink& sink) {
    UnpackResult result{UnpackStatus::kDone, 0, 0, 0};
    if (offset > source.size || length > source.size - offset) {
        result.status = UnpackStatus::kTruncated;
        return result;
    }
    if (!sink.countOnly && length > sink.size) {
        result.status = UnpackStatus::kFull;
        return result;
    }
    u8 chunk[kGzipInputStep];
    for (u32 done = 0; done < length;) {
        u32 n = length - done < kGzipInputStep ? length - done : kGzipInputStep;
        const u8* data = chunk;
        // Addressable input is used where it lies; only physical input goes through the chunk.
        if (source.bytes != nullptr) {
            data = source.bytes + offset + done;
        } else {
            hwPhysRead(source.phys + offset + done, chunk, n);
        }
        result.crc = unpackCrc32(result.crc, data, n);
        if (!sink.countOnly) {
            if (sink.bytes != nullptr) {
                memcpy(sink.bytes + done, data, n);
            } else {
                hwPhysWrite(sink.phys + done, data, n);
            }
        }
        done += n;
    }
    result.produced = length;
    result.consumed = length;
    return result;
}

// ---- gzip members ----------------------------------------------------------

s32 gzipOpen(GzipMember* member, const u8* bytes, u32 totalSize) {
    if (member == nullptr) return kGzipBadMagic;
    *member = GzipMember{totalSize, 0, kGzipInputStep, 0, 0, bytes, nullptr, nullptr, nullptr, nullptr};
    // The member is initialised before this test, so after any failure deflateData stays null and
    // the later calls refuse it.
    if (bytes == nullptr) return kGzipBadMagic;
    GzipLayout layout;
    s32 rc = gzipParse(UnpackSource{bytes, 0, totalSize}, &layout);
    if (rc != 0) return rc;
    member->headerCrc = layout.headerCrc;
    member->extraLength = layout.extraLength;
    // The optional pointers stay null when their flag is clear. They point into the caller's
    // bytes, which must outlive the member.
    if ((layout.flags & kGzipFlagExtra) != 0) member->extraData = bytes + layout.extraOffset;
    if ((layout.flags & kGzipFlagName) != 0)
        member->fileName = reinterpret_cast<const char*>(bytes + layout.nameOffset);
    if ((layout.flags & kGzipFlagComment) != 0)
        member->comment = reinterpret_cast<const char*>(bytes + layout.commentOffset);
    member->deflateData = bytes + layout.headerLength;
    // Includes the trailer, and anything after it, since the stream's end is not known yet.
    member->deflateSize = totalSize - layout.headerLength;
    return 0;
}

s64 gzipUnpackedSize(const GzipMember* member) {
    if (member == nullptr || member->deflateData == nullptr) return kGzipParamError;
    // The source starts at the member and not at the deflate data, so the offset passed on is the
    // header length.
    UnpackSource source{member->memberStart, 0, member->totalSize};
    return gzipSizeOf(source, static_cast<u32>(member->deflateData - member->memberStart));
}

s64 gzipUnpack(const GzipMember* member, u8* destination, u32 destinationSize) {
    if (member == nullptr || member->deflateData == nullptr || destination == nullptr) return kGzipParamError;
    UnpackSource source{member->memberStart, 0, member->totalSize};
    UnpackSink sink{destination, 0, destinationSize, false, nullptr, 0};
    return gzipRun(source, static_cast<u32>(member->deflateData - member->memberStart), sink);
}

// ---- Images ----------------------------------------------------------------

u32 imagePackType(const u8* bytes, u32 size) { return packTypeOf(UnpackSource{bytes, 0, size}); }

// Any type other than gzip and zip reports its own size, even with a null pointer, because that
// test comes first.
u32 imageUnpackedSize(const u8* bytes, u32 size, u32 packType) {
    if (packType != kImageGzip && packType != kImageZip) return size;
    if (bytes == nullptr || size == 0) return 0;
    return unpackedSizeOf(UnpackSource{bytes, 0, size}, packType);
}

// A plain image gives 0 here: nothing is copied, and the caller uses it in place.
u32 imageUnpack(const u8* bytes, u32 size, u8* destination, u32 destinationSize, u32 packType) {
    if (bytes == nullptr || size == 0 || destination == nullptr || destinationSize == 0) return 0;
    return unpackInto(UnpackSource{bytes, 0, size}, UnpackSink{destination, 0, destinationSize, false, nullptr, 0},
                      packType);
}

u32 imagePackTypePhys(u64 address, u32 size) { return packTypeOf(UnpackSource{nullptr, address, size}); }

ImageInspection imageInspect(const u8* bytes, u32 size, u64 room) {
    return inspect(UnpackSource{bytes, 0, size}, room);
}

ImageInspection imageInspectPhys(u64 address, u32 size, u64 room) {
    return inspect(UnpackSource{nullptr, address, size}, room);
}

u64 imageCopyRoom() {
    // Asks with the same lower bound and alignment as the reservation in imageLoadUnpacked; the
    // two must be changed together.
    const u64 room = memLargestFreeInWindow(kImageCopyLow, ~0ull, kImageCopyAlignOrder);
    return room < ~static_cast<u64>(kPageMask) ? room : ~static_cast<u64>(kPageMask);
}

u32 imageUnpackedSizePhys(u64 address, u32 size, u32 packType) {
    if (packType != kImageGzip && packType != kImageZip) return size;
    if (address == 0 || size == 0) return 0;
    return unpackedSizeOf(UnpackSource{nullptr, address, size}, packType);
}

u32 imageUnpackPhys(u64 address, u32 size, u64 destination, u32 destinationSize, u32 packType) {
    if (address == 0 || size == 0 || destination == 0 || destinationSize == 0) return 0;
    if (packType != kImageGzip && packType != kImageZip) return 0;
    // zlib cannot write to physical memory, so output is staged here. Running out of memory only
    // fails this call, whereas the size pass stops the CPU.
    u8* scratch = static_cast<u8*>(malloc(kGzipSizeBuffer));
    if (scratch == nullptr) return 0;
    u32 n = unpackInto(UnpackSource{nullptr, address, size},
                       UnpackSink{nullptr, destination, destinationSize, false, scratch, kGzipSizeBuffer}, packType);
    free(scratch);
    return n;
}

// Reserves, maps and fills, in that order, and changes the image only after all three succeed.
// Every failure undoes the earlier steps in reverse.
u32 imageLoadUnpacked(BootImage* image, u8 placeLow) {
    if (image == nullptr) return 0;
    if (image->packType == kImagePlain) return image->imageSize;
    if (image->packType != kImageGzip && image->packType != kImageZip) return 0;
    // A second copy would leak the first.
    if (image->packedAddress == nullptr || image->copyAddress != 0) return 0;
    // The upper bound keeps the rounding below from wrapping to a small value. With 4096-byte
    // pages, 0x1234 bytes round up to 0x2000.
    if (image->imageSize == 0 || image->imageSize > ~kPageMask) return 0;
    const u32 rounded = (image->imageSize + kPageMask) & ~kPageMask;

    u64 base = 0;
    if (memReserveRange(kImageCopyLow, ~0ull, rounded, kImageCopyAlignOrder, kImageCopyOwner,
                        placeLow != 0 ? kMemBottomUp : kMemTopDown, &base) != 0)
        return 0;
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(base, rounded, cpu);
    if (window == 0) {
        memReleaseRangeAt(base);
        return 0;
    }
    u8* copy = reinterpret_cast<u8*>(static_cast<uintptr_t>(window));
    // The packed bytes are read through the seam: the module or file they
    // came from need not be mapped for this CPU.
    const UnpackSource packed{nullptr, static_cast<u64>(reinterpret_cast<uintptr_t>(image->packedAddress)),
                              image->packedSize};
    // The room is the rounded size, so output slightly longer than imageSize can still fit;
    // demanding the exact length catches that as well as a short or failed unpack.
    if (unpackInto(packed, UnpackSink{copy, 0, rounded, false, nullptr, 0}, image->packType) != image->imageSize) {
        memUnmap(window, rounded, cpu);
        memReleaseRangeAt(base);
        return 0;
    }
    image->copyAddress = base;
    image->imageAddress = copy;
    return image->imageSize;
}

// A null or plain image has no copy to give back, so it counts as success.
u32 imageRelease(BootImage* image) {
    if (image == nullptr || image->packType == kImagePlain) return 0;
    const u32 mapped = static_cast<u32>(reinterpret_cast<uintptr_t>(image->imageAddress));
    const u64 copy = image->copyAddress;
    if (mapped == 0 || copy == 0)
        return errSet(kErrImageRelease, kLocReleaseIncomplete, mapped, static_cast<u32>(copy),
                      static_cast<u32>(copy >> 32));
    // Must match the length mapped by imageLoadUnpacked, so imageSize must not change while the
    // copy exists.
    const u32 rounded = (image->imageSize + kPageMask) & ~kPageMask;
    // The mapping was made for the CPU that loaded the copy, and this names the calling CPU, so
    // both calls belong on the same one.
    memUnmap(mapped, rounded, cpuGetApicId());
    // Cleared as soon as the window is gone, before the map can refuse. After a refusal
    // copyAddress stays set, so imageLoadUnpacked will not reserve a second copy.
    image->imageAddress = nullptr;
    if (memReleaseRangeAt(copy) != 0)
        return errSet(kErrImageRelease, kLocReleaseRefused, mapped, static_cast<u32>(copy),
                      static_cast<u32>(copy >> 32));
    image->copyAddress = 0;
    return 0;
}
