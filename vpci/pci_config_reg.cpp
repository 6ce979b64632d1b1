/*
 * Answers the guest's reads and writes of single configuration dwords, deciding per byte lane
 * whether the device, through the function's physRead and physWrite, or state held in the register
 * object supplies the result. Narrow accesses are mostly reduced to a lane of the containing
 * dword. BARs answer a size probe from a stored value: an all-ones dword write sets probing, and
 * reads then differ until another value is written. An I/O BAR also owns traps on the VM's port
 * bus, which are dropped and registered again when its base changes and dropped for good in its
 * destructor.
 */
#include "vpci/pci_config_reg.h"

#include "kernel/hw.h"
#include "vmm/vm_io_bus.h"
#include "vpci/vpci_function.h"

// The value is masked after the shift, so bits above the access width cannot spill into a
// neighbouring lane. Merging byte 0xAB at offset 1 into 0x11223344 uses shift 8 and mask 0xFF00
// and gives 0x1122AB44.
u32 pciMergeLane(u32 dword, u16 offset, u32 width, u32 value) {
    if (width >= 4) return value;
    const u32 shift = width == 2 ? pciLaneShift16(offset) : pciLaneShift8(offset);
    const u32 mask = (width == 2 ? 0xFFFFu : 0xFFu) << shift;
    return (dword & ~mask) | ((value << shift) & mask);
}

namespace {

u16 dwordOf(u16 offset) { return static_cast<u16>(offset & ~3u); }

// The lane mask a write of width bytes at offset covers, in dword bits.
u32 laneMask(u16 offset, u32 width) {
    if (width >= 4) return kPciAllOnes;
    return width == 2 ? 0xFFFFu << pciLaneShift16(offset) : 0xFFu << pciLaneShift8(offset);
}

}  // namespace

// Lanes outside the access keep their bits, write-1-to-clear bits included. With value 0x00100006,
// writableMask 0xFF and w1cMask 0x00100000, a dword write of 0x00100001 first gives 0x00100001 and
// then, with the w1c bit cleared, 0x00000001.
void PciConfigRegisterMasked::apply(VpciFunction*, u16 offset, u32 width, u32 v) {
    const u32 shift = width >= 4 ? 0 : (width == 2 ? pciLaneShift16(offset) : pciLaneShift8(offset));
    const u32 lanes = laneMask(offset, width);
    const u32 written = (v << shift) & lanes;
    const u32 keep = value & ~(writableMask & lanes);
    value = keep | (written & writableMask);
    value &= ~(written & w1cMask & lanes);
}

// ---- Physical ------------------------------------------------------------------

u32 PciConfigRegisterPhys::read32(VpciFunction* fn, u16 offset) { return fn->physRead(offset, 4); }
u32 PciConfigRegisterPhys::read16(VpciFunction* fn, u16 offset) { return fn->physRead(offset, 2); }
u32 PciConfigRegisterPhys::read8(VpciFunction* fn, u16 offset) { return fn->physRead(offset, 1); }
void PciConfigRegisterPassThrough::write32(VpciFunction* fn, u16 offset, u32 v) { fn->physWrite(offset, 4, v); }
void PciConfigRegisterPassThrough::write16(VpciFunction* fn, u16 offset, u32 v) { fn->physWrite(offset, 2, v); }
void PciConfigRegisterPassThrough::write8(VpciFunction* fn, u16 offset, u32 v) { fn->physWrite(offset, 1, v); }

// ---- Command ---------------------------------------------------------------------

u32 PciCommandRegister::read32(VpciFunction* fn, u16 offset) {
    // While active, only bit 10 is replaced by the guest's own; the other bits, the Status half
    // included, are the device's.
    const u32 device = fn->physRead(offset, 4);
    if (active == 0) return device;
    return (device & ~kVpciCommandIntxDisable) | (guestIntxDisable != 0 ? kVpciCommandIntxDisable : 0);
}

