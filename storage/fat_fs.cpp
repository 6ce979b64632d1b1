/*
 * Reads directories and reads, extends and truncates files of FAT12, FAT16 and FAT32 volumes on
 * top of the fatDisk calls. FAT, directory and FSInfo sectors pass through the one-sector window
 * of their volume, so a pointer into the window is good only until the next moveWindow, while file
 * data go through the file's own buffer or straight to the disk. A volume is mounted at its first
 * use, and handles carry the mount's id, which makes them invalid after a new mount. Writing and
 * truncating change the FAT and the handle; the directory entry follows in fatSync, which fatClose
 * calls. Volumes share one long-name buffer without a lock, so calls must not overlap.
 */
#include "storage/fat_fs.h"

#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "storage/fat_name.h"
#include "storage/fat_volume.h"

namespace {

// ---- On-disk layout ---------------------------------------------------------------

struct __attribute__((packed)) FatBootSector {
    u8 jump[3];
    u8 oemName[8];
    u16 bytesPerSector;
    // Must be a power of two, because sector positions within a cluster are found with the mask
    // clusterSectors - 1.
    u8 sectorsPerCluster;
    u16 reservedSectors;
    u8 fatCount;
    // 0 on FAT32, where the root directory is a cluster chain and not a fixed area.
    u16 rootEntries;
    // 0 when the count is held in totalSectors32 instead; fatSectors16 and fatSectors32 work the
    // same way.
    u16 totalSectors16;
    u8 media;
    u16 fatSectors16;
    u16 sectorsPerTrack;
    u16 heads;
    u32 hiddenSectors;
    u32 totalSectors32;
    u32 fatSectors32;  // FAT32 from here on
    u16 extFlags;
    u16 version;
    u32 rootCluster;
    u16 fsInfoSector;
    u16 backupBootSector;
    u8 reserved[12];
    u8 driveNumber;
    u8 reserved1;
    u8 bootSignature;
    u32 volumeId;
    u8 volumeLabel[11];
    u8 fsType32[8];
};
static_assert(sizeof(FatBootSector) == 90, "the FAT32 boot sector's fields end at byte 90");
static_assert(offsetof(FatBootSector, fatSectors32) == 36 && offsetof(FatBootSector, rootCluster) == 44 &&
                  offsetof(FatBootSector, fsInfoSector) == 48 && offsetof(FatBootSector, fsType32) == 82,
              "FAT32 boot sector offsets");
// FAT12/16 boot sectors lack the FAT32 fields, so their type string starts at byte 54 and not at
// 82.
constexpr u32 kBootFsType16 = 54;  // "FAT" of a FAT12/16 boot sector
constexpr u32 kBootSignature = 510;

struct __attribute__((packed)) FatDirEntry {
    u8 name[11];
    u8 attr;
    u8 caseFlags;
    u8 createTenths;
    u16 createTime;
    u16 createDate;
    u16 accessDate;
    u16 clusterHigh;
    u16 writeTime;
    u16 writeDate;
    u16 clusterLow;
    u32 size;
};
static_assert(sizeof(FatDirEntry) == 32, "a directory entry is 32 bytes");
static_assert(offsetof(FatDirEntry, accessDate) == 18 && offsetof(FatDirEntry, clusterHigh) == 20 &&
                  offsetof(FatDirEntry, writeTime) == 22 && offsetof(FatDirEntry, clusterLow) == 26 &&
                  offsetof(FatDirEntry, size) == 28,
              "directory entry offsets");
constexpr u32 kDirEntrySize = 32;
constexpr u8 kDirEnd = 0x00;
constexpr u8 kDirDeleted = 0xE5;
// 0xE5 can be the lead byte of a code page 932 character, but as a first byte it marks a deleted
// entry, hence the swap on disk.
constexpr u8 kDirKanjiE5 = 0x05;  // a first byte 0xE5 stored as 0x05
// Bits of caseFlags: the body or the extension is stored in upper case but is to be shown in lower
// case.
constexpr u8 kCaseBodyLower = 0x08;
constexpr u8 kCaseExtLower = 0x10;

// Long-name entries: 13 UTF-16 units at these offsets, the ordinal at 0
// (0x40 on the last one), the short name's checksum at 13.
constexpr u8 kLongNameOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr u8 kLongNameLast = 0x40;
constexpr u8 kLongNameOrdinalMask = 0x3F;
constexpr u32 kLongNameChecksum = 13;
constexpr u32 kLongNameUnits = 13;

constexpr u32 kFsInfoLead = 0x41615252;
constexpr u32 kFsInfoStruct = 0x61417272;
constexpr u32 kFsInfoStructAt = 484, kFsInfoFreeAt = 488, kFsInfoNextAt = 492;
// syncVolume writes the FSInfo sector when the state is exactly kFsInfoChanged. With
// kFsInfoNotWritten set, a change gives 0x81, the comparison fails and the sector is left alone.
constexpr u8 kFsInfoChanged = 0x01;
constexpr u8 kFsInfoNotWritten = 0x80;

// Stands for "no sector in the window", "free count or hint not known" and, from the cluster
// functions, "disk error". It is larger than any entryCount, so it has to be tested before a value
// is taken for an end of chain.
constexpr u32 kUnknown = 0xFFFFFFFFu;
// Gives at most 0x0FFFFFF7 FAT entries, so the highest cluster number is 0x0FFFFFF6 and stays
// below the bad-cluster mark 0x0FFFFFF7.
constexpr u32 kMaxClusters = 0x0FFFFFF5;
// The type follows the cluster count as formatters write it: below 4085
// clusters FAT12, below 65525 FAT16, else FAT32.
constexpr u32 kMinFat16Clusters = 4085;
constexpr u32 kMinFat32Clusters = 65525;
constexpr u32 kFat32EntryMask = 0x0FFFFFFF;
// putFat cuts this to the entry's width: 0xFFF on FAT12, 0xFFFF on FAT16. When read back, any
// value from entryCount up ends a chain.
constexpr u32 kEndOfChain = 0x0FFFFFFF;

// Status byte of the name being looked for.
constexpr u8 kNameLoss = 0x01;  // characters did not fit the short name
constexpr u8 kNameLong = 0x02;
constexpr u8 kNameLast = 0x04;
constexpr u8 kNameDot = 0x20;
constexpr u8 kNameNone = 0x80;
// Index of the status byte in dir->name, right behind the 11 characters of the 8.3 name.
constexpr u32 kNameStatus = 11;

// File flags.
constexpr u8 kFileModified = 0x40;
// Dirty means that file->buffer is newer than its sector on disk; modified means that the
// directory entry is out of date. Both share file->flags with the kFatRead and kFatWrite mode
// bits.
constexpr u8 kFileDirty = 0x80;

// The volume objects belong to the caller of fatRegisterVolume and must live as long as they are
// registered; null marks a free number.
FatVolume* gVolumes[kFatVolumes];
// Raised by each successful mount; validObject compares it with the id stored in a handle.
u16 gMountCount;
// createName puts the name looked for here and dirRead the name found, so either one overwrites
// the other's result.
u16 gLongName[kFatMaxLongName + 1];

// Bytes are combined one by one, so p needs no alignment and the on-disk little-endian order is
// explicit.
u16 load16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 load32(const u8* p) { return static_cast<u32>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<u32>(p[3]) << 24; }
void store16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void store32(u8* p, u32 v) {
    store16(p, static_cast<u16>(v));
    store16(p + 2, static_cast<u16>(v >> 16));
}

// ---- The window --------------------------------------------------------------------

u32 syncWindow(FatVolume* fs) {
    // A clean window costs no disk access, so callers can sync without checking first.
    if (fs->windowDirty == 0) return kFatOk;
    if (fatDiskWrite(fs->slot, fs->window, fs->windowSector, 1) != kFatDiskOk) return kFatDiskErr;
    // The mirror test below works on unsigned numbers. With fatBase 32 and 100 FAT sectors, sector
    // 40 gives 8 and is copied to sector 140, while sector 10 wraps to a huge value and is not
    // copied.
    fs->windowDirty = 0;
    // A sector of the first FAT is mirrored into the second.
    if (fs->fatCount == 2 && fs->windowSector - fs->fatBase < fs->fatSectors)
        fatDiskWrite(fs->slot, fs->window, fs->windowSector + fs->fatSectors, 1);
    return kFatOk;
}

// Brings the sector into the window and writes a changed window back first. If that write fails,
// the window keeps its old sector and stays dirty. A caller that changes the window afterwards
// must set windowDirty itself.
u32 moveWindow(FatVolume* fs, u32 sector) {
    if (sector == fs->windowSector) return kFatOk;
    if (syncWindow(fs) != kFatOk) return kFatDiskErr;
    if (fatDiskRead(fs->slot, fs->window, sector, 1) != kFatDiskOk) {
        // A failed read may have left anything in the window, so it is marked as holding no sector
        // and the next call reads again.
        fs->windowSector = kUnknown;
        return kFatDiskErr;
    }
    fs->windowSector = sector;
    return kFatOk;
}

u32 syncVolume(FatVolume* fs) {
    // Has to come first: the window is reused below to build the FSInfo sector, and unsaved FAT or
    // directory data would be lost.
    if (syncWindow(fs) != kFatOk) return kFatDiskErr;
    if (fs->type == kFatType32 && fs->fsInfoState == kFsInfoChanged) {
        memset(fs->window, 0, sizeof fs->window);
        store32(fs->window, kFsInfoLead);
        store32(fs->window + kFsInfoStructAt, kFsInfoStruct);
        store32(fs->window + kFsInfoFreeAt, fs->freeCount);
        store32(fs->window + kFsInfoNextAt, fs->lastCluster);
        store16(fs->window + kBootSignature, 0xAA55);
        // The window now holds this sector and no longer the one it was loaded with; without the
        // new number a later moveWindow would take the FSInfo data for the old sector.
        fs->windowSector = fs->volumeBase + 1;
        if (fatDiskWrite(fs->slot, fs->window, fs->windowSector, 1) != kFatDiskOk) return kFatDiskErr;
        fs->fsInfoState = 0;
    }
    return fatDiskIoctl(fs->slot, kFatIoctlSync, nullptr) == kFatDiskOk ? kFatOk : kFatDiskErr;
}

// ---- Clusters ----------------------------------------------------------------------

u32 clusterSector(const FatVolume* fs, u32 cluster) {
    // Cluster numbers start at 2, so cluster 2 lies at dataBase and, with 8 sectors per cluster,
    // cluster 5 at dataBase + 24. Sector 0 is the boot sector and can therefore stand for
    // "invalid".
    if (cluster < 2 || cluster >= fs->entryCount) return 0;
    return fs->dataBase + (cluster - 2) * fs->clusterSectors;
}

u32 clusterBytes(const FatVolume* fs) { return static_cast<u32>(fs->clusterSectors) * kFatSectorSize; }

// The FAT entry of a cluster: 1 for a cluster outside the FAT (a broken
// chain), all ones on a disk error.
u32 getFat(FatVolume* fs, u32 cluster) {
    if (cluster < 2 || cluster >= fs->entryCount) return 1;
    switch (fs->type) {
    case kFatType12: {
        // Two FAT12 entries share three bytes. Cluster 4 starts at byte 6 and takes the lower 12
        // bits of the two bytes read, cluster 5 starts at byte 7 and takes the upper 12.
        u32 at = cluster + cluster / 2;
        if (moveWindow(fs, fs->fatBase + at / kFatSectorSize) != kFatOk) return kUnknown;
        // The low byte is copied before the window may move: the entry of cluster 341 starts at
        // byte 511, so its second byte is in the next sector.
        u32 low = fs->window[at % kFatSectorSize];
        ++at;
        if (moveWindow(fs, fs->fatBase + at / kFatSectorSize) != kFatOk) return kUnknown;
        u32 value = low | static_cast<u32>(fs->window[at % kFatSectorSize]) << 8;
        return (cluster & 1) != 0 ? value >> 4 : value & 0xFFF;
    }
    case kFatType16:
        // A sector holds 256 FAT16 entries: cluster 300 is in the second FAT sector at byte 600 %
        // 512 = 88.
        if (moveWindow(fs, fs->fatBase + cluster / (kFatSectorSize / 2)) != kFatOk) return kUnknown;
        return load16(fs->window + cluster * 2 % kFatSectorSize);
    case kFatType32:
        if (moveWindow(fs, fs->fatBase + cluster / (kFatSectorSize / 4)) != kFatOk) return kUnknown;
        return load32(fs->window + cluster * 4 % kFatSectorSize) & kFat32EntryMask;
    default: return 1;
    }
}

u32 putFat(FatVolume* fs, u32 cluster, u32 value) {
    // Changes the entry in the window and leaves the disk write to a later moveWindow or sync.
    // Clusters 0 and 1 are refused, as their entries are reserved.
    if (cluster < 2 || cluster >= fs->entryCount) return kFatIntErr;
    switch (fs->type) {
    case kFatType12: {
        u32 at = cluster + cluster / 2;
        if (moveWindow(fs, fs->fatBase + at / kFatSectorSize) != kFatOk) return kFatDiskErr;
        // Half of a byte belongs to the neighbour entry and must survive. Writing 0xABC for odd
        // cluster 5 puts 0xC into the high half of the first byte and 0xAB into the second.
        u8* p = fs->window + at % kFatSectorSize;
        *p = (cluster & 1) != 0 ? static_cast<u8>((*p & 0x0F) | (value << 4 & 0xF0)) : static_cast<u8>(value);
        // Set before the second byte is reached, because the next moveWindow may replace this
        // sector and would otherwise drop the first half of the entry.
        fs->windowDirty = 1;
        ++at;
        if (moveWindow(fs, fs->fatBase + at / kFatSectorSize) != kFatOk) return kFatDiskErr;
        p = fs->window + at % kFatSectorSize;
        *p = (cluster & 1) != 0 ? static_cast<u8>(value >> 4) : static_cast<u8>((*p & 0xF0) | (value >> 8 & 0x0F));
        break;
    }
    case kFatType16:
        if (moveWindow(fs, fs->fatBase + cluster / (kFatSectorSize / 2)) != kFatOk) return kFatDiskErr;
        store16(fs->window + cluster * 2 % kFatSectorSize, static_cast<u16>(value));
        break;
    case kFatType32: {
        if (moveWindow(fs, fs->fatBase + cluster / (kFatSectorSize / 4)) != kFatOk) return kFatDiskErr;
        u8* p = fs->window + cluster * 4 % kFatSectorSize;
        // The upper four bits of a FAT32 entry are kept.
        store32(p, (value & kFat32EntryMask) | (load32(p) & ~kFat32EntryMask));
        break;
    }
    default: return kFatIntErr;
    }
    fs->windowDirty = 1;
    return kFatOk;
}

// A chain that takes more steps than the volume has clusters runs in a loop.
u32 chainLoop(const FatVolume* fs, u32 start) {
    logPrint(0, "FAT volume %u: the cluster chain from cluster %u is longer than the volume's %u clusters.\n", fs->slot,
             start, fs->entryCount - 2);
    return kFatIntErr;
}

// Frees the chain from cluster on; a previous cluster becomes its end.
u32 removeChain(FatVolume* fs, u32 cluster, u32 previous) {
    if (cluster < 2 || cluster >= fs->entryCount) return kFatIntErr;
    // The kept part is closed before anything is freed, so an error further on does not leave it
    // pointing into free clusters.
    if (previous != 0) {
        u32 r = putFat(fs, previous, kEndOfChain);
        if (r != kFatOk) return r;
    }
    u32 start = cluster;
    // An end mark is at least entryCount and ends the loop. The step limit stops a chain that runs
    // in a circle.
    for (u32 steps = 0; cluster < fs->entryCount; ++steps) {
        if (steps >= fs->entryCount - 2) return chainLoop(fs, start);
        u32 next = getFat(fs, cluster);
        // The cluster is already free, so the chain counts as ended here.
        if (next == 0) break;
        if (next == 1) return kFatIntErr;
        if (next == kUnknown) return kFatDiskErr;
        // The successor was read above, since this write erases the only link to it.
        u32 r = putFat(fs, cluster, 0);
        if (r != kFatOk) return r;
        // An unknown count is all ones, fails the comparison and stays unknown.
        if (fs->freeCount < fs->entryCount - 2) ++fs->freeCount;
        fs->fsInfoState |= kFsInfoChanged;
        cluster = next;
    }
    return kFatOk;
}

// The cluster behind cluster (0: start a new chain), allocated when the chain
// ends there: 0 when the volume is full, 1 for a broken chain, all ones on a
// disk error.
u32 createChain(FatVolume* fs, u32 cluster) {
    u32 found = 0;
    if (cluster != 0) {
        u32 next = getFat(fs, cluster);
        if (next < 2) return 1;
        if (next == kUnknown) return next;
        // An existing successor is returned without allocating, so one call serves both to walk a
        // chain and to extend it.
        if (next < fs->entryCount) return next;
        // The cluster right behind is tried first, which keeps a growing file contiguous where
        // possible.
        u32 behind = cluster + 1;
        if (behind < fs->entryCount) {
            u32 value = getFat(fs, behind);
            if (value == kUnknown) return value;
            if (value == 0) found = behind;
        }
    }
    if (found == 0) {
        // The search begins behind the cluster allocated last and wraps around to 2. Without a
        // usable hint it starts from 1, so that the first candidate is cluster 2.
        u32 start = fs->lastCluster >= 2 && fs->lastCluster < fs->entryCount ? fs->lastCluster : 1;
        u32 candidate = start;
        for (u32 steps = 0; steps < fs->entryCount; ++steps) {
            if (++candidate >= fs->entryCount) {
                candidate = 2;
                // A search that began at cluster 2 has seen the whole FAT when it reaches the end;
                // one that began later goes on from 2 until it is back at start.
                if (start < 2) return 0;
            }
            u32 value = getFat(fs, candidate);
            if (value == 0) {
                found = candidate;
                break;
            }
            if (value == kUnknown || value == 1) return value;
            if (candidate == start) return 0;
        }
        if (found == 0) return 0;
    }
    // The new cluster gets its end mark before the old one is linked to it. If the second write
    // fails, the chain still ends where it did.
    u32 r = putFat(fs, found, kEndOfChain);
    if (r == kFatOk && cluster != 0) r = putFat(fs, cluster, found);
    // Turns putFat's result codes into the cluster values that callers test for: all ones for a
    // disk error, 1 for anything else.
    if (r != kFatOk) return r == kFatDiskErr ? kUnknown : 1;
    fs->lastCluster = found;
    if (fs->freeCount != kUnknown && fs->freeCount != 0) --fs->freeCount;
    fs->fsInfoState |= kFsInfoChanged;
    return found;
}

// The high half counts on FAT32 only; on FAT12/16 that field is not part of the cluster number and
// is ignored.
u32 entryCluster(const FatVolume* fs, const u8* entry) {
    const auto* e = reinterpret_cast<const FatDirEntry*>(entry);
    u32 cluster = e->clusterLow;
    if (fs->type == kFatType32) cluster |= static_cast<u32>(e->clusterHigh) << 16;
    return cluster;
}

void setEntryCluster(const FatVolume* fs, u8* entry, u32 cluster) {
    auto* e = reinterpret_cast<FatDirEntry*>(entry);
    e->clusterLow = static_cast<u16>(cluster);
    if (fs->type == kFatType32) e->clusterHigh = static_cast<u16>(cluster >> 16);
}

// ---- Volumes -----------------------------------------------------------------------

// The volume number of a path ("n:" prefix, else 0); kFatVolumes when the
// prefix is not one.
u32 volumeOf(const char** path) {
    const char* p = *path;
    if (p == nullptr) return kFatVolumes;
    // The scan stops at a separator, so a colon further down the path is no volume prefix.
    // "3:/logs" gives volume 3 and leaves "/logs"; "logs" gives volume 0; "ab:x" is refused.
    u32 colon = 0;
    while (static_cast<u8>(p[colon]) >= 0x20 && p[colon] != ':' && p[colon] != '/' && p[colon] != '\\') ++colon;
    if (p[colon] != ':') return 0;
    if (colon != 1 || p[0] < '0' || p[0] > '7') return kFatVolumes;
    *path = p + 2;
    return static_cast<u32>(p[0] - '0');
}

bool isPowerOfTwo(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

// The boot sector's check (steps 3 to 5 of a mount).
u32 checkBootSector(FatVolume* fs) {
    // Checks the sector in the window and fills fs once the values have passed. The order matters,
    // as later steps divide by or subtract values that were checked earlier.
    const u8* w = fs->window;
    const auto* b = reinterpret_cast<const FatBootSector*>(w);
    if (load16(w + kBootSignature) != 0xAA55) return kFatNoFilesystem;
    // A boot sector starts with a near jump (0xE9) or a short jump followed by a NOP (0xEB, any
    // byte, 0x90).
    if (!(w[0] == 0xE9 || (w[0] == 0xEB && w[2] == 0x90))) return kFatNoFilesystem;
    // One of the two strings is enough to accept the sector, but neither decides the type; that
    // follows from the cluster count below.
    if (memcmp(w + kBootFsType16, "FAT", 3) != 0 && memcmp(b->fsType32, "FAT32", 5) != 0) return kFatNoFilesystem;
    if (b->bytesPerSector != kFatSectorSize) return kFatNoFilesystem;
    if (b->fatCount != 1 && b->fatCount != 2) return kFatNoFilesystem;
    if (!isPowerOfTwo(b->sectorsPerCluster)) return kFatNoFilesystem;
    // The root area must fill whole sectors, at 16 entries each.
    if (b->rootEntries % (kFatSectorSize / kDirEntrySize) != 0) return kFatNoFilesystem;
    if (b->reservedSectors == 0) return kFatNoFilesystem;
    u32 fatSectors = b->fatSectors16 != 0 ? b->fatSectors16 : b->fatSectors32;
    u32 total = b->totalSectors16 != 0 ? b->totalSectors16 : b->totalSectors32;
    // First sector of the data area, added up in 64 bits so that large counts cannot wrap. One
    // reserved sector, two FATs of 250 and 512 root entries give 1 + 500 + 32 = 533.
    u64 system = static_cast<u64>(b->reservedSectors) + static_cast<u64>(b->fatCount) * fatSectors +
                 b->rootEntries / (kFatSectorSize / kDirEntrySize);
    // Ensures that the subtraction below stays positive.
    if (fatSectors == 0 || system >= total) return kFatNoFilesystem;
    u32 clusters = static_cast<u32>((total - system) / b->sectorsPerCluster);
    if (clusters < 1 || clusters > kMaxClusters) return kFatNoFilesystem;

    // The disk layer already keeps every transfer inside the partition; a
    // volume that claims more is refused, not half used.
    u32 partitionSectors = 0;
    if (fatDiskIoctl(fs->slot, kFatIoctlSectorCount, &partitionSectors) != kFatDiskOk) return kFatNotReady;
    if (total > partitionSectors) {
        logPrint(0, "FAT volume %u: the boot sector states %u sectors, its partition holds %u.\n", fs->slot, total,
                 partitionSectors);
        return kFatNoFilesystem;
    }

    u8 type = clusters >= kMinFat32Clusters ? kFatType32 : clusters >= kMinFat16Clusters ? kFatType16 : kFatType12;
    // Two more than the clusters, as entries 0 and 1 are reserved. This is the exclusive upper
    // limit for cluster numbers everywhere else.
    u32 entries = clusters + 2;
    // Size that one FAT needs for these entries; FAT12 takes a byte and a half each, rounded up,
    // so 3 entries need 5 bytes. A shorter FAT is refused, because getFat and putFat would run
    // past its end into other sectors.
    u64 fatBytes = type == kFatType32   ? static_cast<u64>(entries) * 4
                   : type == kFatType16 ? static_cast<u64>(entries) * 2
                                        : (static_cast<u64>(entries) * 3 + 1) / 2;
    if (fatBytes > static_cast<u64>(fatSectors) * kFatSectorSize) return kFatNoFilesystem;
    if (type == kFatType32) {
        if (b->rootEntries != 0 || b->version != 0) return kFatNoFilesystem;
        if (b->rootCluster < 2 || b->rootCluster >= entries) return kFatNoFilesystem;
        // On FAT32 rootBase is a cluster number; on FAT12/16, below, it is a sector number.
        fs->rootBase = b->rootCluster;
    } else {
        if (b->rootEntries == 0) return kFatNoFilesystem;
        fs->rootBase = b->reservedSectors + b->fatCount * fatSectors;
    }
    // Nothing fails from here on. The FSInfo read further down replaces the window, so b must not
    // be used after it.
    fs->type = type;
    fs->fatCount = b->fatCount;
    fs->clusterSectors = b->sectorsPerCluster;
    fs->rootEntries = b->rootEntries;
    fs->entryCount = entries;
    fs->fatSectors = fatSectors;
    fs->volumeBase = 0;
    fs->fatBase = b->reservedSectors;
    fs->dataBase = static_cast<u32>(system);
    fs->lastCluster = kUnknown;
    fs->freeCount = kUnknown;
    // Stays in force unless a valid FSInfo sector is found below, so that syncVolume does not
    // write one where none was.
    fs->fsInfoState = kFsInfoNotWritten;
    // The free count and next-free hint of a FAT32 FSInfo sector at sector 1.
    if (type == kFatType32 && b->fsInfoSector == 1 && moveWindow(fs, fs->volumeBase + 1) == kFatOk &&
        load32(fs->window) == kFsInfoLead && load32(fs->window + kFsInfoStructAt) == kFsInfoStruct &&
        load16(fs->window + kBootSignature) == 0xAA55) {
        fs->fsInfoState = 0;
        u32 free = load32(fs->window + kFsInfoFreeAt), next = load32(fs->window + kFsInfoNextAt);
        // Values out of range are dropped and stay unknown; createChain then searches from cluster
        // 2.
        if (free <= clusters) fs->freeCount = free;
        if (next >= 2 && next < entries) fs->lastCluster = next;
    }
    return kFatOk;
}

u32 mountVolume(u32 volume, FatVolume** out) {
    // Also catches the kFatVolumes that volumeOf returns for a bad prefix.
    if (volume >= kFatVolumes) return kFatInvalidDrive;
    FatVolume* fs = gVolumes[volume];
    if (fs == nullptr) return kFatNotEnabled;
    *out = fs;
    // A mounted volume is used as it is, without reading the disk, as long as its disk layer is
    // initialised.
    if (fs->type != kFatTypeNone && (fatDiskStatus(fs->slot) & kFatDiskNotInitialised) == 0) return kFatOk;
    fs->type = kFatTypeNone;
    fs->slot = static_cast<u8>(volume);
    if ((fatDiskInitialize(volume) & kFatDiskNotInitialised) != 0) return kFatNotReady;
    fs->windowDirty = 0;
    // Makes the first moveWindow read the boot sector even though the window may hold an older
    // sector 0.
    fs->windowSector = kUnknown;
    if (moveWindow(fs, 0) != kFatOk) return kFatDiskErr;
    u32 r = checkBootSector(fs);
    if (r != kFatOk) {
        fs->type = kFatTypeNone;
        return r;
    }
    fs->longName = gLongName;
    // A new mount starts in the root directory, and its new id turns handles from earlier mounts
    // invalid.
    fs->currentDir = 0;
    fs->mountId = ++gMountCount;
    return kFatOk;
}

// ---- Directories -------------------------------------------------------------------

u8* dirEntry(FatDir* dir) { return dir->fs->window + dir->offset % kFatSectorSize; }

// The root of a FAT32 volume is a cluster chain; of FAT12/16 a fixed area.
u32 dirFirstCluster(const FatDir* dir) {
    // Start cluster 0 stands for the root on all types, which is also what a ".." entry holds when
    // the parent is the root. The result is 0 just for the fixed root area of FAT12/16.
    if (dir->startCluster == 0 && dir->fs->type == kFatType32) return dir->fs->rootBase;
    return dir->startCluster;
}

u32 dirSetIndex(FatDir* dir, u32 offset) {
    FatVolume* fs = dir->fs;
    // The offset limit also bounds the walk below, so a chain that loops needs no step counter
    // here.
    if (offset >= kFatMaxDirBytes || offset % kDirEntrySize != 0) return kFatIntErr;
    dir->offset = offset;
    u32 cluster = dirFirstCluster(dir);
    u32 sector;
    if (cluster == 0) {
        if (offset / kDirEntrySize >= fs->rootEntries) return kFatIntErr;
        sector = fs->rootBase;
    } else {
        u32 bytes = clusterBytes(fs);
        // From here offset is relative to the cluster reached, while dir->offset keeps the full
        // value. With 4096-byte clusters, offset 10240 takes two steps and leaves 2048, the fifth
        // sector of the third cluster.
        while (offset >= bytes) {
            cluster = getFat(fs, cluster);
            if (cluster == kUnknown) return kFatDiskErr;
            if (cluster < 2 || cluster >= fs->entryCount) return kFatIntErr;
            offset -= bytes;
        }
        sector = clusterSector(fs, cluster);
        if (sector == 0) return kFatIntErr;
    }
    dir->cluster = cluster;
    dir->sector = sector + offset / kFatSectorSize;
    return kFatOk;
}

// To the next entry; kFatNoFile at the end of the directory (or of the 2 MB
// that any directory may take, which also ends a chain that loops).
u32 dirNext(FatDir* dir) {
    FatVolume* fs = dir->fs;
    u32 offset = dir->offset + kDirEntrySize;
    // Sector 0 marks the end of the directory, and once it is set further calls keep reporting the
    // end.
    if (dir->sector == 0 || offset >= kFatMaxDirBytes) {
        dir->sector = 0;
        return kFatNoFile;
    }
    if (offset % kFatSectorSize == 0) {
        ++dir->sector;
        if (dir->cluster == 0) {
            if (offset / kDirEntrySize >= fs->rootEntries) {
                dir->sector = 0;
                return kFatNoFile;
            }
        } else if ((offset / kFatSectorSize & (fs->clusterSectors - 1u)) == 0) {
            u32 next = getFat(fs, dir->cluster);
            // A directory's chain must not lead to a free or reserved entry, so 0 and 1 are errors
            // and not an end.
            if (next <= 1) return kFatIntErr;
            if (next == kUnknown) return kFatDiskErr;
            if (next >= fs->entryCount) {
                dir->sector = 0;
                return kFatNoFile;
            }
            dir->cluster = next;
            dir->sector = clusterSector(fs, next);
        }
    }
    // Stored after the step succeeded; at the end or on an error the old offset remains.
    dir->offset = offset;
    return kFatOk;
}

// Compares one long-name entry with its part of the name looked for.
bool matchLongName(const u16* name, const u8* entry) {
    // Position of this entry's first unit in the whole name: ordinal 1 starts at 0, ordinal 2 at
    // 13.
    u32 i = ((entry[0] & kLongNameOrdinalMask) - 1u) * kLongNameUnits;
    // Turns 0 once the terminator was compared; the units behind it must be 0xFFFF filler.
    u16 unit = 1;
    for (u8 at : kLongNameOffsets) {
        u16 next = load16(entry + at);
        if (unit != 0) {
            // The terminator takes part in the comparison, so a shorter or longer name fails here.
            // The bound keeps i inside the buffer, which has one extra unit for the terminator.
            if (i >= kFatMaxLongName + 1 || fatUpperCase(next) != fatUpperCase(name[i])) return false;
            unit = next;
            ++i;
        } else if (next != 0xFFFF) {
            return false;
        }
    }
    // The last entry ends the name.
    return (entry[0] & kLongNameLast) == 0 || unit == 0 || i > kFatMaxLongName || name[i] == 0;
}

// Collects one long-name entry into the shared buffer.
bool pickLongName(u16* name, const u8* entry) {
    // Entries arrive with the name's last part first, so each one writes to the place given by its
    // ordinal and not behind the previous one.
    u32 i = ((entry[0] & kLongNameOrdinalMask) - 1u) * kLongNameUnits;
    u16 unit = 1;
    for (u8 at : kLongNameOffsets) {
        u16 next = load16(entry + at);
        if (unit != 0) {
            if (i >= kFatMaxLongName) return false;
            name[i++] = next;
            unit = next;
        } else if (next != 0xFFFF) {
            return false;
        }
    }
    // A name that fills its last entry, such as one of 13 units, has no terminator on disk and
    // gets one here.
    if ((entry[0] & kLongNameLast) != 0 && unit != 0) {
        if (i > kFatMaxLongName) return false;
        name[i] = 0;
    }
    return true;
}

bool validOrdinal(u8 first) {
    // Ordinal 0 would wrap in the ordinal - 1 of the two functions above, and a large one would
    // start behind the buffer.
    u32 ordinal = first & kLongNameOrdinalMask;
    return ordinal >= 1 && (ordinal - 1) * kLongNameUnits < kFatMaxLongName;
}

// Finds the entry named in dir->name (its long name in the shared buffer).
u32 dirFind(FatDir* dir) {
    // On success the window holds the entry and dir points at it, so callers can use dirEntry
    // until the window moves. dir->attr is that entry's attribute byte.
    FatVolume* fs = dir->fs;
    u32 r = dirSetIndex(dir, 0);
    if (r != kFatOk) return r;
    // ordinal is the long-name part expected next, 0 when all have matched and 0xFF when there is
    // no usable sequence. A two-part name is stored as 0x42, 0x01, short entry, and takes ordinal
    // from 2 to 1 to 0.
    u8 ordinal = 0xFF, sum = 0xFF;
    dir->longNameOffset = kUnknown;
    for (;;) {
        r = moveWindow(fs, dir->sector);
        if (r != kFatOk) return r;
        u8* e = dirEntry(dir);
        u8 first = e[0];
        // A zero first byte means that no entry follows in this directory.
        if (first == kDirEnd) return kFatNoFile;
        u8 attr = e[11] & 0x3F;
        dir->attr = attr;
        if (first == kDirDeleted || ((attr & kFatAttrVolume) != 0 && attr != kFatAttrLongName)) {
            ordinal = 0xFF;
            dir->longNameOffset = kUnknown;
        } else if (attr == kFatAttrLongName) {
            if ((dir->name[kNameStatus] & kNameDot) == 0 && validOrdinal(first)) {
                if ((first & kLongNameLast) != 0) {
                    // The entry flagged as last comes first on disk and starts a new sequence; the
                    // parts after it must carry the same checksum.
                    sum = e[kLongNameChecksum];
                    first = first & kLongNameOrdinalMask;
                    ordinal = first;
                    dir->longNameOffset = dir->offset;
                }
                ordinal = (first == ordinal && sum == e[kLongNameChecksum] && matchLongName(fs->longName, e))
                              ? static_cast<u8>(ordinal - 1)
                              : 0xFF;
            } else {
                ordinal = 0xFF;
            }
        } else {
            // The checksum ties the long name to this short entry. It differs when the short entry
            // was replaced by software that ignores long names.
            if (ordinal == 0 && sum == fatShortNameSum(e)) return kFatOk;
            // With kNameLoss set the 8.3 form is no faithful copy of the name, so just the long
            // name may match.
            if ((dir->name[kNameStatus] & kNameLoss) == 0 && memcmp(e, dir->name, 11) == 0) return kFatOk;
            ordinal = 0xFF;
            dir->longNameOffset = kUnknown;
        }
        r = dirNext(dir);
        if (r != kFatOk) return r;
    }
}

bool invalidCharacter(u16 c) {
    return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c == 0x7F;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// One path segment into the long name (shared buffer) and the 8.3 name
// looked for.
u32 createName(FatDir* dir, const char** path) {
    u16* name = dir->fs->longName;
    const u8* p = reinterpret_cast<const u8*>(*path);
    u32 length = 0, i = 0;
    u16 c;
    for (;;) {
        // A zero byte or another control character ends the path.
        c = p[i++];
        if (c < 0x20 || isSeparator(static_cast<char>(c))) break;
        // Both bytes of a double-byte character are taken together, because a trail byte can have
        // the value of a backslash and must not be seen as a separator.
        if (fatIsLeadByte(static_cast<u8>(c))) {
            u8 trail = p[i];
            if (!fatIsTrailByte(trail)) return kFatInvalidName;
            ++i;
            c = static_cast<u16>(c << 8 | trail);
        }
        c = fatCp932ToUnicode(c);
        if (c == 0 || invalidCharacter(c)) return kFatInvalidName;
        if (length >= kFatMaxLongName) return kFatInvalidName;
        name[length++] = c;
    }
    u8 status = 0;
    if (c < 0x20) {
        status = kNameLast;
    } else {
        while (isSeparator(static_cast<char>(p[i]))) ++i;
        // Trailing separators do not add a segment: in "logs/" the name "logs" is the last one.
        if (p[i] < 0x20) status = kNameLast;
    }
    *path = reinterpret_cast<const char*>(p + i);

    memset(dir->name, ' ', 11);
    // "." and ".." are looked up as the entries of those names.
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) {
        name[length] = 0;
        for (u32 k = 0; k < length; ++k) dir->name[k] = '.';
        dir->name[kNameStatus] = static_cast<u8>(status | kNameDot);
        return kFatOk;
    }
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '.')) --length;
    // The name was nothing but blanks and dots, and neither "." nor "..".
    if (length == 0) return kFatInvalidName;
    name[length] = 0;

