// The XML system description on the partition-test machine (OS 1 "RTOS" on
// APIC id 0x20, OS 2 "GPOS" on 0x21) with a small PCI table: a host bridge
// nobody owns, a two-function device of RTOS, a bridge to bus 1 with a
// device of GPOS and a bridge whose bus numbers are reversed. The whole text
// is compared, then the partition rules.
#include "services/sys_xml.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/error.h"
#include "resources/pci_devices.h"
#include "tests/unit/services/shm_fixture.h"

namespace {

constexpr u64 kXmlBase = 0x3000000;

// Covers 0x2000 bytes, the largest partition these tests hand out, with 0xCC. A header tag that
// still reads 0xCCCCCCCC afterwards shows that the export left the start of the partition alone.
void fillPartition() {
    const std::string bytes(0x2000, '\xCC');
    sim().writeBytes(kXmlBase, bytes.data(), bytes.size());
}

// The ids argument is configuration dword 0, with the vendor in the low half: 0x12378086 is
// printed as vendorId 0x8086 and deviceId 0x1237. An owner of 0xFF names no OS, so the OS
// attribute is absent from the text.
PciDevice record(u8 bus, u8 device, u8 function, u32 ids, u8 owner) {
    PciDevice r{};
    r.bus = bus;
    r.device = device;
    r.function = function;
    r.owner = owner;
    r.setCfg32(0, ids);
    return r;
}

// Registers 0x18 to 0x1A of a bridge header hold the primary, secondary and subordinate bus
// numbers. The p2pBridge mark is set by hand because the records go straight into the table.
PciDevice bridge(u8 device, u8 secondary, u8 subordinate) {
    PciDevice r = record(0, device, 0, 0x24488086, 0xFF);
    r.p2pBridge = 1;
    r.config[0x18] = 0;
    r.config[0x19] = secondary;
    r.config[0x1A] = subordinate;
    return r;
}

// Device 3 leads to buses 1 to 1, so bus 1 is nested inside its function. Device 4 runs from bus 3
// to bus 2, an empty range, and must come out as an empty bus element.
const char kExpected[] =
    "<?xml version=\"1.0\" encoding=\"ASCII\" ?>\n"
    "<qvr_config>\n"
    "    <QVR major=\"5\" minor=\"3\" subminor=\"1\" revision=\"26202\" />\n"
    "    <SYSTEM log_CPUs=\"2\" />\n"
    "    <PCI>\n"
    "        <bus number=\"0\">\n"
    "            <device number=\"0\">\n"
    "                <function number=\"0\" vendorId=\"0x8086\" deviceId=\"0x1237\" />\n"
    "            </device>\n"
    "            <device number=\"2\">\n"
    "                <function number=\"0\" vendorId=\"0x10EC\" deviceId=\"0x8139\" OS=\"RTOS\" />\n"
    "                <function number=\"1\" vendorId=\"0x10EC\" deviceId=\"0x8139\" OS=\"RTOS\" />\n"
    "            </device>\n"
    "            <device number=\"3\">\n"
    "                <function number=\"0\" vendorId=\"0x8086\" deviceId=\"0x2448\">\n"
    "                    <bus number=\"1\">\n"
    "                        <device number=\"0\">\n"
    "                            <function number=\"0\" vendorId=\"0x8086\" deviceId=\"0x10D3\" OS=\"GPOS\" />\n"
    "                        </device>\n"
    "                    </bus>\n"
    "                </function>\n"
    "            </device>\n"
    "            <device number=\"4\">\n"
    "                <function number=\"0\" vendorId=\"0x8086\" deviceId=\"0x2448\">\n"
    "                    <bus />\n"
    "                </function>\n"
    "            </device>\n"
    "        </bus>\n"
    "    </PCI>\n"
    "</qvr_config>\n";

class SysXmlTest : public ShmTestBase {
protected:
    void SetUp() override {
        ShmTestBase::SetUp();
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        // The device on bus 1 is appended last but is expected under the bridge at device 3: the
        // output follows the bus tree, not the order of the table.
        const PciDevice records[] = {
            record(0, 0, 0, 0x12378086, 0xFF),
            record(0, 2, 0, 0x813910EC, kKeyOs1),
            record(0, 2, 1, 0x813910EC, kKeyOs1),
            bridge(3, 1, 1),
            bridge(4, 3, 2),
            record(1, 0, 0, 0x10D38086, kKeyOs2),
        };
        for (const PciDevice& r : records) ASSERT_EQ(pciTableAppend(r), 0u);
        fillPartition();
    }
    void TearDown() override {
        pciDevicesReset();
        ShmTestBase::TearDown();
    }
    // The export finds its target in two steps: the number 5 under /SYSTEM selects /SHM/5, which
    // supplies base and size. Calling this again replaces the size for the next case.
    void givePartition(u64 size) {
        putDword("/SYSTEM", "XML_partition_number", 5);
        putQword("/SHM/5", "base", kXmlBase);
        putQword("/SHM/5", "size", size);
    }
    static XmlPartitionHeader header() {
        XmlPartitionHeader h{};
        sim().readBytes(kXmlBase, &h, sizeof h);
        return h;
    }
};

TEST_F(SysXmlTest, PrintsTheFixtureSystemBehindTheHeader) {
    givePartition(0x2000);
    ASSERT_EQ(sysXmlExport(), 0u);
    const XmlPartitionHeader h = header();
    EXPECT_EQ(h.tag, kXmlTag);
    EXPECT_EQ(h.textOffset, 12u);
    // An assertion, because the length bounds the read below. It excludes the terminating NUL;
    // comparing length + 1 bytes with the whole array proves that the NUL was written too.
    ASSERT_EQ(h.length, sizeof kExpected - 1);
    EXPECT_EQ(memText(kXmlBase + 12, h.length + 1), std::string(kExpected, sizeof kExpected));
}

TEST_F(SysXmlTest, PartitionMustHoldHeaderTextAndNul) {
    const u64 length = sizeof kExpected - 1;
    const struct {
        u64 size;
        bool written;
    } cases[] = {{12 + length, false}, {13 + length, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        fillPartition();
        errReset();
        givePartition(c.size);
        EXPECT_EQ(sysXmlExport(), c.written ? 0u : kErrXmlExport);
        EXPECT_EQ(header().tag == kXmlTag, c.written);
        if (!c.written) EXPECT_EQ(header().tag, 0xCCCCCCCCu);  // left unchanged
    }
}

// A missing partition number means that no export is wanted, so it succeeds and records no error.
// A number that leads to an incomplete partition is a configuration error.
TEST_F(SysXmlTest, WithoutThePartitionNumberNothingIsWritten) {
    errReset();
    EXPECT_EQ(sysXmlExport(), 0u);
    EXPECT_EQ(errGetLast(), 0u);
    EXPECT_EQ(header().tag, 0xCCCCCCCCu);
    // A number whose partition has no base: error 142.
    putDword("/SYSTEM", "XML_partition_number", 7);
    putQword("/SHM/7", "size", 0x1000);
    EXPECT_EQ(sysXmlExport(), kErrXmlExport);
    EXPECT_EQ(header().tag, 0xCCCCCCCCu);
}

}  // namespace
