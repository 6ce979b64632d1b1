// Lock words of the guard kind: 0 when free, else the owner token (the
// address of the guard that holds it). No owner check, no budget, no
// takeover: a waiter spins until the word is 0.
#pragma once

#include "kernel/types.h"

// The identity: a guard's address as the token written into its word, and
// the conversion between physical addresses and pointers in the hypervisor's
// identity-mapped space.
inline u32 lockOwnerToken(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }

// Compare-exchange from 0 to token, spinning with PAUSE on plain reads while
// the word is taken.
void guardLockAcquire(volatile u32* word, u32 token);
// A plain store of 0, ordered after the holder's writes.
void guardLockRelease(volatile u32* word);

// Holds the word from construction to the end of its scope; release() lets
// go early and the end of scope then does nothing.
class LockGuard {
public:
    explicit LockGuard(volatile u32* word) : word_(word) {
        guardLockAcquire(word_, lockOwnerToken(this));
        held_ = 1;
    }
    ~LockGuard() { release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    void release() {
        if (held_ == 0) return;
        held_ = 0;
        guardLockRelease(word_);
    }
    bool held() const { return held_ != 0; }

private:
    volatile u32* word_;
    u8 held_ = 0;
};
