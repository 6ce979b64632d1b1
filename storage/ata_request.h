// ATA requests: every command that reaches a shared drive travels as an
// AtaRequest from one fixed pool, waits in its device's pending queue in
// priority order and is carried out by the device's one dispatcher. The
// pool, every pending queue and every finished list share one request lock.
// Also the classification of ATA command codes that the front ends and the
// device layer share, and the per-code statistics.
#pragma once

#include "kernel/types.h"
#include "storage/drive_config.h"

// A request of OS kDrvOsHypervisor (storage/drive_config.h) is the
// hypervisor's own: no guest-memory or partition check applies to it.

// Records per drive and configured OS in the pool.
constexpr u32 kAtaRequestsPerDriveAndOs = 40;

// Queue order keys, lower first.
constexpr u32 kAtaPriorityInternal = 10;      // internal SET FEATURES
constexpr u32 kAtaPriorityFlush = 50;         // flush, standby, virtual IDE commands
constexpr u32 kAtaPrioritySectors = 100;      // the hypervisor's sector transfers
constexpr u32 kAtaPriorityVirtualAhci = 101;  // virtual AHCI commands

// Request states.
constexpr u32 kAtaStateFailed = 0;
constexpr u32 kAtaStateDone = 1;
constexpr u32 kAtaStateInHardware = 2;  // the port's interrupt completes it
constexpr u32 kAtaStateNew = 3;
constexpr u32 kAtaStateQueued = 4;

// What the device's dispatcher returns besides a finished request's state.
constexpr u32 kAtaDispatchInHardware = kAtaStateInHardware;
constexpr u32 kAtaDispatchIdle = 4;  // nothing started

// Request flag bits.
constexpr u8 kAtaReqAllocated = 1u << 0;
constexpr u8 kAtaReqSubmitted = 1u << 1;
// A CPU waits for the request polled: its finished bit goes on only after
// its done function returned, so the waiter never releases it under a
// callback.
constexpr u8 kAtaReqWaited = 1u << 2;
constexpr u8 kAtaReqTaken = 1u << 3;  // taken by the dispatcher
constexpr u8 kAtaReqProcessed = 1u << 4;
constexpr u8 kAtaReqFinished = 1u << 5;   // on the finished list
constexpr u8 kAtaReqCollected = 1u << 6;  // unlinked by its owner

// Data description kinds of an AtaCmd.
constexpr u32 kAtaDataNone = 0;
constexpr u32 kAtaDataGuestLinear = 1;  // guest-physical address and byte count
constexpr u32 kAtaDataHvLinear = 2;     // a hypervisor buffer
constexpr u32 kAtaDataAhciPrd = 3;      // AHCI PRD list of a guest
constexpr u32 kAtaDataIdePrd = 4;       // IDE bus-master PRD list of a guest

constexpr u32 kAtapiPacketBytes = 16;
// A linear buffer's byte count of 0 means this many bytes.
constexpr u32 kAtaLinearDefaultBytes = 0x20000;

struct AhciPrd;  // storage/guest_transfer.h
struct IdePrdEntry;

// The command block; the port driver sees only this part of a request.
struct AtaCmd {
    u32 command;
    u32 features;  // or the SET FEATURES subcommand
    u16 osNumber;  // the request's
    u32 dataKind;
    u8 atapiPacket[kAtapiPacketBytes];
    // Kinds 3 and 4: the front end's own copy of the guest's list, read
    // through the guest-memory layer, so the guest cannot change an entry
    // after it was checked. The addresses in it are guest-physical.
    const AhciPrd* ahciPrd;
    const IdePrdEntry* idePrd;
    void* substitute;  // set by the read substitution of the device layer
    u32 prdCount;
    // The list of kind 3 or 4 was built by the hypervisor over its own
    // buffers (the scratch-sector read): host addresses, used unchanged.
    // Only a front end sets it, for a list it built itself; an entry is
    // never trusted for its address.
    u8 hvPrdList;
    u64 linearAddress;  // kinds 1 (guest-physical) and 2 (hypervisor)
    u8 lba48;
    u64 lba;
    u32 sectorCount;
    u32 sectorCountBefore;  // kept when the dispatcher rewrites the request
    u32 byteCount;          // 0 with kind 1 or 2 means kAtaLinearDefaultBytes
    u32 bytesTransferred;
    u8 interruptCompletion;  // 0: the caller waits, polled
    u8 retryAllowed;
    u8 atapi;
};

// The task-file image the front end fills from the guest's registers or
// FIS and builds the guest's result registers from.
struct AtaTaskFile {
    u8 features;
    u8 device;
    u16 count;
    u8 lba0, lba1, lba2;
    u8 featuresHigh;
    u8 lba3, lba4, lba5;
};

struct AtaRequest;
using AtaIrqCompleteFn = void (*)(void* argument, u32 pxis, u32 pxserr, u32 zero);
using AtaStartedFn = void (*)(AtaRequest* request, u32 argument, u32 state, AtaCmd* cmd);
using AtaDoneFn = void (*)(AtaRequest* request);

// One record of the pool; zeroed when allocated and when released.
struct AtaRequest {
    u32 priority;
    u16 osNumber;
    u16 cpu;  // local APIC id of the CPU that is to carry it out
    AtaCmd cmd;
    AtaIrqCompleteFn irqComplete;
    void* irqArgument;
    AtaStartedFn started;
    u32 startedArgument;
    AtaTaskFile taskFile;
    u32 state;  // read and written atomically: other CPUs wait on it
    u8 status;
    u8 error;
    u8 readChecked;
    void* owner;  // the front end's port or channel
    AtaDoneFn done;
    u8 flags;  // kAtaReq*, read and written atomically
    AtaRequest* next;
};

