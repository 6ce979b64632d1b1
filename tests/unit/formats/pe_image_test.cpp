/*
 * Runs the PE and TE image code over small fixture files: header checks, bounded reads, refusal of
 * damaged fields, and loading with relocation into simulated physical memory. Expected values come
 * from the fixture's own bytes through peekAt, and damage goes into a copy through pokeAt. info
 * parses headers alone, while load goes through peImageLoad, which needs the memory map that the
 * test class sets up first. Loading tests then read the placed image back from simulated memory
 * and check the map's reservations. Numeric offsets added to a PE header's position count from its
 * four-byte signature.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/pe_image.h"
#include "memory/mem_reserve.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/os/fixtures/image_fixture.h"

namespace {

constexpr u64 kTagMagic = 0x4741544D49584946ull;  // the fixtures' tag
constexpr u64 kFreeLow = 0x1000000;
constexpr u64 kFreeEnd = 0x20000000;  // images are placed top-down below this
// Written before loading, so that a byte that was zeroed and a byte that was left alone read
// differently.
constexpr u8 kDirty = 0xCC;

// Where the headers of a fixture are, read straight from its bytes.
struct Fixture {
    const char* name;
    bool te;
    u32 pointerSize;
    u16 machine;
};
const Fixture kFixtures[] = {
    {"pe64.efi", false, 8, kPeMachineX64},
    {"pe32.efi", false, 4, kPeMachineIa32},
    {"te64.efi", true, 8, kPeMachineX64},
    {"te32.efi", true, 4, kPeMachineIa32},
};

size_t peOffset(const ImageBytes& image) { return peekAt<u32>(image, offsetof(PeDosHeader, lfanew)); }
// The section table follows the optional header, whose size is the 16-bit field 20 bytes after the
// PE header's start. A TE file has no optional header, so its table comes straight after the fixed
// header.
size_t sectionTable(const ImageBytes& image, bool te) {
    if (te) return kPeTeHeaderSize;
    return peOffset(image) + sizeof(PeFileHeader) + peekAt<u16>(image, peOffset(image) + 20);
}
u32 sectionCount(const ImageBytes& image, bool te) {
    return te ? image[offsetof(PeTeHeader, numberOfSections)] : peekAt<u16>(image, peOffset(image) + 6);
}
// Section i's header, found by its name.
size_t sectionNamed(const ImageBytes& image, bool te, const char* name) {
    for (u32 i = 0; i < sectionCount(image, te); ++i) {
        size_t at = sectionTable(image, te) + i * sizeof(PeSectionHeader);
        if (strncmp(reinterpret_cast<const char*>(image.data() + at), name, 8) == 0) return at;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
}
// A TE file drops strippedSize bytes from the front of the PE file and puts its 40-byte header
// there, yet its address fields keep their earlier values. Subtracting this shift gives the
// position in the stripped image: with 440 bytes stripped the shift is 400, and address 0x1000
// lies at 0xE70.
u32 teShift(const ImageBytes& image) { return peekAt<u16>(image, offsetof(PeTeHeader, strippedSize)) - 40u; }

// Opening already parses the headers and fills context, and its answer is ignored here. The status
// comes from a second parse on a copy, so a caller gets the status itself and sees the context as
// opening left it.
PeStatus info(const ImageBytes& image, PeImageContext* context) {
    PeMemoryImage memory;
    peOpenMemoryImage(image.data(), image.size(), &memory, context);
    PeImageContext again = *context;
    return peImageInfo(&again);
}

class PeImage : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        sim().reset();
        // Free RAM is the gap between the two entries, 16 MB to 512 MB. The top 1 MB of it is made
        // dirty, since top-down placement puts the images there.
        memSetMap(makeList({{0, kFreeLow, kMemTypeHypervisor}, {kFreeEnd, kMemTailSize, kMemTypeUnlisted}}));
        std::vector<u8> dirty(0x100000, kDirty);
        sim().writeBytes(kFreeEnd - dirty.size(), dirty.data(), dirty.size());
    }
    void TearDown() override {
        sim().reset();
        MemTest::TearDown();
    }
};

TEST_F(PeImage, HeadersOfTheFixtures) {
    for (const Fixture& f : kFixtures) {
        ImageBytes image = readImageFixture(f.name);
        PeImageContext c;
        ASSERT_EQ(info(image, &c), kPeSuccess) << f.name;
        EXPECT_TRUE(peIsImage(image.data(), image.size())) << f.name;
        EXPECT_EQ(c.isTe, f.te ? 1 : 0) << f.name;
        EXPECT_EQ(c.machine, f.machine) << f.name;
        EXPECT_EQ(c.imageType, 10) << f.name;  // EFI application
        EXPECT_EQ(c.relocationsStripped, 0) << f.name;
        EXPECT_EQ(c.imageError, kPeErrNone) << f.name;
        if (f.te) {
            const u32 shift = teShift(image);
            EXPECT_EQ(c.headerOffset, 0u) << f.name;
            EXPECT_EQ(c.sectionAlignment, 0u) << f.name;
            // ImageBase belongs to the unstripped file, so the stripped image's own start is
            // linked shift bytes higher.
            EXPECT_EQ(c.imageAddress, peekAt<u64>(image, offsetof(PeTeHeader, imageBase)) + shift) << f.name;
            EXPECT_EQ(c.sizeOfHeaders, peekAt<u32>(image, offsetof(PeTeHeader, baseOfCode)) - shift) << f.name;
            // The last section's end, moved down with the rest of the image.
            size_t last = sectionTable(image, true) + (sectionCount(image, true) - 1) * sizeof(PeSectionHeader);
            EXPECT_EQ(c.imageSize, peekAt<u32>(image, last + 8) + peekAt<u32>(image, last + 12) - shift) << f.name;
        } else {
            const size_t pe = peOffset(image);
            EXPECT_EQ(c.headerOffset, pe) << f.name;
            EXPECT_EQ(c.sectionAlignment, 0x1000u) << f.name;
            EXPECT_EQ(c.imageSize, peekAt<u32>(image, pe + 80)) << f.name;
            EXPECT_EQ(c.sizeOfHeaders, peekAt<u32>(image, pe + 84)) << f.name;
            EXPECT_EQ(c.imageAddress, f.pointerSize == 8 ? peekAt<u64>(image, pe + 48) : peekAt<u32>(image, pe + 52))
                << f.name;
        }
        // Only the 64-bit fixtures carry a CodeView entry.
        EXPECT_EQ(c.debugEntryOffset != 0, f.pointerSize == 8) << f.name;
    }
}

TEST_F(PeImage, OnlyAnX64PeImageWithTheEfiApplicationSubsystemIsAnEfiApplication) {
    ImageBytes driver = readImageFixture("pe64.efi");
    pokeAt<u16>(&driver, peOffset(driver) + offsetof(PeHeader64, subsystem), kPeSubsystemRuntimeDriver);
    const struct {
        const char* what;
        ImageBytes image;
        bool application;
    } cases[] = {
        {"PE32+ for x86-64", readImageFixture("pe64.efi"), true},
        {"behind a Linux setup header", readImageFixture("pe64_linux_header.efi"), true},
        {"PE32 for IA-32", readImageFixture("pe32.efi"), false},
        {"TE", readImageFixture("te64.efi"), false},
        {"a runtime driver", driver, false},
        {"no PE image", ImageBytes(0x1000, 'M'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(peIsEfiApplication(c.image.data(), c.image.size()), c.application) << c.what;
}

// Each source byte holds its own offset, so the first byte copied tells where the read began. A
// range that runs off the end succeeds with a smaller count: offset 12 with 8 asked gives 4.
// Offset 2^64 - 3 plus 4 wraps to 1, which is an error that leaves the count at 4. The 0xEE behind
// the returned count shows that the copy stopped there.
TEST_F(PeImage, ReadFromMemory) {
    u8 bytes[16];
    for (u8 i = 0; i < 16; ++i) bytes[i] = i;
    PeMemoryImage m{kPeMemoryImageSignature, 0, 1, bytes, sizeof(bytes)};
    u8 buffer[32] = {};
    struct Case {
        const char* what;
        u64 offset, count;
        PeStatus status;
        u64 got;
    } cases[] = {
        {"inside", 4, 8, kPeSuccess, 8},
        {"cut at the end", 12, 8, kPeSuccess, 4},
        {"at the end", 16, 4, kPeSuccess, 0},
        {"past the end", 1000, 4, kPeSuccess, 0},
        {"range overflows", ~0ull - 2, 4, kPeInvalidParameter, 4},
    };
    for (const Case& c : cases) {
        u64 count = c.count;
        memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(peReadFromMemory(&m, c.offset, &count, buffer), c.status) << c.what;
        EXPECT_EQ(count, c.got) << c.what;
        if (c.status == kPeSuccess && c.got != 0) EXPECT_EQ(buffer[0], c.offset) << c.what;
        EXPECT_EQ(buffer[c.got], 0xEE) << c.what;
    }
    u64 count = 4;
    EXPECT_EQ(peReadFromMemory(nullptr, 0, &count, buffer), kPeInvalidParameter);
    EXPECT_EQ(peReadFromMemory(&m, 0, nullptr, buffer), kPeInvalidParameter);
    EXPECT_EQ(peReadFromMemory(&m, 0, &count, nullptr), kPeInvalidParameter);
    // The buffer already is the source: nothing to copy, the count still cut.
    count = 100;
    EXPECT_EQ(peReadFromMemory(&m, 8, &count, bytes + 8), kPeSuccess);
    EXPECT_EQ(count, 8u);
}

// A read callback that fails with its own status after a few reads.
PeStatus failingRead(void* context, u64 offset, u64* count, void* buffer) {
    auto* left = static_cast<int*>(context);
    static ImageBytes image = readImageFixture("pe64.efi");
    if ((*left)-- == 0) return 0x8000000000000007ull;  // a device error
    PeMemoryImage m{kPeMemoryImageSignature, 0, 1, image.data(), image.size()};
    return peReadFromMemory(&m, offset, count, buffer);
}

TEST_F(PeImage, FailedReadsAndNullContexts) {
    EXPECT_EQ(peImageInfo(nullptr), kPeInvalidParameter);
    PeImageContext c{};
    EXPECT_EQ(peImageInfo(&c), kPeInvalidParameter);
    // Failing at read 0, 1, 2 and 3 in turn covers four different reads of the header check; the
    // callback's own status has to come back unchanged, with kPeErrRead recorded beside it.
    for (int reads = 0; reads < 4; ++reads) {
        int left = reads;
        c = PeImageContext{};
        c.readImage = failingRead;
        c.readContext = &left;
        EXPECT_EQ(peImageInfo(&c), 0x8000000000000007ull) << reads;
        EXPECT_EQ(c.imageError, kPeErrRead) << reads;
    }
}

// One corrupted header field and what the check says about it.
struct Mutation {
    const char* what;
    const char* fixture;
    bool te;
    // Offset of the field: from the PE header (or 0 in a TE file), or a
    // section's header with `section` set.
    size_t at;
    u64 value;
    u32 width;
    PeStatus status;
    u32 error;
    // Null for a field of the main header; otherwise the offset counts from this section's header,
    // where 8, 12, 16 and 20 are its virtual size, address, raw size and raw data offset.
    const char* section;
};

void apply(ImageBytes* image, const Mutation& m) {
    size_t at = m.section != nullptr ? sectionNamed(*image, m.te, m.section) + m.at
                                     : (m.te ? 0 : peOffset(*image)) + m.at;
    if (m.width == 1) pokeAt<u8>(image, at, static_cast<u8>(m.value));
    if (m.width == 2) pokeAt<u16>(image, at, static_cast<u16>(m.value));
    if (m.width == 4) pokeAt<u32>(image, at, static_cast<u32>(m.value));
    if (m.width == 8) pokeAt<u64>(image, at, m.value);
}

// Fields that contradict each other or wrap give kPeErrLayout, positions the file doesn't reach
// give kPeErrRead, and a foreign machine is unsupported with no image error. The optional header
// takes 96 bytes in PE32 or 112 in PE32+, plus 8 for each directory: 224 or 240 with 16. Fifteen
// directories need 232, which doesn't match the size field left as it was. The wrapping security
// directory has address 0xFFFFFFF0 and size 0x100, a sum that 32 bits cut to 0xF0.
TEST_F(PeImage, CorruptHeadersAreRefusedWithTheirImageError) {
    constexpr PeStatus U = kPeUnsupported;
    const Mutation cases[] = {
        {"bad signature", "pe64.efi", false, 0, 0x4551, 4, U, kPeErrSignature, nullptr},
        {"bad magic", "pe64.efi", false, 24, 0x10C, 2, U, kPeErrSignature, nullptr},
        {"PE32 magic on a PE32+ header", "pe64.efi", false, 24, kPeMagic32, 2, U, kPeErrLayout, nullptr},
        {"17 data directories", "pe32.efi", false, 116, 17, 4, U, kPeErrLayout, nullptr},
        {"optional header size off by 8", "pe32.efi", false, 20, 224 + 8, 2, U, kPeErrLayout, nullptr},
        {"optional header size matching 15 directories", "pe64.efi", false, 132, 15, 4, U, kPeErrLayout, nullptr},
        {"section table past SizeOfImage", "pe64.efi", false, 80, 0x100, 4, U, kPeErrLayout, nullptr},
        {"headers larger than the image", "pe64.efi", false, 84, 0x8000, 4, U, kPeErrLayout, nullptr},
        {"headers past the file", "pe64.efi", false, 84, 0x6000, 4, U, kPeErrRead, nullptr},
        {"no headers", "pe64.efi", false, 84, 0, 4, U, kPeErrLayout, nullptr},
        {"security directory wraps", "pe64.efi", false, 136 + 4 * 8, 0x00000100FFFFFFF0ull, 8, U, kPeErrLayout,
         nullptr},
        {"security directory past the file", "pe64.efi", false, 136 + 4 * 8 + 4, 0x100000, 4, U, kPeErrRead, nullptr},
        {"ARM", "pe32.efi", false, 4, 0x1C2, 2, U, kPeErrNone, nullptr},
        {"RISC-V", "pe64.efi", false, 4, 0x5064, 2, U, kPeErrNone, nullptr},
        {"AArch64", "pe64.efi", false, 4, kPeMachineAarch64, 2, kPeSuccess, kPeErrNone, nullptr},
        {"raw data inside the headers", "pe64.efi", false, 20, 0x200, 4, U, kPeErrLayout, ".data"},
        {"section address inside the headers", "pe64.efi", false, 12, 0x100, 4, U, kPeErrLayout, ".text"},
        {"raw data past the file", "pe64.efi", false, 16, 0x10000, 4, U, kPeErrRead, ".reloc"},
        {"raw data wraps", "pe32.efi", false, 20, 0xFFFFFF00u, 4, U, kPeErrLayout, ".rdata"},
        {"more sections than the file holds", "pe64.efi", false, 6, 200, 2, U, kPeErrRead, nullptr},
        {"TE stripped size 40", "te64.efi", true, 6, 40, 2, U, kPeErrLayout, nullptr},
        {"TE stripped size at BaseOfCode", "te64.efi", true, 6, 0x1000, 2, U, kPeErrLayout, nullptr},
        {"TE relocations without an address", "te64.efi", true, 24, 0, 4, U, kPeErrLayout, nullptr},
        {"TE debug data without an address", "te64.efi", true, 32, 0, 4, U, kPeErrLayout, nullptr},
        {"TE unsupported machine", "te32.efi", true, 2, 0x1C2, 2, U, kPeErrNone, nullptr},
        {"TE headers past the file", "te32.efi", true, 12, 0x100000, 4, U, kPeErrRead, nullptr},
    };
    for (const Mutation& m : cases) {
        ImageBytes image = readImageFixture(m.fixture);
        apply(&image, m);
        PeImageContext c;
        PeMemoryImage memory;
        peOpenMemoryImage(image.data(), image.size(), &memory, &c);
        // Opening has parsed the image once and recorded its error; clearing it shows that the
        // call below sets it itself.
        c.imageError = 0;
        EXPECT_EQ(peImageInfo(&c), m.status) << m.what;
        EXPECT_EQ(c.imageError, m.error) << m.what;
        EXPECT_EQ(peIsImage(image.data(), image.size()), m.status == kPeSuccess) << m.what;
    }
}

TEST_F(PeImage, DebugEntryPastTheImageSpaceIsRefused) {
    // The debug directory lies near the top of the 32-bit image space and
    // its CodeView entry (the second) past it: the entry's image offset
    // would wrap to a small one inside the image.
    ImageBytes image = readImageFixture("pe64.efi");
    const size_t pe = peOffset(image);
    const size_t dir = pe + 136 + kPeDirDebug * 8;
    const size_t rdata = sectionNamed(image, false, ".rdata");
    const u32 va = peekAt<u32>(image, rdata + 12);
    const u32 inSection = peekAt<u32>(image, dir) - va;
    const size_t file = peekAt<u32>(image, rdata + 20) + inSection;
    ASSERT_EQ(peekAt<u32>(image, file + 12), kPeDebugCodeView);
    // The entry is doubled into the slot behind it and the first one's type is then set to 0, so
    // the search has to go on to the second to find CodeView data.
    for (size_t i = 0; i < sizeof(PeDebugEntry); ++i) image[file + sizeof(PeDebugEntry) + i] = image[file + i];
    pokeAt<u32>(&image, file + 12, 0);
    // The section is moved so that the directory starts at 0xFFFFFFE8, wherever it lies in the
    // section. The second entry, 28 bytes on, would start at 0x100000004, which 32 bits cut to 4,
    // an offset inside the headers.
    const u32 moved = 0xFFFFFFE8u - inSection;
    pokeAt<u32>(&image, rdata + 12, moved);
    pokeAt<u32>(&image, dir, moved + inSection);
    pokeAt<u32>(&image, dir + 4, 2 * sizeof(PeDebugEntry));

    PeImageContext c;
    PeMemoryImage memory;
    EXPECT_FALSE(peOpenMemoryImage(image.data(), image.size(), &memory, &c));
    EXPECT_EQ(c.imageError, kPeErrLayout);
    EXPECT_EQ(c.debugEntryOffset, 0u);
}

TEST_F(PeImage, FilesWithoutMzAndTruncatedFiles) {
    // Without "MZ" the header is looked for at offset 0, where this file has none.
    ImageBytes noMz = readImageFixture("pe64.efi");
    noMz[0] = 0;
    PeImageContext c;
    EXPECT_EQ(info(noMz, &c), kPeUnsupported);
    EXPECT_EQ(c.headerOffset, 0u);
    ImageBytes farHeader = readImageFixture("pe64.efi");
    pokeAt<u32>(&farHeader, offsetof(PeDosHeader, lfanew), 0xFFFFFFF0u);
    EXPECT_EQ(info(farHeader, &c), kPeUnsupported);
    EXPECT_EQ(c.imageError, kPeErrRead);

    // Every prefix, each in a buffer of exactly its length.
    for (const Fixture& f : kFixtures) {
        ImageBytes image = readImageFixture(f.name);
        // The full length is left out, as it would be accepted. Steps of 1 up to 512 try each cut
        // near the start of the file, then steps of 7 sample the rest.
        for (size_t length = 0; length < image.size(); length += length < 512 ? 1 : 7) {
            ImageBytes prefix(image.begin(), image.begin() + static_cast<long>(length));
            EXPECT_FALSE(peIsImage(prefix.data(), prefix.size())) << f.name << " cut at " << length;
        }
    }
}

// ---- Loading ------------------------------------------------------------------

struct Loaded {
    u64 entry = 0, destination = 0, size = 0;
};

bool load(const ImageBytes& image, Loaded* out) {
    return peImageLoad(0, kMemTypeOsUseFirst, 1, image.data(), image.size(), &out->entry, &out->destination,
                       &out->size);
}

u64 readPointer(u64 address, u32 width) { return width == 8 ? hwPhysRead64(address) : hwPhysRead32(address); }

TEST_F(PeImage, LoadsAndRelocatesAtAMovedBase) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        ImageBytes image = readImageFixture(f.name);
        PeImageContext c;
        ASSERT_EQ(info(image, &c), kPeSuccess);
        Loaded l;
        ASSERT_TRUE(load(image, &l));
        const u64 reserved = (l.size + 0xFFF) & ~0xFFFull;
        EXPECT_EQ(l.size, c.imageSize);
        EXPECT_EQ(l.destination % 0x1000, 0u);
        EXPECT_NE(l.destination, c.imageAddress);  // really moved
        ASSERT_NE(nodeAt(l.destination), nullptr);
        EXPECT_EQ(nodeAt(l.destination)->type, kMemTypeOsUseFirst);
        EXPECT_EQ(nodeAt(l.destination)->size, reserved);

        // The headers come first; the image's own base field holds the new base.
        EXPECT_EQ(hwPhysRead16(l.destination), f.te ? kPeTeSignature : kPeDosMagic);
        if (f.te) {
            // The field keeps its unstripped meaning: adding the shift back to it gives the place
            // where the stripped image starts.
            EXPECT_EQ(hwPhysRead64(l.destination + offsetof(PeTeHeader, imageBase)), l.destination - teShift(image));
        } else {
            const size_t base = peOffset(image) + (f.pointerSize == 8 ? 48 : 52);
            EXPECT_EQ(readPointer(l.destination + base, f.pointerSize), l.destination);
        }

        // The tag's absolute addresses point into the placed image.
        u64 tag = 0;
        // The search steps by 8 from a page-aligned destination, so it relies on the tag being
        // 8-byte aligned in the placed image.
        for (u64 a = l.destination; a + 8 <= l.destination + l.size && tag == 0; a += 8)
            if (hwPhysRead64(a) == kTagMagic) tag = a;
        ASSERT_NE(tag, 0u);
        const u32 w = f.pointerSize;
        // Behind the 8-byte tag come three pointers of w bytes: the tag's own address, the entry
        // point and a text. In 64-bit images they are at 8, 16 and 24, in 32-bit ones at 8, 12 and
        // 16. The file holds them as linked addresses, so they match here only if the relocations
        // were applied.
        EXPECT_EQ(readPointer(tag + 8, w), tag);
        EXPECT_EQ(readPointer(tag + 8 + w, w), l.entry);
        EXPECT_EQ(sim().readString(readPointer(tag + 8 + 2 * w, w)), "fixture text");
        u32 entryRva = f.te ? peekAt<u32>(image, 8) - teShift(image) : peekAt<u32>(image, peOffset(image) + 40);
        EXPECT_EQ(l.entry, l.destination + entryRva);

        // .data's bytes behind its raw data are zero; nothing around the
        // reservation was written.
        const size_t data = sectionNamed(image, f.te, ".data");
        const u32 shift = f.te ? teShift(image) : 0;
        const u32 vs = peekAt<u32>(image, data + 8), va = peekAt<u32>(image, data + 12) - shift;
        const u32 raw = peekAt<u32>(image, data + 16);
        ASSERT_GT(vs, raw);
        std::vector<u8> zeroes(vs - raw);
        sim().readBytes(l.destination + va + raw, zeroes.data(), zeroes.size());
        EXPECT_EQ(zeroes, std::vector<u8>(vs - raw, 0));
        EXPECT_EQ(sim().page(l.destination - 1)[0xFFF], kDirty);
        // An image placed against the top of the free RAM has no dirty page behind it to check, so
        // the upper side is tested only below kFreeEnd.
        if (l.destination + reserved < kFreeEnd) EXPECT_EQ(sim().page(l.destination + reserved)[0], kDirty);

        // The CodeView entry in the image names its data, which was placed.
        if (c.debugEntryOffset != 0) {
            EXPECT_EQ(hwPhysRead32(l.destination + c.debugEntryOffset + 12), kPeDebugCodeView);
            // Bytes 20 to 23 of the entry hold the address of its data, which in a TE image would
            // still be the unstripped one, hence the shift below.
            u32 cv = hwPhysRead32(l.destination + c.debugEntryOffset + 20);
            EXPECT_EQ(hwPhysRead32(l.destination + cv - shift), kPeCodeViewRsds);
        }
        // The next fixture finds the same room, dirty again.
        ASSERT_EQ(memReleaseRangeAt(l.destination), 0u);
        std::vector<u8> dirty(reserved, kDirty);
        sim().writeBytes(l.destination, dirty.data(), dirty.size());
    }
}

TEST_F(PeImage, SectionSizesZeroAndShort) {
    // VirtualSize 0: SizeOfRawData bytes are loaded.
    ImageBytes image = readImageFixture("pe64.efi");
    const size_t rdata = sectionNamed(image, false, ".rdata");
    pokeAt<u32>(&image, rdata + 8, 0);
    Loaded l;
    ASSERT_TRUE(load(image, &l));
    u64 tag = 0;
    for (u64 a = l.destination; tag == 0 && a < l.destination + l.size; a += 8)
        if (hwPhysRead64(a) == kTagMagic) tag = a;
    ASSERT_NE(tag, 0u);
    EXPECT_EQ(sim().readString(hwPhysRead64(tag + 24)), "fixture text");
}

// Each table case changes one field of a loadable image. A relocation block starts with its page
// address and, 4 bytes on, its size, which includes that 8-byte header: a size of 0 would never
// advance to the next block, and 4 is less than the header itself. The value 0x23 sets bit 1,
// relocations stripped, along with bits 2 and 0x20.
TEST_F(PeImage, RefusedLoadsGiveTheirMemoryBack) {
    ImageBytes pe64 = readImageFixture("pe64.efi");
    const size_t pe = peOffset(pe64);
    const size_t relocRaw = peekAt<u32>(pe64, sectionNamed(pe64, false, ".reloc") + 20);
    struct Case {
        const char* what;
        size_t at;  // file offset
        u32 value;
        u32 width;
    } cases[] = {
        {"relocations stripped, not at the linked base", pe + 22, 0x23, 2},
        {"relocation block of size 0", relocRaw + 4, 0, 4},
        {"relocation block of 4 bytes", relocRaw + 4, 4, 4},
        {"relocation block past the directory", relocRaw + 4, 0x1000, 4},
        {"relocation page outside the image", relocRaw, 0x7FFFF000u, 4},
        {"relocation directory outside the image", pe + 136 + 5 * 8, 0x10000, 4},
        {"section passing the image", sectionNamed(pe64, false, ".data") + 8, 0x100000, 4},
        {"entry point outside the image", pe + 40, 0x10000, 4},
        {"section alignment 0", pe + 56, 0, 4},
    };
    // Relocation works on an image that already has its place, so a refusal there has to undo the
    // reservation; comparing the taken ranges after each case shows that it did.
    const auto before = takenOf(memGetMap());
    for (const Case& c : cases) {
        ImageBytes image = pe64;
        if (c.width == 2) pokeAt<u16>(&image, c.at, static_cast<u16>(c.value));
        if (c.width == 4) pokeAt<u32>(&image, c.at, c.value);
        Loaded l;
        EXPECT_FALSE(load(image, &l)) << c.what;
        EXPECT_EQ(takenOf(memGetMap()), before) << c.what;
    }
    // A stripped runtime driver is refused even at its linked base; without
    // room below 4 GB nothing is loaded.
    ImageBytes driver = pe64;
    pokeAt<u16>(&driver, pe + 22, 0x23);
    pokeAt<u16>(&driver, pe + 92, kPeSubsystemRuntimeDriver);
    // For an image of 0x7000 bytes, top-down placement arrives at this very address, 0x1FFF9000.
    pokeAt<u64>(&driver, pe + 48, kFreeEnd - 0x7000);
    Loaded l;
    EXPECT_FALSE(load(driver, &l));
    memReset();
    memSetMap(makeList({{0, 0x100000000ull, kMemTypeHypervisor}, {0x100000000ull, kMemTailSize, kMemTypeUnlisted}}));
    EXPECT_FALSE(load(pe64, &l));
    EXPECT_FALSE(peImageLoad(0, kMemTypeOsUseFirst, 1, pe64.data(), pe64.size(), nullptr, nullptr, nullptr));
}

TEST_F(PeImage, StrippedImageLoadsAtItsLinkedBase) {
    // Top-down placement puts this image exactly at its linked base.
    ImageBytes image = readImageFixture("pe32.efi");
    const size_t pe = peOffset(image);
    const u32 size = peekAt<u32>(image, pe + 80);
    // The bit is added to the flags already there. Such an image can't be moved, so the load
    // succeeds only because the base written below equals the address that placement picks; that
    // needs SizeOfImage to be a whole number of pages.
    pokeAt<u16>(&image, pe + 22, static_cast<u16>(peekAt<u16>(image, pe + 22) | kPeRelocsStripped));
    pokeAt<u32>(&image, pe + 52, static_cast<u32>(kFreeEnd - size));
    Loaded l;
    ASSERT_TRUE(load(image, &l));
    EXPECT_EQ(l.destination, kFreeEnd - size);
}

}  // namespace

namespace {

// Two NUMA nodes in the free RAM: node 1 below 256 MB, node 2 above.
constexpr u64 kNodeSplit = 0x10000000;
// Bit 1 of the mask stands for node 2 and is tried first; bit 0 is the fallback. With mask 3 an
// image goes above the split while there is room and below it after that. The limit is cut to each
// node's end, and a mask with neither bit, such as 4, gives kErrMemNoPlace without a search.
u32 twoNodeReserve(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base) {
    if ((mask & 2) != 0 &&
        memReserveRange(kNodeSplit, limit < kFreeEnd ? limit : kFreeEnd, size, order, type, kMemTopDown, base) == 0)
        return 0;
    if ((mask & 1) == 0) return kErrMemNoPlace;
    return memReserveRange(0x1000, limit < kNodeSplit ? limit : kNodeSplit, size, order, type, kMemTopDown, base);
}
// Built by a lambda so that the hooks other than reserve stay zero; being static data, it outlives
// the test that hands out its address.
const MemNumaHooks kTwoNodes = [] {
    MemNumaHooks s{};
    s.reserve = twoNodeReserve;
    return s;
}();

}  // namespace

TEST_F(PeImage, TheImageComesFromTheNodesOfTheMask) {
    memSetNumaHooks(&kTwoNodes);
    const ImageBytes image = readImageFixture(kFixtures[0].name);
    const struct {
        u32 mask;
        u64 low, high;  // where the image must lie
    } cases[] = {{1, kFreeLow, kNodeSplit}, {2, kNodeSplit, kFreeEnd}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        Loaded l;
        ASSERT_TRUE(
            peImageLoad(0, kMemTypeOsUseFirst, c.mask, image.data(), image.size(), &l.entry, &l.destination, &l.size));
        EXPECT_GE(l.destination, c.low);
        EXPECT_LE(l.destination + l.size, c.high);
        ASSERT_NE(nodeAt(l.destination), nullptr);
        EXPECT_EQ(nodeAt(l.destination)->type, kMemTypeOsUseFirst);
    }
    // No node of the mask has room: the image is refused.
    u64 entry = 0;
    // Mask 4 names neither node, so the hook refuses although both still have free memory.
    EXPECT_FALSE(peImageLoad(0, kMemTypeOsUseFirst, 4, image.data(), image.size(), &entry, nullptr, nullptr));
}
