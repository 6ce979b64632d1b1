// Guest page-table walks in the four formats, through the OS's checked
// memory, and the format conversions of hypervisor-built structures.
#include "emu/gmmu_walker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/unit/emu/emu_fixture.h"

namespace {

// Tables of the three guest structures (physical addresses).
constexpr u64 kDir2 = 0x10000, kTable2 = 0x11000;
// Each format gets its own tables, but all of them map linear pages 1, 2 and 3 to the same frames,
// so one access can be repeated in every format with the same expected result.
constexpr u64 kPdpt = 0x20000, kPaePd = 0x21000, kPaePt = 0x22000;
constexpr u64 kPml4 = 0x23000, kLmPdpt = 0x24000, kLmPd = 0x25000, kLmPt = 0x26000;
// Frame A ends at 0x30FFF and frame B starts at 0x52000, so an access crossing from page 1 to page
// 2 lands in the wrong place if only its first byte is translated.
constexpr u64 kFrameA = 0x30000, kFrameB = 0x52000;  // not adjacent
constexpr u64 kBeyond = 0x2000000;                   // past the OS's memory

struct Vectors {
    u32 count = 0, vector = 0, code = 0;
};
// Global because the exception hook is a plain function with no context argument. It outlives a
// test, so SetUp and each fault case clear it.
Vectors gFaults;
void recordFault(EmuCpu*, u32 vector, u32 code, bool) {
    ++gFaults.count;
    gFaults.vector = vector;
    gFaults.code = code;
}

class GmmuWalkTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        gFaults = {};
        // Two-level: 4 KB pages 1 and 2 at frames A and B, page 3 beyond the
        // OS, directory entry 1 a 4 MB page at 0x800000 (spec'd example), entry
        // 2 a table beyond the OS.
        put32(kDir2 + 0 * 4, kTable2 | 0x7);
        // The offset is the page number times the entry size: linear 0x1000 uses entry 1, 4 bytes
        // in. The low bits 0x7 mean present, writable and user.
        put32(kTable2 + 1 * 4, kFrameA | 0x7);
        put32(kTable2 + 2 * 4, kFrameB | 0x7);
        put32(kTable2 + 3 * 4, kBeyond | 0x7);
        // 0x5 is present and user with the writable bit clear. The page-fault test depends on
        // linear 0x4000 having these rights.
        put32(kTable2 + 4 * 4, 0x40000 | 0x5);  // read-only
        // 0x83 is present, writable and the large-page bit 0x80. With CR4.PSE clear that bit has
        // no effect and 0x800000 is taken as a table address.
        put32(kDir2 + 1 * 4, 0x00800083);
        put32(kDir2 + 2 * 4, kBeyond | 0x7);
        // PAE: 4 KB pages the same, 2 MB page at linear 0x400000 -> 0x600000,
        // one 2 MB entry above 4 GB.
        put64(kPdpt, kPaePd | 1);
        put64(kPaePd + 0 * 8, kPaePt | 0x7);
        put64(kPaePt + 1 * 8, kFrameA | 0x7);
        put64(kPaePt + 2 * 8, kFrameB | 0x7);
        put64(kPaePt + 3 * 8, kBeyond | 0x7);
        // Entry 2 of a PAE directory starts at 2 * 2 MB = 0x400000. Bit 0x80 makes it a 2 MB page,
        // so no table lies below it.
        put64(kPaePd + 2 * 8, 0x600000 | 0x87);
        // Bit 32 of the frame address is set. The walker is expected to answer kGmmuReserved, not
        // a truncated address.
        put64(kPaePd + 3 * 8, 0x100000000ull | 0x87);
        // PDPT entry 2 as the processor leaves it after its own walk (the
        // Accessed bit set), entry 3 with the reserved R/W bit.
        put64(kPdpt + 2 * 8, kPaePd | kPteAccessed | 1);
        // Entries 0, 2 and 3 share one directory, so 0x80412345 goes through PDPT entry 2 and then
        // directory entry 2, ending at the same 0x612345 as linear 0x412345. Only the PDPT entry's
        // own bits make the results differ.
        put64(kPdpt + 3 * 8, kPaePd | 3);
        // 4-level: 4 KB pages the same, a 1 GB page at linear 1 GB -> 0.
        put64(kPml4, kLmPdpt | 7);
        put64(kLmPdpt + 0 * 8, kLmPd | 7);
        put64(kLmPd + 0 * 8, kLmPt | 7);
        put64(kLmPt + 1 * 8, kFrameA | 0x7);
        put64(kLmPt + 2 * 8, kFrameB | 0x7);
        put64(kLmPt + 3 * 8, kBeyond | 0x7);
        // Frame 0 with the large-page bit at the PDPT level: the low 30 bits of the linear address
        // are the offset, so 0x40ABCDEF gives 0xABCDEF and the page ends at 0x3FFFFFFF.
        put64(kLmPdpt + 1 * 8, 0x87);
        put64(kLmPdpt + 2 * 8, 0x100000000ull | 0x87);
    }
};

