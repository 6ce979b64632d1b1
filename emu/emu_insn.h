// The instruction layer of the emulator: decoding with prefixes and the
// opcode map, as the hooks the run loop calls. The default operand and
// address size come from CS's D/B flag (32-bit code enters through
// execute32, 16-bit code through execute16); the 66 and 67 prefixes switch
// to the other size for one instruction.
#pragma once

#include "emu/emu_cpu.h"
#include "emu/emu_prefix.h"
#include "kernel/types.h"

// Decode and execute one instruction of 32-bit or 16-bit code.
void emuExecute32(EmuCpu* cpu);
void emuExecute16(EmuCpu* cpu);

// The hooks with execution, delivery of pending interrupts and guest
// exceptions filled (the CS reload at a mode change keeps its stub).
const EmuExecHooks* emuInstructionHooks();
