// Guest type 16. LOAD reserves one block for the OS's memory, the control
// module and the fourth file, places the kernel's sections at virtual -
// V, the two text files behind them and fills the boot information; START
// builds the page tables, GDT and IDT and enters the kernel with paging on.
// Every section, file and ramdisk field is checked against the OS's block
// or the partition before a byte moves. The page tables map, besides the
// kernel's first 4 MB, only the one page of hypervisor code that turns
// paging on: never the hypervisor's image or its stacks. A relocated OS's
// tables hold guest-physical addresses only and map no hypervisor page.
#include "os/loaders/tkernel.h"

#include "config/os_section.h"
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "formats/elf.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "os/ctrlmod.h"
#include "os/load_common.h"
#include "os/os_list.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_run.h"
#include "os/os_setup.h"
#include "os/os_start.h"
#include "resources/dev_init.h"
#include "resources/pci_config.h"
#include "resources/pci_irq.h"

namespace {

// These codes tell apart failures that mostly share kErrTkConfig. kLocTables serves both LOAD,
// when it reserves the entry page's table, and START, when it builds the tables.
constexpr u32 kLocMemoryKey = 0x05144001;
constexpr u32 kLocCtrlMod = 0x05144002;
constexpr u32 kLocNeeded = 0x05144003;
constexpr u32 kLocRamdisk = 0x05144004;
constexpr u32 kLocReserve = 0x05144005;
constexpr u32 kLocKernel = 0x05144006;
constexpr u32 kLocText = 0x05144007;
constexpr u32 kLocContext = 0x05144008;
constexpr u32 kLocImage3 = 0x05144009;
constexpr u32 kLocBlock = 0x0514400A;
constexpr u32 kLocStart = 0x0514400C;
constexpr u32 kLocTables = 0x0514400D;

constexpr u32 kCorePathSize = 12;
constexpr u32 kShmPathSize = 12;
// An alignment order is a power of two: 1 << 22 is 0x400000, the same 4 MB as kFourMb.
constexpr u8 kOrder4M = 22;
constexpr u64 kFourMb = 0x400000;
constexpr u64 kPlaceLow = 0x1000000;
constexpr u64 kRelocatedBase = 0x2000000;
constexpr u32 kPciMax = 16;
constexpr u32 kPciListBytes = 256 * sizeof(PciDeviceEntry);
constexpr u32 kPortsMax = 4;
constexpr u32 kPte = 0x3;      // present, writable
constexpr u32 kPteRead = 0x1;  // present, read-only
constexpr u32 kPageEntries = 1024;
constexpr u32 kCpuidFpu = 1u << 0;
constexpr u8 kSpuriousVector = 0x1F;
constexpr u16 kDataSelector = 0x20;
// Limits are sizes minus one: 0x380 bytes hold 112 descriptors of 8 bytes, the last at selector
// 0x378. The IDT's 0x480 bytes hold 144 gates.
constexpr u16 kGdtLimit = 0x37F;
constexpr u16 kIdtLimit = 0x47F;
// Bit 0 turns on protected mode and bit 31 paging.
constexpr u32 kCr0PePg = 0x80000001;

const OsLoaderType kType16 = {kOsTypeTKernel, kOsPlacementFixed, ldrTKernelProbe, ldrTKernelLoad, ldrTKernelStart};

// The GDT: selector, base, limit, access byte, flags.
struct GdtEntry {
    // A byte offset into the table; divided by 8 it gives the index.
    u16 selector;
    u32 base;
    u32 limit;
    u8 access;
    // The descriptor's upper flag nibble. 0xC selects 4 KB granularity and 32-bit operation, so
    // limit 0xFFFFF spans the full 4 GB.
    u8 flags;
};
// Selectors 0x20, 0x28, 0x30 and 0x38 are the same flat data segment at privilege levels 0 to 3.
// Selectors not listed, such as those between 0x40 and 0x358, stay null descriptors because
// buildTables starts from a zeroed array.
constexpr GdtEntry kGdt[] = {
    {0x08, 0, 0xFFFFF, 0x99, 0xC},        {0x10, 0, 0xFFFFF, 0x9C, 0xC},          {0x18, 0, 0xFFFFF, 0xBC, 0xC},
    {0x20, 0, 0xFFFFF, 0x93, 0xC},        {0x28, 0, 0xFFFFF, 0xB2, 0xC},          {0x30, 0, 0xFFFFF, 0xD2, 0xC},
    {0x38, 0, 0xFFFFF, 0xF2, 0xC},        {0x40, 0x80000400, 0x17F, 0x92, 0},     {0x358, 0x90000, 0xFFFF, 0x9A, 0},
    {0x360, 0x90000, 0xFFFF, 0x92, 0},    {0x368, 0x800F0000, 0xFFFF, 0x9A, 0x4}, {0x370, 0x800F0000, 0xFFFF, 0x9A, 0},
    {0x378, 0x800F0000, 0xFFFF, 0x92, 0},
};

const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

const char* imageName(const BootImage* image) { return image->name != nullptr ? image->name : ""; }

// `align` must be a power of two. With 4 MB, 0x400001 becomes 0x800000, while 0x400000 stays as it
// is.
u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

TkLoadContext* contextOf(const OsRecord* os) { return static_cast<TkLoadContext*>(os->loaderContext); }

// A text file: present, not empty, every byte below 0x80.
bool isText(const OsRecord* os, BootImage* image) {
    bool loaded = false;
    // Null and empty files are sorted out before anything is brought in, so these paths have
    // nothing to release.
    if (image == nullptr || image->imageSize == 0 || !ldrProbeBringIn(os, image, &loaded)) return false;
    // A packed file fails here without a scan, since its bytes are not the text itself.
    bool text = image->packType == kImagePlain;
    for (u32 i = 0; text && i < image->imageSize; ++i) text = image->imageAddress[i] < 0x80;
    ldrProbeRelease(image, loaded);
    return text;
}

// `used` is set only for a ramdisk found in a partition. For the fourth file placeImage3 fills
// `start` and `end` and leaves `used` false; with neither, both addresses reach the boot
// information as 0.
struct Ramdisk {
    bool used;
    u32 start;
    u32 end;
};

// Working state of a single LOAD. Each step of loadBody fills fields that later steps read, and
// what START needs is copied into the TkLoadContext at the end.
struct Body {
    OsRecord* os;
    bool relocated;
    u32 numa;
    u64 host;  // host address behind B
    // The kernel, the two text files and the optional fourth file, in list order; the last is null
    // when absent.
    BootImage* images[4];
    u64 r;  // memory_size rounded up to 4 MB
    // B, the guest-physical start of the OS's block. The control module follows at B + R.
    u32 base;
    // V, the distance from physical to virtual: virtual = physical + V. At B = 0x2000000, the
    // address kTkVirtualBase + 0x3000 lies at physical 0x2003000.
    u32 v;
    // First the size reported by ctrlModGuestSize32, then the size that loading the module
    // returned.
    u32 ctrlSize;
    u64 ctrlHost;
    // Virtual addresses without gaps: image1 is the kernel's end, and image2 equals image1End.
    u32 image1, image1End, image2, image2End;
    u32 entry;
    Ramdisk ramdisk;
};

u32 ramdiskRefused(const OsRecord* os, u32 m) {
    logPrint(0, "Failed to load ramdisk for OS in section [%s/%u].\nVerify if key 'file' is set in section [%s/%u]\n",
             "/OS", os->osNumber, "/SHM", m);
    return errSet(kErrTkConfig, kLocRamdisk, os->osNumber, m);
}

// The partition's range is a shared area of the working map.
bool isSharedRange(u64 base, u64 size) {
    // The first range that contains the whole partition decides. Comparing differences avoids
    // adding base and size: 0x1000 bytes at 0x5000 fit a range of 0x2000 bytes at 0x4000, since
    // the offset 0x1000 does not exceed the 0x1000 left over.
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next)
        if (n->base <= base && size <= n->size && base - n->base <= n->size - size) return n->type == kMemTypeSharedAll;
    return false;
}

