/*
 * Loads the configured OSes one after another and then settles what depends on all of them.
 * osLoadAll sorts the records by placement class, and loadOne checks the settings of each, runs
 * its load function and picks the OS it has to wait for at boot. The partition hook runs between
 * the fixed image addresses and the rest, and the CPU entry, the page slots and the leftover
 * memory follow once the loop is done. The first error ends the sequence. The hooks and the boot
 * CPU of the OS that takes the leftover memory are kept across calls, so hooks must be set before
 * osLoadAll.
 */
#include "os/os_load.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "os/os_list.h"
#include "os/os_records.h"
#include "os/os_setup.h"
#include "resources/numa.h"

namespace {

constexpr u32 kLocArrayAlloc = 0x0503A001;
constexpr u32 kLocPartitions = 0x0503A002;
constexpr u32 kLocNoName = 0x0503A003;
constexpr u32 kLocSecondRest = 0x0503A004;
constexpr u32 kLocBelow4GNoSize = 0x0503A005;
constexpr u32 kLocBelow4GTooHigh = 0x0503A006;
constexpr u32 kLocNotVirtualizable = 0x0503A007;
constexpr u32 kLocNotPrivileged = 0x0503A008;
constexpr u32 kLocLoadFailed = 0x0503A009;
constexpr u32 kLocApEntry = 0x0503A00A;
constexpr u32 kLocRestMemory = 0x0503A00B;
constexpr u32 kLocBelow4GShort = 0x0503A00C;

constexpr u32 kNameSize = 256;
constexpr u64 kBelow4GLimit = 0xFFFFFFFF;

OsLoadHooks hooks{};
// Boot CPU of the OS without a memory size. The value 0 is also the reset state, so it does not by
// itself tell that such an OS exists; osLoadAll uses its own flag for that.
u8 restMemoryApic;

bool needsVirtualMachine(u32 type) {
    return type == kOsTypeLinux || type == kOsTypeBiosBoot || type == kOsTypeEfi || type == kOsTypeLinuxEfiHandover;
}

// An absent hook counts as success. A hook's own error code survives only as an argument of the
// reported one.
u32 placePartitions() {
    u32 error = hooks.placePartitions != nullptr ? hooks.placePartitions() : 0;
    return error != 0 ? errSet(kErrOsLoadConfig, kLocPartitions, error) : 0;
}

// The OSes by placement class; equal classes keep the configuration order.
OsRecord** sortedByClass(u32* count) {
    u32 n = 0;
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) ++n;
    *count = n;
    // At least one element is requested, so that a null result means lack of memory and not an
    // empty list.
    auto** order = static_cast<OsRecord**>(malloc((n != 0 ? n : 1) * sizeof(OsRecord*)));
    if (order == nullptr) return nullptr;
    u32 i = 0;
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) order[i++] = os;
    // Written as pass + 1 < n because n - 1 would wrap around for an empty list.
    for (u32 pass = 0; pass + 1 < n; ++pass) {
        for (u32 j = 0; j + 1 < n - pass; ++j) {
            // Only a strictly greater class is swapped, which keeps equal ones in order: classes 2
            // (A), 1 (B), 2 (C) become B, A, C.
            if (order[j]->placementClass > order[j + 1]->placementClass) {
                OsRecord* t = order[j];
                order[j] = order[j + 1];
                order[j + 1] = t;
            }
        }
    }
    return order;
}

void loadError(const char* name) { logPrint(0, "Error loading '%s':\n", name); }

