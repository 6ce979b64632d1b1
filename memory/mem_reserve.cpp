// Reservations in the working memory map: the placement walker, the exact
// and windowed variants, retyping and release, and the locked run-time
// readers that translate guest buffers.
//
// Requests may come with any 64-bit values: every sum is checked before it
// is formed, and alignment never wraps.
#include "memory/mem_reserve.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/units.h"
#include "memory/guest_memory.h"

namespace {

constexpr u32 kLocWalkerArguments = 0x0403A001;
constexpr u32 kLocWalkerWindow = 0x0403A002;
constexpr u32 kLocWalkerMode = 0x0403A003;
constexpr u32 kLocWalkerNothing = 0x0403A004;
constexpr u32 kLocEarly = 0x0403A005;
constexpr u32 kLocPagesSize = 0x0403A006;
constexpr u32 kLocLargestWindow = 0x0403A007;
constexpr u32 kLocLargestNothing = 0x0403A008;
constexpr u32 kLocWindowInvalid = 0x0403A009;
constexpr u32 kLocWindowNoNode = 0x0403A00A;
constexpr u32 kLocWindowType = 0x0403A00B;
constexpr u32 kLocOwnerRange = 0x0403A00C;
constexpr u32 kLocClaim = 0x0403A00D;
constexpr u32 kLocReleaseNone = 0x0403A00E;
constexpr u32 kLocReleaseDevice = 0x0403A00F;
constexpr u32 kLocUnlist = 0x0403A010;
constexpr u32 kLocListRoom = 0x0403A011;
constexpr u32 kLocNodeMask = 0x0403A012;
constexpr u32 kLocAlignedGuest = 0x0403A013;
constexpr u32 kLocAlignedPages = 0x0403A014;
constexpr u32 kLocOsNoList = 0x0403A015;
constexpr u32 kLocOsShort = 0x0403A016;

// Detail words of a refused release.
constexpr u32 kDetailNoRange = 1;
constexpr u32 kDetailDeviceRange = 2;
constexpr u32 kDetailUnlistedRange = 3;

MemNumaHooks numaHooks{};

u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo(u64 v) { return static_cast<u32>(v); }

// start + size <= limit, without forming the sum.
bool fitsBelow(u64 start, u64 size, u64 limit) { return start <= limit && size <= limit - start; }

// Rounds up; false when that would pass 2^64.
bool alignUpChecked(u64 value, u64 align, u64* out) {
    if (value > ~0ull - (align - 1)) return false;
    *out = memAlignUp(value, align);
    return true;
}

u64 min64(u64 a, u64 b) { return a < b ? a : b; }
u64 max64(u64 a, u64 b) { return a > b ? a : b; }

bool containsByte(const MemRange* n, u64 address) { return address >= n->base && address - n->base < n->size; }

MemRange* nodeStartingAt(u64 base) {
    for (MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->base == base) return n;
    return nullptr;
}

MemRange* nodeContaining(u64 address) {
    for (MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (containsByte(n, address)) return n;
    return nullptr;
}

// Makes the node for [base, base + size) with the type's table, or for a
// window the accessFor table.
u32 makeNode(u64 base, u64 size, u32 type, bool window, u8 accessFor, MemRange** node) {
    MemAccessEntry* table = nullptr;
    u32 error = window ? memAccessTableFor(type, accessFor, &table) : memAccessTableForType(type, &table);
    if (error != 0) return error;
    *node = memRangeNode(base, size, type, table);
    if (*node == nullptr) {
        free(table);
        return kErrNotEnoughMemory;
    }
    return 0;
}

u32 splitInto(MemRange* node, MemRange* fresh) {
    MemRange* head = memGetMap();
    u32 error = memSplitAround(&head, node, fresh);
    if (error != 0) {
        free(fresh->access);
        free(fresh);
        return error;
    }
    memSetMap(head);
    return 0;
}

void unlinkFromMap(MemRange* node) {
    bool first = node == memGetMap();
    MemRange* next = node->next;
    MemRange* rest = memRangeUnlink(node);
    if (first) memSetMap(next != nullptr ? next : rest);
}

// The first node the OS may read that holds the guest address, copied while
// the lock is held.
bool findGuestRange(u8 lockApicId, u64 guestAddress, u8 osCpuId, bool write, MemRange* copy, MemRange** found) {
    u8 os = 0;
    if (!memOsOfCpu(osCpuId, &os)) return false;
    bool result = false;
    memRangeLockAcquire(lockApicId);
    for (MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        u64 start = n->guestAddress != kMemNoGuestAddress ? n->guestAddress : n->base;
        if (guestAddress < start || guestAddress - start >= n->size) continue;
        const MemAccessEntry* e = memFindAccessEntry(n->access, os);
        if (e == nullptr || (e->access & kMemAccessRead) == 0) continue;
        if (write && (e->access & kMemAccessWrite) == 0) break;
        if (copy != nullptr) *copy = *n;
        if (found != nullptr) *found = n;
        result = true;
        break;
    }
    memRangeLockRelease(lockApicId);
    return result;
}

bool checkGuestPiece(u8 lockApicId, u64 guestAddress, u32 length, u8 osCpuId, bool write, u64* phys, u32* len,
                     u64* nextPhys, u32* nextLen) {
    if (guestAddress >= kMemGuestAddressLimit) {
        logPrint(0, "Guest DMA memory check error 0x%016llX (%u)\n", guestAddress, length);
        return false;
    }
    if (length == 0 || phys == nullptr || len == nullptr) return false;
    MemRange node{};
    if (!findGuestRange(lockApicId, guestAddress, osCpuId, write, &node, nullptr)) return false;
    u64 start = node.guestAddress != kMemNoGuestAddress ? node.guestAddress : node.base;
    u64 offset = guestAddress - start;
    *phys = node.base + offset;
    // The end of the buffer is checked against every node, whatever its size.
    if (length <= node.size - offset) {
        *len = length;
        return true;
    }
    *len = static_cast<u32>(node.size - offset);
    return checkGuestPiece(lockApicId, guestAddress + *len, length - *len, osCpuId, write, nextPhys, nextLen, nullptr,
                           nullptr);
}

// The owner an owner code belongs to: 512 + id is usable by the OS with id.
u8 ownerApicOf(u32 type) { return static_cast<u8>(type >= kMemTypeOsUseFirst ? type - kMemTypeOsUseFirst : type); }

// Host memory for [guestAddress, + size) on the nodes of mask; the block
// records the guest address it backs.
u32 backOnNodes(u64 size, u8 order, u32 type, u32 mask, u64 guestAddress, u64* base) {
    u64 place = 0;
    u32 error = memReserveOnNodes(size, kMemNodeLimit, order, type, mask, &place);
    if (error != 0) return error;
    memRecordGuestAddress(place, guestAddress);
    if (base != nullptr) *base = place;
    return 0;
}

// A node of the type with its table, linked in front of `following` in a
// guest list; *head follows when it becomes the first.
u32 insertGuestNode(MemRange** head, MemRange* following, u64 base, u64 size, u32 type, MemRange** node) {
    u32 error = makeNode(base, size, type, false, 0, node);
    if (error != 0) return error;
    memInsertBefore(following, *node);
    if ((*node)->prev == nullptr) *head = *node;
    return 0;
}

void removeGuestNode(MemRange** head, MemRange* node) {
    MemRange* next = node->next;
    const bool first = node == *head;
    MemRange* rest = memRangeUnlink(node);
    if (first) *head = next != nullptr ? next : rest;
}

void reportShortage(u8 os, u64 missing) {
    const u32 number = partitionIdOfBootApic(os);
    const char* name = partitionOsName(number);
    const u64 shown = missing > ~0ull - (kMemOsReportGranule - 1) ? missing : memAlignUp(missing, kMemOsReportGranule);
    logPrint(0, "Error loading '%s':\n", name != nullptr ? name : "");
    logPrint(0, "Too much memory assigned.\n");
    logPrint(0, "Please decrease the value for \"%s\" in section [%s/%u] by\n  0x%08llX or more.\n", "memory_size",
             "/OS", number, static_cast<unsigned long long>(shown));
}

}  // namespace

u32 memReserveGeneric(MemRange* list, u64 low, u64 high, u64* size, u8 order, u32 mode, u64* base,
                      MemRange** following) {
    if (size == nullptr || order > kMemMaxOrder || *size == 0 || base == nullptr || list == nullptr)
        return errSet(kErrMemInvalid, kLocWalkerArguments, order, mode);
    const u64 align = 1ull << order;
    const u64 want = *size;
    u64 start0 = 0;
    if (!alignUpChecked(low, align, &start0) || start0 > high || high - start0 < want)
        return errSet(kErrMemInvalid, kLocWalkerWindow, hi(low), lo(low), hi(want), lo(want));

    bool chosen = false;
    u64 place = 0;
    u64 room = 0;
    MemRange* behind = nullptr;
    u64 cur = 0;
    for (MemRange* n = memListFirst(list); n != nullptr; n = n->next) {
        if (n->base > start0) {
            if (mode != kMemTopDown && mode != kMemBottomUp) return errSet(kErrMemInvalid, kLocWalkerMode, mode);
            if (mode == kMemTopDown) {
                // A later fitting gap replaces an earlier one: the highest place wins.
                if (fitsBelow(cur, want, n->base) && fitsBelow(cur, want, high)) {
                    u64 candidate = memAlignDown(min64(high, n->base) - want, align);
                    if (fitsBelow(candidate, want, n->base) && candidate >= start0 &&
                        fitsBelow(candidate, want, high)) {
                        chosen = true;
                        place = candidate;
                        behind = n;
                    }
                }
            } else if (!chosen && fitsBelow(cur, want, n->base)) {
                u64 candidate = max64(cur, start0);
                if (fitsBelow(candidate, want, n->base) && fitsBelow(candidate, want, high)) {
                    chosen = true;
                    place = candidate;
                    behind = n;
                    room = min64(high, n->base) - candidate;
                }
            }
        }
        // Nothing can start behind a node that ends at the top of the space.
        if (!alignUpChecked(memRangeEnd(n), align, &cur) || cur > high) break;
    }
    if (!chosen) return errSet(kErrMemNoPlace, kLocWalkerNothing, hi(low), lo(low), hi(want), lo(want));
    *base = place;
    if (following != nullptr) {
        *following = behind;
        if (mode == kMemBottomUp) *size = room;
    }
    return 0;
}

u32 memReserveGenericAt(MemRange* list, u64 low, u64 high, u64 size, u8 order, u32 mode, u64* base,
                        MemRange** following) {
    return memReserveGeneric(list, low, high, &size, order, mode, base, following);
}

u32 memFindPlacement(u64 low, u64 high, u64 size, u8 order, u32 mode, u64* base) {
    return memReserveGenericAt(memGetMap(), low, high, size, order, mode, base, nullptr);
}

void memInsertReserved(MemRange* following, MemRange* node) {
    memInsertBefore(following, node);
    if (node->prev == nullptr) memSetMap(node);
}

u32 memReserveRange(u64 low, u64 high, u64 size, u8 order, u32 type, u32 mode, u64* base) {
    if (memGetMap() == nullptr) {
        // Early start-up: only the low memory the boot code uses, taken as asked.
        if (low > kMemEarlyLowFloor && fitsBelow(low, size, kMemEarlyEndLimit)) {
            if (base != nullptr) *base = low;
            return 0;
        }
        return errSet(kErrMemNoPlace, kLocEarly, lo(low), lo(size));
    }
    u64 place = 0;
    MemRange* behind = nullptr;
    u64 room = size;
    u32 error = memReserveGeneric(memGetMap(), low, high, &room, order, mode, &place, &behind);
    if (error != 0) return error;
    MemRange* node = nullptr;
    if ((error = makeNode(place, size, type, false, 0, &node)) != 0) return error;
    memInsertReserved(behind, node);
    if (base != nullptr) *base = place;
    return 0;
}

u32 memReservePages(u64 low, u64 high, u64 size, u32 type, u32 mode, u64* base) {
    if (size > ~0ull - (kPageSize4K - 1)) return errSet(kErrMemInvalid, kLocPagesSize, hi(size), lo(size));
    return memReserveRange(low, high, memRoundUpPage(size), kMemPageOrder, type, mode, base);
}

namespace {

// The largest free piece of [low, high) whose start is aligned to 2^order;
// *behind the node after its gap, null when there is none.
u64 largestFreePiece(u64 start, u64 high, u64 align, u64* pieceBase, MemRange** behind) {
    u64 bestStart = 0;
    u64 bestLength = 0;
    *behind = nullptr;
    u64 cur = 0;
    for (MemRange* n = memGetMap(); n != nullptr; cur = memRangeEnd(n), n = n->next) {
        if (cur >= high) break;
        u64 pieceStart = 0;
        if (n->base <= cur || !alignUpChecked(max64(cur, start), align, &pieceStart)) continue;
        u64 pieceEnd = min64(n->base, high);
        if (pieceStart >= pieceEnd || pieceEnd - pieceStart <= bestLength) continue;
        bestStart = pieceStart;
        bestLength = pieceEnd - pieceStart;
        *behind = n;
    }
    *pieceBase = bestStart;
    return bestLength;
}

}  // namespace

u32 memReserveLargestInWindow(u64 low, u64 high, u8 order, u32 type, u64* base, u64* size) {
    u64 align = 1ull << (order > kMemMaxOrder ? kMemMaxOrder : order);
    u64 start = 0;
    if (order > kMemMaxOrder || !alignUpChecked(low, align, &start) || start >= high)
        return errSet(kErrMemInvalid, kLocLargestWindow, lo(low), lo(high));
    u64 bestStart = 0;
    MemRange* behind = nullptr;
    const u64 bestLength = largestFreePiece(start, high, align, &bestStart, &behind);
    if (behind == nullptr) return errSet(kErrMemNoPlace, kLocLargestNothing, lo(low), lo(high));
    MemRange* node = nullptr;
    u32 error = makeNode(bestStart, bestLength, type, false, 0, &node);
    if (error != 0) return error;
    memInsertReserved(behind, node);
    if (base != nullptr) *base = bestStart;
    if (size != nullptr) *size = bestLength;
    return 0;
}

u64 memLargestFreeInWindow(u64 low, u64 high, u8 order) {
    if (order > kMemMaxOrder) return 0;
    const u64 align = 1ull << order;
    u64 start = 0;
    if (!alignUpChecked(low, align, &start) || start >= high) return 0;
    u64 base = 0;
    MemRange* behind = nullptr;
    return largestFreePiece(start, high, align, &base, &behind);
}

u32 memReserveFreeInWindow(u64 low, u64 high, u32 type) {
    u64 cur = 0;
    // Each new node goes in front of the node behind its gap, which the walk
    // then visits: the walk sees every gap once.
    for (MemRange* n = memGetMap(); n != nullptr && cur < high; cur = memRangeEnd(n), n = n->next) {
        u64 start = max64(cur, low);
        u64 end = min64(n->base, high);
        if (start >= end) continue;
        MemRange* node = nullptr;
        u32 error = makeNode(start, end - start, type, false, 0, &node);
        if (error != 0) return error;
        memInsertReserved(n, node);
    }
    return 0;
}

u32 memReserveWindow(u64 base, u64 limit, u32 type, u8 accessFor, u64* size) {
    if (base >= limit) return errSet(kErrMemNoPlace, kLocWindowInvalid, lo(base), lo(limit));
    MemRange* node = nodeContaining(base);
    if (node == nullptr) return errSet(kErrMemNoPlace, kLocWindowNoNode, hi(base), lo(base));
    if (node->type != kMemTypeUnlisted && node->type != kMemTypeDevice)
        return errSet(kErrMemNoPlace, kLocWindowType, lo(base), node->type);
    u64 end = min64(memRangeEnd(node), limit);
    MemRange* fresh = nullptr;
    u32 error = makeNode(base, end - base, type, true, accessFor, &fresh);
    if (error != 0) return error;
    if ((error = splitInto(node, fresh)) != 0) return error;
    if (size != nullptr) *size = end - base;
    return 0;
}

u32 memSetRangeOwner(u64 base, u64 size, u32 type, u8 accessFor) {
    MemRange* node = size != 0 && base <= ~0ull - size ? memFindContaining(memGetMap(), base, base + size) : nullptr;
    if (node == nullptr ||
        (node->type != kMemTypeFirmware && node->type != kMemTypeDevice && node->type != kMemTypeUnlisted))
        return errSet(kErrMemNoPlace, kLocOwnerRange, lo(base), lo(size), node != nullptr ? node->type : 0);
    MemRange* fresh = nullptr;
    u32 error = makeNode(base, size, type, true, accessFor, &fresh);
    if (error != 0) return error;
    return splitInto(node, fresh);
}

bool memIntersectReserved(u64 low, u64 high, u64 size, u8 order, u64* base) {
    if (base == nullptr || order > kMemMaxOrder) return false;
    u64 align = 1ull << order;
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        if (n->type != kMemTypeUnlisted || memRangeEnd(n) <= low) continue;
        u64 start = 0;
        if (!alignUpChecked(max64(n->base, low), align, &start)) continue;
        if (fitsBelow(start, size, min64(memRangeEnd(n), high))) {
            *base = start;
            return true;
        }
    }
    return false;
}

