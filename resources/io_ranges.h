// The I/O-port range table: every assignment of ports to an operating
// system, to the hypervisor or to all, kept sorted by first port, merged per
// owner, refused on conflicts between owners, and published in the registry
// (/_IO `_config`) once start-up has filled it.
#pragma once

#include "kernel/types.h"

// One entry; the registry copy is an array of these.
struct __attribute__((packed)) IoRange {
    u16 first;
    u16 length;
    u16 owner;  // boot-CPU APIC id 0-254, kIoOwnerHypervisor or kIoOwnerShared
};
static_assert(sizeof(IoRange) == 6, "an I/O range is 6 bytes");
static_assert(offsetof(IoRange, length) == 2 && offsetof(IoRange, owner) == 4, "I/O range field offsets");

constexpr u16 kIoOwnerMaxOs = 254;
constexpr u16 kIoOwnerHypervisor = 511;  // hidden from every OS
constexpr u16 kIoOwnerShared = 767;
constexpr u16 kIoOwnerNone = 1023;  // reported for ports no entry covers
constexpr u32 kIoPortLimit = 0x10000;

constexpr u32 kIoConfigSections = 100;  // /IO_RANGE/0 to /IO_RANGE/99
constexpr const char* kIoRegistryPath = "/_IO";
constexpr const char* kIoRegistryKey = "_config";

constexpr u32 kErrIoFrozen = 104;
constexpr u32 kErrIoRange = 124;

// Adds a range for an owner (anything but 0-254, 511 and 767 counts as 511).
// A failure leaves the table unchanged. A length of 0 adds nothing.
u32 ioRangeAdd(u16 first, u16 length, u32 owner);
// Adds a range for OS n's boot CPU (the hypervisor when there is no such OS),
// warning when the OS also maps one of the ports to the log.
u32 ioRangeAssignToOs(u16 first, u16 length, u32 osNumber);

u32 ioRangeGetCount();
// Entry n, null when n >= count.
const IoRange* ioRangeGet(u32 n);
u32 ioPortGetOwner(u16 port);
void ioRangeSort();

// Freezes the table, prints it and writes it to /_IO `_config`.
u32 ioRangePrint();
// Reads the [/IO_RANGE/n] sections.
u32 ioRangesFromConfig();

// Host tests: an empty, unfrozen table.
void ioRangeReset();
