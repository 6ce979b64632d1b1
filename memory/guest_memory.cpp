// Guest-physical memory of one operating system: translation through the
// OS's ranges and windows, then moves through short-lived hypervisor
// windows. The whole range is checked before anything is mapped, so a
// refused access leaves memory as it was.
#include "memory/guest_memory.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "memory/paging.h"

u32 gGmGeneration = 0;
u32 gGmLayout = 0;

namespace {

constexpr u32 kLocOwnerType = 0x0207B001;
constexpr u32 kLocWindow = 0x0207B002;
constexpr u32 kLocRefused = 0x0207B003;
constexpr u32 kLocMapRefused = 0x0207B004;
constexpr u32 kLocMapWindow = 0x0207B005;
constexpr u32 kLocMoveWindow = 0x0207B006;
constexpr u32 kLocLockedRefused = 0x0207B007;
constexpr u32 kLocLockedWindow = 0x0207B008;
constexpr u32 kLocLocked64Refused = 0x0207B009;
constexpr u32 kLocLocked64Window = 0x0207B00A;
constexpr u32 kLocPageRefused = 0x0207B00B;

// Moves go through windows of at most this size.
constexpr u64 kMoveChunk = 0x100000;

u32 lo(u64 v) { return static_cast<u32>(v); }
u32 hi(u64 v) { return static_cast<u32>(v >> 32); }

// After the bytes moved, so that a copy made at the new value already
// holds them.
void advance() { __atomic_add_fetch(&gGmGeneration, 1u, __ATOMIC_SEQ_CST); }
// A view changed: kept page windows translate afresh, copies read afresh.
void relayout() {
    __atomic_add_fetch(&gGmLayout, 1u, __ATOMIC_SEQ_CST);
    advance();
}

bool isOwnerType(const GuestMemory* gm, u32 type) {
    for (u32 i = 0; i < gm->ownerTypeCount; ++i)
        if (gm->ownerTypes[i] == type) return true;
    return false;
}

// guest inside [base, base + size): the host address and what is left of
// the span from there.
bool inSpan(u64 guest, u64 base, u64 size, u64 hostBase, u64* host, u64* run) {
    if (guest < base || guest - base >= size) return false;
    const u64 offset = guest - base;
    *host = hostBase + offset;
    *run = size - offset;
    return true;
}

// The last byte of [guest, guest + size) lies at or below 2^64 - 1: the range
// does not wrap (an empty one never does).
bool noWrap(u64 guest, u64 size) { return size == 0 || size - 1 <= ~0ull - guest; }

u32 refuse(u32 location, u64 guest, u64 size) {
    return errSet(kErrGuestAddress, location, hi(guest), lo(guest), hi(size), lo(size));
}

enum class Move { Read, Write, Fill };

// One host-contiguous piece through a window of its own.
u32 movePiece(Move how, u64 host, u8* bytes, u8 value, u32 length) {
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(host, length, cpu);
    if (window == 0) return errSet(kErrGuestAddress, kLocMoveWindow, hi(host), lo(host), length);
    if (how == Move::Read) hwPhysRead(window, bytes, length);
    if (how == Move::Write) hwPhysWrite(window, bytes, length);
    if (how == Move::Fill) hwPhysFill(window, value, length);
    memUnmap(window, length, cpu);
    return 0;
}

u32 move(const GuestMemory* gm, Move how, u64 guest, u8* bytes, u8 value, u32 size) {
    if (!gmContains(gm, guest, size)) return refuse(kLocRefused, guest, size);
    if (how != Move::Read && !gmWritable(gm, guest, size)) return refuse(kLocRefused, guest, size);
    u64 at = guest;
    u32 done = 0;
    while (done < size) {
        u64 host = 0;
        u64 run = 0;
        if (!gmTranslate(gm, at, &host, &run)) return refuse(kLocRefused, at, size - done);
        // A piece never crosses the range's end nor a chunk of pages.
        const u64 toChunk = kMoveChunk - (at & (kMoveChunk - 1));
        u64 piece = size - done;
        if (piece > run) piece = run;
        if (piece > toChunk) piece = toChunk;
        const u32 length = static_cast<u32>(piece);
        const u32 error = movePiece(how, host, bytes != nullptr ? bytes + done : nullptr, value, length);
        if (error != 0) return error;
        done += length;
        at += length;
    }
    return 0;
}

}  // namespace

