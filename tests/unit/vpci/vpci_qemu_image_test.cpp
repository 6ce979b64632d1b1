// The guest functions over configuration spaces of real devices (QEMU's
// e1000e, nvme, ich9-ahci and pcie-root-port, see pci_image.h): BAR probing
// as the guest sees it, capability hiding over the real chains, MSI, the
// MSI-X shadow table on the device's own table layout, and the root port as
// a bridge.
#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/vpci/pci_image.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_bridge.h"
#include "vpci/vpci_function.h"
#include "vpci/vpci_trap_function.h"

namespace {

enum class Kind { PassThrough, Trapped };

class VpciQemuImageTest : public VpciTest {
protected:
    // Installs the image in the fake and appends its record.
    PciDevice* device(const char* name, u8 recordOwner = kVpciTestOs) {
        image = pciImageLoad(name);
        pciImageInstall(pci, image);
        PciDevice r = pciImageRecord(image, recordOwner);
        r.interruptMode = 2;
        return append(r);
    }
    VpciFunction* create(Kind kind, const PciDevice* r, bool hidePm = false, bool hideMsi = false) {
        if (kind == Kind::Trapped) return vpciTrapFunctionCreate(&owner, r, hideMsi, true);
        return vpciPassThroughCreate(&owner, r, hidePm, hideMsi, true);
    }
    u32 devRead(u32 at) const { return pci.read32(image.bus, image.device, image.function, at); }
    // The capability ids in the order the guest's walk finds them.
    static std::vector<u8> walk(VpciFunction* fn) {
        std::vector<u8> ids;
        for (u32 at = vpciConfigRead(fn, 0x34, 1), n = 0; at != 0 && n < 16; ++n) {
            ids.push_back(static_cast<u8>(vpciConfigRead(fn, static_cast<u16>(at), 1)));
            at = vpciConfigRead(fn, static_cast<u16>(at + 1), 1);
        }
        return ids;
    }
    PciImage image;
};

TEST_F(VpciQemuImageTest, ImagesHoldTheDevicesTheDumpWasAskedFor) {
    const struct {
        const char* name;
        u32 id;
        u32 classCode;  // class, subclass, interface
        size_t length;
    } cases[] = {
        {"e1000e", 0x10D38086, 0x020000, 4096},
        {"nvme", 0x00101B36, 0x010802, 4096},
        {"ich9-ahci", 0x29228086, 0x010601, 256},
        {"pcie-root-port", 0x000C1B36, 0x060400, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PciImage i = pciImageLoad(c.name);
        ASSERT_EQ(i.config.size(), c.length);
        EXPECT_EQ(i.cfg32(0x00), c.id);
        EXPECT_EQ(i.cfg32(0x08) >> 8, c.classCode);
    }
}

// What a guest's sizing write of all ones reads back is what the device
// itself answered, and the device's BAR never moves.
TEST_F(VpciQemuImageTest, BarsProbeAsTheDeviceAnswersWithoutMovingIt) {
    const struct {
        const char* name;
        u16 at;
        u32 guestMask;  // 0: the device's own mask
        u64 size;       // vpciReadBar of the BAR (0: not a memory BAR start)
        bool wide;
    } cases[] = {
        {"e1000e", 0x10, 0, 0x20000, false},  // registers
        {"e1000e", 0x14, 0, 0x20000, false},  // flash
        {"e1000e", 0x18, 0xFFE1, 0, false},   // 32 ports: the guest sees 16 address bits
        {"e1000e", 0x1C, 0, 0x4000, false},   // the MSI-X table and pending bits
        {"e1000e", 0x20, 0, 0, false},         {"nvme", 0x10, 0, 0x4000, true},  // 64-bit: the lower half
        {"nvme", 0x14, 0, 0, false},                                             // and the upper, every bit writable
        {"ich9-ahci", 0x20, 0xFFE1, 0, false}, {"ich9-ahci", 0x24, 0, 0x1000, false},  // the ABAR
        {"ich9-ahci", 0x10, 0, 0, false},
    };
    for (Kind kind : {Kind::PassThrough, Kind::Trapped}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.name << " " << std::hex << c.at << " trapped " << (kind == Kind::Trapped));
            pciDevicesReset();
            ASSERT_EQ(pciTableCreate(), 0u);
            VpciFunction* fn = create(kind, device(c.name));
            ASSERT_NE(fn, nullptr);
            const u32 index = (c.at - 0x10u) / 4;
            const u32 original = image.cfg32(c.at);
            EXPECT_EQ(vpciConfigRead(fn, c.at, 4), original);
            vpciConfigWrite(fn, c.at, 4, 0xFFFFFFFF);
            EXPECT_EQ(vpciConfigRead(fn, c.at, 4), c.guestMask != 0 ? c.guestMask : image.barMask[index]);
            vpciConfigWrite(fn, c.at, 4, original);
            EXPECT_EQ(vpciConfigRead(fn, c.at, 4), original);
            EXPECT_EQ(devRead(c.at), original);
            if (c.size != 0) {
                u64 address = 0, size = 0;
                EXPECT_EQ(vpciReadBar(fn, index, &address, &size), c.wide);
                EXPECT_EQ(size, c.size);
                EXPECT_EQ(address, original & ~0xFull);
            }
            delete fn;
        }
    }
}

