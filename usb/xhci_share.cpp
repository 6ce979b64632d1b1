// The shared controller. Set up on the boot CPU during "Init devices"; from
// the start of the operating systems on, only the service CPU touches the
// host rings, guest CPUs append to the doorbell queue and the controller
// list under their locks.
#include "usb/xhci_share.h"

#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "platform/smi.h"
#include "resources/pci_devices.h"
#include "resources/pci_msi.h"

namespace {

constexpr u32 kLocRecord = 0x0D02A001;
// The number reserveMemory passes right after this code, 1 to 8, tells which of its allocations
// failed. Keep them distinct when another allocation is added.
constexpr u32 kLocMemory = 0x0D02A002;
constexpr u32 kLocDoorbell = 0x0D02A003;
constexpr u32 kLocIpi = 0x0D02A004;
constexpr u32 kLocInterrupt = 0x0D02A005;
constexpr u32 kLocQueueMemory = 0x0D02A006;

// Counted in steps of kPollUs, waitFor gives up after about 1000 * 100 us = 100 ms on the halt and
// 2000 * 100 us = 200 ms on each of the two reset waits.
constexpr u32 kHaltPolls = 1000;
constexpr u32 kResetPolls = 2000;
constexpr u32 kPollUs = 100;
// 200 polls of 1 ms: firmware that does not let go of the controller delays the boot by about 200
// ms.
constexpr u32 kLegacyPolls = 200;
constexpr u32 kLegacyPollMs = 1;
constexpr u32 kPage = 4096;
constexpr u32 kPageOrder = 12;
constexpr u64 kReserveHigh = 0xFFFFFFFFull;
constexpr u32 kEventTableEntryBytes = 16;
// The last capability has no next pointer to measure its length by, so this many bytes of it are
// copied, cut short at the end of the BAR.
constexpr u32 kLastCapCopy = 32;
constexpr u32 kCapLengthLegacy = 8, kCapLengthProtocol = 12, kCapLengthDebug = 56, kCapLengthOther = 4;
// A device context is 32 entries, the slot context and 31 endpoint contexts, of 32 or 64 bytes
// each: 32 * 32 = 1024, 32 * 64 = 2048.
constexpr u32 kDeviceContextSlotBytes32 = 1024, kDeviceContextSlotBytes64 = 2048;
constexpr u16 kLockBudget = 100;
constexpr u32 kLockRounds = 65520;
constexpr u32 kNoCpu = 255;

// ---- State -----------------------------------------------------------------------------

XhciController* gController = nullptr;
// While this is kNoCpu, xhciQueueDoorbell still records doorbells but sends no interrupt for them.
u32 gServiceCpu = kNoCpu;
bool gIpiInstalled = false;
XhciShareHooks gHooks{};
// Copies of the Supported Protocol capabilities alone, packed one behind the other.
// scanCapabilities fills it and xhciVirtRegRead reads from it.
u8 gSavedCaps[kXhciSavedCapsBytes];

// No function here holds two of these locks at once, and the hooks are called with none of them
// held. A hook may therefore submit a command or allocate a ring without a deadlock; keep it so
// when adding a hook call.
volatile u32 gQueueLock = kLockFree;
volatile u32 gPoolLock = kLockFree;
volatile u32 gCommandLock = kLockFree;
volatile u32 gListLock = kLockFree;

// The first node is the host controller itself under kXhciOsReal; later ones are the virtual
// controllers. A node does not own its state: removing or resetting the list frees the node and
// leaves the state of a virtual controller to whoever added it.
struct ListNode {
    XhciController* state;
    ListNode* next;
    u32 os;
};
ListNode* gList = nullptr;

// The doorbell queue as the controller's guests fill it. Beside it, per OS
// and doorbell index, the targets that wait (queued or not): a doorbell
// rung again before it was served joins the waiting one, and a target that
// found the queue full waits in the second mask until the queue has room.
struct DoorbellEntry {
    // The fields are bytes, so validDoorbell has to accept the values before push narrows them.
    u8 os;
    u8 index;
    u8 target;
    // The producer's lap, alternating between 1 and 0. The consumer takes an entry only if it
    // carries the phase of its own lap, so a leftover of the previous lap is not served twice.
    u8 phase;
};
static_assert(sizeof(DoorbellEntry) == 4, "a doorbell entry is 4 bytes");
// Index 0 is the command ring, 1 to kXhciSlotTable are the device slots.
constexpr u32 kDoorbellIndexes = kXhciSlotTable + 1;
// Bit t of a word stands for target t. A bit in unqueued is set in pending too; a bit set in
// pending alone has exactly one entry in gQueue. Both masks change only under gQueueLock.
struct DoorbellWaiting {
    u32 pending[kPartitionSections][kDoorbellIndexes];
    u32 unqueued[kPartitionSections][kDoorbellIndexes];
};
DoorbellEntry gQueue[kXhciDoorbellQueue];
DoorbellWaiting* gWaiting = nullptr;
// gQueued counts the entries in gQueue, gUnqueuedCount the bits set in the unqueued masks. Keeping
// the count spares the consumer a scan of all masks when nothing overflowed.
u32 gProducer = 0, gConsumer = 0, gQueued = 0, gUnqueuedCount = 0;
// Both start at 1 because a zeroed entry has phase 0 and must not look filled.
u8 gProducerPhase = 1, gConsumerPhase = 1;

intHandlerRecord gIpiRecord{};
intHandlerRecord gIrqRecord{};

u16 self() { return static_cast<u16>(cpuGetApicId()); }
void lock(volatile u32* word, u32 cpu) {
    lockAcquireTakeoverScaled(word, static_cast<u16>(cpu), kLockBudget, kLockRounds, delay10Ns);
}
void unlock(volatile u32* word, u32 cpu) { lockReleaseOwner(word, cpu); }

// The register base is kept in 32 bits; it is widened before the offset is added so that the sum
// cannot wrap at 4 GB.
u32 rd32(const XhciController* c, u32 offset) { return hwPhysRead32(static_cast<u64>(c->registers) + offset); }
void wr32(const XhciController* c, u32 offset, u32 value) {
    hwPhysWrite32(static_cast<u64>(c->registers) + offset, value);
}

// A block of the working memory map below 4 GB, zeroed; 0 when none.
u64 reserve(u64 size, u32 order) {
    // The limit of 4 GB is what lets callers keep these addresses in 32-bit fields. The zero fill
    // matters as well: the command and event rings start with cycle 1, so a zeroed TRB reads as
    // not yet written.
    u64 base = 0;
    if (memReserveRange(0, kReserveHigh, size, static_cast<u8>(order), kMemTypePrivate, kMemTopDown, &base) != 0)
        return 0;
    hwPhysFill(base, 0, static_cast<u32>(size));
    return base;
}

// ---- Extended capabilities ----------------------------------------------------------

u32 capLength(u32 id) {
    if (id == kXhciExtLegacy) return kCapLengthLegacy;
    if (id == kXhciExtProtocol) return kCapLengthProtocol;
    if (id == kXhciExtDebug) return kCapLengthDebug;
    return kCapLengthOther;
}

// Sets the OS-owned bit and waits for the firmware to clear its own. Returns at once if the OS
// already owns the controller. When the wait runs out it returns just the same, and the set-up
// goes on to stop and reset the controller.
void takeFromFirmware(XhciController* c, u32 at) {
    u32 value = rd32(c, at);
    if ((value & kXhciLegacyBios) == 0 && (value & kXhciLegacyOs) != 0) return;
    wr32(c, at, value | kXhciLegacyOs);
    for (u32 polls = 0; polls < kLegacyPolls; ++polls) {
        value = rd32(c, at);
        if ((value & kXhciLegacyBios) == 0 && (value & kXhciLegacyOs) != 0) return;
        delayMs(kLegacyPollMs);
    }
}

// The walk stays inside the BAR and visits at most kXhciExtLimit
// capabilities; every next pointer moves forward.
void scanCapabilities(XhciController* c) {
    memset(gSavedCaps, 0, sizeof(gSavedCaps));
    c->extCapLength = 0;
    if (c->extCaps == 0) return;
    u32 at = c->extCaps;
    // lastCopy starts at a value no copy can have as its offset, which stands for "nothing copied"
    // after the loop.
    u32 saved = 0, lastCopy = kXhciSavedCapsBytes;
    u32 last = at;
    const u32 portCount = rd32(c, kXhciRegHcsParams1) >> kXhciMaxPortsShift;
    bool handedOver = false;
    for (u32 n = 0; n < kXhciExtLimit && static_cast<u64>(at) + 4 <= c->barSize; ++n) {
        const u32 head = rd32(c, at);
        const u32 id = head & kXhciExtIdMask;
        // The shift binds tighter than the mask: this is (head >> shift) & mask. The result counts
        // dwords, hence the * 4 where it is used.
        const u32 next = head >> kXhciExtNextShift & kXhciExtNextMask;
        last = at;
        // A controller has one USB Legacy Support capability; more would only
        // multiply the firmware's time-out.
        if (id == kXhciExtLegacy && !handedOver && static_cast<u64>(at) + 8 <= c->barSize) {
            takeFromFirmware(c, at);
            handedOver = true;
        }
        if (id == kXhciExtProtocol && static_cast<u64>(at) + kCapLengthProtocol <= c->barSize) {
            const u32 ports = rd32(c, at + kXhciProtocolPortsDword);
            const u32 first = ports & 0xFF, count = ports >> 8 & 0xFF;
            // The upper half of the first dword is the protocol's major and minor revision in BCD,
            // such as 0x0300 for USB 3.0.
            const u16 revision = static_cast<u16>(head >> 16);
            // Ports are numbered from 1 in the capability and from 0 in the port table: first 5
            // and count 4 set entries 4 to 7. A first port of 0 ends the loop at once, as p - 1
            // would wrap, and ports beyond the controller's own count are left out.
            for (u32 p = first; p != 0 && p < first + count && p <= portCount; ++p)
                xhciSetPortProtocol(p - 1, revision);
            // Copying up to the next capability keeps the copied next pointers valid. A capability
            // with next 4 takes 16 bytes, so its pointer leads 16 bytes on, just where the next
            // copy is placed, even if capabilities of another kind lay between them in the
            // controller.
            u32 length = next != 0 ? next * 4 : kLastCapCopy;
            if (static_cast<u64>(at) + length > c->barSize) length = c->barSize - at;
            // A capability that no longer fits is left out whole, so the chain never leads to half
            // a copy.
            if (saved + length <= kXhciSavedCapsBytes) {
                for (u32 i = 0; i + 4 <= length; i += 4) {
                    const u32 word = rd32(c, at + i);
                    memcpy(&gSavedCaps[saved + i], &word, 4);
                }
                lastCopy = saved;
                saved += length;
            }
        }
        if (next == 0) break;
        at += next * 4;
    }
    // Byte 1 of a capability is its next pointer. Clearing it ends the chain at the last copy,
    // which may have had a successor in the controller that was not copied.
    if (lastCopy < kXhciSavedCapsBytes) gSavedCaps[lastCopy + 1] = 0;
    // The length runs from the first capability to the end of the last one visited. If the last is
    // a debug capability 0x40 bytes behind the first, that is 64 + 56 = 120 bytes.
    c->extCapLength = last - c->extCaps + capLength(rd32(c, last) & kXhciExtIdMask);
}

// ---- Memory ----------------------------------------------------------------------------

u32 reserveMemory(XhciController* c) {
    // Everything reserved here is handed to the controller by address, so this has to succeed
    // before resetAndProgram writes the registers. The pointer array needs one entry for each slot
    // and entry 0, at most 256 * 8 = 2048 bytes, which a page holds.
    c->dcbaa = reserve(kPage, kPageOrder);
    if (c->dcbaa == 0) return errSet(kErrNotEnoughMemory, kLocMemory, 1, kPage);
    c->dcbaaLength = c->maxSlots * 8;
    const u32 params2 = rd32(c, kXhciRegHcsParams2);
    // The count is split over two fields, the high one worth 32 each: high 1 and low 2 make 1 << 5
    // | 2 = 34 pages.
    const u32 scratchpads = (params2 >> kXhciScratchHiShift & kXhciScratchFieldMask) << 5 |
                            (params2 >> kXhciScratchLoShift & kXhciScratchFieldMask);
    if (scratchpads != 0) {
        c->scratchpadArray = reserve(kPage, kPageOrder);
        if (c->scratchpadArray == 0) return errSet(kErrNotEnoughMemory, kLocMemory, 2, kPage);
        for (u32 i = 0; i < scratchpads; ++i) {
            const u64 page = reserve(kPage, kPageOrder);
            if (page == 0) return errSet(kErrNotEnoughMemory, kLocMemory, 3, kPage);
            hwPhysWrite64(c->scratchpadArray + 8ull * i, page);
        }
        // Entry 0 belongs to no device slot; the controller expects the scratchpad array there. It
        // stays zero when no scratchpads are asked for.
        hwPhysWrite64(c->dcbaa, c->scratchpadArray);
    }
    const u32 contextBytes = c->context64 != 0 ? kDeviceContextSlotBytes64 : kDeviceContextSlotBytes32;
    if (c->maxSlots != 0) {
        c->deviceContexts = reserve(static_cast<u64>(c->maxSlots) * contextBytes, kPageOrder);
        if (c->deviceContexts == 0) return errSet(kErrNotEnoughMemory, kLocMemory, 4, c->maxSlots * contextBytes);
        // Slot numbers start at 1, so slot i has its context at (i - 1) * contextBytes: with
        // 64-byte contexts slot 3 lies 4096 bytes in. Both sizes divide a page, so no context
        // crosses a page boundary.
        for (u32 i = 1; i <= c->maxSlots; ++i)
            hwPhysWrite64(c->dcbaa + 8ull * i, c->deviceContexts + static_cast<u64>(i - 1) * contextBytes);
    }
    const u64 pool = reserve(static_cast<u64>(kXhciPoolEntries) * kXhciPoolEntryBytes, kXhciPoolAlignOrder);
    if (pool == 0) return errSet(kErrNotEnoughMemory, kLocMemory, 5, kXhciPoolEntries * kXhciPoolEntryBytes);
    for (u32 i = 0; i < kXhciPoolEntries; ++i) {
        const u64 at = pool + static_cast<u64>(i) * kXhciPoolEntryBytes;
        // The cast loses nothing, since reserve stays below 4 GB. xhciMapController sets the
        // address again once the entry is mapped.
        c->pool[i] = XhciPoolEntry{at, kXhciPoolEntryBytes, static_cast<u32>(at), 0};
    }
    const u32 eventBytes = (kXhciEventRingTrbs + 1) * sizeof(XhciTrb);
    c->eventTable = reserve((eventBytes + kPage - 1) & ~(kPage - 1), kPageOrder);
    if (c->eventTable == 0) return errSet(kErrNotEnoughMemory, kLocMemory, 6, eventBytes);
    c->eventSegment = c->eventTable + kEventTableEntryBytes;
    c->eventSegmentSize = kXhciEventRingTrbs;
    c->eventDequeue = 0;
    c->eventDequeuePointer = c->eventSegment;
    // The controller writes its first lap of events with cycle 1. On the zeroed segment,
    // xhciProcessEvents therefore stops at the first slot not written yet.
    c->eventCycle = 1;
    hwPhysWrite64(c->eventTable, c->eventSegment);
    hwPhysWrite32(c->eventTable + 8, kXhciEventRingTrbs);
    c->commandRing = reserve(kPage, kPageOrder);
    if (c->commandRing == 0) return errSet(kErrNotEnoughMemory, kLocMemory, 7, kPage);
    c->commandCycle = 1;
    c->commandEnqueue = 0;
    // One shadow for each TRB slot of the command ring, so the address in a completion event leads
    // straight to what the submitter left.
    c->shadow = static_cast<XhciCommandShadow*>(calloc(kXhciCommandRingTrbs, sizeof(XhciCommandShadow)));
    if (c->shadow == nullptr) return errSet(kErrNotEnoughMemory, kLocMemory, 8, sizeof(XhciCommandShadow));
    return 0;
}

// ---- Reset -----------------------------------------------------------------------------

void waitFor(const XhciController* c, u32 offset, u32 bits, u32 want, u32 polls) {
    // Ends when the bits match or the polls are used up, and does not tell the caller which.
    for (u32 n = 0; n < polls && (rd32(c, offset) & bits) != want; ++n) delayUs(kPollUs);
}

// A controller left running by the firmware is stopped before its reset:
// a reset of a running controller is undefined.
void resetAndProgram(XhciController* c) {
    const u32 command = rd32(c, c->operational + kXhciOpUsbCmd);
    // Only the run bit is cleared and the other command bits are written back as read. The
    // controller comes to rest some time later, which is why the halted bit is awaited before the
    // reset.
    if ((command & kXhciCmdRun) != 0) wr32(c, c->operational + kXhciOpUsbCmd, command & ~kXhciCmdRun);
    waitFor(c, c->operational + kXhciOpUsbSts, kXhciStsHalted, kXhciStsHalted, kHaltPolls);
    wr32(c, c->operational + kXhciOpUsbCmd, kXhciCmdReset);
    waitFor(c, c->operational + kXhciOpUsbCmd, kXhciCmdReset, 0, kResetPolls);
    // The reset bit clearing is not enough: the operational registers and doorbells must not be
    // written while the controller reports not ready.
    waitFor(c, c->operational + kXhciOpUsbSts, kXhciStsNotReady, 0, kResetPolls);
    // CONFIG names the slots the record keeps translation records for.
    const u32 slots = c->maxSlots < kXhciSlotTable ? c->maxSlots : kXhciSlotTable;
    wr32(c, c->operational + kXhciOpConfig, slots);
    xhciWrite64(c, c->operational + kXhciOpDcbaap, c->dcbaa);
    // The cycle bit given here has to equal the commandCycle of 1 that reserveMemory set, or the
    // controller would take fresh commands for empty slots.
    xhciWrite64(c, c->operational + kXhciOpCrcr, c->commandRing | kXhciCrcrCycle);
    wr32(c, c->interrupter0 + kXhciErstsz, 1);
    xhciWrite64(c, c->interrupter0 + kXhciErdp, c->eventSegment | kXhciErdpBusy);
    // The table address goes last, because writing it makes the controller read the table; the
    // segment count and the dequeue pointer have to be in place by then.
    xhciWrite64(c, c->interrupter0 + kXhciErstba, c->eventTable);
}

// The boot CPU of the last virtualized OS, once, before any OS runs: no
// later registration moves the rings to another CPU.
void chooseServiceCpu() {
    // Each match overwrites the one before, so the last virtualized OS in the list wins. With none
    // the value stays kNoCpu and xhciRegisterIpi does nothing on any CPU.
    gServiceCpu = kNoCpu;
    for (const PartitionOs* os = partitionOsList(); os != nullptr; os = os->nextOs)
        if (os->virtualized != 0 && os->osNumber < kPartitionSections) gServiceCpu = os->bootCpu;
}

// ---- Interrupts ------------------------------------------------------------------------

HandlerResult doorbellIpi(InterruptFrame*, u32) {
    xhciServeDoorbells(cpuGetApicId());
    return kHandlerHandled;
}

// The handler argument is the controller record's address, put into 32 bits by xhciRegisterIpi.
HandlerResult controllerInterrupt(InterruptFrame*, u32 argument) {
    xhciPollEvents(reinterpret_cast<XhciController*>(static_cast<uintptr_t>(argument)));
    return kHandlerHandled;
}

// ---- Doorbells -------------------------------------------------------------------------

bool validDoorbell(const XhciController* c, u32 os, u32 index, u32 target) {
    // These bounds also protect the waiting masks, which xhciQueueDoorbell indexes with os and
    // index right after this check. Index 0 takes target 0 alone; a device slot takes an endpoint
    // number from 1, since 0 would be the slot context.
    if (os >= kPartitionSections) return false;
    const u32 slots = c->maxSlots < kXhciSlotTable ? c->maxSlots : kXhciSlotTable;
    if (index == 0) return target == 0;
    return index <= slots && target >= 1 && target <= kXhciMaxDcis;
}

// The caller holds gQueueLock and has seen gQueued below kXhciDoorbellQueue; push itself does not
// check for a full queue.
void push(u32 os, u32 index, u32 target) {
    gQueue[gProducer] = DoorbellEntry{static_cast<u8>(os), static_cast<u8>(index), static_cast<u8>(target),
                                      gProducerPhase};
    if (++gProducer == kXhciDoorbellQueue) {
        gProducer = 0;
        gProducerPhase ^= 1;
    }
    ++gQueued;
}

// The first target that found the queue full; false when none waits.
bool takeUnqueued(u32* os, u32* index, u32* target) {
    // First means lowest OS, then lowest index, then lowest target, not the order of arrival.
    // Called with gQueueLock held.
    for (u32 o = 0; o < kPartitionSections; ++o) {
        for (u32 i = 0; i < kDoorbellIndexes; ++i) {
            const u32 mask = gWaiting->unqueued[o][i];
            if (mask == 0) continue;
            const u32 t = static_cast<u32>(__builtin_ctz(mask));
            // Both bits go together: the doorbell no longer waits, so the same target may be
            // queued afresh from now on.
            gWaiting->unqueued[o][i] &= ~(1u << t);
            gWaiting->pending[o][i] &= ~(1u << t);
            --gUnqueuedCount;
            *os = o;
            *index = i;
            *target = t;
            return true;
        }
    }
    // The masks turned out empty, so the count is put back in step and later calls skip the scan.
    gUnqueuedCount = 0;
    return false;
}

}  // namespace

