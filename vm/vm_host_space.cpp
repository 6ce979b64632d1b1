/*
 * Gives a VM CPU its own set of page tables and keeps them usable while the hypervisor runs on
 * them. vmHostSpaceInit creates the root in the pool, registers the refill delegate and maps the
 * layout's ranges one to one; pages outside them are mapped one by one in vmHostSpaceFault. The
 * walker owns the table format, and takeOverWalker copies its root and mode bits into the space
 * after each creation or conversion. When the pool runs dry, onPoolEmpty drops the on-demand
 * pages, which later faults bring back. The guest copies at the end use the OS's checked memory,
 * not these tables.
 */
#include "vm/vm_host_space.h"

#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/stop.h"
#include "os/load_common.h"

namespace {

constexpr u32 kLocMap = 0x07621001;
constexpr u32 kLocFault = 0x07621002;
constexpr u32 kLocForOs = 0x07621003;
constexpr u32 kLocDelegate = 0x07621004;
constexpr u64 kPage = 0x1000;
constexpr u64 k4G = 0x100000000ull;
constexpr u32 kPfPresent = 1u << 0;
constexpr u32 kPfWrite = 1u << 1;
constexpr u32 kCr0Wp = 1u << 16;
constexpr u32 kCr0Nw = 1u << 29;
constexpr u32 kCr0Cd = 1u << 30;
constexpr u32 kCr0Pg = 1u << 31;
constexpr u32 kCr4Pge = 1u << 7;

u32 lo(u64 v) { return static_cast<u32>(v); }
u32 hi(u64 v) { return static_cast<u32>(v >> 32); }

u32 mapInto(VmHostSpace* space, u64 linear, u64 physical, u64 length, u32 attributes) {
    // The two-level form has no 2 MB pages: 4 KB pages throughout.
    if (space->type == kVmHostTwoLevel)
        return gmmuMapRange(&space->walker, linear, physical, length, space->pool, attributes);
    // The pool and the attributes stand in the opposite order to gmmuMapRange.
    return gmmuSetMapping(&space->walker, linear, physical, length, attributes, space->pool);
}

// The walker decides the format, so root, the PAE and PSE bits and longMode must be copied again
// after every change of its root. The other CR4 bits stay as they were.
void takeOverWalker(VmHostSpace* space) {
    space->root = space->walker.root & ~static_cast<u64>(kPtePwt | kPtePcd);
    space->cr4 = (space->cr4 & ~(kCr4Pae | kCr4Pse)) | (space->walker.flags & (kCr4Pae | kCr4Pse));
    space->longMode = space->walker.longMode;
}

// The CR3 the CPU runs on is this space's: the refill changed live tables.
void reloadIfCurrent(const VmHostSpace* space) {
    const u32 cr3 = hwReadCr3();
    // Writing CR3 flushes the TLB and, in PAE mode, makes the CPU reread the directory pointers it
    // caches. PWT and PCD lie in the low 12 bits, which the comparison ignores.
    if ((cr3 & 0xFFFFF000u) == (lo(space->root) & 0xFFFFF000u)) hwWriteCr3(cr3);
}

u32 guestCopy(const GuestMemory* memory, u32 length, u8* buffer, u64* address, bool write) {
    // Every page is checked before the first byte moves.
    if (!gmContains(memory, *address, length)) return 1;
    // Two cursors: at follows the bytes, while *address moves a whole page per boundary. With
    // *address 0x1F00 and length 0x300, the chunks are 0x100 at 0x1F00 and 0x200 at 0x2000, and
    // *address ends at 0x2F00.
    u64 at = *address;
    while (length > 0) {
        const u32 inPage = static_cast<u32>(kPage - (at & (kPage - 1)));
        const u32 chunk = length < inPage ? length : inPage;
        const u32 error = write ? gmWrite(memory, at, buffer, chunk) : gmRead(memory, at, buffer, chunk);
        if (error != 0) return 1;
        buffer += chunk;
        length -= chunk;
        if (length == 0) break;
        if (*address > ~0ull - kPage) return 1;
        *address += kPage;
        at += chunk;
    }
    return 0;
}

}  // namespace

