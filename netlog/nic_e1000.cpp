// The Intel gigabit driver. Every wait on the card is bounded: a card that
// stops answering costs a send a few milliseconds and a timeout result.
#include "netlog/nic_e1000.h"

#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/log.h"

namespace {

// Sends and receives by polling two descriptor rings in the DMA area. e1000InitRings lays them out
// and ties a buffer to each descriptor; e1000Open needs their addresses, resets the card and sets
// up both rings and the PHY. From then on e1000Send fills one transmit descriptor and waits for
// the card to finish it, while e1000RxPoll collects a frame and gives its descriptors back. The
// device ID kept in st chooses between register values and decides whether PHY access takes a
// semaphore.
constexpr u16 kI219[] = {0x156F, 0x1570, 0x15B7, 0x15B8, 0x15B9, 0x15BB, 0x15BC,
                         0x15BD, 0x15BE, 0x15D7, 0x15DF, 0x15E1, 0x15E2, 0x15FB};
constexpr u16 kPchOnly[] = {0x153A, 0x153B, 0x155A, 0x15A2, 0x15A3};
constexpr u16 kAdvanced[] = {0x1521, 0x1533, 0x1539, 0x157B};

template <size_t N>
bool listed(const u16 (&list)[N], u16 id) {
    for (u16 v : list)
        if (v == id) return true;
    return false;
}

constexpr u32 kSemTries = 100;
constexpr u32 kMdiReadTries = 64;
constexpr u32 kMdiReadWaitUs = 500;
constexpr u32 kMdiWriteTries = 641;
constexpr u32 kMdiWriteWaitUs = 5;
constexpr u32 kPhyResetTries = 100;
constexpr u32 kLinkTries = 45;
constexpr u32 kEepromTries = 100;
constexpr u32 kResetTries = 100;       // 100 ms after the first 10
constexpr u32 kPowerCycleTries = 200;  // 1 s in steps of 5 ms
constexpr u32 kSendWaitTries = 5000;   // 5 ms in steps of 1 us
constexpr s32 kMdiBadRegister = -1;
constexpr s32 kMdiTimeout = -2;
constexpr s32 kMdiFailed = -3;

// A zero ring address means that e1000InitRings has not placed the rings, a zero base that no card
// has been opened, a zero phyId that no PHY has answered. nextTx is -1 until the first send takes
// its position from the card's tail register.
struct State {
    u64 base = 0;
    u16 deviceId = 0;
    u16 phy = 1;
    u32 phyId = 0;
    s32 nextTx = -1;
    u64 txRing = 0;
    u64 rxRing = 0;
};
State st;

u32 rd(u32 reg) { return hwPhysRead32(st.base + reg); }
void wr(u32 reg, u32 value) { hwPhysWrite32(st.base + reg, value); }

u64 txDesc(u32 i) { return st.txRing + static_cast<u64>(i) * sizeof(E1000TxDesc); }
u64 rxDesc(u32 i) { return st.rxRing + static_cast<u64>(i) * sizeof(E1000RxDesc); }
// The buffers follow the receive ring directly. Transmit descriptor i owns slot i + 1 and receive
// descriptor i slot i + 9, which keeps the two sets apart while a ring has no more than eight
// entries.
u64 slot(u32 n) { return st.rxRing + kE1000RingBytes + static_cast<u64>(n) * kE1000Slot; }

bool pollSet(u32 reg, u32 bit, u32 tries, u32 waitUs) {
    for (u32 i = 0; i < tries; ++i) {
        if ((rd(reg) & bit) != 0) return true;
        delayUs(waitUs);
    }
    return false;
}

bool pollClear(u32 reg, u32 bit, u32 tries, u32 waitUs) {
    for (u32 i = 0; i < tries; ++i) {
        if ((rd(reg) & bit) == 0) return true;
        delayUs(waitUs);
    }
    return (rd(reg) & bit) == 0;
}

// A failed read counts as 0, and callers build on that: e1000PhyReadId then yields no PHY, the
// reset wait in e1000PhySetup ends, and the link bit reads as down.
u16 mdiValue(u32 phy, u32 reg) {
    u16 v = 0;
    e1000MdiRead(phy, reg, &v);
    return v;
}

// The platform parts' PHY register tweak on page 0, at PHY address 1.
void pchTweak() {
    // st.phy may be 2 from an earlier search, so it is put back at the end. Page 0 is selected
    // ahead of each access to the tweak register because the register number alone does not name
    // the page.
    const u16 saved = st.phy;
    st.phy = 1;
    e1000MdiWrite(st.phy, kPhyPage, 0);
    mdiValue(st.phy, kPhyPchTweak);
    e1000MdiWrite(st.phy, kPhyPage, 0);
    e1000MdiWrite(st.phy, kPhyPchTweak, kPhyPchTweakValue);
    e1000MdiWrite(st.phy, kPhyPage, 0);
    mdiValue(st.phy, kPhyPchTweak);
    st.phy = saved;
}

// The I219 leaves its low-power state: the PHY power cycled through the
// override bits, SMBus forced while the PHY's power-down bit is cleared.
void leaveLowPower() {
    wr(kE1000ExtCnfCtrl, rd(kE1000ExtCnfCtrl) | kE1000ExtCnfGatePhyConfig);
    wr(kE1000FextNvm3, (rd(kE1000FextNvm3) & ~kE1000FextNvm3CounterMask) | kE1000FextNvm3Counter50Ms);
    // Keeps the bits from before the override, so that the second write can drop override and
    // value together and hand PHY power back. The status reads push each write out to the card
    // before the waiting starts.
    const u32 ctrl = rd(kE1000Ctrl);
    wr(kE1000Ctrl, (ctrl | kE1000CtrlPhyPcOverride) & ~kE1000CtrlPhyPcValue);
    rd(kE1000Status);
    delayMs(1);
    wr(kE1000Ctrl, ctrl & ~(kE1000CtrlPhyPcOverride | kE1000CtrlPhyPcValue));
    rd(kE1000Status);
    pollSet(kE1000CtrlExt, kE1000CtrlExtPhyPowerCycleDone, kPowerCycleTries, 5000);
    delayMs(30);
    e1000PhyFind();
    const u16 saved = st.phy;
    wr(kE1000CtrlExt, (rd(kE1000CtrlExt) & kE1000CtrlExtLowMask) | kE1000CtrlExtForceSmbus);
    st.phy = 1;
    e1000PhyReadId(nullptr);
    e1000MdiWrite(st.phy, kPhyPage, kPhyPchLowPowerPage);
    e1000MdiWrite(st.phy, kPhyPchPowerControl,
                  static_cast<u16>(mdiValue(st.phy, kPhyPchPowerControl) & ~kPhyPchPowerDown));
    wr(kE1000CtrlExt, rd(kE1000CtrlExt) & kE1000CtrlExtLowMask & ~kE1000CtrlExtForceSmbus);
    e1000PhyReadId(nullptr);
    st.phy = saved;
    delayMs(50);
}

// The MAC from the EEPROM words 0-2, else from receive address 0; the second
// port of a dual-port part adds one to the last byte.
void readMac(u8* mac) {
    for (u32 i = 0; i < 6; ++i) mac[i] = 0;
    bool ok = pollClear(kE1000Eerd, kE1000EerdStart, kEepromTries, 1000);
    // Runs over words 2, 1, 0. The card returns a word in the upper half of the register, its low
    // byte being the earlier address byte: a word 0 of 0x1B00 gives mac[0] = 0x00 and mac[1] =
    // 0x1B.
    for (u32 word = 3; ok && word-- > 0;) {
        wr(kE1000Eerd, word << kE1000EerdAddressShift | kE1000EerdStart);
        ok = pollClear(kE1000Eerd, kE1000EerdStart, kEepromTries, 1000);
        if (!ok) break;
        const u32 v = rd(kE1000Eerd);
        mac[2 * word] = static_cast<u8>(v >> 16);
        mac[2 * word + 1] = static_cast<u8>(v >> 24);
    }
    bool zero = true;
    for (u32 i = 0; i < 6; ++i) zero = zero && mac[i] == 0;
    // Six zero bytes mean that the EEPROM gave no address. The receive address is then used as it
    // stands; only an EEPROM address gets the second port's one added, and 0xFF wraps to 0x00
    // without a carry.
    if (zero) {
        const u32 low = rd(kE1000Ral0);
        const u32 high = rd(kE1000Rah0);
        for (u32 i = 0; i < 4; ++i) mac[i] = static_cast<u8>(low >> (8 * i));
        mac[4] = static_cast<u8>(high);
        mac[5] = static_cast<u8>(high >> 8);
    } else if (((rd(kE1000Status) >> kE1000StatusFunctionShift) & kE1000StatusFunctionMask) == 1) {
        mac[5] = static_cast<u8>(mac[5] + 1);
    }
}

}  // namespace

