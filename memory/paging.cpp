// The hypervisor's address space: PAE tables shared by all CPUs (and, through
// a PML4, by long mode), identity mappings of what the hypervisor lives on,
// 2 MB windows searched downward from 4 GB for everything else, and the
// table pools handed to the virtualization core.
#include "memory/paging.h"

#include "config/bios_presence.h"
#include "kernel/control_regs.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/screen.h"
#include "kernel/stop.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_init.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"

volatile u32 memMapLock = kLockFree;
const LockParams kMemMapLock = {65280, 1, delay1Us, LockExhaustion::TakeOver};

namespace {

constexpr u32 kLocBeyondSpace = 0x0110A001;
constexpr u32 kLocNoWindow = 0x0110A002;
constexpr u32 kLocWindowEntry = 0x0110A003;
constexpr u32 kLocPoolSize = 0x0110A004;
constexpr u32 kLocPoolReserve = 0x0110A005;
constexpr u32 kLocPoolMap = 0x0110A006;

// Table pages lie between 16 MB and 4 GB.
constexpr u64 kTableLow = 0x1000000;
constexpr u64 kTableHigh = kMemAddressSpaceEnd;
// memUnmap keeps its hands off everything from the image's start up to here
// at least, even when the image is smaller.
constexpr u64 kUnmapProtectedEnd = 0x1400000;
constexpr u32 kGuestMappingLimit = 0x4000;
// Pool pages beyond the tree itself: the header, the page that ends the free
// list, and tables for pages split out of large mappings.
constexpr u64 kPoolSparePages = 16;
constexpr u64 kPml4Span = 1ull << 39;

constexpr u64 kLargeCacheBits = kPtePwt | kPtePcd | kPtePatLarge;
constexpr u64 kSmallCacheBits = kPtePwt | kPtePcd | kPtePatSmall;

alignas(32) MemPdpt pdpt;
bool pdptReady;
u64 firstTable;  // the 4 KB page table under slot 0
// Slots of identity mappings the hypervisor lives on: memUnmap leaves them.
u32 fixedSlots[kMemSlotCount / 32];
// Supplied by the modules that have them; start-up fills the table.
MemPagingHooks services{};
MemCpuHooks cpuHooks;
MemIdentityPoolInfo poolInfo;
// The real-mode mapping: its nesting depth and the entries it replaced.
constexpr u32 kRealModePages = static_cast<u32>(kMemRealModeEnd / kPageSize4K);
u32 realModeOpens;
u64 realModeSaved[kRealModePages];
u64 realModeSavedDirectory;

u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo(u64 v) { return static_cast<u32>(v); }
u32 addressOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
u64 alignDown(u64 v, u64 a) { return v & ~(a - 1); }
// Only for values far below 2^64 (addresses below 2^48 plus a page).
u64 alignUp(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }
u64 min64(u64 a, u64 b) { return a < b ? a : b; }
u64 max64(u64 a, u64 b) { return a > b ? a : b; }

bool isFixed(u32 slot) { return (fixedSlots[slot / 32] & (1u << (slot % 32))) != 0; }
void setFixed(u32 slot) { fixedSlots[slot / 32] |= 1u << (slot % 32); }

u32 slotAddress(u32 slot) { return slot << kMemLargePageShift; }

u64 largeCacheBits(u8 type) {
    return ((type & 1) != 0 ? kPtePwt : 0) | ((type & 2) != 0 ? kPtePcd : 0) | ((type & 4) != 0 ? kPtePatLarge : 0);
}
u64 smallCacheBits(u8 type) {
    return ((type & 1) != 0 ? kPtePwt : 0) | ((type & 2) != 0 ? kPtePcd : 0) | ((type & 4) != 0 ? kPtePatSmall : 0);
}

// An entry is written in two halves: the half with the present bit goes last
// when the entry appears and first when it goes, so that no walk meets a
// present entry with a stale other half.
void writeEntry(u64 at, u64 value) {
    if ((value & kPtePresent) != 0) {
        hwPhysWrite32(at + 4, hi(value));
        hwPhysWrite32(at, lo(value));
    } else {
        hwPhysWrite32(at, lo(value));
        hwPhysWrite32(at + 4, hi(value));
    }
}

void lockMap(u32 holder) { lockAcquire(&memMapLock, static_cast<u16>(holder), kMemMapLock); }
void unlockMap(u32 holder) { lockRelease(&memMapLock, static_cast<u16>(holder)); }
u32 ownHolder() { return cpuGetApicId(); }

// Physical address of the directory entry of a 2 MB slot, 0 without a directory.
u64 directoryEntry(u32 slot) {
    u64 pdpte = pdpt.entry[slot / kMemTableEntries];
    if ((pdpte & kPtePresent) == 0) return 0;
    return (pdpte & kPteAddressSmall) + static_cast<u64>(slot % kMemTableEntries) * 8;
}

bool slotUsed(u32 slot) {
    u64 at = directoryEntry(slot);
    return at == 0 || (hwPhysRead64(at) & kPtePresent) != 0;
}

// The slot is empty or already a 2 MB page of exactly that address.
bool slotAccepts(u32 slot, u64 physical) {
    u64 at = directoryEntry(slot);
    if (at == 0) return false;
    u64 pde = hwPhysRead64(at);
    if ((pde & kPtePresent) == 0) return true;
    return (pde & kPteLargePage) != 0 && (pde & kPteAddressLarge) == physical;
}

// A default-type request keeps the type an earlier caller chose for the same
// address: device registers sharing a page with others stay uncached.
u64 keptCacheBits(u64 old, u8 type, u64 mask, u64 bits) {
    if (type == kMemCacheDefault && (old & kPtePresent) != 0) return old & mask;
    return bits;
}

void writeLarge(u32 slot, u64 physical, u8 type, bool writable, bool user) {
    u64 at = directoryEntry(slot);
    u64 old = hwPhysRead64(at);
    u64 value = physical | kPtePresent | kPteLargePage | (writable ? kPteWritable : 0) | (user ? kPteUser : 0) |
                keptCacheBits(old, type, kLargeCacheBits, largeCacheBits(type));
    if (value == old) return;
    writeEntry(at, value);
    hwInvlpg(slotAddress(slot));
}

void clearLarge(u32 slot) {
    u64 at = directoryEntry(slot);
    if (at == 0 || hwPhysRead64(at) == 0) return;
    writeEntry(at, 0);
    hwInvlpg(slotAddress(slot));
}

u64 smallEntry(u64 page) { return firstTable + (page >> 12) * 8; }

bool smallAccepts(u64 page) {
    u64 pte = hwPhysRead64(smallEntry(page));
    return (pte & kPtePresent) == 0 || (pte & kPteAddressSmall) == page;
}

void writeSmall(u64 page, u8 type) {
    u64 at = smallEntry(page);
    u64 old = hwPhysRead64(at);
    u64 value = page | kPtePresent | kPteWritable | keptCacheBits(old, type, kSmallCacheBits, smallCacheBits(type));
    if (value == old) return;
    writeEntry(at, value);
    hwInvlpg(lo(page));
}

// A page of the first megabyte while the real-mode mapping is open; a page
// already mapped keeps its cache type.
u64 realModeEntry(u64 page, u64 old) {
    return page | kPtePresent | kPteWritable | kPteUser | ((old & kPtePresent) != 0 ? old & kSmallCacheBits : 0);
}

// [address, end) below 4 GB one to one; all or nothing. Lock held.
bool identityLocked(u64 address, u64 end, u8 type) {
    const u64 smallEnd = min64(end, kPageSize2M);
    const u64 firstPage = alignDown(address, kPageSize4K);
    const u32 firstSlot = static_cast<u32>(max64(address, kPageSize2M) >> kMemLargePageShift);
    const u32 endSlot = static_cast<u32>(alignUp(end, kPageSize2M) >> kMemLargePageShift);
    for (u64 p = firstPage; p < smallEnd; p += kPageSize4K)
        if (!smallAccepts(p)) return false;
    for (u32 s = firstSlot; s < endSlot; ++s)
        if (!slotAccepts(s, static_cast<u64>(slotAddress(s)))) return false;
    for (u64 p = firstPage; p < smallEnd; p += kPageSize4K) writeSmall(p, type);
    for (u32 s = firstSlot; s < endSlot; ++s) {
        writeLarge(s, slotAddress(s), type, true, false);
        setFixed(s);
    }
    return true;
}

// Whether a span of 2 MB slots [start, stop) touches the image from its start
// up to `protectedEnd`.
bool touchesImage(u64 start, u64 stop, u64 protectedEnd) {
    const MemImageLayout image = memImageLayout();
    return start < protectedEnd && stop > alignDown(image.imageStart, kPageSize2M);
}

// A zeroed 4 KB table page, reserved for the hypervisor's tables and reached
// at its own address.
bool reserveTablePage(u64* base) {
    u64 page = 0;
    if (memReservePages(kTableLow, kTableHigh, kPageSize4K, kMemTypePrivate, kMemBottomUp, &page) != 0) return false;
    if (pdptReady && !memMapIdentity(page, kPageSize4K)) {
        memReleaseRangeAt(page);
        return false;
    }
    hwPhysFill(page, 0, static_cast<u32>(kPageSize4K));
    *base = page;
    return true;
}

bool mapFixedAt(u64 address) {
    u32 slot = static_cast<u32>(address >> kMemLargePageShift);
    if (!memMapPhysAt(lo(address), address, kMemCacheDefault, true, false)) return false;
    setFixed(slot);
    return true;
}

void identityMapBelow4G(u64 base, u64 size) {
    if (base < kPageSize2M || base >= kMemAddressSpaceEnd || size == 0) return;
    memMapIdentity(base, min64(size, kMemAddressSpaceEnd - base));
}

void mapStartupRanges() {
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->type == kMemTypeHypervisor || n->type == kMemTypeSharedAll || n->type == kMemTypePrivate)
            identityMapBelow4G(n->base, n->size);

