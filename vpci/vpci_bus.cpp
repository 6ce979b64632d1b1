/*
 * Builds the guest's PCI tree from the host's device records and answers configuration accesses
 * against it. vpciBusInit opens one range per host root bus, and enumerate fills its table, asking
 * the creation callback for ordinary devices and hanging a child table behind each bridge.
 * Accesses arrive through the latch and data ports or through the ECAM window; both paths decode
 * bus, devfn and register and meet in vpciFindFunction. The data port depends on the latch, so the
 * guest must write the address port first. The tables own their functions, and the lookups, the
 * iterator and the destructor all walk the same structure.
 */
#include "vpci/vpci_bus.h"

#include "resources/pci_config.h"
#include "vpci/vpci_bridge.h"

VpciDeviceTable::~VpciDeviceTable() {
    for (VpciDeviceSlot* slot : slots) {
        if (slot == nullptr) continue;
        for (VpciFunction*& fn : slot->functions) {
            if (fn == nullptr) continue;
            // The secondary table goes first because its pointer is reached through the bridge
            // function. Deleting it runs this destructor again one level down, so the recursion
            // follows the nesting of the bridges.
            delete fn->secondaryBusTable();
            delete fn;
            fn = nullptr;
        }
        delete slot;
    }
}

VpciBus::~VpciBus() {
    void* context = nullptr;
    // startListed is set only when atStart accepted the bus, so a bus that never got on the start
    // list has no entry to drop.
    const VpciIrqOps* ops = startListed != 0 ? vpciIrqOf(owner, &context) : nullptr;
    if (ops != nullptr && ops->dropStart != nullptr) ops->dropStart(context, this);
    for (VpciBusRange& range : ranges) {
        delete range.table;
        range.table = nullptr;
    }
    // addPorts registered both port ranges with the bus as owner, and that same pointer finds them
    // again here.
    if (owner != nullptr && owner->io != nullptr) vioRemoveHandlers(owner->io, this);
    if (ecam.bus != nullptr) vmmioSetMapped(&ecam, false);
}

bool vpciDeviceVisible(const PciDevice* record, u8 osKey) {
    if (record->owner == osKey || record->owner == kPciOwnerSplit) return true;
    // The null test is part of the loop condition, so a record without a list is invisible
    // whatever its count says.
    for (u32 v = 0; record->visibility != nullptr && v < record->visibilityCount; ++v)
        if (record->visibility[v] == osKey) return true;
    return false;
}

// Relies on the caller for visibility: a record of another OS gets a shared view here without a
// look at its list. enumerate makes that check except for reserved type 0 records, and those end
// at the first test below.
VpciFunction* vpciCreateDefault(void*, VpciOwner* owner, const PciDevice* record) {
    // A device the hypervisor keeps for itself is reached only through a
    // front end of its driver, never passed through.
    if ((record->flags & kPciFlagHypervisorReserved) != 0) return nullptr;
    if (record->owner == owner->osKey) return vpciPassThroughCreate(owner, record, false, false, false);
    if (record->owner != kPciOwnerSplit) return vpciSharedViewCreate(owner, record);
    return nullptr;
}

// Stores fn and takes ownership only when it returns true; after false the caller still has to
// delete it. The first function stored for a device lands in number 0 whatever its host number.
// With host functions 2 and 5 visible, 2 is stored as function 0 and 5 stays 5.
bool vpciBusSetFunction(VpciDeviceTable* table, u32 device, u32 function, VpciFunction* fn) {
    VpciDeviceSlot*& slot = table->slots[device & kPciDeviceMask];
    if (slot == nullptr) slot = new VpciDeviceSlot;
    if (slot == nullptr) return false;
    // The guest always finds a function 0.
    if (slot->functions[0] == nullptr) function = 0;
    slot->functions[function & kPciFunctionMask] = fn;
    // A nonzero number gets this far only when function 0 is present, so functions[0] can be
    // dereferenced. The flag is set on the slot, which bridgeFind reads, and on function 0 itself.
    if ((function & kPciFunctionMask) != 0 && slot->multiFunction == 0) {
        slot->multiFunction = 1;
        slot->functions[0]->multiFunction = 1;
    }
    return true;
}

