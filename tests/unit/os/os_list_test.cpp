// Lookups over the OS list and the CPU table, the appended helper machine,
// and the VNET page slots.
#include "os/os_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using namespace osmgmt;

// Queries the OS list and CPU table for known, unknown and null arguments, on records built by the
// fixture's CPU assignment. standard() supplies three OSs on five CPUs; the tests then look
// records up or append more, while the VNET test needs only a memory map. CPU lists count
// positions from 1 but table indexes start at 0, so CPU 3 is index 2 and has APIC id apicOf(3) =
// 0x12.
class OsListTest : public OsMgmtTest {
protected:
    // OS 2 privileged on CPUs 3 and 4, OS 5 virtualized on CPU 2, OS 7
    // virtualized on CPU 1; CPU 5 stays unused.
    void standard() { assign({{2, false, {3, 4}, {}, 0}, {5, true, {2}, {}, 0}, {7, true, {1}, {}, 0}}, 5); }
};

TEST_F(OsListTest, LookupsByNameVirtualizationAndCpu) {
    standard();
    EXPECT_EQ(osFindByName("os5"), osFindById(5));
    EXPECT_EQ(osFindByName("OS5"), nullptr);  // case-sensitive
    EXPECT_EQ(osFindByName("os"), nullptr);   // exact
    EXPECT_EQ(osFindByName(nullptr), nullptr);
    EXPECT_TRUE(osAnyVirtualized());
    EXPECT_EQ(osFirstVirtualizedId(), 5u);

    // Index 0 and none look the same.
    EXPECT_EQ(osCpuIndexOfId(7), 0u);
    // OS 2 holds CPUs 3 and 4; the index is that of the first, 3 - 1 = 2.
    EXPECT_EQ(osCpuIndexOfId(2), 2u);
    EXPECT_EQ(osCpuIndexOfId(42), 0u);

    const u8* list = osCoreListOfOs(osFindById(2));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], apicOf(3));
    EXPECT_EQ(list[1], apicOf(4));

    const CpuTableEntry* table = partitionCpuTable();
    EXPECT_EQ(osOfCpuEntry(&table[1]), osFindById(5));

    // Without the restart the sections of OS 2, 5 and 7 would still be in the registry. 0 is a
    // valid OS number, so "none" has to be reported as kOsNoId.
    restart();
    assign({{0, false, {1}, {}, 0}});
    EXPECT_FALSE(osAnyVirtualized());
    EXPECT_EQ(osFirstVirtualizedId(), kOsNoId);
}

TEST_F(OsListTest, RuntimesByNumber) {
    standard();
    // Numbers count from 0 in the order of appending: the second runtime is 1, and 2 is past the
    // end.
    addRuntime(2, {"a"});
    RuntimeNode* second = addRuntime(2, {"b"});
    EXPECT_EQ(osFindRuntime(osFindById(2), 1), second);
    EXPECT_EQ(osFindRuntime(osFindById(2), 2), nullptr);
    EXPECT_EQ(osFindRuntime(nullptr, 0), nullptr);
}

TEST_F(OsListTest, AnAppendedHelperMachineBorrowsACpuWithoutTakingIt) {
    standard();
    auto* helper = static_cast<OsRecord*>(calloc(1, sizeof(OsRecord)));  // freed with the list
    helper->osNumber = kOsHelperMachine;
    helper->bootCpu = apicOf(3);
    ASSERT_EQ(osAppendRecord(helper), 0u);

    OsRecord* last = osGetList();
    while (last->next != nullptr) last = last->next;
    EXPECT_EQ(last, helper);
    // The list now has four records, but the count stays at the three assigned OSs.
    EXPECT_EQ(osGetCount(), 3u);
    const CpuTableEntry* entry = &partitionCpuTable()[2];
    // The helper's link comes behind that of OS 2, so both lookups by CPU below still give OS 2.
    ASSERT_NE(entry->links->next, nullptr);
    EXPECT_EQ(entry->links->next->os, helper);
    EXPECT_EQ(osFindByCpu(apicOf(3)), osFindById(2));
    EXPECT_EQ(osOfCpuEntry(entry), osFindById(2));
    EXPECT_EQ(partitionCountCpus(kOsHelperMachine), 1u);

    // A CPU of nobody's: the record is appended but linked nowhere.
    auto* unlinked = static_cast<OsRecord*>(calloc(1, sizeof(OsRecord)));
    unlinked->osNumber = kOsHelperMachine + 1;
    // The table holds ids 0x10 to 0x14, so 0x7F matches no entry.
    unlinked->bootCpu = 0x7F;
    ASSERT_EQ(osAppendRecord(unlinked), 0u);
    EXPECT_EQ(partitionCountCpus(kOsHelperMachine + 1), 0u);
}

