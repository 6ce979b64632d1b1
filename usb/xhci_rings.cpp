// Command and transfer ring translation (see xhci_rings.h).
#include "usb/xhci_rings.h"

#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/guest_memory.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"

namespace {

// Keeps guest rings away from the controller by copying their TRBs into host-owned rings, with
// guest addresses replaced by host ones. A doorbell enters through xhciRingsServeDoorbell and
// walks either the command ring or one endpoint's transfer ring. Completion events return through
// xhciRingsHostEvent, which frees host slots, tracks which OS owns a device slot and resumes a
// paused command ring. The slot tables and attached states are shared without a lock, so all of
// this must stay on one CPU. xhciRingsReset has to run before first use.
constexpr u32 kNoOwner = 0xFFFFFFFFu;
constexpr u64 kGuestAddressLimit = 1ull << 48;
constexpr u64 kReserveHigh = 0xFFFFFFFFull;
constexpr u32 kPageOrder = 12;
constexpr u32 kTrbBytes = sizeof(XhciTrb);
constexpr u32 kSlotContextEntriesShift = 27;  // slot context dword 0 bits 27-31
constexpr u32 kSlotContextEntriesMask = 0x1F;
constexpr u32 kSlotContextDword1 = 4;
constexpr u32 kSlotRootPortShift = 16;  // slot context dword 1 bits 16-23
constexpr u32 kSlotRootPortMask = 0xFF;
constexpr u32 kEndpointDequeueOffset = 8;  // TR dequeue pointer in an endpoint context
constexpr u32 kInputAddFlagsOffset = 4;
constexpr u32 kCommandContextTriple = 3;  // input control, slot and EP0 contexts

// Indexed by the slot id itself, with entry 0 unused, while gSlotRecords uses slot id - 1. A free
// entry holds kNoOwner, not 0, because 0 would read as OS 0.
u32 gSlotOwner[kXhciSlotTable + 1];
XhciSlotRecord gSlotRecords[kXhciSlotTable];
// Only the service CPU serves doorbells; attaching happens before the
// guest's controller runs and detaching after its doorbells are refused.
XhciGuestRings* gStates[kXhciRingStates];

// Returns the place in the table instead of the state, so attach and detach can overwrite the
// entry.
XhciGuestRings** stateSlot(u32 os) {
    for (XhciGuestRings*& s : gStates)
        if (s != nullptr && s->os == os) return &s;
    return nullptr;
}

u32 contextBytes(const XhciController* c) { return c->context64 != 0 ? 64u : 32u; }
// A controller may offer more slots than the tables here can hold; the smaller number bounds every
// slot id taken from a guest.
u32 slotLimit(const XhciController* c) { return c->maxSlots < kXhciSlotTable ? c->maxSlots : kXhciSlotTable; }
u32 slotOf(const XhciTrb& trb) { return trb.control >> kXhciTrbSlotShift & kXhciTrbSlotMask; }
u32 endpointOf(const XhciTrb& trb) { return trb.control >> kXhciTrbEndpointShift & kXhciTrbEndpointMask; }

void stopGuest(XhciGuestRings* state) {
    // The flag is set before the callback runs, so a further violation neither logs nor calls it
    // again. The walking loops test the same flag and end.
    if (state->stopped != 0) return;
    state->stopped = 1;
    logPrint(0, "xHCI: guest (%u) broke the controller's rules; the OS stops\n", state->os);
    if (state->stopOs != nullptr) state->stopOs(state->os);
}

// One guest TRB; false when its place is not the OS's memory.
bool readGuestTrb(const XhciGuestRings* state, u64 guest, XhciTrb* trb) {
    u64 host = 0;
    // Translated anew for every TRB, because the guest chooses its ring address and can move it
    // with a Link TRB.
    if (!xhciGuestToHost(state, guest, kTrbBytes, &host)) return false;
    hwPhysRead(host, trb, kTrbBytes);
    return true;
}

u64 hostSlot(const XhciEndpointRecord& ep, u32 index) { return ep.hostRing + static_cast<u64>(index) * kTrbBytes; }

// Writes a host TRB with its cycle bit last: the controller never sees half of it.
void writeHostTrb(u64 at, const XhciTrb& trb) {
    // The first write carries the wrong cycle bit, so the controller still takes the slot as
    // empty. The second write changes only the control dword and hands over the finished TRB at
    // once.
    XhciTrb stale = trb;
    stale.control ^= kXhciTrbCycle;
    hwPhysWrite(at, &stale, kTrbBytes);
    hwPhysWrite32(at + offsetof(XhciTrb, control), trb.control);
}

// Each host slot has a table entry with the same index, which leads from a host TRB back to the
// guest TRB it came from.
void setTranslation(const XhciEndpointRecord& ep, u32 index, u64 guestTrb, u64 eventData) {
    const XhciTranslation entry{guestTrb, eventData};
    hwPhysWrite(ep.table + static_cast<u64>(index) * sizeof(XhciTranslation), &entry, sizeof(entry));
}

// The endpoint starts again at a guest ring pointer with an empty host ring.
void restartEndpoint(XhciEndpointRecord* ep, u64 guestPointer) {
    ep->guestRing = guestPointer & kXhciRingPointerMask;
    ep->guestCycle = static_cast<u8>(guestPointer & kXhciDequeueCycle);
    ep->guestIndex = 0;
    ep->hostEnqueue = 0;
    ep->hostDequeue = 0;
    ep->hostCycle = 1;
    hwPhysFill(ep->hostRing, 0, kXhciTransferRingBytes);
    setTranslation(*ep, 0, ep->guestRing, 0);
}

// Gives a slot its record on first use, together with a host page for the input context, and
// returns the same one afterwards. The slot id must already be in range. Null means that the page
// could not be reserved.
XhciSlotRecord* slotRecordFor(XhciController* c, u32 slot) {
    if (c->slotRecords[slot - 1] != nullptr) return static_cast<XhciSlotRecord*>(c->slotRecords[slot - 1]);
    u64 page = 0;
    if (memReserveRange(0, kReserveHigh, kXhciInputContextBytes, kPageOrder, kMemTypePrivate, kMemTopDown, &page) != 0)
        return nullptr;
    XhciSlotRecord* record = &gSlotRecords[slot - 1];
    memset(record, 0, sizeof(*record));
    record->inputCopy = page;
    // Set only when the page exists, so xhciSlotRecord never finds a record without an input copy
    // through this path.
    c->slotRecords[slot - 1] = record;
    return record;
}

// The guest's input context into the slot's copy; false when it is not the OS's.
bool copyInputContext(XhciGuestRings* state, XhciController* c, XhciSlotRecord* record, u64 guest) {
    // A context is 32 or 64 bytes, depending on the controller. The whole block must translate as
    // one contiguous range, or nothing is copied.
    const u32 size = contextBytes(c) * kXhciContextEntries;
    u64 host = 0;
    if (!xhciGuestToHost(state, guest, size, &host)) return false;
    u8 buffer[64 * kXhciContextEntries];
    hwPhysRead(host, buffer, size);
    // The port check and the ring set-up read this copy, not guest memory, so a later guest write
    // cannot change what has been checked.
    hwPhysWrite(record->inputCopy, buffer, size);
    return true;
}

// Host rings for the added endpoints; their dequeue pointers in the copy
// become the host rings'. False when the pool is empty.
bool setupEndpointRings(XhciController* c, XhciSlotRecord* record, u32 type, u32 cpu) {
    const u32 ctx = contextBytes(c);
    const u32 addFlags = hwPhysRead32(record->inputCopy + kInputAddFlagsOffset);
    const u32 entries = hwPhysRead32(record->inputCopy + ctx) >> kSlotContextEntriesShift & kSlotContextEntriesMask;
    // Address Device sets up only the default control endpoint, DCI 1. Configure Endpoint starts
    // at 2 and runs to the last valid context named in the slot context.
    const u32 first = type == kXhciTrbAddressDevice ? 1 : 2;
    const u32 last = type == kXhciTrbAddressDevice ? 1 : entries;
    for (u32 dci = first; dci <= last && dci <= kXhciMaxDcis; ++dci) {
        if ((addFlags & 1u << dci) == 0) continue;
        // The input control context comes first and the slot context second, so endpoint DCI n is
        // at index n + 1. With 32-byte contexts, DCI 1 has its dequeue pointer at 2 * 32 + 8 = 72;
        // with 64-byte ones at 136.
        const u64 at = record->inputCopy + static_cast<u64>(dci + 1) * ctx + kEndpointDequeueOffset;
        const u64 guestPointer = hwPhysRead64(at);
        if (guestPointer == 0) continue;
        XhciEndpointRecord& ep = record->endpoints[dci - 1];
        // An endpoint that already has a ring keeps it and is only restarted. If a later endpoint
        // gets no ring, those already allocated stay with the record for the next attempt.
        if (ep.pool == nullptr) {
            ep.pool = xhciAllocRing(cpu);
            if (ep.pool == nullptr) return false;
            ep.hostRing = ep.pool->physical;
            ep.table = ep.pool->physical + kXhciTransferRingBytes;
        }
        restartEndpoint(&ep, guestPointer);
        // The cycle bit must agree with the hostCycle of 1 that restartEndpoint has just set, or
        // the controller would wait for TRBs of the other cycle.
        hwPhysWrite64(at, ep.hostRing | kXhciDequeueCycle);
    }
    return true;
}

bool translateInput(XhciGuestRings* state, XhciController* c, XhciTrb* trb, u32 slot, u32 type, u32 cpu) {
    XhciSlotRecord* record = slotRecordFor(c, slot);
    if (record == nullptr || !copyInputContext(state, c, record, trb->parameter & kXhciRingPointerMask)) return false;
    if (type == kXhciTrbAddressDevice) {
        // Bits 16 to 23 hold the root port: 0x00050000 names port 5. Without this check a guest
        // could address a device on a port given to another OS; if no check function is set, the
        // command is refused.
        const u32 port = hwPhysRead32(record->inputCopy + contextBytes(c) + kSlotContextDword1) >> kSlotRootPortShift &
                         kSlotRootPortMask;
        if (state->portAssigned == nullptr || !state->portAssigned(state->os, port)) return false;
    }
    if (!setupEndpointRings(c, record, type, cpu)) return false;
    trb->parameter = record->inputCopy;
    return true;
}

// One guest transfer TRB into the host ring; false when the guest has
// produced nothing more (or its ring left its memory).
bool copyTransferTrb(XhciGuestRings* state, XhciEndpointRecord* ep, u32* links) {
    const u64 guest = ep->guestRing + static_cast<u64>(ep->guestIndex) * kTrbBytes;
    XhciTrb trb{};
    if (!readGuestTrb(state, guest, &trb)) return false;
    // A cycle bit that differs marks the end of what the guest has produced. The next host slot's
    // entry is then set to this guest address, where the guest's next TRB will appear.
    if ((trb.control & kXhciTrbCycle) != ep->guestCycle) {
        setTranslation(*ep, ep->hostEnqueue, guest, 0);
        return false;
    }
    if (xhciTrbType(trb.control) == kXhciTrbLink) {
        // Link TRBs take no host slot, so a ring whose links lead only to each other would never
        // fill the host ring. The count of links in a row ends such a walk.
        if (++*links > kXhciMaxChainedLinks) {
            stopGuest(state);
            return false;
        }
        // The target is taken as it stands; readGuestTrb checks it when the next TRB is fetched.
        ep->guestRing = trb.parameter & kXhciRingPointerMask;
        ep->guestIndex = 0;
        if ((trb.control & kXhciTrbToggleCycle) != 0) ep->guestCycle ^= 1;
        return true;
    }
    *links = 0;
    XhciTrb host = trb;
    host.control = (host.control & ~kXhciTrbCycle) | ep->hostCycle;
    if (!xhciTranslateBuffer(state, &host)) {
        ++ep->guestIndex;  // dropped: the host slot takes the next TRB
        return true;
    }
    u64 eventData = 0;
    if (xhciTrbType(trb.control) == kXhciTrbEventData) {
        eventData = trb.parameter;
        // The parameter of an Event Data TRB is the guest's own value and comes back in the event.
        // It is replaced by this slot's host address so that the event can be matched, and the
        // guest's value is kept in the table.
        host.parameter = hostSlot(*ep, ep->hostEnqueue);
    }
    setTranslation(*ep, ep->hostEnqueue, guest, eventData);
    writeHostTrb(hostSlot(*ep, ep->hostEnqueue), host);
    ++ep->hostEnqueue;
    ++ep->guestIndex;
    if (ep->hostEnqueue != kXhciTransferLinkSlot) {
        // The controller stops at the next slot until it is written.
        const u64 next = hostSlot(*ep, ep->hostEnqueue) + offsetof(XhciTrb, control);
        hwPhysWrite32(next, (hwPhysRead32(next) & ~kXhciTrbCycle) | (ep->hostCycle ^ 1u));
        return true;
    }
    // The last slot of the host ring always links back to the start. It takes the chain bit of the
    // TRB before it, so a transfer that crosses the wrap stays in one piece.
    const XhciTrb link{ep->hostRing, 0,
                       kXhciTrbLink << kXhciTrbTypeShift | kXhciTrbToggleCycle | (trb.control & kXhciTrbChain) |
                           ep->hostCycle};
    writeHostTrb(hostSlot(*ep, kXhciTransferLinkSlot), link);
    const u8 old = ep->hostCycle;
    ep->hostEnqueue = 0;
    ep->hostCycle ^= 1;
    // After the link the controller expects the toggled cycle. With an old cycle of 1 it now looks
    // for 0, so writing 1 into the first slot makes it stop there.
    const u64 first = ep->hostRing + offsetof(XhciTrb, control);
    hwPhysWrite32(first, (hwPhysRead32(first) & ~kXhciTrbCycle) | old);
    return true;
}

// Names the commands for which the controller reads the slot's input copy. Evaluate Context is not
// among them, because it is pointed at guest memory directly, and a deconfigure has no input
// context.
bool readsInputCopy(const XhciTrb& trb) {
    const u32 type = xhciTrbType(trb.control);
    return type == kXhciTrbAddressDevice ||
           (type == kXhciTrbConfigureEndpoint && (trb.control & kXhciTrbDeconfigure) == 0);
}

bool inputBusy(const XhciController* c, u32 slot) {
    // The slot id is still unchecked here. xhciSlotRecord returns null for one out of range, and
    // the command goes on to the real check in xhciTranslateCommand.
    const XhciSlotRecord* record = xhciSlotRecord(c, slot);
    return record != nullptr && record->inputInFlight != 0;
}

bool translateGuest(const void* context, u64 guest, u64 size, u64* host) {
    const GuestMemory* gm = static_cast<const GuestMemory*>(context);
    u64 run = 0;
    // The range must lie inside the guest's memory and also be contiguous on the host, since the
    // controller gets only one start address. A shorter run is refused.
    return gmContains(gm, guest, size) && gmTranslate(gm, guest, host, &run) && run >= size;
}

}  // namespace

