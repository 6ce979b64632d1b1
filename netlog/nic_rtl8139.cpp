// The RTL8139 driver. The reset, the wait for a free transmit slot and the
// wait for the transmission are bounded; a received entry is checked
// against the ring before anything is copied.
#include "netlog/nic_rtl8139.h"

#include "kernel/delay.h"
#include "kernel/hw.h"

namespace {

// Each count bounds a poll loop that pauses between tries, so tries times pause is the time limit.
constexpr u32 kResetTries = 1000;  // 10 ms in steps of 10 us
// In pauses of kPollWaitUs, 30001 tries are about 3 s for auto-negotiation, 50001 about 5 s for
// the link, and 20001 about 2 s for each of the two transmit waits.
constexpr u32 kAutoNegTries = 30001;
constexpr u32 kLinkTries = 50001;
constexpr u32 kTxSlotTries = 20001;
constexpr u32 kTxDoneTries = 20001;
constexpr u32 kPollWaitUs = 100;

struct RingChoice {
    u32 bytes;
    // The ring size plus 15, tested with a strict comparison: 8207 demands at least 8208 bytes, 16
    // more than the 8192 of the ring.
    u32 needed;  // more than this after the transmit slots
    u32 rxConfig;
};
// Largest first, because rtl8139Init takes the first row that fits. The rxConfig values differ
// only in bits 11 and 12, which step with the ring size, so bytes and rxConfig of a row must
// change together.
constexpr RingChoice kRings[] = {{0x10000, 65551, 0x181A},
                                 {0x8000, 32783, 0x101A},
                                 {0x4000, 16399, 0x081A},
                                 {0x2000, 8207, 0x001A}};

struct State {
    // 0 until rtl8139Open stores the base; send, poll and the link query test it before touching a
    // port.
    u16 io = 0;
    u64 tx = 0;
    // Slot the next send uses, 0 to 3; it has to stay in step with the chip, which takes the slots
    // in turn.
    u32 txIndex = 0;
    u64 ring = 0;
    u32 ringSize = 0;
    u32 rxConfig = 0;
};
State st;

u8 in8(u16 reg) { return hwIn8(static_cast<u16>(st.io + reg)); }
u16 in16(u16 reg) { return hwIn16(static_cast<u16>(st.io + reg)); }
u32 in32(u16 reg) { return hwIn32(static_cast<u16>(st.io + reg)); }
void out8(u16 reg, u8 v) { hwOut8(static_cast<u16>(st.io + reg), v); }
void out16(u16 reg, u16 v) { hwOut16(static_cast<u16>(st.io + reg), v); }
void out32(u16 reg, u32 v) { hwOut32(static_cast<u16>(st.io + reg), v); }

// Used for a requested speed of 10 and as the fallback when auto-negotiation does not finish. The
// mask is applied to what the register reads back after the zero write.
void force10Half() {
    out16(kRtlBasicControl, 0);
    out16(kRtlBasicControl, static_cast<u16>(in16(kRtlBasicControl) & kRtlBmcr10HalfMask));
}

u16 txStatusPort(u32 i) { return static_cast<u16>(kRtlTxStatus + 4 * i); }

}  // namespace

// The chip clears the reset bit itself when it is done. st.io must already hold the base.
bool rtl8139Reset() {
    out8(kRtlCommand, kRtlCmdReset);
    for (u32 i = 0; i < kResetTries; ++i) {
        if ((in8(kRtlCommand) & kRtlCmdReset) == 0) return true;
        delayUs(10);
    }
    return false;
}

