// The EFI boot stage's placement. The pristine copy lives above the OS
// memories (highest first, private to the hypervisor); every LOAD checks
// its digest again and loads a relocated copy into the OS's memory, so a
// changed byte in either the embedded image or the copy stops the load.
#include "os/loaders/efi.h"

#include "config/registry.h"
#include "firmware/smbios.h"
#include "formats/pe_image.h"
#include "kernel/digest.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "kernel/control_regs.h"
#include "kernel/units.h"
#include "memory/guest_memory.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/boot_image.h"
#include "os/load_common.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/os_start.h"

extern "C" {
extern const u8 efiStagePacked[];
extern const u32 efiStagePackedSize;
}

namespace {

constexpr u32 kLocDigest = 0x05127001;
constexpr u32 kLocTables = 0x05127002;
constexpr u32 kLocBlock = 0x05127003;
constexpr u32 kLocCopy = 0x05127004;
constexpr u32 kLocPeLoad = 0x05127005;
constexpr u32 kLocImage = 0x05127006;
constexpr u32 kLocParams = 0x05127007;
constexpr u32 kLocContext = 0x05127008;
constexpr u32 kLocWorkArea = 0x05127009;
constexpr u32 kLocSmbios = 0x0512700A;
constexpr u32 kLocRest = 0x0512700B;
constexpr u32 kLocBootFile = 0x0512700C;
constexpr u32 kLocLowMemory = 0x05127011;

constexpr u64 kPteWritablePresent = 0x3;
constexpr u64 kPteLarge = 0x80;
constexpr u64 k2M = 0x200000;
constexpr u64 k512M = 0x20000000;
constexpr u64 k256M = 0x10000000;
constexpr u64 k128M = 0x8000000;
constexpr u64 kRestAbove2G = 0x80000000;
constexpr u64 kRestAbove512M = 0x20000000;
constexpr u8 kOrder2M = 21;
constexpr u32 kDirectories = 4;

constexpr u32 kLocProbe = 0x0512700D;
constexpr u32 kLocOsImage = 0x0512700E;
constexpr u32 kLocStart = 0x0512700F;
constexpr u32 kLocMemory = 0x05127010;
constexpr u32 kCorePathSize = 12;
constexpr u32 kCr0Pe = 1u << 0;
constexpr u32 kCr0Et = 1u << 4;
constexpr u64 k64M = 0x4000000;
constexpr u64 k16M = 0x1000000;
constexpr u64 kSmpLowArea = 0x4000;
constexpr u64 k1M = 0x100000;
constexpr u8 kNoDrive = 255;

const OsLoaderType kType19 = {kOsTypeEfi, kOsPlacementFree, ldrEfiProbe, ldrEfiLoad, ldrEfiStart};
// The boot modules; host tests put other lookups in their place.
EfiBootFileLookup bootFileLookup = ldrEfiModuleBootFile;

u64 pristineAddress = 0;
u32 pristineSize = 0;

u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

void putEntry(u8* at, u64 value) { memcpy(at, &value, sizeof(value)); }

u32 guestWrite(const OsRecord* os, u64 at, const void* bytes, u32 size) {
    GuestMemory view;
    osGuestMemory(os, &view);
    return gmWrite(&view, at, bytes, size);
}

// The copy's bytes into a heap buffer, read once: the digest is checked and
// the image loaded from the same bytes. Null on failure (error recorded).
u8* readCopy(u64 address, u32 size, u32 cpu) {
    u8* buffer = static_cast<u8*>(malloc(size));
    if (buffer == nullptr) {
        errSet(kErrNotEnoughMemory, kLocDigest, size);
        return nullptr;
    }
    const u32 window = memMapPhys(address, size, cpu);
    if (window == 0) {
        free(buffer);
        errSet(kErrEfiLoad, kLocDigest, static_cast<u32>(address >> 32), static_cast<u32>(address));
        return nullptr;
    }
    hwPhysRead(window, buffer, size);
    memUnmap(window, size, cpu);
    return buffer;
}

// The pristine copy, made at the first use.
u32 pristineCopy(u32 cpu) {
    if (pristineSize != 0) return 0;
    if (pristineAddress != 0) return errSet(kErrEfiLoad, kLocCopy, static_cast<u32>(pristineAddress));
    const u8* packed = nullptr;
    u32 size = 0;
    ldrEfiEmbeddedStage(&packed, &size);
    if (size < kEfiStageMinSize) return errSet(kErrEfiLoad, kLocCopy, size);
    const u64 room = alignUp(size, kPageSize4K);
    u64 base = 0;
    if (memReserveRange(kPageSize4K, kMemGuestAddressLimit - 1, room, kMemPageOrder, kMemTypePrivate, kMemTopDown,
                        &base) != 0)
        return errSet(kErrEfiLoad, kLocCopy, size);
    const u32 window = memMapPhys(base, size, cpu);
    if (window == 0) return errSet(kErrEfiLoad, kLocCopy, static_cast<u32>(base));
    hwPhysWrite(window, packed, size);
    memUnmap(window, size, cpu);
    u8* copy = readCopy(base, size, cpu);
    u32 error = copy != nullptr ? ldrEfiCheckStage(copy, size) : kErrEfiLoad;
    free(copy);
    if (error != 0) {
        // A copy that does not match is not left for anybody.
        const u32 wipe = memMapPhys(base, size, cpu);
        if (wipe != 0) {
            static const u8 zeros[256] = {};
            for (u32 at = 0; at < size; at += sizeof(zeros))
                hwPhysWrite(wipe + at, zeros, size - at < sizeof(zeros) ? size - at : sizeof(zeros));
            memUnmap(wipe, size, cpu);
        }
        return errSet(kErrEfiLoad, kLocCopy, static_cast<u32>(base));
    }
    pristineAddress = base;
    pristineSize = size;
    return 0;
}

// Loads the image part of the checked copy for the OS below 4 GB.
u32 loadStageImage(const OsRecord* os, u32 cpu, u32 mask, u64* entry, u64* destination, u64* size) {
    u8* copy = readCopy(pristineAddress, pristineSize, cpu);
    if (copy == nullptr) return errGetLast();
    u32 error = ldrEfiCheckStage(copy, pristineSize);
    const bool loaded = error == 0 && peImageLoad(os->bootCpu, os->bootCpu, mask, copy + kEfiDigestSize,
                                                  pristineSize - kEfiDigestSize, entry, destination, size);
    free(copy);
    if (error != 0) return error;
    if (!loaded) return errSet(kErrEfiLoad, kLocPeLoad, os->osNumber);
    // The stage runs from its identity-mapped first 4 GB.
    if (*destination == 0 || *size == 0 || *entry == 0 || *destination + *size > k4GiB || *entry < *destination ||
        *entry >= *destination + *size)
        return errSet(kErrEfiLoad, kLocImage, static_cast<u32>(*destination), static_cast<u32>(*size),
                      static_cast<u32>(*entry));
    return 0;
}

u32 reserveBelow4G(const OsRecord* os, u64 size, u8 order, u32 mask, u64* base) {
    return memReserveOnNodes(size, k4GiB, order, os->bootCpu, mask, base);
}

}  // namespace

