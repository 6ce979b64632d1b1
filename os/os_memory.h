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
// A view kept for long: over a copy of the OS's ranges taken under the map
// lock, so that no translation walks nodes other CPUs insert, split and free
// meanwhile. *copy receives the list (memFreeRangeList frees it); false,
// with error 2 and an empty view, when it cannot be allocated.
bool osGuestMemoryKept(const OsRecord* os, GuestMemory* gm, MemRange** copy);

// Exactly [guest, guest + size) (rounded up to whole pages) of the space of a
// relocated OS for the owner code, backed by host memory of the nodes of
// numaMask, so that the second-level tables can map it with large pages:
// with oneBlock one host block (2 MB-aligned when the range is), which the
// hypervisor can map as a whole; otherwise the part between 2 MB boundaries
// on 2 MB-aligned host memory and the ends on their own. *host the host
// address behind guest. 0 or an error; pieces placed before a failure stay.
u32 osReserveSeenAt(u64 guest, u64 size, u32 owner, u32 numaMask, bool oneBlock, u64* host);
