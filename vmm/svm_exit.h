// AMD-V exits decoded into the vendor-neutral record (vm_exit.h): the part
// of an exit the virtual CPU and the monitor read the same way.
#pragma once

#include "emu/guest_regs.h"
#include "vmm/svm_intercepts.h"
#include "vmm/vm_exit.h"
#include "vmm/vmcb.h"

// EXITINFO1 of a nested page fault: the page-fault error code.
constexpr u64 kSvmNptErrorWrite = 1u << 1;
constexpr u64 kSvmNptErrorFetch = 1u << 4;
// EXITINFO2 of a task switch: bit 36 an IRET, bit 38 a far JMP (neither and
// no event in EXITINTINFO is a far CALL), bit 44 an exception's error code
// in the low 32 bits.
constexpr u64 kSvmTaskSwitchIret = 1ull << 36;
constexpr u64 kSvmTaskSwitchJump = 1ull << 38;
constexpr u64 kSvmTaskSwitchErrorCode = 1ull << 44;

// The neutral reason of an exit code (its low 32 bits).
inline VmExitReason svmExitReason(u32 code) {
    switch (code) {
    case kSvmExitIoio: return VmExitReason::Io;
    case kSvmExitCpuid: return VmExitReason::Cpuid;
    case kSvmExitMsr: return VmExitReason::Msr;
    case kSvmExitCr4Write: return VmExitReason::CrAccess;
    case kSvmExitXsetbv: return VmExitReason::Xsetbv;
    case kSvmExitHlt:
    case kSvmExitMwait: return VmExitReason::Hlt;
    case kSvmExitVintr: return VmExitReason::InterruptWindow;
    case kSvmExitIntr:
    case kSvmExitNmi: return VmExitReason::Interrupt;
    case kSvmExitExceptionDb:
    case kSvmExitExceptionUd:
    case kSvmExitExceptionSx: return VmExitReason::Exception;
    case kSvmExitNestedPageFault: return VmExitReason::NestedFault;
    case kSvmExitTaskSwitch: return VmExitReason::TaskSwitch;
    default: return VmExitReason::Other;
    }
}

// The access size of an IOIO exit's EXITINFO1 (its low half), 1, 2 or 4.
inline u32 svmExitIoSize(u32 info) { return (info & kSvmIoioSize32) != 0 ? 4 : (info & kSvmIoioSize16) != 0 ? 2 : 1; }

// An IOIO exit: EXITINFO1 describes the access, EXITINFO2 is the next RIP.
// The processor names no OUTS segment without decode assists.
inline void svmExitDecodeIo(u64 info1, u64 info2, VmExitIo* io) {
    // Every field sits in the low half: 32-bit arithmetic in this kernel.
    const u32 info = static_cast<u32>(info1);
    io->port = static_cast<u16>(info >> kSvmIoioPortShift);
    io->size = static_cast<u8>(svmExitIoSize(info));
    io->isRead = (info & kSvmIoioIn) != 0 ? 1 : 0;
    io->string = (info & kSvmIoioString) != 0 ? 1 : 0;
    io->rep = (info & kSvmIoioRep) != 0 ? 1 : 0;
    io->addressSize = (info & kSvmIoioAddress64) != 0 ? 8 : (info & kSvmIoioAddress32) != 0 ? 4 : 2;
    io->segment = kVmExitSegmentUnknown;
    io->nextRip = info2;
}

// A nested page fault: EXITINFO1 the error code, EXITINFO2 the address.
inline void svmExitDecodeFault(u64 info1, u64 info2, VmExitFault* fault) {
    fault->guestPhysical = info2;
    fault->write = (info1 & kSvmNptErrorWrite) != 0 ? 1 : 0;
    fault->read = fault->write != 0 ? 0 : 1;
    fault->execute = (info1 & kSvmNptErrorFetch) != 0 ? 1 : 0;
}

// A task switch: EXITINFO1 the selector, EXITINFO2 the kind and error code,
// EXITINTINFO the event a task gate delivers.
inline void svmExitDecodeTaskSwitch(u64 info1, u64 info2, u64 interruptInfo, VmExitTaskSwitch* task) {
    task->selector = static_cast<u16>(info1);
    task->source = (interruptInfo & kSvmEventValid) != 0 ? VmTaskSource::Gate
                   : (info2 & kSvmTaskSwitchIret) != 0   ? VmTaskSource::Iret
                   : (info2 & kSvmTaskSwitchJump) != 0   ? VmTaskSource::Jump
                                                         : VmTaskSource::Call;
    task->hasErrorCode = task->source == VmTaskSource::Gate && (info2 & kSvmTaskSwitchErrorCode) != 0 ? 1 : 0;
    task->errorCode = static_cast<u32>(info2);
}
