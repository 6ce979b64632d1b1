// Guest type 7. The probe accepts a partition reference without reading
// anything; LOAD checks where the boot sector would come from and reserves
// the low area, the memory between 1 MB and 16 MB, a 48 MB block and the
// rest of `memory_size`; START hands the VM to its virtual BIOS.
#include "os/loaders/bios_boot.h"

#include "config/bios_presence.h"
#include "config/boot_modules.h"
#include "config/registry.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "os/helper_machine.h"
#include "os/load_common.h"
#include "os/os_list.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/os_start.h"
#include "storage/boot_drive.h"

namespace {

constexpr u32 kLocDriveMissing = 0x05146001;
constexpr u32 kLocHdWithDrives = 0x05146002;
constexpr u32 kLocLowArea = 0x05146003;
constexpr u32 kLocLowPlace = 0x05146004;
constexpr u32 kLocWindow = 0x05146005;
constexpr u32 kLocBlock = 0x05146006;
constexpr u32 kLocBelowBlock = 0x05146007;
constexpr u32 kLocMemorySize = 0x05146008;
constexpr u32 kLocRest = 0x05146009;

constexpr u32 kCorePathSize = 12;
constexpr u32 kDrivePathSize = 16;
constexpr u32 kDriveSections = 100;  // /DRIVE/0 to /DRIVE/99
constexpr u64 k1M = 0x100000;
constexpr u64 k4M = 0x400000;
constexpr u64 k4G = 0x100000000ull;
constexpr u16 kResetCs = 0xF000;
constexpr u32 kResetIp = 0xFFF0;

const OsLoaderType kType7 = {kOsTypeBiosBoot, kOsPlacementFree, ldrBiosBootProbe, ldrBiosBootLoad, ldrBiosBootStart};

// Set by the first LOAD of this type: the helper machine is made once.
bool firstLoadDone = false;

void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

const char* nameOf(const OsRecord* os) {
    const char* name = partitionOsName(os->osNumber);
    return name != nullptr ? name : "";
}

bool driveSectionExists(u32 drive) {
    char path[kDrivePathSize];
    snprintf(path, sizeof(path), "/DRIVE/%u", drive);
    return regExists(path, nullptr);
}

bool anyDriveConfigured() {
    for (u32 m = 0; m < kDriveSections; ++m)
        if (driveSectionExists(m)) return true;
    return false;
}

// A missing section is an error; a configured drive that did not come up
// (no boot drive resolved) is reported as absent and the boot goes on.
u32 checkDrive(const OsRecord* os, const BootImage* image) {
    if (!driveSectionExists(image->drive)) {
        logPrint(0, "Invalid boot drive (DRIVE%u,%u) configured for OS %u.\n", image->drive, image->partition,
                 os->osNumber);
        logPrint(0, "[/DRIVE/%u] section is missing in configuration.\n", image->drive);
        logPrint(0, "Please check configuration file.\n");
        return errSet(kErrBiosBootSource, kLocDriveMissing, os->osNumber, image->drive);
    }
    if (drvResolveBootDrive(os->osNumber, 0) != nullptr) return 0;
    logPrintNoScreen("Boot drive for OS %u is not present. (DRIVE%u,%u)\n", os->osNumber, image->drive,
                     image->partition);
    logPrintNoScreen("Please check configuration file.\n");
    return 0;
}

u32 checkBiosDisk(const OsRecord* os, const BootImage* image) {
    if (!anyDriveConfigured()) return 0;
    logPrint(0, "(hd%u,%u) configured for OS %u while drive assignment configured.\n", image->drive, image->partition,
             os->osNumber);
    logPrint(0, "Please check configuration file.\n");
    return errSet(kErrBiosBootSource, kLocHdWithDrives, os->osNumber, image->drive);
}

u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }
u64 alignDown(u64 value, u64 align) { return value & ~(align - 1); }
u64 minOf(u64 a, u64 b) { return a < b ? a : b; }
u64 maxOf(u64 a, u64 b) { return a > b ? a : b; }

// The first free piece of [low, high) with both ends on align; false when
// none is left.
bool firstFreePiece(u64 low, u64 high, u64 align, u64* start, u64* end) {
    u64 cur = 0;
    for (const MemRange* n = memGetMap(); n != nullptr && cur < high; cur = memRangeEnd(n), n = n->next) {
        const u64 s = alignUp(maxOf(cur, low), align);
        const u64 e = alignDown(minOf(n->base, high), align);
        if (s < e) {
            *start = s;
            *end = e;
            return true;
        }
    }
    return false;
}

// Every free byte of [low, high) in pieces aligned to align, for the OS;
// *total the bytes taken.
u32 reserveEveryFree(const OsRecord* os, u64 low, u64 high, u64 align, u64* total) {
    *total = 0;
    u64 start = 0, end = 0;
    while (firstFreePiece(low, high, align, &start, &end)) {
        u64 base = 0;
        const u32 error = memReserveRange(start, end, end - start, kMemPageOrder, os->bootCpu, kMemBottomUp, &base);
        if (error != 0) return error;
        if (base != start) return errSet(kErrBiosBootMemory, kLocWindow, static_cast<u32>(base));
        *total += end - start;
    }
    return 0;
}

