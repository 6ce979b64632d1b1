// PCI interrupt routing: the firmware $PIR table (validation within the
// BIOS area), the Intel router switched off, entries derived through
// bridges with the pin swizzle, PIC-mode repair, and guest tables.
#include "resources/pci_routing.h"

#include <gtest/gtest.h>

#include <vector>

#include "config/registry.h"
#include "firmware/checksum.h"
#include "kernel/error.h"
#include "resources/pci_config.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

struct Slot {
    u8 bus, device;
    u8 links[4];
    u8 number;
};

std::vector<u8> makeTable(const std::vector<Slot>& slots, u8 routerDevFn = 0x1F << 3) {
    std::vector<u8> t(kPirqHeaderSize + kPirqSlotSize * slots.size(), 0);
    const u8 head[] = {'$', 'P', 'I', 'R', 0x00, 0x01};
    std::copy(head, head + sizeof(head), t.begin());
    t[6] = static_cast<u8>(t.size());
    t[7] = static_cast<u8>(t.size() >> 8);
    t[9] = routerDevFn;
    for (size_t n = 0; n < slots.size(); ++n) {
        u8* s = &t[pirqEntryOffset(static_cast<u32>(n))];
        s[0] = slots[n].bus;
        s[1] = static_cast<u8>(slots[n].device << 3);
        for (u32 pin = 0; pin < 4; ++pin) {
            s[2 + 3 * pin] = slots[n].links[pin];
            s[3 + 3 * pin] = 0xF8;  // IRQs 3-7 possible
        }
        s[14] = slots[n].number;
    }
    t[31] = static_cast<u8>(0x100 - checksum8Bytes(t.data(), static_cast<u32>(t.size())));
    return t;
}

constexpr u64 kTableAt = 0xF1230;

class PciRoutingTest : public ::testing::Test {
protected:
    PciFake pci;

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        pciConfigReset();
        pirqReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        pci.attach();
        pci.add(0, 0x1F, 0, 0x24108086, 0x06010000);  // Intel PIRQ router
        for (u32 i = 0; i < 8; ++i) pci.set8(0, 0x1F, 0, kPirqIntelLinks[i], static_cast<u8>(3 + i));  // A=3 .. H=10
        errReset();
    }
    void TearDown() override {
        pirqReset();
        pciConfigReset();
        regRelease();
    }
    void place(const std::vector<u8>& table, u64 at = kTableAt) { sim().writeBytes(at, table.data(), table.size()); }
};

TEST_F(PciRoutingTest, FirmwareTablesAreCheckedInsideTheBiosArea) {
    std::vector<u8> good = makeTable({{0, 2, {0x60, 0, 0, 0}, 1}});
    place(good);
    EXPECT_EQ(pirqValidate(kTableAt), 0u);
    EXPECT_EQ(pirqValidate(0), kErrPirqInvalid);
    std::vector<u8> bad = good;
    bad[31] ^= 1;
    place(bad, 0xE0000);
    EXPECT_EQ(pirqValidate(0xE0000), kErrPirqInvalid) << "checksum";
    // Its size runs past the end of the first megabyte.
    place(std::vector<u8>(good.begin(), good.begin() + 16), 0xFFFF0);
    EXPECT_EQ(pirqValidate(0xFFFF0), kErrPirqInvalid);
    std::vector<u8> huge = good;
    huge[6] = 0xF0;
    huge[7] = 0xFF;
    place(huge, 0xF8000);
    EXPECT_EQ(pirqValidate(0xF8000), kErrPirqInvalid);
    std::vector<u8> shortSize = good;
    shortSize[6] = 16;
    place(shortSize, 0xF9000);
    EXPECT_EQ(pirqValidate(0xF9000), kErrPirqInvalid);

    // The search skips the corrupt candidate at 0xE0000 and takes the good one.
    const u8* table = pirqGetTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(pirqGetSlotCount(nullptr), 1u);
    EXPECT_EQ(pirqSlotOf(nullptr, 0, 2), 1u);
    EXPECT_EQ(pirqGetLink(nullptr, 0, 0), 0x60u);
    EXPECT_EQ(pirqGetLink(nullptr, 1, 0), 0u);  // past the last entry
    u8 b = 9, d = 9, f = 9;
    ASSERT_TRUE(pirqGetRouterLocation(nullptr, &b, &d, &f));
    EXPECT_EQ(b, 0);
    EXPECT_EQ(d, 0x1F);
    EXPECT_EQ(f, 0);
}

