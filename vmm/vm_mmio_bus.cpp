/*
 * Maps a VM's guest-physical pages below 4G to own memory, host ranges, devices or an empty zero
 * page, and emulates the accesses that land on devices. A two-level table holds one entry per
 * page; writers change it under mapLock while vmmioEntry reads it without a lock, so replaced
 * tables are retired instead of freed at once. Devices collect ranges, join them into page-sized
 * regions and put these on the bus, where a slot number in the entry leads back to the region. A
 * trapped access is decoded and run against the device; if the decoder cannot finish it, the
 * instruction is single-stepped on a scratch page and a later completion call delivers the write.
 */
#include "vmm/vm_mmio_bus.h"

#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"
#include "memory/guest_memory.h"
#include "memory/memmap.h"

namespace {

constexpr u64 k4G = 0x100000000ull;
constexpr u32 kErrNoMemory = 2;
constexpr u32 kLocMmioBus = 0x0743A001;

// One table for the whole program, with no lock around it. While it is null, decode and execute
// return false, and trapped accesses fall back to the single step.
const VmmioDecoderOps* gDecoderOps = nullptr;

bool decode(MmioDecoder* decoder, MmioAccessRecord* access) {
    if (gDecoderOps == nullptr || gDecoderOps->decode == nullptr || decoder == nullptr) return false;
    return gDecoderOps->decode(decoder, access);
}

bool execute(MmioDecoder* decoder, MmioAccessRecord* access) {
    if (gDecoderOps == nullptr || gDecoderOps->execute == nullptr || decoder == nullptr) return false;
    return gDecoderOps->execute(decoder, access, 0);
}

u32 pageDown(u32 a) { return a & kVmmioFrameMask; }
// The pointer is cut to 32 bits and used as the page's host frame, so this works only for pages
// below 4G whose virtual address equals their physical one.
u32 frameOf(const void* page) { return static_cast<u32>(reinterpret_cast<uintptr_t>(page)); }

// A table while the VM runs: nullptr when the heap has none (the map then
// keeps the shared entry, the OS's own memory or the zero page).
u32* tryNewTable() {
    u32* table = static_cast<u32*>(malloc(kVmmioPage));
    if (table == nullptr) errSet(kErrNoMemory, kLocMmioBus);
    return table;
}

// A table the bus cannot be built without.
u32* newTable() {
    u32* table = tryNewTable();
    if (table == nullptr) sysStopCpu();
    return table;
}

// One bit per page number: page 0x12345 is bit 5 of byte 0x2468.
bool isOwn(const VmMmioBus* bus, u32 page) { return ((bus->ownPages[page >> 3] >> (page & 7)) & 1u) != 0; }

void markOwn(VmMmioBus* bus, u32 page) {
    bus->ownPages[page >> 3] = static_cast<u8>(bus->ownPages[page >> 3] | (1u << (page & 7)));
}

// The entry of a page that holds nothing of a region: own memory one to one,
// everything else empty.
u32 baseEntry(const VmMmioBus* bus, u32 page) { return isOwn(bus, page) ? 0u : (kVmmioEmpty | frameOf(bus->zeroPage)); }

// Compares pointers, not contents: a private table that happens to equal a shared one still counts
// as private.
bool sharedTable(const VmMmioBus* bus, const u32* table) {
    return table == bus->identityTable || table == bus->emptyTable;
}

// A private copy before any entry of a shared table changes. Map lock held.
u32* privateTable(VmMmioBus* bus, u32 dir) {
    u32* table = bus->directory[dir];
    if (!sharedTable(bus, table)) return table;
    u32* copy = tryNewTable();
    if (copy == nullptr) return nullptr;
    memcpy(copy, table, kVmmioPage);
    // Published only once the copy is complete, so a CPU walking the directory without the lock
    // finds the same entries through either pointer.
    bus->directory[dir] = copy;
    return copy;
}

// Keeps a replaced table allocated until vmmioReclaimTables, because a lock-free reader may have
// fetched the directory pointer just before it changed.
struct RetiredTable : ListNode {
    u32* table = nullptr;
};

// A private table that equals a shared one goes back to sharing it; the old
// table is retired. Map lock held.
void shareIfPossible(VmMmioBus* bus, u32 dir) {
    u32* table = bus->directory[dir];
    if (sharedTable(bus, table)) return;
    // Past the bound the table stays private: a guest moving a region to and
    // fro (its APIC base, a BAR) must not grow the retired list for ever.
    if (bus->retired.count() >= kVmmioRetiredMax) return;
    u32* shared = nullptr;
    if (memcmp(table, bus->identityTable, kVmmioPage) == 0) shared = bus->identityTable;
    else if (memcmp(table, bus->emptyTable, kVmmioPage) == 0) shared = bus->emptyTable;
    if (shared == nullptr) return;
    // The directory moves to the shared table before the old one is put on the retired list. Both
    // hold the same entries at this moment, so a reader sees no difference.
    bus->directory[dir] = shared;
    RetiredTable* node = new RetiredTable;
    if (node == nullptr) return;  // kept in use rather than freed under a CPU
    node->table = table;
    bus->retired.append(node);
}

// Map lock held. When no private table can be allocated, the page silently keeps its old entry.
void setEntry(VmMmioBus* bus, u32 page, u32 entry) {
    const u32 dir = page >> 10;
    // An unchanged entry must not cost a private copy of a shared table, so this test comes before
    // privateTable.
    if (bus->directory[dir][page & 1023] == entry) return;
    u32* table = privateTable(bus, dir);
    if (table != nullptr) table[page & 1023] = entry;
}

// Map lock held.
void writeRegion(VmMmioBus* bus, const MmioRegion* region) {
    u32 host = region->hostBase;
    // The counter is 64 bits wide because a region may end at 0xFFFFFFFF: after page 0xFFFFF000 it
    // becomes 0x100000000 and the loop ends, where a 32-bit counter would wrap to 0 and run on.
    for (u64 address = pageDown(region->first); address < region->last; address += kVmmioPage) {
        u32 frame = 0;
        // Each guest page gets the next host page: a region at 0x5000 of size 0x2000 with host
        // base 0x9000 maps page 5 to 0x9000 and page 6 to 0xA000. Low bits of the host base are
        // dropped.
        if (region->type == kVmmioHostRange) {
            frame = pageDown(host);
            host += kVmmioPage;
        } else if (region->type == kVmmioDevice || region->type == kVmmioLocalApic) {
            // Device and local APIC pages share one placeholder frame; the type and slot in the
            // entry say who answers, not the frame.
            frame = frameOf(bus->devicePage);
        }
        // Type, slot and frame are packed into separate bit fields of one word, so a lock-free
        // reader gets them together. vmmioTranslate, holdRegion and softwarePart take them apart
        // with the same masks.
        setEntry(bus, static_cast<u32>(address >> 12), region->type | (region->slot << kVmmioSlotShift) | frame);
    }
}

// Map lock held. Puts back what vmmioBusInit recorded in ownPages, so the entries a region
// replaced need not be saved.
void clearRegion(VmMmioBus* bus, const MmioRegion* region) {
    for (u64 address = pageDown(region->first); address < region->last; address += kVmmioPage) {
        const u32 page = static_cast<u32>(address >> 12);
        setEntry(bus, page, baseEntry(bus, page));
    }
    // One directory entry spans 4 MiB, so only the tables the region touched are tested for
    // sharing: addresses from 0xFEC00000 to 0xFEFFFFFF fall under directory index 0x3FB.
    const u32 firstDir = region->first >> 22;
    const u32 lastDir = region->last >> 22;
    for (u32 dir = firstDir; dir <= lastDir; ++dir) shareIfPossible(bus, dir);
}

bool overlapsRegion(VmMmioBus* bus, u32 first, u32 last) {
    for (ListNode* n = bus->regions.first(); n != bus->regions.end(); n = n->next) {
        const MmioRegion* r = static_cast<MmioRegion*>(n);
        // Both ends are inclusive, so regions that share a single byte overlap, while
        // 0x1000-0x1FFF and 0x2000-0x2FFF do not.
        if (r->first <= last && first <= r->last) return true;
    }
    return false;
}

// The device region at guestPhys, held for one device call; null when no
// device is there. The entry is read again under the map lock: the
// lock-free read of the caller may predate the region's removal.
MmioRegion* holdRegion(VmMmioBus* bus, u32 guestPhys) {
    LockGuard guard(&bus->mapLock);
    const u32 slot = (vmmioEntry(bus, guestPhys) >> kVmmioSlotShift) & kVmmioSlotMask;
    // Slot 0 means the page has no device region, as for own memory, host ranges, empty pages and
    // the local APIC.
    if (slot == 0 || slot >= kVmmioSlots) return nullptr;
    MmioRegion* region = bus->slots[slot];
    // The hold is counted under the same lock that vmmioRemoveOwner takes to drop its own, so the
    // region cannot be deleted between the lookup and the device call. Pair each hold with
    // releaseRegion.
    if (region != nullptr) ++region->holders;
    return region;
}

// Ends a hold; the last holder of a removed region frees it.
void releaseRegion(VmMmioBus* bus, MmioRegion* region) {
    if (region == nullptr) return;
    {
        LockGuard guard(&bus->mapLock);
        if (--region->holders != 0) return;
    }
    // Runs after the lock is dropped. vmmioRemoveOwner has by then cleared the entries and the
    // slot and unlinked the region, so no new hold can be taken on it.
    delete region;
}

VmmioDevice* deviceOf(const MmioRegion* region) { return region != nullptr ? region->device : nullptr; }

// Map lock held. Tries kVmmioFirstSlot, then lower numbers down to 1; slot 0 is never handed out
// because an entry uses it for "no device". With no slot left the CPU is stopped, so there is no
// failure value to check.
u32 takeSlot(VmMmioBus* bus, MmioRegion* region) {
    if (bus->slots[kVmmioFirstSlot] == nullptr) {
        bus->slots[kVmmioFirstSlot] = region;
        return kVmmioFirstSlot;
    }
    for (u32 slot = kVmmioFirstSlot - 1; slot >= 1; --slot) {
        if (bus->slots[slot] == nullptr) {
            bus->slots[slot] = region;
            return slot;
        }
    }
    sysStopCpu();
}

bool addRegion(VmMmioBus* bus, u32 first, u32 size, u32 type, u32 hostBase, const void* owner, VmmioDevice* device) {
    // The sum is made in 64 bits: first 0xFFFFF000 with size 0x1000 gives exactly 4G and is
    // accepted, one byte more is refused. In 32 bits it would wrap and pass.
    if (size == 0 || static_cast<u64>(first) + size > k4G) return false;
    const u32 last = first + (size - 1);
    MmioRegion* region = new MmioRegion;
    if (region == nullptr) return false;
    {
        LockGuard guard(&bus->mapLock);
        // Test and insertion happen under one hold of the lock, so two callers cannot both claim
        // the same addresses.
        if (overlapsRegion(bus, first, last)) {
            guard.release();
            delete region;
            return false;
        }
        region->first = first;
        region->last = last;
        region->hostBase = hostBase;
        region->owner = owner;
        region->type = type;
        region->device = device;
        // The slot must be known before writeRegion, which stores it in each entry. Host ranges
        // take none and keep 0, which makes vmmioTranslate use the frame directly.
        region->slot = device != nullptr ? takeSlot(bus, region) : 0;
        bus->regions.append(region);
        writeRegion(bus, region);
    }
    // Fired after the lock is dropped, so a listener can call bus functions that take the map lock
    // themselves.
    bus->listeners.fire(bus);
    return true;
}

}  // namespace

