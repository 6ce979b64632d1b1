// The firmware's memory type range registers, taken once on the boot CPU,
// and the memory type of a physical address looked up in that snapshot (for
// the second-level page tables of the guests).
#pragma once

#include "kernel/types.h"

constexpr u32 kMsrMtrrCap = 0xFE;
constexpr u32 kMsrMtrrDefType = 0x2FF;
constexpr u32 kMsrMtrrFix64k00000 = 0x250;
constexpr u32 kMsrMtrrFix16k80000 = 0x258;
constexpr u32 kMsrMtrrFix16kA0000 = 0x259;
constexpr u32 kMsrMtrrFix4kC0000 = 0x268;  // to 0x26F
constexpr u32 kMsrMtrrPhysBase0 = 0x200;   // base n at 0x200 + 2n, mask n at 0x201 + 2n

constexpr u32 kCpuid1EdxMtrr = 1u << 12;

constexpr u64 kMtrrCapCountMask = 0xFF;
constexpr u64 kMtrrDefTypeMask = 0xFF;
constexpr u64 kMtrrFixedEnable = 1ull << 10;
constexpr u64 kMtrrEnable = 1ull << 11;
constexpr u64 kMtrrMaskValid = 1ull << 11;
constexpr u64 kMtrrBasePageMask = ~0xFFFull;  // the low 12 bits hold the type

constexpr u32 kMtrrFix4kRegisters = 8;
constexpr u32 kMtrrMaxVariable = 10;

// Memory types.
constexpr u8 kMtrrUncacheable = 0;
constexpr u8 kMtrrWriteCombining = 1;
constexpr u8 kMtrrWriteThrough = 4;
constexpr u8 kMtrrWriteProtected = 5;
constexpr u8 kMtrrWriteBack = 6;
constexpr u8 kMtrrFirstInvalidType = 7;

// The fixed ranges' limits.
constexpr u64 kMtrrFix64kEnd = 0x80000;
constexpr u64 kMtrrFix16kSplit = 0xA0000;
constexpr u64 kMtrrFix16kEnd = 0xC0000;
constexpr u64 kMtrrFixedEnd = 0x100000;

struct MtrrSnapshot {
    u64 capability;
    u64 defType;
    u64 fix64k;
    u64 fix16k[2];
    u64 fix4k[kMtrrFix4kRegisters];
    u64 physBase[kMtrrMaxVariable];
    u64 physMask[kMtrrMaxVariable];
    bool taken;
};

// Reads the registers when the CPU has MTRRs; otherwise nothing.
void mtrrSnapshot();
u8 mtrrMemoryType(u64 address);
const MtrrSnapshot& mtrrGetSnapshot();

// Host tests: no snapshot.
void mtrrReset();