TEST_F(PciRoutingTest, IntelRouterIsSwitchedOffAndBridgesSwizzle) {
    // Slot: the bridge at 0/30 with PIRQ A-D; behind it bus 2 with a device
    // at 2/03 using INTB, and a bridge at 2/05 to bus 3 with 3/00 on INTA.
    place(makeTable({{0, 30, {0x60, 0x61, 0x62, 0x63}, 0}, {0, 4, {0x6B, 0x64 - 4, 0, 0}, 5}}));
    pci.add(0, 30, 0, 0x244E8086, 0x06040000, 0x00010000);
    pci.set8(0, 30, 0, 0x19, 2);
    pci.add(2, 3, 0, 0x10EC8168, 0x02000000);
    pci.set8(2, 3, 0, 0x3D, 2);
    pci.add(2, 5, 0, 0x12348086, 0x06040000, 0x00010000);
    pci.set8(2, 5, 0, 0x19, 3);
    pci.add(3, 0, 0, 0x16001414, 0x02000000);
    pci.set8(3, 0, 0, 0x3D, 1);
    ASSERT_TRUE(pirqDisableRouting()) << serialText();
    EXPECT_EQ(pirqRouterType(), kPirqRouterIntel);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(pci.read32(0, 0x1F, 0, kPirqIntelLinks[i] & ~3u) >> (8 * (kPirqIntelLinks[i] & 3)) & 0xFF,
                  0x80u | (3 + i))
            << i;

    const PirqRoutingEntry* inta = pirqFindEntry(0, 30, 0, 0);
    ASSERT_NE(inta, nullptr);
    EXPECT_EQ(inta->gsi, 16);
    EXPECT_EQ(inta->picIrq, 3);
    EXPECT_EQ(inta->function, kPirqAllFunctions);
    const PirqRoutingEntry* pirqH = pirqFindEntry(0, 4, 0, 0);
    ASSERT_NE(pirqH, nullptr);
    EXPECT_EQ(pirqH->gsi, 23);
    EXPECT_EQ(pirqH->picIrq, 10);
    // INTB of device 3 behind the bridge: (1 + 3) mod 4 = INTA of the bridge.
    const PirqRoutingEntry* derived = pirqFindEntry(2, 3, 0, 1);
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(derived->derived, 1);
    EXPECT_EQ(derived->gsi, 16);
    EXPECT_EQ(derived->picIrq, 3);
    // The bridge at 2/05 gets all four pins, swizzled: its INTA is the
    // bridge's (0 + 5) mod 4 = INTB = PIRQ B; 3/00 INTA then copies that.
    const PirqRoutingEntry* nested = pirqFindEntry(3, 0, 0, 0);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->gsi, 17);

    // Two entries on GSI 17 that disagree take the router's PIRQ B register.
    PirqRoutingEntry other{};
    other.bus = 7;
    other.gsi = 17;
    other.picIrq = 11;
    ASSERT_EQ(pirqApplyRouting(other), 0u);
    pci.set8(0, 0x1F, 0, 0x61, 0x80 | 9);
    pirqFixPicIrqs();
    for (const PirqRoutingEntry* e = pirqFirstEntry(); e != nullptr; e = e->next)
        if (e->gsi == 17) EXPECT_EQ(e->picIrq, 9) << int(e->bus) << "/" << int(e->device);

    // The interrupt line takes the PIC-mode IRQ unless ACPI is the source.
    u8 line = 0, gsi = 0;
    ASSERT_TRUE(pirqUpdateIntLine(0, 4, 0, 1, &line, &gsi));
    EXPECT_EQ(gsi, 23);
    EXPECT_EQ(line, 10);
    EXPECT_FALSE(pirqUpdateIntLine(0, 9, 0, 1, &line, &gsi));
}

// Sharing compares whole GSIs: 0x110 and 0x10 are different inputs, and a
// GSI above 255 the PIC and the I/O APIC both reach is shared.
TEST_F(PciRoutingTest, SharingAndTheIntLineKeepGsisAbove255Whole) {
    struct Entry {
        u8 device;
        u32 gsi;
        u8 use8259;
        u8 shared;
    };
    const Entry entries[] = {{1, 0x110, 1, 1}, {2, 0x110, 0, 1}, {3, 0x10, 1, 0}, {4, 0x210, 0, 0}};
    for (const Entry& w : entries) {
        PirqRoutingEntry e{};
        e.device = w.device;
        e.function = kPirqAllFunctions;
        e.gsi = w.gsi;
        e.use8259 = w.use8259;
        e.picIrq = kPirqUnknown;
        ASSERT_EQ(pirqApplyRouting(e), 0u);
    }
    pirqMarkShared();
    for (const Entry& w : entries) {
        SCOPED_TRACE(static_cast<int>(w.device));
        const PirqRoutingEntry* e = pirqFindEntry(0, w.device, 0, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->gsi, w.gsi);
        EXPECT_EQ(e->shared, w.shared);
        u8 line = 0, gsi = 0;
        ASSERT_TRUE(pirqUpdateIntLine(0, w.device, 0, 1, &line, &gsi));
        EXPECT_EQ(gsi, w.gsi < 255 ? w.gsi : kPirqUnknown);
    }
}

