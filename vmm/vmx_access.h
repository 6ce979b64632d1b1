// The VMX instruction layer: the world switch into a guest and back, and the
// access objects through which every Intel virtual CPU executes VMXON,
// VMREAD, VMLAUNCH and the rest. The hypervisor is 32-bit code; with long
// mode active each operation runs through a 64-bit routine instead (reached
// through cpuCall64, exits landing in 64-bit code), so each virtual CPU picks
// the access class once per VMX initialisation.
#pragma once

#include "emu/guest_regs.h"
#include "kernel/types.h"

// ---- VMCS fields the layer itself touches ----
constexpr u32 kVmcsInstructionError = 0x4400;
constexpr u32 kVmcsHostRsp = 0x6C14;
constexpr u32 kVmcsHostRip = 0x6C16;

// A failed VM entry: the flags after the instruction, with this bit added so
// that the result is never 0. CF is VMfailInvalid, ZF VMfailValid.
constexpr u32 kVmxEntryFailed = 0x80000000u;
constexpr u32 kVmxFailInvalid = 1u << 0;
constexpr u32 kVmxFailValid = 1u << 6;

// INVEPT descriptor: the EPT pointer, then 64 reserved bits.
struct __attribute__((packed)) VmxInveptDescriptor {
    u64 eptPointer;
    u64 reserved;
};
static_assert(sizeof(VmxInveptDescriptor) == 16, "INVEPT takes a 16-byte descriptor");

// INVVPID descriptor: 16-bit VPID, 48 reserved bits, the linear address.
struct __attribute__((packed)) VmxInvvpidDescriptor {
    u16 vpid;
    u16 reserved0;
    u32 reserved1;
    u64 linearAddress;
};
static_assert(sizeof(VmxInvvpidDescriptor) == 16, "INVVPID takes a 16-byte descriptor");
static_assert(__builtin_offsetof(VmxInvvpidDescriptor, linearAddress) == 8, "INVVPID descriptor layout");

// The operations in this order are the access object's virtual table; the
// object holds nothing else. Physical addresses and 64-bit values come as
// low and high 32-bit halves. A failed VMREAD or VMWRITE raises an
// invalid-opcode exception in the hypervisor (UD2) in both classes: a
// field the code names that the VMCS refuses is the hypervisor's fault.
class VmcsAccess {
public:
    // From the kernel heap; non-throwing, so that a failed allocation gives
    // null rather than an object built at address 0.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* object) noexcept;

    virtual ~VmcsAccess() = default;
    virtual bool vmxOn(u32 low, u32 high) = 0;
    virtual void vmxOff() = 0;
    virtual u64 read(u32 field) = 0;
    virtual u64 read64(u32 field) = 0;
    virtual void write(u32 field, u32 low, u32 high) = 0;
    virtual void write64(u32 field, u32 low, u32 high) = 0;
    virtual bool clear(u32 low, u32 high) = 0;
    // 0 after a VM exit, whatever the exit reason; on a failed entry the
    // flags | kVmxEntryFailed.
    virtual u32 launch(GuestRegs* regs) = 0;
    virtual u32 resume(GuestRegs* regs) = 0;
    virtual bool load(u32 low, u32 high) = 0;
    virtual bool store() = 0;
    virtual bool invept(u32 type, u32 eptLow, u32 eptHigh) = 0;
    virtual bool invvpid(u32 type, u16 vpid, u32 linearLow, u32 linearHigh) = 0;
};

// The instructions in place: 32-bit protected mode, long mode inactive.
// read of a 64-bit field gives its low half; write stores the low half only.
class VmcsAccessDirect final : public VmcsAccess {
public:
    bool vmxOn(u32 low, u32 high) override;
    void vmxOff() override;
    u64 read(u32 field) override;
    u64 read64(u32 field) override;
    void write(u32 field, u32 low, u32 high) override;
    void write64(u32 field, u32 low, u32 high) override;
    bool clear(u32 low, u32 high) override;
    u32 launch(GuestRegs* regs) override;
    u32 resume(GuestRegs* regs) override;
    bool load(u32 low, u32 high) override;
    bool store() override;
    bool invept(u32 type, u32 eptLow, u32 eptHigh) override;
    bool invvpid(u32 type, u16 vpid, u32 linearLow, u32 linearHigh) override;
};

// Every operation through the 64-bit routines below; read and write move
// whole 64-bit fields, so read64 and write64 are the same operations.
class VmcsAccessLongMode final : public VmcsAccess {
public:
    bool vmxOn(u32 low, u32 high) override;
    void vmxOff() override;
    u64 read(u32 field) override;
    u64 read64(u32 field) override;
    void write(u32 field, u32 low, u32 high) override;
    void write64(u32 field, u32 low, u32 high) override;
    bool clear(u32 low, u32 high) override;
    u32 launch(GuestRegs* regs) override;
    u32 resume(GuestRegs* regs) override;
    bool load(u32 low, u32 high) override;
    bool store() override;
    bool invept(u32 type, u32 eptLow, u32 eptHigh) override;
    bool invvpid(u32 type, u16 vpid, u32 linearLow, u32 linearHigh) override;
};
static_assert(sizeof(VmcsAccessDirect) == sizeof(void*), "the access object is its table pointer alone");
static_assert(sizeof(VmcsAccessLongMode) == sizeof(void*), "the access object is its table pointer alone");

// Replaces the virtual CPU's access object: the old one (if any) is deleted,
// the new one is the long-mode class while EFER.LMA is set, else the direct
// class. The slot is null (and the answer false) when the allocation failed.
bool vmxSelectVmcsAccess(VmcsAccess*& slot);

// ---- assembly (vmm/vmx_switch.S) ----
extern "C" {
// World switch: guest registers from the block, VMLAUNCH (launch 1) or
// VMRESUME, and back into the block at the exit. Writes host RIP and RSP
// first. The 32-bit form moves the low halves of slots 0-7 (not RSP) and
// CR2 (slot 17); the 64-bit form whole slots and R8-R15 as well.
u32 vmxEnter32(GuestRegs* regs, u32 launch);
// 64-bit code, called through cpuCall64 (arguments in RDI, RSI, ...).
u32 vmxEnter64(GuestRegs* regs, u32 launch);
// The landing points the stubs write as host RIP.
void vmxExit32();
void vmxExit64();

// The instructions in 64-bit code, called through cpuCall64. Each answers 1
// when the instruction succeeded (CF and ZF clear), else 0.
u32 vmxOn64(u32 low, u32 high);
u32 vmxClear64(u32 low, u32 high);
u32 vmxPtrld64(u32 low, u32 high);
u32 vmxPtrst64(u64* pointer);          // the current-VMCS pointer into *pointer
u32 vmxRead64(u32 field, u64* value);  // *value only on success
u32 vmxWrite64(u32 field, const u64* value);
u32 vmxInvept64(u32 type, const VmxInveptDescriptor* descriptor);
u32 vmxInvvpid64(u32 type, const VmxInvvpidDescriptor* descriptor);
}