// Any speed other than 10 means auto-negotiation. The result depends only on the media status:
// false when no link shows within about 5 s.
bool rtl8139LinkSetup(u32 speed) {
    if (speed == 10) {
        force10Half();
    } else {
        out16(kRtlAdvertise, kRtlAdvertiseAll);
        bool done = false;
        for (u32 i = 0; i < kAutoNegTries && !done; ++i) {
            done = (in16(kRtlBasicStatus) & kRtlBmsrAutoNegDone) != 0;
            if (!done) delayUs(kPollWaitUs);
        }
        if (!done) force10Half();
    }
    bool up = false;
    for (u32 i = 0; i < kLinkTries && !up; ++i) {
        up = (in8(kRtlMediaStatus) & kRtlMediaLinkFail) == 0;
        if (!up) delayUs(kPollWaitUs);
    }
    if (!up) return false;
    if ((in16(kRtlBasicStatus) & kRtlBmsrLink) != 0) {
        const u16 common = static_cast<u16>(in16(kRtlAdvertise) & in16(kRtlPartner));
        u16 bmcr = in16(kRtlBasicControl);
        if (common & (kRtlAbility100T4 | kRtlAbility100Half)) {
            bmcr = static_cast<u16>((bmcr | kRtlBmcrSpeed100) & ~kRtlBmcrFullDuplex);
        } else if (common & kRtlAbility100Full) {
            bmcr = static_cast<u16>(bmcr | kRtlBmcrSpeed100 | kRtlBmcrFullDuplex);
        } else if (common & kRtlAbility10Full) {
            bmcr = static_cast<u16>((bmcr & ~kRtlBmcrSpeed100) | kRtlBmcrFullDuplex);
        } else {
            bmcr = static_cast<u16>(bmcr & ~(kRtlBmcrSpeed100 | kRtlBmcrFullDuplex));
        }
        out16(kRtlBasicControl, bmcr);
    }
    return true;
}

// Splits the area into the transmit slots and the ring behind them, without touching the chip. The
// state is written only on success, so a refused area leaves an earlier layout in place.
bool rtl8139Init(u64 area, u32 size) {
    // Rounds up to a multiple of 4: an area at 0x1001 starts at 0x1004 and loses 3 bytes.
    const u64 start = (area + 3) & ~3ull;
    const u64 skew = start - area;
    // The tests run in this order so that neither unsigned subtraction can wrap.
    if (size <= skew || size - skew < kRtlTxArea) return false;
    const u32 left = static_cast<u32>(size - skew) - kRtlTxArea;
    for (const RingChoice& c : kRings) {
        // An aligned area of 32768 bytes leaves 26624 after the slots: too little for the first
        // two rows, enough for 16399, so the ring gets 16 KB.
        if (left <= c.needed) continue;
        st.tx = start;
        st.ring = start + kRtlTxArea;
        st.ringSize = c.bytes;
        st.rxConfig = c.rxConfig;
        st.txIndex = 0;
        return true;
    }
    return false;
}

u32 rtl8139RingSize() { return st.ringSize; }

// rtl8139Init must have succeeded first; a ring size of 0 is refused before the chip is reset. The
// last parameter is ignored.
bool rtl8139Open(u64 base, u8* mac, u32 speed, u16) {
    st.io = static_cast<u16>(base);
    if (st.ringSize == 0 || !rtl8139Reset()) return false;
    if (!rtl8139LinkSetup(speed)) return false;
    // The chip accepts its transmit and receive configuration only with both engines enabled, so
    // this comes before those writes.
    out8(kRtlCommand, kRtlCmdTxEnable | kRtlCmdRxEnable);
    const u32 low = in32(kRtlMac);
    const u16 high = in16(kRtlMac + 4);
    // The lowest byte comes first: a low word of 0x44332211 gives 11, 22, 33, 44.
    for (u32 i = 0; i < 4; ++i) mac[i] = static_cast<u8>(low >> (8 * i));
    mac[4] = static_cast<u8>(high);
    mac[5] = static_cast<u8>(high >> 8);
    // The address registers are 32 bits wide, so the area has to lie below 4 GB.
    for (u32 i = 0; i < kRtlTxSlots; ++i)
        out32(static_cast<u16>(kRtlTxAddress + 4 * i), static_cast<u32>(st.tx + i * kRtlTxSlotBytes));
    out32(kRtlTxConfig, kRtlTxConfigValue);
    out32(kRtlMulticast, 0);
    out32(kRtlMulticast + 4, 0);
    // After a reset the chip starts again at slot 0.
    st.txIndex = 0;
    out32(kRtlRxConfig, st.rxConfig);
    out32(kRtlRxStart, static_cast<u32>(st.ring));
    // No interrupt is raised; send and poll read the status register instead.
    out16(kRtlIntMask, 0);
    return true;
}

bool rtl8139LinkUp() { return st.io != 0 && (in8(kRtlMediaStatus) & kRtlMediaLinkFail) == 0; }

