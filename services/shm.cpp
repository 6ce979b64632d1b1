// Shared-memory partitions, the virtual network area's reservation and the
// registry's move into shared memory.
//
// The registry holds what the configuration says and what the guests read;
// the table here holds what the hypervisor relies on. Both are written
// together at start-up, and only the table is read back afterwards, since
// the registry copy lives in memory every guest may write.
#include "services/shm.h"

#include "config/boot_modules.h"
#include "config/os_section.h"
#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/shared_area.h"
#include "kernel/trace.h"
#include "kernel/units.h"
#include "memory/boot_memory.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "services/perm.h"

namespace {

constexpr u32 kLocSizeZero = 0x0605A001;
constexpr u32 kLocAbove4G = 0x0605A002;
constexpr u32 kLocBaseAndFile = 0x0605A003;
constexpr u32 kLocBaseTaken = 0x0605A004;
constexpr u32 kLocKeyWrite = 0x0605A005;
constexpr u32 kLocFileName = 0x0605A006;
constexpr u32 kLocFileSize = 0x0605A007;
constexpr u32 kLocFileMissing = 0x0605A008;
constexpr u32 kLocFillByte = 0x0605A009;
constexpr u32 kLocFillMap = 0x0605A00A;
constexpr u32 kLocHiddenFull = 0x0605A00B;
constexpr u32 kLocListAlloc = 0x0605A00C;
constexpr u32 kLocListWrite = 0x0605A00D;
constexpr u32 kLocNoMemory = 0x0605A00E;
constexpr u32 kLocReservedFill = 0x0605A00F;
constexpr u32 kLocInUse = 0x0605A010;
constexpr u32 kLocSizeMissing = 0x0605A011;
constexpr u32 kLocRegistryCopy = 0x0605A012;
constexpr u32 kLocNameRead = 0x0605A013;
constexpr u32 kLocAreaMap = 0x0605A014;

constexpr u32 kShmPathSize = 12;   // "/SHM/99" and its zero
constexpr u32 kCorePathSize = 12;  // "/_CORE/FF"
// The fill goes through windows of this size when paging is on.
constexpr u32 kFillChunk = 0x100000;

struct Partition {
    char* name;  // null: no partition n
    u64 base;
    u64 size;
    bool hidden;
    bool fileBacked;
};

Partition partitions[kShmMaxPartitions];
u32 partitionCount;
u32 highestPartition;
u64 vnetBase;
u32 vnetSize;
u64 copyBase;
u32 copySize;
const ShmVnetOps* vnetOps;

void* identityWindow(u64 base, u32) { return reinterpret_cast<void*>(static_cast<uintptr_t>(base)); }
ShmCopyWindow copyWindow = identityWindow;

u32 lo(u64 v) { return static_cast<u32>(v); }
u32 hi(u64 v) { return static_cast<u32>(v >> 32); }

void shmPath(char* path, u32 n) { snprintf(path, kShmPathSize, "/SHM/%u", n); }
void corePath(char* path, u8 key) { snprintf(path, kCorePathSize, "/_CORE/%02X", key); }

bool isHiddenName(const char* name) { return strncmp(name, kShmHiddenPrefix, kShmHiddenPrefixLength) == 0; }

// The error the registry recorded, or the given one when it recorded none.
// Without the hypervisor's tables (no PAE) every address is reached as it is.
bool mapIdentity(u64 base, u64 size) { return memGetPdpt() == nullptr || memMapIdentity(base, size); }

u32 registryError(u32 code, u32 location, u32 n) {
    u32 last = errGetLast();
    return last != 0 ? last : errSet(code, location, n);
}

void forget(Partition* p) {
    free(p->name);
    *p = Partition{};
}

// The name of /SHM/n as a heap copy; null when the section has none.
char* readName(const char* path) {
    if (regGetValueType(path, "name") != kRegTypeString) return nullptr;
    u32 size = regGetValueSize(path, "name");
    if (size == 0) return nullptr;
    char* name = static_cast<char*>(calloc(1, size + 1));
    if (name == nullptr) return nullptr;
    regReadString(path, "name", name, size + 1);
    return name;
}

void record(u32 n, char* name, u64 base, u64 size, bool fileBacked) {
    Partition& p = partitions[n];
    p.name = name;
    p.base = base;
    p.size = size;
    p.hidden = isHiddenName(name);
    p.fileBacked = fileBacked;
    ++partitionCount;
    if (n > highestPartition || partitionCount == 1) highestPartition = n;
}

// A shared area no virtualized OS reaches by its memory map (they see it
// through their virtual devices) and no OS gets the third access bit of.
void restrictSharedAccess(u64 base) {
    MemAccessEntry* table = memRangeAccessTable(base);
    if (table == nullptr) return;
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        MemAccessEntry* e = memFindAccessEntry(table, os->bootCpu);
        if (e == nullptr) continue;
        if (os->virtualized != 0) {
            e->relation = kMemRelationNone;
            e->access = static_cast<u8>(e->access & ~kMemAccessAll);
        } else {
            e->access = static_cast<u8>(e->access & ~kMemAccessThird);
        }
    }
}

