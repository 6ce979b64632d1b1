// The Intel 2.5 Gbit/s driver. Every wait on the controller is bounded; a
// PHY access that fails ends the PHY set-up, not the open.
#include "netlog/nic_i225.h"

#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/log.h"

namespace {

// Together with the delays in the loops these counts set the longest waits: 50 ms for the software
// semaphore, 1 s for an MDIC access, 80 ms for the bus master to stop, 10 ms after the reset,
// about 5 s for negotiation and 5 ms for a sent frame. PHY ownership takes 1 s of sleeping plus
// the semaphore waits inside each try.
constexpr u32 kSwSemTries = 100;
constexpr u32 kPhySemTries = 200;
constexpr u32 kMdicTries = 2000;
constexpr u32 kMasterTries = 800;
constexpr u32 kResetTries = 10;
constexpr u32 kLinkTries = 50;
constexpr u32 kSendWaitTries = 5000;
constexpr u32 kSwsmBoth = kI225SwsmSmbi | kI225SwsmSwesmbi;
// Any nonzero device number in bits 16-23 marks an MMD address; with these bits zero the address
// is a plain PHY register.
constexpr u32 kMmdAddressMask = 0xFF0000;

// The driver serves one card, and a new open replaces it. A zero base or ring address makes send
// and receive refuse, and nextTx = -1 means the next index must be fetched from the tail register.
struct State {
    u64 base = 0;
    u16 deviceId = 0;
    s32 nextTx = -1;
    u32 phyId = 0;
    u64 txRing = 0;
    u64 rxRing = 0;
    u64 rxBuffers[kI225Entries] = {};
};
State st;

u32 rd(u32 reg) { return hwPhysRead32(st.base + reg); }
void wr(u32 reg, u32 value) { hwPhysWrite32(st.base + reg, value); }
u64 txDesc(u32 i) { return st.txRing + static_cast<u64>(i) * 16; }
u64 rxDesc(u32 i) { return st.rxRing + static_cast<u64>(i) * 16; }

// The card's write-back covers the whole descriptor, buffer address included, so the address is
// restored from st.rxBuffers. Zeroing the second half removes the old done bit, which a later poll
// would otherwise take for a new frame.
void armRx(u32 i) {
    hwPhysWrite64(rxDesc(i), st.rxBuffers[i]);
    hwPhysWrite64(rxDesc(i) + 8, 0);
}

// Masks all causes, since the driver polls. It runs before and again after the reset in
// intel15f2Open, because the reset puts registers back to their defaults.
void resetInterrupts() {
    wr(kI225Eiam, 0xFFFFFFFFu);
    wr(kI225Eiac, 0);
    wr(kI225Eimc, 0xFFFFFFFFu);
}

// One MDIC transaction under PHY ownership: -1 when ownership was not obtained, 1 on an error bit
// or timeout, 0 on success. A read of register 2 is issued as 2 << 16 | 0x8000000 = 0x8020000.
s32 plainAccess(u32 reg, u16* value, bool write) {
    if (intel15f2PhySemAcquire() != 0) return -1;
    wr(kI225Mdic,
       write ? (reg << kI225MdicRegShift | *value | kI225MdicOpWrite) : (reg << kI225MdicRegShift | kI225MdicOpRead));
    s32 result = 1;
    for (u32 i = 0; i < kMdicTries; ++i) {
        delayUs(500);
        const u32 v = rd(kI225Mdic);
        if ((v & kI225MdicReady) == 0) continue;
        if ((v & kI225MdicError) == 0) {
            // The caller's variable changes only on a successful read; after a failure it keeps
            // its former value.
            if (!write) *value = static_cast<u16>(v);
            result = 0;
        }
        break;
    }
    // Reached after success, error and timeout alike, so ownership never outlives the access and
    // the firmware can use the PHY again.
    intel15f2SwSemRelease();
    return result;
}

// MMD registers are reached in steps: select the device, write the register number, switch to data
// mode, move the data, then put the control register back to 0. For 0x70020 the device is 7, the
// register 0x20 and the data mode word 0x4007. On this path each failed step gives 1, while a
// plain access passes on the -1 of plainAccess.
s32 access(u32 address, u16* value, bool write) {
    if ((address & kMmdAddressMask) == 0) {
        // The register field has five bits; a larger number would spill into the neighbouring bits
        // of the command.
        if (address >= 32) return 1;
        return plainAccess(address, value, write);
    }
    u16 device = static_cast<u16>((address >> kI225MmdDeviceShift) & 0xFF);
    u16 reg = static_cast<u16>(address);
    u16 dataMode = static_cast<u16>(device | kI225MmdData);
    u16 zero = 0;
    if (plainAccess(kI225PhyMmdControl, &device, true) != 0) return 1;
    if (plainAccess(kI225PhyMmdData, &reg, true) != 0) return 1;
    if (plainAccess(kI225PhyMmdControl, &dataMode, true) != 0) return 1;
    if (plainAccess(kI225PhyMmdData, value, write) != 0) return 1;
    if (plainAccess(kI225PhyMmdControl, &zero, true) != 0) return 1;
    return 0;
}

// Auto-negotiation as the controller's PHY wants it; a failing access ends it.
void setUpPhy() {
    u16 high = 0, low = 0, adv = 0, gig = 0, mmd = 0;
    if (intel15f2MdiRead(2, &high) != 0) return;
    delayUs(200);
    if (intel15f2MdiRead(3, &low) != 0) return;
    // The low four bits hold the revision and are dropped, so 0x67C9 and 0xDC03 still give
    // 0x67C9DC00 and match kI225Phy2500Id.
    st.phyId = static_cast<u32>(high) << 16 | (low & 0xFFF0u);
    const bool has2500 = st.phyId == kI225Phy2500Id;
    // All present advertisements are read before the first is changed, so a failing read leaves
    // them as they were.
    if (intel15f2MdiRead(4, &adv) != 0 || intel15f2MdiRead(9, &gig) != 0) return;
    if (has2500 && intel15f2MdiRead(kI225Mmd2500Control, &mmd) != 0) return;
    // 0xDE0 sets bits 5-8, the four 10 and 100 Mbit/s modes, and bits 10 and 11, the pause
    // abilities; the other bits are kept.
    if (intel15f2MdiWrite(4, static_cast<u16>(adv | 0xDE0)) != 0) return;
    if (intel15f2MdiWrite(9, static_cast<u16>((gig & 0xFCFF) | 0x200)) != 0) return;
    if (has2500 && intel15f2MdiWrite(kI225Mmd2500Control, static_cast<u16>(mmd | kI225Mmd2500Advertise)) != 0) return;
    u16 control = 0;
    // 0x1200 enables auto-negotiation and restarts it. It comes after the advertisement writes, as
    // the partner learns new abilities only through a fresh negotiation.
    if (intel15f2MdiRead(0, &control) != 0 || intel15f2MdiWrite(0, static_cast<u16>(control | 0x1200)) != 0) return;
    for (u32 i = 0; i < kLinkTries; ++i) {
        u16 status = 0;
        // The status register has latched bits, so the first value is thrown away and the second
        // one is tested.
        if (intel15f2MdiRead(1, &status) != 0 || intel15f2MdiRead(1, &status) != 0) return;
        // Bit 5 reports that negotiation is complete. Without a cable it stays clear and the loop
        // runs out after about 5 s, which delays the open but does not fail it.
        if ((status & 0x20) != 0) {
            delayMs(250);
            if ((rd(kI225Status) & kI225StatusLinkUp) != 0) wr(kI225LinkCtrl, rd(kI225LinkCtrl) | 0x20);
            return;
        }
        delayMs(100);
    }
}

}  // namespace