u32 memClaimDeviceWindow(u64 low, u64 high, u64 size, u64* base) {
    u64 start = 0;
    if (size == 0 || !memIntersectReserved(low, high, size, kMemPageOrder, &start) ||
        memSetRangeOwner(start, size, kMemTypeDevice, kMemAccessForNoOs) != 0)
        return errSet(kErrMemNoPlace, kLocClaim, lo(low), lo(high), lo(size));
    if (base != nullptr) *base = start;
    return 0;
}

u32 memReleaseRangeAt(u64 address) {
    if (memGetMap() == nullptr) return 0;
    MemRange* node = nodeContaining(address);
    if (node == nullptr) return errSet(kErrMemNoRange, kLocReleaseNone, kDetailNoRange, hi(address), lo(address));
    // Device ranges and address space the firmware never listed are not
    // memory anybody could have taken: releasing them would make them free RAM.
    if (node->type == kMemTypeDevice)
        return errSet(kErrMemNoRange, kLocReleaseDevice, kDetailDeviceRange, hi(address), lo(address));
    if (node->type == kMemTypeUnlisted)
        return errSet(kErrMemNoRange, kLocReleaseDevice, kDetailUnlistedRange, hi(address), lo(address));
    unlinkFromMap(node);
    return 0;
}

u32 memUnlistDeviceRange(u64 base) {
    MemRange* node = nodeStartingAt(base);
    if (node == nullptr || node->type != kMemTypeDevice)
        return errSet(kErrMemNoRange, kLocUnlist, hi(base), lo(base), node != nullptr ? node->type : 0);
    free(node->access);
    node->access = nullptr;
    node->type = kMemTypeUnlisted;
    MemRange* prev = node->prev;
    if (prev != nullptr && prev->type == kMemTypeUnlisted && memRangeEnd(prev) == node->base) {
        memMergeNext(prev);
        node = prev;
    }
    MemRange* next = node->next;
    if (next != nullptr && next->type == kMemTypeUnlisted && memRangeEnd(node) == next->base) memMergeNext(node);
    return 0;
}

