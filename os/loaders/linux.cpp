// Guest type 6. LOAD reserves the low area for the setup and the command
// line, the initramfs below the kernel's limit and the protected-mode
// kernel at 1 MB or in a window of its own, then copies the images. START
// enters through the virtual BIOS (virtualized) or the setup's real-mode
// entry under the monitor (privileged).
#include "os/loaders/linux.h"

#include "config/bios_presence.h"
#include "config/bootinfo.h"
#include "formats/pe_image.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "kernel/units.h"
#include "memory/guest_memory.h"
#include "memory/mem_reserve.h"
#include "os/helper_machine.h"
#include "os/load_common.h"
#include "os/loaders/efi.h"
#include "os/os_memory.h"
#include "os/os_mode.h"
#include "os/os_setup.h"
#include "os/os_start.h"

namespace {

// These location codes go into errSet and tell which step failed. Both loaders use several of
// them: kLocSpare, for instance, is recorded with kErrLinuxLoad as well as kErrEfiLoad, so the
// error code and the parameters are needed to tell the paths apart.
constexpr u32 kLocTooOld = 0x05126001;
constexpr u32 kLocInitramfs = 0x05126002;
constexpr u32 kLocBringIn = 0x05126003;
constexpr u32 kLocMemorySize = 0x05126004;
constexpr u32 kLocLowArea = 0x05126005;
constexpr u32 kLocLowSmall = 0x05126006;
constexpr u32 kLocBootline = 0x05126007;
constexpr u32 kLocCmdline = 0x05126008;
constexpr u32 kLocSpare = 0x05126009;
constexpr u32 kLocInitrdReserve = 0x0512600A;
constexpr u32 kLocKernel = 0x0512600B;
constexpr u32 kLocCopy = 0x0512600C;
constexpr u32 kLocContext = 0x0512600D;
constexpr u32 kLocStart = 0x0512600E;
constexpr u32 kLocPlan = 0x0512600F;

constexpr u32 kInitramfsHead = 16;
// The ext superblock starts 1024 bytes into the image and its magic lies 56 bytes further in,
// which makes 1080.
constexpr u32 kExtMagicOffset = 1080;
constexpr u16 kExtMagic = 0xEF53;
constexpr u8 kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr char kCpioNewc[] = "070701";
// The boot protocol wants heap_end_ptr given as the offset of the heap's end less 0x200.
constexpr u32 kHeapTail = 0x200;
constexpr u64 kRealModeSegment = 0x10000;
// Serves two purposes: the real-mode entry lies one 512-byte sector into the setup, and the 64-bit
// handover entry lies the same distance behind the 32-bit one.
constexpr u32 kRealModeEntryOffset = 0x200;
// F000:FFF0 is the real-mode form of the reset address: 0xF000 * 16 + 0xFFF0 = 0xFFFF0.
constexpr u16 kResetCs = 0xF000;
constexpr u32 kResetIp = 0xFFF0;
constexpr u16 kRealModeSp = 0xFFF0;
// 256 real-mode vectors of 4 bytes each, less one.
constexpr u16 kRealModeIdtLimit = 0x3FF;
constexpr u64 k2M = 0x200000;
constexpr u8 kOrder2M = 21;
constexpr u64 kEfiInitrdLow = 0x400000;
constexpr u64 kEfiLowReserve = 0x10000;
constexpr u64 kEfiKernelSpare = 0x8000000;
constexpr u32 kEfiInitrdFactor = 16;

// Both types share one probe. Only kType6 is registered; ldrLinuxProbe picks kType20 itself when
// it accepts an OS for the EFI path.
const OsLoaderType kType6 = {kOsTypeLinux, kOsPlacementFree, ldrLinuxProbe, ldrLinuxLoad, ldrLinuxStart};
const OsLoaderType kType20 = {kOsTypeLinuxEfiHandover, kOsPlacementFree, ldrLinuxProbe, ldrLinuxEfiLoad,
                              ldrLinuxEfiStart};

// Set after the first successful bootVmCreate, so that later loads of any OS skip it;
// ldrLinuxRegister clears it again.
bool helperMade = false;

u32 rd32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The length of the boot line without its trailing blanks.
u32 bootlineLength(const RuntimeNode* runtime) {
    // Length 0, from a missing or a blank boot line alike, is what ldrLinuxCheckBootline reports
    // as a missing key.
    if (runtime->bootline == nullptr) return 0;
    // The text ends at bootlineSize or at the first zero byte, whichever comes first. "quiet"
    // followed by a blank and a tab gives 5.
    u32 n = 0;
    while (n < runtime->bootlineSize && runtime->bootline[n] != 0) ++n;
    while (n > 0 && (runtime->bootline[n - 1] == ' ' || runtime->bootline[n - 1] == '\t')) --n;
    return n;
}

// Valid for powers of two only, since the mask is built from align - 1. With 0x1000, 0x1001
// becomes 0x2000, while 0x1000 and 0 stay as they are.
u64 alignUp(u64 value, u64 align) { return (value + align - 1) & ~(align - 1); }
u64 maxOf(u64 a, u64 b) { return a > b ? a : b; }
u64 minOf(u64 a, u64 b) { return a < b ? a : b; }

// Only valid for type 6: for type 20 the same loaderContext field holds an EfiLoadContext.
LinuxLoadContext* contextOf(const OsRecord* os) { return static_cast<LinuxLoadContext*>(os->loaderContext); }

bool isPowerOfTwo(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

// The smallest order whose power of two is at least v: 0x200000 gives 21, 0 and 1 give 0. The
// callers check isPowerOfTwo first, so for them the result is exact.
u8 orderOf(u64 v) {
    u8 order = 0;
    while ((1ull << order) < v) ++order;
    return order;
}

// The bytes the kernel gets for its initramfs: packed when gzip (the kernel
// unpacks it), else the unpacked image.
void initramfsBytes(const BootImage* image, const u8** bytes, u32* size) {
    if (image->packType == kImageGzip && image->packedAddress != nullptr) {
        *bytes = image->packedAddress;
        *size = image->packedSize;
        return;
    }
    *bytes = image->imageAddress;
    *size = image->imageSize;
}

// The working state that the load steps pass along. info.header is a private copy of the setup
// header: the steps fill in its fields one after another, and it reaches guest memory only once
// the addresses are known.
struct Load {
    OsRecord* os;
    RuntimeNode* runtime;
    BootImage* kernel;
    BootImage* initramfs;
    LinuxImageInfo info;
    u32 numa;
    // The setup is copied to the start of this area; the command line goes to its end.
    u64 lowBase;
    u64 lowSize;
    // Size of the command line's buffer with room for the closing zero, as ldrLinuxCmdlineBuffer
    // gives it.
    u64 buffer;
};

// Takes the largest free piece of the window first and judges its size afterwards. It must hold
// the setup and twice the command line buffer: a setup of 0x4000 bytes with a buffer of 0x800
// needs 0x5000.
u32 placeLowArea(Load& b) {
    u64 base = 0;
    u64 size = 0;
    if (memReserveLargestInWindow(kLinuxLowAreaLow, kLinuxLowAreaHigh, kMemPageOrder, b.os->bootCpu, &base, &size) !=
        0) {
        logPrint(0, "Error loading Linux. Failed to reserve lower memory.\n");
        return errSet(kErrLinuxLoad, kLocLowArea, b.os->osNumber);
    }
    b.lowBase = base;
    b.lowSize = size;
    const u64 need = u64{b.info.setupSize} + 2 * b.buffer;
    if (size < need) {
        logPrint(0, "Error loading Linux. Can't reserve enough lower memory.\n");
        return errSet(kErrLinuxLowMemory, kLocLowSmall, static_cast<u32>(size), static_cast<u32>(need));
    }
    return 0;
}

// The boot line with the added words into the zeroed buffer at ptr.
u32 putCommandLine(const Load& b, u64 ptr) {
    // Used by both loaders; only the place of the buffer differs. The length is checked before
    // guest memory is touched, and the two error codes of the check select the message.
    const u32 length = bootlineLength(b.runtime);
    u32 excess = 0;
    const u32 error = ldrLinuxCheckBootline(length, b.buffer, &excess);
    if (error == kErrLinuxLoad) {
        logPrint(0, "The \"%s\" Key for Linux is missing in Configuration File.\n", "bootline");
        return errSet(error, kLocBootline, b.os->osNumber);
    }
    if (error != 0) {
        logPrint(0, "The \"%s\" entry for Linux in the Configuration File is %d characters\ntoo long.\n", "bootline",
                 static_cast<int>(excess));
        return errSet(error, kLocBootline, b.os->osNumber, excess);
    }
    GuestMemory view;
    osGuestMemory(b.os, &view);
    // The closing zero of the added words is not counted or copied: the buffer was zeroed over its
    // whole length, and ldrLinuxCheckBootline kept kLinuxCmdlineReserve bytes free behind the boot
    // line.
    const u32 added = sizeof(kLinuxAddedWords) - 1;
    if (gmZero(&view, ptr, static_cast<u32>(b.buffer)) != 0 || gmWrite(&view, ptr, b.runtime->bootline, length) != 0 ||
        gmWrite(&view, ptr + length, kLinuxAddedWords, added) != 0)
        return errSet(kErrLinuxLoad, kLocCmdline, static_cast<u32>(ptr));
    return 0;
}

// The command line at the end of the low area, the heap below it.
u32 writeCommandLine(Load& b) {
    LinuxSetupHeader& h = b.info.header;
    const u64 lowEnd = b.lowBase + b.lowSize;
    // A buffer larger than the area's end address gives 0 here, which the next check refuses like
    // any other pointer that reaches into the setup.
    const u64 ptr = ldrLinuxCmdLinePtr(lowEnd, b.buffer);
    // The move to the 2 KB boundary must not reach into the setup.
    if (ptr < b.lowBase + b.info.setupSize) {
        logPrint(0, "Error loading Linux. Can't reserve enough lower memory.\n");
        return errSet(kErrLinuxLowMemory, kLocCmdline, static_cast<u32>(ptr), b.info.setupSize);
    }
    const u32 error = putCommandLine(b, ptr);
    if (error != 0) return error;
    h.cmdLinePtr = static_cast<u32>(ptr);
    // The heap ends where the command line starts, inside the setup's segment.
    const u64 heapEnd = minOf(ptr - b.lowBase, kRealModeSegment);
    // The cap at 64 KB makes the value fit the 16-bit field. With the setup at 0x10000 and the
    // command line at 0x9E800 the distance is 0x8E800, capped to 0x10000, and 0xFE00 is stored.
    h.heapEndPtr = static_cast<u16>(heapEnd - kHeapTail);
    // The area must be strictly larger than the minimum placeLowArea accepts; at exactly that size
    // the flag stays as the image has it.
    if (b.lowSize > u64{b.info.setupSize} + 2 * b.buffer) h.loadFlags = static_cast<u8>(h.loadFlags | kLinuxCanUseHeap);
    return 0;
}

// Runs before placeKernel and searches from the top down, while a relocatable kernel is placed
// from the bottom up, so the two take opposite ends of memory.
u32 placeInitramfs(Load& b) {
    if (b.initramfs == nullptr) return 0;
    // Kept free beside the initramfs for the kernel's own use below 4 GB.
    if (memReserveOnNodes(kLinuxInitramfsSpare, k4GiB, kMemPageOrder, b.os->bootCpu, b.numa, nullptr) != 0) {
        logPrint(0, "Error loading Linux. Failed to reserve memory.\n");
        return errSet(kErrLinuxLoad, kLocSpare, b.os->osNumber);
    }
    // ldrProbeBringIn sets this and ldrProbeRelease needs it back. Each way out after a successful
    // bring-in has to go through the release.
    bool loaded = false;
    if (!ldrProbeBringIn(b.os, b.initramfs, &loaded)) return errSet(kErrLinuxLoad, kLocInitramfs, b.os->osNumber);
    const u8* bytes = nullptr;
    u32 size = 0;
    initramfsBytes(b.initramfs, &bytes, &size);
    const LinuxSetupHeader& h = b.info.header;
    const u64 limit = h.version >= kLinuxProtocol203 && h.initrdAddrMax != 0 ? u64{h.initrdAddrMax}
                                                                             : kLinuxOldInitrdMax;
    // Leaves at least one whole page behind the data: 5000 bytes become 9096 and then 12288.
    const u64 room = alignUp(u64{size} + kPageSize4K, kPageSize4K);
    u64 base = 0;
    if (memReserveRange(kLinuxFixedKernel, limit, room, kMemPageOrder, b.os->bootCpu, kMemTopDown, &base) != 0 ||
        base < kLinuxFixedKernel) {
        ldrProbeRelease(b.initramfs, loaded);
        logPrint(0, "Error loading Linux. Failed to reserve memory for initramfs.\n");
        return errSet(kErrLinuxLoad, kLocInitrdReserve, b.os->osNumber, size);
    }
    GuestMemory view;
    osGuestMemory(b.os, &view);
    const u32 error = gmWrite(&view, base, bytes, size);
    ldrProbeRelease(b.initramfs, loaded);
    if (error != 0) return errSet(kErrLinuxLoad, kLocCopy, static_cast<u32>(base), size);
    // The header gets the exact size in bytes, not the rounded room, and both casts hold because
    // the limit comes from a 32-bit field or the old fixed maximum.
    b.info.header.ramdiskImage = static_cast<u32>(base);
    b.info.header.ramdiskSize = size;
    return 0;
}

// Turns the plan of ldrLinuxKernelPlan into a reservation. The address goes back to loadBody,
// which writes it to code32Start and copies the kernel there.
u32 placeKernel(Load& b, u64* at) {
    LinuxKernelPlan plan{};
    if (ldrLinuxKernelPlan(b.info, b.lowBase, &plan) != 0) {
        logPrint(0, "Error loading Linux. Failed to reserve memory for kernel.\n");
        return errSet(kErrLinuxLoad, kLocPlan, b.info.header.kernelAlignment);
    }
    u64 base = 0;
    u32 error = 0;
    // The fixed window is exactly as large as the kernel's room, so only its start can fit; a base
    // anywhere else counts as a failure because such a kernel cannot run there.
    if (plan.fixed) {
        error = memReserveRange(plan.low, plan.high, plan.size, plan.order, b.os->bootCpu, kMemTopDown, &base);
        if (error == 0 && base != kLinuxFixedKernel) error = kErrLinuxLoad;
    } else {
        // First finds the lowest place that fits, then reserves just that range, so the search and
        // the reservation agree on the address.
        error = memFindPlacement(plan.low, plan.high, plan.size, plan.order, kMemBottomUp, &base);
        if (error == 0)
            error = memReserveRange(base, base + plan.size, plan.size, plan.order, b.os->bootCpu, kMemBottomUp, &base);
    }
    if (error != 0) {
        logPrint(0, "Error loading Linux. Failed to reserve memory for kernel.\n");
        return errSet(kErrLinuxLoad, kLocKernel, b.os->osNumber, static_cast<u32>(plan.size));
    }
    *at = base;
    return 0;
}

// The order matters: the command line needs the low area, and the images are copied last because
// the header is complete only after each placement has stored its address. The kernel image must
// stay brought in throughout, which ldrLinuxLoad sees to.
u32 loadBody(Load& b) {
    if (b.os->memorySize != 0) {
        logPrint(0,
                 "Running Linux with limited memory size is not supported.\nPlease remove \"%s\" Key from "
                 "Configuration File.\n",
                 "memory_size");
        return errSet(kErrLinuxLoad, kLocMemorySize, b.os->osNumber);
    }
    b.info = ldrLinuxInspect(b.kernel->imageAddress, b.kernel->imageSize);
    if (b.info.kind < kLinuxUsable) return errSet(kErrLinuxLoad, kLocBringIn, b.os->osNumber);
    LinuxSetupHeader& h = b.info.header;
    // 0xFF is the protocol's value for a loader without an assigned number, and 0xFFFF asks for
    // the normal video mode.
    h.typeOfLoader = 0xFF;
    h.vidMode = 0xFFFF;
    b.buffer = ldrLinuxCmdlineBuffer(h);
    b.numa = osNumaNodeMask(b.os);
    u32 error = placeLowArea(b);
    if (error == 0) error = writeCommandLine(b);
    if (error == 0) error = osApplyConfig(b.os);
    if (error == 0) error = placeInitramfs(b);
    u64 kernelAt = 0;
    if (error == 0) error = placeKernel(b, &kernelAt);
    if (error != 0) return error;
    // The setup jumps to this address after it enters protected mode, so a kernel placed elsewhere
    // than 1 MB is reached only through this field.
    h.code32Start = static_cast<u32>(kernelAt);

    // The setup with its updated header, then the protected-mode kernel.
    GuestMemory view;
    osGuestMemory(b.os, &view);
    // The setup goes over in three pieces: the bytes before the header, the updated header copy,
    // and the rest. The image itself is left unchanged and can be used for another load.
    const u8* file = b.kernel->imageAddress;
    if (gmWrite(&view, b.lowBase, file, kLinuxHeaderOffset) != 0 ||
        gmWrite(&view, b.lowBase + kLinuxHeaderOffset, &h, sizeof(h)) != 0 ||
        gmWrite(&view, b.lowBase + kLinuxHeaderEnd, file + kLinuxHeaderEnd, b.info.setupSize - kLinuxHeaderEnd) != 0 ||
        gmWrite(&view, kernelAt, file + b.info.setupSize, b.info.kernelSize) != 0)
        return errSet(kErrLinuxLoad, kLocCopy, static_cast<u32>(kernelAt), b.info.kernelSize);
    return 0;
}

// ---- type 20 ---------------------------------------------------------------

struct EfiLoad {
    // Wraps Load so that putCommandLine and the image helpers work for both types, and adds what
    // the EFI stage and the memory accounting need.
    Load b;
    EfiLoadContext* context;
    // Each step that keeps memory for the OS must add the rounded size it reserved, because
    // efiMemorySize subtracts this sum from the configured size.
    u64 total;  // T: the OS's memory reserved so far
    u64 bootParams;
    u64 bootParamsSize;
    u64 kernelAt;
    u64 kernelRoom;  // S
    u32 initramfsSize;
};

u32 reserveForOs(const OsRecord* os, u64 low, u64 high, u64 size, u8 order, u32 mode, u64* base) {
    return memReserveRange(low, high, size, order, os->bootCpu, mode, base);
}

// One block holds the parameter page and, from its second page on, the command line. A buffer of
// 2048 bytes needs 8192 bytes, which the rounding turns into one 2 MB page.
u32 efiBootParams(EfiLoad& e) {
    Load& b = e.b;
    const u64 room = alignUp(alignUp(b.buffer, kPageSize4K) + kPageSize4K, k2M);
    u64 base = 0;
    if (memReserveOnNodes(room, k4GiB, kOrder2M, b.os->bootCpu, b.numa, &base) != 0) {
        logPrint(0, "Error loading Linux. Failed to reserve memory.\n");
        return errSet(kErrLinuxLoad, kLocSpare, b.os->osNumber);
    }
    e.total += room;
    e.bootParams = base;
    // The bytes in use, not the 2 MB room; this is the size the stage is told.
    e.bootParamsSize = kPageSize4K + b.buffer;
    GuestMemory view;
    osGuestMemory(b.os, &view);
    // Only the parameter page is cleared here; putCommandLine zeroes its own buffer.
    if (gmZero(&view, base, static_cast<u32>(kPageSize4K)) != 0)
        return errSet(kErrLinuxLoad, kLocCopy, static_cast<u32>(base));
    return 0;
}

// Like placeInitramfs, but in 2 MB units, not below 4 MB, and with the room added to the total. No
// version check is needed for the limit, since ldrLinuxInspect clears initrdAddrMax for protocols
// that lack it.
u32 efiInitramfs(EfiLoad& e) {
    Load& b = e.b;
    if (b.initramfs == nullptr) return 0;
    bool loaded = false;
    if (!ldrProbeBringIn(b.os, b.initramfs, &loaded)) return errSet(kErrLinuxLoad, kLocInitramfs, b.os->osNumber);
    const u8* bytes = nullptr;
    u32 size = 0;
    initramfsBytes(b.initramfs, &bytes, &size);
    const LinuxSetupHeader& h = b.info.header;
    const u64 limit = h.initrdAddrMax != 0 ? u64{h.initrdAddrMax} : kLinuxOldInitrdMax;
    const u64 room = alignUp(size, k2M);
    u64 base = 0;
    if (reserveForOs(b.os, kEfiInitrdLow, limit, room, kOrder2M, kMemTopDown, &base) != 0 || base < kEfiInitrdLow) {
        ldrProbeRelease(b.initramfs, loaded);
        logPrint(0, "Error loading Linux. Failed to reserve memory for initramfs.\n");
        return errSet(kErrLinuxLoad, kLocInitrdReserve, b.os->osNumber, size);
    }
    GuestMemory view;
    osGuestMemory(b.os, &view);
    const u32 error = gmWrite(&view, base, bytes, size);
    ldrProbeRelease(b.initramfs, loaded);
    if (error != 0) return errSet(kErrLinuxLoad, kLocCopy, static_cast<u32>(base), size);
    // The total grows by the rounded room while the header keeps the true size: 5 MB of initramfs
    // count as 6 MB.
    e.total += room;
    e.initramfsSize = size;
    b.info.header.ramdiskImage = static_cast<u32>(base);
    b.info.header.ramdiskSize = size;
    return 0;
}

// The kernel at or above pref_address in S bytes of its alignment.
u32 efiKernel(EfiLoad& e) {
    Load& b = e.b;
    const LinuxSetupHeader& h = b.info.header;
    const u64 alignment = h.kernelAlignment != 0 ? u64{h.kernelAlignment} : kLinuxDefaultAlignment;
    const u64 p = b.info.kernelSize;
    // The kernel unpacks itself in this room, so init_size decides when it is given, though never
    // below the file's own bytes. Without it a multiple of the packed size is assumed.
    const u64 s = alignUp(h.initSize != 0 ? maxOf(u64{h.initSize}, p) : kLinuxKernelWindowFactor * p, kPageSize4K);
    u64 base = 0;
    u32 error = kErrLinuxLoad;
    // The size is tested before the subtraction, which would otherwise wrap for a room above 4 GB.
    // When a test fails, the preset error leads into the common failure path below.
    if (isPowerOfTwo(alignment) && s <= k4GiB && h.prefAddress <= k4GiB - s) {
        const u8 order = static_cast<u8>(maxOf(orderOf(alignment), kMemPageOrder));
        error = memFindPlacement(h.prefAddress, k4GiB, s, order, kMemBottomUp, &base);
        if (error == 0) error = reserveForOs(b.os, base, base + s, s, order, kMemBottomUp, &base);
    }
    if (error != 0) {
        logPrint(0, "Error loading Linux. Failed to reserve memory for kernel.\n");
        return errSet(kErrLinuxLoad, kLocKernel, b.os->osNumber, static_cast<u32>(s));
    }
    GuestMemory view;
    osGuestMemory(b.os, &view);
    if (gmWrite(&view, base, b.kernel->imageAddress + b.info.setupSize, b.info.kernelSize) != 0)
        return errSet(kErrLinuxLoad, kLocCopy, static_cast<u32>(base), b.info.kernelSize);
    e.total += s;
    e.kernelAt = base;
    e.kernelRoom = s;
    return 0;
}

// Brings the OS up to its configured memory size. It must run last, as it needs the kernel's room,
// the initramfs size and the total of the earlier steps.
u32 efiMemorySize(EfiLoad& e) {
    OsRecord* os = e.b.os;
    const u64 wanted = os->memorySize;
    // Without a configured size nothing is topped up; the OS only gets its piece of low memory.
    if (wanted == 0) return ldrEfiReserveLowMemory(os, &e.total);
    struct Piece {
        u64 size;
        u64 limit;
        u8 order;
    };
    // Free memory for the kernel's start, on top of what is already placed. A kernel room of 50 MB
    // and an initramfs of 10 MB give 64 KB below 1 MB, then 50 + 128 = 178 MB and 16 * 10 = 160 MB
    // below 4 GB.
    const Piece pieces[] = {
        {kEfiLowReserve, kLinuxFixedKernel, kMemPageOrder},
        {alignUp(e.kernelRoom, k2M) + kEfiKernelSpare, k4GiB, kOrder2M},
        {e.b.initramfs != nullptr ? kEfiInitrdFactor * alignUp(e.initramfsSize, k2M) : 0, k4GiB, kOrder2M},
    };
    for (const Piece& piece : pieces) {
        // Zero when there is no initramfs.
        if (piece.size == 0) continue;
        if (memReserveOnNodes(piece.size, piece.limit, piece.order, os->bootCpu, e.b.numa, nullptr) != 0)
            return errSet(kErrEfiLoad, kLocSpare, os->osNumber, static_cast<u32>(piece.size));
        e.total += piece.size;
    }
    // After the piece that must lie below 1 MB, which it would otherwise take.
    const u32 error = ldrEfiReserveLowMemory(os, &e.total);
    if (error != 0) return error;
    // Equality is refused too, so the rest handed to ldrEfiReserveRest is at least one byte and
    // the subtraction cannot wrap. The error carries the total in megabytes.
    if (e.total >= wanted) {
        logPrint(0, "Not enough memory assigned to %s/%u.\n", "/OS", os->osNumber);
        return errSet(kErrEfiLoad, kLocMemorySize, os->osNumber, static_cast<u32>(e.total >> 20));
    }
    return ldrEfiReserveRest(wanted - e.total, os, e.b.numa);
}

u32 efiLoadBody(EfiLoad& e) {
    Load& b = e.b;
    u32 error = osApplyConfig(b.os);
    if (error != 0) return error;
    // Comes before the other placements because it supplies the load context, the node mask and
    // the first share of the total, all of which the later steps use. No boot file is looked up:
    // the kernel's placement is filled in below.
    error = ldrEfiLoadStage(b.os, b.runtime, b.os->bootCpu, false, &b.numa, &e.total);
    if (error != 0) return error;
    e.context = static_cast<EfiLoadContext*>(b.os->loaderContext);
    if (e.context == nullptr) return errSet(kErrEfiLoad, kLocContext, b.os->osNumber);
    b.info = ldrLinuxInspect(b.kernel->imageAddress, b.kernel->imageSize);
    LinuxSetupHeader& h = b.info.header;
    // The handover entry must lie inside the kernel's bytes.
    if (b.info.kind < kLinuxUsable || u64{h.handoverOffset} + kRealModeEntryOffset >= b.info.kernelSize)
        return errSet(kErrLinuxLoad, kLocBringIn, b.os->osNumber);
    b.buffer = ldrLinuxCmdlineBuffer(h);
    error = efiBootParams(e);
    if (error == 0) error = efiInitramfs(e);
    // Computed even when efiBootParams failed; the value is then not used.
    const u64 cmdLine = e.bootParams + kPageSize4K;
    if (error == 0) error = putCommandLine(b, cmdLine);
    if (error == 0) error = efiKernel(e);
    if (error != 0) return error;

    EfiLoadContext* c = e.context;
    // The casts to 32 bits lose nothing, because the kernel and the parameter block were both
    // reserved below 4 GB.
    c->osImage = static_cast<u32>(e.kernelAt);
    // The whole room rather than the file's size, since the kernel spreads over it while
    // unpacking.
    c->osImageSize = static_cast<u32>(e.kernelRoom);
    // The 64-bit handover entry lies 0x200 behind the 32-bit one at handover_offset.
    c->osEntry = static_cast<u32>(e.kernelAt + kRealModeEntryOffset + h.handoverOffset);
    c->bootParams = static_cast<u32>(e.bootParams);
    c->bootParamsSize = static_cast<u32>(e.bootParamsSize);
    h.typeOfLoader = 0xFF;
    h.vidMode = 0xFFFF;
    h.cmdLinePtr = static_cast<u32>(cmdLine);
    h.code32Start = static_cast<u32>(e.kernelAt);
    GuestMemory view;
    osGuestMemory(b.os, &view);
    // The header keeps the offset it has in the file, now inside the zeroed parameter page. The
    // setup's real-mode code is not copied, as this path does not run it.
    if (gmWrite(&view, e.bootParams + kLinuxHeaderOffset, &h, sizeof(h)) != 0)
        return errSet(kErrLinuxLoad, kLocCopy, static_cast<u32>(e.bootParams));
    return efiMemorySize(e);
}

}  // namespace

LinuxImageInfo ldrLinuxInspect(const u8* image, u64 size) {
    LinuxImageInfo info{};
    // With this bound the header copy stays inside the image.
    if (image == nullptr || size < kLinuxHeaderEnd) return info;
    memcpy(&info.header, image + kLinuxHeaderOffset, sizeof(info.header));
    LinuxSetupHeader& h = info.header;
    if (h.bootFlag != kLinuxBootFlag || h.header != kLinuxHdrS) return info;
    // A count of 0 stands for the default in old setups. The boot sector is not part of the count,
    // so 31 sectors give 32 * 512 = 16384 bytes of setup.
    const u64 sects = h.setupSects != 0 ? h.setupSects : kLinuxDefaultSetupSects;
    const u64 setup = (sects + 1) * kLinuxSectorSize;
    // The setup must lie inside the file with a kernel behind it.
    if (setup >= size || size > 0xFFFFFFFFull) return info;
    // The check above makes both casts exact and leaves at least one byte of kernel.
    info.setupSize = static_cast<u32>(setup);
    info.kernelSize = static_cast<u32>(size - setup);
    // From 2.04 on syssize counts the kernel's 16-byte units: a file cut
    // short of them is not loaded.
    if (h.version >= kLinuxProtocol204 && u64{h.sysSize} * 16 > u64{info.kernelSize} + 15) {
        // The last unit may be incomplete, hence the 15: a kernel part of 1000 bytes passes with
        // 63 units (1008 bytes) and fails with 64 (1024 bytes).
        info.kind = kLinuxNotBzImage;
        return info;
    }
    // Fields of later protocols are code or data in older setups.
    if (h.version < kLinuxProtocol203) h.initrdAddrMax = 0;
    // The zeros steer the later steps: the kernel counts as fixed at 1 MB, and an absent alignment
    // is replaced by the default.
    if (h.version < 0x205) {
        h.kernelAlignment = 0;
        h.relocatableKernel = 0;
        h.minAlignment = 0;
    }
    if (h.version < kLinuxProtocol206) h.cmdlineSize = 0;
    if (h.version < kLinuxProtocol20A) {
        h.prefAddress = 0;
        h.initSize = 0;
    }
    // Protocol 2.10 is included because the field first exists in 2.11.
    if (h.version <= kLinuxProtocol20A) h.handoverOffset = 0;
    if (h.version < kLinuxProtocol20C) h.xloadFlags = 0;
    // Such a kernel is still returned with its version and load flags, which ldrLinuxBootKind puts
    // into the error record.
    if (h.version < kLinuxProtocol202 || (h.loadFlags & kLinuxLoadedHigh) == 0) {
        info.kind = kLinuxTooOld;
        return info;
    }
    // The EFI stub of every kernel needs it relocatable: an EFI application
    // with a fixed Linux header only offers that header to other loaders,
    // and is started as its PE header says.
    if (h.relocatableKernel == 0 && peIsEfiApplication(image, size)) {
        info.kind = kLinuxNotBzImage;
        return info;
    }
    info.kind = kLinuxUsable;
    // The stage enters the 64-bit handover entry, which must lie in the kernel.
    const bool handover = h.version > kLinuxProtocol20A &&
                          (h.version < kLinuxProtocol20C || (h.xloadFlags & kLinuxXlfHandover64) != 0) &&
                          u64{h.handoverOffset} + kRealModeEntryOffset < info.kernelSize;
    // Protocol 2.11 has the handover offset but not yet the flag word, so there the offset alone
    // counts; from 2.12 on the 64-bit flag must be set. A kernel that fails this remains usable
    // for type 6.
    if (handover && peIsImage(image, size)) info.kind = kLinuxUsableEfi;
    return info;
}

// The header counts characters without the closing zero: 2047 gives a buffer of 2048.
u64 ldrLinuxCmdlineBuffer(const LinuxSetupHeader& header) {
    if (header.version < kLinuxProtocol206) return kLinuxOldCmdlineBuffer;
    return u64{header.cmdlineSize} + 1;
}

u32 ldrLinuxCheckBootline(u32 length, u64 buffer, u32* excess) {
    *excess = 0;
    if (length == 0) return kErrLinuxLoad;
    // A buffer no larger than the reserve gives a limit of 0 instead of wrapping; every line is
    // then too long, and the excess is its whole length.
    const u64 limit = buffer > kLinuxCmdlineReserve ? buffer - kLinuxCmdlineReserve : 0;
    if (length <= limit) return 0;
    *excess = static_cast<u32>(length - limit);
    return kErrLinuxCmdlineLong;
}

u64 ldrLinuxCmdLinePtr(u64 lowAreaEnd, u64 buffer) {
    if (buffer > lowAreaEnd) return 0;
    u64 ptr = lowAreaEnd - buffer;
    // Only a start in the upper part of a page moves, and only downwards, so the buffer still ends
    // inside the area. An end of 0x9F000 with a 0x600 buffer gives 0x9EA00, moved to 0x9E800; a
    // 0x800 buffer lands on 0x9E800 and stays.
    if ((ptr & (kPageSize4K - 1)) > kLinuxCmdlineRoundPage) ptr &= ~u64{kLinuxCmdlineRoundPage - 1};
    return ptr;
}

// Only computes where the kernel may go and reserves nothing. A zero init_size, also left by older
// protocols, simply loses against the size taken from the file.
u32 ldrLinuxKernelPlan(const LinuxImageInfo& info, u64 low, LinuxKernelPlan* plan) {
    const LinuxSetupHeader& h = info.header;
    const u64 p = info.kernelSize;
    *plan = LinuxKernelPlan{};
    // The kernel unpacks itself in place: it needs init_size bytes there
    // when it says so.
    const u64 initSize = alignUp(u64{h.initSize}, kPageSize4K);
    if (h.version <= kLinuxProtocol204 || h.relocatableKernel == 0) {
        plan->size = alignUp(maxOf(p, initSize), kPageSize4K);
        plan->low = kLinuxFixedKernel;
        plan->high = kLinuxFixedKernel + plan->size;
        plan->order = kMemPageOrder;
        plan->fixed = true;
        return plan->high <= k4GiB ? 0 : kErrLinuxLoad;
    }
    // The check for a power of two must precede orderOf and the placement, as both work with
    // orders instead of byte counts.
    const u64 alignment = h.kernelAlignment != 0 ? u64{h.kernelAlignment} : kLinuxDefaultAlignment;
    if (!isPowerOfTwo(alignment)) return kErrLinuxLoad;
    plan->size = alignUp(maxOf(kLinuxKernelWindowFactor * p, initSize), kPageSize4K);
    plan->order = static_cast<u8>(maxOf(orderOf(alignment), kMemPageOrder));
    plan->low = low;
    plan->high = k4GiB;
    // The first test keeps the subtraction in the second from wrapping.
    if (plan->size > k4GiB || low > k4GiB - plan->size) return kErrLinuxLoad;
    return 0;
}

// Looks at the unpacked image, so a gzip archive is judged by its contents. An xz file is accepted
// by its own signature because the kernel unpacks it.
bool ldrCheckInitramfs(const u8* bytes, u64 size) {
    if (bytes != nullptr && size >= sizeof(kXzMagic)) {
        if (memcmp(bytes, kCpioNewc, sizeof(kCpioNewc) - 1) == 0) return true;
        if (memcmp(bytes, kXzMagic, sizeof(kXzMagic)) == 0) return true;
        // Both magic bytes must exist, so the image needs at least 1082 bytes. They are stored low
        // byte first, 0x53 and then 0xEF.
        if (size >= kExtMagicOffset + 2 &&
            (bytes[kExtMagicOffset] | static_cast<u16>(bytes[kExtMagicOffset + 1] << 8)) == kExtMagic)
            return true;
    }
    // The error record shows the first 16 bytes of the refused file; a shorter file is padded with
    // zeros and a null one shows zeros only.
    u8 head[kInitramfsHead] = {};
    if (bytes != nullptr) memcpy(head, bytes, static_cast<size_t>(minOf(size, kInitramfsHead)));
    errSet(kErrLinuxLoad, kLocInitramfs, rd32(head), rd32(head + 4), rd32(head + 8), rd32(head + 12));
    return false;
}

u32 ldrLinuxBootKind(const OsRecord* os, BootImage* image) {
    bool loaded = false;
    if (image == nullptr || !ldrProbeBringIn(os, image, &loaded)) return kLinuxNotBzImage;
    const LinuxImageInfo info = ldrLinuxInspect(image->imageAddress, image->imageSize);
    // The result can be used after the release because it holds copies of the header fields and no
    // pointer into the image.
    ldrProbeRelease(image, loaded);
    if (info.kind == kLinuxTooOld)
        errSet(kErrLinuxTooOld, kLocTooOld, info.header.loadFlags & kLinuxLoadedHigh, info.header.version);
    return info.kind;
}

bool ldrLinuxWantsEfi() {
    // Without a PC BIOS the kernel can only start through its EFI entry; with
    // the loader's framebuffer it finds its screen through the stage.
    u64 address = 0;
    // The sizes are dropped here; only whether a framebuffer exists matters.
    u32 width = 0, height = 0, pixelsPerLine = 0;
    return !biosIsPresent() || bootInfoFramebuffer(&address, &width, &height, &pixelsPerLine);
}

// Accepts one kernel and at most one initramfs; a third image makes the probe fail. The images are
// brought in only for the look and released again, so the load has to bring them in anew.
bool ldrLinuxProbe(OsRecord* os, RuntimeNode* runtime) {
    BootImage* kernel = runtime != nullptr ? runtime->images : nullptr;
    const u32 kind = ldrLinuxBootKind(os, kernel);
    if (kind == kLinuxTooOld) logPrint(0, "Linux kernel not supported because it is too old.\n");
    // The kinds are ordered, with the refused ones below kLinuxUsable.
    if (kind < kLinuxUsable) return false;
    BootImage* initramfs = kernel->next;
    if (initramfs != nullptr) {
        if (initramfs->next != nullptr) return false;
        bool loaded = false;
        if (!ldrProbeBringIn(os, initramfs, &loaded)) return false;
        const bool accepted = ldrCheckInitramfs(initramfs->imageAddress, initramfs->imageSize);
        ldrProbeRelease(initramfs, loaded);
        if (!accepted) return false;
    }
    if (kind == kLinuxUsableEfi && ldrLinuxWantsEfi()) return ldrAccept(os, &kType20) == 0;
    return ldrAccept(os, &kType6) == 0;
}

u32 ldrLinuxLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    (void)apicId;  // every reservation is made for the OS's boot CPU
    Load b{};
    b.os = os;
    b.runtime = runtime;
    b.kernel = runtime->images;
    b.initramfs = b.kernel->next;
    bool loaded = false;
    // The kernel image is held over the whole of loadBody, which inspects it first and copies from
    // it last, and is released on success and on failure.
    if (!ldrProbeBringIn(os, b.kernel, &loaded)) return errSet(kErrLinuxLoad, kLocBringIn, os->osNumber);
    const u32 error = loadBody(b);
    ldrProbeRelease(b.kernel, loaded);
    if (error != 0) return error;
    // A context left by an earlier load of this OS is used again, so reloading does not allocate a
    // second one.
    LinuxLoadContext* c = contextOf(os);
    if (c == nullptr) {
        c = static_cast<LinuxLoadContext*>(calloc(1, sizeof(LinuxLoadContext)));
        if (c == nullptr) return errSet(kErrNotEnoughMemory, kLocContext, sizeof(LinuxLoadContext));
        os->loaderContext = c;
    }
    c->realModeEntry = static_cast<u32>(b.lowBase + kRealModeEntryOffset);
    os->bootEntry = c->realModeEntry;
    c->kernel = b.info.header.code32Start;
    c->cmdLine = b.info.header.cmdLinePtr;
    // The flag is set only after success, so a failed attempt is repeated at the next load.
    // Privileged OSes and machines without a BIOS do not need the helper.
    if (os->virtualized != 0 && !helperMade && biosIsPresent()) {
        const u32 made = bootVmCreate(os);
        if (made != 0) return made;
        helperMade = true;
    }
    return 0;
}

