// The START common part and the guest entry. Every START step of a guest type
// writes the type's entry state into the OS's mode record, runs
// osStartCommon, which settles the run-time features shared by all types,
// and ends in osEnterGuest: the virtual machine of a virtualized OS, the
// monitor of a watched privileged OS, or the native entry of any other
// privileged OS.
//
// How a loader's START ends (Multiboot kernels for example):
//   record->eip = entry; record->cs = 0x08; record->ds = ... = record->ss = 0x10;
//   record->eax = 0x2BADB002; record->ebx = multiboot information;
//   osStartCommon(os, record);
//   osEnterGuest(os);          // does not return
// The native entry resets the control registers (paging off), keeps the
// hypervisor's flat descriptors and jumps to CS:EIP with the general registers
// of the record. With ESP 0 in the record the entry is called on the boot
// CPU's own stack, and an entry that returns stops the CPU; any other ESP
// becomes the guest's stack.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

struct OsRecord;
struct PartitionOs;
struct OsModeRecord;

// The selectors of the hypervisor's flat descriptors, used where the record
// names none.
constexpr u16 kGuestFlatCode = 0x08;
constexpr u16 kGuestFlatData = 0x10;
constexpr u32 kGuestFlagsReserved = 0x2;  // EFLAGS with only the reserved bit

// Legacy video ranges whose access follows the screen's owner.
constexpr u64 kVideoRamBase = 0xA0000;
constexpr u64 kVideoBiosBase = 0xC0000;

constexpr u32 kMemThrottleMax = 48;
constexpr u32 kStartAcpiButtonHidden = 0;
constexpr u32 kStartAcpiButtonReadClear = 2;

// Mode byte 205 beyond the exits (os/os_mode.h): the ACPI features of a
// virtualized OS.
constexpr u8 kExitsFirmwareAcpiS4 = 1u << 3;
constexpr u8 kExitsFirmwareSleepButton = 1u << 4;
constexpr u8 kExitsFirmwarePowerButton = 1u << 5;
constexpr u8 kExitsFirmwarePowerButtonClear = 1u << 6;
constexpr u8 kExitsFirmwareSmbusDevice = 1u << 7;

// Capability MSRs hold the allowed-0 settings in the low and the allowed-1
// settings in the high half; TSC offsetting is primary control bit 3.
constexpr u32 kVmxAllowed1Shift = 32;
constexpr u32 kVmxProcbasedTscOffsetting = 1u << 3;

// Identity page directory of a guest without unrestricted guest: 4 MB pages,
// uncached from 3 GB.
constexpr u32 kIdentityPdeCount = 1024;
constexpr u32 kIdentityLargePage = 0x400000;
constexpr u64 kIdentityUncachedFrom = 0xC0000000;

// Error codes of this module.
constexpr u32 kErrStartConfig = 81;

// The register state the native entry enters a privileged guest with.
struct __attribute__((packed)) GuestEntryFrame {
    u32 eip;  // eip and cs form the far pointer of the jump
    u16 cs;
    u16 ds, es, fs, gs, ss;
    u32 eax, ebx, ecx, edx, esi, edi, ebp;
    u32 esp;  // 0: the entry is called on the current stack
};
static_assert(sizeof(GuestEntryFrame) == 48, "the guest entry frame is 48 bytes");
static_assert(offsetof(GuestEntryFrame, cs) == 4 && offsetof(GuestEntryFrame, ds) == 6 &&
                  offsetof(GuestEntryFrame, ss) == 14 && offsetof(GuestEntryFrame, eax) == 16 &&
                  offsetof(GuestEntryFrame, esi) == 32 && offsetof(GuestEntryFrame, ebp) == 40 &&
                  offsetof(GuestEntryFrame, esp) == 44,
              "guest entry frame offsets (boot/guest_entry.S)");

extern "C" {
// boot/guest_entry.S: interrupts off, EFLAGS 2, the frame's segments and
// registers, then CS:EIP. Kernel only.
[[noreturn]] void cpuEnterGuest32(const GuestEntryFrame* frame);
// Where a called entry that returns comes back to; stops the CPU.
[[noreturn]] void osGuestReturned();
}

// What the virtualization core, the IOMMU front end and the firmware layer
// supply. Every member may be absent: an absent guest entry logs that it is
// not available and stops that OS; any other absent member is a step that
// does not happen.
struct OsStartHooks {
    // Runs the virtual machine of a virtualized OS on its boot CPU.
    void (*coreRunVirtualizedOs)(OsRecord* list, u8 apicId);
    // Starts the monitor on this core of a watched privileged OS.
    void (*vmMonitorStartOs)(OsRecord* os, OsModeRecord* record);
    // The IOMMU domain: builds the OS's tables (0 and the root, or an
    // error); installs them.
    u32 (*iommuBuildTables)(OsRecord* os, bool pages2M, u64* root);
    u32 (*iommuSetupOs)(const PartitionOs* os, u64 root);
    // Builds the second-level table of the OS's CPU in slot index.
    u32 (*slatBuild)(OsRecord* os, u32 index, bool pages2M, bool pages1G, u64* root);
    // The jump into a privileged guest (cpuEnterGuest32 in the kernel).
    void (*enterNative)(const GuestEntryFrame* frame);
    // Shared memory: takes read or write access from the OS (its boot APIC
    // id) in every partition it may not both read and write.
    void (*shmRestrictPartitions)(u8 osKey);
};
void osSetStartHooks(const OsStartHooks* hooks);

// The guest starts at entry in flat 32-bit segments.
void osSetFlatEntry(OsModeRecord* record, u32 entry);
// Settles the run-time features of the OS; a failed virtualization check stops
// the CPU.
void osStartCommon(OsRecord* os, OsModeRecord* record);
// The entry after osStartCommon: VM, monitor or native. Does not return.
[[noreturn]] void osEnterGuest(OsRecord* os);
// Resets the control registers and enters the guest natively with the entry
// state of its mode record. Does not return.
[[noreturn]] void osEnterNative(OsRecord* os);
// The frame the native entry uses for that record.
GuestEntryFrame osGuestEntryFrame(const OsModeRecord* record);

// Forgets the services (host tests).
void osStartReset();
