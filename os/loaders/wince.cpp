// Guest type 3. The probe walks the records once with every length bounded
// by the image; LOAD reserves the area from the lowest address rounded down
// to 1 MB, copies every record there through the OS's guest memory, patches
// the entry header and fills BOOT_ARGS from the configuration; START sets
// the chosen VESA mode or points BOOT_ARGS at the virtual framebuffer.
#include "os/loaders/wince.h"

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
#include "os/runtimes.h"
#include "platform/vesa.h"

namespace {

// Location values passed to errSet, so that failures with the same error code can be told apart.
// kLocGraphics is shared by the checks in buildArgs and the failed mode switch in START.
constexpr u32 kLocContext = 0x05145001;
constexpr u32 kLocNoMemory = 0x05145002;
constexpr u32 kLocTooLarge = 0x05145003;
constexpr u32 kLocInvalid = 0x05145004;
constexpr u32 kLocCpus = 0x05145005;
constexpr u32 kLocArea = 0x05145006;
constexpr u32 kLocBelow512 = 0x05145007;
constexpr u32 kLocReserve = 0x05145008;
constexpr u32 kLocCopy = 0x05145009;
constexpr u32 kLocRest = 0x0514500A;
constexpr u32 kLocArgs = 0x0514500B;
constexpr u32 kLocIpi = 0x0514500C;
constexpr u32 kLocCtrlMod = 0x0514500D;
constexpr u32 kLocHeader = 0x0514500E;
constexpr u32 kLocGraphics = 0x0514500F;
constexpr u32 kLocStart = 0x05145010;
constexpr u32 kLocProbe = 0x05145011;

constexpr u32 kCorePathSize = 12;
constexpr u32 kShmPathSize = 12;
constexpr u32 kTextSize = 64;
constexpr u64 kOneMb = 0x100000;
constexpr u64 kTwoMb = 0x200000;
constexpr u64 kFourMb = 0x400000;
constexpr u64 kPiece128M = 0x8000000;
constexpr u8 kOrder2M = 21;
// Under memory relocation: the IPI page's guest address, where the rest of
// a version-7 OS begins in its own view and the granule behind it.
constexpr u64 kRelocatedIpiPage = 0x10000;
// Lies at the 512 MB limit that the image area must stay below, so the rest cannot overlap that
// area.
constexpr u64 kRelocatedRestLow = 0x20000000;
constexpr u32 kRelocatedGranuleMb = 128;
// From this version on, the remaining memory may be scattered below 4 GB. Older versions need one
// contiguous range below 512 MB.
constexpr u32 kVersion7 = 0x700;
constexpr u32 kBootSignature = 0x544F4F42;  // "BOOT"
constexpr u32 kBootMagic = 0x12345678;
// Placeholder that buildArgs stores when graphics are enabled. chooseVesaMode replaces it with the
// number of the mode it found.
constexpr u16 kModeConfigured = 0xFFFF;
constexpr u16 kModeVirtual = 0xFBFE;
constexpr u32 kFallbackFramebuffer = 0x800A0000;
// The standard VGA mode with 320x200 pixels and 256 colors, used when the configured VESA mode
// cannot be set.
constexpr u16 kVgaMode13 = 0x0013;
constexpr u16 kVgaText = 0x0003;

const OsLoaderType kType3 = {kOsTypeWinCe, kOsPlacementFixed, ldrWinCeProbe, ldrWinCeLoad, ldrWinCeStart};

// A Windows CE OS with graphics_enable 1 exists; only one may.
bool graphicsTaken = false;

// Stands in front of each record's data in the image. The checksum is the plain sum of the data
// bytes. In the closing record, address and checksum are 0 and length carries the entry address.
struct Record {
    u32 address;
    u32 length;
    u32 checksum;
};
static_assert(sizeof(Record) == 12, "a record header is 12 bytes");

// Gives the messages a printable string when there is no image or it has no name.
const char* imageName(const BootImage* image) { return image != nullptr && image->name != nullptr ? image->name : ""; }

// align must be a power of two. For example, 0x3E00000 aligned to 4 MB gives 0x4000000.
u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }

// Does not return an error: if the registry write fails, the CPU is stopped.
void writeCoreKeyOrStop(const OsRecord* os, const char* key, u32 value) {
    char path[kCorePathSize];
    snprintf(path, sizeof(path), "/_CORE/%02X", os->bootCpu);
    if (regWriteDword(path, key, value) == -1) sysStopCpu();
}

WinCeLoadContext* contextOf(const OsRecord* os) { return static_cast<WinCeLoadContext*>(os->loaderContext); }

// The versions accepted in the entry header, 5 to 8 in the high byte. Any other value makes LOAD
// refuse the image.
bool validVersion(u32 v) { return v == 0x500 || v == 0x600 || v == 0x700 || v == 0x800; }

