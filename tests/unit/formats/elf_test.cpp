/*
 * Runs the ELF helpers over two linked fixture images, one of each width, and over copies of them
 * with single header fields changed. It covers the type tests, symbol lookup by name, the extent
 * of the allocated sections and the copying of those sections to an offset or to guest memory. A
 * load takes two steps: elfLoadExtent gives the page-rounded range, and the caller passes a
 * reservation that must contain the destination. Tests change copies of the images, and offsets
 * into them are worked out from the ELF32 layout, so the section helpers suit the 32-bit image
 * only.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "formats/elf.h"
#include "kernel/error.h"
#include "kernel/units.h"
#include "memory/guest_memory.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/fixtures/image_fixture.h"

namespace {

constexpr u32 kLinkedText = 0x200000;   // -Ttext of the ELF32 fixture
const std::string kLongName(300, 'L');  // a symbol of the fixtures, value 0xCAFE0000

class Elf : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        elf32 = readImageFixture("elf32.elf");
        elf64 = readImageFixture("elf64.elf");
    }
    void TearDown() override { sim().reset(); }

    // Offset of section header i, and the index of the first section matching.
    static size_t sectionHeader(const ImageBytes& image, u32 i) {
        return peekAt<u32>(image, offsetof(Elf32Header, shoff)) + i * sizeof(Elf32SectionHeader);
    }
    // When nothing matches, the failure is recorded and index 0, the null section, is returned.
    // The test then goes on with a harmless index but still fails.
    static u32 findSection(const ImageBytes& image, const std::function<bool(const Elf32SectionHeader&)>& match) {
        const u16 count = peekAt<u16>(image, offsetof(Elf32Header, shnum));
        for (u32 i = 0; i < count; ++i)
            if (match(peekAt<Elf32SectionHeader>(image, sectionHeader(image, i)))) return i;
        ADD_FAILURE() << "no such section";
        return 0;
    }
    static u32 sectionOfType(const ImageBytes& image, u32 type) {
        return findSection(image, [type](const Elf32SectionHeader& s) { return s.type == type; });
    }
    // The result borrows the vector's storage, so the bytes must outlive it and must not be
    // resized while it is in use.
    static BootImage bootImage(ImageBytes* bytes) {
        BootImage b{};
        b.name = "kernel.elf";
        b.imageAddress = bytes->data();
        b.imageSize = static_cast<u32>(bytes->size());
        return b;
    }
    // A missing name fails the test and yields 0; callers use the value without checking it again.
    static u32 symbol(const ImageBytes& image, const char* name) {
        u32 value = 0;
        EXPECT_TRUE(elfFindSymbol(image.data(), static_cast<u32>(image.size()), name, &value)) << name;
        return value;
    }

    ImageBytes elf32, elf64;
};

TEST_F(Elf, TypeTestsByMachineAndType) {
    ImageBytes elf32For64 = elf32, dyn = elf32, noMagic = elf32;
    // The layout and class byte stay 32-bit here. The type tests go by the machine field, so the
    // image counts as 64-bit.
    pokeAt<u16>(&elf32For64, offsetof(Elf32Header, machine), kElfMachineX86_64);
    pokeAt<u16>(&dyn, offsetof(Elf32Header, type), 3);  // ET_DYN
    noMagic[1] = 'e';
    struct Case {
        const char* what;
        const ImageBytes& image;
        size_t size;
        bool is32, is64;
    } cases[] = {
        {"ELF32 for EM_386", elf32, elf32.size(), true, false},
        {"ELF64 for EM_X86_64", elf64, elf64.size(), false, true},
        {"ELF32 layout with EM_X86_64", elf32For64, elf32For64.size(), false, true},
        {"ET_DYN", dyn, dyn.size(), false, false},
        {"no magic", noMagic, noMagic.size(), false, false},
        {"cut before e_machine", elf32, 19, false, false},
    };
    for (const Case& c : cases) {
        // A heap buffer of exactly the tested size lets a memory checker catch a read past the
        // end, which a larger image would hide.
        ImageBytes copy(c.image.begin(), c.image.begin() + static_cast<long>(c.size));  // exact-size buffer
        EXPECT_EQ(elfIsExec32(copy.data(), static_cast<u32>(c.size)), c.is32) << c.what;
        EXPECT_EQ(elfIsExec64(copy.data(), static_cast<u32>(c.size)), c.is64) << c.what;
    }
    EXPECT_FALSE(elfIsExec32(nullptr, 64));
}

TEST_F(Elf, SymbolsOfBothWidths) {
    // Names are compared over at most 256 characters. The fixture's symbol has 300 letters L: 256
    // of them plus X differ only at the 257th character and match, while 255 plus X differ at the
    // 256th and do not.
    const std::string agrees256 = std::string(256, 'L') + "X";
    const std::string differs255 = std::string(255, 'L') + "X";
    struct Case {
        const char* name;
        bool found;
        u64 value32, value64;
    } cases[] = {
        {"elf_fixture_marker", true, 0x12345678, 0x123456789ABCDEF0ull},
        {kLongName.c_str(), true, 0xCAFE0000, 0xCAFE0000},
        {agrees256.c_str(), true, 0xCAFE0000, 0xCAFE0000},  // equal over the first 256 characters
        {differs255.c_str(), false, 0, 0},
        {"elf_fixture_marke", false, 0, 0},
        {"elf_fixture_markerX", false, 0, 0},
        {"", true, 0, 0},  // the null symbol is compared like the others
    };
    for (const Case& c : cases) {
        // Starting from 1 makes the 0 written for the null symbol visible.
        u32 v32 = 1;
        u64 v64 = 1;
        EXPECT_EQ(elfFindSymbol(elf32.data(), static_cast<u32>(elf32.size()), c.name, &v32), c.found) << c.name;
        EXPECT_EQ(elfFindSymbol64(elf64.data(), static_cast<u32>(elf64.size()), c.name, &v64), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(v32, c.value32) << c.name;
            EXPECT_EQ(v64, c.value64) << c.name;
        }
    }
    // The value pointer is optional; a null one merely asks whether the symbol exists.
    EXPECT_TRUE(elfFindSymbol(elf32.data(), static_cast<u32>(elf32.size()), "elf_fixture_data", nullptr));
    EXPECT_TRUE(elfFindSymbol64(elf64.data(), static_cast<u32>(elf64.size()), "elf_fixture_bss", nullptr));
}

TEST_F(Elf, OnlyTheFirstStringTableIsSearched) {
    // .comment turned into a string table comes first and now holds the names.
    ImageBytes image = elf32;
    // Type 1 is PROGBITS, and address 0 means the section is not loaded, which singles out
    // .comment.
    u32 comment = findSection(image, [](const Elf32SectionHeader& s) { return s.addr == 0 && s.type == 1; });
    pokeAt<u32>(&image, sectionHeader(image, comment) + offsetof(Elf32SectionHeader, type), kElfSectionStrtab);
    EXPECT_FALSE(elfFindSymbol(image.data(), static_cast<u32>(image.size()), "elf_fixture_marker", nullptr));
    // The section-name table is never the one: .strtab named as that table
    // leaves the real section-name table, which holds no symbol names.
    image = elf32;
    u32 strtab = findSection(image, [](const Elf32SectionHeader& s) { return s.type == kElfSectionStrtab; });
    pokeAt<u16>(&image, offsetof(Elf32Header, shstrndx), static_cast<u16>(strtab));
    EXPECT_FALSE(elfFindSymbol(image.data(), static_cast<u32>(image.size()), "elf_fixture_marker", nullptr));
    // The empty name is still found because the null symbol's name offset is 0 and a string table
    // begins with a zero byte.
    EXPECT_TRUE(elfFindSymbol(image.data(), static_cast<u32>(image.size()), "", nullptr));
}

// Corrupt headers and tables, and every prefix of the image: lookups answer
// false and never read outside the (exact-size) buffer.
TEST_F(Elf, CorruptAndTruncatedImagesAreNotSearchedOutOfBounds) {
    // These indices and offsets come from the intact image and stay valid for the copies, since
    // the cases overwrite values in place and move nothing.
    const u32 symtab = sectionOfType(elf32, kElfSectionSymtab);
    const u32 strtab = sectionOfType(elf32, kElfSectionStrtab);
    const size_t symHeader = sectionHeader(elf32, symtab);
    const size_t strHeader = sectionHeader(elf32, strtab);
    const u32 symOffset = peekAt<u32>(elf32, symHeader + offsetof(Elf32SectionHeader, offset));
    struct Case {
        const char* what;
        size_t at;
        u32 value;
        u32 width;
    } cases[] = {
        {"section table past the end", offsetof(Elf32Header, shoff), 0xFFFFFF00u, 4},
        {"too many sections", offsetof(Elf32Header, shnum), 0xFFFF, 2},
        {"wrong section entry size", offsetof(Elf32Header, shentsize), 20, 2},
        {"no sections", offsetof(Elf32Header, shnum), 0, 2},
        {"symbol table past the end", symHeader + offsetof(Elf32SectionHeader, offset), 0xFFFFFFF0u, 4},
        {"symbol table too large", symHeader + offsetof(Elf32SectionHeader, size), 0x7FFFFFF0u, 4},
        {"string table too large", strHeader + offsetof(Elf32SectionHeader, size), 0xFFFFFFFFu, 4},
        {"string table past the end", strHeader + offsetof(Elf32SectionHeader, offset), 0x10000000u, 4},
        {"empty symbol table", symHeader + offsetof(Elf32SectionHeader, size), 0, 4},
    };
    for (const Case& c : cases) {
        ImageBytes image = elf32;
        if (c.width == 2) {
            pokeAt<u16>(&image, c.at, static_cast<u16>(c.value));
        } else {
            pokeAt<u32>(&image, c.at, c.value);
        }
        EXPECT_FALSE(elfFindSymbol(image.data(), static_cast<u32>(image.size()), "elf_fixture_marker", nullptr))
            << c.what;
        BootImage b = bootImage(&image);
        u32 low = 0, end = 0;
        // The extent is expected to fail just for damage to the ELF header. The other cases touch
        // the symbol and string tables, which loading does not depend on.
        if (c.at < sizeof(Elf32Header)) EXPECT_EQ(elfLoadExtent(&b, &low, &end), kErrElfImage) << c.what;
    }

    // Every symbol's name pointing past the string table: nothing matches.
    ImageBytes names = elf32;
    // An ELF32 symbol takes 16 bytes and starts with its name offset, so this overwrites the name
    // of each symbol in turn. With the null symbol's name out of range too, even the empty string
    // finds nothing.
    const u32 symCount = peekAt<u32>(names, symHeader + offsetof(Elf32SectionHeader, size)) / 16;
    for (u32 i = 0; i < symCount; ++i) pokeAt<u32>(&names, symOffset + i * 16, 0xFFFFFFF0u - i);
    EXPECT_FALSE(elfFindSymbol(names.data(), static_cast<u32>(names.size()), "", nullptr));
    // A string table that ends inside a name: the table's end ends the name.
    ImageBytes cut = elf32;
    const u32 strOffset = peekAt<u32>(cut, strHeader + offsetof(Elf32SectionHeader, offset));
    const std::string marker("elf_fixture_marker");
    // The search starts at the string table, so an equal byte sequence earlier in the file cannot
    // be picked up.
    auto at = std::search(cut.begin() + strOffset, cut.end(), marker.begin(), marker.end());
    ASSERT_NE(at, cut.end());
    // The new size runs up to the name and then takes 18 - 2 = 16 of its characters, so the table
    // ends right after "elf_fixture_mark". That shortened name must now match and the full one
    // must not.
    pokeAt<u32>(&cut, strHeader + offsetof(Elf32SectionHeader, size),
                static_cast<u32>(at - cut.begin()) - strOffset + static_cast<u32>(marker.size()) - 2);
    u32 value = 0;
    EXPECT_FALSE(elfFindSymbol(cut.data(), static_cast<u32>(cut.size()), marker.c_str(), nullptr));
    EXPECT_TRUE(elfFindSymbol(cut.data(), static_cast<u32>(cut.size()), "elf_fixture_mark", &value));
    EXPECT_EQ(value, 0x12345678u);

    // Every prefix of both images, each in a buffer of exactly its length.
    for (const ImageBytes* whole : {&elf32, &elf64}) {
        const bool is64 = whole == &elf64;
        // Lengths up to 128 are tried one by one, which covers cuts inside either ELF header;
        // after that a stride of 61 keeps the number of copies down.
        for (size_t length = 0; length <= whole->size(); length += length < 128 ? 1 : 61) {
            ImageBytes prefix(whole->begin(), whole->begin() + static_cast<long>(length));
            const u32 size = static_cast<u32>(length);
            const bool found = is64 ? elfFindSymbol64(prefix.data(), size, "elf_fixture_marker", nullptr)
                                    : elfFindSymbol(prefix.data(), size, "elf_fixture_marker", nullptr);
            EXPECT_EQ(found, length == whole->size()) << length;
            // elfLoadExtent takes 32-bit images, so the 64-bit prefixes stop at the symbol lookup.
            if (is64 || length == whole->size()) continue;
            BootImage b{};
            b.imageAddress = prefix.data();
            b.imageSize = size;
            u32 low = 0, end = 0;
            EXPECT_EQ(elfLoadExtent(&b, &low, &end), kErrElfImage) << length;
        }
    }
}

TEST_F(Elf, ExtentCoversTheAllocatedSectionsRoundedToPages) {
    BootImage b = bootImage(&elf32);
    u32 low = 0, end = 0;
    ASSERT_EQ(elfLoadExtent(&b, &low, &end), 0u);
    EXPECT_EQ(low, kLinkedText);
    // .bss is the last section and ends at _end.
    EXPECT_EQ(end, (symbol(elf32, "_end") + 0xFFF) & ~0xFFFu);
    EXPECT_GT(symbol(elf32, "_end"), symbol(elf32, "elf_fixture_bss"));
}

TEST_F(Elf, SectionsAreCopiedAndBssZeroedAtTheOffset) {
    constexpr u32 kOffset = 0x3000000;
    BootImage b = bootImage(&elf32);
    u32 low = 0, end = 0;
    ASSERT_EQ(elfLoadExtent(&b, &low, &end), 0u);
    // Everything around and inside the destination starts dirty.
    std::vector<u8> dirty(end - low + 0x2000, 0xAA);
    sim().writeBytes(low + kOffset - 0x1000, dirty.data(), dirty.size());
    // A section with link address 0 would land exactly at kOffset if it were copied by mistake.
    sim().writeBytes(kOffset, dirty.data(), 0x100);
    // The reservation is given in destination addresses, so both ends of the extent are shifted by
    // the same offset as the sections.
    ASSERT_EQ(elfLoadSections(&b, kOffset, low + kOffset, end + kOffset), 0u);

    u32 data[4];
    sim().readBytes(symbol(elf32, "elf_fixture_data") + kOffset, data, sizeof(data));
    EXPECT_EQ(data[0], 0x11111111u);
    EXPECT_EQ(data[3], 0x44444444u);
    std::vector<u8> bss(0x3000);
    sim().readBytes(symbol(elf32, "elf_fixture_bss") + kOffset, bss.data(), bss.size());
    EXPECT_EQ(bss, std::vector<u8>(0x3000, 0));
    // Nothing before the extent, behind the last section or for address-0 sections.
    EXPECT_EQ(sim().page(low + kOffset - 1)[0xFFF], 0xAA);
    // Zeroing has to stop at _end itself and not at the rounded end of the extent, so this byte
    // keeps its pattern.
    u8 behind = 0;
    sim().readBytes(symbol(elf32, "_end") + kOffset, &behind, 1);
    EXPECT_EQ(behind, 0xAA);
    EXPECT_EQ(sim().page(kOffset)[0], 0xAA);
}

TEST_F(Elf, RefusedExtentsAndDestinations) {
    // No allocatable section at all.
    ImageBytes noAlloc = elf32;
    const u16 count = peekAt<u16>(noAlloc, offsetof(Elf32Header, shnum));
    // Offset 8 of an ELF32 section header is its flags word; clearing it removes the allocate flag
    // along with the others.
    for (u32 i = 0; i < count; ++i) pokeAt<u32>(&noAlloc, sectionHeader(noAlloc, i) + 8, 0);
    // .data's bytes lie past the end of the file; .bss at the top of the 32-bit space.
    ImageBytes dataOut = elf32, bssTop = elf32;
    // Flag bit 0 means writable, which tells .data from the read-only PROGBITS sections.
    u32 dataIndex = findSection(elf32, [](const Elf32SectionHeader& s) { return s.type == 1 && (s.flags & 1) != 0; });
    // Only 8 bytes of the file remain from this offset, while .data holds at least the 16 bytes of
    // elf_fixture_data.
    pokeAt<u32>(&dataOut, sectionHeader(dataOut, dataIndex) + offsetof(Elf32SectionHeader, offset),
                static_cast<u32>(elf32.size()) - 8);
    u32 bssIndex = sectionOfType(elf32, kElfSectionNobits);
    // .bss is at least 0x3000 bytes long, so from 0xFFFFE000 it would end at 0x100001000 or later,
    // beyond 32 bits.
    pokeAt<u32>(&bssTop, sectionHeader(bssTop, bssIndex) + offsetof(Elf32SectionHeader, addr), 0xFFFFE000u);
    for (ImageBytes* image : {&noAlloc, &dataOut, &bssTop}) {
        BootImage b = bootImage(image);
        u32 low = 0, end = 0;
        EXPECT_EQ(elfLoadExtent(&b, &low, &end), kErrElfImage);
        // The reservation spans the whole 4 GiB, so the refusal has to come from the image and not
        // from the range.
        EXPECT_EQ(elfLoadSections(&b, 0, 0, k4GiB), kErrElfImage);
    }

    // Destinations that would overwrite the image itself, at either end or
    // around it, or that wrap around the 32-bit space.
    BootImage b = bootImage(&elf32);
    u32 low = 0, end = 0;
    ASSERT_EQ(elfLoadExtent(&b, &low, &end), 0u);
    const u32 image = static_cast<u32>(reinterpret_cast<uintptr_t>(elf32.data()));
    const ImageBytes before = elf32;
    // In order, the destination starts at the image's first byte, starts at its last byte, ends on
    // its first byte, and starts a page before it.
    for (u32 destination : {image, image + b.imageSize - 1, image - (end - low) + 1, image - 0x1000}) {
        errReset();
        // destination - low may wrap in 32 bits, and adding the link address wraps it back:
        // 0x150000 - 0x200000 is 0xFFF50000, plus 0x200000 is 0x150000 again. The end is widened
        // to 64 bits so that it does not wrap.
        EXPECT_EQ(elfLoadSections(&b, destination - low, destination, u64{destination} + (end - low)),
                  kErrNotEnoughMemory)
            << std::hex << destination;
        EXPECT_EQ(errGetLast(), kErrNotEnoughMemory);
    }
    EXPECT_EQ(elf32, before);
    // The offset puts the start at 0xFFFFF000, leaving one page below 4 GB for an extent of
    // several.
    EXPECT_EQ(elfLoadSections(&b, 0u - low - 0x1000, 0, k4GiB), kErrNotEnoughMemory);  // wraps past 4 GB
}

// The copy stays inside the range the caller reserved, at either width of
// the copy: a reservation that misses a page of the extent at either end is
// refused before a byte moves.
TEST_F(Elf, SectionsOutsideTheReservationAreRefusedBeforeAnythingMoves) {
    constexpr u32 kOffset = 0x3000000;
    BootImage b = bootImage(&elf32);
    u32 low = 0, end = 0;
    ASSERT_EQ(elfLoadExtent(&b, &low, &end), 0u);
    GuestMemory gm;
    gmInit(&gm, nullptr);
    // The window maps guest addresses from 0 to 256 MiB, so a refusal further down cannot come
    // from an unmapped address.
    ASSERT_EQ(gmAddWindow(&gm, 0, 0, 0x10000000), 0u);  // the whole low memory is the OS's
    struct Case {
        const char* what;
        u64 base, end;
    } cases[] = {
        {"a page short at the start", low + 0x1000, end},
        {"a page short at the end", low, end - 0x1000},
        {"elsewhere", end, end + (end - low)},
        {"empty", low, low},
    };
    const std::vector<u8> dirty(end - low + 0x2000, 0xAA);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both destinations are refilled for each case: the linked address for the guest copy, and
        // the address shifted by kOffset for the offset copy. The page on either side is included.
        sim().writeBytes(low - 0x1000, dirty.data(), dirty.size());
        sim().writeBytes(low + kOffset - 0x1000, dirty.data(), dirty.size());
        errReset();
        EXPECT_EQ(elfLoadSectionsToGuest(&b, &gm, c.base, c.end), kErrNotEnoughMemory);
        EXPECT_EQ(elfLoadSections(&b, kOffset, c.base + kOffset, c.end + kOffset), kErrNotEnoughMemory);
        std::vector<u8> after(dirty.size());
        sim().readBytes(low - 0x1000, after.data(), after.size());
        // The whole dirty area is compared, so a copy that moves some sections and then refuses
        // would be caught as well.
        EXPECT_EQ(after, dirty) << "guest copy";
        sim().readBytes(low + kOffset - 0x1000, after.data(), after.size());
        EXPECT_EQ(after, dirty) << "offset copy";
    }
    // The exact extent is enough.
    ASSERT_EQ(elfLoadSectionsToGuest(&b, &gm, low, end), 0u);
    u32 data = 0;
    sim().readBytes(symbol(elf32, "elf_fixture_data"), &data, sizeof(data));
    EXPECT_EQ(data, 0x11111111u);
}

// The class byte must agree with the width the helpers read: an image whose
// EI_CLASS disagrees has no sections, symbols or extent for them.
TEST_F(Elf, AClassByteThatDisagreesWithTheLayoutIsRefused) {
    ImageBytes marked64 = elf32, marked32 = elf64, noClass = elf32;
    // Byte 4 of the identification is the class. The rest of each image keeps its own layout, so
    // nothing but the class is wrong.
    marked64[4] = kElfClass64;
    marked32[4] = kElfClass32;
    noClass[4] = 0;
    for (ImageBytes* image : {&marked64, &noClass}) {
        EXPECT_FALSE(elfFindSymbol(image->data(), static_cast<u32>(image->size()), "elf_fixture_marker", nullptr));
        BootImage b = bootImage(image);
        u32 low = 0, end = 0;
        EXPECT_EQ(elfLoadExtent(&b, &low, &end), kErrElfImage);
        EXPECT_EQ(elfLoadSections(&b, 0, 0, k4GiB), kErrElfImage);
        // The type test does not look at the class byte, so passing it does not mean that symbols
        // or an extent can be read.
        EXPECT_TRUE(elfIsExec32(image->data(), static_cast<u32>(image->size()))) << "the machine decides the type";
    }
    EXPECT_FALSE(elfFindSymbol64(marked32.data(), static_cast<u32>(marked32.size()), "elf_fixture_marker", nullptr));
    // The same lookup on the untouched 64-bit image succeeds, which ties the refusal above to the
    // class byte alone.
    EXPECT_TRUE(elfFindSymbol64(elf64.data(), static_cast<u32>(elf64.size()), "elf_fixture_marker", nullptr));
}

}  // namespace
