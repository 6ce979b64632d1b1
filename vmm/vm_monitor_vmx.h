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
#include "vmm/vmx_common.h"

class VmcsAccess;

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
// the VMX capability and cache-allocation MSRs read as 0 and cannot be
// written, the x2APIC interrupt command register is checked.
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
    // A 32-bit hardware task switch carried out on the guest's TSSs; false
    // when the new TSS or one of its segments cannot be read.
    bool taskSwitchExit();
    bool readLinear(u64 linear, void* buffer, u32 size);
    bool writeLinear(u64 linear, const void* buffer, u32 size);
    // The GDT descriptor of selector as VMCS base, limit and access rights;
    // false when it lies outside the GDT or cannot be read.
    bool gdtSegment(u16 selector, u64* base, u32* limit, u32* access);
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
