// INT 13h for a boot disk on a configured drive. The guest's buffers move
// through a small bounce buffer of the hypervisor's: the guest-memory view
// is checked for the whole buffer (writable for reads) and the access rules
// for the whole range before the first sector moves.
#include "storage/bios_disk.h"

#include "kernel/klib/klib.h"
#include "storage/block_device.h"

namespace {

// Sectors per bounce of a transfer.
constexpr u32 kBounceSectors = 4;
// With 512-byte sectors this is a 2048-byte array on the stack of move.
constexpr u32 kBounceBytes = kBounceSectors * kDrvSectorSize;
constexpr u32 kSegmentShift = 4;
constexpr u16 kFlatAddressMarker = 0xFFFF;
constexpr u8 kFirstHardDisk = 0x80;
constexpr u8 kTypeHardDisk = 3;
constexpr u8 kExtVersion = 0x20;
constexpr u16 kExtSupportsPackets = 1;
constexpr u16 kExtCheckOut = 0xAA55;
// CL carries two values: bits 0-5 are the sector, bits 6-7 are bits 8-9 of the cylinder. Shifting
// the masked byte left by 2 puts those two bits in place.
constexpr u32 kChsSectorMask = 0x3F;
constexpr u32 kChsCylinderHighMask = 0xC0;
constexpr u32 kChsCylinderHighShift = 2;
// The drives INT 13h reports: this one alone.
constexpr u8 kDriveCount = 1;

u8 ah(const BiosDiskFrame* f) { return static_cast<u8>(f->eax >> 8); }
u8 al(const BiosDiskFrame* f) { return static_cast<u8>(f->eax); }
u8 ch(const BiosDiskFrame* f) { return static_cast<u8>(f->ecx >> 8); }
u8 cl(const BiosDiskFrame* f) { return static_cast<u8>(f->ecx); }
u8 dh(const BiosDiskFrame* f) { return static_cast<u8>(f->edx >> 8); }
u8 dl(const BiosDiskFrame* f) { return static_cast<u8>(f->edx); }

// The upper half of the 32-bit register survives, since INT 13h results are 16-bit registers.
u32 withLow16(u32 reg, u32 value) { return (reg & 0xFFFF0000u) | (value & 0xFFFFu); }
u32 withBytes(u32 reg, u8 high, u8 low) { return withLow16(reg, static_cast<u32>(high) << 8 | low); }
// Real-mode address, computed in 64 bits without a wrap at 1 MB: FFFF:FFFF gives 0x10FFEF.
u64 linear(u16 segment, u16 offset) { return (static_cast<u64>(segment) << kSegmentShift) + offset; }

// AL is kept, so a finished CHS transfer still shows the requested sector count there. AH need not
// be 0 on success: diskType and extCheck return their result in it.
bool succeed(BiosDiskFrame* f, u8 status = 0) {
    f->eax = withBytes(f->eax, status, al(f));
    f->flags = static_cast<u16>(f->flags & ~kBiosDiskCf);
    return true;
}

// AL becomes 0, so a failed transfer reports no sectors moved. The result is true even so, because
// the call was answered; the guest sees the failure in the carry flag and AH.
bool failWith(BiosDiskFrame* f, u8 status = kBiosDiskStatusError) {
    f->eax = withBytes(f->eax, status, 0);
    f->flags = static_cast<u16>(f->flags | kBiosDiskCf);
    return true;
}

struct Transfer {
    DriveRecord* drive;
    u32 os;
    const GuestMemory* memory;
    u64 buffer;  // guest address
    u64 lba;
    u32 count;
    bool write;
};

// The guest's buffer is its own memory; a read lands in writable memory.
bool bufferAdmitted(const Transfer& t) {
    // Widened before the multiplication so the byte count cannot overflow 32 bits.
    const u64 bytes = static_cast<u64>(t.count) * kDrvSectorSize;
    if (!gmContains(t.memory, t.buffer, bytes)) return false;
    return t.write || gmWritable(t.memory, t.buffer, bytes);
}

// The OS's access rules for the whole range, before anything moves; a
// refused write is logged here, and only here.
bool rangeAdmitted(const Transfer& t) {
    // Refuses a range whose end wraps past 2^64, which would otherwise look like a small one to
    // the checks below.
    if (t.lba + t.count < t.lba) return false;
    if (t.write) {
        // Inclusive end. Both callers of run refuse a count of 0, so this does not fall below lba.
        const u64 last = t.lba + t.count - 1;
        if (drvIsRangeAssigned(t.drive, t.os, t.lba, last)) return true;
        drvLogBlockedWrite(t.drive, t.os, t.lba, last);
        return false;
    }
    // Only the verdict matters here and the piece is dropped; drvReadSectors plans each bounce
    // again when move reads it.
    DrvReadPiece pieces[1];
    return drvPlanRead(t.drive, t.os, t.lba, t.count, pieces, 1) != kDrvPlanRefused;
}

bool move(const Transfer& t) {
    u8 bounce[kBounceBytes];
    for (u32 done = 0; done < t.count;) {
        // A count of 10 moves as 4, 4 and 2 sectors. A failure in a later bounce leaves the
        // earlier ones on the disk or in the guest's memory.
        const u32 n = t.count - done < kBounceSectors ? t.count - done : kBounceSectors;
        const u64 at = t.buffer + static_cast<u64>(done) * kDrvSectorSize;
        const u32 bytes = n * kDrvSectorSize;
        if (t.write) {
            if (gmRead(t.memory, at, bounce, bytes) != 0) return false;
            if (!drvReadSectors(t.drive, t.lba + done, n, bounce, true, t.os)) return false;
        } else {
            if (!drvReadSectors(t.drive, t.lba + done, n, bounce, false, t.os)) return false;
            if (gmWrite(t.memory, at, bounce, bytes) != 0) return false;
        }
        done += n;
    }
    return true;
}

// Status of a whole transfer: 0, or the code for AH.
u8 run(const Transfer& t) {
    // The buffer comes first, so a bad one yields status 0x04 and no blocked write is logged for
    // it.
    if (!bufferAdmitted(t)) return kBiosDiskStatusBuffer;
    if (!rangeAdmitted(t) || !move(t)) return kBiosDiskStatusError;
    return 0;
}

// The LBA of the frame's cylinder, head and sector; false for sector 0 or
// a value beyond the drive's geometry.
bool chsToLba(const DriveRecord* drive, const BiosDiskFrame* f, u64* lba) {
    const u32 heads = drive->chsHeads;
    const u32 sectors = drive->chsSectorsPerTrack;
    // CH = 0x34 with CL = 0xC1 gives 0x34 | 0x300 = 0x334, cylinder 820, and sector 1.
    const u32 cylinder = ch(f) | (cl(f) & kChsCylinderHighMask) << kChsCylinderHighShift;
    const u32 head = dh(f);
    const u32 sector = cl(f) & kChsSectorMask;
    // Sectors count from 1, heads and cylinders from 0. With 255 heads and 63 sectors per track,
    // cylinder 1, head 2, sector 3 becomes (255 + 2) * 63 + 2 = 16193. A geometry with a zero in
    // it refuses every address.
    if (sector == 0 || sector > sectors || head >= heads || cylinder >= drive->biosCylinders) return false;
    *lba = (static_cast<u64>(cylinder) * heads + head) * sectors + sector - 1;
    return true;
}

bool chsTransfer(DriveRecord* drive, BiosDiskFrame* f, u32 os, const GuestMemory* gm, bool write) {
    const u32 count = al(f);
    if (count == 0) return failWith(f);
    const u64 buffer = linear(f->es, static_cast<u16>(f->ebx));
    // The limit is an exclusive end: 8 sectors at 0x85000 end exactly at 0x86000 and pass, 9 are
    // refused. Writes only read guest memory and are not held to it.
    if (!write && buffer + static_cast<u64>(count) * kDrvSectorSize > kBiosDiskChsBufferLimit)
        return failWith(f, kBiosDiskStatusBuffer);
    u64 lba = 0;
    if (!chsToLba(drive, f, &lba)) return failWith(f);
    const u8 status = run(Transfer{drive, os, gm, buffer, lba, count, write});
    return status == 0 ? succeed(f) : failWith(f, status);
}

bool extTransfer(DriveRecord* drive, BiosDiskFrame* f, u32 os, const GuestMemory* gm, bool write) {
    BiosDiskPacket p{};
    // The packet at DS:SI is copied once; the checks and the transfer use this copy, so a guest
    // changing its memory meanwhile has no effect on them.
    if (gmRead(gm, linear(f->ds, static_cast<u16>(f->esi)), &p, sizeof p) != 0) return failWith(f);
    // A shorter packet has no room for the LBA it would be read with.
    if (p.size < sizeof(BiosDiskPacket)) return failWith(f);
    if (p.count == 0 || p.count > kBiosDiskMaxExtSectors) return failWith(f);
    // FFFF:FFFF announces a flat 64-bit address behind the 16-byte packet. That form is not
    // served, and the marker must not be taken for a real segment and offset.
    if (p.segment == kFlatAddressMarker && p.offset == kFlatAddressMarker) return failWith(f);
    const u8 status = run(Transfer{drive, os, gm, linear(p.segment, p.offset), p.lba, p.count, write});
    return status == 0 ? succeed(f) : failWith(f, status);
}

bool parameters(const DriveRecord* drive, BiosDiskFrame* f) {
    // ES:DI is cleared before the checks, so it reads 0:0 after a failure too.
    f->es = 0;
    f->edi = withLow16(f->edi, 0);
    const u32 cylinders = drive->biosCylinders;
    const u32 heads = drive->chsHeads;
    if (dl(f) == 0 || cylinders == 0 || heads == 0) return failWith(f);
    // The call reports the highest cylinder and head numbers, not their counts. For 1024
    // cylinders, 255 heads and 63 sectors: last is 1023, so CH = 0xFF, CL = 0xC0 + 63 = 0xFF and
    // DH = 254.
    const u32 last = cylinders - 1;
    const u8 sectorBits = static_cast<u8>((last >> kChsCylinderHighShift & kChsCylinderHighMask) +
                                          (drive->chsSectorsPerTrack & kChsSectorMask));
    f->ecx = withBytes(f->ecx, static_cast<u8>(last), sectorBits);
    f->edx = withBytes(f->edx, static_cast<u8>(heads - 1), kDriveCount);
    // succeed keeps AL, so it has to be cleared here.
    f->eax = withBytes(f->eax, 0, 0);
    return succeed(f);
}

bool diskType(const DriveRecord* drive, BiosDiskFrame* f) {
    if (dl(f) != kFirstHardDisk || drive->biosCylinders == 0) return failWith(f);
    // One cylinder is left out of the size; the check above keeps the subtraction from wrapping.
    // 1024 x 255 x 63 gives 1023 * 16065 = 16434495 = 0xFAC53F, returned as CX = 0x00FA and DX =
    // 0xC53F.
    const u32 sectors = drive->chsSectorsPerTrack * drive->chsHeads * (drive->biosCylinders - 1u);
    f->ecx = withLow16(f->ecx, sectors >> 16);
    f->edx = withLow16(f->edx, sectors);
    return succeed(f, kTypeHardDisk);
}

bool extCheck(BiosDiskFrame* f) {
    f->ecx = withLow16(f->ecx, kExtSupportsPackets);
    f->ebx = withLow16(f->ebx, kExtCheckOut);
    return succeed(f, kExtVersion);
}

bool extParameters(const DriveRecord* drive, BiosDiskFrame* f, const GuestMemory* gm) {
    // The block is the one drvComputeBiosGeometry fills: it holds the IDENTIFY geometry, not the
    // translated one that the CHS calls use.
    if (gmWrite(gm, linear(f->ds, static_cast<u16>(f->esi)), &drive->edd, sizeof drive->edd) != 0) return failWith(f);
    return succeed(f);
}

}  // namespace

// Without a drive or a memory view even a reset fails. The functions below rely on this check and
// test neither pointer again.
bool drvBiosDiskService(DriveRecord* drive, BiosDiskFrame* frame, u32 os, const GuestMemory* memory) {
    if (drive == nullptr || memory == nullptr) return failWith(frame);
    switch (ah(frame)) {
    case kBiosDiskReset: return succeed(frame);
    case kBiosDiskReadChs: return chsTransfer(drive, frame, os, memory, false);
    case kBiosDiskWriteChs: return chsTransfer(drive, frame, os, memory, true);
    case kBiosDiskParameters: return parameters(drive, frame);
    case kBiosDiskType: return diskType(drive, frame);
    case kBiosDiskExtCheck: return extCheck(frame);
    case kBiosDiskExtRead: return extTransfer(drive, frame, os, memory, false);
    case kBiosDiskExtWrite: return extTransfer(drive, frame, os, memory, true);
    case kBiosDiskExtParameters: return extParameters(drive, frame, memory);
    default: return failWith(frame);
    }
}
