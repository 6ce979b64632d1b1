// Reference holders: a count and the shared object it keeps alive. The last
// release destroys the object through its virtual destructor and frees the
// holder.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

class RefHolder : public KitObject {
public:
    volatile s32 count = 1;
    KitObject* object = nullptr;
};

// A holder for one owner (count 1) of object, which may be null; null when
// the holder cannot be allocated. Creates the holder-policy marker first.
RefHolder* refHolderCreate(KitObject* object);
void refTake(RefHolder* holder);
// At 0 the object (when there is one) and the holder are destroyed.
void refRelease(RefHolder* holder);
// Points the slot at fresh: the new holder's reference is taken before the
// old one is released; a holder assigned to its own slot stays as it is.
void refAssign(RefHolder** slot, RefHolder* fresh);

// The process-wide marker that must exist before the first holder: created
// once; error 2 and the fatal stop when it cannot be.
void refHolderPolicyEnsure();

// A slot that holds one reference for its lifetime.
class RefPtr {
public:
    RefPtr() = default;
    // Adopts the creator's reference.
    explicit RefPtr(RefHolder* adopted) : holder_(adopted) {}
    RefPtr(const RefPtr& other) : holder_(other.holder_) {
        if (holder_ != nullptr) refTake(holder_);
    }
    RefPtr& operator=(const RefPtr& other) {
        refAssign(&holder_, other.holder_);
        return *this;
    }
    ~RefPtr() {
        if (holder_ != nullptr) refRelease(holder_);
    }

    RefHolder* holder() const { return holder_; }
    KitObject* object() const { return holder_ != nullptr ? holder_->object : nullptr; }

private:
    RefHolder* holder_ = nullptr;
};
