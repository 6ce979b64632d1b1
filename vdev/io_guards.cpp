/*
 * Covers I/O ports that belong to other operating systems with traps that answer reads with a
 * constant and ignore writes. The three guards share one pattern: an init function stores the bus
 * in the guard, walks its source of ports and registers handlers with the guard as owner, by which
 * the destructor later removes them. The VM's own devices must be on the bus first, since the
 * guards do not take over a port that is already trapped. A refused trap is reported as an error
 * only for PCI BARs.
 */
#include "vdev/io_guards.h"

#include "kernel/error.h"
#include "platform/acpi_devices.h"
#include "resources/dev_init.h"
#include "resources/io_ranges.h"
#include "resources/pci_devices.h"

namespace {

constexpr u32 kLocIoGuardPciBar = 0x0B110001;
constexpr u32 kIoGuardMaxComPorts = 32;
constexpr u8 kNoOwner = 0xFF;
constexpr u32 kBarMinValue = 0x10;  // below it a BAR names no port a device decodes
constexpr u32 kIoBarPortMask = 0xFFFC;

template <typename T>
bool addTrap(VmIoBus* bus, T* owner, void (T::*member)(IoAccess*), u32 first, u32 last) {
    // The bounds arrive as 32-bit values so that one outside the port space is caught here, before
    // the casts to 16 bits could fold it onto another port.
    if (first > last || last >= kVioPorts) return false;
    IoTrapDesc desc{};
    desc.first = static_cast<u16>(first);
    desc.last = static_cast<u16>(last);
    desc.handler = portHandlerBind(owner, member);
    desc.owner = owner;
    return vioAddHandler(bus, &desc);
}

struct BarWalk {
    IoGuardPciBars* guard;
    u32 error;
};

// Passes over devices with a split owner or owned by this OS and traps the I/O BARs of the others.
// On the first refused BAR it stores the error and returns false; ranges trapped before that stay
// with the guard until its destructor runs.
bool guardDeviceBars(PciDevice* record, void* context) {
    BarWalk* walk = static_cast<BarWalk*>(context);
    IoGuardPciBars* guard = walk->guard;
    if (record->owner == kPciOwnerSplit || record->owner == guard->osKey) return true;
    for (u32 bar = 0; bar < kPciBarCount; ++bar) {
        const u32 value = record->barValue[bar];
        const u32 size = record->barSize[bar];
        if (size == 0 || value <= kBarMinValue || (value & kPciBarIo) == 0) continue;
        u16 first = 0;
        u16 last = 0;
        if (!ioGuardBarRange(value, size, &first, &last)) continue;
        if (addTrap(guard->bus, guard, &IoGuardPciBars::allOnes, first, last)) continue;
        // For a BAR at 0xE000-0xE01F the packed range word is 0xE000E01F.
        walk->error = errSet(kErrIoGuardPciBar, kLocIoGuardPciBar, bar, static_cast<u32>(first) << 16 | last,
                             record->bus, static_cast<u32>(record->device) << 16 | record->function);
        return false;
    }
    return true;
}

}  // namespace

// ---- Serial ports ----------------------------------------------------------------------

IoGuardCom::~IoGuardCom() {
    // The bus stays null until an init function sets it, so a guard never set up has nothing to
    // remove.
    if (bus != nullptr) vioRemoveHandlers(bus, this);
}

void IoGuardCom::read0(IoAccess* access) {
    if (access->isRead != 0) access->value = 0;
}

void IoGuardCom::lineStatus(IoAccess* access) {
    // With both transmit bits set and the data-ready bit clear, a guest that polls before sending
    // goes on instead of waiting, and finds nothing to receive.
    if (access->isRead != 0) access->value = kIoGuardComLineStatusValue;
}

void ioGuardComInitWith(IoGuardCom* guard, VmIoBus* bus, u8 osKey, const IoGuardComPort* ports, u32 count) {
    guard->bus = bus;
    for (u32 i = 0; i < count; ++i) {
        const u32 base = ports[i].base;
        if (base == 0 || ports[i].owner == osKey) continue;
        if (base + kIoGuardComLastOffset >= kVioPorts) continue;
        // Base 0x3F8 gives three traps, 0x3F8-0x3FC, 0x3FD alone and 0x3FE-0x3FF, because the line
        // status needs its own answer.
        addTrap(bus, guard, &IoGuardCom::read0, base, base + kIoGuardComLineStatusOffset - 1);
        addTrap(bus, guard, &IoGuardCom::lineStatus, base + kIoGuardComLineStatusOffset,
                base + kIoGuardComLineStatusOffset);
        addTrap(bus, guard, &IoGuardCom::read0, base + kIoGuardComLineStatusOffset + 1, base + kIoGuardComLastOffset);
    }
}