void reserveVnetArea() {
    if (vnetOps == nullptr || vnetOps->areaSize == nullptr || vnetOps->init == nullptr) return;
    u32 size = 0;
    if (vnetOps->areaSize(&size) != 0 || size == 0) return;
    u64 base = 0;
    if (memReservePages(kShmAreaLow, kShmAreaHigh, memRoundUpPage(size), kMemTypeSharedAll, kMemTopDown, &base) != 0)
        return;
    restrictSharedAccess(base);
    vnetBase = base;
    vnetSize = static_cast<u32>(memRoundUpPage(size));
    if (vnetOps->init(lo(base)) != 0) {
        logPrint(3, "Virtual Network initialization failed.\n");
        logPauseIfShown(3);
        return;
    }
    regWriteDword("/VNET", "_base_address", lo(vnetBase));
    regWriteDword("/VNET", "_used_memory_size", vnetSize);
}

// The configured defaults, the lock word and a fixed base's reservation.
u32 initPartition(u32 n, const char* path, char* name) {
    u64 base = 0;
    if (regReadQword(path, "base", &base) != sizeof(u64) && regWriteQword(path, "base", 0) == -1)
        return registryError(kErrShmConfig, kLocKeyWrite, n);
    bool fileBacked = regExists(path, "file");
    if (!regExists(path, "size") && fileBacked && regWriteQword(path, "size", 1) == -1)
        return registryError(kErrShmConfig, kLocKeyWrite, n);
    u64 size = 0;
    if (regReadQword(path, "size", &size) != sizeof(u64)) return registryError(kErrKeyMissing, kLocSizeMissing, n);
    if (size == 0) return errSet(kErrShmSizeZero, kLocSizeZero, n);
    u32 error = shmLockInit(path);
    if (error != 0) return error;

    if (base != 0) {
        if (base >= k4GiB || size > k4GiB - base) {
            logPrint(0, "Shared Memory Partition '%s' is not entirely below 4 GB\n        base 0x%llX size 0x%llX\n",
                     name, static_cast<unsigned long long>(base), static_cast<unsigned long long>(size));
            return errSet(kErrShmConfig, kLocAbove4G, n, hi(base), lo(base));
        }
        if (fileBacked) {
            logPrint(0,
                     "[/SHM/%u] Keys \"%s\" and \"%s\" may not be configured for the same\nShared Memory Partition.\n",
                     n, "base", "file");
            logPrint(0, "Please check Configuration File.\n");
            return errSet(kErrShmConfig, kLocBaseAndFile, n);
        }
        u64 boot = 0, end = 0;
        u64 taken = 0;
        if (memFindBootRange(base, &boot, &end) == kBootMemUsable &&
            memReserveRange(base, base + size, size, 0, kMemTypeSharedAll, kMemBottomUp, &taken) != 0) {
            logPrint(0,
                     "Unable to allocate memory for Shared Memory Partition \"%s\".\nMemory from 0x%llX to 0x%llX is "
                     "already reserved.\n",
                     name, static_cast<unsigned long long>(base), static_cast<unsigned long long>(base + size - 1));
            logPrint(0, "Please check Configuration File.\n");
            return errSet(kErrShmConfig, kLocBaseTaken, n, lo(base), lo(size));
        }
    }
    record(n, name, base, size, fileBacked);
    return 0;
}

