// Runtimes, their images and boot lines, and the boot watchdog.
//
// The registry copy and the hidden partitions are written by guests. What
// a decision rests on is kept here: the partition of every image (base and
// size), and per OS the watched runtime, its limit, its fallback and the
// time elapsed. The watchdog keys are written for the guests to read, and
// only the guest's signs of life (`_watchdog`) and its settings for the next
// boot are read back, each checked against the OS's runtimes.
#include "os/runtimes.h"

#include "config/boot_modules.h"
#include "config/registry.h"
#include "formats/unpack.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "memory/boot_memory.h"
#include "memory/mem_reserve.h"
#include "os/os_records.h"

namespace {

// A copy of the caller's table, empty until rtSetHooks. Each member is tested before it is called,
// so the image code also works with no shared memory behind it.
RuntimeHooks hooks{};

// Several failures share kErrRtConfig; the location code passed with it tells them apart.
constexpr u32 kLocRuntimeAlloc = 0x0507A001;
constexpr u32 kLocBootlineLong = 0x0507A002;
constexpr u32 kLocBootlineRead = 0x0507A003;
constexpr u32 kLocBootlineWrite = 0x0507A004;
constexpr u32 kLocImageAlloc = 0x0507A005;
constexpr u32 kLocLocationRead = 0x0507A006;
constexpr u32 kLocLocation = 0x0507A007;
constexpr u32 kLocUnpackedSize = 0x0507A008;
constexpr u32 kLocRefreshHeader = 0x0507A009;
constexpr u32 kLocRefreshSize = 0x0507A00A;
constexpr u32 kLocIoApicAlloc = 0x0507A00B;
constexpr u32 kLocIoApicWrite = 0x0507A00C;
constexpr u32 kLocBootAddr = 0x0507A00D;
constexpr u32 kLocUnpackedRoom = 0x0507A00E;

// The sizes include the closing zero with some room to spare: "/OS/99/RUNTIME/9" needs 17 of the
// 24 bytes. A longer path would be cut by snprintf and name another section, so larger numbers
// need larger buffers.
constexpr u32 kRuntimePathSize = 24;  // "/OS/99/RUNTIME/9"
constexpr u32 kCorePathSize = 12;     // "/_CORE/FF"
constexpr u32 kKeySize = 24;          // "max_image_size_9"
// The helper machine's number is the highest valid index, hence the extra slot.
constexpr u32 kOsSlots = kOsHelperMachine + 1;

// Runtime, limit and fallback are fixed when rtBootWatchdogStart arms the entry. A guest that
// rewrites its registry keys while it is being watched does not move its own deadline or change
// what the log and the cleanup refer to.
struct Watchdog {
    bool armed;
    u32 runtime;  // the runtime being watched
    u32 limit;    // seconds
    u32 next;     // booted when the limit is exceeded
    u64 elapsedMs;
    // Moved forward by whole milliseconds only, so it can lie slightly before the moment of that
    // poll.
    u64 lastTsc;  // of the previous poll
};

Watchdog watchdogs[kOsSlots];

u8* pointerOf(u64 address) { return reinterpret_cast<u8*>(static_cast<uintptr_t>(address)); }
u64 addressOf(const u8* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The size is not a parameter: the buffer passed in must hold kRuntimePathSize bytes, and
// kCorePathSize for corePath. The CPU appears there as two hex digits, so CPU 10 gives
// "/_CORE/0A".
void runtimePath(char* path, u32 n, u32 m) { snprintf(path, kRuntimePathSize, "/OS/%u/RUNTIME/%u", n, m); }
void corePath(char* path, u8 key) { snprintf(path, kCorePathSize, "/_CORE/%02X", key); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Compares numbers and does not count positions, because a configuration may leave gaps between
// its runtimes.
RuntimeNode* findRuntime(OsRecord* os, u32 m) {
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next)
        if (r->number == m) return r;
    return nullptr;
}

// The gate to the watchdogs. The range test comes first, since callers index the watchdogs array
// with the same number once this returns an OS; privileged OSs are refused.
OsRecord* watchedOs(u32 n) {
    if (n >= kOsSlots) return nullptr;
    OsRecord* os = osFindById(n);
    return os != nullptr && os->virtualized != 0 ? os : nullptr;
}

// The watchdog's registry traffic cannot fail on a sound registry.
void mustWrite(s32 result) {
    if (result == -1) sysStopCpu();
}

// The configured text, blanks up to byte 2046, a zero at 2047.
u32 setupBootline(const char* path, RuntimeNode* runtime) {
    // A missing bootline is no error: the runtime keeps a null pointer, for which osBootlineLength
    // answers 0.
    u32 size = regGetValueSize(path, "bootline");
    if (size == 0) return 0;
    if (size > kBootlineSize) {
        logPrint(0, "Error: Bootline too long (more than %u characters).\n", kBootlineSize);
        return errSet(kErrRtConfig, kLocBootlineLong, size);
    }
    char* line = static_cast<char*>(calloc(1, kBootlineSize));
    if (line == nullptr) return errSet(kErrNotEnoughMemory, kLocRuntimeAlloc, kBootlineSize);
    if (regReadString(path, "bootline", line, kBootlineSize) != size) {
        free(line);
        return errSet(kErrRtConfig, kLocBootlineRead, size);
    }
    // The search stops one byte short of the buffer, so the last byte is free for the zero.
    // "root=1", for example, has length 6: 2041 blanks fill bytes 6 to 2046 and the zero goes to
    // 2047.
    u32 length = static_cast<u32>(strnlen(line, kBootlineSize - 1));
    memset(line + length, ' ', kBootlineSize - 1 - length);
    line[kBootlineSize - 1] = 0;
    // The padded line goes back at its full size, so the registry value and the copy kept here
    // have the same fixed length.
    if (regWriteString(path, "bootline", line, kBootlineSize) == -1) {
        free(line);
        // The registry's own error (out of heap, or fixed) names the cause.
        logPrint(0, "Section [%s] Key \"%s\": registry refused to store the value (error %u)\n", path, "bootline",
                 errGetLast());
        return errSet(kErrRtConfig, kLocBootlineWrite, size);
    }
    // From here the runtime owns the buffer and rtReset frees it. The failure paths above free it
    // themselves.
    runtime->bootline = line;
    runtime->bootlineSize = kBootlineSize;
    return 0;
}

// Releases the node and its name, not the image data or its partition. The node must not be in a
// list any more, or not yet.
void freeImage(BootImage* image) {
    free(const_cast<char*>(image->name));
    free(image);
}

// Appending keeps the images in the order of their keys, which the position count in
// osLargestImageSize builds on.
void appendImage(RuntimeNode* runtime, BootImage* image) {
    BootImage** tail = &runtime->images;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = image;
}

// Brings a module image behind its 8-byte header into a block that already
// holds the configured room, so that the hidden partition is reserved whole.
u32 keepImage(const OsRecord* os, const RuntimeNode* runtime, const char* path, BootImage* image, u32 data, u32 size,
              u32 room) {
    char maxKey[kKeySize];
    snprintf(maxKey, sizeof(maxKey), "max_image_size_%u", image->index);
    image->imageAddress = pointerOf(data);
    image->imageSize = size;
    // An empty module gets no partition. Its keptPartitionBase stays 0, and osImageRefresh skips
    // it for that reason.
    if (size == 0) return 0;

    // Room 0 means that nothing was configured. A room smaller than the image only causes a
    // warning, since the partition below takes the larger of the two.
    if (room != 0 && room < size) {
        logPrint(3, "\"%s\" (0x%X) in section [%s] is smaller than\nthe OS image (0x%lX). Ignoring key \"%s\".\n",
                 maxKey, room, path, static_cast<unsigned long>(size), maxKey);
        logPauseIfShown(3);
    }
    image->maxImageSize = room;
    // An image of 0x5000 bytes with a configured room of 0x8000 gives a partition of 0x8000 plus
    // the 8-byte header. The sum is made in 64 bits, because the header could carry a size close
    // to 4 GB past 32 bits.
    u64 partitionSize = static_cast<u64>(size > room ? size : room) + kRtImageHeaderSize;
    // The header lies directly before the data, so the partition starts 8 bytes lower than the
    // address the module lookup gave.
    u64 base = static_cast<u64>(data) - kRtImageHeaderSize;
    char hidden[kRtHiddenNameSize + 1];
    // Two digits for each number: OS 3, runtime 1, image 0 gives the prefix followed by "030100".
    // osLargestImageSize builds the same name to find the partition again, so both formats must
    // change together.
    snprintf(hidden, sizeof(hidden), "%s%02u%02u%02u", kShmHiddenPrefix, os->osNumber, runtime->number, image->index);
    if (hooks.addHiddenPartition != nullptr && hooks.addHiddenPartition(hidden, base, partitionSize) != 0) sysStopCpu();
    // Base and size are kept on this side, so that osImageRefresh can check the guest's header
    // against values the guest cannot write.
    image->keptPartitionBase = base;
    image->keptPartitionSize = static_cast<u32>(partitionSize);
    return 0;
}

u32 setupImage(const OsRecord* os, RuntimeNode* runtime, const char* path, const char* key, u32 i, u32 nameSize) {
    auto* image = static_cast<BootImage*>(calloc(1, sizeof(BootImage)));
    // One byte more than the value, zeroed by calloc, so the name is terminated even if the stored
    // text is not.
    char* name = static_cast<char*>(calloc(1, nameSize + 1));
    if (image == nullptr || name == nullptr) {
        free(image);
        free(name);
        return errSet(kErrNotEnoughMemory, kLocImageAlloc, nameSize);
    }
    image->name = name;
    // The index is the number in the key. With gaps between the image keys, it differs from the
    // image's position in the list.
    image->index = i;
    image->drive = kLocationNoDisk;
    image->partition = kLocationNoDisk;
    image->packType = kImagePlain;
    // The read must give exactly the size reported before; anything else counts as an unreadable
    // location. From here on, freeImage releases both allocations.
    if (regReadString(path, key, name, nameSize + 1) != nameSize) {
        freeImage(image);
        return errSet(kErrRtLocationRead, kLocLocationRead, os->osNumber, runtime->number, i);
    }

    // The room configured for the image is reserved with it.
    char maxKey[kKeySize];
    snprintf(maxKey, sizeof(maxKey), "max_image_size_%u", i);
    u32 room = 0;
    regReadDword(path, maxKey, &room);
    // size goes into the lookup holding the configured room and is taken as the image's size
    // afterwards. It is 0 when the key is absent.
    u32 data = 0, size = room;
    u32 disk = kLocationNoDisk, partition = kLocationNoDisk, kind = kLocationModule;
    bool found = bootModuleFindByName(name, nameSize, false, &data, &size, &disk, &partition, &kind, nullptr) == 0;
    if (found && kind == kLocationModule) {
        found = keepImage(os, runtime, path, image, data, size, room) == 0;
    } else if (found) {
        // A disk location is read when the OS is loaded, not now.
        image->drive = static_cast<u8>(disk);
        image->partition = static_cast<u8>(partition);
        image->locationKind = static_cast<u8>(kind);
    }
    if (!found) {
        logPrint(0, "Section [%s] Key \"%s\"\n", path, key);
        freeImage(image);
        return errSet(kErrRtConfig, kLocLocation, os->osNumber, runtime->number, i);
    }
    // Returns at once for a disk image, whose imageAddress is still null. The image joins the list
    // only after this step, so the failure paths can free it without unlinking anything.
    u32 error = osImageDetectPacking(image, nullptr);
    if (error != 0) {
        freeImage(image);
        return error;
    }
    appendImage(runtime, image);
    return 0;
}

u32 setupRuntime(OsRecord* os, u32 m, RuntimeNode*** tail) {
    char path[kRuntimePathSize];
    runtimePath(path, os->osNumber, m);
    // A missing section is skipped without an error, so runtime numbers need not follow one
    // another.
    if (!regExists(path, nullptr)) return 0;
    auto* runtime = static_cast<RuntimeNode*>(calloc(1, sizeof(RuntimeNode)));
    if (runtime == nullptr) return errSet(kErrNotEnoughMemory, kLocRuntimeAlloc, sizeof(RuntimeNode));
    // The node is linked into the list before it is filled. If a later step fails, the list
    // already owns it and rtReset frees it along with its images.
    runtime->number = m;
    **tail = runtime;
    *tail = &runtime->next;

    u32 error = setupBootline(path, runtime);
    if (error != 0) return error;
    // Missing image keys are passed over, and the first failing one ends the setup with its error.
    for (u32 i = 0; i < kImagesPerRuntime; ++i) {
        char key[kKeySize];
        snprintf(key, sizeof(key), "image_%u", i);
        u32 size = regGetValueSize(path, key);
        if (size == 0) continue;
        if ((error = setupImage(os, runtime, path, key, i, size)) != 0) return error;
    }
    return 0;
}

}  // namespace

u32 osSetupRuntimes() {
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        // Starts behind whatever the list already holds. setupRuntime gets the address of this
        // pointer and moves it on with each node, so the list is not walked again for every
        // runtime.
        RuntimeNode** tail = &os->bootFiles;
        while (*tail != nullptr) tail = &(*tail)->next;
        for (u32 m = 0; m < kRuntimeMax; ++m) {
            u32 error = setupRuntime(os, m, &tail);
            if (error != 0) return error;
        }
        if (os->virtualized == 0) {
            u32 error = osCreateIoApicKey(os->bootCpu);
            if (error != 0) return error;
        }
    }
    // Has to follow the loop over all OSs, because only then has every configured image been
    // looked up and a module nobody asked for can be told apart.
    u32 error = bootUnusedFilesWarn(memReleaseRangeAt);
    if (error != 0) return error;
    if (regWriteDword("/_COMMON", "boot_addr", 0) == -1) {
        u32 last = errGetLast();
        // The registry's own error names the cause better and goes first; the local code is used
        // only when none was recorded.
        return last != 0 ? last : errSet(kErrRtRegistry, kLocBootAddr);
    }
    return 0;
}

