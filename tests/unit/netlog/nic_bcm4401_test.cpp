// The Broadcom 10/100 driver against a scripted controller (no emulator
// models it): the layout with bus addresses 1 GB up, the MAC and PHY from
// the SPROM, the speed written after the link, the transmit ring wrapping,
// a ring that stays full, and received frames with their header.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "netlog/nic_bcm4401.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u64 kBase = 0xFE900000;
constexpr u64 kArea = 0x200800;  // rounded up to 0x201000

// Registers live in a sparse map in which an unwritten one reads as 0. Most writes are just
// stored; write() gives the MDIO, CAM and interrupt status registers the side effects a driver
// waits for.
struct BcmModel {
    std::map<u32, u32> regs;
    std::map<u32, u16> phy;
    std::vector<std::pair<u32, u16>> phyWrites;
    bool linkUp = true;
    u32 reg(u32 r) const {
        auto it = regs.find(r);
        return it == regs.end() ? 0 : it->second;
    }
    void attach() {
        u8 sprom[128] = {};
        const u8 mac[6] = {0x00, 0x10, 0x18, 0xAA, 0xBB, 0xCC};
        // The SPROM holds the address as 16-bit words with the earlier byte in the high half: 00
        // 10 becomes the word 0x0010 at offset 78, with 0x10 at 78 and 0x00 at 79.
        const u8 order[6] = {79, 78, 81, 80, 83, 82};
        for (u32 i = 0; i < 6; ++i) sprom[order[i]] = mac[i];
        sprom[90] = 0xE1;  // PHY address 1 in the low five bits
        sim().writeBytes(kBase + kBcmSprom, sprom, sizeof sprom);
        phy[0] = 0x3100;  // 100 Mbit/s, auto-negotiation
        regs[kBcmDevControl] = 1u << 10 | 1u << 15;
        // The handlers capture this, so the model must stay where it is while they are in use. The
        // fixture therefore assigns a fresh model into the same member.
        sim().onMmio(
            kBase, 0x1000, [this](u64 a, u8) -> u64 { return read(static_cast<u32>(a - kBase)); },
            [this](u64 a, u8, u64 v) { write(static_cast<u32>(a - kBase), static_cast<u32>(v)); });
    }
    u32 read(u32 r) {
        if (r == kBcmTargetLow) return reg(r) | 2;  // the core answers its reset
        return reg(r);
    }
    void write(u32 r, u32 v) {
        if (r == kBcmMdioData) {
            // Bits 18 to 22 select the PHY register. The PHY address in the command is not looked
            // at, so these tests do not check it.
            const u32 address = (v >> 18) & 0x1F;
            if ((v & 0x10000000) != 0) {  // write
                phyWrites.push_back({address, static_cast<u16>(v)});
                // The log keeps the 0x8000 as written, while register 0 reads back as 0x3100 with
                // the reset bit clear, as if the reset had ended at once.
                phy[address] = address == 0 && (v & 0x8000) != 0 ? 0x3100 : static_cast<u16>(v);  // reset: defaults
                regs[r] = v;
            } else {
                u16 value = phy[address];
                // The two values differ only in bit 2, the link status.
                if (address == 1) value = static_cast<u16>(linkUp ? 0x786D : 0x7869);
                regs[r] = (v & 0xFFFF0000u) | value;
            }
            // Reads and writes both complete immediately. The bit stays set until the driver
            // acknowledges it.
            regs[kBcmMacIntStatus] = 1;
            return;
        }
        // Bit 31 never reads back as set, so a wait for it to clear ends at the first look.
        if (r == kBcmCamControl) v &= ~(1u << 31);
        if (r == kBcmMacIntStatus) {
            // Writing a 1 clears that bit, and bits written as 0 keep their state.
            regs[r] &= ~v;
            return;
        }
        regs[r] = v;
    }
};

class BcmTest : public ::testing::Test {
protected:
    BcmModel card;
    u8 mac[6] = {};
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(1000);
        sim().tscStep = 50;
        card = BcmModel{};
    }
    void TearDown() override { cpuSetTscFrequency(0); }
    // Returns void because the ASSERT macros need it. A failure in here leaves only this helper,
    // and the calling test runs on.
    void open(u32 speed) {
        card.attach();
        ASSERT_TRUE(bcm4401InitRings(kArea, 0x20000));
        ASSERT_TRUE(bcm4401Open(kBase, mac, speed, 0x4401));
    }
};

TEST_F(BcmTest, LayoutGivesTheEnginesAddressesOneGigabyteUp) {
    EXPECT_FALSE(bcm4401InitRings(kArea, kBcmAreaNeeded));  // the alignment eats 2 KB
    ASSERT_TRUE(bcm4401InitRings(kArea, 0x20000));
    EXPECT_EQ(bcm4401Area(), 0x201000u);
    EXPECT_EQ(hwPhysRead32(0x201000), kBcmTxInitialControl);
    EXPECT_EQ(hwPhysRead32(0x201000 + 7 * 8), kBcmTxInitialControl | kBcmDescEndOfTable);
    // The second word of a descriptor is the buffer as the card sees it: the first transmit buffer
    // at 0x202000 appears at 0x40202000.
    EXPECT_EQ(hwPhysRead32(0x201000 + 4), 0x40000000u + 0x202000);
    EXPECT_EQ(hwPhysRead32(0x201000 + kBcmRxRingOffset + 7 * 8), kBcmRxBufferControl | kBcmDescEndOfTable);
    EXPECT_EQ(hwPhysRead32(0x201000 + kBcmRxRingOffset + 4), 0x40000000u + 0x201000 + kBcmRxBuffersOffset);
}

