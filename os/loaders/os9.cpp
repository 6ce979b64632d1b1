// Guest type 9. LOAD finds one block for the control module and the OS's
// memory between 16 MB and 4 GB, copies the image right behind the module
// and fills the parameter block. The image is at most 8 MB and the memory
// at least 9 MB, so the block always lies inside the OS's own memory.
#include "os/loaders/os9.h"

#include "config/os_section.h"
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
#include "os/loaders/vxworks.h"
#include "os/os_list.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/os_start.h"

namespace {

// Passed to errSet as the second argument, so a failed step can be told from others that share
// kErrOs9.
constexpr u32 kLocContext = 0x05143001;
constexpr u32 kLocTooLittle = 0x05143002;
constexpr u32 kLocTooLarge = 0x05143003;
constexpr u32 kLocPlace = 0x05143004;
constexpr u32 kLocCtrlMod = 0x05143005;
constexpr u32 kLocReserve = 0x05143006;
constexpr u32 kLocCopy = 0x05143007;
constexpr u32 kLocIpKey = 0x05143008;
constexpr u32 kLocBlock = 0x05143009;
constexpr u32 kLocStart = 0x0514300A;

// The path takes 10 bytes for a two-digit CPU number: "/_CORE/1F" is 9 characters plus the
// terminator.
constexpr u32 kCorePathSize = 12;
constexpr u32 kIpTextSize = 64;
// Search window without relocation. The upper bound of 4 GiB is what lets loadBody keep guest
// addresses in u32 fields.
constexpr u64 kPlaceLow = 0x1000000;
constexpr u64 kPlaceHigh = k4GiB;

// Both ldrAccept and osRegisterLoader get the address of this record; it has static storage, so
// the pointer stays valid after they return.
const OsLoaderType kType9 = {kOsTypeOs9, kOsPlacementAfterShm, ldrOs9Probe, ldrOs9Load, ldrOs9Start};

// A failed write stops the CPU, so callers have no error to check.
void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

Os9LoadContext* contextOf(const OsRecord* os) { return static_cast<Os9LoadContext*>(os->loaderContext); }

const char* imageName(const BootImage* image) { return image->name != nullptr ? image->name : ""; }

void checkMemoryKey() { logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size"); }

// The address text of vnet_IP_address_0; false when the key is missing.
bool readIpText(const OsRecord* os, char* text, u32 size) {
    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", os->osNumber);
    memset(text, 0, size);
    if (regReadString(path, "vnet_IP_address_0", text, size) != 0) return true;
    logPrint(0, "Failed to load OS-9 because key \"%s\" is missing in section\n[%s] of Configuration File.\n",
             "vnet_IP_address_0", path);
    return false;
}

// Writes through the OS's guest view, so the address passed in is a guest address and the same
// code serves relocated and unrelocated systems. The image is released before the write's result
// is examined, so a failed copy releases it too.
u32 copyImage(const OsRecord* os, BootImage* image, u32 at) {
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return errSet(kErrOs9, kLocCopy, os->osNumber);
    GuestMemory view;
    osGuestMemory(os, &view);
    const u32 error = gmWrite(&view, at, image->imageAddress, image->imageSize);
    ldrProbeRelease(image, loaded);
    return error != 0 ? errSet(error, kLocCopy, at, image->imageSize) : 0;
}

// [start, start + memory) of the relocated OS's space, backed by host
// memory of its nodes; *host the host start.
u32 reserveRelocated(const OsRecord* os, u64 start, u64 memory, u32 numa, u64* host) {
    // The reservation must start exactly at start, because the control module already ends there.
    // On failure the log sets the requested size against the largest free range in the node
    // window.
    if (osReserveSeenAt(start, memory, os->bootCpu, numa, false, host) == 0) return 0;
    logPrint(0,
             "Failed to load OS-9 because not enough free memory is available.\nCurrently assigned: "
             "0x%llX\nAvailable: 0x%llX\n",
             static_cast<unsigned long long>(memory),
             static_cast<unsigned long long>(memLargestFreeInWindow(kMemNodeLowFloor, kMemNodeLimit, kMemPageOrder)));
    checkMemoryKey();
    return errSet(kErrOs9Reserve, kLocReserve, os->osNumber, static_cast<u32>(start));
}

// Runs under ldrRunLoadFrame. Size limits and the address key are checked before any memory is
// placed, then come module, memory, image and parameter block, each at an address derived from the
// one before. c->entry is set last, as the mark of a complete load.
u32 loadBody(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    (void)apicId;  // mappings are made for the calling CPU
    Os9LoadContext* c = contextOf(os);
    if (c == nullptr) {
        c = static_cast<Os9LoadContext*>(calloc(1, sizeof(Os9LoadContext)));
        if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, sizeof(Os9LoadContext));
        os->loaderContext = c;
    } else {
        // A repeated load reuses the context. Clearing it also zeroes entry, so if this load
        // fails, ldrOs9Start refuses to run with values from the previous one.
        memset(c, 0, sizeof(*c));
    }
    c->memoryRelocation = os->memoryRelocation;
    const u64 memory = os->memorySize;
    if (memory < kOs9MemoryMin) {
        logPrint(0,
                 "Failed to load OS-9 because not enough memory has been assigned.\nCurrently assigned: "
                 "0x%llX\nMinimum required:   0x%X\n",
                 static_cast<unsigned long long>(memory), kOs9MemoryMin);
        checkMemoryKey();
        return errSet(kErrOs9, kLocTooLittle, os->osNumber, static_cast<u32>(memory));
    }
    BootImage* image = runtime->images;
    if (image->imageSize > kOs9ImageMax) {
        logPrint(0, "Failed to load OS-9 because size of image '%s' (0x%lX bytes)\nexceeds maximum of 0x%X bytes.\n",
                 imageName(image), static_cast<unsigned long>(image->imageSize), kOs9ImageMax);
        return errSet(kErrOs9, kLocTooLarge, os->osNumber, image->imageSize);
    }
    char ip[kIpTextSize];
    if (!readIpText(os, ip, sizeof(ip))) return errSet(kErrOs9, kLocIpKey, os->osNumber);

    // One block for the module and the memory behind it; relocated, the OS
    // sees it at a fixed guest address with host memory of its nodes behind.
    const bool relocated = os->memoryRelocation != 0;
    const u32 numa = osNumaNodeMask(os);
    const u32 s = ctrlModGuestSize32();
    // An error already recorded by the size query is passed on; kErrCtrlMod is set only when there
    // is none.
    if (s == 0) return errGetLast() != 0 ? errGetLast() : errSet(kErrCtrlMod, kLocCtrlMod, os->osNumber);
    u64 g = kOs9RelocatedCtrlMod;
    // Module and memory are searched for as one piece, so that the range behind the module is free
    // as well. The two parts are then claimed separately, the module first.
    if (!relocated && memFindPlacement(kPlaceLow, kPlaceHigh, memory + s, kMemPageOrder, kMemBottomUp, &g) != 0)
        return errSet(kErrOs9Reserve, kLocPlace, os->osNumber, static_cast<u32>(memory >> 20));
    u32 size = 0;
    u32 error = ctrlModLoadForOs(g, os->bootCpu, &size, false, relocated, numa, &c->ctrlModHost);
    if (error != 0) return error;
    // Relocated, the module's entry is called through the OS's view.
    if (relocated) c->ctrlModHost = g;
    // Uses the size reported by the module load, not the estimate s, so the image follows the
    // module directly.
    const u64 start = g + size;
    u64 base = 0;
    if (relocated) {
        error = reserveRelocated(os, start, memory, numa, &base);
        if (error != 0) return error;
    } else if (memReserveRange(start, start + memory, memory, 0, os->bootCpu, kMemBottomUp, &base) != 0 ||
               base != start) {
        return errSet(kErrOs9, kLocReserve, os->osNumber, static_cast<u32>(start));
    }
    c->ctrlModBase = static_cast<u32>(g);
    c->imageGuest = static_cast<u32>(start);
    // Where the memory really lies. Without relocation this equals imageGuest, since base was
    // required to be start.
    c->imageHost = base;
    c->imageSize = image->imageSize;
    error = copyImage(os, image, c->imageGuest);
    if (error != 0) return error;

    // Value-initialised, so any field not assigned below reaches the guest as zero.
    Os9ParamBlock block{};
    block.imageStart = c->imageGuest;
    block.memorySize = static_cast<u32>(memory);
    // Text that does not parse gives 0, which is stored as it is; only a missing key ends the
    // load.
    block.ipAddress = ldrOs9ParseIp(ip);
    block.ctrlModBase = c->ctrlModBase;
    block.ctrlModSize = size;
    c->paramBlockGuest = start + kOs9ParamBlockOffset;
    GuestMemory view;
    osGuestMemory(os, &view);
    // Written after the image, so the block's bytes win wherever the two overlap.
    if (gmWrite(&view, c->paramBlockGuest, &block, sizeof(block)) != 0)
        return errSet(kErrOs9, kLocBlock, static_cast<u32>(c->paramBlockGuest));
    // Replaces the 0 stored by the probe, once image and block are in place.
    writeCoreKeyOrStop(os, "_OS_location", c->imageGuest);
    c->entry = c->imageGuest + kOs9EntryOffset;
    return 0;
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

u32 ldrOs9ParseIp(const char* text) {
    u32 address = 0;
    u32 at = 0;
    while (isBlank(text[at])) ++at;
    for (u32 part = 0; part < 4; ++part) {
        // The two separators cannot be mixed: in "10. 0" or "10 .0" the digit loop below finds no
        // digit and the text is rejected.
        if (part != 0) {
            // One "." or a run of blanks between the numbers.
            if (text[at] == '.') {
                ++at;
            } else if (isBlank(text[at])) {
                while (isBlank(text[at])) ++at;
            } else {
                return 0;
            }
        }
        u32 value = 0;
        u32 digits = 0;
        // Reads up to four digits, so "1234" is seen as too long instead of being split, and value
        // stays at or below 9999 and cannot overflow.
        while (text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<u32>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return 0;
        address |= value << (8 * part);
    }
    while (isBlank(text[at])) ++at;
    return text[at] == 0 ? address : 0;
}

bool ldrOs9Probe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return false;
    // Evaluated while the image bytes are still brought in. The size test precedes memcmp, so an
    // image shorter than the signature is not read past its end. A second image in the list also
    // rules the type out.
    const bool accepted = image->next == nullptr && image->imageSize >= kOs9SignatureLength &&
                          memcmp(image->imageAddress, kOs9Signature, kOs9SignatureLength) == 0;
    const bool packed = image->packType != kImagePlain;
    ldrProbeRelease(image, loaded);
    if (!accepted) return false;
    // Reached only once the signature has matched, so a packed image of another type is simply
    // declined, while a packed OS-9 image stops the CPU.
    if (packed) {
        logPrint(0, "Image '%s' is compressed.\n", imageName(image));
        logPrint(0, "Image compression is not supported for OS9 images.\n");
        sysStopCpu();
    }
    // The core keys are touched only after acceptance; a declined image leaves them as they were.
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(false));
    return ldrAccept(os, &kType9) == 0;
}

u32 ldrOs9Load(OsRecord* os, RuntimeNode* runtime, u8 apicId) { return ldrRunLoadFrame(os, runtime, apicId, loadBody); }

void ldrOs9Start(OsRecord* os) {
    const Os9LoadContext* c = contextOf(os);
    OsModeRecord* mode = os->modeRecord;
    // entry is zero until a load has run to its end, so this also catches a start after a failed
    // load.
    if (c == nullptr || mode == nullptr || c->entry == 0) {
        errSet(kErrOs9, kLocStart, os->osNumber);
        return;
    }
    // The module's entry runs before the guest's mode record is prepared; a nonzero result ends
    // the start here. For a relocated OS ctrlModHost holds the guest address.
    if (ctrlModCallEntry(c->ctrlModHost, os->bootCpu) != 0) return;
    osSetFlatEntry(mode, c->entry);
    osStartCommon(os, mode);
    // The monitor of a watched OS, else the native call of the entry.
    osEnterGuest(os);
}

bool ldrOs9Register() { return osRegisterLoader(kOsProbeOs9, &kType9); }
