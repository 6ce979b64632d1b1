#include "os/os_mode.h"

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "kernel/stop.h"
#include "os/os_records.h"
#include "os/os_setup.h"
#include "os/runtimes.h"
#include "platform/tboot.h"
#include "resources/iommu.h"

namespace {

constexpr u32 kLocRecordAlloc = 0x0504A001;
constexpr u32 kLocCpuArrayAlloc = 0x0504A002;
constexpr u32 kLocIommuKey = 0x0504A003;
constexpr u32 kLocNoEpt = 0x0504A004;
constexpr u32 kLocVmmuNoUnrestricted = 0x0504A005;
constexpr u32 kLocNoNpt = 0x0504A006;
constexpr u32 kLocVmmuTypeCpus = 0x0504A007;
constexpr u32 kLocRelocationNoSize = 0x0504A008;
constexpr u32 kLocRelocationNoVmmu = 0x0504A009;
constexpr u32 kLocVmmuType = 0x0504A00A;
constexpr u32 kLocAmdFamily = 0x0504A00B;
constexpr u32 kLocSvmDisabled = 0x0504A00C;
constexpr u32 kLocOtherVendor = 0x0504A00D;
constexpr u32 kLocNoVmx = 0x0504A00E;
constexpr u32 kLocVmxDisabled = 0x0504A00F;
constexpr u32 kLocNoSvm = 0x0504A010;
constexpr u32 kLocNeedsVmmu = 0x0504A011;

constexpr u32 kNameSize = 256;
constexpr u32 kBiosExecutionNoUnrestricted = 2;

// Guest types that may run with a virtual MMU at all, and those that may on
// AMD with more than one CPU.
constexpr u32 kVmmuTypes[] = {kOsTypeVxWorks, kOsTypeWinCe,          kOsTypeOs9,     kOsTypeQnx,
                              kOsTypeRtos32,  kOsTypeLinuxMultiboot, kOsTypeTKernel, kOsTypeVxWorksMultiboot};
constexpr u32 kAmdVmmuSmpTypes[] = {kOsTypeVxWorks, kOsTypeWinCe,          kOsTypeQnx,
                                    kOsTypeRtos32,  kOsTypeLinuxMultiboot, kOsTypeVxWorksMultiboot};
constexpr u32 kAmdFamilies[] = {0x10, 0x15, 0x16, 0x17};

// The IOMMU (a floor below) answers; host tests put other answers in its
// place.
constexpr OsModeHooks iommuAnswers() {
    OsModeHooks s{};
    s.iommuProtection = iommuProtectsOs;
    s.intRemapAvailable = iommuIsolatesOs;
    return s;
}
constexpr OsModeHooks kIommuAnswers = iommuAnswers();
OsModeHooks hooks = kIommuAnswers;
bool vtlbNoticeDone;

template <size_t N>
bool listed(const u32 (&list)[N], u32 value) {
    for (u32 v : list) {
        if (v == value) return true;
    }
    return false;
}

u32 readDword(const char* path, const char* key, u32 fallback) {
    u32 value = fallback;
    regReadDword(path, key, &value);
    return value;
}

[[noreturn]] void stop(u32 code, u32 location, u32 d1 = 0, u32 d2 = 0) {
    errSet(code, location, d1, d2);
    sysStopCpu();
}

void vtlbNotice() {
    if (vtlbNoticeDone) return;
    vtlbNoticeDone = true;
    if (regExists("/SYSTEM", "VTLB_mode")) {
        logPrint(3, "Configuration Key \"%s\" is not applicable in this version. Ignoring Key.\n", "VTLB_mode");
    }
}

void evalIommu(const OsRecord* os, const char* path, OsModeRecord* record) {
    record->hardwareVirt = static_cast<u8>(record->hardwareVirt & ~kHardwareVirtIommu);
    if (hooks.iommuProtection == nullptr || !hooks.iommuProtection(os)) return;
    u32 iommu = readDword("/SYSTEM", "IOMMU", 0);
    if (regExists(path, "IOMMU")) {
        logPrint(0, "Key '%s' is set in [%s].\nPlease use '%s' instead.\n", "IOMMU", path, "IOMMU_disable");
        stop(kErrOsKeyMisplaced, kLocIommuKey, os->osNumber);
    }
    u32 disable = readDword(path, "IOMMU_disable", 0);
    // A measured launch (TBOOT) makes the IOMMU mandatory for every OS.
    if (tbootPresent()) {
        logPrintNoScreen("Trusted boot: IOMMU forced\n");
        iommu = 1;
        disable = 0;
    }
    if (disable == 0 && iommu != 0) record->hardwareVirt |= kHardwareVirtIommu;
}

void eptMissing(const char* what, u32 osNumber) {
    logPrint(0, "\"%s\" cannot be activated because processor feature 'EPT'\nis not available.\n", what);
    stop(kErrOsModeConfig, kLocNoEpt, osNumber);
}

void evalIntel(const OsRecord* os, const char* path, bool vmmu, u32 cpuCount, OsModeRecord* record) {
    bool ept = cpuGetEptCapabilities(nullptr, nullptr);
    if (readDword("/SYSTEM", "EPT", 1) == 0) {
        logPrintNoScreen("Key \"%s\" ignored\n", "EPT");
        ept = false;
    }
    bool unrestricted = cpuHasUnrestrictedGuest() && record->biosExecutionMode != kBiosExecutionNoUnrestricted;
    if (vmmu) {
        if (!ept) eptMissing("virtual_MMU", os->osNumber);
        record->hardwareVirt |= kHardwareVirtVirtualMmu;
        if (cpuCount > 1 && !unrestricted) {
            logPrint(0,
                     "\"%s\" cannot be used with more than one CPU because processor feature\n"
                     "'Unrestricted Guest' is not available.\n",
                     "virtual_MMU");
            logPrint(0, "Please configure only one \"CPU\" in [%s/%u] in order to use %s.\n", "/OS", os->osNumber,
                     "virtual_MMU");
            stop(kErrOsModeConfig, kLocVmmuNoUnrestricted, os->osNumber, cpuCount);
        }
        if (unrestricted) record->hardwareVirt |= kHardwareVirtUnrestrictedGuest;
    } else if (os->virtualized != 0) {
        if (!ept) eptMissing("Virtualized Mode", os->osNumber);
        record->hardwareVirt |= kHardwareVirtVirtualMmu;
        if (unrestricted) record->hardwareVirt |= kHardwareVirtUnrestrictedGuest;
    }
    if (readDword(path, "nested_VT", 0) != 0) record->guestExtras |= kGuestExtrasNestedVt;
}

void evalAmd(const OsRecord* os, bool vmmu, bool needVt, u32 cpuCount, OsModeRecord* record) {
    if (!cpuHasNestedPaging()) {
        if (!needVt) return;
        logPrint(0, "Virtualization cannot be activated because NPT is not available.\n");
        stop(kErrOsModeConfig, kLocNoNpt, os->osNumber);
    }
    if (!needVt) return;
    if (vmmu && cpuCount > 1 && !listed(kAmdVmmuSmpTypes, os->typeCode)) {
        logPrint(0, "Using \"%s\" with more than one CPU for this OS type on this processor\nis not supported.\n",
                 "virtual_MMU");
        logPrint(0, "Please configure only one \"%s\" in [%s/%u] in order to use %s.\n", "CPU", "/OS", os->osNumber,
                 "virtual_MMU");
        stop(kErrOsModeConfig, kLocVmmuTypeCpus, os->osNumber, os->typeCode);
    }
    record->hardwareVirt |= kHardwareVirtVirtualMmu | kHardwareVirtUnrestrictedGuest;
}

void relocationRefused(const OsRecord* os, const char* second, u32 location) {
    const char* name = partitionOsName(os->osNumber);
    logPrint(0, "Error loading '%s':\n", name != nullptr ? name : "");
    logPrint(0, "Key \"%s\" must not be configured without \"%s.\"\n", "memory_relocation", second);
    logPrint(0, "Please check Configuration File.\n");
    stop(kErrOsModeConfig, location, os->osNumber);
}

bool evalRelocation(const OsRecord* os, const char* path, const OsModeRecord* record) {
    const bool vmmu = (record->hardwareVirt & kHardwareVirtVirtualMmu) != 0;
    const bool intRemap = (record->hardwareVirt & kHardwareVirtIommu) != 0 && hooks.intRemapAvailable != nullptr &&
                          hooks.intRemapAvailable(os);
    const bool byDefault = vmmu && intRemap && os->virtualized == 0 && os->memorySize != 0;
    if (!regExists(path, "memory_relocation")) return byDefault;
    if (readDword(path, "memory_relocation", 0) == 0) {
        if (byDefault) logPrint(5, "%s Memory relocation disabled by configuration.\n", path);
        return false;
    }
    if (os->virtualized != 0) {
        logPrint(3, "%s Key \"%s\" must not be set for this type of OS.\n", path, "memory_relocation");
        return false;
    }
    if (os->memorySize == 0) relocationRefused(os, "memory_size", kLocRelocationNoSize);
    if (!vmmu) relocationRefused(os, "virtual_MMU", kLocRelocationNoVmmu);
    if (!intRemap) {
        logPrint(3,
                 "%s Memory relocation forced by configuration even though IOMMU is not\n"
                 "  available for all assigned devices. BSP awareness is required.\n",
                 path);
    }
    return true;
}

}  // namespace

