// The emulator's guest memory accesses through the guest's paging and the
// OS's checked memory.
#include "emu/guest_access.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"

namespace {

constexpr u32 kLocRefused = 0x0A653001;
constexpr u32 kLocTooLong = 0x0A653002;
constexpr u32 kLocReserved = 0x0A653003;
constexpr u32 kLocFetchRefused = 0x0A653004;
constexpr u32 kLocLocked = 0x0A653005;
constexpr u32 kLocFetchLimit = 0x0A653006;
constexpr u32 kVectorGp = 13;
// Attempts of a locked update before the OS is stopped.
constexpr u32 kLockedTries = 1000;

constexpr u64 kCr0Pg = 1ull << 31;
constexpr u64 kCr0Wp = 1ull << 16;
constexpr u64 kPage = 0x1000;

u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo(u64 v) { return static_cast<u32>(v); }

bool userMode(const EmuCpu* cpu) { return cpu->cs.dpl == 3; }

// One page-sized part of an access.
struct Piece {
    EmuAccess access;
    u32 offset;                     // into the caller's buffer
    const GuestPageWindow* window;  // the run's window onto its page, if any
    u8 device;                      // outside the OS's memory: for the VM's memory handlers
};

// A miss of the run's windows: the page's window is opened in place of
// the oldest; null for a page that is not wholly the OS's.
const GuestPageWindow* runWindowMiss(EmuCpu* cpu, u64 physical, u32 length) {
    EmuDataWindows& d = cpu->dataWindows;
    // The frame's compare first: two pages in turn (a stack beside the
    // data) then cost one full check each.
    const u64 frame = physical & ~(kGmPageBytes - 1);
    for (u32 i = 0; i < kEmuDataWindows; ++i) {
        if (d.slot[i].page != frame || !gmPageHolds(&d.slot[i], cpu->memory, physical, length)) continue;
        if (i != d.last) d.prev = d.last;
        d.last = i;
        return &d.slot[i];
    }
    // A page that is not wholly the OS's (device registers) takes no slot:
    // the windows that serve stay open.
    GuestPageWindow fresh{};
    if (!gmPageOpen(cpu->memory, physical, cpuGetApicId(), &fresh)) return nullptr;
    GuestPageWindow& w = d.slot[d.next];
    gmPageClose(&w);
    w = fresh;
    if (d.next != d.last) d.prev = d.last;
    d.last = d.next;
    d.next = (d.next + 1) % kEmuDataWindows;
    return gmPageHolds(&w, cpu->memory, physical, length) ? &w : nullptr;
}

// The run's window onto the guest-physical page of [physical, physical +
// length), opened on a miss in place of the oldest; null outside a run and
// for a page that is not wholly the OS's (the checked copy serves then).
// The last one that served is looked at inline: operands tend to stay in a
// page.
inline const GuestPageWindow* runWindow(EmuCpu* cpu, u64 physical, u32 length) {
    if (cpu->codePage.armed == 0) return nullptr;
    const EmuDataWindows& d = cpu->dataWindows;
    if (gmPageHolds(&d.slot[d.last], cpu->memory, physical, length)) return &d.slot[d.last];
    return runWindowMiss(cpu, physical, length);
}

void closeWindows(EmuCpu* cpu) {
    for (GuestPageWindow& w : cpu->dataWindows.slot) gmPageClose(&w);
    cpu->dataWindows.next = 0;
    cpu->dataWindows.last = 0;
    cpu->dataWindows.prev = 0;
}

// Through the piece's window while it still holds (another CPU may have
// changed the layout since), else the checked copy.
u32 readPiece(EmuCpu* cpu, const Piece& p, void* to) {
    const EmuAccess& a = p.access;
    if (p.window != nullptr && gmPageHolds(p.window, cpu->memory, a.physical, a.length))
        return gmPageRead(p.window, cpu->memory, a.physical, to, a.length);
    return gmRead(cpu->memory, a.physical, to, a.length);
}
u32 writePiece(EmuCpu* cpu, const Piece& p, const void* from) {
    const EmuAccess& a = p.access;
    if (p.window != nullptr && gmPageHolds(p.window, cpu->memory, a.physical, a.length))
        return gmPageWrite(p.window, cpu->memory, a.physical, from, a.length);
    return gmWrite(cpu->memory, a.physical, from, a.length);
}

// What a walk result means for the guest: #PF for what the processor
// reports as a page fault, the stop path for tables outside its memory.
u32 failWalk(EmuCpu* cpu, GmmuWalkResult r, u64 linear, bool write) {
    u32 code = (write ? kPfWrite : 0) | (userMode(cpu) ? kPfUser : 0);
    if (r == kGmmuRefused) return emuStopGuest(cpu, kErrGuestAddress, kLocRefused, hi(linear), lo(linear));
    if (r == kGmmuReserved) code |= kPfPresent | kPfReserved;
    cpu->cr2 = linear;
    emuRaiseException(cpu, kVectorPageFault, code, true);
    return errSet(kErrGuestAddress, kLocReserved, hi(linear), lo(linear), r);
}

u32 protectionFault(EmuCpu* cpu, u64 linear, bool write) {
    cpu->cr2 = linear;
    emuRaiseException(cpu, kVectorPageFault, kPfPresent | (write ? kPfWrite : 0) | (userMode(cpu) ? kPfUser : 0), true);
    return errSet(kErrGuestAddress, kLocReserved, hi(linear), lo(linear));
}

// Splits [linear, linear + length) at page ends and translates every part;
// pieces receives at most two. `supervisor` skips the user check (implicit
// supervisor accesses such as descriptor updates). With `devices` a part
// outside the OS's memory is left to the VM's memory handlers, if any.
u32 translateAll(EmuCpu* cpu, u64 linear, u32 length, bool write, bool supervisor, Piece* pieces, u32* count,
                 bool devices = false) {
    if (length == 0 || length > kEmuMaxAccess) return emuStopGuest(cpu, kErrGuestAddress, kLocTooLong, length);
    *count = 0;
    u32 done = 0;
    while (done < length) {
        Piece& p = pieces[*count];
        p.offset = done;
        p.window = nullptr;
        p.device = 0;
        p.access = EmuAccess{};
        p.access.linear = linear + done;
        p.access.length = length - done;
        if (emuPagingOn(cpu)) {
            const GmmuWalkResult r = emuTranslateLinear(cpu, &p.access);
            if (r != kGmmuOk) return failWalk(cpu, r, p.access.linear, write);
            if (!supervisor && userMode(cpu) && p.access.user == 0) return protectionFault(cpu, p.access.linear, write);
            // User writes to read-only pages always fault; supervisor ones under CR0.WP.
            const bool checkWrite = (userMode(cpu) && !supervisor) || (cpu->cr0 & kCr0Wp) != 0;
            if (write && p.access.writable == 0 && checkWrite) return protectionFault(cpu, p.access.linear, write);
        } else {
            p.access.physical = p.access.linear;
            p.access.pageEnd = p.access.linear | (kPage - 1);
            p.access.present = 1;
        }
        const u64 left = p.access.pageEnd - p.access.physical + 1;
        if (left < p.access.length) {
            p.access.length = static_cast<u32>(left);
            p.access.crossesPage = 1;
        }
        // A window onto the page says the OS owns all of it; without one
        // the range is checked as it stands.
        p.window = runWindow(cpu, p.access.physical, p.access.length);
        const bool owned = p.window != nullptr || gmContains(cpu->memory, p.access.physical, p.access.length);
        if (!owned && devices && cpu->physAccess != nullptr) p.device = 1;
        else if (!owned)
            return emuStopGuest(cpu, kErrGuestAddress, kLocRefused, hi(p.access.physical), lo(p.access.physical),
                                p.access.length);
        done += p.access.length;
        ++*count;
    }
    return 0;
}

// Code bytes may have changed under the cursor.
void dropFetchedBytes(EmuCpu* cpu) {
    EmuFetchCursor& f = cpu->fetch;
    f.bytesAt += f.pos;
    f.insnPos -= f.pos;
    f.pos = 0;
    f.fill = 0;
    f.stop = 0;
    f.fromPage = 0;
}

// n bytes fetched at the cursor, part of an instruction that has used
// some already: the inline fetch may go on to the end or to the length
// bound.
void setFetched(EmuFetchCursor* f, u32 n) {
    f->fill = n;
    const u32 used = f->pos - f->insnPos;
    const u32 room = used >= kEmuMaxInsnBytes ? 0 : kEmuMaxInsnBytes - used;
    f->stop = n - f->pos > room ? f->pos + room : n;
}

void dropCodePage(EmuCpu* cpu) { cpu->codePage.valid = 0; }

bool overlaps(u64 a, u64 aLength, u64 b, u64 bLength) { return a < b + bLength && b < a + aLength; }

// The code page's lines that the host range [host, host + length)
// overlaps (a window's host page need not be aligned as the code page's).
inline u64 linesHit(const EmuCodePage& page, u64 host, u32 length) {
    if (!overlaps(host, length, page.host, kEmuCodePageBytes)) return 0;
    const u32 first = host > page.host ? static_cast<u32>(host - page.host) : 0;
    const u64 end = host + length - page.host;
    const u32 last = static_cast<u32>(end < kEmuCodePageBytes ? end : kEmuCodePageBytes) - 1;
    const u32 lineFirst = first / kEmuCodeLineBytes;
    const u32 lineLast = last / kEmuCodeLineBytes;
    // Bits lineFirst..lineLast; for line 63 the shift's wrap gives the top bits.
    return (2ull << lineLast) - (1ull << lineFirst);
}

// The host address of a piece: a write through one guest address may
// change the bytes another one shows (two windows onto one frame). Without
// a translation the guest address stands for itself.
u64 hostOf(const EmuCpu* cpu, const Piece& p) {
    const u64 physical = p.access.physical;
    if (p.window != nullptr) return p.window->host + (physical - p.window->page);
    u64 host = 0;
    u64 run = 0;
    return gmTranslate(cpu->memory, physical, &host, &run) ? host : physical;
}

// After `writes` writes of this CPU through the checked layer, begun at
// generation `before`: the code page stays when they were the only ones
// since it was current; the lines they overlap are read again when next
// needed. Inline: the flat write's single piece then costs no loop.
//
// The bytes at the cursor go as well when a write may have reached them.
// Both are compared by host address, so a write through another guest
// address of the same frame counts. Under paging the cursor's frame is not
// kept, and writes by others (a memory handler's) may have gone anywhere,
// so then any write drops the bytes.
__attribute__((always_inline)) inline void noteOwnWrites(EmuCpu* cpu, u32 before, u32 writes, const Piece* pieces,
                                                         u32 count) {
    const u32 after = gmGeneration();
    const bool alone = after == before + writes;
    EmuCodePage& page = cpu->codePage;
    if (page.valid != 0 && (page.generation != before || !alone)) page.valid = 0;
    const EmuFetchCursor& f = cpu->fetch;
    bool hit = cpu->mode == kEmuModePaged || !alone;
    for (u32 i = 0; i < count; ++i) {
        const u64 host = hostOf(cpu, pieces[i]);
        if (page.valid != 0) page.lines &= ~linesHit(page, host, pieces[i].access.length);
        hit = hit || overlaps(host, pieces[i].access.length, f.host, f.fill);
    }
    if (page.valid != 0) page.generation = after;
    if (hit) dropFetchedBytes(cpu);
}

// The same for one write of this CPU through a kept window without paging,
// at its host address: the code page's lines are looked at only when the
// write reaches its frame.
__attribute__((always_inline)) inline void noteFlatWrite(EmuCpu* cpu, u32 before, u64 host, u32 length) {
    const u32 after = gmGeneration();
    const bool alone = after == before + 1;
    EmuCodePage& page = cpu->codePage;
    if (page.valid != 0 && (page.generation != before || !alone)) page.valid = 0;
    // The write's last byte, as an unsigned offset from a range's start,
    // lies below the range's length plus the write's other bytes only when
    // the two overlap (an empty cursor may be dropped all the same).
    const u64 last = host + (length - 1);
    if (page.valid != 0) {
        if (last - page.host < kEmuCodePageBytes + (length - 1)) page.lines &= ~linesHit(page, host, length);
        page.generation = after;
    }
    const EmuFetchCursor& f = cpu->fetch;
    if (!alone || last - f.host < f.fill + (length - 1)) dropFetchedBytes(cpu);
}

// The n code bytes at physical (one page) from the run's code page, its
// missing lines read first; false when they are not to be had that way
// (no run, a line the OS does not wholly own, a refused read).
bool fromCodePage(EmuCpu* cpu, u64 physical, u32 n, u8* out) {
    EmuCodePage& page = cpu->codePage;
    if (page.armed == 0) return false;
    const u64 frame = physical & ~(kPage - 1);
    const u32 generation = gmGeneration();
    if (page.valid == 0 || page.physical != frame || page.memory != cpu->memory || page.generation != generation) {
        // Taken before any line is read: a write that lands meanwhile
        // moves the generation on and drops the copy at the next look.
        u64 host = 0;
        u64 run = 0;
        if (!gmTranslate(cpu->memory, frame, &host, &run) || run < kPage) {
            page.valid = 0;
            return false;
        }
        page.host = host;
        page.physical = frame;
        page.memory = cpu->memory;
        page.generation = generation;
        page.lines = 0;
        page.valid = 1;
    }
    const u32 offset = static_cast<u32>(physical - frame);
    for (u32 line = offset / kEmuCodeLineBytes; line <= (offset + n - 1) / kEmuCodeLineBytes; ++line) {
        const u64 bit = 1ull << line;
        if ((page.lines & bit) != 0) continue;
        const u64 at = frame + line * kEmuCodeLineBytes;
        u8* to = page.bytes + line * kEmuCodeLineBytes;
        const GuestPageWindow* w = runWindow(cpu, at, kEmuCodeLineBytes);
        if (w != nullptr ? gmPageRead(w, cpu->memory, at, to, kEmuCodeLineBytes) != 0
                         : !gmContains(cpu->memory, at, kEmuCodeLineBytes) ||
                               gmRead(cpu->memory, at, to, kEmuCodeLineBytes) != 0)
            return false;
        page.lines |= bit;
    }
    memcpy(out, page.bytes + offset, n);
    return true;
}

// Code bytes CS admits from linear on, 0 past its limit: the window never
// holds a byte beyond it, so the inline fetch needs no check of its own.
// Code segments expand up; offsets wrap at 4 GB. A cache not yet loaded
// (the mode check reloads it) is not held to its stale limit.
u64 codeRoom(const EmuCpu* cpu, u64 linear) {
    const EmuSegCache& cs = cpu->cs;
    if (cs.loaded == 0) return kPage;
    const u64 offset = static_cast<u32>(linear - cs.base);
    return offset > cs.effLimit ? 0 : cs.effLimit - offset + 1;
}

u32 codeLimitFault(EmuCpu* cpu, u64 linear) {
    emuRaiseException(cpu, kVectorGp, 0, true);
    return errSet(kErrGuestAddress, kLocFetchLimit, hi(linear), lo(linear), static_cast<u32>(cpu->cs.effLimit));
}

u32 refill(EmuCpu* cpu) {
    EmuFetchCursor& f = cpu->fetch;
    dropFetchedBytes(cpu);
    // The window now starts at the cursor.
    const u64 linear = f.bytesAt;
    const u64 room = codeRoom(cpu, linear);
    if (room == 0) return codeLimitFault(cpu, linear);
    EmuAccess a = {};
    a.linear = linear;
    a.length = 1;
    if (cpu->mode == kEmuModePaged) {
        const GmmuWalkResult r = emuFetchTranslate(cpu, linear, &a);
        if (r != kGmmuOk) {
            emuQueueEvent(cpu, kEmuEvFetchFailed);
            return failWalk(cpu, r, linear, false);
        }
    } else {
        a.physical = linear;
        a.pageEnd = linear | (kPage - 1);
    }
    // Never past the page that was translated.
    u64 n = kEmuFetchBytes;
    const u64 toPage = kPage - (linear & (kPage - 1));
    if (n > toPage) n = toPage;
    if (n > a.pageEnd - a.physical + 1) n = a.pageEnd - a.physical + 1;
    if (n > room) n = room;
    if (fromCodePage(cpu, a.physical, static_cast<u32>(n), f.bytes)) {
        f.host = cpu->codePage.host + (a.physical - cpu->codePage.physical);
        setFetched(&f, static_cast<u32>(n));
        f.fromPage = cpu->mode != kEmuModePaged ? 1 : 0;
        return 0;
    }
    // A code page straddling the end of the OS's memory: take what is there.
    while (n > 1 && !gmContains(cpu->memory, a.physical, n)) n = 1;
    if (gmRead(cpu->memory, a.physical, f.bytes, static_cast<u32>(n)) != 0) {
        emuQueueEvent(cpu, kEmuEvFetchFailed);
        return emuStopGuest(cpu, kErrGuestAddress, kLocFetchRefused, hi(a.physical), lo(a.physical));
    }
    u64 run = 0;
    if (!gmTranslate(cpu->memory, a.physical, &f.host, &run)) f.host = a.physical;
    setFetched(&f, static_cast<u32>(n));
    return 0;
}

// The cursor at `linear`, a target in the code page as it stands, with its
// bytes from the page's lines (read as needed); false when they are not to
// be had so.
bool jumpToLine(EmuCpu* cpu, u64 linear) {
    EmuFetchCursor& f = cpu->fetch;
    u32 n = kEmuFetchBytes;
    const u32 toPage = kEmuCodePageBytes - (static_cast<u32>(linear) & (kEmuCodePageBytes - 1));
    if (n > toPage) n = toPage;
    // A target past the limit takes the checked fetch, which faults.
    const u64 room = codeRoom(cpu, linear);
    if (room == 0) return false;
    if (n > room) n = static_cast<u32>(room);
    if (!fromCodePage(cpu, linear, n, f.bytes)) return false;
    f.host = cpu->codePage.host + (linear - cpu->codePage.physical);
    f.fill = n;
    f.pos = 0;
    f.insnPos = 0;
    f.bytesAt = linear;
    f.stop = n;
    f.fromPage = 1;
    return true;
}

}  // namespace

