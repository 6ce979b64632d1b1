// The partition identity: which OS owns which CPU, and the few facts about
// each OS that the layers below the OS records need (its number, boot CPU,
// name and whether it runs virtualized). The OS layer fills it as it creates
// its records and assigns CPUs; everything below reads it without a lock once
// start-up has built it on the boot processor.
#pragma once

#include "kernel/types.h"

// What the base knows of an OS. The OS layer's record derives from it, so a
// CPU's link leads the OS layer back to its full record.
struct PartitionOs {
    u32 osNumber;  // n of [/OS/n]; 100 for the helper machine
    u8 bootCpu;    // the OS key: local APIC id of the boot CPU, /_CORE/xx
    u8 virtualized;
    PartitionOs* nextOs;  // the partition's OSes in the order they were added
};

struct OsCpuLink {
    OsCpuLink* next;
    PartitionOs* os;
};

// One entry per logical CPU in the order CPU identification found them; the
// configuration numbers CPUs by their position counted from 1.
struct CpuTableEntry {
    u8 apicId;
    u8 used;  // 1 once the CPU is assigned to an OS
    // The OSes on this CPU in the order they were linked: the first is always
    // the configured OS, a borrowing helper machine comes after it.
    OsCpuLink* links;
};

constexpr u32 kOsNoId = 0xFFFFFFFFu;
constexpr u8 kOsNoApic = 255;
// Configured OS numbers run from 0 to 99 ([/OS/0] to [/OS/99]).
constexpr u32 kPartitionSections = 100;

// ---- Building the CPU table ------------------------------------------------

// The logical CPUs from CPU identification, by local APIC id in table order,
// and whether the processor runs two threads per core (then the two threads
// of a core are neighbours at positions 2k and 2k + 1). Replaces any earlier
// table; the entries start unused. Error 2 when the table cannot be
// allocated.
u32 partitionBuildCpuTable(const u8* apicIds, u32 count, bool twoThreadsPerCore);
// Frees the table and its links (host tests; the kernel builds it once).
void partitionFreeCpuTable();
// Appends a link to os at the end of the entry's links; error 2 when the link
// cannot be allocated.
u32 partitionLinkCpu(PartitionOs* os, CpuTableEntry* entry);

// ---- Building the OS identities --------------------------------------------

// Appends os to the partition's OSes; a configured number (below 100) counts
// as a configured OS.
void partitionAddOs(PartitionOs* os);
// The configured name of OS n; the partition keeps the heap copy and frees it
// on reset.
void partitionSetOsName(u32 osNumber, char* name);
// Forgets the OSes and their names and frees the CPU table (host tests; the
// OS layer resets its records with it).
void partitionReset();

// ---- CPU table queries -----------------------------------------------------

CpuTableEntry* partitionCpuTable();
u32 partitionCpuCount();
bool partitionTwoThreadsPerCore();
u32 partitionCountUsedCpus();
// Physical cores none of whose threads is assigned.
u32 partitionCountFreeCores();

// Position of the first entry with that local APIC id, or -1.
s32 partitionCpuIndexOfApic(u32 apicId);
// The first OS linked to the in-use entry with that APIC id, or none.
PartitionOs* partitionOsOfCpu(u32 apicId);
// OS number of the first OS linked to that CPU, kOsNoId when none.
u32 partitionIdOfCpu(u32 apicId);
// The configured name of that CPU's OS; none when the CPU has no OS or its OS
// is not a configured one (the helper machine).
const char* partitionNameOfCpu(u32 apicId);

// In-use entries linked to that OS.
u32 partitionCountCpus(u32 osNumber);
// Fills ids with kOsNoApic, then stores the APIC ids of the OS's CPUs in table
// order; error 2 when the OS has more CPUs than length (the first length are
// stored).
u32 partitionListCpus(u32 osNumber, u32 length, u8* ids);

// ---- OS identity queries ---------------------------------------------------

// The first of the partition's OSes; the rest follow through nextOs.
const PartitionOs* partitionOsList();
// Configured OSes added.
u32 partitionOsCount();
const PartitionOs* partitionFindById(u32 osNumber);
const PartitionOs* partitionFindByBootApic(u8 apicId);
// OS number of the OS booted by that CPU, kOsNoId when none.
u32 partitionIdOfBootApic(u8 apicId);
// The OS key of OS n, kOsNoApic when there is none.
u8 partitionBootApicOfId(u32 osNumber);
bool partitionIsVirtualized(u8 apicId);
// /OS/n `name` as read when the records were built; none for an unknown or
// unconfigured OS number.
const char* partitionOsName(u32 osNumber);