// physical and pageEnd are compared only when result is kGmmuOk, so failing rows carry zeros
// there. pageEnd is the physical address of the page's last byte, not one past it.
struct WalkCase {
    const char* what;
    u64 root;
    u32 cr4;
    bool longMode;
    u64 linear;
    GmmuWalkResult result;
    u64 physical;
    u64 pageEnd;
};

// The first row traced: 0x1234 has directory index 0 and table index 1, which gives frame A plus
// offset 0x234. In the second, 0x00401234 >> 22 is 1, and that large entry gives 0x800000 + 0x1234
// with the end at 0xBFFFFF.
const WalkCase kWalks[] = {
    {"4 KB page, two-level", kDir2, 0, false, 0x1234, kGmmuOk, kFrameA + 0x234, kFrameA + 0xFFF},
    {"4 MB page under PSE", kDir2, kCr4Pse, false, 0x00401234, kGmmuOk, 0x00801234, 0x00BFFFFF},
    // Without PSE the same entry points to a table at 0x800000 (empty).
    {"4 MB entry without PSE is a table", kDir2, 0, false, 0x00401234, kGmmuNotPresent, 0, 0},
    {"not-present directory entry", kDir2, kCr4Pse, false, 0x00C00000, kGmmuNotPresent, 0, 0},
    {"table beyond the OS's memory", kDir2, 0, false, 0x00800000, kGmmuRefused, 0, 0},
    {"frame beyond the OS's memory translates", kDir2, 0, false, 0x3000, kGmmuOk, kBeyond, kBeyond + 0xFFF},
    {"4 KB page, PAE", kPdpt, kCr4Pae, false, 0x2010, kGmmuOk, kFrameB + 0x10, kFrameB + 0xFFF},
    {"2 MB page, PAE", kPdpt, kCr4Pae, false, 0x412345, kGmmuOk, 0x612345, 0x7FFFFF},
    {"2 MB frame above 4 GB, PAE", kPdpt, kCr4Pae, false, 0x600000, kGmmuReserved, 0, 0},
    {"missing PDPT entry, PAE", kPdpt, kCr4Pae, false, 0x40000000, kGmmuNotPresent, 0, 0},
    {"PDPT entry the processor marked accessed, PAE", kPdpt, kCr4Pae, false, 0x80412345, kGmmuOk, 0x612345, 0x7FFFFF},
    {"PDPT entry with a reserved bit, PAE", kPdpt, kCr4Pae, false, 0xC0000000, kGmmuReserved, 0, 0},
    {"4 KB page, 4-level", kPml4, kCr4Pae, true, 0x1FFF, kGmmuOk, kFrameA + 0xFFF, kFrameA + 0xFFF},
    {"1 GB page, 4-level", kPml4, kCr4Pae, true, 0x40ABCDEF, kGmmuOk, 0xABCDEF, 0x3FFFFFFF},
    {"1 GB frame above 4 GB, 4-level", kPml4, kCr4Pae, true, 0x80000000, kGmmuReserved, 0, 0},
    {"missing PML4 entry, 4-level", kPml4, kCr4Pae, true, 0x8000000000ull, kGmmuNotPresent, 0, 0},
};

TEST_F(GmmuWalkTest, EveryFormatTranslatesItsPagesAndRefusesWhatLiesOutside) {
    GmmuGuestTables tables(&gm);
    for (const WalkCase& c : kWalks) {
        SCOPED_TRACE(c.what);
        GmmuWalker w;
        gmmuWalkerInit(&w, c.root, c.cr4, c.longMode);
        EmuAccess a{};
        a.linear = c.linear;
        // One byte can't cross a page, so a single walk describes the whole access.
        a.length = 1;
        ASSERT_EQ(gmmuWalk(&w, &tables, &a, false), c.result);
        if (c.result != kGmmuOk) continue;
        EXPECT_EQ(a.physical, c.physical);
        EXPECT_EQ(a.pageEnd, c.pageEnd);
    }
    // No walk read a table outside the OS's memory.
    EXPECT_TRUE(outside.empty());
}

