// The way back from guest operation to the hypervisor's own 32-bit state.
#include "cpu/cpu_leave.h"

#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/hw.h"
#include "kernel/msr.h"

void cpuLeaveVirtualization() {
    // No CPU enters VMX or SVM operation yet, so there is no VMXOFF (with
    // CR4.VMXE and CR0.NE cleared after it) nor STGI (with EFER.SVME and NXE
    // cleared): both join here with the monitor that enters them. Nor does
    // any CPU run in long mode yet; legacy paging, where on, is identity
    // paging and can simply be switched off.
    const u32 cr0 = hwReadCr0();
    if ((cr0 & kCr0Pg) != 0 && !cpuIsLongModeActive()) hwWriteCr0(cr0 & ~kCr0Pg);
    cpuLoadDescriptorRecord(nullptr);
    intLoadIdt32();
    hwSetFlags(hwGetFlags() & ~(kFlagsNt | kFlagsIopl));
}
