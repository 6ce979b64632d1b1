/*
 * Gives a guest its own HPET on top of the host's real one, which other owners share: guest timer
 * indices go through a map to real timers, and timers the OS does not own live in shadow fields.
 * vhpetInit must choose the timers before vhpetAttach allocates vectors and maps the window that
 * read and write serve. The guest's counter is the real one plus or minus an offset, so
 * comparators are shifted on their way to the hardware. Periodic mode is built from one-shot
 * comparators that the host's interrupt handlers re-arm.
 */
#include "vdev/vhpet.h"

#include "cpu/irq_owners.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_controller.h"
#include "vdev/vlapic.h"

namespace {

constexpr u32 kFsbVectorFirst = 0x10;
constexpr u32 kFsbVectorLast = 0xFE;
constexpr u32 kFsbValueCleared = 0x0700u | 0xC000u;  // delivery mode and trigger bits the host sets
constexpr u32 kFsbAddressApicMask = 0xFFF00FF3;
constexpr u32 kFsbAddressWindow = 0xFEE;
constexpr u32 kTimerWindowLast = kHpetBlockSize - 1;

u64 realAddr(const Vhpet* h, u32 offset) { return static_cast<u64>(h->host.base) + offset; }
u32 rd(const Vhpet* h, u32 offset) { return hwPhysRead32(realAddr(h, offset)); }
void wr(const Vhpet* h, u32 offset, u32 value) { hwPhysWrite32(realAddr(h, offset), value); }
u32 timerReg(u32 realTimer, u32 reg) { return kHpetTimerBase + kHpetTimerStride * realTimer + reg; }

// The high half is read on both sides of the low half: a carry between the reads shows as two
// different highs, which hpetCounterFromHalves gets along with the low.
u64 realCounter(const Vhpet* h) {
    const u32 high1 = rd(h, kHpetRegCounterHigh);
    const u32 low = rd(h, kHpetRegCounterLow);
    const u32 high2 = rd(h, kHpetRegCounterHigh);
    return hpetCounterFromHalves(high1, low, high2);
}

void writeRealComparator(const Vhpet* h, u32 i, u64 value) {
    wr(h, timerReg(i, kHpetTimerComparator), static_cast<u32>(value));
    wr(h, timerReg(i, kHpetTimerComparator + 4), static_cast<u32>(value >> 32));
}

// Inverse of vhpetReadCounter. At most one offset is nonzero, so testing addOffset picks the
// direction: with subOffset 4000, guest time 1500 is real time 5500.
u64 shift(const Vhpet* h, u64 guest) { return h->addOffset != 0 ? guest - h->addOffset : guest + h->subOffset; }

// Guest time to real time, in the width the real comparator runs in.
u64 toReal(const Vhpet* h, u32 i, u64 guest) {
    const u32 config = rd(h, timerReg(i, kHpetTimerConfig));
    const bool wide = (config & kVhpetTimer64Cap) != 0 && (config & kVhpetTimer32Mode) == 0;
    // All ones is passed on unshifted in either width, so it stays all ones. 32-bit sums wrap as
    // the comparator does: guest 0xFFFFFF80 with subOffset 0x100 becomes 0x80.
    if (wide) return guest == ~0ull ? guest : shift(h, guest);
    const u32 low = static_cast<u32>(guest);
    return low == 0xFFFFFFFFu ? low : static_cast<u32>(shift(h, low));
}

u32 unownedPositions(const Vhpet* h) {
    u32 mask = 0;
    for (u32 n = 0; n < kHpetMaxTimers; ++n) {
        if (h->timers[h->map[n]].owned == 0) mask |= 1u << n;
    }
    return mask;
}

u32 timerConfigRead(const Vhpet* h, u32 i) {
    const VhpetTimer& t = h->timers[i];
    if (t.owned == 0) return t.shadowConfig;
    u32 v = rd(h, timerReg(i, kHpetTimerConfig));
    // These bits come from the model because the hardware's can differ: the real timer never runs
    // periodic, and its interrupt is switched off when the guest halts the counter.
    v &= ~(kVhpetTimerInterruptEnable | kVhpetTimerPeriodic | kVhpetTimerPeriodicCap | kVhpetTimerValueSet |
           kVhpetRouteMask);
    if (t.interruptEnable != 0) v |= kVhpetTimerInterruptEnable;
    if (t.periodic != 0) v |= kVhpetTimerPeriodic;
    if (t.periodicCapable != 0) v |= kVhpetTimerPeriodicCap;
    if (t.valueSet != 0) v |= kVhpetTimerValueSet;
    return v | static_cast<u32>(t.route) << kVhpetRouteShift;
}

// The dword the guest sees at a dword offset of the window.
u32 dwordAt(const Vhpet* h, u32 o) {
    switch (o) {
    case kHpetRegCapabilities: {
        u32 v = rd(h, kHpetRegCapabilities);
        v = (v & ~(kHpetCapTimersMask << kHpetCapTimersShift)) |
            ((h->ownedCount & kHpetCapTimersMask) << kHpetCapTimersShift);
        return h->legacyAllowed != 0 ? v : v & ~kVhpetCapLegacy;
    }
    case kHpetRegPeriod:
    case kHpetRegConfig + 4: return rd(h, o);
    case kHpetRegConfig: {
        u32 v = rd(h, kHpetRegConfig);
        if (h->guestHalted != 0) v &= ~kHpetConfigEnable;
        return h->legacyAllowed != 0 ? v : v & ~kVhpetConfigLegacy;
    }
    case kHpetRegStatus: return rd(h, kHpetRegStatus) & ~unownedPositions(h);
    case kHpetRegCounterLow: return static_cast<u32>(vhpetReadCounter(h));
    case kHpetRegCounterHigh: return static_cast<u32>(vhpetReadCounter(h) >> 32);
    default: break;
    }
    if (o < kHpetTimerBase) return 0;
    const u32 n = (o - kHpetTimerBase) / kHpetTimerStride;
    const u32 i = h->map[n];
    const VhpetTimer& t = h->timers[i];
    switch ((o - kHpetTimerBase) % kHpetTimerStride) {
    case kHpetTimerConfig: return timerConfigRead(h, i);
    case kHpetTimerRoute: return t.owned != 0 ? t.allowedRoutes : 0;
    case kHpetTimerComparator: return static_cast<u32>(t.comparator);
    case kHpetTimerComparator + 4: return static_cast<u32>(t.comparator >> 32);
    case kHpetTimerFsbRoute: return t.fsbValue;
    case kHpetTimerFsbRoute + 4: return t.fsbAddress;
    default: return 0;
    }
}

void writeConfig(Vhpet* h, u32 v) {
    if (h->legacyAllowed == 0) v &= ~kVhpetConfigLegacy;
    const bool enable = (v & kHpetConfigEnable) != 0;
    // Only the change from running to halted does this: a second pass would find the interrupts
    // already off and record enabledAtHalt as 0, so they would stay off on resume.
    if (!enable && h->guestHalted == 0) {
        for (u32 i = 0; i < h->host.timerCount; ++i) {
            VhpetTimer& t = h->timers[i];
            if (t.owned == 0) continue;
            const u32 config = rd(h, timerReg(i, kHpetTimerConfig));
            t.enabledAtHalt = (config & kVhpetTimerInterruptEnable) != 0 ? 1 : 0;
            if (t.enabledAtHalt != 0) wr(h, timerReg(i, kHpetTimerConfig), config & ~kVhpetTimerInterruptEnable);
        }
        // Must come before guestHalted is set, since vhpetReadCounter returns frozen itself from
        // then on.
        h->frozen = vhpetReadCounter(h);
        h->guestHalted = 1;
    } else if (enable && h->guestHalted != 0) {
        h->guestHalted = 0;
        for (u32 i = 0; i < h->host.timerCount; ++i) {
            VhpetTimer& t = h->timers[i];
            if (t.owned == 0 || t.enabledAtHalt == 0) continue;
            t.enabledAtHalt = 0;
            wr(h, timerReg(i, kHpetTimerConfig), rd(h, timerReg(i, kHpetTimerConfig)) | kVhpetTimerInterruptEnable);
        }
        // The guest counter goes on from the frozen value, plus what the
        // comparator writes and the counter reads below cost.
        const u64 x = 2 * h->host.writeCost * h->host.timerCount + h->host.readCost;
        const u64 now = realCounter(h);
        // Whichever side is ahead picks the offset, so neither goes below zero. Leaving costs
        // aside, frozen 1000 and real 5000 give subOffset 4000; frozen 5000 and real 1000 give
        // addOffset 4000.
        if (now > h->frozen) {
            h->subOffset = now + x - h->frozen;
            h->addOffset = 0;
        } else {
            h->addOffset = h->frozen + x - now;
            h->subOffset = 0;
        }
        // Comparators written during the halt went to the hardware as plain guest time, because
        // the offset of the resumed counter was not yet known; they are moved to real time here.
        for (u32 i = 0; i < h->host.timerCount; ++i) {
            if (h->timers[i].owned == 0) continue;
            const u32 low = rd(h, timerReg(i, kHpetTimerComparator));
            const u32 high = rd(h, timerReg(i, kHpetTimerComparator + 4));
            writeRealComparator(h, i, toReal(h, i, static_cast<u64>(high) << 32 | low));
        }
    }
    // The real counter always runs: others' comparators depend on it.
    wr(h, kHpetRegConfig, v | kHpetConfigEnable);
}

// For a periodic timer, comparator holds the period and not a due time. With valueSet pending, a
// write only sets the first due time in the hardware and uses the flag up; the next write sets the
// period. Writing 5000 and then 100 makes the timer due at guest time 5000, and rearm then works
// with 100.
void writeComparator(Vhpet* h, u32 i, u64 value) {
    VhpetTimer& t = h->timers[i];
    if (t.owned == 0) {
        t.comparator = value;
        return;
    }
    if (t.periodicCapable != 0 && t.periodic != 0) {
        if (t.valueSet == 0) {
            t.comparator = value;
            return;
        }
        t.valueSet = 0;
    } else {
        t.comparator = value;
    }
    writeRealComparator(h, i, h->guestHalted != 0 ? value : toReal(h, i, value));
}

// The argument is the timer's address, which has to fit in 32 bits. The result is not handled in
// every case, because the input may be shared and this routine only re-arms the comparator.
HandlerResult lineRoutine(InterruptFrame*, u32 argument) {
    auto* t = reinterpret_cast<VhpetTimer*>(static_cast<uintptr_t>(argument));
    vhpetLineInterrupt(t->owner, static_cast<u32>(t - t->owner->timers));
    return kHandlerNotHandled;
}

void dropLine(VhpetTimer& t) {
    if (t.lineVector == kVhpetNoVector) return;
    intRemoveHandler(t.lineVector, &t.lineHandler);
    t.lineVector = kVhpetNoVector;
}

// Only the real comparator's interrupt tells when a period has passed: a
// periodic timer on an I/O APIC input watches that input's host vector.
void watchLine(Vhpet* h, u32 i, u32 v) {
    VhpetTimer& t = h->timers[i];
    s32 vector = -1;
    if (t.periodicCapable != 0 && t.periodic != 0 && t.interruptEnable != 0 && (v & kVhpetTimerFsbEnable) == 0 &&
        t.route != 0) {
        vector = irqFindVectorOfIrq(t.route);
    }
    // An unchanged vector keeps its handler. Otherwise the old one is removed first, since
    // lineHandler is the registered record itself and is overwritten below.
    if (vector >= 0 && static_cast<u8>(vector) == t.lineVector) return;
    dropLine(t);
    if (vector < 0) return;
    t.owner = h;
    t.lineHandler = intHandlerRecord{
        lineRoutine, static_cast<u32>(reinterpret_cast<uintptr_t>(&t)), 0, kIntFilterAny, kIntFilterAny, nullptr};
    if (intAddHandler(static_cast<u32>(vector), &t.lineHandler) == 0) t.lineVector = static_cast<u8>(vector);
}

// One period after the counter found here, past what the write costs.
void rearm(Vhpet* h, u32 i) {
    VhpetTimer& t = h->timers[i];
    // Both callers rule out a comparator of 0, so period is nonzero for the divisions below even
    // when minPeriodTicks is 0.
    u64 period = t.comparator;
    if (period < h->minPeriodTicks) {
        if (h->clampLogged == 0) {
            h->clampLogged = 1;
            logPrint(3, "vHPET: timer period %u ticks raised to %u ticks\n", static_cast<u32>(period),
                     static_cast<u32>(h->minPeriodTicks));
        }
        period = h->minPeriodTicks;
    }
    const u64 now = realCounter(h);
    const u64 r = now % period;
    // Counts the whole periods up to now plus the access costs, then goes one further. With period
    // 100, now 1234 and costs of 6, r is 34, k is 12 and the comparator gets 1334. Costs of 150
    // make k 13 and give 1434, still ahead of 1384.
    const u64 k = (now + h->host.writeCost + h->host.readCost - r) / period;
    writeRealComparator(h, i, r + (k + 1) * period);
}

void writeTimerConfig(Vhpet* h, u32 i, u32 v) {
    VhpetTimer& t = h->timers[i];
    if (t.owned == 0) {
        t.shadowConfig = v;
        return;
    }
    t.interruptEnable = (v & kVhpetTimerInterruptEnable) != 0 ? 1 : 0;
    t.periodic = (v & kVhpetTimerPeriodic) != 0 ? 1 : 0;
    t.valueSet = (v & kVhpetTimerValueSet) != 0 ? 1 : 0;
    t.route = static_cast<u8>((v & kVhpetRouteMask) >> kVhpetRouteShift);
    // A route the OS may not use falls back to 0 in both the model and the hardware: with
    // allowedRoutes 0x100000, input 20 passes and a request for 21 becomes 0.
    if ((t.allowedRoutes & (1u << t.route)) == 0) {
        t.route = 0;
        v &= ~kVhpetRouteMask;
    }
    // The real comparator never runs periodic: its interrupt re-arms it.
    wr(h, timerReg(i, kHpetTimerConfig), v & ~(kVhpetTimerPeriodic | kVhpetTimerValueSet));
    watchLine(h, i, v);
}

void writeTimer(Vhpet* h, u32 o, u32 size, u64 value) {
    const u32 n = (o - kHpetTimerBase) / kHpetTimerStride;
    const u32 i = h->map[n];
    VhpetTimer& t = h->timers[i];
    const u32 low = static_cast<u32>(value);
    switch ((o - kHpetTimerBase) % kHpetTimerStride) {
    case kHpetTimerConfig: writeTimerConfig(h, i, low); return;
    case kHpetTimerComparator:
        if (size == 8) {
            writeComparator(h, i, value);
            return;
        }
        // The high dword is only latched, and the low one commits both: high 1 and then low 0x20
        // writes 0x100000020. Without a latched high half the upper 32 bits are 0.
        writeComparator(h, i, static_cast<u64>(t.highPending != 0 ? t.highHalf : 0) << 32 | low);
        t.highPending = 0;
        return;
    case kHpetTimerComparator + 4:
        t.highHalf = low;
        t.highPending = 1;
        return;
    case kHpetTimerFsbRoute:
        // The guest reads its own value back, while the hardware gets the host's vector: guest
        // value 0xC051 with hostVector 0x38 is written as 0x38. A vector of 0 leaves the real
        // register as it was.
        t.fsbValue = low;
        if (t.owned != 0 && (low & 0xFF) != 0) {
            wr(h, timerReg(i, kHpetTimerFsbRoute), (low & ~(0xFFu | kFsbValueCleared)) | t.hostVector);
        }
        return;
    case kHpetTimerFsbRoute + 4:
        t.fsbAddress = low;
        // Only an address in the 0xFEE00000 interrupt window reaches the hardware, aimed at the
        // OS's boot CPU: 0xFEE0300C with boot APIC id 2 becomes 0xFEE02000.
        if (t.owned != 0 && (low >> 20) == kFsbAddressWindow) {
            wr(h, timerReg(i, kHpetTimerFsbRoute + 4),
               (low & kFsbAddressApicMask) | static_cast<u32>(h->host.osBootApicId) << 12);
        }
        return;
    default: return;
    }
}

// The comparator is the source: the host line needs no mask of its own.
u32 noMask(u8, u8, void*, u32) { return 0; }
u32 noRoute(u8, u8, u32, void*, u32) { return 0; }

// Without a machine or a boot CPU entry the lapic is null, so nothing is delivered, but a periodic
// timer is still re-armed.
HandlerResult fsbRoutine(InterruptFrame*, u32 argument) {
    auto* t = reinterpret_cast<VhpetTimer*>(static_cast<uintptr_t>(argument));
    Vhpet* h = t->owner;
    VdevCpu* cpu = h->machine != nullptr ? vdevCpuOfHost(h->machine, h->machine->osBootCpu) : nullptr;
    vhpetHostInterrupt(h, t->hostVector, cpu != nullptr ? cpu->lapic : nullptr);
    return kHandlerHandled;
}

}  // namespace

