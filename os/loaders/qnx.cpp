// Guest type 10. LOAD places the ELF segments, the area behind them, the
// control-module block page and the Multiboot information, then decides by
// the image's version header where the control module goes and how much
// memory the rest may take. The header and the startup program's name are
// read back from the loaded copy, and only inside the loaded range.
#include "os/loaders/qnx.h"

#include "config/registry.h"
#include "formats/elf.h"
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
#include "os/loaders/multiboot.h"
#include "os/loaders/vxworks.h"
#include "os/mb_info.h"
#include "os/os_list.h"
#include "os/os_load.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/runtimes.h"

namespace {

// These location codes go into errSet as its second argument. Most failures in this file share the
// error code kErrQnxConfig, so the location tells which step failed; a new failure point needs a
// value of its own to stay distinguishable.
constexpr u32 kLocKernelSize = 0x05141001;
constexpr u32 kLocTooLittle = 0x05141002;
constexpr u32 kLocImage = 0x05141003;
constexpr u32 kLocArea = 0x05141004;
constexpr u32 kLocBlockPage = 0x05141005;
constexpr u32 kLocVersion = 0x05141006;
constexpr u32 kLocCpus = 0x05141007;
constexpr u32 kLocCtrlMod = 0x05141008;
constexpr u32 kLocBlockWrite = 0x05141009;
constexpr u32 kLocIpi = 0x0514100A;
constexpr u32 kLocStartup = 0x0514100B;
constexpr u32 kLocRest = 0x0514100C;
constexpr u32 kLocLowBlock = 0x0514100D;
constexpr u32 kLocBelow4G = 0x0514100E;
constexpr u32 kLocNoContext = 0x0514100F;
constexpr u32 kLocInfoCheck = 0x05141010;

// Room for "/_CORE/" (7 characters), two hex digits and the terminator, 10 bytes in all.
constexpr u32 kCorePathSize = 12;
// An order is a power of two: 1 << 21 is 0x200000, the same size as kTwoMb.
constexpr u8 kOrder2M = 21;
constexpr u64 kTwoMb = 0x200000;
constexpr u64 kLimit64G = 0x1000000000ull;
constexpr u64 kLimit256T = 1ull << 48;
constexpr u64 kCtrlModLow = 0x1000000;
constexpr u64 kCtrlModHigh = 0xFFFFFFFF;
constexpr u64 kIpiLimit = 0x100000;
constexpr u64 kShortfallAccepted = 0x4000000;
constexpr u64 kPiece512M = 0x20000000;
constexpr u64 kPiece256M = 0x10000000;
constexpr u64 kPiece128M = 0x8000000;
constexpr u64 kPiece64M = 0x4000000;
constexpr u64 kRestAbove2G = 0x80000000;
constexpr u64 kRestAbove512M = 0x20000000;
// Indexed by the decoded version, 0 to kQnxMaxVersion. Raising kQnxMaxVersion without adding a
// number here leaves a zero entry, and readVersion would then refuse every OS of that version that
// has a CPU.
constexpr u8 kCpuLimits[kQnxMaxVersion + 1] = {8, 8, 32, 32};
constexpr char kStartupName[] = "startup-qvr";
constexpr u32 kStartupNameLength = sizeof(kStartupName) - 1;
// Exactly 16 characters, the size of QnxCtrlBlock::text; the terminator of this array is not
// copied into the block.
constexpr char kBlockText[] = "QVRCTRLMULTIBOOT";

// The same record is handed to osRegisterLoader and to ldrAccept, so registration and a successful
// probe name the same type.
const OsLoaderType kType10 = {kOsTypeQnx, kOsPlacementFixed, ldrQnxProbe, ldrQnxLoad, ldrQnxStart};

// Falls back to an empty text so that the "%s" in the log lines gets a valid pointer for an
// unnamed partition.
const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

void loadError(const OsRecord* os) { logPrint(0, "Error loading '%s':\n", nameOf(os)); }
void checkKey(const char* key) { logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", key); }

// Works for powers of two only, as the mask is built from align - 1. Zero stays zero, which
// loadBody relies on to detect a missing image size; 0x200001 aligned to 2 MB gives 0x400000.
u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

// The keys live under the boot CPU's own path, for example "/_CORE/03" for CPU 3. A failed write
// stops the CPU instead of returning an error, so callers have nothing to check.
void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

// Working state of one LOAD, passed from step to step. loadBody fills the first fields,
// reserveBlockPage sets blockPage, readVersion sets v, and settleRest sets rest and limit, so a
// step may read a field only after the step that sets it has run.
struct Body {
    OsRecord* os;
    MbLoadContext* c;
    const char* imageName;
    u32 numa;
    // Size of the fixed layout: 16 MB, twice the rounded kernel size and the 4 MB Multiboot
    // information block. memory_size is measured against it.
    u64 minimum;
    u32 blockPage;  // guest address of the control-module block
    QnxVersion v;
    // Bytes of memory_size not yet accounted for. settleRest, reserveLowBlock and reserveBelow4G
    // each take their share off before reserveRest reserves what is left.
    u64 rest;
    // Exclusive upper address for the rest: 4 GB, 64 GB or 256 TB, depending on version, bitness
    // and startup arguments.
    u64 limit;
    // Memory relocation: the OS sees its ranges at fixed guest addresses;
    // next is the first free one behind the Multiboot information block.
    bool relocated;
    u64 next;
};

// The error record holds 32-bit values, so the needed size is stored in 4 KB pages; the log line
// shows it in bytes.
u32 notEnoughAssigned(const Body& b, u64 atLeast, u32 location) {
    logPrint(0, "Not enough memory assigned to [%s/%u]\n", "/OS", b.os->osNumber);
    logPrint(0, "Please set the \"%s\" Key to at least 0x%08lX\n", "memory_size", static_cast<unsigned long>(atLeast));
    return errSet(kErrQnxConfig, location, b.os->osNumber, static_cast<u32>(atLeast >> 12));
}

// For cases where memory_size leaves a remainder too small for one particular range; it names the
// key without giving a figure.
u32 notEnoughWithHint(const Body& b, u32 location) {
    logPrint(0, "Not enough memory assigned to [%s/%u]\n", "/OS", b.os->osNumber);
    checkKey("memory_size");
    return errSet(kErrQnxConfig, location, b.os->osNumber);
}

// Reads bytes of the loaded image at offset; false when they are not all
// inside the loaded range.
bool readLoaded(const Body& b, u32 offset, void* buffer, u32 size) {
    const MbLoadContext* c = b.c;
    // The offset is tested first so that the subtraction cannot wrap. With a range of 0x1000
    // bytes, 14 bytes at offset 0xFF8 are refused because only 8 remain.
    if (offset > c->rangeSize || size > c->rangeSize - offset) return false;
    GuestMemory view;
    osGuestMemory(b.os, &view);
    // The read goes through the OS's own view of memory, so the same guest address works with and
    // without relocation.
    return gmRead(&view, static_cast<u64>(c->guestRangeBase) + offset, buffer, size) == 0;
}

// Exactly [guest, guest + size) for the owner (the OS's boot CPU or the
// hypervisor on its behalf); relocated, the OS sees host memory of its
// nodes there. *host the physical start.
u32 reserveExactFor(const Body& b, u64 guest, u64 size, u32 owner, u64* host) {
    // Refuses a range whose end would wrap past 64 bits, before guest + size is computed below.
    if (guest > ~0ull - size) return kErrMemNoPlace;
    if (b.relocated) return osReserveSeenAt(guest, size, owner, b.numa, true, host);
    u64 placed = guest;
    // The window is exactly as large as the request, so the start asked for is the only place that
    // fits.
    const u32 error = memReserveRange(guest, guest + size, size, kMemPageOrder, owner, kMemTopDown, &placed);
    *host = placed;
    // A success at another address is also reported as kErrMemNoPlace, so callers need to test
    // only for a nonzero result.
    return error == 0 && placed != guest ? kErrMemNoPlace : error;
}

u32 reserveBlockPage(Body& b) {
    OsRecord* os = b.os;
    const u32 start = b.c->guestRangeBase;
    u64 page = 0;
    const u32 type = kMemTypeOsUseFirst + os->bootCpu;
    // An image starting below 4 KB has no page beneath it. That test must come first, since start
    // - kPageSize4K would wrap otherwise.
    if (start < kPageSize4K || reserveExactFor(b, start - kPageSize4K, kPageSize4K, type, &page) != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory between 0x%llX and 0x%llX.\n",
                 static_cast<unsigned long long>(start - kPageSize4K), static_cast<unsigned long long>(start));
        checkKey("memory_size");
        return errSet(kErrQnxConfig, kLocBlockPage, os->osNumber, start);
    }
    // The guest reads the block; it never writes it.
    const u32 error = memSetOsAccess(page, os->bootCpu, true, false, false);
    if (error != 0) return error;
    // This is the guest address, whereas the access rights above are set on the physical page;
    // under relocation the two can differ. The page gets its content later, in writeBlock, once
    // the control module's base and size are known.
    b.blockPage = start - static_cast<u32>(kPageSize4K);
    return 0;
}

// Needs the image already loaded, because the header is read from the loaded copy. A range too
// short for the header counts as having no signature, which decodes to version 0 with 32 bits and
// is accepted.
u32 readVersion(Body& b) {
    OsRecord* os = b.os;
    QnxVersionHeader header{};
    // A loaded range shorter than the header has none.
    if (!readLoaded(b, 0, &header, sizeof(header))) header.signature = 0;
    if (!ldrQnxDecodeVersion(&header, &b.v)) {
        logPrint(0, "QNX image has unsupported version %d\n", static_cast<int>(b.v.version));
        return errSet(kErrQnxConfig, kLocVersion, os->osNumber, header.version);
    }
    // The newest version needs the virtual MMU, so both flags are set ahead of the
    // osRequireVirtualMmu call, which is made for every version.
    if (b.v.version == kQnxMaxVersion) {
        os->needsVirtualMmu = 1;
        os->imageRequiresVmmu = 1;
    }
    u32 error = osRequireVirtualMmu(os);
    if (error != 0) return error;
    // placeControlModule picks the control module's variant by this flag, and loadBody uses it to
    // choose the restart entry.
    b.c->is64 = b.v.bitness == kQnxBitness64 ? 1 : 0;
    const u32 limit = ldrQnxCpuLimit(b.v.version);
    if (os->cpuCount > limit) {
        logPrint(0, "%u CPUs assigned in section [%s/%u], but this version of QNX supports only %u CPUs.\n",
                 os->cpuCount, "/OS", os->osNumber, limit);
        checkKey("CPU");
        return errSet(kErrQnxConfig, kLocCpus, os->osNumber, os->cpuCount);
    }
    return 0;
}

// Picks the guest address by three rules: version 0 has a fixed place below the block page, a
// relocated OS uses the next free guest address, and the others get a place between 16 MB and 4
// GB.
u32 placeControlModule(Body& b) {
    OsRecord* os = b.os;
    MbLoadContext* c = b.c;
    const bool wide = c->is64 != 0;
    const u32 g = wide ? ctrlModGuestSize64() : ctrlModGuestSize32();
    // A size of 0 means failure. An error already recorded is passed on, so that its cause is not
    // overwritten by the general one.
    if (g == 0) return errGetLast() != 0 ? errGetLast() : errSet(kErrCtrlMod, kLocCtrlMod, os->osNumber);
    u64 at = 0;
    if (b.v.version == 0) {
        // The second test keeps the subtraction below from wrapping when the image lies very low.
        if (g > kQnxV0CtrlModMax || b.blockPage < kQnxV0CtrlModMax)
            return errSet(kErrQnxConfig, kLocCtrlMod, os->osNumber, g);
        // The full 64 KB are kept free for the module whatever its real size. With the image at
        // 0x1000000 the block page is 0xFFF000 and the module starts at 0xFEF000.
        at = b.blockPage - kQnxV0CtrlModMax;
    } else if (b.relocated) {
        at = b.next;
        // Moves next to the first 2 MB boundary behind the module.
        b.next = alignUp(at + g, kTwoMb);
    } else if (memFindPlacement(kCtrlModLow, kCtrlModHigh, g, kMemPageOrder, kMemTopDown, &at) != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory.\n");
        checkKey("memory_size");
        return errSet(kErrQnxConfig, kLocCtrlMod, os->osNumber, g);
    }
    c->ctrlModGuestAddress = static_cast<u32>(at);
    if (!b.relocated)
        return ctrlModLoadForOs(at, os->bootCpu, &c->ctrlModSize, wide, false, b.numa, &c->ctrlModAddress);
    // The physical start is received here but not stored in the context, unlike in the direct
    // case, where ctrlModLoadForOs fills ctrlModAddress itself.
    u64 host = 0;
    const u32 error = ctrlModLoadForOs(at, os->bootCpu, &c->ctrlModSize, wide, true, b.numa, &host);
    // Its entry is called through the OS's view, at the guest address.
    c->ctrlModAddress = at;
    return error;
}

// Must follow placeControlModule, which settles both the base and the size announced here. The
// initializer leaves the block's zero field at 0.
u32 writeBlock(const Body& b) {
    QnxCtrlBlock block{};
    memcpy(block.text, kBlockText, sizeof(block.text));
    block.ctrlModBase = b.c->ctrlModGuestAddress;
    block.ctrlModSize = b.c->ctrlModSize;
    GuestMemory view;
    osGuestMemory(b.os, &view);
    if (gmWrite(&view, b.blockPage, &block, sizeof(block)) != 0)
        return errSet(kErrQnxConfig, kLocBlockWrite, b.blockPage);
    return 0;
}

u32 reserveIpiPage(const Body& b) {
    OsRecord* os = b.os;
    // With one CPU no page is reserved and the "_IPI_page" key is left as it is; the probe sets it
    // to 0.
    if (os->cpuCount <= 1) return 0;
    // Relocated, the page has this fixed guest address. Otherwise memReserveRange replaces the
    // value with the place it found below 1 MB, so page holds the number for the key in both
    // cases.
    u64 page = kQnxRelocatedIpiPage;
    u64 host = 0;
    const u32 error = b.relocated
                          ? reserveExactFor(b, kQnxRelocatedIpiPage, kPageSize4K, os->bootCpu, &host)
                          : memReserveRange(0, kIpiLimit, kPageSize4K, kMemPageOrder, os->bootCpu, kMemTopDown, &page);
    if (error != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory between 0x%llX and 0x%llX.\n", 0ull,
                 static_cast<unsigned long long>(kIpiLimit));
        return errSet(kErrQnxConfig, kLocIpi, os->osNumber);
    }
    writeCoreKeyOrStop(os, "_IPI_page", static_cast<u32>(page));
    return 0;
}