// Turns a compressed image into a description of what it will become. A GZIP image of 0x1000 bytes
// that unpacks to 0x5000 ends with the old address and 0x1000 in the packed fields, a null
// imageAddress and an imageSize of 0x5000. A null imageAddress with packedAddress set thus marks
// an image still to be unpacked.
u32 osImageDetectPacking(BootImage* image, bool* packed) {
    if (packed != nullptr) *packed = false;
    // Covers images on disk, which have no address yet, and empty ones; both pass as not packed.
    if (image == nullptr || image->imageAddress == nullptr || image->imageSize == 0) return 0;
    u64 address = addressOf(image->imageAddress);
    // Bounded by the largest copy that could be placed: a packing bomb is
    // refused before it is inflated whole.
    const u64 room = imageCopyRoom();
    const ImageInspection look = imageInspectPhys(address, image->imageSize, room);
    const u32 type = look.packType;
    if (type != kImageGzip && type != kImageZip) return 0;
    const u32 unpacked = look.unpacked;
    // The fields change before the two checks below, so after an error the image is already marked
    // as packed and its imageAddress is gone.
    image->packType = type;
    image->packedAddress = image->imageAddress;
    image->packedSize = image->imageSize;
    image->imageAddress = nullptr;
    image->imageSize = unpacked;
    if (look.tooLarge) {
        logPrint(0, "Compressed image '%s' unpacks to more than the 0x%llX bytes of memory left for it.\n", image->name,
                 static_cast<unsigned long long>(room));
        // The 64-bit room is passed as two words, low half first: 0x120000000 becomes 0x20000000
        // and 1.
        return errSet(kErrRtConfig, kLocUnpackedRoom, image->packedSize, static_cast<u32>(room),
                      static_cast<u32>(room >> 32));
    }
    if (unpacked == 0) {
        logPrint(0, "Corrupt image file '%s'.\n", image->name);
        logPrint(0, "Cannot get uncompressed size of compressed image '%s'\n", image->name);
        return errSet(kErrRtConfig, kLocUnpackedSize, image->packedSize);
    }
    logPrintNoScreen("Image '%s' is %s-compressed (unpacked size %lubytes)\n", image->name,
                     type == kImageGzip ? "GZIP" : "ZIP", static_cast<unsigned long>(unpacked));
    if (packed != nullptr) *packed = true;
    return 0;
}

