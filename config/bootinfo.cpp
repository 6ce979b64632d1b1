// The boot loader's information: recorded at entry, validated, copied into
// the heap and queried by the modules that need the command line, the
// framebuffer, the memory map, the firmware tables and the modules.
//
// Everything the loader hands over is outside input: every walk is bounded by
// the structure's own sizes, address + size checks are 64-bit.
#include "config/bootinfo.h"

#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/units.h"

namespace {

// Place codes for errSet. The saving functions use separate ones for the check of the loader's
// data and the recheck of the heap copy, so an error shows which of the two failed.
constexpr u32 kLocMb1Slot = 0x0205A001;
constexpr u32 kLocMb1Magic = 0x0205A002;
constexpr u32 kLocMb1Modules = 0x0205A003;
constexpr u32 kLocMb1Symbols = 0x0205A004;
constexpr u32 kLocMb1MemoryMap = 0x0205A005;
constexpr u32 kLocMb1Drives = 0x0205A006;
constexpr u32 kLocSaveMb2Invalid = 0x0205A010;
constexpr u32 kLocSaveMb2Memory = 0x0205A011;
constexpr u32 kLocSaveMb2Recheck = 0x0205A012;
constexpr u32 kLocSaveMb1Invalid = 0x0205A013;
constexpr u32 kLocSaveMb1NoModules = 0x0205A014;
constexpr u32 kLocSaveMb1Memory = 0x0205A015;
constexpr u32 kLocSaveMb1Recheck = 0x0205A016;
constexpr u32 kLocModuleGet = 0x0205A020;

// Detail words of the Multiboot-1 validation (error 4).
constexpr u32 kDetailMagic = 1;
constexpr u32 kDetailSymbols = 2;
constexpr u32 kDetailModules = 3;
constexpr u32 kDetailMemoryMap = 4;
constexpr u32 kDetailDrives = 5;
constexpr u32 kDetailNullPointer = 7;

// Detail words of bootModuleGet (error 5).
constexpr u32 kDetailNoModules = 1;
constexpr u32 kDetailModuleIndex = 2;

// 1 MB. Below it lies the legacy area with the VGA text buffer at 0xB8000, which cannot serve as
// the RGB framebuffer.
constexpr u64 kFramebufferMinAddress = 0x100000;
// The total size and a reserved word, which come before the first tag.
constexpr u32 kMb2InfoHeader = 8;
constexpr u32 kMb2InfoAlignment = 8;
constexpr char kOwnEfiLoaderName[] = "qvr-001";

// After bootInfoRecord at most one of mb1Info and mb2Info is non-zero, and the queries choose the
// format by it. Both are physical addresses: the loader's at first, those of the heap copies once
// bootInfoSave has succeeded.
u32 magic;
u32 mb1Info;
u32 mb2Info;

// Rounds up to the next multiple of 8: 21 becomes 24, and 24 stays 24.
u32 align8(u32 value) { return (value + 7) & ~7u; }

// True when [address, address + length) lies below 4 GB.
bool below4Gb(u64 address, u64 length) { return address + length <= k4GiB; }

u32 mb1Read(u32 record, u32 offset) { return hwPhysRead32(static_cast<u64>(record) + offset); }

// Bytes a loader string at `address` may span: up to kBootStringMax, below 4 GB.
u32 stringLimitAt(u32 address) {
    if (address == 0) return 0;
    // The subtraction is 64-bit, as 4 GB itself does not fit in a u32. A string at 0xFFFFFFF0 may
    // span at most 16 bytes.
    u64 room = k4GiB - address;
    return room < kBootStringMax ? static_cast<u32>(room) : kBootStringMax;
}

u32 mb1Field(u32 offset) { return mb1Read(mb1Info, offset); }

// The module count a walk may use: the announced count, cut to the table's
// part below 4 GB.
u32 mb1ModuleCount(u32 record) {
    // Address and count mean something only when the flag announces them, so the flag is tested
    // before either is read.
    if (record == 0 || (mb1Read(record, offsetof(Mb1Info, flags)) & kMb1FlagModules) == 0) return 0;
    u32 table = mb1Read(record, offsetof(Mb1Info, modsAddr));
    if (table == 0) return 0;
    u32 count = mb1Read(record, offsetof(Mb1Info, modsCount));
    // The count is cut instead of refused, because a walk may run on a record that was not
    // validated. With 16-byte entries a table at 0xFFFFFFE0 yields at most 2 modules, however many
    // are announced.
    u64 room = (k4GiB - table) / sizeof(Mb1Module);
    if (room > kBootModulesMax) room = kBootModulesMax;
    return count < room ? count : static_cast<u32>(room);
}

// Walks the tags of the information at `info` from the tag after `after`
// (0: from the first); stops at the end tag or a tag outside the total size.
u32 findTag(u32 info, u32 type, u32 after, u32* size) {
    if (info == 0) return 0;
    // The first word of the information is its total size. Cutting it at 4 GB keeps each tag
    // address within the u32 that is returned.
    u64 total = hwPhysRead32(info);
    if (!below4Gb(info, total)) total = k4GiB - info;
    u64 offset = kMb2InfoHeader;
    if (after != 0) {
        // The tag to continue from must lie inside this information. An address kept from before
        // bootInfoSave moved the tags is outside and ends the search with 0.
        if (after < info + static_cast<u64>(kMb2InfoHeader) || after - info >= total) return 0;
        offset = after - info;
        // Steps over the given tag by its padded size: a tag of 21 bytes at offset 8 is followed
        // by one at offset 32.
        offset += align8(hwPhysRead32(static_cast<u64>(after) + 4));
    }
    while (offset + sizeof(Mb2Tag) <= total) {
        u64 tag = info + offset;
        u32 tagType = hwPhysRead32(tag);
        u32 tagSize = hwPhysRead32(tag + 4);
        // A size of 0 would keep the walk on the same tag forever, and one larger than the rest
        // would lead outside the information. Both end the search as if no such tag existed.
        if (tagType == kMb2TagEnd || tagSize < sizeof(Mb2Tag) || tagSize > total - offset) return 0;
        if (tagType == type) {
            *size = tagSize;
            return static_cast<u32>(tag);
        }
        offset += align8(tagSize);
    }
    return 0;
}

u32 findMb2(u32 type, u32* size) { return findTag(mb2Info, type, 0, size); }

// Each pointer the flags announce must be set.
u32 bootModuleCheckSlot(u32 pointer) {
    if (pointer == 0) return errSet(kErrBootloader, kLocMb1Slot, kDetailNullPointer);
    return 0;
}

// A table the flags announce: a non-zero length needs an address, and the
// table must lie below 4 GB.
bool tableUsable(u32 address, u32 length) {
    // An empty table is accepted with any address, even 0, since nothing is read from it.
    if (length == 0) return true;
    return address != 0 && below4Gb(address, length);
}

u32 validateDrives(u32 address, u32 length) {
    if (!tableUsable(address, length)) return errSet(kErrBootloader, kLocMb1Drives, kDetailDrives, address, length);
    for (u32 offset = 0; offset < length;) {
        // Each drive record starts with its own size, which is also the step to the next. It must
        // cover the fixed part, since a size of 0 would never advance the offset, and it must fit
        // in what is left of the table.
        u32 size = hwPhysRead32(static_cast<u64>(address) + offset);
        if (size < sizeof(Mb1Drive) || size > length - offset)
            return errSet(kErrBootloader, kLocMb1Drives, kDetailDrives, address, offset);
        // Multiboot defines mode 0 as CHS and 1 as LBA addressing; other values make the whole
        // table invalid.
        u8 mode = hwPhysRead8(static_cast<u64>(address) + offset + offsetof(Mb1Drive, mode));
        if (mode > 1) return errSet(kErrBootloader, kLocMb1Drives, kDetailDrives, address, offset);
        offset += size;
    }
    return 0;
}

// Copies loader memory through the seam in pieces.
void copyPhys(u32 destination, u32 source, u32 length) {
    u8 buffer[256];
    // Copies forward, at most 256 bytes at a time. The destination must not overlap the source
    // from above, or later pieces would be read after they were overwritten.
    for (u32 done = 0; done < length;) {
        u32 n = length - done < sizeof(buffer) ? length - done : static_cast<u32>(sizeof(buffer));
        hwPhysRead(static_cast<u64>(source) + done, buffer, n);
        hwPhysWrite(static_cast<u64>(destination) + done, buffer, n);
        done += n;
    }
}

// The heap is identity-mapped, so a heap block is addressed like the
// loader's memory and filled through the same seam.
u32 heapBlock(u32 size) { return static_cast<u32>(reinterpret_cast<uintptr_t>(malloc(size))); }

// The source is passed by value and the result stored only on success, so a caller may let copy
// point to the very field that held the source.
u32 copyBlock(u32 source, u32 length, u32* copy) {
    u32 block = heapBlock(length);
    if (block == 0) return errSet(kErrNotEnoughMemory, kLocSaveMb1Memory, length);
    copyPhys(block, source, length);
    *copy = block;
    return 0;
}

u32 copyString(u32 source, u32* copy) {
    u32 length = 0;
    // Stops at the zero, at 4 GB or after kBootStringMax - 1 characters, whichever comes first. A
    // longer string is cut, and the copy still ends with a zero written separately. The limit is
    // checked before each byte is read.
    while (length + 1 < kBootStringMax && below4Gb(source, length + 1) &&
           hwPhysRead8(static_cast<u64>(source) + length) != 0)
        ++length;
    u32 block = heapBlock(length + 1);
    if (block == 0) return errSet(kErrNotEnoughMemory, kLocSaveMb1Memory, length + 1);
    copyPhys(block, source, length);
    hwPhysWrite8(static_cast<u64>(block) + length, 0);
    *copy = block;
    return 0;
}

u32 saveMb2() {
    // The validation returns a plain reason code without setting an error, so the code is passed
    // on here as the detail word.
    u32 reason = bootInfoValidateMb2(mb2Info, magic);
    if (reason != 0) return errSet(kErrBootInfo, kLocSaveMb2Invalid, reason);
    u32 total = hwPhysRead32(mb2Info);
    // The spare 8 bytes leave room for moving the start up by at most 7: a block at 0x1004 gives a
    // copy at 0x1008. The comparison keeps total + 8 from wrapping into a tiny allocation.
    u32 block = total <= 0xFFFFFFFFu - kMb2InfoAlignment ? heapBlock(total + kMb2InfoAlignment) : 0;
    if (block == 0) return errSet(kErrNotEnoughMemory, kLocSaveMb2Memory, total);
    u32 copy = align8(block);
    copyPhys(copy, mb2Info, total);
    // The loader's memory is reused later: nothing may find the old tags.
    hwPhysFill(mb2Info, 0, total);
    // From here on the queries see the copy. Tag addresses obtained earlier point to cleared
    // memory and have to be looked up again.
    mb2Info = copy;
    // Alignment and the 4 GB limit depend on the address, so they are checked again for the new
    // place along with the copied tags.
    reason = bootInfoValidateMb2(mb2Info, magic);
    if (reason != 0) return errSet(kErrBootInfo, kLocSaveMb2Recheck, reason);
    return 0;
}

// The parts the record announces are copied and repointed; one without a
// pointer (or a length) is dropped from the flags.
u32 saveMb1String(Mb1Info* r, u32 flag, u32* pointer) {
    // Works on the caller's local record. The field serves as source and destination: copyString
    // reads the old address first and replaces it once the copy is made.
    if ((r->flags & flag) == 0) return 0;
    if (*pointer == 0) {
        r->flags &= ~flag;
        return 0;
    }
    return copyString(*pointer, pointer);
}

u32 saveMb1Table(Mb1Info* r, u32 flag, u32* pointer, u32* length) {
    if ((r->flags & flag) == 0) return 0;
    // Clearing the flag is what makes the part absent, since the flags are tested before its
    // address is used.
    if (*pointer == 0 || *length == 0) {
        r->flags &= ~flag;
        *pointer = 0;
        *length = 0;
        return 0;
    }
    return copyBlock(*pointer, *length, pointer);
}

u32 saveMb1() {
    u32 error = bootInfoValidateMb1(mb1Info, magic);
    if (error != 0) return errSet(kErrBootInfo, kLocSaveMb1Invalid, error);
    Mb1Info r;
    // Changes go into this local record, and mb1Info moves only after everything is copied. A
    // failure on the way leaves the queries on the loader's record.
    hwPhysRead(mb1Info, &r, sizeof(r));
    // Stricter than bootInfoValidateMb1, which accepts a record without modules: saving demands at
    // least one.
    if ((r.flags & kMb1FlagModules) == 0 || r.modsAddr == 0 || r.modsCount == 0) {
        logPrint(3, "No modules loaded by bootloader.\n");
        logPrint(3, "Please check bootloader configuration.\n");
        return errSet(kErrBootInfo, kLocSaveMb1NoModules, r.flags, r.modsAddr, r.modsCount);
    }
    u32 record = heapBlock(sizeof(Mb1Info));
    if (record == 0) return errSet(kErrNotEnoughMemory, kLocSaveMb1Memory, sizeof(Mb1Info));

    if ((error = saveMb1String(&r, kMb1FlagCommandLine, &r.cmdline)) != 0) return error;

    u32 tableSize = r.modsCount * static_cast<u32>(sizeof(Mb1Module));  // below 4 GB: validated
    u32 table = heapBlock(tableSize);
    if (table == 0) return errSet(kErrNotEnoughMemory, kLocSaveMb1Memory, tableSize);
    for (u32 i = 0; i < r.modsCount; ++i) {
        Mb1Module module;
        // Only the table entry and its string are copied. Start and end keep pointing to the
        // contents where the loader put them, so that memory must stay intact until the modules
        // have been used.
        hwPhysRead(static_cast<u64>(r.modsAddr) + i * sizeof(Mb1Module), &module, sizeof(module));
        if (module.string != 0 && (error = copyString(module.string, &module.string)) != 0) return error;
        hwPhysWrite(static_cast<u64>(table) + i * sizeof(Mb1Module), &module, sizeof(module));
    }
    r.modsAddr = table;

    if ((error = saveMb1Table(&r, kMb1FlagMemoryMap, &r.mmapAddr, &r.mmapLength)) != 0) return error;
    if ((error = saveMb1Table(&r, kMb1FlagDrives, &r.drivesAddr, &r.drivesLength)) != 0) return error;
    if ((error = saveMb1String(&r, kMb1FlagLoaderName, &r.bootLoaderName)) != 0) return error;
    // The record has no length field for the APM table, so the fixed size goes in through a local
    // variable.
    u32 apmLength = kMb1ApmTableSize;
    if ((error = saveMb1Table(&r, kMb1FlagApmTable, &r.apmTable, &apmLength)) != 0) return error;

    // Written only now, when the fields of the local record point to the copies; the new record
    // becomes visible with the next assignment.
    hwPhysWrite(record, &r, sizeof(r));
    mb1Info = record;
    // Runs the same checks on the copy, which also confirms that the heap addresses put into it
    // lie below 4 GB where a table's range is checked.
    error = bootInfoValidateMb1(mb1Info, magic);
    if (error != 0) return errSet(kErrBootInfo, kLocSaveMb1Recheck, error);
    return 0;
}

// Tag checks of the Multiboot-2 validation.
u32 checkMemoryMapTag(u64 tag, u32 size) {
    u32 entrySize = hwPhysRead32(tag + offsetof(Mb2MmapTag, entrySize));
    // An entry must hold base, length and type to be read at all.
    if (entrySize < sizeof(Mb2MmapEntry) || entrySize % 8 != 0) return kMb2BadMemoryMap;
    // At least one whole entry must follow the tag's fixed part. This also makes sure that size -
    // at in the loop below starts without wrapping.
    if (size < static_cast<u64>(entrySize) + sizeof(Mb2MmapTag) || size % 8 != 0) return kMb2BadMemoryMap;
    // Steps by the announced entry size, which may exceed the known layout. With a 16-byte fixed
    // part, 24-byte entries and a size of 64, entries are read at 16 and 40, and the loop stops at
    // 64. One entry of length 0 makes the tag bad.
    for (u32 at = sizeof(Mb2MmapTag); entrySize <= size - at; at += entrySize)
        if (hwPhysRead64(tag + at + offsetof(Mb2MmapEntry, length)) == 0) return kMb2BadMemoryMap;
    return 0;
}

// The caller has already made sure that the tag fits in the information. Types without a case pass
// unchecked, so an unknown tag does not stop the boot.
u32 checkTag(u64 tag, u32 type, u32 size) {
    switch (type) {
    case kMb2TagMemoryMap: return checkMemoryMapTag(tag, size);
    case kMb2TagFramebuffer: {
        // EGA text and indexed-colour tags are legal; only an RGB claim
        // needs the colour fields.
        if (size < sizeof(Mb2FramebufferTag)) return kMb2BadFramebuffer;
        u8 kind = hwPhysRead8(tag + offsetof(Mb2FramebufferTag, framebufferType));
        if (kind == kMb2FramebufferTypeRgb && size < kMb2FramebufferRgbTagSize) return kMb2BadFramebuffer;
        return 0;
    }
    case kMb2TagEfi64SystemTable:
        // Size and presence of the pointer are checked, not its range: an address above 4 GB
        // passes here, but bootInfoEfiSystemTable returns 0 for it.
        if (size != sizeof(Mb2EfiSystemTableTag) || hwPhysRead64(tag + offsetof(Mb2EfiSystemTableTag, pointer)) == 0)
            return kMb2BadEfiSystemTable;
        return 0;
    case kMb2TagEfiMemoryMap: {
        u32 descriptorSize = hwPhysRead32(tag + offsetof(Mb2EfiMemoryMapTag, descriptorSize));
        // Firmware may use descriptors longer than the known layout, so only a minimum is
        // demanded, along with room for at least one descriptor.
        if (descriptorSize < sizeof(EfiMemoryDescriptor) ||
            size < static_cast<u64>(descriptorSize) + sizeof(Mb2EfiMemoryMapTag))
            return kMb2BadEfiMemoryMap;
        return 0;
    }
    default: return 0;
    }
}

}  // namespace