bool e1000IsI219(u16 deviceId) { return listed(kI219, deviceId); }
bool e1000IsPchLan(u16 deviceId) { return e1000IsI219(deviceId) || listed(kPchOnly, deviceId); }
bool e1000IsAdvanced(u16 deviceId) { return listed(kAdvanced, deviceId); }

bool e1000PhySemAcquire() {
    if (!e1000IsPchLan(st.deviceId)) return true;
    for (u32 i = 0; i < kSemTries; ++i) {
        const u32 v = rd(kE1000ExtCnfCtrl);
        if ((v & kE1000ExtCnfSwFlag) == 0) {
            wr(kE1000ExtCnfCtrl, v | kE1000ExtCnfSwFlag);
            return true;
        }
        delayMs(1);
    }
    return false;
}

// Clears the flag whoever set it. After an acquire that timed out this also ends the old hold, so
// the next PHY access does not have to wait for it again.
void e1000PhySemRelease() {
    if (!e1000IsPchLan(st.deviceId)) return;
    const u32 v = rd(kE1000ExtCnfCtrl);
    if ((v & kE1000ExtCnfSwFlag) != 0) wr(kE1000ExtCnfCtrl, v & ~kE1000ExtCnfSwFlag);
}

// Returns 0 or a negative code and writes *value only on success. The semaphore is released on
// each path after it was asked for, so a failed read does not block the next one.
s32 e1000MdiRead(u32 phy, u32 reg, u16* value) {
    if (reg >= kPhyRegisterCount) return kMdiBadRegister;
    e1000PhySemAcquire();  // a semaphore that never frees is taken over
    wr(kE1000Mdic, phy << kE1000MdicPhyShift | kE1000MdicOpRead | reg << kE1000MdicRegShift);
    for (u32 i = 0; i < kMdiReadTries; ++i) {
        delayUs(kMdiReadWaitUs);
        const u32 v = rd(kE1000Mdic);
        if ((v & kE1000MdicReady) == 0) continue;
        e1000PhySemRelease();
        if ((v & kE1000MdicError) != 0) return kMdiFailed;
        if (value != nullptr) *value = static_cast<u16>(v & kE1000MdicDataMask);
        return 0;
    }
    e1000PhySemRelease();
    return kMdiTimeout;
}

