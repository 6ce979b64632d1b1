/*
 * Checks PE32, PE32+ and TE images through a read callback and loads them into physical memory
 * below 4 GB. imageInfo is the shared check: it reads the headers, brings the formats to one
 * PeLayout plus the context fields, and walks the section table. peImageLoad runs that check,
 * reserves and maps memory, then lets placeImage copy headers and sections, handle CodeView data
 * and relocate, in that order. While loading, the context's imageAddress is the mapping and
 * destinationAddress the physical base, so addresses taken through the mapping are translated
 * before they are returned. Helpers that return false or an error status leave the reason in
 * imageError.
 */
#include "formats/pe_image.h"

#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/paging.h"

namespace {

constexpr u64 kReserveLow = 0x1000;        // the first page stays free
constexpr u32 kMaxReserveAlignOrder = 21;  // a window keeps the low 21 bits
constexpr u32 kCopyChunk = 512;

// One read fills raw, and the signature then decides which view is valid. The PE32 and PE32+ views
// share their layout up to the magic, so the magic can be read through either.
union PeHeaders {
    u8 raw[kPeHeaderReadSize];
    PeFileHeader file;
    PeHeader32 pe32;
    PeHeader64 pe64;
    PeTeHeader te;
};

// What the check learns beyond the context's fields.
struct PeLayout {
    PeHeaders header;
    // For a TE image this is the header's ImageBase plus teShift, so that linkedBase plus a
    // moved-down offset gives the address the linker assigned.
    u64 linkedBase;
    u32 teShift;       // StrippedSize - 40: how far a TE image's offsets move down
    u64 sectionTable;  // file offset
    u32 sectionCount;
    u32 entryAddress;       // image offset of the entry point
    PeDataDirectory reloc;  // image offsets
    u64 imageBaseField;     // image offset of the ImageBase field
    u32 imageBaseWidth;     // 4 or 8
    // Stays 0 after the check, which makes inSpan refuse every non-empty access until peImageLoad
    // sets it.
    u64 span;               // bytes of the mapped reservation while loading
};

// Compares by subtraction, so offset + length cannot overflow. With offset 0x1000, length 0x200
// and size 0x1100 only 0x100 bytes remain, and the answer is false. An empty range at offset ==
// size fits.
bool fits(u64 offset, u64 length, u64 size) { return offset <= size && length <= size - offset; }

// Align must be a power of two: 0x1234 with 0x1000 becomes 0x2233, and the mask leaves 0x2000. The
// caller keeps value small enough for the addition not to wrap.
u64 roundUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

// The callback may succeed with fewer bytes than asked, as peReadFromMemory does at the end of the
// data. Such a short read becomes an error here, so callers can rely on a full buffer after
// success.
PeStatus readExact(PeImageContext* c, u64 offset, u64 count, void* buffer) {
    u64 got = count;
    PeStatus status = c->readImage(c->readContext, offset, &got, buffer);
    if (status != kPeSuccess) {
        c->imageError = kPeErrRead;
        return status;
    }
    if (got != count) {
        c->imageError = kPeErrRead;
        return kPeUnsupported;
    }
    return kPeSuccess;
}

// The last byte of [offset, offset + length) can be read.
PeStatus readLastByte(PeImageContext* c, u64 offset, u64 length) {
    // Length must not be 0, or the byte before offset would be read; each caller rules that out
    // first. Probing one byte tests the end of a range without copying all of it.
    u8 byte = 0;
    return readExact(c, offset + length - 1, 1, &byte);
}

PeStatus layoutError(PeImageContext* c) {
    c->imageError = kPeErrLayout;
    return kPeUnsupported;
}

// Section header i with a TE image's addresses moved to their places in the
// TE file; false (layout error) when they would move below 0.
PeStatus readSection(PeImageContext* c, const PeLayout& l, u32 i, PeSectionHeader* s) {
    // The table position is already a true file offset, so only the addresses inside the header
    // are moved. With a shift of 472, a section at 4096 is reported at 3624. The pointer of a
    // section without raw data is left as it is, since nothing is read through it.
    PeStatus status = readExact(c, l.sectionTable + static_cast<u64>(i) * sizeof(*s), sizeof(*s), s);
    if (status != kPeSuccess) return status;
    if (l.teShift != 0) {
        if (s->virtualAddress < l.teShift || (s->sizeOfRawData != 0 && s->pointerToRawData < l.teShift))
            return layoutError(c);
        s->virtualAddress -= l.teShift;
        if (s->sizeOfRawData != 0) s->pointerToRawData -= l.teShift;
    }
    return kPeSuccess;
}

PeStatus checkTe(PeImageContext* c, PeLayout* l) {
    const PeTeHeader& te = l->header.te;
    // These bounds make teShift at least 1 and sizeOfHeaders larger than the 40-byte TE header, so
    // neither subtraction below can wrap. A strippedSize of 512 with baseOfCode 4096 gives a shift
    // of 472 and 3624 header bytes.
    if (te.strippedSize <= kPeTeHeaderSize || te.strippedSize >= te.baseOfCode) return layoutError(c);
    l->teShift = te.strippedSize - kPeTeHeaderSize;
    c->isTe = 1;
    c->machine = te.machine;
    c->imageType = te.subsystem;
    // TE headers carry no section alignment. The 0 makes reserveOrder fall back to page alignment,
    // and peImageLoad tests alignment for PE images only.
    c->sectionAlignment = 0;
    c->sizeOfHeaders = te.baseOfCode - l->teShift;
    PeStatus status = readLastByte(c, 0, c->sizeOfHeaders);
    if (status != kPeSuccess) return status;
    if ((te.baseReloc.size != 0 && te.baseReloc.virtualAddress == 0) ||
        (te.debug.size != 0 && te.debug.virtualAddress == 0))
        return layoutError(c);
    l->sectionTable = static_cast<u64>(c->headerOffset) + kPeTeHeaderSize;
    l->sectionCount = te.numberOfSections;
    l->linkedBase = te.imageBase + l->teShift;
    l->imageBaseField = offsetof(PeTeHeader, imageBase);
    l->imageBaseWidth = 8;
    // A TE header has no characteristics flags, so a wholly empty directory stands for stripped
    // relocations. A non-zero address with size 0 means there is nothing to relocate, and the
    // image may still be moved.
    c->relocationsStripped = te.baseReloc.virtualAddress == 0 && te.baseReloc.size == 0;
    // Offsets inside a TE image are those of the PE image moved down.
    if (te.addressOfEntryPoint < l->teShift) return layoutError(c);
    l->entryAddress = te.addressOfEntryPoint - l->teShift;
    l->reloc = te.baseReloc;
    if (l->reloc.size != 0) {
        if (l->reloc.virtualAddress < l->teShift) return layoutError(c);
        l->reloc.virtualAddress -= l->teShift;
    }
    return kPeSuccess;
}

PeStatus checkPe(PeImageContext* c, PeLayout* l) {
    const PeHeaders& h = l->header;
    if (h.file.signature != kPeSignature) {
        c->imageError = kPeErrSignature;
        return kPeUnsupported;
    }
    // The magic lies at the same offset in both header forms; the fields behind it do not, hence
    // the choice by pe64 for each later value.
    const bool pe64 = h.pe32.magic == kPeMagic64;
    if (!pe64 && h.pe32.magic != kPeMagic32) {
        c->imageError = kPeErrSignature;
        return kPeUnsupported;
    }
    const u32 directories = pe64 ? h.pe64.numberOfRvaAndSizes : h.pe32.numberOfRvaAndSizes;
    const u32 fixed = pe64 ? kPeOptionalFixed64 : kPeOptionalFixed32;
    const u32 imageSize = pe64 ? h.pe64.sizeOfImage : h.pe32.sizeOfImage;
    const u32 headerSize = pe64 ? h.pe64.sizeOfHeaders : h.pe32.sizeOfHeaders;
    const PeDataDirectory* dir = pe64 ? h.pe64.directory : h.pe32.directory;
    l->sectionTable = static_cast<u64>(c->headerOffset) + sizeof(PeFileHeader) + h.file.sizeOfOptionalHeader;
    // The directory count is limited first, so the product stays small and later indexing stays
    // inside directory[]. The optional header must have exactly the size the count implies: PE32+
    // with 16 entries needs 16 * 8 + 112 = 240 bytes.
    if (directories > kPeMaxDirectories || h.file.sizeOfOptionalHeader != directories * 8 + fixed ||
        l->sectionTable >= imageSize)
        return layoutError(c);
    // The headers are copied to the image's start: they must fit in it.
    if (headerSize == 0 || headerSize > imageSize) return layoutError(c);
    PeStatus status = readLastByte(c, 0, headerSize);
    if (status != kPeSuccess) return status;
    if (directories > kPeDirSecurity && dir[kPeDirSecurity].size != 0) {
        const PeDataDirectory& sec = dir[kPeDirSecurity];  // a file offset, not an address
        // Keeps the end of the security data within 32 bits before its last byte is probed.
        if (sec.virtualAddress > 0xFFFFFFFFu - sec.size) return layoutError(c);
        status = readLastByte(c, sec.virtualAddress, sec.size);
        if (status != kPeSuccess) return status;
    }
    c->isTe = 0;
    c->machine = h.file.machine;
    c->imageType = pe64 ? h.pe64.subsystem : h.pe32.subsystem;
    c->sectionAlignment = pe64 ? h.pe64.sectionAlignment : h.pe32.sectionAlignment;
    c->imageSize = imageSize;
    c->sizeOfHeaders = headerSize;
    c->relocationsStripped = (h.file.characteristics & kPeRelocsStripped) != 0;
    l->sectionCount = h.file.numberOfSections;
    l->linkedBase = pe64 ? h.pe64.imageBase : h.pe32.imageBase;
    // The headers are copied unchanged to image offset 0, so the field's file offset is also its
    // image offset, which relocate uses.
    l->imageBaseField = static_cast<u64>(c->headerOffset) +
                        (pe64 ? offsetof(PeHeader64, imageBase) : offsetof(PeHeader32, imageBase));
    l->imageBaseWidth = pe64 ? 8 : 4;
    l->entryAddress = pe64 ? h.pe64.addressOfEntryPoint : h.pe32.addressOfEntryPoint;
    // A header with too few directories to include this one is treated as having an empty one;
    // relocate then updates only the ImageBase field.
    l->reloc = directories > kPeDirBaseReloc ? dir[kPeDirBaseReloc] : PeDataDirectory{0, 0};
    return kPeSuccess;
}

bool supportedMachine(u16 machine) {
    return machine == kPeMachineIa32 || machine == kPeMachineEbc || machine == kPeMachineX64 ||
           machine == kPeMachineAarch64;
}

// Finds the CodeView entry of the debug directory (image offset `address`,
// `size` bytes) through the section that holds it.
PeStatus findDebugEntry(PeImageContext* c, const PeLayout& l, u32 address, u32 size) {
    // The first section that covers the address decides, and later ones are not tried. Success
    // does not mean an entry was found: debugEntryOffset stays 0 if no section or no CodeView
    // entry matches.
    for (u32 i = 0; i < l.sectionCount; ++i) {
        PeSectionHeader s;
        PeStatus status = readSection(c, l, i, &s);
        if (status != kPeSuccess) return status;
        // A section with virtualSize 0 is measured by its raw size, as loadSections does too.
        const u32 span = s.virtualSize != 0 ? s.virtualSize : s.sizeOfRawData;
        if (address < s.virtualAddress || address - s.virtualAddress >= span) continue;
        const u64 file = static_cast<u64>(s.pointerToRawData) + (address - s.virtualAddress);
        // The division drops an incomplete entry at the end. The search stops at the first
        // CodeView entry.
        for (u32 n = 0; n < size / sizeof(PeDebugEntry); ++n) {
            PeDebugEntry entry;
            status = readExact(c, file + n * sizeof(entry), sizeof(entry), &entry);
            if (status != kPeSuccess) return status;
            if (entry.type != kPeDebugCodeView) continue;
            // A directory running past the 32-bit image space names no entry.
            const u64 offset = static_cast<u64>(address) + static_cast<u64>(n) * sizeof(entry);
            if (offset > 0xFFFFFFFFu - sizeof(entry)) return layoutError(c);
            c->debugEntryOffset = static_cast<u32>(offset);
            if (c->isTe == 0 && entry.addressOfRawData == 0 && entry.sizeOfData != 0) {
                // Data kept only in the file is placed behind the image.
                if (c->imageSize > 0xFFFFFFFFu - entry.sizeOfData) return layoutError(c);
                // loadCodeView relies on this growth: it places the data in the last sizeOfData
                // bytes of imageSize. An image of 0x5000 bytes with 0x80 bytes of data grows to
                // 0x5080, and the data goes to 0x5000.
                c->imageSize += entry.sizeOfData;
            }
            return kPeSuccess;
        }
        return kPeSuccess;
    }
    return kPeSuccess;
}

PeStatus imageInfo(PeImageContext* c, PeLayout* l) {
    if (c == nullptr || c->readImage == nullptr) return kPeInvalidParameter;
    c->imageError = kPeErrNone;
    // Zeroing leaves teShift at 0 for PE images, so the shared code can subtract it without asking
    // for the format.
    memset(l, 0, sizeof(*l));
    PeDosHeader dos;
    PeStatus status = readExact(c, 0, sizeof(dos), &dos);
    if (status != kPeSuccess) return status;
    // Without a DOS header the image is expected to begin directly with its PE or TE header.
    c->headerOffset = dos.magic == kPeDosMagic ? dos.lfanew : 0;
    // The full 264 bytes must be readable whatever the format, so an image that ends sooner behind
    // headerOffset is refused.
    status = readExact(c, c->headerOffset, sizeof(l->header), &l->header);
    if (status != kPeSuccess) return status;

    status = l->header.te.signature == kPeTeSignature ? checkTe(c, l) : checkPe(c, l);
    if (status != kPeSuccess) return status;
    if (!supportedMachine(c->machine)) return kPeUnsupported;

    // TE headers have no SizeOfImage, so the size is taken from the end of the last section in
    // table order, or from the headers when there are no sections.
    u64 teEnd = c->sizeOfHeaders;
    for (u32 i = 0; i < l->sectionCount; ++i) {
        PeSectionHeader s;
        status = readSection(c, *l, i, &s);
        if (status != kPeSuccess) return status;
        if (s.sizeOfRawData != 0) {
            // Raw data may overlap the headers neither in memory nor in the file, and its file
            // range must end within 32 bits. Sections without raw data skip this test.
            if (s.virtualAddress < c->sizeOfHeaders || s.pointerToRawData < c->sizeOfHeaders ||
                s.pointerToRawData > 0xFFFFFFFFu - s.sizeOfRawData)
                return layoutError(c);
            status = readLastByte(c, s.pointerToRawData, s.sizeOfRawData);
            if (status != kPeSuccess) return status;
        }
        if (i + 1 == l->sectionCount) teEnd = static_cast<u64>(s.virtualAddress) + s.virtualSize;
    }
    if (c->isTe != 0) {
        if (teEnd < c->sizeOfHeaders) return layoutError(c);
        c->imageSize = teEnd;
    }

    c->imageAddress = l->linkedBase;
    c->destinationAddress = 0;
    // Cleared before the search below, which writes it only when it finds a CodeView entry.
    // imageSize must also be final by then, apart from the debug data the search may add.
    c->debugEntryOffset = 0;
    c->codeViewSignature = 0;

    const PeDataDirectory* debug = nullptr;
    if (c->isTe != 0) {
        debug = &l->header.te.debug;
    } else {
        const bool pe64 = l->header.pe32.magic == kPeMagic64;
        const u32 directories = pe64 ? l->header.pe64.numberOfRvaAndSizes : l->header.pe32.numberOfRvaAndSizes;
        if (directories > kPeDirDebug)
            debug = &(pe64 ? l->header.pe64.directory : l->header.pe32.directory)[kPeDirDebug];
    }
    if (debug != nullptr && debug->size != 0 && debug->virtualAddress != 0) {
        // The directory was taken straight from the header, so for a TE image its address still
        // has to be moved down.
        if (debug->virtualAddress < l->teShift) return layoutError(c);
        status = findDebugEntry(c, *l, debug->virtualAddress - l->teShift, debug->size);
        if (status != kPeSuccess) return status;
    }
    return kPeSuccess;
}

// ---- Loading ----------------------------------------------------------------

// Every access of a load names an image offset, and no offset or length the
// image supplies reaches past the mapped reservation, whatever the checks
// against the image size before it decided.
bool inSpan(const PeLayout& l, u64 offset, u64 length) { return fits(offset, length, l.span); }

// Records the reason and returns false, so a caller can do both in one return statement.
bool fail(PeImageContext* c, u32 error) {
    c->imageError = error;
    return false;
}

bool spanWrite(PeImageContext* c, const PeLayout& l, u64 offset, const void* bytes, u32 length) {
    if (!inSpan(l, offset, length)) return fail(c, kPeErrAddress);
    hwPhysWrite(c->imageAddress + offset, bytes, length);
    return true;
}

bool spanFill(PeImageContext* c, const PeLayout& l, u64 offset, u8 value, u64 length) {
    if (!inSpan(l, offset, length)) return fail(c, kPeErrAddress);
    // The cast loses nothing: length has passed the span check, and peImageLoad keeps the span
    // below 4 GB.
    hwPhysFill(c->imageAddress + offset, value, static_cast<u32>(length));
    return true;
}

bool spanRead(PeImageContext* c, const PeLayout& l, u64 offset, void* bytes, u32 length) {
    if (!inSpan(l, offset, length)) return fail(c, kPeErrAddress);
    hwPhysRead(c->imageAddress + offset, bytes, length);
    return true;
}

// Adds addend to the width-byte little-endian field at offset.
bool spanAdd(PeImageContext* c, const PeLayout& l, u64 offset, u32 width, u64 addend) {
    // Starting from 0 keeps the bytes above width clear. Only width bytes are written back, so a
    // carry out of the field is dropped: a 4-byte 0xFFFFF000 plus 0x2000 is stored as 0x1000.
    u64 value = 0;
    if (!spanRead(c, l, offset, &value, width)) return false;
    value += addend;
    return spanWrite(c, l, offset, &value, width);
}

// Copies count file bytes from `from` to image offset `to`.
bool copyFromFile(PeImageContext* c, const PeLayout& l, u64 from, u64 to, u64 count) {
    // The whole target range is checked before the first chunk, so an oversized count writes
    // nothing. A later read error can leave part of the range written. A count of 1300 is copied
    // as 512, 512 and 276 bytes.
    if (!inSpan(l, to, count)) return fail(c, kPeErrAddress);
    u8 chunk[kCopyChunk];
    for (u64 done = 0; done < count;) {
        const u32 n = count - done < kCopyChunk ? static_cast<u32>(count - done) : kCopyChunk;
        if (readExact(c, from + done, n, chunk) != kPeSuccess) return false;
        if (!spanWrite(c, l, to + done, chunk, n)) return false;
        done += n;
    }
    return true;
}

bool loadSections(PeImageContext* c, const PeLayout& l) {
    for (u32 i = 0; i < l.sectionCount; ++i) {
        PeSectionHeader s;
        if (readSection(c, l, i, &s) != kPeSuccess) return false;
        // Raw data is cut to a smaller non-zero virtualSize, and a larger virtualSize is filled up
        // with zeros. Raw 0x600 with virtual 0x480 copies 0x480 bytes; raw 0x200 with virtual
        // 0x1000 copies 0x200 and clears 0xE00.
        u32 bytes = s.sizeOfRawData;
        if (s.virtualSize != 0 && s.virtualSize < bytes) bytes = s.virtualSize;
        const u32 span = s.virtualSize > bytes ? s.virtualSize : bytes;
        if (span == 0) continue;
        // Everything written, raw bytes and zero fill, stays inside the image.
        if (!fits(s.virtualAddress, span, c->imageSize)) return fail(c, kPeErrAddress);
        if (bytes != 0 && !copyFromFile(c, l, s.pointerToRawData, s.virtualAddress, bytes)) return false;
        if (span > bytes && !spanFill(c, l, static_cast<u64>(s.virtualAddress) + bytes, 0, span - bytes)) return false;
    }
    return true;
}

// Places CodeView data that lives only in the file behind the image and
// recognises its signature.
bool loadCodeView(PeImageContext* c, const PeLayout& l) {
    if (c->debugEntryOffset == 0) return true;
    PeDebugEntry entry;
    if (!fits(c->debugEntryOffset, sizeof(entry), c->imageSize)) return fail(c, kPeErrAddress);
    const u64 at = c->debugEntryOffset;
    // The entry is read from the loaded image, not from the file, so loadSections must have run
    // before.
    if (!spanRead(c, l, at, &entry, sizeof(entry))) return false;
    if (entry.addressOfRawData == 0 && entry.sizeOfData != 0 && c->isTe == 0) {
        // Keeps the subtraction from wrapping. The place is the room findDebugEntry added at the
        // end of imageSize.
        if (entry.sizeOfData > c->imageSize) return fail(c, kPeErrAddress);
        const u32 place = static_cast<u32>(c->imageSize - entry.sizeOfData);
        if (!copyFromFile(c, l, entry.pointerToRawData, place, entry.sizeOfData)) return false;
        entry.addressOfRawData = place;
        // The loaded entry gets the new address too, so that a reader of the image in memory finds
        // the data.
        if (!spanWrite(c, l, at + offsetof(PeDebugEntry, addressOfRawData), &place, sizeof(place))) return false;
    }
    // A TE image keeps the addresses of the PE image it was made from.
    if (entry.addressOfRawData >= l.teShift && entry.sizeOfData >= sizeof(u32) &&
        fits(entry.addressOfRawData - l.teShift, sizeof(u32), c->imageSize)) {
        // An unknown signature is no error; codeViewSignature just stays 0. Data that is too short
        // or lies outside the image is passed over in the same way.
        u32 signature = 0;
        if (!spanRead(c, l, entry.addressOfRawData - l.teShift, &signature, sizeof(signature))) return false;
        if (signature == kPeCodeViewRsds || signature == kPeCodeViewNb10 || signature == kPeCodeViewMtoc)
            c->codeViewSignature = signature;
    }
    return true;
}

// The difference is modulo 2^64, so moving down works as well: from 0x140000000 to 0x7F000000 it
// is 0xFFFFFFFF3F000000, and adding it to 0x140001000 gives 0x7F001000.
bool relocate(PeImageContext* c, const PeLayout& l, u64 difference) {
    if (!fits(l.imageBaseField, l.imageBaseWidth, c->imageSize)) return fail(c, kPeErrRelocation);
    // Little-endian: the low imageBaseWidth bytes are the field's value.
    const u64 base = c->destinationAddress - l.teShift;
    if (!spanWrite(c, l, l.imageBaseField, &base, l.imageBaseWidth)) return fail(c, kPeErrRelocation);
    if (l.reloc.size == 0) return true;
    const u64 start = l.reloc.virtualAddress;
    if (!fits(start, l.reloc.size, c->imageSize)) return fail(c, kPeErrRelocation);
    const u64 end = start + l.reloc.size;
    for (u64 pos = start; pos < end;) {
        PeRelocBlock block;
        if (end - pos < sizeof(block)) return fail(c, kPeErrRelocation);
        if (!spanRead(c, l, pos, &block, sizeof(block))) return fail(c, kPeErrRelocation);
        // A block must at least hold its own header. Without this a blockSize of 0 would keep pos
        // in place and the loop would never end.
        if (block.blockSize < sizeof(block) || block.blockSize > end - pos) return fail(c, kPeErrRelocation);
        if (block.pageAddress < l.teShift) return fail(c, kPeErrRelocation);
        const u64 page = block.pageAddress - l.teShift;
        const u32 entries = (block.blockSize - static_cast<u32>(sizeof(block))) / 2;
        for (u32 i = 0; i < entries; ++i) {
            u16 e = 0;
            if (!spanRead(c, l, pos + sizeof(block) + 2 * static_cast<u64>(i), &e, sizeof(e)))
                return fail(c, kPeErrRelocation);
            // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 in page
            // 0x2000 is type 10, an 8-byte field at 0x2123.
            const u32 type = e >> 12;
            const u64 target = page + (e & 0xFFFu);
            const u32 width = type == kPeRelDir64 ? 8 : type == kPeRelHighLow ? 4 : 2;
            // Padding entries change nothing and need only a target byte inside the image. Types
            // that are not applied are still bounds-checked, as 2-byte fields.
            if (!fits(target, type == kPeRelAbsolute ? 1 : width, c->imageSize)) return fail(c, kPeErrRelocation);
            bool applied = true;
            switch (type) {
            // The field holds the upper half of a 32-bit address, so it gets the upper half of the
            // difference.
            case kPeRelHigh: applied = spanAdd(c, l, target, width, difference >> 16); break;
            // These types differ only in width: spanAdd cuts the sum to 2, 4 or 8 bytes.
            case kPeRelLow:
            case kPeRelHighLow:
            case kPeRelDir64: applied = spanAdd(c, l, target, width, difference); break;
            default:  // padding and types this loader does not apply
                break;
            }
            if (!applied) return fail(c, kPeErrRelocation);
        }
        pos += block.blockSize;
    }
    return true;
}

// Steps 4 to 8 of a load into the mapped reservation.
bool placeImage(PeImageContext* c, const PeLayout& l) {
    // The order matters: the CodeView step reads an entry that the sections brought in, and
    // relocation patches bytes already copied, so a later copy would overwrite its work.
    if (!copyFromFile(c, l, 0, 0, c->sizeOfHeaders)) return false;
    if (!loadSections(c, l)) return false;
    if (l.entryAddress >= c->imageSize) return fail(c, kPeErrAddress);
    // This address lies in the temporary mapping. peImageLoad turns it into a physical one: with
    // the mapping at 0xC0200000 and the base at 0x7F000000, entry offset 0x1400 ends as
    // 0x7F001400.
    c->entryPoint = c->imageAddress + l.entryAddress;
    if (!loadCodeView(c, l)) return false;
    return relocate(c, l, c->destinationAddress - l.linkedBase);
}

// The reservation's alignment: 4 KB, or the section alignment when that is a
// larger power of two a window can keep.
u8 reserveOrder(u32 sectionAlignment) {
    u8 order = kMemPageOrder;
    // A value that is 0 or no power of two keeps the page order. 0x10000 gives order 16, and
    // 0x400000 stops at the limit of 21.
    if (sectionAlignment != 0 && (sectionAlignment & (sectionAlignment - 1)) == 0)
        while (order < kMaxReserveAlignOrder && (1u << order) < sectionAlignment) ++order;
    return order;
}

}  // namespace

