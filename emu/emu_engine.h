// The emulator as an execution engine: runs guest instructions on an
// EmuCpu for a bounded number of instructions and a bounded time, and
// between instructions drains the CPU's event ring.
#pragma once

#include "emu/emu_cpu.h"
#include "emu/exec_engine.h"
#include "kernel/types.h"

class EmuEngine : public ExecEngine {
public:
    explicit EmuEngine(EmuCpu* cpu) : ExecEngine(cpu) {}
    ~EmuEngine() override = default;

    // The code of the last event taken (0 for events 1 and 2 and when none
    // was taken).
    u32 run(u64 budget) override;

    // TSC ticks a run may last; 0 leaves only the instruction budget.
    u64 timeLimitTicks = 0;

    // An access the VM could not resolve while this engine runs on the
    // CPU: the guest touched what it does not have, so its OS stops.
    void unresolvedAccess(u64 address, u32 size);
};

// The run loop behind EmuEngine::run.
u32 emuRunLoop(EmuEngine* engine, u64 budget);

// A control transfer of the current instruction: IP becomes ip (the bytes
// consumed no longer count) and the batch ends with event 1.
void emuJump(EmuCpu* cpu, u64 ip);
