// Shared-memory partitions: named ranges of physical memory below 4 GB that
// several operating systems map together. Configured in [/SHM/n] or added
// for runtime images (hidden partitions). Reserved and loaded at start-up,
// placed and listed during the OS set-up, published per OS as `_SHM_list`,
// and the registry itself moves into shared memory here.
//
// Guests can write the registry copy and the partitions. The module keeps
// every partition's name, base and size privately and never takes them back
// from shared memory.
#pragma once

#include <stddef.h>

#include "kernel/types.h"
#include "kernel/units.h"

constexpr u32 kShmMaxPartitions = 100;  // /SHM/0 to /SHM/99
// A file-backed partition starts with this header in front of the file.
constexpr u32 kShmFileHeaderSize = 12;
constexpr u32 kShmFileNameMax = 100;
constexpr u32 kShmLockFree = 0xFFFFFFFFu;
constexpr u32 kShmLockOwnerMask = 0xFFFF;
constexpr u32 kShmFillByteMax = 255;
// Shared areas are placed between 16 MB and 4 GB.
constexpr u64 kShmAreaLow = 0x1000000;
constexpr u64 kShmAreaHigh = k4GiB;

// Error codes of this module.
constexpr u32 kErrShmSizeZero = 13;
constexpr u32 kErrShmListWrite = 80;
constexpr u32 kErrShmConfig = 81;

// One entry of /_CORE/xx `_SHM_list`, read by the guests in the registry copy.
struct __attribute__((packed)) ShmListEntry {
    u32 nameAddress;  // of the partition's `name` data in the registry copy, 0 until the service context is built
    u32 base;         // 0 unless the partition lies wholly below 4 GB
    u32 size;
    u32 lockAddress;  // of the partition's `_lock` value, 0 until the service context is built
    u8 number;        // n of /SHM/n
    u8 access;        // this OS: kShmAccessRead, kShmAccessWrite
    u8 reserved;
};
static_assert(sizeof(ShmListEntry) == 19, "a partition list entry is 19 bytes");
static_assert(offsetof(ShmListEntry, base) == 4 && offsetof(ShmListEntry, size) == 8 &&
                  offsetof(ShmListEntry, lockAddress) == 12 && offsetof(ShmListEntry, number) == 16 &&
                  offsetof(ShmListEntry, access) == 17 && offsetof(ShmListEntry, reserved) == 18,
              "partition list entry field offsets");

constexpr u8 kShmAccessRead = 1u << 0;
constexpr u8 kShmAccessWrite = 1u << 1;

// What the module knows of partition n.
struct ShmPartitionInfo {
    const char* name;
    u64 base;  // 0 until placed
    u64 size;
    bool hidden;
    bool fileBacked;
};

// ---- Start-up --------------------------------------------------------------

// "Init shared memory": the virtual network area, then every configured
// partition's defaults, lock word and, for a fixed base in RAM, its
// reservation.
u32 shmInit();
// Copies every `file` into a reserved partition of its final size and fills
// the rest.
u32 shmLoadFiles();
// "Init Registry": `_SHM_list` placeholders, then the registry moves into a
// shared copy and becomes fixed.
u32 shmInitRegistry();
// During "Setup Operating Systems": places partitions without a base, prints
// the listing and writes every OS's `_SHM_list`; then, while the log writes
// to the trace buffer, the OSes get their trace partitions (or the trace sink
// goes off when none names one). A trace partition that cannot be mapped
// stops start-up.
u32 shmPlacePartitions();

// A partition of the hypervisor's own (runtime images): the first free n.
u32 shmAddHiddenPartition(const char* name, u64 base, u64 size);
// Sets [base, base + size) to the `fill_byte` under path, when there is one.
u32 shmFillPartition(u32 n, const char* path, u64 base, u64 size);
u32 shmLockInit(const char* path);
// Frees every partition lock whose low 16 bits hold the OS key.
void shmReleaseLocksOfOs(u8 osKey);
// During the OS start: takes read or write access from the OS (its boot APIC
// id) in every partition its `_SHM_list` entry does not give both.
void shmRestrictPartitionsOfOs(u8 osKey);

// ---- Queries ---------------------------------------------------------------

u32 shmGetPartitionCount();
u32 shmGetHighestPartition();
u32 shmGetRegistryCopyBase();
u32 shmGetRegistryCopySize();
u32 shmGetVnetBase();
u32 shmGetVnetSize();
// False for a number without a partition.
bool shmGetPartition(u32 n, ShmPartitionInfo* info);
// The number of the partition with that name, or -1.
s32 shmFindPartition(const char* name);

// ---- Neighbours ------------------------------------------------------------

// The virtual network area's sizing and initialisation. Without them no area
// is reserved.
struct ShmVnetOps {
    u32 (*areaSize)(u32* size);  // 0 and the size rounded up to 4096, or an error
    u32 (*init)(u32 base);       // 0, or an error
};
void shmSetVnetOps(const ShmVnetOps* ops);

// Where the CPU reaches the registry copy: the physical address itself (the
// copy is identity-mapped). Host tests supply a buffer.
using ShmCopyWindow = void* (*)(u64 base, u32 size);
void shmSetCopyWindow(ShmCopyWindow window);

// Forgets every partition and the areas (host tests).
void shmReset();
