// Second-level page tables: EPT and NPT trees of four levels of 4 KB tables,
// AMD-Vi trees entered at level 4, the builders that derive them from the
// working memory map, the translation walks and the release of a tree.
#include "vmm/slat.h"

#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/mtrr.h"
#include "services/page_pool.h"

namespace {

u32 lo(u64 value) { return static_cast<u32>(value); }
u64 alignDown(u64 value, u64 alignment) { return value & ~(alignment - 1); }
u64 alignUp(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
bool isAligned(u64 value, u64 alignment) { return (value & (alignment - 1)) == 0; }
u64 min64(u64 a, u64 b) { return a < b ? a : b; }

// Index of an address in the table of a level (1: page table ... 4: PML4).
u32 indexAt(u64 address, u32 level) { return static_cast<u32>(address >> (12 + 9 * (level - 1))) & (kSlatEntries - 1); }

// ---- The pool a tree's tables live in ---------------------------------------------

// Reaches table pages by physical address and takes and gives them. Every
// table address read back from a tree is checked against the block before
// it is followed, so a damaged entry cannot point the walk at other memory.
class TablePool {
public:
    TablePool(u32 block, u32 length, u32 location) : block_(block), length_(length), location_(location) {
        if (!hasPool()) return;
        const u64 physical = memVirtToPhys(block);
        if (physical == kMemUnmapped) return;
        physical_ = physical;
        reachable_ = true;
    }

    // A table page this pool can reach.
    bool contains(u64 table) const {
        if (table == 0 || !isAligned(table, kPageSize4K)) return false;
        if (!hasPool()) return table + kPageSize4K <= k4GiB;
        if (!reachable_ || table < physical_ + kPageSize4K) return false;
        return table - physical_ < alignDown(length_, kPageSize4K);
    }

    u64 read(u64 table, u32 index) const { return contains(table) ? hwPhysRead64(address(table) + index * 8u) : 0; }
    void write(u64 table, u32 index, u64 value) const {
        if (contains(table)) hwPhysWrite64(address(table) + index * 8u, value);
    }

    // A zeroed table page, or 0 (the error recorded) when the pool is
    // exhausted or unreachable: the map that needed it leaves its entry as
    // it was, and the tree's owner decides whom that stops.
    u64 take() const {
        const u32 page = hasPool() && reachable_ ? pagePoolTake(block_, length_) : 0;
        if (page == 0) {
            const u32 location = hasPool() && !reachable_ ? kLocSlatPoolUnreachable : location_;
            errSet(kErrNotEnoughMemory, location, block_, length_);
            return 0;
        }
        return physical_ + (page - block_);
    }

    bool give(u64 table) const {
        if (!hasPool() || !contains(table)) return false;
        return pagePoolGive(block_, length_, lo(table - physical_) + block_);
    }

private:
    bool hasPool() const { return block_ != 0 && length_ != 0; }
    // Without a mapped pool tables are reached at their physical addresses.
    u32 address(u64 table) const { return hasPool() ? block_ + lo(table - physical_) : lo(table); }

    u32 block_;
    u32 length_;
    u32 location_;
    u64 physical_ = 0;
    bool reachable_ = false;
};

// ---- EPT and NPT: one tree walker, two entry formats -----------------------------

enum class Format : u8 { Ept, Npt };

bool validEptMemType(u8 type) { return type == 0 || type == 1 || type == 4 || type == 5 || type == 6; }

u32 patIndexOf(u64 pat, u8 code) {
    const u8 type = code == kSlatMemMtrr ? kSlatMemWriteBack : code;
    for (u32 i = 0; i < kNptPatIndexNone; ++i)
        if (((pat >> (8 * i)) & 7) == type) return i;
    return kNptPatIndexNone;
}

class PagedTree {
public:
    PagedTree(Format format, u64* root, u32 block, u32 length, u8 largePages, u64* pageCount, u64 pat, u8* exhausted)
        : format_(format),
          root_(root),
          pool_(block, length, format == Format::Ept ? kLocSlatEptTake : kLocSlatNptTake),
          largePages_(largePages != 0),
          pageCount_(pageCount),
          pat_(pat),
          exhausted_(exhausted) {}

    void map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8 execute, u8 code) {
        if (size == 0 || guest >= kSlatGuestSpaceEnd || host >= kSlatHostSpaceEnd) return;
        // Beyond 48 bits the indexes would wrap around to low addresses.
        size = min64(size, min64(kSlatGuestSpaceEnd - guest, kSlatHostSpaceEnd - host));
        read_ = read != 0;
        write_ = write != 0;
        execute_ = execute != 0;
        code_ = code;
        for (u64 o = 0; o < size;) {
            const u64 g = guest + o;
            const u64 h = host + o;
            const u64 left = size - o;
            if (largePages_ && isAligned(g, kSlatGigabyte) && isAligned(h, kSlatGigabyte) && left >= kSlatGigabyte) {
                const u64 directory = directoryOf(g);
                if (directory != 0) {
                    for (u32 i = 0; i < kSlatEntries; ++i)
                        setDirectoryLeaf(directory, i, leaf(h + i * kPageSize2M, true));
                }
                o += kSlatGigabyte;
            } else if (largePages_ && isAligned(g, kPageSize2M) && isAligned(h, kPageSize2M) && left >= kPageSize2M) {
                const u64 directory = directoryOf(g);
                if (directory != 0) setDirectoryLeaf(directory, indexAt(g, 2), leaf(h, true));
                o += kPageSize2M;
            } else {
                mapSmall(g, h);
                o += kPageSize4K;
            }
        }
    }

    void release() {
        const u64 pml4 = rootTable();
        if (pml4 == 0) return;
        for (u32 i = 0; i < kSlatEntries; ++i) {
            const u64 pdpt = tableIn(pool_.read(pml4, i));
            if (pdpt == 0) continue;
            for (u32 j = 0; j < kSlatEntries; ++j) {
                const u64 directory = tableIn(pool_.read(pdpt, j));
                if (directory == 0) continue;
                for (u32 k = 0; k < kSlatEntries; ++k) {
                    const u64 pageTable = tableIn(pool_.read(directory, k));
                    if (pageTable == 0) continue;
                    give(pageTable);
                    pool_.write(directory, k, 0);
                }
                give(directory);
                pool_.write(pdpt, j, 0);
            }
            give(pdpt);
            pool_.write(pml4, i, 0);
        }
        give(pml4);
        *root_ = 0;
    }

    // Clears the 4 KB leaf of guest while it still maps host, then gives
    // back each table on the way that it left empty; the root stays.
    bool unmapPage(u64 guest, u64 host) {
        if (guest >= kSlatGuestSpaceEnd) return false;
        u64 path[4] = {rootTable(), 0, 0, 0};  // PML4, PDPT, directory, page table
        if (path[0] == 0) return false;
        for (u32 level = 4; level > 1; --level) {
            path[5 - level] = tableIn(pool_.read(path[4 - level], indexAt(guest, level)));
            if (path[5 - level] == 0) return false;
        }
        const u64 leafEntry = pool_.read(path[3], indexAt(guest, 1));
        if (!present(leafEntry) || (leafEntry & kSlatAddressMask) != (host & kSlatAddressMask)) return false;
        pool_.write(path[3], indexAt(guest, 1), 0);
        for (u32 level = 1; level < 4 && empty(path[4 - level]); ++level) {
            pool_.write(path[3 - level], indexAt(guest, level + 1), 0);
            give(path[4 - level]);
        }
        return true;
    }

private:
    bool ept() const { return format_ == Format::Ept; }
    bool present(u64 entry) const { return ept() ? (entry & kEptPermissions) != 0 : (entry & kPtePresent) != 0; }
    u64 tableEntry(u64 table) const { return table | (ept() ? kEptTableFlags : kNptTableFlags); }
    u64 rootTable() const { return *root_ & kSlatAddressMask; }

    // The table a present non-leaf entry points to, when the pool holds it.
    u64 tableIn(u64 entry) const {
        if (!present(entry) || (entry & kPteLargePage) != 0) return 0;
        const u64 table = entry & kSlatAddressMask;
        return pool_.contains(table) ? table : 0;
    }

    u64 take() {
        const u64 table = pool_.take();
        if (table == 0) {
            if (exhausted_ != nullptr) *exhausted_ = 1;
            return 0;
        }
        ++*pageCount_;
        return table;
    }
    void give(u64 table) {
        if (pool_.give(table) && *pageCount_ != 0) --*pageCount_;
    }
    bool empty(u64 table) const {
        for (u32 i = 0; i < kSlatEntries; ++i)
            if (pool_.read(table, i) != 0) return false;
        return true;
    }

    u64 leaf(u64 host, bool large) const {
        if (ept()) {
            u8 type = code_ == kSlatMemMtrr ? mtrrMemoryType(host) : code_;
            if (!validEptMemType(type)) type = kSlatMemUncached;
            return (read_ ? kEptRead : 0) | (write_ ? kEptWrite : 0) | (execute_ ? kEptExecute : 0) |
                   (static_cast<u64>(type) << kEptMemTypeShift) | (large ? kEptLargePage : 0) |
                   (host & (large ? kSlatAddress2MMask : kSlatAddressMask));
        }
        const u32 index = patIndexOf(pat_, code_);
        u64 entry = kPteUser | ((read_ || write_ || execute_) ? kPtePresent : 0) | (write_ ? kPteWritable : 0) |
                    ((index & 1) != 0 ? kPtePwt : 0) | ((index & 2) != 0 ? kPtePcd : 0);
        if (large) return entry | kPteLargePage | ((index & 4) != 0 ? kPtePatLarge : 0) | (host & kSlatAddress2MMask);
        return entry | ((index & 4) != 0 ? kPtePatSmall : 0) | (host & kSlatAddressMask);
    }

    // One of the 512 entries that replace a 2 MB leaf: it keeps the leaf's
    // permissions and memory type, in both formats.
    u64 splitEntry(u64 large, u64 host) const {
        if (ept()) return (large & kEptSplitKeep) | host;
        constexpr u64 kKeep = kPtePresent | kPteWritable | kPteUser | kPtePwt | kPtePcd | kNptNoExecute;
        return (large & kKeep) | ((large & kPtePatLarge) != 0 ? kPtePatSmall : 0) | host;
    }

    // One of the 512 2 MB leaves that replace a 1 GB leaf, same attributes
    // (the NPT's PAT bit sits at bit 12 in both sizes).
    u64 largeSplitEntry(u64 huge, u64 host) const {
        if (ept()) return (huge & kEptSplitKeep) | kEptLargePage | host;
        constexpr u64 kKeep = kPtePresent | kPteWritable | kPteUser | kPtePwt | kPtePcd | kPteLargePage | kPtePatLarge |
                              kNptNoExecute;
        return (huge & kKeep) | host;
    }

    // The page directory of an address, made as needed; 0 when an entry on
    // the way points outside the pool.
    u64 directoryOf(u64 guest) {
        u64 pml4 = rootTable();
        if (pml4 == 0) {
            pml4 = take();
            if (pml4 == 0) return 0;
            *root_ = (*root_ & kEptPointerFlagsMask) | pml4;
        }
        const u32 i4 = indexAt(guest, 4);
        u64 pdpt = pool_.read(pml4, i4) & kSlatAddressMask;
        if (pdpt == 0) {
            pdpt = take();
            if (pdpt == 0) return 0;
            pool_.write(pml4, i4, tableEntry(pdpt));
        } else if (!pool_.contains(pdpt)) {
            return 0;
        }
        const u32 i3 = indexAt(guest, 3);
        const u64 entry = pool_.read(pdpt, i3);
        u64 directory = entry & kSlatAddressMask;
        if ((entry & kPteLargePage) != 0) {
            // The builders never write 1 GB leaves, but a tree handed in may
            // hold one: it becomes 512 2 MB leaves rather than losing the map.
            directory = take();
            if (directory == 0) return 0;
            const u64 frame = entry & kSlatAddress1GMask;
            for (u32 i = 0; i < kSlatEntries; ++i)
                pool_.write(directory, i, largeSplitEntry(entry, frame + i * kPageSize2M));
            pool_.write(pdpt, i3, tableEntry(directory));
        } else if (directory == 0) {
            directory = take();
            if (directory == 0) return 0;
            pool_.write(pdpt, i3, tableEntry(directory));
        } else if (!pool_.contains(directory)) {
            return 0;
        }
        return directory;
    }

    // A 2 MB leaf in place of whatever the entry held; a page table it
    // replaces goes back to the pool instead of leaking.
    void setDirectoryLeaf(u64 directory, u32 index, u64 entry) {
        const u64 old = pool_.read(directory, index);
        if ((old & kPteLargePage) == 0) {
            const u64 table = old & kSlatAddressMask;
            if (table != 0) give(table);
        }
        pool_.write(directory, index, entry);
    }

    void mapSmall(u64 guest, u64 host) {
        const u64 directory = directoryOf(guest);
        if (directory == 0) return;
        const u32 i2 = indexAt(guest, 2);
        const u64 entry = pool_.read(directory, i2);
        u64 pageTable = entry & kSlatAddressMask;
        if ((entry & kPteLargePage) != 0) {
            pageTable = take();
            if (pageTable == 0) return;
            const u64 frame = entry & kSlatAddress2MMask;
            for (u32 i = 0; i < kSlatEntries; ++i)
                pool_.write(pageTable, i, splitEntry(entry, frame + i * kPageSize4K));
            pool_.write(directory, i2, tableEntry(pageTable));
        } else if (pageTable == 0) {
            pageTable = take();
            if (pageTable == 0) return;
            pool_.write(directory, i2, tableEntry(pageTable));
        } else if (!pool_.contains(pageTable)) {
            return;
        }
        pool_.write(pageTable, indexAt(guest, 1), leaf(host, false));
    }

    Format format_;
    u64* root_;
    TablePool pool_;
    bool largePages_;
    u64* pageCount_;
    u64 pat_;
    u8* exhausted_;
    bool read_ = false, write_ = false, execute_ = false;
    u8 code_ = 0;
};

// ---- AMD-Vi: entries name the level of the table they point to -------------------

u64 levelSize(u32 level) { return 1ull << (12 + 9 * (level - 1)); }

bool amdViTableEntry(u64 entry) { return (entry & kAmdViPresent) != 0 && (entry & kAmdViNextLevelMask) != 0; }

class IoTree {
public:
    explicit IoTree(AmdIommuTable& table) : table_(table), pool_(table.block, table.blockLength, kLocSlatAmdViTake) {}

