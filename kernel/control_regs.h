// Control-register bits, named once beside the hardware seam that reads and
// writes the registers.
#pragma once

#include "kernel/types.h"

// Control-register bits.
constexpr u32 kCr0Ne = 1u << 5;
constexpr u32 kCr0Pg = 1u << 31;
constexpr u32 kCr0Ts = 1u << 3;
constexpr u32 kCr0Wp = 1u << 16;
constexpr u32 kCr0PagingOn = kCr0Pg | kCr0Wp;
constexpr u32 kCr0ResetMask = 0x1FFEFFF1u;  // clears MP, EM, TS, WP, NW, CD, PG
constexpr u32 kCr3Pwt = 1u << 3;
constexpr u32 kCr4Pse = 1u << 4;
constexpr u32 kCr4Pae = 1u << 5;
constexpr u32 kCr4Mce = 1u << 6;
constexpr u32 kCr4Osfxsr = 1u << 9;
constexpr u32 kCr4Vmxe = 1u << 13;
constexpr u32 kCr4Pcide = 1u << 17;
