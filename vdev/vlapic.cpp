/*
 * Emulates the local APIC of one guest CPU on a register page. A guest write lands in the page
 * first and vlapicWrite then filters it and runs its side effects; vlapicRead refreshes computed
 * registers before they are copied out. Interrupts from IPIs, LINT0 and the timer are recorded in
 * the IRR, nmiPending or extIntPending, vlapicNotify signals them, vlapicAcceptInterrupt moves a
 * vector to the ISR, and eoi retires it and tells the router. Other host CPUs set IRR bits too,
 * hence irrLock. The boot CPU's timer uses the timer service if it has one; otherwise the host
 * timer is programmed.
 */
#include "vdev/vlapic.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_host.h"
#include "vdev/virq_router.h"

namespace {

constexpr u64 kNsPerMs = 1000000;
constexpr u32 kIcrShorthandShift = 18;
constexpr u32 kIcrLogical = 1u << 11;
// Hides the delivery status (bit 12), bit 13, bits 16 and 17 and bits 20 to 31 on a read. Sending
// ends within writeIcr, so a guest polling the status finds the ICR idle.
constexpr u32 kIcrReadMask = ~((3u << 12) | (3u << 16) | 0xFFF00000u);
constexpr u32 kLintMask = 0xFFu | (7u << 8) | (1u << 13) | (1u << 15) | kVlapicLvtMasked;
constexpr u32 kLvtSimpleMask = 0xFFu | (7u << 8) | kVlapicLvtMasked;
constexpr u32 kLvtErrorMask = 0xFFu | kVlapicLvtMasked;
constexpr u32 kLvtTimerMask = 0xFFu | kVlapicLvtMasked | (3u << kVlapicTimerModeShift);
constexpr u8 kBroadcast = 0xFF;
constexpr u32 kTimerMode = 3u << kVlapicTimerModeShift;
// Indexed by the low four bits of the divide register. Bit 2 is not part of the encoding, so 4 to
// 7 hold 0, which vlapicDivisor turns into 1; index 11 is the code for divide by 1.
constexpr u32 kDivisors[12] = {2, 4, 8, 16, 0, 0, 0, 0, 32, 64, 128, 1};
constexpr u32 kHardwareDivideBy1 = 0xB;

u32& reg(Vlapic* lapic, u32 offset) { return *reinterpret_cast<u32*>(lapic->page + offset); }
u32 regValue(const Vlapic* lapic, u32 offset) { return *reinterpret_cast<const u32*>(lapic->page + offset); }

// Scans from the top word down, as a higher vector has the higher priority. With only bit 5 of
// word 2 set, clz gives 26 and the result is 64 + 31 - 26 = 69. An empty bitmap gives 0, which
// callers read as "none".
u8 highestOf(const u32* bitmap) {
    for (u32 w = 8; w-- > 0;) {
        if (bitmap[w] != 0) return static_cast<u8>(w * 32 + 31 - static_cast<u32>(__builtin_clz(bitmap[w])));
    }
    return 0;
}

bool testVector(const u32* bitmap, u8 v) { return (bitmap[v / 32] & (1u << (v % 32))) != 0; }
u32 classOf(u32 v) { return (v >> 4) & 0xF; }

// Priority goes by class, the upper four bits of a vector. With TPR 0x40 and 0x31 in service, 0x51
// passes (5 > 4 and 5 > 3), while 0x4F has to wait because an equal class is not enough.
bool injectable(const Vlapic* lapic, u8 v) {
    return v != 0 && classOf(v) > classOf(lapic->tpr) && classOf(v) > classOf(lapic->highestIsr);
}

void updateTprThreshold(Vlapic* lapic, u8 v) {
    const u32 c = classOf(v);
    // Nonzero only when the TPR alone holds the vector back: 0x51 with 0x31 in service and TPR
    // 0x60 gives 5. If the vector in service blocks it, lowering the TPR would not help and the
    // threshold is 0; eoi checks again in that case.
    const u32 threshold = (c > classOf(lapic->highestIsr) && c <= classOf(lapic->tpr)) ? c : 0;
    lapic->tprThreshold.fire(threshold);
}

bool clusterModel(const Vlapic* lapic) { return (regValue(lapic, kVlapicDfr) >> 28) == 0; }
u8 ownLogical(const Vlapic* lapic) { return static_cast<u8>(regValue(lapic, kVlapicLdr) >> 24); }

bool logicalMatch(bool cluster, u8 id, u8 destination) {
    // In the cluster model the upper four bits name the cluster and the lower four are a CPU mask:
    // ID 0x21 matches destination 0x23, but not 0x13. The flat model below uses all eight bits as
    // the mask.
    if (cluster) return (id >> 4) == (destination >> 4) && (id & destination & 0x0F) != 0;
    return (id & destination) != 0;
}

VirqRouter* routerOf(const Vlapic* lapic) { return lapic->machine != nullptr ? lapic->machine->router : nullptr; }

// ---- delivery to other guest CPUs ----

struct Targets {
    VdevCpu* cpu[kVdevMaxCpus];
    u32 count = 0;
};

void setTarget(Vlapic* sender, VdevCpu* target, u32 mode, u8 vector, Targets* kicked) {
    // The sender is skipped since its callers deliver to it locally; a CPU without a local APIC is
    // not up yet or already torn down.
    if (target->lapic == nullptr || target->lapic == sender) return;
    if (mode == kVirqDeliveryNmi) {
        target->lapic->nmiPending = 1;
    } else {
        // The lock owner is the sender's host CPU, on which this code runs, not the target's.
        vlapicSetIrr(target->lapic, vector, sender->hostCpu);
    }
    kicked->cpu[kicked->count++] = target;
}

// The kick goes only where the work is still pending.
void kickAll(const Targets& kicked, u32 mode, u8 vector) {
    for (u32 i = 0; i < kicked.count; ++i) {
        const Vlapic* t = kicked.cpu[i]->lapic;
        // The requests of all targets are recorded before the first IPI goes out, so a target may
        // have taken its vector by now; its IRR bit is then clear and it gets no kick.
        const bool pending = mode == kVirqDeliveryNmi ? t->nmiPending != 0 : testVector(t->irr, vector);
        if (pending) virqHost()->sendIpi(kicked.cpu[i]->hostCpu, kVlapicKickVector);
    }
}

void sendAllOthers(Vlapic* lapic, u32 mode, u8 vector) {
    if (lapic->machine == nullptr) return;
    Targets kicked;
    for (u32 i = 0; i < lapic->machine->cpuCount; ++i)
        setTarget(lapic, &lapic->machine->cpus[i], mode, vector, &kicked);
    kickAll(kicked, mode, vector);
}

void sendLogical(Vlapic* lapic, u8 destination, u32 mode, u8 vector, bool firstOnly) {
    if (lapic->machine == nullptr || destination == 0) return;
    // The sender's own destination format is applied to every target; the other CPUs' DFRs are not
    // looked at.
    const bool cluster = clusterModel(lapic);
    Targets kicked;
    for (u32 i = 0; i < lapic->machine->cpuCount; ++i) {
        VdevCpu* other = &lapic->machine->cpus[i];
        if (other->lapic == lapic || !logicalMatch(cluster, other->logicalId, destination)) continue;
        setTarget(lapic, other, mode, vector, &kicked);
        // Tests the count rather than stopping at the first match, because setTarget may have
        // skipped a matching CPU that has no local APIC.
        if (firstOnly && kicked.count != 0) break;
    }
    kickAll(kicked, mode, vector);
}

// ---- timer ----

u32 timerMode(const Vlapic* lapic) { return (lapic->lvtTimer & kTimerMode) >> kVlapicTimerModeShift; }
bool timerMasked(const Vlapic* lapic) { return (lapic->lvtTimer & kVlapicLvtMasked) != 0; }
u32 divisorOf(const Vlapic* lapic) { return vlapicDivisor(lapic->divideConfig); }
// Decides between the two timer paths: true for the boot CPU with a timer service, false when the
// host's timer is programmed directly.
bool onTimerService(const Vlapic* lapic) { return lapic->bsp != 0 && lapic->timers != nullptr; }

void deliverTimer(Vlapic* lapic) {
    if (timerMasked(lapic)) return;
    vlapicDeliverLocal(lapic, kVirqDeliveryFixed, lapic->lvtTimer & 0xFF);
}

u64 clampPeriod(Vlapic* lapic, u64 periodNs) {
    if (periodNs >= kVlapicMinPeriodNs) return periodNs;
    // The message appears once per local APIC, so a guest that keeps asking for short periods does
    // not fill the log.
    if (lapic->clampLogged == 0) {
        lapic->clampLogged = 1;
        logPrint(3, "vLAPIC %u: timer period %u ns raised to %u ns\n", static_cast<u32>(lapic->apicId),
                 static_cast<u32>(periodNs), static_cast<u32>(kVlapicMinPeriodNs));
    }
    return kVlapicMinPeriodNs;
}

// Replaces the running service timer by one for the current count, divisor, mode and mask. A
// deadline of 0 means one full period from now; writeLvtTimer passes the old deadline so that
// flipping the mask does not restart the countdown.
void timerArm(Vlapic* lapic, u64 deadlineNs) {
    lapic->timerModeChanged = 0;
    // The first call subscribes to the expiry and has no timer to stop; later calls stop the
    // previous one, so at most one timer exists.
    if (lapic->expirySubscribed != 0) {
        if (lapic->guestTimer != nullptr) timerSvcStop(lapic->timers, lapic->guestTimer);
        lapic->guestTimer = nullptr;
    } else {
        dlgRegister(&lapic->timerExpiry, lapic, &Vlapic::onTimerExpired);
        lapic->expirySubscribed = 1;
    }
    // A count of 0 leaves the timer stopped, as the old one is already gone.
    if (lapic->initialCount == 0) return;
    u64 period = vlapicPeriodNs(lapic->initialCount, divisorOf(lapic), lapic->timerKhz);
    if (period == 0) return;
    period = clampPeriod(lapic, period);
    const u64 now = timerSvcNow(lapic->timers);
    const bool periodic = timerMode(lapic) == kVlapicTimerPeriodic;
    const u64 deadline = deadlineNs != 0 ? deadlineNs : now + period;
    const u64 servicePeriod = periodic ? period : 0;
    // A masked timer still runs, without the expiry delegate, so that the guest can read its
    // current count.
    lapic->guestTimer = timerMasked(lapic) ? timerSvcStartSilent(lapic->timers, deadline, servicePeriod)
                                           : timerSvcStart(lapic->timers, deadline, servicePeriod, &lapic->timerExpiry);
}

void writeInitialCount(Vlapic* lapic) {
    lapic->initialCount = reg(lapic, kVlapicInitialCount);
    // initialCount keeps what the guest wrote; currentInitialCount is what the host timer really
    // counts from, and may be raised below. The current count is computed from it and timerStart.
    lapic->currentInitialCount = lapic->initialCount;
    lapic->timerStart = virqHost()->readTsc();
    if (onTimerService(lapic)) {
        timerArm(lapic, 0);
        return;
    }
    u32 count = lapic->initialCount;
    if (count != 0) {
        // The same floor for the host timer: a count below it is raised.
        const u64 period = vlapicPeriodNs(count, divisorOf(lapic), lapic->timerKhz);
        if (period != 0 && period < kVlapicMinPeriodNs) {
            clampPeriod(lapic, period);
            // The + 1 makes up for the truncating division. If the floor were 1000 ns, 100000 kHz
            // with divisor 16 would give 6.25, cut to 6; 7 ticks last 1120 ns and stay above it.
            const u64 floor = kVlapicMinPeriodNs * lapic->timerKhz / (divisorOf(lapic) * kNsPerMs) + 1;
            count = static_cast<u32>(floor);
            lapic->currentInitialCount = count;
        }
    }
    // Tick sync gets the raised count, the same one that is loaded into the host timer next.
    if (lapic->tickSync.slave != 0) tickSyncSetRate(&lapic->tickSync, lapic->timerKhz, divisorOf(lapic), count);
    virqHost()->timerCount(count);
}

void writeDivide(Vlapic* lapic) {
    lapic->divideConfig = reg(lapic, kVlapicDivide) & 0xF;
    if (onTimerService(lapic)) return;
    const u32 divisor = vlapicDivisor(lapic->divideConfig);
    // A nibble without a divisor of its own counts as 1, so the host gets the real code for divide
    // by 1 instead of the guest's bits.
    virqHost()->timerDivide(divisor == 1 ? kHardwareDivideBy1 : lapic->divideConfig);
}

void writeLvtTimer(Vlapic* lapic) {
    const u32 old = lapic->lvtTimer;
    lapic->lvtTimer = reg(lapic, kVlapicLvtTimer) & kLvtTimerMask;
    reg(lapic, kVlapicLvtTimer) = lapic->lvtTimer;
    // On the timer service a mode change alone does not touch the running timer; onTimerExpired
    // sees the flag and arms it again in the new mode.
    if (((old ^ lapic->lvtTimer) & kTimerMode) != 0) lapic->timerModeChanged = 1;
    if (!onTimerService(lapic)) {
        virqHost()->timerLvt(timerMode(lapic), timerMasked(lapic));
        return;
    }
    if (((old ^ lapic->lvtTimer) & kVlapicLvtMasked) == 0) return;
    u64 deadline = 0;
    if (lapic->guestTimer != nullptr) {
        // Carries the remaining time over as an absolute deadline, so masking or unmasking keeps
        // the point of expiry.
        const u64 remaining = timerSvcRemaining(lapic->timers, lapic->guestTimer);
        if (remaining != 0) deadline = timerSvcNow(lapic->timers) + remaining;
    }
    timerArm(lapic, deadline);
}

// ---- registers ----

void writeLint(Vlapic* lapic, u32 offset) {
    u32* shadow = offset == kVlapicLint0 ? &lapic->lint0 : &lapic->lint1;
    const bool wasMasked = (*shadow & kVlapicLvtMasked) != 0;
    *shadow = reg(lapic, offset) & kLintMask;
    reg(lapic, offset) = *shadow;
    const bool nowUnmasked = (*shadow & kVlapicLvtMasked) == 0;
    if (offset == kVlapicLint0 && wasMasked && nowUnmasked && (lapic->apicBase & kVlapicBaseBsp) != 0) {
        VirqRouter* router = routerOf(lapic);
        // vlapicLint0Input drops what comes in while LINT0 is masked, so the vPIC has to look at
        // its output again once the boot CPU unmasks it.
        if (router != nullptr) vpicUpdate(&router->pic);
    }
}

void startupIpi(Vlapic* lapic, u8 destination, u8 vector) {
    if (lapic->machine == nullptr) return;
    // Only the OS's own CPUs, and each of them once.
    VdevCpu* target = vdevCpuOfApicId(lapic->machine, destination);
    if (target == nullptr || target->started != 0 || target->lapic == lapic) return;
    // Set before the CPU is started, so a second startup IPI, which guests usually send, finds it
    // and does nothing. The vector is stored first for the same reason of order: it must be there
    // when the CPU begins.
    target->started = 1;
    target->startVector = vector;
    virqHost()->startCpu(target->hostCpu);
    if (lapic->machine->hooks.waitCpu != nullptr) lapic->machine->hooks.waitCpu(lapic->machine, target);
}

// Writing the low half sends the IPI, so the guest must have put the destination into the high
// half before. Delivery modes without a case, INIT among them, have no effect.
void writeIcr(Vlapic* lapic) {
    const u32 low = reg(lapic, kVlapicIcrLow);
    const u8 destination = static_cast<u8>(reg(lapic, kVlapicIcrHigh) >> 24);
    const u32 mode = (low >> 8) & 7;
    const bool logical = (low & kIcrLogical) != 0;
    switch (mode) {
    case kVirqDeliveryFixed:
    case kVirqDeliveryNmi:
        // Destination shorthand: 0 uses the destination field, 1 is the sender itself, 2 all
        // including the sender, 3 all but the sender.
        switch ((low >> kIcrShorthandShift) & 3) {
        case 0: vlapicDeliverMessage(lapic, destination, logical, mode, low); break;
        case 1: vlapicDeliverLocal(lapic, mode, low); break;
        case 2:
            sendAllOthers(lapic, mode, static_cast<u8>(low));
            vlapicDeliverLocal(lapic, mode, low);
            break;
        default: sendAllOthers(lapic, mode, static_cast<u8>(low)); break;
        }
        break;
    case kVirqDeliveryLowest: vlapicDeliverMessage(lapic, destination, logical, mode, low); break;
    case kVirqDeliveryStartup: startupIpi(lapic, destination, static_cast<u8>(low)); break;
    default: break;
    }
}

void eoi(Vlapic* lapic) {
    const u8 v = lapic->highestIsr;
    // With nothing in service an EOI has no effect, and the router hears nothing.
    if (v == 0) return;
    lapic->isr[v / 32] &= ~(1u << (v % 32));
    lapic->highestIsr = highestOf(lapic->isr);
    VirqRouter* router = routerOf(lapic);
    // The ISR is updated before the broadcast, and the notify comes last, so that an interrupt
    // raised again during the broadcast is judged against the new priority and signalled at once.
    if (router != nullptr) virqBroadcastEoi(router, lapic->hostCpu, v);
    vlapicNotify(lapic);
}

HandlerResult kickRoutine(InterruptFrame*, u32 argument) {
    vlapicKickHandler(reinterpret_cast<Vlapic*>(static_cast<uintptr_t>(argument)));
    return kHandlerNotHandled;
}

HandlerResult hostTimerRoutine(InterruptFrame*, u32 argument) {
    vlapicHostTimerHandler(reinterpret_cast<Vlapic*>(static_cast<uintptr_t>(argument)));
    return kHandlerNotHandled;
}

}  // namespace