    void map(u64 guest, u64 host, u64 size, bool read, bool write) {
        if (size == 0 || guest >= kSlatGuestSpaceEnd || host >= kSlatHostSpaceEnd) return;
        size = min64(size, min64(kSlatGuestSpaceEnd - guest, kSlatHostSpaceEnd - host));
        const u64 permissions = (read ? kAmdViRead : 0) | (write ? kAmdViWrite : 0);
        for (u64 o = 0; o < size;) {
            const u64 g = guest + o;
            const u64 h = host + o;
            const u64 left = size - o;
            u32 leafLevel = 1;
            if (isAligned(g, kSlatGigabyte) && isAligned(h, kSlatGigabyte) && left >= kSlatGigabyte) {
                leafLevel = 3;
            } else if (isAligned(g, kPageSize2M) && isAligned(h, kPageSize2M) && left >= kPageSize2M) {
                leafLevel = 2;
            }
            const u64 table = tableFor(g, leafLevel);
            if (table == 0) return;
            const u32 index = indexAt(g, leafLevel);
            // A leaf over a table: the tables below go back to the pool.
            const u64 old = pool_.read(table, index);
            if (leafLevel > 1 && amdViTableEntry(old)) drop(old & kSlatAddressMask, leafLevel - 1);
            pool_.write(table, index, kAmdViPresent | permissions | (h & kSlatAddressMask));
            o += levelSize(leafLevel);
        }
    }

