// Command and transfer ring translation for the shared xHCI controller. A
// guest builds its command ring, contexts and transfer rings in its own
// memory; the real controller sees only host rings. Every guest TRB is read
// through the OS's guest-memory view, its addresses translated and checked,
// and copied into a host ring of the hypervisor, with a table that says
// which guest TRB each host slot came from. Runs on the service CPU.
#pragma once

#include "kernel/types.h"
#include "usb/xhci_share.h"

struct GuestMemory;

// ---- TRB fields ---------------------------------------------------------------------------
constexpr u32 kXhciTrbNormal = 1;
constexpr u32 kXhciTrbDataStage = 3;
constexpr u32 kXhciTrbIsoch = 5;
constexpr u32 kXhciTrbEventData = 7;
constexpr u32 kXhciTrbEnableSlot = 9;
constexpr u32 kXhciTrbAddressDevice = 11;
constexpr u32 kXhciTrbConfigureEndpoint = 12;
constexpr u32 kXhciTrbEvaluateContext = 13;
constexpr u32 kXhciTrbResetEndpoint = 14;
constexpr u32 kXhciTrbStopEndpoint = 15;
constexpr u32 kXhciTrbSetDequeue = 16;
constexpr u32 kXhciTrbResetDevice = 17;
constexpr u32 kXhciTrbGetPortBandwidth = 21;
constexpr u32 kXhciTrbChain = 1u << 4;
constexpr u32 kXhciTrbImmediate = 1u << 6;
constexpr u32 kXhciTrbDeconfigure = 1u << 9;
constexpr u32 kXhciTrbSlotMask = 0xFF;
constexpr u32 kXhciTrbEndpointShift = 16;
constexpr u32 kXhciTrbEndpointMask = 0x1F;
constexpr u32 kXhciTrbLengthMask = 0x1FFFF;
constexpr u64 kXhciRingPointerMask = ~0xFull;
constexpr u64 kXhciDequeueCycle = 1;
constexpr u64 kXhciCrcrPointerMask = ~0x3Full;

// ---- Host transfer rings -------------------------------------------------------------------
constexpr u32 kXhciTransferRingTrbs = 4096;  // the last is the Link TRB
constexpr u32 kXhciTransferLinkSlot = kXhciTransferRingTrbs - 1;
constexpr u32 kXhciTransferRingBytes = kXhciTransferRingTrbs * 16;
// Link TRBs followed one after another before a guest ring counts as a loop.
constexpr u32 kXhciMaxChainedLinks = 16;
// Guest TRBs looked at per doorbell.
constexpr u32 kXhciTransferWalkLimit = 2 * kXhciTransferRingTrbs;
constexpr u32 kXhciCommandWalkLimit = 256;
constexpr u32 kXhciInputContextBytes = 4096;
constexpr u32 kXhciContextEntries = 33;  // input control, slot, 31 endpoints

// Which guest TRB a host ring slot stands for.
struct XhciTranslation {
    u64 guestTrb;
    u64 eventData;
} __attribute__((packed));
static_assert(sizeof(XhciTranslation) == 16, "a translation entry is 16 bytes");

struct XhciEndpointRecord {
    u64 hostRing;  // physical: first half of the pool entry
    u32 hostEnqueue;
    u32 hostDequeue;  // the slot after the last TRB the controller reported done
    u8 hostCycle;
    u64 guestRing;
    u32 guestIndex;
    u8 guestCycle;
    u64 table;  // physical: second half of the pool entry
    XhciPoolEntry* pool;
};

struct XhciSlotRecord {
    u64 inputCopy;  // a page of the hypervisor: the controller reads it
    // A command reading the copy is in the host ring: the next one waits,
    // or the copy would change under the controller.
    u8 inputInFlight;
    XhciEndpointRecord endpoints[kXhciMaxDcis];
    u32 outputDigest;
};

