/*
 * Switches network frames between ports whose receive rings lie in one memory area shared with the
 * guests, after a header, a MAC table and the port records. vnetInit lays the area out first;
 * vnetOpenPort then gives out ports. vnetTransmit picks receivers by destination MAC, copies the
 * frame into their rings and raises an IPI where the owner wants one; vnetReceive empties a ring.
 * Opening, closing or resetting a port runs between vnetLockAll and vnetUnlockAll, which hold off
 * traffic. Geometry, vectors and IPI targets are kept privately in gVnet, since guests can write
 * the shared words.
 */
#include "vdev/vnet_area.h"

#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "os/os_records.h"

namespace {

constexpr u64 kPageSize = 4096;
constexpr u32 kCasBudget = 1000;  // retries of one locked update on a guest-writable word
// A sender lock word holds the holder's poll budget in bits 16-31 and its APIC id in the low half.
constexpr u32 kSenderHolderShift = 16;
// The high half can hold a budget of at most 65535, so 2 << 16 = 131072 polls is just over twice
// the largest.
constexpr u32 kSenderForceAfter = 2u << 16;

// Kept outside the shared area, so a guest that rewrites its port record changes neither the
// vector sent nor the CPU that gets it.
struct PrivatePort {
    u8 open = 0;  // opened through the hypervisor
    u8 ownerOs = 0;
    u8 target = 0;     // the CPU notifications go to
    u8 vector = 0;     // 0: none
    u8 cpus[32] = {};  // the owner's CPUs (local APIC ids)
};

// Addresses are worked out from these values, not from the copies that vnetInit writes into the
// shared header and records for the guests.
struct Private {
    SharedArea area{nullptr, 0};
    VnetEnv env{nullptr, nullptr};
    u32 n = 0, ringSize = 0, package = 0;
    u32 recordsAt = 0, slotsAt = 0, lengthsAt = 0, flagsAt = 0;
    u8 baseMac[6] = {};
    PrivatePort ports[kVnetMaxPorts];
    // Guards ports and the set-up in vnetInit and vnetReset. Where sender locks are held too, they
    // are taken before this one.
    volatile u32 lock = 0;
};

Private gVnet;

VnetHeader* header() { return reinterpret_cast<VnetHeader*>(gVnet.area.base); }
// vnetInit sets n after the geometry, so a set-up still working on the offsets does not count as
// attached.
bool attached() { return gVnet.area.base != nullptr && gVnet.n != 0; }
bool validPort(u32 port) { return attached() && port < gVnet.n; }

// Makes no range check: callers pass a port below n, from validPort or from a loop over the ports.
VnetPortRecord* record(u32 port) {
    return reinterpret_cast<VnetPortRecord*>(gVnet.area.base + gVnet.recordsAt + sizeof(VnetPortRecord) * port);
}
// Private geometry: where the port's slots, lengths and flags lie.
u32 slotOffset(u32 port, u32 slot) { return gVnet.slotsAt + gVnet.package * (gVnet.ringSize * port + slot); }
// Lengths and flags are indexed like the slots, port by port: with a ring of 64, slot 3 of port 1
// is entry 64 * 1 + 3 = 67, its length 134 bytes past lengthsAt and its flag 67 bytes past
// flagsAt.
u16* lengthAt(u32 port, u32 slot) {
    return reinterpret_cast<u16*>(gVnet.area.base + gVnet.lengthsAt + 2 * (gVnet.ringSize * port + slot));
}
u32 flagOffset(u32 port, u32 slot) { return gVnet.flagsAt + gVnet.ringSize * port + slot; }

// Words of packed records by offset: a packed member's address is not a
// u32's to the compiler, but the processor's locked operations take it.
volatile u32* portWord(u32 port, size_t field) {
    return reinterpret_cast<volatile u32*>(reinterpret_cast<u8*>(record(port)) + field);
}
volatile u32* headerWord(size_t field) { return reinterpret_cast<volatile u32*>(gVnet.area.base + field); }
u32 load(const volatile u32* w) { return *w; }

// A blocked port is neither open nor free: it gets no frames, and vnetOpenPort, which looks for
// state 0, does not give it out.
bool isOpenState(u16 state) { return state != 0 && state != kVnetStateBlocked; }
// One bit per APIC id: id 10 is bit 2 of byte 1. The range test keeps the index within the 32
// bytes.
bool cpuIn(const u8 cpus[32], u32 apic) { return apic < 256 && (cpus[apic >> 3] & (1u << (apic & 7))) != 0; }

// Locked read-modify-write of a guest-writable word: bounded, since a guest
// hammering the word can make every compare-exchange fail.
template <typename F>
bool update(volatile u32* w, F change) {
    // The exchange returns what it found; anything but seen means another CPU wrote in between,
    // and change runs again on the fresh value. So change must bear being called several times. On
    // false this call has not altered the word.
    for (u32 i = 0; i < kCasBudget; ++i) {
        const u32 seen = load(w);
        if (hwCmpxchg32(w, seen, change(seen)) == seen) return true;
    }
    return false;
}

// Bit operations on a flag byte through the aligned dword that holds it
// (inside the area: its size is a whole number of pages).
u8 flagUpdate(u32 offset, u8 set, u8 clear) {
    // Offset 0x1003 gives the dword at 0x1000 and shift 24. If one of the three neighbouring flags
    // changes meanwhile, the exchange fails and is repeated, so no update of theirs is lost.
    const u32 aligned = offset & ~3u;
    volatile u32* w = reinterpret_cast<volatile u32*>(gVnet.area.base + aligned);
    const u32 shift = 8 * (offset - aligned);
    u8 before = 0;
    update(w, [&](u32 v) {
        before = static_cast<u8>(v >> shift);
        // A bit in both set and clear ends up cleared.
        const u8 after = static_cast<u8>((before | set) & ~clear);
        return (v & ~(0xFFu << shift)) | static_cast<u32>(after) << shift;
    });
    return before;
}

// Returns the flags from before the change, which tells sendTo whether it was the one to turn the
// pending bit on.
u16 notifyUpdate(u32 port, u16 set, u16 clear) {
    // The flags word shares its dword with the write lock's low half.
    volatile u32* w = portWord(port, offsetof(VnetPortRecord, notify));
    u16 before = 0;
    update(w, [&](u32 v) {
        before = static_cast<u16>(v);
        return (v & 0xFFFF0000u) | static_cast<u16>((before | set) & ~clear);
    });
    return before;
}

u8 selfApic() { return static_cast<u8>(cpuGetApicId()); }

// Gives up after kVnetBlockPolls reads. A CPU that holds vnetLockAll would wait here for its own
// flag, so code between lock and unlock must not send, receive or lock again.
bool waitBlockClear() {
    for (u32 i = 0; i < kVnetBlockPolls; ++i) {
        if (load(headerWord(offsetof(VnetHeader, blockFlag))) == 0) return true;
        hwPause();
    }
    update(headerWord(offsetof(VnetHeader, blockGiveUps)), [](u32 v) { return v + 1; });
    return false;
}

// The sender lock: taken over from a holder seen for its whole budget.
void senderLock(u32 port) {
    volatile u32* w = portWord(port, offsetof(VnetPortRecord, senderLock));
    const u32 mine = kVnetSenderBudget << kSenderHolderShift | selfApic();
    u32 holder = kVnetSenderFree, seenFor = 0;
    // A guest that keeps rewriting the word cannot keep the CPU here: after
    // twice the largest budget it is taken by force.
    for (u32 total = 0;; ++total) {
        const u32 seen = hwCmpxchg32(w, kVnetSenderFree, mine);
        if (seen == kVnetSenderFree) return;
        if (total >= kSenderForceAfter) {
            *w = mine;
            update(portWord(port, offsetof(VnetPortRecord, senderTakeovers)), [](u32 v) { return v + 1; });
            return;
        }
        // A changed word, such as a new holder's, restarts the count; only a word seen unchanged
        // for its whole budget is taken over before the forced limit.
        if (seen != holder) {
            holder = seen;
            seenFor = 0;
        }
        // The wait comes from the holder's word: 0x00640002 means CPU 2 with a budget of 100, so
        // the takeover is tried at the 100th sighting.
        u32 budget = seen >> kSenderHolderShift;
        if (budget == 0) budget = 1;
        if (++seenFor < budget) continue;
        // Comparing with seen lets a single waiter win when several reach the limit together.
        if (hwCmpxchg32(w, seen, mine) == seen) {
            update(portWord(port, offsetof(VnetPortRecord, senderTakeovers)), [](u32 v) { return v + 1; });
            return;
        }
        seenFor = 0;
    }
}

// Frees the lock only while the word still names this CPU, so a holder that was taken over does
// not release its successor's lock. A call for a port this CPU has not locked does nothing, which
// vnetUnlockAll relies on.
void senderUnlock(u32 port) {
    volatile u32* w = portWord(port, offsetof(VnetPortRecord, senderLock));
    const u32 seen = load(w);
    if ((seen & 0xFFFFu) == selfApic() && seen != kVnetSenderFree) hwCmpxchg32(w, seen, kVnetSenderFree);
}

// Here 1 is free and 0 is taken, which is why vnetInit writes 1 to both ring locks.
bool ringLock(volatile u32* w) {
    for (u32 i = 0; i < kVnetRingLockTries; ++i) {
        if (hwCmpxchg32(w, 1, 0) == 1) return true;
        hwPause();
    }
    return false;
}
void ringUnlock(volatile u32* w) { *w = 1; }

// All ones marks a ring not yet used: nextSlot turns it into slot 0, so sender and receiver both
// start there. On a live port the caller holds vnetLockAll, so that no copy is under way while the
// indices change.
void clearRing(u32 port) {
    VnetPortRecord* r = record(port);
    r->readIndex = 0xFFFFFFFFu;
    r->writeIndex = 0xFFFFFFFFu;
    r->filled = 0;
    memset(gVnet.area.base + flagOffset(port, 0), 0, gVnet.ringSize);
}

// OUI 0x020304 and number 0x050607 give 02:03:04:05:06:07; bits above the low 24 of either are
// dropped.
void writeMac(u8 mac[6], u32 oui, u32 number) {
    mac[0] = static_cast<u8>(oui >> 16);
    mac[1] = static_cast<u8>(oui >> 8);
    mac[2] = static_cast<u8>(oui);
    mac[3] = static_cast<u8>(number >> 16);
    mac[4] = static_cast<u8>(number >> 8);
    mac[5] = static_cast<u8>(number);
}

u8* macEntry(u32 port) { return gVnet.area.base + sizeof(VnetHeader) + 6 * port; }

// The next slot after index (low 16 bits), 0 after the last or none.
u32 nextSlot(u32 index) {
    // With a ring of 4, index 2 gives 3, and 3 gives 0. The start mark and values beyond the ring
    // give 0 too, so an index spoiled by a guest cannot lead outside the port's slots.
    const u32 low = index & 0xFFFFu;
    return low >= gVnet.ringSize - 1 ? 0 : low + 1;
}

// The send step to port p.
s32 sendTo(u32 p, const u8* frame, u32 length) {
    // Results are 0 for sent, -1 for a full ring, -2 when sending stayed blocked and -4 when the
    // write lock was not obtained.
    if (!waitBlockClear()) return -2;
    senderLock(p);
    VnetPortRecord* r = record(p);
    if (!ringLock(portWord(p, offsetof(VnetPortRecord, writeLock)))) {
        update(portWord(p, offsetof(VnetPortRecord, writeTimeouts)), [](u32 v) { return v + 1; });
        senderUnlock(p);
        return -4;
    }
    // deliver read this count without a lock, so it is tested again now that the write lock keeps
    // other senders out.
    if (load(portWord(p, offsetof(VnetPortRecord, filled))) >= gVnet.ringSize) {
        ringUnlock(portWord(p, offsetof(VnetPortRecord, writeLock)));
        senderUnlock(p);
        return -1;
    }
    const u32 w = nextSlot(load(portWord(p, offsetof(VnetPortRecord, writeIndex))));
    r->writeIndex = w;
    memcpy(gVnet.area.base + slotOffset(p, w), frame, length);
    *lengthAt(p, w) = static_cast<u16>(length);
    // The flag goes up last because vnetReceive goes by it: once it sees the flag, frame and
    // length are complete and the count it will lower already includes this frame.
    update(portWord(p, offsetof(VnetPortRecord, filled)), [](u32 v) { return v + 1; });
    flagUpdate(flagOffset(p, w), kVnetSlotFull, 0);
    ringUnlock(portWord(p, offsetof(VnetPortRecord, writeLock)));

    // Vector and target are the hypervisor's own; the shared bits only say
    // whether the owner wants a notification and has one pending.
    u8 vector = 0, target = 0;
    {
        LockGuard guard(&gVnet.lock);
        if (gVnet.ports[p].open != 0) {
            vector = gVnet.ports[p].vector;
            target = gVnet.ports[p].target;
        }
    }
    // An IPI goes out only if this call turned the pending bit on. Later frames raise none until
    // vnetAckPort or vnetEnablePortIrq clears it, so the owner cannot expect one interrupt per
    // frame.
    if (vector != 0 && (load(portWord(p, offsetof(VnetPortRecord, notify))) & kVnetNotifyEnabled) != 0 &&
        (notifyUpdate(p, kVnetNotifyPending, 0) & kVnetNotifyPending) == 0 && gVnet.env.sendIpi != nullptr)
        gVnet.env.sendIpi(target, vector);
    senderUnlock(p);
    return 0;
}

enum class Delivery { Unicast, Multicast, Broadcast };

// Returns 0, 2 or 4 for a unicast, broadcast or multicast frame that reached a port, and one more
// (1, 3, 5) if no port took it. -1 means some ring was full, even if other ports got the frame. -2
// and -4 come from sendTo and end the loop, so later ports are not served.
s32 deliver(u32 source, const u8* frame, u32 length, Delivery kind, s32 unicastTo) {
    bool anyFull = false, delivered = false;
    for (u32 i = 0; i < gVnet.n; ++i) {
        VnetPortRecord* r = record(i);
        const u16 state = r->state;
        if (!isOpenState(state)) continue;
        if (i == source) {
            // The sender's own full ring counts as a drop for a broadcast.
            if (kind == Delivery::Broadcast && load(portWord(i, offsetof(VnetPortRecord, filled))) >= gVnet.ringSize)
                anyFull = true;
            continue;
        }
        const u8 filter = r->filter;
        // The unicast filter bit lets a port receive frames addressed to others; the next test
        // shows that it admits multicast as well.
        if (kind == Delivery::Unicast && static_cast<s32>(i) != unicastTo && (filter & kVnetFilterUnicast) == 0)
            continue;
        if (kind == Delivery::Multicast && (filter & (kVnetFilterUnicast | kVnetFilterMulticast)) == 0) continue;
        if (load(portWord(i, offsetof(VnetPortRecord, filled))) >= gVnet.ringSize) {
            anyFull = true;
            continue;
        }
        const s32 sent = sendTo(i, frame, length);
        if (sent == -2 || sent == -4) return sent;
        if (sent == -1) anyFull = true;
        else delivered = true;
    }
    if (anyFull) return -1;
    const s32 base = kind == Delivery::Unicast ? 0 : kind == Delivery::Broadcast ? 2 : 4;
    return delivered ? base : base + 1;
}

}  // namespace

