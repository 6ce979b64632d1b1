// Walkers and builders of x86 page-table structures in the processor's four
// formats: two-level 32-bit paging with 4 KB pages, the same with 4 MB pages
// (CR4.PSE), PAE paging with 2 MB pages, and 4-level paging with 1 GB pages.
// The emulator translates through the guest's own tables (read and updated
// through the OS's checked guest memory, accessed and dirty bits by locked
// operations); the builders make and convert tables the hypervisor supplies
// for a guest, in pages of the VM's pool.
#pragma once

#include "kernel/kit/page_pool.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"

// Entry bits.
constexpr u64 kPtePresent = 1u << 0;
constexpr u64 kPteWritable = 1u << 1;
constexpr u64 kPteUser = 1u << 2;
constexpr u64 kPtePwt = 1u << 3;
constexpr u64 kPtePcd = 1u << 4;
constexpr u64 kPteAccessed = 1u << 5;
constexpr u64 kPteDirty = 1u << 6;
constexpr u64 kPteLarge = 1u << 7;
constexpr u64 kPteGlobal = 1u << 8;
constexpr u64 kPteTagShift = 9;
constexpr u64 kPteTagMask = 7u << kPteTagShift;
// A frame address of a PAE or 4-level entry must lie below 4 GB.
constexpr u64 kPteHighFrame = 0x0000FFFF00000000ull;

constexpr u32 kCr4Pse = 1u << 4;
constexpr u32 kCr4Pae = 1u << 5;

// Where a structure's tables live. Guest tables are reached through the
// OS's checked memory; hypervisor-built tables are pool pages in the
// hypervisor's identity-mapped space.
class GmmuTables {
public:
    virtual ~GmmuTables() = default;
    // 0, or the error of a refused address.
    virtual u32 read(u64 physical, void* out, u32 size) = 0;
    virtual u32 write(u64 physical, const void* in, u32 size) = 0;
    // Sets bits in the dword at physical (4-byte aligned) by a locked
    // operation; *now receives the dword after the update.
    virtual u32 setBits32(u64 physical, u32 bits, u32* now) = 0;
};

class GmmuGuestTables : public GmmuTables {
public:
    explicit GmmuGuestTables(const GuestMemory* memory) : memory_(memory) {}
    u32 read(u64 physical, void* out, u32 size) override;
    u32 write(u64 physical, const void* in, u32 size) override;
    u32 setBits32(u64 physical, u32 bits, u32* now) override;

private:
    const GuestMemory* memory_;
};

// Pool pages: the physical address is the pointer.
class GmmuPoolTables : public GmmuTables {
public:
    u32 read(u64 physical, void* out, u32 size) override;
    u32 write(u64 physical, const void* in, u32 size) override;
    u32 setBits32(u64 physical, u32 bits, u32* now) override;
};

// The translation of one access (filled by gmmuWalk and the emulator's
// translation).
struct EmuAccess {
    u64 linear;
    u32 length;
    u64 physical;
    u64 pageEnd;  // physical address of the page's last byte
    u8 present;
    u8 writable;  // AND of the R/W bits
    u8 user;      // AND of the U/S bits
    u8 crossesPage;
    u64 mappingEntry;  // physical address of the entry that maps the page
    u8 mappingWide;    // that entry has 8 bytes
};

enum GmmuWalkResult : u32 {
    kGmmuOk = 0,
    kGmmuNotPresent = 1,
    kGmmuReserved = 2,  // a frame above 4 GB or a malformed entry
    kGmmuRefused = 3,   // a table outside the memory the walk may read
};

struct GmmuOps;

struct GmmuWalker {
    u64 root;   // CR3
    u32 flags;  // CR4 image: PSE, PAE
    u8 longMode;
    const GmmuOps* ops;
};

enum GmmuFormat : u32 { kGmmuTwoLevel4K = 0, kGmmuTwoLevel4M = 1, kGmmuPae = 2, kGmmuFourLevel = 3 };

struct GmmuOps {
    GmmuFormat format;
};

void gmmuWalkerInit(GmmuWalker* walker, u64 root, u32 flags, bool longMode);
// The operation set of the format root, flags and longMode give.
void gmmuWalkerSelectOps(GmmuWalker* walker);
inline GmmuFormat gmmuFormat(const GmmuWalker* walker) { return walker->ops->format; }

// Translates access->linear. With updateAccessed the accessed bits of the
// entries used are set (locked); dirty bits are the caller's
// (gmmuSetDirty), after its checks.
GmmuWalkResult gmmuWalk(const GmmuWalker* walker, GmmuTables* tables, EmuAccess* access, bool updateAccessed);
u32 gmmuSetDirty(GmmuTables* tables, const EmuAccess* access);

