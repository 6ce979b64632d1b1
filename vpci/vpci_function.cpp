#include "vpci/vpci_function.h"

#include "resources/pci_config.h"

void vpciWindowsInit(VpciWindows* windows) {
    windows->low32 = 0xFFFFFFFFu;
    windows->high32 = 0;
    windows->low64 = ~0ull;
    windows->high64 = 1ull << 32;
}

// ---- Base ------------------------------------------------------------------------

VpciFunction::~VpciFunction() {
    delete extended;
    for (u32 i = kVpciRegisterSlots; i-- > 0;) delete regs[i];
}

bool VpciFunction::getLocation(u8*, u8*) const { return false; }

u32 VpciFunction::physRead(u16, u32 size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u; }

void VpciFunction::physWrite(u16, u32, u32) {}

void VpciFunction::setSlot(u16 offset, PciConfigRegister* reg) {
    if (reg == nullptr) {
        allocFailed = 1;
        return;
    }
    PciConfigRegister*& slot = regs[(offset & 0xFFu) / 4];
    if (slot == reg) return;
    delete slot;
    slot = reg;
}

bool VpciFunction::setCapSlot(u16 offset, PciConfigRegister* reg, u64* claimed) {
    const u32 index = offset / 4u;
    if (offset >= kVpciExtendedOffset || (*claimed & (1ull << index)) != 0) {
        delete reg;
        return false;
    }
    *claimed |= 1ull << index;
    setSlot(offset, reg);
    return true;
}

void VpciFunction::setExtended(PciConfigRegister* reg) {
    if (reg == nullptr) {
        allocFailed = 1;
        return;
    }
    if (extended == reg) return;
    delete extended;
    extended = reg;
}

namespace {

u32 sizeMask(u32 size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u; }

PciConfigRegister* registerFor(VpciFunction* fn, u16 offset) {
    return offset < kVpciExtendedOffset ? fn->slotAt(offset) : fn->extended;
}

}  // namespace

u32 vpciConfigRead(VpciFunction* fn, u16 offset, u32 size) {
    PciConfigRegister* reg = registerFor(fn, offset);
    if (reg == nullptr || (size != 1 && size != 2 && size != 4)) return 0xFFFFFFFFu;
    if (size == 4) return reg->read32(fn, offset);
    if (size == 2) return reg->read16(fn, offset) & 0xFFFFu;
    return reg->read8(fn, offset) & 0xFFu;
}

void vpciConfigWrite(VpciFunction* fn, u16 offset, u32 size, u32 value) {
    PciConfigRegister* reg = registerFor(fn, offset);
    if (reg == nullptr || (size != 1 && size != 2 && size != 4)) return;
    value &= sizeMask(size);
    if (size == 4) reg->write32(fn, offset, value);
    else if (size == 2) reg->write16(fn, offset, value);
    else reg->write8(fn, offset, value);
}

// ---- Device-backed ------------------------------------------------------------------

VpciHwFunction::VpciHwFunction(VpciOwner* vmOwner, const PciDevice* record, bool writesDevice)
    : VpciFunction(vmOwner),
      device(record),
      busNumber(record->bus),
      deviceNumber(record->device),
      functionNumber(record->function),
      deviceWritable(writesDevice ? 1 : 0) {}

bool VpciHwFunction::getLocation(u8* devfn, u8* bus) const {
    if (devfn != nullptr) *devfn = static_cast<u8>(deviceNumber << 3 | functionNumber);
    if (bus != nullptr) *bus = busNumber;
    return true;
}

u32 VpciHwFunction::physRead(u16 offset, u32 size) {
    if (size == 4) return pciCfgRead32(busNumber, deviceNumber, functionNumber, offset);
    if (size == 2) return pciCfgRead16(busNumber, deviceNumber, functionNumber, offset);
    return pciCfgRead8(busNumber, deviceNumber, functionNumber, offset);
}

