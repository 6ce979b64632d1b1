/*
 * Builds the guest's view of a PCI function whose device the hypervisor keeps for itself, and
 * carries guest accesses and host interrupts across that split. The constructor turns the device
 * record into emulated configuration registers, then maps the memory ranges and hooks the host
 * vector last. Memory and port accesses arrive through the bus adapters and end in virtual methods
 * that a subclass extends. In the other direction the vector routine calls signalInterrupt, which
 * reads the guest's own registers to choose INTx, MSI or both. MSI-X needs a separate
 * vpciMsixSetupTable call; until then its table range is unhandled and vpciMsixSignal sends
 * nothing.
 */
#include "vpci/vpci_trap_function.h"

#include "kernel/cpu.h"
#include "kernel/kit/kit_object.h"
#include "kernel/partition.h"
#include "resources/pci_config.h"
#include "resources/pci_msi.h"
#include "vmm/vm_io_bus.h"

namespace {

constexpr u16 kCfgCardBusCis = 0x28;
constexpr u16 kCfgSubsystem = 0x2C;
constexpr u32 kStatusCapList = 1u << 20;
// Tested against message control after it is shifted down from the upper half of the capability's
// first dword.
constexpr u32 kMsiControl64 = 1u << 7;
// The header type is byte 2 of dword 0x0C, so its bit 7 is bit 23 here.
constexpr u32 kHeaderMulti = 1u << 23;

// Dword 0x0C of the record with the guest slot's multi-function mark.
class PciEmuHeaderTypeRegister : public PciConfigRegister {
public:
    // The device's own mark is stripped, so fn->multiFunction alone decides the bit, afresh at
    // each read.
    explicit PciEmuHeaderTypeRegister(u32 v) : value(v & ~kHeaderMulti) {}
    u32 read32(VpciFunction* fn, u16) override { return value | (fn->multiFunction != 0 ? kHeaderMulti : 0); }
    void write32(VpciFunction*, u16, u32) override {}
    u32 value;
};

// One capability found by the constructor's walk. A hidden one has its dwords zeroed and is later
// unlinked from the guest's chain.
struct CapEntry {
    u8 offset;
    u8 id;
    u8 hidden;
};

// One pending bit per entry, rounded up to whole qwords: 64 entries take 8 bytes, 65 take 16.
u32 pbaBytes(u32 count) { return ((count + 63) >> 6) * 8; }

// Base 0 means the range does not exist. Subtracting only after address >= base avoids the
// overflow that base + length could have.
bool inside(u64 address, u64 base, u64 length) { return base != 0 && address >= base && address - base < length; }

// The handler record carries a 32-bit argument and vpciTrapVectorRoutine widens it back with
// zeros, so the function object must lie below 4 GiB.
u32 argumentOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
s32 osFilterOf(const VpciOwner* owner) { return static_cast<s32>(partitionIdOfCpu(owner->osKey)); }

// The vector's controller while the function owns it: the device is the
// hypervisor's, so masking and routing leave it alone; only the
// end-of-interrupt query asks the subclass.
u32 trapOpDisable(u8, u8, void*, u32) { return 1; }
u32 trapOpEnable(u8, u8, u32, void*, u32) { return 1; }
u32 trapOpQuery(u8, u8, void* object, u32) {
    return static_cast<VpciTrapFunction*>(object)->retriggerPending() ? 1 : 0;
}
u32 trapOpRetarget(u8, u8, u32, void*, u32) { return 1; }

// Used for both adding and removing, so that the destructor hands intRemoveHandler the same fields
// that hookHostVector registered.
intHandlerRecord handlerOf(VpciTrapFunction* fn) {
    return {vpciTrapVectorRoutine, argumentOf(fn), -1, osFilterOf(fn->owner), kIntFilterAny, nullptr};
}

}  // namespace

HandlerResult vpciTrapVectorRoutine(InterruptFrame*, u32 argument) {
    reinterpret_cast<VpciTrapFunction*>(static_cast<uintptr_t>(argument))->signalInterrupt(cpuGetApicId());
    return kHandlerHandled;
}

// ---- MMIO part ------------------------------------------------------------------