void osSetModeHooks(const OsModeHooks* newHooks) { hooks = newHooks != nullptr ? *newHooks : kIommuAnswers; }

u32 osEvalModeSettings(OsRecord* os) {
    const u32 cpuCount = os->cpuCount;
    auto* record = static_cast<OsModeRecord*>(calloc(1, sizeof(OsModeRecord)));
    if (record == nullptr) stop(kErrNotEnoughMemory, kLocRecordAlloc, static_cast<u32>(sizeof(OsModeRecord)));
    const u32 entries = cpuCount != 0 ? cpuCount : 1;
    auto* cpus = static_cast<OsModeCpu*>(calloc(entries, sizeof(OsModeCpu)));
    if (cpus == nullptr) stop(kErrNotEnoughMemory, kLocCpuArrayAlloc, entries * static_cast<u32>(sizeof(OsModeCpu)));
    record->cpus = cpus;

    vtlbNotice();

    auto* ids = static_cast<u8*>(malloc(entries));
    if (ids == nullptr) stop(kErrNotEnoughMemory, kLocCpuArrayAlloc, entries);
    u32 error = partitionListCpus(os->osNumber, cpuCount, ids);
    for (u32 i = 0; error == 0 && i < cpuCount; ++i) cpus[i].apicId = ids[i];
    free(ids);
    if (error != 0) {
        free(cpus);
        free(record);
        return error;
    }

    char path[kOsPathSize];
    snprintf(path, sizeof(path), "/OS/%u", os->osNumber);
    const bool vmmu = osVirtualMmuForType(os->typeCode, path);
    const bool needVt = os->virtualized != 0 || vmmu;
    const u32 vendor = cpuGetVendor();

    if (vendor == kCpuVendorIntel || vendor == kCpuVendorAmd || vendor == kCpuVendorCentaur) {
        evalIommu(os, path, record);
    }
    record->biosExecutionMode = readDword(path, "BIOS_execution_mode", 0);
    if (vendor == kCpuVendorIntel || vendor == kCpuVendorCentaur) {
        evalIntel(os, path, vmmu, cpuCount, record);
    } else if (vendor == kCpuVendorAmd) {
        evalAmd(os, vmmu, needVt, cpuCount, record);
    }

    if (evalRelocation(os, path, record)) {
        os->memoryRelocation = 1;
        os->placementClass = kOsPlacementRelocated;
    }

    os->modeRecord = record;
    return rtBootWatchdogInit(os);
}

