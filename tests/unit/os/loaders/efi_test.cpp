// The embedded EFI boot stage as built by clang and lld-link: a PE32+ EFI
// application for x86-64 whose sections lie inside the file, behind a
// digest that refuses any changed byte; and the environment it starts in
// (identity tables, descriptors, chunks of the rest of memory).
#include "os/loaders/efi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "formats/pe_image.h"
#include "images/efistage/stage_params.h"
#include "kernel/error.h"
#include "os/loaders/vxworks.h"
#include "os/os_mode.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/fixtures/image_fixture.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

constexpr u16 kMachineX64 = 0x8664;
constexpr u16 kSubsystemEfiApplication = 10;
constexpr u16 kPe32PlusMagic = 0x20B;

// Returns a copy of the digest and the image behind it, so that tests may change bytes without
// touching the embedded stage.
std::vector<u8> packedStage() {
    const u8* packed = nullptr;
    u32 size = 0;
    ldrEfiEmbeddedStage(&packed, &size);
    return std::vector<u8>(packed, packed + size);
}

TEST(EfiStage, EmbeddedImageIsAnX64EfiApplicationWithSectionsInsideTheFile) {
    const std::vector<u8> packed = packedStage();
    ASSERT_GT(packed.size(), 4096u);
    const u8* pe = packed.data() + kEfiDigestSize;
    const u64 size = packed.size() - kEfiDigestSize;
    ASSERT_TRUE(peIsImage(pe, size));

    PeDosHeader dos{};
    std::memcpy(&dos, pe, sizeof(dos));
    // Bounds the copy that follows: the PE header sits at an offset the file itself gives.
    ASSERT_LT(u64{dos.lfanew} + sizeof(PeHeader64), size);
    PeHeader64 nt{};
    std::memcpy(&nt, pe + dos.lfanew, sizeof(nt));
    EXPECT_EQ(nt.file.machine, kMachineX64);
    EXPECT_EQ(nt.magic, kPe32PlusMagic);
    EXPECT_EQ(nt.subsystem, kSubsystemEfiApplication);
    EXPECT_NE(nt.addressOfEntryPoint, 0u);
    EXPECT_LT(nt.addressOfEntryPoint, nt.sizeOfImage);

    // The section table follows the optional header: 4 bytes of signature and 20 of file header
    // make the 24, and the size of the optional header comes from the file.
    const u64 sections = u64{dos.lfanew} + 24 + nt.file.sizeOfOptionalHeader;
    ASSERT_GT(nt.file.numberOfSections, 0u);
    // Stays false when no section contains the entry point, so the check after the loop covers
    // that as well as an entry in a section that is not executable.
    bool entryInCode = false;
    for (u32 i = 0; i < nt.file.numberOfSections; ++i) {
        PeSectionHeader s{};
        ASSERT_LE(sections + (i + 1) * sizeof(s), size);
        std::memcpy(&s, pe + sections + i * sizeof(s), sizeof(s));
        EXPECT_LE(u64{s.pointerToRawData} + s.sizeOfRawData, size) << i;
        EXPECT_LE(u64{s.virtualAddress} + s.virtualSize, nt.sizeOfImage) << i;
        if (nt.addressOfEntryPoint >= s.virtualAddress && nt.addressOfEntryPoint < s.virtualAddress + s.virtualSize)
            entryInCode = (s.characteristics & 0x20000000u) != 0;  // executable
    }
    EXPECT_TRUE(entryInCode);

    PeMemoryImage memory{};
    PeImageContext context{};
    ASSERT_TRUE(peOpenMemoryImage(pe, size, &memory, &context));
    EXPECT_EQ(peImageInfo(&context), kPeSuccess);
}

