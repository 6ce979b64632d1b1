/*
 * Turns each trapped guest access into an offset from the BAR base, then drops, alters or forwards
 * a write by that offset. The video BIOS table rules apply only with a nonzero vbtAddress, the
 * drop of the two cache registers only with cacheRestrict set. A write to 0xA024 also sets off
 * applyCacheRestriction, and one flag shared by all range objects keeps that from happening twice.
 */
#include "vpci/vpci_gfx_range.h"

#include "kernel/klib/klib.h"
#include "platform/gpu_freq.h"

namespace {

volatile u32 gCacheRestricted = 0;

void applyCacheRestriction(VpciMmioRangeFunction* fn) {
    const VpciGfxRangeConfig& c = fn->config;
    if (c.cacheRestrict == 0 || gCacheRestricted != 0) return;
    gCacheRestricted = 1;
    if (c.cacheSecond == kGfxCacheByCpuMasks) {
        if (c.writeCpuCacheMasks != nullptr) c.writeCpuCacheMasks();
        return;
    }
    // The new bits are ORed into what the device holds: cacheFirst 1 adds 0x400000 at 0x9008,
    // cacheSecond 1 adds 0x200000 at 0x900C.
    const struct {
        u32 offset;
        u32 bits;
    } registers[] = {{kGfxCacheLow, c.cacheFirst << kGfxCacheLowShift},
                     {kGfxCacheHigh, static_cast<u32>(c.cacheSecond) << kGfxCacheHighShift}};
    for (const auto& r : registers) {
        u32 v = 0;
        vmmioPhysRead(fn, &v, c.barBase + r.offset, sizeof v);
        v |= r.bits;
        vmmioPhysWrite(fn, &v, c.barBase + r.offset, sizeof v);
    }
}

bool inside(const VpciGfxRangeConfig& c, u64 address) {
    // Both ends count as the device's.
    return address >= c.barBase && address - c.barBase <= c.barLength;
}

}  // namespace

bool VpciMmioRangeFunction::read(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    const u64 address = static_cast<u64>(addressHigh) << 32 | addressLow;
    if (inside(config, address)) vmmioPhysRead(this, value, address, size);
    return true;
}

bool VpciMmioRangeFunction::write(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    gpuMarkReset();
    const u64 address = static_cast<u64>(addressHigh) << 32 | addressLow;
    if (!inside(config, address)) return true;
    const u64 offset = address - config.barBase;
    if (offset == kGfxDroppedReset) return true;
    // The filtered registers are dwords; a wider write carries them in its
    // low half.
    u64 v = 0;
    const u32 width = size < sizeof v ? size : static_cast<u32>(sizeof v);
    memcpy(&v, value, width);
    if (config.vbtAddress != 0) {
        if (offset == kGfxVbtDrop1 || offset == kGfxVbtDrop2) return true;
        // Only the low dword changes: an 8-byte write of 0x1111111122222222 goes out as
        // 0x1111111100000000.
        if (offset == kGfxVbtZero) v &= ~0xFFFFFFFFull;
        if (offset == kGfxVbtNoBit31) v &= ~(1ull << 31);
        if (offset == kGfxVbtAllOnes) v |= 0xFFFFFFFFull;
    }
    if (config.cacheRestrict != 0 && (offset == kGfxCacheLow || offset == kGfxCacheHigh)) return true;
    // The written value does not matter here; the restriction is in place before this write is
    // forwarded.
    if (offset == kGfxVbtZero) applyCacheRestriction(this);
    vmmioPhysWrite(this, &v, address, width);
    return true;
}

bool vpciGfxRangeInit(VpciMmioRangeFunction* fn, VmMmioBus* bus, const VpciGfxRangeConfig& config) {
    // Stored before the region is added, because read and write need barBase to judge an address.
    fn->config = config;
    vmmioDeviceInit(fn, bus);
    return vmmioAddRegion(fn, config.barBase + kGfxRangeFirst, config.barBase + kGfxRangeLast);
}

void vpciGfxRangeResetOnce() { gCacheRestricted = 0; }