void vmmioSetDecoderOps(const VmmioDecoderOps* ops) { gDecoderOps = ops; }

const VmmioDecoderOps* vmmioDecoderOps() { return gDecoderOps; }

// ---- The bus -----------------------------------------------------------------

void vmmioBusInit(VmMmioBus* bus, void* vm, PagePool* pool, const MemRange* map, u8 osKey, bool helperMachine) {
    bus->vm = vm;
    bus->pool = pool;
    bus->devicePage = static_cast<u8*>(poolTakeOrRefill(pool));
    bus->zeroPage = static_cast<u8*>(poolTakeOrRefill(pool));
    memset(bus->devicePage, 0, kVmmioPage);
    memset(bus->zeroPage, 0, kVmmioPage);
    bus->identityTable = newTable();
    bus->emptyTable = newTable();
    // One bit for each of the 2^20 pages below 4G, 128 KiB in all.
    bus->ownPages = static_cast<u8*>(malloc(kVmmioTableEntries * kVmmioTableEntries / 8));
    if (bus->ownPages == nullptr) {
        errSet(kErrNoMemory, kLocMmioBus);
        sysStopCpu();
    }
    memset(bus->ownPages, 0, kVmmioTableEntries * kVmmioTableEntries / 8);
    // Start with the whole space empty: all directory entries share emptyTable, and the walk below
    // adds only what the map grants.
    for (u32 i = 0; i < kVmmioTableEntries; ++i) {
        bus->identityTable[i] = 0;
        bus->emptyTable[i] = kVmmioEmpty | frameOf(bus->zeroPage);
        bus->directory[i] = bus->emptyTable;
    }
    const u32 entries = memAccessEntryCount();
    LockGuard guard(&bus->mapLock);
    for (const MemRange* range = map; range != nullptr; range = range->next) {
        if (range->base >= k4G || range->size == 0) continue;
        // A range the OS sees elsewhere than at its own address is not one to one.
        if (range->guestAddress != kMemNoGuestAddress && range->guestAddress != range->base) continue;
        bool mapped = false;
        for (u32 e = 0; range->access != nullptr && e < entries && !mapped; ++e) {
            // One access entry with matching key and nonzero access bits is enough; the loop stops
            // there.
            mapped = range->access[e].apicId == osKey && range->access[e].access != 0;
        }
        if (helperMachine && (range->type == kMemTypeDevice || range->type == kMemTypeFirmware ||
                              range->type == kMemTypeHelperMachine)) {
            mapped = true;
        }
        if (!mapped) continue;
        u64 start = range->base;
        u64 end = range->base + range->size;
        if (end > k4G) end = k4G;
        // These types are rounded inward, so a page only partly in the range is not mapped on its
        // account: 0x1800-0x4800 yields pages 2 and 3. A range inside a single page ends with
        // start above end and maps nothing.
        if (range->type <= kMemTypeOsLast) {
            start = (start + kVmmioPage - 1) & ~static_cast<u64>(kVmmioPage - 1);
            end &= ~static_cast<u64>(kVmmioPage - 1);
        } else {
            // Other types are rounded outward so that no byte of the range is lost: the same
            // 0x1800-0x4800 yields pages 1 to 4.
            start &= ~static_cast<u64>(kVmmioPage - 1);
            end = (end + kVmmioPage - 1) & ~static_cast<u64>(kVmmioPage - 1);
            if (end > k4G) end = k4G;
        }
        for (u64 a = start; a < end;) {
            const u32 page = static_cast<u32>(a >> 12);
            markOwn(bus, page);
            // An aligned stretch of 4 MiB or more takes the shared identity table as a whole,
            // which saves a private table and 1024 single entries.
            if ((a & 0x3FFFFF) == 0 && end - a >= 0x400000) {
                for (u32 p = 0; p < kVmmioTableEntries; ++p) markOwn(bus, page + p);
                u32* old = bus->directory[page >> 10];
                // An earlier range may have left a private table here. It is freed at once, not
                // retired, which is right only while no CPU walks this directory yet.
                if (!sharedTable(bus, old)) free(old);
                bus->directory[page >> 10] = bus->identityTable;
                a += 0x400000;
                continue;
            }
            setEntry(bus, page, 0);
            a += kVmmioPage;
        }
    }
    // Neighbouring ranges may together have filled a table page by page; such tables go back to
    // the shared one here.
    for (u32 dir = 0; dir < kVmmioTableEntries; ++dir) shareIfPossible(bus, dir);
    // Released by hand because vmmioReclaimTables takes the same lock.
    guard.release();
    vmmioReclaimTables(bus);
}