// The rest of memory_size and the limit below which it goes.
u32 settleRest(Body& b) {
    OsRecord* os = b.os;
    // With a kernel size of 4 MB the minimum is 16 + 8 + 4 = 28 MB, so a memory_size of 128 MB
    // leaves a rest of 100 MB. A size at or below the minimum, or 0, leaves none.
    b.rest = os->memorySize > b.minimum ? os->memorySize - b.minimum : 0;
    if (os->memorySize == 0) b.rest = 0;
    b.limit = k4GiB;
    if (b.v.version == 0) {
        // A rest of exactly 0 is allowed, but one too small to cover the 0x5000 bytes reserved
        // next is refused.
        if (b.rest > 0 && b.rest < kQnxV0Below) return notEnoughAssigned(b, b.minimum + kTwoMb, kLocRest);
        const u32 ctrl = b.c->ctrlModGuestAddress;
        u64 base = 0;
        // Version 0 also gets the 0x5000 bytes directly below its control module, so this step
        // must run after placeControlModule. The first test keeps the subtraction from wrapping.
        if (ctrl < kQnxV0Below ||
            reserveExactFor(b, ctrl - kQnxV0Below, kQnxV0Below, kMemTypeOsUseFirst + os->bootCpu, &base) != 0) {
            loadError(os);
            logPrint(0, "Not enough free memory.\n");
            checkKey("memory_size");
            return errSet(kErrQnxConfig, kLocRest, os->osNumber, ctrl);
        }
        // Version 0 has no startup name to read, so it returns here with the 4 GB limit.
        b.rest = b.rest > kQnxV0Below ? b.rest - kQnxV0Below : 0;
        return 0;
    }
    // A 64-bit image gets the 256 TB limit without its startup name being examined.
    if (b.v.bitness == kQnxBitness64) {
        b.limit = kLimit256T;
        return 0;
    }
    char window[kQnxStartupWindow];
    memset(window, 0, sizeof(window));
    const u32 offset = b.v.startupName;
    // The offset comes from the image, so the window is cut to what the loaded range holds: with a
    // range of 0x10000 bytes and offset 0xFF00, 256 bytes are read instead of 512. An offset
    // outside the range gives 0 and ends as an invalid image.
    const u32 available = offset < b.c->rangeSize ? b.c->rangeSize - offset : 0;
    const u32 size = available < kQnxStartupWindow ? available : kQnxStartupWindow;
    bool named = false;
    bool wide = false;
    if (size != 0 && readLoaded(b, offset, window, size)) ldrQnxStartupArgs(window, size, &named, &wide);
    if (!named) {
        logPrint(0, "'%s' Invalid QNX image format.\n", b.imageName);
        return errSet(kErrQnxConfig, kLocStartup, os->osNumber, offset);
    }
    // A startup argument beginning "-x" raises the limit for a 32-bit image from 4 GB to 64 GB.
    if (wide) b.limit = kLimit64G;
    return 0;
}