u32 loadFile(u32 n, const char* path) {
    char file[kShmFileNameMax] = {};
    u32 length = regReadString(path, "file", file, sizeof(file));
    // A longer name would be cut and might then match another module.
    if (length > sizeof(file) || file[0] == 0) {
        if (file[0] == 0) logPrint(0, "Section [%s] Key \"%s\" is empty.\n", path, "file");
        else logPrint(0, "Section [%s] Key \"%s\" is longer than %u characters.\n", path, "file", kShmFileNameMax - 1);
        logPrint(0, "Please check Configuration File.\n");
        return errSet(kErrShmConfig, kLocFileName, n, length);
    }
    u64 configured = 0;
    if (regReadQword(path, "size", &configured) != sizeof(u64) || configured > k4GiB - 1) {
        logPrint(5, "Can't read shared memory size of allocated partition number %i\n", static_cast<int>(n));
        return errSet(kErrShmConfig, kLocFileSize, n);
    }
    // The boot-module layer reserves the whole partition (header, file and
    // the configured room behind it) before it writes a byte.
    u32 data = 0;
    u32 fileSize = lo(configured);
    u32 disk = 0, partition = 0, kind = 0;
    u32 error = bootModuleFindByName(file, static_cast<u32>(strlen(file) + 1), true, &data, &fileSize, &disk,
                                     &partition, &kind, nullptr);
    if (error == 0 && kind != kLocationModule) {
        // A partition's contents come only from a boot module.
        logPrint(0, "Shared memory file \"%s\" must be a module loaded by the bootloader, not a disk location.\n",
                 file);
        error = 1;
    }
    if (error != 0) {
        logPrint(0, "Section [%s] Key \"%s\"\n", path, "file");
        return errSet(kErrShmConfig, kLocFileMissing, n);
    }
    if (fileSize == 0) return errSet(kErrShmConfig, kLocFileMissing, n, 0);

    u64 size = (fileSize > configured ? fileSize : configured) + kShmFileHeaderSize;
    u64 base = static_cast<u64>(data) - kShmFileHeaderSize;
    if (regWriteQword(path, "size", size) == -1 || regWriteQword(path, "base", base) == -1)
        return registryError(kErrShmConfig, kLocKeyWrite, n);
    partitions[n].base = base;
    partitions[n].size = size;
    if (fileSize < configured)
        return shmFillPartition(n, path, static_cast<u64>(data) + fileSize, configured - fileSize);
    return 0;
}

u32 placePartition(u32 n, const char* path) {
    Partition& p = partitions[n];
    if (p.base == 0) {
        u64 base = 0;
        if (memReservePages(kShmAreaLow, kShmAreaHigh, p.size, kMemTypeSharedAll, kMemTopDown, &base) != 0) {
            logPrint(0, "Unable to allocate memory for Shared Memory Partition \"%s\".\nNo more free memory.\n",
                     p.name);
            logPrint(0, "Please check Configuration File.\n");
            return errSet(kErrShmConfig, kLocNoMemory, n, hi(p.size), lo(p.size));
        }
        if (regWriteQword(path, "base", base) == -1) return registryError(kErrShmConfig, kLocKeyWrite, n);
        p.base = base;
    } else if (memFindBootRange(p.base, nullptr, nullptr) != kBootMemUsable) {
        if (regExists(path, "fill_byte")) {
            logPrint(0, "\"%s\" must not be configured for protected or reserved memory at base address 0x%llX\n",
                     "fill_byte", static_cast<unsigned long long>(p.base));
            return errSet(kErrShmConfig, kLocReservedFill, n, lo(p.base));
        }
        if (memSetRangeOwner(p.base, p.size, kMemTypeSharedAll, kMemAccessForEveryOs) != 0) {
            logPrint(0,
                     "Unable to allocate memory for Shared Memory Partition \"%s\".\nMemory from 0x%llX to 0x%llX is "
                     "already in use.\n",
                     p.name, static_cast<unsigned long long>(p.base),
                     static_cast<unsigned long long>(p.base + p.size - 1));
            logPrint(0, "Please check Configuration File.\n");
            return errSet(kErrShmConfig, kLocInUse, n, lo(p.base), lo(p.size));
        }
    }
    if (!p.fileBacked) {
        u32 error = shmFillPartition(n, path, p.base, p.size);
        if (error != 0) return error;
    }
    if (!p.hidden) {
        logPrintNoScreen("%3u 0x%012llX - 0x%012llX (0x%012llX) \"%s\"\n", n, static_cast<unsigned long long>(p.base),
                         static_cast<unsigned long long>(p.base + p.size - 1), static_cast<unsigned long long>(p.size),
                         p.name);
    }
    return 0;
}

