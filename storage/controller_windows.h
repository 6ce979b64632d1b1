// The register windows of the storage controllers the hypervisor drives:
// the ABAR of each AHCI controller and the register BAR of each NVMe
// controller, which every VM CPU's host address space maps so that the
// drivers reach them while a VM is switched in. The drivers record their
// controllers as they bring them up.
#pragma once

#include "kernel/types.h"

constexpr u32 kStorageMaxControllers = 8;
// The window a purely emulated AHCI controller answers at when no
// controller is driven but disks are assigned to OSes.
constexpr u64 kAhciEmulatedAbar = 0xDF54B000;
constexpr u64 kAhciEmulatedAbarSize = 0x1000;
// The part of an NVMe register BAR the drivers use: the registers and the
// first doorbells.
constexpr u64 kNvmeBarWindowMax = 0x2000;

// A driven controller's window; error 2 when kStorageMaxControllers are
// recorded already. AHCI controllers are counted newest first, NVMe
// controllers in the order they were recorded.
u32 storageAddAhciController(u64 abar, u64 size);
u32 storageAddNvmeController(u64 bar, u64 size);

// The index-th controller's window; false past the end. With no AHCI
// controller driven, index 0 is the emulated controller's window when
// /SYSTEM disk_assignment is non-zero.
bool ahciGetControllerAbar(u32 index, u64* base, u64* size);
// The NVMe window's size is at most kNvmeBarWindowMax.
bool nvmeGetControllerBar(u32 index, u64* base, u64* size);

// Host tests: no controller recorded.
void storageControllersReset();
