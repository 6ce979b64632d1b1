// The RTL8168/8169 driver. Every poll of the chip is bounded, the PHY read
// too; a chip that keeps a transmit descriptor costs a send 50 ms.
#include "netlog/nic_rtl8168.h"

#include "kernel/delay.h"
#include "kernel/hw.h"

namespace {

// With pauses of 100 us, a PHY access gives up after about 200 ms.
constexpr u32 kPhyWriteTries = 2001;
constexpr u32 kPhyReadTries = 2001;
constexpr u32 kPhyWaitUs = 100;
// In pauses of 10 us: about 10 ms each for the stop and the reset. The PHY reset is polled every 1
// ms, the link every 100 us.
constexpr u32 kStopTries = 1001;
constexpr u32 kResetTries = 1001;
constexpr u32 kPhyResetTries = 101;
constexpr u32 kLinkTries = 1000000;
constexpr u32 kTxFreeTries = 5001;
constexpr u32 kTxDoneTries = 5000;
constexpr u16 kPhyControl = 0;
constexpr u16 kPhyControlReset = 1u << 15;
constexpr u16 kPhyAdvertise = 4;
constexpr u16 kPhyAdvertiseAll = 0x5E0;
constexpr u16 kPhyAutoNegRestart = 0x1200;
constexpr u16 kPhyPage = 31;
constexpr u16 kPhyTuning = 16;
constexpr u16 kPhyTuningValue = 0xF41B;
constexpr u16 kPhyReg11 = 11;
// Clears bits 5 and 6 of the register.
constexpr u16 kCPlusKeepMask = 0xFF9F;
constexpr u16 kCPlusSet = 0x81;
constexpr u16 kCPlusVersion04 = 0x4008;
constexpr u16 kRxMaxSize = 0x600;
constexpr u16 kRxMaxSize04 = 0x800;
constexpr u8 kMaxTxSize = 0x3F;
constexpr u32 kRxConfigKeepMask = ~0x3Fu;
constexpr u32 kRxConfigValue = 0xE70E;
constexpr u32 kRxConfig2E = 0xC70E;
constexpr u32 kTxConfigValue = 0x3000700;
constexpr u32 kTxConfig2E = 0x3000780;
constexpr u16 kMultiIntKeep = 0xF000;
constexpr u16 kIntMaskKeep = 0x3E00;

struct State {
    u16 io = 0;
    // One of the four listed versions, or 0 for any other chip.
    u8 version = 0;
    u32 txIndex = 0;
    u32 rxIndex = 0;
    u64 txRing = 0;
    u64 rxRing = 0;
};
State st;

u8 in8(u16 r) { return hwIn8(static_cast<u16>(st.io + r)); }
u16 in16(u16 r) { return hwIn16(static_cast<u16>(st.io + r)); }
u32 in32(u16 r) { return hwIn32(static_cast<u16>(st.io + r)); }
void out8(u16 r, u8 v) { hwOut8(static_cast<u16>(st.io + r), v); }
void out16(u16 r, u16 v) { hwOut16(static_cast<u16>(st.io + r), v); }
void out32(u16 r, u32 v) { hwOut32(static_cast<u16>(st.io + r), v); }

u64 txDesc(u32 i) { return st.txRing + static_cast<u64>(i) * sizeof(R8168Desc); }
u64 rxDesc(u32 i) { return st.rxRing + static_cast<u64>(i) * sizeof(R8168Desc); }
// Both buffer blocks are addressed from the receive ring, the transmit buffers too.
u64 txBuffer(u32 i) { return st.rxRing + kR8168TxBuffers + static_cast<u64>(i) * kR8168Buffer; }
u64 rxBuffer(u32 i) { return st.rxRing + kR8168RxBuffers + static_cast<u64>(i) * kR8168Buffer; }
// The chip returns to entry 0 after the descriptor with this flag. Each write of a control word
// replaces all its flags, so each one must add it again.
u32 endOfRing(u32 i) { return i == kR8168Entries - 1 ? kR8168EndOfRing : 0; }

// The control word goes last because its owner bit hands the descriptor to the chip.
void armRx(u32 i) {
    hwPhysWrite32(rxDesc(i) + offsetof(R8168Desc, reserved), 0);
    hwPhysWrite32(rxDesc(i), kR8168RxArm | endOfRing(i));
}

bool ownedByChip(u64 d) { return (hwPhysRead32(d) & kR8168Owned) != 0; }

// Gives 0 when the read times out, so a caller that sets bits in the value then writes only those
// bits.
u16 phyValue(u32 reg) {
    u16 v = 0;
    rtl8168PhyRead(reg, &v);
    return v;
}

}  // namespace

