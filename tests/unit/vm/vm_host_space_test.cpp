// Host address spaces of a VM built in a host test: the three formats map
// and unmap page by page, 2 MB pages map and split, the refill delegate
// hands tables back to an empty pool, and the OS's own mapping routine and
// guest-physical copies refuse what is not the OS's memory.
#include "vm/vm_host_space.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/error.h"
#include "os/load_common.h"
#include "tests/sim/sim_machine.h"

namespace {

// Builds host address spaces from a fixture-owned page pool and checks them by walking their
// tables in software, never by loading them into a CPU. A mapping goes in through a layout, a
// range call, a page fault or the OS's own mapping routine, and the walk then shows the address or
// raw entry behind it. The pool is the shared state: tables come out of it, and destroying a space
// must bring its count back to the full 96 pages. The last test needs no space and checks copies
// to and from guest-physical memory.
constexpr u32 kPages = 96;

class VmHostSpaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        // Page-aligned because the pool's pages become paging structures, whose addresses are
        // stored without their low 12 bits. All 96 pages must be usable, since the later checks
        // compare the free count with kPages.
        block = std::aligned_alloc(0x1000, kPages * 0x1000);
        ASSERT_EQ(pagePoolInit(&pool, block, kPages * 0x1000), kPages);
    }
    void TearDown() override {
        // The pool's pages lie inside block, so the pool goes before the memory under it.
        pagePoolDestroy(&pool);
        std::free(block);
        sim().reset();
    }
    // The frame a linear address maps to, or ~0 when it is not mapped.
    static u64 frameOf(const VmHostSpace& s, u64 linear) {
        GmmuPoolTables tables;
        EmuAccess a{};
        a.linear = linear;
        a.length = 1;
        if (gmmuWalk(&s.walker, &tables, &a, false) != kGmmuOk) return ~0ull;
        // The offset within the page is kept, so 0x203FFF in an identity-mapped page gives
        // 0x203FFF and not 0x203000.
        return a.physical;
    }
    // Returns the raw entry that maps the address, or 0 when the walk fails. Entries are 8 or 4
    // bytes wide depending on the format; e starts at zero so a 4-byte read leaves the upper half
    // clear.
    static u64 entryOf(const VmHostSpace& s, u64 linear) {
        GmmuPoolTables tables;
        EmuAccess a{};
        a.linear = linear;
        a.length = 1;
        if (gmmuWalk(&s.walker, &tables, &a, false) != kGmmuOk) return 0;
        u64 e = 0;
        tables.read(a.mappingEntry, &e, a.mappingWide != 0 ? 8 : 4);
        return e;
    }
    void* block = nullptr;
    PagePool pool;
};

// The first range ends at 0x210123, so widening gives 0x200000 to 0x210FFF, which is 17 pages
// before the hole is cut out.
const VmHostRange kRanges[] = {
    {0x200123, 0x10000, kVmHostMemory},  // widened to whole pages
    {0xFEE00000, 0x1000, kVmHostDevice},
    {0x100000000ull, 0x1000, kVmHostMemory},  // above 4 GB: left out
};
// The hole runs from 0x204000 to 0x205800. Its partly covered last page is left out whole, so
// mapping resumes at 0x206000.
const VmHostLayout kLayout = {kRanges, 3, 0x204000, 0x205800};

