#include "os/os_memory.h"

#include "memory/memmap.h"

void osGuestMemoryOf(u8 bootCpu, GuestMemory* gm) {
    gmInit(gm, memGetMap());
    // Two types fit the table by construction.
    gmAddOwnerType(gm, bootCpu);
    gmAddOwnerType(gm, kMemTypeOsUseFirst + bootCpu);
}

void osGuestMemory(const OsRecord* os, GuestMemory* gm) { osGuestMemoryOf(os->bootCpu, gm); }