u32 osImageRefresh(OsRecord* os) {
    if (os == nullptr) return 0;
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        for (BootImage* image = r->images; image != nullptr; image = image->next) {
            // The partition's place is ours; only its header is the guest's.
            if (image->keptPartitionBase == 0) continue;
            // The guest can write to this memory at any time, so the header is copied once, and
            // the checks and the later use all work on the copy.
            RtImageHeader header{};
            hwPhysRead(image->keptPartitionBase, &header, sizeof(header));
            if (header.headerSize != kRtImageHeaderSize) {
                logPrint(0, "Unexpected size (%u) of shared memory image structure detected. Aborting.\n",
                         header.headerSize);
                return errSet(kErrRtConfig, kLocRefreshHeader, header.headerSize);
            }
            // The subtraction is unsigned and would wrap to a huge room for a partition no larger
            // than its header.
            const u32 room = image->keptPartitionSize > kRtImageHeaderSize
                                 ? image->keptPartitionSize - kRtImageHeaderSize
                                 : 0;
            // With a partition of 0x8008 bytes the room is 0x8000: a header size of 0x8000 passes
            // and 0x8001 is refused. Size 0 passes too and leaves an empty image.
            if (header.size > room) {
                logPrint(0,
                         "Image size (0x%X) in shared memory image structure exceeds its partition (0x%X). Aborting.\n",
                         header.size, room);
                return errSet(kErrRtConfig, kLocRefreshSize, header.size, room);
            }
            image->imageAddress = pointerOf(image->keptPartitionBase + kRtImageHeaderSize);
            image->imageSize = header.size;
            // Whatever was detected at the last boot is forgotten, because the guest may have put
            // a plain image where a compressed one was, or the reverse. The detection below then
            // starts from the new data.
            image->packedAddress = nullptr;
            image->packedSize = 0;
            image->packType = kImagePlain;
            u32 error = osImageDetectPacking(image, nullptr);
            if (error != 0) return error;
        }
    }
    return 0;
}

