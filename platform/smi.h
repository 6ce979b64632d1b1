// SMI control: the chipset's system-management-interrupt sources (Intel
// through the power-management I/O block of the LPC bridge, AMD through the
// FCH's SMI control registers), the SMI count of a CPU between two boots of
// its OS, and the AMD SMBus controller whose ports are given to their owner.
#pragma once

#include "kernel/types.h"

// ---- Intel power-management block ---------------------------------------------

constexpr u16 kSmiIntelVendor = 0x8086;
constexpr u16 kSmiLpcPmBaseRegister = 0x40;  // configuration dword of the LPC bridge
constexpr u32 kSmiPmBaseIoSpace = 1u << 0;
constexpr u32 kSmiPmBaseMask = ~3u;
constexpr u16 kSmiPm1Control = 0x04;  // offset from the PM base
constexpr u16 kSmiEnable = 0x30;      // SMI_EN
constexpr u32 kSmiPm1SciEnable = 1u << 0;
constexpr u32 kSmiGlobalEnableBit = 1u << 0;
constexpr u32 kSmiApmcEnableBit = 1u << 5;

// ---- AMD FCH ------------------------------------------------------------------------

constexpr u64 kFchSmiControlFirst = 0xFED802A0;
constexpr u32 kFchSmiControlCount = 9;
constexpr u64 kFchSmiControlUsb = 0xFED802B0;  // its bit 2 is never changed
constexpr u64 kFchSmiControlLast = 0xFED802C0;
constexpr u64 kFchSmiStatus = 0xFED80294;
constexpr u32 kFchSmiKeptBit = 1u << 2;
constexpr u32 kFchUsbSmiEnables = (1u << 24) | (1u << 25);
static_assert(kFchSmiControlFirst + 4 * (kFchSmiControlCount - 1) == kFchSmiControlLast, "nine control registers");

// ---- AMD SMBus ------------------------------------------------------------------------

constexpr u16 kSmbusVendorAmd = 0x1022;
constexpr u8 kSmbusBaseClass = 0x0C;
constexpr u8 kSmbusSubclass = 0x05;
constexpr u16 kSmbusDevice780B = 0x780B;
constexpr u8 kSmbus780BLastOldRevision = 0x40;
constexpr u16 kSmbusDevice790B = 0x790B;
constexpr u8 kSmbus790BLastOldRevision = 0x48;
constexpr u8 kSmbusPmIndexOld = 0x2C;  // enable in bit 0, base bits 5-7 in the low byte
constexpr u8 kSmbusPmIndexNew = 0x00;  // enable in bit 4, base in the high byte only
constexpr u8 kSmbusOldEnable = 1u << 0;
constexpr u8 kSmbusOldBaseMask = 0xE0;
constexpr u8 kSmbusNewEnable = 1u << 4;
constexpr u16 kFchPmIndexPort = 0xCD6;
constexpr u16 kFchPmDataPort = 0xCD7;
constexpr u16 kSmbusPortLength = 8;
constexpr u16 kSmbusExtraPortOffset = 0x10;
constexpr u16 kSmbusExtraPortLength = 1;

// ---- SMBus ----------------------------------------------------------------------------

void smbusDetect();
u8 smbusPresent();
u8 smbusGetIoBase();  // the FCH power-management register index used
u16 smbusGetDevFn();  // the raw register pair, high << 8 | low

// ---- FCH ------------------------------------------------------------------------------

// 1 when the FCH registers were handled (even if firmware locked them), 0
// when this processor has no supported FCH.
u32 fchSmiDisable();
u32 fchUsbSmiDisable();
// SMI status (low half) and the last control register (high half); 0 when
// the FCH is not supported.
u64 fchSmiStatusRead();

// ---- Intel ----------------------------------------------------------------------------

// The PM base, found once; 0 when there is none.
u16 smiFindPmBase(bool verbose);
// 1 when a PM base exists; the outputs may be null.
u32 smiReadPmControl(bool* globalSmiOff, bool* sciEnabled);
u32 smiReadPmControlAlias();
// disable = true switches the source off. 1 when the bit ends in the wanted
// state, 0 when it could not be changed or there is no PM base.
u32 smiGlobalEnable(bool disable, bool verbose);
u32 smiPm1Enable(bool disable, bool verbose);
u32 smiApmcEnable(bool disable, bool verbose);

// The two SMI sources the ACPI kit saves and puts back around its work:
// the global SMI enable and PM1 (off = events go to the SCI, ACPI mode).
// Without a PM base both read as on and setting does nothing. Quiet: the
// kit runs them at start-up and on the power-off path.
void smiGetState(bool* globalDisabled, bool* pm1Disabled);
void smiSetState(bool globalDisabled, bool pm1Disabled);

// Logs the SMIs of the calling CPU since OS n's last boot (bootCount 1: its
// first) and remembers the count in lastSmiCount.
void smiCountReport(u32 osNumber, u32 bootCount, u64* lastSmiCount);

// Host tests: nothing searched, no SMBus record.
void smiReset();
