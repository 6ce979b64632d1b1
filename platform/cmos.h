// The RTC/CMOS ports 0x70/0x71, shared with the guests under the lock word
// /_IO `_lock`; the NMI mask bit in port 0x70 and the NMI sources of port
// 0x61; the Plug-and-Play BIOS header; quieting a 16550; and the
// parallel-port interrupt test.
#pragma once

#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "kernel/lock.h"
#include "kernel/types.h"

// ---- Ports and registers -------------------------------------------------------

constexpr u16 kCmosIndexPort = 0x70;
constexpr u16 kCmosDataPort = 0x71;
constexpr u8 kCmosIndexMask = 0x7F;
constexpr u8 kCmosNmiDisableBit = 1u << 7;

constexpr u8 kRtcLastTimeRegister = 9;  // seconds to year
constexpr u8 kRtcDay = 7;
constexpr u8 kRtcMonth = 8;
constexpr u8 kRtcYear = 9;
constexpr u8 kRtcStatusA = 0x0A;
constexpr u8 kRtcStatusB = 0x0B;
constexpr u8 kRtcCentury = 0x32;
constexpr u8 kRtcUpdateInProgress = 1u << 7;  // status A
constexpr u8 kRtcBinaryMode = 1u << 2;        // status B
constexpr u32 kRtcUpdatePolls = 220;
constexpr u32 kRtcUpdatePollUs = 10;
constexpr u8 kRtcInvalidBcd = 255;

// System control port B: the PCI SERR (bit 2) and I/O channel check (bit 3)
// NMI sources are on while their bits are clear.
constexpr u16 kNmiSourcePort = 0x61;
constexpr u8 kNmiSourceBits = (1u << 2) | (1u << 3);

// ---- The lock --------------------------------------------------------------------

constexpr const char* kCmosLockPath = "/_IO";
constexpr const char* kCmosLockKey = "_lock";
constexpr u16 kCmosLockBudget = 1000;
constexpr u32 kCmosAccessFactor = 20000;  // rounds of 10 ns per budget unit
constexpr u32 kCmosNmiFactor = 1;         // rounds of 1 us per budget unit

// One taking of the lock word: the value stored is owner | 1000 << 16; a
// holder that keeps it past factor x its budget rounds of `backOff` is taken
// over. Returns kLockTaken or kLockTakenOver.
s32 cmosLockAcquire(volatile u32* word, u16 owner, u32 factor, void (*backOff)());
// Frees the word. A word found taken over (not naming the owner any more) is
// left to its new holder; the first such release is logged.
void cmosLockRelease(volatile u32* word, u16 owner);

// Writes the free word to /_IO `_lock`, creating it; 0 or the registry's error.
u32 cmosReserveLock();

// ---- CMOS and RTC -------------------------------------------------------------------

// The owner id is the caller's local APIC id (or a guest's, for requests made
// on its behalf). Without the lock word the access goes on unlocked.
void cmosAccess(u8 reg, bool write, u16 owner, u8* value);
u8 cmosRead(u8 reg, u16 owner);
void cmosWrite(u8 reg, u16 owner, u8 value);

struct rtcDate {
    u16 year;  // century x 100 + year
    u32 month;
    u8 day;
};

// Reads a register with interrupts off, waiting for the end of an update for
// the time, date and century registers. 0, or error 35 when the update flag
// stayed set (the register is read anyway).
u32 rtcReadRegister(u8 reg, u16 owner, u8* value);
// Invalid BCD bytes count as 255.
void rtcReadDate(rtcDate* date);

// ---- NMIs ------------------------------------------------------------------------------

void nmiEnable();
void nmiDisable();
// Writes the NMI state into bit 7 of port 0x70 under the lock.
void nmiApplyMask(u16 owner);
bool nmiIsEnabled();
void nmiSourcesEnable();
void nmiSourcesDisable();

// ---- Firmware and legacy ports ------------------------------------------------------------

constexpr u32 kPnpSignature = 0x506E5024;  // "$PnP"
constexpr u32 kPnpLengthOffset = 5;
// 0 when the candidate is a valid header (BiosCheckRoutine convention).
u32 pnpHeaderCheck(u64 candidate);
// The $PnP installation structure, found once; 0 when there is none.
u64 pnpFindBios();

constexpr u16 kComInterruptEnable = 1;
constexpr u16 kComInterruptId = 2;
constexpr u16 kComLineStatus = 5;
constexpr u16 kComModemStatus = 6;
constexpr u8 kComNoInterruptPending = 1u << 0;
constexpr u32 kComProbeReads = 7;
void comProbeInterrupt(u16 ioBase);
// The IRQ resource of the COM port ACPI reports on gsi, its UART quieted
// first; none when ACPI lists no COM port there.
IoApicIrqResource comPortIrqResource(u32 gsi);

constexpr u16 kLptLegacyBase = 0x378;
constexpr u32 kLptLegacyIrq = 7;
constexpr u16 kLptStatus = 1;
constexpr u16 kLptControl = 2;
constexpr u8 kLptControlIrqEnable = 1u << 4;
constexpr u8 kLptStatusAck = 1u << 6;
constexpr u32 kLptStatusSettleReads = 15;
constexpr u32 kLptAckPolls = 100000;  // a card that never acknowledges ends the wait
constexpr u16 kLptCardVendor = 0x9710;

u8 lptReadControl(u16 ioBase);
// The I/O base of the first parallel-port test card, 0 when none.
u16 lptFindTestCard();
HandlerResult lptTestInterrupt(InterruptFrame* frame, u32 ioBase);
// Takes the machine over for the parallel-port interrupt test; never returns.
[[noreturn]] void lptIrqTest();

// Host tests: no lock word kept, NMIs disabled, no $PnP header found.
void cmosReset();