void gmInit(GuestMemory* gm, const MemRange* ranges) {
    *gm = GuestMemory{};
    gm->ranges = ranges;
    relayout();
}

u32 gmAddOwnerType(GuestMemory* gm, u32 type) {
    if (gm->ownerTypeCount >= kGmMaxOwnerTypes) return errSet(kErrGuestAddress, kLocOwnerType, type);
    gm->ownerTypes[gm->ownerTypeCount++] = type;
    relayout();
    return 0;
}

u32 gmAddWindow(GuestMemory* gm, u64 guestBase, u64 hostBase, u64 size, bool readOnly) {
    if (gm->windowCount >= kGmMaxWindows || size == 0 || !noWrap(guestBase, size) || !noWrap(hostBase, size))
        return errSet(kErrGuestAddress, kLocWindow, hi(guestBase), lo(guestBase), hi(size), lo(size));
    gm->windows[gm->windowCount++] = {guestBase, hostBase, size, static_cast<u8>(readOnly ? 1 : 0)};
    relayout();
    return 0;
}

void gmLayoutChanged() { relayout(); }

bool gmWritable(const GuestMemory* gm, u64 guest, u64 size) {
    if (size == 0) return true;
    for (u32 i = 0; i < gm->windowCount; ++i) {
        const GuestWindow& w = gm->windows[i];
        // Windows come first in the translation: one that overlaps decides.
        if (w.readOnly != 0 && guest < w.guestBase + w.size && w.guestBase < guest + size) return false;
    }
    return true;
}

bool gmTranslate(const GuestMemory* gm, u64 guest, u64* host, u64* run) {
    for (u32 i = 0; i < gm->windowCount; ++i) {
        const GuestWindow& w = gm->windows[i];
        if (inSpan(guest, w.guestBase, w.size, w.hostBase, host, run)) return true;
    }
    for (const MemRange* n = gm->ranges; n != nullptr; n = n->next) {
        if (!isOwnerType(gm, n->type) || n->size == 0) continue;
        const u64 base = n->guestAddress != kMemNoGuestAddress ? n->guestAddress : n->base;
        if (inSpan(guest, base, n->size, n->base, host, run)) return true;
    }
    return false;
}

bool gmContains(const GuestMemory* gm, u64 guest, u64 size) {
    if (!noWrap(guest, size)) return false;
    u64 at = guest;
    for (u64 left = size; left != 0;) {
        u64 host = 0;
        u64 run = 0;
        if (!gmTranslate(gm, at, &host, &run)) return false;
        if (run >= left) return true;
        // The range does not wrap, so neither does the step.
        left -= run;
        at += run;
    }
    return true;
}

u32 gmRead(const GuestMemory* gm, u64 guest, void* buffer, u32 size) {
    return move(gm, Move::Read, guest, static_cast<u8*>(buffer), 0, size);
}

u32 gmWrite(const GuestMemory* gm, u64 guest, const void* buffer, u32 size) {
    // The write only reads the buffer.
    const u32 error = move(gm, Move::Write, guest, const_cast<u8*>(static_cast<const u8*>(buffer)), 0, size);
    advance();
    return error;
}

u32 gmFill(const GuestMemory* gm, u64 guest, u8 value, u32 size) {
    const u32 error = move(gm, Move::Fill, guest, nullptr, value, size);
    advance();
    return error;
}

