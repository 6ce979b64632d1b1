// Runtimes: the alternative boot configurations of an OS (/OS/n/RUNTIME/m),
// each with its images and boot line. Every image is kept for the whole run
// in a hidden shared-memory partition, so that a permitted guest can replace
// it before a reload. The boot watchdog of a virtualized OS resets it into a
// fallback runtime when the guest does not report itself alive in time.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "os/boot_image.h"

struct OsRecord;

// A kept image starts with {u32 size, u32 header size}, then the image.
struct __attribute__((packed)) RtImageHeader {
    u32 size;
    u32 headerSize;  // kRtImageHeaderSize
};
static_assert(sizeof(RtImageHeader) == 8, "a kept image's header is 8 bytes");
static_assert(offsetof(RtImageHeader, headerSize) == 4, "kept image header field offsets");

constexpr u32 kRtImageHeaderSize = sizeof(RtImageHeader);
constexpr u32 kRtIoApicKeySize = 1280;
constexpr u32 kRtWatchdogNone = 0xFFFFFFFFu;  // `_boot_WD_timeout` and `_boot_WD_runtime_ID`
// "Ohng2sho" and three two-digit numbers: OS, runtime, image.
constexpr u32 kRtHiddenNameSize = 15;
// A hidden partition's name starts with this; the rest is the OS, runtime
// and image numbers.
constexpr char kShmHiddenPrefix[] = "Ohng2sho";
constexpr u32 kShmHiddenPrefixLength = 8;

// The shared-memory part keeps every runtime image in a hidden partition, so
// that a reboot of the OS finds it again. Start-up fills the table (copied);
// without addHiddenPartition no image is kept, without hiddenPartitionSize no
// kept image is found; null empties the table.
struct RuntimeHooks {
    u32 (*addHiddenPartition)(const char* name, u64 base, u64 size);  // 0, or an error
    bool (*hiddenPartitionSize)(const char* name, u64* size);         // false when there is none
};
void rtSetHooks(const RuntimeHooks* hooks);

// Error codes of this module.
constexpr u32 kErrRtConfig = 81;
constexpr u32 kErrRtLocationRead = 73;
constexpr u32 kErrRtRegistry = 80;

// Builds every OS's runtimes and images from the configuration, stores the
// padded boot lines, keeps each image in its hidden partition and makes the
// per-OS keys of this step.
u32 osSetupRuntimes();
// Packed images: records the packed bytes and the unpacked size. *packed
// (when given) tells whether the image is packed; 0 or error 81.
u32 osImageDetectPacking(BootImage* image, bool* packed);
// Before a reload: every image is taken again from its hidden partition as
// the guest may have left it there, bounded by the partition. 0 or error 81.
u32 osImageRefresh(OsRecord* os);
// The most room any runtime of the OS has for its image number i.
u64 osLargestImageSize(OsRecord* os, u32 i);
// The boot line's length without trailing white space.
u32 osBootlineLength(const RuntimeNode* runtime);
// /_CORE/xx `_OS_IOAPIC`: 1280 zero bytes. 0, error 2 or 80.
u32 osCreateIoApicKey(u8 bootCpu);

// ---- Boot watchdog (virtualized operating systems only) ---------------------

u32 rtBootWatchdogInit(OsRecord* os);
// Arms the watchdog of the runtime about to boot when it has a limit.
bool rtBootWatchdogStart(u32 osNumber);
// True when the limit is exceeded: the OS is to be reset into the fallback.
bool rtBootWatchdogCheck(u32 osNumber, u32 elapsedMs);
// rtBootWatchdogCheck with the time since the previous poll (or the start)
// taken from the time-stamp counter.
bool rtBootWatchdogPoll(u32 osNumber);

// Frees the runtimes of every OS record and forgets the watchdogs (host tests).
void rtReset();