// The entries of one OS, access bits clear: every partition in number order;
// only those wholly inside the 32-bit space show their place.
void buildList(ShmListEntry* entries) {
    u32 at = 0;
    for (u32 n = 0; n <= highestPartition && at < partitionCount; ++n) {
        const Partition& p = partitions[n];
        if (p.name == nullptr) continue;
        ShmListEntry& e = entries[at++];
        if (p.size >= 1 && p.size <= 0xFFFFFFFFull && p.base != 0 && p.base < k4GiB &&
            p.base + p.size <= 0xFFFFFFFFull) {
            e.base = lo(p.base);
            e.size = lo(p.size);
            e.number = static_cast<u8>(n);
        }
    }
}

u32 writeLists(bool placeholder) {
    u32 bytes = partitionCount * static_cast<u32>(sizeof(ShmListEntry));
    auto* entries = static_cast<ShmListEntry*>(calloc(partitionCount, sizeof(ShmListEntry)));
    if (entries == nullptr) return errSet(kErrNotEnoughMemory, kLocListAlloc, bytes);
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        memset(entries, 0, bytes);
        if (!placeholder) buildList(entries);
        char path[kCorePathSize];
        corePath(path, os->bootCpu);
        if (regWriteBinary(path, "_SHM_list", entries, bytes) == -1) {
            free(entries);
            return errSet(kErrShmListWrite, kLocListWrite, os->osNumber, bytes);
        }
    }
    free(entries);
    return 0;
}

// Every OS whose section names a trace partition, in OS number order, takes
// it as its trace partition. The configuration validation refused unknown
// numbers; the place comes from the table here, not from the registry copy.
u32 setUpTracePartitions() {
    u32 flags = 0;
    logGetFlags(&flags);
    if ((flags & kLogSinkTrace) == 0) return 0;
    auto* list = static_cast<TracePartition*>(calloc(kTraceMaxPartitions, sizeof(TracePartition)));
    u32 count = 0;
    for (u32 os = 0; list != nullptr && os < kOsMaxSections && count < kTraceMaxPartitions; ++os) {
        char path[kOsPathSize];
        snprintf(path, sizeof(path), "/OS/%u", os);
        u32 n = 0;
        if (regReadDword(path, "trace_partition_number", &n) != sizeof(u32)) continue;
        if (n >= kShmMaxPartitions || partitions[n].name == nullptr || partitions[n].base == 0) continue;
        const Partition& p = partitions[n];
        if (!mapIdentity(p.base, p.size)) {
            free(list);
            return errSet(kErrNotEnoughMemory, kLocAreaMap, 3, lo(p.base), lo(p.size));
        }
        list[count++] = TracePartition{p.base, n, os, p.size, p.base};
    }
    // Without room for the list the OSes get no partitions and the sink goes
    // off, as without any configured.
    traceInit(list, count);
    free(list);
    return 0;
}

// The registry block as a shared area of the size the registry keeps itself
// (the copy's header is guests' memory and is never asked).
SharedArea registryArea() {
    RegistryStats stats{};
    stats.size = sizeof(stats);
    if (!regGetStats(&stats) || stats.present == 0) return SharedArea{};
    return saMake(regGetBlob(), stats.totalSize);
}

// Partition's lock word: a dword value whose four bytes lie inside the
// registry block, else none.
volatile u32* lockWordOf(const char* path) {
    u32 type = 0, length = 0;
    if (!regGetValueInfo(path, "_lock", &type, &length) || type != kRegTypeDword || length != sizeof(u32))
        return nullptr;
    const u8* data = static_cast<const u8*>(regGetValueData(path, "_lock"));
    const SharedArea area = registryArea();
    if (data == nullptr || data < area.base) return nullptr;
    const u64 offset = static_cast<u64>(data - area.base);
    return reinterpret_cast<volatile u32*>(saBytes(&area, offset, sizeof(u32)));
}

}  // namespace

u32 shmInit() {
    reserveVnetArea();
    for (u32 n = 0; n < kShmMaxPartitions; ++n) {
        char path[kShmPathSize];
        shmPath(path, n);
        if (!regExists(path, "name")) continue;
        char* name = readName(path);
        if (name == nullptr) return errSet(kErrShmConfig, kLocNameRead, n);
        u32 error = initPartition(n, path, name);
        if (error != 0) {
            free(name);
            return error;
        }
    }
    return 0;
}

u32 shmLoadFiles() {
    for (u32 n = 0; n < kShmMaxPartitions; ++n) {
        if (partitions[n].name == nullptr || !partitions[n].fileBacked) continue;
        char path[kShmPathSize];
        shmPath(path, n);
        u32 error = loadFile(n, path);
        if (error != 0) return error;
    }
    return 0;
}

