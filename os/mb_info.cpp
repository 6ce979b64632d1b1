// The guest Multiboot information. The block is guest memory: every field
// read back from it (module count, array address) is checked against the
// bytes handed out before it is used.
#include "os/mb_info.h"

#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_memory.h"

namespace {

// These codes are the second argument of errSet and tell the failing step apart; kLocNoBlock is
// shared by several functions that need a context or an open block.
constexpr u32 kLocContextAlloc = 0x05125001;
constexpr u32 kLocAreaReserve = 0x05125002;
constexpr u32 kLocAreaMap = 0x05125003;
constexpr u32 kLocAlloc = 0x05125004;
constexpr u32 kLocNoBlock = 0x05125005;
constexpr u32 kLocModules = 0x05125006;
constexpr u32 kLocMemoryList = 0x05125007;

constexpr u32 kFlagsOffset = offsetof(Mb1Info, flags);

// Falls back to an empty string, so a "%s" in a log line gets no null pointer.
const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

// The open block of the OS, or none.
MbLoadContext* openBlock(const OsRecord* os) {
    MbLoadContext* c = ldrMbContext(os);
    // The window is zero before ldrMbiCreateArea and again after ldrMbiUnmap. The size test makes
    // sure the information itself was allocated, so its fields can be read and written at fixed
    // offsets.
    return c != nullptr && c->blockWindow != 0 && c->blockUsed >= kMbInfoSize ? c : nullptr;
}

// The information sits at block offset 0, so a field offset in Mb1Info serves directly as a block
// offset. The offset is not checked here.
u32 readInfo32(const MbLoadContext* c, u32 offset) { return hwPhysRead32(c->blockWindow + offset); }
void writeInfo32(const MbLoadContext* c, u32 offset, u32 value) { hwPhysWrite32(c->blockWindow + offset, value); }
// Reads before writing, so bits set by the other setters survive.
void setFlag(const MbLoadContext* c, u32 bit) { writeInfo32(c, kFlagsOffset, readInfo32(c, kFlagsOffset) | bit); }

// Turns a block offset into the address the guest uses; the window is only the loader's way in.
// Negative offsets must be sorted out before the call.
u32 guestAddressOf(const MbLoadContext* c, s32 offset) { return c->blockAddress + static_cast<u32>(offset); }

// The string setters: the copy's guest address goes to field, bit to flags.
u32 setString(OsRecord* os, const char* text, u32 field, u32 bit) {
    MbLoadContext* c = openBlock(os);
    if (c == nullptr) return errSet(kErrMbConfig, kLocNoBlock, os->osNumber);
    const s32 offset = ldrMbiAddString(os, text);
    // ldrMbiAddString gives -1 for empty text as well as for failure. Null or empty text counts as
    // success here and leaves field and flag untouched; otherwise the allocation failed and its
    // error is passed on.
    if (offset < 0) return text != nullptr && text[0] != 0 ? errGetLast() : 0;
    writeInfo32(c, field, guestAddressOf(c, offset));
    setFlag(c, bit);
    return 0;
}

// A module array the information points to lies inside what was handed out.
bool moduleArrayValid(const MbLoadContext* c, u32 count, u32 address) {
    // Without modules the address is not looked at: a fresh block holds zero in both fields.
    if (count == 0) return true;
    if (address < c->blockAddress) return false;
    const u64 offset = address - c->blockAddress;
    // The product is taken in 64 bits: with 16-byte entries, a count of 0x10000000 would wrap to 0
    // in 32 bits and pass.
    return offset + static_cast<u64>(count) * sizeof(Mb1Module) <= c->blockUsed;
}

void writeModule(const MbLoadContext* c, u32 at, u32 start, u32 end, u32 name) {
    // The fourth word is reserved in Multiboot and stays zero.
    const Mb1Module m = {start, end, name, 0};
    hwPhysWrite(c->blockWindow + at, &m, sizeof(m));
}

// The guest sees its own RAM and what it shares; device windows and ranges
// it may only reach are not RAM and are left out.
bool shownInMap(const MemRange* r) {
    // Comparing the size with the room left below the limit avoids base + size, which could wrap.
    // The subtraction relies on the base test before it.
    return (r->type == kMemRelationOwner || r->type == kMemRelationShared) && r->size != 0 && r->base < kMemPhysLimit &&
           r->size <= kMemPhysLimit - r->base;
}

// Rounds down to whole kilobytes and saturates: 1536 bytes give 1, and 4 TiB or more gives
// 0xFFFFFFFF.
u32 kilobytesOf(u64 bytes) { return bytes >> 10 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(bytes >> 10); }

}  // namespace