// Returns 0 with `used` false if no partition is configured or its base or size is missing or
// zero. A partition without a `file` key or with a bad header makes LOAD fail.
u32 findRamdisk(Body& b) {
    OsRecord* os = b.os;
    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", os->osNumber);
    u32 m = 0;
    if (regReadDword(path, "ramdisk_partition_number", &m) != sizeof(u32)) return 0;
    char shm[kShmPathSize];
    snprintf(shm, sizeof(shm), "/SHM/%u", m);
    // Only the presence of the key counts, so two bytes are enough and the text is not used.
    char file[2];
    u64 base = 0;
    u64 size = 0;
    if (regReadString(shm, "file", file, sizeof(file)) == 0) return ramdiskRefused(os, m);
    if (regReadQword(shm, "base", &base) != sizeof(u64) || regReadQword(shm, "size", &size) != sizeof(u64) ||
        base == 0 || size == 0)
        return 0;
    // The header and the data it names must lie inside the partition, and
    // the partition inside a shared area below 4 GB: the guest sees the
    // ramdisk in place.
    struct {
        u32 magic, length, offset;
    } header{};
    if (size < sizeof(header) || base + size > k4GiB || !isSharedRange(base, size)) return ramdiskRefused(os, m);
    // The fields are checked and used from this one local copy, so later changes to the shared
    // memory cannot alter what was checked.
    hwPhysRead(base, &header, sizeof(header));
    // The offset is tested first, so the subtraction cannot go below zero. In a partition of
    // 0x1000 bytes, offset 0x200 allows a length of up to 0xE00.
    if (header.magic != kTkRamdiskMagic || header.offset > size || header.length > size - header.offset)
        return ramdiskRefused(os, m);
    b.ramdisk.used = true;
    b.ramdisk.start = static_cast<u32>(base + header.offset);
    b.ramdisk.end = b.ramdisk.start + header.length;
    return 0;
}

