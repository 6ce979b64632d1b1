// Page-table walks in four formats and the builders of hypervisor-supplied
// structures.
#include "emu/gmmu_walker.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"

namespace {

// Each refusal by a builder or conversion carries this one code, and the kLoc value tells where it
// came from. Some locations are shared: kLocMapLarge is used by gmmuMapLarge, gmmuSetMapping2M and
// gmmuSplitLarge, so it names a kind of mapping rather than one function.
constexpr u32 kErrGmmuMapFailed = 16;
constexpr u32 kLocMapLevel = 0x0A641001;
constexpr u32 kLocMapLarge = 0x0A641002;
constexpr u32 kLocConvert = 0x0A641003;
constexpr u32 kLocLockedBits = 0x0A641004;
constexpr u32 kLocMapPage = 0x0A641005;
constexpr u32 kLocSetWritable = 0x0A641006;
constexpr u32 kLocFindUnmapped = 0x0A641007;

// A guest that keeps changing an entry delays the walk, never hangs it.
constexpr u32 kLockedTries = 64;

// These masks end at bit 31, so a frame or table address taken through them lies below 4 GB. The
// walk refuses wide entries with kPteHighFrame bits in readEntry before it applies them.
constexpr u64 kFrame4K = 0xFFFFF000ull;
constexpr u64 kFrame2M = 0xFFE00000ull;
constexpr u64 kFrame4M = 0xFFC00000ull;
constexpr u64 kFrame1G = 0xC0000000ull;
constexpr u64 k2M = 0x200000;
constexpr u64 k4M = 0x400000;
constexpr u64 k1G = 0x40000000;
// Bits a PAE page-directory-pointer entry must keep clear: R/W, U/S, 5-8.
constexpr u64 kPdpteReserved = 0x1E6;
// What a walk refuses of them: AMD's legacy PAE walk sets the Accessed bit
// (5) in the entry itself, so an entry the guest's own accesses went
// through carries it.
constexpr u64 kPdpteWalkReserved = kPdpteReserved & ~kPteAccessed;
// The low attribute bits a large entry carries over (bit 12 is its PAT bit).
constexpr u64 kLargeAttrs = 0x1FFF;
// Accessed, dirty and the size bit are not in this mask, so a caller cannot slip them in through
// attributes; code that makes a large page adds kPteLarge itself.
constexpr u64 kLeafAttrMask = kPtePresent | kPteWritable | kPteUser | kPtePwt | kPtePcd | kPteTagMask;
// Links to tables allow everything. The walk ANDs the rights of the levels, so the leaf alone then
// decides what is writable or user.
constexpr u64 kTableLink = kPtePresent | kPteWritable | kPteUser;

// gmmuWalkerSelectOps indexes this array by format, so the order of the rows must match the values
// of the format enumerators.
const GmmuOps kOps[] = {{kGmmuTwoLevel4K}, {kGmmuTwoLevel4M}, {kGmmuPae}, {kGmmuFourLevel}};

u32 lo(u64 v) { return static_cast<u32>(v); }

// ---- The walk ----------------------------------------------------------------------------

struct Walk {
    GmmuTables* tables;
    EmuAccess* access;
    // When clear, touch leaves the tables unmodified and the walk only reads.
    bool update;
};

// A 4-byte read fills the low half of v, which started at 0, so the upper half of a narrow entry
// is 0. *value is set even when the entry is then refused, and a clear present bit wins over
// reserved bits.
GmmuWalkResult readEntry(Walk& w, u64 address, bool wide, u64* value) {
    u64 v = 0;
    if (w.tables->read(address, &v, wide ? 8u : 4u) != 0) return kGmmuRefused;
    *value = v;
    if ((v & kPtePresent) == 0) return kGmmuNotPresent;
    if (wide && (v & kPteHighFrame) != 0) return kGmmuReserved;
    return kGmmuOk;
}

// Sets the accessed bit of the entry at address, keeping *value current.
GmmuWalkResult touch(Walk& w, u64 address, u64* value) {
    // An entry that already has the bit costs no locked write.
    if (!w.update || (*value & kPteAccessed) != 0) return kGmmuOk;
    u32 now = 0;
    if (w.tables->setBits32(address, lo(kPteAccessed), &now) != 0) return kGmmuRefused;
    *value = (*value & ~0xFFFFFFFFull) | now;
    // The entry may have changed between readEntry and the locked update. The value that came back
    // is judged again, so an entry unmapped in between ends the walk as not present.
    return (now & kPtePresent) != 0 ? kGmmuOk : kGmmuNotPresent;
}

// gmmuWalk starts both rights at 1 and each level can only take them away: a writable directory
// entry over a read-only page entry gives 1 & 1 & 0 = 0.
void andRights(EmuAccess* a, u64 entry) {
    a->writable = static_cast<u8>(a->writable & ((entry & kPteWritable) != 0 ? 1 : 0));
    a->user = static_cast<u8>(a->user & ((entry & kPteUser) != 0 ? 1 : 0));
}

// With linear 0x00403123, frame 0x9000 and size 0x1000, physical is 0x9123 and pageEnd 0x9FFF, the
// last byte of the page. The entry's address is kept because gmmuSetDirty later marks that same
// entry.
void leaf(EmuAccess* a, u64 frame, u64 size, u64 entryAddress, bool wide) {
    a->physical = frame + (a->linear & (size - 1));
    a->pageEnd = frame + size - 1;
    a->mappingEntry = entryAddress;
    a->mappingWide = wide ? 1 : 0;
    a->present = 1;
}

// Leaves the enclosing function on the first result other than kGmmuOk. The expression is
// evaluated once, which matters because touch changes the tables.
#define GMMU_TRY(expr)                    \
    do {                                  \
        const GmmuWalkResult r_ = (expr); \
        if (r_ != kGmmuOk) return r_;     \
    } while (0)

GmmuWalkResult walkTwoLevel(const GmmuWalker* g, Walk& w) {
    EmuAccess* a = w.access;
    // For linear 0x00C05123 the directory index is 3 (byte offset 12), the table index below is 5
    // (byte offset 20) and 0x123 stays as the page offset.
    const u64 pdeAt = (g->root & kFrame4K) + ((a->linear >> 22) & 0x3FF) * 4;
    u64 pde = 0;
    GMMU_TRY(readEntry(w, pdeAt, false, &pde));
    andRights(a, pde);
    // Bit 7 means a 4 MB page only while CR4.PSE is on; without it the bit is ignored and the
    // entry links to a table as usual.
    if ((g->flags & kCr4Pse) != 0 && (pde & kPteLarge) != 0) {
        // Bits 13-21: frame bits above 4 GB or reserved.
        if ((pde & 0x003FE000) != 0) return kGmmuReserved;
        GMMU_TRY(touch(w, pdeAt, &pde));
        leaf(a, pde & kFrame4M, k4M, pdeAt, false);
        return kGmmuOk;
    }
    const u64 pteAt = (pde & kFrame4K) + ((a->linear >> 12) & 0x3FF) * 4;
    u64 pte = 0;
    GMMU_TRY(readEntry(w, pteAt, false, &pte));
    andRights(a, pte);
    // Both accessed bits wait until the page entry has proved present, so a walk that ends at a
    // missing page leaves the directory entry unmarked.
    GMMU_TRY(touch(w, pdeAt, &pde));
    GMMU_TRY(touch(w, pteAt, &pte));
    leaf(a, pte & kFrame4K, 0x1000, pteAt, false);
    return kGmmuOk;
}

GmmuWalkResult walkWide(const GmmuWalker* g, Walk& w) {
    EmuAccess* a = w.access;
    u64 pdpte = 0;
    u64 pdpteAt = 0;
    if (g->longMode != 0) {
        // A root above 4 GB or with a zero frame is reported as reserved before anything is read.
        if ((g->root >> 32) != 0 || (g->root & kFrame4K) == 0) return kGmmuReserved;
        const u64 pml4eAt = (g->root & kFrame4K) + ((a->linear >> 39) & 0x1FF) * 8;
        u64 pml4e = 0;
        GMMU_TRY(readEntry(w, pml4eAt, true, &pml4e));
        andRights(a, pml4e);
        // The two upper levels are marked as soon as each is accepted, unlike the directory and
        // page entries, which wait for each other at the end.
        GMMU_TRY(touch(w, pml4eAt, &pml4e));
        pdpteAt = (pml4e & kFrame4K) + ((a->linear >> 30) & 0x1FF) * 8;
        GMMU_TRY(readEntry(w, pdpteAt, true, &pdpte));
        andRights(a, pdpte);
        if ((pdpte & kPteLarge) != 0) {
            // Bits 13 to 29 lie between the PAT bit and the 1 GB frame and must be clear.
            if ((pdpte & 0x3FFFE000) != 0) return kGmmuReserved;
            GMMU_TRY(touch(w, pdpteAt, &pdpte));
            leaf(a, pdpte & kFrame1G, k1G, pdpteAt, true);
            return kGmmuOk;
        }
        GMMU_TRY(touch(w, pdpteAt, &pdpte));
    } else {
        // A PAE root needs only 32-byte alignment, so just the low five bits are dropped and the
        // four pointers may sit anywhere in a page. Two bits of linear pick one of them.
        pdpteAt = (g->root & 0xFFFFFFE0ull) + ((a->linear >> 30) & 3) * 8;
        GMMU_TRY(readEntry(w, pdpteAt, true, &pdpte));
        // R/W and U/S are reserved at this level in PAE, so andRights is not applied here: their
        // clear state would otherwise deny writes and user access everywhere.
        if ((pdpte & kPdpteWalkReserved) != 0) return kGmmuReserved;
    }
    const u64 pdeAt = (pdpte & kFrame4K) + ((a->linear >> 21) & 0x1FF) * 8;
    u64 pde = 0;
    GMMU_TRY(readEntry(w, pdeAt, true, &pde));
    andRights(a, pde);
    if ((pde & kPteLarge) != 0) {
        // Bits 13 to 20 lie below the 2 MB frame and must be clear.
        if ((pde & 0x001FE000) != 0) return kGmmuReserved;
        GMMU_TRY(touch(w, pdeAt, &pde));
        leaf(a, pde & kFrame2M, k2M, pdeAt, true);
        return kGmmuOk;
    }
    // A page table at physical page 0 is refused instead of being read.
    if ((pde & kFrame4K) == 0) return kGmmuReserved;
    const u64 pteAt = (pde & kFrame4K) + ((a->linear >> 12) & 0x1FF) * 8;
    u64 pte = 0;
    GMMU_TRY(readEntry(w, pteAt, true, &pte));
    andRights(a, pte);
    GMMU_TRY(touch(w, pdeAt, &pde));
    GMMU_TRY(touch(w, pteAt, &pte));
    leaf(a, pte & kFrame4K, 0x1000, pteAt, true);
    return kGmmuOk;
}

// ---- Builder geometry ----------------------------------------------------------------------

u32* table32(u64 physical) { return reinterpret_cast<u32*>(static_cast<uintptr_t>(physical)); }
// The builders use a physical address directly as a pointer, so pool pages must be mapped at
// linear addresses equal to their physical ones.
u64* table64(u64 physical) { return reinterpret_cast<u64*>(static_cast<uintptr_t>(physical)); }
u64 physOf(void* page) { return reinterpret_cast<uintptr_t>(page); }

u64 newTable(PagePool* pool) {
    void* page = poolTakeOrRefill(pool);
    // A zero entry is not present, so the cleared page is at once a valid table that maps nothing.
    memset(page, 0, kPoolPageSize);
    return physOf(page);
}

void freeTable(PagePool* pool, u64 physical) {
    // Tables of another origin stay where they are.
    pagePoolFree(pool, table32(physical));
}

struct Geometry {
    // Loops run from levels - 1, the root, down to 0, so a level number means the same thing from
    // the leaf upward in each format.
    u32 levels;  // the leaf table is level 0
    bool wide;
    u32 topCount;  // entries of the root table
};

Geometry geometryOf(const GmmuWalker* g) {
    switch (gmmuFormat(g)) {
    case kGmmuFourLevel: return {4, true, 512};
    case kGmmuPae: return {3, true, 4};
    // Both two-level forms share one shape; whether bit 7 counts as a size bit is left to
    // isLargeAt.
    default: return {2, false, 1024};
    }
}

// The PAE root keeps address bits 5 to 11, as in walkWide; the other formats have a page-aligned
// root.
u64 rootTable(const GmmuWalker* g) { return gmmuFormat(g) == kGmmuPae ? g->root & 0xFFFFFFE0ull : g->root & kFrame4K; }

u64 getEntry(u64 table, u32 i, bool wide) { return wide ? table64(table)[i] : table32(table)[i]; }
void setEntry(u64 table, u32 i, bool wide, u64 value) {
    if (wide) {
        table64(table)[i] = value;
    } else {
        // The narrow form stores the low 32 bits only; a frame above 4 GB would be cut off here.
        table32(table)[i] = lo(value);
    }
}

// An entry at this level that maps a page rather than a table.
bool isLargeAt(const GmmuWalker* g, u32 level, u64 entry) {
    // At level 0 bit 7 is no size bit, so the entry counts as a page whatever it holds. Recursions
    // rely on this to stop. The present bit is not looked at, so callers test it first.
    if (level == 0) return true;
    if ((entry & kPteLarge) == 0) return false;
    switch (gmmuFormat(g)) {
    case kGmmuTwoLevel4M: return level == 1;
    case kGmmuPae: return level == 1;
    case kGmmuFourLevel: return level == 1 || level == 2;
    default: return false;
    }
}

u32 entriesAt(const Geometry& geo, u32 level) {
    // The root is the one table whose size can differ: 4 entries in PAE against 512 in the tables
    // below it.
    if (level + 1 == geo.levels) return geo.topCount;
    return geo.wide ? 512 : 1024;
}

// Frees the tables below this one, deepest first, and clears their links. The table passed in
// stays allocated, and so do its large entries; the caller frees or clears them.
void freeBelow(const GmmuWalker* g, const Geometry& geo, u64 table, u32 level, PagePool* pool) {
    for (u32 i = 0; i < entriesAt(geo, level); ++i) {
        const u64 e = getEntry(table, i, geo.wide);
        // At level 0 this skips each entry, so leaf tables are freed by their parent without being
        // edited. Frames that entries map are not freed.
        if ((e & kPtePresent) == 0 || isLargeAt(g, level, e)) continue;
        freeBelow(g, geo, e & kFrame4K, level - 1, pool);
        freeTable(pool, e & kFrame4K);
        setEntry(table, i, geo.wide, 0);
    }
}

// Clears tagged leaves; true when the table holds nothing afterwards.
bool removeTaggedBelow(const GmmuWalker* g, const Geometry& geo, u64 table, u32 level, u64 tag, PagePool* pool,
                       u32* freed) {
    bool empty = true;
    for (u32 i = 0; i < entriesAt(geo, level); ++i) {
        const u64 e = getEntry(table, i, geo.wide);
        if ((e & kPtePresent) == 0) continue;
        if (isLargeAt(g, level, e)) {
            // The whole tag field is compared, and large pages are removed by their tag in the
            // same way as 4 KB pages.
            if ((e & kPteTagMask) == tag) {
                setEntry(table, i, geo.wide, 0);
            } else {
                empty = false;
            }
            continue;
        }
        // The recursive call stands first so that PAE directories are cleaned too. The second test
        // then keeps them linked even when empty, and such a kept directory counts as content of
        // the root.
        if (removeTaggedBelow(g, geo, e & kFrame4K, level - 1, tag, pool, freed) &&
            (gmmuFormat(g) != kGmmuPae || level + 1 != geo.levels)) {
            freeTable(pool, e & kFrame4K);
            setEntry(table, i, geo.wide, 0);
            ++*freed;
        } else {
            empty = false;
        }
    }
    return empty;
}

// The table below entry i of table, made when missing. 0 when a large page
// is in the way.
u64 childTable(u64 table, u32 i, bool wide, u64 link, PagePool* pool) {
    const u64 e = getEntry(table, i, wide);
    if ((e & kPtePresent) == 0) {
        const u64 child = newTable(pool);
        // The child was cleared by newTable before it is linked, so no stale entry ever becomes
        // reachable.
        setEntry(table, i, wide, child | link);
        return child;
    }
    if ((e & kPteLarge) != 0) return 0;
    return e & kFrame4K;
}

u32 indexAt(const GmmuWalker* g, u64 linear, u32 level) {
    // Linear 0xC0201000 has directory index 0x300 and table index 0x201 in the two-level forms. In
    // PAE its indices are 3, 1 and 1 from the root down.
    if (!geometryOf(g).wide) return static_cast<u32>((linear >> (12 + 10 * level)) & 0x3FF);
    const u32 index = static_cast<u32>((linear >> (12 + 9 * level)) & 0x1FF);
    // A PAE root has four entries, so only two index bits may remain or the access would run past
    // them.
    return gmmuFormat(g) == kGmmuPae && level == 2 ? index & 3 : index;
}

// The table at `level` on the way to linear, creating what is missing.
u64 tableAt(GmmuWalker* g, u64 linear, u32 level, PagePool* pool) {
    const Geometry geo = geometryOf(g);
    u64 table = rootTable(g);
    // A large page on the way makes childTable return 0, which ends the loop and is handed to the
    // caller as failure. descend is the variant that splits the page instead.
    for (u32 l = geo.levels - 1; l > level && table != 0; --l) {
        // PAE page-directory-pointer entries must keep R/W and U/S clear.
        const u64 link = gmmuFormat(g) == kGmmuPae && l == 2 ? kPtePresent : kTableLink;
        table = childTable(table, indexAt(g, linear, l), geo.wide, link, pool);
    }
    return table;
}

// Present is forced on, so an unmapping caller has to write 0 itself rather than pass its
// attributes through here.
u64 leafBits(u32 attributes) { return (attributes & kLeafAttrMask) | kPtePresent; }

// ---- Conversions ---------------------------------------------------------------------------

u32 convertFail(u32 what) { return errSet(kErrGmmuMapFailed, kLocConvert, what); }

// Two-level (either form) to PAE in the same root page.
u32 twoLevelToPae(GmmuWalker* g, PagePool* pool) {
    const bool pse = gmmuFormat(g) == kGmmuTwoLevel4M;
    const u64 root = g->root & kFrame4K;
    u64 pd[4];
    // All four directories are made up front, even for empty regions, so every pointer in the new
    // root is present.
    for (u64& p : pd) p = newTable(pool);
    for (u32 j = 0; j < 1024; ++j) {
        const u64 e = table32(root)[j];
        if ((e & kPtePresent) == 0) continue;
        // One narrow entry spans 4 MB, so it becomes two 2 MB entries and 256 of them fill a
        // directory. For j = 769, linear 0xC0400000, that gives directory 3 and slot 2.
        const u64 dir = pd[j / 256];
        const u32 at = (j % 256) * 2;
        if (pse && (e & kPteLarge) != 0) {
            const u64 frame = e & kFrame4M;
            setEntry(dir, at, true, frame | (e & kLargeAttrs));
            setEntry(dir, at + 1, true, (frame + k2M) | (e & kLargeAttrs));
            continue;
        }
        const u64 old = e & kFrame4K;
        for (u32 half = 0; half < 2; ++half) {
            const u64 t = newTable(pool);
            // A page holds 1024 narrow entries but only 512 wide ones, so the old table is spread
            // over two: half 0 takes entries 0 to 511, half 1 takes 512 to 1023.
            for (u32 k = 0; k < 512; ++k) table64(t)[k] = table32(old)[half * 512 + k];
            // Without PSE the old form ignored bit 7, but PAE would read it as a 2 MB page, so it
            // is cleared on the link.
            setEntry(dir, at + half, true, t | (e & 0xFFF & ~kPteLarge));
        }
        freeTable(pool, old);
    }
    // The root is overwritten only after its old entries have been used, and it keeps its physical
    // address. The new pointers carry just the present bit because R/W and U/S are reserved there.
    memset(table32(root), 0, kPoolPageSize);
    for (u32 i = 0; i < 4; ++i) table64(root)[i] = pd[i] | kPtePresent;
    g->flags |= kCr4Pae;
    gmmuWalkerSelectOps(g);
    return 0;
}

// PAE to the two-level 4 MB form in the same root page: pairs of 2 MB pages
// that make one 4 MB page stay large, everything else gets a 4 KB table.
u32 paeToTwoLevel(GmmuWalker* g, PagePool* pool) {
    const u64 root = g->root & kFrame4K;
    u64 pdpte[4];
    for (u32 i = 0; i < 4; ++i) pdpte[i] = table64(root)[i];
    // This first pass only checks. A frame that does not fit a 32-bit entry is found before
    // anything is changed, so a refused conversion leaves the PAE tables as they were.
    for (u32 i = 0; i < 4; ++i) {
        if ((pdpte[i] & kPtePresent) == 0) continue;
        const u64 dir = pdpte[i] & kFrame4K;
        for (u32 k = 0; k < 512; ++k) {
            const u64 e = table64(dir)[k];
            if ((e & kPtePresent) == 0) continue;
            if ((e & kPteHighFrame) != 0) return convertFail(1);
            if ((e & kPteLarge) == 0) {
                const u64 t = e & kFrame4K;
                // Page entries are tested whether present or not, so high bits in an unmapped
                // entry also refuse the conversion.
                for (u32 n = 0; n < 512; ++n)
                    if ((table64(t)[n] & kPteHighFrame) != 0) return convertFail(2);
            }
        }
    }
    // The new directory is built apart: the root still holds the PAE entries.
    const u64 scratch = newTable(pool);
    u32* out = table32(scratch);
    for (u32 i = 0; i < 4; ++i) {
        if ((pdpte[i] & kPtePresent) == 0) continue;
        const u64 dir = pdpte[i] & kFrame4K;
        // Entries 2m and 2m + 1 cover the 4 MB of one narrow directory entry, which lands at i *
        // 256 + m.
        for (u32 m = 0; m < 256; ++m) {
            const u64 e0 = table64(dir)[2 * m];
            const u64 e1 = table64(dir)[2 * m + 1];
            const bool p0 = (e0 & kPtePresent) != 0;
            const bool p1 = (e1 & kPtePresent) != 0;
            if (!p0 && !p1) continue;
            const bool bothLarge = p0 && p1 && (e0 & kPteLarge) != 0 && (e1 & kPteLarge) != 0;
            // The first frame must be 4 MB aligned, the second must follow it, and the attributes
            // must agree. Frames 0x00800000 and 0x00A00000 join; 0x00A00000 and 0x00C00000 do not.
            // A difference in accessed or dirty alone also keeps a pair apart.
            if (bothLarge && (e0 & kFrame4M) == (e0 & kFrame2M) && (e1 & kFrame2M) == (e0 & kFrame2M) + k2M &&
                (e0 & kLargeAttrs) == (e1 & kLargeAttrs)) {
                out[i * 256 + m] = lo((e0 & kFrame4M) | (e0 & kLargeAttrs));
                continue;
            }
            const u64 t = newTable(pool);
            for (u32 half = 0; half < 2; ++half) {
                const u64 e = half == 0 ? e0 : e1;
                // A missing half leaves its 512 entries at the zero that newTable wrote.
                if ((e & kPtePresent) == 0) continue;
                // The directory entry allows everything: each leaf carries
                // the rights of the entry it came through.
                const u64 keep = ~((kPteWritable | kPteUser) & ~e);
                for (u32 n = 0; n < 512; ++n) {
                    u64 leafEntry = 0;
                    if ((e & kPteLarge) != 0) {
                        // Entry n maps the 4 KB at n * 0x1000 into the 2 MB page, so n = 3 adds
                        // 0x3000. Bit 7 is cleared because in a 4 KB entry it selects PAT rather
                        // than size.
                        leafEntry = ((e & kFrame2M) + static_cast<u64>(n) * 0x1000) | (e & 0xFFF & ~kPteLarge);
                    } else {
                        leafEntry = table64(e & kFrame4K)[n];
                    }
                    // Entries that are not present are copied unfiltered, since their bits grant
                    // nothing.
                    if ((leafEntry & kPtePresent) != 0) leafEntry &= keep;
                    table32(t)[half * 512 + n] = lo(leafEntry);
                }
            }
            // Two entries merge into one, which has room for a single tag; the first present entry
            // supplies it.
            const u64 tagOf = p0 ? e0 : e1;
            out[i * 256 + m] = lo(t | kTableLink | (tagOf & kPteTagMask));
        }
    }
    // The old tables are released only now because the leaves above were still being copied out of
    // them.
    for (u32 i = 0; i < 4; ++i) {
        if ((pdpte[i] & kPtePresent) == 0) continue;
        const u64 dir = pdpte[i] & kFrame4K;
        for (u32 k = 0; k < 512; ++k) {
            const u64 e = table64(dir)[k];
            if ((e & kPtePresent) != 0 && (e & kPteLarge) == 0) freeTable(pool, e & kFrame4K);
        }
        freeTable(pool, dir);
    }
    // Copying into the old root page keeps the root's physical address, so a CR3 value that
    // already points there stays usable.
    memcpy(table32(root), out, kPoolPageSize);
    freeTable(pool, scratch);
    // PSE has to be on because the result may hold 4 MB entries.
    g->flags = (g->flags & ~kCr4Pae) | kCr4Pse;
    gmmuWalkerSelectOps(g);
    return 0;
}

u32 paeToFourLevel(GmmuWalker* g, PagePool* pool) {
    const u64 root = g->root & kFrame4K;
    const u64 pdpt = newTable(pool);
    // The whole page is copied, so entries 4 to 511 of the old root must be zero; otherwise they
    // would map linear space above 4 GB.
    memcpy(table64(pdpt), table64(root), kPoolPageSize);
    // In the four-level form R/W and U/S count at this level. Left clear, as PAE demands, they
    // would make everything below read-only and supervisor-only.
    for (u32 i = 0; i < 4; ++i)
        if ((table64(pdpt)[i] & kPtePresent) != 0) table64(pdpt)[i] |= kPteWritable | kPteUser;
    memset(table64(root), 0, kPoolPageSize);
    // Slot 0 covers the first 512 GB, so the old 4 GB keep their linear addresses.
    table64(root)[0] = pdpt | kTableLink;
    g->longMode = 1;
    gmmuWalkerSelectOps(g);
    return 0;
}

u32 fourLevelToPae(GmmuWalker* g, PagePool* pool) {
    const u64 root = g->root & kFrame4K;
    const Geometry geo = geometryOf(g);
    const u64 pml4e = table64(root)[0];
    u64 keep[4] = {0, 0, 0, 0};
    if ((pml4e & kPtePresent) != 0) {
        const u64 pdpt = pml4e & kFrame4K;
        // The first four pointers under slot 0 cover exactly the 4 GB of linear space that PAE can
        // reach.
        for (u32 i = 0; i < 4; ++i) {
            const u64 e = table64(pdpt)[i];
            if ((e & kPtePresent) == 0) continue;
            if ((e & kPteLarge) != 0) {
                // A 1 GB page becomes a directory of 2 MB pages.
                const u64 dir = newTable(pool);
                // Entry k maps frame + k * 2 MB. The copied attributes include the size bit and
                // the PAT bit, which sit at the same positions in both page sizes.
                for (u32 k = 0; k < 512; ++k)
                    table64(dir)[k] = ((e & kFrame1G) + static_cast<u64>(k) * k2M) | (e & kLargeAttrs);
                keep[i] = dir | kPtePresent;
            } else {
                // The bits that PAE reserves in a pointer, accessed among them, are dropped here.
                keep[i] = e & ~kPdpteReserved;
            }
            table64(pdpt)[i] = 0;  // kept: not freed below
        }
    }
    // Whatever lies above 4 GB of linear space has no place in PAE.
    freeBelow(g, geo, root, geo.levels - 1, pool);
    memset(table64(root), 0, kPoolPageSize);
    for (u32 i = 0; i < 4; ++i) table64(root)[i] = keep[i];
    g->root &= 0xFFFFFFFFull;
    // The format changes only after freeBelow, whose isLargeAt calls must still see the four-level
    // form. The next one is then picked from flags, which this conversion does not touch.
    g->longMode = 0;
    gmmuWalkerSelectOps(g);
    return 0;
}

}  // namespace

