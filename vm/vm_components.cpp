/*
 * Builds the device set of a VM and takes it down again. vmOsAssemble creates the container and
 * the page pool, then makes the devices one by one through a table of maker functions, the default
 * one unless another was set. The order matters, because later makers read the bus and earlier
 * devices from the VM and its slots. Failures split in two: lack of memory records an error and
 * stops the CPU, while a missing or refused device makes assembly return false. Teardown runs
 * through the slots backwards and frees what they share last.
 */
#include "vm/vm_components.h"

#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/stop.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "vm/vm_os.h"

namespace {

// One table for all VMs, held by pointer and not copied, so it must stay valid as long as VMs are
// assembled from it.
const VmComponentMakers* gMakers = nullptr;

const VmComponentMakers& makers() { return gMakers != nullptr ? *gMakers : *vmComponentMakersDefault(); }

u32 detailOf(VmComponentKind kind) {
    switch (kind) {
    case kVmcPit:
    case kVmcSvcContext: return kVmDetailPool;
    default: return kVmDetailOther;
    }
}

// Does not return, so code after a call may rely on the allocation. The error is recorded first
// because nothing runs after the stop.
[[noreturn]] void noMemory(u32 detail, u32 d2 = 0, u32 d3 = 0) {
    errSet(kErrVmNoMemory, kLocVmComponents, detail, d2, d3);
    sysStopCpu();
}

// A VM is never run with a device it needs left out.
bool refuse(VmOs* vm, const char* what) {
    logPrint(0, "%s/%u cannot be started: %s is not available in this build.\n", "/OS", vm->os->osNumber, what);
    return false;
}

// Takes the pointer by reference and clears it, so destroying the same slot twice does no harm.
void destroy(KitObject*& object) {
    if (object == nullptr) return;
    delete object;
    object = nullptr;
}

u32 readBiosEnable() {
    // A missing registry value leaves 1, so the virtual BIOS is on unless it is set to 0.
    u32 value = 1;
    regReadDword("/SYSTEM", kVmBiosEnableKey, &value);
    return value;
}

// The device set proper, after the pool and the views; false as soon as a
// needed component is missing or refused.
bool assembleDevices(VmOs* vm, VmComponents* parts) {
    const u8 kind = vm->os->modeRecord->guestKind;
    const bool bios = (kind & kGuestKindBiosGuest) != 0;
    const bool helper = (kind & kGuestKindHelperMachine) != 0;
    const bool efi = (kind & kGuestKindEfiGuest) != 0;
    const bool mmioPage = efi && (kind & kGuestKindEfiLongVmmu) != 0;
    // Asks which CPU is running this assembly: the timer service, PIT and RTC are made only when
    // it is the OS's boot CPU.
    const bool onBootCpu = static_cast<u8>(cpuGetApicId()) == vm->os->bootCpu;
    // False here means refused or missing, since running out of memory does not return.
    auto make = [&](VmComponentKind k, u32 extra = 0) { return vmMakeComponent(vm, parts, k, extra) == 0; };

    // The bus's maker points the VM at it: every later device registers there.
    if (!make(kVmcBus)) return false;
    if (!make(kVmcComGuard)) return false;
    const u32 vendor = makers().cpuVendor != nullptr ? makers().cpuVendor() : kCpuVendorOther;
    // An unknown vendor stops the CPU instead of refusing the VM; a table without a vendor hook
    // counts as unknown.
    if (vendor != kCpuVendorIntel && vendor != kCpuVendorAmd && vendor != kCpuVendorCentaur) noMemory(kVmDetailOther);
    if (!make(kVmcCpuid, vendor)) return false;
    if (parts->slot[kVmcCpuid] == nullptr) noMemory(kVmDetailOther);
    if (!make(kVmcPciBarGuard)) return false;
    if (!make(helper ? kVmcCfgPorts : kVmcPciBus)) return false;
    if (bios && !make(kVmcPirTable)) return false;
    if (helper) {
        if (!make(kVmcSvcContext, kVmSvcOwnerNone)) return false;
    } else {
        if (!make(kVmcIrqRouter)) return false;
        // The timer service comes before the PIT, whose maker reads it from its slot; the && chain
        // keeps that order and ends at the first failure.
        if (onBootCpu && !(make(kVmcTimerSvc) && make(kVmcPit, kVmPitBasePort) && make(kVmcRtc))) return false;
        if (!(make(kVmcSysCtrl) && make(kVmcKbc) && make(kVmcSvcContext, vm->os->bootCpu))) return false;
    }
    if (bios) {
        if (!make(kVmcMpTable)) return false;
        if (readBiosEnable() != 0 && !(make(kVmcBiosMemory) && make(kVmcBios))) return false;
    }
    if (helper && !make(kVmcV86Ports)) return false;
    if (efi && !make(kVmcFwtArea)) return false;
    if (mmioPage && !make(kVmcMmioPage)) return false;
    if (!make(kVmcHpet)) return false;
    if (makers().smbusPresent != nullptr && makers().smbusPresent() && !make(kVmcFchPm)) return false;
    if (!(make(kVmcSmbios) && make(kVmcIoRangeGuard))) return false;
    for (u32 i = 0; i < kVmAhciControllers; ++i) {
        VmAhciIdp idp{};
        // Controllers without a pair are skipped and ahciPairs stays dense: pairs at controllers 0
        // and 2 land in entries 0 and 1.
        if (makers().ahciIdpPorts == nullptr || !makers().ahciIdpPorts(i, &idp)) continue;
        if (makers().makeAhciPair == nullptr) return refuse(vm, "the AHCI index/data pair");
        KitObject* pair = nullptr;
        const u32 status = makers().makeAhciPair(vm, parts, i, &pair);
        if (status == kVmMakeNoMemory) noMemory(kVmDetailAhci);
        // Nothing is deleted on this path, so a maker that refuses must have freed its pair
        // itself.
        if (status != 0) return false;
        // From here the holder owns the pair, and vmDestroyComponents lets go of it with
        // refRelease.
        RefHolder* holder = refHolderCreate(pair);
        if (holder == nullptr) {
            delete pair;
            noMemory(kVmDetailAhci);
        }
        parts->ahciPairs[parts->ahciPairCount++] = holder;
    }
    // The helper machine has no watchdog; for the others the 500 ms timer
    // starts with the VM when the OS's watchdog runs.
    if (helper || makers().watchdogStart == nullptr || !makers().watchdogStart(vm->os->osNumber)) return true;
    if (!vmOsArmWatchdogTimer(vm)) noMemory(kVmDetailOther);
    return true;
}

}  // namespace