    void release() {
        const u64 top = table_.rootTable & kSlatAddressMask;
        if (top == 0) return;
        drop(top, kAmdViRootLevel);
        table_.rootTable = 0;
    }

private:
    u64 take() {
        const u64 table = pool_.take();
        if (table == 0) {
            table_.exhausted = 1;
            return 0;
        }
        ++table_.pageCount;
        return table;
    }
    void give(u64 table) {
        if (pool_.give(table) && table_.pageCount != 0) --table_.pageCount;
    }

    // Gives back a table of that level and every table below it.
    void drop(u64 table, u32 level) {
        if (!pool_.contains(table)) return;
        for (u32 i = 0; level > 1 && i < kSlatEntries; ++i) {
            const u64 entry = pool_.read(table, i);
            if (amdViTableEntry(entry)) drop(entry & kSlatAddressMask, level - 1);
        }
        give(table);
    }

    // The table of level leafLevel that holds the leaf of guest, made as
    // needed; 0 when an entry on the way points outside the pool.
    u64 tableFor(u64 guest, u32 leafLevel) {
        u64 table = table_.rootTable & kSlatAddressMask;
        if (table == 0) {
            table = take();
            if (table == 0) return 0;
            table_.rootTable = table;
        } else if (!pool_.contains(table)) {
            return 0;
        }
        for (u32 level = kAmdViRootLevel; level > leafLevel; --level) {
            const u32 index = indexAt(guest, level);
            const u64 entry = pool_.read(table, index);
            if (amdViTableEntry(entry)) {
                table = entry & kSlatAddressMask;
                if (!pool_.contains(table)) return 0;
                continue;
            }
            const u64 fresh = take();
            if (fresh == 0) return 0;
            // A larger leaf on the way keeps its other pages mapped, with its
            // permissions, as 512 leaves of the next size.
            if ((entry & kAmdViPresent) != 0) {
                const u64 frame = entry & kSlatAddressMask & ~(levelSize(level) - 1);
                for (u32 i = 0; i < kSlatEntries; ++i)
                    pool_.write(fresh, i, (entry & ~kSlatAddressMask) | (frame + i * levelSize(level - 1)));
            }
            pool_.write(table, index,
                        kAmdViPresent | (static_cast<u64>(level - 1) << kAmdViNextLevelShift) | fresh | kAmdViRead |
                            kAmdViWrite);
            table = fresh;
        }
        return table;
    }