void ldrEfiEmbeddedStage(const u8** packed, u32* size) {
    *packed = efiStagePacked;
    *size = efiStagePackedSize;
}

u32 ldrEfiCheckStage(const u8* packed, u64 size) {
    if (packed == nullptr || size < kEfiStageMinSize || size > 0xFFFFFFFFull)
        return errSet(kErrEfiLoad, kLocDigest, static_cast<u32>(size));
    u8 digest[kSha256DigestSize];
    sha256(packed + kEfiDigestSize, static_cast<size_t>(size - kEfiDigestSize), digest);
    const bool same = memcmp(digest, packed, kEfiDigestSize) == 0;
    memset(digest, 0, sizeof(digest));
    return same ? 0 : errSet(kErrEfiLoad, kLocDigest, static_cast<u32>(size));
}

void ldrEfiBuildDescriptors(u8* block) {
    // Limit 0xFFFF, base 0; access and flags/limit bytes as long mode wants.
    const u8 code[8] = {0xFF, 0xFF, 0, 0, 0, 0x9A, 0xBF, 0};
    const u8 data[8] = {0xFF, 0xFF, 0, 0, 0, 0x92, 0xDF, 0};
    memset(block, 0, 8);
    memcpy(block + kEfiCodeSelector, code, sizeof(code));
    memcpy(block + kEfiDataSelector, data, sizeof(data));
}