void vmSetComponentMakers(const VmComponentMakers* table) { gMakers = table; }

VmComponents* vmComponents(VmOs* vm) { return static_cast<VmComponents*>(vm->components); }

VmComponents* vmCreateContainer(VmComponents** slot, u32 location) {
    VmComponents* parts = new VmComponents;
    if (parts == nullptr) {
        errSet(kErrVmNoMemory, location, kVmDetailContainer);
        sysStopCpu();
    }
    *slot = parts;
    return parts;
}

// Returns 0 with the new object in its slot, kVmMakeMissing for a null maker, or the maker's own
// status.
u32 vmMakeComponent(VmOs* vm, VmComponents* parts, VmComponentKind kind, u32 extra) {
    const VmMakeFn maker = makers().make[kind];
    if (maker == nullptr) {
        const char* name = makers().name[kind];
        refuse(vm, name != nullptr ? name : "a device of its machine");
        return kVmMakeMissing;
    }
    KitObject* object = nullptr;
    const u32 status = maker(vm, parts, extra, &object);
    if (status == kVmMakeNoMemory) noMemory(detailOf(kind));
    if (status != 0) {
        delete object;
        return status;
    }
    // The old object goes only once its successor is complete, so a failed make leaves the slot as
    // it was.
    destroy(parts->slot[kind]);
    parts->slot[kind] = object;
    return 0;
}

bool vmOsAssemble(VmOs* vm) {
    const OsModeRecord* mode = vm->os->modeRecord;
    VmComponents* parts = nullptr;
    vmCreateContainer(&parts, kLocVmComponents);
    vm->components = parts;
    // Without a work area there is nothing to build the pool on; its address and size are recorded
    // as the error details.
    if (mode->vmWorkArea == 0 || mode->vmWorkAreaSize == 0) noMemory(mode->vmWorkArea, mode->vmWorkAreaSize);
    parts->pagePool = new PagePool;
    if (parts->pagePool == nullptr) noMemory(kVmDetailPool);
    pagePoolInit(parts->pagePool, reinterpret_cast<void*>(static_cast<uintptr_t>(mode->vmWorkArea)),
                 mode->vmWorkAreaSize);
    // On false the devices made so far stay attached to the VM, where vmOsDisassemble can free
    // them.
    return assembleDevices(vm, parts);
}

void vmDestroyComponents(VmComponents* parts) {
    // Runs by falling kind number; the test comes before the decrement, so the unsigned index ends
    // at 0 without wrapping into the loop.
    for (u32 i = kVmcCount; i-- > 0;) {
        if (i == kVmcAhciPairs) {
            for (u32 p = parts->ahciPairCount; p-- > 0;) {
                refRelease(parts->ahciPairs[p]);
                parts->ahciPairs[p] = nullptr;
            }
            parts->ahciPairCount = 0;
            continue;
        }
        destroy(parts->slot[i]);
    }
    // After the devices, which hold addresses inside it; the page pool follows last.
    destroy(parts->deviceLinks);
    if (parts->pagePool != nullptr) {
        pagePoolDestroy(parts->pagePool);
        delete parts->pagePool;
        parts->pagePool = nullptr;
    }
}

// Also works on a VM without components, or with a partly built set, since empty slots are
// skipped.
void vmOsDisassemble(VmOs* vm) {
    VmComponents* parts = vmComponents(vm);
    if (parts != nullptr) {
        vmDestroyComponents(parts);
        delete parts;
    }
    vm->components = nullptr;
    // The bus was deleted with its slot, so the VM's pointer to it must go as well.
    vm->bus = nullptr;
    vm->timerList.clear();
    vm->clear();
}