    AmdIommuTable& table_;
    TablePool pool_;
};

// ---- Translation walks ------------------------------------------------------------

u64 readMapped(u64 table, u32 index, u32 cpuId) {
    const u32 window = memMapPhys(table, static_cast<u32>(kPageSize4K), cpuId);
    if (window == 0) sysStopCpu();
    const u64 entry = hwPhysRead64(window + index * 8u);
    memUnmap(window, static_cast<u32>(kPageSize4K), cpuId);
    return entry;
}

u64 translate(Format format, u64 root, u64 address, u32 cpuId) {
    if (address >= kSlatGuestSpaceEnd) return kSlatNoTranslation;
    auto present = [format](u64 entry) {
        return format == Format::Ept ? (entry & kEptPermissions) != 0 : (entry & kPtePresent) != 0;
    };
    const u64 pml4 = root & kSlatAddressMask;
    // An empty tree has no table at physical 0 to read.
    if (pml4 == 0) return kSlatNoTranslation;
    u64 entry = readMapped(pml4, indexAt(address, 4), cpuId);
    if (!present(entry)) return kSlatNoTranslation;
    entry = readMapped(entry & kSlatAddressMask, indexAt(address, 3), cpuId);
    if (!present(entry)) return kSlatNoTranslation;
    if ((entry & kPteLargePage) != 0) return (entry & kSlatFrame1GMask) + (address & (kSlatGigabyte - 1));
    entry = readMapped(entry & kSlatAddressMask, indexAt(address, 2), cpuId);
    if (!present(entry)) return kSlatNoTranslation;
    if ((entry & kPteLargePage) != 0) return (entry & kSlatFrame2MMask) + (address & (kPageSize2M - 1));
    entry = readMapped(entry & kSlatAddressMask, indexAt(address, 1), cpuId);
    if (!present(entry)) return kSlatNoTranslation;
    return (entry & kSlatFrame4KMask) + (address & (kPageSize4K - 1));
}

// ---- Builders ------------------------------------------------------------------------

enum class TreeKind : u8 { None, Ept, Npt, AmdVi };

TreeKind treeFor(u32 vendor, bool iommu) {
    switch (vendor) {
    case kCpuVendorIntel:
    case kCpuVendorCentaur: return TreeKind::Ept;
    case kCpuVendorAmd: return iommu ? TreeKind::AmdVi : TreeKind::Npt;
    default: return TreeKind::None;
    }
}

// The map walk of one builder, given the table it fills.
struct Walk {
    void (*fill)(SlatTable& table, const MemRange* map, const void* context);
    const void* context;
};

// Maps the pool, fills a table of that kind from a copy of the working map
// and answers the tree's root: 0 when nothing was mapped.
u64 buildTree(TreeKind kind, const OsModeRecord* record, u8 largePages, const Walk& walk) {
    const u32 cpu = cpuGetApicId();
    const u32 size = record->tablePoolSize;
    const u32 block = memMapPhys(record->tablePoolBase, size, cpu);
    if (block == 0) sysStopCpu();
    MemRange* map = memCopyWorkingMap();
    u64 root = 0;
    switch (kind) {
    // A tree the pool could not hold goes back whole: no tree.
    case TreeKind::Ept: {
        EptTable table(block, size, largePages);
        walk.fill(table, map, walk.context);
        if (table.exhausted != 0) eptRelease(&table);
        // The pointer of an empty tree names no PML4: no tree.
        root = (table.root() & kSlatAddressMask) != 0 ? table.root() : 0;
        break;
    }
    case TreeKind::Npt: {
        NptTable table(block, size, largePages);
        walk.fill(table, map, walk.context);
        if (table.exhausted != 0) nptRelease(&table);
        root = table.root();
        break;
    }
    case TreeKind::AmdVi: {
        AmdIommuTable table(block, size);
        walk.fill(table, map, walk.context);
        if (table.exhausted != 0) amdViRelease(&table);
        root = table.root();
        break;
    }
    case TreeKind::None: break;
    }
    memFreeRangeList(map);
    memUnmap(block, size, cpu);
    return root;
}

// Entries of the access arrays: one per OS, never more than the arrays hold.
u32 accessEntries() {
    const u32 count = osGetCount();
    const u32 held = memAccessEntryCount();
    return count < held ? count : held;
}

bool endOf(const MemRange* range, u64* end) {
    if (range->size > ~0ull - range->base) return false;
    *end = range->base + range->size;
    return true;
}

struct OsWalk {
    u8 bootApic;
    bool virtualized;
    bool iommu;
    u8 guestKind;
};

void fillOs(SlatTable& table, const MemRange* map, const void* context) {
    const OsWalk& c = *static_cast<const OsWalk*>(context);
    const u32 entries = accessEntries();
    for (const MemRange* r = map; r != nullptr; r = r->next) {
        u64 base = r->base;
        u64 end = 0;
        if (!endOf(r, &end)) continue;
        u64 guest = r->guestAddress == kMemNoGuestAddress ? base : r->guestAddress;
        if (!c.virtualized && r->type >= kMemTypeDevice) {
            base = alignDown(base, kPageSize4K);
            guest = alignDown(guest, kPageSize4K);
            end = alignUp(end, kPageSize4K);
        } else {
            base = alignUp(base, kPageSize4K);
            guest = alignUp(guest, kPageSize4K);
            end = alignDown(end, kPageSize4K);
        }
        if (end <= base) continue;
        u8 read = 0, write = 0, execute = 0;
        if (!slatRangeAccess(r, entries, c.bootApic, &read, &write, &execute)) continue;
        table.map(guest, base, end - base, read, write, execute, slatMemTypeCode(r->type, base));
    }
    if ((c.guestKind & kGuestKindBiosGuest) != 0 && c.iommu) {
        table.map(kSlatBiosDataBase, kSlatBiosDataBase, kSlatBiosDataSize, 1, 1, 0, kSlatMemWriteBack);
        table.map(kSlatBiosRomBase, kSlatBiosRomBase, kSlatBiosRomSize, 1, 1, 0, kSlatMemWriteBack);
    }
}

struct HelperWalk {
    u8 apicId;
};

bool anyOsHasAccess(const MemRange* range, u32 entries) {
    if (range->access == nullptr) return false;
    for (u32 i = 0; i < entries; ++i)
        if ((range->access[i].access & kMemAccessAll) != 0) return true;
    return false;
}

// Identity mapping of [base, end) shrunk or widened to whole pages.
void mapIdentity(SlatTable& table, u64 base, u64 end, bool widen, u8 read, u8 write, u8 execute, u8 code) {
    const u64 from = widen ? alignDown(base, kPageSize4K) : alignUp(base, kPageSize4K);
    const u64 to = widen ? alignUp(end, kPageSize4K) : alignDown(end, kPageSize4K);
    if (to > from) table.map(from, from, to - from, read, write, execute, code);
}

void fillHelper(SlatTable& table, const MemRange* map, const void* context) {
    const HelperWalk& c = *static_cast<const HelperWalk*>(context);
    const u32 entries = accessEntries();
    u64 keptEnd = 0;
    for (const MemRange* r = map; r != nullptr; r = r->next) {
        if (r->base >= k4GiB) continue;
        const u64 base = r->base;
        u64 end = 0;
        if (!endOf(r, &end)) continue;
        // The helper runs real-mode BIOS code: its space ends at 4 GB, also
        // for a range (such as the tail of the map) that runs past it.
        end = min64(end, k4GiB);
        if (base > keptEnd) {
            const u64 gap = alignUp(keptEnd, kPageSize4K);
            mapIdentity(table, keptEnd, base, false, 1, 1, 0, slatMemTypeCode(kMemTypeFirmware, gap));
        }
        if (end > keptEnd) keptEnd = end;
        // A relocated range is not the helper's, and its host memory is no
        // gap of free memory either.
        if (r->guestAddress != kMemNoGuestAddress) continue;

        const u32 type = r->type;
        const u64 shrunk = alignUp(base, kPageSize4K);
        const u64 widened = alignDown(base, kPageSize4K);
        u8 read = 0, write = 0, execute = 0;
        if (type <= kMemTypeOsLast) {
            if (slatRangeAccess(r, entries, c.apicId, &read, &write, &execute))
                mapIdentity(table, base, end, false, read, write, execute, slatMemTypeCode(type, shrunk));
        } else if (type == kMemTypeDevice) {
            const u8 code = slatMemTypeCode(type, widened);
            if (!anyOsHasAccess(r, entries)) {
                mapIdentity(table, base, end, true, 1, 1, 1, code);
            } else if (slatRangeAccess(r, entries, c.apicId, &read, &write, &execute)) {
                mapIdentity(table, base, end, true, read, write, 1, code);
            }
        } else if (type == kMemTypeFirmware || type == kMemTypeHelperMachine) {
            mapIdentity(table, base, end, true, 1, 1, 1, slatMemTypeCode(kMemTypeSharedAll, widened));
        } else if (type == kMemTypeUnlisted || type == kMemTypeLoaderOwned) {
            mapIdentity(table, base, end, false, 1, 1, 1, slatMemTypeCode(kMemTypeSharedAll, shrunk));
        }
        // 255, 257-260, 265-511 and 512 and above: not the helper's.
    }
}

// The pool of an OS's mode record, when it has one.
const OsModeRecord* poolRecord(const OsRecord* os) {
    if (os == nullptr || os->modeRecord == nullptr) return nullptr;
    const OsModeRecord* record = os->modeRecord;
    if (record->tablePoolBase == 0 || record->tablePoolSize == 0) return nullptr;
    return record;
}

}  // namespace

