// What a VM CPU's host address space maps, gathered from a simulated
// machine: the hypervisor's working-memory ranges below 4 GB, the device
// windows with uncached attributes, the shared areas and ECAM; the storage
// controllers index 0 upward up to the first missing one; and a space built
// from the layout keeps the hypervisor image it runs from.
#include "vm/vm_host_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "cpu/apic.h"
#include "kernel/error.h"
#include "tests/sim/sim_machine.h"

// Found by the comparisons of the standard library (the type is global).
bool operator==(const VmHostRange& a, const VmHostRange& b) {
    return a.base == b.base && a.size == b.size && a.attributes == b.attributes;
}

// GoogleTest finds this by argument-dependent lookup, which is why it stands beside the global
// type and not in the unnamed namespace below. A failed comparison then prints the fields in hex
// instead of raw bytes.
void PrintTo(const VmHostRange& r, std::ostream* os) {
    *os << std::hex << "{0x" << r.base << ", 0x" << r.size << ", 0x" << r.attributes << "}";
}

namespace {

// Copies the ranges out, so the vector stays valid after vmHostLayoutFree. An empty layout, with a
// null pointer and count 0, gives an empty vector.
std::vector<VmHostRange> rangesOf(const VmHostLayout& layout) {
    return std::vector<VmHostRange>(layout.ranges, layout.ranges + layout.rangeCount);
}

u32 apicPage() { return 0xFEE00000; }

// Controllers present at the indexes the test lists.
std::vector<bool> gPresent;
// Stands in for the controller lookups. The base follows from the index, so index 1 answers
// 0xE0010000 and a test can tell which controllers were taken and in what order. For an absent
// index the outputs stay untouched.
bool presentAt(u32 index, u64* base, u64* size) {
    if (index >= gPresent.size() || !gPresent[index]) return false;
    *base = 0xE0000000ull + index * 0x10000;
    *size = 0x2000;
    return true;
}

class VmHostLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        gPresent.clear();
    }
    // The map is detached before its nodes are freed, so the memory module never holds freed
    // ranges. The hooks are locals of the test bodies, so their registration must not outlast the
    // test either.
    void TearDown() override {
        memSetMap(nullptr);
        memFreeRangeList(map);
        apicSetRegisterBaseRoutine(nullptr);
        vmHostLayoutSetHooks(nullptr);
    }
    // The working map: the kinds the space maps and those it leaves out.
    void buildMap() {
        const struct {
            u64 base, size;
            u32 type;
        } nodes[] = {
            {0x5000, 0x3000, kMemTypePrivate},
            {0x9F000, 0x61000, kMemTypeFirmware},  // left out
            {0x300000, 0x100000, kMemTypeSharedAll},
            {0x800000, 0x800000, 0},                       // an OS's memory: left out
            {0x1000000, 0x280000, kMemTypeHypervisor},     // the image
            {0xFEC00000, 0x1000, kMemTypeDevice},          // left out
            {0x120000000ull, 0x1000, kMemTypeHypervisor},  // above 4 GB: left out
        };
        MemRange* last = nullptr;
        // Links the nodes in both directions, in ascending address order. The first becomes the
        // head that TearDown frees.
        for (const auto& n : nodes) {
            MemRange* node = memNewRangeNode(n.base, n.size, n.type);
            if (last == nullptr) map = node;
            else {
                last->next = node;
                node->prev = last;
            }
            last = node;
        }
        memSetMap(map);
    }
    MemRange* map = nullptr;
};

