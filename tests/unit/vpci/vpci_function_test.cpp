// The pass-through function: what of the guest's configuration writes reaches
// the real device, capability hiding with the list re-linked, the guest's
// MSI delivered through the owner's interrupt path, and the shared view of
// another OS's device that writes nothing to it.
#include "vpci/vpci_function.h"

#include <gtest/gtest.h>

#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_trap_function.h"

namespace {

constexpr u32 kBus = 0, kDev = 3, kFn = 0;

class VpciFunctionTest : public VpciTest {
protected:
    // A network controller: 64-bit memory BAR 0 of 128 KB, I/O BAR 2 of 32
    // ports; capabilities PM at 0x40, MSI (64-bit) at 0x50, Express at 0x60,
    // MSI-X at 0x70.
    PciDevice* device(u8 interruptMode, u8 recordOwner = kVpciTestOs) {
        pci.add(kBus, kDev, kFn, 0x10D38086, 0x02000003);
        pci.bar(kBus, kDev, kFn, 0x10, 0xFEB0000C, 0x20000);
        pci.barUpper(kBus, kDev, kFn, 0x14, 0);
        pci.bar(kBus, kDev, kFn, 0x18, 0xE001, 32);
        pci.capabilities(kBus, kDev, kFn, {{0x01, 0x40}, {0x05, 0x50}, {0x10, 0x60}, {0x11, 0x70}});
        pci.set8(kBus, kDev, kFn, 0x52, 0x80);     // MSI 64-bit capable
        pci.set32(kBus, kDev, kFn, 0x68, 0x2850);  // Device Control: MPS 512 (bits 5-7 = 2)
        pci.set32(kBus, kDev, kFn, 0x3C, 0x0000010B);
        PciDevice r = record(kBus, kDev, kFn, recordOwner);
        r.barSize[0] = 0x20000;
        r.barSize[2] = 32;
        r.interruptMode = interruptMode;
        r.vector = 0x41;
        return append(r);
    }
    u32 devRead(u32 at) { return pci.read32(kBus, kDev, kFn, at); }
};

TEST_F(VpciFunctionTest, GuestWritesReachOnlyTheAllowedBitsOfTheDevice) {
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(2), false, false, false);
    ASSERT_NE(fn, nullptr);
    // Command: the guest's INTx-disable bit is its own; the device keeps it set.
    vpciConfigWrite(fn, 0x04, 2, 0x0007);
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 2), 0x0007u);
    EXPECT_EQ(devRead(0x04) & 0x0407u, 0x0407u);
    vpciConfigWrite(fn, 0x04, 4, 0x0406);
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 2), 0x0406u);

    const u32 writesBefore = static_cast<u32>(pci.writes.size());
    const struct {
        u16 offset;
        u32 size;
        u32 value;
    } dropped[] = {
        {0x08, 1, 0x55},        // revision
        {0x0E, 1, 0x80},        // header type
        {0x10, 4, 0xC0000000},  // another address for the memory BAR
        {0x14, 4, 0x1},         // its upper half
        {0x10, 2, 0},           // narrow BAR writes
        {0x30, 4, 0xFFFF0001},  // the expansion ROM register
        {0x50, 4, 0x00010005},  // MSI stays emulated
        {0x70, 4, 0xC0000011},  // MSI-X is hidden
    };
    for (const auto& c : dropped) vpciConfigWrite(fn, c.offset, c.size, c.value);
    EXPECT_EQ(pci.writes.size(), writesBefore);
    EXPECT_EQ(devRead(0x10), 0xFEB0000Cu);

    // Device Control: Max_Payload_Size stays the host's.
    vpciConfigWrite(fn, 0x68, 2, 0x0000);
    EXPECT_EQ(devRead(0x68) & 0xE0u, 0x40u);
    vpciConfigWrite(fn, 0x68, 1, 0xE0);
    EXPECT_EQ(devRead(0x68) & 0xE0u, 0x40u);
    delete fn;
}

