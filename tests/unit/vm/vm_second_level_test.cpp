// The plan a virtual CPU follows on a second-level fault over the OS's own
// memory: one 2 MB entry only where the whole 2 MB is host-contiguous and
// aligned, a refusal (or a failed fetch) where the page is not the OS's.
#include "vm/vm_second_level.h"

#include <gtest/gtest.h>

#include "memory/guest_memory.h"

namespace {

struct PlanCase {
    const char* name;
    u64 windowHost;  // the OS's window at guest 0x400000
    u64 windowSize;
    u64 address;
    bool fetch;
    VmSecondLevelAction action;
    u64 host;
    u8 large;
    u64 largeHost;
};

const PlanCase kCases[] = {
    {"aligned whole 2 MB", 0x10000000, 0x400000, 0x401234, false, VmSecondLevelAction::Map, 0x10001000, 1, 0x10000000},
    {"fetch in aligned 2 MB", 0x10000000, 0x400000, 0x5FF000, true, VmSecondLevelAction::Map, 0x101FF000, 1,
     0x10000000},
    {"host not 2 MB aligned", 0x10001000, 0x400000, 0x401234, false, VmSecondLevelAction::Map, 0x10002000, 0, 0},
    {"window shorter than 2 MB", 0x10000000, 0x100000, 0x401234, false, VmSecondLevelAction::Map, 0x10001000, 0, 0},
    {"read outside the OS's memory", 0x10000000, 0x100000, 0x500000, false, VmSecondLevelAction::Refuse, 0, 0, 0},
    {"fetch outside the OS's memory", 0x10000000, 0x100000, 0x500000, true, VmSecondLevelAction::Fail, 0, 0, 0},
};

TEST(VmSecondLevelTest, OwnMemoryMapsWith2MbOnlyWhereTheWhole2MbIsContiguousAndAligned) {
    for (const PlanCase& c : kCases) {
        GuestMemory memory{};
        gmInit(&memory, nullptr);
        ASSERT_EQ(gmAddWindow(&memory, 0x400000, c.windowHost, c.windowSize), 0u) << c.name;
        const VmSecondLevelPlan plan = vmSecondLevelPlan(nullptr, &memory, c.address, c.fetch);
        EXPECT_EQ(plan.action, c.action) << c.name;
        EXPECT_EQ(plan.page, c.address & ~0xFFFull) << c.name;
        EXPECT_EQ(plan.host, c.host) << c.name;
        EXPECT_EQ(plan.large, c.large) << c.name;
        EXPECT_EQ(plan.largeHost, c.largeHost) << c.name;
        if (c.large != 0) EXPECT_EQ(plan.largeGuest, c.address & ~0x1FFFFFull) << c.name;
    }
}

TEST(VmSecondLevelTest, WithoutAGuestMemoryAReadIsRefusedAndAFetchFails) {
    EXPECT_EQ(vmSecondLevelPlan(nullptr, nullptr, 0x1000, false).action, VmSecondLevelAction::Refuse);
    EXPECT_EQ(vmSecondLevelPlan(nullptr, nullptr, 0x1000, true).action, VmSecondLevelAction::Fail);
}

}  // namespace