// ---- Table classes -----------------------------------------------------------------------

void EptTable::map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8 execute, u8 memType) {
    PagedTree(Format::Ept, &eptPointer, block, blockLength, largePages, &pageCount, 0, &exhausted)
        .map(guest, host, size, read, write, execute, memType);
}

NptTable::NptTable(u32 poolBlock, u32 poolLength, u8 large, u64 cr3)
    : nestedCr3(cr3), block(poolBlock), blockLength(poolLength), largePages(large), pat(kPatDefault) {
    u64 value = 0;
    if (hwRdmsrSafe(kMsrPat, &value)) pat = value;
}

void NptTable::map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8 execute, u8 memType) {
    PagedTree(Format::Npt, &nestedCr3, block, blockLength, largePages, &pageCount, pat, &exhausted)
        .map(guest, host, size, read, write, execute, memType);
}

bool EptTable::unmapPage(u64 guest, u64 host) {
    return PagedTree(Format::Ept, &eptPointer, block, blockLength, largePages, &pageCount, 0, &exhausted)
        .unmapPage(guest, host);
}

bool NptTable::unmapPage(u64 guest, u64 host) {
    return PagedTree(Format::Npt, &nestedCr3, block, blockLength, largePages, &pageCount, pat, &exhausted)
        .unmapPage(guest, host);
}