// ---- Hooks -----------------------------------------------------------------------------

void xhciSetShareHooks(const XhciShareHooks* hooks) { gHooks = hooks != nullptr ? *hooks : XhciShareHooks{}; }

// ---- Registers -------------------------------------------------------------------------

u32 xhciRead32(const XhciController* controller, u32 offset) { return rd32(controller, offset); }
void xhciWrite32(const XhciController* controller, u32 offset, u32 value) { wr32(controller, offset, value); }
u16 xhciRead16(const XhciController* controller, u32 offset) {
    return hwPhysRead16(static_cast<u64>(controller->registers) + offset);
}
// Two 32-bit writes, low half first, which is the order xHCI gives for its 64-bit registers.
void xhciWrite64(const XhciController* controller, u32 offset, u64 value) {
    wr32(controller, offset, static_cast<u32>(value));
    wr32(controller, offset + 4, static_cast<u32>(value >> 32));
}

// ---- The controller --------------------------------------------------------------------

u32 xhciAddController(u64 bar0, u32 bar0Size, u8 bus, u8 device, u8 function, const PciDevice* interruptData) {
    // One controller is shared. A later call returns 1 and leaves the first one as it is.
    if (gController != nullptr) return 1;
    auto* c = static_cast<XhciController*>(calloc(1, sizeof(XhciController)));
    if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocRecord, sizeof(XhciController));
    // PCI configuration address form: enable bit 31, bus from bit 16, device from bit 11, function
    // from bit 8. Bus 0, device 20, function 0 gives 0x8000A000. xhciRegisterIpi takes the numbers
    // apart again with the same shifts.
    c->configAddress = 0x80000000u | static_cast<u32>(bus) << 16 | static_cast<u32>(device) << 11 |
                       static_cast<u32>(function) << 8;
    c->barBase = bar0;
    c->barSize = bar0Size;
    c->registers = static_cast<u32>(bar0);
    c->vector = interruptData != nullptr ? interruptData->vector : 0;

    const u32 capLength = hwPhysRead8(bar0 + kXhciRegCapLength);
    c->operational = capLength;
    c->ports = capLength + kXhciOpPorts;
    c->runtime = rd32(c, kXhciRegRuntimeOffset) & kXhciRuntimeMask;
    c->interrupter0 = c->runtime + kXhciRtInterrupter0;
    c->doorbells = rd32(c, kXhciRegDoorbellOffset) & kXhciDoorbellMask;
    const u32 params = rd32(c, kXhciRegHccParams1);
    // The field counts dwords from the start of the BAR: 0x140 means offset 0x500. Zero means
    // there are no extended capabilities, and scanCapabilities then returns early.
    c->extCaps = (params >> kXhciExtCapOffsetShift) * 4;
    c->context64 = (params & kXhciContextSize64) != 0 ? 1 : 0;
    const u32 structural = rd32(c, kXhciRegHcsParams1);
    c->maxSlots = structural & kXhciMaxSlotsMask;
    const u32 maxPorts = structural >> kXhciMaxPortsShift;
    c->maxPortsMinus1 = maxPorts != 0 ? maxPorts - 1 : 0;
    c->eventSegmentSize = kXhciEventRingTrbs;

    // Comes before the reset because the walk also asks the firmware to give up the controller. It
    // needs extCaps, barSize and the register base set above.
    scanCapabilities(c);
    if (cpuGetVendor() == kCpuVendorAmd) fchUsbSmiDisable();
    if (u32 error = reserveMemory(c); error != 0) {
        free(c->shadow);
        free(c);
        return error;
    }
    gWaiting = static_cast<DoorbellWaiting*>(calloc(1, sizeof(DoorbellWaiting)));
    if (gWaiting == nullptr) {
        free(c->shadow);
        free(c);
        return errSet(kErrNotEnoughMemory, kLocQueueMemory, sizeof(DoorbellWaiting));
    }
    resetAndProgram(c);
    if (xhciDevelopmentMode()) {
        // A finished reset leaves the reset bit clear and the controller halted and ready. Being
        // halted is right at this point: xhciRegisterIpi starts it later.
        const bool ready = (rd32(c, c->operational + kXhciOpUsbCmd) & kXhciCmdReset) == 0 &&
                           (rd32(c, c->operational + kXhciOpUsbSts) & (kXhciStsHalted | kXhciStsNotReady)) ==
                               kXhciStsHalted;
        if (ready)
            logPrintNoScreen("xHCI: %02u/%02u/%u reset, %u ports, %u slots\n", bus, device, function, maxPorts,
                             c->maxSlots);
        else logPrintNoScreen("xHCI: %02u/%02u/%u did not finish its reset\n", bus, device, function);
    }

    auto* head = static_cast<ListNode*>(calloc(1, sizeof(ListNode)));
    if (head == nullptr) return errSet(kErrNotEnoughMemory, kLocRecord, sizeof(ListNode));
    *head = ListNode{c, nullptr, kXhciOsReal};
    // The host controller becomes the head of the list, and xhciAddVirtualController appends
    // behind it.
    gList = head;
    gController = c;
    chooseServiceCpu();
    xhciFinishAssignment(XhciAssignmentFacts{maxPorts, bus, device, function, bar0, bar0Size});
    xhciNoteRouting();
    return 0;
}