// Has to run before the queries. With any other magic both addresses become 0: the queries find
// nothing, and bootInfoSave fails in the Multiboot-1 check with kDetailMagic.
void bootInfoRecord(u32 loaderMagic, u32 information) {
    magic = loaderMagic;
    mb1Info = loaderMagic == kMultiboot1Magic ? information : 0;
    mb2Info = loaderMagic == kMultiboot2Magic ? information : 0;
}

u32 bootInfoMagic() { return magic; }
u32 bootInfoMb1() { return mb1Info; }
u32 bootInfoMb2() { return mb2Info; }

u32 bootInfoValidateMb1(u32 record, u32 recordMagic) {
    if (recordMagic != kMultiboot1Magic) return errSet(kErrBootloader, kLocMb1Magic, kDetailMagic, recordMagic);
    u32 error = bootModuleCheckSlot(record);
    if (error != 0) return error;
    // The record is read in one piece below, so all of it has to lie under 4 GB, not just its
    // first byte.
    if (!below4Gb(record, sizeof(Mb1Info))) return errSet(kErrBootloader, kLocMb1Slot, kDetailNullPointer, record);
    Mb1Info r;
    hwPhysRead(record, &r, sizeof(r));

    if ((r.flags & kMb1FlagCommandLine) != 0 && (error = bootModuleCheckSlot(r.cmdline)) != 0) return error;

    if ((error = bootInfoValidateMb1Modules(record)) != 0) return error;

    // The a.out and ELF symbol descriptions share the same bytes of the record, so both flags
    // together contradict each other.
    if ((r.flags & kMb1FlagAoutSymbols) != 0 && (r.flags & kMb1FlagElfSections) != 0)
        return errSet(kErrBootloader, kLocMb1Symbols, kDetailSymbols, r.flags);

    if ((r.flags & kMb1FlagMemoryMap) != 0 && !tableUsable(r.mmapAddr, r.mmapLength))
        return errSet(kErrBootloader, kLocMb1MemoryMap, kDetailMemoryMap, r.mmapAddr, r.mmapLength);

    if ((r.flags & kMb1FlagDrives) != 0 && (error = validateDrives(r.drivesAddr, r.drivesLength)) != 0) return error;

    if ((r.flags & kMb1FlagLoaderName) != 0 && (error = bootModuleCheckSlot(r.bootLoaderName)) != 0) return error;
    if ((r.flags & kMb1FlagApmTable) != 0 && (error = bootModuleCheckSlot(r.apmTable)) != 0) return error;
    return 0;
}