u64 slatRefusalAdd(SlatRefusals* refusals, u64 page) {
    if (refusals->count < kSlatRefusalSlots) {
        refusals->page[refusals->count++] = page;
        return kSlatNoTranslation;
    }
    const u32 slot = refusals->next % kSlatRefusalSlots;
    const u64 old = refusals->page[slot];
    refusals->page[slot] = page;
    refusals->next = (slot + 1) % kSlatRefusalSlots;
    return old;
}

namespace {
template <typename Table>
bool mapRefused(Table* table, SlatRefusals* refusals, u64 page, u64 zero) {
    table->map(page, zero, kPageSize4K, 1, 0, 0, kSlatMemWriteBack);
    const u64 displaced = slatRefusalAdd(refusals, page);
    return displaced != kSlatNoTranslation && displaced != page && table->unmapPage(displaced, zero);
}
}  // namespace

bool nptMapRefused(NptTable* table, SlatRefusals* refusals, u64 page, u64 zero) {
    return mapRefused(table, refusals, page, zero);
}
bool eptMapRefused(EptTable* table, SlatRefusals* refusals, u64 page, u64 zero) {
    return mapRefused(table, refusals, page, zero);
}

void AmdIommuTable::map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8, u8) {
    IoTree(*this).map(guest, host, size, read != 0, write != 0);
}