u32 ldrMbiCreate(OsRecord* os) {
    // Zeroed memory leaves blockWindow at 0, so openBlock refuses the context until
    // ldrMbiCreateArea has run.
    auto* c = static_cast<MbLoadContext*>(calloc(1, sizeof(MbLoadContext)));
    if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContextAlloc, sizeof(MbLoadContext));
    os->loaderContext = c;
    return 0;
}

u32 ldrMbReserveExact(const OsRecord* os, u64 guestAddress, u64 size, u8 order, bool relocation, u32 numaMask,
                      u64* physical) {
    // Also keeps the sum below from wrapping; a range ending exactly at the limit is accepted.
    if (size == 0 || guestAddress > kMemPhysLimit || size > kMemPhysLimit - guestAddress) return kErrMemNoPlace;
    const u64 end = guestAddress + size;
    // With relocation, guestAddress is the address as the OS sees it, and physical may receive a
    // different one.
    if (relocation) return osReserveSeenAt(guestAddress, size, os->bootCpu, numaMask, false, physical);
    // The search range is exactly size bytes long, so guestAddress is the only start that fits.
    // Any other result is turned into kErrMemNoPlace.
    const u32 error = memReserveRange(guestAddress, end, size, order, os->bootCpu, kMemBottomUp, physical);
    return error == 0 && *physical != guestAddress ? kErrMemNoPlace : error;
}

// Needs the context from ldrMbiCreate. With kMbNoAddress the block is searched for from the guest
// load address up to kMbBlockLimit, and mode steers that search; any other address is taken
// literally, and mode plays no part.
u32 ldrMbiCreateArea(OsRecord* os, u32 mode, u64 guestAddress, u32 numaMask) {
    MbLoadContext* c = ldrMbContext(os);
    if (c == nullptr) return errSet(kErrMbConfig, kLocNoBlock, os->osNumber);
    u64 base = 0;
    u32 error = 0;
    if (guestAddress == kMbNoAddress) {
        error = memReserveRange(c->guestLoadAddress, kMbBlockLimit, kMbBlockSize, kMemPageOrder, os->bootCpu, mode,
                                &base);
    } else if (guestAddress > kMbBlockLimit || kMbBlockSize > k4GiB - guestAddress) {
        error = kErrMemNoPlace;
    } else {
        u64 physical = 0;
        // Mapped as a whole below: relocated, one host block.
        error = c->memoryRelocation != 0
                    ? osReserveSeenAt(guestAddress, kMbBlockSize, os->bootCpu, numaMask, true, &physical)
                    : ldrMbReserveExact(os, guestAddress, kMbBlockSize, kMemPageOrder, false, numaMask, &physical);
        base = guestAddress;  // the OS's view: the block is mapped through it
    }
    // All three ways of placing the block end here, and the caller gets kErrMbConfig in place of
    // the reservation's own error.
    if (error != 0) {
        logPrint(0, "Error loading '%s':\n", nameOf(os));
        logPrint(0, "Not enough free memory\n");
        logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size");
        return errSet(kErrMbConfig, kLocAreaReserve, os->osNumber, static_cast<u32>(guestAddress >> 32),
                      static_cast<u32>(guestAddress));
    }
    // The block was just reserved for the OS: the view must show it whole.
    GuestMemory view;
    osGuestMemory(os, &view);
    GuestMapping mapping;
    if (gmMap(&view, base, kMbBlockSize, cpuGetApicId(), &mapping) != 0)
        return errSet(kErrMbConfig, kLocAreaMap, static_cast<u32>(base));
    const u32 window = mapping.window;
    c->blockWindow = window;
    // A fixed address passed the 4 GiB test above, so the cast loses nothing.
    c->blockAddress = static_cast<u32>(base);
    // The used count and the size must be set before the first ldrMbiAlloc, which works from both.
    c->blockUsed = 0;
    c->blockSize = kMbBlockSize;
    const s32 info = ldrMbiAlloc(kMbInfoSize, c);  // offset 0: the block address is the information's
    if (info < 0) return errGetLast();
    // Clearing matters beyond tidiness: setFlag and ldrMbiSetModules read flags, module count and
    // array address back from here.
    hwPhysFill(window + static_cast<u32>(info), 0, kMbInfoSize);
    return 0;
}