u32 bootInfoValidateMb1Modules(u32 record) {
    if (record == 0 || !below4Gb(record, sizeof(Mb1Info)))
        return errSet(kErrBootloader, kLocMb1Slot, kDetailNullPointer, record);
    Mb1Info r;
    hwPhysRead(record, &r, sizeof(r));
    // No modules is a valid list here. Callers that need some, such as saveMb1 and findConfigMb1,
    // test for that themselves.
    if ((r.flags & kMb1FlagModules) == 0 || r.modsCount == 0) return 0;
    // Tested before the table is read. The product is 64-bit: 0xFFFFFFFF entries of 16 bytes would
    // wrap in 32 bits. The count limit also keeps the loop below short.
    if (r.modsAddr == 0 || r.modsCount > kBootModulesMax ||
        !below4Gb(r.modsAddr, static_cast<u64>(r.modsCount) * sizeof(Mb1Module)))
        return errSet(kErrBootloader, kLocMb1Modules, kDetailModules, r.modsAddr, r.modsCount);
    for (u32 i = 0; i < r.modsCount; ++i) {
        // An entry without a string makes the whole list invalid. That includes a list which
        // bootUnusedFilesWarn has cleared.
        u32 string = hwPhysRead32(static_cast<u64>(r.modsAddr) + i * sizeof(Mb1Module) + offsetof(Mb1Module, string));
        u32 error = bootModuleCheckSlot(string);
        if (error != 0) return error;
    }
    return 0;
}

