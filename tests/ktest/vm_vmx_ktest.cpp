// A virtualized guest of our own under the Intel virtual CPU with EPT and
// unrestricted guest, the same guest and the same hand-built VM as the AMD
// virtual CPU's test: 64 KB of guest memory seen by the guest at 1 MB but
// lying elsewhere in the host, reached only through the VM's guest-physical
// map; a port bus with COM2 passed through by the I/O bitmaps and one
// trapped port; a CPUID model; an interrupt source whose vector is injected
// at entry. The guest prints through its COM port, reads its CPUID and the
// trapped device, takes the injected interrupt, reads a port it does not
// own and touches a host page it does not own, reads and writes a
// memory-mapped device (single-stepped on the scratch page), and its halt
// with interrupts off stops its VM. The same vCPU then runs a real-mode
// guest to its halt. The host runs in long mode, as the runner's cores do.
#include "cpu/cpu_ident.h"
#include "kernel/hw.h"
#include "tests/ktest/vm_guest_run.h"
#include "vm/vm_vmx.h"

namespace {

// The guest never programs its UART: 115200 baud and eight data bits, as a
// firmware would leave them (Bochs keeps the reset values).
void programGuestUart() {
    hwOut8(0x2FB, 0x80);
    hwOut8(0x2F8, 1);
    hwOut8(0x2F9, 0);
    hwOut8(0x2FB, 0x03);
}

}  // namespace

void bootContinue() {
    const VmGuestVendor vmx{cpuHasVmx,
                            "the CPU reports no VMX",
                            nullptr,
                            programGuestUart,
                            vmGuestCreate<VmVmx, vmVmxCreate>,
                            "vmVmxCreate failed",
                            vmGuestCounts<VmVmx, VmVmxCounters, &VmVmxCounters::eptViolations>,
                            "EPT violations",
                            vmVmxDestroy};
    vmGuestRun(vmx);
}