    // The short name, in upper case: leading blanks and dots are dropped,
    // the extension follows the last dot.
    u32 start = 0;
    while (name[start] == ' ' || name[start] == '.') ++start;
    if (start > 0) status |= kNameLoss | kNameLong;
    u32 dot = length;
    while (dot > 0 && name[dot - 1] != '.') --dot;
    // In "a.b.txt" the loop stops at 4 and dot becomes 3. ".bashrc" has its one dot in the dropped
    // start, so dot is set to the length and there is no extension.
    dot = dot > start ? dot - 1 : length;  // index of the last dot, or the end
    u32 at = 0, limit = 8;
    // Bit 0 notes a lower-case letter and bit 1 an upper-case one, separately for body and
    // extension; 3 means that the part mixes both.
    u8 cases = 0, bodyCases = 0;
    for (u32 k = start; k < length; ++k) {
        u16 u = name[k];
        if (k == dot) {
            if (limit == 11) break;
            bodyCases = cases;
            cases = 0;
            at = 8;
            limit = 11;
            continue;
        }
        if (u == ' ' || (u == '.' && k != dot)) {
            status |= kNameLoss | kNameLong;
            continue;
        }
        if (at >= limit) {
            status |= kNameLong;
            // The body's rest is skipped up to the extension.
            if (limit == 8 && dot < length) {
                // The loop's increment then lands on the dot, which switches to the extension.
                k = dot - 1;
                continue;
            }
            break;
        }
        u16 code;
        if (u >= 0x80) {
            code = fatUnicodeToCp932(fatUpperCase(u));
            status |= kNameLong;
            if (code == 0) {
                code = '_';
                status |= kNameLoss;
            }
        } else {
            code = u;
            if (u == '+' || u == ',' || u == ';' || u == '=' || u == '[' || u == ']') {
                code = '_';
                status |= kNameLoss | kNameLong;
            } else if (u >= 'A' && u <= 'Z') {
                cases |= 2;
            } else if (u >= 'a' && u <= 'z') {
                cases |= 1;
                code = static_cast<u16>(u - 0x20);
            }
        }
        if (code >= 0x100) {
            if (at + 1 >= limit) {  // a double-byte character needs two places
                status |= kNameLoss | kNameLong;
                at = limit;
                // Reaching this branch leaves the last place blank rather than storing half a
                // character.
                continue;
            }
            dir->name[at++] = static_cast<u8>(code >> 8);
        }
        dir->name[at++] = static_cast<u8>(code);
    }
    if (limit == 8) {
        bodyCases = cases;
        cases = 0;
    }
    if (bodyCases == 3 || cases == 3) status |= kNameLong;
    if (dir->name[0] == kDirDeleted) dir->name[0] = kDirKanjiE5;
    dir->name[kNameStatus] = status;
    return kFatOk;
}

