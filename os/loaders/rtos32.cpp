// Guest type 11. LOAD places the control module at `image_location`, takes
// the OS's memory exactly from 64 KB above it and copies the image there.
// The configured address and size are checked for overflow before anything
// is reserved, and the copy goes through the OS's guest memory.
#include "os/loaders/rtos32.h"

#include "config/registry.h"
#include "cpu/descriptors.h"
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
#include "os/os_setup.h"
#include "os/os_start.h"
#include "os/runtimes.h"

namespace {

// Each of these codes goes to errSet beside an error code and tells apart failures that share one:
// kErrRtos32Reserve, for instance, is raised with kLocRelocation, kLocReserve and kLocIpi.
constexpr u32 kLocContext = 0x05142001;
constexpr u32 kLocTooLittle = 0x05142002;
constexpr u32 kLocRelocation = 0x05142003;
constexpr u32 kLocLocation = 0x05142004;
constexpr u32 kLocCtrlMod = 0x05142005;
constexpr u32 kLocReserve = 0x05142006;
constexpr u32 kLocCopy = 0x05142007;
constexpr u32 kLocIpi = 0x05142008;
constexpr u32 kLocStart = 0x05142009;

// "/_CORE/" takes 7 characters, two hex digits and the terminator 3 more, so 10 of the 12 bytes
// are used.
constexpr u32 kCorePathSize = 12;
constexpr u64 kIpiLimit = 0x100000;

// The same record goes to osRegisterLoader and, once PROBE has recognised the image, to ldrAccept.
const OsLoaderType kType11 = {kOsTypeRtos32, kOsPlacementFixed, ldrRtos32Probe, ldrRtos32Load, ldrRtos32Start};

const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

// The caller gets no result to check: a registry write that returns -1 ends in sysStopCpu instead
// of an error code.
void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

Rtos32LoadContext* contextOf(const OsRecord* os) { return static_cast<Rtos32LoadContext*>(os->loaderContext); }

// The read counts only if it yields exactly four bytes, so a key of another size is reported as
// missing too. There is no default location.
u32 readLocation(const OsRecord* os, u32* location) {
    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", os->osNumber);
    if (regReadDword(path, "image_location", location) == sizeof(u32)) return 0;
    logPrint(0, "Required RTOS-32 key \"%s\" is missing in section [%s/%u].\n", "image_location", "/OS", os->osNumber);
    logPrint(0, "Please check Configuration File.\n");
    return errSet(kErrRtos32Config, kLocLocation, os->osNumber);
}

// An OS with one CPU gets no page and keeps the 0 that PROBE wrote to `_IPI_page`.
u32 reserveIpiPage(const OsRecord* os) {
    if (os->cpuCount <= 1) return 0;
    u64 page = kRtos32RelocatedIpiPage;
    u64 host = 0;
    // Relocated, the window is exactly one page long, 0x70000 to 0x71000, so no other guest
    // address can satisfy it. Otherwise one page is taken below 0x100000, searched from the top
    // down.
    const u32 error = os->memoryRelocation != 0
                          ? memReserveAligned(page, page + kPageSize4K, kPageSize4K, kMemPageOrder, kMemBottomUp,
                                              os->bootCpu, osNumaNodeMask(os), &page, &host)
                          : memReserveRange(0, kIpiLimit, kPageSize4K, kMemPageOrder, os->bootCpu, kMemTopDown, &page);
    if (error != 0) return errSet(kErrRtos32Reserve, kLocIpi, os->osNumber);
    writeCoreKeyOrStop(os, "_IPI_page", static_cast<u32>(page));
    return 0;
}

// `at` is a guest address; the view made by osGuestMemory resolves it, so the same code serves
// relocated and unrelocated systems.
u32 copyImage(const OsRecord* os, BootImage* image, u32 at) {
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return errSet(kErrRtos32Config, kLocCopy, os->osNumber);
    GuestMemory view;
    osGuestMemory(os, &view);
    const u32 error = gmWrite(&view, at, image->imageAddress, image->imageSize);
    // Released before the write's result is looked at, so a failed copy does not leave the image
    // brought in.
    ldrProbeRelease(image, loaded);
    return error != 0 ? errSet(error, kLocCopy, at, image->imageSize) : 0;
}

}  // namespace

