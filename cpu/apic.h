// The calling CPU's local APIC: memory-mapped (xAPIC) or MSR (x2APIC)
// access, the identity of the calling CPU, detection and set-up on the boot
// CPU, the local vector table, end of interrupt, the timer primitives and
// the interrupt command register. Every CPU's APIC is programmed the same
// way; the shared state is written on the boot CPU before the others run.
#pragma once

#include "kernel/error.h"
#include "kernel/types.h"

struct InterruptFrame;  // cpu/descriptors.h

// ---- registers ----

constexpr u64 kApicDefaultBase = 0xFEE00000;

// Offsets in the xAPIC page; in x2APIC mode offset r is MSR 0x800 + r/16.
constexpr u32 kApicRegId = 0x020;  // id in bits 24-31 (x2APIC: the whole MSR)
constexpr u32 kApicRegVersion = 0x030;
constexpr u32 kApicRegTpr = 0x080;
constexpr u32 kApicRegEoi = 0x0B0;
constexpr u32 kApicRegSpurious = 0x0F0;
constexpr u32 kApicRegIsr = 0x100;  // eight words, vector v in word v/32, bit v%32
constexpr u32 kApicRegIrr = 0x200;  // as the ISR
constexpr u32 kApicRegEsr = 0x280;
constexpr u32 kApicRegIcrLow = 0x300;
constexpr u32 kApicRegIcrHigh = 0x310;
constexpr u32 kApicRegLvtTimer = 0x320;  // LVT entry n at 0x320 + 0x10 n
constexpr u32 kApicRegLvtThermal = 0x330;
constexpr u32 kApicRegLvtPerformance = 0x340;
constexpr u32 kApicRegLvtLint0 = 0x350;
constexpr u32 kApicRegLvtLint1 = 0x360;
constexpr u32 kApicRegLvtError = 0x370;
constexpr u32 kApicRegTimerInitialCount = 0x380;
constexpr u32 kApicRegTimerCurrentCount = 0x390;
constexpr u32 kApicRegTimerDivide = 0x3E0;
constexpr u32 kApicIsrWords = 8;
constexpr u32 kApicIsrStride = 0x10;
constexpr u32 kApicRegisterStride = 0x10;

constexpr u32 kApicIdShift = 24;
constexpr u32 kApicVersionMaxLvtShift = 16;

// x2APIC: registers as MSRs; the command register is one 64-bit MSR with
// the destination in its high half.
constexpr u32 kMsrX2apicFirst = 0x800;
constexpr u32 kMsrX2apicIcr = 0x830;
constexpr u32 x2apicMsrOf(u32 offset) { return kMsrX2apicFirst + offset / kApicRegisterStride; }
static_assert(x2apicMsrOf(kApicRegId) == 0x802 && x2apicMsrOf(kApicRegEoi) == 0x80B &&
                  x2apicMsrOf(kApicRegIcrLow) == kMsrX2apicIcr && x2apicMsrOf(kApicRegLvtError) == 0x837,
              "x2APIC register numbers");

// IA32_APIC_BASE (kernel/msr.h: kMsrApicBase).
constexpr u64 kApicBaseBsp = 1ull << 8;
constexpr u64 kApicBaseX2apic = 1ull << 10;
constexpr u64 kApicBaseEnable = 1ull << 11;
constexpr u64 kApicBaseAddressMask = 0xFFFFF000ull;  // bits 12-31

// CPUID leaf 1.
constexpr u32 kCpuid1EdxMsr = 1u << 5;
constexpr u32 kCpuid1EdxApic = 1u << 9;
constexpr u32 kCpuid1FamilyShift = 8;
constexpr u32 kCpuid1FamilyMask = 0xF;
constexpr u32 kApicMsrBaseFamily = 6;

// Spurious-interrupt vector register.
constexpr u32 kApicSpuriousEnable = 1u << 8;
constexpr u32 kApicSpuriousVectorMask = 0xFF;
constexpr u8 kApicSpuriousVector = 63;
constexpr u8 kApicDisabledSpuriousVector = 0xFF;

