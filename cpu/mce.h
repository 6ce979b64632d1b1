// Machine-check reporting on AMD processors: every CPU arms all reporting
// banks when it enters its OS, and a machine-check exception is logged bank
// by bank before the CPU that took it is stopped.
#pragma once

#include "cpu/interrupts.h"
#include "kernel/types.h"

constexpr u8 kIntVectorMachineCheck = 18;

constexpr u32 kMsrMcgCap = 0x179;
constexpr u32 kMsrMcgStatus = 0x17A;
constexpr u32 kMsrMcgCtl = 0x17B;
constexpr u64 kMcgCapBankCountMask = 0xFF;
constexpr u64 kMcgCapCtlPresent = 1ull << 8;
constexpr u64 kMcgStatusInProgress = 1ull << 2;

// Bank i: CTL, STATUS, ADDR, MISC at 0x400 + 4i onwards.
constexpr u32 kMsrMc0Ctl = 0x400;
constexpr u32 kMcBankStride = 4;
constexpr u32 kMcBankStatus = 1;
constexpr u32 kMcBankAddr = 2;
constexpr u32 kMcBankMisc = 3;
constexpr u64 kMcStatusValid = 1ull << 63;
constexpr u64 kMcStatusMiscValid = 1ull << 59;
constexpr u64 kMcStatusAddrValid = 1ull << 58;
constexpr u64 kMcStatusErrorCodeMask = 0xFFFF;

// AMD families above 0xE: bank 4 is armed without bit 10.
constexpr u32 kMcaAmdBank4 = 4;
constexpr u32 kMcaAmdBank4FamilyAbove = 0xE;
constexpr u64 kMcaAmdBank4Ctl = 0xFFFFFFFFFFFFFBFFull;

constexpr u32 kMcaBankLimit = 32;  // the MSR range 0x400-0x47F holds 32 banks

// Reads /SYSTEM machine_check_architecture once during "Init devices".
void mcaInit();
bool mcaIsEnabled();
// Per CPU when it enters its OS; nothing unless enabled.
void mcaInitCpu();
// Logs and clears the valid banks of the calling CPU; the number logged.
u32 mcaDumpBanks();
// The #MC handler: logs the banks and stops the CPU.
HandlerResult mcaHandler(InterruptFrame* frame, u32 argument);
// Back to the state at load (tests).
void mcaReset();
