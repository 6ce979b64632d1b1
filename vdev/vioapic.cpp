/*
 * Emulates the redirection table of a guest I/O APIC. Guest accesses arrive through the select and
 * window registers and end in writeEntryLow or writeEntryHigh, which tell the router when the real
 * line behind a pin must be opened or re-directed. Assertions go the other way: the entry of a pin
 * becomes a message for the local APICs, and a level pin then refuses further assertions until
 * vioapicEoi. Once the table is built, an entry changes only under its pin lock, and each path
 * copies the entry and drops that lock before it calls the router or a local APIC.
 */
#include "vdev/vioapic.h"

#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_host.h"
#include "vdev/virq_router.h"
#include "vdev/vlapic.h"

namespace {

// Holds pin n's lock word for the calling CPU; released before any call
// into the router, which takes the router lock.
class PinLock {
public:
    PinLock(Vioapic* ioapic, u32 n, u8 cpu) : word_(&ioapic->pinLocks[n]), cpu_(cpu) {
        lockAcquireTakeover(word_, cpu_, kVioapicPinBudget, delay1Us);
        held_ = true;
    }
    ~PinLock() { release(); }
    PinLock(const PinLock&) = delete;
    PinLock& operator=(const PinLock&) = delete;
    // Clearing held_ makes the destructor do nothing after an early release; a second release
    // would touch a word that another CPU may have taken by then.
    void release() {
        if (!held_) return;
        held_ = false;
        lockReleaseOwner(word_, cpu_);
    }

private:
    volatile u32* word_;
    u8 cpu_;
    bool held_ = false;
};

u8 destinationOf(const VioapicEntry& entry) { return static_cast<u8>(entry.high >> kVioapicDestShift); }
bool isLogical(const VioapicEntry& entry) { return (entry.low & kVioapicLogical) != 0; }
bool isMasked(const VioapicEntry& entry) { return (entry.low & kVioapicMasked) != 0; }

u8 resolve(Vioapic* ioapic, u8 cpu, const VioapicEntry& entry) {
    return virqResolveDestination(ioapic->router, cpu, isLogical(entry), destinationOf(entry));
}

u8 bootCpu(const Vioapic* ioapic, u8 cpu) { return ioapic->machine != nullptr ? ioapic->machine->osBootCpu : cpu; }

// Delivery status and remote IRR are kept from the old entry, so a guest write can't change them,
// and bits above the mask bit are dropped. Writing 0xA030 over a fresh 0x10000 gives vector 0x30,
// active low, level, unmasked, and takes the unmask path below.
void writeEntryLow(Vioapic* ioapic, u32 n, u32 value) {
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    const u32 gsi = ioapic->gsiBase + n;
    PinLock lock(ioapic, n, cpu);
    VioapicEntry& entry = ioapic->entries[n];
    const u32 old = entry.low;
    constexpr u32 kKept = kVioapicDeliveryStatus | kVioapicRemoteIrr | kVioapicLevel | kVioapicLogical | kVioapicMasked;
    u32 low = (old & kKept) | (value & (kVioapicVectorMask | kVioapicDeliveryMask | kVioapicActiveLow));
    if ((value & kVioapicLevel) != (old & kVioapicLevel)) {
        low = (low & ~kVioapicLevel) | (value & kVioapicLevel);
        // Called only when bit 15 really changes, and under the pin lock, to keep the entry and
        // the real input in step when two CPUs write the same pin.
        virqHost()->setPinTrigger(gsi, cpu, bootCpu(ioapic, cpu), (value & kVioapicLevel) != 0);
    }
    low = (low & ~(kVioapicLogical | kVioapicMasked)) | (value & (kVioapicLogical | kVioapicMasked));
    entry.low = low;
    const bool unmasked = (low & kVioapicMasked) == 0;
    const bool wasMasked = (old & kVioapicMasked) != 0;
    const bool modeChanged = ((low ^ old) & kVioapicLogical) != 0;
    // The router hears of an unmask or of a changed destination mode on an open pin. A new vector
    // alone does not move the real line, so it ends here.
    if (!unmasked || (!wasMasked && !modeChanged)) return;
    const VioapicEntry snapshot = entry;
    lock.release();
    if (ioapic->router == nullptr) return;
    const u8 host = resolve(ioapic, cpu, snapshot);
    if (wasMasked) {
        // An unmask counts as an end of interrupt: vioapicEoi does not pass on the EOI of a masked
        // pin, so a host line may still be waiting to be opened.
        virqEndOfInterrupt(ioapic->router, cpu, gsi, ioapic, host);
    } else {
        virqRetargetLine(ioapic->router, cpu, gsi, ioapic, host);
    }
}

void writeEntryHigh(Vioapic* ioapic, u32 n, u32 value) {
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    PinLock lock(ioapic, n, cpu);
    VioapicEntry& entry = ioapic->entries[n];
    const u32 destination = value & (0xFFu << kVioapicDestShift);
    // Rewriting the same destination leaves the real line alone; reserved bits of the value are
    // neither compared nor stored.
    if (destination == (entry.high & (0xFFu << kVioapicDestShift))) return;
    entry.high = destination;
    const VioapicEntry snapshot = entry;
    lock.release();
    // A masked pin needs no re-direction now: the unmask in writeEntryLow resolves the destination
    // stored here.
    if (isMasked(snapshot) || ioapic->router == nullptr) return;
    // Logical destination 0 selects no CPU, so the real line stays where it is.
    if (destinationOf(snapshot) == 0 && isLogical(snapshot)) return;
    virqRetargetLine(ioapic->router, cpu, ioapic->gsiBase + n, ioapic, resolve(ioapic, cpu, snapshot));
}

}  // namespace