// The fourth file takes no room when a ramdisk partition is in use. Otherwise its size is rounded
// up to whole pages: 5000 bytes need 8192.
u32 image3Size(const Body& b) {
    const BootImage* i3 = b.images[3];
    return b.ramdisk.used || i3 == nullptr ? 0 : static_cast<u32>(alignUp(i3->imageSize, kPageSize4K));
}

void reserveFailed(const OsRecord* os) {
    logPrint(0, "Failed to reserve memory for '%s'.\n", nameOf(os));
    logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size");
}

// Settles B, V and the host address for the later steps. Only the R bytes of the block are
// reserved here; the control module and the fourth file are placed above it afterwards.
u32 reserveMemory(Body& b) {
    OsRecord* os = b.os;
    const u64 i3 = image3Size(b);
    const u64 total = b.r + b.ctrlSize + i3;
    if (b.relocated) {
        // The OS sees its memory at a fixed guest address; host memory of
        // its nodes lies behind it, in 2 MB pieces where the range allows.
        if (osReserveSeenAt(kRelocatedBase, b.r, os->bootCpu, b.numa, false, &b.host) != 0) {
            reserveFailed(os);
            return errSet(kErrTkConfig, kLocReserve, os->osNumber, static_cast<u32>(b.r >> 12));
        }
        b.base = static_cast<u32>(kRelocatedBase);
        b.v = kTkVirtualBase - b.base;
        return 0;
    }
    u64 base = 0;
    u64 got = 0;
    // The search asks for the total, so that the hole also has room for what follows the block,
    // but the reservation covers R only. A base other than the one found counts as a failure.
    if (memFindPlacement(kPlaceLow, static_cast<u64>(kTkVirtualBase) + i3, total, kOrder4M, kMemBottomUp, &base) != 0 ||
        memReserveRange(base, base + b.r, b.r, kOrder4M, os->bootCpu, kMemBottomUp, &got) != 0 || got != base) {
        reserveFailed(os);
        return errSet(kErrTkConfig, kLocReserve, os->osNumber, static_cast<u32>(total >> 12));
    }
    b.base = static_cast<u32>(base);
    b.host = base;
    b.v = kTkVirtualBase - b.base;
    return 0;
}

// The caller's own error code is replaced by kErrTkConfig; the location tells which kind of file
// failed.
u32 fileFailed(const Body& b, const BootImage* image, u32 location) {
    logPrint(0, "Failed to load T-Kernel file '%s'\n", imageName(image));
    return errSet(kErrTkConfig, location, b.os->osNumber);
}

