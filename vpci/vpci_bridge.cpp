/*
 * Builds the configuration space a guest sees for a PCI bridge, keeping some registers in memory
 * and passing others to the device. The constructor fills the slots and leaves the rest to the
 * device; for a split bridge the address windows and bridge control are kept in memory too. Writes
 * to the bus number register also renumber the table of the bus behind the bridge. getBarWindows
 * reads the registers back through the configuration path, so it sees the values in force for the
 * guest, and merges them into one range below 4 GiB and one above.
 */
#include "vpci/vpci_bridge.h"

#include "resources/pci_config.h"
#include "vpci/vpci_bus.h"

namespace {
constexpr u16 kSecondaryStatus = 0x1E;
constexpr u32 kWindowLowBits = 0x000F000Fu;
constexpr u32 kIoLowBits = 0x0F0Fu;
}  // namespace

// ---- Registers -------------------------------------------------------------------

void PciBusNumberRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    // Byte 1 is the secondary bus number. It is compared before the base class stores the new one,
    // and the table is touched only on a real change.
    if ((offset & 3) == 1 && ((value >> 8) & 0xFFu) != (v & 0xFFu)) {
        VpciDeviceTable* table = fn->secondaryBusTable();
        if (table != nullptr) table->bus = static_cast<u8>(v);
    }
    PciConfigRegisterRW::write8(fn, offset, v);
}

void PciBusNumberRegister::write32(VpciFunction* fn, u16 offset, u32 v) {
    // Goes through write8 while value still holds the old number; storing v first would make the
    // comparison find no change and leave the table on the old bus. For 0x00070301 the byte passed
    // is 3.
    write8(fn, static_cast<u16>((offset & ~3u) + 1), (v >> 8) & 0xFFu);
    value = v;
}

void PciBusNumberRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    // The upper half holds no secondary bus number, so it needs no table update.
    if ((offset & 2) == 0) write8(fn, static_cast<u16>((offset & ~3u) + 1), (v >> 8) & 0xFFu);
    PciConfigRegisterRW::write16(fn, offset, v);
}

// Joins the device's live status in the upper half with the command kept here. Guest writes to the
// command stay in this copy and do not reach the device.
u32 PciBridgeCommandRegister::read32(VpciFunction* fn, u16 offset) {
    return (fn->physRead(static_cast<u16>(offset & ~3u), 4) & 0xFFFF0000u) | command;
}

void PciBridgeCommandRegister::write32(VpciFunction* fn, u16 offset, u32 v) {
    command = static_cast<u16>(v);
    // Status bits are cleared by writing 1, so a zero upper half would change nothing and is not
    // sent.
    if ((v >> 16) != 0) fn->physWrite(static_cast<u16>((offset & ~3u) + 2), 2, v >> 16);
}

void PciBridgeCommandRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 2) == 0) command = static_cast<u16>(v);
    else if (v != 0) fn->physWrite(offset, 2, v);
}

void PciBridgeCommandRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    const u32 lane = offset & 3u;
    // Lanes 0 and 1 are the command's two bytes; lanes 2 and 3 are status and go to the device at
    // their own offset.
    if (lane < 2) command = static_cast<u16>(pciMergeLane(command, static_cast<u16>(lane), 1, v));
    else if (v != 0) fn->physWrite(offset, 1, v);
}

namespace {

// I/O base and limit kept here; the secondary status (w1c) goes to the device.
class PciBridgeIoWindowRegister : public PciConfigRegister {
public:
    explicit PciBridgeIoWindowRegister(u16 initial) : window(initial) {}
    u32 read32(VpciFunction* fn, u16) override { return (fn->physRead(kSecondaryStatus, 2) & 0xFFFFu) << 16 | window; }
    void write32(VpciFunction* fn, u16, u32 v) override {
        // The low nibble of each byte tells the guest the window's addressing type and is
        // read-only, so it is kept: window 0x0101 written with 0x3020 becomes 0x3121.
        window = static_cast<u16>((window & kIoLowBits) | (v & ~kIoLowBits & 0xFFFFu));
        if ((v >> 16) != 0) fn->physWrite(kSecondaryStatus, 2, v >> 16);
    }
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        // A word fits in the low half, so write32 finds no status bits to forward.
        if ((offset & 2) == 0) write32(fn, offset, v);
        else if (v != 0) fn->physWrite(kSecondaryStatus, 2, v);
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        const u32 lane = offset & 3u;
        if (lane < 2)
            window = static_cast<u16>((window & (kIoLowBits | ~(0xF0u << (8 * lane)))) | ((v & 0xF0u) << (8 * lane)));
        else if (v != 0) fn->physWrite(offset, 1, v);
    }
    u16 window;
};