bool ldrRtos32Probe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return false;
    // The size is tested before memcmp, so an image shorter than the 16 signature bytes is not
    // read past its end. A second image in the list also rules this type out.
    const bool accepted = image->next == nullptr && image->imageSize >= sizeof(kRtos32Signature) &&
                          memcmp(image->imageAddress, kRtos32Signature, sizeof(kRtos32Signature)) == 0;
    const bool packed = image->packType != kImagePlain;
    ldrProbeRelease(image, loaded);
    if (!accepted) return false;
    // Compression matters only once the signature has matched. From there the CPU is stopped with
    // a message instead of the image being declined.
    if (packed) {
        logPrint(0, "Image '%s' is compressed.\n", image->name != nullptr ? image->name : "");
        logPrint(0, "Image compression is not supported for RTOS-32 images.\n");
        sysStopCpu();
    }
    // Starting values: LOAD replaces `_OS_location` after the copy, and `_IPI_page` if the OS has
    // more than one CPU. Images declined above leave the keys untouched.
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(false));
    return ldrAccept(os, &kType11) == 0;
}

// With image_location 0x1000000 and memory_size 0x2000000 the control module goes to 0x1000000,
// the image to 0x1010000, and the OS's own memory is the 0x1FF0000 bytes from there up to
// 0x3000000.
u32 ldrRtos32Load(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    (void)apicId;  // mappings are made for the calling CPU
    Rtos32LoadContext* c = contextOf(os);
    if (c == nullptr) {
        c = static_cast<Rtos32LoadContext*>(calloc(1, sizeof(Rtos32LoadContext)));
        if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, sizeof(Rtos32LoadContext));
        os->loaderContext = c;
    } else {
        // Clearing also resets `entry` to 0, which START refuses, so a LOAD that fails in the
        // checks below cannot be started with the values of an earlier one.
        memset(c, 0, sizeof(*c));
    }
    u32 error = osApplyConfig(os);
    if (error != 0) return error;

    const u64 kernel = osLargestImageSize(os, 0);
    const u64 memory = os->memorySize;
    // memory_size counts the control module's slot; less than the slot
    // leaves nothing for the image.
    const bool below = memory < kRtos32CtrlSlot ||
                       (memory - kRtos32CtrlSlot < k4GiB && memory - kRtos32CtrlSlot < kernel);
    // With memory_size 0x50000 and an image of 0x48000 bytes, 0x40000 remain above the slot, so
    // LOAD fails and asks for 0x58000. Sizes that leave 4 GB or more above the slot skip the
    // comparison and are caught by the test of `end`.
    if (below) {
        logPrint(0, "Error loading '%s':\n", nameOf(os));
        logPrint(0, "Not enough memory assigned to [%s/%u]\n", "/OS", os->osNumber);
        logPrint(0, "Please set the \"%s\" Key to at least 0x%08lX\n", "memory_size",
                 static_cast<unsigned long>(kernel + kRtos32CtrlSlot));
        return errSet(kErrRtos32Config, kLocTooLittle, os->osNumber, static_cast<u32>(memory));
    }
    c->memoryRelocation = os->memoryRelocation;
    const bool relocated = os->memoryRelocation != 0;
    const u32 numa = osNumaNodeMask(os);
    u32 location = 0;
    error = readLocation(os, &location);
    if (error != 0) return error;
    c->imageLocation = location;

    const u32 g = ctrlModGuestSize32();
    // An error already recorded is passed on as it is; kErrCtrlMod is set only when there is none.
    if (g == 0) return errGetLast() != 0 ? errGetLast() : errSet(kErrCtrlMod, kLocCtrlMod, os->osNumber);
    // A module larger than the slot would reach into the image, which starts exactly 0x10000 above
    // `location`.
    if (g > kRtos32CtrlSlot) {
        logPrint(0, "This version of QVR is not compatible with RTOS-32.\n");
        return errSet(kErrRtos32Config, kLocCtrlMod, os->osNumber, g);
    }
    // The image and the OS's memory must stay below 4 GB.
    const u64 imageGuest = static_cast<u64>(location) + kRtos32CtrlSlot;
    // The sum is 64 bits wide: location 0xFFFF0000 with 0x20000 bytes gives 0x100010000 and is
    // refused, where 32 bits would have shown 0x10000. An end of exactly 4 GB passes.
    const u64 end = static_cast<u64>(location) + memory;
    if (end > k4GiB) {
        logPrint(0, "Error loading '%s':\n", nameOf(os));
        logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "image_location");
        return errSet(kErrRtos32Config, kLocLocation, os->osNumber, location);
    }
    u32 size = 0;
    error = ctrlModLoadForOs(location, os->bootCpu, &size, false, relocated, numa, &c->ctrlModHost);
    if (error != 0) return error;
    // Relocated, the module's entry is called through the OS's view.
    if (relocated) c->ctrlModHost = location;

    c->imageGuest = static_cast<u32>(imageGuest);
    // Flat images have no header to read an entry from, so the entry is the load address itself.
    c->entry = c->imageGuest;
    if (relocated) {
        // Host memory of the OS's nodes wherever it is free, seen at the
        // image's guest address.
        if (osReserveSeenAt(imageGuest, end - imageGuest, os->bootCpu, numa, false, &c->imageHost) != 0)
            return errSet(kErrRtos32Reserve, kLocRelocation, os->osNumber, c->imageGuest);
        error = copyImage(os, runtime->images, c->imageGuest);
        if (error != 0) return error;
        // Published only after the image has been copied, so a failed copy leaves the key at
        // PROBE's 0.
        writeCoreKeyOrStop(os, "_OS_location", c->imageGuest);
        ldrPublishRelocatedReboot(os);
        return reserveIpiPage(os);
    }
    // Without relocation guest and host addresses are the same.
    c->imageHost = imageGuest;
    u64 base = 0;
    // The window is as long as the request, so only this one position fits. The base is compared
    // as well, because the image must lie directly above the slot.
    if (memReserveRange(imageGuest, end, end - imageGuest, 0, os->bootCpu, kMemBottomUp, &base) != 0 ||
        base != imageGuest) {
        logPrint(0, "Error loading '%s':\n", nameOf(os));
        logPrint(0, "Not enough free memory between 0x%llX and 0x%llX.\n", static_cast<unsigned long long>(imageGuest),
                 static_cast<unsigned long long>(end));
        return errSet(kErrRtos32Reserve, kLocReserve, os->osNumber, c->imageGuest);
    }
    error = copyImage(os, runtime->images, c->imageGuest);
    if (error != 0) return error;
    writeCoreKeyOrStop(os, "_OS_location", c->imageGuest);
    return reserveIpiPage(os);
}

// There is no return value, so a missing context, mode record or entry is left in the error state.
// The control module's entry has to succeed before the mode record is changed.
void ldrRtos32Start(OsRecord* os) {
    const Rtos32LoadContext* c = contextOf(os);
    OsModeRecord* mode = os->modeRecord;
    if (c == nullptr || mode == nullptr || c->entry == 0) {
        errSet(kErrRtos32Config, kLocStart, os->osNumber);
        return;
    }
    if (ctrlModCallEntry(c->ctrlModHost, os->bootCpu) != 0) return;
    osSetFlatEntry(mode, c->entry);
    osStartCommon(os, mode);
    // The monitor of a watched OS, else the native call of the entry.
    osEnterGuest(os);
}

// The record has static storage, so the pointer handed over stays valid for the life of the
// program.
bool ldrRtos32Register() { return osRegisterLoader(kOsProbeRtos32, &kType11); }
