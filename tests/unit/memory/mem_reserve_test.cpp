/*
 * Checks how ranges are reserved, retyped, released and looked up in the global memory map, a list
 * of nodes in address order where RAM that no node covers counts as free. The tests install a
 * small map with memSetMap, call the reservation functions and compare the resulting nodes, base
 * addresses and error codes with tables worked out by hand. The map, the OS directory, the log and
 * the guest list are global state, so the fixtures reset them around a test, and loops over cases
 * build a fresh map or undo their change before the next case. The later part adds an OS with its
 * own guest memory list, where one reservation has to update that list and the host map together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/lock.h"
#include "kernel/units.h"
#include "memory/boot_memory.h"
#include "memory/guest_memory.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "tests/unit/memory/mem_fixture.h"

namespace {

// Free RAM between the end of the first node and the base of the tail.
void freeRamMap(u64 firstEnd, u64 tailBase) {
    // Only two nodes are made. The free RAM is the hole between them, so freeRamMap(0x100000,
    // 0x9000000) leaves [0x100000, 0x9000000) to be placed in.
    memSetMap(makeList({{0, firstEnd, kMemTypeHypervisor}, {tailBase, kMemTailSize, kMemTypeUnlisted}}));
}

// A map whose nodes get the access tables of their types (OS 0 and OS 2).
void mapWithTables(const std::vector<Range>& ranges) {
    // The template comes from the boot CPUs 0 and 2, so in the access tables entry 0 belongs to OS
    // 0 and entry 1 to the OS with boot CPU 2. The tests index the tables on that basis.
    memBuildAccessTemplate(2, kTestOsApicIds);
    MemRange* first = makeList(ranges);
    // The tables are attached while the list is still private; the list becomes the map only when
    // it is complete.
    for (MemRange* n = first; n != nullptr; n = n->next) memAccessTableForType(n->type, &n->access);
    memSetMap(first);
}

class MemReserve : public MemTest {};

// Places blocks in the single gap [0x100000, 0x9000000). high is an exclusive bound: size 0x1000
// fits exactly in 0x5000000 to 0x5001000. Top-down with order 24 starts at 0x9000000 - 0x1000 =
// 0x8FFF000 and rounds down to 0x8000000. Error 21 answers arguments that fail before the map
// matters, such as a low of 0xFFFFF001 that rounds up past high; error 22 answers a valid request
// without a fitting gap, such as 0x8F00001 bytes for a gap of 0x8F00000.
TEST_F(MemReserve, PlacementWalker) {
    struct Case {
        const char* what;
        u64 low, high, size;
        u8 order;
        u32 mode;
        u32 error;
        u64 base;
        u64 room;  // bottom-up only
    } cases[] = {
        {"top-down takes the top of the gap", 0x1000000, 0xFFFFFFFF, 0x1000, 12, 1, 0, 0x8FFF000, 0},
        {"bottom-up takes the aligned low", 0x1000000, 0xFFFFFFFF, 0x1000, 12, 2, 0, 0x1000000, 0x8000000},
        {"top-down aligned to 16 MB", 0x1000000, 0xFFFFFFFF, 0x1000, 24, 1, 0, 0x8000000, 0},
        {"bottom-up from below the gap", 0x1234, 0xFFFFFFFF, 0x1000, 12, 2, 0, 0x100000, 0x8F00000},
        {"high ends the placement", 0x1000000, 0x2000000, 0x1000, 12, 1, 0, 0x1FFF000, 0},
        {"high cuts the room", 0x1000000, 0x2000000, 0x1000, 12, 2, 0, 0x1000000, 0x1000000},
        {"an exact place", 0x5000000, 0x5001000, 0x1000, 0, 1, 0, 0x5000000, 0},
        {"the gap is too small", 0x100000, 0xFFFFFFFF, 0x8F00001, 0, 2, 22, 0, 0},
        {"nothing free above the last entry", 0x9000000, 0xFFFFFFFF, 0x1000, 12, 1, 22, 0, 0},
        {"an exact place that is taken", 0x80000, 0x81000, 0x1000, 0, 2, 22, 0, 0},
        {"aligned low leaves too little below high", 0xFFFFF000, 0xFFFFFFFF, 0x2000, 12, 1, 21, 0, 0},
        {"aligned low above high", 0xFFFFF001, 0xFFFFFFFF, 0x1, 12, 2, 21, 0, 0},
        {"alignment order 32", 0x1000000, 0xFFFFFFFF, 0x1000, 32, 1, 21, 0, 0},
        {"size 0", 0x1000000, 0xFFFFFFFF, 0, 12, 1, 21, 0, 0},
        {"unknown mode", 0x1000000, 0xFFFFFFFF, 0x1000, 12, 3, 21, 0, 0},
        {"low near 2^64 does not wrap", ~0ull - 0x10, ~0ull, 0x1, 12, 2, 21, 0, 0},
        {"size near 2^64 does not wrap", 0x1000, ~0ull, ~0ull - 0x2000, 0, 1, 22, 0, 0},
    };
    for (const Case& c : cases) {
        // The successful cases insert a node, so each case needs its own map.
        freeRamMap(0x100000, 0x9000000);
        u64 base = 0, size = c.size;
        MemRange* behind = nullptr;
        // size is passed by address because a bottom-up search also reports through it how much
        // room there is from the chosen base. For low 0x1000000 that is 0x9000000 - 0x1000000 =
        // 0x8000000, or 0x1000000 when high is 0x2000000.
        EXPECT_EQ(memReserveGeneric(memGetMap(), c.low, c.high, &size, c.order, c.mode, &base, &behind), c.error)
            << c.what;
        if (c.error != 0) continue;
        EXPECT_EQ(base, c.base) << c.what;
        // The node reported is the one the new block would go in front of. With one gap, that is
        // the tail.
        EXPECT_EQ(behind, memGetMap()->next) << c.what;
        if (c.mode == kMemBottomUp) EXPECT_EQ(size, c.room) << c.what;

        // memReserveRange places the same and inserts the node in the gap.
        u64 placed = 0;
        // Here the type, 7, comes before the mode, while memReserveGeneric takes the mode directly
        // after the order and no type. Both are plain integers, so swapped arguments would still
        // compile.
        ASSERT_EQ(memReserveRange(c.low, c.high, c.size, c.order, 7, c.mode, &placed), 0u) << c.what;
        EXPECT_EQ(placed, c.base);
        EXPECT_EQ(rangesOf(memGetMap()), (std::vector<Range>{{0, 0x100000, kMemTypeHypervisor},
                                                             {c.base, c.size, 7},
                                                             {0x9000000, kMemTailSize, kMemTypeUnlisted}}))
            << c.what;
        memReset();
    }
}

// With no map installed, a request is granted only when low is above 0x7C00 and the end stays
// below 0x40000: 0x3F000 + 0xFFF passes, 0x3F000 + 0x1000 does not. The address handed out is low
// itself, whatever the order and mode say, so 0x7C01 comes back unaligned despite order 12 and
// top-down. Size ~0 at 0x10000 would wrap to an end of 0xFFFF, and must still be refused.
TEST_F(MemReserve, EarlyReservationsOnlyInLowMemory) {
    struct Case {
        u64 low, size;
        u32 error;
    } cases[] = {
        {0x8000, 0x1000, 0}, {0x7C00, 0x1000, 22},  {0x7C01, 0x1000, 0},
        {0x3F000, 0xFFF, 0}, {0x3F000, 0x1000, 22}, {0x10000, ~0ull, 22},
    };
    for (const Case& c : cases) {
        u64 base = 0;
        EXPECT_EQ(memReserveRange(c.low, 0xFFFFFFFF, c.size, 12, kMemTypePrivate, kMemTopDown, &base), c.error)
            << std::hex << c.low;
        if (c.error == 0) EXPECT_EQ(base, c.low);
    }
    EXPECT_EQ(memGetMap(), nullptr);  // nothing is recorded
}

TEST_F(MemReserve, ReservationsTakeTypeTableAndHead) {
    mapWithTables({{0x10000, 0x1000, kMemTypeDevice}, {0x9000000, kMemTailSize, kMemTypeUnlisted}});
    // Starts at 1 because the expected result is 0; a call that never wrote the base would
    // otherwise pass unnoticed.
    u64 base = 1;
    // In front of the first node: the head moves.
    ASSERT_EQ(memReserveRange(0, 0x1000, 0x1000, 0, kMemTypeFirmware, kMemBottomUp, &base), 0u);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(memGetMap()->base, 0u);
    // A firmware range gets no access table at all, in contrast to the type 2 range below, whose
    // table names its owner.
    EXPECT_EQ(memGetMap()->access, nullptr);
    EXPECT_EQ(memGetMap()->prev, nullptr);

    // The window is exactly as long as the block, which turns a placement search into a request
    // for one fixed address. The result pointer may be null when the caller knows the address
    // already.
    ASSERT_EQ(memReserveRange(0x2000000, 0x2001000, 0x1000, 0, 2, kMemBottomUp, nullptr), 0u);
    MemAccessEntry* table = memRangeAccessTable(0x2000000);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[1].apicId, 2);
    EXPECT_EQ(table[1].relation, kMemRelationOwner);
    EXPECT_EQ(table[0].access, 0);
    // The same place again, or one overlapping it, is taken.
    EXPECT_EQ(memReserveRange(0x2000000, 0x2001000, 0x1000, 0, 0, kMemBottomUp, nullptr), kErrMemNoPlace);
    EXPECT_EQ(memReserveRange(0x1FFF800, 0x2000800, 0x1000, 0, 0, kMemBottomUp, nullptr), kErrMemNoPlace);
    // Pages: the size rounded up, the base page-aligned.
    ASSERT_EQ(memReservePages(0x3000010, 0xFFFFFFFF, 0x1001, kMemTypePrivate, kMemBottomUp, &base), 0u);
    // 0x3000010 rounds up to 0x3001000, and 0x1001 bytes become two pages, so the block ends at
    // 0x3003000. That is where the search below finds its next place.
    EXPECT_EQ(base, 0x3001000u);
    EXPECT_EQ(nodeAt(0x3001000)->size, 0x2000u);
    // memFindPlacement only searches. The address it returns stays free until someone reserves it,
    // hence the check below that no node exists there.
    EXPECT_EQ(memFindPlacement(0x3001000, 0xFFFFFFFF, 0x1000, 12, kMemBottomUp, &base), 0u);
    EXPECT_EQ(base, 0x3003000u);
    EXPECT_EQ(nodeAt(0x3003000), nullptr);
}

// Gaps are first cut to the window and their start is aligned, and only then compared. In 0x2800
// to 0x6000 with order 12 the first gap shrinks to [0x3000, 0x4000), as long as [0x5000, 0x6000),
// so the earlier one wins. Only the base is aligned: 0x9800 to 0xB800 gives 0xA000 with size
// 0x1800. A window that is empty once low is aligned is error 21, as with 0x5001 rounded to 0x6000
// by order 13; a fully taken window is error 22.
TEST_F(MemReserve, LargestFreeBlockOfAWindow) {
    memSetMap(makeList({{0x1000, 0x1000, 256},
                        {0x4000, 0x1000, 256},
                        {0x7000, 0x2000, 256},
                        {0xC000, 0x1000, 256},
                        {0x100000, kMemTailSize, kMemTypeUnlisted}}));
    // Gaps: [0, 0x1000) [0x2000, 0x4000) [0x5000, 0x7000) [0x9000, 0xC000) [0xD000, 0x100000).
    struct Case {
        u64 low, high;
        u8 order;
        u32 error;
        u64 base, size;
    } cases[] = {
        {0, 0xC000, 0, 0, 0x9000, 0x3000},       {0, 0x8000, 0, 0, 0x2000, 0x2000},  // equal lengths: the first
        {0x2800, 0x6000, 12, 0, 0x3000, 0x1000},  // first on equal length after alignment
        {0x9800, 0xB800, 12, 0, 0xA000, 0x1800}, {0x4000, 0x5000, 0, 22, 0, 0},
        {0x5000, 0x5000, 0, 21, 0, 0},           {0x5001, 0x6000, 13, 21, 0, 0},
    };
    for (const Case& c : cases) {
        u64 base = 0, size = 0;
        EXPECT_EQ(memReserveLargestInWindow(c.low, c.high, c.order, kMemTypeFirmware, &base, &size), c.error)
            << std::hex << c.low << "-" << c.high;
        if (c.error != 0) continue;
        EXPECT_EQ(base, c.base) << std::hex << c.low;
        EXPECT_EQ(size, c.size) << std::hex << c.low;
        ASSERT_NE(nodeAt(c.base), nullptr);
        EXPECT_EQ(nodeAt(c.base)->type, kMemTypeFirmware);
        // Gives the block back so that the next case sees the gaps listed above again.
        memReleaseRangeAt(c.base);
    }
}

// A window is carved out of a device or unlisted node, the opposite of a plain reservation, which
// needs uncovered RAM. Retyping a part of a node splits it, and the pieces must keep correct
// links, sizes and access tables.
TEST_F(MemReserve, WindowsAndOwnersSplitTheirNode) {
    mapWithTables({{0x100000, 0x100000, kMemTypeDevice}, {0x9000000, kMemTailSize, kMemTypeUnlisted}});
    u64 size = 0;
    // In the middle: the node keeps both ends, the part behind gets a copy of its table.
    ASSERT_EQ(memReserveWindow(0x9100000, 0x9200000, kMemTypeFirmware, 2, &size), 0u);
    EXPECT_EQ(size, 0x100000u);
    ASSERT_NE(nodeAt(0x9100000)->access, nullptr);
    EXPECT_EQ(nodeAt(0x9100000)->access[1].access, kMemAccessAll);
    EXPECT_EQ(nodeAt(0x9100000)->access[0].access, 0);
    // At the start of a node, with the limit beyond its end.
    ASSERT_EQ(memReserveWindow(0x100000, 0x300000, kMemTypeFirmware, kMemAccessForNoOs, &size), 0u);
    // The limit of 0x300000 is cut to the end of the node at 0x200000, so the size reported is
    // 0x100000 and the whole node changes type without a split.
    EXPECT_EQ(size, 0x100000u);
    EXPECT_EQ(takenOf(memGetMap()),
              (std::vector<Range>{{0x100000, 0x100000, kMemTypeFirmware}, {0x9100000, 0x100000, kMemTypeFirmware}}));
    // Two firmware nodes plus the unlisted space in front of and behind the window at 0x9100000.
    EXPECT_EQ(rangesOf(memGetMap()).size(), 4u);
    // Free RAM and firmware ranges have no window to give.
    EXPECT_EQ(memReserveWindow(0x200000, 0x300000, kMemTypeFirmware, 0xFF, nullptr), kErrMemNoPlace);
    EXPECT_EQ(memReserveWindow(0x100000, 0x180000, kMemTypeFirmware, 0xFF, nullptr), kErrMemNoPlace);
    EXPECT_EQ(memReserveWindow(0x9300000, 0x9300000, kMemTypeFirmware, 0xFF, nullptr), kErrMemNoPlace);

    // Retyping inside a firmware range: the front part, then the end part.
    EXPECT_EQ(memSetRangeOwner(0x100000, 0x1000, kMemTypeDevice, 0xFF), 0u);
    EXPECT_EQ(memSetRangeOwner(0x1FF000, 0x1000, kMemTypeDevice, kMemAccessForEveryOs), 0u);
    EXPECT_EQ(nodeAt(0x1FF000)->access[0].access, kMemAccessAll);
    EXPECT_EQ(takenOf(memGetMap())[0], (Range{0x100000, 0x1000, kMemTypeDevice}));
    EXPECT_EQ(takenOf(memGetMap())[1], (Range{0x101000, 0xFE000, kMemTypeFirmware}));
    EXPECT_EQ(takenOf(memGetMap())[2], (Range{0x1FF000, 0x1000, kMemTypeDevice}));
    // A range across two nodes, in free RAM, of size 0 or wrapping is refused.
    EXPECT_EQ(memSetRangeOwner(0x100800, 0x1000, kMemTypeDevice, 0xFF), kErrMemNoPlace);
    EXPECT_EQ(memSetRangeOwner(0x300000, 0x1000, kMemTypeDevice, 0xFF), kErrMemNoPlace);
    EXPECT_EQ(memSetRangeOwner(0x101000, 0, kMemTypeDevice, 0xFF), kErrMemNoPlace);
    EXPECT_EQ(memSetRangeOwner(~0ull - 0x10, 0x1000, kMemTypeDevice, 0xFF), kErrMemNoPlace);
    // After all the splits, the back links must mirror the forward links and no node may reach
    // into the next one.
    for (const MemRange* n = memGetMap(); n != nullptr && n->next != nullptr; n = n->next) {
        EXPECT_EQ(n->next->prev, n);
        EXPECT_LE(memRangeEnd(n), n->next->base);
    }
}

// Device windows come out of unlisted space and go back through memUnlistDeviceRange, while taken
// RAM goes back through memReleaseRangeAt. The unlisted space starts as two adjoining nodes that
// meet at 4 GB, because a claim must fit inside one node.
TEST_F(MemReserve, DeviceWindowsReleaseAndUnlist) {
    memSetMap(makeList({{0x100000, 0x1000, kMemTypeHypervisor},
                        {0xFE000000, 0x2000000, kMemTypeUnlisted},
                        {k4GiB, kMemTailSize, kMemTypeUnlisted}}));
    u64 base = 0;
    // The low bound 0xFEC00123 is rounded up to 0xFEC01000 before the window is claimed.
    ASSERT_EQ(memClaimDeviceWindow(0xFEC00123, 0xFF000000, 0x1000, &base), 0u);
    EXPECT_EQ(base, 0xFEC01000u);
    EXPECT_EQ(nodeAt(0xFEC01000)->type, kMemTypeDevice);
    EXPECT_EQ(memClaimDeviceWindow(0xFFFFF000, 0x100001000, 0x2000, &base), kErrMemNoPlace);  // over two nodes
    EXPECT_EQ(memClaimDeviceWindow(0xFFFFF000, 0x100010000, 0x1000, &base), 0u);
    EXPECT_EQ(base, 0xFFFFF000u);
    // The same request as before now finds the page below 4 GB taken and moves on to the next
    // unlisted node, the tail.
    EXPECT_EQ(memClaimDeviceWindow(0xFFFFF000, 0x100010000, 0x1000, &base), 0u);  // the front of the tail
    EXPECT_EQ(base, k4GiB);
    EXPECT_EQ(memClaimDeviceWindow(0x200000, 0x300000, 0x1000, &base), kErrMemNoPlace);

    // Device and unlisted ranges are not released; RAM that was taken is.
    EXPECT_EQ(memReleaseRangeAt(0xFEC01800), kErrMemNoRange);
    EXPECT_EQ(nodeAt(0xFEC01000)->type, kMemTypeDevice);
    EXPECT_EQ(memReleaseRangeAt(0xFE000000), kErrMemNoRange);
    EXPECT_EQ(memReleaseRangeAt(0x200000), kErrMemNoRange);
    // Release accepts any address inside the range: 0x100FFF is the last byte of [0x100000,
    // 0x101000). This was the first node, so the head of the map has to move on as well.
    EXPECT_EQ(memReleaseRangeAt(0x100FFF), 0u);
    EXPECT_EQ(memGetMap()->base, 0xFE000000u);
    EXPECT_EQ(memGetMap()->prev, nullptr);

    // Unlisting merges the range back into the unlisted space around it.
    EXPECT_EQ(memUnlistDeviceRange(0xFEC01800), kErrMemNoRange);
    EXPECT_EQ(memUnlistDeviceRange(0xFEC01000), 0u);
    EXPECT_EQ(memUnlistDeviceRange(k4GiB), 0u);
    EXPECT_EQ(memUnlistDeviceRange(0xFFFFF000), 0u);
    // A single node remains. Returning the page at 0xFFFFF000 last joins the space on both sides
    // of it, so even the original border at 4 GB disappears.
    EXPECT_EQ(rangesOf(memGetMap()), (std::vector<Range>{{0xFE000000, 0x2000000 + kMemTailSize, kMemTypeUnlisted}}));

    memReset();
    EXPECT_EQ(memReleaseRangeAt(0x1234), 0u);  // no map yet
}

// An OS is listed by its number but freed by its boot CPU, so OS 1 is 1 in memListOsRanges and 2
// in memFreeOsRanges. Listing leaves out ranges the OS cannot write; freeing takes them too, as
// the range at 0x3000 shows. The shared range is listed for both and survives both frees.
TEST_F(MemReserve, OsRangesAreListedAndFreed) {
    memSetOsDirectory(&kTestOsDirectory);
    mapWithTables({{0x1000, 0x1000, 0},
                   {0x2000, 0x1000, 2},
                   {0x3000, 0x1000, 512},
                   {0x4000, 0x1000, 514},
                   {0x5000, 0x1000, kMemTypeSharedAll},
                   {0x9000000, kMemTailSize, kMemTypeUnlisted}});
    memRecordGuestAddress(0x1000, 0x800000);
    memSetOsAccess(0x3000, 0, true, false, false);  // read only: not listed

    MemOsRangeRecord records[4] = {};
    u32 count = 0;
    EXPECT_EQ(memListOsRanges(0, 0, records, 4, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(records[0].base, 0x1000u);
    EXPECT_EQ(records[0].guestAddress, 0x800000u);
    EXPECT_EQ(records[1].base, 0x5000u);
    // No guest address was recorded for this range, so its host base is reported in that place.
    EXPECT_EQ(records[1].guestAddress, 0x5000u);
    // Too small a buffer is an error, yet it is filled as far as it goes and count tells how many
    // records are valid.
    EXPECT_EQ(memListOsRanges(0, 1, records, 1, &count), kErrMemNoPlace);  // OS 1: three ranges, room for one
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(records[0].base, 0x2000u);
    // An OS number the directory does not know yields success with an empty list, not an error.
    EXPECT_EQ(memListOsRanges(0, 7, records, 4, &count), 0u);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(memFreeOsRanges(0), 0u);
    EXPECT_EQ(takenOf(memGetMap()),
              (std::vector<Range>{{0x2000, 0x1000, 2}, {0x4000, 0x1000, 514}, {0x5000, 0x1000, 258}}));
    EXPECT_EQ(memFreeOsRanges(2), 0u);
    EXPECT_EQ(memGetMap()->base, 0x5000u);
    // The listing and freeing calls above, including the one that ran out of room, must leave the
    // map lock released.
    EXPECT_EQ(memRangeLock, kLockFree);
}

// Guest memory that is contiguous for the OS lies in scattered host ranges, so a buffer may
// translate into two host pieces but no more. Guest 0xFF000 with length 0x2000 gives 0x1000 bytes
// at 0x400FF000 and 0x1000 at 0x50000000. Each piece must belong to the OS of the calling CPU and,
// for a write, be writable. The 4 GB range has a size that does not fit in 32 bits, so it shows
// whether the bounds are computed in 64 bits.
TEST_F(MemReserve, GuestDmaCheck) {
    memSetOsDirectory(&kTestOsDirectory);
    mapWithTables({{0x40000000, 0x100000, 0},    // guest [0, 1 MB)
                   {0x50000000, 0x100000, 0},    // guest [1 MB, 2 MB)
                   {0x60000000, 0x100000, 512},  // guest [2 MB, 3 MB), read only
                   {0x70000000, 0x100000, 2},    // OS 1's, guest 3 MB
                   {k4GiB, k4GiB, 0},            // 4 GB seen at its own address
                   {3 * k4GiB, kMemTailSize, kMemTypeUnlisted}});
    memRecordGuestAddress(0x40000000, 0);
    memRecordGuestAddress(0x50000000, 0x100000);
    memRecordGuestAddress(0x60000000, 0x200000);
    memRecordGuestAddress(0x70000000, 0x300000);
    memSetOsAccess(0x60000000, 0, true, false, false);

    struct Case {
        const char* what;
        u64 guest;
        u32 length;
        u8 cpu;
        bool write;
        bool ok;
        u64 phys1;
        u32 len1;
        u64 phys2;
        u32 len2;
    } cases[] = {
        {"inside a range", 0x1000, 0x2000, 1, true, true, 0x40001000, 0x2000, 0, 0},
        {"up to the end of a range", 0xFE000, 0x2000, 0, true, true, 0x400FE000, 0x2000, 0, 0},
        {"across the end into the next range", 0xFF000, 0x2000, 1, true, true, 0x400FF000, 0x1000, 0x50000000, 0x1000},
        {"into a read-only range, reading", 0x1FF000, 0x2000, 1, false, true, 0x500FF000, 0x1000, 0x60000000, 0x1000},
        {"into a read-only range, writing", 0x1FF000, 0x2000, 1, true, false, 0, 0, 0, 0},
        {"three ranges", 0xFF000, 0x102000, 1, false, false, 0, 0, 0, 0},
        {"into another OS's range", 0x2FF000, 0x2000, 1, false, false, 0, 0, 0, 0},
        {"another OS's range", 0x300000, 0x1000, 0, false, false, 0, 0, 0, 0},
        {"the other OS's own", 0x300800, 0x800, 3, true, true, 0x70000800, 0x800, 0, 0},
        {"inside a range of 4 GB", k4GiB + 0x1000, 0x1000, 0, true, true, k4GiB + 0x1000, 0x1000, 0, 0},
        {"past the end of a range of 4 GB", 2 * k4GiB - 0x1000, 0x2000, 0, true, false, 0, 0, 0, 0},
        {"past the end of the OS's memory", 0x3FF000, 0x2000, 3, false, false, 0, 0, 0, 0},
        {"length 0", 0x1000, 0, 0, false, false, 0, 0, 0, 0},
        {"an unknown CPU", 0x1000, 0x1000, 9, false, false, 0, 0, 0, 0},
        {"host memory the OS does not have", 0x50000000, 0x1000, 0, false, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        u64 phys1 = 0, phys2 = 0;
        u32 len1 = 0, len2 = 0;
        EXPECT_EQ(memCheckGuestDma(5, c.guest, c.length, c.cpu, c.write, &phys1, &len1, &phys2, &len2), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(phys1, c.phys1) << c.what;
        EXPECT_EQ(len1, c.len1) << c.what;
        if (c.len2 == 0) continue;
        EXPECT_EQ(phys2, c.phys2) << c.what;
        EXPECT_EQ(len2, c.len2) << c.what;
    }
    EXPECT_EQ(memRangeLock, kLockFree);
    // The refusals in the table are silent; only the out-of-range address further down writes a
    // log line.
    EXPECT_EQ(serialText(), "");

    // A buffer over two ranges needs the second pair of outputs.
    u64 phys1 = 0;
    u32 len1 = 0;
    EXPECT_FALSE(memCheckGuestDma(5, 0xFF000, 0x2000, 1, false, &phys1, &len1, nullptr, nullptr));
    EXPECT_TRUE(memCheckGuestDma(5, 0x1000, 0x1000, 1, false, &phys1, &len1, nullptr, nullptr));
    EXPECT_FALSE(memCheckGuestDma(5, 0x1000, 0x1000, 1, false, nullptr, &len1, nullptr, nullptr));

    // A guest address of 2^48 is refused and also logged, with the address and the length in the
    // message.
    EXPECT_FALSE(memCheckGuestDma(5, 1ull << 48, 0x1000, 1, false, &phys1, &len1, nullptr, nullptr));
    EXPECT_EQ(serialText(), "Guest DMA memory check error 0x0001000000000000 (4096)\n");

    MemRange* found = memFindGuestRange(5, 0x180000, 0, false);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->base, 0x50000000u);
    // Guest 0x280000 lies in the range that OS 0 may only read, so a lookup for writing finds
    // nothing.
    EXPECT_EQ(memFindGuestRange(5, 0x280000, 0, true), nullptr);
}

// Modules are reserved with their exact byte size, 3 bytes for "abc", and not rounded to pages. A
// failure stops the walk but keeps what was reserved before it, which is why failing cases still
// list the first module. Multiboot 1 reports error 5 and Multiboot 2 error 22, and a Multiboot 2
// module that starts at address 0 is skipped.
TEST_F(MemReserve, BootModulesAndFirmwareAreasAreReserved) {
    struct Case {
        int kind;
        std::vector<ModuleSpec> modules;
        u32 error;
        std::vector<Range> taken;
        const char* message;
    } cases[] = {
        {1,
         {{"abc", "/boot/a"}, {"defg", "/boot/b"}},
         0,
         {{0x200000, 3, kMemTypePrivate}, {0x210000, 4, kMemTypePrivate}},
         nullptr},
        {1,
         {{"abc", "/boot/a"}, {"", "/boot/empty"}},
         5,
         {{0x200000, 3, kMemTypePrivate}},
         "Invalid module loaded by bootloader:\n"
         "    index: 1  start: 0x00210000  end: 0x00210000  size: 0x00000000.\n"
         "Please check files and bootloader configuration.\n"},
        {1, {{"", "/boot/low", true, 0x50000, 0x51000}}, 5, {}, nullptr},  // not free
        {2,
         {{"abc", "/boot/a"}, {"", "/boot/zero", true, 0, 0x1000}, {"xy", "/boot/b"}},
         0,
         {{0x200000, 3, kMemTypePrivate}, {0x220000, 2, kMemTypePrivate}},
         nullptr},
        {2, {{"", "/boot/low", true, 0x50000, 0x51000}}, 22, {}, nullptr},
        // A module on memory already taken names itself.
        {1,
         {{"abc", "/boot/a"}, {"", "/boot/low", true, 0x50000, 0x51000}},
         5,
         {{0x200000, 3, kMemTypePrivate}},
         "Module loaded by bootloader overlaps memory that is already in use:\n"
         "    index: 1  start: 0x00050000  end: 0x00051000  size: 0x00001000.\n"
         "Please check files and bootloader configuration.\n"},
        {2,
         {{"abc", "/boot/a"}, {"", "/boot/low", true, 0x50000, 0x51000}},
         22,
         {{0x200000, 3, kMemTypePrivate}},
         "Module loaded by bootloader overlaps memory that is already in use:\n"
         "    index: 1  start: 0x00050000  end: 0x00051000  size: 0x00001000.\n"
         "Please check files and bootloader configuration.\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        memSetMap(makeList({{0, 0x100000, kMemTypeDevice}, {0x8000000, kMemTailSize, kMemTypeUnlisted}}));
        if (c.kind == 1) {
            bootMb1(c.modules);
        } else {
            bootMb2Modules(c.modules);
        }
        EXPECT_EQ(bootModuleCheckAddresses(), c.error) << c.modules[0].string;
        std::vector<Range> taken = takenOf(memGetMap());
        // Drops the device node for the first megabyte, which the test put in the map itself.
        taken.erase(taken.begin());
        EXPECT_EQ(taken, c.taken) << c.modules[0].string;
        if (c.message != nullptr) EXPECT_EQ(serialText(), c.message);
    }

    // The EFI map's firmware areas where they are free; RAM types stay free.
    SetUp();
    memSetMap(makeList({{0, 0x100000, kMemTypeDevice}, {0x8000000, kMemTailSize, kMemTypeUnlisted}}));
    // Unlike a module, a firmware area that cannot be reserved is passed over without an error:
    // 0x9000000 lies in the tail, one descriptor has no pages, and the last has a page count whose
    // size in bytes does not fit in 64 bits. The types 7 and 16 remain free.
    bootMb2({{kMb2TagModule, moduleTag(0x300000, 0x301000, "/boot/os.bin")},
             {kMb2TagEfiMemoryMap, efiMapTag({{11, 0x400000, 1},
                                              {7, 0x500000, 1},
                                              {6, 0x600000, 2},
                                              {16, 0x700000, 1},
                                              {5, 0x9000000, 1},
                                              {0, 0x680000, 0},
                                              {0, 0x7F00000, ~0ull >> 4}})}});
    EXPECT_EQ(bootModuleCheckAddresses(), 0u);
    std::vector<Range> taken = takenOf(memGetMap());
    taken.erase(taken.begin());
    EXPECT_EQ(taken, (std::vector<Range>{{0x300000, 0x1000, kMemTypePrivate},
                                         {0x400000, 0x1000, kMemTypeFirmware},
                                         {0x600000, 0x2000, kMemTypeFirmware}}));
}

// The block holds a header and the data and is rounded up to whole pages at the top of free RAM. A
// request of 4096 with the 12-byte header needs 4108 bytes, so two pages, while 4088 with the
// 8-byte header fills one page exactly. A request of 0 falls back to the file's own 100 bytes.
TEST_F(MemReserve, ModuleCopiesGoIntoReservedSharedMemory) {
    struct Case {
        bool longHeader;
        u32 request;
        u64 blockSize;
        u32 header;
    } cases[] = {
        {true, 4096, 0x2000, 12},  // 4108 bytes asked for
        {false, 4096, 0x2000, 8},
        {true, 0, 0x1000, 12},
        {false, 4088, 0x1000, 8},
    };
    const std::string contents(100, 'q');
    for (const Case& c : cases) {
        SetUp();
        freeRamMap(0x100000, 0x8000000);
        bootMb2Modules({{contents, "/boot/os.bin arg=1"}});
        // Covers the two pages the largest block can use with nonzero bytes, so that a missing
        // clear behind the copied file would show up.
        sim().writeBytes(0x7FFE000, std::string(0x2000, '\xAA').data(), 0x2000);  // earlier contents
        u32 data = 0, size = c.request, string = 0;
        // The name length counts the terminating zero, 7 for "os.bin". size carries the requested
        // capacity in and the file's real length out.
        ASSERT_EQ(bootModuleFindFile("os.bin", 7, c.longHeader, &data, &size, &string), 0u);
        u64 base = 0x8000000 - c.blockSize;
        EXPECT_EQ(data, base + c.header);
        EXPECT_EQ(size, 100u);
        EXPECT_EQ(sim().readString(string), "/boot/os.bin arg=1");
        ASSERT_NE(nodeAt(base), nullptr);
        EXPECT_EQ(nodeAt(base)->size, c.blockSize);
        EXPECT_EQ(nodeAt(base)->type, kMemTypeSharedAll);
        u32 words[3] = {};
        sim().readBytes(base, words, sizeof(words));
        if (c.longHeader) {
            EXPECT_EQ(words[0], kBootFileMagic);
            EXPECT_EQ(words[1], 100u);
            EXPECT_EQ(words[2], 12u);
        } else {
            EXPECT_EQ(words[0], 100u);
            EXPECT_EQ(words[1], 8u);
        }
        std::string copy(c.blockSize - c.header, '\0');
        sim().readBytes(data, copy.data(), copy.size());
        EXPECT_EQ(copy, contents + std::string(copy.size() - 100, '\0'));
    }

    SetUp();
    freeRamMap(0x100000, 0x8000000);
    bootMb2Modules({{contents, "/boot/os.bin"}});
    u32 data = 0, size = 0;
    EXPECT_EQ(bootModuleFindFile("other.bin", 10, true, &data, &size, nullptr), kErrBootInfo);
    size = 0x7F000000;  // more than 4 GB below the 16 MB floor can hold
    EXPECT_EQ(bootModuleFindFile("os.bin", 7, true, &data, &size, nullptr), kErrBootInfo);
    // Only the node from the setup is left: neither the unknown name nor the oversized request may
    // leave a reservation behind.
    EXPECT_EQ(takenOf(memGetMap()).size(), 1u);
}

TEST_F(MemReserve, DynamicHeapRegionIsReservedTopDownAndZeroed) {
    freeRamMap(0x100000, 0x7FF00000);
    sim().writeBytes(0x7F500000, "stale", 5);
    u64 base = 0;
    ASSERT_EQ(memReserveHeapRegion(&base), 0u);
    // 0x7FF00000 minus 10 MB is 0x7F500000, the highest place in the gap.
    EXPECT_EQ(base, 0x7F500000u);
    EXPECT_EQ(nodeAt(base)->type, kMemTypeHypervisor);
    EXPECT_EQ(nodeAt(base)->size, kHeapDynamicSize);
    EXPECT_EQ(sim().readString(base), "");

    // The gap is 23 MB long, but only the 8 MB from 0x1000000 to 0x1800000 lie above the 16 MB
    // floor, so the request has to fail.
    freeRamMap(0x100000, 0x1800000);  // less than 10 MB above 16 MB
    EXPECT_EQ(memReserveHeapRegion(&base), kErrDynamicHeapInit);
}

}  // namespace

// ---- Reservations seen at guest addresses ------------------------------------

// OS 2 (boot CPU 2) keeps a guest memory list; OS 0 has none.
MemRange* guestList;
// The answer depends on guestList at the time of the call, so a test switches OS 2 between the two
// modes just by filling the list.
bool listOfOs2(u8 boot) { return boot == 2 && guestList != nullptr; }
// Hands out the address of the head pointer, not the list, so that an insertion in front of the
// first node can update guestList.
MemRange** listHeadOf(u8 boot) { return boot == 2 ? &guestList : nullptr; }
const MemOsDirectory kListDirectory = {testOsOfCpu, testOsByNumber, listOfOs2, listHeadOf};

// The host blocks of a type with the guest address each records.
struct Backing {
    u64 base, size, guest;
    bool operator==(const Backing& o) const { return base == o.base && size == o.size && guest == o.guest; }
};
std::vector<Backing> backingOf(u32 type) {
    std::vector<Backing> v;
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->type == type) v.push_back({n->base, n->size, n->guestAddress});
    return v;
}

class MemReserveAligned : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        guestList = nullptr;
        memSetOsDirectory(&kListDirectory);
        memBuildAccessTemplate(2, kTestOsApicIds);
        // Host RAM from 1 MB to 64 MB, the top MB already taken.
        memSetMap(makeList({{0, 0x100000, kMemTypeHypervisor},
                            {0x3F00000, 0x100000, kMemTypePrivate},
                            {0x4000000, kMemTailSize, kMemTypeUnlisted}}));
    }
    // The table tests call SetUp and TearDown themselves for each case, and the framework calls
    // TearDown once more at the end. Clearing the pointer after the free keeps that second call
    // from freeing the same list again.
    void TearDown() override {
        memFreeRangeList(guestList);
        guestList = nullptr;
        MemTest::TearDown();
    }
    // OS 2's guest space: its first 16 MB and 48 MB to 56 MB are in use.
    static void guestSpace() {
        // The free guest gaps are [0x1000000, 0x3000000) and [0x3800000, 0x100000000); the
        // expected addresses below follow from them.
        guestList = makeList({{0, 0x1000000, 2}, {0x3000000, 0x800000, 2}, {0x100000000ull, kMemTailSize, 262}});
    }
};

// Without a guest list the caller's guest address is taken as given and recorded on the host
// block; only the host side is searched. Below the taken megabyte at 0x3F00000, 0x3000 bytes go to
// 0x3EFD000 with page alignment and to 0x3E00000 with 2 MB alignment. The guest range may end at
// 2^48 exactly but not beyond, and one that wraps past 2^64 is refused too.
TEST_F(MemReserveAligned, WithoutGuestListTheHostBlockRecordsTheGuestAddress) {
    struct Case {
        const char* name;
        u64 size;
        u8 order;
        u64 guest;
        u32 error;
        u64 base;  // when it succeeds
    };
    const std::vector<Case> cases = {
        {"2 MB aligned below what is taken", 0x3000, 21, 0x40000000, 0, 0x3E00000},
        {"page aligned right below what is taken", 0x3000, 12, 0x40000000, 0, 0x3EFD000},
        {"guest range ending at 2^48", 0x1000, 12, (1ull << 48) - 0x1000, 0, 0x3EFF000},
        {"guest range past 2^48", 0x2000, 12, (1ull << 48) - 0x1000, kErrMemInvalid, 0},
        {"guest range wrapping 2^64", 0x2000, 12, ~0ull - 0xFFF, kErrMemInvalid, 0},
        {"more than the free RAM", 0x3F00000, 12, 0, kErrMemNoPlace, 0},
        {"order above 31", 0x1000, 32, 0, kErrMemInvalid, 0},
        {"size 0", 0, 12, 0, kErrMemInvalid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        u64 guest = c.guest;
        u64 base = 0;
        EXPECT_EQ(memReserveAligned(0, ~0ull, c.size, c.order, kMemTopDown, 0, 1, &guest, &base), c.error);
        if (c.error == 0) {
            EXPECT_EQ(base, c.base);
            EXPECT_EQ(guest, c.guest);
            EXPECT_EQ(backingOf(0), (std::vector<Backing>{{c.base, c.size, c.guest}}));
        } else {
            // A refused request must not leave a host block of this type in the map.
            EXPECT_TRUE(backingOf(0).empty());
        }
        TearDown();
    }
}

// A page window remembers the translation of a guest page. When the range moves to another guest
// address, a window opened earlier must stop matching, or reads at the old address would still
// reach the host page.
TEST_F(MemReserveAligned, AMovedGuestAddressDropsThePageWindowsKeptOverTheOldOne) {
    u64 guest = 0x40000000;
    u64 base = 0;
    ASSERT_EQ(memReserveAligned(0, ~0ull, 0x1000, 12, kMemTopDown, 2, 1, &guest, &base), 0u);
    GuestMemory gm{};
    gmInit(&gm, memGetMap());
    ASSERT_EQ(gmAddOwnerType(&gm, nodeAt(base)->type), 0u);
    GuestPageWindow w{};
    ASSERT_TRUE(gmPageOpen(&gm, guest, 0, &w));
    ASSERT_TRUE(gmPageHolds(&w, &gm, guest, 4));
    memRecordGuestAddress(base, 0x50000000);
    EXPECT_FALSE(gmPageHolds(&w, &gm, guest, 4));
    // The window is closed even though it no longer holds, and before w is used again for another
    // page.
    gmPageClose(&w);
    EXPECT_FALSE(gmPageOpen(&gm, guest, 0, &w));
    ASSERT_TRUE(gmPageOpen(&gm, 0x50000000, 0, &w));
    gmPageClose(&w);
}

// low and high bound the guest address here, not the host address. A search from 0x2F00000 with 2
// MB alignment first lands on 0x3000000, which is in use, and moves on to 0x3800000. The 64 MB
// request fits the guest space but exceeds the 62 MB of free host RAM, so the guest range already
// entered has to be taken out again.
TEST_F(MemReserveAligned, WithGuestListTheGuestRangeIsPlacedInTheListAndBacked) {
    struct Case {
        const char* name;
        u64 low, high, size;
        u8 order;
        u32 mode;
        u32 error;
        u64 guest;  // when it succeeds
    };
    const std::vector<Case> cases = {
        {"lowest 2 MB aligned gap", 0x100000, 0xFFFFFFFF, 0x200000, 21, kMemBottomUp, 0, 0x1000000},
        {"highest place below the limit", 0, 0x4000000, 0x200000, 21, kMemTopDown, 0, 0x3E00000},
        {"skips the range in use", 0x2F00000, 0xFFFFFFFF, 0x200000, 21, kMemBottomUp, 0, 0x3800000},
        {"guest window too small", 0x1000000, 0x1100000, 0x200000, 21, kMemBottomUp, kErrMemInvalid, 0},
        {"no free guest gap in the window", 0x3000000, 0x3800000, 0x1000, 12, kMemBottomUp, kErrMemNoPlace, 0},
        {"window at the top of the space", ~0ull - 0x1FFF, ~0ull, 0x1000, 12, kMemBottomUp, kErrMemNoPlace, 0},
        {"window smaller than the size at the top", ~0ull - 0xFFF, ~0ull, 0x1000, 12, kMemBottomUp, kErrMemInvalid, 0},
        {"order below a page", 0, 0xFFFFFFFF, 0x1000, 11, kMemBottomUp, kErrMemInvalid, 0},
        {"part of a page", 0, 0xFFFFFFFF, 0x1800, 12, kMemBottomUp, kErrMemInvalid, 0},
        {"no host memory: the guest range goes again", 0, 0xFFFFFFFF, 0x4000000, 21, kMemBottomUp, kErrMemNoPlace, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        guestSpace();
        const std::vector<Range> before = rangesOf(guestList);
        u64 guest = 0;
        u64 base = 0;
        EXPECT_EQ(memReserveAligned(c.low, c.high, c.size, c.order, c.mode, 2, 1, &guest, &base), c.error);
        if (c.error == 0) {
            EXPECT_EQ(guest, c.guest);
            // The alignment asked for applies to the host block as well as to the guest address.
            EXPECT_EQ(base % (1ull << c.order), 0u);
            // The guest list holds the new range, the host block backs it
            // without touching what was taken.
            std::vector<Range> after = before;
            // The list is in address order: a range below the node at 0x3000000 belongs at index
            // 1, one above it at index 2, in front of the tail.
            after.insert(after.begin() + (c.guest < 0x3000000 ? 1 : 2), {c.guest, c.size, 2});
            EXPECT_EQ(rangesOf(guestList), after);
            EXPECT_EQ(backingOf(2), (std::vector<Backing>{{base, c.size, c.guest}}));
            EXPECT_TRUE(base + c.size <= 0x3F00000);
            EXPECT_NE(memFindAccessEntry(nodeAt(base)->access, 2), nullptr);
        } else {
            // On failure both sides must be as before, with the guest list unchanged and no host
            // block of type 2.
            EXPECT_EQ(rangesOf(guestList), before);
            EXPECT_TRUE(backingOf(2).empty());
        }
        TearDown();
    }
}