TEST_F(VmHostSpaceTest, EveryFormatMapsAndUnmapsARangePageByPage) {
    struct Case {
        const char* name;
        bool pae;
        u32 type;
    };
    const Case cases[] = {{"two-level", false, kVmHostTwoLevel},
                          {"PAE", true, kVmHostPae},
                          {"4-level", true, kVmHostFourLevel}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().cr[4] = 1u << 7;  // PGE: never in a host space
        VmHostSpace s;
        ASSERT_EQ(vmHostSpaceInit(&s, &pool, c.pae, &kLayout), 0u);
        EXPECT_EQ(osGetModeFlag(), 1u);
        ASSERT_EQ(vmHostSpaceSetType(&s, c.type), 0u);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.longMode, c.type == kVmHostFourLevel ? 1u : 0u);
        // The mask picks PSE (0x10), PAE (0x20) and PGE (0x80). Exactly one of the first two is
        // expected, and PGE must be gone although the simulated CR4 has it set.
        EXPECT_EQ(s.cr4 & 0xB0u, c.pae ? 0x20u : 0x10u);
        // Paging and write protection are on; the cache-disable and not-write-through bits are
        // clear.
        EXPECT_EQ(s.cr0 & 0xE0010000u, 0x80010000u);
        EXPECT_EQ(s.root, s.walker.root);

        // The layout: whole pages identity-mapped, the image hole, device
        // attributes, nothing above 4 GB.
        EXPECT_EQ(frameOf(s, 0x200000), 0x200000u);
        EXPECT_EQ(frameOf(s, 0x210000), 0x210000u) << "the last partial page is whole";
        EXPECT_EQ(frameOf(s, 0x211000), ~0ull);
        EXPECT_EQ(frameOf(s, 0x203FFF), 0x203FFFu);
        EXPECT_EQ(frameOf(s, 0x204000), ~0ull);
        EXPECT_EQ(frameOf(s, 0x205000), ~0ull);
        EXPECT_EQ(frameOf(s, 0x206000), 0x206000u);
        // 0x1B is present, writable, write-through and cache-disable. Device pages carry all four,
        // ordinary memory only the first two.
        EXPECT_EQ(entryOf(s, 0xFEE00000) & 0x1Bu, 0x1Bu);
        EXPECT_EQ(entryOf(s, 0x200000) & 0x1Bu, 0x3u);

        for (u64 i = 0; i < 8; ++i)
            vmGuestPhysMapRange(&s, 0x40000000 + i * 0x1000, 0x5000000 + i * 0x1000, 0x1000, kVmHostMemory);
        for (u64 i = 0; i < 8; ++i) EXPECT_EQ(frameOf(s, 0x40000000 + i * 0x1000 + 0x10), 0x5000010 + i * 0x1000);
        for (u64 i = 0; i < 8; ++i) {
            ASSERT_EQ(gmmuUnmapRange(&s.walker, 0x40000000 + i * 0x1000, 0x1000, &pool), 0u);
            for (u64 j = 0; j < 8; ++j)
                EXPECT_EQ(frameOf(s, 0x40000000 + j * 0x1000), j <= i ? ~0ull : 0x5000000 + j * 0x1000)
                    << i << " " << j;
        }
        vmHostSpaceDestroy(&s);
        EXPECT_EQ(osGetModeFlag(), 0u);
        EXPECT_EQ(pagePoolCount(&pool), kPages);
    }
}

TEST_F(VmHostSpaceTest, A2MbMappingSplitsWhenPartOfItGoes) {
    // Two-level paging is left out because its large pages are 4 MB.
    for (const u32 type : {kVmHostPae, kVmHostFourLevel}) {
        SCOPED_TRACE(type);
        VmHostSpace s;
        ASSERT_EQ(vmHostSpaceInit(&s, &pool, true, nullptr), 0u);
        ASSERT_EQ(vmHostSpaceSetType(&s, type), 0u);
        // Both addresses are multiples of 2 MB and the size is exactly one large page, so a single
        // entry can hold the mapping.
        vmGuestPhysMapRange(&s, 0x400000, 0x800000, 0x200000, kVmHostMemory);
        GmmuEntryCounts n{};
        gmmuCountEntries(&s.walker, &n);
        EXPECT_EQ(n.largePages, 1u);
        EXPECT_EQ(n.pages4K, 0u);
        // The call takes no size. Here it removes three pages, 0x401000 to 0x403FFF, so the split
        // leaves 512 - 3 = 509 small pages.
        vmGuestPhysUnmapForOs(&s, 0x401234);
        gmmuCountEntries(&s.walker, &n);
        EXPECT_EQ(n.largePages, 0u);
        EXPECT_EQ(n.pages4K, 509u);
        EXPECT_EQ(frameOf(s, 0x400FFF), 0x800FFFu);
        for (u64 page = 0x401000; page < 0x404000; page += 0x1000) EXPECT_EQ(frameOf(s, page), ~0ull);
        EXPECT_EQ(frameOf(s, 0x404000), 0x804000u);
        EXPECT_EQ(frameOf(s, 0x5FFFFF), 0x9FFFFFu);
        vmHostSpaceDestroy(&s);
        EXPECT_EQ(pagePoolCount(&pool), kPages);
    }
}

