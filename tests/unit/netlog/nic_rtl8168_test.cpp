// The RTL8168/8169 driver against a scripted chip (no emulator models it):
// the layout, the open sequence per chip version, the PHY port, the
// transmit ring with padding and wrap, a chip that keeps its descriptor,
// and received frames that are good, bad or too long.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "netlog/nic_rtl8168.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

// Drives the RTL8168 driver through simulated I/O ports into a register model, then checks the
// registers it leaves and the descriptors in simulated memory. Port accesses land in the model's
// read and write; a write to the transmit poll register makes the model walk the ring before that
// write returns. For reception a test writes a frame into a descriptor's buffer and then polls the
// driver. The model finds both rings through registers that opening programs, so sending and
// receiving need an opened driver.
constexpr u16 kIo = 0xD000;
constexpr u64 kArea = 0x200010;  // rounded up to the next 256 bytes

struct Rtl8168Model {
    u8 r[0x100] = {};
    std::map<u32, u16> phy;
    std::vector<std::pair<u32, u16>> phyWrites;
    std::vector<std::pair<u16, u32>> writes;
    std::vector<std::string> sent;
    bool txAlive = true;
    bool phyStuck = false;
    // The chip's own ring position, kept between polls. It has to advance in step with the
    // driver's, or a filled descriptor would sit where the model does not look.
    u32 txHead = 0;

    u32 get(u16 at, u8 w) const {
        u32 v = 0;
        for (u32 i = 0; i < w; ++i) v |= static_cast<u32>(r[(at + i) & 0xFF]) << (8 * i);
        return v;
    }
    void put(u16 at, u8 w, u32 v) {
        for (u32 i = 0; i < w; ++i) r[(at + i) & 0xFF] = static_cast<u8>(v >> (8 * i));
    }
    u32 lastWrite(u16 at) const {
        // A register without any logged write gives this pattern, so a missing write fails a
        // comparison instead of passing as zero.
        u32 v = 0xDEADBEEF;
        for (auto& w : writes)
            if (w.first == at) v = w.second;
        return v;
    }
    // Seeds what the driver reads while opening: the MAC at offsets 0 to 5, the chip's
    // identification and a link that is up. The port handlers capture this, so the model must keep
    // its address while they are installed.
    void attach(u32 txConfig) {
        const u8 mac[6] = {0x00, 0xE0, 0x4C, 0x68, 0x00, 0x01};
        std::memcpy(r, mac, 6);
        put(kR8168TxConfig, 4, txConfig);
        put(kR8168PhyStatus, 1, kR8168PhyLink);
        for (u16 p = 0; p < 0x100; ++p) {
            sim().onPortRead(static_cast<u16>(kIo + p),
                             [this](u16 port, u8 w) { return read(static_cast<u16>(port - kIo), w); });
            sim().onPortWrite(static_cast<u16>(kIo + p),
                              [this](u16 port, u8 w, u32 v) { write(static_cast<u16>(port - kIo), w, v); });
        }
    }
    u32 read(u16 at, u8 w) {
        if (at == kR8168Command) {
            const u32 v = get(at, 1);
            // The read that reports a reset also ends it: the first poll sees the bit set, the
            // next sees it clear.
            put(at, 1, v & ~kR8168CmdReset);
            return v;
        }
        return get(at, w);
    }
    void write(u16 at, u8 w, u32 v) {
        writes.push_back({at, v});
        if (at == kR8168PhyAccess) {
            const u32 reg = (v >> kR8168PhyRegShift) & 0x1F;
            // A PHY write completes when the flag clears, a PHY read when it sets. Storing the
            // command unchanged satisfies neither.
            if (phyStuck) {
                put(at, 4, v);  // the flag never turns
            } else if (v & kR8168PhyFlag) {
                // Bit 15 of PHY register 0 is the self-clearing reset, so the stored value drops
                // it; phyWrites keeps the word as written.
                const u16 value = static_cast<u16>(reg == 0 ? v & ~0x8000u : v);
                phy[reg] = value;
                phyWrites.push_back({reg, static_cast<u16>(v)});
                put(at, 4, v & ~kR8168PhyFlag);
            } else {
                // A read completes with the flag set and the data in the low 16 bits. A register
                // not written before reads as 0, because the map creates it.
                put(at, 4, kR8168PhyFlag | reg << kR8168PhyRegShift | phy[reg]);
            }
            return;
        }
        if (at == kR8168IntStatus) {
            // Writing a 1 acknowledges an interrupt bit: 0x05 written over 0x07 leaves 0x02.
            put(at, 2, get(at, 2) & ~v);
            return;
        }
        put(at, w, v);
        if (at == kR8168TxPoll && txAlive) transmit();
    }
    void transmit() {
        const u64 ring = get(kR8168TxRingLow, 4);
        for (u32 n = 0; n < 8; ++n) {
            const u64 d = ring + txHead * 16;
            const u32 c = hwPhysRead32(d);
            if ((c & kR8168Owned) == 0) break;
            std::string frame(c & 0x3FFF, '\0');
            sim().readBytes(hwPhysRead64(d + 8), frame.data(), frame.size());
            sent.push_back(frame);
            // Only ownership changes here; the length, segment and end-of-ring bits stay as the
            // driver wrote them.
            hwPhysWrite32(d, c & ~kR8168Owned);
            txHead = (txHead + 1) % 8;
        }
    }
    void receive(u32 k, const std::string& frame, u32 flags = kR8168FirstSegment | kR8168LastSegment) {
        const u64 d = get(kR8168RxRingLow, 4) + k * 16;
        sim().writeBytes(hwPhysRead64(d + 8), frame.data(), frame.size());
        // Without the ownership bit the descriptor belongs to the driver. The length counts 4 CRC
        // bytes, so a 64-byte frame is stored as 68, and the end-of-ring bit is carried over so
        // that the last descriptor still wraps.
        hwPhysWrite32(d, flags | static_cast<u32>(frame.size() + 4) | (hwPhysRead32(d) & kR8168EndOfRing));
        put(kR8168IntStatus, 2, get(kR8168IntStatus, 2) | kR8168IntRxOk);
    }
};

