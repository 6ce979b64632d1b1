// What every Intel virtual CPU writes the same way, the monitor of a
// privileged OS and the virtual CPU of a virtualized one alike: VMCS field
// access by encoding width and the host state an exit returns to.
#pragma once

#include "kernel/types.h"
#include "vmm/vmx_access.h"

// ---- VMCS fields ------------------------------------------------------------------------
enum : u32 {
    kVmcsVpid = 0x0000,
    kVmcsGuestEsSelector = 0x0800,
    kVmcsGuestCsSelector = 0x0802,
    kVmcsGuestSsSelector = 0x0804,
    kVmcsGuestDsSelector = 0x0806,
    kVmcsGuestLdtrSelector = 0x080C,
    kVmcsGuestTrSelector = 0x080E,
    kVmcsHostEsSelector = 0x0C00,
    kVmcsHostCsSelector = 0x0C02,
    kVmcsHostSsSelector = 0x0C04,
    kVmcsHostDsSelector = 0x0C06,
    kVmcsHostFsSelector = 0x0C08,
    kVmcsHostGsSelector = 0x0C0A,
    kVmcsHostTrSelector = 0x0C0C,
    kVmcsIoBitmapA = 0x2000,
    kVmcsIoBitmapB = 0x2002,
    kVmcsMsrBitmap = 0x2004,
    kVmcsEptPointer = 0x201A,
    kVmcsXssExitBitmap = 0x202C,
    kVmcsGuestPhysical = 0x2400,
    kVmcsLinkPointer = 0x2800,
    kVmcsGuestPat = 0x2804,
    kVmcsGuestEfer = 0x2806,
    kVmcsGuestPdpte0 = 0x280A,
    kVmcsHostPat = 0x2C00,
    kVmcsHostEfer = 0x2C02,
    kVmcsPinControls = 0x4000,
    kVmcsProcControls = 0x4002,
    kVmcsExceptionBitmap = 0x4004,
    kVmcsPfErrorMask = 0x4006,
    kVmcsPfErrorMatch = 0x4008,
    kVmcsCr3TargetCount = 0x400A,
    kVmcsExitControls = 0x400C,
    kVmcsExitMsrStoreCount = 0x400E,
    kVmcsExitMsrLoadCount = 0x4010,
    kVmcsEntryControls = 0x4012,
    kVmcsEntryMsrLoadCount = 0x4014,
    kVmcsEntryInterruption = 0x4016,
    kVmcsEntryErrorCode = 0x4018,
    kVmcsEntryInstructionLength = 0x401A,
    kVmcsProcControls2 = 0x401E,
    kVmcsExitReason = 0x4402,
    kVmcsExitInterruption = 0x4404,
    kVmcsExitInterruptionError = 0x4406,
    kVmcsIdtVectoring = 0x4408,
    kVmcsIdtVectoringError = 0x440A,
    kVmcsExitInstructionLength = 0x440C,
    kVmcsExitInstructionInfo = 0x440E,
    kVmcsGuestEsLimit = 0x4800,
    kVmcsGuestLdtrLimit = 0x480C,
    kVmcsGuestTrLimit = 0x480E,
    kVmcsGuestGdtrLimit = 0x4810,
    kVmcsGuestIdtrLimit = 0x4812,
    kVmcsGuestEsAccess = 0x4814,
    kVmcsGuestCsAccess = 0x4816,
    kVmcsGuestSsAccess = 0x4818,
    kVmcsGuestLdtrAccess = 0x4820,
    kVmcsGuestTrAccess = 0x4822,
    kVmcsGuestInterruptibility = 0x4824,
    kVmcsGuestActivity = 0x4826,
    kVmcsGuestSysenterCs = 0x482A,
    kVmcsHostSysenterCs = 0x4C00,
    kVmcsCr0Mask = 0x6000,
    kVmcsCr4Mask = 0x6002,
    kVmcsCr0Shadow = 0x6004,
    kVmcsCr4Shadow = 0x6006,
    kVmcsExitQualification = 0x6400,
    kVmcsGuestCr0 = 0x6800,
    kVmcsGuestCr3 = 0x6802,
    kVmcsGuestCr4 = 0x6804,
    kVmcsGuestEsBase = 0x6806,
    kVmcsGuestLdtrBase = 0x6812,
    kVmcsGuestTrBase = 0x6814,
    kVmcsGuestGdtrBase = 0x6816,
    kVmcsGuestIdtrBase = 0x6818,
    kVmcsGuestDr7 = 0x681A,
    kVmcsGuestRsp = 0x681C,
    kVmcsGuestRip = 0x681E,
    kVmcsGuestRflags = 0x6820,
    kVmcsGuestPendingDebug = 0x6822,
    kVmcsGuestSysenterEsp = 0x6824,
    kVmcsGuestSysenterEip = 0x6826,
    kVmcsHostCr0 = 0x6C00,
    kVmcsHostCr3 = 0x6C02,
    kVmcsHostCr4 = 0x6C04,
    kVmcsHostFsBase = 0x6C06,
    kVmcsHostGsBase = 0x6C08,
    kVmcsHostTrBase = 0x6C0A,
    kVmcsHostGdtrBase = 0x6C0C,
    kVmcsHostIdtrBase = 0x6C0E,
    kVmcsHostSysenterEsp = 0x6C10,
    kVmcsHostSysenterEip = 0x6C12,
};
// Selector, limit, access rights and base of ES, CS, SS, DS, FS, GS lie two
// encodings apart in GuestSegment order.
constexpr u32 kVmcsSegmentStride = 2;