// ---- Size and initialisation ---------------------------------------------------------

u32 vnetAreaSizeFor(const VnetConfig& c, u32* size) {
    const u64 n = c.portCount, p = c.maxPackage, r = c.ringSize;
    // Each port takes 6 bytes of MAC and 84 of record, each slot its data, a 2-byte length and a
    // flag byte. Two ports with 64 slots of 1514 bytes need 180 + 193792 + 384 bytes after the
    // header.
    const u64 bytes = sizeof(VnetHeader) + 90 * n + n * p * r + 3 * n * r;
    // The header stores package and ring size in 16 bits, and kVnetMaxPorts is the length of the
    // private port table. The sum above is used only once these limits hold, and then it cannot
    // overflow 64 bits.
    if (n == 0 || p == 0 || r == 0 || p > 0xFFFF || r > 0xFFFF || n > kVnetMaxPorts) return kErrVnetSize;
    const u64 rounded = (bytes + kPageSize - 1) & ~(kPageSize - 1);
    // 0xFFFFF000 is the last page boundary that fits 32 bits.
    if (rounded > 0xFFFFF000ull) return kErrVnetSize;
    *size = static_cast<u32>(rounded);
    return 0;
}

void vnetReadConfig(VnetConfig* c) {
    regReadDword("/VNET", "max_package_size", &c->maxPackage);
    regReadDword("/VNET", "RX_ring_size", &c->ringSize);
    regReadDword("/VNET", "MAC_OUI", &c->macOui);
    regReadDword("/VNET", "MAC_number", &c->macNumber);
    c->macAutoPresent = regReadDword("/VNET", "MAC_number_auto", &c->macAuto) != 0 ? 1 : 0;
    c->portCount = osGetCount();
}