// The 256 KB block is reserved even when rest is 0; it is deducted only from a nonzero rest, which
// must then be large enough to hold it.
u32 reserveLowBlock(Body& b) {
    OsRecord* os = b.os;
    if (b.rest != 0 && b.rest < kQnxLowBlock) return notEnoughWithHint(b, kLocLowBlock);
    if (b.rest != 0) b.rest -= kQnxLowBlock;
    u64 host = 0;
    // Relocated, the block must lie at its fixed guest address; otherwise any place inside the low
    // window will do.
    const u32 error = b.relocated ? reserveExactFor(b, kQnxRelocatedLowBlock, kQnxLowBlock, os->bootCpu, &host)
                                  : memReserveRange(kQnxLowBlockFrom, kQnxLowBlockTo, kQnxLowBlock, kMemPageOrder,
                                                    os->bootCpu, kMemTopDown, nullptr);
    if (error != 0) {
        logPrint(0, "Not enough free memory between 0x%llX and 0x%llX.\n",
                 static_cast<unsigned long long>(kQnxLowBlockFrom), static_cast<unsigned long long>(kQnxLowBlockTo));
        return errSet(kErrQnxConfig, kLocLowBlock, os->osNumber);
    }
    return 0;
}

u32 reserveBelow4G(Body& b) {
    OsRecord* os = b.os;
    // Rounded up to 2 MB steps, so a request for 3 MB takes 4 MB off the rest.
    const u64 below = alignUp(os->memoryBelow4G, kTwoMb);
    if (below == 0) return 0;
    // The part below 4 GB comes out of the rest and is not added to it, so a rest of 0 with this
    // key set is an error.
    if (below > b.rest) return notEnoughWithHint(b, kLocBelow4G);
    // Relocated, the rest is placed in the OS's own view, below 4 GB first.
    if (b.relocated) return 0;
    if (memReserveRange(kCtrlModLow, kCtrlModHigh, below, kOrder2M, os->bootCpu, kMemTopDown, nullptr) != 0) {
        logPrint(0, "Not enough free memory.\n");
        checkKey("memory_allocation_below_4G");
        return errSet(kErrQnxConfig, kLocBelow4G, os->osNumber, static_cast<u32>(below >> 20));
    }
    // Taken off so that reserveRest does not reserve the same amount a second time.
    b.rest -= below;
    return 0;
}

