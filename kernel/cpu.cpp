// What the kernel knows about the processor it runs on.
#include "kernel/cpu.h"

#include "cpu/cpu_ident.h"
#include "cpu/cpu_start.h"
#include "cpu/descriptors.h"
#include "kernel/hw.h"
#include "kernel/msr.h"

namespace {

u32 tscKhz;

u32 apicIdBeforeApic() { return 0; }
u32 (*apicIdReader)() = apicIdBeforeApic;

}  // namespace

u32 cpuGetTscFrequency() { return tscKhz; }
void cpuSetTscFrequency(u32 kHz) { tscKhz = kHz; }

u32 cpuGetApicId() { return apicIdReader(); }
void cpuSetApicIdReader(u32 (*reader)()) { apicIdReader = reader != nullptr ? reader : apicIdBeforeApic; }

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

void cpuHaltForever() {
    hwCli();
    cpuLeaveVirtualization();
    cpuSetStartState(cpuGetApicId(), kCpuStateStopped);
    // A measured launch would park the CPU on its wake flag here; without
    // one it halts for good.
    for (;;) {
        hwCli();
        hwHalt();
    }
}