u32 ldrEfiBuildIdentityTables(u8* tables, u64 base) {
    if ((base & (kPageSize4K - 1)) != 0 || base == 0 || base > k4GiB - kEfiPageTablesSize)
        return errSet(kErrEfiLoad, kLocTables, static_cast<u32>(base));
    memset(tables, 0, kEfiPageTablesSize);
    const u64 pdpt = base + kPageSize4K;
    putEntry(tables, pdpt | kPteWritablePresent);
    for (u32 d = 0; d < kDirectories; ++d) {
        const u64 directory = base + (2 + d) * kPageSize4K;
        putEntry(tables + kPageSize4K + d * 8, directory | kPteWritablePresent);
        u8* entries = tables + (2 + d) * kPageSize4K;
        for (u32 e = 0; e < 512; ++e) {
            const u64 address = (u64{d} * 512 + e) * k2M;
            putEntry(entries + e * 8, address | kPteLarge | kPteWritablePresent);
        }
    }
    return 0;
}

u64 ldrEfiRestChunk(u64 bytes) {
    if (bytes > kRestAbove2G) return k512M;
    if (bytes > kRestAbove512M) return k256M;
    return k128M;
}

u32 ldrEfiReserveLowMemory(const OsRecord* os, u64* total) {
    if (memLargestFreeInWindow(kEfiLowMemoryLow, kEfiLowMemoryHigh, kMemPageOrder) == 0) return 0;
    u64 base = 0, size = 0;
    if (memReserveLargestInWindow(kEfiLowMemoryLow, kEfiLowMemoryHigh, kMemPageOrder, os->bootCpu, &base, &size) != 0)
        return errSet(kErrEfiLoad, kLocLowMemory, os->osNumber);
    *total += size;
    // The host keeps its own page 0; the OS's page 0 is a page of its share
    // seen there, so that programs testing or using all of a PC's low
    // memory find RAM at 0 as well. Without one it has none.
    u64 guest = 0, host = 0;
    if (memReserveAligned(0, kPageSize4K, kPageSize4K, kMemPageOrder, kMemBottomUp, os->bootCpu, osNumaNodeMask(os),
                          &guest, &host) == 0 &&
        guest == 0)
        *total += kPageSize4K;
    return 0;
}

u32 ldrEfiReserveRest(u64 bytes, OsRecord* os, u32 numaMask) {
    const u64 chunk = ldrEfiRestChunk(bytes);
    u64 left = bytes;
    while (left != 0) {
        const u64 piece = left < chunk ? left : chunk;
        const u8 order = (piece & (k2M - 1)) == 0 ? kOrder2M : kMemPageOrder;
        if (memReserveOnNodes(alignUp(piece, kPageSize4K), kMemGuestAddressLimit, order, os->bootCpu, numaMask,
                              nullptr) != 0)
            break;
        left -= piece;
    }
    if (left == 0) return 0;
    if (left <= chunk) {
        logPrint(0, "Reserved 0x%llX bytes less than \"%s\" asks for %s/%u.\n", static_cast<unsigned long long>(left),
                 "memory_size", "/OS", os->osNumber);
        return 0;
    }
    logPrint(0, "Failed to reserve 0x%08llX bytes for %s/%u.\n", static_cast<unsigned long long>(os->memorySize), "/OS",
             os->osNumber);
    return errSet(kErrEfiLoad, kLocRest, os->osNumber, static_cast<u32>(left >> 20));
}