s32 e1000MdiWrite(u32 phy, u32 reg, u16 value) {
    if (reg >= kPhyRegisterCount) return kMdiBadRegister;
    e1000PhySemAcquire();
    wr(kE1000Mdic, phy << kE1000MdicPhyShift | kE1000MdicOpWrite | reg << kE1000MdicRegShift | value);
    for (u32 i = 0; i < kMdiWriteTries; ++i) {
        delayUs(kMdiWriteWaitUs);
        if ((rd(kE1000Mdic) & kE1000MdicReady) != 0) {
            e1000PhySemRelease();
            return 0;
        }
    }
    e1000PhySemRelease();
    return kMdiBadRegister;
}

// Joins the two ID registers and splits off the low four bits as the revision: 0x0141 and 0x0CB1
// give 0x01410CB0 and revision 1.
u32 e1000PhyReadId(u32* revision) {
    const u16 high = mdiValue(st.phy, kPhyId1);
    delayUs(20);
    const u16 low = mdiValue(st.phy, kPhyId2);
    if (revision != nullptr) *revision = low & 0xF;
    return static_cast<u32>(high) << 16 | (low & 0xFFF0u);
}

// Tries address 1, then 2, and keeps the first that returns a non-zero ID in st, so later calls
// cost no register access. A failure leaves phyId at 0, and the next call searches again.
bool e1000PhyFind() {
    if (st.phyId != 0) return true;
    st.phy = 1;
    st.phyId = e1000PhyReadId(nullptr);
    if (st.phyId == 0) {
        st.phy = 2;
        st.phyId = e1000PhyReadId(nullptr);
    }
    return st.phyId != 0;
}

