// The Intel 2.5 Gbit/s driver against a scripted controller (no emulator
// models it): the layout, the PHY set-up with and without the 2.5 Gbit/s
// PHY's MMD register, the semaphores, the send waited on, and received
// descriptors written back good, bad or too long.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "netlog/nic_i225.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u64 kBase = 0xFE800000;
constexpr u64 kArea = 0x200000;

// Register writes act at once: an MDIC command completes within the write, and moving the transmit
// tail sends what is queued. Received frames are placed by the test through receive(), which
// leaves the head and tail registers alone.
struct I225Model {
    std::map<u32, u32> regs;
    std::map<u32, u16> phy;
    std::vector<std::pair<u32, u16>> phyWrites;
    std::vector<std::string> sent;
    bool txAlive = true;
    bool fwOwnsPhy = false;
    u32 phyId = 0x67C9DC00;
    // The state of the window made by PHY registers 13 and 14. It lasts from one MDIC command to
    // the next, so the order of the driver's writes matters as on a real PHY.
    u16 mmdDevice = 0, mmdRegister = 0;
    bool mmdData = false;
    // Keyed by device << 16 | register, so 0x70020 is register 0x20 of device 7.
    std::map<u32, u16> mmd;

    u32 reg(u32 r) const {
        auto it = regs.find(r);
        return it == regs.end() ? 0 : it->second;
    }
    void attach() {
        phy[2] = static_cast<u16>(phyId >> 16);
        // The low bits stand for a chip revision. The default reads back as 0x67C9DC03, so the
        // driver must compare the identifier without them.
        phy[3] = static_cast<u16>(phyId) | 0x3;
        phy[1] = 0x796D;  // auto-negotiation complete, link
        regs[kI225Status] = kI225StatusLinkUp | kI225StatusMasterEnable;
        // Low byte first: 78 56 34 12, followed by BC 9A from the next register, whose top bit
        // marks the address as valid.
        regs[kI225Ral0] = 0x12345678;
        regs[kI225Rah0] = 0x80009ABC;
        regs[kI225Eec] = kI225EecAutoRead;
        sim().onMmio(
            kBase, 0x10000, [this](u64 a, u8) -> u64 { return read(static_cast<u32>(a - kBase)); },
            [this](u64 a, u8, u64 v) { write(static_cast<u32>(a - kBase), static_cast<u32>(v)); });
    }
    u32 read(u32 r) {
        // Added on each read and not stored, so nothing the driver writes can take the PHY from
        // the firmware.
        if (r == kI225SwFwSync) return reg(r) | (fwOwnsPhy ? kI225SwFwPhyFw : 0);
        return reg(r);
    }
    void write(u32 r, u32 v) {
        // The status bit drops as soon as the stop is requested, which ends the driver's wait for
        // it.
        if (r == kI225Ctrl && (v & kI225CtrlMasterDisable) != 0) regs[kI225Status] &= ~kI225StatusMasterEnable;
        if (r == kI225Mdic) {
            // Stores the register itself, with the ready bit and the result. Falling through would
            // overwrite both with the raw command.
            mdic(v);
            return;
        }
        regs[r] = v;
        // Comes after the store, because transmit() reads the new tail to know where to stop.
        if (r == kI225Tdt && txAlive) transmit();
    }
    void mdic(u32 v) {
        const u32 r = (v >> kI225MdicRegShift) & 0x1F;
        u32 out = v | kI225MdicReady;
        if (v & kI225MdicOpWrite) {
            const u16 value = static_cast<u16>(v);
            phyWrites.push_back({r, value});
            // Register 13 chooses the device and what register 14 means next: without the data
            // flag it takes a register number, with it the value.
            if (r == kI225PhyMmdControl) {
                mmdDevice = value & 0x1F;
                mmdData = (value & kI225MmdData) != 0;
            } else if (r == kI225PhyMmdData && !mmdData) {
                mmdRegister = value;
            } else if (r == kI225PhyMmdData) {
                mmd[static_cast<u32>(mmdDevice) << 16 | mmdRegister] = value;
            } else {
                phy[r] = value;
            }
        } else {
            // In data mode a read of register 14 comes from the selected MMD register. These reads
            // are not logged in phyWrites.
            const u16 value = r == kI225PhyMmdData && mmdData ? mmd[static_cast<u32>(mmdDevice) << 16 | mmdRegister]
                                                              : phy[r];
            out = (out & ~0xFFFFu) | value;
        }
        regs[kI225Mdic] = out;
    }
    void transmit() {
        const u64 ring = reg(kI225Tdbal);
        // Head equal to tail means that nothing is queued. The index wraps after 8 descriptors.
        for (u32 head = reg(kI225Tdh); head != reg(kI225Tdt); head = (head + 1) % 8) {
            const u64 d = ring + head * 16;
            std::string frame(hwPhysRead32(d + 8) & 0xFFFF, '\0');
            sim().readBytes(hwPhysRead64(d), frame.data(), frame.size());
            sent.push_back(frame);
            hwPhysWrite32(d + 12, kI225TxDone);
            regs[kI225Tdh] = (head + 1) % 8;
        }
    }
    // The controller writes the descriptor back over the buffer address.
    void receive(u32 n, const std::string& frame, u32 errors = 0) {
        const u64 d = reg(kI225Rdbal) + n * 16;
        // Must come before the next line, which destroys the buffer address this write needs.
        sim().writeBytes(hwPhysRead64(d), frame.data(), frame.size());
        // Any value that is not the buffer will do: a driver that does not restore the address is
        // found out.
        hwPhysWrite64(d, 0x1234);
        hwPhysWrite32(d + 8, kI225RxDone | kI225RxEndOfPacket | errors);
        hwPhysWrite16(d + 12, static_cast<u16>(frame.size()));
    }
};