void memRecordGuestAddress(u64 base, u64 guestAddress) {
    MemRange* node = nodeStartingAt(base);
    if (node == nullptr) return;
    node->guestAddress = guestAddress;
    // Page windows kept over the old guest address are translated again.
    gmLayoutChanged();
}

void memSetNumaHooks(const MemNumaHooks* hooks) { numaHooks = hooks != nullptr ? *hooks : MemNumaHooks{}; }

u32 memReserveOnNodes(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base) {
    if (mask == 0) return errSet(kErrMemInvalid, kLocNodeMask, hi(size), lo(size));
    if (numaHooks.reserve != nullptr) return numaHooks.reserve(size, limit, order, type, mask, base);
    return memReserveRange(kMemNodeLowFloor, limit, size, order, type, kMemTopDown, base);
}

u32 memReserveAligned(u64 low, u64 high, u64 size, u8 order, u32 mode, u32 type, u32 nodeMask, u64* guestAddress,
                      u64* physBase) {
    if (guestAddress == nullptr || physBase == nullptr || size == 0 || order > kMemMaxOrder)
        return errSet(kErrMemInvalid, kLocAlignedGuest, hi(size), lo(size), order);
    MemRange** list = memOsMemoryList(ownerApicOf(type));
    if (list == nullptr) {
        // Without a guest list the OS sees the block at the address it asked for.
        if (!fitsBelow(*guestAddress, size, kMemGuestAddressLimit))
            return errSet(kErrMemInvalid, kLocAlignedGuest, hi(*guestAddress), lo(*guestAddress));
        return backOnNodes(size, order, type, nodeMask, *guestAddress, physBase);
    }
    if (order < kMemPageOrder || size % kPageSize4K != 0)
        return errSet(kErrMemInvalid, kLocAlignedPages, hi(size), lo(size), order);
    u64 guest = 0;
    MemRange* behind = nullptr;
    u64 room = size;
    u32 error = memReserveGeneric(*list, low, high, &room, order, mode, &guest, &behind);
    if (error != 0) return error;
    if (!fitsBelow(guest, size, kMemGuestAddressLimit))
        return errSet(kErrMemInvalid, kLocAlignedGuest, hi(guest), lo(guest));
    MemRange* node = nullptr;
    if ((error = insertGuestNode(list, behind, guest, size, type, &node)) != 0) return error;
    if ((error = backOnNodes(size, order, type, nodeMask, guest, physBase)) != 0) {
        removeGuestNode(list, node);
        return error;
    }
    *guestAddress = guest;
    return 0;
}