// ---- arithmetic ----

u32 vlapicDivisor(u32 nibble) {
    const u32 index = nibble & 0xF;
    const u32 divisor = index < 12 ? kDivisors[index] : 0;
    return divisor != 0 ? divisor : 1;
}

u64 vlapicPeriodNs(u32 count, u32 divisor, u32 timerKhz) {
    if (count == 0 || timerKhz == 0) return 0;
    // 1000 ticks with divisor 16 at 100000 kHz give 1000 * 16 * 1000000 / 100000 = 160000 ns. Even
    // the largest count with divisor 128 stays below 2^59 before the division, so the product does
    // not overflow.
    return static_cast<u64>(count) * (divisor != 0 ? divisor : 1) * kNsPerMs / timerKhz;
}

// Gives timer ticks per TSC tick as a 32.32 fixed-point number. For 100000 kHz against 3000000 kHz
// the ratio is 1/30, stored as 143165577; 30 TSC ticks then convert to exactly 1, where the
// truncated 143165576 would give 0.
u64 vlapicTimerPerTscFx(u32 timerKhz, u32 tscKhz) {
    if (tscKhz == 0) return 0;
    // Rounded up, so that an exact ratio converts whole spans exactly.
    return ((static_cast<u64>(timerKhz) << 32) + tscKhz - 1) / tscKhz;
}