// Waits until SMBI reads as clear, then requests SWESMBI. If the bit is still set after 50 ms,
// both bits are cleared and the semaphore is taken anyway, so the function always returns and
// reports no failure.
void intel15f2SwSemAcquire() {
    bool free = false;
    for (u32 i = 0; i < kSwSemTries && !free; ++i) {
        free = (rd(kI225Swsm) & kI225SwsmSmbi) == 0;
        if (!free) delayUs(500);
    }
    if (!free) wr(kI225Swsm, rd(kI225Swsm) & ~kSwsmBoth);
    wr(kI225Swsm, rd(kI225Swsm) | kI225SwsmSwesmbi);
}

// Gives up PHY ownership, not just the semaphore. The ownership word may only change under the
// semaphore, so it is taken again here and dropped at the end.
void intel15f2SwSemRelease() {
    intel15f2SwSemAcquire();
    wr(kI225SwFwSync, rd(kI225SwFwSync) & ~kI225SwFwPhySw);
    wr(kI225Swsm, rd(kI225Swsm) & ~kSwsmBoth);
}

s32 intel15f2PhySemAcquire() {
    for (u32 i = 0; i < kPhySemTries; ++i) {
        intel15f2SwSemAcquire();
        const u32 sync = rd(kI225SwFwSync);
        if ((sync & (kI225SwFwPhySw | kI225SwFwPhyFw)) != 0) {
            // The semaphore is dropped before sleeping, since the present owner needs it to clear
            // its own bit; holding it would block the very release being waited for.
            wr(kI225Swsm, rd(kI225Swsm) & ~kSwsmBoth);
            delayMs(5);
            continue;
        }
        // The bit stays set after the semaphore is dropped and is what marks the PHY as ours until
        // intel15f2SwSemRelease.
        wr(kI225SwFwSync, sync | kI225SwFwPhySw);
        wr(kI225Swsm, rd(kI225Swsm) & ~kSwsmBoth);
        return 0;
    }
    return -1;
}

