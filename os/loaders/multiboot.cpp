// Multiboot kernels and guest type 15. A kernel is copied only from bytes
// its header proves to lie inside the image, into a range reserved for the
// OS whose size covers every copied byte and the entry point.
#include "os/loaders/multiboot.h"

#include "config/registry.h"
#include "cpu/descriptors.h"
#include "firmware/mp_tables.h"
#include "formats/elf.h"
#include "formats/unpack.h"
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
#include "os/mb_info.h"
#include "os/os_list.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/os_start.h"
#include "os/runtimes.h"

namespace {

constexpr u32 kLocHeader = 0x05125101;
constexpr u32 kLocPlaceReserve = 0x05125102;
constexpr u32 kLocPlaceMap = 0x05125103;
constexpr u32 kLocElfExtent = 0x05125104;
constexpr u32 kLocElfReserve = 0x05125105;
constexpr u32 kLocElfMap = 0x05125106;
constexpr u32 kLocAfterKernel = 0x05125107;
constexpr u32 kLocNoContext = 0x05125108;
constexpr u32 kLocInitramfs = 0x05125109;
constexpr u32 kLocRelocation = 0x0512510A;
constexpr u32 kLocTooSmall = 0x0512510B;
constexpr u32 kLocWindow = 0x0512510C;
constexpr u32 kLocReserve = 0x0512510D;
constexpr u32 kLocInitrdCopy = 0x0512510E;
constexpr u32 kLocCtrlMod = 0x0512510F;
constexpr u32 kLocBootline = 0x05125110;
constexpr u32 kLocCmdlineAlloc = 0x05125111;
constexpr u32 kLocCmdlineFormat = 0x05125112;
constexpr u32 kLocCmdlineLong = 0x05125113;
constexpr u32 kLocShortage = 0x05125114;
constexpr u32 kLocInfoCheck = 0x05125115;

constexpr u32 kCorePathSize = 12;
constexpr u32 kCpuIdsMax = 256;
constexpr u8 kOrder2M = 21;
constexpr u8 kOrder4M = 22;

const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

void loadError(const OsRecord* os) { logPrint(0, "Error loading '%s':\n", nameOf(os)); }
void checkMemoryKey() { logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size"); }

u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }
u64 alignDown(u64 value, u64 align) { return value & ~(align - 1); }

u32 headerOffset(const BootImage* image, const Mb1Header* header) {
    return static_cast<u32>(reinterpret_cast<const u8*>(header) - image->imageAddress);
}

void corePath(const OsRecord* os, char* path) { snprintf(path, kCorePathSize, "/_CORE/%02X", os->bootCpu); }

void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    corePath(os, path);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

// The hypervisor's restart entry that a guest jumps to for its reboot.
u32 restartEntry(bool longMode) { return hwRestartEntry(longMode); }

// What the header's address fields make of the image: the file offset the
// copy starts at and the bytes it copies. False when they point outside, or
// when the image is shorter than the header says (a load end past its last
// byte, or an entry point that is no byte of it): a cut-off file is refused
// rather than started in memory it never filled.
bool copyExtent(const BootImage* image, const Mb1Header* h, u32* from, u32* count) {
    const u32 offset = headerOffset(image, h);
    if (h->loadAddr > h->headerAddr || h->headerAddr - h->loadAddr > offset) return false;
    *from = offset - (h->headerAddr - h->loadAddr);
    *count = image->imageSize - *from;
    if (*count == 0 || static_cast<u64>(h->loadAddr) + *count > k4GiB) return false;
    if (h->loadEndAddr > h->loadAddr && h->loadEndAddr - h->loadAddr > *count) return false;
    return h->entryAddr >= h->loadAddr && h->entryAddr - h->loadAddr < *count;
}

// ---- Type 15 -----------------------------------------------------------------

const OsLoaderType kType15 = {kOsTypeLinuxMultiboot, kOsPlacementFixedLate, ldrLinuxMbProbe, ldrLinuxMbLoad,
                              ldrLinuxMbStart};

constexpr u32 kTagValueMask = 0xFF;
constexpr u32 kTagCShift = 16;

// The probe leaves v and c for LOAD in the load context slot.
void* packTag(u32 v, u32 c) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v | c << kTagCShift)); }
void unpackTag(const void* slot, u32* v, u32* c) {
    const u32 word = static_cast<u32>(reinterpret_cast<uintptr_t>(slot));
    *v = word & kTagValueMask;
    *c = (word >> kTagCShift) & kTagValueMask;
}

bool kernelAccepted(const BootImage* image, u32* v, u32* c) {
    const Mb1Header* h = ldrFindMultibootHeader(image);
    u32 from = 0, count = 0;
    return h != nullptr && ldrMbHasLoadAddresses(h) && (h->flags & kMbType15RefusedFlags) == 0 &&
           ldrLinuxMbTag(image, h, v, c) && copyExtent(image, h, &from, &count);
}

