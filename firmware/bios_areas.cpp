/*
 * Scans physical memory below 1 MB for a 4-byte signature on 16-byte boundaries, going from narrow
 * areas to wide ones, and lets the caller's check reject a match so that the scan goes on.
 */
#include "firmware/bios_areas.h"

#include "config/bootinfo.h"
#include "kernel/error.h"
#include "kernel/hw.h"

namespace {

constexpr u32 kLocBios = 0x0309B001;

u64 searchRange(u64 low, u64 high, u32 signature, BiosCheckRoutine check) {
    for (u64 a = (low + 15) & ~15ull; a + 4 <= high; a += 16) {
        if (hwPhysRead32(a) != signature) continue;
        if (check == nullptr || check(a) == 0) return a;
    }
    return 0;
}

}  // namespace

u64 biosSearchSignature(u32 signature, BiosCheckRoutine check) {
    u64 found = 0;
    u32 ebdaSegment = hwPhysRead16(0x40E);
    if (ebdaSegment != 0) {
        u64 start = static_cast<u64>(ebdaSegment) << 4;
        found = searchRange(start, start + 1024 < kBiosFirstMbEnd ? start + 1024 : kBiosFirstMbEnd, signature, check);
    }
    if (found == 0) {
        // With 639 KB of base memory, top is 0x9FC00 and the range starts at 0x9F800.
        u64 top = bootInfoLowerMemory() * 1024ull;
        if (top > 1024 && top <= kBiosFirstMbEnd) found = searchRange(top - 1024, top, signature, check);
    }
    if (found == 0) found = searchRange(kBiosRomLow, kBiosFirstMbEnd, signature, check);
    // Starts at 16 because a hit at address 0 would read as not found.
    if (found == 0) found = searchRange(16, kBiosFirstMbEnd, signature, check);
    if (found == 0)
        errSet(kErrSignatureNotFound, kLocBios, signature, static_cast<u32>(reinterpret_cast<uintptr_t>(check)));
    return found;
}
