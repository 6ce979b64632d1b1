// Second-level page tables on simulated memory: EPT, NPT and AMD-Vi entry
// layouts, large pages and splits, the translation walks, release, pool
// exhaustion, and the trees the builders derive from the working map.
#include "vmm/slat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/mtrr.h"
#include "services/page_pool.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using osmgmt::apicOf;

constexpr u32 kPool = 0x01000000;
constexpr u64 k2M = 0x200000;
constexpr u64 k1G = 0x40000000;
// Bits 12 to 51 of an entry, the physical address of a table or page. What it drops are the flags:
// the low 12 bits in all three formats, and also the high bits, where the AMD-Vi read and write
// permissions sit.
constexpr u64 kAddr = 0x000FFFFFFFFFF000ull;

// A leaf as the hardware would find it: the entry and the level it sits at
// (1: page table, 2: directory, 3: PDPT); level 0 when nothing maps the address.
struct Leaf {
    u64 entry;
    u32 level;
};

// Level 1 uses address bits 12-20, level 2 bits 21-29, level 3 bits 30-38 and level 4 bits 39-47.
// For 0x40201000 the indexes from level 4 down are 0, 1, 1 and 1. The cast may cut high bits off,
// which does no harm as the mask keeps nine bits anyway.
u32 indexOf(u64 address, u32 level) { return static_cast<u32>(address >> (12 + 9 * (level - 1))) & 511; }
u64 entryAt(u64 table, u32 index) { return hwPhysRead64(table + index * 8u); }

// EPT and NPT: a non-leaf entry is followed by its address.
Leaf pagedLeaf(u64 root, u64 guest) {
    // Masking the root first lets an EPT pointer and a nested CR3 share this walk. An EPT pointer
    // that holds its low bits but no PML4 address becomes 0 here and counts as an empty tree.
    u64 table = root & kAddr;
    if (table == 0) return {0, 0};
    for (u32 level = 4; level >= 1; --level) {
        const u64 e = entryAt(table, indexOf(guest, level));
        // Level 1 is tested before the large-page bit because bit 7 of a 4 KB NPT leaf is its PAT
        // bit, not a size. Level 4 has no large leaves, so the bit is not looked at there. A leaf
        // without permissions but with an address is still returned; an all-zero entry gives level
        // 0.
        if (level == 1 || (level <= 3 && (e & kPteLargePage) != 0)) return {e, e == 0 ? 0 : level};
        table = e & kAddr;
        if (table == 0) return {0, 0};
    }
    return {0, 0};
}

// AMD-Vi entries have no size bit. Each names the level of the table it points to, and 0 there
// marks a leaf, so a leaf can end the walk at whichever level it is found. The present bit has to
// be checked first, since an empty entry also has 0 in that field.
Leaf amdViLeaf(u64 root, u64 guest) {
    u64 table = root & kAddr;
    if (table == 0) return {0, 0};
    for (u32 level = 4; level >= 1; --level) {
        const u64 e = entryAt(table, indexOf(guest, level));
        if ((e & kAmdViPresent) == 0) return {0, 0};
        if ((e & kAmdViNextLevelMask) == 0) return {e, level};
        table = e & kAddr;
    }
    // Reached when a level 1 entry still names a next level. There is no table below level 1, so
    // such a tree is reported as mapping nothing.
    return {0, 0};
}

// Builds the expected EPT leaf: permissions in bits 0-2 (read 1, write 2, execute 4), then the
// memory type, then the large-page bit. ept(0x5000000, 1, 6) is 0x5000031: the address, read, and
// type 6 shifted to bit 3.
u64 ept(u64 host, u8 perms, u8 type, bool large = false) {
    return host | perms | (static_cast<u64>(type) << kEptMemTypeShift) | (large ? kEptLargePage : 0);
}

// Gives the page pool a pointer into simulated memory for one 32-bit word. The pointer holds for
// the page that contains the address, so the word must not cross a page boundary, and neighbouring
// words in the next page need a call of their own.
volatile u32* simWord(u32 address) { return reinterpret_cast<volatile u32*>(sim().page(address) + (address & 0xFFF)); }

class SlatTest : public osmgmt::OsMgmtTest {
protected:
    void SetUp() override {
        OsMgmtTest::SetUp();
        mtrrReset();
        pagePoolSetWordResolver(simWord);
        // NptTable takes its PAT from this MSR when it is constructed. Removing it here keeps a
        // value set by one test from choosing the PAT index in the leaves of another; tests that
        // depend on a PAT set it themselves.
        sim().removeMsr(kMsrPat);
    }
    void TearDown() override {
        // The resolver is state of the page pool and outlives this fixture, so it is taken out
        // again before the base fixture tears down.
        pagePoolSetWordResolver(nullptr);
        mtrrReset();
        OsMgmtTest::TearDown();
    }

    // Starts a new, empty pool at kPool. Calling it again in the middle of a test drops every
    // table built in the old one without a release, which is how the loops below begin each case
    // from the same counts. Tables must be constructed afterwards, because they are handed size_.
    void pool(u32 pages) {
        size_ = pages * static_cast<u32>(kPageSize4K);
        ASSERT_TRUE(pagePoolInitBlock(kPool, size_));
    }
    // Returns a copy read from simulated memory, so a header kept in a variable holds the counts
    // of that moment and can be compared with a later call.
    MemPagePoolHeader header() const {
        MemPagePoolHeader h{};
        sim().readBytes(kPool, &h, sizeof(h));
        return h;
    }

    // MTRRs on: WT below 640 KB and above 1 MB, WC at 0xA0000-0xBFFFF, WP
    // from 0xC0000.
    void mtrrs() {
        CpuidRegs leaf1 = sim().cpuid(1, 0);
        leaf1.edx |= kCpuid1EdxMtrr;
        sim().setCpuid(1, 0, leaf1);
        ASSERT_EQ(cpuDetect(), 0u);
        // A capability of 0 announces no variable ranges, so from 1 MB up the default type,
        // write-through, is all there is.
        sim().setMsr(kMsrMtrrCap, 0);
        sim().setMsr(kMsrMtrrDefType, kMtrrEnable | kMtrrFixedEnable | kMtrrWriteThrough);
        // Each fixed-range register holds eight types, one per byte. This one covers 512 KB in
        // steps of 64 KB, the next two cover 128 KB each in steps of 16 KB, and those from 0xC0000
        // cover 32 KB each. The snapshot is taken last so that it sees them all.
        sim().setMsr(kMsrMtrrFix64k00000, 0x0404040404040404ull);
        sim().setMsr(kMsrMtrrFix16k80000, 0x0404040404040404ull);
        sim().setMsr(kMsrMtrrFix16kA0000, 0x0101010101010101ull);
        for (u32 i = 0; i < kMtrrFix4kRegisters; ++i) sim().setMsr(kMsrMtrrFix4kC0000 + i, 0x0505050505050505ull);
        mtrrSnapshot();
    }

    u32 size_ = 0;
};

// ---- Entry layouts --------------------------------------------------------------------

TEST_F(SlatTest, EptLeavesCarryPermissionsAndTheMemoryTypeOfTheirCode) {
    // The rows with kSlatMemMtrr need a type that depends on the host address: 0xA1000 falls in
    // the write-combining window, 0xC2000 in the write-protected area, and 0x123456789000 gets the
    // default. The guest address plays no part in it.
    mtrrs();
    const struct {
        u8 r, w, x, code;
        u64 host;
        u64 entry;
    } cases[] = {
        {1, 0, 0, kSlatMemWriteBack, 0x5000000, ept(0x5000000, 1, 6)},
        {1, 1, 1, kSlatMemUncached, 0x5001000, ept(0x5001000, 7, 0)},
        {0, 1, 0, kSlatMemMtrr, 0xA1000, ept(0xA1000, 2, kMtrrWriteCombining)},
        {0, 0, 1, kSlatMemMtrr, 0xC2000, ept(0xC2000, 4, kMtrrWriteProtected)},
        {1, 1, 0, kSlatMemMtrr, 0x123456789000ull, ept(0x123456789000ull, 3, kMtrrWriteThrough)},
    };
    pool(16);
    EptTable table(kPool, size_, 0);
    // The guest pages are consecutive while the host pages are scattered. All five leaves
    // therefore land in one page table, and the tree stays at four pages: PML4, PDPT, directory
    // and page table.
    u64 guest = 0x40000000;
    for (const auto& c : cases) {
        table.map(guest, c.host, kPageSize4K, c.r, c.w, c.x, c.code);
        const Leaf leaf = pagedLeaf(table.root(), guest);
        EXPECT_EQ(leaf.level, 1u);
        EXPECT_EQ(leaf.entry, c.entry) << std::hex << c.host;
        guest += kPageSize4K;
    }
    // Non-leaf entries are 7 and the EPT pointer keeps its low bits.
    EXPECT_EQ(table.root() & 0xFFF, kEptPointerEmpty);
    EXPECT_EQ(entryAt(table.root() & kAddr, 0) & 0xFFF, 7u);
    EXPECT_EQ(table.pageCount, 4u);
}