TEST_F(PciRoutingTest, PirqOffZeroLeavesTheChipsetAlone) {
    place(makeTable({{0, 2, {0x60, 0, 0, 0}, 1}}));
    ASSERT_NE(regWriteDword("/IRQ", "PIRQ_off", 0), -1);
    pci.writes.clear();
    EXPECT_FALSE(pirqDisableRouting());
    EXPECT_TRUE(pci.writes.empty());
    EXPECT_EQ(pirqFirstEntry(), nullptr);
    EXPECT_NE(serialText().find("PIRQ routing not disabled due to \"PIRQ_off\" setting in configuration file.\n"),
              std::string::npos);
}

TEST_F(PciRoutingTest, UnsupportedRouters) {
    // An Intel router with a link value outside PIRQ A-H, and no table at all.
    place(makeTable({{0, 2, {0x60, 0x64, 0, 0}, 1}}));
    EXPECT_EQ(pirqRouteFromTable(), kErrPirqRouter);
    EXPECT_EQ(pirqRouterType(), kPirqRouterUnsupported);
    pirqReset();
    sim().reset();
    pci.attach();
    EXPECT_EQ(pirqGetTable(), nullptr);
    EXPECT_EQ(pirqRouteFromTable(), kErrPirqRouter);
    EXPECT_EQ(pirqGetSlotCount(nullptr), 0u);
}

TEST_F(PciRoutingTest, SisRouterWritesTheInterruptLines) {
    pci.add(0, 0x1F, 0, 0x00081039, 0x06010000);
    pci.add(0, 5, 0, 0x10EC8139, 0x02000000);
    pci.set8(0, 5, 0, 0x3D, 2);  // INTB
    place(makeTable({{0, 5, {0x41, 0x42, 0, 0}, 1}}));
    ASSERT_EQ(pirqRouteFromTable(), 0u);
    EXPECT_EQ(pirqRouterType(), kPirqRouterSis);
    EXPECT_EQ(pci.read32(0, 5, 0, 0x3C) & 0xFF, 17u);
    EXPECT_EQ(pci.read32(0, 0x1F, 0, 0x40) >> 8 & 0xFF, 0x80u);
    EXPECT_EQ(pirqFirstEntry(), nullptr);
}

TEST_F(PciRoutingTest, GuestTables) {
    u8 buffer[64];
    EXPECT_EQ(pirqBuildGuestTable(buffer, 31, 0, 0, 0, 0), kErrPirqInvalid);
    ASSERT_EQ(pirqBuildGuestTable(buffer, sizeof(buffer), 0, 0x08, 0, 0), 0u);
    EXPECT_EQ(pirqValidateBuffer(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(pirqGetSlotCount(buffer), 2u);
    EXPECT_EQ(buffer[32 + 1], kPirqUnusedDevFn);
    EXPECT_EQ(buffer[48 + 1], kPirqUnusedDevFn);
    u16 vendor = 0, device = 0;
    ASSERT_TRUE(pirqGetCompatRouter(buffer, &vendor, &device));
    EXPECT_EQ(vendor, 0x8086);
    EXPECT_EQ(device, 0x122E);

    EXPECT_EQ(pirqBuildEntry(buffer, 0, 3, 0, 0x60, 0x0E00), kErrPirqInvalid);  // no slot yet
    ASSERT_EQ(pirqBuildLinks(buffer, 0, 3, 1), 0u);
    ASSERT_EQ(pirqBuildLinks(buffer, 0, 4, 2), 0u);
    ASSERT_EQ(pirqBuildLinks(buffer, 0, 3, 1), 0u);  // found again, not a new one
    EXPECT_EQ(pirqBuildLinks(buffer, 0, 5, 3), kErrPirqInvalid);
    ASSERT_EQ(pirqBuildEntry(buffer, 0, 4, 1, 0x61, 0x0E00), 0u);
    EXPECT_EQ(pirqValidateBuffer(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(pirqSlotOf(buffer, 0, 4), 2u);
    EXPECT_EQ(pirqGetLink(buffer, 1, 1), 0x61u);
    EXPECT_EQ(buffer[48 + 7], 0x0E);  // bitmap 0x0E00, low byte first

    pirqClearLinks(buffer);
    EXPECT_EQ(pirqGetLink(buffer, 0, 0), 0u);     // the used mark
    EXPECT_EQ(pirqGetLink(buffer, 1, 1), 0x61u);  // a real link stays
    EXPECT_EQ(pirqValidateBuffer(buffer, sizeof(buffer)), 0u);
}

}  // namespace