// ---- Table access ------------------------------------------------------------------------

u32 GmmuGuestTables::read(u64 physical, void* out, u32 size) { return gmRead(memory_, physical, out, size); }
u32 GmmuGuestTables::write(u64 physical, const void* in, u32 size) { return gmWrite(memory_, physical, in, size); }

// Sets the bits by compare-and-exchange, so a change the guest makes at the same moment is never
// overwritten. *now receives the resulting entry, which touch uses to check that it is still
// present.
u32 GmmuGuestTables::setBits32(u64 physical, u32 bits, u32* now) {
    u32 value = 0;
    u32 error = gmRead(memory_, physical, &value, sizeof value);
    for (u32 i = 0; error == 0 && i < kLockedTries; ++i) {
        // Nothing is written when the bits are already there, including when another processor set
        // them between two tries.
        if ((value & bits) == bits) {
            *now = value;
            return 0;
        }
        u32 seen = 0;
        error = gmCmpxchg32(memory_, physical, value, value | bits, &seen);
        if (error == 0 && seen == value) {
            *now = value | bits;
            return 0;
        }
        // The exchange lost to another write; the next try starts from the value it saw. After
        // kLockedTries losses the call fails with the entry's address in the error.
        value = seen;
    }
    return error != 0 ? error
                      : errSet(kErrGuestAddress, kLocLockedBits, static_cast<u32>(physical >> 32), lo(physical));
}

