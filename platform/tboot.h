// TBOOT, the pre-kernel of a measured launch: its shared page (named on the
// boot command line), whether the system was started that way, its log
// printed into ours, and its shutdown entry for reset and power-off.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kTbootUuidSize = 16;
constexpr u32 kTbootLogBlocks = 10;
constexpr u32 kTbootLogWindow = 0x8000;  // what is mapped of the log
constexpr u32 kTbootLineSize = 512;      // one printed chunk plus its NUL
constexpr const char* kTbootLogPath = "/LOG";
constexpr const char* kTbootLogKey = "log_tboot_stat";

// 663c8dff-e8b3-4b82-aabf-19ea4d057a08 in memory order.
constexpr u8 kTbootSharedUuid[kTbootUuidSize] = {0xFF, 0x8D, 0x3C, 0x66, 0xB3, 0xE8, 0x82, 0x4B,
                                                 0xBF, 0xAA, 0x19, 0xEA, 0x4D, 0x05, 0x7A, 0x08};
// c0192526-6b30-4db4-844c-a3e953b88174 in memory order.
constexpr u8 kTbootLogUuid[kTbootUuidSize] = {0x26, 0x25, 0x19, 0xC0, 0x30, 0x6B, 0xB4, 0x4D,
                                              0x4C, 0x84, 0xA3, 0xE9, 0x53, 0xB8, 0x81, 0x74};

// The fields of the shared page this system uses.
struct __attribute__((packed)) TbootSharedPage {
    u8 uuid[kTbootUuidSize];
    u32 version;
    u32 logAddress;
    u32 shutdownEntry;
    u32 shutdownType;
};
static_assert(sizeof(TbootSharedPage) == 0x20 && offsetof(TbootSharedPage, logAddress) == 0x14 &&
                  offsetof(TbootSharedPage, shutdownEntry) == 0x18 && offsetof(TbootSharedPage, shutdownType) == 0x1C,
              "TBOOT shared page layout");

// The log's header; the text follows it, and positions count from there.
struct __attribute__((packed)) TbootLogHeader {
    u8 uuid[kTbootUuidSize];
    u16 maxSize;
    u16 currentPosition;
    u16 blockPosition[kTbootLogBlocks];
    u16 blockSize[kTbootLogBlocks];
    u8 blockCount;
};
static_assert(sizeof(TbootLogHeader) == 61 && offsetof(TbootLogHeader, maxSize) == 16 &&
                  offsetof(TbootLogHeader, currentPosition) == 18 && offsetof(TbootLogHeader, blockPosition) == 20 &&
                  offsetof(TbootLogHeader, blockSize) == 40 && offsetof(TbootLogHeader, blockCount) == 60,
              "TBOOT log header layout");
constexpr u32 kTbootLogTextSize = kTbootLogWindow - sizeof(TbootLogHeader);

// "Check for trusted environment": keeps the tboot= value as the shared-page
// address. True when that page carries TBOOT's UUID (then its log address is
// kept too).
bool tbootInit();
bool tbootInitAt(u32 sharedPage);
bool tbootPresent();
// Writes the type and enters TBOOT's shutdown entry, which does not return;
// returns at once without a checked shared page.
void tbootShutdown(u32 type);
u32 tbootSharedLogBase();
u32 tbootSharedSize();
void tbootPrintLog();

// How the shutdown entry is entered (a call in the kernel; host tests record
// it instead).
using TbootEnterRoutine = void (*)(u32 entry);
void tbootSetEnterRoutine(TbootEnterRoutine routine);

// Host tests: no TBOOT, the default enter routine.
void tbootReset();
