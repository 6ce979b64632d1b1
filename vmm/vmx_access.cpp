// The VMX access classes: the instructions in place for 32-bit operation,
// the 64-bit routines of vmm/vmx_switch.S through cpuCall64 with long mode
// active. Kernel only: this is the hardware itself, as kernel/hw_x86.cpp is.
#include "vmm/vmx_access.h"

#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/heap.h"
#include "vmm/world_switch.h"

namespace {

// The cast comes before the shift because a 32-bit value cannot be shifted by 32. Low 0x1000 and
// high 1 give 0x100001000.
u64 joinHalves(u32 low, u32 high) { return (static_cast<u64>(high) << 32) | low; }

// cpuCall64 takes its target as a 32-bit number. The hypervisor is 32-bit code, so the cast loses
// no address bits.
template <typename F>
u32 routine(F* f) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(f));
}
u32 addressOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The long-mode class's report of a VMREAD or VMWRITE the VMCS refused: the
// same invalid-opcode exception the direct class raises in place.
void fieldAccessFailed() { asm volatile("ud2" ::: "memory"); }

}  // namespace

void* VmcsAccess::operator new(size_t size) noexcept { return heapMalloc(size); }

void VmcsAccess::operator delete(void* object) noexcept { heapFreeLocked(object); }

// ---- VmcsAccessDirect ----

bool VmcsAccessDirect::vmxOn(u32 low, u32 high) {
    u64 address = joinHalves(low, high);
    u8 ok = 0;
    // VMXON takes the region's physical address from memory, hence the joined local. SETA gives 1
    // only with CF and ZF both clear, so VMfailInvalid and VMfailValid both return false.
    asm volatile("vmxon %1\n\tseta %0" : "=q"(ok) : "m"(address) : "cc", "memory");
    return ok != 0;
}

void VmcsAccessDirect::vmxOff() { asm volatile("vmxoff" ::: "cc", "memory"); }

u64 VmcsAccessDirect::read(u32 field) {
    u32 value = 0;
    // JA skips the UD2 only when CF and ZF are both clear, so a refused field never returns the
    // initial 0 as if it were read.
    asm volatile(
        "vmread %1, %0\n\t"
        "ja 1f\n\t"
        "ud2\n"
        "1:"
        : "=r"(value)
        : "r"(field)
        : "cc");
    return value;
}

// Bit 0 of an encoding selects the high half of a 64-bit field: 0x2800 is read as 0x2800 and
// 0x2801. Use it for 64-bit fields only, as other widths have no high half and end in the UD2.
u64 VmcsAccessDirect::read64(u32 field) { return read(field) | (read(field + 1) << 32); }

// The unnamed last parameter is the high half, which a 32-bit VMWRITE cannot carry.
void VmcsAccessDirect::write(u32 field, u32 low, u32) {
    asm volatile(
        "vmwrite %1, %0\n\t"
        "ja 1f\n\t"
        "ud2\n"
        "1:"
        :
        : "r"(field), "r"(low)
        : "cc", "memory");
}

void VmcsAccessDirect::write64(u32 field, u32 low, u32 high) {
    write(field, low, 0);
    write(field + 1, high, 0);
}

bool VmcsAccessDirect::clear(u32 low, u32 high) {
    u64 address = joinHalves(low, high);
    u8 ok = 0;
    asm volatile("vmclear %1\n\tseta %0" : "=q"(ok) : "m"(address) : "cc", "memory");
    return ok != 0;
}

// The 1 selects VMLAUNCH, which needs a current VMCS in the clear state. Once launched, it is
// entered through resume until the next clear.
u32 VmcsAccessDirect::launch(GuestRegs* regs) { return vmxEnter32(regs, 1); }

u32 VmcsAccessDirect::resume(GuestRegs* regs) { return vmxEnter32(regs, 0); }

bool VmcsAccessDirect::load(u32 low, u32 high) {
    u64 address = joinHalves(low, high);
    u8 ok = 0;
    asm volatile("vmptrld %1\n\tseta %0" : "=q"(ok) : "m"(address) : "cc", "memory");
    return ok != 0;
}

// The pointer the CPU stores is dropped; the caller learns only whether VMPTRST succeeded.
bool VmcsAccessDirect::store() {
    u64 address = 0;
    u8 ok = 0;
    asm volatile("vmptrst %1\n\tseta %0" : "=q"(ok), "=m"(address) : : "cc", "memory");
    return ok != 0;
}