// Keeps only the pointer, so the memory description must live as long as the access object.
XhciGuestAccess xhciGuestAccessOf(const GuestMemory* memory) { return XhciGuestAccess{memory, translateGuest}; }

bool xhciGuestToHost(const XhciGuestRings* state, u64 guest, u64 size, u64* host) {
    // The size is compared with the room left instead of adding it to the address, so the sum
    // cannot overflow: 16 bytes below the limit, a size of 16 passes and 17 fails.
    if (guest == 0 || size == 0 || guest >= kGuestAddressLimit || size > kGuestAddressLimit - guest) return false;
    if (state->memory.translate == nullptr) return false;
    return state->memory.translate(state->memory.context, guest, size, host);
}

void xhciAddSlotOwner(u32 slot, u32 os) {
    if (slot >= 1 && slot <= kXhciSlotTable) gSlotOwner[slot] = os;
}
u32 xhciFindSlotOwner(u32 slot) { return slot >= 1 && slot <= kXhciSlotTable ? gSlotOwner[slot] : kNoOwner; }
void xhciRemoveSlotOwner(u32 slot) {
    if (slot >= 1 && slot <= kXhciSlotTable) gSlotOwner[slot] = kNoOwner;
}
bool xhciSlotOwnedBy(const XhciGuestRings* state, u32 slot) {
    return slot >= 1 && slot <= kXhciSlotTable && gSlotOwner[slot] == state->os;
}
XhciSlotRecord* xhciSlotRecord(const XhciController* controller, u32 slot) {
    // A slot in range still gives null until its first Address Device or Configure Endpoint
    // command creates the record.
    if (slot < 1 || slot > kXhciSlotTable) return nullptr;
    return static_cast<XhciSlotRecord*>(controller->slotRecords[slot - 1]);
}

