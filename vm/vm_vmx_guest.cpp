// The Intel virtual CPU's view of guest-virtual memory, with CR0.WP taken
// from the CPU state.
#include "emu/emu_cpu.h"
#include "vmm/vm_guest_linear.h"
#include "vm/vm_vmx.h"

namespace {

constexpr u32 kCr0WriteProtect = 1u << 16;

}  // namespace

bool VmVmx::linearToPhysical(u64 linear, bool write, u64* physical) {
    return vmGuestLinearToPhysical(cpu(), isLongMode(), (cpu()->cr0 & kCr0WriteProtect) != 0, linear, write, physical);
}

bool VmVmx::accessLinear(u64 linear, u32 size, void* buffer, bool write) {
    return vmGuestAccessLinear(cpu(), isLongMode(), (cpu()->cr0 & kCr0WriteProtect) != 0, linear, size, buffer, write);
}
