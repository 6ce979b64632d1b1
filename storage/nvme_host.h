// The NVMe host driver: the controllers the hypervisor drives itself so that
// their namespaces can be shared (bring-up, the admin queue and the driver's
// own I/O queue 1, the Host Memory Buffer, the namespace scan), the polled
// pass-through path through which every admin command and the hypervisor's
// own sector I/O go, the namespaces' operations for the block layer, the
// shutdown and the start-up listing. Registers are reached through the
// hardware seam at BAR 0 (identity mapped); everything a controller writes
// (identify data, completion entries) is device input.
#pragma once

#include "kernel/types.h"
#include "storage/nvme_regs.h"

struct PciDevice;
struct BlockDevice;
struct DriveRecord;
struct NvmeController;
struct NvmeHostSq;
struct NvmeHostCq;
struct NvmeIoContext;

// The queue block: admin SQ, admin CQ, I/O SQ 1, I/O CQ 1, one PRP-list page.
constexpr u32 kNvmeQueueBlockBytes = 0x8000;
constexpr u32 kNvmeAdminSqOffset = 0x0000;
constexpr u32 kNvmeAdminCqOffset = 0x1000;
constexpr u32 kNvmeIoSqOffset = 0x2000;
constexpr u32 kNvmeIoCqOffset = 0x3000;
constexpr u32 kNvmePrpListOffset = 0x4000;
constexpr u16 kNvmeAdminEntries = 2;
constexpr u16 kNvmeIoEntries = 64;
constexpr u16 kNvmeIoQueueId = 1;

constexpr u32 kNvmePageBytes = 4096;
constexpr u32 kNvmePrpListEntries = kNvmePageBytes / sizeof(u64);
// A pass-through transfer: one PRP-list page past the first partial page.
constexpr u32 kNvmePassThroughMaxBytes = kNvmePrpListEntries * kNvmePageBytes;
constexpr u32 kNvmePollRounds = 5000000;  // of 1 us: 5 s
constexpr u64 kNvmeHmbMaxBytes = 0x8000000;
constexpr u32 kNvmeMaxNamespaceScan = 1024;

// A polled queue pair of the driver (admin or I/O queue 1): its own tail,
// the controller's head as SQHD reports it, the CQ head and phase.
struct NvmeQueuePair {
    u64 sq;
    u64 cq;
    u16 id;
    u16 entries;
    u16 sqTail;
    u16 sqHead;
    u16 cqHead;
    u8 phase;  // the phase a new entry carries
    u8 spare;
    // Late completions: commands that timed out, matched by CID when they
    // arrive and dropped, never taken for a later command.
    u32 lateDropped;
    u16 abandoned[4];
    u32 abandonedCount;
};

// One pass-through command.
struct NvmePassRequest {
    NvmeSqEntry command;  // opcode, fuse, NSID, CDW10-15, PRPs when no data
    NvmeCqEntry* result;  // the 16-byte completion, or null
    u64 dataAddress;      // host physical
    u32 dataLength;
    u32 queue;  // kNvmeQueueAdmin or kNvmeQueueIo
};
constexpr u32 kNvmeQueueAdmin = 0;
constexpr u32 kNvmeQueueIo = 1;

struct NvmeNamespace;

// The namespace's operation table, in the order the virtual controller and
// the queue sharing use it.
struct NvmeNamespaceOps {
    u32 (*namespaceId)(NvmeNamespace* ns);
    u64 (*size)(NvmeNamespace* ns);
    bool (*queueLimits)(NvmeNamespace* ns, u32 os, u32* sqs, u32* cqs);
    void (*storeDrive)(NvmeNamespace* ns, DriveRecord* drive);
    bool (*read)(NvmeNamespace* ns, u64 lba, u32 count, u64 buffer);
    bool (*write)(NvmeNamespace* ns, u64 lba, u32 count, u64 buffer);
    bool (*flush)(NvmeNamespace* ns);
    bool (*getInfo)(NvmeNamespace* ns, u32 kind, void* buffer);
    bool (*setWriteCache)(NvmeNamespace* ns, bool on);
    bool (*writeCache)(NvmeNamespace* ns);
    bool (*shutdown)(NvmeNamespace* ns);
    NvmeHostSq* (*createHostSq)(NvmeNamespace* ns, u32 os, u32 cpu, u32 guestQueue, u32 guestCq);
    NvmeHostCq* (*createHostCq)(NvmeNamespace* ns, u32 os, u32 cpu, u32 guestQueue, bool interrupt);
    bool (*releaseHostSq)(NvmeNamespace* ns, NvmeHostSq* sq);
    bool (*releaseHostCq)(NvmeNamespace* ns, NvmeHostCq* cq);
    bool (*moveCqInterrupt)(NvmeNamespace* ns, NvmeHostCq* cq, u32 cpu);
    bool (*getLogPage)(NvmeNamespace* ns, const NvmeSqEntry* guest, u32 os);
    u32 (*submitGuest)(NvmeNamespace* ns, NvmeHostSq* sq, const NvmeSqEntry* guest, u32 os);
    NvmeIoContext* (*openContext)(NvmeNamespace* ns, u32 id, void (*done)(void* user, u32 result), void* user);
    void (*closeContext)(NvmeIoContext* context);
    u32 (*execBlockRequest)(NvmeIoContext* context, struct NvmeBlockRequest* request);
};
constexpr u32 kNvmeInfoController = 0;
constexpr u32 kNvmeInfoNamespace = 1;
constexpr u32 kNvmeInfoGuestCqs = 2;

struct NvmeNamespace {
    const NvmeNamespaceOps* ops;
    NvmeController* controller;
    DriveRecord* drive;
    BlockDevice* block;
    u32 id;
    u32 sectorSize;
    u64 sectors;
    u8 identify[kNvmeIdentifyBytes];
    NvmeNamespace* next;
};

