/*
 * Builds one extra OS record for BIOS calls, with the memory its virtual machine needs, and
 * refreshes that record's settings from whichever guest is passed in. bootVmCreate allocates the
 * records, reserves the areas and appends the finished record to the OS list as its last step that
 * can fail. bootVmCopySettings later finds the record there by its number and overwrites selected
 * fields, so a call before creation changes nothing. The two low areas are kept in file-level
 * variables that the getters read and that stay 0 until a creation succeeds. The hooks must be set
 * before settings are copied if the helper is to get a tree root.
 */
#include "os/helper_machine.h"

#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/stop.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_list.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_setup.h"

namespace {

constexpr u32 kLocRecord = 0x05109001;
constexpr u32 kLocModeRecord = 0x05109002;
constexpr u32 kLocCpuArray = 0x05109003;
constexpr u32 kLocIoBitmaps = 0x05109004;

// Bits the helper takes over from the guest started last.
constexpr u8 kCopied203 = kGuestKindVmxUsable;
constexpr u8 kCopied204 = kHardwareVirtSvmUsable | kHardwareVirtTscOffset | kHardwareVirtVirtualApic |
                          kHardwareVirtTprShadow | kHardwareVirtVirtualMmu | kHardwareVirtTpm;
constexpr u8 kCopied205 = kExitsFirmwareExitHlt | kExitsFirmwareExitMwait | kExitsFirmwareResetOnInit;
constexpr u8 kCopied206 = kCpuDevicePolicyWbinvd | kCpuDevicePolicyNoWriteCombining;
constexpr u8 kLongModeBits = kGuestKindPae | kGuestKindLongAllowed;

HelperMachineHooks hooks;
u64 biosBuffer;
u64 forwarderArea;

// The record needs its entry points filled: the probe never matches a node, and the load reports
// success without doing anything.
bool helperProbe(OsRecord*, RuntimeNode*) { return false; }
u32 helperLoad(OsRecord*, RuntimeNode*, u8) { return 0; }
// The helper only runs as an excursion of the per-core runner.
void helperStart(OsRecord*) { sysStopCpu(); }

// Replaces only the bits named in the mask and keeps the rest of the target: take(0xF0, 0x0F,
// 0x3C) keeps 0xC0, takes 0x0C and gives 0xCC.
u8 take(u8 target, u8 source, u8 bits) { return static_cast<u8>((target & ~bits) | (source & bits)); }

// What this call reserved goes back when a later step fails.
struct Reserved {
    // Four slots cover the BIOS buffer, the forwarder, the work area and the I/O bitmaps. add()
    // does not check the bound, so a fifth reservation needs a larger array.
    u64 bases[4];
    u32 count;
    void add(u64 base) { bases[count++] = base; }
    // Releases the newest area first and leaves the count at 0, so a second call does nothing.
    void releaseAll() {
        while (count > 0) memReleaseRangeAt(bases[--count]);
    }
};

}  // namespace

// The table is copied, so the caller's need not outlive the call; null leaves every hook absent.
void bootVmSetHooks(const HelperMachineHooks* newHooks) {
    hooks = newHooks != nullptr ? *newHooks : HelperMachineHooks{};
}

// Expects a valid guest record. Each failure before the end gives back the areas and blocks
// obtained so far and returns the error, except the failed CPU array.
u32 bootVmCreate(OsRecord* guest) {
    auto* os = static_cast<OsRecord*>(calloc(1, sizeof(OsRecord)));
    if (os == nullptr) return errSet(kErrNotEnoughMemory, kLocRecord, static_cast<u32>(sizeof(OsRecord)));
    os->osNumber = kOsHelperMachine;
    os->servedOs = guest->osNumber;
    // The helper shares the boot CPU of the guest it serves and has just that one, which is why
    // one CPU entry is allocated below.
    os->bootCpu = guest->bootCpu;
    os->cpuCount = 1;
    os->typeCode = kOsTypeHelperMachine;
    os->placementClass = kOsPlacementFixed;
    os->virtualized = 1;
    os->probe = helperProbe;
    os->load = helperLoad;
    os->start = helperStart;

    auto* record = static_cast<OsModeRecord*>(calloc(1, sizeof(OsModeRecord)));
    if (record == nullptr) {
        free(os);
        return errSet(kErrNotEnoughMemory, kLocModeRecord, static_cast<u32>(sizeof(OsModeRecord)));
    }
    record->eax = kHelperEax;
    record->ecx = kHelperEcx;
    record->esp = kHelperEsp;
    record->eip = kHelperEip;
    record->cs = kHelperCs;
    record->ds = kHelperDs;
    record->guestKind = kGuestKindHelperMachine;

    Reserved reserved{};
    u64 buffer = 0, forwarder = 0, work = 0, bitmaps = 0;
    u32 error = memReserveRange(kHelperLowAreaLow, kHelperLowAreaHigh, kHelperBiosBufferSize, kMemPageOrder,
                                kMemTypeHelperMachine, kMemBottomUp, &buffer);
    if (error == 0) {
        reserved.add(buffer);
        error = memReserveRange(kHelperLowAreaLow, kHelperLowAreaHigh, kHelperForwarderSize, kMemPageOrder,
                                kMemTypeHelperMachine, kMemBottomUp, &forwarder);
    }
    if (error == 0) {
        reserved.add(forwarder);
        error = memReserveRange(kHelperAreaLow, kHelperAreaHigh, kHelperWorkAreaSize, kMemPageOrder, kMemTypePrivate,
                                kMemTopDown, &work);
    }
    // An area is added to the list only after its reservation succeeded, so whichever of the three
    // calls failed, exactly the earlier ones are released.
    if (error != 0) {
        reserved.releaseAll();
        free(record);
        free(os);
        return error;
    }
    reserved.add(work);
    // The cast loses nothing, because the area was reserved below 4 GB.
    record->vmWorkArea = static_cast<u32>(work);
    record->vmWorkAreaSize = kHelperWorkAreaSize;

    record->cpus = static_cast<OsModeCpu*>(calloc(1, sizeof(OsModeCpu)));
    if (record->cpus == nullptr) {
        errSet(kErrNotEnoughMemory, kLocCpuArray, static_cast<u32>(sizeof(OsModeCpu)));
        sysStopCpu();
    }

    // AMD needs three pages here (0x3000), the other vendors two (0x2000).
    const u32 bitmapSize = cpuGetVendor() == kCpuVendorAmd ? kHelperIoBitmapSizeAmd : kHelperIoBitmapSize;
    error = memReserveRange(kHelperAreaLow, kHelperAreaHigh, bitmapSize, kMemPageOrder, kMemTypePrivate, kMemTopDown,
                            &bitmaps);
    // The bitmaps are not in the list here because their own reservation failed; the later error
    // paths add them before releasing.
    if (error != 0) {
        reserved.releaseAll();
        free(record->cpus);
        free(record);
        free(os);
        return error;
    }
    // The helper's port bus keeps its hardware bitmap current through this
    // mapping, as for any virtualized OS.
    if (memPagingActive() && !memMapIdentity(bitmaps, bitmapSize)) {
        reserved.add(bitmaps);
        reserved.releaseAll();
        free(record->cpus);
        free(record);
        free(os);
        return errSet(kErrNotEnoughMemory, kLocIoBitmaps, bitmapSize);
    }
    record->ioBitmapBase = bitmaps;
    record->ioBitmapSize = bitmapSize;
    record->ioBitmapMapping = reinterpret_cast<void*>(static_cast<uintptr_t>(bitmaps));

    os->modeRecord = record;
    // Appending comes after all other setup, so the list never holds a half-built helper and a
    // refusal can still free everything.
    error = osAppendRecord(os);
    if (error != 0) {
        reserved.add(bitmaps);
        reserved.releaseAll();
        free(record->cpus);
        free(record);
        free(os);
        return error;
    }
    // Published only on success, so the getters never return an area that was released again.
    biosBuffer = buffer;
    forwarderArea = forwarder;
    return 0;
}