VmMmioBus::~VmMmioBus() {
    for (u32 dir = 0; dir < kVmmioTableEntries; ++dir) {
        // Private tables have to go first: sharedTable compares against identityTable and
        // emptyTable, and freeing a shared one here would free it once per directory entry.
        if (directory[dir] != nullptr && !sharedTable(this, directory[dir])) free(directory[dir]);
        directory[dir] = nullptr;
    }
    vmmioReclaimTables(this);
    free(identityTable);
    free(emptyTable);
    free(ownPages);
    if (pool != nullptr) {
        if (devicePage != nullptr) pagePoolFree(pool, devicePage);
        if (zeroPage != nullptr) pagePoolFree(pool, zeroPage);
    }
    while (!highRegions.empty()) {
        ListNode* n = highRegions.first();
        highRegions.unlink(n);
        delete static_cast<MmioHighRegion*>(n);
    }
    while (!regions.empty()) {
        ListNode* n = regions.first();
        regions.unlink(n);
        delete static_cast<MmioRegion*>(n);
    }
}

// Call only when no CPU can still be reading through a directory pointer fetched earlier; the map
// lock does not stop those readers.
void vmmioReclaimTables(VmMmioBus* bus) {
    LockGuard guard(&bus->mapLock);
    while (!bus->retired.empty()) {
        ListNode* n = bus->retired.first();
        bus->retired.unlink(n);
        RetiredTable* node = static_cast<RetiredTable*>(n);
        free(node->table);
        delete node;
    }
}

bool vmmioMapRange(VmMmioBus* bus, u32 first, u32 size, u32 hostAddress, const void* owner) {
    return addRegion(bus, first, size, kVmmioHostRange, hostAddress, owner, nullptr);
}

