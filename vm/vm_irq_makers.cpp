#include "vm/vm_irq_makers.h"

#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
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

namespace {

constexpr u32 kNoRouterKey = 0xFFFFFFFFu;

// A guest PCI function's INTx goes through the router; its MSI and MSI-X
// messages leave from the local APIC of the CPU that took the host interrupt.
void pciSetLine(void* context, u32 cpu, u8 guestInput, u8 hostVector, u8 ioapicInput, bool trackEoi) {
    VirqRouter* router = static_cast<VdevMachine*>(context)->router;
    if (router != nullptr) virqSetLine(router, static_cast<u8>(cpu), guestInput, hostVector, ioapicInput, trackEoi);
}

void pciDeliverMessage(void* context, u32 cpu, u8 destination, bool logical, u8 deliveryMode, u32 data) {
    VdevCpu* own = vdevCpuOfHost(static_cast<VdevMachine*>(context), static_cast<u8>(cpu));
    if (own == nullptr || own->lapic == nullptr) return;
    vlapicDeliverMessage(own->lapic, destination, logical, deliveryMode, data);
}

const VpciIrqOps kPciIrqOps = {pciSetLine, pciDeliverMessage};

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
    const u32 key = facts->routerKey;
    const u8 busNumber = static_cast<u8>(key >> 16);
    const u8 device = static_cast<u8>(key >> 8);
    const u8 function = static_cast<u8>(key);
    const PciDevice* record = pciFindDevice(busNumber, device, function);
    if (record == nullptr || vpciDecideFunction(*facts, *record).kind != VpciKind::IrqRouter) return {};
    VpciFunction* fn = vpciFindFunction(bus, busNumber, static_cast<u8>(device << 3 | function));
    if (fn == nullptr) return {};
    return {static_cast<const VpciIrqRouterFunction*>(fn), inputToPin, routePin};
}

}  // namespace

u32 vmMakeIrqRouter(VmOs* vm, VmComponents* parts, u32, KitObject** out) {
    VdevMachine* machine = vmComponentsMachine(vm);
    if (machine == nullptr) return kVirqTakeoverRefused;
    VirqRouter* router = new VirqRouter;
    if (router == nullptr) return kVmMakeNoMemory;
    *out = router;
    virqRouterInit(router, machine, &vm->bus->io);
    // The guest PCI bus was built just before; its functions reach the
    // router from now on.
    VpciOwner* owner = vmComponentsPciOwner(vm);
    if (owner != nullptr) {
        owner->irq = &kPciIrqOps;
        owner->irqContext = machine;
    }
    router->intx = intxTableOf(static_cast<VpciBus*>(parts->slot[kVmcPciBus]), vmComponentsPciFacts(vm));
    const u32 status = virqTakeOverHostLines(router, &vm->bus->mmio);
    return status == kVirqTakeoverNoMemory ? kVmMakeNoMemory : status;
}

void vmIrqRouteSci(void* context) {
    VdevMachine* machine = vmComponentsMachine(static_cast<VmOs*>(context));
    if (machine == nullptr || machine->router == nullptr) return;
    const u8 irq = acpiGetSciIrq();
    bool activeLow = false;
    bool level = false;
    if (irq == kAcpiNoSci || !acpiMadtFindOverride(irq, &activeLow, &level)) return;
    virqRouteSci(machine->router, static_cast<u8>(cpuGetApicId()), irq, activeLow, level);
}