// The kernel's sections at virtual - V, inside [B + 0x3000, B + R): the
// block and the tables below stay the hypervisor's to write.
u32 loadKernel(Body& b) {
    BootImage* k = b.images[0];
    bool loaded = false;
    if (!ldrProbeBringIn(b.os, k, &loaded)) return fileFailed(b, k, kLocKernel);
    u32 low = 0;
    u32 end = 0;
    u32 error = elfLoadExtent(k, &low, &end);
    // writeBootInfo later zeroes the first kTkBlockClear bytes of the block, so a section placed
    // there would be wiped after it was loaded.
    const u64 lowest = static_cast<u64>(kTkVirtualBase) + kTkBlockClear;
    // The subtraction is 64 bits wide, so an end below the virtual base turns into a huge number
    // and is refused as well.
    if (error == 0 && (low < lowest || end - static_cast<u64>(kTkVirtualBase) > b.r)) error = kErrTkConfig;
    if (error == 0) {
        GuestMemory view;
        osGuestMemory(b.os, &view);
        // 0 - V is the 32-bit negative of V; adding it to a virtual address gives the physical
        // one.
        error = elfLoadSectionsToGuestAt(k, &view, 0u - b.v, b.base, b.base + b.r);
        // Taken while the image is still held, since the header belongs to it. The entry is a
        // virtual address.
        b.entry = reinterpret_cast<const Elf32Header*>(k->imageAddress)->entry;
    }
    ldrProbeRelease(k, loaded);
    if (error != 0) return fileFailed(b, k, kLocKernel);
    b.image1 = end;
    return 0;
}

// A text file without its comments at virtual `at`; *end its virtual end.
u32 copyText(Body& b, BootImage* image, u32 at, u32* end) {
    bool loaded = false;
    if (!ldrProbeBringIn(b.os, image, &loaded)) return fileFailed(b, image, kLocText);
    // Stripping only drops bytes, so the file's own size is always enough for the result.
    u8* text = static_cast<u8*>(malloc(image->imageSize));
    u32 error = text == nullptr ? kErrNotEnoughMemory : 0;
    u32 size = 0;
    if (error == 0) size = ldrTkStripComments(image->imageAddress, image->imageSize, text);
    ldrProbeRelease(image, loaded);
    const u64 limit = static_cast<u64>(kTkVirtualBase) + b.r;
    // `at` is compared with the limit first, so that limit - at cannot wrap. What counts is the
    // stripped size, not the file's.
    if (error == 0 && (at > limit || size > limit - at)) error = kErrTkConfig;
    if (error == 0) {
        GuestMemory view;
        osGuestMemory(b.os, &view);
        error = gmWrite(&view, at - b.v, text, size);
    }
    free(text);
    if (error != 0) return fileFailed(b, image, kLocText);
    *end = at + size;
    return 0;
}

// Needs the control module's final size, so it runs after the module is loaded. With size 0 the
// addresses from findRamdisk stay as they are.
u32 placeImage3(Body& b) {
    BootImage* i3 = b.images[3];
    const u32 size = image3Size(b);
    if (size == 0) return 0;
    // For B = 0x2000000, R = 0x1000000 and a module of 0x5800 bytes, the sum 0x3005800 is rounded
    // up to 0x3006000.
    const u64 at = alignUp(static_cast<u64>(b.base) + b.r + b.ctrlSize, kPageSize4K);
    u64 got = 0;
    bool loaded = false;
    const bool placed = b.relocated ? osReserveSeenAt(at, size, b.os->bootCpu, b.numa, false, &got) == 0
                                    : memReserveRange(at, at + size, size, kMemPageOrder, b.os->bootCpu, kMemBottomUp,
                                                      &got) == 0 &&
                                          got == at;
    if (!placed || !ldrProbeBringIn(b.os, i3, &loaded)) return fileFailed(b, i3, kLocImage3);
    GuestMemory view;
    osGuestMemory(b.os, &view);
    const u32 error = gmWrite(&view, at, i3->imageAddress, i3->imageSize);
    ldrProbeRelease(i3, loaded);
    if (error != 0) return fileFailed(b, i3, kLocImage3);
    b.ramdisk.start = static_cast<u32>(at);
    // The end follows the file's true size, not the page-rounded size that was reserved.
    b.ramdisk.end = static_cast<u32>(at + i3->imageSize);
    return 0;
}

