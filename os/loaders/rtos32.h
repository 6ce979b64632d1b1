// Guest type 11: a flat boot image copied unchanged to `image_location` +
// 64 KB and entered at its first byte in 32-bit flat protected mode, with
// the control module in the 64 KB below it.
#pragma once

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// What LOAD leaves for START; allocated on the first LOAD, cleared on later ones.
struct Rtos32LoadContext {
    u8 memoryRelocation;
    u64 imageHost;
    u64 ctrlModHost;  // handed to the control module's entry
    u32 imageGuest;
    u32 spare;
    u32 entry;  // the image's first byte
    u32 imageLocation;
};

// A near jump over the text that follows it.
constexpr u8 kRtos32Signature[16] = {0xE9, 0x0B, 0x00, 0x00, 0x00, 0x28, 0x63, 0x29,
                                     0x20, 0x4F, 0x6E, 0x20, 0x54, 0x69, 0x6D, 0x65};
constexpr u32 kRtos32CtrlSlot = 0x10000;          // the control module's 64 KB below the image
constexpr u64 kRtos32RelocatedIpiPage = 0x70000;  // the IPI page's guest address under memory relocation

// Error codes of this module.
constexpr u32 kErrRtos32Config = 81;
constexpr u32 kErrRtos32Reserve = 22;

bool ldrRtos32Probe(OsRecord* os, RuntimeNode* runtime);
u32 ldrRtos32Load(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// Enters the guest; returns only when the control module's entry failed.
void ldrRtos32Start(OsRecord* os);
// Registers type 11 in its probe slot; false when the slot is taken.
bool ldrRtos32Register();