bool xhciTranslateBuffer(const XhciGuestRings* state, XhciTrb* trb) {
    const u32 type = xhciTrbType(trb->control);
    // These are the kinds whose parameter is handled as a data buffer address; others pass
    // unchanged. With the immediate flag the parameter holds the data itself and must not be
    // translated.
    if (type != kXhciTrbNormal && type != kXhciTrbDataStage && type != kXhciTrbIsoch) return true;
    if ((trb->control & kXhciTrbImmediate) != 0) return true;
    const u32 length = trb->status & kXhciTrbLengthMask;
    u64 host = 0;
    if (!xhciGuestToHost(state, trb->parameter, length, &host)) {
        logPrint(0, "xHCI: guest (%u) physical address (0x%llX:%u) is not accessible\n", state->os, trb->parameter,
                 length);
        return false;
    }
    trb->parameter = host;
    return true;
}

// True means that the TRB, rewritten where needed, is to be submitted; false means that the
// guest's command is skipped. A slot or endpoint id out of range stops the guest, while a valid
// slot of another owner is merely skipped.
bool xhciTranslateCommand(XhciGuestRings* state, XhciController* c, XhciTrb* trb, u32 cpu) {
    const u32 type = xhciTrbType(trb->control);
    const u32 slot = slotOf(*trb);
    switch (type) {
    case kXhciTrbEnableSlot:
    case kXhciTrbNoOp: return true;
    case kXhciTrbGetPortBandwidth: {
        const u64 size = (c->maxPortsMinus1 + 7) & ~7u;
        u64 host = 0;
        if (!xhciGuestToHost(state, trb->parameter & kXhciRingPointerMask, size, &host)) return false;
        trb->parameter = host;
        return true;
    }
    case kXhciTrbDisableSlot:
    case kXhciTrbAddressDevice:
    case kXhciTrbConfigureEndpoint:
    case kXhciTrbEvaluateContext:
    case kXhciTrbResetEndpoint:
    case kXhciTrbStopEndpoint:
    case kXhciTrbSetDequeue:
    case kXhciTrbResetDevice: break;
    default: return false;  // consumed without an event
    }
    // A slot id the controller cannot have is the guest's fault.
    if (slot < 1 || slot > slotLimit(c)) {
        stopGuest(state);
        return false;
    }
    const bool endpointCommand = type == kXhciTrbResetEndpoint || type == kXhciTrbStopEndpoint ||
                                 type == kXhciTrbSetDequeue;
    const u32 dci = endpointOf(*trb);
    // Must come before endpoints[dci - 1] is used below, where a DCI of 0 would index in front of
    // the array.
    if (endpointCommand && (dci < 1 || dci > kXhciMaxDcis)) {
        stopGuest(state);
        return false;
    }
    if (!xhciSlotOwnedBy(state, slot)) return false;
    switch (type) {
    case kXhciTrbAddressDevice:
        if ((trb->parameter & kXhciRingPointerMask) == 0) return false;
        return translateInput(state, c, trb, slot, type, cpu);
    case kXhciTrbConfigureEndpoint:
        if ((trb->control & kXhciTrbDeconfigure) != 0) return true;
        return translateInput(state, c, trb, slot, type, cpu);
    case kXhciTrbEvaluateContext: {
        u64 host = 0;
        // Only the input control, slot and EP0 contexts are covered: 96 bytes with small contexts,
        // 192 with large ones.
        const u64 size = static_cast<u64>(contextBytes(c)) * kCommandContextTriple;
        if (!xhciGuestToHost(state, trb->parameter & kXhciRingPointerMask, size, &host)) return false;
        trb->parameter = host;
        return true;
    }
    case kXhciTrbSetDequeue: {
        XhciSlotRecord* record = xhciSlotRecord(c, slot);
        if (record == nullptr || record->endpoints[dci - 1].pool == nullptr) return false;
        XhciEndpointRecord& ep = record->endpoints[dci - 1];
        // The guest's new position goes into the shadow state, while the controller is sent to the
        // start of the emptied host ring. An endpoint that has no host ring was refused above.
        restartEndpoint(&ep, trb->parameter);
        record->outputDigest = 0;
        trb->parameter = ep.hostRing | kXhciDequeueCycle;
        return true;
    }
    default: return true;
    }
}

