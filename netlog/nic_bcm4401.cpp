// The Broadcom 10/100 driver. The link wait and the wait on a full ring are
// bounded; a receive header's length is checked against the buffer before
// anything is copied.
#include "netlog/nic_bcm4401.h"

#include "kernel/delay.h"
#include "kernel/hw.h"

namespace {

// Drives the controller by polling. bcm4401InitRings places two rings of eight descriptors and
// their buffers in the DMA area; bcm4401Open then resets the core and points the chip at those
// rings, so it has to come second. Both leave their results in st, which sending, receiving and
// the link query rely on. Ring positions are not kept in memory but read back from the chip's
// pointer registers, as byte offsets of 8 per descriptor.
constexpr u32 kLinkTries = 10;      // seconds
constexpr u32 kRingFullTries = 50;  // 5 ms
constexpr u32 kMdioDone = 1u << 0;
constexpr u32 kMdioRead = 0x60020000;
constexpr u32 kMdioWrite = 0x50020000;
constexpr u32 kMdioPhyShift = 23;
constexpr u32 kMdioRegShift = 18;
constexpr u32 kCamValid = 0x10000;
constexpr u32 kCamWrite = 8;
constexpr u32 kCamBusy = 1u << 31;
constexpr u32 kCamEnable = 1u << 0;
constexpr u32 kCoreRunning = 0x10000;
constexpr u32 kCoreRunningMask = 0x10003;
constexpr u32 kEthDisable = 2;
constexpr u32 kEthEnable = 1u << 0;
constexpr u32 kEthPhyExternal = 8;
constexpr u32 kRxActiveMask = 0xF0000;
constexpr u32 kRxIdle = 1u << 13;
constexpr u32 kDevInternalPhy = 1u << 10;
constexpr u32 kDevPhyReset = 1u << 15;
constexpr u32 kRxConfigPromisc = 1u << 3;  // cleared
constexpr u32 kRxConfigAllMulti = 1u << 1;
constexpr u16 kPhyReset = 0x8000;
constexpr u16 kPhySpeed100 = 1u << 13;
constexpr u16 kPhyLink = 1u << 2;

struct State {
    u64 base = 0;
    u64 area = 0;
    u8 mac[6] = {};
    u32 phy = 0;
    bool open = false;
};
State st;

u32 rd(u32 r) { return hwPhysRead32(st.base + r); }
void wr(u32 r, u32 v) { hwPhysWrite32(st.base + r, v); }
// A write followed by a delay is read back first, so that it reached the core.
void wrSettle(u32 r, u32 v, u32 us) {
    wr(r, v);
    rd(r);
    delayUs(us);
}
u64 txRing() { return st.area; }
u64 rxRing() { return st.area + kBcmRxRingOffset; }
// Buffers are 4 KB each: the transmit buffers fill 0x1000 to 0x8FFF of the area, the receive ring
// sits at 0x9000 and the receive buffers run from 0xA000 to 0x11FFF, hence the 0x12000 bytes
// needed.
u64 txBuffer(u32 i) { return st.area + kBcmBuffer + static_cast<u64>(i) * kBcmBuffer; }
u64 rxBuffer(u32 i) { return st.area + kBcmRxBuffersOffset + static_cast<u64>(i) * kBcmBuffer; }
u32 endOfTable(u32 i) { return i == kBcmEntries - 1 ? kBcmDescEndOfTable : 0; }
u32 busAddress(u64 physical) { return static_cast<u32>(physical + kBcmDmaOffset); }

// The done bit is cleared by writing it before the command starts, so that the wait sees this
// command finish and not an earlier one. After about 1 ms it gives up and leaves *value as it was.
bool mdio(u32 command, u16* value) {
    wr(kBcmMacIntStatus, kMdioDone);
    wr(kBcmMdioData, command);
    if (bcm4401WaitBit(kBcmMacIntStatus, kMdioDone, 100, false) != 0) return false;
    if (value != nullptr) *value = static_cast<u16>(rd(kBcmMdioData));
    return true;
}

}  // namespace

// Waits up to tries times 10 us; 0 is success, -1 a timeout. With several bits in mask, waiting
// for clear needs them all at 0, waiting for set just one of them at 1.
s32 bcm4401WaitBit(u32 reg, u32 mask, u32 tries, bool waitForClear) {
    for (u32 i = 0; i < tries; ++i) {
        const u32 v = rd(reg) & mask;
        if (waitForClear ? v == 0 : v != 0) return 0;
        delayUs(10);
    }
    return -1;
}

bool bcm4401MiiRead(u32 reg, u16* value) {
    return mdio(st.phy << kMdioPhyShift | kMdioRead | reg << kMdioRegShift, value);
}

bool bcm4401MiiWrite(u32 reg, u16 value) {
    return mdio(st.phy << kMdioPhyShift | kMdioWrite | reg << kMdioRegShift | value, nullptr);
}

