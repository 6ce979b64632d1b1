/*
 * Reads and writes hard disks through the BIOS disk interrupt, by cylinder, head and sector or by
 * EDD packets with 64-bit sector numbers. The first lookup builds a table of drive records, and
 * probing decides for each drive which way its transfers go. Data passes through a buffer in low
 * memory, held and kept mapped between getBuffers and releaseBuffers. The boot sector readers sit
 * on top and also check the signature. A BIOS call that cannot run halts the CPU, so the callers
 * look just at the registers it returned.
 */
#include "platform/bios_disk.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "platform/bios_call.h"

namespace {

constexpr u32 kLocBiosDisk = 0x0310A001;

BiosDiskCallRoutine callRoutine = nullptr;
u32 testData = 0;
u32 testSmall = 0;

BiosDriveRecord* table = nullptr;
u32 tableCount = 0;
bool enumerated = false;

// Inside the disk group a BIOS call that could not run at all is fatal.
void callBios(InterruptFrame* frame) {
    BiosDiskCallRoutine routine = callRoutine != nullptr ? callRoutine : biosCallInterrupt;
    if (routine(frame, kDiskInterrupt, 0) != 0) cpuHaltForever();
}

u8 ah(const InterruptFrame& f) { return static_cast<u8>(f.eax >> 8); }
u32 regAx(u8 high, u8 low) { return static_cast<u32>(high) << 8 | low; }

// While the buffers are held the first megabyte stays open: they and the
// tables the BIOS points to are read there around the calls.
bool getBuffers(u32* data, u32* small) {
    if (testData != 0) {
        *data = testData;
        *small = testSmall;
    } else {
        if (biosAllocBuffers() != 0) return false;
        *data = biosGetDataBuffer();
        *small = biosGetSmallBuffer();
        if (*data == 0 || *small == 0) return false;
    }
    // Opened as the last step: a false return leaves low memory closed, and releaseBuffers belongs
    // after a true one.
    biosOpenLowMemory();
    return true;
}

void releaseBuffers() {
    biosCloseLowMemory();
    if (testData == 0) biosFreeBuffers();
}

// The EDD result buffer size by the version AH=41h reported; 0 keeps CHS.
u16 eddBufferSize(u8 version) {
    switch (version) {
    case 0x01: return 0x1A;
    case 0x20:
    case 0x21: return 0x1E;
    case 0x30: return 0x42;
    default: return 0;
    }
}

// Asks whether the drive has EDD, then for its parameters. Each early return leaves eddInUse at 0,
// so that transfers to the drive use CHS.
void probeEdd(BiosDriveRecord* r) {
    InterruptFrame f;
    memset(&f, 0, sizeof(f));
    f.eax = regAx(kDiskFnEddCheck, 0);
    f.ebx = kDiskEddCheckIn;
    f.edx = r->driveNumber;
    callBios(&f);
    if ((f.ebx & 0xFFFF) != kDiskEddCheckOut) return;
    r->eddVersion = ah(f);
    r->eddVersionLow = static_cast<u8>(f.eax);
    r->eddInterface = static_cast<u16>(f.ecx);
    r->eddExtra = static_cast<u8>(f.edx >> 8);
    u16 size = eddBufferSize(r->eddVersion);
    if (size == 0) return;
    u32 data = 0, small = 0;
    if (!getBuffers(&data, &small)) return;
    hwPhysFill(data, 0, kDiskTransferMax);
    // The BIOS takes the size of the result buffer from its first word.
    hwPhysWrite16(data, size);
    memset(&f, 0, sizeof(f));
    f.eax = regAx(kDiskFnEddParameters, 0);
    f.edx = r->driveNumber;
    f.v86Ds = data >> 4;
    f.esi = data & 0xF;
    callBios(&f);
    if ((f.eflags & kEflagsCarry) != 0) {
        releaseBuffers();
        return;
    }
    // Copy no more than the record holds, whatever size word the BIOS wrote.
    hwPhysRead(data, r->eddParameters, size);
    u32 config = 0;
    memcpy(&config, r->eddParameters + kDiskEddConfigOffset, 4);
    // The pointer lies past the 0x1A bytes asked for with version 0x01, hence the version test;
    // all ones mean that there is no table.
    if (r->eddVersion > 0x1F && (r->eddInterface & kDiskEddInterfaceEdd) != 0 && config != 0xFFFFFFFFu) {
        // A real-mode pointer can reach just past the first megabyte, which
        // holds no BIOS table.
        u64 address = static_cast<u64>(config >> 16) * 16 + (config & 0xFFFF);
        if (address + kDiskEddConfigSize <= kBiosFirstMbEnd)
            hwPhysRead(address, r->configParameters, kDiskEddConfigSize);
    }
    releaseBuffers();
    u64 total = 0;
    memcpy(&total, r->eddParameters + kDiskEddTotalOffset, 8);
    r->eddInUse = 1;
    // The record has 32 bits, so the size of a larger drive is capped; transfers still take a
    // 64-bit LBA.
    r->totalSectors = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(total);
}

// Returns the number of sectors moved; 0 for a count of 0, a count too large for the buffer or a
// disk error; -1 for null pointers, an address CHS cannot express or missing buffers.
s32 transfer(const BiosDriveRecord* drive, u64 lba, u32 count, void* data, bool write) {
    if (drive == nullptr || data == nullptr) return -1;
    if (count == 0 || static_cast<u64>(count) * kDiskSectorSize > kDiskTransferMax) return 0;
    InterruptFrame f;
    memset(&f, 0, sizeof(f));
    u32 buffer = 0, small = 0;
    if (drive->eddInUse == 0) {
        u32 cylinder = 0, head = 0, sector = 0;
        if (biosDiskLbaToChs(drive, lba, &cylinder, &head, &sector) != 0) return -1;
        // Beyond what CX and DH can carry the conversion fails.
        if (cylinder > kDiskMaxChsCylinder || head > 0xFF || sector > 0x3F) return -1;
        if (!getBuffers(&buffer, &small)) return -1;
        f.eax = regAx(write ? kDiskFnWrite : kDiskFnRead, static_cast<u8>(count));
        // CH takes cylinder bits 0 to 7, the top of CL bits 8 and 9, and the rest of CL the
        // sector: cylinder 0x123 with sector 5 gives 0x2345.
        f.ecx = (cylinder & 0xFF) << 8 | (cylinder & 0x300) >> 2 | sector;
        f.edx = head << 8 | drive->driveNumber;
        f.v86Es = buffer >> 4;
        f.ebx = buffer & 0xF;
    } else {
        if (!getBuffers(&buffer, &small)) return -1;
        // The disk address packet fills the 16-byte small buffer: its size, a zero byte, the
        // count, offset and segment of the data, then the LBA. DS:SI points at it.
        hwPhysWrite8(small, 0x10);
        hwPhysWrite8(small + 1, 0);
        hwPhysWrite16(small + 2, static_cast<u16>(count));
        hwPhysWrite16(small + 4, static_cast<u16>(buffer & 0xF));
        hwPhysWrite16(small + 6, static_cast<u16>(buffer >> 4));
        hwPhysWrite64(small + 8, lba);
        f.eax = regAx(write ? kDiskFnEddWrite : kDiskFnEddRead, 0);
        f.edx = drive->driveNumber;
        f.v86Ds = small >> 4;
        f.esi = small & 0xF;
    }
    // Clears what an earlier transfer left, so a short read does not show it. It must precede the
    // copy of the data to write.
    hwPhysFill(buffer, 0, kDiskTransferMax);
    if (write) hwPhysWrite(buffer, data, count * kDiskSectorSize);
    callBios(&f);
    if (ah(f) != 0) {
        errSet(kErrDiskAccess, kLocBiosDisk, ah(f), drive->driveNumber, static_cast<u32>(lba), count);
        releaseBuffers();
        return 0;
    }
    // A CHS call reports the sectors moved in AL; the EDD path takes the whole count once AH is 0.
    u32 done = drive->eddInUse != 0 ? count : (f.eax & 0xFF);
    if (done > count) done = count;  // never copy more than the caller's buffer
    if (!write) hwPhysRead(buffer, data, done * kDiskSectorSize);
    releaseBuffers();
    return static_cast<s32>(done);
}

// Builds the table on first use. disk counts from 0 and is matched by drive number, so a drive
// that did not answer gives null.
const BiosDriveRecord* findDrive(u32 disk) {
    if (!enumerated && biosDiskEnumerate() != 0) return nullptr;
    for (u32 i = 0; i < tableCount; ++i)
        if (table[i].valid != 0 && table[i].driveNumber == kDiskFirstHardDisk + disk) return &table[i];
    return nullptr;
}

bool bootSigned(const u8* sector) {
    return sector[kDiskBootSignatureOffset] == 0x55 && sector[kDiskBootSignatureOffset + 1] == 0xAA;
}

}  // namespace

