// The shared xHCI controller: the one real controller, driven by the
// hypervisor alone. Its record, its memory (device context array,
// scratchpad, device contexts, command ring, event ring, the pool of transfer
// rings), its reset and start, the xHCI service CPU that alone touches the
// host rings (guest doorbells reach it through a queue and IPI 58), the host
// command ring with an owner tag per command, and the list of the virtual
// controllers the guests have started. Registers and rings are reached
// through the hardware seam; everything read from the controller is device
// input and bounded.
#pragma once

#include "kernel/types.h"
#include "usb/xhci_config.h"

struct PciDevice;

// ---- Registers ---------------------------------------------------------------------
// Capability registers.
constexpr u32 kXhciRegCapLength = 0x00;   // byte
constexpr u32 kXhciRegHciVersion = 0x02;  // 16-bit
constexpr u32 kXhciRegHcsParams1 = 0x04;
constexpr u32 kXhciRegHcsParams2 = 0x08;
constexpr u32 kXhciRegHccParams1 = 0x10;
constexpr u32 kXhciRegDoorbellOffset = 0x14;
constexpr u32 kXhciRegRuntimeOffset = 0x18;
constexpr u32 kXhciMaxSlotsMask = 0xFF;      // HCSPARAMS1 bits 0-7
constexpr u32 kXhciMaxPortsShift = 24;       // HCSPARAMS1 bits 24-31
constexpr u32 kXhciContextSize64 = 1u << 2;  // HCCPARAMS1 CSZ
constexpr u32 kXhciExtCapOffsetShift = 16;   // HCCPARAMS1 bits 16-31, in dwords
constexpr u32 kXhciScratchHiShift = 21, kXhciScratchLoShift = 27, kXhciScratchFieldMask = 0x1F;
constexpr u32 kXhciDoorbellMask = ~0x3u;
constexpr u32 kXhciRuntimeMask = ~0x1Fu;
// Operational registers (at CAPLENGTH).
constexpr u32 kXhciOpUsbCmd = 0x00;
constexpr u32 kXhciOpUsbSts = 0x04;
constexpr u32 kXhciOpCrcr = 0x18;
constexpr u32 kXhciOpDcbaap = 0x30;
constexpr u32 kXhciOpConfig = 0x38;
constexpr u32 kXhciOpPorts = 0x400;  // port register sets behind the operational block
constexpr u32 kXhciCmdRun = 1u << 0;
constexpr u32 kXhciCmdReset = 1u << 1;
constexpr u32 kXhciCmdInterrupts = 1u << 2;
constexpr u32 kXhciStsHalted = 1u << 0;
constexpr u32 kXhciStsEventInterrupt = 1u << 3;
constexpr u32 kXhciStsPortChange = 1u << 4;
constexpr u32 kXhciStsNotReady = 1u << 11;
constexpr u32 kXhciCrcrCycle = 1u << 0;
// Interrupter 0 (runtime offset + 0x20).
constexpr u32 kXhciRtInterrupter0 = 0x20;
constexpr u32 kXhciIman = 0x00;
constexpr u32 kXhciErstsz = 0x08;
constexpr u32 kXhciErstba = 0x10;
constexpr u32 kXhciErdp = 0x18;
constexpr u32 kXhciImanPending = 1u << 0;
constexpr u32 kXhciImanEnable = 1u << 1;
constexpr u64 kXhciErdpBusy = 1u << 3;
// Extended capabilities.
constexpr u32 kXhciExtIdMask = 0xFF;
constexpr u32 kXhciExtNextShift = 8;
constexpr u32 kXhciExtNextMask = 0xFF;
constexpr u32 kXhciExtLegacy = 1;
constexpr u32 kXhciExtProtocol = 2;
constexpr u32 kXhciExtDebug = 10;
constexpr u32 kXhciLegacyBios = 1u << 16;
constexpr u32 kXhciLegacyOs = 1u << 24;
constexpr u32 kXhciProtocolPortsDword = 8;  // byte 8: first port, byte 9: count
constexpr u32 kXhciExtLimit = 256;          // capabilities walked at most
constexpr u32 kXhciSavedCapsBytes = 4096;

