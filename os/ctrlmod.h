// Guest control modules: the two embedded builds (32-bit and 64-bit), their
// checked copies in hypervisor memory, the guest copy placed into an OS's
// memory and the initialisation calls of its entry.
#pragma once

#include "kernel/types.h"

// The packed image: a 256-byte header in front of the module's code. The
// digest covers every byte behind it.
struct __attribute__((packed)) CtrlModHeader {
    u8 digest[32];
    u32 reserved0;
    u32 magic1;
    u32 magic2;
    u8 reserved1[32];
    u32 build;
    u32 entryOffset;  // counted from the start of the guest copy
    u32 reserved2;
    u32 is64;
    u32 reserved3;
    char text1[64];
    char text2[64];
};
static_assert(sizeof(CtrlModHeader) == 224, "the header fields end at the code");
static_assert(__builtin_offsetof(CtrlModHeader, magic1) == 36 && __builtin_offsetof(CtrlModHeader, build) == 76 &&
                  __builtin_offsetof(CtrlModHeader, entryOffset) == 80 &&
                  __builtin_offsetof(CtrlModHeader, is64) == 88 && __builtin_offsetof(CtrlModHeader, text1) == 96 &&
                  __builtin_offsetof(CtrlModHeader, text2) == 160,
              "control-module header layout");

constexpr u32 kCtrlModMagic1 = 0x280368EA;
constexpr u32 kCtrlModMagic2 = 0xF77E385F;
constexpr u32 kCtrlModMinBuild = 15837;
constexpr u32 kCtrlModOwnBuild = 26202;
constexpr u32 kCtrlModDigestedFrom = 32;
constexpr u32 kCtrlModCodeOffset = 224;  // in the image
constexpr u32 kCtrlModGuestCodeOffset = 16;
constexpr u32 kCtrlModGuestSizeBias = kCtrlModCodeOffset - kCtrlModGuestCodeOffset;  // 208
constexpr u32 kCtrlModMissingSize = 4095;  // an image of this size or less is missing
constexpr u8 kCtrlModJump = 0xE9;
constexpr u32 kCtrlModIdentifySize = 24;

// The guest copy's first 16 bytes.
struct __attribute__((packed)) CtrlModGuestHead {
    u8 jump;
    u32 displacement;  // entry offset - 5
    u8 zero[3];
    u32 is64;
    u32 zero2;
};
static_assert(sizeof(CtrlModGuestHead) == kCtrlModGuestCodeOffset, "the guest head precedes the code");

constexpr u32 kErrCtrlMod = 80;

// The embedded images: 0, or error 80 when the stored image is missing.
u32 ctrlModGet64(const u8** image, u32* size);
u32 ctrlModGet32(const u8** image, u32* size);

// Checked copies of both builds in hypervisor memory, made once; 0 or 80.
u32 ctrlModLoad(u8 apicId);
// Guest size G of a copy: (size - 208) in whole pages; 0 without the copy.
u32 ctrlModGuestSize64();
u32 ctrlModGuestSize32();
u32 ctrlModGuestSizeOf(u32 imageSize);

// Places a guest copy into the OS's memory at [guestStart, guestEnd or
// guestStart + G): 0, or error 80 (checks, mapping) or 22 (reservation).
u32 ctrlModPlaceInGuest(u64 guestStart, u64 guestEnd, u8 bootCpu, u32* guestSize, bool is64, bool relocation,
                        u32 numaMask, u64* guestAddress, u64* hostAddress);
u32 ctrlModLoadForOs(u64 guestStart, u8 bootCpu, u32* guestSize, bool is64, bool relocation, u32 numaMask,
                     u64* hostAddress);
// The initialisation calls (900, 0, 1) of the guest copy at that address of
// the OS's view (the guest address under memory relocation, else the host
// address), on the OS's boot CPU; 0 or 80.
u32 ctrlModCallEntry(u64 hostAddress, u8 bootCpu);
// Calls the entry: directly for a 32-bit module, through the 64-bit call gate
// for a 64-bit one (the CPU runs in long mode then).
u32 ctrlModInvoke(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3);

// The mailbox of the module in the OS with that boot CPU, at an address of
// the OS's view; 0 when the OS has none. Host tests place one themselves.
u64 ctrlModMailboxOf(u8 bootCpu);
void ctrlModSetMailbox(u8 bootCpu, u64 address);

// What the hypervisor keeps about the copies.
struct CtrlModState {
    u64 base64;
    u32 size64;
    u64 base32;
    u32 size32;
    u32 largestGuestSize;
    u32 longModeRoot;
    u64 run64;  // where the initialisation commands of each build run
    u64 run32;
};
const CtrlModState& ctrlModGetState();

// Where the registry's shared copy lies, handed to the module's attach
// command; the shared-memory part answers. Start-up fills the table
// (copied); an absent member answers 0, null empties the table.
struct CtrlModHooks {
    u32 (*registryCopyBase)();
    u32 (*registryCopySize)();
};
void ctrlModSetHooks(const CtrlModHooks* hooks);

// Host tests: replace the embedded images, and how an entry is called.
void ctrlModSetImages(const u8* image32, u32 size32, const u8* image64, u32 size64);
using CtrlModEntryCall = u32 (*)(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3);
// The call of the kernel: the entry itself, or the 64-bit call gate.
u32 ctrlModDirectCall(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3);
void ctrlModSetEntryCall(CtrlModEntryCall call);
void ctrlModReset();
