// The PCI device table and the system-wide PCI facts.
#include "resources/pci_devices.h"

#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/units.h"
#include "resources/pci_config.h"

// Keeps the scanned PCI functions in one growable heap array and answers lookups, topology
// questions and resource searches from the configuration copies in its records, without touching
// the hardware. The table is created first, then filled by appends in ascending key order; nothing
// here sorts it, and the binary search and the bus walks rely on that order. The hypervisor's own
// function may be named before or after the scan, since both paths mark its record. Everything
// lives in unlocked file-level state, and record pointers handed out point straight into the
// array, so they last only until it grows, is created again or is reset.
constexpr u32 kLocTableCreate = 0x0411A001;
constexpr u32 kLocTableAppend = 0x0411A002;
constexpr u32 kLocTableGrow = 0x0411A003;
constexpr u32 kLocIoWindow = 0x0411A004;

namespace {

PciDevice* gTable = nullptr;
u32 gCount = 0;
u32 gCapacity = 0;

// Device 255 is above kPciMaxDevice, so until a function is reserved the lookup in markHvRecord
// returns null and no record is marked.
u8 gHvBus = 255;
u8 gHvDevice = 255;
u8 gHvFunction = 255;
u32 gRangeBase = 0;
u32 gRangeSize = 0;
// Starts at all ones so that the first address reported through pciSetLowestMmio is taken as the
// minimum.
u32 gLowestMmio = 0xFFFFFFFFu;
bool gViaBridge = false;
PciBiosInfo gBiosInfo = {0, 0, 0, 0, 0};
u8 gRootBus = 0;
const PciDmaListers* gDmaListers = nullptr;

void readHvFunction(u8* bus, u8* device, u8* function) { pciGetHvFunction(bus, device, function); }

// Called from both the append and the reservation, whichever comes second finds the record. Until
// then the lookup fails and this does nothing.
void markHvRecord() {
    PciDevice* record = pciFindDevice(gHvBus, gHvDevice, gHvFunction);
    if (record == nullptr) return;
    record->flags |= kPciFlagHypervisorReserved;
    record->owner = kPciOwnerNone;
}

// Accepts a bridge only if its bus numbers are consistent with where it was found. On bus 0,
// primary 0, secondary 2, subordinate 4 passes; an unprogrammed 0/0/0 fails because the secondary
// must be above the bridge's own bus. That strict growth is also what keeps the recursion in
// assignBehind from looping.
bool isBridgeFollowable(const PciDevice* bridge) {
    u8 primary = bridge->cfg8(kPciCfgBridgeBuses);
    u8 secondary = bridge->cfg8(kPciCfgBridgeBuses + 1);
    u8 subordinate = bridge->cfg8(kPciCfgBridgeBuses + 2);
    return primary == bridge->bus && secondary > bridge->bus && secondary <= subordinate;
}

// Depth bound: a bus number only grows along a followed chain, so 256 levels
// cover any table the scan can build, whatever the firmware programmed.
void assignBehind(const PciDevice* bridge, const PciAssignment& assignment, u32 depth) {
    if (depth > kPciMaxBus || !isBridgeFollowable(bridge)) return;
    u8 secondary = bridge->cfg8(kPciCfgBridgeBuses + 1);
    for (u32 i = 0; i < gCount; ++i) {
        PciDevice* record = &gTable[i];
        // Only functions directly on the secondary bus are handled at this level; deeper buses are
        // reached by recursing through the bridges found here, whose own records stay unchanged.
        if (record->bus != secondary) continue;
        if (record->p2pBridge != 0) {
            assignBehind(record, assignment, depth + 1);
        } else if (record->cardBusBridge != 0) {
            // A CardBus bridge is given to nobody, and its interrupt mode and flags keep their
            // values.
            record->owner = kPciOwnerNone;
        } else {
            record->owner = assignment.owner;
            record->interruptMode = assignment.interruptMode;
            // The bit is set or cleared explicitly, so a later assignment without throttling
            // undoes an earlier one; the other flag bits are kept.
            if (assignment.mmioThrottle) record->flags |= kPciFlagMmioThrottle;
            else record->flags &= ~kPciFlagMmioThrottle;
        }
    }
}

struct IoRange {
    u16 base;
    u16 length;
};

}  // namespace