// Hands out the block front to back in multiples of 4 bytes, so 5 bytes take 8. Single pieces
// cannot be given back. A count of 0 succeeds and yields the current offset.
s32 ldrMbiAlloc(u32 count, MbLoadContext* c) {
    const u32 room = c->blockSize >= c->blockUsed ? c->blockSize - c->blockUsed : 0;
    // Rounded in 64 bits, since a count of 0xFFFFFFFD would become 0 in 32 bits and seem to fit.
    const u64 rounded = (static_cast<u64>(count) + 3) & ~3ull;
    if (rounded > room) {
        errSet(kErrNotEnoughMemory, kLocAlloc, count, room);
        return -1;
    }
    const u32 offset = c->blockUsed;
    c->blockUsed += static_cast<u32>(rounded);
    return static_cast<s32>(offset);
}

s32 ldrMbiAddString(OsRecord* os, const char* text) {
    MbLoadContext* c = openBlock(os);
    // This -1 sets no error code, unlike a failed allocation, so callers must rule out these cases
    // before using errGetLast.
    if (c == nullptr || text == nullptr || text[0] == 0) return -1;
    // The scan stops at the block size. Text that long is refused by the allocation rather than
    // cut short, because the information already takes part of the block.
    const u32 length = static_cast<u32>(strnlen(text, kMbBlockSize));
    const s32 offset = ldrMbiAlloc(length + 1, c);
    if (offset < 0) return -1;
    hwPhysWrite(c->blockWindow + static_cast<u32>(offset), text, length);
    hwPhysWrite8(c->blockWindow + static_cast<u32>(offset) + length, 0);
    return offset;
}

u32 ldrMbiSetCmdline(OsRecord* os, const char* text) {
    return setString(os, text, offsetof(Mb1Info, cmdline), kMb1FlagCommandLine);
}

u32 ldrMbiSetLoaderName(OsRecord* os, const char* text) {
    return setString(os, text, offsetof(Mb1Info, bootLoaderName), kMb1FlagLoaderName);
}

// An index below the count overwrites that entry in place. Any other index appends at the end:
// with 2 modules, index 5 becomes entry 2.
u32 ldrMbiSetModules(OsRecord* os, u32 index, u32 start, u32 end, const char* name) {
    MbLoadContext* c = openBlock(os);
    if (c == nullptr) return errSet(kErrMbConfig, kLocNoBlock, os->osNumber);
    const u32 count = readInfo32(c, offsetof(Mb1Info, modsCount));
    const u32 array = readInfo32(c, offsetof(Mb1Info, modsAddr));
    if (!moduleArrayValid(c, count, array)) return errSet(kErrMbConfig, kLocModules, count, array);

    if (index < count) {
        writeModule(c, array - c->blockAddress + index * static_cast<u32>(sizeof(Mb1Module)), start, end, 0);
        setFlag(c, kMb1FlagModules);
        return 0;
    }
    // Remembered so that a failed name copy can also give back the new array.
    const u32 used = c->blockUsed;
    // The array must be contiguous and other data may follow it, so it grows by copying: 2 modules
    // need a new array of 3 entries. The old array's space stays used. The validated count keeps
    // the product from overflowing.
    const s32 fresh = ldrMbiAlloc((count + 1) * static_cast<u32>(sizeof(Mb1Module)), c);
    if (fresh < 0) return errGetLast();
    for (u32 i = 0; i < count; ++i) {
        Mb1Module m;
        hwPhysRead(c->blockWindow + (array - c->blockAddress) + i * sizeof(Mb1Module), &m, sizeof(m));
        hwPhysWrite(c->blockWindow + static_cast<u32>(fresh) + i * sizeof(Mb1Module), &m, sizeof(m));
    }
    u32 nameAddress = 0;
    if (name != nullptr && name[0] != 0) {
        const s32 string = ldrMbiAddString(os, name);
        if (string < 0) {
            c->blockUsed = used;  // the information stays as it was
            return errGetLast();
        }
        nameAddress = guestAddressOf(c, string);
    }
    writeModule(c, static_cast<u32>(fresh) + count * static_cast<u32>(sizeof(Mb1Module)), start, end, nameAddress);
    // The information switches to the new array only once all entries are written; until then the
    // old array and count stay in force.
    writeInfo32(c, offsetof(Mb1Info, modsAddr), guestAddressOf(c, fresh));
    writeInfo32(c, offsetof(Mb1Info, modsCount), count + 1);
    setFlag(c, kMb1FlagModules);
    return 0;
}

