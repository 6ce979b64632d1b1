// Guest type 17. The kernel is copied by its Multiboot header exactly at its
// load address; the variables LOAD reads from it are looked up in the ELF
// symbol table and read back from the copy, bounded by the kernel's range.
#include "os/loaders/vxworks_mb.h"

#include "config/registry.h"
#include "cpu/descriptors.h"
#include "firmware/mp_tables.h"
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
#include "memory/paging.h"
#include "os/ctrlmod.h"
#include "os/load_common.h"
#include "os/loaders/multiboot.h"
#include "os/loaders/vxworks.h"
#include "os/mb_info.h"
#include "os/os_list.h"
#include "os/os_load.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/os_start.h"
#include "os/runtimes.h"

namespace {

// Passed to errSet next to the error code. Most failures here share kErrVxMbConfig, so this value
// tells which step failed. Two of them serve two places each: kLocHeader also stands for an image
// that could not be brought in, and kLocRead covers both kernel variables.
constexpr u32 kLocKernelSize = 0x05148001;
constexpr u32 kLocHeader = 0x05148002;
constexpr u32 kLocRead = 0x05148003;
constexpr u32 kLocRamStart = 0x05148004;
constexpr u32 kLocNeeded = 0x05148005;
constexpr u32 kLocBelowKernel = 0x05148006;
constexpr u32 kLocIpi = 0x05148007;
constexpr u32 kLocCtrlMod = 0x05148008;
constexpr u32 kLocBelow4G = 0x05148009;
constexpr u32 kLocRest = 0x0514800A;
constexpr u32 kLocBootline = 0x0514800B;
constexpr u32 kLocCmdlineAlloc = 0x0514800C;
constexpr u32 kLocCmdlineFormat = 0x0514800D;
constexpr u32 kLocNoContext = 0x0514800E;
constexpr u32 kLocInfoCheck = 0x0514800F;

// Holds "/_CORE/" (7), two hex digits and the terminator, 10 bytes in all.
constexpr u32 kCorePathSize = 12;
// The longest text buildCmdline can append, without the terminator: 11 characters for "
// qvrCtrl=0x", 15 for " qvrCtrlSize=0x" and 8 hex digits for each of the two 32-bit values. It
// must grow with the format string.
constexpr u32 kCtrlPartMax = 42;
constexpr u8 kOrder2M = 21;
constexpr u64 kTwoMb = 0x200000;
constexpr u64 kHeapLimit = 1ull << 44;  // larger values cannot be met by any memory_size
constexpr u64 kCtrlModLimit = 0xFFFFFFFF;
// Passed as it stands to memReserveRange, but minus one to memReserveForOs, which is given the
// last address instead of the end.
constexpr u64 kNoUpperLimit = 1ull << 48;
constexpr u64 kPiece512M = 0x20000000;
constexpr u64 kPiece256M = 0x10000000;
constexpr u64 kPiece128M = 0x8000000;
constexpr u64 kRestAbove2G = 0x80000000;
constexpr u64 kRestAbove512M = 0x20000000;

// The two records differ only in their LOAD function. The probe picks one by ELF class, so LOAD
// does not have to find out the class again.
const OsLoaderType kType17x32 = {kOsTypeVxWorksMultiboot, kOsPlacementFixed, ldrVxWorksPhysRamProbe,
                                 ldrVxWorksPhysRamLoad32, ldrVxWorksPhysRamStart};
const OsLoaderType kType17x64 = {kOsTypeVxWorksMultiboot, kOsPlacementFixed, ldrVxWorksPhysRamProbe,
                                 ldrVxWorksPhysRamLoad64, ldrVxWorksPhysRamStart};

// Falls back to an empty string because the result is printed with %s.
const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

void loadError(const OsRecord* os) { logPrint(0, "Error loading '%s':\n", nameOf(os)); }

// align must be a power of two, as the mask is built from align - 1. For example, 0x200001 aligned
// to 2 MB gives 0x400000, while 0 and exact multiples stay as they are. A value within align of
// 2^64 would wrap, so callers bound their input first.
u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }
u64 alignDown(u64 value, u64 align) { return value & ~(align - 1); }