void xhciProcessCommandRing(XhciGuestRings* state, XhciController* c, u32 cpu) {
    u32 links = 0;
    // The limit bounds the work of one call. The position is kept in the state, so a later
    // doorbell or completion goes on from there.
    for (u32 walked = 0; walked < kXhciCommandWalkLimit && state->stopped == 0; ++walked) {
        if (state->commandRing == 0) return;
        const u64 guest = state->commandRing + static_cast<u64>(state->commandIndex) * kTrbBytes;
        XhciTrb trb{};
        if (!readGuestTrb(state, guest, &trb)) return;
        if ((trb.control & kXhciTrbCycle) != state->commandCycle || xhciTrbType(trb.control) == 0) return;
        if (xhciTrbType(trb.control) == kXhciTrbLink) {
            if (++links > kXhciMaxChainedLinks) {
                stopGuest(state);
                return;
            }
            state->commandRing = trb.parameter & kXhciRingPointerMask;
            state->commandIndex = 0;
            if ((trb.control & kXhciTrbToggleCycle) != 0) state->commandCycle ^= 1;
            continue;
        }
        // Only links that follow each other directly are counted; a real command starts the count
        // again.
        links = 0;
        // The slot's input copy is still being read: wait for its completion.
        if (readsInputCopy(trb) && inputBusy(c, slotOf(trb))) return;
        XhciTrb copy = trb;
        // A refused command is still passed by the index step below, so it cannot block those
        // behind it. On the early return the index stays, and the same guest TRB is read and
        // translated again later.
        if (xhciTranslateCommand(state, c, &copy, cpu)) {
            // A full host ring pauses the guest's ring at this command.
            if (xhciSubmitCommand(c, copy, guest, state->os, cpu) != 0) return;
            // Held until the completion event, so the next Address Device or Configure Endpoint
            // command for this slot cannot overwrite the copy. The record exists because the
            // translation has just used it.
            if (readsInputCopy(trb)) xhciSlotRecord(c, slotOf(trb))->inputInFlight = 1;
        }
        ++state->commandIndex;
    }
}