TEST_F(GmmuWalkTest, AccessedAndDirtyBitsAreSetByLockedUpdatesAsTheProcessorWould) {
    struct Format {
        const char* what;
        u64 cr3;
        u32 cr4;
        u32 mode;
        // upper is the entry pointing to the last table and leaf is the one mapping the page.
        // Linear 0x1000 uses index 0 in the first and index 1 in the second, so leaf is 4 or 8
        // bytes into its table.
        u64 upper, leaf;  // entry addresses on the way to linear 0x1000
        bool wide;
    };
    const Format formats[] = {
        {"two-level", kDir2, 0, kEmuModePaged, kDir2, kTable2 + 4, false},
        {"PAE", kPdpt, kCr4Pae, kEmuModePaged, kPaePd, kPaePt + 8, true},
        {"4-level", kPml4, kCr4Pae, kEmuModeLongSvm, kLmPd, kLmPt + 8, true},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.what);
        paging(f.cr3, f.cr4, f.mode);
        const u32 before = sim().lockedPhysOps;
        u32 value = 0;
        ASSERT_EQ(emuReadLinear(&cpu, 0x1000, 4, &value), 0u);
        // The accessed and dirty bits sit in the low half of an 8-byte entry as well, so a 32-bit
        // read serves all formats.
        EXPECT_NE(get32(f.upper) & kPteAccessed, 0u);
        EXPECT_NE(get32(f.leaf) & kPteAccessed, 0u);
        EXPECT_EQ(get32(f.leaf) & kPteDirty, 0u) << "a read leaves the dirty bit";
        // The counter runs on across the formats, so only its growth is checked. It shows that the
        // entries were changed by locked operations, not by plain stores.
        EXPECT_GT(sim().lockedPhysOps, before);
        ASSERT_EQ(emuWriteLinear(&cpu, 0x1000, 4, &value), 0u);
        EXPECT_NE(get32(f.leaf) & kPteDirty, 0u);
        EXPECT_EQ(get32(f.upper) & kPteDirty, 0u) << "only the mapping entry turns dirty";
        // The frame is below 4 GB, so the high half began as zero. Setting bits in the low half
        // must not disturb it.
        if (f.wide) EXPECT_EQ(get64(f.leaf) >> 32, 0u);
    }
    // A 4 MB page: its directory entry is the mapping entry.
    paging(kDir2, kCr4Pse);
    u8 byte = 1;
    // 0x400010 >> 22 is 1, so the walk ends at directory entry 1, four bytes into kDir2, and both
    // bits have to appear there.
    ASSERT_EQ(emuWriteLinear(&cpu, 0x400010, 1, &byte), 0u);
    EXPECT_EQ(get32(kDir2 + 4) & (kPteAccessed | kPteDirty), kPteAccessed | kPteDirty);
    EXPECT_EQ(stops, 0u);
}

TEST_F(GmmuWalkTest, AFourByteReadAcrossTwoFramesTakesTwoBytesFromEach) {
    const u8 a[2] = {0xAA, 0xBB}, b[2] = {0xCC, 0xDD};
    sim().writeBytes(kFrameA + 0xFFE, a, 2);
    sim().writeBytes(kFrameB, b, 2);
    struct Format {
        u64 cr3;
        u32 cr4, mode;
    };
    // This list runs the 4-level walk in the VMX long mode, while the accessed-bit and refusal
    // tests use the SVM one, so both long modes are exercised.
    for (const Format& f : {Format{kDir2, 0, kEmuModePaged}, Format{kPdpt, kCr4Pae, kEmuModePaged},
                            Format{kPml4, kCr4Pae, kEmuModeLongVmx}}) {
        paging(f.cr3, f.cr4, f.mode);
        u32 value = 0;
        ASSERT_EQ(emuReadLinear(&cpu, 0x1FFE, 4, &value), 0u);
        // Bytes 0x1FFE and 0x1FFF come from the end of frame A and 0x2000 and 0x2001 from the
        // start of frame B. In little-endian order AA BB CC DD reads as 0xDDCCBBAA.
        EXPECT_EQ(value, 0xDDCCBBAAu);
    }
}

TEST_F(GmmuWalkTest, AFrameBeyondTheOsMemoryIsRefusedWithoutTouchingIt) {
    for (const u64 cr3 : {kDir2, kPdpt, kPml4}) {
        // The root alone selects the format: two-level needs CR4 clear, the other two need PAE,
        // and only the PML4 root runs in long mode.
        paging(cr3, cr3 == kDir2 ? 0 : kCr4Pae, cr3 == kPml4 ? kEmuModeLongSvm : kEmuModePaged);
        const u32 stopsBefore = stops;
        u32 value = 0x12345678;
        EXPECT_NE(emuReadLinear(&cpu, 0x3000, 4, &value), 0u);
        EXPECT_NE(emuWriteLinear(&cpu, 0x3000, 4, &value), 0u);
        // A write that starts in the OS's page and runs into the refused
        // one moves nothing at all.
        const u32 firstBefore = get32(kFrameB + 0xFFC);
        // The first two bytes would go to frame B at 0xFFE, inside the dword sampled above. It
        // stays the same only if both pages are checked before any byte is stored.
        EXPECT_NE(emuWriteLinear(&cpu, 0x2FFE, 4, &value), 0u);
        EXPECT_EQ(get32(kFrameB + 0xFFC), firstBefore);
        // Each of the three failed accesses must stop exactly once, including the one that spans
        // two pages.
        EXPECT_EQ(stops, stopsBefore + 3) << "the OS's stop path, not the CPU's";
    }
    EXPECT_TRUE(outside.empty());
    auto events = drainEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), kEmuEvStop);
}