PeStatus peImageInfo(PeImageContext* context) {
    PeLayout layout;
    return imageInfo(context, &layout);
}

PeStatus peReadFromMemory(void* context, u64 offset, u64* count, void* buffer) {
    auto* image = static_cast<PeMemoryImage*>(context);
    if (image == nullptr || count == nullptr || buffer == nullptr || image->bytes == nullptr)
        return kPeInvalidParameter;
    // Refuses a range whose end would wrap past 64 bits, before any clamping.
    if (offset > ~0ull - *count) return kPeInvalidParameter;
    // Reading at or behind the end succeeds with 0 bytes; readExact is what makes an error of it.
    if (offset >= image->size) {
        *count = 0;
        return kPeSuccess;
    }
    // With size 1000, offset 900 and a count of 200, the count becomes 100.
    if (*count > image->size - offset) *count = image->size - offset;
    if (*count > 0xFFFFFFFFu) return kPeInvalidParameter;  // more than this address space holds
    const u8* source = image->bytes + offset;
    if (buffer != source) memcpy(buffer, source, static_cast<size_t>(*count));
    return kPeSuccess;
}

// The context keeps a pointer to image, and image one to bytes; nothing is copied, so both must
// outlive later use of the context. Null bytes make the first read fail, and the answer is false.
bool peOpenMemoryImage(const u8* bytes, u64 size, PeMemoryImage* image, PeImageContext* context) {
    if (image == nullptr || context == nullptr) return false;
    *image = PeMemoryImage{kPeMemoryImageSignature, 0, 1, bytes, size};
    memset(context, 0, sizeof(*context));
    context->readImage = peReadFromMemory;
    context->readContext = image;
    return peImageInfo(context) == kPeSuccess;
}