bool emuPagingOn(const EmuCpu* cpu) { return (cpu->cr0 & kCr0Pg) != 0 && cpu->mode != kEmuModeReal; }

void emuWalkerOf(const EmuCpu* cpu, GmmuWalker* walker) {
    const bool longMode = cpu->mode == kEmuModeLongVmx || cpu->mode == kEmuModeLongSvm;
    gmmuWalkerInit(walker, cpu->cr3, cpu->cr4 & (kCr4Pse | kCr4Pae), longMode);
}

GmmuWalkResult emuTranslateLinear(EmuCpu* cpu, EmuAccess* access) {
    GmmuWalker walker;
    emuWalkerOf(cpu, &walker);
    GmmuGuestTables tables(cpu->memory);
    return gmmuWalk(&walker, &tables, access, true);
}

GmmuWalkResult emuFetchTranslate(EmuCpu* cpu, u64 linear, EmuAccess* access) {
    GmmuWalker walker;
    gmmuWalkerInit(&walker, cpu->cr3, cpu->cr4 & (kCr4Pse | kCr4Pae), false);
    GmmuGuestTables tables(cpu->memory);
    access->linear = linear;
    return gmmuWalk(&walker, &tables, access, false);
}

namespace {

// Without paging an access inside one page whose window the run holds
// needs no walk and no split: the window's own check is the whole check.
const GuestPageWindow* flatWindow(EmuCpu* cpu, u64 linear, u32 length) {
    if (emuPagingOn(cpu) || length == 0 || (linear & (kPage - 1)) + length > kPage) return nullptr;
    return runWindow(cpu, linear, length);
}

// The window that served last, for an operand without paging in a run:
// its inline look (page, layout, direct pointer) is the operand's whole
// way when it holds; null outside a run and under paging.
inline const GuestPageWindow* lastFlatWindow(const EmuCpu* cpu) {
    if (cpu->codePage.armed == 0 || emuPagingOn(cpu)) return nullptr;
    return &cpu->dataWindows.slot[cpu->dataWindows.last];
}
// When it does not hold, the one that served before it, also inline: a
// stack in another page than the data takes turns with it. The caller
// makes it the last once it served.
inline const GuestPageWindow* prevFlatWindow(const EmuCpu* cpu) {
    return &cpu->dataWindows.slot[cpu->dataWindows.prev];
}
inline void swapFlatWindows(EmuCpu* cpu) {
    EmuDataWindows& d = cpu->dataWindows;
    const u32 last = d.last;
    d.last = d.prev;
    d.prev = last;
}
// When neither holds: the run's other windows by their frame (two
// pages in turn, a stack beside the data), one opened for the page on a
// miss; null for a page not wholly the OS's.
__attribute__((noinline)) const GuestPageWindow* otherFlatWindow(EmuCpu* cpu, u64 linear, u32 length) {
    return runWindowMiss(cpu, linear, length);
}

// The whole way, out of line so that the inline look stays lean.
__attribute__((noinline)) u32 readLinearChecked(EmuCpu* cpu, u64 linear, u32 length, void* destination);
__attribute__((noinline)) u32 writeLinearChecked(EmuCpu* cpu, u64 linear, u32 length, const void* source);

}  // namespace