s32 intel15f2MdiRead(u32 address, u16* value) { return access(address, value, false); }
s32 intel15f2MdiWrite(u32 address, u16 value) { return access(address, &value, true); }

// Asks the card to start no more memory accesses and waits for the pending ones to end. The open
// does this before the reset and goes on even when it returns -1.
s32 intel15f2DisableMaster() {
    wr(kI225Ctrl, rd(kI225Ctrl) | kI225CtrlMasterDisable);
    for (u32 i = 0; i < kMasterTries; ++i) {
        if ((rd(kI225Status) & kI225StatusMasterEnable) == 0) return 0;
        delayUs(100);
    }
    return -1;
}

// Rounds the start up to 16, so 0x1008 becomes 0x1010, and checks that both rings and all buffers
// fit behind it. It must run before intel15f2Open, which programs the ring addresses found here.
bool intel15f2InitRings(u64 area, u32 size) {
    const u64 tx = (area + 15) & ~15ull;
    const u64 rx = tx + kI225RingBytes;
    if (rx + kI225AreaAfterRxRing > area + size) return false;
    st.txRing = tx;
    st.rxRing = rx;
    hwPhysFill(tx, 0, 2 * kI225RingBytes);
    for (u32 i = 0; i < kI225Entries; ++i) {
        // intel15f2Send takes its buffer from the descriptor, not from the state, so this address
        // has to stay there.
        hwPhysWrite64(txDesc(i), rx + kI225RingBytes + static_cast<u64>(i) * kI225TxSlot);
        st.rxBuffers[i] = rx + kI225RxBuffers + static_cast<u64>(i) * kI225RxSlot;
        armRx(i);
    }
    st.nextTx = -1;
    return true;
}

u64 intel15f2RxRing() { return st.rxRing; }