// Blocks until the frame is out: up to about 2 s for the slot and 2 s more for the transmission.
u32 rtl8139Send(const void* frame, u32 length) {
    if (st.io == 0 || st.tx == 0 || length > kRtlTxSlotBytes) return kNicSendRefused;
    const u32 i = st.txIndex;
    bool free = false;
    for (u32 n = 0; n < kTxSlotTries && !free; ++n) {
        free = (in32(txStatusPort(i)) & (kRtlTxDone | kRtlTxOwnedByHost)) != 0;
        if (!free) delayUs(kPollWaitUs);
    }
    if (!free) return kNicSendTimeout;
    const u64 buffer = st.tx + i * kRtlTxSlotBytes;
    hwPhysWrite(buffer, frame, length);
    u32 sent = length;
    if (sent < kRtlMinFrame) {
        // Zeros keep bytes of an earlier frame in this slot off the wire. A 42-byte frame gets 18
        // of them.
        hwPhysFill(buffer + sent, 0, kRtlMinFrame - sent);
        sent = kRtlMinFrame;
    }
    // Earlier frames' completions are cleared so that the wait sees this one.
    out16(kRtlIntStatus, kRtlIntTxOk | kRtlIntTxError);
    // This write starts the transmission, so the buffer must be complete. The length is at most
    // 1536, which leaves the owner bit 13 clear and gives the slot to the chip.
    out32(txStatusPort(i), sent);
    // Moves on even if the wait below times out, since the chip already has the slot.
    st.txIndex = (i + 1) % kRtlTxSlots;
    for (u32 n = 0; n < kTxDoneTries; ++n) {
        if ((in16(kRtlIntStatus) & (kRtlIntTxOk | kRtlIntTxError)) != 0) return kNicSendOk;
        delayUs(kPollWaitUs);
    }
    return kNicSendTimeout;
}

u32 rtl8139RxPoll(void* buffer, u32 capacity) {
    if (st.io == 0 || st.ringSize == 0) return 0;
    u8* out = static_cast<u8*>(buffer);
    // At most one pass over the ring: a chip that keeps saying "not empty"
    // cannot hold the caller.
    for (u32 steps = 0; steps < st.ringSize / kRtlEntryHeader; ++steps) {
        if ((in8(kRtlCommand) & kRtlCmdRxEmpty) != 0) break;
        // Undoes the lag of the register: 0xFFF0 plus 16 is 0x10000, which is offset 0 for each
        // ring size.
        const u32 at = (static_cast<u32>(in16(kRtlCapr)) + kRtlCaprLag) % st.ringSize;
        const u32 header = hwPhysRead32(st.ring + at);
        const u16 status = static_cast<u16>(header);
        const u32 entry = header >> 16;
        u32 data = at + kRtlEntryHeader;
        // Entries start on multiples of 4, so a header never straddles the end, but its data can
        // begin exactly there.
        if (data >= st.ringSize) data = 0;
        // An entry longer than the ring is not the chip's: leave the ring
        // alone rather than copy from past its end.
        if (entry < kRtlCrcBytes || entry > st.ringSize) break;
        const u32 length = entry - kRtlCrcBytes;
        const bool take = (status & kRtlRxOk) != 0 && length <= capacity;
        if (take) {
            // Splits a frame that wraps: with a ring of 8192, data at 8000 and 500 bytes, 192 come
            // from the end and 308 from the start.
            const u32 first = length < st.ringSize - data ? length : st.ringSize - data;
            hwPhysRead(st.ring + data, out, first);
            if (first < length) hwPhysRead(st.ring, out + first, length - first);
        }
        // Entries are padded to 4 bytes, CRC included: 65 advances by 68. The rounded entry is no
        // longer than the ring, so one subtraction is enough.
        u32 next = data + ((entry + 3) & ~3u);
        if (next >= st.ringSize) next -= st.ringSize;
        // Frees the entry for the chip, so it must follow the copy. An offset of 0 is stored as
        // 0xFFF0.
        out16(kRtlCapr, static_cast<u16>(next - kRtlCaprLag));
        // A bad or oversized frame is dropped and the loop goes on to the next entry.
        if (take && length != 0) return length;
        if (take) break;
    }
    out16(kRtlIntStatus, kRtlIntAll);
    return 0;
}

// Filled by position, so the order must match the fields of NicDriverOps.
const NicDriverOps kRtl8139Ops = {rtl8139Init, rtl8139Open, rtl8139Send, rtl8139RxPoll, rtl8139LinkUp};