// Walks the records; each is handed to visit (nullptr: only the walk).
template <typename Visit>
bool walkRecords(const u8* image, u32 size, WinCeImageScan* scan, Visit visit) {
    // The size is tested before the comparison, so a short file is not read beyond its end.
    // Everything in front of kWinCeRecordsAt, including the start address read next, is covered by
    // this test.
    if (image == nullptr || size < kWinCeRecordsAt || memcmp(image, kWinCeSignature, kWinCeSignatureLength) != 0)
        return false;
    u32 start = 0;
    memcpy(&start, image + kWinCeSignatureLength, sizeof(start));
    // low begins with the image's stated start address, so a record below it lowers the value, but
    // records above it do not raise it.
    u64 low = start;
    u64 end = 0;
    // The condition guarantees a complete record header at this point. It also keeps size - at
    // from wrapping after at has moved past the header.
    for (u64 at = kWinCeRecordsAt; at + sizeof(Record) <= size;) {
        Record r;
        // Copied out because records follow each other without padding and may start at an odd
        // offset.
        memcpy(&r, image + at, sizeof(r));
        at += sizeof(Record);
        if (r.address == 0xFFFFFFFF || r.length == 0xFFFFFFFF || r.checksum == 0xFFFFFFFF) return false;
        // Only the closing record makes the walk succeed, and only here is scan filled. An image
        // that ends without one falls out of the loop and is refused, as is one whose records do
        // not reach above low.
        if (r.address == 0 && r.checksum == 0) {
            scan->low = static_cast<u32>(low);
            scan->end = static_cast<u32>(end);
            scan->entry = r.length;
            return end > low;
        }
        // The data lie in the image and the record below 4 GB.
        if (r.length > size - at || static_cast<u64>(r.address) + r.length > k4GiB) return false;
        // The sum is kept in 32 bits: the data bytes 01 02 FF give 0x102.
        u32 sum = 0;
        for (u32 i = 0; i < r.length; ++i) sum += image[at + i];
        if (sum != r.checksum) return false;
        // The record has passed its bounds and checksum tests by now. A nonzero result from visit
        // ends the walk, but records visited earlier have already been processed.
        if (visit(r, image + at) != 0) return false;
        if (r.address < low) low = r.address;
        if (static_cast<u64>(r.address) + r.length > end) end = static_cast<u64>(r.address) + r.length;
        // The next header follows the data directly.
        at += r.length;
    }
    return false;
}

// ---- Configuration -------------------------------------------------------------

struct Config {
    char path[kOsPathSize];
    const OsRecord* os;
};

// v starts as the fallback, so that value is returned when the key supplies none.
u32 dword(const Config& c, const char* key, u32 fallback) {
    u32 v = fallback;
    regReadDword(c.path, key, &v);
    return v;
}

// True only if the key can be read as a full DWORD, whatever its value. A partition number of 0
// therefore counts as set.
bool has(const Config& c, const char* key) {
    u32 v = 0;
    return regReadDword(c.path, key, &v) == sizeof(u32);
}

// out must have room for kTextSize bytes. It is cleared first, so a missing key gives an empty
// string, which the translation functions turn into their defaults.
void text(const Config& c, const char* key, char* out) {
    memset(out, 0, kTextSize);
    regReadString(c.path, key, out, kTextSize);
}

// ---- LOAD ---------------------------------------------------------------------

struct Body {
    OsRecord* os;
    BootImage* image;
    WinCeLoadContext* c;
    u8 cpu;
    WinCeImageScan scan;
    // The lowest address of the image rounded down to 1 MB; the reserved area starts here.
    u64 x0;
    // Size of the range at x0 that holds the image plus 4 MB for each CPU.
    u64 area;
    // The RAM size reported in the entry header. The control module is placed right behind it, at
    // x0 + ramSize.
    u64 ramSize;
    bool relocated;
    u32 numa;
};

// Exactly [guest, guest + size) for the OS: relocated, host memory of its
// nodes that it sees there. *host the physical start.
u32 reserveExact(const Body& b, u64 guest, u64 size, u64* host) {
    if (b.relocated) return osReserveSeenAt(guest, size, b.os->bootCpu, b.numa, false, host);
    // The window is exactly as large as the request, so guest is the only address that fits. The
    // comparison below still turns any other result into an error, because the image cannot be
    // moved.
    u64 placed = guest;
    const u32 error = memReserveRange(guest, guest + size, size, 0, b.os->bootCpu, kMemBottomUp, &placed);
    *host = placed;
    return error == 0 && placed != guest ? kErrMemNoPlace : error;
}

// Takes the range at x0 and keeps its physical start, from which copyRecords derives the host
// address of the entry.
u32 reserveArea(Body& b) {
    OsRecord* os = b.os;
    if (reserveExact(b, b.x0, b.area, &b.c->imageAreaHost) != 0) {
        logPrint(0, "Unable to reserve 0x%08llX bytes of memory for Windows CE image.\n",
                 static_cast<unsigned long long>(os->memorySize));
        return errSet(kErrWinCe, kLocReserve, os->osNumber, static_cast<u32>(b.x0));
    }
    return 0;
}

// The header at the entry, as the image has it or as LOAD left it.
bool readHeader(const Body& b, WinCeEntryHeader* h) {
    GuestMemory view;
    osGuestMemory(b.os, &view);
    const u64 entry = b.scan.entry;
    // The entry comes from the image, so the whole header is checked against the reserved area
    // before it is read.
    if (entry < b.x0 || entry + sizeof(*h) > b.x0 + b.area) return false;
    return gmRead(&view, entry, h, sizeof(*h)) == 0;
}