// ---- controls -----------------------------------------------------------------------------
constexpr u32 kVmxPinNmiExiting = 1u << 3;
constexpr u32 kVmxPinVirtualNmis = 1u << 5;
constexpr u32 kVmxProcHlt = 1u << 7;
constexpr u32 kVmxProcNmiWindow = 1u << 22;
constexpr u32 kVmxProcCr3Load = 1u << 15;
constexpr u32 kVmxProcCr3Store = 1u << 16;
constexpr u32 kVmxProcUnconditionalIo = 1u << 24;
constexpr u32 kVmxProcIoBitmaps = 1u << 25;
constexpr u32 kVmxProcMsrBitmaps = 1u << 28;
constexpr u32 kVmxProcSecondary = 1u << 31;
constexpr u32 kVmxProc2Ept = 1u << 1;
constexpr u32 kVmxProc2Rdtscp = 1u << 3;
constexpr u32 kVmxProc2UnrestrictedGuest = 1u << 7;
constexpr u32 kVmxProc2Invpcid = 1u << 12;
constexpr u32 kVmxProc2Xsaves = 1u << 20;
constexpr u32 kVmxExitHostLong = 1u << 9;
constexpr u32 kVmxExitSavePat = 1u << 18;
constexpr u32 kVmxExitLoadPat = 1u << 19;
constexpr u32 kVmxExitSaveEfer = 1u << 20;
constexpr u32 kVmxExitLoadEfer = 1u << 21;
constexpr u32 kVmxEntryGuestLong = 1u << 9;
constexpr u32 kVmxEntryLoadPat = 1u << 14;
constexpr u32 kVmxEntryLoadEfer = 1u << 15;

// ---- exit reasons ---------------------------------------------------------------------------
constexpr u32 kVmxExitExceptionNmi = 0;
constexpr u32 kVmxExitExternalInterrupt = 1;
constexpr u32 kVmxExitTripleFault = 2;
constexpr u32 kVmxExitInit = 3;
constexpr u32 kVmxExitSipi = 4;
constexpr u32 kVmxExitInterruptWindow = 7;
constexpr u32 kVmxExitNmiWindow = 8;
constexpr u32 kVmxExitTaskSwitch = 9;
constexpr u32 kVmxExitCpuid = 10;
constexpr u32 kVmxExitGetsec = 11;
constexpr u32 kVmxExitHlt = 12;
constexpr u32 kVmxExitInvd = 13;
constexpr u32 kVmxExitInvlpg = 14;
constexpr u32 kVmxExitRdpmc = 15;
constexpr u32 kVmxExitRdtsc = 16;
constexpr u32 kVmxExitVmcall = 18;
constexpr u32 kVmxExitVmxon = 27;
constexpr u32 kVmxExitCrAccess = 28;
constexpr u32 kVmxExitMovDr = 29;
constexpr u32 kVmxExitIo = 30;
constexpr u32 kVmxExitRdmsr = 31;
constexpr u32 kVmxExitWrmsr = 32;
constexpr u32 kVmxExitInvalidState = 33;
constexpr u32 kVmxExitMwait = 36;
constexpr u32 kVmxExitMonitor = 39;
constexpr u32 kVmxExitPause = 40;
constexpr u32 kVmxExitTprBelowThreshold = 43;
constexpr u32 kVmxExitApicAccess = 44;
constexpr u32 kVmxExitEptViolation = 48;
constexpr u32 kVmxExitEptMisconfig = 49;
constexpr u32 kVmxExitInvept = 50;
constexpr u32 kVmxExitRdtscp = 51;
constexpr u32 kVmxExitInvvpid = 53;
constexpr u32 kVmxExitWbinvd = 54;
constexpr u32 kVmxExitXsetbv = 55;
constexpr u32 kVmxExitRdrand = 57;
constexpr u32 kVmxExitVmfunc = 59;
constexpr u32 kVmxExitXrstors = 64;

// ---- exit information ----------------------------------------------------------------------
// The basic exit reason in the low half of the exit-reason field.
constexpr u32 kVmxExitReasonMask = 0xFFFF;

// Interruption information (entry, exit and IDT vectoring).
constexpr u32 kVmxEventVectorMask = 0xFF;
constexpr u32 kVmxEventTypeMask = 7u << 8;
constexpr u32 kVmxEventExternal = 0u << 8;
constexpr u32 kVmxEventNmi = 2u << 8;
constexpr u32 kVmxEventException = 3u << 8;
constexpr u32 kVmxEventSoftInterrupt = 4u << 8;   // INT n
constexpr u32 kVmxEventPrivilegedSoft = 5u << 8;  // INT1
constexpr u32 kVmxEventSoftException = 6u << 8;   // INT3, INTO
constexpr u32 kVmxEventErrorValid = 1u << 11;
constexpr u32 kVmxEventNmiUnblocking = 1u << 12;  // exit and vectoring information only
constexpr u32 kVmxEventValid = 1u << 31;