bool VmcsAccessDirect::invept(u32 type, u32 eptLow, u32 eptHigh) {
    const VmxInveptDescriptor descriptor = {joinHalves(eptLow, eptHigh), 0};
    u8 ok = 0;
    asm volatile("invept %1, %2\n\tseta %0" : "=q"(ok) : "m"(descriptor), "r"(type) : "cc", "memory");
    return ok != 0;
}

bool VmcsAccessDirect::invvpid(u32 type, u16 vpid, u32 linearLow, u32 linearHigh) {
    // The zeros fill the reserved fields, which INVVPID requires to be 0.
    const VmxInvvpidDescriptor descriptor = {vpid, 0, 0, joinHalves(linearLow, linearHigh)};
    u8 ok = 0;
    asm volatile("invvpid %1, %2\n\tseta %0" : "=q"(ok) : "m"(descriptor), "r"(type) : "cc", "memory");
    return ok != 0;
}

// ---- VmcsAccessLongMode ----

bool VmcsAccessLongMode::vmxOn(u32 low, u32 high) { return cpuCall64(routine(vmxOn64), low, high, 0, 0) != 0; }

void VmcsAccessLongMode::vmxOff() { cpuCall64(routine(vmxOff64), 0, 0, 0, 0); }

u64 VmcsAccessLongMode::read(u32 field) {
    u64 value = 0;
    if (cpuCall64(routine(vmxRead64), field, addressOf(&value), 0, 0) == 0) fieldAccessFailed();
    return value;
}

// One 64-bit VMREAD returns the whole field, so no second read at field + 1 is needed.
u64 VmcsAccessLongMode::read64(u32 field) { return read(field); }

void VmcsAccessLongMode::write(u32 field, u32 low, u32 high) {
    // The high half counts here, unlike in the direct class: a natural-width field takes all 64
    // bits, so callers must pass a correct one.
    const u64 value = joinHalves(low, high);
    if (cpuCall64(routine(vmxWrite64), field, addressOf(&value), 0, 0) == 0) fieldAccessFailed();
}

void VmcsAccessLongMode::write64(u32 field, u32 low, u32 high) { write(field, low, high); }

bool VmcsAccessLongMode::clear(u32 low, u32 high) { return cpuCall64(routine(vmxClear64), low, high, 0, 0) != 0; }

// The result passes through unchanged because 0 means a VM exit took place, the reverse of the
// other routines, where 0 is failure.
u32 VmcsAccessLongMode::launch(GuestRegs* regs) { return cpuCall64(routine(vmxEnter64), addressOf(regs), 1, 0, 0); }

u32 VmcsAccessLongMode::resume(GuestRegs* regs) { return cpuCall64(routine(vmxEnter64), addressOf(regs), 0, 0, 0); }

bool VmcsAccessLongMode::load(u32 low, u32 high) { return cpuCall64(routine(vmxPtrld64), low, high, 0, 0) != 0; }

bool VmcsAccessLongMode::store() {
    u64 pointer = 0;
    return cpuCall64(routine(vmxPtrst64), addressOf(&pointer), 0, 0, 0) != 0;
}

bool VmcsAccessLongMode::invept(u32 type, u32 eptLow, u32 eptHigh) {
    const VmxInveptDescriptor descriptor = {joinHalves(eptLow, eptHigh), 0};
    return cpuCall64(routine(vmxInvept64), type, addressOf(&descriptor), 0, 0) != 0;
}

bool VmcsAccessLongMode::invvpid(u32 type, u16 vpid, u32 linearLow, u32 linearHigh) {
    const VmxInvvpidDescriptor descriptor = {vpid, 0, 0, joinHalves(linearLow, linearHigh)};
    return cpuCall64(routine(vmxInvvpid64), type, addressOf(&descriptor), 0, 0) != 0;
}

// ---- selection ----

bool vmxSelectVmcsAccess(VmcsAccess*& slot) {
    // The long-mode class goes before the direct one. Swapped, they would still compile, as both
    // derive from VmcsAccess.
    return worldSwitchSelectAccess<VmcsAccess, VmcsAccessLongMode, VmcsAccessDirect>(slot);
}