// Makes the register window and the ring pool reachable at their physical addresses once paging is
// on. It does not return after a failure: a hypervisor that cannot reach the registers or a ring
// stops the CPU.
void xhciMapController() {
    XhciController* c = gController;
    if (c == nullptr) return;
    xhciPrintPortTable(c->registers, c->operational, c->maxPortsMinus1 + 1);
    if (xhciDevelopmentMode())
        logPrintNoScreen("xHCI: controller %s\n",
                         (rd32(c, c->operational + kXhciOpUsbSts) & kXhciStsHalted) == 0 ? "running" : "still halted");
    if ((c->barBase >> 32) != 0) {
        logPrint(0, "xHCI: BAR (0x%012llX) above 4GB is not supported\n", c->barBase);
        sysStopCpu();
    }
    // An unpaged hypervisor reaches every address below 4 GB as it is.
    const bool paged = memGetPdpt() != nullptr;
    if (paged && !memMapIdentityUncached(c->barBase, c->barSize)) {
        logPrint(0, "xHCI: ERROR map BAR base 0x%016llX size 0x%08X\n", c->barBase, c->barSize);
        sysStopCpu();
    }
    c->registers = static_cast<u32>(c->barBase);
    // The transfer rings are ordinary memory and are mapped without the uncached attribute that
    // the registers get.
    for (XhciPoolEntry& entry : c->pool) {
        if (paged && !memMapIdentity(entry.physical, entry.size)) {
            logPrint(0, "xHCI: fail to map transfer ring\n");
            sysStopCpu();
        }
        entry.address = static_cast<u32>(entry.physical);
    }
}