// ---- Builders ------------------------------------------------------------------------------

u64 vmBuildGuestPhysMapOs(u8 apicId, u8 largePages, u8, u8 iommu) {
    const OsRecord* os = osFindByCpu(apicId);
    const OsModeRecord* record = poolRecord(os);
    if (record == nullptr) return 0;
    // Checked before the pool is mapped, so that no window is left behind.
    const TreeKind kind = treeFor(cpuGetVendor(), iommu != 0);
    if (kind == TreeKind::None) return 0;
    // The access entries are keyed by the OS's boot CPU, whichever CPU the
    // tree is for.
    const OsWalk walk = {os->bootCpu, os->virtualized != 0, iommu != 0, record->guestKind};
    return buildTree(kind, record, largePages, Walk{fillOs, &walk});
}

u64 vmBuildGuestPhysMap(u8 apicId, u8 largePages, u8) {
    // The helper machine borrows its CPU: its record comes after the guest's
    // among the CPU's operating systems.
    const OsRecord* os = osFindById(kOsHelperMachine);
    if (os == nullptr || os->bootCpu != apicId) os = osFindByCpu(apicId);
    const OsModeRecord* record = poolRecord(os);
    if (record == nullptr) return 0;
    const TreeKind kind = treeFor(cpuGetVendor(), false);
    if (kind == TreeKind::None) sysStopCpu();
    const HelperWalk walk = {apicId};
    return buildTree(kind, record, largePages, Walk{fillHelper, &walk});
}