// The request layer's part of an ATA device: the queues and the one
// dispatch owner. The device layer's record derives from it and adds the
// port, the IDENTIFY data and the drive binding.
struct AtaDevQueue;
// The device layer's dispatcher: kAtaDispatchIdle, kAtaDispatchInHardware
// or the state of the last request it handled.
using AtaDispatchFn = u32 (*)(AtaDevQueue* dev);

struct AtaDevQueue {
    AtaRequest* active;    // the one being carried out
    AtaRequest* pending;   // priority order
    AtaRequest* finished;  // priority order, until their owners unlink them
    u16 cpu;               // the CPU that carries out its guest requests
    AtaDispatchFn dispatch;
    // Whoever runs the dispatcher holds this word (kernel form, taken only
    // from free): never two dispatchers of one device at once.
    volatile u32 dispatchOwner;
    // Set by every wish to run the dispatcher; the owner runs again while
    // it is set, so a wish made while another CPU dispatches is never lost.
    volatile u32 dispatchWanted;
    u32 remoteSubmissions;
    u32 submissions;
    u32 dispatched;
};

// ---- Pool ------------------------------------------------------------------------------------

// drives x OSes x kAtaRequestsPerDriveAndOs records (at least one of each
// counted), all free. Called by the drive configuration before any device
// exists; an earlier pool is dropped. 0, or error 2.
u32 ataInitRequestPool(u32 driveCount, u32 osCount);
// The first free record, zeroed with kAtaReqAllocated set; null when the
// pool is empty. The tag and OS carry no meaning.
AtaRequest* ataAllocRequest(u32 tag, u32 os);
// Zeroes the record and returns it to the pool; null, a record outside the
// pool or one already free is ignored.
void ataReleaseRequest(AtaRequest* request, u32 tag);
// Records of the pool in all, and free now.
u32 ataPoolSize();
u32 ataPoolFree();

// ---- Devices and queues ----------------------------------------------------------------------

// An empty queue carried out on cpu by dispatch.
void ataDevQueueInit(AtaDevQueue* dev, u16 cpu, AtaDispatchFn dispatch);

// Queues the request behind every request of equal or lower priority value
// (state 4, flag bit 1). A request for the device's CPU is dispatched at
// once on the calling CPU (and waited for when it is polled); any other is
// left to the storage CPU, which is kicked. Returns the request's state
// afterwards (for one completed by interrupt, possibly already past).
u32 ataSubmit(AtaDevQueue* dev, AtaRequest* request);

// Runs the device's dispatcher until it has nothing to do or a command is
// in hardware, unless another CPU dispatches now: that one runs again for
// this wish. With a polled request given, keeps polling (5 us waits) until
// the request is finished.
void ataRunDispatcher(AtaDevQueue* dev, AtaRequest* request);

// For the dispatcher: the request at the head of the pending queue becomes
// the active one (flag bit 3), counted in the device and per command code;
// null when the queue is empty or a request is already active.
AtaRequest* ataTakeNext(AtaDevQueue* dev);

// Finishes the active request: onto the finished list (flag bit 5), its
// done function, then the dispatcher again. With discard it goes back to
// the pool without callbacks.
void ataFinishActive(AtaDevQueue* dev, bool discard);

// Takes the request off the finished list (flag bit 6) or else off the
// pending queue; null when it is on neither.
AtaRequest* ataUnlinkRequest(AtaDevQueue* dev, AtaRequest* request, u32 tag);

// Called by the block layer when it installs the storage CPU's IPI
// handler: kicks that CPU (IPI 0x3B) to dispatch its devices. Null: no
// kick (everything is dispatched where it is submitted).
using AtaKickFn = void (*)(u16 cpu);
void ataSetStorageCpuKick(AtaKickFn kick);

// ---- Command classification ------------------------------------------------------------------

bool ataIsWriteCommand(u32 code);
bool ataIsLbaTransferCommand(u32 code);
bool ataIs48BitCommand(u32 code);
bool ataIsDmaCommand(u32 code);
bool ataIsPioDataCommand(u32 code);
bool ataIsPioReadCommand(u32 code);
bool ataIsNonDataCommand(u32 code);
bool ataHasDataPhase(u32 code);
bool ataIsFlushCommand(u32 code);
bool ataIsNcqCommand(u32 code);
bool smartIsDataIn(u32 code, u32 feature);
bool smartHasData(u32 code, u32 feature);
bool smartIsNonData(u32 code, u32 feature);
bool smartHasDataPhase(u32 code, u32 feature);

constexpr u32 kAtaCmdSmart = 0xB0;
constexpr u32 kAtaCmdDataSetManagement = 0x06;

// ---- Statistics ------------------------------------------------------------------------------

constexpr u32 kAtaStatCodes = 256;
// Commands seen by the virtual AHCI pass-through path, and commands taken
// by the dispatcher; a code above 0xFF is not counted.
void ataCountFrontEndCommand(u32 code);
void ataCountDispatchedCommand(u32 code);
u64 ataFrontEndCount(u32 code);
u64 ataDispatchedCount(u32 code);
// Clears both tables when asked; then resetPorts (the device layer's walk
// that calls every port's statistics reset), when given.
void ataResetStatistics(bool clear, void (*resetPorts)());