u32 ldrEfiLoadStage(OsRecord* os, RuntimeNode* runtime, u8 apicId, bool findBootFile, u32* numaMask, u64* reserved) {
    (void)apicId;  // reservations are made for the OS's boot CPU
    OsModeRecord* mode = os->modeRecord;
    if (mode == nullptr) return errSet(kErrEfiLoad, kLocContext, os->osNumber);
    const u32 cpu = os->bootCpu;
    const u32 mask = osNumaNodeMask(os);
    *numaMask = mask;
    *reserved = 0;

    u64 tables = 0;
    if (reserveBelow4G(os, kEfiPageTablesSize, kMemPageOrder, mask, &tables) != 0)
        return errSet(kErrEfiLoad, kLocTables, os->osNumber);
    u8* built = static_cast<u8*>(malloc(kEfiPageTablesSize));
    if (built == nullptr) return errSet(kErrNotEnoughMemory, kLocTables, kEfiPageTablesSize);
    u32 error = ldrEfiBuildIdentityTables(built, tables);
    if (error == 0 && guestWrite(os, tables, built, kEfiPageTablesSize) != 0)
        error = errSet(kErrEfiLoad, kLocTables, static_cast<u32>(tables));
    free(built);
    if (error != 0) return error;
    mode->cr3 = static_cast<u32>(tables);

    u64 block = 0;
    if (reserveBelow4G(os, kEfiBlockSize, kMemPageOrder, mask, &block) != 0)
        return errSet(kErrEfiLoad, kLocBlock, os->osNumber);
    u8 gdt[24];
    ldrEfiBuildDescriptors(gdt);
    GuestMemory view;
    osGuestMemory(os, &view);
    if (gmZero(&view, block, kEfiBlockSize) != 0 || gmWrite(&view, block, gdt, sizeof(gdt)) != 0)
        return errSet(kErrEfiLoad, kLocBlock, static_cast<u32>(block));
    mode->gdtBase = static_cast<u32>(block);
    mode->gdtLimit = kEfiGdtLimit;
    mode->idtBase = static_cast<u32>(block + kEfiIdtOffset);
    mode->idtLimit = kEfiIdtLimit;
    mode->esp = mode->ebp = static_cast<u32>(block + kEfiStackOffset);
    mode->cs = kEfiCodeSelector;
    mode->ds = mode->es = mode->fs = mode->gs = mode->ss = kEfiDataSelector;

    error = pristineCopy(cpu);
    if (error != 0) return errSet(kErrEfiLoad, kLocCopy, os->osNumber);
    u64 entry = 0, destination = 0, imageSize = 0;
    error = loadStageImage(os, cpu, mask, &entry, &destination, &imageSize);
    if (error != 0) return error;

    u64 params = 0;
    if (reserveBelow4G(os, kPageSize4K, kMemPageOrder, mask, &params) != 0)
        return errSet(kErrEfiLoad, kLocParams, os->osNumber);
    mode->ecx = static_cast<u32>(params);

    auto* c = static_cast<EfiLoadContext*>(os->loaderContext);
    if (c == nullptr) {
        c = static_cast<EfiLoadContext*>(calloc(1, sizeof(EfiLoadContext)));
        if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, sizeof(EfiLoadContext));
        os->loaderContext = c;
    }
    if (findBootFile) c->bootFile = bootFileLookup(os, runtime);
    if (findBootFile && c->bootFile == nullptr) {
        logPrint(0, "Error: Cannot determine boot file location for OS%u\n", os->osNumber);
        return errSet(kErrEfiLoad, kLocBootFile, os->osNumber);
    }
    c->stageAddress = destination;
    c->stageSize = static_cast<u32>(imageSize);
    c->bootlineLength = 0;
    for (u32 i = 0; runtime != nullptr && runtime->bootline != nullptr && i < runtime->bootlineSize &&
                    i < kEfiBootlineChars && runtime->bootline[i] != 0;
         ++i)
        c->bootline[c->bootlineLength++] = runtime->bootline[i];
    mode->eip = static_cast<u32>(entry);

    u64 work = 0;
    if (reserveBelow4G(os, kEfiWorkAreaSize, kOrder2M, mask, &work) != 0)
        return errSet(kErrEfiLoad, kLocWorkArea, os->osNumber);
    c->workArea = static_cast<u32>(work);
    c->workAreaSize = kEfiWorkAreaSize;

    c->smbiosCopy = 0;
    c->smbiosCopySize = 0;
    const u32 tableLength = smbiosFind() != 0 ? smbiosTableSize() : 0;
    if (tableLength != 0) {
        const u64 size = alignUp(tableLength, kPageSize4K) + kPageSize4K;
        u64 smbios = 0;
        if (reserveBelow4G(os, size, kMemPageOrder, mask, &smbios) != 0)
            return errSet(kErrEfiLoad, kLocSmbios, os->osNumber);
        c->smbiosCopy = static_cast<u32>(smbios);
        c->smbiosCopySize = static_cast<u32>(size);
    }
    *reserved = alignUp(imageSize, kPageSize4K) + kEfiEnvironmentBytes + c->smbiosCopySize;
    return 0;
}

