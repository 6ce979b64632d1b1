// The sizes every module spells one way: the 4 GB end of the 32-bit physical
// space and the x86 page sizes.
#pragma once

#include "kernel/types.h"

constexpr u64 k4GiB = 0x100000000ull;
constexpr u64 kPageSize4K = 0x1000;
constexpr u64 kPageSize2M = 0x200000;
constexpr u64 kPageSize1G = 0x40000000;