// Reserves pieces until nothing is missing or one fails. It returns no error: what is still in
// *missing tells the caller how far it got.
void reservePieces(const Body& b, u64 piece, u64* missing) {
    while (*missing != 0) {
        // The last piece is rounded up to whole pages, so 300 MB in 128 MB pieces becomes 128, 128
        // and 44 MB. Because rounding can exceed what is missing, the subtraction below is capped
        // to end at 0.
        const u64 size = *missing < piece ? alignUp(*missing, kPageSize4K) : piece;
        if (memReserveOnNodes(size, b.limit, kOrder2M, b.os->bootCpu, b.numa, nullptr) != 0) return;
        *missing -= size < *missing ? size : *missing;
    }
}

// Runs last, when the ranges with fixed or narrow places are already reserved and cannot be taken
// by the rest.
u32 reserveRest(const Body& b) {
    if (b.rest == 0) return 0;
    if (b.relocated) {
        // Relocated, the whole rest is requested in one call. The upper bound is inclusive here,
        // hence limit - 1.
        if (memReserveForOs(kQnxRelocatedGranuleMb, kQnxAreaBase, b.limit - 1, alignUp(b.rest, kPageSize4K),
                            kMemPageOrder, b.os->bootCpu, b.numa) == 0) {
            // The OS's own view decides how much of it lies below 4 GB.
            if (b.os->memoryBelow4G == 0 || osCheckBelow4G(b.os)) return 0;
            return errGetLast();
        }
        logPrint(0, "Not enough free memory.\n");
        checkKey("memory_size");
        return errSet(kErrQnxConfig, kLocRest, b.os->osNumber, static_cast<u32>(b.rest >> 20));
    }
    u64 missing = b.rest;
    // Larger rests use larger pieces: 3 GB is requested as 512 MB pieces, 1 GB as 256 MB pieces
    // and 512 MB or less as 128 MB pieces.
    const u64 piece = missing > kRestAbove2G ? kPiece512M : missing > kRestAbove512M ? kPiece256M : kPiece128M;
    reservePieces(b, piece, &missing);
    // A shortfall of up to 64 MB is accepted; a larger one gets a second pass.
    if (missing <= kShortfallAccepted) return 0;
    // Smaller pieces can fit gaps the first pass could not use. If 100 MB are missing, one 64 MB
    // piece leaves 36 MB to find.
    reservePieces(b, kPiece64M, &missing);
    // After the second pass a shortfall of only up to 2 MB is accepted. The amount logged is what
    // memory_size must shrink by.
    if (missing > kTwoMb) {
        logPrint(0, "Not enough free memory.\n");
        logPrint(0, "Please decrease \"%s\" key in configuration file by at least 0x%llX.\n", "memory_size",
                 static_cast<unsigned long long>(missing));
        return errSet(kErrQnxConfig, kLocRest, b.os->osNumber, static_cast<u32>(missing >> 20));
    }
    return 0;
}