// What one Identify Namespace says; the scan's decision on it.
struct NvmeNamespaceInfo {
    u64 sectors;     // NSZE
    u64 capacity;    // NCAP
    u32 sectorSize;  // 0 when LBADS is outside 9..31
    u32 metadataBytes;
};
constexpr u32 kNvmeNsActive = 0;
constexpr u32 kNvmeNsInactive = 1;    // NSZE 0: skipped
constexpr u32 kNvmeNsSectorSize = 2;  // refused: not 512 bytes
constexpr u32 kNvmeNsMetadata = 3;    // refused: metadata per sector
u32 nvmeParseNamespace(const u8* identify, NvmeNamespaceInfo* out);

// What Identify Controller says that bring-up uses.
struct NvmeControllerInfo {
    u64 maxTransferBytes;  // 0: no limit (MDTS 0)
    u32 namespaceCount;    // NN, capped to the scan's limit
    u64 hmbPreferred;      // bytes, capped at 128 MB
    u64 hmbMinimum;        // bytes
    u32 shutdownWaitUs;
    bool volatileWriteCache;
};
void nvmeParseController(const u8* identify, u64 cap, NvmeControllerInfo* out);

// The PRPs of a host-physical buffer: PRP1, and PRP2 as the next page or the
// list page filled with the following pages. False when the buffer wraps,
// is empty or needs more than one list page.
bool nvmeBuildPrps(u64 address, u32 length, u64 listPage, u64* prp1, u64* prp2);

struct NvmeController {
    PciDevice* pci;
    u64 registers;
    u32 barSize;
    u32 ready;
    u32 msixVectors;
    u32 timeoutMs;
    u64 maxTransferBytes;    // 0: no limit
    u64 maxTransferSectors;  // 0: no limit
    u8 coalescingThreshold;
    u8 coalescingTime;
    u64 cap;
    u32 vs;
    u8 identify[kNvmeIdentifyBytes];
    u64 queueBlock;
    NvmeQueuePair admin;
    NvmeQueuePair io;
    u16 nextCid;
    // One caller at a time on the pass-through path.
    volatile u32 passLock;
    u32 namespaceCount;
    NvmeNamespace* namespaces;
    bool writeCacheOn;
    // Host Memory Buffer.
    u64 hmbSize;
    u64 hmbAddress;
    u64 hmbList;
    // Queue sharing.
    u8 msixInUse[128];
    u16 grantedSqs, grantedCqs;
    u16 guestSqs, guestCqs;
    u64 sqPool, sqPoolSize;
    u64 cqPool, cqPoolSize;
    NvmeHostSq* hostSqs;
    NvmeHostCq* hostCqs;
    NvmeHostSq* hvSq;
    NvmeHostCq* hvCq;
    NvmeIoContext* contexts;
    // PRP-list pages of the block requests' contexts, under their lock.
    struct NvmePrpPage* prpPages;
    u32 prpPageCount;
    u64 prpPool;
    volatile u32 prpLock;
    // Taking and giving back host queue records, from any CPU.
    volatile u32 recordLock;
    u8 pools;
    u8 interruptActive;
    u8 ownVector;
    NvmeController* next;
};

// The loader: brings the controller up once, or stops the system.
bool nvmeLoadController(PciDevice* record);
NvmeController* nvmeInitController(PciDevice* record);
bool nvmeUnloadController(PciDevice* record);
void nvmeMapControllerBars();
bool nvmeGetControllerBar(u32 n, u64* base, u32* size);
PciDevice* nvmeGetControllerDevice(u32 n);
u32 nvmeGetHvDmaRegions(const PciDevice* record, u64* bases, u64* sizes, u32* count);
NvmeController* nvmeFindController(const PciDevice* record);
NvmeController* nvmeGetControllerList();
NvmeNamespace* nvmeFindNamespace(const PciDevice* record, u32 id);

// 1 when the command completed with status 0 (type 0); 0 for an error
// status, a PRP failure, a full queue or a timeout (then the command is
// aborted and its late completion dropped by CID).
u32 nvmePassThrough(NvmeController* c, NvmePassRequest* request);
// Without wait: the entry at the head is new. With wait: polls up to 5 s.
bool nvmeCheckCompletion(const NvmeQueuePair* q, bool wait);

bool nvmeReadSectors(NvmeNamespace* ns, u64 lba, u32 count, u64 buffer);
bool nvmeWriteSectors(NvmeNamespace* ns, u64 lba, u32 count, u64 buffer);
bool nvmeFlush(NvmeNamespace* ns);
bool nvmeSetWriteCache(NvmeNamespace* ns, bool on);
bool nvmeShutdown(NvmeNamespace* ns);

void nvmeListController(PciDevice* record);

// The controller's registers and doorbells.
u32 nvmeRead32(const NvmeController* c, u32 offset);
void nvmeWrite32(const NvmeController* c, u32 offset, u32 value);
u32 nvmeSqDoorbell(const NvmeController* c, u32 queueId);
u32 nvmeCqDoorbell(const NvmeController* c, u32 queueId);
// An admin command of the driver (no data or a host buffer): 1 on success.
u32 nvmeAdmin(NvmeController* c, u8 opcode, u32 nsid, u32 cdw10, u32 cdw11, u64 data, u32 length,
              NvmeCqEntry* out = nullptr, u32 cdw12 = 0);

// The status word of a completion: 0 for success.
constexpr u16 nvmeStatusOf(const NvmeCqEntry& e) {
    return static_cast<u16>(e.status >> kNvmeCqScShift & (kNvmeCqScMask | kNvmeCqSctMask << 8));
}

void nvmeHostResetForTests();
