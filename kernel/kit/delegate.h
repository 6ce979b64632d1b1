// Delegates: callbacks bound to a member function of a target object and to
// the CPU that registered them, kept in lock-protected delegate lists. A list
// fired on one CPU calls only the delegates that CPU registered.
//
// The list lock is held for the whole walk. What a callback does to the list
// it runs in is therefore deferred to the end of the walk: a registration
// joins the list then, and an unsubscribed delegate is skipped at once and
// freed then. Another CPU that registers or unsubscribes waits for the walk
// to end, so once unsubscribing returns no callback of that target runs any
// more and the target may be destroyed.
#pragma once

#include "kernel/cpu.h"
#include "kernel/kit/counted_list.h"
#include "kernel/kit/kit_object.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/types.h"

class DelegateBase : public KitObject, public ListNode {
public:
    // The typed list casts this back to its own signature.
    using ErasedThunk = void (*)();

    ~DelegateBase() override = default;

    ErasedThunk thunk = nullptr;
    void* target = nullptr;
    // The member-function pointer, as the thunk's instance reads it back.
    alignas(4) u8 member[8] = {};
    s32 adjustment = 0;  // added to the target before the call
    u8 cpu = 0;          // local APIC id of the registering CPU
    u8 enabled = 1;      // 0: unsubscribed during a walk, freed after it
};

class DelegateList : public KitObject {
public:
    ~DelegateList() override;

    // Live delegates (registrations deferred by a running walk count after it).
    u32 count() const { return nodes_.count(); }

    // Removes every delegate of target (the pointer it was registered with).
    void unsubscribe(const void* target);
    // Removes every delegate: the owners of one-shot lists after firing.
    void clear();

    // The node joins the list for its registering CPU (dlgRegister's tail).
    void append(DelegateBase* node);

protected:
    // Called with the lock held, around the walk.
    void beginWalk(u8 cpu) { walker_ = static_cast<u32>(cpu) + 1; }
    void endWalk();
    bool walkedBy(u8 cpu) const { return walker_ == static_cast<u32>(cpu) + 1; }
    static u8 currentCpu() { return static_cast<u8>(cpuGetApicId()); }

    volatile u32 lock_ = 0;
    CountedList nodes_;
    // Registrations made by a callback of the walk in progress.
    CountedList deferred_;
    // The walking flag: 0, or the walking CPU's id + 1.
    volatile u32 walker_ = 0;
    u8 purgePending_ = 0;
};

template <typename... Args>
class DelegateListOf : public DelegateList {
    static_assert(sizeof...(Args) == 1 || sizeof...(Args) == 2, "delegates take one or two arguments");

public:
    using Thunk = u64 (*)(const DelegateBase*, Args...);

    // Calls every enabled delegate of the calling CPU with the arguments.
    void fire(Args... args) {
        const u8 cpu = currentCpu();
        LockGuard guard(&lock_);
        beginWalk(cpu);
        for (ListNode* node = nodes_.first(); node != nodes_.end(); node = node->next) {
            const DelegateBase* delegate = static_cast<DelegateBase*>(node);
            if (delegate->cpu != cpu || delegate->enabled == 0) continue;
            reinterpret_cast<Thunk>(delegate->thunk)(delegate, args...);
        }
        endWalk();
    }
};

// Calls the stored member function on target + adjustment.
template <typename T, typename R, typename... Args>
u64 delegateThunk(const DelegateBase* delegate, Args... args) {
    R (T::*member)(Args...);
    __builtin_memcpy(&member, delegate->member, sizeof member);
    T* object = reinterpret_cast<T*>(static_cast<u8*>(delegate->target) + delegate->adjustment);
    if constexpr (KitIsVoid<R>::value) {
        (object->*member)(args...);
        return 0;
    } else {
        return static_cast<u64>((object->*member)(args...));
    }
}

// Appends one enabled delegate for the calling CPU and returns it; null when
// the node cannot be allocated.
template <typename T, typename R, typename... Args>
DelegateBase* dlgRegister(DelegateListOf<Args...>* list, T* target, R (T::*member)(Args...), s32 adjustment = 0) {
    static_assert(sizeof member <= sizeof(DelegateBase::member), "member-function pointer fits the node");
    DelegateBase* node = new DelegateBase;
    if (node == nullptr) return nullptr;
    typename DelegateListOf<Args...>::Thunk thunk = &delegateThunk<T, R, Args...>;
    node->thunk = reinterpret_cast<DelegateBase::ErasedThunk>(thunk);
    node->target = target;
    __builtin_memcpy(node->member, &member, sizeof member);
    node->adjustment = adjustment;
    node->cpu = static_cast<u8>(cpuGetApicId());
    node->enabled = 1;
    list->append(node);
    return node;
}
