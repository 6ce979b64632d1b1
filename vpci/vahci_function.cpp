// The guest AHCI function: the ABAR routing, the guest interrupt of the
// virtual HBA, and the index/data pair.
#include "vpci/vahci_function.h"

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "resources/pci_config.h"

namespace {

constexpr u32 kLocLoad = 0x0C183201;
constexpr u32 kLocForward = 0x0C183202;
// Clears the two low address bits, so a read inside a register fetches the whole dword that holds
// it.
constexpr u32 kRegisterMask = ~3u;
constexpr u32 kBarPlaceholder = 1;
constexpr u16 kCfgSubsystem = 0x2C;
constexpr u16 kIdpLockBudget = 100;

VahciFactsFn factsSource = nullptr;
VahciGoneFn goneHook = nullptr;

// The HBA's callback goes through signalInterrupt like the timer does, so the pending-status check
// there applies to both paths.
void irqCallback(void* user, u32, u32, u32) { static_cast<VahciFunction*>(user)->signalInterrupt(cpuGetApicId()); }

// Recovers the object from the 32-bit argument made by argumentOf. This works only while the
// object lies below 4 GB.
HandlerResult timerRoutine(InterruptFrame*, u32 argument) {
    reinterpret_cast<VahciFunction*>(static_cast<uintptr_t>(argument))->onTimer(cpuGetApicId());
    return kHandlerNotHandled;  // the timer's own handlers still run
}

u32 argumentOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// This returns to its caller even after the stop, so a constructor path that must not continue
// needs its own return.
void stopOs(VpciOwner* owner) {
    if (owner->stop != nullptr) owner->stop(owner->stopContext, false);
}

// Any width other than 1 or 2 is read as a dword, so callers check validWidth first.
u32 readWidth(u64 address, u32 width) {
    switch (width) {
    case 1: return hwPhysRead8(address);
    case 2: return hwPhysRead16(address);
    default: return hwPhysRead32(address);
    }
}

void writeWidth(u64 address, u32 width, u32 value) {
    switch (width) {
    case 1: hwPhysWrite8(address, static_cast<u8>(value)); break;
    case 2: hwPhysWrite16(address, static_cast<u16>(value)); break;
    default: hwPhysWrite32(address, value); break;
    }
}

bool validWidth(u32 width) { return width == 1 || width == 2 || width == 4; }

}  // namespace

// Compares by subtraction because address + width could wrap. With size 0x1000, offset 0xFFE
// passes at width 2 but fails at width 4, since only 2 bytes remain. The offset < size test comes
// first to keep size - offset from underflowing.
bool vahciInWindow(u64 address, u32 width, u64 base, u64 size) {
    if (width == 0 || address < base) return false;
    const u64 offset = address - base;
    return offset < size && width <= size - offset;
}