u32 PciCommandRegister::read16(VpciFunction* fn, u16 offset) {
    // Bit 10 lies in the lower half, so the upper half can be read straight from the device.
    if (active == 0 || (offset & 2) != 0) return fn->physRead(offset, 2);
    return read32(fn, dwordOf(offset)) & 0xFFFFu;
}

u32 PciCommandRegister::read8(VpciFunction* fn, u16 offset) {
    // Bit 10 falls in byte lane 1; the other three bytes need no substitution.
    if (active == 0 || (offset & 3) != 1) return fn->physRead(offset, 1);
    return (read32(fn, dwordOf(offset)) >> 8) & 0xFFu;
}

void PciCommandRegister::write32(VpciFunction* fn, u16 offset, u32 v) {
    if (active != 0) {
        // The guest's choice has to be recorded before the bit is forced on, or later reads would
        // show the forced value.
        guestIntxDisable = (v & kVpciCommandIntxDisable) != 0 ? 1 : 0;
        v |= kVpciCommandIntxDisable;
    }
    fn->physWrite(offset, 4, v);
}

void PciCommandRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    if (active != 0 && (offset & 2) == 0) {
        guestIntxDisable = (v & kVpciCommandIntxDisable) != 0 ? 1 : 0;
        v |= kVpciCommandIntxDisable;
    }
    fn->physWrite(offset, 2, v);
}

void PciCommandRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    if (active != 0 && (offset & 3) == 1) {
        // Seen from byte lane 1, bit 10 of the dword is bit 2, hence the mask shifted to 0x04.
        guestIntxDisable = (v & (kVpciCommandIntxDisable >> 8)) != 0 ? 1 : 0;
        v |= kVpciCommandIntxDisable >> 8;
    }
    fn->physWrite(offset, 1, v);
}

// ---- Class, header type --------------------------------------------------------------

u32 PciClassRevisionRegister::read8(VpciFunction* fn, u16 offset) {
    if ((offset & 3) == 0) return revision;
    return fn->physRead(offset, 1);
}

void PciClassRevisionRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 3) != 0) fn->physWrite(offset, 1, v);
}

namespace {
// Bit 7 of byte lane 2, seen in the whole dword: 16 + 7 = 23.
constexpr u32 kHeaderMultiBit = 1u << 23;
}

u32 PciHeaderTypeRegister::read32(VpciFunction* fn, u16 offset) {
    const u32 device = fn->physRead(offset, 4) & ~kHeaderMultiBit;
    return device | (fn->multiFunction != 0 ? kHeaderMultiBit : 0);
}

u32 PciHeaderTypeRegister::read16(VpciFunction* fn, u16 offset) {
    // Going through the dword read puts the multi-function mark at bit 7 of the upper half without
    // a second rule for it.
    return (read32(fn, dwordOf(offset)) >> pciLaneShift16(offset)) & 0xFFFFu;
}

u32 PciHeaderTypeRegister::read8(VpciFunction* fn, u16 offset) {
    if ((offset & 3) != 2) return fn->physRead(offset, 1);
    // Answered without touching the device; bit 7 follows fn->multiFunction at the time of the
    // read, not at construction.
    return static_cast<u32>(headerType & 0x7Fu) | (fn->multiFunction != 0 ? 0x80u : 0u);
}

void PciHeaderTypeRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 3) != 2) fn->physWrite(offset, 1, v);
}

// ---- Memory BARs ------------------------------------------------------------------------

u32 pciMemBarProbeLow(u32 barValue, u64 size) {
    // The negated size leaves ones in the address bits a guest can set, and bits 0-3 keep the
    // BAR's type flags. A size of 0x4000 with BAR value 0xF000000C gives 0xFFFFC00C. A size that
    // is a multiple of 4 GiB leaves only the flags here.
    const u32 mask = static_cast<u32>(0u - static_cast<u32>(size)) & ~0xFu;
    return (barValue & 0xFu) | mask;
}