// The order matters: the start event and the window both lead to the entries, so both are detached
// before the tables are freed.
Vioapic::~Vioapic() {
    if (machine != nullptr) machine->startEvent.unsubscribe(this);
    if (mapped != 0) vmmioSetMapped(this, false);
    free(const_cast<u32*>(pinLocks));
    free(entries);
}

bool vioapicInit(Vioapic* ioapic, VdevMachine* machine, VirqRouter* router, VmMmioBus* mmio, u8 apicId, u32 gsiBase,
                 u32 entries, u32 mmioBase) {
    if (entries == 0 || entries > kVioapicMaxEntries) return false;
    ioapic->machine = machine;
    ioapic->router = router;
    ioapic->gsiBase = gsiBase;
    ioapic->entryCount = entries;
    ioapic->mmioBase = mmioBase;
    ioapic->id = static_cast<u32>(apicId) << 24;
    // Bits 16-23 hold the index of the last entry, not the count: 24 entries give 0x00170011.
    ioapic->version = kVioapicVersionBase | ((entries - 1) << 16);
    ioapic->entries = static_cast<VioapicEntry*>(calloc(entries, sizeof(VioapicEntry)));
    ioapic->pinLocks = static_cast<volatile u32*>(calloc(entries, sizeof(u32)));
    // A table that was allocated stays in the object and is freed by the destructor.
    if (ioapic->entries == nullptr || ioapic->pinLocks == nullptr) return false;
    for (u32 n = 0; n < entries; ++n) {
        ioapic->entries[n] = {kVioapicMasked, 0};
        ioapic->pinLocks[n] = kLockFree;
    }
    vmmioDeviceInit(ioapic, mmio);
    vmmioSetPriority(ioapic, 0);
    if (mmio != nullptr) {
        vmmioAddRegion(ioapic, mmioBase, static_cast<u64>(mmioBase) + kVioapicWindow - 1);
        vmmioSetMapped(ioapic, true);
    }
    if (machine != nullptr) dlgRegister(&machine->startEvent, ioapic, &Vioapic::onMachineStart);
    return true;
}

// Gives every pin the real input's trigger mode and the boot guest CPU as destination (id 0 if
// there is none). Vector, mask and the other low bits stay as they are.
void Vioapic::onMachineStart(VdevMachine* starting) {
    const VdevCpu* boot = vdevCpuOfHost(starting, starting->osBootCpu);
    const u8 destination = boot != nullptr ? boot->apicId : 0;
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    for (u32 n = 0; n < entryCount; ++n) {
        PinLock lock(this, n, cpu);
        VioapicEntry& entry = entries[n];
        entry.low = (entry.low & ~kVioapicLevel) | (virqHost()->pinIsLevel(gsiBase + n) ? kVioapicLevel : 0);
        entry.high = static_cast<u32>(destination) << kVioapicDestShift;
    }
}

u32 vioapicReadRegister(Vioapic* ioapic, u32 index) {
    if (index == kVioapicIndexId) return ioapic->id;
    if (index == kVioapicIndexVersion) return ioapic->version;
    if (index == kVioapicIndexArbitration) return ioapic->arbitration;
    if (index < kVioapicIndexFirstEntry || index > kVioapicIndexLastEntry) return 0xFFFFFFFFu;
    // Two indexes per entry, the even one for the low dword: index 0x15 is (0x15 - 0x10) / 2 =
    // entry 2, high dword.
    const u32 n = (index - kVioapicIndexFirstEntry) / 2;
    if (n >= ioapic->entryCount) return kVioapicBeyondEntries;
    PinLock lock(ioapic, n, static_cast<u8>(cpuGetApicId()));
    const VioapicEntry& entry = ioapic->entries[n];
    return (index & 1u) == 0 ? entry.low : entry.high;
}