void listPci(const OsRecord* os, TkBootInfo* info) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    PciDeviceEntry* list = static_cast<PciDeviceEntry*>(malloc(kPciListBytes));
    if (list == nullptr) return;
    const u32 bytes = regReadBinary(path, kPciKeyDevices, list, kPciListBytes);
    const u32 count = bytes / sizeof(PciDeviceEntry);
    u32 n = 0;
    for (; n < count && n < kPciMax; ++n) {
        const PciDeviceEntry& e = list[n];
        TkPciEntry& t = info->pci[n];
        // Bus in the high byte, device in bits 3 to 7, function in bits 0 to 2: bus 1, device 2,
        // function 1 gives 0x0111. The configuration reads below use `realFunction` instead.
        t.location = static_cast<u16>(e.bus << 8 | (e.device & 0x1F) << 3 | (e.function & 0x7));
        const u32 id = pciCfgRead32(e.bus, e.device, e.realFunction, 0);
        t.vendor = static_cast<u16>(id);
        t.device = static_cast<u16>(id >> 16);
        // The upper half of configuration register 8 holds the class and subclass.
        t.classCode = static_cast<u16>(pciCfgRead32(e.bus, e.device, e.realFunction, 8) >> 16);
    }
    // 0xFFFF ends the list; a full table of 16 entries has no end mark.
    if (n < kPciMax) info->pci[n].location = 0xFFFF;
    free(list);
}

void listPorts(const OsRecord* os, TkBootInfo* info) {
    u32 at = 0;
    const u8* owners = devGetComOwners();
    for (u32 i = 0; owners != nullptr && i < devGetComCount() && at < kPortsMax; ++i)
        if (owners[i] == os->bootCpu) info->serial[at++] = devGetComBase(i);
    const u16 logPort = os->modeRecord != nullptr ? os->modeRecord->comToLogPort : 0;
    // A log port of 0 means there is none and counts as listed, so nothing is appended. A real one
    // is added only if the OS does not own it already and one of the four places is free.
    bool listed = logPort == 0;
    for (u32 i = 0; i < at; ++i) listed = listed || info->serial[i] == logPort;
    if (!listed && at < kPortsMax) info->serial[at] = logPort;
    at = 0;
    owners = devGetLptOwners();
    for (u32 i = 0; owners != nullptr && i < devGetLptCount() && at < kPortsMax; ++i)
        if (owners[i] == os->bootCpu) info->parallel[at++] = devGetLptBase(i);
}

// Runs last, because it records addresses that all the earlier steps produce. Addresses of the
// kernel and text files are virtual, those of the control module and ramdisk physical.
u32 writeBootInfo(const Body& b) {
    TkBootInfo info{};
    listPci(b.os, &info);
    info.image2End = b.image2End;
    info.fixed604 = 0x8009F000;
    info.fixed608 = 0x80100000;
    info.ramEnd = static_cast<u32>(kTkVirtualBase + b.r);
    info.image1 = b.image1;
    info.image1End = b.image1End;
    info.image2 = b.image2;
    info.image2End2 = b.image2End;
    info.fixed620 = 0x4E37C003;
    info.ctrlModBase = static_cast<u32>(b.base + b.r);
    info.ctrlModSize = b.ctrlSize;
    info.v = b.v;
    info.one644 = 1;
    info.tscKhz = cpuGetTscFrequency();
    CpuidRegs r{};
    hwCpuid(0, 0, &r);
    // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX.
    memcpy(info.vendor, &r.ebx, 4);
    memcpy(info.vendor + 4, &r.edx, 4);
    memcpy(info.vendor + 8, &r.ecx, 4);
    hwCpuid(1, 0, &r);
    info.signature = r.eax;
    // The family comes from bits 8 to 11 of the signature, and an FPU adds 0x10000: signature
    // 0x306A9 with an FPU gives 0x10066.
    info.cpuFamily = 0x60 | ((r.eax >> 8) & 0xF) | ((r.edx & kCpuidFpu) != 0 ? 0x10000 : 0);
    info.fixed6AC = 0x80;
    info.fixed6AE = 0x10;
    listPorts(b.os, &info);
    info.one6DC = 1;
    info.fixed700 = 0x01C2000C;
    info.ramdiskStart = b.ramdisk.start;
    info.ramdiskEnd = b.ramdisk.end;
    info.one7DC = 1;
    GuestMemory view;
    osGuestMemory(b.os, &view);
    if (gmZero(&view, b.base, kTkBlockClear) != 0 || gmWrite(&view, b.base + kTkBootInfoAt, &info, sizeof(info)) != 0)
        return errSet(kErrTkConfig, kLocBlock, b.base);
    return 0;
}