// A memory size of 0 asks for whatever is left over, which only one OS can have; restTaken carries
// that fact from one OS to the next. The function also stores the wanted amount below 4 GB in the
// record, where osCheckBelow4G finds it.
u32 checkMemorySettings(OsRecord* os, const char* path, const char* name, bool* restTaken) {
    if (os->memorySize == 0) {
        if (*restTaken) {
            loadError(name);
            logPrint(0, "Key \"%s\" is missing in more than one OS section.\n", "memory_size");
            logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size");
            return errSet(kErrOsLoadConfig, kLocSecondRest, os->osNumber);
        }
        *restTaken = true;
        restMemoryApic = os->bootCpu;
    }
    u32 below4G = 0;
    regReadDword(path, "memory_allocation_below_4G", &below4G);
    os->memoryBelow4G = below4G;
    if (below4G == 0) return 0;
    // Without a fixed total there is nothing to compare the lower part with, so the combination is
    // refused.
    if (os->memorySize == 0) {
        loadError(name);
        logPrint(0, "Key \"%s\" must not be configured without \"%s.\"\n", "memory_allocation_below_4G", "memory_size");
        logPrint(0, "Please check Configuration File.\n");
        return errSet(kErrOsLoadConfig, kLocBelow4GNoSize, os->osNumber);
    }
    // Equality is refused too: with a total of 2048, a lower part of 2048 fails and 2047 passes.
    if (os->memorySize <= below4G) {
        loadError(name);
        logPrint(0, "The value for [%s/%u] \"%s\" is too high.\n", "/OS", os->osNumber, "memory_allocation_below_4G");
        logPrint(0, "It must be less than the total memory assigned to the OS.\n");
        return errSet(kErrOsLoadConfig, kLocBelow4GTooHigh, os->osNumber, below4G);
    }
    return 0;
}

// The type decides the mode in both directions: types that need a virtual machine must be
// virtualized, and the others must not be. The error is recorded before the advice is printed.
u32 checkMode(const OsRecord* os) {
    const bool vmType = needsVirtualMachine(os->typeCode);
    if (os->virtualized != 0 && !vmType) {
        errSet(kErrOsNotVirtualizable, kLocNotVirtualizable, os->osNumber, os->typeCode);
        logPrint(0, "Running this operating system in Virtualized Mode is not supported.\n");
        logPrint(0, "Please remove the \"%s\" key from Configuration File section [%s/%u].\n", "virtualized", "/OS",
                 os->osNumber);
        logPrint(0, "You may want to set the \"%s\" key instead.\n", "virtual_MMU");
        return kErrOsNotVirtualizable;
    }
    if (os->virtualized == 0 && vmType) {
        errSet(kErrOsNotPrivileged, kLocNotPrivileged, os->osNumber, os->typeCode);
        logPrint(0, "Running this operating system in Privileged Mode is not supported.\n");
        logPrint(0, "Please set the \"%s\" key in Configuration File section [%s/%u].\n", "virtualized", "/OS",
                 os->osNumber);
        return kErrOsNotPrivileged;
    }
    return 0;
}

// The OS waits for the OS with the next lower priority; the lowest one waits
// for nobody and is marked with priority 1, which the later OSes see.
void setBootPredecessor(OsRecord* os) {
    // Priority 0 takes no part in the ordering: such an OS waits for nobody and is not waited for.
    if (os->bootPriority == 0) return;
    const OsRecord* best = nullptr;
    for (const OsRecord* other = osGetList(); other != nullptr; other = other->next) {
        if (other->bootPriority == 0 || other->bootPriority >= os->bootPriority) continue;
        // Keeps the highest priority below the OS's own: among 2, 5 and 9, the OS with 9 waits for
        // 5 and not for 2.
        if (best == nullptr || other->bootPriority > best->bootPriority) best = other;
    }
    if (best != nullptr) {
        os->bootPredecessor = best->bootCpu;
    } else {
        // This also orders equals: of two OSes with priority 3 and nothing lower, the first loaded
        // drops to 1, and the second then finds it and waits for it.
        os->bootPriority = 1;
    }
}

u32 loadOne(OsRecord* os, bool* restTaken) {
    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", os->osNumber);
    char name[kNameSize];
    if (regReadString(path, "name", name, sizeof(name)) == 0) return errSet(kErrOsLoadConfig, kLocNoName, os->osNumber);

    u32 error = checkMemorySettings(os, path, name, restTaken);
    if (error != 0) return error;
    logPrint(5, "Loading \"%s\"\n", name);
    if ((error = checkMode(os)) != 0) return error;

    // A missing load function or an empty boot file list is treated like a load that returned an
    // error.
    const bool loaded = os->load != nullptr && os->bootFiles != nullptr &&
                        os->load(os, os->bootFiles, apicGetBootCpuId()) == 0;
    // Read before the images are released, so that an error recorded during the release cannot
    // replace the cause.
    const u32 cause = loaded ? 0 : errGetLast();
    // Copies of the set-up the load did not take go before the next OS is placed.
    osReleasePreloadedImages(os);
    if (!loaded) return errSet(kErrOsLoadFailed, kLocLoadFailed, os->osNumber, cause);
    setBootPredecessor(os);
    return 0;
}