// The bytes of an initramfs as the kernel gets them: a gzip member packed.
void initramfsBytes(const BootImage* image, const u8** bytes, u32* size) {
    if (image->packType == kImageGzip && image->packedAddress != nullptr) {
        *bytes = image->packedAddress;
        *size = image->packedSize;
    } else {
        *bytes = image->imageAddress;
        *size = image->imageSize;
    }
}

struct Body {
    OsRecord* os;
    MbLoadContext* c;
    u32 v;
    u32 cmdVariant;
    u32 numa;
    u64 q;  // memory_size still to give
    bool sized;
    // Memory relocation: the OS sees its ranges at fixed guest addresses,
    // laid out upwards from its block; next is the first free one.
    bool relocated = false;
    u64 next = 0;
};

u32 noRoomBelow(const Body& b, const char* limit) {
    loadError(b.os);
    logPrint(0, "Not enough free memory below %s.\n", limit);
    return errSet(kErrMbLoad, kLocReserve, b.os->osNumber);
}

u32 shortage(const Body& b, u64 atLeast) {
    logPrint(0, "Not enough memory assigned to [%s/%u]\n", "/OS", b.os->osNumber);
    logPrint(0, "Please set the \"%s\" Key to at least 0x%08lX\n", "memory_size", static_cast<unsigned long>(atLeast));
    return errSet(kErrMbLoad, kLocShortage, b.os->osNumber, static_cast<u32>(atLeast));
}

u32 reserveFor(const Body& b, u64 low, u64 high, u64 size, u8 order, u32 mode, u64* base) {
    return memReserveRange(low, high, alignUp(size, kPageSize4K), order, b.os->bootCpu, mode, base);
}

// Exactly [guest, guest + size) of the relocated OS's space, backed by host
// memory of its nodes wherever that is free.
u32 reserveRelocated(const Body& b, u64 guest, u64 size) {
    u64 host = 0;
    return ldrMbReserveExact(b.os, guest, alignUp(size, kPageSize4K), kMemPageOrder, true, b.numa, &host);
}

// The next free guest address at that alignment, reserved for size bytes.
u32 reserveNext(Body& b, u64 size, u64 align, u64* guest) {
    *guest = alignUp(b.next, align);
    const u32 error = reserveRelocated(b, *guest, size);
    if (error == 0) b.next = *guest + alignUp(size, kPageSize4K);
    return error;
}

// Memory of the OS in pieces of at most `chunk` anywhere on its NUMA nodes;
// *missing what could not be placed.
void reserveInChunks(const Body& b, u64 chunk, u64* missing) {
    while (*missing != 0) {
        const u64 piece = *missing < chunk ? alignUp(*missing, kMbTwoMb) : chunk;
        if (memReserveOnNodes(piece, kMbChunkLimit, kOrder2M, b.os->bootCpu, b.numa, nullptr) != 0) return;
        *missing -= piece < *missing ? piece : *missing;
    }
}

u32 relocatedShortage(const Body& b) {
    loadError(b.os);
    logPrint(0, "Not enough free memory.\n");
    return errSet(kErrMbLoad, kLocReserve, b.os->osNumber);
}

// The monitor's low pages of a relocated OS lie at fixed guest addresses
// below 1 MB; a kernel linked low covers them with its ten areas, so they
// move right below its start-up area, and the OS's view follows.
u32 clearMonitorPages(Body& b, const BootImage* kernel, u64 f) {
    const OsModeRecord* m = b.os->modeRecord;
    const Mb1Header* header = ldrFindMultibootHeader(kernel);
    if (m == nullptr || m->e0000GuestAddress == 0 || header == nullptr) return 0;
    const u64 base = alignDown(header->loadAddr, kPageSize4K);
    const u64 low = m->e1000GuestAddress != 0 && m->e1000GuestAddress < m->e0000GuestAddress ? m->e1000GuestAddress
                                                                                             : m->e0000GuestAddress;
    const u64 high = (m->e1000GuestAddress > m->e0000GuestAddress ? m->e1000GuestAddress : m->e0000GuestAddress) +
                     kPageSize4K;
    if (high <= base || low >= base + 10 * f) return 0;
    const u64 area = ldrMbRelocatedIpiArea(base, b.v == kMbPlacement64 ? kMbIpiArea64 : kMbIpiArea);
    if (area == kMbNoAddress || area < 2 * kPageSize4K) return relocatedShortage(b);
    osMoveMonitorPages(b.os, area - 2 * kPageSize4K);
    memFreeRangeList(b.os->memoryRanges);
    b.os->memoryRanges = memGetOsRangeList(b.os->bootCpu);
    return b.os->memoryRanges != nullptr ? 0 : errSet(kErrNotEnoughMemory, kLocRelocation, b.os->osNumber);
}

