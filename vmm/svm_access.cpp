// The two AMD-V access classes and their selection.
#include "vmm/svm_access.h"

#include "cpu/descriptors.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "vmm/svm_switch.h"
#include "vmm/world_switch.h"

namespace {

// Offers two interchangeable ways to run, save and load a VMCB: the direct class passes on just
// the low address half, the long-mode class both halves, and svmSelectAccess fills the caller's
// slot with the choice.
u64 joinAddress(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; }

u64 routine64(void (*routine)()) { return reinterpret_cast<uintptr_t>(routine); }

}  // namespace

// The high half is dropped, so a VMCB used through this class must lie below 4 GB.
void SvmAccessDirect::run(GuestRegs* regs, u32 vmcbLow, u32) { svmVmrun32(regs, vmcbLow); }
void SvmAccessDirect::vmsave(u32 low, u32) { svmVmsave32(low); }
void SvmAccessDirect::vmload(u32 low, u32) { svmVmload32(low); }
void SvmAccessDirect::stgi() { hwStgi(); }
void SvmAccessDirect::clgi() { hwClgi(); }

void SvmAccessLongMode::run(GuestRegs* regs, u32 vmcbLow, u32 vmcbHigh) { svmVmrunLong(regs, vmcbLow, vmcbHigh); }
void SvmAccessLongMode::vmsave(u32 low, u32 high) {
    // Low 0x2000 with high 0x1 becomes 0x100002000, one 64-bit operand.
    cpuCall64Wide(routine64(svmVmsave64), joinAddress(low, high), 0, 0, 0);
}
void SvmAccessLongMode::vmload(u32 low, u32 high) {
    cpuCall64Wide(routine64(svmVmload64), joinAddress(low, high), 0, 0, 0);
}
void SvmAccessLongMode::stgi() { hwStgi(); }
void SvmAccessLongMode::clgi() { hwClgi(); }

u32 svmSelectAccess(SvmAccess*& slot) {
    // A false result is reported as lack of memory; callers must check for nonzero before using
    // slot.
    if (!worldSwitchSelectAccess<SvmAccess, SvmAccessLongMode, SvmAccessDirect>(slot)) {
        return errSet(kErrNotEnoughMemory, kLocSvmSelectAccess, ERR_RETURN_ADDRESS());
    }
    return 0;
}