// Does its work once, on the service CPU; on any other CPU, or when called again, it returns 0 and
// changes nothing. The controller is set running at the end, after the handlers are in place, so
// that its first interrupt finds one.
u32 xhciRegisterIpi(u32 cpu) {
    XhciController* c = gController;
    if (c == nullptr || cpu != gServiceCpu || gIpiInstalled) return 0;
    gIpiRecord = intHandlerRecord{doorbellIpi, 0, 0, kIntFilterAny, static_cast<s32>(cpu), nullptr};
    if (intAddHandler(kXhciIpiVector, &gIpiRecord) != 0) {
        logPrint(0, "xHCI: failed to register xHCI IPI\n");
        sysStopCpu();
    }
    gIpiInstalled = true;
    // Vectors up to kIntExceptionLast belong to CPU exceptions, and a vector without a source has
    // no line or message behind it. In both cases the controller runs without an interrupt, and
    // its events are consumed only when something calls xhciPollEvents.
    const irqVectorRecord* source = c->vector > kIntExceptionLast ? irqGetVectorRecord(c->vector) : nullptr;
    if (source != nullptr && source->source != IrqSource::None) {
        gIrqRecord = intHandlerRecord{controllerInterrupt,
                                      static_cast<u32>(reinterpret_cast<uintptr_t>(c)),
                                      -1,
                                      kIntFilterAny,
                                      static_cast<s32>(cpu),
                                      nullptr};
        if (intAddHandler(c->vector, &gIrqRecord) != 0) return errSet(kErrXhciConfig, kLocInterrupt, c->vector);
        const u8 b = static_cast<u8>(c->configAddress >> 16), d = static_cast<u8>(c->configAddress >> 11 & 0x1F),
                 f = static_cast<u8>(c->configAddress >> 8 & 7);
        if (source->source == IrqSource::Msi) msiRegisterFunctionController(c->vector, pciFindDevice(b, d, f));
        irqControllerCall(c->vector, static_cast<u8>(cpu), cpu);
    }
    // The interrupter's own enable and the controller-wide one in the command register are both
    // needed before an interrupt is raised.
    wr32(c, c->interrupter0 + kXhciIman, kXhciImanEnable);
    wr32(c, c->operational + kXhciOpUsbCmd, kXhciCmdRun | kXhciCmdInterrupts);
    if (!xhciDevelopmentMode()) return 0;
    if (source != nullptr && source->source != IrqSource::None)
        logPrintNoScreen("xHCI: CPU %u serves the controller (vector %u)\n", cpu, c->vector);
    else logPrintNoScreen("xHCI: CPU %u serves the controller (no interrupt vector)\n", cpu);
    return 0;
}

