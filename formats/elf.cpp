#include "formats/elf.h"

#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/units.h"

namespace {

constexpr u32 kLocNoSection = 0x0522A001;
constexpr u32 kLocBadHeaders = 0x0522A002;
constexpr u32 kLocOverlap = 0x0522A003;
constexpr u32 kLocWraps = 0x0522A004;
constexpr u32 kLocOutsideReservation = 0x0522A005;

// [offset, offset + length) lies inside an image of `size` bytes.
bool fits(u64 offset, u64 length, u64 size) { return offset <= size && length <= size - offset; }

template <typename T>
bool readAt(const u8* image, u32 size, u64 offset, T* out) {
    if (image == nullptr || !fits(offset, sizeof(T), size)) return false;
    memcpy(out, image + offset, sizeof(T));
    return true;
}

// The two widths differ only in their structures and field widths.
struct Elf32Layout {
    using Header = Elf32Header;
    using Section = Elf32SectionHeader;
    using Symbol = Elf32Symbol;
    using Value = u32;
    static constexpr u8 kClass = kElfClass32;
    static u64 sectionTable(const Header& h) { return h.shoff; }
    static u64 offsetOf(const Section& s) { return s.offset; }
    static u64 sizeOf(const Section& s) { return s.size; }
};

struct Elf64Layout {
    using Header = Elf64Header;
    using Section = Elf64SectionHeader;
    using Symbol = Elf64Symbol;
    using Value = u64;
    static constexpr u8 kClass = kElfClass64;
    // Only the low 32 bits of the 64-bit offsets and sizes are used.
    static u64 sectionTable(const Header& h) { return static_cast<u32>(h.shoff); }
    static u64 offsetOf(const Section& s) { return static_cast<u32>(s.offset); }
    static u64 sizeOf(const Section& s) { return static_cast<u32>(s.size); }
};

// The image is of the layout's class and its section table fits the image
// and has the standard entry size; its entry count (0 without a usable table).
// A class byte that disagrees would have the other width's fields misread.
template <typename L>
u32 sectionCount(const u8* image, u32 size, typename L::Header* header) {
    if (!readAt(image, size, 0, header) || header->shnum == 0) return 0;
    if (header->ident[kElfIdentClass] != L::kClass) return 0;
    if (header->shentsize != sizeof(typename L::Section)) return 0;
    const u64 bytes = static_cast<u64>(header->shnum) * sizeof(typename L::Section);
    return fits(L::sectionTable(*header), bytes, size) ? header->shnum : 0;
}

template <typename L>
void sectionAt(const u8* image, const typename L::Header& header, u32 index, typename L::Section* out) {
    memcpy(out, image + L::sectionTable(header) + static_cast<u64>(index) * sizeof(typename L::Section),
           sizeof(typename L::Section));
}

// The first section of the type (skipping index `skip`) whose data lies in
// the image; false when the first such section does not fit.
template <typename L>
bool findSection(const u8* image, u32 size, const typename L::Header& header, u32 count, u32 type, u32 skip,
                 u64* offset, u64* length) {
    for (u32 i = 0; i < count; ++i) {
        typename L::Section s;
        sectionAt<L>(image, header, i, &s);
        if (s.type != type || i == skip) continue;
        if (!fits(L::offsetOf(s), L::sizeOf(s), size)) return false;
        *offset = L::offsetOf(s);
        *length = L::sizeOf(s);
        return true;
    }
    return false;
}

// The string at `at` of a table of `length` bytes equals name over at most
// 256 characters; the table's end ends a string that has no zero byte.
bool nameEquals(const u8* table, u64 length, u32 at, const char* name) {
    if (at >= length) return false;
    const u64 room = length - at;
    for (u32 i = 0; i < kElfSymbolNameMax; ++i) {
        const char c = i < room ? static_cast<char>(table[at + i]) : '\0';
        if (c != name[i]) return false;
        if (c == '\0') return true;
    }
    return true;
}

template <typename L>
bool findSymbol(const u8* image, u32 size, const char* name, typename L::Value* value) {
    typename L::Header header;
    const u32 count = sectionCount<L>(image, size, &header);
    if (count == 0 || name == nullptr) return false;
    u64 strOffset = 0, strLength = 0, symOffset = 0, symLength = 0;
    if (!findSection<L>(image, size, header, count, kElfSectionStrtab, header.shstrndx, &strOffset, &strLength))
        return false;
    if (!findSection<L>(image, size, header, count, kElfSectionSymtab, count, &symOffset, &symLength)) return false;
    const u64 symbols = symLength / sizeof(typename L::Symbol);
    for (u64 i = 0; i < symbols; ++i) {
        typename L::Symbol sym;
        memcpy(&sym, image + symOffset + i * sizeof(sym), sizeof(sym));
        if (!nameEquals(image + strOffset, strLength, sym.name, name)) continue;
        if (value != nullptr) *value = sym.value;
        return true;
    }
    return false;
}

bool isExec(const u8* image, u32 size, u16 machine) {
    Elf32Header h;  // the fields tested have the same place in both widths
    if (!readAt(image, size, 0, &h)) return false;
    return h.magic == kElfMagic && h.type == kElfTypeExec && h.machine == machine;
}

bool qualifies(const Elf32SectionHeader& s) { return (s.flags & kElfSectionAlloc) != 0 && s.addr != 0 && s.size != 0; }

u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

}  // namespace