// Walks the path from the root or the current directory. Without a last
// segment (the path names a directory itself) dir->name says kNameNone.
u32 followPath(FatDir* dir, const char* path) {
    FatVolume* fs = dir->fs;
    if (strnlen(path, kFatMaxPathLength + 1) > kFatMaxPathLength) return kFatInvalidName;
    if (isSeparator(*path)) {
        while (isSeparator(*path)) ++path;
        // Cluster 0 is the root on every FAT type; dirFirstCluster translates it for FAT32.
        dir->startCluster = 0;
    } else {
        dir->startCluster = fs->currentDir;
    }
    if (static_cast<u8>(*path) < 0x20) {
        dir->name[kNameStatus] = kNameNone;
        return dirSetIndex(dir, 0);
    }
    // Each round looks up one segment, and the directory found becomes the start of the next
    // round. The depth limit bounds the work for long paths.
    for (u32 depth = 0;; ++depth) {
        if (depth >= kFatMaxPathDepth) return kFatNoPath;
        u32 r = createName(dir, &path);
        if (r != kFatOk) return r;
        u8 status = dir->name[kNameStatus];
        r = dirFind(dir);
        if (r != kFatOk) {
            if (r != kFatNoFile) return r;
            if ((status & kNameDot) != 0) {
                // "." or ".." where there is none (the root) stays there.
                if ((status & kNameLast) == 0) continue;
                dir->name[kNameStatus] = kNameNone;
                return dirSetIndex(dir, 0);
            }
            // Callers can tell a missing last name from a missing directory on the way.
            return (status & kNameLast) != 0 ? kFatNoFile : kFatNoPath;
        }
        if ((status & kNameLast) != 0) return kFatOk;
        if ((dir->attr & kFatAttrDirectory) == 0) return kFatNoPath;
        // Has to be read now, as the next lookup replaces the window that holds the entry.
        dir->startCluster = entryCluster(fs, dirEntry(dir));
    }
}