bool peIsImage(const u8* bytes, u64 size) {
    PeMemoryImage image;
    PeImageContext context;
    return peOpenMemoryImage(bytes, size, &image, &context);
}

bool peIsEfiApplication(const u8* bytes, u64 size) {
    PeMemoryImage image;
    PeImageContext context;
    if (!peOpenMemoryImage(bytes, size, &image, &context)) return false;
    // TE headers fill machine and imageType as well, so isTe has to be tested separately.
    return context.isTe == 0 && context.machine == kPeMachineX64 && context.imageType == kPeSubsystemEfiApplication;
}

bool peImageLoad(u32 cpuId, u32 owner, u32 nodeMask, const u8* bytes, u64 size, u64* entryPoint, u64* destination,
                 u64* imageSize) {
    // Only entryPoint is required; destination and imageSize may be null. All three are written on
    // success only.
    if (entryPoint == nullptr) return false;
    PeMemoryImage image{kPeMemoryImageSignature, 0, 1, bytes, size};
    PeImageContext c;
    memset(&c, 0, sizeof(c));
    c.readImage = peReadFromMemory;
    c.readContext = &image;
    PeLayout layout;
    if (imageInfo(&c, &layout) != kPeSuccess) return false;
    // Saved now because imageAddress is about to change from the linked base to the mapping.
    const u64 linkedBase = c.imageAddress;
    // The upper limit keeps the rounded size within 32 bits for the mapping calls and leaves room
    // for the free first page below 4 GB.
    if (c.imageSize == 0 || c.imageSize > k4GiB - kReserveLow - kPageSize4K) return false;
    const u64 reserved = roundUp(c.imageSize, kPageSize4K);

    u64 base = 0;
    // Top-down below 4 GB on the owner's NUMA nodes.
    if (memReserveOnNodes(reserved, k4GiB, reserveOrder(c.sectionAlignment), owner, nodeMask, &base) != 0) return false;
    const u32 window = memMapPhys(base, static_cast<u32>(reserved), cpuId);
    if (window == 0) {
        // From here on each failure has to give the reservation back; after a success it remains
        // with the owner.
        memReleaseRangeAt(base);
        return false;
    }
    c.imageAddress = window;
    c.destinationAddress = base;
    c.codeMemoryKind = kPeCodeMemoryKind;
    c.dataMemoryKind = kPeDataMemoryKind;

    // The image is read again: it must not have changed under the check.
    PeImageContext again = c;
    // The check runs on a copy because it overwrites imageAddress, imageSize and other fields that
    // c needs. Loading goes on with c and the first layout, so an image that now needs more than
    // the reserved size is refused.
    bool ok = peImageInfo(&again) == kPeSuccess && again.imageSize <= c.imageSize && c.imageAddress != 0;
    // Without relocations an image can run only at the address it was linked for. A runtime driver
    // is refused even there.
    if (ok && c.relocationsStripped != 0 && (c.imageType == kPeSubsystemRuntimeDriver || base != linkedBase))
        ok = false;
    // The test for 0 comes first, since it guards the remainder from a division by zero.
    if (ok && c.isTe == 0 && (c.sectionAlignment == 0 || c.imageAddress % c.sectionAlignment != 0)) ok = false;
    // Sets the limit that the span helpers enforce, so it must precede placeImage. It is the
    // rounded size, which can exceed imageSize by less than a page.
    layout.span = reserved;
    if (ok) ok = placeImage(&c, layout);
    // The mapping goes away whatever the outcome; below, its address only serves to compute the
    // entry point's offset.
    memUnmap(window, static_cast<u32>(reserved), cpuId);
    if (!ok) {
        memReleaseRangeAt(base);
        return false;
    }
    *entryPoint = c.entryPoint - c.imageAddress + c.destinationAddress;
    if (destination != nullptr) *destination = c.destinationAddress;
    if (imageSize != nullptr) *imageSize = c.imageSize;
    return true;
}
