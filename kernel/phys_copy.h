// Copying to or from physical memory in string moves: dwords once the
// physical side is aligned, bytes for the rest. The asm keeps every access
// the compiler would otherwise be free to drop or merge, as the volatile
// byte loop it replaces did, at word speed.
#pragma once

#include "kernel/types.h"

inline void hwCopyPhysBytes(volatile const u8* src, volatile u8* dst, u32 length, bool alignDestination) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(alignDestination ? dst : src);
    u32 head = static_cast<u32>((0u - at) & 3);
    if (head > length) head = length;
    u32 words = (length - head) >> 2;
    u32 tail = (length - head) & 3;
    asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(head) : : "memory");
    asm volatile("rep movsl" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(tail) : : "memory");
}
