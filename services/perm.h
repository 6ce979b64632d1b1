// API permissions: which service requests an OS may make against which other
// OS or shared-memory partition. Built once at start-up from the [/OS/n]
// permission keys; the lists are published under /_CORE/xx for the guests'
// control modules, and the hypervisor answers from its own private copies
// (the registry copy is guest-writable).
#pragma once

#include "kernel/types.h"

// /SYSTEM `security_level`, clamped to this.
constexpr u32 kPermMaxLevel = 2;
// Fills the unused places of a permission list.
constexpr u8 kPermNoOs = 0xFF;

// permCheck answers.
constexpr u32 kPermNoRecord = 0;
constexpr u32 kPermNotVisible = 1;
constexpr u32 kPermRefused = 2;
constexpr u32 kPermRefusedAlways = 3;
constexpr u32 kPermAllowed = 4;

// The target permCheck takes for codes that name none.
constexpr u32 kPermNoTarget = 255;

constexpr u32 kErrPermConfig = 13;

enum PermList : u32 {
    kPermListQuery,
    kPermListShutdown,
    kPermListHalt,
    kPermListBoot,
    kPermListLoad,
    kPermListCount,
};

// One per OS, in OS number order; permCheck finds only those of virtualized
// OSes, permCheckFromModule those of every OS. Lists are n bytes (n = the
// number of configured OSes) of OS keys filled with kPermNoOs; they point
// into the module's private memory.
struct PermRecord {
    u8 osKey;
    u32 osNumber;
    const u8* lists[kPermListCount];
    // Access bits of the OS's `_SHM_list` entries (read, write), one byte per
    // entry; null until shmPermInit ran.
    const u8* partitionAccess;
    u32 timeSyncAnswer;  // kPermAllowed, or kPermRefused at level 2 without the permission
    u8 virtualized;
};

// Writes every OS's lists and builds the records: 0, error 13 for a key that
// names an unconfigured OS or partition, error 2, or the registry's error.
u32 permInit();
// Sets the access bits of every OS's `_SHM_list` once the lists exist and
// keeps them for permCheck: 0 or error 13.
u32 shmPermInit();

// The answer for request code from the OS with callerKey against target
// (an OS key for 14xx/17xx, a partition-list index for 12xx, kPermNoTarget
// for 3xx).
u32 permCheck(u32 code, u8 callerKey, u32 target);
// The same answer for an OS-control code (14xx) or a system-wide one (3xx)
// that a privileged OS's control module handed the hypervisor: its private
// lists decide, as they would for a virtualized caller. kPermNoRecord for
// other codes.
u32 permCheckFromModule(u32 code, u8 callerKey, u32 target);
// The highest OS number among the caller and the OSes it may query; 0 when
// the caller has no record.
u32 permHighestVisibleOs(u8 callerKey);

u32 permGetSecurityLevel();
const PermRecord* permFindRecord(u8 callerKey);
// Forgets the records and lists (host tests).
void permReset();