void vmReleaseGuestPhysMaps(OsRecord* os) {
    const OsModeRecord* record = poolRecord(os);
    if (record == nullptr || record->cpus == nullptr) return;
    const TreeKind kind = treeFor(cpuGetVendor(), false);
    if (kind != TreeKind::Ept && kind != TreeKind::Npt) return;
    bool any = false;
    for (u32 i = 0; i < os->cpuCount; ++i) any = any || record->cpus[i].slatRoot != 0;
    if (!any) return;
    const u32 cpu = cpuGetApicId();
    const u32 block = memMapPhys(record->tablePoolBase, record->tablePoolSize, cpu);
    if (block == 0) return;
    for (u32 i = 0; i < os->cpuCount; ++i) {
        const u64 root = record->cpus[i].slatRoot;
        if (root == 0) continue;
        if (kind == TreeKind::Ept) {
            EptTable table(block, record->tablePoolSize, 0, root);
            eptRelease(&table);
        } else {
            NptTable table(block, record->tablePoolSize, 0, root);
            nptRelease(&table);
        }
        record->cpus[i].slatRoot = 0;
    }
    memUnmap(block, record->tablePoolSize, cpu);
}

// ---- Walks and release ------------------------------------------------------------------------

u64 eptTranslate(u64 eptPointer, u64 address, u32 cpuId) {
    if ((eptPointer & kEptPointerWalkMask) != kEptPointerWalk4) return kSlatNoTranslation;
    return translate(Format::Ept, eptPointer, address, cpuId);
}

u64 nptTranslate(u64 nestedCr3, u64 address, u32 cpuId) { return translate(Format::Npt, nestedCr3, address, cpuId); }

u64 amdViTranslate(u64 root, u64 address, u32 cpuId) {
    if (address >= kSlatGuestSpaceEnd) return kSlatNoTranslation;
    u64 table = root & kSlatAddressMask;
    if (table == 0) return kSlatNoTranslation;
    for (u32 level = kAmdViRootLevel; level >= 1; --level) {
        const u64 entry = readMapped(table, indexAt(address, level), cpuId);
        if ((entry & kAmdViPresent) == 0) return kSlatNoTranslation;
        const u64 next = (entry & kAmdViNextLevelMask) >> kAmdViNextLevelShift;
        if (next == 0) {
            // Leaves sit at levels 3 to 1; a level-4 leaf is none of ours.
            if (level == kAmdViRootLevel) return kSlatNoTranslation;
            const u64 span = levelSize(level);
            return (entry & kSlatAddressMask & ~(span - 1)) + (address & (span - 1));
        }
        // The builder never skips levels.
        if (next != level - 1) return kSlatNoTranslation;
        table = entry & kSlatAddressMask;
    }
    return kSlatNoTranslation;
}

void eptRelease(EptTable* table) {
    if (table == nullptr) return;
    PagedTree(Format::Ept, &table->eptPointer, table->block, table->blockLength, table->largePages, &table->pageCount,
              0, &table->exhausted)
        .release();
}

void nptRelease(NptTable* table) {
    if (table == nullptr) return;
    PagedTree(Format::Npt, &table->nestedCr3, table->block, table->blockLength, table->largePages, &table->pageCount,
              table->pat, &table->exhausted)
        .release();
}

void amdViRelease(AmdIommuTable* table) {
    if (table == nullptr) return;
    IoTree(*table).release();
}

// ---- Rules ------------------------------------------------------------------------------------------

bool slatRangeAccess(const MemRange* range, u32 count, u8 apicId, u8* read, u8* write, u8* execute) {
    if (range == nullptr || range->access == nullptr) return false;
    for (u32 i = 0; i < count; ++i) {
        const MemAccessEntry& entry = range->access[i];
        if (entry.apicId != apicId) continue;
        if ((entry.access & kMemAccessAll) == 0) return false;
        *read = (entry.access & kMemAccessRead) != 0 ? 1 : 0;
        *write = (entry.access & kMemAccessWrite) != 0 ? 1 : 0;
        *execute = (entry.access & kMemAccessThird) != 0 ? 1 : 0;
        return true;
    }
    return false;
}

u8 slatMemTypeCode(u32 type, u64 base) {
    if (type == kMemTypeSharedAll)
        return memFindBootRange(base, nullptr, nullptr) == kBootMemUsable ? kSlatMemWriteBack : kSlatMemMtrr;
    if (type <= kMemTypeOsLast || type == kMemTypeHypervisor || type == kMemTypeLoadPage || type == kMemTypePrivate ||
        (type >= kMemTypeOsUseFirst && type <= kMemTypeOsUseLast))
        return kSlatMemWriteBack;
    return base == kSlatVgaWindow ? kSlatMemUncached : kSlatMemMtrr;
}
