// The Intel gigabit driver against a scripted card: the open sequence per
// device group, the MAC sources, the PHY through MDIC, the transmit
// descriptor filled and waited on, the receive ring, and a card that stops.
#include <gtest/gtest.h>

#include <string>

#include "kernel/cpu.h"
#include "netlog/nic_e1000.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/netlog/e1000_model.h"

namespace {

constexpr u64 kBase = 0xFEB00000;
constexpr u64 kArea = 0x200000;

// Starts each test with a new card behind the same registers. Tests set the card's faults after
// SetUp and before open() when the open is to meet them, or after open() when only later calls
// should.
class E1000Test : public ::testing::Test {
protected:
    E1000Model card;
    u8 mac[6] = {};

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(1000);  // a tick is a microsecond
        sim().tscStep = 50;
        // Assigned in place before attach(). Tests that loop over cases call SetUp() again to get
        // here, so no register, log or counter carries over.
        card = E1000Model{};
        card.attach(kBase);
    }
    void TearDown() override { cpuSetTscFrequency(0); }

    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // speed is fixed at 100, which the PHY expectations below depend on.
    bool open(u16 device) {
        EXPECT_TRUE(e1000InitRings(kArea, 0x20000));
        return e1000Open(kBase, mac, 100, device);
    }
    std::string macText() const {
        // Six pairs of digits and five colons make 17 characters, plus the terminating zero.
        char t[18];
        snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        return t;
    }
};

struct GroupCase {
    u16 device;
    u32 tctl, txdctl, rxdctl, txType;
    bool pch;   // semaphore and PHY tweak
    bool i219;  // low-power exit and the second queue
};

TEST_F(E1000Test, OpenProgramsTheRingsAndQueuesOfEachDeviceGroup) {
    // One device for each group. The groups overlap: the last device takes the PCH steps as well
    // as its own, so both of its flags are set.
    const GroupCase cases[] = {
        {0x10D3, kE1000TctlOther, kE1000TxdctlOther, kE1000RxdctlOther, 1, false, false},
        {0x1533, kE1000TctlAdvanced, kE1000TxdctlAdvanced, kE1000RxdctlAdvanced, 3, false, false},
        {0x153A, kE1000TctlOther, kE1000TxdctlOther, kE1000RxdctlOther, 1, true, false},
        {0x15B8, kE1000TctlOther, kE1000TxdctlI219, kE1000RxdctlOther, 1, true, true},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.device);
        // The write counts below would otherwise add up over the cases.
        SetUp();
        ASSERT_TRUE(open(c.device));
        EXPECT_EQ(card.lastWrite(kE1000Tctl), c.tctl);
        EXPECT_EQ(card.lastWrite(kE1000Txdctl0), c.txdctl);
        // The last device writes this register twice, and only the final value is compared above.
        // The other devices must write it once and leave the second queue alone.
        EXPECT_EQ(card.writesTo(kE1000Txdctl0), c.i219 ? 2u : 1u);
        EXPECT_EQ(card.writesTo(kE1000Txdctl1), c.i219 ? 1u : 0u);
        EXPECT_EQ(card.lastWrite(kE1000Rxdctl), c.rxdctl);
        EXPECT_EQ(card.reg(kE1000Rctl) & kE1000RctlEnable, kE1000RctlEnable);
        EXPECT_EQ(card.reg(kE1000Tdbal), kArea);
        // The receive ring follows the transmit ring directly, in the same area.
        EXPECT_EQ(card.reg(kE1000Rdbal), kArea + kE1000RingBytes);
        EXPECT_EQ(card.reg(kE1000Rdlen), kE1000RingBytes);
        // The card may fill the descriptors before the tail, 0 to 6 of the eight. If the tail
        // equalled the head it would own none.
        EXPECT_EQ(card.reg(kE1000Rdt), 7u);
        EXPECT_EQ(card.reg(kE1000Tdt), 0u);
        EXPECT_NE(card.reg(kE1000Ctrl) & kE1000CtrlSetLinkUp, 0u);
        EXPECT_EQ(card.semaphoreTakes != 0, c.pch);
        EXPECT_EQ(card.writesTo(kE1000FextNvm3) != 0, c.i219);
        bool tweak = false;
        // A logged write is keyed by PHY address << 8 | register. The loop accepts the tweak at
        // any position, since only its presence matters.
        for (auto& w : card.phyWrites) tweak = tweak || (w.first == (1u << 8 | kPhyPchTweak) && w.second == 0x400);
        EXPECT_EQ(tweak, c.pch);
        // 100 Mbit/s half and full advertised, nothing else; auto-negotiation restarted.
        EXPECT_EQ(card.phy[1][kPhyAdvertise] & kPhyAdvertiseMask, 0x180);
        // The gigabit modes are advertised in a register of their own. If they stayed on, the
        // partners could still agree on 1000 Mbit/s.
        EXPECT_EQ(card.phy[1][kPhyGigControl] & kPhyGigMask, 0);
        EXPECT_EQ(card.phy[1][kPhyControl] & (kPhyControlAutoNeg | kPhyControlRestartAutoNeg),
                  kPhyControlAutoNeg | kPhyControlRestartAutoNeg);
        const char frame[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
        ASSERT_EQ(e1000Send(frame, 60), kNicSendOk);
        // The third word of descriptor 0 holds the length in its low bits and the type from bit
        // 20: 0x2B10003C for type 1 and 0x2B30003C for type 3.
        const u32 word2 = hwPhysRead32(kArea + 8);
        EXPECT_EQ(word2, 60u | c.txType << 20 | 0x2Bu << 24);
    }
}

