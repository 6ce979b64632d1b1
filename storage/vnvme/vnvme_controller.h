// The virtual NVMe controller of a virtualized OS: one namespace (the host's
// namespace as far as the OS's partitions allow), the register file, the
// emulated admin queue and admin commands, guest I/O queues each backed by a
// host queue lent by the queue sharing, I/O commands checked and placed into
// their host queue, reads of the OS's partition-table view served from the
// view, and completions posted into the guest's queues. Every guest queue
// entry and data buffer is reached through the OS's guest-memory view.
#pragma once

#include "kernel/types.h"
#include "memory/guest_memory.h"
#include "storage/nvme_host.h"
#include "storage/nvme_queue.h"

struct PciDevice;
struct DriveRecord;
struct NvmeVirtDev;

constexpr u32 kVnvmeRegisterWindow = 0x1000;  // registers below, doorbells from here
constexpr u32 kVnvmeDoorbellStride = 8;       // CAP.DSTRD = 0
constexpr u32 kVnvmeCqHeadDoorbell = 4;
constexpr u32 kVnvmeMaxQueueEntries = 512;  // CAP.MQES = 511 at most
constexpr u32 kVnvmeSectorBytes = 512;
constexpr u16 kVnvmeVendor = 0xFFFC;
constexpr u32 kVnvmeCallingCpu = 256;
constexpr u32 kVnvmeIoSqes = 6;  // 64-byte submission entries
constexpr u32 kVnvmeIoCqes = 4;  // 16-byte completion entries

// Status codes the guest sees (status code type 0).
constexpr u8 kVnvmeStatusOk = 0;
constexpr u8 kVnvmeStatusInvalidField = 2;

struct NvmeVirtCq;

struct NvmeVirtSq {
    u16 id;
    u16 head;
    u16 tail;
    u16 sizeMinus1;
    u64 base;
    u16 cqId;
    NvmeHostSq* host;
    u64 taken;
    // The host queue was full: the entry at head waits for the next doorbell
    // or the next host completion of this queue.
    u8 waiting;
    volatile u32 running;
    volatile u32 rerun;
    NvmeVirtDev* dev;
};

struct NvmeVirtCq {
    u16 id;
    u16 head;
    u16 tail;
    u16 sizeMinus1;
    u64 base;
    u16 sqUsers;  // submission queues naming this queue
    u8 phase;
    u64 posted;
    u64 interrupts;
    u8 interruptsOn;
    u16 vector;
    NvmeHostCq* host;
    // The second part of a partly substituted read: one at a time per queue,
    // freed when the completion with its command id is posted here.
    NvmeSqEntry spare;
    u8 spareInUse;
    volatile u32 lock;
    NvmeVirtDev* dev;
};

using NvmeVirtSignal = void (*)(void* context, u32 vector, u32 cpu);
using NvmeVirtTargetCpu = u32 (*)(void* context, u32 vector, u32 cpu);

struct NvmeVirtDev {
    const PciDevice* controller;
    NvmeNamespace* ns;
    DriveRecord* drive;
    const GuestMemory* memory;
    u32 os;
    u32 namespaceCount;
    u8 identifyController[kNvmeIdentifyBytes];
    u8 identifyNamespace[kNvmeIdentifyBytes];
    u64 cap;
    u32 vs;
    u32 intMask;
    u32 cc;
    u32 csts;
    u32 aqa;
    u64 asq;
    u64 acq;
    u64 pageBytes;
    u32 pageShift;
    u32 prpEntriesPerPage;
    u8 coalescingThreshold;
    u8 coalescingTime;
    u32 sqLimit;
    u32 cqLimit;
    NvmeVirtSq** sqs;  // sqLimit + 1 entries, 0 = admin
    NvmeVirtCq** cqs;  // cqLimit + 1 entries
    NvmeVirtSignal signal;
    NvmeVirtTargetCpu targetCpu;
    void* context;
    volatile u32 lock;
};

// The device of OS os on the controller's namespace 1, or null (error 145:
// no drive of the OS there or a namespace without the sharing operations;
// error 2: memory).
NvmeVirtDev* nvmeVirtDevCreate(const PciDevice* controller, u32 os, u32 capLow, u32 capHigh);
// The same on a given namespace, drive and guest-memory view.
NvmeVirtDev* nvmeVirtDevCreateOn(NvmeNamespace* ns, DriveRecord* drive, const GuestMemory* memory, u32 os, u64 hostCap);

void nvmeVirtDevProcess(NvmeVirtDev* dev, u32 offset, u32 low, u32 high, u32 width);
u64 nvmeVirtDevReadRegister(NvmeVirtDev* dev, u32 offset, u32 width);
void nvmeVirtDevSetCompletionQueueEntry(NvmeVirtDev* dev, NvmeVirtCq* cq, u16 cid, u8 status, u32 dw0, u32 cpu,
                                        bool signal);
void nvmeVirtDevSetCallbacks(NvmeVirtDev* dev, NvmeVirtSignal signal, NvmeVirtTargetCpu targetCpu, void* context);
u32 nvmeVirtDevGetVectorCount(NvmeVirtDev* dev, u32* count);
u32 nvmeVirtDevMoveVector(NvmeVirtDev* dev, u32 vector, u32 cpu);
void nvmeVirtDevDeleteQueues(NvmeVirtDev* dev);
void nvmeVirtDevDestroy(NvmeVirtDev* dev);

// One admin command as the admin queue executes it: the status posted and
// DW0 (exposed for the fuzz target and the tests).
u8 nvmeVirtDevAdmin(NvmeVirtDev* dev, const NvmeSqEntry* command, u32 cpu, u32* dw0);
