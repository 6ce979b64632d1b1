/*
 * Turns a guest's configuration accesses into calls on one port of the virtual network and moves
 * frames between that port and two areas in guest RAM. The constructor opens the port, fills the
 * interface slots with register objects and hooks the notification vector; vnetPciFunctionStart
 * must then give the port that vector. The register objects pass accesses to regRead and regWrite,
 * and the latter starts reset, transmit and receive. A notification sets the status word of the
 * receive area to 1 and raises the interrupt, and interruptPending reads that same word back.
 */
#include "vpci/vnet_pci_function.h"

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "vdev/vnet_area.h"

namespace {

constexpr u32 kLocNoPort = 0x09108001;
constexpr u32 kLocStart = 0x09108002;
constexpr u32 kLocReset = 0x09108003;
constexpr u32 kLocClose = 0x09108004;
constexpr u32 kVersion = 2;
constexpr u32 kSlotSize = 0x600;

// Cuts a narrow read out of the whole dword: a byte read at offset 0x4E has 0x4E & 3 = 2, so the
// shift is 16 and bits 16-23 come back. For a word only bit 1 of the offset counts, which picks
// the low or the high half.
u32 lane(u32 value, u16 offset, u32 size) {
    if (size == 4) return value;
    const u32 shift = 8 * (offset & (size == 2 ? 2u : 3u));
    return (value >> shift) & (size == 2 ? 0xFFFFu : 0xFFu);
}

// Every interface dword hands its accesses to the function.
class VnetRegister : public PciConfigRegister {
public:
    explicit VnetRegister(u16 at) : dword(at) {}
    u32 read32(VpciFunction* fn, u16 offset) override { return self(fn)->regRead(dword, offset, 4); }
    u32 read16(VpciFunction* fn, u16 offset) override { return self(fn)->regRead(dword, offset, 2); }
    u32 read8(VpciFunction* fn, u16 offset) override { return self(fn)->regRead(dword, offset, 1); }
    void write32(VpciFunction* fn, u16 offset, u32 v) override { self(fn)->regWrite(dword, offset, 4, v); }
    void write16(VpciFunction* fn, u16 offset, u32 v) override { self(fn)->regWrite(dword, offset, 2, v); }
    void write8(VpciFunction* fn, u16 offset, u32 v) override { self(fn)->regWrite(dword, offset, 1, v); }

private:
    // The unchecked cast holds because VnetPciFunction alone puts these registers into its slots.
    static VnetPciFunction* self(VpciFunction* fn) { return static_cast<VnetPciFunction*>(fn); }
    u16 dword;
};

constexpr u16 kInterface[] = {kVnetRegVersion,    kVnetRegReset,    kVnetRegTransmit, kVnetRegStatus,  kVnetRegRxBase,
                              kVnetRegReceive,    kVnetRegMacLow,   kVnetRegMacHigh,  kVnetRegControl, kVnetRegSlot1,
                              kVnetRegSlot2,      kVnetRegMask,     kVnetRegTxArea,   kVnetRegRxArea,  kVnetRegLookup,
                              kVnetRegPortRxBase, kVnetRegRingSize, kVnetRegVersion2, kVnetRegNotify};

// The function's address travels as a 32-bit argument, so the object must lie below 4 GiB.
HandlerResult notifyRoutine(InterruptFrame*, u32 argument) {
    reinterpret_cast<VnetPciFunction*>(static_cast<uintptr_t>(argument))->onNotify();
    return kHandlerNotHandled;
}

// Built the same way for adding and for removing the handler, so os.osNumber must not change while
// the handler is installed.
intHandlerRecord notifyRecord(VnetPciFunction* fn) {
    intHandlerRecord record{};
    record.routine = notifyRoutine;
    record.argument = static_cast<u32>(reinterpret_cast<uintptr_t>(fn));
    record.position = -1;
    record.osFilter = fn->os.osNumber;
    record.cpuFilter = kIntFilterAny;
    return record;
}

}  // namespace

