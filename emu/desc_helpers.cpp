// Descriptor-table, TSS bitmap and segment-cache helpers: plain value work.
#include "emu/desc_helpers.h"

#include "kernel/klib/klib.h"

namespace {

constexpr u32 kPortsPerByte = 8;

// The bitmap through the TSS the field belongs to.
u8* ioBitmap(u16* ioMapBase) {
    u8* tss = reinterpret_cast<u8*>(ioMapBase) - kTssIoMapBaseField;
    return tss + *ioMapBase;
}

void setPorts(u16* ioMapBase, u32 first, u32 last, bool deny) {
    u8* bitmap = ioBitmap(ioMapBase);
    for (u32 port = first; port <= last; ++port) {
        const u8 bit = static_cast<u8>(1u << (port % kPortsPerByte));
        u8& byte = bitmap[port / kPortsPerByte];
        byte = deny ? static_cast<u8>(byte | bit) : static_cast<u8>(byte & ~bit);
    }
}

u32 descriptorBase(const SegmentDescriptor& d) {
    return static_cast<u32>(d.baseLow) | static_cast<u32>(d.baseMiddle) << 16 | static_cast<u32>(d.baseHigh) << 24;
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

s32 tssClearIoBitmap(u16* ioMapBase) {
    memset(ioBitmap(ioMapBase), 0, kTssIoBitmapSize);
    return 0;
}

void tssCopyIoBitmap(u16* ioMapBase, const u8* firstHalf, const u8* secondHalf) {
    u8* bitmap = ioBitmap(ioMapBase);
    memcpy(bitmap, firstHalf, kTssIoBitmapHalf);
    memcpy(bitmap + kTssIoBitmapHalf, secondHalf, kTssIoBitmapHalf);
}

void tssDenyPort(u16* ioMapBase, u16 port) { setPorts(ioMapBase, port, port, true); }
void tssAllowPort(u16* ioMapBase, u16 port) { setPorts(ioMapBase, port, port, false); }

// The loop counts in 32 bits, so a range ending at port 0xFFFF ends.
void tssDenyPorts(u16* ioMapBase, u16 first, u16 last) { setPorts(ioMapBase, first, last, true); }
void tssAllowPorts(u16* ioMapBase, u16 first, u16 last) { setPorts(ioMapBase, first, last, false); }

// ---- Pseudo-descriptors --------------------------------------------------------------

void pseudoDescClear(DescriptorPointer* out) { pseudoDescSet(out, 0xFFFF, 0); }

void pseudoDescClear(DescriptorPointer64* out) {
    out->limit = 0xFFFF;
    out->base = 0;
}

void pseudoDescSet(DescriptorPointer* out, u16 limit, u32 base) {
    out->limit = limit;
    out->base = base;
}

void pseudoDescFromDescriptor(DescriptorPointer* out, const SegmentDescriptor& descriptor) {
    pseudoDescSet(out, descriptor.limitLow, descriptorBase(descriptor));
}

void pseudoDescFromDescriptor(DescriptorPointer64* out, const SegmentDescriptor& descriptor) {
    out->limit = descriptor.limitLow;
    out->base = descriptorBase(descriptor);
}

void pseudoDescCopy(DescriptorPointer* out, const DescriptorPointer& from) {
    pseudoDescSet(out, from.limit, from.base);
}

void pseudoDescCopy(DescriptorPointer64* out, const DescriptorPointer64& from) {
    out->limit = from.limit;
    out->base = from.base;
}

void pseudoDescCopy(DescriptorPointer64* out, const DescriptorPointer& from) {
    out->limit = from.limit;
    out->base = from.base;
}

bool pseudoDescSame(const DescriptorPointer& a, const DescriptorPointer& b) {
    return a.base == b.base && a.limit != 0 && b.limit != 0;
}

bool pseudoDescSame(const DescriptorPointer64& a, const DescriptorPointer64& b) {
    return a.base == b.base && a.limit != 0 && b.limit != 0;
}

// ---- Segment caches and small records ----------------------------------------------------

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

void selectorCopy(u16* out, const u16& from) { *out = from; }

void descTableSetCopy(DescTableSet* out, const DescTableSet& from) {
    for (u32 i = 0; i < 3; ++i) out->table[i] = from.table[i];
}

void emuNoOp() {}
