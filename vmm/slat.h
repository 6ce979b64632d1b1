// Second-level page tables: the EPT (Intel, Centaur), the nested page table
// (AMD) and the AMD-Vi I/O page table (the EPT format doubles as the VT-d
// second-level format). The builders derive one tree from the working
// memory map for an OS or for the helper machine; the walks translate
// guest-physical addresses.
//
// Table pages come from the OS's table pool (services/page_pool.h). While a
// tree is built or released the pool's block is mapped; a table page is then
// reached at its physical address plus (block - physical address of the
// block). A table object without a mapped pool (block or length 0) reaches
// tables at their physical addresses and cannot take or give pages.
#pragma once

#include "kernel/types.h"

struct MemRange;
struct OsRecord;

// ---- Geometry ------------------------------------------------------------------

constexpr u64 kSlatGigabyte = 0x40000000;
constexpr u32 kSlatEntries = 512;
// Four levels of 9 index bits above the 12 offset bits.
constexpr u64 kSlatGuestSpaceEnd = 1ull << 48;
// Entry address fields: bits 12 to 51.
constexpr u64 kSlatHostSpaceEnd = 1ull << 52;
constexpr u64 kSlatAddressMask = 0x000FFFFFFFFFF000ull;
constexpr u64 kSlatAddress2MMask = 0x000FFFFFFFE00000ull;
constexpr u64 kSlatAddress1GMask = 0x000FFFFFC0000000ull;
// Frames as the translation walks read them: bits up to 47.
constexpr u64 kSlatFrame1GMask = 0x0000FFFFC0000000ull;
constexpr u64 kSlatFrame2MMask = 0x0000FFFFFFE00000ull;
constexpr u64 kSlatFrame4KMask = 0x0000FFFFFFFFF000ull;

// All ones: the tree does not map the address.
constexpr u64 kSlatNoTranslation = ~0ull;

// ---- Memory-type codes passed to map -------------------------------------------

constexpr u8 kSlatMemUncached = 0;
constexpr u8 kSlatMemMtrr = 3;  // the type the MTRRs give for the host address
constexpr u8 kSlatMemWriteBack = 6;

// ---- EPT -------------------------------------------------------------------------

constexpr u64 kEptRead = 1ull << 0;
constexpr u64 kEptWrite = 1ull << 1;
constexpr u64 kEptExecute = 1ull << 2;
constexpr u64 kEptPermissions = kEptRead | kEptWrite | kEptExecute;
constexpr u32 kEptMemTypeShift = 3;
constexpr u64 kEptMemTypeMask = 7ull << kEptMemTypeShift;
constexpr u64 kEptIgnorePat = 1ull << 6;
constexpr u64 kEptLargePage = 1ull << 7;
// Split entries keep the old leaf's permissions and memory type.
constexpr u64 kEptSplitKeep = kEptPermissions | kEptMemTypeMask;
// Entries that point to a table.
constexpr u64 kEptTableFlags = kEptPermissions;

// EPT pointer: bits 2:0 structure memory type, bits 5:3 walk length - 1.
constexpr u64 kEptPointerMemTypeMask = 7;
constexpr u32 kEptPointerWalkShift = 3;
constexpr u64 kEptPointerWalkMask = 7ull << kEptPointerWalkShift;
constexpr u64 kEptPointerWalk4 = 3ull << kEptPointerWalkShift;
constexpr u64 kEptPointerFlagsMask = 0xFFF;
// Write-back structures, four levels, no PML4 yet.
constexpr u64 kEptPointerEmpty = kEptPointerWalk4 | kSlatMemWriteBack;
static_assert(kEptPointerEmpty == 0x1E, "an empty EPT pointer is 0x1E");

// ---- NPT (long-mode page entries, memory/paging.h names the bits) ----------------

// Entries that point to a table: present, writable, user.
constexpr u64 kNptTableFlags = 7;
constexpr u64 kNptNoExecute = 1ull << 63;
constexpr u32 kNptPatIndexNone = 7;