bool VpciTrapMmio::read(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    // Preset to all ones, which is what the caller's buffer gets when mmioRead declines the
    // address without storing a value.
    u32 v = 0xFFFFFFFFu;
    const bool handled = function->mmioRead(static_cast<u64>(addressHigh) << 32 | addressLow, size, &v);
    __builtin_memcpy(value, &v, size > 4 ? 4 : size);
    return handled;
}

bool VpciTrapMmio::write(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    // Cleared first because a write of one or two bytes fills only the low part; the handler then
    // sees it zero-extended.
    u32 v = 0;
    __builtin_memcpy(&v, value, size > 4 ? 4 : size);
    return function->mmioWrite(static_cast<u64>(addressHigh) << 32 | addressLow, size, v);
}

// ---- I/O BARs ----------------------------------------------------------------------

PciTrapIoBarRegister::PciTrapIoBarRegister(VmIoBus* ioBus, u32 barValue, u16 portCount, VpciTrapFunction* owner,
                                           u32 barIndex)
    : PciIoBarRegister(ioBus, barValue, portCount), function(owner), index(barIndex) {
    if (bus != nullptr && physicalBase != 0 && physicalBase + static_cast<u32>(size) <= kVioPorts)
        registerRange(physicalBase, size,
                      static_cast<void (PciIoBarRegister::*)(IoAccess*)>(&PciTrapIoBarRegister::onPorts));
}

// The handler goes with the BAR; a range another handler holds is refused
// and the guest then finds nothing at the new place.
bool PciTrapIoBarRegister::moveTrap(VpciFunction*, u16) {
    // The register must already hold the new base when this runs, since base() supplies the target
    // range.
    if (bus == nullptr) return false;
    // Removed before the new base is checked, so a BAR set to 0 or past the port space leaves no
    // handler at its old ports.
    vioRemoveHandlers(bus, this);
    const u32 next = base();
    if (next == 0 || next + static_cast<u32>(size) > kVioPorts) return false;
    return registerRange(static_cast<u16>(next), size,
                         static_cast<void (PciIoBarRegister::*)(IoAccess*)>(&PciTrapIoBarRegister::onPorts));
}

void PciTrapIoBarRegister::onPorts(IoAccess* access) {
    // Relative to the current base, so ioRead and ioWrite see the same offsets wherever the guest
    // moved the BAR.
    const u32 offset = access->port - base();
    // Size 1 gives 0xFF and size 2 gives 0xFFFF. Four bytes need their own case, as shifting a
    // 32-bit one by 32 is undefined.
    const u32 mask = access->size >= 4 ? 0xFFFFFFFFu : (1u << (8 * access->size)) - 1u;
    if (access->isRead != 0) {
        u32 v = 0xFFFFFFFFu;
        // Set again because an ioRead that returns false may still have changed v.
        if (!function->ioRead(index, offset, access->size, &v)) v = 0xFFFFFFFFu;
        access->value = v & mask;
        return;
    }
    function->ioWrite(index, offset, access->size, access->value & mask);
}

// ---- Function ------------------------------------------------------------------------