bool validObject(const FatVolume* fs, u16 mountId) {
    // A handle is good while its volume is mounted, under the same mount id, and the disk layer is
    // initialised. Closing a handle sets fs to null, which fails here too.
    return fs != nullptr && fs->type != kFatTypeNone && fs->mountId == mountId &&
           (fatDiskStatus(fs->slot) & kFatDiskNotInitialised) == 0;
}

// ---- Directory listing ------------------------------------------------------------

// Up to bytes - 1 code page 932 bytes of the long name; false when one does
// not fit or has no character there.
bool longNameToCp932(const u16* name, char* out, u32 bytes) {
    // One place stays reserved for the terminator. On failure out may hold part of the name, so
    // the caller must overwrite it.
    u32 at = 0;
    for (u32 i = 0; name[i] != 0; ++i) {
        u16 code = fatUnicodeToCp932(name[i]);
        if (code == 0) return false;
        if (code >= 0x100) {
            if (at + 2 >= bytes) return false;
            out[at++] = static_cast<char>(code >> 8);
        } else if (at + 1 >= bytes) {
            return false;
        }
        out[at++] = static_cast<char>(code);
    }
    out[at] = 0;
    return true;
}

// Fills both names: shortName as stored, and longName from the shared buffer or, without a usable
// long name, from the short one with the case flags applied. "README  TXT" with caseFlags 0x18
// gives "README.TXT" and "readme.txt".
void fileInfo(FatDir* dir, FatFileInfo* info, bool hasLongName) {
    const u8* e = dirEntry(dir);
    const auto* entry = reinterpret_cast<const FatDirEntry*>(e);
    info->size = entry->size;
    info->date = entry->writeDate;
    info->time = entry->writeTime;
    info->attr = entry->attr;
    u32 at = 0, lowerAt = 0;
    char lower[13];
    for (u32 k = 0; k < 11; ++k) {
        u8 c = e[k];
        if (c == ' ') continue;
        if (k == 0 && c == kDirKanjiE5) c = kDirDeleted;
        // Reached with a non-blank first extension character, so a name without an extension gets
        // no dot.
        if (k == 8) {
            info->shortName[at++] = '.';
            lower[lowerAt++] = '.';
        }
        bool ext = k >= 8;
        info->shortName[at++] = static_cast<char>(c);
        u8 flag = ext ? kCaseExtLower : kCaseBodyLower;
        // A lead byte in the last place of its part has no trail byte there and is copied alone.
        bool lead = fatIsLeadByte(c) && k + 1 < (ext ? 11u : 8u);
        lower[lowerAt++] = static_cast<char>((entry->caseFlags & flag) != 0 && c >= 'A' && c <= 'Z' ? c + 0x20 : c);
        if (lead) {  // a trail byte is never a letter to change
            ++k;
            info->shortName[at++] = static_cast<char>(e[k]);
            lower[lowerAt++] = static_cast<char>(e[k]);
        }
    }
    info->shortName[at] = 0;
    lower[lowerAt] = 0;
    if (!hasLongName || !longNameToCp932(dir->fs->longName, info->longName, sizeof info->longName))
        memcpy(info->longName, lower, lowerAt + 1);
}

