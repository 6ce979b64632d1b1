// Guest paging contexts and the user-mode directory.
#include "emu/gmmu_paging.h"

#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"

namespace {

constexpr u32 kLocContext = 0x0A655001;

constexpr u32 kCr0Pe = 1;
constexpr u32 kCr0Pg = 1u << 31;
constexpr u64 kFrame = 0xFFFFF000ull;

bool paged(const GmmuPagingState& s) { return (s.cr0 & kCr0Pg) != 0; }

bool hostOf(const GmmuPagingState& s, u64 address, u64* host) {
    u64 physical = address;
    if (paged(s)) {
        GmmuWalker walker;
        gmmuWalkerInit(&walker, s.effCr3, s.effCr4, s.longMode != 0);
        GmmuGuestTables tables(s.memory);
        EmuAccess access{};
        access.linear = address;
        access.length = 1;
        if (gmmuWalk(&walker, &tables, &access, false) != kGmmuOk) return false;
        physical = access.physical;
    }
    u64 run = 0;
    return gmTranslate(s.memory, physical, host, &run);
}

GmmuPagingCtx* newContext(const GmmuPagingState& from) { return new GmmuGuestPagingCtx(from); }

// A context that refused: a new one from a copy of its state.
bool replace(GmmuPagingHolder* holder) {
    GmmuPagingCtx* next = newContext(holder->ctx->state);
    if (next == nullptr) {
        errSet(kErrNotEnoughMemory, kLocContext, holder->cpuIndex);
        return false;
    }
    delete holder->ctx;
    holder->ctx = next;
    return true;
}

u32* pageOf(u64 physical) { return reinterpret_cast<u32*>(static_cast<uintptr_t>(physical)); }
u32 tagOf(u32 entry) { return (entry >> kPteTagShift) & 7; }

}  // namespace

// ---- Contexts ----------------------------------------------------------------------------

GmmuGuestPagingCtx::GmmuGuestPagingCtx(const GmmuPagingState& from) {
    state = from;
    state.effCr3 = from.identityDir & kFrame;
    state.effCr4 = kCr4Pse;
    if (paged(from)) {
        state.effCr3 = from.guestCr3;
        state.effCr4 = from.guestCr4;
    }
}

bool GmmuGuestPagingCtx::writeCr0(u32 value, bool longMode) {
    state.cr0Requested = value;
    if ((value & kCr0Pg) != 0) {
        if ((state.guestCr4 & kCr4Pae) != 0) state.longMode = longMode ? 1 : 0;
        state.effCr3 = state.guestCr3;
        state.effCr4 = state.guestCr4;
    } else if (paged(state)) {
        state.longMode = 0;
        state.effCr3 = state.identityDir & kFrame;
        state.effCr4 = (state.guestCr4 & ~kCr4Pae) | kCr4Pse;
    }
    state.cr0 = value;
    return true;
}

bool GmmuGuestPagingCtx::writeCr3(u64 value) {
    state.guestCr3 = value;
    if (paged(state)) state.effCr3 = value;
    return true;
}

bool GmmuGuestPagingCtx::writeCr4(u32 value) {
    state.effCr4 = paged(state) ? value : (value & ~kCr4Pae) | kCr4Pse;
    if ((value & kCr4Pae) == 0) state.longMode = 0;
    state.guestCr4 = value;
    return true;
}

bool GmmuGuestPagingCtx::invalidate() {
    --invalidations;
    return true;
}

bool GmmuGuestPagingCtx::translate(u64 address, u64* host) { return hostOf(state, address, host); }

bool GmmuGuestPagingCtx::translateWith(u64 address, const GmmuPagingState& registers, u64* host) {
    state.cr0 = registers.cr0;
    state.effCr3 = registers.effCr3;
    state.effCr4 = registers.effCr4;
    state.longMode = registers.longMode;
    return hostOf(state, address, host);
}

u32 gmmuPagingCtxInit(GmmuPagingHolder* holder, const GuestMemory* memory, u32 identityDir, u32 cpuIndex) {
    GmmuPagingState s{};
    s.cr0 = kCr0Pe;
    s.cr0Requested = kCr0Pe;
    s.identityDir = identityDir;
    s.memory = memory;
    holder->cpuIndex = cpuIndex;
    holder->ctx = newContext(s);
    if (holder->ctx == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, cpuIndex);
    return 0;
}