// The order matters: the ramdisk decides whether the fourth file needs room, the reservation fixes
// B and V, and the kernel's end places the first text file, whose end places the second.
u32 loadBody(Body& b) {
    OsRecord* os = b.os;
    u32 error = findRamdisk(b);
    if (error == 0) error = reserveMemory(b);
    if (error == 0) error = loadKernel(b);
    if (error == 0) {
        error = copyText(b, b.images[1], b.image1, &b.image1End);
    }
    if (error == 0) {
        b.image2 = b.image1End;
        error = copyText(b, b.images[2], b.image2, &b.image2End);
    }
    if (error != 0) return error;
    u32 size = 0;
    error = ctrlModLoadForOs(b.base + b.r, os->bootCpu, &size, false, b.relocated, b.numa, &b.ctrlHost);
    if (error != 0) return error;
    // Relocated, the module's entry is called through the OS's view.
    if (b.relocated) b.ctrlHost = b.base + b.r;
    b.ctrlSize = size;
    TkLoadContext* c = contextOf(os);
    // An existing context is not cleared: without relocation its `stubTable` page is used again,
    // so a repeated LOAD does not reserve another.
    if (c == nullptr) {
        c = static_cast<TkLoadContext*>(calloc(1, sizeof(TkLoadContext)));
        if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, sizeof(TkLoadContext));
        os->loaderContext = c;
    }
    // The page table of the entry page: the hypervisor's, never the guest's.
    // A relocated OS is entered by its monitor and gets none: a hypervisor
    // address means nothing in its space.
    u64 table = c->stubTable;
    if (b.relocated) {
        table = 0;
    } else if (table == 0 && memReserveRange(kPlaceLow, k4GiB, kPageSize4K, kMemPageOrder, kMemTypePrivate, kMemTopDown,
                                             &table) != 0) {
        return errSet(kErrTkConfig, kLocTables, os->osNumber);
    }
    // Added to a guest-physical address this gives the host address; it is 0 without relocation.
    c->hostOffset = b.host - b.base;
    c->ctrlModHost = b.ctrlHost;
    c->ctrlModSize = size;
    c->entry = b.entry;
    c->entryPhys = b.entry - b.v;
    c->v = b.v;
    c->base = b.base;
    // The page was reserved below 4 GB, so the address fits 32 bits.
    c->stubTable = static_cast<u32>(table);
    error = placeImage3(b);
    if (error == 0) error = writeBootInfo(b);
    return error;
}

// The page directory and page table of the kernel's first 4 MB, the entry
// page's own table, the GDT and the empty IDT.
u32 buildTables(const OsRecord* os, const TkLoadContext* c) {
    GuestMemory view;
    osGuestMemory(os, &view);
    const u32 b = c->base;
    u32* pages = static_cast<u32*>(calloc(kPageEntries, sizeof(u32)));
    if (pages == nullptr) return errSet(kErrNotEnoughMemory, kLocTables, os->osNumber);
    const u32 stub = hwPagedEntryPage();
    // The top ten bits of a virtual address select the directory entry, and one entry covers 4 MB.
    pages[kTkVirtualBase >> 22] = (b + kTkPageTable) | kPte;
    if (c->stubTable != 0) pages[stub >> 22] = c->stubTable | kPteRead;
    u32 error = gmWrite(&view, b + kTkPageDirectory, pages, kPageEntries * sizeof(u32));
    // Entry i maps kTkVirtualBase + i * 4 KB to B + i * 4 KB, and 1024 entries make the 4 MB. All
    // the directory's values in the buffer are overwritten.
    for (u32 i = 0; i < kPageEntries; ++i) pages[i] = (b + i * static_cast<u32>(kPageSize4K)) | kPte;
    if (error == 0) error = gmWrite(&view, b + kTkPageTable, pages, kPageEntries * sizeof(u32));
    if (c->stubTable != 0) {
        // The entry page alone, read-only, at its own address.
        memset(pages, 0, kPageEntries * sizeof(u32));
        // Bits 12 to 21 select the entry. A page at 0x1234000 uses directory entry 4 and table
        // entry 0x234. The code that turns paging on must be mapped at its own address, or the
        // next instruction fetch would fault.
        pages[(stub >> 12) & (kPageEntries - 1)] = stub | kPteRead;
        // Written physically and not through the view, since this page lies outside the OS's
        // memory.
        hwPhysWrite(c->stubTable, pages, kPageEntries * sizeof(u32));
    }
    free(pages);
    u64 gdt[kTkGdtSize / 8] = {};
    for (const GdtEntry& e : kGdt) gdt[e.selector / 8] = ldrTkDescriptor(e.base, e.limit, e.access, e.flags);
    if (error == 0) error = gmWrite(&view, b + kTkGdtOffset, gdt, sizeof(gdt));
    // Zeroed gates are not present, so no interrupt or exception can be delivered until the kernel
    // has filled in its own.
    if (error == 0) error = gmZero(&view, b + kTkIdtOffset, kTkIdtSize);
    return error != 0 ? errSet(kErrTkConfig, kLocTables, b) : 0;
}

}  // namespace