VnetPciFunction::VnetPciFunction(VpciOwner* vmOwner, u8 pin, u8 legacy, u8 ioapic, const VnetPciFacts& facts)
    : VpciEmuFunction(vmOwner, kVnetPciDevice, 0x02, 0x00, 0x00, pin, legacy, ioapic), os(facts) {
    for (u32 i = os.cpuCount; i < sizeof os.cpus; ++i) os.cpus[i] = 0xFF;
    if (os.cpuCount == 0 || os.cpuCount > sizeof os.cpus) {
        fail();
        return;
    }
    // The last CPU is notified until the guest picks another through kVnetRegNotify; this index
    // must match the APIC id given to vnetOpenPort below.
    notifyIndex = os.cpuCount - 1;
    // One bit per local APIC id, 256 in all: id 10 sets bit 2 of byte 1 (10 >> 3 = 1, 10 & 7 = 2).
    u8 set[32] = {};
    for (u32 i = 0; i < os.cpuCount; ++i)
        set[os.cpus[i] >> 3] = static_cast<u8>(set[os.cpus[i] >> 3] | 1u << (os.cpus[i] & 7));
    if (!vnetAttached() || vnetGetOpenCount() >= vnetGetPortCount()) {
        fail();
        return;
    }
    const s32 opened = vnetOpenPort(os.cpus[os.cpuCount - 1], os.osNumber, set);
    if (opened < 0) {
        fail();
        return;
    }
    port = static_cast<u16>(opened);
    vnetGetPortMac(port, mac);
    // Reached only with an open port, so regRead and regWrite can use port without testing it.
    for (u16 dword : kInterface) setSlot(dword, new VnetRegister(dword));
    const intHandlerRecord record = notifyRecord(this);
    // A refused handler stops the OS but leaves the port open; the destructor still closes it and
    // skips the removal, as handlerAdded stays 0.
    if (intAddHandler(kVnetPciVector, &record) == 0) handlerAdded = 1;
    else if (owner != nullptr && owner->stop != nullptr) owner->stop(owner->stopContext, false);
}

VnetPciFunction::~VnetPciFunction() {
    if (port != kVnetNoPort && vnetClosePort(port) != 0) errSet(kErrVnetPci, kLocClose, port);
    if (handlerAdded != 0) {
        const intHandlerRecord record = notifyRecord(this);
        intRemoveHandler(kVnetPciVector, &record);
    }
}

// Leaves port at kVnetNoPort, the value by which the destructor and vnetPciFunctionStart know that
// nothing was opened.
void VnetPciFunction::fail() {
    errSet(kErrVnetPci, kLocNoPort, os.osNumber);
    if (owner != nullptr && owner->stop != nullptr) owner->stop(owner->stopContext, false);
}

// A missing area or a failed read counts as status 0, hence as no pending interrupt.
u32 VnetPciFunction::rxStatus() {
    u32 status = 0;
    if (rxArea == 0 || gmRead(&os.memory, rxArea, &status, sizeof status) != 0) return 0;
    return status;
}

bool VnetPciFunction::interruptPending() { return rxStatus() == 1; }

void VnetPciFunction::onNotify() {
    // Without a receive area there is no place for the status, so the notification is dropped.
    if (rxArea == 0) return;
    const u32 one = 1;
    // Written before the raise, because interruptPending takes its answer from this word.
    gmWrite(&os.memory, rxArea, &one, sizeof one);
    raise(cpuGetApicId());
}

u64 VnetPciFunction::setArea(u32 address, u32 size) {
    // Only inside the OS's own RAM; anything else leaves no area.
    if (address == 0 || !gmContains(&os.memory, address, size)) return 0;
    // Clearing the whole area makes status and length start at 0. A refused address returns 0, and
    // since the caller stores the result, it also withdraws the area set before.
    if (gmZero(&os.memory, address, size) != 0) return 0;
    return address;
}

