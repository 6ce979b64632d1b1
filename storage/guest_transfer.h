// Guest data transfers: a request's data description becomes the AHCI PRD
// table of the port's command table, every guest address checked against
// the memory of the requesting OS through its guest-memory view and
// rewritten with the host address. Also substitute sectors copied into a
// request's data area, a guest PRD list narrowed to part of its sectors,
// and TRIM range lists checked against the OS's partitions.
#pragma once

#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "storage/ahci_regs.h"
#include "storage/ata_request.h"

// AHCI PRD entries are the controller's own layout (storage/ahci_regs.h).
constexpr u32 kAhciPrdUpperBits = 0xFFC00000;            // the interrupt bit and the reserved bits
constexpr u32 kAhciPrdMaxBytes = kAhciPrdCountMask + 1;  // 4 MB

// One IDE bus-master physical region descriptor.
struct __attribute__((packed)) IdePrdEntry {
    u32 address;
    u16 count;  // bytes; 0 means 65 536, bit 0 is ignored
    u16 flags;
};
static_assert(sizeof(IdePrdEntry) == 8, "an IDE PRD entry is two dwords");
constexpr u16 kIdePrdEndOfTable = 1u << 15;
constexpr u16 kIdePrdCountMask = 0xFFFE;
constexpr u32 kIdePrdZeroCountBytes = 0x10000;
constexpr u32 kIdePrdTableAddressMask = 0xFFFFFFFCu;  // the bus master ignores bits 0-1

// A command table holds this many entries; a guest list may have as many.
constexpr u32 kAtaMaxPrdEntries = 600;

// The guest-memory view of an OS by its number, kept by the OS layer for
// the OS's life; null when there is none (every access of that OS is then
// refused). Filled at start-up.
using AtaGuestViewFn = const GuestMemory* (*)(u16 osNumber);
void ataSetGuestViews(AtaGuestViewFn viewOf);
// The view the transfers of that OS are checked against; null when none.
const GuestMemory* ataGuestViewOf(u16 osNumber);

// A guest's IDE bus-master PRD table at address, read entry by entry
// through the view up to the end-of-table entry (never mapped whole from
// one translated address): the number of entries describing byteCount
// bytes, 0 when an entry is not the OS's memory, the table is longer than
// room, ends before the bytes are covered or covers them before its last
// entry.
u32 ataReadIdePrdTable(const GuestMemory* view, u32 address, u32 byteCount, IdePrdEntry* out, u32 room);

// Fills table (room for kAtaMaxPrdEntries) from the command's data
// description; the number of entries, 0 when refused (the command fails
// without being issued). Requests of the hypervisor, its own buffers and
// lists it built are taken as host addresses; everything else must lie in
// the OS's memory (writable when the device writes it), word-aligned, with
// even sizes.
u32 ataBuildPrdTable(const AtaCmd* cmd, AhciPrd* table);

// Copies size bytes to guest memory of the OS; the bytes copied, 0 when
// any byte is not writable memory of the OS (nothing is copied then).
u32 ataCopyToGuest(u64 guest, u32 size, const void* source, u16 osNumber);

// Places one 512-byte sector at byte offset of the request's data area;
// false when the area does not reach offset + 512 or the guest memory is
// refused.
bool ataCopySectorToRequest(const u8* sector, u32 offset, const AtaCmd* cmd);

// The guest list restricted to the sectors skip .. skip + take - 1 of the
// sectorCount sectors it describes: kept bytes of one guest entry become
// one entry at its address plus their offset, with its DW3 bits 22-31.
// The number of entries (at most guestCount), 0 when the range lies
// outside the list or the list is too long.
u32 ataTrimPrdList(AhciPrd* out, const AhciPrd* guest, u32 guestCount, u32 sectorCount, u32 skip, u32 take);

// Whether the OS may write sectors firstLba .. firstLba + count - 1 of the
// device's drive (the drive layer's partition check).
using AtaRangeAllowedFn = bool (*)(const AtaDevQueue* dev, u16 osNumber, u64 firstLba, u64 count);
// The TRIM range list of a DATA SET MANAGEMENT command is readable and
// every range in it is allowed.
bool ataCheckTrim(const AtaDevQueue* dev, const AtaCmd* cmd, AtaRangeAllowedFn allowed);