// The next entry that is neither deleted, nor a dot entry, nor a label.
u32 dirRead(FatDir* dir, FatFileInfo* info) {
    FatVolume* fs = dir->fs;
    // The same countdown as in dirFind, but the parts are collected and not compared.
    u8 ordinal = 0xFF, sum = 0xFF;
    while (dir->sector != 0) {
        u32 r = moveWindow(fs, dir->sector);
        if (r != kFatOk) return r;
        u8* e = dirEntry(dir);
        u8 first = e[0];
        if (first == kDirEnd) {
            // Further calls skip the loop and report the end again.
            dir->sector = 0;
            break;
        }
        u8 attr = e[11] & 0x3F;
        dir->attr = attr;
        if (first == kDirDeleted || first == '.' ||
            (attr != kFatAttrLongName && (attr & static_cast<u8>(~kFatAttrArchive)) == kFatAttrVolume)) {
            ordinal = 0xFF;
        } else if (attr == kFatAttrLongName) {
            if (!validOrdinal(first)) {
                ordinal = 0xFF;
            } else {
                if ((first & kLongNameLast) != 0) {
                    sum = e[kLongNameChecksum];
                    first = first & kLongNameOrdinalMask;
                    ordinal = first;
                    dir->longNameOffset = dir->offset;
                }
                ordinal = (first == ordinal && sum == e[kLongNameChecksum] && pickLongName(fs->longName, e))
                              ? static_cast<u8>(ordinal - 1)
                              : 0xFF;
            }
        } else {
            bool hasLongName = ordinal == 0 && sum == fatShortNameSum(e);
            if (!hasLongName) dir->longNameOffset = kUnknown;
            // The entry is copied out before dirNext, which may load another sector into the
            // window.
            if (info != nullptr) fileInfo(dir, info, hasLongName);
            // Running into the end of the directory is no error here: this entry is delivered and
            // the next call reports the end.
            return dirNext(dir) == kFatIntErr ? kFatIntErr : kFatOk;
        }
        r = dirNext(dir);
        if (r == kFatNoFile) break;
        if (r != kFatOk) return r;
    }
    dir->sector = 0;
    // The end is reported as kFatOk with empty names, so a caller has to look at the name to stop.
    if (info != nullptr) {
        info->longName[0] = 0;
        info->shortName[0] = 0;
    }
    return kFatOk;
}