// Walks the image a second time, now copying each record. Every length and checksum is therefore
// tested again on the very bytes being copied.
u32 copyRecords(Body& b) {
    OsRecord* os = b.os;
    GuestMemory view;
    osGuestMemory(os, &view);
    // Clears the whole area first, so that gaps between records and the space behind the image do
    // not keep old contents.
    if (gmZero(&view, b.x0, static_cast<u32>(b.area)) != 0) return errSet(kErrWinCe, kLocCopy, static_cast<u32>(b.x0));
    const u64 areaEnd = b.x0 + b.area;
    WinCeImageScan scan{};
    const bool ok = walkRecords(b.image->imageAddress, b.image->imageSize, &scan, [&](const Record& r, const u8* data) {
        // A record outside the area returns an error to walkRecords, which ends the walk and makes
        // LOAD fail.
        if (r.address < b.x0 || static_cast<u64>(r.address) + r.length > areaEnd) return kErrWinCe;
        return gmWrite(&view, r.address, data, r.length);
    });
    WinCeEntryHeader h{};
    // As delivered, the header carries a tag in ctrlModBase and the CE version in ctrlModSize,
    // with flag 0. placeControlModule later stores the module's address and size in the same two
    // fields.
    if (!ok || scan.entry == 0 || !readHeader(b, &h) || h.code != kWinCeHeaderCode || h.flag != 0 ||
        h.ctrlModBase != kWinCeHeaderTag || !validVersion(h.ctrlModSize)) {
        logPrint(0, "Failed to load Windows CE image.\n");
        return errSet(kErrWinCe, kLocCopy, os->osNumber, scan.entry);
    }
    b.c->entry = scan.entry;
    // With x0 at 0x400000, the area at host address 0x10400000 and the entry at 0x401000, this
    // gives 0x10401000.
    b.c->entryHost = b.c->imageAreaHost + (scan.entry - b.x0);
    // Has to be saved now, since the field it comes from is overwritten when the header is
    // patched. reserveRest chooses its layout by it.
    b.c->version = h.ctrlModSize;
    return 0;
}

// Reserves what memory_size grants beyond the area, in one of two layouts chosen by CE version,
// and sets ramSize, which placeControlModule needs.
u32 reserveRest(Body& b) {
    OsRecord* os = b.os;
    const u64 memory = os->memorySize;
    if (b.c->version >= kVersion7) {
        u64 missing = memory > b.area ? memory - b.area : 0;
        // Only the area at x0 is reported as RAM in the header for these versions, so the control
        // module follows directly behind the area.
        b.ramSize = b.area;
        // Relocated, the rest lies in the OS's own view from 512 MB up.
        if (b.relocated)
            return missing == 0 ? 0
                                : memReserveForOs(kRelocatedGranuleMb, kRelocatedRestLow, k4GiB - 1,
                                                  alignUp(missing, kPageSize4K), kMemPageOrder, os->bootCpu, b.numa);
        // 300 MB are taken as 128, 128 and 44 MB. The loop ends at the first piece that cannot be
        // reserved.
        while (missing != 0) {
            const u64 size = missing < kPiece128M ? alignUp(missing, kPageSize4K) : kPiece128M;
            if (memReserveOnNodes(size, k4GiB, kOrder2M, os->bootCpu, osNumaNodeMask(os), nullptr) != 0) break;
            // The last piece may be rounded up to a full page and exceed missing, so the
            // subtraction stops at 0.
            missing -= size < missing ? size : missing;
        }
        // Up to 2 MB may be missing without an error.
        if (missing > kTwoMb) {
            logPrint(0, "Unable to reserve Windows CE memory.\n");
            return errSet(kErrWinCe, kLocRest, os->osNumber, static_cast<u32>(missing >> 20));
        }
        return 0;
    }
    // Older versions get one contiguous block from x0, and its end must not pass 512 MB.
    if (b.x0 + memory > kWinCeLimit512M) {
        logPrint(0, "This Windows CE image supports only up to 512MB RAM.\n");
        logPrint(0, "Plase set correct \"%s\" Key in Configuration File.\n", "memory_size");
        return errSet(kErrWinCeLayout, kLocBelow512, os->osNumber, static_cast<u32>(memory >> 20));
    }
    if (memory > b.area) {
        // The remainder must join the area without a gap, hence the exact reservation.
        const u64 from = b.x0 + b.area;
        u64 base = 0;
        if (reserveExact(b, from, memory - b.area, &base) != 0) {
            logPrint(0, "Unable to reserve 0x%08llX bytes of memory for Windows CE.\n",
                     static_cast<unsigned long long>(memory - b.area));
            return errSet(kErrWinCe, kLocRest, os->osNumber, static_cast<u32>(from));
        }
    }
    // Rounded up to 4 MB, so 62 MB are reported as 64 MB. The control module starts behind the
    // rounded size.
    b.ramSize = alignUp(memory, kFourMb);
    return 0;
}

// Returns the code instead of recording it, so the caller can wrap the call in errSet with its own
// location. nullptr means the specific message has already been printed.
u32 argsRefused(const char* first) {
    if (first != nullptr) logPrint(0, "%s", first);
    logPrint(0, "Error setting up BOOT_ARGS for Windows CE.\n");
    logPrint(0, "Please check Configuration File.\n");
    return kErrWinCe;
}

// For these sizes buildArgs also fills the physical size, which makes chooseVesaMode look for
// exactly that mode.
bool standardSize(u16 x, u16 y) {
    return (x == 640 && y == 480) || (x == 800 && y == 600) || (x == 1024 && y == 768) || (x == 1280 && y == 1024) ||
           (x == 1600 && y == 1200);
}