// A failed registry write stops the CPU instead of returning an error, so callers have nothing to
// check.
void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

u32 restartEntry(bool longMode) { return hwRestartEntry(longMode); }

// Hides the ELF class from the callers. The 32-bit lookup fills a u32, so it goes through a local
// and is widened. In that case *value changes only when the symbol was found.
bool findSymbol(const BootImage* image, bool is64, const char* name, u64* value) {
    if (is64) return elfFindSymbol64(image->imageAddress, image->imageSize, name, value);
    u32 v = 0;
    if (!elfFindSymbol(image->imageAddress, image->imageSize, name, &v)) return false;
    *value = v;
    return true;
}

// Working state of one LOAD, handed from step to step. loadBody fills the fixed part, placeKernel
// adds ramStart and heap, and reserveAroundKernel adds needed and next. What START needs must go
// into the context c, since this structure ends with loadBody.
struct Body {
    OsRecord* os;
    RuntimeNode* runtime;
    MbLoadContext* c;
    u8 cpu;
    bool is64;
    u32 mask;
    u64 kernel;  // the largest first image, rounded up to 2 MB
    // Kernel, heap area and information block together. reserveRest subtracts it from memory_size
    // to learn what is still to be reserved.
    u64 needed;
    // Masked start of the OS's RAM. It may equal the kernel's base or lie below it, but not above.
    u32 ramStart;
    u64 heap;
    // Memory relocation: the OS sees its ranges at fixed guest addresses;
    // next is the first free one behind the Multiboot information block.
    bool relocated;
    u32 numa;
    u64 next;
};

// Eight bytes of the copied kernel at the variable's (masked) address; false
// when they do not lie inside the kernel's range.
bool readKernelQword(const Body& b, u64 symbol, u64* value) {
    const MbLoadContext* c = b.c;
    // The 32-bit mask is zero-extended, so the upper half of a 64-bit symbol is dropped too:
    // 0xFFFFFFFF80408000 with mask 0x7FFFFFFF becomes 0x408000. With the 32-bit guest's mask
    // 0x1FFFFFFF, 0xC0408000 also becomes 0x408000.
    const u64 address = symbol & b.mask;
    // The order of the tests keeps both subtractions from wrapping. With a range of 0x200000 bytes
    // at 0x400000, the last address accepted is 0x5FFFF8.
    if (address < c->guestRangeBase || c->rangeSize < 8 || address - c->guestRangeBase > c->rangeSize - 8) return false;
    GuestMemory view;
    osGuestMemory(b.os, &view);
    // Goes through the OS's memory view because the address is a guest address, which under
    // relocation need not be the host address.
    return gmRead(&view, address, value, 8) == 0;
}