void vioapicWriteRegister(Vioapic* ioapic, u32 index, u32 value) {
    if (index == kVioapicIndexId) {
        ioapic->id = value & (0xFFu << 24);
        return;
    }
    // Writes to the version and arbitration registers fall out here and change nothing.
    if (index < kVioapicIndexFirstEntry || index > kVioapicIndexLastEntry) return;
    const u32 n = (index - kVioapicIndexFirstEntry) / 2;
    if (n >= ioapic->entryCount) return;
    if ((index & 1u) == 0) {
        writeEntryLow(ioapic, n, value);
    } else {
        writeEntryHigh(ioapic, n, value);
    }
}

bool Vioapic::read(u32 addressLow, u32, u32 size, void* value) {
    const u32 offset = addressLow - mmioBase;
    u32 result = 0;
    if (offset == kVioapicRegSelect) {
        result = ioregsel;
    } else if (offset == kVioapicRegWindow) {
        result = vioapicReadRegister(this, ioregsel);
    } else {
        // Any other offset leaves the caller's buffer as it was.
        return true;
    }
    // Copies at most the four bytes of result; a wider access keeps the rest of its buffer
    // unchanged.
    __builtin_memcpy(value, &result, size < 4 ? size : 4);
    return true;
}

bool Vioapic::write(u32 addressLow, u32, u32 size, void* value) {
    const u32 offset = addressLow - mmioBase;
    u32 written = 0;
    // A narrow write is zero-extended, so a one-byte write of 0x10 to the select register selects
    // index 0x10 whatever was selected before.
    __builtin_memcpy(&written, value, size < 4 ? size : 4);
    if (offset == kVioapicRegSelect) {
        ioregsel = written;
    } else if (offset == kVioapicRegWindow) {
        vioapicWriteRegister(this, ioregsel, written);
    }
    return true;
}

u32 vioapicAssertPin(Vioapic* ioapic, u8 cpu, u32 gsi) {
    // The lower bound is tested first, so that the subtraction cannot wrap.
    if (gsi < ioapic->gsiBase || gsi - ioapic->gsiBase >= ioapic->entryCount) return 0;
    const u32 n = gsi - ioapic->gsiBase;
    PinLock lock(ioapic, n, cpu);
    VioapicEntry& entry = ioapic->entries[n];
    // An assertion of a masked pin is not remembered in the entry.
    if (isMasked(entry)) return 0;
    entry.low |= kVioapicDeliveryStatus;
    if ((entry.low & kVioapicLevel) != 0) {
        // The previous message of this level pin has had no EOI yet, so this assertion is dropped.
        // When that EOI comes, virqEndOfInterrupt checks whether the line still asserts and raises
        // it again.
        if ((entry.low & kVioapicRemoteIrr) != 0) {
            entry.low &= ~kVioapicDeliveryStatus;
            return 0;
        }
        // Set before the message leaves, so that an EOI arriving at once on another CPU finds the
        // bit to clear.
        entry.low |= kVioapicRemoteIrr;
    }
    const VioapicEntry message = entry;
    entry.low &= ~kVioapicDeliveryStatus;
    lock.release();

    // The guest CPU of the asserting host CPU sends the message. Without one
    // the OS cannot take interrupts here: it is stopped, not the host.
    VdevCpu* self = ioapic->machine != nullptr ? vdevCpuOfHost(ioapic->machine, cpu) : nullptr;
    if (self == nullptr || self->lapic == nullptr) {
        if (ioapic->machine != nullptr) vdevStopOs(ioapic->machine);
        return 0;
    }
    const u32 mode = (message.low & kVioapicDeliveryMask) >> kVioapicDeliveryShift;
    switch (mode) {
    case kVirqDeliveryFixed:
    case kVirqDeliveryLowest:
    case kVirqDeliveryNmi:
        vlapicDeliverMessage(self->lapic, destinationOf(message), isLogical(message), mode, message.low);
        break;
    // ExtINT ignores the entry's destination and vector and goes to the asserting CPU's own local
    // APIC.
    case kVirqDeliveryExtInt: vlapicDeliverLocal(self->lapic, kVirqDeliveryExtInt, 0); break;
    default: break;
    }
    return 1;
}

// Goes through all pins, since several may share one vector. Edge assertions do not set remote
// IRR, so pins without it are skipped.
void vioapicEoi(Vioapic* ioapic, u8 cpu, u8 vector) {
    for (u32 n = 0; n < ioapic->entryCount; ++n) {
        PinLock lock(ioapic, n, cpu);
        VioapicEntry& entry = ioapic->entries[n];
        if ((entry.low & kVioapicRemoteIrr) == 0 || (entry.low & kVioapicVectorMask) != vector) continue;
        entry.low &= ~kVioapicRemoteIrr;
        const VioapicEntry snapshot = entry;
        // Remote IRR must be clear and the lock free before the router call: if the line still
        // asserts, virqEndOfInterrupt comes back through vioapicAssertPin to this same pin.
        lock.release();
        if (isMasked(snapshot) || ioapic->router == nullptr) continue;
        virqEndOfInterrupt(ioapic->router, cpu, ioapic->gsiBase + n, ioapic, resolve(ioapic, cpu, snapshot));
    }
}