// Returns 0 or a kMb2Bad or alignment reason and sets no error itself, unlike the Multiboot-1
// checks.
u32 bootInfoValidateMb2(u32 information, u32 informationMagic) {
    if (informationMagic != kMultiboot2Magic || information == 0) return kMb2BadMagic;
    if (information % kMb2InfoAlignment != 0) return kMb2Unaligned;
    u32 total = hwPhysRead32(information);
    if (total < kMb2InfoHeader || !below4Gb(information, total)) return kMb2BadTagChain;
    for (u32 offset = kMb2InfoHeader; offset < total && total - offset >= sizeof(Mb2Tag);) {
        u64 tag = static_cast<u64>(information) + offset;
        u32 type = hwPhysRead32(tag);
        u32 size = hwPhysRead32(tag + 4);
        // The end tag stops the walk, but it is not required: tags that simply run up to the total
        // size are accepted too.
        if (type == kMb2TagEnd) break;
        if (size < sizeof(Mb2Tag) || size > total - offset) return kMb2BadTagChain;
        u32 reason = checkTag(tag, type, size);
        if (reason != 0) return reason;
        // The last tag may lack its padding. With 22 bytes left, a tag of 21 bytes is valid, but
        // the step of 24 would pass the end.
        if (align8(size) > total - offset) break;
        offset += align8(size);
    }
    return 0;
}

