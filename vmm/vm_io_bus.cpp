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

IoHandlerRecord* recordOf(ListNode* node) { return static_cast<IoHandlerNode*>(node)->record; }

// The record covering the port, or null. Bus lock held.
IoHandlerRecord* coveringRecord(VmIoBus* bus, u32 port) {
    for (ListNode* node = bus->handlers.first(); node != bus->handlers.end(); node = node->next) {
        IoHandlerRecord* record = recordOf(node);
        if (record->desc.first <= port && port <= record->desc.last) return record;
    }
    return nullptr;
}

// Ports of [first, last] inside some record (records never overlap). Bus
// lock held.
u32 coveredCount(VmIoBus* bus, u32 first, u32 last) {
    u32 count = 0;
    for (ListNode* node = bus->handlers.first(); node != bus->handlers.end(); node = node->next) {
        const IoTrapDesc& d = recordOf(node)->desc;
        const u32 lo = d.first > first ? d.first : first;
        const u32 hi = d.last < last ? d.last : last;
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
    while (!bus->handlers.empty()) {
        ListNode* node = bus->handlers.first();
        bus->handlers.unlink(node);
        IoHandlerNode* link = static_cast<IoHandlerNode*>(node);
        delete link->record;
        delete link;
    }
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

// Gnome sort of the records over the nodes, most hits first; equal counts
// keep their order. Bus lock held.
void resort(VmIoBus* bus) {
    ListNode* a = bus->handlers.first();
    if (a == bus->handlers.end()) return;
    ListNode* b = a->next;
    while (b != bus->handlers.end()) {
        IoHandlerNode* na = static_cast<IoHandlerNode*>(a);
        IoHandlerNode* nb = static_cast<IoHandlerNode*>(b);
        if (na->record->desc.hits < nb->record->desc.hits) {
            IoHandlerRecord* swap = na->record;
            na->record = nb->record;
            nb->record = swap;
            if (a != bus->handlers.first()) {
                b = a;
                a = a->previous;
                continue;
            }
        }
        a = b;
        b = b->next;
    }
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

VmIoBus::~VmIoBus() { resetBus(this); }

void vioBusInitFor(VmIoBus* bus, void* vm, u8 osKey, bool helperMachine, u8* hardwareBitmap) {
    bus->vm = vm;
    bus->helperMachine = helperMachine ? 1 : 0;
    bus->hardwareBitmap[0] = hardwareBitmap;
    bus->hardwareBitmap[1] = hardwareBitmap != nullptr ? hardwareBitmap + kVioBitmapHalf : nullptr;
    bus->accessCount = 0;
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

bool vioAddHandler(VmIoBus* bus, const IoTrapDesc* desc) {
    if (desc->first > desc->last) return false;
    // Allocated before the lock so that nothing waits on the heap while the
    // bus is held.
    IoHandlerRecord* record = new IoHandlerRecord;
    IoHandlerNode* node = new IoHandlerNode;
    if (record == nullptr || node == nullptr) {
        delete record;
        delete node;
        return false;
    }
    record->desc = *desc;
    node->record = record;
    LockGuard guard(&bus->lock);
    // Runtime registrations (guests moving BARs) race each other: the overlap
    // test and the append are one hold.
    if (coveredCount(bus, desc->first, desc->last) != 0) {
        guard.release();
        delete record;
        delete node;
        return false;
    }
    bus->handlers.append(node);
    for (u32 port = desc->first; port <= desc->last; ++port) setHardwareBit(bus, port, true);
    notifyListeners(bus);
    return true;
}

namespace {

// Unlinks one node, restores its ports and drops the list's hold on the
// record. Bus lock held; the caller frees the node after the release, and
// the record with it unless a dispatch still holds it (that dispatch frees
// it when its call ends).
void unlinkRecord(VmIoBus* bus, ListNode* node) {
    IoHandlerNode* link = static_cast<IoHandlerNode*>(node);
    const IoTrapDesc& d = link->record->desc;
    bus->handlers.unlink(node);
    for (u32 port = d.first; port <= d.last; ++port) setHardwareBit(bus, port, bitOf(bus->configuredBitmap, port));
    notifyListeners(bus);
    if (--link->record->holders != 0) link->record = nullptr;
}

void freeNode(ListNode* node) {
    IoHandlerNode* link = static_cast<IoHandlerNode*>(node);
    delete link->record;
    delete link;
}

}  // namespace

bool vioRemoveHandlers(VmIoBus* bus, const void* owner) {
    CountedList removed;
    {
        LockGuard guard(&bus->lock);
        ListNode* node = bus->handlers.first();
        while (node != bus->handlers.end()) {
            ListNode* next = node->next;
            if (recordOf(node)->desc.owner == owner) {
                unlinkRecord(bus, node);
                removed.append(node);
            }
            node = next;
        }
    }
    while (!removed.empty()) {
        ListNode* node = removed.first();
        removed.unlink(node);
        freeNode(node);
    }
    return true;
}

bool vioRemoveHandlerRange(VmIoBus* bus, u16 first, u16 last) {
    ListNode* found = nullptr;
    {
        LockGuard guard(&bus->lock);
        for (ListNode* node = bus->handlers.first(); node != bus->handlers.end(); node = node->next) {
            const IoTrapDesc& d = recordOf(node)->desc;
            if (d.first == first && d.last == last) {
                found = node;
                break;
            }
        }
        if (found == nullptr) return false;
        unlinkRecord(bus, found);
    }
    freeNode(found);
    return true;
}

void vioDispatch(VmIoBus* bus, IoAccess* access) {
    access->bus = bus;
    // Taken and released by hand: no bus lock is held while a handler runs.
    const u32 token = lockOwnerToken(access);
    guardLockAcquire(&bus->lock, token);
    const u32 last = access->port + access->size - 1u;
    for (ListNode* node = bus->handlers.first(); node != bus->handlers.end(); node = node->next) {
        IoHandlerRecord* record = recordOf(node);
        if (record->desc.first > access->port || last > record->desc.last) continue;
        access->owner = record->desc.owner;
        ++record->desc.hits;
        const bool orphaned = callHandler(bus, token, record, access);
        ++bus->accessCount;
        if (bus->accessCount % kVioResortInterval == 0) resort(bus);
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