// Quiets the port before its ring is reset, then turns its interrupt back on only if the guest has
// it unmasked. As mask starts at 1, a reset before the first unmasking leaves the interrupt off.
void VnetPciFunction::reset() {
    vnetDisablePortIrq(port);
    vnetAckPort(port);
    vnetResetPortRing(port);
    if (rxArea != 0) gmZero(&os.memory, rxArea, sizeof(u32));
    if (mask != 0) return;
    if (vnetEnablePortIrq(port) != 0) {
        errSet(kErrVnetPci, kLocReset, port);
        if (owner != nullptr && owner->stop != nullptr) owner->stop(owner->stopContext, false);
    }
}

void VnetPciFunction::transmit() {
    // Stays the result when there is no area or guest memory can't be read.
    s32 result = kVnetTxNoArea;
    u32 length = 0;
    if (txArea != 0 && gmRead(&os.memory, txArea, &length, sizeof length) == 0) {
        // The frame is copied once, so the guest cannot change it under the
        // switch.
        u8 frame[kVnetTxLimit];
        // The limit is tested before the copy, since the length is the guest's and frame holds
        // 1536 bytes. The longest frame ends at 4 + 1536 = 1540, inside the 1544-byte area.
        if (length > kVnetTxLimit) result = kVnetTxTooLong;
        else if (gmRead(&os.memory, txArea + kVnetTxFrameAt, frame, length) == 0)
            result = vnetTransmit(port, frame, length);
        const u32 word = static_cast<u32>(result);
        // The result replaces the length in the same word, so the guest must write the length
        // again before its next send.
        gmWrite(&os.memory, txArea, &word, sizeof word);
    }
    txResult = static_cast<u32>(result);
}

void VnetPciFunction::receive() {
    if (rxArea == 0) return;
    const u16 none = 0;
    // Cleared first, so that a receive that yields nothing leaves length 0 and not that of the
    // previous frame.
    gmWrite(&os.memory, rxArea + 4, &none, sizeof none);
    u8 frame[kVnetRxAreaSize - kVnetRxFrameAt];
    u16 length = 0;
    // The area holds less than a slot: the copy stops at its end.
    if (vnetReceive(port, frame, sizeof frame, &length) != 0) return;
    // The frame goes in before its length, so a guest that sees a length other than 0 finds the
    // data in place. The buffer is 1540 - 8 = 1532 bytes.
    gmWrite(&os.memory, rxArea + kVnetRxFrameAt, frame, length);
    gmWrite(&os.memory, rxArea + 4, &length, sizeof length);
}

u32 VnetPciFunction::regRead(u16 dword, u16 offset, u32 size) {
    switch (dword) {
    case kVnetRegVersion:
    case kVnetRegVersion2: return lane(kVersion, offset, size);
    case kVnetRegTransmit: return lane(txResult, offset, size);
    case kVnetRegStatus: return lane(rxStatus(), offset, size);
    case kVnetRegRxBase: return lane(vnetGetPortRxBase(port), offset, size);
    case kVnetRegMacLow:
    case kVnetRegMacHigh: {
        u32 v = 0;
        // mac has 8 bytes for the 6 of the address, so the high dword can be copied whole.
        memcpy(&v, mac + (dword - kVnetRegMacLow), sizeof v);
        return lane(v, offset, size);
    }
    case kVnetRegControl: {
        const u32 control = vnetGetPortFilter(port);
        if (size == 2 && (offset & 2) != 0) return 0;
        return size == 4 ? control : control & 0xFFu;
    }
    case kVnetRegSlot1:
    case kVnetRegSlot2: return lane(kSlotSize, offset, size);
    case kVnetRegMask: return lane(mask, offset, size);
    case kVnetRegLookup: return lane(lookup, offset, size);
    case kVnetRegPortRxBase:
        // The index is the guest's: a port beyond the area has no offset.
        if (size != 4 || portIndex >= vnetGetPortCount()) return 0;
        return vnetGetPortRxBase(portIndex);
    case kVnetRegRingSize:
        if (size == 4 || (size == 2 && (offset & 2) == 0)) return lane(vnetGetRxRingSize(), offset, size);
        return 0;
    case kVnetRegNotify:
        if (size == 4 || (size == 2 && (offset & 2) == 0)) return lane(notifyIndex, offset, size);
        return 0;
    default: return 0;
    }
}

