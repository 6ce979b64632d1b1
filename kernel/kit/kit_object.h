// The base of the kit's heap objects: a virtual destructor, so that lists and
// holders can destroy what they own, and an allocation that answers null
// instead of constructing into a failed allocation.
#pragma once

#include "kernel/klib/klib.h"
#include "kernel/types.h"

class KitObject {
public:
    KitObject() = default;
    KitObject(const KitObject&) = delete;
    KitObject& operator=(const KitObject&) = delete;
    virtual ~KitObject() = default;

    // Non-throwing: a new-expression checks the result for null and then
    // constructs nothing.
    static void* operator new(size_t size) noexcept { return malloc(size); }
    static void operator delete(void* pointer) noexcept { free(pointer); }
};

// Small traits the freestanding build has no <type_traits> for.
template <typename T>
struct KitIsVoid {
    static constexpr bool value = false;
};
template <>
struct KitIsVoid<void> {
    static constexpr bool value = true;
};
