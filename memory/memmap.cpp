// The memory map: range nodes and their lists, the boot memory map with its
// normalisation and report, the per-OS access tables and the queries over
// the working map.
//
// The boot memory map comes from the loader or the firmware: entries are
// clamped to the physical address limit and empty ones dropped before any
// arithmetic relies on base + size.
#include "memory/memmap.h"

#include "config/bios_presence.h"
#include "config/bootinfo.h"
#include "config/registry.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/boot_memory.h"
#include "memory/guest_memory.h"

// None of the map functions below takes this lock themselves. A caller that needs the map to hold
// still brackets its whole read or change with memRangeLockAcquire and memRangeLockRelease, and
// node pointers it got are only good while no one else can unlink nodes.
volatile u32 memRangeLock = kLockFree;

namespace {

// Passed to errSet as the place of a failure, so a logged error leads back to the function that
// raised it. A new failure site needs a value of its own.
constexpr u32 kLocNodeAlloc = 0x0402A001;
constexpr u32 kLocInsertBefore = 0x0402A002;
constexpr u32 kLocNormalizeEmpty = 0x0402A003;
constexpr u32 kLocNormalizeAlloc = 0x0402A004;
constexpr u32 kLocNoSource = 0x0402A005;
constexpr u32 kLocSizesAlloc = 0x0402A006;
constexpr u32 kLocTemplateAlloc = 0x0402A007;
constexpr u32 kLocTableAlloc = 0x0402A008;
constexpr u32 kLocSetAccessNode = 0x0402A009;
constexpr u32 kLocSetAccessEntry = 0x0402A00A;
constexpr u32 kLocRangeListAlloc = 0x0402A00B;
constexpr u32 kLocSplitAlloc = 0x0402A00C;
constexpr u32 kLocSplitInvalid = 0x0402A00D;

// /BIOS memory_map: where the boot memory map comes from.
constexpr u32 kSourceAny = 0;
// Values 1 and 2 force one source without falling back to the other; only kSourceAny tries both.
constexpr u32 kSourceMultiboot = 1;
constexpr u32 kSourceE820 = 2;
constexpr u32 kSourceSizes = 0xFFFFFFFFu;

constexpr u64 kLowMemoryBase = 0;
constexpr u64 kHighMemoryBase = 0x100000;

// The fixed windows of every OS's access list.
constexpr u64 kOsWindowBase = 0xF0000000ull;
// The window ends exactly at 4 GB: 0xF0000000 + 0x10000000 = 0x100000000.
constexpr u64 kOsWindowSize = 0x10000000ull;
constexpr u64 kOsHighWindowBase = 0xFFFFFFFFFFDFFFFFull;
// Base plus size gives 0xFFFFFFFFFFFFFFFF, the largest end that still fits in 64 bits. One byte
// more would wrap the end to 0 and break every comparison with memRangeEnd.
constexpr u64 kOsHighWindowSize = 0x200000ull;

// The map lock: 10000 waits of 10 us (about 100 ms), then taken over.
const LockParams kMemMapLock = {10000, 1, delay10Us, LockExhaustion::TakeOver};

// Head of the working map, from which the queries below start. Whoever links a node in front of
// the head or removes the head must store the new first node through memSetMap.
MemRange* workingMap;
MemRange* bootMap;
MemAccessEntry* accessTemplate;
// The length of every access table, since tables carry no count of their own. Copies, comparisons
// and lookups all rely on it, so tables built under a different count must not stay in use.
u32 accessCount;
const MemOsDirectory* osDirectory;

u32 tableBytes() { return accessCount * static_cast<u32>(sizeof(MemAccessEntry)); }

// Null means either that there was nothing to copy, with no error set, or that memory ran out,
// with the error set. Callers therefore check that a source exists before they treat null as a
// failure.
MemAccessEntry* copyTable(const MemAccessEntry* table, u32 location) {
    if (table == nullptr || accessCount == 0) return nullptr;
    MemAccessEntry* copy = static_cast<MemAccessEntry*>(malloc(tableBytes()));
    if (copy == nullptr) {
        errSet(kErrNotEnoughMemory, location, tableBytes());
        return nullptr;
    }
    memcpy(copy, table, tableBytes());
    return copy;
}

// A node owns its access table, so the two are freed together and one table must never hang on two
// nodes.
void freeNode(MemRange* node) {
    free(node->access);
    free(node);
}

// Exchanges what two nodes describe and leaves their links alone, which lets memSortList reorder
// ranges without relinking. A new field of MemRange that belongs to the range must be swapped here
// too, or sorting would leave it with the wrong range.
void swapPayload(MemRange* a, MemRange* b) {
    MemRange t = *a;
    a->access = b->access;
    a->base = b->base;
    a->size = b->size;
    a->type = b->type;
    a->guestAddress = b->guestAddress;
    b->access = t.access;
    b->base = t.base;
    b->size = t.size;
    b->type = t.type;
    b->guestAddress = t.guestAddress;
}

// Appends to a list built front to back; the first node.
MemRange* appendNode(MemRange* first, MemRange** last, MemRange* node) {
    if (*last == nullptr) {
        *last = node;
        return node;
    }
    memInsertAfter(*last, node);
    *last = node;
    return first;
}

// Drops what lies at or above the physical address limit and empty entries.
MemRange* clampBootEntries(MemRange* list) {
    for (MemRange* n = list; n != nullptr;) {
        // The successor is read first because unlinking frees n.
        MemRange* next = n->next;
        if (n->base >= kMemPhysLimit) {
            n->size = 0;
        } else if (n->size > kMemPhysLimit - n->base) {
            // The test above compares by subtraction because base + size may still wrap in raw
            // entries; after this line the end is at most kMemPhysLimit.
            n->size = kMemPhysLimit - n->base;
        }
        if (n->size == 0) {
            MemRange* rest = memRangeUnlink(n);
            if (n == list) list = rest;
        }
        n = next;
    }
    return list;
}

// Settles one overlap between node and its successor (successor base < node
// end): equal types merge, else the higher type number wins the overlap.
// Returns false on allocation failure.
bool resolveOverlap(MemRange** list, MemRange* node, MemRange* successor) {
    u64 nodeEnd = memRangeEnd(node);
    u64 successorEnd = memRangeEnd(successor);
    if (node->type == successor->type) {
        // The longer end wins: [0, 0x3000) and [0x2000, 0x5000) of one type become [0, 0x5000),
        // while a successor lying wholly inside adds nothing.
        if (successorEnd > nodeEnd) node->size = successorEnd - node->base;
        *list = memRangeUnlink(successor);
        return true;
    }
    if (node->type < successor->type) {
        // The part of the node behind a successor that ends inside it stays
        // the node's: dropping it would let a later entry claim it.
        if (nodeEnd > successorEnd) {
            if (node->base == successor->base) {
                // The node now starts behind its successor although it still precedes it in the
                // list. The caller's next sort puts that right.
                node->base = successorEnd;
                node->size = nodeEnd - successorEnd;
                return true;
            }
            // Example: node [0, 0x5000) of type 1 and successor [0x1000, 0x2000) of type 2 give
            // [0, 0x1000), [0x1000, 0x2000) and the tail [0x2000, 0x5000). The tail is allocated
            // before anything changes, so a failure leaves the list intact.
            MemRange* tail = memNewRangeNode(successorEnd, nodeEnd - successorEnd, node->type);
            if (tail == nullptr) return false;
            memInsertAfter(successor, tail);
        }
        if (node->base == successor->base) {
            *list = memRangeUnlink(node);
        } else {
            node->size = successor->base - node->base;
        }
        return true;
    }
    if (successorEnd <= nodeEnd) {
        *list = memRangeUnlink(successor);
    } else {
        // Only the part beyond the node survives: with a node ending at 0x3000, a successor
        // [0x2000, 0x5000) becomes [0x3000, 0x5000). Its new base may lie above that of later
        // entries, so the list has to be sorted again.
        successor->base = nodeEnd;
        successor->size = successorEnd - nodeEnd;
    }
    return true;
}

// Looks at direct neighbours only, which is enough because the list is sorted by base: if two
// entries overlap, some neighbouring pair does as well.
MemRange* firstOverlap(MemRange* list) {
    for (MemRange* n = list; n != nullptr && n->next != nullptr; n = n->next)
        if (n->next->base < memRangeEnd(n)) return n;
    return nullptr;
}

MemRange* mapFromSizes() {
    // Both values are in units of 1024 bytes and are widened before the multiplication, so 4 GB or
    // more does not overflow. For example, 640 gives a low range [0, 0xA0000).
    u64 lower = static_cast<u64>(bootInfoLowerMemory()) * 1024;
    u64 upper = static_cast<u64>(bootInfoUpperMemory()) * 1024;
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    if (lower != 0) {
        MemRange* n = memNewRangeNode(kLowMemoryBase, lower, kBootMemUsable);
        if (n == nullptr) return nullptr;
        first = appendNode(first, &last, n);
    }
    if (upper != 0) {
        MemRange* n = memNewRangeNode(kHighMemoryBase, upper, kBootMemUsable);
        if (n == nullptr) {
            memFreeRangeList(first);
            return nullptr;
        }
        first = appendNode(first, &last, n);
    }
    if (first == nullptr) errSet(kErrMemNoInformation, kLocSizesAlloc);
    return first;
}

MemRange* mapFromMultiboot() {
    // The returned node need not be the front of its list, so memListFirst walks back to the head.
    MemRange* last = bootInfoAddMemoryRegions();
    return last != nullptr ? memListFirst(last) : nullptr;
}

MemFirmwareHooks hooks{};

MemRange* mapFromE820() { return hooks.biosE820Map != nullptr ? hooks.biosE820Map() : nullptr; }

bool relationSet(const MemAccessEntry* entry) { return entry->relation != kMemRelationNone; }
bool anyAccess(const MemAccessEntry* entry) { return (entry->access & kMemAccessAll) != 0; }

// Cuts every node to whole pages; the guest address moves with the base.
MemRange* cutToPages(MemRange* list) {
    for (MemRange* n = list; n != nullptr;) {
        MemRange* next = n->next;
        u64 base = n->base > ~0ull - (kPageSize4K - 1) ? 0 : memRoundUpPage(n->base);
        // Rounding the base up costs delta bytes at the front, which must also come off the size.
        // A node at 0x1800 of size 0x2900 gets base 0x2000 and delta 0x800; the remaining 0x2100
        // bytes round down to 0x2000.
        u64 delta = base - n->base;
        if (base == 0 || n->size <= delta || memRoundDownPage(n->size - delta) == 0) {
            MemRange* rest = memRangeUnlink(n);
            if (n == list) list = rest;
        } else {
            n->base = base;
            n->size = memRoundDownPage(n->size - delta);
            if (n->guestAddress != kMemNoGuestAddress) n->guestAddress += delta;
        }
        n = next;
    }
    return list;
}

// Builds a new list as one OS sees it: a range appears at its guest address if it has one, else at
// its host base, and the node's type holds the OS's relation, not the range type. The result
// follows host order, so guest addresses may be unsorted. The failed flag tells lack of memory
// from an empty result.
MemRange* selectOsRanges(u8 apicId, MemSelectTest test, bool* failed) {
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    for (const MemRange* n = workingMap; n != nullptr; n = n->next) {
        const MemAccessEntry* e = memFindAccessEntry(n->access, apicId);
        if (e == nullptr || !test(e)) continue;
        u64 base = n->guestAddress != kMemNoGuestAddress ? n->guestAddress : n->base;
        MemRange* node = memNewRangeNode(base, n->size, e->relation);
        if (node == nullptr) {
            memFreeRangeList(first);
            *failed = true;
            return nullptr;
        }
        first = appendNode(first, &last, node);
    }
    return first;
}

bool tablesEqual(const MemAccessEntry* a, const MemAccessEntry* b) {
    // Two missing tables count as equal; a missing one never equals a present one.
    if (a == nullptr || b == nullptr) return a == b;
    return memcmp(a, b, tableBytes()) == 0;
}

}  // namespace