Vhpet::~Vhpet() {
    // The window is unmapped before the timers are torn down. Each timer's interrupt is then
    // switched off before its handler is removed and its vector freed; otherwise the comparator
    // could raise a vector that is no longer its own.
    if (mapped != 0) vmmioSetMapped(this, false);
    for (u32 i = 0; i < host.timerCount && i < kHpetMaxTimers; ++i) {
        VhpetTimer& t = timers[i];
        if (t.owned == 0) continue;
        const u32 config = rd(this, timerReg(i, kHpetTimerConfig));
        wr(this, timerReg(i, kHpetTimerConfig), config & ~kVhpetTimerInterruptEnable);
        dropLine(t);
        if (t.handler.routine != nullptr) intRemoveHandler(t.hostVector, &t.handler);
        if (t.hostVector != kVhpetNoVector) irqFreeVector(t.hostVector);
        t.hostVector = kVhpetNoVector;
    }
}

bool Vhpet::read(u32 addressLow, u32, u32 size, void* value) {
    const u64 v = vhpetRead(this, addressLow - host.base, size);
    __builtin_memcpy(value, &v, size <= 8 ? size : 8);
    return true;
}

bool Vhpet::write(u32 addressLow, u32, u32 size, void* value) {
    u64 v = 0;
    __builtin_memcpy(&v, value, size <= 8 ? size : 8);
    vhpetWrite(this, addressLow - host.base, size, v);
    return true;
}

