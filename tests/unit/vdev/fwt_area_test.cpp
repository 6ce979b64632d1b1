// The firmware-table area of an EFI-booted OS: its allocator at the edges of
// the area and of the 32-bit space, the RSDP, SMBIOS and parameter block it
// leaves in guest memory, the private SMBIOS copy of a host table, and the
// low page whose only content is the firmware's INT 10h vector.
#include "vdev/fwt_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/interrupts.h"
#include "kernel/error.h"
#include "tests/sim/sim_machine.h"
#include "vdev/fwt_mmio_page.h"
#include "vdev/fwt_smbios.h"
#include "vdev/vdev_machine.h"

namespace {

// The window runs from 0x1000000 to 0x1800000, and the area at 0x1400000 with 0x400000 bytes ends
// exactly where the window ends. The parameter block and the SMBIOS region lie in the window below
// the area, so none of the three overlap at their default places. The two host addresses are below
// 1 MB, outside the window, so the guest view does not cover them.
constexpr u32 kGuestBase = 0x1000000;
constexpr u32 kGuestSize = 0x800000;
constexpr u32 kAreaBase = 0x1400000;
constexpr u32 kAreaSize = 0x400000;
constexpr u32 kSmbiosRegion = 0x1200000;
constexpr u32 kParams = 0x1100000;
constexpr u64 kHostEntry = 0xF0010;
constexpr u32 kHostTable = 0xE0000;

// Adds the bytes modulo 256. A region whose checksum byte is right sums to 0, which is how the
// SMBIOS tests use it.
u8 sum(const u8* p, u32 n) {
    u8 s = 0;
    for (u32 i = 0; i < n; ++i) s = static_cast<u8>(s + p[i]);
    return s;
}

// A host structure table: type 1 with two strings, type 4 without, and the
// end structure; then bytes that must not be copied.
std::vector<u8> hostTable() {
    // The second byte is the length of the formatted part, 8 here, and the last four bytes hold
    // string numbers 1 and 2 and two zeros. The strings start right after those 8 bytes.
    std::vector<u8> t = {1, 8, 0x01, 0x00, 1, 2, 0, 0};
    for (char c : std::string("Maker")) t.push_back(static_cast<u8>(c));
    t.push_back(0);
    for (char c : std::string("Board")) t.push_back(static_cast<u8>(c));
    t.push_back(0);
    // The second zero ends the string set. Without it a walker would take the next structure's
    // bytes for another string.
    t.push_back(0);
    // Length 6 covers the first six bytes. The last two are the double zero that a structure
    // without strings still needs. The whole table comes to 21 + 8 + 6 = 35 bytes.
    const u8 cpu[] = {4, 6, 0x02, 0x00, 0, 0, 0, 0};
    t.insert(t.end(), cpu, cpu + sizeof(cpu));
    const u8 end[] = {127, 4, 0x03, 0x00, 0, 0};
    t.insert(t.end(), end, end + sizeof(end));
    return t;
}

// Puts an entry point and its table where the code under test looks for the host's. The entry
// claims 16 bytes more than the table has, so a copy that trusted tableLength would take 51 bytes
// instead of 35.
void writeHostSmbios(const std::vector<u8>& table) {
    SmbiosEntryPoint ep{};
    ep.anchor = kSmbiosAnchor;
    ep.length = 0x1F;
    ep.major = 2;
    ep.minor = 8;
    memcpy(ep.intermediateAnchor, "_DMI_", 5);
    ep.tableLength = static_cast<u16>(table.size() + 16);  // firmware rounds up
    ep.tableAddress = kHostTable;
    ep.structureCount = 3;
    // Deliberately wrong sums: the copy recomputes them.
    ep.checksum = 0x55;
    ep.intermediateChecksum = 0x66;
    sim().writeBytes(kHostEntry, &ep, sizeof(ep));
    sim().writeBytes(kHostTable, table.data(), table.size());
    // These 16 bytes fill exactly the surplus the entry claims. The nonzero ones come first, so
    // copying past the end structure would show.
    const u8 junk[16] = {0xEE, 0xEE, 0xEE, 0xEE};
    sim().writeBytes(kHostTable + table.size(), junk, sizeof(junk));
}

class FwtAreaTest : public ::testing::Test {
protected:
    // The simulated machine and the last error are shared state, so both are cleared before the
    // guest view is built. The single window maps guest addresses to equal machine addresses,
    // which lets the tests read guest memory through sim() at the same numbers.
    void SetUp() override {
        sim().reset();
        errReset();
        gmInit(&gm, nullptr);
        ASSERT_EQ(gmAddWindow(&gm, kGuestBase, kGuestBase, kGuestSize), 0u);
    }