// Takes the maximum over all runtimes of two figures: the room in the hidden partition and the
// size of the image itself. For a compressed image the second is the unpacked size, which can
// exceed the partition.
u64 osLargestImageSize(OsRecord* os, u32 i) {
    if (os == nullptr) return 0;
    u64 largest = 0;
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        char hidden[kRtHiddenNameSize + 1];
        snprintf(hidden, sizeof(hidden), "%s%02u%02u%02u", kShmHiddenPrefix, os->osNumber, r->number, i);
        u64 size = 0;
        // The lower bound is tested before the header is subtracted, so that a partition smaller
        // than the header does not wrap to an enormous size.
        if (hooks.hiddenPartitionSize != nullptr && hooks.hiddenPartitionSize(hidden, &size) &&
            size >= kRtImageHeaderSize && size - kRtImageHeaderSize > largest)
            largest = size - kRtImageHeaderSize;
        // The runtime's i-th image in list order.
        const BootImage* image = r->images;
        for (u32 k = 0; k < i && image != nullptr; ++k) image = image->next;
        if (image != nullptr && image->imageSize > largest) largest = image->imageSize;
    }
    return largest;
}

u32 osBootlineLength(const RuntimeNode* runtime) {
    if (runtime == nullptr || runtime->bootline == nullptr || runtime->bootlineSize == 0) return 0;
    u32 length = static_cast<u32>(strnlen(runtime->bootline, runtime->bootlineSize));
    if (length == 0) return 0;
    // Removes the padding setupBootline added. For "quiet", strnlen gives 2047, the walk back from
    // byte 2046 stops at byte 4, and the result is 5. It never goes below byte 0, so a line of
    // blanks alone has length 1.
    u32 last = length - 1;
    while (last > 0 && isBlank(runtime->bootline[last])) --last;
    return last + 1;
}