// Places the kernel and reads its two variables; the image is in memory.
u32 placeKernel(Body& b, const BootImage* image) {
    OsRecord* os = b.os;
    const Mb1Header* header = ldrFindMultibootHeader(image);
    if (header == nullptr || !ldrMbHasLoadAddresses(header)) return errSet(kErrVxMbConfig, kLocHeader, os->osNumber);
    // The copy is reserved in whole pages, so the fixed address is the page that holds the load
    // address: 0x408010 gives 0x408000.
    const u64 fixed = alignDown(header->loadAddr, kPageSize4K);
    // The size passed is that of the largest first image, not of this one. The variables can be
    // read only after this call, because readKernelQword checks against the range in the context
    // and reads the copy.
    u32 error = ldrPlaceMbKernel(os, image, 0, 0, static_cast<u32>(b.kernel), kMemPageOrder, fixed, osNumaNodeMask(os));
    if (error != 0) return error;

    u64 symbol = 0;
    u64 descriptor = 0;
    // This symbol is mandatory: a missing one and one whose address lies outside the kernel both
    // end LOAD.
    if (!findSymbol(image, b.is64, "sysPhysRamDesc", &symbol) || !readKernelQword(b, symbol, &descriptor))
        return errSet(kErrNotEnoughMemory, kLocRead, os->osNumber, static_cast<u32>(symbol));
    // The first descriptor's first field is itself masked like a symbol. Only its low 32 bits
    // count, although eight bytes were read.
    b.ramStart = static_cast<u32>(descriptor) & b.mask;
    if (b.ramStart % kPageSize4K != 0) {
        loadError(os);
        logPrint(0, "LOCAL_MEM_LOCAL_ADRS must be a multiple of 4K or 2M\n");
        return errSet(kErrVxMbConfig, kLocRamStart, os->osNumber, b.ramStart);
    }
    b.heap = kVxMbHeapDefault;
    // This symbol is optional. Without it the default of 16 MB stays; if it exists but its address
    // lies outside the kernel's range, LOAD fails instead of using the default.
    if (findSymbol(image, b.is64, "gProximityHeapSize", &symbol) && !readKernelQword(b, symbol, &b.heap))
        return errSet(kErrNotEnoughMemory, kLocRead, os->osNumber, static_cast<u32>(symbol));
    return 0;
}

// Builds the layout around the placed kernel: the gap from ramStart up to the kernel, the heap
// area behind it, then the information block. The two ranges with fixed positions are taken first,
// so that the block, which may go elsewhere when not relocated, cannot occupy them.
u32 reserveAroundKernel(Body& b) {
    OsRecord* os = b.os;
    // Capping the heap keeps the sums below from overflowing when the kernel's variable holds a
    // huge value. A capped heap still fails the next check.
    const u64 heap = b.heap < kHeapLimit ? b.heap : kHeapLimit;
    const u64 area = alignUp(heap, kPageSize4K) + kVxMbAreaExtra;
    // With the default heap, area is 0x2000000. Adding the 0x400000 block and a kernel of 0x800000
    // gives 0x2C00000, or 44 MB.
    b.needed = area + kVxMbInfoBlock + b.kernel;
    // The second test protects the cast of area to u32 further down. The first one guarantees that
    // memorySize - needed in reserveRest does not wrap.
    if (b.needed > os->memorySize || area > 0xFFFFFFFFull) {
        loadError(os);
        logPrint(0, "Not enough memory assigned to [%s/%u]\n", "/OS", os->osNumber);
        logPrint(0, "Please set the \"%s\" Key to at least 0x%08llX\n", "memory_size",
                 static_cast<unsigned long long>(alignUp(b.needed, kTwoMb)));
        return errSet(kErrVxMbConfig, kLocNeeded, os->osNumber, static_cast<u32>(b.needed >> 20));
    }
    u32 error = ldrReserveAfterKernel(os, static_cast<u32>(area), b.relocated, b.numa);
    if (error != 0) return error;

    const u64 kernelBase = b.c->guestRangeBase;
    u64 base = 0;
    // Three cases: RAM starting above the kernel is refused, RAM starting exactly at it needs no
    // reservation, and RAM starting below it needs the whole gap at its exact address.
    if (b.ramStart > kernelBase ||
        (b.ramStart < kernelBase &&
         ldrMbReserveExact(os, b.ramStart, kernelBase - b.ramStart, b.relocated ? kMemPageOrder : 0, b.relocated,
                           b.numa, &base) != 0)) {
        loadError(os);
        logPrint(0, "Memory range from 0x%llX to 0x%lX is not available.\n",
                 static_cast<unsigned long long>(b.ramStart), static_cast<unsigned long>(kernelBase));
        return errSet(kErrVxMbReserve, kLocBelowKernel, os->osNumber, b.ramStart, static_cast<u32>(kernelBase));
    }
    if (!b.relocated) return ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, b.numa);
    // Relocated, the block lies right behind the area and the other ranges
    // follow it.
    const u64 block = static_cast<u64>(b.c->areaAfterKernel) + area;
    // From here on placeControlModule and then buildMpTable take their guest addresses from next
    // and move it forward.
    b.next = block + kVxMbInfoBlock;
    return ldrMbiCreateArea(os, kMemBottomUp, block, b.numa);
}

