// The run interface and its nesting link.
#include "emu/exec_engine.h"

u32 ExecEngine::run(u64) { return kEngineCannotRun; }

u32 execEngineRun(ExecEngine* engine, u64 budget) {
    EmuCpu* cpu = engine->cpu_;
    // An engine has one previous_ slot, so it must not be run again while its own run is going.
    engine->previous_ = cpu->currentEngine;
    cpu->currentEngine = engine;
    const u32 result = engine->run(budget);
    cpu->currentEngine = engine->previous_;
    engine->previous_ = nullptr;
    return result;
}