u32 emuReadLinear(EmuCpu* cpu, u64 linear, u32 length, void* destination) {
    const GuestPageWindow* w = lastFlatWindow(cpu);
    if (w == nullptr) return readLinearChecked(cpu, linear, length, destination);
    if (gmPageReadDirect(w, cpu->memory, linear, destination, length)) return 0;
    if (gmPageReadDirect(prevFlatWindow(cpu), cpu->memory, linear, destination, length)) {
        swapFlatWindows(cpu);
        return 0;
    }
    w = otherFlatWindow(cpu, linear, length);
    if (w != nullptr && gmPageReadDirect(w, cpu->memory, linear, destination, length)) return 0;
    return readLinearChecked(cpu, linear, length, destination);
}

u32 emuWriteLinear(EmuCpu* cpu, u64 linear, u32 length, const void* source) {
    const GuestPageWindow* w = lastFlatWindow(cpu);
    if (w == nullptr) return writeLinearChecked(cpu, linear, length, source);
    u32 before = gmGeneration();
    if (!gmPageWriteDirect(w, cpu->memory, linear, source, length)) {
        w = prevFlatWindow(cpu);
        if (gmPageWriteDirect(w, cpu->memory, linear, source, length)) {
            swapFlatWindows(cpu);
        } else {
            w = otherFlatWindow(cpu, linear, length);
            before = gmGeneration();
            if (w == nullptr || !gmPageWriteDirect(w, cpu->memory, linear, source, length))
                return writeLinearChecked(cpu, linear, length, source);
        }
    }
    noteFlatWrite(cpu, before, w->host + (linear - w->page), length);
    return 0;
}