namespace {

// Bounded by the bus numbers: a loop in the host's bridge numbers cannot
// recurse forever.
u32 enumerate(VpciBus* bus, VpciDeviceTable* table, u8 busNumber, u32 depth, u8* highest) {
    *highest = busNumber;
    // Scans all 256 device and function pairs. A missing function 0 does not end a device, since a
    // later function may be the only one this OS sees.
    for (u32 dev = 0; dev < kVpciDevices; ++dev) {
        for (u32 fnNo = 0; fnNo < kVpciFunctions; ++fnNo) {
            const PciDevice* record = pciFindDevice(busNumber, dev, fnNo);
            if (record == nullptr) continue;
            const u8 type = record->headerType();
            // A device the hypervisor drives belongs to no OS: the creation
            // still sees it and gives it a front end where this OS uses it.
            const bool driven = (record->flags & kPciFlagHypervisorReserved) != 0 && type == 0;
            if (!driven && !vpciDeviceVisible(record, bus->owner->osKey)) continue;
            VpciFunction* fn = nullptr;
            if (type == kPciHeaderBridge) fn = vpciBridgeCreate(bus->owner, record);
            else if (type == 0) fn = bus->create(bus->createContext, bus->owner, record);
            if (fn == nullptr) continue;
            if (!vpciBusSetFunction(table, dev, fnNo, fn)) {
                // The table did not take the function, so it is freed here. Everything stored
                // earlier stays in the tree for the bus destructor.
                delete fn;
                return 2;
            }
            if (type != kPciHeaderBridge) continue;
            const u8 secondary = record->cfg8(kPciCfgBridgeBuses + 1);
            // A secondary bus must be numbered above the bus the bridge sits on. A bridge still at
            // 0, or one that points back, stays in its slot without a table, and isBridge then
            // reports false.
            if (secondary <= busNumber || depth >= kPciMaxBus) continue;
            VpciDeviceTable* child = new VpciDeviceTable;
            if (child == nullptr) return 2;
            child->bus = secondary;
            // Attached before the recursion, so that a failure further down leaves the child table
            // owned by its bridge and freed with the tree.
            fn->setSecondaryBusTable(child);
            u8 reached = secondary;
            const u32 err = enumerate(bus, child, secondary, depth + 1, &reached);
            if (err != 0) return err;
            // The subordinate number is the highest bus reached below the bridge. If a bridge on
            // bus 0 leads to bus 1 and a bridge there leads to bus 2, both get 2, and bridgeFind
            // uses that range to pick the path downwards.
            fn->setSubordinateBus(reached);
            if (reached > *highest) *highest = reached;
        }
    }
    return 0;
}

// Looks behind the bridges of one device. A secondary number equal to busNumber settles the search
// at once, while a number merely inside the bridge's range lets the loop go on if nothing is found
// below.
bool bridgeFind(VpciDeviceSlot* slot, u8 busNumber, u32 device, u32 function, VpciFunction** out) {
    const u32 count = slot->multiFunction != 0 ? kVpciFunctions : 1;
    for (u32 i = 0; i < count; ++i) {
        VpciFunction* fn = slot->functions[i];
        if (fn == nullptr || !fn->isBridge()) continue;
        if (busNumber == fn->secondaryBus())
            return vpciBusFindFunction(fn->secondaryBusTable(), busNumber, device, function, out);
        if (busNumber > fn->secondaryBus() && busNumber <= fn->subordinateBus() &&
            vpciBusFindFunction(fn->secondaryBusTable(), busNumber, device, function, out))
            return true;
    }
    return false;
}

}  // namespace

