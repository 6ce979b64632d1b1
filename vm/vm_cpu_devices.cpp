#include "vm/vm_cpu_devices.h"

#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/stop.h"
#include "vdev/timer_svc.h"
#include "vdev/vcpuid.h"
#include "vdev/vdev_machine.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"

namespace {

constexpr u32 kErrLocation = 0x7162;

// The VM's start notification starts the devices' machine: the router and
// the I/O APICs then find the boot guest CPU's local APIC.
struct MachineStart {
    void start(VmOs* vm) {
        VdevMachine* machine = vmComponentsMachine(vm);
        if (machine != nullptr) machine->startEvent.fire(machine);
    }
};
MachineStart gMachineStart;

void answerCpuid(void* model, EmuCpu* cpu) { static_cast<VcpuidModel*>(model)->execute(cpu); }

template <typename T>
T* slotOf(VmComponents* parts, VmComponentKind kind) {
    return parts != nullptr ? static_cast<T*>(parts->slot[kind]) : nullptr;
}

}  // namespace

VmCpuDevices* vmCpuDevicesCreate(VmOs* vm, VmOsView* view, VmCpuState* state) {
    VdevMachine* machine = vmComponentsMachine(vm);
    if (machine == nullptr || view->hostCpu != cpuGetApicId()) return nullptr;
    VdevCpu* cpu = vdevCpuOfHost(machine, view->hostCpu);
    if (cpu == nullptr || cpu->lapic != nullptr) return nullptr;
    VmCpuDevices* devices = new VmCpuDevices;
    // As for the CPU state itself: without memory for it the CPU stops.
    if (devices == nullptr) {
        errSet(kErrVmNoMemory, kErrLocation, 1);
        sysStopCpu();
    }
    VmComponents* parts = vmComponents(vm);
    VcpuidModel* model = slotOf<VcpuidModel>(parts, kVmcCpuid);
    const bool apicFeature = model == nullptr || (model->leaf1Edx() & kCpuid1EdxApic) != 0;
    // The guest CPU's CPUID answers come from the VM's model.
    if (model != nullptr) {
        state->emu.cpuid = answerCpuid;
        state->emu.cpuidContext = model;
    }
    const bool boot = view->hostCpu == machine->osBootCpu;
    // Only the boot guest CPU's timer runs on the timer service.
    TimerSvc* timers = boot ? slotOf<TimerSvc>(parts, kVmcTimerSvc) : nullptr;
    vlapicInit(&devices->lapic, machine, cpu, devices->page, timers, nullptr, apicGetTimerFrequency(),
               cpuGetTscFrequency(), apicFeature);
    // The page is the CPU's own: every guest CPU reaches its own local APIC
    // there, through the decoder of its virtual CPU.
    if (state->bus != nullptr) vmmioSetRegion(state, devices->lapic.apicBase & kVlapicBaseFrame);
    if (boot) {
        // The other guest CPUs' local APICs come from here: so does the wait
        // for them after a start-up IPI.
        machine->hooks.waitCpu = vmWaitGuestCpu;
        cpu->started = 1;
        dlgRegister(vm, &gMachineStart, &MachineStart::start);
    } else if (cpu->started != 0) {
        view->startVector = cpu->startVector;
    }
    return devices;
}

void vmCpuDevicesDestroy(VmCpuDevices* devices) { delete devices; }

Vlapic* vmCpuLapic(const VmCpuState* state) {
    return state != nullptr && state->devices != nullptr ? &state->devices->lapic : nullptr;
}

void vmWaitGuestCpu(VdevMachine*, VdevCpu* cpu) {
    Vlapic* const volatile* lapic = &cpu->lapic;
    for (u32 waited = 0; *lapic == nullptr && waited < kVmCpuStartWaitMs; ++waited) delay1Ms();
}
