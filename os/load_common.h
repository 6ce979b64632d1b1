// The common part of every LOAD step: turns an OS's configuration keys into
// settings of its mode record and reserves the host memory the
// virtualization core will need (VM work area, I/O and MSR permission maps,
// table pool, low areas, virtual BIOS images). A privileged OS watched by
// the monitor gets its areas from osSetupVirtualization.
#pragma once

#include "kernel/types.h"
#include "kernel/units.h"

struct OsRecord;
struct OsModeRecord;
struct PciDevice;

// ---- Sizes and places ------------------------------------------------------

constexpr u64 kOsVmWorkUnit = 0x200000;          // (c + 2) of them
constexpr u64 kOsVmWorkShadowPerCpu = 0x400000;  // per CPU without virtual MMU
constexpr u32 kOsIoBitmapSize = 0x2000;          // Intel and Centaur
constexpr u32 kOsIoBitmapSizeAmd = 0x3000;
constexpr u32 kOsMsrMapSizeAmd = 0x2000;
constexpr u32 kOsMsrAreaSize = 0x1000;  // watched OS, not AMD
constexpr u32 kOsMonitorPageSize = static_cast<u32>(kPageSize4K);
constexpr u32 kOsCpuVirtAreaSize = 0x2000;
constexpr u32 kOsIoMappingSize = 0x2000;
constexpr u32 kOsLowPageSize = static_cast<u32>(kPageSize4K);
constexpr u32 kOsGuestE0000 = 0xE0000;
constexpr u32 kOsGuestE1000 = 0xE1000;
constexpr u32 kOsVirtualDiskUnit = 0x40000;
constexpr u64 kOsVirtualDiskLow = 0x1000000;
constexpr u32 kOsLowAreaSize = 0x2000;
constexpr u32 kOsLowAreaHeapBlock = 0x3000;  // leaves 0x2000 at a 4 KB boundary
constexpr u64 kOsLowAreaLow = 0x1000;
constexpr u64 kOsLowAreaHigh = 0x100000;
constexpr u32 kOsBiosLowMemorySize = 0x100000;
constexpr u32 kOsVbiosImageSize = 65568;  // 32-byte digest header and 64 KB
constexpr u64 kOsWatchedLimit = 1ull << 48;

constexpr u32 kOsCpuidMaskModel = 0x62F;  // family 06, model 2F
constexpr u32 kOsComToLogPortLimit = 0xFFFB;
constexpr u32 kOsNumaAnyNode = 0xFFFFFFFF;

// Error codes of this module.
constexpr u32 kErrOsCommonConfig = 81;
constexpr u32 kErrOsMcaConflict = 13;

// What other subsystems answer or do for the common part. Any member may be
// absent: an absent query answers "none" (no disk files, no I2C fix, not of
// the GPU generation, no virtual BIOS image), an absent action is skipped,
// and without the NUMA members the memory comes top-down from anywhere.
struct OsCommonHooks {
    // Node mask of /OS/n `NUMA_memory_node`.
    u32 (*numaNodeMask)(u32 osNumber);
    // One block below limit on the nodes of mask.
    u32 (*numaReserve)(u64 size, u64 limit, u8 order, u32 type, u32 mask, u64* base);
    // The number of virtual disk files of the OS.
    u32 (*diskFileCount)(const OsRecord* os);
    // The I2C reset fix applies to the OS.
    bool (*i2cResetFix)(const OsRecord* os);
    // The MMIO-throttle settings of the OS, and their device walk.
    void (*readMmioThrottle)(OsRecord* os, const char* path);
    void (*mmioThrottleWalk)(OsRecord* os);
    // The device is of the graphics generation whose power-management
    // registers are taken from a virtualized guest.
    bool (*gpuIsGenA)(const PciDevice* device);
    // The OS becomes the owner of its devices' MSI routing.
    void (*markMsiOwner)(OsRecord* os);
    // The embedded virtual BIOS image of segment 0xF000 or 0xE000.
    bool (*vbiosImage)(u32 segment, const u8** image, u32* size);
    // The monitor page-table roots of a watched privileged OS.
    void (*monitorRoots)(OsRecord* os, OsModeRecord* record);
};
void osSetCommonHooks(const OsCommonHooks* hooks);

// ---- Interfaces ------------------------------------------------------------

// The node mask of the OS's `NUMA_memory_node`; every node without the NUMA
// layer.
u32 osNumaNodeMask(const OsRecord* os);
// Runs at the start of every LOAD step. 0, or an error code.
u32 osApplyConfig(OsRecord* os);
// The privileged part. 0, or an error code; a failed mapping stops the CPU.
u32 osSetupVirtualization(OsRecord* os, u32 numaMask, u32 vendor, OsModeRecord* record, const char* path,
                          bool restrictedIo);
// Moves the monitor's low pages of a watched OS (the E0000 page and, where
// there is one, the E1000 page right behind it) to the guest address `to`
// of its space, where its second-level tables will map them: a relocated
// kernel linked over their fixed place keeps its own layout.
void osMoveMonitorPages(OsRecord* os, u64 to);
// Copies both virtual BIOS images once, then reserves the OS's 1 MB region.
bool osLoadVirtualBiosImages(u8 bootCpu, u32 numaMask, OsModeRecord* record);
// Physical address of a copy, 0 before the copy; *size its bytes.
u32 osVbiosImageF000(u32* size);
u32 osVbiosImageE000(u32* size);
// 1 while a virtual machine exists; read by the map and unmap callbacks.
void osSetModeFlag(u8 flag);
u8 osGetModeFlag();

// Device walks (context: the OsRecord); each answers true to go on.
bool osEfiDisplayCheckCb(PciDevice* device, void* context);
bool vmInterceptI2CBarAccessCb(PciDevice* device, void* context);
bool osGpuPmBlockCb(PciDevice* device, void* context);

// Forgets the services, the image copies and the mode flag (host tests).
void osCommonReset();
