// NVMe queue sharing: the pools of real I/O queues that the driver lends to
// guests (one host queue per guest queue), the interrupts of the lent
// completion queues, the placing of a guest's I/O command into its host
// queue, and the hypervisor's own queue pair for block requests, with their
// I/O contexts, per-chunk command ids, PRP-list pages and DMA checks.
#pragma once

#include "cpu/interrupts.h"
#include "kernel/types.h"
#include "storage/block_device.h"
#include "storage/nvme_host.h"

constexpr u32 kNvmeOwnerHypervisor = 100;
constexpr u32 kNvmeGuestQueueHypervisor = 100;
constexpr u32 kNvmeMsixEntries = 128;  // entry 0 is the driver's own
constexpr u32 kNvmeContextPages = 12;
constexpr u32 kNvmeChunksPerRequest = 256;
constexpr u32 kNvmeMaxContextId = 255;  // CID = context x 256 + chunk

using NvmeCqCompletion = void (*)(void* user, u16 cid, u8 status, u32 dw0);
using NvmeCqNotify = void (*)(void* user, u32 cpu);

struct NvmeHostCq;

struct NvmeHostSq {
    u8 inUse;
    u16 tail;
    u16 head;  // from the SQHD of its completions
    u16 id;
    u16 sizeMinus1;
    u16 ownerOs, ownerCpu, guestQueue, guestCq;
    u64 memory;
    u32 bytes;
    NvmeHostCq* cq;
    NvmeHostSq* next;
};

struct NvmeCqInterrupt {
    u32 entry;
    u8 vector;
    u32 cpu;
    NvmeController* controller;
    u8 active;
    intHandlerRecord handler;
};

struct NvmeHostCq {
    u8 inUse;
    u16 head;
    u16 id;
    u16 sizeMinus1;
    u8 phase;
    u16 ownerOs, ownerCpu, guestQueue;
    u64 memory;
    u32 bytes;
    NvmeCqCompletion completion;
    NvmeCqNotify notify;
    void* user;
    NvmeCqInterrupt interrupt;
    u32 interrupts;
    NvmeController* controller;
    NvmeHostCq* next;
};

// A block request: read, write or flush of a linear host buffer, a guest
// buffer or a scatter list, for an OS (200: the hypervisor).
constexpr u32 kNvmeBlockRead = 1;
constexpr u32 kNvmeBlockWrite = 2;
constexpr u32 kNvmeBlockFlush = 3;
constexpr u32 kNvmeDataLinear = 1;
constexpr u32 kNvmeDataGuest = 2;
constexpr u32 kNvmeDataScatter = 4;
struct NvmeScatterEntry {
    u32 address;
    u16 length;  // 0: 65 536
};
struct NvmeBlockRequest {
    BlkRequest link;  // first: the block layer's queue
    u32 kind;
    u32 dataKind;
    u64 address;
    const NvmeScatterEntry* scatter;
    u32 scatterCount;
    u64 lba;
    u32 sectors;
    u32 os;
};

struct NvmePrpPage {
    u8 inUse;
    u64 address;
};

struct NvmeIoContext {
    u16 id;
    NvmeNamespace* ns;
    NvmePrpPage* pages[kNvmeContextPages];
    u32 nextPage;
    void (*done)(void* user, u32 result);
    void* user;
    volatile u32 outstanding;
    volatile u8 finished;
    volatile u8 failed;
    // Chunks sent and not yet completed, and chunks whose command timed out:
    // an abandoned index is not reused until its late completion arrives.
    u32 pendingChunks[kNvmeChunksPerRequest / 32];
    u32 abandonedChunks[kNvmeChunksPerRequest / 32];
    u32 lateDropped;
    NvmeIoContext* next;
};

// What the guest DMA check needs, so that the host tests can stand in for
// the memory layer: the OS's pieces of [address, address + length).
using NvmeDmaCheck = bool (*)(u32 os, u64 address, u32 length, bool deviceWrites, u64* phys1, u32* len1, u64* phys2,
                              u32* len2);
void nvmeSetDmaCheck(NvmeDmaCheck check);

// Step 15 of bring-up: MSI-X, the queue grant, the pools, the PRP-list page
// pool and the hypervisor's queue pair. 0 or the failure's code.
u32 nvmePreparePools(NvmeController* c);
void nvmeReleasePools(NvmeController* c);

bool nvmeGetQueueLimits(NvmeNamespace* ns, u32 os, u32* sqs, u32* cqs);
NvmeHostSq* nvmeCreateHostSq(NvmeNamespace* ns, u32 os, u32 cpu, u32 guestQueue, u32 guestCq);
NvmeHostCq* nvmeCreateHostCq(NvmeNamespace* ns, u32 os, u32 cpu, u32 guestQueue, bool interrupt);
bool nvmeReleaseHostSq(NvmeNamespace* ns, NvmeHostSq* sq);
bool nvmeReleaseHostCq(NvmeNamespace* ns, NvmeHostCq* cq);
bool nvmeMoveCqInterrupt(NvmeNamespace* ns, NvmeHostCq* cq, u32 cpu);
bool nvmeGetLogPassThrough(NvmeNamespace* ns, const NvmeSqEntry* guest, u32 os);
// 2 pending, 1 completed by polling, 0 refused or failed, 3 not placed
// because the host queue is full (the caller keeps the command and retries).
constexpr u32 kNvmeSubmitFull = 3;
u32 nvmeSubmitGuestCommand(NvmeNamespace* ns, NvmeHostSq* sq, const NvmeSqEntry* guest, u32 os);
// Takes every new entry of the queue (completion routine per entry, one
// doorbell, then the notify routine); the number taken.
u32 nvmeOnQueueInterrupt(NvmeHostCq* cq, u32 cpu);

NvmeIoContext* nvmeOpenContext(NvmeNamespace* ns, u32 id, void (*done)(void* user, u32 result), void* user);
void nvmeCloseContext(NvmeIoContext* context);
// 2 pending (the callback follows from the queue), 1 done, 0 failed.
u32 nvmeExecBlockRequest(NvmeIoContext* context, NvmeBlockRequest* request);
// The block layer's execute operation: the request's owner is its context.
void nvmeExecuteQueued(void* ns, void* owner, BlkRequest* request);

// A chunk's command id.
constexpr u16 nvmeChunkCid(u32 context, u32 chunk) { return static_cast<u16>(context * kNvmeChunksPerRequest + chunk); }

void nvmeQueueResetForTests();