u32 pciMemBarProbeHigh(u64 size) {
    const u32 high = static_cast<u32>(size >> 32);
    // Below 4 GiB the whole high dword is address bits, so it reads all ones; a size of 8 GiB has
    // high = 2 and gives 0xFFFFFFFE.
    return high != 0 ? 0u - high : kPciAllOnes;
}

void PciMemBarRegister::write32(VpciFunction* fn, u16, u32 v) {
    // The probe is latched here and never reaches the device, which goes on decoding at its
    // present address.
    if (v == kPciAllOnes) {
        probing = 1;
        return;
    }
    probing = 0;
    // A low half is compared without its four flag bits, which a guest may write back differently.
    // A write of another address ends the probe but is otherwise dropped, so value stays as it
    // was.
    const bool same = highHalf != 0 ? v == value : (v & ~0xFu) == (value & ~0xFu);
    // Only the host address is ever repeated to the device.
    if (same && writesBack != 0) fn->physWrite(static_cast<u16>(0x10 + 4 * index), 4, value);
}

// ---- I/O BARs ----------------------------------------------------------------------------

PciIoBarRegister::PciIoBarRegister(VmIoBus* ioBus, u32 barValue, u16 portCount)
    : bus(ioBus),
      value(static_cast<u16>((barValue & 0xFFFCu) | 1u)),
      physicalBase(static_cast<u16>(barValue & 0xFFFCu)),
      probeAnswer(static_cast<u16>((0u - portCount) | 1u)),
      size(portCount),
      windowCount(portCount) {}

PciIoBarRegister::~PciIoBarRegister() {
    // The bus holds handlers bound to this object, so they have to go before the object does.
    if (bus != nullptr) vioRemoveHandlers(bus, this);
}

// The probe answer is the negated port count with the I/O marker in bit 0: 32 ports give 0xFFE1.
u32 PciIoBarRegister::read32(VpciFunction*, u16) { return probing != 0 ? probeAnswer : value; }

u32 PciIoBarRegister::read16(VpciFunction*, u16 offset) {
    if ((offset & 2) != 0) return probing != 0 ? 0xFFFFu : 0u;
    return probing != 0 ? probeAnswer : value;
}

u32 PciIoBarRegister::read8(VpciFunction*, u16 offset) {
    const u32 lane = offset & 3u;
    if (lane >= 2) return probing != 0 ? 0xFFu : 0u;
    return ((probing != 0 ? probeAnswer : value) >> (8 * lane)) & 0xFFu;
}

void PciIoBarRegister::setValue(VpciFunction* fn, u16 next) {
    const u16 old = value;
    value = next;
    // moveTrap works from base(), which reads value, so the new value must be stored first.
    // Rewriting the same base leaves the traps alone.
    if (old != value) moveTrap(fn, static_cast<u16>(old & 0xFFFEu));
}

void PciIoBarRegister::write32(VpciFunction* fn, u16, u32 v) {
    if (v == kPciAllOnes) {
        probing = 1;
        return;
    }
    probing = 0;
    // Only 16 address bits are kept. Bits 0 and 1 are not address bits and are forced to 01, so
    // 0xD003 is stored as 0xD001.
    setValue(fn, static_cast<u16>((v & 0xFFFCu) | 1u));
}

void PciIoBarRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    probing = 0;
    // The upper half holds no stored address bits, so a write there does no more than end a probe.
    if ((offset & 2) == 0) setValue(fn, static_cast<u16>((v & 0xFFFCu) | 1u));
}

void PciIoBarRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    probing = 0;
    const u32 lane = offset & 3u;
    if (lane >= 2) return;
    // Writing 0xD0 to lane 1 of 0xC001 gives 0xD001. A base written byte by byte moves the traps
    // after each byte that changes it, passing through an intermediate base.
    const u32 merged = pciMergeLane(value, static_cast<u16>(lane), 1, v);
    setValue(fn, static_cast<u16>((merged & 0xFFFCu) | 1u));
}