// Multiplies by a 32.32 factor in two halves, since the full product may need more than 64 bits.
// The upper half contributes high * fx without a shift. A result that does not fit is returned as
// the largest u64.
u64 vlapicTscToTimerTicks(u64 tscTicks, u64 fx) {
    const u64 high = tscTicks >> 32;
    const u64 low = tscTicks & 0xFFFFFFFFull;
    u64 part = 0;
    u64 whole = 0;
    // (low * fx) >> 32 without losing fx's high half.
    const u64 lowPart = (low * (fx & 0xFFFFFFFFull)) >> 32;
    if (__builtin_mul_overflow(low, fx >> 32, &part) || __builtin_add_overflow(part, lowPart, &part)) return ~0ull;
    if (__builtin_mul_overflow(high, fx, &whole) || __builtin_add_overflow(whole, part, &whole)) return ~0ull;
    return whole;
}

// ---- construction ----

Vlapic::~Vlapic() {
    // The handlers go first, as their argument points to this object. A null routine marks a
    // record that was not installed.
    if (timerRecord.routine != nullptr) intRemoveHandler(irqGetTimerVector(), &timerRecord);
    if (kickRecord.routine != nullptr) intRemoveHandler(kVlapicKickVector, &kickRecord);
    if (guestTimer != nullptr && timers != nullptr) timerSvcStop(timers, guestTimer);
    timerExpiry.unsubscribe(this);
    if (mapped != 0) vmmioSetMapped(this, false);
    // Senders find the guest CPU without a local APIC from now on.
    if (cpu != nullptr && cpu->lapic == this) cpu->lapic = nullptr;
    VirqRouter* router = routerOf(this);
    if (router != nullptr) {
        router->pic.output.unsubscribe(this);
        virqRemoveCpu(router, this);
    }
}