VpciTrapFunction::VpciTrapFunction(VpciOwner* vmOwner, const PciDevice* record, bool hideMsi, bool hideMsix)
    : VpciHwFunction(vmOwner, record, false) {
    const PciDevice& d = *record;
    // Must be set before the ranges are mapped below, because read and write go straight through
    // this pointer.
    mmio.function = this;
    if (owner->mmio != nullptr) vmmioDeviceInit(&mmio, owner->mmio);
    setSlot(kPciCfgCommandStatus, new PciEmuCommandRegister(d.cfg32(kPciCfgCommandStatus)));
    setSlot(kPciCfgClass, new PciConfigRegisterRO(d.cfg32(kPciCfgClass)));
    setSlot(kPciCfgHeader, new PciEmuHeaderTypeRegister(d.cfg32(kPciCfgHeader)));
    setSlot(kCfgCardBusCis, new PciConfigRegisterZero);
    setSlot(kCfgSubsystem, new PciConfigRegisterZero);

    for (u32 i = 0; i < kPciBarCount; ++i) {
        const u16 at = static_cast<u16>(kPciCfgBar0 + 4 * i);
        const u32 bar = d.barValue[i];
        if ((bar & kPciBarIo) != 0) {
            const u32 ports = d.barSize[i] & 0xFFFCu;
            // An I/O BAR may span at most 256 ports. Any other size becomes a read-only 1: still
            // marked as I/O, but with no address bits that stick when the guest sizes it.
            if (ports != 0 && ports <= 0x100)
                setSlot(at, new PciTrapIoBarRegister(owner->io, bar, static_cast<u16>(ports), this, i));
            else setSlot(at, new PciConfigRegisterRO(1));
            continue;
        }
        u64 address = 0, size = 0;
        const bool wide = pciGetBarAddress(record, i, &address);
        pciGetBarSize(record, i, &size);
        if (size != 0) {
            setSlot(at, new PciMemBarRegister(i, bar, pciMemBarProbeLow(bar, size), false, false));
            // The sum test rejects a range that wraps or ends exactly at 2^64. The region's end is
            // inclusive: 0xF0000000 with size 0x1000 ends at 0xF0000FFF.
            if (address != 0 && mmio.bus != nullptr && address + size > address)
                vmmioAddRegion(&mmio, address, address + size - 1);
        } else {
            setSlot(at, new PciConfigRegisterRO(0));
        }
        // A 64-bit BAR takes two slots. Advancing i here keeps the loop from reading the upper
        // address half as a BAR of its own.
        if (wide && i + 1 < kPciBarCount) {
            ++i;
            setSlot(static_cast<u16>(at + 4),
                    size != 0 ? static_cast<PciConfigRegister*>(
                                    new PciMemBarRegister(i, d.barValue[i], pciMemBarProbeHigh(size), true, false))
                              : new PciConfigRegisterRO(0));
        }
    }

    CapEntry caps[kVpciCapWalkLimit];
    u32 count = 0;
    u64 claimed = 0;  // dwords a capability took
    u64 seen = 0;     // capability offsets walked
    if ((d.cfg32(kPciCfgCommandStatus) & kStatusCapList) != 0) {
        u32 at = d.cfg8(kPciCfgCapPointer);
        // Offsets below 0x40 belong to the standard header, and 0 ends the list. One bit per dword
        // covers all 256 bytes in 64 bits, so offset 0x50 sets bit 20 and a chain that loops back
        // stops there.
        while (count < kVpciCapWalkLimit && at >= 0x40 && (at & 3) == 0 && (seen & (1ull << (at / 4))) == 0) {
            seen |= 1ull << (at / 4);
            const u8 id = d.cfg8(at);
            const u8 following = d.cfg8(at + 1);
            CapEntry& c = caps[count++];
            c = {static_cast<u8>(at), id, 0};
            const u16 o = static_cast<u16>(at);
            if (id == kPciCapPowerManagement) {
                c.hidden = 1;
                setCapSlot(o, new PciConfigRegisterZero, &claimed);
                setCapSlot(static_cast<u16>(o + 4), new PciConfigRegisterZero, &claimed);
            } else if (id == kPciCapMsi) {
                // A 64-bit message address adds a dword, which moves the data from +8 to +12 and
                // makes the hidden block four dwords instead of three.
                const bool wide64 = ((d.cfg32(at) >> 16) & kMsiControl64) != 0;
                if (hideMsi) {
                    c.hidden = 1;
                    for (u32 k = 0; k < (wide64 ? 4u : 3u); ++k)
                        setCapSlot(static_cast<u16>(o + 4 * k), new PciConfigRegisterZero, &claimed);
                } else {
                    msiControl = new PciMsiControlRegister(following, 0);
                    // A refused slot means the register is not in the configuration space, so the
                    // pointer is dropped; signalInterrupt and the relinking below take null as no
                    // MSI.
                    if (!setCapSlot(o, msiControl, &claimed)) msiControl = nullptr;
                    if (allocFailed != 0) msiControl = nullptr;
                    msiOffset = o;
                    if (msiControl != nullptr) msiControl->capOffset = o;
                    setCapSlot(static_cast<u16>(o + 4), new PciConfigRegisterRW(0), &claimed);
                    if (wide64) setCapSlot(static_cast<u16>(o + 8), new PciConfigRegisterRW(0), &claimed);
                    msiDataAt = wide64 ? 12 : 8;
                    setCapSlot(static_cast<u16>(o + msiDataAt), new PciConfigRegisterRW(0), &claimed);
                }
            } else if (id == kPciCapMsix) {
                u32 entries = 0;
                const u64 table = msixGetTable(record, &entries);
                // When any of these fails, msixControl stays null and msixOffset 0, which makes
                // vpciMsixSetupTable return 0.
                if (!hideMsix && entries != 0 && table != 0) {
                    msixTable = table;
                    msixTableSize = entries;
                    msixPba = msixGetPba(record, nullptr);
                    msixOffset = o;
                    // Starts with enable and function mask clear. The table size field is filled
                    // in by vpciMsixSetupTable, once the number of entries is known.
                    msixControl = new PciMsixControlRegister(kPciCapMsix | static_cast<u32>(following) << 8);
                    if (!setCapSlot(o, msixControl, &claimed)) msixControl = nullptr;
                    if (allocFailed != 0) msixControl = nullptr;
                    setCapSlot(static_cast<u16>(o + 4), new PciConfigRegisterPhys, &claimed);
                    setCapSlot(static_cast<u16>(o + 8), new PciConfigRegisterPhys, &claimed);
                } else {
                    c.hidden = 1;
                    for (u32 k = 0; k < 3; ++k)
                        setCapSlot(static_cast<u16>(o + 4 * k), new PciConfigRegisterZero, &claimed);
                }
            }
            if (following == at) break;
            at = following;
        }
    }
    u32 firstVisible = 0;
    while (firstVisible < count && caps[firstVisible].hidden != 0) ++firstVisible;
    // Needed only when the head of the list is hidden; the pointer becomes 0 when no visible
    // capability is left.
    if (firstVisible != 0)
        setSlot(kPciCfgCapPointer, new PciCapPointerRegister(firstVisible < count ? caps[firstVisible].offset : 0));
    // Links each visible capability past the hidden ones behind it. With 0x40 hidden, MSI at 0x50,
    // 0x70 hidden and 0xA0 visible, the list starts at 0x50 and the next pointer of MSI becomes
    // 0xA0.
    for (u32 i = firstVisible; i < count; ++i) {
        if (caps[i].hidden != 0) continue;
        u32 n = i + 1;
        while (n < count && caps[n].hidden != 0) ++n;
        if (n == i + 1) continue;
        const u8 following = n < count ? caps[n].offset : 0;
        // The MSI and MSI-X control registers carry their next pointer themselves and are patched
        // in place; a plain header register in that slot would lose their enable bits.
        if (caps[i].id == kPciCapMsi && msiControl != nullptr) msiControl->next = following;
        else if (caps[i].id == kPciCapMsix && msixControl != nullptr)
            msixControl->value = (msixControl->value & ~0xFF00u) | static_cast<u32>(following) << 8;
        else setSlot(caps[i].offset, new PciCapHeaderRegister(following));
    }
    // Has to follow all the setSlot and setCapSlot calls, since it fills what they left empty.
    fillEmpty<PciConfigRegisterPhys>();
    setExtended(new PciConfigRegisterZero);
    // Mapped only after the registers and ranges are complete, so that no guest access meets a
    // half-built function.
    if (mmio.bus != nullptr && !mmio.ranges.empty()) vmmioSetMapped(&mmio, true);
    if (d.vector != 0) hookHostVector();
}