namespace {

u32 readLinearChecked(EmuCpu* cpu, u64 linear, u32 length, void* destination) {
    // A window the layout left since takes the checked way.
    if (const GuestPageWindow* w = flatWindow(cpu, linear, length);
        w != nullptr && gmPageRead(w, cpu->memory, linear, destination, length) == 0)
        return 0;
    Piece pieces[2];
    u32 count = 0;
    u32 error = translateAll(cpu, linear, length, false, false, pieces, &count, true);
    for (u32 i = 0; error == 0 && i < count; ++i) {
        u8* to = static_cast<u8*>(destination) + pieces[i].offset;
        if (pieces[i].device != 0)
            error = cpu->physAccess(cpu->physContext, cpu, pieces[i].access.physical, pieces[i].access.length, false,
                                    to);
        else error = readPiece(cpu, pieces[i], to);
    }
    return error;
}

u32 writeLinearChecked(EmuCpu* cpu, u64 linear, u32 length, const void* source) {
    Piece pieces[2];
    u32 count = 0;
    u32 error = 0;
    if (const GuestPageWindow* w = flatWindow(cpu, linear, length); w != nullptr) {
        Piece& p = pieces[0];
        p.access.physical = linear;
        p.access.length = length;
        p.window = w;
        const u32 before = gmGeneration();
        if (gmPageWrite(w, cpu->memory, linear, source, length) == 0) {
            noteOwnWrites(cpu, before, 1, pieces, 1);
            return 0;
        }
    }
    error = translateAll(cpu, linear, length, true, false, pieces, &count, true);
    if (error != 0) return error;
    GmmuGuestTables tables(cpu->memory);
    const u32 before = gmGeneration();
    u32 writes = 0;
    bool handlersFailed = false;
    for (u32 i = 0; error == 0 && i < count; ++i) {
        if (emuPagingOn(cpu)) error = gmmuSetDirty(&tables, &pieces[i].access);
        if (error != 0) break;
        const u8* from = static_cast<const u8*>(source) + pieces[i].offset;
        if (pieces[i].device != 0) {
            // The handlers dealt with the guest already when they refused.
            void* buffer = const_cast<u8*>(from);
            error = cpu->physAccess(cpu->physContext, cpu, pieces[i].access.physical, pieces[i].access.length, true,
                                    buffer);
            handlersFailed = error != 0;
        } else {
            error = writePiece(cpu, pieces[i], from);
            ++writes;
        }
    }
    noteOwnWrites(cpu, before, writes, pieces, count);
    if (handlersFailed) return error;
    if (error != 0) return emuStopGuest(cpu, kErrGuestAddress, kLocRefused, hi(linear), lo(linear));
    return 0;
}

}  // namespace