// Must run on the host CPU that will carry the guest CPU: the host APIC ID, the boot role and the
// CPU filter of both handlers come from the calling CPU.
void vlapicInit(Vlapic* lapic, VdevMachine* machine, VdevCpu* cpu, u8* page, TimerSvc* timers, VmMmioBus* mmio,
                u32 timerKhz, u32 tscKhz, bool apicFeature) {
    lapic->machine = machine;
    lapic->cpu = cpu;
    lapic->page = page;
    lapic->timers = timers;
    lapic->apicId = cpu->apicId;
    lapic->hostCpu = static_cast<u8>(cpuGetApicId());
    const bool boot = machine == nullptr || lapic->hostCpu == machine->osBootCpu;
    lapic->bsp = boot ? 1 : 0;
    __builtin_memset(page, 0, kVlapicPageSize);
    lapic->idShadow = static_cast<u32>(cpu->apicId) << 24;
    reg(lapic, kVlapicId) = lapic->idShadow;
    reg(lapic, kVlapicVersionReg) = kVlapicVersion;
    reg(lapic, kVlapicDfr) = 0xFFFFFFFFu;
    reg(lapic, kVlapicSvr) = 0xFF;
    const u32 masked[] = {kVlapicLvtCmci, kVlapicLvtTimer, kVlapicLvtThermal, kVlapicLvtPerf, kVlapicLvtError};
    for (u32 offset : masked) reg(lapic, offset) = kVlapicLvtReset;
    reg(lapic, kVlapicLint0) = kVlapicLint0Boot;
    reg(lapic, kVlapicLint1) = kVlapicLint1Page;
    // Delivery and masking go by these shadows, not by the page: a CPU other than the boot CPU
    // starts from the reset value, whatever its page shows.
    lapic->lint0 = boot ? kVlapicLint0Boot : kVlapicLvtReset;
    lapic->lint1 = boot ? kVlapicLint1Boot : kVlapicLvtReset;

    // A host in x2APIC mode has no page: the guest gets the architectural one.
    u32 base = apicGetMmioBase() & kVlapicBaseFrame;
    if (base == 0) base = static_cast<u32>(kApicDefaultBase);
    lapic->apicBase = base | (boot ? kVlapicBaseBsp : 0) | (apicFeature ? kVlapicBaseEnable : 0);
    lapic->timerKhz = timerKhz;
    lapic->timerPerTscFx = vlapicTimerPerTscFx(timerKhz, tscKhz);
    lapic->irrLock = kLockFree;
    // The page was just zeroed, so the logical ID is 0 and matches no logical destination until
    // the guest writes its LDR.
    cpu->logicalId = ownLogical(lapic);
    vlapicTickSyncSettings(lapic);

    vmmioDeviceInit(lapic, mmio);
    vmmioSetPriority(lapic, 0);
    if (mmio != nullptr) {
        vmmioAddRegion(lapic, base, static_cast<u64>(base) + kVlapicPageSize - 1);
        vmmioSetMapped(lapic, true);
    }
    const s32 os = machine != nullptr ? machine->osNumber : kIntFilterAny;
    if (machine != nullptr && machine->bootMachine == 0) {
        lapic->kickRecord = {kickRoutine, static_cast<u32>(reinterpret_cast<uintptr_t>(lapic)), -1, os, lapic->hostCpu,
                             nullptr};
        if (intAddHandler(kVlapicKickVector, &lapic->kickRecord) != 0) {
            // Clearing the routine keeps the destructor from removing a handler that was refused.
            lapic->kickRecord.routine = nullptr;
            vdevStopOs(machine);
        }
        if (machine->router != nullptr) virqAddCpu(machine->router, lapic->hostCpu, lapic);
    }
    // CPUs other than the boot CPU use the host's timer directly and need its interrupt. A
    // non-boot CPU always has a machine, so vdevStopOs below gets a valid one.
    if (!boot && lapic->hostCpu != 0xFF) {
        lapic->timerRecord = {
            hostTimerRoutine, static_cast<u32>(reinterpret_cast<uintptr_t>(lapic)), -1, os, lapic->hostCpu, nullptr};
        if (intAddHandler(irqGetTimerVector(), &lapic->timerRecord) != 0) {
            lapic->timerRecord.routine = nullptr;
            vdevStopOs(machine);
        }
        virqHost()->timerDivide(kHardwareDivideBy1);
        virqHost()->timerLvt(0, true);
    }
    // Comes last: setTarget and vlapicMessageTarget ignore a CPU without a local APIC, so it
    // becomes a target only when fully set up.
    cpu->lapic = lapic;
}

