// The hypervisor's address space on the simulated machine: tables built in
// simulated physical memory, windows, identity mappings, guest tables and
// table pools.
#include "memory/paging.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/units.h"
#include "memory/guest_start_tables.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/memory/paging_hooks.h"

namespace {

constexpr u64 k2M = 0x200000;
// Tests OR this with the physical address and compare the whole entry, so a stray user or cache
// bit fails them as surely as a wrong address.
constexpr u64 kLargeLeaf = kPtePresent | kPteWritable | kPteLargePage;
// The PAT bit sits at another position in a 2 MB entry than in a 4 KB one, where the large-page
// flag would be, so this mask must not be used on page-table entries.
constexpr u64 kCacheMaskLarge = kPtePwt | kPtePcd | kPtePatLarge;
// A slot is 2 MB of the 32-bit space, one directory entry. The last slot starts at 0xFFE00000, and
// the window search begins there.
constexpr u32 kTopSlot = kMemSlotCount - 1;
constexpr u64 kApicBase = 0xFEE00000;

// Packs four characters the way a CPUID register returns them. It reads exactly four bytes with no
// check for a terminator, so the text must have that many left.
u32 word(const char* text) {
    u32 w = 0;
    std::memcpy(&w, text, 4);
    return w;
}

// CPUID leaf 0 spreads the vendor over EBX, EDX, ECX, while CpuidRegs is filled in the order EAX,
// EBX, ECX, EDX; hence characters 8 to 11 come before 4 to 7. Detection runs again here so that
// later calls see the new feature bits. A failed ASSERT leaves just this helper, not the calling
// test.
void cpuWith(const char* vendor, u32 edx1) {
    sim().setCpuid(0, 0, CpuidRegs{1, word(vendor), word(vendor + 8), word(vendor + 4)});
    sim().setCpuid(1, 0, CpuidRegs{0x000906EA, 0, 0, edx1});
    ASSERT_EQ(cpuDetect(), 0u);
}

// Splits the slot into a directory and an index in it: slot 2047 is PDPT entry 3, index 511. The
// PDPT pointer is used unchecked, so the tables must have been built first.
u64 pdeOf(u32 slot) {
    const MemPdpt* p = memGetPdpt();
    return hwPhysRead64((p->entry[slot / kMemTableEntries] & kPteAddressSmall) + (slot % kMemTableEntries) * 8);
}
// Valid below 2 MB. The page number is not masked to the table's 512 entries, so a higher address
// would read beyond the table that slot 0 points to.
u64 pteOf(u64 address) { return hwPhysRead64((pdeOf(0) & kPteAddressSmall) + (address >> 12) * 8); }
// For example 0xFEE00000 gives slot 0x7F7. Addresses from 4 GB up give numbers past the last slot.
u32 slotOf(u64 address) { return static_cast<u32>(address >> 21); }

ErrRecord lastError() {
    ErrRecord r{};
    errCopyLast(&r);
    return r;
}

u64 apicBase() { return kApicBase; }
// Both hook tables have static lifetime, so the pointers handed out by SetUp and setUp stay good
// through TearDown.
const MemPagingHooks kPlatform = simPlatformPagingHooks(apicBase);
const MemCpuHooks kCpu = simCpuPagingHooks();

// Working map (gaps are free RAM): low firmware, the image at 16-20 MB, a
// shared area, ACPI tables, the PCI hole, a hypervisor range above 4 GB.
class Paging : public MemTest {
protected:
    // Runs before each test and leaves the tables unbuilt, so a test can still change the
    // processor, the maps or the hooks before it calls setUp, which differs from this name just by
    // case.
    void SetUp() override {
        MemTest::SetUp();
        memPagingReset();
        memSetCpuHooks(&kCpu);
        cpuWith("GenuineIntel", kCpuid1EdxTsc | kCpuid1EdxPae | kCpuid1EdxPse);
        // The ACPI ranges start at 0x7FF00000, in the upper half of a 2 MB slot, so the entry that
        // maps them begins at 0x7FE00000. RAM ends at 6 GB, the figure the pool size test relies
        // on.
        memSetBootMap(makeList({{0, 0x9FC00, 1},
                                {0x100000, 0x7FE00000, 1},
                                {0x7FF00000, 0x10000, kBootMemAcpiReclaimable},
                                {0x7FF10000, 0xF0000, kBootMemAcpiNvs},
                                {k4GiB, 0x80000000, 1}}));
        // The second firmware range ends exactly at 1 MB (0x9FC00 + 0x60400). The image ends at
        // 0x1400000, and the space behind it is free, which is where the table pages are expected.
        memSetMap(makeList({{0, 0x400, kMemTypeFirmware},
                            {0x9FC00, 0x60400, kMemTypeFirmware},
                            {0x1000000, 0x400000, kMemTypeHypervisor},
                            {0x3000000, 0x100000, kMemTypeSharedAll},
                            {0x7FF00000, 0x100000, kMemTypeDevice},
                            {0x80000000, 0x80000000, kMemTypeUnlisted},
                            {k4GiB, 0x100000, kMemTypeHypervisor},
                            {0x180000000, kMemTailSize, kMemTypeUnlisted}}));
    }
    // The BIOS flag is global and simUsePlatformPaging sets it, so it is cleared here; otherwise a
    // later test that calls setUp(false) would still run with a BIOS.
    void TearDown() override {
        memPagingReset();
        biosSetPresent(false);
        MemTest::TearDown();
    }