// ---- Builders over pool pages ------------------------------------------------------------

// A fresh root for the format: a cleared page from the pool.
u32 gmmuCreateRoot(GmmuWalker* walker, PagePool* pool, u32 flags, bool longMode);
// Maps every 4 KB page of [linear, linear + length) to consecutive pages
// from physical, with the attribute word's P, R/W, U/S, PWT, PCD and tag;
// missing tables come cleared from the pool. 0 or an error.
u32 gmmuMapRange(GmmuWalker* walker, u64 linear, u64 physical, u64 length, PagePool* pool, u32 attributes);
// One large page (4 MB in the 4 MB form, 2 MB in PAE and 4-level).
u32 gmmuMapLarge(GmmuWalker* walker, u64 linear, u64 physical, PagePool* pool, u32 attributes);
// Format changes, keeping the root page and every mapping with its
// attributes. 0, or an error (the two-level 4 KB form cannot become
// 4-level directly).
u32 gmmuWalkerToTwoLevel(GmmuWalker* walker, PagePool* pool);
u32 gmmuWalkerToPae(GmmuWalker* walker, PagePool* pool);
u32 gmmuWalkerToFourLevel(GmmuWalker* walker, PagePool* pool);
// Every table page below the root back to the pool; the root page too.
void gmmuDestroyTables(GmmuWalker* walker, PagePool* pool);
// Clears every leaf entry with that owner tag and returns the tables that
// became empty; the number of pages returned.
u32 gmmuRemoveTagged(GmmuWalker* walker, u32 tag, PagePool* pool);

// ---- Page-level builders over pool pages ---------------------------------------------------
//
// Every builder below splits a large page that lies in the way into tables
// carrying the same attributes, so that a change to one page never touches
// its neighbours.

// Maps the 4 KB page at linear to the same physical address. 0 or an error;
// on an error the caller maps it with gmmuMapRange.
u32 gmmuMapPage(GmmuWalker* walker, u64 linear, u32 attributes, PagePool* pool);
// PAE and 4-level forms. One 4 KB page; an attribute word without P
// removes the mapping and creates no table.
u32 gmmuSetMapping4K(GmmuWalker* walker, u64 linear, u64 physical, u32 attributes, PagePool* pool);
// One 2 MB page at 2 MB-aligned addresses; without P the region's mapping
// (its table included) goes.
u32 gmmuSetMapping2M(GmmuWalker* walker, u64 linear, u64 physical, u32 attributes, PagePool* pool);
// The large page that maps linear becomes a table of smaller pages with the
// same attributes (4 MB or 2 MB into 4 KB, 1 GB into 2 MB). 0 also when
// nothing large maps it.
u32 gmmuSplitLarge(GmmuWalker* walker, u64 linear, PagePool* pool);
// A range: an unaligned head in 4 KB pages, a 2 MB-aligned middle in 2 MB
// pages when linear and physical share their 2 MB offset, a 4 KB tail.
u32 gmmuSetMapping(GmmuWalker* walker, u64 linear, u64 physical, u64 length, u32 attributes, PagePool* pool);
// Removes the mapping of every 4 KB page of the range (two-level: the
// leaf entries; the tables stay).
u32 gmmuUnmapRange(GmmuWalker* walker, u64 linear, u64 length, PagePool* pool);
// Sets the R/W bit of the leaf that maps linear; *previous receives its
// former value. 0, or an error when nothing maps linear.
u32 gmmuSetWritable(GmmuWalker* walker, u64 linear, bool writable, PagePool* pool, bool* previous);

struct GmmuEntryCounts {
    u32 tables;      // table pages below the root
    u32 largePages;  // 2 MB and 1 GB leaves
    u32 pages4M;     // 4 MB leaves
    u32 pages4K;
};
void gmmuCountEntries(const GmmuWalker* walker, GmmuEntryCounts* counts);

// An address at or above start that no entry maps (the start of a free
// 4 MB region first in the two-level forms). 0, or an error when none is
// left (or start lies at or above 512 GB in the wide forms).
u32 gmmuWalkerFindUnmapped(const GmmuWalker* walker, u64 start, u64* found);

// Two-level look-ups: the directory entry of linear, its table entry (0 when
// the directory entry is absent or a 4 MB page), and the table entry's
// address (0 likewise).
u32 gmmuTwoLevelPde(const GmmuWalker* walker, u64 linear);
u32 gmmuTwoLevelPte(const GmmuWalker* walker, u64 linear);
u64 gmmuTwoLevelPteAddress(const GmmuWalker* walker, u64 linear);
