// The CPU table and its lookups, with OS records linked by hand.
#include "kernel/partition.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "kernel/error.h"
#include "os/os_records.h"

namespace {

// OsRecord objects in these tests live on the test's stack while the CPU table links to them, so
// the reset in TearDown comes before another test can follow such a link.
class CpuTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        osResetRecords();
        errReset();
    }
    void TearDown() override { osResetRecords(); }

    // count CPUs with APIC ids 2, 4, 6 ...; the listed positions (from 0) in use.
    static void table(u32 count, bool twoThreads, std::initializer_list<u32> used = {}) {
        // Position p gets id 2p + 2, so position 3 is APIC id 8 and no position equals its own id.
        // A lookup that mixes up the two therefore fails.
        std::vector<u8> ids;
        for (u32 i = 0; i < count; ++i) ids.push_back(static_cast<u8>(2 * i + 2));
        // A failed ASSERT returns from this helper only, not from the calling test.
        ASSERT_EQ(partitionBuildCpuTable(ids.data(), count, twoThreads), 0u);
        for (u32 p : used) partitionCpuTable()[p].used = 1;
    }

    static void give(OsRecord* os, std::initializer_list<u32> positions) {
        for (u32 p : positions) {
            partitionCpuTable()[p].used = 1;
            osLinkCpu(os, &partitionCpuTable()[p]);
        }
    }
};

TEST_F(CpuTableTest, EmptyUntilBuilt) {
    EXPECT_EQ(partitionCpuTable(), nullptr);
    EXPECT_EQ(partitionCpuCount(), 0u);
    EXPECT_EQ(partitionCpuIndexOfApic(0), -1);
    EXPECT_EQ(partitionIdOfCpu(0), kOsNoId);
    EXPECT_EQ(osFindByCpu(0), nullptr);
    EXPECT_EQ(partitionCountCpus(0), 0u);
    EXPECT_EQ(partitionCountFreeCores(), 0u);
    // Both entries start as 1, so that finding kOsNoApic in them proves the call filled the array
    // even with no table.
    u8 ids[2] = {1, 1};
    EXPECT_EQ(partitionListCpus(0, 2, ids), 0u);
    EXPECT_EQ(ids[0], kOsNoApic);
    EXPECT_EQ(ids[1], kOsNoApic);
}

TEST_F(CpuTableTest, BuildKeepsTheOrderAndReplacesTheOldTable) {
    const u8 first[] = {7, 3, 5};
    ASSERT_EQ(partitionBuildCpuTable(first, 3, false), 0u);
    partitionCpuTable()[1].used = 1;
    // Id 8 stands at positions 2 and 4 and the lookup must return the first. Id 3 was only in the
    // old table. 0x108 has the low byte of 8 and must not match, so ids are compared at full
    // width.
    const u8 ids[] = {0, 1, 8, 9, 8};
    ASSERT_EQ(partitionBuildCpuTable(ids, 5, true), 0u);
    ASSERT_EQ(partitionCpuCount(), 5u);
    EXPECT_TRUE(partitionTwoThreadsPerCore());
    EXPECT_EQ(partitionCountUsedCpus(), 0u);
    const struct {
        u32 apic;
        s32 index;
    } cases[] = {{0, 0}, {1, 1}, {8, 2}, {9, 3}, {3, -1}, {0x108, -1}};
    for (const auto& c : cases) EXPECT_EQ(partitionCpuIndexOfApic(c.apic), c.index) << c.apic;
}

TEST_F(CpuTableTest, FreeCores) {
    const struct {
        const char* what;
        u32 count;
        bool twoThreads;
        std::initializer_list<u32> used;
        u32 freeCores;
    } cases[] = {
        {"one thread per core: every free entry", 8, false, {1, 2}, 6},
        {"two threads: a used thread takes its core", 8, true, {1}, 3},
        {"two threads: both threads of one core", 8, true, {0, 1}, 3},
        {"two threads: one thread in each of two cores", 8, true, {1, 2}, 2},
        {"two threads, all free", 8, true, {}, 4},
        {"an odd last entry is a core", 5, true, {}, 3},
        {"an odd last entry in use", 5, true, {4}, 2},
    };
    // With two threads, positions 0 and 1 form a core, then 2 and 3, and so on. Eight entries make
    // four cores; using positions 1 and 2 touches two of them and leaves two free.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        table(c.count, c.twoThreads, c.used);
        EXPECT_EQ(partitionCountFreeCores(), c.freeCores);
        EXPECT_EQ(partitionCountUsedCpus(), c.used.size());
    }
}

TEST_F(CpuTableTest, LookupsByCpuReadTheFirstLinkOfUsedEntries) {
    table(4, false);
    OsRecord a{}, b{}, helper{};
    a.osNumber = 3;
    b.osNumber = 9;
    helper.osNumber = kOsHelperMachine;
    give(&a, {0, 2});
    give(&b, {3});
    // Position 2 now has two links, a first and helper second. The lookups by CPU return a, while
    // the count for the helper machine still finds this CPU.
    osLinkCpu(&helper, &partitionCpuTable()[2]);
    osLinkCpu(&b, &partitionCpuTable()[1]);  // linked but not in use

    ASSERT_NE(partitionCpuTable()[2].links, nullptr);
    ASSERT_NE(partitionCpuTable()[2].links->next, nullptr);
    EXPECT_EQ(partitionCpuTable()[2].links->next->os, &helper);  // appended behind

    const struct {
        u32 apic;
        OsRecord* os;
        u32 id;
    } cases[] = {{2, &a, 3}, {6, &a, 3}, {8, &b, 9}, {4, nullptr, kOsNoId}, {10, nullptr, kOsNoId}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apic);
        EXPECT_EQ(osFindByCpu(c.apic), c.os);
        EXPECT_EQ(partitionIdOfCpu(c.apic), c.id);
    }
    EXPECT_EQ(partitionCountCpus(3), 2u);
    // Position 1 is linked to b too, but is not marked used, so only position 3 counts.
    EXPECT_EQ(partitionCountCpus(9), 1u);
    EXPECT_EQ(partitionCountCpus(kOsHelperMachine), 1u);
    EXPECT_EQ(partitionCountCpus(4), 0u);
    // Without configured OSes no CPU has a name.
    EXPECT_EQ(partitionNameOfCpu(2), nullptr);
}

TEST_F(CpuTableTest, ListCpusFillsThenFailsWhenTooShort) {
    table(6, false);
    OsRecord os{};
    os.osNumber = 1;
    // Positions 4, 1 and 5 have ids 10, 4 and 12. The expected lists run 4, 10, 12, so the output
    // follows the table and not the order of linking.
    give(&os, {4, 1, 5});
    const struct {
        u32 length;
        u32 error;
        std::vector<u8> ids;
    } cases[] = {
        {5, 0, {4, 10, 12, kOsNoApic, kOsNoApic}},
        {3, 0, {4, 10, 12}},
        {2, kErrNotEnoughMemory, {4, 10}},
        {0, kErrNotEnoughMemory, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        errReset();
        // The extra element catches a write past the end and gives length 0 a valid pointer.
        std::vector<u8> ids(c.length + 1, 0x77);
        EXPECT_EQ(partitionListCpus(1, c.length, ids.data()), c.error);
        EXPECT_EQ(errGetLast(), c.error);
        EXPECT_EQ(std::vector<u8>(ids.begin(), ids.begin() + c.length), c.ids);
        EXPECT_EQ(ids[c.length], 0x77);  // nothing beyond the array
    }
}

}  // namespace
