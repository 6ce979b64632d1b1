// The Intel virtual CPU's host switch to long mode: a guest that turns on
// paging with EFER.LME on a 32-bit host needs a 64-bit host, since the exit
// from an IA-32e guest lands in 64-bit code. VMX is left, the host goes to
// long mode, VMX is entered again with the long-mode access and the VMCS is
// set up anew from the CPU state; the host stays in long mode until the
// vCPU is torn down.
#include "cpu/descriptors.h"
#include "cpu/cpu_ident.h"
#include "emu/emu_cpu.h"
#include "kernel/control_regs.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/msr.h"
#include "kernel/stop.h"
#include "memory/paging.h"
#include "vm/vm_vmx.h"
#include "vmm/vmx_access.h"

namespace {

constexpr u32 kCr4PagingBits = kCr4Pse | kCr4Pae | (1u << 7) | kCr4Pcide;

u32 low32(u64 value) { return static_cast<u32>(value); }
u32 high32(u64 value) { return static_cast<u32>(value >> 32); }

}  // namespace

bool VmVmx::reenterVmx() {
    if (vmx_.ownsVmcs != 0 && !vmxSelectVmcsAccess(vmx_.vmcs)) sysStopCpu();
    const u32 revision = low32(vmx_.caps.basic & kVmxBasicRevisionMask);
    memset(vmx_.vmxonRegion, 0, 0x1000);
    memcpy(vmx_.vmxonRegion, &revision, 4);
    memcpy(vmcsRegion_, &revision, 4);
    const u64 vmxon = memVirtToPhys(vmx_.vmxonRegion);
    const u64 vmcs = memVirtToPhys(vmcsRegion_);
    if (!vmx_.vmcs->vmxOn(low32(vmxon), high32(vmxon))) return false;
    vmx_.on = 1;
    return vmx_.vmcs->clear(low32(vmcs), high32(vmcs)) && vmx_.vmcs->load(low32(vmcs), high32(vmcs));
}

bool VmVmx::switchHostToLong(u64 cr0) {
    if (hostLong_ != 0 || hostSwitching_ != 0 || vmx_.vmcs == nullptr || vmx_.vmxonRegion == nullptr ||
        vmcsRegion_ == nullptr)
        return false;
    const VmVmxHostSwitch core = vmVmxCoreHostSwitch(state_);
    const VmVmxHostSwitch* to = hostSwitch_ != nullptr ? hostSwitch_ : &core;
    EmuCpu* c = cpu();
    // After an exit the VMCS holds the guest; before the first entry the
    // CPU state does.
    if (launched_ != 0) storeGuestState(0);
    c->cr0 = cr0;
    const u32 flags = hwGetFlags();
    hwCli();
    const u64 vmcs = memVirtToPhys(vmcsRegion_);
    vmx_.vmcs->clear(low32(vmcs), high32(vmcs));
    vmx_.vmcs->vmxOff();
    vmx_.on = 0;
    const bool entered = to->toLong(to->context, &hostSaved_) && cpuIsLongModeActive();
    if (entered) {
        intLoadIdt64();
        hostLong_ = 1;
        // The CR4 restored at the end of a run keeps the long-mode paging.
        savedCr4_ = (savedCr4_ & ~kCr4PagingBits) | (hwReadCr4() & kCr4PagingBits);
    }
    const bool on = reenterVmx();
    hwSetFlags(flags);
    if (!on) return false;
    launched_ = 0;
    hostSwitching_ = 1;
    // Still 32-bit: the guest state goes back as it was and the caller
    // records the missing host.
    const bool ready = entered ? setUpVmcs() : (loadGuestState(), false);
    hostSwitching_ = 0;
    return ready;
}

void VmVmx::switchHostBack() {
    if (hostLong_ == 0) return;
    hostLong_ = 0;
    const VmVmxHostSwitch core = vmVmxCoreHostSwitch(state_);
    const VmVmxHostSwitch* to = hostSwitch_ != nullptr ? hostSwitch_ : &core;
    const u32 flags = hwGetFlags();
    hwCli();
    to->back(to->context, hostSaved_);
    if (!cpuIsLongModeActive()) intLoadIdt32();
    hwSetFlags(flags);
}