// Looks up the mode and stores its description, without switching the display; that happens in
// START. With a physical size, such as 800x600, exactly this size is requested. Without one, such
// as for 1000x700, a mode is picked from the list and its size replaces both the resolution and
// the physical size.
u32 chooseVesaMode(WinCeBootArgs* a) {
    VesaGraphicsRequest q{};
    q.bitsPerPixel = a->colorDepth;
    u32 error = 0;
    if (a->physicalX != 0 && a->physicalY != 0) {
        q.width = a->physicalX;
        q.height = a->physicalY;
        error = vesaFindMode(&q);
    } else {
        q.width = a->resolutionX;
        q.height = a->resolutionY;
        error = vesaPickModeList(&q);
        if (error == 0) {
            a->physicalX = a->resolutionX = q.width;
            a->physicalY = a->resolutionY = q.height;
        }
    }
    if (error != 0) {
        logPrint(0, "No suitable VESA mode found.\n");
        return kErrWinCe;
    }
    a->graphicsMode = q.mode;
    a->framebuffer = q.framebuffer;
    a->scanLine = q.bytesPerScanLine;
    // Size and position alternate for red, green and blue. The masks in announceVirtualFramebuffer
    // use the same order.
    const u8 masks[6] = {q.redMaskSize,        q.redFieldPosition, q.greenMaskSize,
                         q.greenFieldPosition, q.blueMaskSize,     q.blueFieldPosition};
    memcpy(a->masks, masks, sizeof(masks));
    return 0;
}

// Translates the OS's configuration section into BOOT_ARGS and notes in the context what START has
// to do about the display. Missing keys fall back to defaults; only conflicting graphics settings
// or a failed mode search make it fail.
u32 buildArgs(Body& b, WinCeBootArgs* a) {
    OsRecord* os = b.os;
    Config cfg{};
    snprintf(cfg.path, sizeof(cfg.path), "/OS/%u", os->osNumber);
    cfg.os = os;
    char t[kTextSize];
    *a = WinCeBootArgs{};
    a->debugComPort = static_cast<u8>(dword(cfg, "debug_com_port", 0));
    text(cfg, "debug_baud_rate", t);
    a->baudDivisor = ldrWinCeBaudDivisor(t);
    a->one = 1;
    a->signature = kBootSignature;
    a->size = sizeof(WinCeBootArgs);
    // A DWORD as given, a text by its name.
    if (regGetValueType(cfg.path, "KITL_adapter_type") == kRegTypeDword) {
        // The fallback 2 is also what ldrWinCeAdapter returns for an unknown name.
        a->kitlAdapter = static_cast<u8>(dword(cfg, "KITL_adapter_type", 2));
    } else {
        text(cfg, "KITL_adapter_type", t);
        a->kitlAdapter = ldrWinCeAdapter(t);
    }
    a->kitlIrq = static_cast<u8>(dword(cfg, "KITL_IRQ", 0));
    a->kitlBase = dword(cfg, "KITL_base_address", 0);
    text(cfg, "KITL_transport_type", t);
    a->kitlTransport = ldrWinCeTransport(t);
    char ip[kTextSize];
    text(cfg, "KITL_IP", ip);
    if (ip[0] != 0) {
        a->kitlFlags = 1;
        // The address is parsed only for the transport named "KTS_ETHER". For the others just the
        // flag is set.
        if (a->kitlTransport == 1) {
            u32 parts[4] = {};
            u32 n = 0;
            // Digits build the current part and a dot moves to the next; other characters are
            // skipped. The loop ends at the fourth dot, so n stays a valid index. Missing parts
            // remain 0.
            for (u32 i = 0; ip[i] != 0 && n < 4; ++i) {
                if (ip[i] >= '0' && ip[i] <= '9') {
                    parts[n] = parts[n] * 10 + static_cast<u32>(ip[i] - '0');
                } else if (ip[i] == '.') {
                    ++n;
                }
            }
            a->kitlIp = (parts[0] & 0xFF) | (parts[1] & 0xFF) << 8 | (parts[2] & 0xFF) << 16 | (parts[3] & 0xFF) << 24;
        }
    }
    a->signature2 = kBootSignature;
    a->warmReboot = hwRestartEntry(false);
    a->magic = kBootMagic;
    memcpy(a->cepc, "CEPC", 4);

    const u32 graphics = dword(cfg, "graphics_enable", 0);
    const bool virtualFb = has(cfg, "virtual_framebuffer_partition");
    a->graphicsEnable = static_cast<u8>(graphics);
    // Only the value 1 claims the single graphics slot. Other nonzero values also select a VESA
    // mode but neither check nor take it.
    if (graphics == 1 && graphicsTaken) {
        logPrint(0, "Second CE image \"%s\" has graphics enabled, but only one image with\ngraphics is supported.\n",
                 imageName(b.image));
        return errSet(argsRefused(nullptr), kLocGraphics, os->osNumber);
    }
    // The two display kinds exclude each other: one drives the screen through VESA, the other
    // draws into a shared memory partition.
    if (graphics != 0 && virtualFb) {
        logPrint(0, "Error, the keys \"%s\" and \"%s\"\nare both set.\n", "graphics_enable",
                 "virtual_framebuffer_partition");
        logPrint(0, "Please check Configuration File.\n");
        return errSet(kErrWinCe, kLocGraphics, os->osNumber);
    }
    if (graphics != 0 || virtualFb) {
        a->graphicsMode = graphics != 0 ? kModeConfigured : 0;
        a->resolutionX = static_cast<u16>(dword(cfg, "graphics_resolution_X", 640));
        a->resolutionY = static_cast<u16>(dword(cfg, "graphics_resolution_Y", 480));
        // For other sizes the physical size stays 0, and chooseVesaMode uses that to decide how it
        // searches.
        if (standardSize(a->resolutionX, a->resolutionY)) {
            a->physicalX = a->resolutionX;
            a->physicalY = a->resolutionY;
        }
        const u32 depth = dword(cfg, "graphics_color_depth", 8);
        // Any unlisted depth is replaced by 8.
        a->colorDepth = static_cast<u16>(depth == 8 || depth == 16 || depth == 24 || depth == 32 ? depth : 8);
    }
    if (graphics == 1) graphicsTaken = true;
    if (graphics != 0) {
        if (chooseVesaMode(a) != 0) return errSet(kErrWinCe, kLocGraphics, os->osNumber);
        // Tells START to switch to the chosen mode.
        b.c->setVesaMode = 1;
    } else {
        // If the key is missing, the value kWinCeNoPartition makes START skip the virtual
        // framebuffer.
        b.c->framebufferPartition = dword(cfg, "virtual_framebuffer_partition", kWinCeNoPartition);
    }
    return 0;
}