    // The platform hooks go in before the build, because memSetupPaging decides then whether the
    // VGA window and the local APIC get entries.
    void setUp(bool platform = true) {
        if (platform) simUsePlatformPaging(&kPlatform);
        ASSERT_NE(memSetupPaging(), nullptr);
    }
    // Windows differ from the physical address only while paging is active, so tests of slots and
    // translation start from here.
    void setUpAndTurnOn() {
        setUp();
        ASSERT_TRUE(memLoadPdpt());
        ASSERT_TRUE(memPagingActive());
    }
};

// ---- Tables built at start-up ----------------------------------------------------

TEST_F(Paging, SetupBuildsTheTablesInReservedPages) {
    MemPdpt* pdpt = memSetupPaging();
    ASSERT_NE(pdpt, nullptr);
    EXPECT_EQ(memSetupPaging(), pdpt);  // once
    EXPECT_EQ(memGetPdpt(), pdpt);
    EXPECT_EQ(pdpt->pml4, 0u);

    // Four directories and the first 2 MB's table, bottom-up behind the image.
    std::vector<u64> tables;
    // Picks out the pages the build reserved. The test needs them in ascending order with one
    // range per page, since it matches them to the PDPT entries by position.
    for (const Range& r : takenOf(memGetMap()))
        if (r.type == kMemTypePrivate) tables.push_back(r.base);
    ASSERT_EQ(tables.size(), 5u);
    for (u32 i = 0; i < kMemPdptEntries; ++i) {
        SCOPED_TRACE(i);
        // PAE PDPT entries: present only, the writable bit is reserved there.
        EXPECT_EQ(pdpt->entry[i] & ~kPteAddressSmall, kPtePresent);
        EXPECT_EQ(pdpt->entry[i] & kPteAddressSmall, tables[i]);
    }
    // The image occupies 0x1000000 to 0x13FFFFF, so the first free page behind it is 0x1400000.
    EXPECT_EQ(tables[0], 0x1400000u);
    EXPECT_EQ(pdeOf(0), tables[4] | kPtePresent | kPteWritable);  // a table, no PS
}

TEST_F(Paging, SetupMapsWhatTheHypervisorTouches) {
    setUp();
    struct Case {
        const char* what;
        u64 address;
        u64 cache;  // expected PWT/PCD/PAT bits
    } mapped[] = {
        {"image start (16 MB)", 0x1000000, 0},
        {"image, second page", 0x1200000, 0},
        {"page tables", 0x1400000, 0},
        {"shared area", 0x3000000, 0},
        {"ACPI reclaimable and NVS", 0x7FE00000, 0},
        {"local APIC, uncached", kApicBase, kPtePwt | kPtePcd},
    };
    for (const Case& c : mapped) {
        SCOPED_TRACE(c.what);
        // The address is cut to its 2 MB base because one entry covers the whole slot, whatever
        // part of it the hypervisor needs.
        EXPECT_EQ(pdeOf(slotOf(c.address)), (c.address & kPteAddressLarge) | kLargeLeaf | c.cache);
    }
    // The VGA window in 4 KB pages of the first 2 MB; nothing else down there.
    EXPECT_EQ(pteOf(0xA0000), 0xA0000u | kPtePresent | kPteWritable);
    // The last page of the VGA window, which ends at 0xBFFFF; the entry after it must already be
    // empty.
    EXPECT_EQ(pteOf(0xBF000), 0xBF000u | kPtePresent | kPteWritable);
    EXPECT_EQ(pteOf(0xC0000), 0u);
    EXPECT_EQ(pteOf(0), 0u);
    // Free RAM and the hole are window space.
    EXPECT_EQ(pdeOf(slotOf(0x2000000)), 0u);
    EXPECT_EQ(pdeOf(kTopSlot), 0u);
}

TEST_F(Paging, SetupWithoutBiosOrApicLeavesThemOut) {
    setUp(false);
    EXPECT_EQ(pteOf(0xA0000), 0u);
    EXPECT_EQ(pdeOf(slotOf(kApicBase)), 0u);
}

TEST_F(Paging, SetupRefusesWithoutPaeOrTablePages) {
    // The PAE bit is missing here, so the refusal comes before there is any PDPT to return.
    cpuWith("GenuineIntel", kCpuid1EdxTsc);
    EXPECT_EQ(memSetupPaging(), nullptr);
    EXPECT_EQ(memGetPdpt(), nullptr);

    cpuWith("GenuineIntel", kCpuid1EdxTsc | kCpuid1EdxPae);
    // No RAM between 16 MB and 4 GB: nothing reserved, nothing left behind.
    memReset();
    // The hypervisor range fills everything below 16 MB and the rest is unlisted, so no page can
    // be found for a table. A page kept from a half-finished build would show up as a second taken
    // range.
    memSetMap(makeList({{0, 0x1000000, kMemTypeHypervisor}, {0x1000000, kMemTailSize, kMemTypeUnlisted}}));
    EXPECT_EQ(memSetupPaging(), nullptr);
    EXPECT_EQ(takenOf(memGetMap()).size(), 1u);
}

// Without the CPU's entries the paging is that of a build without CPU
// identification: no PAE, so no tables, no paging on, no large pool pages.
TEST_F(Paging, WithoutCpuHooksNothingIsBuiltOrTurnedOn) {
    // This processor reports PAE and PSE, and the pool size test gets large pages with the same
    // vendor once the hooks are in. The missing hooks are therefore the sole reason for each
    // refusal below.
    cpuWith("AuthenticAMD", kCpuid1EdxTsc | kCpuid1EdxPae | kCpuid1EdxPse);
    memSetCpuHooks(nullptr);
    simUsePlatformPaging(&kPlatform);
    EXPECT_EQ(memSetupPaging(), nullptr);
    for (const Range& r : takenOf(memGetMap())) EXPECT_NE(r.type, kMemTypePrivate);  // no table pages
    EXPECT_FALSE(memLoadPdpt());
    EXPECT_EQ(sim().cr[0] & kCr0Pg, 0u);
    EXPECT_FALSE(memComputeIdentityPoolSize()->cpuLargePages);
    // With no way to turn paging on, the call halts the simulated machine instead of returning,
    // and CR4 is left without PSE.
    EXPECT_THROW(memEnablePagingOrStop(0x50000), SimHalted);
    EXPECT_EQ(sim().cr[4] & kCr4Pse, 0u);
}

TEST_F(Paging, LoadTurnsOnPaeWithThePdpt) {
    setUp();
    EXPECT_FALSE(memPagingActive());
    ASSERT_TRUE(memLoadPdpt());
    // In PAE mode CR3 holds the physical address of the PDPT itself, so the pointer from
    // memGetPdpt must equal the register value.
    EXPECT_EQ(sim().cr[3], static_cast<u32>(reinterpret_cast<uintptr_t>(memGetPdpt())));
    EXPECT_NE(sim().cr[4] & kCr4Pae, 0u);
    // Comparing against the whole mask requires every bit of it to be set; a test for nonzero
    // would pass with just one.
    EXPECT_EQ(sim().cr[0] & kCr0PagingOn, kCr0PagingOn);
    EXPECT_TRUE(memPagingActive());
    EXPECT_TRUE(memIsPagingEnabled());
    EXPECT_TRUE(memIsPagingOn());

    // Paging on with someone else's tables is not the hypervisor's paging.
    sim().cr[3] = 0x9000;
    EXPECT_FALSE(memIsPagingEnabled());
    EXPECT_TRUE(memIsPagingOn());
}

TEST_F(Paging, EnableWithAGuestDirectoryUsesPseOrStops) {
    memEnablePagingOrStop(0x50000);
    EXPECT_EQ(sim().cr[3], 0x50000u | kCr3Pwt);
    EXPECT_NE(sim().cr[4] & kCr4Pse, 0u);
    // A guest directory has 32-bit entries in two levels. With PAE on, the processor would read
    // the same memory as 64-bit entries.
    EXPECT_EQ(sim().cr[4] & kCr4Pae, 0u);

    cpuWith("GenuineIntel", kCpuid1EdxTsc | kCpuid1EdxPae);
    // PAE alone does not help here: without the PSE bit the call halts.
    EXPECT_THROW(memEnablePagingOrStop(0x50000), SimHalted);
}

TEST_F(Paging, LongModePml4SharesTheDirectories) {
    // Despite its name the call returns the address of a PML4, or 0 while there is no PDPT whose
    // directories it could use.
    EXPECT_EQ(memCreatePdpt(), 0u);  // no PDPT yet
    setUp();
    u32 pml4 = memCreatePdpt();
    ASSERT_NE(pml4, 0u);
    EXPECT_EQ(memCreatePdpt(), pml4);
    EXPECT_EQ(memGetPdpt()->pml4, pml4);
    u64 top = hwPhysRead64(pml4);
    EXPECT_EQ(top & ~kPteAddressSmall, kPtePresent | kPteWritable);
    // The long-mode PDPT points to the same directories as the PAE one, so a window written
    // through either is seen by both. Its entries add the writable bit, which the PAE entries must
    // leave clear.
    for (u32 i = 0; i < kMemPdptEntries; ++i)
        EXPECT_EQ(hwPhysRead64((top & kPteAddressSmall) + i * 8), memGetPdpt()->entry[i] | kPteWritable);
    // The fifth entry is empty: long mode gets the same 4 GB as PAE mode and nothing above.
    EXPECT_EQ(hwPhysRead64((top & kPteAddressSmall) + 4 * 8), 0u);
    EXPECT_EQ(hwPhysRead64(pml4 + 8), 0u);

    // In long mode CR3 holds the PML4 (with a PCID in its low bits).
    sim().cr[0] |= kCr0Pg;
    sim().cr[3] = pml4 | 1;
    EXPECT_TRUE(memPagingActive());
}

// ---- Entries and translation ---------------------------------------------------

TEST_F(Paging, CacheTypeGoesToPwtPcdAndPat) {
    setUp();
    // The cache type is a three-bit number: bit 0 becomes PWT, bit 1 PCD and bit 2 PAT. Type 5,
    // for instance, sets PWT and PAT in the entries for 0x40A00000 and 0x105000.
    for (u8 type = 0; type <= kMemCacheTypeLast; ++type) {
        SCOPED_TRACE(static_cast<int>(type));
        u64 large = 0x40000000 + type * k2M;
        u64 small = 0x100000 + type * 0x1000;
        // In spite of its name the call writes a 2 MB entry for an address above the first 2 MB.
        ASSERT_TRUE(memMapIdentitySmall(large, 0x1000, type));
        ASSERT_TRUE(memMapIdentitySmall(small, 0x1000, type));
        u64 pwt = (type & 1) != 0 ? kPtePwt : 0;
        u64 pcd = (type & 2) != 0 ? kPtePcd : 0;
        EXPECT_EQ(pdeOf(slotOf(large)), large | kLargeLeaf | pwt | pcd | ((type & 4) != 0 ? kPtePatLarge : 0));
        EXPECT_EQ(pteOf(small), small | kPtePresent | kPteWritable | pwt | pcd | ((type & 4) != 0 ? kPtePatSmall : 0));
    }
    // Type 8 does not fit the three bits and must be refused, not cut down to type 0.
    EXPECT_FALSE(memMapIdentitySmall(0x60000000, 0x1000, 8));
}

TEST_F(Paging, IdentityMappingsKeepAnExplicitCacheType) {
    setUp();
    // Device registers inside a page that is mapped again for ordinary memory stay uncached.
    ASSERT_TRUE(memMapIdentityUncached(0x50000000, 0x1000));
    // This address shares the 2 MB slot of 0x50000000, so both requests meet in one entry. A
    // default request that overwrote it would make the device registers cacheable.
    ASSERT_TRUE(memMapIdentity(0x50100000, 0x1000));
    EXPECT_EQ(pdeOf(slotOf(0x50000000)) & kCacheMaskLarge, kPtePwt | kPtePcd);
    // An explicit type changes it.
    ASSERT_TRUE(memMapIdentitySmall(0x50000000, 0x1000, 1));
    EXPECT_EQ(pdeOf(slotOf(0x50000000)) & kCacheMaskLarge, kPtePwt);
}

TEST_F(Paging, IdentityMapsSmallPagesBelow2MAndLargeAbove) {
    setUp();
    // The start is rounded down to its 4 KB page, and the end at 0x600800 reaches 2 KB into the
    // slot at 0x600000, which is therefore mapped whole.
    ASSERT_TRUE(memMapIdentity(0x1FF800, 0x401000));  // 0x1FF000 .. 0x600800
    EXPECT_EQ(pteOf(0x1FE000), 0u);
    EXPECT_EQ(pteOf(0x1FF000), 0x1FF000u | kPtePresent | kPteWritable);
    for (u64 a : {0x200000ull, 0x400000ull, 0x600000ull}) EXPECT_EQ(pdeOf(slotOf(a)), a | kLargeLeaf);
    EXPECT_EQ(pdeOf(slotOf(0x800000)), 0u);

    // An empty range succeeds without mapping anything.
    EXPECT_TRUE(memMapIdentity(0x9000000, 0));
    EXPECT_FALSE(memMapIdentity(0xFFFFF000, 0x2000));  // past 4 GB
    EXPECT_FALSE(memMapIdentity(k4GiB, 0x1000));
}

TEST_F(Paging, IdentityRefusesAnEntryOfAnotherAddressAndWritesNothing) {
    setUpAndTurnOn();
    u32 window = memMapPhys(0x200000000, 0x1000, 0);
    ASSERT_EQ(window, 0xFFE00000u);
    // 0xFFC00000 is free, 0xFFE00000 holds the window: all or nothing.
    EXPECT_FALSE(memMapIdentity(0xFFC00000, 0x400000));
    // The range ends exactly at 4 GB, so the limit is not what refuses it; the window in its
    // second slot is. Writing entry by entry without checking first would have left this slot
    // filled.
    EXPECT_EQ(pdeOf(kTopSlot - 1), 0u);
    EXPECT_EQ(pdeOf(kTopSlot), 0x200000000u | kLargeLeaf);
}

// ---- The real-mode mapping -------------------------------------------------------

TEST_F(Paging, RealModeMappingOpensTheFirstMegabyteToV86CodeAndPutsItBack) {
    setUpAndTurnOn();
    // Mapped before the opening so that one page already has a cache type of its own, which
    // opening and closing must both preserve.
    ASSERT_TRUE(memMapIdentitySmall(0x7000, 0x1000, kMemCacheUncached));
    const u64 directory = pdeOf(0);
    // Keeps all 256 entries of the first megabyte for comparison after the last close.
    std::vector<u64> before;
    for (u64 a = 0; a < kMemRealModeEnd; a += 0x1000) before.push_back(pteOf(a));
    const u64 userPage = kPtePresent | kPteWritable | kPteUser;

    memOpenRealModeMapping();
    memOpenRealModeMapping();  // nested: the inner close keeps it open
    memCloseRealModeMapping();
    // Virtual-8086 code runs at privilege 3, so the user bit is needed in the directory entry as
    // well as in each page entry.
    EXPECT_EQ(pdeOf(0), directory | kPteUser);
    struct Case {
        const char* what;
        u64 address;
        u64 cache;
    } open[] = {
        {"vector table", 0, 0},       {"an uncached page keeps its type", 0x7000, kPtePwt | kPtePcd},
        {"call buffers", 0x20000, 0}, {"VGA window", 0xA0000, 0},
        {"BIOS", 0xFF000, 0},
    };
    for (const Case& c : open) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pteOf(c.address), c.address | userPage | c.cache);
        EXPECT_EQ(memVirtToPhys(static_cast<u32>(c.address)), c.address);
    }
    EXPECT_EQ(pteOf(kMemRealModeEnd), 0u);  // the first megabyte only
    // A mapping made while it is open is not taken back by the close.
    ASSERT_TRUE(memMapIdentity(0x50000, 0x1000));

    memCloseRealModeMapping();
    EXPECT_EQ(pdeOf(0), directory);
    // The page mapped while open stays present and writable, but it loses the user bit along with
    // the rest.
    EXPECT_EQ(pteOf(0x50000), 0x50000u | kPtePresent | kPteWritable);
    // Index 0x50 is page 0x50000, the one entry that may differ from the saved state.
    before[0x50] = pteOf(0x50000);
    for (u64 a = 0; a < kMemRealModeEnd; a += 0x1000) EXPECT_EQ(pteOf(a), before[a >> 12]) << std::hex << a;
    EXPECT_EQ(memVirtToPhys(0u), kMemUnmapped);
    // The nesting count must not drop below zero here, or a later open would be out of step with
    // its close.
    memCloseRealModeMapping();  // an unmatched close changes nothing
    EXPECT_EQ(pdeOf(0), directory);
    EXPECT_EQ(pteOf(0), 0u);
}

