// The makers of the components this build has. Each allocates its class,
// builds it over the VM's buses and machine, and answers kVmMakeNoMemory
// when the allocation fails. The classes this build does not have keep a
// null maker (their slot stays, and a VM that needs one is refused).
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/ioapic.h"
#include "kernel/klib/klib.h"
#include "memory/memmap.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/runtimes.h"
#include "platform/gpu_freq.h"
#include "platform/smi.h"
#include "resources/cache_segments.h"
#include "resources/pci_config.h"
#include "resources/pci_flr.h"
#include "storage/ahci_host.h"
#include "storage/drive_config.h"
#include "vdev/fwt_smbios.h"
#include "vdev/io_guards.h"
#include "vdev/legacy_ports.h"
#include "vdev/timer_svc.h"
#include "vdev/timer_svc_hw.h"
#include "vdev/vcpuid.h"
#include "vdev/vhpet.h"
#include "vdev/virq_router.h"
#include "vdev/vpit.h"
#include "vm/svc_context.h"
#include "vm/vm_components.h"
#include "vm/vm_fwt_makers.h"
#include "vm/vm_irq_makers.h"
#include "vm/vm_os.h"
#include "vm/vm_svc_makers.h"
#include "vm/vm_vbios_host.h"
#include "vmm/vm_bus.h"
#include "vpci/pci_cfg_ports.h"
#include "vpci/vahci_function.h"
#include "vpci/vpci_bus.h"
#include "vpci/vpci_create.h"
#include "vpci/vpci_owner.h"
#include "vdev/vdev_machine.h"