u32 GmmuPoolTables::read(u64 physical, void* out, u32 size) {
    memcpy(out, table32(physical), size);
    return 0;
}
u32 GmmuPoolTables::write(u64 physical, const void* in, u32 size) {
    memcpy(table32(physical), in, size);
    return 0;
}
// Pool tables are plain memory, so one atomic OR does the job without a retry loop and cannot
// fail.
u32 GmmuPoolTables::setBits32(u64 physical, u32 bits, u32* now) {
    *now = __atomic_or_fetch(table32(physical), bits, __ATOMIC_SEQ_CST);
    return 0;
}

// ---- Walker ------------------------------------------------------------------------------

void gmmuWalkerInit(GmmuWalker* walker, u64 root, u32 flags, bool longMode) {
    walker->root = root;
    walker->flags = flags;
    walker->longMode = longMode ? 1 : 0;
    // The format is derived from flags and longMode, so code that changes either has to select
    // again, as the conversions do.
    gmmuWalkerSelectOps(walker);
}

void gmmuWalkerSelectOps(GmmuWalker* w) {
    // The order is the precedence: long mode outranks PAE, and PAE outranks PSE, which has no say
    // once entries are wide.
    if (w->longMode != 0) {
        w->ops = &kOps[kGmmuFourLevel];
    } else if ((w->flags & kCr4Pae) != 0) {
        w->ops = &kOps[kGmmuPae];
    } else if ((w->flags & kCr4Pse) != 0) {
        w->ops = &kOps[kGmmuTwoLevel4M];
    } else {
        w->ops = &kOps[kGmmuTwoLevel4K];
    }
}