class Rtl8168Test : public ::testing::Test {
protected:
    Rtl8168Model chip;
    u8 mac[6] = {};

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cpuSetTscFrequency(1000);
        sim().tscStep = 50;
        // Assigned in place, so the handlers' pointer stays valid when a test calls SetUp again
        // for its next case.
        chip = Rtl8168Model{};
    }
    void TearDown() override { cpuSetTscFrequency(0); }

    void open(u32 txConfig) {
        chip.attach(txConfig);
        ASSERT_TRUE(rtl8168InitRings(kArea, 0x20000));
        ASSERT_TRUE(rtl8168Open(kIo, mac, 100, 0x8168));
    }
};

TEST_F(Rtl8168Test, LayoutArmsEveryReceiveDescriptor) {
    EXPECT_FALSE(rtl8168InitRings(kArea, kR8168AreaMinimum));
    ASSERT_TRUE(rtl8168InitRings(kArea, 0x20000));
    // 0x200010 rounds up to 0x200100. Eight descriptors of 16 bytes end at 0x200180, and the next
    // 256-byte boundary is the receive ring.
    EXPECT_EQ(rtl8168TxRing(), 0x200100u);
    EXPECT_EQ(rtl8168RxRing(), 0x200200u);
    EXPECT_EQ(hwPhysRead32(0x200200), 0x80000600u);
    EXPECT_EQ(hwPhysRead32(0x200200 + 7 * 16), 0xC0000600u);
    // The receive buffers follow the eight transmit buffers: 1664 + 8 * 1536 = 13952.
    EXPECT_EQ(hwPhysRead64(0x200200 + 8), 0x200200u + 13952);
    EXPECT_EQ(hwPhysRead64(0x200100 + 3 * 16 + 8), 0x200200u + 1664 + 3 * 1536);
}