u32 shmInitRegistry() {
    // The hypervisor reaches both areas at their own addresses: an area left
    // unmapped would fault at its first use, far from the cause.
    if (vnetSize != 0 && !mapIdentity(vnetBase, vnetSize))
        return errSet(kErrNotEnoughMemory, kLocAreaMap, 1, lo(vnetBase), vnetSize);
    if (partitionCount != 0) {
        u32 error = writeLists(true);
        if (error != 0) return error;
    }

    RegistryStats stats{};
    stats.size = sizeof(stats);
    if (!regGetStats(&stats) || stats.present == 0) return registryError(kErrNotEnoughMemory, kLocRegistryCopy, 0);
    u64 size = memRoundUpPage(stats.totalSize);
    u64 base = 0;
    u32 error = memReservePages(kShmAreaLow, kShmAreaHigh, size, kMemTypeSharedAll, kMemTopDown, &base);
    if (error != 0) return error;
    if (!mapIdentity(base, size)) return errSet(kErrNotEnoughMemory, kLocAreaMap, 2, lo(base), lo(size));
    restrictSharedAccess(base);
    void* copy = copyWindow(base, static_cast<u32>(size));
    if (!regCopyTo(copy, static_cast<u32>(size)) || !regAttachShared(copy, static_cast<u32>(size)))
        return registryError(kErrNotEnoughMemory, kLocRegistryCopy, lo(base));
    copyBase = base;
    copySize = static_cast<u32>(size);
    return 0;
}

u32 shmPlacePartitions() {
    if (partitionCount != 0) {
        logPrintNoScreen("Shared Memory Partitions\n");
        for (u32 n = 0; n <= highestPartition; ++n) {
            if (partitions[n].name == nullptr) continue;
            char path[kShmPathSize];
            shmPath(path, n);
            u32 error = placePartition(n, path);
            if (error != 0) return error;
        }
        u32 error = writeLists(false);
        if (error == 0) error = shmPermInit();
        if (error != 0) return error;
    }
    // Also without partitions: then the trace sink goes off.
    return setUpTracePartitions();
}

u32 shmAddHiddenPartition(const char* name, u64 base, u64 size) {
    if (name == nullptr) return errSet(kErrShmConfig, kLocHiddenFull, 0);
    for (u32 n = 0; n < kShmMaxPartitions; ++n) {
        char path[kShmPathSize];
        shmPath(path, n);
        if (partitions[n].name != nullptr || regExists(path, "name")) continue;
        u32 length = static_cast<u32>(strlen(name));
        char* copy = static_cast<char*>(calloc(1, length + 1));
        if (copy == nullptr) return errSet(kErrNotEnoughMemory, kLocHiddenFull, length + 1);
        memcpy(copy, name, length);
        if (regWriteQword(path, "base", base) == -1 || regWriteQword(path, "size", size) == -1 ||
            shmLockInit(path) != 0 || regWriteString(path, "name", name, length + 1) == -1) {
            free(copy);
            return registryError(kErrShmConfig, kLocKeyWrite, n);
        }
        record(n, copy, base, size, false);
        return 0;
    }
    return errSet(kErrNotEnoughMemory, kLocHiddenFull, kShmMaxPartitions);
}

u32 shmFillPartition(u32 n, const char* path, u64 base, u64 size) {
    u32 fill = 0;
    if (regReadDword(path, "fill_byte", &fill) != sizeof(u32) || size == 0) return 0;
    if (fill > kShmFillByteMax) {
        logPrint(0, "SHM partition %u: \"%s\" contains more than one byte.\n", n, "fill_byte");
        return errSet(kErrShmConfig, kLocFillByte, n, fill);
    }
    if (base >= k4GiB || size > k4GiB - base) return errSet(kErrShmConfig, kLocFillMap, n, lo(base));
    u8 value = static_cast<u8>(fill);
    bool paging = memIsPagingOn();
    u32 cpu = cpuGetApicId();
    for (u64 done = 0; done < size;) {
        u32 chunk = size - done < kFillChunk ? static_cast<u32>(size - done) : kFillChunk;
        if (paging) {
            // Below 4 GB the seam reaches an address as it stands: here the
            // window's virtual address.
            u32 window = memMapPhys(base + done, chunk, cpu);
            if (window == 0) return errSet(kErrShmConfig, kLocFillMap, n, lo(base + done));
            hwPhysFill(window, value, chunk);
            memUnmap(window, chunk, cpu);
        } else {
            hwPhysFill(base + done, value, chunk);
        }
        done += chunk;
    }
    return 0;
}