void ioGuardComInit(IoGuardCom* guard, VmIoBus* bus, u8 osKey) {
    const PortDeviceRecord* records = nullptr;
    u32 count = acpiGetComPorts(&records);
    const u8* owners = devGetComOwners();
    const u32 owned = devGetComCount();
    if (count > kIoGuardMaxComPorts) count = kIoGuardMaxComPorts;
    IoGuardComPort ports[kIoGuardMaxComPorts] = {};
    for (u32 i = 0; i < count && records != nullptr; ++i) {
        ports[i].base = records[i].ioBase;
        // Owners are matched to ports by position; a port past the end of the owner list counts as
        // having no owner.
        ports[i].owner = owners != nullptr && i < owned ? owners[i] : kNoOwner;
    }
    ioGuardComInitWith(guard, bus, osKey, ports, count);
}

// ---- PCI I/O BARs ----------------------------------------------------------------------

IoGuardPciBars::~IoGuardPciBars() {
    if (bus != nullptr) vioRemoveHandlers(bus, this);
}

void IoGuardPciBars::allOnes(IoAccess* access) {
    if (access->isRead != 0) access->value = 0xFFFFFFFFu;
}

bool ioGuardBarRange(u32 value, u32 size, u16* first, u16* last) {
    // An x86 decodes 16 port-address bits: the upper half of a 32-bit I/O BAR
    // names no port, and the end is counted without wrapping.
    const u64 base = value & kIoBarPortMask;
    if (size == 0) return false;
    // Value 0xE001 with size 0x20 gives 0xE000-0xE01F; 0xFFF1 with size 0x20 would end at 0x1000F
    // and is cut to 0xFFFF.
    u64 end = base + static_cast<u64>(size) - 1;
    if (end >= kVioPorts) end = kVioPorts - 1;
    *first = static_cast<u16>(base);
    *last = static_cast<u16>(end);
    return true;
}

u32 ioGuardPciBarsInit(IoGuardPciBars* guard, VmIoBus* bus, u8 osKey) {
    guard->bus = bus;
    guard->osKey = osKey;
    BarWalk walk = {guard, 0};
    pciForEachDevice(guardDeviceBars, &walk);
    return walk.error;
}

// ---- Configured ranges -----------------------------------------------------------------

IoGuardRanges::~IoGuardRanges() {
    if (bus != nullptr) vioRemoveHandlers(bus, this);
}

void IoGuardRanges::read(IoAccess* access) {
    if (access->isRead != 0) access->value = 0xFFFFFFFFu;
}

void ioGuardRangesCover(IoGuardRanges* guard, u16 first, u16 last) {
    if (first > last) return;
    VmIoBus* bus = guard->bus;
    // Ports the VM's devices trap, or that its configuration passes through
    // (the helper machine's disk channels), stay as they are: guard the runs
    // between.
    u32 runStart = kVioPorts;
    // A runStart of kVioPorts means that no run is open. For 0x1F0-0x1FF with only 0x1F4 kept, the
    // runs are 0x1F0-0x1F3 and 0x1F5-0x1FF. The counter is 32 bits wide so that the loop can end
    // when last is 0xFFFF.
    for (u32 port = first; port <= last; ++port) {
        const bool kept = vioPortTrapped(bus, static_cast<u16>(port)) ||
                          vioConfiguredPassThrough(bus, static_cast<u16>(port));
        if (!kept && runStart == kVioPorts) runStart = port;
        if (kept && runStart != kVioPorts) {
            addTrap(bus, guard, &IoGuardRanges::read, runStart, port - 1);
            runStart = kVioPorts;
        }
    }
    if (runStart != kVioPorts) addTrap(bus, guard, &IoGuardRanges::read, runStart, last);
}

void ioGuardRangesInit(IoGuardRanges* guard, VmIoBus* bus, u8 osKey) {
    guard->bus = bus;
    for (u32 n = 0; n < ioRangeGetCount(); ++n) {
        const IoRange* range = ioRangeGet(n);
        if (range == nullptr || range->length == 0) continue;
        if (range->owner == osKey || range->owner == kIoOwnerShared) continue;
        u64 last = static_cast<u64>(range->first) + range->length - 1;
        if (last >= kVioPorts) last = kVioPorts - 1;
        ioGuardRangesCover(guard, range->first, static_cast<u16>(last));
    }
}