// ---- The maps --------------------------------------------------------------

MemRange* memGetMap() { return workingMap; }
MemRange* memGetBootMap() { return bootMap; }
// Replaces the head without freeing the previous map, which stays the caller's to release. The
// layout change is reported after the new head is in place.
void memSetMap(MemRange* head) {
    workingMap = head;
    gmLayoutChanged();
}
void memSetBootMap(MemRange* first) { bootMap = first; }

void memSetFirmwareHooks(const MemFirmwareHooks* newHooks) {
    hooks = newHooks != nullptr ? *newHooks : MemFirmwareHooks{};
}
const MemFirmwareHooks& memFirmwareHooks() { return hooks; }

// Frees both maps and the template and clears the pointers, so a second call finds nothing to
// free. The lock is forced free whoever holds it, while the firmware hooks and the OS directory
// stay registered.
void memReset() {
    memFreeRangeList(workingMap);
    memFreeRangeList(bootMap);
    free(accessTemplate);
    workingMap = nullptr;
    bootMap = nullptr;
    accessTemplate = nullptr;
    accessCount = 0;
    memRangeLock = kLockFree;
}

MemRange* memBuildBootMemoryMap() {
    if (bootInfoSave() != 0) return nullptr;
    biosInitPresence();
    // Preset, so that a read which stores nothing leaves the automatic choice: the multiboot
    // regions first, then the E820 map.
    u32 source = kSourceAny;
    regReadDword("/BIOS", "memory_map", &source);
    MemRange* list = nullptr;
    switch (source) {
    case kSourceAny:
        list = mapFromMultiboot();
        if (list == nullptr) list = mapFromE820();
        break;
    case kSourceMultiboot: list = mapFromMultiboot(); break;
    case kSourceE820: list = mapFromE820(); break;
    // Returns directly because mapFromSizes sets its own errors; the check below would overwrite
    // them.
    case kSourceSizes: return mapFromSizes();
    default: return nullptr;
    }
    if (list == nullptr) errSet(kErrMemNoInformation, kLocNoSource, source);
    return list;
}