TEST_F(GmmuWalkTest, PageLevelViolationsRaisePageFaults) {
    EmuExecHooks hooks{};
    hooks.raiseException = recordFault;
    emuSetExecHooks(&hooks);
    struct Case {
        const char* what;
        u64 linear;
        bool write, user, wp;
        u32 faults, code;
    };
    // The code's present bit tells a rights violation from a missing page, and the write and user
    // bits describe the access. A supervisor write to a read-only page faults only with WP set,
    // while a user write faults even with WP clear.
    const Case cases[] = {
        {"missing page", 0x5000, false, false, false, 1, 0},
        {"missing page, user write", 0x5000, true, true, false, 1, kPfWrite | kPfUser},
        {"read-only page, supervisor, WP clear", 0x4000, true, false, false, 0, 0},
        {"read-only page, supervisor, WP set", 0x4000, true, false, true, 1, kPfPresent | kPfWrite},
        {"read-only page, user", 0x4000, true, true, false, 1, kPfPresent | kPfWrite | kPfUser},
        {"read-only page, user read", 0x4000, false, true, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        paging(kDir2, 0);
        // WP is bit 16 of CR0.
        if (c.wp) cpu.cr0 |= 1u << 16;
        // The privilege level is taken from cs.dpl, so ring 3 here makes the access a user one.
        cpu.cs.dpl = c.user ? 3 : 0;
        gFaults = {};
        u32 value = 0;
        const u32 error = c.write ? emuWriteLinear(&cpu, c.linear, 4, &value)
                                  : emuReadLinear(&cpu, c.linear, 4, &value);
        // A failed access must also be reported through the return value, so that the caller knows
        // value wasn't transferred.
        EXPECT_EQ(error != 0, c.faults != 0);
        EXPECT_EQ(gFaults.count, c.faults);
        if (c.faults == 0) continue;
        EXPECT_EQ(gFaults.vector, kVectorPageFault);
        EXPECT_EQ(gFaults.code, c.code);
        EXPECT_EQ(cpu.cr2, c.linear);
    }
    // Page faults belong to the guest and go to the exception hook. None of these cases may take
    // the stop path used for refused frames.
    EXPECT_EQ(stops, 0u);
}

// ---- Hypervisor-built structures -------------------------------------------------------

class GmmuBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        block = std::aligned_alloc(0x1000, kPages * 0x1000);
        // All 64 pages must be available, with none used for bookkeeping. The tests rely on this
        // when they compare the pool count with kPages to find leaked tables.
        ASSERT_EQ(pagePoolInit(&pool, block, kPages * 0x1000), kPages);
    }
    void TearDown() override {
        // The pool goes first, while the block it manages still exists.
        pagePoolDestroy(&pool);
        std::free(block);
    }
    // linear page -> {physical, writable, user}, over the first 16 MB.
    std::map<u64, std::vector<u64>> pages(const GmmuWalker& w) {
        // These tables live in pool pages and are reached by their host address, unlike the
        // guest's tables, which are read through guest memory.
        GmmuPoolTables tables;
        std::map<u64, std::vector<u64>> out;
        // This makes 4096 walks, one per 4 KB page. A mapping at or above 16 MB wouldn't show in
        // the result.
        for (u64 linear = 0; linear < 0x1000000; linear += 0x1000) {
            EmuAccess a{};
            a.linear = linear;
            a.length = 1;
            if (gmmuWalk(&w, &tables, &a, false) != kGmmuOk) continue;
            // Large pages are listed as their 4 KB parts, so the maps compare equal whatever page
            // size holds a translation. The rights become 0 or 1.
            out[linear] = {a.physical, a.writable, a.user};
        }
        return out;
    }
    static constexpr u32 kPages = 64;
    void* block = nullptr;
    PagePool pool;
};

