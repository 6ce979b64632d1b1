// Class allocation locks: two classes of small shared objects (the core
// runner's state nodes and the state transitions) are allocated and freed
// under a class-wide guard-kind lock, created on first use.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

enum class AllocClass : u32 { CoreState = 0, Transition = 1 };
constexpr u32 kAllocClasses = 2;

class AllocLock : public KitObject {
public:
    volatile u32 word = 0;
};

// Creation of a class's lock: under its kernel-style creation word, with a
// budget of 0xFFF0 waits of 10 ns times 0xFFF0.
constexpr u16 kAllocCreationBudget = 0xFFF0;
constexpr u32 kAllocCreationMultiplier = 0xFFF0;

// The class's lock, created by the first caller; error 2 and the fatal stop
// when it cannot be allocated.
AllocLock* allocLockGet(AllocClass cls);
// A block of size bytes under the class's lock; null when the heap has none.
void* allocLockedAlloc(AllocClass cls, u32 size);
void allocLockedFree(AllocClass cls, void* block);