u32 reserveIpiPage(const Body& b) {
    OsRecord* os = b.os;
    // A single-CPU guest gets no page, and its "_IPI_page" key keeps the 0 written by the probe.
    if (os->cpuCount <= 1) return 0;
    u64 page = 0;
    u64 host = 0;
    // Relocated, the page is placed in the OS's own view.
    const u32 error = b.relocated ? memReserveAligned(kVxMbIpiLow, kVxMbIpiHigh - 1, kPageSize4K, kMemPageOrder,
                                                      kMemTopDown, os->bootCpu, b.numa, &page, &host)
                                  : memReserveRange(kVxMbIpiLow, kVxMbIpiHigh, kPageSize4K, kMemPageOrder, os->bootCpu,
                                                    kMemTopDown, &page);
    if (error != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory below %s.\n", "1 MB");
        logPrint(0, "Please check memory requirements of configured operating systems.\n");
        return errSet(kErrVxMbConfig, kLocIpi, os->osNumber);
    }
    // The guest address is published. The host address from the relocated case is not used any
    // further.
    writeCoreKeyOrStop(os, "_IPI_page", static_cast<u32>(page));
    return 0;
}

// The OS's virtual MP table, in its memory at or above the kernel.
u32 buildMpTable(Body& b) {
    // Relocated, the table goes to the next free guest address, and next then moves to the
    // following 2 MB boundary. Otherwise the placement is left to the builder, starting from the
    // kernel's load address, and the address found is not kept.
    if (b.relocated) {
        u64 at = b.next;
        u32 size = 0;
        const u32 error = mptBuildGuestTable(b.os->osNumber, kMptPlaceRelocated, &at, &size);
        if (error == 0) b.next = alignUp(at + size, kTwoMb);
        return error;
    }
    u64 at = b.c->guestLoadAddress;
    return mptBuildGuestTable(b.os->osNumber, kMptPlaceAbove, &at, nullptr);
}

u32 placeControlModule(Body& b) {
    OsRecord* os = b.os;
    MbLoadContext* c = b.c;
    // A size of 0 means there is no module for this bitness, and LOAD ends.
    const u32 g = b.is64 ? ctrlModGuestSize64() : ctrlModGuestSize32();
    if (g == 0) return errSet(kErrVxMbConfig, kLocCtrlMod, os->osNumber);
    u64 at = 0;
    if (b.relocated) {
        at = alignUp(b.next, kTwoMb);
        // The module occupies whole 2 MB units. With next at 0x2C00000 and a module of 0x5000
        // bytes, it goes to 0x2C00000 and next becomes 0x2E00000.
        b.next = at + alignUp(g, kTwoMb);
        c->ctrlModGuestAddress = static_cast<u32>(at);
        u64 host = 0;
        const u32 error = ctrlModLoadForOs(at, os->bootCpu, &c->ctrlModSize, b.is64, true, b.numa, &host);
        // Its entry is called through the OS's view, at the guest address.
        c->ctrlModAddress = at;
        return error;
    }
    // This only looks for a free place; ctrlModLoadForOs below puts the module there. The upper
    // limit keeps the address within 32 bits, which the cast and the "qvrCtrl=" text rely on.
    if (memFindPlacement(c->guestRangeBase, kCtrlModLimit, g, kMemPageOrder, kMemBottomUp, &at) != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory.\n");
        logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size");
        return errSet(kErrVxMbConfig, kLocCtrlMod, os->osNumber, g);
    }
    c->ctrlModGuestAddress = static_cast<u32>(at);
    return ctrlModLoadForOs(at, os->bootCpu, &c->ctrlModSize, b.is64, false, kOsNumaAnyNode, &c->ctrlModAddress);
}

