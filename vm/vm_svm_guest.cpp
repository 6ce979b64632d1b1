// The AMD virtual CPU's view of guest-virtual memory, with CR0.WP taken
// from the VMCB.
#include "vmm/vm_guest_linear.h"
#include "vm/vm_svm.h"

namespace {

constexpr u32 kCr0Wp = 1u << 16;

}  // namespace

bool VmSvm::linearToPhysical(u64 linear, bool write, u64* physical) {
    return vmGuestLinearToPhysical(cpu(), isLongMode(), (vmcb_->cr0 & kCr0Wp) != 0, linear, write, physical);
}

bool VmSvm::accessLinear(u64 linear, u32 size, void* buffer, bool write) {
    return vmGuestAccessLinear(cpu(), isLongMode(), (vmcb_->cr0 & kCr0Wp) != 0, linear, size, buffer, write);
}
