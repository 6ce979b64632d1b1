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
constexpr u32 kApicRegTimerInitialCount = 0x380;
constexpr u32 kApicRegTimerDivide = 0x3E0;
constexpr u32 kApicIsrWords = 8;
constexpr u32 kApicIsrStride = 0x10;

constexpr u32 kApicLvtMasked = 1u << 16;
constexpr u32 kApicLvtVectorMask = 0xFF;
constexpr u32 kApicLvtDeliveryMask = 7u << 8;
constexpr u32 kApicLvtDeliveryNmi = 4u << 8;

// LVT timer mode, bits 17-18.
constexpr u32 kApicLvtTimerModeShift = 17;
constexpr u32 kApicLvtTimerModeMask = 3u << kApicLvtTimerModeShift;
constexpr u32 kApicTimerOneShot = 0;
constexpr u32 kApicTimerPeriodic = 1;
constexpr u32 kApicTimerTscDeadline = 2;
constexpr u32 kApicTimerDivideBy1 = 0xB;

// TSC-deadline timer: CPUID leaf 1 ECX bit 24, armed through IA32_TSC_DEADLINE
// (0 disarms).
constexpr u32 kCpuid1EcxTscDeadline = 1u << 24;
constexpr u32 kMsrTscDeadline = 0x6E0;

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
// Local APIC timer base frequency in kHz, 0 until it has been measured.
u32 apicGetTimerFrequency();
void apicSetTimerFrequency(u32 kHz);
// Timer initial count (0 stops a one-shot timer) and divide code (bits 0-3).
void apicSetTimerCount(u32 count);
void apicWriteTimerDivide(u32 code);
// Writes mode, mask and vector of the LVT timer entry and keeps its other bits.
void apicSetTimerLvt(u32 mode, bool mask, u8 vector);
// Divide by 1, then the LVT timer in that mode on the timer vector, unmasked.
void apicSetTimerMode(u32 mode);
// Periodic local APIC timer; -1 while its frequency is unknown.
s32 apicStartPeriodic(u32 rateHz);