// ---- Files -------------------------------------------------------------------------

u32 fileFail(FatFile* file, u32 code) {
    // The error stays with the file: checkFile returns it from later calls, so they do not go on
    // with a half-updated state.
    file->error = static_cast<u8>(code);
    return code;
}

u32 checkFile(const FatFile* file) {
    if (file == nullptr || !validObject(file->fs, file->mountId)) return kFatInvalidObject;
    return file->error;
}

u32 flushBuffer(FatFile* file) {
    // Writes to file->sector, so it must run before that field or the buffer is given another
    // sector.
    if ((file->flags & kFileDirty) == 0) return kFatOk;
    if (fatDiskWrite(file->fs->slot, file->buffer, file->sector, 1) != kFatDiskOk) return kFatDiskErr;
    file->flags = static_cast<u8>(file->flags & ~kFileDirty);
    return kFatOk;
}

}  // namespace

u32 fatRegisterVolume(FatVolume* fs, const char* path, u8 mount) {
    const char* rest = path;
    u32 volume = volumeOf(&rest);
    if (volume >= kFatVolumes) return kFatInvalidDrive;
    // Clearing the type makes handles on the volume registered before invalid.
    if (gVolumes[volume] != nullptr) gVolumes[volume]->type = kFatTypeNone;
    if (fs != nullptr) fs->type = kFatTypeNone;
    gVolumes[volume] = fs;
    // A null fs just removes the registration. With mount 0 the volume is mounted at its first
    // use, and an error shows up there.
    if (fs == nullptr || mount == 0) return kFatOk;
    FatVolume* mounted;
    return mountVolume(volume, &mounted);
}