// Interrupt line and pin never change; bridge control is kept here.
class PciBridgeControlRegister : public PciConfigRegisterRW {
public:
    explicit PciBridgeControlRegister(u32 v) : PciConfigRegisterRW(v) {}
    void write32(VpciFunction*, u16, u32 v) override { value = (value & 0xFFFFu) | (v & 0xFFFF0000u); }
    void write16(VpciFunction* fn, u16 offset, u32 v) override {
        if ((offset & 2) != 0) PciConfigRegisterRW::write16(fn, offset, v);
    }
    void write8(VpciFunction* fn, u16 offset, u32 v) override {
        if ((offset & 3) >= 2) PciConfigRegisterRW::write8(fn, offset, v);
    }
};

}  // namespace

// ---- Bridge -------------------------------------------------------------------------

VpciBridge::VpciBridge(VpciOwner* vmOwner, const PciDevice* record)
    : VpciHwFunction(vmOwner, record, record->owner != kPciOwnerSplit && record->owner == vmOwner->osKey) {
    const PciDevice& d = *record;
    setSlot(kPciCfgCommandStatus, new PciBridgeCommandRegister(d.cfg16(kPciCfgCommandStatus)));
    setSlot(kPciCfgClass, new PciConfigRegisterRO(d.cfg32(kPciCfgClass)));
    setSlot(kPciCfgHeader, new PciHeaderTypeRegister(d.headerType()));
    // A bridge header has two BARs, not six. I/O BARs are frozen at their present value and absent
    // ones read 0.
    for (u32 i = 0; i < 2; ++i) {
        const u16 at = static_cast<u16>(kPciCfgBar0 + 4 * i);
        u64 size = 0;
        const bool wide = pciGetBarSize(record, i, &size);
        const u32 bar = d.barValue[i];
        if ((bar & kPciBarIo) != 0 || size == 0) {
            setSlot(at, new PciConfigRegisterRO((bar & kPciBarIo) != 0 ? bar : 0));
            continue;
        }
        setSlot(at, new PciMemBarRegister(i, bar, pciMemBarProbeLow(bar, size), false, false));
        // A 64-bit BAR takes both slots: the second becomes its upper half, and the extra step of
        // i keeps it from being treated as a BAR of its own.
        if (wide && i == 0) {
            ++i;
            setSlot(static_cast<u16>(at + 4),
                    new PciMemBarRegister(i, d.barValue[i], pciMemBarProbeHigh(size), true, false));
        }
    }
    busNumbers = new PciBusNumberRegister(d.cfg32(kPciCfgBridgeBuses));
    setSlot(kPciCfgBridgeBuses, busNumbers);
    // This is why the bus accessors below test the pointer and answer 0 without it.
    if (allocFailed != 0) busNumbers = nullptr;
    // For a split bridge the guest's window writes must stay in memory; otherwise these slots
    // remain empty and are filled with pass-through registers below.
    if (d.owner == kPciOwnerSplit) {
        setSlot(kPciCfgBridgeIo, new PciBridgeIoWindowRegister(d.cfg16(kPciCfgBridgeIo)));
        setSlot(kPciCfgBridgeMem, new PciBridgeWindowRegister(d.cfg32(kPciCfgBridgeMem), kWindowLowBits, 0));
        const u32 pref = d.cfg32(kPciCfgBridgePref);
        setSlot(kPciCfgBridgePref, new PciBridgeWindowRegister(pref, kWindowLowBits, pref));
        setSlot(kPciCfgBridgePrefBaseHigh, new PciConfigRegisterRW(d.cfg32(kPciCfgBridgePrefBaseHigh)));
        setSlot(kPciCfgBridgePrefLimitHigh, new PciConfigRegisterRW(d.cfg32(kPciCfgBridgePrefLimitHigh)));
        setSlot(kPciCfgBridgeIoHigh, new PciConfigRegisterRW(d.cfg32(kPciCfgBridgeIoHigh)));
        setSlot(kPciCfgBridgeControl, new PciBridgeControlRegister(d.cfg32(kPciCfgBridgeControl)));
    }
    // Has to follow every setSlot above, as it takes whichever slots are still empty.
    fillEmpty<PciConfigRegisterPhys>();
    setExtended(new PciConfigRegisterZero);
}

// Primary, secondary and subordinate numbers lie in bytes 0, 1 and 2: 0x00070301 means secondary 3
// and subordinate 7.
u8 VpciBridge::secondaryBus() const { return busNumbers != nullptr ? static_cast<u8>(busNumbers->value >> 8) : 0; }
u8 VpciBridge::subordinateBus() const { return busNumbers != nullptr ? static_cast<u8>(busNumbers->value >> 16) : 0; }