TEST_F(VmHostLayoutTest, CollectsTheHypervisorsRangesAndDeviceWindowsOfTheMachine) {
    buildMap();
    apicSetRegisterBaseRoutine(apicPage);
    gPresent = {true, true};
    const VmHostLayoutHooks hooks = [] {
        VmHostLayoutHooks s{};
        s.ahciAbar = presentAt;
        // Answers true for whatever index it is asked, yet the expected layout holds its window
        // once: a single shared controller is taken, not a counted series.
        s.xhciBar = [](u32, u64* base, u64* size) {
            *base = 0xF7F00000;
            *size = 0x10000;
            return true;
        };
        return s;
    }();
    vmHostLayoutSetHooks(&hooks);

    VmHostLayoutInput in;
    vmHostLayoutCollect(&in);
    VmHostLayout layout;
    ASSERT_EQ(vmHostLayoutBuild(&in, &layout), 0u);
    // Three of the seven map nodes survive, in map order. The local APIC page, the two AHCI
    // windows and the xHCI window follow. The comparison is sensitive to order.
    const std::vector<VmHostRange> expected = {
        {0x5000, 0x3000, kVmHostMemory},      {0x300000, 0x100000, kVmHostMemory}, {0x1000000, 0x280000, kVmHostMemory},
        {0xFEE00000, 0x1000, kVmHostDevice},  {0xE0000000, 0x2000, kVmHostDevice}, {0xE0010000, 0x2000, kVmHostDevice},
        {0xF7F00000, 0x10000, kVmHostDevice},  // the shared controller
    };
    EXPECT_EQ(rangesOf(layout), expected);
    vmHostLayoutFree(&layout);
    EXPECT_EQ(layout.ranges, nullptr);
}

