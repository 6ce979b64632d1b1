// Intel microcode updates: choosing the update that fits this processor from
// a boot module (a single update or a ustar archive of them), keeping a copy
// of it, and applying it on every logical CPU.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

struct LogicalCpuEntry;  // cpu/cpu_enum.h

// The published update header; the update data follows it.
struct __attribute__((packed)) UcodeHeader {
    u32 headerVersion;  // must be 1
    u32 updateRevision;
    u32 date;
    u32 processorSignature;  // compared with CPUID leaf 1 EAX
    u32 checksum;
    u32 loaderRevision;
    u32 processorFlags;  // one bit per platform id
    u32 dataSize;        // 0: the update is 2048 bytes long
    u32 totalSize;
    u32 reserved[3];
};
static_assert(sizeof(UcodeHeader) == 48, "a microcode header is 48 bytes");
static_assert(offsetof(UcodeHeader, updateRevision) == 4 && offsetof(UcodeHeader, processorSignature) == 12 &&
                  offsetof(UcodeHeader, processorFlags) == 24 && offsetof(UcodeHeader, dataSize) == 28 &&
                  offsetof(UcodeHeader, totalSize) == 32,
              "microcode header field offsets");

constexpr u32 kUcodeHeaderSize = sizeof(UcodeHeader);
constexpr u32 kUcodeHeaderVersion = 1;
constexpr u32 kUcodeDefaultSize = 2048;  // the length of an update whose data size is 0

constexpr u32 kMsrPlatformId = 0x17;         // IA32_PLATFORM_ID: bits 50-52 the platform id
constexpr u32 kMsrBiosUpdateTrigger = 0x79;  // IA32_BIOS_UPDT_TRIG
constexpr u32 kMsrBiosSignId = 0x8B;         // IA32_BIOS_SIGN_ID (AMD: patch level)
constexpr u32 kPlatformIdShift = 50;
constexpr u64 kPlatformIdMask = 7;

// Results of ucodeCheckHeader and ucodeCheck.
constexpr u32 kUcodeFits = 0;
constexpr u32 kUcodeUpToDate = 1;
constexpr u32 kUcodeSignatureMismatch = 2;
constexpr u32 kUcodeHeaderVersionBad = 3;
constexpr u32 kUcodePlatformMismatch = 4;
constexpr u32 kUcodeNotMicrocode = 5;

constexpr u32 kUcodeNoRevision = 0xFFFFFFFFu;
// The update copy's owner code in the memory map and its alignment order.
constexpr u32 kUcodeMemoryType = 260;
constexpr u8 kUcodeAlignOrder = 4;
// How long an odd APIC id waits for its even sibling's microcode step.
constexpr u64 kUcodeSiblingWaitNs = 100000000;

// The revision the CPU reports; kUcodeNoRevision on other vendors.
u32 ucodeReadRevision();

// The update's length at address: total size, or 2048 when the data size
// is 0. False when the header's sizes are not consistent or the update
// does not fit in `available` bytes.
bool ucodeLength(u64 update, u64 available, u32* length);
// Header version 1, consistent sizes and a word sum of 0 over the update.
bool ucodeChecksumOk(u64 update, u64 available);
u32 ucodeCheckHeader(const UcodeHeader* header, u32 signature, u32 platformId, u32 revisionAtStart);
u32 ucodeCheck(u64 update, u64 available, u32 signature);

// Boot processor, once: reads /SYSTEM microcode_file and chooses the
// update for the CPU with that signature; true when there is one to apply.
bool ucodeUpdate(u32 signature);
// Every CPU: applies the chosen update. An odd APIC id first waits for its
// even sibling's microcode step in the probe table (256 entries by APIC id).
bool ucodeApplyOnCpu(u32 apicId, const LogicalCpuEntry* probeTable);

u32 ucodeGetUpdateRevision();  // kUcodeNoRevision when there is no update
u32 ucodeGetRevision();
u32 ucodeGetRevisionAtStart();
// The copy's physical address (header included), 0 when there is none.
u64 ucodeGetUpdateAddress();
void ucodeRelease();
// Back to the state at load (tests).
void ucodeReset();