// Places BOOT_ARGS in the guest's memory together with the pointer to them. The structure is built
// on the first boot and kept in the context, so later boots write the same arguments without
// reading the configuration again.
u32 writeArgs(Body& b) {
    OsRecord* os = b.os;
    WinCeLoadContext* c = b.c;
    // Both locations are offsets from the entry rounded down to 1 MB: an entry at 0x401000 gives
    // 0x400000.
    const u64 x = c->entry & ~static_cast<u32>(kOneMb - 1);
    GuestMemory view;
    osGuestMemory(os, &view);
    const u32 pointer = static_cast<u32>(x + kWinCeBootArgsOffset);
    // Checks everything from the arguments' offset to the end of that page, not only the size of
    // the structure.
    if (!gmContains(&view, x + kWinCeBootArgsOffset, kPageSize4K - kWinCeBootArgsOffset))
        return errSet(kErrWinCe, kLocArgs, os->osNumber, pointer);
    // The size field doubles as the mark of a complete structure. It is 0 in a fresh context and
    // after a failed build.
    if (os->bootCount == 0 || c->savedArgs.size != sizeof(WinCeBootArgs)) {
        // buildArgs sets one of these two fields at most, so both return to "none" before it runs.
        c->framebufferPartition = kWinCeNoPartition;
        c->setVesaMode = 0;
        const u32 error = buildArgs(b, &c->savedArgs);
        if (error != 0) {
            // Without this, a half-filled structure would pass as complete on the next LOAD,
            // because buildArgs sets the size early.
            c->savedArgs.size = 0;
            return error;
        }
    }
    // Holds the guest address; START passes it to gmRead and gmWrite through the OS's view.
    c->argsHost = pointer;
    if (gmWrite(&view, pointer, &c->savedArgs, sizeof(c->savedArgs)) != 0 ||
        gmWrite(&view, x + kWinCeBootArgsPointer, &pointer, sizeof(pointer)) != 0)
        return errSet(kErrWinCe, kLocArgs, os->osNumber, pointer);
    return 0;
}

u32 reserveIpiPage(const Body& b) {
    OsRecord* os = b.os;
    // One CPU needs no page, so the key keeps the 0 from the probe.
    if (os->cpuCount <= 1) return 0;
    u64 page = kRelocatedIpiPage;
    u64 host = 0;
    // Relocated, the page always appears at the fixed guest address, and page already holds that
    // value. Otherwise the highest free page below 1 MB is taken and page receives its address.
    const u32 error = b.relocated
                          ? reserveExact(b, kRelocatedIpiPage, kPageSize4K, &host)
                          : memReserveRange(0, kOneMb, kPageSize4K, kMemPageOrder, os->bootCpu, kMemTopDown, &page);
    if (error != 0) return errSet(kErrWinCe, kLocIpi, os->osNumber);
    writeCoreKeyOrStop(os, "_IPI_page", static_cast<u32>(page));
    return 0;
}

// The last step of LOAD: places the module behind the reported RAM and then patches the entry
// header, so that the header describes a module that is really loaded.
u32 placeControlModule(Body& b) {
    OsRecord* os = b.os;
    const u64 at = b.x0 + b.ramSize;
    u32 size = 0;
    // The address is stored in 32-bit fields, so a place at or above 4 GB is refused before
    // loading.
    if (at >= k4GiB || ctrlModLoadForOs(at, os->bootCpu, &size, false, b.relocated, b.numa, &b.c->ctrlModHost) != 0) {
        logPrint(0, "Not enough memory. Cannot load qvrCtrl module.\n");
        return errSet(kErrWinCe, kLocCtrlMod, os->osNumber, static_cast<u32>(at));
    }
    // Relocated, the module's entry is called through the OS's view.
    if (b.relocated) b.c->ctrlModHost = at;
    b.c->ctrlModBase = static_cast<u32>(at);
    WinCeEntryHeader h{};
    // The header is read again from guest memory and must still be as delivered. That also holds
    // after a reboot, since copyRecords writes a fresh copy on each LOAD.
    if (!readHeader(b, &h) || h.code != kWinCeHeaderCode || h.flag != 0 || h.ctrlModBase != kWinCeHeaderTag ||
        !validVersion(h.ctrlModSize))
        return errSet(kErrWinCe, kLocHeader, os->osNumber, b.scan.entry);
    // Marks the header as filled in. The address, size and RAM size replace the tag and version
    // that were just checked.
    h.flag = 1;
    h.ctrlModBase = static_cast<u32>(at);
    h.ctrlModSize = size;
    h.ramSize = static_cast<u32>(b.ramSize);
    GuestMemory view;
    osGuestMemory(os, &view);
    if (gmWrite(&view, b.scan.entry, &h, sizeof(h)) != 0) return errSet(kErrWinCe, kLocHeader, os->osNumber);
    return 0;
}