u32 bootInfoSave() {
    // Needs bootInfoRecord first and a working heap. With no Multiboot-2 information the
    // Multiboot-1 path runs, and its validation reports whatever is missing.
    if (mb2Info != 0) return saveMb2();
    return saveMb1();
}

u32 bootModuleGet(u32 n, u32* entry) {
    if (mb1Info == 0 || (mb1Field(offsetof(Mb1Info, flags)) & kMb1FlagModules) == 0)
        return errSet(kErrBootInfo, kLocModuleGet, kDetailNoModules, n);
    // Modules are numbered from 1: with 16-byte entries, n = 3 gives the entry at offset 32 of the
    // table. The upper bound is the cut count, so an entry lies below 4 GB.
    if (n == 0 || n > mb1ModuleCount(mb1Info)) return errSet(kErrBootInfo, kLocModuleGet, kDetailModuleIndex, n);
    *entry = mb1Field(offsetof(Mb1Info, modsAddr)) + (n - 1) * static_cast<u32>(sizeof(Mb1Module));
    return 0;
}

// Start with a cursor of 0 and pass it back unchanged. For Multiboot-1 it is the number of modules
// already delivered, for Multiboot-2 the address of the last module tag, so it must not be carried
// across bootInfoSave.
bool bootModuleNext(u32* cursor, BootModule* module) {
    if (mb1Info != 0) {
        if (*cursor >= mb1ModuleCount(mb1Info)) return false;
        u32 entry = 0;
        if (bootModuleGet(*cursor + 1, &entry) != 0) return false;
        ++*cursor;
        module->entry = entry;
        module->start = hwPhysRead32(static_cast<u64>(entry) + offsetof(Mb1Module, start));
        module->end = hwPhysRead32(static_cast<u64>(entry) + offsetof(Mb1Module, end));
        module->string = hwPhysRead32(static_cast<u64>(entry) + offsetof(Mb1Module, string));
        module->stringLimit = stringLimitAt(module->string);
        return true;
    }
    for (u32 size = 0;;) {
        u32 tag = findTag(mb2Info, kMb2TagModule, *cursor, &size);
        if (tag == 0) return false;
        *cursor = tag;
        // The cursor has already moved to this tag, so the next search goes on behind it instead
        // of finding it again.
        if (size < sizeof(Mb2ModuleTag)) continue;  // too short to describe a module
        module->entry = tag;
        module->start = hwPhysRead32(static_cast<u64>(tag) + offsetof(Mb2ModuleTag, start));
        module->end = hwPhysRead32(static_cast<u64>(tag) + offsetof(Mb2ModuleTag, end));
        // The string fills the rest of the tag, so the tag's size bounds it even when its zero is
        // missing. With a 16-byte fixed part, a size of 27 leaves 11 bytes; a size of 16 means no
        // string.
        module->stringLimit = size - static_cast<u32>(sizeof(Mb2ModuleTag));
        module->string = module->stringLimit != 0 ? tag + static_cast<u32>(sizeof(Mb2ModuleTag)) : 0;
        return true;
    }
}