// Turns raw entries into a sorted list without overlaps. It takes ownership of the list: on
// success the caller must go on with the returned head, on failure everything has been freed. A
// list that is empty after clamping is an error too.
MemRange* memNormalizeBootMap(MemRange* list) {
    if (list != nullptr) list = clampBootEntries(memListFirst(list));
    if (list == nullptr) {
        errSet(kErrMemInvalid, kLocNormalizeEmpty);
        return nullptr;
    }
    // Every step removes one overlap for good and creates none, and new
    // bounds are always bounds of the input, so this ends.
    for (;;) {
        // Sorted anew in each round because settling an overlap can move a base past later
        // entries, and firstOverlap relies on the order.
        list = memSortList(list);
        MemRange* node = firstOverlap(list);
        if (node == nullptr) return list;
        if (!resolveOverlap(&list, node, node->next)) {
            memFreeRangeList(list);
            errSet(kErrNotEnoughMemory, kLocNormalizeAlloc, sizeof(MemRange));
            return nullptr;
        }
    }
}

void memPrintBootMap() {
    logPrintNoScreen("   start          - end            (size          ) type\n");
    u64 total = 0;
    u64 below4Gb = 0;
    u32 index = 0;
    for (const MemRange* n = bootMap; n != nullptr; n = n->next, ++index) {
        logPrintNoScreen("%2u 0x%012llX - 0x%012llX (0x%012llX) 0x%02X\n", index, n->base, n->base + n->size - 1,
                         n->size, n->type);
        if (n->type != kBootMemUsable) continue;
        total += n->size;
        // An entry that starts below 4 GB counts whole.
        if (n->base < k4GiB) below4Gb += n->size;
    }
    // Adding half a megabyte before the shift rounds to the nearest one: 0x3FF80000 bytes, or
    // 1023.5 MB, print as 1024.
    logPrintNoScreen("Available RAM total:      %llu MB\n", (total + 0x80000) >> 20);
    logPrintNoScreen("Available RAM below 4 GB: %llu MB\n", (below4Gb + 0x80000) >> 20);
}

