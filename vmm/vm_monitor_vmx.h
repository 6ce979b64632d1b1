// The monitor of a privileged OS's core on VT-x: the guest is the OS itself,
// entered at its entry point with its registers as an unrestricted guest
// under EPT built from its memory map. Only what lies outside its share
// exits: ports through the I/O bitmaps, a few MSRs through the MSR bitmap,
// EPT violations, CPUID, the control-register bits VMX forces, the VMX
// instructions, XSETBV, WBINVD, INIT and start-up IPIs.
//
// A CPU without EPT, unrestricted guest or the PAT controls has no monitor:
// vmxMonitorAvailable says so before any core is started.
#pragma once

#include "cpu/interrupts.h"
#include "kernel/types.h"
#include "vmm/vm_monitor.h"

class VmcsAccess;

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
constexpr u32 kVmxExitTripleFault = 2;
constexpr u32 kVmxExitInit = 3;
constexpr u32 kVmxExitSipi = 4;
constexpr u32 kVmxExitNmiWindow = 8;
constexpr u32 kVmxExitTaskSwitch = 9;
constexpr u32 kVmxExitCpuid = 10;
constexpr u32 kVmxExitHlt = 12;
constexpr u32 kVmxExitVmcall = 18;
constexpr u32 kVmxExitVmxon = 27;
constexpr u32 kVmxExitCrAccess = 28;
constexpr u32 kVmxExitIo = 30;
constexpr u32 kVmxExitRdmsr = 31;
constexpr u32 kVmxExitWrmsr = 32;
constexpr u32 kVmxExitInvalidState = 33;
constexpr u32 kVmxExitEptViolation = 48;
constexpr u32 kVmxExitInvept = 50;
constexpr u32 kVmxExitInvvpid = 53;
constexpr u32 kVmxExitWbinvd = 54;
constexpr u32 kVmxExitXsetbv = 55;
constexpr u32 kVmxExitVmfunc = 59;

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

struct VmxControls {
    u32 pin, proc, proc2, exit, entry;
};
// What a control computation misses; 0 when nothing.
constexpr u32 kVmxMissingSecondary = 1;
constexpr u32 kVmxMissingEpt = 2;
constexpr u32 kVmxMissingUnrestricted = 3;
constexpr u32 kVmxMissingPat = 4;
constexpr u32 kVmxMissingMsrBitmaps = 5;
constexpr u32 kVmxMissingIoBitmaps = 6;
// The controls of a monitor core: every word from its required bits, plus
// EPT, unrestricted guest, the MSR bitmap, the I/O bitmaps (or none), PAT and
// EFER switched at entry and exit, RDTSCP, INVPCID and XSAVES where allowed.
// 0, or the kVmxMissing* of the first feature the CPU lacks.
u32 vmxComputeControls(const VmxCapabilities& caps, bool ioBitmaps, bool hostLongMode, VmxControls* out);
// The CPU can run the monitor: VMX with every control it needs.
bool vmxMonitorAvailable();

// The per-OS 4 KB MSR bitmap, built once before the OS's first core runs:
// the VMX capability MSRs read as 0 and cannot be written, the x2APIC
// interrupt command register is checked.
void vmxBuildMsrBitmap(u8* bitmap);

// The NMI hook of a monitor's core (argument: the monitor). An NMI that
// reaches the hypervisor there belongs to the OS: it is delivered to the
// guest at its next NMI window, or at the next entry on a CPU without
// NMI-window exiting.
HandlerResult vmxMonitorNmiHook(InterruptFrame* frame, u32 monitor);

class VmMonitorVmx final : public VmMonitor {
public:
    VmMonitorVmx(u32 apicId, OsRecord* os, OsModeRecord* mode, OsModeCpu* slot, VmMonitorOs* perOs);
    ~VmMonitorVmx() override;

    // ---- GuestCpu slots kept in the VMCS -----------------------------------
    void addToReg(u32 reg, u64 addend) override;
    void subFromReg(u32 reg, u64 subtrahend) override;
    void skipInstruction(u32 length) override;

    // ---- vendor slots -------------------------------------------------------
    u64 guestPhysToHost(u64 physical) override;
    u64 getCr0() override;
    u64 getCr3() override;
    u64 getCr4() override;
    u64 getEfer() override;
    u64 getRflags() override;
    void setRflags(u64 flags) override;
    u64 getSegmentBase(u32 segment) override;
    bool mapPage(u64 physical, u64 host, bool read, bool write, bool execute, bool flag4) override;
    bool init() override;
    bool run() override;
    bool shutdown() override;

    // One exit recorded in the VMCS; true when the guest may continue.
    bool handleExit();
    // The VMCS the exits are read from and the controls in force (host tests
    // bring a VMCS of their own; init selects the CPU's).
    void attach(VmcsAccess* vmcs, const VmxCapabilities& caps, const VmxControls& controls);
    // Guest state from the mode record, as at the start of run.
    bool setUpGuest();
    bool waitingForStartup() const { return waitingSipi_ != 0; }
    // What the NMI hook does on this core.
    void nmiArrived();

private:
    u64 field(u32 encoding);
    void setField(u32 encoding, u64 value);
    void loadExitState();
    void injectException(u8 vector, bool errorCode);
    u64 fixedCr0(u64 value) const;
    u64 fixedCr4(u64 value) const;
    bool setUpControls();
    void setUpHost();
    bool setUpSegments();
    bool cpuidExit();
    bool msrExit(bool write);
    bool crExit();
    // False when the value is the guest's #GP (injected).
    bool writeCr0(u64 value);
    bool ioInstructionExit();
    bool stringIoFrame(u32* segment, u32* addressSize);
    bool sipiExit();
    bool xsetbvExit();
    bool writeIcr(u32 low, u32 high, bool x2apic);
    void invalidateEpt();

    VmcsAccess* vmcs_ = nullptr;
    u8 ownsVmcs_ = 0;
    VmxCapabilities caps_{};
    VmxControls controls_{};
    u64 eptPointer_ = 0;
    u8* vmxonRegion_ = nullptr;
    u8* vmcsRegion_ = nullptr;
    u8 launched_ = 0;
    u8 waitingSipi_ = 0;
    u8 skipFailed_ = 0;
    u8 vmxOn_ = 0;
    // The length of the exiting instruction, 0 for an exit that has none
    // (EPT violations): that one is decoded.
    u32 exitLength_ = 0;
    u32 icrHigh_ = 0;

    intHandlerRecord nmiHook_{};
    u8 nmiHooked_ = 0;

    friend class VmxApicGuard;
    MonRangeHandler* apicGuard_ = nullptr;
};