u32 ldrMbiSetMemoryMap(OsRecord* os) {
    MbLoadContext* c = openBlock(os);
    if (c == nullptr) return errSet(kErrMbConfig, kLocNoBlock, os->osNumber);
    MemRange* list = memGetOsRangeList(os->bootCpu);
    if (list == nullptr) return errSet(kErrNotEnoughMemory, kLocMemoryList, os->bootCpu);
    u32 count = 0;
    // Counts with the same filter as the writing pass below, so the allocation matches the entries
    // written.
    for (const MemRange* r = list; r != nullptr; r = r->next)
        if (shownInMap(r)) ++count;

    const s32 map = ldrMbiAlloc(count * kMbMmapEntrySize, c);
    if (map < 0) {
        memFreeRangeList(list);
        return errGetLast();
    }
    u32 flags = readInfo32(c, kFlagsOffset);
    // The memory flag is dropped first and set again only if RAM is found at the upper base.
    flags = (flags & ~kMb1FlagMemory) | kMb1FlagMemoryMap;
    u32 lower = 0;
    // The RAM from 1 MB up to its first gap, over as many ranges as it takes
    // (the list is sorted by base).
    u64 upperEnd = 0;
    u32 at = c->blockWindow + static_cast<u32>(map);
    for (const MemRange* r = list; r != nullptr; r = r->next) {
        if (!shownInMap(r)) continue;
        // The leading size word of a Multiboot map entry does not count itself.
        const Mb1MmapEntry e = {kMbMmapEntryFollows, r->base, r->size, r->type};
        hwPhysWrite(at, &e, sizeof(e));
        at += kMbMmapEntrySize;
        // Other types stay in the map but do not count towards the lower and upper sizes.
        if (r->type != kMbRamType) continue;
        if (r->base == kMbLowRamBase) lower = kilobytesOf(r->size);
        // Ranges of 1 to 16 MB and 16 to 32 MB followed by a gap move the end to 32 MB, which
        // gives 31744 KB of upper memory. A range beyond the gap no longer matches.
        if (r->base == kMbUpperRamBase || (upperEnd != 0 && r->base == upperEnd)) upperEnd = memRangeEnd(r);
    }
    memFreeRangeList(list);
    const u32 upper = upperEnd != 0 ? kilobytesOf(upperEnd - kMbUpperRamBase) : 0;
    if (upper != 0) flags |= kMb1FlagMemory;
    writeInfo32(c, offsetof(Mb1Info, memLower), lower);
    writeInfo32(c, offsetof(Mb1Info, memUpper), upper);
    writeInfo32(c, offsetof(Mb1Info, mmapLength), count * kMbMmapEntrySize);
    writeInfo32(c, offsetof(Mb1Info, mmapAddr), guestAddressOf(c, map));
    writeInfo32(c, kFlagsOffset, flags);
    return 0;
}

// Ends the building phase: the setters and ldrMbiRead fail afterwards, while the block keeps its
// contents and reservation. A second call does nothing.
void ldrMbiUnmap(OsRecord* os, u8 apicId) {
    MbLoadContext* c = ldrMbContext(os);
    if (c == nullptr || c->blockWindow == 0) return;
    memUnmap(c->blockWindow, c->blockSize, apicId);
    c->blockWindow = 0;
}

bool ldrMbiRead(const OsRecord* os, Mb1Info* info) {
    const MbLoadContext* c = openBlock(os);
    if (c == nullptr) return false;
    hwPhysRead(c->blockWindow, info, sizeof(*info));
    return true;
}

// Works only while the block is mapped. Fields whose flag is clear are not examined.
bool mbInfoInsideBlock(const OsRecord* os) {
    const MbLoadContext* c = ldrMbContext(os);
    Mb1Info info;
    if (c == nullptr || !ldrMbiRead(os, &info)) return false;
    const u64 start = c->blockAddress;
    const u64 end = start + c->blockUsed;
    auto inside = [&](u32 address, u64 length) {
        // The address is known to be at most end before the subtraction, so it cannot wrap; a zero
        // length exactly at the end passes.
        return address >= start && address <= end && length <= end - address;
    };
    // For strings only the first byte is checked, not where they end.
    if ((info.flags & kMb1FlagCommandLine) != 0 && !inside(info.cmdline, 1)) return false;
    if ((info.flags & kMb1FlagLoaderName) != 0 && !inside(info.bootLoaderName, 1)) return false;
    if ((info.flags & kMb1FlagModules) != 0 &&
        !inside(info.modsAddr, static_cast<u64>(info.modsCount) * sizeof(Mb1Module)))
        return false;
    if ((info.flags & kMb1FlagMemoryMap) != 0 && !inside(info.mmapAddr, info.mmapLength)) return false;
    return true;
}