TEST_F(BcmTest, OpenTakesTheSpromMacAndWritesTheSpeedAfterTheLink) {
    struct Case {
        u32 speed;
        u16 control;
    } cases[] = {{10, 0x1100}, {100, 0x3100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        // A new card for each speed: the PHY log starts empty, so front() and back() below belong
        // to this open alone.
        SetUp();
        open(c.speed);
        EXPECT_EQ(mac[0], 0x00);
        EXPECT_EQ(mac[3], 0xAA);
        EXPECT_EQ(mac[5], 0xCC);
        ASSERT_FALSE(card.phyWrites.empty());
        EXPECT_EQ(card.phyWrites.front(), (std::pair<u32, u16>{0, 0x8000}));  // PHY reset first
        // The two control values differ only in bit 13, which selects 100 Mbit/s. The write must
        // come last, since a later PHY reset would bring back 0x3100.
        EXPECT_EQ(card.phyWrites.back(), (std::pair<u32, u16>{0, c.control}));
        EXPECT_EQ(card.reg(kBcmTxRing), 0x40000000u + 0x201000);
        EXPECT_EQ(card.reg(kBcmRxRing), 0x40000000u + 0x201000 + kBcmRxRingOffset);
        // A byte offset, not an index: 7 * 8 is the last of the eight descriptors.
        EXPECT_EQ(card.reg(kBcmRxPointer), 56u);
        EXPECT_EQ(card.reg(kBcmRxControl), 0x3Du);
        EXPECT_EQ(card.reg(kBcmCamLow), 0x18AABBCCu);  // entry 0 is the MAC
        // The first two MAC bytes, 0x0010, with bit 16 set above them. The other four are in the
        // low register.
        EXPECT_EQ(card.reg(kBcmCamHigh), 0x10010u);
        EXPECT_NE(card.reg(kBcmEthControl) & 1, 0u);
    }
}

TEST_F(BcmTest, NoLinkIsWaitedForBoundedly) {
    card.linkUp = false;
    const u64 before = sim().tsc;
    // open() asserts success, so a missing cable costs time but does not fail the open.
    open(10);
    EXPECT_LT(sim().tsc - before, 15000000u);  // 15 s simulated at most
    EXPECT_FALSE(bcm4401LinkUp());
}

TEST_F(BcmTest, SendFillsTheRingInTurnAndAFullRingTimesOut) {
    open(10);
    const std::string frame(60, 'f');
    for (u32 i = 0; i < 8; ++i) {
        // Equal status and pointer look like an empty ring. Without this the ring would fill up,
        // as nothing in the model consumes descriptors.
        card.regs[kBcmTxStatus] = card.reg(kBcmTxPointer);  // the engine keeps up
        ASSERT_EQ(bcm4401Send(frame.data(), 60), kNicSendOk);
    }
    EXPECT_EQ(hwPhysRead32(0x201000), 60u | 0xC0000000u);
    // Descriptor 7 has bit 28 on top of the bits of descriptor 0. Filling it for a send must not
    // lose that bit.
    EXPECT_EQ(hwPhysRead32(0x201000 + 7 * 8), 60u | 0xD0000000u);
    EXPECT_EQ(card.reg(kBcmTxPointer), 0u);  // back at the start
    std::string copy(60, '\0');
    // Each descriptor has a 4 KB buffer, so the eighth is at 0x209000.
    sim().readBytes(0x201000 + 0x1000 + 7 * 0x1000, copy.data(), 60);
    EXPECT_EQ(copy, frame);
    // The pointer is 0 here. One more frame would move it to 8, equal to the status, and the full
    // ring would read as empty.
    card.regs[kBcmTxStatus] = 8;  // the engine stopped one behind: the ring is full
    EXPECT_EQ(bcm4401Send(frame.data(), 60), kNicSendTimeout);
    // Refused rather than timed out, although the ring is still full: the length is judged before
    // the wait.
    EXPECT_EQ(bcm4401Send(frame.data(), kBcmMaxFrame + 1), kNicSendRefused);
}

TEST_F(BcmTest, ReceiveCopiesFromBehindTheHeaderAndDropsTooLong) {
    open(10);
    u8 buffer[1518];
    EXPECT_EQ(bcm4401RxPoll(buffer, sizeof buffer), 0u);
    const u64 rx0 = 0x201000 + kBcmRxBuffersOffset;
    const std::string a(64, 'A');
    const u16 lengthA = 64, lengthB = 1600;
    sim().writeBytes(rx0, &lengthA, 2);
    sim().writeBytes(rx0 + kBcmRxFrameOffset, a.data(), 64);
    sim().writeBytes(rx0 + 0x1000, &lengthB, 2);
    // The status counts bytes of descriptors, so 2 * 8 means that two were filled.
    card.regs[kBcmRxStatus] = 16;  // two frames, in descriptors 0 and 1
    EXPECT_EQ(bcm4401RxPoll(buffer, sizeof buffer), 64u);
    EXPECT_EQ(buffer[63], 'A');
    EXPECT_EQ(card.reg(kBcmRxPointer), 0u);
    EXPECT_EQ(hwPhysRead32(rx0), 0u);                     // the header cleared
    // A dropped frame and an empty ring both return 0. Only the pointer, which moves from 0 to 8,
    // tells them apart.
    EXPECT_EQ(bcm4401RxPoll(buffer, sizeof buffer), 0u);  // too long: released
    EXPECT_EQ(card.reg(kBcmRxPointer), 8u);
    EXPECT_EQ(bcm4401RxPoll(buffer, sizeof buffer), 0u);  // nothing more
}

}  // namespace