u32 xhciServiceCpu() { return gController != nullptr ? gServiceCpu : kNoCpu; }
XhciController* xhciGetController() { return gController; }

// The first argument is ignored, as there is a single controller. The outputs are left untouched
// when the result is false.
bool xhciGetControllerBar(u32, u64* base, u64* size) {
    if (gController == nullptr) return false;
    *base = gController->barBase;
    *size = gController->barSize;
    return true;
}

bool xhciOsConcerned(u8 bootApic) { return gController != nullptr && partitionIsVirtualized(bootApic); }

// ---- The controller list ----------------------------------------------------------------

XhciController* xhciFindVirtualController(u32 os) {
    // The lock covers the walk, not the controller returned: the caller must make sure itself that
    // the state is not removed while in use. Passing kXhciOsReal finds the host controller.
    const u32 cpu = self();
    lock(&gListLock, cpu);
    XhciController* found = nullptr;
    for (ListNode* n = gList; n != nullptr && found == nullptr; n = n->next)
        if (n->os == os) found = n->state;
    unlock(&gListLock, cpu);
    return found;
}

// The node is allocated before the lock is taken, which keeps the locked part down to the append.
// Without a shared controller or a state nothing is added, and the result is still 0.
u32 xhciAddVirtualController(XhciController* state, u32 os) {
    if (gController == nullptr || state == nullptr) return 0;
    auto* node = static_cast<ListNode*>(calloc(1, sizeof(ListNode)));
    if (node == nullptr) return errSet(kErrNotEnoughMemory, kLocRecord, sizeof(ListNode));
    *node = ListNode{state, nullptr, os};
    const u32 cpu = self();
    lock(&gListLock, cpu);
    ListNode** at = &gList;
    while (*at != nullptr) at = &(*at)->next;
    *at = node;
    unlock(&gListLock, cpu);
    return 0;
}