TEST_F(SlatTest, NptLeavesUseThePatIndexOfTheirType) {
    // The PAT index is spread over three flags: PWT counts 1, PCD 2 and the PAT bit 4. Entry 5 is
    // thus PWT plus PAT, entry 3 PWT plus PCD. The PAT bit is bit 7 in a 4 KB leaf but bit 12 in a
    // 2 MB leaf, where bit 7 marks the size, so each row needs two flag sets.
    const struct {
        const char* what;
        u64 pat;
        u8 code;
        u8 r, w;
        u64 small;  // flag bits of a 4 KB leaf
        u64 large;  // of a 2 MB leaf
    } cases[] = {
        {"default PAT, write-back", kPatDefault, kSlatMemWriteBack, 1, 1, 0x7, 0x87},
        {"MTRR code is taken as write-back", kPatDefault, kSlatMemMtrr, 1, 0, 0x5, 0x85},
        {"uncached is entry 3", kPatDefault, kSlatMemUncached, 1, 1, 0x7 | kPtePwt | kPtePcd, 0x87 | kPtePwt | kPtePcd},
        {"write-back at entry 5", 0x0000060000000000ull, kSlatMemWriteBack, 1, 1, 0x7 | kPtePwt | kPtePatSmall,
         0x87 | kPtePwt | kPtePatLarge},
        {"no write-back among 0-6: entry 7", 0x0604040404040404ull, kSlatMemWriteBack, 1, 1,
         0x7 | kPtePwt | kPtePcd | kPtePatSmall, 0x87 | kPtePwt | kPtePcd | kPtePatLarge},
        {"no permission: not present", kPatDefault, kSlatMemWriteBack, 0, 0, 0x4, 0x84},
    };
    for (const auto& c : cases) {
        pool(16);
        // The MSR must hold the row's value before the table is constructed, since the constructor
        // reads it. A later change would not reach table.pat.
        sim().setMsr(kMsrPat, c.pat);
        NptTable table(kPool, size_, 1);
        EXPECT_EQ(table.pat, c.pat);
        table.map(0x1000, 0x7000000, kPageSize4K, c.r, c.w, 0, c.code);
        // This address has a directory entry of its own, so the 2 MB leaf stands beside the page
        // table of the first mapping and one tree shows both leaf sizes.
        table.map(0x400000, 0x7200000, k2M, c.r, c.w, 0, c.code);
        EXPECT_EQ(pagedLeaf(table.root(), 0x1000).entry, 0x7000000 | c.small) << c.what;
        const Leaf large = pagedLeaf(table.root(), 0x400000);
        EXPECT_EQ(large.level, 2u) << c.what;
        EXPECT_EQ(large.entry, 0x7200000 | c.large) << c.what;
    }
}

TEST_F(SlatTest, TwoGigabytesAtThreeGigabytesUseWholeDirectoriesOfLargeLeaves) {
    for (bool amd : {false, true}) {
        pool(16);
        // Both tables can be constructed on the same pool because construction takes no page. Only
        // the one that is mapped into draws from it, so the counts below belong to that one alone.
        EptTable e(kPool, size_, 1);
        NptTable n(kPool, size_, 1);
        // EptTable and NptTable are siblings, so the conditional needs one arm cast to the base
        // before it has a common type. The reference then lets one test body drive either format.
        SlatTable& table = amd ? static_cast<SlatTable&>(n) : e;
        table.map(3 * k1G, 3 * k1G, 2 * k1G, 1, 1, 1, kSlatMemWriteBack);
        const u64 pdpt = entryAt(table.root() & kAddr, 0) & kAddr;
        // The range runs from 3 GB to 5 GB and so crosses 4 GB; an address cut to 32 bits would
        // show up in the second directory. Entry 1 of the first directory must point to
        // 0xC0200000, and entry 0 of the second to 0x100000000.
        for (u32 gb = 3; gb <= 4; ++gb) {
            const u64 directory = entryAt(pdpt, gb) & kAddr;
            ASSERT_NE(directory, 0u);
            for (u32 i = 0; i < 512; ++i) {
                const u64 entry = entryAt(directory, i);
                ASSERT_EQ(entry & kAddr, gb * k1G + i * k2M) << amd << " " << gb << " " << i;
                ASSERT_NE(entry & kPteLargePage, 0u);
            }
        }
        // The range ends exactly at 5 GB, so the next PDPT entry must have stayed empty.
        EXPECT_EQ(entryAt(pdpt, 5), 0u);
        EXPECT_EQ(amd ? n.pageCount : e.pageCount, 4u);  // PML4, PDPT, two directories
    }
}

TEST_F(SlatTest, WithoutLargePagesTwoGigabytesAreHalfAMillionSmallLeaves) {
    // 2 GB in 4 KB leaves takes 1024 page tables, two directories, a PDPT and a PML4, 1028 pages
    // in all. The pool has to be larger than that, as it needs some pages for itself.
    pool(1100);
    EptTable table(kPool, size_, 0);
    table.map(3 * k1G, 3 * k1G, 2 * k1G, 1, 1, 0, kSlatMemWriteBack);
    const u64 pdpt = entryAt(table.root() & kAddr, 0) & kAddr;
    u64 leaves = 0;
    bool inOrder = true;
    for (u32 gb = 3; gb <= 4; ++gb) {
        const u64 directory = entryAt(pdpt, gb) & kAddr;
        for (u32 i = 0; i < 512; ++i) {
            const u64 pageTable = entryAt(directory, i) & kAddr;
            for (u32 j = 0; j < 512; ++j) {
                const u64 entry = entryAt(pageTable, j);
                // One flag gathers the result, which spares an expectation for each of the 524288
                // leaves. It demands the exact entry, so a wrong address, permission or memory
                // type anywhere clears it for good.
                inOrder = inOrder && entry == ept(gb * k1G + i * k2M + j * kPageSize4K, 3, 6);
                ++leaves;
            }
        }
    }
    EXPECT_EQ(leaves, 524288u);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(table.pageCount, 1028u);
}

TEST_F(SlatTest, ASmallMappingSplitsALargeLeafKeepingItsAttributes) {
    const struct {
        const char* what;
        bool amd;
        u8 r, w, code;
        // These flags are those of a 4 KB leaf: the split must drop the EPT large-page bit and
        // carry over the rest. Uncached is EPT type 0 and adds nothing, so a read-only uncached
        // page shows just 1, while read-write write-back shows 0x33.
        u64 kept;  // flag bits of the 511 other entries
    } cases[] = {
        {"EPT read-only uncached", false, 1, 0, kSlatMemUncached, 1},
        {"EPT write-back", false, 1, 1, kSlatMemWriteBack, 3 | (6u << 3)},
        {"NPT read-write write-back", true, 1, 1, kSlatMemWriteBack, 0x7},
        {"NPT read-only uncached", true, 1, 0, kSlatMemUncached, 0x5 | kPtePwt | kPtePcd},
    };
    for (const auto& c : cases) {
        pool(16);
        EptTable e(kPool, size_, 1);
        NptTable n(kPool, size_, 1);
        SlatTable& table = c.amd ? static_cast<SlatTable&>(n) : e;
        table.map(0x600000, 0x8000000, k2M, c.r, c.w, 0, c.code);
        table.map(0x601000, 0x9000000, kPageSize4K, 1, 1, 1, kSlatMemWriteBack);
        // Entry 1 is the page mapped afterwards; the other 511 must continue the old 2 MB at their
        // own offset. Entry 2 of the EPT write-back row is 0x8002000 | 0x33. Losing one of them
        // would unmap memory the guest already had.
        for (u32 i = 0; i < 512; ++i) {
            const Leaf leaf = pagedLeaf(table.root(), 0x600000 + i * kPageSize4K);
            ASSERT_EQ(leaf.level, 1u) << c.what;
            const u64 expected = i == 1 ? (c.amd ? 0x9000000 | 0x7 : ept(0x9000000, 7, 6))
                                        : (0x8000000 + i * kPageSize4K) | c.kept;
            ASSERT_EQ(leaf.entry, expected) << c.what << " entry " << i;
        }
        // PML4, PDPT, directory and the page table that took the place of the large leaf.
        EXPECT_EQ(c.amd ? n.pageCount : e.pageCount, 4u) << c.what;
    }
}