void VpciTrapFunction::hookHostVector() {
    const intHandlerRecord r = handlerOf(this);
    // A refused handler stops the OS and leaves hostHooked 0, so the destructor will not restore a
    // controller that was not replaced.
    if (intAddHandler(device->vector, &r) != 0) {
        if (owner->stop != nullptr) owner->stop(owner->stopContext, false);
        return;
    }
    hostHooked = 1;
    // Copied before irqRegisterController replaces it; the destructor puts this copy back.
    const irqVectorRecord* before = irqGetVectorRecord(device->vector);
    if (before != nullptr) savedRecord = *before;
    irqRegisterController(device->vector, this, 0, trapOpDisable, trapOpEnable, trapOpQuery, trapOpRetarget);
}

VpciTrapFunction::~VpciTrapFunction() {
    // Unmapped first, because the MMIO handlers read the shadow table that is freed at the end.
    if (mmio.bus != nullptr) vmmioSetMapped(&mmio, false);
    if (hostHooked != 0) {
        // The vector's controller before this function comes back: nothing
        // may call into the function once it is gone.
        irqRegisterController(device->vector, savedRecord.object, savedRecord.irq, savedRecord.disable,
                              savedRecord.enable, savedRecord.query, savedRecord.retarget);
        const intHandlerRecord r = handlerOf(this);
        intRemoveHandler(device->vector, &r);
    }
    free(shadow);
}