// ---- TRBs ----------------------------------------------------------------------------

struct XhciTrb {
    u64 parameter;
    u32 status;
    u32 control;
} __attribute__((packed));
static_assert(sizeof(XhciTrb) == 16, "a TRB is 16 bytes");

constexpr u32 kXhciTrbCycle = 1u << 0;
constexpr u32 kXhciTrbToggleCycle = 1u << 1;
constexpr u32 kXhciTrbTypeShift = 10;
constexpr u32 kXhciTrbTypeMask = 0x3F;
constexpr u32 kXhciTrbSlotShift = 24;
constexpr u32 kXhciTrbLink = 6;
constexpr u32 kXhciTrbDisableSlot = 10;
constexpr u32 kXhciTrbNoOp = 23;
constexpr u32 kXhciTrbCommandCompletion = 33;
constexpr u32 xhciTrbType(u32 control) { return control >> kXhciTrbTypeShift & kXhciTrbTypeMask; }

// ---- The record --------------------------------------------------------------------

constexpr u32 kXhciCommandRingTrbs = 32;  // the last is the Link TRB
constexpr u32 kXhciCommandLinkSlot = kXhciCommandRingTrbs - 1;
constexpr u32 kXhciMaxOutstanding = kXhciCommandRingTrbs - 1;
constexpr u32 kXhciEventRingTrbs = 4096;
constexpr u32 kXhciSlotTable = 64;  // slot ids 1..64 have a translation record
constexpr u32 kXhciPoolEntries = 192;
constexpr u32 kXhciPoolEntryBytes = 128 * 1024;
constexpr u32 kXhciPoolAlignOrder = 21;  // 2 MB
constexpr u32 kXhciDoorbellQueue = 1024;
constexpr u8 kXhciIpiVector = 58;
constexpr u32 kXhciTagHub = 201;
constexpr u32 kXhciTagDeferred = 243;
constexpr u32 kXhciOsReal = 255;  // the real controller in the list
constexpr u32 kXhciMaxDcis = 31;  // doorbell targets of a slot: 1..31
constexpr u32 kXhciEventsPerPoll = 10;

// What a command in the host ring stands for.
struct XhciCommandShadow {
    u64 context;
    u32 tag;
    u32 control;
} __attribute__((packed));
static_assert(sizeof(XhciCommandShadow) == 16, "a shadow record is 16 bytes");

struct XhciPoolEntry {
    u64 physical;
    u32 size;
    u32 address;
    u8 inUse;
};

// One for the real controller; the virtual controllers copy it, and their
// copies give the fields the guest's meaning.
struct XhciController {
    u32 configAddress;  // the 0xCF8 form
    u64 barBase;
    u32 barSize;
    u32 registers;  // where the seam reaches the register block
    u32 operational, ports, runtime, interrupter0, doorbells, extCaps;
    u32 maxPortsMinus1, maxSlots, extCapLength;
    u8 context64;
    // Command ring.
    u64 commandRing;
    u32 commandEnqueue;
    u8 commandCycle;
    u32 outstanding;  // commands in the ring not completed yet
    XhciCommandShadow* shadow;
    // Event ring.
    u64 eventTable;
    u64 eventSegment;
    u32 eventSegmentSize;
    u32 eventDequeue;
    u64 eventDequeuePointer;
    u8 eventCycle;
    // Device contexts.
    u64 dcbaa;
    u32 dcbaaLength;
    u64 deviceContexts;
    u64 scratchpadArray;
    void* slotRecords[kXhciSlotTable];  // the ring translation's per-slot records
    u8 vector;
    void* extension;  // null in the real record
    XhciPoolEntry pool[kXhciPoolEntries];
};