    const MemImageLayout image = memImageLayout();
    const u64 imagePage = alignDown(image.imageStart, kPageSize2M);
    if (imagePage >= kPageSize2M && imagePage < kMemAddressSpaceEnd) {
        mapFixedAt(imagePage);
        for (u64 p = imagePage + kPageSize2M; p + kPageSize2M <= image.dataStart; p += kPageSize2M) mapFixedAt(p);
    }

    for (const MemRange* n = memGetBootMap(); n != nullptr; n = n->next)
        if (n->type == kBootMemAcpiReclaimable || n->type == kBootMemAcpiNvs) identityMapBelow4G(n->base, n->size);

    u64 apicBase = services.localApicBase != nullptr ? services.localApicBase() : 0;
    if (apicBase != 0 && apicBase < kMemAddressSpaceEnd)
        memMapIdentitySmall(alignDown(apicBase, kPageSize4K), kPageSize4K, kMemCacheUncached);
    if (biosIsPresent()) memMapIdentity(kMemVgaWindowBase, kMemVgaWindowSize);
    if (fbConsoleActive()) {
        u32 size = 0;
        u64 framebuffer = fbConsoleGetFramebuffer(&size);
        if (framebuffer < kMemAddressSpaceEnd && size != 0)
            memMapIdentityUncached(framebuffer, min64(size, kMemAddressSpaceEnd - framebuffer));
    }
}