TEST_F(Paging, VirtToPhysWalksEveryLevel) {
    setUp();
    // Gives the walk a present 4 KB page right beside an absent one at 0xC2000.
    ASSERT_TRUE(memMapIdentity(0xC1000, 0x1000));
    EXPECT_EQ(memVirtToPhys(0x12345678u), 0x12345678u);  // paging not active: the address itself
    ASSERT_TRUE(memLoadPdpt());

    ASSERT_TRUE(memMapPhysAt(0x40000000, 0x3C0000000ull, kMemCacheDefault, true, false));
    MemPdpt* pdpt = memGetPdpt();
    const u64 saved = pdpt->entry[3];
    // Written by hand to put a 1 GB entry in the walk's way. It covers 0xC0000000 and up, so
    // 0xC1234567 has offset 0x1234567 and translates to 0x241234567.
    pdpt->entry[3] = 0x240000000ull | kPtePresent | kPteLargePage;
    struct Case {
        const char* what;
        u32 virtualAddress;
        u64 physical;
    } cases[] = {
        {"2 MB page", 0x40012345, 0x3C0012345ull},
        {"2 MB identity page", 0x1012345, 0x1012345},
        {"4 KB page", 0xC1234, 0xC1234},
        {"4 KB page not present", 0xC2000, kMemUnmapped},
        {"directory entry not present", 0x20000000, kMemUnmapped},
        {"1 GB entry", 0xC1234567, 0x241234567ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(memVirtToPhys(c.virtualAddress), c.physical);
    }
    // Entry 3 leads to the directory of the top gigabyte, APIC included, so it is put back before
    // anything else uses the tables.
    pdpt->entry[3] = saved;
    EXPECT_TRUE(memIsIdentityMapped(0x1000000, 0x400000));
    EXPECT_TRUE(memIsIdentityMapped(0xC1000, 0x1000));
    // One byte more reaches into 0xC2000, which is not mapped; the check must look at the page of
    // the last byte too.
    EXPECT_FALSE(memIsIdentityMapped(0xC1000, 0x1001));
    // Mapped, but to 0x3C0000000, so it is not an identity mapping.
    EXPECT_FALSE(memIsIdentityMapped(0x40000000, 1));
}

// ---- Windows -------------------------------------------------------------------

TEST_F(Paging, WindowsAreSearchedDownwardFrom4G) {
    setUpAndTurnOn();
    u32 first = memMapPhys(0x123456789ull, 0x100, 3);
    // The low 21 bits of the physical address, 0x56789, carry over into the window, while the
    // entry holds the 2 MB base 0x123400000.
    EXPECT_EQ(first, 0xFFE00000u + 0x56789);
    EXPECT_EQ(pdeOf(kTopSlot), 0x123400000ull | kLargeLeaf);
    EXPECT_EQ(memVirtToPhys(first), 0x123456789ull);

    // A 4 KB range across a 2 MB boundary takes two slots and keeps its offset.
    u32 second = memMapPhys(0x2001FF800ull, 0x1000, 3);
    // The range runs from 0x2001FF800 to 0x2002007FF, so it needs the slots at 0xFFA00000 and
    // 0xFFC00000. Its second slot begins 0x800 bytes in.
    EXPECT_EQ(second, 0xFFA00000u + 0x1FF800);
    EXPECT_EQ(memVirtToPhys(second + 0x800), 0x200200000ull);

    // After unmapping the first, a range of the same size reuses its slot.
    EXPECT_TRUE(memUnmap(first, 0x100, 3));
    EXPECT_EQ(pdeOf(kTopSlot), 0u);
    EXPECT_EQ(memVirtToPhys(first), kMemUnmapped);
    EXPECT_EQ(memMapPhys(0x300000000ull, 0x100, 3), 0xFFE00000u);
    EXPECT_EQ(memMapLock, kLockFree);
}

TEST_F(Paging, WindowsSkipUsedSlots) {
    setUpAndTurnOn();
    ASSERT_TRUE(memMapIdentity(0xFFC00000, 0x1000));
    // Three slots fit between the identity page and the APIC page, seven only below the APIC.
    EXPECT_EQ(memMapPhys(0x500000000ull, 0x500000, 0), 0xFF600000u);
    EXPECT_EQ(pdeOf(slotOf(0xFF600000)), 0x500000000ull | kLargeLeaf);
    EXPECT_EQ(pdeOf(slotOf(0xFFA00000)), 0x500400000ull | kLargeLeaf);
    // 12 MB plus one byte need seven slots. Just three remain free above the APIC page, so the
    // search moves below it and ends at 0xFEDFFFFF.
    EXPECT_EQ(memMapPhys(0x600000000ull, 0xC00001, 0), 0xFE000000u);
    EXPECT_EQ(pdeOf(slotOf(0xFE000000)), 0x600000000ull | kLargeLeaf);
    EXPECT_EQ(pdeOf(slotOf(0xFEC00000)), 0x600C00000ull | kLargeLeaf);
}

TEST_F(Paging, WindowLimitsAndThe48BitSpace) {
    setUpAndTurnOn();
    const u64 end = kMemPhysicalSpaceEnd;
    EXPECT_NE(memMapPhys(end - 0x1000, 0x1000, 0), 0u);  // ends exactly at 2^48
    errReset();
    EXPECT_EQ(memMapPhys(end - 0x1000, 0x1001, 0), 0u);
    ErrRecord e = lastError();
    EXPECT_EQ(e.code, kErrNotEnoughMemory);
    // The error record carries the request: the upper and lower halves of the physical address,
    // then the size.
    EXPECT_EQ(e.detail[0], 0xFFFFu);
    EXPECT_EQ(e.detail[1], 0xFFFFF000u);
    EXPECT_EQ(e.detail[2], 0x1001u);
    // The end of this range wraps to a small number, which a plain comparison with the limit would
    // accept.
    EXPECT_EQ(memMapPhys(~0ull - 0x10, 0x100, 0), 0u);  // would wrap

    // More than the 32-bit space holds.
    errReset();
    // Rounded up to 2 MB, this size is exactly 2^32 and no longer fits 32 bits. It would also need
    // every slot, while several already hold the image and the tables.
    EXPECT_EQ(memMapPhys(k4GiB, 0xFFFFFFFFu, 0), 0u);
    EXPECT_EQ(lastError().code, kErrNotEnoughMemory);
    EXPECT_EQ(memMapLock, kLockFree);
}

TEST_F(Paging, WindowSpaceRunsOut) {
    setUpAndTurnOn();
    // A window of one byte still uses up a whole slot, and each physical address differs. The
    // limit in the loop ends the test if slots are ever handed out twice.
    u32 count = 0;
    while (memMapPhys(0x400000000ull + count * k2M, 1, 0) != 0) ASSERT_LT(++count, kMemSlotCount);
    EXPECT_GT(count, 2000u);
    EXPECT_EQ(lastError().code, kErrNotEnoughMemory);
    // The lock must also be released on the path that finds no room.
    EXPECT_EQ(memMapLock, kLockFree);
}

TEST_F(Paging, ImageRangeIsRefusedSilently) {
    setUpAndTurnOn();
    struct Case {
        const char* what;
        u64 address;
        u32 size;
        bool mapped;
    } cases[] = {
        {"inside the image", 0x1100000, 0x1000, false},
        {"just below, ending at 16 MB", 0xE00000, 0x200000, true},
        {"below, reaching into it", 0xF00000, 0x200000, false},
        {"last image page", 0x13FF000, 0x1000, false},
        {"right behind the image", 0x1400000, 0x1000, true},
        {"above 4 GB, same low bits", 0x101100000ull, 0x1000, true},
    };
    // The range end is exclusive, so neighbours on either side are mapped. The case above 4 GB
    // equals an image address in its low 32 bits, so the comparison has to use all 64.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errReset();
        u32 va = memMapPhys(c.address, c.size, 0);
        EXPECT_EQ(va != 0, c.mapped);
        // A refused image range records no error, unlike a lack of window space, which leaves
        // kErrNotEnoughMemory.
        EXPECT_EQ(lastError().code, 0u);
        if (va != 0) EXPECT_EQ(memVirtToPhys(va), c.address);
    }
}

