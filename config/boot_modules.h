// The boot modules: the configuration file among them, the names the
// configuration gives its images and files (a module or a disk location),
// the module list with digests, and the farewell to modules nobody used.
#pragma once

#include "config/bootinfo.h"

constexpr u32 kErrNoConfigFile = 45;
constexpr u32 kErrBiosNotAvailable = 81;

// The first line of every configuration file, compared without regard to case.
constexpr char kConfigFileHeader[] = "# QVR CONFIG";

// Tokens of a disk location "(hd0,1)" or "(DRIVE1,2)".
constexpr u32 kTokenOther = 0;
constexpr u32 kTokenOpen = 1;
constexpr u32 kTokenKeyword = 2;  // value: the location kind
constexpr u32 kTokenNumber = 3;   // value: 0 to 99
constexpr u32 kTokenComma = 4;
constexpr u32 kTokenClose = 5;
constexpr u32 kTokenEnd = 6;

// Kinds of a resolved name.
constexpr u32 kLocationModule = 0;
constexpr u32 kLocationBiosDisk = 1;  // "hd": a disk served by the PC BIOS
constexpr u32 kLocationDrive = 2;     // "DRIVE": a drive of the storage sharing
constexpr u32 kLocationNoDisk = 0xFF;

// The configuration file's text and length, in place in its module.
u32 bootConfigFileFind(u32* text, u32* length);

// One token at *cursor (blanks and tabs before it skipped); advances the cursor.
u32 bootImageNextToken(const char** cursor, u32* value);
// True when the whole name (length with its zero, at least 8) is a disk location.
bool bootImageParseLocation(const char* name, u32 nameLength, u32* disk, u32* partition, u32* kind);
// The disk-location step of resolving a configured name: a location gives its
// disk, partition and kind; any other name gives kind kLocationModule and
// disk and partition kLocationNoDisk. An "hd" location without a PC BIOS
// fails with error 81.
u32 bootImageResolveLocation(const char* name, u32 nameLength, bool biosPresent, u32* disk, u32* partition, u32* kind);

// The one module whose name (the first word of its string) is the given name
// or ends with "/" and the name; counts one more user of a Multiboot-1 module.
u32 bootModuleLookup(const char* name, u32 nameLength, BootModule* module);

// The module list with SHA-1 digests, into the log but not on the screen.
void bootModuleChecksums();
// Warns about Multiboot-1 modules nobody used, then forgets all modules.
// releaseRange gives each module's reservation back to the memory map (the
// memory module's memReleaseRangeAt); its first error ends the walk. Null:
// nothing was reserved for the modules.
using BootReleaseRange = u32 (*)(u64 start);
u32 bootUnusedFilesWarn(BootReleaseRange releaseRange);
