/*
 * Connects a guest PCI function with its owner and, for pass-through, with the host device.
 * Configuration accesses enter at vpciConfigRead and vpciConfigWrite and go to register objects,
 * which the pass-through constructor chooses from the device record. Host interrupts enter at the
 * two vector routines and leave through the owner's VpciIrqOps. Guest writes to the MSI registers
 * and to the trapped MSI-X table go the other way and switch or retarget the host vectors.
 * Handlers hold raw pointers to the function, so its destructor unhooks them before the registers
 * go.
 */
#include "vpci/vpci_function.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/partition.h"
#include "resources/pci_config.h"
#include "resources/pci_msi.h"
#include "vmm/mmio_throttle.h"
#include "vmm/vm_io_bus.h"

namespace {
constexpr u32 kLocMsixShadow = 0x0901A001;

const VpciIrqOps* gVmOps = nullptr;
}  // namespace

void vpciSetVmOps(const VpciIrqOps* ops) { gVmOps = ops; }

// The owner's own operations go with irqContext, the shared ones with stopContext, so the context
// fits only the result of the same call. Callers test that result, and the member they need, for
// null.
const VpciIrqOps* vpciIrqOf(const VpciOwner* owner, void** context) {
    *context = nullptr;
    if (owner == nullptr) return nullptr;
    if (owner->irq != nullptr) {
        *context = owner->irqContext;
        return owner->irq;
    }
    *context = owner->stopContext;
    return gVmOps;
}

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

// Takes over reg and deletes what the dword held before. Null stands for a failed allocation: it
// leaves the slot alone and sets allocFailed, so a constructor can run on and the creator tests
// the flag at the end.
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

// Lets the first capability that claims a dword keep it; bit 20 of claimed stands for offset 0x50.
// On a refusal reg is deleted here, so a caller that kept the pointer must drop it. A null reg
// still claims the dword and gives true, with allocFailed set.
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

// A missing register or a size other than 1, 2 or 4 reads as ones. Narrow results are masked here,
// so read8 and read16 may leave higher bits set.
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
    // A function built with writesDevice false can still read the device, but whatever a register
    // sends through physWrite ends here.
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

// Takes the message apart by the x86 layout: address 0xFEE03004 with data 0x0131 means destination
// 3, logical mode, delivery mode 1 and vector 0x31. False means that nothing was handed over: the
// address was too low, the mode was refused or the owner has no deliverMessage.
bool vpciDeliverMsi(VpciFunction* fn, u32 cpu, const VpciMsiMessage& message, bool checkMode) {
    if (message.address < kVpciMsiMinAddress) return false;
    const u8 mode = static_cast<u8>((message.data >> kMsiModeShift) & 7u);
    // Under checkMode, fixed and lowest-priority messages (0 and 1) need a nonzero vector, while
    // NMI (4) passes without one; the other modes are refused.
    if (checkMode && !((mode <= 1 && (message.data & 0xFFu) != 0) || mode == kMsiModeNmi)) return false;
    void* context = nullptr;
    const VpciIrqOps* ops = vpciIrqOf(fn->owner, &context);
    if (ops == nullptr || ops->deliverMessage == nullptr) return false;
    ops->deliverMessage(context, cpu, static_cast<u8>(message.address >> kMsiDestShift),
                        (message.address & kMsiLogicalBit) != 0, mode, message.data);
    return true;
}

void vpciRaiseInterrupt(VpciFunction* fn, u32 cpu, u8 hostVector, bool trackEoi) {
    void* context = nullptr;
    const VpciIrqOps* ops = vpciIrqOf(fn->owner, &context);
    if (ops == nullptr || ops->setLine == nullptr) return;
    ops->setLine(context, cpu, fn->guestInput, hostVector, fn->ioapicInput(), trackEoi);
}

u8 vpciResolveDest(VpciFunction* fn, u32 address, u32 cpu) {
    void* context = nullptr;
    const VpciIrqOps* ops = vpciIrqOf(fn->owner, &context);
    if (ops == nullptr || ops->resolveDestination == nullptr) return fn->owner != nullptr ? fn->owner->osKey : 0;
    return ops->resolveDestination(context, cpu, (address & kMsiLogicalBit) != 0,
                                   static_cast<u8>(address >> kMsiDestShift));
}

s32 vpciMsixTargetCpu(VpciFunction* fn, const VpciMsixEntry& entry, u32 cpu) {
    void* context = nullptr;
    const VpciIrqOps* ops = vpciIrqOf(fn->owner, &context);
    // A message outside the interrupt window reaches no CPU.
    if ((entry.addressLow & kMsiAddressWindowMask) != kMsiAddressBase || entry.addressHigh != 0) return -1;
    if (ops == nullptr || ops->targetCpu == nullptr) return -1;
    return ops->targetCpu(context, cpu, (entry.addressLow & kMsiLogicalBit) != 0,
                          static_cast<u8>(entry.addressLow >> kMsiDestShift));
}