// A flags value of 0 asks for the default speeds. False means no PHY, a failed access to the
// advertisement registers or no link within the 45 tries; e1000Open carries on regardless.
bool e1000PhySetup(u32 flags, bool reset) {
    if (!e1000PhyFind()) return false;
    if (reset) {
        e1000MdiWrite(st.phy, kPhyControl, static_cast<u16>(mdiValue(st.phy, kPhyControl) | kPhyControlReset));
        for (u32 i = 0; i < kPhyResetTries && (mdiValue(st.phy, kPhyControl) & kPhyControlReset) != 0; ++i)
            delayMs(100);
    }
    if (flags == 0) flags = kE1000AdvDefault;
    u16 adv = 0, gig = 0;
    if (e1000MdiRead(st.phy, kPhyAdvertise, &adv) != 0) return false;
    if (e1000MdiRead(st.phy, kPhyGigControl, &gig) != 0) return false;
    // The old speeds are cleared first so that just those in flags are offered. For the two 100
    // Mbit flags of e1000Open, adv gains 0x80 and 0x100, and gig gains nothing.
    adv = static_cast<u16>(adv & ~kPhyAdvertiseMask);
    gig = static_cast<u16>(gig & ~kPhyGigMask);
    if (flags & kE1000Adv10Half) adv |= 0x20;
    if (flags & kE1000Adv10Full) adv |= 0x40;
    if (flags & kE1000Adv100Half) adv |= 0x80;
    if (flags & kE1000Adv100Full) adv |= 0x100;
    if (flags & kE1000Adv1000Full) gig |= kPhyGigFull;
    if (e1000MdiWrite(st.phy, kPhyAdvertise, adv) != 0) return false;
    if (e1000MdiWrite(st.phy, kPhyGigControl, gig) != 0) return false;
    e1000MdiWrite(st.phy, kPhyControl,
                  static_cast<u16>(mdiValue(st.phy, kPhyControl) | kPhyControlRestartAutoNeg | kPhyControlAutoNeg));
    if (e1000IsPchLan(st.deviceId)) pchTweak();
    for (u32 i = 0; i < kLinkTries; ++i) {
        mdiValue(st.phy, kPhyStatus);  // the link bit latches low: the second read is current
        if ((mdiValue(st.phy, kPhyStatus) & kPhyStatusLink) != 0) return true;
        delayMs(100);
    }
    return false;
}

bool e1000InitRings(u64 area, u32 size) {
    const u64 start = (area + 15) & ~15ull;
    if (start - area + kE1000AreaNeeded > size) return false;
    st.txRing = start;
    st.rxRing = start + kE1000RingBytes;
    hwPhysFill(st.txRing, 0, 2 * kE1000RingBytes);
    for (u32 i = 0; i < kE1000RingEntries; ++i) {
        hwPhysWrite64(txDesc(i), slot(i + 1));
        hwPhysWrite32(txDesc(i) + offsetof(E1000TxDesc, statusPayload), kE1000TxDone);
        hwPhysWrite64(rxDesc(i), slot(i + 9));
    }
    st.nextTx = -1;
    return true;
}