// Does the LOAD inside ldrRunLoadFrame. The steps depend on each other's results in Body and the
// context, so their order matters; the first error ends the chain, and ldrQnxLoad then drops the
// context.
u32 loadBody(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    if (ldrMbContext(os) != nullptr) {
        // A context of a LOAD that no START followed: nothing reads it.
        ldrMbiUnmap(os, apicId);
        // The window is unmapped while the context still exists; clearing the pointer afterwards
        // keeps the freed block from being used again.
        free(os->loaderContext);
        os->loaderContext = nullptr;
    }
    u32 error = ldrMbiCreate(os);
    if (error != 0) return error;
    BootImage* image = runtime->images;
    Body b{};
    b.os = os;
    // Fetched after ldrMbiCreate, because a context from an earlier LOAD has just been freed.
    b.c = ldrMbContext(os);
    b.c->memoryRelocation = os->memoryRelocation;
    b.relocated = os->memoryRelocation != 0;
    b.numa = osNumaNodeMask(os);
    b.imageName = image != nullptr && image->name != nullptr ? image->name : "";

    const u64 kernel = alignUp(osLargestImageSize(os, 0), kTwoMb);
    // Zero here means that no image size is known, as alignUp keeps 0.
    if (kernel == 0 || kernel > k4GiB) return errSet(kErrQnxConfig, kLocKernelSize, os->osNumber);
    // Relative to the image start: 16 MB plus twice the rounded kernel size, so a 3 MB image
    // counts as 4 MB and gives 24 MB.
    const u64 areaEnd = kQnxAreaBase + 2 * kernel;
    b.minimum = areaEnd + kQnxMbiBlock;
    // A memory_size of 0 or of 4 GB and more skips this test; settleRest still keeps the rest from
    // going negative.
    if (os->memorySize != 0 && os->memorySize < k4GiB && os->memorySize < b.minimum) {
        loadError(os);
        return notEnoughAssigned(b, b.minimum, kLocTooLittle);
    }

    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return errSet(kErrQnxConfig, kLocImage, os->osNumber);
    error = ldrLoadElfSegments(os, image, b.relocated, b.numa);
    // Released before the error is looked at, so a failed segment load gives the image back too.
    ldrProbeRelease(image, loaded);
    if (error != 0) return error;

    // The area runs from the image's end up to image start + area end.
    if (b.c->rangeSize >= areaEnd) return notEnoughAssigned(b, b.minimum + b.c->rangeSize, kLocArea);
    error = ldrReserveAfterKernel(os, static_cast<u32>(areaEnd - b.c->rangeSize), b.relocated, b.numa);
    if (error == 0) error = reserveBlockPage(b);
    if (error == 0) {
        // Relocated, the block lies right behind the area and the other
        // ranges follow it.
        const u64 block = b.relocated ? b.c->guestRangeBase + areaEnd : kMbNoAddress;
        error = ldrMbiCreateArea(os, kMemTopDown, block, b.numa);
        if (b.relocated) b.next = alignUp(block + kQnxMbiBlock, kTwoMb);
    }
    // The version decides where the control module goes, and the module's address and size go into
    // the block, so these three steps cannot be swapped.
    if (error == 0) error = readVersion(b);
    if (error == 0) error = placeControlModule(b);
    if (error == 0) error = writeBlock(b);
    if (error != 0) return error;
    writeCoreKeyOrStop(os, "_OS_location", b.c->entryPoint);
    // Replaces the 32-bit restart entry that the probe stored under this key.
    if (b.c->is64 != 0) writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(true));
    // Each of these steps works on the rest left by the one before, starting from settleRest, and
    // reserveRest takes the remainder.
    error = reserveIpiPage(b);
    if (error == 0) error = settleRest(b);
    if (error == 0) error = reserveLowBlock(b);
    if (error == 0) error = reserveBelow4G(b);
    if (error == 0) error = reserveRest(b);
    return error;
}

}  // namespace

