// What the kernel knows about the processor it runs on.
#include "kernel/cpu.h"

#include "kernel/descriptors.h"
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
    // No CPU enters VMX or SVM operation or long mode in this build: back to
    // the hypervisor's own descriptor tables and flags.
    cpuLoadDescriptorRecord(nullptr);
    intLoadIdt32();
    hwSetFlags(hwGetFlags() & ~(kFlagsNt | kFlagsIopl));
}

void cpuHaltForever() {
    for (;;) {
        hwCli();
        hwHalt();
    }
}