// Pass 0 for the first tag of a type and the returned address for the next one. The size is
// written only when a tag is found.
u32 bootInfoFindMb2Tag(u32 type, u32 after, u32* size) { return findTag(mb2Info, type, after, size); }

// In KiB, as Multiboot counts it. A result of 0 also stands for a loader that did not give the
// value.
u32 bootInfoLowerMemory() {
    if (mb1Info != 0)
        return (mb1Field(offsetof(Mb1Info, flags)) & kMb1FlagMemory) != 0 ? mb1Field(offsetof(Mb1Info, memLower)) : 0;
    u32 size = 0;
    u32 tag = findMb2(kMb2TagBasicMemory, &size);
    if (tag == 0 || size < sizeof(Mb2BasicMemoryTag)) return 0;
    return hwPhysRead32(static_cast<u64>(tag) + offsetof(Mb2BasicMemoryTag, memLower));
}

// KiB counted from the 1 MB mark, not from address 0; 0 again stands for an absent value too.
u32 bootInfoUpperMemory() {
    if (mb1Info != 0)
        return (mb1Field(offsetof(Mb1Info, flags)) & kMb1FlagMemory) != 0 ? mb1Field(offsetof(Mb1Info, memUpper)) : 0;
    u32 size = 0;
    u32 tag = findMb2(kMb2TagBasicMemory, &size);
    if (tag == 0 || size < sizeof(Mb2BasicMemoryTag)) return 0;
    return hwPhysRead32(static_cast<u64>(tag) + offsetof(Mb2BasicMemoryTag, memUpper));
}

