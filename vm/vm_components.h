// The device set of a VM: the component container, filled in one fixed
// order chosen by the OS's mode byte 203, /OS/n `virtual_8086_mode`,
// /SYSTEM `virtual_bios_enable`, the CPU vendor and the platform, and
// emptied last field first. Every component is made through the makers
// table, so a component whose class is not in this build keeps its slot
// and refuses a VM that needs it instead of running the VM half-built.
#pragma once

#include "kernel/kit/kit_object.h"
#include "kernel/kit/page_pool.h"
#include "kernel/kit/ref_holder.h"
#include "kernel/types.h"

class VmOs;
class VmBus;
class VdevMachine;
struct VpciOwner;
struct VpciCreateFacts;

// The location code of the VM's assembly: its components' allocations and
// the virtual BIOS's service port. It keeps the value the dumps show.
constexpr u32 kLocVmComponents = 0x0763A001;

// The component slots, in the container's field order (the page pool and
// the views come first, outside this table). Teardown runs this list
// backwards.
enum VmComponentKind : u32 {
    kVmcBus = 0,
    kVmcComGuard,
    kVmcCpuid,
    kVmcIrqRouter,
    kVmcTimerSvc,
    kVmcPit,
    kVmcSysCtrl,  // port 0x61
    kVmcRtc,
    kVmcPciBus,
    kVmcCfgPorts,
    kVmcPciBarGuard,
    kVmcKbc,
    kVmcSvcContext,
    kVmcMpTable,
    kVmcPirTable,
    kVmcSmbios,
    kVmcIoRangeGuard,
    kVmcAhciPairs,  // the list of AHCI index/data pairs
    kVmcBiosMemory,
    kVmcBios,
    kVmcV86Ports,
    kVmcFwtArea,
    kVmcHpet,
    kVmcMmioPage,
    kVmcFchPm,
    kVmcCount,
};

constexpr u32 kVmAhciControllers = 8;
constexpr u16 kVmPitBasePort = 0x40;
// The helper machine's service context has no owner.
constexpr u8 kVmSvcOwnerNone = 255;
constexpr const char* kVmBiosEnableKey = "virtual_bios_enable";

// Error 2 details of the failed allocations.
constexpr u32 kVmDetailContainer = 1;
constexpr u32 kVmDetailPool = 7;  // also the PIT and both service contexts
constexpr u32 kVmDetailAhci = 9;
constexpr u32 kVmDetailOther = 6;  // every other component and a missing CPUID model

struct VmComponents {
    PagePool* pagePool = nullptr;
    KitObject* slot[kVmcCount] = {};
    // The AHCI pairs in the order of their controllers; the slot of the list
    // above stays null.
    RefHolder* ahciPairs[kVmAhciControllers] = {};
    u32 ahciPairCount = 0;

    // What the devices know of the VM (its machine and PCI owner records),
    // made with the bus by its maker and destroyed after every component.
    KitObject* deviceLinks = nullptr;
};

// An AHCI controller's index/data pair and ABAR.
struct VmAhciIdp {
    u16 indexPort;
    u16 dataPort;
    u64 abar;
};

// The result of a maker: 0 with *out set, kVmMakeNoMemory (error 2 with the
// slot's detail, then the fatal stop), or any other value: the component
// refused its set-up, and the VM stops through its stop path.
constexpr u32 kVmMakeNoMemory = 2;
// What vmMakeComponent answers for a class this build does not have.
constexpr u32 kVmMakeMissing = 1;
using VmMakeFn = u32 (*)(VmOs* vm, VmComponents* parts, u32 extra, KitObject** out);

// How each component is made, and what the construction asks of the
// platform. A null maker is a class this build does not have: a VM that
// needs it is refused.
struct VmComponentMakers {
    VmMakeFn make[kVmcCount];
    // The AHCI pair of host controller index (extra); a null maker with a
    // reported pair refuses the VM as well.
    VmMakeFn makeAhciPair;
    // The component names of the refusal message.
    const char* name[kVmcCount];
    u32 (*cpuVendor)();
    bool (*smbusPresent)();
    // false when controller index has no index/data pair.
    bool (*ahciIdpPorts)(u32 index, VmAhciIdp* out);
    // Arms the OS's boot watchdog; false when none runs.
    bool (*watchdogStart)(u32 osNumber);
};

// The makers of this build; a test installs its own (null: this build's).
const VmComponentMakers* vmComponentMakersDefault();
void vmSetComponentMakers(const VmComponentMakers* makers);

// Builds the container of vm and every component in order. False when the
// VM is refused (a component it needs is missing or failed its set-up): the
// reason is logged and what was built stays for the teardown.
bool vmOsAssemble(VmOs* vm);
// Allocates a zeroed container into *slot (error 2 detail 1 and the stop
// when it cannot).
VmComponents* vmCreateContainer(VmComponents** slot, u32 location);
// Makes one component into its slot, destroying a previous occupant. 0, or
// the maker's refusal.
u32 vmMakeComponent(VmOs* vm, VmComponents* parts, VmComponentKind kind, u32 extra = 0);
// Every component, last field first; each slot null afterwards.
void vmDestroyComponents(VmComponents* parts);
// The VM's destruction of its device set: components, then the container,
// then the timer list and the start notification.
void vmOsDisassemble(VmOs* vm);

// The VM's periodic timer on its timer service, calling vmOsTimerFire
// (the VM's timerStart entry); nothing without a timer service.
void vmComponentsTimerStart(VmOs* vm, u64 firstNs, u64 periodNs);

// The container of a VM (null before the construction).
VmComponents* vmComponents(VmOs* vm);
// The interrupt machine the VM's devices are built over (its CPUs, their
// local APICs, the router); null before the bus is made.
VdevMachine* vmComponentsMachine(VmOs* vm);
// What the guest PCI functions reach their VM through, and the facts their
// creation was decided by; null before the bus is made.
VpciOwner* vmComponentsPciOwner(VmOs* vm);
const VpciCreateFacts* vmComponentsPciFacts(VmOs* vm);
