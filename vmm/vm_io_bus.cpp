#include "vmm/vm_io_bus.h"

#include "kernel/hw.h"
#include "kernel/kit/lock_guard.h"
#include "kernel/klib/klib.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "resources/io_ranges.h"

namespace {

bool bitOf(const u8* bitmap, u32 port) { return ((bitmap[port >> 3] >> (port & 7)) & 1u) != 0; }

void setBit(u8* bitmap, u32 port, bool on) {
    const u8 mask = static_cast<u8>(1u << (port & 7));
    bitmap[port >> 3] = static_cast<u8>(on ? (bitmap[port >> 3] | mask) : (bitmap[port >> 3] & ~mask));
}

void setHardwareBit(VmIoBus* bus, u32 port, bool trapped) {
    u8* half = bus->hardwareBitmap[port < 0x8000 ? 0 : 1];
    if (half == nullptr) return;
    setBit(half, port & 0x7FFF, trapped);
}

// The index of the slot with the highest first port not above port, or
// slotCount when every slot starts above it. Bus lock held.
u32 floorSlot(const VmIoBus* bus, u32 port) {
    u32 low = 0;
    u32 high = bus->slotCount;
    while (low < high) {
        const u32 middle = (low + high) / 2;
        if (bus->slots[middle].first <= port) low = middle + 1;
        else high = middle;
    }
    return low == 0 ? bus->slotCount : low - 1;
}

// The record covering the port, or null. Bus lock held.
IoHandlerRecord* coveringRecord(const VmIoBus* bus, u32 port) {
    const u32 at = floorSlot(bus, port);
    if (at == bus->slotCount || bus->slots[at].last < port) return nullptr;
    return bus->slots[at].record;
}

// Ports of [first, last] inside some record (records never overlap). Bus
// lock held.
u32 coveredCount(const VmIoBus* bus, u32 first, u32 last) {
    u32 at = floorSlot(bus, first);
    if (at == bus->slotCount) at = 0;
    u32 count = 0;
    for (; at < bus->slotCount && bus->slots[at].first <= last; ++at) {
        const IoHandlerSlot& slot = bus->slots[at];
        const u32 lo = slot.first > first ? slot.first : first;
        const u32 hi = slot.last < last ? slot.last : last;
        if (lo <= hi) count += hi - lo + 1;
    }
    return count;
}

void notifyListeners(VmIoBus* bus) {
    bus->bitmapGeneration = bus->bitmapGeneration + 1;
    bus->listeners.fire(bus);
}

// The hardware bitmap back to the configuration and every record freed:
// the bus is being built or goes, so no CPU dispatches through it.
void resetBus(VmIoBus* bus) {
    LockGuard guard(&bus->lock);
    for (u32 h = 0; h < 2; ++h) {
        if (bus->hardwareBitmap[h] != nullptr) {
            memcpy(bus->hardwareBitmap[h], bus->configuredBitmap + h * kVioBitmapHalf, kVioBitmapHalf);
        }
    }
    bus->bitmapGeneration = bus->bitmapGeneration + 1;
    for (u32 n = 0; n < bus->slotCount; ++n) delete bus->slots[n].record;
    bus->slotCount = 0;
}

void markRange(VmIoBus* bus, u32 first, u32 last, bool trapped) {
    for (u32 port = first; port <= last; ++port) {
        setBit(bus->configuredBitmap, port, trapped);
        if (coveringRecord(bus, port) == nullptr) setHardwareBit(bus, port, trapped);
    }
    notifyListeners(bus);
}

void realPortAccess(IoAccess* access) {
    const u16 port = static_cast<u16>(access->port);
    if (access->isRead != 0) {
        switch (access->size) {
        case 1: access->value = hwIn8(port); break;
        case 2: access->value = hwIn16(port); break;
        case 4: access->value = hwIn32(port); break;
        default: break;
        }
        return;
    }
    switch (access->size) {
    case 1: hwOut8(port, static_cast<u8>(access->value)); break;
    case 2: hwOut16(port, static_cast<u16>(access->value)); break;
    case 4: hwOut32(port, access->value); break;
    default: break;
    }
}

void unclaimedAccess(IoAccess* access) {
    if (access->isRead != 0) access->value = 0xFFFFFFFFu;
}

// An access no handler covers: the real port only when every port of it is
// passed through in the configuration. Bus lock held.
void uncoveredAccess(VmIoBus* bus, IoAccess* access) {
    const u32 last = access->port + access->size - 1;
    if (last >= kVioPorts) {
        unclaimedAccess(access);
        return;
    }
    for (u32 port = access->port; port <= last; ++port) {
        if (bitOf(bus->configuredBitmap, port)) {
            unclaimedAccess(access);
            return;
        }
    }
    realPortAccess(access);
}

// One call through the record with the bus lock let go for it; the hold
// taken under the lock keeps a record removed meanwhile alive. Bus lock held
// on entry and on return; true when the caller is to free the record after
// its release (the record was removed and this call was its last holder).
bool callHandler(VmIoBus* bus, u32 token, IoHandlerRecord* record, IoAccess* access) {
    ++record->holders;
    guardLockRelease(&bus->lock);
    record->desc.handler.invoker(&record->desc.handler, access);
    guardLockAcquire(&bus->lock, token);
    return --record->holders == 0;
}

}  // namespace

