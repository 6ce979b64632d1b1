// Linux bzImage kernels. Guest type 6: the real-mode setup and the
// protected-mode kernel are placed in the OS's memory with an optional
// initramfs, and the setup header in the low area tells the kernel where
// everything went. A virtualized OS starts at the reset vector of its
// virtual BIOS, which jumps to the setup; a watched privileged OS enters the
// setup directly under the monitor. Guest type 20 (a bzImage that is also
// a PE image, on a machine without a usable PC BIOS) starts through the
// EFI boot stage at the kernel's EFI handover entry.
//
// Every offset and size read from the header is checked against the image
// before use, in 64-bit arithmetic, and every write lands inside a
// reservation made for the OS by this loader.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// The setup header: the bytes from 0x1F1 to 0x268 of the file, which the
// boot parameters page keeps at the same offsets.
struct __attribute__((packed)) LinuxSetupHeader {
    u8 setupSects;  // 0x1F1
    u16 rootFlags;
    u32 sysSize;
    u16 ramSize;
    u16 vidMode;  // 0x1FA
    u16 rootDev;
    u16 bootFlag;  // 0x1FE
    u16 jump;
    u32 header;   // 0x202 "HdrS"
    u16 version;  // 0x206
    u32 realmodeSwitch;
    u16 startSysSeg;
    u16 kernelVersion;
    u8 typeOfLoader;  // 0x210
    u8 loadFlags;     // 0x211
    u16 setupMoveSize;
    u32 code32Start;   // 0x214
    u32 ramdiskImage;  // 0x218
    u32 ramdiskSize;   // 0x21C
    u32 bootsectKludge;
    u16 heapEndPtr;  // 0x224
    u8 extLoaderVer;
    u8 extLoaderType;
    u32 cmdLinePtr;       // 0x228
    u32 initrdAddrMax;    // 0x22C
    u32 kernelAlignment;  // 0x230
    u8 relocatableKernel;
    u8 minAlignment;
    u16 xloadFlags;   // 0x236
    u32 cmdlineSize;  // 0x238
    u32 hardwareSubarch;
    u64 hardwareSubarchData;
    u32 payloadOffset;
    u32 payloadLength;
    u64 setupData;
    u64 prefAddress;     // 0x258
    u32 initSize;        // 0x260
    u32 handoverOffset;  // 0x264
};
constexpr u32 kLinuxHeaderOffset = 0x1F1;
static_assert(sizeof(LinuxSetupHeader) == 119, "the setup header is 119 bytes");
static_assert(offsetof(LinuxSetupHeader, vidMode) == 0x1FA - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, bootFlag) == 0x1FE - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, header) == 0x202 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, version) == 0x206 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, typeOfLoader) == 0x210 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, code32Start) == 0x214 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, heapEndPtr) == 0x224 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, cmdLinePtr) == 0x228 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, relocatableKernel) == 0x234 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, xloadFlags) == 0x236 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, cmdlineSize) == 0x238 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, prefAddress) == 0x258 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, initSize) == 0x260 - kLinuxHeaderOffset &&
                  offsetof(LinuxSetupHeader, handoverOffset) == 0x264 - kLinuxHeaderOffset,
              "setup header field offsets");
constexpr u32 kLinuxHeaderEnd = kLinuxHeaderOffset + sizeof(LinuxSetupHeader);

constexpr u16 kLinuxBootFlag = 0xAA55;
constexpr u32 kLinuxHdrS = 0x53726448;  // "HdrS"
constexpr u8 kLinuxLoadedHigh = 1u << 0;
constexpr u8 kLinuxCanUseHeap = 1u << 7;
constexpr u16 kLinuxXlfHandover64 = 1u << 3;
constexpr u32 kLinuxSectorSize = 512;
constexpr u32 kLinuxDefaultSetupSects = 4;
constexpr u32 kLinuxOldCmdlineBuffer = 256;
constexpr u32 kLinuxCmdlineReserve = 28;  // room kept for the added words
constexpr u64 kLinuxKernelWindowFactor = 6;
constexpr u64 kLinuxDefaultAlignment = 0x400000;
constexpr u64 kLinuxFixedKernel = 0x100000;
constexpr u64 kLinuxLowAreaLow = 0x8000;
constexpr u64 kLinuxLowAreaHigh = 0x86000;
constexpr u64 kLinuxOldInitrdMax = 0x37FFFFFF;
constexpr u64 kLinuxInitramfsSpare = 0x400000;
constexpr u32 kLinuxCmdlineRoundPage = 2048;
constexpr u16 kLinuxProtocol202 = 0x202;
constexpr u16 kLinuxProtocol203 = 0x203;
constexpr u16 kLinuxProtocol204 = 0x204;
constexpr u16 kLinuxProtocol206 = 0x206;
constexpr u16 kLinuxProtocol20A = 0x20A;
constexpr u16 kLinuxProtocol20C = 0x20C;
constexpr char kLinuxAddedWords[] = " hpet=disable dis_ucode_ldr";

