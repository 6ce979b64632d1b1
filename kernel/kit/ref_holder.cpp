// Reference holders and the marker created before the first of them.
#include "kernel/kit/ref_holder.h"

#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/stop.h"

namespace {

constexpr u32 kLocPolicyMarker = 0x0716A001;

// Exists as long as the system does; its only operations are destructors.
class HolderPolicy final : public KitObject {};

volatile u32 policyMarker = 0;

// Compare-exchange on the count, so that CPUs may share a holder.
s32 addToCount(RefHolder* holder, s32 delta) {
    volatile u32* word = reinterpret_cast<volatile u32*>(&holder->count);
    for (;;) {
        const u32 seen = *word;
        const u32 next = static_cast<u32>(static_cast<s32>(seen) + delta);
        if (hwCmpxchg32(word, seen, next) == seen) return static_cast<s32>(next);
    }
}

}  // namespace

void refHolderPolicyEnsure() {
    if (policyMarker != 0) return;
    HolderPolicy* marker = new HolderPolicy;
    if (marker == nullptr) {
        errSet(kErrNotEnoughMemory, kLocPolicyMarker, 0, 0, 0, 0, ERR_RETURN_ADDRESS());
        sysStopCpu();
    }
    // Another CPU may have created one meanwhile: keep that one.
    if (hwCmpxchg32(&policyMarker, 0, lockOwnerToken(marker)) != 0) delete marker;
}

RefHolder* refHolderCreate(KitObject* object) {
    refHolderPolicyEnsure();
    RefHolder* holder = new RefHolder;
    if (holder == nullptr) return nullptr;
    holder->object = object;
    return holder;
}

void refTake(RefHolder* holder) { addToCount(holder, 1); }

void refRelease(RefHolder* holder) {
    if (addToCount(holder, -1) != 0) return;
    if (holder->object != nullptr) delete holder->object;
    delete holder;
}

void refAssign(RefHolder** slot, RefHolder* fresh) {
    if (*slot == fresh) return;
    if (fresh != nullptr) refTake(fresh);
    RefHolder* old = *slot;
    *slot = fresh;
    if (old != nullptr) refRelease(old);
}