bool vmmioAddHandler(VmMmioBus* bus, u32 first, u32 size, const void* owner, VmmioDevice* device) {
    return addRegion(bus, first, size, kVmmioDevice, 0, owner, device);
}

// Removes all regions of one owner and returns how many there were. Entries, slot and list link go
// under one hold of the lock, so holdRegion either got its hold before or finds no region
// afterwards.
u32 vmmioRemoveOwner(VmMmioBus* bus, const void* owner) {
    u32 removed = 0;
    // Gathers the regions to delete, so that the deletes run after the lock is dropped. It reuses
    // their list links, which are free once they are unlinked from the bus.
    CountedList unheld;
    {
        LockGuard guard(&bus->mapLock);
        ListNode* n = bus->regions.first();
        while (n != bus->regions.end()) {
            // Read before the region leaves the list, since appending it to unheld rewrites its
            // links.
            ListNode* next = n->next;
            MmioRegion* region = static_cast<MmioRegion*>(n);
            if (region->owner == owner) {
                // Back to what the OS's map says, never to host memory at
                // the guest-physical address.
                clearRegion(bus, region);
                if (region->slot != 0) bus->slots[region->slot] = nullptr;
                bus->regions.unlink(region);
                // A region an access still holds is freed by that access.
                if (--region->holders == 0) unheld.append(region);
                ++removed;
            }
            n = next;
        }
    }
    while (!unheld.empty()) {
        ListNode* n = unheld.first();
        unheld.unlink(n);
        delete static_cast<MmioRegion*>(n);
    }
    bus->listeners.fire(bus);
    return removed;
}

// Takes no lock, so the answer may be out of date when it is used; holdRegion reads again for that
// reason. For 0xFEE00123 the directory index is 0x3FB and the table index 0x200.
u32 vmmioEntry(const VmMmioBus* bus, u32 guestPhys) {
    return bus->directory[guestPhys >> 22][(guestPhys >> 12) & 1023];
}

u32 vmmioBusToHost(const VmMmioBus* bus, u32 guestPhys) {
    const u32 entry = vmmioEntry(bus, guestPhys);
    // Entry 0 stands for own memory, mapped one to one. Otherwise the frame replaces the page
    // number and the offset stays: with frame 0x9000, guest address 0x5123 gives 0x9123. Device
    // pages give the placeholder page, not the device.
    if (entry == 0) return guestPhys;
    return (entry & kVmmioFrameMask) | (guestPhys & (kVmmioPage - 1));
}

// Scans the list in order and returns the first match, both ends inclusive. No hold is taken, so
// the device must outlive the caller's use of it.
VmmioDevice* vmmioFindHigh(VmMmioBus* bus, u64 address) {
    LockGuard guard(&bus->mapLock);
    for (ListNode* n = bus->highRegions.first(); n != bus->highRegions.end(); n = n->next) {
        const MmioHighRegion* r = static_cast<MmioHighRegion*>(n);
        if (r->first <= address && address <= r->last) return r->device;
    }
    return nullptr;
}

// ---- Devices -----------------------------------------------------------------

VmmioDevice::~VmmioDevice() {
    // Frees only the range list. Bus regions keep pointing at the device until
    // vmmioSetMapped(device, false) removes them, so that call comes first.
    while (!ranges.empty()) {
        ListNode* n = ranges.first();
        ranges.unlink(n);
        delete static_cast<MmioDeviceRange*>(n);
    }
}

void vmmioDeviceInit(VmmioDevice* device, VmMmioBus* bus) {
    device->bus = bus;
    device->mapped = 0;
    device->unclaimedMode = kVmmioUnclaimedAllOnes;
}

// Chooses what happens to accesses the device refuses. Only kVmmioUnclaimedWindow lets them reach
// real hardware, and then only inside the window from vmmioSetRealWindow; with other values reads
// give ones and writes are dropped.
void vmmioSetPriority(VmmioDevice* device, u32 mode) { device->unclaimedMode = mode; }

// A size of 0 turns the window off.
void vmmioSetRealWindow(VmmioDevice* device, u64 base, u64 size) {
    device->realBase = base;
    device->realSize = size;
}

namespace {

// Sorts by first address, then by last, exchanging the values while the nodes stay linked as they
// are. After a swap it steps back one pair to let the smaller range sink further: 3,1,2 becomes
// 1,3,2, then 1,2,3.
void sortRanges(CountedList* list) {
    ListNode* a = list->first();
    if (a == list->end()) return;
    ListNode* b = a->next;
    while (b != list->end()) {
        MmioDeviceRange* ra = static_cast<MmioDeviceRange*>(a);
        MmioDeviceRange* rb = static_cast<MmioDeviceRange*>(b);
        if (ra->first > rb->first || (ra->first == rb->first && ra->last > rb->last)) {
            const u32 f = ra->first, l = ra->last;
            ra->first = rb->first;
            ra->last = rb->last;
            rb->first = f;
            rb->last = l;
            if (a != list->first()) {
                b = a;
                a = a->previous;
                continue;
            }
        }
        a = b;
        b = b->next;
    }
}

// In 64 bits so that 0xFFFFFFFF rounds up to 4G and not to 0. An aligned address stays as it is.
u64 pageUp(u64 a) { return (a + kVmmioPage - 1) & ~static_cast<u64>(kVmmioPage - 1); }

// The bus size of a joined run [a, b]: a whole page for a last address that
// is not page-aligned, else up to the page that last address starts.
u32 runSize(u32 first, u32 last) {
    const u64 span = static_cast<u64>(last) - first;
    if ((last & (kVmmioPage - 1)) != 0)
        return static_cast<u32>((span + kVmmioPage) & ~static_cast<u64>(kVmmioPage - 1));
    return static_cast<u32>(span);
}

}  // namespace

