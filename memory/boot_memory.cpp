// The loader's memory map as range nodes, the reservations the boot
// information asks for, and module copies in reserved memory.
//
// The loader's tables are outside input: every walk is bounded by the table's
// own length and a fixed entry count, and sizes are computed in 64 bits.
#include "memory/boot_memory.h"

#include "config/bios_presence.h"
#include "config/boot_modules.h"
#include "config/bootinfo.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"

namespace {

// Carries the loader's data into the hypervisor's memory map and hands configured files to their
// users. Both entry points that branch on the loader's protocol try Multiboot 1 first, then
// Multiboot 2, and do nothing when neither is there. Regions come from the loader's own map, with
// the EFI map as the Multiboot 2 fallback, while the module walk reserves each module where it
// lies. That reservation has to come before bootModuleFindFile, because it keeps the new file
// blocks off the modules still to be copied.
constexpr u32 kLocInvalidModule = 0x0205B001;
constexpr u32 kLocModuleReserve = 0x0205B002;
constexpr u32 kLocFileArguments = 0x0206B001;
constexpr u32 kLocFileTooLarge = 0x0206B002;
constexpr u32 kLocFileReserve = 0x0206B003;

// An entry must hold base, length and type to be read at all.
constexpr u32 kMb1EntryMinSize = sizeof(Mb1MmapEntry) - sizeof(u32);
// Base (8 bytes), length (8) and type (4); anything behind them in an entry is not read.
constexpr u32 kMb2EntryMinSize = 20;
constexpr u32 kEfiPageShift = 12;
constexpr u64 kEfiMaxPages = ~0ull >> kEfiPageShift;

// Saturates instead of shifting bits out: 0x100 pages give 0x100000 bytes, while a count above
// kEfiMaxPages gives the largest 64-bit value rather than a small, believable length.
u64 efiBytes(u64 pages) { return pages > kEfiMaxPages ? ~0ull : pages << kEfiPageShift; }

// EFI types kept in place as firmware areas: reserved, runtime code and
// data, unusable, ACPI, memory-mapped I/O and the rest up to 15.
bool efiTypeKeptInPlace(u32 type) { return type == 0 || type == 5 || type == 6 || (type >= 8 && type <= 15); }

struct EfiDescriptorView {
    u32 type;
    u64 start;
    u64 pages;
};

// Reads just the three fields used here, one by one through physical reads, so the descriptor
// needs no mapping of its own.
EfiDescriptorView readDescriptor(u64 at) {
    EfiDescriptorView d;
    d.type = hwPhysRead32(at + offsetof(EfiMemoryDescriptor, type));
    d.start = hwPhysRead64(at + offsetof(EfiMemoryDescriptor, physicalStart));
    d.pages = hwPhysRead64(at + offsetof(EfiMemoryDescriptor, pages));
    return d;
}

// Appends one region; false (the list freed) when the node cannot be made.
bool addRegion(MemRange** first, MemRange** last, u64 base, u64 length, u32 type) {
    MemRange* node = memNewRangeNode(base, length, type);
    if (node == nullptr) {
        // The partial list is dropped as a whole, so a caller sees either every region added so
        // far or none.
        memFreeRangeList(*first);
        *first = nullptr;
        *last = nullptr;
        return false;
    }
    if (*last != nullptr) {
        memInsertAfter(*last, node);
    } else {
        *first = node;
    }
    *last = node;
    return true;
}

// Returns the last node of the list, not the first. Null stands for a missing map, an empty one
// and a node that could not be made alike.
MemRange* mb1Regions() {
    u32 info = bootInfoMb1();
    // The map's address and length fields mean something only when the loader set this flag.
    if ((hwPhysRead32(static_cast<u64>(info) + offsetof(Mb1Info, flags)) & kMb1FlagMemoryMap) == 0) return nullptr;
    u64 at = hwPhysRead32(static_cast<u64>(info) + offsetof(Mb1Info, mmapAddr));
    u64 end = at + hwPhysRead32(static_cast<u64>(info) + offsetof(Mb1Info, mmapLength));
    // The sum of two 32-bit values can pass 4 GB; the walk must not follow it beyond the 32-bit
    // space the table lies in.
    if (end > k4GiB) end = k4GiB;
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    for (u32 count = 0; count < kBootMb1RegionsMax && at + sizeof(Mb1MmapEntry) <= end; ++count) {
        u32 size = hwPhysRead32(at + offsetof(Mb1MmapEntry, size));
        // Regions read before the bad entry are kept.
        if (size < kMb1EntryMinSize) break;  // the next entry could not be found
        u64 base = hwPhysRead64(at + offsetof(Mb1MmapEntry, base));
        u64 length = hwPhysRead64(at + offsetof(Mb1MmapEntry, length));
        u32 type = hwPhysRead32(at + offsetof(Mb1MmapEntry, type));
        if (!addRegion(&first, &last, base, length, type)) return nullptr;
        // The size field does not count itself, so an entry of size 20 is followed by the next one
        // 24 bytes on. The minimum size checked above also guarantees that the walk advances.
        at += static_cast<u64>(size) + sizeof(u32);
    }
    return last;
}

MemRange* mb2Regions() {
    MemRange* first = nullptr;
    MemRange* last = nullptr;
    u32 tagSize = 0;
    u32 tag = bootInfoFindMb2Tag(kMb2TagMemoryMap, 0, &tagSize);
    if (tag != 0) {
        // A malformed memory map tag ends the search with no regions; the EFI map below is tried
        // only when the tag is absent.
        if (tagSize < sizeof(Mb2MmapTag)) return nullptr;
        u32 entrySize = hwPhysRead32(static_cast<u64>(tag) + offsetof(Mb2MmapTag, entrySize));
        if (entrySize < kMb2EntryMinSize) return nullptr;
        u32 count = 0;
        // Here at is an offset from the start of the tag, whose size includes its header. The step
        // is the entry size the loader states, so longer entries still line up. With a 16-byte
        // header, 24-byte entries and a tag of 64 bytes, entries are read at 16 and 40.
        for (u64 at = sizeof(Mb2MmapTag); at + entrySize <= tagSize && count < kBootRegionsMax;
             at += entrySize, ++count) {
            u64 entry = tag + at;
            u64 base = hwPhysRead64(entry + offsetof(Mb2MmapEntry, base));
            u64 length = hwPhysRead64(entry + offsetof(Mb2MmapEntry, length));
            u32 type = hwPhysRead32(entry + offsetof(Mb2MmapEntry, type));
            if (!addRegion(&first, &last, base, length, type)) return nullptr;
        }
        return last;
    }
    u32 descriptorSize = 0;
    u32 count = 0;
    u32 descriptor = bootInfoEfiMemoryMap(&descriptorSize, &count);
    if (descriptor == 0) return nullptr;
    if (count > kBootRegionsMax) count = kBootRegionsMax;
    for (u32 i = 0; i < count; ++i) {
        // The stride is the reported descriptor size, not the structure's own, because firmware
        // may append fields to each descriptor.
        EfiDescriptorView d = readDescriptor(static_cast<u64>(descriptor) + static_cast<u64>(i) * descriptorSize);
        // The bound is the table's size in bytes, which equals its entry count only while its
        // elements are one byte wide.
        if (d.pages == 0 || d.type >= sizeof(kEfiToMemoryType)) continue;
        u32 type = kEfiToMemoryType[d.type];
        // A zero in the table marks an EFI type that adds no region.
        if (type == 0) continue;
        if (!addRegion(&first, &last, d.start, efiBytes(d.pages), type)) return nullptr;
    }
    return last;
}

// A module the loader put on memory that the memory map gives to the
// firmware or a device, or on the hypervisor itself or another module.
void printModuleConflict(u32 index, const BootModule& module) {
    logPrint(0, "Module loaded by bootloader overlaps memory that is already in use:\n");
    logPrint(0, "    index: %u  start: 0x%08X  end: 0x%08X  size: 0x%08X.\n", index, module.start, module.end,
             module.end - module.start);
    logPrint(0, "Please check files and bootloader configuration.\n");
}

// Stops at the first module that is invalid or cannot be reserved, and reports it by its position
// in the loader's list. Reservations made before it stay.
u32 reserveMb1Modules() {
    BootModule module{};
    u32 index = 0;
    for (u32 cursor = 0; bootModuleNext(&cursor, &module); ++index) {
        // Taken before the check, so it wraps when end lies below start; in that case it is only
        // printed and recorded.
        u32 size = module.end - module.start;
        if (module.start == 0 || module.start >= module.end) {
            logPrint(0, "Invalid module loaded by bootloader:\n");
            logPrint(0, "    index: %u  start: 0x%08X  end: 0x%08X  size: 0x%08X.\n", index, module.start, module.end,
                     size);
            logPrint(0, "Please check files and bootloader configuration.\n");
            return errSet(kErrBootInfo, kLocInvalidModule, index, module.start, module.end, size);
        }
        // The window is exactly as long as the module, so the reservation succeeds in place or not
        // at all.
        if (memReserveRange(module.start, module.end, size, 0, kMemTypePrivate, kMemBottomUp, nullptr) != 0) {
            printModuleConflict(index, module);
            return errSet(kErrBootInfo, kLocModuleReserve, index, module.start, module.end, size);
        }
    }
    return 0;
}

u32 reserveMb2Modules() {
    BootModule module{};
    for (u32 cursor = 0, index = 0; bootModuleNext(&cursor, &module); ++index) {
        // Unlike the Multiboot 1 walk, an invalid module is passed over, though it still counts in
        // the index.
        if (module.start == 0 || module.start >= module.end) continue;
        u32 error = memReserveRange(module.start, module.end, module.end - module.start, 0, kMemTypePrivate,
                                    kMemBottomUp, nullptr);
        if (error != 0) {
            printModuleConflict(index, module);
            return error;
        }
    }
    // Firmware areas the EFI map names are kept where they are; an area that
    // is not free (already a device range, or never listed) stays as it is.
    u32 descriptorSize = 0;
    u32 count = 0;
    u32 descriptor = bootInfoEfiMemoryMap(&descriptorSize, &count);
    if (descriptor == 0) return 0;
    if (count > kBootRegionsMax) count = kBootRegionsMax;
    for (u32 i = 0; i < count; ++i) {
        EfiDescriptorView d = readDescriptor(static_cast<u64>(descriptor) + static_cast<u64>(i) * descriptorSize);
        if (d.pages == 0 || !efiTypeKeptInPlace(d.type)) continue;
        u64 length = efiBytes(d.pages);
        // Comparing against the room left below the limit avoids forming start + length before it
        // is known not to wrap.
        if (d.start > kMemPhysLimit || length > kMemPhysLimit - d.start) continue;
        memReserveRange(d.start, d.start + length, length, 0, kMemTypeFirmware, kMemBottomUp, nullptr);
    }
    return 0;
}

// Moves the data through a small stack buffer, so 1200 bytes go as 512, 512 and 176. It copies
// upward and expects ranges that do not overlap.
void copyPhys(u64 destination, u64 source, u32 length) {
    u8 buffer[512];
    for (u32 done = 0; done < length;) {
        u32 n = length - done < sizeof(buffer) ? length - done : static_cast<u32>(sizeof(buffer));
        hwPhysRead(source + done, buffer, n);
        hwPhysWrite(destination + done, buffer, n);
        done += n;
    }
}

}  // namespace

