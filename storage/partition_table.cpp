/*
 * Reads a drive's MBR or GPT, checks that the partitions assigned to each OS fit the disk, and
 * builds for each such OS a private copy of the table that holds just its own entries.
 * drvReadPartitionTableFrom runs the sequence: sectors 0 and 1, classification, partition records,
 * assignment check, views. The views of all drives share the list gViews, so a lookup matches on
 * drive and OS together. drvGetSubstituteSector and drvGetOsIdentify later answer from these
 * copies without reading the disk. The access provider must be set before drvReadPartitionTable,
 * and pointers into a view end with drvReleaseTables.
 */
#include "storage/partition_table.h"

#include "kernel/digest.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "resources/pci_devices.h"

// These codes go to errSet as the place of a failure, so that errors sharing kErrDrvStorage can
// still be told apart by the check or read that raised them.
constexpr u32 kLocPartReadFirst = 0x0C02A001;
constexpr u32 kLocPartBackupRead = 0x0C02A002;
constexpr u32 kLocPartClassify = 0x0C02A003;
constexpr u32 kLocPartEbr = 0x0C02A004;
constexpr u32 kLocPartMemory = 0x0C02A005;
constexpr u32 kLocPartOsMissing = 0x0C02A006;
constexpr u32 kLocPartBounds = 0x0C02A007;
constexpr u32 kLocPartOverlap = 0x0C02A008;
constexpr u32 kLocPartNoAccess = 0x0C02A009;
constexpr u32 kLocPartSectorSize = 0x0C02A00A;
constexpr u32 kLocPartEntryArray = 0x0C02A00B;