// The flag is written as 1 and the chip clears it when the write is done. Register 31 with value 1
// goes out as 0x801F0001.
bool rtl8168PhyWrite(u32 reg, u16 value) {
    out32(kR8168PhyAccess, kR8168PhyFlag | reg << kR8168PhyRegShift | value);
    for (u32 i = 0; i < kPhyWriteTries; ++i) {
        delayUs(kPhyWaitUs);
        if ((in32(kR8168PhyAccess) & kR8168PhyFlag) == 0) return true;
    }
    return false;
}

// The flag works the other way round here: written as 0, set by the chip once the data is there.
// On a timeout *value is left alone.
bool rtl8168PhyRead(u32 reg, u16* value) {
    out32(kR8168PhyAccess, reg << kR8168PhyRegShift);
    for (u32 i = 0; i < kPhyReadTries; ++i) {
        delayUs(kPhyWaitUs);
        const u32 v = in32(kR8168PhyAccess);
        if ((v & kR8168PhyFlag) != 0) {
            *value = static_cast<u16>(v);
            return true;
        }
    }
    return false;
}

// Lays out the transmit ring, the receive ring 256 bytes later, then the transmit and receive
// buffers. The state changes only if everything fits.
bool rtl8168InitRings(u64 area, u32 size) {
    if (size <= kR8168AreaMinimum) return false;
    // Rounds up to 256: an area at 0x1010 starts at 0x1100.
    const u64 tx = (area + kR8168RingAlign - 1) & ~static_cast<u64>(kR8168RingAlign - 1);
    // From the aligned start the layout takes 256 + 13952 + 8 * 1536 = 26496 bytes, so passing the
    // first size test is not enough.
    const u64 end = tx + kR8168RingAlign + kR8168RxBuffers + kR8168Entries * kR8168Buffer;
    if (end > area + size) return false;
    st.txRing = tx;
    st.rxRing = tx + kR8168RingAlign;
    // Zeroed transmit descriptors are not owned by the chip, so the first sends find them free.
    hwPhysFill(st.txRing, 0, 2 * kR8168RingAlign);
    for (u32 i = 0; i < kR8168Entries; ++i) {
        // Buffer addresses are written only here; sends and polls rewrite the control words and
        // reuse them. They must be in place before armRx gives an entry away.
        hwPhysWrite64(txDesc(i) + offsetof(R8168Desc, buffer), txBuffer(i));
        hwPhysWrite64(rxDesc(i) + offsetof(R8168Desc, buffer), rxBuffer(i));
        armRx(i);
    }
    st.txIndex = st.rxIndex = 0;
    return true;
}