bool osVirtualMmuForType(u32 typeCode, const char* path) {
    if (readDword(path, "virtual_MMU", 0) == 0) return false;
    if (listed(kVmmuTypes, typeCode)) return true;
    logPrint(0, "%s Key \"%s\" must not be set for this type of OS.\n", path, "virtual_MMU");
    logPrint(0, "Please remove Key from Section [%s] of Configuration File.\n", path);
    stop(kErrOsModeConfig, kLocVmmuType, typeCode);
}

u32 osCheckVirtSupport(u32 vendor, OsModeRecord* record) {
    if (vendor == kCpuVendorIntel || vendor == kCpuVendorCentaur) {
        record->guestKind = static_cast<u8>(record->guestKind & ~kGuestKindVmxUsable);
        if (!cpuHasVmx()) return errSet(kErrVirtNotSupported, kLocNoVmx);
        u64 control = 0;
        cpuReadMsrSafe(kMsrFeatureControl, &control);
        if ((control & kFeatureControlLock) == 0) {
            const u64 enabled = control | kFeatureControlLock | kFeatureControlVmxOutsideSmx;
            cpuWriteMsrSafe(kMsrFeatureControl, static_cast<u32>(enabled), static_cast<u32>(enabled >> 32));
            control = 0;
            cpuReadMsrSafe(kMsrFeatureControl, &control);
        }
        if ((control & kFeatureControlVmxOutsideSmx) != 0) {
            record->guestKind |= kGuestKindVmxUsable;
            return 0;
        }
        logPrint(0, "Virtualization is disabled by the firmware.\n");
        logPrint(0, "Please enter the firmware setup and enable VT-x / VMX.\n");
        return errSet(kErrVirtDisabledByFirmware, kLocVmxDisabled, static_cast<u32>(control));
    }
    if (vendor == kCpuVendorAmd) {
        if (!cpuHasSvm()) return errSet(kErrVirtNotSupported, kLocNoSvm);
        if (!listed(kAmdFamilies, cpuGetFamily())) {
            logPrint(0, "Virtualization for AMD processor (ID %02X_%02XH) not supported in this version.\n",
                     cpuGetFamily(), cpuGetModel());
            return errSet(kErrOsModeConfig, kLocAmdFamily, cpuGetFamily(), cpuGetModel());
        }
        u64 vmCr = 0;
        cpuReadMsrSafe(kMsrVmCr, &vmCr);
        if ((vmCr & kVmCrSvmDisable) != 0 && (vmCr & kVmCrLock) == 0) {
            // Unlocked: enable SVM and lock it so until the next reset.
            const u64 enabled = (vmCr & ~kVmCrSvmDisable) | kVmCrLock;
            cpuWriteMsrSafe(kMsrVmCr, static_cast<u32>(enabled), static_cast<u32>(enabled >> 32));
            vmCr = kVmCrSvmDisable;
            cpuReadMsrSafe(kMsrVmCr, &vmCr);
        }
        if ((vmCr & kVmCrSvmDisable) == 0) {
            record->hardwareVirt |= kHardwareVirtSvmUsable;
            record->guestKind |= kGuestKindLongAllowed;
            return 0;
        }
        logPrint(0, "Virtualization is disabled by the firmware.\n");
        logPrint(0, "Please enter the firmware setup and enable AMD-V / SVM.\n");
        return errSet(kErrOsModeConfig, kLocSvmDisabled, static_cast<u32>(vmCr));
    }
    logPrint(0, "Virtualization not supported on this CPU.\n");
    return errSet(kErrOsModeConfig, kLocOtherVendor, vendor);
}