u32 fatMount(const char** path, FatVolume** out, u8) {
    *out = nullptr;
    // volumeOf moves *path behind the prefix, so the caller goes on with the path inside the
    // volume.
    return mountVolume(volumeOf(path), out);
}

u32 fatOpenDir(FatDir* dir, const char* path) {
    if (dir == nullptr) return kFatInvalidObject;
    // Cleared first, so that a failed open leaves a handle that later calls refuse.
    dir->fs = nullptr;
    FatVolume* fs;
    u32 r = fatMount(&path, &fs, 0);
    if (r != kFatOk) return r;
    dir->fs = fs;
    r = followPath(dir, path);
    // With kNameNone the path named the start directory itself and startCluster is already right;
    // otherwise the entry found must be a directory.
    if (r == kFatOk && (dir->name[kNameStatus] & kNameNone) == 0) {
        if ((dir->attr & kFatAttrDirectory) == 0) r = kFatNoPath;
        else dir->startCluster = entryCluster(fs, dirEntry(dir));
    }
    if (r == kFatOk) r = dirSetIndex(dir, 0);
    if (r == kFatNoFile) r = kFatNoPath;
    if (r != kFatOk) {
        dir->fs = nullptr;
        return r;
    }
    dir->mountId = fs->mountId;
    return kFatOk;
}

u32 fatReadDir(FatDir* dir, FatFileInfo* info) {
    if (dir == nullptr || !validObject(dir->fs, dir->mountId)) return kFatInvalidObject;
    // A null info rewinds the directory to its first entry.
    if (info == nullptr) return dirSetIndex(dir, 0);
    return dirRead(dir, info);
}

u32 fatCloseDir(FatDir* dir) {
    if (dir == nullptr || !validObject(dir->fs, dir->mountId)) return kFatInvalidObject;
    dir->fs = nullptr;
    return kFatOk;
}

u32 fatChdir(const char* path) {
    FatVolume* fs;
    u32 r = fatMount(&path, &fs, 0);
    if (r != kFatOk) return r;
    FatDir dir{};
    dir.fs = fs;
    r = followPath(&dir, path);
    if (r == kFatNoFile) return kFatNoPath;
    if (r != kFatOk) return r;
    if ((dir.name[kNameStatus] & kNameNone) != 0) {
        // The current directory is kept per volume; a path without a prefix still means volume 0.
        fs->currentDir = dir.startCluster;
        return kFatOk;
    }
    if ((dir.attr & kFatAttrDirectory) == 0) return kFatNoPath;
    fs->currentDir = entryCluster(fs, dirEntry(&dir));
    return kFatOk;
}

// Opens existing files: a name that is not found is an error, and mode bits other than read and
// write are dropped.
u32 fatOpen(FatFile* file, const char* path, u8 mode) {
    if (file == nullptr) return kFatInvalidObject;
    file->fs = nullptr;
    FatVolume* fs;
    u32 r = fatMount(&path, &fs, mode);
    if (r != kFatOk) return r;
    FatDir dir{};
    dir.fs = fs;
    r = followPath(&dir, path);
    if (r != kFatOk) return r;
    if ((dir.name[kNameStatus] & kNameNone) != 0) return kFatInvalidName;
    const auto* entry = reinterpret_cast<const FatDirEntry*>(dirEntry(&dir));
    if ((entry->attr & kFatAttrDirectory) != 0) return kFatNoFile;
    if ((mode & kFatWrite) != 0 && (entry->attr & kFatAttrReadOnly) != 0) return kFatDenied;
    file->mountId = fs->mountId;
    file->flags = static_cast<u8>(mode & (kFatRead | kFatWrite));
    file->error = 0;
    file->pointer = 0;
    file->size = entry->size;
    file->startCluster = entryCluster(fs, dirEntry(&dir));
    file->cluster = file->startCluster;
    // 0 means that the buffer holds no sector yet, as no file data lie in sector 0.
    file->sector = 0;
    // Remembered so that fatSync can rewrite the entry without searching for the name again.
    file->dirSector = dir.sector;
    file->dirOffset = dir.offset % kFatSectorSize;
    file->linkMap = nullptr;
    // Set last, so the handle becomes valid when all other fields are filled.
    file->fs = fs;
    return kFatOk;
}

u32 fatSeek(FatFile* file, u32 position) {
    u32 r = checkFile(file);
    if (r != kFatOk) return r;
    FatVolume* fs = file->fs;
    bool writable = (file->flags & kFatWrite) != 0;
    // A read-only file cannot be sought past its end; a writable one grows to the position,
    // cluster by cluster.
    if (position > file->size && !writable) position = file->size;
    u32 bytes = clusterBytes(fs);
    // The position is rebuilt from the first cluster, so the walk grows with the target's distance
    // from the start of the file.
    file->pointer = 0;
    u32 cluster = file->startCluster;
    u32 sector = 0;
    if (position > 0) {
        if (cluster == 0 && writable) {
            cluster = createChain(fs, 0);
            if (cluster == 1) return fileFail(file, kFatIntErr);
            if (cluster == kUnknown) return fileFail(file, kFatDiskErr);
            file->startCluster = cluster;
        }
        file->cluster = cluster;
        if (cluster != 0) {
            u32 rest = position;
            // Stops at rest == bytes, so a position on a cluster boundary stays with the cluster
            // that ends there. With 4096-byte clusters, 8192 ends on the second cluster, which
            // fatWrite and fatTruncate expect.
            for (u32 steps = 0; rest > bytes; ++steps) {
                if (steps >= fs->entryCount - 2) return fileFail(file, chainLoop(fs, file->startCluster));
                cluster = writable ? createChain(fs, cluster) : getFat(fs, cluster);
                if (cluster == kUnknown) return fileFail(file, kFatDiskErr);
                if (cluster == 0) {  // the volume is full: the pointer stops here
                    // A whole cluster is counted, which puts the pointer at the end of the last
                    // cluster obtained; no partial sector is loaded then.
                    rest = bytes;
                    break;
                }
                if (cluster <= 1 || cluster >= fs->entryCount) return fileFail(file, kFatIntErr);
                file->cluster = cluster;
                file->pointer += bytes;
                rest -= bytes;
            }
            file->pointer += rest;
            // On a sector boundary nothing is loaded, because the next fatWrite chooses the sector
            // itself.
            if (rest % kFatSectorSize != 0) sector = clusterSector(fs, cluster) + rest / kFatSectorSize;
        }
    }
    if (file->pointer > file->size) {
        file->size = file->pointer;
        file->flags |= kFileModified;
    }
    if (sector != 0 && sector != file->sector) {
        // The buffer may still hold changes for the old sector and must reach the disk before it
        // is reused.
        if (flushBuffer(file) != kFatOk) return fileFail(file, kFatDiskErr);
        if (fatDiskRead(fs->slot, file->buffer, sector, 1) != kFatDiskOk) return fileFail(file, kFatDiskErr);
        file->sector = sector;
    }
    return kFatOk;
}