// For 00:10:18:AA:BB:CC the low word is 0x18AABBCC and the high word 0x10010, valid bit included.
// Both must be in place before the control write starts the transfer. That write lacks the enable
// bit, so bcm4401Open sets it again afterwards.
void bcm4401CamWrite(const u8* mac, u32 index) {
    wr(kBcmCamLow,
       static_cast<u32>(mac[2]) << 24 | static_cast<u32>(mac[3]) << 16 | static_cast<u32>(mac[4]) << 8 | mac[5]);
    wr(kBcmCamHigh, static_cast<u32>(mac[0]) << 8 | mac[1] | kCamValid);
    wr(kBcmCamControl, index << 16 | kCamWrite);
    bcm4401WaitBit(kBcmCamControl, kCamBusy, 100, true);
}

bool bcm4401InitRings(u64 area, u32 size) {
    const u64 start = (area + 0xFFF) & ~0xFFFull;
    if (start + kBcmAreaNeeded > area + size) return false;
    st.area = start;
    for (u32 i = 0; i < kBcmEntries; ++i) {
        hwPhysWrite32(txRing() + i * 8, kBcmTxInitialControl | endOfTable(i));
        hwPhysWrite32(txRing() + i * 8 + 4, busAddress(txBuffer(i)));
        hwPhysFill(rxBuffer(i), 0, kBcmBuffer);
        hwPhysWrite32(rxRing() + i * 8, kBcmRxBufferControl | endOfTable(i));
        hwPhysWrite32(rxRing() + i * 8 + 4, busAddress(rxBuffer(i)));
    }
    return true;
}

u64 bcm4401Area() { return st.area; }

bool bcm4401Open(u64 base, u8* mac, u32 speed, u16) {
    st.base = base;
    u8 sprom[2 * kBcmSpromWords];
    for (u32 w = 0; w < kBcmSpromWords; ++w) {
        const u16 v = hwPhysRead16(base + kBcmSprom + 2 * w);
        sprom[2 * w] = static_cast<u8>(v);
        sprom[2 * w + 1] = static_cast<u8>(v >> 8);
    }
    // A SPROM word holds two address bytes, the first in its high half, which sprom keeps at the
    // odd index; the order therefore swaps the bytes of each pair.
    const u8 order[6] = {79, 78, 81, 80, 83, 82};
    for (u32 i = 0; i < 6; ++i) st.mac[i] = sprom[order[i]];
    st.phy = sprom[90] & 0x1F;

    // A core found running is stopped first, so that its DMA is quiet before the reset. The
    // sequence below ends by writing 0x10000, the state tested here, which is how a repeated open
    // gets into this branch.
    if ((rd(kBcmTargetLow) & kCoreRunningMask) == kCoreRunning) {
        wr(kBcmRxLazy, 0);
        wr(kBcmEthControl, kEthDisable);
        bcm4401WaitBit(kBcmEthControl, kEthDisable, 200, true);
        wr(kBcmTxControl, 0);
        if ((rd(kBcmRxStatus) & kRxActiveMask) != 0) bcm4401WaitBit(kBcmRxStatus, kRxIdle, 100, false);
        wr(kBcmRxControl, 0);
    }
    if ((rd(kBcmTargetLow) & 1) == 0) {
        wr(kBcmTargetLow, 0x10002);
        bcm4401WaitBit(kBcmTargetLow, 2, 100000, false);
        bcm4401WaitBit(kBcmTargetHigh, 4, 100000, true);
        wrSettle(kBcmTargetLow, 0x30003, 1);
        wrSettle(kBcmTargetLow, 0x3, 1);
    }
    wrSettle(kBcmTargetLow, 0x30001, 1);
    if (rd(kBcmTargetHigh) & 1) wr(kBcmTargetHigh, 0);
    const u32 initiator = rd(kBcmInitiatorState);
    if (initiator & 0x60000) wr(kBcmInitiatorState, initiator & ~0x60000u);
    wrSettle(kBcmTargetLow, 0x30000, 1);
    wrSettle(kBcmTargetLow, 0x10000, 1);
    wrSettle(kBcmMdioControl, 0x8D, 1);

    const u32 dev = rd(kBcmDevControl);
    if (dev & kDevInternalPhy) {
        if (dev & kDevPhyReset) wrSettle(kBcmDevControl, dev & ~kDevPhyReset, 100);
    } else {
        wrSettle(kBcmEthControl, kEthPhyExternal, 1);
    }
    if (bcm4401MiiWrite(0, kPhyReset)) {
        delayUs(100);
        bcm4401MiiRead(0, nullptr);
    }
    wr(kBcmReg0A8, 0xE1);
    wr(kBcmRxLazy, 0x1000000);

    const u32 rxConfig = rd(kBcmRxConfig);
    const u8 zero[6] = {};
    for (u32 i = 1; i < 64; ++i) bcm4401CamWrite(zero, i);
    wr(kBcmRxConfig, (rxConfig & ~kRxConfigPromisc) | kRxConfigAllMulti);
    wr(kBcmCamControl, rd(kBcmCamControl) | kCamEnable);

    wr(kBcmRxMaxLength, kBcmMaxFrame);
    wr(kBcmTxMaxLength, kBcmMaxFrame);
    wr(kBcmTxWatermark, 56);
    wr(kBcmTxControl, 1);
    wr(kBcmTxRing, busAddress(txRing()));
    wr(kBcmTxPointer, 0);
    wr(kBcmRxControl, 0x3D);
    wr(kBcmRxRing, busAddress(rxRing()));
    wr(kBcmRxPointer, 0);
    wr(kBcmMibControl, 1);
    wr(kBcmEthControl, rd(kBcmEthControl) | kEthEnable);

    for (u32 i = 0; i < 6; ++i) mac[i] = st.mac[i];
    wr(kBcmCamControl, 0);
    bcm4401CamWrite(st.mac, 0);
    wr(kBcmCamControl, rd(kBcmCamControl) | kCamEnable);

    // Without a link this takes about ten seconds. That is no error: the open goes on, and
    // bcm4401LinkUp tells the state later.
    for (u32 i = 0; i < kLinkTries; ++i) {
        u16 status = 0;
        if (bcm4401MiiRead(1, &status) && (status & kPhyLink) != 0) break;
        delayMs(1000);
    }
    u16 control = 0;
    bcm4401MiiRead(0, &control);
    if (speed == 10) control = static_cast<u16>(control & ~kPhySpeed100);
    bcm4401MiiWrite(0, control);
    bcm4401MiiRead(0, nullptr);
    // A pointer of 7 x 8 = 56 makes entry 7 the last one given back, so the first bcm4401RxPoll
    // looks at entry 0.
    wr(kBcmRxPointer, (kBcmEntries - 1) * sizeof(BcmDesc));
    st.open = true;
    return true;
}

