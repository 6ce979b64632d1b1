// The RTL8139 driver against a scripted chip: the ring size the layout
// chooses, the link set-up at 10 and 100 Mbit/s, the transmit slots with
// padding, a chip that stops sending, and the receive ring with frames that
// are bad, too long, or straddle the ring end.
#include <gtest/gtest.h>

#include <string>

#include "kernel/cpu.h"
#include "netlog/nic_rtl8139.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/netlog/rtl8139_model.h"

namespace {

constexpr u16 kIo = 0xC000;
constexpr u64 kArea = 0x200000;

// The chip is reached through I/O ports, but its buffers lie in memory at kArea: first the
// transmit slots, then the receive ring.
class Rtl8139Test : public ::testing::Test {
protected:
    Rtl8139Model chip;
    u8 mac[6] = {};

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(1000);
        sim().tscStep = 50;
        chip = Rtl8139Model{};
        chip.attach(kIo);
    }
    void TearDown() override { cpuSetTscFrequency(0); }

    bool open(u32 speed) {
        EXPECT_TRUE(rtl8139Init(kArea, 0x20000));
        return rtl8139Open(kIo, mac, speed, 0x8139);
    }
};

TEST_F(Rtl8139Test, RingSizeFollowsTheRoomAfterTheTransmitSlots) {
    // 6144 bytes go to the transmit slots, and a ring needs its size plus 16: 65552 is 0x10000 +
    // 16, and one byte less falls back to 0x8000. The smallest ring, 0x2000, needs 8208, below
    // which the layout fails.
    struct Case {
        u64 area;
        u32 size;
        bool ok;
        u32 ring;
    } cases[] = {
        {kArea, 0x20000, true, 0x10000},
        {kArea, 6144 + 65552, true, 0x10000},
        {kArea, 6144 + 65551, true, 0x8000},
        {kArea, 6144 + 16400, true, 0x4000},
        {kArea, 6144 + 8208, true, 0x2000},
        {kArea, 6144 + 8207, false, 0},
        {kArea, 6143, false, 0},
        {kArea + 1, 6144 + 65552, true, 0x8000},  // rounding to 4 bytes costs 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(rtl8139Init(c.area, c.size), c.ok);
        // A failed layout chooses no ring size, so there is nothing to compare.
        if (c.ok) {
            EXPECT_EQ(rtl8139RingSize(), c.ring);
        }
    }
}

TEST_F(Rtl8139Test, OpenAt10MbitForcesHalfDuplexWithoutAutoNegotiation) {
    // At 10 Mbit/s the open must not wait for a negotiation that never finishes.
    chip.autoNegDone = false;
    ASSERT_TRUE(open(10));
    // The model answers with this marker when the register was never written.
    EXPECT_EQ(chip.lastWrite(kRtlAdvertise), 0xDEADBEEFu);  // nothing advertised
    EXPECT_EQ(chip.get(kRtlBasicControl, 2) & (kRtlBmcrSpeed100 | kRtlBmcrAutoNeg | kRtlBmcrFullDuplex), 0u);
    EXPECT_EQ(chip.lastWrite(kRtlRxConfig), 0x181Au);
    EXPECT_EQ(chip.get(kRtlRxStart, 4), kArea + kRtlTxArea);
    // Each slot has its own address register of 4 bytes, so the one at 12 belongs to slot 3.
    EXPECT_EQ(chip.get(kRtlTxAddress + 12, 4), kArea + 3 * kRtlTxSlotBytes);
    EXPECT_EQ(chip.get(kRtlTxConfig, 4), kRtlTxConfigValue);
    EXPECT_EQ(chip.get(kRtlCommand, 1) & (kRtlCmdTxEnable | kRtlCmdRxEnable), kRtlCmdTxEnable | kRtlCmdRxEnable);
    EXPECT_EQ(mac[0], 0x52);
    EXPECT_EQ(mac[5], 0xEF);
}

TEST_F(Rtl8139Test, OpenAt100MatchesThePartnersBestMode) {
    struct Case {
        // Ability bits as in the PHY register: 0x100 is 100 full, 0x80 is 100 half, 0x40 is 10
        // full and 0x20 is 10 half. 0x0141 lacks 0x80, so 100 full is chosen. 0x0061 has neither
        // fast mode and ends at 10 full.
        u16 partner;
        u16 bmcr;
    } cases[] = {
        {0x01E1, kRtlBmcrSpeed100},  // 100 half is common: 100 half
        {0x0141, kRtlBmcrSpeed100 | kRtlBmcrFullDuplex},
        {0x0061, kRtlBmcrFullDuplex},
        {0x0021, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partner);
        SetUp();
        // Must follow SetUp(), which replaces the chip, and precede the open, which reads it.
        chip.partner = c.partner;
        ASSERT_TRUE(open(100));
        EXPECT_EQ(chip.lastWrite(kRtlAdvertise), kRtlAdvertiseAll);
        EXPECT_EQ(chip.get(kRtlBasicControl, 2) & (kRtlBmcrSpeed100 | kRtlBmcrFullDuplex), c.bmcr);
    }
}