void VpciHwFunction::physWrite(u16 offset, u32 size, u32 value) {
    if (deviceWritable == 0) return;
    if (size == 4) pciCfgWrite32(busNumber, deviceNumber, functionNumber, offset, value);
    else if (size == 2) pciCfgWrite16(busNumber, deviceNumber, functionNumber, offset, static_cast<u16>(value));
    else pciCfgWrite8(busNumber, deviceNumber, functionNumber, offset, static_cast<u8>(value));
}

// ---- Interrupts -----------------------------------------------------------------------

namespace {
constexpr u32 kMsiDestShift = 12;
constexpr u32 kMsiLogicalBit = 1u << 2;
constexpr u32 kMsiModeShift = 8;
constexpr u32 kMsiModeNmi = 4;
}  // namespace

bool vpciDeliverMsi(VpciFunction* fn, u32 cpu, const VpciMsiMessage& message, bool checkMode) {
    if (message.address < kVpciMsiMinAddress) return false;
    const u8 mode = static_cast<u8>((message.data >> kMsiModeShift) & 7u);
    if (checkMode && !((mode <= 1 && (message.data & 0xFFu) != 0) || mode == kMsiModeNmi)) return false;
    const VpciIrqOps* ops = fn->owner != nullptr ? fn->owner->irq : nullptr;
    if (ops == nullptr || ops->deliverMessage == nullptr) return false;
    ops->deliverMessage(fn->owner->irqContext, cpu, static_cast<u8>(message.address >> kMsiDestShift),
                        (message.address & kMsiLogicalBit) != 0, mode, message.data);
    return true;
}

void vpciRaiseInterrupt(VpciFunction* fn, u32 cpu, u8 hostVector, bool trackEoi) {
    const VpciIrqOps* ops = fn->owner != nullptr ? fn->owner->irq : nullptr;
    if (ops == nullptr || ops->setLine == nullptr) return;
    ops->setLine(fn->owner->irqContext, cpu, fn->guestInput, hostVector, fn->ioapicInput(), trackEoi);
}

u32 PciMsiControlRegister::read32(VpciFunction*, u16) {
    return kPciCapMsi | static_cast<u32>(next) << 8 | static_cast<u32>(messageControl) << 16;
}

void PciMsiControlRegister::write32(VpciFunction*, u16, u32 v) {
    messageControl = static_cast<u16>((messageControl & ~1u) | ((v >> 16) & 1u));
}

void PciMsiControlRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 2) != 0) write32(fn, offset, v << 16);
}

void PciMsiControlRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 3) == 2) write32(fn, offset, v << 16);
}

// ---- Pass-through ----------------------------------------------------------------------

namespace {

constexpr u8 kInterruptModeNone = 0;
constexpr u8 kInterruptModeMsi = 2;
constexpr u16 kPciCfgRom = 0x30;
constexpr u16 kPciCfgCardBusCis = 0x28;
constexpr u16 kPciCfgSubsystem = 0x2C;
constexpr u32 kStatusCapList = 1u << 20;
constexpr u32 kMsi64Bit = 1u << 7;

struct CapEntry {
    u8 offset;
    u8 id;
    u8 hidden;
};

u32 romSizeOf(VpciHwFunction* fn, u32 current) {
    // The hypervisor's own sizing, before the guest runs.
    fn->physWrite(kPciCfgRom, 4, PciRomBarRegister::kPciRomAddressMask);
    const u32 mask = fn->physRead(kPciCfgRom, 4) & PciRomBarRegister::kPciRomAddressMask;
    fn->physWrite(kPciCfgRom, 4, current);
    return mask == 0 ? 0 : (mask & (0u - mask));
}

}  // namespace

