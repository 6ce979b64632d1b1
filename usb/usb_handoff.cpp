// USB hand-off. Until the firmware lets go of a controller and its
// schedules stop, the controller keeps reading the memory the firmware gave
// it and raising SMIs. Capability pointers, register offsets and schedule
// pointers come from the device: every walk stays inside the register window
// and every schedule read inside the reachable physical space.
#include "usb/usb_handoff.h"

#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/units.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"

namespace {

// The part of physical memory the seam reaches without a mapping.
constexpr u64 kReachable = k4GiB;

u64 pageDown(u64 a) { return a & ~(kPageSize4K - 1); }
// An address in the last page of the 64-bit range wraps to 0 here, which is why ehciDmaAreas
// checks a span's end against 0.
u64 pageUp(u64 a) { return (a + kPageSize4K - 1) & ~(kPageSize4K - 1); }
// The sum address + bytes is never formed, so a huge address from a device cannot wrap round and
// pass. The first test must come first, since it keeps the subtraction from going below zero.
bool reachable(u64 address, u64 bytes) { return address < kReachable && bytes <= kReachable - address; }

u32 rd32(u64 registers, u64 offset) { return hwPhysRead32(registers + offset); }
void wr32(u64 registers, u64 offset, u32 value) { hwPhysWrite32(registers + offset, value); }
// 64-bit registers as two dword reads, low half first.
u64 rd64(u64 registers, u64 offset) {
    const u64 low = rd32(registers, offset);
    return static_cast<u64>(rd32(registers, offset + 4)) << 32 | low;
}

// ---- xHCI ----

// Calls visit(offset) for every USB Legacy Support capability whose two
// dwords lie inside the window. Next pointers only move forward, and the
// count is capped as well.
template <typename Visit>
void forEachLegacyCapability(u64 registers, u32 windowSize, Visit visit) {
    // The parameter register itself has to lie inside the window before its list pointer can be
    // read.
    if (windowSize < kXhciHccParams1 + 4) return;
    // The pointer counts dwords from the register base, so a field of 0x140 puts the first
    // capability at byte 0x500. Zero means there is no list.
    u64 at = static_cast<u64>(rd32(registers, kXhciHccParams1) >> kXhciExtCapShift) * 4;
    for (u32 n = 0; at != 0 && n < kXhciCapabilityLimit && at + 4 <= windowSize; ++n) {
        const u32 capability = rd32(registers, at);
        // A legacy capability whose control dword falls outside the window is skipped, but the
        // walk goes on from its next pointer.
        if ((capability & kXhciCapIdMask) == kXhciCapLegacy && at + kXhciLegacyControl + 4 <= windowSize) visit(at);
        const u32 next = (capability >> kXhciCapNextShift) & kXhciCapNextMask;
        if (next == 0) break;
        // The next pointer is relative to the current capability and also counts dwords: 8 moves
        // on by 0x20 bytes.
        at += static_cast<u64>(next) * 4;
    }
}

// Does nothing when the firmware does not own the controller. Otherwise it sets the OS-owned bit
// and waits for the firmware to drop its own bit, for at most kXhciHandoffPolls delays. The caller
// is not told about a timeout.
void requestLegacy(u64 registers, u64 at) {
    u32 value = rd32(registers, at);
    if ((value & kXhciLegacyBiosOwned) == 0) return;
    wr32(registers, at, value | kXhciLegacyOsOwned);
    // Read back before the loop, so a firmware that lets go at once costs no delay.
    value = rd32(registers, at);
    for (u32 polls = 0; (value & kXhciLegacyBiosOwned) != 0 && polls < kXhciHandoffPolls; ++polls) {
        delayMs(kXhciHandoffPollMs);
        value = rd32(registers, at);
    }
}

void clearLegacySmis(u64 registers, u64 at) {
    const u64 control = at + kXhciLegacyControl;
    // Bits outside kXhciLegacyKeep are written as zero, while the event bits are written as ones
    // because the xHCI status bits in this register clear on a written one.
    wr32(registers, control, (rd32(registers, control) & kXhciLegacyKeep) | kXhciLegacyEvents);
}

// ---- EHCI ----

u64 ehciOperational(u64 registers) { return registers + hwPhysRead8(registers); }

// ---- areas ----

struct AreaList {
    // Both arrays belong to the caller and hold room entries each; entry i of one goes with entry
    // i of the other.
    u64* bases;
    u64* sizes;
    u32 room;
    u32 count;

