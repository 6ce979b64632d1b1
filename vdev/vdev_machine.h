// What the interrupt devices of one virtualized OS know of its virtual
// machine: the OS's boot CPU, the guest CPUs with their host CPUs, APIC ids,
// logical ids and local APICs, the stop flag, the start event of the boot
// guest CPU and the router. The virtual machine fills it when it builds its
// devices and calls the hooks' owner back through the entries below.
#pragma once

#include "kernel/kit/delegate.h"
#include "kernel/types.h"

class Vlapic;
class VirqRouter;
class VdevMachine;

constexpr u32 kVdevMaxCpus = 64;

// One guest CPU: filled by the virtual machine as its CPUs are set up.
struct VdevCpu {
    u8 hostCpu = 0;
    u8 apicId = 0;
    u8 logicalId = 0;  // bits 24-31 of the guest's LDR
    u8 started = 0;    // set once a start-up IPI (or the OS's start) started it
    u8 startVector = 0;
    Vlapic* lapic = nullptr;  // none until the guest CPU exists
};

// Entries of the virtual machine, filled by it; an absent entry does nothing.
struct VdevMachineHooks {
    // Stops the OS through its stop path (a guest fault or a refused set-up).
    void (*stopOs)(VdevMachine* machine);
    // Queues the stop event on the emulated CPU of the calling host CPU.
    void (*queueStop)(VdevMachine* machine, u8 hostCpu);
    // Waits, at most 1000 ms, until the guest CPU of a started host CPU exists.
    void (*waitCpu)(VdevMachine* machine, VdevCpu* cpu);
};

using VdevStartEvent = DelegateListOf<VdevMachine*>;

class VdevMachine : public KitObject {
public:
    void* vm = nullptr;  // the owning virtual machine
    s32 osNumber = -1;   // the handler filter of the OS's CPUs
    u8 osBootCpu = 0;    // host CPU of the OS's boot guest CPU
    u8 bootMachine = 0;  // the internal boot machine: no IPIs, no router
    volatile u8 stopping = 0;
    VdevCpu cpus[kVdevMaxCpus];
    u32 cpuCount = 0;
    VirqRouter* router = nullptr;
    VdevMachineHooks hooks{};
    // Fired once on the boot CPU when the boot guest CPU starts.
    VdevStartEvent startEvent;
};

// The CPU entry of a host CPU or of a guest APIC id; null when none.
VdevCpu* vdevCpuOfHost(VdevMachine* machine, u8 hostCpu);
VdevCpu* vdevCpuOfApicId(VdevMachine* machine, u8 apicId);
// Appends a guest CPU; null when the table is full.
VdevCpu* vdevAddCpu(VdevMachine* machine, u8 hostCpu, u8 apicId);
void vdevStopOs(VdevMachine* machine);