TEST_F(GmmuBuildTest, FormatConversionsKeepEveryPageWithItsRights) {
    GmmuWalker w;
    ASSERT_EQ(gmmuCreateRoot(&w, &pool, kCr4Pse, false), 0u);
    const u64 root = w.root;
    ASSERT_EQ(gmmuMapRange(&w, 0x1000, 0x300000, 0x3000, &pool, 0x3), 0u);   // supervisor, writable
    ASSERT_EQ(gmmuMapRange(&w, 0x5000, 0x900000, 0x1000, &pool, 0x5), 0u);   // user, read-only
    // The two pages are 0x3FF000 and 0x400000. They fall under directory entries 0 and 1, so the
    // conversions have more than one table to handle.
    ASSERT_EQ(gmmuMapRange(&w, 0x3FF000, 0x10000, 0x2000, &pool, 0x7), 0u);  // across a 4 MB boundary
    ASSERT_EQ(gmmuMapLarge(&w, 0x800000, 0xC00000, &pool, 0x7), 0u);         // one 4 MB page
    const auto expected = pages(w);
    ASSERT_EQ(expected.size(), 3u + 1 + 2 + 1024);
    // Taken before any conversion. The other formats need more levels, and the pool must be back
    // at this count once the walker is two-level again.
    const u32 free = pagePoolCount(&pool);

    // PAE directory entries cover 2 MB, so the 4 MB page can't remain one entry. Comparing 4 KB
    // translations keeps the check independent of how it is divided.
    ASSERT_EQ(gmmuWalkerToPae(&w, &pool), 0u);
    EXPECT_EQ(gmmuFormat(&w), kGmmuPae);
    EXPECT_EQ(pages(w), expected);
    ASSERT_EQ(gmmuWalkerToFourLevel(&w, &pool), 0u);
    EXPECT_EQ(gmmuFormat(&w), kGmmuFourLevel);
    EXPECT_EQ(pages(w), expected);
    // PAE is now reached from four levels instead of two, which covers the conversion in the other
    // direction.
    ASSERT_EQ(gmmuWalkerToPae(&w, &pool), 0u);
    EXPECT_EQ(pages(w), expected);
    // PAE page-directory-pointer entries keep R/W and U/S clear.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(reinterpret_cast<u64*>(static_cast<uintptr_t>(w.root))[i] & 0x6, 0u);
    ASSERT_EQ(gmmuWalkerToTwoLevel(&w, &pool), 0u);
    EXPECT_EQ(gmmuFormat(&w), kGmmuTwoLevel4M);
    EXPECT_EQ(pages(w), expected);
    EXPECT_EQ(w.root, root) << "the root page stays";
    // The 4 MB page came back as one entry, and no table page leaked.
    EXPECT_EQ(reinterpret_cast<u32*>(static_cast<uintptr_t>(w.root))[2], 0xC00000u | 0x87u);
    EXPECT_EQ(pagePoolCount(&pool), free);

    gmmuDestroyTables(&w, &pool);
    EXPECT_EQ(pagePoolCount(&pool), kPages);
}

TEST_F(GmmuBuildTest, RemovingATagFreesOnlyTablesThatHeldNothingElse) {
    GmmuWalker w;
    ASSERT_EQ(gmmuCreateRoot(&w, &pool, 0, false), 0u);
    // The tag sits in bits 9 to 11 of an entry, which the processor ignores, so tag 7 is 0xE00 and
    // doesn't change the translation.
    const u32 tag7 = 7u << 9, tag1 = 1u << 9;
    ASSERT_EQ(gmmuMapRange(&w, 0x000000, 0x100000, 0x2000, &pool, 0x3 | tag7), 0u);
    ASSERT_EQ(gmmuMapRange(&w, 0x400000, 0x200000, 0x1000, &pool, 0x3 | tag7), 0u);
    ASSERT_EQ(gmmuMapRange(&w, 0x401000, 0x201000, 0x1000, &pool, 0x3 | tag1), 0u);
    // The table for 0 to 4 MB held only tag 7 and is freed. The one for 4 to 8 MB still holds
    // 0x401000 with tag 1 and has to stay, so the result is 1.
    EXPECT_EQ(gmmuRemoveTagged(&w, 7, &pool), 1u);
    const auto left = pages(w);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, 0x401000u);
    gmmuDestroyTables(&w, &pool);
    EXPECT_EQ(pagePoolCount(&pool), kPages);
}

struct BuildFormat {
    const char* name;
    u32 flags;
    bool longMode;
};
const BuildFormat kBuildFormats[] = {
    {"two-level 4 MB", kCr4Pse, false},
    {"PAE", kCr4Pae, false},
    {"4-level", kCr4Pae, true},
};

