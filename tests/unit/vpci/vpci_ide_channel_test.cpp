// One channel of a split compatibility-mode IDE controller: what the guest
// reads of the class, BARs and command register, the other channel's
// silent legacy ports, the bus-master BAR that moves only this channel's
// half, and the ports the function hands back when it goes.
#include "vpci/vpci_ide_channel.h"

#include <gtest/gtest.h>

#include "tests/sim/sim_machine.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vpci/vpci_create.h"

namespace {

constexpr u32 kBus = 0, kDev = 1, kFn = 1;
constexpr u16 kBusMaster = 0xC000;
constexpr u8 kThisOs = 3;
constexpr u8 kOtherOs = 7;

class VpciIdeChannelTest : public VpciTest {
protected:
    void SetUp() override {
        VpciTest::SetUp();
        pci.add(kBus, kDev, kFn, 0x70108086, 0x01018003);  // class 0x010180, revision 3
        pci.set32(kBus, kDev, kFn, 0x04, 0x02800005);      // status 0x0280, command 0x0005
        pci.bar(kBus, kDev, kFn, 0x20, kBusMaster | 1u, 16);
        PciDevice r = record(kBus, kDev, kFn, kVpciTestOs);
        r.barSize[4] = 16;
        r.sharedController = 1;
        ide = append(r);
    }
    // This OS's function when "/IDE" names these owners of the channels.
    VpciFunction* create(u8 primaryOwner, u8 secondaryOwner = kVpciNoChannelKey) {
        VpciCreateFacts facts;
        facts.osKey = kVpciTestOs;
        facts.osNumber = kThisOs;
        facts.ideChannelOwner[0] = primaryOwner;
        facts.ideChannelOwner[1] = secondaryOwner;
        return vpciCreateFunctions(&owner, facts, ide);
    }
    bool trapped(u16 p) { return vioPortTrapped(&io, p); }
    PciDevice* ide = nullptr;
};

TEST_F(VpciIdeChannelTest, SecondaryChannelOfAControllerWhosePrimaryIsAnotherOs) {
    VpciFunction* fn = create(kOtherOs);
    ASSERT_NE(fn, nullptr);
    auto* channel = static_cast<VpciIdeChannelFunction*>(fn);
    EXPECT_EQ(channel->channel, 1u);
    EXPECT_EQ(vpciConfigRead(fn, 0x08, 4), 0x01018A03u);
    EXPECT_EQ(vpciConfigRead(fn, 0x09, 1), 0x8Au);
    vpciConfigWrite(fn, 0x08, 4, 0);
    EXPECT_EQ(vpciConfigRead(fn, 0x08, 4) >> 8, 0x01018Au);
    for (u16 at = 0x10; at <= 0x1C; at = static_cast<u16>(at + 4)) {
        vpciConfigWrite(fn, at, 4, 0xFFFFFFFF);
        EXPECT_EQ(vpciConfigRead(fn, at, 4), 1u) << at;
    }
    EXPECT_EQ(vpciConfigRead(fn, 0x24, 4), 1u);  // BAR 5 decodes nothing on the device
    EXPECT_EQ(fn->legacyIrq(), 0u);
    EXPECT_EQ(fn->ioapicInput(), 0u);

    // The primary's legacy ports read 0 and keep the guest's writes away
    // from the drive; the secondary's are not the function's.
    sim().setPortValue(0x1F7, 0x50);
    for (u16 p = 0x1F0; p <= 0x1F7; ++p) EXPECT_EQ(port(p, 1), 0u) << std::hex << p;
    EXPECT_EQ(port(0x1F0, 2), 0u);
    EXPECT_EQ(port(0x3F6, 1), 0u);
    EXPECT_EQ(port(0x3F7, 1), 0u);
    out(0x1F7, 1, 0xEC);
    out(0x3F6, 1, 0x04);
    EXPECT_TRUE(sim().portWrites(0x1F7).empty());
    EXPECT_TRUE(sim().portWrites(0x3F6).empty());
    EXPECT_FALSE(trapped(0x170));
    EXPECT_FALSE(trapped(0x376));

    // Once the function goes, nothing of it serves a port: the bus's
    // default (all ones) answers again.
    vpciConfigWrite(fn, 0x20, 4, 0xD001);
    ASSERT_TRUE(trapped(0xD008));
    delete fn;
    EXPECT_EQ(port(0x1F0, 1) & 0xFFu, 0xFFu);
    for (u16 p : {0x1F0, 0x1F7, 0x3F6, 0x3F7, 0xD008, 0xC008}) EXPECT_FALSE(trapped(p)) << std::hex << p;
}

TEST_F(VpciIdeChannelTest, PrimaryChannelSilencesTheSecondarysPorts) {
    VpciFunction* fn = create(kThisOs, kOtherOs);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(static_cast<VpciIdeChannelFunction*>(fn)->channel, 0u);
    EXPECT_EQ(vpciConfigRead(fn, 0x08, 4), 0x01018A03u);
    for (u16 p : {0x170, 0x177, 0x376, 0x377}) EXPECT_EQ(port(p, 1), 0u) << std::hex << p;
    EXPECT_FALSE(trapped(0x1F0));
    EXPECT_FALSE(trapped(0x3F6));
    delete fn;
    EXPECT_FALSE(trapped(0x170));
}

TEST_F(VpciIdeChannelTest, CommandStaysHereAndStatusBitsAreClearedOnTheDevice) {
    VpciFunction* fn = create(kOtherOs);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 4), 0x02800005u);
    const struct {
        const char* what;
        u16 offset;
        u32 size, value;
        u16 command;   // what the guest then reads in the low word
        bool reaches;  // a status write reaches the device
        u16 statusAt;
        u8 width;
        u32 status;
    } cases[] = {
        {"32-bit: command masked, status cleared", 0x04, 4, 0x8000FFFF, 0x07FF, true, 0x06, 2, 0x8000},
        {"32-bit without status bits", 0x04, 4, 0x00000001, 0x0001, false, 0, 0, 0},
        {"16-bit command", 0x04, 2, 0x0406, 0x0406, false, 0, 0, 0},
        {"16-bit status", 0x06, 2, 0x0100, 0x0406, true, 0x06, 2, 0x0100},
        {"16-bit status of zero", 0x06, 2, 0x0000, 0x0406, false, 0, 0, 0},
        {"byte of the command's high half", 0x05, 1, 0xFF, 0x0706, false, 0, 0, 0},
        {"byte of the command's low half", 0x04, 1, 0x03, 0x0703, false, 0, 0, 0},
        {"byte of the status's high half", 0x07, 1, 0x80, 0x0703, true, 0x07, 1, 0x80},
        {"byte of the status's low half", 0x06, 1, 0x20, 0x0703, true, 0x06, 1, 0x20},
    };
    for (const auto& c : cases) {
        pci.writes.clear();
        vpciConfigWrite(fn, c.offset, c.size, c.value);
        EXPECT_EQ(vpciConfigRead(fn, 0x04, 2), c.command) << c.what;
        ASSERT_EQ(pci.writes.size(), c.reaches ? 1u : 0u) << c.what;
        if (!c.reaches) continue;
        EXPECT_EQ(pci.writes[0].offset, c.statusAt) << c.what;
        EXPECT_EQ(pci.writes[0].width, c.width) << c.what;
        EXPECT_EQ(pci.writes[0].value, c.status) << c.what;
    }
    // The upper word is always the device's status.
    pci.set32(kBus, kDev, kFn, 0x04, 0x00100000);
    EXPECT_EQ(vpciConfigRead(fn, 0x04, 4), 0x00100703u);
    EXPECT_EQ(vpciConfigRead(fn, 0x06, 2), 0x0010u);
    delete fn;
}