GmmuWalkResult gmmuWalk(const GmmuWalker* walker, GmmuTables* tables, EmuAccess* access, bool updateAccessed) {
    // present stays 0 unless leaf is reached, so a failed walk cannot leave an earlier success in
    // place. After a failure the rights cover only the levels visited.
    access->present = 0;
    access->writable = 1;
    access->user = 1;
    access->crossesPage = 0;
    Walk w{tables, access, updateAccessed};
    const GmmuWalkResult r = geometryOf(walker).wide ? walkWide(walker, w) : walkTwoLevel(walker, w);
    if (r != kGmmuOk) return r;
    // A length of 0 is treated as one byte, which keeps the subtraction below from stepping back
    // in front of the access.
    const u64 length = access->length != 0 ? access->length : 1;
    // An access of 4 bytes at physical 0x9FFE ends at 0xA001, past pageEnd 0x9FFF, so it crosses.
    // Only the first page has been translated then; the rest needs a walk of its own.
    access->crossesPage = access->physical + length - 1 > access->pageEnd ? 1 : 0;
    return kGmmuOk;
}

// Needs the result of a successful gmmuWalk, which filled in mappingEntry. The dirty bit is in the
// low 32 bits, so one 32-bit update serves narrow and wide entries.
u32 gmmuSetDirty(GmmuTables* tables, const EmuAccess* access) {
    u32 now = 0;
    return tables->setBits32(access->mappingEntry, lo(kPteDirty), &now);
}