u32 osCreateIoApicKey(u8 bootCpu) {
    void* zeros = calloc(1, kRtIoApicKeySize);
    if (zeros == nullptr) return errSet(kErrNotEnoughMemory, kLocIoApicAlloc, kRtIoApicKeySize);
    char path[kCorePathSize];
    corePath(path, bootCpu);
    s32 written = regWriteBinary(path, "_OS_IOAPIC", zeros, kRtIoApicKeySize);
    // The buffer is freed before the result is looked at, so success and failure both release it.
    free(zeros);
    if (written == -1) return errSet(kErrRtRegistry, kLocIoApicWrite, bootCpu);
    return 0;
}

// ---- Boot watchdog -----------------------------------------------------------

u32 rtBootWatchdogInit(OsRecord* os) {
    // An OS that cannot be watched is not an error, so the caller may pass any OS.
    if (os == nullptr || os->virtualized == 0 || os->osNumber >= kOsSlots) return 0;
    for (RuntimeNode* r = os->bootFiles; r != nullptr; r = r->next) {
        char path[kRuntimePathSize];
        runtimePath(path, os->osNumber, r->number);
        // Every runtime starts with the watchdog off and itself as the fallback. The guest arms
        // the next boot by writing a timeout, and another runtime number if it wants one.
        mustWrite(regWriteDword(path, "_boot_WD_enabled", 0));
        mustWrite(regWriteDword(path, "_boot_WD_timeout", kRtWatchdogNone));
        mustWrite(regWriteQword(path, "_boot_WD_expired_time_ID", 0));
        mustWrite(regWriteDword(path, "_boot_WD_next_runtime_ID", r->number));
    }
    char core[kCorePathSize];
    corePath(core, os->bootCpu);
    mustWrite(regWriteDword(core, "_boot_WD_runtime_ID", kRtWatchdogNone));
    watchdogs[os->osNumber] = Watchdog{};
    return 0;
}

