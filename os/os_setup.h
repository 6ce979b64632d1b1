// OS set-up: every configured OS is offered, runtime by runtime, to the
// image probes in a fixed order; the first probe that accepts all runtimes
// of the OS records the guest type, its placement class and the LOAD and
// START steps. Loaders register their probe in the slot of their guest type;
// a slot without a loader is skipped.
#pragma once

#include "kernel/types.h"
#include "os/os_records.h"

struct BootImage;
struct RuntimeNode;

// Guest type codes.
constexpr u32 kOsTypeVxWorks = 1;
constexpr u32 kOsTypeWinCe = 3;
constexpr u32 kOsTypeLinux = 6;
constexpr u32 kOsTypeBiosBoot = 7;
constexpr u32 kOsTypeOs9 = 9;
constexpr u32 kOsTypeQnx = 10;
constexpr u32 kOsTypeRtos32 = 11;
constexpr u32 kOsTypeHelperMachine = 14;
constexpr u32 kOsTypeLinuxMultiboot = 15;
constexpr u32 kOsTypeTKernel = 16;
constexpr u32 kOsTypeVxWorksMultiboot = 17;
constexpr u32 kOsTypeEfi = 19;
constexpr u32 kOsTypeLinuxEfiHandover = 20;

// Placement classes: the order in which the OSes are loaded.
constexpr u32 kOsPlacementFixed = 0;
constexpr u32 kOsPlacementFixedLate = 1;
constexpr u32 kOsPlacementAfterShm = 2;
constexpr u32 kOsPlacementFree = 3;
constexpr u32 kOsPlacementRelocated = 4;

// The probe slots, in the order the probes are tried.
enum OsProbeSlot : u32 {
    kOsProbeBiosBoot,
    kOsProbeLinux,
    kOsProbeVxWorks,
    kOsProbeVxWorksPhysRam,
    kOsProbeQnx,
    kOsProbeLinuxMultiboot,
    kOsProbeRtos32,
    kOsProbeWinCe,
    kOsProbeOs9,
    kOsProbeTKernel,
    kOsProbeEfi,
    kOsProbeSlotCount
};

// A guest type as a loader registers it.
struct OsLoaderType {
    u32 typeCode;
    u32 placementClass;
    OsProbeStep probe;
    OsLoadStep load;
    OsStartStep start;
};

// Error codes of this module.
constexpr u32 kErrOsNotRecognized = 72;
constexpr u32 kErrOsSetupConfig = 81;

// The slot's loader (kept by address); false when the slot is out of range,
// already taken or the type has no probe.
bool osRegisterLoader(u32 slot, const OsLoaderType* type);
const OsLoaderType* osGetLoader(u32 slot);

// How images come into memory and go again: the unpacking layer unless
// replaced (host tests); an absent member counts every image as plain.
struct OsImageOps {
    // The image size on success, 0 on failure.
    u32 (*loadUnpacked)(BootImage* image, u8 placement);
    // 0, or the code of a recorded error.
    u32 (*release)(BootImage* image);
    // The set-up's unpacked copies stay for the first load, which gives
    // them back: an image is unpacked once on its way to the guest.
    bool keepForLoad;
};
void osSetImageOps(const OsImageOps* ops);

// Sets up every OS. 0, or an error code that stops start-up.
u32 osSetupAll();
// True when probe accepts every runtime of os.
bool osProbeImage(const char* name, OsRecord* os, OsProbeStep probe);
// Releases every kept image of os. 0, or the error of the first failed release.
u32 osReleaseKeptImages(OsRecord* os);
// Gives back the set-up's copies no load used (runtimes not booted, or a
// load that failed); the OS's load has run.
void osReleasePreloadedImages(OsRecord* os);
// Builds the mode record at the first claim of an OS. 0, or an error code.
u32 ldrClaimImage(OsRecord* os);

// The probe contract for loaders. Brings image into memory when it is not:
// true when it is readable with its configured size; *loadedHere tells whether
// this call brought it in.
bool ldrProbeBringIn(const OsRecord* os, BootImage* image, bool* loadedHere);
// Undoes ldrProbeBringIn for a rejected runtime (a kept image stays).
void ldrProbeRelease(BootImage* image, bool loadedHere);
// Accepts the runtime as type: fills the OS's type code, placement class and
// steps and claims it. The runtime is accepted when this returns 0.
u32 ldrAccept(OsRecord* os, const OsLoaderType* type);

// The restart entry of an OS with memory relocation: the reset vector, which
// no relocated space maps, so the guest's jump there ends its monitor. The
// hypervisor's own restart entry may lie inside the OS's relocated ranges.
constexpr u32 kLdrRelocatedReboot = 0xFFFF0;
// A relocating LOAD publishes that entry as the OS's `_reboot`; nothing
// happens without memory relocation. A failed registry write stops the CPU.
void ldrPublishRelocatedReboot(const OsRecord* os);

// Forgets the loaders and restores the image operations (host tests).
void osSetupReset();
