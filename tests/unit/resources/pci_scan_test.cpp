// The PCI bus scan against a fake configuration space: BAR sizing, skipped
// hypervisor functions, bounded capability walks, bridges, first owners and
// the saved IDE bus-master status.
#include "resources/pci_scan.h"

#include <gtest/gtest.h>

#include "config/bios_presence.h"
#include "config/registry.h"
#include "kernel/log.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

// Each test fills a fake configuration space, runs pciScanAndAssign() and checks both the
// resulting PciDevice records and the registers left behind in the fake. The scan's outside calls
// go through a hook table whose results come from three file-level variables, read at call time,
// so a test can change them between scans. The fixture puts a host bridge at 0/0/0 first, and the
// expected device counts include it. A test that walks the same functions again calls
// pciDevicesReset() in between.
u8 gDefaultOwner = 2;
u32 gBiosResult = 0;
u32 gSectionsResult = 0;

PciScanHooks services() {
    PciScanHooks s{};
    s.biosPciCheck = [](PciBiosInfo* r) {
        // The first test reads eax and edx back through pciGetBiosInfo(); the return value alone
        // decides whether the scan goes on.
        r->eax = 0x0001;
        r->ebx = 0x0210;
        r->edx = 0x20494350;
        return gBiosResult;
    };
    s.defaultOwner = [] { return gDefaultOwner; };
    s.applySections = [] { return gSectionsResult; };
    return s;
}

class PciScanTest : public ::testing::Test {
protected:
    PciFake pci;
    // The hooks are installed by address, so TearDown() calls pciScanReset() while this member
    // still exists.
    PciScanHooks s = services();

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        pciConfigReset();
        pciDevicesReset();
        pciScanReset();
        regRelease();
        // The variables are file-level, so a failure code set by one test would otherwise reach
        // the next one.
        gDefaultOwner = 2;
        gBiosResult = 0;
        gSectionsResult = 0;
        pciSetScanHooks(&s);
        biosSetPresent(true);
        pci.attach();
        pci.add(0, 0, 0, 0x01008086, 0x06000000);  // host bridge
    }
    void TearDown() override {
        biosSetPresent(false);
        pciScanReset();
        pciDevicesReset();
        pciConfigReset();
        regRelease();
    }
};

TEST_F(PciScanTest, SizesBarsIncludingA64BitPairAndRestoresDecoding) {
    pci.add(0, 2, 0, 0x15338086, 0x02000000);
    // Command bits 0 to 2: I/O, memory and bus mastering. The scan has to leave exactly these set
    // once sizing is over.
    pci.set32(0, 2, 0, 0x04, 0x0007);
    pci.bar(0, 2, 0, 0x10, 0xE001, 0x20);
    pci.bar(0, 2, 0, 0x14, 0xF0000000, 0x100000);
    // The low bits 0xC mark a prefetchable 64-bit memory BAR, so the dword at 0x1C is its upper
    // half and the address is 0x100000000.
    pci.bar(0, 2, 0, 0x18, 0x0000000C, 0x4000);
    pci.barUpper(0, 2, 0, 0x1C, 0x1);
    pci.bar(0, 2, 0, 0x20, 0xF1000000, 0x1000);
    pci.bar(0, 2, 0, 0x24, 0x00000002, 0x100);  // type 01b: not sized
    pci.add(0, 3, 0, 0x10008086, 0x01060000);   // decoding off, usable memory BAR
    pci.bar(0, 3, 0, 0x10, 0xF2000000, 0x2000);
    pci.bar(0, 3, 0, 0x14, 0, 0);  // unimplemented: reads back 0

    ASSERT_EQ(pciScanAndAssign(), 0u);
    ASSERT_EQ(pciDeviceCount(), 3u);
    const PciDevice* r = pciFindDevice(0, 2, 0);
    ASSERT_NE(r, nullptr);
    // Index 3 is the upper half of the 64-bit pair and index 5 the unsupported type: both have
    // size 0, yet their raw values are still recorded.
    const u32 sizes[6] = {0x20, 0x100000, 0x4000, 0, 0x1000, 0};
    const u32 values[6] = {0xE001, 0xF0000000, 0xC, 0x1, 0xF1000000, 0x2};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(r->barSize[i], sizes[i]) << i;
        EXPECT_EQ(r->barValue[i], values[i]) << i;
        // Sizing overwrites a BAR to learn its mask, so a missed restore would show up here as a
        // changed address.
        EXPECT_EQ(pci.read32(0, 2, 0, 0x10 + 4 * i), values[i]) << "BAR " << i << " written back";
    }
    EXPECT_EQ(pci.writesTo(0, 2, 0, 0x1C), 0u);  // the upper half is not sized
    EXPECT_EQ(pci.writesTo(0, 2, 0, 0x24), 0u);
    EXPECT_EQ(pci.read32(0, 2, 0, 0x04) & 0xFFFF, 0x0007u);
    EXPECT_EQ(r->cfg16(0x04), 0x0007);

    const PciDevice* q = pciFindDevice(0, 3, 0);
    EXPECT_EQ(q->barSize[0], 0x2000u);
    EXPECT_EQ(q->barSize[1], 0u);
    // Only the memory bit is expected: the function has no I/O BAR, and bus mastering is not
    // switched on for it.
    EXPECT_EQ(pci.read32(0, 3, 0, 0x04) & 0xFFFF, 0x0002u);  // memory decoding switched on
    EXPECT_EQ(q->owner, 2);
    EXPECT_EQ(q->interruptMode, kPciUndecided);
    EXPECT_EQ(q->interruptKind, kPciUndecided);
    EXPECT_EQ(q->flrWaitMs, 100u);

    u32 eax = 0, edx = 0;
    pciGetBiosInfo(&eax, nullptr, nullptr, &edx, nullptr);
    EXPECT_EQ(eax, 1u);
    EXPECT_EQ(edx, 0x20494350u);
}