bool e1000Open(u64 base, u8* mac, u32, u16 deviceId) {
    st.base = base;
    st.deviceId = deviceId;
    st.phy = 1;
    st.phyId = 0;
    const bool advanced = e1000IsAdvanced(deviceId);
    const bool i219 = e1000IsI219(deviceId);
    wr(kE1000Ims, rd(kE1000Ims) & kE1000ImsKeep);
    if (i219) leaveLowPower();

    wr(kE1000Ctrl, rd(kE1000Ctrl) | kE1000CtrlReset);
    delayMs(10);
    if (!pollClear(kE1000Ctrl, kE1000CtrlReset, kResetTries, 1000)) return false;
    wr(kE1000Ims, rd(kE1000Ims) & kE1000ImsKeep);
    wr(kE1000Icr, rd(kE1000Icr));

    readMac(mac);
    for (u32 r = kE1000Mta; r < kE1000MtaEnd; r += 4) wr(r, 0);

    wr(kE1000Rdbal, static_cast<u32>(st.rxRing));
    wr(kE1000Rdbah, static_cast<u32>(st.rxRing >> 32));
    wr(kE1000Rdlen, kE1000RingBytes);
    wr(kE1000RxBufferCfg, kE1000RxBufferCfgValue);
    wr(kE1000Itr, kE1000ItrValue);
    wr(kE1000Radv, 0);
    wr(kE1000Rdtr, 0);
    wr(kE1000Ert, kE1000ErtValue);
    wr(kE1000Rxdctl, advanced ? kE1000RxdctlAdvanced : kE1000RxdctlOther);
    wr(kE1000Rdh, 0);
    // With the tail on the last descriptor, e1000RxPoll, which starts one past it, begins at 0.
    wr(kE1000Rdt, kE1000RingEntries - 1);
    wr(kE1000Rctl, rd(kE1000Rctl) | kE1000RctlEnable);

    wr(kE1000Tdbal, static_cast<u32>(st.txRing));
    wr(kE1000Tdbah, static_cast<u32>(st.txRing >> 32));
    wr(kE1000Tdlen, kE1000RingBytes);
    if (i219) {
        wr(kE1000Txdctl0, kE1000TxdctlI219);
        wr(kE1000Txdctl0, kE1000TxdctlI219);
        wr(kE1000Txdctl1, kE1000TxdctlI219);
    } else {
        wr(kE1000Txdctl0, advanced ? kE1000TxdctlAdvanced : kE1000TxdctlOther);
    }
    wr(kE1000Tdh, 0);
    wr(kE1000Tdt, 0);
    wr(kE1000Tipg, kE1000TipgValue);
    st.nextTx = -1;
    wr(kE1000Tctl, advanced ? kE1000TctlAdvanced : kE1000TctlOther);

    if ((rd(kE1000Ctrl) & kE1000CtrlSetLinkUp) == 0) wr(kE1000Ctrl, rd(kE1000Ctrl) | kE1000CtrlSetLinkUp);
    e1000PhySetup(kE1000Adv100Half | kE1000Adv100Full, false);
    if ((rd(kE1000Status) & kE1000StatusLinkUp) == 0) logPrint(3, "Failed to get a link. Please check the cable.\n");
    return true;
}

bool e1000LinkUp() { return st.base != 0 && (rd(kE1000Status) & kE1000StatusLinkUp) != 0; }