TEST_F(Rtl8168Test, OpenProgramsEachChipVersion) {
    struct Case {
        u32 txConfig;
        // Not simply the top byte of txConfig: 0x2C800000 reports 0x2E, and 0x10000000 reports 0
        // yet still opens.
        u8 version;
        u32 rxConfig, txConfigOut;
        u16 cplusLow;  // C+ command bits beyond the common 0x81
        bool reg11;
    } cases[] = {
        {0x2C800000 | kR8168TxConfigStopDone, 0x2E, 0xC70E, 0x3000780, 0, false},
        {0x04000000, 0x04, 0xE70E, 0x3000700, 0x4008, true},
        {0x38000000, 0x38, 0xE70E, 0x3000700, 0, false},
        {0x10000000, 0, 0xE70E, 0x3000700, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        SetUp();
        open(c.txConfig);
        EXPECT_EQ(rtl8168Version(), c.version);
        EXPECT_EQ(chip.lastWrite(kR8168RxConfig), c.rxConfig);
        EXPECT_EQ(chip.lastWrite(kR8168TxConfig), c.txConfigOut);
        EXPECT_EQ(chip.lastWrite(kR8168CPlusCommand), 0x81u + c.cplusLow);
        bool reg11 = false;
        for (auto& w : chip.phyWrites) reg11 = reg11 || w.first == 11;
        EXPECT_EQ(reg11, c.reg11);
        EXPECT_EQ(chip.get(kR8168TxRingLow, 4), rtl8168TxRing());
        EXPECT_EQ(chip.get(kR8168RxRingLow, 4), rtl8168RxRing());
        EXPECT_EQ(chip.phy[4] & 0x5E0, 0x5E0);
        EXPECT_EQ(chip.phy[16], 0xF41B);
        EXPECT_EQ(chip.get(kR8168Command, 1), kR8168CmdTxRxEnable);
        EXPECT_EQ(chip.get(kR8168ConfigLock, 1), kR8168Lock);
        EXPECT_EQ(mac[2], 0x4C);
    }
}

TEST_F(Rtl8168Test, PhyPortThatNeverAnswersIsBounded) {
    open(0x38000000);  // the driver reaches the chip's ports only once opened
    chip.phyStuck = true;
    u16 v = 0;
    const u64 before = sim().tsc;
    EXPECT_FALSE(rtl8168PhyRead(1, &v));
    EXPECT_FALSE(rtl8168PhyWrite(1, 0));
    EXPECT_LT(sim().tsc - before, 1000000u);
}

TEST_F(Rtl8168Test, SendPadsWrapsTheRingAndTimesOutOnAHeldDescriptor) {
    open(0x38000000);
    const std::string small(20, 's');
    for (u32 i = 0; i < 8; ++i) ASSERT_EQ(rtl8168Send(small.data(), 20), kNicSendOk);
    ASSERT_EQ(chip.sent.size(), 8u);
    EXPECT_EQ(chip.sent[0], small + std::string(40, '\0'));
    EXPECT_EQ(hwPhysRead32(rtl8168TxRing() + 7 * 16), 0x70000000u | 60);  // end of ring, given back
    // 1535 bytes is the longest frame accepted; 1536 is refused below although the buffers lie
    // 1536 bytes apart.
    const std::string big(1535, 'b');
    ASSERT_EQ(rtl8168Send(big.data(), 1535), kNicSendOk);
    EXPECT_EQ(chip.sent.back(), big);  // the ninth send used descriptor 0 again
    EXPECT_EQ(rtl8168Send(big.data(), 1536), kNicSendRefused);
    chip.txAlive = false;
    sim().tscStep = 1;
    const u64 before = sim().tsc;
    EXPECT_EQ(rtl8168Send(small.data(), 20), kNicSendTimeout);
    EXPECT_EQ(rtl8168Send(small.data(), 20), kNicSendTimeout);  // the next slot is free, the chip still silent
    EXPECT_LT(sim().tsc - before, 500000u);
}

TEST_F(Rtl8168Test, ReceiveTakesGoodFramesAndReleasesBadOnes) {
    open(0x38000000);
    u8 buffer[1518];
    EXPECT_EQ(rtl8168RxPoll(buffer, sizeof buffer), 0u);
    chip.receive(0, std::string(64, 'A'));
    chip.receive(1, std::string(70, 'B'), kR8168FirstSegment | kR8168LastSegment | kR8168RxError);
    chip.receive(2, std::string(1530, 'C'));                     // longer than the buffer
    chip.receive(3, std::string(100, 'D'), kR8168FirstSegment);  // no last segment
    chip.receive(4, std::string(90, 'E'));
    EXPECT_EQ(rtl8168RxPoll(buffer, sizeof buffer), 64u);
    EXPECT_EQ(buffer[63], 'A');
    EXPECT_EQ(hwPhysRead32(rtl8168RxRing()), 0x80000600u);  // re-armed
    // Each poll consumes one bad descriptor and returns 0, so the three bad frames take three
    // calls before descriptor 4 is reached.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(rtl8168RxPoll(buffer, sizeof buffer), 0u);
    EXPECT_EQ(rtl8168RxPoll(buffer, sizeof buffer), 90u);
    EXPECT_EQ(buffer[89], 'E');
    EXPECT_EQ(rtl8168RxPoll(buffer, sizeof buffer), 0u);  // descriptor 5 still the chip's
}

}  // namespace