bool usesGuestMapping(u32 size, u32 cpuId) {
    return size <= kGuestMappingLimit && services.cpuHasGuestMapping != nullptr && services.guestMap != nullptr &&
           services.cpuHasGuestMapping(cpuId);
}

}  // namespace

void memSetPagingHooks(const MemPagingHooks* newServices) {
    services = newServices != nullptr ? *newServices : MemPagingHooks{};
}

void memSetCpuHooks(const MemCpuHooks* hooks) { cpuHooks = hooks != nullptr ? *hooks : MemCpuHooks{}; }

void memPagingReset() {
    pdpt = MemPdpt{};
    pdptReady = false;
    firstTable = 0;
    for (u32& w : fixedSlots) w = 0;
    poolInfo = MemIdentityPoolInfo{};
    realModeOpens = 0;
    services = MemPagingHooks{};
    cpuHooks = MemCpuHooks{};
    memMapLock = kLockFree;
}

// ---- Tables and paging on ----------------------------------------------------

MemPdpt* memSetupPaging() {
    if (cpuHooks.hasPae == nullptr || !cpuHooks.hasPae()) return nullptr;
    if (pdptReady) return &pdpt;

    u64 pages[kMemPdptEntries + 1] = {};
    for (u32 i = 0; i < kMemPdptEntries + 1; ++i) {
        if (reserveTablePage(&pages[i])) continue;
        for (u32 j = 0; j < i; ++j) memReleaseRangeAt(pages[j]);
        return nullptr;
    }
    // PAE PDPT entries take no writable bit: it is reserved there.
    for (u32 i = 0; i < kMemPdptEntries; ++i) pdpt.entry[i] = pages[i] | kPtePresent;
    pdpt.pml4 = 0;
    firstTable = pages[kMemPdptEntries];
    writeEntry(pages[0], firstTable | kPtePresent | kPteWritable);
    setFixed(0);
    pdptReady = true;

    mapStartupRanges();
    return &pdpt;
}