// size bytes in 512 MB pieces below limit, a failed piece halved down to
// 4 MB; *left what could not be placed.
void reservePieces(const OsRecord* os, u32 mask, u64 size, u64 limit, u64* left) {
    u64 piece = kBiosBootPiece;
    while (size >= k4M) {
        piece = minOf(piece, size);
        if (memReserveOnNodes(piece, limit, kBiosBootBlockOrder, os->bootCpu, mask, nullptr) == 0) {
            size -= piece;
            continue;
        }
        if (piece <= k4M) break;
        piece = alignDown(piece / 2, k4M);
    }
    *left = size;
}

u32 lowMemoryError(const OsRecord* os, u32 location, u32 value) {
    logPrint(0, "Error loading '%s':\n", nameOf(os));
    logPrint(0, "Please check memory requirements of configured operating systems.\n");
    return errSet(kErrBiosBootMemory, location, os->osNumber, value);
}

u32 reserveMemory(OsRecord* os, u32 mask, u64* window, u64* belowBlock) {
    u64 low = 0;
    if (memReserveOnNodes(kBiosBootLowSize, kBiosBootLowEnd, kMemPageOrder, os->bootCpu, mask, &low) != 0)
        return lowMemoryError(os, kLocLowArea, 0);
    if (low != kBiosBootLowBase) return errSet(kErrBiosBootMemory, kLocLowPlace, os->osNumber, static_cast<u32>(low));

    if (reserveEveryFree(os, kBiosBootWindowLow, kBiosBootWindowHigh, kPageSize4K, window) != 0 ||
        *window < kBiosBootWindowMin)
        return errSet(kErrBiosBootMemory, kLocWindow, os->osNumber, static_cast<u32>(*window));

    u64 block = 0, taken = 0;
    if (memFindPlacement(kBiosBootWindowHigh, kBiosBootBlockLimit, kBiosBootBlockSize, kBiosBootBlockOrder,
                         kMemBottomUp, &block) != 0 ||
        memReserveOnNodes(kBiosBootBlockSize, block + kBiosBootBlockSize, kBiosBootBlockOrder, os->bootCpu, mask,
                          &taken) != 0 ||
        taken != block)
        return errSet(kErrBiosBootMemory, kLocBlock, os->osNumber, static_cast<u32>(block));

    if (reserveEveryFree(os, kBiosBootWindowHigh, block, k1M, belowBlock) != 0)
        return errSet(kErrBiosBootMemory, kLocBelowBlock, os->osNumber, static_cast<u32>(block));
    return 0;
}

u32 reserveRest(OsRecord* os, u32 mask, u64 used) {
    if (os->memorySize == 0) return 0;
    if (os->memorySize < used) {
        logPrint(0, "Not enough memory assigned to '%s'.\nAt least 0x%X bytes is recommended.\n", nameOf(os),
                 kBiosBootRecommended);
        logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size");
        return errSet(kErrBiosBootMemory, kLocMemorySize, os->osNumber, static_cast<u32>(used));
    }
    u64 left = 0;
    reservePieces(os, mask, alignDown(os->memorySize - used, k4M), k4G, &left);
    if (left >= k4M) reservePieces(os, mask, alignDown(left, k4M), kMemNodeLimit, &left);
    if (left >= k4M) return errSet(kErrBiosBootMemory, kLocRest, os->osNumber, static_cast<u32>(left >> 20));
    return 0;
}

}  // namespace

bool ldrBiosBootReference(const BootImage* image) {
    if (image == nullptr) return false;
    const u32 max = image->locationKind == kLocationBiosDisk ? kBiosBootHdMax
                    : image->locationKind == kLocationDrive  ? kBiosBootDriveMax
                                                             : 0;
    return max != 0 && image->drive <= max && image->partition <= max;
}

bool ldrBiosBootProbe(OsRecord* os, RuntimeNode* runtime) {
    const BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    if (!ldrBiosBootReference(image) || image->next != nullptr) return false;
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(false));
    return ldrAccept(os, &kType7) == 0;
}

u32 ldrBiosBootLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    (void)apicId;  // every reservation is made for the OS's boot CPU
    const BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    if (!ldrBiosBootReference(image)) return errSet(kErrBiosBootSource, kLocDriveMissing, os->osNumber);
    const u32 source = image->locationKind == kLocationDrive ? checkDrive(os, image) : checkBiosDisk(os, image);
    if (source != 0) return source;

    if (!firstLoadDone) {
        firstLoadDone = true;
        // A kernel boot through the virtual BIOS may have made it already.
        if (biosIsPresent() && osFindById(kOsHelperMachine) == nullptr) {
            const u32 made = bootVmCreate(os);
            if (made != 0) return made;
        }
    }

    const u32 mask = osNumaNodeMask(os);
    u64 window = 0, belowBlock = 0;
    u32 error = reserveMemory(os, mask, &window, &belowBlock);
    if (error == 0) error = osApplyConfig(os);
    if (error == 0) error = reserveRest(os, mask, window + belowBlock + kBiosBootFixedPart);
    return error;
}

void ldrBiosBootStart(OsRecord* os) {
    OsModeRecord* mode = os->modeRecord;
    if (mode == nullptr) sysStopCpu();
    mode->guestKind = static_cast<u8>(mode->guestKind | kGuestKindMaySwitchLong);
    mode->cs = kResetCs;
    mode->eip = kResetIp;
    osStartCommon(os, mode);
    if (biosIsPresent()) bootVmCopySettings(mode);
    // The virtual BIOS enters the partition's boot sector there.
    os->bootEntry = 0;
    osEnterGuest(os);
}

bool ldrBiosBootRegister() {
    firstLoadDone = false;
    return osRegisterLoader(kOsProbeBiosBoot, &kType7);
}