    // Starts from a value-initialised configuration, so a test that wants a table builder, an
    // SMBIOS region or stage inputs sets them itself. The configuration keeps a pointer to the
    // fixture's gm.
    FwtAreaConfig config(u32 areaBase = kAreaBase, u32 areaSize = kAreaSize) {
        FwtAreaConfig c{};
        c.memory = &gm;
        c.areaBase = areaBase;
        c.areaSize = areaSize;
        c.stageParams = kParams;
        return c;
    }
    // Reads the block straight from simulated memory, not through the guest view. After a reset
    // with no block written the fields read as 0, and the failure tests rely on that.
    EfiStageParams params() {
        EfiStageParams p;
        sim().readBytes(kParams, &p, sizeof(p));
        return p;
    }
    std::vector<u8> guest(u64 at, u32 n) {
        std::vector<u8> v(n);
        sim().readBytes(at, v.data(), n);
        return v;
    }

    GuestMemory gm;
};

// ---- The allocator ------------------------------------------------------------------------

TEST_F(FwtAreaTest, AllocatorEdges) {
    // The steps of a case run in order on one area, so the cursor left by one step is the start of
    // the next.
    struct Step {
        u64 size;
        u32 alignment;
        u32 expect;  // 0: refused
    };
    // The cursor is compared as 64 bits because an area filled up to 4 GB ends at 0x100000000,
    // which a u32 would turn into 0.
    struct Case {
        const char* name;
        u32 base, size;
        std::vector<Step> steps;
        u64 cursorAfter;
    };
    // In the third case the cursor at base + 4 rounds up to base + 8, and 36 more bytes give base
    // + 44. In the fourth, base + 1 rounds up to base + 0x1000, the end, so not even one byte
    // fits. The size ~0 - 2 added to the base wraps to base - 3, which a plain comparison with the
    // end would accept. A refused step leaves the cursor where it was, padding included.
    const Case cases[] = {
        {"ends exactly at the end", kAreaBase, 0x1000, {{0x1000, 1, kAreaBase}}, kAreaBase + 0x1000},
        {"one byte more is refused", kAreaBase, 0x1000, {{0x1001, 1, 0}}, kAreaBase},
        {"36 at 8 after a cursor ending in 4",
         kAreaBase,
         0x1000,
         {{4, 1, kAreaBase}, {36, 8, kAreaBase + 8}},
         kAreaBase + 44},
        {"alignment past the end", kAreaBase, 0x1000, {{1, 1, kAreaBase}, {1, 0x1000, 0}}, kAreaBase + 1},
        {"a size that wraps 64 bits", kAreaBase, 0x1000, {{~0ull - 2, 1, 0}}, kAreaBase},
        {"an area at the top of 4 GB",
         0xFFFFF000,
         0x1000,
         {{0xFF0, 16, 0xFFFFF000}, {0x10, 16, 0xFFFFFFF0}, {1, 1, 0}},
         0x100000000ull},
        {"an area that would cross 4 GB is empty", 0xFFFFF000, 0x2000, {{1, 1, 0}}, 0xFFFFF000},
        {"alignment 0 and 3 are refused", kAreaBase, 0x1000, {{4, 0, 0}, {4, 3, 0}}, kAreaBase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FwtArea area;
        fwtAreaInit(&area, config(c.base, c.size));
        for (const Step& s : c.steps) {
            // Clears the record before the step, so a refusal must write its own and cannot pass
            // on one left by an earlier step.
            errReset();
            EXPECT_EQ(area.alloc(s.size, s.alignment), s.expect);
            if (s.expect == 0) {
                ErrRecord record;
                errCopyLast(&record);
                EXPECT_EQ(record.code, kErrFwtArea);
                EXPECT_EQ(record.detail[1], s.alignment);
            }
        }
        EXPECT_EQ(area.cursor, c.cursorAfter);
    }
}

// After 0x20 bytes the cursor is already 16-aligned, and 0x20 + 0xF0 = 0x110 exceeds the
// 0x100-byte area. The record must hold the cursor from before the refused request. The call goes
// through allocNvs, so both allocation calls are seen to share one cursor and one end.
TEST_F(FwtAreaTest, RefusalRecordsSizeAlignmentCursorAndEnd) {
    FwtArea area;
    fwtAreaInit(&area, config(kAreaBase, 0x100));
    ASSERT_EQ(area.alloc(0x20, 1), kAreaBase);
    EXPECT_EQ(area.allocNvs(0xF0, 16), 0u);
    ErrRecord record;
    errCopyLast(&record);
    EXPECT_EQ(record.code, kErrFwtArea);
    EXPECT_EQ(record.detail[0], 0xF0u);
    EXPECT_EQ(record.detail[1], 16u);
    EXPECT_EQ(record.detail[2], kAreaBase + 0x20);
    EXPECT_EQ(record.detail[3], kAreaBase + 0x100);
}

TEST_F(FwtAreaTest, WritesOnlyWhatWasHandedOutAndOnlyThroughTheOsView) {
    FwtArea area;
    fwtAreaInit(&area, config());
    u32 at = area.alloc(16, 16);
    // One byte longer than the allocation, so the 17-byte write below has a valid source and is
    // refused for its destination alone.
    const u8 bytes[17] = {1, 2, 3};
    EXPECT_EQ(area.write(at, bytes, 16), 0u);
    EXPECT_EQ(guest(at, 3), (std::vector<u8>{1, 2, 3}));
    // The area has 4 MB left at this point. The limit for a write is the cursor, not the area's
    // end.
    EXPECT_NE(area.write(at, bytes, 17), 0u) << "past the cursor";
    EXPECT_NE(area.write(at - 1, bytes, 1), 0u) << "below the area";

    // An area the OS's view does not hold: the allocation succeeds, the
    // write is refused and nothing reaches memory.
    FwtArea outside;
    // 0x3000000 lies past the window's end at 0x1800000. Allocation does not consult the guest
    // view, so the missing mapping first shows at the write.
    fwtAreaInit(&outside, config(0x3000000, 0x1000));
    u32 o = outside.alloc(16, 1);
    ASSERT_EQ(o, 0x3000000u);
    EXPECT_EQ(outside.write(o, bytes, 16), kErrGuestAddress);
    EXPECT_EQ(guest(o, 1), (std::vector<u8>{0}));
}

// ---- SMBIOS -----------------------------------------------------------------------------

TEST_F(FwtAreaTest, SmbiosCopyIsPrivateAndSealed) {
    std::vector<u8> table = hostTable();
    writeHostSmbios(table);
    FwtSmbios smbios;
    ASSERT_EQ(fwtSmbiosInit(&smbios, kHostEntry), 0u);
    ASSERT_TRUE(fwtSmbiosPresent(&smbios));
    EXPECT_EQ(smbios.hostTable, kHostTable);
    EXPECT_EQ(smbios.tableLength, table.size()) << "walked to the end structure, not the entry's rounded length";
    EXPECT_EQ(std::vector<u8>(smbios.tableCopy, smbios.tableCopy + smbios.tableLength), table);
    SmbiosEntryPoint copy;
    memcpy(&copy, smbios.entryCopy, sizeof(copy));
    // The copied entry must point at the private table, not at kHostTable. The field is 32 bits
    // wide, so the comparison takes the low 32 bits of the pointer.
    EXPECT_EQ(copy.tableAddress, static_cast<u32>(reinterpret_cast<uintptr_t>(smbios.tableCopy)));
    // The first sum covers the whole 0x1F-byte entry, the second its last 15 bytes from the
    // intermediate anchor at 0x10. The host entry carried 0x55 and 0x66, so zero sums show that
    // both were recomputed.
    EXPECT_EQ(sum(smbios.entryCopy, 0x1F), 0);
    EXPECT_EQ(sum(smbios.entryCopy + 0x10, 15), 0);

    // An entry address of 0 means the host has no SMBIOS. That is success with nothing present,
    // not an error.
    FwtSmbios none;
    EXPECT_EQ(fwtSmbiosInit(&none, 0), 0u);
    EXPECT_FALSE(fwtSmbiosPresent(&none));
}

TEST_F(FwtAreaTest, SmbiosPlacedInItsRegionWithTheTableMoved) {
    std::vector<u8> table = hostTable();
    writeHostSmbios(table);
    FwtSmbios smbios;
    // The private copy is made once, before the loop. Each case then resets the simulated memory,
    // so the host's table is gone and what reaches the guest has to come from the copy.
    ASSERT_EQ(fwtSmbiosInit(&smbios, kHostEntry), 0u);
    // The table goes one page into the region, and the region must be larger than the page plus
    // the table. With 35 bytes, 4096 + 35 = 4131 is refused and 4132 is accepted.
    const u32 fits = static_cast<u32>(table.size()) + 0x1000 + 1;
    const u32 exact = static_cast<u32>(table.size()) + 0x1000;
    struct Case {
        const char* name;
        u32 base, size;
        bool host;
        bool copied;
    };
    const Case cases[] = {
        {"fits", kSmbiosRegion, 0x2000, true, true},
        {"one byte to spare", kSmbiosRegion, fits, true, true},
        {"length plus a page equals the region", kSmbiosRegion, exact, true, false},
        {"no region", 0, 0, true, false},
        {"no host SMBIOS", kSmbiosRegion, 0x2000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().reset();
        FwtAreaConfig cfg = config();
        cfg.smbiosBase = c.base;
        cfg.smbiosSize = c.size;
        // Left without a call to fwtSmbiosInit, so its default state must already count as no
        // SMBIOS.
        FwtSmbios empty;
        cfg.smbios = c.host ? &smbios : &empty;
        FwtArea area;
        fwtAreaInit(&area, cfg);
        ASSERT_EQ(fwtAreaPopulate(&area), 0u);
        EfiStageParams p = params();
        // A skipped copy is no failure: populate still returned 0 above. The block then reports
        // neither base nor size, and the start of the region stays untouched.
        if (!c.copied) {
            EXPECT_EQ(p.smbiosBase, 0u);
            EXPECT_EQ(p.smbiosSize, 0u);
            EXPECT_EQ(guest(kSmbiosRegion, 4), (std::vector<u8>(4, 0)));
            continue;
        }
        EXPECT_EQ(p.smbiosBase, c.base);
        EXPECT_EQ(p.smbiosSize, c.size);
        // The memcpy below takes sizeof(ep) bytes out of this 0x1F-byte vector, so the struct must
        // not grow beyond that size.
        std::vector<u8> entry = guest(c.base, 0x1F);
        SmbiosEntryPoint ep;
        memcpy(&ep, entry.data(), sizeof(ep));
        EXPECT_EQ(ep.anchor, kSmbiosAnchor);
        EXPECT_EQ(ep.tableAddress, c.base + 0x1000);
        // The table address lies inside both summed ranges, so moving the table means sealing the
        // intermediate sum and then the whole entry again.
        EXPECT_EQ(sum(entry.data(), 0x1F), 0);
        EXPECT_EQ(sum(entry.data() + 0x10, 15), 0);
        EXPECT_EQ(guest(c.base + 0x1000, static_cast<u32>(table.size())), table);
    }
}

// ---- Populate and the parameter block -----------------------------------------------------

struct FakeBuilder {
    // 36 bytes is the size of an ACPI 2.0 RSDP. build hands out a pointer to this array, so the
    // builder has to outlive the populate call.
    u8 rsdp[36];
    u32 tableAt = 0;
    u32 error = 0;
    static u32 build(void* context, FwtAllocator* area, const u8** rsdp, u32* length) {
        FakeBuilder* b = static_cast<FakeBuilder*>(context);
        // Returns before touching the area, so a failing build leaves no allocation behind.
        if (b->error != 0) return b->error;
        // A 0x44-byte table, then the RSDP at the next multiple of 8.
        b->tableAt = area->alloc(0x44, 16);
        const u8 table[0x44] = {'A', 'P', 'I', 'C'};
        // A refused write gives 99, a value the tests expect nowhere, so it cannot pass for
        // success or for the error a test injects.
        if (area->write(b->tableAt, table, sizeof(table)) != 0) return 99;
        *rsdp = b->rsdp;
        *length = sizeof(b->rsdp);
        return 0;
    }
};

TEST_F(FwtAreaTest, PopulateLeavesRsdpAndParameterBlock) {
    FakeBuilder builder;
    // The bytes run from 0xA0 to 0xC3 with no repeats, so a shifted or shortened copy fails the
    // comparison.
    for (u32 i = 0; i < 36; ++i) builder.rsdp[i] = static_cast<u8>(0xA0 + i);
    std::vector<EfiStageMemoryEntry> ranges(200);
    // Base, length and flags all depend on the index, so an entry taken from the wrong place can
    // be told apart. 200 entries are more than the block holds.
    for (u32 i = 0; i < 200; ++i) ranges[i] = {0x100000ull * i, 0x1000ull + i, 1, i};
    const u32 located[5] = {0x80, 2, 0x1234, 0, 7};
    FwtAreaConfig cfg = config();
    cfg.buildTables = &FakeBuilder::build;
    cfg.buildContext = &builder;
    cfg.stage.pageTableBase = 0x1010000;
    cfg.stage.descriptorRegionBase = 0x1600000;
    cfg.stage.osImageEntry = 0x1020304;
    cfg.stage.tscKhz = 2000000;
    cfg.stage.logThreshold = 4;
    cfg.stage.locatedFile = located;
    cfg.stage.memory = ranges.data();
    cfg.stage.memoryCount = 200;
    FwtArea area;
    fwtAreaInit(&area, cfg);
    ASSERT_EQ(fwtAreaPopulate(&area), 0u);

    EXPECT_EQ(area.rsdp, kAreaBase + 0x48) << "the RSDP follows the table at 8-byte alignment";
    EXPECT_EQ(guest(area.rsdp, 36), std::vector<u8>(builder.rsdp, builder.rsdp + 36));
    EfiStageParams p = params();
    EXPECT_EQ(p.blockSize, 0xC88u);
    EXPECT_EQ(p.pageTableBase, 0x1010000u);
    EXPECT_EQ(p.pageTableSize, 0x7000u);
    EXPECT_EQ(p.descriptorRegionBase, 0x1600000u);
    EXPECT_EQ(p.descriptorRegionSize, 0x200000u);
    EXPECT_EQ(p.osImageEntry, 0x1020304u);
    EXPECT_EQ(p.areaBase, kAreaBase);
    // The table takes 0x44 bytes, rounding to 8 gives 0x48, and the 36-byte RSDP brings the use to
    // 0x6C.
    EXPECT_EQ(p.areaUsed, 0x48u + 36u);
    EXPECT_EQ(p.rsdp, area.rsdp);
    EXPECT_EQ(p.tscKhz, 2000000u);
    EXPECT_EQ(p.logThreshold, 4u);
    EXPECT_EQ(p.locatedFile[0], 0x80u);
    EXPECT_EQ(p.locatedFile[2], 0x1234u);
    EXPECT_EQ(p.locatedFile[4], 7u);
    // The list is cut to the block's 128 entries without an error. The first 128 are kept, so the
    // last one shown is index 127.
    EXPECT_EQ(p.memoryEntryCount, 128u);
    EXPECT_EQ(p.memory[127].base, 0x100000ull * 127);
    EXPECT_EQ(p.memory[127].flags, 127u);

    // A second start changes nothing.
    u32 cursor = area.cursor;
    // The builder is still configured, so running it again would allocate a second table and move
    // the cursor.
    EXPECT_EQ(fwtAreaPopulate(&area), 0u);
    EXPECT_EQ(area.cursor, cursor);
}

// Copies the raw text field by its byte offset in the struct, zeros included, so a comparison sees
// the whole field and not just the part before the terminator. chars must not exceed
// kEfiStageOptionsChars.
std::u16string optionsText(const EfiStageOptions& o, u32 chars) {
    std::u16string text(chars, u'\0');
    memcpy(&text[0], reinterpret_cast<const u8*>(&o) + offsetof(EfiStageOptions, text), chars * 2);
    return text;
}

// The OS's bootline becomes the application's load options behind the
// block, as firmware gives a boot option's arguments: UCS-2, zero-ended.
TEST(FwtStageOptions, BootlineBecomesUcs2LoadOptionsWithinTheirBound) {
    const std::string longLine(600, 'a');
    // The length is given apart from the string because the function takes a pointer and a count.
    // The case with a zero byte needs the std::string constructor with a length, or the string
    // would already end at "ab".
    const struct {
        const char* what;
        std::string bootline;
        u32 length;
        std::string text;  // the options' text, "" for none
    } cases[] = {
        {"a bootline", "console=ttyS1 quick", 19, "console=ttyS1 quick"},
        {"its trailing blanks left out", "tst=1 \t ", 9, "tst=1"},
        {"up to a zero byte", std::string("ab\0cd", 5), 5, "ab"},
        {"only its length", "abcdef", 3, "abc"},
        {"no bootline", "", 0, ""},
        {"only blanks", "   ", 3, ""},
        {"cut to the options' room", longLine, 600, longLine.substr(0, kEfiStageOptionsChars - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EfiStageOptions o;
        // Fills the struct with nonzero bytes, so text units the function fails to clear show up
        // in the comparison.
        memset(&o, 0xEE, sizeof o);
        fwtFillStageOptions(&o, c.bootline.data(), c.length);
        // The size is in bytes and counts the terminator: 19 characters give 2 * 20 = 40. An empty
        // text gives 0, not the 2 bytes of a lone terminator.
        EXPECT_EQ(o.size, c.text.empty() ? 0u : 2 * (c.text.size() + 1));
        std::u16string expect(c.text.begin(), c.text.end());
        expect.resize(kEfiStageOptionsChars, u'\0');
        EXPECT_EQ(optionsText(o, kEfiStageOptionsChars), expect);
    }
    EfiStageOptions o;
    // A null bootline counts as none even with a length of 40, so the pointer has to be checked
    // before the length is used.
    fwtFillStageOptions(&o, nullptr, 40);
    EXPECT_EQ(o.size, 0u);
}

TEST_F(FwtAreaTest, PopulatePutsTheLoadOptionsBehindTheBlock) {
    // Stale bytes are put where the options will go, so the zeros expected after the text must
    // really be written to guest memory.
    const std::vector<u8> stale(sizeof(EfiStageOptions), 0x5A);
    sim().writeBytes(kParams + kEfiStageOptionsOffset, stale.data(), stale.size());
    const char line[] = "tests=3 ";
    FwtAreaConfig cfg = config();
    cfg.stage.bootline = line;
    // Eight characters without the C terminator. The trailing blank is dropped, so seven remain
    // and the size is 2 * (7 + 1) = 16.
    cfg.stage.bootlineLength = sizeof line - 1;
    FwtArea area;
    fwtAreaInit(&area, cfg);
    ASSERT_EQ(fwtAreaPopulate(&area), 0u);
    EfiStageOptions o;
    sim().readBytes(kParams + kEfiStageOptionsOffset, &o, sizeof o);
    EXPECT_EQ(o.size, 16u);
    std::u16string expect(u"tests=3");
    expect.resize(kEfiStageOptionsChars, u'\0');
    EXPECT_EQ(optionsText(o, kEfiStageOptionsChars), expect) << "zero-ended, the rest cleared";
}

TEST_F(FwtAreaTest, PopulateReportsTheBuilderError) {
    FakeBuilder builder;
    // An arbitrary nonzero code that has to come back unchanged from fwtAreaPopulate.
    builder.error = 138;
    FwtAreaConfig cfg = config();
    cfg.buildTables = &FakeBuilder::build;
    cfg.buildContext = &builder;
    FwtArea area;
    fwtAreaInit(&area, cfg);
    EXPECT_EQ(fwtAreaPopulate(&area), 138u);
    EXPECT_EQ(params().blockSize, 0u) << "no parameter block for a failed build";
}

TEST_F(FwtAreaTest, StartDelegatePopulatesOrStopsTheOs) {
    struct Case {
        u32 buildError;
        u32 stops;
        u32 blockSize;
    };
    const Case cases[] = {{0, 0, 0xC88}, {138, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buildError);
        // Clears the block the first case wrote. Otherwise the failing case would find its
        // blockSize still in memory.
        sim().reset();
        // Static, so the lambda can count without a capture. It keeps its value between cases and
        // is therefore set to 0 for each.
        static u32 stops;
        stops = 0;
        VdevMachine machine;
        machine.hooks.stopOs = [](VdevMachine*) { ++stops; };
        FakeBuilder builder;
        builder.error = c.buildError;
        FwtAreaConfig cfg = config();
        cfg.buildTables = &FakeBuilder::build;
        cfg.buildContext = &builder;
        FwtArea area;
        fwtAreaInit(&area, cfg);
        // The area itself is the delegate's context, and firing the event runs FwtArea::start on
        // it. A failed build can show there only as a call to stopOs, once per failure.
        ASSERT_NE(dlgRegister(&machine.startEvent, &area, &FwtArea::start), nullptr);
        machine.startEvent.fire(&machine);
        EXPECT_EQ(stops, c.stops);
        EXPECT_EQ(params().blockSize, c.blockSize);
    }
}

TEST_F(FwtAreaTest, FramebufferAndVideoBiosFlag) {
    struct Case {
        const char* name;
        bool graphics;
        u64 fb;
        u32 width, pitch;
        bool reset;
        u32 mode;
        bool fbShown;
        u32 videoFlag;
    };
    // The framebuffer and the video BIOS flag are decided separately: an unusable framebuffer
    // still leaves the flag at 1. A pitch of 4092 bytes holds 1023 pixels of 4 bytes, one too few
    // for a width of 1024. Mode 1 sets the flag unless the GPU was reset, mode 2 clears it, and
    // mode 3 keeps it after a reset.
    const Case cases[] = {
        {"graphics off", false, 0x80000000, 1024, 4096, false, 1, false, 0},
        {"usable framebuffer", true, 0x80000000, 1024, 4096, false, 1, true, 1},
        {"below 1 MB", true, 0xA0000, 1024, 4096, false, 1, false, 1},
        {"pitch narrower than the width", true, 0x80000000, 1024, 4092, false, 1, false, 1},
        {"mode 2 keeps off the video BIOS", true, 0x80000000, 1024, 4096, false, 2, true, 0},
        {"after a GPU reset only mode 3 uses it", true, 0x80000000, 1024, 4096, true, 1, true, 0},
        {"after a GPU reset, mode 3", true, 0x80000000, 1024, 4096, true, 3, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FwtStageInputs in{};
        in.graphicsEnable = c.graphics;
        in.fbAddress = c.fb;
        in.fbWidth = c.width;
        in.fbHeight = 768;
        in.fbPitch = c.pitch;
        in.gpuWasReset = c.reset;
        in.videoBiosMode = c.mode;
        // Left uninitialised, so the fields checked below, including the zeros for a hidden
        // framebuffer, must be written by the fill itself.
        EfiStageParams p;
        fwtFillStageParams(&p, &in, kAreaBase, 0, 0, 0, 0);
        EXPECT_EQ(p.fbAddress, c.fbShown ? c.fb : 0);
        EXPECT_EQ(p.fbWidth, c.fbShown ? c.width : 0);
        // The pitch comes in as bytes and leaves as pixels: 4096 / 4 = 1024.
        EXPECT_EQ(p.fbPixelsPerLine, c.fbShown ? c.pitch / 4 : 0);
        EXPECT_EQ(p.useVideoBios, c.videoFlag);
    }
}

// ---- The low page ---------------------------------------------------------------------------

TEST_F(FwtAreaTest, LowPageShowsOnlyTheFirmwareVideoVector) {
    // The vector for INT 10h sits at 0x10 * 4 = 0x40, offset first and then segment, so this value
    // means C000:1234.
    const u32 vector = 0xC0001234;
    sim().writeBytes(0x40, &vector, 4);
    // A second nonzero vector, for INT 8 at 0x20. It is real memory content that the page has to
    // hide.
    const u32 other = 0xF000FF53;
    sim().writeBytes(0x20, &other, 4);
    intSaveIvt();

    FwtMmioPage page;
    ASSERT_TRUE(fwtMmioPageInit(&page, nullptr));
    EXPECT_EQ(page.unclaimedMode, 0u);
    struct Case {
        u32 address, size;
        u64 expect;
    };
    // Two bytes at 0x42 give the segment half, 0xC000. Eight bytes at 0x40 also cover the next
    // vector, which reads as 0. The read at 0xFFE runs over the page's end and the one at 0x1000
    // starts behind it; both give 0 and still report success.
    const Case cases[] = {
        {0x40, 4, vector}, {0x42, 2, 0xC000}, {0x40, 8, vector}, {0x20, 4, 0},
        {0xFFC, 4, 0},     {0xFFE, 4, 0},     {0x1000, 1, 0},
    };
    for (const Case& c : cases) {
        u64 value = ~0ull;
        EXPECT_TRUE(page.read(c.address, 0, c.size, &value));
        // Compares just the bytes that were asked for, since value starts as all ones. Size 8 has
        // its own branch because shifting a 64-bit value by 64 is undefined.
        u64 mask = c.size == 8 ? ~0ull : (1ull << (8 * c.size)) - 1;
        EXPECT_EQ(value & mask, c.expect) << std::hex << c.address << " size " << c.size;
    }
    u32 junk = 0x11223344;
    // The write is claimed, so it returns true, but its data is dropped.
    EXPECT_TRUE(page.write(0x40, 0, 4, &junk));
    u32 after = 0;
    page.read(0x40, 0, 4, &after);
    EXPECT_EQ(after, vector) << "a guest write changes nothing";
}

}  // namespace
