/*
 * Emulates an 8254's three counters without stepping them: counts and output levels are worked out
 * on demand from elapsed TSC or a timer's remaining time. Guest accesses enter through Vpit::port,
 * which passes control words to vpitWriteControl and data bytes to the counter at that offset. A
 * control word sets access and mode bits, but the counter keeps running as before until a data
 * write completes a new count, which stores reload, start time and mode and then calls restart.
 * Latches hold a count or status until the guest reads it.
 */
#include "vdev/vpit.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_host.h"
#include "vdev/virq_router.h"

namespace {

constexpr u32 kLocVpitControlRead = 0x0B106001;
constexpr u32 kLocVpitControlWord = 0x0B106002;
constexpr u32 kLocVpitNoTimerBase = 0x0B106003;
constexpr u32 kLocVpitRate = 0x0B106004;
constexpr u64 kNsPerSecond = 1000000000;

u64 nowTsc() { return virqHost()->readTsc(); }

u8 accessOf(const VpitCounter* c) { return static_cast<u8>((c->control >> kVpitAccessShift) & 3); }
u8 modeOf(u8 control) { return static_cast<u8>((control >> kVpitModeShift) & 7); }
bool squareWave(u8 mode) { return mode == 3 || mode == 7; }
bool rateGenerator(u8 mode) { return mode == 2 || mode == 6; }

void latch(VpitCounter* c) {
    if (c->countLatched != 0) return;  // a second latch keeps the first count
    c->latchedCount = static_cast<u16>(vpitCounterReadCount(c));
    c->countLatched = 1;
    if (accessOf(c) != kVpitAccessHigh) c->readLowNext = 1;
}

// Takes the count as an argument so that a status and a count latched by one read-back word
// describe the same moment. Both sides are cut to 16 bits because a latched 0x10000 is held as 0.
u8 outputOfCount(VpitCounter* c, u32 count) {
    switch (c->mode) {
    case 4: return count != 0 ? 1 : 0;
    case 2:
    case 6: return (count & 0xFFFF) == (c->reload & 0xFFFF) ? 1 : 0;
    case 1:
    case 5: return 0;
    default: return vpitCounterOutput(c);  // mode 0, and square-wave halves: a latch taken now
    }
}

void counterControl(VpitCounter* c, u8 v, u32 index) {
    if ((v >> kVpitSelectShift) == kVpitSelectReadBack) {
        if (c->statusLatched == 0 && (v & kVpitReadBackNoStatus) == 0) {
            c->statusLatched = 1;
            u8 out;
            // A count latched earlier stays as it is, so the output then comes from the present
            // moment instead.
            if ((v & kVpitReadBackNoCount) == 0 && c->countLatched == 0) {
                latch(c);
                out = outputOfCount(c, c->latchedCount);
            } else {
                out = vpitCounterOutput(c);
            }
            // The status is kept in the control byte itself: only the top two bits change, so
            // access and mode stay readable below them. A counter 2 word of 0xB6 becomes 0x36 with
            // the output low.
            c->control = static_cast<u8>((c->control & ~(kVpitStatusOut | kVpitStatusNullCount)) |
                                         (out != 0 ? kVpitStatusOut : 0));
        }
        if ((v & kVpitReadBackNoCount) == 0) latch(c);
        return;
    }
    const u8 access = static_cast<u8>((v >> kVpitAccessShift) & 3);
    if (access == kVpitAccessLatch) {
        latch(c);
        return;
    }
    // Words the counters cannot follow are recorded and dropped: the guest
    // keeps running on the old programming.
    const u8 mode = modeOf(v);
    if ((v & kVpitBcd) != 0 || (index == 0 && mode == 1)) {
        errSet(kErrVpit, kLocVpitControlWord, mode, access, v & kVpitBcd, c->reload);
        return;
    }
    // Cancels the interrupt of an unfinished mode 0 count, whose timer may still be running; the
    // mode field itself changes only with the next complete count.
    c->pendingOneShots = 0;
    c->control = v;
    c->writeLowNext = access != kVpitAccessHigh ? 1 : 0;
    c->readLowNext = access != kVpitAccessHigh ? 1 : 0;
}

void initCounter(VpitCounter* c, u64 tscPerPitTick) {
    c->tscPerPitTick = tscPerPitTick;
    c->startTsc = nowTsc();
}

}  // namespace