// True means that the bus was found, not that a function is there. *out is left alone when the
// device slot is empty, so the caller must set it to null beforehand.
bool vpciBusFindFunction(VpciDeviceTable* table, u8 busNumber, u32 device, u32 function, VpciFunction** out) {
    if (table == nullptr) return false;
    if (busNumber == table->bus) {
        VpciDeviceSlot* slot = table->slots[device & kPciDeviceMask];
        if (slot != nullptr) *out = slot->functions[function & kPciFunctionMask];
        return true;
    }
    for (VpciDeviceSlot* slot : table->slots)
        if (slot != nullptr && bridgeFind(slot, busNumber, device, function, out)) return true;
    return false;
}

// devfn packs the device in bits 3-7 and the function in bits 0-2: 0xFA is device 31, function 2.
// Null covers both an unknown bus and an empty place on a known one.
VpciFunction* vpciFindFunction(VpciBus* bus, u8 busNumber, u8 devfn) {
    for (const VpciBusRange& range : bus->ranges) {
        if (range.table == nullptr || busNumber < range.firstBus || busNumber > range.lastBus) continue;
        VpciFunction* out = nullptr;
        if (vpciBusFindFunction(range.table, busNumber, devfn >> 3, devfn & 7u, &out)) return out;
    }
    return nullptr;
}

// vpciBusInit fills the ranges from index 0 without gaps, so a caller can count up until it gets
// the unused value. A real bus number fits in a byte and cannot be mistaken for it.
u32 vpciRootBus(const VpciBus* bus, u32 index) {
    if (index >= kVpciBusRanges || bus->ranges[index].table == nullptr) return 0xFFFFFFFFu;
    return bus->ranges[index].firstBus;
}

// Merges the windows of the functions directly on the root bus into one span. Windows
// 0xE0000000-0xE1000000 and 0xF0000000-0xF0100000 give 0xE0000000-0xF0100000, gap included. The
// result speaks for the 32-bit span only; a 64-bit window alone returns false.
bool vpciRootBarWindows(VpciBus* bus, u32 rootBus, VpciWindows* windows) {
    vpciWindowsInit(windows);
    for (const VpciBusRange& range : bus->ranges) {
        if (range.table == nullptr || range.firstBus != rootBus) continue;
        for (VpciDeviceSlot* slot : range.table->slots) {
            if (slot == nullptr) continue;
            for (VpciFunction* fn : slot->functions) {
                VpciWindows w{};
                if (fn == nullptr || !fn->getBarWindows(&w)) continue;
                if (w.low32 < windows->low32) windows->low32 = w.low32;
                if (w.high32 > windows->high32) windows->high32 = w.high32;
                // An empty 64-bit pair is skipped, since a low64 of 0 would pull the merged start
                // down to 0.
                if (w.high64 > w.low64) {
                    if (w.low64 < windows->low64) windows->low64 = w.low64;
                    if (w.high64 > windows->high64) windows->high64 = w.high64;
                }
            }
        }
    }
    return windows->low32 < windows->high32;
}

// ---- Configuration mechanism #1 ------------------------------------------------------

void VpciBus::onAddressPort(IoAccess* access) {
    // The lane is the byte offset into the latch: a one-byte read at 0xCFA has lane 2 and returns
    // bits 16-23.
    const u32 lane = access->port - kPciAddressPort;
    if (access->isRead != 0) {
        if (access->size == 4) access->value = latch;
        else if (access->size == 2) access->value = (latch >> (8 * lane)) & 0xFFFFu;
        else if (access->size == 1) access->value = (latch >> (8 * lane)) & 0xFFu;
        else access->value = 0xFFFFFFFFu;
        return;
    }
    // The reset port lies inside the address port's range. A write that starts there with one of
    // bits 1-3 set asks the owner to stop the VM and leaves the latch unchanged.
    if (access->port == kVpciResetPort && (access->value & kVpciResetBits) != 0) {
        if (owner->stop != nullptr) owner->stop(owner->stopContext, true);
        return;
    }
    // Only a full dword at the first port changes the latch. Its low two bits are cleared because
    // the data port adds its own byte offset.
    if (access->size == 4 && lane == 0) latch = access->value & ~3u;
}

