// Guest paging contexts and the user-mode directory.
//
// A guest that runs in hardware without the unrestricted-guest feature
// still needs paging on while it believes paging is off: its context keeps
// the guest's CR0, CR3 and CR4 apart from the effective values the virtual
// CPU loads (the OS's identity directory and two-level 4 MB paging while
// the guest's CR0.PG is clear).
//
// The user-mode directory is a copy of the hypervisor's own two-level
// tables in pages of the VM's pool, with U/S set in its directory entries;
// it hands tables of re-creatable mappings (owner tag 7) back when the pool
// runs dry.
#pragma once

#include "emu/gmmu_walker.h"
#include "kernel/kit/delegate.h"
#include "kernel/kit/kit_object.h"
#include "kernel/kit/page_pool.h"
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
    virtual bool invalidate() = 0;
    // The host address of a guest address under the context's paging.
    virtual bool translate(u64, u64*) { return true; }
    virtual bool translateWith(u64, const GmmuPagingState&, u64*) { return false; }
    virtual bool reserved() { return false; }

    GmmuPagingState state = {};
};

class GmmuGuestPagingCtx : public GmmuPagingCtx {
public:
    explicit GmmuGuestPagingCtx(const GmmuPagingState& from);
    ~GmmuGuestPagingCtx() override = default;
    bool writeCr0(u32 value, bool longMode) override;
    bool writeCr3(u64 value) override;
    bool writeCr4(u32 value) override;
    bool invalidate() override;
    bool translate(u64 address, u64* host) override;
    bool translateWith(u64 address, const GmmuPagingState& registers, u64* host) override;

    // Decremented by invalidate; the owner reads it.
    u32 invalidations = 0;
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

// ---- User-mode directory -----------------------------------------------------------------

// Owner tags of the hypervisor's own tables: 7 marks re-creatable mappings,
// 4 what the builders of those tables keep to themselves.
constexpr u32 kGmmuTagRecreatable = 7;
constexpr u32 kGmmuTagPrivate = 4;

class GmmuUserDir : public KitObject {
public:
    ~GmmuUserDir() override;

    // Called on the pool's refill: drops re-creatable mappings.
    void onPoolEmpty(PagePool* pool);
    // The owner's region-change notice: tables and entries tagged 7 go, then
    // the listeners hear of it.
    void onRegionChange();

    PagePool* pool = nullptr;
    GmmuWalker walker = {};
    // Told after each clean-up, on their registering CPU.
    DelegateListOf<GmmuUserDir*> listeners;
};

// The copy of the hypervisor's two-level tables at the host's CR3 (nothing
// is copied under host PAE paging: a new empty structure instead), and its
// refill delegate on the pool. 0 or an error.
u32 gmmuUserDirInit(GmmuUserDir* dir, PagePool* pool);
// The structure back to the pool and the delegate removed.
void gmmuUserDirDestroy(GmmuUserDir* dir);