TEST(EfiStage, DigestRefusesAnyChangedByte) {
    std::vector<u8> packed = packedStage();
    errReset();
    EXPECT_EQ(ldrEfiCheckStage(packed.data(), packed.size()), 0u);
    // The spots count on a digest of 32 bytes: 0 and 31 are its ends, 32 is the first image byte,
    // 32 + 0x3C the field with the PE header's offset, then the middle and the last byte. A flip
    // in the digest must be refused like one in the image.
    const size_t spots[] = {0, 31, 32, 32 + 0x3C, packed.size() / 2, packed.size() - 1};
    for (size_t at : spots) {
        std::vector<u8> changed = packed;
        changed[at] ^= 0x01;
        // Cleared each time, so that errGetLast shows the error of this call and not of the one
        // before.
        errReset();
        EXPECT_EQ(ldrEfiCheckStage(changed.data(), changed.size()), kErrEfiLoad) << at;
        EXPECT_EQ(errGetLast(), kErrEfiLoad) << at;
    }
    // A stage of 4095 bytes is refused even with a matching digest.
    EXPECT_EQ(ldrEfiCheckStage(packed.data(), 4095), kErrEfiLoad);
    EXPECT_EQ(ldrEfiCheckStage(packed.data(), packed.size() - 1), kErrEfiLoad);
}

TEST(EfiStage, ParameterBlockLayout) {
    // The stage has a header of its own with EFISTAGE_ names for sizes the loader knows as kEfi
    // constants. A change on one side alone would make both disagree about where tables and stack
    // lie; the fixed 0xC88 likewise catches a parameter block that changed size.
    EXPECT_EQ(sizeof(EfiStageParams), 0xC88u);
    EXPECT_EQ(EFISTAGE_PAGE_TABLES_SIZE, kEfiPageTablesSize);
    EXPECT_EQ(EFISTAGE_BLOCK_SIZE, kEfiBlockSize);
    EXPECT_EQ(EFISTAGE_STACK_OFFSET, kEfiStackOffset);
}

u64 entryAt(const std::vector<u8>& t, u64 offset) {
    u64 v = 0;
    std::memcpy(&v, t.data() + offset, sizeof(v));
    return v;
}

// Walks the tables as the processor does for a 4 KB address in long mode.
u64 translate(const std::vector<u8>& t, u64 base, u64 address) {
    // The tables hold physical addresses while t holds their bytes, so base is subtracted to get
    // an offset at each further level. 0x3F001000, for example, uses entry 0 of the first two
    // levels and entry 504 of the page directory, 0x3F001000 >> 21, and keeps 0x1000 as the
    // offset.
    const u64 pml4 = entryAt(t, ((address >> 39) & 511) * 8);
    // All ones stands for an address that is not mapped; bit 0 is the present bit.
    if ((pml4 & 1) == 0) return ~0ull;
    const u64 pdpt = entryAt(t, (pml4 & ~0xFFFull) - base + ((address >> 30) & 511) * 8);
    if ((pdpt & 1) == 0) return ~0ull;
    const u64 pd = entryAt(t, (pdpt & ~0xFFFull) - base + ((address >> 21) & 511) * 8);
    // Present and large page together: the directory must map 2 MB pages directly, so an entry
    // leading to a 4 KB table counts as not mapped.
    if ((pd & 0x81) != 0x81) return ~0ull;
    return (pd & ~0x1FFFFFull) + (address & 0x1FFFFF);
}

TEST(EfiEnvironment, IdentityTablesMapTheFirstFourGigabytes) {
    const u64 base = 0x3F000000;
    // Filled with 0xCC so that anything the builder leaves unwritten shows: such an entry has bit
    // 0 clear and fails to translate, and the spare page would not read as 0.
    std::vector<u8> t(kEfiPageTablesSize, 0xCC);
    ASSERT_EQ(ldrEfiBuildIdentityTables(t.data(), base), 0u);
    // Among them are both ends of the 4 GB, the last byte of the third gigabyte and an address
    // within the tables themselves, 0x3F001000.
    for (u64 address : {0x0ull, 0x1234ull, 0x200000ull, 0x3F001000ull, 0xBFFFFFFFull, 0xFEE00000ull, 0xFFFFFFFFull})
        EXPECT_EQ(translate(t, base, address), address) << std::hex << address;
    EXPECT_EQ(translate(t, base, 0x100000000ull), ~0ull);  // nothing above 4 GB
    EXPECT_EQ(entryAt(t, 0x6000), 0u);                     // the spare page is zero
    // Not page aligned, zero, and too high: the page at 0x6000 is the seventh, so tables at
    // 0xFFFFA000 would end at 0x100001000, past 4 GB.
    for (u64 bad : {0x3F000800ull, 0x0ull, 0xFFFFA000ull})
        EXPECT_EQ(ldrEfiBuildIdentityTables(t.data(), bad), kErrEfiLoad);
}

