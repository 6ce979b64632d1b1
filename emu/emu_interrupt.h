// Interrupts into the guest and the CS load of far transfers. The run loop
// reaches delivery through the exec hooks (event 3 and guest exceptions);
// the virtual CPUs signal pending external interrupts here.
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/types.h"

// Loads CS with selector for a far transfer or a delivery: by the mode in
// force, or, when CR0.PE no longer matches the mode, through the run
// loop's mode check (event 6). Queues event 2.
void emuLoadCs(EmuCpu* cpu, u16 selector);

// Delivers vector through the vector table (real mode) or the IDT
// (protected mode); 1 when delivered.
u32 emuDeliverInterrupt(EmuCpu* cpu, u32 vector);
// Through the vector table whatever the mode, CS becoming a real-mode
// segment (the BIOS handlers a virtual-8086 monitor runs); 1 when
// delivered.
u32 emuDeliverRealModeInterrupt(EmuCpu* cpu, u32 vector);
// STI that set IF, MOV SS and POP SS: external interrupts wait until the
// next instruction has run.
void emuOpenInterruptShadow(EmuCpu* cpu);
// Event 3: the oldest queued interrupt, then, while intPending is set and
// IF is 1, the vectors the interrupt controller hands out. The result of
// the last delivery, 0 when none.
u32 emuDeliverPending(EmuCpu* cpu);
// Marks an external interrupt as pending and delivers what can be.
void emuSignalInterrupt(EmuCpu* cpu);

// The exec-hook entries.
void emuDeliverPendingHook(EmuCpu* cpu);
void emuRaiseExceptionHook(EmuCpu* cpu, u32 vector, u32 errorCode, bool hasErrorCode);