VhpetHost vhpetHostOf(u8 osKey, u8 osBootApicId) {
    VhpetHost host{};
    host.base = hpetGetRegisters();
    host.timerCount = hpetGetTimerCount();
    host.owners = hpetGetOwnerTable();
    host.osKey = osKey;
    host.osBootApicId = osBootApicId;
    // Legacy replacement routing puts timer 0 on I/O APIC input 2 and timer 1 on input 8, so the
    // OS has to own both.
    host.ownsLegacyIrqs = irqGetOwner(2) == osKey && irqGetOwner(8) == osKey;
    for (u32 j = 0; j < 32; ++j) {
        if (irqGetOwner(j) == osKey) host.ownedIrqMask |= 1u << j;
    }
    host.writeCost = hpetGetWriteCost();
    host.readCost = hpetGetReadCost();
    return host;
}

// Depends on the owned flags set by vhpetInit. Running out of vectors stops the OS and returns
// before the window is mapped; the destructor frees the vectors taken until then. A handler that
// cannot be added stops the OS too, but the set-up goes on.
bool vhpetAttach(Vhpet* h, VmMmioBus* mmio, VdevMachine* machine) {
    h->machine = machine;
    const s32 os = machine != nullptr ? machine->osNumber : kIntFilterAny;
    const s32 cpu = machine != nullptr ? machine->osBootCpu : kIntFilterAny;
    for (u32 i = 0; i < h->host.timerCount; ++i) {
        VhpetTimer& t = h->timers[i];
        if (t.owned == 0) continue;
        t.owner = h;
        const u8 vector = irqAllocLowVector(h);
        if (vector == 0) {
            vdevStopOs(machine);
            return false;
        }
        t.hostVector = vector;
        irqRegisterController(vector, h, 0, noMask, noRoute, noMask, noRoute);
        t.handler = {fsbRoutine, static_cast<u32>(reinterpret_cast<uintptr_t>(&t)), 0, os, cpu, nullptr};
        if (intAddHandler(vector, &t.handler) != 0) {
            t.handler.routine = nullptr;
            vdevStopOs(machine);
        }
    }
    vmmioDeviceInit(h, mmio);
    vmmioSetPriority(h, 0);
    if (mmio != nullptr) {
        vmmioAddRegion(h, h->host.base, static_cast<u64>(h->host.base) + kHpetBlockSize - 1);
        vmmioSetMapped(h, true);
    }
    return true;
}