// ---- Builders ----------------------------------------------------------------------------

u32 gmmuCreateRoot(GmmuWalker* walker, PagePool* pool, u32 flags, bool longMode) {
    gmmuWalkerInit(walker, newTable(pool), flags, longMode);
    return 0;
}

u32 gmmuMapRange(GmmuWalker* walker, u64 linear, u64 physical, u64 length, PagePool* pool, u32 attributes) {
    const Geometry geo = geometryOf(walker);
    // Works in whole pages: length 0x1001 maps two, length 0 none. Existing 4 KB entries are
    // replaced, and pages mapped before a failure stay mapped.
    for (u64 done = 0; done < length; done += 0x1000) {
        const u64 table = tableAt(walker, linear + done, 0, pool);
        if (table == 0) return errSet(kErrGmmuMapFailed, kLocMapLevel, lo(linear + done));
        setEntry(table, indexAt(walker, linear + done, 0), geo.wide,
                 ((physical + done) & kFrame4K) | leafBits(attributes));
    }
    return 0;
}

u32 gmmuMapLarge(GmmuWalker* walker, u64 linear, u64 physical, PagePool* pool, u32 attributes) {
    const GmmuFormat f = gmmuFormat(walker);
    if (f == kGmmuTwoLevel4K) return errSet(kErrGmmuMapFailed, kLocMapLarge, lo(linear));
    const u64 size = f == kGmmuTwoLevel4M ? k4M : k2M;
    // One test of the ORed addresses covers both, since a low bit set in either survives the OR.
    if (((linear | physical) & (size - 1)) != 0) return errSet(kErrGmmuMapFailed, kLocMapLarge, lo(linear));
    const u64 table = tableAt(walker, linear, 1, pool);
    if (table == 0) return errSet(kErrGmmuMapFailed, kLocMapLarge, lo(linear));
    const u32 i = indexAt(walker, linear, 1);
    const u64 old = getEntry(table, i, geometryOf(walker).wide);
    // Overwriting a link would lose the table behind it, so this refuses. An empty slot or an
    // existing large page may be replaced.
    if ((old & kPtePresent) != 0 && (old & kPteLarge) == 0) return errSet(kErrGmmuMapFailed, kLocMapLarge, lo(linear));
    setEntry(table, i, geometryOf(walker).wide, physical | leafBits(attributes) | kPteLarge);
    return 0;
}