// One slot for each virtualized OS with a number below kOsMaxSections; with none, no table is
// made.
u32 createVnetSlots() {
    u32 virtualized = 0;
    for (const OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->virtualized != 0 && os->osNumber < kOsMaxSections) ++virtualized;
    }
    return virtualized != 0 ? osCreateVnetSlots(virtualized) : 0;
}

}  // namespace

// The structure is copied, so the caller need not keep it; null removes the hooks.
void osSetLoadHooks(const OsLoadHooks* newHooks) { hooks = newHooks != nullptr ? *newHooks : OsLoadHooks{}; }

u32 osLoadAll() {
    u32 count = 0;
    OsRecord** order = sortedByClass(&count);
    if (order == nullptr) return errSet(kErrNotEnoughMemory, kLocArrayAlloc, count);

    bool partitionsPlaced = false;
    bool restTaken = false;
    restMemoryApic = 0;
    u32 error = 0;
    for (u32 i = 0; i < count && error == 0; ++i) {
        OsRecord* os = order[i];
        if (os->osNumber >= kOsMaxSections) continue;  // the helper machine loads itself
        // Classes 0 and 1 have fixed image addresses: they go in first.
        if (!partitionsPlaced && os->placementClass > kOsPlacementFixedLate) {
            partitionsPlaced = true;
            // Leaves the loop instead of returning, so that the order array is still freed.
            if ((error = placePartitions()) != 0) break;
        }
        error = loadOne(os, &restTaken);
    }
    free(order);
    if (error != 0) return error;

    // Reached with the flag unset when no loaded OS had a later class, for example when all are of
    // class 0 or 1; the partitions are then placed here.
    if (!partitionsPlaced && (error = placePartitions()) != 0) return error;
    if (hooks.installApEntry != nullptr && hooks.installApEntry() != 0) {
        return errSet(kErrOsLoadConfig, kLocApEntry, errGetLast());
    }
    if ((error = createVnetSlots()) != 0) return error;
    // Has to come last: it takes the remaining free memory, from which the loads and the page
    // slots before it also had to be served.
    if (restTaken) return osReserveRestMemory(restMemoryApic);
    return 0;
}

u32 osReserveRestMemory(u8 bootApicId) {
    // The free memory of the OS's NUMA nodes only; without NUMA information
    // that is all free memory of the map.
    if (numaReserveRestOfNodes(bootApicId)) return 0;
    return errSet(kErrOsLoadConfig, kLocRestMemory, bootApicId, errGetLast());
}

// Adds up what the OS holds below 4 GB and compares it with the amount stored by
// checkMemorySettings; a stored 0 is met by any sum.
bool osCheckBelow4G(OsRecord* os) {
    MemRange* list = os->memoryRanges;
    MemRange* own = nullptr;
    // A list attached to the record is used as it is. Only a list fetched here is remembered in
    // own, so the release further down does not touch the record's list.
    if (list == nullptr) list = own = memGetOsRangeList(os->bootCpu);
    u64 below = memFindRangeInList(list, kMemRelationOwner, kBelow4GLimit);
    // During a relocating LOAD the OS's own view also holds the guest ranges
    // just placed in it, typed by their owner.
    if (own == nullptr && os->bootCpu != kMemRelationOwner)
        below += memFindRangeInList(list, os->bootCpu, kBelow4GLimit);
    memFreeRangeList(own);
    if (below >= os->memoryBelow4G) return true;
    const char* name = partitionOsName(os->osNumber);
    loadError(name != nullptr ? name : "");
    logPrint(0, "Not enough memory below 4G\n");
    logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_allocation_below_4G");
    // The shift reports the amount in whole megabytes: 0x30000000 bytes become 768.
    errSet(kErrOsLoadConfig, kLocBelow4GShort, os->osNumber, static_cast<u32>(below >> 20));
    return false;
}

u8 osRestMemoryBootApic() { return restMemoryApic; }

void osLoadReset() {
    hooks = OsLoadHooks{};
    restMemoryApic = 0;
}
