// Kernel test of the hypervisor's address space on a real (or emulated)
// processor: the tables built from the loader's memory map, PAE paging on,
// memory reached through identity mappings and through windows onto RAM
// above 4 GB and onto a device page, PSE paging with a guest-style directory
// and back.
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/heap.h"
#include "kernel/units.h"
#include "memory/guest_start_tables.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

namespace {

// RAM the boot test gives the machine above 4 GB (q35 with 5 GB: 4 GB to 7 GB).
constexpr u64 kHighA = 0x140000000ull;
constexpr u64 kHighB = 0x1BFFFF000ull;
// The I/O APIC: index register, and the data window 16 bytes above.
constexpr u64 kIoApicBase = 0xFEC00000;
constexpr u32 kIoApicVersionIndex = 1;
constexpr u32 kIoApicWindowOffset = 0x10;

volatile u32 imageWord = 0x13572468;

volatile u32* at(u32 address) { return reinterpret_cast<volatile u32*>(static_cast<uintptr_t>(address)); }
u32 addr(const volatile void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

void setUp() {
    startRunUpTo("Init memory", "Read configuration");
    ktestCheck(heapAddDynamicRegion() == 0, "second heap region failed");
    ktestCheck(memSetupPaging() != nullptr, "memSetupPaging failed");
    ktestCheck(memSetupPaging() == memGetPdpt(), "a second memSetupPaging built new tables");
    ktestCheck(!memPagingActive(), "paging active before the PDPT was loaded");
    ktestCheck(memLoadPdpt(), "memLoadPdpt failed");
    ktestCheck(memPagingActive() && memIsPagingOn(), "hypervisor paging not on");
    logPrint(kKtestLogLevel, "KTEST paging on, CR3 0x%08X\n", hwReadCr3());
}

// The image, the heap and the tables are reached at their own addresses.
void testIdentity() {
    ktestCheck(imageWord == 0x13572468, "image data changed under paging");
    ktestCheck(memVirtToPhys(&imageWord) == addr(&imageWord), "image not identity-mapped");

    u32* block = static_cast<u32*>(heapMalloc(64));
    ktestCheck(block != nullptr, "malloc under paging failed");
    block[0] = 0xCAFEF00D;
    ktestCheck(block[0] == 0xCAFEF00D && memVirtToPhys(block) == addr(block), "heap block not identity-mapped");
    heapFreeLocked(block);

    // The second heap region lies high below 4 GB, far from the image.
    u32 heapRegion = 0;
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->type == kMemTypeHypervisor && n->size == kHeapDynamicSize) heapRegion = static_cast<u32>(n->base);
    ktestCheck(heapRegion != 0, "second heap region not found");
    ktestCheck(memIsIdentityMapped(heapRegion, kHeapDynamicSize), "second heap region not identity-mapped");
    volatile u32* last = at(heapRegion + static_cast<u32>(kHeapDynamicSize) - 4);
    *last = 0x600DF00D;
    ktestCheck(*last == 0x600DF00D && hwPhysRead32(heapRegion + kHeapDynamicSize - 4) == 0x600DF00D,
               "second heap region not reached through the seam");

    const MemPdpt* pdpt = memGetPdpt();
    u64 directory = pdpt->entry[0] & kPteAddressSmall;
    ktestCheck(memIsIdentityMapped(directory, kPageSize4K), "page directory not identity-mapped");
    logPrint(kKtestLogLevel, "KTEST identity ok (heap region 0x%08X)\n", heapRegion);
}

// Two windows onto the same RAM above 4 GB see the same bytes; a window onto
// other RAM does not.
void testHighWindows() {
    u32 a = memMapPhys(kHighA, 0x1000, 0);
    u32 b = memMapPhys(kHighB, 0x1000, 0);
    ktestCheck(a != 0 && b != 0, "memMapPhys above 4 GB failed");
    ktestCheck(b < a, "the second window does not lie below the first");
    ktestCheck(memVirtToPhys(a) == kHighA && memVirtToPhys(b) == kHighB, "windows translate wrongly");
    *at(a) = 0xA5A5A5A5;
    *at(a + 0xFFC) = 0x5A5A5A5A;
    *at(b) = 0xB4B4B4B4;
    ktestCheck(*at(a) == 0xA5A5A5A5, "window onto 0x140000000 lost its data");

    u32 again = memMapPhys(kHighA, 0x1000, 0);
    ktestCheck(again != 0 && again != a, "no second window onto the same page");
    ktestCheck(*at(again) == 0xA5A5A5A5 && *at(again + 0xFFC) == 0x5A5A5A5A,
               "two windows onto one physical page disagree");
    ktestCheck(memUnmap(again, 0x1000, 0) && memUnmap(a, 0x1000, 0) && memUnmap(b, 0x1000, 0), "memUnmap failed");
    ktestCheck(memVirtToPhys(a) == kMemUnmapped, "unmapped window still translates");

    // The freed slots are found again.
    u32 reused = memMapPhys(kHighB, 0x1000, 0);
    ktestCheck(reused == a + (static_cast<u32>(kHighB) & (kPageSize2M - 1)) - (a & (kPageSize2M - 1)),
               "freed window slot not reused");
    ktestCheck(*at(reused) == 0xB4B4B4B4, "window onto 0x1BFFFF000 lost its data");
    memUnmap(reused, 0x1000, 0);
    logPrint(kKtestLogLevel, "KTEST high windows ok (0x%08X 0x%08X)\n", a, b);
}

// The locked qword exchange on the processor, on identity-mapped memory and
// above 4 GB: a mismatch in the high half stores nothing, a match stores
// both halves.
void testLockedQword() {
    static volatile u64 low = 0;
    const u64 places[] = {addr(&low), kHighA + 8};
    for (const u64 place : places) {
        hwPhysWrite64(place, 0x00000001FFFFFFFFull);
        ktestCheck(hwPhysCmpxchg64(place, 0x00000002FFFFFFFFull, 5) == 0x00000001FFFFFFFFull &&
                       hwPhysRead64(place) == 0x00000001FFFFFFFFull,
                   "a locked qword exchange stored on a mismatch");
        ktestCheck(hwPhysCmpxchg64(place, 0x00000001FFFFFFFFull, 0x0000000200000000ull) == 0x00000001FFFFFFFFull &&
                       hwPhysRead64(place) == 0x0000000200000000ull,
                   "a locked qword exchange did not store both halves");
    }
}

// A device page through a window, then the same slot with device attributes.
void testDeviceWindow() {
    u32 w = memMapPhys(kIoApicBase, 0x20, 0);
    ktestCheck(w != 0, "memMapPhys of the I/O APIC failed");
    u32 slot = w & ~static_cast<u32>(kPageSize2M - 1);
    ktestCheck(memMapPhysAtLocked(slot, kIoApicBase & ~(kPageSize2M - 1), kMemCacheUncached, true, false),
               "re-mapping the window uncached failed");
    *at(w) = kIoApicVersionIndex;
    u32 version = *at(w + kIoApicWindowOffset);
    memUnmap(w, 0x20, 0);
    u32 entries = ((version >> 16) & 0xFF) + 1;
    ktestCheck((version & 0xFF) >= 0x11 && entries == 24, "I/O APIC version register not read through the window");
    logPrint(kKtestLogLevel, "KTEST device window ok (I/O APIC version 0x%08X)\n", version);
}

// PSE paging with 4 MB identity pages over the first 64 MB, then back.
void testPsePaging() {
    u64 page = 0;
    ktestCheck(memReservePages(0x1000000, 0x4000000, kPageSize4K, kMemTypePrivate, kMemBottomUp, &page) == 0,
               "no page for the directory");
    ktestCheck(memMapIdentity(page, kPageSize4K), "directory page not mapped");
    u32 directory = static_cast<u32>(page);
    hwPhysFill(directory, 0, static_cast<u32>(kPageSize4K));
    for (u32 i = 0; i < 16; ++i)
        ktestCheck(memPsePdeForGuest(static_cast<u64>(i) << 22, i << 22, true, false, kMemCacheDefault, directory),
                   "memPsePdeForGuest failed");
    memEnablePagingOrStop(directory);
    bool pse = (hwReadCr4() & kCr4Pae) == 0 && (hwReadCr4() & kCr4Pse) != 0 && memIsPagingOn() && !memPagingActive();
    bool data = imageWord == 0x13572468;
    ktestCheck(memLoadPdpt() && memPagingActive(), "back to the hypervisor's tables failed");
    ktestCheck(pse, "PSE paging not on");
    ktestCheck(data, "image not reached under PSE paging");
    memReleaseRangeAt(page);
    logPrint(kKtestLogLevel, "KTEST PSE paging ok\n");
}

}  // namespace

void bootContinue() {
    ktestStart();
    setUp();
    testIdentity();
    testHighWindows();
    testLockedQword();
    testDeviceWindow();
    testPsePaging();
    ktestPass();
}