// ---- The seams -----------------------------------------------------------------------------
// The guest's memory: the host address of the whole range [guest, guest +
// size), which must be one host-contiguous piece of the OS's own memory.
struct XhciGuestAccess {
    const void* context;
    bool (*translate)(const void* context, u64 guest, u64 size, u64* host);
};
// The access through the checked guest-memory layer.
XhciGuestAccess xhciGuestAccessOf(const GuestMemory* memory);

// The ring state of one OS's virtual controller.
struct XhciGuestRings {
    u32 os;
    XhciGuestAccess memory;
    // The root port is the OS's ([/XHCI/n] assignment); null refuses all.
    bool (*portAssigned)(u32 os, u32 rootPort);
    // A guest broke a rule of the controller: that OS stops.
    void (*stopOs)(u32 os);
    u64 commandRing;  // CRCR & ~0x3F as the guest wrote it
    u32 commandIndex;
    u8 commandCycle;
    u8 stopped;
};

// ---- Interfaces ---------------------------------------------------------------------------
// The host address of a guest range: a ≠ 0, n ≠ 0, below 2^48, no wrap,
// inside the OS's memory. False otherwise.
bool xhciGuestToHost(const XhciGuestRings* state, u64 guest, u64 size, u64* host);

// Slot owners: set when the host completes a guest's Enable Slot, cleared
// by its Disable Slot.
void xhciAddSlotOwner(u32 slot, u32 os);
void xhciRemoveSlotOwner(u32 slot);
// The OS owning a slot; all ones when none.
u32 xhciFindSlotOwner(u32 slot);
bool xhciSlotOwnedBy(const XhciGuestRings* state, u32 slot);
XhciSlotRecord* xhciSlotRecord(const XhciController* controller, u32 slot);

// A guest doorbell on the service CPU: index 0 walks the command ring,
// otherwise the transfer ring of (slot, DCI) is copied and the host doorbell
// rung. A slot or target out of bounds stops the OS.
void xhciRingsDoorbell(XhciGuestRings* state, XhciController* controller, u32 index, u32 target, u32 cpu);
void xhciProcessCommandRing(XhciGuestRings* state, XhciController* controller, u32 cpu);
// True when the (rewritten) command goes to the host command ring.
bool xhciTranslateCommand(XhciGuestRings* state, XhciController* controller, XhciTrb* trb, u32 cpu);
bool xhciTranslateBuffer(const XhciGuestRings* state, XhciTrb* trb);
// The guest TRB behind a host transfer TRB the controller reported, and the
// guest's Event Data; moves the host dequeue on so the slots are reused.
bool xhciGuestTrbOf(XhciController* controller, u32 slot, u32 dci, u64 hostTrb, XhciTranslation* out);
// What ring translation learns from a host event: a guest's completed
// Enable or Disable Slot gives or takes the slot, a completed context
// command frees the input copy, and the guest's paused command ring goes on;
// a Transfer Event frees its host ring slots. Turning the event into the
// guest's is the event routing's.
constexpr u32 kXhciTrbTransferEvent = 32;
constexpr u32 kXhciCompletionShift = 24;
constexpr u32 kXhciCompletionSuccess = 1;
void xhciRingsHostEvent(XhciController* controller, const XhciTrb* event, const XhciCommandShadow* shadow, u32 cpu);
// Free host TRB slots of an endpoint ring.
u32 xhciTransferRingFree(const XhciEndpointRecord* endpoint);

// The virtual controller of an OS lends its ring state while the guest's
// controller runs. 0, or 1 when the table is full.
constexpr u32 kXhciRingStates = 16;
u32 xhciRingsAttach(u32 os, XhciGuestRings* state);
void xhciRingsDetach(u32 os);
// The shared controller's doorbell hook: the OS's attached ring state takes
// the doorbell; an OS without one has nothing to walk.
void xhciRingsServeDoorbell(XhciController* controller, u32 os, u32 index, u32 target, u32 cpu);

// Host tests: no owners, no slot records, no attached states.
void xhciRingsReset();