bool rtBootWatchdogStart(u32 osNumber) {
    OsRecord* os = watchedOs(osNumber);
    if (os == nullptr) return false;
    char core[kCorePathSize];
    corePath(core, os->bootCpu);
    // Stays 0 if the key cannot be read, which selects runtime 0. The number can come from the
    // guest, so it must match an existing runtime before it goes into a path.
    u32 r = 0;
    regReadDword(core, "_OS_runtime", &r);
    if (findRuntime(os, r) == nullptr) return false;
    char path[kRuntimePathSize];
    runtimePath(path, osNumber, r);
    u32 limit = kRtWatchdogNone;
    regReadDword(path, "_boot_WD_timeout", &limit);
    if (limit == kRtWatchdogNone) return false;
    // The guest names the fallback; one that does not exist boots this
    // runtime again.
    u32 next = r;
    regReadDword(path, "_boot_WD_next_runtime_ID", &next);
    if (findRuntime(os, next) == nullptr) next = r;

    // The order to boot next is changed before this boot has proved itself: _OS_runtime already
    // names the fallback, so a reset from another cause leads there too. rtBootWatchdogCheck puts
    // the watched runtime back once the guest reports.
    mustWrite(regWriteDword(core, "_boot_WD_runtime_ID", r));
    mustWrite(regWriteDword(path, "_boot_WD_enabled", 1));
    mustWrite(regWriteQword(path, "_boot_WD_expired_time_ID", 0));
    mustWrite(regWriteDword(core, "_OS_runtime", next));
    watchdogs[osNumber] = Watchdog{true, r, limit, next, 0, hwRdtsc()};
    logPrintNoScreen("%s/%u Boot Watchdog activated, waiting %u sec. Next Runtime, if timed out: %u\n", "/OS", osNumber,
                     limit, next);
    return true;
}