// ---- priorities and injection ----

void vlapicSetIrr(Vlapic* lapic, u8 vector, u8 ownerCpu) {
    if (vector < kVlapicFirstVector) return;
    lockAcquireTakeover(&lapic->irrLock, ownerCpu, kVlapicLockBudget, delay1Us);
    lapic->irr[vector / 32] |= 1u << (vector % 32);
    lapic->highestIrr = highestOf(lapic->irr);
    lockReleaseOwner(&lapic->irrLock, ownerCpu);
}

u8 vlapicPpr(const Vlapic* lapic) {
    // With TPR 0x35 and 0x31 in service the classes are equal and the TPR counts in full, 0x35;
    // with TPR 0x20 and 0x51 in service the result is 0x50.
    if (classOf(lapic->tpr) >= classOf(lapic->highestIsr)) return lapic->tpr;
    return static_cast<u8>(lapic->highestIsr & 0xF0);
}

u32 vlapicHasInterrupt(Vlapic* lapic) {
    const u8 v = lapic->highestIrr;
    if (injectable(lapic, v)) return 1;
    // Reached only when no vector can be injected now; the threshold tells whether a lower TPR
    // would change that. An external interrupt is reported regardless of priority.
    updateTprThreshold(lapic, v);
    return lapic->extIntPending;
}

