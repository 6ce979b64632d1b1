#include "vdev/tick_sync.h"

#include "kernel/hw.h"

void tickSyncSetRate(TickSync* t, u32 timerKhz, u32 divide, u32 initialCount) {
    t->interrupts = 0;
    t->prevInterrupts = 0;
    t->guestCount = initialCount;
    t->currentCount = initialCount;
    if (initialCount == 0 || divide == 0) return;
    const u32 perSecond = static_cast<u32>(static_cast<u64>(timerKhz) * 1000 / divide);
    t->n = ((perSecond / initialCount + 5) / 10) * 10;
    t->k = perSecond / kTickSyncPmHz;
}

void tickSyncPmAdvance(TickSync* t, u32 reading) {
    reading &= kTickSyncPmMask;
    if (reading < (t->pm & kTickSyncPmMask)) t->pm += kTickSyncPmWrap;
    t->pm = (t->pm & ~static_cast<u64>(kTickSyncPmMask)) | reading;
}

bool tickSyncOnInterrupt(TickSync* t, u32 realInitial, u32 realCurrent, u32* count) {
    bool reprogram = false;
    if (t->c != 0 || t->s != 0) {
        u32 next = t->guestCount - static_cast<u32>(t->c);
        if (t->m > 0) {
            --t->m;
            next -= static_cast<u32>(t->s);
        }
        // Less the part of this period that has already run.
        t->currentCount = next - (realInitial - realCurrent);
        *count = t->currentCount;
        reprogram = true;
    }
    ++t->interrupts;
    if (t->n > 0 && t->interrupts % t->n == 0 && tickSyncSlaveUpdate(t, count)) reprogram = true;
    return reprogram;
}

bool tickSyncSlaveUpdate(TickSync* t, u32* count) {
    tickSyncPmAdvance(t, hwIn32(t->pmPort));
    if (t->desc == nullptr) return false;
    u64 a = 0;
    u64 b = 0;
    bool consistent = false;
    for (u32 i = 0; i < kTickSyncReadTries && !consistent; ++i) {
        a = t->desc->ticks;
        b = t->desc->stamp;
        consistent = a == t->desc->ticksCopy;
    }
    if (!consistent) return false;
    t->a = a;
    t->b = b;
    // A master that has not moved is taken as restarted.
    if (t->b == t->prevB) {
        t->rate = 0;
        t->a = 0;
    }
    bool reload = false;
    const u32 rate = t->desc->rate;
    if (rate != t->rate) {
        t->rate = rate;
        t->currentCount = t->guestCount;
        *count = t->guestCount;
        reload = true;
        t->c = 0;
        t->s = 0;
        t->m = 0;
        t->a = 0;
    } else if (t->n > 0 && t->prevInterrupts != 0 && t->prevA != 0 && t->a != t->prevA) {
        const u64 d = ((t->b - t->prevB) * t->rate) / (t->a - t->prevA);
        t->g += static_cast<s64>(t->pm - t->prevPm) - static_cast<s64>(d);
        const s64 q = t->g * static_cast<s64>(t->k);
        const s64 n = static_cast<s64>(t->n);
        t->c = static_cast<s32>(q / n);
        const s64 r = q % n;
        t->m = static_cast<u32>(r < 0 ? -r : r);
        t->s = r == 0 ? 0 : (q < 0 ? -1 : 1);
    }
    t->prevPm = t->pm;
    t->prevB = t->b;
    t->prevInterrupts = t->interrupts;
    t->prevA = t->a;
    return reload;
}