u32 fatTruncate(FatFile* file) {
    u32 r = checkFile(file);
    if (r != kFatOk) return r;
    if ((file->flags & kFatWrite) == 0) return kFatDenied;
    FatVolume* fs = file->fs;
    // A pointer at the end of the file leaves nothing to cut.
    if (file->pointer < file->size) {
        if (file->pointer == 0) {
            // Nothing is kept, so the whole chain goes and the file has no first cluster until
            // something is written.
            if (file->startCluster != 0) r = removeChain(fs, file->startCluster, 0);
            file->startCluster = 0;
        } else {
            u32 next = getFat(fs, file->cluster);
            r = next == kUnknown ? kFatDiskErr : next == 1 ? kFatIntErr : kFatOk;
            // The cluster that holds the pointer stays and becomes the end of the chain. A value
            // from entryCount up means that nothing follows it.
            if (r == kFatOk && next < fs->entryCount) r = removeChain(fs, next, file->cluster);
        }
        file->size = file->pointer;
        file->flags |= kFileModified;
        if (r == kFatOk) r = flushBuffer(file);
        if (r != kFatOk) return fileFail(file, r);
    }
    return kFatOk;
}

u32 fatWrite(FatFile* file, const void* data, u32 length, u32* written) {
    *written = 0;
    u32 r = checkFile(file);
    if (r != kFatOk) return r;
    if ((file->flags & kFatWrite) == 0) return kFatDenied;
    FatVolume* fs = file->fs;
    const u8* from = static_cast<const u8*>(data);
    // A file holds at most 4 GB - 1 bytes.
    if (length > 0xFFFFFFFFu - file->pointer) length = 0xFFFFFFFFu - file->pointer;
    // A write splits at sector borders. 1000 bytes at position 100 give 412 through the buffer,
    // one whole sector straight to the disk and 76 through the buffer again.
    while (length > 0) {
        u32 inSector = file->pointer % kFatSectorSize;
        if (inSector == 0) {
            // Position 4608 with 8 sectors per cluster is sector 9, and 9 & 7 = 1: the second
            // sector of its cluster.
            u32 sectorInCluster = file->pointer / kFatSectorSize & (fs->clusterSectors - 1u);
            if (sectorInCluster == 0) {
                u32 cluster;
                if (file->pointer == 0) {
                    // Overwriting from the start uses the clusters the file already has; an empty
                    // file gets its first one.
                    cluster = file->startCluster != 0 ? file->startCluster : createChain(fs, 0);
                } else {
                    cluster = createChain(fs, file->cluster);
                }
                // The result is still kFatOk, so callers must compare *written with the length
                // they asked for.
                if (cluster == 0) break;  // the volume is full
                if (cluster == 1) return fileFail(file, kFatIntErr);
                if (cluster == kUnknown) return fileFail(file, kFatDiskErr);
                if (cluster >= fs->entryCount) return fileFail(file, kFatIntErr);
                file->cluster = cluster;
                if (file->startCluster == 0) file->startCluster = cluster;
            }
            // Saves the previous sector's bytes before the buffer is refilled or the direct write
            // goes ahead.
            if (flushBuffer(file) != kFatOk) return fileFail(file, kFatDiskErr);
            u32 sector = clusterSector(fs, file->cluster);
            if (sector == 0) return fileFail(file, kFatIntErr);
            sector += sectorInCluster;
            u32 whole = length / kFatSectorSize;
            if (whole > 0) {
                // One transfer ends with the cluster, as the next cluster may lie elsewhere on the
                // disk.
                if (sectorInCluster + whole > fs->clusterSectors) whole = fs->clusterSectors - sectorInCluster;
                if (fatDiskWrite(fs->slot, from, sector, whole) != kFatDiskOk) return fileFail(file, kFatDiskErr);
                // The private buffer must not keep an older copy of one of them.
                if (file->sector - sector < whole)
                    memcpy(file->buffer, from + (file->sector - sector) * kFatSectorSize, kFatSectorSize);
                // The test above is unsigned, so a buffered sector below the range wraps to a
                // large number and is left alone.
                u32 done = whole * kFatSectorSize;
                from += done;
                length -= done;
                *written += done;
                file->pointer += done;
                if (file->pointer > file->size) file->size = file->pointer;
                continue;
            }
            // Old content is read when the sector already holds file data around the new bytes; at
            // or past the end of the file there is nothing to keep.
            if (file->sector != sector && file->pointer < file->size &&
                fatDiskRead(fs->slot, file->buffer, sector, 1) != kFatDiskOk)
                return fileFail(file, kFatDiskErr);
            file->sector = sector;
        }
        u32 piece = kFatSectorSize - inSector;
        if (piece > length) piece = length;
        memcpy(file->buffer + inSector, from, piece);
        // The bytes reach the disk when the buffer is flushed, at the next sector or in fatSync.
        file->flags |= kFileDirty;
        from += piece;
        length -= piece;
        *written += piece;
        file->pointer += piece;
        if (file->pointer > file->size) file->size = file->pointer;
    }
    file->flags |= kFileModified;
    return kFatOk;
}

// Writes the buffered data first, then the directory entry, then the window and the FSInfo sector.
// A FAT sector waiting in the window is saved when moveWindow loads the directory sector, so it
// reaches the disk before the entry that depends on it.
u32 fatSync(FatFile* file) {
    u32 r = checkFile(file);
    if (r != kFatOk) return r;
    // A file that was not changed is closed without touching the disk.
    if ((file->flags & kFileModified) == 0) return kFatOk;
    FatVolume* fs = file->fs;
    if (flushBuffer(file) != kFatOk) return fileFail(file, kFatDiskErr);
    if (moveWindow(fs, file->dirSector) != kFatOk) return fileFail(file, kFatDiskErr);
    u8* e = fs->window + file->dirOffset;
    auto* entry = reinterpret_cast<FatDirEntry*>(e);
    entry->attr |= kFatAttrArchive;
    setEntryCluster(fs, e, file->startCluster);
    entry->size = file->size;
    entry->writeTime = kFatFixedTime;
    entry->writeDate = kFatFixedDate;
    entry->accessDate = 0;
    fs->windowDirty = 1;
    r = syncVolume(fs);
    if (r != kFatOk) return fileFail(file, r);
    file->flags = static_cast<u8>(file->flags & ~kFileModified);
    return kFatOk;
}

u32 fatClose(FatFile* file) {
    u32 r = fatSync(file);
    // The handle is released once everything was written; after an error it keeps its volume and
    // its error code.
    if (r == kFatOk) file->fs = nullptr;
    return r;
}
