// The instruction layer of the emulator: decoding with prefixes and the
// opcode map, as the hooks the run loop calls. The default operand and
// address size come from CS's D/B flag (32-bit code enters through
// execute32, 16-bit code through execute16); the 66 and 67 prefixes switch
// to the other size for one instruction.
#pragma once

#include "emu/emu_cpu.h"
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

// Decode and execute one instruction of 32-bit or 16-bit code.
void emuExecute32(EmuCpu* cpu);
void emuExecute16(EmuCpu* cpu);

// The hooks with execution, delivery of pending interrupts and guest
// exceptions filled (the CS reload at a mode change keeps its stub).
const EmuExecHooks* emuInstructionHooks();