u32 gmmuWalkerToTwoLevel(GmmuWalker* walker, PagePool* pool) {
    switch (gmmuFormat(walker)) {
    case kGmmuTwoLevel4M: return 0;
    case kGmmuTwoLevel4K:
        // Bit 7 was ignored until now but would turn each link into a 4 MB page once PSE is on, so
        // it is cleared before the flag changes.
        for (u32 j = 0; j < 1024; ++j) table32(walker->root & kFrame4K)[j] &= ~lo(kPteLarge);
        walker->flags |= kCr4Pse;
        gmmuWalkerSelectOps(walker);
        return 0;
    case kGmmuPae: return paeToTwoLevel(walker, pool);
    case kGmmuFourLevel: {
        // There is no direct path from four levels to two; the tables pass through PAE, and the
        // second step runs only if the first succeeded.
        const u32 error = fourLevelToPae(walker, pool);
        return error != 0 ? error : paeToTwoLevel(walker, pool);
    }
    }
    return convertFail(0);
}

u32 gmmuWalkerToPae(GmmuWalker* walker, PagePool* pool) {
    switch (gmmuFormat(walker)) {
    case kGmmuPae: return 0;
    case kGmmuFourLevel: return fourLevelToPae(walker, pool);
    default: return twoLevelToPae(walker, pool);
    }
}

u32 gmmuWalkerToFourLevel(GmmuWalker* walker, PagePool* pool) {
    switch (gmmuFormat(walker)) {
    case kGmmuFourLevel: return 0;
    case kGmmuPae: return paeToFourLevel(walker, pool);
    default: {
        // Likewise in two steps, because paeToFourLevel just puts one more level on top of a
        // finished PAE root.
        const u32 error = twoLevelToPae(walker, pool);
        return error != 0 ? error : paeToFourLevel(walker, pool);
    }
    }
}

void gmmuDestroyTables(GmmuWalker* walker, PagePool* pool) {
    const Geometry geo = geometryOf(walker);
    const u64 root = rootTable(walker);
    if (root == 0) return;
    freeBelow(walker, geo, root, geo.levels - 1, pool);
    freeTable(pool, root & kFrame4K);
    // The frame is dropped so that the freed page is not taken for a root again; the low bits of
    // root are kept.
    walker->root &= 0xFFF;
}

u32 gmmuRemoveTagged(GmmuWalker* walker, u32 tag, PagePool* pool) {
    const Geometry geo = geometryOf(walker);
    u32 freed = 0;
    removeTaggedBelow(walker, geo, rootTable(walker), geo.levels - 1,
                      (static_cast<u64>(tag) << kPteTagShift) & kPteTagMask, pool, &freed);
    // Counts the tables given back, not the pages removed: 0 is also returned when tagged pages
    // went but each table still held something.
    return freed;
}

// ---- Page-level builders -----------------------------------------------------------------