// Checks the configuration and the image, computes the area, then runs the steps in order. Once
// the image is brought in and scanned, failures only set error, so that the common path still
// releases the image.
u32 loadBody(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    WinCeLoadContext* c = contextOf(os);
    if (c == nullptr || os->bootCount == 0) {
        // An existing context is reused because it holds the saved BOOT_ARGS. A new one is
        // cleared, which leaves savedArgs.size at 0 and makes writeArgs build them.
        if (c == nullptr) c = static_cast<WinCeLoadContext*>(calloc(1, sizeof(WinCeLoadContext)));
        if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, sizeof(WinCeLoadContext));
        os->loaderContext = c;
    }
    Body b{};
    b.os = os;
    b.image = runtime->images;
    b.c = c;
    b.cpu = apicId;
    c->memoryRelocation = os->memoryRelocation;
    b.relocated = os->memoryRelocation != 0;
    b.numa = osNumaNodeMask(os);
    const u64 memory = os->memorySize;
    if (memory == 0) {
        logPrint(0, "No memory size defined for OS \"%s\".\n", imageName(b.image));
        logPrint(0, "Please check Configuration File.\n");
        return errSet(kErrWinCe, kLocNoMemory, os->osNumber);
    }
    if (memory < k4GiB && b.image->imageSize >= memory) {
        logPrint(0, "Image \"%s\" too large.\n", imageName(b.image));
        logPrint(0, "Please check \"%s\" Key(s) in Configuration File.\n", "memory_size");
        return errSet(kErrWinCe, kLocTooLarge, os->osNumber);
    }
    bool loaded = false;
    const bool in = ldrProbeBringIn(os, b.image, &loaded);
    if (!in || !ldrWinCeScan(b.image->imageAddress, b.image->imageSize, &b.scan)) {
        // Release is needed only if the image was brought in and the scan then refused it.
        if (in) ldrProbeRelease(b.image, loaded);
        logPrint(0, "Image \"%s\" is not a valid CE image.\n", imageName(b.image));
        return errSet(kErrWinCe, kLocInvalid, os->osNumber);
    }
    u32 error = 0;
    if (os->cpuCount > kWinCeMaxCpus) {
        logPrint(0, "%u CPUs assigned in section [%s/%u]. Windows CE supports a maximum of %u CPUs.\n", os->cpuCount,
                 "/OS", os->osNumber, kWinCeMaxCpus);
        logPrint(0, "Please check configuration file.\n");
        error = errSet(kErrWinCeConfig, kLocCpus, os->osNumber, os->cpuCount);
    }
    // For example, a lowest address of 0x412000 gives 0x400000.
    b.x0 = b.scan.low & ~static_cast<u32>(kOneMb - 1);
    if (error == 0) {
        const u64 largest = osLargestImageSize(os, 0);
        const u64 span = b.scan.end - b.x0;
        // Takes the larger of the largest image and the span from x0, rounds it up to 4 MB and
        // adds 4 MB for each CPU. A span of 35 MB with two CPUs gives 36 + 8 = 44 MB.
        b.area = alignUp(largest > span ? largest : span, kFourMb) + kFourMb * os->cpuCount;
        if (memory < k4GiB && memory < b.area) {
            logPrint(0, "Not enough memory assigned to Windows CE.\n");
            logPrint(0, "Assign at least 0x%08X bytes to Windows CE.\n", static_cast<u32>(b.area));
            error = errSet(kErrWinCe, kLocArea, os->osNumber, static_cast<u32>(b.area));
        } else if (b.x0 + b.area > kWinCeLimit512M) {
            logPrint(0, "At least 0x%08X bytes of Windows CE memory must be located below 512MB.\n",
                     static_cast<u32>(b.area));
            error = errSet(kErrWinCeLayout, kLocBelow512, os->osNumber, static_cast<u32>(b.area));
        }
    }
    if (error == 0) error = reserveArea(b);
    if (error == 0) error = copyRecords(b);
    // The records have been copied by now, so the image can go, whether or not the steps above
    // succeeded.
    ldrProbeRelease(b.image, loaded);
    // The order carries data: copyRecords supplies the version for reserveRest and the entry for
    // writeArgs, and reserveRest supplies ramSize for placeControlModule.
    if (error == 0) error = reserveRest(b);
    if (error == 0) error = writeArgs(b);
    if (error == 0) error = reserveIpiPage(b);
    if (error == 0) error = placeControlModule(b);
    return error;
}

// ---- START ----------------------------------------------------------------------