TEST(EfiEnvironment, DescriptorTable) {
    u8 gdt[24];
    // Garbage first, so that the zero bytes of the table must really be written, the empty first
    // descriptor included.
    std::memset(gdt, 0xCC, sizeof(gdt));
    ldrEfiBuildDescriptors(gdt);
    const u8 expected[24] = {0, 0,    0,    0, 0,    0,    0, 0, 0xFF, 0xFF, 0,    0,
                             0, 0x9A, 0xBF, 0, 0xFF, 0xFF, 0, 0, 0,    0x92, 0xDF, 0};
    EXPECT_EQ(std::memcmp(gdt, expected, sizeof(gdt)), 0);
}

TEST(EfiEnvironment, RestChunkSizes) {
    // Two thresholds are tried on both sides: above 0x80000000 the chunk is 512 MB, above
    // 0x20000000 it is 256 MB, otherwise 128 MB. It is not cut down to the amount asked for, as
    // the 0x1000 case shows.
    const struct {
        u64 bytes;
        u64 chunk;
    } cases[] = {
        {0xC0000000ull, 0x20000000}, {0x80000001ull, 0x20000000}, {0x80000000ull, 0x10000000},
        {0x20000001ull, 0x10000000}, {0x20000000ull, 0x8000000},  {0x1000ull, 0x8000000},
    };
    for (const auto& c : cases) EXPECT_EQ(ldrEfiRestChunk(c.bytes), c.chunk) << std::hex << c.bytes;
}

using namespace osmgmt;

constexpr u64 kRamTop = 0x40000000;

// An EFI application for type 19: the stage's own PE image serves.
std::string efiApplication() {
    const std::vector<u8> packed = packedStage();
    return std::string(packed.begin() + kEfiDigestSize, packed.end());
}

std::string linuxHeaderApplication() {
    const ImageBytes image = readImageFixture("pe64_linux_header.efi");
    return std::string(image.begin(), image.end());
}

class LdrEfiTest : public NativeLoaderTest {
protected:
    void SetUp() override {
        setUpLoader(kRamTop - 0x1000000, kRamTop);
        // Some tests call TearDown and SetUp again for every case, so the loader's state is
        // cleared before it is registered once more.
        ldrEfiReset();
        ASSERT_TRUE(ldrEfiRegister());
    }
    void TearDown() override {
        // The contexts come from LOAD and are released with free while the OS list can still be
        // walked; tearDownLoader comes last.
        for (OsRecord* o = osGetList(); o != nullptr; o = o->next) {
            free(o->loaderContext);
            o->loaderContext = nullptr;
        }
        ldrEfiReset();
        tearDownLoader();
    }
    // A boot module: on no drive, in no partition.
    RuntimeNode* configureModule(u32 cpus, u64 memorySize) {
        RuntimeNode* r = configureOs(cpus, memorySize, {efiApplication()});
        r->images->drive = 255;
        r->images->partition = 255;
        return r;
    }
    // The fixture's PC has free memory from 0 to 0x9F000, as a PC has below
    // its video window: an EFI OS gets all of it from 0x1000 on, beside the
    // piece an OS on more than one CPU takes there for starting its other
    // CPUs, and a page of its own seen at guest address 0.
    static bool ownsFreeLowMemory(const OsRecord* os) {
        constexpr u64 kFreeLowEnd = 0x9F000;
        return ldrOwnedByOs(os, kEfiLowMemoryLow, kFreeLowEnd - kEfiLowMemoryLow) && ownsGuestPageZero(os);
    }
    static const void* located(const OsRecord*, const RuntimeNode*) {
        // Static, so each call returns the same address and a test can recognise the record by its
        // pointer.
        static const u32 record[5] = {0x80, 1, 0x1000, 0, 0};
        return record;
    }
};