TEST_F(OsListTest, AppendingToNoListAndAnEntryWithoutItsOsFail) {
    OsRecord lonely = {};
    EXPECT_EQ(osAppendRecord(&lonely), kErrOsListConfig);

    standard();
    OsRecord borrowed = {};
    borrowed.osNumber = kOsHelperMachine;
    // The entry's only link leads to a helper machine, which does not count as the CPU's OS;
    // osOfCpuEntry then stops the CPU, seen here as SimHalted.
    OsCpuLink link = {nullptr, &borrowed};
    CpuTableEntry entry = {0x33, 1, &link};
    EXPECT_THROW(osOfCpuEntry(&entry), SimHalted);
    EXPECT_NE(errInHistory(kErrOsListConfig), 0u);
    EXPECT_NE(serialText().find("Failed to load operating systems.\n"), std::string::npos);
}

TEST_F(OsListTest, VnetSlotsAreClaimedAndReleasedByOwner) {
    // Only 0x1800000 to 0x2000000 stays free, and the slots are cut from its top downward:
    // 0x1FFF000, 0x1FFE000, 0x1FFD000.
    memSetMap(makeList({{0, 0x1800000, kMemTypeHypervisor}, {0x2000000, kMemTailSize - 0x2000000, kMemTypeUnlisted}}));
    ASSERT_EQ(osCreateVnetSlots(3), 0u);
    const VnetSlot* slots = osGetVnetSlots();
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(slots[i].page, 0x2000000u - 0x1000 * (i + 1));
        EXPECT_EQ(slots[i].page % 4096, 0u);
    }

    u32 page = 0, half = 0;
    // Owner 0x10 claims twice and gets slots 0 and 2; owner 0x11 gets slot 1.
    const u8 owners[] = {0x10, 0x11, 0x10};
    for (u32 i = 0; i < 3; ++i) {
        ASSERT_TRUE(cpuSlotClaim(owners[i], &page, &half));
        EXPECT_EQ(page, slots[i].page);
        EXPECT_EQ(half, slots[i].page + 2048);
    }
    EXPECT_FALSE(cpuSlotClaim(0x12, &page, &half));
    // The owner's first slot goes back; another owner's stays.
    cpuSlotRelease(0x10);
    ASSERT_TRUE(cpuSlotClaim(0x12, &page, &half));
    EXPECT_EQ(page, slots[0].page);
    // Slot 0 now belongs to 0x12, so this release frees slot 2, the last one 0x10 holds.
    cpuSlotRelease(0x10);
    cpuSlotRelease(0x10);  // none left: nothing happens
    ASSERT_TRUE(cpuSlotClaim(0x13, &page, &half));
    EXPECT_EQ(page, slots[2].page);
    EXPECT_FALSE(cpuSlotClaim(0x14, &page, &half));

    // No room in the window for the pages.
    osResetVnetSlots();
    memReset();
    // One range covers the whole map, so no page is free; the failed call leaves no slots behind.
    memSetMap(makeList({{0, kMemTailSize, kMemTypeUnlisted}}));
    EXPECT_EQ(osCreateVnetSlots(1), kErrMemNoPlace);
    EXPECT_EQ(osGetVnetSlotCount(), 0u);
}

}  // namespace