TEST_F(VpciIdeChannelTest, BusMasterMoveTakesOnlyThisChannelsEightPorts) {
    VpciFunction* fn = create(kOtherOs);
    ASSERT_NE(fn, nullptr);
    sim().setPortValue(kBusMaster + 8, 0x5A);
    sim().setPortValue(kBusMaster + 10, 0x66);
    vpciConfigWrite(fn, 0x20, 4, 0xFFFFFFFF);
    EXPECT_EQ(vpciConfigRead(fn, 0x20, 4), 0xFFF1u);
    vpciConfigWrite(fn, 0x20, 4, 0xD001);
    EXPECT_EQ(vpciConfigRead(fn, 0x20, 4), 0xD001u);
    // The new half translates onto the device's, which is closed.
    EXPECT_EQ(port(0xD008, 1), 0x5Au);
    EXPECT_EQ(port(0xD00A, 1), 0x66u);
    EXPECT_EQ(port(kBusMaster + 8, 1), 0xFFu);
    EXPECT_EQ(port(kBusMaster + 15, 1), 0xFFu);
    // An access that runs past the half reaches nothing.
    EXPECT_EQ(port(0xD00E, 4), 0xFFFFFFFFu);
    // The other channel's half stays where the device has it.
    for (u16 p : {kBusMaster, static_cast<u16>(kBusMaster + 7), static_cast<u16>(0xD000), static_cast<u16>(0xD007)})
        EXPECT_FALSE(trapped(p)) << std::hex << p;
    // Back at the device's ports nothing traps.
    vpciConfigWrite(fn, 0x20, 4, kBusMaster | 1u);
    EXPECT_FALSE(trapped(kBusMaster + 8));
    EXPECT_FALSE(trapped(0xD008));
    // A move by half a block overlaps the physical ports: only the part the
    // new window leaves free is closed.
    vpciConfigWrite(fn, 0x20, 4, (kBusMaster + 4) | 1u);
    EXPECT_EQ(port(kBusMaster + 12, 1), 0x5Au);
    EXPECT_EQ(port(kBusMaster + 14, 1), 0x66u);
    EXPECT_EQ(port(kBusMaster + 8, 1), 0xFFu);
    EXPECT_EQ(port(kBusMaster + 11, 1), 0xFFu);
    delete fn;
}

TEST_F(VpciIdeChannelTest, StartPassesOnlyThisChannelsBusMasterPorts) {
    VpciFunction* fn = create(kOtherOs);
    ASSERT_NE(fn, nullptr);
    fn->start();
    EXPECT_TRUE(vioConfiguredPassThrough(&io, kBusMaster + 8));
    EXPECT_TRUE(vioConfiguredPassThrough(&io, kBusMaster + 15));
    EXPECT_FALSE(vioConfiguredPassThrough(&io, kBusMaster));
    EXPECT_FALSE(vioConfiguredPassThrough(&io, kBusMaster + 7));
    delete fn;
}

}  // namespace
