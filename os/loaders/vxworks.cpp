// Guest type 1. LOAD copies the image's sections into a range reserved
// exactly at their addresses, reserves the RAM below the entry point and the
// memory above the image, places the control module and patches the two
// variables that tell the guest where it is. All reads and writes of image
// variables go through the mapped image range after a bounds check.
#include "os/loaders/vxworks.h"

#include "config/registry.h"
#include "cpu/descriptors.h"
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
#include "os/os_list.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/os_start.h"

namespace {

constexpr u32 kLocRangeList = 0x05140001;
constexpr u32 kLocContext = 0x05140002;
constexpr u32 kLocTooMuch = 0x05140003;
constexpr u32 kLocTooLittle = 0x05140004;
constexpr u32 kLocSymbols = 0x05140005;
constexpr u32 kLocExtent = 0x05140006;
constexpr u32 kLocImageReserve = 0x05140007;
constexpr u32 kLocImageMap = 0x05140008;
constexpr u32 kLocEntry = 0x05140009;
constexpr u32 kLocLocalMem = 0x0514000A;
constexpr u32 kLocBootline = 0x0514000B;
constexpr u32 kLocRamReserve = 0x0514000C;
constexpr u32 kLocCtrlMod = 0x0514000D;
constexpr u32 kLocUsed = 0x0514000E;
constexpr u32 kLocBlock = 0x0514000F;
constexpr u32 kLocAbove = 0x05140010;
constexpr u32 kLocBootlineMap = 0x05140011;
constexpr u32 kLocRest = 0x05140012;
constexpr u32 kLocIpi = 0x05140013;
constexpr u32 kLocStart = 0x05140014;
constexpr u32 kLocImageRead = 0x05140015;

constexpr u32 kCorePathSize = 12;
constexpr u8 kOrder2M = 21;
constexpr u64 kTwoMb = 0x200000;
constexpr u64 kShortfallAccepted = 0x4000000;  // 64 MB
constexpr u64 kPiece512M = 0x20000000;
constexpr u64 kPiece256M = 0x10000000;
constexpr u64 kPiece128M = 0x8000000;
constexpr u64 kPiece64M = 0x4000000;
constexpr u64 kRestAbove2G = 0x80000000;
constexpr u64 kRestAbove512M = 0x20000000;
constexpr u64 kCtrlModLimit = 0xFFFFFFFF;  // the module ends below 4 GB - 1
// Under memory relocation: the IPI page's guest address and the granule of
// the host memory behind the rest.
constexpr u64 kRelocatedIpiPage = 0x10000;
constexpr u32 kRelocatedGranuleMb = 512;

const OsLoaderType kType1 = {kOsTypeVxWorks, kOsPlacementFixed, ldrVxWorksProbe, ldrVxWorksLoad, ldrVxWorksStart};

const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

void loadError(const OsRecord* os) { logPrint(0, "Error loading '%s':\n", nameOf(os)); }
void checkKey(const char* key) { logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", key); }

u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

// The hypervisor's restart entry a guest jumps to for its reboot.
u32 pagedRestartEntry() { return hwRestartEntry(false); }

u32 readOsDword(const OsRecord* os, const char* key, u32 fallback) {
    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", os->osNumber);
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

bool hasSymbol(const BootImage* image, const char* name, u32* value) {
    return elfFindSymbol(image->imageAddress, image->imageSize, name, value);
}

bool hasControlSymbols(const BootImage* image) {
    return hasSymbol(image, "gQvrCtrlBase", nullptr) && hasSymbol(image, "gQvrCtrlSize", nullptr);
}

// The three lines of a refused relocating reservation.
u32 relocationShortage(const OsRecord* os, u32 location) {
    loadError(os);
    logPrint(0, "Not enough free memory available\n");
    checkKey("memory_size");
    return errSet(kErrVxReserve, location, os->osNumber);
}

// One LOAD of type 1. The image range stays mapped from the copy of the
// sections until the control variables are patched.
struct Load {
    OsRecord* os;
    RuntimeNode* runtime;
    BootImage* image;
    VxLoadContext* c;
    u8 cpu;
    bool loadedHere;
    u32 bootlineOffset;
    u32 startOffset;
    u32 high;  // end of the image range
    bool hasBlockSymbol;
    u32 blockSymbol;  // address of gQvrBaseMemorySize
    u64 rest;
    // Memory relocation: the OS sees its ranges at these guest addresses,
    // backed by host memory of its nodes.
    bool relocated;
    u32 numa;
};

void releaseImage(Load& l) {
    ldrProbeRelease(l.image, l.loadedHere);
    l.loadedHere = false;
}

void unmapImage(Load& l) {
    if (l.c->imageWindow == 0) return;
    memUnmap(l.c->imageWindow, l.c->imageSize, l.cpu);
    l.c->imageWindow = 0;
}

// A 32-bit variable of the loaded image, through its window; false when the
// variable does not lie inside the image range.
bool imageWord(const Load& l, u32 address, u64* at) {
    if (l.c->imageWindow == 0 || l.c->imageSize < 4 || address < l.c->imageLow ||
        address - l.c->imageLow > l.c->imageSize - 4)
        return false;
    *at = static_cast<u64>(l.c->imageWindow) + (address - l.c->imageLow);
    return true;
}

bool readImageWord(const Load& l, u32 address, u32* value) {
    u64 at = 0;
    if (!imageWord(l, address, &at)) return false;
    *value = hwPhysRead32(at);
    return true;
}

bool writeImageWord(const Load& l, u32 address, u32 value) {
    u64 at = 0;
    if (!imageWord(l, address, &at)) return false;
    hwPhysWrite32(at, value);
    return true;
}

u32 notEnoughAt(const Load& l, const char* format, u64 size, u64 low, u64 high, u32 location) {
    logPrint(0, format, nameOf(l.os), static_cast<unsigned long>(size), static_cast<unsigned long>(low),
             static_cast<unsigned long>(high));
    return errSet(kErrVxReserve, location, l.os->osNumber, static_cast<u32>(low), static_cast<u32>(size));
}

bool reserveExactly(const OsRecord* os, u64 low, u64 size) {
    u64 base = 0;
    return size != 0 && memReserveRange(low, low + size, size, 0, os->bootCpu, kMemBottomUp, &base) == 0 && base == low;
}

// Exactly [guest, guest + size) of a relocated OS's space, in one host block
// when the hypervisor maps it whole; *host the host start behind it.
bool reserveRelocated(const Load& l, u64 guest, u64 size, bool oneBlock, u64* host) {
    return osReserveSeenAt(guest, size, l.os->bootCpu, l.numa, oneBlock, host) == 0;
}

// Whether [guest, guest + size) is the relocated OS's own memory.
bool ownedInView(const OsRecord* os, u64 guest, u64 size) {
    if (size == 0 || guest > ~0ull - size) return false;
    const u64 end = guest + size;
    for (u64 at = guest; at < end;) {
        const MemRange* found = nullptr;
        for (const MemRange* n = memGetMap(); n != nullptr && found == nullptr; n = n->next)
            if (n->type == os->bootCpu && n->guestAddress != kMemNoGuestAddress && at >= n->guestAddress &&
                at - n->guestAddress < n->size)
                found = n;
        if (found == nullptr) return false;
        at = found->guestAddress + found->size;
    }
    return true;
}

// Steps up to the copy of the sections; the image is in memory throughout.
u32 placeImage(Load& l) {
    OsRecord* os = l.os;
    const BootImage* image = l.image;
    const u64 memory = os->memorySize;
    if (memory >= kVxMemoryLimit) {
        const u64 over = (memory - kVxMemoryLimit + kTwoMb) & ~(kTwoMb - 1);
        loadError(os);
        logPrint(0, "Too much memory assigned.\n");
        logPrint(0, "Please decrease the value for \"%s\" in section [%s/%u] by\n  0x%08llX or more.\n", "memory_size",
                 "/OS", os->osNumber, static_cast<unsigned long long>(over));
        return errSet(kErrVxConfig, kLocTooMuch, os->osNumber, static_cast<u32>(over >> 20));
    }
    if (memory <= static_cast<u64>(l.startOffset) + image->imageSize) {
        loadError(os);
        logPrint(0, "Not enough free memory.\n");
        checkKey("memory_size");
        return errSet(kErrNotEnoughMemory, kLocTooLittle, os->osNumber, static_cast<u32>(memory));
    }
    if (!hasControlSymbols(image)) {
        logPrint(0, "Can't load image for \"%s\": No valid VxWorks image for Quorvane\n", nameOf(os));
        return errSet(kErrVxNoImage, kLocSymbols, os->osNumber);
    }
    u32 low = 0;
    u32 high = 0;
    if (elfLoadExtent(image, &low, &high) != 0 || high <= low) {
        logPrint(0, "Can't load image for \"%s\": No valid VxWorks image for Quorvane\n", nameOf(os));
        return errSet(kErrVxNoImage, kLocExtent, os->osNumber);
    }
    u64 host = low;
    if (l.relocated && !reserveRelocated(l, low, high - low, true, &host))
        return relocationShortage(os, kLocImageReserve);
    if (!l.relocated && !reserveExactly(os, low, high - low)) {
        return notEnoughAt(l,
                           "Can't load image for \"%s\": not enough memory\nrequested 0x%lX bytes in area "
                           "0x%lX-0x%lX\nmemory is not available RAM or is reserved by a previously loaded OS\n",
                           high - low, low, high, kLocImageReserve);
    }
    VxLoadContext* c = l.c;
    c->imageLow = low;
    c->imageSize = high - low;
    c->imageHost = host;
    l.high = high;
    GuestMemory view;
    osGuestMemory(os, &view);
    GuestMapping mapping;
    if (gmMap(&view, low, c->imageSize, l.cpu, &mapping) != 0)
        return errSet(kErrNotEnoughMemory, kLocImageMap, low, high);
    c->imageWindow = mapping.window;
    // Gaps between sections get no stale bytes of an earlier owner.
    u32 error = gmZero(&view, low, c->imageSize);
    if (error == 0) error = elfLoadSectionsToGuest(image, &view, low, high);
    if (error != 0) return errSet(error, kLocImageMap, low, high);
    return 0;
}

// Entry, RAM start and the image's own idea of it.
u32 checkLayout(Load& l) {
    OsRecord* os = l.os;
    VxLoadContext* c = l.c;
    const Elf32Header* header = reinterpret_cast<const Elf32Header*>(l.image->imageAddress);
    c->entry = header->entry;
    // The entry must be code of the image: START jumps there.
    if (c->entry < c->imageLow || c->entry - c->imageLow >= c->imageSize) {
        logPrint(0, "Can't load image for \"%s\": No valid VxWorks image for Quorvane\n", nameOf(os));
        return errSet(kErrVxNoImage, kLocEntry, os->osNumber, c->entry);
    }
    u32 symbol = 0;
    if (!hasSymbol(l.image, "sysLocalMemLocalAdrs", &symbol)) {
        logPrint(0, "Can't load image for \"%s\":Symbol \"%s\" not found \n", nameOf(os), "sysLocalMemLocalAdrs");
        return errSet(kErrVxLayout, kLocLocalMem, os->osNumber);
    }
    u32 stored = 0;
    const bool readable = readImageWord(l, symbol, &stored);
    const bool below = c->entry >= l.startOffset;
    c->ramStart = c->entry - l.startOffset;
    if (!readable || !below || stored != c->ramStart) {
        logPrint(0,
                 "Can't load image for \"%s\": Difference between LOCAL_MEM_LOCAL_ADRS and\nRAM_LOW_ADRS must be "
                 "0x%X. Please check VxWorks BSP and build settings:\nLOCAL_MEM_LOCAL_ADRS:   "
                 "0x%08lX\nRAM_LOW_ADRS:           0x%08lX\n",
                 nameOf(os), l.startOffset, static_cast<unsigned long>(stored), static_cast<unsigned long>(c->entry));
        return errSet(kErrVxLayout, kLocLocalMem, os->osNumber, stored, c->entry);
    }
    return 0;
}

u32 checkBootline(const Load& l) {
    const RuntimeNode* r = l.runtime;
    if (r->bootline != nullptr && r->bootlineSize != 0) return 0;
    logPrint(0, "Can't load image for \"%s\": no \"%s\" parameter configured\n", nameOf(l.os), "bootline");
    return errSet(kErrVxNoBootline, kLocBootline, l.os->osNumber);
}

u32 reserveRam(Load& l) {
    const VxLoadContext* c = l.c;
    if (l.relocated) {
        if (!reserveRelocated(l, c->ramStart, l.startOffset, false, &l.c->ramHost))
            return relocationShortage(l.os, kLocRamReserve);
        return 0;
    }
    if (reserveExactly(l.os, c->ramStart, l.startOffset)) {
        l.c->ramHost = c->ramStart;
        return 0;
    }
    return notEnoughAt(l,
                       "Can't load image for \"%s\": not enough memory\nrequested 0x%X bytes in area "
                       "0x%lX-0x%lX\nmemory is not available RAM or is reserved by a previous loaded OS\n",
                       l.startOffset, c->ramStart, c->entry, kLocRamReserve);
}

u32 placeControlModule(Load& l) {
    OsRecord* os = l.os;
    VxLoadContext* c = l.c;
    const u32 g = ctrlModGuestSize32();
    if (g == 0) return errSet(kErrVxConfig, kLocCtrlMod, os->osNumber);
    u64 at = 0;
    if (l.relocated) {
        // A place in the OS's own view above the image's start.
        u64 room = g;
        if (memReserveGeneric(os->memoryRanges, c->imageLow, kCtrlModLimit, &room, kMemPageOrder, kMemTopDown, &at,
                              nullptr) != 0)
            return relocationShortage(os, kLocCtrlMod);
        u32 size = 0;
        u64 host = 0;
        const u32 error = ctrlModLoadForOs(at, os->bootCpu, &size, false, true, l.numa, &host);
        if (error != 0) return error;
        // Its entry is called through the OS's view, at the guest address.
        c->ctrlModHost = at;
        c->ctrlModBase = static_cast<u32>(at);
        c->ctrlModSize = size;
        return 0;
    }
    if (memFindPlacement(c->imageLow, kCtrlModLimit, g, kMemPageOrder, kMemTopDown, &at) != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory.\n");
        checkKey("memory_size");
        return errSet(kErrVxConfig, kLocCtrlMod, os->osNumber, g);
    }
    u32 size = 0;
    const u32 error = ctrlModLoadForOs(at, os->bootCpu, &size, false, false, kOsNumaAnyNode, &c->ctrlModHost);
    if (error != 0) return error;
    c->ctrlModBase = static_cast<u32>(at);
    c->ctrlModSize = size;
    return 0;
}

// The memory above the image: all of the rest, or the block the image asks
// for in gQvrBaseMemorySize.
u32 reserveAboveImage(Load& l) {
    OsRecord* os = l.os;
    const u64 memory = os->memorySize;
    const u64 used = static_cast<u64>(l.startOffset) + l.c->imageSize;
    if (memory <= used) {
        loadError(os);
        logPrint(0, "Not enough memory assigned to [%s/%u]\n", "/OS", os->osNumber);
        checkKey("memory_size");
        return errSet(kErrVxConfig, kLocUsed, os->osNumber, static_cast<u32>(used));
    }
    l.rest = memory - used;
    if (l.relocated) {
        // The whole rest lies in the OS's own view from the image's end up.
        if (memReserveForOs(kRelocatedGranuleMb, l.high, kVxMemoryLimit - 1, alignUp(l.rest, kPageSize4K),
                            kMemPageOrder, os->bootCpu, l.numa) != 0)
            return relocationShortage(os, kLocAbove);
        l.rest = 0;
        return 0;
    }
    u32 value = 0;
    if (l.hasBlockSymbol && readImageWord(l, l.blockSymbol, &value)) {
        const u64 block = value < memory ? value : memory;
        if (block < used) {
            logPrint(0, "not enough memory.\n");
            logPrint(0, "Please check 'QVR_E820_IMAGE_BLOCK_SIZE' in VxWorks 'Kernel Configuration'.\n");
            logPrint(0, "'QVR_E820_IMAGE_BLOCK_SIZE' was set to 0x%08X. Minimum value 0x%08X\n",
                     static_cast<u32>(block), static_cast<u32>(used));
            return errSet(kErrVxConfig, kLocBlock, os->osNumber, static_cast<u32>(block), static_cast<u32>(used));
        }
        const u64 end = alignUp(l.high + block - used, kPageSize4K);
        if (end > l.high && !reserveExactly(os, l.high, end - l.high)) {
            logPrint(0, "Physical memory between 0x%08lX and 0x%08llX is not available.\n",
                     static_cast<unsigned long>(l.high), static_cast<unsigned long long>(end));
            checkKey("memory_size");
            return errSet(kErrVxConfig, kLocAbove, os->osNumber, l.high, static_cast<u32>(end));
        }
        l.rest = memory - block;
        return 0;
    }
    if (!reserveExactly(os, l.high, l.rest)) {
        logPrint(0, "Physical memory between 0x%08lX and 0x%08lX is not available.\n",
                 static_cast<unsigned long>(l.high), static_cast<unsigned long>(l.high + l.rest));
        checkKey("memory_size");
        return errSet(kErrVxConfig, kLocAbove, os->osNumber, l.high, static_cast<u32>(l.rest));
    }
    l.rest = 0;
    return 0;
}

u32 writeBootline(Load& l) {
    const RuntimeNode* r = l.runtime;
    const char* text = r->bootline;
    u32 length = ldrBootlineTextLength(r);
    if (length == 0) {
        text = kVxDefaultBootline;
        length = static_cast<u32>(strlen(kVxDefaultBootline));
    }
    // Written through the OS's view: relocated, at its guest address.
    const u64 at = (l.relocated ? l.c->ramStart : l.c->ramHost) + l.bootlineOffset;
    // The offset is configuration: the line must land in the OS's own memory.
    const bool own = l.relocated ? ownedInView(l.os, at, static_cast<u64>(length) + 1)
                                 : ldrOwnedByOs(l.os, at, static_cast<u64>(length) + 1);
    if (!own) {
        loadError(l.os);
        checkKey("bootline_address_offset");
        return errSet(kErrVxConfig, kLocBootlineMap, l.os->osNumber, l.bootlineOffset, length + 1);
    }
    GuestMemory view;
    osGuestMemory(l.os, &view);
    if (!gmContains(&view, at, static_cast<u64>(length) + 1))
        return errSet(kErrNotEnoughMemory, kLocBootlineMap, static_cast<u32>(at), length + 1);
    const char zero = 0;
    if (gmWrite(&view, at, text, length) != 0 || gmWrite(&view, at + length, &zero, 1) != 0)
        return errSet(kErrNotEnoughMemory, kLocBootlineMap, static_cast<u32>(at), length + 1);
    return 0;
}

// Pieces of at most `piece` anywhere below 4 GB; *missing what is left.
void reservePieces(const OsRecord* os, u64 piece, u64* missing) {
    while (*missing != 0) {
        const u64 size = *missing < piece ? alignUp(*missing, kPageSize4K) : piece;
        if (memReserveRange(0, kVxMemoryLimit, size, kOrder2M, os->bootCpu, kMemTopDown, nullptr) != 0) return;
        *missing -= size < *missing ? size : *missing;
    }
}

u32 reserveRest(const Load& l) {
    if (l.rest == 0) return 0;
    u64 missing = l.rest;
    const u64 piece = missing > kRestAbove2G ? kPiece512M : missing > kRestAbove512M ? kPiece256M : kPiece128M;
    reservePieces(l.os, piece, &missing);
    // A shortfall of up to 64 MB is accepted; a larger one gets a second pass.
    if (missing <= kShortfallAccepted) return 0;
    reservePieces(l.os, kPiece64M, &missing);
    if (missing > kTwoMb) {
        loadError(l.os);
        logPrint(0, "Not enough free memory.\n");
        logPrint(0, "Please decrease \"%s\" key in configuration file by at least 0x%llX.\n", "memory_size",
                 static_cast<unsigned long long>(missing));
        return errSet(kErrVxConfig, kLocRest, l.os->osNumber, static_cast<u32>(missing >> 20));
    }
    return 0;
}

u32 reserveIpiPage(const Load& l) {
    OsRecord* os = l.os;
    if (os->cpuCount <= 1) return 0;
    u64 page = kRelocatedIpiPage;
    u64 host = 0;
    const bool placed = l.relocated ? reserveRelocated(l, kRelocatedIpiPage, kPageSize4K, true, &host)
                                    : memReserveRange(0, kVxLowMemoryEnd, kPageSize4K, kMemPageOrder, os->bootCpu,
                                                      kMemTopDown, &page) == 0;
    if (!placed) {
        logPrint(0,
                 "Can't load image for \"%s\": not enough memory\nrequested 0x%X bytes in area 0x%X-0x%X\nmemory is "
                 "not available RAM or is reserved by a previous loaded OS\n",
                 nameOf(os), static_cast<u32>(kPageSize4K), 0u, static_cast<u32>(kVxLowMemoryEnd));
        return errSet(kErrVxReserve, kLocIpi, os->osNumber);
    }
    writeCoreKeyOrStop(os, "_IPI_page", static_cast<u32>(page));
    return 0;
}

// Everything that needs the image in memory; the image goes when this ends.
u32 loadWithImage(Load& l) {
    u32 error = placeImage(l);
    if (error == 0) error = checkLayout(l);
    if (error == 0) error = checkBootline(l);
    if (error == 0) error = reserveRam(l);
    if (error == 0) l.hasBlockSymbol = hasSymbol(l.image, "gQvrBaseMemorySize", &l.blockSymbol);
    return error;
}

u32 loadBody(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    VxLoadContext* c = ldrVxContext(os);
    if (c == nullptr) {
        c = static_cast<VxLoadContext*>(calloc(1, sizeof(VxLoadContext)));
        if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, sizeof(VxLoadContext));
        os->loaderContext = c;
    } else {
        memset(c, 0, sizeof(*c));
    }
    Load l{};
    l.os = os;
    l.runtime = runtime;
    l.image = image;
    l.c = c;
    l.cpu = apicId;
    l.relocated = os->memoryRelocation != 0;
    l.numa = osNumaNodeMask(os);
    l.bootlineOffset = readOsDword(os, "bootline_address_offset", kVxBootlineOffsetDefault);
    l.startOffset = readOsDword(os, "start_address_offset", kVxStartOffsetDefault);
    if (!ldrProbeBringIn(os, image, &l.loadedHere)) {
        logPrint(0, "Can't load image for \"%s\": No valid VxWorks image for Quorvane\n", nameOf(os));
        return errSet(kErrVxNoImage, kLocImageRead, os->osNumber);
    }
    // The addresses of the control variables, noted while the image is here.
    u32 baseSymbol = 0;
    u32 sizeSymbol = 0;
    hasSymbol(image, "gQvrCtrlBase", &baseSymbol);
    hasSymbol(image, "gQvrCtrlSize", &sizeSymbol);
    u32 error = loadWithImage(l);
    releaseImage(l);
    if (error == 0) error = placeControlModule(l);
    if (error == 0) writeCoreKeyOrStop(os, "_OS_location", c->ramStart);
    if (error == 0) error = reserveAboveImage(l);
    if (error == 0) error = writeBootline(l);
    if (error == 0) error = reserveRest(l);
    if (error == 0 &&
        (!writeImageWord(l, baseSymbol, c->ctrlModBase) || !writeImageWord(l, sizeSymbol, c->ctrlModSize))) {
        logPrint(0, "Can't load image for \"%s\": No valid VxWorks image for Quorvane\n", nameOf(os));
        error = errSet(kErrVxNoImage, kLocSymbols, os->osNumber, baseSymbol, sizeSymbol);
    }
    unmapImage(l);
    if (error == 0) error = reserveIpiPage(l);
    return error;
}

}  // namespace

u32 ldrBootlineTextLength(const RuntimeNode* runtime) {
    if (runtime == nullptr || runtime->bootline == nullptr || runtime->bootlineSize == 0) return 0;
    u32 length = static_cast<u32>(strnlen(runtime->bootline, runtime->bootlineSize));
    while (length > 0 && isBlank(runtime->bootline[length - 1])) --length;
    return length;
}

bool ldrOwnedByOs(const OsRecord* os, u64 base, u64 size) {
    if (size == 0 || base > ~0ull - size) return false;
    const u64 end = base + size;
    u64 at = base;
    for (const MemRange* n = memGetMap(); n != nullptr && at < end; n = n->next) {
        if (at < n->base) return false;  // a gap or another owner's node comes first
        if (at >= memRangeEnd(n)) continue;
        if (n->type != os->bootCpu) return false;
        at = memRangeEnd(n);
    }
    return at >= end;
}

u32 ldrRunLoadFrame(OsRecord* os, RuntimeNode* runtime, u8 apicId, LdrLoadBody body) {
    const u32 error = osApplyConfig(os);
    if (error != 0) return error;
    if (os->memoryRelocation == 0) return body(os, runtime, apicId);
    os->memoryRanges = memGetOsRangeList(os->bootCpu);
    if (os->memoryRanges == nullptr) return errSet(kErrNotEnoughMemory, kLocRangeList, os->osNumber);
    const u32 result = body(os, runtime, apicId);
    if (result == 0) ldrPublishRelocatedReboot(os);
    memNumaContextReset();
    memFreeRangeList(os->memoryRanges);
    os->memoryRanges = nullptr;
    return result;
}

bool ldrVxWorksProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return false;
    const bool accepted = image->next == nullptr && elfIsExec32(image->imageAddress, image->imageSize) &&
                          hasControlSymbols(image);
    ldrProbeRelease(image, loaded);
    if (!accepted) return false;
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", pagedRestartEntry());
    return ldrAccept(os, &kType1) == 0;
}

u32 ldrVxWorksLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    return ldrRunLoadFrame(os, runtime, apicId, loadBody);
}

void ldrVxWorksStart(OsRecord* os) {
    const VxLoadContext* c = ldrVxContext(os);
    OsModeRecord* mode = os->modeRecord;
    if (c == nullptr || mode == nullptr || c->entry == 0) {
        errSet(kErrVxConfig, kLocStart, os->osNumber);
        return;
    }
    osSetFlatEntry(mode, c->entry);
    osStartCommon(os, mode);
    if (ctrlModCallEntry(c->ctrlModHost, os->bootCpu) != 0) return;
    // The monitor of a watched OS, else the native call of the entry.
    osEnterGuest(os);
}

bool ldrVxWorksRegister() { return osRegisterLoader(kOsProbeVxWorks, &kType1); }