// Removes the first node with this state and returns -1 if there is none. The host's own node is
// passed over, so it cannot be removed this way.
s32 xhciRemoveVirtualController(XhciController* state, u32 cpu) {
    lock(&gListLock, cpu);
    ListNode* found = nullptr;
    for (ListNode** at = &gList; *at != nullptr; at = &(*at)->next) {
        if ((*at)->state != state || (*at)->os == kXhciOsReal) continue;
        found = *at;
        *at = found->next;
        break;
    }
    unlock(&gListLock, cpu);
    if (found == nullptr) return -1;
    // The node is already out of the list, so the OS is no longer found through it while its slots
    // are disabled. The hook runs after the unlock and may search the list itself.
    if (gHooks.disableOsSlots != nullptr) gHooks.disableOsSlots(gController, found->os, cpu);
    free(found);
    return 0;
}

// ---- Doorbells ------------------------------------------------------------------------------

u32 xhciQueueDoorbell(u32 os, u32 index, u32 target, u32 cpu) {
    XhciController* c = gController;
    if (c == nullptr || gWaiting == nullptr) return 0;
    if (!validDoorbell(c, os, index, target)) {
        logPrint(3, "xHCI: OS %u rang doorbell %u with target %u: the OS is stopped\n", os, index, target);
        if (gHooks.stopOs != nullptr) gHooks.stopOs(os);
        return errSet(kErrXhciConfig, kLocDoorbell, os, index, target);
    }
    bool kick = false;
    lock(&gQueueLock, cpu);
    u32& pending = gWaiting->pending[os][index];
    // If OS 2 rings slot 3 with target 1, bit 1 of pending[2][3] is set and one entry queued. A
    // second ring before it is served finds the bit set and adds nothing, so one guest cannot fill
    // the queue by repeating a doorbell.
    const u32 bit = 1u << target;
    if ((pending & bit) == 0) {
        pending |= bit;
        if (gQueued < kXhciDoorbellQueue) {
            push(os, index, target);
        } else {
            // The pending bit is set as well, so a repeat of this doorbell joins it here instead
            // of being counted twice.
            gWaiting->unqueued[os][index] |= bit;
            ++gUnqueuedCount;
        }
        kick = true;
    }
    unlock(&gQueueLock, cpu);
    // A doorbell that joined a waiting one needs no second interrupt.
    if (kick && gServiceCpu != kNoCpu)
        (gHooks.sendIpi != nullptr ? gHooks.sendIpi : apicSendIpi)(gServiceCpu, kXhciIpiVector);
    return 0;
}

