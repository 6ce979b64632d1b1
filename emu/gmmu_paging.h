// Guest paging contexts.
//
// A guest that runs in hardware without the unrestricted-guest feature
// still needs paging on while it believes paging is off: its context keeps
// the guest's CR0, CR3 and CR4 apart from the effective values the virtual
// CPU loads (the OS's identity directory and two-level 4 MB paging while
// the guest's CR0.PG is clear).
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/types.h"
#include "memory/guest_memory.h"

struct GmmuPagingState {
    u32 cr0;
    u32 cr0Requested;
    u64 guestCr3;
    u64 effCr3;
    u32 guestCr4;
    u32 effCr4;
    u8 longMode;
    u32 identityDir;  // physical address of the OS's identity page directory
    const GuestMemory* memory;
};

class GmmuPagingCtx : public KitObject {
public:
    ~GmmuPagingCtx() override = default;
    // Virtual operations in this order after the destructors; false refuses
    // the write and the holder builds a new context.
    virtual bool writeCr0(u32 value, bool longMode) = 0;
    virtual bool writeCr3(u64 value) = 0;
    virtual bool writeCr4(u32 value) = 0;

    GmmuPagingState state = {};
};

class GmmuGuestPagingCtx : public GmmuPagingCtx {
public:
    explicit GmmuGuestPagingCtx(const GmmuPagingState& from);
    ~GmmuGuestPagingCtx() override = default;
    bool writeCr0(u32 value, bool longMode) override;
    bool writeCr3(u64 value) override;
    bool writeCr4(u32 value) override;
};

struct GmmuPagingHolder {
    u32 cpuIndex;
    GmmuPagingCtx* ctx;
};

// CR0 = PE, everything else 0, and the first context built from that. 0, or
// error 2 when no context can be allocated.
u32 gmmuPagingCtxInit(GmmuPagingHolder* holder, const GuestMemory* memory, u32 identityDir, u32 cpuIndex);
void gmmuPagingCtxDestroy(GmmuPagingHolder* holder);
// Pass the write on (re-creating a context that refuses it) and return the
// effective CR3; 0 with error 2 set when no new context could be had.
u64 gmmuPagingCtxWriteCr0(GmmuPagingHolder* holder, u32 value, bool longMode);
u64 gmmuPagingCtxWriteCr3(GmmuPagingHolder* holder, u64 value);
u64 gmmuPagingCtxWriteCr4(GmmuPagingHolder* holder, u32 value);
const GmmuPagingState& gmmuPagingCtxState(const GmmuPagingHolder* holder);