void biosDiskSetCallRoutine(BiosDiskCallRoutine routine) { callRoutine = routine; }
void biosDiskSetBuffers(u32 data, u32 small) {
    testData = data;
    testSmall = small;
}

u32 biosDiskCount() {
    InterruptFrame f;
    memset(&f, 0, sizeof(f));
    f.eax = regAx(kDiskFnParameters, 0);
    f.edx = kDiskFirstHardDisk;
    callBios(&f);
    return ah(f) == 0 ? (f.edx & 0xFF) : 0;
}

// Slot i stays tied to the i-th hard disk: one that fails keeps valid at 0 and the loop goes on.
// The result counts valid drives, not slots.
u32 biosDiskProbe(BiosDriveRecord* records, u32 count) {
    u32 valid = 0;
    for (u32 i = 0; i < count && i < kDiskMaxDrives; ++i) {
        BiosDriveRecord* r = &records[i];
        memset(r, 0, sizeof(*r));
        r->driveNumber = static_cast<u8>(kDiskFirstHardDisk + i);
        InterruptFrame f;
        memset(&f, 0, sizeof(f));
        f.eax = regAx(kDiskFnParameters, 0);
        f.edx = r->driveNumber;
        callBios(&f);
        if (ah(f) != 0) continue;
        u32 cl = f.ecx & 0xFF, ch = (f.ecx >> 8) & 0xFF;
        r->valid = 1;
        // The BIOS gives the highest index, hence the 1, and CL's top bits are cylinder bits 8 and
        // 9. CH 0xFE with CL 0xFF gives 0x3FE + 1 = 1023 cylinders and 63 sectors.
        r->cylinders = ((cl & 0xC0) << 2 | ch) + 1;
        r->sectorsPerTrack = cl & 0x3F;
        r->heads = ((f.edx >> 8) & 0xFF) + 1;
        r->driveType = f.ebx;
        r->driveCount = f.edx & 0xFF;
        r->parameterEs = static_cast<u16>(f.v86Es);
        r->parameterDi = static_cast<u16>(f.edi);
        // At most 1024 x 256 x 63: fits 32 bits.
        r->totalSectors = static_cast<u32>(static_cast<u64>(r->cylinders) * r->heads * r->sectorsPerTrack);
        r->sectorSize = kDiskSectorSize;
        ++valid;
        // Both adjustments come after the total, which keeps the reported geometry. One sector in
        // place of 0 keeps the divisor in biosDiskLbaToChs from being 0.
        if (r->heads > kDiskMaxHeads) {
            r->heads = kDiskMaxHeads;
            r->geometryAdjusted = 1;
        }
        if (r->sectorsPerTrack == 0) {
            r->sectorsPerTrack = 1;
            r->geometryAdjusted = 1;
        }
        probeEdd(r);
    }
    return valid;
}

