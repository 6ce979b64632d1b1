// Model-specific registers, named once.
#pragma once

#include "kernel/types.h"

constexpr u32 kMsrApicBase = 0x1B;
constexpr u32 kMsrEfer = 0xC0000080;

constexpr u64 kEferLme = 1ull << 8;
constexpr u64 kEferLma = 1ull << 10;
constexpr u64 kEferNxe = 1ull << 11;
constexpr u64 kEferSvme = 1ull << 12;

// AMD-V: physical address of the host save area VMRUN fills.
constexpr u32 kMsrVmHsavePa = 0xC0010117;

// Memory types by PAT index: WB, WT, UC-, UC, then the same again.
constexpr u32 kMsrPat = 0x277;
constexpr u64 kPatDefault = 0x0007040600070406ull;

// AMD decode configuration: bit 1 makes LFENCE dispatch-serialising.
constexpr u32 kMsrAmdDeCfg = 0xC0011029;
constexpr u64 kAmdDeCfgLfenceSerializing = 1ull << 1;

// MXCSR after reset: every SSE exception masked.
constexpr u32 kMxcsrDefault = 0x1F80;

constexpr u32 kMsrSmiCount = 0x34;
constexpr u32 kMsrMiscEnable = 0x1A0;
constexpr u64 kMiscEnableXdDisable = 1ull << 34;

// IA32_VMX_BASIC: the revision id of VMXON regions and VMCSs, and whether
// the true control MSRs exist.
constexpr u32 kMsrVmxBasic = 0x480;
constexpr u64 kVmxBasicRevisionMask = 0x7FFFFFFF;
constexpr u64 kVmxBasicTrueControls = 1ull << 55;
// VMX capability MSRs: the allowed-1 settings are the high half.
constexpr u32 kMsrVmxPinbasedCtls = 0x481;
constexpr u32 kMsrVmxProcbasedCtls = 0x482;
constexpr u32 kMsrVmxExitCtls = 0x483;
constexpr u32 kMsrVmxEntryCtls = 0x484;
constexpr u32 kMsrVmxCr0Fixed0 = 0x486;
constexpr u32 kMsrVmxCr4Fixed0 = 0x488;
constexpr u32 kMsrVmxProcbasedCtls2 = 0x48B;
constexpr u32 kMsrVmxEptVpidCap = 0x48C;
constexpr u32 kMsrVmxTruePinbasedCtls = 0x48D;
constexpr u32 kMsrVmxTrueProcbasedCtls = 0x48E;
constexpr u32 kMsrVmxTrueExitCtls = 0x48F;
constexpr u32 kMsrVmxTrueEntryCtls = 0x490;
constexpr u64 kVmxProcbasedTprShadow = 1ull << 53;
constexpr u64 kVmxProcbasedSecondaryControls = 1ull << 63;
constexpr u64 kVmxProcbased2VirtualApicAccess = 1ull << 32;
constexpr u64 kVmxProcbased2Ept = 1ull << 33;
constexpr u64 kVmxProcbased2UnrestrictedGuest = 1ull << 39;
constexpr u64 kVmxEptWalk4 = 1ull << 6;
constexpr u64 kVmxEptUncached = 1ull << 8;
constexpr u64 kVmxEptWriteBack = 1ull << 14;
constexpr u64 kVmxEptPages2M = 1ull << 16;
constexpr u64 kVmxEptPages1G = 1ull << 17;
constexpr u64 kVmxInveptAllContexts = (1ull << 20) | (1ull << 26);
constexpr u64 kVmxInvvpidAllContexts = (1ull << 32) | (1ull << 42);
