/*
 * Checks how the kernel reads, validates and copies the information that a Multiboot 1 or
 * Multiboot 2 loader leaves in memory. Small builders produce the payload bytes of single tags,
 * the fixtures place a whole structure in simulated physical memory, and the tests then call the
 * validation, save, query and module functions on it. The queries take no address: they work on
 * the structure recorded last, and a successful save makes them read the copy instead. Simulated
 * memory and the error record carry over from one step of a test to the next, so the order of
 * writes and calls matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "config/bootinfo.h"
#include "tests/unit/config/boot_fixtures.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u32 kInfo = kMb2Info;

class BootInfo : public ::testing::Test {
protected:
    // The log goes to the serial sink because the test for a record without modules reads the
    // printed message back from there.
    void SetUp() override { resetKernelLog("serial=0x3F8", kLogSinkSerial); }
};

void writeMb2(const std::vector<Mb2TagSpec>& tags) { bootMb2(tags); }

// Returns the payload without the 8-byte tag header, which is why `size` counts 8 bytes more than
// the vector. The type sits in payload byte 21, so 30 is the smallest size that can be built: 30 -
// 8 = 22 bytes, the last of which is the type.
std::vector<u8> framebufferTag(u64 address, u32 pitch, u32 width, u32 height, u8 type, size_t size) {
    std::vector<u8> p(size - 8, 0);
    memcpy(&p[0], &address, 8);
    memcpy(&p[8], &pitch, 4);
    memcpy(&p[12], &width, 4);
    memcpy(&p[16], &height, 4);
    // 32 bits per pixel, so a line of 4096 bytes holds 4096 / 4 = 1024 pixels.
    p[20] = 32;
    p[21] = type;
    return p;
}

// Lays the values out one after another, 4 bytes each. With two values it gives the 8-byte payload
// of a basic memory tag, or the head of a memory map without entries.
std::vector<u8> words(std::initializer_list<u32> values) {
    std::vector<u8> v;
    for (u32 w : values) appendRaw(&v, rawBytes(w));
    return v;
}

// Memory-map tag payload: entry size, version, then {base, length, type, 0}.
std::vector<u8> memoryMapTag(u32 entrySize, std::initializer_list<u64> lengths) {
    std::vector<u8> p = words({entrySize, 0});
    for (u64 length : lengths) {
        std::vector<u8> e(entrySize, 0);
        u64 base = 0x100000;
        memcpy(&e[0], &base, 8);
        // An entry of 8 bytes has room for the base only, and copying the length would write past
        // the vector. The base is copied unconditionally, so `entrySize` must be at least 8.
        if (entrySize >= 16) memcpy(&e[8], &length, 8);
        appendRaw(&p, e);
    }
    return p;
}

std::vector<u8> efiSystemTableTag(u64 pointer) { return rawBytes(pointer); }

// EFI memory-map tag payload with `count` descriptors of `descriptorSize`.
std::vector<u8> efiMemoryMapTag(u32 descriptorSize, u32 count) {
    std::vector<u8> p = words({descriptorSize, 1});
    p.resize(p.size() + static_cast<size_t>(descriptorSize) * count, 0);
    return p;
}

// A framebuffer is reported only for a direct-colour tag (type 1) that is long enough, lies above
// 1 MB and has lines wide enough for its width. A pitch of 4092 gives 1023 pixels, one short of
// the 1024 asked for, and is refused.
TEST_F(BootInfo, FramebufferOnlyFromAnRgbTag) {
    struct Case {
        u64 address;
        u32 pitch;
        u8 type;
        size_t size;
        bool usable;
    } cases[] = {
        {0xFD000000, 4096, 1, 38, true},  {0xFD000000, 4096, 1, 40, true},   // longer tags carry more colour info
        {0xB8000, 160, 2, 32, false},                                        // EGA text tag as GRUB passes it
        {0xFD000000, 4096, 0, 38, false},                                    // indexed colour
        {0xA0000, 4096, 1, 38, false},                                       // below 1 MB
        {0xFD000000, 4092, 1, 38, false},                                    // pitch too small for 1024 pixels
        {0, 4096, 1, 38, false},          {0xFD000000, 4096, 1, 34, false},  // truncated tag
    };
    for (const Case& c : cases) {
        writeMb2({{8, framebufferTag(c.address, c.pitch, 1024, 768, c.type, c.size)}});
        u64 address = 0;
        u32 width = 0, height = 0, pixels = 0;
        EXPECT_EQ(bootInfoFramebuffer(&address, &width, &height, &pixels), c.usable) << std::hex << c.address;
        // The outputs are compared only after success; what they hold after a refusal is left
        // open.
        if (c.usable) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(width, 1024u);
            EXPECT_EQ(height, 768u);
            EXPECT_EQ(pixels, c.pitch / 4);
        }
    }
}

TEST_F(BootInfo, CommandLineTagAndBrokenTagChains) {
    const char line[] = "serial=0x3F8";
    // The loader-name tag comes first so that the walk has to step over it. Its 2-byte payload
    // makes a 10-byte tag, and the next tag starts at the following multiple of 8. The command
    // line includes its terminating zero through `sizeof`.
    writeMb2({{2, {'g', 0}}, {1, std::vector<u8>(line, line + sizeof(line))}});
    ASSERT_NE(bootInfoCommandLine(), 0u);
    EXPECT_EQ(sim().readString(bootInfoCommandLine()), line);

    // A tag whose size runs past the structure ends the walk.
    writeMb2({{2, {'g', 0}}, {1, std::vector<u8>(line, line + sizeof(line))}});
    u32 huge = 0x10000;
    // The structure begins with 8 bytes of total size and reserved word, and a tag begins with its
    // type, so offset 12 is the size of the first tag. The command line behind it is intact but
    // can no longer be reached.
    sim().writeBytes(kInfo + 12, &huge, 4);
    EXPECT_EQ(bootInfoCommandLine(), 0u);

    bootInfoRecord(0x12345678, kInfo);  // unknown magic: no information at all
    EXPECT_EQ(bootInfoCommandLine(), 0u);
    EXPECT_EQ(bootInfoMb1(), 0u);
    EXPECT_EQ(bootInfoMb2(), 0u);
}

// The returned number names the part at fault: 1 for a wrong magic or null address, 2 for
// alignment, 3 for the sizes of the structure, 4 for the memory map, 5 for the EFI system table, 6
// for the EFI memory map and 7 for the framebuffer. 0 means valid.
TEST_F(BootInfo, Mb2ValidationReasons) {
    struct Case {
        const char* what;
        std::vector<Mb2TagSpec> tags;
        u32 reason;
    } cases[] = {
        {"plain", {{1, textBytes("quiet")}, {4, words({639, 2096128})}}, 0},
        {"memory map", {{6, memoryMapTag(24, {0x1000, 0x2000})}}, 0},
        {"entry size 0", {{6, words({0, 0})}}, 4},
        {"entry size 20", {{6, memoryMapTag(20, {0x1000})}}, 4},
        {"entry size too small for an entry", {{6, memoryMapTag(8, {0x1000})}}, 4},
        {"no room for one entry", {{6, words({24, 0})}}, 4},
        {"tag size not a multiple of 8",
         {{6,
           [] {
               // One entry gives 8 + 24 = 32 payload bytes and a tag of 40. The 4 extra bytes make
               // it 44, while the entry itself stays correct.
               auto p = memoryMapTag(24, {0x1000});
               p.resize(p.size() + 4, 0);
               return p;
           }()}},
         4},
        {"entry of length 0", {{6, memoryMapTag(24, {0x1000, 0})}}, 4},
        {"RGB framebuffer of 34 bytes", {{8, framebufferTag(0xFD000000, 4096, 1024, 768, 1, 34)}}, 7},
        {"framebuffer below the common part", {{8, framebufferTag(0xB8000, 160, 80, 25, 2, 30)}}, 7},
        {"EGA text tag of 32 bytes", {{8, framebufferTag(0xB8000, 160, 80, 25, 2, 32)}}, 0},
        {"indexed tag of 31 bytes", {{8, framebufferTag(0xA0000, 320, 320, 200, 0, 31)}}, 0},
        {"RGB framebuffer of 38 bytes", {{8, framebufferTag(0xFD000000, 4096, 1024, 768, 1, 38)}}, 0},
        {"EFI system table", {{12, efiSystemTableTag(0x7F000000)}}, 0},
        {"EFI system table pointer 0", {{12, efiSystemTableTag(0)}}, 5},
        {"EFI system table tag of 24 bytes",
         {{12,
           [] {
               // The pointer is valid here; only the length is wrong, 24 bytes instead of the 16
               // that header and pointer take. Trailing bytes are therefore refused too.
               auto p = efiSystemTableTag(0x7F000000);
               p.resize(16, 0);
               return p;
           }()}},
         5},
        {"EFI memory map", {{17, efiMemoryMapTag(48, 3)}}, 0},
        {"EFI descriptor of 32 bytes", {{17, efiMemoryMapTag(32, 3)}}, 6},
        {"EFI memory map without a descriptor",
         {{17,
           [] {
               // Cutting 8 bytes leaves 40 bytes behind the two leading words, too few for one
               // descriptor of 48.
               auto p = efiMemoryMapTag(48, 1);
               p.resize(p.size() - 8);
               return p;
           }()}},
         6},
        {"unknown tags are skipped", {{99, std::vector<u8>(13, 0xEE)}, {1, textBytes("x")}}, 0},
    };
    // Validation gets address and magic as arguments, and each round writes a new structure at the
    // same address before the call.
    for (const Case& c : cases) {
        bootMb2(c.tags);
        EXPECT_EQ(bootInfoValidateMb2(kMb2Info, kMultiboot2Magic), c.reason) << c.what;
    }

    bootMb2({{1, textBytes("quiet")}});
    EXPECT_EQ(bootInfoValidateMb2(kMb2Info, kMultiboot1Magic), 1u);
    EXPECT_EQ(bootInfoValidateMb2(0, kMultiboot2Magic), 1u);
    // The structure is written in full at the shifted address, so the missing 8-byte alignment is
    // the only thing left to refuse.
    writeMb2At(kMb2Info + 4, {{1, textBytes("quiet")}});
    EXPECT_EQ(bootInfoValidateMb2(kMb2Info + 4, kMultiboot2Magic), 2u);

    // The structure's own sizes: a tag past the total size, a total size past 4 GB.
    bootMb2({{1, textBytes("quiet")}});
    u32 tooLong = 0x100;
    sim().writeBytes(kMb2Info + 12, &tooLong, 4);
    EXPECT_EQ(bootInfoValidateMb2(kMb2Info, kMultiboot2Magic), 3u);
    // Rebuilt first, because the tag size overwritten above would give reason 3 by itself and hide
    // what the total size does.
    bootMb2({{1, textBytes("quiet")}});
    u32 total = 0xFFFFFFF0;
    sim().writeBytes(kMb2Info, &total, 4);
    EXPECT_EQ(bootInfoValidateMb2(kMb2Info, kMultiboot2Magic), 3u);
    // 4 bytes cannot even hold the 8-byte head of the structure.
    u32 tiny = 4;
    sim().writeBytes(kMb2Info, &tiny, 4);
    EXPECT_EQ(bootInfoValidateMb2(kMb2Info, kMultiboot2Magic), 3u);
}

void poke8(u32 address, u8 value) { sim().writeBytes(address, &value, 1); }

// A Multiboot-1 record with every part the validation looks at.
struct Mb1Fixture {
    // The areas lie 0x800 bytes apart and below 0x10000, so the 64 KB snapshots in
    // SaveMb1CopiesEveryAnnouncedPart include them.
    static constexpr u32 kMmap = 0xD000, kDrives = 0xD800, kName = 0xE000, kApm = 0xE800;
    Mb1Info r{};

    // Starts from the record that bootMb1 returns, with two modules and a command line, then adds
    // the other parts. The result stays in `r` so that a test can change single fields and call
    // write() again.
    Mb1Fixture() {
        r = bootMb1({{"config", "/boot/qv.cfg"}, {"image", "/boot/os.bin arg=1"}}, "serial=0x3F8 quiet");
        // The leading 20 is the entry size without the size field itself, so entries are 24 bytes
        // apart. The first length, 0x9FC00, is 639 KB and agrees with `memLower`.
        Mb1MmapEntry map[2] = {{20, 0, 0x9FC00, 1}, {20, 0x100000, 0x7FF00000, 1}};
        sim().writeBytes(kMmap, map, sizeof(map));
        u8 drives[22] = {};
        // An entry starts with its own size, followed by the drive number at offset 4 and the mode
        // at offset 5. The fixed part takes 10 bytes and a port 2, so the entries have 12 and 10
        // bytes and the second starts at offset 12. Together they fill the 22 bytes exactly.
        drives[0] = 12;  // one port
        drives[4] = 0x80;
        drives[5] = 1;
        drives[12] = 10;  // no ports
        drives[16] = 0x81;
        sim().writeBytes(kDrives, drives, sizeof(drives));
        sim().writeBytes(kName, "GRUB 0.97", 10);
        u8 apm[kMb1ApmTableSize];
        // A different value in each byte lets a test recognise a byte by its offset: offset 19
        // holds 0xA0 + 19 = 0xB3.
        for (u32 i = 0; i < sizeof(apm); ++i) apm[i] = static_cast<u8>(0xA0 + i);
        sim().writeBytes(kApm, apm, sizeof(apm));
        // Added with OR so that the flags bootMb1 set for its command line and modules stay.
        r.flags |= kMb1FlagMemory | kMb1FlagBootDevice | kMb1FlagMemoryMap | kMb1FlagDrives | kMb1FlagLoaderName |
                   kMb1FlagApmTable;
        r.memLower = 639;
        r.memUpper = 523264;
        r.bootDevice = 0x80FFFFFF;
        r.mmapLength = sizeof(map);
        r.mmapAddr = kMmap;
        r.drivesLength = 22;
        r.drivesAddr = kDrives;
        r.bootLoaderName = kName;
        r.apmTable = kApm;
        write();
    }
    // Writes only the record itself. Tables and strings in memory keep whatever a test has poked
    // into them.
    void write() const { sim().writeBytes(kMb1Info, &r, sizeof(r)); }
};

// A refusal always records error 4, and its first detail names the part: 1 for the magic, 2 for
// both symbol kinds at once, 3 for the module table, 4 for the memory map, 5 for the drives and 7
// for a null string or APM pointer. The table at 0xFFFFFFF0 fails because two 16-byte entries
// would run past 4 GB.
TEST_F(BootInfo, Mb1ValidationDetails) {
    struct Case {
        const char* what;
        // Changes either a field of `r`, which takes effect with the write() that follows, or
        // memory outside the record, which write() leaves alone.
        void (*change)(Mb1Fixture*);
        u32 detail;  // 0: valid
    } cases[] = {
        {"complete record", [](Mb1Fixture*) {}, 0},
        {"command line null", [](Mb1Fixture* f) { f->r.cmdline = 0; }, 7},
        {"null module table with two modules", [](Mb1Fixture* f) { f->r.modsAddr = 0; }, 3},
        {"module table past 4 GB", [](Mb1Fixture* f) { f->r.modsAddr = 0xFFFFFFF0; }, 3},
        {"module without string",
         [](Mb1Fixture*) {
             // Entries have 16 bytes and the string pointer lies at offset 8, so this clears the
             // string of the second module only.
             u32 zero = 0;
             sim().writeBytes(kMb1ModuleTable + 16 + 8, &zero, 4);
         },
         7},
        {"a.out and ELF symbols", [](Mb1Fixture* f) { f->r.flags |= kMb1FlagAoutSymbols | kMb1FlagElfSections; }, 2},
        {"null memory map with a length", [](Mb1Fixture* f) { f->r.mmapAddr = 0; }, 4},
        {"null drives table with a length", [](Mb1Fixture* f) { f->r.drivesAddr = 0; }, 5},
        {"drive mode 2", [](Mb1Fixture*) { poke8(Mb1Fixture::kDrives + 5, 2); }, 5},
        {"drive entry too short to walk", [](Mb1Fixture*) { poke8(Mb1Fixture::kDrives, 4); }, 5},
        {"drive entry past the table", [](Mb1Fixture*) { poke8(Mb1Fixture::kDrives + 12, 30); }, 5},
        {"loader name null", [](Mb1Fixture* f) { f->r.bootLoaderName = 0; }, 7},
        {"APM table null", [](Mb1Fixture* f) { f->r.apmTable = 0; }, 7},
        {"unannounced parts are not looked at",
         [](Mb1Fixture* f) {
             f->r.flags &= ~(kMb1FlagCommandLine | kMb1FlagDrives | kMb1FlagApmTable);
             f->r.cmdline = 0;
             f->r.drivesAddr = 0;
             f->r.apmTable = 0;
         },
         0},
    };
    for (const Case& c : cases) {
        // Some cases poke the tables in memory directly, so memory is cleared before the fixture
        // is built again.
        sim().reset();
        Mb1Fixture f;
        c.change(&f);
        f.write();
        errReset();
        u32 error = bootInfoValidateMb1(kMb1Info, kMultiboot1Magic);
        ErrRecord last{};
        errCopyLast(&last);
        if (c.detail == 0) {
            EXPECT_EQ(error, 0u) << c.what;
        } else {
            EXPECT_EQ(error, 4u) << c.what;
            EXPECT_EQ(last.code, 4u) << c.what;
            EXPECT_EQ(last.detail[0], c.detail) << c.what;
        }
    }
    // A complete record once more, so that the magic, and after it the address, is the only thing
    // wrong.
    Mb1Fixture f;
    ErrRecord last{};
    EXPECT_EQ(bootInfoValidateMb1(kMb1Info, kMultiboot2Magic), 4u);
    EXPECT_EQ(errCopyLast(&last)->detail[0], 1u);
    EXPECT_EQ(bootInfoValidateMb1(0, kMultiboot1Magic), 4u);
}

TEST_F(BootInfo, SaveMb2CopiesAndClearsTheLoadersStructure) {
    u32 total = bootMb2({{1, textBytes("serial=0x2F8")},
                         {4, words({639, 1047552})},
                         {3, moduleTag(0x200000, 0x200100, "/boot/qv.cfg")}});
    ASSERT_EQ(bootInfoSave(), 0u);
    u32 copy = bootInfoMb2();
    EXPECT_NE(copy, kMb2Info);
    EXPECT_EQ(copy % 8, 0u);
    // Filled with 0xFF beforehand, so the zeros compared below must come from the memory that was
    // read.
    std::vector<u8> loader(total, 0xFF);
    sim().readBytes(kMb2Info, loader.data(), total);
    EXPECT_EQ(loader, std::vector<u8>(total, 0));
    // The loader's structure is zero by now, so these answers can only come from the copy.
    EXPECT_EQ(sim().readString(bootInfoCommandLine()), "serial=0x2F8");
    EXPECT_EQ(bootInfoUpperMemory(), 1047552u);
    u32 cursor = 0;
    BootModule module{};
    ASSERT_TRUE(bootModuleNext(&cursor, &module));
    EXPECT_EQ(module.start, 0x200000u);
    EXPECT_EQ(sim().readString(module.string), "/boot/qv.cfg");

    // An entry of length 0 fails validation with reason 4. The save returns its own error 5 and
    // passes that reason on as the first detail.
    bootMb2({{6, memoryMapTag(24, {0})}});
    ErrRecord last{};
    EXPECT_EQ(bootInfoSave(), 5u);
    EXPECT_EQ(errCopyLast(&last)->detail[0], 4u);
    EXPECT_EQ(bootInfoMb2(), kMb2Info);  // nothing was replaced
}

TEST_F(BootInfo, SaveMb1CopiesEveryAnnouncedPart) {
    Mb1Fixture f;
    // Unlike a Multiboot 2 save, this one must not clear the source, so low memory is compared
    // byte for byte before and after.
    std::vector<u8> before(0x10000);
    sim().readBytes(0, before.data(), before.size());
    ASSERT_EQ(bootInfoSave(), 0u);
    std::vector<u8> after(0x10000);
    sim().readBytes(0, after.data(), after.size());
    EXPECT_EQ(before, after);  // the loader's structure is left as it was

    Mb1Info copy{};
    sim().readBytes(bootInfoMb1(), &copy, sizeof(copy));
    EXPECT_NE(bootInfoMb1(), kMb1Info);
    EXPECT_EQ(copy.flags, f.r.flags);
    EXPECT_EQ(copy.memUpper, 523264u);
    EXPECT_NE(copy.cmdline, f.r.cmdline);
    EXPECT_EQ(sim().readString(bootInfoCommandLine()), "serial=0x3F8 quiet");
    EXPECT_NE(copy.modsAddr, kMb1ModuleTable);
    // Checking the second module shows that the whole table was copied and that the string
    // pointers inside it were redirected as well.
    Mb1Module second = mb1ModuleAt(copy.modsAddr + 16);
    EXPECT_EQ(second.start, kModuleContents + 0x10000);
    EXPECT_NE(second.string, kModuleStrings + 0x100);
    EXPECT_EQ(sim().readString(second.string), "/boot/os.bin arg=1");
    EXPECT_EQ(copy.mmapLength, f.r.mmapLength);
    EXPECT_NE(copy.mmapAddr, f.r.mmapAddr);
    Mb1MmapEntry entry{};
    // 24 bytes on is the second map entry: 20 bytes of content behind a 4-byte size field.
    sim().readBytes(copy.mmapAddr + 24, &entry, sizeof(entry));
    EXPECT_EQ(entry.length, 0x7FF00000u);
    u32 drives = 0, length = 0;
    bootInfoDrives(&drives, &length);
    EXPECT_NE(drives, f.r.drivesAddr);
    EXPECT_EQ(length, 22u);
    EXPECT_EQ(sim().readString(copy.bootLoaderName), "GRUB 0.97");
    EXPECT_NE(bootInfoApmTable(), f.r.apmTable);
    EXPECT_EQ(hwPhysRead8(bootInfoApmTable()), 0xA0);
    EXPECT_EQ(hwPhysRead8(bootInfoApmTable() + 19), 0xB3);
}

TEST_F(BootInfo, SaveMb1DropsEmptyPartsAndRefusesBrokenRecords) {
    Mb1Fixture f;
    // The map keeps its address and only loses its length, while the drives lose both. Either way
    // an announced part of length 0 is no error: the copy drops its flag and zeroes the fields.
    f.r.mmapLength = 0;
    f.r.drivesAddr = 0;
    f.r.drivesLength = 0;
    f.write();
    ASSERT_EQ(bootInfoSave(), 0u);
    Mb1Info copy{};
    sim().readBytes(bootInfoMb1(), &copy, sizeof(copy));
    EXPECT_EQ(copy.flags & (kMb1FlagMemoryMap | kMb1FlagDrives), 0u);
    EXPECT_EQ(copy.mmapAddr, 0u);
    EXPECT_EQ(copy.mmapLength, 0u);
    EXPECT_EQ(copy.flags & kMb1FlagApmTable, kMb1FlagApmTable);

    // Announced command line without a pointer: validation records 4, save 5.
    sim().reset();
    Mb1Fixture broken;
    broken.r.cmdline = 0;
    broken.write();
    // Clears the history so that the 4 found below must come from this save, where validation runs
    // first.
    errReset();
    EXPECT_EQ(bootInfoSave(), 5u);
    EXPECT_TRUE(errInHistory(4));

    sim().reset();
    Mb1Fixture nullTable;
    nullTable.r.modsAddr = 0;
    nullTable.write();
    EXPECT_EQ(bootInfoSave(), 5u);

    bootInfoRecord(0, 0);  // neither kind
    EXPECT_EQ(bootInfoSave(), 5u);
}

TEST_F(BootInfo, SaveMb1WithoutModulesTellsTheUser) {
    // Modules not announced, and modules announced with a count of 0, must end in the same
    // message. The log is reset in each round so that the text of the first cannot satisfy the
    // second.
    for (u32 flags : {0u, kMb1FlagModules}) {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        Mb1Info r{};
        r.flags = flags;
        sim().writeBytes(kMb1Info, &r, sizeof(r));
        bootInfoRecord(kMultiboot1Magic, kMb1Info);
        EXPECT_EQ(bootInfoSave(), 5u);
        EXPECT_NE(serialText().find("Please check bootloader configuration.\n"), std::string::npos) << serialText();
    }
}

TEST_F(BootInfo, Mb1Queries) {
    Mb1Fixture f;
    EXPECT_EQ(bootInfoLowerMemory(), 639u);
    EXPECT_EQ(bootInfoUpperMemory(), 523264u);
    EXPECT_EQ(bootInfoBootDevice(), 0x80FFFFFFu);
    EXPECT_EQ(bootInfoApmTable(), Mb1Fixture::kApm);
    EXPECT_EQ(bootInfoCommandLineAlias(), kMb1CommandLine);
    u32 drives = 0, length = 0;
    bootInfoDrives(&drives, &length);
    EXPECT_EQ(drives, Mb1Fixture::kDrives);
    EXPECT_EQ(length, 22u);
    // Multiboot-2-only items are absent.
    u32 size = 1, count = 1;
    u64 fb = 0;
    u32 w = 0, h = 0, p = 0;
    EXPECT_EQ(bootInfoAcpiRsdp(), 0u);
    EXPECT_EQ(bootInfoEfiSystemTable(), 0u);
    EXPECT_FALSE(bootInfoEfiBootServicesActive());
    EXPECT_EQ(bootInfoEfiMemoryMap(&size, &count), 0u);
    // `count` started at 1, so the query has to write the 0 itself even when it finds nothing.
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(bootInfoFramebuffer(&fb, &w, &h, &p));
    EXPECT_FALSE(bootInfoFromOwnEfiLoader());

    // Only the flags are cleared; the values and pointers stay in the record. The queries must go
    // by the flags, and they see the change without a new bootInfoRecord.
    f.r.flags &= ~(kMb1FlagMemory | kMb1FlagCommandLine | kMb1FlagDrives | kMb1FlagApmTable);
    f.write();
    EXPECT_EQ(bootInfoLowerMemory(), 0u);
    EXPECT_EQ(bootInfoUpperMemory(), 0u);
    EXPECT_EQ(bootInfoCommandLine(), 0u);
    EXPECT_EQ(bootInfoApmTable(), 0u);
    bootInfoDrives(&drives, &length);
    EXPECT_EQ(drives, 0u);
    EXPECT_EQ(length, 0u);
}

TEST_F(BootInfo, Mb2Queries) {
    std::vector<u8> rsdpOld(20, 0x11), rsdpNew(36, 0x22);
    bootMb2({{4, words({639, 2096128})},
             {14, rsdpOld},
             {15, rsdpNew},
             {12, efiSystemTableTag(0x7E000000)},
             {17, efiMemoryMapTag(48, 5)},
             {18, {}}});
    EXPECT_EQ(bootInfoLowerMemory(), 639u);
    EXPECT_EQ(bootInfoUpperMemory(), 2096128u);
    u32 tag = 0, size = 0;
    tag = bootInfoFindMb2Tag(kMb2TagAcpiNew, 0, &size);
    // The result points behind the 8-byte tag header, at the RSDP copy itself. The tag size counts
    // that header: 36 + 8 = 44.
    EXPECT_EQ(bootInfoAcpiRsdp(), tag + 8);
    EXPECT_EQ(size, 44u);
    EXPECT_EQ(bootInfoEfiSystemTable(), 0x7E000000u);
    EXPECT_TRUE(bootInfoEfiBootServicesActive());
    u32 descriptorSize = 0, count = 0;
    u32 first = bootInfoEfiMemoryMap(&descriptorSize, &count);
    // 16 bytes are the tag header plus the two words for descriptor size and version.
    EXPECT_EQ(first, bootInfoFindMb2Tag(kMb2TagEfiMemoryMap, 0, &size) + 16);
    EXPECT_EQ(descriptorSize, 48u);
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(bootInfoFromOwnEfiLoader());  // EFI system table and memory map
    // Multiboot-1-only items are absent.
    u32 drives = 1, length = 1;
    bootInfoDrives(&drives, &length);
    EXPECT_EQ(drives + length, 0u);
    EXPECT_EQ(bootInfoBootDevice(), 0u);
    EXPECT_EQ(bootInfoApmTable(), 0u);
    u32 entry = 0;
    EXPECT_EQ(bootModuleGet(1, &entry), 5u);

    // A short new RSDP copy gives way to the old one; a short old one to none.
    rsdpNew.resize(20);
    bootMb2({{15, rsdpNew}, {14, rsdpOld}, {12, efiSystemTableTag(0x100000000ull)}});
    tag = bootInfoFindMb2Tag(kMb2TagAcpiOld, 0, &size);
    EXPECT_EQ(bootInfoAcpiRsdp(), tag + 8);
    EXPECT_EQ(bootInfoEfiSystemTable(), 0u);  // above 4 GB
    EXPECT_FALSE(bootInfoEfiBootServicesActive());
    EXPECT_FALSE(bootInfoFromOwnEfiLoader());
    rsdpOld.resize(16);
    bootMb2({{14, rsdpOld}});
    EXPECT_EQ(bootInfoAcpiRsdp(), 0u);
    EXPECT_EQ(bootInfoLowerMemory(), 0u);

    bootMb2({{2, textBytes("qvr-001")}});
    EXPECT_TRUE(bootInfoFromOwnEfiLoader());
    // An EFI system table without an EFI memory map is not enough to recognise the own loader, and
    // neither is a foreign loader name.
    bootMb2({{2, textBytes("GRUB 2.06")}, {12, efiSystemTableTag(0x7E000000)}});
    EXPECT_FALSE(bootInfoFromOwnEfiLoader());
    bootMb2({{17, efiMemoryMapTag(16, 5)}});  // unreadable descriptors
    EXPECT_EQ(bootInfoEfiMemoryMap(&descriptorSize, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(BootInfo, ModuleEntriesAndTheModuleWalk) {
    bootMb1({{"a", "one"}, {"b", "two"}});
    u32 entry = 0;
    ErrRecord last{};
    // Module numbers start at 1, so number 2 is the entry 16 bytes into the table, and 0 is out of
    // range just like 3.
    ASSERT_EQ(bootModuleGet(2, &entry), 0u);
    EXPECT_EQ(entry, kMb1ModuleTable + 16);
    EXPECT_EQ(bootModuleGet(0, &entry), 5u);
    EXPECT_EQ(errCopyLast(&last)->detail[0], 2u);
    EXPECT_EQ(bootModuleGet(3, &entry), 5u);
    EXPECT_EQ(errCopyLast(&last)->detail[0], 2u);
    Mb1Info r{};
    sim().readBytes(kMb1Info, &r, sizeof(r));
    // The table is still in memory, but without the flag there are no modules. The detail changes
    // from 2, number out of range, to 1.
    r.flags = 0;
    sim().writeBytes(kMb1Info, &r, sizeof(r));
    EXPECT_EQ(bootModuleGet(1, &entry), 5u);
    EXPECT_EQ(errCopyLast(&last)->detail[0], 1u);

    // Module tags too short to hold a range are not modules.
    bootMb2({{3, words({0x1000})},
             {3, moduleTag(0x200000, 0x200010, "")},
             {1, textBytes("x")},
             {3, moduleTag(0x300000, 0x300010, "b")}});
    std::vector<u32> starts;
    BootModule module{};
    // A cursor of 0 starts the walk and each call moves it on. The walk has to step over the short
    // tag and over the command line between the two modules.
    for (u32 cursor = 0; bootModuleNext(&cursor, &module);) starts.push_back(module.start);
    EXPECT_EQ(starts, (std::vector<u32>{0x200000, 0x300000}));
}

}  // namespace