u32 memFindBootRange(u64 address, u64* base, u64* end) {
    for (const MemRange* n = bootMap; n != nullptr; n = n->next) {
        // Ranges are half open, so the end address itself does not match. The subtraction runs
        // only once address is at least base and thus cannot wrap.
        if (address < n->base || address - n->base >= n->size) continue;
        if (base != nullptr) *base = n->base;
        if (end != nullptr) *end = memRangeEnd(n);
        return n->type;
    }
    return kBootMemNotListed;
}

// ---- Nodes and lists -------------------------------------------------------

MemRange* memRangeNode(u64 base, u64 size, u32 type, MemAccessEntry* access) {
    MemRange* node = static_cast<MemRange*>(calloc(1, sizeof(MemRange)));
    if (node == nullptr) {
        errSet(kErrNotEnoughMemory, kLocNodeAlloc, sizeof(MemRange));
        return nullptr;
    }
    node->base = base;
    node->size = size;
    node->type = type;
    node->access = access;
    node->guestAddress = kMemNoGuestAddress;
    return node;
}

MemRange* memNewRangeNode(u64 base, u64 size, u32 type) { return memRangeNode(base, size, type, nullptr); }

void memFreeRangeList(MemRange* list) {
    if (list == nullptr) return;
    // Freeing may start in the middle of a list. The part in front is then cut off cleanly and
    // stays valid, while everything from the given node on is freed.
    if (list->prev != nullptr) list->prev->next = nullptr;
    while (list != nullptr) {
        MemRange* next = list->next;
        freeNode(list);
        list = next;
    }
    gmLayoutChanged();
}

MemRange* memListFirst(MemRange* node) {
    if (node == nullptr) return nullptr;
    while (node->prev != nullptr) node = node->prev;
    return node;
}

// Returns the first node of the list, found by walking back, since the new node may have become
// the head. The fresh node's own links are overwritten, so it must not belong to another list.
MemRange* memInsertBefore(MemRange* node, MemRange* fresh) {
    if (node == nullptr || fresh == nullptr) {
        errSet(kErrMemInvalid, kLocInsertBefore);
        return nullptr;
    }
    fresh->next = node;
    fresh->prev = node->prev;
    if (node->prev != nullptr) node->prev->next = fresh;
    node->prev = fresh;
    gmLayoutChanged();
    return memListFirst(fresh);
}