namespace {

// The VM's 500 ms timer on its timer service fires the VM's timer list.
struct VmTimerTick {
    // Filled in by makeBus; the timer start needs the links that makeBus creates, so fire finds it
    // set.
    VmOs* vm = nullptr;
    void fire(TimerSvcTimer*, u32) { vmOsTimerFire(vm); }
};

// The records the devices reach their VM through, and the VM's timer.
class DeviceLinks : public KitObject {
public:
    // Devices are given the addresses of these members, so the record must stay in place while
    // they live: vmDestroyComponents deletes it after the component slots.
    VdevMachine machine;
    VpciOwner pciOwner;
    VpciCreateFacts pciFacts;
    VmTimerTick tick;
    // The timer service is started with this event's address; vmComponentsTimerStart binds it to
    // tick before that.
    TimerSvcEvent timerEvent;
};

// Null until makeBus has run. The makers below use the result untested, which is why the bus has
// to be the first component made.
DeviceLinks* linksOf(VmComponents* parts) { return static_cast<DeviceLinks*>(parts->deviceLinks); }

template <typename T>
T* slotOf(VmComponents* parts, VmComponentKind kind) {
    // The cast is unchecked, so T must fit what the maker of that kind stored. An empty slot comes
    // back as null, which makeSysCtrl relies on for a missing PIT.
    return static_cast<T*>(parts->slot[kind]);
}

// Needs vm->bus, which makeBus sets; a maker that registers ports cannot run before it.
VmIoBus* ioOf(VmOs* vm) { return &vm->bus->io; }
// Ownership of devices and ports is keyed by the OS's boot CPU, not by its OS number. makeAhciPair
// compares this key with the owner in a PCI record.
u8 keyOf(VmOs* vm) { return vm->os->bootCpu; }
bool isHelper(VmOs* vm) { return (vm->os->modeRecord->guestKind & kGuestKindHelperMachine) != 0; }

// What the devices call back: the stop path, and the stop event of a CPU.
void machineStop(VdevMachine* machine) { vmOsObsStop(static_cast<VmOs*>(machine->vm)); }
// A reset asked for by the guest takes the alternative stop, as ownerStop does with reset set;
// machineStop takes the plain one.
void guestReset(void* vm) { vmOsObsStopAlt(static_cast<VmOs*>(vm)); }
void ownerStop(void* vm, bool reset) {
    if (reset) {
        vmOsObsStopAlt(static_cast<VmOs*>(vm));
        return;
    }
    vmOsObsStop(static_cast<VmOs*>(vm));
}

// What the guest functions of the Intel display device depend on; asked
// when the bus meets that device (the frequency limit is applied then).
void gpuFactsOf(const PciDevice* record, VpciCreateFacts* facts) {
    // The flag and type queries below take no record, so this one is identified before they are
    // asked.
    gpuIdentify(record);
    facts->gpuLimitFrequency = gpuLimitFrequency(record);
    facts->gpuFlrSupported = pciFlrSupported(record);
    facts->gpuFlags = gpuHasFlag1() ? kVpciGpuFlagNeedsRange : 0;
    facts->gpuGeneration = gpuGetType();
    facts->gpuStolenMemory = gpuFindStolenMemory(record);
    // Starts at 0 so that the stored setting is defined even when the call does not write one; the
    // call's own result is kept apart as the restriction.
    s32 setting = 0;
    facts->gpuCacheRestriction = catGetGpuSetting(&setting);
    facts->gpuCacheSetting = setting;
    facts->writeCpuCacheMasks = catWriteGpuRestriction;
}

// "/IDE" primary or secondary: the OS that owns the channel.
u8 ideChannelOwner(const char* key) {
    // Preset to the "no owner" key, so a missing registry value leaves the channel unowned. A
    // value that does not fit a byte is treated the same: 0x101 gives no owner, where a bare cast
    // would have handed the channel to key 1.
    u32 os = kVpciNoChannelKey;
    regReadDword("/IDE", key, &os);
    return os > 0xFF ? kVpciNoChannelKey : static_cast<u8>(os);
}

bool osUsesController(const PciDevice* record, u32 os) { return drvOsUsesController(record, os); }

// A pair whose ports another handler holds: the VM stops.
constexpr u32 kAhciPairRefused = 3;

// Serves twice: assembly asks it through the maker table whether a controller has a pair, and
// makeAhciPair asks again because it is passed the index alone. On false, abar keeps its old
// value.
bool ahciIdpPortsOf(u32 index, VmAhciIdp* idp) {
    u32 abar = 0;
    if (!ahciGetIdpPorts(index, &idp->indexPort, &idp->dataPort, &abar)) return false;
    idp->abar = abar;
    return true;
}

// The index/data pair of the index-th controller that has one: its data
// port reaches the registers only of a controller the OS owns alone.
u32 makeAhciPair(VmOs* vm, VmComponents*, u32 index, KitObject** out) {
    // The same index must name the same controller here and in the port lookup, since the PCI
    // record found through this state decides who may use the ports.
    const AhciFwState* s = ahciFwStateAt(index);
    VmAhciIdp ports{};
    if (s == nullptr || !ahciIdpPortsOf(index, &ports)) return kAhciPairRefused;
    const PciDevice* record = pciFindDevice(s->bus, s->device, s->function);
    // All four conditions must hold. A controller with the right owner but sharedController set to
    // 1 gives false, as does one without a PCI record; the pair is still built then, but with
    // owned false.
    const bool owned = record != nullptr && record->owner == keyOf(vm) && record->sharedController == 0 &&
                       (record->flags & kPciFlagHypervisorReserved) == 0;
    const u64 size = record != nullptr ? record->barSize[kVahciAbarBar] : 0;
    VahciIdp* pair = new VahciIdp;
    if (pair == nullptr) return kVmMakeNoMemory;
    // The pair is freed here because *out is not set yet, and the caller does not delete anything
    // on a refusal of an AHCI pair.
    if (!pair->init(ioOf(vm), ports.indexPort, ports.dataPort, ports.abar, size, owned)) {
        delete pair;
        return kAhciPairRefused;
    }
    *out = pair;
    return 0;
}

void fillPciFacts(VmOs* vm, VpciCreateFacts* facts) {
    // Evaluated once, while the bus is made: a registry change after that does not reach this VM's
    // PCI devices. The display facts are the exception, being left as a callback.
    facts->osKey = keyOf(vm);
    u32 diskAssignment = 0;  // missing: 0
    regReadDword("/SYSTEM", "disk_assignment", &diskAssignment);
    facts->diskAssignment = diskAssignment;
    facts->usesController = osUsesController;
    facts->osNumber = static_cast<u8>(vm->os->osNumber);
    facts->ideChannelOwner[0] = ideChannelOwner("primary");
    facts->ideChannelOwner[1] = ideChannelOwner("secondary");
    facts->i2cResetFix = vpciI2cResetFixEnabled(vm->os->osNumber);
    facts->hostIrqCount = ioApicGetInputCount();
    facts->gpuFacts = gpuFactsOf;
}

// The machine and PCI owner the devices are built over; made with the bus.
void fillMachine(VmOs* vm, DeviceLinks* links) {
    VdevMachine& machine = links->machine;
    machine.vm = vm;
    machine.osNumber = static_cast<s32>(vm->os->osNumber);
    machine.osBootCpu = vm->os->bootCpu;
    machine.bootMachine = isHelper(vm) ? 1 : 0;
    machine.hooks.stopOs = machineStop;
    // Pairs the host CPU of a view with the APIC id its guest sees. The views must be complete
    // before the bus is made, as a CPU added later would be missing from the machine record.
    for (u32 i = 0; i < vm->viewCount; ++i) vdevAddCpu(&machine, vm->views[i].hostCpu, vm->views[i].guestApicId);
    VpciOwner& owner = links->pciOwner;
    // Takes addresses inside the VM's bus, so vm->bus has to be set before fillMachine is called.
    owner.io = &vm->bus->io;
    owner.mmio = &vm->bus->mmio;
    owner.osKey = keyOf(vm);
    owner.stop = ownerStop;
    owner.stopContext = vm;
    fillPciFacts(vm, &links->pciFacts);
}

u32 makeBus(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    VmBus* bus = new VmBus;
    if (bus == nullptr) return kVmMakeNoMemory;
    *out = bus;
    // Made together with the bus because later makers take the machine and the PCI owner from it.
    DeviceLinks* links = new DeviceLinks;
    if (links == nullptr) return kVmMakeNoMemory;
    // Drops the links of an earlier call, if there were some, so that running this maker again
    // leaks nothing.
    delete parts->deviceLinks;
    parts->deviceLinks = links;
    // Takes the page pool, which vmOsAssemble has set up before it makes the first component.
    vmBusInit(bus, vm, vm->os, parts->pagePool, memGetMap(), keyOf(vm), isHelper(vm));
    // Must come before fillMachine, which reads the port and MMIO buses through this pointer.
    vm->bus = bus;
    links->tick.vm = vm;
    fillMachine(vm, links);
    return 0;
}

u32 makeComGuard(VmOs* vm, VmComponents*, u32, KitObject** out) {
    IoGuardCom* guard = new IoGuardCom;
    if (guard == nullptr) return kVmMakeNoMemory;
    *out = guard;
    ioGuardComInit(guard, ioOf(vm), keyOf(vm));
    return 0;
}

// The model is built from two records: what the host CPU reports and what the OS's mode record
// sets. The vendor passed as the extra argument has already been checked by assembleDevices.
u32 makeCpuid(VmOs* vm, VmComponents*, u32, KitObject** out) {
    VcpuidHost host{};
    VcpuidSettings settings{};
    vcpuidHostFromCpu(&host);
    vcpuidSettingsFromMode(vm->os->modeRecord, &settings);
    VcpuidModel* model = vcpuidCreate(host, settings);
    if (model == nullptr) return kVmMakeNoMemory;
    *out = model;
    return 0;
}

u32 makeTimerSvc(VmOs* vm, VmComponents*, u32, KitObject** out) {
    // The object is stored in *out before its init runs, so when the init is refused (status 1)
    // vmMakeComponent still has the pointer and deletes it.
    TimerSvcHw* svc = new TimerSvcHw;
    if (svc == nullptr) return kVmMakeNoMemory;
    *out = svc;
    // The service owns the boot CPU's timer hardware; a refused interrupt
    // routine refuses the VM.
    return timerSvcHwInit(svc, vm->os->bootCpu) == 0 ? 0 : 1;
}

// Reads the interrupt router and the timer service from their slots, so both must be made first.
// base arrives as the component's extra argument and is the first port of the device.
u32 makePit(VmOs* vm, VmComponents* parts, u32 base, KitObject** out) {
    Vpit* pit = new Vpit;
    if (pit == nullptr) return kVmMakeNoMemory;
    *out = pit;
    constexpr u32 kPitReloadUnmeasured = 0xFFFF;
    // A failed init is reported as out of memory, so it stops the CPU, whereas another nonzero
    // status would just refuse the VM.
    if (!vpitInit(pit, ioOf(vm), &linksOf(parts)->machine, slotOf<VirqRouter>(parts, kVmcIrqRouter),
                  slotOf<TimerSvc>(parts, kVmcTimerSvc), static_cast<u16>(base), kPitReloadUnmeasured))
        return kVmMakeNoMemory;
    return 0;
}

u32 makeSysCtrl(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    VportSysCtrl* port = new VportSysCtrl;
    if (port == nullptr) return kVmMakeNoMemory;
    *out = port;
    // Read from the slot, so the PIT has to be made before this port. In the other order nothing
    // would fail: the port would quietly be built with the empty channel.
    Vpit* pit = slotOf<Vpit>(parts, kVmcPit);
    // Off the boot CPU there is no PIT: the gate is left alone, output 0.
    const VdevPitChannel2 channel = pit != nullptr ? vpitChannel2(pit) : VdevPitChannel2{};
    vportSysCtrlInit(port, ioOf(vm), channel);
    return 0;
}

u32 makeRtc(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    Vrtc* rtc = new Vrtc;
    if (rtc == nullptr) return kVmMakeNoMemory;
    *out = rtc;
    // The interrupt router is already in its slot here, because assembleDevices makes it before
    // the RTC.
    vrtcInit(rtc, ioOf(vm), keyOf(vm), VdevIrqSink{nullptr, slotOf<VirqRouter>(parts, kVmcIrqRouter)});
    return 0;
}

u32 makePciBus(VmOs*, VmComponents* parts, u32, KitObject** out) {
    VpciBus* bus = new VpciBus;
    if (bus == nullptr) return kVmMakeNoMemory;
    *out = bus;
    // The bus creates its functions through vpciCreateFromFacts, with the facts that fillMachine
    // gathered. The init's status goes back unchanged: kVmMakeNoMemory stops the CPU, another
    // nonzero value refuses the VM.
    return vpciBusInit(bus, &linksOf(parts)->pciOwner, vpciCreateFromFacts, &linksOf(parts)->pciFacts, pciEcamBase(),
                       pciEcamLastBus());
}

u32 makeCfgPorts(VmOs*, VmComponents* parts, u32, KitObject** out) {
    PciCfgPorts* ports = new PciCfgPorts;
    if (ports == nullptr) return kVmMakeNoMemory;
    *out = ports;
    // Takes the place of the PCI bus on the helper machine, so it needs the PCI owner but not the
    // creation facts.
    pciCfgPortsInit(ports, &linksOf(parts)->pciOwner);
    return 0;
}

u32 makePciBarGuard(VmOs* vm, VmComponents*, u32, KitObject** out) {
    IoGuardPciBars* guard = new IoGuardPciBars;
    if (guard == nullptr) return kVmMakeNoMemory;
    *out = guard;
    // Unlike the COM and range guards, this one can fail, and its status decides whether the VM is
    // refused.
    return ioGuardPciBarsInit(guard, ioOf(vm), keyOf(vm));
}

u32 makeKbc(VmOs* vm, VmComponents*, u32, KitObject** out) {
    Vkbc* kbc = new Vkbc;
    if (kbc == nullptr) return kVmMakeNoMemory;
    *out = kbc;
    // The controller gets guestReset as its reset hook, so a reset raised through it ends the VM
    // by the alternative stop.
    vkbcInit(kbc, ioOf(vm), keyOf(vm), VdevGuestReset{guestReset, vm});
    return 0;
}

u32 makeIoRangeGuard(VmOs* vm, VmComponents*, u32, KitObject** out) {
    IoGuardRanges* guard = new IoGuardRanges;
    if (guard == nullptr) return kVmMakeNoMemory;
    *out = guard;
    ioGuardRangesInit(guard, ioOf(vm), keyOf(vm));
    return 0;
}

u32 makeHpet(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    Vhpet* hpet = new Vhpet;
    if (hpet == nullptr) return kVmMakeNoMemory;
    *out = hpet;
    // Without a host HPET the device stays unattached and the guest finds
    // no window.
    if (!vhpetInit(hpet, vhpetHostOf(keyOf(vm), vm->os->bootCpu))) return 0;
    // A host HPET that exists but cannot be attached refuses the VM, while a host without one is
    // accepted above with status 0.
    return vhpetAttach(hpet, &vm->bus->mmio, &linksOf(parts)->machine) ? 0 : 1;
}

// The host's SMBIOS copied once; a host without one gives empty copies.
u32 makeSmbios(VmOs*, VmComponents*, u32, KitObject** out) {
    FwtSmbios* smbios = new FwtSmbios;
    if (smbios == nullptr) return kVmMakeNoMemory;
    *out = smbios;
    // Whatever the init's failure, it is passed on as out of memory and therefore stops the CPU.
    return fwtSmbiosInit(smbios, smbiosFind()) == 0 ? 0 : kVmMakeNoMemory;
}

u32 makeFchPm(VmOs* vm, VmComponents*, u32, KitObject** out) {
    VportFchPm* port = new VportFchPm;
    if (port == nullptr) return kVmMakeNoMemory;
    *out = port;
    // assembleDevices makes this device only after the smbusPresent hook has answered yes, so the
    // base and device number read here belong to a controller that was found.
    vportFchPmInit(port, ioOf(vm), smbusGetIoBase(), smbusGetDevFn());
    return 0;
}

constexpr VmComponentMakers defaultMakers() {
    // Value-initialized, so a kind not assigned below has a null maker and vmMakeComponent refuses
    // a VM that needs it. The order of these lines has no effect; assembleDevices sets the order
    // of creation.
    VmComponentMakers m{};
    m.make[kVmcBus] = makeBus;
    m.make[kVmcComGuard] = makeComGuard;
    m.make[kVmcCpuid] = makeCpuid;
    m.make[kVmcIrqRouter] = vmMakeIrqRouter;
    m.make[kVmcTimerSvc] = makeTimerSvc;
    m.make[kVmcPit] = makePit;
    m.make[kVmcSysCtrl] = makeSysCtrl;
    m.make[kVmcRtc] = makeRtc;
    m.make[kVmcPciBus] = makePciBus;
    m.make[kVmcCfgPorts] = makeCfgPorts;
    m.make[kVmcPciBarGuard] = makePciBarGuard;
    m.make[kVmcKbc] = makeKbc;
    m.make[kVmcSvcContext] = vmMakeSvcContext;
    m.make[kVmcIoRangeGuard] = makeIoRangeGuard;
    m.make[kVmcHpet] = makeHpet;
    m.make[kVmcFchPm] = makeFchPm;
    m.make[kVmcMpTable] = vmMakeMpTable;
    m.make[kVmcPirTable] = vmMakePirTable;
    m.make[kVmcBiosMemory] = vmMakeBiosMemory;
    m.make[kVmcBios] = vmMakeBios;
    m.make[kVmcV86Ports] = vmMakeV86Ports;
    // Built apart, filled when their classes land.
    m.make[kVmcSmbios] = makeSmbios;
    m.make[kVmcFwtArea] = vmMakeFwtArea;
    m.make[kVmcMmioPage] = vmMakeMmioPage;
    // Kept outside the array because it runs once per controller index and its results go to
    // ahciPairs, not to a slot.
    m.makeAhciPair = makeAhciPair;
    // A name is printed when a VM is refused for a null maker; a kind without one is logged as "a
    // device of its machine".
    m.name[kVmcMpTable] = "the MP table";
    m.name[kVmcPirTable] = "the PCI IRQ routing table";
    m.name[kVmcSmbios] = "the SMBIOS copy";
    m.name[kVmcBiosMemory] = "the virtual BIOS memory";
    m.name[kVmcBios] = "the virtual BIOS";
    m.name[kVmcV86Ports] = "the virtual-8086 port forwarder";
    m.name[kVmcFwtArea] = "the firmware-table area";
    m.name[kVmcMmioPage] = "the firmware MMIO page";
    m.cpuVendor = cpuGetVendor;
    m.smbusPresent = []() { return smbusPresent() != 0; };
    m.ahciIdpPorts = ahciIdpPortsOf;
    // Its answer also matters: assembleDevices arms the VM's timer when it returns true.
    m.watchdogStart = rtBootWatchdogStart;
    return m;
}
const VmComponentMakers kDefaultMakers = defaultMakers();

}  // namespace

