// "Setup Operating Systems": load order, memory settings, mode checks, boot
// order, and what is prepared after the loads.
#include "os/os_load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/numa.h"
#include "tests/unit/os/os_mgmt_fixture.h"
#include "tests/unit/resources/numa_fixture.h"

namespace {

using namespace osmgmt;

// Drives osLoadAll with callbacks that only record that they ran, then compares the recorded
// order, the OS records, the memory map and the serial text with what the configuration calls for.
// configureLoads turns a list of LoadSpec into a map, registry sections and records; osLoadAll
// then calls the load function of the records and the service hooks, which append to steps. The
// below-4 GB tests skip the loading and call osCheckBelow4G on a range list of their own. steps
// and loadResult are globals because the hooks are plain functions, so SetUp has to reset them.
std::vector<std::string> steps;
u32 loadResult;

// Notes "load OS/runtime" and returns loadResult, through which a test makes loads fail. It
// reserves no memory, which the map checks rely on.
u32 recordingLoad(OsRecord* os, RuntimeNode* runtime, u8) {
    steps.push_back("load " + std::to_string(os->osNumber) + "/" + std::to_string(runtime->number));
    return loadResult;
}
u32 placeShm() {
    steps.push_back("shm");
    return 0;
}
u32 installAp() {
    steps.push_back("ap");
    return 0;
}
// Value initialization leaves the other services null. The object has static storage, so the
// pointer given to osSetLoadHooks stays valid through all tests.
const OsLoadHooks kServices = [] {
    OsLoadHooks s{};
    s.placePartitions = placeShm;
    s.installApEntry = installAp;
    return s;
}();

// One OS of a test. Its CPU is not given here: configureLoads hands out CPUs in list order, the
// first OS getting CPU 1.
struct LoadSpec {
    u32 n;
    u32 type;
    u32 placementClass;
    bool virtualized;
    u64 memorySize;
    u32 bootPriority;
    u32 below4G;  // memory_allocation_below_4G, 0: no key
};

// Free RAM: 4 KB to 1 MB and 24 MB to 64 MB.
constexpr u64 kRamTop = 0x4000000;

class OsLoadTest : public OsMgmtTest {
protected:
    // The hooks go in after the base SetUp, which runs osLoadReset. restart() reaches this
    // override too, so each restarted case begins with empty steps, a load result of 0 and the
    // hooks in place.
    void SetUp() override {
        OsMgmtTest::SetUp();
        steps.clear();
        loadResult = 0;
        osSetLoadHooks(&kServices);
    }