namespace {

void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

u32 loadOsImage(OsRecord* os, BootImage* image, u32 mask, EfiLoadContext* c, u64* total) {
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return errSet(kErrEfiLoad, kLocOsImage, os->osNumber);
    u64 entry = 0, destination = 0, size = 0;
    const bool ok = peImageLoad(os->bootCpu, os->bootCpu, mask, image->imageAddress, image->imageSize, &entry,
                                &destination, &size);
    ldrProbeRelease(image, loaded);
    if (!ok || destination == 0 || size == 0 || entry == 0 || destination + size > k4GiB || entry < destination ||
        entry >= destination + size)
        return errSet(kErrEfiLoad, kLocOsImage, os->osNumber, static_cast<u32>(destination), static_cast<u32>(entry));
    *total += alignUp(size, kPageSize4K);
    c->osImage = static_cast<u32>(destination);
    c->osImageSize = static_cast<u32>(size);
    c->osEntry = static_cast<u32>(entry);
    return 0;
}

u32 reserveMemorySize(OsRecord* os, u32 mask, u64 total) {
    const u64 wanted = os->memorySize;
    struct Piece {
        u64 size;
        u64 limit;
        u8 order;
    };
    const Piece pieces[] = {
        {k64M, k4GiB, kOrder2M},
        {k2M, k16M, kOrder2M},
        {os->cpuCount > 1 ? kSmpLowArea : 0, k1M, kMemPageOrder},
    };
    for (const Piece& piece : pieces) {
        if (piece.size == 0) continue;
        if (memReserveOnNodes(piece.size, piece.limit, piece.order, os->bootCpu, mask, nullptr) != 0)
            return errSet(kErrEfiLoad, kLocMemory, os->osNumber, static_cast<u32>(piece.size));
        total += piece.size;
    }
    // After the pieces that must lie below 1 MB, which it would otherwise take.
    const u32 error = ldrEfiReserveLowMemory(os, &total);
    if (error != 0) return error;
    if (total >= wanted) {
        logPrint(0, "Not enough memory assigned to %s/%u.\n", "/OS", os->osNumber);
        return errSet(kErrEfiLoad, kLocMemory, os->osNumber, static_cast<u32>(total >> 20));
    }
    return ldrEfiReserveRest(wanted - total, os, mask);
}

}  // namespace