// Takes the next interrupt and returns its vector, or 0 when there is none. A fixed interrupt
// moves from the IRR to the ISR and blocks its class and lower ones until eoi.
u8 vlapicAcceptInterrupt(Vlapic* lapic) {
    const u8 v = lapic->highestIrr;
    if (injectable(lapic, v)) {
        lockAcquireTakeover(&lapic->irrLock, lapic->hostCpu, kVlapicLockBudget, delay1Us);
        lapic->irr[v / 32] &= ~(1u << (v % 32));
        // Other CPUs may have added vectors since the check above, so the maximum is recomputed
        // from the bitmap; a higher newcomer stays pending for the next call.
        lapic->highestIrr = highestOf(lapic->irr);
        lockReleaseOwner(&lapic->irrLock, lapic->hostCpu);
        lapic->isr[v / 32] |= 1u << (v % 32);
        lapic->highestIsr = highestOf(lapic->isr);
        return v;
    }
    updateTprThreshold(lapic, v);
    if (lapic->extIntPending == 0) return 0;
    // The vPIC supplies this vector. It does not enter the ISR, so the guest ends it at the 8259
    // pair and not with a local APIC EOI.
    lapic->extIntPending = 0;
    VirqRouter* router = routerOf(lapic);
    return router != nullptr ? vpicAcknowledge(&router->pic) : 0;
}

void vlapicNotify(Vlapic* lapic) {
    // The flag stays until the virtual CPU takes the NMI before its next entry.
    if (lapic->nmiPending != 0) lapic->nmiPendingEvent.fire(lapic);
    if (vlapicHasInterrupt(lapic) != 0) lapic->interruptPending.fire(lapic);
}

void vlapicDeliverLocal(Vlapic* lapic, u32 mode, u32 value) {
    switch (mode) {
    case kVirqDeliveryFixed:
    case kVirqDeliveryLowest:
        vlapicSetIrr(lapic, static_cast<u8>(value), lapic->hostCpu);
        vlapicNotify(lapic);
        break;
    case kVirqDeliveryNmi:
        lapic->nmiPending = 1;
        lapic->nmiPendingEvent.fire(lapic);
        break;
    case kVirqDeliveryExtInt:
        // The value's vector is ignored for ExtINT; the vPIC names it when the interrupt is
        // accepted.
        lapic->extIntPending = 1;
        lapic->interruptPending.fire(lapic);
        break;
    default: break;
    }
}

// Picks one host CPU for a message, or -1 when nobody matches. A physical broadcast also gives -1,
// as it has no single target.
s32 vlapicMessageTarget(VdevMachine* machine, u8 hostCpu, bool logical, u8 destination) {
    if (machine == nullptr) return -1;
    if (!logical) {
        const VdevCpu* target = destination != kBroadcast ? vdevCpuOfApicId(machine, destination) : nullptr;
        return target != nullptr ? target->hostCpu : -1;
    }
    const VdevCpu* own = vdevCpuOfHost(machine, hostCpu);
    const Vlapic* lapic = own != nullptr ? own->lapic : nullptr;
    const bool cluster = lapic != nullptr && clusterModel(lapic);
    if (!cluster && destination == 0) return -1;
    // The calling CPU is preferred when it matches, which saves an IPI; otherwise the first match
    // in the order of the CPU table is chosen.
    if (lapic != nullptr && logicalMatch(cluster, ownLogical(lapic), destination)) return hostCpu;
    for (u32 i = 0; i < machine->cpuCount; ++i) {
        const VdevCpu& other = machine->cpus[i];
        if (other.lapic != nullptr && logicalMatch(cluster, other.logicalId, destination)) return other.hostCpu;
    }
    return -1;
}

void vlapicDeliverMessage(Vlapic* lapic, u8 destination, bool logical, u32 mode, u32 value) {
    const u8 vector = static_cast<u8>(value);
    // An NMI carries no vector that matters, so only the other modes are checked for a reserved
    // one.
    if (mode != kVirqDeliveryNmi && vector < kVlapicFirstVector) return;
    if (!logical) {
        if (destination == kBroadcast) {
            sendAllOthers(lapic, mode, vector);
            vlapicDeliverLocal(lapic, mode, value);
        } else if (destination == lapic->apicId) {
            vlapicDeliverLocal(lapic, mode, value);
        } else if (lapic->machine != nullptr) {
            // An APIC ID that is not one of this machine's guest CPUs drops the message, so it
            // cannot reach a CPU of another OS.
            VdevCpu* target = vdevCpuOfApicId(lapic->machine, destination);
            if (target == nullptr) return;
            Targets kicked;
            setTarget(lapic, target, mode, vector, &kicked);
            kickAll(kicked, mode, vector);
        }
        return;
    }
    const u8 own = ownLogical(lapic);
    const bool cluster = clusterModel(lapic);
    if (!cluster && destination == 0) return;
    const bool self = logicalMatch(cluster, own, destination);
    // Lowest priority goes to one CPU only: the sender if it matches, else the first match with a
    // local APIC. Priorities are not compared.
    if (mode == kVirqDeliveryLowest) {
        if (self) {
            vlapicDeliverLocal(lapic, mode, value);
        } else {
            sendLogical(lapic, destination, mode, vector, true);
        }
        return;
    }
    if (!self) {
        sendLogical(lapic, destination, mode, vector, false);
        return;
    }
    // Takes the sender out of the mask, as it is served locally afterwards. Flat: destination 0x07
    // with own ID 0x02 leaves 0x05. Cluster: 0x23 with own ID 0x21 leaves 0x22, keeping the
    // cluster number in the upper bits.
    const u8 others = static_cast<u8>(cluster ? destination & ~(own & 0x0F) : destination & ~own);
    sendLogical(lapic, others, mode, vector, false);
    vlapicDeliverLocal(lapic, mode, value);
}