void memInsertAfter(MemRange* node, MemRange* fresh) {
    if (node == nullptr || fresh == nullptr) return;
    fresh->prev = node;
    fresh->next = node->next;
    if (node->next != nullptr) node->next->prev = fresh;
    node->next = fresh;
    gmLayoutChanged();
}

// Frees the node along with unlinking it, so a loop must fetch the successor beforehand. Returns
// the head of what remains, or null when this was the last node.
MemRange* memRangeUnlink(MemRange* node) {
    if (node == nullptr) return nullptr;
    MemRange* prev = node->prev;
    MemRange* next = node->next;
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    freeNode(node);
    gmLayoutChanged();
    return prev != nullptr ? memListFirst(prev) : next;
}

MemRange* memSortList(MemRange* list) {
    list = memListFirst(list);
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (MemRange* n = list; n != nullptr && n->next != nullptr; n = n->next) {
            // Equal bases are not swapped; without that the loop would never end on duplicates.
            // Since only payloads move, the head node stays the same, but a node pointer kept from
            // before may now describe another range.
            if (n->base <= n->next->base) continue;
            swapPayload(n, n->next);
            swapped = true;
        }
    }
    gmLayoutChanged();
    return list;
}

void memMergeNext(MemRange* node) {
    if (node == nullptr || node->next == nullptr) return;
    MemRange* next = node->next;
    u64 end = memRangeEnd(next);
    // The larger end is kept, so a successor lying inside the node does not shrink it. A gap
    // between the two would be swallowed, so callers check adjacency where that matters.
    if (end > memRangeEnd(node)) node->size = end - node->base;
    memRangeUnlink(next);
}

MemRange* memMergeAdjacent(MemRange* list) {
    for (MemRange* n = list; n != nullptr; n = n->next) {
        while (n->next != nullptr) {
            MemRange* s = n->next;
            // Ranges must also touch in guest space. A node of size 0x2000 seen at guest address
            // 0x8000 joins only a successor seen at 0xA000; otherwise one guest address could not
            // describe the merged range.
            bool guestsContinue = n->guestAddress == kMemNoGuestAddress
                                      ? s->guestAddress == kMemNoGuestAddress
                                      : s->guestAddress != kMemNoGuestAddress &&
                                            n->guestAddress + n->size == s->guestAddress;
            if (memRangeEnd(n) != s->base || n->type != s->type || !guestsContinue ||
                !tablesEqual(n->access, s->access))
                break;
            memMergeNext(n);
        }
    }
    return list;
}

namespace {
// Puts fresh in place of the part of node it covers. It must be non-empty and lie wholly inside
// node, else nothing changes and an error is returned. On any error fresh is not linked and still
// belongs to the caller.
u32 splitAround(MemRange** head, MemRange* node, MemRange* fresh) {
    if (node == nullptr || fresh == nullptr || fresh->size == 0 || fresh->base < node->base ||
        memRangeEnd(fresh) > memRangeEnd(node))
        return errSet(kErrMemInvalid, kLocSplitInvalid);
    u64 nodeEnd = memRangeEnd(node);
    u64 freshEnd = memRangeEnd(fresh);
    if (fresh->base == node->base) {
        memInsertBefore(node, fresh);
        // Without this the caller's head would still point at the old first node, which may be
        // freed just below.
        if (head != nullptr && fresh->prev == nullptr) *head = fresh;
        if (fresh->size == node->size) {
            memRangeUnlink(node);
        } else {
            node->base = freshEnd;
            node->size = nodeEnd - freshEnd;
            // The remainder starts later, so its guest address moves by the same amount: when
            // 0x1000 bytes are taken from the front of a node seen at 0x9000, the rest is seen at
            // 0xA000.
            if (node->guestAddress != kMemNoGuestAddress) node->guestAddress += fresh->size;
        }
        return 0;
    }
    if (freshEnd == nodeEnd) {
        node->size = fresh->base - node->base;
        memInsertAfter(node, fresh);
        return 0;
    }
    MemAccessEntry* table = nullptr;
    if (node->access != nullptr) {
        // The node and the piece behind fresh need separate tables, because each node frees its
        // own. Both allocations come before any link or size changes, so a failure leaves the list
        // as it was.
        table = copyTable(node->access, kLocSplitAlloc);
        if (table == nullptr) return kErrNotEnoughMemory;
    }
    MemRange* behind = memRangeNode(freshEnd, nodeEnd - freshEnd, node->type, table);
    if (behind == nullptr) {
        free(table);
        return kErrNotEnoughMemory;
    }
    node->size = fresh->base - node->base;
    memInsertAfter(node, fresh);
    memInsertAfter(fresh, behind);
    return 0;
}
}  // namespace