// Stops the card, resets it, reads its address, sets up both queues and then the PHY. The speed
// argument is ignored, and a missing link is only logged, so the result is true either way.
bool intel15f2Open(u64 base, u8* mac, u32, u16 deviceId) {
    st.base = base;
    st.deviceId = deviceId;
    st.phyId = 0;
    resetInterrupts();
    // The value is discarded; the read is made for its effect. Status reads likewise push earlier
    // register writes out to the card.
    rd(kI225Eicr);
    rd(kI225Status);
    intel15f2DisableMaster();
    wr(kI225CtrlExt, rd(kI225CtrlExt) | 1u << 28);
    wr(kI225Rctl, 0);
    wr(kI225Tctl, 8);
    rd(kI225Status);
    delayMs(10);
    wr(kI225Ctrl, rd(kI225Ctrl) | kI225CtrlReset);
    wr(kI225Wuc, 0);
    // After the reset the card reloads its settings from non-volatile memory, including the
    // station address read below, so this has to come first.
    for (u32 i = 0; i < kResetTries && (rd(kI225Eec) & kI225EecAutoRead) == 0; ++i) delayMs(1);
    resetInterrupts();
    rd(kI225Eicr);
    rd(kI225Status);
    rd(kI225Eicr);

    const u32 low = rd(kI225Ral0), high = rd(kI225Rah0);
    // The address is stored low byte first: a low register of 0x44332211 gives mac[0] = 0x11 and
    // mac[3] = 0x44.
    for (u32 i = 0; i < 4; ++i) mac[i] = static_cast<u8>(low >> (8 * i));
    mac[4] = static_cast<u8>(high);
    mac[5] = static_cast<u8>(high >> 8);

    wr(kI225Rxpbs, 162);
    wr(kI225Txpbs, 0x4000014);
    for (u32 r = kI225Mta; r < kI225MtaEnd; r += 4) wr(r, 0);
    for (u32 r = kI225Vfta; r < kI225VftaEnd; r += 4) wr(r, 0);
    // Starts at the length register and clears 15 pairs up to 0xC080, which takes in head, tail
    // and the queue control, so the receive queue is off before it is programmed.
    for (u32 r = kI225Rdlen; r < kI225RxQueueEnd; r += 8) {
        wr(r, 0);
        wr(r + 4, 0);
        rd(kI225Status);
    }

    wr(kI225Rxdctl, 0);
    // The high halves of both ring addresses are written as 0, so the area given to
    // intel15f2InitRings must lie below 4 GB.
    wr(kI225Rdbah, 0);
    wr(kI225Rdbal, static_cast<u32>(st.rxRing));
    wr(kI225Rdlen, kI225RingBytes);
    wr(kI225Srrctl, 0x2000002);
    wr(kI225Mrqc, 0);
    wr(kI225Rxdctl, 0x2040808);
    wr(kI225Rxcsum, 0);
    wr(kI225Rctl, (rd(kI225Rctl) & 0xFDF0CF1B) | 0x4008002);
    wr(kI225Rdh, 0);
    // Written after the queue is enabled. A tail of 7 hands entries 0-6 to the card; a tail equal
    // to the head would hand over none.
    wr(kI225Rdt, kI225Entries - 1);
    wr(kI225Txdctl, 0);
    delayMs(10);

    wr(kI225Tdlen, kI225RingBytes);
    wr(kI225Tdbah, 0);
    wr(kI225Tdbal, static_cast<u32>(st.txRing));
    wr(kI225Tdh, 0);
    wr(kI225Tdt, 0);
    st.nextTx = -1;
    wr(kI225Txdctl, 0x2100108);
    wr(kI225Tctl, (rd(kI225Tctl) & 0xFFC00FFF) | 0x3F000);
    wr(kI225Tctl, rd(kI225Tctl) | 0x100000A);
    wr(kI225Tctl, rd(kI225Tctl) | 2);

    // Sets link-up and clears bits 11 and 12, which force speed and duplex, so that the MAC
    // follows what the PHY negotiated.
    wr(kI225Ctrl, (rd(kI225Ctrl) | 0x40000040) & ~(1u << 11 | 1u << 12));
    wr(kI225Reg2508, 0x7FFFFFFF);
    wr(kI225VlanType, 0x8100);
    setUpPhy();
    // The statistics counters clear when read, so this pass starts them from zero.
    for (u32 r = kI225Stats; r < kI225StatsEnd; r += 4) rd(r);
    if ((rd(kI225Status) & kI225StatusLinkUp) == 0) logPrint(3, "Failed to get a link. Please check the cable.\n");
    return true;
}

