// Guest type 3: a Windows CE kernel image in the "B000FF" record format,
// entered in 32-bit flat protected mode. LOAD places the records, patches the
// header at the entry point with the control module's place and the RAM
// size and fills BOOT_ARGS; START sets the VESA mode or announces the
// virtual framebuffer. Every record length is checked against the image and
// every address against the area reserved for the OS.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// BOOT_ARGS as the guest finds it at X + 0xF00 (172 bytes).
struct __attribute__((packed)) WinCeBootArgs {
    u8 graphicsEnable;
    u8 debugComPort;
    u8 baudDivisor;
    u8 one;
    u32 signature;  // "BOOT"
    u32 size;       // 172
    u8 zero12;
    u8 reserved13;
    u8 kitlAdapter;
    u8 kitlIrq;
    u32 kitlBase;
    u8 reserved20[4];
    u32 kitlIp;
    u8 reserved28[60];
    u16 kitlFlags;
    u16 kitlTransport;
    u32 signature2;
    u32 warmReboot;
    u8 reserved100[4];
    u32 framebuffer;
    u16 graphicsMode;
    u16 resolutionX;
    u16 resolutionY;
    u16 physicalX;
    u16 physicalY;
    u16 scanLine;
    u16 colorDepth;
    u8 masks[6];  // red size, red position, green size, green position, blue size, blue position
    u32 magic;    // 0x12345678
    u8 reserved132[4];
    char cepc[4];
    u8 reserved140[32];
};
static_assert(sizeof(WinCeBootArgs) == 172, "BOOT_ARGS is 172 bytes");
static_assert(offsetof(WinCeBootArgs, signature) == 4 && offsetof(WinCeBootArgs, kitlAdapter) == 14 &&
                  offsetof(WinCeBootArgs, kitlBase) == 16 && offsetof(WinCeBootArgs, kitlIp) == 24 &&
                  offsetof(WinCeBootArgs, kitlFlags) == 88 && offsetof(WinCeBootArgs, kitlTransport) == 90 &&
                  offsetof(WinCeBootArgs, signature2) == 92 && offsetof(WinCeBootArgs, warmReboot) == 96 &&
                  offsetof(WinCeBootArgs, framebuffer) == 104 && offsetof(WinCeBootArgs, graphicsMode) == 108 &&
                  offsetof(WinCeBootArgs, resolutionX) == 110 && offsetof(WinCeBootArgs, physicalX) == 114 &&
                  offsetof(WinCeBootArgs, scanLine) == 118 && offsetof(WinCeBootArgs, colorDepth) == 120 &&
                  offsetof(WinCeBootArgs, masks) == 122 && offsetof(WinCeBootArgs, magic) == 128 &&
                  offsetof(WinCeBootArgs, cepc) == 136,
              "BOOT_ARGS field offsets");

// The header at the entry point, with the word behind it.
struct __attribute__((packed)) WinCeEntryHeader {
    u32 code;  // FA 90 EB 10
    u32 flag;
    u32 ctrlModBase;  // "VLM," in the image
    u32 ctrlModSize;  // the version in the image
    u32 ramSize;
};
static_assert(sizeof(WinCeEntryHeader) == 20, "the entry header and the RAM size word");

// What LOAD keeps across boots.
struct WinCeLoadContext {
    u32 entry;
    WinCeBootArgs savedArgs;
    u64 argsHost;
    u32 framebufferPartition;  // 0xFFFFFFFF none
    u32 ctrlModBase;
    u32 version;
    u8 memoryRelocation;
    u64 ctrlModHost;
    u64 entryHost;
    u64 imageAreaHost;
    u8 setVesaMode;
};

// A scanned image: the lowest address, the highest end and the entry.
struct WinCeImageScan {
    u32 low;
    u32 end;
    u32 entry;
};

constexpr char kWinCeSignature[] = "B000FF\n";
constexpr u32 kWinCeSignatureLength = 7;
constexpr u32 kWinCeRecordsAt = 15;
constexpr u32 kWinCeHeaderCode = 0x10EB90FA;  // FA 90 EB 10
constexpr u32 kWinCeHeaderTag = 0x564C4D2C;   // "VLM,"
constexpr u32 kWinCeBootArgsOffset = 0xF00;
constexpr u32 kWinCeBootArgsPointer = 0xFFC;
constexpr u32 kWinCeMaxCpus = 8;
constexpr u64 kWinCeLimit512M = 0x20000000;
constexpr u32 kWinCeNoPartition = 0xFFFFFFFF;

// Error codes of this module.
constexpr u32 kErrWinCe = 71;
constexpr u32 kErrWinCeLayout = 74;
constexpr u32 kErrWinCeAlignment = 87;
constexpr u32 kErrWinCeConfig = 81;

// Walks the records: false for an image that is not a valid one (a record
// or checksum fault, an end past the image, no end record).
bool ldrWinCeScan(const u8* image, u32 size, WinCeImageScan* scan);
// The serial divisor of a `debug_baud_rate` text.
u8 ldrWinCeBaudDivisor(const char* text);
// The KITL adapter of a `KITL_adapter_type` text.
u8 ldrWinCeAdapter(const char* text);
// The KITL transport of a `KITL_transport_type` text.
u16 ldrWinCeTransport(const char* text);
// Bytes a virtual framebuffer partition must hold for that scan line and height.
u32 ldrWinCeFramebufferNeed(u32 scanLine, u32 height);

bool ldrWinCeProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrWinCeLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// Enters the guest; returns when the graphics mode or the control module failed.
void ldrWinCeStart(OsRecord* os);
// Registers type 3 in its probe slot; false when the slot is taken.
bool ldrWinCeRegister();
// Forgets that a Windows CE OS has graphics (host tests).
void ldrWinCeReset();