u32 xhciTransferRingFree(const XhciEndpointRecord* ep) {
    // Counts around the ring, leaving out the link slot. Let N be the link slot's index: with
    // enqueue at 2 and dequeue at N - 3, five TRBs are in flight and N - 6 slots are free.
    const u32 inFlight = (ep->hostEnqueue + kXhciTransferLinkSlot - ep->hostDequeue) % kXhciTransferLinkSlot;
    // One slot stays empty: the controller's stop mark never lands on a TRB in flight.
    return kXhciTransferLinkSlot - 1 - inFlight;
}

void xhciRingsDoorbell(XhciGuestRings* state, XhciController* c, u32 index, u32 target, u32 cpu) {
    if (state == nullptr || c == nullptr || state->stopped != 0) return;
    // Doorbell 0 belongs to the command ring and accepts only target 0. Any other index is a slot
    // id, with the endpoint's DCI as target.
    if (index == 0) {
        if (target != 0) {
            stopGuest(state);
            return;
        }
        xhciProcessCommandRing(state, c, cpu);
        return;
    }
    if (index > slotLimit(c) || target < 1 || target > kXhciMaxDcis) {
        stopGuest(state);
        return;
    }
    XhciSlotRecord* record = xhciSlotRecord(c, index);
    if (!xhciSlotOwnedBy(state, index) || record == nullptr) return;
    XhciEndpointRecord* ep = &record->endpoints[target - 1];
    if (ep->pool == nullptr || ep->guestRing == 0) return;
    u32 links = 0;
    // Bounded twice: by the free host slots (copies) and by the guest TRBs
    // looked at (dropped ones take no host slot).
    for (u32 walked = 0; walked < kXhciTransferWalkLimit && state->stopped == 0; ++walked) {
        if (xhciTransferRingFree(ep) == 0 || !copyTransferTrb(state, ep, &links)) break;
    }
    // Rung only after the TRBs are in place, and also when none was copied. Each doorbell is 4
    // bytes wide: slot 3 is at offset 12.
    if (state->stopped == 0) xhciWrite32(c, c->doorbells + index * 4, target);
}