TEST_F(GmmuBuildTest, PagesMapToThemselvesAndUnmapOneByOneInEveryFormat) {
    for (const BuildFormat& f : kBuildFormats) {
        SCOPED_TRACE(f.name);
        GmmuWalker w;
        ASSERT_EQ(gmmuCreateRoot(&w, &pool, f.flags, f.longMode), 0u);
        // An unmapping where nothing is mapped makes no table.
        const u32 before = pagePoolCount(&pool);
        ASSERT_EQ(gmmuUnmapRange(&w, 0x600000, 0x3000, &pool), 0u);
        EXPECT_EQ(pagePoolCount(&pool), before);
        // The four pages straddle 0x400000, a boundary between tables in every format. Flags 0x5
        // make them user and read-only, hence {page, 0, 1} in the expected map.
        for (u64 page = 0x3FE000; page < 0x402000; page += 0x1000) ASSERT_EQ(gmmuMapPage(&w, page, 0x5, &pool), 0u);
        std::map<u64, std::vector<u64>> expected;
        for (u64 page = 0x3FE000; page < 0x402000; page += 0x1000) expected[page] = {page, 0, 1};
        EXPECT_EQ(pages(w), expected);
        for (u64 page = 0x3FE000; page < 0x402000; page += 0x1000) {
            ASSERT_EQ(gmmuUnmapRange(&w, page, 0x1000, &pool), 0u);
            expected.erase(page);
            // The whole map is compared after each removal, so losing a neighbour along with the
            // page would show at once.
            EXPECT_EQ(pages(w), expected) << std::hex << page;
        }
        gmmuDestroyTables(&w, &pool);
        // Destroying the tables gives back the root too, so the pool is full again for the next
        // format.
        EXPECT_EQ(pagePoolCount(&pool), kPages);
    }
}

TEST_F(GmmuBuildTest, A2MbPageMapsSplitsAndChangesOnePageOnly) {
    for (const BuildFormat& f : kBuildFormats) {
        // Pages of 2 MB exist only with 8-byte entries, so the two-level format is left out.
        if (!f.longMode && (f.flags & kCr4Pae) == 0) continue;
        SCOPED_TRACE(f.name);
        GmmuWalker w;
        ASSERT_EQ(gmmuCreateRoot(&w, &pool, f.flags, f.longMode), 0u);
        ASSERT_EQ(gmmuSetMapping2M(&w, 0x200000, 0x600000, 0x3, &pool), 0u);
        // 0x201000 isn't on a 2 MB boundary, so the call is refused with 16. The counts below show
        // that it added no mapping.
        EXPECT_EQ(gmmuSetMapping2M(&w, 0x201000, 0x600000, 0x3, &pool), 16u);
        GmmuEntryCounts c{};
        gmmuCountEntries(&w, &c);
        EXPECT_EQ(c.largePages, 1u);
        EXPECT_EQ(c.pages4K, 0u);
        auto before = pages(w);
        ASSERT_EQ(before.size(), 512u);
        // The region's last page lies 0x1FF000 into it: 0x600000 + 0x1FF000 is 0x7FF000. Flags 0x3
        // give writable without user access.
        EXPECT_EQ(before[0x3FF000], (std::vector<u64>{0x7FF000, 1, 0}));

        // Any address inside the large page selects it, here one in the middle. The split changes
        // the entry counts but not a single translation.
        ASSERT_EQ(gmmuSplitLarge(&w, 0x300000, &pool), 0u);
        gmmuCountEntries(&w, &c);
        EXPECT_EQ(c.largePages, 0u);
        EXPECT_EQ(c.pages4K, 512u);
        EXPECT_EQ(pages(w), before);

        bool previous = false;
        ASSERT_EQ(gmmuSetWritable(&w, 0x205000, false, &pool, &previous), 0u);
        EXPECT_TRUE(previous);
        // Element 1 is the writable flag. Editing the old map this way proves that the other 511
        // pages kept their rights.
        before[0x205000][1] = 0;
        EXPECT_EQ(pages(w), before);
        // Nothing is mapped at 0x900000, so there is no entry to change and the call fails with
        // 16.
        EXPECT_EQ(gmmuSetWritable(&w, 0x900000, false, &pool, &previous), 16u);

        // Unmapping the region returns its table.
        const u32 free = pagePoolCount(&pool);
        // Flags of zero lack the present bit, so this removes the mapping. The one page gained by
        // the pool is the table that the split had needed.
        ASSERT_EQ(gmmuSetMapping2M(&w, 0x200000, 0, 0, &pool), 0u);
        EXPECT_EQ(pagePoolCount(&pool), free + 1);
        EXPECT_TRUE(pages(w).empty());
        gmmuDestroyTables(&w, &pool);
        EXPECT_EQ(pagePoolCount(&pool), kPages);
    }
}