const VmComponentMakers* vmComponentMakersDefault() { return &kDefaultMakers; }

// Null both for a VM without components and for one whose bus is not made yet. The pointer is
// valid until the components are destroyed.
VdevMachine* vmComponentsMachine(VmOs* vm) {
    VmComponents* parts = vmComponents(vm);
    return parts != nullptr && parts->deviceLinks != nullptr ? &linksOf(parts)->machine : nullptr;
}

// Follows the same null rule and lifetime as vmComponentsMachine.
VpciOwner* vmComponentsPciOwner(VmOs* vm) {
    VmComponents* parts = vmComponents(vm);
    return parts != nullptr && parts->deviceLinks != nullptr ? &linksOf(parts)->pciOwner : nullptr;
}

// Read-only for callers, since the PCI bus was given the same record to create its functions from.
const VpciCreateFacts* vmComponentsPciFacts(VmOs* vm) {
    VmComponents* parts = vmComponents(vm);
    return parts != nullptr && parts->deviceLinks != nullptr ? &linksOf(parts)->pciFacts : nullptr;
}

void vmComponentsTimerStart(VmOs* vm, u64 firstNs, u64 periodNs) {
    VmComponents* parts = vmComponents(vm);
    DeviceLinks* links = parts != nullptr ? linksOf(parts) : nullptr;
    TimerSvc* svc = parts != nullptr ? slotOf<TimerSvc>(parts, kVmcTimerSvc) : nullptr;
    // Only the OS's boot CPU has the timer service.
    if (links == nullptr || svc == nullptr) return;
    // Bound before the service starts, so the first expiry finds its handler. If the binding fails
    // the timer is not started, and the caller is not told.
    if (dlgRegister(&links->timerEvent, &links->tick, &VmTimerTick::fire) == nullptr) return;
    timerSvcStart(svc, firstNs, periodNs, &links->timerEvent);
}