// Qualification of an I/O instruction exit.
constexpr u64 kVmxIoQualSizeMask = 7;  // the access size less one
constexpr u64 kVmxIoQualIn = 1u << 3;
constexpr u64 kVmxIoQualString = 1u << 4;
constexpr u64 kVmxIoQualRep = 1u << 5;
constexpr u32 kVmxIoQualPortShift = 16;

// Instruction information of an INS or OUTS exit.
constexpr u32 kVmxInsnInfoAddressShift = 7;  // 0, 1, 2: 16-, 32-, 64-bit addresses
constexpr u32 kVmxInsnInfoAddressMask = 3;
constexpr u32 kVmxInsnInfoSegmentShift = 15;  // the segment of OUTS, in GuestSegment order
constexpr u32 kVmxInsnInfoSegmentMask = 7;

// Qualification of a control-register access.
constexpr u64 kVmxCrQualNumberMask = 0xF;
constexpr u32 kVmxCrQualTypeShift = 4;
constexpr u32 kVmxCrQualTypeMask = 3;
constexpr u32 kVmxCrQualMovTo = 0;
constexpr u32 kVmxCrQualMovFrom = 1;
constexpr u32 kVmxCrQualClts = 2;
constexpr u32 kVmxCrQualLmsw = 3;
constexpr u32 kVmxCrQualRegShift = 8;
constexpr u32 kVmxCrQualRegMask = 0xF;
constexpr u32 kVmxCrQualLmswShift = 16;  // LMSW's source data, bits 0-3 of CR0
constexpr u32 kVmxCrQualLmswMask = 0xF;

// Qualification of an EPT violation: the access that caused it.
constexpr u64 kVmxEptQualRead = 1u << 0;
constexpr u64 kVmxEptQualWrite = 1u << 1;
constexpr u64 kVmxEptQualFetch = 1u << 2;

// Qualification of a task switch: the new TSS's selector and what started it.
constexpr u64 kVmxTaskQualSelectorMask = 0xFFFF;
constexpr u32 kVmxTaskQualSourceShift = 30;
constexpr u32 kVmxTaskQualSourceMask = 3;
constexpr u32 kVmxTaskSourceCall = 0;
constexpr u32 kVmxTaskSourceIret = 1;
constexpr u32 kVmxTaskSourceJump = 2;
constexpr u32 kVmxTaskSourceGate = 3;  // a task gate in the IDT

// Qualification of an APIC-access exit: the page offset and the kind of access.
constexpr u64 kVmxApicQualOffsetMask = 0xFFF;
constexpr u32 kVmxApicQualTypeShift = 12;
constexpr u32 kVmxApicQualTypeMask = 0xF;
constexpr u32 kVmxApicAccessRead = 0;  // a linear data read; 1 a linear data write
constexpr u32 kVmxApicAccessWrite = 1;

constexpr u32 kVmxActivityActive = 0;
constexpr u32 kVmxActivityWaitSipi = 3;
constexpr u32 kVmxMsrBitmapSize = 0x1000;

// The capability MSRs the controls are computed from: each control word
// holds its allowed-0 settings (bits that must be 1) in the low half and its
// allowed-1 settings in the high half.
struct VmxCapabilities {
    u64 basic;
    u64 pin, proc, proc2, exit, entry;
    u64 cr0Fixed0, cr0Fixed1, cr4Fixed0, cr4Fixed1;
};
// Reads them; the TRUE control MSRs where IA32_VMX_BASIC bit 55 offers them,
// the secondary controls only where the primary ones can activate them.
void vmxReadCapabilities(VmxCapabilities* caps);

// 64-bit fields (encodings 0x2xxx) have a high-half encoding of their own;
// natural-width ones are read and written whole. Inline: every exit reads
// and writes a score of fields.
inline bool vmxFieldIs64(u32 encoding) { return ((encoding >> 13) & 3) == 1; }
inline u64 vmxField(VmcsAccess* vmcs, u32 encoding) {
    return vmxFieldIs64(encoding) ? vmcs->read64(encoding) : vmcs->read(encoding);
}
inline void vmxSetField(VmcsAccess* vmcs, u32 encoding, u64 value) {
    const u32 low = static_cast<u32>(value);
    const u32 high = static_cast<u32>(value >> 32);
    if (vmxFieldIs64(encoding)) vmcs->write64(encoding, low, high);
    else vmcs->write(encoding, low, high);
}

// The host-state fields from this CPU as it runs now: control registers,
// flat selectors, TR, GDTR and IDTR bases, PAT, EFER and SYSENTER. The
// switch stub writes host RIP and RSP itself.
void vmxWriteHostState(VmcsAccess* vmcs);