bool vhpetInit(Vhpet* h, const VhpetHost& host) {
    h->host = host;
    if (host.base == 0 || host.timerCount == 0 || host.owners == nullptr) return false;
    const u32 count = host.timerCount < kHpetMaxTimers ? host.timerCount : kHpetMaxTimers;
    h->host.timerCount = count;
    bool used[kHpetMaxTimers] = {};
    u32 lastOwned = 0;
    h->ownedCount = 0;
    // Owned timers take the lowest guest indices in order. With timers 1 and 3 owned, map starts
    // with 1, 3 and the second loop completes it with 0, 2, 4, 5 and so on, so each real timer
    // appears exactly once.
    for (u32 i = 0; i < count; ++i) {
        if (host.owners[i] != host.osKey) continue;
        h->timers[i].owned = 1;
        h->map[h->ownedCount++] = static_cast<u8>(i);
        used[i] = true;
        lastOwned = i;
    }
    // The other guest indices keep their number above the last owned timer,
    // else take the lowest real timer left.
    for (u32 g = h->ownedCount; g < kHpetMaxTimers; ++g) {
        u32 real = g;
        if (h->ownedCount != 0 && g <= lastOwned) real = kHpetMaxTimers;
        if (real >= kHpetMaxTimers || used[real]) {
            for (real = 0; real < kHpetMaxTimers && used[real]; ++real) {
            }
        }
        used[real] = true;
        h->map[g] = static_cast<u8>(real);
    }
    if (h->ownedCount != 0) h->timers[h->map[0]].periodicCapable = 1;
    h->legacyAllowed = host.ownsLegacyIrqs && count > 1 && h->timers[0].owned != 0 && h->timers[1].owned != 0;
    for (u32 i = 0; i < count; ++i) {
        if (h->timers[i].owned == 0) continue;
        h->timers[i].allowedRoutes = rd(h, timerReg(i, kHpetTimerRoute)) & host.ownedIrqMask;
    }
    const u32 femtoseconds = rd(h, kHpetRegPeriod);
    // Rounded up, so that the tick count never stands for less than the minimum time. A period
    // register of 0 gives no minimum.
    h->minPeriodTicks = femtoseconds != 0 ? (kVhpetMinPeriodNs * 1000000 + femtoseconds - 1) / femtoseconds : 0;
    h->addOffset = 0;
    h->subOffset = 0;
    h->frozen = ~0ull;
    h->guestHalted = 0;
    return true;
}

