// Machine reset.
#pragma once

#include "kernel/types.h"

constexpr u16 kKbcCommandPort = 0x64;
constexpr u8 kKbcPulseReset = 0xFE;
constexpr u16 kResetControlPort = 0xCF9;
constexpr u8 kResetValueDefault = 0x06;
constexpr u8 kResetValuePowerCycle = 0x0E;

// Resets the PC; with pause set it first waits five seconds so that the
// messages on the screen can be read.
[[noreturn]] void sysReset(bool pause);
void sysPowerCycleOnReboot();
