// The length of one x86 instruction from its bytes alone, without running
// it: legacy prefixes, REX in 64-bit code, the one-, two- and three-byte
// opcode maps with their ModR/M, SIB, displacement and immediate forms.
// What a monitor needs to step over an instruction it does not perform
// when the processor names no next instruction.
#pragma once

#include "emu/emu_prefix.h"
#include "kernel/types.h"

// The most bytes one instruction may have; a longer one raises #GP.
constexpr u32 kEmuMaxInstructionBytes = 15;

// The length of the instruction at the start of bytes (count of them) in
// code of codeBytes (2: 16-bit, 4: 32-bit, 8: 64-bit); 0 when the bytes do
// not hold a whole valid instruction of at most 15 bytes, or when it is a
// VEX, EVEX or XOP form.
u32 emuInstructionLength(const u8* bytes, u32 count, u32 codeBytes);
