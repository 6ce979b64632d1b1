// Copying to or filling physical memory in string moves: dwords once the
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

// Filling physical memory: dwords of the repeated byte once the destination
// is aligned, eight to a step, bytes for the rest. A plain store loop rather
// than a string store: an emulator runs each repetition of a string
// instruction on its own, a block of stores in one go.
inline void hwFillPhysBytes(volatile u8* dst, u8 value, u32 length) {
    u32 head = static_cast<u32>((0u - reinterpret_cast<uintptr_t>(dst)) & 3);
    if (head > length) head = length;
    for (u32 i = 0; i < head; ++i) dst[i] = value;
    dst += head;
    length -= head;
    const u32 pattern = 0x01010101u * value;
    volatile u32* words = reinterpret_cast<volatile u32*>(dst);
    u32 count = length >> 2;
    for (; count >= 8; count -= 8, words += 8) {
        words[0] = pattern;
        words[1] = pattern;
        words[2] = pattern;
        words[3] = pattern;
        words[4] = pattern;
        words[5] = pattern;
        words[6] = pattern;
        words[7] = pattern;
    }
    for (; count > 0; --count) *words++ = pattern;
    dst = reinterpret_cast<volatile u8*>(words);
    for (u32 i = 0; i < (length & 3); ++i) dst[i] = value;
}
