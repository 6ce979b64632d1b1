// "Init memory": normalises the boot memory map, builds the working map from
// it (holes and everything above the last entry unlisted, non-RAM entries
// device ranges), takes out the hypervisor's own regions and reports the RAM
// found. Also the second heap region, reserved from the working map.
#include "memory/mem_init.h"

#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/boot_memory.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"

namespace {

constexpr u32 kLocTwice = 0x0409A001;
constexpr u32 kLocWorkingAlloc = 0x0409A002;
constexpr u32 kLocNoInformation = 0x0409A003;
constexpr u32 kLocDynamicHeap = 0x0409A004;
constexpr u32 kLocEmptyRange = 0x0409A005;

MemImageLayout layout = {0, 0, 0, 0};
bool layoutSet;

u32 reserveExactly(u64 start, u64 end, u32 type, u8 order) {
    if (end <= start) return errSet(kErrMemInvalid, kLocEmptyRange, static_cast<u32>(start), static_cast<u32>(end));
    return memReserveRange(start, end, end - start, order, type, kMemBottomUp, nullptr);
}

// Gaps of the boot map become unlisted ranges; the last one runs 2^48 bytes
// past the last entry so that every free gap has a node behind it.
u32 buildWorkingMap(const MemRange* boot) {
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    u64 cur = 0;
    for (const MemRange* n = boot;; n = n->next) {
        u64 end = n != nullptr ? n->base : cur + kMemTailSize;
        if (n == nullptr || cur < n->base) {
            MemRange* node = memNewRangeNode(cur, end - cur, kMemTypeUnlisted);
            if (node == nullptr) {
                memFreeRangeList(first);
                return errSet(kErrNotEnoughMemory, kLocWorkingAlloc, sizeof(MemRange));
            }
            if (last != nullptr) {
                memInsertAfter(last, node);
            } else {
                first = node;
            }
            last = node;
        }
        if (n == nullptr) break;
        cur = memRangeEnd(n);
    }
    memSetMap(first);
    return 0;
}

}  // namespace

MemImageLayout memImageLayout() {
    if (!layoutSet) {
        const HwImageLayout image = hwImageLayout();
        layout = {image.start, image.readOnlyEnd, image.loadedEnd, image.end};
    }
    return layout;
}

void memSetImageLayout(const MemImageLayout* newLayout) {
    layout = *newLayout;
    layoutSet = true;
}

u32 memInit() {
    if (memGetBootMap() != nullptr) return 0;
    MemRange* boot = memBuildBootMemoryMap();
    if (boot == nullptr) {
        logPrint(0, "No memory information passed by bootloader.\n");
        // Start-up must not go on without a map, whatever the source left recorded.
        u32 error = errGetLast();
        return error != 0 ? error : errSet(kErrMemNoInformation, kLocNoInformation);
    }
    boot = memNormalizeBootMap(boot);
    if (boot == nullptr) {
        u32 error = errGetLast();
        return error != 0 ? error : errSet(kErrMemNoInformation, kLocNoInformation);
    }
    memSetBootMap(boot);
    if (memGetMap() != nullptr) return errSet(kErrMemInvalid, kLocTwice);

    u32 error = buildWorkingMap(boot);
    if (error != 0) return error;
    for (const MemRange* n = boot; n != nullptr; n = n->next) {
        if (n->type == kBootMemUsable) continue;
        error = memReserveRange(n->base, memRangeEnd(n), n->size, 0, kMemTypeDevice, kMemBottomUp, nullptr);
        if (error != 0) return error;
    }
    if ((error = memReserveHypervisorImage()) != 0) return error;
    memPrintBootMap();
    return 0;
}