u32 emuSetLinearBits8(EmuCpu* cpu, u64 linear, u8 bits) {
    Piece pieces[2];
    u32 count = 0;
    u32 error = translateAll(cpu, linear, 1, true, true, pieces, &count);
    if (error != 0) return error;
    GmmuGuestTables tables(cpu->memory);
    if (emuPagingOn(cpu)) error = gmmuSetDirty(&tables, &pieces[0].access);
    const u64 physical = pieces[0].access.physical;
    u32 now = 0;
    if (error == 0) error = tables.setBits32(physical & ~3ull, static_cast<u32>(bits) << (8 * (physical & 3)), &now);
    dropCodePage(cpu);
    dropFetchedBytes(cpu);
    if (error != 0) return emuStopGuest(cpu, kErrGuestAddress, kLocRefused, hi(physical), lo(physical));
    return 0;
}

u32 emuLockedUpdateSegMem(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u32 length, EmuUpdateFn update,
                          void* context, u32* old) {
    *old = 0;
    if (const u32 e = emuCheckSegmentAccess(cpu, segment, offset, length, true); e != 0) return e;
    const u64 linear = segment->base + offset;
    if ((linear & 3) + length > 4) {
        // Split across dwords: no single locked access covers it.
        if (const u32 e = emuReadLinear(cpu, linear, length, old); e != 0) return e;
        u32 value = 0;
        if (!update(context, *old, &value)) return 0;
        return emuWriteLinear(cpu, linear, length, &value);
    }
    Piece pieces[2];
    u32 count = 0;
    u32 error = translateAll(cpu, linear, length, true, false, pieces, &count);
    if (error != 0) return error;
    GmmuGuestTables tables(cpu->memory);
    if (emuPagingOn(cpu)) error = gmmuSetDirty(&tables, &pieces[0].access);
    const u64 physical = pieces[0].access.physical;
    const u64 dword = physical & ~3ull;
    const u32 shift = 8 * static_cast<u32>(physical & 3);
    const u32 mask = (length == 4 ? 0xFFFFFFFFu : (1u << (8 * length)) - 1) << shift;
    u32 seen = 0;
    if (error == 0) error = gmRead(cpu->memory, dword, &seen, 4);
    // Bounded: another CPU that keeps changing the dword delays, never hangs.
    for (u32 tries = 0; error == 0 && tries < kLockedTries; ++tries) {
        *old = (seen & mask) >> shift;
        u32 value = 0;
        if (!update(context, *old, &value)) return 0;
        const u32 desired = (seen & ~mask) | ((value << shift) & mask);
        u32 now = 0;
        error = gmCmpxchg32(cpu->memory, dword, seen, desired, &now);
        if (error == 0 && now == seen) {
            dropCodePage(cpu);
            dropFetchedBytes(cpu);
            return 0;
        }
        seen = now;
    }
    dropCodePage(cpu);
    dropFetchedBytes(cpu);
    return emuStopGuest(cpu, kErrGuestAddress, kLocLocked, hi(linear), lo(linear));
}