// The base is tested first, since with a zero base the read would go to physical address 8.
bool intel15f2LinkUp() { return st.base != 0 && (rd(kI225Status) & kI225StatusLinkUp) != 0; }

// Sends one frame and waits for it, so the caller's memory is free on return. A frame over 1522
// bytes is refused before anything is written.
u32 intel15f2Send(const void* frame, u32 length) {
    if (st.base == 0 || st.txRing == 0) return kNicSendRefused;
    if (st.nextTx < 0) st.nextTx = static_cast<s32>(rd(kI225Tdt) % kI225Entries);
    if (length > kI225TxSlot) return kNicSendRefused;
    const u32 i = static_cast<u32>(st.nextTx);
    const u64 d = txDesc(i);
    const u64 buffer = hwPhysRead64(d);
    if (buffer == 0) return kNicSendRefused;
    hwPhysWrite(buffer, frame, length);
    hwPhysWrite32(d + offsetof(I225TxDesc, lengthCommand), length | kI225TxCommand);
    // The done bit of the ring's previous lap must be gone before the tail moves, or the wait
    // below would report success at once.
    hwPhysWrite32(d + offsetof(I225TxDesc, status), 0);
    st.nextTx = static_cast<s32>((i + 1) % kI225Entries);
    // The tail write hands the descriptor to the card, so buffer, length and command have to be
    // complete by now.
    wr(kI225Tdt, static_cast<u32>(st.nextTx));
    for (u32 n = 0; n < kSendWaitTries; ++n) {
        if ((hwPhysRead32(d + offsetof(I225TxDesc, status)) & kI225TxDone) != 0) return kNicSendOk;
        delayUs(1);
    }
    // A timeout does not take the frame back: the index has moved on and the card may still send
    // it.
    return kNicSendTimeout;
}

u32 intel15f2RxPoll(void* buffer, u32 capacity) {
    if (st.base == 0 || st.rxRing == 0) return 0;
    // The entry after the tail is the oldest one the card can have filled: with the initial tail
    // of 7 that is (7 + 1) % 8 = 0.
    const u32 n = (rd(kI225Rdt) + 1) % kI225Entries;
    const u64 d = rxDesc(n);
    const u32 status = hwPhysRead32(d + offsetof(I225RxWriteBack, statusErrors));
    if ((status & (kI225RxDone | kI225RxEndOfPacket)) != (kI225RxDone | kI225RxEndOfPacket)) return 0;
    const u16 length = hwPhysRead16(d + offsetof(I225RxWriteBack, length));
    // A frame with errors or too long for the caller is dropped, but its descriptor is still
    // re-armed below, so one bad frame does not stop the ring.
    const bool take = (status & kI225RxErrors) == 0 && length <= capacity && length <= kI225RxSlot;
    if (take) hwPhysRead(st.rxBuffers[n], buffer, length);
    armRx(n);
    // Returns the entry to the card, so it follows both the copy and the re-arming; an earlier
    // write would let a new frame overwrite the data being read.
    wr(kI225Rdt, n);
    // 0 stands for an empty ring as well as for a dropped frame; the caller cannot tell them
    // apart.
    return take ? length : 0;
}

const NicDriverOps kIntel15f2Ops = {intel15f2InitRings, intel15f2Open, intel15f2Send, intel15f2RxPoll, intel15f2LinkUp};
