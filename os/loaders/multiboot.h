// Multiboot kernels as guests: the search for a Multiboot-1 header, the
// placement of a kernel by its header's address fields or by its ELF
// sections, the range behind it, the entry with EAX = 0x2BADB002 and EBX =
// the guest Multiboot information, and the guest type 15: a kernel with a
// Multiboot-1 header and a tag word in front of it, plus an optional
// initramfs. Images are outside input: every header field is checked
// against the image before bytes are copied.
#pragma once

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"
#include "os/os_setup.h"

// The Multiboot-1 header a kernel carries in its first 8 KB.
struct __attribute__((packed)) Mb1Header {
    u32 magic;
    u32 flags;
    u32 checksum;  // magic + flags + checksum = 0
    u32 headerAddr;
    u32 loadAddr;
    u32 loadEndAddr;
    u32 bssEndAddr;
    u32 entryAddr;
};
static_assert(sizeof(Mb1Header) == 32, "the Multiboot-1 header with its address fields is 32 bytes");
static_assert(offsetof(Mb1Header, headerAddr) == 12 && offsetof(Mb1Header, loadAddr) == 16 &&
                  offsetof(Mb1Header, entryAddr) == 28,
              "Multiboot-1 header field offsets");

constexpr u32 kMb1HeaderMagic = 0x1BADB002;
constexpr u32 kMb1HeaderAddressFields = 1u << 16;
constexpr u32 kMbHeaderSearchBytes = 8192;

// The type-15 tag in front of the header, as the u32 its four bytes make.
constexpr u32 kMbTagPlain = 0x636C724C;  // "Lrlc": v 0, c 0
constexpr u32 kMbTagValue = 0x636C724D;  // "Mrlc": v the u32 in front
constexpr u32 kMbTagSplit = 0x636C724E;  // "Nrlc": v bits 0-7, c bits 16-23 of it
constexpr u32 kMbPlacementMax = 3;
constexpr u32 kMbPlacement64 = 3;
// Header flag bits a type-15 kernel may ask for: 0, 1, 2 and 16.
constexpr u32 kMbType15RefusedFlags = 0xFFFEFFF8;

// Initramfs contents type 15 accepts.
constexpr u32 kMbInitramfsExt2MagicOffset = 1080;
constexpr u16 kMbInitramfsExt2Magic = 0xEF53;

// Placement of type 15 without memory relocation.
constexpr u64 kMbKernelLow = 0x6000000;
constexpr u64 kMbLimit896M = 0x38000000;  // ends at or below 0x37FFFFFF
constexpr u64 kMbLimit4G = 0xFFFFFFFF;    // ends at or below 0xFFFFFFFE
constexpr u64 kMbLimit512M = 0x20000000;
constexpr u64 kMbLimit3G = 0xB0000000;       // ends at or below 0xAFFFFFFF
constexpr u64 kMbLastLowStart = 0x37FFFFFF;  // highest start of the v = 0 rest
constexpr u64 kMbIpiLow = 0x5E000;
constexpr u64 kMbIpiHigh = 0x100000;
constexpr u32 kMbIpiArea = 0x2000;
constexpr u32 kMbIpiArea64 = 0x4000;
constexpr u64 kMbFourMb = 0x400000;
constexpr u64 kMbTwoMb = 0x200000;
constexpr u64 kMbLowPartMin = 0x8000000;   // 128 MB
constexpr u64 kMbChunkLarge = 0x20000000;  // 512 MB
constexpr u64 kMbChunkSmall = 0x4000000;   // 64 MB
constexpr u64 kMbChunkLimit = 1ull << 48;
constexpr u8 kMbKernelOrder = 24;  // 16 MB
// Memory relocation: the reboot entry, the start-up area at its fixed guest
// address and the granule of the rest.
constexpr u32 kMbRelocatedReboot = kLdrRelocatedReboot;
constexpr u64 kMbRelocatedIpiArea = 0x70000;
constexpr u32 kMbRelocatedGranuleMb = 16;
constexpr u32 kMbCmdlineShort = 256;
constexpr u32 kMbCmdlineLong = 2048;
constexpr u32 kMbCtrlPartMax = 42;
constexpr u32 kMbCmdlineSlack = 108;

// Error codes of this module.
constexpr u32 kErrMbLoad = 81;
constexpr u32 kErrMbInitramfs = 79;
constexpr u32 kErrMbCmdlineTooLong = 41;

// ---- Multiboot kernels -----------------------------------------------------

// The first header with a zero checksum sum at a 4-byte step of the first
// min(size, 8192) bytes, or none.
const Mb1Header* ldrFindMultibootHeader(const BootImage* image);
bool ldrMbHasLoadAddresses(const Mb1Header* header);
// Copies the kernel by its header's address fields into a range reserved
// for the OS in [base, base + window) aligned to 2^order (or exactly at
// fixed), at least minimumSize long. 0, or error 81 after the messages.
u32 ldrPlaceMbKernel(OsRecord* os, const BootImage* image, u64 base, u64 window, u32 minimumSize, u8 order, u64 fixed,
                     u32 numaMask);
// The guest address of a relocated OS's start-up area of size bytes: the
// fixed low address, or right below a kernel whose range starts at
// kernelBase over it (the OS sees only its own layout, in which everything
// else lies behind the kernel); kMbNoAddress when there is no room below.
u64 ldrMbRelocatedIpiArea(u64 kernelBase, u32 size);
// A 32-bit ELF kernel at the addresses of its sections. 0 or error 81.
u32 ldrLoadElfSegments(OsRecord* os, const BootImage* image, bool relocation, u32 numaMask);
// Reserves size bytes right behind the kernel's range. 0 or error 81.
u32 ldrReserveAfterKernel(OsRecord* os, u32 size, bool relocation, u32 numaMask);
// Frees the context and enters the kernel with EAX = 0x2BADB002 and EBX =
// the information: under the monitor, or natively with the control
// registers reset. Does not return.
[[noreturn]] void ldrStartMultibootKernel(OsRecord* os);
// The START of a Multiboot guest type once its context is there: calls the
// control module's entry, completes and checks the information (a failed
// check records error 81 at infoCheckLocation), closes the block and enters
// the kernel flat at its entry. Returns only when a step failed.
void ldrFinishMultibootStart(OsRecord* os, u32 infoCheckLocation);

// ---- Type 15 ---------------------------------------------------------------

// v and c of the tag in front of the header; false when there is none or v
// is above 3.
bool ldrLinuxMbTag(const BootImage* image, const Mb1Header* header, u32* v, u32* c);
bool ldrCheckInitramfs(const u8* bytes, u32 size);
bool ldrLinuxMbProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrLinuxMbLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
void ldrLinuxMbStart(OsRecord* os);
// Registers type 15 in its probe slot; false when the slot is taken.
bool ldrMultibootRegister();
