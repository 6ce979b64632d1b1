// The helper machine for BIOS calls: an extra, never-configured OS record
// (number 100) whose virtual machine runs real-mode BIOS code on the CPU of
// a virtualized guest that boots through the PC BIOS. Made by the first LOAD
// of such a guest; its hardware-virtualization settings follow the guest
// started last.
#pragma once

#include "kernel/types.h"

struct OsRecord;
struct OsModeRecord;

// Entry state of the helper's BIOS code at F000:FFF0.
constexpr u32 kHelperEax = 0x0A42;
constexpr u32 kHelperEcx = 0x16;
constexpr u32 kHelperEsp = 0xFFFF;
constexpr u32 kHelperEip = 0xFFF0;
constexpr u16 kHelperCs = 0xF000;
constexpr u16 kHelperDs = 0x2000;

// The two low areas below 1 MB.
constexpr u64 kHelperLowAreaLow = 0x86000;
constexpr u64 kHelperLowAreaHigh = 0x100000;
constexpr u32 kHelperBiosBufferSize = 8192;
constexpr u32 kHelperForwarderSize = 4096;
// Its VM work area and I/O bitmaps, between 1 MB and 4 GB - 1.
constexpr u64 kHelperAreaLow = 0x100000;
constexpr u64 kHelperAreaHigh = 0xFFFFFFFF;
constexpr u32 kHelperWorkAreaSize = 0x800000;
constexpr u32 kHelperIoBitmapSize = 0x2000;
constexpr u32 kHelperIoBitmapSizeAmd = 0x3000;

// What the virtualization core does for the helper; an absent member
// leaves the helper without a second-level tree of its own (root 0).
struct HelperMachineHooks {
    // Root of a second-level tree for the helper machine on that CPU.
    u64 (*buildGuestPhysMap)(u8 apicId, u8 largePages, u8 capability);
};
void bootVmSetHooks(const HelperMachineHooks* hooks);

// Makes the helper for the guest whose LOAD asks for it. 0, or an error
// code; a failed allocation of its CPU array stops the CPU.
u32 bootVmCreate(OsRecord* guest);
// The hardware-virtualization settings of the guest being started.
void bootVmCopySettings(const OsModeRecord* started);
// The BIOS buffer area (low half of its base, its size) and the
// port-forwarder area.
u32 bootVmGetValue();
u32 bootVmGetValue2();
u32 bootVmGetArea();
u32 bootVmPageSize();

// Forgets the services and the areas (host tests; records stay in the list).
void bootVmReset();