// Leads a host TRB address back to its table entry and frees the host slots up to and including
// it. The output is written only when the result is true.
bool xhciGuestTrbOf(XhciController* c, u32 slot, u32 dci, u64 hostTrb, XhciTranslation* out) {
    if (dci < 1 || dci > kXhciMaxDcis) return false;
    XhciSlotRecord* record = xhciSlotRecord(c, slot);
    if (record == nullptr) return false;
    XhciEndpointRecord& ep = record->endpoints[dci - 1];
    if (ep.pool == nullptr || hostTrb < ep.hostRing) return false;
    const u64 offset = hostTrb - ep.hostRing;
    // The address must fall exactly on a TRB, and the link slot does not count as one. An offset
    // of 0x30 is index 3.
    if (offset % kTrbBytes != 0 || offset / kTrbBytes >= kXhciTransferLinkSlot) return false;
    const u32 index = static_cast<u32>(offset / kTrbBytes);
    // Only a TRB in flight: a stale or invented pointer moves nothing.
    const u32 inFlight = (ep.hostEnqueue + kXhciTransferLinkSlot - ep.hostDequeue) % kXhciTransferLinkSlot;
    // With dequeue 1 and enqueue 5, index 3 is 2 places on and below the 4 in flight, so dequeue
    // moves to 4. Index 0 is nearly a whole ring away and is refused.
    if ((index + kXhciTransferLinkSlot - ep.hostDequeue) % kXhciTransferLinkSlot >= inFlight) return false;
    hwPhysRead(ep.table + static_cast<u64>(index) * sizeof(XhciTranslation), out, sizeof(*out));
    ep.hostDequeue = (index + 1) % kXhciTransferLinkSlot;
    return true;
}

