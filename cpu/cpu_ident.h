// Processor identification: the boot CPU's CPUID leaves, vendor and model,
// the feature queries every other module asks, and thin wrappers around the
// privileged instructions (MSRs, control registers, TSC).
#pragma once

#include "kernel/control_regs.h"
#include "kernel/types.h"

// One CPUID leaf in the order EBX, EDX, ECX, EAX: leaf 0 then holds the
// 12-character vendor string in place, followed by the highest leaf.
struct CpuLeaf {
    u32 ebx;
    u32 edx;
    u32 ecx;
    u32 eax;
};
static_assert(sizeof(CpuLeaf) == 16, "a leaf entry is four words");

constexpr u32 kCpuStandardLeafCount = 24;  // leaves 0 to 0x17
constexpr u32 kCpuExtendedBase = 0x80000000u;
constexpr u32 kCpuExtendedLeafCount = 31;  // leaves 0x80000000 to 0x8000001E
constexpr u32 kCpuStandardLeafLast = kCpuStandardLeafCount - 1;
constexpr u32 kCpuExtendedLeafLast = kCpuExtendedBase + kCpuExtendedLeafCount - 1;
constexpr u32 kCpuBrandLength = 48;

// Vendor codes.
constexpr u32 kCpuVendorOther = 0;
constexpr u32 kCpuVendorIntel = 1;
constexpr u32 kCpuVendorAmd = 2;
constexpr u32 kCpuVendorCentaur = 3;

constexpr u32 kErrCpuNotSupported = 32;

// EFLAGS.ID: writable only where CPUID exists.
constexpr u32 kFlagsId = 1u << 21;

// CPUID feature bits (leaf, register, bit).
constexpr u32 kCpuid1EdxPse = 1u << 3;
constexpr u32 kCpuid1EdxTsc = 1u << 4;
constexpr u32 kCpuid1EdxPae = 1u << 6;
constexpr u32 kCpuid1EdxMce = 1u << 7;
constexpr u32 kCpuid1EdxMca = 1u << 14;
constexpr u32 kCpuid1EdxPat = 1u << 16;
constexpr u32 kCpuid1EcxMonitor = 1u << 3;
constexpr u32 kCpuid1EcxVmx = 1u << 5;
constexpr u32 kCpuid1EcxEist = 1u << 7;
constexpr u32 kCpuid1EcxPcid = 1u << 17;
constexpr u32 kCpuid1EcxHypervisor = 1u << 31;
constexpr u32 kCpuid7EbxTscAdjust = 1u << 1;
constexpr u32 kCpuid7EbxCacheMonitoring = 1u << 12;
constexpr u32 kCpuid7EbxCacheAllocation = 1u << 15;
constexpr u32 kCpuid7EdxSpeculationControl = 1u << 26;
constexpr u32 kCpuidFEdxL3Monitoring = 1u << 1;
constexpr u32 kCpuid10EbxL3Allocation = 1u << 1;
constexpr u32 kCpuid10EbxL2Allocation = 1u << 2;
constexpr u32 kCpuidExt1EcxSvm = 1u << 2;
constexpr u32 kCpuidExt1EdxNoExecute = 1u << 20;
constexpr u32 kCpuidExt1EdxLongMode = 1u << 29;
constexpr u32 kCpuidExt7EdxInvariantTsc = 1u << 8;
constexpr u32 kCpuidExt8EbxSpeculationControl = 1u << 12;
constexpr u32 kCpuidExtAEdxNestedPaging = 1u << 0;

// Detection.
u32 cpuInit();
// Logs (serial and other non-screen sinks) the processor's name, signature
// and virtualization features, one line each.
void cpuPrintIdentity();
// The identification steps of cpuInit, without loading the descriptor tables
// and exception handlers.
u32 cpuInitIdentify();
u32 cpuDetect();
u32 cpuRefreshCpuidLeaf(u32 leaf);

// The leaf tables (standard 0-0x17, extended 0x80000000-0x8000001E).
const CpuLeaf* cpuGetInfoRecord();
const CpuLeaf* cpuGetFeatureRecord();

// Queries; none of them executes CPUID.
u32 cpuGetVendor();
u32 cpuGetFamily();
u32 cpuGetModel();
u32 cpuGetStepping();
bool cpuHasLongMode();
bool cpuIsLongModeActive();
bool cpuHasPae();
bool cpuIsPaeActive();
bool cpuHasNoExecute();
bool cpuHasXd();
bool cpuHasMce();
bool cpuHasMca();
u64 cpuReadTscIfPresent();
bool cpuHasInvariantTsc();
bool cpuHasCacheMonitoring();
bool cpuHasL3Cat();
bool cpuHasL2Cat();
bool cpuHasVmx();
bool cpuHasVmxSecondaryControls();
bool cpuHasUnrestrictedGuest();
// EPT usable (4-level walk, uncached and write-back structures); either output
// may be null and receives whether 2 MB / 1 GB pages are supported.
bool cpuGetEptCapabilities(bool* pages2M, bool* pages1G);
// Second-level tables may use 2 MB pages: always on AMD, with EPT's 2 MB
// pages on Intel and Centaur, never elsewhere.
bool cpuHasSecondLevelLargePages();
bool cpuHasSvm();
bool cpuHasNestedPaging();
u32 cpuGetVirtualCpuLimit();
u32 cpuGetModelQuirk();
bool cpuIsAmdErratumModel();
bool cpuGetThrottleEvent(u8* eventSelect, u8* unitMask);
bool cpuHasTwoThreadsPerCore();
void cpuSetTwoThreadsPerCore(bool twoThreads);
void cpuGetMiscEnable(u64* value);
// True when cpuInit cleared IA32_MISC_ENABLE's XD-disable bit: every CPU
// clears it again before it enters its OS.
bool cpuIsXdReenabled();
const char* cpuGetBrandString();
u32 cpuGetApicIdAlias();

// Instruction wrappers.
u64 cpuReadMsr(u32 msr);
void cpuWriteMsr(u32 msr, u32 low, u32 high);
// False when the access faulted; a failed read leaves *value untouched.
bool cpuReadMsrSafe(u32 msr, u64* value);
bool cpuWriteMsrSafe(u32 msr, u32 low, u32 high);
u64 cpuReadTsc();
u32 cpuReadCr0();
u32 cpuReadCr2();
u32 cpuReadCr3();
u32 cpuReadCr4();
void cpuWriteCr0(u32 value);
void cpuWriteCr3(u32 value);
void cpuWriteCr4(u32 value);
u64 cpuTscToNanoseconds(u64 ticks);
u64 cpuNanosecondsToTsc(u64 nanoseconds);
u64 divRound64(u64 value, u64 divisor);
void cpuResetControlRegisters();
bool cpuEnablePaging(u32 pdpt);
bool cpuEnablePsePaging(u32 pageDirectory);
// Long mode with the given PML4 (paging off first when on): false without
// long mode, with a null root or when EFER.LMA stays clear. The caller loads
// the 64-bit IDT.
bool cpuEnableLongMode(u32 pml4);
// Paging off, CR3 cleared, PAE and EFER.LME cleared, the 32-bit IDT loaded;
// false when long mode is still active afterwards.
bool cpuLeaveLongMode();
void cpuSetMceEnable(bool on);