bool PciIoBarRegister::registerRange(u16 first, u16 count, void (PciIoBarRegister::*member)(IoAccess*)) {
    // An empty range must stop here: last is inclusive and would come out as first - 1.
    if (count == 0) return true;
    IoTrapDesc desc{};
    desc.first = first;
    desc.last = static_cast<u16>(first + count - 1u);
    desc.handler = portHandlerBind(this, member);
    // This tag is what vioRemoveHandlers is later given to find the ranges of this register.
    desc.owner = this;
    return vioAddHandler(bus, &desc);
}

// The guest's view after a move: the device's own ports closed while the BAR
// is elsewhere, the new range translated onto them. Only this object's traps
// are removed, so a move onto another device's or the VM's own ports is
// refused by the bus instead of deleting their handler.
bool PciIoBarRegister::moveTrap(VpciFunction*, u16) { return moveWindow(); }

bool PciIoBarRegister::moveWindow() {
    if (bus == nullptr) return false;
    // Dropping the old traps first keeps them from colliding with the new range when the two
    // overlap.
    vioRemoveHandlers(bus, this);
    // Sums are kept in 32 bits so that a window running past the port space shows up in the end
    // check instead of wrapping to low ports.
    const u32 next = base() + static_cast<u32>(windowOffset);
    const u32 phys = physicalBase + static_cast<u32>(windowOffset);
    const u32 count = windowCount;
    // Back at the device's own address no translation is needed, and none of this object's traps
    // remain.
    if (next == phys) return true;
    const u32 end = next + count;
    bool ok = base() != 0 && end <= kVioPorts &&
              registerRange(static_cast<u16>(next), static_cast<u16>(count), &PciIoBarRegister::onTranslated);
    // Close the part of the physical range the new range does not cover.
    if (physicalBase != 0 && phys + count <= kVioPorts) {
        // With ports 0xC000-0xC01F, a move to 0xC010 closes 0xC000-0xC00F, and a move to 0xBFF0
        // closes 0xC010-0xC01F. If the new range was not registered, the whole physical range is
        // closed.
        u32 closeFirst = phys, closeEnd = phys + count;
        if (ok && next < closeEnd && end > closeFirst) {
            if (next > closeFirst) closeEnd = next;
            else closeFirst = end;
        }
        if (closeEnd > closeFirst)
            registerRange(static_cast<u16>(closeFirst), static_cast<u16>(closeEnd - closeFirst),
                          &PciIoBarRegister::onClosed);
    }
    return ok;
}

void PciIoBarRegister::onTranslated(IoAccess* access) {
    const u32 offset = access->port - base();
    // The offset counts from the BAR base, not from the window. An access that only partly fits is
    // refused whole: in a 0x20-port window, four bytes at 0x1E end at 0x22.
    if (offset < windowOffset || offset + access->size > static_cast<u32>(windowOffset) + windowCount) {
        onClosed(access);
        return;
    }
    const u16 port = static_cast<u16>(physicalBase + offset);
    if (access->isRead != 0) {
        access->value = access->size == 1 ? hwIn8(port) : access->size == 2 ? hwIn16(port) : hwIn32(port);
        return;
    }
    if (access->size == 1) hwOut8(port, static_cast<u8>(access->value));
    else if (access->size == 2) hwOut16(port, static_cast<u16>(access->value));
    else hwOut32(port, access->value);
}

void PciIoBarRegister::onClosed(IoAccess* access) {
    // Reads get all ones in their own width, 0xFFFF for two bytes; four bytes are a separate case
    // because shifting a 32-bit value by 32 is undefined. Writes are dropped.
    if (access->isRead != 0) access->value = access->size >= 4 ? kPciAllOnes : (1u << (8 * access->size)) - 1u;
}

// ---- Capabilities --------------------------------------------------------------------------