// Fills *v before judging it, so that the caller can log the version of a refused image. The
// startup name offset is copied unchecked; settleRest bounds it before reading.
bool ldrQnxDecodeVersion(const QnxVersionHeader* header, QnxVersion* v) {
    *v = QnxVersion{};
    v->bitness = kQnxBitness32;
    // An image without the signature is a valid version 0, not an error.
    if (header->signature != kQnxSignature) return true;
    v->hasHeader = true;
    // The stored number is one less than the version, so a header with the signature yields at
    // least 1. For example 0x01020002 means version 3, bitness 2 and top byte 1, which is
    // accepted.
    v->version = (header->version & 0xFFFF) + 1;
    v->bitness = (header->version >> 16) & 0xFF;
    v->startupName = header->startupName;
    const u32 top = header->version >> 24;
    if (top != 1 || v->version > kQnxMaxVersion) return false;
    if (v->bitness != kQnxBitness32 && v->bitness != kQnxBitness64) return false;
    // 64 bits are allowed only for the highest version, so 0x01020001, version 2 with 64 bits, is
    // refused.
    return v->bitness == kQnxBitness32 || v->version == kQnxMaxVersion;
}

// An unknown version gets 0, which also keeps the table from being read past its end.
u32 ldrQnxCpuLimit(u32 version) { return version <= kQnxMaxVersion ? kCpuLimits[version] : 0; }