TEST_F(LdrEfiTest, ProbeTakesPeBootModulesOnly) {
    const struct {
        const char* what;
        std::string image;
        u8 partition;
        bool accepted;
    } cases[] = {
        {"EFI application", efiApplication(), 255, true},
        {"EFI application with a Linux header", linuxHeaderApplication(), 255, true},
        {"not a PE image", std::string(0x2000, 'M'), 255, false},
        {"on a disk partition", efiApplication(), 1, false},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        RuntimeNode* r = configureOs(1, 0, {c.image});
        // 255 in both fields marks a boot module; the disk case gets drive 0 and partition 1 with
        // an otherwise acceptable image.
        r->images->drive = c.partition == 255 ? 255 : 0;
        r->images->partition = c.partition;
        OsRecord* os = osFindById(1);
        EXPECT_EQ(ldrEfiProbe(os, r), c.accepted) << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(os->typeCode, kOsTypeEfi) << c.what;
        EXPECT_EQ(coreKey(os, "_OS_location"), 0u) << c.what;
        EXPECT_EQ(coreKey(os, "_IPI_page"), 0u) << c.what;
    }
}

TEST_F(LdrEfiTest, LoadPlacesStageAndApplicationBelowFourGigabytes) {
    // Has to be set before LOAD, which fails when no lookup result tells it where the boot file
    // lies.
    ldrEfiSetBootFileLookup(located);
    RuntimeNode* r = configureModule(1, 0);
    OsRecord* os = osFindById(1);
    ASSERT_TRUE(ldrEfiProbe(os, r));
    ASSERT_EQ(os->load(os, r, 0), 0u) << serialText();
    const auto* c = static_cast<const EfiLoadContext*>(os->loaderContext);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bootFile, located(os, r));
    EXPECT_NE(c->osImage, 0u);
    EXPECT_NE(c->osImage, c->stageAddress);  // the OS image is a copy of its own
    EXPECT_GT(c->osEntry, c->osImage);
    EXPECT_LT(c->osEntry, c->osImage + c->osImageSize);
    EXPECT_TRUE(ldrOwnedByOs(os, c->osImage, c->osImageSize));
    EXPECT_GT(os->modeRecord->eip, c->stageAddress);
    EXPECT_TRUE(ldrOwnedByOs(os, c->stageAddress, 0x1000));
    EXPECT_TRUE(ownsFreeLowMemory(os));
}

// A boot module's record: no drive or partition, the bytes' address and
// size; an image on a partition or one without bytes has none.
TEST_F(LdrEfiTest, ModuleBootFileRecord) {
    RuntimeNode* r = configureModule(1, 0);
    OsRecord* os = osFindById(1);
    BootImage* image = r->images;
    // The record must point at the packed bytes when there are any, and at the image otherwise.
    const u64 at = reinterpret_cast<uintptr_t>(image->packedAddress != nullptr ? image->packedAddress
                                                                               : image->imageAddress);
    const auto* file = static_cast<const EfiLocatedFile*>(ldrEfiModuleBootFile(os, r));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->drive, 0xFFu);
    EXPECT_EQ(file->partition, 0xFFu);
    EXPECT_EQ(file->positionLow, static_cast<u32>(at));
    EXPECT_EQ(file->positionHigh, static_cast<u32>(at >> 32));
    EXPECT_EQ(file->size, efiApplication().size());

    const struct {
        const char* what;
        u8 drive, partition;
        bool bytes;
    } refused[] = {
        {"on a disk partition", 0, 1, true},
        {"on a drive", 1, 255, true},
        {"without bytes", 255, 255, false},
    };
    for (const auto& c : refused) {
        // Works on copies of the image and the runtime, so each case starts from the configured
        // module and leaves it as it was.
        BootImage copy = *image;
        copy.drive = c.drive;
        copy.partition = c.partition;
        if (!c.bytes) {
            copy.imageAddress = copy.packedAddress = nullptr;
            copy.copyAddress = 0;
        }
        RuntimeNode other = *r;
        other.images = &copy;
        EXPECT_EQ(ldrEfiModuleBootFile(os, &other), nullptr) << c.what;
    }
    EXPECT_EQ(ldrEfiModuleBootFile(os, nullptr), nullptr);
}