void setModeOrFallBack(OsRecord* os, WinCeLoadContext* c, WinCeBootArgs* a) {
    if (vesaSetMode(a->graphicsMode) == 0) return;
    logPrint(3, "Unable to set VESA mode 0x%x. Trying 320x200x8 instead.\n", a->graphicsMode);
    // The arguments now describe 320x200 with 8 bits per pixel, which makes 320 bytes for each
    // line. Only START's copy is changed; the saved arguments keep the configured mode.
    a->graphicsMode = 0;
    a->framebuffer = kFallbackFramebuffer;
    a->resolutionX = a->physicalX = 320;
    a->resolutionY = a->physicalY = 200;
    a->scanLine = 320;
    a->colorDepth = 8;
    memset(a->masks, 0, sizeof(a->masks));
    if (vesaSetModeNumber(kVgaMode13) == 0) return;
    logPrint(3, "Switch back to TEXT mode.\n");
    vesaSetModeNumber(kVgaText);
    // Clearing the flag tells START that no graphics mode is active and the guest must not be
    // entered.
    c->setVesaMode = 0;
    errSet(kErrWinCe, kLocGraphics, os->osNumber);
}

// The virtual framebuffer in its shared-memory partition, or none.
void announceVirtualFramebuffer(const OsRecord* os, const WinCeLoadContext* c, WinCeBootArgs* a) {
    a->graphicsMode = kModeVirtual;
    u32 depth = a->colorDepth;
    // Gives 1, 2, 3 or 4 bytes for each pixel. 0 marks an unsupported depth, which is replaced by
    // 16 bits below.
    u32 bytes = depth == 8 || depth == 16 ? depth / 8 : depth == 24 ? 3 : depth == 32 ? 4 : 0;
    if (bytes == 0) {
        logPrint(0, "Color depth of %u not supported, using %u instead.\n", depth, 16u);
        depth = 16;
        bytes = 2;
        a->colorDepth = 16;
    }
    // For example, 1024 pixels at 16 bits give 2048 bytes.
    a->scanLine = static_cast<u16>(bytes * a->physicalX);
    // Pairs of size and position for red, green and blue: 3-3-2 bits here, 5-6-5 for 16 bits, and
    // 8-8-8 for both 24 and 32 bits.
    const u8 masks8[6] = {3, 5, 3, 2, 2, 0};
    const u8 masks16[6] = {5, 11, 6, 5, 5, 0};
    const u8 masks24[6] = {8, 16, 8, 8, 8, 0};
    memcpy(a->masks, depth == 8 ? masks8 : depth == 16 ? masks16 : masks24, 6);
    const u32 need = ldrWinCeFramebufferNeed(a->scanLine, a->physicalY);
    char shm[kShmPathSize];
    snprintf(shm, sizeof(shm), "/SHM/%u", c->framebufferPartition);
    char name[2];
    u64 base = 0;
    u64 size = 0;
    // Only the presence of a name matters; its text is not used.
    const bool named = regReadString(shm, "name", name, sizeof(name)) != 0;
    const bool placed = regReadQword(shm, "base", &base) == sizeof(u64) &&
                        regReadQword(shm, "size", &size) == sizeof(u64);
    // The base must lie below 4 GB because the framebuffer field has 32 bits.
    if (named && placed && size >= need && base < k4GiB) {
        a->framebuffer = static_cast<u32>(base);
        return;
    }
    if (named && placed)
        logPrint(3, "Shared Memory Partition is too small, at least 0x%08X bytes are required.\n", need);
    logPrint(3,
             "No valid shared memory partition found.\nVirtual framebuffer will be disabled. Windows CE may not start "
             "up.\n");
    logPrint(3, "Please check Configuration File.\n");
    logPauseIfShown(3);
    // An unusable partition does not stop the start: the guest is entered with a framebuffer
    // address of 0.
    a->framebuffer = 0;
    (void)os;
}

}  // namespace

// Validates the whole image without copying anything, since the visitor accepts every record.
// After a failure, scan is all zero.
bool ldrWinCeScan(const u8* image, u32 size, WinCeImageScan* scan) {
    *scan = WinCeImageScan{};
    return walkRecords(image, size, scan, [](const Record&, const u8*) { return 0u; });
}

// The divisor is 115200 divided by the rate, so "38400" gives 3. Empty or unlisted text gives 1,
// that is 115200.
u8 ldrWinCeBaudDivisor(const char* t) {
    static const struct {
        const char* text;
        u8 divisor;
    } kRates[] = {{"115200", 1}, {"57600", 2}, {"38400", 3}, {"28800", 4}, {"19200", 6}, {"14400", 8}};
    for (const auto& r : kRates)
        if (strcmp(t, r.text) == 0) return r.divisor;
    return 1;
}

// Names must match exactly, including case. Anything else, including an empty text, gives 2.
u8 ldrWinCeAdapter(const char* t) {
    static const struct {
        const char* text;
        u8 value;
    } kAdapters[] = {{"EDBG_ADAPTER_SMC9000", 0}, {"EDBG_ADAPTER_NE2000", 1},  {"EDBG_ADAPTER_DEC21140", 3},
                     {"EDBG_ADAPTER_RTL8139", 4}, {"EDBG_ADAPTER_DP83815", 5}, {"EDBG_ADAPTER_3C90X", 6},
                     {"EDBG_ADAPTER_I825", 7},    {"EDBG_ADAPTER_OEM", 16},    {"EDBG_USB_RNDIS", 82}};
    for (const auto& a : kAdapters)
        if (strcmp(t, a.text) == 0) return a.value;
    return 2;
}

