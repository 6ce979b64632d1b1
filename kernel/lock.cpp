// Lock words: taken by compare-exchange from free; a waiter grants the holder
// the budget its word advertises, then takes the lock over or gives up.
#include "kernel/lock.h"

#include "kernel/delay.h"
#include "kernel/hw.h"

const LockParams kHeapLock = {100, 1, delay1Ms, LockExhaustion::TakeOver};
// A holder that stopped while printing must not silence the log: after about
// 0.5 s the waiter takes the lock over, like every other kernel lock.
const LockParams kLogLock = {500, 1000, delay1Us, LockExhaustion::TakeOver};

namespace {

// Words shared with guests may advertise any budget: never grant more than
// this lock's own, and treat "no budget" as this lock's own, so a guest can
// delay a CPU but never hold it.
u32 grantedBudget(u32 seen, const LockParams& params) {
    u32 advertised = seen >> 16;
    if (advertised == 0 || advertised > params.budget) return params.budget;
    return advertised;
}

}  // namespace

namespace {

// The one acquire loop; *attempts counts the compare-exchanges that tried to
// take the word from a holder.
s32 acquireCounting(volatile u32* word, u16 holder, const LockParams& params, u32* attempts) {
    const u32 own = static_cast<u32>(holder) | (static_cast<u32>(params.budget) << 16);
    u32 last = kLockFree;
    u64 countdown = 0;
    // A word that keeps changing restarts the count each time; a guest can
    // do that for ever with a shared word, so the whole wait is capped too.
    const u64 ownBudget = static_cast<u64>(params.budget != 0 ? params.budget : 1) * params.multiplier;
    u64 total = kLockTotalBudgets * (ownBudget != 0 ? ownBudget : 1);
    for (;;) {
        u32 seen = hwCmpxchg32(word, kLockFree, own);
        if (seen == kLockFree) return kLockTaken;
        if (countdown == 0 || seen != last) {
            last = seen;
            countdown = static_cast<u64>(grantedBudget(seen, params)) * params.multiplier;
            if (countdown == 0) countdown = 1;
        }
        if (params.wait != nullptr) {
            params.wait();
        } else {
            hwPause();
        }
        if (--total == 0) {
            if (params.exhaustion == LockExhaustion::GiveUp) return kLockGaveUp;
            // Whatever the word says now, this CPU holds it from here on.
            ++*attempts;
            if (hwCmpxchg32(word, seen, own) != seen) *word = own;
            return kLockTakenOver;
        }
        if (--countdown != 0) continue;

        if (params.exhaustion == LockExhaustion::GiveUp) return kLockGaveUp;
        ++*attempts;
        if (hwCmpxchg32(word, seen, own) == seen) return kLockTakenOver;
        // The word changed under us: the next value seen starts a new count.
        countdown = 1;
    }
}

}  // namespace

s32 lockAcquire(volatile u32* word, u16 holder, const LockParams& params) {
    u32 attempts = 0;
    return acquireCounting(word, holder, params, &attempts);
}

s32 lockAcquireTakeoverScaled(volatile u32* word, u32 cpuId, u16 budget, u32 multiplier, void (*wait)()) {
    const LockParams params = {budget, multiplier != 0 ? multiplier : 1, wait, LockExhaustion::TakeOver};
    u32 attempts = 0;
    const s32 result = acquireCounting(word, static_cast<u16>(cpuId), params, &attempts);
    const s32 count = static_cast<s32>(attempts);
    return result == kLockTakenOver ? -count : count;
}

s32 lockAcquireTakeover(volatile u32* word, u32 cpuId, u16 budget, void (*wait)()) {
    return lockAcquireTakeoverScaled(word, cpuId, budget, 1, wait);
}

s32 lockReleaseOwner(volatile u32* word, u32 cpuId) {
    const u32 seen = *word;
    if (seen == kLockFree) return kLockWasFree;
    if ((seen & 0xFFFFu) != (cpuId & 0xFFFFu)) return (seen & 0xFFFFu) == 0xFFFFu ? kLockWasFree : kLockHeldByOther;
    return hwCmpxchg32(word, seen, kLockFree) == seen ? kLockReleased : kLockChangedDuringRelease;
}

bool lockRelease(volatile u32* word, u16 holder) { return lockReleaseOwner(word, holder) == kLockReleased; }
