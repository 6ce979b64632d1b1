/*
 * Makes a VM's interrupt router and ties the guest PCI functions to it. vmMakeIrqRouter creates
 * the router, gives the PCI owner the operations table with the VM as context, looks up the INTx
 * routing function and then takes over the host lines. The operations find the machine and router
 * again from the VM on each call, so they depend on how far the construction has come.
 * vmIrqRouteSci later uses the same router for the SCI.
 */
#include "vm/vm_irq_makers.h"

#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "os/os_records.h"
#include "resources/pci_devices.h"
#include "vdev/vdev_machine.h"
#include "vdev/virq_router.h"
#include "vdev/virq_takeover.h"
#include "vdev/vlapic.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vmm/vm_bus.h"
#include "vpci/vpci_bus.h"
#include "vpci/vpci_create.h"
#include "vpci/vpci_owner.h"

namespace {

// Stands for "no router function"; other keys hold bus, device and function in one byte each.
constexpr u32 kNoRouterKey = 0xFFFFFFFFu;

// The guest PCI functions' interrupt operations, with the VM as context: a
// function's INTx goes through the router; its MSI and MSI-X messages leave
// from the local APIC of the CPU that took the host interrupt, towards the
// guest CPU the message names; the bus's start step runs from the VM's
// start list.
VdevMachine* pciMachineOf(void* vm) { return vmComponentsMachine(static_cast<VmOs*>(vm)); }

void pciSetLine(void* vm, u32 cpu, u8 input, u8 vector, u8 gsi, bool track) {
    // Without a machine or router the line change is dropped.
    VdevMachine* machine = pciMachineOf(vm);
    if (machine != nullptr && machine->router != nullptr)
        virqSetLine(machine->router, static_cast<u8>(cpu), input, vector, gsi, track);
}

void pciDeliverMessage(void* vm, u32 cpu, u8 destination, bool logical, u8 mode, u32 data) {
    VdevMachine* machine = pciMachineOf(vm);
    // Looked up by host CPU: the message is dropped when that CPU has no virtual CPU with a local
    // APIC in the machine.
    VdevCpu* own = machine != nullptr ? vdevCpuOfHost(machine, static_cast<u8>(cpu)) : nullptr;
    if (own != nullptr && own->lapic != nullptr) vlapicDeliverMessage(own->lapic, destination, logical, mode, data);
}

u8 pciResolveDestination(void* vm, u32 cpu, bool logical, u8 destination) {
    VdevMachine* machine = pciMachineOf(vm);
    // Before the machine or the router exists, the OS's boot CPU is the answer, so a caller gets a
    // destination at each stage of construction.
    if (machine == nullptr) return static_cast<VmOs*>(vm)->os->bootCpu;
    if (machine->router == nullptr) return machine->osBootCpu;
    return virqResolveDestination(machine->router, static_cast<u8>(cpu), logical, destination);
}

s32 pciTargetCpu(void* vm, u32 cpu, bool logical, u8 destination) {
    return vlapicMessageTarget(pciMachineOf(vm), static_cast<u8>(cpu), logical, destination);
}

bool pciAtStart(void* vm, VpciBus* bus) {
    // vmOsNotifyStarted fires this list and then clears it, so one registration gives one run.
    // False means the delegate could not be registered.
    return dlgRegister(static_cast<VmOs*>(vm), bus, &VpciBus::onVmStart<VmOs>) != nullptr;
}

void pciDropStart(void* vm, VpciBus* bus) { static_cast<VmOs*>(vm)->unsubscribe(bus); }

constexpr VpciIrqOps pciIrqOps() {
    VpciIrqOps s{};
    s.setLine = pciSetLine;
    s.deliverMessage = pciDeliverMessage;
    s.resolveDestination = pciResolveDestination;
    s.targetCpu = pciTargetCpu;
    s.atStart = pciAtStart;
    s.dropStart = pciDropStart;
    return s;
}
// Static, so the PCI owner can keep its address for as long as it lives.
const VpciIrqOps kPciIrqOps = pciIrqOps();

// The table pointer is the one intxTableOf stored, and must point to a VpciIrqRouterFunction.
u32 inputToPin(const void* table, u32 input) {
    return vpciIntxInputToPin(static_cast<const VpciIrqRouterFunction*>(table), input);
}
u32 routePin(const void* table, u8 ioapicInput, u8 legacyIrq) {
    return vpciRouteIntxPin(static_cast<const VpciIrqRouterFunction*>(table), ioapicInput, legacyIrq);
}

// The bus's PCI interrupt router function, when the facts name one and the
// function there was made as one.
VirqIntxTable intxTableOf(VpciBus* bus, const VpciCreateFacts* facts) {
    if (bus == nullptr || facts == nullptr || facts->routerKey == kNoRouterKey) return {};
    // Key 0x00011F00 splits into bus 1, device 0x1F and function 0, which makes 0xF8 as the device
    // and function byte of the lookup below.
    const u32 key = facts->routerKey;
    const u8 busNumber = static_cast<u8>(key >> 16);
    const u8 device = static_cast<u8>(key >> 8);
    const u8 function = static_cast<u8>(key);
    const PciDevice* record = pciFindDevice(busNumber, device, function);
    // The cast at the end is unchecked, so the kind is decided first from the facts and the host's
    // device record; another kind gets an empty table.
    if (record == nullptr || vpciDecideFunction(*facts, *record).kind != VpciKind::IrqRouter) return {};
    VpciFunction* fn = vpciFindFunction(bus, busNumber, static_cast<u8>(device << 3 | function));
    if (fn == nullptr) return {};
    return {static_cast<const VpciIrqRouterFunction*>(fn), inputToPin, routePin};
}

}  // namespace

