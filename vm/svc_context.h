// The service context of a VM: what the service requests of its guest work
// with — who the caller is, the time-synchronisation descriptor and its lock
// word, the caller's shared-memory partition list and its watchdog counter.
// Built once per VM, before the guest runs; the registry is fixed by then,
// so the addresses it keeps stay valid.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "services/shm.h"
#include "services/time_desc.h"

class VmOs;

// The caller key of a VM without a guest PCI bus (the helper machine): it
// finds no registry keys and no permission record.
constexpr u8 kSvcCallerNone = 255;

class SvcContext : public KitObject {
public:
    // Removes every port handler of the VM's I/O-port bus that names this
    // context as its owner.
    ~SvcContext() override;

    VmOs* owner = nullptr;                   // gives the OS record and the I/O-port bus
    TimeSyncDescriptor* timeSync = nullptr;  // null without /TIME_SYNC `_sync_desc` and `_lock`
    volatile u32* timeSyncLock = nullptr;
    volatile u64* watchdog = nullptr;    // the caller's `_watchdog`, cached at first use
    u32 partitionCount = 0;              // entries of the caller's `_SHM_list`
    ShmListEntry* partitions = nullptr;  // that value's data in the registry copy
    u32 lastSequence = 0;                // time record last read or written
    u8 callerKey = kSvcCallerNone;       // the OS's boot-CPU local APIC id
    u8 fromModule = 0;                   // a privileged OS's request through its control module
    u8 systemActionDue = 0;              // such a request asked for the system action, not yet started
};

// Fills the context of owner: the time-synchronisation values, the events
// area with notification vector 0x39 on the calling CPU (not for a VM that
// reaches the real PCI configuration ports), and the addresses of every
// partition's name and lock word in the caller's `_SHM_list` entries.
void svcContextInit(SvcContext* context, VmOs* owner, u8 callerKey);
// A new context of owner, initialised; null when it cannot be allocated.
// The VM construction keeps it with the VM's components.
SvcContext* svcContextCreate(VmOs* owner, u8 callerKey);