TEST_F(Paging, WithPagingOffWindowsAreTheAddressItself) {
    setUp();
    EXPECT_EQ(memMapPhys(0x7FF00000, 0x1000, 0), 0x7FF00000u);
    // Without paging a 32-bit pointer cannot reach this address, so the answer is 0.
    EXPECT_EQ(memMapPhys(k4GiB, 0x1000, 0), 0u);
    EXPECT_EQ(memMapPhys(0xFFFFF000, 0x2000, 0), 0u);  // would wrap to 0
    // Unmapping succeeds without touching the tables, even though they exist and hold an identity
    // entry for this slot.
    EXPECT_TRUE(memUnmap(0x7FF00000, 0x1000, 0));
    EXPECT_EQ(pdeOf(slotOf(0xFEE00000)), kApicBase | kLargeLeaf | kPtePwt | kPtePcd);
}

TEST_F(Paging, UnmapRefusesWhatIsNotAWindow) {
    setUpAndTurnOn();
    struct Case {
        const char* what;
        u32 address;
        u32 size;
    } cases[] = {
        {"first 2 MB", 0x100000, 0x1000},
        {"the image", 0x1000000, 0x1000},
        {"up to 20 MB", 0x1200000, 0x1000},
        {"page tables (identity)", 0x1400000, 0x1000},
        {"ACPI tables (identity)", 0x7FF00000, 0x1000},
        {"an empty slot and the APIC page", 0xFEC00000, 0x400000},
        {"past 4 GB", 0xFFFFF000, 0x2000},
    };
    // The window is in place before the refused calls, and the case past 4 GB starts in its slot,
    // so the checks below show that a refusal clears nothing.
    u32 window = memMapPhys(0x900000000ull, 0x1000, 0);
    ASSERT_EQ(window, 0xFFE00000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(memUnmap(c.address, c.size, 0));
    }
    EXPECT_EQ(memVirtToPhys(0x1400000), 0x1400000u);
    // The APIC case starts at an empty slot and runs into this one, so the entire range has to be
    // checked before an entry is cleared.
    EXPECT_EQ(memVirtToPhys(kApicBase), kApicBase);
    EXPECT_EQ(memVirtToPhys(window), 0x900000000ull);
    EXPECT_TRUE(memUnmap(window, 0x1000, 0));
    EXPECT_EQ(memMapLock, kLockFree);
}