u32 placeKernel(Body& b, BootImage* kernel, u32 f, u64 h) {
    if (b.relocated) {
        // The kernel sees itself where its header says it was linked; a
        // reboot leaves through the reset vector, which ends its monitor.
        const Mb1Header* header = ldrFindMultibootHeader(kernel);
        if (header == nullptr) return errSet(kErrMbLoad, kLocHeader, b.os->osNumber);
        const u32 error = ldrPlaceMbKernel(b.os, kernel, 0, h, f, kMemPageOrder,
                                           alignDown(header->loadAddr, kPageSize4K), b.numa);
        if (error == 0) writeCoreKeyOrStop(b.os, "_reboot", kMbRelocatedReboot);
        return error;
    }
    const bool wide = b.v == kMbPlacement64;
    const u64 limit = wide ? kMbLimit4G : kMbLimit896M;
    const char* limitName = wide ? "4 GB" : "896 MB";
    u64 window = 0;
    u32 error = 0;
    if (b.v == 0 && b.sized) {
        error = memFindPlacement(kMbKernelLow, kMbLimit4G, b.os->memorySize, kMbKernelOrder, kMemBottomUp, &window);
        if (error != 0) {
            limitName = "4 GB";
        } else if (window + h > kMbLimit896M) {
            error = kErrMemNoPlace;
            limitName = "896 MB";
        }
    } else {
        error = memFindPlacement(kMbKernelLow, limit, h, kMbKernelOrder, kMemBottomUp, &window);
    }
    if (error != 0) {
        loadError(b.os);
        logPrint(0, "Not enough free memory below %s.\n", limitName);
        logPrint(0, "Please check memory requirements of configured operating systems.\n");
        return errSet(kErrMbLoad, kLocWindow, b.os->osNumber, static_cast<u32>(h));
    }
    return ldrPlaceMbKernel(b.os, kernel, window, h, f, kMbKernelOrder, kMbNoAddress, b.numa);
}

u32 loadInitramfs(Body& b, BootImage* initramfs, u64 d) {
    bool loaded = false;
    if (!ldrProbeBringIn(b.os, initramfs, &loaded)) return errSet(kErrMbLoad, kLocInitrdCopy, b.os->osNumber);
    const u8* bytes = nullptr;
    u32 size = 0;
    initramfsBytes(initramfs, &bytes, &size);
    u64 at = 0;
    u32 error = 0;
    if (size > d) {
        error = errSet(kErrMbLoad, kLocInitrdCopy, b.os->osNumber, size, static_cast<u32>(d));
    } else if (b.relocated && reserveNext(b, d, kMbTwoMb, &at) != 0) {
        error = noRoomBelow(b, "4 GB");
    } else if (!b.relocated &&
               reserveFor(b, b.c->guestLoadAddress, kMbLimit4G, d, kMemPageOrder, kMemBottomUp, &at) != 0) {
        error = noRoomBelow(b, "4 GB");
    } else {
        GuestMemory view;
        osGuestMemory(b.os, &view);
        if (gmWrite(&view, at, bytes, size) != 0) {
            error = errSet(kErrMbLoad, kLocInitrdCopy, static_cast<u32>(at), size);
        } else {
            error = ldrMbiSetModules(b.os, 0, static_cast<u32>(at), static_cast<u32>(at + size), "initramfs");
        }
    }
    ldrProbeRelease(initramfs, loaded);
    return error;
}

// The OS's virtual MP table, in its memory at or above the kernel.
u32 buildMpTable(Body& b) {
    if (b.relocated) {
        u64 at = b.next;
        u32 size = 0;
        const u32 error = mptBuildGuestTable(b.os->osNumber, kMptPlaceRelocated, &at, &size);
        if (error == 0) b.next = at + alignUp(size, kMbFourMb);
        return error;
    }
    u64 at = b.c->guestLoadAddress;
    return mptBuildGuestTable(b.os->osNumber, kMptPlaceAbove, &at, nullptr);
}

u32 placeControlModule(Body& b) {
    const bool wide = b.v == kMbPlacement64;
    const u32 g = wide ? ctrlModGuestSize64() : ctrlModGuestSize32();
    if (g == 0) return errGetLast() != 0 ? errGetLast() : errSet(kErrCtrlMod, kLocCtrlMod, b.os->osNumber);
    u64 at = 0;
    if (b.relocated) {
        at = b.next;
        b.c->ctrlModGuestAddress = static_cast<u32>(at);
        u64 host = 0;
        const u32 error = ctrlModLoadForOs(at, b.os->bootCpu, &b.c->ctrlModSize, wide, true, b.numa, &host);
        // Its entry is later called through the OS's view, at the guest address.
        b.c->ctrlModAddress = at;
        if (error == 0) b.next = alignUp(at + g, kMbFourMb);
        return error;
    }
    if (memFindPlacement(kMbKernelLow, wide ? kMbLimit4G : kMbLimit896M, g, kMemPageOrder, kMemBottomUp, &at) != 0)
        return noRoomBelow(b, wide ? "4 GB" : "896 MB");
    b.c->ctrlModGuestAddress = static_cast<u32>(at);
    return ctrlModLoadForOs(at, b.os->bootCpu, &b.c->ctrlModSize, wide, false, b.numa, &b.c->ctrlModAddress);
}