    bool full() const { return count >= room; }
    void add(u64 base, u64 size) {
        // An area that no longer fits is dropped silently, so count never passes room. Callers
        // test full() mainly to spare further device and memory reads.
        if (full()) return;
        bases[count] = base;
        sizes[count] = size;
        ++count;
    }
};

bool usable(const u64* bases, const u64* sizes, u32 room) { return bases != nullptr && sizes != nullptr && room != 0; }

// Lowest and highest non-zero pointer of a table; false when none.
struct Span {
    // Starts at the highest value so that the first pointer noted replaces it.
    u64 low = ~0ull;
    u64 high = 0;
    void note(u64 pointer) {
        if (pointer == 0) return;
        if (pointer < low) low = pointer;
        if (pointer > high) high = pointer;
    }
    // Zero pointers are never noted, so a high of 0 can only mean that nothing was.
    bool any() const { return high != 0; }
    // Whole pages from the lowest pointer's page to past the highest one,
    // so a structure at the start of a page stays covered.
    u64 first() const { return pageDown(low); }
    // The + 1 matters for a pointer on a page boundary: 0x5000 gives 0x6000, where pageUp(0x5000)
    // alone would leave its page out.
    u64 end() const { return pageUp(high + 1); }
};

}  // namespace

// ---- xHCI ----

u8 xhciCapLength(u64 registers) { return hwPhysRead8(registers + kXhciCapLength); }

void xhciTakeOwnershipWindow(u64 registers, u32 windowSize) {
    forEachLegacyCapability(registers, windowSize, [&](u64 at) {
        requestLegacy(registers, at);
        // A firmware that did not let go keeps the request set; its SMIs go all the same.
        clearLegacySmis(registers, at);
    });
}

// Only asks for ownership and leaves the SMI enables as they are, unlike xhciTakeOwnershipWindow.
// The result is the offset of the operational registers.
u8 xhciRequestOwnershipWindow(u64 registers, u32 windowSize) {
    forEachLegacyCapability(registers, windowSize, [&](u64 at) { requestLegacy(registers, at); });
    return xhciCapLength(registers);
}

u8 xhciRequestOwnership(u64 registers) { return xhciRequestOwnershipWindow(registers, kXhciDefaultWindow); }

// Works on single bytes, so setting the OS byte does not rewrite the firmware's byte next to it.
// The result is false if any capability is still held by the firmware after its wait, and true
// when there was none to claim.
bool xhciClaimOwnershipWindow(u64 registers, u32 windowSize) {
    bool released = true;
    forEachLegacyCapability(registers, windowSize, [&](u64 at) {
        const u64 bios = registers + at + kXhciLegacyBiosByte;
        // Leaves only the visitor: the walk continues with the next capability.
        if (hwPhysRead8(bios) == 0) return;
        hwPhysWrite8(registers + at + kXhciLegacyOsByte, 1);
        u32 polls = 0;
        while (hwPhysRead8(bios) != 0 && polls < kXhciClaimPolls) {
            delayMs(kXhciHandoffPollMs);
            ++polls;
        }
        if (hwPhysRead8(bios) != 0) released = false;
    });
    return released;
}

bool xhciClaimOwnership(u64 registers) { return xhciClaimOwnershipWindow(registers, kXhciDefaultWindow); }

// ---- EHCI ----

void ehciDisableInterrupts(u64 registers) {
    const u64 op = ehciOperational(registers);
    if ((rd32(op, kEhciInterruptEnable) & kEhciInterruptMask) != 0) wr32(op, kEhciInterruptEnable, 0);
}

void ehciHalt(u64 registers, bool clearInterruptEnables) {
    const u64 op = ehciOperational(registers);
    wr32(op, kEhciCommand, kEhciHaltCommand);
    const u32 status = rd32(op, kEhciStatus) & kEhciStatusEvents;
    // EHCI status events clear on a written one, so writing back just the bits that were read as
    // set acknowledges those and no others.
    if (status != 0) wr32(op, kEhciStatus, status);
    if (clearInterruptEnables) ehciDisableInterrupts(registers);
}

// ---- UHCI ----

void uhciStop(u16 ioBase) {
    const u16 interrupts = static_cast<u16>(ioBase + kUhciInterruptEnable);
    // A controller with no interrupt enabled is left alone, its command register included.
    if ((hwIn16(interrupts) & kUhciInterruptMask) == 0) return;
    const u16 command = static_cast<u16>(ioBase + kUhciCommand);
    if (hwIn16(command) != kUhciSuspendCommand) hwOut16(command, kUhciSuspendCommand);
    hwOut16(command, 0);
    hwOut16(interrupts, 0);
    hwIn16(interrupts);
    const u16 status = static_cast<u16>(ioBase + kUhciStatus);
    const u16 events = static_cast<u16>(hwIn16(status) & kUhciStatusEvents);
    if (events != 0) hwOut16(status, events);
}

