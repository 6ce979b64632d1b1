// The PCI device table: look-ups by key, class and id, BAR helpers, bridge
// walks, device kinds and the free I/O window search.
#include "resources/pci_devices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resources/pci_config.h"

namespace {

// Checks the PCI device table with records built by hand instead of scanned from hardware.
// makeRecord and makeBridge fill a record's configuration bytes and decoded fields, the fixture
// starts each test with a new empty table, and its add() appends the records. Tests then query the
// table or pass a record straight to a helper. Records go in by rising bus, device and function,
// the order that the binary search relies on.
PciDevice makeRecord(u8 bus, u8 device, u8 function, u16 vendor = 0x8086, u16 id = 0x1234, u32 classCode = 0x02000000) {
    PciDevice r;
    // Whatever a test does not set stays zero: no BARs, no capabilities, no flags, no interrupt
    // pin.
    std::memset(&r, 0, sizeof(r));
    r.bus = bus;
    r.device = device;
    r.function = function;
    r.realFunction = function;
    r.owner = kPciOwnerNone;
    r.setCfg32(0, static_cast<u32>(id) << 16 | vendor);
    r.setCfg32(8, classCode);
    return r;
}

// Sets the class, the header type and the decoded bridge flag together, plus the three bus numbers
// at 0x18 to 0x1A. The numbers are not checked against each other, which lets a test build a
// bridge that leads back to its own bus.
PciDevice makeBridge(u8 bus, u8 device, u8 primary, u8 secondary, u8 subordinate) {
    PciDevice r = makeRecord(bus, device, 0, 0x8086, 0x2448, 0x06040000);
    r.config[0x0E] = kPciHeaderBridge;
    r.p2pBridge = 1;
    r.config[0x18] = primary;
    r.config[0x19] = secondary;
    r.config[0x1A] = subordinate;
    return r;
}

class PciDevicesTest : public ::testing::Test {
protected:
    // Resets come first, so that no record or hypervisor position from an earlier test reaches the
    // new table.
    void SetUp() override {
        pciConfigReset();
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
    }
    void TearDown() override {
        pciDevicesReset();
        pciConfigReset();
    }
    // A failed assertion here leaves this helper but not the calling test, which then goes on with
    // a record missing.
    void add(const PciDevice& r) { ASSERT_EQ(pciTableAppend(r), 0u); }
};

TEST_F(PciDevicesTest, BinarySearchFindsEveryKeyAcrossGrowthAndMissesOthers) {
    EXPECT_EQ(pciFindIndex(0), 0u);  // empty table: the count
    add(makeRecord(0, 3, 0));
    EXPECT_EQ(pciFindDevice(0, 3, 0), pciDeviceAt(0));
    // A miss is reported as the record count, one past the last index: 1 here for keys on either
    // side of the single record.
    EXPECT_EQ(pciFindIndex(pciKey(0, 2, 0)), 1u);
    EXPECT_EQ(pciFindIndex(pciKey(0, 4, 0)), 1u);
    // Device 32, function 8 and bus 256 are each one past the PCI limit, and the look-up returns
    // null for them.
    EXPECT_EQ(pciFindDevice(0, 32, 0), nullptr);
    EXPECT_EQ(pciFindDevice(0, 3, 8), nullptr);
    EXPECT_EQ(pciFindDevice(256, 0, 0), nullptr);

    // 50 records: the table grows past its first 16 and 32 and keeps its order.
    for (u8 bus = 1; bus <= 5; ++bus)
        for (u8 dev = 0; dev < 10; dev = static_cast<u8>(dev + 1))
            add(makeRecord(bus, dev, static_cast<u8>(dev & 1 ? 2 : 0)));
    ASSERT_EQ(pciDeviceCount(), 51u);
    for (u32 i = 0; i < pciDeviceCount(); ++i) EXPECT_EQ(pciFindIndex(pciDeviceAt(i)->key()), i);
    // Three kinds of miss: a gap inside the table, since odd devices were added with function 2,
    // then a key past the last record and one before the first.
    EXPECT_EQ(pciFindIndex(pciKey(1, 1, 0)), 51u);
    EXPECT_EQ(pciFindIndex(pciKey(9, 0, 0)), 51u);
    EXPECT_EQ(pciFindIndex(pciKey(0, 0, 0)), 51u);
}

TEST_F(PciDevicesTest, BarHelpersPairA64BitBarExceptInTheLastSlot) {
    PciDevice r = makeRecord(0, 1, 0);
    r.barValue[0] = 0xE0001 /* I/O */;
    r.barSize[0] = 0x20;
    r.barValue[2] = 0xFE00000C;  // 64-bit prefetchable
    r.barValue[3] = 0x2;
    r.barSize[2] = 0x100000;
    r.barSize[3] = 0x1;
    // Bit 2 marks a 64-bit BAR whose upper half is in the next slot.
    r.barValue[5] = 0xFD000004;  // claims 64-bit, but nothing follows slot 5
    r.barSize[5] = 0x1000;
    add(r);
    const PciDevice* p = pciDeviceAt(0);
    // Starts at 1 so that the zeros expected below prove that the helper wrote the output even
    // when it returned false.
    u64 v = 1;
    EXPECT_FALSE(pciGetBarAddress(p, 0, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(pciGetBarSize(p, 0, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(pciGetBarAddress(p, 2, &v));
    // Slot 3 holds the upper half, 2, and the flag bits 0xC are stripped. The size is joined the
    // same way, 1 above 0x100000.
    EXPECT_EQ(v, 0x2FE000000ull);
    EXPECT_TRUE(pciGetBarSize(p, 2, &v));
    EXPECT_EQ(v, 0x100100000ull);
    // False with a usable address: the result says whether an upper half was joined in, so a
    // caller must look at the value to learn whether there is an address.
    EXPECT_FALSE(pciGetBarAddress(p, 5, &v));
    EXPECT_EQ(v, 0xFD000000ull);
    EXPECT_FALSE(pciGetBarAddress(p, 6, &v));
    EXPECT_EQ(v, 0u);
}

TEST_F(PciDevicesTest, SearchesByClassIdAndPin) {
    add(makeRecord(0, 0, 0, 0x8086, 0x0100, 0x06000000));
    PciDevice f2 = makeRecord(0, 2, 2, 0x1000, 0x0050, 0x01000000);
    f2.config[0x3D] = 2;
    f2.routedIrq = 17;
    add(f2);
    add(makeRecord(1, 4, 0, 0x1000, 0x0050, 0x01000000));
    u32 index = 0;
    u8 bus = 9, dev = 9, fn = 9;
    ASSERT_TRUE(pciFindRecordByVendorDevice(0x1000, 0x0050, &index, &bus, &dev));
    // This search passes over function 2 at index 1 and takes the function 0 record, whereas the
    // one below reports function 2.
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(bus, 1);
    EXPECT_EQ(dev, 4);
    index = 0;
    ASSERT_TRUE(pciFindByVendorDevice(0x1000, 0x0050, &index, &bus, &dev, &fn));
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fn, 2);
    // The index is also the starting point; 3 is past the last record, so nothing is found.
    index = 3;
    EXPECT_FALSE(pciFindByVendorDevice(0x1000, 0x0050, &index, &bus, &dev, &fn));
    index = 0;
    PciDevice* rec = nullptr;
    ASSERT_TRUE(pciFindByClass(0x01, &index, &rec));
    EXPECT_EQ(rec, pciDeviceAt(1));
    // Function 255 stands for any function of the device; pin 2 is found on function 2, while
    // asking for function 1 fails.
    EXPECT_TRUE(pciHasIntPin(0, 2, 255, 2));
    EXPECT_FALSE(pciHasIntPin(0, 2, 1, 2));
    EXPECT_EQ(pciGetRoutedIrq(0, 2, 2), 17);
    EXPECT_EQ(pciGetRoutedIrq(1, 4, 0), 255);  // no pin

    struct Ctx {
        u32 seen;
    } ctx{0};
    // The callback returns false on its second call, which ends the walk, and that call is counted
    // too.
    EXPECT_EQ(pciForEachDevice([](PciDevice*, void* c) { return ++static_cast<Ctx*>(c)->seen < 2; }, &ctx), 2u);
    EXPECT_EQ(pciForEachDeviceCtx([](PciDevice*, void*) { return true; }, nullptr), 3u);
    EXPECT_EQ(pciForEachDevice(nullptr, nullptr), 0u);
}

TEST_F(PciDevicesTest, HypervisorFunctionIsMarkedWhetherRecordedBeforeOrAfterTheScan) {
    // The position is remembered and applied when the record is appended, so the order of
    // reservation and scan does not matter. Either way the owner 3 is taken away.
    pciReserveForHypervisor(0, 5, 1);  // before the record exists
    PciDevice r = makeRecord(0, 5, 1);
    r.owner = 3;
    add(r);
    EXPECT_NE(pciDeviceAt(0)->flags & kPciFlagHypervisorReserved, 0u);
    EXPECT_EQ(pciDeviceAt(0)->owner, kPciOwnerNone);
    r = makeRecord(0, 6, 0);
    r.owner = 3;
    add(r);
    pciReserveForHypervisor(0, 6, 0);
    EXPECT_NE(pciDeviceAt(1)->flags & kPciFlagHypervisorReserved, 0u);
    EXPECT_EQ(pciDeviceAt(1)->owner, kPciOwnerNone);
    u8 b, d, f;
    pciGetHvFunction(&b, &d, &f);
    // Packs the position into one number: 0/6/0 gives 60, the later reservation; the first one
    // would give 51.
    EXPECT_EQ(b * 100 + d * 10 + f, 60);
}

TEST_F(PciDevicesTest, AssignmentBehindABridgeFollowsOnlyWellFormedBridges) {
    add(makeBridge(0, 1, 0, 1, 3));  // 0 -> 1..3
    add(makeBridge(0, 2, 0, 0, 0));  // secondary == own bus: ignored
    PciDevice cardBus = makeRecord(1, 0, 0, 0x1180, 0x0476, 0x06070000);
    cardBus.cardBusBridge = 1;
    cardBus.owner = 7;
    add(cardBus);
    add(makeBridge(1, 1, 1, 2, 3));  // nested 1 -> 2..3
    add(makeBridge(1, 2, 1, 1, 1));  // a looping bridge that must not be followed
    add(makeRecord(2, 0, 0));
    PciDevice tail = makeRecord(4, 0, 0);  // not behind either bridge
    add(tail);

    PciAssignment a{5, 2, true};
    // Its secondary bus is its own bus 0, so following it would hand out devices across the root
    // bus. Nothing behind it may change.
    pciAssignBehindBridge(pciFindDevice(0, 2, 0), a);
    EXPECT_EQ(pciFindDevice(2, 0, 0)->owner, kPciOwnerNone);
    pciAssignBehindBridge(pciFindDevice(0, 1, 0), a);
    // The CardBus bridge began with owner 7 and loses it, rather than passing to owner 5.
    EXPECT_EQ(pciFindDevice(1, 0, 0)->owner, kPciOwnerNone);
    // Reached in two steps, over 0/1/0 to bus 1 and over 1/1/0 to bus 2. The looping bridge 1/2/0
    // must not keep the walk from ending.
    EXPECT_EQ(pciFindDevice(2, 0, 0)->owner, 5);
    EXPECT_EQ(pciFindDevice(2, 0, 0)->interruptMode, 2);
    EXPECT_NE(pciFindDevice(2, 0, 0)->flags & kPciFlagMmioThrottle, 0u);
    EXPECT_EQ(pciFindDevice(4, 0, 0)->owner, kPciOwnerNone);

    // Both 0/1/0 and 1/1/0 cover bus 2, but the result is the bridge whose secondary bus it is.
    EXPECT_EQ(pciFindBridgeToBus(2), pciFindDevice(1, 1, 0));
    EXPECT_EQ(pciFindBridgeToBus(7), nullptr);
    EXPECT_TRUE(pciBusOnRoot(0));
    // Bus 3 has no records and still counts, because the range 1 to 3 of 0/1/0 includes it.
    // pciNextBus goes by records and skips from 2 to 4.
    EXPECT_TRUE(pciBusOnRoot(3));
    EXPECT_FALSE(pciBusOnRoot(4));
    u32 next = 0;
    ASSERT_TRUE(pciNextBus(2, &next));
    EXPECT_EQ(next, 4u);
    EXPECT_FALSE(pciNextBus(4, &next));
}

// An Express port type decides between the bridge kinds and also overrides class 0x0680. In the
// last case the header byte is 0x81: the multi-function bit is masked off, leaving a bridge header
// on a network class, which does not fit together.
TEST_F(PciDevicesTest, DeviceKindByClassHeaderAndExpressPortType) {
    struct Case {
        u32 classCode;
        u8 header;
        int portType;  // -1: no PCI Express capability
        u32 kind;
    } cases[] = {
        {0x06000000, 0, -1, kPciKindHostBridge},     {0x06010000, 0, -1, kPciKindIsaBridge},
        {0x06040000, 1, -1, kPciKindPciBridge},      {0x06040000, 1, 4, kPciKindExpressPort},
        {0x06040000, 1, 7, kPciKindExpressToPci},    {0x06040000, 1, 8, kPciKindPciToExpress},
        {0x06800000, 0, 0, kPciKindExpressEndpoint}, {0x06070000, 2, -1, kPciKindUnplaceable},
        {0x06030000, 0, -1, kPciKindUnplaceable},    {0x02000000, 0, -1, kPciKindConventional},
        {0x02000000, 0, 0, kPciKindExpressEndpoint}, {0x02000000, 0x80 | 1, -1, kPciKindUnplaceable},
    };
    for (const Case& c : cases) {
        PciDevice r = makeRecord(0, 1, 0, 0x8086, 1, c.classCode);
        r.config[0x0E] = c.header;
        if (c.portType >= 0) {
            r.caps[kPciCapExpress] = {1, 0x40};
            // The port type is in bits 4 to 7 of the register 2 bytes into the capability, here
            // 0x42.
            r.config[0x42] = static_cast<u8>(c.portType << 4);
        }
        EXPECT_EQ(pciDeviceKind(&r), c.kind) << std::hex << c.classCode << " port " << c.portType;
    }
}

TEST_F(PciDevicesTest, BarsIntactFlagsARootFunctionWithASizedBarAndNoAddress) {
    add(makeRecord(0, 0, 0));
    PciDevice lost = makeRecord(0, 3, 0);
    // The check fails with all of these together: a power management capability, the root bus, and
    // a sized memory BAR without an address. Each later step takes one away and expects true.
    lost.caps[kPciCapPowerManagement] = {1, 0x40};
    lost.barValue[0] = 0xE1;  // I/O: fine
    lost.barSize[0] = 0x20;
    lost.barValue[1] = 0x4;  // 64-bit memory BAR without an address
    lost.barSize[1] = 0x1000;
    EXPECT_TRUE(pciBarsIntact(pciDeviceAt(0)));
    EXPECT_FALSE(pciBarsIntact(&lost));
    lost.caps[kPciCapPowerManagement] = {0, 0};
    EXPECT_TRUE(pciBarsIntact(&lost));
    lost.caps[kPciCapPowerManagement] = {1, 0x40};
    lost.barValue[1] = 0xF0000004;
    EXPECT_TRUE(pciBarsIntact(&lost));
    // Puts the failing BAR back, so that the bus number alone explains the next result.
    lost.barValue[1] = 0x4;
    lost.bus = 2;  // not on the root bus
    EXPECT_TRUE(pciBarsIntact(&lost));
}

struct IoCase {
    std::vector<u8> bus0Devices;
    std::vector<std::pair<u32, u32>> ioRanges;  // base, length on bus 1
    bool found;
    u8 slot;
    u16 port;
};

TEST_F(PciDevicesTest, FreeIoWindowSearch) {
    // The slot is the highest free one below the highest device on bus 0: 30 under 31, 8 under 9,
    // none for 0 to 3. The port search tries 16-byte windows downwards from 0xF000. In the last
    // case 0xF000 and 0xEFF0 each overlap a small range, so 0xEFE0 is next. In the fourth case
    // 0xD00 to 0xFEFF is taken, and the free ports outside it do not count.
    const IoCase cases[] = {
        {{0, 1, 31}, {}, true, 30, 0xF000},
        {{0, 1, 31}, {{0xE000, 0x1000}, {0xF000, 0x1000}}, true, 30, 0xDFF0},
        {{0, 1, 2, 3}, {}, false, 0, 0},
        {{0, 1, 31}, {{0xD00, 0x10000 - 0xD00 - 0x100}, {0xF000, 0x10}}, false, 0, 0},
        {{0, 5, 9}, {{0xEFF8, 0x8}, {0xF008, 0x8}}, true, 8, 0xEFE0},
    };
    for (const IoCase& c : cases) {
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        for (u8 d : c.bus0Devices) add(makeRecord(0, d, 0));
        u8 dev = 0;
        for (auto& range : c.ioRanges) {
            PciDevice r = makeRecord(1, dev++, 0);
            // Bit 0 marks the BAR as I/O; without it the range would be read as memory.
            r.barValue[0] = range.first | 1;
            r.barSize[0] = range.second;
            add(r);
        }
        u8 slot = 0;
        u16 port = 0;
        bool found = pciFindFreeIoWindow(&slot, &port);
        EXPECT_EQ(found, c.found) << c.bus0Devices.size();
        if (found && c.found) {
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST_F(PciDevicesTest, FreeIoWindowCountsABridgeWindow) {
    add(makeRecord(0, 0, 0));
    PciDevice bridge = makeBridge(0, 2, 0, 1, 1);
    // The upper four bits of each byte are address bits 12 to 15, and the limit covers its whole 4
    // KB block. The bridge therefore takes 0xE000 to 0xFFFF, although no BAR uses it, and the
    // search ends just below.
    bridge.config[0x1C] = 0xE1;  // base 0xE000, 32-bit decode
    bridge.config[0x1D] = 0xF1;  // limit 0xFFFF
    add(bridge);
    u8 slot = 0;
    u16 port = 0;
    ASSERT_TRUE(pciFindFreeIoWindow(&slot, &port));
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(port, 0xDFF0);
}

TEST_F(PciDevicesTest, HvDmaRegionsAskTheListerOfTheClass) {
    // Static so that the lambda can count without capturing anything; it is set to 0 again because
    // its value outlasts a run of the test.
    static u32 calls = 0;
    calls = 0;
    PciDmaListers l{};
    l.xhciDmaAreas = [](u64 regs, u32, u64* b, u64* s, u32 room) -> u32 {
        ++calls;
        b[0] = regs;
        s[0] = 0x1000;
        return room + 5;  // a lister that overstates stays bounded
    };
    pciSetDmaListers(&l);
    PciDevice x = makeRecord(0, 0x14, 0, 0x8086, 0xA0ED, 0x0C033000);
    x.barValue[0] = 0xF7F00004;
    x.barValue[1] = 0x1;
    u64 bases[2], sizes[2];
    // Goes in as the room in both arrays and comes back as the number of regions, so it is set
    // again before each call. The lister claims 7 for a room of 2, and the count stays 2.
    u32 count = 2;
    pciGetHvDmaRegions(&x, bases, sizes, &count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bases[0], 0x1F7F00000ull);
    // A device that the hypervisor drives itself gives no regions, and the final call count shows
    // that the lister was not even asked.
    x.flags = kPciFlagHypervisorDriven;
    count = 2;
    pciGetHvDmaRegions(&x, bases, sizes, &count);
    EXPECT_EQ(count, 0u);
    x.flags = 0;
    x.setCfg32(8, 0x02000000);
    count = 2;
    pciGetHvDmaRegions(&x, bases, sizes, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(calls, 1u);
}

}  // namespace