u32 memSplitAround(MemRange** head, MemRange* node, MemRange* fresh) {
    const u32 error = splitAround(head, node, fresh);
    // Sizes and bases change around the links.
    gmLayoutChanged();
    return error;
}

MemRange* memFindContaining(MemRange* list, u64 a, u64 b) {
    // An empty or reversed interval is contained nowhere. The interval must fit inside a single
    // node; adjacent nodes are not combined.
    if (a >= b) return nullptr;
    for (MemRange* n = list; n != nullptr; n = n->next)
        if (n->base <= a && b <= memRangeEnd(n)) return n;
    return nullptr;
}

MemRange* memCopyMap(const MemRange* list) {
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    // Copies from the given node to the end of the list, not from its first node. Tables are
    // duplicated, so the copy can be changed or freed independently of the source.
    for (const MemRange* n = list; n != nullptr; n = n->next) {
        MemAccessEntry* table = nullptr;
        if (n->access != nullptr && (table = copyTable(n->access, kLocTableAlloc)) == nullptr) {
            memFreeRangeList(first);
            return nullptr;
        }
        MemRange* copy = memRangeNode(n->base, n->size, n->type, table);
        if (copy == nullptr) {
            free(table);
            memFreeRangeList(first);
            return nullptr;
        }
        copy->guestAddress = n->guestAddress;
        first = appendNode(first, &last, copy);
    }
    return first;
}

MemRange* memCopyWorkingMap() { return memCopyMap(workingMap); }

// ---- Access tables ---------------------------------------------------------

u32 memAccessEntryCount() { return accessCount; }

u32 memBuildAccessTemplate(u32 osCount, const u8* bootApicIds) {
    // The old template is dropped first, so after a failure there is no template and the count is
    // 0, not a stale pair. Zero operating systems is a valid call that leaves it that way.
    free(accessTemplate);
    accessTemplate = nullptr;
    accessCount = 0;
    if (osCount == 0 || bootApicIds == nullptr) return 0;
    u64 bytes = static_cast<u64>(osCount) * sizeof(MemAccessEntry);
    MemAccessEntry* table = bytes <= 0xFFFFFFFFu ? static_cast<MemAccessEntry*>(malloc(static_cast<u32>(bytes)))
                                                 : nullptr;
    if (table == nullptr) return errSet(kErrNotEnoughMemory, kLocTemplateAlloc, static_cast<u32>(bytes));
    // Each OS starts with no relation and no access, so rights exist only where they are added to
    // a copy.
    for (u32 i = 0; i < osCount; ++i) table[i] = MemAccessEntry{bootApicIds[i], kMemRelationNone, 0};
    accessTemplate = table;
    accessCount = osCount;
    return 0;
}

u32 memInitAccessTables(u32 osCount, const u8* bootApicIds) {
    u32 error = memBuildAccessTemplate(osCount, bootApicIds);
    if (error != 0) return error;
    for (MemRange* n = workingMap; n != nullptr; n = n->next) {
        // Nodes that already have a table keep it, so a call repeated after running out of memory
        // continues with the ones still missing.
        if ((n->type != kMemTypeDevice && n->type != kMemTypeFirmware) || n->access != nullptr) continue;
        u32 count = 0;
        n->access = memCopyAccessTemplate(&count);
        if (n->access == nullptr && accessTemplate != nullptr) return kErrNotEnoughMemory;
    }
    return 0;
}

MemAccessEntry* memCopyAccessTemplate(u32* count) {
    if (count != nullptr) *count = 0;
    if (accessTemplate == nullptr) return nullptr;
    MemAccessEntry* copy = copyTable(accessTemplate, kLocTableAlloc);
    if (copy != nullptr && count != nullptr) *count = accessCount;
    return copy;
}

