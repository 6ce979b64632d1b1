#include "os/os_setup.h"

#include "config/registry.h"
#include "formats/unpack.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "os/boot_image.h"
#include "os/os_mode.h"

namespace {

constexpr u32 kLocCoreKeyWrite = 0x0502A001;
constexpr u32 kLocNoName = 0x0502A002;
constexpr u32 kLocPreload = 0x0502A003;
constexpr u32 kLocNotRecognized = 0x0502A004;
constexpr u32 kLocNoBootPriority = 0x0502A005;

constexpr u32 kCorePathSize = 10;  // "/_CORE/FF"
constexpr u32 kNameSize = 256;     // 255 characters and the zero

const OsLoaderType* loaders[kOsProbeSlotCount];
constexpr OsImageOps unpackLayer() {
    OsImageOps s{};
    s.loadUnpacked = imageLoadUnpacked;
    s.release = imageRelease;
    s.keepForLoad = true;
    return s;
}
constexpr OsImageOps kUnpackLayer = unpackLayer();
OsImageOps imageOps = kUnpackLayer;

u32 loadUnpacked(BootImage* image, u8 placement) {
    if (imageOps.loadUnpacked != nullptr) return imageOps.loadUnpacked(image, placement);
    return image->imageAddress != nullptr ? image->imageSize : 0;
}

u32 releaseImage(BootImage* image) { return imageOps.release != nullptr ? imageOps.release(image) : 0; }

u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// The per-OS state keys, in the order the control modules expect them.
bool writeStateKeys(const char* corePath, const char* osPath, u32 osNumber) {
    const struct {
        const char* key;
        u32 value;
    } keys[] = {
        {"_OS_status", 0},  {"_OS_cmd", 0},       {"_OS_obs", 0},
        {"_OS_runtime", 0}, {"_OS_ID", osNumber}, {"_OS_debug", readDword(osPath, "debug", 0)},
    };
    for (const auto& k : keys) {
        if (regWriteDword(corePath, k.key, k.value) == -1) return false;
    }
    return true;
}

// Set-up: every runtime's first image in memory, marked kept.
u32 preloadImages(OsRecord* os) {
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        BootImage* image = r->images;
        if (image == nullptr) continue;
        if (loadUnpacked(image, 0) != image->imageSize) {
            logPrint(0, "Cannot unpack image '%s' (0x%X bytes) into memory.\n",
                     image->name != nullptr ? image->name : "", image->imageSize);
            return errSet(kErrOsSetupConfig, kLocPreload, os->osNumber, r->number, image->imageSize);
        }
        image->kept = 1;
    }
    return 0;
}

// After the probes: the unpacked copies stay for the load when it places
// them as the set-up did (an OS with memory relocation wants its copy low).
u32 handOverKeptImages(OsRecord* os) {
    if (!imageOps.keepForLoad || os->memoryRelocation != 0) return osReleaseKeptImages(os);
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        for (BootImage* image = r->images; image != nullptr; image = image->next) {
            if (image->kept == 0) continue;
            image->kept = 0;
            if (image->packType != kImagePlain && image->imageAddress != nullptr) {
                image->preloaded = 1;
                continue;
            }
            u32 error = releaseImage(image);
            if (error != 0) return error;
        }
    }
    return 0;
}

u32 setupOne(OsRecord* os, u32* largestPriority) {
    char osPath[kOsPathSize];
    char corePath[kCorePathSize];
    snprintf(osPath, sizeof(osPath), "/OS/%u", os->osNumber);
    snprintf(corePath, sizeof(corePath), "/_CORE/%02X", os->bootCpu);

    os->bootPriority = readDword(osPath, "boot_priority", 0);
    if (os->bootPriority > *largestPriority) *largestPriority = os->bootPriority;
    if (regGetValueType(osPath, "memory_size") == kRegTypeQword) regReadQword(osPath, "memory_size", &os->memorySize);

    if (!writeStateKeys(corePath, osPath, os->osNumber))
        return errSet(kErrOsSetupConfig, kLocCoreKeyWrite, os->osNumber);

    char name[kNameSize];
    if (regReadString(osPath, "name", name, sizeof(name)) == 0)
        return errSet(kErrOsSetupConfig, kLocNoName, os->osNumber);

    u32 error = preloadImages(os);
    if (error != 0) {
        osReleaseKeptImages(os);
        return error;
    }
    // Without a runtime there is nothing a probe could accept.
    bool accepted = false;
    for (u32 slot = 0; os->bootFiles != nullptr && slot < kOsProbeSlotCount && !accepted; ++slot) {
        if (loaders[slot] != nullptr) accepted = osProbeImage(name, os, loaders[slot]->probe);
    }
    error = accepted ? handOverKeptImages(os) : osReleaseKeptImages(os);
    if (!accepted) {
        logPrint(5, "OS name \"%s\"\n", name);
        return errSet(kErrOsNotRecognized, kLocNotRecognized, os->osNumber);
    }
    return error;
}

}  // namespace

