/*
 * Composes a legacy guest's low megabyte in a host buffer, then exposes parts of it to the guest.
 * The constructor only fetches the buffer's base. setup() clears the buffer, copies the images,
 * builds the BIOS data area and copies the EBDA, and maps the windows last, so the guest's view
 * never points at half-filled memory. A failure stops the OS and returns an error.
 */
#include "vdev/vbios_memory.h"

#include "kernel/error.h"
#include "kernel/hw.h"

namespace {

constexpr u32 kLocNoBuffer = 0x08120001;
constexpr u32 kLocMap = 0x08120002;
constexpr u32 kLocImage = 0x08120003;
constexpr u64 kHostBda = 0x400;
constexpr u32 kBdaCopy = 256;
constexpr u32 kBdaEbdaSegment = 0x0E;
constexpr u32 kEquipment = 0x10;
constexpr u32 kSegments[] = {0xF000, 0xE000};

void zeroPhys(u64 address, u32 size) {
    // Writes whole dwords, so size must be a multiple of 4 or the last write runs past the end.
    for (u32 i = 0; i < size; i += 4) hwPhysWrite32(address + i, 0);
}

void copyPhys(u64 to, u64 from, u32 size) {
    u8 buffer[256];
    for (u32 done = 0; done < size;) {
        const u32 n = size - done < sizeof buffer ? size - done : static_cast<u32>(sizeof buffer);
        hwPhysRead(from + done, buffer, n);
        for (u32 i = 0; i < n; ++i) hwPhysWrite8(to + done + i, buffer[i]);
        done += n;
    }
}

}  // namespace

VbiosMemory::VbiosMemory(VbiosMemoryHost* host) : host_(host), lowBase_(host->lowBase()) {
    if (lowBase_ == 0) {
        errSet(kErrVbiosMemNone, kLocNoBuffer, 0, kVbiosLowSize);
        host_->stopOs();
    }
}

u32 VbiosMemory::setup() {
    if (lowBase_ == 0) {
        host_->stopOs();
        return errSet(kErrVbiosMemNone, kLocNoBuffer, 0, kVbiosLowSize);
    }
    zeroPhys(lowBase_, 0xA0000);
    // The gap from 0xA0000 to 0xDFFFF is not cleared, since no window maps it.
    zeroPhys(lowBase_ + 0xE0000, 0x20000);
    for (u32 segment : kSegments) {
        const u64 image = host_->image(segment);
        if (image == 0) {
            host_->stopOs();
            return errSet(kErrVbiosMemNone, kLocImage, segment);
        }
        copyPhys(lowBase_ + static_cast<u64>(segment) * 16, image + kVbiosImageHeader, kVbiosImageBody);
    }

    // BIOS data area: the host's, with only this OS's serial and parallel
    // ports and no diskette drives.
    const u64 bda = lowBase_ + kHostBda;
    copyPhys(bda, kHostBda, kBdaCopy);
    // Clears the words at 0x00 to 0x0C, four serial and three parallel bases; the EBDA segment at
    // 0x0E stays the host's.
    for (u32 i = 0; i < 0x0E; i += 2) hwPhysWrite16(bda + i, 0);
    u16 bases[4];
    bool owned[4];
    u32 coms = 0, lpts = 0;
    const u32 nc = host_->comPorts(bases, owned, 4);
    for (u32 i = 0; i < nc && i < 4; ++i)
        if (owned[i]) hwPhysWrite16(bda + 2 * i, bases[i]), ++coms;
    const u32 nl = host_->lptPorts(bases, owned, 3);
    for (u32 i = 0; i < nl && i < 3; ++i)
        if (owned[i]) hwPhysWrite16(bda + 8 + 2 * i, bases[i]), ++lpts;
    // 0x3E drops bit 0 (diskette present) and bits 6 and 7 (diskette count).
    hwPhysWrite8(bda + kEquipment, static_cast<u8>(hwPhysRead8(bda + kEquipment) & 0x3E));
    u8 high = hwPhysRead8(bda + kEquipment + 1);
    // Two serial ports and one parallel port give 2 << 1 | 1 << 6 = 0x44.
    high = static_cast<u8>((high & ~0xCEu) | (coms & 7) << 1 | (lpts & 3) << 6);
    hwPhysWrite8(bda + kEquipment + 1, high);

    // The firmware's EBDA only, where it lies inside the guest's EBDA window.
    const u64 ebda = static_cast<u64>(hwPhysRead16(kHostBda + kBdaEbdaSegment)) * 16;
    if (ebda != 0) {
        // The EBDA's first byte is its size in KB. Segment 0x9FC0 with size 1 spans 0x9FC00 to
        // 0xA0000, which just fits the window and is copied.
        const u64 size = static_cast<u64>(hwPhysRead8(ebda)) * 1024;
        const VbiosWindow& w = kVbiosWindows[1];
        if (size != 0 && ebda >= w.guest && ebda + size <= static_cast<u64>(w.guest) + w.size)
            copyPhys(lowBase_ + ebda, ebda, static_cast<u32>(size));
    }

    for (const VbiosWindow& w : kVbiosWindows) {
        if (host_->mapWindow(w.guest, lowBase_ + w.guest, w.size) != 0) {
            host_->stopOs();
            return errSet(kErrVbiosMemMap, kLocMap, w.guest, w.size);
        }
    }
    return 0;
}