MemRange* bootInfoAddMemoryRegions() {
    if (bootInfoMb1() != 0) return mb1Regions();
    if (bootInfoMb2() != 0) return mb2Regions();
    return nullptr;
}

u32 bootModuleCheckAddresses() {
    if (bootInfoMb1() != 0) return reserveMb1Modules();
    if (bootInfoMb2() != 0) return reserveMb2Modules();
    return 0;
}

// On entry *size is the least room the caller wants behind the header; on success it becomes the
// file's real size, and *data points at the file's first byte, just past the header.
u32 bootModuleFindFile(const char* name, u32 nameLength, bool longHeader, u32* data, u32* size, u32* moduleString) {
    if (name == nullptr || data == nullptr || size == nullptr) return errSet(kErrBootInfo, kLocFileArguments);
    BootModule module{};
    u32 error = bootModuleLookup(name, nameLength, &module);
    if (error != 0) return error;

    u32 fileSize = module.end - module.start;
    u32 header = longHeader ? kBootFileHeaderLong : kBootFileHeaderShort;
    // A caller asking for 0x2000 bytes for a file of 0x1800 gets 0x2000 plus the header. The
    // 64-bit sum cannot wrap, whatever size is asked for.
    u64 wanted = static_cast<u64>(*size > fileSize ? *size : fileSize) + header;
    if (wanted > kBootFileHigh - kBootFileLow) return errSet(kErrBootInfo, kLocFileTooLarge, fileSize, *size);
    u64 base = 0;
    if (memReservePages(kBootFileLow, kBootFileHigh, wanted, kMemTypeSharedAll, kMemTopDown, &base) != 0)
        return errSet(kErrBootInfo, kLocFileReserve, fileSize, static_cast<u32>(wanted));

    u64 at = base;
    if (longHeader) {
        hwPhysWrite32(at, kBootFileMagic);
        at += 4;
    }
    // The size and header length follow the magic in the long form and start the block in the
    // short one.
    hwPhysWrite32(at, fileSize);
    hwPhysWrite32(at + 4, header);
    copyPhys(base + header, module.start, fileSize);
    // The block is shared by every OS: nothing of its earlier contents may show.
    u64 used = static_cast<u64>(header) + fileSize;
    u64 blockEnd = memRoundUpPage(wanted);
    // Clears the extra room asked for and the rest of the last page. With a 16-byte header, a
    // 0x1800-byte file and 0x2000 wanted, that is from 0x1810 up to 0x3000.
    if (blockEnd > used) hwPhysFill(base + used, 0, static_cast<u32>(blockEnd - used));

    *data = static_cast<u32>(base) + header;
    *size = fileSize;
    if (moduleString != nullptr) *moduleString = module.string;
    return errClear();
}

// Resolves where the name points first, and copies a file into memory only when that is a loader
// module. For other locations it still succeeds, so callers must look at *kind before using *data.
u32 bootModuleFindByName(const char* name, u32 nameLength, bool longHeader, u32* data, u32* size, u32* disk,
                         u32* partition, u32* kind, u32* moduleString) {
    if (name == nullptr || data == nullptr || size == nullptr || disk == nullptr || partition == nullptr ||
        kind == nullptr)
        return errSet(kErrBootInfo, kLocFileArguments);
    u32 error = bootImageResolveLocation(name, nameLength, biosIsPresent(), disk, partition, kind);
    if (error != 0) return error;
    if (*kind != kLocationModule) {
        // A disk location is read by its user when the OS is loaded.
        *data = 0;
        *size = 0;
        if (moduleString != nullptr) *moduleString = 0;
        return 0;
    }
    error = bootModuleFindFile(name, nameLength, longHeader, data, size, moduleString);
    if (error != 0) {
        logPrint(0, "Module declared in Hypervisor configuration but not loaded by bootloader:\n  \"%s\"\n", name);
        logPrint(0, "Please check Hypervisor configuration and bootloader configuration.\n");
    }
    return error;
}