u32 PciMsiControlRegister::read32(VpciFunction*, u16) {
    return kPciCapMsi | static_cast<u32>(next) << 8 | static_cast<u32>(messageControl) << 16;
}

void PciMsiControlRegister::write32(VpciFunction* fn, u16, u32 v) {
    const bool was = enabled();
    messageControl = static_cast<u16>((messageControl & ~1u) | ((v >> 16) & 1u));
    // Called after the new state is stored, because guestMsiChanged asks enabled() again. This
    // write does not touch the address, so the current one also serves as the old one.
    if (was != enabled()) fn->guestMsiChanged(was, vpciConfigRead(fn, static_cast<u16>(capOffset + 4), 4));
}

// The new address is stored first, since guestMsiChanged reads it back through the configuration
// space. While MSI is off nothing is reported; the later enable takes up the address.
void PciMsiAddressRegister::write32(VpciFunction* fn, u16, u32 v) {
    const u32 old = value;
    value = v;
    if (old != v && control->enabled()) fn->guestMsiChanged(true, old);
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

struct CapEntry {
    u8 offset;
    u8 id;
    u8 hidden;
};

u32 romSizeOf(VpciHwFunction* fn, u32 current) {
    // The hypervisor's own sizing, before the guest runs.
    fn->physWrite(kPciCfgRom, 4, PciRomBarRegister::kPciRomAddressMask);
    // The lowest address bit that sticks is the size: a mask of 0xFFFE0000 gives 0x20000, or 128
    // KB. The former register value goes back before the size is returned.
    const u32 mask = fn->physRead(kPciCfgRom, 4) & PciRomBarRegister::kPciRomAddressMask;
    fn->physWrite(kPciCfgRom, 4, current);
    return mask == 0 ? 0 : (mask & (0u - mask));
}

}  // namespace