TEST_F(SlatTest, ALargeLeafOverAPageTableGivesTheTableBack) {
    pool(16);
    EptTable table(kPool, size_, 1);
    table.map(0x200000, 0x200000, kPageSize4K, 1, 1, 1, kSlatMemWriteBack);
    // Taken after the small mapping, when the tree holds four pages. Replacing its page table by a
    // large leaf must return that one page, leaving free one higher and the tree at three.
    const u32 freeBefore = header().free;
    table.map(0x200000, 0x400000, k2M, 1, 0, 0, kSlatMemWriteBack);
    // The probe is the second page of the range, which the first mapping never touched, and the
    // large leaf differs from the old one in host address and permissions. A leftover page table
    // could not produce this entry.
    EXPECT_EQ(pagedLeaf(table.root(), 0x201000).entry, ept(0x400000, 1, 6, true));
    EXPECT_EQ(header().free, freeBefore + 1);
    EXPECT_EQ(table.pageCount, 3u);
}

TEST_F(SlatTest, ASmallMappingUnderAGigabyteLeafKeepsTheRestOfItMapped) {
    // The builders never write 1 GB leaves; a tree handed in may hold one.
    const struct {
        bool amd;
        u64 huge;   // flag bits of the 1 GB leaf
        u64 large;  // of the 2 MB leaves that replace it
        u64 small;  // of the 4 KB leaves of the split 2 MB
    } cases[] = {
        {false, kEptLargePage | 1 | (5u << 3), kEptLargePage | 1 | (5u << 3), 1 | (5u << 3)},
        {true, kPteLargePage | kPtePresent | kPteUser | kPtePwt | kPtePatLarge,
         kPteLargePage | kPtePresent | kPteUser | kPtePwt | kPtePatLarge,
         kPtePresent | kPteUser | kPtePwt | kPtePatSmall},
    };
    for (const auto& c : cases) {
        pool(16);
        EptTable e(kPool, size_, 1);
        NptTable n(kPool, size_, 1);
        SlatTable& table = c.amd ? static_cast<SlatTable&>(n) : e;
        // Mapped only so that a PML4 and a PDPT exist. The 1 GB leaf can then be written by hand
        // into entry 1 of that PDPT, which covers guest addresses from 1 GB to 2 GB.
        table.map(0, 0, kPageSize4K, 1, 1, 1, kSlatMemWriteBack);
        const u64 pdpt = entryAt(table.root() & kAddr, 0) & kAddr;
        hwPhysWrite64(pdpt + 8, 0x80000000ull | c.huge);
        // Takes two splits: the gigabyte becomes 512 leaves of 2 MB, then the first of those
        // becomes 512 leaves of 4 KB. That adds a directory and a page table to the four pages
        // already there, hence six at the end.
        table.map(k1G + 0x5000, 0x9000000, kPageSize4K, 1, 1, 1, kSlatMemWriteBack);
        auto walk = [&](u64 a) { return c.amd ? nptTranslate(table.root(), a, 0) : eptTranslate(table.root(), a, 0); };
        for (u32 i = 0; i < 512; ++i) {
            const u64 guest = k1G + i * k2M;
            // The offset 0x7000 picks the eighth page of each 2 MB. In the first 2 MB that is a
            // page of the split table other than the one just mapped at 0x5000, so it must still
            // show the old gigabyte. For i = 3, guest 0x40607123 must give 0x80607123.
            const Leaf leaf = pagedLeaf(table.root(), guest + 0x7000);
            if (i == 0) {
                ASSERT_EQ(leaf.entry, (0x80007000ull) | c.small) << c.amd;
            } else {
                ASSERT_EQ(leaf.level, 2u) << c.amd << " " << i;
                ASSERT_EQ(leaf.entry, (0x80000000ull + i * k2M) | c.large) << c.amd << " " << i;
            }
            ASSERT_EQ(walk(guest + 0x7123), 0x80007123ull + i * k2M) << c.amd << " " << i;
        }
        EXPECT_EQ(walk(k1G + 0x5010), 0x9000010u);
        EXPECT_EQ(walk(k1G + 0x4010), 0x80004010u);
        EXPECT_EQ(c.amd ? n.pageCount : e.pageCount, 6u);
    }
}

TEST_F(SlatTest, AmdViLeavesSplitKeepingPermissionsAndReplaceTablesWithoutLeaking) {
    pool(16);
    const MemPagePoolHeader fresh = header();
    AmdIommuTable table(kPool, size_);
    table.map(0x200000, 0x200000, kPageSize4K, 1, 1, 0, 0);  // root, levels 3, 2 and 1
    EXPECT_EQ(table.pageCount, 4u);
    // A gigabyte over the tables below level 3 gives both back.
    table.map(0, 4 * k1G, k1G, 1, 0, 0, 0);
    EXPECT_EQ(table.pageCount, 2u);
    // Four tables were taken and two returned, so the root and the level 3 table remain. The
    // pool's own count is checked beside pageCount, because a page dropped from the tree but not
    // given back would show only there.
    EXPECT_EQ(header().free, fresh.free - 2);
    EXPECT_EQ(amdViLeaf(table.root(), 0x200000).level, 3u);
    // A page inside it splits the gigabyte and then its 2 MB: the rest stays
    // mapped read-only.
    table.map(0x40201000, 0x7000, kPageSize4K, 1, 1, 0, 0);
    table.map(0x201000, 0x9000, kPageSize4K, 0, 1, 0, 0);
    // The page at 0x40201000 lies in the second gigabyte, where nothing was mapped, and needs a
    // directory and a page table. The one at 0x201000 breaks up the 1 GB leaf and then its second
    // 2 MB, which takes two more. With the two left before, that makes six.
    EXPECT_EQ(table.pageCount, 6u);
    const struct {
        u64 guest, host;
        u32 level;
        u64 permissions;
    } cases[] = {
        {0x0, 4 * k1G, 2, kAmdViRead},
        {0x200000, 4 * k1G + 0x200000, 1, kAmdViRead},
        {0x201000, 0x9000, 1, kAmdViWrite},
        {0x202000, 4 * k1G + 0x202000, 1, kAmdViRead},
        {0x3FF000, 4 * k1G + 0x3FF000, 1, kAmdViRead},
        {0x400000, 4 * k1G + 0x400000, 2, kAmdViRead},
        {0x3FE00000, 4 * k1G + 0x3FE00000, 2, kAmdViRead},
        {0x40201000, 0x7000, 1, kAmdViRead | kAmdViWrite},
    };
    for (const auto& c : cases) {
        const Leaf leaf = amdViLeaf(table.root(), c.guest);
        EXPECT_EQ(leaf.level, c.level) << std::hex << c.guest;
        EXPECT_EQ(leaf.entry, c.host | kAmdViPresent | c.permissions) << std::hex << c.guest;
        EXPECT_EQ(amdViTranslate(table.root(), c.guest + 0xABC, 0), c.host + 0xABC) << std::hex << c.guest;
    }
    // The page just below the one at 0x40201000 shares its page table but was not mapped. The next
    // address needs a 49th bit, beyond what four levels translate, and the last lookup has no root
    // at all.
    EXPECT_EQ(amdViTranslate(table.root(), 0x40200000, 0), kSlatNoTranslation);
    EXPECT_EQ(amdViTranslate(table.root(), 1ull << 48, 0), kSlatNoTranslation);
    EXPECT_EQ(amdViTranslate(0, 0x1000, 0), kSlatNoTranslation);
    amdViRelease(&table);
    EXPECT_EQ(table.rootTable, 0u);
    EXPECT_EQ(table.pageCount, 0u);
    EXPECT_EQ(header().free, fresh.free);
    amdViRelease(&table);  // an empty tree: nothing
    EXPECT_EQ(header().free, fresh.free);
}