TEST_F(GmmuBuildTest, SetWritableInsideA2MbPageSplitsItFirst) {
    GmmuWalker w;
    ASSERT_EQ(gmmuCreateRoot(&w, &pool, kCr4Pae, false), 0u);
    ASSERT_EQ(gmmuSetMapping2M(&w, 0x400000, 0x400000, 0x7, &pool), 0u);
    bool previous = false;
    ASSERT_EQ(gmmuSetWritable(&w, 0x401000, false, &pool, &previous), 0u);
    EXPECT_TRUE(previous);
    const auto now = pages(w);
    ASSERT_EQ(now.size(), 512u);
    // One entry can't hold two different rights, so the single 2 MB page has to become 512 entries
    // of which only 0x401000 is read-only.
    for (const auto& [linear, entry] : now) EXPECT_EQ(entry[1], linear == 0x401000 ? 0u : 1u) << std::hex << linear;
    gmmuDestroyTables(&w, &pool);
}

TEST_F(GmmuBuildTest, ARangeMapsHeadAndTailIn4KbAndTheAlignedMiddleIn2MbPages) {
    struct Case {
        u64 linear, physical, length;
        u32 large, small;
    };
    // A 2 MB page needs both addresses aligned at the same point. In the first case linear
    // 0x200000 meets physical 0x600000, leaving one page on each side. In the second it meets
    // 0x601000, so all 0x202 = 514 pages stay small.
    const Case cases[] = {
        {0x1FF000, 0x5FF000, 0x202000, 1, 2},    // shared offset: head, one 2 MB page, tail
        {0x1FF000, 0x600000, 0x202000, 0, 514},  // offsets differ: all 4 KB
        {0x200000, 0x200000, 0x400000, 2, 0},
    };
    for (const BuildFormat& f : kBuildFormats) {
        if (!f.longMode && (f.flags & kCr4Pae) == 0) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(c.linear) + "->" + std::to_string(c.physical));
            GmmuWalker w;
            ASSERT_EQ(gmmuCreateRoot(&w, &pool, f.flags, f.longMode), 0u);
            ASSERT_EQ(gmmuSetMapping(&w, c.linear, c.physical, c.length, 0x3, &pool), 0u);
            GmmuEntryCounts n{};
            gmmuCountEntries(&w, &n);
            EXPECT_EQ(n.largePages, c.large);
            EXPECT_EQ(n.pages4K, c.small);
            const auto m = pages(w);
            ASSERT_EQ(m.size(), c.length / 0x1000);
            // This must hold across the joins between head, large page and tail, where an offset
            // mistake would show.
            for (const auto& [linear, entry] : m) EXPECT_EQ(entry[0], linear - c.linear + c.physical);
            // And the same range goes again as a whole.
            ASSERT_EQ(gmmuUnmapRange(&w, c.linear, c.length, &pool), 0u);
            EXPECT_TRUE(pages(w).empty());
            gmmuDestroyTables(&w, &pool);
            EXPECT_EQ(pagePoolCount(&pool), kPages);
        }
    }
}

TEST_F(GmmuBuildTest, UnmappingPartOfALargePageKeepsTheRest) {
    GmmuWalker w;
    ASSERT_EQ(gmmuCreateRoot(&w, &pool, kCr4Pse, false), 0u);
    ASSERT_EQ(gmmuMapLarge(&w, 0x400000, 0xC00000, &pool, 0x3), 0u);
    // A single 4 MB entry can't have a hole, so it must be broken into 1024 small ones before one
    // is cleared, which leaves 1023.
    ASSERT_EQ(gmmuUnmapRange(&w, 0x401000, 0x1000, &pool), 0u);
    const auto m = pages(w);
    EXPECT_EQ(m.size(), 1023u);
    EXPECT_EQ(m.count(0x401000), 0u);
    // The pages after the hole keep their offset: 0xC00000 + 0x2000.
    EXPECT_EQ(m.at(0x402000)[0], 0xC02000u);
    gmmuDestroyTables(&w, &pool);
    EXPECT_EQ(pagePoolCount(&pool), kPages);
}

