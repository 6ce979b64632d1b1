// The guest PCI bus: what the OS finds through 0xCF8/0xCFC and ECAM, the
// function-0 and multi-function rules, the reset port, and a bridge's bus
// numbers and windows with the functions behind it.
#include "vpci/vpci_bus.h"

#include <gtest/gtest.h>

#include "memory/memmap.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_bridge.h"

namespace {

// Tests fake PCI functions with pci.add, list them for an OS with append(record()), then call
// vpciBusInit, which builds the guest bus from that table; later reads and writes go through
// port(), out() or the ECAM calls. The host side stays visible in pci.read32 and pci.writes, so a
// test can tell what the guest sees from what reached the device. Records must be in place before
// the init call.
class VpciBusTest : public VpciTest {
protected:
    // Reads guest config space by mechanism 1: the dword address goes to 0xCF8, and the low two
    // register bits choose the data port. Register 0x0E with size 1 latches 0x0C and reads port
    // 0xCFE.
    u32 cfg(u32 bus, u32 dev, u32 fn, u32 reg, u16 size = 4) {
        out(0xCF8, 4, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC));
        return port(static_cast<u16>(0xCFC + (reg & 3)), size);
    }
    // Only the bridge's own record takes recordOwner. The function behind it on bus 2 belongs to
    // the test OS either way, so it stays reachable when the bridge is split.
    void bridge(u8 recordOwner) {
        // Root port at 0/28.0 to bus 2, memory window 0xFE800000-0xFE9FFFFF.
        pci.add(0, 28, 0, 0x7A388086, 0x06040000, 0x00010000);
        // Bytes from the lowest: primary bus 0, secondary bus 2, subordinate bus 2.
        pci.set32(0, 28, 0, 0x18, 0x00020200);
        // The low half is the base and the high half the limit, in units of 1 MB: 0xFE80 gives
        // 0xFE800000, and 0xFE90 covers its whole megabyte up to 0xFE9FFFFF.
        pci.set32(0, 28, 0, 0x20, 0xFE90FE80);
        append(record(0, 28, 0, recordOwner));
        pci.add(2, 0, 0, 0x15338086, 0x02000003);
        append(record(2, 0, 0, kVpciTestOs));
    }
    VpciBus bus;
};

TEST_F(VpciBusTest, GuestSeesItsOwnAndVisibleFunctionsWithFunctionZeroFirst) {
    pci.add(0, 2, 0, 0x29128086, 0x01018000);  // another OS's
    pci.add(0, 3, 2, 0x10D38086, 0x02000000);  // only function 2 of device 3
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
        {3, 2, 0xFFFFFFFF}, {4, 0, 0x11118086}, {4, 3, 0x22228086},
    };
    for (const auto& c : cases) EXPECT_EQ(cfg(0, c.dev, c.fn, 0), c.id) << c.dev << "." << c.fn;
    // Bit 7 of the header type is set for device 4, which shows two functions, and clear for
    // device 3, whose single function was moved to 0.
    EXPECT_EQ(cfg(0, 4, 0, 0x0E, 1) & 0x80u, 0x80u);  // multi-function mark
    EXPECT_EQ(cfg(0, 3, 0, 0x0E, 1) & 0x80u, 0u);
    // The enable bit is not tested.
    out(0xCF8, 4, 4u << 11);
    EXPECT_EQ(port(0xCFC, 4), 0x11118086u);
}

