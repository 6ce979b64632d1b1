// Error records: the last error, a ring of the last eight, and the table of
// the 149 codes with their messages.
//
// Location codes. The second argument of errSet names the call site; the
// error dump prints it in hex beside the code ("ERR: 00000048 | 0119A004 |
// ..."), so a code, once shipped, keeps its value. Every code has the shape
// 0xSSMMGNNN:
//   SS   subsystem: 01 kernel (start-up, CPUs, interrupts, paging, heap, log),
//        02 configuration, registry and boot information, 03 platform
//        firmware and ACPI, 04 resource partitioning (memory map, devices,
//        IOMMU), 05 operating-system management and loaders, 06 guest
//        services and shared areas, 07 virtualization (monitors, VMs, their
//        CPUs), 08 virtual platform devices, 09 virtual PCI and ACPI,
//        0A the emulator core, 0B the emulator's handlers and the port
//        models beside them (the PIT, the port guards), 0C storage
//        sharing, 0D USB sharing, 0E the network log.
//   MM   the module within its subsystem, one byte of its own per module.
//   G    the file or group of sites within the module (A the module's first
//        file, B its second, other digits for further files or groups).
//   NNN  the site within the group, counted from 1 (000 is the module's
//        general site where one code serves several calls).
// A code is declared once, as `constexpr u32 kLocName = 0xSSMMGNNN;` at the
// top of the file that records it (in the module's header when several files
// pass it), and no two definitions share a value. A call site passes its kLoc
// name, never a bare number nor a code address (the kernel's addresses,
// 0x01xxxxxx, would read as codes of the kernel subsystem).
// tools/check_locations.py (ctest locations.tree) holds the tree to all this.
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