u32 bootInfoCommandLine() {
    if (mb1Info != 0) {
        if ((mb1Field(offsetof(Mb1Info, flags)) & kMb1FlagCommandLine) == 0) return 0;
        return mb1Field(offsetof(Mb1Info, cmdline));
    }
    u32 size = 0;
    u32 tag = findMb2(kMb2TagCommandLine, &size);
    // The text starts right behind the tag's type and size. A tag of exactly 8 bytes has no text
    // and counts as no command line.
    return tag != 0 && size > sizeof(Mb2Tag) ? tag + static_cast<u32>(sizeof(Mb2Tag)) : 0;
}

u32 bootInfoCommandLineAlias() { return bootInfoCommandLine(); }

void bootInfoDrives(u32* address, u32* length) {
    *address = 0;
    *length = 0;
    // The outputs are already 0 at this point, so Multiboot-2 and a record without drives both
    // give an empty table.
    if (mb1Info == 0 || (mb1Field(offsetof(Mb1Info, flags)) & kMb1FlagDrives) == 0) return;
    *address = mb1Field(offsetof(Mb1Info, drivesAddr));
    *length = mb1Field(offsetof(Mb1Info, drivesLength));
}

u32 bootInfoBootDevice() { return mb1Info != 0 ? mb1Field(offsetof(Mb1Info, bootDevice)) : 0; }

u32 bootInfoApmTable() {
    if (mb1Info == 0 || (mb1Field(offsetof(Mb1Info, flags)) & kMb1FlagApmTable) == 0) return 0;
    return mb1Field(offsetof(Mb1Info, apmTable));
}

u32 bootInfoAcpiRsdp() {
    if (mb1Info != 0) return 0;
    u32 size = 0;
    // The newer ACPI table is preferred. The old one is tried when the new tag is absent and also
    // when it is too short.
    u32 tag = findMb2(kMb2TagAcpiNew, &size);
    // The address points into the tag, which holds a copy of the RSDP itself. It therefore changes
    // when bootInfoSave moves the tags.
    if (tag != 0 && size >= kMb2AcpiNewTagMinimum) return tag + static_cast<u32>(sizeof(Mb2Tag));
    tag = findMb2(kMb2TagAcpiOld, &size);
    if (tag != 0 && size >= kMb2AcpiOldTagMinimum) return tag + static_cast<u32>(sizeof(Mb2Tag));
    return 0;
}