TEST_F(VpciBusTest, StartStepGivesMsiFunctionsTheirGuestInput) {
    struct Listed {
        VpciBus* added = nullptr;
        VpciBus* dropped = nullptr;
    } listed;
    // The lambdas capture nothing, so they convert to plain function pointers; the Listed record
    // reaches them through irqContext instead.
    static const VpciIrqOps ops = {nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   [](void* c, VpciBus* b) {
                                       static_cast<Listed*>(c)->added = b;
                                       return true;
                                   },
                                   [](void* c, VpciBus* b) { static_cast<Listed*>(c)->dropped = b; }};
    owner.irq = &ops;
    owner.irqContext = &listed;
    bridge(kVpciTestOs);  // the MSI device sits behind the bridge
    // The low byte is the interrupt line, 0x0A, and the next byte the pin, 1. The line is what
    // guestInput must become after the start step.
    pci.set32(2, 0, 0, 0x3C, 0x0000010A);
    pci.add(0, 5, 0, 0x10D38086, 0x02000000);
    pci.set32(0, 5, 0, 0x3C, 0x0000010B);
    PciDevice msi = record(2, 0, 0, kVpciTestOs);
    msi.interruptMode = 2;
    msi.vector = 0x42;
    PciDevice intx = record(0, 5, 0, kVpciTestOs);
    intx.interruptMode = 1;
    intx.vector = 0x90;
    // bridge() has already listed its two functions without interrupt settings, so the table is
    // rebuilt with the prepared records, in key order 0x0028, 0x00E0, 0x0200.
    pciDevicesReset();
    ASSERT_EQ(pciTableCreate(), 0u);
    append(intx);
    append(record(0, 28, 0, kVpciTestOs));
    append(msi);
    // On the heap so that it can be deleted inside the test: the drop callback writes to listed, a
    // local, which must still exist then.
    auto* b = new VpciBus;
    ASSERT_EQ(vpciBusInit(b, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    EXPECT_EQ(listed.added, b);
    VpciFunction* behind = vpciFindFunction(b, 2, 0);
    VpciFunction* onRoot = vpciFindFunction(b, 0, 5 << 3);
    ASSERT_NE(behind, nullptr);
    ASSERT_NE(onRoot, nullptr);
    EXPECT_EQ(behind->guestInput, 0u);  // nothing before the VM starts
    vpciBusStart(b);
    EXPECT_EQ(behind->guestInput, 0x0Au);
    EXPECT_EQ(onRoot->guestInput, 0u);  // its INTx reaches the guest through the router's own handler
    delete b;
    EXPECT_EQ(listed.dropped, b);
}

TEST_F(VpciBusTest, AddressLatchReadsByLaneAndTheResetPortStopsTheVm) {
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    // Before any write the latch reads with the enable bit and the address bits 2 to 23 set; bits
    // 0, 1 and 24 to 30 are zero. The word at 0xCFA is its upper half, 0x80FF.
    EXPECT_EQ(port(0xCF8, 4), 0x80FFFFFCu);
    EXPECT_EQ(port(0xCFA, 2), 0x80FFu);
    // A one-byte write to 0xCF9 lies inside the latch's port range but goes to the reset port:
    // 0x01 does nothing, 0x06 stops the VM, and the latch keeps its value.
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
    // The device number sits at bit 15. Offset 0xFE leaves two bytes of the dword at 0xFC, so the
    // read gives 0xBEEF in the low half and ones above it, without running on into register 0x100.
    EXPECT_EQ(vpciEcamRead(&bus, 3u << 15 | 0xFE, 4), 0xFFFFBEEFu);
    EXPECT_EQ(vpciEcamRead(&bus, 3u << 15, 4), 0x10D38086u);
    EXPECT_EQ(vpciEcamRead(&bus, 5u << 15, 4), 0xFFFFFFFFu);
}

// With a split owner the guest may program the bridge, but its values are only kept for it to read
// back. The host registers must not change, which the write count and the final read32 checks
// confirm.
TEST_F(VpciBusTest, SharedBridgeKeepsItsNumbersAndWindowsInMemory) {
    bridge(kPciOwnerSplit);
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    EXPECT_EQ(cfg(2, 0, 0, 0), 0x15338086u);  // behind the bridge
    EXPECT_EQ(cfg(0, 28, 0, 0x18), 0x00020200u);
    // Taken after init, so that only writes caused by the guest's accesses below are counted.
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
    // The upper end follows the guest's new limit, 0xFEB0, and not the host's 0xFE90. Clearing the
    // command register above does not remove the window from the result.
    ASSERT_TRUE(vpciRootBarWindows(&bus, 0, &w));
    EXPECT_EQ(w.low32, 0xFE800000u);
    EXPECT_EQ(w.high32, 0xFEBFFFFFu);

    // Renumbering the secondary bus within the root range moves the
    // functions behind it; the host bridge keeps its numbers.
    out(0xCF8, 4, 0x80000000u | 28u << 11 | 0x18);
    // Primary 0, secondary 1, subordinate 2. The function answers on the secondary number, so it
    // is found on bus 1 and gone from bus 2, although bus 2 is still in the bridge's range.
    out(0xCFC, 4, 0x00020100);
    EXPECT_EQ(cfg(1, 0, 0, 0), 0x15338086u);
    EXPECT_EQ(cfg(2, 0, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pci.read32(0, 28, 0, 0x18), 0x00020200u);
}

TEST_F(VpciBusTest, BridgeWithoutBarsWindowsOrRomReportsNoWindows) {
    pci.add(0, 28, 0, 0x7A388086, 0x06040000, 0x00010000);
    pci.set32(0, 28, 0, 0x18, 0x00010100);
    // Made without a bus, so the test owns the bridge and deletes it itself.
    VpciBridge* b = vpciBridgeCreate(&owner, append(record(0, 28, 0, kPciOwnerSplit)));
    ASSERT_NE(b, nullptr);
    VpciWindows w{};
    EXPECT_FALSE(b->getBarWindows(&w));
    delete b;
}

TEST_F(VpciBusTest, IteratorVisitsBehindEveryBridgeRightAfterIt) {
    bridge(kVpciTestOs);
    pci.add(0, 1, 0, 0x11118086, 0x0C030000);
    pci.add(0, 30, 0, 0x22228086, 0x0C030000);
    // The table is kept in key order.
    pciDevicesReset();
    ASSERT_EQ(pciTableCreate(), 0u);
    // Keys are bus << 8 | device << 3 | function, so 0x00E0 is the bridge at 28.0 and 0x0200 the
    // function behind it. That one is last in the table, yet must be visited before 30.0.
    for (u32 key : {0x0008u, 0x00E0u, 0x00F0u, 0x0200u})
        append(record(key >> 8, (key >> 3) & 31, key & 7, kVpciTestOs));
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    std::vector<u32> order;
    VpciFunctionIter it;
    for (VpciFunction* fn = vpciFunctionIterFirst(&it, &bus); fn != nullptr; fn = vpciFunctionIterNext(&it)) {
        u8 devfn = 0, b = 0;
        ASSERT_TRUE(fn->getLocation(&devfn, &b));
        order.push_back(static_cast<u32>(b) << 8 | devfn);
    }
    EXPECT_EQ(order, (std::vector<u32>{1u << 3, 28u << 3, 2u << 8, 30u << 3}));
    // Device 5 is not in the table; 0xFF is the answer when there is no function to take an input
    // from.
    EXPECT_EQ(vpciBusIoapicInputAt(&bus, 0, 5u << 3), 0xFFu);
}

TEST_F(VpciBusTest, BridgeIoWindowConflicts) {
    bridge(kPciOwnerSplit);
    // Each byte's upper four bits are address bits 12 to 15: 0xC0 gives the base 0xC000, and 0xD0
    // the limit, filled up to 0xDFFF.
    pci.set32(0, 28, 0, 0x1C, 0x0000D0C0);  // I/O window 0xC000-0xDFFF
    pciDevicesReset();
    ASSERT_EQ(pciTableCreate(), 0u);
    append(record(0, 28, 0, kPciOwnerSplit));
    append(record(2, 0, 0, kVpciTestOs));
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    const struct {
        u32 base, length;
        bool conflict;
        u32 window;
    } cases[] = {
        {0xB000, 0x100, false, 0}, {0xBF00, 0x200, true, 0xC000}, {0xDFFF, 1, true, 0xC000}, {0xE000, 0x100, false, 0},
        {0, 0x10, true, 0},       // no window at all
        {0xFFF0, 0x20, true, 0},  // past the port space
    };
    for (const auto& c : cases) {
        u32 window = 0;
        EXPECT_EQ(vpciFindBridgeIoConflict(&bus, c.base, c.length, &window), c.conflict) << std::hex << c.base;
        EXPECT_EQ(window, c.window) << std::hex << c.base;
    }
}

TEST_F(VpciBusTest, EmulatedFunctionsTakeTheHighestFreeInputsAvoidingTheSci) {
    ASSERT_EQ(vpciBusInit(&bus, &owner, vpciCreateDefault, nullptr, 0, 0), 0u);
    u64 inputs = 1ull << 23;      // an assigned device on 23
    const u32 legacy = 1u << 11;  // and IRQ 11
    u8 irq = 0;
    // Bit 23 is taken, so 22 is the highest free input. The call also marks its choice in inputs,
    // which is why the later calls move on to 20 and 21.
    EXPECT_EQ(vpciAllocFunctionIrq(&bus, &inputs, legacy, 9, 24, &irq), 22u);
    EXPECT_EQ(irq, 11u);
    EXPECT_EQ(vpciAllocFunctionIrq(&bus, &inputs, legacy, 21, 24, &irq), 20u);  // 21 is the SCI
    // With the SCI back on 9, input 21 can be given out. The legacy mask is empty now, and the IRQ
    // becomes 10 where the mask with bit 11 gave 11.
    EXPECT_EQ(vpciAllocFunctionIrq(&bus, &inputs, 0, 9, 24, &irq), 21u);
    EXPECT_EQ(irq, 10u);
}

// The ECAM window on the VM's MMIO bus: its pages go to the bus's device
// and every access in it is answered, a missing function with all ones.
class VpciEcamTest : public VpciBusTest {
protected:
    // The order matters: the access template must exist before it is copied into the range, and
    // the MMIO bus takes the pool and the map. owner.mmio has to be set before a test calls
    // vpciBusInit.
    void SetUp() override {
        VpciBusTest::SetUp();
        memReset();
        const u8 keys[] = {kVpciTestOs};
        ASSERT_EQ(memBuildAccessTemplate(1, keys), 0u);
        u32 count = 0;
        map = memRangeNode(0, 0x800000, kVpciTestOs, memCopyAccessTemplate(&count));
        map->access[0].access = kMemAccessAll;
        ASSERT_EQ(pagePoolInitOwned(&pool, 64 * 0x1000), 0u);
        vmmioBusInit(&mmio, nullptr, &pool, map, kVpciTestOs, false);
        owner.mmio = &mmio;
    }
    void TearDown() override {
        memFreeRangeList(map);
        memReset();
        VpciBusTest::TearDown();
    }
    MemRange* map = nullptr;
    PagePool pool;
    VmMmioBus mmio;
    VpciBus ecamBus;  // goes before the MMIO bus it is mapped on
};

TEST_F(VpciEcamTest, WindowCoversEveryBusUpToTheLastAndAnswersThroughTheFunctions) {
    constexpr u64 kEcam = 0xE0000000;
    pci.add(0, 3, 0, 0x10D38086, 0x02000000);
    append(record(0, 3, 0, kVpciTestOs));
    // The last argument is the last bus number. Buses 0 to 3 take 1 MB each, so the window ends at
    // kEcam + 0x3FFFFF and the page after it must not belong to the device.
    ASSERT_EQ(vpciBusInit(&ecamBus, &owner, vpciCreateDefault, nullptr, kEcam, 3), 0u);
    EXPECT_EQ(vmmioEntry(&mmio, kEcam) & kVmmioTypeMask, kVmmioDevice);
    EXPECT_EQ(vmmioEntry(&mmio, kEcam + 0x3FFFFF) & kVmmioTypeMask, kVmmioDevice);
    EXPECT_NE(vmmioEntry(&mmio, kEcam + 0x400000) & kVmmioTypeMask, kVmmioDevice);
    u32 v = 0;
    EXPECT_TRUE(ecamBus.ecam.read(static_cast<u32>(kEcam + (3u << 15) + 8), 0, 4, &v));
    EXPECT_EQ(v, 0x02000000u);
    EXPECT_TRUE(ecamBus.ecam.read(static_cast<u32>(kEcam + (4u << 15)), 0, 4, &v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    u32 command = 0x0006;
    EXPECT_TRUE(ecamBus.ecam.write(static_cast<u32>(kEcam + (3u << 15) + 4), 0, 2, &command));
    EXPECT_EQ(pci.read32(0, 3, 0, 0x04) & 0xFFFFu, 0x0406u);  // no host interrupt: INTx stays off
}

}  // namespace
