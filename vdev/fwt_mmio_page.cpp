/*
 * Answers guest accesses to page 0 from a host buffer. fwtMmioPageInit fills that buffer before it
 * maps the device, and read copies from it.
 */
#include "vdev/fwt_mmio_page.h"

#include "cpu/interrupts.h"
#include "kernel/klib/klib.h"

FwtMmioPage::~FwtMmioPage() {
    // Unmapping comes first, while read still has a page to copy from.
    if (mapped != 0) vmmioSetMapped(this, false);
    free(page);
    page = nullptr;
}

bool FwtMmioPage::read(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    u64 offset = (static_cast<u64>(addressHigh) << 32 | addressLow) - base;
    // An access must lie wholly inside the page: 4 bytes at 0xFFE would end at 0x1002, so all four
    // read as zero.
    if (page != nullptr && addressHigh == 0 && addressLow >= base && offset + size <= kFwtMmioPageSize) {
        memcpy(value, page + offset, size);
    } else {
        memset(value, 0, size);
    }
    return true;
}

bool FwtMmioPage::write(u32, u32, u32, void*) { return true; }

bool fwtMmioPageInit(FwtMmioPage* page, VmMmioBus* bus) {
    vmmioDeviceInit(page, bus);
    page->base = 0;
    page->page = static_cast<u8*>(calloc(1, kFwtMmioPageSize));
    if (page->page == nullptr) return false;
    u32 vector = intGetSavedIvtEntry(kFwtIvtVideoEntry);
    memcpy(page->page + kFwtIvtVideoOffset, &vector, sizeof(vector));
    vmmioAddRegion(page, page->base, page->base + kFwtMmioPageSize - 1);
    vmmioSetPriority(page, 0);
    // Without a bus (host tests of the page alone) there is nothing to map.
    if (bus != nullptr) vmmioSetMapped(page, true);
    return true;
}
