/*
 * Tests how a PC's memory map travels from the boot loader or the BIOS to the ranges each OS may
 * see. Loader records written into simulated memory become a list of ranges, which is normalised
 * into the boot map; memInit then derives a working map holding what is taken, so RAM without a
 * node there is free. Later tests put access tables on the nodes and read the views of single OSes
 * from them. Maps, registry, hooks, boot record and log are shared state, so cases that need a
 * clean start reset them first and set up the boot information before asking for a map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/lock.h"
#include "kernel/units.h"
#include "memory/boot_memory.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "tests/unit/memory/mem_fixture.h"

namespace {

// SetUpFresh is the lighter reset for cases run in one test: it drops the maps and the registry
// and restarts the log on the serial sink, so serialText can be compared with the text of one run.
class MemMap : public MemTest {
protected:
    static void SetUpFresh() {
        memReset();
        regRelease();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
    }
};

// Where entries overlap, the higher type number keeps its whole range and the lower one keeps what
// sticks out on either side. In the last case the type 4 entry's base plus size passes 2^64 and
// would wrap to 0x7FF; it has to end at kMemPhysLimit instead, where it also swallows the type 2
// entry, while the entry that starts at the limit vanishes.
TEST_F(MemMap, NormalisationSortsMergesAndLetsTheHigherTypeWin) {
    struct Case {
        const char* what;
        std::vector<Range> in;
        std::vector<Range> out;
    } cases[] = {
        {"RAM loses the overlap to a reserved entry",
         {{0, 0x2000, 1}, {0x1000, 0x2000, 2}},
         {{0, 0x1000, 1}, {0x1000, 0x2000, 2}}},
        {"the reserved entry first: RAM starts where it ends",
         {{0, 0x2000, 2}, {0x1000, 0x2000, 1}},
         {{0, 0x2000, 2}, {0x2000, 0x1000, 1}}},
        {"overlapping RAM becomes one entry", {{0, 0x3000, 1}, {0x2000, 0x3000, 1}}, {{0, 0x5000, 1}}},
        {"touching entries of one type stay apart",
         {{0, 0x1000, 1}, {0x1000, 0x1000, 1}},
         {{0, 0x1000, 1}, {0x1000, 0x1000, 1}}},
        {"unsorted input is sorted",
         {{0x100000, 0x1000, 1}, {0, 0x9FC00, 1}, {0xF0000, 0x10000, 2}},
         {{0, 0x9FC00, 1}, {0xF0000, 0x10000, 2}, {0x100000, 0x1000, 1}}},
        {"empty entries are dropped", {{0x5000, 0, 2}, {0, 0x9FC00, 1}, {0x1000, 0, 3}}, {{0, 0x9FC00, 1}}},
        {"an entry across 4 GB is kept whole", {{0xC0000000, 0x80000000, 1}}, {{0xC0000000, 0x80000000, 1}}},
        {"a reserved entry inside RAM keeps the RAM behind it",
         {{0, 0x200000, 1}, {0x1000, 0x1000, 2}},
         {{0, 0x1000, 1}, {0x1000, 0x1000, 2}, {0x2000, 0x1FE000, 1}}},
        {"same start, the longer RAM keeps its tail",
         {{0, 0x3000, 1}, {0, 0x1000, 2}},
         {{0, 0x1000, 2}, {0x1000, 0x2000, 1}}},
        {"RAM inside a reserved entry disappears", {{0, 0x10000, 2}, {0x1000, 0x1000, 1}}, {{0, 0x10000, 2}}},
        // The tail of a cut reserved entry still beats RAM that overlaps it.
        {"chained overlaps",
         {{0, 0x200000, 2}, {0x1000, 0x1000, 3}, {0x100000, 0x200000, 1}},
         {{0, 0x1000, 2}, {0x1000, 0x1000, 3}, {0x2000, 0x1FE000, 2}, {0x200000, 0x100000, 1}}},
        {"entries are cut at the physical address limit",
         {{kMemPhysLimit - 0x1000, 0x10000, 2}, {kMemPhysLimit, 0x1000, 1}, {0x1000, ~0ull - 0x800, 4}},
         {{0x1000, kMemPhysLimit - 0x1000, 4}}},
    };
    for (const Case& c : cases) {
        // The result is a new list head, since sorting and cutting can change which node comes
        // first. The test frees just this list and treats the input nodes as handed over.
        MemRange* list = memNormalizeBootMap(makeList(c.in));
        EXPECT_EQ(rangesOf(list), c.out) << c.what;
        memFreeRangeList(list);
    }
    // Clears the last error so that the code read below can only come from the call with a null
    // list.
    errReset();
    EXPECT_EQ(memNormalizeBootMap(nullptr), nullptr);
    EXPECT_EQ(errGetLast(), kErrMemInvalid);
    // A list with nothing but empty entries leaves no node, so the result is the same null as for
    // no list.
    EXPECT_EQ(memNormalizeBootMap(makeList({{0, 0, 1}})), nullptr);
}

// Multiboot-1 memory map entries {size 20, base, length, type} at 0x20000.
void bootMb1MemoryMap(u32 count, u32 entrySize = 20) {
    for (u32 i = 0; i < count; ++i) {
        // Bases lie 1 MB apart and the types cycle through 1, 2 and 3, so an entry can be
        // recognised by its index: entry 127 has base 0x7F00000 and type 1 + 127 % 3 = 2.
        Mb1MmapEntry e{entrySize, 0x100000ull * i, 0x1000, 1 + i % 3};
        // Multiboot 1 does not count the size field itself in an entry's size, so the next entry
        // starts entrySize + 4 bytes on: 24 for the usual 20, 32 for 28.
        sim().writeBytes(0x20000 + i * (entrySize + 4), &e, sizeof(e));
    }
    Mb1Info r{};
    r.flags = kMb1FlagMemoryMap;
    r.mmapAddr = 0x20000;
    r.mmapLength = count * (entrySize + 4);
    sim().writeBytes(kMb1Info, &r, sizeof(r));
    bootInfoRecord(kMultiboot1Magic, kMb1Info);
}

TEST_F(MemMap, LoaderMemoryMapsBecomeRegions) {
    // More entries than kBootMb1RegionsMax, so the walk has to stop at that count although
    // mmapLength covers 200 * 24 = 4800 bytes.
    bootMb1MemoryMap(200);
    MemRange* first = memListFirst(bootInfoAddMemoryRegions());
    std::vector<Range> regions = rangesOf(first);
    // Must be an ASSERT: a shorter list would make the index 127 below run past the vector.
    ASSERT_EQ(regions.size(), kBootMb1RegionsMax);
    EXPECT_EQ(regions[127], (Range{127 * 0x100000ull, 0x1000, 1 + 127 % 3}));
    memFreeRangeList(first);

    // Larger entries are stepped over by their size; a size too small to hold
    // an entry ends the walk.
    bootMb1MemoryMap(3, 28);
    first = memListFirst(bootInfoAddMemoryRegions());
    EXPECT_EQ(rangesOf(first).size(), 3u);
    memFreeRangeList(first);
    bootMb1MemoryMap(3, 16);
    // The very first entry is already too small, so no region is recorded and the result is null,
    // not an empty node.
    EXPECT_EQ(bootInfoAddMemoryRegions(), nullptr);

    bootMb2({{kMb2TagMemoryMap, mmapTag({{0, 0x9FC00, 1}, {0x100000, 0x1000000, 1}, {0xFEC00000, 0x1000, 2}})}});
    first = memListFirst(bootInfoAddMemoryRegions());
    EXPECT_EQ(rangesOf(first),
              (std::vector<Range>{{0, 0x9FC00, 1}, {0x100000, 0x1000000, 1}, {0xFEC00000, 0x1000, 2}}));
    memFreeRangeList(first);

    // Without a memory-map tag the EFI map is used: conventional memory is
    // RAM, I/O types above 10 and empty descriptors are not entered.
    bootMb2({{kMb2TagEfiMemoryMap,
              efiMapTag({{7, 0x100000, 0x100}, {11, 0xFEC00000, 1}, {9, 0x7000000, 4}, {7, 0x200000, 0}, {0, 0, 1}})}});
    first = memListFirst(bootInfoAddMemoryRegions());
    // EFI descriptors count 4 KB pages: 0x100 pages become 0x100000 bytes and 4 become 0x4000.
    // ACPI reclaim memory (9) becomes type 3 and reserved memory (0) type 2. The range at 0 stays
    // last, because this step keeps the loader's order and leaves sorting to the normalisation.
    EXPECT_EQ(rangesOf(first), (std::vector<Range>{{0x100000, 0x100000, 1}, {0x7000000, 0x4000, 3}, {0, 0x1000, 2}}));
    memFreeRangeList(first);
}

// Multiboot-2 information with the usual PC memory map.
const std::vector<Range> kPcMap = {{0, 0x9FC00, 1}, {0xF0000, 0x10000, 2}, {0x100000, 0x7FE00000, 1}};

TEST_F(MemMap, InitMemoryBuildsTheWorkingMapAndReports) {
    bootMb2({{kMb2TagMemoryMap, mmapTag(kPcMap)}});
    ASSERT_EQ(memInit(), 0u);
    // The boot map still equals the loader's list; the carving below happens in the working map
    // alone.
    EXPECT_EQ(rangesOf(memGetBootMap()), kPcMap);
    // The image and data at 16 MB, the first KB, the VGA window and the
    // option ROMs (carved out of the hole), the BIOS as a device range, and
    // nothing above the last entry.
    std::vector<Range> expected = {
        {0, 0x400, kMemTypeFirmware},
        {0x9FC00, 0x400, kMemTypeUnlisted},
        {0xA0000, 0x20000, kMemTypeFirmware},
        {0xC0000, 0x20000, kMemTypeFirmware},
        {0xE0000, 0x10000, kMemTypeUnlisted},
        {0xF0000, 0x10000, kMemTypeDevice},
        {0x1000000, 0x200000, kMemTypeHypervisor},
        {0x1200000, 0x200000, kMemTypeHypervisor},
        {0x7FF00000, kMemTailSize, kMemTypeUnlisted},
    };
    // The unlisted ranges fill the holes of the boot map: 0x9FC00 to 0xA0000 gives 0x400 bytes,
    // and the hole up to 0xF0000 shrinks to 0xE0000-0xEFFFF once the VGA window and the option
    // ROMs are taken out. RAM such as 0x400-0x9FBFF has no node, which is what marks it as free.
    EXPECT_EQ(rangesOf(memGetMap()), expected);
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        // Nodes are inserted and split in the middle of the list, so the backward links are
        // checked as well; rangesOf compares the ranges alone.
        if (n->next != nullptr) EXPECT_EQ(n->next->prev, n);
        EXPECT_EQ(n->guestAddress, kMemNoGuestAddress);
    }
    // Printed ends are inclusive: 0 + 0x9FC00 shows as 0x9FBFF. The RAM adds up to 2046 MB and 639
    // KB and prints as 2047 MB, so the fraction is not simply cut off.
    EXPECT_EQ(serialText(),
              "   start          - end            (size          ) type\n"
              " 0 0x000000000000 - 0x00000009FBFF (0x00000009FC00) 0x01\n"
              " 1 0x0000000F0000 - 0x0000000FFFFF (0x000000010000) 0x02\n"
              " 2 0x000000100000 - 0x00007FEFFFFF (0x00007FE00000) 0x01\n"
              "Available RAM total:      2047 MB\n"
              "Available RAM below 4 GB: 2047 MB\n");

    // A second call changes and prints nothing.
    sim().clearPortLog();
    // The pointer is compared besides the contents, so a map rebuilt with equal ranges at another
    // address is noticed too.
    MemRange* map = memGetMap();
    EXPECT_EQ(memInit(), 0u);
    EXPECT_EQ(memGetMap(), map);
    EXPECT_EQ(rangesOf(memGetMap()), expected);
    EXPECT_EQ(serialText(), "");
}

// Windows never cover a 2 MB frame of the image, so an image whose data
// ends inside a frame keeps the rest of that frame: no OS could be loaded
// into it.
TEST_F(MemMap, TheFreeRestOfTheImagesLastLargeFrameStaysTheHypervisors) {
    // Two start and end pairs: the image takes 0x1000000-0x10FFFFF and its data
    // 0x1100000-0x120FFFF. The data thus ends 0x10000 bytes into the 2 MB frame at 0x1200000.
    const MemImageLayout odd = {0x1000000, 0x1100000, 0x1100000, 0x1210000};
    const MemImageLayout usual = memImageLayout();
    memSetImageLayout(&odd);
    bootMb2({{kMb2TagMemoryMap, mmapTag(kPcMap)}});
    ASSERT_EQ(memInit(), 0u);
    const std::vector<Range> ranges = rangesOf(memGetMap());
    // The layout is shared by the whole test program, so the usual one goes back as soon as the
    // map has been read.
    memSetImageLayout(&usual);
    const std::vector<Range> image = {
        {0x1000000, 0x100000, kMemTypeHypervisor},
        {0x1100000, 0x110000, kMemTypeHypervisor},
        {0x1210000, 0x1F0000, kMemTypeHypervisor},
    };
    // Looks for the three nodes in a row: they touch and share a type but stay separate. The last
    // one fills the frame, 0x1210000 + 0x1F0000 = 0x1400000.
    EXPECT_NE(std::search(ranges.begin(), ranges.end(), image.begin(), image.end()), ranges.end());
    u64 placed = 0;
    // A page-aligned 1 MB block would fit at 0x1210000 if the rest of the frame were free; the
    // search from below therefore has to pass on to the next frame.
    ASSERT_EQ(memFindPlacement(0x1000000, 0x80000000, 0x100000, kMemPageOrder, kMemBottomUp, &placed), 0u);
    EXPECT_EQ(placed, 0x1400000u);
}

// The firmware modules' hooks for one test; none afterwards.
struct FirmwareHooksInstalled {
    // The hooks are passed by address. Tests declare them before this guard, so they are destroyed
    // after it and outlive the installation.
    explicit FirmwareHooksInstalled(const MemFirmwareHooks& hooks) { memSetFirmwareHooks(&hooks); }
    // Runs on an early return from a failed ASSERT too, so the hooks do not leak into the next
    // test.
    ~FirmwareHooksInstalled() { memSetFirmwareHooks(nullptr); }
};

constexpr u64 kSmbiosTable = 0x80000;
// 3 KB below the end of low RAM in kPcMap (0x9FC00), so the EBDA begins in listed RAM and runs on
// into the hole behind it.
u32 testEbdaStart() { return 0x9F000; }
// Stands for the SMBIOS module: its table kept where a map shows it.
void testSmbiosReserve() {
    // The window is exactly as long as the request, so the table can land at kSmbiosTable or
    // nowhere.
    memReserveRange(kSmbiosTable, kSmbiosTable + 0x1000, 0x1000, 0, kMemTypeFirmware, kMemBottomUp, nullptr);
}

TEST_F(MemMap, InitMemoryKeepsTheEbdaAndSmbiosOutOfTheFreeMemory) {
    MemFirmwareHooks hooks{};
    hooks.ebdaStart = testEbdaStart;
    hooks.smbiosReserve = testSmbiosReserve;
    FirmwareHooksInstalled installed(hooks);
    // The EBDA's first KBs reported as RAM, its last one not at all.
    bootMb2({{kMb2TagMemoryMap, mmapTag(kPcMap)}});
    ASSERT_EQ(memInit(), 0u);
    std::vector<Range> taken = takenOf(memGetMap());
    // The EBDA node covers the part listed as RAM, 0x9FC00 - 0x9F000 = 0xC00 bytes. The comparison
    // stops after four ranges, as the rest of the map is checked elsewhere.
    EXPECT_EQ(std::vector<Range>(taken.begin(), taken.begin() + 4),
              (std::vector<Range>{{0, 0x400, kMemTypeFirmware},
                                  {kSmbiosTable, 0x1000, kMemTypeFirmware},
                                  {0x9F000, 0xC00, kMemTypeFirmware},
                                  {0xA0000, 0x20000, kMemTypeFirmware}}));

    // An EBDA inside a reserved entry is carved out of it up to 640 KB.
    SetUp();
    memSetFirmwareHooks(&hooks);  // the fixture's power-on state has none
    bootMb2({{kMb2TagMemoryMap, mmapTag({{0, 0x9E000, 1}, {0x9E000, 0x2000, 2}, {0x100000, 0x7FE00000, 1}})}});
    ASSERT_EQ(memInit(), 0u);
    // The reserved entry runs from 0x9E000 to 0xA0000, so finding a node that starts at 0x9F000
    // shows that the entry was split there.
    MemRange* ebda = nodeAt(0x9F000);
    ASSERT_NE(ebda, nullptr);
    EXPECT_EQ(ebda->size, 0x1000u);
    EXPECT_EQ(ebda->type, kMemTypeFirmware);
}

// A vector is a real-mode far pointer, so its address is segment * 16 + offset: 0x9E000010 means
// 0x9E010, in page 0x9E000, and 0x90000FFF means 0x90FFF, in page 0x90000. F000:F859 gives
// 0xFF859, which is in the reserved entry and not in RAM.
TEST_F(MemMap, BiosHandlersInRamKeepTheirRamUpToItsEnd) {
    struct Case {
        const char* what;
        u32 vector;
        u32 handler;   // segment << 16 | offset
        u64 keptFrom;  // the handler's page; 0: nothing kept
    } cases[] = {
        {"INT 13h in low RAM", 0x13, 0x9E000010, 0x9E000},
        {"INT 08h: segment and offset add up", 0x08, 0x90000FFF, 0x90000},
        {"INT 1Ah", 0x1A, 0x80000000, 0x80000},
        {"INT 10h in the option-ROM area", 0x10, 0xC0000000, 0},
        {"INT 15h in the BIOS's reserved area", 0x15, 0xF000F859, 0},
        {"an empty vector names no handler", 0x16, 0, 0},
        {"INT 21h is not a BIOS service", 0x21, 0x9E000010, 0},
    };
    const std::vector<Range> before = {{0, 0x400, kMemTypeFirmware},
                                       {0x9F000, 0x100, kMemTypeHypervisor},
                                       {0x9FC00, 0x400, kMemTypeUnlisted},
                                       {0xF0000, 0x10000, kMemTypeDevice}};
    for (const Case& c : cases) {
        SetUp();
        // The boot map tells where the handler's RAM ends (0x9FC00), the working map what is
        // already taken, so both must be in place before the call.
        memSetBootMap(makeList(kPcMap));
        // A piece inside the handler's RAM is already taken: the free pieces
        // around it become device ranges.
        memSetMap(makeList(before));
        // A full real-mode table of 256 vectors, all zero except the one under test, so nothing
        // else can cause a reservation.
        std::vector<u32> ivt(256, 0);
        ivt[c.vector] = c.handler;
        memReserveBiosHandlers(ivt.data());
        std::vector<Range> expected = before;
        // The taken piece at 0x9F000-0x9F0FF splits the kept RAM in two. For a handler in page
        // 0x9E000 the pieces are 0x1000 bytes below it and 0x9FC00 - 0x9F100 = 0xB00 bytes above
        // it.
        if (c.keptFrom != 0) {
            expected.push_back({c.keptFrom, 0x9F000 - c.keptFrom, kMemTypeDevice});
            expected.push_back({0x9F100, 0x9FC00 - 0x9F100, kMemTypeDevice});
        }
        // The new ranges were appended at the end, while the working map is in order of address.
        std::sort(expected.begin(), expected.end(), [](const Range& a, const Range& b) { return a.base < b.base; });
        EXPECT_EQ(rangesOf(memGetMap()), expected) << c.what;
        for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
            if (n->next != nullptr) EXPECT_EQ(n->next->prev, n) << c.what;
    }
}

// An entry counts by its start alone: the 2048 MB at 0xC0000000 reach past 4 GB yet are added
// whole, giving 48 + 2048 = 2096 MB below. The entry at 6 GB adds its 1024 MB to the total alone,
// 3120 MB. Sorting puts the reserved entry at 0xA0000000 second, hence the index 2 in the first
// line checked.
TEST_F(MemMap, ReportCountsRamThatStartsBelow4GbWhole) {
    bootMb2({{kMb2TagMemoryMap, mmapTag({{0x100000, 0x3000000, 1},
                                         {0xC0000000, 0x80000000, 1},
                                         {k4GiB + 0x80000000, 0x40000000, 1},
                                         {0xA0000000, 0x1000, 2}})}});
    ASSERT_EQ(memInit(), 0u);
    std::string text = serialText();
    EXPECT_NE(text.find(" 2 0x0000C0000000 - 0x00013FFFFFFF (0x000080000000) 0x01\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Available RAM total:      3120 MB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Available RAM below 4 GB: 2096 MB\n"), std::string::npos) << text;
}

TEST_F(MemMap, VgaWindowReportedAsRamStaysFree) {
    bootMb2({{kMb2TagMemoryMap, mmapTag({{0, 0xE0000, 1}, {0x100000, 0x7FE00000, 1}})}});
    ASSERT_EQ(memInit(), 0u);
    // No node covers the window, which means free; with kPcMap the same addresses are a firmware
    // range.
    EXPECT_EQ(memFindContaining(memGetMap(), 0xA0000, 0xA0001), nullptr);
    u64 base = 0;
    // Request and window are both 0x20000 bytes, so this succeeds only if no part of the VGA
    // window is taken.
    EXPECT_EQ(memReserveRange(0xA0000, 0xC0000, 0x20000, 0, 3, kMemBottomUp, &base), 0u);
}

TEST_F(MemMap, MemoryMapSourceFollowsTheConfiguration) {
    struct Case {
        u32 source;
        std::vector<Range> map;  // empty: no map
    } cases[] = {
        {0xFFFFFFFF, {{0, 0x9FC00, 1}}},  // lower 639 KB, upper 0
        {1, {{0x100000, 0x1000000, 1}}},
        {0, {{0x100000, 0x1000000, 1}}},
        {2, {}},  // the BIOS E820 map alone
        {3, {}},
    };
    // Gives the loader information both basic sizes and a memory map, so the registry value alone
    // decides which is used. The registry has to be released before regCreate and the value
    // written before the map is built. A failed ASSERT leaves just this lambda, which is why it
    // returns nothing.
    auto boot = [](u32 source) {
        SetUpFresh();
        ASSERT_TRUE(regCreate());
        ASSERT_GE(regWriteDword("/BIOS", "memory_map", source), 0);
        // Lower and upper memory in KB, as two 32-bit values: 639 KB is 0x9FC00 bytes, and the
        // upper size of 0 must not produce an entry.
        std::vector<u8> sizes = rawBytes(static_cast<u32>(639));
        appendRaw(&sizes, rawBytes(static_cast<u32>(0)));
        bootMb2({{kMb2TagBasicMemory, sizes}, {kMb2TagMemoryMap, mmapTag({{0x100000, 0x1000000, 1}})}});
    };
    for (const Case& c : cases) {
        boot(c.source);
        MemRange* list = memBuildBootMemoryMap();
        EXPECT_EQ(rangesOf(list), c.map) << c.source;
        // Source 2 has no BIOS hook to ask here, and that failure records an error. For source 3
        // the error is left unchecked, since memInit has to cope without one.
        if (c.source == 2) EXPECT_EQ(errGetLast(), kErrMemNoInformation);
        memFreeRangeList(list);
    }
    // Init memory without a map says so and fails, even when the source
    // recorded no error.
    boot(3);
    EXPECT_NE(memInit(), 0u);
    EXPECT_EQ(memGetBootMap(), nullptr);
    EXPECT_EQ(memGetMap(), nullptr);
    EXPECT_EQ(serialText(), "No memory information passed by bootloader.\n");
}

// Builds a new list on each call, so the cases below never share nodes that an earlier case has
// freed.
MemRange* testE820Map() { return makeList({{0, 0x9FC00, 1}, {0x100000, 0x2000000, 1}}); }

// Source 2 takes the BIOS map even if the loader has one. Source 0 prefers the loader's and falls
// back to the BIOS, while source 1 accepts the loader's alone and ends with no map.
TEST_F(MemMap, TheBiosE820MapServesWhenChosenOrWhenTheLoaderHasNone) {
    MemFirmwareHooks hooks{};
    hooks.biosE820Map = testE820Map;
    FirmwareHooksInstalled installed(hooks);
    const std::vector<Range> e820 = {{0, 0x9FC00, 1}, {0x100000, 0x2000000, 1}};
    const std::vector<Range> loader = {{0x100000, 0x1000000, 1}};
    struct Case {
        u32 source;
        bool loaderMap;
        std::vector<Range> map;
    } cases[] = {
        {2, true, e820},
        {0, false, e820},
        {0, true, loader},
        {1, false, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        memSetFirmwareHooks(&hooks);  // the fixture's power-on state has none
        ASSERT_TRUE(regCreate());
        ASSERT_GE(regWriteDword("/BIOS", "memory_map", c.source), 0);
        if (c.loaderMap) {
            bootMb2({{kMb2TagMemoryMap, mmapTag(loader)}});
        } else {
            // Little-endian, this is the pair lower 639, upper 0. The loader thus does pass basic
            // sizes, but neither source 0 nor source 1 may build a map from them.
            bootMb2({{kMb2TagBasicMemory, rawBytes(static_cast<u64>(639))}});
        }
        MemRange* list = memBuildBootMemoryMap();
        EXPECT_EQ(rangesOf(list), c.map) << c.source << " " << c.loaderMap;
        memFreeRangeList(list);
    }
}

// Returns the type of the entry that holds the address. The end handed back is exclusive, 0xF0000
// + 0x10000 = 0x100000, so 0x7FEFFFFF is the last byte of the upper RAM and 0x7FF00000 is already
// unlisted.
TEST_F(MemMap, BootRangeLookup) {
    memSetBootMap(makeList(kPcMap));
    u64 base = 0, end = 0;
    EXPECT_EQ(memFindBootRange(0xF8000, &base, &end), 2u);
    EXPECT_EQ(base, 0xF0000u);
    EXPECT_EQ(end, 0x100000u);
    EXPECT_EQ(memFindBootRange(0x9FC00, nullptr, nullptr), kBootMemNotListed);  // a gap
    EXPECT_EQ(memFindBootRange(0x7FF00000, nullptr, nullptr), kBootMemNotListed);
    EXPECT_EQ(memFindBootRange(0x7FEFFFFF, nullptr, nullptr), 1u);
}

// A type equal to an OS's APIC id opens the range to that OS with relation 1; 258 opens it to each
// OS with relation 2. 516 is 0x204: it opens entry 4 but leaves the relation at 0. Type 3 matches
// no id in the template, so its table exists with nothing open.
TEST_F(MemMap, AccessTablesPerType) {
    ASSERT_EQ(memBuildAccessTemplate(3, std::vector<u8>{0, 2, 4}.data()), 0u);
    struct Case {
        u32 type;
        bool hasTable;
        MemAccessEntry entries[3];
    } cases[] = {
        {2, true, {{0, 0, 0}, {2, 1, 7}, {4, 0, 0}}},
        {258, true, {{0, 2, 7}, {2, 2, 7}, {4, 2, 7}}},
        {259, true, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}},
        {260, true, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}},
        {516, true, {{0, 0, 0}, {2, 0, 0}, {4, 0, 7}}},
        {3, true, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}}},  // an APIC id without OS
        {255, false, {}},
        {256, false, {}},
        {257, false, {}},
        {261, false, {}},
        {262, false, {}},
        {768, false, {}},
    };
    for (const Case& c : cases) {
        MemAccessEntry* table = nullptr;
        // Having no table is not an error: the call still returns 0 and leaves a null pointer, so
        // both must be checked.
        ASSERT_EQ(memAccessTableForType(c.type, &table), 0u);
        ASSERT_EQ(table != nullptr, c.hasTable) << c.type;
        if (table == nullptr) continue;
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_EQ(table[i].apicId, c.entries[i].apicId) << c.type;
            EXPECT_EQ(table[i].relation, c.entries[i].relation) << c.type << " entry " << i;
            EXPECT_EQ(table[i].access, c.entries[i].access) << c.type << " entry " << i;
        }
        // Each table is an allocation of its own that belongs to the caller; once it hangs on a
        // node of the map, the test no longer frees it.
        free(table);
    }

    // Window tables: the named OS, every OS or none.
    for (u8 accessFor : {u8{2}, kMemAccessForEveryOs, kMemAccessForNoOs}) {
        MemAccessEntry* table = nullptr;
        ASSERT_EQ(memAccessTableFor(kMemTypeFirmware, accessFor, &table), 0u);
        ASSERT_NE(table, nullptr);
        for (u32 i = 0; i < 3; ++i) {
            // For kMemAccessForNoOs neither condition holds, as none of the ids 0, 2 and 4 equals
            // it, so each entry is expected closed.
            bool open = accessFor == kMemAccessForEveryOs || table[i].apicId == accessFor;
            EXPECT_EQ(table[i].access, open ? 7 : 0) << static_cast<int>(accessFor);
        }
        free(table);
    }
}

TEST_F(MemMap, InitAccessTablesAndSetOsAccess) {
    memSetMap(makeList(
        {{0, 0x1000, kMemTypeFirmware}, {0x1000, 0x1000, kMemTypeHypervisor}, {0xF0000, 0x10000, kMemTypeDevice}}));
    // Tables follow the order of the ids passed in, OS 0 then OS 2, so index 1 below is the entry
    // of OS 2.
    ASSERT_EQ(memInitAccessTables(2, kTestOsApicIds), 0u);
    EXPECT_EQ(memAccessEntryCount(), 2u);
    ASSERT_NE(memRangeAccessTable(0), nullptr);
    ASSERT_NE(memRangeAccessTable(0xF0000), nullptr);
    EXPECT_EQ(memRangeAccessTable(0x1000), nullptr);  // hypervisor memory has none

    memRangeAccessTable(0xF0000)[1].access = 0xF8;  // bits 3-7 belong to others
    // The middle flag is bit 1 and the other two are bits 0 and 2: true, false, true gives 5, and
    // with the preset 0xF8 kept the byte becomes 0xFD.
    EXPECT_EQ(memSetOsAccess(0xF0000, 2, true, false, true), 0u);
    EXPECT_EQ(memRangeAccessTable(0xF0000)[1].access, 0xFD);
    EXPECT_EQ(memSetOsAccess(0xF0000, 2, false, false, false), 0u);
    EXPECT_EQ(memRangeAccessTable(0xF0000)[1].access, 0xF8);
    // The entry of OS 0 in the same table must not change when access is set for OS 2.
    EXPECT_EQ(memRangeAccessTable(0xF0000)[0].access, 0);

    EXPECT_EQ(memSetOsAccess(0xF1000, 2, true, true, true), kErrMemInvalid);  // not a node's start
    EXPECT_EQ(memSetOsAccess(0x1000, 2, true, true, true), kErrMemInvalid);   // no table
    EXPECT_EQ(memSetOsAccess(0xF0000, 7, true, true, true), kErrMemInvalid);  // no such OS

    // 0 means no window: the device range was closed to OS 2 again just above. The search begins
    // above the given address, so passing the last result continues it.
    EXPECT_EQ(memFindOsWindow(2, 0), 0u);
    memSetOsAccess(0xF0000, 2, true, false, false);
    EXPECT_EQ(memFindOsWindow(2, 0), 0xF0000u);
    EXPECT_EQ(memFindOsWindow(2, 0xF0000), 0u);  // strictly above
    EXPECT_EQ(memFindOsWindow(0, 0), 0u);
}

// A working map with access tables for OS 0 and OS 2.
void workingMapWithTables(const std::vector<Range>& ranges) {
    // Drops the previous map before the template changes, as its tables were built for the old set
    // of OSes.
    memSetMap(nullptr);
    // Has to come before the loop: the tables made there take their entries from this template.
    memBuildAccessTemplate(2, kTestOsApicIds);
    MemRange* first = makeList(ranges);
    for (MemRange* n = first; n != nullptr; n = n->next) memAccessTableForType(n->type, &n->access);
    memSetMap(first);
}

// The view is in guest addresses, with an OS's own memory as type 1 and shared memory as type 2.
// Partial pages are left out: 0x1000800-0x10037FF shrinks to 0x1001000-0x1002FFF. The two
// neighbouring 1 MB ranges join and are then cut by the shared 64 KB, leaving 0x180000 bytes
// before it and 0x70000 behind it.
TEST_F(MemMap, GuestViewOfAnOs) {
    workingMapWithTables({{0x1000800, 0x3000, 0},
                          {0x2000000, 0x100000, 0},
                          {0x2100000, 0x100000, 0},
                          {0x3000000, 0x200000, 2},
                          {0x4000000, 0x10000, kMemTypeSharedAll}});
    nodeAt(0x4000000)->guestAddress = 0x2180000;  // shared, seen inside the OS's own range
    MemRange* view = memGetOsGuestView(0);
    EXPECT_EQ(rangesOf(view), (std::vector<Range>{{0x1001000, 0x2000, 1},
                                                  {0x2000000, 0x180000, 1},
                                                  {0x2180000, 0x10000, 2},
                                                  {0x2190000, 0x70000, 1}}));
    memFreeRangeList(view);
    view = memGetOsGuestView(2);
    EXPECT_EQ(rangesOf(view), (std::vector<Range>{{0x2180000, 0x10000, 2}, {0x3000000, 0x200000, 1}}));
    memFreeRangeList(view);
    EXPECT_EQ(memGetOsGuestView(0xFF), nullptr);
    EXPECT_EQ(memGetOsGuestView(4), nullptr);  // no such OS: empty
}

// The OS's range at 0xF8000000 has no entry of its own, because it lies inside the fixed window at
// 0xF0000000. The last window begins one byte below a 2 MB boundary, so that base + size is
// exactly 2^64 - 1 and does not wrap to 0.
TEST_F(MemMap, RangeListOfAnOsHasTheFixedWindows) {
    workingMapWithTables({{0x100000, 0x1000, 0}, {0xF8000000, 0x1000, 0}, {k4GiB, 0x1000, 2}, {0x200000, 0x1000, 258}});
    MemRange* list = memGetOsRangeList(0);
    EXPECT_EQ(rangesOf(list), (std::vector<Range>{{0x100000, 0x1000, 1},
                                                  {0x200000, 0x1000, 2},
                                                  {0xF0000000, 0x10000000, kMemTypeUnlisted},
                                                  {0xFFFFFFFFFFDFFFFFull, 0x200000, kMemTypeUnlisted}}));
    memFreeRangeList(list);
}

// The limit is the last address counted, not an end. Of the range at 0xFFE00000, 0x200000 bytes
// lie at or below 0xFFFFFFFF; with the 0x1000 at 0x1000 that makes 0x201000. A limit of 0x1800
// gives 0x1800 - 0x1000 + 1 = 0x801.
TEST_F(MemMap, BytesOfATypeBelowALimit) {
    MemRange* list = makeList(
        {{0xFFE00000, 0x400000, 3}, {0x1000, 0x1000, 3}, {0x2000, 0x1000, 4}, {k4GiB, 0x1000, 3}});
    EXPECT_EQ(memFindRangeInList(list, 3, 0xFFFFFFFF), 0x201000u);
    EXPECT_EQ(memFindRangeInList(list, 4, 0xFFFFFFFF), 0x1000u);
    EXPECT_EQ(memFindRangeInList(list, 3, 0x1800), 0x801u);
    memFreeRangeList(list);
}

TEST_F(MemMap, ListPrimitives) {
    MemRange* list = makeList({{0x1000, 0x1000, 1}});
    MemRange* front = memNewRangeNode(0, 0x1000, 1);
    EXPECT_EQ(memInsertBefore(list, front), front);
    // Without a list to insert into the call reports null, and front stays linked as before; the
    // checks below go on using it.
    EXPECT_EQ(memInsertBefore(nullptr, front), nullptr);
    // Unlike the normalisation, which leaves touching entries of one type apart, this joins them
    // into the first node.
    EXPECT_EQ(memMergeAdjacent(front), front);
    EXPECT_EQ(rangesOf(front), (std::vector<Range>{{0, 0x2000, 1}}));
    MemRange* copy = memCopyMap(front);
    EXPECT_EQ(rangesOf(copy), rangesOf(front));
    // The end is exclusive, so 0x2000 still fits a node of 0x2000 bytes and 0x2001 does not. An
    // empty range is contained in nothing.
    EXPECT_EQ(memFindContaining(front, 0x800, 0x2000), front);
    EXPECT_EQ(memFindContaining(front, 0x800, 0x2001), nullptr);
    EXPECT_EQ(memFindContaining(front, 0x800, 0x800), nullptr);
    // Unlinking the only node leaves an empty list, hence null.
    EXPECT_EQ(memRangeUnlink(copy), nullptr);
    memFreeRangeList(front);
    EXPECT_EQ(memAlignUp(0x1001, 0x1000), 0x2000u);
    EXPECT_EQ(memRoundDownPage(0x1FFF), 0x1000u);
    EXPECT_EQ(memPageSize(), 4096u);
}

// The lock word holds the remaining budget in its upper 16 bits, 0x2710 = 10000 at the start, and
// the holder's number in the lower ones. A waiter uses up the holder's budget and then takes the
// lock with a full budget of its own.
TEST_F(MemMap, MapLockIsTakenOverAfterItsBudget) {
    cpuSetTscFrequency(1000);  // one tick per microsecond
    memRangeLockAcquire(3);
    EXPECT_EQ(memRangeLock, (0x2710u << 16) | 3);
    memRangeLockRelease(4);  // not the holder: stays
    EXPECT_EQ(memRangeLock, (0x2710u << 16) | 3);
    u64 before = sim().tsc;
    memRangeLockAcquire(1);  // the holder never lets go
    EXPECT_EQ(memRangeLock, (0x2710u << 16) | 1);
    // The wait must last at least ten ticks for each unit of the budget, 100000 ticks or 0.1 s at
    // this frequency, so that a slow holder is not overtaken early.
    EXPECT_GE(sim().tsc - before, 10000u * 10);
    memRangeLockRelease(1);
    EXPECT_EQ(memRangeLock, kLockFree);
    // The frequency outlives the test, so it is set back to 0 for those that follow.
    cpuSetTscFrequency(0);
}

}  // namespace