void gmmuPagingCtxDestroy(GmmuPagingHolder* holder) {
    delete holder->ctx;
    holder->ctx = nullptr;
}

u64 gmmuPagingCtxWriteCr0(GmmuPagingHolder* holder, u32 value, bool longMode) {
    while (!holder->ctx->writeCr0(value, longMode))
        if (!replace(holder)) return 0;
    return holder->ctx->state.effCr3;
}

u64 gmmuPagingCtxWriteCr3(GmmuPagingHolder* holder, u64 value) {
    while (!holder->ctx->writeCr3(value))
        if (!replace(holder)) return 0;
    return holder->ctx->state.effCr3;
}

u64 gmmuPagingCtxWriteCr4(GmmuPagingHolder* holder, u32 value) {
    while (!holder->ctx->writeCr4(value))
        if (!replace(holder)) return 0;
    return holder->ctx->state.effCr3;
}

const GmmuPagingState& gmmuPagingCtxState(const GmmuPagingHolder* holder) { return holder->ctx->state; }

// ---- User-mode directory -----------------------------------------------------------------

GmmuUserDir::~GmmuUserDir() { gmmuUserDirDestroy(this); }

void GmmuUserDir::onPoolEmpty(PagePool* from) { gmmuRemoveTagged(&walker, kGmmuTagRecreatable, from); }

void GmmuUserDir::onRegionChange() {
    u32* root = pageOf(walker.root & kFrame);
    for (u32 j = 0; root != nullptr && j < 1024; ++j) {
        const u32 pde = root[j];
        if ((pde & kPtePresent) == 0) continue;
        if (tagOf(pde) == kGmmuTagRecreatable) {
            if ((pde & kPteLarge) == 0) pagePoolFree(pool, pageOf(pde & kFrame));
            root[j] = 0;
            continue;
        }
        if ((pde & kPteLarge) != 0) continue;
        u32* table = pageOf(pde & kFrame);
        for (u32 k = 0; k < 1024; ++k)
            if (tagOf(table[k]) == kGmmuTagRecreatable) table[k] = 0;
    }
    listeners.fire(this);
}

u32 gmmuUserDirInit(GmmuUserDir* dir, PagePool* pool) {
    dir->pool = pool;
    const u32 cr4 = hwReadCr4();
    if ((cr4 & kCr4Pae) != 0) {
        gmmuCreateRoot(&dir->walker, pool, kCr4Pae, false);
        memset(pageOf(dir->walker.root), 0, kPoolPageSize);
    } else {
        gmmuCreateRoot(&dir->walker, pool, cr4 & kCr4Pse, false);
        u32* root = pageOf(dir->walker.root);
        const u64 source = hwReadCr3() & ~0x1Full & kFrame;
        for (u32 j = 0; j < 1024; ++j) {
            const u32 pde = hwPhysRead32(source + j * 4);
            if ((pde & kPtePresent) == 0 || tagOf(pde) == kGmmuTagRecreatable || tagOf(pde) == kGmmuTagPrivate)
                continue;
            if ((pde & kPteLarge) != 0 && (cr4 & kCr4Pse) != 0) {
                root[j] = pde;
                continue;
            }
            void* page = poolTakeOrRefill(pool);
            u32* table = static_cast<u32*>(page);
            memset(table, 0, kPoolPageSize);
            for (u32 k = 0; k < 1024; ++k) {
                const u32 pte = hwPhysRead32((pde & kFrame) + k * 4);
                if ((pte & kPtePresent) == 0 || tagOf(pte) == kGmmuTagRecreatable || tagOf(pte) == kGmmuTagPrivate)
                    continue;
                table[k] = pte;
            }
            root[j] = static_cast<u32>(reinterpret_cast<uintptr_t>(page)) | (pde & 0xFFF) | static_cast<u32>(kPteUser);
        }
    }
    if (dlgRegister(pool, dir, &GmmuUserDir::onPoolEmpty) == nullptr)
        return errSet(kErrNotEnoughMemory, kLocContext, 0);
    return 0;
}

void gmmuUserDirDestroy(GmmuUserDir* dir) {
    if (dir->pool == nullptr) return;
    dir->pool->unsubscribe(dir);
    gmmuDestroyTables(&dir->walker, dir->pool);
    dir->pool = nullptr;
}
