// Guest type 9: a flat boot image of at most 8 MB starting "OS-9   1",
// copied right behind the control module to the start of the OS's memory
// and entered at its offset 32 in 32-bit flat protected mode, with a
// 256-byte parameter block at image start + 0x7FFF00.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// What LOAD leaves for START; allocated on the first LOAD, cleared on later ones.
struct Os9LoadContext {
    u8 memoryRelocation;
    u64 imageHost;
    u64 ctrlModHost;  // handed to the control module's entry
    u64 paramBlockGuest;
    u32 imageGuest;
    u32 imageSize;
    u32 entry;
    u32 ctrlModBase;
};

// The parameter block the guest finds at image start + 0x7FFF00.
struct __attribute__((packed)) Os9ParamBlock {
    u8 reserved0[8];
    u32 imageStart;
    u32 memorySize;  // low 32 bits
    u8 reserved1[4];
    u32 ipAddress;  // first number in the lowest byte
    u32 ctrlModBase;
    u32 ctrlModSize;
    u8 reserved2[224];
};
static_assert(sizeof(Os9ParamBlock) == 256, "the parameter block is 256 bytes");
static_assert(offsetof(Os9ParamBlock, imageStart) == 8 && offsetof(Os9ParamBlock, memorySize) == 12 &&
                  offsetof(Os9ParamBlock, ipAddress) == 20 && offsetof(Os9ParamBlock, ctrlModBase) == 24 &&
                  offsetof(Os9ParamBlock, ctrlModSize) == 28,
              "parameter block field offsets");

constexpr char kOs9Signature[] = "OS-9   1";
constexpr u32 kOs9SignatureLength = sizeof(kOs9Signature) - 1;
constexpr u32 kOs9ImageMax = 0x800000;
constexpr u32 kOs9MemoryMin = 0x900000;
constexpr u32 kOs9EntryOffset = 32;
constexpr u32 kOs9ParamBlockOffset = 0x7FFF00;
constexpr u64 kOs9RelocatedCtrlMod = 0x6000000;

// Error codes of this module.
constexpr u32 kErrOs9 = 127;
constexpr u32 kErrOs9Reserve = 22;

// An IPv4 address of four numbers 0 to 255 separated by "." or blanks, the
// first in the lowest byte; 0 for any other text.
u32 ldrOs9ParseIp(const char* text);

bool ldrOs9Probe(OsRecord* os, RuntimeNode* runtime);
u32 ldrOs9Load(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// Enters the guest; returns only when the control module's entry failed.
void ldrOs9Start(OsRecord* os);
// Registers type 9 in its probe slot; false when the slot is taken.
bool ldrOs9Register();