// ---- AMD-Vi I/O page tables ----------------------------------------------------------

constexpr u64 kAmdViPresent = 1ull << 0;
constexpr u32 kAmdViNextLevelShift = 9;
constexpr u64 kAmdViNextLevelMask = 7ull << kAmdViNextLevelShift;
constexpr u64 kAmdViRead = 1ull << 61;
constexpr u64 kAmdViWrite = 1ull << 62;
// The device-table entry enters the tree at level 4 (mode 4).
constexpr u32 kAmdViRootLevel = 4;

// ---- Range types the builders treat apart -------------------------------------------

constexpr u32 kSlatTypeNoOwnerLast = 255;  // 255 and up: not memory of an OS
constexpr u32 kSlatVgaWindow = 0xA0000;
// Identity windows of a BIOS guest under IOMMU protection.
constexpr u64 kSlatBiosDataBase = 0x86000;
constexpr u64 kSlatBiosDataSize = 0x1A000;
constexpr u64 kSlatBiosRomBase = 0xE0000;
constexpr u64 kSlatBiosRomSize = 0x20000;

// ---- Error locations -------------------------------------------------------------------

constexpr u32 kLocSlatEptTake = 0x07120001;
constexpr u32 kLocSlatNptTake = 0x07120002;
constexpr u32 kLocSlatAmdViTake = 0x07120003;
constexpr u32 kLocSlatPoolUnreachable = 0x07120004;

// ---- Table classes -----------------------------------------------------------------------

class SlatTable {
public:
    // Maps [guest, guest + size) to host memory: read, write and execute are
    // 0 or 1, memType a kSlatMem* code.
    virtual void map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8 execute, u8 memType) = 0;
    // What names the tree to the hardware: EPT pointer, nested CR3 or IOMMU root.
    virtual u64 root() const = 0;
    // A tree outlives the object that built it: nothing is released here.
    virtual ~SlatTable() = default;

protected:
    SlatTable() = default;
};

class EptTable final : public SlatTable {
public:
    EptTable(u32 poolBlock, u32 poolLength, u8 large, u64 pointer = kEptPointerEmpty)
        : eptPointer(pointer), block(poolBlock), blockLength(poolLength), largePages(large) {}
    void map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8 execute, u8 memType) override;
    u64 root() const override { return eptPointer; }
    // Clears the 4 KB entry of guest while it maps host and gives back every
    // table that leaves empty (never the root); false when it mapped elsewhere.
    bool unmapPage(u64 guest, u64 host);

    u64 eptPointer;
    u32 block;  // the mapped table pool
    u32 blockLength;
    u8 largePages;      // 1 when 2 MB entries may be used
    u64 pageCount = 0;  // table pages taken (less those given back) through this object
    u8 exhausted = 0;   // 1 once a map found no table page left
};

class NptTable final : public SlatTable {
public:
    // Reads the host's PAT (the default PAT where the MSR cannot be read).
    NptTable(u32 poolBlock, u32 poolLength, u8 large, u64 cr3 = 0);
    void map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8 execute, u8 memType) override;
    u64 root() const override { return nestedCr3; }
    bool unmapPage(u64 guest, u64 host);  // as EptTable's

    u64 nestedCr3;
    u32 block;
    u32 blockLength;
    u8 largePages;
    u64 pageCount = 0;
    u8 exhausted = 0;
    u64 pat;  // byte i is PAT entry i
};

class AmdIommuTable final : public SlatTable {
public:
    AmdIommuTable(u32 poolBlock, u32 poolLength, u64 top = 0)
        : block(poolBlock), blockLength(poolLength), rootTable(top) {}
    // Execute and the memory type do not exist in this format.
    void map(u64 guest, u64 host, u64 size, u8 read, u8 write, u8 execute, u8 memType) override;
    u64 root() const override { return rootTable; }