// Compares the name as a prefix and then walks the arguments. For "startup-qvr", NUL, "-x", NUL
// the first argument is at 12, and its two characters set *wide.
void ldrQnxStartupArgs(const char* window, u32 size, bool* named, bool* wide) {
    *named = size >= kStartupNameLength && memcmp(window, kStartupName, kStartupNameLength) == 0;
    *wide = false;
    if (!*named) return;
    // The NUL-separated arguments behind the name, up to an empty one.
    u32 at = static_cast<u32>(strnlen(window, size)) + 1;
    // A name without a terminator inside the window puts at beyond size, so no argument is read.
    // At most kQnxStartupArgs arguments are examined, and strnlen is bounded by the bytes left, so
    // the walk stays inside the window.
    for (u32 i = 0; i < kQnxStartupArgs && at < size; ++i) {
        const u32 length = static_cast<u32>(strnlen(window + at, size - at));
        if (length == 0) return;
        if (length >= 2 && window[at] == '-' && window[at + 1] == 'x') *wide = true;
        at += length + 1;
    }
}

// Accepts a single 32-bit ELF executable with a suitable Multiboot header. The version and startup
// name are not looked at here; LOAD checks them.
bool ldrQnxProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return false;
    const Mb1Header* header = elfIsExec32(image->imageAddress, image->imageSize) ? ldrFindMultibootHeader(image)
                                                                                 : nullptr;
    // The mask lets through header flags 0 to 2 and 16. Headers with load addresses are refused
    // because LOAD places the image by its ELF segments, and a second image in the list is refused
    // too.
    const bool accepted = header != nullptr && (header->flags & kQnxRefusedFlags) == 0 &&
                          !ldrMbHasLoadAddresses(header) && image->next == nullptr;
    // The verdict is complete before the release, so the header is not read once the image may be
    // gone.
    ldrProbeRelease(image, loaded);
    if (!accepted) return false;
    // Starting values for the keys that LOAD fills in later; they are written only for an image
    // that passed the checks.
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(false));
    return ldrAccept(os, &kType10) == 0;
}

u32 ldrQnxLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    const u32 error = ldrRunLoadFrame(os, runtime, apicId, loadBody);
    // With the context gone, a START after a failed LOAD ends at its own context check instead of
    // using half-filled data.
    if (error != 0 && ldrMbContext(os) != nullptr) {
        // Nothing reads a failed LOAD's context: its window goes with it.
        ldrMbiUnmap(os, apicId);
        free(os->loaderContext);
        os->loaderContext = nullptr;
    }
    return error;
}

void ldrQnxStart(OsRecord* os) {
    // Both a LOAD context and a mode record are needed to enter the guest; without either, the
    // error is recorded and the call returns.
    if (ldrMbContext(os) == nullptr || os->modeRecord == nullptr) {
        errSet(kErrQnxConfig, kLocNoContext, os->osNumber);
        return;
    }
    static_assert(kErrQnxConfig == kErrMbLoad, "the shared start tail records the Multiboot code");
    ldrFinishMultibootStart(os, kLocInfoCheck);
}

bool ldrQnxRegister() { return osRegisterLoader(kOsProbeQnx, &kType10); }