u32 vmMakeIrqRouter(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    VdevMachine* machine = vmComponentsMachine(vm);
    if (machine == nullptr) return kVirqTakeoverRefused;
    // Stored in *out before the host lines are taken over, so the caller holds the router even
    // when that step reports a failure.
    VirqRouter* router = new VirqRouter;
    if (router == nullptr) return kVmMakeNoMemory;
    *out = router;
    virqRouterInit(router, machine, &vm->bus->io);
    // The guest PCI bus was built just before; its functions reach the
    // router from now on.
    VpciOwner* owner = vmComponentsPciOwner(vm);
    if (owner != nullptr) {
        // The operations cast their context back to VmOs, so the table and the context must be set
        // as a pair.
        owner->irq = &kPciIrqOps;
        owner->irqContext = vm;
    }
    // Filled in before the host lines are taken over, so the router has its routing table by then.
    router->intx = intxTableOf(static_cast<VpciBus*>(parts->slot[kVmcPciBus]), vmComponentsPciFacts(vm));
    const u32 status = virqTakeOverHostLines(router, &vm->bus->mmio);
    // The out-of-memory status is translated to the maker's own code; the others pass through
    // unchanged.
    return status == kVirqTakeoverNoMemory ? kVmMakeNoMemory : status;
}

const VpciIrqOps* vmGuestPciOps() { return &kPciIrqOps; }

void vmIrqRouteSci(void* context) {
    VdevMachine* machine = vmComponentsMachine(static_cast<VmOs*>(context));
    if (machine == nullptr || machine->router == nullptr) return;
    const u8 irq = acpiGetSciIrq();
    bool activeLow = false;
    bool level = false;
    // Without an SCI, or without a MADT override for it, the routing stays as it is. Otherwise the
    // override supplies the polarity and trigger mode passed on.
    if (irq == kAcpiNoSci || !acpiMadtFindOverride(irq, &activeLow, &level)) return;
    virqRouteSci(machine->router, static_cast<u8>(cpuGetApicId()), irq, activeLow, level);
}