u32 PciCapPointerRegister::read32(VpciFunction* fn, u16 offset) { return (fn->physRead(offset, 4) & ~0xFFu) | next; }
u32 PciCapPointerRegister::read16(VpciFunction* fn, u16 offset) {
    if ((offset & 2) != 0) return fn->physRead(offset, 2);
    return (fn->physRead(offset, 2) & ~0xFFu) | next;
}
u32 PciCapPointerRegister::read8(VpciFunction* fn, u16 offset) {
    return (offset & 3) == 0 ? next : fn->physRead(offset, 1);
}
void PciCapPointerRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    // Byte 0 is the pointer chosen for the guest, so a write to it is dropped.
    if ((offset & 3) != 0) fn->physWrite(offset, 1, v);
}

u32 PciCapHeaderRegister::read32(VpciFunction* fn, u16 offset) {
    // Only the link is replaced, so the guest's list skips whatever next leaves out: device dword
    // 0x00035001 with next 0x60 reads 0x00036001.
    return (fn->physRead(offset, 4) & ~0xFF00u) | static_cast<u32>(next) << 8;
}
u32 PciCapHeaderRegister::read16(VpciFunction* fn, u16 offset) {
    if ((offset & 2) != 0) return fn->physRead(offset, 2);
    return (fn->physRead(offset, 2) & ~0xFF00u) | static_cast<u32>(next) << 8;
}
u32 PciCapHeaderRegister::read8(VpciFunction* fn, u16 offset) {
    return (offset & 3) == 1 ? next : fn->physRead(offset, 1);
}
void PciCapHeaderRegister::write32(VpciFunction* fn, u16 offset, u32 v) {
    // The write is cut down to the upper half: a dword written at 0x50 becomes a 16-bit write of v
    // >> 16 at 0x52.
    fn->physWrite(static_cast<u16>(dwordOf(offset) + 2), 2, v >> 16);
}
void PciCapHeaderRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 2) != 0) fn->physWrite(offset, 2, v);
}
// Lane 0 is the capability id, read-only in hardware; only lane 1 is ours.
void PciCapHeaderRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 3) != 1) fn->physWrite(offset, 1, v);
}

// ---- PCI Express Device Control ------------------------------------------------------------

void PcieDeviceControlRegister::write32(VpciFunction* fn, u16 offset, u32 v) {
    // The device's present payload bits are read first and merged into the guest's value; the
    // upper half of v goes through as the guest wrote it.
    const u32 current = fn->physRead(dwordOf(offset), 4);
    fn->physWrite(dwordOf(offset), 4, (v & ~kPcieMaxPayloadMask) | (current & kPcieMaxPayloadMask));
}
void PcieDeviceControlRegister::write16(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 2) != 0) {
        fn->physWrite(offset, 2, v);
        return;
    }
    // The upper half, Device Status, is written as zero, which leaves its write-1-to-clear bits
    // unchanged.
    write32(fn, dwordOf(offset), v & 0xFFFFu);
}
void PcieDeviceControlRegister::write8(VpciFunction* fn, u16 offset, u32 v) {
    if ((offset & 3) == 0) {
        // Bits 5-7 all lie in byte 0, so only that lane needs the merge: current 0x20 and guest
        // value 0x5F give 0x3F.
        const u32 current = fn->physRead(offset, 1);
        v = (v & ~kPcieMaxPayloadMask) | (current & kPcieMaxPayloadMask);
    }
    fn->physWrite(offset, 1, v);
}

// ---- Mirror command ----------------------------------------------------------------------

u32 PciMirrorCommandRegister::read32(VpciFunction* fn, u16 offset) {
    // The offset is aligned here because the narrow reads pass theirs unchanged. Until the guest
    // writes, kept is 0 and these bits read as clear whatever the device holds.
    return (fn->physRead(dwordOf(offset), 4) & ~kKeptBits) | kept;
}
u32 PciMirrorCommandRegister::read16(VpciFunction* fn, u16 offset) {
    return (read32(fn, offset) >> pciLaneShift16(offset)) & 0xFFFFu;
}
u32 PciMirrorCommandRegister::read8(VpciFunction* fn, u16 offset) {
    return (read32(fn, offset) >> pciLaneShift8(offset)) & 0xFFu;
}