TEST_F(PciScanTest, HypervisorFunctionsAreSkipped) {
    pci.add(0, 3, 0, 0x11118086, 0x02000000, kPciHeaderMultiFunction);
    pci.add(0, 3, 1, 0x11128086, 0x02000000);
    pci.add(0, 4, 0, 0x22228086, 0x02000000, kPciHeaderMultiFunction);
    pci.add(0, 4, 1, 0x22238086, 0x02000000);
    pci.add(0, 4, 2, 0x22248086, 0x02000000);
    pci.add(0, 4, 5, 0x22258086, 0x02000000);
    // Reserving function 0 also removes 0/03/1 from the scan, whereas reserving 0/04/2 further
    // down leaves its sibling functions in place.
    pciReserveForHypervisor(0, 3, 0);
    ASSERT_EQ(pciScanAndAssign(), 0u);
    EXPECT_EQ(pciFindDevice(0, 3, 0), nullptr);
    EXPECT_EQ(pciFindDevice(0, 3, 1), nullptr);
    EXPECT_NE(pciFindDevice(0, 4, 2), nullptr);
    // Functions 3 and 4 do not exist, so the scan must go on past a gap to find function 5.
    EXPECT_NE(pciFindDevice(0, 4, 5), nullptr);

    // The reset also drops the earlier reservation, which is why 0/03/1 is found this time.
    pciDevicesReset();
    pciReserveForHypervisor(0, 4, 2);
    ASSERT_EQ(pciScanAndAssign(), 0u);
    EXPECT_NE(pciFindDevice(0, 3, 1), nullptr);
    EXPECT_NE(pciFindDevice(0, 4, 1), nullptr);
    EXPECT_EQ(pciFindDevice(0, 4, 2), nullptr);
    EXPECT_NE(pciFindDevice(0, 4, 5), nullptr);
    // The host bridge, 0/03/0, 0/03/1, 0/04/0, 0/04/1 and 0/04/5.
    EXPECT_EQ(pciDeviceCount(), 6u);
}