u32 memReserveForOs(u32 granuleMb, u64 low, u64 high, u64 size, u8 order, u8 os, u32 nodeMask) {
    MemRange** list = memOsMemoryList(os);
    if (list == nullptr) return errSet(kErrMemInvalid, kLocOsNoList, os);
    u64 missing = size;
    while (missing != 0) {
        // The lowest gap with room for a whole chunk, or for what is left.
        u64 room = min64(missing, kMemOsChunkMin);
        u64 guest = 0;
        MemRange* behind = nullptr;
        if (memReserveGeneric(*list, low, high, &room, order, kMemBottomUp, &guest, &behind) != 0) break;
        const u64 chunk = memAlignDown(min64(room, missing), kPageSize4K);
        if (chunk == 0 || !fitsBelow(guest, chunk, kMemGuestAddressLimit)) break;
        MemRange* node = nullptr;
        if (insertGuestNode(list, behind, guest, chunk, os, &node) != 0) break;
        const u32 error = numaHooks.backGuestChunk != nullptr
                              ? numaHooks.backGuestChunk(granuleMb, chunk, os, nodeMask, guest)
                              : backOnNodes(chunk, kMemPageOrder, os, nodeMask, guest, nullptr);
        if (error != 0) break;
        missing -= chunk;
    }
    if (missing == 0) return 0;
    reportShortage(os, missing);
    return errSet(kErrMemNoPlace, kLocOsShort, os, hi(missing), lo(missing));
}

