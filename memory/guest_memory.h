// Guest-physical memory of one operating system. Every read, write, fill or
// mapping the hypervisor makes on a guest's behalf goes through here: a
// guest address is translated through the OS's own ranges (a node of the
// list whose type is one of the OS's codes, at its guest address or else at
// its base) and the windows its owner added; each page must lie in one of
// them. Anything else (device ranges, another OS's pages, the gaps, the top
// of the 64-bit space) is refused before the first byte moves, and nothing
// ever falls back to the host address.
#pragma once

#include "kernel/types.h"
#include "memory/memmap.h"

// A window the owner gives the OS besides its RAM ranges: a shared-memory
// partition, a firmware-table area, the registry copy; a read-only one (a
// firmware ROM the OS may read and run) takes no write.
struct GuestWindow {
    u64 guestBase;
    u64 hostBase;
    u64 size;
    u8 readOnly = 0;
};

constexpr u32 kGmMaxOwnerTypes = 2;
constexpr u32 kGmMaxWindows = 8;

// The view of one OS. The range list stays the caller's; the view only
// reads it.
struct GuestMemory {
    const MemRange* ranges;
    u32 ownerTypes[kGmMaxOwnerTypes];  // node types that are the OS's memory
    u32 ownerTypeCount;
    GuestWindow windows[kGmMaxWindows];
    u32 windowCount;
};

// An open hypervisor mapping of one guest range.
struct GuestMapping {
    u32 window;  // hypervisor address of the first byte; 0 when closed
    u32 size;
    u32 cpuId;
};

// The write generation of all guest memory: every write, fill, locked
// exchange and mapping through this layer, and every change of a view,
// moves it on once it is done. Copies of guest bytes (the emulator's code
// page) stay good only while it keeps the value they were made at. Read
// inline: the emulator looks at it on every jump it takes.
extern u32 gGmGeneration;  // moved on by this layer alone
inline u32 gmGeneration() { return __atomic_load_n(&gGmGeneration, __ATOMIC_SEQ_CST); }

// The layout generation of all views: every change of a view (its types,
// windows, the range list it reads) moves it on. A window kept open onto a
// guest page (GuestPageWindow) serves only while it keeps the value the
// window was opened at.
extern u32 gGmLayout;  // moved on by this layer alone
inline u32 gmLayout() { return __atomic_load_n(&gGmLayout, __ATOMIC_SEQ_CST); }
// An owner that edits a range list a view reads calls this once done.
void gmLayoutChanged();

// A refused access records this code.
constexpr u32 kErrGuestAddress = kErrMemInvalid;

// An empty view over ranges; the owner adds its types and windows.
void gmInit(GuestMemory* gm, const MemRange* ranges);
// 0, or error 21 when the table of types is full.
u32 gmAddOwnerType(GuestMemory* gm, u32 type);
// 0, or error 21 for a full table, an empty or wrapping window.
u32 gmAddWindow(GuestMemory* gm, u64 guestBase, u64 hostBase, u64 size, bool readOnly = false);
// No byte of [guest, guest + size) lies in a read-only window: writes,
// fills, locked exchanges and mappings are refused there.
bool gmWritable(const GuestMemory* gm, u64 guest, u64 size);

// The host address of guest address `guest` and the bytes from there on that
// stay host-contiguous in the same range or window; false when the page
// belongs to none.
bool gmTranslate(const GuestMemory* gm, u64 guest, u64* host, u64* run);
// Every byte of [guest, guest + size) is the OS's (a size of 0 is).
bool gmContains(const GuestMemory* gm, u64 guest, u64 size);

// 0, or error 21 with nothing moved.
u32 gmRead(const GuestMemory* gm, u64 guest, void* buffer, u32 size);
u32 gmWrite(const GuestMemory* gm, u64 guest, const void* buffer, u32 size);
u32 gmFill(const GuestMemory* gm, u64 guest, u8 value, u32 size);
inline u32 gmZero(const GuestMemory* gm, u64 guest, u32 size) { return gmFill(gm, guest, 0, size); }

// Locked compare-exchange of the guest dword at `guest` (4-byte aligned):
// *seen receives the value found, the exchange took place when it equals
// expected. 0, or error 21 with nothing touched for an unaligned or refused
// address.
u32 gmCmpxchg32(const GuestMemory* gm, u64 guest, u32 expected, u32 desired, u32* seen);
// The same for the guest qword at `guest` (8-byte aligned).
u32 gmCmpxchg64(const GuestMemory* gm, u64 guest, u64 expected, u64 desired, u64* seen);

// A hypervisor window onto [guest, guest + size), which must be one
// host-contiguous run of the OS's memory. 0, error 21 for a refused range,
// or the mapping's error.
u32 gmMap(const GuestMemory* gm, u64 guest, u32 size, u32 cpuId, GuestMapping* mapping);
void gmUnmap(GuestMapping* mapping);