// Reserves what memory_size still grants after the kernel, the area and the block. It runs after
// the steps that need particular addresses, so these large pieces cannot take their places.
u32 reserveRest(const Body& b) {
    OsRecord* os = b.os;
    // Cannot wrap, because reserveAroundKernel has refused any memorySize smaller than needed.
    u64 rest = os->memorySize - b.needed;
    const u64 below4G = os->memoryBelow4G;
    if (below4G != 0) {
        if (rest < below4G) {
            loadError(os);
            logPrint(0, "\"%s\" assigned to [%s/%u] must be smaller than \"%s\"\n", "memory_allocation_below_4G", "/OS",
                     os->osNumber, "memory_size");
            logPrint(0, "Please set the \"%s\" Key to at least 0x%08llX\n", "memory_size",
                     static_cast<unsigned long long>(alignUp(b.needed, kTwoMb) + alignUp(below4G, kTwoMb)));
            return errSet(kErrVxMbConfig, kLocBelow4G, os->osNumber, static_cast<u32>(below4G));
        }
        // Without relocation the part below 4 GB is one contiguous reservation. It is then taken
        // off rest, so the loop below does not reserve it twice.
        if (!b.relocated && memReserveRange(0, k4GiB, alignUp(below4G, kPageSize4K), kOrder2M, os->bootCpu, kMemTopDown,
                                            nullptr) != 0) {
            loadError(os);
            logPrint(0, "Can not allocate %s for [%s/%u]\n", "memory_allocation_below_4G", "/OS", os->osNumber);
            logPrint(0, "Please reduce \"%s\" Key \n", "memory_allocation_below_4G");
            return errSet(kErrVxMbConfig, kLocBelow4G, os->osNumber, static_cast<u32>(below4G));
        }
        if (!b.relocated) rest -= below4G;
    }
    // Larger remainders use larger pieces, which keeps their number small. The limits are
    // exclusive: 3 GB uses 512 MB pieces, 1 GB uses 256 MB, and exactly 512 MB uses 128 MB.
    const u64 piece = rest > kRestAbove2G ? kPiece512M : rest > kRestAbove512M ? kPiece256M : kPiece128M;
    if (b.relocated) {
        // Relocated, the rest lies in the OS's own view from its RAM start
        // up; its part below 4 GB is then checked.
        if (rest != 0 && memReserveForOs(static_cast<u32>(piece >> 20), b.ramStart, kNoUpperLimit - 1,
                                         alignUp(rest, kPageSize4K), kMemPageOrder, os->bootCpu, b.numa) != 0) {
            loadError(os);
            logPrint(0, "Not enough free memory.\n");
            return errSet(kErrVxMbConfig, kLocRest, os->osNumber, static_cast<u32>(rest >> 20));
        }
        return below4G == 0 || osCheckBelow4G(os) ? 0 : errGetLast();
    }
    // 300 MB become pieces of 128, 128 and 44 MB. The first piece that cannot be reserved ends the
    // loop, and what is left in rest decides below.
    while (rest != 0) {
        const u64 size = rest < piece ? alignUp(rest, kPageSize4K) : piece;
        if (memReserveRange(0, kNoUpperLimit, size, kOrder2M, os->bootCpu, kMemTopDown, nullptr) != 0) break;
        // The last piece may have been rounded up beyond rest, so the subtraction is limited to
        // end at 0 instead of wrapping.
        rest -= size < rest ? size : rest;
    }
    // A shortfall of up to 2 MB is accepted: the guest then starts with slightly less than
    // memory_size.
    if (rest > kTwoMb) {
        loadError(os);
        logPrint(0, "Not enough free memory.\n");
        logPrint(0, "Please decrease \"%s\" key in configuration file by at least 0x%llX.\n", "memory_size",
                 static_cast<unsigned long long>(rest));
        return errSet(kErrVxMbConfig, kLocRest, os->osNumber, static_cast<u32>(rest >> 20));
    }
    return 0;
}

