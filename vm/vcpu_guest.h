// The part of the GuestCpu view the two virtual CPUs of a virtualized OS
// (VmSvm, VmVmx) share: an access at a guest-virtual address goes through
// the vendor's walk of the guest's paging, one whose translation the caller
// already knows straight to the OS's checked guest memory.
#pragma once

#include "emu/exec_engine.h"
#include "kernel/types.h"
#include "vmm/guest_cpu.h"

class VcpuGuest : public GuestCpu, public ExecEngine {
public:
    explicit VcpuGuest(EmuCpu* cpu) : ExecEngine(cpu) {}

    u64 translate(u64 address) final;
    bool readGuest(u64 address, u64 physical, u32 size, void* buffer) final;
    bool writeGuest(u64 address, u64 physical, u32 size, const void* buffer) final;

protected:
    // The vendor's walk of the guest's paging (each reads CR0.WP from where
    // it keeps the guest's CR0).
    virtual bool linearToPhysical(u64 linear, bool write, u64* physical) = 0;
    virtual bool accessLinear(u64 linear, u32 size, void* buffer, bool write) = 0;
};
