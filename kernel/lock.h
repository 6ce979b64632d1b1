// Lock words: a 32-bit word that is -1 when free and otherwise names its
// holder (low 16 bits) and the holder's budget (high 16 bits).
#pragma once

#include "kernel/types.h"

constexpr u32 kLockFree = 0xFFFFFFFFu;

enum class LockExhaustion : u8 { TakeOver, GiveUp };

struct LockParams {
    u16 budget;      // B: written into the word's high half
    u32 multiplier;  // M: waits per budget unit
    void (*wait)();  // W: one back-off wait
    LockExhaustion exhaustion;
};

// However often the holder changes, a waiter waits at most this many of its
// own full budgets in all.
constexpr u64 kLockTotalBudgets = 16;

constexpr s32 kLockTaken = 0;
constexpr s32 kLockTakenOver = -2;
constexpr s32 kLockGaveUp = -1;

// Returns kLockTaken, kLockTakenOver, or kLockGaveUp for a give-up lock.
s32 lockAcquire(volatile u32* word, u16 holder, const LockParams& params);
// Frees the word when it still names the holder; otherwise leaves it alone
// and returns false.
bool lockRelease(volatile u32* word, u16 holder);

// The same lock with the attempts reported, for callers that log takeovers:
// the number of failed takeover attempts (normally 0) when the word was
// taken free, minus the number of takeover attempts when it was taken over.
// The waiter's patience is the holder's budget times the multiplier, capped
// at its own, as for every kernel lock.
s32 lockAcquireTakeover(volatile u32* word, u32 cpuId, u16 budget, void (*wait)());
s32 lockAcquireTakeoverScaled(volatile u32* word, u32 cpuId, u16 budget, u32 multiplier, void (*wait)());

constexpr s32 kLockReleased = 0;
constexpr s32 kLockChangedDuringRelease = -2;
constexpr s32 kLockWasFree = -3;
constexpr s32 kLockHeldByOther = -4;
// lockRelease with the reason when nothing was released: one of the four
// kLock* results above. A word held by another CPU is left unchanged.
s32 lockReleaseOwner(volatile u32* word, u32 cpuId);

// The kernel's lock parameters.
extern const LockParams kHeapLock;
extern const LockParams kLogLock;
