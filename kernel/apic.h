// The calling CPU's local APIC, reached through its memory-mapped (xAPIC)
// registers at the default base. Only what the interrupt entry paths need:
// everything answers "nothing there" until the APIC has been enabled.
#pragma once

#include "kernel/types.h"

constexpr u64 kApicDefaultBase = 0xFEE00000;
constexpr u32 kApicRegIsr = 0x100;  // eight words, vector v in word v/32, bit v%32
constexpr u32 kApicRegEoi = 0x0B0;
constexpr u32 kApicRegLvtTimer = 0x320;
constexpr u32 kApicRegLvtLint1 = 0x360;
constexpr u32 kApicIsrWords = 8;
constexpr u32 kApicIsrStride = 0x10;

constexpr u32 kApicLvtMasked = 1u << 16;
constexpr u32 kApicLvtVectorMask = 0xFF;
constexpr u32 kApicLvtDeliveryMask = 7u << 8;
constexpr u32 kApicLvtDeliveryNmi = 4u << 8;

// Set by the local APIC set-up once the registers answer.
bool apicIsEnabled();
void apicSetEnabled(bool enabled);

void apicEoi();
bool apicAnyInService();
// LINT1 as an unmasked NMI source (enable) or masked; answers whether it
// was unmasked before.
u32 apicSetLint1Nmi(bool enable);
// Vector of the LVT timer entry, written only when it differs.
void apicSetTimerVector(u8 vector);
// Periodic local APIC timer; -1 while its frequency is unknown.
s32 apicStartPeriodic(u32 rateHz);