VpciPtFunction::VpciPtFunction(VpciOwner* vmOwner, const PciDevice* record, bool hidePm, bool hideMsi, bool hideMsix,
                               bool writesDevice)
    : VpciHwFunction(vmOwner, record, writesDevice) {
    const PciDevice& d = *record;
    const bool active = d.interruptMode == kInterruptModeNone || d.interruptMode == kInterruptModeMsi;
    setSlot(kPciCfgCommandStatus, new PciCommandRegister(active));
    setSlot(kPciCfgClass, new PciClassRevisionRegister(d.cfg8(kPciCfgClass)));
    setSlot(kPciCfgHeader, new PciHeaderTypeRegister(d.headerType()));

    for (u32 i = 0; i < kPciBarCount; ++i) {
        const u16 at = static_cast<u16>(kPciCfgBar0 + 4 * i);
        const u32 bar = d.barValue[i];
        if ((bar & kPciBarIo) != 0) {
            const u32 ports = d.barSize[i] & 0xFFFCu;
            // A device of another OS can be probed but never moved onto other ports.
            if (ports != 0 && ports <= 0x100)
                setSlot(at, new PciIoBarRegister(deviceWritable != 0 ? owner->io : nullptr, bar, static_cast<u16>(ports)));
            else setSlot(at, new PciConfigRegisterRO(1));
            continue;
        }
        u64 address = 0, size = 0;
        const bool wide = pciGetBarAddress(record, i, &address);
        pciGetBarSize(record, i, &size);
        const bool present = size != 0 && address != 0;
        setSlot(at, present ? static_cast<PciConfigRegister*>(new PciMemBarRegister(i, bar, pciMemBarProbeLow(bar, size), false, true))
                            : new PciConfigRegisterRO(0));
        if (wide && i + 1 < kPciBarCount) {
            ++i;
            setSlot(static_cast<u16>(at + 4), present ? static_cast<PciConfigRegister*>(new PciMemBarRegister(
                                                            i, d.barValue[i], pciMemBarProbeHigh(size), true, true))
                                                      : new PciConfigRegisterRO(0));
        }
    }
    const u32 rom = d.cfg32(kPciCfgRom);
    const bool sized = (rom & ~1u) != 0 && deviceWritable != 0;
    setSlot(kPciCfgRom, new PciRomBarRegister(rom, sized ? romSizeOf(this, rom) : 0));

    // Capabilities, as the record's copy lists them.
    CapEntry caps[kVpciCapWalkLimit];
    u32 count = 0;
    u64 claimed = 0;  // dwords a capability took
    u64 seen = 0;     // capability offsets walked
    if ((d.cfg32(kPciCfgCommandStatus) & kStatusCapList) != 0) {
        u32 at = d.cfg8(kPciCfgCapPointer);
        while (count < kVpciCapWalkLimit && at >= 0x40 && (at & 3) == 0 && (seen & (1ull << (at / 4))) == 0) {
            seen |= 1ull << (at / 4);
            const u8 id = d.cfg8(at);
            const u8 following = d.cfg8(at + 1);
            CapEntry& c = caps[count++];
            c = {static_cast<u8>(at), id, 0};
            const u16 o = static_cast<u16>(at);
            if (id == kPciCapPowerManagement && hidePm) {
                c.hidden = 1;
                setCapSlot(o, new PciConfigRegisterZero, &claimed);
                setCapSlot(static_cast<u16>(o + 4), new PciConfigRegisterZero, &claimed);
            } else if (id == kPciCapMsi) {
                const bool wide64 = (d.cfg32(at) >> 16 & kMsi64Bit) != 0;
                if (hideMsi) {
                    c.hidden = 1;
                    for (u32 k = 0; k < (wide64 ? 4u : 3u); ++k) setCapSlot(static_cast<u16>(o + 4 * k), new PciConfigRegisterZero, &claimed);
                } else {
                    msiControl = new PciMsiControlRegister(following, 0);
                    if (!setCapSlot(o, msiControl, &claimed)) msiControl = nullptr;
                    if (allocFailed != 0) msiControl = nullptr;
                    msiOffset = o;
                    setCapSlot(static_cast<u16>(o + 4), new PciConfigRegisterRW(0), &claimed);
                    if (wide64) setCapSlot(static_cast<u16>(o + 8), new PciConfigRegisterRW(0), &claimed);
                    msiDataAt = wide64 ? 12 : 8;
                    setCapSlot(static_cast<u16>(o + msiDataAt), new PciConfigRegisterRW(0), &claimed);
                }
            } else if (id == kPciCapExpress) {
                setCapSlot(static_cast<u16>(o + 8), new PcieDeviceControlRegister, &claimed);
            } else if (id == kPciCapMsix) {
                // Entries need host vectors of their own; until the vector
                // allocator serves guests the capability stays hidden and
                // the guest uses MSI or INTx.
                (void)hideMsix;
                c.hidden = 1;
                for (u32 k = 0; k < 3; ++k) setCapSlot(static_cast<u16>(o + 4 * k), new PciConfigRegisterZero, &claimed);
            }
            if (following == at) break;
            at = following;
        }
    }
    // Cut the hidden ones out of the list the guest walks.
    u32 firstVisible = 0;
    while (firstVisible < count && caps[firstVisible].hidden != 0) ++firstVisible;
    if (firstVisible != 0) setSlot(kPciCfgCapPointer, new PciCapPointerRegister(firstVisible < count ? caps[firstVisible].offset : 0));
    for (u32 i = firstVisible; i < count; ++i) {
        if (caps[i].hidden != 0) continue;
        u32 n = i + 1;
        while (n < count && caps[n].hidden != 0) ++n;
        if (n == i + 1) continue;
        const u8 following = n < count ? caps[n].offset : 0;
        if (caps[i].id == kPciCapMsi && msiControl != nullptr) msiControl->next = following;
        else setSlot(caps[i].offset, new PciCapHeaderRegister(following));
    }
    fillEmpty<PciConfigRegisterPassThrough>();
    setExtended(new PciConfigRegisterPhys);
}

