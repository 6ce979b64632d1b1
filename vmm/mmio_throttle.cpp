/*
 * Keeps a slice per OS, takes the BARs of throttled devices out of direct memory, and gives
 * callers a paced turn. The slice must be read before the device walk, which stops at once on a
 * zero slice. An acquire takes the shared lock, waits out the slice since the last access of
 * whichever OS, then records its own time.
 */
#include "vmm/mmio_throttle.h"

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "resources/pci_devices.h"

namespace {

constexpr u32 kThrottleTakeoverMultiplier = 0x10000;
constexpr u32 kLogWarning = 3;

u32 gSlices[256];
volatile u32 gLock = kLockFree;
volatile u64 gLastAccess = 0;

void wait1Ns() { delayNs(1); }

}  // namespace

void mmioThrottleReset() {
    for (u32& slice : gSlices) slice = 0;
    gLock = kLockFree;
    gLastAccess = 0;
}

void mmioThrottleReadConfig(const char* osPath, u8 osKey) {
    // A missing key leaves the value untouched.
    u32 slice = gSlices[osKey];
    regReadDword(osPath, kMmioThrottleSliceKey, &slice);
    gSlices[osKey] = slice;
}

u32 mmioThrottleSlice(u8 osKey) { return gSlices[osKey]; }

bool mmioThrottleAccessCb(PciDevice* device, void* context) {
    const u8 osKey = *static_cast<const u8*>(context);
    if (gSlices[osKey] == 0) return false;
    if (device->owner != osKey || (device->flags & kPciFlagMmioThrottle) == 0) return true;
    // The acquire step measures elapsed time in TSC ticks, which needs a counter that runs at a
    // constant rate.
    if (!cpuHasInvariantTsc()) {
        logPrint(kLogWarning, "MMIO Throttle configured but not supported for this CPU\n");
        return false;
    }
    logPrintNoScreen("MMIO Throttle configured for device %3u/%02u/%u\n", device->bus, device->device,
                     device->function);
    for (u32 bar = 0; bar < kPciBarCount; ++bar) {
        u64 base = 0, size = 0;
        if (!pciGetBarAddress(device, bar, &base) || base == 0) continue;
        if (pciGetBarSize(device, bar, &size) && size != 0) {
            memSetRangeOwner(base, size, kMemTypeDevice, kMemAccessForNoOs);
        }
        // A 64-bit memory BAR takes the next register as its upper half.
        const u32 low = device->barValue[bar];
        // For example, 0xE000000C has bit 0 clear and (0xC >> 1) & 3 = 2, so the next register is
        // skipped.
        if ((low & 1u) == 0 && ((low >> 1) & 3u) == 2) ++bar;
    }
    return true;
}

u32 mmioThrottleAcquire(u8 osKey, u32 token) {
    const u32 slice = gSlices[osKey];
    const u16 budget = static_cast<u16>((slice >> 10) + 1);
    lockAcquireTakeoverScaled(&gLock, token, budget, kThrottleTakeoverMultiplier, wait1Ns);
    if (gLastAccess != 0 && slice > kMmioThrottleMinWaitNs) {
        const u64 last = gLastAccess;
        // The round count bounds the wait whatever the counter shows: a slice of 5000 ns gives at
        // most five delays.
        for (u32 round = 0; round < slice / 1000; ++round) {
            if (cpuTscToNanoseconds(hwRdtsc() - last) > slice) break;
            delay1Us();
        }
    }
    gLastAccess = hwRdtsc();
    const u32 word = gLock;
    // Released only while the low 16 bits still match the token, so a lock now carrying another
    // holder's token stays held.
    if ((word & 0xFFFFu) == (token & 0xFFFFu)) lockReleaseOwner(&gLock, token);
    return word & 0xFFFFu;
}