TEST_F(Paging, MapAtRefusesAnotherAddressButTakesNewAttributes) {
    setUpAndTurnOn();
    const u32 va = 0x60000000;
    ASSERT_TRUE(memMapPhysAt(va, 0x280000000ull, kMemCacheDefault, true, false));
    EXPECT_FALSE(memMapPhysAt(va, 0x280200000ull, kMemCacheDefault, true, false));
    EXPECT_EQ(pdeOf(slotOf(va)), 0x280000000ull | kLargeLeaf);
    // The same address again with device attributes, read-only, user.
    ASSERT_TRUE(memMapPhysAtLocked(va, 0x280000000ull, kMemCacheUncached, false, true));
    // Spelled out without kLargeLeaf because a read-only mapping must lack the writable bit.
    EXPECT_EQ(pdeOf(slotOf(va)), 0x280000000ull | kPtePresent | kPteLargePage | kPteUser | kPtePwt | kPtePcd);
    EXPECT_EQ(memMapLock, kLockFree);

    // Slot 0 points to the 4 KB page table; a 2 MB entry there would drop every small mapping
    // below 2 MB.
    EXPECT_FALSE(memMapPhysAt(0, 0, kMemCacheDefault, true, false));               // the 4 KB table's slot
    EXPECT_FALSE(memMapPhysAt(0x60100000, 0x280000000ull, 0, true, false));        // unaligned virtual
    EXPECT_FALSE(memMapPhysAt(0x60200000, 0x280100000ull, 0, true, false));        // unaligned physical
    EXPECT_FALSE(memMapPhysAt(0x60200000, kMemPhysicalSpaceEnd, 0, true, false));  // beyond 48 bits
}