u32 ldrTkStripComments(const u8* text, u32 size, u8* out) {
    u32 n = 0;
    bool comment = false;
    for (u32 i = 0; i < size; ++i) {
        const u8 ch = text[i];
        // The line break ends the comment before the byte is tested for output, so it is kept and
        // the lines stay separate: "ab#c\nd" becomes "ab\nd".
        if (ch == '\r' || ch == '\n') comment = false;
        if (ch == '#') comment = true;
        if (!comment) out[n++] = ch;
    }
    return n;
}

// Base and limit are split over the descriptor as the x86 format demands. Base 0x80000400, limit
// 0x17F, access 0x92 and flags 0 give 0x800092000400017F. Limit bits above the twentieth are
// dropped.
u64 ldrTkDescriptor(u32 base, u32 limit, u8 access, u8 flags) {
    u64 d = limit & 0xFFFF;
    d |= static_cast<u64>(base & 0xFFFFFF) << 16;
    d |= static_cast<u64>(access) << 40;
    d |= static_cast<u64>((limit >> 16) & 0xF) << 48;
    d |= static_cast<u64>(flags & 0xF) << 52;
    d |= static_cast<u64>(base >> 24) << 56;
    return d;
}

bool ldrTKernelProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* kernel = runtime != nullptr ? runtime->images : nullptr;
    bool loaded = false;
    if (!ldrProbeBringIn(os, kernel, &loaded)) return false;
    const bool elf = elfIsExec32(kernel->imageAddress, kernel->imageSize);
    ldrProbeRelease(kernel, loaded);
    if (!elf) return false;
    // A compressed first text file is not in memory here: it is not claimed.
    BootImage* text1 = kernel->next;
    if (!isText(os, text1)) return false;
    BootImage* text2 = text1->next;
    if (text2 == nullptr) return false;
    // Tested before isText, which would decline a packed file without a message. By now the kernel
    // and the first text file have been recognised, so the CPU is stopped.
    if (text2->packType != kImagePlain) {
        logPrint(0, "Image '%s' is compressed.\n", imageName(text2));
        logPrint(0, "Image compression is not supported for T-Kernel images.\n");
        sysStopCpu();
    }
    if (!isText(os, text2)) return false;
    // Written only after the three files have passed, so images declined above leave these keys
    // untouched.
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(false));
    return ldrAccept(os, &kType16) == 0;
}

