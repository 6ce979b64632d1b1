// The tables guests start on: the 4-level identity tables of 64-bit guests
// and firmware calls, and the entries of guests' 32-bit (PSE) start-up
// tables. They are written through the hypervisor's own mappings.
#include "memory/guest_start_tables.h"

#include "kernel/hw.h"
#include "kernel/units.h"

namespace {

constexpr u32 kSmallPagesInFirstSlot = 512;

u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo(u64 v) { return static_cast<u32>(v); }

// PWT, PCD and PAT take bits 0, 1 and 2 of the type: type 5 gives PWT and PAT, 0x1008. It fits
// large-page entries alone, since bit 12 of a 4 KB entry belongs to the address.
u32 pse32CacheBits(u8 type) {
    return ((type & 1) != 0 ? kPde32Pwt : 0) | ((type & 2) != 0 ? kPde32Pcd : 0) |
           ((type & 4) != 0 ? kPde32PatLarge : 0);
}

}  // namespace

// Every check and translation comes before the first write, so a false return leaves the area as
// it was.
bool memBuildGuestIdentityTables(u32 area, u32 size) {
    if (size != kMemGuestTablesSize || (area & (kPageSize4K - 1)) != 0) return false;
    // The area's last byte must stay within 32 bits, or the offsets added below would wrap.
    if (area > 0xFFFFFFFFu - (kMemGuestTablesSize - 1)) return false;
    constexpr u32 kPages = kMemGuestTablesSize / kPageSize4K;
    // Table entries need physical addresses, and each page is translated by itself because
    // neighbours in the hypervisor's mapping need not be neighbours in physical memory.
    u64 physical[kPages];
    for (u32 i = 0; i < kPages; ++i) {
        physical[i] = memVirtToPhys(area + i * static_cast<u32>(kPageSize4K));
        if (physical[i] == kMemUnmapped) return false;
    }
    const u32 pml4 = area + kMemGuestPml4Offset;
    const u32 pdptPage = area + kMemGuestPdptOffset;
    const u32 directories = area + kMemGuestDirectoryOffset;
    const u32 table = area + kMemGuestPageTableOffset;
    const u64 leafLarge = kPteTableFlags | kPteLargePage;

    hwPhysFill(area, 0, kMemGuestTablesSize);
    hwPhysWrite64(pml4, physical[kMemGuestPdptOffset / kPageSize4K] | kPteTableFlags);
    for (u32 i = 0; i < kMemPdptEntries; ++i)
        hwPhysWrite64(pdptPage + i * 8, physical[kMemGuestDirectoryOffset / kPageSize4K + i] | kPteTableFlags);
    // The four directories lie back to back, so one index runs through them all: e = 513 is entry
    // 1 of the second directory and maps 0x40200000. Entry 0 points to the 4 KB table instead, as
    // a 2 MB page could not leave out page 0 alone.
    for (u32 e = 0; e < kMemPdptEntries * kMemTableEntries; ++e) {
        u64 value = e == 0 ? physical[kMemGuestPageTableOffset / kPageSize4K] | kPteTableFlags
                           : (static_cast<u64>(e) << kMemLargePageShift) | leafLarge;
        hwPhysWrite64(directories + e * 8, value);
    }
    // Page 0 stays unmapped so that null pointers fault.
    for (u32 e = 1; e < kSmallPagesInFirstSlot; ++e)
        hwPhysWrite64(table + e * 8, (static_cast<u64>(e) << 12) | kPteTableFlags);
    return true;
}

bool memPsePtForGuest(u64 physicalAddress, u32 virtualAddress, bool writable, u64 pageTablePhysical, u32 pageDirectory,
                      u32 pageTable) {
    if (physicalAddress >= kMemAddressSpaceEnd || pageTablePhysical >= kMemAddressSpaceEnd) return false;
    if ((pageTablePhysical & (kPageSize4K - 1)) != 0) return false;
    // For virtual address 0x00C01000 this is directory entry 3, at byte 12, and the page's entry
    // below is number 1, at byte 4.
    const u32 pdeAt = pageDirectory + (virtualAddress >> kPse32PageShift) * 4;
    const u32 old = hwPhysRead32(pdeAt);
    // Another page of the same table may have asked for write access already.
    const bool sameTable = (old & kPde32Present) != 0 && (old & kPde32LargePage) == 0 &&
                           (old & kPde32AddressSmall) == lo(pageTablePhysical);
    // The directory entry's write bit governs all 1024 pages of the table, so a read-only page
    // must not clear it for an earlier writable one. The page's own entry still keeps it
    // read-only.
    const bool tableWritable = writable || (sameTable && (old & kPde32Writable) != 0);
    hwPhysWrite32(pdeAt, lo(pageTablePhysical) | kPde32Present | kPde32Pwt | (tableWritable ? kPde32Writable : 0));
    hwPhysWrite32(pageTable + ((virtualAddress >> 12) & 0x3FF) * 4,
                  (lo(physicalAddress) & kPde32AddressSmall) | kPde32Present | (writable ? kPde32Writable : 0));
    return true;
}

bool memPsePdeForGuest(u64 physicalAddress, u32 virtualAddress, bool writable, bool user, u8 cacheType,
                       u32 pageDirectory) {
    constexpr u64 kLargePageMask = (1u << kPse32PageShift) - 1;
    if (physicalAddress >= kPse36Limit || (physicalAddress & kLargePageMask) != 0 || cacheType > kMemCacheTypeLast)
        return false;
    // The limit keeps the high part within 8 bits, so shifted it ends at bit 20, below the address
    // field at bit 22. Physical 0x123400000 gives 0x23400000 | 0x2000 before the flags.
    u32 entry = (lo(physicalAddress) & kPde32AddressLarge) | (hi(physicalAddress) << kPde32HighShift) | kPde32Present |
                kPde32LargePage | (writable ? kPde32Writable : 0) | (user ? kPde32User : 0) | pse32CacheBits(cacheType);
    hwPhysWrite32(pageDirectory + (virtualAddress >> kPse32PageShift) * 4, entry);
    return true;
}
