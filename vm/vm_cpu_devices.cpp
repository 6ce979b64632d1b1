#include "vm/vm_cpu_devices.h"

#include "cpu/apic.h"
#include "kernel/cpu.h"
#include "kernel/delay.h"
#include "kernel/error.h"
#include "kernel/msr.h"
#include "kernel/stop.h"
#include "vdev/timer_svc.h"
#include "vdev/vcpuid.h"
#include "vdev/vdev_machine.h"
#include "vm/vm_components.h"
#include "vm/vm_os.h"

namespace {

constexpr u32 kLocCpuDevices = 0x0762B001;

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

constexpr u32 kMsrMtrrCap = 0xFE;
constexpr u32 kMsrMcgCap = 0x179;
constexpr u32 kDefaultApicBase = 0xFEE00000u;

// The emulated CPU's RDMSR and WRMSR: what the model does not answer falls
// to the emulator's own (the TSC through the CPU's offset).
bool answerMsr(void* context, EmuCpu*, u32 msr, bool write, u64* value) {
    VmCpuState* state = static_cast<VmCpuState*>(context);
    return vmCpuMsr(vmCpuLapic(state), state->apicPage, msr, write, value);
}

u32 acceptInterrupt(void* context, EmuCpu*) {
    Vlapic* lapic = static_cast<Vlapic*>(context);
    if (vlapicHasInterrupt(lapic) == 0) return 0;
    return vlapicAcceptInterrupt(lapic);
}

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
        errSet(kErrVmNoMemory, kLocCpuDevices, 1);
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
    // The emulated CPU (real-mode slices, the BIOS's code) sees the same
    // MSRs as the virtual CPU and takes the local APIC's interrupts.
    state->emu.msrAccess = answerMsr;
    state->emu.msrContext = state;
    state->emu.acceptInterrupt = acceptInterrupt;
    state->emu.acceptContext = &devices->lapic;
    devices->emuInterrupts.cpu = &state->emu;
    const bool boot = view->hostCpu == machine->osBootCpu;
    // Only the boot guest CPU's timer runs on the timer service.
    TimerSvc* timers = boot ? slotOf<TimerSvc>(parts, kVmcTimerSvc) : nullptr;
    vlapicInit(&devices->lapic, machine, cpu, devices->page, timers, nullptr, apicGetTimerFrequency(),
               cpuGetTscFrequency(), apicFeature);
    // The page is the CPU's own: every guest CPU reaches its own local APIC
    // there, through the decoder of its virtual CPU.
    if (state->bus != nullptr) vmmioSetRegion(state, devices->lapic.apicBase & kVlapicBaseFrame);
    if (dlgRegister(&devices->lapic.interruptPending, &devices->emuInterrupts, &VmEmuInterrupts::pending) == nullptr) {
        errSet(kErrVmNoMemory, kLocCpuDevices, 2);
        sysStopCpu();
    }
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

void VmEmuInterrupts::pending(Vlapic*) {
    cpu->intPending = 1;
    emuQueueEvent(cpu, kEmuEvDeliverPending);
}

void vmCpuDevicesDestroy(VmCpuDevices* devices) {
    if (devices != nullptr) devices->lapic.interruptPending.unsubscribe(&devices->emuInterrupts);
    delete devices;
}

bool vmCpuMsr(Vlapic* lapic, u32 apicPage, u32 msr, bool write, u64* value) {
    if (msr == kMsrApicBase) {
        if (write) {
            // The frame moves the CPU's virtual local APIC; the BSP flag stays its own.
            if ((*value >> 32) != 0) return false;
            if (lapic != nullptr) vlapicSetBase(lapic, static_cast<u32>(*value));
            return true;
        }
        *value = lapic != nullptr ? lapic->apicBase : apicPage != 0 ? apicPage : kDefaultApicBase;
        return true;
    }
    if (write) return false;
    switch (msr) {
    case kMsrMtrrCap: *value = 0x508; return true;
    case kMsrMcgCap: *value = 0; return true;
    case 0x200: *value = 6; return true;
    case 0x201: *value = 0x800; return true;
    case 0x202: *value = 0xFEE00005; return true;
    case 0x203: *value = 0x0000FFFFFFFFF800ull; return true;
    case 0x204: *value = 0xFEC00005; return true;
    case 0x205: *value = 0x0000FFFFFFF00800ull; return true;
    default: return false;
    }
}

Vlapic* vmCpuLapic(const VmCpuState* state) {
    return state != nullptr && state->devices != nullptr ? &state->devices->lapic : nullptr;
}

void vmCpuGuestApic(EmuCpu* cpu, VcpuidApicState* out) {
    // A CPU whose devices were made has its state as the MSR context.
    if (cpu == nullptr || cpu->msrAccess != answerMsr) return;
    const Vlapic* lapic = vmCpuLapic(static_cast<const VmCpuState*>(cpu->msrContext));
    if (lapic == nullptr) return;
    out->apicId = lapic->apicId;
    out->enabled = (lapic->apicBase & kVlapicBaseEnable) != 0;
}

void vmWaitGuestCpu(VdevMachine*, VdevCpu* cpu) {
    Vlapic* const volatile* lapic = &cpu->lapic;
    for (u32 waited = 0; *lapic == nullptr && waited < kVmCpuStartWaitMs; ++waited) delay1Ms();
}