void VpciBus::onDataPort(IoAccess* access) {
    // A latch of 0x80011A40 selects bus 1, devfn 0x1A (device 3, function 2) and register 0x40. An
    // access two bytes into the data port then reaches 0x42.
    VpciFunction* fn = vpciFindFunction(this, static_cast<u8>(latch >> 16), static_cast<u8>(latch >> 8));
    const u16 offset = static_cast<u16>((latch & 0xFCu) + (access->port - kPciDataPort));
    if (access->isRead != 0) {
        // All ones is what a PCI read returns when no device answers, and guests probe for devices
        // by it.
        access->value = fn != nullptr ? vpciConfigRead(fn, offset, access->size) : 0xFFFFFFFFu;
        return;
    }
    if (fn != nullptr) vpciConfigWrite(fn, offset, access->size, access->value);
}

// ---- ECAM -------------------------------------------------------------------------------

u32 vpciEcamRead(VpciBus* bus, u64 offset, u32 size) {
    const u16 reg = static_cast<u16>(offset & kPciEcamOffsetMask);
    // cut is the number of bytes left in the dword. Four bytes read at register 0x0E give a cut of
    // 2: the low half comes from the function and the high half reads 0xFFFF.
    u32 cut = 4 - (reg & 3u);
    if (size < cut) cut = size;
    VpciFunction* fn = vpciFindFunction(bus, static_cast<u8>(offset >> 20), static_cast<u8>(offset >> 12));
    u32 value = 0xFFFFFFFFu;
    if (fn == nullptr) return value;
    // Three bytes are split into a word and a byte, as the write path does, so the function sees
    // accesses of 1, 2 or 4 bytes.
    const u32 got = cut == 3 ? vpciConfigRead(fn, reg, 2) | (vpciConfigRead(fn, static_cast<u16>(reg + 2), 1) << 16)
                             : vpciConfigRead(fn, reg, cut);
    // A cut of 4 is handled apart because shifting a 32-bit value by 32 is undefined.
    const u32 mask = cut >= 4 ? 0xFFFFFFFFu : (1u << (8 * cut)) - 1u;
    return (value & ~mask) | (got & mask);
}

void vpciEcamWrite(VpciBus* bus, u64 offset, u32 size, u32 value) {
    const u16 reg = static_cast<u16>(offset & kPciEcamOffsetMask);
    u32 cut = 4 - (reg & 3u);
    // Bytes past the end of the dword are dropped and do not carry into the next register.
    if (size < cut) cut = size;
    VpciFunction* fn = vpciFindFunction(bus, static_cast<u8>(offset >> 20), static_cast<u8>(offset >> 12));
    if (fn == nullptr) return;
    if (cut == 3) {
        vpciConfigWrite(fn, reg, 2, value & 0xFFFFu);
        vpciConfigWrite(fn, static_cast<u16>(reg + 2), 1, (value >> 16) & 0xFFu);
        return;
    }
    vpciConfigWrite(fn, reg, cut, value);
}

bool VpciEcamWindow::read(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    const u64 address = static_cast<u64>(addressHigh) << 32 | addressLow;
    u32 v = 0xFFFFFFFFu;
    // Sizes are capped at 4. An address below the window's base keeps the all-ones value.
    if (address >= owner->ecamBase) v = vpciEcamRead(owner, address - owner->ecamBase, size > 4 ? 4 : size);
    __builtin_memcpy(value, &v, size > 4 ? 4 : size);
    return true;
}