// Types outside these groups, or any type before the template exists, return 0 with a null table,
// so callers must check both results. The owner and shared cases set a relation and thus show up
// in memGetOsGuestView; the use case grants access alone and shows up only in memGetOsRangeList.
u32 memAccessTableForType(u32 type, MemAccessEntry** table) {
    *table = nullptr;
    bool forOs = type <= kMemTypeOsLast;
    bool useByOs = type >= kMemTypeOsUseFirst && type <= kMemTypeOsUseLast;
    bool shared = type == kMemTypeSharedAll;
    bool closed = type == kMemTypeLoadPage || type == kMemTypePrivate;
    if (!forOs && !useByOs && !shared && !closed) return 0;
    if (accessTemplate == nullptr) return 0;
    MemAccessEntry* t = copyTable(accessTemplate, kLocTableAlloc);
    if (t == nullptr) return kErrNotEnoughMemory;
    for (u32 i = 0; i < accessCount; ++i) {
        MemAccessEntry& e = t[i];
        if (shared) {
            e.relation = kMemRelationShared;
            e.access |= kMemAccessAll;
        } else if (closed) {
            e.relation = kMemRelationNone;
            e.access &= static_cast<u8>(~kMemAccessAll);
        } else if (forOs && e.apicId == type) {
            e.relation = kMemRelationOwner;
            e.access |= kMemAccessAll;
        } else if (useByOs && e.apicId == type - kMemTypeOsUseFirst) {
            e.relation = kMemRelationNone;
            e.access |= kMemAccessAll;
        }
    }
    *table = t;
    return 0;
}

u32 memAccessTableFor(u32 type, u8 accessFor, MemAccessEntry** table) {
    u32 error = memAccessTableForType(type, table);
    // accessFor counts only when the type itself dictates no table; for owned, used, shared or
    // closed types it is ignored.
    if (error != 0 || *table != nullptr) return error;
    if (accessTemplate == nullptr) return 0;
    MemAccessEntry* t = copyTable(accessTemplate, kLocTableAlloc);
    if (t == nullptr) return kErrNotEnoughMemory;
    for (u32 i = 0; i < accessCount; ++i)
        if (accessFor == kMemAccessForEveryOs || t[i].apicId == accessFor) t[i].access |= kMemAccessAll;
    // accessFor kMemAccessForNoOs matches no entry: a bare template copy.
    *table = t;
    return 0;
}

MemAccessEntry* memFindAccessEntry(MemAccessEntry* table, u8 apicId) {
    if (table == nullptr) return nullptr;
    for (u32 i = 0; i < accessCount; ++i)
        if (table[i].apicId == apicId) return &table[i];
    return nullptr;
}

// Matches the exact base, not an address inside the range, and returns the node's own table.
// Writing to it changes the map.
MemAccessEntry* memRangeAccessTable(u64 base) {
    for (MemRange* n = workingMap; n != nullptr; n = n->next)
        if (n->base == base) return n->access;
    return nullptr;
}

u32 memSetOsAccess(u64 base, u8 apicId, bool read, bool write, bool third) {
    MemAccessEntry* table = memRangeAccessTable(base);
    if (table == nullptr)
        return errSet(kErrMemInvalid, kLocSetAccessNode, static_cast<u32>(base >> 32), static_cast<u32>(base));
    MemAccessEntry* entry = memFindAccessEntry(table, apicId);
    if (entry == nullptr) return errSet(kErrMemInvalid, kLocSetAccessEntry, apicId);
    u8 bits = static_cast<u8>((read ? kMemAccessRead : 0) | (write ? kMemAccessWrite : 0) |
                              (third ? kMemAccessThird : 0));
    // Only the access bits are replaced; any other bits in the byte keep their value.
    entry->access = static_cast<u8>((entry->access & ~kMemAccessAll) | bits);
    return 0;
}

// ---- Queries ---------------------------------------------------------------

u32 memFindOsWindow(u8 apicId, u32 above) {
    // Stopping at the first base of 4 GB or more relies on the map being sorted. The test below is
    // strict, so feeding each result back in as above walks through all matches until 0 is
    // returned.
    for (const MemRange* n = workingMap; n != nullptr && n->base < k4GiB; n = n->next) {
        if (n->base <= above || n->guestAddress != kMemNoGuestAddress) continue;
        const MemAccessEntry* e = memFindAccessEntry(n->access, apicId);
        if (e != nullptr && (e->access & kMemAccessAll) != 0) return static_cast<u32>(n->base);
    }
    return 0;
}

MemRange* memSelectOsRanges(u8 apicId, MemSelectTest test) {
    bool failed = false;
    // The flag is dropped here, so null can mean no matching range or lack of memory.
    return selectOsRanges(apicId, test, &failed);
}

MemRange* memGetOsGuestView(u8 apicId) {
    if (apicId == 0xFF || workingMap == nullptr) return nullptr;
    MemRange* list = memSelectOsRanges(apicId, relationSet);
    if (list == nullptr) return nullptr;
    // A shared range wins an overlap with an own one.
    list = memNormalizeBootMap(list);
    if (list == nullptr) return nullptr;
    // Merging comes before cutting: two adjacent pieces that meet in the middle of a page would
    // otherwise both lose their part of it.
    return cutToPages(memMergeAdjacent(list));
}

