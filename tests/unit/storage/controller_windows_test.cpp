// The register windows of the driven storage controllers: AHCI newest
// first, NVMe in order with the window capped, the emulated controller's
// window when disks are assigned but no controller is driven, and the VM
// host space's layout gathering them through its hooks.
#include "storage/controller_windows.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/registry.h"
#include "kernel/error.h"
#include "tests/sim/sim_machine.h"
#include "vm/vm_host_layout.h"

namespace {

// Records controller windows and reads them back, first through the getters that take an index and
// then through the VM host layout. The recorded controllers are global state, so they are cleared
// around each test and again between table rows. SetUp also builds a new registry, because the
// window of the emulated controller depends on the disk_assignment value that the table test
// writes there.
struct Window {
    u64 base;
    u64 size;
};

class ControllerWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        storageControllersReset();
    }
    void TearDown() override {
        vmHostLayoutSetHooks(nullptr);
        storageControllersReset();
        regRelease();
    }
    // Asks for index 0, 1 and so on until the getter returns false. The bound stops a getter that
    // never does, yet lies two above the limit so that surplus entries would still be seen.
    static std::vector<Window> all(bool (*get)(u32, u64*, u64*)) {
        std::vector<Window> seen;
        u64 base = 0, size = 0;
        for (u32 i = 0; i < kStorageMaxControllers + 2 && get(i, &base, &size); ++i) seen.push_back({base, size});
        return seen;
    }
};

TEST_F(ControllerWindowsTest, TheWindowsOfTheDrivenControllersAndTheEmulatedOne) {
    struct Case {
        const char* what;
        u32 diskAssignment;
        std::vector<Window> ahci, nvme;  // recorded in this order
        std::vector<Window> ahciSeen, nvmeSeen;
    };
    // Row three keeps disk_assignment at 1 but expects just the two recorded windows, the later
    // 0xFEB20000 first. In row four a size of 0x4000 is cut to 0x2000, while 0x1000 lies under the
    // cap and stays; its base above 4 GB would show a loss of the upper address bits.
    const Case cases[] = {
        {"nothing driven, no disks assigned", 0, {}, {}, {}, {}},
        {"nothing driven, disks assigned: the emulated AHCI window", 1, {}, {}, {{kAhciEmulatedAbar, 0x1000}}, {}},
        {"AHCI newest first, the emulated window gone",
         1,
         {{0xFEB10000, 0x1000}, {0xFEB20000, 0x2000}},
         {},
         {{0xFEB20000, 0x2000}, {0xFEB10000, 0x1000}},
         {}},
        {"NVMe in order, capped at 8 KB",
         0,
         {},
         {{0xFE000000, 0x4000}, {0x380000000000ull, 0x1000}},
         {},
         {{0xFE000000, 0x2000}, {0x380000000000ull, 0x1000}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        storageControllersReset();
        // The registry lives on through the loop, so the value is written even when it is 0; the
        // last row would otherwise inherit the 1 of the row before.
        ASSERT_GE(regWriteDword("/SYSTEM", "disk_assignment", k.diskAssignment), 0);
        for (const Window& w : k.ahci) ASSERT_EQ(storageAddAhciController(w.base, w.size), 0u);
        for (const Window& w : k.nvme) ASSERT_EQ(storageAddNvmeController(w.base, w.size), 0u);
        const std::vector<Window> ahci = all(ahciGetControllerAbar), nvme = all(nvmeGetControllerBar);
        // The sizes must agree before the loop below indexes both vectors.
        ASSERT_EQ(ahci.size(), k.ahciSeen.size());
        for (size_t i = 0; i < ahci.size(); ++i) {
            EXPECT_EQ(ahci[i].base, k.ahciSeen[i].base) << i;
            EXPECT_EQ(ahci[i].size, k.ahciSeen[i].size) << i;
        }
        ASSERT_EQ(nvme.size(), k.nvmeSeen.size());
        for (size_t i = 0; i < nvme.size(); ++i) {
            EXPECT_EQ(nvme[i].base, k.nvmeSeen[i].base) << i;
            EXPECT_EQ(nvme[i].size, k.nvmeSeen[i].size) << i;
        }
    }
}

TEST_F(ControllerWindowsTest, AtMostEightControllersOfEachKindAreRecorded) {
    // Both lists are filled side by side, which shows that each kind has its own limit. The steps
    // equal the window sizes, so neighbouring windows do not overlap.
    for (u32 i = 0; i < kStorageMaxControllers; ++i) {
        ASSERT_EQ(storageAddAhciController(0xE0000000ull + i * 0x1000, 0x1000), 0u);
        ASSERT_EQ(storageAddNvmeController(0xE8000000ull + i * 0x4000, 0x4000), 0u);
    }
    EXPECT_EQ(storageAddAhciController(0xF0000000, 0x1000), kErrNotEnoughMemory);
    EXPECT_EQ(storageAddNvmeController(0xF0000000, 0x1000), kErrNotEnoughMemory);
    // A refused controller must not show up in the list, nor push out an earlier one.
    EXPECT_EQ(all(ahciGetControllerAbar).size(), kStorageMaxControllers);
    EXPECT_EQ(all(nvmeGetControllerBar).size(), kStorageMaxControllers);
}

TEST_F(ControllerWindowsTest, TheHostSpaceLayoutMapsEveryDrivenControllersWindowUncached) {
    ASSERT_EQ(storageAddAhciController(0xFEB10000, 0x1000), 0u);
    // This window is smaller than a 4 KB page, and its size is expected to reach the layout as
    // 0x800, without rounding.
    ASSERT_EQ(storageAddAhciController(0xFEB20000, 0x800), 0u);
    ASSERT_EQ(storageAddNvmeController(0xFE000000, 0x4000), 0u);
    VmHostLayoutInput in;
    vmHostLayoutCollect(&in);
    ASSERT_EQ(in.ahciCount, 2u);
    EXPECT_EQ(in.ahci[0].base, 0xFEB20000u);
    EXPECT_EQ(in.ahci[1].base, 0xFEB10000u);
    ASSERT_EQ(in.nvmeCount, 1u);
    // The cap is already applied when the layout collects its input: 0x4000 was recorded and
    // 0x2000 arrives.
    EXPECT_EQ(in.nvme[0].size, 0x2000u);
    VmHostLayout layout;
    ASSERT_EQ(vmHostLayoutBuild(&in, &layout), 0u);
    u32 found = 0;
    for (u32 i = 0; i < layout.rangeCount; ++i) {
        const VmHostRange& r = layout.ranges[i];
        // Base and size must both match exactly. A window that was merged, rounded or dropped is
        // not counted, and found then stays below 3.
        const bool storage = (r.base == 0xFEB20000 && r.size == 0x800) || (r.base == 0xFEB10000 && r.size == 0x1000) ||
                             (r.base == 0xFE000000 && r.size == 0x2000);
        if (!storage) continue;
        ++found;
        EXPECT_EQ(r.attributes, kVmHostDevice) << std::hex << r.base;
    }
    EXPECT_EQ(found, 3u);
    // The layout is released through its own function once the ranges have been read; r refers
    // into it and must not be used later.
    vmHostLayoutFree(&layout);
}

}  // namespace