TEST_F(LdrEfiTest, LoadFindsTheBootModuleAsItsBootFile) {
    // Uses the loader's own lookup in place of the fixed record of the tests around it.
    ldrEfiSetBootFileLookup(ldrEfiModuleBootFile);
    RuntimeNode* r = configureModule(1, 0);
    OsRecord* os = osFindById(1);
    ASSERT_TRUE(ldrEfiProbe(os, r));
    ASSERT_EQ(os->load(os, r, 0), 0u) << serialText();
    const auto* c = static_cast<const EfiLoadContext*>(os->loaderContext);
    ASSERT_NE(c, nullptr);
    const auto* file = static_cast<const EfiLocatedFile*>(c->bootFile);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->drive, 0xFFu);
    EXPECT_EQ(file->size, efiApplication().size());
    EXPECT_EQ(serialText().find("Cannot determine boot file location"), std::string::npos);
}

TEST_F(LdrEfiTest, LoadWithoutBootFileLocation) {
    ldrEfiSetBootFileLookup([](const OsRecord*, const RuntimeNode*) -> const void* { return nullptr; });
    RuntimeNode* r = configureModule(1, 0);
    OsRecord* os = osFindById(1);
    ASSERT_TRUE(ldrEfiProbe(os, r));
    EXPECT_EQ(os->load(os, r, 0), kErrEfiLoad);
    EXPECT_NE(serialText().find("Error: Cannot determine boot file location for OS1\n"), std::string::npos);
}

TEST_F(LdrEfiTest, MemorySizeAndTheRestOfMemory) {
    // The simulated RAM ends at 1 GB. 0x4000000 is less than the stage needs, 0x20000000 fits,
    // 0x40000000 misses by less than a chunk because part of the RAM is in use and is accepted
    // with a Reserved message, and 0x80000000 is more than there is.
    const struct {
        const char* what;
        u64 memorySize;
        u32 cpus;
        u32 error;
        const char* message;
    } cases[] = {
        {"less than the stage's share", 0x4000000, 1, kErrEfiLoad, "Not enough memory assigned to /OS/1.\n"},
        {"rest in 128 MB chunks", 0x20000000, 2, 0, nullptr},
        {"a shortfall of under one chunk", 0x40000000, 1, 0, "Reserved 0x"},
        {"a shortfall of more", 0x80000000, 1, kErrEfiLoad, "Failed to reserve 0x80000000 bytes for /OS/1.\n"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        ldrEfiSetBootFileLookup(located);
        RuntimeNode* r = configureModule(c.cpus, c.memorySize);
        OsRecord* os = osFindById(1);
        ASSERT_TRUE(ldrEfiProbe(os, r)) << c.what;
        EXPECT_EQ(os->load(os, r, 0), c.error) << c.what << serialText();
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << c.what << serialText();
        // Success without an expected message means the full size was reserved, so no shortfall
        // may be reported.
        if (c.error == 0 && c.message == nullptr) EXPECT_EQ(serialText().find("Reserved 0x"), std::string::npos);
        if (c.error == 0) EXPECT_TRUE(ownsFreeLowMemory(os)) << c.what;
    }
}

}  // namespace