TEST_F(SlatTest, AmdViEntriesNameTheirLevelAndPermissions) {
    pool(16);
    AmdIommuTable table(kPool, size_);
    // The memory type code and the execute right have no place in these entries: the uncached,
    // executable gigabyte is expected with read and present alone. Unlike the EPT and NPT tables,
    // this one writes a 1 GB leaf.
    table.map(k1G, 4 * k1G, k1G, 1, 0, 1, kSlatMemUncached);                 // 1 GB
    table.map(0x600000, 0x800000, k2M, 0, 1, 0, kSlatMemWriteBack);          // 2 MB
    table.map(0x7000, 0x123000, kPageSize4K, 1, 1, 0, kSlatMemWriteBack);    // 4 KB
    // Without read or write the entry is still present and keeps its address. A leaf that denies
    // DMA can thus be told from an address that was not mapped.
    table.map(0x200000, 0x300000, kPageSize4K, 0, 0, 1, kSlatMemWriteBack);  // no DMA access
    const struct {
        u64 guest;
        u32 level;
        u64 entry;
    } cases[] = {
        {k1G + 0x1234, 3, 4 * k1G | kAmdViRead | kAmdViPresent},
        {0x600000, 2, 0x800000 | kAmdViWrite | kAmdViPresent},
        {0x7000, 1, 0x123000 | kAmdViRead | kAmdViWrite | kAmdViPresent},
        {0x200000, 1, 0x300000 | kAmdViPresent},
    };
    for (const auto& c : cases) {
        const Leaf leaf = amdViLeaf(table.root(), c.guest);
        EXPECT_EQ(leaf.level, c.level) << std::hex << c.guest;
        EXPECT_EQ(leaf.entry, c.entry) << std::hex << c.guest;
    }
    // Entries to tables: present, the next table's level, both permissions.
    const u64 top = entryAt(table.root(), 0);
    EXPECT_EQ(top & ~kAddr, kAmdViPresent | (3u << kAmdViNextLevelShift) | kAmdViRead | kAmdViWrite);
    const u64 third = entryAt(top & kAddr, 0);
    EXPECT_EQ(third & ~kAddr, kAmdViPresent | (2u << kAmdViNextLevelShift) | kAmdViRead | kAmdViWrite);
    // The directory entry above guest address 0x7000 names level 1. With the two checks before it,
    // each entry that points to a table is seen to name a level one below its own.
    EXPECT_EQ(entryAt(third & kAddr, 0) & kAmdViNextLevelMask, 1u << kAmdViNextLevelShift);
}

// ---- Walks, release, exhaustion ------------------------------------------------------------

TEST_F(SlatTest, TranslationFollowsTheTreeItWasBuiltFrom) {
    for (bool amd : {false, true}) {
        pool(32);
        EptTable e(kPool, size_, 1);
        NptTable n(kPool, size_, 1);
        SlatTable& table = amd ? static_cast<SlatTable&>(n) : e;
        table.map(0, 0x10000000, k1G, 1, 1, 1, kSlatMemWriteBack);
        table.map(0x80000000, 0x20000000, k2M, 1, 0, 0, kSlatMemWriteBack);
        table.map(0x80201000, 0x30005000, kPageSize4K, 1, 1, 0, kSlatMemWriteBack);
        auto walk = [&](u64 a) { return amd ? nptTranslate(table.root(), a, 0) : eptTranslate(table.root(), a, 0); };
        // The refusals sit at the edges: 0x80200000 is the empty entry before the small page,
        // 0x40000000 the first byte after the mapped gigabyte, 0x8000000000 an empty PML4 slot. 1
        // << 48 has index 0 at all four levels, so without a range check it would be taken for
        // address 0, which is mapped.
        const struct {
            u64 guest, host;
        } cases[] = {
            {0x1234, 0x10001234},
            {0x3FFFFFFF, 0x4FFFFFFF},
            {0x80000010, 0x20000010},
            {0x80201FFF, 0x30005FFF},
            {0x80200000, kSlatNoTranslation},
            {0x40000000, kSlatNoTranslation},
            {0x8000000000ull, kSlatNoTranslation},
            {1ull << 48, kSlatNoTranslation},
        };
        for (const auto& c : cases) EXPECT_EQ(walk(c.guest), c.host) << amd << std::hex << " " << c.guest;
    }
}

TEST_F(SlatTest, TranslationReadsGigabyteLeavesAndRefusesBadPointersUntouched) {
    // Hand-made trees with a 1 GB leaf, which the builders never write.
    constexpr u64 kPml4 = 0x02000000, kPdpt = 0x02001000;
    hwPhysWrite64(kPml4, kPdpt | 7);
    hwPhysWrite64(kPdpt + 8, 0x80000000ull | kPteLargePage | 7);
    EXPECT_EQ(eptTranslate(kPml4 | kEptPointerEmpty, 0x40001234, 0), 0x80001234u);
    EXPECT_EQ(nptTranslate(kPml4, 0x7FFFFFFF, 0), 0xBFFFFFFFu);
    // Present means bits 0-2 in the EPT and bit 0 in the NPT.
    hwPhysWrite64(kPdpt + 8, 0x80000000ull | kPteLargePage | 4);
    // The same entry, with bit 2 alone set, reads differently in the two formats. In an EPT it is
    // an execute-only page and translates; in an NPT bit 2 is the user bit, the present bit is
    // clear, and the walk ends.
    EXPECT_EQ(eptTranslate(kPml4 | kEptPointerEmpty, 0x40001234, 0), 0x80001234u);
    EXPECT_EQ(nptTranslate(kPml4, 0x40001234, 0), kSlatNoTranslation);

    // From here each read of the PML4 page goes to the handler and is counted; the walks above
    // came earlier and do not count. The total must stay 0: a refused pointer or address has to be
    // turned down before the first table read, not by what the table holds.
    u32 reads = 0;
    sim().onMmio(
        kPml4, kPageSize4K, [&reads](u64, u8) -> u64 { return ++reads, 0; }, nullptr);
    for (u64 walk = 0; walk < 8; ++walk) {
        // The field holds the number of levels less one, so 3 means the four-level walk that is
        // accepted. The seven other values must be refused although the PML4 address and the
        // memory type in the pointer are good.
        if (walk == 3) continue;
        EXPECT_EQ(eptTranslate(kPml4 | (walk << kEptPointerWalkShift) | 6, 0x1000, 0), kSlatNoTranslation);
    }
    EXPECT_EQ(eptTranslate(kEptPointerEmpty, 0x1000, 0), kSlatNoTranslation);  // empty tree
    EXPECT_EQ(eptTranslate(kPml4 | kEptPointerEmpty, 1ull << 48, 0), kSlatNoTranslation);
    EXPECT_EQ(reads, 0u);
}

TEST_F(SlatTest, ReleaseGivesEveryTablePageBackOnce) {
    for (bool amd : {false, true}) {
        pool(64);
        const MemPagePoolHeader fresh = header();
        EptTable e(kPool, size_, 1);
        NptTable n(kPool, size_, 1);
        auto release = [&] { amd ? nptRelease(&n) : eptRelease(&e); };
        auto root = [&] { return amd ? n.nestedCr3 : e.eptPointer; };
        // An empty tree is left as it is.
        release();
        // With nothing to release the EPT pointer keeps its low bits. After a real release further
        // down it is 0, low bits included, so the two states can be told apart.
        EXPECT_EQ(root(), amd ? 0u : kEptPointerEmpty);
        EXPECT_EQ(header().free, fresh.free);

        SlatTable& table = amd ? static_cast<SlatTable&>(n) : e;
        table.map(0, 0, k1G, 1, 1, 1, kSlatMemWriteBack);
        table.map(0x40000000, 0x50000000, 3 * kPageSize4K, 1, 1, 1, kSlatMemWriteBack);
        table.map(0x8000000000ull, 0x1000, kPageSize4K, 1, 1, 1, kSlatMemWriteBack);
        table.map(0x800000, 0x900000, kPageSize4K, 1, 0, 0, kSlatMemWriteBack);  // splits a leaf
        // The nine pages: the PML4; a PDPT and a directory for the first gigabyte; a directory and
        // a page table for the three small pages; a PDPT, a directory and a page table for the
        // address in the second PML4 slot; and the page table that splits the leaf at 0x800000.
        EXPECT_EQ(header().free, fresh.free - 9) << amd;
        release();
        EXPECT_EQ(root(), 0u);
        EXPECT_EQ(amd ? n.pageCount : e.pageCount, 0u);
        EXPECT_EQ(header().free, fresh.free) << amd;
        EXPECT_EQ(header().used, 0u);
        // The root is already 0, so a second release must find no tree and leave the pool's counts
        // alone. Returning the same pages twice would let the pool hand one out to two owners.
        release();
        EXPECT_EQ(header().free, fresh.free) << amd;
    }
}

