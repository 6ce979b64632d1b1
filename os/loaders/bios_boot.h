// Guest type 7: an OS booted from a disk partition by the virtual BIOS. The
// runtime's single image names a BIOS hard disk and partition ("(hdN,P)")
// or a configured drive and partition ("(DRIVEN,P)"); no file is read. LOAD
// checks the boot source and reserves the OS's memory in a fixed pattern;
// START enters the VM at the BIOS reset vector, whose BIOS loads the
// partition's boot sector to 0x7C00. The type only runs virtualized.
#pragma once

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// Limits of a partition reference, by kind.
constexpr u32 kBiosBootHdMax = 3;
constexpr u32 kBiosBootDriveMax = 99;

// The memory pattern LOAD reserves.
constexpr u64 kBiosBootLowBase = 0x1000;
constexpr u64 kBiosBootLowEnd = 0x86000;
constexpr u64 kBiosBootLowSize = kBiosBootLowEnd - kBiosBootLowBase;
constexpr u64 kBiosBootWindowLow = 0x100000;
constexpr u64 kBiosBootWindowHigh = 0x1000000;
constexpr u64 kBiosBootWindowMin = 0x700000;
constexpr u64 kBiosBootBlockSize = 0x3000000;
constexpr u64 kBiosBootBlockLimit = 0x80000000;
constexpr u8 kBiosBootBlockOrder = 22;  // 4 MB
constexpr u64 kBiosBootFixedPart = kBiosBootBlockSize + kBiosBootLowEnd;
constexpr u32 kBiosBootRecommended = 0xA600000;
constexpr u64 kBiosBootPiece = 0x20000000;  // the rest is taken in 512 MB pieces
constexpr u32 kBiosBootSectorEntry = 0x7C00;

// Error codes of this module.
constexpr u32 kErrBiosBootSource = 145;
constexpr u32 kErrBiosBootMemory = 81;

// True when the image's kind, drive and partition are a reference this
// type boots.
bool ldrBiosBootReference(const BootImage* image);

bool ldrBiosBootProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrBiosBootLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
[[noreturn]] void ldrBiosBootStart(OsRecord* os);
// Registers type 7 in the first probe slot; false when it is taken.
bool ldrBiosBootRegister();
