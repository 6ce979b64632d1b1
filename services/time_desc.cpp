// Time and tick synchronisation descriptors, written once at start-up.
#include "services/time_desc.h"

#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "kernel/log.h"
#include "os/os_records.h"

namespace {

constexpr u32 kLocLock = 0x0608A001;
constexpr u32 kLocTimeDesc = 0x0608A002;
constexpr u32 kLocTickMasters = 0x0608A003;
constexpr u32 kLocTickDesc = 0x0608A004;

constexpr char kTimePath[] = "/TIME_SYNC";
constexpr char kTickPath[] = "/TICK_SYNC";

}  // namespace

u32 timeSyncInit() {
    if (!regExists(kTimePath, nullptr)) return 0;
    TimeSyncDescriptor d{};
    d.size = sizeof(d);
    d.version = kTimeDescVersion;
    // The results of the next two reads are not checked; the defaults survive only if a failed
    // read leaves its argument alone.
    u32 master = kTimeNoMaster, interval = kTimeDefaultInterval;
    regReadDword(kTimePath, "master", &master);
    regReadDword(kTimePath, "sync_interval", &interval);
    d.master = master;
    d.interval = interval;
    u32 autoStart = 1;
    // Only a dword that is present and 0 turns auto start off; a missing value or, say, 5 gives 1.
    d.autoStart = regReadDword(kTimePath, "auto_start", &autoStart) == sizeof(u32) && autoStart == 0 ? 0 : 1;

    // Clears older errors so that errGetLast below can only report one recorded since, and the
    // generic code is used when there is none.
    errClear();
    // The lock word is created free before the descriptor it guards, so no descriptor exists
    // without its lock.
    if (regWriteDword(kTimePath, "_lock", kLockFree) == -1) {
        u32 recorded = errGetLast();
        return recorded != 0 ? recorded : errSet(kErrRegistryWrite, kLocLock);
    }
    if (regWriteBinary(kTimePath, "_sync_desc", &d, sizeof(d)) == -1 ||
        regWriteDword(kTimePath, "_sync_desc_size", sizeof(d)) == -1)
        return errSet(kErrTimeSyncInit, kLocTimeDesc);
    return 0;
}

u32 tickSyncInit() {
    // Kept apart from the value, because a configured tick_master may itself equal kTimeNoMaster.
    // Such an entry still counts as the first, so a second one is an error, but alone it yields no
    // descriptor.
    bool found = false;
    u32 master = kTimeNoMaster;
    for (u32 n = 0; n < kOsMaxSections; ++n) {
        char path[kOsPathSize];
        snprintf(path, sizeof(path), "/OS/%u", n);
        u32 value = 0;
        // The scan continues after a hit to detect a second entry; gaps in the section numbers are
        // harmless.
        if (regReadDword(path, "tick_master", &value) != sizeof(u32)) continue;
        if (found) {
            logPrint(0, "Error: More than one tick master configured.\n");
            return errSet(kErrTickMasters, kLocTickMasters, n);
        }
        found = true;
        // Takes the value, not the section number: tick_master 5 under /OS/2 makes the master 5.
        master = value;
    }
    if (master == kTimeNoMaster) return 0;

    TickSyncDescriptor d{};
    d.size = sizeof(d);
    d.version = kTimeDescVersion;
    d.master = master;
    if (regWriteBinary(kTickPath, "_sync_desc", &d, sizeof(d)) == -1 ||
        regWriteDword(kTickPath, "_sync_desc_size", sizeof(d)) == -1)
        return errSet(kErrRegistryWrite, kLocTickDesc);
    logPrint(5, "Tick sync master is OS %u\n", master);
    return 0;
}