TEST_F(VmHostLayoutTest, StorageControllersCountFromIndexZeroUpToTheFirstMissingOne) {
    const struct {
        const char* name;
        std::vector<bool> present;
        u32 count;
    } cases[] = {
        {"none", {}, 0},
        {"three", {true, true, true}, 3},
        {"a gap ends the search", {true, true, false, true}, 2},
        {"index 0 missing", {false, true}, 0},
        {"at most eight", std::vector<bool>(12, true), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // presentAt reads this list when it is called, so it has to be set before the collect
        // below. In the gap case index 2 answers false, and index 3 is not counted although it is
        // present.
        gPresent = c.present;
        const VmHostLayoutHooks hooks = [] {
            VmHostLayoutHooks s{};
            s.ahciAbar = presentAt;
            s.nvmeBar = presentAt;
            return s;
        }();
        vmHostLayoutSetHooks(&hooks);
        VmHostLayoutInput in;
        vmHostLayoutCollect(&in);
        EXPECT_EQ(in.ahciCount, c.count);
        EXPECT_EQ(in.nvmeCount, c.count);
        for (u32 i = 0; i < in.ahciCount; ++i) EXPECT_EQ(in.ahci[i].base, 0xE0000000ull + i * 0x10000);
    }
}

TEST_F(VmHostLayoutTest, BuildsDeviceWindowsSharedAreasAndEcamInMappingOrder) {
    // Raw storage for a list header with two records behind it, zeroed so that fields the test
    // doesn't set are 0.
    alignas(4) u8 ioApicBytes[sizeof(IoApicList) + 2 * sizeof(IoApicListRecord)] = {};
    IoApicList* ioApics = reinterpret_cast<IoApicList*>(ioApicBytes);
    ioApics->count = 2;
    ioApics->records[0].address = 0xFEC00000;
    ioApics->records[1].address = 0xFEC20010;  // the register page around it
    VmHostLayoutInput in{};
    // Deliberately off a page boundary: the layout must round it down to 0xFEE00000 and map the
    // whole 0x1000-byte page.
    in.localApicPage = 0xFEE00800;
    in.ioApics = ioApics;
    in.ahci[0] = {0xF0000000, 0x2000};
    in.ahciCount = 1;
    in.nvme[0] = {0xF1000000, 0x4000};
    in.nvme[1] = {0xF1100000, 0x4000};
    in.nvmeCount = 2;
    in.sharedXhci = {0xF2000000, 0x10000};
    in.vnet = {0x3F000000, 0x200000};
    in.registryCopy = {0x3F400000, 0x40000};
    in.ecamBase = 0xE0000000;
    // The last bus is inclusive: 63 means 64 buses, hence the 64 MB window expected below.
    in.ecamLastBus = 63;
    VmHostLayout layout;
    ASSERT_EQ(vmHostLayoutBuild(&in, &layout), 0u);
    // The order goes by kind of range, not by address: ECAM has the lowest device base here and
    // still comes last.
    const std::vector<VmHostRange> expected = {
        {0xFEE00000, 0x1000, kVmHostDevice},  {0xFEC00000, 0x1000, kVmHostDevice},
        {0xFEC20000, 0x1000, kVmHostDevice},  {0xF0000000, 0x2000, kVmHostDevice},
        {0xF1000000, 0x4000, kVmHostDevice},  {0xF1100000, 0x4000, kVmHostDevice},
        {0xF2000000, 0x10000, kVmHostDevice}, {0x3F000000, 0x200000, kVmHostMemory},
        {0x3F400000, 0x40000, kVmHostMemory}, {0xE0000000, 64ull << 20, kVmHostDevice},  // a megabyte per bus
    };
    EXPECT_EQ(rangesOf(layout), expected);
    vmHostLayoutFree(&layout);

    // In x2APIC mode, without shared areas and without ECAM: none of them.
    const VmHostLayoutInput bare{};
    // A zero local APIC page, a null I/O APIC list and zero counts each add nothing. The build
    // still succeeds and leaves no array to free.
    ASSERT_EQ(vmHostLayoutBuild(&bare, &layout), 0u);
    EXPECT_EQ(layout.rangeCount, 0u);
    EXPECT_EQ(layout.ranges, nullptr);
}

TEST_F(VmHostLayoutTest, ASpaceFromTheLayoutKeepsTheImageAndTheDeviceWindowsUncached) {
    buildMap();
    apicSetRegisterBaseRoutine(apicPage);
    VmHostLayoutInput in;
    vmHostLayoutCollect(&in);
    VmHostLayout layout;
    ASSERT_EQ(vmHostLayoutBuild(&in, &layout), 0u);
    constexpr u32 kPages = 32;
    // aligned_alloc wants a size that is a multiple of the alignment, which whole pages satisfy.
    // The pool must report all 32 pages as usable.
    void* block = std::aligned_alloc(0x1000, kPages * 0x1000);
    PagePool pool;
    ASSERT_EQ(pagePoolInit(&pool, block, kPages * 0x1000), kPages);
    VmHostSpace space;
    ASSERT_EQ(vmHostSpaceInit(&space, &pool, true, &layout), 0u);
    // Freed before the walks below, which shows that the finished space no longer needs the
    // layout's array.
    vmHostLayoutFree(&layout);
    // The image covers 0x1000000 up to, but not including, 0x1280000, so 0x127F000 is its last
    // page and the next address must be unmapped.
    const struct {
        u64 linear;
        bool mapped;
        u64 attributes;
    } cases[] = {
        {0x5000, true, kVmHostMemory},
        {0x1000000, true, kVmHostMemory},  // the image's first page
        {0x127F000, true, kVmHostMemory},  // and its last
        {0x1280000, false, 0},
        {0x800000, false, 0},  // an OS's memory
        {0xA0000, false, 0},
        {0xFEE00000, true, kVmHostDevice},
        {0xFEC00000, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linear);
        GmmuPoolTables tables;
        EmuAccess a{};
        a.linear = c.linear;
        a.length = 1;
        // Looks the address up in the space's own page tables, as a one-byte access. On success
        // the walk leaves the physical address and the location of the mapping entry in the access
        // record.
        const bool mapped = gmmuWalk(&space.walker, &tables, &a, false) == kGmmuOk;
        EXPECT_EQ(mapped, c.mapped);
        // The record's results are checked only after a successful walk that was also expected. A
        // mismatch has already been reported by the line above.
        if (!mapped || !c.mapped) continue;
        // The space maps each range at its own physical address.
        EXPECT_EQ(a.physical, c.linear);
        u64 entry = 0;
        // Entries are 8 or 4 bytes wide depending on the paging format. The zeroed variable keeps
        // the upper half clear after a 4-byte read.
        tables.read(a.mappingEntry, &entry, a.mappingWide != 0 ? 8 : 4);
        // The mask keeps bits 0, 1, 3 and 4, which in an x86 entry are present, writable,
        // write-through and cache-disable. The address and the other flags don't take part.
        EXPECT_EQ(entry & 0x1Bu, c.attributes & 0x1Bu);
    }
    // Destroying the space must hand back every page it took, so the count returns to 32. The pool
    // goes next, and the block under it last.
    vmHostSpaceDestroy(&space);
    EXPECT_EQ(pagePoolCount(&pool), kPages);
    pagePoolDestroy(&pool);
    std::free(block);
}

}  // namespace