bool elfIsExec32(const u8* image, u32 size) { return isExec(image, size, kElfMachine386); }
bool elfIsExec64(const u8* image, u32 size) { return isExec(image, size, kElfMachineX86_64); }

bool elfFindSymbol(const u8* image, u32 size, const char* name, u32* value) {
    return findSymbol<Elf32Layout>(image, size, name, value);
}

bool elfFindSymbol64(const u8* image, u32 size, const char* name, u64* value) {
    return findSymbol<Elf64Layout>(image, size, name, value);
}

u32 elfLoadExtent(const BootImage* image, u32* low, u32* end) {
    if (image == nullptr) return errSet(kErrElfImage, kLocBadHeaders, 0, 0);
    const u8* bytes = image->imageAddress;
    const u32 size = image->imageSize;
    Elf32Header header;
    const u32 count = sectionCount<Elf32Layout>(bytes, size, &header);
    u64 lowest = ~0ull;
    u64 highest = 0;
    for (u32 i = 0; i < count; ++i) {
        Elf32SectionHeader s;
        sectionAt<Elf32Layout>(bytes, header, i, &s);
        if (!qualifies(s)) continue;
        // The memory image must fit the 32-bit space and its bytes the file.
        const u64 top = static_cast<u64>(s.addr) + s.size;
        if (top > k4GiB - kPageSize4K || (s.type != kElfSectionNobits && !fits(s.offset, s.size, size)))
            return errSet(kErrElfImage, kLocBadHeaders, i, s.addr, s.size, s.offset);
        if (s.addr < lowest) lowest = s.addr;
        if (top > highest) highest = top;
    }
    if (highest == 0) return errSet(kErrElfImage, kLocNoSection, static_cast<u32>(lowest), static_cast<u32>(highest));
    if (low != nullptr) *low = static_cast<u32>(lowest & ~static_cast<u64>(kPageSize4K - 1));
    if (end != nullptr) *end = static_cast<u32>(alignUp(highest, kPageSize4K));
    return 0;
}

