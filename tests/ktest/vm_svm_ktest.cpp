// A virtualized guest of our own under the AMD virtual CPU with nested
// paging. The test builds a minimal VM by hand: 64 KB of guest memory seen
// by the guest at 1 MB but lying elsewhere in the host, reached only through
// the VM's guest-physical map; a port bus with the guest's COM port (COM2)
// passed through and one trapped port (a small device here); a CPUID model;
// an interrupt source. The guest prints through its COM port, reads its
// CPUID, reads the trapped device, asks it for an interrupt and takes it,
// reads a port it does not own and touches a host page it does not own,
// reads and writes a memory-mapped device (single-stepped on the scratch
// page), then halts with interrupts off, which stops its VM. The same vCPU
// then runs a real-mode guest, as a firmware guest starts, to its halt.
#include "cpu/cpu_ident.h"
#include "tests/ktest/vm_guest_run.h"
#include "vm/vm_svm.h"

namespace {

alignas(4096) u8 msrPermissions[kSvmMsrPermissionMapSize];

}  // namespace

void bootContinue() {
    const VmGuestVendor svm{cpuHasSvm,
                            "the CPU reports no SVM",
                            msrPermissions,
                            nullptr,
                            vmGuestCreate<VmSvm, vmSvmCreate>,
                            "vmSvmCreate failed",
                            vmGuestCounts<VmSvm, VmSvmCounters, &VmSvmCounters::nestedFaults>,
                            "nested page faults",
                            vmSvmDestroy};
    vmGuestRun(svm);
}
