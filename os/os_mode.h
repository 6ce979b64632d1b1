// The mode record of an OS: how it runs (hardware virtualization, second-
// level paging, IOMMU, memory relocation, guest features), the host memory
// of its virtualization structures and the register state its boot CPU
// enters the guest with. Built once, when the first probe claims the OS.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

struct OsRecord;
struct PartitionOs;

// One CPU of the OS, in the order of partitionListCpus.
struct OsModeCpu {
    u8 apicId;
    u8 monitorState;  // kOsMonitor*
    u64 slatRoot;     // second-level table root for this CPU
    void* virtArea;   // hypervisor mapping of the CPU's 8 KB virtualization area
    u32 virtAreaSize;
};
static_assert(sizeof(OsModeCpu) == 20, "a per-CPU entry is 20 bytes");
static_assert(offsetof(OsModeCpu, monitorState) == 1 && offsetof(OsModeCpu, slatRoot) == 4 &&
                  offsetof(OsModeCpu, virtArea) == 12 && offsetof(OsModeCpu, virtAreaSize) == 16,
              "per-CPU entry field offsets");

constexpr u8 kOsMonitorStarting = 1;
constexpr u8 kOsMonitorRunning = 2;
constexpr u8 kOsMonitorFinished = 3;

struct __attribute__((packed)) OsModeRecord {
    u64 tablePoolBase;  // second-level or IOMMU table pool
    u64 ioBitmapBase;
    u64 monitorPage;  // 4 KB of 0xFF for a watched privileged OS
    u64 virtualDiskArea;
    u32 vmWorkArea;  // identity-mapped work area of a virtualized OS
    void* lowPageE0000;
    void* lowPageE1000;  // or the identity page directory without unrestricted guest
    u32 msrMap;
    void* ioBitmapMapping;
    void* monitorObject;
    u32 lowArea2;
    u32 lowArea1;
    u32 e0000GuestAddress;
    u32 vmWorkAreaSize;
    u32 biosLowMemory;
    u32 tablePoolSize;
    u32 ioBitmapSize;
    u32 msrMapSize;
    u32 virtualDiskUnit;
    u32 monitorRoot0;
    u32 monitorRoot1;
    OsModeCpu* cpus;
    u16 gdtLimit;
    u32 gdtBase;
    u16 idtLimit;
    u32 idtBase;
    u64 iommuRoot;
    u32 cr0;
    u32 cr4;
    u32 cr3;
    u32 e1000GuestAddress;
    u32 eax, ecx, edx, ebx, esp, ebp, esi, edi;
    u32 eip;
    u16 cs, ds, es, fs, gs, ss;
    u16 comToLogPort;
    u8 memoryThrottle;  // 0 to 48
    // /OS/n `BIOS_execution_mode`: non-zero, the helper machine runs this
    // guest's BIOS calls without unrestricted guest; 2 also takes it from
    // the guest itself on VT-x.
    u32 biosExecutionMode;
    u32 cpuidMask;
    u32 videoBiosMode;
    u8 guestKind;        // byte 203: guest kind, paging and long mode, VT-x
    u8 hardwareVirt;     // byte 204: SVM, virtual MMU, APIC and TPM features, IOMMU
    u8 exitsFirmware;    // byte 205: exits of a virtualized guest and its firmware features
    u8 cpuDevicePolicy;  // byte 206: processor and device policy
    u8 guestExtras;      // byte 207: xHCI address, nested VT-x, image needs the virtual MMU
};
static_assert(sizeof(OsModeRecord) == 208, "the mode record is 208 bytes");
static_assert(offsetof(OsModeRecord, cpus) == 100 && offsetof(OsModeRecord, iommuRoot) == 116 &&
                  offsetof(OsModeRecord, eip) == 172 && offsetof(OsModeRecord, biosExecutionMode) == 191,
              "mode record field offsets");
static_assert(offsetof(OsModeRecord, guestKind) == 203 && offsetof(OsModeRecord, guestExtras) == 207,
              "the mode bytes are bytes 203 to 207");