// ---- The table ---------------------------------------------------------------------

u32 pciTableCreate() {
    // Creating again discards the old records first. If the allocation then fails, the table stays
    // null with count and capacity 0, and later appends return an error instead of writing.
    free(gTable);
    gCount = 0;
    gCapacity = 0;
    gTable = static_cast<PciDevice*>(malloc(kPciTableInitialCapacity * sizeof(PciDevice)));
    if (gTable == nullptr) return errSet(kErrNotEnoughMemory, kLocTableCreate);
    gCapacity = kPciTableInitialCapacity;
    pciSetHvFunctionReader(readHvFunction);
    return 0;
}

// Records must arrive in ascending key order. The argument must not refer to a record inside the
// table, because growing can move the array before the copy is made.
u32 pciTableAppend(const PciDevice& record) {
    if (gTable == nullptr) return errSet(kErrNotEnoughMemory, kLocTableAppend);
    if (gCount == gCapacity) {
        // Capacity doubles, 16 to 32 to 64. The result goes into a separate pointer so that a
        // failed realloc leaves the existing table and its count usable.
        void* grown = realloc(gTable, static_cast<size_t>(gCapacity) * 2 * sizeof(PciDevice));
        if (grown == nullptr) return errSet(kErrNotEnoughMemory, kLocTableGrow);
        gTable = static_cast<PciDevice*>(grown);
        gCapacity *= 2;
    }
    // The count goes up before the check below, because markHvRecord finds the record through the
    // normal search, which sees only counted records.
    gTable[gCount++] = record;
    // The hypervisor's function may have been recorded before the scan.
    if (record.bus == gHvBus && record.device == gHvDevice && record.function == gHvFunction) markHvRecord();
    return 0;
}

u32 pciDeviceCount() { return gCount; }

PciDevice* pciDeviceAt(u32 index) { return index < gCount ? &gTable[index] : nullptr; }

// Lower-bound binary search: the range narrows to the first record whose key is not below the
// wanted one, and a final comparison decides. A miss returns gCount, which pciDeviceAt turns into
// null.
u32 pciFindIndex(u32 key) {
    // Without this exit, gCount - 1 would wrap around on an empty table.
    if (gCount == 0) return 0;
    u32 lo = 0;
    u32 hi = gCount - 1;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (key > gTable[mid].key()) lo = mid + 1;
        else hi = mid;
    }
    return lo < gCount && gTable[lo].key() == key ? lo : gCount;
}

PciDevice* pciFindDevice(u32 bus, u32 device, u32 function) {
    // The arguments are wider than the key fields, so out-of-range values are refused before the
    // casts; otherwise bus 256 would be truncated and find bus 0.
    if (bus > kPciMaxBus || device > kPciMaxDevice || function > kPciMaxFunction) return nullptr;
    u32 index = pciFindIndex(pciKey(static_cast<u8>(bus), static_cast<u8>(device), static_cast<u8>(function)));
    return pciDeviceAt(index);
}

// Returns whether the BAR is 64 bits wide, not whether the call succeeded; callers use it to skip
// the next slot, which holds the upper half. A null record, a bad index or an I/O BAR stores
// address 0 and returns false. For example, values 0xE000000C and 0x1 in slots 0 and 1 give
// 0x1E0000000 and true.
bool pciGetBarAddress(const PciDevice* record, u32 bar, u64* address) {
    u64 result = 0;
    bool wide = false;
    if (record != nullptr && bar < kPciBarCount && (record->barValue[bar] & kPciBarIo) == 0) {
        u32 value = record->barValue[bar];
        result = value & kPciBarAddressMask;
        // The last slot has no neighbour to hold an upper half, so it is always read as 32 bits.
        if ((value & kPciBarTypeMask) == kPciBarType64 && bar < kPciBarCount - 1) {
            wide = true;
            result |= static_cast<u64>(record->barValue[bar + 1]) << 32;
        }
    }
    if (address != nullptr) *address = result;
    return wide;
}

