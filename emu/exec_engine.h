// The run interface every virtual CPU, the virtual-8086 monitor and the
// emulator implement. Engines are run only through execEngineRun, which
// links the engine in front of its CPU state's running engine for the run,
// so that engines nest (the emulator runs inside a virtual CPU's exit).
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/kit/kit_object.h"
#include "kernel/types.h"

// What the base engine's run answers: it cannot run anything.
constexpr u32 kEngineCannotRun = 13;

class ExecEngine : public KitObject {
public:
    explicit ExecEngine(EmuCpu* cpu) : cpu_(cpu) {}
    ~ExecEngine() override = default;

    // Virtual operations in this order after the two destructors.
    virtual void notify() {}
    // Runs up to budget instructions or events; the result is an event code
    // of the emulated CPU.
    virtual u32 run(u64 budget);
    // Around a switch to another OS's context in the middle of a run (an
    // exit handler that works in another machine's address space): the
    // engine gives up and takes back what the switch cannot keep, such as
    // VMX operation, which holds CR0.PG at 1.
    virtual void leaveHardware() {}
    virtual void reenterHardware() {}

    EmuCpu* cpu() const { return cpu_; }
    // The engine that ran on the same CPU state when this one was linked in.
    ExecEngine* previous() const { return previous_; }

private:
    friend u32 execEngineRun(ExecEngine* engine, u64 budget);

    EmuCpu* cpu_;
    ExecEngine* previous_ = nullptr;
};

u32 execEngineRun(ExecEngine* engine, u64 budget);
