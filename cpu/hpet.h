// The high-precision event timer: found through the ACPI HPET table (or at
// its usual place), reset, started and measured, and given to one operating
// system, which then owns its free interrupt lines among IRQs 16-31.
#pragma once

#include "kernel/types.h"

constexpr u32 kHpetDefaultBase = 0xFED00000;
// The register block is 1 KB and must lie below 4 GB.
constexpr u32 kHpetBlockSize = 0x400;

// General registers.
constexpr u32 kHpetRegCapabilities = 0x00;  // revision, comparator count - 1, vendor
constexpr u32 kHpetRegPeriod = 0x04;        // counter period in femtoseconds
constexpr u32 kHpetRegConfig = 0x10;
constexpr u32 kHpetRegStatus = 0x20;  // write 1 to clear
constexpr u32 kHpetRegCounterLow = 0xF0;
constexpr u32 kHpetRegCounterHigh = 0xF4;

// Comparator n at 0x100 + 0x20 n.
constexpr u32 kHpetTimerBase = 0x100;
constexpr u32 kHpetTimerStride = 0x20;
constexpr u32 kHpetTimerConfig = 0x00;
constexpr u32 kHpetTimerRoute = 0x04;  // high half of the configuration: bit i = IRQ i usable
constexpr u32 kHpetTimerComparator = 0x08;
constexpr u32 kHpetTimerFsbRoute = 0x10;

constexpr u32 kHpetCapRevisionMask = 0xFF;
constexpr u32 kHpetCapTimersShift = 8;
constexpr u32 kHpetCapTimersMask = 0x1F;
constexpr u32 kHpetCapVendorShift = 16;
constexpr u32 kHpetConfigEnable = 1u << 0;

constexpr u32 kHpetVendorIntel = 0x8086;
constexpr u32 kHpetVendorAmd = 0x1022;
constexpr u32 kHpetVendorVia = 0x1106;

constexpr u32 kHpetMaxTimers = 32;
constexpr u32 kHpetIrqFirst = 16;
constexpr u32 kHpetIrqLast = 31;
constexpr u32 kHpetMeasureRounds = 30;
constexpr u8 kHpetNoOwner = 255;
constexpr u64 kHpetCounterUnreadable = ~0ull;

// Finds, checks, resets, starts and measures the HPET; writes /TIMER
// `_HPET_base` (0 without a usable HPET).
void hpetInit();
// Gives the HPET to the OS that /TIMER `HPET` names, when that OS exists.
void hpetAssignFromConfig();
// Gives the HPET to the OS whose boot CPU has local APIC id osKey: every free
// IRQ 16-31 a comparator can route to becomes the OS's, marked used through
// markPinUsed (GSI, ISA IRQ) when given, and is published as /_CORE/xx
// `_HPET_irq_nn`.
void hpetAssignToOs(u8 osKey, const char* osName, void (*markPinUsed)(u32 gsi, u32 isaIrq));
// When that OS owns the HPET, all comparators are reset.
void hpetReleaseIrq(u8 bootApicId);

// The main counter, all ones when its halves could not be read consistently;
// the low half alone.
u64 hpetReadCounter();
u32 hpetReadCounterLow();
// The decision behind hpetReadCounter for the reads high, low, high.
u64 hpetCounterFromHalves(u32 high1, u32 low, u32 high2);

void hpetResetComparators();
void hpetEnableCounter();
void hpetPrintIrqs();

u32 hpetGetRegisters();  // register base, 0 without HPET
u32 hpetGetTimerCount();
u64 hpetGetWriteCost();
u64 hpetGetReadCost();
const u8* hpetGetOwnerTable();  // 32 bytes

// Host tests: no HPET, no owner.
void hpetResetState();