bool pciGetBarSize(const PciDevice* record, u32 bar, u64* size) {
    u64 result = 0;
    bool wide = false;
    if (record != nullptr && bar < kPciBarCount && (record->barValue[bar] & kPciBarIo) == 0) {
        result = record->barSize[bar] & kPciBarAddressMask;
        // The type bits come from the BAR value, not the size, so that address and size agree on
        // whether the slot is wide.
        if ((record->barValue[bar] & kPciBarTypeMask) == kPciBarType64 && bar < kPciBarCount - 1) {
            wide = true;
            result |= static_cast<u64>(record->barSize[bar + 1]) << 32;
        }
    }
    if (size != nullptr) *size = result;
    return wide;
}

// The index is both the starting point and the result, and the start is inclusive: to continue
// after a hit, the caller must add one or it gets the same record again. Without a match the
// outputs are left as they were.
bool pciFindByClass(u8 baseClass, u32* index, PciDevice** record) {
    for (u32 i = index != nullptr ? *index : 0; i < gCount; ++i) {
        if (gTable[i].baseClass() != baseClass) continue;
        if (index != nullptr) *index = i;
        if (record != nullptr) *record = &gTable[i];
        return true;
    }
    return false;
}

bool pciFindByVendorDevice(u16 vendorId, u16 deviceId, u32* index, u8* bus, u8* device, u8* function) {
    for (u32 i = index != nullptr ? *index : 0; i < gCount; ++i) {
        const PciDevice& r = gTable[i];
        if (r.vendorId() != vendorId || r.deviceId() != deviceId) continue;
        if (index != nullptr) *index = i;
        if (bus != nullptr) *bus = r.bus;
        if (device != nullptr) *device = r.device;
        if (function != nullptr) *function = r.function;
        return true;
    }
    return false;
}

// Like pciFindByVendorDevice, but only function 0 counts, so a multi-function device is matched by
// its first function alone.
bool pciFindRecordByVendorDevice(u16 vendorId, u16 deviceId, u32* index, u8* bus, u8* device) {
    for (u32 i = index != nullptr ? *index : 0; i < gCount; ++i) {
        const PciDevice& r = gTable[i];
        if (r.function != 0 || r.vendorId() != vendorId || r.deviceId() != deviceId) continue;
        if (index != nullptr) *index = i;
        if (bus != nullptr) *bus = r.bus;
        if (device != nullptr) *device = r.device;
        return true;
    }
    return false;
}

// Compares the interrupt pin register (0x3D) in the configuration copy. Pin 0 matches functions
// that use no pin, and absent functions are passed over.
bool pciHasIntPin(u8 bus, u8 device, u8 function, u8 pin) {
    for (u32 f = 0; f <= kPciMaxFunction; ++f) {
        if (function != 255 && f != function) continue;
        const PciDevice* r = pciFindDevice(bus, device, f);
        if (r != nullptr && r->cfg8(0x3D) == pin) return true;
    }
    return false;
}

u8 pciGetRoutedIrq(u8 bus, u8 device, u8 function) {
    const PciDevice* r = pciFindDevice(bus, device, function);
    // A function without an interrupt pin reports no IRQ, whatever its routedIrq field holds.
    if (r == nullptr || r->cfg8(0x3D) == 0) return kPciNoIrq;
    return r->routedIrq;
}

// Returns the number of calls made, including the one that stopped the walk: if the callback
// returns false on the third of five records, the result is 3. A null callback gives 0.
u32 pciForEachDevice(PciDeviceCallback callback, void* context) {
    if (callback == nullptr) return 0;
    u32 calls = 0;
    for (u32 i = 0; i < gCount; ++i) {
        ++calls;
        if (!callback(&gTable[i], context)) break;
    }
    return calls;
}

u32 pciForEachDeviceCtx(PciDeviceCallback callback, void* context) { return pciForEachDevice(callback, context); }

// ---- System-wide facts ------------------------------------------------------------

void pciReserveForHypervisor(u8 bus, u8 device, u8 function) {
    gHvBus = bus;
    gHvDevice = device;
    gHvFunction = function;
    pciSetHvFunctionReader(readHvFunction);
    if (gTable != nullptr) markHvRecord();
}

void pciGetHvFunction(u8* bus, u8* device, u8* function) {
    if (bus != nullptr) *bus = gHvBus;
    if (device != nullptr) *device = gHvDevice;
    if (function != nullptr) *function = gHvFunction;
}

void pciSetRange(u32 base, u32 size) {
    gRangeBase = base;
    gRangeSize = size;
}