void vioNoopTarget(const PortHandler*, IoAccess*) {}

VmIoBus::~VmIoBus() {
    resetBus(this);
    delete[] slots;
}

void vioBusInitFor(VmIoBus* bus, void* vm, u8 osKey, bool helperMachine, u8* hardwareBitmap) {
    bus->vm = vm;
    bus->helperMachine = helperMachine ? 1 : 0;
    bus->hardwareBitmap[0] = hardwareBitmap;
    bus->hardwareBitmap[1] = hardwareBitmap != nullptr ? hardwareBitmap + kVioBitmapHalf : nullptr;
    memset(bus->configuredBitmap, helperMachine ? 0x00 : 0xFF, sizeof bus->configuredBitmap);
    for (u32 n = 0; n < ioRangeGetCount(); ++n) {
        const IoRange* range = ioRangeGet(n);
        if (range == nullptr || range->length == 0) continue;
        const u32 first = range->first;
        u32 last = first + range->length - 1u;
        if (last >= kVioPorts) last = kVioPorts - 1;
        const bool ours = range->owner == osKey || range->owner == kIoOwnerShared;
        if (ours && !helperMachine) {
            for (u32 port = first; port <= last; ++port) setBit(bus->configuredBitmap, port, false);
        } else if (!ours && helperMachine) {
            for (u32 port = first; port <= last; ++port) setBit(bus->configuredBitmap, port, true);
        }
    }
    resetBus(bus);
}

void vioBusInit(VmIoBus* bus, void* vm, const OsRecord* os) {
    const OsModeRecord* mode = os->modeRecord;
    const bool helper = mode != nullptr && (mode->guestKind & kGuestKindHelperMachine) != 0;
    u8* bitmap = mode != nullptr ? static_cast<u8*>(mode->ioBitmapMapping) : nullptr;
    vioBusInitFor(bus, vm, os->bootCpu, helper, bitmap);
}

