// The devices of one CPU of a VM: its guest CPU's local APIC, made with the
// CPU's VM state on that CPU and destroyed with it. The local APIC joins the
// VM's interrupt machine (the router, the other guest CPUs' IPIs, the I/O
// APICs' messages) and takes the guest's accesses to its APIC page; the
// boot CPU's start fires the machine's start event.
#pragma once

#include "kernel/types.h"
#include "vdev/vlapic.h"

struct VcpuidApicState;
class VmOs;
struct EmuCpu;
class VmCpuState;
class VdevMachine;
struct VmOsView;
struct VdevCpu;

// The emulated CPU of the state hears of the local APIC's pending
// interrupts through this: it asks for delivery, and accepts the vector once
// the guest's IF is set.
struct VmEmuInterrupts {
    EmuCpu* cpu = nullptr;
    void pending(Vlapic* lapic);
};

class VmCpuDevices {
public:
    Vlapic lapic;
    u8 page[kVlapicPageSize] = {};
    VmEmuInterrupts emuInterrupts;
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
// The CPUID model's view of the guest CPU's local APIC (its ID as the
// VM's MADT and MP table name it, and its enable bit); out is left as it is
// for a CPU without devices.
void vmCpuGuestApic(EmuCpu* cpu, VcpuidApicState* out);
// The MSRs a VM CPU answers the same way whichever runs it, the virtual CPU
// on an MSR exit or its emulated CPU: the local APIC base (lapic, else
// apicPage, else the default frame), the memory-type capability and fixed
// ranges, the machine-check capability. False when the MSR is not one of
// them or the write is refused (a high half in the APIC base).
bool vmCpuMsr(Vlapic* lapic, u32 apicPage, u32 msr, bool write, u64* value);
// The machine's waitCpu entry: polls until the started guest CPU has its
// local APIC, at most kVmCpuStartWaitMs.
void vmWaitGuestCpu(VdevMachine* machine, VdevCpu* cpu);