bool memLoadPdpt() {
    if (!pdptReady) return false;
    return cpuHooks.enablePaePaging != nullptr && cpuHooks.enablePaePaging(addressOf(&pdpt));
}

void memEnablePagingOrStop(u32 pageDirectory) {
    if (cpuHooks.enablePsePaging == nullptr || !cpuHooks.enablePsePaging(pageDirectory)) sysStopCpu();
}

MemPdpt* memGetPdpt() { return pdptReady ? &pdpt : nullptr; }

bool memPagingActive() {
    if (!pdptReady || (hwReadCr0() & kCr0Pg) == 0) return false;
    u32 cr3 = hwReadCr3();
    if ((cr3 & kCr3PdptMask) == addressOf(&pdpt)) return true;
    return pdpt.pml4 != 0 && (cr3 & kCr3TableMask) == pdpt.pml4;
}

bool memIsPagingEnabled() { return memPagingActive(); }

bool memIsPagingOn() { return (hwReadCr0() & kCr0Pg) != 0; }

u32 memCreatePdpt() {
    if (!pdptReady) return 0;
    if (pdpt.pml4 != 0) return pdpt.pml4;
    u64 pml4 = 0;
    u64 table = 0;
    if (!reserveTablePage(&pml4)) return 0;
    if (!reserveTablePage(&table)) {
        memReleaseRangeAt(pml4);
        return 0;
    }
    writeEntry(pml4, table | kPtePresent | kPteWritable);
    for (u32 i = 0; i < kMemPdptEntries; ++i) writeEntry(table + i * 8, pdpt.entry[i] | kPteWritable);
    pdpt.pml4 = lo(pml4);
    return pdpt.pml4;
}

// ---- Translation -------------------------------------------------------------

u64 memVirtToPhys(u32 address) {
    if (!memPagingActive()) return address;
    u64 pdpte = pdpt.entry[address >> 30];
    if ((pdpte & kPtePresent) == 0) return kMemUnmapped;
    if ((pdpte & kPteLargePage) != 0) return (pdpte & kPteAddressGiant) + (address & (kMemGigabyte - 1));
    u64 pde = hwPhysRead64((pdpte & kPteAddressSmall) + ((address >> kMemLargePageShift) % kMemTableEntries) * 8);
    if ((pde & kPtePresent) == 0) return kMemUnmapped;
    if ((pde & kPteLargePage) != 0) return (pde & kPteAddressLarge) + (address & (kPageSize2M - 1));
    u64 pte = hwPhysRead64((pde & kPteAddressSmall) + ((address >> 12) % kMemTableEntries) * 8);
    if ((pte & kPtePresent) == 0) return kMemUnmapped;
    return (pte & kPteAddressSmall) + (address & (kPageSize4K - 1));
}

bool memIsIdentityMapped(u64 address, u64 size) {
    u64 length = size != 0 ? size : 1;
    if (address >= kMemAddressSpaceEnd || length > kMemAddressSpaceEnd - address) return false;
    if (!memPagingActive()) return true;
    const u64 end = address + length;
    for (u64 p = address; p < end;) {
        if (memVirtToPhys(lo(p)) != p) return false;
        u64 step = p < kPageSize2M ? kPageSize4K : kPageSize2M;
        p = alignDown(p, step) + step;
    }
    return true;
}

// ---- Windows -----------------------------------------------------------------