TEST_F(SlatTest, AnExhaustedPoolRecordsNotEnoughMemoryAndLeavesTheEntryWithoutStopping) {
    // The map answers whether it ran out (exhausted); whom that stops is
    // its caller's decision.
    const std::function<u8(u32, u32)> maps[] = {
        [](u32 block, u32 size) {
            EptTable t(block, size, 0);
            t.map(0, 0, kPageSize4K, 1, 1, 1, 6);
            return t.exhausted;
        },
        [](u32 block, u32 size) {
            NptTable t(block, size, 0);
            t.map(0, 0, kPageSize4K, 1, 1, 1, 6);
            return t.exhausted;
        },
        [](u32 block, u32 size) {
            AmdIommuTable t(block, size);
            t.map(0, 0, kPageSize4K, 1, 1, 1, 6);
            return t.exhausted;
        },
        // Without a mapped pool no page can be taken at all.
        [](u32, u32) {
            EptTable t(0, 0, 0);
            t.map(0, 0, kPageSize4K, 1, 1, 1, 6);
            return t.exhausted;
        },
    };
    for (const auto& map : maps) {
        // A 4 KB mapping needs four table pages, so it fails after the first. Each round starts a
        // new pool, because the lambdas drop their tables without releasing them.
        pool(3);  // one page can be taken
        // The history is cleared per round, so the count of 1 below is the error of this one map
        // and not the sum over the tables tried before.
        errReset();
        u8 exhausted = 0;
        EXPECT_NO_THROW(exhausted = map(kPool, size_));
        EXPECT_EQ(exhausted, 1u);
        EXPECT_EQ(errInHistory(kErrNotEnoughMemory), 1u);
    }
}

TEST_F(SlatTest, UnmappingARefusedPageGivesBackTheTablesItAloneNeeded) {
    constexpr u64 kZero = 0x7000000;
    // Its PML4 index is 36, while the neighbour at 0x200000 has index 0. The two share nothing but
    // the root.
    constexpr u64 kFar = 0x123440000000ull;  // a PDPT, a directory and a page table of its own
    for (const bool amd : {false, true}) {
        pool(16);
        const MemPagePoolHeader fresh = header();
        EptTable e(kPool, size_, 0);
        NptTable n(kPool, size_, 0);
        SlatTable& tree = amd ? static_cast<SlatTable&>(n) : static_cast<SlatTable&>(e);
        auto unmap = [&](u64 guest, u64 host) { return amd ? n.unmapPage(guest, host) : e.unmapPage(guest, host); };
        tree.map(0x200000, 0x200000, kPageSize4K, 1, 1, 1, 6);  // a neighbour in the first gigabyte
        const u32 withNeighbour = header().used;
        tree.map(kFar, kZero, kPageSize4K, 1, 0, 0, 6);
        // Falls into the neighbour's page table and takes no page. The growth of three is all due
        // to kFar.
        tree.map(0x201000, kZero, kPageSize4K, 1, 0, 0, 6);
        EXPECT_EQ(header().used, withNeighbour + 3) << amd;
        // The host address is part of the request: an entry is cleared only if it still points
        // there. A page that has since been mapped to something else keeps its new mapping.
        EXPECT_FALSE(unmap(kFar, 0x5000000)) << amd;  // maps elsewhere: left alone
        EXPECT_TRUE(unmap(kFar, kZero)) << amd;
        // Succeeds without freeing a table, because the neighbour still uses the same page table.
        // The three tables of kFar were emptied by the unmap before and went back, which brings
        // the count to that of the neighbour alone.
        EXPECT_TRUE(unmap(0x201000, kZero)) << amd;
        EXPECT_EQ(header().used, withNeighbour) << amd;
        auto translate = [&](u64 guest) {
            return amd ? nptTranslate(n.root(), guest, 0) : eptTranslate(e.root(), guest, 0);
        };
        EXPECT_EQ(translate(kFar), kSlatNoTranslation) << amd;
        EXPECT_EQ(translate(0x200000), 0x200000u) << amd;
        EXPECT_FALSE(unmap(kFar, kZero)) << amd;  // nothing left to clear
        if (amd) nptRelease(&n);
        else eptRelease(&e);
        EXPECT_EQ(header().free, fresh.free) << amd;
    }
}

TEST_F(SlatTest, RefusedReadsAllOverTheSpaceHoldABoundedPartOfThePool) {
    // Two refused pages in each of many 2 MB blocks: the second finds the
    // page table the first made, and must not keep it once both are old.
    constexpr u64 kZero = 0x7000000;
    constexpr u32 kBlocks = 64;
    // A PDPT, a directory and a page table for each recorded refusal, and the root.
    constexpr u32 kBound = 3 * kSlatRefusalSlots + 1;
    for (const bool amd : {false, true}) {
        // All the blocks lie in one gigabyte. If nothing were given back they would hold 67 pages:
        // 64 page tables, a directory, a PDPT and the root. The pool has room for that, so a leak
        // shows in the peak and not as exhaustion. The check has force while kSlatRefusalSlots is
        // below 22.
        pool(kBlocks + 16);
        EptTable e(kPool, size_, 0);
        NptTable n(kPool, size_, 0);
        // The list of refusals belongs to one tree. Each round needs a fresh one, or addresses
        // recorded for the first tree would be unmapped in the second.
        SlatRefusals refusals;
        u32 peak = 0;
        auto refuse = [&](u64 page) {
            return amd ? nptMapRefused(&n, &refusals, page, kZero) : eptMapRefused(&e, &refusals, page, kZero);
        };
        auto translate = [&](u64 guest) {
            return amd ? nptTranslate(n.root(), guest, 0) : eptTranslate(e.root(), guest, 0);
        };
        for (u32 i = 0; i < kBlocks; ++i) {
            const u64 block = 0x40000000ull + static_cast<u64>(i) * kPageSize2M;
            refuse(block);
            refuse(block + kPageSize4K);
            // Sampled after both refusals of the block, when its page table is in use and older
            // ones have had their chance to go back. The newest refusal must be mapped at that
            // point, which the next line checks.
            peak = std::max(peak, header().used);
            EXPECT_EQ(translate(block + kPageSize4K), kZero) << amd;
        }
        EXPECT_LE(peak, kBound) << amd;
        EXPECT_EQ(amd ? n.exhausted : e.exhausted, 0u) << amd;
        EXPECT_EQ(translate(0x40000000ull), kSlatNoTranslation) << amd;  // displaced long ago
        if (amd) nptRelease(&n);
        else eptRelease(&e);
    }
}

TEST(SlatRefusals, TheOldestOfAFullSetIsDisplaced) {
    SlatRefusals r;
    // While a slot is free nothing is displaced, and kSlatNoTranslation says so.
    for (u64 i = 0; i < kSlatRefusalSlots; ++i) EXPECT_EQ(slatRefusalAdd(&r, (i + 1) << 30), kSlatNoTranslation);
    // The set is now full, so each add returns the oldest page. First the pages of the loop above
    // come back in the order they went in, starting with 1 << 30; after kSlatRefusalSlots calls
    // the pages of this loop follow, starting with 100 << 30. Starting at 100 keeps the two groups
    // apart while there are fewer than 100 slots.
    for (u64 i = 0; i < 2 * kSlatRefusalSlots; ++i)
        EXPECT_EQ(slatRefusalAdd(&r, (i + 100) << 30),
                  i < kSlatRefusalSlots ? (i + 1) << 30 : (i + 100 - kSlatRefusalSlots) << 30);
}

// ---- Builders --------------------------------------------------------------------------------

struct Probe {
    u64 guest;
    u64 entry;  // 0: not mapped
};

class SlatBuildTest : public SlatTest {
protected:
    void SetUp() override {
        SlatTest::SetUp();
        // OS 0 privileged on CPUs 1-2, OS 1 virtualized on CPUs 3-4.
        assign({osmgmt::OsSpec{0, false, {1, 2}, {}, 0}, osmgmt::OsSpec{1, true, {3, 4}, {}, 0}});
        for (u32 n = 0; n < 2; ++n) {
            records_[n] = OsModeRecord{};
            records_[n].tablePoolBase = kPool;
            osFindById(n)->modeRecord = &records_[n];
        }
        // The first 256 MB are RAM. The builders' choice of memory type leans on this: the shared
        // area at 0x7000000 counts as RAM, the one at 0x20000000 does not.
        memSetBootMap(makeList({{0, 0x10000000, kBootMemUsable}}));
        mtrrs();
        pool(64);
        // The size is known only after pool() has run, hence this second pass over the records.
        // Both OSes draw on the same pool. Tests that call pool(64) again keep the records valid;
        // another page count would need the records updated too.
        for (auto& r : records_) r.tablePoolSize = size_;
    }