// Error codes of this module.
constexpr u32 kErrLinuxTooOld = 39;
constexpr u32 kErrLinuxLowMemory = 40;
constexpr u32 kErrLinuxCmdlineLong = 41;
constexpr u32 kErrLinuxLoad = 79;

// Boot kinds of a bzImage.
constexpr u32 kLinuxNotBzImage = 0;
constexpr u32 kLinuxTooOld = 1;
constexpr u32 kLinuxUsable = 2;
constexpr u32 kLinuxUsableEfi = 3;

// What the header says, checked against the image: the setup lies inside
// the file with at least one byte of protected-mode kernel behind it, and
// fields the protocol version does not carry read as 0.
struct LinuxImageInfo {
    LinuxSetupHeader header;
    u32 setupSize;
    u32 kernelSize;  // P: the protected-mode bytes after the setup
    u32 kind;
};

// What LOAD leaves for START; allocated on the first LOAD.
struct LinuxLoadContext {
    u32 realModeEntry;  // the setup's start + 0x200
    u32 kernel;         // code32_start
    u32 cmdLine;        // cmd_line_ptr
};

// Reads and checks the header of a bzImage of size bytes. The kind is 0
// for anything that is not a bzImage with its setup inside the file.
LinuxImageInfo ldrLinuxInspect(const u8* image, u64 size);

// The command-line buffer of the kernel: cmdline_size + 1 from protocol
// 2.06 on, else 256 bytes.
u64 ldrLinuxCmdlineBuffer(const LinuxSetupHeader& header);
// A boot line of length characters fits a buffer of that size with the
// added words: 0, or error 79 (empty) or 41 with *excess the characters
// too many.
u32 ldrLinuxCheckBootline(u32 length, u64 buffer, u32* excess);
// Where the command line goes at the end of the low area: the buffer's
// start, moved down to the 2 KB boundary of its page when it lies in the
// upper half of a page.
u64 ldrLinuxCmdLinePtr(u64 lowAreaEnd, u64 buffer);

// Where the protected-mode kernel may go: a fixed kernel at 1 MB, a
// relocatable one (protocol 2.05 on) in the lowest free window of
// 6 x P bytes (or init_size when that is more) at or above low, aligned to
// kernel_alignment.
struct LinuxKernelPlan {
    u64 low;
    u64 high;  // the window's end: reserve [low, high) with size bytes
    u64 size;
    u8 order;
    bool fixed;
};
// 0, or error 79 for an alignment that is no power of two or a window that
// cannot lie below 4 GB.
u32 ldrLinuxKernelPlan(const LinuxImageInfo& info, u64 low, LinuxKernelPlan* plan);

// Accepted initramfs contents: cpio newc, an ext2/3/4 image or xz. Anything
// else records error 79 with its first 16 bytes.
bool ldrCheckInitramfs(const u8* bytes, u64 size);

// The boot kind of the runtime's first image, brought into memory when
// needed (error 39 recorded for a kernel that is too old).
u32 ldrLinuxBootKind(const OsRecord* os, BootImage* image);

// Whether a kernel with an EFI handover entry starts as type 20: when no PC
// BIOS may be used or the boot loader passed a framebuffer.
bool ldrLinuxWantsEfi();
bool ldrLinuxProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrLinuxLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// Starts the OS; returns only when its entry state cannot be set.
void ldrLinuxStart(OsRecord* os);
// Type 20: the kernel behind the EFI boot stage, entered at its handover
// entry with a boot parameters page and the command line after it.
u32 ldrLinuxEfiLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
void ldrLinuxEfiStart(OsRecord* os);
// Registers types 6 and 20 in their probe slot; false when it is taken.
bool ldrLinuxRegister();