// Adds the addresses first to last, both inclusive, to the device. Below 4G they reach the bus
// only through vmmioSetMapped; above, they are found as soon as they are listed.
bool vmmioAddRegion(VmmioDevice* device, u64 first, u64 last) {
    if (first > last) return false;
    VmMmioBus* bus = device->bus;
    if (last > k4G) {
        MmioHighRegion* high = new MmioHighRegion;
        if (high == nullptr) return false;
        // Widened to whole pages: 0x100000800-0x100001800 is kept as 0x100000000-0x100001FFF.
        high->first = first & ~static_cast<u64>(kVmmioPage - 1);
        high->last = pageUp(last) - 1;
        high->owner = device;
        high->device = device;
        LockGuard guard(&bus->mapLock);
        bus->highRegions.append(high);
        return true;
    }
    if (last >= k4G) return false;
    for (ListNode* n = device->ranges.first(); n != device->ranges.end(); n = n->next) {
        const MmioDeviceRange* r = static_cast<MmioDeviceRange*>(n);
        if ((r->first <= first && first <= r->last) || (r->first <= last && last <= r->last)) return false;
    }
    MmioDeviceRange* range = new MmioDeviceRange;
    if (range == nullptr) return false;
    range->first = static_cast<u32>(first);
    range->last = static_cast<u32>(last);
    device->ranges.append(range);
    // vmmioSetMapped joins neighbours in one forward pass and relies on this order.
    if (device->ranges.count() >= 2) sortRanges(&device->ranges);
    // A mapped device is taken off and put back, because the new range may share a page with an
    // existing region and has to be joined with it.
    if (device->mapped != 0) {
        vmmioSetMapped(device, false);
        vmmioSetMapped(device, true);
    }
    return true;
}

bool vmmioSetMapped(VmmioDevice* device, bool on) {
    bool result = false;
    if (!on) {
        if (device->mapped == 0) return false;
        // Regions are added with the device as their own owner, so this one call finds all its
        // runs.
        result = vmmioRemoveOwner(device->bus, device) != 0;
        device->mapped = 0;
        return result;
    }
    if (device->mapped != 0 || device->ranges.empty()) return false;
    ListNode* n = device->ranges.first();
    while (n != device->ranges.end()) {
        const MmioDeviceRange* r = static_cast<MmioDeviceRange*>(n);
        const u32 a = r->first;
        u32 b = r->last;
        n = n->next;
        // Ranges that share a page must become one region, since the bus refuses overlaps and an
        // entry names one slot. With 0x1000-0x10FF and 0x1800-0x18FF, the second starts below
        // 0x2000, so both form one run of size 0x1000.
        while (n != device->ranges.end() && static_cast<MmioDeviceRange*>(n)->first < pageUp(b)) {
            const u32 nextLast = static_cast<MmioDeviceRange*>(n)->last;
            if (nextLast > b) b = nextLast;
            n = n->next;
        }
        const u32 first = pageDown(a);
        u32 size = runSize(first, b);
        // A range that is a single page-aligned address makes runSize return 0, which addRegion
        // would refuse; it gets its whole page.
        if (size == 0) size = kVmmioPage;
        result = vmmioAddHandler(device->bus, first, size, device, device);
    }
    device->mapped = 1;
    return result;
}

void vmmioPhysRead(VmmioDevice*, void* buffer, u64 address, u32 size) {
    if (address + size <= k4G) {
        // Widths of 1, 2 and 4 are done as one access of that width, because hardware registers
        // can react differently to split accesses. Other sizes go byte by byte.
        switch (size) {
        case 1: *static_cast<u8*>(buffer) = hwPhysRead8(address); return;
        case 2: {
            const u16 v = hwPhysRead16(address);
            // Copied through a local because the caller's buffer need not be aligned.
            memcpy(buffer, &v, 2);
            return;
        }
        case 4: {
            const u32 v = hwPhysRead32(address);
            memcpy(buffer, &v, 4);
            return;
        }
        default:
            for (u32 i = 0; i < size; ++i) static_cast<u8*>(buffer)[i] = hwPhysRead8(address + i);
            return;
        }
    }
    // An access that ends above 4G goes through a temporary window. If none can be opened, the
    // buffer keeps its old contents.
    const u32 window = hwOpenWindow(address, size, static_cast<u32>(cpuGetApicId()));
    if (window == 0) return;
    memcpy(buffer, reinterpret_cast<const void*>(static_cast<uintptr_t>(window)), size);
    hwCloseWindow(window, size, static_cast<u32>(cpuGetApicId()));
}

void vmmioPhysWrite(VmmioDevice*, const void* buffer, u64 address, u32 size) {
    if (address + size <= k4G) {
        // clang-format off
        switch (size) {
            case 1: hwPhysWrite8(address, *static_cast<const u8*>(buffer)); return;
            case 2: { u16 v; memcpy(&v, buffer, 2); hwPhysWrite16(address, v); return; }
            case 4: { u32 v; memcpy(&v, buffer, 4); hwPhysWrite32(address, v); return; }
            default:
                for (u32 i = 0; i < size; ++i) hwPhysWrite8(address + i, static_cast<const u8*>(buffer)[i]);
                return;
        }
        // clang-format on
    }
    const u32 window = hwOpenWindow(address, size, static_cast<u32>(cpuGetApicId()));
    // Without a window the write is dropped, and the caller is not told.
    if (window == 0) return;
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(window)), buffer, size);
    hwCloseWindow(window, size, static_cast<u32>(cpuGetApicId()));
}

namespace {

bool inRealWindow(const VmmioDevice* device, u64 address, u32 size) {
    if (device->realSize == 0 || size == 0) return false;
    if (address < device->realBase) return false;
    const u64 offset = address - device->realBase;
    // Compares with the room left instead of adding, so a huge address or size cannot wrap. With a
    // window of size 0x1000, 8 bytes at offset 0xFFC are refused because only 4 remain.
    return offset <= device->realSize && size <= device->realSize - offset;
}

}  // namespace