u32 emuLockedCmpxchg64SegMem(EmuCpu* cpu, const EmuSegCache* segment, u64 offset, u64 expected, u64 desired,
                             u64* seen) {
    *seen = 0;
    if (const u32 e = emuCheckSegmentAccess(cpu, segment, offset, 8, true); e != 0) return e;
    const u64 linear = segment->base + offset;
    if ((linear & 7) != 0) {
        // No single locked access covers a misaligned qword.
        if (const u32 e = emuReadLinear(cpu, linear, 8, seen); e != 0) return e;
        const u64 value = *seen == expected ? desired : *seen;
        return emuWriteLinear(cpu, linear, 8, &value);
    }
    // Paging keeps the low 12 bits, so an aligned qword lies in one page.
    Piece pieces[2];
    u32 count = 0;
    u32 error = translateAll(cpu, linear, 8, true, false, pieces, &count);
    if (error != 0) return error;
    GmmuGuestTables tables(cpu->memory);
    if (emuPagingOn(cpu)) error = gmmuSetDirty(&tables, &pieces[0].access);
    if (error == 0) error = gmCmpxchg64(cpu->memory, pieces[0].access.physical, expected, desired, seen);
    dropCodePage(cpu);
    dropFetchedBytes(cpu);
    if (error != 0) return emuStopGuest(cpu, kErrGuestAddress, kLocLocked, hi(linear), lo(linear));
    return 0;
}