void Vlapic::onLint0(u32, u32) { vlapicLint0Input(this, 0, 0); }

void vlapicLint0Input(Vlapic* lapic, u32, u32) {
    if ((lapic->lint0 & kVlapicLvtMasked) != 0) return;
    // Bits 8 to 10 of the LINT0 entry give the delivery mode; its low byte serves as the vector
    // for a fixed interrupt.
    vlapicDeliverLocal(lapic, (lapic->lint0 >> 8) & 7, lapic->lint0);
}

void vlapicKickHandler(Vlapic* lapic) {
    if (lapic->machine != nullptr && lapic->machine->stopping != 0) {
        // A kick also stops a machine: while it is stopping, pending interrupts are no longer
        // signalled.
        if (lapic->machine->hooks.queueStop != nullptr) lapic->machine->hooks.queueStop(lapic->machine, lapic->hostCpu);
        return;
    }
    vlapicNotify(lapic);
}

// ---- the page ----

void vlapicSetBase(Vlapic* lapic, u32 value) {
    const u32 frame = value & kVlapicBaseFrame;
    if (frame != (lapic->apicBase & kVlapicBaseFrame) && lapic->bus != nullptr) {
        // The region is unmapped before its ranges are freed, and each node is unlinked before
        // deletion, so that neither the bus nor the list is left holding a freed range.
        vmmioSetMapped(lapic, false);
        while (!lapic->ranges.empty()) {
            ListNode* node = lapic->ranges.first();
            lapic->ranges.unlink(node);
            delete static_cast<MmioDeviceRange*>(node);
        }
        vmmioAddRegion(lapic, frame, static_cast<u64>(frame) + kVlapicPageSize - 1);
        vmmioSetMapped(lapic, true);
    }
    // The guest can move the page and change the enable bit, but the boot CPU bit is kept from the
    // old value; other bits are dropped.
    lapic->apicBase = frame | (value & kVlapicBaseEnable) | (lapic->apicBase & kVlapicBaseBsp);
}

// Expects the guest's raw value in the page already. Registers without a case, such as the DFR and
// the high half of the ICR, simply keep it.
void vlapicWrite(Vlapic* lapic, u32 offset) {
    switch (offset) {
    case kVlapicId: reg(lapic, offset) = lapic->idShadow; break;
    case kVlapicVersionReg: reg(lapic, offset) = kVlapicVersion; break;
    case kVlapicTpr: {
        const u8 value = static_cast<u8>(reg(lapic, offset));
        const bool lowered = classOf(value) < classOf(lapic->tpr);
        lapic->tpr = value;
        reg(lapic, offset) = value;
        // Only a lower class can free a pending vector. Raising the TPR needs no signal, and the
        // next vlapicHasInterrupt uses the new value.
        if (lowered) vlapicNotify(lapic);
        break;
    }
    case kVlapicApr:
    case kVlapicEsr: reg(lapic, offset) = 0; break;
    case kVlapicEoi: eoi(lapic); break;
    case kVlapicLdr:
        // Senders on other CPUs match against this copy in the CPU table instead of reading this
        // page.
        if (lapic->cpu != nullptr) lapic->cpu->logicalId = ownLogical(lapic);
        break;
    case kVlapicSvr:
        lapic->svr = reg(lapic, offset);
        // The page keeps only the low ten bits, while svr holds the value as written.
        reg(lapic, offset) &= 0x3FF;
        break;
    case kVlapicLvtCmci:
    case kVlapicLvtThermal:
    case kVlapicLvtPerf: {
        u32* shadow = offset == kVlapicLvtCmci      ? &lapic->lvtCmci
                      : offset == kVlapicLvtThermal ? &lapic->lvtThermal
                                                    : &lapic->lvtPerf;
        *shadow = reg(lapic, offset) & kLvtSimpleMask;
        reg(lapic, offset) = *shadow;
        break;
    }
    case kVlapicIcrLow: writeIcr(lapic); break;
    case kVlapicLvtTimer: writeLvtTimer(lapic); break;
    case kVlapicLint0:
    case kVlapicLint1: writeLint(lapic, offset); break;
    case kVlapicLvtError:
        lapic->lvtError = reg(lapic, offset) & kLvtErrorMask;
        reg(lapic, offset) = lapic->lvtError;
        break;
    case kVlapicInitialCount: writeInitialCount(lapic); break;
    case kVlapicDivide: writeDivide(lapic); break;
    default: break;
    }
}

void vlapicRead(Vlapic* lapic, u32 offset) {
    if (offset >= kVlapicIsr && offset < kVlapicIsr + 0x80) {
        // The bitmaps are eight words, one register every 16 bytes: an offset 0x30 past the ISR
        // base is word 3, vectors 96 to 127.
        reg(lapic, offset & ~0xFu) = lapic->isr[(offset - kVlapicIsr) / 16];
        return;
    }
    if (offset >= kVlapicTmr && offset < kVlapicTmr + 0x80) {
        reg(lapic, offset & ~0xFu) = lapic->tmr[(offset - kVlapicTmr) / 16];
        return;
    }
    if (offset >= kVlapicIrr && offset < kVlapicIrr + 0x80) {
        reg(lapic, offset & ~0xFu) = lapic->irr[(offset - kVlapicIrr) / 16];
        return;
    }
    switch (offset) {
    case kVlapicPpr: reg(lapic, offset) = vlapicPpr(lapic); break;
    case kVlapicLdr: reg(lapic, offset) &= 0xFF000000u; break;
    case kVlapicDfr: reg(lapic, offset) |= 0x0FFFFFFFu; break;
    case kVlapicIcrLow: reg(lapic, offset) &= kIcrReadMask; break;
    case kVlapicIcrHigh: reg(lapic, offset) &= 0xFF000000u; break;
    case kVlapicCurrentCount: reg(lapic, offset) = vlapicTimerCurrentCount(lapic); break;
    default: break;
    }
}

