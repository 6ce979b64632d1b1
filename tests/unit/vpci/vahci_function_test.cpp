// The guest AHCI function's window bounds and the index/data pair: the
// index must lie in the controller's window and be aligned to the width,
// a controller the OS does not own reads all ones, and a concurrent index
// write never moves a data access outside the window.
#include "vpci/vahci_function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/error.h"
#include "kernel/hw.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/kit/kit_cpu.h"
#include "tests/unit/vpci/vpci_fixture.h"

namespace {

// With the size below, the window is 0xFEB00000 to 0xFEB00FFF, and 0xFEB01000 is the first address
// outside.
constexpr u64 kAbar = 0xFEB00000;
constexpr u64 kAbarSize = 0x1000;

TEST(VahciWindow, AccessesAreHalfOpenWithTheWholeWidthInside) {
    struct Case {
        u64 address;
        u32 width;
        bool inside;
    };
    // An access is inside when its end does not pass the window's end: 4 bytes at 0xFEB00FFC end
    // exactly at 0xFEB01000, while 8 bytes there end at 0xFEB01004. In the last case address plus
    // width wraps to 4, so a plain comparison of the sum with the window's end would accept it.
    const Case cases[] = {
        {kAbar, 4, true},
        {kAbar + kAbarSize - 4, 4, true},
        {kAbar + kAbarSize - 4, 8, false},  // an 8-byte access past the end
        {kAbar + kAbarSize - 8, 8, true},
        {kAbar + kAbarSize, 1, false},
        {kAbar - 1, 1, false},
        {kAbar + kAbarSize - 1, 2, false},
        {kAbar, 0, false},
        {0xFFFFFFFFFFFFFFFCull, 8, false},  // wraps
    };
    for (const Case& c : cases)
        EXPECT_EQ(vahciInWindow(c.address, c.width, kAbar, kAbarSize), c.inside)
            << std::hex << c.address << " " << c.width;
}

class VahciIdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the writes below, which it would otherwise wipe out.
        sim().reset();
        // Bytes 0x17 and 0xC0 differ, so a narrow read shows which lane it took: offset 0x119
        // holds 0xC0.
        hwPhysWrite32(kAbar + 0x118, 0x0000C017);
        // A marker in the first dword past the window. The tests read it back to show that no
        // write got there.
        hwPhysWrite32(kAbar + kAbarSize, 0x12345678);
        idp.abarBase = kAbar;
        idp.abarSize = kAbarSize;
        idp.owned = 1;
    }
    // Sends one port access to the index or the data handler. For a read the result is what the
    // handler left in value; for a write it has no use.
    u32 access(bool index, bool read, u16 size, u32 value = 0) {
        IoAccess a{};
        a.size = size;
        a.isRead = read ? 1 : 0;
        a.value = value;
        if (index) idp.onIndex(&a);
        else idp.onData(&a);
        return a.value;
    }
    kittest::ThreadCpus cpus;
    VahciIdp idp;
};

TEST_F(VahciIdpTest, DataReachesTheOwnedWindowOnlyAtAnAlignedIndexInside) {
    struct Case {
        u32 index;
        u16 width;
        u32 expected;
    };
    const Case cases[] = {
        {0x118, 4, 0x0000C017},
        {0x118, 2, 0xC017},
        {0x119, 1, 0xC0},
        {0x11A, 4, kVahciAllOnes},  // not aligned to the width
        {0x119, 2, kVahciAllOnes},
        {static_cast<u32>(kAbarSize), 4, kVahciAllOnes},  // the first dword past the window
        {static_cast<u32>(kAbarSize) - 2, 4, kVahciAllOnes},
        {0xFFFFFFFC, 4, kVahciAllOnes},
    };
    for (const Case& c : cases) {
        // The index register takes any value and reads it back unchanged, even an invalid one. The
        // checks apply when the data port is used, which is why the data read alone decides each
        // case.
        access(true, false, 4, c.index);
        EXPECT_EQ(access(true, true, 4), c.index);
        EXPECT_EQ(access(false, true, c.width), c.expected) << std::hex << c.index << " " << c.width;
    }
    // Points the index at the marker and writes 0 through the data port; a write let through would
    // clear it.
    access(true, false, 4, static_cast<u32>(kAbarSize));
    access(false, false, 4, 0);
    EXPECT_EQ(hwPhysRead32(kAbar + kAbarSize), 0x12345678u) << "a write past the window is dropped";
}

TEST_F(VahciIdpTest, ControllerOfAnotherOwnerReadsAllOnesAndTakesNoWrite) {
    idp.owned = 0;
    // The index is valid and the register holds 0xC017, so the all ones below can only come from
    // the missing ownership.
    access(true, false, 4, 0x118);
    EXPECT_EQ(access(false, true, 4), kVahciAllOnes);
    access(false, false, 4, 0);
    EXPECT_EQ(hwPhysRead32(kAbar + 0x118), 0x0000C017u);
}

