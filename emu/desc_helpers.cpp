// TSS bitmap and segment-cache helpers: plain value work.
#include "emu/desc_helpers.h"

#include "kernel/klib/klib.h"

namespace {

// The bitmap through the TSS the field belongs to.
u8* ioBitmap(u16* ioMapBase) {
    u8* tss = reinterpret_cast<u8*>(ioMapBase) - kTssIoMapBaseField;
    return tss + *ioMapBase;
}

}  // namespace

// ---- TSS I/O permission bitmap -----------------------------------------------------

void tssResetIoBitmap(u16* ioMapBase) {
    *ioMapBase = kTssIoBitmapOffset;
    tssFillIoBitmap(ioMapBase);
}

s32 tssFillIoBitmap(u16* ioMapBase) {
    memset(ioBitmap(ioMapBase), 0xFF, kTssIoBitmapSize);
    return -1;
}

void tssCopyIoBitmap(u16* ioMapBase, const u8* firstHalf, const u8* secondHalf) {
    u8* bitmap = ioBitmap(ioMapBase);
    memcpy(bitmap, firstHalf, kTssIoBitmapHalf);
    memcpy(bitmap + kTssIoBitmapHalf, secondHalf, kTssIoBitmapHalf);
}

// ---- Segment caches -------------------------------------------------------------------

void emuSegCacheSet(EmuSegCache* cache, u16 selector, u64 base, u16 attributes, u64 limit) {
    const bool granular = (attributes & kSegAttrGranularity) != 0;
    cache->selector = selector;
    cache->visibleSelector = selector;
    cache->base = base;
    // The VMCS and VMCB hold the expanded limit: the cache keeps it as the
    // byte-granular limit and, as a descriptor would hold it, in pages with G.
    cache->effLimit = limit;
    cache->limit = granular ? limit >> 12 : limit;
    cache->accessRights = attributes;
    cache->index = selector >> 3;
    cache->dpl = (attributes & kSegAttrDplMask) >> kSegAttrDplShift;
    cache->present = (attributes & kSegAttrPresent) != 0 ? 1 : 0;
    cache->granularity = granular ? 1 : 0;
    cache->defaultBig = (attributes & kSegAttrDefaultBig) != 0 ? 1 : 0;
}

void emuNoOp() {}
