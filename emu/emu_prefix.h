// The x86 instruction prefixes, for the emulator's decoder and for the
// routines that only size or skip an instruction.
#pragma once

#include "kernel/types.h"

// The legacy prefixes: segment overrides, operand and address size, LOCK,
// REPNE and REP.
constexpr bool emuIsLegacyPrefix(u8 b) {
    switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3: return true;
    default: return false;
    }
}
// A prefix of code of that kind: in 64-bit code REX (0x40-0x4F) too.
constexpr u8 kEmuRexMask = 0xF0;
constexpr u8 kEmuRex = 0x40;
constexpr bool emuIsPrefix(u8 b, bool longCode) {
    return emuIsLegacyPrefix(b) || (longCode && (b & kEmuRexMask) == kEmuRex);
}
