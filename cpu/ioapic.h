// The I/O APICs: their list, a copy of every redirection entry, the
// programming of each interrupt line (GSI, called IRQ throughout) with
// vector, polarity, trigger mode and destination, the stuck-level test, and
// the APIC part of "Init interrupts". Every register access goes through the
// lock word /_APIC `_lock`, which the guests' control modules share.
#pragma once

#include "firmware/acpi_madt.h"
#include "kernel/types.h"

// ---- registers ----
// The index and data registers and registers 0 and 1 are named with the I/O
// APIC list in firmware/acpi_madt.h (kIoApicRegSelect, kIoApicRegWindow,
// kIoApicRegId, kIoApicRegVersion, kIoApicMaxRedirShift).

constexpr u32 kIoApicDefaultBase = 0xFEC00000;
constexpr u32 kIoApicRegEoi = 0x40;  // version 0x20 and later
constexpr u32 kIoApicWindowSize = 0x44;
constexpr u32 kIoApicRegRedirection = 0x10;  // GSI g: 0x10 + 2 (g - first GSI), then the high half
constexpr u32 kIoApicIdShift = 24;
constexpr u8 kIoApicEoiVersion = 0x20;
constexpr u32 kIoApicMaxPins = 240;

// Redirection entry, as one 64-bit word.
constexpr u64 kIoApicPinVectorMask = 0xFF;
constexpr u64 kIoApicPinDeliveryMask = 7ull << 8;  // 0 fixed
constexpr u64 kIoApicPinLogical = 1ull << 11;
constexpr u64 kIoApicPinDeliveryStatus = 1ull << 12;
constexpr u64 kIoApicPinActiveLow = 1ull << 13;
constexpr u64 kIoApicPinRemoteIrr = 1ull << 14;
constexpr u64 kIoApicPinLevel = 1ull << 15;
constexpr u64 kIoApicPinMasked = 1ull << 16;
constexpr u64 kIoApicPinReservedHigh = 0xFFull << 48;
constexpr u32 kIoApicPinDestShift = 56;
constexpr u64 kIoApicPinDestMask = 0xFFull << kIoApicPinDestShift;

constexpr u32 kIoApicHalfLow = 0;
constexpr u32 kIoApicHalfHigh = 1;

// IMCR: routes the 8259's output through the APIC.
constexpr u16 kImcrIndexPort = 0x22;
constexpr u16 kImcrDataPort = 0x23;
constexpr u8 kImcrSelect = 0x70;
constexpr u8 kImcrApic = 0x01;

// The level test's vector and its EOI budget.
constexpr u8 kIoApicTestVector = 0xFE;
constexpr u32 kIoApicTestEois = 3;

// I/O APIC lock: budget 500, one 10 us wait per try, then takeover.
constexpr u16 kIoApicLockBudget = 500;

constexpr u32 kIoApicLegacyFirst = 3;
constexpr u32 kIoApicLegacyLast = 15;
constexpr u32 kIoApicConfigGsiLimit = 100;  // /IRQ/nn is read below this GSI

constexpr u32 kErrIrqGroups = 104;

// ---- the list ----

// The list ACPI builds from the MADT: a 4-byte header (total inputs, count)
// and one 8-byte record per I/O APIC, sorted by first GSI.
using IoApicTable = IoApicList;
using IoApicEntry = IoApicListRecord;

// One record of /_APIC `_APIC_table` for the guests.
struct __attribute__((packed)) IoApicGuestRecord {
    u32 base;
    u8 pinCount;
    u8 firstGsi;
};
static_assert(sizeof(IoApicGuestRecord) == 6, "an I/O APIC guest record is 6 bytes");
static_assert(__builtin_offsetof(IoApicGuestRecord, pinCount) == 4 &&
                  __builtin_offsetof(IoApicGuestRecord, firstGsi) == 5,
              "I/O APIC guest record field offsets");

// ---- what the firmware tables say ----

// The IRQ resource of a UART that ACPI reports on an IRQ, after the probe.
enum class IoApicIrqResourceKind : u8 { None, Small, Extended, Other };
struct IoApicIrqResource {
    IoApicIrqResourceKind kind;
    u8 flags;  // the descriptor's flag byte
};

// Where the firmware's answers come from. By default the I/O APIC list, the
// overrides and the SCI are ACPI's (firmware/acpi_madt.h) and the IMCR flag
// the MP floating pointer's (firmware/mp_tables.h); the probed COM ports are
// installed from above. An absent entry answers "none".
struct IoApicFirmware {
    IoApicTable* (*ioApicList)();
    bool (*findOverride)(u32 gsi, bool* activeLow, bool* level);
    u8 (*sciIrq)();  // 255 for none
    bool (*hasImcr)();
    IoApicIrqResource (*comPortIrq)(u32 gsi);
};
// Replaces the entries that are set; null entries keep the current ones.
void ioApicSetFirmware(const IoApicFirmware& firmware);

// ---- set-up ----

// Once per boot: 0 or error 37.
u32 apicSetup();
u32 ioApicInitAll();
u32 irqUnrouteAll();
void irqRoute(u32 irq, u8 vector);
// Leaves the pin masked.
void ioApicProgramIrq(u32 gsi, u8 vector);
// 0 or error 104.
u32 irqCheckGroups();

// ---- pins ----

// enable false masks; true sets the destination when it differs and
// unmasks. Whether the pin had been unmasked.
bool ioApicEnablePin(u32 gsi, u32 cpu, u8 destination, bool enable);
bool ioApicSetDest(u32 gsi, u32 cpu, u8 destination);
void ioApicSetPinMode(u32 gsi, u32 cpu, bool activeLow, bool level);
void ioApicSetPinTrigger(u32 gsi, u32 cpu, u8 owner, bool level);
bool ioApicIsPinLevel(u32 gsi);
void ioApicMaskAllPins();
void ioApicMarkPinUsed(u32 gsi, u32 isaIrq);
bool ioApicIsPinUsed(u32 gsi);
bool ioApicIsLegacyUsed(u32 isaIrq);
// The copy of a pin's redirection entry (0 for an unknown GSI).
u64 ioApicGetPin(u32 gsi);

// ---- the list ----

IoApicEntry* ioApicFindByGsi(u32 gsi);
IoApicTable* ioApicGetTable();
u32 ioApicGetInputCount();
u32 ioApicGetCount();

// ---- register access, under the I/O APIC lock ----

// Reads (write false: the answer) or writes register reg of the window.
u32 ioApicRegAccess(u32 cpu, u32 base, u32 reg, u32 value, bool write);
u32 ioApicReadReg(u32 base, u32 reg);
// Half 0 or 1 of a GSI's redirection entry; 0 for an unknown GSI.
u32 ioApicPinAccess(u32 gsi, u32 half, bool write, u32 cpu, u32 value);
// Write the copy's half to the pin; read the pin's low half.
void ioApicWritePinLow(u32 gsi, u32 cpu);
void ioApicWritePinHigh(u32 gsi, u32 cpu);
u32 ioApicReadPinLow(u32 gsi, u32 cpu);

// The vector records' I/O APIC operations.
void ioApicInstallOperations();

// Back to the state at load (host tests).
void ioApicResetState();