// "2,4,6,8": the OS's CPUs by local APIC id, in CPU-table order.
void cpuIdList(const OsRecord* os, char* out, u32 size) {
    u8 ids[kCpuIdsMax];
    const u32 count = os->cpuCount < kCpuIdsMax ? os->cpuCount : kCpuIdsMax;
    partitionListCpus(os->osNumber, count, ids);
    u32 at = 0;
    out[0] = 0;
    for (u32 i = 0; i < count && ids[i] != kOsNoApic && at < size; ++i)
        at += static_cast<u32>(snprintf(out + at, size - at, i == 0 ? "%u" : ",%u", ids[i]));
}

u32 buildCmdline(Body& b, const RuntimeNode* runtime) {
    OsRecord* os = b.os;
    const u32 length = osBootlineLength(runtime);
    if (length == 0) {
        loadError(os);
        logPrint(0, "\"%s\" Key is missing in Section [%s/%u%s%u]\n", "bootline", "/OS", os->osNumber, "/RUNTIME/", 0);
        logPrint(3, "Please add the Key to the Configuration File, e.g.:\n");
        logPrint(3, "    [%s/%u%s%u]\n", "/OS", os->osNumber, "/RUNTIME/", 0);
        logPrint(3, "        \"%s\" = \"root=/dev/ram\"\n", "bootline");
        return errSet(kErrMbLoad, kLocBootline, os->osNumber);
    }
    const u32 cpuPart = 4 * os->cpuCount + 35;
    const u32 size = length + 4 * os->cpuCount + kMbCmdlineSlack;
    char* line = static_cast<char*>(malloc(size));
    char* ids = static_cast<char*>(malloc(cpuPart + 1));
    if (line == nullptr || ids == nullptr) {
        free(line);
        free(ids);
        return errSet(kErrNotEnoughMemory, kLocCmdlineAlloc, size);
    }
    memcpy(line, runtime->bootline, length);
    u32 at = length;
    u32 error = 0;
    const s32 ctrl = snprintf(line + at, size - at, " qvrCtrl=0x%lX qvrCtrlSize=0x%lX",
                              static_cast<unsigned long>(b.c->ctrlModGuestAddress),
                              static_cast<unsigned long>(b.c->ctrlModSize));
    if (ctrl < 1 || static_cast<u32>(ctrl) > kMbCtrlPartMax) error = errSet(kErrMbLoad, kLocCmdlineFormat, 1);
    if (error == 0) {
        at += static_cast<u32>(ctrl);
        at += static_cast<u32>(snprintf(line + at, size - at, " qvrActive pci=conf1 acpi=off"));
    }
    if (error == 0 && b.cmdVariant == 0) {
        cpuIdList(os, ids, cpuPart + 1);
        const s32 cpus = snprintf(line + at, size - at, " coreIdOff=%i maxcpus=%i apicid=%s",
                                  static_cast<int>(osCpuIndexOfId(os->osNumber)), static_cast<int>(os->cpuCount), ids);
        if (cpus < 0 || static_cast<u32>(cpus) > cpuPart || static_cast<u32>(cpus) >= size - at) {
            error = errSet(kErrMbLoad, kLocCmdlineFormat, 2);
        } else {
            at += static_cast<u32>(cpus);
        }
    }
    const u32 limit = b.cmdVariant <= 1 ? kMbCmdlineShort : kMbCmdlineLong;
    if (error == 0 && at + 1 > limit) {
        logPrint(0, "The \"%s\" entry for Linux in the Configuration File is %d characters\ntoo long.\n", "bootline",
                 static_cast<int>(at + 1 - limit));
        error = errSet(kErrMbCmdlineTooLong, kLocCmdlineLong, at + 1, limit);
    }
    if (error == 0) error = ldrMbiSetCmdline(os, line);
    free(ids);
    free(line);
    return error;
}

}  // namespace

u64 ldrMbRelocatedIpiArea(u64 kernelBase, u32 size) {
    if (kernelBase >= kMbRelocatedIpiArea + size) return kMbRelocatedIpiArea;
    return kernelBase >= size ? kernelBase - size : kMbNoAddress;
}

