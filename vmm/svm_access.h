// The AMD-V instruction layer: every virtual CPU reaches VMRUN, VMSAVE,
// VMLOAD, STGI and CLGI through an SvmAccess object, chosen once per
// initialisation of SVM on its core by whether long mode is active.
#pragma once

#include "emu/guest_regs.h"
#include "kernel/heap.h"
#include "kernel/types.h"

// An object without data: the virtual-table pointer alone. The slot order
// (destructor, deleting destructor, run, vmsave, vmload, stgi, clgi) is the
// layout the virtual CPUs rely on.
class SvmAccess {
public:
    virtual ~SvmAccess() = default;
    // Enters the guest of the VMCB at vmcbLow | vmcbHigh << 32 until the
    // next #VMEXIT; regs carries the registers VMRUN leaves to software.
    virtual void run(GuestRegs* regs, u32 vmcbLow, u32 vmcbHigh) = 0;
    virtual void vmsave(u32 low, u32 high) = 0;
    virtual void vmload(u32 low, u32 high) = 0;
    virtual void stgi() = 0;
    virtual void clgi() = 0;

    // From the heap without throwing: a failed allocation gives null.
    static void* operator new(size_t size) noexcept { return heapMalloc(size); }
    static void operator delete(void* pointer) noexcept { heapFreeLocked(pointer); }
};

// 32-bit protected mode: the 32-bit stubs in place; the high half of a
// physical address is ignored.
class SvmAccessDirect final : public SvmAccess {
public:
    void run(GuestRegs* regs, u32 vmcbLow, u32 vmcbHigh) override;
    void vmsave(u32 low, u32 high) override;
    void vmload(u32 low, u32 high) override;
    void stgi() override;
    void clgi() override;
};

// Long mode active: VMRUN, VMSAVE and VMLOAD through the 64-bit stubs, with
// the whole 64-bit physical address (VMRUN's enters 64-bit code itself); STGI and CLGI in place, as their
// encoding is the same in both modes.
class SvmAccessLongMode final : public SvmAccess {
public:
    void run(GuestRegs* regs, u32 vmcbLow, u32 vmcbHigh) override;
    void vmsave(u32 low, u32 high) override;
    void vmload(u32 low, u32 high) override;
    void stgi() override;
    void clgi() override;
};

static_assert(sizeof(SvmAccessDirect) == sizeof(void*) && sizeof(SvmAccessLongMode) == sizeof(void*),
              "an access object is its virtual-table pointer alone");

// Deletes the access object in slot, if any, and creates the one for the
// calling CPU's present mode. 0, or error 2 when the heap is exhausted
// (slot is then null).
u32 svmSelectAccess(SvmAccess*& slot);

constexpr u32 kLocSvmSelectAccess = 0x07101001;
