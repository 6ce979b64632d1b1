// The integrated Intel GPU. Its registers, the OpRegion and the video BIOS
// table are the firmware's and the hardware's: sizes and offsets read from
// them are checked before anything is mapped or compared.
#include "platform/gpu_freq.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "memory/paging.h"
#include "resources/dev_init.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"

namespace {

// Recognises the GPU by its PCI device id and keeps its type and property bits in one shared
// record, `state`, which decides what the other functions do. The first device given to
// gpuIdentify fixes that record, and later calls with another device still get the first one's
// type. A frequency limit is recorded first and programmed later, in a single pass. The OpRegion
// search also runs once and is answered from the record afterwards, while the stolen memory range
// is read from configuration space on each call. Register work maps BAR 0 for the duration of one
// function.
struct GpuFamily {
    u32 type;
    u32 properties;
    const u16* ids;
    u32 count;
};

// An Intel device whose id is in none of these lists keeps type none and no properties.
constexpr u16 kType1Ids[] = {0x0042, 0x0046};
constexpr u16 kType2Ids[] = {0x0102, 0x0106, 0x010A, 0x0112, 0x0116, 0x0122, 0x0126};
constexpr u16 kType3Ids[] = {0x0152, 0x0156, 0x015A, 0x015C, 0x015D, 0x015E, 0x0162, 0x0166, 0x016A, 0x0172, 0x0176};
constexpr u16 kType4Ids[] = {0x0402, 0x0406, 0x040A, 0x040B, 0x040E, 0x0412, 0x0416, 0x041A, 0x041B, 0x041E, 0x0422,
                             0x0426, 0x042A, 0x042B, 0x042E, 0x0A02, 0x0A06, 0x0A0A, 0x0A0B, 0x0A0E, 0x0A12, 0x0A16,
                             0x0A1A, 0x0A1B, 0x0A1E, 0x0A22, 0x0A26, 0x0A2A, 0x0A2B, 0x0A2E, 0x0C02, 0x0C06, 0x0C0B,
                             0x0C0C, 0x0C0E, 0x0C12, 0x0C16, 0x0C1B, 0x0C1C, 0x0C1E, 0x0C22, 0x0C26, 0x0C2B, 0x0C2C,
                             0x0C2E, 0x0D02, 0x0D06, 0x0D0A, 0x0D0B, 0x0D0E, 0x0D12, 0x0D16, 0x0D1A, 0x0D1B, 0x0D1E,
                             0x0D22, 0x0D26, 0x0D2A, 0x0D2B, 0x0D2E, 0x1612, 0x162B};
constexpr u16 kType5Ids[] = {0x1902, 0x1906, 0x190A, 0x190B, 0x190E, 0x1912, 0x1916, 0x191A, 0x191B, 0x191D,
                             0x191E, 0x1921, 0x1923, 0x1926, 0x1927, 0x192A, 0x192B, 0x1932, 0x193A, 0x193B,
                             0x193D, 0x3E90, 0x3E91, 0x3E92, 0x3E93, 0x3E94, 0x3E96, 0x3E99, 0x3E9A, 0x3E9B,
                             0x3EA0, 0x3EA1, 0x3EA2, 0x3EA3, 0x3EA4, 0x3EA5, 0x3EA6, 0x3EA7, 0x3EA8, 0x3EA9,
                             0x5902, 0x5906, 0x5908, 0x590A, 0x590B, 0x590E, 0x5912, 0x5913, 0x5915, 0x5916,
                             0x5917, 0x591A, 0x591B, 0x591D, 0x591E, 0x5921, 0x5923, 0x5926, 0x5927, 0x593B};
constexpr u16 kType6Ids[] = {0x3184, 0x3185, 0x5A84, 0x5A85};
constexpr u16 kType7Ids[] = {0x9A49};
constexpr u16 kType44Ids[] = {0x2A12, 0x2A42};
constexpr u16 kType45Ids[] = {0x2E12};
constexpr u16 kType500Ids[] = {0x8108};
// The counts are fixed here, so adding or dropping an id in these two lists fails the build until
// the number is changed too.
static_assert(sizeof(kType4Ids) / sizeof(u16) == 62 && sizeof(kType5Ids) / sizeof(u16) == 60, "generation id lists");

// N is deduced from the array, so a family's count cannot disagree with its list.
template <u32 N>
constexpr GpuFamily family(u32 type, u32 properties, const u16 (&ids)[N]) {
    return GpuFamily{type, properties, ids, N};
}
// Types without the limitable bit (1, 7, 44, 45 and 500) never have their frequency registers
// touched by gpuLimitFrequency.
constexpr GpuFamily kFamilies[] = {
    family(kGpuType1, 0, kType1Ids),
    family(kGpuType2, kGpuPropLimitable, kType2Ids),
    family(kGpuType3, kGpuPropLimitable, kType3Ids),
    family(kGpuType4, kGpuPropLimitable, kType4Ids),
    family(kGpuType5, kGpuPropLimitable | kGpuPropFlag1 | kGpuPropGenA, kType5Ids),
    family(kGpuType6, kGpuPropLimitable | kGpuPropGenA, kType6Ids),
    family(kGpuType7, 0, kType7Ids),
    family(kGpuType44, 0, kType44Ids),
    family(kGpuType45, 0, kType45Ids),
    family(kGpuType500, 0, kType500Ids),
};

// Stolen-memory sizes of type 45 by the high nibble of the host bridge's
// byte 0x52, in MB (0: no range).
constexpr u32 kType45StolenMb[16] = {0, 1, 4, 8, 16, 32, 48, 64, 128, 256, 96, 160, 224, 352, 0, 0};
// The same for type 500 from the device's own byte.
constexpr u32 kType500StolenMb[16] = {0, 1, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct GpuState {
    // Set by the first non-null device, even one that matches no family.
    bool identified;
    u8 owner;
    u32 type;
    u32 properties;
    // Kept apart from the value, so a recorded limit of 0 still counts as a limit and is raised to
    // the GPU's minimum when applied.
    bool limitSet;
    u32 limitMhz;
    // Set when the one programming pass starts, whether or not a limit was recorded.
    bool limitDone;
    // gpuClearReset moves the pending mark into the previous one, so the two describe successive
    // periods between clears.
    u8 resetPending;
    u8 resetPrevious;
    // Set by the first search even if it fails, so a failure is remembered as well; the key tells
    // which device was asked.
    bool opRegionAsked;
    bool opRegionFound;
    u32 opRegionKey;
    u32 opRegion;
    // Stays 0 when the OpRegion was found but carries no VBT that passed the check.
    u64 vbt;
    u32 vbtSize;
};
GpuState state{};

// The lower bound is applied last and wins if the bounds are crossed: 500 with low 600 and high
// 300 gives 600.
u32 clampMhz(u32 value, u32 low, u32 high) {
    if (value > high) value = high;
    if (value < low) value = low;
    return value;
}

// BAR 0 mapped as device registers for at least `size` bytes; 0 when the BAR
// is absent or smaller than the registers used. A failed mapping stops the CPU
// (the mapping recorded its error).
u32 mapBar0(const PciDevice* record, u32 size, bool stopOnFailure) {
    u64 base = 0, length = 0;
    pciGetBarAddress(record, 0, &base);
    pciGetBarSize(record, 0, &length);
    // A reported length of 0 does not reject the BAR; a nonzero one must cover the registers used.
    if (base == 0 || (length != 0 && length < size)) return 0;
    const u32 window = devMapRegisters(base, size);
    if (window == 0 && stopOnFailure) sysStopCpu();
    return window;
}

// The capability register holds the highest ratio in bits 0-7 and the lowest in bits 16-23, both
// in 50 MHz steps. For example 0x00070016 means 7 and 22, a range of 350 to 1100 MHz. The range is
// logged even when no limit is set.
void limitInFiftyMhzUnits(const PciDevice* record) {
    const u32 window = mapBar0(record, kGpuCapabilityWindow, true);
    if (window == 0) return;
    const u32 capability = hwPhysRead32(window + kGpuCapability);
    const u32 maxRatio = capability & kGpuCapMaxMask;
    const u32 minRatio = (capability >> kGpuCapMinShift) & kGpuCapMaxMask;
    if (minRatio < maxRatio)
        logPrintNoScreen("GPU frequency range from %d MHz to %d MHz in increments of 50 MHz\n", minRatio * kGpuMhzStep,
                         maxRatio * kGpuMhzStep);
    if (state.limitSet) {
        // The clamped value goes back into the record, so gpuGetFrequencyLimit reports it from
        // here on. With a range of 350 to 1100 MHz, a limit of 1230 becomes 1100.
        state.limitMhz = clampMhz(state.limitMhz, minRatio * kGpuMhzStep, maxRatio * kGpuMhzStep);
        // Rounds down to a whole step: 730 MHz gives ratio 14, which is 700 MHz.
        const u32 ratio = state.limitMhz / kGpuMhzStep;
        if (state.type == kGpuType5) {
            // Type 5 counts in 50/3 MHz units from bit 23, and the multiplier is 3 << 23. Ratio 14
            // becomes 42 units, again 700 MHz. Both request registers are overwritten whole, with
            // no old bits kept.
            hwPhysWrite32(window + kGpuRequest, ratio * kGpuRequestThirds);
            hwPhysWrite32(window + kGpuRequest2, ratio * kGpuRequestThirds);
            logPrint(5, "Setting GPU frequency limit: %d MHz\n", state.limitMhz);
        } else {
            // The ratio field is as wide as the register has room for.
            const bool older = state.type != kGpuType4;
            const u32 shift = older ? kGpuRequestShiftOld : kGpuRequestShift4;
            const u32 field = ratio & (older ? kGpuRequestFieldOld : kGpuRequestField4);
            const u32 old = hwPhysRead32(window + kGpuRequest);
            // The keep mask clears the old ratio and preserves the remaining bits; without it the
            // two ratios would be ORed together. On type 3, ratio 14 contributes 0x1C000000, and
            // 0x9C000000 with the enable bit.
            const u32 value = field << shift | (old & (older ? kGpuRequestKeepOld : kGpuRequestKeep4)) |
                              kGpuRequestEnable;
            hwPhysWrite32(window + kGpuRequest, value);
            // Logs the ratio that went into the register, so a 730 MHz limit is shown as 700.
            logPrint(5, "Setting GPU frequency limit: %d MHz\n", field * kGpuMhzStep);
        }
    }
    devUnmapRegisters(window, kGpuCapabilityWindow);
}

// Type 6 reports its ratios in 50/3 MHz units at another offset, so they are converted to MHz
// before clamping. The request uses the same encoding as type 5 but goes to one register: 650 MHz
// is 13 steps, or 39 units.
void limitInThirds(const PciDevice* record) {
    const u32 window = mapBar0(record, kGpuCapability6Window, true);
    if (window == 0) return;
    const u32 capability = hwPhysRead32(window + kGpuCapability6);
    const u32 maxRatio = capability & kGpuCapMaxMask;
    const u32 minRatio = (capability >> kGpuCapMinShift) & kGpuCapMaxMask;
    const u32 maxMhz = gpuRatioToMhz(maxRatio);
    const u32 minMhz = gpuRatioToMhz(minRatio);
    if (minRatio < maxRatio)
        logPrintNoScreen("GPU frequency range from %d MHz to %d MHz in increments of 50 MHz\n", minMhz, maxMhz);
    if (state.limitSet) {
        state.limitMhz = clampMhz(state.limitMhz, minMhz, maxMhz);
        hwPhysWrite32(window + kGpuRequest, state.limitMhz / kGpuMhzStep * kGpuRequestThirds);
        logPrint(5, "Setting GPU frequency limit: %d MHz\n", state.limitMhz);
    }
    devUnmapRegisters(window, kGpuCapability6Window);
}

// `length` must not exceed the 16 bytes of the local buffer. The terminator is not compared, and a
// failed mapping counts as no match.
bool textAt(u64 address, const char* text, u32 length) {
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(address, length, cpu);
    if (window == 0) return false;
    char found[kGpuBdbSignatureSize];
    hwPhysRead(window, found, length);
    memUnmap(window, length, cpu);
    return memcmp(found, text, length) == 0;
}

}  // namespace

// ---- Identification ----------------------------------------------------------------------

void gpuIdentify(const PciDevice* record) {
    // A null record returns before the flag is set, so it does not use up the single
    // identification.
    if (state.identified || record == nullptr) return;
    state.identified = true;
    // The owner is taken before the vendor check, so it is recorded for a non-Intel device too.
    state.owner = record->owner;
    state.type = kGpuTypeNone;
    state.properties = 0;
    if (record->vendorId() != kGpuVendorIntel) return;
    const u16 id = record->deviceId();
    for (const GpuFamily& family : kFamilies) {
        for (u32 i = 0; i < family.count; ++i) {
            if (family.ids[i] != id) continue;
            state.type = family.type;
            state.properties = family.properties;
            return;
        }
    }
}

// Does not identify anything itself: the result is type none until gpuIdentify has run.
u32 gpuGetType() { return state.type; }

bool gpuIsType1(const PciDevice* record) {
    gpuIdentify(record);
    return state.type == kGpuType1;
}
bool gpuIsType3(const PciDevice* record) {
    gpuIdentify(record);
    return state.type == kGpuType3;
}
bool gpuIsType44(const PciDevice* record) {
    gpuIdentify(record);
    return state.type == kGpuType44;
}
bool gpuIsType45(const PciDevice* record) {
    gpuIdentify(record);
    return state.type == kGpuType45;
}
bool gpuIsGenA(const PciDevice* record) {
    gpuIdentify(record);
    return (state.properties & kGpuPropGenA) != 0;
}
// Takes no device and so cannot trigger identification; false until that has happened.
bool gpuHasFlag1() { return (state.properties & kGpuPropFlag1) != 0; }
u8 gpuGetOwner() { return state.owner; }

// ---- Frequency ---------------------------------------------------------------------------

void gpuSetFrequencyLimit(u32 megahertz) {
    // Must come before the first gpuLimitFrequency call that reaches the registers; a value set
    // later is recorded but not programmed.
    state.limitSet = true;
    state.limitMhz = megahertz;
}

// Returns the requested value before the limit is applied and the clamped one afterwards.
u32 gpuGetFrequencyLimit() { return state.limitSet ? state.limitMhz : 0; }

// Converts 50/3 MHz units to MHz, rounded down to a multiple of 50. Ratio 39 gives exactly 650;
// ratio 40 gives 666, which also ends as 650. Multiplying before dividing by 3 keeps the
// precision.
u32 gpuRatioToMhz(u32 ratio) { return (ratio * kGpuMhzStep / 3 + 1) / kGpuMhzStep * kGpuMhzStep; }

bool gpuLimitFrequency(const PciDevice* record) {
    gpuIdentify(record);
    const bool limitable = (state.properties & kGpuPropLimitable) != 0;
    // Repeated calls and a null record leave the registers alone and just report whether a limit
    // applies.
    if (!limitable || state.limitDone || record == nullptr) return state.limitSet && limitable;
    // Set before the work, so the pass is not repeated even if the BAR turns out to be absent.
    state.limitDone = true;
    switch (state.type) {
    case kGpuType2:
    case kGpuType3:
    case kGpuType4:
    case kGpuType5: limitInFiftyMhzUnits(record); break;
    case kGpuType6: limitInThirds(record); break;
    default: break;
    }
    return state.limitSet;
}

// ---- Render-engine reset -----------------------------------------------------------------

void gpuResetEngine(const PciDevice* record) {
    // Relies on an earlier gpuIdentify, since it does not call it; without one nothing is reset.
    if (!state.identified || state.type != kGpuType3 || record == nullptr) return;
    // Unlike in the frequency code, a failed mapping skips the reset and does not stop the CPU.
    const u32 window = mapBar0(record, kGpuResetWindow, false);
    if (window == 0) return;
    hwPhysWrite32(window + kGpuResetReg45010, kGpuResetReg45010Value);
    hwPhysWrite32(window + kGpuResetRegC2004, kGpuResetRegC2004Value);
    // Read back and rewritten so that bit 0 alone changes.
    hwPhysWrite32(window + kGpuResetRegC7204, hwPhysRead32(window + kGpuResetRegC7204) & ~kGpuResetRegC7204Clear);
    // Waits at most 4 x 100 ms for the busy bits to clear, then carries on even if they are still
    // set. With the settling delay below, the call can take about 900 ms.
    for (u32 i = 0; i < kGpuResetPolls; ++i) {
        if ((hwPhysRead32(window + kGpuResetRegC7200) & kGpuResetBusyMask) == 0) break;
        delayMs(kGpuResetPollMs);
    }
    hwPhysWrite32(window + kGpuResetRegD0100, kGpuResetRegD0100Value);
    delayMs(kGpuResetSettleMs);
    devUnmapRegisters(window, kGpuResetWindow);
}

void gpuMarkReset() { state.resetPending = 1; }
// A mark survives one clear as the previous state: after mark and clear, gpuWasReset is true, and
// a second clear with no new mark makes it false.
void gpuClearReset() {
    state.resetPrevious = state.resetPending;
    state.resetPending = 0;
}
bool gpuResetPending() { return state.resetPending != 0; }
bool gpuWasReset() { return state.resetPrevious != 0; }

// ---- OpRegion and VBT ----------------------------------------------------------------------

bool gpuVbtCheck(u64 address, u32 size) {
    // The minimum equals the header size, so the header read below stays inside the table. The
    // last test keeps address + size from wrapping, which also covers the later addition of an
    // offset no larger than size.
    if (size < kGpuVbtMinSize || size > kGpuVbtMaxSize || address == 0 || address > ~0ull - size) return false;
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(address, sizeof(GpuVbtHeader), cpu);
    if (window == 0) return false;
    GpuVbtHeader header;
    hwPhysRead(window, &header, sizeof(header));
    memUnmap(window, sizeof(header), cpu);
    // Compares the first four characters of the 20-byte field; the rest may differ.
    if (memcmp(header.signature, kGpuVbtSignature, 4) != 0) return false;
    // The data block's signature must lie inside the table, not only its start.
    if (header.bdbOffset > size || size - header.bdbOffset < kGpuBdbSignatureSize) return false;
    // The offset was checked in an order that cannot underflow: the subtraction is reached once
    // the offset is known not to exceed size. For a 0x1000-byte table the last offset accepted is
    // 0xFF0.
    return textAt(address + header.bdbOffset, kGpuBdbSignature, kGpuBdbSignatureSize);
}

bool gpuFindOpRegion(const PciDevice* record, u32* opRegion, u32* opRegionSize, u64* vbt, u32* vbtSize) {
    if (record == nullptr) return false;
    // Later calls are answered from the record, and for the device of the first search alone. On
    // false the output parameters are not written; on true, null ones are skipped.
    if (state.opRegionAsked) {
        if (!state.opRegionFound || record->key() != state.opRegionKey) return false;
        if (opRegion != nullptr) *opRegion = state.opRegion;
        if (opRegionSize != nullptr) *opRegionSize = kGpuOpRegionSize;
        if (vbt != nullptr) *vbt = state.vbt;
        if (vbtSize != nullptr) *vbtSize = state.vbtSize;
        return true;
    }
    // Set ahead of the checks below, so a search that fails in any of them is not tried again.
    state.opRegionAsked = true;
    state.opRegionKey = record->key();
    gpuIdentify(record);
    const u32 asls = record->cfg32(kGpuCfgAsls);
    // Rejects an unset register, whether it reads as 0 or as all ones, before anything is mapped.
    if (asls < kGpuOpRegionMin || asls > kGpuOpRegionMax) return false;

    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(asls, kGpuOpRegionSize, cpu);
    if (window == 0) return false;
    GpuOpRegionHeader header;
    // The header is copied out so that the mapping can be released before the fields are examined.
    hwPhysRead(window, &header, sizeof(header));
    memUnmap(window, kGpuOpRegionSize, cpu);
    if (memcmp(header.signature, kGpuOpRegionSignature, sizeof(header.signature)) != 0) return false;

    // From here the call succeeds. A missing or rejected VBT leaves its address and size at 0 and
    // does not turn the result into a failure.
    state.opRegionFound = true;
    state.opRegion = asls;
    if (header.major > 1 && (header.mailboxes & kGpuMailboxVbt) != 0 && header.rawVbtAddress != 0 &&
        header.rawVbtSize != 0) {
        u64 address = header.rawVbtAddress;
        // From version x.1 on the address counts from the OpRegion.
        bool valid = true;
        if (header.minor != 0) {
            // Checked before the addition, because a wrapped sum could look like a valid low
            // address. For version 2.1, an OpRegion at 0x7A000000 and a stored 0x2000 give
            // 0x7A002000.
            valid = address <= ~0ull - asls;
            address += asls;
        }
        if (valid && gpuVbtCheck(address, header.rawVbtSize)) {
            state.vbt = address;
            state.vbtSize = header.rawVbtSize;
        }
    }
    if (opRegion != nullptr) *opRegion = state.opRegion;
    if (opRegionSize != nullptr) *opRegionSize = kGpuOpRegionSize;
    if (vbt != nullptr) *vbt = state.vbt;
    if (vbtSize != nullptr) *vbtSize = state.vbtSize;
    return true;
}

// ---- Stolen memory -----------------------------------------------------------------------

bool gpuDmaAreas(const PciDevice* record, u64* base, u64* size) {
    // Cleared before any check, so a caller that ignores the result sees an empty range.
    if (base != nullptr) *base = 0;
    if (size != nullptr) *size = 0;
    if (record == nullptr || base == nullptr || size == nullptr || record->vendorId() != kGpuVendorIntel) return false;
    gpuIdentify(record);
    const u8 b = record->bus, d = record->device, f = record->function;
    // The mask drops the low 20 bits, which leaves a base aligned to 1 MB.
    const u64 stolenBase = pciCfgRead32(b, d, f, kGpuCfgBdsm) & kGpuBdsmMask;
    u64 stolenSize = 0;
    switch (state.type) {
    case kGpuType5:
    case kGpuType6: {
        const u32 gms = (pciCfgRead16(b, d, f, kGpuCfgGgc) >> kGpuGmsShift) & 0xFF;
        // Below 0xF0 the code counts 32 MB units, from there on 4 MB units starting at 4 MB. So
        // 0x02 is 64 MB, 0xF0 is 4 MB and 0xF1 is 8 MB.
        stolenSize = gms < kGpuGmsLarge ? gms * 32 * kGpuMb : (gms - (kGpuGmsLarge - 1)) * 4 * kGpuMb;
        break;
    }
    // Type 45 reads the byte from the host bridge at 0:0.0, not from the GPU. A byte of 0x50
    // selects entry 5, 32 MB; on type 500, 0x30 from the device itself selects 8 MB.
    case kGpuType45: stolenSize = kType45StolenMb[pciCfgRead8(0, 0, 0, kGpuCfgStolen52) >> 4] * kGpuMb; break;
    case kGpuType500: stolenSize = kType500StolenMb[pciCfgRead8(b, d, f, kGpuCfgStolen52) >> 4] * kGpuMb; break;
    default: return false;
    }
    // A zero size, as the tables give for codes without a range, is reported as no stolen memory.
    if (stolenBase == 0 || stolenSize == 0) return false;
    *base = stolenBase;
    *size = stolenSize;
    return true;
}

bool gpuFindStolenMemory(const PciDevice* record) {
    // Real variables are needed because gpuDmaAreas refuses null outputs.
    u64 base = 0, size = 0;
    return gpuDmaAreas(record, &base, &size);
}

u64 gpuVbtAddress() { return state.vbt; }

// A fresh record also clears limitDone and opRegionAsked, so both one-time steps can run again.
void gpuReset() { state = GpuState{}; }
