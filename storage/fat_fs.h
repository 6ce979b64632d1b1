// The FAT file system: FAT12, FAT16 and FAT32 volumes with long names, the
// volumes of the FAT volume layer. It mounts a volume, resolves paths in code
// page 932 without regard to case, reads directories, changes the current
// directory, and opens, positions, truncates, writes and closes an existing
// file. Everything read from the disk is outside input: cluster chains are
// bounded by the cluster count, directories by 2 MB, paths by their length
// and depth. One caller at a time (one shared long-name buffer).
#pragma once

#include "kernel/types.h"

// Result codes.
constexpr u32 kFatOk = 0;
constexpr u32 kFatDiskErr = 1;
constexpr u32 kFatIntErr = 2;
constexpr u32 kFatNotReady = 3;
constexpr u32 kFatNoFile = 4;
constexpr u32 kFatNoPath = 5;
constexpr u32 kFatInvalidName = 6;
constexpr u32 kFatDenied = 7;
constexpr u32 kFatExist = 8;
constexpr u32 kFatInvalidObject = 9;
constexpr u32 kFatWriteProtected = 10;
constexpr u32 kFatInvalidDrive = 11;
constexpr u32 kFatNotEnabled = 12;
constexpr u32 kFatNoFilesystem = 13;

constexpr u8 kFatTypeNone = 0;
constexpr u8 kFatType12 = 1;
constexpr u8 kFatType16 = 2;
constexpr u8 kFatType32 = 3;

// Access modes of fatOpen.
constexpr u8 kFatRead = 0x01;
constexpr u8 kFatWrite = 0x02;

// Directory-entry attributes.
constexpr u8 kFatAttrReadOnly = 0x01;
constexpr u8 kFatAttrHidden = 0x02;
constexpr u8 kFatAttrSystem = 0x04;
constexpr u8 kFatAttrVolume = 0x08;
constexpr u8 kFatAttrLongName = 0x0F;
constexpr u8 kFatAttrDirectory = 0x10;
constexpr u8 kFatAttrArchive = 0x20;

// The date every write stamps: 2017-01-01 00:00:00.
constexpr u16 kFatFixedDate = 0x4A21;
constexpr u16 kFatFixedTime = 0;

constexpr u32 kFatMaxLongName = 255;
// Paths longer or deeper than this are refused before any directory is read.
constexpr u32 kFatMaxPathLength = 260;
constexpr u32 kFatMaxPathDepth = 32;
constexpr u32 kFatMaxDirBytes = 0x200000;  // 65 536 entries

// One work area per volume.
struct FatVolume {
    u8 type;
    u8 slot;
    u8 fatCount;
    u8 windowDirty;
    u8 fsInfoState;
    u16 mountId;
    u16 rootEntries;
    u16 clusterSectors;
    u16* longName;
    u32 lastCluster;  // all ones: unknown
    u32 freeCount;    // all ones: unknown
    u32 currentDir;   // start cluster, 0: the root
    u32 entryCount;   // clusters + 2
    u32 fatSectors;
    u32 volumeBase;
    u32 fatBase;
    u32 rootBase;  // sector (FAT12/16) or cluster (FAT32)
    u32 dataBase;
    u32 windowSector;  // all ones: none
    u8 window[512];
};

struct FatFile {
    FatVolume* fs;
    u16 mountId;
    u8 flags;
    u8 error;
    u32 pointer;
    u32 size;
    u32 startCluster;
    u32 cluster;
    u32 sector;  // of the private buffer, 0: none
    u32 dirSector;
    u32 dirOffset;  // of the entry inside its sector
    u32* linkMap;
    u8 buffer[512];
};

struct FatDir {
    FatVolume* fs;
    u16 mountId;
    u8 attr;
    u32 startCluster;
    u32 offset;
    u32 cluster;
    u32 sector;  // 0: at the end
    u8* entry;
    u8 name[12];  // the 8.3 name looked for and its status byte
    u32 longNameOffset;
};

struct FatFileInfo {
    u32 size;
    u16 date;
    u16 time;
    u8 attr;
    char shortName[13];
    char longName[256];
};

u32 fatRegisterVolume(FatVolume* fs, const char* path, u8 mount);
u32 fatMount(const char** path, FatVolume** out, u8 access);
u32 fatOpenDir(FatDir* dir, const char* path);
u32 fatReadDir(FatDir* dir, FatFileInfo* info);
u32 fatCloseDir(FatDir* dir);
u32 fatChdir(const char* path);
u32 fatOpen(FatFile* file, const char* path, u8 mode);
u32 fatSeek(FatFile* file, u32 position);
u32 fatTruncate(FatFile* file);
u32 fatWrite(FatFile* file, const void* data, u32 length, u32* written);
u32 fatSync(FatFile* file);
u32 fatClose(FatFile* file);
