// The guest PCI bus: what the OS finds through 0xCF8/0xCFC and ECAM, the
// function-0 and multi-function rules, the reset port, and a bridge's bus
// numbers and windows with the functions behind it.
#include "vpci/vpci_bus.h"

#include <gtest/gtest.h>

#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_bridge.h"

namespace {

class VpciBusTest : public VpciTest {
protected:
    u32 cfg(u32 bus, u32 dev, u32 fn, u32 reg, u16 size = 4) {
        out(0xCF8, 4, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC));
        return port(static_cast<u16>(0xCFC + (reg & 3)), size);
    }
    void bridge(u8 recordOwner) {
        // Root port at 0/28.0 to bus 2, memory window 0xFE800000-0xFE9FFFFF.
        pci.add(0, 28, 0, 0x7A388086, 0x06040000, 0x00010000);
        pci.set32(0, 28, 0, 0x18, 0x00020200);
        pci.set32(0, 28, 0, 0x20, 0xFE90FE80);
        append(record(0, 28, 0, recordOwner));
        pci.add(2, 0, 0, 0x15338086, 0x02000003);
        append(record(2, 0, 0, kVpciTestOs));
    }
    VpciBus bus;
};

TEST_F(VpciBusTest, GuestSeesItsOwnAndVisibleFunctionsWithFunctionZeroFirst) {
    pci.add(0, 2, 0, 0x29128086, 0x01018000);   // another OS's
    pci.add(0, 3, 2, 0x10D38086, 0x02000000);   // only function 2 of device 3
    pci.add(0, 4, 0, 0x11118086, 0x0C030000);
    pci.add(0, 4, 3, 0x22228086, 0x0C030000);
    append(record(0, 2, 0, kVpciOtherOs));
    append(record(0, 3, 2, kVpciTestOs));
    append(record(0, 4, 0, kVpciTestOs));
    append(record(0, 4, 3, kVpciTestOs));
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    const struct {
        u32 dev, fn, id;
    } cases[] = {
        {2, 0, 0xFFFFFFFF},  // not visible
        {3, 0, 0x10D38086},  // function 2 appears as function 0
        {3, 2, 0xFFFFFFFF},
        {4, 0, 0x11118086},
        {4, 3, 0x22228086},
    };
    for (const auto& c : cases) EXPECT_EQ(cfg(0, c.dev, c.fn, 0), c.id) << c.dev << "." << c.fn;
    EXPECT_EQ(cfg(0, 4, 0, 0x0E, 1) & 0x80u, 0x80u);  // multi-function mark
    EXPECT_EQ(cfg(0, 3, 0, 0x0E, 1) & 0x80u, 0u);
    // The enable bit is not tested.
    out(0xCF8, 4, 4u << 11);
    EXPECT_EQ(port(0xCFC, 4), 0x11118086u);
}

TEST_F(VpciBusTest, AddressLatchReadsByLaneAndTheResetPortStopsTheVm) {
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    EXPECT_EQ(port(0xCF8, 4), 0x80FFFFFCu);
    EXPECT_EQ(port(0xCFA, 2), 0x80FFu);
    out(0xCF9, 1, 0x01);
    EXPECT_TRUE(stops.empty());
    out(0xCF9, 1, 0x06);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops[0]);
    EXPECT_EQ(port(0xCF8, 4), 0x80FFFFFCu);
}

TEST_F(VpciBusTest, EcamReadsAreCutAtTheDword) {
    pci.add(0, 3, 0, 0x10D38086, 0x02000000);
    pci.set32(0, 3, 0, 0xFC, 0xBEEF1234);
    append(record(0, 3, 0, kVpciTestOs));
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    EXPECT_EQ(vpciEcamRead(&bus, 3u << 15 | 0xFE, 4), 0xFFFFBEEFu);
    EXPECT_EQ(vpciEcamRead(&bus, 3u << 15, 4), 0x10D38086u);
    EXPECT_EQ(vpciEcamRead(&bus, 5u << 15, 4), 0xFFFFFFFFu);
}

TEST_F(VpciBusTest, SharedBridgeKeepsItsNumbersAndWindowsInMemory) {
    bridge(kPciOwnerSplit);
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    EXPECT_EQ(cfg(2, 0, 0, 0), 0x15338086u);  // behind the bridge
    EXPECT_EQ(cfg(0, 28, 0, 0x18), 0x00020200u);
    const size_t before = pci.writes.size();
    out(0xCF8, 4, 0x80000000u | 28u << 11 | 0x20);
    out(0xCFC, 4, 0xFEB0FE80);
    EXPECT_EQ(cfg(0, 28, 0, 0x20), 0xFEB0FE80u);
    out(0xCF8, 4, 0x80000000u | 28u << 11 | 0x04);
    out(0xCFC, 2, 0x0000);
    EXPECT_EQ(cfg(0, 28, 0, 0x04, 2), 0u);
    EXPECT_EQ(pci.writes.size(), before);
    EXPECT_EQ(pci.read32(0, 28, 0, 0x20), 0xFE90FE80u);

    VpciWindows w{};
    ASSERT_TRUE(vpciRootBarWindows(&bus, 0, &w));
    EXPECT_EQ(w.low32, 0xFE800000u);
    EXPECT_EQ(w.high32, 0xFEBFFFFFu);

    // Renumbering the secondary bus within the root range moves the
    // functions behind it; the host bridge keeps its numbers.
    out(0xCF8, 4, 0x80000000u | 28u << 11 | 0x18);
    out(0xCFC, 4, 0x00020100);
    EXPECT_EQ(cfg(1, 0, 0, 0), 0x15338086u);
    EXPECT_EQ(cfg(2, 0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pci.read32(0, 28, 0, 0x18), 0x00020200u);
}

TEST_F(VpciBusTest, BridgeWithoutBarsWindowsOrRomReportsNoWindows) {
    pci.add(0, 28, 0, 0x7A388086, 0x06040000, 0x00010000);
    pci.set32(0, 28, 0, 0x18, 0x00010100);
    VpciBridge* b = vpciBridgeCreate(&owner, append(record(0, 28, 0, kPciOwnerSplit)));
    ASSERT_NE(b, nullptr);
    VpciWindows w{};
    EXPECT_FALSE(b->getBarWindows(&w));
    delete b;
}

}  // namespace