TEST_F(Paging, AHeldMappingLockIsTakenOver) {
    setUpAndTurnOn();
    memMapLock = (0xFF00u << 16) | 7;  // a CPU that stopped while holding it
    // Nothing in the test releases the lock, so a call that simply waited for it would never
    // return.
    EXPECT_EQ(memMapPhys(0x700000000ull, 0x1000, 1), 0xFFE00000u);
    EXPECT_EQ(memMapLock, kLockFree);
}

// ---- Callbacks -----------------------------------------------------------------

u32 guestMapCalls;
bool cpu5IsGuest(u32 cpu) { return cpu == 5; }
// Sets the top bit so that its result cannot be mistaken for a window address, and counts calls to
// show which route was taken.
u32 guestMap(u32, u64 address, u32) {
    ++guestMapCalls;
    return static_cast<u32>(address) | 0x80000000u;
}

TEST_F(Paging, CallbacksUseTheGuestRoutineForSmallRangesOfItsCpus) {
    setUpAndTurnOn();
    guestMapCalls = 0;
    MemPagingHooks guest = kPlatform;
    guest.cpuHasGuestMapping = cpu5IsGuest;
    guest.guestMap = guestMap;
    simUsePlatformPaging(&guest);

    // 0x4000 bytes is the largest range that goes to the guest routine; 0x4001 bytes on the same
    // CPU already get a window.
    EXPECT_EQ(memMapCallback(0x123000, 0x4000, 5), 0x80123000u);
    EXPECT_TRUE(memUnmapCallback(0x80123000u, 0x4000, 5));
    // Unmapping a guest address succeeds without another call to the map routine.
    EXPECT_EQ(guestMapCalls, 1u);
    u32 bigger = memMapCallback(0x900000000ull, 0x4001, 5);
    u32 otherCpu = memMapCallback(0x900000000ull, 0x1000, 4);
    EXPECT_EQ(guestMapCalls, 1u);
    EXPECT_EQ(memVirtToPhys(bigger), 0x900000000ull);
    EXPECT_EQ(memVirtToPhys(otherCpu), 0x900000000ull);
    EXPECT_TRUE(memUnmapCallback(bigger, 0x4001, 5));
    EXPECT_EQ(memVirtToPhys(bigger), kMemUnmapped);
}