u32 osRequireVirtualMmu(OsRecord* os) {
    OsModeRecord* record = os->modeRecord;
    if (record == nullptr) return errSet(kErrOsModeConfig, kLocNeedsVmmu, os->osNumber);
    if (os->imageRequiresVmmu != 0) record->guestExtras |= kGuestExtrasNeedsVirtualMmu;
    if (os->needsVirtualMmu != 0 && (record->hardwareVirt & kHardwareVirtVirtualMmu) == 0) {
        logPrint(0, "Operating system %d cannot run without \"%s\".\n", static_cast<int>(os->osNumber), "virtual_MMU");
        logPrint(0, "Please enable it in configuration file.\n");
        return errSet(kErrOsModeConfig, kLocNeedsVmmu, os->osNumber);
    }
    return 0;
}

bool osFeatureAllowed(const char* path, bool mayBe1, bool mustBe1, const char* key, const char* name) {
    if (!mayBe1) return false;
    if (mustBe1) return true;
    if (readDword("/SYSTEM", key, 1) != 0) return true;
    logPrintNoScreen("%s No use of %s because it is switched off in config file.\n", path, name);
    return false;
}

void osModeReset() {
    hooks = kIommuAnswers;
    vtlbNoticeDone = false;
}

void osSecondLevelPageSizes(bool* pages2M, bool* pages1G) {
    *pages2M = *pages1G = true;
    if (cpuGetVendor() == kCpuVendorAmd) return;
    *pages2M = *pages1G = false;
    cpuGetEptCapabilities(pages2M, pages1G);
}