// ---- What the layers above the controller supply ------------------------------------
// Ring translation, event routing and the OS stop path come from the parts
// built on this one; start-up fills the table. Any member may be null.
struct XhciShareHooks {
    // A doorbell taken from the queue, on the service CPU.
    void (*doorbell)(XhciController* controller, u32 os, u32 index, u32 target, u32 cpu);
    // A host event; shadow: the completed command's record for a Command
    // Completion Event, else null.
    void (*event)(XhciController* controller, const XhciTrb* event, const XhciCommandShadow* shadow, u32 cpu);
    // Disable Slot for every host slot of the OS.
    void (*disableOsSlots)(XhciController* controller, u32 os, u32 cpu);
    // A guest broke a rule of the controller: that OS stops, not the CPU.
    void (*stopOs)(u32 os);
    // The IPI to the service CPU; the local APIC's fixed IPI unless replaced.
    u32 (*sendIpi)(u32 apicId, u8 vector);
};
void xhciSetShareHooks(const XhciShareHooks* hooks);

// ---- Interfaces -------------------------------------------------------------------------

// The controller of the reserved xHCI function: created, reset and set up,
// not started. 0, or its error (2 out of memory); a second controller is
// refused with 1.
u32 xhciAddController(u64 bar0, u32 bar0Size, u8 bus, u8 device, u8 function, const PciDevice* interruptData);
// Starts the controller through the port-table log and maps its registers
// and the ring pool; failures stop the system.
void xhciMapController();
// On the boot CPU of a virtualized OS as it starts: the service CPU takes the
// doorbell IPI and the controller's interrupt. 0 also on any other CPU.
u32 xhciRegisterIpi(u32 cpu);
// The service CPU, chosen once before any OS starts: the boot CPU of the
// last virtualized OS. 255 without a controller.
u32 xhciServiceCpu();

XhciController* xhciGetController();
bool xhciGetControllerBar(u32 ignored, u64* base, u64* size);
bool xhciOsConcerned(u8 bootApic);

// The controller list; its lock guards every look-up.
XhciController* xhciFindVirtualController(u32 os);
u32 xhciAddVirtualController(XhciController* state, u32 os);
s32 xhciRemoveVirtualController(XhciController* state, u32 cpu);

// A guest's doorbell: index 0 (command ring, target 0) or a slot id up to
// min(MaxSlots, 64) with a target 1..31. One entry per (OS, index, target)
// waits at a time: a doorbell rung again before it was served joins it. An
// invalid doorbell stops that OS. 0, or 13 when refused.
u32 xhciQueueDoorbell(u32 os, u32 index, u32 target, u32 cpu);
bool xhciTakeDoorbell(u32* os, u32* index, u32* target, u32 cpu);
// Drains the queue into the doorbell hook (the IPI handler's work).
void xhciServeDoorbells(u32 cpu);

// Enqueues a command with its owner; with 31 commands outstanding the ring
// is full and nothing is written: the caller keeps the command (a guest's
// command ring pauses). 0, or kXhciErrRingFull.
constexpr u32 kXhciErrRingFull = 1;
u32 xhciSubmitCommand(XhciController* controller, const XhciTrb& command, u64 context, u32 tag, u32 cpu);
// The shadow record of a host command TRB address; null outside the ring.
const XhciCommandShadow* xhciCommandShadowOf(const XhciController* controller, u64 trbAddress);

XhciPoolEntry* xhciAllocRing(u32 cpu);

bool xhciHostEventPending(const XhciController* controller);
void xhciPollEvents(XhciController* controller);
// Drains the host event ring (at most one ring's worth per call).
void xhciProcessEvents(XhciController* controller, u32 cpu);

// The saved Supported Protocol capabilities as a guest reads them.
void xhciVirtRegRead(void* out, u32 size, u32 offset);

u32 xhciRead32(const XhciController* controller, u32 offset);
void xhciWrite32(const XhciController* controller, u32 offset, u32 value);
u16 xhciRead16(const XhciController* controller, u32 offset);
void xhciWrite64(const XhciController* controller, u32 offset, u64 value);

// Host tests: no controller, empty queue and list.
void xhciShareReset();