u32 memMapPhys(u64 address, u32 size, u32 cpuId) {
    const u64 length = size != 0 ? size : 1;
    if (address > kMemPhysicalSpaceEnd || length > kMemPhysicalSpaceEnd - address) {
        errSet(kErrNotEnoughMemory, kLocBeyondSpace, hi(address), lo(address), size);
        return 0;
    }
    const u64 end = address + length;
    // Without paging only the 32-bit space itself is reachable; a range that
    // ran past 4 GB would wrap around to 0.
    if (!memPagingActive()) return end <= kMemAddressSpaceEnd ? lo(address) : 0;

    const u64 start = alignDown(address, kPageSize2M);
    const u64 stop = alignUp(end, kPageSize2M);
    if (address < kMemAddressSpaceEnd && touchesImage(start, stop, memImageLayout().dataEnd)) return 0;
    const u64 slotsNeeded = (stop - start) >> kMemLargePageShift;
    if (slotsNeeded >= kMemSlotCount) {
        errSet(kErrNotEnoughMemory, kLocNoWindow, hi(address), lo(address), size, lo(stop - start));
        return 0;
    }
    const u32 count = static_cast<u32>(slotsNeeded);

    lockMap(cpuId);
    // The highest run of free slots below 4 GB; slot 0 is never free.
    u32 first = 0;
    u32 run = 0;
    for (u32 s = kMemSlotCount - 1; s > 0; --s) {
        run = slotUsed(s) ? 0 : run + 1;
        if (run == count) {
            first = s;
            break;
        }
    }
    if (first == 0) {
        unlockMap(cpuId);
        errSet(kErrNotEnoughMemory, kLocNoWindow, hi(address), lo(address), size, lo(stop - start));
        return 0;
    }
    for (u32 i = 0; i < count; ++i) {
        u64 physical = start + static_cast<u64>(i) * kPageSize2M;
        if (!slotAccepts(first + i, physical)) {
            for (u32 j = 0; j < i; ++j) clearLarge(first + j);
            unlockMap(cpuId);
            errSet(kErrNotEnoughMemory, kLocWindowEntry, hi(address), lo(address), size, slotAddress(first + i));
            return 0;
        }
        writeLarge(first + i, physical, kMemCacheDefault, true, false);
    }
    unlockMap(cpuId);
    return slotAddress(first) + lo(address - start);
}

bool memUnmap(u32 address, u32 size, u32 cpuId) {
    if (address < kPageSize2M) return false;
    if (!memPagingActive()) return true;
    const u64 end = static_cast<u64>(address) + (size != 0 ? size : 1);
    if (end > kMemAddressSpaceEnd) return false;
    const u64 start = alignDown(address, kPageSize2M);
    const u64 stop = alignUp(end, kPageSize2M);
    if (touchesImage(start, stop, max64(memImageLayout().dataEnd, kUnmapProtectedEnd))) return false;
    const u32 firstSlot = static_cast<u32>(start >> kMemLargePageShift);
    const u32 endSlot = static_cast<u32>(stop >> kMemLargePageShift);

    lockMap(cpuId);
    for (u32 s = firstSlot; s < endSlot; ++s) {
        // The hypervisor's own identity mappings are not windows.
        if (directoryEntry(s) == 0 || isFixed(s)) {
            unlockMap(cpuId);
            return false;
        }
    }
    for (u32 s = firstSlot; s < endSlot; ++s) clearLarge(s);
    unlockMap(cpuId);
    return true;
}

bool memMapPhysAt(u32 virtualAddress, u64 physicalAddress, u8 cacheType, bool writable, bool user) {
    if (!pdptReady || cacheType > kMemCacheTypeLast) return false;
    if ((virtualAddress & (kPageSize2M - 1)) != 0 || (physicalAddress & (kPageSize2M - 1)) != 0) return false;
    if (virtualAddress < kPageSize2M || physicalAddress >= kMemPhysicalSpaceEnd) return false;
    u32 slot = virtualAddress >> kMemLargePageShift;
    if (!slotAccepts(slot, physicalAddress)) return false;
    writeLarge(slot, physicalAddress, cacheType, writable, user);
    return true;
}

bool memMapPhysAtLocked(u32 virtualAddress, u64 physicalAddress, u8 cacheType, bool writable, bool user) {
    u32 holder = ownHolder();
    lockMap(holder);
    bool ok = memMapPhysAt(virtualAddress, physicalAddress, cacheType, writable, user);
    unlockMap(holder);
    return ok;
}

// ---- Identity mappings -------------------------------------------------------