void xhciRingsHostEvent(XhciController* c, const XhciTrb* event, const XhciCommandShadow* shadow, u32 cpu) {
    if (c == nullptr || event == nullptr) return;
    const u32 eventSlot = slotOf(*event);
    if (xhciTrbType(event->control) == kXhciTrbTransferEvent) {
        // An Event Data TRB carries its own host address: both kinds name a host TRB.
        XhciTranslation done{};
        // Called for its effect on hostDequeue, which makes room for more TRBs; the translation
        // itself is not used here.
        xhciGuestTrbOf(c, eventSlot, endpointOf(*event), event->parameter, &done);
        return;
    }
    if (xhciTrbType(event->control) != kXhciTrbCommandCompletion || shadow == nullptr) return;
    const u32 type = xhciTrbType(shadow->control);
    const u32 commandSlot = shadow->control >> kXhciTrbSlotShift & kXhciTrbSlotMask;
    const bool success = (event->status >> kXhciCompletionShift) == kXhciCompletionSuccess;
    // The tag is the OS number given when the command was submitted. The result is null if that OS
    // has been detached since.
    XhciGuestRings** owner = stateSlot(shadow->tag);
    // The slot id comes from the event, because the controller picks it. For Disable Slot below it
    // comes from the command.
    if (type == kXhciTrbEnableSlot && success && owner != nullptr && eventSlot <= slotLimit(c))
        xhciAddSlotOwner(eventSlot, shadow->tag);
    if (type == kXhciTrbDisableSlot && success && xhciFindSlotOwner(commandSlot) == shadow->tag)
        xhciRemoveSlotOwner(commandSlot);
    if (type == kXhciTrbAddressDevice || type == kXhciTrbConfigureEndpoint) {
        // Cleared on failure too, since the controller has finished reading the copy either way.
        if (XhciSlotRecord* record = xhciSlotRecord(c, commandSlot)) record->inputInFlight = 0;
    }
    // Resumes a ring that was paused by a busy input copy or a full host command ring. It must
    // follow the clearing above, or the waiting command would be held back again.
    if (owner != nullptr) xhciProcessCommandRing(*owner, c, cpu);
}

// Stores the pointer, not a copy, so the state must stay alive until detach. An OS already
// attached gets its state replaced; 1 means that the table is full.
u32 xhciRingsAttach(u32 os, XhciGuestRings* state) {
    state->os = os;
    if (XhciGuestRings** s = stateSlot(os)) {
        *s = state;
        return 0;
    }
    for (XhciGuestRings*& s : gStates) {
        if (s != nullptr) continue;
        s = state;
        return 0;
    }
    return 1;
}

void xhciRingsDetach(u32 os) {
    if (XhciGuestRings** s = stateSlot(os)) *s = nullptr;
}

void xhciRingsServeDoorbell(XhciController* controller, u32 os, u32 index, u32 target, u32 cpu) {
    XhciGuestRings** s = stateSlot(os);
    // A doorbell from an OS that is not attached is ignored.
    if (s != nullptr) xhciRingsDoorbell(*s, controller, index, target, cpu);
}

void xhciRingsReset() {
    for (XhciGuestRings*& s : gStates) s = nullptr;
    // Needs its own loop because the free mark is not 0; zeroed memory would make OS 0 the owner
    // of every slot.
    for (u32& owner : gSlotOwner) owner = kNoOwner;
    memset(gSlotRecords, 0, sizeof(gSlotRecords));
}
