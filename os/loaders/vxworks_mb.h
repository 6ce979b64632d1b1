// Guest type 17: a Multiboot-capable VxWorks image, a 32-bit or 64-bit ELF
// file with a Multiboot-1 header (address fields present) and the symbol
// `sysPhysRamDesc`. It is placed and entered like a Multiboot kernel at its
// header's load address; the start of its RAM comes from the first
// descriptor of `sysPhysRamDesc`, the size of an extra heap area from
// `gProximityHeapSize`, and the control module is named on its command line.
#pragma once

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// Symbol values are virtual addresses; these masks make them physical.
constexpr u32 kVxMbMask64 = 0x7FFFFFFF;
constexpr u32 kVxMbMask32 = 0x1FFFFFFF;
constexpr u64 kVxMbHeapDefault = 0x1000000;  // without gProximityHeapSize
constexpr u64 kVxMbAreaExtra = 0x1000000;    // 16 MB on top of the heap
constexpr u64 kVxMbInfoBlock = 0x400000;     // the Multiboot information block
constexpr u64 kVxMbIpiLow = 0x5E000;
constexpr u64 kVxMbIpiHigh = 0x100000;

// Error codes of this module.
constexpr u32 kErrVxMbConfig = 81;
constexpr u32 kErrVxMbReserve = 22;

bool ldrVxWorksPhysRamProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrVxWorksPhysRamLoad32(OsRecord* os, RuntimeNode* runtime, u8 apicId);
u32 ldrVxWorksPhysRamLoad64(OsRecord* os, RuntimeNode* runtime, u8 apicId);
u32 ldrVxWorksPhysRamLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId, bool is64);
// Enters the guest; returns only when the control module's entry or the
// Multiboot information failed.
void ldrVxWorksPhysRamStart(OsRecord* os);

// Registers type 17 in its probe slot; false when the slot is taken.
bool ldrVxWorksMbRegister();