TEST_F(Paging, MapAtCallbackMapsASpanAtTheGivenAddress) {
    setUp();
    EXPECT_FALSE(memMapAtCallback(0x70000000, 0x300000000ull, 0x1000, 0));  // paging off
    ASSERT_TRUE(memLoadPdpt());
    // The two addresses agree in their offset within 2 MB, 0x1FF000, as large pages require, and
    // the span crosses into a second slot.
    ASSERT_TRUE(memMapAtCallback(0x701FF000, 0x3001FF000ull, 0x2000, 0));
    EXPECT_EQ(memVirtToPhys(0x701FF000), 0x3001FF000ull);
    EXPECT_EQ(memVirtToPhys(0x70200000), 0x300200000ull);
    EXPECT_FALSE(memMapAtCallback(0x70000000, 0x300001000ull, 0x1000, 0));  // offsets differ
    EXPECT_FALSE(memMapAtCallback(0x70000000, 0x500000000ull, 0x1000, 0));  // taken by another address
    EXPECT_EQ(memMapLock, kLockFree);
}

// ---- Guest tables --------------------------------------------------------------

TEST_F(Paging, GuestIdentityTablesLayout) {
    const u32 area = 0x80000;
    ASSERT_TRUE(memBuildGuestIdentityTables(area, kMemGuestTablesSize));
    auto at = [&](u32 offset) { return hwPhysRead64(area + offset); };
    // The low digit 7 is present, writable and user. The tables follow one another: PML4, PDPT,
    // four directories and one page table, a page each.
    EXPECT_EQ(at(0x0000), 0x81007u);  // PML4 -> PDPT
    EXPECT_EQ(at(0x0008), 0u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(at(0x1000 + i * 8), 0x82007u + i * 0x1000);
    EXPECT_EQ(at(0x1020), 0u);
    EXPECT_EQ(at(0x2000), 0x86007u);  // first 2 MB through the page table
    // 0x87 adds the large-page flag to those three bits, so this entry maps 2 MB at 0x200000
    // directly.
    EXPECT_EQ(at(0x2008), 0x200087u);
    EXPECT_EQ(at(0x3000), 0x40000087u);
    EXPECT_EQ(at(0x5FF8), 0xFFE00087u);
    EXPECT_EQ(at(0x6000), 0u);  // page 0 left out
    EXPECT_EQ(at(0x6008), 0x1007u);
    EXPECT_EQ(at(0x6FF8), 0x1FF007u);

    // One page short of the seven needed. The other two calls fail on an unaligned area and on one
    // that would run past 4 GB.
    EXPECT_FALSE(memBuildGuestIdentityTables(area, 0x6000));
    EXPECT_FALSE(memBuildGuestIdentityTables(area + 0x800, kMemGuestTablesSize));
    EXPECT_FALSE(memBuildGuestIdentityTables(0xFFFFC000u, kMemGuestTablesSize));
}

TEST_F(Paging, GuestIdentityTablesInAWindowHoldPhysicalAddresses) {
    setUpAndTurnOn();
    u32 area = memMapPhys(0x300000000ull, kMemGuestTablesSize, 0);
    ASSERT_NE(area, 0u);
    ASSERT_TRUE(memBuildGuestIdentityTables(area, kMemGuestTablesSize));
    // The area is written through its window, but the entries must hold physical addresses, since
    // the processor follows them without the hypervisor's tables.
    EXPECT_EQ(hwPhysRead64(area), 0x300001007ull);
    EXPECT_EQ(hwPhysRead64(area + 0x2000), 0x300006007ull);
    // A table page without a mapping fails the call.
    EXPECT_FALSE(memBuildGuestIdentityTables(0x20000000, kMemGuestTablesSize));
}

TEST_F(Paging, PseEntriesForGuestStartupTables) {
    const u32 pd = 0x50000;
    const u32 pt = 0x51000;
    struct Case {
        const char* what;
        u64 physical;
        u32 virtualAddress;
        bool writable, user;
        u8 cache;
        bool ok;
        // For a 4 MB page, address bits 32 to 39 go to entry bits 13 to 20. For 0x1234C00000 that
        // is 0x12 shifted left by 13, or 0x24000; with 0x34C00000 and the flags 0x83 it gives
        // 0x34C24083.
        u32 entry;
    } cases[] = {
        {"below 4 GB, writable, write-through", 0x1000000, 0x1000000, true, false, 1, true, 0x0100008Bu},
        {"read-only user, PAT", 0xC0000000, 0xC0000000, false, true, 4, true, 0xC0001085u},
        {"PSE-36 high bits", 0x1234C00000ull, 0x80000000, true, false, 0, true, 0x34C24083u},
        {"highest 4 MB page", 0xFFFFC00000ull, 0xFFC00000, false, false, 3, true, 0xFFDFE099u},
        {"beyond 40 bits", 0x10000000000ull, 0x80000000, true, false, 0, false, 0},
        {"not 4 MB aligned", 0x1200000, 0x1000000, true, false, 0, false, 0},
        {"bad cache type", 0x1000000, 0x1000000, true, false, 8, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several cases share a directory entry, so it is cleared first; for a refused case the
        // zero then proves that nothing was written.
        hwPhysWrite32(pd + (c.virtualAddress >> 22) * 4, 0);
        EXPECT_EQ(memPsePdeForGuest(c.physical, c.virtualAddress, c.writable, c.user, c.cache, pd), c.ok);
        EXPECT_EQ(hwPhysRead32(pd + (c.virtualAddress >> 22) * 4), c.entry);
    }

    // The directory entry names the table at 0x123000, while the page entry is written at pt. The
    // address 0x80001000 selects directory entry 0x200 (byte offset 0x800) and page entry 1, and
    // the physical address is rounded down to its page.
    ASSERT_TRUE(memPsePtForGuest(0x7654321, 0x80001000, false, 0x123000, pd, pt));
    EXPECT_EQ(hwPhysRead32(pd + 0x800), 0x123009u);  // present, write-through
    EXPECT_EQ(hwPhysRead32(pt + 4), 0x7654001u);
    ASSERT_TRUE(memPsePtForGuest(0x8000000, 0x80002000, true, 0x123000, pd, pt));
    ASSERT_TRUE(memPsePtForGuest(0x8001000, 0x80003000, false, 0x123000, pd, pt));
    // A page is writable only if both levels allow it, so the later read-only page must not clear
    // the bit its neighbour depends on.
    EXPECT_EQ(hwPhysRead32(pd + 0x800), 0x12300Bu);  // stays writable for the writable page
    EXPECT_EQ(hwPhysRead32(pt + 8), 0x8000003u);
    EXPECT_FALSE(memPsePtForGuest(k4GiB, 0x80004000, true, 0x123000, pd, pt));
    EXPECT_FALSE(memPsePtForGuest(0x1000, 0x80004000, true, 0x123800, pd, pt));
}

// ---- Table pools ---------------------------------------------------------------

TEST_F(Paging, PoolFormattingBuildsTheFreeList) {
    const u32 pool = 0x400000;
    // Four and a half pages: the first holds the header, three become free pages, and the half
    // page is left out.
    ASSERT_TRUE(pagePoolInitBlock(pool, 4 * 0x1000 + 0x800));
    MemPagePoolHeader header{};
    hwPhysRead(pool, &header, sizeof(header));
    EXPECT_EQ(header.head, 1u);
    EXPECT_EQ(header.used, 0u);
    EXPECT_EQ(header.free, 3u);
    EXPECT_EQ(header.lock, kLockFree);
    // Each free page stores the number of the next one in its first word. Page 0 is the header, so
    // 0 can mark the end.
    EXPECT_EQ(hwPhysRead32(pool + 0x1000), 2u);
    EXPECT_EQ(hwPhysRead32(pool + 0x2000), 3u);
    EXPECT_EQ(hwPhysRead32(pool + 0x3000), 0u);  // the end of the list
    // A pool needs the header page and at least one whole page to give out; this is one byte less.
    EXPECT_FALSE(pagePoolInitBlock(pool, 0x1FFF));
    EXPECT_FALSE(pagePoolInitBlock(pool + 0x10, 0x4000));
}

TEST_F(Paging, PoolSizesFollowTheHighestAddress) {
    const MemIdentityPoolInfo* info = memComputeIdentityPoolSize();
    EXPECT_EQ(info->top, 0x180000000ull);  // 6 GB: one PDPT, six directories, 3072 tables
    // 24 pages, with sixteen on top of the tables themselves. Mapping in 4 KB pages adds one table
    // for each 2 MB of the 6 GB.
    EXPECT_EQ(info->size2M, (1 + 1 + 6 + 16) * 0x1000ull);
    EXPECT_EQ(info->size4K, info->size2M + 3072 * 0x1000ull);
    EXPECT_FALSE(info->cpuLargePages);  // Intel without EPT
    EXPECT_FALSE(info->iommuLargePages);

    memReset();
    // A reserved window far above the RAM, as AMD machines list one, does not
    // count: the tables map what can be reached as memory.
    memSetBootMap(makeList({{0, 0x9FC00, 1}, {0x100000, 0x1000000, 1}, {0xFD00000000ull, 0x300000000ull, 2}}));
    cpuWith("AuthenticAMD", kCpuid1EdxTsc | kCpuid1EdxPae);
    simUsePlatformPaging(&kPlatform);
    info = memComputeIdentityPoolSize();
    // RAM ends at 0x1100000 here, yet the size is still worked out for 4 GB, which takes four
    // directories.
    EXPECT_EQ(info->top, k4GiB);  // never less than the 32-bit space
    EXPECT_EQ(info->size2M, (1 + 1 + 4 + 16) * 0x1000ull);
    EXPECT_TRUE(info->cpuLargePages);
    EXPECT_TRUE(info->iommuLargePages);
}

u32 numaCalls;
// Fails with an error code of its own, so the test can tell whether the caller passes it on or
// replaces it.
u32 numaFails(u64, u64, u8, u32, u32, u64*) {
    ++numaCalls;
    return kErrMemNoPlace;
}

TEST_F(Paging, PoolsAreReservedBelow4GAndIdentityMapped) {
    setUpAndTurnOn();
    u64 base = 0;
    u64 size = 0;
    ASSERT_EQ(memReserveIdentityPool(2, true, 1, &base, &size), 0u);
    EXPECT_EQ(size, 2 * memGetIdentityPoolInfo()->size2M);
    EXPECT_EQ(base % 0x1000, 0u);
    EXPECT_LT(base + size, k4GiB);
    MemRange* node = nodeAt(base);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, kMemTypePrivate);
    EXPECT_TRUE(memIsIdentityMapped(base, size));
    // The pool is mapped at its own address and is not a window, so the unmap call must leave it
    // in place.
    EXPECT_FALSE(memUnmap(static_cast<u32>(base), 0x1000, 0));

    // The multiplied size goes far beyond the space below 4 GB and must end in an error.
    EXPECT_EQ(memReserveIdentityPool(0xFFFFFFFFu, false, 1, &base, &size), kErrPoolReservation);
    MemPagingHooks numa = kPlatform;
    numa.numaReserve = numaFails;
    simUsePlatformPaging(&numa);
    numaCalls = 0;
    EXPECT_EQ(memReserveIdentityPool(1, false, 2, &base, &size), kErrPoolReservation);
    // After the NUMA routine fails, the reservation gives up with its own code and does not ask a
    // second time.
    EXPECT_EQ(numaCalls, 1u);
}

}  // namespace