bool rtBootWatchdogCheck(u32 osNumber, u32 elapsedMs) {
    OsRecord* os = watchedOs(osNumber);
    // watchedOs has checked the number by the time the array is indexed, so the two conditions
    // must keep this order.
    if (os == nullptr || !watchdogs[osNumber].armed) return false;
    Watchdog& w = watchdogs[osNumber];
    char core[kCorePathSize];
    corePath(core, os->bootCpu);
    char path[kRuntimePathSize];
    runtimePath(path, osNumber, w.runtime);

    u64 alive = 0;
    regReadQword(core, "_watchdog", &alive);
    // Tested before the time is added, so a guest that reported just before a late poll is not
    // reset. Any value other than 0 counts as a sign of life.
    if (alive != 0) {
        w.armed = false;
        mustWrite(regWriteDword(path, "_boot_WD_enabled", 0));
        mustWrite(regWriteDword(path, "_boot_WD_next_runtime_ID", w.runtime));
        // The timeout is used up by one successful boot; the guest has to set it again to have the
        // next one watched.
        mustWrite(regWriteDword(path, "_boot_WD_timeout", kRtWatchdogNone));
        mustWrite(regWriteDword(core, "_OS_runtime", w.runtime));
        mustWrite(regWriteDword(core, "_boot_WD_runtime_ID", kRtWatchdogNone));
        logPrintNoScreen("%s/%u Runtime %u booted, Boot Watchdog deactivated\n", "/OS", osNumber, w.runtime);
        return false;
    }

    w.elapsedMs += elapsedMs;
    // Compares whole seconds and fires only beyond the limit: with a limit of 10, 10999 ms still
    // counts as 10 and passes, and 11000 ms triggers the timeout.
    if (w.elapsedMs / 1000 > w.limit) {
        w.armed = false;
        // _OS_runtime is not written here, because rtBootWatchdogStart has already put the
        // fallback there. The result true tells the caller that the OS is to be reset.
        mustWrite(regWriteDword(path, "_boot_WD_enabled", 0));
        mustWrite(regWriteDword(core, "_boot_WD_runtime_ID", kRtWatchdogNone));
        logPrint(5, "%s/%u Boot Watchdog timeout, resetting OS. Next Runtime: %u\n", "/OS", osNumber, w.next);
        return true;
    }
    mustWrite(regWriteQword(path, "_boot_WD_expired_time_ID", w.elapsedMs));
    return false;
}

bool rtBootWatchdogPoll(u32 osNumber) {
    if (osNumber >= kOsSlots || !watchdogs[osNumber].armed) return false;
    Watchdog& w = watchdogs[osNumber];
    u32 khz = cpuGetTscFrequency();
    u64 now = hwRdtsc();
    u64 ms = 0;
    // A kHz figure is the number of ticks per millisecond. With an unknown frequency, or a counter
    // that has not moved forward, no time is added, but the check below still runs and can see the
    // guest's sign of life.
    if (khz != 0 && now > w.lastTsc) {
        // At 3000000 kHz, 7500000 ticks count as 2 ms. lastTsc moves on by 6000000, and the other
        // 1500000 ticks are counted next time, so frequent polls lose nothing.
        ms = (now - w.lastTsc) / khz;
        // The part of a millisecond not counted yet stays for the next poll.
        w.lastTsc += ms * khz;
    }
    // A gap too long for 32 bits is held at the maximum, as a plain cast could turn it into a
    // small number.
    return rtBootWatchdogCheck(osNumber, ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(ms));
}

// Copies the table, so the caller's need not live on; null removes all hooks.
void rtSetHooks(const RuntimeHooks* table) { hooks = table != nullptr ? *table : RuntimeHooks{}; }

// Frees what setup allocated, reading each next pointer before its node goes, and disarms the
// watchdogs. The hooks and the registry keys stay as they are.
void rtReset() {
    for (OsRecord* os = osGetList(); os != nullptr; os = os->next) {
        for (RuntimeNode* r = os->bootFiles; r != nullptr;) {
            for (BootImage* image = r->images; image != nullptr;) {
                BootImage* next = image->next;
                freeImage(image);
                image = next;
            }
            RuntimeNode* next = r->next;
            free(r->bootline);
            free(r);
            r = next;
        }
        os->bootFiles = nullptr;
    }
    for (Watchdog& w : watchdogs) w = Watchdog{};
}