void VpciPtFunction::signalInterrupt(u32 cpu, bool trackEoi) {
    const PciCommandRegister* command = static_cast<PciCommandRegister*>(slotAt(kPciCfgCommandStatus));
    if (device->interruptMode == kInterruptModeMsi && command->active != 0 && command->guestIntxDisable == 0)
        vpciRaiseInterrupt(this, cpu, device->vector, trackEoi);
    if (msiControl == nullptr || !msiControl->enabled()) return;
    VpciMsiMessage message{};
    message.address = vpciConfigRead(this, static_cast<u16>(msiOffset + 4), 4);
    message.data = vpciConfigRead(this, static_cast<u16>(msiOffset + msiDataAt), 4);
    vpciDeliverMsi(this, cpu, message, true);
}

namespace {

void markWindow(VpciWindows* w, u64 address, u64 size, bool* any) {
    if (size == 0 || address + size < address) return;
    const u64 last = address + size - 1;
    if (last < (1ull << 32)) {
        if (address <= 0x100000) return;
        if (address < w->low32) w->low32 = static_cast<u32>(address);
        if (last > w->high32) w->high32 = static_cast<u32>(last);
    } else {
        if (address < w->low64) w->low64 = address;
        if (last > w->high64) w->high64 = last;
    }
    *any = true;
}

}  // namespace

bool VpciPtFunction::getBarWindows(VpciWindows* windows) {
    vpciWindowsInit(windows);
    bool any = false;
    for (u32 i = 0; i < kPciBarCount; ++i) {
        u64 address = 0, size = 0;
        if (vpciReadBar(this, i, &address, &size)) ++i;
        markWindow(windows, address, size, &any);
    }
    u64 address = 0, size = 0;
    if (vpciProbeBar(this, kPciCfgRom, &address, &size)) markWindow(windows, address, size, &any);
    return any;
}