bool VpciEcamWindow::write(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    const u64 address = static_cast<u64>(addressHigh) << 32 | addressLow;
    u32 v = 0;
    __builtin_memcpy(&v, value, size > 4 ? 4 : size);
    if (address >= owner->ecamBase) vpciEcamWrite(owner, address - owner->ecamBase, size > 4 ? 4 : size, v);
    return true;
}

// ---- Construction -----------------------------------------------------------------------

namespace {

// Traps four ports, with last inclusive. False means that the I/O bus refused the range.
bool addPorts(VpciBus* bus, u16 first, void (VpciBus::*member)(IoAccess*)) {
    IoTrapDesc desc{};
    desc.first = first;
    desc.last = static_cast<u16>(first + 3);
    desc.handler = portHandlerBind(bus, member);
    desc.owner = bus;
    return vioAddHandler(bus->owner->io, &desc);
}

}  // namespace

u32 vpciBusInit(VpciBus* bus, VpciOwner* owner, VpciCreateFunction create, void* createContext, u64 ecamBase,
                u8 ecamLastBus) {
    bus->owner = owner;
    bus->create = create;
    bus->createContext = createContext;
    bus->latch = kVpciLatchReset;
    u32 first = 0;
    for (u32 r = 0; r < kVpciBusRanges; ++r) {
        VpciDeviceTable* table = new VpciDeviceTable;
        if (table == nullptr) return 2;
        table->bus = static_cast<u8>(first);
        // The table is stored before enumeration, so an error return leaves a partial tree that
        // the bus destructor can free.
        bus->ranges[r].table = table;
        bus->ranges[r].firstBus = static_cast<u8>(first);
        u8 highest = static_cast<u8>(first);
        const u32 err = enumerate(bus, table, static_cast<u8>(first), 0, &highest);
        if (err != 0) return err;
        // lastBus is known only after the walk; vpciFindFunction ignores this range for bus
        // numbers above it.
        bus->ranges[r].lastBus = highest;
        u32 next = 0;
        // The next range starts at the next host bus beyond this tree: if the first ends at bus 5
        // and pciNextBus gives 0x40, the second starts at 0x40. A number that does not advance
        // ends the loop.
        if (!pciNextBus(highest, &next) || next <= highest) break;
        first = next;
    }
    if (owner->io != nullptr && (!addPorts(bus, kPciAddressPort, &VpciBus::onAddressPort) ||
                                 !addPorts(bus, kPciDataPort, &VpciBus::onDataPort))) {
        // A refused port range is reported through the stop callback, not the return value;
        // initialisation carries on and returns 0.
        if (owner->stop != nullptr) owner->stop(owner->stopContext, false);
    }
    if (ecamBase != 0 && owner->mmio != nullptr) {
        bus->ecamBase = ecamBase;
        bus->ecamLastBus = ecamLastBus;
        bus->ecam.owner = bus;
        vmmioDeviceInit(&bus->ecam, owner->mmio);
        // The end is inclusive. A window at 0xE0000000 for buses up to 255, at 1 MiB per bus, ends
        // at 0xEFFFFFFF.
        const u64 last = ecamBase + (static_cast<u64>(ecamLastBus) << kPciEcamBusShift) + (kPciEcamBusBytes - 1);
        if (vmmioAddRegion(&bus->ecam, ecamBase, last)) vmmioSetMapped(&bus->ecam, true);
    }
    void* context = nullptr;
    const VpciIrqOps* ops = vpciIrqOf(owner, &context);
    if (ops != nullptr && ops->atStart != nullptr) bus->startListed = ops->atStart(context, bus) ? 1 : 0;
    return 0;
}

// The iterator yields a bridge before the functions behind it, so a bridge is started before them.
void vpciBusStart(VpciBus* bus) {
    VpciFunctionIter iter{};
    for (VpciFunction* fn = vpciFunctionIterFirst(&iter, bus); fn != nullptr; fn = vpciFunctionIterNext(&iter))
        fn->start();
}