namespace {

// IDENTIFY DEVICE words.
constexpr u32 kIdWordLba28 = 60;
// Bit 10 of word 86 tells whether 48-bit addressing is enabled, and with it which of the two
// capacity fields counts.
constexpr u32 kIdWordCommandSet2 = 86;
constexpr u16 kIdLba48Enabled = 1u << 10;
constexpr u32 kIdWordLba48 = 100;

// The protective entry of a view of a GPT disk.
constexpr u8 kProtectiveChsFirst[3] = {0x00, 0x01, 0x00};
constexpr u8 kProtectiveChsLast[3] = {0xFE, 0xFF, 0xFF};
// The sector count of an MBR entry has 32 bits, so the protective entry of a larger disk is capped
// at this value.
constexpr u32 kProtectiveMaxCount = 0xFFFFFFFFu;

// Head of one list for all drives; code that wants the views of one drive has to compare the drive
// field itself.
OsDriveView* gViews = nullptr;
// The provider is required by drvReadPartitionTable, which fails while it is null. The two hooks
// below are optional and are skipped when null.
DrvDiskAccessProvider gProvider = nullptr;
DrvIdentifyAdjuster gAdjuster = nullptr;
DrvTraceFileSearch gTraceSearch = nullptr;
// Shared answer for sectors an OS has no copy of. It is handed out by pointer, hence const.
const u8 kZeroSector[kDrvSectorSize] = {};

struct TypeName {
    u8 type;
    const char* name;
};
const TypeName kMbrTypes[] = {
    {0x00, "Empty"},
    {0x04, "FAT16 LBA < 32B"},
    {0x05, "Ext. Partition"},
    {0x06, "FAT16 LBA > 32B"},
    {0x07, "NTFS/exFAT"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32 LBA"},
    {0x0E, "FAT16 LBA"},
    {0x0F, "Ext. Partition LBA"},
    {0x27, "Windows Recovery"},
    {0x82, "Linux Swap"},
    {0x83, "Linux Native"},
    {0x85, "Linux Ext."},
    {0x8E, "Linux LVM Partition"},
    {0xAF, "Apple HFS(+)"},
    {0xEE, "EFI Prot. Partition"},
    {0xEF, "EFI System Partition"},
};

// Ties a GPT type GUID to a one-byte code, so that a partition record can carry a type in the same
// form for both schemes. The codes are MBR type numbers, for example 0x83 for a Linux filesystem.
struct GptType {
    const char* guid;
    u32 code;
    const char* name;
};
const GptType kGptTypes[] = {
    {"00000000-0000-0000-0000-000000000000", 0x00, "Unused Entry"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0x07, "Microsoft Basic Data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 0x0C, "Microsoft Reserved"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", 0x82, "Linux swap"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", 0x83, "Linux filesystem"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 0x8E, "Linux LVM"},
    {"48465300-0000-11AA-AA11-00306543ECAC", 0xAF, "Apple HFS/HFS+"},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 0xEF, "EFI System"},
};
// Stands for a GUID that is not in the table. No row above uses this value, so it can't be
// mistaken for a known type.
constexpr u32 kGptUnknownCode = 0xFF;

// Parses each table GUID to binary and compares it with the 16 bytes on disk. The result points
// into the static table and is null for an unknown GUID; a row whose text does not parse is passed
// over.
const GptType* gptTypeOf(const u8* guid) {
    for (const GptType& t : kGptTypes) {
        Uuid u{};
        if (uuidParse(t.guid, &u) && memcmp(&u, guid, sizeof(u)) == 0) return &t;
    }
    return nullptr;
}

// IDENTIFY data is an array of little-endian 16-bit words: word 60 is made of byte 120 (low) and
// byte 121 (high).
u16 identifyWord(const u8* identify, u32 word) {
    return static_cast<u16>(identify[2 * word] | identify[2 * word + 1] << 8);
}

// "Port" in the messages also names an NVMe namespace, as the unit.
void drivePrint(const DriveRecord* drive, const char* what) {
    // A drive may have no controller record; the address is then printed as 0/0/0.
    const PciDevice* c = drive->controller;
    logPrint(0, "Drive on Port %u of controller %u/%u/%u %s\n", drive->unit, c != nullptr ? c->bus : 0u,
             c != nullptr ? c->device : 0u, c != nullptr ? c->function : 0u, what);
}

// Rounds up to whole sectors. With 128-byte entries and 512-byte sectors, 128 entries take exactly
// 32 sectors, while 5 entries (640 bytes) take (640 + 511) / 512 = 2.
u32 sectorsOfEntries(u32 count) { return (count * kGptEntrySize + kDrvSectorSize - 1) / kDrvSectorSize; }

// first .. first + sectors - 1 inside the disk, computed without wrapping.
bool runInside(u64 first, u64 sectors, u64 capacity) { return first < capacity && sectors <= capacity - first; }

// Everything of one header that can be checked alone against the disk: its
// fields, its CRC, and that its entry array and the usable range lie on the
// disk on the right sides of each other.
bool headerSound(const GptHeader* h, u64 myLba, u64 capacity, bool primary) {
    if (memcmp(h->signature, kGptSignature, sizeof(kGptSignature)) != 0 || h->revision != kGptRevision) return false;
    // The size must be bounded before the CRC below, which reads headerSize bytes from the local
    // copy.
    if (h->headerSize < kGptHeaderSizeMin || h->headerSize > kGptHeaderSizeMax) return false;
    GptHeader copy;
    memcpy(&copy, h, sizeof(copy));
    // The header's CRC is defined over the header with this field zero. The change is made in a
    // copy, so the caller's sector stays as it was read.
    copy.headerCrc32 = 0;
    if (crc32(&copy, h->headerSize) != h->headerCrc32) return false;
    // A header records its own position, so one found at another LBA is rejected. The alternate
    // can't be sector 0, which holds the MBR.
    if (h->myLba != myLba || h->alternateLba == 0 || h->myLba >= capacity || h->alternateLba >= capacity) return false;
    // The entry count is limited before it is multiplied and used as an allocation size; a count
    // of zero would also make the last array sector below wrap.
    if (h->sizeOfPartitionEntry != kGptEntrySize || h->numberOfPartitionEntries == 0 ||
        h->numberOfPartitionEntries > kGptMaxEntries)
        return false;
    const u64 sectors = sectorsOfEntries(h->numberOfPartitionEntries);
    if (!runInside(h->partitionEntryLba, sectors, capacity)) return false;
    if (h->firstUsableLba > h->lastUsableLba || h->lastUsableLba >= capacity) return false;
    const u64 arrayLast = h->partitionEntryLba + sectors - 1;
    // The usable range lies strictly between the two arrays and the headers.
    if (primary)
        return h->partitionEntryLba > h->myLba && arrayLast < h->firstUsableLba && h->myLba < h->firstUsableLba;
    // The backup header follows the usable range and may stand before or after its entry array,
    // but not inside it.
    return h->partitionEntryLba > h->lastUsableLba && h->myLba > h->lastUsableLba &&
           (h->myLba < h->partitionEntryLba || h->myLba > arrayLast);
}

// Returns zeroed memory that the caller owns, or null with the error already set, so callers need
// only return kErrNotEnoughMemory.
u8* allocSectors(u32 sectors) {
    auto* p = static_cast<u8*>(calloc(sectors, kDrvSectorSize));
    if (p == nullptr) errSet(kErrNotEnoughMemory, kLocPartMemory, sectors * kDrvSectorSize);
    return p;
}

// 0 with *valid telling whether the disk carries a sound GPT; 145 when the
// backup header cannot be read, 2 without memory.
u32 checkGpt(DriveRecord* drive, const DrvDiskAccess* disk, bool* valid) {
    *valid = false;
    const auto* primary = reinterpret_cast<const GptHeader*>(drive->primaryHeader);
    // An unsound header is not an error here: 0 with *valid still false means "no GPT", and
    // drvClassifyPartitionTable decides whether the disk is then acceptable as MBR.
    if (!headerSound(primary, kGptPrimaryHeaderLba, disk->capacity, true)) return 0;
    if (drive->backupHeader == nullptr && (drive->backupHeader = allocSectors(1)) == nullptr)
        return kErrNotEnoughMemory;
    // The backup is read from where the primary says it is, not from the last sector. headerSound
    // has already established that this LBA lies on the disk.
    if (disk->read(disk->context, primary->alternateLba, 1, drive->backupHeader) != 0)
        return errSet(kErrDrvStorage, kLocPartBackupRead, static_cast<u32>(primary->alternateLba));
    const auto* backup = reinterpret_cast<const GptHeader*>(drive->backupHeader);
    if (!headerSound(backup, primary->alternateLba, disk->capacity, false)) return 0;
    // Both headers describe one table.
    if (backup->numberOfPartitionEntries != primary->numberOfPartitionEntries ||
        backup->partitionEntryArrayCrc32 != primary->partitionEntryArrayCrc32 ||
        backup->firstUsableLba != primary->firstUsableLba || backup->lastUsableLba != primary->lastUsableLba ||
        backup->alternateLba != primary->myLba)
        return 0;
    const u32 sectors = sectorsOfEntries(primary->numberOfPartitionEntries);
    // A repeated read may find a different entry count, so the old array is replaced instead of
    // reused. Only the primary array is read; for the backup, the equal CRC in its header has to
    // do.
    free(drive->entryArray);
    drive->entryArray = allocSectors(sectors);
    if (drive->entryArray == nullptr) return kErrNotEnoughMemory;
    if (disk->read(disk->context, primary->partitionEntryLba, sectors, drive->entryArray) != 0)
        return errSet(kErrDrvStorage, kLocPartEntryArray, static_cast<u32>(primary->partitionEntryLba), sectors);
    // The CRC covers the entries alone, without the padding that may fill up the last sector.
    if (crc32(drive->entryArray, primary->numberOfPartitionEntries * kGptEntrySize) !=
        primary->partitionEntryArrayCrc32)
        return 0;
    *valid = true;
    return 0;
}

// Returns the error on every call; verbose governs only the printed message.
u32 refuse(const DriveRecord* drive, bool verbose, const char* what) {
    if (verbose) drivePrint(drive, what);
    return errSet(kErrDrvStorage, kLocPartClassify, drive->unit);
}

bool isExtended(u8 type) {
    return type == kMbrTypeExtended || type == kMbrTypeExtendedLba || type == kMbrTypeLinuxExtended;
}

// Both fields must be set: a type with no sectors, or sectors with type 0, counts as an empty
// slot. This also keeps start + count - 1 from falling below the start.
bool mbrEntryUsed(const MbrEntry& e) { return e.type != kMbrTypeEmpty && e.sectorCount != 0; }

void partitionPath(char* path, u32 size, const DriveRecord* drive, u32 number) {
    snprintf(path, size, "%s/%u%s%u", kDrvPathPrefix, drive->number, kDrvPartitionInfix, number);
}

// The logical partitions of one extended partition, numbered on from *next.
u32 walkExtended(DriveRecord* drive, const DrvDiskAccess* disk, u64 extendedStart, u32* next, u64* visited,
                 u32* visitedCount, bool verbose) {
    u8 sector[kDrvSectorSize];
    u64 ebr = extendedStart;
    while (true) {
        for (u32 i = 0; i < *visitedCount; ++i)
            if (visited[i] == ebr) return refuse(drive, verbose, "has an extended partition chain that loops.");
        // Besides limiting the chain, this keeps the store below inside visited, which has
        // kPartMaxLogicals elements.
        if (*visitedCount >= kPartMaxLogicals)
            return refuse(drive, verbose, "has more logical partitions than are supported.");
        visited[(*visitedCount)++] = ebr;
        if (ebr >= disk->capacity || disk->read(disk->context, ebr, 1, sector) != 0)
            return errSet(kErrDrvStorage, kLocPartEbr, static_cast<u32>(ebr), static_cast<u32>(ebr >> 32));
        const auto* table = reinterpret_cast<const MbrSector*>(sector);
        // A sector without the signature ends the chain quietly; the logical partitions found
        // before it stay.
        if (table->signature != kMbrSignature) return 0;
        const MbrEntry& logical = table->entries[0];
        if (mbrEntryUsed(logical)) {
            bool created = false;
            PartitionAssignment* p = drvFindOrAddPartition(drive, (*next)++, kDrvOsNone, &created);
            if (p == nullptr) return kErrNotEnoughMemory;
            if (created) ++drive->partitionCount;
            p->scheme = kPartSchemeMbr;
            // Logical partitions are recorded but belong to no OS, even if the record existed
            // before with an owner.
            p->os = kDrvOsNone;
            // The two links of an EBR have different bases. The logical partition counts from its
            // own EBR, the next EBR from the start of the extended partition. With the extended
            // partition at 10000, a start of 63 gives 10063; a link of 5000 leads to the EBR at
            // 15000, whose own start of 63 gives 15063.
            p->firstLba = ebr + logical.startLba;
            p->lastLba = p->firstLba + logical.sectorCount - 1;
            p->type = logical.type;
        }
        const u32 link = table->entries[1].startLba;
        if (link == 0) return 0;
        ebr = extendedStart + link;
    }
}

u32 readMbr(DriveRecord* drive, const DrvDiskAccess* disk, bool verbose) {
    // Without a GPT, sector 1 is no header, so its copy is dropped. From here on primaryHeader may
    // be read only when hasGpt is set; the next table read allocates it again.
    free(drive->primaryHeader);
    drive->primaryHeader = nullptr;
    const auto* mbr = reinterpret_cast<const MbrSector*>(drive->sector0);
    // Shared by all walkExtended calls of this table, as is nextLogical, so numbering continues
    // from one extended partition to the next.
    u64 visited[kPartMaxLogicals];
    u32 visitedCount = 0, nextLogical = kPartFirstLogical;
    for (u32 i = 0; i < kMbrEntryCount; ++i) {
        const MbrEntry& e = mbr->entries[i];
        bool created = false;
        // Each primary slot gets a record, used or not, and its number is the slot index. The
        // drive's owner is passed as the OS for a record that has to be added.
        PartitionAssignment* p = drvFindOrAddPartition(drive, i, drive->owner, &created);
        if (p == nullptr) return kErrNotEnoughMemory;
        if (created) ++drive->partitionCount;
        p->scheme = kPartSchemeMbr;
        p->type = e.type;
        // An empty slot grants nothing, whatever LBAs it holds.
        p->firstLba = mbrEntryUsed(e) ? e.startLba : 0;
        // lastLba is inclusive: a start of 2048 with 1000 sectors ends at 3047. The sum is made in
        // 64 bits and can't wrap.
        p->lastLba = mbrEntryUsed(e) ? p->firstLba + e.sectorCount - 1 : p->firstLba;
        if (!mbrEntryUsed(e) || !isExtended(e.type)) continue;
        if (u32 error = walkExtended(drive, disk, e.startLba, &nextLogical, visited, &visitedCount, verbose);
            error != 0)
            return error;
    }
    return 0;
}

// Copies the entry array into partition records numbered by entry index. It relies on checkGpt
// having loaded the array and matched its CRC, and does no disk access of its own.
u32 readGpt(DriveRecord* drive) {
    const auto* header = reinterpret_cast<const GptHeader*>(drive->primaryHeader);
    const auto* entries = reinterpret_cast<const GptEntry*>(drive->entryArray);
    for (u32 i = 0; i < header->numberOfPartitionEntries; ++i) {
        const GptEntry& e = entries[i];
        bool created = false;
        PartitionAssignment* p = drvFindOrAddPartition(drive, i, drive->owner, &created);
        if (p == nullptr) return kErrNotEnoughMemory;
        if (created) ++drive->partitionCount;
        p->scheme = kPartSchemeGpt;
        p->firstLba = e.startingLba;
        p->lastLba = e.endingLba;
        p->type = gptTypeCode(e.typeGuid);
        memcpy(p->typeGuid, e.typeGuid, sizeof(p->typeGuid));
        memcpy(p->uniqueGuid, e.uniqueGuid, sizeof(p->uniqueGuid));
        // An unused entry loses its OS, so an assignment that names it is ignored by the later
        // checks and puts nothing into a view.
        if (!gptEntryUsed(&e)) p->os = kDrvOsNone;
    }
    return 0;
}

// Looks the partition up in the table that was read, not in its record. Logical partitions always
// count as unused here, and a number beyond the table is unused instead of an index past its end.
bool partitionInUse(const DriveRecord* drive, const PartitionAssignment* p) {
    if (p->number >= kPartFirstLogical) return false;
    // This test must precede any use of primaryHeader and entryArray, which describe the table
    // only on a GPT disk.
    if (drive->hasGpt != 0) {
        const auto* header = reinterpret_cast<const GptHeader*>(drive->primaryHeader);
        return p->number < header->numberOfPartitionEntries &&
               gptEntryUsed(reinterpret_cast<const GptEntry*>(drive->entryArray) + p->number);
    }
    if (p->number >= kMbrEntryCount) return false;
    return mbrEntryUsed(reinterpret_cast<const MbrSector*>(drive->sector0)->entries[p->number]);
}

u32 boundsFailure(const DriveRecord* drive, const PartitionAssignment* p, const char* what) {
    logPrint(0, "[%s/%u%s%u] assigned to OS%u %s (LBA %llu-%llu).\n", kDrvPathPrefix, drive->number, kDrvPartitionInfix,
             p->number, p->os, what, p->firstLba, p->lastLba);
    return errSet(kErrDrvStorage, kLocPartBounds, drive->number, p->number);
}

// Every assigned partition lies in the usable range, on no table sector, and
// on no sector of a partition of another OS.
u32 checkAssignment(const DriveRecord* drive, u64 usableFirst, u64 usableLast) {
    for (const PartitionAssignment* p = drive->partitions; p != nullptr; p = p->next) {
        if (p->os == kDrvOsNone || !partitionInUse(drive, p)) continue;
        // An end before the start must be ruled out first, since the range and overlap tests below
        // assume ordered bounds.
        if (p->lastLba < p->firstLba) return boundsFailure(drive, p, "ends before it starts");
        if (p->lastLba >= drive->capacity) return boundsFailure(drive, p, "lies past the end of the disk");
        if (p->firstLba < usableFirst || p->lastLba > usableLast)
            return boundsFailure(drive, p, "covers partition-table sectors or lies outside the usable range");
        // Starting after p compares each pair once. Partitions of the same OS may overlap, since
        // no sector then has two owners.
        for (const PartitionAssignment* q = p->next; q != nullptr; q = q->next) {
            if (q->os == kDrvOsNone || q->os == p->os || !partitionInUse(drive, q)) continue;
            // Bounds are inclusive. For p at 100-199, a q starting at 200 is clear of it, while a
            // q starting at 199 shares one sector and is refused.
            if (q->lastLba < p->firstLba || q->firstLba > p->lastLba) continue;
            logPrint(0, "[%s/%u%s%u] of OS%u overlaps [%s/%u%s%u] of OS%u.\n", kDrvPathPrefix, drive->number,
                     kDrvPartitionInfix, p->number, p->os, kDrvPathPrefix, drive->number, kDrvPartitionInfix, q->number,
                     q->os);
            logPrint(0, "Please check configuration file.\n");
            return errSet(kErrDrvStorage, kLocPartOverlap, drive->number, p->number, q->number);
        }
    }
    return 0;
}

// The view is zeroed, so it starts with no entry array and an unpatched identify copy. It joins
// gViews at once, before it is filled; if a later step fails, drvReleaseTables still finds and
// frees it.
OsDriveView* newView(DriveRecord* drive, u32 os) {
    auto* view = static_cast<OsDriveView*>(calloc(1, sizeof(OsDriveView)));
    if (view == nullptr) {
        errSet(kErrNotEnoughMemory, kLocPartMemory, sizeof(OsDriveView));
        return nullptr;
    }
    view->os = os;
    view->drive = drive;
    view->next = gViews;
    gViews = view;
    return view;
}

// The view of a GPT disk starts with only the protective entry, both headers
// and an empty entry array.
u32 startGptView(OsDriveView* view, const DriveRecord* drive) {
    const auto* header = reinterpret_cast<const GptHeader*>(drive->primaryHeader);
    auto* mbr = reinterpret_cast<MbrSector*>(view->sector0);
    // Clears just the four entries; the rest of sector 0, copied in by buildViews, including the
    // signature, remains.
    memset(mbr->entries, 0, sizeof(mbr->entries));
    MbrEntry& protective = mbr->entries[0];
    memcpy(protective.chsFirst, kProtectiveChsFirst, sizeof(protective.chsFirst));
    protective.type = kMbrTypeGptProtective;
    memcpy(protective.chsLast, kProtectiveChsLast, sizeof(protective.chsLast));
    protective.startLba = 1;
    // The protective entry starts at LBA 1 and so covers one sector less than the disk: 999 for a
    // capacity of 1000.
    const u64 count = drive->capacity - 1;
    protective.sectorCount = count > kProtectiveMaxCount ? kProtectiveMaxCount : static_cast<u32>(count);
    memcpy(view->primaryHeader, drive->primaryHeader, kDrvSectorSize);
    memcpy(view->backupHeader, drive->backupHeader, kDrvSectorSize);
    view->entrySectors = sectorsOfEntries(header->numberOfPartitionEntries);
    view->entries = allocSectors(view->entrySectors);
    return view->entries != nullptr ? 0 : kErrNotEnoughMemory;
}

// Order matters: the array's CRC is itself part of the header, so it is stored before the header's
// CRC is computed, and that field is zeroed first, just as headerSound does when it verifies one.
void sealHeader(u8* sector, const u8* entries) {
    auto* h = reinterpret_cast<GptHeader*>(sector);
    h->partitionEntryArrayCrc32 = crc32(entries, h->numberOfPartitionEntries * kGptEntrySize);
    h->headerCrc32 = 0;
    h->headerCrc32 = crc32(h, h->headerSize);
}

// Walks the table slots and copies each assigned entry into the view of its OS, creating that view
// at the OS's first partition. Logical partitions are outside the loop and don't appear in views.
u32 buildViews(DriveRecord* drive) {
    const bool gpt = drive->hasGpt != 0;
    const u32 count = gpt ? reinterpret_cast<const GptHeader*>(drive->primaryHeader)->numberOfPartitionEntries
                          : kMbrEntryCount;
    for (u32 i = 0; i < count; ++i) {
        bool created = false;
        const PartitionAssignment* p = drvFindOrAddPartition(drive, i, kDrvOsNone, &created);
        if (p == nullptr) return kErrNotEnoughMemory;
        if (p->os == kDrvOsNone) continue;
        // An assignment to an OS that is not configured stops the read with a message instead of
        // producing a view nobody could use.
        if (partitionBootApicOfId(p->os) == kOsNoApic) {
            char path[64];
            partitionPath(path, sizeof(path), drive, i);
            logPrint(0, "[%s] assigned to not configured OS%u\n", path, p->os);
            logPrint(0, "Please check configuration file.\n");
            return errSet(kErrDrvStorage, kLocPartOsMissing, drive->number, i, p->os);
        }
        OsDriveView* view = drvFindView(drive, p->os);
        if (view == nullptr) {
            if ((view = newView(drive, p->os)) == nullptr) return kErrNotEnoughMemory;
            memcpy(view->sector0, drive->sector0, kDrvSectorSize);
            if (gpt) {
                if (u32 error = startGptView(view, drive); error != 0) return error;
            } else {
                memset(reinterpret_cast<MbrSector*>(view->sector0)->entries, 0, sizeof(MbrSector::entries));
            }
        }
        // The entry keeps its index, so a partition has the same number in the view as on the disk
        // and the slots of other OSes stay empty.
        if (gpt) memcpy(view->entries + i * kGptEntrySize, drive->entryArray + i * kGptEntrySize, kGptEntrySize);
        else
            reinterpret_cast<MbrSector*>(view->sector0)->entries[i] =
                reinterpret_cast<const MbrSector*>(drive->sector0)->entries[i];
    }
    if (!gpt) return 0;
    // The CRCs can be computed only once all entries are in place. Both headers are sealed over
    // the same array, because a view holds a single copy of it.
    for (OsDriveView* v = gViews; v != nullptr; v = v->next) {
        if (v->drive != drive) continue;
        sealHeader(v->primaryHeader, v->entries);
        sealHeader(v->backupHeader, v->entries);
    }
    return 0;
}

// Whether lba lies in the entry array the header names; *offset is then the
// byte offset of its sector in the array.
bool inArray(const u8* header, u64 lba, u32 sectors, u32* offset) {
    const auto* h = reinterpret_cast<const GptHeader*>(header);
    // The first comparison guards the subtraction from wrapping. With the array at LBA 2, sector 5
    // gives offset 3 x 512 = 1536.
    if (lba < h->partitionEntryLba || lba - h->partitionEntryLba >= sectors) return false;
    *offset = static_cast<u32>(lba - h->partitionEntryLba) * kDrvSectorSize;
    return true;
}

}  // namespace

// ---- Set-up --------------------------------------------------------------------

void drvSetDiskAccessProvider(DrvDiskAccessProvider provider) { gProvider = provider; }
void drvSetIdentifyAdjuster(DrvIdentifyAdjuster adjuster) { gAdjuster = adjuster; }
void drvSetTraceFileSearch(DrvTraceFileSearch search) { gTraceSearch = search; }

// Takes the sector count from words 100-103 if 48-bit addressing is enabled, otherwise from words
// 60-61.
u64 drvCapacityFromIdentify(const u8* identify) {
    if ((identifyWord(identify, kIdWordCommandSet2) & kIdLba48Enabled) != 0) {
        u64 sectors = 0;
        // The lowest word comes first in the data, so the loop runs from word 103 down to 100.
        // Words 100 = 0x6DB0 and 101 = 0x7470 with the others zero give 0x74706DB0, or 1953525168
        // sectors.
        for (u32 i = 4; i > 0; --i) sectors = sectors << 16 | identifyWord(identify, kIdWordLba48 + i - 1);
        return sectors;
    }
    return static_cast<u64>(identifyWord(identify, kIdWordLba28 + 1)) << 16 | identifyWord(identify, kIdWordLba28);
}

// ---- Reading -------------------------------------------------------------------

u32 drvClassifyPartitionTable(DriveRecord* drive, const DrvDiskAccess* disk, bool verbose) {
    bool gpt = false;
    if (u32 error = checkGpt(drive, disk, &gpt); error != 0) return error;
    drive->hasGpt = gpt ? 1 : 0;
    const auto* mbr = reinterpret_cast<const MbrSector*>(drive->sector0);
    const bool signature = mbr->signature == kMbrSignature;
    bool protective = false;
    for (const MbrEntry& e : mbr->entries) protective = protective || e.type == kMbrTypeGptProtective;
    if (gpt && !signature) return refuse(drive, verbose, "does not contain a valid protective MBR.");
    if (gpt && !protective) return refuse(drive, verbose, "contains a hybrid MBR/GPT.");
    if (!gpt && !signature) return refuse(drive, verbose, "does not contain a valid MBR.");
    if (!gpt && protective) return refuse(drive, verbose, "contains a protective MBR but no GPT.");
    return 0;
}

// Obtains disk access through the registered provider and hands over to drvReadPartitionTableFrom,
// which can also be called directly with an access of the caller's own.
u32 drvReadPartitionTable(DriveRecord* drive, bool verbose) {
    DrvDiskAccess disk{};
    if (gProvider == nullptr || !gProvider(drive, &disk))
        return errSet(kErrDrvStorage, kLocPartNoAccess, drive->number);
    return drvReadPartitionTableFrom(drive, &disk, verbose);
}

u32 drvReadPartitionTableFrom(DriveRecord* drive, const DrvDiskAccess* disk, bool verbose) {
    if (disk->sectorSize != kDrvSectorSize) {
        const PciDevice* c = drive->controller;
        logPrint(0,
                 "Drive on Port %u of controller %u/%u/%u has %u-byte sectors; only 512-byte sectors are supported.\n",
                 drive->unit, c != nullptr ? c->bus : 0u, c != nullptr ? c->device : 0u,
                 c != nullptr ? c->function : 0u, disk->sectorSize);
        return errSet(kErrDrvStorage, kLocPartSectorSize, drive->number, disk->sectorSize);
    }
    // The rules and the protective entry need the size before the table.
    drive->capacity = disk->capacity;
    // A raw drive gets its owner's view before the table is read, so the view and its identify
    // data exist even if the table turns out unreadable or invalid. The lookup prevents a second
    // view on a repeated read.
    if (drive->rawAccess != 0 && drvFindView(drive, drive->owner) == nullptr) {
        OsDriveView* view = newView(drive, drive->owner);
        if (view == nullptr) return kErrNotEnoughMemory;
        if (disk->identify != nullptr) memcpy(view->identify, disk->identify, kDrvSectorSize);
    }
    if (drive->sector0 == nullptr && (drive->sector0 = allocSectors(1)) == nullptr) return kErrNotEnoughMemory;
    if (drive->primaryHeader == nullptr && (drive->primaryHeader = allocSectors(1)) == nullptr)
        return kErrNotEnoughMemory;
    // Sectors 0 and 1 are both needed, hence the minimum capacity of 2; it is tested first, so a
    // smaller disk is not read at all.
    if (disk->capacity < 2 || disk->read(disk->context, 0, 1, drive->sector0) != 0 ||
        disk->read(disk->context, 1, 1, drive->primaryHeader) != 0)
        return errSet(kErrDrvStorage, kLocPartReadFirst, drive->number);

    if (u32 error = drvClassifyPartitionTable(drive, disk, verbose); error != 0) {
        if (verbose) drivePrint(drive, "contains no valid partition table.");
        return error;
    }
    const u32 error = drive->hasGpt != 0 ? readGpt(drive) : readMbr(drive, disk, verbose);
    if (error != 0) return error;
    // Runs once the partition records are filled, but before the assignments are checked, and for
    // raw drives as well.
    if (gTraceSearch != nullptr) gTraceSearch(drive);
    // A raw drive needs no assignment check and no filtered table; usableFirst and usableLast are
    // left untouched.
    if (drive->rawAccess != 0) return 0;

    // On an MBR disk everything after sector 0 is usable; on a GPT disk the header's own range
    // replaces this.
    u64 usableFirst = 1, usableLast = drive->capacity - 1;
    if (drive->hasGpt != 0) {
        const auto* header = reinterpret_cast<const GptHeader*>(drive->primaryHeader);
        usableFirst = header->firstUsableLba;
        usableLast = header->lastUsableLba;
    }
    // The check has to come before the views, so that no OS is shown an entry that overlaps
    // another OS or the table itself.
    if (u32 failure = checkAssignment(drive, usableFirst, usableLast); failure != 0) return failure;
    if (u32 failure = buildViews(drive); failure != 0) return failure;
    if (disk->identify != nullptr)
        for (OsDriveView* v = gViews; v != nullptr; v = v->next)
            if (v->drive == drive) memcpy(v->identify, disk->identify, kDrvSectorSize);
    drive->usableFirst = usableFirst;
    drive->usableLast = usableLast;
    return 0;
}

// ---- Views ---------------------------------------------------------------------

OsDriveView* drvFindView(const DriveRecord* drive, u32 os) {
    for (OsDriveView* v = gViews; v != nullptr; v = v->next)
        if (v->drive == drive && v->os == os) return v;
    return nullptr;
}

OsDriveView* drvGetViewList() { return gViews; }

// Gives the sector an OS gets in place of a table sector. The result is never null: an unknown
// view, or a sector outside the copied table, yields zeros. The memory stays owned by this module.
const u8* drvGetSubstituteSector(const DriveRecord* drive, u32 os, u64 lba) {
    const OsDriveView* view = drvFindView(drive, os);
    if (view == nullptr) return kZeroSector;
    if (lba == 0) return view->sector0;
    // An MBR view has just sector 0, and a raw view has no entry array, so the headers below are
    // consulted only for a filled GPT view.
    if (drive->hasGpt == 0 || view->entries == nullptr) return kZeroSector;
    const auto* primary = reinterpret_cast<const GptHeader*>(view->primaryHeader);
    if (lba == primary->myLba) return view->primaryHeader;
    if (lba == primary->alternateLba) return view->backupHeader;
    u32 offset = 0;
    // The primary and the backup array are served from the same copy, which is why either header
    // may supply the offset.
    if (inArray(view->primaryHeader, lba, view->entrySectors, &offset) ||
        inArray(view->backupHeader, lba, view->entrySectors, &offset))
        return view->entries + offset;
    return kZeroSector;
}

u8* drvGetOsIdentify(const AtaDev* device, u32 os) {
    const DriveRecord* drive = drvFindByAtaDev(device);
    OsDriveView* view = drive != nullptr ? drvFindView(drive, os) : nullptr;
    if (view == nullptr) return nullptr;
    // The adjuster changes the copy in place, so the flag limits it to one run per view. The flag
    // is set even without an adjuster, so one has to be registered before the first call.
    if (view->identifyPatched == 0) {
        if (gAdjuster != nullptr) gAdjuster(view->identify, os);
        view->identifyPatched = 1;
    }
    return view->identify;
}

u32 drvCountOsViews(u32 os) {
    u32 n = 0;
    for (const OsDriveView* v = gViews; v != nullptr; v = v->next)
        if (v->os == os) ++n;
    return n;
}

// Finds a drive only if this OS has a view of it, so a drive number on which the OS holds nothing
// yields null.
DriveRecord* drvFindOsDrive(u32 os, u32 number) {
    for (OsDriveView* v = gViews; v != nullptr; v = v->next)
        if (v->os == os && v->drive->number == number) return v->drive;
    return nullptr;
}

// ---- Types ---------------------------------------------------------------------

const char* mbrTypeName(u8 type) {
    for (const TypeName& t : kMbrTypes)
        if (t.type == type) return t.name;
    return " ";
}

bool mbrTypeIsHidden(u8 type) { return (type & kMbrTypeHiddenBit) != 0; }

u32 gptTypeCode(const u8* typeGuid) {
    const GptType* t = gptTypeOf(typeGuid);
    return t != nullptr ? t->code : kGptUnknownCode;
}

const char* gptTypeName(const u8* typeGuid) {
    const GptType* t = gptTypeOf(typeGuid);
    return t != nullptr ? t->name : "Unknown";
}

// A type GUID alone is not enough: an entry starting at LBA 0 also counts as unused, since that
// sector holds the MBR.
bool gptEntryUsed(const GptEntry* entry) {
    static const u8 kZeroGuid[16] = {};
    return memcmp(entry->typeGuid, kZeroGuid, sizeof(kZeroGuid)) != 0 && entry->startingLba != 0;
}

// Frees the views, partition records and table copies of one drive, but not the drive record
// itself. Pointers got from drvGetSubstituteSector or drvGetOsIdentify for this drive are invalid
// afterwards.
void drvReleaseTables(DriveRecord* drive) {
    // Walking by the address of the link lets the head be removed like any other view. After a
    // removal that link already holds the successor, so it is not advanced.
    for (OsDriveView** at = &gViews; *at != nullptr;) {
        OsDriveView* v = *at;
        if (v->drive != drive) {
            at = &v->next;
            continue;
        }
        *at = v->next;
        free(v->entries);
        free(v);
    }
    for (PartitionAssignment* p = drive->partitions; p != nullptr;) {
        // The successor is saved first, because p can't be read once it is freed.
        PartitionAssignment* next = p->next;
        free(p);
        p = next;
    }
    drive->partitions = nullptr;
    drive->partitionCount = 0;
    // Clearing the pointers as well makes a second release harmless and lets the next table read
    // allocate afresh.
    u8** copies[] = {&drive->sector0, &drive->primaryHeader, &drive->backupHeader, &drive->entryArray};
    for (u8** copy : copies) {
        free(*copy);
        *copy = nullptr;
    }
}

void drvViewsResetForTests() {
    gViews = nullptr;
    gProvider = nullptr;
    gAdjuster = nullptr;
    gTraceSearch = nullptr;
}