void pciGetRange(u32* base, u32* size) {
    if (base != nullptr) *base = gRangeBase;
    if (size != nullptr) *size = gRangeSize;
}

u32 pciGetLowestMmio() { return gLowestMmio; }

void pciSetLowestMmio(u32 address) {
    if (address < gLowestMmio) gLowestMmio = address;
}

bool pciHasViaBridge() { return gViaBridge; }
void pciSetViaBridge() { gViaBridge = true; }

void pciSetBiosInfo(const PciBiosInfo& info) { gBiosInfo = info; }

void pciGetBiosInfo(u32* eax, u32* ebx, u32* ecx, u32* edx, u32* edi) {
    if (eax != nullptr) *eax = gBiosInfo.eax;
    if (ebx != nullptr) *ebx = gBiosInfo.ebx;
    if (ecx != nullptr) *ecx = gBiosInfo.ecx;
    if (edx != nullptr) *edx = gBiosInfo.edx;
    if (edi != nullptr) *edi = gBiosInfo.edi;
}

// ---- Topology and classification ------------------------------------------------

PciDevice* pciFindBridgeToBus(u32 bus) {
    for (u32 i = 0; i < gCount; ++i)
        if (gTable[i].p2pBridge != 0 && gTable[i].cfg8(kPciCfgBridgeBuses + 1) == bus) return &gTable[i];
    return nullptr;
}

// A bus counts as on the root if it is bus 0 or lies within the secondary-to-subordinate range of
// a bridge on bus 0. With a bridge covering 1 to 3, bus 2 is accepted and bus 4 is not.
bool pciBusOnRoot(u32 bus) {
    if (bus == 0) return true;
    // Bus 0 sorts first, so the walk can end at the first record of another bus.
    for (u32 i = 0; i < gCount && gTable[i].bus == 0; ++i) {
        const PciDevice& r = gTable[i];
        if (r.p2pBridge == 0) continue;
        if (bus >= r.cfg8(kPciCfgBridgeBuses + 1) && bus <= r.cfg8(kPciCfgBridgeBuses + 2)) return true;
    }
    return false;
}

// The first record above the given bus has the lowest such number because of the sort order. When
// there is none, the output is left untouched.
bool pciNextBus(u32 bus, u32* next) {
    for (u32 i = 0; i < gCount; ++i) {
        if (gTable[i].bus <= bus) continue;
        if (next != nullptr) *next = gTable[i].bus;
        return true;
    }
    return false;
}

void pciAssignBehindBridge(const PciDevice* bridge, const PciAssignment& assignment) {
    if (bridge != nullptr) assignBehind(bridge, assignment, 0);
}

// The record must not be null. Bridges are told apart by subclass first; the subclasses that break
// out of the switch are judged like ordinary devices by the header type and the Express capability
// below.
u32 pciDeviceKind(const PciDevice* record) {
    bool express = record->caps[kPciCapExpress].present != 0;
    if (record->baseClass() == kPciClassBridge) {
        switch (record->subClass()) {
        case 0x00: return kPciKindHostBridge;
        case 0x01: return kPciKindIsaBridge;
        case kPciSubclassPciBridge: {
            if (!express) return kPciKindPciBridge;
            // The port type is bits 7:4 of the Express capabilities register, two bytes into the
            // capability: a register value of 0x0072 gives 7, an Express-to-PCI bridge. Types
            // other than 7 and 8 count as Express ports.
            u32 portType = (record->cfg16(static_cast<u32>(record->caps[kPciCapExpress].offset) + 2) >> 4) & 0xF;
            if (portType == 7) return kPciKindExpressToPci;
            if (portType == 8) return kPciKindPciToExpress;
            return kPciKindExpressPort;
        }
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x0A:
        case 0x80: break;
        default: return kPciKindUnplaceable;
        }
    }
    // Only a type 0 header can be an endpoint; a CardBus bridge, subclass 0x07 with header type 2,
    // ends here as unplaceable.
    if (record->headerType() != 0) return kPciKindUnplaceable;
    return express ? kPciKindExpressEndpoint : kPciKindConventional;
}