// Returns false when nothing waits. Any output pointer may be null.
bool xhciTakeDoorbell(u32* os, u32* index, u32* target, u32 cpu) {
    if (gWaiting == nullptr) return false;
    u32 o = 0, i = 0, t = 0;
    bool taken = false;
    lock(&gQueueLock, cpu);
    const DoorbellEntry& e = gQueue[gConsumer];
    if (gQueued != 0 && e.phase == gConsumerPhase) {
        o = e.os;
        i = e.index;
        t = e.target;
        // Cleared before the doorbell is served. A guest ringing again during the service thus
        // gets a new entry and a new interrupt, and work it added after its ring was read is not
        // lost.
        gWaiting->pending[o][i] &= ~(1u << t);
        if (++gConsumer == kXhciDoorbellQueue) {
            gConsumer = 0;
            gConsumerPhase ^= 1;
        }
        --gQueued;
        taken = true;
    } else if (gUnqueuedCount != 0) {
        // Reached only with nothing left in the queue, so queued doorbells go ahead of those that
        // found it full.
        taken = takeUnqueued(&o, &i, &t);
    }
    unlock(&gQueueLock, cpu);
    if (!taken) return false;
    if (os != nullptr) *os = o;
    if (index != nullptr) *index = i;
    if (target != nullptr) *target = t;
    return true;
}

void xhciServeDoorbells(u32 cpu) {
    // Every waiting doorbell is served once per interrupt; those rung meanwhile
    // bring their own.
    for (u32 n = 0; n < kXhciDoorbellQueue + 1; ++n) {
        u32 os = 0, index = 0, target = 0;
        if (!xhciTakeDoorbell(&os, &index, &target, cpu)) return;
        if (gHooks.doorbell != nullptr) gHooks.doorbell(gController, os, index, target, cpu);
    }
}

// ---- The command ring -------------------------------------------------------------------------

u32 xhciSubmitCommand(XhciController* c, const XhciTrb& command, u64 context, u32 tag, u32 cpu) {
    lock(&gCommandLock, cpu);
    // Counts the commands whose completion has not been seen. At the limit the caller gets
    // kXhciErrRingFull, nothing is written and it may try again after completions were processed.
    if (c->outstanding >= kXhciMaxOutstanding) {
        unlock(&gCommandLock, cpu);
        return kXhciErrRingFull;
    }
    // The Link TRB is written only when a command needs the slot behind it. Until then the
    // controller waits at the link slot, whose cycle bit is still that of the lap before. The link
    // carries the current cycle; after it the producer's cycle flips, as the controller's does
    // through the toggle bit.
    if (c->commandEnqueue == kXhciCommandLinkSlot) {
        const XhciTrb link{c->commandRing, 0,
                           kXhciTrbLink << kXhciTrbTypeShift | kXhciTrbToggleCycle | (c->commandCycle & kXhciTrbCycle)};
        hwPhysWrite(c->commandRing + static_cast<u64>(kXhciCommandLinkSlot) * sizeof(XhciTrb), &link, sizeof(link));
        c->commandEnqueue = 0;
        c->commandCycle ^= 1;
    }
    // Stored before the TRB becomes valid, so a completion that arrives at once already finds its
    // shadow.
    c->shadow[c->commandEnqueue] = XhciCommandShadow{context, tag, command.control};
    XhciTrb trb = command;
    trb.control = (trb.control & ~kXhciTrbCycle) | (c->commandCycle & kXhciTrbCycle);
    // The cycle bit goes last: the controller must not see a half-written TRB.
    const u64 at = c->commandRing + static_cast<u64>(c->commandEnqueue) * sizeof(XhciTrb);
    // The first write carries the opposite cycle bit, so the controller still regards the slot as
    // empty. The single 32-bit write of the control word then hands over the complete TRB.
    XhciTrb stale = trb;
    stale.control ^= kXhciTrbCycle;
    hwPhysWrite(at, &stale, sizeof(stale));
    hwPhysWrite32(at + offsetof(XhciTrb, control), trb.control);
    ++c->commandEnqueue;
    ++c->outstanding;
    unlock(&gCommandLock, cpu);
    wr32(c, c->doorbells, 0);
    return 0;
}