u32 vnetAreaSize(u32* size) {
    VnetConfig config;
    vnetReadConfig(&config);
    return vnetAreaSizeFor(config, size);
}

u32 vnetInit(const SharedArea& area, const VnetConfig& config, const VnetEnv& env) {
    u32 number = config.macNumber & 0xFFFFFFu;
    // The setting counts from 1: a value of 2 asks env.macAuto for index 1. Only the number found
    // is used, under the configured OUI; if nothing is found, the configured number stays.
    if (config.macAutoPresent != 0 && config.macAuto >= 1) {
        u32 oui = 0, found = 0;
        if (env.macAuto != nullptr && env.macAuto(&oui, &found, config.macAuto - 1)) number = found & 0xFFFFFFu;
        else logPrint(3, "No network adapter found to generate a MAC id\n");
    }
    u8 mac[6];
    writeMac(mac, config.macOui, number);
    if (config.macAutoPresent != 0 && config.macAuto != 0)
        logPrint(5, "VNET: base MAC %X:%X:%X:%X:%X:%X \n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    u32 size = 0;
    const u32 err = vnetAreaSizeFor(config, &size);
    if (err != 0) return err;
    // The checks come before vnetReset, so a refused call leaves an area already in use as it was.
    if (area.base == nullptr || area.size < size) return kErrVnetSize;

    // Takes gVnet.lock itself, so it must run before the guard below.
    vnetReset();
    const u32 n = config.portCount, r = config.ringSize, p = config.maxPackage;
    LockGuard guard(&gVnet.lock);
    gVnet.area = SharedArea{area.base, size};
    gVnet.env = env;
    gVnet.ringSize = r;
    gVnet.package = p;
    gVnet.recordsAt = static_cast<u32>(sizeof(VnetHeader)) + 6 * n;
    gVnet.slotsAt = static_cast<u32>(sizeof(VnetHeader)) + 90 * n;
    gVnet.lengthsAt = gVnet.slotsAt + p * r * n;
    gVnet.flagsAt = gVnet.lengthsAt + 2 * r * n;
    memcpy(gVnet.baseMac, mac, sizeof mac);

    VnetHeader* h = reinterpret_cast<VnetHeader*>(area.base);
    memset(h->signature, 0, sizeof h->signature);
    memcpy(h->signature, kVnetSignature, kVnetSignatureLength);
    h->portCount = static_cast<u16>(n);
    h->ringSize = static_cast<u16>(r);
    h->maxPackage = static_cast<u16>(p);
    memcpy(h->baseMac, mac, sizeof mac);
    h->macTable = sizeof(VnetHeader);
    h->zero96 = 0;
    h->openCount = 0;
    h->portRecords = gVnet.recordsAt;
    h->zero112 = 0;
    memset(area.base + sizeof(VnetHeader), 0, 6 * n);
    gVnet.n = n;
    for (u32 i = 0; i < n; ++i) {
        VnetPortRecord* rec = record(i);
        memset(rec, 0, sizeof *rec);
        rec->slotOffset = slotOffset(i, 0);
        rec->lengthOffset = gVnet.lengthsAt + 2 * r * i;
        rec->flagsOffset = flagOffset(i, 0);
        // The zeros from memset would mean a busy receiver and taken ring locks, so these words
        // need their own start values.
        rec->receiverIdle = 1;
        rec->senderLock = kVnetSenderFree;
        rec->writeLock = 1;
        rec->readLock = 1;
        clearRing(i);
    }
    h->blockFlag = 0;
    return 0;
}

void vnetReset() {
    LockGuard guard(&gVnet.lock);
    gVnet.area = SharedArea{nullptr, 0};
    gVnet.n = 0;
    for (PrivatePort& p : gVnet.ports) p = PrivatePort{};
}

bool vnetAttached() { return attached(); }

// ---- Blocking -------------------------------------------------------------------------

s32 vnetLockAll() {
    if (!attached()) return -1;
    if (!waitBlockClear()) return -1;
    // The flag goes up first, so new sends and receives wait in waitBlockClear. The loop then
    // waits for each open port's receiver and takes its sender lock.
    header()->blockFlag = 1;
    for (u32 i = 0; i < gVnet.n; ++i) {
        VnetPortRecord* r = record(i);
        if (!isOpenState(r->state)) continue;
        u32 polls = 0;
        while (load(portWord(i, offsetof(VnetPortRecord, receiverIdle))) == 0 && polls < kVnetBlockPolls) {
            ++polls;
            hwPause();
        }
        if (polls >= kVnetBlockPolls) {
            header()->blockFlag = 0;
            // Port i's own lock was not taken yet, so only the ports before it are undone.
            for (u32 k = 0; k < i; ++k) senderUnlock(k);
            return -2;
        }
        senderLock(i);
    }
    return 0;
}

void vnetUnlockAll() {
    if (!attached()) return;
    // Goes through closed ports too, as the caller may have changed a state since locking:
    // vnetClosePort sets it to 0 while the port's lock is held.
    for (u32 i = 0; i < gVnet.n; ++i) senderUnlock(i);
    header()->blockFlag = 0;
}

// ---- Ports ---------------------------------------------------------------------------

s32 vnetOpenPort(u32 ownerApic, u8 osNumber, const u8 cpus[32]) {
    if (ownerApic > 255 || !attached() || memcmp(header()->signature, kVnetSignature, kVnetSignatureLength) != 0)
        return -2;
    if (vnetLockAll() != 0) return -3;
    VnetHeader* h = header();
    if (h->openCount >= gVnet.n) {
        vnetUnlockAll();
        return -1;
    }
    s32 port = -1;
    for (u32 j = 0; j < gVnet.n; ++j) {
        if (record(j)->state == 0) {
            port = static_cast<s32>(j);
            break;
        }
        // With openCount ports in use, one of the first openCount + 1 records must be free. For a
        // count of 2, records 0 to 2 all in use means that count and states disagree.
        if (j >= h->openCount) {
            vnetUnlockAll();
            return -2;
        }
    }
    if (port < 0) {
        vnetUnlockAll();
        return -1;
    }
    const u32 p = static_cast<u32>(port);
    VnetPortRecord* r = record(p);
    clearRing(p);
    r->vector = 0;
    r->notify = 0;
    // The state word also carries the target CPU's APIC id; vnetSetPortState writes the same form.
    r->state = static_cast<u16>(kVnetStateOpen + ownerApic);
    h->openCount = static_cast<u16>(h->openCount + 1);
    {
        LockGuard guard(&gVnet.lock);
        PrivatePort& own = gVnet.ports[p];
        own = PrivatePort{};
        own.open = 1;
        own.ownerOs = osNumber;
        own.target = static_cast<u8>(ownerApic);
        memcpy(own.cpus, cpus, sizeof own.cpus);
        // The owner's first target is its own CPU whatever the list says.
        own.cpus[ownerApic >> 3] = static_cast<u8>(own.cpus[ownerApic >> 3] | (1u << (ownerApic & 7)));
    }
    // Unlocked here because vnetSetPortMac locks all ports itself and would otherwise wait for the
    // flag set by this call.
    vnetUnlockAll();

    const u32 low = static_cast<u32>(gVnet.baseMac[3]) << 16 | static_cast<u32>(gVnet.baseMac[4]) << 8 |
                    gVnet.baseMac[5];
    // The OS number is added to the low 24 bits of the base MAC: 00:10:FE plus 3 gives 00:11:01. A
    // sum above 0xFFFFFF would run into the OUI and is refused.
    const u32 sum = low + osNumber;
    if (sum > 0xFFFFFFu) return -2;
    u8 mac[6];
    writeMac(mac, static_cast<u32>(gVnet.baseMac[0]) << 16 | static_cast<u32>(gVnet.baseMac[1]) << 8 | gVnet.baseMac[2],
             sum);
    if (vnetSetPortMac(p, mac) != 0) return -3;
    return port;
}

// Returns -1 for a port that is not open, -3 if the first locking fails, and -2 if the second
// fails or the count is already 0, where lowering it would wrap to 65535.
s32 vnetClosePort(u32 port) {
    if (!validPort(port) || !isOpenState(record(port)->state)) return -1;
    if (vnetLockAll() != 0) return -3;
    record(port)->state = 0;
    {
        LockGuard guard(&gVnet.lock);
        gVnet.ports[port] = PrivatePort{};
    }
    vnetUnlockAll();
    if (vnetLockAll() != 0) return -2;
    VnetHeader* h = header();
    if (h->openCount == 0) {
        vnetUnlockAll();
        return -2;
    }
    h->openCount = static_cast<u16>(h->openCount - 1);
    vnetUnlockAll();
    return 0;
}

// Ports are matched by the CPU in their state word, so ownerApic must be the one last set by
// vnetOpenPort or vnetSetPortState.
void vnetClosePortsOfOs(u32 ownerApic) {
    if (ownerApic > 255 || !attached()) return;
    for (u32 i = 0; i < gVnet.n; ++i)
        if (record(i)->state == kVnetStateOpen + ownerApic) vnetClosePort(i);
}

s32 vnetResetPortRing(u32 port) {
    if (!validPort(port) || !isOpenState(record(port)->state)) return -1;
    if (vnetLockAll() != 0) return -2;
    clearRing(port);
    vnetUnlockAll();
    return 0;
}

s32 vnetSetPortMac(u32 port, const u8 mac[6]) {
    if (!validPort(port) || !isOpenState(record(port)->state)) return -1;
    if (vnetLockAll() != 0) return -2;
    memcpy(macEntry(port), mac, 6);
    vnetUnlockAll();
    return 0;
}

s32 vnetSetPortState(u32 port, u32 apicId) {
    if (!validPort(port) || !isOpenState(record(port)->state)) return 1;
    LockGuard guard(&gVnet.lock);
    PrivatePort& own = gVnet.ports[port];
    // Notifications go only to the owner's CPUs.
    if (own.open == 0 || apicId > 255 || !cpuIn(own.cpus, apicId)) return 1;
    own.target = static_cast<u8>(apicId);
    record(port)->state = static_cast<u16>(kVnetStateOpen + apicId);
    return 0;
}

s32 vnetSetPortVector(u32 port, u32 vector) {
    if (vector < kVnetVectorLow || vector > kVnetVectorHigh || !validPort(port)) return 1;
    LockGuard guard(&gVnet.lock);
    if (gVnet.ports[port].open == 0) return 1;
    gVnet.ports[port].vector = static_cast<u8>(vector);
    // This copy is for readers of the shared record; sendTo takes the private one.
    record(port)->vector = static_cast<u8>(vector);
    return 0;
}

u8 vnetGetPortVector(u32 port) {
    if (!validPort(port)) return 0;
    LockGuard guard(&gVnet.lock);
    return gVnet.ports[port].vector;
}

s32 vnetEnablePortIrq(u32 port) {
    if (vnetGetPortVector(port) == 0) return 1;
    // Pending is cleared in the same step, since a bit left from earlier would suppress the IPI
    // for the next frame.
    notifyUpdate(port, kVnetNotifyEnabled, kVnetNotifyPending);
    return 0;
}

void vnetDisablePortIrq(u32 port) {
    if (validPort(port)) notifyUpdate(port, 0, kVnetNotifyEnabled);
}

s32 vnetAckPort(u32 port) {
    if (!validPort(port) || !isOpenState(record(port)->state)) return 2;
    notifyUpdate(port, 0, kVnetNotifyPending);
    return 0;
}

bool vnetIsPortPending(u32 port) { return validPort(port) && (record(port)->notify & kVnetNotifyPending) != 0; }
bool vnetIsPortIrqDisabled(u32 port) { return !validPort(port) || (record(port)->notify & kVnetNotifyEnabled) == 0; }
u8 vnetGetPortFilter(u32 port) { return validPort(port) ? record(port)->filter : 0; }
void vnetSetPortFilter(u32 port, u8 filter) {
    if (validPort(port)) record(port)->filter = filter;
}

bool vnetGetPortMac(u32 port, u8 mac[6]) {
    if (!validPort(port) || !isOpenState(record(port)->state)) return false;
    memcpy(mac, macEntry(port), 6);
    return true;
}

s32 vnetGetPortRxCount(u32 port) {
    if (!validPort(port) || !isOpenState(record(port)->state)) return -1;
    return static_cast<s32>(load(portWord(port, offsetof(VnetPortRecord, filled))));
}

// An offset from the start of the area, not an address. 0 can stand for an invalid port because
// the header lies there.
u32 vnetGetPortRxBase(u32 port) { return validPort(port) ? slotOffset(port, 0) : 0; }

s32 vnetFindPortByMac(const u8 mac[6]) {
    if (!attached()) return -1;
    for (u32 i = 0; i < gVnet.n; ++i)
        if (isOpenState(record(i)->state) && memcmp(macEntry(i), mac, 6) == 0) return static_cast<s32>(i);
    return -1;
}

u32 vnetGetOpenCount() { return attached() ? header()->openCount : 0; }
u32 vnetGetPortCount() { return attached() ? gVnet.n : 0; }
u32 vnetGetRxRingSize() { return attached() ? gVnet.ringSize : 0; }
u32 vnetGetMaxPackageSize() { return attached() ? gVnet.package : 0; }

// ---- Data path -------------------------------------------------------------------------

s32 vnetTransmit(u32 source, const u8* frame, u32 length) {
    if (!attached()) return 1;
    // A frame that does not fit a slot is dropped.
    if (length < 6 || length > gVnet.package) return -1;
    static const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const bool broadcast = memcmp(frame, kBroadcast, 6) == 0;
    // The lowest bit of the first byte marks a group address. The broadcast address has it set
    // too, so broadcast is ruled out first.
    if (!broadcast && (frame[0] & 1u) != 0) return deliver(source, frame, length, Delivery::Multicast, -1);
    if (!broadcast) {
        // A destination that no open port owns falls through to the broadcast below, and the
        // result is then a broadcast's.
        const s32 to = vnetFindPortByMac(frame);
        if (to >= 0) return deliver(source, frame, length, Delivery::Unicast, to);
    }
    return deliver(source, frame, length, Delivery::Broadcast, -1);
}

s32 vnetReceive(u32 port, u8* buffer, u32 room, u16* length) {
    *length = 0;
    if (!validPort(port)) return -1;
    if (!waitBlockClear()) return -2;
    VnetPortRecord* r = record(port);
    // vnetLockAll waits for this word, so each way out below must set it back to 1, or opening and
    // closing ports would time out.
    r->receiverIdle = 0;
    if (!ringLock(portWord(port, offsetof(VnetPortRecord, readLock)))) {
        update(portWord(port, offsetof(VnetPortRecord, readTimeouts)), [](u32 v) { return v + 1; });
        r->receiverIdle = 1;
        return -4;
    }
    const u32 j = nextSlot(load(portWord(port, offsetof(VnetPortRecord, readIndex))));
    // The slot's flag decides whether a frame is there, not the count, and readIndex moves on only
    // once a frame is found.
    if ((gVnet.area.base[flagOffset(port, j)] & kVnetSlotFull) == 0) {
        ringUnlock(portWord(port, offsetof(VnetPortRecord, readLock)));
        r->receiverIdle = 1;
        return -1;
    }
    r->readIndex = j;
    // The length table is guest-writable: never more than a slot or the room.
    u32 bytes = *lengthAt(port, j);
    // A stored length of 9000 with slots of 1514 and room for 1000 copies 1000 bytes. The rest of
    // the frame is lost, as the slot is freed either way.
    if (bytes > gVnet.package) bytes = gVnet.package;
    if (bytes > room) bytes = room;
    memcpy(buffer, gVnet.area.base + slotOffset(port, j), bytes);
    *length = static_cast<u16>(bytes);
    // The slot is freed before the count says so: a sender that sees room
    // reuses the oldest slot, and its frame must not lose its flag to us.
    flagUpdate(flagOffset(port, j), 0, kVnetSlotFull);
    update(portWord(port, offsetof(VnetPortRecord, filled)), [](u32 v) { return v - 1; });
    ringUnlock(portWord(port, offsetof(VnetPortRecord, readLock)));
    r->receiverIdle = 1;
    return 0;
}