// LVT entries.
constexpr u32 kApicLvtMaxEntries = 6;
constexpr u32 kApicLvtTimerIndex = 0;
constexpr u32 kApicLvtThermalIndex = 1;
constexpr u32 kApicLvtPerformanceIndex = 2;
constexpr u32 kApicLvtLint0Index = 3;
constexpr u32 kApicLvtLint1Index = 4;
constexpr u32 kApicLvtErrorIndex = 5;
constexpr u8 kApicLvtFirstVector = 48;  // entry n uses vector 48 + n
constexpr u8 kApicErrorVector = kApicLvtFirstVector + kApicLvtErrorIndex;

constexpr u32 kApicLvtMasked = 1u << 16;
constexpr u32 kApicLvtVectorMask = 0xFF;
constexpr u32 kApicLvtDeliveryMask = 7u << 8;
constexpr u32 kApicLvtDeliveryFixed = 0u << 8;
constexpr u32 kApicLvtDeliveryNmi = 4u << 8;
constexpr u32 kApicLvtDeliveryExtInt = 7u << 8;

// LVT timer mode, bits 17-18.
constexpr u32 kApicLvtTimerModeShift = 17;
constexpr u32 kApicLvtTimerModeMask = 3u << kApicLvtTimerModeShift;
constexpr u32 kApicTimerOneShot = 0;
constexpr u32 kApicTimerPeriodic = 1;
constexpr u32 kApicTimerTscDeadline = 2;
constexpr u32 kApicTimerDivideBy1 = 0xB;
constexpr u32 kApicTimerDivideMask = 0xF;

// TSC-deadline timer: CPUID leaf 1 ECX bit 24, armed through IA32_TSC_DEADLINE
// (0 disarms).
constexpr u32 kCpuid1EcxTscDeadline = 1u << 24;
constexpr u32 kMsrTscDeadline = 0x6E0;

// Interrupt command words: physical destination, edge, level assert.
constexpr u32 kApicIcrDeliveryStatus = 1u << 12;
constexpr u32 kApicIcrFixed = 0x4000;
constexpr u32 kApicIcrInit = 0x4500;
constexpr u32 kApicIcrStartup = 0x4600;
constexpr u32 kApicIcrAllButSelf = 3u << 18;
constexpr u32 kApicIcrVectorMask = 0xFF;
constexpr u32 kApicIcrStartPageShift = 12;
static_assert((kApicIcrInit | kApicIcrAllButSelf) == 0xC4500 && (kApicIcrStartup | kApicIcrAllButSelf) == 0xC4600,
              "shorthand command words");
// Polls of the xAPIC delivery status, 1 us apart, before a command is given
// up: delivery takes well under a microsecond on working hardware.
constexpr u32 kApicIcrWaitPolls = 10000;

// CPUs whose own LVT entries are kept (local APIC ids 0-255).
constexpr u32 kApicSavedCpus = 256;

// Ends the ISR drain after this many ends of interrupt.
constexpr u32 kApicDrainLimit = 100;

// Error codes and their details.
constexpr u32 kErrApicMissing = 36;
constexpr u32 kErrApicInit = 37;

// ---- identity and access ----

// Set by the local APIC set-up once the registers answer; until then the
// entry paths' end of interrupt and ISR test do nothing.
bool apicIsEnabled();
void apicSetEnabled(bool enabled);

// The calling CPU's local APIC id; the reader behind cpuGetApicId once
// apicInit has run.
u32 apicReadId();
u8 apicGetBootCpuId();
bool apicIsX2apicMode();
// The register page (by the register-base routine); apicGetMmioBase is 0 in
// x2APIC mode.
u32 apicGetRegisterBase();
u32 apicGetMmioBase();
// Replaces the register-base routine; null restores the default (the
// recorded base).
void apicSetRegisterBaseRoutine(u32 (*routine)());
u8 apicGetLvtCount();
u32 apicGetErrorCount();

// Enters a register window's page into the memory map as a hypervisor
// range (a page already entered is left as it is).
u32 apicMarkHypervisorRange(u32 base, u32 size);

// Raw register access by xAPIC offset, in whichever mode is current.
u32 apicReadRegister(u32 offset);
void apicWriteRegister(u32 offset, u32 value);