void vmmioUnclaimedRead(VmmioDevice* device, u64 address, u32 size, void* value) {
    if (device->unclaimedMode == kVmmioUnclaimedWindow && inRealWindow(device, address, size)) {
        vmmioPhysRead(device, value, address, size);
        return;
    }
    if (size == 8) {
        // An 8-byte read gives ones in the low half and zeros in the high half, unlike the
        // narrower sizes, which are all ones.
        const u32 parts[2] = {0xFFFFFFFFu, 0};
        memcpy(value, parts, 8);
        return;
    }
    memset(value, 0xFF, size);
}

void vmmioUnclaimedWrite(VmmioDevice* device, u64 address, u32 size, const void* value) {
    if (device->unclaimedMode == kVmmioUnclaimedWindow && inRealWindow(device, address, size)) {
        vmmioPhysWrite(device, value, address, size);
    }
}

namespace {

// One access of 1, 2, 4 or 8 bytes; without a device reads are all ones
// and writes go nowhere.
void devicePiece(VmmioDevice* device, u64 address, u32 size, bool isWrite, u8* bytes) {
    if (device == nullptr) {
        if (!isWrite) memset(bytes, 0xFF, size);
        return;
    }
    // The device callbacks take the address as two 32-bit halves. A false return means the device
    // does not claim the access, which then goes to the unclaimed handlers.
    const u32 low = static_cast<u32>(address), high = static_cast<u32>(address >> 32);
    if (isWrite) {
        if (!device->write(low, high, size, bytes)) vmmioUnclaimedWrite(device, address, size, bytes);
    } else if (!device->read(low, high, size, bytes)) {
        vmmioUnclaimedRead(device, address, size, bytes);
    }
}

// Devices take naturally sized accesses: a wider or odd one goes in the
// widest pieces that fit.
void devicePieces(VmmioDevice* device, u64 address, u32 size, bool isWrite, u8* bytes) {
    for (u32 done = 0; done < size;) {
        // Restarts from 8 for each piece and halves until it fits what is left: 7 bytes go as 4, 2
        // and 1, and 12 bytes as 8 and 4. A size of 0 does nothing.
        u32 piece = 8;
        while (piece > size - done) piece >>= 1;
        devicePiece(device, address + done, piece, isWrite, bytes + done);
        done += piece;
    }
}

}  // namespace

// Returns 2 when the access is complete. Returns 1 when the instruction still has to be stepped;
// accessLock then stays held and the record keeps pointing at value, so the buffer must stay valid
// until vmmioDeviceFinish runs.
u32 vmmioDispatch(VmmioDevice* device, MmioDecoder* decoder, u64 address, bool isWrite, void* value) {
    guardLockAcquire(&device->accessLock, 1);
    device->accessInProgress = 1;
    MmioAccessRecord& access = device->access;
    access = MmioAccessRecord{};
    access.isWrite = isWrite ? 1 : 0;
    access.address = address;
    access.value = value;
    // The size limit also bounds the copies into valueBuffer below, so a decoded size is not used
    // before this test.
    if (!decode(decoder, &access) || access.size == 0 || access.size > kVmmioMaxAccess) {
        access.size = kVmmioStepAccess;
        access.plainWrite = 0;
    }
    u8* bytes = static_cast<u8*>(value);
    // A read-modify-write needs the old value first. A plain write does not, and skipping the read
    // spares the device any side effect reading may have.
    if (access.plainWrite == 0) devicePieces(device, address, access.size, false, bytes);
    // The decoder completes the instruction on the device's buffer: a write
    // leaves the register's value there, a read takes the device's from it.
    memcpy(device->valueBuffer, value, access.size);
    access.value = device->valueBuffer;
    const bool executed = execute(decoder, &access);
    // Pointed back at the caller's buffer before the early return, since vmmioDeviceFinish takes
    // the bytes to write from there.
    access.value = value;
    if (!executed) return 1;
    memcpy(value, device->valueBuffer, access.size);
    if (isWrite) devicePieces(device, address, access.size, true, bytes);
    device->accessInProgress = 0;
    guardLockRelease(&device->accessLock);
    return 2;
}

// Second half of a vmmioDispatch that returned 1: passes the bytes the stepped instruction left in
// the buffer to the device, then frees the lock. Without an access in progress it does nothing, so
// it can follow a completed dispatch too.
void vmmioDeviceFinish(VmmioDevice* device) {
    if (device->accessInProgress == 0) return;
    MmioAccessRecord& access = device->access;
    if (access.isWrite != 0 && access.value != nullptr) {
        devicePieces(device, access.address, access.size, true, static_cast<u8*>(access.value));
    }
    device->accessInProgress = 0;
    guardLockRelease(&device->accessLock);
}

// ---- Per CPU -------------------------------------------------------------------

VmCpuMmio::~VmCpuMmio() {
    // An access left unfinished may still hold a removed region, and this release may be what
    // frees it.
    if (bus != nullptr) releaseRegion(bus, pendingRegion);
    pendingRegion = nullptr;
    PagePool* pool = bus != nullptr ? bus->pool : nullptr;
    if (pool != nullptr) {
        if (scratch1 != nullptr) pagePoolFree(pool, scratch1);
        if (scratch2 != nullptr) pagePoolFree(pool, scratch2);
    }
}

void vmmioCpuInit(VmCpuMmio* cpu, void* vm, VmMmioBus* bus, PagePool* pool) {
    cpu->vm = vm;
    cpu->bus = bus;
    // scratch1 stands in for the local APIC page and scratch2 for device pages, as vmmioTranslate
    // uses them.
    cpu->scratch1 = static_cast<u8*>(poolTakeOrRefill(pool));
    cpu->scratch2 = static_cast<u8*>(poolTakeOrRefill(pool));
    memset(cpu->scratch1, 0, kVmmioPage);
    memset(cpu->scratch2, 0, kVmmioPage);
}