TEST_F(E1000Test, MacComesFromTheEepromOrTheReceiveAddress) {
    struct Case {
        bool zero, stuck;
        u32 function;
        const char* mac;
    } cases[] = {
        {false, false, 0, "52:54:00:12:34:56"},
        {false, false, 1, "52:54:00:12:34:57"},  // second port
        {true, false, 0, "02:11:22:33:44:10"},
        {false, true, 0, "02:11:22:33:44:10"},  // EEPROM never answers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mac);
        SetUp();
        // All three address words being zero counts as having no address, so the driver must fall
        // back to the receive address registers.
        if (c.zero) card.eeprom[0] = card.eeprom[1] = card.eeprom[2] = 0;
        card.eepromStuck = c.stuck;
        // The EEPROM holds one address for the card. Function 1 turns its last byte from 56 into
        // 57.
        card.portFunction = c.function;
        // The low byte comes first: 0x33221102 gives 02 11 22 33, and the 0x1044 below gives 44
        // 10.
        card.regs[kE1000Ral0] = 0x33221102;
        card.regs[kE1000Rah0] = 0x1044;
        ASSERT_TRUE(open(0x10D3));
        EXPECT_EQ(macText(), c.mac);
    }
}

TEST_F(E1000Test, PhyHelpersReportErrorsAndTimeouts) {
    ASSERT_TRUE(open(0x10D3));
    u16 v = 0;
    EXPECT_EQ(e1000MdiRead(1, kPhyId1, &v), 0);
    EXPECT_EQ(v, 0x0141);
    // MDIC register numbers have five bits, so 31 is the highest. 32 must be rejected instead of
    // being cut to 0.
    EXPECT_EQ(e1000MdiRead(1, 32, &v), -1);
    EXPECT_EQ(e1000MdiWrite(1, 32, 0), -1);
    card.mdicError = true;
    // A read tells its failures apart: -1 for a bad register, -2 for no answer and -3 for an error
    // the card reports.
    EXPECT_EQ(e1000MdiRead(1, kPhyId1, &v), -3);
    card.mdicError = false;
    card.mdicStuck = true;
    const u64 before = sim().tsc;
    EXPECT_EQ(e1000MdiRead(1, kPhyId1, &v), -2);
    // A write returns -1 for a timeout too, the same value as for a bad register.
    EXPECT_EQ(e1000MdiWrite(1, kPhyAdvertise, 0), -1);
    EXPECT_LT(sim().tsc - before, 100000u);  // well under 100 ms
}