// ---- gated counters ----

void VpitCounterGated::setGate(bool high) {
    const u64 now = nowTsc();
    if (!high) {
        // Repeated low calls keep the first moment, otherwise the earlier part of the pause would
        // be lost.
        if (gateLowTsc == 0) gateLowTsc = now;
        return;
    }
    if (gateLowTsc == 0) return;
    totalLowTsc += now - gateLowTsc;
    gateLowTsc = 0;
}

void VpitCounterGated::restart() {
    totalLowTsc = 0;
    // With the gate still low, the pause is counted from the new start, so startTsc must be set
    // before this call.
    if (gateLowTsc != 0) gateLowTsc = startTsc;
}

u32 VpitCounterGated::currentCount() {
    const u64 elapsed = nowTsc() - startTsc - totalLowTsc;
    const u64 period = static_cast<u64>(reload) * tscPerPitTick;
    // The remainder spans 0 to reload - 1 ticks, giving reload down to 1. With reload 100, 2000
    // TSC per tick and 250000 elapsed, the remainder is 50000, or 25 ticks, and the count is 75.
    return reload - static_cast<u32>((elapsed % period) / tscPerPitTick);
}

// ---- counter 0 ----

VpitCounterTimer::~VpitCounterTimer() {
    // The timer was started with the address of expiry, a member of this object, so it has to stop
    // before the object goes.
    if (timer != nullptr) timerSvcStop(timers, timer);
    timer = nullptr;
}

void VpitCounterTimer::restart() {
    // The rate is in whole Hz: reload 0x10000 gives 18 Hz and a period of 55555555 ns.
    const u32 rate = kVpitClockHz / reload;
    const u32 khz = timers != nullptr ? timers->tscKhz : 0;
    if (khz == 0) errSet(kErrTimer, kLocVpitNoTimerBase, 4, rate, 0);
    if (rate == 0 || static_cast<u64>(rate) > static_cast<u64>(khz) * 1000) {
        errSet(kErrTimer, kLocVpitRate, 5, rate, khz);
    }
    if (timers == nullptr) return;
    if (timer != nullptr) timerSvcStop(timers, timer);
    // Cleared before the early return below, so that no stopped timer is left for currentCount or
    // the destructor to use.
    timer = nullptr;
    if (rate == 0) return;
    periodNs = kNsPerSecond / rate;
    // Reload 60 gives 19886 Hz and 50286 ns, which passes; reload 59 gives 20223 Hz and 49448 ns,
    // which is raised.
    if (periodNs < kVpitMinPeriodNs) {
        if (clampLogged == 0) {
            clampLogged = 1;
            logPrint(3, "vPIT: timer period %u ns raised to %u ns\n", static_cast<u32>(periodNs),
                     static_cast<u32>(kVpitMinPeriodNs));
        }
        periodNs = kVpitMinPeriodNs;
    }
    const u64 now = timerSvcNow(timers);
    timer = timerSvcStart(timers, now + periodNs, mode == 0 ? 0 : periodNs, &expiry);
}

u32 VpitCounterTimer::currentCount() {
    if (timer == nullptr || periodNs == 0) return reload;
    const u64 remaining = timerSvcRemaining(timers, timer);
    // Scaling by the period in use lets the count span the whole reload even when the period was
    // raised. It can reach 0, which vpitCounterReadCount turns into reload for modes 2 and 6.
    return static_cast<u32>(remaining * reload / periodNs);
}