void bootVmCopySettings(const OsModeRecord* s) {
    OsRecord* helper = osFindById(kOsHelperMachine);
    if (s == nullptr || helper == nullptr || helper->modeRecord == nullptr) return;
    OsModeRecord* h = helper->modeRecord;

    // With a BIOS execution mode set, the helper loses unrestricted guest and both long-mode bits,
    // and the function then returns before the CPU entry and the table pool are touched.
    if (s->biosExecutionMode != 0) {
        h->hardwareVirt = static_cast<u8>(h->hardwareVirt & ~kHardwareVirtUnrestrictedGuest);
        h->guestKind = static_cast<u8>(h->guestKind & ~kLongModeBits);
    } else {
        h->hardwareVirt = take(h->hardwareVirt, s->hardwareVirt, kHardwareVirtUnrestrictedGuest);
        const bool unrestricted = (h->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0;
        // PAE and long mode are taken over only together with unrestricted guest; a source of 0
        // clears both bits.
        h->guestKind = take(h->guestKind, unrestricted ? s->guestKind : 0, kLongModeBits);
    }
    h->guestKind = take(h->guestKind, s->guestKind, kCopied203);
    h->hardwareVirt = take(h->hardwareVirt, s->hardwareVirt, kCopied204);
    h->exitsFirmware = take(h->exitsFirmware, s->exitsFirmware, kCopied205);
    h->memoryThrottle = s->memoryThrottle;
    h->cpuDevicePolicy = take(h->cpuDevicePolicy, s->cpuDevicePolicy, kCopied206);

    // The helper shares the guest's host structures.
    h->lowPageE1000 = s->lowPageE1000;
    h->lowArea1 = s->lowArea1;
    h->lowArea2 = s->lowArea2;
    h->msrMap = s->msrMap;
    h->msrMapSize = s->msrMapSize;

    if ((h->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0 || h->cpus == nullptr || s->cpus == nullptr) return;
    // Copies the guest's whole entry, its tree root included; the root is replaced below so that
    // the helper gets its own.
    h->cpus[0] = s->cpus[0];
    // The tree is built in the helper's pool, so the pool comes first.
    h->tablePoolBase = s->tablePoolBase;
    h->tablePoolSize = s->tablePoolSize;
    // With 4 KB entries only, the tree of the helper's 4 GB would outgrow the
    // pool, which is sized for the large entries the processor offers.
    bool pages2M = false, pages1G = false;
    osSecondLevelPageSizes(&pages2M, &pages1G);
    // Only the 2 MB answer reaches the hook; the 1 GB answer is not used. Without the hook the
    // root becomes 0 instead of the guest's.
    h->cpus[0].slatRoot = hooks.buildGuestPhysMap != nullptr
                              ? hooks.buildGuestPhysMap(helper->bootCpu, pages2M ? 1 : 0, 0)
                              : 0;
}

// Both low areas lie below 1 MB, so the 32-bit casts in the getters cut nothing off.
u32 bootVmGetValue() { return static_cast<u32>(biosBuffer); }
u32 bootVmGetValue2() { return kHelperBiosBufferSize; }
u32 bootVmGetArea() { return static_cast<u32>(forwarderArea); }
u32 bootVmPageSize() { return kHelperForwarderSize; }

void bootVmReset() {
    hooks = HelperMachineHooks{};
    biosBuffer = 0;
    forwarderArea = 0;
}