// Run rtl8168InitRings first, since the ring addresses are programmed from its state. Speed and
// device id are ignored, and a link that stays down does not fail the open.
bool rtl8168Open(u64 base, u8* mac, u32, u16) {
    st.io = static_cast<u16>(base);
    const u32 txConfig = in32(kR8168TxConfig);
    // Moves bit 23 to bit 25 beside the masked bits, then keeps the top byte: 0x2C800000 becomes
    // 0x2C000000 + 0x02000000, version 0x2E.
    const u8 version = static_cast<u8>(((txConfig & kR8168VersionMask) + (txConfig & kR8168VersionLowBit) * 4) >> 24);
    bool resetNow = true;
    // This version is asked to stop first, and is reset only if it reports that it has stopped.
    if (version == kR8168Version2E) {
        out8(kR8168Command, kR8168CmdStopRequest);
        delayUs(10);
        resetNow = false;
        for (u32 i = 0; i < kStopTries && !resetNow; ++i) {
            resetNow = (in32(kR8168TxConfig) & kR8168TxConfigStopDone) != 0;
            if (!resetNow) delayUs(10);
        }
    }
    st.version = (version == kR8168Version04 || version == kR8168Version2E || version == kR8168Version38 ||
                  version == kR8168Version3E)
                     ? version
                     : 0;
    if (resetNow) {
        out8(kR8168Command, kR8168CmdReset);
        delayUs(10);
        bool done = false;
        for (u32 i = 0; i < kResetTries && !done; ++i) {
            done = (in8(kR8168Command) & kR8168CmdReset) == 0;
            if (!done) delayUs(10);
        }
        if (done) out16(kR8168IntStatus, kR8168IntAll);
    }
    for (u32 i = 0; i < 6; ++i) mac[i] = in8(static_cast<u16>(kR8168Mac + i));

    // The configuration registers take writes only while unlocked.
    out8(kR8168ConfigLock, kR8168Unlock);
    out8(kR8168Config1, static_cast<u8>(in8(kR8168Config1) | 1));
    out8(kR8168Config5, static_cast<u8>(in8(kR8168Config5) & 1));
    out8(kR8168ConfigLock, kR8168Lock);
    if (st.version == kR8168Version04) {
        out8(kR8168Port82, 1);
        rtl8168PhyWrite(kPhyReg11, 0);
    }
    rtl8168PhyWrite(kPhyControl, static_cast<u16>(phyValue(kPhyControl) | kPhyControlReset));
    // The PHY clears the reset bit itself. After about 101 ms the setup goes on regardless.
    for (u32 i = 0; i < kPhyResetTries; ++i) {
        delayMs(1);
        if ((phyValue(kPhyControl) & kPhyControlReset) == 0) break;
    }
    // Register 31 selects the PHY page. The tuning register is written on page 1, and page 0 must
    // be back before registers 4 and 0 are used.
    rtl8168PhyWrite(kPhyPage, 1);
    rtl8168PhyWrite(kPhyTuning, kPhyTuningValue);
    rtl8168PhyWrite(kPhyPage, 0);
    // The abilities must be in place before the restart below negotiates with them.
    rtl8168PhyWrite(kPhyAdvertise, static_cast<u16>(phyValue(kPhyAdvertise) | kPhyAdvertiseAll));
    rtl8168PhyWrite(kPhyControl, static_cast<u16>(phyValue(kPhyControl) | kPhyAutoNegRestart));
    // Without a link this holds the caller for about 100 s.
    for (u32 i = 0; i < kLinkTries && (in8(kR8168PhyStatus) & kR8168PhyLink) == 0; ++i) delayUs(100);

    out8(kR8168ConfigLock, kR8168Unlock);
    out8(kR8168MaxTxSize, kMaxTxSize);
    out16(kR8168RxMaxSize, kRxMaxSize);
    u16 cplus = static_cast<u16>((in16(kR8168CPlusCommand) | kCPlusSet) & kCPlusKeepMask);
    if (st.version == kR8168Version04) cplus = static_cast<u16>(cplus + kCPlusVersion04);
    out16(kR8168CPlusCommand, cplus);
    // The high halves are written as 0, so the rings must lie below 4 GB.
    out32(kR8168TxRingLow, static_cast<u32>(st.txRing));
    out32(kR8168TxRingHigh, 0);
    out32(kR8168RxRingLow, static_cast<u32>(st.rxRing));
    out32(kR8168RxRingHigh, 0);
    // All ones let every multicast hash through.
    out32(kR8168Multicast, 0xFFFFFFFFu);
    out32(kR8168Multicast + 4, 0xFFFFFFFFu);
    // Version 04 gets its engines enabled before the configuration writes, the others only after
    // them.
    if (st.version == kR8168Version04) {
        out8(kR8168Command, kR8168CmdTxRxEnable);
        out16(kR8168RxMaxSize, kRxMaxSize04);
        out32(kR8168RxConfig, (in32(kR8168RxConfig) & kRxConfigKeepMask) | kRxConfigValue);
        out32(kR8168TxConfig, kTxConfigValue);
    } else if (st.version == kR8168Version2E) {
        out32(kR8168RxConfig, kRxConfig2E);
        out32(kR8168TxConfig, kTxConfig2E);
    } else {
        out32(kR8168RxConfig, (in32(kR8168RxConfig) & kRxConfigKeepMask) | kRxConfigValue);
        out32(kR8168TxConfig, kTxConfigValue);
    }
    out32(kR8168Missed, 0);
    out8(kR8168Command, kR8168CmdTxRxEnable);
    out8(kR8168ConfigLock, kR8168Lock);
    out16(kR8168MultiIntSelect, static_cast<u16>(in16(kR8168MultiIntSelect) & kMultiIntKeep));
    // Keeps at most bits 9 to 13 of the interrupt mask; the driver polls the status itself.
    out16(kR8168IntMask, static_cast<u16>(in16(kR8168IntMask) & kIntMaskKeep));
    return true;
}