// ---- all controllers ----

void usbStopLegacyControllers() {
    // These carry the search position in and the match out. The end of the loop must step past the
    // match, or the same controller would be found again.
    u8 bus = 0, device = 0, function = 0;
    for (;;) {
        if (!pciProbeFindClass(kUsbClass, kUsbSubclass, &bus, &device, &function)) return;
        // The interface is the second byte of the class dword, above the revision: 0x0C032000
        // gives 0x20, an EHCI controller.
        const u8 interface = static_cast<u8>(pciCfgRead32(bus, device, function, kPciCfgClass) >> 8);
        if (interface == kUsbInterfaceUhci) {
            const u16 commandBits = static_cast<u16>(kPciCommandIo | kPciCommandBusMaster);
            const u16 command = pciCfgRead16(bus, device, function, kPciCfgCommandStatus);
            // uhciStop works through the controller's I/O ports, which answer only while I/O
            // decoding is on, so this has to come before it.
            if ((command & commandBits) != commandBits)
                pciCfgWrite16(bus, device, function, kPciCfgCommandStatus, static_cast<u16>(command | commandBits));
            pciCfgWrite16(bus, device, function, kUhciLegacySupport, kUhciLegacyOff);
            const u16 io = static_cast<u16>(pciCfgRead32(bus, device, function, kUhciBar4) & kUhciIoBaseMask);
            if (io != 0) uhciStop(io);
        } else if (interface == kUsbInterfaceEhci) {
            // The memory BAR's low four bits are its type, not address bits.
            const u32 bar = pciCfgRead32(bus, device, function, kUsbEhciBar0);
            const u32 base = bar & ~0xFu;
            // Bit 0 set marks an I/O BAR, which cannot be used as a memory address; a base of 0
            // was never assigned.
            if ((bar & 1u) == 0 && base != 0) ehciDisableInterrupts(base);
        }
        // On to the next position.
        if (++function <= kPciMaxFunction) continue;
        function = 0;
        if (++device <= kPciMaxDevice) continue;
        device = 0;
        // Tested before the increment, because a u8 bus going past 255 would wrap to 0 and start
        // the search over.
        if (bus == kPciMaxBus) return;
        ++bus;
    }
}

// ---- areas ----

u32 xhciDmaAreasWindow(u64 registers, u32 windowSize, u64* bases, u64* sizes, u32 room) {
    if (!usable(bases, sizes, room)) return 0;
    AreaList out{bases, sizes, room, 0};
    const u64 op = xhciCapLength(registers);
    // Checks the highest offsets used outside the interrupter sets, so the fixed registers read
    // below lie inside the window.
    if (windowSize <= kXhciRuntimeOffset + 4 || op + kXhciConfig + 4 > windowSize) return 0;

    const u64 ring = rd64(registers, op + kXhciCommandRing) & kXhciCommandRingMask;
    if (ring != 0) out.add(ring, kXhciCommandRingBytes);

    const u64 dcbaa = rd64(registers, op + kXhciDcbaap) & kXhciDcbaapMask;
    if (dcbaa != 0 && !out.full()) {
        out.add(dcbaa, kXhciDcbaaBytes);
        // The number of enabled device slots. The array holds one entry more, because entry 0
        // points to the scratchpad array instead of a device context.
        const u32 slots = rd32(registers, op + kXhciConfig) & 0xFF;
        const u32 params2 = rd32(registers, kXhciHcsParams2);
        // The count is split into two five-bit parts: a high part of 1 and a low part of 2 make
        // 34.
        const u32 scratchpads = ((params2 >> kXhciScratchHighShift) & kXhciScratchPartMask) << 5 |
                                ((params2 >> kXhciScratchLowShift) & kXhciScratchPartMask);
        // The array lies in the firmware's memory; read it only where it is reachable.
        if (reachable(dcbaa, 8ull * (slots + 1))) {
            for (u32 i = 0; i <= slots && !out.full(); ++i) {
                const u64 entry = hwPhysRead64(dcbaa + 8ull * i) & kXhciDcbaapMask;
                if (entry == 0) continue;
                if (i == 0) {
                    if (scratchpads != 0) out.add(entry, scratchpads * kXhciScratchEntryBytes);
                } else {
                    out.add(entry, kXhciDeviceContextBytes);
                }
            }
        }
    }

    const u64 runtime = rd32(registers, kXhciRuntimeOffset) & kXhciRuntimeOffsetMask;
    const u32 interrupters = (rd32(registers, kXhciHcsParams1) >> kXhciMaxIntrsShift) & kXhciMaxIntrsMask;
    for (u32 i = 0; i < interrupters && !out.full(); ++i) {
        const u64 set = runtime + kXhciInterrupterFirst + static_cast<u64>(kXhciInterrupterStride) * i;
        // The sets lie at rising offsets, so once one is outside the window all later ones are
        // too.
        if (set + kXhciErstBase + 8 > windowSize) break;
        const u64 table = rd64(registers, set + kXhciErstBase) & ~0x3Full;
        if (table == 0) continue;
        // The listed area starts at the table's page and still covers the whole table.
        const u64 entries = rd32(registers, set + kXhciErstSize) & kXhciErstSizeMask;
        // With 16-byte entries, a one-entry table at 0x12340 is listed as base 0x12000 and size
        // 0x350.
        out.add(pageDown(table), (table - pageDown(table)) + entries * kXhciErstEntryBytes);
    }
    return out.count;
}