bool bcm4401LinkUp() {
    u16 status = 0;
    return st.open && bcm4401MiiRead(1, &status) && (status & kPhyLink) != 0;
}

// Queues the frame and returns without waiting for it to leave. The ring counts as full when the
// next entry is the one the chip is at, so one entry stays unused and equal pointers mean empty.
// On a timeout nothing has been queued.
u32 bcm4401Send(const void* frame, u32 length) {
    if (!st.open || length > kBcmMaxFrame) return kNicSendRefused;
    const u32 i = (rd(kBcmTxPointer) / sizeof(BcmDesc)) % kBcmEntries;
    const u32 next = (i + 1) % kBcmEntries;
    bool full = true;
    for (u32 n = 0; n < kRingFullTries && full; ++n) {
        full = ((rd(kBcmTxStatus) & kBcmPointerMask) / sizeof(BcmDesc)) == next;
        if (full) delayUs(100);
    }
    if (full) return kNicSendTimeout;
    hwPhysWrite32(txRing() + i * 8,
                  (length & kBcmDescLengthMask) | kBcmDescStartOfFrame | kBcmDescEndOfFrame | endOfTable(i));
    hwPhysWrite(txBuffer(i), frame, length);
    // Moving the pointer hands the entry to the chip, so descriptor and data have to be complete
    // by now.
    wr(kBcmTxPointer, next * static_cast<u32>(sizeof(BcmDesc)));
    return kNicSendOk;
}

u32 bcm4401RxPoll(void* buffer, u32 capacity) {
    if (!st.open) return 0;
    const u32 i = (rd(kBcmRxPointer) / sizeof(BcmDesc)) % kBcmEntries;
    const u32 n = (i + 1) % kBcmEntries;
    const u32 current = (rd(kBcmRxStatus) & kBcmPointerMask) / sizeof(BcmDesc);
    if (n == current) return 0;
    // The frame is in the descriptor after the last one given back (the
    // chip starts at 0 while the pointer starts at 7).
    const u64 frameBuffer = rxBuffer(n);
    const u16 length = hwPhysRead16(frameBuffer);
    // The data starts 30 bytes into the buffer, which leaves room for 4066. A longer frame, or one
    // over capacity, is dropped: its entry is still given back and the result is 0, as if none had
    // come.
    const bool take = length <= capacity && length <= kBcmBuffer - kBcmRxFrameOffset;
    if (take) hwPhysRead(frameBuffer + kBcmRxFrameOffset, buffer, length);
    hwPhysWrite32(frameBuffer, 0);
    wr(kBcmRxPointer, n * static_cast<u32>(sizeof(BcmDesc)));
    return take ? length : 0;
}

const NicDriverOps kBcm4401Ops = {bcm4401InitRings, bcm4401Open, bcm4401Send, bcm4401RxPoll, bcm4401LinkUp};