// ---- Lookups -------------------------------------------------------------------------------

u8 vpciBusIoapicInputAt(VpciBus* bus, u8 busNumber, u8 devfn) {
    VpciFunction* fn = vpciFindFunction(bus, busNumber, devfn);
    return fn != nullptr ? fn->ioapicInput() : 0xFF;
}

// False means either no function at that address or a function that reports no location.
bool vpciBusLocationAt(VpciBus* bus, u8 busNumber, u8 devfn, u8* outDevfn, u8* outBus) {
    VpciFunction* fn = vpciFindFunction(bus, busNumber, devfn);
    return fn != nullptr && fn->getLocation(outDevfn, outBus);
}

namespace {

// Moves to the next range that has a table and restarts at its top level; false means the ranges
// are used up.
bool iterEnterRange(VpciFunctionIter* it) {
    while (it->range < kVpciBusRanges && it->bus->ranges[it->range].table == nullptr) ++it->range;
    if (it->range >= kVpciBusRanges) return false;
    it->depth = 0;
    it->tables[0] = it->bus->ranges[it->range].table;
    it->position[0] = 0;
    return true;
}

}  // namespace

VpciFunction* vpciFunctionIterFirst(VpciFunctionIter* iter, VpciBus* bus) {
    iter->bus = bus;
    iter->range = 0;
    if (!iterEnterRange(iter)) return nullptr;
    return vpciFunctionIterNext(iter);
}

// Walks the tree with a stack of tables and positions instead of recursion. The iterator keeps raw
// table pointers, so the tables must stay alive between calls.
VpciFunction* vpciFunctionIterNext(VpciFunctionIter* it) {
    for (;;) {
        if (it->range >= kVpciBusRanges) return nullptr;
        u32& pos = it->position[it->depth];
        if (pos >= kVpciDevices * kVpciFunctions) {
            if (it->depth > 0) {
                --it->depth;
                continue;
            }
            ++it->range;
            if (!iterEnterRange(it)) return nullptr;
            continue;
        }
        VpciDeviceSlot* slot = it->tables[it->depth]->slots[pos >> 3];
        VpciFunction* fn = slot != nullptr ? slot->functions[pos & 7u] : nullptr;
        // Advanced before any descent, so coming back from a secondary table resumes after the
        // bridge instead of returning it again.
        ++pos;
        if (fn == nullptr) continue;
        VpciDeviceTable* secondary = fn->secondaryBusTable();
        // A bridge on the deepest level is still returned, but the functions behind it are not
        // visited.
        if (secondary != nullptr && it->depth + 1 < kVpciIterDepth) {
            ++it->depth;
            it->tables[it->depth] = secondary;
            it->position[it->depth] = 0;
        }
        return fn;
    }
}