VahciFunction::VahciFunction(VpciOwner* vmOwner, const PciDevice* record, const VahciFacts& facts)
    : VpciTrapFunction(vmOwner, record, false, true), osNumber(facts.osNumber) {
    // The host vector stays the host driver's: the guest's interrupt comes
    // from the virtual HBA and the timer, never from the controller's own.
    if (hostHooked != 0) {
        // Puts the saved host record back on the vector before the trap routine is removed from
        // it.
        irqRegisterController(device->vector, savedRecord.object, savedRecord.irq, savedRecord.disable,
                              savedRecord.enable, savedRecord.query, savedRecord.retarget);
        const intHandlerRecord r = {
            vpciTrapVectorRoutine, argumentOf(this), -1, static_cast<s32>(partitionIdOfCpu(owner->osKey)),
            kIntFilterAny,         nullptr};
        intRemoveHandler(device->vector, &r);
        hostHooked = 0;
    }
    // Both start at zero, so a lookup that stores nothing ends as an absent window.
    u64 base = 0, size = 0;
    pciGetBarAddress(record, kVahciAbarBar, &base);
    pciGetBarSize(record, kVahciAbarBar, &size);
    // The low four bits of a memory BAR hold type flags, not address: 0xFEB00008 becomes
    // 0xFEB00000.
    abar = base & ~static_cast<u64>(0xF);
    abarSize = size;
    // The global registers are read only when the window exists and reaches at least to the first
    // port block.
    if (abar != 0 && abarSize >= kAhciPortBase) {
        cap = hwPhysRead32(abar + kAhciCap);
        pi = hwPhysRead32(abar + kAhciPi);
    }
    if (facts.diskAssignment == kVahciForwardAll) {
        // Forwarding every register hands the controller's DMA to the
        // guest: only for a controller of its own that the IOMMU confines.
        if (!facts.wholeOwned || !facts.iommuConfined) {
            logPrint(0,
                     "ERROR: disk_assignment 1 needs an AHCI controller owned by OS%u alone and confined by "
                     "the IOMMU.\n",
                     static_cast<u32>(osNumber));
            logPrint(0, "ERROR: Failed to load virtual AHCI device.\n");
            errSet(kVahciErrLoad, kLocForward, osNumber, static_cast<u32>(abar));
            failed = 1;
            stopOs(owner);
            return;
        }
        // In this mode no virtual HBA is created and no callback is set, so the timer is what
        // drives the guest's interrupt.
        forward = 1;
    } else {
        // A window too small for port registers takes the same failure path as a failed creation.
        hba = abarSize >= kAhciPortBase ? vahciCreate(record, osNumber, pi, cap, facts.memory) : nullptr;
        if (hba == nullptr) {
            logPrint(0, "ERROR: Failed to load virtual AHCI device.\n");
            errSet(kVahciErrLoad, kLocLoad, osNumber, static_cast<u32>(abar));
            failed = 1;
            stopOs(owner);
            return;
        }
        vahciSetInterruptCallback(hba, irqCallback, this);
    }
    // Kept as a member because the destructor passes the same record to intRemoveHandler.
    timerRecord = {timerRoutine,  argumentOf(this), -1, static_cast<s32>(partitionIdOfCpu(owner->osKey)),
                   kIntFilterAny, nullptr};
    if (intAddHandler(irqGetTimerVector(), &timerRecord) != 0) {
        stopOs(owner);
    } else {
        // Set only after a successful add, so the destructor never removes a handler that was
        // refused.
        timerRegistered = 1;
    }
    setSlot(kPciCfgVendorDevice, new PciConfigRegisterRO(kVahciIdentity));
    // The loop stops before the ABAR's own slot, which keeps what the base class gave it.
    for (u32 i = 0; i < kVahciAbarBar; ++i)
        setSlot(static_cast<u16>(kPciCfgBar0 + 4 * i), new PciConfigRegisterRO(kBarPlaceholder));
    setSlot(kPciCfgClass, new PciConfigRegisterRO(kVahciClass));
    setSlot(kCfgSubsystem, new PciConfigRegisterRO(0));
}

VahciFunction::~VahciFunction() {
    // The callback and the timer are detached before the HBA is destroyed, since both lead to code
    // that reads hba.
    if (hba != nullptr) vahciSetInterruptCallback(hba, nullptr, nullptr);
    if (timerRegistered != 0) intRemoveHandler(irqGetTimerVector(), &timerRecord);
    vahciDestroy(hba);
    hba = nullptr;
    // Runs last, once the HBA is gone, and also for a function whose load failed.
    if (goneHook != nullptr) goneHook(osNumber);
}

// Forwarding is tested first because hba is null in that mode. Without either, after a failed
// load, reads give all ones.
u32 VahciFunction::readRegister(u32 offset) {
    if (forward != 0) return hwPhysRead32(abar + offset);
    if (hba == nullptr) return kVahciAllOnes;
    return vahciReadRegister(hba, offset);
}

bool VahciFunction::mmioRead(u64 address, u32 size, u32* value) {
    if (!vahciInWindow(address, size, abar, abarSize)) return VpciTrapFunction::mmioRead(address, size, value);
    // A byte read at offset 0x11 fetches the dword at 0x10 and shifts it right by 8; a word read
    // at 0x12 shifts by 16.
    const u32 shift = 8 * static_cast<u32>(address & 3);
    if ((address & 3) != 0) ++unalignedReads;
    const u32 offset = static_cast<u32>(address - abar) & kRegisterMask;
    const u32 v = readRegister(offset);
    switch (size) {
    case 1: *value = (v >> shift) & 0xFF; break;
    case 2: *value = (v >> shift) & 0xFFFF; break;
    default: *value = v; break;
    }
    return true;
}

bool VahciFunction::mmioWrite(u64 address, u32 size, u32 value) {
    if (!vahciInWindow(address, size, abar, abarSize)) {
        // Inside the trapped BAR but past its end by the width: dropped.
        if (address >= abar && address - abar < abarSize) {
            ++refusedAccesses;
            return true;
        }
        return VpciTrapFunction::mmioWrite(address, size, value);
    }
    // Dropped but reported as handled. Past this point the offset is a multiple of four and needs
    // no mask.
    if ((address & 3) != 0) {
        ++unalignedWrites;
        return true;
    }
    const u32 offset = static_cast<u32>(address - abar);
    if (forward != 0) hwPhysWrite32(abar + offset, value);
    else if (hba != nullptr) vahciWriteRegister(hba, offset, value);
    return true;
}