// The order of the parts matters. Capabilities claim their dwords before fillEmpty covers the
// slots still empty, and msiControl is settled before hookHostVector, because an interrupt may
// arrive from then on. addRegions comes last, as it needs to know whether a shadow table exists.
VpciPtFunction::VpciPtFunction(VpciOwner* vmOwner, const PciDevice* record, bool hidePm, bool hideMsi, bool hideMsix,
                               bool writesDevice)
    : VpciHwFunction(vmOwner, record, writesDevice) {
    const PciDevice& d = *record;
    mmio.function = this;
    const bool active = d.interruptMode == kInterruptModeNone || d.interruptMode == kInterruptModeMsi;
    setSlot(kPciCfgCommandStatus, new PciCommandRegister(active));
    setSlot(kPciCfgClass, new PciClassRevisionRegister(d.cfg8(kPciCfgClass)));
    setSlot(kPciCfgHeader, new PciHeaderTypeRegister(d.headerType()));

    for (u32 i = 0; i < kPciBarCount; ++i) {
        const u16 at = static_cast<u16>(kPciCfgBar0 + 4 * i);
        const u32 bar = d.barValue[i];
        if ((bar & kPciBarIo) != 0) {
            // A size that masks to 0 or exceeds 256 ports leaves a read-only 1 in the slot: still
            // an I/O BAR, but at address 0.
            const u32 ports = d.barSize[i] & 0xFFFCu;
            // A device of another OS can be probed but never moved onto other ports.
            if (ports != 0 && ports <= 0x100)
                setSlot(at,
                        new PciIoBarRegister(deviceWritable != 0 ? owner->io : nullptr, bar, static_cast<u16>(ports)));
            else setSlot(at, new PciConfigRegisterRO(1));
            continue;
        }
        u64 address = 0, size = 0;
        const bool wide = pciGetBarAddress(record, i, &address);
        pciGetBarSize(record, i, &size);
        const bool present = size != 0 && address != 0;
        setSlot(at, present ? static_cast<PciConfigRegister*>(
                                  new PciMemBarRegister(i, bar, pciMemBarProbeLow(bar, size), false, true))
                            : new PciConfigRegisterRO(0));
        // The upper half takes the next slot: a wide BAR 0 fills 0x10 and 0x14, and the loop goes
        // on at 0x18.
        if (wide && i + 1 < kPciBarCount) {
            ++i;
            setSlot(static_cast<u16>(at + 4),
                    present ? static_cast<PciConfigRegister*>(
                                  new PciMemBarRegister(i, d.barValue[i], pciMemBarProbeHigh(size), true, true))
                            : new PciConfigRegisterRO(0));
        }
    }
    const u32 rom = d.cfg32(kPciCfgRom);
    // Sizing writes to the device's ROM register, so a device of another OS is left alone and its
    // ROM gets size 0, as does one without an address.
    const bool sized = (rom & ~1u) != 0 && deviceWritable != 0;
    setSlot(kPciCfgRom, new PciRomBarRegister(rom, sized ? romSizeOf(this, rom) : 0));

    // Capabilities, as the record's copy lists them.
    CapEntry caps[kVpciCapWalkLimit];
    u32 count = 0;
    u64 claimed = 0;  // dwords a capability took
    u64 seen = 0;     // capability offsets walked
    if ((d.cfg32(kPciCfgCommandStatus) & kStatusCapList) != 0) {
        u32 at = d.cfg8(kPciCfgCapPointer);
        // Ends on a pointer below 0x40, a misaligned one, an offset walked before or the limit, so
        // a looping list cannot hold the constructor. The pointer comes from a single byte and is
        // at most 0xFC here, which keeps the shift at 63 or less.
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
                const bool wide64 = (d.cfg32(at) & kMsi64Bit) != 0;
                if (hideMsi) {
                    c.hidden = 1;
                    for (u32 k = 0; k < (wide64 ? 4u : 3u); ++k)
                        setCapSlot(static_cast<u16>(o + 4 * k), new PciConfigRegisterZero, &claimed);
                } else {
                    msiControl = new PciMsiControlRegister(following, 0);
                    // msiControl may point only at an object that a slot owns. setCapSlot deletes
                    // a refused register and a failed allocation leaves null, so in both cases the
                    // pointer goes and the address dword becomes plain storage.
                    if (!setCapSlot(o, msiControl, &claimed)) msiControl = nullptr;
                    if (allocFailed != 0) msiControl = nullptr;
                    msiOffset = o;
                    if (msiControl != nullptr) msiControl->capOffset = o;
                    setCapSlot(static_cast<u16>(o + 4),
                               msiControl != nullptr
                                   ? static_cast<PciConfigRegister*>(new PciMsiAddressRegister(msiControl))
                                   : new PciConfigRegisterRW(0),
                               &claimed);
                    if (wide64) setCapSlot(static_cast<u16>(o + 8), new PciConfigRegisterRW(0), &claimed);
                    // In the 64-bit layout the data follows the upper address: a capability at
                    // 0x50 has it at 0x5C, otherwise at 0x58.
                    msiDataAt = wide64 ? 12 : 8;
                    setCapSlot(static_cast<u16>(o + msiDataAt), new PciConfigRegisterRW(0), &claimed);
                }
            } else if (id == kPciCapExpress) {
                setCapSlot(static_cast<u16>(o + 8), new PcieDeviceControlRegister, &claimed);
            } else if (id == kPciCapMsix) {
                // The header stays the device's: the guest's enable and
                // function mask act on it; the table is the shadow.
                u32 entries = 0;
                const u64 table = msixGetTable(record, &entries);
                // setUpMsix stands last in the chain because it allocates vectors and hooks
                // handlers. The free vectors must exceed the entries, so 16 entries need 17 free.
                // If a condition fails, the capability is hidden.
                if (!hideMsix && shadow == nullptr && msixPossible() && table != 0 && entries != 0 &&
                    entries < irqCountFreeVectors() && setUpMsix(table, entries)) {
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
    // Cut the hidden ones out of the list the guest walks.
    u32 firstVisible = 0;
    while (firstVisible < count && caps[firstVisible].hidden != 0) ++firstVisible;
    if (firstVisible != 0)
        setSlot(kPciCfgCapPointer, new PciCapPointerRegister(firstVisible < count ? caps[firstVisible].offset : 0));
    // Relinks a visible entry over the hidden ones behind it. With 0x40 visible, 0x50 hidden and
    // 0x60 visible, n stops at the third and 0x40 gets 0x60 as its next pointer; with 0x60 hidden
    // too, it gets 0.
    for (u32 i = firstVisible; i < count; ++i) {
        if (caps[i].hidden != 0) continue;
        u32 n = i + 1;
        while (n < count && caps[n].hidden != 0) ++n;
        if (n == i + 1) continue;
        const u8 following = n < count ? caps[n].offset : 0;
        // The MSI register builds its own header and is only redirected. Replacing its slot would
        // delete msiControl while the address register still points at it.
        if (caps[i].id == kPciCapMsi && msiControl != nullptr) msiControl->next = following;
        else setSlot(caps[i].offset, new PciCapHeaderRegister(following));
    }
    fillEmpty<PciConfigRegisterPassThrough>();
    setExtended(new PciConfigRegisterPhys);
    // A device of another OS keeps its vector to that OS.
    if (d.vector != 0 && deviceWritable != 0) hookHostVector();
    addRegions();
}

// The guest's registers decide at each interrupt how it arrives. If the host interrupt is MSI, the
// line is raised unless the guest disabled INTx; if the guest enabled MSI, its message is sent as
// well, so a guest with both on gets both.
void VpciPtFunction::signalInterrupt(u32 cpu, bool trackEoi) {
    const PciCommandRegister* command = static_cast<PciCommandRegister*>(slotAt(kPciCfgCommandStatus));
    if (device->interruptMode == kInterruptModeMsi && command->active != 0 && command->guestIntxDisable == 0)
        vpciRaiseInterrupt(this, cpu, device->vector, trackEoi);
    if (msiControl == nullptr || !msiControl->enabled()) return;
    VpciMsiMessage message{};
    message.address = vpciConfigRead(this, static_cast<u16>(msiOffset + 4), 4);
    message.data = vpciMsiData(this, msiOffset, msiDataAt);
    vpciDeliverMsi(this, cpu, message, true);
}

u32 vpciMsiData(VpciFunction* fn, u16 msiOffset, u8 dataAt) {
    const u32 atEight = vpciConfigRead(fn, static_cast<u16>(msiOffset + 8), 4);
    // The capability shows 32-bit addressing, so a guest that follows it
    // writes its data at +8; one that knows the device's 64-bit layout
    // leaves the upper address there 0, as every interrupt address is.
    if (dataAt != 8 && atEight != 0) return atEight;
    return vpciConfigRead(fn, static_cast<u16>(msiOffset + dataAt), 4);
}

// ---- Host side of the interrupts ---------------------------------------------------------

namespace {

constexpr u32 kMsiDestinationBits = 0xFF000u | kMsiLogicalBit;

// Handlers get a u32 as argument, so an object hooked to a vector has to lie below 4 GB for the
// routines to turn the number back into its pointer.
u32 argumentOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
u8 callingCpu() { return static_cast<u8>(cpuGetApicId()); }
s32 osFilterOf(const VpciOwner* owner) { return static_cast<s32>(partitionIdOfCpu(owner->osKey)); }

bool inWindow(u32 address) { return (address & kMsiAddressWindowMask) == kMsiAddressBase; }

// The cast is unchecked and relies on the PciCommandRegister from the constructor. A shared view
// puts another register in that slot, but it hooks no vector and has no shadow table, so it does
// not get as far as this helper.
const PciCommandRegister* commandOf(VpciFunction* fn) {
    return static_cast<const PciCommandRegister*>(fn->slotAt(kPciCfgCommandStatus));
}

bool guestMsiOn(const VpciPtFunction* fn) { return fn->msiControl != nullptr && fn->msiControl->enabled(); }

// The controller of an MSI device's vector while the guest drives it: the
// device's own MSI follows the guest's enable and target.
u32 msiOpDisable(u8, u8, void* object, u32) {
    msiDisable(static_cast<VpciPtFunction*>(object)->device);
    return 1;
}
u32 msiOpEnable(u8, u8, u32 destination, void* object, u32) {
    auto* fn = static_cast<VpciPtFunction*>(object);
    // A guest that turned INTx off and MSI off wants nothing from the device.
    if (commandOf(fn)->guestIntxDisable != 0 && !guestMsiOn(fn)) return 0;
    msiEnable(fn->device, static_cast<u8>(destination));
    return 1;
}
u32 msiOpQuery(u8, u8, void* object, u32) { return static_cast<VpciPtFunction*>(object)->retriggerPending() ? 1 : 0; }
u32 msiOpRetarget(u8, u8, u32 destination, void* object, u32) {
    msiSetDest(static_cast<VpciPtFunction*>(object)->device, static_cast<u8>(destination));
    return 1;
}

// The controller of an MSI-X entry's vector: the device's entry.
u32 msixOpDisable(u8, u8, void* object, u32 entry) {
    msixMaskVector(static_cast<VpciPtFunction*>(object)->device, entry);
    return 1;
}
u32 msixOpEnable(u8, u8, u32 destination, void* object, u32 entry) {
    const PciDevice* device = static_cast<VpciPtFunction*>(object)->device;
    // The destination is set before the entry is unmasked, so the first message cannot go to the
    // former CPU. If that fails, the entry is not unmasked and 0 is returned.
    if (!msixSetVectorDest(device, entry, static_cast<u8>(destination))) return 0;
    msixUnmaskVector(device, entry);
    return 1;
}
u32 msixOpQuery(u8, u8, void*, u32) { return 0; }
u32 msixOpRetarget(u8, u8, u32 destination, void* object, u32 entry) {
    return msixSetVectorDest(static_cast<VpciPtFunction*>(object)->device, entry, static_cast<u8>(destination)) ? 1 : 0;
}

}  // namespace

HandlerResult vpciPtVectorRoutine(InterruptFrame*, u32 argument) {
    reinterpret_cast<VpciPtFunction*>(static_cast<uintptr_t>(argument))->signalInterrupt(cpuGetApicId(), true);
    return kHandlerHandled;
}

HandlerResult vpciPtMsixRoutine(InterruptFrame*, u32 argument) {
    const VpciMsixSlot* slot = reinterpret_cast<const VpciMsixSlot*>(static_cast<uintptr_t>(argument));
    slot->function->msixEntryInterrupt(slot->entry, cpuGetApicId());
    return kHandlerHandled;
}

void VpciPtFunction::hookHostVector() {
    const intHandlerRecord r = {vpciPtVectorRoutine, argumentOf(this), -1, osFilterOf(owner), kIntFilterAny, nullptr};
    // A vector that cannot be hooked stops the VM, if the owner has a stop callback. hostHooked
    // stays 0 then, which keeps the destructor from undoing what was not done.
    if (intAddHandler(device->vector, &r) != 0) {
        if (owner->stop != nullptr) owner->stop(owner->stopContext, false);
        return;
    }
    hostHooked = 1;
    if (device->interruptMode != kInterruptModeMsi) return;
    // The vector's present controller is saved before this one replaces it, for the destructor to
    // put back.
    const irqVectorRecord* before = irqGetVectorRecord(device->vector);
    if (before != nullptr) savedRecord = *before;
    irqRegisterController(device->vector, this, 0, msiOpDisable, msiOpEnable, msiOpQuery, msiOpRetarget);
}

bool VpciPtFunction::msixPossible() const {
    void* context = nullptr;
    const VpciIrqOps* ops = vpciIrqOf(owner, &context);
    return deviceWritable != 0 && ops != nullptr && ops->resolveDestination != nullptr &&
           ops->deliverMessage != nullptr;
}

bool VpciPtFunction::setUpMsix(u64 table, u32 entries) {
    shadow = static_cast<VpciMsixEntry*>(malloc(sizeof(VpciMsixEntry) * entries));
    msixSlots = static_cast<VpciMsixSlot*>(malloc(sizeof(VpciMsixSlot) * entries));
    if (shadow == nullptr || msixSlots == nullptr) {
        errSet(kErrNotEnoughMemory, kLocMsixShadow, entries, kMsixEntryBytes);
        releaseMsix();
        allocFailed = 1;
        return false;
    }
    msixTable = table;
    msixPba = msixGetPba(device, nullptr);
    msixCount = entries;
    const s32 os = osFilterOf(owner);
    const u8 boot = owner->osKey;
    // Each slot gets vector 0 and each entry the mask before the first vector is hooked:
    // releaseMsix reads the vector of every slot, and an early interrupt would look at the shadow.
    for (u32 i = 0; i < entries; ++i) {
        msixSlots[i] = {this, i, 0};
        shadow[i] = {kMsiAddressBase | static_cast<u32>(boot) << kMsiAddressDestShift, 0, 0, kMsixEntryMasked};
    }
    for (u32 i = 0; i < entries; ++i) {
        const u8 v = irqAllocVector(const_cast<PciDevice*>(device), i);
        // An entry without a host vector lives in the shadow alone: the guest can program it, but
        // mmioWrite makes no controller call for vector 0.
        if (v == 0) continue;
        const intHandlerRecord r = {vpciPtMsixRoutine, argumentOf(&msixSlots[i]), -1, os, kIntFilterAny, nullptr};
        if (intAddHandler(v, &r) != 0) {
            irqFreeVector(v);
            if (owner->stop != nullptr) owner->stop(owner->stopContext, false);
            break;
        }
        irqRegisterController(v, this, i, msixOpDisable, msixOpEnable, msixOpQuery, msixOpRetarget);
        msixSlots[i].vector = v;
        // The device gets the host vector as data and the owner's first CPU as destination, both
        // while masked. The guest's own address and data stay in the shadow for delivery.
        msixMaskVector(device, i);
        msixSetVectorData(device, i, v);
        msixSetVectorDest(device, i, boot);
    }
    return true;
}

void VpciPtFunction::releaseMsix() {
    if (shadow != nullptr && msixSlots != nullptr) {
        // The device is silenced before its vectors are freed; otherwise a late message could
        // arrive at a vector already given to something else.
        msixDisable(device);
        const s32 os = osFilterOf(owner);
        for (u32 i = 0; i < msixCount; ++i) {
            const u8 v = msixSlots[i].vector;
            if (v == 0) continue;
            const intHandlerRecord r = {vpciPtMsixRoutine, argumentOf(&msixSlots[i]), -1, os, kIntFilterAny, nullptr};
            intRemoveHandler(v, &r);
            irqFreeVector(v);
        }
    }
    free(msixSlots);
    free(shadow);
    // Cleared so that the destructor can call this again after a failed setUpMsix.
    msixSlots = nullptr;
    shadow = nullptr;
    msixCount = 0;
}

VpciPtFunction::~VpciPtFunction() {
    if (mmio.bus != nullptr) vmmioSetMapped(&mmio, false);
    if (hostHooked != 0) {
        const u8 cpu = callingCpu();
        if (device->interruptMode == kInterruptModeMsi) {
            // Turns the vector off while this function is still its controller; after the next
            // call the request would reach the host's controller instead.
            irqControllerCall2(device->vector, cpu);
            // The host's controller of the vector comes back; this one goes.
            irqRegisterController(device->vector, savedRecord.object, savedRecord.irq, savedRecord.disable,
                                  savedRecord.enable, savedRecord.query, savedRecord.retarget);
        }
        const intHandlerRecord r = {vpciPtVectorRoutine, argumentOf(this), -1,
                                    osFilterOf(owner),   kIntFilterAny,    nullptr};
        intRemoveHandler(device->vector, &r);
    }
    releaseMsix();
}

void VpciPtFunction::guestMsiChanged(bool wasEnabled, u32 oldAddress) {
    // Only a device whose host interrupt is MSI has its own MSI to follow
    // the guest; any other reaches the guest's MSI through its host line.
    if (hostHooked == 0 || device->interruptMode != kInterruptModeMsi || msiControl == nullptr) return;
    const u32 address = vpciConfigRead(this, static_cast<u16>(msiOffset + 4), 4);
    const u8 cpu = callingCpu();
    const bool on = msiControl->enabled();
    if (!on) {
        // Turning MSI off silences the device only if the guest has INTx disabled too. Otherwise
        // the host's MSI must keep running, because signalInterrupt turns it into the guest's
        // line.
        if (wasEnabled && commandOf(this)->guestIntxDisable != 0) msiDisable(device);
        return;
    }
    // A guest may enable MSI before it writes an address. Nothing is done until a usable one
    // comes, and an old address below the limit then counts as newly enabled.
    if (address < kVpciMsiMinAddress) return;
    if (!wasEnabled || oldAddress < kVpciMsiMinAddress) {
        irqControllerCall(device->vector, cpu, vpciResolveDest(this, address, cpu));
        return;
    }
    // From 0xFEE01000 to 0xFEE02000 the differing bits are 0x3000, so the vector moves; a change
    // to 0xFEE01008 differs in bit 3 alone and is ignored.
    if (((address ^ oldAddress) & kMsiDestinationBits) != 0)
        irqControllerCall4(device->vector, cpu, vpciResolveDest(this, address, cpu));
}

void vpciPassPorts(VmIoBus* io, u32 first, u32 count) {
    if (io == nullptr || count == 0 || first >= kVioPorts) return;
    const u32 last = first + count - 1 < kVioPorts ? first + count - 1 : kVioPorts - 1;
    vioRemoveHandlerRange(io, static_cast<u16>(first), static_cast<u16>(last));
    vioSetPassThrough(io, static_cast<u16>(first), static_cast<u16>(last), true);
}

void VpciPtFunction::passIoBars() {
    for (u32 i = 0; i < kPciBarCount; ++i) {
        const u32 bar = device->barValue[i];
        const u32 ports = device->barSize[i] & 0xFFFFu;
        if ((bar & kPciBarIo) == 0 || ports == 0) continue;
        vpciPassPorts(owner->io, bar & 0xFFFEu, ports);
    }
}

void VpciPtFunction::start() {
    // A device of another OS keeps its ports to that OS.
    if (deviceWritable != 0) passIoBars();
    if (device->vector == 0 || device->interruptMode != kInterruptModeMsi) return;
    // In the PCI interrupt line register 0xFF means no connection, so it becomes 0.
    // vpciRaiseInterrupt later passes this number to the owner as the guest's input.
    const u8 line = device->cfg8(kPciCfgInterruptLine);
    guestInput = line == 0xFF ? 0 : line;
}

void VpciPtFunction::msixEntryInterrupt(u32 entry, u32 cpu) {
    if (shadow == nullptr || entry >= msixCount) return;
    const VpciMsixEntry& e = shadow[entry];
    // Judged by the guest's shadow, since a message may already be under way when the guest masks
    // the entry. A masked entry or a nonzero upper address drops it.
    if ((e.vectorControl & kMsixEntryMasked) != 0 || e.addressHigh != 0) return;
    vpciDeliverMsi(this, cpu, {e.addressLow, e.data}, false);
}

// ---- MMIO ------------------------------------------------------------------------------

namespace {

// Comparing address - base with length cannot wrap around, as base + length could. A base of 0
// stands for an absent range.
bool insideRange(u64 address, u64 base, u64 length) { return base != 0 && address >= base && address - base < length; }
u64 pageDown(u64 a) { return a & ~static_cast<u64>(kVmmioPage - 1); }

}  // namespace

void VpciPtFunction::addRegions() {
    if (owner->mmio == nullptr || deviceWritable == 0) return;
    const bool throttled = (device->flags & kPciFlagMmioThrottle) != 0;
    if (!throttled && shadow == nullptr) return;
    vmmioDeviceInit(&mmio, owner->mmio);
    vmmioSetPriority(&mmio, 0);
    bool any = false;
    if (throttled) {
        // Every access to the device's registers waits for its slice.
        for (u32 i = 0; i < kPciBarCount; ++i) {
            if ((device->barValue[i] & kPciBarIo) != 0) continue;
            u64 address = 0, size = 0;
            const bool wide = pciGetBarAddress(device, i, &address);
            pciGetBarSize(device, i, &size);
            if (address != 0 && size != 0 && address + size > address)
                any |= vmmioAddRegion(&mmio, address, address + size - 1);
            if (wide) ++i;
        }
    } else {
        // Only the pages of the table and the pending bits trap; the two
        // may share pages.
        u64 first = pageDown(msixTable);
        u64 last = pageDown(msixTable + static_cast<u64>(kMsixEntryBytes) * msixCount - 1) + kVmmioPage - 1;
        if (msixPba != 0) {
            const u64 pbaFirst = pageDown(msixPba);
            // One pending bit per entry, in units of 8 bytes: 65 entries take two units, or 16
            // bytes.
            const u64 pbaLast = pageDown(msixPba + ((msixCount + 63) >> 6) * 8 - 1) + kVmmioPage - 1;
            // Only ranges with a gap between them become two regions. With 4 KB pages, a table
            // page at 0xF0002000 and pending bits at 0xF0003000 touch, so they merge into
            // 0xF0002000 to 0xF0003FFF.
            if (pbaFirst > last + 1 || pbaLast + 1 < first) {
                any |= vmmioAddRegion(&mmio, pbaFirst, pbaLast);
            } else {
                first = pbaFirst < first ? pbaFirst : first;
                last = pbaLast > last ? pbaLast : last;
            }
        }
        any |= vmmioAddRegion(&mmio, first, last);
    }
    if (any) vmmioSetMapped(&mmio, true);
}

bool VpciPtMmio::read(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    u64 v = ~0ull;
    const bool handled = function->mmioRead(static_cast<u64>(addressHigh) << 32 | addressLow, size, &v);
    __builtin_memcpy(value, &v, size > 8 ? 8 : size);
    return handled;
}

bool VpciPtMmio::write(u32 addressLow, u32 addressHigh, u32 size, void* value) {
    u64 v = 0;
    __builtin_memcpy(&v, value, size > 8 ? 8 : size);
    return function->mmioWrite(static_cast<u64>(addressHigh) << 32 | addressLow, size, v);
}

void VpciPtFunction::hostAccess(u64 address, u32 size, u64* value, bool isWrite) {
    // Only the device's own memory BARs, and only below 4 GB.
    if ((size != 1 && size != 2 && size != 4 && size != 8) || address + size > (1ull << 32)) return;
    bool inBar = false;
    for (u32 i = 0; i < kPciBarCount && !inBar; ++i) {
        if ((device->barValue[i] & kPciBarIo) != 0) continue;
        u64 base = 0, length = 0;
        const bool wide = pciGetBarAddress(device, i, &base);
        pciGetBarSize(device, i, &length);
        // The second test wants the whole access inside: in a BAR of 0x1000 bytes, 4 bytes at
        // offset 0xFFE would end at 0x1002 and are refused.
        inBar = insideRange(address, base, length) && address + size - base <= length;
        if (wide) ++i;
    }
    if (!inBar) return;
    if (isWrite) {
        if (size == 1) hwPhysWrite8(address, static_cast<u8>(*value));
        else if (size == 2) hwPhysWrite16(address, static_cast<u16>(*value));
        else if (size == 4) hwPhysWrite32(address, static_cast<u32>(*value));
        else hwPhysWrite64(address, *value);
        return;
    }
    if (size == 1) *value = hwPhysRead8(address);
    else if (size == 2) *value = hwPhysRead16(address);
    else if (size == 4) *value = hwPhysRead32(address);
    else *value = hwPhysRead64(address);
}

bool VpciPtFunction::mmioRead(u64 address, u32 size, u64* value) {
    if ((device->flags & kPciFlagMmioThrottle) != 0) mmioThrottleAcquire(owner->osKey, cpuGetApicId());
    // Table reads are answered from the shadow: offset 0x14 is dword 5, the upper address of entry
    // 1. Other accesses to the trapped pages, the pending bits among them, go on to hostAccess.
    if (shadow != nullptr && insideRange(address, msixTable, static_cast<u64>(kMsixEntryBytes) * msixCount)) {
        const u64 at = address - msixTable;
        *value = size == 4 && (at & 3) == 0 ? reinterpret_cast<const u32*>(shadow)[at / 4] : 0xFFFFFFFFu;
        return true;
    }
    *value = ~0ull;
    hostAccess(address, size, value, false);
    return true;
}

bool VpciPtFunction::mmioWrite(u64 address, u32 size, u64 value) {
    if ((device->flags & kPciFlagMmioThrottle) != 0) mmioThrottleAcquire(owner->osKey, cpuGetApicId());
    if (shadow == nullptr || !insideRange(address, msixTable, static_cast<u64>(kMsixEntryBytes) * msixCount)) {
        hostAccess(address, size, &value, true);
        return true;
    }
    const u64 at = address - msixTable;
    if (size != 4 || (at & 3) != 0) return true;
    const u32 index = static_cast<u32>(at / kMsixEntryBytes);
    VpciMsixEntry& e = shadow[index];
    const u8 vector = msixSlots[index].vector;
    const u32 v = static_cast<u32>(value);
    const u8 cpu = callingCpu();
    const bool masked = (e.vectorControl & kMsixEntryMasked) != 0;
    switch (at % kMsixEntryBytes) {
    case kMsixEntryAddressLow: {
        const u32 old = e.addressLow;
        e.addressLow = v;
        // A masked entry keeps the address in the shadow, and the unmasking below applies it. On a
        // live entry the host vector follows at once.
        if (masked || vector == 0) break;
        if (!inWindow(v)) irqControllerCall2(vector, cpu);
        else if (((old ^ v) & kMsiDestinationBits) != 0) irqControllerCall4(vector, cpu, vpciResolveDest(this, v, cpu));
        break;
    }
    case kMsixEntryAddressHigh:
        if (v != 0 && vector != 0) irqControllerCall2(vector, cpu);
        e.addressHigh = v;
        break;
    // The data needs no step at the device, because msixEntryInterrupt reads it from the shadow at
    // each delivery.
    case kMsixEntryData: e.data = v; break;
    default:
        if ((v & kMsixEntryMasked) != 0) {
            if (!masked && vector != 0) irqControllerCall2(vector, cpu);
            e.vectorControl = kMsixEntryMasked;
            break;
        }
        if (!masked) break;
        if (device->interruptMode == kInterruptModeMsi && commandOf(this)->guestIntxDisable != 0 && !guestMsiOn(this))
            msiDisable(device);
        // The shadow is opened before the host vector; the other way round, a message arriving in
        // between would be dropped as masked.
        e.vectorControl = 0;
        // A message the guest points outside the interrupt window stays off at the device.
        if (vector != 0 && inWindow(e.addressLow) && e.addressHigh == 0)
            irqControllerCall(vector, cpu, vpciResolveDest(this, e.addressLow, cpu));
        break;
    }
    return true;
}

namespace {

void markWindow(VpciWindows* w, u64 address, u64 size, bool* any) {
    if (size == 0 || address + size < address) return;
    const u64 last = address + size - 1;
    // The last byte decides: 0xF0000000 with size 0x1000 goes into the low window and ends at
    // 0xF0000FFF, while a range crossing 4 GB counts for the high one. Below 4 GB, ranges starting
    // at or under 1 MB are passed over.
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
        // True means that the next slot is the upper half of this BAR and has to be skipped. I/O
        // BARs come back with size 0, which markWindow ignores.
        if (vpciReadBar(this, i, &address, &size)) ++i;
        markWindow(windows, address, size, &any);
    }
    u64 address = 0, size = 0;
    if (vpciProbeBar(this, kPciCfgRom, &address, &size)) markWindow(windows, address, size, &any);
    return any;
}

VpciPtFunction* vpciPassThroughCreate(VpciOwner* owner, const PciDevice* record, bool hidePm, bool hideMsi,
                                      bool hideMsix) {
    VpciPtFunction* fn = new VpciPtFunction(owner, record, hidePm, hideMsi, hideMsix);
    if (fn == nullptr) return nullptr;
    fn->setSlot(kPciCfgCardBusCis, new PciConfigRegisterPhys);
    fn->setSlot(kPciCfgSubsystem, new PciConfigRegisterPhys);
    // A constructor cannot return an error, so the flag gathers failed registers and a failed
    // shadow table. Deleting the object also takes out any handler it had hooked.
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
    // The three capability kinds are hidden, and the last argument shuts off device writes; from
    // that follow no ROM sizing, no host vector, no trapped pages and no passed ports.
    VpciSharedViewFunction(VpciOwner* vmOwner, const PciDevice* record)
        : VpciPtFunction(vmOwner, record, true, true, true, false) {}
    u8 legacyIrq() const override { return 0; }
    u8 ioapicInput() const override { return 0; }
};

}  // namespace

VpciPtFunction* vpciSharedViewCreate(VpciOwner* owner, const PciDevice* record) {
    VpciPtFunction* fn = new VpciSharedViewFunction(owner, record);
    if (fn == nullptr) return nullptr;
    fn->setSlot(kPciCfgInterruptLine,
                new PciConfigRegisterRO((record->cfg32(kPciCfgInterruptLine) & 0xFFFF0000u) | 0xFFu));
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
    // An unassigned BAR gives size 0, but wide is still returned so that the caller skips its
    // upper half.
    if ((low & kPciBarAddressMask) < 16 && high == 0) return wide;
    // Sizes by writing ones and reading back what sticks, and restores each half at once. A probe
    // of 0xFFFF0000 gives 0x10000; for 8 GB the low half reads 0 and the high half 0xFFFFFFFE, so
    // bit 33 is the lowest one set.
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
    // Bit 0 is the ROM's enable bit; a ROM that is not enabled counts as absent. On false, address
    // and size are not written, so the caller has to set them beforehand.
    if ((old & 1u) == 0) return false;
    vpciConfigWrite(fn, offset, 4, 0xFFFFFFFEu);
    const u32 probe = vpciConfigRead(fn, offset, 4);
    vpciConfigWrite(fn, offset, 4, old);
    if (probe < 0x800) return false;
    u64 found = 0;
    if ((probe & 0x800u) != 0) found = 0x800;
    // Looks for the lowest bit that stuck: 0xFFFF0000 gives bit 16, or 64 KB. Anything above 16 MB
    // is refused below.
    for (u32 bit = 12; found == 0 && bit < 32; ++bit)
        if ((probe & (1u << bit)) != 0) found = 1ull << bit;
    if (found == 0 || found > 0x1000000) return false;
    *size = found;
    *address = old & ~0x7FFu;
    return true;
}
