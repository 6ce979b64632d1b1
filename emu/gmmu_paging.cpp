// Guest paging contexts.
#include "emu/gmmu_paging.h"

#include "emu/gmmu_walker.h"
#include "kernel/error.h"

namespace {

constexpr u32 kLocContext = 0x0A655001;

constexpr u32 kCr0Pe = 1;
constexpr u32 kCr0Pg = 1u << 31;
// Keeps bits 12 to 31, the page frame of a 32-bit address: 0x12345678 becomes 0x12345000.
constexpr u64 kFrame = 0xFFFFF000ull;

bool paged(const GmmuPagingState& s) { return (s.cr0 & kCr0Pg) != 0; }

GmmuPagingCtx* newContext(const GmmuPagingState& from) { return new GmmuGuestPagingCtx(from); }

// A context that refused: a new one from a copy of its state.
bool replace(GmmuPagingHolder* holder) {
    // The replacement is built before the old context goes, so when allocation fails the holder
    // still has a usable context and its state.
    GmmuPagingCtx* next = newContext(holder->ctx->state);
    if (next == nullptr) {
        errSet(kErrNotEnoughMemory, kLocContext, holder->cpuIndex);
        return false;
    }
    delete holder->ctx;
    holder->ctx = next;
    return true;
}

}  // namespace

// ---- Contexts ----------------------------------------------------------------------------

GmmuGuestPagingCtx::GmmuGuestPagingCtx(const GmmuPagingState& from) {
    state = from;
    // The eff fields hold what translation uses, the guest fields what the guest wrote. Without
    // paging the identity directory stands in for the guest's CR3.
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
        // Reached only when PG goes from 1 to 0; a write that leaves it clear keeps the effective
        // values.
        state.longMode = 0;
        state.effCr3 = state.identityDir & kFrame;
        // PAE is masked out and PSE forced on for the identity directory: a guest CR4 of 0x20
        // takes effect as 0x10.
        state.effCr4 = (state.guestCr4 & ~kCr4Pae) | kCr4Pse;
    }
    // Stored last because paged(state) above has to see the old PG bit.
    state.cr0 = value;
    return true;
}

bool GmmuGuestPagingCtx::writeCr3(u64 value) {
    state.guestCr3 = value;
    // With paging off the value is only remembered; writeCr0 puts it into effect once PG is set.
    if (paged(state)) state.effCr3 = value;
    return true;
}

bool GmmuGuestPagingCtx::writeCr4(u32 value) {
    state.effCr4 = paged(state) ? value : (value & ~kCr4Pae) | kCr4Pse;
    if ((value & kCr4Pae) == 0) state.longMode = 0;
    state.guestCr4 = value;
    return true;
}

// The state starts in protected mode without paging, so the first effective CR3 is the identity
// directory. Only the pointer to memory is kept, so it must outlive the context.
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

// A context that refuses is replaced by one built from its state and the write is tried again. The
// result is the effective CR3, or 0 when no replacement could be allocated.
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