TEST_F(E1000Test, PhyFoundAtAddressTwoWhenOneIsSilent) {
    // Identification words of zero make address 1 look empty, so the search has to go on to 2.
    card.phy[1][kPhyId1] = card.phy[1][kPhyId2] = 0;
    ASSERT_TRUE(open(0x10D3));
    EXPECT_EQ(card.phy[2][kPhyAdvertise] & kPhyAdvertiseMask, 0x180);
    // The settings must go to the PHY that was found, and nothing may be written to the silent
    // address.
    EXPECT_EQ(card.phy[1][kPhyAdvertise], 0);
}

TEST_F(E1000Test, NoLinkIsReportedAndTheOpenStillSucceeds) {
    card.linkUp = false;
    // The link is only reported. A cable plugged in later can still work, unlike the stuck reset
    // in the next test, which ends the open.
    ASSERT_TRUE(open(0x10D3));
    EXPECT_NE(serialText().find("Failed to get a link. Please check the cable.\n"), std::string::npos);
    EXPECT_FALSE(e1000LinkUp());
}

TEST_F(E1000Test, ResetThatNeverEndsFailsTheOpen) {
    card.resetStuck = true;
    EXPECT_TRUE(e1000InitRings(kArea, 0x20000));
    EXPECT_FALSE(e1000Open(kBase, mac, 100, 0x10D3));
}

TEST_F(E1000Test, SendFillsADescriptorAndWaitsForItsDoneBit) {
    ASSERT_TRUE(open(0x10D3));
    card.txDelayReads = 20;  // the card answers a while after the tail moved
    const std::string a(42, 'a'), b(1514, 'b');
    ASSERT_EQ(e1000Send(a.data(), 42), kNicSendOk);
    ASSERT_EQ(card.sent.size(), 1u);  // returned only once the card took the frame
    EXPECT_EQ(card.sent[0], a);
    // The last word of descriptor 0, where the card reports that it is done.
    EXPECT_NE(hwPhysRead32(kArea + 12) & kE1000TxDone, 0u);
    ASSERT_EQ(e1000Send(b.data(), 1514), kNicSendOk);
    ASSERT_EQ(card.sent.size(), 2u);
    EXPECT_EQ(card.sent[1], b);
    // The tail is an index, here the next free descriptor after two sends.
    EXPECT_EQ(card.reg(kE1000Tdt), 2u);
    // Descriptor 1 starts 16 bytes on. Its last word carries the payload length above the status
    // bits.
    EXPECT_EQ(hwPhysRead32(kArea + 16 + 12) >> kE1000TxPayloadShift, 1514u);
}

TEST_F(E1000Test, CardThatStopsTakingFramesTimesOutTheSend) {
    ASSERT_TRUE(open(0x10D3));
    card.txAlive = false;
    // The finest clock, so that the time measured below is the driver's own limit and not the
    // result of coarse steps.
    sim().tscStep = 1;
    const std::string frame(60, 'x');
    const u64 before = sim().tsc;
    EXPECT_EQ(e1000Send(frame.data(), 60), kNicSendTimeout);
    // The second send finds the first still unfinished. It must give up within its limit as well.
    EXPECT_EQ(e1000Send(frame.data(), 60), kNicSendTimeout);
    EXPECT_LT(sim().tsc - before, 50000u);  // each wait a few milliseconds
    EXPECT_TRUE(card.sent.empty());
}

TEST_F(E1000Test, FrameAboveTheSlotIsRefused) {
    ASSERT_TRUE(open(0x10D3));
    const std::string frame(1523, 'x');
    EXPECT_EQ(e1000Send(frame.data(), 1523), kNicSendRefused);
    EXPECT_EQ(e1000Send(frame.data(), 1522), kNicSendOk);
    // Only the frame of 1522 bytes, the largest allowed, arrived. The refused one never reached
    // the card.
    EXPECT_EQ(card.sent.size(), 1u);
}

TEST_F(E1000Test, InitNeedsRoomForTheWholeLayout) {
    EXPECT_TRUE(e1000InitRings(kArea, 0x20000));
    EXPECT_FALSE(e1000InitRings(kArea + 4, kE1000AreaNeeded));  // the rounding eats into it
    // Exactly enough room for an aligned area, so the check must allow equality.
    EXPECT_TRUE(e1000InitRings(kArea, kE1000AreaNeeded));
}