TEST_F(VmHostSpaceTest, TheRefillDelegateGivesOnDemandTablesBackToAnEmptyPool) {
    VmHostSpace s;
    ASSERT_EQ(vmHostSpaceInit(&s, &pool, false, &kLayout), 0u);
    // Faults in three 4 MB regions: one table each, mapped on demand.
    const u64 faults[] = {0x10000010, 0x20000020, 0x30000030};
    // Error code 0 is a read of a page that is not present. The result is 1 for a page mapped on
    // demand, against 0 for the write fault below.
    for (const u64 a : faults) EXPECT_EQ(vmHostSpaceFault(&s, 0x1234, a, 0), 1u);
    for (const u64 a : faults) EXPECT_EQ(frameOf(s, a), a);
    // A write fault on a read-only page makes it writable.
    vmGuestPhysMapRange(&s, 0x50000000, 0x50000000, 0x1000, kVmHostMemory & ~static_cast<u32>(kPteWritable));
    // Error code 3 is a write to a present page.
    EXPECT_EQ(vmHostSpaceFault(&s, 0x1234, 0x50000008, 3), 0u);
    EXPECT_NE(entryOf(s, 0x50000000) & kPteWritable, 0u);

    std::vector<void*> taken;
    while (pagePoolCount(&pool) > 0) taken.push_back(poolTakeOrRefill(&pool));
    // With the pool empty, this take has to go through the refill delegate, which gives up the
    // on-demand tables. Mappings made by the layout or by an explicit call must survive it.
    void* page = poolTakeOrRefill(&pool);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(pagePoolCount(&pool), 2u) << "three tables came back, one was taken";
    for (const u64 a : faults) EXPECT_EQ(frameOf(s, a), ~0ull);
    EXPECT_EQ(frameOf(s, 0x200000), 0x200000u) << "the layout stays";
    EXPECT_EQ(frameOf(s, 0x50000000), 0x50000000u);
    // The next fault maps the page again.
    EXPECT_EQ(vmHostSpaceFault(&s, 0x1234, faults[0], 0), 1u);
    EXPECT_EQ(frameOf(s, faults[0]), faults[0]);

    // The drained pages are held by the test, so they must go back before the final count can
    // reach kPages.
    taken.push_back(page);
    for (void* p : taken) EXPECT_TRUE(pagePoolFree(&pool, p));
    vmHostSpaceDestroy(&s);
    EXPECT_EQ(pagePoolCount(&pool), kPages);
}

