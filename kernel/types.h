// Fixed-width types used throughout the hypervisor. The compiler's freestanding
// headers provide them both in the kernel and in host builds.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

// The kernel is a 32-bit image; host tests are built -m32 so that every
// byte-exact structure has the same layout in both.
static_assert(sizeof(void*) == 4, "Quorvane is built for 32-bit x86 (-m32)");
static_assert(sizeof(long) == 4, "long must be 32 bits");