TEST_F(PciScanTest, CapabilityWalkIsBoundedAndRecordsFirstInstances) {
    pci.add(0, 5, 0, 0x33338086, 0x02000000);
    // The pairs are capability id and offset. Id 5 (MSI) occurs twice, and the one at 0x50 must
    // win over the one at 0x70.
    pci.capabilities(0, 5, 0, {{1, 0x40}, {5, 0x50}, {16, 0x60}, {5, 0x70}, {0x11, 0x80}});
    pci.set8(0, 5, 0, 0x81, 0x40);  // the last entry loops back to the first
    pci.add(0, 6, 0, 0x44448086, 0x02000000);
    pci.capabilities(0, 6, 0, {{1, 0x40}, {5, 0x50}});
    pci.set8(0, 6, 0, 0x41, 0x52);  // a misaligned link ends the walk
    pci.add(0, 7, 0, 0x55558086, 0x02000000);
    pci.capabilities(0, 7, 0, {{0x40, 0x40}});  // an id beyond the table
    // The entry also links to itself, so the walk has to end without having recorded anything.
    pci.set8(0, 7, 0, 0x41, 0x40);

    ASSERT_EQ(pciScanAndAssign(), 0u);
    const PciDevice* r = pciFindDevice(0, 5, 0);
    EXPECT_EQ(r->caps[kPciCapMsi].offset, 0x50);
    EXPECT_EQ(r->msiOffset, 0x50);
    EXPECT_EQ(r->caps[kPciCapExpress].offset, 0x60);
    EXPECT_EQ(r->caps[kPciCapMsix].offset, 0x80);
    EXPECT_EQ(r->deviceKind, kPciKindExpressEndpoint);
    const PciDevice* m = pciFindDevice(0, 6, 0);
    EXPECT_EQ(m->caps[kPciCapPowerManagement].present, 1);
    EXPECT_EQ(m->caps[kPciCapMsi].present, 0);
    EXPECT_EQ(m->msiOffset, 0);
    const PciDevice* l = pciFindDevice(0, 7, 0);
    for (const PciCapSlot& slot : l->caps) EXPECT_EQ(slot.present, 0);
}

TEST_F(PciScanTest, BridgesOwnersAndResetQuirks) {
    // The last argument is the dword at 0x0C, whose bits 16 to 23 are the header type: 1 is a PCI
    // bridge, 2 a CardBus bridge.
    pci.add(0, 1, 0, 0x24488086, 0x06040000, 1u << 16);
    pci.set32(0, 1, 0, 0x18, 0x00020100);  // 0 -> 1..2
    pci.add(1, 0, 0, 0x149C1022, 0x0C033000);
    pci.add(1, 1, 0, 0x12341234, 0x08800000);  // system peripheral
    pci.add(1, 2, 0, 0x12351234, 0x08050000);  // SD host controller
    pci.add(0, 9, 0, 0x24488086, 0x06040000, 1u << 16);
    pci.set32(0, 9, 0, 0x18, 0x00000000);                 // secondary not above its bus
    pci.add(0, 10, 0, 0x14761180, 0x06070000, 2u << 16);  // CardBus
    pci.set32(0, 10, 0, 0x1C, 0xA0000000);
    pci.set32(0, 10, 0, 0x20, 0xA0400000);
    pci.set32(0, 10, 0, 0x2C, 0x0001E000);
    pci.set32(0, 10, 0, 0x30, 0x0001E0FF);

    ASSERT_EQ(pciScanAndAssign(), 0u);
    const PciDevice* bridge = pciFindDevice(0, 1, 0);
    EXPECT_EQ(bridge->owner, kPciOwnerSplit);
    EXPECT_EQ(bridge->p2pBridge, 1);
    EXPECT_NE(pci.read32(0, 1, 0, 4) & kPciCommandBusMaster, 0u);
    EXPECT_NE(bridge->cfg16(4) & kPciCommandBusMaster, 0u);
    const PciDevice* flat = pciFindDevice(0, 9, 0);
    EXPECT_EQ(flat->owner, kPciOwnerNone);
    EXPECT_EQ(pci.read32(0, 9, 0, 4) & kPciCommandBusMaster, 0u);

    EXPECT_NE(pciFindDevice(1, 0, 0)->flags & kPciFlagNoFlr, 0u);
    EXPECT_EQ(pciFindDevice(1, 0, 0)->owner, 2);
    EXPECT_EQ(pciFindDevice(1, 1, 0)->owner, kPciOwnerNone);
    // Class 08 is split by subclass: the generic peripheral stays without owner and interrupt
    // mode, while the SD controller goes to the default owner.
    EXPECT_EQ(pciFindDevice(1, 1, 0)->interruptMode, 0);
    EXPECT_EQ(pciFindDevice(1, 2, 0)->owner, 2);
    EXPECT_EQ(pciFindDevice(0, 0, 0)->flags & kPciFlagNoFlr, 0u);

    const PciDevice* cb = pciFindDevice(0, 10, 0);
    EXPECT_EQ(cb->cardBusBridge, 1);
    EXPECT_EQ(cb->owner, kPciOwnerNone);
    EXPECT_EQ(cb->barValue[0], 0xA0000000u);
    // A CardBus window's size is recorded as limit minus base: 0xA0400000 - 0xA0000000 = 0x400000.
    EXPECT_EQ(cb->barSize[0], 0x400000u);
    // The I/O base 0x0001E000 is recorded as its low 16 bits with bit 0 set, the I/O mark of an
    // ordinary BAR.
    EXPECT_EQ(cb->barValue[2], 0xE001u);
    EXPECT_EQ(cb->barSize[2], 0xFFu);
    EXPECT_EQ(cb->barValue[1], 0u);
}

