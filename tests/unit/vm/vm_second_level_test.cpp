// The plan a virtual CPU follows on a second-level fault over the OS's own
// memory: one 2 MB entry only where the whole 2 MB is host-contiguous and
// aligned, a refusal (or a failed fetch) where the page is not the OS's.
#include "vm/vm_second_level.h"

#include <gtest/gtest.h>

#include "kernel/kit/page_pool.h"
#include "memory/guest_memory.h"
#include "memory/memmap.h"
#include "tests/sim/sim_machine.h"
#include "vmm/slat.h"
#include "vmm/vm_mmio_bus.h"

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

// The video BIOS of the screen the OS owns (read and the third bit, execute) and its VGA
// window (read and write): pages the bus maps one to one that are not the
// OS's memory. They are mapped with the rights of the OS's access entry,
// device memory uncached; a write or fetch the entry does not allow, and
// every access of another OS, is not mapped.
TEST(VmSecondLevelTest, GivenDeviceAndFirmwareRangesMapWithTheRightsOfTheOwnersAccessEntry) {
    constexpr u8 kOwner = 2, kOther = 5;
    sim().reset();
    memReset();
    const u8 keys[] = {kOwner, kOther};
    ASSERT_EQ(memBuildAccessTemplate(2, keys), 0u);
    auto node = [](u64 base, u64 size, u32 type, u8 access) {
        u32 count = 0;
        MemRange* range = memRangeNode(base, size, type, memCopyAccessTemplate(&count));
        range->access[0].access = access;
        return range;
    };
    MemRange* vga = node(0xA0000, 0x20000, kMemTypeDevice, kMemAccessRead | kMemAccessWrite);
    MemRange* rom = node(0xC0000, 0x8000, kMemTypeFirmware, kMemAccessRead | kMemAccessThird);
    vga->next = rom;
    memSetMap(vga);
    PagePool pool;
    ASSERT_EQ(pagePoolInitOwned(&pool, 16 * 0x1000), 0u);
    {
        VmMmioBus bus;
        vmmioBusInit(&bus, nullptr, &pool, vga, kOwner, false);
        struct Case {
            const char* name;
            u64 address;
            bool fetch, write;
            u8 owner;
            VmSecondLevelAction action;
            u8 writable, execute, memType;
        };
        const Case cases[] = {
            {"ROM fetch", 0xC1234, true, false, kOwner, VmSecondLevelAction::Map, 0, 1, kSlatMemWriteBack},
            {"ROM read", 0xC7FFF, false, false, kOwner, VmSecondLevelAction::Map, 0, 1, kSlatMemWriteBack},
            {"ROM write", 0xC1000, false, true, kOwner, VmSecondLevelAction::Refuse, 1, 1, kSlatMemWriteBack},
            {"VGA write", 0xB8000, false, true, kOwner, VmSecondLevelAction::Map, 1, 0, kSlatMemUncached},
            {"VGA fetch", 0xB8000, true, false, kOwner, VmSecondLevelAction::Fail, 1, 1, kSlatMemWriteBack},
            {"no owner given", 0xB8000, false, true, kVmSecondLevelNoOwner, VmSecondLevelAction::Refuse, 1, 1,
             kSlatMemWriteBack},
            {"past the ROM", 0xC8000, true, false, kOwner, VmSecondLevelAction::Fail, 1, 1, kSlatMemWriteBack},
        };
        for (const Case& c : cases) {
            const VmSecondLevelPlan plan = vmSecondLevelPlan(&bus, nullptr, c.address, c.fetch, c.write, c.owner);
            EXPECT_EQ(plan.action, c.action) << c.name;
            EXPECT_EQ(plan.write, c.writable) << c.name;
            EXPECT_EQ(plan.execute, c.execute) << c.name;
            EXPECT_EQ(plan.memType, c.memType) << c.name;
            if (c.action == VmSecondLevelAction::Map) EXPECT_EQ(plan.host, c.address & ~0xFFFull) << c.name;
        }
    }
    // Another OS's bus does not map them one to one: nothing is given.
    {
        VmMmioBus bus;
        vmmioBusInit(&bus, nullptr, &pool, vga, kOther, false);
        EXPECT_EQ(vmSecondLevelPlan(&bus, nullptr, 0xC1234, true, false, kOther).action, VmSecondLevelAction::Fail);
        EXPECT_EQ(vmSecondLevelPlan(&bus, nullptr, 0xB8000, false, true, kOther).action, VmSecondLevelAction::Refuse);
    }
    memSetMap(nullptr);
    memFreeRangeList(vga);
    memReset();
}

}  // namespace