class I225Test : public ::testing::Test {
protected:
    I225Model card;
    u8 mac[6] = {};
    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(1000);
        sim().tscStep = 50;
        card = I225Model{};
    }
    void TearDown() override { cpuSetTscFrequency(0); }
    void open(u32 phyId = 0x67C9DC00) {
        // Set before attach(), which copies the identifier into PHY registers 2 and 3.
        card.phyId = phyId;
        card.attach();
        ASSERT_TRUE(intel15f2InitRings(kArea, 0x20000));
        ASSERT_TRUE(intel15f2Open(kBase, mac, 100, 0x15F3));
    }
};

TEST_F(I225Test, LayoutNeedsItsWholeArea) {
    EXPECT_FALSE(intel15f2InitRings(kArea, 28 * 1024));
    // Exactly the size needed is accepted. One byte of misalignment, below, is enough to make the
    // same size fail.
    EXPECT_TRUE(intel15f2InitRings(kArea, kI225RingBytes + kI225AreaAfterRxRing));
    EXPECT_FALSE(intel15f2InitRings(kArea + 1, kI225RingBytes + kI225AreaAfterRxRing));
}

TEST_F(I225Test, TwoAndAHalfGigabitPhyGetsItsMmdBitThroughRegisters13And14) {
    open();
    EXPECT_EQ(card.mmd[0x70020] & kI225Mmd2500Advertise, kI225Mmd2500Advertise);
    std::vector<std::pair<u32, u16>> window;
    // Keeps only the writes to the window registers, in order.
    for (auto& w : card.phyWrites)
        if (w.first == 13 || w.first == 14) window.push_back(w);
    // The read of the register, then its write with the bit.
    ASSERT_EQ(window.size(), 9u);
    // Select device 7, name register 0x20, switch to data, write the bit, close the window. The
    // read before it leaves four entries, because fetching register 14 is not a write.
    const std::vector<std::pair<u32, u16>> write = {{13, 7}, {14, 0x20}, {13, 0x4007}, {14, 0x80}, {13, 0}};
    const std::vector<std::pair<u32, u16>> tail(window.begin() + 4, window.end());
    EXPECT_EQ(tail, write);
    // All 10 and 100 Mbit/s modes and both pause bits. The 100 passed to the open does not narrow
    // them.
    EXPECT_EQ(card.phy[4] & 0xDE0, 0xDE0);
    // Gigabit is offered in full duplex only.
    EXPECT_EQ(card.phy[9] & 0x300, 0x200);
    // Auto-negotiation on and restarted, without which the new advertisements would not take
    // effect.
    EXPECT_EQ(card.phy[0] & 0x1200, 0x1200);
    EXPECT_NE(card.reg(kI225LinkCtrl) & 0x20, 0u);
    EXPECT_EQ(mac[0], 0x78);
    EXPECT_EQ(mac[5], 0x9A);
    EXPECT_EQ(card.reg(kI225Rdt), 7u);
    EXPECT_EQ(card.reg(kI225Rdbal), intel15f2RxRing());
    EXPECT_EQ(card.reg(kI225Swsm) & 3, 0u);  // semaphores given back
    EXPECT_EQ(card.reg(kI225SwFwSync) & kI225SwFwPhySw, 0u);
}