    u32 block;
    u32 blockLength;
    u64 rootTable;      // the level-4 table, 0 while empty
    u64 pageCount = 0;  // table pages taken for this tree
    u8 exhausted = 0;
};

// ---- Refused reads ---------------------------------------------------------------------------

// A read the OS may not make sees a zero page mapped in its place. A guest
// can touch unowned memory all over its address space, and each new region
// costs table pages: only the last kSlatRefusalSlots refusals that took
// table pages keep them, so refusals hold a bounded part of the pool.
constexpr u32 kSlatRefusalSlots = 8;
struct SlatRefusals {
    u64 page[kSlatRefusalSlots] = {};
    u32 count = 0;
    u32 next = 0;
};
// Records a refused page; the page it displaces, to be unmapped (unmapPage)
// by the caller, or kSlatNoTranslation.
u64 slatRefusalAdd(SlatRefusals* refusals, u64 page);
// Maps the refused page to the zero page, records it and unmaps the page it
// displaces (the tables that leave empty go back). Every refusal is
// recorded, also one that found its tables made: unrecorded, it would keep
// them after the refusal that made them is displaced, and a guest reading
// all over its space would pin the pool page by page. True when a
// displaced page was unmapped: its stale translation must be flushed.
bool nptMapRefused(NptTable* table, SlatRefusals* refusals, u64 page, u64 zero);
bool eptMapRefused(EptTable* table, SlatRefusals* refusals, u64 page, u64 zero);

// ---- Builders -------------------------------------------------------------------------------

// The tree of the OS that the CPU with this local APIC id belongs to: EPT or
// NPT, or with iommu set on AMD the AMD-Vi tree. The root, or 0 when the OS,
// its mode record or its table pool is missing, the vendor is none of Intel,
// AMD and Centaur, or nothing was mapped. capability is unused.
u64 vmBuildGuestPhysMapOs(u8 apicId, u8 largePages, u8 capability, u8 iommu);
// The EPT or NPT tree of the helper machine running on that CPU: identity
// below 4 GB. 0 when its OS record or table pool is missing.
u64 vmBuildGuestPhysMap(u8 apicId, u8 largePages, u8 capability);

// Gives back the EPT or NPT trees the builders made for the CPUs of the OS
// (each CPU slot's slatRoot, 0 afterwards), mapping its pool for the walk.
// A virtualized OS's CPUs fault their own trees in: these trees are made at
// each start, so each stop gives them back.
void vmReleaseGuestPhysMaps(OsRecord* os);

// ---- Walks and release ------------------------------------------------------------------------

// Host-physical address of a guest-physical one, or kSlatNoTranslation. Each
// level's table is mapped on cpuId for the read; a failed mapping stops the CPU.
u64 eptTranslate(u64 eptPointer, u64 address, u32 cpuId);
u64 nptTranslate(u64 nestedCr3, u64 address, u32 cpuId);
// The same for an AMD-Vi tree entered at level 4.
u64 amdViTranslate(u64 root, u64 address, u32 cpuId);

// Gives every table page of the tree back to the pool and sets the root to 0;
// an empty tree is left alone.
//
// A map that finds no table page left sets the table's exhausted flag and
// leaves the entry as it was: the builders then give back what they built
// and answer 0, and a fault handler stops only the OS.
void eptRelease(EptTable* table);
void nptRelease(NptTable* table);
void amdViRelease(AmdIommuTable* table);

// ---- Rules ------------------------------------------------------------------------------------

// Whether the OS with boot-CPU APIC id apicId may reach the range, by the
// first of its count access entries with that id; the permissions (0 or 1)
// when it may.
bool slatRangeAccess(const MemRange* range, u32 count, u8 apicId, u8* read, u8* write, u8* execute);
// The memory-type code for a range of that type code at base.
u8 slatMemTypeCode(u32 type, u64 base);