bool rtl8168LinkUp() { return st.io != 0 && (in8(kR8168PhyStatus) & kR8168PhyLink) != 0; }

// Frames of 1536 bytes or more are refused. The call blocks until the chip gives the descriptor
// back or the wait runs out.
u32 rtl8168Send(const void* frame, u32 length) {
    if (st.io == 0 || st.txRing == 0 || length >= kR8168Buffer) return kNicSendRefused;
    const u32 i = st.txIndex;
    const u64 d = txDesc(i);
    bool free = false;
    for (u32 n = 0; n < kTxFreeTries && !free; ++n) {
        free = !ownedByChip(d);
        if (!free) delayUs(10);
    }
    if (!free) return kNicSendTimeout;
    hwPhysWrite(txBuffer(i), frame, length);
    u32 sent = length;
    if (sent < kR8168MinFrame) {
        // Padding with zeros keeps bytes of an earlier frame from being sent.
        hwPhysFill(txBuffer(i) + sent, 0, kR8168MinFrame - sent);
        sent = kR8168MinFrame;
    }
    // Descriptors are written through the seam, uncached as far as the
    // chip is concerned: nothing to flush.
    hwPhysWrite32(d, sent | kR8168Owned | kR8168FirstSegment | kR8168LastSegment | endOfRing(i));
    // Tells the chip to look at the ring; the descriptor must be complete by now.
    out8(kR8168TxPoll, kR8168TxPollNormal);
    // Advances even when the wait below fails: the descriptor is the chip's, and a later send to
    // it waits for its release.
    st.txIndex = (i + 1) % kR8168Entries;
    for (u32 n = 0; n < kTxDoneTries; ++n) {
        if (!ownedByChip(d)) return kNicSendOk;
        delayUs(10);
    }
    return kNicSendTimeout;
}

// Handles at most one descriptor per call. A return of 0 can also mean that a frame was dropped.
u32 rtl8168RxPoll(void* buffer, u32 capacity) {
    if (st.io == 0 || st.rxRing == 0) return 0;
    const u16 status = in16(kR8168IntStatus);
    if ((status & kR8168IntRxOk) == 0) {
        out16(kR8168IntStatus, static_cast<u16>(status & kR8168IntAckMask));
        return 0;
    }
    const u32 i = st.rxIndex;
    const u64 d = rxDesc(i);
    const u32 control = hwPhysRead32(d);
    if ((control & kR8168Owned) != 0) {
        // The mask leaves out the receive bit, so it stays set and later polls go by the owner
        // bit.
        out16(kR8168IntStatus, static_cast<u16>(in16(kR8168IntStatus) & kR8168IntAckMask));
        return 0;
    }
    u32 length = 0;
    if ((control & kR8168RxError) == 0 && (control & kR8168LastSegment) != 0) {
        const u32 withCrc = control & kR8168RxLengthMask;
        // The length includes the CRC: 64 gives a frame of 60, and anything below 4 gives 0.
        const u32 frame = withCrc >= kR8168CrcBytes ? withCrc - kR8168CrcBytes : 0;
        // The length field can say up to 16383, so it is held against the caller's buffer and the
        // receive buffer.
        if (frame <= capacity && frame <= kR8168Buffer) {
            hwPhysRead(rxBuffer(i), buffer, frame);
            length = frame;
        }
    }
    // Dropped frames are rearmed too, or the ring would stall at this entry. This must follow the
    // copy, as the chip may then overwrite the buffer.
    armRx(i);
    st.rxIndex = (i + 1) % kR8168Entries;
    return length;
}

u8 rtl8168Version() { return st.version; }
u64 rtl8168TxRing() { return st.txRing; }
u64 rtl8168RxRing() { return st.rxRing; }

// Filled by position, so the order must match the fields of NicDriverOps.
const NicDriverOps kRtl8168Ops = {rtl8168InitRings, rtl8168Open, rtl8168Send, rtl8168RxPoll, rtl8168LinkUp};