// ---- Kept page windows ----------------------------------------------------------------------

// A hypervisor window kept open onto one guest page of a view, for a user
// that touches the same pages again and again (the emulator during a run).
// Opened only onto a page that is wholly one host-contiguous run of the
// view's memory; it serves an access only inside that page and only while
// the view's layout is the one it was opened at, so a page unmapped or
// remapped since is translated afresh. The user closes it on the CPU that
// opened it.
constexpr u64 kGmPageBytes = 0x1000;
constexpr u32 kGmPageBytes32 = 0x1000;
static_assert(kGmPageBytes == 1ull << 12, "page size");
struct GuestPageWindow {
    const GuestMemory* gm;  // null when closed
    u64 page;               // guest address of the page's first byte
    u64 host;               // its host address: two windows onto one frame share it
    u32 window;             // hypervisor address of the page's first byte
    u32 cpuId;
    u32 layout;   // gmLayout() when opened
    u8 readOnly;  // the page lies in a read-only window: writes are refused
    // The page's first byte where the hypervisor reaches it directly; null:
    // through the physical copies.
    volatile u8* direct;
};

// Opens w onto the page that holds `guest` (closing what w held); false
// leaves w closed: the page is not wholly one run of the OS's memory, or no
// window was to be had (the mapping's error is recorded). A page outside the
// view records nothing: the caller goes the checked way of gmRead and
// gmWrite instead.
bool gmPageOpen(const GuestMemory* gm, u64 guest, u32 cpuId, GuestPageWindow* w);
void gmPageClose(GuestPageWindow* w);
// [guest, guest + size) lies in the page w holds open for view gm, and the
// layout is still the one it was opened at.
inline bool gmPageHolds(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, u32 size) {
    if (w->gm == nullptr || w->gm != gm) return false;
    // Below the page the difference wraps to a value far above it; within
    // it the rest is 32-bit arithmetic.
    const u64 offset = guest - w->page;
    return (offset >> 12) == 0 && size <= kGmPageBytes32 - static_cast<u32>(offset) && w->layout == gmLayout();
}
// Moves through w: 0, or error 21 with nothing moved when w does not hold
// the range (gmPageHolds). A write moves the write generation on.
u32 gmPageReadCopy(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, void* buffer, u32 size);
u32 gmPageWriteCopy(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, const void* buffer, u32 size);
// The operand sizes (1, 2 and 4 bytes) through the direct pointer inline,
// one access each: false, with nothing moved, when w does not hold the
// range or has no direct pointer. The emulator's memory operands take this
// way.
inline bool gmPageReadDirect(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, void* buffer, u32 size) {
    if (w->direct == nullptr || (size != 1 && size != 2 && size != 4) || !gmPageHolds(w, gm, guest, size)) return false;
    volatile u8* at = w->direct + static_cast<u32>(guest - w->page);
    if (size == 1) {
        *static_cast<u8*>(buffer) = *at;
    } else if (size == 2) {
        const u16 v = *reinterpret_cast<volatile u16*>(at);
        __builtin_memcpy(buffer, &v, sizeof v);
    } else {
        const u32 v = *reinterpret_cast<volatile u32*>(at);
        __builtin_memcpy(buffer, &v, sizeof v);
    }
    return true;
}
inline bool gmPageWriteDirect(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, const void* buffer,
                              u32 size) {
    if (w->direct == nullptr || (size != 1 && size != 2 && size != 4) || w->readOnly != 0 ||
        !gmPageHolds(w, gm, guest, size))
        return false;
    volatile u8* at = w->direct + static_cast<u32>(guest - w->page);
    if (size == 1) {
        *at = *static_cast<const u8*>(buffer);
    } else if (size == 2) {
        u16 v = 0;
        __builtin_memcpy(&v, buffer, sizeof v);
        *reinterpret_cast<volatile u16*>(at) = v;
    } else {
        u32 v = 0;
        __builtin_memcpy(&v, buffer, sizeof v);
        *reinterpret_cast<volatile u32*>(at) = v;
    }
    // After the bytes moved, as every write of this layer.
    __atomic_add_fetch(&gGmGeneration, 1u, __ATOMIC_SEQ_CST);
    return true;
}
inline u32 gmPageRead(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, void* buffer, u32 size) {
    return gmPageReadDirect(w, gm, guest, buffer, size) ? 0 : gmPageReadCopy(w, gm, guest, buffer, size);
}
inline u32 gmPageWrite(const GuestPageWindow* w, const GuestMemory* gm, u64 guest, const void* buffer, u32 size) {
    return gmPageWriteDirect(w, gm, guest, buffer, size) ? 0 : gmPageWriteCopy(w, gm, guest, buffer, size);
}