// Unknown or missing names give 63. Only the result 1 makes buildArgs parse the KITL address.
u16 ldrWinCeTransport(const char* t) {
    if (strcmp(t, "KTS_ETHER") == 0) return 1;
    if (strcmp(t, "KTS_SERIAL") == 0) return 2;
    if (strcmp(t, "KTS_USB") == 0) return 3;
    return 63;
}

u32 ldrWinCeFramebufferNeed(u32 scanLine, u32 height) {
    // The product is rounded down to 1 MB before 1 MB is added, so an exact multiple also moves
    // up. 1024x768 at 16 bits is 1.5 MB, t becomes 2 MB and the result is 8 MB; 640x480 at 8 bits
    // gives t = 1 MB and 4 MB.
    const u64 t = (static_cast<u64>(scanLine) * height & ~static_cast<u64>(kOneMb - 1)) + kOneMb;
    if (t <= kOneMb) return 0x400000;
    if (t <= 3 * kOneMb) return 0x800000;
    if (t <= 7 * kOneMb) return 0x1000000;
    if (t < 16 * kOneMb) return 0x2000000;
    return 0x4000000;
}

bool ldrWinCeProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* image = runtime != nullptr ? runtime->images : nullptr;
    bool loaded = false;
    if (!ldrProbeBringIn(os, image, &loaded)) return false;
    WinCeImageScan scan{};
    const bool single = image->next == nullptr;
    const bool valid = ldrWinCeScan(image->imageAddress, image->imageSize, &scan);
    ldrProbeRelease(image, loaded);
    // A runtime with several images is declined without recording an error, so that another type
    // may still claim it.
    if (!single) return false;
    if (!valid) {
        // Only an image with the signature is a Windows CE image that failed.
        if (image->imageSize >= kWinCeSignatureLength && image->imageAddress != nullptr &&
            memcmp(image->imageAddress, kWinCeSignature, kWinCeSignatureLength) == 0)
            errSet(kErrWinCeLayout, kLocProbe, os->osNumber);
        return false;
    }
    // Bits 20 and 21 must be clear, so the image has to begin in the first megabyte of a 4 MB
    // block: 0x412000 passes, 0x100000 does not. The 1 MB rounding in LOAD therefore yields a
    // multiple of 4 MB.
    if ((scan.low & (3u << 20)) != 0) {
        errSet(kErrWinCeAlignment, kLocProbe, os->osNumber, scan.low);
        return false;
    }
    if (scan.end >= kWinCeLimit512M) {
        errSet(kErrWinCeLayout, kLocProbe, os->osNumber, scan.end);
        return false;
    }
    // Written only once every check has passed. LOAD replaces the zero in "_IPI_page" for guests
    // with several CPUs.
    writeCoreKeyOrStop(os, "_OS_location", 0);
    writeCoreKeyOrStop(os, "_IPI_page", 0);
    writeCoreKeyOrStop(os, "_reboot", hwRestartEntry(false));
    return ldrAccept(os, &kType3) == 0;
}

u32 ldrWinCeLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    return ldrRunLoadFrame(os, runtime, apicId, loadBody);
}

// Finishes the display settings in a local copy of BOOT_ARGS, writes them back, calls the control
// module's entry and then enters the guest. A failure on the way returns without entering it.
void ldrWinCeStart(OsRecord* os) {
    WinCeLoadContext* c = contextOf(os);
    OsModeRecord* mode = os->modeRecord;
    // Entry and argsHost are filled by copyRecords and writeArgs, so a 0 in either shows that LOAD
    // did not get that far.
    if (c == nullptr || mode == nullptr || c->entry == 0 || c->argsHost == 0) {
        errSet(kErrWinCe, kLocStart, os->osNumber);
        return;
    }
    GuestMemory view;
    osGuestMemory(os, &view);
    WinCeBootArgs a{};
    if (gmRead(&view, c->argsHost, &a, sizeof(a)) != 0) {
        errSet(kErrWinCe, kLocStart, os->osNumber);
        return;
    }
    if (c->setVesaMode != 0) {
        setModeOrFallBack(os, c, &a);
        if (c->setVesaMode == 0) return;  // back in text mode: error 71 recorded
    }
    if (c->framebufferPartition != kWinCeNoPartition) announceVirtualFramebuffer(os, c, &a);
    // The copy must be back in guest memory before the guest runs, since the mode fallback and the
    // framebuffer address exist only in the local structure until now.
    if (gmWrite(&view, c->argsHost, &a, sizeof(a)) != 0) {
        errSet(kErrWinCe, kLocStart, os->osNumber);
        return;
    }
    // The module's entry must succeed before the processor state for the guest is prepared;
    // otherwise the OS is not started.
    if (ctrlModCallEntry(c->ctrlModHost, os->bootCpu) != 0) return;
    osSetFlatEntry(mode, c->entry);
    osStartCommon(os, mode);
    // The monitor of a watched OS, else the native call of the entry.
    osEnterGuest(os);
}

bool ldrWinCeRegister() { return osRegisterLoader(kOsProbeWinCe, &kType3); }

// Frees the single graphics slot, which buildArgs otherwise leaves taken.
void ldrWinCeReset() { graphicsTaken = false; }
