// What the kernel knows about the processor it runs on.
#include "kernel/cpu.h"

#include "kernel/hw.h"

namespace {

u32 tscKhz;

u32 apicIdBeforeApic() { return 0; }
u32 (*apicIdReader)() = apicIdBeforeApic;

CpuHaltHooks haltHooks;

}  // namespace

u32 cpuGetTscFrequency() { return tscKhz; }
void cpuSetTscFrequency(u32 kHz) { tscKhz = kHz; }

u32 cpuGetApicId() { return apicIdReader(); }
// Null restores the default reader, so cpuGetApicId can call the pointer without a test.
void cpuSetApicIdReader(u32 (*reader)()) { apicIdReader = reader != nullptr ? reader : apicIdBeforeApic; }

void cpuSetHaltHooks(const CpuHaltHooks* hooks) { haltHooks = hooks != nullptr ? *hooks : CpuHaltHooks{}; }

void cpuHaltForever() {
    hwCli();
    if (haltHooks.leaveVirtualization != nullptr) haltHooks.leaveVirtualization();
    if (haltHooks.markStopped != nullptr) haltHooks.markStopped(cpuGetApicId());
    // Parking comes after the stopped mark, and if the hook returns the CPU falls through to the
    // halt loop.
    if (haltHooks.park != nullptr) haltHooks.park(cpuGetApicId());
    // An NMI can end HLT even with interrupts off, so the CPU halts again each time.
    for (;;) {
        hwCli();
        hwHalt();
    }
}
