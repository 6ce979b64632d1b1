// VMCS field access and the host state shared by the Intel virtual CPUs.
#include "vmm/vmx_common.h"

#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "kernel/control_regs.h"
#include "kernel/hw.h"
#include "kernel/msr.h"
#include "vmm/vm_monitor_vmx.h"
#include "vmm/vmx_access.h"

namespace {

constexpr u32 kMsrSysenterCs = 0x174;
constexpr u32 kMsrSysenterEsp = 0x175;
constexpr u32 kMsrSysenterEip = 0x176;

u32 low32(u64 value) { return static_cast<u32>(value); }
u32 high32(u64 value) { return static_cast<u32>(value >> 32); }

u64 readMsrOrZero(u32 msr) {
    u64 value = 0;
    return hwRdmsrSafe(msr, &value) ? value : 0;
}

}  // namespace

u64 vmxField(VmcsAccess* vmcs, u32 encoding) {
    return ((encoding >> 13) & 3) == 1 ? vmcs->read64(encoding) : vmcs->read(encoding);
}

void vmxSetField(VmcsAccess* vmcs, u32 encoding, u64 value) {
    if (((encoding >> 13) & 3) == 1) vmcs->write64(encoding, low32(value), high32(value));
    else vmcs->write(encoding, low32(value), high32(value));
}

void vmxWriteHostState(VmcsAccess* vmcs) {
    const bool longMode = cpuIsLongModeActive();
    vmxSetField(vmcs, kVmcsHostCr0, hwReadCr0());
    vmxSetField(vmcs, kVmcsHostCr3, hwReadCr3());
    vmxSetField(vmcs, kVmcsHostCr4, hwReadCr4());
    vmxSetField(vmcs, kVmcsHostCsSelector, longMode ? kSelCode64 : kSelCode32);
    static const u32 kDataSelectors[] = {kVmcsHostEsSelector, kVmcsHostSsSelector, kVmcsHostDsSelector,
                                         kVmcsHostFsSelector, kVmcsHostGsSelector};
    for (u32 selector : kDataSelectors) vmxSetField(vmcs, selector, kSelData);
    vmxSetField(vmcs, kVmcsHostTrSelector, kSelTss);
    vmxSetField(vmcs, kVmcsHostTrBase, reinterpret_cast<uintptr_t>(cpuGetTss()));
    vmxSetField(vmcs, kVmcsHostFsBase, 0);
    vmxSetField(vmcs, kVmcsHostGsBase, 0);
    vmxSetField(vmcs, kVmcsHostGdtrBase, intGetVectorRecords()->gdtPointer.base);
    vmxSetField(vmcs, kVmcsHostIdtrBase, longMode ? intGetIdt64Base()->base : intGetIdt32Base()->base);
    vmxSetField(vmcs, kVmcsHostPat, readMsrOrZero(kMsrPat));
    vmxSetField(vmcs, kVmcsHostEfer, hwReadEfer());
    vmxSetField(vmcs, kVmcsHostSysenterCs, readMsrOrZero(kMsrSysenterCs));
    vmxSetField(vmcs, kVmcsHostSysenterEsp, readMsrOrZero(kMsrSysenterEsp));
    vmxSetField(vmcs, kVmcsHostSysenterEip, readMsrOrZero(kMsrSysenterEip));
}