void VpitCounterTimer::onExpiry(TimerSvcTimer*, u32) {
    if (mode == 0) {
        // Each completed mode 0 count is good for one interrupt, and a control word written
        // meanwhile takes it back.
        if (pendingOneShots == 0) return;
        --pendingOneShots;
    }
    // Masks are the vPIC's and the vIOAPIC's business.
    if (router != nullptr) virqSetIsaIrq(router, osBootCpu, 0, 0);
}

// ---- the counters' common logic ----

u32 vpitCounterReadCount(VpitCounter* c) {
    const u32 count = c->currentCount();
    if (rateGenerator(c->mode) && count == 0) return c->reload;
    if (squareWave(c->mode)) {
        // A square wave counts down by two, running through its range twice a period. With reload
        // 1000, a held count of 800 reads as 600 and one of 400 reads as 800.
        const u32 half = c->reload / 2;
        return (count > half ? count - half : count) * 2;
    }
    return count;
}

u8 vpitCounterOutput(VpitCounter* c) {
    switch (c->mode) {
    // Compares against the start time, not the wrapping count, so the output stays high once
    // reached.
    case 0: return nowTsc() > c->startTsc + static_cast<u64>(c->reload) * c->tscPerPitTick ? 1 : 0;
    case 4: return vpitCounterReadCount(c) != 0 ? 1 : 0;
    case 1:
    case 5: return 0;
    case 2:
    case 6: return outputOfCount(c, vpitCounterReadCount(c));
    default: return c->currentCount() <= c->reload / 2 ? 1 : 0;
    }
}

void vpitCounterWriteData(VpitCounter* c, u8 b) {
    const u8 access = accessOf(c);
    u32 value;
    if (access == kVpitAccessLowHigh) {
        if (c->writeLowNext != 0) {
            // The low byte only waits here; the old count runs on until the high byte arrives.
            // 0x9C then 0x2E makes 0x2E9C, or 11932.
            c->lowByte = b;
            c->writeLowNext = 0;
            return;
        }
        c->writeLowNext = 1;
        value = static_cast<u32>(b) << 8 | c->lowByte;
        if (value == 0) value = kVpitFullCount;
    } else if (access == kVpitAccessHigh) {
        value = static_cast<u32>(b) << 8;
        if (value == 0) value = 0xFF00;
    } else {
        value = b;
        if (value == 0) value = 0xFF;
    }
    // Each branch above has replaced zero, because both kinds of counter divide by a value derived
    // from reload.
    c->reload = value;
    c->lowByte = 0;
    c->countLatched = 0;
    // Start time, mode and pending one-shot must be in place before restart, which reads the first
    // two and may start the timer that consumes the third.
    c->startTsc = nowTsc();
    c->mode = modeOf(c->control);
    if (c->mode == 0) c->pendingOneShots = 1;
    c->restart();
}

u8 vpitCounterReadData(VpitCounter* c) {
    const u8 access = accessOf(c);
    // A latched status is read before a latched count, which stays for the following reads.
    if (c->statusLatched != 0) {
        c->statusLatched = 0;
        if (access != kVpitAccessHigh) c->readLowNext = 1;
        return c->control;
    }
    const u32 count = c->countLatched != 0 ? c->latchedCount : vpitCounterReadCount(c);
    if (c->readLowNext != 0) {
        if (access == kVpitAccessLowHigh) {
            c->readLowNext = 0;
        } else {
            // With low-byte access this read uses up the latch; with two-byte access it lasts
            // until the high byte is read.
            c->countLatched = 0;
        }
        return static_cast<u8>(count);
    }
    if (access == kVpitAccessLowHigh) c->readLowNext = 1;
    c->countLatched = 0;
    return static_cast<u8>(count >> 8);
}

