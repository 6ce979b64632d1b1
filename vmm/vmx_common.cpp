// VMCS field access and the host state shared by the Intel virtual CPUs.
#include "vmm/vmx_common.h"

#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "kernel/control_regs.h"
#include "kernel/hw.h"
#include "kernel/msr.h"
#include "vmm/vmx_access.h"

namespace {

constexpr u32 kMsrSysenterCs = 0x174;
constexpr u32 kMsrSysenterEsp = 0x175;
constexpr u32 kMsrSysenterEip = 0x176;
constexpr u32 kMsrVmxCr0Fixed1 = 0x487;
constexpr u32 kMsrVmxCr4Fixed1 = 0x489;

u32 high32(u64 value) { return static_cast<u32>(value >> 32); }
// Takes a control bit by its position in the 32-bit control word and looks it up in the high half:
// kVmxProcSecondary, bit 31, is tested at bit 63 of the MSR.
bool allowed(u64 caps, u32 bit) { return (high32(caps) & bit) != 0; }

// RDMSR faults on a register the CPU lacks. The checked read reports that instead, and the zero
// returned here makes allowed() refuse a bit asked of such a word.
u64 readMsrOrZero(u32 msr) {
    u64 value = 0;
    return hwRdmsrSafe(msr, &value) ? value : 0;
}

}  // namespace

void vmxReadCapabilities(VmxCapabilities* caps) {
    *caps = VmxCapabilities{};
    caps->basic = readMsrOrZero(kMsrVmxBasic);
    // The basic MSR is read first because it decides which four control MSRs follow; if it could
    // not be read, its zero picks the plain ones.
    const bool trueControls = (caps->basic & kVmxBasicTrueControls) != 0;
    caps->pin = readMsrOrZero(trueControls ? kMsrVmxTruePinbasedCtls : kMsrVmxPinbasedCtls);
    caps->proc = readMsrOrZero(trueControls ? kMsrVmxTrueProcbasedCtls : kMsrVmxProcbasedCtls);
    caps->exit = readMsrOrZero(trueControls ? kMsrVmxTrueExitCtls : kMsrVmxExitCtls);
    caps->entry = readMsrOrZero(trueControls ? kMsrVmxTrueEntryCtls : kMsrVmxEntryCtls);
    // Otherwise proc2 keeps the zero from the clearing above, so no secondary control looks
    // allowed.
    if (allowed(caps->proc, kVmxProcSecondary)) caps->proc2 = readMsrOrZero(kMsrVmxProcbasedCtls2);
    caps->cr0Fixed0 = readMsrOrZero(kMsrVmxCr0Fixed0);
    caps->cr0Fixed1 = readMsrOrZero(kMsrVmxCr0Fixed1);
    caps->cr4Fixed0 = readMsrOrZero(kMsrVmxCr4Fixed0);
    caps->cr4Fixed1 = readMsrOrZero(kMsrVmxCr4Fixed1);
}

// Takes a snapshot: the fields hold the values at the time of this call, so a later change of CR3,
// the IDT or the processor mode needs another call before an exit relies on them.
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
    // An exit takes the FS and GS bases from these fields, not from the descriptors the selectors
    // name.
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