namespace {

// The record into its place by first port. Bus lock held; a free slot.
void insertSlot(VmIoBus* bus, IoHandlerRecord* record) {
    const u32 at = floorSlot(bus, record->desc.first);
    const u32 place = at == bus->slotCount ? 0 : at + 1;
    for (u32 n = bus->slotCount; n > place; --n) bus->slots[n] = bus->slots[n - 1];
    bus->slots[place] = IoHandlerSlot{record->desc.first, record->desc.last, record};
    ++bus->slotCount;
}

// A table of wanted slots in place of a smaller one. The guard's hold is let
// go for the allocation (nothing waits on the heap while the bus is held);
// the lock is free on return. False when the heap refused.
bool growSlots(VmIoBus* bus, LockGuard* guard, u32 wanted) {
    guard->release();
    IoHandlerSlot* grown = new IoHandlerSlot[wanted];
    if (grown == nullptr) return false;
    IoHandlerSlot* old = nullptr;
    {
        LockGuard again(&bus->lock);
        if (bus->slotCapacity < wanted) {
            for (u32 n = 0; n < bus->slotCount; ++n) grown[n] = bus->slots[n];
            old = bus->slots;
            bus->slots = grown;
            bus->slotCapacity = wanted;
            grown = nullptr;
        }
    }
    // Readers of the table hold the lock, so the old one is free already.
    delete[] grown;
    delete[] old;
    return true;
}

}  // namespace

bool vioAddHandler(VmIoBus* bus, const IoTrapDesc* desc) {
    if (desc->first > desc->last) return false;
    // Allocated before the lock so that nothing waits on the heap while the
    // bus is held.
    IoHandlerRecord* record = new IoHandlerRecord;
    if (record == nullptr) return false;
    record->desc = *desc;
    for (u32 tries = 0; tries <= kVioGrowTries; ++tries) {
        LockGuard guard(&bus->lock);
        // Runtime registrations (guests moving BARs) race each other: the
        // overlap test and the insertion are one hold.
        if (coveredCount(bus, desc->first, desc->last) != 0) break;
        if (bus->slotCount < bus->slotCapacity) {
            insertSlot(bus, record);
            for (u32 port = desc->first; port <= desc->last; ++port) setHardwareBit(bus, port, desc->direct == 0);
            notifyListeners(bus);
            return true;
        }
        if (tries == kVioGrowTries) break;
        const u32 wanted = bus->slotCapacity == 0 ? kVioFirstSlots : 2 * bus->slotCapacity;
        if (!growSlots(bus, &guard, wanted)) break;
    }
    delete record;
    return false;
}

namespace {

// Takes the slot out, restores its ports and drops the table's hold on the
// record, which joins removed when that was its last hold (else a dispatch
// still in its call frees it when the call ends). Bus lock held; the caller
// frees removed after the release.
void removeSlot(VmIoBus* bus, u32 at, IoHandlerRecord** removed) {
    IoHandlerRecord* record = bus->slots[at].record;
    for (u32 n = at + 1; n < bus->slotCount; ++n) bus->slots[n - 1] = bus->slots[n];
    --bus->slotCount;
    const IoTrapDesc& d = record->desc;
    for (u32 port = d.first; port <= d.last; ++port) setHardwareBit(bus, port, bitOf(bus->configuredBitmap, port));
    notifyListeners(bus);
    if (--record->holders != 0) return;
    record->nextRemoved = *removed;
    *removed = record;
}

void freeRemoved(IoHandlerRecord* removed) {
    while (removed != nullptr) {
        IoHandlerRecord* next = removed->nextRemoved;
        delete removed;
        removed = next;
    }
}

}  // namespace

bool vioRemoveHandlers(VmIoBus* bus, const void* owner) {
    IoHandlerRecord* removed = nullptr;
    {
        LockGuard guard(&bus->lock);
        u32 at = 0;
        while (at < bus->slotCount) {
            if (bus->slots[at].record->desc.owner == owner) removeSlot(bus, at, &removed);
            else ++at;
        }
    }
    freeRemoved(removed);
    return true;
}

bool vioRemoveHandlerRange(VmIoBus* bus, u16 first, u16 last) {
    IoHandlerRecord* removed = nullptr;
    {
        LockGuard guard(&bus->lock);
        const u32 at = floorSlot(bus, first);
        if (at == bus->slotCount || bus->slots[at].first != first || bus->slots[at].last != last) return false;
        removeSlot(bus, at, &removed);
    }
    freeRemoved(removed);
    return true;
}