u32 shmLockInit(const char* path) {
    if (regWriteDword(path, "_lock", kShmLockFree) == -1) return registryError(kErrShmConfig, kLocKeyWrite, 0);
    return 0;
}

void shmReleaseLocksOfOs(u8 osKey) {
    for (u32 n = 0; n < kShmMaxPartitions; ++n) {
        if (partitions[n].name == nullptr) continue;
        char path[kShmPathSize];
        shmPath(path, n);
        volatile u32* word = lockWordOf(path);
        if (word == nullptr) continue;
        // A guest may change the word between the read and the exchange: a
        // few tries, never a wait.
        u32 seen = *word;
        for (u32 tries = 0; tries < 4 && (seen & kShmLockOwnerMask) == osKey; ++tries) {
            u32 found = hwCmpxchg32(word, seen, kShmLockFree);
            if (found == seen) break;
            seen = found;
        }
    }
}

u32 shmGetPartitionCount() { return partitionCount; }
u32 shmGetHighestPartition() { return highestPartition; }
u32 shmGetRegistryCopyBase() { return lo(copyBase); }
u32 shmGetRegistryCopySize() { return copySize; }
u32 shmGetVnetBase() { return lo(vnetBase); }
u32 shmGetVnetSize() { return vnetSize; }

bool shmGetPartition(u32 n, ShmPartitionInfo* info) {
    if (n >= kShmMaxPartitions || partitions[n].name == nullptr || info == nullptr) return false;
    const Partition& p = partitions[n];
    *info = ShmPartitionInfo{p.name, p.base, p.size, p.hidden, p.fileBacked};
    return true;
}

s32 shmFindPartition(const char* name) {
    if (name == nullptr) return -1;
    for (u32 n = 0; n < kShmMaxPartitions; ++n)
        if (partitions[n].name != nullptr && strcmp(partitions[n].name, name) == 0) return static_cast<s32>(n);
    return -1;
}

void shmSetVnetOps(const ShmVnetOps* ops) { vnetOps = ops; }

void shmSetCopyWindow(ShmCopyWindow window) { copyWindow = window != nullptr ? window : identityWindow; }

void shmReset() {
    for (Partition& p : partitions) forget(&p);
    partitionCount = 0;
    highestPartition = 0;
    vnetBase = 0;
    vnetSize = 0;
    copyBase = 0;
    copySize = 0;
}

// ---- Partitions an OS may not both read and write --------------------------

namespace {

// The access bits of the OS's i-th partition list entry: the permission
// module's private copy where it keeps one, else the OS's own list.
u8 partitionAccess(const PermRecord* perm, const ShmListEntry* list, u32 listCount, u32 i) {
    if (perm != nullptr && perm->partitionAccess != nullptr) return perm->partitionAccess[i];
    return i < listCount ? list[i].access : 0;
}

}  // namespace

void shmRestrictPartitionsOfOs(u8 osKey) {
    const u32 count = shmGetPartitionCount();
    if (count == 0 || count > kShmMaxPartitions) return;
    char path[kOsPathSize + 8];
    snprintf(path, sizeof(path), "/_CORE/%02X", osKey);
    ShmListEntry list[kShmMaxPartitions];
    u32 listCount = regGetValueSize(path, "_SHM_list") / static_cast<u32>(sizeof(ShmListEntry));
    if (listCount > count) listCount = count;
    const u32 bytes = listCount * static_cast<u32>(sizeof(ShmListEntry));
    if (bytes != 0 && regReadBinary(path, "_SHM_list", list, bytes) != bytes) listCount = 0;
    const PermRecord* perm = permFindRecord(osKey);

    // Entry i of the list is the i-th configured partition; its place comes
    // from the partition module, never from the guest-writable list.
    u32 i = 0;
    for (u32 n = 0; n < kShmMaxPartitions && i < count; ++n) {
        ShmPartitionInfo info{};
        if (!shmGetPartition(n, &info)) continue;
        const u8 access = partitionAccess(perm, list, listCount, i++);
        const bool read = (access & kShmAccessRead) != 0;
        const bool write = (access & kShmAccessWrite) != 0;
        if (read && write) continue;
        if (info.base == 0 || memRangeAccessTable(info.base) == nullptr) continue;
        memSetOsAccess(info.base, osKey, read, write, read);
    }
}