bool Vlapic::read(u32 addressLow, u32, u32 size, void* value) {
    const u32 offset = addressLow & (kVlapicPageSize - 1);
    if (size > 4 || offset + size > kVlapicPageSize) return false;
    // The register is refreshed before the copy, so a computed value such as the PPR or the
    // current count is up to date. The read may start inside a register, hence the copy from the
    // exact offset.
    vlapicRead(this, offset & ~3u);
    __builtin_memcpy(value, page + offset, size);
    return true;
}

bool Vlapic::write(u32 addressLow, u32, u32 size, void* value) {
    const u32 offset = addressLow & (kVlapicPageSize - 1);
    if (size > 4 || offset + size > kVlapicPageSize) return false;
    // The copy has to come first, since vlapicWrite takes the new value from the page.
    __builtin_memcpy(page + offset, value, size);
    vlapicWrite(this, offset & ~0xFu);
    return true;
}

// ---- timer ----

void Vlapic::onTimerExpired(TimerSvcTimer*, u32) {
    deliverTimer(this);
    // Modes other than one-shot (0) keep the timer; it is armed anew only if the guest changed the
    // mode or has it masked. A one-shot timer is stopped and forgotten, so its current count reads
    // 0.
    if (timerMode(this) != 0) {
        if (timerModeChanged != 0 || timerMasked(this)) timerArm(this, 0);
        return;
    }
    if (guestTimer != nullptr) timerSvcStop(timers, guestTimer);
    guestTimer = nullptr;
}

void vlapicHostTimerHandler(Vlapic* lapic) {
    deliverTimer(lapic);
    TickSync* sync = &lapic->tickSync;
    if (sync->slave == 0) return;
    u32 initial = 0, current = 0;
    if (virqHost()->timerCounts != nullptr) virqHost()->timerCounts(&initial, &current);
    u32 count = 0;
    // Tick sync may ask for a different count for the next tick; without a timerCounts hook it
    // works with zeros.
    if (tickSyncOnInterrupt(sync, initial, current, &count)) virqHost()->timerCount(count);
}

void vlapicTickSyncSettings(Vlapic* lapic) {
    TickSync* sync = &lapic->tickSync;
    *sync = TickSync{};
    if (lapic->machine == nullptr || lapic->machine->osNumber < 0) return;
    // Large enough for "/OS/", ten digits and the terminator, 15 bytes in all.
    char path[16];
    snprintf(path, sizeof path, "/OS/%u", static_cast<u32>(lapic->machine->osNumber));
    u32 slave = 0;
    regReadDword(path, "tick_slave", &slave);
    if (slave == 0) return;
    // The descriptor lives in the registry the guests can write: it must at
    // least hold all of its fields.
    const void* desc = regGetValueData("/TICK_SYNC", "_sync_desc");
    if (desc == nullptr || regGetValueSize("/TICK_SYNC", "_sync_desc") < sizeof(TickSyncDescriptor)) {
        logPrintNoScreen("Tick sync disabled: Tick sync master not configured\n");
        return;
    }
    u32 port = 0;
    regReadDword("/SYSTEM", "_pmTimerBlk", &port);
    if (port == 0 || port > 0xFFFF) {
        logPrintNoScreen("Tick sync disabled: ACPI PM timer not available\n");
        return;
    }
    sync->slave = 1;
    // Keeps the pointer into the registry value and not a copy, so later reads see what the value
    // holds then.
    sync->desc = static_cast<const volatile TickSyncDescriptor*>(desc);
    sync->pmPort = static_cast<u16>(port);
    logPrintNoScreen("Tick Sync slave on Core %u\n", static_cast<u32>(lapic->hostCpu));
}

u32 vlapicTimerCurrentCount(Vlapic* lapic) {
    const u32 divisor = divisorOf(lapic);
    if (onTimerService(lapic)) {
        if (lapic->guestTimer == nullptr || lapic->timerKhz == 0) return 0;
        const u64 remaining = timerSvcRemaining(lapic->timers, lapic->guestTimer);
        const u64 unit = static_cast<u64>(divisor) * kNsPerMs;
        // Splits the division so that remaining * timerKhz is not formed in one piece. With
        // divisor 16, 100000 kHz and 40000000 ns left, the unit is 16000000: 2 * 100000 + 8000000
        // * 100000 / 16000000 = 250000.
        const u64 count = remaining / unit * lapic->timerKhz + remaining % unit * lapic->timerKhz / unit;
        return count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(count);
    }
    const u32 initial = lapic->currentInitialCount;
    if (initial == 0) return 0;
    const u64 elapsed = vlapicTscToTimerTicks(virqHost()->readTsc() - lapic->timerStart, lapic->timerPerTscFx) /
                        divisor;
    if (timerMode(lapic) != kVlapicTimerPeriodic) return elapsed >= initial ? 0 : static_cast<u32>(initial - elapsed);
    // A periodic timer wraps around: from 1000 with 2300 ticks elapsed it reads 1000 - 300 = 700.
    // At an exact multiple it reads the full initial count, not 0.
    return static_cast<u32>(initial - elapsed % initial);
}