VpciPtFunction* vpciPassThroughCreate(VpciOwner* owner, const PciDevice* record, bool hidePm, bool hideMsi, bool hideMsix) {
    VpciPtFunction* fn = new VpciPtFunction(owner, record, hidePm, hideMsi, hideMsix);
    if (fn == nullptr) return nullptr;
    fn->setSlot(kPciCfgCardBusCis, new PciConfigRegisterPhys);
    fn->setSlot(kPciCfgSubsystem, new PciConfigRegisterPhys);
    if (fn->allocFailed != 0) {
        delete fn;
        return nullptr;
    }
    return fn;
}

namespace {

// A device of another OS: every register the guest may write is kept here.
class VpciSharedViewFunction : public VpciPtFunction {
public:
    VpciSharedViewFunction(VpciOwner* vmOwner, const PciDevice* record)
        : VpciPtFunction(vmOwner, record, true, true, true, false) {}
    u8 legacyIrq() const override { return 0; }
    u8 ioapicInput() const override { return 0; }
};

}  // namespace

VpciPtFunction* vpciSharedViewCreate(VpciOwner* owner, const PciDevice* record) {
    VpciPtFunction* fn = new VpciSharedViewFunction(owner, record);
    if (fn == nullptr) return nullptr;
    fn->setSlot(kPciCfgInterruptLine, new PciConfigRegisterRO((record->cfg32(kPciCfgInterruptLine) & 0xFFFF0000u) | 0xFFu));
    fn->setSlot(kPciCfgCommandStatus, new PciMirrorCommandRegister);
    fn->setSlot(kPciCfgCardBusCis, new PciConfigRegisterPhys);
    fn->setSlot(kPciCfgSubsystem, new PciConfigRegisterPhys);
    if (fn->allocFailed != 0) {
        delete fn;
        return nullptr;
    }
    return fn;
}

// ---- BAR reading -----------------------------------------------------------------------

bool vpciReadBar(VpciFunction* fn, u32 index, u64* address, u64* size) {
    *address = 0;
    *size = 0;
    if (index >= kPciBarCount) return false;
    const u16 at = static_cast<u16>(kPciCfgBar0 + 4 * index);
    const u32 low = vpciConfigRead(fn, at, 4);
    if ((low & kPciBarIo) != 0) return false;
    const u32 type = low & kPciBarTypeMask;
    if (type == 0x6) return false;
    const bool wide = type == kPciBarType64 && index + 1 < kPciBarCount;
    const u16 hiAt = static_cast<u16>(at + 4);
    const u32 high = wide ? vpciConfigRead(fn, hiAt, 4) : 0;
    if ((low & kPciBarAddressMask) < 16 && high == 0) return wide;
    vpciConfigWrite(fn, at, 4, 0xFFFFFFFFu);
    u64 probe = vpciConfigRead(fn, at, 4) & kPciBarAddressMask;
    vpciConfigWrite(fn, at, 4, low);
    if (wide) {
        vpciConfigWrite(fn, hiAt, 4, 0xFFFFFFFFu);
        probe |= static_cast<u64>(vpciConfigRead(fn, hiAt, 4)) << 32;
        vpciConfigWrite(fn, hiAt, 4, high);
    }
    *size = probe == 0 ? 0 : probe & (0ull - probe);
    *address = (low & kPciBarAddressMask) | static_cast<u64>(high) << 32;
    return wide;
}

bool vpciProbeBar(VpciFunction* fn, u16 offset, u64* address, u64* size) {
    const u32 old = vpciConfigRead(fn, offset, 4);
    if ((old & 1u) == 0) return false;
    vpciConfigWrite(fn, offset, 4, 0xFFFFFFFEu);
    const u32 probe = vpciConfigRead(fn, offset, 4);
    vpciConfigWrite(fn, offset, 4, old);
    if (probe < 0x800) return false;
    u64 found = 0;
    if ((probe & 0x800u) != 0) found = 0x800;
    for (u32 bit = 12; found == 0 && bit < 32; ++bit)
        if ((probe & (1u << bit)) != 0) found = 1ull << bit;
    if (found == 0 || found > 0x1000000) return false;
    *size = found;
    *address = old & ~0x7FFu;
    return true;
}
