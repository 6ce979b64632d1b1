// Time and tick synchronisation descriptors: two small registry values,
// built once at start-up, by which the operating systems agree on a common
// time base. Guests read them in the registry copy; virtualized guests also
// through the service codes.
#pragma once

#include <stddef.h>

#include "kernel/types.h"

constexpr u32 kTimeDescVersion = 1;
constexpr u32 kTimeRecordSize = 172;
constexpr u32 kTimeNoMaster = 0xFFFFFFFFu;
constexpr u32 kTimeDefaultInterval = 1000;

constexpr u32 kErrTimeSyncInit = 141;
constexpr u32 kErrTickMasters = 56;

// /TIME_SYNC `_sync_desc`; changed afterwards only under /TIME_SYNC `_lock`.
struct __attribute__((packed)) TimeSyncDescriptor {
    u32 size;                    // sizeof(TimeSyncDescriptor)
    u32 version;                 // kTimeDescVersion
    u32 master;                  // OS number, kTimeNoMaster when none is configured
    u32 interval;                // word A of the service codes
    u32 autoStart;               // 1 or 0, word B
    u32 sequence;                // incremented with every new time record
    u8 record[kTimeRecordSize];  // written by the master; its content is the guests' own
};
static_assert(sizeof(TimeSyncDescriptor) == 196, "the time descriptor is 196 bytes");
static_assert(offsetof(TimeSyncDescriptor, version) == 4 && offsetof(TimeSyncDescriptor, master) == 8 &&
                  offsetof(TimeSyncDescriptor, interval) == 12 && offsetof(TimeSyncDescriptor, autoStart) == 16 &&
                  offsetof(TimeSyncDescriptor, sequence) == 20 && offsetof(TimeSyncDescriptor, record) == 24,
              "time descriptor field offsets");

// /TICK_SYNC `_sync_desc`.
struct __attribute__((packed)) TickSyncDescriptor {
    u32 size;     // sizeof(TickSyncDescriptor)
    u32 version;  // kTimeDescVersion
    u32 master;   // the `tick_master` value found, unchanged
    u8 reserved[28];
};
static_assert(sizeof(TickSyncDescriptor) == 40, "the tick descriptor is 40 bytes");
static_assert(offsetof(TickSyncDescriptor, version) == 4 && offsetof(TickSyncDescriptor, master) == 8 &&
                  offsetof(TickSyncDescriptor, reserved) == 12,
              "tick descriptor field offsets");

// "Init time synchronization": with a [/TIME_SYNC] section writes its lock
// word and descriptor; 0, the registry's error or error 141.
u32 timeSyncInit();
// The first [/OS/n] with `tick_master` names the tick master: 0, error 56
// for a second one, or error 95.
u32 tickSyncInit();
