// The steps the run loop takes around each instruction, shared by the run
// loop and the instruction layer's batches so both count, move IP and
// close interrupt shadows alike.
#pragma once

#include "emu/emu_cpu.h"
#include "emu/guest_access.h"
#include "kernel/types.h"

// One instruction as the run loop takes it: IP moves past the bytes it
// consumed unless it faulted, it counts, and the instruction that closed an
// interrupt shadow asks for delivery (event 3).
template <typename Execute>
inline void emuStepInstruction(EmuCpu* cpu, Execute execute) {
    emuFetchBeginInsn(cpu);
    cpu->insnFaulted = 0;
    execute(cpu);
    // A faulting instruction leaves IP on itself.
    if (cpu->insnFaulted == 0) {
        cpu->setIp32(static_cast<u32>(cpu->rip()) + emuFetchConsumed(cpu));
    }
    ++cpu->insnCount;
    // The instruction in an interrupt shadow has run: deliver now.
    if (cpu->deliveryDeferred != 0) {
        cpu->deliveryDeferred = 0;
        emuQueueEvent(cpu, kEmuEvDeliverPending);
    }
}

// Up to count instructions, fewer once an event is queued; how many ran.
template <typename Execute>
inline u32 emuStepBatch(EmuCpu* cpu, u32 count, Execute execute) {
    u32 done = 0;
    while (done != count && emuEventRingEmpty(&cpu->eventRing)) {
        emuStepInstruction(cpu, execute);
        ++done;
    }
    return done;
}