void vhpetSetHostVector(Vhpet* h, u32 realTimer, u8 vector) {
    if (realTimer < kHpetMaxTimers) h->timers[realTimer].hostVector = vector;
}

u64 vhpetReadCounter(const Vhpet* h) {
    if (h->guestHalted != 0) return h->frozen;
    return h->addOffset != 0 ? realCounter(h) + h->addOffset : realCounter(h) - h->subOffset;
}

u64 vhpetRead(Vhpet* h, u32 offset, u32 size) {
    if (size == 0 || offset > kTimerWindowLast) return 0;
    const u32 aligned = offset & ~3u;
    if (size == 8) return dwordAt(h, aligned) | static_cast<u64>(dwordAt(h, aligned + 4)) << 32;
    // Narrow reads are cut out of the aligned dword: size 2 at offset 0x102 takes the dword at
    // 0x100, shifts it by 16 and keeps 16 bits.
    const u32 v = dwordAt(h, aligned) >> (8 * (offset & 3));
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void vhpetWrite(Vhpet* h, u32 offset, u32 size, u64 value) {
    if (size == 0 || offset > kTimerWindowLast) return;
    const u32 low = static_cast<u32>(value);
    switch (offset) {
    case kHpetRegConfig: writeConfig(h, size == 1 ? (rd(h, kHpetRegConfig) & ~0xFFu) | (low & 0xFF) : low); return;
    case kHpetRegStatus:
    case kHpetRegStatus + 4: wr(h, kHpetRegStatus, low & ~unownedPositions(h)); return;
    case kHpetRegCounterLow:
        // Writes to a running counter are dropped. While halted they change only frozen, from
        // which the resume computes the offset; the real counter is left alone. A 4-byte write
        // here clears the high half, so a full value needs the low half first, then the high.
        if (h->guestHalted == 0) return;
        h->frozen = size == 8 ? value : low;
        return;
    case kHpetRegCounterHigh:
        if (h->guestHalted == 0) return;
        h->frozen = (h->frozen & 0xFFFFFFFFu) | static_cast<u64>(low) << 32;
        return;
    default: break;
    }
    if (offset >= kHpetTimerBase) writeTimer(h, offset, size, value);
}

void vhpetHostInterrupt(Vhpet* h, u8 vector, Vlapic* lapic) {
    for (u32 i = 0; i < h->host.timerCount; ++i) {
        VhpetTimer& t = h->timers[i];
        if (t.owned == 0 || t.hostVector != vector) continue;
        const u32 g = t.fsbValue & 0xFF;
        // With a guest vector of 0 nothing is delivered and the timer is not re-armed. Other
        // vectors outside 0x10 to 0xFE are not delivered either, but a periodic timer goes on.
        if (g == 0) return;
        if (g >= kFsbVectorFirst && g <= kFsbVectorLast && lapic != nullptr) {
            vlapicDeliverLocal(lapic, kVirqDeliveryFixed, g);
        }
        if (t.periodicCapable != 0 && t.periodic != 0 && t.comparator != 0) rearm(h, i);
        return;
    }
}

void vhpetLineInterrupt(Vhpet* h, u32 i) {
    if (i >= h->host.timerCount) return;
    const VhpetTimer& t = h->timers[i];
    if (t.owned == 0 || t.periodicCapable == 0 || t.periodic == 0 || t.comparator == 0 || h->guestHalted != 0) return;
    // Not yet due: another device of the shared input interrupted.
    const u32 config = rd(h, timerReg(i, kHpetTimerConfig));
    const u64 now = realCounter(h);
    const u32 low = rd(h, timerReg(i, kHpetTimerComparator));
    if ((config & kVhpetTimer64Cap) != 0 && (config & kVhpetTimer32Mode) == 0) {
        const u64 due = static_cast<u64>(rd(h, timerReg(i, kHpetTimerComparator + 4))) << 32 | low;
        if (now < due) return;
    } else if (static_cast<s32>(static_cast<u32>(now) - low) < 0) {
        // A negative signed difference means not yet due, and the test holds across a wrap of the
        // 32-bit counter: now 0x10 against a comparator of 0xFFFFFFF0 gives 0x20 and counts as
        // due.
        return;
    }
    rearm(h, i);
}
