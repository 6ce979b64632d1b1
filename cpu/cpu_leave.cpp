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
    if ((cr4 & kCr4Vmxe) != 0) {
        hwVmxOff(longMode);
        hwWriteCr4(cr4 & ~kCr4Vmxe);
        hwWriteCr0(hwReadCr0() & ~kCr0Ne);
    } else if (cpuHasSvm() && (hwReadEfer() & kEferSvme) != 0) {
        hwStgi();
        hwWriteEfer(hwReadEfer() & ~(kEferNxe | kEferSvme));
    }
    // Legacy paging, where on, is identity paging and can simply be switched
    // off.
    const u32 cr0 = hwReadCr0();
    if ((cr0 & kCr0Pg) != 0 && !cpuIsLongModeActive()) hwWriteCr0(cr0 & ~kCr0Pg);
    cpuLoadDescriptorRecord(nullptr);
    intLoadIdt32();
    hwSetFlags(hwGetFlags() & ~(kFlagsNt | kFlagsIopl));
}