u32 emuFetchCodeBytes(EmuCpu* cpu, const EmuSegCache* segment, u32 offset) {
    EmuFetchCursor& f = cpu->fetch;
    f.bytesAt = segment->base + offset;
    f.pos = 0;
    f.insnPos = 0;
    // Past CS's limit the instruction's own first fetch faults.
    if (codeRoom(cpu, f.bytesAt) == 0) {
        dropFetchedBytes(cpu);
        return 0;
    }
    return refill(cpu);
}

u32 emuFetchRefill(EmuCpu* cpu) { return refill(cpu); }

void emuCodePageArm(EmuCpu* cpu, u8 armed) {
    cpu->codePage.armed = armed;
    cpu->codePage.valid = 0;
    closeWindows(cpu);
}

bool emuFetchJumpElsewhereInPage(EmuCpu* cpu, u64 linear) {
    const EmuCodePage& page = cpu->codePage;
    constexpr u64 kFrame = ~static_cast<u64>(kEmuCodePageBytes - 1);
    if ((page.armed & page.valid) == 0 || cpu->mode == kEmuModePaged) return false;
    if ((linear & kFrame) != page.physical || page.memory != cpu->memory || page.generation != gmGeneration())
        return false;
    return jumpToLine(cpu, linear);
}

void emuFetchRewind(EmuCpu* cpu) {
    EmuFetchCursor& f = cpu->fetch;
    f.bytesAt = emuFetchInsnStart(cpu);
    f.pos = 0;
    f.insnPos = 0;
    dropFetchedBytes(cpu);
}