// enumerated is set as the last step, so biosDiskTable hands out no table whose probing has not
// finished.
s32 biosDiskEnumerate() {
    if (table != nullptr) return 0;
    u32 n = biosDiskCount();
    if (n == 0) {
        errSet(kErrDiskPartition, kLocBiosDisk);
        return -1;
    }
    // DL is a byte from the firmware; the table never holds more than eight.
    u32 slots = n < kDiskMaxDrives ? n : kDiskMaxDrives;
    table = static_cast<BiosDriveRecord*>(calloc(slots, sizeof(BiosDriveRecord)));
    if (table == nullptr) {
        errSet(kErrDiskPartition, kLocBiosDisk, n);
        return -1;
    }
    u32 found = biosDiskProbe(table, slots);
    tableCount = slots;
    if (found > n) {
        errSet(kErrDiskPartition, kLocBiosDisk, n, found);
        return -1;
    }
    enumerated = true;
    return 0;
}

const BiosDriveRecord* biosDiskTable(u32* count) {
    if (count != nullptr) *count = enumerated ? tableCount : 0;
    return enumerated ? table : nullptr;
}

// With 255 heads and 63 sectors a cylinder has 16065 sectors. LBA 16129 leaves 64 after one
// cylinder: cylinder 1, head 1, sector 2, since sectors count from 1. The narrower BIOS limits are
// checked in transfer.
s32 biosDiskLbaToChs(const BiosDriveRecord* drive, u64 lba, u32* cylinder, u32* head, u32* sector) {
    if (drive == nullptr || cylinder == nullptr || head == nullptr || sector == nullptr) return -1;
    u64 perCylinder = static_cast<u64>(drive->heads) * drive->sectorsPerTrack;
    if (perCylinder == 0) return -1;
    u64 c = lba / perCylinder;
    u64 rest = lba % perCylinder;
    if (c > 0xFFFFFFFFull) return -1;
    *cylinder = static_cast<u32>(c);
    *head = static_cast<u32>(rest / drive->sectorsPerTrack);
    *sector = static_cast<u32>(rest % drive->sectorsPerTrack + 1);
    return 0;
}