// Mode byte 203: guest kind and long mode.
constexpr u8 kGuestKindBiosGuest = 1u << 0;
constexpr u8 kGuestKindHelperMachine = 1u << 1;
constexpr u8 kGuestKindEfiGuest = 1u << 2;
constexpr u8 kGuestKindEfiLongVmmu = 1u << 3;
constexpr u8 kGuestKindPae = 1u << 4;
constexpr u8 kGuestKindMaySwitchLong = 1u << 5;
constexpr u8 kGuestKindLongAllowed = 1u << 6;
constexpr u8 kGuestKindVmxUsable = 1u << 7;
// Mode byte 204: hardware virtualization.
constexpr u8 kHardwareVirtSvmUsable = 1u << 0;
constexpr u8 kHardwareVirtTscOffset = 1u << 1;
constexpr u8 kHardwareVirtVirtualApic = 1u << 2;
constexpr u8 kHardwareVirtTprShadow = 1u << 3;
constexpr u8 kHardwareVirtVirtualMmu = 1u << 4;
constexpr u8 kHardwareVirtUnrestrictedGuest = 1u << 5;
constexpr u8 kHardwareVirtIommu = 1u << 6;
constexpr u8 kHardwareVirtTpm = 1u << 7;
// Mode byte 205: exits and firmware features of a virtualized guest.
constexpr u8 kExitsFirmwareExitHlt = 1u << 0;
constexpr u8 kExitsFirmwareExitMwait = 1u << 1;
constexpr u8 kExitsFirmwareResetOnInit = 1u << 2;
// Mode byte 206: processor and device policy.
constexpr u8 kCpuDevicePolicyRealCpuName = 1u << 0;
constexpr u8 kCpuDevicePolicyCpuidMode = 1u << 1;
constexpr u8 kCpuDevicePolicyWbinvd = 1u << 2;
constexpr u8 kCpuDevicePolicyNoWriteCombining = 1u << 3;
constexpr u8 kCpuDevicePolicyGpuPmTaken = 1u << 4;
constexpr u8 kCpuDevicePolicyVnet = 1u << 5;
constexpr u8 kCpuDevicePolicyDiskPrivileged = 1u << 6;
constexpr u8 kCpuDevicePolicyDiskVirtualized = 1u << 7;
// Mode byte 207.
constexpr u8 kGuestExtrasVxhciAddress = 1u << 0;
constexpr u8 kGuestExtrasNestedVt = 1u << 1;
// Set only for an image that asks for the virtual MMU (the image-requires
// flag, not the needs flag alone): such an image is written for the
// monitors, so the same bit makes them answer their CPUID signature leaves.
constexpr u8 kGuestExtrasNeedsVirtualMmu = 1u << 2;

// The MSRs and bits the virtualization checks read and write.
constexpr u32 kMsrFeatureControl = 0x3A;
constexpr u64 kFeatureControlLock = 1ull << 0;
constexpr u64 kFeatureControlVmxOutsideSmx = 1ull << 2;
constexpr u32 kMsrVmCr = 0xC0010114;
constexpr u64 kVmCrLock = 1ull << 3;
constexpr u64 kVmCrSvmDisable = 1ull << 4;

// Error codes of this module.
constexpr u32 kErrOsKeyMisplaced = 12;
constexpr u32 kErrOsModeConfig = 81;
constexpr u32 kErrVirtDisabledByFirmware = 115;
constexpr u32 kErrVirtNotSupported = 116;

// What other modules answer about an OS; any member may be absent, and an
// absent one answers false (no IOMMU protection, no interrupt remapping, no
// trusted boot). The table starts out with the IOMMU's answers; host tests
// put others in their place (null gives the IOMMU's back).
struct OsModeHooks {
    // The IOMMU front end can protect the OS's memory.
    bool (*iommuProtection)(const PartitionOs* os);
    // Interrupt remapping is available for every device of the OS.
    bool (*intRemapAvailable)(const PartitionOs* os);
};
void osSetModeHooks(const OsModeHooks* hooks);

// Builds the OS's mode record. 0, or the error of partitionListCpus; every other
// refusal stops the CPU after its messages.
u32 osEvalModeSettings(OsRecord* os);
// /OS/n `virtual_MMU` for a guest type: true when set and allowed; a set key
// on a type that may not use it stops the CPU.
bool osVirtualMmuForType(u32 typeCode, const char* path);
// Whether the processor of that vendor can run hardware virtualization now,
// enabling it where the firmware left it unlocked. 0, or error 81, 115, 116.
u32 osCheckVirtSupport(u32 vendor, OsModeRecord* record);
// The image's own needs for the virtual MMU. 0, or error 81.
u32 osRequireVirtualMmu(OsRecord* os);
// A processor control: off when it cannot be set, on when it must be set,
// else as /SYSTEM key says (default on).
bool osFeatureAllowed(const char* path, bool mayBe1, bool mustBe1, const char* key, const char* name);

// Whether second-level trees may use 2 MB and 1 GB entries on this
// processor: always on AMD, by the EPT capabilities elsewhere.
void osSecondLevelPageSizes(bool* pages2M, bool* pages1G);

// Forgets the services and the once-only notices (host tests).
void osModeReset();