void VnetPciFunction::regWrite(u16 dword, u16 offset, u32 size, u32 value) {
    // Moves the value to its lane, so the command registers react to a bit in whichever byte was
    // written: a byte of 1 at offset 0x46 becomes 0x10000 and starts a reset.
    const u32 shift = size == 4 ? 0 : 8 * (offset & (size == 2 ? 2u : 3u));
    const u32 placed = value << shift;
    switch (dword) {
    case kVnetRegReset:
        if (placed != 0) reset();
        return;
    case kVnetRegTransmit:
        if (placed != 0) transmit();
        return;
    case kVnetRegStatus:
        if (placed == 0) return;
        // The status word is cleared as well as the port, or interruptPending would go on seeing
        // 1.
        if (rxArea != 0) gmZero(&os.memory, rxArea, sizeof(u32));
        vnetAckPort(port);
        return;
    case kVnetRegReceive:
        if (placed != 0) receive();
        return;
    case kVnetRegMacLow:
    case kVnetRegMacHigh: {
        u32 v = 0;
        u8* at = mac + (dword - kVnetRegMacLow);
        memcpy(&v, at, sizeof v);
        v = pciMergeLane(v, offset, size, value);
        memcpy(at, &v, sizeof v);
        // Only a write to the high dword hands the address to the port, so the guest has to write
        // the low dword first.
        if (dword == kVnetRegMacHigh) vnetSetPortMac(port, mac);
        return;
    }
    case kVnetRegControl:
        if (size == 4 || (offset & 3) == 0) vnetSetPortFilter(port, static_cast<u8>(value));
        return;
    case kVnetRegMask: {
        const u32 old = mask;
        mask = pciMergeLane(mask, offset, size, value);
        // Only a change between zero and nonzero matters: 1 to 3 stays masked and does nothing, 3
        // to 0 enables the port's interrupt.
        if ((old == 0) == (mask == 0)) return;
        if (mask == 0) vnetEnablePortIrq(port);
        else vnetDisablePortIrq(port);
        return;
    }
    case kVnetRegTxArea:
        // Narrower writes are ignored, so an area is never set from part of an address.
        if (size == 4) txArea = setArea(value, kVnetTxAreaSize);
        return;
    case kVnetRegRxArea:
        if (size == 4) rxArea = setArea(value, kVnetRxAreaSize);
        return;
    case kVnetRegLookup: {
        u8 to[6];
        // The value written is ignored; the write itself starts a search for the first six bytes
        // of the frame in the transmit area, the destination address in Ethernet. All ones remain
        // if they can't be read.
        lookup = 0xFFFFFFFFu;
        if (txArea != 0 && gmRead(&os.memory, txArea + kVnetTxFrameAt, to, sizeof to) == 0)
            lookup = static_cast<u32>(vnetFindPortByMac(to));
        return;
    }
    case kVnetRegPortRxBase:
        // First half of a two-step query: the index is stored unchecked here and checked when this
        // dword is read.
        if (size == 4) portIndex = value;
        return;
    case kVnetRegNotify:
        // The value is an index into os.cpus, not an APIC id. notifyIndex follows only when the
        // port accepts the CPU, so reads report the one in effect.
        if (size != 4 || value >= os.cpuCount) return;
        if (vnetSetPortState(port, os.cpus[value]) == 0) notifyIndex = value;
        return;
    default: return;
    }
}

u32 vnetPciFunctionStart(VnetPciFunction* fn) {
    // The constructor has already recorded the error and asked for the stop, so only the code is
    // returned.
    if (fn->port == kVnetNoPort) return kErrVnetPci;
    if (vnetSetPortVector(fn->port, kVnetPciVector) == 0) return 0;
    const u32 err = errSet(kErrVnetPci, kLocStart, fn->port);
    if (fn->owner != nullptr && fn->owner->stop != nullptr) fn->owner->stop(fn->owner->stopContext, false);
    return err;
}