// Tag 7 is the one in kVmHostOnDemand. Ranges mapped with kVmHostMemory or kVmHostDevice do not
// carry it and stay.
void VmHostSpace::onPoolEmpty(PagePool* from) {
    gmmuRemoveTagged(&walker, 7, from);
    reloadIfCurrent(this);
}

// Returns nothing because a failure stops the CPU: code after a call may count on the mapping.
void vmGuestPhysMapRange(VmHostSpace* space, u64 linear, u64 physical, u64 length, u32 attributes) {
    if (mapInto(space, linear, physical, length, attributes) == 0) return;
    errSet(kErrVmHostMap, kLocMap, lo(linear), lo(physical), lo(length), attributes);
    sysStopCpu();
}

u32 vmHostSpaceInit(VmHostSpace* space, PagePool* pool, bool pae, const VmHostLayout* layout) {
    *space = VmHostSpace{};
    space->pool = pool;
    space->type = pae ? kVmHostPae : kVmHostTwoLevel;
    // With WP set, the hypervisor's own writes to read-only pages fault too, which is what the
    // write branch of vmHostSpaceFault handles.
    space->cr0 = (hwReadCr0() | kCr0Pg | kCr0Wp) & ~(kCr0Cd | kCr0Nw);
    // Without global pages no TLB entry outlives the CR3 write in reloadIfCurrent.
    const u32 cr4 = hwReadCr4() & ~kCr4Pge;
    space->cr4 = pae ? (cr4 | kCr4Pae) & ~kCr4Pse : (cr4 | kCr4Pse) & ~kCr4Pae;
    const u32 error = gmmuCreateRoot(&space->walker, pool, space->cr4 & (kCr4Pae | kCr4Pse), false);
    if (error != 0) return error;
    takeOverWalker(space);
    // Registered before the first range is mapped, so that a pool running dry during the mapping
    // can already call onPoolEmpty.
    if (dlgRegister(pool, space, &VmHostSpace::onPoolEmpty) == nullptr) {
        gmmuDestroyTables(&space->walker, pool);
        return errSet(kErrNotEnoughMemory, kLocDelegate, 0);
    }
    for (u32 i = 0; layout != nullptr && i < layout->rangeCount; ++i) {
        const VmHostRange& r = layout->ranges[i];
        if (r.size == 0 || r.base >= k4G) continue;
        // Whole pages, and nothing past 4 GB.
        const u64 first = r.base & ~(kPage - 1);
        // Comparing the size with the room left below 4 GB also keeps base + size from wrapping.
        // Base 0x1800 with size 0x1000 gives first 0x1000 and end 0x3000, two pages.
        const u64 end = r.size > k4G - r.base ? k4G : (r.base + r.size + kPage - 1) & ~(kPage - 1);
        vmGuestPhysMapRange(space, first, first, end - first, r.attributes);
    }
    // Comes after the mappings, since a range covering the image would map it again. An empty
    // image range leaves everything mapped.
    if (layout != nullptr && layout->imageEnd > layout->imageStart)
        gmmuUnmapRange(&space->walker, layout->imageStart & ~(kPage - 1),
                       (layout->imageEnd - (layout->imageStart & ~(kPage - 1)) + kPage - 1) & ~(kPage - 1), pool);
    osSetModeFlag(1);
    return 0;
}

void vmHostSpaceDestroy(VmHostSpace* space) {
    // A null pool marks a space already destroyed, so a second call does nothing.
    if (space->pool == nullptr) return;
    osSetModeFlag(0);
    // The delegate goes first: a refill must not walk tables that are being freed.
    space->pool->unsubscribe(space);
    gmmuDestroyTables(&space->walker, space->pool);
    space->pool = nullptr;
    space->root = 0;
}