namespace {

// The rest of `memory_size` of a relocated OS: behind its other ranges, its
// start-up area at the fixed low address (or below a kernel linked over
// it), the rest where the variant puts it.
u32 accountRelocated(Body& b, bool withInitramfs, u64 d) {
    OsRecord* os = b.os;
    const bool wide = b.v == kMbPlacement64;
    u64 at = 0;
    if ((b.v == 2 || wide) && withInitramfs) {
        if (b.sized && b.q < d) return shortage(b, os->memorySize + d - b.q);
        if (reserveNext(b, d, kMbFourMb, &at) != 0) return relocatedShortage(b);
        if (b.sized) b.q -= d;
    }

    const u32 ipi = wide ? kMbIpiArea64 : kMbIpiArea;
    if (b.sized && b.q < ipi) return shortage(b, os->memorySize + ipi - b.q);
    const u64 area = ldrMbRelocatedIpiArea(b.c->guestRangeBase, ipi);
    if (area == kMbNoAddress || reserveRelocated(b, area, ipi) != 0) return relocatedShortage(b);
    writeCoreKeyOrStop(os, "_IPI_page", static_cast<u32>(area + kPageSize4K));
    if (b.sized) b.q -= ipi;
    if (b.q == 0) return 0;

    if (b.v == 2 || wide) {
        const u64 low = os->memoryBelow4G > kMbLowPartMin ? os->memoryBelow4G : kMbLowPartMin;
        if (b.q < low) return shortage(b, os->memorySize + low - b.q);
        if (memReserveForOs(kMbRelocatedGranuleMb, kMbKernelLow, kMbChunkLimit - 1, alignUp(b.q, kPageSize4K),
                            kMemPageOrder, os->bootCpu, b.numa) != 0)
            return relocatedShortage(b);
        return 0;
    }
    return reserveNext(b, b.q, kMbTwoMb, &at) != 0 ? relocatedShortage(b) : 0;
}

// The rest of `memory_size` by the placement variant.
u32 accountMemory(Body& b, bool withInitramfs, u64 d) {
    if (b.relocated) return accountRelocated(b, withInitramfs, d);
    OsRecord* os = b.os;
    const bool wide = b.v == kMbPlacement64;
    if ((b.v == 2 || wide) && withInitramfs) {
        if (b.sized && b.q < d) return shortage(b, os->memorySize + d - b.q);
        if (reserveFor(b, kMbKernelLow, wide ? kMbLimit4G : kMbLimit896M, d, kOrder4M, kMemTopDown, nullptr) != 0)
            return noRoomBelow(b, wide ? "4 GB" : "896 MB");
        if (b.sized) b.q -= d;
    }

    const u32 ipi = wide ? kMbIpiArea64 : kMbIpiArea;
    if (b.sized && b.q < ipi) return shortage(b, os->memorySize + ipi - b.q);
    u64 ipiBase = 0;
    if (reserveFor(b, kMbIpiLow, kMbIpiHigh, ipi, kMemPageOrder, kMemTopDown, &ipiBase) != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory.\n");
        return errSet(kErrMbLoad, kLocReserve, os->osNumber, ipi);
    }
    writeCoreKeyOrStop(os, "_IPI_page", static_cast<u32>(ipiBase) + static_cast<u32>(kPageSize4K));
    if (b.sized) b.q -= ipi;

    if (b.v != 0) {
        if (b.sized && b.q != 0 && b.q < kMbTwoMb) return shortage(b, os->memorySize + kMbTwoMb - b.q);
        if (reserveFor(b, kMbKernelLow, kMbLimit512M, kMbTwoMb, kOrder2M, kMemTopDown, nullptr) != 0)
            return noRoomBelow(b, "512 MB");
        if (b.sized && b.q != 0) b.q -= kMbTwoMb;
    }

    if (b.v == 1 && b.q != 0) {
        if (reserveFor(b, kMbKernelLow, kMbLimit3G, b.q, kOrder2M, kMemTopDown, nullptr) != 0)
            return noRoomBelow(b, "3 GB");
    } else if ((b.v == 2 || wide) && b.q != 0) {
        const u64 low = os->memoryBelow4G > kMbLowPartMin ? os->memoryBelow4G : kMbLowPartMin;
        if (b.q < low) return shortage(b, os->memorySize + low - b.q);
        if (reserveFor(b, kMbKernelLow, kMbLimit3G, low, kOrder4M, kMemTopDown, nullptr) != 0)
            return noRoomBelow(b, "3 GB");
        b.q -= low;
        u64 missing = b.q;
        reserveInChunks(b, kMbChunkLarge, &missing);
        if (missing > kMbChunkSmall) reserveInChunks(b, kMbChunkSmall, &missing);
        if (missing > kMbTwoMb) {
            loadError(os);
            logPrint(0, "Not enough free memory.\n");
            logPrint(0, "Please decrease \"%s\" key in configuration file by at least 0x%llX.\n", "memory_size",
                     static_cast<unsigned long long>(missing));
            return errSet(kErrMbLoad, kLocReserve, os->osNumber, static_cast<u32>(missing >> 20));
        }
    } else if (b.v == 0 && b.q != 0) {
        u64 base = 0;
        if (reserveFor(b, kMbKernelLow, kMbLimit3G, b.q, kOrder2M, kMemBottomUp, &base) != 0 || base > kMbLastLowStart)
            return noRoomBelow(b, "1 GB");
    }
    return 0;
}

u32 loadBody(OsRecord* os, RuntimeNode* runtime, u32 v, u32 cmdVariant) {
    u32 error = ldrMbiCreate(os);
    if (error != 0) return error;
    Body b = {os, ldrMbContext(os), v, cmdVariant, osNumaNodeMask(os), 0, os->memorySize != 0};
    b.c->is64 = v == kMbPlacement64 ? 1 : 0;
    b.c->memoryRelocation = os->memoryRelocation;
    b.relocated = os->memoryRelocation != 0;

    BootImage* kernel = runtime->images;
    BootImage* initramfs = kernel != nullptr ? kernel->next : nullptr;
    const u64 d = initramfs != nullptr ? alignUp(osLargestImageSize(os, 1), kMbFourMb) : 0;
    const u64 f = alignUp(osLargestImageSize(os, 0), kMbFourMb);
    const u64 h = kMbFourMb + d + 10 * f;
    if (f == 0 || f > 0xFFFFFFFFull / 16) return errSet(kErrMbLoad, kLocTooSmall, os->osNumber);
    if (b.sized && os->memorySize < h) return shortage(b, h);
    b.q = b.sized ? os->memorySize - h : 0;

    bool loaded = false;
    if (!ldrProbeBringIn(os, kernel, &loaded)) return errSet(kErrMbLoad, kLocHeader, os->osNumber);
    error = b.relocated ? clearMonitorPages(b, kernel, f) : 0;
    if (error == 0) error = placeKernel(b, kernel, static_cast<u32>(f), h);
    ldrProbeRelease(kernel, loaded);
    if (error == 0) error = ldrReserveAfterKernel(os, static_cast<u32>(9 * f), b.relocated, b.numa);
    if (error == 0) {
        // Relocated, the block lies behind the kernel's ten areas (on the
        // 2 MB boundary past them when the kernel starts off one) and the
        // other ranges follow it.
        const u64 areasEnd = alignUp(static_cast<u64>(b.c->areaAfterKernel) + 9 * f, kMbTwoMb);
        const u64 byEntry = alignDown(b.c->entryPoint, kMbTwoMb) + 10 * f;
        const u64 block = !b.relocated ? kMbNoAddress : byEntry > areasEnd ? byEntry : areasEnd;
        error = ldrMbiCreateArea(os, kMemBottomUp, block, b.numa);
        b.next = static_cast<u64>(b.c->blockAddress) + kMbBlockSize;
    }
    if (error == 0 && initramfs != nullptr) error = loadInitramfs(b, initramfs, d);
    if (error == 0) error = placeControlModule(b);
    if (error == 0) error = buildMpTable(b);
    if (error == 0) error = buildCmdline(b, runtime);
    if (error == 0) error = accountMemory(b, initramfs != nullptr, d);
    return error;
}

}  // namespace