// The other thread flips the index between a valid offset and the first one past the window. If a
// data write checked one index and then used a newly read one, it would sooner or later hit the
// marker. The values written stay below 50000, so none of them could pass for 0x12345678.
TEST_F(VahciIdpTest, ConcurrentIndexWritesNeverMoveADataWriteOutsideTheWindow) {
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        kittest::currentApicId = 2;
        while (!stop.load()) {
            access(true, false, 4, 0x118);
            access(true, false, 4, static_cast<u32>(kAbarSize));
        }
    });
    kittest::currentApicId = 1;
    for (u32 i = 0; i < 50000; ++i) access(false, false, 4, i);
    // The thread is joined before the marker is read, so no access is still running at that point.
    stop = true;
    mover.join();
    EXPECT_EQ(hwPhysRead32(kAbar + kAbarSize), 0x12345678u);
}

// The function over an AHCI controller of the fake: ABAR (BAR 5) of 4 KB.
class VahciFunctionTest : public VpciTest {
protected:
    // Sets up the controller twice, in the fake's config space and in the record the function is
    // built on; both must give the same ABAR size. BAR 5 sits at 0x10 + 5 * 4 = 0x24.
    PciDevice* ahci() {
        pci.add(0, 31, 2, 0x29228086, 0x01060102);
        pci.bar(0, 31, 2, 0x24, static_cast<u32>(kAbar), static_cast<u32>(kAbarSize));
        PciDevice r = record(0, 31, 2, kVpciTestOs);
        r.barSize[kVahciAbarBar] = static_cast<u32>(kAbarSize);
        return append(r);
    }
    VahciFacts facts(u32 diskAssignment, bool whole, bool confined) {
        VahciFacts f;
        f.osNumber = 1;
        f.diskAssignment = diskAssignment;
        f.wholeOwned = whole;
        f.iommuConfined = confined;
        return f;
    }
};

// The IDs read differ from the fake's 0x29228086, and the class code is the same but with revision
// 0 where the hardware has 2.
TEST_F(VahciFunctionTest, GuestSeesTheVirtualIdentityWithPlaceholderBars) {
    VahciFunction fn(&owner, ahci(), facts(0, false, false));
    EXPECT_EQ(vpciConfigRead(&fn, 0x00, 4), 0x4148FFFCu);
    EXPECT_EQ(vpciConfigRead(&fn, 0x08, 4), 0x01060100u);
    // Covers BARs 0 to 4, each reading 1, which is the I/O bit without an address. The ABAR at
    // 0x24 is left out.
    for (u16 bar = 0x10; bar < 0x24; bar += 4) EXPECT_EQ(vpciConfigRead(&fn, bar, 4), 1u) << bar;
    EXPECT_EQ(vpciConfigRead(&fn, 0x2C, 4), 0u);
    ASSERT_NE(fn.hba, nullptr);
    u32 v = 0;
    ASSERT_TRUE(fn.mmioRead(kAbar + kAhciVs, 4, &v));
    EXPECT_EQ(v, kVahciVersion);
    ASSERT_TRUE(fn.mmioRead(kAbar + kAhciVs + 2, 2, &v));
    EXPECT_EQ(v, kVahciVersion >> 16) << "a narrow read is the shifted dword";
}

// Forwarding every register hands the controller's DMA to the guest: only
// for a controller of the OS's own under the IOMMU, else the load fails.
TEST_F(VahciFunctionTest, ForwardingAllRegistersNeedsAWhollyOwnedConfinedController) {
    struct Case {
        bool whole, confined, forwards;
    };
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        // Both records outlive a loop pass, so without clearing them a stop or error from one case
        // would count in the next.
        stops.clear();
        errClear();
        VahciFunction fn(&owner, ahci(), facts(kVahciForwardAll, c.whole, c.confined));
        EXPECT_EQ(fn.forward != 0, c.forwards);
        // Holds in both outcomes: a forwarding function has no emulated controller, and neither
        // has one whose load failed.
        EXPECT_EQ(fn.hba, nullptr);
        EXPECT_EQ(stops.size(), c.forwards ? 0u : 1u);
        if (!c.forwards) EXPECT_EQ(errGetLast(), kVahciErrLoad);
        // Zeroed first, so 0x17 shows up only when the write really reached the register.
        hwPhysWrite32(kAbar + 0x118, 0);
        fn.mmioWrite(kAbar + 0x118, 4, 0x17);
        EXPECT_EQ(hwPhysRead32(kAbar + 0x118), c.forwards ? 0x17u : 0u);
    }
}

TEST_F(VahciFunctionTest, AccessRunningPastTheWindowEndIsDropped) {
    VahciFunction fn(&owner, ahci(), facts(kVahciForwardAll, true, true));
    hwPhysWrite32(kAbar + kAbarSize - 4, 0x11111111);
    // The write is dropped whole and not cut down to the four bytes that fit. The dword write
    // after it ends exactly at the window's end and passes, so only one refusal is counted.
    fn.mmioWrite(kAbar + kAbarSize - 4, 8, 0x22222222);
    EXPECT_EQ(hwPhysRead32(kAbar + kAbarSize - 4), 0x11111111u) << "an 8-byte write over the end";
    fn.mmioWrite(kAbar + kAbarSize - 4, 4, 0x33333333);
    EXPECT_EQ(hwPhysRead32(kAbar + kAbarSize - 4), 0x33333333u);
    EXPECT_EQ(fn.refusedAccesses, 1u);
}

}  // namespace