namespace {

constexpr u64 k4G = 0x100000000ull;
constexpr u64 k512G = 0x8000000000ull;
constexpr u64 k256T = 0x1000000000000ull;

// The linear space a format's tables reach (the low half in 4-level form).
u64 linearLimit(const GmmuWalker* g) { return gmmuFormat(g) == kGmmuFourLevel ? k256T : k4G; }

bool rangeFits(const GmmuWalker* g, u64 linear, u64 length) {
    const u64 limit = linearLimit(g);
    // Comparing against limit - linear avoids the sum linear + length, which could wrap. Below 4
    // GB, linear 0xFFFFF000 accepts length 0x1000 and refuses 0x1001.
    return linear < limit && length <= limit - linear;
}

// Bytes covered by one entry: 4 KB at level 0, then 2 MB and 1 GB in wide tables or 4 MB in narrow
// ones.
u64 levelSize(const Geometry& geo, u32 level) { return 1ull << (12 + (geo.wide ? 9 : 10) * level); }

// The large entry i of table at level becomes a table of the next level
// down with the same frames and attributes.
void splitEntry(const GmmuWalker* g, u64 table, u32 i, u32 level, PagePool* pool) {
    const Geometry geo = geometryOf(g);
    const u64 e = getEntry(table, i, geo.wide);
    const u64 child = newTable(pool);
    const u64 step = levelSize(geo, level - 1);
    // The size mask removes the attribute bits together with the large page's PAT bit 12; the
    // second mask removes what lies above the frame field.
    const u64 frame = e & ~(levelSize(geo, level) - 1) & (geo.wide ? 0x000FFFFFFFFFF000ull : kFrame4K);
    // A 1 GB page becomes 2 MB pages; everything else 4 KB pages, whose bit 7
    // is not a size bit (and whose PAT bit 12 is dropped).
    const u64 attrs = level - 1 > 0 ? (e & kLargeAttrs) : (e & 0xFFF & ~kPteLarge);
    // A 2 MB page at 0x00600000 gets 512 entries, and entry 5 maps 0x00605000. The child is
    // complete before it replaces the large entry, so the range never appears unmapped.
    for (u32 n = 0; n < entriesAt(geo, level - 1); ++n) setEntry(child, n, geo.wide, (frame + n * step) | attrs);
    setEntry(table, i, geo.wide, child | kTableLink);
}

// The table at `level` on the way to linear; missing tables are made only
// when create is set (else 0), large pages on the way are split.
u64 descend(GmmuWalker* g, u64 linear, u32 level, PagePool* pool, bool create) {
    const Geometry geo = geometryOf(g);
    u64 table = rootTable(g);
    for (u32 l = geo.levels - 1; l > level; --l) {
        const u32 i = indexAt(g, linear, l);
        u64 e = getEntry(table, i, geo.wide);
        if ((e & kPtePresent) == 0) {
            // Only a missing table yields 0. Large pages are split even without create, which
            // unmapping part of one depends on.
            if (!create) return 0;
            const u64 child = newTable(pool);
            setEntry(table, i, geo.wide, child | (gmmuFormat(g) == kGmmuPae && l == 2 ? kPtePresent : kTableLink));
            table = child;
            continue;
        }
        if (isLargeAt(g, l, e)) {
            splitEntry(g, table, i, l, pool);
            // The slot now links to the new child, so it must be read again; the old value would
            // send the descent into the mapped page itself.
            e = getEntry(table, i, geo.wide);
        }
        table = e & kFrame4K;
    }
    return table;
}

u32 setLeaf(GmmuWalker* g, u64 linear, u64 physical, u32 attributes, PagePool* pool) {
    // The present bit in attributes chooses between mapping and unmapping, for this function and
    // for the gmmuSetMapping family built on it.
    const bool map = (attributes & kPtePresent) != 0;
    const u64 table = descend(g, linear, 0, pool, map);
    // Only an unmap can get 0 here. No table means nothing is mapped at linear, so the request is
    // already fulfilled.
    if (table == 0) return 0;
    setEntry(table, indexAt(g, linear, 0), geometryOf(g).wide, map ? (physical & kFrame4K) | leafBits(attributes) : 0);
    return 0;
}

void countBelow(const GmmuWalker* g, const Geometry& geo, u64 table, u32 level, GmmuEntryCounts* c) {
    for (u32 i = 0; i < entriesAt(geo, level); ++i) {
        const u64 e = getEntry(table, i, geo.wide);
        if ((e & kPtePresent) == 0) continue;
        if (level == 0) {
            ++c->pages4K;
        } else if (isLargeAt(g, level, e)) {
            if (geo.wide) {
                // 2 MB and 1 GB pages share this count. The root itself is not included in tables.
                ++c->largePages;
            } else {
                ++c->pages4M;
            }
        } else {
            ++c->tables;
            countBelow(g, geo, e & kFrame4K, level - 1, c);
        }
    }
}

// The first address at or after start that an entry of any level leaves
// unmapped, below limit; false when there is none.
bool firstHole(const GmmuWalker* g, u64 start, u64 limit, u64* found) {
    const Geometry geo = geometryOf(g);
    u64 at = start & ~0xFFFull;
    while (at < limit) {
        // Each round starts again at the root, because the next address may belong to a different
        // table at any level.
        u64 table = rootTable(g);
        for (u32 l = geo.levels;;) {
            --l;
            const u64 e = getEntry(table, indexAt(g, at, l), geo.wide);
            // A missing entry at any level is a hole. at was rounded down to its page, so the
            // result is raised to start when the hole contains it.
            if ((e & kPtePresent) == 0) {
                *found = at < start ? start : at;
                return true;
            }
            if (isLargeAt(g, l, e)) {
                const u64 size = levelSize(geo, l);
                // Steps over the whole page found: from 0x00601000 inside a 2 MB page the search
                // goes on at 0x00800000. Level 0 always counts as a page, so the inner loop ends
                // here or returns.
                at = (at & ~(size - 1)) + size;
                break;
            }
            table = e & kFrame4K;
        }
    }
    return false;
}

}  // namespace

u32 gmmuMapPage(GmmuWalker* walker, u64 linear, u32 attributes, PagePool* pool) {
    if (!rangeFits(walker, linear, 0x1000)) return errSet(kErrGmmuMapFailed, kLocMapPage, lo(linear >> 32), lo(linear));
    // Maps linear onto the same physical address and is always a mapping, since present is added
    // to whatever the caller passed.
    return setLeaf(walker, linear, linear, attributes | lo(kPtePresent), pool);
}

u32 gmmuSetMapping4K(GmmuWalker* walker, u64 linear, u64 physical, u32 attributes, PagePool* pool) {
    if (!rangeFits(walker, linear, 0x1000)) return errSet(kErrGmmuMapFailed, kLocMapPage, lo(linear >> 32), lo(linear));
    return setLeaf(walker, linear, physical, attributes, pool);
}

u32 gmmuSetMapping2M(GmmuWalker* walker, u64 linear, u64 physical, u32 attributes, PagePool* pool) {
    const Geometry geo = geometryOf(walker);
    const bool map = (attributes & kPtePresent) != 0;
    // Only wide tables have 2 MB pages. physical is checked only when mapping, as an unmap ignores
    // it.
    if (!geo.wide || ((linear | (map ? physical : 0)) & (k2M - 1)) != 0 || !rangeFits(walker, linear, k2M) ||
        (map && physical >= k4G))
        return errSet(kErrGmmuMapFailed, kLocMapLarge, lo(linear >> 32), lo(linear));
    const u64 table = descend(walker, linear, 1, pool, map);
    if (table == 0) return 0;
    const u32 i = indexAt(walker, linear, 1);
    const u64 old = getEntry(table, i, true);
    // The 2 MB entry takes the place of a table of 4 KB pages. That table has no tables below it,
    // so giving back its one page is enough.
    if ((old & kPtePresent) != 0 && (old & kPteLarge) == 0) freeTable(pool, old & kFrame4K);
    setEntry(table, i, true, map ? physical | leafBits(attributes) | kPteLarge : 0);
    return 0;
}