// ---- Multiboot kernels -------------------------------------------------------

const Mb1Header* ldrFindMultibootHeader(const BootImage* image) {
    if (image == nullptr || image->imageAddress == nullptr) return nullptr;
    const u32 span = (image->imageSize < kMbHeaderSearchBytes ? image->imageSize : kMbHeaderSearchBytes) & ~3u;
    for (u32 at = 0; at + 3 * sizeof(u32) <= span; at += 4) {
        u32 words[3];
        memcpy(words, image->imageAddress + at, sizeof(words));
        if (words[0] == kMb1HeaderMagic && words[0] + words[1] + words[2] == 0) {
            // The address fields are read whatever the flags say: they must be
            // inside the image too.
            if (image->imageSize - at < sizeof(Mb1Header)) return nullptr;
            return reinterpret_cast<const Mb1Header*>(image->imageAddress + at);
        }
    }
    return nullptr;
}

bool ldrMbHasLoadAddresses(const Mb1Header* header) { return (header->flags & kMb1HeaderAddressFields) != 0; }

u32 ldrPlaceMbKernel(OsRecord* os, const BootImage* image, u64 base, u64 window, u32 minimumSize, u8 order, u64 fixed,
                     u32 numaMask) {
    MbLoadContext* c = ldrMbContext(os);
    const Mb1Header* h = ldrFindMultibootHeader(image);
    u32 from = 0;
    u32 count = 0;
    if (c == nullptr || h == nullptr || order > kMemMaxOrder || !copyExtent(image, h, &from, &count))
        return errSet(kErrMbLoad, kLocHeader, os->osNumber);
    const u64 align = 1ull << order;
    const u64 k = alignDown(h->loadAddr, align);
    const u64 fileEnd = static_cast<u64>(h->loadAddr) + count;
    const u64 byFile = alignUp(fileEnd, align) - k;
    const u64 byMinimum = alignUp(minimumSize, kPageSize4K);
    const u64 rangeSize = byFile > byMinimum ? byFile : byMinimum;
    // The entry must lie inside what is reserved for the kernel.
    if (h->entryAddr < k || h->entryAddr - k >= rangeSize || rangeSize > 0xFFFFFFFFull)
        return errSet(kErrMbLoad, kLocHeader, os->osNumber, h->entryAddr);

    u64 physical = 0;
    u32 error = 0;
    if (fixed == kMbNoAddress) {
        error = base > ~0ull - window
                    ? kErrMemNoPlace
                    : memReserveRange(base, base + window, rangeSize, order, os->bootCpu, kMemBottomUp, &physical);
    } else {
        // Without memory relocation a fixed guest address is the physical one.
        const bool relocation = c->memoryRelocation != 0;
        error = ldrMbReserveExact(os, fixed, rangeSize, relocation ? kMemPageOrder : 0, relocation, numaMask,
                                  &physical);
    }
    if (error != 0) {
        if (fixed == kMbNoAddress) {
            logPrint(0, "Not enough free memory between 0x%llX and 0x%llX.\n", static_cast<unsigned long long>(base),
                     static_cast<unsigned long long>(base + window));
        } else {
            logPrint(0, "Not enough free memory.\n");
        }
        loadError(os);
        checkMemoryKey();
        return errSet(kErrMbLoad, kLocPlaceReserve, os->osNumber, static_cast<u32>(rangeSize));
    }

    const u64 inAlign = h->loadAddr - k;
    const u64 guestBase = fixed == kMbNoAddress ? physical : fixed;
    GuestMemory view;
    osGuestMemory(os, &view);
    if (gmWrite(&view, guestBase + inAlign, image->imageAddress + from, count) != 0)
        return errSet(kErrMbLoad, kLocPlaceMap, static_cast<u32>(physical), count);

    c->kernelRangeBase = physical;
    c->physLoadAddress = physical + inAlign;
    c->physEntry = physical + (h->entryAddr - k);
    c->bytesLoaded = count;
    c->rangeSize = static_cast<u32>(rangeSize);
    c->guestRangeBase = static_cast<u32>(guestBase);
    c->guestLoadAddress = static_cast<u32>(guestBase + inAlign);
    c->entryPoint = static_cast<u32>(guestBase + (h->entryAddr - k));
    return 0;
}

