// PCI configuration access. ECAM accesses are single memory accesses; the
// port pair is a two-step protocol shared with the privileged guests, so each
// port access is bracketed by the registry's lock word, which the guests'
// control modules honour in their copy of the registry.
#include "resources/pci_config.h"

#include "config/registry.h"
#include "firmware/acpi_tables.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "resources/io_ranges.h"

namespace {

constexpr u32 kLocInitLock = 0x0410A001;

const LockParams kPciLock = {kPciLockBudget, 1, delay10Us, LockExhaustion::TakeOver};

struct PciAccessState {
    bool ecam = false;
    u8 ecamLastBus = 0;
    u64 ecamBase = 0;
    RegLockWordCache lockCache;
    bool takeoverLogged = false;
    PciHvFunctionReader hvFunction = nullptr;
};
PciAccessState state;

u32 allOnes(u8 width) { return width == 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1; }

u16 holderId() { return static_cast<u16>(cpuGetApicId()); }

volatile u32* lockWord() { return regLockWord(kPciLockPath, kPciLockKey, &state.lockCache); }

// Base plus the bus, device, function and offset fields: with the bus checked
// against the window the address stays inside it, below 4 GB.
u64 ecamAddress(u8 bus, u8 device, u8 function, u16 offset) {
    return state.ecamBase + (static_cast<u64>(bus) << kPciEcamBusShift) +
           (static_cast<u64>(device & kPciDeviceMask) << kPciEcamDeviceShift) +
           (static_cast<u64>(function & kPciFunctionMask) << kPciEcamFunctionShift) + (offset & kPciEcamOffsetMask);
}

// A byte or word access reaches data port 0xCFC + (offset & 3); a word at
// byte 3 would spill into the next port, and an ECAM access past byte 0xFFF
// into the next function (or past the window).
bool ecamFits(u8 bus, u16 offset, u8 width) {
    return bus <= state.ecamLastBus && (offset & kPciEcamOffsetMask) + width <= kPciEcamOffsetMask + 1;
}
bool portFits(u16 offset, u8 width) { return width == 4 || (offset & 3u) + width <= kPciDataPortCount; }

u32 portAddress(u8 bus, u8 device, u8 function, u16 offset) {
    return kPciAddressEnable | static_cast<u32>(bus) << kPciAddressBusShift |
           static_cast<u32>(device & kPciDeviceMask) << kPciAddressDeviceShift |
           static_cast<u32>(function & kPciFunctionMask) << kPciAddressFunctionShift |
           (offset & kPciAddressRegisterMask);
}

u16 dataPort(u16 offset, u8 width) {
    return static_cast<u16>(width == 4 ? kPciDataPort : kPciDataPort + (offset & 3u));
}

u32 cfgRead(u8 bus, u8 device, u8 function, u16 offset, u8 width) {
    if (state.ecam) {
        if (!ecamFits(bus, offset, width)) return allOnes(width);
        u64 address = ecamAddress(bus, device, function, offset);
        if (width == 1) return hwPhysRead8(address);
        if (width == 2) return hwPhysRead16(address);
        return hwPhysRead32(address);
    }
    if (!portFits(offset, width)) return allOnes(width);
    u32 address = portAddress(bus, device, function, offset);
    u16 port = dataPort(offset, width);
    volatile u32* word = pciLock();
    hwOut32(kPciAddressPort, address);
    u32 value = width == 1 ? hwIn8(port) : width == 2 ? hwIn16(port) : hwIn32(port);
    pciUnlock(word);
    return value;
}

void cfgWrite(u8 bus, u8 device, u8 function, u16 offset, u8 width, u32 value) {
    if (state.ecam) {
        if (!ecamFits(bus, offset, width)) return;
        u64 address = ecamAddress(bus, device, function, offset);
        if (width == 1) {
            hwPhysWrite8(address, static_cast<u8>(value));
        } else if (width == 2) {
            hwPhysWrite16(address, static_cast<u16>(value));
        } else {
            hwPhysWrite32(address, value);
        }
        return;
    }
    if (!portFits(offset, width)) return;
    u32 address = portAddress(bus, device, function, offset);
    u16 port = dataPort(offset, width);
    volatile u32* word = pciLock();
    hwOut32(kPciAddressPort, address);
    if (width == 1) {
        hwOut8(port, static_cast<u8>(value));
    } else if (width == 2) {
        hwOut16(port, static_cast<u16>(value));
    } else {
        hwOut32(port, value);
    }
    pciUnlock(word);
}

// ---- live scans ----

struct Position {
    u32 bus, device, function;
};

Position positionOf(const u8* bus, const u8* device, const u8* function) {
    return {bus != nullptr ? *bus : 0u, device != nullptr ? *device : 0u, function != nullptr ? *function : 0u};
}

void storePosition(const Position& p, u8* bus, u8* device, u8* function) {
    if (bus != nullptr) *bus = static_cast<u8>(p.bus);
    if (device != nullptr) *device = static_cast<u8>(p.device);
    if (function != nullptr) *function = static_cast<u8>(p.function);
}

// The bus and device of the hypervisor's own function when that is function
// 0: those scans leave the whole device alone.
bool isHvDevice(u32 bus, u32 device) {
    if (state.hvFunction == nullptr) return false;
    u8 hvBus = 0xFF, hvDevice = 0xFF, hvFunction = 0xFF;
    state.hvFunction(&hvBus, &hvDevice, &hvFunction);
    return hvFunction == 0 && hvBus == bus && hvDevice == device;
}

u8 b8(u32 v) { return static_cast<u8>(v); }

// Walks device by device from `from`; the starting function applies to the
// first device only, functions 1-7 only to multi-function devices. The dword
// at `presence` of function 0 tells whether a device exists; `visit` gets
// each candidate function's own dword there and returns true to stop.
template <typename Visit>
bool walk(Position from, bool allFunctions, bool skipHv, u16 presence, Visit visit, Position* found) {
    u32 bus = from.bus, device = from.device, first = from.function;
    if (device > kPciMaxDevice) {
        ++bus;
        device = 0;
        first = 0;
    }
    for (; bus <= kPciMaxBus; ++bus, device = 0) {
        for (; device <= kPciMaxDevice; ++device, first = 0) {
            if (skipHv && isHvDevice(bus, device)) continue;
            u32 head = pciCfgRead32(b8(bus), b8(device), 0, presence);
            if (head == kPciAbsent) continue;
            u32 last = 0;
            if (allFunctions && (pciCfgRead32(b8(bus), b8(device), 0, kPciCfgHeader) & kPciHeaderMultiFunction) != 0)
                last = kPciMaxFunction;
            for (u32 function = first; function <= last; ++function) {
                u32 value = function == 0 ? head : pciCfgRead32(b8(bus), b8(device), b8(function), presence);
                if (visit(value)) {
                    *found = {bus, device, function};
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

u8 pciCfgRead8(u8 bus, u8 device, u8 function, u16 offset) {
    return static_cast<u8>(cfgRead(bus, device, function, offset, 1));
}
u16 pciCfgRead16(u8 bus, u8 device, u8 function, u16 offset) {
    return static_cast<u16>(cfgRead(bus, device, function, offset, 2));
}
u32 pciCfgRead32(u8 bus, u8 device, u8 function, u16 offset) { return cfgRead(bus, device, function, offset, 4); }
void pciCfgWrite8(u8 bus, u8 device, u8 function, u16 offset, u8 value) {
    cfgWrite(bus, device, function, offset, 1, value);
}
void pciCfgWrite16(u8 bus, u8 device, u8 function, u16 offset, u16 value) {
    cfgWrite(bus, device, function, offset, 2, value);
}
void pciCfgWrite32(u8 bus, u8 device, u8 function, u16 offset, u32 value) {
    cfgWrite(bus, device, function, offset, 4, value);
}

volatile u32* pciLock() {
    volatile u32* word = lockWord();
    if (word == nullptr) return nullptr;
    // The budget a guest writes into the word is capped by the lock itself.
    lockAcquire(word, holderId(), kPciLock);
    return word;
}

// A guest can write the shared word: a release that finds another holder is
// reported once and otherwise ignored, the CPU goes on.
void pciUnlock(volatile u32* word) {
    if (word == nullptr) return;
    u16 holder = holderId();
    if (lockRelease(word, holder) || state.takeoverLogged) return;
    state.takeoverLogged = true;
    logPrint(3, "PCI lock word %08X no longer held by CPU %u.\n", *word, holder);
}

u32 pciInitAccess() {
    // The port pair is the hypervisor's: no OS reaches it directly.
    u32 reserved = ioRangeAdd(kPciAddressPort, 1, kPciPortOwnerHypervisor);
    if (reserved == 0) reserved = ioRangeAdd(kPciDataPort, kPciDataPortCount, kPciPortOwnerHypervisor);
    if (reserved != 0) return reserved;

    if (regWriteDword(kPciLockPath, kPciLockKey, kLockFree) < 0) {
        u32 code = errGetLast();
        return code != 0 ? code : errSet(kErrRegistryWrite, kLocInitLock);
    }

    u64 base = acpiMcfgBase();
    u8 endBus = acpiMcfgEndBus();
    u64 size = (static_cast<u64>(endBus) + 1) * kPciEcamBusBytes;
    if (base == 0 || base % kPciEcamBaseAlign != 0 || base + size > k4GiB) return errClear();

    // Ports only so far: the highest bus with any function 0 in use.
    u32 highest = 0;
    for (u32 bus = 0; bus <= kPciMaxBus; ++bus) {
        for (u32 device = 0; device <= kPciMaxDevice; ++device) {
            if (isHvDevice(bus, device)) continue;
            if (pciCfgRead32(b8(bus), b8(device), 0, kPciCfgVendorDevice) != kPciAbsent) highest = bus;
        }
    }
    if (endBus >= highest) {
        state.ecamBase = base;
        state.ecamLastBus = endBus;
        state.ecam = true;
    }
    memSetRangeOwner(base, size, kPciEcamRangeType, kPciEcamRangeOsKey);
    return errClear();
}

u64 pciEcamBase() { return state.ecam ? state.ecamBase : 0; }
u8 pciEcamLastBus() { return state.ecamLastBus; }

void pciSetHvFunctionReader(PciHvFunctionReader reader) { state.hvFunction = reader; }

bool pciProbeFindSlot(u16 vendorId, u16 deviceId, u8* bus, u8* device) {
    const u32 wanted = static_cast<u32>(deviceId) << 16 | vendorId;
    Position from = positionOf(bus, device, nullptr);
    Position found{};
    bool hit = walk(
        from, false, false, kPciCfgVendorDevice, [&](u32 value) { return value == wanted; }, &found);
    if (hit) storePosition(found, bus, device, nullptr);
    return hit;
}

bool pciProbeFindClass(u8 baseClass, u8 subClass, u8* bus, u8* device, u8* function) {
    const u32 wanted = (static_cast<u32>(baseClass) << kPciClassBaseShift) |
                       (static_cast<u32>(subClass) << kPciClassSubShift);
    Position found{};
    bool hit = walk(
        positionOf(bus, device, function), true, true, kPciCfgClass,
        [&](u32 value) { return (value & 0xFFFF0000u) == wanted; }, &found);
    if (hit) storePosition(found, bus, device, function);
    return hit;
}

bool pciProbeNextFunction(u8* bus, u8* device, u8* function, u16* vendorId, u16* deviceId) {
    Position from = positionOf(bus, device, function);
    ++from.function;  // strictly after; a function past 7 gives the first device nothing
    Position found{};
    u32 id = 0;
    bool hit = walk(
        from, true, true, kPciCfgVendorDevice,
        [&](u32 value) {
            id = value;
            return value != kPciAbsent;
        },
        &found);
    if (!hit) return false;
    storePosition(found, bus, device, function);
    if (vendorId != nullptr) *vendorId = static_cast<u16>(id);
    if (deviceId != nullptr) *deviceId = static_cast<u16>(id >> 16);
    return true;
}

bool pciProbeFindVendorDevice(u16 vendorId, u16 deviceId, u8* bus, u8* device, u8* function) {
    const u32 wanted = static_cast<u32>(deviceId) << 16 | vendorId;
    Position found{};
    bool hit = walk(
        positionOf(bus, device, function), true, true, kPciCfgVendorDevice, [&](u32 value) { return value == wanted; },
        &found);
    if (hit) storePosition(found, bus, device, function);
    return hit;
}

bool pciBridgeEnableMaster(u8 bus, u8 device, u8 function) {
    u32 classCode = pciCfgRead32(bus, device, function, kPciCfgClass);
    if ((classCode >> kPciClassBaseShift) != kPciClassBridge ||
        ((classCode >> kPciClassSubShift) & 0xFF) != kPciSubclassPciBridge)
        return false;
    u32 command = pciCfgRead32(bus, device, function, kPciCfgCommandStatus);
    if ((command & kPciCommandBusMaster) != 0) return false;
    pciCfgWrite32(bus, device, function, kPciCfgCommandStatus, command | kPciCommandBusMaster);
    return true;
}

void pciConfigReset() { state = PciAccessState(); }
