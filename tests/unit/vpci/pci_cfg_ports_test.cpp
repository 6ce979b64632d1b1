// The BIOS-call machine's configuration ports: the real configuration space,
// but only of the functions this OS may see, and writes only to its own.
#include "vpci/pci_cfg_ports.h"

#include <gtest/gtest.h>

#include "tests/unit/vpci/vpci_fixture.h"

namespace {

class PciCfgPortsTest : public VpciTest {
protected:
    void SetUp() override {
        VpciTest::SetUp();
        pci.add(0, 0, 0, 0x29C08086, 0x06000002);
        pci.add(0, 3, 0, 0x10D38086, 0x02000000);
        pci.add(0, 4, 0, 0x11118086, 0x0C030000);
        append(record(0, 0, 0, kVpciTestOs));
        append(record(0, 3, 0, kVpciOtherOs));
        PciDevice seen = record(0, 4, 0, kVpciOtherOs);
        static u8 list[] = {kVpciTestOs};
        seen.visibility = list;
        seen.visibilityCount = 1;
        append(seen);
        pciCfgPortsInit(&ports, &owner);
    }
    u32 read(u32 dev, u32 reg) {
        out(0xCF8, 4, 0x80000000u | dev << 11 | reg);
        return port(0xCFC, 4);
    }
    void write(u32 dev, u32 reg, u32 value) {
        out(0xCF8, 4, 0x80000000u | dev << 11 | reg);
        out(0xCFC, 4, value);
    }
    PciCfgPorts ports;
};

TEST_F(PciCfgPortsTest, LatchResetsAndAByteToCf9OnlyChangesIt) {
    EXPECT_EQ(port(0xCF8, 4), 0x80FFFFFCu);
    out(0xCF9, 1, 0x06);
    EXPECT_EQ(port(0xCF8, 4), 0x80FF06FCu);
    EXPECT_TRUE(stops.empty());
}

TEST_F(PciCfgPortsTest, ReachesOnlyTheOsOwnAndVisibleDevices) {
    EXPECT_EQ(read(0, 8), 0x06000002u);  // own: the real class dword
    EXPECT_EQ(read(4, 0), 0x11118086u);  // visible: readable
    EXPECT_EQ(read(3, 0), 0xFFFFFFFFu);  // another OS's: nothing
    const size_t before = pci.writes.size();
    write(3, 0x04, 0x0007);
    write(4, 0x04, 0x0007);
    EXPECT_EQ(pci.writes.size(), before);
    write(0, 0x04, 0x0006);
    EXPECT_EQ(pci.read32(0, 0, 0, 0x04) & 0xFFFFu, 0x0006u);
}

}  // namespace
