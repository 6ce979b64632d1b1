// VT-x exits decoded into the vendor-neutral record (vm_exit.h): the part
// of an exit the virtual CPU and the monitor read the same way.
#pragma once

#include "vmm/vm_exit.h"
#include "vmm/vmx_common.h"

// The neutral reason of a basic exit reason.
inline VmExitReason vmxExitReason(u32 reason) {
    switch (reason) {
    case kVmxExitIo: return VmExitReason::Io;
    case kVmxExitCpuid: return VmExitReason::Cpuid;
    case kVmxExitRdmsr:
    case kVmxExitWrmsr: return VmExitReason::Msr;
    case kVmxExitCrAccess: return VmExitReason::CrAccess;
    case kVmxExitXsetbv: return VmExitReason::Xsetbv;
    case kVmxExitHlt:
    case kVmxExitMwait: return VmExitReason::Hlt;
    case kVmxExitInterruptWindow:
    case kVmxExitNmiWindow: return VmExitReason::InterruptWindow;
    case kVmxExitExternalInterrupt: return VmExitReason::Interrupt;
    case kVmxExitExceptionNmi: return VmExitReason::Exception;
    case kVmxExitEptViolation: return VmExitReason::NestedFault;
    case kVmxExitTaskSwitch: return VmExitReason::TaskSwitch;
    default: return VmExitReason::Other;
    }
}

// An I/O instruction's qualification; false for a size no port has. The
// exit names neither the next RIP (the instruction length does) nor, in the
// qualification, the address size and segment of INS/OUTS.
inline bool vmxExitDecodeIo(u64 qualification, VmExitIo* io) {
    io->port = static_cast<u16>(qualification >> kVmxIoQualPortShift);
    io->size = static_cast<u8>((qualification & kVmxIoQualSizeMask) + 1);
    io->isRead = (qualification & kVmxIoQualIn) != 0 ? 1 : 0;
    io->string = (qualification & kVmxIoQualString) != 0 ? 1 : 0;
    io->rep = (qualification & kVmxIoQualRep) != 0 ? 1 : 0;
    io->addressSize = 0;
    io->segment = kVmExitSegmentUnknown;
    io->nextRip = 0;
    return io->size == 1 || io->size == 2 || io->size == 4;
}

// The address size (2, 4 or 8) and the segment of INS/OUTS from the exit's
// instruction information (where IA32_VMX_BASIC offers it).
inline u8 vmxExitStringAddressSize(u64 info) {
    return static_cast<u8>(2u << ((info >> kVmxInsnInfoAddressShift) & kVmxInsnInfoAddressMask));
}
inline u8 vmxExitStringSegment(u64 info) {
    return static_cast<u8>((info >> kVmxInsnInfoSegmentShift) & kVmxInsnInfoSegmentMask);
}

inline void vmxExitDecodeCr(u64 qualification, VmExitCr* cr) {
    cr->cr = static_cast<u8>(qualification & kVmxCrQualNumberMask);
    cr->access = static_cast<VmCrAccess>((qualification >> kVmxCrQualTypeShift) & kVmxCrQualTypeMask);
    cr->reg = static_cast<u8>((qualification >> kVmxCrQualRegShift) & kVmxCrQualRegMask);
    cr->lmsw = static_cast<u8>((qualification >> kVmxCrQualLmswShift) & kVmxCrQualLmswMask);
}

inline void vmxExitDecodeFault(u64 qualification, u64 guestPhysical, VmExitFault* fault) {
    fault->guestPhysical = guestPhysical;
    fault->read = (qualification & kVmxEptQualRead) != 0 ? 1 : 0;
    fault->write = (qualification & kVmxEptQualWrite) != 0 ? 1 : 0;
    fault->execute = (qualification & kVmxEptQualFetch) != 0 ? 1 : 0;
}

// A task switch: the qualification names the selector and the source; a
// task gate's event is the IDT-vectoring information, with its error code.
inline void vmxExitDecodeTaskSwitch(u64 qualification, u64 vectoring, u64 vectoringError, VmExitTaskSwitch* task) {
    task->selector = static_cast<u16>(qualification & kVmxTaskQualSelectorMask);
    static const VmTaskSource kSources[] = {VmTaskSource::Call, VmTaskSource::Iret, VmTaskSource::Jump,
                                            VmTaskSource::Gate};
    task->source = kSources[(qualification >> kVmxTaskQualSourceShift) & kVmxTaskQualSourceMask];
    task->hasErrorCode = task->source == VmTaskSource::Gate && (vectoring & kVmxEventValid) != 0 &&
                                 (vectoring & kVmxEventErrorValid) != 0
                             ? 1
                             : 0;
    task->errorCode = static_cast<u32>(vectoringError);
}

// Where the outgoing task of a switch resumes: past the CALL, IRET, JMP or
// the software event (INT n, INT1, INT3, INTO) a task gate delivers, whose
// length the exit gives; where an interrupt or a fault hit.
inline u64 vmxExitTaskSwitchResume(const VmExitTaskSwitch& task, u64 vectoring, u64 rip, u64 length) {
    const u32 type = static_cast<u32>(vectoring) & kVmxEventTypeMask;
    const bool software = type == kVmxEventSoftInterrupt || type == kVmxEventPrivilegedSoft ||
                          type == kVmxEventSoftException;
    return task.source != VmTaskSource::Gate || software ? rip + length : rip;
}

// A refused task switch: the guest's #TS at the instruction or event that
// started it, in place of the event a task gate was delivering.
inline void vmxExitRaiseTaskSwitchFault(VmcsAccess* vmcs, const VmExitTaskSwitch& task) {
    vmxSetField(vmcs, kVmcsEntryInterruption,
                kVmxEventValid | kVmxEventException | kVmxEventErrorValid | kVmTaskSwitchFaultVector);
    vmxSetField(vmcs, kVmcsEntryErrorCode, vmTaskSwitchErrorCode(task));
}