u32 ldrLoadElfSegments(OsRecord* os, const BootImage* image, bool relocation, u32 numaMask) {
    MbLoadContext* c = ldrMbContext(os);
    u32 low = 0;
    u32 end = 0;
    const Elf32Header* header = reinterpret_cast<const Elf32Header*>(image->imageAddress);
    if (c == nullptr || !elfIsExec32(image->imageAddress, image->imageSize) || elfLoadExtent(image, &low, &end) != 0 ||
        end <= low) {
        loadError(os);
        logPrint(0, "Invalid ELF image: '%s'\n", image->name != nullptr ? image->name : "");
        return errSet(kErrMbLoad, kLocElfExtent, os->osNumber);
    }
    const u32 entry = header->entry;
    u64 physical = 0;
    if (ldrMbReserveExact(os, low, end - low, kMemPageOrder, relocation, numaMask, &physical) != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory between 0x%llX and 0x%llX.\n", static_cast<unsigned long long>(low),
                 static_cast<unsigned long long>(end));
        checkMemoryKey();
        return errSet(kErrMbLoad, kLocElfReserve, os->osNumber, low, end);
    }
    GuestMemory view;
    osGuestMemory(os, &view);
    const u32 error = elfLoadSectionsToGuest(image, &view, low, end);
    if (error != 0) return errSet(kErrMbLoad, kLocElfMap, low, end, error);

    c->guestLoadAddress = low;
    c->guestRangeBase = low;
    c->physLoadAddress = physical;
    c->kernelRangeBase = physical;
    c->physEntry = physical + (entry - low);
    c->entryPoint = entry;
    c->bytesLoaded = end - low;
    c->rangeSize = end - low;
    return 0;
}

u32 ldrReserveAfterKernel(OsRecord* os, u32 size, bool relocation, u32 numaMask) {
    MbLoadContext* c = ldrMbContext(os);
    if (c == nullptr) return errSet(kErrMbLoad, kLocNoContext, os->osNumber);
    const u64 start = static_cast<u64>(c->guestRangeBase) + c->rangeSize;
    const u64 end = start + size;
    u64 base = 0;
    // With relocation the guest sees the area right behind its kernel.
    if (size == 0 ||
        ldrMbReserveExact(os, start, size, relocation ? kMemPageOrder : 0, relocation, numaMask, &base) != 0) {
        loadError(os);
        logPrint(0, "Not enough free memory between 0x%llX and 0x%llX.\n", static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(end));
        checkMemoryKey();
        return errSet(kErrMbLoad, kLocAfterKernel, os->osNumber, static_cast<u32>(start), size);
    }
    c->areaAfterKernel = static_cast<u32>(start);
    return 0;
}

void ldrStartMultibootKernel(OsRecord* os) {
    MbLoadContext* c = ldrMbContext(os);
    if (c == nullptr || os->modeRecord == nullptr) {
        errSet(kErrMbLoad, kLocNoContext, os->osNumber);
        sysStopCpu();
    }
    const u32 block = c->blockAddress;
    const u32 entry = c->entryPoint;
    free(c);
    os->loaderContext = nullptr;
    OsModeRecord* mode = os->modeRecord;
    mode->eip = entry;
    mode->eax = kMbLoaderMagic;
    mode->ebx = block;
    // The monitor of a watched OS, else the native jump.
    osEnterGuest(os);
}