MemRange* memGetOsRangeList(u8 apicId) {
    bool failed = false;
    MemRange* list = selectOsRanges(apicId, anyAccess, &failed);
    // An empty list is not an error here, since the fixed windows are still added. Only the flag
    // shows a real failure.
    if (failed) return nullptr;
    for (MemRange* n = list; n != nullptr;) {
        MemRange* next = n->next;
        // Ranges starting inside the window are removed because the single window node added below
        // stands for that whole area.
        if (n->base >= kOsWindowBase && n->base < k4GiB) {
            MemRange* rest = memRangeUnlink(n);
            if (n == list) list = rest;
        }
        n = next;
    }
    MemRange* window = memNewRangeNode(kOsWindowBase, kOsWindowSize, kMemTypeUnlisted);
    MemRange* high = memNewRangeNode(kOsHighWindowBase, kOsHighWindowSize, kMemTypeUnlisted);
    if (window == nullptr || high == nullptr) {
        // Neither node is linked or has an access table yet, so plain free is enough, and it
        // accepts null.
        free(window);
        free(high);
        memFreeRangeList(list);
        errSet(kErrNotEnoughMemory, kLocRangeListAlloc, sizeof(MemRange));
        return nullptr;
    }
    if (list == nullptr) {
        list = window;
    } else {
        MemRange* last = list;
        while (last->next != nullptr) last = last->next;
        memInsertAfter(last, window);
    }
    memInsertAfter(window, high);
    // The windows were appended at the end, but the OS may have ranges above 4 GB or in guest
    // order, so the list is sorted before it is returned.
    return memSortList(list);
}

u64 memFindRangeInList(const MemRange* list, u32 type, u64 limit) {
    u64 total = 0;
    for (const MemRange* n = list; n != nullptr; n = n->next) {
        if (n->type != type || n->base > limit) continue;
        if (memRangeEnd(n) <= limit) {
            total += n->size;
        } else {
            // The limit is inclusive: for a range [0x1000, 0x5000) and limit 0x2FFF the part
            // counted is 0x2FFF - 0x1000 + 1 = 0x2000 bytes.
            total += limit - n->base + 1;
        }
    }
    return total;
}

// ---- Operating systems -----------------------------------------------------

void memSetOsDirectory(const MemOsDirectory* directory) { osDirectory = directory; }

bool memOsOfCpu(u8 cpuApicId, u8* bootApicId) {
    if (osDirectory == nullptr || osDirectory->osOfCpu == nullptr) return false;
    return osDirectory->osOfCpu(cpuApicId, bootApicId);
}

bool memOsByNumber(u32 osNumber, u8* bootApicId) {
    if (osDirectory == nullptr || osDirectory->osByNumber == nullptr) return false;
    return osDirectory->osByNumber(osNumber, bootApicId);
}

bool osHasMemoryList(u8 apicId) {
    if (osDirectory == nullptr || osDirectory->hasMemoryList == nullptr) return false;
    return osDirectory->hasMemoryList(apicId);
}

MemRange** memOsMemoryList(u8 apicId) {
    // osHasMemoryList is false without a directory, so the test after it can use osDirectory. The
    // result is the address of the list head, which lets callers replace the first node.
    if (!osHasMemoryList(apicId) || osDirectory->memoryList == nullptr) return nullptr;
    return osDirectory->memoryList(apicId);
}

// ---- Small helpers ---------------------------------------------------------

u32 memPageSize() { return static_cast<u32>(kPageSize4K); }
u64 memRoundUpPage(u64 value) { return memAlignUp(value, kPageSize4K); }
u64 memRoundDownPage(u64 value) { return memAlignDown(value, kPageSize4K); }
// The alignment must be a power of two for the mask to work: 0x1234 aligned to 0x1000 gives
// 0x2000. A value within alignment - 1 of the 64-bit top wraps to 0, so callers with unchecked
// input must test first.
u64 memAlignUp(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
u64 memAlignDown(u64 value, u64 alignment) { return value & ~(alignment - 1); }

u32 memBaseMemoryBytes() {
    u64 bytes = static_cast<u64>(bootInfoLowerMemory()) * 1024;
    // Saturates rather than truncates, so a size of 4 GB or more does not come out as a small
    // number.
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(bytes);
}

void memStub1(MemRange*) {}
void memStub2(MemRange*) {}
void memNumaContextReset() {}
void memUnlockMap() {}

// ---- The map lock ----------------------------------------------------------

void memRangeLockAcquire(u8 apicId) { lockAcquire(&memRangeLock, apicId, kMemMapLock); }
void memRangeLockRelease(u8 apicId) { lockRelease(&memRangeLock, apicId); }