    // A working map of one range; bits are the access bits of each OS (by
    // boot-CPU APIC id), none for a range without an access table.
    void workingMap(std::vector<std::pair<Range, u64>> ranges, std::vector<std::vector<std::pair<u8, u8>>> bits) {
        // The previous list is given up before the new one is installed, so this can be called
        // once per case within a test.
        memFreeRangeList(memGetMap());
        std::vector<Range> plain;
        for (const auto& r : ranges) plain.push_back(r.first);
        MemRange* list = makeList(plain);
        u32 i = 0;
        // Node i receives the guest address and access bits of entry i, which relies on makeList
        // keeping the order of its input. A range gets no access table if its list of bits is
        // empty or if bits is shorter than ranges.
        for (MemRange* node = list; node != nullptr; node = node->next, ++i) {
            if (ranges[i].second != kMemNoGuestAddress) node->guestAddress = ranges[i].second;
            if (i >= bits.size() || bits[i].empty()) continue;
            u32 count = 0;
            node->access = memCopyAccessTemplate(&count);
            // The entry is looked up by APIC id and written at once, so b.first must be an id the
            // template has an entry for, here the boot CPU of OS 0 or OS 1.
            for (const auto& b : bits[i]) memFindAccessEntry(node->access, b.first)->access = b.second;
        }
        memSetMap(list);
    }

    // Uses the EPT and NPT walk and so does not fit an AMD-Vi tree. The level is not compared; a
    // large leaf gives itself away by the size bit in its entry.
    void expectProbes(u64 root, const std::vector<Probe>& probes, const char* what) {
        for (const Probe& p : probes) {
            const Leaf leaf = pagedLeaf(root, p.guest);
            EXPECT_EQ(leaf.entry, p.entry) << what << std::hex << " at 0x" << p.guest;
        }
    }

    OsModeRecord records_[2];
    const u8 privileged_ = apicOf(1);
    const u8 virtualized_ = apicOf(3);
};

constexpr u64 kNoGuest = kMemNoGuestAddress;

// Partial pages: for the virtualized OS 0x2000800-0x20037FF shrinks to the two whole pages at
// 0x2001000 and 0x2002000. For the privileged OS a device range grows instead, 0x3000800-0x30017FF
// becoming the pages 0x3000000 and 0x3001000, while its ordinary range at 0x4000800 shrinks to the
// single page 0x4001000.
TEST_F(SlatBuildTest, RangesAppearWithTheirOsAccessAndMemoryType) {
    const u8 r = kMemAccessRead, rw = kMemAccessRead | kMemAccessWrite, all = kMemAccessAll;
    const u8 p = apicOf(1), v = apicOf(3);
    // Memory types: OS ranges and shared areas in RAM are write-back (6) whatever the MTRRs say.
    // Device ranges ask the MTRRs page by page, so the one at 0xB0000 starts write-combining and
    // turns write-protected at 0xC0000. The range at 0xA0000 is the exception and is uncached
    // although the MTRRs say write-combining.
    const struct {
        const char* what;
        u8 os;  // boot CPU of the OS the tree is for
        Range range;
        u64 guest;
        std::vector<std::pair<u8, u8>> bits;
        std::vector<Probe> probes;
    } cases[] = {
        {"read-only OS-use range",
         v,
         {0x1000000, 0x2000, kMemTypeOsUseFirst + 0x12},
         kNoGuest,
         {{v, r}},
         {{0x1000000, ept(0x1000000, 1, 6)}, {0x1001000, ept(0x1001000, 1, 6)}, {0x1002000, 0}}},
        {"unaligned, virtualized: partial pages lost",
         v,
         {0x2000800, 0x3000, kMemTypeDevice},
         kNoGuest,
         {{v, all}},
         {{0x2000000, 0},
          {0x2001000, ept(0x2001000, 7, kMtrrWriteThrough)},
          {0x2002000, ept(0x2002000, 7, 4)},
          {0x2003000, 0}}},
        {"unaligned device range, privileged: widened",
         p,
         {0x3000800, 0x1000, kMemTypeDevice},
         kNoGuest,
         {{p, rw}},
         {{0x3000000, ept(0x3000000, 3, 4)}, {0x3001000, ept(0x3001000, 3, 4)}, {0x3002000, 0}}},
        {"unaligned OS range, privileged: still shrunk",
         p,
         {0x4000800, 0x2000, 0x10},
         kNoGuest,
         {{p, all}},
         {{0x4000000, 0}, {0x4001000, ept(0x4001000, 7, 6)}, {0x4002000, 0}}},
        {"VGA window at 0xA0000 is uncached",
         p,
         {0xA0000, 0x20000, kMemTypeDevice},
         kNoGuest,
         {{p, rw}},
         {{0xA0000, ept(0xA0000, 3, 0)}, {0xBF000, ept(0xBF000, 3, 0)}}},
        {"a device range elsewhere takes the MTRR type",
         p,
         {0xB0000, 0x20000, kMemTypeDevice},
         kNoGuest,
         {{p, rw}},
         {{0xB0000, ept(0xB0000, 3, kMtrrWriteCombining)}, {0xC0000, ept(0xC0000, 3, kMtrrWriteProtected)}}},
        {"shared area in RAM is write-back",
         v,
         {0x7000000, 0x1000, kMemTypeSharedAll},
         kNoGuest,
         {{v, rw}},
         {{0x7000000, ept(0x7000000, 3, 6)}}},
        {"shared area outside RAM takes the MTRR type",
         v,
         {0x20000000, 0x1000, kMemTypeSharedAll},
         kNoGuest,
         {{v, rw}},
         {{0x20000000, ept(0x20000000, 3, 4)}}},
        {"no access bits: not mapped",
         p,
         {0x5000000, 0x1000, kMemTypeDevice},
         kNoGuest,
         {{p, 0}, {v, all}},
         {{0x5000000, 0}}},
        {"no access table: not mapped", p, {0x5000000, 0x1000, kMemTypeDevice}, kNoGuest, {}, {{0x5000000, 0}}},
        {"relocated range at its guest address",
         v,
         {0x6000000, 0x2000, 0x12},
         0x100000,
         {{v, all}},
         {{0x100000, ept(0x6000000, 7, 6)}, {0x101000, ept(0x6001000, 7, 6)}, {0x6000000, 0}}},
    };
    for (const auto& c : cases) {
        pool(64);
        workingMap({{c.range, c.guest}}, {c.bits});
        // Built for the OS's second CPU: the access entries still go by its boot CPU.
        const u64 root = vmBuildGuestPhysMapOs(static_cast<u8>(c.os + 1), 0, 0, 0);
        expectProbes(root, c.probes, c.what);
    }
}

TEST_F(SlatBuildTest, TheVendorPicksTheFormat) {
    workingMap({{{0x1000000, 0x1000, 0x10}, kNoGuest}}, {{{privileged_, kMemAccessAll}}});
    EXPECT_EQ(pagedLeaf(vmBuildGuestPhysMapOs(privileged_, 0, 0, 0), 0x1000000).entry, ept(0x1000000, 7, 6));
    // The IOMMU tree on Intel is the EPT format too.
    EXPECT_EQ(pagedLeaf(vmBuildGuestPhysMapOs(privileged_, 0, 0, 1), 0x1000000).entry, ept(0x1000000, 7, 6));

    osmgmt::detectCpu(osmgmt::CpuSpec{kCpuVendorAmd, true, true, false, osmgmt::kSigFamily17});
    EXPECT_EQ(pagedLeaf(vmBuildGuestPhysMapOs(privileged_, 0, 0, 0), 0x1000000).entry, 0x1000000u | 0x7);
    const Leaf io = amdViLeaf(vmBuildGuestPhysMapOs(privileged_, 0, 0, 1), 0x1000000);
    EXPECT_EQ(io.level, 1u);
    EXPECT_EQ(io.entry, 0x1000000 | kAmdViPresent | kAmdViRead | kAmdViWrite);

    // The trees above were not released, so the pool starts over. Only then does a used count of 0
    // show that a vendor with neither format took no page.
    pool(64);
    osmgmt::detectCpu(osmgmt::CpuSpec{kCpuVendorOther, true, true, false, osmgmt::kSigIntel6});
    EXPECT_EQ(vmBuildGuestPhysMapOs(privileged_, 0, 0, 0), 0u);
    EXPECT_EQ(header().used, 0u);
}