void ldrFinishMultibootStart(OsRecord* os, u32 infoCheckLocation) {
    MbLoadContext* c = ldrMbContext(os);
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    if (ctrlModCallEntry(c->ctrlModAddress, os->bootCpu) != 0) return;
    if (ldrMbiSetLoaderName(os, "QVR") != 0 || ldrMbiSetMemoryMap(os) != 0) return;
    if (c->memoryRelocation == 0 && !mbInfoInsideBlock(os)) {
        errSet(kErrMbLoad, infoCheckLocation, os->osNumber);
        return;
    }
    ldrMbiUnmap(os, cpu);

    OsModeRecord* mode = os->modeRecord;
    if (mode == nullptr) return;
    osSetFlatEntry(mode, c->entryPoint);
    if (c->is64 != 0) mode->guestKind = static_cast<u8>(mode->guestKind | kGuestKindMaySwitchLong);
    osStartCommon(os, mode);
    ldrStartMultibootKernel(os);
}

// ---- Type 15 -------------------------------------------------------------------

bool ldrLinuxMbTag(const BootImage* image, const Mb1Header* header, u32* v, u32* c) {
    const u32 offset = headerOffset(image, header);
    if (offset < 4) return false;
    u32 tag = 0;
    memcpy(&tag, image->imageAddress + offset - 4, sizeof(tag));
    u32 front = 0;
    const bool hasFront = offset >= 8;
    if (hasFront) memcpy(&front, image->imageAddress + offset - 8, sizeof(front));
    if (tag == kMbTagPlain) {
        *v = 0;
        *c = 0;
    } else if (tag == kMbTagValue && hasFront) {
        *v = front;
        *c = 0;
    } else if (tag == kMbTagSplit && hasFront) {
        *v = front & kTagValueMask;
        *c = (front >> kTagCShift) & kTagValueMask;
    } else {
        return false;
    }
    return *v <= kMbPlacementMax;
}

bool ldrCheckInitramfs(const u8* bytes, u32 size) {
    static const u8 kCpio[6] = {'0', '7', '0', '7', '0', '1'};
    static const u8 kXz[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (bytes != nullptr && size >= sizeof(kCpio) &&
        (memcmp(bytes, kCpio, sizeof(kCpio)) == 0 || memcmp(bytes, kXz, sizeof(kXz)) == 0))
        return true;
    if (bytes != nullptr && size >= kMbInitramfsExt2MagicOffset + 2) {
        u16 magic = 0;
        memcpy(&magic, bytes + kMbInitramfsExt2MagicOffset, sizeof(magic));
        if (magic == kMbInitramfsExt2Magic) return true;
    }
    u32 head[4] = {};
    if (bytes != nullptr) memcpy(head, bytes, size < sizeof(head) ? size : sizeof(head));
    errSet(kErrMbInitramfs, kLocInitramfs, head[0], head[1], head[2], head[3]);
    return false;
}

bool ldrLinuxMbProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* kernel = runtime->images;
    bool loaded = false;
    if (!ldrProbeBringIn(os, kernel, &loaded)) return false;
    u32 v = 0;
    u32 c = 0;
    const bool accepted = kernelAccepted(kernel, &v, &c);
    ldrProbeRelease(kernel, loaded);
    if (!accepted) return false;

    BootImage* initramfs = kernel->next;
    if (initramfs != nullptr) {
        if (initramfs->next != nullptr) return false;
        bool loadedI = false;
        if (!ldrProbeBringIn(os, initramfs, &loadedI)) return false;
        const bool good = ldrCheckInitramfs(initramfs->imageAddress, initramfs->imageSize);
        ldrProbeRelease(initramfs, loadedI);
        if (!good) return false;
    }

    os->loaderContext = packTag(v, c);
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", restartEntry(v == kMbPlacement64));
    if (mptSetGuestTableKeys(os->bootCpu) != 0) sysStopCpu();
    return ldrAccept(os, &kType15) == 0;
}

u32 ldrLinuxMbLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    (void)apicId;  // mappings are made for the calling CPU
    u32 v = 0;
    u32 c = 0;
    unpackTag(os->loaderContext, &v, &c);
    u32 error = osApplyConfig(os);
    if (error != 0) return error;
    if (os->memoryRelocation != 0) {
        // The OS's own view of its space while LOAD places ranges in it.
        os->memoryRanges = memGetOsRangeList(os->bootCpu);
        if (os->memoryRanges == nullptr) return errSet(kErrNotEnoughMemory, kLocRelocation, os->osNumber);
    }
    error = loadBody(os, runtime, v, c);
    if (os->memoryRelocation != 0) {
        memNumaContextReset();
        memFreeRangeList(os->memoryRanges);
        os->memoryRanges = nullptr;
    }
    if (error != 0 && ldrMbContext(os) != nullptr) {
        // Nothing reads a failed LOAD's context: its window and memory go.
        ldrMbiUnmap(os, static_cast<u8>(cpuGetApicId()));
        free(os->loaderContext);
        os->loaderContext = nullptr;
    }
    return error;
}

void ldrLinuxMbStart(OsRecord* os) {
    MbLoadContext* c = ldrMbContext(os);
    if (c == nullptr) {
        errSet(kErrMbLoad, kLocNoContext, os->osNumber);
        return;
    }
    ldrFinishMultibootStart(os, kLocInfoCheck);
}

bool ldrMultibootRegister() { return osRegisterLoader(kOsProbeLinuxMultiboot, &kType15); }