u32 bootInfoEfiSystemTable() {
    if (mb1Info != 0) return 0;
    u32 size = 0;
    u32 tag = findMb2(kMb2TagEfi64SystemTable, &size);
    if (tag == 0 || size < sizeof(Mb2EfiSystemTableTag)) return 0;
    u64 pointer = hwPhysRead64(static_cast<u64>(tag) + offsetof(Mb2EfiSystemTableTag, pointer));
    // Callers work with 32-bit addresses; a table above 4 GB is reported as absent rather than
    // with a truncated address.
    return pointer < k4GiB ? static_cast<u32>(pointer) : 0;
}

bool bootInfoEfiBootServicesActive() {
    if (mb1Info != 0) return false;
    u32 size = 0;
    // The tag's presence is the whole message: the loader has not ended the EFI boot services. Its
    // size does not matter.
    return findMb2(kMb2TagEfiBootServices, &size) != 0;
}

u32 bootInfoEfiMemoryMap(u32* descriptorSize, u32* count) {
    *descriptorSize = 0;
    *count = 0;
    if (mb1Info != 0) return 0;
    u32 size = 0;
    u32 tag = findMb2(kMb2TagEfiMemoryMap, &size);
    if (tag == 0 || size < sizeof(Mb2EfiMemoryMapTag)) return 0;
    u32 descriptor = hwPhysRead32(static_cast<u64>(tag) + offsetof(Mb2EfiMemoryMapTag, descriptorSize));
    // A descriptor smaller than the EFI layout cannot be read.
    if (descriptor < sizeof(EfiMemoryDescriptor)) return 0;
    *descriptorSize = descriptor;
    *count = (size - static_cast<u32>(sizeof(Mb2EfiMemoryMapTag))) / descriptor;
    // The address of the first descriptor. Walk by the returned descriptor size, not by the
    // structure's size. The count is rounded down, so an incomplete last descriptor is left out:
    // 100 bytes at 48 each give 2.
    return tag + static_cast<u32>(sizeof(Mb2EfiMemoryMapTag));
}

bool bootInfoFramebuffer(u64* address, u32* width, u32* height, u32* pixelsPerLine) {
    if (mb1Info != 0) return false;
    u32 size = 0;
    u32 tag = findMb2(kMb2TagFramebuffer, &size);
    if (tag == 0) return false;
    // Only an RGB framebuffer can carry the text console; loaders also pass
    // EGA text and indexed-colour tags here.
    u64 at = tag;
    if (size < kMb2FramebufferRgbTagSize ||
        hwPhysRead8(at + offsetof(Mb2FramebufferTag, framebufferType)) != kMb2FramebufferTypeRgb)
        return false;
    u64 base = hwPhysRead64(at + offsetof(Mb2FramebufferTag, address));
    u32 pitch = hwPhysRead32(at + offsetof(Mb2FramebufferTag, pitch));
    u32 w = hwPhysRead32(at + offsetof(Mb2FramebufferTag, width));
    u32 h = hwPhysRead32(at + offsetof(Mb2FramebufferTag, height));
    // The pitch is in bytes and a pixel is taken as 4 of them. A width of 1024 needs a pitch of
    // 4096; a 24-bit mode with a pitch of 3072 gives only 768 and is refused.
    if (base == 0 || base < kFramebufferMinAddress || pitch / 4 < w) return false;
    *address = base;
    *width = w;
    *height = h;
    *pixelsPerLine = pitch / 4;
    return true;
}

bool bootInfoFromOwnEfiLoader() {
    if (mb1Info != 0) return false;
    u32 size = 0;
    u32 tag = findMb2(kMb2TagLoaderName, &size);
    // The name is compared together with its zero, so that a longer name with the same beginning
    // does not match. The tag therefore needs 8 bytes of header and 8 of name.
    if (tag != 0 && size >= sizeof(Mb2Tag) + sizeof(kOwnEfiLoaderName)) {
        char name[sizeof(kOwnEfiLoaderName)];
        hwPhysRead(static_cast<u64>(tag) + sizeof(Mb2Tag), name, sizeof(name));
        if (memcmp(name, kOwnEfiLoaderName, sizeof(name)) == 0) return true;
    }
    u32 ignored = 0;
    // Whatever the name, a loader that passes both the 64-bit EFI system table and the EFI memory
    // map counts as well, and biosInitPresence then assumes no BIOS by default.
    return findMb2(kMb2TagEfi64SystemTable, &ignored) != 0 && findMb2(kMb2TagEfiMemoryMap, &ignored) != 0;
}
