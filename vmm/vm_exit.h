// An exit of a guest CPU in vendor-neutral form. The four exit dispatchers
// (the AMD-V and VT-x virtual CPUs of virtualized OSes and the monitors of
// privileged ones) decode their exit into one record (svm_exit.h,
// vmx_exit.h) and the shared handlers act on it; what the record cannot say
// (where the next instruction starts, how an exception is injected) stays
// with the vendor. Each CPU also counts its exits by neutral reason.
#pragma once

#include "kernel/types.h"

enum class VmExitReason : u8 {
    Other,
    Io,
    Cpuid,
    Msr,
    CrAccess,
    Xsetbv,
    Hlt,
    InterruptWindow,
    Interrupt,  // a host interrupt or NMI left the guest
    Exception,
    NestedFault,  // a nested page fault or an EPT violation
    TaskSwitch,
    Count,
};
constexpr u32 kVmExitReasons = static_cast<u32>(VmExitReason::Count);

constexpr u8 kVmExitSegmentUnknown = 0xFF;

// IN, OUT, INS or OUTS.
struct VmExitIo {
    u16 port;
    u8 size;  // 1, 2 or 4; anything else is an exit no handler takes
    u8 isRead;
    u8 string;
    u8 rep;
    u8 addressSize;  // INS/OUTS: 2, 4 or 8; 0 when the exit does not say
    u8 segment;      // OUTS: the source segment (GuestSegment), or kVmExitSegmentUnknown
    u64 nextRip;     // 0 when the exit does not say
};

// RDMSR or WRMSR of the MSR ECX names.
struct VmExitMsr {
    u32 msr;
    u8 write;
};

// MOV to or from a control register, CLTS or LMSW.
enum class VmCrAccess : u8 { MovTo, MovFrom, Clts, Lmsw };
struct VmExitCr {
    u8 cr;
    VmCrAccess access;
    u8 reg;   // the general register of a MOV (GuestReg)
    u8 lmsw;  // LMSW's source, bits 0-3 of CR0
};

// A hardware task switch: what started it, the incoming task's selector and
// the error code an exception through a task gate pushes.
enum class VmTaskSource : u8 { Call, Jump, Iret, Gate };
struct VmExitTaskSwitch {
    u16 selector;
    VmTaskSource source;
    u8 hasErrorCode;
    u32 errorCode;
};
// A switch the shared routine refuses is the guest's #TS, its error code
// the incoming selector.
constexpr u8 kVmTaskSwitchFaultVector = 10;
inline u32 vmTaskSwitchErrorCode(const VmExitTaskSwitch& task) { return task.selector & 0xFFFCu; }

// A guest-physical access the second-level tables did not allow.
struct VmExitFault {
    u64 guestPhysical;
    u8 read;
    u8 write;
    u8 execute;
};

struct VmExitRecord {
    VmExitReason reason;
    union {
        VmExitIo io;
        VmExitMsr msr;
        VmExitCr cr;
        VmExitTaskSwitch task;
        VmExitFault fault;
    };
};

// The exits of one guest CPU by reason.
struct VmExitCounts {
    u32 count[kVmExitReasons];
};
inline void vmExitCount(VmExitCounts* counts, VmExitReason reason) { ++counts->count[static_cast<u32>(reason)]; }
// The short name of a reason ("io", "cpuid", ...).
const char* vmExitReasonName(VmExitReason reason);
// "exits io=N cpuid=N ... other=N" into out (at most size bytes with the
// terminating zero); the length written.
u32 vmExitCountsFormat(const VmExitCounts& counts, char* out, u32 size);
