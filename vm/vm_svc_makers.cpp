/*
 * Makes a VM's service context and, for a VM with a guest PCI bus, hangs the emulated functions on
 * that bus. Construction only wires things up: call table, end-of-interrupt bridges and a delegate
 * on the VM's start notification. Ports and interrupt lines are handed out later, when that
 * notification runs. The destructor undoes the wiring, so the context must go while the VM, router
 * and functions still exist.
 */
#include "vm/vm_svc_makers.h"

#include "config/registry.h"
#include "cpu/ioapic.h"
#include "firmware/acpi_madt.h"
#include "kernel/cpu.h"
#include "kernel/klib/klib.h"
#include "os/os_memory.h"
#include "os/os_records.h"
#include "vdev/virq_router.h"
#include "vm/core_context.h"
#include "vm/svc_context.h"
#include "vm/svc_dispatch.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"
#include "vpci/vpci_emu_slot.h"

namespace {

// Fits the longest path: "/OS/" takes 4 characters, a 32-bit number up to 10, and the terminator
// 1, which makes 15.
constexpr u32 kPathSize = 16;

// The router tells emulated functions of every end of interrupt, so that a
// line still pending is raised again.
class EoiBridge : public VirqEoiListener {
public:
    // Null marks a bridge that is not registered with the router.
    VpciEmuFunction* fn = nullptr;
    void onEoi(u32 line) override { fn->onEoi(line, cpuGetApicId()); }
};

// The context with what the service-call and network functions need of it;
// it is destroyed before the bus that holds the functions, and takes its
// start delegate, its EOI bridges and the dispatcher entry with it.
class VmSvcParts : public SvcContext {
public:
    ~VmSvcParts() override {
        if (vm != nullptr) vm->unsubscribe(this);
        for (EoiBridge& bridge : bridges)
            if (router != nullptr && bridge.fn != nullptr) router->eoiListeners.remove(&bridge);
        // The call table holds a pointer to this context, so it is emptied before the function can
        // call into freed memory.
        if (slot.svc != nullptr) slot.svc->svc = VpciSvcCalls{};
    }
    void start(VmOs* started);

    VmOs* vm = nullptr;
    VirqRouter* router = nullptr;
    VpciEmuSlot slot;
    EoiBridge bridges[2];
};

void dispatch(void* context, u64 address) { svcDispatch(static_cast<SvcContext*>(context), address); }

// On this CPU's next pass through the runner the mailboxes are served.
void doorbell(void*) { coreNoteMailbox(); }

u64 execute(void* context, u8* bytes, u32 size) {
    SvcBlock block{bytes, size, size};
    // A call that is not executed returns 0, without reading the block's result field.
    if (!svcExecute(static_cast<SvcContext*>(context), &block)) return 0;
    u64 result = 0;
    memcpy(&result, bytes + offsetof(SvcRequestHead, result), sizeof result);
    return result;
}

void VmSvcParts::start(VmOs* started) {
    if (slot.svc != nullptr) {
        // Length and alignment are the same value, so the port base is a multiple of the BAR's
        // size. The BAR is assigned before the function starts.
        vpciSvcAssignBar(slot.svc, vioFindFreePortRange(started, kVpciSvcBarPorts, kVpciSvcBarPorts));
        vpciEmuFunctionStart(slot.svc, slot.svc->legacyIrq());
    }
    if (slot.vnet != nullptr) {
        vpciEmuFunctionStart(slot.vnet, slot.vnet->legacyIrq());
        vnetPciFunctionStart(slot.vnet);
    }
}

bool vnetKeyOf(const VmOs* vm) {
    char path[kPathSize];
    snprintf(path, sizeof path, "/OS/%u", vm->os->osNumber);
    // Preset to 1, so a read that stores nothing leaves the network function enabled.
    u32 value = 1;
    regReadDword(path, "VNET", &value);
    return value != 0;
}

void fillVnetFacts(VmOs* vm, VnetPciFacts* facts) {
    facts->osNumber = static_cast<u8>(vm->os->osNumber);
    facts->bootApic = vm->os->bootCpu;
    memset(facts->cpus, 0xFF, sizeof facts->cpus);
    facts->cpuCount = 0;
    // Views beyond the array's capacity are dropped, and unused entries keep the 0xFF fill.
    for (u32 i = 0; i < vm->viewCount && i < sizeof facts->cpus; ++i)
        facts->cpus[facts->cpuCount++] = vm->views[i].hostCpu;
    osGuestMemory(vm->os, &facts->memory);
}

u32 buildSlot(VmOs* vm, VmComponents* parts, VmSvcParts* context) {
    VpciBus* bus = static_cast<VpciBus*>(parts->slot[kVmcPciBus]);
    if (bus == nullptr) return 0;
    VpciEmuSlotFacts facts;
    facts.sci = acpiGetSciIrq();
    facts.hostInputs = ioApicGetInputCount();
    facts.svc = VpciSvcCalls{dispatch, execute, context, doorbell};
    facts.osNumber = static_cast<u8>(vm->os->osNumber);
    facts.bootApic = vm->os->bootCpu;
    // Declared outside the branch because facts points to it until the slot has been added.
    VnetPciFacts vnet;
    if (vnetKeyOf(vm)) {
        fillVnetFacts(vm, &vnet);
        facts.vnet = &vnet;
    }
    const u32 err = vpciAddEmulatedSlot(bus, facts, &context->slot);
    // Only error 2 ends construction here; after another result, the pointers in the slot decide
    // what gets wired.
    if (err == 2) return kVmMakeNoMemory;
    context->router = static_cast<VirqRouter*>(parts->slot[kVmcIrqRouter]);
    VpciEmuFunction* functions[2] = {context->slot.svc, context->slot.vnet};
    for (u32 i = 0; i < 2; ++i) {
        if (functions[i] == nullptr || context->router == nullptr) continue;
        context->bridges[i].fn = functions[i];
        // A failed registration is not fatal: clearing fn keeps the destructor from removing a
        // listener that was never added.
        if (!virqAddEoiListener(context->router, &context->bridges[i])) context->bridges[i].fn = nullptr;
    }
    // Without the service-call function no start delegate is registered, and vm stays null so that
    // the destructor skips the unsubscribe.
    if (context->slot.svc == nullptr) return 0;
    context->vm = vm;
    return dlgRegister(vm, context, &VmSvcParts::start) != nullptr ? 0 : kVmMakeNoMemory;
}

}  // namespace

u32 vmMakeSvcContext(VmOs* vm, VmComponents* parts, u32 callerKey, KitObject** out) {
    VmSvcParts* context = new VmSvcParts;
    if (context == nullptr) return kVmMakeNoMemory;
    *out = context;
    svcContextInit(context, vm, static_cast<u8>(callerKey));
    // The helper machine reaches the real configuration ports: no guest bus.
    if (callerKey == kVmSvcOwnerNone) return 0;
    // The context is already in *out, so the caller holds it even when this step reports an error.
    return buildSlot(vm, parts, context);
}
