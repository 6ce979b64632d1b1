// Guest type 16: a 32-bit ELF kernel linked at virtual 0x80000000 and up,
// two text files copied behind it without their comments, and a fourth
// file or a ramdisk in a shared-memory partition. Everything lies in one
// block of guest memory that the kernel sees at virtual 0x80000000, with a
// boot information block at its start; START enters the kernel with paging
// on through page tables, a GDT and an IDT built by the hypervisor. With
// memory relocation the OS sees its block at guest 0x2000000 and its monitor
// enters it.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// What LOAD leaves for START (allocated on the first LOAD).
struct TkLoadContext {
    u64 hostOffset;  // host - guest physical address of the OS memory; 0 without relocation
    u64 ctrlModHost;
    u32 ctrlModSize;
    u32 entryPhys;  // the ELF entry - V
    u32 v;          // 0x80000000 - B
    u32 base;       // B
    u32 entry;      // the ELF entry (virtual)
    u32 stubTable;  // hypervisor page: the page table that maps the entry page; 0 relocated
};

// One entry of the PCI list in the boot information.
struct __attribute__((packed)) TkPciEntry {
    u16 location;  // bus << 8 | device << 3 | function
    u16 vendor;
    u16 device;
    u16 classCode;  // class << 8 | subclass
};
static_assert(sizeof(TkPciEntry) == 8, "a PCI entry of the boot information is 8 bytes");

// The part of the boot information block from offset 0x580 on; the rest of
// its first 0x3000 bytes are 0 (the GDT, IDT and page tables come at START).
struct __attribute__((packed)) TkBootInfo {
    TkPciEntry pci[16];  // 0x580
    u32 image2End;       // 0x600
    u32 fixed604;
    u32 fixed608;
    u32 ramEnd;  // 0x60C: 0x80000000 + R
    u32 image1;
    u32 image1End;
    u32 image2;
    u32 image2End2;
    u32 fixed620;
    u32 ctrlModBase;
    u32 ctrlModSize;
    u32 v;  // 0x62C
    u8 reserved630[0x14];
    u32 one644;
    u32 tscKhz;  // 0x648
    u8 reserved64C[0x10];
    u32 cpuFamily;  // 0x65C
    char vendor[12];
    u32 signature;  // 0x66C
    u8 reserved670[0x3C];
    u16 fixed6AC;
    u16 fixed6AE;
    u8 reserved6B0[0x1C];
    u16 serial[4];    // 0x6CC
    u16 parallel[4];  // 0x6D4
    u16 one6DC;
    u8 reserved6DE[0x22];
    u32 fixed700;
    u8 reserved704[0xC8];
    u32 ramdiskStart;  // 0x7CC
    u32 ramdiskEnd;
    u8 reserved7D4[8];
    u32 one7DC;
};
constexpr u32 kTkBootInfoAt = 0x580;
#define TK_AT(field) (offsetof(TkBootInfo, field) + kTkBootInfoAt)
static_assert(TK_AT(image2End) == 0x600 && TK_AT(ramEnd) == 0x60C && TK_AT(image1) == 0x610 &&
                  TK_AT(image2End2) == 0x61C && TK_AT(fixed620) == 0x620 && TK_AT(v) == 0x62C &&
                  TK_AT(one644) == 0x644 && TK_AT(tscKhz) == 0x648 && TK_AT(cpuFamily) == 0x65C &&
                  TK_AT(vendor) == 0x660 && TK_AT(signature) == 0x66C && TK_AT(fixed6AC) == 0x6AC &&
                  TK_AT(serial) == 0x6CC && TK_AT(parallel) == 0x6D4 && TK_AT(one6DC) == 0x6DC &&
                  TK_AT(fixed700) == 0x700 && TK_AT(ramdiskStart) == 0x7CC && TK_AT(one7DC) == 0x7DC,
              "boot information offsets");
#undef TK_AT

constexpr u32 kTkVirtualBase = 0x80000000;
constexpr u32 kTkBlockClear = 0x3000;
constexpr u32 kTkGdtOffset = 0x800;
constexpr u32 kTkGdtSize = 896;
constexpr u32 kTkIdtOffset = 0xB80;
constexpr u32 kTkIdtSize = 1152;
constexpr u32 kTkPageDirectory = 0x1000;
constexpr u32 kTkPageTable = 0x2000;
constexpr u32 kTkNeededExtra = 0x803000;
constexpr u32 kTkRamdiskMagic = 0x4D7DE294;

// Error codes of this module.
constexpr u32 kErrTkConfig = 81;

// Copies text without its comments ("#" to the line end; the line end
// stays) into out, which holds at least size bytes; the bytes written.
u32 ldrTkStripComments(const u8* text, u32 size, u8* out);
// An 8-byte GDT descriptor.
u64 ldrTkDescriptor(u32 base, u32 limit, u8 access, u8 flags);

bool ldrTKernelProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrTKernelLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// Enters the guest; returns only when the control module's entry failed.
void ldrTKernelStart(OsRecord* os);
// Registers type 16 in its probe slot; false when the slot is taken.
bool ldrTKernelRegister();
