#include "os/os_memory.h"

#include "kernel/cpu.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"

void osGuestMemoryOf(u8 bootCpu, GuestMemory* gm) {
    gmInit(gm, memGetMap());
    // Two types fit the table by construction.
    gmAddOwnerType(gm, bootCpu);
    gmAddOwnerType(gm, kMemTypeOsUseFirst + bootCpu);
}

void osGuestMemory(const OsRecord* os, GuestMemory* gm) { osGuestMemoryOf(os->bootCpu, gm); }

bool osGuestMemoryKept(const OsRecord* os, GuestMemory* gm, MemRange** copy) {
    *copy = nullptr;
    const u8 holder = static_cast<u8>(cpuGetApicId());
    bool complete = true;
    MemRange* last = nullptr;
    memRangeLockAcquire(holder);
    for (const MemRange* n = memGetMap(); n != nullptr && complete; n = n->next) {
        if ((n->type != os->bootCpu && n->type != kMemTypeOsUseFirst + os->bootCpu) || n->size == 0) continue;
        MemRange* node = memNewRangeNode(n->base, n->size, n->type);
        if (node == nullptr) {
            complete = false;
            break;
        }
        node->guestAddress = n->guestAddress;
        node->prev = last;
        if (last != nullptr) last->next = node;
        else *copy = node;
        last = node;
    }
    memRangeLockRelease(holder);
    if (!complete) {
        memFreeRangeList(*copy);
        *copy = nullptr;
    }
    osGuestMemoryOf(os->bootCpu, gm);
    gm->ranges = *copy;
    return complete;
}

namespace {

constexpr u64 kLargePage = 0x200000;
constexpr u8 kLargePageOrder = 21;

// One piece exactly at guest.
u32 reservePiece(u64 guest, u64 size, u8 order, u32 owner, u32 numaMask, u64* host) {
    u64 placed = guest;
    const u32 error = memReserveAligned(guest, guest + size, size, order, kMemBottomUp, owner, numaMask, &placed, host);
    return error == 0 && placed != guest ? kErrMemNoPlace : error;
}

}  // namespace

u32 osReserveSeenAt(u64 guest, u64 size, u32 owner, u32 numaMask, bool oneBlock, u64* host) {
    if (size == 0 || guest % kPageSize4K != 0 || guest >= kMemGuestAddressLimit || size > kMemGuestAddressLimit - guest)
        return kErrMemNoPlace;
    const u64 end = guest + ((size + kPageSize4K - 1) & ~(kPageSize4K - 1));
    const u64 middle = (guest + kLargePage - 1) & ~(kLargePage - 1);
    const u64 tail = end & ~(kLargePage - 1);
    if (oneBlock || middle >= tail) {
        const u8 order = (guest | end) % kLargePage == 0 ? kLargePageOrder : kMemPageOrder;
        return reservePiece(guest, end - guest, order, owner, numaMask, host);
    }
    u64 first = 0;
    u64 other = 0;
    u32 error = 0;
    if (guest < middle) error = reservePiece(guest, middle - guest, kMemPageOrder, owner, numaMask, &first);
    u64* middleHost = guest < middle ? &other : &first;
    if (error == 0) error = reservePiece(middle, tail - middle, kLargePageOrder, owner, numaMask, middleHost);
    if (error == 0 && tail < end) error = reservePiece(tail, end - tail, kMemPageOrder, owner, numaMask, &other);
    if (error == 0) *host = first;
    return error;
}