TEST_F(VmHostSpaceTest, TheOsMappingRoutineRefusesWhatIsNotTheOsesOwnMemory) {
    GuestMemory gm;
    gmInit(&gm, nullptr);
    ASSERT_EQ(gmAddWindow(&gm, 0x800000, 0x800000, 0x100000), 0u);
    ASSERT_EQ(gmAddWindow(&gm, 0x2000000, 0x3000000, 0x100000), 0u);  // not at its own address
    struct Case {
        u64 address;
        u32 size;
        u32 result;
    };
    const Case cases[] = {
        {0x800010, 0x2000, 0},
        {0x8FF000, 0x1000, 0},
        {0x8FF000, 0x1001, kErrGuestAddress},  // one byte past the OS
        {0x7FFFFF, 0x10, kErrGuestAddress},    // one byte before
        {0x900000, 0x1000, kErrGuestAddress},
        {0x800000, 0x4001, kErrGuestAddress},  // more than 16 KB
        {0x800000, 0, kErrGuestAddress},
        {0x2000000, 0x1000, kErrGuestAddress},
        {0xFFFFFFFFFFFFF000ull, 0x2000, kErrGuestAddress},  // wraps
        {0xFEE00000, 0x1000, kErrGuestAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        VmHostSpace s;
        // Without a layout the space starts empty, so the entry counts below come from the mapping
        // routine alone.
        ASSERT_EQ(vmHostSpaceInit(&s, &pool, true, nullptr), 0u);
        EXPECT_EQ(vmGuestPhysForOs(&s, &gm, c.address, c.size), c.result);
        GmmuEntryCounts n{};
        gmmuCountEntries(&s.walker, &n);
        if (c.result == 0) {
            const u64 first = c.address & ~0xFFFull;
            // For 0x800010 with size 0x2000 this is (0x2010 + 0xFFF) / 0x1000 = 3 pages, as the
            // unaligned start spills into a third.
            EXPECT_EQ(n.pages4K, (c.address + c.size - first + 0xFFF) / 0x1000);
            EXPECT_EQ(frameOf(s, c.address), c.address);
            vmGuestPhysUnmapForOs(&s, c.address);
            EXPECT_EQ(frameOf(s, c.address), ~0ull);
        } else {
            // A refusal leaves no partial mapping, even for 0x8FF000 with size 0x1001, whose first
            // page is valid.
            EXPECT_EQ(n.pages4K + n.largePages, 0u) << "nothing mapped";
        }
        vmHostSpaceDestroy(&s);
    }
}

TEST_F(VmHostSpaceTest, GuestPhysicalCopiesAdvanceAPageAtEachBoundary) {
    GuestMemory gm;
    gmInit(&gm, nullptr);
    ASSERT_EQ(gmAddWindow(&gm, 0x100000, 0x100000, 0x2000), 0u);
    const u8 marks[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sim().writeBytes(0x100FFC, marks, 8);

    u64 address = 0x100FFC;
    u8 got[8] = {};
    ASSERT_EQ(vmGuestPhysRead(&gm, 8, got, &address), 0u);
    EXPECT_EQ(memcmp(got, marks, 8), 0);
    // The address moves by a whole page for the boundary crossed, not by the 8 bytes copied, and
    // keeps its offset: 0x100FFC becomes 0x101FFC.
    EXPECT_EQ(address, 0x100FFCu + 0x1000);

    address = 0x100000;
    ASSERT_EQ(vmGuestPhysRead(&gm, 0x1000, std::vector<u8>(0x1000).data(), &address), 0u);
    EXPECT_EQ(address, 0x100000u) << "a copy that ends at the boundary stays";

    address = 0x101FFE;
    const u8 put[4] = {9, 9, 9, 9};
    // The window ends at 0x102000, so two of the four bytes fall outside it and the call returns
    // 1.
    EXPECT_EQ(vmGuestPhysWrite(&gm, 4, put, &address), 1u) << "the second page is not the OS's";
    address = 0x0FFFFE;
    EXPECT_EQ(vmGuestPhysWrite(&gm, 4, put, &address), 1u);
    u8 back[4] = {};
    sim().readBytes(0x101FFE, back, 2);
    // The first byte's own page is in the window, yet it stays unwritten because the copy as a
    // whole was refused.
    EXPECT_EQ(back[0], 0u) << "a refused page moves nothing";

    address = 0x100FFE;
    ASSERT_EQ(vmGuestPhysWrite(&gm, 4, put, &address), 0u);
    EXPECT_EQ(address, 0x101FFEu);
    sim().readBytes(0x100FFE, back, 4);
    EXPECT_EQ(memcmp(back, put, 4), 0);
}

}  // namespace
