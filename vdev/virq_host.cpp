/*
 * Binds the host operations of the guest interrupt code to the kernel's interrupt, I/O APIC, CPU
 * start and timer routines. Thin adapters give each routine the signature of its table entry,
 * kernelOps collects them, and callers reach them through virqHost().
 */
#include "vdev/virq_host.h"

#include "cpu/apic.h"
#include "cpu/cpu_start_region.h"
#include "cpu/interrupts.h"
#include "cpu/ioapic.h"
#include "kernel/hw.h"

namespace {

void kernelOpenLine(u8 vector, u8 cpu, u8 dest) { irqControllerCall(vector, cpu, dest); }
bool kernelCloseLine(u8 vector, u8 cpu) { return irqControllerCall2(vector, cpu) != 0; }
bool kernelLineAsserts(u8 vector, u8 cpu) { return irqControllerCall3(vector, cpu) != 0; }
void kernelRetargetLine(u8 vector, u8 cpu, u8 dest) { irqControllerCall4(vector, cpu, dest); }
bool kernelPinIsLevel(u32 gsi) { return ioApicIsPinLevel(gsi); }
void kernelSetPinTrigger(u32 gsi, u8 cpu, u8 osBootCpu, bool level) { ioApicSetPinTrigger(gsi, cpu, osBootCpu, level); }
void kernelSendIpi(u8 hostCpu, u8 vector) { apicSendIpi(hostCpu, vector); }
u32 kernelStartCpu(u8 hostCpu) { return cpuStartAp(hostCpu, 1); }
void kernelTimerDivide(u32 nibble) { apicWriteTimerDivide(nibble); }
// The timer vector is looked up on each call, so callers choose only mode and mask.
void kernelTimerLvt(u32 mode, bool masked) { apicSetTimerLvt(mode, masked, irqGetTimerVector()); }
void kernelTimerCount(u32 count) { apicSetTimerCount(count); }
u64 kernelReadTsc() { return hwRdtsc(); }
void kernelTimerCounts(u32* initial, u32* current) {
    *initial = apicGetTimerInitialCount();
    *current = apicGetTimerCurrentCount();
}

// Entries are set by name, so reordering the struct is harmless, but a new entry stays null until
// it is assigned here.
constexpr VirqHostOps kernelOps() {
    VirqHostOps s{};
    s.openLine = kernelOpenLine;
    s.closeLine = kernelCloseLine;
    s.lineAsserts = kernelLineAsserts;
    s.retargetLine = kernelRetargetLine;
    s.pinIsLevel = kernelPinIsLevel;
    s.setPinTrigger = kernelSetPinTrigger;
    s.sendIpi = kernelSendIpi;
    s.startCpu = kernelStartCpu;
    s.timerDivide = kernelTimerDivide;
    s.timerLvt = kernelTimerLvt;
    s.timerCount = kernelTimerCount;
    s.readTsc = kernelReadTsc;
    s.timerCounts = kernelTimerCounts;
    return s;
}
const VirqHostOps kKernelOps = kernelOps();

// Never null, so callers use virqHost() unchecked. Only the pointer is kept: a table put in must
// outlive its use.
const VirqHostOps* current = &kKernelOps;

}  // namespace

const VirqHostOps* virqHost() { return current; }

void virqSetHostOps(const VirqHostOps* ops) { current = ops != nullptr ? ops : &kKernelOps; }
