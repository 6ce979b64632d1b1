// The BIOS disk services (INT 13h) of a guest's boot disk on a configured
// drive: reset, CHS and extended reads and writes, the drive parameters and
// the extensions check. The virtual BIOS hands over the guest's registers;
// every buffer and packet is reached through the OS's guest-memory view and
// every transfer goes through the block layer with the OS's access rules.
#pragma once

#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "storage/drive_config.h"

// The guest's registers as the virtual BIOS's INT 13h hook gives them and
// takes them back.
struct BiosDiskFrame {
    u16 ds, es;
    u32 edi, esi, ebx, edx, ecx, eax;
    u16 flags;
};

constexpr u16 kBiosDiskCf = 1u << 0;

// The disk address packet of AH=42h/43h.
struct __attribute__((packed)) BiosDiskPacket {
    u8 size;
    u8 reserved;
    u16 count;
    u16 offset;
    u16 segment;
    u64 lba;
};
static_assert(sizeof(BiosDiskPacket) == 16, "the disk address packet is 16 bytes");
static_assert(offsetof(BiosDiskPacket, count) == 2 && offsetof(BiosDiskPacket, offset) == 4 &&
                  offsetof(BiosDiskPacket, lba) == 8,
              "disk address packet field offsets");

// Function codes (AH).
constexpr u8 kBiosDiskReset = 0x00;
constexpr u8 kBiosDiskReadChs = 0x02;
constexpr u8 kBiosDiskWriteChs = 0x03;
constexpr u8 kBiosDiskParameters = 0x08;
constexpr u8 kBiosDiskType = 0x15;
constexpr u8 kBiosDiskExtCheck = 0x41;
constexpr u8 kBiosDiskExtRead = 0x42;
constexpr u8 kBiosDiskExtWrite = 0x43;
constexpr u8 kBiosDiskExtParameters = 0x48;

// Status codes (AH on failure).
constexpr u8 kBiosDiskStatusError = 0x01;
constexpr u8 kBiosDiskStatusBuffer = 0x04;

// A CHS read must end below the extended BIOS data area.
constexpr u32 kBiosDiskChsBufferLimit = 0x86000;
// An extended transfer moves at most this many sectors.
constexpr u32 kBiosDiskMaxExtSectors = 127;

// Serves one INT 13h call for the OS's boot drive (null: none) through the
// OS's guest-memory view. Always true: the call was answered.
bool drvBiosDiskService(DriveRecord* drive, BiosDiskFrame* frame, u32 os, const GuestMemory* memory);