s32 biosDiskRead(const BiosDriveRecord* drive, u64 lba, u32 count, void* destination) {
    return transfer(drive, lba, count, destination, false);
}

s32 biosDiskWrite(const BiosDriveRecord* drive, u64 lba, u32 count, const void* source) {
    return transfer(drive, lba, count, const_cast<void*>(source), true);
}

// destination must hold one sector and is already filled when a missing signature makes this fail.
u32 biosDiskReadMbr(u32 disk, void* destination) {
    const BiosDriveRecord* drive = findDrive(disk);
    if (drive == nullptr || destination == nullptr) return errSet(kErrDiskPartition, kLocBiosDisk, disk);
    s32 r = biosDiskRead(drive, 0, 1, destination);
    if (r != 1) {
        logPrint(3, "Could not read from hd%x.\n", disk);
        return errSet(kErrDiskPartition, kLocBiosDisk, disk, static_cast<u32>(r));
    }
    if (!bootSigned(static_cast<const u8*>(destination))) return errSet(kErrDiskPartition, kLocBiosDisk, disk);
    return 0;
}

// Takes the partition's first sector from the MBR, whose table has four entries, hence 0 to 3. The
// MBR is read into its own buffer, so destination receives just the boot sector.
u32 biosDiskReadPartitionBoot(u32 disk, u32 partition, void* destination) {
    const BiosDriveRecord* drive = findDrive(disk);
    if (drive == nullptr || partition > 3 || destination == nullptr)
        return errSet(kErrDiskPartition, kLocBiosDisk, disk, partition);
    u8* mbr = static_cast<u8*>(malloc(kDiskSectorSize));
    if (mbr == nullptr) {
        logPrint(3, "Could not allocate 0x%08X bytes.\n", kDiskSectorSize);
        return errSet(kErrDiskPartition, kLocBiosDisk, kDiskSectorSize);
    }
    s32 r = biosDiskRead(drive, 0, 1, mbr);
    if (r != 1) {
        free(mbr);
        logPrint(3, "Could not read from hd%x.\n", disk);
        return errSet(kErrDiskPartition, kLocBiosDisk, disk, static_cast<u32>(r));
    }
    if (!bootSigned(mbr)) {
        free(mbr);
        return errSet(kErrDiskPartition, kLocBiosDisk, disk);
    }
    u32 start = 0;
    memcpy(&start, mbr + kDiskPartitionLbaOffset + kDiskPartitionEntrySize * partition, 4);
    free(mbr);
    r = biosDiskRead(drive, start, 1, destination);
    if (r != 1) {
        logPrint(3, "Could not read from hd%x.\n", disk);
        return errSet(kErrDiskPartition, kLocBiosDisk, disk, static_cast<u32>(r));
    }
    if (!bootSigned(static_cast<const u8*>(destination))) return errSet(kErrDiskPartition, kLocBiosDisk, disk);
    return 0;
}

// Records obtained from biosDiskTable are gone after this; the next lookup enumerates again.
void biosDiskRelease() {
    free(table);
    table = nullptr;
    tableCount = 0;
    enumerated = false;
}

// Issues the reset twice for the drive in the low byte and ignores the status in AH.
void biosDiskReset(u32 value) {
    for (u32 i = 0; i < 2; ++i) {
        InterruptFrame f;
        memset(&f, 0, sizeof(f));
        f.eax = regAx(kDiskFnReset, 0);
        f.edx = value & 0xFF;
        callBios(&f);
    }
}
