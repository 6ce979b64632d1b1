// Error records: the last error, a ring of the last eight, and the table of
// the 149 codes with their messages.
#pragma once

#include "kernel/types.h"

struct ErrRecord {
    u32 code;
    u32 location;
    u32 detail[5];
};
static_assert(sizeof(ErrRecord) == 28, "an error record is seven words");

struct ErrTableEntry {
    u32 code;
    const char* message;
};

constexpr u32 kErrTableSize = 149;

u32 errSet(u32 code, u32 location, u32 d1 = 0, u32 d2 = 0, u32 d3 = 0, u32 d4 = 0, u32 d5 = 0);
u32 errClear();
u32 errGetLast();
ErrRecord* errCopyLast(ErrRecord* destination);
void errReset();
u32 errInHistory(u32 code);
void errDumpHistory();
const ErrTableEntry* errTable();

// The code address a recording routine returns to: the conventional fifth
// detail word of most call sites.
#define ERR_RETURN_ADDRESS() (static_cast<u32>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))))

// Codes the kernel itself records (the table holds all of them).
constexpr u32 kErrNotEnoughMemory = 2;
constexpr u32 kErrInterruptConfig = 35;
constexpr u32 kErrSignatureNotFound = 43;
constexpr u32 kErrUnexpectedInterrupt = 48;
constexpr u32 kErrKeyMissing = 61;
constexpr u32 kErrLimitExceeded = 66;
constexpr u32 kErrHypervisorBootFailed = 75;
constexpr u32 kErrTimer = 76;
constexpr u32 kErrRegistryWrite = 95;
constexpr u32 kErrNoOperatingSystem = 96;
