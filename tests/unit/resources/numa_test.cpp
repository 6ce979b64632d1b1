// NUMA node table from SRAT fixtures (two and more nodes, malformed
// lengths), the OS key check, node masks, placement on the nodes and the
// granule operations.
#include "resources/numa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu_enum.h"
#include "memory/mem_reserve.h"
#include "tests/unit/os/os_mgmt_fixture.h"
#include "tests/unit/platform/acpi_fixture.h"
#include "tests/unit/resources/numa_fixture.h"

namespace {

using namespace numafix;

constexpr u64 kMb = 0x100000;
constexpr u32 kType = 7;  // owner code of the reservations

// Domains are returned in table order, not sorted here, so the comparisons against it also check
// the order of the node table.
std::vector<u32> domains() {
    std::vector<u32> v;
    for (u32 i = 0; i < numaNodeCount(); ++i) v.push_back(numaGetNode(i)->domain);
    return v;
}

// The node table and the CPU enumeration are global state, so they are reset before and after each
// test. The base fixture is set up first and torn down last, which keeps both resets inside its
// lifetime.
class NumaTest : public osmgmt::OsMgmtTest {
protected:
    void SetUp() override {
        OsMgmtTest::SetUp();
        numaReset();
        cpuEnumResetState();
    }
    void TearDown() override {
        numaReset();
        cpuEnumResetState();
        OsMgmtTest::TearDown();
    }