// ---- set-up ----

// Once; later calls answer 0, or error 36 detail 8 after a failed first one.
u32 apicDetect();
// Boot CPU only: 0 or error 37.
u32 apicInit();
// On a CPU's start path: brings its APIC into the mode the boot CPU runs.
u32 apicLeaveX2apic(u32 cpuId);

// ---- priority and acknowledge ----

u32 apicReadTpr();
void apicSetTpr(u32 value);
void apicClearTpr();
void apicEoi();
bool apicAnyInService();
void apicDrainIsr();
// Highest vector 32-255 set, 0 when none.
u8 apicHighestIsr();
u8 apicHighestIrr();
void apicSetSpuriousVector(u8 vector);
void apicSoftwareEnable();
void apicSoftwareDisable();

// ---- local vector table ----

bool apicLvtExists(u32 n);
// Masks (unmask false) or unmasks entry n; whether it had been unmasked,
// false for a missing entry.
bool apicLvtSetMask(u32 n, bool unmask);
// LINT pin 0 or 1.
bool apicMaskLint(u32 pin);
bool apicUnmaskLint(u32 pin);
bool apicLint1Nmi();
bool apicLint1Mask();
bool apicLint0Mask();
bool apicLint0ExtInt();
// LINT1 as an unmasked NMI source (enable) or masked; answers whether it
// was unmasked before.
u32 apicSetLint1Nmi(bool enable);
u32 apicLvtInit();
void apicLvtMaskAll();
// The calling CPU's LVT entries as its first set-up found them (nothing
// before it ran there).
void apicRestoreSavedLvt();
// Entry n as CPU cpu's first set-up found it, 0 before it ran (tests).
u32 apicSavedLvt(u32 cpu, u32 n);
// Every I/O APIC pin, then every LVT entry.
void apicMaskAll();
// Vector-record operations of vectors 48-53 (entry vector - 48).
u32 apicLvtDisableOp(u8 vector, u8 cpu, void* object, u32 irq);
u32 apicLvtEnableOp(u8 vector, u8 cpu, u32 destination, void* object, u32 irq);
// The chain routine of vector 53.
u32 apicErrorHandler(InterruptFrame* frame, u32 argument);

// ---- timer ----

// Local APIC timer base frequency in kHz, 0 until it has been measured.
u32 apicGetTimerFrequency();
void apicSetTimerFrequency(u32 kHz);
u32 apicGetTimerCurrentCount();
u32 apicGetTimerInitialCount();
// Timer initial count (0 stops a one-shot timer) and divide code (bits 0-3).
void apicSetTimerCount(u32 count);
void apicWriteTimerDivide(u32 code);
// Writes mode, mask and vector of the LVT timer entry and keeps its other bits.
void apicSetTimerLvt(u32 mode, bool mask, u8 vector);
// Divide by 1, then the LVT timer in that mode on the timer vector, unmasked.
void apicSetTimerMode(u32 mode);
void apicTimerPeriodic();
// Vector of the LVT timer entry, written only when it differs.
void apicSetTimerVector(u8 vector);
// Periodic timer at rateHz on the timer vector: 0 or error 76.
s32 apicStartPeriodic(u32 rateHz);
// The timer entry masked in one-shot mode with a zero count: nothing armed.
void apicStopTimer();
// Before the calling CPU goes to an OS: the timer stopped, every LVT entry
// masked, the requests already latched taken through the hypervisor's
// vectors with interrupts briefly on, and the in-service bits ended.
// Answers how many interrupt windows it opened.
u32 apicQuiesce();

// ---- inter-processor interrupts ----

// 0, or error 37 when an xAPIC command stays undelivered.
u32 apicWriteIcr(u32 command, u32 destination);
u32 apicSendIpi(u32 apicId, u8 vector);
u32 apicSendInit(u32 apicId);
u32 apicSendInitAll();
u32 apicSendSipi(u32 apicId, u32 startAddress);
u32 apicSendSipiAll(u32 startAddress);

// Back to the state at load (host tests).
void apicResetState();
