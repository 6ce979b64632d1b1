// The host side of a guest's interrupt path: the real interrupt lines behind
// the guest's lines, the real I/O APIC inputs' trigger modes, the IPI that
// wakes another guest CPU's host CPU, the start of a host CPU and the
// hardware timer of the CPU that runs a guest CPU. By default every entry
// goes to the kernel's routines; host tests put a recording table in.
#pragma once

#include "kernel/types.h"

struct VirqHostOps {
    // Unmasks the host line of vector and directs it at host CPU dest.
    void (*openLine)(u8 vector, u8 cpu, u8 dest);
    // Masks it; true when it had been unmasked.
    bool (*closeLine)(u8 vector, u8 cpu);
    // Whether the source behind vector still asserts its line.
    bool (*lineAsserts)(u8 vector, u8 cpu);
    // Directs the host line at dest without unmasking it.
    void (*retargetLine)(u8 vector, u8 cpu, u8 dest);
    bool (*pinIsLevel)(u32 gsi);
    // Changes the trigger of a real input owned by the OS of osBootCpu.
    void (*setPinTrigger)(u32 gsi, u8 cpu, u8 osBootCpu, bool level);
    void (*sendIpi)(u8 hostCpu, u8 vector);
    // Starts a host CPU of the OS (INIT-SIPI); 0 when it reported itself.
    u32 (*startCpu)(u8 hostCpu);
    // The calling CPU's local APIC timer: divide nibble, LVT mode and mask
    // with the hypervisor's timer vector, initial count.
    void (*timerDivide)(u32 nibble);
    void (*timerLvt)(u32 mode, bool masked);
    void (*timerCount)(u32 count);
    u64 (*readTsc)();
    // The calling CPU's local APIC timer counts now (absent: both 0).
    void (*timerCounts)(u32* initial, u32* current);
};

const VirqHostOps* virqHost();
// Null restores the kernel's routines.
void virqSetHostOps(const VirqHostOps* ops);
