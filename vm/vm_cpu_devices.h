// The devices of one CPU of a VM: its guest CPU's local APIC, made with the
// CPU's VM state on that CPU and destroyed with it. The local APIC joins the
// VM's interrupt machine (the router, the other guest CPUs' IPIs, the I/O
// APICs' messages) and takes the guest's accesses to its APIC page; the
// boot CPU's start fires the machine's start event.
#pragma once

#include "kernel/types.h"
#include "vdev/vlapic.h"

class VmOs;
class VmCpuState;
class VdevMachine;
struct VmOsView;
struct VdevCpu;

class VmCpuDevices {
public:
    Vlapic lapic;
    u8 page[kVlapicPageSize] = {};
};

// The wait after a start-up IPI: at most this long for the started guest
// CPU's local APIC.
constexpr u32 kVmCpuStartWaitMs = 1000;

// The devices of the view's CPU, on that CPU; null when the VM has no
// interrupt machine (no device set) or the CPU is not one of the machine's,
// or when called on another CPU. Without memory: error 2 and the CPU stops.
VmCpuDevices* vmCpuDevicesCreate(VmOs* vm, VmOsView* view, VmCpuState* state);
void vmCpuDevicesDestroy(VmCpuDevices* devices);
// The local APIC of a CPU state; null when it has none.
Vlapic* vmCpuLapic(const VmCpuState* state);
// The machine's waitCpu entry: polls until the started guest CPU has its
// local APIC, at most kVmCpuStartWaitMs.
void vmWaitGuestCpu(VdevMachine* machine, VdevCpu* cpu);