TEST_F(PciScanTest, AFunctionThatLostItsBarsIsBroughtBackToD0) {
    pci.add(0, 4, 0, 0x0A0A8086, 0x0C050000);
    pci.capabilities(0, 4, 0, {{1, 0x40}});
    pci.set32(0, 4, 0, 0x44, 0x0103);           // D3, PME enabled
    pci.bar(0, 4, 0, 0x10, 0x00000000, 0x100);  // sized but no address
    ASSERT_EQ(pciScanAndAssign(), 0u);
    // The power state is back to 0 and PME enable is off. Bit 15 is the PME status, which real
    // hardware clears when a one is written; the fake just keeps the written bit.
    EXPECT_EQ(pci.read32(0, 4, 0, 0x44), 0x8000u);
    // The record's cached configuration must follow the register.
    EXPECT_EQ(pciFindDevice(0, 4, 0)->cfg32(0x44), 0x8000u);
}

TEST_F(PciScanTest, IdeBusMasterStatusIsSavedAndRestored) {
    pci.add(0, 0x1F, 2, 0x1C008086, 0x01018A00);
    pci.add(0, 0x1F, 0, 0x1C468086, 0x06010000, kPciHeaderMultiFunction);
    pci.bar(0, 0x1F, 2, 0x20, 0xF001, 0x10);
    u8 primary = 0x05, secondary = 0x01;
    // BAR 4 holds 0xF001, so the bus-master block starts at port 0xF000, with the primary status
    // at +2 and the secondary at +0xA.
    sim().onPortRead(0xF002, [&](u16, u8) { return static_cast<u32>(primary); });
    sim().onPortRead(0xF00A, [&](u16, u8) { return static_cast<u32>(secondary); });
    sim().onPortWrite(0xF002, [&](u16, u8, u32 v) { primary = static_cast<u8>(v); });
    sim().onPortWrite(0xF00A, [&](u16, u8, u32 v) { secondary = static_cast<u8>(v); });
    ASSERT_EQ(pciScanAndAssign(), 0u);
    EXPECT_EQ(pciScanIdeDmaCount(), 1u);
    primary = 0x00;
    secondary = 0x02;
    EXPECT_TRUE(pciRestoreIdeDmaBits());
    // The result combines the saved value, the present one and the two drive DMA bits 0x60: 0x05 |
    // 0x00 | 0x60 = 0x65, and for the secondary 0x01 | 0x02 | 0x60 = 0x63.
    EXPECT_EQ(primary, 0x65);
    EXPECT_EQ(secondary, 0x63);

    pciScanReset();
    pciSetScanHooks(&s);
    ASSERT_TRUE(regCreate());
    // With this value at 0 nothing is saved, and the restore succeeds without touching the port.
    ASSERT_GE(regWriteDword(kPciPath, kPciKeyIchDmaReset, 0), 0);
    pciDevicesReset();
    ASSERT_EQ(pciScanAndAssign(), 0u);
    EXPECT_EQ(pciScanIdeDmaCount(), 0u);
    primary = 0;
    EXPECT_TRUE(pciRestoreIdeDmaBits());
    EXPECT_EQ(primary, 0);
}

TEST_F(PciScanTest, FailuresOfTheBiosCallAndSectionsEndTheScan) {
    gBiosResult = 77;
    EXPECT_EQ(pciScanAndAssign(), 77u);
    gBiosResult = 0;
    gSectionsResult = 91;
    EXPECT_EQ(pciScanAndAssign(), 91u);
    // The sections are applied after the bus walk, so the host bridge is already recorded when
    // they fail.
    EXPECT_EQ(pciDeviceCount(), 1u);
}

}  // namespace
