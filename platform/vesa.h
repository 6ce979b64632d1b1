// VESA BIOS Extensions through INT 10h: controller and mode information, the
// mode list, the best-fit and exact-fit mode pickers of the OS loaders and
// mode setting.
#pragma once

#include "cpu/descriptors.h"
#include "kernel/types.h"

constexpr u32 kErrVesaMode = 83;  // "Invalid VESA mode. Please check configuration file."

constexpr u8 kVbeInterrupt = 0x10;
constexpr u16 kVbeSuccess = 0x004F;
constexpr u16 kVbeFnControllerInfo = 0x4F00;
constexpr u16 kVbeFnModeInfo = 0x4F01;
constexpr u16 kVbeFnSetMode = 0x4F02;
constexpr u16 kVbeFnCurrentMode = 0x4F03;
constexpr u16 kVbeLinearFramebuffer = 0x4000;
constexpr u16 kVbeListEnd = 0xFFFF;
constexpr u16 kVbeMinVersion = 0x0200;
constexpr u32 kVbeRequestSignature = 0x32454256;  // bytes "VBE2"

constexpr u32 kVbeControllerInfoSize = 512;
constexpr u32 kVbeModeInfoSize = 256;
// A BIOS list is firmware input: never follow it further than this.
constexpr u32 kVbeMaxModes = 1024;

// The 64 KB call buffer in low memory.
constexpr u64 kVbeBufferLow = 0x20000;
constexpr u64 kVbeBufferHigh = 0x7E000;  // exclusive
constexpr u32 kVbeBufferSize = 0x10000;
constexpr u8 kVbeBufferOrder = 16;
constexpr u32 kVbeBufferMemType = 260;

// Controller information block offsets.
constexpr u32 kVbeInfoVersion = 0x04;
constexpr u32 kVbeInfoModeList = 0x0E;  // far pointer offset:segment

// Mode information block offsets.
constexpr u32 kVbeModePitch = 0x10;
constexpr u32 kVbeModeXRes = 0x12;
constexpr u32 kVbeModeYRes = 0x14;
constexpr u32 kVbeModePlanes = 0x18;
constexpr u32 kVbeModeBpp = 0x19;
constexpr u32 kVbeModeRedSize = 0x1F;  // then red position, green size/pos, blue size/pos
constexpr u32 kVbeModeFramebuffer = 0x28;

// The graphics request of an OS loader: width, height and depth in, the
// chosen mode out.
struct __attribute__((packed)) VesaGraphicsRequest {
    u32 framebuffer;
    u16 mode;
    u16 width;
    u16 height;
    u16 xResolution;
    u16 yResolution;
    u16 bytesPerScanLine;
    u16 bitsPerPixel;  // compared through its low byte
    u8 redMaskSize, redFieldPosition;
    u8 greenMaskSize, greenFieldPosition;
    u8 blueMaskSize, blueFieldPosition;
};
static_assert(sizeof(VesaGraphicsRequest) == 24, "graphics request layout");
static_assert(__builtin_offsetof(VesaGraphicsRequest, bitsPerPixel) == 16, "graphics request layout");
static_assert(__builtin_offsetof(VesaGraphicsRequest, redMaskSize) == 18, "graphics request layout");

u16 vbeCall(u16* ax, u16* bx, u16* cx, u16* dx, u16* es);
u32 vesaGetControllerInfo(u8* destination);
u16 vesaGetModeInfo(u8* destination, u16 mode);
u32 vesaGetCurrentMode(u16* mode);
const u16* vesaGetModeList();
u32 vesaListModes(u8* destination, u16* mode);
u32 vesaPickModeList(VesaGraphicsRequest* request);
u32 vesaFindMode(VesaGraphicsRequest* request);
u32 vesaSetMode(u16 mode);
u32 vesaSetModeNumber(u16 mode);
u16 vesaCurrentMode();
void vesaSetCurrentMode(u16 value);
void vesaProbeModes();

// Test seams: the BIOS call and the low-memory buffer (0 = reserve it).
using VesaCallRoutine = u32 (*)(InterruptFrame* frame, u32 interrupt, u16 extraMask);
void vesaSetCallRoutine(VesaCallRoutine routine);  // nullptr restores biosCallInterrupt
void vesaSetBuffer(u32 physical);
void vesaReset();