TEST_F(I225Test, OtherPhyGetsOnlyRegisters4_9And0) {
    open(0x01410CC0);
    std::vector<u32> regs;
    for (auto& w : card.phyWrites) regs.push_back(w.first);
    // The order is part of the check: register 0 restarts the negotiation, so 4 and 9 must be set
    // before it.
    EXPECT_EQ(regs, (std::vector<u32>{4, 9, 0}));
}

TEST_F(I225Test, PhyHeldByTheFirmwareEndsThePhySetUpNotTheOpen) {
    card.fwOwnsPhy = true;
    open();
    EXPECT_TRUE(card.phyWrites.empty());
    // No value is stored when the semaphore cannot be had, so the null pointer is not touched.
    EXPECT_EQ(intel15f2MdiRead(2, nullptr), -1);
}

TEST_F(I225Test, SendWaitsForTheFilledDescriptorAndTimesOut) {
    open();
    const std::string frame(60, 'x');
    ASSERT_EQ(intel15f2Send(frame.data(), 60), kNicSendOk);
    ASSERT_EQ(card.sent.size(), 1u);
    EXPECT_EQ(hwPhysRead32(kArea + 8), 60u | kI225TxCommand);
    EXPECT_EQ(intel15f2Send(frame.data(), 1523), kNicSendRefused);
    card.txAlive = false;
    EXPECT_EQ(intel15f2Send(frame.data(), 60), kNicSendTimeout);
    // One successful send and one timed out make 2. The refused frame in between used no
    // descriptor.
    EXPECT_EQ(card.reg(kI225Tdt), 2u);  // the index moved on all the same
}

TEST_F(I225Test, ReceiveRearmsEveryDescriptorWithItsBuffer) {
    open();
    u8 buffer[1518];
    EXPECT_EQ(intel15f2RxPoll(buffer, sizeof buffer), 0u);
    card.receive(0, std::string(64, 'A'));
    // The error bits alone make this frame bad. Its length would fit.
    card.receive(1, std::string(64, 'B'), 0x01000000);
    card.receive(2, std::string(1600, 'C'));
    card.receive(3, std::string(80, 'D'));
    const u64 ring = intel15f2RxRing();
    EXPECT_EQ(intel15f2RxPoll(buffer, sizeof buffer), 64u);
    EXPECT_EQ(buffer[0], 'A');
    // The card had replaced the address with 0x1234. Left like that, the next frame would be
    // written there.
    EXPECT_EQ(hwPhysRead64(ring), ring + kI225RxBuffers);
    // The done bit must be gone too, or the old frame would be taken again on the next round.
    EXPECT_EQ(hwPhysRead32(ring + 8), 0u);
    EXPECT_EQ(intel15f2RxPoll(buffer, sizeof buffer), 0u);
    // A frame that is dropped needs the same repair as one that is delivered.
    EXPECT_EQ(hwPhysRead64(ring + 16), ring + kI225RxBuffers + kI225RxSlot);
    EXPECT_EQ(intel15f2RxPoll(buffer, sizeof buffer), 0u);
    EXPECT_EQ(intel15f2RxPoll(buffer, sizeof buffer), 80u);
    EXPECT_EQ(buffer[79], 'D');
    EXPECT_EQ(card.reg(kI225Rdt), 3u);
}

}  // namespace
