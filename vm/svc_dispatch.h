// The service dispatcher: carries out one service request of a virtualized
// guest. The request block lies in guest memory; it is copied into a bounded
// hypervisor buffer, carried out there and the result copied back, so the
// guest can neither change a request while it runs nor make the hypervisor
// write outside [block, block + size).
#pragma once

#include <stddef.h>

#include "images/ctrlmod/ctrlmod_abi.h"
#include "kernel/types.h"

struct GuestMemory;

class SvcContext;

// SvcRequest, the head of every block.
struct __attribute__((packed)) SvcRequestHead {
    u32 size;  // the whole block, head included
    u32 code;
    u64 result;  // high half always 0
};
static_assert(sizeof(SvcRequestHead) == 16, "a request head is 16 bytes");
static_assert(offsetof(SvcRequestHead, code) == 4 && offsetof(SvcRequestHead, result) == 8,
              "request head field offsets");

// The largest block of any request code (1408 and 1417); larger blocks are
// copied only as far as this.
constexpr u32 kSvcMaxBlock = 276 + SVC_BOOTLINE_ROOM;
constexpr u32 kSvcNameSize = SVC_NAME_SIZE;
constexpr u32 kSvcBootlineRoom = SVC_BOOTLINE_ROOM;
constexpr u32 kSvcBootlineRoomShort = SVC_BOOTLINE_ROOM_SHORT;
constexpr u8 kSvcCommandVector = 0x38;
// The time-synchronisation descriptor's lock: 10 tries of 10 us.
constexpr u16 kSvcTimeLockBudget = 10;

// Result values.
constexpr u32 kSvcDone = SVC_RES_DONE;
constexpr u32 kSvcFailed = SVC_RES_FAILED;
constexpr u32 kSvcNotPermitted = SVC_RES_NOT_PERMITTED;

// A request block in a hypervisor buffer: size is the block's own size
// field, held the bytes of it in the buffer (at most kSvcMaxBlock).
struct SvcBlock {
    u8* bytes;
    u32 size;
    u32 held;
};

// Carries out the request block in buffer: false for an unknown code (the
// block is left untouched), true when the result and outputs are in it.
bool svcExecute(SvcContext* context, SvcBlock* block);
// The request at guest-physical address `block` of the context's OS: read
// through the OS's guest memory, executed, and written back from +8. A
// block shorter than its head, or one the OS does not own, is not answered.
void svcDispatch(SvcContext* context, u64 block);

// What svcMailboxServe found: nothing posted (or a block withdrawn before it
// was taken), a request carried out, a malformed one answered -1, a
// permitted system action (302, or 303 with 302 permitted) answered but not
// yet started: the caller starts osSystemAction.
constexpr u32 kSvcMailboxEmpty = 0;
constexpr u32 kSvcMailboxDone = 1;
constexpr u32 kSvcMailboxRefused = 2;
constexpr u32 kSvcMailboxSystemAction = 3;
// The control-module mailbox at `mailbox` of an OS's view: a posted request
// is taken (posted -> taken), copied once into a hypervisor buffer, checked
// (an OS-control or a system-wide code, a size within the block), carried
// out as a request of the OS whose key is callerKey and answered (taken ->
// answered).
u32 svcMailboxServe(const GuestMemory* view, u64 mailbox, u8 callerKey);
// Serves the mailbox of every privileged OS that has one, then starts the
// system action once when one of them asked for it. Runs in the core's
// runner between guest runs, never in an interrupt handler.
void svcMailboxScan();
