// The network cards' interrupt-delivery tests of the [/TEST] keys: an Intel
// gigabit card or an RTL8168 raises one interrupt in legacy (I/O APIC), MSI or MSI-X
// delivery and the boot CPU reports whether its handler saw it, then halts
// for good (the system does not boot further in this mode).
#pragma once

#include "kernel/types.h"

constexpr u32 kNicIntTestLegacy = 1;
constexpr u32 kNicIntTestMsi = 2;
constexpr u32 kNicIntTestMsix = 3;

// How long the test waits for the interrupt.
constexpr u32 kNicIntTestWaitMs = 1000;

// Returns when no card is found or the mode is none of the three; otherwise
// never.
void nicIntTestIntel(u32 mode);
void nicIntTestRtl(u32 mode);