// Looks for a memory BAR that has a size but no address, the sign that its programming was lost.
// Only non-bridge functions on the root bus with a power management capability are examined; all
// others report true. It judges the values stored in the record, so these must be current.
bool pciBarsIntact(const PciDevice* record) {
    if (record->bus == 0 && record->device == 0 && record->function == 0) {
        gRootBus = record->bus;
        return true;
    }
    if (record->bus != gRootBus || record->p2pBridge != 0) return true;
    if (record->caps[kPciCapPowerManagement].present == 0) return true;
    for (u32 bar = 0; bar < kPciBarCount; ++bar) {
        u64 address = 0;
        u64 size = 0;
        bool wide = pciGetBarAddress(record, bar, &address);
        pciGetBarSize(record, bar, &size);
        bool io = (record->barValue[bar] & kPciBarIo) != 0;
        if (!io && size != 0 && address == 0) return false;
        // The next slot is the upper half of this BAR and must not be tested as a BAR of its own.
        if (wide) ++bar;
    }
    return true;
}

// Collects the I/O ranges in use, then looks for 16 free ports from 0xF000 downwards, and for an
// unused device number on bus 0. Both must be found; otherwise it returns false and leaves the
// outputs alone.
bool pciFindFreeIoWindow(u8* device, u16* portBase) {
    // At most six ranges per record: six BARs, or two BARs and a window.
    IoRange* ranges = static_cast<IoRange*>(
        malloc(static_cast<size_t>(gCount) * 6 * sizeof(IoRange) + sizeof(IoRange)));
    if (ranges == nullptr) {
        errSet(kErrNotEnoughMemory, kLocIoWindow);
        return false;
    }
    u32 count = 0;
    u32 previous = 0;
    bool slotFound = false;
    u8 slot = 0;
    for (u32 i = 0; i < gCount; ++i) {
        const PciDevice& r = gTable[i];
        u32 bars = r.p2pBridge != 0 ? 2 : kPciBarCount;  // CardBus windows sit in slots 0-3
        for (u32 b = 0; b < bars; ++b) {
            u32 value = r.barValue[b];
            if ((value & kPciBarIo) == 0) {
                // Skips the upper half of a 64-bit memory BAR, whose raw address bits could
                // otherwise pass for an I/O BAR.
                if ((value & kPciBarTypeMask) == kPciBarType64) ++b;
                continue;
            }
            if (value >= 0x10000 || (value & 0xFFFC) == 0 || r.barSize[b] == 0) continue;
            // The length is capped to fit the 16-bit field of IoRange.
            u32 length = r.barSize[b] > 0xFFFF ? 0xFFFF : r.barSize[b];
            ranges[count++] = {static_cast<u16>(value & 0xFFFC), static_cast<u16>(length)};
        }
        if (r.p2pBridge != 0) {
            u8 baseReg = r.cfg8(0x1C);
            u8 limitReg = r.cfg8(0x1D);
            u32 upper = r.cfg32(0x30);
            u32 baseNibble = baseReg >> 4;
            u32 limitNibble = limitReg >> 4;
            // The bridge window counts only if both registers use a known decode type, the upper
            // halves are zero and the base is not above the limit. The limit names the last 4 KB
            // block, hence the added 0x1000: registers 0xD1 and 0xE1 give base 0xD000 and length
            // 0x2000.
            if ((baseReg & 0xF) < 2 && (limitReg & 0xF) < 2 && upper == 0 && baseNibble != 0 &&
                baseNibble <= limitNibble) {
                u32 base = baseNibble << 12;
                u32 length = (limitNibble << 12) + 0x1000 - base;
                ranges[count++] = {static_cast<u16>(base), static_cast<u16>(length > 0xFFFF ? 0xFFFF : length)};
            }
        }
        if (r.bus == 0) {
            // A gap between neighbouring device numbers on bus 0 yields the number just below the
            // upper one: devices 2 and 5 give 4. Later gaps replace earlier ones, and the numbers
            // after the last device are not considered.
            if (r.device > previous + 1) {
                slot = static_cast<u8>(r.device - 1);
                slotFound = true;
            }
            previous = r.device;
        }
    }
    u32 candidate = 0xF000;
    bool ok = true;
    for (u32 i = 0; i < count;) {
        u32 base = ranges[i].base;
        // Standard overlap test of two half-open ranges. A range at 0xF000 of length 0x100 hits
        // candidate 0xF000, which then moves to 0xEFF0, just below it.
        if (base < candidate + 16 && base + ranges[i].length > candidate) {
            if (base < 16 + 0xD00) {
                ok = false;
                break;
            }
            candidate = (base - 16) & ~0xFu;
            if (candidate <= 0xCFF) {
                ok = false;
                break;
            }
            // The lower candidate may hit a range already passed, so checking starts over. Each
            // move strictly lowers the candidate, so the loop ends.
            i = 0;
            continue;
        }
        ++i;
    }
    free(ranges);
    if (!ok || candidate <= 0xD00 || !slotFound) return false;
    if (device != nullptr) *device = slot;
    if (portBase != nullptr) *portBase = static_cast<u16>(candidate);
    return true;
}