// An address 48 bytes into the ring gives shadow 3, a TRB being 16 bytes. Null for an address
// outside the ring, one inside a TRB, or the link slot, which holds no command; the address comes
// from an event, so callers must expect null.
const XhciCommandShadow* xhciCommandShadowOf(const XhciController* c, u64 trbAddress) {
    if (c == nullptr || c->shadow == nullptr || trbAddress < c->commandRing) return nullptr;
    const u64 offset = trbAddress - c->commandRing;
    if (offset % sizeof(XhciTrb) != 0 || offset / sizeof(XhciTrb) >= kXhciCommandLinkSlot) return nullptr;
    return &c->shadow[offset / sizeof(XhciTrb)];
}

// ---- The ring pool ----------------------------------------------------------------------------

XhciPoolEntry* xhciAllocRing(u32 cpu) {
    // Hands out the first free entry, or null when all are in use. The memory is not cleared here,
    // so a ring may still hold the TRBs of its last use.
    XhciController* c = gController;
    if (c == nullptr) return nullptr;
    XhciPoolEntry* found = nullptr;
    lock(&gPoolLock, cpu);
    for (XhciPoolEntry& entry : c->pool) {
        if (entry.inUse != 0) continue;
        entry.inUse = 1;
        found = &entry;
        break;
    }
    unlock(&gPoolLock, cpu);
    if (found == nullptr) logPrintNoScreen("xHCI: cannot allocate memory for transfer ring\n");
    return found;
}

// ---- Events -----------------------------------------------------------------------------------

bool xhciHostEventPending(const XhciController* c) {
    return c != nullptr &&
           (rd32(c, c->operational + kXhciOpUsbSts) & (kXhciStsEventInterrupt | kXhciStsPortChange)) != 0;
}

// The status is read again each round, so events arriving during the processing are picked up too,
// up to kXhciEventsPerPoll rounds.
void xhciPollEvents(XhciController* c) {
    if (c == nullptr) return;
    const u32 cpu = cpuGetApicId();
    for (u32 round = 0; round < kXhciEventsPerPoll && xhciHostEventPending(c); ++round) {
        // Status bits are cleared by writing them back as ones. This and the pending bit are done
        // before the events are read, so an event that comes in afterwards sets them anew and is
        // not missed.
        wr32(c, c->operational + kXhciOpUsbSts, rd32(c, c->operational + kXhciOpUsbSts));
        wr32(c, c->interrupter0 + kXhciIman, kXhciImanEnable | kXhciImanPending);
        xhciProcessEvents(c, cpu);
    }
}

// The dequeue pointer follows the events, so a command slot is reused only
// after its completion was seen.
void xhciProcessEvents(XhciController* c, u32 cpu) {
    if (c == nullptr || c->eventSegment == 0) return;
    bool consumed = false;
    // At most one full segment per call, so a controller that keeps adding events cannot hold the
    // CPU here.
    for (u32 n = 0; n < c->eventSegmentSize; ++n) {
        XhciTrb event;
        hwPhysRead(c->eventSegment + static_cast<u64>(c->eventDequeue) * sizeof(XhciTrb), &event, sizeof(event));
        if ((event.control & kXhciTrbCycle) != c->eventCycle) break;
        const XhciCommandShadow* shadow = nullptr;
        if (xhciTrbType(event.control) == kXhciTrbCommandCompletion) {
            // Null if the event names no command slot. The hook below gets the event either way,
            // and a null shadow for every event that is not a command completion.
            shadow = xhciCommandShadowOf(c, event.parameter);
            lock(&gCommandLock, cpu);
            if (c->outstanding != 0) --c->outstanding;
            unlock(&gCommandLock, cpu);
        }
        if (gHooks.event != nullptr) gHooks.event(c, &event, shadow, cpu);
        // After the last slot the controller starts over with the opposite cycle, and the expected
        // cycle has to flip with it; otherwise events of the old lap would be read again.
        if (++c->eventDequeue == c->eventSegmentSize) {
            c->eventDequeue = 0;
            c->eventCycle ^= 1;
        }
        consumed = true;
    }
    c->eventDequeuePointer = c->eventSegment + static_cast<u64>(c->eventDequeue) * sizeof(XhciTrb);
    // Written once for the whole batch. The busy bit is cleared by writing a one, which lets the
    // interrupter signal again; with no event consumed the register is left alone.
    if (consumed) xhciWrite64(c, c->interrupter0 + kXhciErdp, c->eventDequeuePointer | kXhciErdpBusy);
}

// Reads from the saved capabilities at a byte offset. The output is zeroed first, so a read beyond
// the copy returns 0; a size other than 1, 2 or 4 leaves it unchanged.
void xhciVirtRegRead(void* out, u32 size, u32 offset) {
    if (out == nullptr || (size != 1 && size != 2 && size != 4)) return;
    memset(out, 0, size);
    // The offset is tested on its own first because offset + size can wrap: 0xFFFFFFFF + 4 is 3
    // and would pass the second test.
    if (offset >= kXhciSavedCapsBytes || offset + size > kXhciSavedCapsBytes) return;
    memcpy(out, &gSavedCaps[offset], size);
}

void xhciShareReset() {
    if (gController != nullptr) {
        free(gController->shadow);
        free(gController);
    }
    gController = nullptr;
    // Frees the nodes alone. The head's state is the controller record freed above, so it must not
    // be touched here.
    while (gList != nullptr) {
        ListNode* next = gList->next;
        free(gList);
        gList = next;
    }
    free(gWaiting);
    gWaiting = nullptr;
    gServiceCpu = kNoCpu;
    gIpiInstalled = false;
    gHooks = XhciShareHooks{};
    gQueueLock = gPoolLock = gCommandLock = gListLock = kLockFree;
    gProducer = gConsumer = gQueued = gUnqueuedCount = 0;
    gProducerPhase = gConsumerPhase = 1;
    memset(gQueue, 0, sizeof(gQueue));
    memset(gSavedCaps, 0, sizeof(gSavedCaps));
}