u32 gmmuSplitLarge(GmmuWalker* walker, u64 linear, PagePool* pool) {
    if (!rangeFits(walker, linear, 1)) return errSet(kErrGmmuMapFailed, kLocMapLarge, lo(linear >> 32), lo(linear));
    // Splitting is a side effect of the descent, so the returned table is not needed. A 1 GB page
    // is broken up only along the path to linear, and an unmapped address is no error.
    descend(walker, linear, 0, pool, false);
    return 0;
}

u32 gmmuSetMapping(GmmuWalker* walker, u64 linear, u64 physical, u64 length, u32 attributes, PagePool* pool) {
    if (!rangeFits(walker, linear, length)) return errSet(kErrGmmuMapFailed, kLocMapPage, lo(linear >> 32), lo(linear));
    const bool wide = geometryOf(walker).wide;
    const bool map = (attributes & kPtePresent) != 0;
    for (u64 done = 0; done < length;) {
        const u64 l = linear + done;
        const u64 p = physical + done;
        // A 2 MB page fits only if linear and physical have the same offset within 2 MB; 0x200000
        // onto 0x401000 differ by 0x1000 and go page by page.
        const bool sameOffset = !map || ((l ^ p) & (k2M - 1)) == 0;
        // Identity mapping 0x202000 bytes at 0x1FF000 gives one 4 KB page, one 2 MB page at
        // 0x200000 and a last 4 KB page at 0x400000.
        if (wide && (l & (k2M - 1)) == 0 && sameOffset && length - done >= k2M) {
            const u32 error = gmmuSetMapping2M(walker, l, map ? p : 0, attributes, pool);
            if (error != 0) return error;
            done += k2M;
            continue;
        }
        const u32 error = setLeaf(walker, l, p, attributes, pool);
        if (error != 0) return error;
        done += 0x1000;
    }
    return 0;
}

u32 gmmuUnmapRange(GmmuWalker* walker, u64 linear, u64 length, PagePool* pool) {
    // Attributes of 0 lack the present bit, so gmmuSetMapping unmaps and can clear aligned 2 MB
    // stretches with a single entry each.
    if (geometryOf(walker).wide) return gmmuSetMapping(walker, linear, 0, length, 0, pool);
    if (!rangeFits(walker, linear, length)) return errSet(kErrGmmuMapFailed, kLocMapPage, lo(linear >> 32), lo(linear));
    // A 4 MB page in the range is split by the first step that meets it and then cleared page by
    // page.
    for (u64 done = 0; done < length; done += 0x1000) setLeaf(walker, linear + done, 0, 0, pool);
    return 0;
}

u32 gmmuSetWritable(GmmuWalker* walker, u64 linear, bool writable, PagePool* pool, bool* previous) {
    const Geometry geo = geometryOf(walker);
    // Out-of-range addresses are stopped first, because indexAt would wrap them onto some other
    // entry. A large page is split so that the change touches only the 4 KB around linear.
    const u64 table = rangeFits(walker, linear, 1) ? descend(walker, linear, 0, pool, false) : 0;
    const u32 i = indexAt(walker, linear, 0);
    const u64 e = table != 0 ? getEntry(table, i, geo.wide) : 0;
    if ((e & kPtePresent) == 0) return errSet(kErrGmmuMapFailed, kLocSetWritable, lo(linear >> 32), lo(linear));
    *previous = (e & kPteWritable) != 0;
    setEntry(table, i, geo.wide, writable ? e | kPteWritable : e & ~kPteWritable);
    return 0;
}

void gmmuCountEntries(const GmmuWalker* walker, GmmuEntryCounts* counts) {
    *counts = {};
    const Geometry geo = geometryOf(walker);
    // A walker without a root reports zero for each count.
    if (rootTable(walker) != 0) countBelow(walker, geo, rootTable(walker), geo.levels - 1, counts);
}

u32 gmmuWalkerFindUnmapped(const GmmuWalker* walker, u64 start, u64* found) {
    const Geometry geo = geometryOf(walker);
    // In the four-level form the search stays within the first root entry's 512 GB, well below
    // what the mapping calls accept.
    const u64 limit = gmmuFormat(walker) == kGmmuFourLevel ? k512G : k4G;
    if (start >= limit) return errSet(kErrGmmuMapFailed, kLocFindUnmapped, lo(start >> 32), lo(start));
    if (!geo.wide) {
        // A whole free 4 MB region first.
        const u64 root = rootTable(walker);
        // start is rounded up to 4 MB, so 0x00400001 begins at entry 2. If no directory entry is
        // free, the search below looks for a 4 KB hole instead.
        for (u64 j = (start + k4M - 1) >> 22; j < 1024; ++j) {
            if ((table32(root)[j] & kPtePresent) == 0) {
                *found = j << 22;
                return 0;
            }
        }
    }
    if (firstHole(walker, start, limit, found)) return 0;
    return errSet(kErrGmmuMapFailed, kLocFindUnmapped, lo(start >> 32), lo(start));
}

// Reads the root as a narrow directory and returns the raw entry, so the walker must be in one of
// the two-level forms.
u32 gmmuTwoLevelPde(const GmmuWalker* walker, u64 linear) { return table32(rootTable(walker))[(linear >> 22) & 0x3FF]; }

u64 gmmuTwoLevelPteAddress(const GmmuWalker* walker, u64 linear) {
    const u32 pde = gmmuTwoLevelPde(walker, linear);
    // There is no page entry to point at when the directory entry is missing or maps 4 MB itself;
    // both give 0.
    if ((pde & kPtePresent) == 0 || isLargeAt(walker, 1, pde)) return 0;
    return (pde & kFrame4K) + ((linear >> 12) & 0x3FF) * 4;
}

u32 gmmuTwoLevelPte(const GmmuWalker* walker, u64 linear) {
    const u64 at = gmmuTwoLevelPteAddress(walker, linear);
    // 0 can mean no table, a 4 MB page or an empty entry; gmmuTwoLevelPde tells these apart.
    return at != 0 ? table32(at)[0] : 0;
}