TEST_F(E1000Test, ReceiveTakesFramesInOrderAndDropsTooLongAndBadOnes) {
    ASSERT_TRUE(open(0x10D3));
    u8 buffer[1518];
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 0u);  // nothing yet
    card.receive(0, std::string(64, 'A'));
    // At 1522 bytes it is within what the card accepts but above the 1518 of the caller's buffer.
    // It must be dropped, not cut.
    card.receive(1, std::string(1522, 'B'));      // longer than the buffer
    card.receive(2, std::string(70, 'C'), 0x01);  // CRC error
    card.receive(3, std::string(100, 'D'));
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 64u);
    EXPECT_EQ(buffer[63], 'A');
    // The tail is set to the descriptor just emptied, which hands it back: 7 moves on to 0.
    EXPECT_EQ(card.reg(kE1000Rdt), 0u);
    EXPECT_EQ(hwPhysRead8(kArea + kE1000RingBytes + 12), 0u);  // the descriptor goes back to the card
    // Each poll handles one frame, and a dropped one returns 0 like an empty ring. The tail shows
    // that descriptor 1 was released, and the frame of 100 bytes arrives only two polls later.
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 0u);
    EXPECT_EQ(card.reg(kE1000Rdt), 1u);
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 0u);
    EXPECT_EQ(card.reg(kE1000Rdt), 2u);
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 100u);
    EXPECT_EQ(buffer[0], 'D');
    EXPECT_EQ(buffer[99], 'D');
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 0u);
}

// The emulated 82574 writes the CRC of a frame into the descriptor after
// the frame's: the two pieces are one frame, and the ring moves on.
TEST_F(E1000Test, FrameSpanningDescriptorsIsJoined) {
    ASSERT_TRUE(open(0x10D3));
    u8 buffer[1518];
    // The last argument leaves out the end-of-packet mark, so this is the first piece of a longer
    // frame.
    card.receive(0, std::string(60, 'A'), 0, false);
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 0u);  // the card is still writing it
    // No descriptor may be handed back before the end arrives, or the card could overwrite the
    // first piece.
    EXPECT_EQ(card.reg(kE1000Rdt), 7u);
    card.receive(1, std::string("\xC1\xC2\xC3\xC4", 4));
    card.receive(2, std::string(42, 'B'));
    ASSERT_EQ(e1000RxPoll(buffer, sizeof buffer), 64u);
    EXPECT_EQ(buffer[59], 'A');
    EXPECT_EQ(buffer[60], 0xC1);
    // One poll returned 60 + 4 bytes and released both descriptors, so the tail passes from 7 over
    // 0 to 1.
    EXPECT_EQ(card.reg(kE1000Rdt), 1u);
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 42u);
    EXPECT_EQ(buffer[0], 'B');
    // A ring of pieces without an end is dropped whole.
    for (u32 i = 3; i < 11; ++i) card.receive(i % 8, std::string(100, 'C'), 0, false);
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 0u);
    // All eight went back, ending with 2, so reception resumes at 3.
    EXPECT_EQ(card.reg(kE1000Rdt), 2u);
    card.receive(3, std::string(50, 'D'));
    EXPECT_EQ(e1000RxPoll(buffer, sizeof buffer), 50u);
}

TEST(E1000Groups, DeviceGroups) {
    EXPECT_TRUE(e1000IsI219(0x15B8));
    EXPECT_TRUE(e1000IsPchLan(0x15B8));
    EXPECT_TRUE(e1000IsPchLan(0x15A3));
    // In the wider group but not in the narrower one: the two checks cannot stand in for each
    // other.
    EXPECT_FALSE(e1000IsI219(0x15A3));
    EXPECT_FALSE(e1000IsPchLan(0x10D3));
    EXPECT_TRUE(e1000IsAdvanced(0x157B));
    EXPECT_FALSE(e1000IsAdvanced(0x10D3));
}

}  // namespace