void VpciTrapFunction::start() {
    if (device->vector == 0) return;
    // By PCI convention, 0xFF in the interrupt line register means no connection; the guest input
    // is then 0.
    const u8 line = device->cfg8(kPciCfgInterruptLine);
    guestInput = line == 0xFF ? 0 : line;
}

bool VpciTrapFunction::ioRead(u32, u32, u32, u32*) { return false; }
bool VpciTrapFunction::ioWrite(u32, u32, u32, u32) { return false; }

// The two paths are independent: INTx depends on the disable bit in the guest's command register,
// MSI on its own enable bit. Both are read at each interrupt, so a guest's change takes effect
// with the next one.
void VpciTrapFunction::signalInterrupt(u32 cpu) {
    const u32 command = vpciConfigRead(this, kPciCfgCommandStatus, 4);
    if ((command & kVpciCommandIntxDisable) == 0) vpciRaiseInterrupt(this, cpu, device->vector, false);
    if (msiControl == nullptr || !msiControl->enabled()) return;
    VpciMsiMessage message{};
    message.address = vpciConfigRead(this, static_cast<u16>(msiOffset + 4), 4);
    message.data = vpciMsiData(this, msiOffset, msiDataAt);
    vpciDeliverMsi(this, cpu, message, true);
}

bool VpciTrapFunction::mmioRead(u64 address, u32 size, u32* value) {
    if (shadow != nullptr && inside(address, msixTable, static_cast<u64>(kMsixEntryBytes) * msixCount)) {
        const u64 at = address - msixTable;
        // The shadow is read as an array of dwords: offset 0x14 is dword 5, the upper address of
        // entry 1. Other sizes and unaligned reads give all ones.
        if (size == 4 && (at & 3) == 0) *value = reinterpret_cast<const u32*>(shadow)[at / 4];
        else *value = 0xFFFFFFFFu;
        return true;
    }
    // Pending bits read as zero, since vpciMsixSignal refuses a masked entry without recording it.
    if (shadow != nullptr && inside(address, msixPba, pbaBytes(msixCount))) {
        *value = 0;
        return true;
    }
    return false;
}

bool VpciTrapFunction::mmioWrite(u64 address, u32 size, u32 value) {
    if (shadow != nullptr && inside(address, msixTable, static_cast<u64>(kMsixEntryBytes) * msixCount)) {
        const u64 at = address - msixTable;
        // Dropped, yet reported as handled because the address does belong to the table.
        if (size != 4 || (at & 3) != 0) return true;
        const u32 entry = static_cast<u32>(at / kMsixEntryBytes);
        VpciMsixEntry& e = shadow[entry];
        switch (at % kMsixEntryBytes) {
        case kMsixEntryAddressLow:
            // The subclass hears only of real changes, and after the store, so the shadow already
            // holds the new value when it is called.
            if (e.addressLow != value) {
                const u32 old = e.addressLow;
                e.addressLow = value;
                msixAddressChanged(entry, old, value);
            }
            break;
        case kMsixEntryAddressHigh: e.addressHigh = value; break;
        case kMsixEntryData:
            if (e.data != value) {
                const u32 old = e.data;
                e.data = value;
                msixDataChanged(entry, old, value);
            }
            break;
        // The remaining dword is vector control, of which only the mask bit is kept.
        default: e.vectorControl = value & kMsixEntryMasked; break;
        }
        return true;
    }
    // Writes to the pending bits are accepted without effect; any other address is left to the
    // subclass.
    return shadow != nullptr && inside(address, msixPba, pbaBytes(msixCount));
}

