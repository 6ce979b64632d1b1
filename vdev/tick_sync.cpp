#include "vdev/tick_sync.h"

#include "kernel/hw.h"

namespace {

// The master's figures are written by its guest: the corrected period stays
// within a quarter of the slave's own count C, and what is left of it is at
// least one count, since a count of 0 stops the real timer.
constexpr u32 kCorrectionShare = 4;
constexpr u32 kLeastCount = 1;
// PM ticks (about 3.5 days): the drift and each step's measures are held
// below this, so that G x K stays far inside 64 bits.
constexpr s64 kDriftLimit = s64{1} << 40;
constexpr s64 kCorrectionLeast = -0x80000000ll;
constexpr s64 kCorrectionMost = 0x7FFFFFFFll;

s64 clampTo(s64 v, s64 low, s64 high) { return v < low ? low : (v > high ? high : v); }

s64 pmSpan(u64 span) { return span > static_cast<u64>(kDriftLimit) ? kDriftLimit : static_cast<s64>(span); }

// The period that this interrupt's correction gives, what has run of the
// current one taken off.
u32 correctedCount(const TickSync* t, s64 correction, u32 realInitial, u32 realCurrent) {
    const s64 c = t->guestCount;
    const s64 room = c / kCorrectionShare;
    const s64 period = clampTo(c - correction, c - room, c + room);
    const s64 ran = realCurrent <= realInitial ? realInitial - realCurrent : 0;
    return static_cast<u32>(clampTo(period - ran, kLeastCount, 0xFFFFFFFFll));
}

}  // namespace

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
    if ((t->c != 0 || t->s != 0) && t->guestCount != 0) {
        s64 correction = t->c;
        if (t->m > 0) {
            --t->m;
            correction += t->s;
        }
        t->currentCount = correctedCount(t, correction, realInitial, realCurrent);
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
        t->g = clampTo(t->g + pmSpan(t->pm - t->prevPm) - pmSpan(d), -kDriftLimit, kDriftLimit);
        const s64 q = t->g * static_cast<s64>(t->k);
        const s64 n = static_cast<s64>(t->n);
        t->c = static_cast<s32>(clampTo(q / n, kCorrectionLeast, kCorrectionMost));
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
