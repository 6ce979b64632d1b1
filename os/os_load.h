// "Setup Operating Systems": checks each OS's memory settings, runs the LOAD
// step of every OS in placement-class order, works out the boot order from
// `boot_priority`, places the shared-memory partitions without a configured
// base once the OSes with fixed image addresses are in, hands the rest of the
// memory to the OS without `memory_size`, and prepares the later start.
#pragma once

#include "kernel/types.h"

struct OsRecord;

// Error codes of this module.
constexpr u32 kErrOsLoadConfig = 81;
constexpr u32 kErrOsLoadFailed = 103;
constexpr u32 kErrOsNotVirtualizable = 110;
constexpr u32 kErrOsNotPrivileged = 113;

// The steps of other modules that the load sequence runs: the partition
// placement and the AP entry unless replaced (host tests); an absent member is
// a step that does not happen.
struct OsLoadHooks {
    // Places the shared-memory partitions that have no configured base.
    u32 (*placePartitions)();
    // Installs the real-mode entry of the application processors.
    u32 (*installApEntry)();
};
void osSetLoadHooks(const OsLoadHooks* hooks);

// 0, or the recorded error code; start-up stops on any other result.
u32 osLoadAll();
// Gives the OS with that boot CPU every free range below 2 MB and every free
// 2 MB granule above. 0, or error 81.
u32 osReserveRestMemory(u8 bootApicId);
// The OS's memory below 4 GB covers its `memory_allocation_below_4G`; false
// after the messages and error 81 otherwise.
bool osCheckBelow4G(OsRecord* os);
// Boot CPU of the OS that took the rest of the memory; 0 until one did.
u8 osRestMemoryBootApic();

// Restores the services and forgets the rest-of-memory OS (host tests).
void osLoadReset();