// Only the pointer is kept, so the structure must outlive its use here; null withdraws all
// listers.
void pciSetDmaListers(const PciDmaListers* listers) { gDmaListers = listers; }

// On entry the count is the room in both arrays, on return the number of regions. It is zeroed
// before the other checks, so every early exit reports none. The class code picks the lister, and
// results above the room are clamped.
void pciGetHvDmaRegions(const PciDevice* record, u64* bases, u64* sizes, u32* count) {
    if (count == nullptr) return;
    u32 room = *count;
    *count = 0;
    if (room == 0 || record == nullptr || (record->flags & kPciFlagHypervisorDriven) != 0) return;
    const PciDmaListers* l = gDmaListers;
    if (l == nullptr) return;
    u8 base = record->baseClass();
    u8 sub = record->subClass();
    u64 bar0 = 0;
    pciGetBarAddress(record, 0, &bar0);
    if (base == 0x03 && record->vendorId() == 0x8086) {
        if (l->gpuDmaAreas != nullptr && l->gpuDmaAreas(record, &bases[0], &sizes[0])) *count = 1;
    } else if (base == 0x0C && sub == 0x03) {
        u32 n = 0;
        switch (record->progIf()) {
        case 0x00:
            // UHCI has its registers in I/O space through BAR 4, so the port base is taken from
            // there with the low flag bits removed; the other USB controllers use the memory
            // address in BAR 0.
            if (l->usbFrameArea != nullptr) n = l->usbFrameArea(record->barValue[4] & 0xFFFC, bases, sizes, room);
            break;
        case 0x10:
            if (l->ohciDmaAreas != nullptr) n = l->ohciDmaAreas(bar0, bases, sizes, room);
            break;
        case 0x20:
            if (l->ehciDmaAreas != nullptr && (record->barValue[0] & (kPciBarIo | kPciBarTypeMask)) == 0)
                n = l->ehciDmaAreas(bar0, bases, sizes, room);
            break;
        case 0x30: {
            // The registers are read only inside BAR 0; a BAR too large for a window is read as 4 GB - 4 KB.
            u64 bar0Size = 0;
            pciGetBarSize(record, 0, &bar0Size);
            const u32 window = bar0Size < k4GiB ? static_cast<u32>(bar0Size) : static_cast<u32>(k4GiB - kPageSize4K);
            if (l->xhciDmaAreas != nullptr) n = l->xhciDmaAreas(bar0, window, bases, sizes, room);
            break;
        }
        default: break;
        }
        *count = n > room ? room : n;
    } else if (base == 0x01 && (sub == 0x06 || sub == 0x08)) {
        // The lister gets the room through n and overwrites it with its result; a missing lister
        // leaves the count at 0.
        u32 n = room;
        void (*lister)(const PciDevice*, u64*, u64*, u32*) = sub == 0x06 ? l->ahciRegions : l->nvmeRegions;
        if (lister != nullptr) {
            lister(record, bases, sizes, &n);
            *count = n > room ? room : n;
        }
    }
}

// Record pointers obtained earlier are invalid afterwards. The reader given to the configuration
// layer stays installed and now reports 255 for every part.
void pciDevicesReset() {
    free(gTable);
    gTable = nullptr;
    gCount = 0;
    gCapacity = 0;
    gHvBus = gHvDevice = gHvFunction = 255;
    gRangeBase = gRangeSize = 0;
    gLowestMmio = 0xFFFFFFFFu;
    gViaBridge = false;
    gBiosInfo = {0, 0, 0, 0, 0};
    gRootBus = 0;
    gDmaListers = nullptr;
}