bool osRegisterLoader(u32 slot, const OsLoaderType* type) {
    if (slot >= kOsProbeSlotCount || type == nullptr || type->probe == nullptr || loaders[slot] != nullptr)
        return false;
    loaders[slot] = type;
    return true;
}

const OsLoaderType* osGetLoader(u32 slot) { return slot < kOsProbeSlotCount ? loaders[slot] : nullptr; }

void osSetImageOps(const OsImageOps* ops) { imageOps = ops != nullptr ? *ops : kUnpackLayer; }

u32 osSetupAll() {
    u32 largestPriority = 0;
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        if (os->osNumber >= kOsMaxSections) continue;  // the helper machine is set up by its own part
        u32 error = setupOne(os, &largestPriority);
        if (error != 0) return error;
    }
    if (largestPriority == 0) {
        logPrint(0, "No OS is configured to start. Please check \"%s\" Keys.\n", "boot_priority");
        return errSet(kErrOsSetupConfig, kLocNoBootPriority);
    }
    return 0;
}

bool osProbeImage(const char* name, OsRecord* os, OsProbeStep probe) {
    if (probe == nullptr || os == nullptr || os->bootFiles == nullptr) return false;
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        if (!probe(os, r)) return false;
    }
    logPrint(5, "Found OS \"%s\"\n", name != nullptr ? name : "");
    return true;
}

u32 osReleaseKeptImages(OsRecord* os) {
    if (os == nullptr) return 0;
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        for (BootImage* image = r->images; image != nullptr; image = image->next) {
            if (image->kept == 0) continue;
            u32 error = releaseImage(image);
            if (error != 0) return error;
            image->kept = 0;
        }
    }
    return 0;
}

void osReleasePreloadedImages(OsRecord* os) {
    if (os == nullptr) return;
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        for (BootImage* image = r->images; image != nullptr; image = image->next) {
            if (image->preloaded == 0) continue;
            image->preloaded = 0;
            releaseImage(image);
        }
    }
}

u32 ldrClaimImage(OsRecord* os) {
    if (os->modeRecord != nullptr) return 0;
    return osEvalModeSettings(os);
}

bool ldrProbeBringIn(const OsRecord* os, BootImage* image, bool* loadedHere) {
    *loadedHere = false;
    if (image == nullptr || image->imageSize == 0) return false;
    if (image->imageAddress != nullptr) {
        // The set-up's copy: this load takes it over and gives it back.
        if (image->preloaded != 0) {
            image->preloaded = 0;
            *loadedHere = true;
        }
        return true;
    }
    u32 size = loadUnpacked(image, os->memoryRelocation);
    *loadedHere = image->imageAddress != nullptr || size != 0;
    if (size == image->imageSize && image->imageAddress != nullptr) return true;
    ldrProbeRelease(image, *loadedHere);
    *loadedHere = false;
    return false;
}

void ldrProbeRelease(BootImage* image, bool loadedHere) {
    if (image != nullptr && loadedHere && image->kept == 0) releaseImage(image);
}

u32 ldrAccept(OsRecord* os, const OsLoaderType* type) {
    os->typeCode = type->typeCode;
    // Memory relocation, decided at the first claim, keeps the OS in class 4.
    os->placementClass = os->memoryRelocation != 0 ? kOsPlacementRelocated : type->placementClass;
    os->probe = type->probe;
    os->load = type->load;
    os->start = type->start;
    return ldrClaimImage(os);
}

void ldrPublishRelocatedReboot(const OsRecord* os) {
    if (os->memoryRelocation == 0) return;
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, "_reboot", kLdrRelocatedReboot) == -1) sysStopCpu();
}

void osSetupReset() {
    for (const OsLoaderType*& l : loaders) l = nullptr;
    imageOps = kUnpackLayer;
}