void vpitWriteControl(Vpit* pit, u8 v) {
    if ((v >> kVpitSelectShift) == kVpitSelectReadBack) {
        for (u32 i = 0; i < 3; ++i) {
            // Bits 1 to 3 pick counters 0 to 2: 0xC2 latches count and status of counter 0, 0xE8
            // only the status of counter 2.
            if ((v & (1u << (1 + i))) != 0) counterControl(pit->counters[i], v, i);
        }
        return;
    }
    const u32 index = v >> kVpitSelectShift;
    counterControl(pit->counters[index], v, index);
}

// ---- the device ----

Vpit::~Vpit() {
    // The traps go first, since their handler reaches into the counters deleted below.
    if (bus != nullptr) vioRemoveHandlers(bus, this);
    for (VpitCounter*& c : counters) {
        delete c;
        c = nullptr;
    }
}

void Vpit::port(IoAccess* access) {
    const u32 offset = access->port - base;
    if (offset == 3) {
        if (access->isRead != 0) {
            errSet(kErrVpit, kLocVpitControlRead, access->port, base, access->value);
            access->value = 0xFFFFFFFF;
            return;
        }
        vpitWriteControl(this, static_cast<u8>(access->value));
        return;
    }
    // The subtraction is unsigned, so a port below base also ends here and never indexes counters.
    if (offset > 3) return;
    if (access->isRead != 0) {
        access->value = vpitCounterReadData(counters[offset]);
        return;
    }
    vpitCounterWriteData(counters[offset], static_cast<u8>(access->value));
}

bool vpitInit(Vpit* pit, VmIoBus* bus, VdevMachine* machine, VirqRouter* router, TimerSvc* timers, u16 base,
              u32 reload) {
    pit->base = base;
    pit->bus = bus;
    u64 tscPerPitTick = static_cast<u64>(cpuGetTscFrequency()) * 1000 / kVpitClockHz;
    // Kept at 1 or more because counts are divided by it; a 3000000 kHz TSC gives 2514.
    if (tscPerPitTick == 0) tscPerPitTick = 1;
    const bool standard = base == kVpitBasePort;
    for (u32 i = 0; i < 3; ++i) {
        VpitCounter* c = nullptr;
        if (standard && i == 0) {
            auto* t = new VpitCounterTimer;
            if (t != nullptr) {
                t->timers = timers;
                t->router = router;
                t->osBootCpu = machine != nullptr ? machine->osBootCpu : 0;
                dlgRegister(&t->expiry, t, &VpitCounterTimer::onExpiry);
            }
            c = t;
        } else {
            c = new VpitCounterGated;
        }
        // Counters built so far stay in pit, whose destructor frees them.
        if (c == nullptr) return false;
        initCounter(c, tscPerPitTick);
        pit->counters[i] = c;
    }
    if (standard) {
        VpitCounter* c2 = pit->counters[2];
        c2->control = kVpitChannel2Control;
        c2->mode = modeOf(kVpitChannel2Control);
        c2->reload = kVpitChannel2Reload;
        VpitCounter* c0 = pit->counters[0];
        c0->reload = reload != 0 ? reload : kVpitInitialReload;
        // Starts the timer now, with the default mode 2, without waiting for a guest write.
        c0->restart();
    }
    if (bus == nullptr) return true;
    for (u16 offset = 0; offset < 4; ++offset) {
        IoTrapDesc desc{};
        desc.first = static_cast<u16>(base + offset);
        desc.last = desc.first;
        desc.handler = portHandlerBind(pit, &Vpit::port);
        // The destructor removes the traps by this owner.
        desc.owner = pit;
        vioAddHandler(bus, &desc);
    }
    return true;
}

VdevPitChannel2 vpitChannel2(Vpit* pit) {
    VdevPitChannel2 channel{};
    // The counter is looked up at each call through the raw pointer, so pit must outlive the
    // returned channel.
    channel.setGate = [](void* p, bool on) { static_cast<Vpit*>(p)->counters[2]->setGate(on); };
    channel.output = [](void* p) { return vpitCounterOutput(static_cast<Vpit*>(p)->counters[2]) != 0; };
    channel.pit = pit;
    return channel;
}