// The guest's walk over the device's own chain: hidden capabilities are
// skipped, the list still ends, and a hidden one's dwords read zero. MSI-X
// stays hidden (these functions get no MSI-X), and a trapped function
// never lists power management.
TEST_F(VpciQemuImageTest, HiddenCapabilitiesAreCutOutOfTheRealChains) {
    const struct {
        const char* name;
        Kind kind;
        bool hidePm, hideMsi;
        std::vector<u8> ids;
        u8 first;
        std::vector<u16> zero;  // capability offsets whose first dword reads 0
    } cases[] = {
        // e1000e: PM 0xC8, MSI 0xD0 (64-bit), Express 0xE0, MSI-X 0xA0 last.
        {"e1000e", Kind::PassThrough, false, false, {0x01, 0x05, 0x10}, 0xC8, {0xA0}},
        {"e1000e", Kind::PassThrough, true, false, {0x05, 0x10}, 0xD0, {0xC8, 0xA0}},
        {"e1000e", Kind::PassThrough, false, true, {0x01, 0x10}, 0xC8, {0xD0, 0xA0}},
        {"e1000e", Kind::PassThrough, true, true, {0x10}, 0xE0, {0xC8, 0xD0, 0xA0}},
        {"e1000e", Kind::Trapped, false, false, {0x05, 0x10}, 0xD0, {0xC8, 0xA0}},
        // nvme: MSI-X 0x40 first, Express 0x80, PM 0x60 last: not in address order.
        {"nvme", Kind::PassThrough, false, false, {0x10, 0x01}, 0x80, {0x40}},
        {"nvme", Kind::PassThrough, true, false, {0x10}, 0x80, {0x40, 0x60}},
        {"nvme", Kind::Trapped, false, false, {0x10}, 0x80, {0x40, 0x60}},
        // ich9-ahci: MSI 0x80, SATA 0xA8.
        {"ich9-ahci", Kind::PassThrough, false, false, {0x05, 0x12}, 0x80, {}},
        {"ich9-ahci", Kind::PassThrough, false, true, {0x12}, 0xA8, {0x80}},
        {"ich9-ahci", Kind::Trapped, false, true, {0x12}, 0xA8, {0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " trapped " << (c.kind == Kind::Trapped) << " hidePm " << c.hidePm
                                        << " hideMsi " << c.hideMsi);
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        VpciFunction* fn = create(c.kind, device(c.name), c.hidePm, c.hideMsi);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(vpciConfigRead(fn, 0x34, 1), c.first);
        EXPECT_EQ(walk(fn), c.ids);
        for (u16 at : c.zero) EXPECT_EQ(vpciConfigRead(fn, at, 4), 0u) << std::hex << at;
        EXPECT_EQ(vpciConfigRead(fn, 0x06, 2) & 0x10u, 0x10u);  // the status still shows a list
        delete fn;
    }
}

// ich9-ahci's MSI is 64-bit capable; the guest sees a 32-bit capability,
// programs it and gets the message only once it enabled it.
TEST_F(VpciQemuImageTest, AhciMsiDeliversOnceTheGuestEnablesIt) {
    for (Kind kind : {Kind::PassThrough, Kind::Trapped}) {
        SCOPED_TRACE(kind == Kind::Trapped ? "trapped" : "pass-through");
        pciDevicesReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        messages.clear();
        PciDevice* r = device("ich9-ahci");
        ASSERT_NE(image.cfg32(0x80) & 0x00800000u, 0u);  // the device's MSI is 64-bit
        VpciFunction* fn = create(kind, r);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(vpciConfigRead(fn, 0x80, 4), 0x0000A805u);  // 32-bit, one message, disabled
        vpciConfigWrite(fn, 0x84, 4, 0xFEE02000);
        vpciConfigWrite(fn, 0x88, 2, 0x0036);  // data where a 32-bit capability has it
        vpciConfigWrite(fn, 0x04, 2, 0x0407);
        const auto signal = [&] {
            if (kind == Kind::Trapped) static_cast<VpciTrapFunction*>(fn)->signalInterrupt(0);
            else static_cast<VpciPtFunction*>(fn)->signalInterrupt(0, false);
        };
        signal();
        EXPECT_TRUE(messages.empty());
        vpciConfigWrite(fn, 0x82, 2, 1);
        EXPECT_EQ(vpciConfigRead(fn, 0x80, 4), 0x0001A805u);
        signal();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].destination, 2u);
        EXPECT_EQ(messages[0].data, 0x36u);
        EXPECT_TRUE(lines.empty());
        delete fn;
    }
}

