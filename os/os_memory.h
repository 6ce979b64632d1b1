// The guest-memory view of one OS: its ranges of the working memory map
// (those it owns and those reserved for its use) for the checked access
// layer. The view reads the map as it stands, so it is built right before
// use rather than kept across reservations.
#pragma once

#include "memory/guest_memory.h"
#include "os/os_records.h"

void osGuestMemory(const OsRecord* os, GuestMemory* gm);
// The same view for the OS with that boot-CPU APIC id.
void osGuestMemoryOf(u8 bootCpu, GuestMemory* gm);
