// The way back from guest operation to the hypervisor's own 32-bit state.
#include "cpu/cpu_leave.h"

#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/hw.h"
#include "kernel/msr.h"

void cpuLeaveVirtualization() {
    // A CPU leaving a guest may still be in VMX operation (CR4.VMXE) or have
    // SVM enabled with the global interrupt flag clear.
    const bool longMode = cpuIsLongModeActive();
    const u32 cr4 = hwReadCr4();
    const bool svm = (cr4 & kCr4Vmxe) == 0 && cpuHasSvm() && (hwReadEfer() & kEferSvme) != 0;
    if ((cr4 & kCr4Vmxe) != 0) {
        hwVmxOff(longMode);
        hwWriteCr4(cr4 & ~kCr4Vmxe);
        hwWriteCr0(hwReadCr0() & ~kCr0Ne);
    } else if (svm) {
        hwStgi();
    }
    // A host that runs a 64-bit guest is itself in long mode, where the
    // record's 32-bit TSS descriptor makes LTR fault: back to legacy mode
    // first (the host spaces map the hypervisor one to one). Paging cannot go
    // off while PCIDE is set.
    if (longMode) {
        hwWriteCr4(hwReadCr4() & ~kCr4Pcide);
        cpuLeaveLongMode();
    }
    // Legacy paging, where on, is identity paging and can simply be switched
    // off.
    const u32 cr0 = hwReadCr0();
    if ((cr0 & kCr0Pg) != 0 && !cpuIsLongModeActive()) hwWriteCr0(cr0 & ~kCr0Pg);
    // NXE only once paging is off: a table entry with its no-execute bit
    // would otherwise fault as reserved.
    if (svm) hwWriteEfer(hwReadEfer() & ~(kEferNxe | kEferSvme));
    cpuLoadDescriptorRecord(nullptr);
    intLoadIdt32();
    hwSetFlags(hwGetFlags() & ~(kFlagsNt | kFlagsIopl));
}