u32 ldrTKernelLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    (void)apicId;  // mappings are made for the calling CPU
    if (os->memorySize == 0) {
        logPrint(0, "Key '%s' in section [%s/%u] is not set.\n", "memory_size", "/OS", os->osNumber);
        logPrint(0, "Please check Configuration File.\n");
        return errSet(kErrTkConfig, kLocMemoryKey, os->osNumber);
    }
    u32 error = osApplyConfig(os);
    if (error != 0) return error;
    const u32 g = ctrlModGuestSize32();
    if (g == 0) return errGetLast() != 0 ? errGetLast() : errSet(kErrCtrlMod, kLocCtrlMod, os->osNumber);

    Body b{};
    b.os = os;
    b.relocated = os->memoryRelocation != 0;
    b.numa = osNumaNodeMask(os);
    BootImage* image = runtime->images;
    // Images after the fourth are ignored. The sum below uses the first three without a null check
    // and so relies on PROBE having accepted this list.
    for (u32 i = 0; i < 4 && image != nullptr; ++i, image = image->next) b.images[i] = image;
    const u64 sizes = static_cast<u64>(b.images[0]->imageSize) + b.images[1]->imageSize + b.images[2]->imageSize;
    const u64 needed = alignUp(sizes + kTkNeededExtra, kFourMb);
    // Sizes of 4 GB and more skip this comparison; the test of R against the virtual base refuses
    // them.
    if (os->memorySize < k4GiB && os->memorySize < needed) {
        logPrint(0, "Error loading '%s':\n", nameOf(os));
        logPrint(0, "Not enough memory assigned to [%s/%u]\n", "/OS", os->osNumber);
        logPrint(0, "Please set the \"%s\" Key to at least 0x%08lX\n", "memory_size",
                 static_cast<unsigned long>(needed));
        return errSet(kErrTkConfig, kLocNeeded, os->osNumber, static_cast<u32>(needed));
    }
    // The OS may get more than configured: 0x1900000 bytes (25 MB) become 0x1C00000 (28 MB).
    b.r = alignUp(os->memorySize, kFourMb);
    // The block and the virtual addresses that reach it stay below 4 GB.
    if (b.r > kTkVirtualBase) {
        logPrint(0, "Failed to reserve memory for '%s'.\n", nameOf(os));
        logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size");
        return errSet(kErrTkConfig, kLocReserve, os->osNumber);
    }
    b.ctrlSize = g;
    error = loadBody(b);
    // Only a relocated OS goes on: the reboot entry is published on success alone, while the NUMA
    // context is reset after a failure too.
    if (!b.relocated) return error;
    if (error == 0) ldrPublishRelocatedReboot(os);
    memNumaContextReset();
    return error;
}

void ldrTKernelStart(OsRecord* os) {
    const TkLoadContext* c = contextOf(os);
    OsModeRecord* mode = os->modeRecord;
    if (c == nullptr || mode == nullptr || c->base == 0) {
        errSet(kErrTkConfig, kLocStart, os->osNumber);
        return;
    }
    // The control module's entry comes first; if it fails, neither the tables nor the mode record
    // have been touched.
    if (ctrlModCallEntry(c->ctrlModHost, os->bootCpu) != 0) return;
    // A failed table write is a mapping that failed: the CPU stops.
    if (buildTables(os, c) != 0) osStopCpu(os);
    mode->gdtLimit = kGdtLimit;
    // Both table bases are virtual addresses, reached through the kernel's 4 MB mapping, while cr3
    // must be physical.
    mode->gdtBase = kTkVirtualBase + kTkGdtOffset;
    mode->idtLimit = kIdtLimit;
    mode->idtBase = kTkVirtualBase + kTkIdtOffset;
    mode->cr3 = c->base + kTkPageDirectory;
    mode->e1000GuestAddress = c->base + kTkPageDirectory;
    // Set with OR, so the other cr0 bits of the mode record are kept.
    mode->cr0 |= kCr0PePg;
    mode->eip = c->entry;
    mode->cs = kHwPagedEntryCode;
    mode->ds = mode->es = mode->fs = mode->gs = mode->ss = kDataSelector;
    osStartCommon(os, mode);
    apicSetSpuriousVector(kSpuriousVector);
    if (os->virtualized != 0 || osIsWatched(os)) osEnterGuest(os);
    // Tables of guest-physical addresses cannot be entered natively.
    if (c->stubTable == 0) osStopCpu(os);
    // The tables are the two-level 32-bit kind, which long mode cannot use, so it must be left
    // before they are loaded.
    if (cpuIsLongModeActive()) cpuLeaveLongMode();
    cpuResetControlRegisters();
    // Gathers what the switch needs in one place: page directory, virtual entry, both table
    // registers and the flat data selector.
    HwPagedEntry entry{};
    entry.cr3 = mode->cr3;
    entry.entry = c->entry;
    entry.gdt = {kGdtLimit, mode->gdtBase};
    entry.idt = {kIdtLimit, mode->idtBase};
    entry.dataSelector = kDataSelector;
    hwEnterPaged32(&entry);
    // Only the simulation comes back.
    osStopCpu(os);
}

bool ldrTKernelRegister() { return osRegisterLoader(kOsProbeTKernel, &kType16); }