// Joins the configured bootline with the control module's address and size. It must follow
// placeControlModule, which sets both values.
u32 buildCmdline(const Body& b) {
    OsRecord* os = b.os;
    const RuntimeNode* runtime = b.runtime;
    const u32 length = ldrBootlineTextLength(runtime);
    if (length == 0) {
        loadError(os);
        logPrint(0, "\"%s\" Key is missing in Section [%s/%u%s%u]\n", "bootline", "/OS", os->osNumber, "/RUNTIME/",
                 runtime->number);
        logPrint(3, "Please add the Key to the Configuration File, e.g.:\n");
        logPrint(3, "    [%s/%u%s%u]\n", "/OS", os->osNumber, "/RUNTIME/", runtime->number);
        logPrint(3, "        \"%s\" = \"vnet(0,0)\"\n", "bootline");
        return errSet(kErrVxMbConfig, kLocBootline, os->osNumber);
    }
    const u32 size = length + kCtrlPartMax + 1;
    char* line = static_cast<char*>(malloc(size));
    if (line == nullptr) return errSet(kErrNotEnoughMemory, kLocCmdlineAlloc, size);
    // Copies no terminator. The snprintf below continues exactly at line + length and ends the
    // string.
    memcpy(line, runtime->bootline, length);
    const s32 part = snprintf(line + length, kCtrlPartMax + 1, " qvrCtrl=0x%lX qvrCtrlSize=0x%lX",
                              static_cast<unsigned long>(b.c->ctrlModGuestAddress),
                              static_cast<unsigned long>(b.c->ctrlModSize));
    u32 error = 0;
    // snprintf returns the length it wanted to write, so a value above the limit means the text
    // was cut, and a negative one that formatting failed.
    if (part < 1 || static_cast<u32>(part) > kCtrlPartMax) {
        error = errSet(kErrVxMbConfig, kLocCmdlineFormat, os->osNumber, static_cast<u32>(part));
    } else {
        error = ldrMbiSetCmdline(os, line);
    }
    free(line);
    return error;
}

u32 loadBody(OsRecord* os, RuntimeNode* runtime, u8 apicId, bool is64) {
    if (ldrMbContext(os) != nullptr) {
        // A context of a LOAD that no START followed: nothing reads it.
        ldrMbiUnmap(os, apicId);
        free(os->loaderContext);
        os->loaderContext = nullptr;
    }
    u32 error = ldrMbiCreate(os);
    if (error != 0) return error;
    Body b{};
    b.os = os;
    b.runtime = runtime;
    b.c = ldrMbContext(os);
    b.cpu = apicId;
    b.is64 = is64;
    b.mask = is64 ? kVxMbMask64 : kVxMbMask32;
    b.c->is64 = is64 ? 1 : 0;
    b.c->memoryRelocation = os->memoryRelocation;
    b.relocated = os->memoryRelocation != 0;
    b.numa = osNumaNodeMask(os);
    // Uses the largest first image of the OS's runtimes, so the space also fits a different one.
    b.kernel = alignUp(osLargestImageSize(os, 0), kTwoMb);
    // Later steps pass the size as u32. The largest value accepted is 0xFFC00000; 0xFFE00000 is
    // already refused. 0 means no image size was found.
    if (b.kernel == 0 || b.kernel > 0xFFFFFFFFull - kTwoMb) return errSet(kErrVxMbConfig, kLocKernelSize, os->osNumber);

    BootImage* image = runtime->images;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return errSet(kErrVxMbConfig, kLocHeader, os->osNumber);
    error = placeKernel(b, image);
    // Released before the error is looked at, so it happens on both paths. The later steps work
    // from the context and the copy and do not need the image.
    ldrProbeRelease(image, loaded);
    // Each step runs only if the ones before it succeeded, and the order matters:
    // reserveAroundKernel sets needed and next, the module and the MP table use next, and
    // buildCmdline needs the module's address. On failure, ldrVxWorksPhysRamLoad drops the
    // context.
    if (error == 0) error = reserveAroundKernel(b);
    if (error == 0) error = reserveIpiPage(b);
    if (error == 0) error = placeControlModule(b);
    if (error == 0) error = buildMpTable(b);
    if (error == 0) error = reserveRest(b);
    if (error == 0) error = buildCmdline(b);
    return error;
}

}  // namespace

bool ldrVxWorksPhysRamProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return false;
    bool accepted = false;
    bool is64 = false;
    // A runtime with more than one image is not accepted by this type.
    const Mb1Header* header = image->next == nullptr ? ldrFindMultibootHeader(image) : nullptr;
    if (header != nullptr && ldrMbHasLoadAddresses(header)) {
        // No value is requested for the symbol, since only its presence counts here; LOAD looks it
        // up again. The ELF class found here decides which LOAD function is used.
        if (elfIsExec64(image->imageAddress, image->imageSize) &&
            elfFindSymbol64(image->imageAddress, image->imageSize, "sysPhysRamDesc", nullptr)) {
            accepted = true;
            is64 = true;
        } else if (elfIsExec32(image->imageAddress, image->imageSize) &&
                   elfFindSymbol(image->imageAddress, image->imageSize, "sysPhysRamDesc", nullptr)) {
            accepted = true;
        }
    }
    ldrProbeRelease(image, loaded);
    if (!accepted) return false;
    // The keys are written only for an accepted image. The zero in "_IPI_page" is replaced by LOAD
    // when the guest has several CPUs.
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", restartEntry(is64));
    if (mptSetGuestTableKeys(os->bootCpu) != 0) sysStopCpu();
    return ldrAccept(os, is64 ? &kType17x64 : &kType17x32) == 0;
}

u32 ldrVxWorksPhysRamLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId, bool is64) {
    // The load frame calls a body with three parameters, so the bitness is bound by two lambdas
    // without captures.
    const LdrLoadBody body = is64 ? [](OsRecord* o, RuntimeNode* r, u8 cpu) { return loadBody(o, r, cpu, true); }
                                  : [](OsRecord* o, RuntimeNode* r, u8 cpu) { return loadBody(o, r, cpu, false); };
    const u32 error = ldrRunLoadFrame(os, runtime, apicId, body);
    if (error != 0 && ldrMbContext(os) != nullptr) {
        // Nothing reads a failed LOAD's context: its window goes with it.
        ldrMbiUnmap(os, apicId);
        free(os->loaderContext);
        // With the pointer cleared, neither START nor the next LOAD can touch the freed context.
        os->loaderContext = nullptr;
    }
    return error;
}

u32 ldrVxWorksPhysRamLoad32(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    return ldrVxWorksPhysRamLoad(os, runtime, apicId, false);
}

u32 ldrVxWorksPhysRamLoad64(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    return ldrVxWorksPhysRamLoad(os, runtime, apicId, true);
}

void ldrVxWorksPhysRamStart(OsRecord* os) {
    MbLoadContext* c = ldrMbContext(os);
    OsModeRecord* mode = os->modeRecord;
    if (c == nullptr || mode == nullptr) {
        errSet(kErrVxMbConfig, kLocNoContext, os->osNumber);
        return;
    }
    // Both error codes are 81.
    static_assert(kErrVxMbConfig == kErrMbLoad, "the shared start tail records the Multiboot code");
    ldrFinishMultibootStart(os, kLocInfoCheck);
}

// The 32-bit record is enough for registering: both records share the probe, which then accepts
// the OS with the matching one.
bool ldrVxWorksMbRegister() { return osRegisterLoader(kOsProbeVxWorksPhysRam, &kType17x32); }