TEST_F(SlatBuildTest, NoTreeWithoutRecordPoolOrAnythingToMap) {
    workingMap({{{0x1000000, 0x1000, 0x10}, kNoGuest}}, {{{privileged_, kMemAccessAll}}});
    EXPECT_EQ(vmBuildGuestPhysMapOs(apicOf(5), 0, 0, 0), 0u);  // a CPU of no OS
    // Each precondition is broken by itself and put back before the next one, so every 0 has a
    // single cause. The missing record is left as it is, because the last call concerns the other
    // OS.
    records_[0].tablePoolSize = 0;
    EXPECT_EQ(vmBuildGuestPhysMapOs(privileged_, 0, 0, 0), 0u);
    records_[0].tablePoolSize = size_;
    records_[0].tablePoolBase = 0;
    EXPECT_EQ(vmBuildGuestPhysMapOs(privileged_, 0, 0, 0), 0u);
    records_[0].tablePoolBase = kPool;
    osFindById(0)->modeRecord = nullptr;
    EXPECT_EQ(vmBuildGuestPhysMapOs(privileged_, 0, 0, 0), 0u);
    EXPECT_EQ(header().used, 0u);
    // OS 1 has no access to the range: an EPT pointer without a PML4 is no tree.
    EXPECT_EQ(vmBuildGuestPhysMapOs(virtualized_, 0, 0, 0), 0u);
}

TEST_F(SlatBuildTest, ABiosGuestUnderIommuProtectionGetsTheLowBiosWindows) {
    workingMap({{{0x1000000, 0x1000, 0x12}, kNoGuest}}, {{{virtualized_, kMemAccessAll}}});
    records_[1].guestKind = kGuestKindBiosGuest;
    // The windows are 0x86000-0x9FFFF and 0xE0000-0xFFFFF, probed at their first and last page and
    // just past the end. The working map lists neither. They are mapped one to one, read-write and
    // write-back, although the MTRRs call the first write-through and the second write-protected.
    const std::vector<Probe> windows = {{0x86000, ept(0x86000, 3, 6)}, {0x9F000, ept(0x9F000, 3, 6)}, {0xA0000, 0},
                                        {0xE0000, ept(0xE0000, 3, 6)}, {0xFF000, ept(0xFF000, 3, 6)}, {0x100000, 0}};
    expectProbes(vmBuildGuestPhysMapOs(virtualized_, 0, 0, 1), windows, "IOMMU tree");
    pool(64);
    const u64 root = vmBuildGuestPhysMapOs(virtualized_, 0, 0, 0);
    // The tree for the CPU itself must not contain the windows; they depend on the IOMMU argument,
    // not on the guest kind alone.
    EXPECT_EQ(pagedLeaf(root, 0x86000).entry, 0u);
    EXPECT_EQ(pagedLeaf(root, 0xE0000).entry, 0u);
}

TEST_F(SlatBuildTest, TheHelperMachineSeesIdentityMemoryBelowFourGigabytes) {
    const u8 h = virtualized_, o = privileged_;
    const u8 rw = kMemAccessRead | kMemAccessWrite;
    workingMap(
        {
            {{0x0, 0x1000, kMemTypeFirmware}, kNoGuest},           // widened, code of shared areas: RAM
            {{0x9F000, 0x1000, 0x10}, kNoGuest},                   // the gap before it: read-write
            {{0xA0000, 0x20000, kMemTypeDevice}, kNoGuest},        // nobody's: all access
            {{0xC0000, 0x40000, kMemTypeHypervisor}, kNoGuest},    // not the helper's
            {{0x100800, 0x1000, kMemTypeDevice}, kNoGuest},        // helper's own bits, widened
            {{0x200000, 0x1000, kMemTypeDevice}, kNoGuest},        // another OS's only
            {{0x300000, 0x1800, kMemTypeUnlisted}, kNoGuest},      // shrunk
            {{0x400800, 0x800, kMemTypeHelperMachine}, kNoGuest},  // widened
            {{0x600000, 0x1000, 0x10}, 0x10000},                   // relocated: not a gap either
            {{0x800000, kMemTailSize, kMemTypeUnlisted}, kNoGuest},
        },
        {{}, {{h, rw}}, {}, {}, {{o, kMemAccessAll}, {h, kMemAccessRead}}, {{o, rw}}});
    // The expected tree follows from three rules. Listed ranges get their own treatment, addresses
    // no range covers are filled in read-write with the MTRR type, and nothing is mapped from 4 GB
    // up. A page that a range covers only in part is not a gap: 0x301000 stays empty after the
    // range at 0x300000 shrinks.
    const u64 root = vmBuildGuestPhysMap(h, 1, 0);
    expectProbes(root,
                 {
                     {0x0, ept(0x0, 7, 6)},
                     {0x1000, ept(0x1000, 3, kMtrrWriteThrough)},
                     {0x9E000, ept(0x9E000, 3, 4)},
                     {0x9F000, ept(0x9F000, 3, 6)},
                     {0xA0000, ept(0xA0000, 7, 0)},
                     {0xC0000, 0},
                     {0xFF000, 0},
                     {0x100000, ept(0x100000, 5, 4)},
                     {0x101000, ept(0x101000, 5, 4)},
                     {0x102000, ept(0x102000, 3, 4)},  // gap
                     {0x200000, 0},
                     {0x300000, ept(0x300000, 7, 6)},
                     {0x301000, 0},
                     {0x400000, ept(0x400000, 7, 6)},
                     {0x401000, ept(0x401000, 3, 4)},  // gap
                     {0x600000, 0},
                     {0x10000, ept(0x10000, 3, 4)},  // the gap, not the relocated range
                     {0x800000, ept(0x800000, 7, 6, true)},
                     {0xFFE00000, ept(0xFFE00000, 7, 6, true)},
                     {0x100000000ull, 0},
                 },
                 "helper");
}

// ---- Whole trees from a memory map, page by page ----------------------------------------

enum class Kind { Ept, Npt, AmdVi };

// What one 4 KB page of a tree must show.
struct PageWant {
    u64 host;  // of the page
    u8 r, w, x;
    u8 eptType;  // the EPT memory type (NPT leaves here always use the PAT's write-back entry)
    u32 level;   // of the leaf: 1 4 KB, 2 2 MB, 3 1 GB
};

// The entry the hardware must find for a page, in each format.
u64 wantedEntry(Kind kind, const PageWant& p) {
    // The size a leaf covers: 4 KB at level 1, 2 MB at level 2, 1 GB at level 3. A page inside a
    // large leaf must lead to the entry of the whole leaf, so its host address is rounded down:
    // 0x201000 at level 2 expects an entry with 0x200000.
    const u64 span = 1ull << (12 + 9 * (p.level - 1));
    const u64 frame = p.host & ~(span - 1);
    switch (kind) {
    case Kind::Ept: return ept(frame, static_cast<u8>(p.r | p.w << 1 | p.x << 2), p.eptType, p.level == 2);
    case Kind::Npt:
        // The PAT below holds write-back only at entry 5: PWT and the PAT bit.
        return frame | kPteUser | (p.r || p.w || p.x ? kPtePresent : 0) | (p.w ? kPteWritable : 0) | kPtePwt |
               (p.level == 2 ? kPteLargePage | kPtePatLarge : kPtePatSmall);
    case Kind::AmdVi: return frame | kAmdViPresent | (p.r ? kAmdViRead : 0) | (p.w ? kAmdViWrite : 0);
    }
    return 0;
}

u64 translateIn(Kind kind, u64 root, u64 guest) {
    switch (kind) {
    case Kind::Ept: return eptTranslate(root, guest, 0);
    case Kind::Npt: return nptTranslate(root, guest, 0);
    case Kind::AmdVi: return amdViTranslate(root, guest, 0);
    }
    return 0;
}

Leaf leafIn(Kind kind, u64 root, u64 guest) {
    return kind == Kind::AmdVi ? amdViLeaf(root, guest) : pagedLeaf(root, guest);
}

// A stretch of guest pages and what each shows; unmapped when want is null.
struct Stretch {
    u64 guest, pages;
    // Describes the first page; the host address advances with the guest address through the
    // stretch. The pointer does not own anything, so the PageWant must live as long as the list
    // that uses it.
    const PageWant* want;
};

// Every page of every stretch, through the walk and the entry it ends in.
void expectPages(Kind kind, u64 root, const std::vector<Stretch>& stretches, const char* what) {
    for (const Stretch& s : stretches) {
        for (u64 i = 0; i < s.pages; ++i) {
            const u64 guest = s.guest + i * kPageSize4K;
            // A different offset for each page, 0x123 for the second and 0x246 for the third,
            // wrapped to stay inside 4 KB. The walk must hand these bits through unchanged, also
            // where the leaf is a large one.
            const u64 offset = (i * 0x123) & 0xFFF;
            if (s.want == nullptr) {
                ASSERT_EQ(translateIn(kind, root, guest + offset), kSlatNoTranslation)
                    << what << std::hex << " 0x" << guest;
                continue;
            }
            PageWant page = *s.want;
            page.host += i * kPageSize4K;
            // The walk of the code under test and the entry found by the helper above are compared
            // separately, so a wrong entry and a walk that misreads it the same way cannot cancel
            // out. The first mismatch ends the helper, which matters when one stretch has 262144
            // pages.
            ASSERT_EQ(translateIn(kind, root, guest + offset), page.host + offset)
                << what << std::hex << " 0x" << guest;
            const Leaf leaf = leafIn(kind, root, guest);
            ASSERT_EQ(leaf.level, page.level) << what << std::hex << " 0x" << guest;
            ASSERT_EQ(leaf.entry, wantedEntry(kind, page)) << what << std::hex << " 0x" << guest;
        }
    }
}