namespace {

// Calls move on every section that occupies memory, in file order, with its
// destination; the first error stops the walk. Each header is read once and
// that copy is both checked and used: on a reload the image lies in memory a
// guest can write, so a header may differ from the one the extent saw.
template <typename Move>
u32 eachLoadedSection(const BootImage* image, u32 offset, u64 base, u64 end, Move move) {
    Elf32Header header;
    const u32 count = sectionCount<Elf32Layout>(image->imageAddress, image->imageSize, &header);
    for (u32 i = 0; i < count; ++i) {
        Elf32SectionHeader s;
        sectionAt<Elf32Layout>(image->imageAddress, header, i, &s);
        if (!qualifies(s)) continue;
        if (s.type != kElfSectionNobits && !fits(s.offset, s.size, image->imageSize))
            return errSet(kErrElfImage, kLocBadHeaders, i, s.addr, s.size, s.offset);
        const u64 to = static_cast<u32>(s.addr + offset);  // the offset is taken modulo 2^32
        if (to < base || to > end || s.size > end - to)
            return errSet(kErrNotEnoughMemory, kLocOutsideReservation, i, static_cast<u32>(to), s.size);
        const u32 error = move(image, s, to);
        if (error != 0) return error;
    }
    return 0;
}

// The extent moved by offset lies in the reservation [base, end).
bool insideReservation(u32 low, u32 end, u32 offset, u64 base, u64 reservedEnd) {
    const u64 start = static_cast<u32>(low + offset);
    const u64 length = end - low;
    return start >= base && start <= reservedEnd && length <= reservedEnd - start;
}

}  // namespace

u32 elfLoadSections(const BootImage* image, u32 offset, u64 reservedBase, u64 reservedEnd) {
    u32 low = 0, end = 0;
    u32 error = elfLoadExtent(image, &low, &end);
    if (error != 0) return error;
    // The offset may be a negative difference taken modulo 2^32; the moved
    // range must not wrap around the 32-bit space.
    const u32 start = low + offset;
    const u32 length = end - low;
    if (static_cast<u64>(start) + length > k4GiB) return errSet(kErrNotEnoughMemory, kLocWraps, low, end, offset);
    const u32 stop = start + length;  // 0 for a range that ends at 4 GB
    const u64 source = reinterpret_cast<uintptr_t>(image->imageAddress);
    // Any overlap with the source, not only an end inside it, would corrupt
    // the bytes still to be copied.
    if (static_cast<u64>(start) < source + image->imageSize && source < static_cast<u64>(start) + length)
        return errSet(kErrNotEnoughMemory, kLocOverlap, start, stop, static_cast<u32>(source), image->imageSize);
    if (!insideReservation(low, end, offset, reservedBase, reservedEnd))
        return errSet(kErrNotEnoughMemory, kLocOutsideReservation, start, stop);

    return eachLoadedSection(image, offset, start, static_cast<u64>(start) + length,
                             [](const BootImage* im, const Elf32SectionHeader& s, u64 to) {
                                 if (s.type == kElfSectionNobits) {
                                     hwPhysFill(to, 0, s.size);
                                 } else {
                                     hwPhysWrite(to, im->imageAddress + s.offset, s.size);
                                 }
                                 return 0u;
                             });
}

u32 elfLoadSectionsToGuest(const BootImage* image, const GuestMemory* gm, u64 reservedBase, u64 reservedEnd) {
    return elfLoadSectionsToGuestAt(image, gm, 0, reservedBase, reservedEnd);
}

u32 elfLoadSectionsToGuestAt(const BootImage* image, const GuestMemory* gm, u32 offset, u64 reservedBase,
                             u64 reservedEnd) {
    u32 low = 0, end = 0;
    const u32 error = elfLoadExtent(image, &low, &end);
    if (error != 0) return error;
    if (static_cast<u64>(static_cast<u32>(low + offset)) + (end - low) > k4GiB)
        return errSet(kErrNotEnoughMemory, kLocWraps, low, end, offset);
    if (!insideReservation(low, end, offset, reservedBase, reservedEnd))
        return errSet(kErrNotEnoughMemory, kLocOutsideReservation, low, end);
    return eachLoadedSection(image, offset, reservedBase, reservedEnd,
                             [gm](const BootImage* im, const Elf32SectionHeader& s, u64 to) {
                                 if (s.type == kElfSectionNobits) return gmZero(gm, to, s.size);
                                 return gmWrite(gm, to, im->imageAddress + s.offset, s.size);
                             });
}