u32 memFreeOsRanges(u8 os) {
    if (memGetMap() == nullptr) return 0;
    u8 holder = static_cast<u8>(cpuGetApicId());
    memRangeLockAcquire(holder);
    for (MemRange* n = memGetMap(); n != nullptr;) {
        MemRange* next = n->next;
        if (n->type == os || (os <= kMemTypeOsLast && n->type == kMemTypeOsUseFirst + os)) unlinkFromMap(n);
        n = next;
    }
    memRangeLockRelease(holder);
    return 0;
}

u32 memListOsRanges(u8 lockApicId, u32 osNumber, MemOsRangeRecord* records, u32 capacity, u32* count) {
    if (count != nullptr) *count = 0;
    u8 os = 0;
    if (!memOsByNumber(osNumber, &os)) return 0;
    u32 written = 0;
    bool full = false;
    memRangeLockAcquire(lockApicId);
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        const MemAccessEntry* e = memFindAccessEntry(n->access, os);
        if (e == nullptr || (e->access & kMemAccessWrite) == 0) continue;
        if (records == nullptr || written == capacity) {
            full = true;
            break;
        }
        records[written++] = {n->base, n->size, n->guestAddress != kMemNoGuestAddress ? n->guestAddress : n->base};
    }
    memRangeLockRelease(lockApicId);
    if (count != nullptr) *count = written;
    if (full) return errSet(kErrMemNoPlace, kLocListRoom, osNumber, capacity);
    return 0;
}

MemRange* memFindGuestRange(u8 lockApicId, u64 guestAddress, u8 osCpuId, bool write) {
    MemRange* found = nullptr;
    if (memGetMap() == nullptr) return nullptr;
    return findGuestRange(lockApicId, guestAddress, osCpuId, write, nullptr, &found) ? found : nullptr;
}

bool memCheckGuestDma(u8 lockApicId, u64 guestAddress, u32 length, u8 osCpuId, bool write, u64* phys1, u32* len1,
                      u64* phys2, u32* len2) {
    return checkGuestPiece(lockApicId, guestAddress, length, osCpuId, write, phys1, len1, phys2, len2);
}