// Relies on a finished ldrLinuxLoad: without its context, or with an entry of 0, the start is
// refused with an error.
void ldrLinuxStart(OsRecord* os) {
    OsModeRecord* mode = os->modeRecord;
    const LinuxLoadContext* c = contextOf(os);
    const u32 entry = c != nullptr ? c->realModeEntry : 0;
    if (mode == nullptr || entry == 0) {
        errSet(kErrLinuxLoad, kLocStart, os->osNumber);
        return;
    }
    if (os->virtualized != 0) {
        // The virtual machine starts at the reset address like a PC, and its virtual BIOS finds
        // the kernel from there.
        mode->cs = kResetCs;
        mode->eip = kResetIp;
        mode->guestKind = static_cast<u8>(mode->guestKind | kGuestKindMaySwitchLong);
        osStartCommon(os, mode);
        if (biosIsPresent()) bootVmCopySettings(mode);
        osEnterGuest(os);
    }
    // Real-mode code can run directly as a guest only when the processor allows guests without
    // protection and paging. Otherwise the processor is stopped, as this path has no other way in.
    if ((mode->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0) {
        errSet(kErrLinuxLoad, kLocStart, os->osNumber, mode->hardwareVirt);
        sysStopCpu();
    }
    // For an entry of 0x10200 the data and stack segments become 0x1000, the setup's start, and cs
    // becomes 0x1020 with eip 0, which is the same address 0x10200. This needs the low area to
    // start on a page boundary, as its reservation in page order provides.
    const u16 segment = static_cast<u16>((entry & 0xFF000) >> 4);
    mode->idtBase = 0;
    mode->idtLimit = kRealModeIdtLimit;
    mode->cs = static_cast<u16>(entry >> 4);
    mode->eip = 0;
    mode->ds = mode->es = mode->fs = mode->gs = mode->ss = segment;
    mode->esp = kRealModeSp;
    // The kernel leaves real mode and may go on to long mode by itself, so the mode record must
    // permit the switch.
    mode->guestKind = static_cast<u8>(mode->guestKind | kGuestKindMaySwitchLong);
    osStartCommon(os, mode);
    osEnterGuest(os);
}

bool ldrLinuxRegister() {
    helperMade = false;
    return osRegisterLoader(kOsProbeLinux, &kType6);
}

// Unlike ldrLinuxLoad it allocates no context of its own: the stage load puts an EfiLoadContext
// into the OS record, and efiLoadBody fills in the kernel's part.
u32 ldrLinuxEfiLoad(OsRecord* os, RuntimeNode* runtime, u8 apicId) {
    (void)apicId;  // every reservation is made for the OS's boot CPU
    EfiLoad e{};
    e.b.os = os;
    e.b.runtime = runtime;
    e.b.kernel = runtime->images;
    e.b.initramfs = e.b.kernel->next;
    bool loaded = false;
    if (!ldrProbeBringIn(os, e.b.kernel, &loaded)) return errSet(kErrLinuxLoad, kLocBringIn, os->osNumber);
    const u32 error = efiLoadBody(e);
    ldrProbeRelease(e.b.kernel, loaded);
    return error;
}

void ldrLinuxEfiStart(OsRecord* os) { ldrEfiStart(os); }