u32 ehciDmaAreas(u64 registers, u64* bases, u64* sizes, u32 room) {
    if (!usable(bases, sizes, room)) return 0;
    AreaList out{bases, sizes, room, 0};
    const u64 op = ehciOperational(registers);
    // Supplies the upper 32 bits of the frame list address and of every link read from the list.
    const u64 segment = static_cast<u64>(rd32(op, kEhciSegment)) << 32;
    const u64 list = segment | (rd32(op, kEhciPeriodicBase) & kEhciPeriodicBaseMask);
    if (list == 0) return 0;
    out.add(list, kEhciFrameListBytes);

    static constexpr u32 kEntries[4] = {1024, 512, 256, 1024};
    // The size field picks the number of frames; its fourth value, which names no size in EHCI, is
    // treated as the full 1024.
    const u32 entries = kEntries[(rd32(op, kEhciCommand) >> kEhciFrameListSizeShift) & kEhciFrameListSizeMask];
    // The frame list stays listed even when its entries cannot be read.
    if (out.full() || !reachable(list, 4ull * entries)) return out.count;
    Span span;
    for (u32 i = 0; i < entries; ++i) {
        const u32 link = hwPhysRead32(list + 4ull * i);
        if ((link & kEhciLinkTerminate) == 0 && (link & kEhciLinkMask) != 0)
            span.note(segment | (link & kEhciLinkMask));
    }
    // One area covers everything from the lowest to the highest link. A span that starts in page 0
    // or whose end wrapped to 0 is left out.
    if (span.any() && span.first() != 0 && span.end() != 0) out.add(span.first(), span.end() - span.first());
    return out.count;
}

u32 ohciDmaAreas(u64 registers, u64* bases, u64* sizes, u32 room) {
    if (!usable(bases, sizes, room)) return 0;
    AreaList out{bases, sizes, room, 0};
    const u32 hcca = rd32(registers, kOhciHcca);
    // Covers a register that was never set as well as a pointer into page 0.
    if (hcca < kPageSize4K) return 0;
    out.add(pageDown(hcca), kOhciHccaBytes);
    if (out.full()) return out.count;
    Span span;
    const u64 table = hcca & kOhciHccaMask;
    for (u32 i = 0; i < kOhciInterruptEntries; ++i) span.note(hwPhysRead32(table + 4ull * i));
    // Listed only if all entries share one page: 0x5010 and 0x5FE0 give 0x1000 bytes, while 0x5010
    // and 0x6010 give 0x2000 and are left out.
    if (span.any() && span.end() - span.first() <= kPageSize4K) out.add(span.first(), span.end() - span.first());
    return out.count;
}

u32 usbPciFrameArea(u32 ioBase, u64* bases, u64* sizes, u32 room) {
    // Takes an I/O port base, not a register address; anything above 0xFFFF would be cut to a
    // different port by the cast below.
    if (!usable(bases, sizes, room) || ioBase == 0 || ioBase > 0xFFFF) return 0;
    const u32 frames = hwIn32(static_cast<u16>(ioBase + kUhciFrameBase)) & kUhciFrameBaseMask;
    if (frames == 0) return 0;
    bases[0] = frames;
    sizes[0] = kUhciFrameListBytes;
    return 1;
}
