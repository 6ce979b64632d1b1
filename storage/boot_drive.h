// Boot drives: an OS that boots through the virtual BIOS from a partition of
// a configured drive ("(DRIVEn,p)") gets that drive as its BIOS disk 0x80,
// with the geometry and EDD block INT 13h reports, taken from the device.
#pragma once

#include "formats/boot_image.h"
#include "kernel/types.h"
#include "storage/drive_config.h"

constexpr u8 kDrvBiosBootDrive = 0x80;

// The first boot file of an OS (the first image of its first runtime), from
// the OS records; null when the OS has none. Filled by start-up.
using DrvBootFileOf = const BootImage* (*)(u32 os);
void drvSetBootFileLookup(DrvBootFileOf lookup);

// The drive the OS boots from when flag is 0 and its first boot file names
// a configured drive: the bound record with that number, made BIOS disk
// 0x80 with its geometry on first use. Null otherwise. A boot drive that is
// no disk stops the system after its message.
DriveRecord* drvResolveBootDrive(u32 os, u32 flag);
// The partition the OS boots from: on the drive its boot file names, the
// partition with that number (primary, logical or GPT) assigned to the OS.
// Null otherwise, and always when flag is not 0.
PartitionAssignment* drvFindBootPartition(u32 os, u32 flag);
