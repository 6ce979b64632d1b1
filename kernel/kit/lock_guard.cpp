// Guard-kind lock words: plain compare-exchange spin locks.
#include "kernel/kit/lock_guard.h"

#include "kernel/hw.h"

void guardLockAcquire(volatile u32* word, u32 token) {
    while (hwCmpxchg32(word, 0, token) != 0) {
        while (*word != 0) hwPause();
    }
}

void guardLockRelease(volatile u32* word) { __atomic_store_n(word, 0u, __ATOMIC_RELEASE); }