TEST_F(SlatBuildTest, TreesFromAMemoryMapShowItPageByPageAndGiveEveryTableBack) {
    constexpr u64 kPatWriteBackAt5 = 0x0000060000000000ull;
    const u8 v = virtualized_;
    const u8 rw = kMemAccessRead | kMemAccessWrite, all = kMemAccessAll;
    constexpr u64 kReadOnly = 0x80000000, kDevice = 0x90000000, kRelocated = 0xC0000000;
    constexpr u64 kPages2M = k2M / kPageSize4K;
    workingMap(
        {
            {{0x0, 0x9F000, 0x12}, kNoGuest},                      // small pages only
            {{0x100000, 0x500000, 0x12}, kNoGuest},                // 1 MB of small pages, two large
            {{k1G, k1G, 0x12}, kNoGuest},                          // one aligned gigabyte
            {{kReadOnly, k2M, kMemTypeOsUseFirst + 1}, kNoGuest},  // read-only
            {{kDevice, 0x3000, kMemTypeDevice}, kNoGuest},         // the MTRR type
            {{0x6000000, k2M, 0x12}, kRelocated},                  // appears elsewhere
        },
        {{{v, all}}, {{v, rw}}, {{v, all}}, {{v, kMemAccessRead}}, {{v, rw}}, {{v, all}}});

    const struct {
        Kind kind;
        const char* what;
        u32 gigabyteLevel;  // AMD-Vi writes 1 GB leaves, the others whole directories of 2 MB ones
    } cases[] = {{Kind::Ept, "EPT", 2}, {Kind::Npt, "NPT", 2}, {Kind::AmdVi, "AMD-Vi", 3}};
    for (const auto& c : cases) {
        pool(64);
        const MemPagePoolHeader fresh = header();
        // Nothing in the loop switches the CPU back, so the EPT case must stay first: it depends
        // on the vendor the fixture set up.
        if (c.kind != Kind::Ept)
            osmgmt::detectCpu(osmgmt::CpuSpec{kCpuVendorAmd, true, true, false, osmgmt::kSigFamily17});
        // Set before the build, because the table reads the PAT when it is constructed. With
        // write-back at entry 5 alone, the NPT leaves must show PWT and the PAT bit, which a
        // hard-wired index 0 would not.
        sim().setMsr(kMsrPat, kPatWriteBackAt5);
        const u64 root = vmBuildGuestPhysMapOs(v, 1, 0, c.kind == Kind::AmdVi ? 1 : 0);
        ASSERT_NE(root, 0u) << c.what;

        // The range from 1 MB to 6 MB starts off a 2 MB boundary: its first 256 pages are small,
        // and the two large leaves begin at 0x200000. The first range, 0x9F pages long, is too
        // short for a large leaf.
        const PageWant low = {0, 1, 1, 1, 6, 1}, oneMeg = {0x100000, 1, 1, 0, 6, 1}, twoMeg = {0x200000, 1, 1, 0, 6, 2};
        const PageWant giga = {k1G, 1, 1, 1, 6, c.gigabyteLevel};
        const PageWant readOnly = {kReadOnly, 1, 0, 0, 6, 2};
        const PageWant device = {kDevice, 1, 1, 0, kMtrrWriteThrough, 1};
        const PageWant relocated = {0x6000000, 1, 1, 1, 6, 2};
        // The null stretches test the borders: the holes between ranges, the page before the
        // gigabyte and the page after each large range, where a leaf one size too big would spill
        // over.
        std::vector<Stretch> built = {
            {0, 0x9F, &low},
            {0x9F000, 0x61, nullptr},
            {0x100000, 0x100, &oneMeg},
            {0x200000, 2 * kPages2M, &twoMeg},
            {0x600000, 4, nullptr},
            {k1G - kPageSize4K, 1, nullptr},
            {k1G, k1G / kPageSize4K, &giga},
            {kReadOnly, kPages2M, &readOnly},
            {kReadOnly + k2M, 1, nullptr},
            {kDevice, 3, &device},
            {kDevice + 0x3000, 1, nullptr},
            {0x6000000, 1, nullptr},  // the relocated range's host address
            {kRelocated, kPages2M, &relocated},
            {kRelocated + k2M, 1, nullptr},
        };
        expectPages(c.kind, root, built, c.what);
        const u32 usedByBuild = header().used;
        EXPECT_GT(usedByBuild, 0u);

        // A device page dropped into the read-only leaf and one into the
        // gigabyte, as the virtual CPUs add them: the pages around them keep
        // what they had, read-only ones stay read-only.
        EptTable e(kPool, size_, 1, root);
        // All three objects wrap the same finished root, but only the one that matches c.kind may
        // map into it or release it. The formats differ, and two releases would return the same
        // pages twice.
        NptTable n(kPool, size_, 1, root);
        AmdIommuTable a(kPool, size_, root);
        SlatTable& table = c.kind == Kind::Ept   ? static_cast<SlatTable&>(e)
                           : c.kind == Kind::Npt ? static_cast<SlatTable&>(n)
                                                 : a;
        EXPECT_EQ(n.pat, kPatWriteBackAt5);
        table.map(kReadOnly + 0x5000, 0xFED00000, kPageSize4K, 1, 1, 0, kSlatMemWriteBack);
        table.map(k1G + 0x12345000, 0xFEE00000, kPageSize4K, 1, 0, 0, kSlatMemWriteBack);
        const PageWant readOnlySmall = {kReadOnly, 1, 0, 0, 6, 1};
        // The new page breaks the run of host addresses. As a stretch counts up from its first
        // page, what follows needs a PageWant of its own that starts at the sixth page's
        // successor.
        const PageWant readOnlyTail = {kReadOnly + 0x6000, 1, 0, 0, 6, 1};
        const PageWant deviceA = {0xFED00000, 1, 1, 0, 6, 1}, deviceB = {0xFEE00000, 1, 0, 0, 6, 1};
        const u64 split = k1G + 0x12200000;  // the 2 MB around the second page
        // From now on the gigabyte is expected at level 2 in all three formats. The EPT and NPT
        // had 2 MB leaves there already; AMD-Vi had one 1 GB leaf, which the second mapping
        // splits.
        const PageWant gigaLarge = {k1G, 1, 1, 1, 6, 2};
        const PageWant gigaAfter = {split + k2M, 1, 1, 1, 6, 2};
        const PageWant gigaSmall = {split, 1, 1, 1, 6, 1};
        const PageWant gigaSmallAfter = {split + 0x146000, 1, 1, 1, 6, 1};
        // Pages of the gigabyte on either side of the split 2 MB: 74240 before and 187392 after.
        // With the 512 in between they add up to the 262144 pages of 1 GB, so no page of it goes
        // unchecked.
        const u64 before = (split - k1G) / kPageSize4K, after = (2 * k1G - split - k2M) / kPageSize4K;
        expectPages(c.kind, root,
                    {
                        {kReadOnly, 5, &readOnlySmall},
                        {kReadOnly + 0x5000, 1, &deviceA},
                        {kReadOnly + 0x6000, kPages2M - 6, &readOnlyTail},
                        {k1G, before, &gigaLarge},
                        {split, 0x145, &gigaSmall},
                        {split + 0x145000, 1, &deviceB},
                        {split + 0x146000, kPages2M - 0x146, &gigaSmallAfter},
                        {split + k2M, after, &gigaAfter},
                    },
                    c.what);

        // Release: every table page goes back, the pool is where it started.
        switch (c.kind) {
        case Kind::Ept:
            eptRelease(&e);
            EXPECT_EQ(e.eptPointer, 0u);
            break;
        case Kind::Npt:
            nptRelease(&n);
            EXPECT_EQ(n.nestedCr3, 0u);
            break;
        case Kind::AmdVi:
            amdViRelease(&a);
            EXPECT_EQ(a.rootTable, 0u);
            break;
        }
        // The count covers the tables of the build and those the two later mappings added. The
        // release has to find them by walking the tree, since the object was handed a root it did
        // not build.
        EXPECT_EQ(header().used, fresh.used) << c.what;
        EXPECT_EQ(header().free, fresh.free) << c.what;
    }
}

}  // namespace
