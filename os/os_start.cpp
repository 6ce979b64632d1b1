// The START common part: the run-time features of an OS that are the same for
// all guest types, recomputed at every boot, and the three guest entries.
#include "os/os_start.h"

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/cpu_power.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/msr.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "memory/guest_start_tables.h"
#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_run.h"
#include "platform/acpi_devices.h"
#include "platform/bios_call.h"
#include "platform/smi.h"
#include "resources/iommu.h"

namespace {

// Passed to errSet beside kErrStartConfig, so that the recorded error tells which START step
// stopped the OS.
constexpr u32 kLocBootSignalled = 0x0505A001;
constexpr u32 kLocIommu = 0x0505A002;
constexpr u32 kLocSlat = 0x0505A003;

// The table in force before the core registers its own and again after osStartReset. As hooks then
// always points at some table, call sites test only the member they need.
const OsStartHooks kNoHooks = {};
const OsStartHooks* hooks = &kNoHooks;

void sectionPath(char (&path)[kOsPathSize], u32 n) { snprintf(path, sizeof(path), "/OS/%u", n); }

// The fallback is loaded before the read and the read's result is dropped, so the default for a
// missing key depends on regReadDword leaving value alone.
u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

// Clearing matters as much as setting: the record outlives a boot, so a feature switched off since
// the last one has to lose its bit.
void setBit(u8* byte, u8 bit, bool on) { *byte = static_cast<u8>(on ? (*byte | bit) : (*byte & ~bit)); }

// ---- step 1: the IOMMU domain, made at the first boot, checked at every boot -

// What the OS's DMA domain was built from: every range the OS may reach, with
// its access bits, folded into one value (FNV-1a).
u64 reachOf(const OsRecord* os) {
    // An OS without a memory key has reach 0, which is also what domainReach holds before any
    // build. activateIommu therefore recognises a first boot by the root and not by the reach.
    u8 key = 0;
    if (!memOsByNumber(os->osNumber, &key)) return 0;
    u64 hash = 14695981039346656037ull;
    // Feeds all eight bytes, lowest first, so each range adds 32 bytes to the hash. Order counts:
    // the same ranges listed in another sequence give another value and cause a rebuild.
    const auto mix = [&hash](u64 value) {
        for (u32 i = 0; i < 8; ++i) {
            hash ^= (value >> (8 * i)) & 0xFF;
            hash *= 1099511628211ull;
        }
    };
    const u8 cpu = static_cast<u8>(cpuGetApicId());
    // Held over the whole walk, so that the hash describes one state of the map. The loop has no
    // return, so the release below is always reached.
    memRangeLockAcquire(cpu);
    for (const MemRange* n = memGetMap(); n != nullptr; n = n->next) {
        // Ranges the OS has no entry for are left out, so a change to memory that only other OSs
        // use does not force a new domain.
        const MemAccessEntry* e = memFindAccessEntry(n->access, key);
        if (e == nullptr) continue;
        mix(n->base);
        mix(n->size);
        mix(n->guestAddress);
        mix(e->access);
    }
    memRangeLockRelease(cpu);
    return hash;
}

// The reach each OS's domain was last built for, by boot CPU.
u64 domainReach[256];

// Builds a domain when the record has no root yet or when the OS's reach has changed. A plain
// reboot finds the same hash and keeps the installed tables; a reload to another base hashes
// differently, builds again and runs iommuSetupOs with the new root.
void activateIommu(OsRecord* os, OsModeRecord* record) {
    // The OS's tables in the IOMMU's format come with the second-level
    // tables; without them there is no domain to install.
    if (hooks->iommuBuildTables == nullptr) return;
    const bool first = record->iommuRoot == 0;
    // Taken before the tables are built. If the map changes during the build, the stored value is
    // the older one, and the next boot sees a difference and rebuilds.
    const u64 reach = reachOf(os);
    // A reload reserves the OS's memory again, maybe elsewhere: a domain
    // built for the old ranges would let its devices reach another OS's.
    if (!first && reach == domainReach[os->bootCpu]) return;
    const bool pages2M = iommuLargePagesForOs(os);
    u64 root = 0;
    // A root of 0 counts as a failure even when the hook reports success, because 0 in the record
    // means that no domain exists yet. osStopCpu must not return here, or the bad root would be
    // stored below.
    if (hooks->iommuBuildTables(os, pages2M, &root) != 0 || root == 0) {
        errSet(kErrStartConfig, kLocIommu, os->osNumber);
        osStopCpu(os);
    }
    record->iommuRoot = root;
    domainReach[os->bootCpu] = reach;
    if (first) logPrintNoScreen("%s/%u Activating IOMMU\n", "/OS", os->osNumber);
    if (hooks->iommuSetupOs != nullptr) hooks->iommuSetupOs(os, root);
}

// ---- steps 4 to 10 ----------------------------------------------------------

void setPagingMode(OsModeRecord* record) {
    // PAE is settled before long mode, because the second decision reads the bit the first one
    // leaves. With use_PAE = 0, for example, kGuestKindPae stays clear, and kGuestKindLongAllowed
    // is cleared too, even on a CPU that has long mode.
    record->guestKind = static_cast<u8>(record->guestKind & ~kGuestKindPae);
    if ((record->guestKind & kGuestKindHelperMachine) == 0 && cpuHasPae() && readDword("/SYSTEM", "use_PAE", 1) != 0)
        record->guestKind |= kGuestKindPae;
    // On x86, long mode runs only with PAE paging, hence the test of that bit. The virtual MMU and
    // the guest's own kGuestKindMaySwitchLong are needed as well; one missing condition clears the
    // permission.
    const bool longAllowed = cpuHasLongMode() && (record->guestKind & kGuestKindPae) != 0 &&
                             (record->hardwareVirt & kHardwareVirtVirtualMmu) != 0 &&
                             (record->guestKind & kGuestKindMaySwitchLong) != 0;
    setBit(&record->guestKind, kGuestKindLongAllowed, longAllowed);
}

// The screen owner's view of the legacy video ranges.
void adjustVideoAccess(const OsRecord* os, const OsModeRecord* record) {
    const bool bios = biosIsPresent();
    // The entry is changed in place in the range's access table, looked up by the OS's boot CPU.
    // An OS without an entry gets none here.
    MemAccessEntry* ram = memFindAccessEntry(memRangeAccessTable(kVideoRamBase), os->bootCpu);
    if (ram != nullptr) {
        // kMemAccessThird is dropped in every case. Read and write are only added when a BIOS is
        // present; without one, the two bits stay as they were.
        u8 access = static_cast<u8>(ram->access & ~kMemAccessThird);
        if (bios) access |= kMemAccessRead | kMemAccessWrite;
        ram->access = access;
    }
    // An existing entry is the precondition, so an OS that was not given the video BIOS range does
    // not gain it. The last argument is true only for a BIOS guest on a machine with a BIOS.
    if (memFindAccessEntry(memRangeAccessTable(kVideoBiosBase), os->bootCpu) != nullptr)
        memSetOsAccess(kVideoBiosBase, os->bootCpu, true, false,
                       (record->guestKind & kGuestKindBiosGuest) != 0 && bios);
}

// bit is a mask within the low 32 bits. For a capability of 0x0000000800000000 and bit 0x8, the
// high half allows a 1 and the low half does not demand it: mayBe1 is true, mustBe1 is false, and
// the control can be chosen freely.
bool mayBe1(u64 capability, u32 bit) { return ((capability >> kVmxAllowed1Shift) & bit) != 0; }
bool mustBe1(u64 capability, u32 bit) { return (static_cast<u32>(capability) & bit) != 0; }

void decideIntelControls(const char* path, OsModeRecord* record) {
    // All three bits go first, so that the early return for a guest without usable VMX, or a
    // control that is refused, leaves the feature off and not as the previous boot set it.
    record->hardwareVirt = static_cast<u8>(
        record->hardwareVirt & ~(kHardwareVirtTscOffset | kHardwareVirtVirtualApic | kHardwareVirtTprShadow));
    if ((record->guestKind & kGuestKindVmxUsable) == 0) return;
    // Starts at 0, a capability under which no control may be 1, so that the variable has a
    // defined value if the guarded read does not fill it.
    u64 primary = 0;
    cpuReadMsrSafe(kMsrVmxProcbasedCtls, &primary);
    if (osFeatureAllowed(path, mayBe1(primary, kVmxProcbasedTscOffsetting),
                         mustBe1(primary, kVmxProcbasedTscOffsetting), "TSC_offsetting", "TSC Offsetting"))
        record->hardwareVirt |= kHardwareVirtTscOffset;
    // The secondary capability MSR exists only on CPUs whose primary controls can activate the
    // secondary ones, so this bit is tested before the MSR is read.
    if ((primary & kVmxProcbasedSecondaryControls) != 0) {
        u64 secondary = 0;
        cpuReadMsrSafe(kMsrVmxProcbasedCtls2, &secondary);
        // This constant is placed in the high half of the MSR, as bit 32 upward. The shift turns
        // it into the plain mask mayBe1 and mustBe1 expect; kVmxProcbasedTscOffsetting above
        // already has that form.
        const u32 bit = static_cast<u32>(kVmxProcbased2VirtualApicAccess >> kVmxAllowed1Shift);
        if (osFeatureAllowed(path, mayBe1(secondary, bit), mustBe1(secondary, bit), "virtual_APIC_access",
                             "Virtual APIC Access"))
            record->hardwareVirt |= kHardwareVirtVirtualApic;
    }
    // The TPR shadow is only of use behind virtual APIC access.
    if ((record->hardwareVirt & kHardwareVirtVirtualApic) != 0) {
        // The TPR shadow is a primary control, so the value tested is primary again and not the
        // secondary capability read above.
        const u32 bit = static_cast<u32>(kVmxProcbasedTprShadow >> kVmxAllowed1Shift);
        if (osFeatureAllowed(path, mayBe1(primary, bit), mustBe1(primary, bit), "TPR_shadow", "TPR Shadow"))
            record->hardwareVirt |= kHardwareVirtTprShadow;
    }
}

void handTpmToOs(const AcpiTpmResource* tpm, u8 osKey) {
    memSetRangeOwner(tpm->base, tpm->length, kMemTypeDevice, osKey);
}

// A resource with length 0 counts as absent, which keeps an empty range from being handed to
// handTpmToOs.
bool tpmPresent(const AcpiTpmResource* tpm) { return tpm != nullptr && tpm->length != 0; }

void decideTpm(const OsRecord* os, const char* path, OsModeRecord* record) {
    // Cleared ahead of the early return, so that removing the TPM key takes the feature away at
    // the next boot. The key defaults to 0: an OS gets a TPM only when configured.
    record->hardwareVirt = static_cast<u8>(record->hardwareVirt & ~kHardwareVirtTpm);
    if (readDword(path, "TPM", 0) == 0) return;
    const AcpiTpmResource* tpm12 = acpiGetTpm12Resource();
    const AcpiTpmResource* tpm20 = acpiGetTpm20Resource();
    // The two kinds are handled independently, and a machine that reports both gives both ranges
    // to the OS. They share one bit, so the record does not tell which kind was assigned.
    if (tpmPresent(tpm12)) {
        logPrintNoScreen("%s TPM assigned\n", path);
        record->hardwareVirt |= kHardwareVirtTpm;
        handTpmToOs(tpm12, os->bootCpu);
    }
    if (tpmPresent(tpm20)) {
        logPrintNoScreen("%s TPM2 assigned\n", path);
        record->hardwareVirt |= kHardwareVirtTpm;
        handTpmToOs(tpm20, os->bootCpu);
    }
    if (!tpmPresent(tpm12) && !tpmPresent(tpm20)) logPrint(3, "No TPM found\n");
}

void decideThrottle(const char* path, OsModeRecord* record) {
    // Reset first, so that every way out other than a supported level leaves throttling off. A
    // level above the maximum is refused and not cut down: 48 is taken, 49 gives 0 and a message.
    record->memoryThrottle = 0;
    const u32 level = readDword(path, "mem_access_throttle", 0);
    if (level > kMemThrottleMax) {
        logPrint(3, "Key \"%s\" set to an invalid value. Maximum is %u.\n", "mem_access_throttle", kMemThrottleMax);
        return;
    }
    if (level == 0) return;
    logPrintNoScreen("%s Memory Access Throttle level %u\n", path, level);
    // Called with two null pointers because only the yes or no answer is wanted here.
    if (cpuGetThrottleEvent(nullptr, nullptr)) {
        record->memoryThrottle = static_cast<u8>(level);
    } else {
        logPrint(3, "Memory Access Throttle not supported for this CPU\n");
    }
}

void decideButtons(const char* path, OsModeRecord* record) {
    // Works on a copy with the three button bits cleared and the other firmware bits kept. The
    // record is written once, at the end.
    u8 bits = static_cast<u8>(record->exitsFirmware & ~(kExitsFirmwarePowerButton | kExitsFirmwarePowerButtonClear |
                                                        kExitsFirmwareSleepButton));
    if (!regExists(path, "ACPI_power_button")) {
        bits |= kExitsFirmwarePowerButton;
    } else {
        // Mode 0 sets neither bit and mode 2 sets both; any other value, such as 1 or 3, allows
        // the status read alone. A missing key gives that same result but without a log line,
        // which is why its existence is tested first.
        const u32 mode = readDword(path, "ACPI_power_button", 1);
        if (mode == kStartAcpiButtonHidden) {
            logPrintNoScreen("%s ACPI Power Button status hidden\n", path);
        } else if (mode == kStartAcpiButtonReadClear) {
            logPrintNoScreen("%s ACPI Power Button status read and clear allowed\n", path);
            bits |= kExitsFirmwarePowerButton | kExitsFirmwarePowerButtonClear;
        } else {
            logPrintNoScreen("%s ACPI Power Button status read once allowed (default)\n", path);
            bits |= kExitsFirmwarePowerButton;
        }
    }
    if (readDword(path, "ACPI_sleep_button", 1) != 0) {
        bits |= kExitsFirmwareSleepButton;
    } else {
        logPrintNoScreen("%s ACPI Sleep Button status hidden\n", path);
    }
    record->exitsFirmware = bits;
}

// Whether to exit on HLT / MWAIT: the key, else the default it overrides.
bool decideExit(const char* path, const char* key, const char* what, bool fallback) {
    // The key wins over the default, and a line is logged only when it really changes something.
    // With a fallback of true, HLT_exit = 0 logs "Exit on HLT disabled", while HLT_exit = 1 logs
    // nothing.
    const bool on = readDword(path, key, fallback ? 1 : 0) != 0;
    if (on != fallback) logPrintNoScreen("%s Exit on %s %s\n", path, what, on ? "enabled" : "disabled");
    return on;
}

void decideVirtualizedFeatures(const OsRecord* os, const char* path, OsModeRecord* record) {
    decideThrottle(path, record);
    decideTpm(os, path, record);

    const bool resetOnInit = readDword(path, "system_reset_on_INIT", 0) != 0;
    setBit(&record->exitsFirmware, kExitsFirmwareResetOnInit, resetOnInit);
    if (resetOnInit) logPrintNoScreen("%s System reset on INIT configured\n", path);
    const bool s4 = readDword(path, "ACPI_S4", 0) != 0;
    setBit(&record->exitsFirmware, kExitsFirmwareAcpiS4, s4);
    if (s4) logPrintNoScreen("%s Support for ACPI Sleep State S4 configured\n", path);
    decideButtons(path, record);

    // The key is read only when the device is present. Without this clear, a bit from an earlier
    // boot would survive on a machine that no longer reports the device.
    record->exitsFirmware = static_cast<u8>(record->exitsFirmware & ~kExitsFirmwareSmbusDevice);
    if (acpiSmbusDevicePresent()) {
        const bool smbus = readDword(path, "ACPI_SMBUS_device", 0) != 0;
        setBit(&record->exitsFirmware, kExitsFirmwareSmbusDevice, smbus);
        if (smbus) logPrintNoScreen("%s Include ACPI SMBus device\n", path);
    }

    // Exits default to on when C1E is enabled, and power_save in /SYSTEM turns that default off.
    // The OS's own HLT_exit and MWAIT_exit keys still override either one.
    bool fallback = cpuIsC1eEnabled() != 0;
    if (readDword("/SYSTEM", "power_save", 0) != 0) {
        logPrintNoScreen("%s Power Save mode configured\n", path);
        fallback = false;
    }
    setBit(&record->exitsFirmware, kExitsFirmwareExitHlt, decideExit(path, "HLT_exit", "HLT", fallback));
    setBit(&record->exitsFirmware, kExitsFirmwareExitMwait, decideExit(path, "MWAIT_exit", "MWAIT", fallback));

    if ((record->cpuDevicePolicy & kCpuDevicePolicyVnet) == 0)
        logPrintNoScreen("%s disabled for OS with ID %u\n", "VNET", os->osNumber);
}

// ---- step 12: second-level paging --------------------------------------------

void fillIdentityDirectory(void* page) {
    // The pointer value is used as a 32-bit physical address, so the page must lie below 4 GB and
    // be mapped at its own address.
    const u32 directory = static_cast<u32>(reinterpret_cast<uintptr_t>(page));
    hwPhysFill(directory, 0, kIdentityPdeCount * 4);
    for (u32 i = 0; i < kIdentityPdeCount; ++i) {
        // The 1024 entries of 4 MB cover the full 4 GB. Entry 768 starts at 0xC0000000 and is the
        // first uncached one.
        const u64 address = static_cast<u64>(i) * kIdentityLargePage;
        const u8 cache = address < kIdentityUncachedFrom ? kMemCacheDefault : kMemCacheUncached;
        memPsePdeForGuest(address, static_cast<u32>(address), true, true, cache, directory);
    }
}

void activateVirtualMmu(OsRecord* os, OsModeRecord* record) {
    bool pages2M = true, pages1G = true;
    osSecondLevelPageSizes(&pages2M, &pages1G);
    if (hooks->slatBuild != nullptr && record->cpus != nullptr) {
        // Each CPU slot gets a table and a root of its own, so record->cpus must hold at least
        // cpuCount entries. The failing slot is recorded with the error.
        for (u32 i = 0; i < os->cpuCount; ++i) {
            u64 root = 0;
            if (hooks->slatBuild(os, i, pages2M, pages1G, &root) != 0) {
                errSet(kErrStartConfig, kLocSlat, os->osNumber, i);
                osStopCpu(os);
            }
            record->cpus[i].slatRoot = root;
        }
    }
    // Without the unrestricted guest feature, VT-x cannot run a guest with paging off. This
    // identity directory provides paging that maps each address to itself.
    if (record->lowPageE1000 != nullptr && (record->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0)
        fillIdentityDirectory(record->lowPageE1000);
    logPrintNoScreen(os->virtualized != 0 ? "%s/%u Activating Virtualized Mode\n" : "%s/%u Activating Virtual MMU\n",
                     "/OS", os->osNumber);
}

[[noreturn]] void notAvailable(OsRecord* os, const char* what) {
    logPrint(0, "%s/%u cannot be started: %s is not available in this build.\n", "/OS", os->osNumber, what);
    osHaltOnEntryFailure(os);
}

// A registered hook takes the place of hwEnterGuest32. If it returns, control goes back to
// osEnterNative, which stops the CPU.
void enterNatively(const GuestEntryFrame* frame) {
    if (hooks->enterNative != nullptr) {
        hooks->enterNative(frame);
        return;
    }
    hwEnterGuest32(frame);
}

}  // namespace

// Only the pointer is kept, so the table must stay valid for as long as guests can be started.
void osSetStartHooks(const OsStartHooks* table) { hooks = table != nullptr ? table : &kNoHooks; }

void osStartReset() {
    hooks = &kNoHooks;
    for (u64& reach : domainReach) reach = 0;
}

// The order matters: the paging mode and the VNET bit are in the record before osCheckVirtSupport
// sees it, and the Intel controls and the virtual MMU are decided from the record as that check
// leaves it.
void osStartCommon(OsRecord* os, OsModeRecord* record) {
    char path[kOsPathSize];
    sectionPath(path, os->osNumber);
    const u32 vendor = cpuGetVendor();
    const bool virtualized = os->virtualized != 0;

    const bool knownVendor = vendor == kCpuVendorIntel || vendor == kCpuVendorAmd || vendor == kCpuVendorCentaur;
    // Stands outside the virtualization block below, so a privileged OS gets its DMA domain too.
    if (knownVendor && (record->hardwareVirt & kHardwareVirtIommu) != 0) activateIommu(os, record);

    if (!virtualized && regExists(path, "boot_signaled_by_OS")) {
        logPrint(0, "%s Key \"%s\" must not be set for this type of OS.\n", path, "boot_signaled_by_OS");
        logPrint(0, "Please remove Key from Section [%s] of Configuration File.\n", path);
        errSet(kErrStartConfig, kLocBootSignalled, os->osNumber);
        osStopCpu(os);
    }

    // A privileged OS without the virtual MMU skips this whole block and goes on to the SMI count.
    if (virtualized || (record->hardwareVirt & kHardwareVirtVirtualMmu) != 0) {
        setPagingMode(record);
        if (os->graphics != 0) adjustVideoAccess(os, record);
        setBit(&record->cpuDevicePolicy, kCpuDevicePolicyVnet, readDword(path, "VNET", 1) != 0);
        // The check has recorded its error.
        if (osCheckVirtSupport(vendor, record) != 0) osStopCpu(os);
        // A privileged OS is only told that VNET = 0 is not supported for it; the start goes on.
        if (!virtualized) {
            if ((record->cpuDevicePolicy & kCpuDevicePolicyVnet) == 0)
                logPrint(3, "Key \"%s\" = %u not supported for privileged mode OS with ID %u.\n", "VNET", 0u,
                         os->osNumber);
        } else {
            if (vendor == kCpuVendorIntel) decideIntelControls(path, record);
            decideVirtualizedFeatures(os, path, record);
        }
        if (hooks->shmRestrictPartitions != nullptr) hooks->shmRestrictPartitions(os->bootCpu);
        if ((record->hardwareVirt & kHardwareVirtVirtualMmu) != 0) activateVirtualMmu(os, record);
    }

    // The SMI count of the calling CPU since the OS's last boot.
    if (readDword("/SYSTEM", "development_mode", 0) != 0)
        smiCountReport(os->osNumber, os->bootCount, &os->lastSmiCount);
}

void osEnterGuest(OsRecord* os) {
    OsModeRecord* record = os->modeRecord;
    // Tested before osIsWatched, so a virtualized OS never reaches the monitor. The run hook
    // receives the whole OS list and the boot CPU, and if it returns, the CPU is stopped.
    if (os->virtualized != 0) {
        if (hooks->coreRunVirtualizedOs == nullptr) notAvailable(os, "the virtual machine");
        hooks->coreRunVirtualizedOs(osGetList(), os->bootCpu);
        osStopCpu(os);
    }
    if (osIsWatched(os)) {
        if (hooks->vmMonitorStartOs == nullptr) notAvailable(os, "the VT-x / AMD-V monitor");
        hooks->vmMonitorStartOs(os, record);
        // The monitor comes back only on a CPU whose vendor has none yet.
        notAvailable(os, "the VT-x monitor");
    }
    osEnterNative(os);
}

// Sets only the entry address and the selectors. The general registers and ESP keep what the
// record holds, so a loader fills them in itself.
void osSetFlatEntry(OsModeRecord* record, u32 entry) {
    record->eip = entry;
    record->cs = kGuestFlatCode;
    record->ds = record->es = record->fs = record->gs = record->ss = kGuestFlatData;
}

GuestEntryFrame osGuestEntryFrame(const OsModeRecord* record) {
    // Selector 0 means that the record names none: cs = 0 becomes 0x08 and ss = 0 becomes 0x10,
    // while a ds of 0x18 is kept. A guest can therefore not be entered with a null selector.
    auto orFlat = [](u16 selector, u16 flat) { return selector != 0 ? selector : flat; };
    GuestEntryFrame frame{};
    frame.eip = record->eip;
    frame.cs = orFlat(record->cs, kGuestFlatCode);
    frame.ds = orFlat(record->ds, kGuestFlatData);
    frame.es = orFlat(record->es, kGuestFlatData);
    frame.fs = orFlat(record->fs, kGuestFlatData);
    frame.gs = orFlat(record->gs, kGuestFlatData);
    frame.ss = orFlat(record->ss, kGuestFlatData);
    frame.eax = record->eax;
    frame.ebx = record->ebx;
    frame.ecx = record->ecx;
    frame.edx = record->edx;
    frame.esi = record->esi;
    frame.edi = record->edi;
    frame.ebp = record->ebp;
    // Copied without a default, because 0 has a meaning of its own: the entry is then called on
    // the current stack.
    frame.esp = record->esp;
    return frame;
}

void osEnterNative(OsRecord* os) {
    if (os->modeRecord == nullptr) osStopCpu(os);
    const GuestEntryFrame frame = osGuestEntryFrame(os->modeRecord);
    // Long mode has to be left before the control registers are reset, as x86 does not allow
    // paging to be turned off from 64-bit code. The frame is built before both steps.
    if (cpuIsLongModeActive()) cpuLeaveLongMode();
    cpuResetControlRegisters();
    hwCli();
    enterNatively(&frame);
    // Only an entry that was called comes back here.
    osStopCpu(os);
}

extern "C" void osGuestReturned() {
    // A returning guest brings no OS pointer with it, so the OS is found again by the APIC ID of
    // the CPU this runs on. A CPU that belongs to no OS is stopped directly.
    OsRecord* os = osFindByCpu(cpuGetApicId());
    if (os != nullptr) osStopCpu(os);
    sysStopCpu();
}