u32 e1000Send(const void* frame, u32 length) {
    if (st.txRing == 0 || st.base == 0) return kNicSendRefused;
    if (st.nextTx < 0) st.nextTx = static_cast<s32>(rd(kE1000Tdt) % kE1000RingEntries);
    if (length > kE1000Slot) return kNicSendRefused;
    const u32 i = static_cast<u32>(st.nextTx);
    const u64 d = txDesc(i);
    const u64 buffer = hwPhysRead64(d);
    if (buffer == 0) return kNicSendRefused;
    hwPhysWrite(buffer, frame, length);
    const u32 type = e1000IsAdvanced(st.deviceId) ? kE1000TxTypeAdvanced : kE1000TxTypeData;
    // An old done bit has to go before the card gets the descriptor, or the wait below would end
    // at once.
    hwPhysWrite32(d + offsetof(E1000TxDesc, statusPayload), 0);
    hwPhysWrite32(d + offsetof(E1000TxDesc, lengthCommand),
                  length | type << kE1000TxTypeShift | kE1000TxCommand << kE1000TxCommandShift);
    hwPhysWrite32(d + offsetof(E1000TxDesc, statusPayload), length << kE1000TxPayloadShift);
    // Advances before the outcome is known: after a timeout the next send uses the following
    // descriptor and leaves this one to the card.
    st.nextTx = static_cast<s32>((i + 1) % kE1000RingEntries);
    wr(kE1000Tdt, static_cast<u32>(st.nextTx));
    // The card reports this frame in the descriptor that carried it.
    for (u32 n = 0; n < kSendWaitTries; ++n) {
        if ((hwPhysRead32(d + offsetof(E1000TxDesc, statusPayload)) & kE1000TxStatusMask) != 0) return kNicSendOk;
        delayUs(1);
    }
    return kNicSendTimeout;
}

// A frame may span descriptors (the card puts the CRC of a frame that filled
// one buffer into the next): its pieces are joined up to the end-of-packet
// descriptor. Nothing is taken while the card is still writing the frame.
u32 e1000RxPoll(void* buffer, u32 capacity) {
    if (st.rxRing == 0 || st.base == 0) return 0;
    const u32 first = (rd(kE1000Rdt) + 1) % kE1000RingEntries;
    u32 last = first, total = 0, count = 0;
    bool bad = false, complete = false;
    for (; count < kE1000RingEntries; ++count) {
        const u64 d = rxDesc(last);
        const u8 status = hwPhysRead8(d + offsetof(E1000RxDesc, status));
        // Nothing has been changed up to here, so a frame that is still incomplete is found from
        // its first piece again on the next poll.
        if ((status & kE1000RxDone) == 0) return 0;
        const u16 length = hwPhysRead16(d + offsetof(E1000RxDesc, length));
        bad = bad || (hwPhysRead8(d + offsetof(E1000RxDesc, errors)) & kE1000RxErrorMask) != 0 || length > kE1000Slot;
        total += length;
        if ((status & kE1000RxEndOfPacket) != 0) {
            complete = true;
            break;
        }
        last = (last + 1) % kE1000RingEntries;
    }
    // A whole ring without an end of packet is dropped, so that it cannot stall.
    if (!complete) last = (first + kE1000RingEntries - 1) % kE1000RingEntries;
    // The sum is checked before copying because the pieces are then written to out one after
    // another with no further test.
    const bool take = complete && !bad && total <= capacity;
    u8* out = static_cast<u8*>(buffer);
    for (u32 i = first, copied = 0;; i = (i + 1) % kE1000RingEntries) {
        const u64 d = rxDesc(i);
        const u16 length = hwPhysRead16(d + offsetof(E1000RxDesc, length));
        if (take) {
            hwPhysRead(hwPhysRead64(d), out + copied, length);
            copied += length;
        }
        // A leftover done bit would pass for a new frame when the ring comes round.
        hwPhysWrite8(d + offsetof(E1000RxDesc, status), 0);
        hwPhysWrite8(d + offsetof(E1000RxDesc, errors), 0);
        hwPhysWrite16(d + offsetof(E1000RxDesc, length), 0);
        if (i == last) break;
    }
    // The first frame after open moves the tail from the last entry to 0 if it is in one piece, to
    // 1 if it is in two. This write comes last, since it gives the cleared descriptors back to the
    // card.
    wr(kE1000Rdt, last);
    return take ? total : 0;
}

const NicDriverOps kE1000Ops = {e1000InitRings, e1000Open, e1000Send, e1000RxPoll, e1000LinkUp};
