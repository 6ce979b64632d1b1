// Guest type 10: a 32-bit ELF boot image with a Multiboot-1 header whose
// startup program is "startup-qvr". The image is placed by its ELF segments
// and entered as a Multiboot kernel. A version header at offset 2 of the
// loaded image sets the CPU limit, the bitness and the need for the virtual
// MMU; the control module is announced in a read-only page directly below
// the image. Every offset the image gives is checked against the loaded range.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "os/boot_image.h"
#include "os/os_records.h"

// The version header, 14 bytes at offset 0 of the loaded image (the two
// bytes in front of the signature jump over it).
struct __attribute__((packed)) QnxVersionHeader {
    u8 jump[2];
    u32 signature;
    u32 version;      // bits 0-15 version - 1, 16-23 bitness, 24-31 1
    u32 startupName;  // offset from the image start
};
static_assert(sizeof(QnxVersionHeader) == 14, "the version header is 14 bytes");
static_assert(offsetof(QnxVersionHeader, signature) == 2 && offsetof(QnxVersionHeader, version) == 6 &&
                  offsetof(QnxVersionHeader, startupName) == 10,
              "version header field offsets");

// The control-module block at the start of the page below the image.
struct __attribute__((packed)) QnxCtrlBlock {
    char text[16];  // "QVRCTRLMULTIBOOT", no terminator
    u32 zero;
    u32 ctrlModBase;
    u32 ctrlModSize;
};
static_assert(sizeof(QnxCtrlBlock) == 28, "the control-module block is 28 bytes");
static_assert(offsetof(QnxCtrlBlock, ctrlModBase) == 20 && offsetof(QnxCtrlBlock, ctrlModSize) == 24,
              "control-module block field offsets");

constexpr u32 kQnxSignature = 0x5256515F;  // "_QVR"
constexpr u32 kQnxRefusedFlags = 0xFFFEFFF8;
constexpr u32 kQnxBitness32 = 1;
constexpr u32 kQnxBitness64 = 2;
constexpr u32 kQnxMaxVersion = 3;
constexpr u32 kQnxStartupWindow = 512;
constexpr u32 kQnxStartupArgs = 10;
constexpr u32 kQnxV0CtrlModMax = 0x10000;
constexpr u32 kQnxV0Below = 0x5000;
constexpr u32 kQnxLowBlock = 0x40000;
constexpr u64 kQnxLowBlockFrom = 0x10FFF0;
constexpr u64 kQnxLowBlockTo = 0x1000000;
constexpr u64 kQnxAreaBase = 0x1000000;
constexpr u64 kQnxMbiBlock = 0x400000;
// Under memory relocation: the guest addresses of the IPI page and the low
// block, and the granule of the host memory behind the rest.
constexpr u64 kQnxRelocatedIpiPage = 0x70000;
constexpr u64 kQnxRelocatedLowBlock = 0x100000;
constexpr u32 kQnxRelocatedGranuleMb = 512;

// What the version header says.
struct QnxVersion {
    u32 version;  // 0 without the signature
    u32 bitness;
    u32 startupName;
    bool hasHeader;
};

// Error codes of this module.
constexpr u32 kErrQnxConfig = 81;

// Decodes a version header: false for an unsupported one (*v then holds
// the version number it names).
bool ldrQnxDecodeVersion(const QnxVersionHeader* header, QnxVersion* v);
// The most CPUs a version supports.
u32 ldrQnxCpuLimit(u32 version);
// Whether the window at the startup name holds "startup-qvr" (*named) and
// one of its arguments begins "-x" (*wide).
void ldrQnxStartupArgs(const char* window, u32 size, bool* named, bool* wide);

bool ldrQnxProbe(OsRecord* os, RuntimeNode* runtime);
u32 ldrQnxLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId);
// Enters the guest; returns only when a step failed.
void ldrQnxStart(OsRecord* os);
// Registers type 10 in its probe slot; false when the slot is taken.
bool ldrQnxRegister();