void VpciBridge::setSubordinateBus(u8 bus) {
    // Changes the stored value directly; the bus table needs no update, as it follows the
    // secondary number only.
    if (busNumbers != nullptr) busNumbers->value = (busNumbers->value & ~0x00FF0000u) | static_cast<u32>(bus) << 16;
}

namespace {

// Widens the range to take in [base, last], gaps included: 0xE0000000-0xE00FFFFF followed by
// 0xE0300000-0xE03FFFFF gives 0xE0000000-0xE03FFFFF. Both ends are cut to 32 bits, so callers pass
// ranges below 4 GiB.
void lower32(VpciWindows* w, u64 base, u64 last, bool* any) {
    if (base < w->low32) w->low32 = static_cast<u32>(base);
    if (last > w->high32) w->high32 = static_cast<u32>(last);
    *any = true;
}

}  // namespace

// The result is false when nothing was found, and the ranges in w then describe no address.
bool VpciBridge::getBarWindows(VpciWindows* w) {
    vpciWindowsInit(w);
    bool any = false;
    for (u32 i = 0; i < 2; ++i) {
        u64 address = 0, size = 0;
        // A true result means a 64-bit BAR, whose upper half sits in the next slot and is skipped.
        if (vpciReadBar(this, i, &address, &size)) ++i;
        // Drops unimplemented BARs and those whose end would wrap past 64 bits.
        if (size == 0 || address + size < address) continue;
        const u64 last = address + size - 1;
        if (last < (1ull << 32)) {
            // BARs at or below 1 MiB are left out, among them those still at address 0. One that
            // starts below 4 GiB and ends above it enters neither range.
            if (address > 0x100000) lower32(w, address, last, &any);
        } else if (address >> 32 != 0) {
            if (address < w->low64) w->low64 = address;
            if (last > w->high64) w->high64 = last;
            any = true;
        }
    }
    const u32 mem = vpciConfigRead(this, kPciCfgBridgeMem, 4);
    const u32 memBase = mem & 0xFFF0u, memLimit = (mem >> 16) & 0xFFF0u;
    // Base and limit hold address bits 20-31, and the limit's low 20 bits count as ones:
    // 0xE010E000 gives 0xE0000000-0xE01FFFFF. A limit below the base means a closed window.
    if ((mem & kWindowLowBits) == 0 && memBase != 0 && memLimit >= memBase)
        lower32(w, static_cast<u64>(memBase) << 16, static_cast<u64>(memLimit) << 16 | 0xFFFFF, &any);
    const u32 pref = vpciConfigRead(this, kPciCfgBridgePref, 4);
    // Type 0 is a 32-bit window and 1 a 64-bit one, whose upper address halves come from two
    // further registers; other types are ignored.
    const u32 baseCap = pref & 0xFu, limitCap = (pref >> 16) & 0xFu;
    const u32 prefBase = pref & 0xFFF0u, prefLimit = (pref >> 16) & 0xFFF0u;
    if (baseCap <= 1 && limitCap <= 1 && prefBase != 0 && prefLimit >= prefBase) {
        u64 base = static_cast<u64>(prefBase) << 16;
        u64 limit = static_cast<u64>(prefLimit) << 16 | 0xFFFFF;
        if (baseCap == 1) base |= static_cast<u64>(vpciConfigRead(this, kPciCfgBridgePrefBaseHigh, 4)) << 32;
        if (limitCap == 1) limit |= static_cast<u64>(vpciConfigRead(this, kPciCfgBridgePrefLimitHigh, 4)) << 32;
        // Both ends must lie above 4 GiB to widen the upper range; a window that crosses the
        // boundary is not counted.
        if (limit >> 32 != 0 && base >> 32 != 0) {
            if (base < w->low64) w->low64 = base;
            if (limit > w->high64) w->high64 = limit;
            any = true;
        } else if (limit >> 32 == 0) {
            lower32(w, base, limit, &any);
        }
    }
    u64 address = 0, size = 0;
    if (vpciProbeBar(this, kPciCfgBridgeRom, &address, &size)) lower32(w, address, address + size - 1, &any);
    return any;
}

// The constructor can't return an error, so a failed slot allocation is found through allocFailed;
// the half-built bridge is deleted and the caller sees null, as when the object itself could not
// be allocated.
VpciBridge* vpciBridgeCreate(VpciOwner* owner, const PciDevice* record) {
    VpciBridge* bridge = new VpciBridge(owner, record);
    if (bridge != nullptr && bridge->allocFailed != 0) {
        delete bridge;
        return nullptr;
    }
    return bridge;
}