void vioDispatch(VmIoBus* bus, IoAccess* access) {
    access->bus = bus;
    // Taken and released by hand: no bus lock is held while a handler runs.
    const u32 token = lockOwnerToken(access);
    guardLockAcquire(&bus->lock, token);
    const u32 last = access->port + access->size - 1u;
    const u32 at = floorSlot(bus, access->port);
    if (at != bus->slotCount && last <= bus->slots[at].last) {
        IoHandlerRecord* record = bus->slots[at].record;
        access->owner = record->desc.owner;
        const bool orphaned = callHandler(bus, token, record, access);
        guardLockRelease(&bus->lock);
        if (orphaned) delete record;
        return;
    }
    const u32 lastInBus = last < kVioPorts ? last : kVioPorts - 1;
    if (access->port >= kVioPorts || coveredCount(bus, access->port, lastInBus) == 0) {
        uncoveredAccess(bus, access);
        guardLockRelease(&bus->lock);
        return;
    }
    // Partly covered: byte by byte in port order, each byte by its own rule.
    const u32 written = access->value;
    u32 merged = access->value;
    for (u32 i = 0; i < access->size; ++i) {
        IoAccess byte{};
        byte.port = access->port + i;
        byte.size = 1;
        byte.isRead = access->isRead;
        byte.value = (written >> (8 * i)) & 0xFFu;
        byte.bus = bus;
        IoHandlerRecord* record = byte.port < kVioPorts ? coveringRecord(bus, byte.port) : nullptr;
        if (record != nullptr) {
            byte.owner = record->desc.owner;
            access->owner = record->desc.owner;
            if (callHandler(bus, token, record, &byte)) {
                guardLockRelease(&bus->lock);
                delete record;
                guardLockAcquire(&bus->lock, token);
            }
        } else {
            uncoveredAccess(bus, &byte);
        }
        if (access->isRead != 0) {
            const u32 shift = 8 * i;
            merged = (merged & ~(0xFFu << shift)) | ((byte.value & 0xFFu) << shift);
        }
    }
    if (access->isRead != 0) access->value = merged;
    guardLockRelease(&bus->lock);
}

u32 vioAddrRangeFree(VmIoBus* bus, u16 first, u16 last) {
    if (first > last) return 0;
    LockGuard guard(&bus->lock);
    return coveredCount(bus, first, last);
}

bool vioPortTrapped(VmIoBus* bus, u16 port) {
    LockGuard guard(&bus->lock);
    return coveringRecord(bus, port) != nullptr;
}

void vioSetPassThrough(VmIoBus* bus, u16 first, u16 last, bool passThrough) {
    if (first > last) return;
    LockGuard guard(&bus->lock);
    markRange(bus, first, last, !passThrough);
}

s32 vioFindFreeWindow(VmIoBus* bus, u32 size, u32 alignment, u32 limit) {
    if (size < 1 || size > 0xFFFF || alignment < 1 || alignment > 0xFFFF) return -1;
    if (limit < size || limit > kVioPorts) return -1;
    const u32 mask = ~(alignment - 1u);
    LockGuard guard(&bus->lock);
    u32 base = (limit - size) & mask;
    for (;;) {
        bool free = true;
        for (u32 port = base; port < base + size && free; ++port) {
            free = bitOf(bus->configuredBitmap, port) && coveringRecord(bus, port) == nullptr;
        }
        if (free) return static_cast<s32>(base);
        if (base == 0) return -1;
        base = base >= size ? (base - size) & mask : 0;
    }
}

bool vioConfiguredPassThrough(const VmIoBus* bus, u16 port) { return !bitOf(bus->configuredBitmap, port); }

bool vioHardwareTrapped(const VmIoBus* bus, u16 port) {
    const u8* half = bus->hardwareBitmap[port < 0x8000 ? 0 : 1];
    return half != nullptr && bitOf(half, port & 0x7FFFu);
}