void vmmioSetRegion(VmCpuMmio* cpu, u32 apicPage) {
    cpu->apicPage = apicPage;
    cpu->apicEnabled = 1;
    {
        LockGuard guard(&cpu->bus->mapLock);
        // Only describes the page to writeRegion. It never enters the region list or a slot, so
        // overlapsRegion and vmmioRemoveOwner do not see the APIC page.
        MmioRegion region;
        region.first = pageDown(apicPage);
        region.last = pageDown(apicPage) + kVmmioPage - 1;
        region.type = kVmmioLocalApic;
        writeRegion(cpu->bus, &region);
    }
    cpu->apicPageListeners.fire(cpu);
}

u64 vmGuestPhysToHost(const VmCpuMmio* cpu, u64 guestPhys) {
    // The table covers only the first 4G; higher addresses are returned unchanged.
    if (guestPhys >= k4G) return guestPhys;
    return vmmioBusToHost(cpu->bus, static_cast<u32>(guestPhys));
}

namespace {

// Takes the CPU's single pending record by turning busy from 0 to 1, and spins while an earlier
// access still owns it. Slot 0 marks a local APIC access, which vmmioCompletePending relies on.
void startPending(VmCpuMmio* cpu, u32 guestPhys, u32 scratch, bool isWrite, u32 slot) {
    while (hwCmpxchg32(&cpu->pending.busy, 0, 1) != 0) hwPause();
    cpu->pending.state = kMmioPendingStarted;
    cpu->pending.address = guestPhys;
    cpu->pending.guestAddress = guestPhys;
    cpu->pending.scratchAddress = scratch;
    cpu->pending.isWrite = isWrite ? 1 : 0;
    cpu->pending.slot = slot;
}

bool softwarePart(VmCpuMmio* cpu, VmmioDevice* apic, u64 address, u32 size, bool isWrite, u8* value);

// The part of a decoded access that runs past its page: the OS's own memory
// through guest memory, a device, local APIC or host range as the emulator
// reaches them; anything else reads as zeros and drops writes, as a refused
// page does.
void nextPageAccess(VmCpuMmio* cpu, VmmioDevice* apic, u64 address, u32 size, bool isWrite, u8* bytes) {
    // Entry 0 is own memory, so the bytes go through guest memory. If that fails or cpu->memory is
    // null, a read ends up as zeros below.
    if (address < k4G && vmmioEntry(cpu->bus, static_cast<u32>(address)) == 0) {
        if (cpu->memory != nullptr) {
            const u32 error = isWrite ? gmWrite(cpu->memory, address, bytes, size)
                                      : gmRead(cpu->memory, address, bytes, size);
            if (error == 0) return;
        }
    } else if (softwarePart(cpu, apic, address, size, isWrite, bytes)) {
        return;
    }
    if (!isWrite) memset(bytes, 0, size);
}

// Emulates the access of a started pending record with device; it stays
// busy when the decoder cannot complete the instruction. The guest chose
// the offset and the width: nothing past the page's end reaches the device
// or the scratch page.
void deviceAccess(VmCpuMmio* cpu, VmmioDevice* apic, MmioPending* pending, VmmioDevice* device, MmioDecoder* decoder) {
    u8* scratch = reinterpret_cast<u8*>(static_cast<uintptr_t>(pending->scratchAddress));
    // Bytes left in the page: at offset 0xFFE room is 2, so a 4-byte access gives the device 2
    // bytes and nextPageAccess the other 2.
    const u32 room = kVmmioPage - static_cast<u32>(pending->address & (kVmmioPage - 1));
    u8 value[kVmmioMaxAccess] = {};
    MmioAccessRecord access{};
    access.isWrite = pending->isWrite;
    access.address = pending->address;
    access.value = value;
    const bool decoded = decode(decoder, &access) && access.size != 0 && access.size <= kVmmioMaxAccess;
    if (!decoded) {
        access.size = kVmmioStepAccess;
        access.plainWrite = 0;
    }
    const u32 inPage = access.size < room ? access.size : room;
    // Only a decoded access knows what lies past the page; the single step
    // reaches the next page through the guest's own tables.
    const u32 beyond = decoded ? access.size - inPage : 0;
    const u64 next = pending->address + inPage;
    // Kept in the record because vmmioCompletePending writes this many bytes from the scratch page
    // after the single step.
    pending->size = inPage;
    if (access.plainWrite == 0) {
        devicePieces(device, pending->address, inPage, false, value);
        if (beyond != 0) nextPageAccess(cpu, apic, next, beyond, false, value + inPage);
    }
    // A single step finds the device's value where the guest reads it.
    memcpy(scratch, value, inPage);
    // Leaving here keeps the record busy with the value already in the scratch page, which is what
    // the single step works on.
    if (!decoded || !execute(decoder, &access)) return;
    if (pending->isWrite != 0) {
        devicePieces(device, pending->address, inPage, true, value);
        if (beyond != 0) nextPageAccess(cpu, apic, next, beyond, true, value + inPage);
    }
    // State is set before busy is cleared, since startPending waits on busy and may reuse the
    // record from then on.
    pending->state = kMmioPendingFinished;
    pending->busy = 0;
}

}  // namespace