// The interrupt status comes from the hardware when forwarding and from the virtual HBA otherwise;
// with neither it is 0, which keeps signalInterrupt silent.
u32 VahciFunction::visibleIs() {
    if (forward != 0) return abar != 0 ? hwPhysRead32(abar + kAhciIs) : 0;
    return hba != nullptr ? vahciReadRegister(hba, kAhciIs) : 0;
}

void VahciFunction::signalInterrupt(u32 cpu) {
    // A timer tick with no status bit pending injects nothing. The failed test comes first, so a
    // failed function touches no register.
    if (failed != 0 || visibleIs() == 0) return;
    VpciTrapFunction::signalInterrupt(cpu);
}

void VahciFunction::onTimer(u32 cpu) { signalInterrupt(cpu); }

// ---- Index/data pair ---------------------------------------------------------------------

bool VahciIdp::init(VmIoBus* ioBus, u16 indexAt, u16 dataAt, u64 base, u64 size, bool ownedByOs) {
    // The fields are filled before the traps are added, because the handlers depend on them.
    bus = ioBus;
    indexPort = indexAt;
    dataPort = dataAt;
    abarBase = base;
    abarSize = size;
    owned = ownedByOs ? 1 : 0;
    if (bus == nullptr) return false;
    IoTrapDesc d{};
    d.first = d.last = indexPort;
    d.handler = portHandlerBind(this, &VahciIdp::onIndex);
    d.cpu = static_cast<u8>(cpuGetApicId());
    // The key by which vioRemoveHandlers finds both port traps again.
    d.owner = this;
    if (!vioAddHandler(bus, &d)) return false;
    d.first = d.last = dataPort;
    d.handler = portHandlerBind(this, &VahciIdp::onData);
    if (vioAddHandler(bus, &d)) return true;
    // Takes back the index trap when the data trap is refused, so a false result leaves neither
    // port trapped.
    vioRemoveHandlers(bus, this);
    return false;
}

void VahciIdp::release() {
    if (bus != nullptr) vioRemoveHandlers(bus, this);
    // Clearing the pointer makes a second release do nothing.
    bus = nullptr;
}

void VahciIdp::onIndex(IoAccess* access) {
    const u32 me = cpuGetApicId() & 0xFFFFu;
    lockAcquireTakeover(&lock, me, kIdpLockBudget, delay1Us);
    // The index is stored unchecked; onData tests it against the width and the window at each
    // access.
    if (access->isRead != 0) access->value = validWidth(access->size) ? index : kVahciAllOnes;
    else if (validWidth(access->size)) index = access->value;
    lockReleaseOwner(&lock, me);
}

void VahciIdp::onData(IoAccess* access) {
    const u32 me = cpuGetApicId() & 0xFFFFu;
    lockAcquireTakeover(&lock, me, kIdpLockBudget, delay1Us);
    // Index 0x102 fails at width 4, since 0x102 & 3 is 2, but passes the alignment test at width
    // 2.
    const u32 at = index;
    // Only the OS's own controller, an index inside its window and aligned
    // to the width.
    const bool ok = owned != 0 && abarBase != 0 && validWidth(access->size) && (at & (access->size - 1)) == 0 &&
                    vahciInWindow(abarBase + at, access->size, abarBase, abarSize);
    // Accepted accesses go straight to the controller's registers at their exact width, not
    // through a virtual HBA. Refused reads return all ones and refused writes are dropped.
    if (access->isRead != 0) access->value = ok ? readWidth(abarBase + at, access->size) : kVahciAllOnes;
    else if (ok) writeWidth(abarBase + at, access->size, access->value);
    lockReleaseOwner(&lock, me);
}

// ---- Builder -----------------------------------------------------------------------------

void vahciSetFactsSource(VahciFactsFn source, VahciGoneFn gone) {
    // Must be set before vahciBuildFunction runs, which returns null without a source.
    factsSource = source;
    goneHook = gone;
}

VpciFunction* vahciBuildFunction(VpciOwner* owner, const PciDevice* record) {
    VahciFacts facts;
    // facts starts uninitialised and is used only after the source has returned true.
    if (factsSource == nullptr || !factsSource(owner, record, &facts)) return nullptr;
    // A failed load still yields an object, with failed set and the OS's stop hook already called.
    return new VahciFunction(owner, record, facts);
}