u32 memReserveHypervisorImage() {
    const MemImageLayout image = memImageLayout();
    u32 error = reserveExactly(image.imageStart, image.readOnlyEnd, kMemTypeHypervisor, 0);
    if (error != 0) return error;
    if ((error = reserveExactly(image.dataStart, image.dataEnd, kMemTypeHypervisor, 0)) != 0) return error;

    // Best effort from here on, except for the boot modules.
    reserveExactly(0, kMemFirstKbEnd, kMemTypeFirmware, kMemMaxOrder);
    const MemFirmwareHooks& firmware = memFirmwareHooks();
    if (firmware.ebdaStart != nullptr) memReserveEbda(firmware.ebdaStart());
    memReserveWindow(kMemVgaBase, kMemOptionRomBase, kMemTypeFirmware, kMemAccessForNoOs, nullptr);
    memReserveWindow(kMemOptionRomBase, kMemOptionRomEnd, kMemTypeFirmware, kMemAccessForNoOs, nullptr);
    if ((error = bootModuleCheckAddresses()) != 0) return error;
    if (image.dataStart > image.readOnlyEnd) reserveExactly(image.readOnlyEnd, image.dataStart, kMemTypeHypervisor, 0);
    // A window onto physical memory never covers a 2 MB frame the image
    // lies in (that would be a writable alias of it), so memory sharing such
    // a frame with the image could not be reached: an OS given it could not
    // be loaded. The free rest of the first and last frames stays the
    // hypervisor's.
    const u64 frameMask = kPageSize2M - 1;
    memReserveFreeInWindow(image.imageStart & ~frameMask, image.imageStart, kMemTypeHypervisor);
    memReserveFreeInWindow(image.dataEnd, (image.dataEnd + frameMask) & ~frameMask, kMemTypeHypervisor);
    if (firmware.smbiosReserve != nullptr) firmware.smbiosReserve();
    return 0;
}

void memReserveEbda(u64 start) {
    if (start == 0 || start >= kMemEbdaLimit) return;
    // Whichever applies takes effect: free RAM below 640 KB, or a part of a
    // device or unlisted range.
    memReserveLargestInWindow(start, kMemEbdaLimit, 0, kMemTypeFirmware, nullptr, nullptr);
    memReserveWindow(start, kMemEbdaLimit, kMemTypeFirmware, kMemAccessForNoOs, nullptr);
}

void memReserveBiosHandlers(const u32* ivt) {
    for (u32 vector : kMemBiosHandlerVectors) {
        const u32 entry = ivt[vector];
        // An empty vector names no handler, not the first page.
        if (entry == 0) continue;
        const u64 handler = (static_cast<u64>(entry >> 16) << 4) + (entry & 0xFFFFu);
        u64 end = 0;
        if (memFindBootRange(handler, nullptr, &end) != kBootMemUsable) continue;
        memReserveFreeInWindow(handler & ~static_cast<u64>(kPageSize4K - 1), end, kMemTypeDevice);
    }
}

u32 memReserveHeapRegion(u64* base) {
    u64 start = 0;
    if (memReserveRange(kHeapDynamicLow, kHeapDynamicHigh, kHeapDynamicSize, 0, kMemTypeHypervisor, kMemTopDown,
                        &start) != 0)
        return errSet(kErrDynamicHeapInit, kLocDynamicHeap, 0, static_cast<u32>(kHeapDynamicSize));
    hwPhysFill(start, 0, static_cast<u32>(kHeapDynamicSize));
    *base = start;
    return 0;
}

u32 heapAddDynamicRegion() {
    u64 base = 0;
    u32 error = memReserveHeapRegion(&base);
    if (error != 0) return error;
    // Memory below 4 GB is reached at its physical address.
    void* region = reinterpret_cast<void*>(static_cast<uintptr_t>(base));
    heapAddRegion(region, static_cast<u32>(kHeapDynamicSize));
    if (heapCheck(region) != 1)
        return errSet(kErrDynamicHeapInit, kLocDynamicHeap, static_cast<u32>(base), static_cast<u32>(kHeapDynamicSize));
    return 0;
}
