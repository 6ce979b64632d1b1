// The OS records: one per configured operating system ([/OS/n] sections
// with a `name`), in a list of ascending OS number, and the assignment of
// every logical CPU of the CPU table to exactly one of them, from explicit
// `CPU` lists or by core counts. The assignment is published in the registry
// under /_CORE/xx and /SYSTEM.
#pragma once

#include "config/os_section.h"
#include "kernel/partition.h"
#include "kernel/types.h"

struct OsRecord;
struct RuntimeNode;
struct OsModeRecord;
struct MemRange;
struct cpuStartRecord;

// The steps an image probe installs for an OS type.
using OsProbeStep = bool (*)(OsRecord* os, RuntimeNode* runtime);
using OsLoadStep = u32 (*)(OsRecord* os, RuntimeNode* runtime, u8 apicId);
using OsStartStep = void (*)(OsRecord* os);

// Zeroed at creation. The identity (number, boot CPU, virtualized) is the
// partition's; the OS-management fields are filled by the image probes and
// loaders.
struct OsRecord : PartitionOs {
    OsRecord* next;  // ascending OS number
    u32 servedOs;    // helper machine only: the OS it runs for
    u32 cpuCount;
    RuntimeNode* bootFiles;
    u32 typeCode;
    u32 placementClass;  // 0-3 from the accepting probe, 4 under memory relocation
    void* loaderContext;
    OsProbeStep probe;
    OsLoadStep load;
    OsStartStep start;
    u32 bootPriority;
    u8 bootPredecessor;  // boot CPU of the OS this one waits for; 0 = none
    u64 memorySize;
    u32 memoryBelow4G;
    u32 bootCountSeen;  // as last seen by the OS's CPUs when they entered it
    u32 bootCount;      // 1 during the first boot
    // Linear address at which the virtual BIOS enters the guest's boot code:
    // the kernel setup's real-mode entry for a kernel boot; 0 for the
    // partition boot at 0x7C00.
    u32 bootEntry;
    cpuStartRecord* startRecord;
    OsModeRecord* modeRecord;
    u8 cpusGiven;  // CPUs were assigned from a list or by cores
    u8 graphics;
    u8 memoryRelocation;
    u8 turnOff;
    u8 needsVirtualMmu;    // the image cannot run without second-level paging
    u8 imageRequiresVmmu;  // the image asks for the monitors' CPUID signature
    u64 lastSmiCount;
    MemRange* memoryRanges;
};

constexpr u32 kOsMaxSections = kPartitionSections;  // /OS/0 to /OS/99
constexpr u32 kOsHelperMachine = 100;
constexpr u32 kErrCpuAssignment = 81;

// /_CORE/xx `_E820`: room for the loader's memory map.
constexpr u32 kOsE820Size = 384;

// Creates the OS records, assigns every CPU of the CPU table and publishes
// the assignment. 0, or the error of the memory map's access tables; every
// configuration conflict stops the CPU.
u32 osAssignCpus();
// /_CORE/xx `_core_list`, `_watchdog`, `_E820` and /SYSTEM `_IDs`; a failed
// write stops the CPU.
void osWriteCoreKeys();
// Frees the records and the CPU table and forgets the counts (host tests).
void osResetRecords();

// ---- Queries ---------------------------------------------------------------

OsRecord* osGetList();
u32 osGetCount();
u32 osGetHighestId();
u32 osGetVirtualizedCount();
OsRecord* osFindById(u32 osNumber);
OsRecord* osFindByBootApic(u8 apicId);
// The OS record of the first OS linked to the in-use CPU with that APIC id,
// or none.
OsRecord* osFindByCpu(u32 apicId);
// Links the OS to the CPU entry (partitionLinkCpu); running out of memory
// records error 2 and stops the CPU.
void osLinkCpu(OsRecord* os, CpuTableEntry* entry);
