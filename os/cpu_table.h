// The CPU table: one entry per logical CPU in the order CPU identification
// found them, each with the operating systems that run on it. The
// configuration numbers CPUs by their position in this table counted from 1.
// Built once at start-up on the boot processor; read afterwards from every
// CPU without a lock.
#pragma once

#include "kernel/types.h"

struct OsRecord;

struct OsCpuLink {
    OsCpuLink* next;
    OsRecord* os;
};

struct CpuTableEntry {
    u8 apicId;
    u8 used;  // 1 once the CPU is assigned to an OS
    // The OSes on this CPU in the order they were linked: the first is always
    // the configured OS, a borrowing internal machine comes after it.
    OsCpuLink* links;
};

constexpr u32 kOsNoId = 0xFFFFFFFFu;
constexpr u8 kOsNoApic = 255;

// ---- Building --------------------------------------------------------------

// The logical CPUs from CPU identification, by local APIC id in table order,
// and whether the processor runs two threads per core (then the two threads
// of a core are neighbours at positions 2k and 2k + 1). Replaces any earlier
// table; the entries start unused. Error 2 when the table cannot be
// allocated.
u32 osBuildCpuTable(const u8* apicIds, u32 count, bool twoThreadsPerCore);
// Frees the table and its links (host tests; the kernel builds it once).
void osFreeCpuTable();
// Appends a link to os at the end of the entry's links; running out of
// memory records error 2 and stops the CPU.
void osLinkCpu(OsRecord* os, CpuTableEntry* entry);

// ---- Queries ---------------------------------------------------------------

CpuTableEntry* osGetCpuTable();
u32 osGetCpuCount();
bool osCpuTableHasTwoThreadsPerCore();
u32 osCountUsedCpus();
// Physical cores none of whose threads is assigned.
u32 osCountFreeCores();

// Position of the first entry with that local APIC id, or -1.
s32 osCpuIndexOfApic(u32 apicId);
// The first OS linked to the in-use entry with that APIC id, or none.
OsRecord* osFindByCpu(u32 apicId);
// OS number of the first OS linked to that CPU, kOsNoId when none.
u32 osIdOfCpu(u32 apicId);
// The configured name of that CPU's OS; none when the CPU has no OS or its OS
// is not a configured one (an internal machine).
const char* osNameOfCpu(u32 apicId);

// In-use entries linked to that OS.
u32 osCountCpus(u32 osNumber);
// Fills ids with kOsNoApic, then stores the APIC ids of the OS's CPUs in table
// order; error 2 when the OS has more CPUs than length (the first length are
// stored).
u32 osListCpus(u32 osNumber, u32 length, u8* ids);