bool memMapIdentitySmall(u64 address, u64 size, u8 cacheType) {
    if (!pdptReady || cacheType > kMemCacheTypeLast) return false;
    if (size == 0) return true;
    if (address >= kMemAddressSpaceEnd || size > kMemAddressSpaceEnd - address) return false;
    u32 holder = ownHolder();
    lockMap(holder);
    bool ok = identityLocked(address, address + size, cacheType);
    unlockMap(holder);
    return ok;
}

bool memMapIdentity(u64 address, u64 size) { return memMapIdentitySmall(address, size, kMemCacheDefault); }

bool memMapIdentityUncached(u64 address, u64 size) { return memMapIdentitySmall(address, size, kMemCacheUncached); }

// ---- The real-mode mapping -----------------------------------------------------

void memOpenRealModeMapping() {
    if (!pdptReady) return;
    const u32 holder = ownHolder();
    lockMap(holder);
    if (realModeOpens++ == 0) {
        // Virtual-8086 code runs at privilege 3: the directory entry must
        // let it through as well as the page entries.
        const u64 directory = directoryEntry(0);
        realModeSavedDirectory = hwPhysRead64(directory);
        writeEntry(directory, realModeSavedDirectory | kPteUser);
        for (u32 i = 0; i < kRealModePages; ++i) {
            const u64 page = static_cast<u64>(i) * kPageSize4K;
            realModeSaved[i] = hwPhysRead64(smallEntry(page));
            writeEntry(smallEntry(page), realModeEntry(page, realModeSaved[i]));
            hwInvlpg(lo(page));
        }
    }
    unlockMap(holder);
}

void memCloseRealModeMapping() {
    if (!pdptReady) return;
    const u32 holder = ownHolder();
    lockMap(holder);
    if (realModeOpens != 0 && --realModeOpens == 0) {
        writeEntry(directoryEntry(0), realModeSavedDirectory);
        for (u32 i = 0; i < kRealModePages; ++i) {
            const u64 page = static_cast<u64>(i) * kPageSize4K;
            // An entry an identity mapping rewrote meanwhile is that mapping's now.
            if (hwPhysRead64(smallEntry(page)) == realModeEntry(page, realModeSaved[i]))
                writeEntry(smallEntry(page), realModeSaved[i]);
            hwInvlpg(lo(page));
        }
    }
    unlockMap(holder);
}

// ---- Table pools -------------------------------------------------------------

const MemIdentityPoolInfo* memComputeIdentityPoolSize() {
    u64 top = kMemAddressSpaceEnd;
    for (const MemRange* n = memGetBootMap(); n != nullptr; n = n->next) {
        // The tables map what devices and guests may reach as memory: RAM
        // and the ACPI ranges. A reserved window far above the RAM (AMD
        // machines list one below 1 TB) would otherwise ask for gigabytes
        // of 4 KB tables.
        if (n->type != kBootMemUsable && n->type != kBootMemAcpiReclaimable && n->type != kBootMemAcpiNvs) continue;
        u64 end = n->size > kMemPhysicalSpaceEnd - min64(n->base, kMemPhysicalSpaceEnd) ? kMemPhysicalSpaceEnd
                                                                                        : memRangeEnd(n);
        top = max64(top, end);
    }
    top = alignUp(min64(top, kMemPhysicalSpaceEnd), kMemGigabyte);

    const u64 pdptPages = alignUp(top, kPml4Span) / kPml4Span;
    const u64 directoryPages = top / kMemGigabyte;
    const u64 tablePages = top / kPageSize2M;
    poolInfo.top = top;
    poolInfo.size2M = (1 + pdptPages + directoryPages + kPoolSparePages) * kPageSize4K;
    poolInfo.size4K = poolInfo.size2M + tablePages * kPageSize4K;

    poolInfo.cpuLargePages = cpuHooks.secondLevelLargePages != nullptr && cpuHooks.secondLevelLargePages();
    poolInfo.iommuLargePages = services.iommuLargePages != nullptr && services.iommuLargePages();
    return &poolInfo;
}

const MemIdentityPoolInfo* memGetIdentityPoolInfo() { return &poolInfo; }