TEST_F(Rtl8139Test, NoLinkOrAResetThatNeverEndsFailsTheOpen) {
    chip.linkUp = false;
    EXPECT_FALSE(open(10));
    // Restores the link, so the second failure can come only from the reset.
    SetUp();
    chip.resetStuck = true;
    EXPECT_FALSE(open(10));
}

TEST_F(Rtl8139Test, ShortFramesArePaddedAndTheSlotsTakenInTurn) {
    ASSERT_TRUE(open(10));
    const std::string arp(42, 'a');
    // Four slots for five frames: the fifth goes into slot 0 again.
    for (u32 i = 0; i < 5; ++i) ASSERT_EQ(rtl8139Send(arp.data(), 42), kNicSendOk);
    ASSERT_EQ(chip.sent.size(), 5u);
    // 42 + 18 is 60, the shortest Ethernet frame without its CRC. The padding must be zeros.
    EXPECT_EQ(chip.sent[0], arp + std::string(18, '\0'));
    EXPECT_EQ(chip.get(kRtlTxStatus + 4, 4) & 0x1FFF, 60u);
    const std::string full(1514, 'f');
    ASSERT_EQ(rtl8139Send(full.data(), 1514), kNicSendOk);
    EXPECT_EQ(chip.sent.back(), full);
    EXPECT_EQ(chip.get(kRtlTxStatus + 4, 4) & 0x1FFF, 1514u);  // the sixth send used slot 1 again
    // Slot 2 still shows the earlier length, so the sixth send touched slot 1 alone.
    EXPECT_EQ(chip.get(kRtlTxStatus + 8, 4) & 0x1FFF, 60u);
    const std::string tooLong(1537, 'x');
    // Four slots share 6144 bytes, so 1536 is the most one can hold.
    EXPECT_EQ(rtl8139Send(tooLong.data(), 1537), kNicSendRefused);
}

TEST_F(Rtl8139Test, ChipThatStopsSendingTimesOutInsteadOfHanging) {
    ASSERT_TRUE(open(10));
    chip.txAlive = false;
    sim().tscStep = 1;
    const std::string frame(60, 'x');
    const u64 before = sim().tsc;
    // The first send's completion never comes; the second finds its slot
    // free; after four the chip owns every slot.
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(rtl8139Send(frame.data(), 60), kNicSendTimeout);
    EXPECT_LT(sim().tsc - before, 5u * 2500000u);  // about 2 s each, simulated
    EXPECT_TRUE(chip.sent.empty());
}

TEST_F(Rtl8139Test, ReceiveSkipsBadAndTooLongEntriesAndJoinsAWrappedFrame) {
    ASSERT_TRUE(open(10));
    u8 buffer[1518];
    EXPECT_EQ(rtl8139RxPoll(buffer, sizeof buffer), 0u);
    chip.receive(std::string(64, 'A'));
    chip.receive(std::string(80, 'B'), 0);  // not received OK
    chip.receive(std::string(1600, 'C'));   // longer than the buffer
    chip.receive(std::string(100, 'D'));
    EXPECT_EQ(rtl8139RxPoll(buffer, sizeof buffer), 64u);
    EXPECT_EQ(buffer[63], 'A');
    // A single poll passes over the bad and the too long entry and returns the next good one. Zero
    // here means that the ring is empty.
    EXPECT_EQ(rtl8139RxPoll(buffer, sizeof buffer), 100u);
    EXPECT_EQ(buffer[0], 'D');
    EXPECT_EQ(buffer[99], 'D');
    EXPECT_EQ(rtl8139RxPoll(buffer, sizeof buffer), 0u);

    // A frame that straddles the ring end arrives whole.
    chip.writePos = chip.ringSize - 32;
    // The read position has to move along, or the driver would parse the unused bytes in between
    // as entries. The register trails the real position by kRtlCaprLag.
    chip.put(kRtlCapr, 2, chip.writePos - kRtlCaprLag);
    std::string frame;
    // The pattern repeats every 26 bytes, so a join at the wrong place would show.
    for (u32 i = 0; i < 90; ++i) frame += static_cast<char>('a' + i % 26);
    chip.receive(frame);
    ASSERT_EQ(rtl8139RxPoll(buffer, sizeof buffer), 90u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 90), frame);
    // The lag is added back and the result wrapped before comparing: the driver has consumed
    // exactly up to where the chip writes.
    EXPECT_EQ((chip.get(kRtlCapr, 2) + kRtlCaprLag) % chip.ringSize, chip.writePos);
}

TEST_F(Rtl8139Test, EntryThatCannotBeAFrameIsNotCopied) {
    ASSERT_TRUE(open(10));
    // The status is in the low half and the length in the high half. The entry claims to be
    // received OK, so its length of 0xFFFF must be what rejects it.
    const u32 bogus = kRtlRxOk | 0xFFFFu << 16;
    sim().writeBytes(kArea + kRtlTxArea, &bogus, 4);
    chip.writePos = 64;  // the chip says there is something
    u8 buffer[1518];
    EXPECT_EQ(rtl8139RxPoll(buffer, sizeof buffer), 0u);
}

}  // namespace
