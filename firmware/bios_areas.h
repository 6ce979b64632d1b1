// The BIOS data area and the areas below 1 MB where the firmware leaves its
// tables (MP, SMBIOS, PIRQ, BIOS32, PnP): the signature search through them.
// It only reads memory, so it serves machines with or without a callable BIOS.
#pragma once

#include "kernel/types.h"

constexpr u64 kBiosDataArea = 0x400;
constexpr u32 kBiosDataAreaSize = 256;
constexpr u32 kBdaEbdaSegment = 0x0E;  // offset in the data area
constexpr u64 kBiosRomLow = 0xE0000;
constexpr u64 kBiosFirstMbEnd = 0x100000;

// Checks a candidate at a 16-byte boundary: 0 accepts it.
using BiosCheckRoutine = u32 (*)(u64 candidate);
// The first accepted signature in the EBDA's first KB, the last KB of base
// memory, the ROM area and then all of the first MB; 0 (error 43) when none.
u64 biosSearchSignature(u32 signature, BiosCheckRoutine check);
