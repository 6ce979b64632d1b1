// The emulated CPU state: the register block the world switch and the
// emulator share, and the engine that is running on it now. The emulator
// adds the rest of its state here.
#pragma once

#include "emu/guest_regs.h"
#include "kernel/types.h"

class ExecEngine;

struct EmuCpu {
    GuestRegs regs = {};
    // Innermost engine of the runs in progress, null when none runs.
    ExecEngine* currentEngine = nullptr;
};