bool ldrEfiProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    // A boot module: an image on a disk partition is booted otherwise.
    if (image == nullptr || image->drive != kNoDrive || image->partition != kNoDrive) return false;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return false;
    const bool accepted = peIsImage(image->imageAddress, image->imageSize);
    ldrProbeRelease(image, loaded);
    if (!accepted) return false;
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(false));
    return ldrAccept(os, &kType19) == 0;
}

u32 ldrEfiLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    u32 error = osApplyConfig(os);
    if (error != 0) return error;
    u32 mask = 0;
    u64 total = 0;
    error = ldrEfiLoadStage(os, runtime, apicId, true, &mask, &total);
    if (error != 0) return error;
    auto* c = static_cast<EfiLoadContext*>(os->loaderContext);
    if (c == nullptr) return errSet(kErrEfiLoad, kLocProbe, os->osNumber);
    error = loadOsImage(os, runtime->images, mask, c, &total);
    if (error != 0) return error;
    return os->memorySize != 0 ? reserveMemorySize(os, mask, total) : ldrEfiReserveLowMemory(os, &total);
}

void ldrEfiStart(OsRecord* os) {
    OsModeRecord* mode = os->modeRecord;
    if (mode == nullptr || os->loaderContext == nullptr) {
        errSet(kErrEfiLoad, kLocStart, os->osNumber);
        return;
    }
    mode->guestKind = static_cast<u8>(mode->guestKind | kGuestKindMaySwitchLong);
    osStartCommon(os, mode);
    // Paged protected mode with PAE: the stage is entered in long mode.
    mode->cr0 |= kCr0Pe | kCr0Et | kCr0Pg;
    mode->cr4 |= kCr4Pae | kCr4Osfxsr;
    osEnterGuest(os);
}

const EfiLoadContext* ldrEfiContextOf(const OsRecord* os) {
    if (os == nullptr || (os->typeCode != kOsTypeEfi && os->typeCode != kOsTypeLinuxEfiHandover)) return nullptr;
    return static_cast<const EfiLoadContext*>(os->loaderContext);
}

bool ldrEfiRegister() { return osRegisterLoader(kOsProbeEfi, &kType19); }

void ldrEfiSetBootFileLookup(EfiBootFileLookup lookup) {
    bootFileLookup = lookup != nullptr ? lookup : ldrEfiModuleBootFile;
}

const void* ldrEfiModuleBootFile(const OsRecord* os, const RuntimeNode* runtime) {
    static EfiLocatedFile moduleFiles[kOsMaxSections];
    const BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    if (os == nullptr || os->osNumber >= kOsMaxSections || image == nullptr) return nullptr;
    if (image->drive != kNoDrive || image->partition != kNoDrive) return nullptr;
    // The packed bytes are the file as the loader passed it.
    const u64 at = image->packedAddress != nullptr  ? reinterpret_cast<uintptr_t>(image->packedAddress)
                   : image->imageAddress != nullptr ? reinterpret_cast<uintptr_t>(image->imageAddress)
                                                    : image->copyAddress;
    const u32 size = image->packedAddress != nullptr ? image->packedSize : image->imageSize;
    if (at == 0 || size == 0) return nullptr;
    EfiLocatedFile& file = moduleFiles[os->osNumber];
    file = EfiLocatedFile{kNoDrive, kNoDrive, static_cast<u32>(at), static_cast<u32>(at >> 32), size};
    return &file;
}

u64 ldrEfiPristineCopy(u32* size) {
    if (size != nullptr) *size = pristineSize;
    return pristineAddress;
}

void ldrEfiReset() {
    bootFileLookup = ldrEfiModuleBootFile;
    pristineAddress = 0;
    pristineSize = 0;
}