// On an error, type, root and CR4 keep their old values. This function loads no CPU register
// itself; the new values are only recorded in the space.
u32 vmHostSpaceSetType(VmHostSpace* space, u32 type) {
    if (type == space->type) return 0;
    u32 error = 0;
    switch (type) {
    case kVmHostTwoLevel: error = gmmuWalkerToTwoLevel(&space->walker, space->pool); break;
    case kVmHostPae: error = gmmuWalkerToPae(&space->walker, space->pool); break;
    case kVmHostFourLevel: error = gmmuWalkerToFourLevel(&space->walker, space->pool); break;
    default: return errSet(kErrVmHostMap, kLocMap, type);
    }
    if (error != 0) return error;
    space->type = type;
    takeOverWalker(space);
    return 0;
}

// Switching the guard off maps nothing: the next fault in the first page maps it on demand.
void vmHostSpaceGuardNull(VmHostSpace* space, bool on) {
    space->guardNull = on ? 1 : 0;
    if (on) gmmuUnmapRange(&space->walker, 0, kPage, space->pool);
}

u32 vmHostSpaceFault(VmHostSpace* space, u32 eip, u64 address, u32 errorCode) {
    // The present bit in the error code means the page was mapped but the access was not allowed;
    // clear, it means no mapping was there.
    if ((errorCode & kPfPresent) != 0) {
        if ((errorCode & kPfWrite) == 0) {
            errSet(kErrVmHostProtection, kLocFault, errorCode, lo(address), eip);
            sysStopCpu();
        }
        // Receives the page's earlier state; the TLB entry is dropped when the page was read-only
        // before.
        bool previous = true;
        if (gmmuSetWritable(&space->walker, address, true, space->pool, &previous) == 0 && !previous)
            hwInvlpg(lo(address));
        return 0;
    }
    if (space->guardNull != 0 && address < kPage) {
        errSet(kErrVmHostNullAccess, kLocFault, lo(address), eip, errorCode);
        sysStopCpu();
    }
    const u64 page = address & ~(kPage - 1);
    // If the single-page call fails, the range routine tries the same page again and either maps
    // it or records the error and stops the CPU.
    if (gmmuMapPage(&space->walker, page, kVmHostOnDemand, space->pool) != 0)
        vmGuestPhysMapRange(space, page, page, kPage, kVmHostOnDemand);
    return 1;
}

u32 vmGuestPhysForOs(VmHostSpace* space, const GuestMemory* memory, u64 address, u32 size) {
    // The test against ~0 - size keeps address + size from wrapping before the range is checked.
    if (size == 0 || size > kVmGuestPhysForOsMax || address > ~0ull - size || !gmContains(memory, address, size))
        return errSet(kErrGuestAddress, kLocForOs, hi(address), lo(address), size);
    // Address 0x5FF0 with size 0x20 gives first 0x5000 and end 0x7000, so both pages touched are
    // checked and mapped.
    const u64 first = address & ~(kPage - 1);
    const u64 end = (address + size + kPage - 1) & ~(kPage - 1);
    // The device modules reach the range at its own address: every page must
    // be the OS's memory at the same host address.
    for (u64 page = first; page < end; page += kPage) {
        u64 host = 0;
        u64 run = 0;
        if (!gmTranslate(memory, page, &host, &run) || host != page)
            return errSet(kErrGuestAddress, kLocForOs, hi(page), lo(page), size);
    }
    // Reached after every page has passed, so a refusal leaves no part mapped. These pages carry
    // no tag 7, so the refill keeps them.
    vmGuestPhysMapRange(space, first, first, end - first, kVmHostMemory);
    return 0;
}

void vmGuestPhysUnmapForOs(VmHostSpace* space, u64 address) {
    const u64 page = address & ~(kPage - 1);
    gmmuUnmapRange(&space->walker, page, 3 * kPage, space->pool);
    for (u32 i = 0; i < 3; ++i) hwInvlpg(lo(page + i * kPage));
}

u32 vmGuestPhysRead(const GuestMemory* memory, u32 length, void* buffer, u64* address) {
    return guestCopy(memory, length, static_cast<u8*>(buffer), address, false);
}

u32 vmGuestPhysWrite(const GuestMemory* memory, u32 length, const void* buffer, u64* address) {
    return guestCopy(memory, length, static_cast<u8*>(const_cast<void*>(buffer)), address, true);
}