TEST_F(VpciFunctionTest, BarsProbeTheirSizesWithoutTheDeviceMoving) {
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(2), false, false, false);
    ASSERT_NE(fn, nullptr);
    u64 address = 0, size = 0;
    EXPECT_TRUE(vpciReadBar(fn, 0, &address, &size));
    EXPECT_EQ(address, 0xFEB00000u);
    EXPECT_EQ(size, 0x20000u);
    EXPECT_EQ(pci.writesTo(kBus, kDev, kFn, 0x10), 1u);  // only the restore of its own address
    vpciConfigWrite(fn, 0x18, 4, 0xFFFFFFFF);
    EXPECT_EQ(vpciConfigRead(fn, 0x18, 4), 0xFFE1u);
    VpciWindows w{};
    ASSERT_TRUE(fn->getBarWindows(&w));
    EXPECT_EQ(w.low32, 0xFEB00000u);
    EXPECT_EQ(w.high32, 0xFEB1FFFFu);
    delete fn;
}

// A device in the VM that had trapped ports (the start step takes them over).
struct PortSink {
    void on(IoAccess* access) {
        if (access->isRead != 0) access->value = 0x12;
    }
};

TEST_F(VpciFunctionTest, StartRunsTheDevicesIoBarsOnTheHardware) {
    const struct {
        const char* what;
        u8 recordOwner;
        bool passed;
    } cases[] = {{"another OS's device", kVpciOtherOs, false}, {"the OS's own device", kVpciTestOs, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        PciDevice* r = device(0, c.recordOwner);
        r->barValue[3] = 0xE101;  // an I/O BAR the scan found no size for
        r->barSize[3] = 0;
        PortSink sink;
        IoTrapDesc desc{};
        desc.first = 0xE000;
        desc.last = 0xE01F;
        desc.handler = portHandlerBind(&sink, &PortSink::on);
        desc.owner = &sink;
        ASSERT_TRUE(vioAddHandler(&io, &desc));
        VpciPtFunction* fn = c.recordOwner == kVpciTestOs ? vpciPassThroughCreate(&owner, r, false, false, false)
                                                          : vpciSharedViewCreate(&owner, r);
        ASSERT_NE(fn, nullptr);
        fn->start();
        EXPECT_EQ(vioPortTrapped(&io, 0xE000), !c.passed);
        EXPECT_EQ(vioConfiguredPassThrough(&io, 0xE000), c.passed);
        EXPECT_EQ(vioConfiguredPassThrough(&io, 0xE01F), c.passed);
        EXPECT_FALSE(vioConfiguredPassThrough(&io, 0xE020));
        EXPECT_FALSE(vioConfiguredPassThrough(&io, 0xE100));  // the BAR of size 0 changed nothing
        delete fn;
        vioRemoveHandlers(&io, &sink);
    }
}

TEST_F(VpciFunctionTest, HiddenCapabilitiesAreCutOutOfTheList) {
    const struct {
        bool hidePm, hideMsi;
        u8 first;
        u8 afterMsi;  // next of the MSI header, 0 when hidden
    } cases[] = {
        {false, false, 0x40, 0x60},
        {true, false, 0x50, 0x60},
        {true, true, 0x60, 0},
    };
    for (const auto& c : cases) {
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(2), c.hidePm, c.hideMsi, false);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(vpciConfigRead(fn, 0x34, 1), c.first);
        // The guest's walk: every visible id once, MSI-X never, ending at 0.
        std::vector<u8> ids;
        for (u32 at = vpciConfigRead(fn, 0x34, 1), n = 0; at != 0 && n < 8; ++n) {
            ids.push_back(static_cast<u8>(vpciConfigRead(fn, static_cast<u16>(at), 1)));
            at = vpciConfigRead(fn, static_cast<u16>(at + 1), 1);
        }
        std::vector<u8> expect;
        if (!c.hidePm) expect.push_back(0x01);
        if (!c.hideMsi) expect.push_back(0x05);
        expect.push_back(0x10);
        EXPECT_EQ(ids, expect);
        if (c.hideMsi) EXPECT_EQ(vpciConfigRead(fn, 0x50, 4), 0u);
        EXPECT_EQ(vpciConfigRead(fn, 0x70, 4), 0u);
        delete fn;
    }
}