bool VpciTrapFunction::getBarWindows(VpciWindows* windows) {
    vpciWindowsInit(windows);
    bool any = false;
    for (u32 i = 0; i < kPciBarCount; ++i) {
        u64 address = 0, size = 0;
        // A true result marks a 64-bit BAR, whose upper half is skipped. This comes before the
        // size test, so it also holds for an empty BAR.
        if (vpciReadBar(this, i, &address, &size)) ++i;
        if (size == 0 || address + size < address) continue;
        const u64 last = address + size - 1;
        // The last byte decides, so a BAR that crosses 4 GiB counts for the 64-bit window.
        if (last < (1ull << 32)) {
            // BARs that start at or below 1 MiB, including unassigned ones at 0, would otherwise
            // drag the lower bound down.
            if (address <= 0x100000) continue;
            if (address < windows->low32) windows->low32 = static_cast<u32>(address);
            if (last > windows->high32) windows->high32 = static_cast<u32>(last);
        } else {
            if (address < windows->low64) windows->low64 = address;
            if (last > windows->high64) windows->high64 = last;
        }
        any = true;
    }
    return any;
}

u32 vpciMsixSetupTable(VpciTrapFunction* fn, u32 requested) {
    // The table is set up once. Later calls return the existing count whatever they request, and a
    // function without MSI-X returns 0.
    if (fn->msixControl == nullptr || fn->shadow != nullptr) return fn->msixCount;
    u32 count = fn->msixTableSize < requested ? fn->msixTableSize : requested;
    if (count == 0) return 0;
    VpciMsixEntry* table = static_cast<VpciMsixEntry*>(malloc(sizeof(VpciMsixEntry) * count));
    if (table == nullptr) {
        fn->allocFailed = 1;
        return 0;
    }
    const u32 address = kMsiAddressBase | static_cast<u32>(fn->owner->osKey) << kMsiAddressDestShift;
    // Entries start masked and addressed to the CPU in osKey, so nothing is sent before the guest
    // unmasks one.
    for (u32 i = 0; i < count; ++i) table[i] = {address, 0, 0, kMsixEntryMasked};
    fn->shadow = table;
    fn->msixCount = count;
    // The field holds the count minus one: 8 entries are stored as 7. The guest thus sees the
    // granted size, not the device's.
    fn->msixControl->value = (fn->msixControl->value & ~(kMsixControlTableSizeMask << 16)) | (count - 1) << 16;
    return count;
}

bool vpciMsixSignal(VpciTrapFunction* fn, u32 entry, u32 cpu) {
    if (fn->shadow == nullptr || entry >= fn->msixCount) return false;
    const u32 control = vpciConfigRead(fn, fn->msixOffset, 4);
    if ((control & kMsixEnable) == 0 || (control & kMsixFunctionMask) != 0) return false;
    const VpciMsixEntry& e = fn->shadow[entry];
    // A nonzero upper address is refused because x86 message addresses lie below 4 GiB. False
    // means nothing was sent or remembered, so a caller that still needs the interrupt must signal
    // again.
    if ((e.vectorControl & kMsixEntryMasked) != 0 || e.addressHigh != 0) return false;
    return vpciDeliverMsi(fn, cpu, {e.addressLow, e.data}, false);
}

s32 vpciMsixTargetCpu(VpciTrapFunction* fn, u32 entry, u32 cpu) {
    if (fn->shadow == nullptr || entry >= fn->msixCount) return -1;
    // Goes by the entry's address alone; neither its mask nor the MSI-X enable bit is checked
    // here.
    return vpciMsixTargetCpu(fn, fn->shadow[entry], cpu);
}

VpciTrapFunction* vpciTrapFunctionCreate(VpciOwner* owner, const PciDevice* record, bool hideMsi, bool hideMsix) {
    VpciTrapFunction* fn = new VpciTrapFunction(owner, record, hideMsi, hideMsix);
    // The constructor cannot return an error, so it leaves allocFailed set. Deleting the function
    // runs the destructor, which also undoes the mapping and the vector hook.
    if (fn != nullptr && fn->allocFailed != 0) {
        delete fn;
        return nullptr;
    }
    return fn;
}
