#include "vm/svc_context.h"

#include "config/registry.h"
#include "kernel/klib/klib.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "services/events.h"
#include "vm/vm_os.h"
#include "vmm/vm_io_bus.h"

namespace {

constexpr u32 kPathSize = 16;
constexpr const char* kTimePath = "/TIME_SYNC";

// Guests find values of the registry copy by physical address: the copy's
// base plus the value's offset in it. A value outside the copy (none is
// made yet) has no address a guest may see.
u32 copyAddress(const void* data) {
    const u8* blob = static_cast<const u8*>(regGetBlob());
    const u8* value = static_cast<const u8*>(data);
    const u32 size = shmGetRegistryCopySize();
    if (value == nullptr || blob == nullptr || size == 0 || value < blob || value >= blob + size) return 0;
    return shmGetRegistryCopyBase() + static_cast<u32>(value - blob);
}

void findTimeSync(SvcContext* context) {
    RegLockWordCache cache;
    context->timeSyncLock = regLockWord(kTimePath, "_lock", &cache);
    void* desc = regGetValueData(kTimePath, "_sync_desc");
    // A value shorter than the descriptor is not one.
    if (desc == nullptr || regGetValueSize(kTimePath, "_sync_desc") < sizeof(TimeSyncDescriptor)) return;
    if (context->timeSyncLock == nullptr) return;
    context->timeSync = static_cast<TimeSyncDescriptor*>(desc);
}

// A VM that reaches the real PCI configuration ports has no service-call
// function, so no event notifications either.
void attachEvents(const OsRecord* os) {
    if (os == nullptr) return;
    if (os->modeRecord != nullptr && (os->modeRecord->guestKind & kGuestKindHelperMachine) != 0) return;
    if (evtAttach(os->osNumber) != 0) return;
    evtSetVector(os->osNumber, kEvtServiceVector);
}

// The entries were written in increasing partition number, one per named
// partition; the name and lock addresses are added here.
void fillPartitionList(SvcContext* context) {
    char path[kPathSize];
    snprintf(path, sizeof path, "/_CORE/%02X", context->callerKey);
    context->partitionCount = regGetValueSize(path, "_SHM_list") / sizeof(ShmListEntry);
    if (context->partitionCount == 0) return;
    context->partitions = static_cast<ShmListEntry*>(regGetValueData(path, "_SHM_list"));
    if (context->partitions == nullptr) {
        context->partitionCount = 0;
        return;
    }
    u32 at = 0;
    const u32 highest = shmGetHighestPartition();
    for (u32 m = 0; m <= highest && m < kShmMaxPartitions && at < context->partitionCount; ++m) {
        ShmPartitionInfo info{};
        if (!shmGetPartition(m, &info)) continue;
        char shm[kPathSize];
        snprintf(shm, sizeof shm, "/SHM/%u", m);
        RegLockWordCache cache;
        ShmListEntry* entry = &context->partitions[at++];
        entry->nameAddress = copyAddress(regGetValueData(shm, "name"));
        entry->lockAddress = copyAddress(const_cast<const u32*>(regLockWord(shm, "_lock", &cache)));
    }
}

}  // namespace

SvcContext::~SvcContext() {
    if (owner != nullptr && owner->bus != nullptr) vioRemoveHandlers(&owner->bus->io, this);
}

void svcContextInit(SvcContext* context, VmOs* owner, u8 callerKey) {
    context->owner = owner;
    context->timeSync = nullptr;
    context->timeSyncLock = nullptr;
    context->watchdog = nullptr;
    context->partitionCount = 0;
    context->partitions = nullptr;
    context->lastSequence = 0;
    context->callerKey = callerKey;
    findTimeSync(context);
    attachEvents(owner != nullptr ? owner->os : nullptr);
    fillPartitionList(context);
}

SvcContext* svcContextCreate(VmOs* owner, u8 callerKey) {
    SvcContext* context = new SvcContext;
    if (context == nullptr) return nullptr;
    svcContextInit(context, owner, callerKey);
    return context;
}