TEST_F(VpciFunctionTest, GuestMsiIsDeliveredOnlyWhenEnabledWithAValidAddress) {
    VpciPtFunction* fn = vpciPassThroughCreate(&owner, device(2), false, false, false);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(vpciConfigRead(fn, 0x50, 4), 0x00006005u);  // id 5, next 0x60, control 0
    vpciConfigWrite(fn, 0x5C, 4, 0x4031);                 // data: fixed, vector 0x31... at +12 (64-bit)
    vpciConfigWrite(fn, 0x52, 2, 1);                      // enable with address 0
    EXPECT_EQ(vpciConfigRead(fn, 0x50, 4), 0x00016005u);
    vpciConfigWrite(fn, 0x04, 2, 0x0406);  // guest uses no INTx
    fn->signalInterrupt(1, false);
    EXPECT_TRUE(messages.empty());
    vpciConfigWrite(fn, 0x54, 4, 0xFEE03004);  // destination 3, logical
    fn->signalInterrupt(1, false);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].destination, 3u);
    EXPECT_TRUE(messages[0].logical);
    EXPECT_EQ(messages[0].data, 0x4031u);
    EXPECT_TRUE(lines.empty());
    // With INTx allowed by the guest the line is raised as well.
    vpciConfigWrite(fn, 0x04, 2, 0x0006);
    fn->signalInterrupt(1, false);
    EXPECT_EQ(lines.size(), 1u);
    delete fn;
}

TEST_F(VpciFunctionTest, SharedViewWritesNothingToAnotherOsDevice) {
    VpciPtFunction* fn = vpciSharedViewCreate(&owner, device(2, kVpciOtherOs));
    ASSERT_NE(fn, nullptr);
    const u32 writesBefore = static_cast<u32>(pci.writes.size());
    vpciConfigWrite(fn, 0x04, 2, 0x0006);  // memory and bus master
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 2) & 0x7u, 0x6u);
    vpciConfigWrite(fn, 0x04, 1, 0x01);
    vpciConfigWrite(fn, 0x0C, 4, 0x0000FF00);
    vpciConfigWrite(fn, 0x68, 4, 0);
    vpciConfigWrite(fn, 0x40, 4, 0x8000);
    vpciConfigWrite(fn, 0x3C, 1, 0x05);
    EXPECT_EQ(pci.writes.size(), writesBefore);
    EXPECT_EQ(vpciConfigRead(fn, 0x3C, 2), 0x00FFu);  // pin 0, line 0xFF
    delete fn;
}

TEST_F(VpciFunctionTest, MalformedCapabilityListsCannotReachOtherDwords) {
    // A loop 0x50 -> 0x60 -> 0x50, and a 64-bit MSI at 0xF4 whose data dword
    // would lie past the header space (and wrap onto the vendor dword).
    pci.add(kBus, kDev, kFn, 0x10D38086, 0x02000000);
    pci.capabilities(kBus, kDev, kFn, {{0x05, 0xF4}, {0x10, 0x50}, {0x09, 0x60}});
    pci.set8(kBus, kDev, kFn, 0x61, 0x50);  // back to the first
    pci.set8(kBus, kDev, kFn, 0xF6, 0x80);
    PciDevice* r = append(record(kBus, kDev, kFn, kVpciTestOs));
    for (bool trapped : {false, true}) {
        VpciFunction* fn = trapped ? static_cast<VpciFunction*>(vpciTrapFunctionCreate(&owner, r, false, false))
                                   : vpciPassThroughCreate(&owner, r, false, false, false);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(vpciConfigRead(fn, 0x00, 4), 0x10D38086u) << trapped;
        EXPECT_EQ(vpciConfigRead(fn, 0x34, 1), 0xF4u) << trapped;
        EXPECT_EQ(vpciConfigRead(fn, 0xF4, 4) & 0xFFu, 0x05u) << trapped;
        delete fn;
    }
}

}  // namespace