TEST_F(GmmuBuildTest, FindUnmappedReturnsTheFirstHole) {
    {
        SCOPED_TRACE("two-level: a free 4 MB region first");
        GmmuWalker w;
        ASSERT_EQ(gmmuCreateRoot(&w, &pool, kCr4Pse, false), 0u);
        ASSERT_EQ(gmmuMapLarge(&w, 0x400000, 0x400000, &pool, 0x3), 0u);
        // One 4 KB page is enough to make the region from 0x800000 to 0xBFFFFF count as used.
        ASSERT_EQ(gmmuMapPage(&w, 0x800000, 0x3, &pool), 0u);
        u64 found = 0;
        // The search here goes by whole 4 MB regions: 0x400000 is a large page and 0x800000 is
        // partly used, so the first free one starts at 0xC00000.
        ASSERT_EQ(gmmuWalkerFindUnmapped(&w, 0x400000, &found), 0u);
        EXPECT_EQ(found, 0xC00000u);
        ASSERT_EQ(gmmuWalkerFindUnmapped(&w, 0x401000, &found), 0u);
        EXPECT_EQ(found, 0xC00000u) << "the next whole region";
        // The start lies inside the last 4 MB region, and rounding it up would pass the end of the
        // 32-bit space.
        ASSERT_EQ(gmmuWalkerFindUnmapped(&w, 0xFFC00001ull, &found), 0u);
        EXPECT_EQ(found, 0xFFC00001u) << "no free region after it: the start itself";
        EXPECT_EQ(gmmuWalkerFindUnmapped(&w, 0x100000000ull, &found), 16u);
        gmmuDestroyTables(&w, &pool);
    }
    for (const BuildFormat& f : kBuildFormats) {
        if (!f.longMode && (f.flags & kCr4Pae) == 0) continue;
        SCOPED_TRACE(f.name);
        GmmuWalker w;
        ASSERT_EQ(gmmuCreateRoot(&w, &pool, f.flags, f.longMode), 0u);
        ASSERT_EQ(gmmuSetMapping(&w, 0x1000, 0x1000, 0x3000, 0x3, &pool), 0u);
        ASSERT_EQ(gmmuSetMapping2M(&w, 0x200000, 0x200000, 0x3, &pool), 0u);
        ASSERT_EQ(gmmuSetMapping(&w, 0x400000, 0x400000, 0x1000, 0x3, &pool), 0u);
        u64 found = 0;
        // With 8-byte entries the search finds single 4 KB holes: pages 0x1000 to 0x3FFF are
        // mapped, so 0x4000 comes next.
        ASSERT_EQ(gmmuWalkerFindUnmapped(&w, 0x1000, &found), 0u);
        EXPECT_EQ(found, 0x4000u);
        ASSERT_EQ(gmmuWalkerFindUnmapped(&w, 0x200000, &found), 0u);
        // The search passes the 2 MB page as a whole and then the single page at 0x400000.
        EXPECT_EQ(found, 0x401000u);
        // Nothing is mapped from 1 GB upwards, so a missing upper-level entry counts as a hole and
        // the start is returned.
        ASSERT_EQ(gmmuWalkerFindUnmapped(&w, 0x40000000, &found), 0u);
        EXPECT_EQ(found, 0x40000000u);
        // The limit depends on the format: 512 GB, the reach of one PML4 entry, for four levels
        // and 4 GB for PAE. A start at the limit fails.
        EXPECT_EQ(gmmuWalkerFindUnmapped(&w, f.longMode ? 0x8000000000ull : 0x100000000ull, &found), 16u);
        gmmuDestroyTables(&w, &pool);
    }
}

TEST_F(GmmuBuildTest, TwoLevelLookupsGiveTheEntriesOfAnAddress) {
    GmmuWalker w;
    ASSERT_EQ(gmmuCreateRoot(&w, &pool, kCr4Pse, false), 0u);
    ASSERT_EQ(gmmuMapRange(&w, 0x5000, 0x9000, 0x1000, &pool, 0x5), 0u);
    ASSERT_EQ(gmmuMapLarge(&w, 0x800000, 0xC00000, &pool, 0x3), 0u);
    const u32 pde = gmmuTwoLevelPde(&w, 0x5000);
    // The directory entry grants all rights although the page is read-only, so the restriction
    // comes from the table entry alone.
    EXPECT_EQ(pde & 0x7u, 0x7u);
    // Linear 0x5000 is page 5 of its table, and entries are 4 bytes wide, so its entry lies 20
    // bytes after the table's base.
    EXPECT_EQ(gmmuTwoLevelPteAddress(&w, 0x5000), (pde & 0xFFFFF000u) + 5 * 4);
    EXPECT_EQ(gmmuTwoLevelPte(&w, 0x5000), 0x9000u | 0x5u);
    EXPECT_EQ(gmmuTwoLevelPde(&w, 0x800000), 0xC00000u | 0x83u);
    EXPECT_EQ(gmmuTwoLevelPteAddress(&w, 0x800000), 0u) << "a 4 MB page has no table";
    // 0x1000000 belongs to directory entry 4, which was never filled. Both lookups answer 0
    // instead of following an empty entry.
    EXPECT_EQ(gmmuTwoLevelPteAddress(&w, 0x1000000), 0u);
    EXPECT_EQ(gmmuTwoLevelPte(&w, 0x1000000), 0u);
    gmmuDestroyTables(&w, &pool);
}

}  // namespace