    // The hypervisor below 1 MB, free RAM up to `top`, then the tail.
    static void freeMap(u64 top) {
        // Dropping the old map first lets one test call this repeatedly; reservations of an
        // earlier case would otherwise shift the expected addresses.
        memReset();
        // The list names only what is occupied. Whatever lies between two entries is free, here 1
        // MB up to `top`.
        memSetMap(makeList({{0, kMb, kMemTypeHypervisor}, {top, kMemTailSize, kMemTypeUnlisted}}));
    }
    // Collects the map entries of one owner in list order. Neighbouring entries are not joined, so
    // a test also sees how a reservation was split.
    static std::vector<Range> takenBy(u32 type) {
        std::vector<Range> v;
        for (const Range& r : rangesOf(memGetMap()))
            if (r.type == type) v.push_back(r);
        return v;
    }
    // Stores the key as one byte per node. The numbers are node numbers counted from 1, not SRAT
    // domains: domain 0 is node 1.
    void nodeList(u32 os, const Bytes& nodes) {
        ASSERT_NE(regWriteBinary(osmgmt::osPath(os).c_str(), kNumaKeyMemoryNode, nodes.data(),
                                 static_cast<u32>(nodes.size())),
                  -1);
    }
};

TEST_F(NumaTest, TheNodeTableIsSortedByDomainAndPrintedWithItsCpus) {
    // Logical CPUs 1-4 are APIC ids 0, 2, 4 and 6.
    std::vector<LogicalCpuEntry> probe(kCpuProbeEntries);
    // The probe table is indexed by APIC id, so ids 1, 3 and 5 stay empty and the logical numbers
    // run on without gaps.
    for (u8 id : {0, 2, 4, 6}) probe[id] = {1, 0, 0, 0, 1, id, id, {}};
    bool fromMadt = false;
    ASSERT_EQ(cpuBuildLogicalTable(probe.data(), nullptr, 0, 1, &fromMadt), 0u);

    // The structures are out of order on purpose. Domain 0 gets two memory ranges, 0x100 only a
    // processor and 0x01020304 only memory. 0x100 would fall together with domain 0 if the high
    // domain bytes were ignored. Domain 9 has only disabled structures and must not become a node.
    placeSrat({processor(4, 1), memory(1, 0x10000000, 0x10000000), processor(2, 0), processor(0, 0),
               memory(0, 0, 0xA0000), memory(0, 0x100000, 0xFF00000), processor(6, 0x100),
               memory(0x01020304, 0x100000000ull, 0x40000000), processor(8, 9, false),
               memory(9, 0x200000000ull, 0x1000000, false)});
    const size_t before = serialText().size();
    numaInitFromSrat(kSratAt);

    EXPECT_EQ(domains(), (std::vector<u32>{0, 1, 0x100, 0x01020304}));
    // The two ranges of domain 0 stay separate because of the hole at 0xA0000. They add up to 255
    // MB plus 640 KB, which the table below prints as 256 MB, so the figure is not simply cut off.
    EXPECT_EQ(rangesOf(numaGetNode(0)->ranges), (std::vector<Range>{{0, 0xA0000, 1}, {0x100000, 0xFF00000, 1}}));
    // A node may have processors and no memory, as long as some other structure in the SRAT
    // describes memory. Users of `ranges` have to expect null.
    EXPECT_EQ(numaGetNode(2)->ranges, nullptr);
    EXPECT_EQ(serialText().substr(before),
              "NUMA\n"
              "Node | Memory    | CPUs\n"
              "                 +-------+\n"
              "   1 |    256 MB |  1|  2|\n"
              "                 +-------+\n"
              "                 +---+\n"
              "   2 |    256 MB |  3|\n"
              "                 +---+\n"
              "                 +---+\n"
              "   3 |      0 MB |  4|\n"
              "                 +---+\n"
              "                 +\n"
              "   4 |   1024 MB |\n"
              "                 +\n");
}

TEST_F(NumaTest, StructureLengthsAreBoundedByTheTable) {
    Bytes shortMemory = memory(5, 0, kMb);
    shortMemory.resize(20);  // too short for its flags
    shortMemory[1] = 20;
    Bytes zeroLength = {kSratTypeMemory, 0, 0, 0};
    Bytes pastTheEnd = memory(6, 0, kMb);
    // The 36-byte ACPI table header plus the 12 bytes placeSrat puts ahead of the first structure.
    const u32 header = 48;
    struct Case {
        const char* name;
        std::vector<Bytes> structures;
        u32 length;  // 0: the real one
        std::vector<u32> domains;
    };
    // Lengths follow from 48 bytes of header and 40 per memory structure. 48 + 40 + 39 = 127 cuts
    // the second structure by its last byte, which is enough to end the walk, while 48 + 40 = 88
    // ends exactly behind the first. In the last case base plus size reaches 2^64 and wraps to 0:
    // the range is dropped, but domain 1 still becomes a node.
    const std::vector<Case> cases = {
        {"two nodes", kTwoNodes, 0, {0, 1}},
        {"a short structure is passed over", {memory(0, 0, kMb), shortMemory, memory(1, kMb, kMb)}, 0, {0, 1}},
        {"a length of 0 ends the walk", {memory(0, 0, kMb), zeroLength, memory(1, kMb, kMb)}, 0, {0}},
        {"a structure past the Length ends the walk", {memory(0, 0, kMb), pastTheEnd}, header + 40 + 39, {0}},
        {"the Length hides what follows", {memory(0, 0, kMb), memory(1, kMb, kMb)}, header + 40, {0}},
        {"processors without memory affinity: no nodes", {processor(0, 0), processor(1, 1)}, 0, {}},
        {"disabled memory affinity: no nodes", {processor(0, 0), memory(1, 0, kMb, false)}, 0, {}},
        {"a Length inside the header", {memory(0, 0, kMb)}, 20, {}},
        {"a range beyond the address space is dropped",
         {memory(0, 0, kMb), memory(1, 1ull << 63, 1ull << 63)},
         0,
         {0, 1}},
    };
    // There is no reset between the cases: each call has to replace the table of the one before,
    // or old domains would show up in the shorter lists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        placeSrat(c.structures, c.length);
        numaInitFromSrat(kSratAt);
        EXPECT_EQ(domains(), c.domains);
    }
    // At most 64 domains.
    std::vector<Bytes> many;
    // Domain d gets the single megabyte at d MB, so the range of a node shows which domain it came
    // from.
    for (u32 d = 0; d < 70; ++d) many.push_back(memory(d, d * kMb, kMb));
    placeSrat(many);
    numaInitFromSrat(kSratAt);
    EXPECT_EQ(numaNodeCount(), kNumaMaxNodes);
    // The first 64 domains are kept and the other six dropped; the last node still has its own
    // megabyte.
    EXPECT_EQ(rangesOf(numaGetNode(63)->ranges), (std::vector<Range>{{63 * kMb, kMb, 1}}));
    // Address 0 stands for no SRAT and empties the table rather than keeping the previous one.
    numaInitFromSrat(0);
    EXPECT_EQ(numaNodeCount(), 0u);
}