// Returns the host address the faulting instruction should use: the guest address itself for own
// memory, a frame for host ranges and empty pages, or a scratch page for devices. Afterwards
// vmmioIdle tells whether a single step is still owed.
u32 vmmioTranslate(VmCpuMmio* cpu, VmmioDevice* apic, MmioDecoder* decoder, u32 guestPhys, bool isWrite) {
    cpu->pending.state = kMmioPendingStarted;
    const u32 entry = vmmioEntry(cpu->bus, guestPhys);
    if (entry == 0) return guestPhys;
    const u32 offset = guestPhys & (kVmmioPage - 1);
    const u32 type = entry & kVmmioTypeMask;
    if (type == kVmmioLocalApic) {
        const u32 scratch = frameOf(cpu->scratch1) + offset;
        if (cpu->apicBypass != 0) return scratch;
        startPending(cpu, guestPhys, scratch, isWrite, 0);
        // Listeners get a copy and may clear its busy field to say they have dealt with the
        // access; the device is then not called and the real record is freed.
        MmioPending copy = cpu->pending;
        cpu->apicAccessListeners.fire(&copy);
        if (copy.busy == 0) {
            cpu->pending.busy = 0;
            return scratch;
        }
        cpu->pendingListeners.fire(&copy);
        deviceAccess(cpu, apic, &copy, apic, decoder);
        // The record keeps the access's size for the write after the single
        // step, and is free when the decoder already finished it.
        cpu->pending = copy;
        return scratch;
    }
    const u32 slot = (entry >> kVmmioSlotShift) & kVmmioSlotMask;
    // Without a slot the page is a host range or empty, and the frame in the entry answers
    // directly; for an empty page that is the zero page.
    if (slot == 0) return (entry & kVmmioFrameMask) + offset;
    const u32 scratch = frameOf(cpu->scratch2) + offset;
    startPending(cpu, guestPhys, scratch, isWrite, slot);
    // May be null if the region was removed since the entry was read. The access then goes on
    // without a device: reads give ones and writes vanish.
    MmioRegion* region = holdRegion(cpu->bus, guestPhys);
    deviceAccess(cpu, apic, &cpu->pending, deviceOf(region), decoder);
    if (cpu->pending.state == kMmioPendingFinished) {
        releaseRegion(cpu->bus, region);
        return scratch;
    }
    // The write after the single step goes to the device found now.
    releaseRegion(cpu->bus, cpu->pendingRegion);
    // The hold passes to the CPU so that the device region survives until vmmioCompletePending,
    // even if its owner is removed during the step.
    cpu->pendingRegion = region;
    cpu->pendingListeners.fire(&cpu->pending);
    return scratch;
}

// Ends an access left to the single step. For a write, the bytes the instruction put in the
// scratch page go to the device; with complete false they are dropped. The returned copy has busy
// 0 in either case.
MmioPending vmmioCompletePending(VmCpuMmio* cpu, VmmioDevice* apic, MmioDecoder*, bool complete) {
    MmioPending copy = cpu->pending;
    MmioRegion* region = cpu->pendingRegion;
    cpu->pendingRegion = nullptr;
    // The decoder had already finished the access, so writing again would hit the device twice;
    // only a leftover hold is dropped.
    if (copy.busy == 0) {
        releaseRegion(cpu->bus, region);
        return copy;
    }
    copy.busy = 0;
    if (complete && copy.isWrite != 0) {
        VmmioDevice* device = copy.slot == 0 ? apic : deviceOf(region);
        u8* scratch = reinterpret_cast<u8*>(static_cast<uintptr_t>(copy.scratchAddress));
        if (device != nullptr) devicePieces(device, copy.address, copy.size, true, scratch);
    }
    releaseRegion(cpu->bus, region);
    // Cleared only after the device has had its write, because a new access may take over the
    // record and scratch page as soon as busy is 0.
    cpu->pending.busy = 0;
    return copy;
}

namespace {

// The device or host memory of one part of an access that stays in one
// page; false when nothing of the VM covers it.
bool softwarePart(VmCpuMmio* cpu, VmmioDevice* apic, u64 address, u32 size, bool isWrite, u8* value) {
    VmmioDevice* device = nullptr;
    MmioRegion* region = nullptr;
    if (address >= k4G) {
        device = vmmioFindHigh(cpu->bus, address);
    } else {
        const u32 entry = vmmioEntry(cpu->bus, static_cast<u32>(address));
        const u32 type = entry & kVmmioTypeMask;
        const u32 slot = (entry >> kVmmioSlotShift) & kVmmioSlotMask;
        if (type == kVmmioLocalApic) {
            device = apic;
        } else if (type == kVmmioDevice) {
            // Looked up again under the lock and held, so a removal during the device call cannot
            // free the region.
            region = holdRegion(cpu->bus, static_cast<u32>(address));
            device = deviceOf(region);
        } else if (type == kVmmioHostRange && slot == 0) {
            const u64 host = (entry & kVmmioFrameMask) | (address & (kVmmioPage - 1));
            if (isWrite) vmmioPhysWrite(nullptr, value, host, size);
            else vmmioPhysRead(nullptr, value, host, size);
            return true;
        }
    }
    if (device == nullptr) return false;
    // Held across all pieces, so an access split into several device calls does not mix with one
    // from vmmioDispatch on the same device.
    guardLockAcquire(&device->accessLock, 1);
    devicePieces(device, address, size, isWrite, value);
    guardLockRelease(&device->accessLock);
    releaseRegion(cpu->bus, region);
    return true;
}

}  // namespace

bool vmmioSoftwareAccess(VmCpuMmio* cpu, VmmioDevice* apic, u64 address, u32 size, bool isWrite, void* value) {
    u8* bytes = static_cast<u8*>(value);
    // 64-bit arithmetic throughout: the guest chose the address and size.
    if (cpu->bus == nullptr || size == 0 || address + size < address) return false;
    for (u32 done = 0; done < size;) {
        const u64 at = address + done;
        const u64 room = kVmmioPage - (at & (kVmmioPage - 1));
        // Cut at page ends because each page may belong to something else: 4 bytes at 0x1FFE
        // become 2 at 0x1FFE and 2 at 0x2000.
        const u32 part = room < size - done ? static_cast<u32>(room) : size - done;
        if (!softwarePart(cpu, apic, at, part, isWrite, bytes + done)) {
            // Listeners learn the exact part nobody covers. Parts before it have already been
            // carried out and are not undone.
            cpu->bus->unresolvedListeners.fire(at, part);
            return false;
        }
        done += part;
    }
    return true;
}

// The offset is reduced to its place in the page, so the result stays inside scratch2 whatever is
// passed.
u32 vmmioScratchAddr(const VmCpuMmio* cpu, u32 offset) { return frameOf(cpu->scratch2) + (offset & (kVmmioPage - 1)); }

u8* vmmioScratchPage(const VmCpuMmio* cpu) { return cpu->scratch2; }

bool vmmioIdle(const VmCpuMmio* cpu) { return cpu->pending.busy == 0; }
