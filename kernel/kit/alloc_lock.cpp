// Class allocation locks and their creation words.
#include "kernel/kit/alloc_lock.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/lock.h"
#include "kernel/stop.h"

namespace {

// Hands out one lock per allocation class and runs malloc and free for that class under it. Once a
// lock's pointer is published, the lookup is a single atomic load; until then callers go through
// the class's creation word, so that one lock gets made.
constexpr u32 kLocAllocLock = 0x0716A020;

AllocLock* volatile classLocks[kAllocClasses] = {};
volatile u32 creationWords[kAllocClasses] = {kLockFree, kLockFree};

}  // namespace

AllocLock* allocLockGet(AllocClass cls) {
    const u32 index = static_cast<u32>(cls);
    AllocLock* lock = __atomic_load_n(&classLocks[index], __ATOMIC_ACQUIRE);
    if (lock != nullptr) return lock;

    const u32 cpu = cpuGetApicId();
    lockAcquireTakeoverScaled(&creationWords[index], cpu, kAllocCreationBudget, kAllocCreationMultiplier, delay10Ns);
    lock = classLocks[index];
    // Checked again under the creation word: another CPU may have published a lock while this one
    // waited.
    if (lock == nullptr) {
        lock = new AllocLock;
        if (lock == nullptr) {
            lockReleaseOwner(&creationWords[index], cpu);
            errSet(kErrNotEnoughMemory, kLocAllocLock, index, 0, 0, 0, ERR_RETURN_ADDRESS());
            sysStopCpu();
        }
        // Pairs with the acquire load above: a CPU that sees the pointer also sees the lock's word
        // initialised to 0.
        __atomic_store_n(&classLocks[index], lock, __ATOMIC_RELEASE);
    }
    lockReleaseOwner(&creationWords[index], cpu);
    return lock;
}

void* allocLockedAlloc(AllocClass cls, u32 size) {
    LockGuard guard(&allocLockGet(cls)->word);
    return malloc(size);
}

void allocLockedFree(AllocClass cls, void* block) {
    if (block == nullptr) return;
    LockGuard guard(&allocLockGet(cls)->word);
    free(block);
}