    // Sets up the map, the registry and the records in that order. The CPU assignment creates the
    // records, so type, placement class and load function can be filled in only after assign().
    // Each OS gets one runtime, number 0, hence the "/0" in the recorded steps.
    void configureLoads(const std::vector<LoadSpec>& specs) {
        memSetMap(makeList({{0, 0x1000, kMemTypeFirmware},
                            {0x100000, 0x1700000, kMemTypeHypervisor},
                            {kRamTop, kMemTailSize - kRamTop, kMemTypeUnlisted}}));
        std::vector<OsSpec> oses;
        for (const LoadSpec& s : specs) {
            // boot_priority is written even when it is 0, unlike the below-4 GB key, where 0 means
            // no key.
            std::vector<std::pair<const char*, u32>> keys = {{"boot_priority", s.bootPriority}};
            if (s.below4G != 0) keys.push_back({"memory_allocation_below_4G", s.below4G});
            oses.push_back({s.n, s.virtualized, {static_cast<u8>(oses.size() + 1)}, keys, s.memorySize});
        }
        // As many CPUs as OSs, so that each has one of its own.
        assign(oses, static_cast<u32>(specs.size()));
        for (const LoadSpec& s : specs) {
            OsRecord* os = osFindById(s.n);
            os->typeCode = s.type;
            os->placementClass = s.placementClass;
            os->load = recordingLoad;
            addRuntime(s.n, {"image"});
        }
    }
};

constexpr u64 kMb = 0x100000;

// A lower placement class loads first. In the mixed case OS 1 and 4 (class 0) and OS 2 (class 1)
// come before "shm", OS 3 (class 2) and OS 0 (class 3) after it. With no class 2 or higher, the
// partitions are placed once the last load is done.
TEST_F(OsLoadTest, LoadsRunByPlacementClassAndPartitionsArePlacedBeforeClassTwo) {
    const struct {
        const char* what;
        std::vector<LoadSpec> specs;
        std::vector<std::string> steps;
    } cases[] = {
        {"mixed classes, equal classes in configuration order",
         {{0, kOsTypeLinux, 3, true, 0, 1, 0},
          {1, kOsTypeQnx, 0, false, 16 * kMb, 1, 0},
          {2, kOsTypeLinuxMultiboot, 1, false, 16 * kMb, 1, 0},
          {3, kOsTypeOs9, 2, false, 16 * kMb, 1, 0},
          {4, kOsTypeVxWorks, 0, false, 16 * kMb, 1, 0}},
         {"load 1/0", "load 4/0", "load 2/0", "shm", "load 3/0", "load 0/0", "ap"}},
        {"only fixed classes: partitions after the last load",
         {{5, kOsTypeVxWorks, 1, false, 16 * kMb, 1, 0}, {6, kOsTypeQnx, 0, false, 16 * kMb, 1, 0}},
         {"load 6/0", "load 5/0", "shm", "ap"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        steps.clear();
        configureLoads(c.specs);
        ASSERT_EQ(osLoadAll(), 0u) << serialText();
        EXPECT_EQ(steps, c.steps);
    }
    // The serial text is still that of the last case, since a restart happens only at the start of
    // a case: OS 6 has class 0 and is announced before OS 5 with class 1.
    EXPECT_NE(serialText().find("Loading \"os6\"\nLoading \"os5\"\n"), std::string::npos) << serialText();
}

// Each OS waits for the one with the next lower nonzero priority, and an OS that finds none is
// rewritten to 1. With 5, 3, 3: OS 0 finds 3 and waits for OS 1, the first to have it; OS 1 finds
// nothing lower and becomes 1; OS 2 then sees that 1 below its own 3 and also waits for OS 1.
TEST_F(OsLoadTest, BootOrderFollowsTheNextLowerPriority) {
    const struct {
        const char* what;
        std::vector<u32> priorities;  // of OS 0, 1, 2 in configuration order
        std::vector<u32> after;
        std::vector<int> predecessor;  // index of the OS waited for, -1 none
    } cases[] = {
        {"5, 3, 3: the first 3 wins, the rewrite to 1 is seen later", {5, 3, 3}, {5, 1, 3}, {1, -1, 1}},
        {"a chain", {1, 2, 3}, {1, 2, 3}, {-1, 0, 1}},
        {"0 is left alone and never waited for", {0, 4, 0}, {0, 1, 0}, {-1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        std::vector<LoadSpec> specs;
        for (u32 i = 0; i < 3; ++i) specs.push_back({i, kOsTypeVxWorks, 0, false, 16 * kMb, c.priorities[i], 0});
        configureLoads(specs);
        ASSERT_EQ(osLoadAll(), 0u) << serialText();
        for (u32 i = 0; i < 3; ++i) {
            const OsRecord* os = osFindById(i);
            EXPECT_EQ(os->bootPriority, c.after[i]) << i;
            // The predecessor is stored as the APIC id of its boot CPU, with 0 for none. The
            // fixture's ids start at 0x10, so the two cannot be confused.
            const u8 expected = c.predecessor[i] < 0 ? 0 : osFindById(static_cast<u32>(c.predecessor[i]))->bootCpu;
            EXPECT_EQ(os->bootPredecessor, expected) << i;
        }
    }
}

TEST_F(OsLoadTest, GuestTypeMustSuitTheModeBeforeItsLoadRuns) {
    const struct {
        const char* what;
        u32 type;
        bool virtualized;
        u32 result;
        const char* message;
    } cases[] = {
        {"privileged Linux bzImage", kOsTypeLinux, false, kErrOsNotPrivileged,
         "Running this operating system in Privileged Mode is not supported.\n"
         "Please set the \"virtualized\" key in Configuration File section [/OS/0].\n"},
        {"virtualized VxWorks", kOsTypeVxWorks, true, kErrOsNotVirtualizable,
         "Running this operating system in Virtualized Mode is not supported.\n"
         "Please remove the \"virtualized\" key from Configuration File section [/OS/0].\n"
         "You may want to set the \"virtual_MMU\" key instead.\n"},
        {"virtualized disk boot", kOsTypeBiosBoot, true, 0, nullptr},
        {"virtualized EFI OS", kOsTypeEfi, true, 0, nullptr},
        {"virtualized EFI handover", kOsTypeLinuxEfiHandover, true, 0, nullptr},
        {"privileged QNX", kOsTypeQnx, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        steps.clear();
        configureLoads({{0, c.type, 0, c.virtualized, 16 * kMb, 1, 0}});
        EXPECT_EQ(osLoadAll(), c.result);
        // Both sides are true for a refused OS: its load must not be the first step. An accepted
        // OS has class 0, so its load comes before any other step.
        EXPECT_EQ(steps.empty() || steps[0] != "load 0/0", c.result != 0);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
}

// Loads go by class, not by section number. In the first case OS 1 (class 0) is looked at before
// OS 0 (class 3), so OS 0 is the second without a memory size and the one named in the message.
TEST_F(OsLoadTest, MemorySettingsAreCheckedInLoadOrder) {
    const struct {
        const char* what;
        std::vector<LoadSpec> specs;
        u32 result;
        const char* message;
    } cases[] = {
        {"two without memory size: the second in load order is named",
         {{0, kOsTypeLinux, 3, true, 0, 1, 0}, {1, kOsTypeQnx, 0, false, 0, 1, 0}},
         kErrOsLoadConfig,
         "Error loading 'os0':\nKey \"memory_size\" is missing in more than one OS section.\n"
         "Please check \"memory_size\" Key(s) in Configuration File.\n"},
        {"below-4G amount equal to the memory size",
         {{0, kOsTypeQnx, 0, false, 16 * kMb, 1, 16 * kMb}},
         kErrOsLoadConfig,
         "Error loading 'os0':\nThe value for [/OS/0] \"memory_allocation_below_4G\" is too high.\n"
         "It must be less than the total memory assigned to the OS.\n"},
        {"below-4G amount without memory size",
         {{0, kOsTypeQnx, 0, false, 0, 1, 16 * kMb}},
         kErrOsLoadConfig,
         "Key \"memory_allocation_below_4G\" must not be configured without \"memory_size.\"\n"},
        {"below-4G amount smaller than the memory size", {{0, kOsTypeQnx, 0, false, 16 * kMb, 1, 8 * kMb}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        configureLoads(c.specs);
        EXPECT_EQ(osLoadAll(), c.result);
        if (c.message != nullptr) EXPECT_NE(serialText().find(c.message), std::string::npos) << serialText();
    }
    // The records of the last case are still there; 8 MB is below its 16 MB memory size and was
    // taken over from the key.
    EXPECT_EQ(osFindById(0)->memoryBelow4G, 8 * kMb);
}

TEST_F(OsLoadTest, AFailedLoadEndsWithError103) {
    configureLoads({{0, kOsTypeQnx, 0, false, 16 * kMb, 1, 0}, {1, kOsTypeVxWorks, 0, false, 16 * kMb, 1, 0}});
    // Any nonzero result of a load function will do: osLoadAll reports its own code instead of the
    // 22. The first failure ends the run, so neither OS 1 nor the "shm" and "ap" steps follow.
    loadResult = 22;
    EXPECT_EQ(osLoadAll(), kErrOsLoadFailed);
    EXPECT_EQ(errGetLast(), kErrOsLoadFailed);
    EXPECT_EQ(steps, (std::vector<std::string>{"load 0/0"}));
}

// Sums the sizes of the map's ranges of one type; 0 if there are none.
u64 bytesOfType(u32 type) {
    u64 total = 0;
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) total += n->type == type ? n->size : 0;
    return total;
}

TEST_F(OsLoadTest, VnetSlotsPerVirtualizedOsThenTheRestOfTheMemory) {
    configureLoads({{0, kOsTypeLinux, 3, true, 0, 1, 0},
                    {1, kOsTypeEfi, 3, true, 4 * kMb, 1, 0},
                    {2, kOsTypeQnx, 0, false, 4 * kMb, 1, 0}});
    ASSERT_EQ(osLoadAll(), 0u) << serialText();

    // The slots come from the top of the RAM below 4 GB.
    ASSERT_EQ(osGetVnetSlotCount(), 2u);
    const VnetSlot* slots = osGetVnetSlots();
    EXPECT_EQ(slots[0].page, kRamTop - 0x1000);
    EXPECT_EQ(slots[1].page, kRamTop - 0x2000);
    EXPECT_EQ(slots[0].secondHalf, slots[0].page + 2048);
    // Two pages of 4 KB, one for each of the two virtualized OSs; the privileged OS 2 gets none.
    EXPECT_EQ(bytesOfType(kMemTypeLoadPage), 0x2000u);

    // OS 0 takes every free page below 2 MB and every whole free 2 MB above.
    const u8 rest = osFindById(0)->bootCpu;
    EXPECT_EQ(osRestMemoryBootApic(), rest);
    // Below 2 MB that is 0x1000 to 0x100000. Above, it is 0x1800000 to 0x3E00000: the last 2 MB up
    // to kRamTop hold the two slots and so are not whole. The recorded loads reserve nothing, so
    // the 4 MB of OS 1 and OS 2 do not reduce the sum.
    EXPECT_EQ(bytesOfType(rest), (0x100000u - 0x1000) + (0x3E00000u - 0x1800000));

    u32 page = 0, half = 0;
    EXPECT_TRUE(cpuSlotClaim(0x21, &page, &half));
    EXPECT_EQ(page, slots[0].page);
    EXPECT_TRUE(cpuSlotClaim(0x22, &page, &half));
    EXPECT_EQ(half, slots[1].page + 2048);
    EXPECT_FALSE(cpuSlotClaim(0x23, &page, &half));
    cpuSlotRelease(0x23);  // holds none: nothing happens
    cpuSlotRelease(0x21);
    EXPECT_TRUE(cpuSlotClaim(0x23, &page, &half));
    EXPECT_EQ(page, slots[0].page);
}

TEST_F(OsLoadTest, MemoryBelow4GComesFromTheOsRangeList) {
    configureLoads({{0, kOsTypeQnx, 0, false, 0x40000000, 1, 0}});
    OsRecord* os = osFindById(0);
    // Only the owned parts below 4 GB count: 0x8000000 from the first range, nothing from the
    // shared one, and 0x10000000 of the last, which runs from 0xF0000000 past 4 GB. The sum
    // 0x18000000 is just enough; one byte more is refused.
    os->memoryRanges = makeList({{0x1000000, 0x8000000, kMemRelationOwner},
                                 {0x20000000, 0x1000000, kMemRelationShared},
                                 {0xF0000000, 0x30000000, kMemRelationOwner}});
    const struct {
        u32 below4G;
        bool enough;
    } cases[] = {{0x8000000 + 0x10000000, true}, {0x8000000 + 0x10000001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below4G);
        errReset();
        os->memoryBelow4G = c.below4G;
        EXPECT_EQ(osCheckBelow4G(os), c.enough);
        EXPECT_EQ(errGetLast(), c.enough ? 0u : kErrOsLoadConfig);
    }
    EXPECT_NE(serialText().find("Error loading 'os0':\nNot enough memory below 4G\n"
                                "Please check \"memory_allocation_below_4G\" Key(s) in Configuration File.\n"),
              std::string::npos);
    // The list belongs to the test. Clearing the pointer keeps the record from holding freed
    // memory when the fixture cleans up.
    memFreeRangeList(os->memoryRanges);
    os->memoryRanges = nullptr;
}

// During a relocating LOAD the OS's list also holds the guest ranges just
// placed in it, typed by their owner: those below 4 GB count as well, the
// hypervisor's ranges on its behalf and the part above 4 GB do not.
TEST_F(OsLoadTest, MemoryBelow4GCountsTheGuestRangesOfARelocatingLoad) {
    configureLoads({{0, kOsTypeQnx, 0, false, 0x40000000, 1, 0}});
    OsRecord* os = osFindById(0);
    // If the two values were equal, ranges typed by their owner and ranges typed by relation could
    // not be told apart, and the sum below would prove nothing.
    ASSERT_NE(os->bootCpu, kMemRelationOwner);
    const u32 own = os->bootCpu;
    // Counted are 0x40000, 0x2000000, 0x1000000 and, of the last range, the 0x100000 between
    // 0xFFF00000 and 4 GB, together 0x3140000. The 0x1000 typed kMemTypeOsUseFirst + own is left
    // out.
    os->memoryRanges = makeList({{0x100000, 0x40000, own},
                                 {0x1000000, 0x2000000, own},
                                 {0x3000000, 0x1000, kMemTypeOsUseFirst + own},
                                 {0x8000000, 0x1000000, kMemRelationOwner},
                                 {0xFFF00000, 0x200000, own}});
    const struct {
        u32 below4G;
        bool enough;
    } cases[] = {{0x40000 + 0x2000000 + 0x1000000 + 0x100000, true},
                 {0x40000 + 0x2000000 + 0x1000000 + 0x100001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.below4G);
        errReset();
        os->memoryBelow4G = c.below4G;
        EXPECT_EQ(osCheckBelow4G(os), c.enough);
    }
    memFreeRangeList(os->memoryRanges);
    os->memoryRanges = nullptr;
}

}  // namespace

TEST_F(OsLoadTest, TheRestOfTheMemoryComesFromTheNodesOfTheOs) {
    configureLoads({{0, kOsTypeQnx, 0, false, 0, 1, 0}, {1, kOsTypeQnx, 0, false, 4 * kMb, 1, 0}});
    // Ties OS 0, the one without a memory size, to memory node 2.
    const u8 node2[] = {2};
    ASSERT_NE(regWriteBinary(osPath(0).c_str(), kNumaKeyMemoryNode, node2, sizeof(node2)), -1);
    numafix::placeSrat(numafix::kTwoNodes);
    numaInitFromSrat(kSratAt);
    ASSERT_EQ(numaNodeCount(), 2u);
    // Free RAM from 1 MB to 512 MB: node 1 below 256 MB, node 2 above.
    memReset();
    memSetMap(makeList({{0, kMb, kMemTypeHypervisor}, {0x20000000, kMemTailSize, kMemTypeUnlisted}}));
    ASSERT_EQ(osLoadAll(), 0u) << serialText();

    const u8 rest = osFindById(0)->bootCpu;
    std::vector<Range> taken;
    for (const Range& r : rangesOf(memGetMap()))
        if (r.type == rest) taken.push_back(r);
    // Exactly the 256 MB of node 2, from 256 MB to 512 MB. The free RAM of node 1 is not touched,
    // though no other OS is given it.
    EXPECT_EQ(taken, (std::vector<Range>{{0x10000000, 0x10000000, rest}}));
}