TEST_F(NumaTest, InvalidNodeNumbersStopTheCpu) {
    struct Case {
        const char* name;
        std::vector<Bytes> srat;
        Bytes os2;
        const char* line2;  // null: accepted
    };
    // The highest valid number is the node count, or 1 when the SRAT gives no nodes. Node 2 is
    // therefore accepted with kTwoNodes but refused with the same processors and no memory
    // affinity. In {1, 3} the bad number comes second, so the check has to go through the whole
    // list.
    const std::vector<Case> cases = {
        {"both nodes", kTwoNodes, {2, 1}, nullptr},
        {"node 3 of two", kTwoNodes, {1, 3}, "Valid numbers for this system must not be greater than 2.\n"},
        {"node 0", kTwoNodes, {0}, "Valid numbers must be greater than zero.\n"},
        {"node 1 without memory affinity", {processor(0, 0), processor(2, 1)}, {1}, nullptr},
        {"node 2 without memory affinity",
         {processor(0, 0), processor(2, 1)},
         {2},
         "Valid numbers for this system must not be greater than 1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The accepted cases expect no kErrNumaInvalidKey in the history, although a case before
        // them may have recorded one, so each case needs a fresh start.
        restart();
        assign({{1, false, {1}, {}, 0}, {2, false, {2}, {}, 0}});
        // OS 1 is always valid, which leaves the key of OS 2 as the only one that can stop the CPU
        // and puts /OS/2 into the message.
        nodeList(1, {1});
        nodeList(2, c.os2);
        placeSrat(c.srat);
        const size_t before = serialText().size();
        if (c.line2 == nullptr) {
            numaInitFromSrat(kSratAt);
            EXPECT_EQ(errInHistory(kErrNumaInvalidKey), 0u);
            continue;
        }
        // In the simulated machine a stopped CPU appears as this exception, so the test can go on
        // to read the output and the error history.
        EXPECT_THROW(numaInitFromSrat(kSratAt), SimHalted);
        const u8 bad = c.os2.back();
        const std::string first = "Key \"NUMA_memory_node\" in Section [/OS/2] is set to an invalid value: " +
                                  std::to_string(bad) + ".\n";
        const std::string text = serialText().substr(before);
        EXPECT_NE(text.find(first + c.line2), std::string::npos) << text;
        EXPECT_NE(errInHistory(kErrNumaInvalidKey), 0u);
    }
}

TEST_F(NumaTest, NodeMaskOfAnOs) {
    assign({{1, false, {1}, {}, 0}, {2, false, {2}, {}, 0}, {3, false, {3}, {}, 0}});
    nodeList(1, {2});
    nodeList(2, {1, 2});
    // One node or none: always node 1.
    EXPECT_EQ(numaNodeMaskOfOs(1), 1u);
    EXPECT_EQ(numaNodeMaskOfOs(3), 1u);
    placeSrat(kTwoNodes);
    numaInitFromSrat(kSratAt);
    // Node n is bit n - 1: {2} gives 2 and {1, 2} gives 1 | 2 = 3. An OS without the key, or an id
    // that is not assigned, may use every node. Before the SRAT was read, the key of OS 1 had no
    // effect.
    EXPECT_EQ(numaNodeMaskOfOs(1), 2u);
    EXPECT_EQ(numaNodeMaskOfOs(2), 3u);
    EXPECT_EQ(numaNodeMaskOfOs(3), kNumaAllNodes);
    EXPECT_EQ(numaNodeMaskOfOs(77), kNumaAllNodes);
}

TEST_F(NumaTest, ABlockComesFromTheHighestSelectedNodeThatHasRoom) {
    struct Case {
        const char* name;
        bool numa;
        u64 size, limit;
        u32 mask;
        u32 error;
        u64 base;
    };
    const u64 top = 1ull << 48;
    // A block goes to the top of the highest node that is selected and lies below the limit:
    // 0x20000000 - 1 MB = 0x1FF00000 on node 2. With the limit at 0x8000000 node 2 is out of reach
    // and node 1 serves the request. 257 MB fails although 511 MB are free in one piece, because a
    // block never spans two nodes. An empty mask is an invalid request, whereas a mask naming only
    // a missing node finds no place.
    const Case cases[] = {
        {"all nodes: node 2 first", true, kMb, top, kNumaAllNodes, 0, 0x1FF00000},
        {"node 1 only", true, kMb, top, 1, 0, 0xFF00000},
        {"a limit below node 2", true, kMb, 0x8000000, kNumaAllNodes, 0, 0x7F00000},
        {"a limit inside node 2", true, kMb, 0x18000000, 2, 0, 0x17F00000},
        {"too large for every node", true, 0x10100000, top, kNumaAllNodes, kErrMemNoPlace, 0},
        {"a node that does not exist", true, kMb, top, 1u << 5, kErrMemNoPlace, 0},
        {"empty mask", true, kMb, top, 0, kErrMemInvalid, 0},
        {"one implicit node", false, kMb, top, 1, 0, 0x1FF00000},
        {"one implicit node, not selected", false, kMb, top, 2, kErrMemInvalid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freeMap(0x20000000);
        placeSrat(kTwoNodes);
        // Without an SRAT the whole map counts as one implicit node, selected by bit 0 of the
        // mask.
        numaInitFromSrat(c.numa ? kSratAt : 0);
        u64 base = 0;
        // The 20 is the alignment as a power of two, here 1 MB.
        EXPECT_EQ(numaReserve(c.size, c.limit, 20, kType, c.mask, &base), c.error);
        if (c.error == 0) {
            EXPECT_EQ(base, c.base);
            EXPECT_EQ(takenBy(kType), (std::vector<Range>{{c.base, c.size, kType}}));
        } else {
            // A refused request must leave nothing behind in the map.
            EXPECT_TRUE(takenBy(kType).empty());
        }
    }
}

TEST_F(NumaTest, FillingWindowsTakesEveryAlignedGap) {
    // Gaps 0x1000-0x250000 and 0x260000-0x1000000, in 2 MB pieces.
    memSetMap(makeList({{0, 0x1000, kMemTypeHypervisor},
                        {0x250000, 0x10000, kMemTypeFirmware},
                        {0x1000000, kMemTailSize, kMemTypeUnlisted}}));
    // Starts at a value other than 0 so that the check below proves the total is written on
    // failure too.
    u64 total = 1;
    EXPECT_EQ(memReserveAllInWindow(0x1000, 0x1FFFFF, 21, kType, &total), kErrMemInvalid);
    EXPECT_EQ(total, 0u);
    // The first gap holds no aligned 2 MB piece, since 0x200000 to 0x400000 runs past its end at
    // 0x250000. The second is used from 0x400000 to 0x1000000, which is 0xC00000.
    EXPECT_EQ(numaReserveNode(0x1000, 1ull << 48, 21, kType, 1, &total), 0u);
    EXPECT_EQ(total, 0xC00000u);
    EXPECT_EQ(takenBy(kType), (std::vector<Range>{{0x400000, 0xC00000, kType}}));
    // With exponent 0 the small gap can be used as well, cut at the end of the window: 0x200000 -
    // 0x1000 = 0x1FF000.
    EXPECT_EQ(numaReserveNode(0, 0x200000, 0, kType, 1, &total), 0u);
    EXPECT_EQ(total, 0x1FF000u);
    EXPECT_EQ(numaReserveNode(0, 0x200000, 0, kType, 2, &total), kErrMemInvalid);  // no node 2 here

    // Two nodes: only node 2's part of the window.
    freeMap(0x20000000);
    placeSrat(kTwoNodes);
    numaInitFromSrat(kSratAt);
    EXPECT_EQ(numaReserveNode(0x8000000, 1ull << 48, 21, kType, 2, &total), 0u);
    EXPECT_EQ(total, 0x10000000u);
    EXPECT_EQ(takenBy(kType), (std::vector<Range>{{0x10000000, 0x10000000, kType}}));
    // Node 2 is already full, so the same window with all nodes yields just the part of node 1
    // from 128 MB to 256 MB.
    EXPECT_EQ(numaReserveNode(0x8000000, 1ull << 48, 21, kType, kNumaAllNodes, &total), 0u);
    EXPECT_EQ(total, 0x8000000u);
}

TEST_F(NumaTest, ChunkedReservationsRecordTheGuestAddresses) {
    struct Piece {
        u64 size;
        u64 guest;
    };
    struct Case {
        const char* name;
        u32 granule;
        u64 total;
        u64 reserved;
        std::vector<Piece> pieces;  // highest address first
    };
    const u64 g = 0x10000000000ull;  // guest base
    // The granule is in megabytes. Guest addresses follow the order of the request, not that of
    // the host: the first granule gets g wherever it lies. The result can exceed the request, as
    // when 0x100 bytes take a whole page, or fall short, as when 0x501000 is cut to 0x400000, so
    // callers have to compare it. Three 512 MB granules fit below 0x70000000 only because they
    // need not be aligned to their own size; just two such aligned slots are free.
    const std::vector<Case> cases = {
        {"two granules and a 1 MB remainder",
         512,
         0x40100000,
         0x40100000,
         {{0x20000000, g}, {0x20000000, g + 0x20000000}, {kMb, g + 0x40000000}}},
        {"one granule and a 256 MB remainder",
         512,
         0x30000000,
         0x30000000,
         {{0x20000000, g}, {0x10000000, g + 0x20000000}}},
        {"a remainder of part of a page takes the whole page",
         1,
         kMb + 0x100,
         kMb + 0x1000,
         {{0x1000, g + kMb}, {kMb, g}}},
        {"a remainder above 4 MB is cut to 2 MB", 512, 0x500000 + 0x1000, 0x400000, {{0x400000, g}}},
        {"more than there is",
         512,
         0x80000000,
         0x60000000,
         {{0x20000000, g}, {0x20000000, g + 0x20000000}, {0x20000000, g + 0x40000000}}},
        {"granule 0", 0, 0x40000000, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freeMap(0x70000000);  // about 1.75 GB free
        EXPECT_EQ(numaReserveChunked(c.granule, c.total, kType, 1, g), c.reserved);
        std::vector<Piece> got;
        // Walks the map itself because Range carries no guest address. Inserting at the front
        // turns the ascending map into the highest-first order of `pieces`.
        for (MemRange* n = memGetMap(); n != nullptr; n = n->next)
            if (n->type == kType) got.insert(got.begin(), {n->size, n->guestAddress});
        ASSERT_EQ(got.size(), c.pieces.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].size, c.pieces[i].size) << i;
            EXPECT_EQ(got[i].guest, c.pieces[i].guest) << i;
        }
    }
}

TEST_F(NumaTest, BackingAGuestHalvesTheGranuleDownToOneMb) {
    // Free: 8 MB at 16 MB and two single MBs at 2 MB boundaries.
    auto map = [] {
        memReset();
        memSetMap(makeList({{0, 0x1000000, kMemTypeHypervisor},
                            {0x1800000, 0x800000, kMemTypeHypervisor},
                            {0x2100000, 0x100000, kMemTypeHypervisor},
                            {0x2300000, kMemTailSize, kMemTypeUnlisted}}));
    };
    // 10 MB: 8 MB granules leave 2 MB that only 1 MB granules can place.
    map();
    EXPECT_EQ(numaBackGuestChunk(512, 10 * kMb, kType, 1, 0), 0u);
    u64 sum = 0;
    for (const Range& r : takenBy(kType)) sum += r.size;
    EXPECT_EQ(sum, 10 * kMb);
    // 11 MB cannot be backed; what was found stays reserved.
    map();
    EXPECT_EQ(numaBackGuestChunk(512, 11 * kMb, kType, 1, 0), kErrMemNoPlace);
    sum = 0;
    for (const Range& r : takenBy(kType)) sum += r.size;
    EXPECT_EQ(sum, 10 * kMb);
}

TEST_F(NumaTest, RangesBelowALimitAndTheRestOfTheNodes) {
    // 47 MB free below 48 MB: two 16 MB granules and an 8 MB remainder.
    freeMap(0x20000000);
    // Works downward from the limit at 48 MB: granules at 32 MB and 16 MB, then the 8 MB remainder
    // at 8 MB.
    EXPECT_EQ(numaReserveRange(16, 0x3000000, 40 * kMb, kType, 1), 40 * kMb);
    EXPECT_EQ(takenBy(kType), (std::vector<Range>{{0x800000, 0x800000, kType},
                                                  {0x1000000, 0x1000000, kType},
                                                  {0x2000000, 0x1000000, kType}}));
    // The third granule fails: no remainder is tried.
    freeMap(0x20000000);
    // 72 MB would be four granules and 8 MB. After two granules only 15 MB are left below the
    // limit, so the result is 32 MB even though the 8 MB would still fit.
    EXPECT_EQ(numaReserveRange(16, 0x3000000, 40 * kMb + 32 * kMb, kType, 1), 32 * kMb);
    // Small remainders in pages, less than a page not at all.
    EXPECT_EQ(numaReserveRange(16, 0x20000000, 0x100800, kType, 1), kMb);
    EXPECT_EQ(numaReserveRange(16, 0x20000000, 0x800, kType, 1), 0u);
    EXPECT_EQ(numaReserveRange(0, 0x20000000, kMb, kType, 1), 0u);

    // Without NUMA information the OS gets all free RAM of the map.
    memReset();
    memSetMap(makeList({{0, 0x1000, kMemTypeHypervisor},
                        {0x9F000, 0x61000, kMemTypeFirmware},
                        {0x100000, 0x300000, kMemTypeHypervisor},
                        {0x10000000, kMemTailSize, kMemTypeUnlisted}}));
    EXPECT_TRUE(numaReserveRestOfNodes(3));
    EXPECT_EQ(takenBy(3), (std::vector<Range>{{0x1000, 0x9E000, 3}, {0x400000, 0xFC00000, 3}}));

    // With two nodes only the OS's node.
    assign({{1, false, {1}, {}, 0}});
    nodeList(1, {1});
    placeSrat(kTwoNodes);
    numaInitFromSrat(kSratAt);
    freeMap(0x20000000);
    // Memory of an OS is marked in the map with the APIC id of its boot CPU, so that id serves as
    // the owner code here.
    const u8 apic = partitionBootApicOfId(1);
    EXPECT_TRUE(numaReserveRestOfNodes(apic));
    // Node 1 ends at 256 MB, and nothing above it is taken. The free RAM comes as two entries that
    // meet at the 2 MB boundary.
    EXPECT_EQ(takenBy(apic), (std::vector<Range>{{kMb, kMb, apic}, {2 * kMb, 0xFE00000, apic}}));
}

TEST_F(NumaTest, OsMemoryIsPlacedInItsGuestListAndBackedOnItsNodes) {
    const MemNumaHooks hooks = [] {
        MemNumaHooks s{};
        s.reserve = numaReserve;
        s.backGuestChunk = numaBackGuestChunk;
        return s;
    }();
    // memReserveForOs reaches the NUMA code through these hooks, so they have to be set before its
    // first call.
    memSetNumaHooks(&hooks);
    assign({{1, false, {1}, {}, 0}});
    nodeList(1, {2});
    placeSrat(kTwoNodes);
    numaInitFromSrat(kSratAt);
    freeMap(0x20000000);
    const u8 apic = partitionBootApicOfId(1);
    OsRecord* os = osFindById(1);
    EXPECT_EQ(memReserveForOs(16, 0x1000000, 0xFFFFFFFF, 0x1000000, 21, apic, 2), kErrMemInvalid);  // no list yet

    // Guest space: 16 MB and 48-56 MB in use; 48 MB wanted from 16 MB up.
    os->memoryRanges = makeList({{0, 0x1000000, apic}, {0x3000000, 0x800000, apic}, {1ull << 32, kMemTailSize, 262}});
    // The 48 MB do not fit into one guest gap: 32 MB fill 16-48 MB and the other 16 MB follow the
    // used block, from 56 MB to 72 MB. The mask comes from the key of OS 1, which names node 2.
    ASSERT_EQ(memReserveForOs(16, 0x1000000, 0xFFFFFFFF, 0x3000000, 21, apic, numaNodeMaskOfOs(1)), 0u) << serialText();
    EXPECT_EQ(rangesOf(os->memoryRanges), (std::vector<Range>{{0, 0x1000000, apic},
                                                              {0x1000000, 0x2000000, apic},
                                                              {0x3000000, 0x800000, apic},
                                                              {0x3800000, 0x1000000, apic},
                                                              {1ull << 32, kMemTailSize, 262}}));
    // The host pieces lie on node 2 and back the two chunks without a gap.
    std::vector<std::pair<u64, u64>> backed;  // guest address, size
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        if (n->type != apic) continue;
        EXPECT_GE(n->base, 0x10000000u);
        EXPECT_LE(memRangeEnd(n), 0x20000000u);
        backed.push_back({n->guestAddress, n->size});
    }
    // Host pieces are listed by host address, which need not match guest order, so they are sorted
    // before the check for gaps.
    std::sort(backed.begin(), backed.end());
    u64 at = 0x1000000;
    for (const auto& b : backed) {
        // Guest addresses 48-56 MB were in use before the call and get no new backing, so the
        // expected address jumps over them.
        if (at == 0x3000000) at = 0x3800000;
        EXPECT_EQ(b.first, at);
        at += b.second;
    }
    EXPECT_EQ(at, 0x4800000u);
    memFreeRangeList(os->memoryRanges);

    // No gap of 16 MB: the whole amount is missing, shown in whole 2 MB.
    os->memoryRanges = makeList({{0, 0x1000000, apic}, {0x1800000, kMemTailSize, 262}});
    const size_t before = serialText().size();
    // The free 8 MB of guest space do not reduce the missing amount. 0x08100000 is rounded up to
    // the next 2 MB, which gives the 0x08200000 in the message.
    EXPECT_EQ(memReserveForOs(16, 0x1000000, 0xFFFFFFFF, 0x08100000, 21, apic, 2), kErrMemNoPlace);
    EXPECT_EQ(serialText().substr(before),
              "Error loading 'os1':\n"
              "Too much memory assigned.\n"
              "Please decrease the value for \"memory_size\" in section [/OS/1] by\n  0x08200000 or more.\n");
    // A failed request leaves the guest list of the OS as it was.
    EXPECT_EQ(rangesOf(os->memoryRanges), (std::vector<Range>{{0, 0x1000000, apic}, {0x1800000, kMemTailSize, 262}}));
    memFreeRangeList(os->memoryRanges);
    // The record outlives this test body, so it must not keep a pointer to the freed list when
    // TearDown runs.
    os->memoryRanges = nullptr;
}

}  // namespace