// e1000e's MSI-X: 5 entries at BAR 3 + 0, pending bits at BAR 3 + 0x2000.
TEST_F(VpciQemuImageTest, E1000eMsixShadowFollowsTheDevicesTableLayout) {
    PciDevice* r = device("e1000e");
    const u64 bar3 = image.cfg32(0x1C) & ~0xFull;
    ASSERT_EQ(image.cfg32(0xA4), 3u);
    ASSERT_EQ(image.cfg32(0xA8), 0x2003u);
    VpciTrapFunction fn(&owner, r, false, false);
    ASSERT_EQ(fn.msixOffset, 0xA0);
    EXPECT_EQ(fn.msixTableSize, 5u);
    EXPECT_EQ(fn.msixTable, bar3);
    EXPECT_EQ(fn.msixPba, bar3 + 0x2000);
    ASSERT_EQ(vpciMsixSetupTable(&fn, 8), 5u);
    EXPECT_EQ(vpciConfigRead(&fn, 0xA2, 2) & 0x7FFu, 4u);
    EXPECT_EQ(walk(&fn), (std::vector<u8>{0x05, 0x10, 0x11}));

    u32 v = 0;
    for (u32 e = 0; e < 5; ++e) {
        ASSERT_TRUE(fn.mmioRead(bar3 + 16 * e + 12, 4, &v));
        EXPECT_EQ(v, 1u) << "entry " << e << " starts masked";
    }
    EXPECT_FALSE(fn.mmioRead(bar3 + 16 * 5, 4, &v));  // past the table
    ASSERT_TRUE(fn.mmioRead(bar3 + 0x2000, 4, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(fn.mmioRead(bar3 + 0x2008, 4, &v));

    EXPECT_TRUE(fn.mmioWrite(bar3 + 16 * 4, 4, 0xFEE01000));
    EXPECT_TRUE(fn.mmioWrite(bar3 + 16 * 4 + 8, 4, 0x0061));
    EXPECT_EQ(fn.shadow[4].addressLow, 0xFEE01000u);
    EXPECT_EQ(fn.shadow[4].data, 0x61u);
    EXPECT_TRUE(fn.mmioWrite(bar3 + 16 * 4 + 12, 4, 0));
    EXPECT_TRUE(pci.writes.empty());  // nothing reached the device

    vpciConfigWrite(&fn, 0xA0, 4, 0x80000000);
    EXPECT_TRUE(vpciMsixSignal(&fn, 4, 0));
    EXPECT_FALSE(vpciMsixSignal(&fn, 3, 0));  // still masked
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].destination, 1u);
    EXPECT_EQ(messages[0].data, 0x61u);
}

// QEMU's root port: bus 0 to 1, memory window 0xFE600000-0xFE7FFFFF, a
// 64-bit prefetchable window 0xFEA00000-0xFEBFFFFF, a closed I/O window and
// BAR 0 (its MSI-X table) of 4 KB.
TEST_F(VpciQemuImageTest, SharedRootPortKeepsTheGuestsNumbersAndWindowsInMemory) {
    PciDevice* r = device("pcie-root-port", kPciOwnerSplit);
    EXPECT_EQ(r->p2pBridge, 1u);
    VpciBridge* b = vpciBridgeCreate(&owner, r);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->secondaryBus(), 1u);
    EXPECT_EQ(b->subordinateBus(), 1u);
    VpciWindows w{};
    ASSERT_TRUE(b->getBarWindows(&w));
    EXPECT_EQ(w.low32, 0xFE600000u);
    EXPECT_EQ(w.high32, 0xFEBFFFFFu);

    vpciConfigWrite(b, 0x10, 4, 0xFFFFFFFF);
    EXPECT_EQ(vpciConfigRead(b, 0x10, 4), image.barMask[0]);
    vpciConfigWrite(b, 0x10, 4, image.cfg32(0x10));

    // A bridge every OS sees: numbers and windows change for the guest only.
    const size_t before = pci.writes.size();
    const struct {
        u16 at;
        u32 value;
        u32 reads;
    } writes[] = {
        {0x18, 0x00020200, 0x00020200},
        {0x20, 0xFE90FE80, 0xFE90FE80},
        {0x24, 0xFFF1FFF0, 0xFFF1FFF1},  // the 64-bit marks stay
        {0x1C, 0x0000F0F0, 0x0000F0F0},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(testing::Message() << std::hex << c.at);
        vpciConfigWrite(b, c.at, 4, c.value);
        EXPECT_EQ(vpciConfigRead(b, c.at, 4), c.reads);
        EXPECT_EQ(devRead(c.at), image.cfg32(c.at));
    }
    vpciConfigWrite(b, 0x04, 2, 0);
    EXPECT_EQ(vpciConfigRead(b, 0x04, 2), 0u);
    EXPECT_EQ(pci.writes.size(), before);
    EXPECT_EQ(b->secondaryBus(), 2u);
    EXPECT_EQ(vpciConfigRead(b, 0x100, 4), 0u);  // no extended space
    delete b;
}

}  // namespace