bool vpciFindBridgeIoConflict(VpciBus* bus, u32 base, u32 length, u32* windowBase) {
    // These refusals return true without writing windowBase. A range may end exactly at 0x10000:
    // base 0xFF00 with length 0x100 passes, length 0x101 does not.
    if (base == 0 || length == 0 || base > 0xFFFF || length > 0xFFFF || base + length > 0x10000) return true;
    const u32 end = base + length;
    for (const VpciBusRange& range : bus->ranges) {
        if (range.table == nullptr) continue;
        for (VpciDeviceSlot* slot : range.table->slots) {
            if (slot == nullptr) continue;
            for (VpciFunction* fn : slot->functions) {
                if (fn == nullptr || ((vpciConfigRead(fn, kPciCfgHeader + 2, 1) & 0x7Fu) != kPciHeaderBridge)) continue;
                const u32 io = vpciConfigRead(fn, 0x1C, 4);
                const u32 baseCode = io & 0xFu, limitCode = (io >> 8) & 0xFu;
                // The low nibble of each byte is the addressing capability: 0 for 16-bit and 1 for
                // 32-bit I/O. Other codes are not decoded.
                if (baseCode > 1 || limitCode > 1) continue;
                const u32 upper = baseCode == 1 || limitCode == 1 ? vpciConfigRead(fn, 0x30, 4) : 0;
                // Windows come in 4 KiB steps. A low word of 0x3121 with upper halves of zero
                // gives base 0x2000 and limit 0x3FFF.
                const u32 wBase = (baseCode == 1 ? (upper & 0xFFFFu) << 16 : 0) | ((io >> 4) & 0xFu) << 12;
                const u32 wLimit = (limitCode == 1 ? (upper >> 16) << 16 : 0) | ((io >> 12) & 0xFu) << 12 | 0xFFFu;
                if (wBase == 0) continue;
                // A base above its limit is how a bridge closes its window, so that case is no
                // conflict. wLimit is inclusive and end is exclusive, hence the different
                // comparisons.
                if (wBase < wLimit && wLimit >= base && wBase < end) {
                    *windowBase = wBase;
                    return true;
                }
            }
        }
    }
    return false;
}

namespace {

// Finds a function already on this input with a usable legacy IRQ, so that a second function
// sharing the input can take over the same pair.
bool inputUsedWithLegacy(VpciBus* bus, u32 input, u8 sci, u8* legacy) {
    VpciFunctionIter it;
    for (VpciFunction* fn = vpciFunctionIterFirst(&it, bus); fn != nullptr; fn = vpciFunctionIterNext(&it)) {
        const u8 irq = fn->legacyIrq();
        if (fn->ioapicInput() == input && irq >= 3 && irq <= 15 && irq != sci) {
            *legacy = irq;
            return true;
        }
    }
    return false;
}

}  // namespace

u8 vpciAllocFunctionIrq(VpciBus* bus, u64* inputMask, u32 legacyMask, u8 sci, u32 hostInputs, u8* legacyIrq) {
    // The mask has 64 bits, so input 63 is the highest: 24 host inputs give a top of 23, and 120
    // give 63.
    const u32 top = hostInputs == 0 ? 16 : (hostInputs - 1 < 63 ? hostInputs - 1 : 63);
    auto isFree = [&](u32 input) { return (*inputMask & (1ull << input)) == 0 && input != sci; };
    // Zero stands for "nothing chosen yet", which works because candidates start at 16. The order
    // is 23, then 22 down to 16, then the inputs from 24 up, highest first, then sharing. With
    // 20-23 taken, 19 is chosen.
    u32 chosen = 0;
    bool shared = false;
    if (isFree(23)) chosen = 23;
    for (u32 i = 22; chosen == 0 && i >= 16; --i)
        if (isFree(i)) chosen = i;
    for (u32 i = top; chosen == 0 && top >= 24 && i >= 24; --i)
        if (isFree(i)) chosen = i;
    // Sharing fills legacyIrq from the function already there; the shared flag keeps the search
    // below from overwriting it.
    for (u32 i = top; chosen == 0 && i >= 16; --i) {
        if (i == sci || !inputUsedWithLegacy(bus, i, sci, legacyIrq)) continue;
        chosen = i;
        shared = true;
    }
    for (u32 i = top; chosen == 0 && i >= 16; --i)
        if (isFree(i)) chosen = i;
    if (chosen == 0) chosen = top;
    *inputMask |= 1ull << chosen;
    if (!shared) {
        *legacyIrq = 10;
        // Takes the highest allowed IRQ from 13 down to 3, leaving out the SCI. A mask of 0x0C00
        // gives 11, or 10 when the SCI is 11.
        for (u32 irq = 13; irq >= 3; --irq) {
            if ((legacyMask & (1u << irq)) != 0 && irq != sci) {
                *legacyIrq = static_cast<u8>(irq);
                break;
            }
        }
    }
    return static_cast<u8>(chosen);
}