u32 gmCmpxchg32(const GuestMemory* gm, u64 guest, u32 expected, u32 desired, u32* seen) {
    u64 host = 0;
    u64 run = 0;
    if ((guest & 3) != 0 || !gmTranslate(gm, guest, &host, &run) || run < sizeof(u32) ||
        !gmWritable(gm, guest, sizeof(u32)))
        return refuse(kLocLockedRefused, guest, sizeof(u32));
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(host, sizeof(u32), cpu);
    if (window == 0) return errSet(kErrGuestAddress, kLocLockedWindow, hi(host), lo(host), sizeof(u32));
    *seen = hwPhysCmpxchg32(window, expected, desired);
    memUnmap(window, sizeof(u32), cpu);
    advance();
    return 0;
}

u32 gmCmpxchg64(const GuestMemory* gm, u64 guest, u64 expected, u64 desired, u64* seen) {
    u64 host = 0;
    u64 run = 0;
    if ((guest & 7) != 0 || !gmTranslate(gm, guest, &host, &run) || run < sizeof(u64) ||
        !gmWritable(gm, guest, sizeof(u64)))
        return refuse(kLocLocked64Refused, guest, sizeof(u64));
    const u32 cpu = cpuGetApicId();
    const u32 window = memMapPhys(host, sizeof(u64), cpu);
    if (window == 0) return errSet(kErrGuestAddress, kLocLocked64Window, hi(host), lo(host), sizeof(u64));
    *seen = hwPhysCmpxchg64(window, expected, desired);
    memUnmap(window, sizeof(u64), cpu);
    advance();
    return 0;
}

u32 gmMap(const GuestMemory* gm, u64 guest, u32 size, u32 cpuId, GuestMapping* mapping) {
    *mapping = GuestMapping{};
    u64 host = 0;
    u64 run = 0;
    const u64 length = size != 0 ? size : 1;
    if (!gmTranslate(gm, guest, &host, &run) || run < length || !gmWritable(gm, guest, length))
        return refuse(kLocMapRefused, guest, size);
    const u32 window = memMapPhys(host, size, cpuId);
    if (window == 0) return errSet(kErrGuestAddress, kLocMapWindow, hi(host), lo(host), size);
    *mapping = {window, size, cpuId};
    return 0;
}

void gmUnmap(GuestMapping* mapping) {
    if (mapping->window == 0) return;
    memUnmap(mapping->window, mapping->size, mapping->cpuId);
    *mapping = GuestMapping{};
    // Whatever was written through the window is in place now.
    advance();
}

bool gmPageOpen(const GuestMemory* gm, u64 guest, u32 cpuId, GuestPageWindow* w) {
    gmPageClose(w);
    // Taken before the translation: a change of the layout meanwhile
    // leaves a window that no longer holds.
    const u32 layout = gmLayout();
    const u64 page = guest & ~(kGmPageBytes - 1);
    u64 host = 0;
    u64 run = 0;
    if (!gmTranslate(gm, page, &host, &run) || run < kGmPageBytes) return false;
    const u32 window = memMapPhys(host, static_cast<u32>(kGmPageBytes), cpuId);
    if (window == 0) return false;
    *w = {gm,
          page,
          host,
          window,
          cpuId,
          layout,
          static_cast<u8>(gmWritable(gm, page, kGmPageBytes) ? 0 : 1),
          hwPhysDirect(window, static_cast<u32>(kGmPageBytes))};
    return true;
}

void gmPageClose(GuestPageWindow* w) {
    if (w->gm == nullptr) return;
    memUnmap(w->window, static_cast<u32>(kGmPageBytes), w->cpuId);
    *w = GuestPageWindow{};
}

u32 gmPageReadCopy(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, void* buffer, u32 size) {
    if (!gmPageHolds(w, gm, guest, size)) return refuse(kLocPageRefused, guest, size);
    hwPhysRead(w->window + static_cast<u32>(guest - w->page), buffer, size);
    return 0;
}

u32 gmPageWriteCopy(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, const void* buffer, u32 size) {
    if (!gmPageHolds(w, gm, guest, size) || w->readOnly != 0) return refuse(kLocPageRefused, guest, size);
    hwPhysWrite(w->window + static_cast<u32>(guest - w->page), buffer, size);
    advance();
    return 0;
}