u32 memReserveIdentityPool(u32 trees, bool largePages, u32 nodeMask, u64* base, u64* size, u32 extraPages) {
    if (poolInfo.top == 0) memComputeIdentityPoolSize();
    const u64 perTree = largePages ? poolInfo.size2M : poolInfo.size4K;
    const u64 extra = static_cast<u64>(extraPages) * kPageSize4K;
    // The pool's size is a 32-bit field and the pool is reached below 4 GB.
    if (trees == 0 || base == nullptr || perTree > 0xFFFFFFFFu / trees || extra > 0xFFFFFFFFu - perTree * trees)
        return errSet(kErrPoolReservation, kLocPoolSize, trees, hi(perTree), lo(perTree));
    const u64 total = perTree * trees + extra;
    u64 placed = 0;
    u32 error = services.numaReserve != nullptr ? services.numaReserve(total, kMemAddressSpaceEnd, kMemPageOrder,
                                                                       kMemTypePrivate, nodeMask, &placed)
                                                : memReserveRange(kTableLow, kMemAddressSpaceEnd, total, kMemPageOrder,
                                                                  kMemTypePrivate, kMemTopDown, &placed);
    if (error != 0 || placed >= kMemAddressSpaceEnd || total > kMemAddressSpaceEnd - placed)
        return errSet(kErrPoolReservation, kLocPoolReserve, error, lo(total), nodeMask);
    if (pdptReady && !memMapIdentity(placed, total)) {
        memReleaseRangeAt(placed);
        return errSet(kErrPoolReservation, kLocPoolMap, hi(placed), lo(placed), lo(total));
    }
    *base = placed;
    if (size != nullptr) *size = total;
    return 0;
}

bool pagePoolInitBlock(u32 pool, u32 size) {
    const u32 pages = size / static_cast<u32>(kPageSize4K);
    if ((pool & (kPageSize4K - 1)) != 0 || pages < 2) return false;
    if (pool > 0xFFFFFFFFu - (pages * static_cast<u32>(kPageSize4K) - 1)) return false;
    // Page 0 is the header; the list runs 1, 2, ... and ends at a page whose
    // next number is 0.
    MemPagePoolHeader header = {1, 0, pages - 1, kLockFree};
    hwPhysWrite(pool, &header, sizeof(header));
    for (u32 i = 1; i < pages; ++i) hwPhysWrite32(pool + i * static_cast<u32>(kPageSize4K), i + 1 < pages ? i + 1 : 0);
    return true;
}

// ---- Callbacks for device modules ----------------------------------------------

u32 memMapCallback(u64 address, u32 size, u32 cpuId) {
    if (usesGuestMapping(size, cpuId)) return services.guestMap(cpuId, address, size);
    return memMapPhys(address, size, cpuId);
}

bool memUnmapCallback(u32 address, u32 size, u32 cpuId) {
    // The OS's own mapping routine keeps no window to give back.
    if (usesGuestMapping(size, cpuId)) return true;
    return memUnmap(address, size, cpuId);
}

bool memMapAtCallback(u32 virtualAddress, u64 physicalAddress, u32 size, u32 cpuId) {
    if (!memPagingActive()) return false;
    if (((virtualAddress ^ physicalAddress) & (kPageSize2M - 1)) != 0) return false;
    const u64 length = size != 0 ? size : 1;
    if (length > kMemAddressSpaceEnd - virtualAddress) return false;
    if (physicalAddress >= kMemPhysicalSpaceEnd || length > kMemPhysicalSpaceEnd - physicalAddress) return false;
    if (virtualAddress < kPageSize2M) return false;
    const u32 firstSlot = virtualAddress >> kMemLargePageShift;
    const u32 endSlot = static_cast<u32>(alignUp(virtualAddress + length, kPageSize2M) >> kMemLargePageShift);
    const u64 physicalStart = alignDown(physicalAddress, kPageSize2M);

    lockMap(cpuId);
    bool ok = true;
    for (u32 s = firstSlot; s < endSlot && ok; ++s)
        ok = slotAccepts(s, physicalStart + static_cast<u64>(s - firstSlot) * kPageSize2M);
    if (ok)
        for (u32 s = firstSlot; s < endSlot; ++s)
            writeLarge(s, physicalStart + static_cast<u64>(s - firstSlot) * kPageSize2M, kMemCacheDefault, true, false);
    unlockMap(cpuId);
    return ok;
}
