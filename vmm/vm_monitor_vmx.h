// The monitor of a privileged OS's core on VT-x: the guest is the OS itself,
// entered at its entry point with its registers under EPT built from its
// memory map, as an unrestricted guest where the CPU offers it. Only what lies outside its share
// exits: ports through the I/O bitmaps, a few MSRs through the MSR bitmap,
// EPT violations, CPUID, the control-register bits VMX forces, the VMX
// instructions, XSETBV, WBINVD, INIT and start-up IPIs.
//
// Without unrestricted guest the CPU runs the OS with paging always on: while
// the OS has paging off, CR3 holds the identity page directory at its E1000
// guest address, and the monitor owns PE, PG and the paging bits of CR4,
// showing the OS its own values through the read shadows. Real-mode code
// cannot run there: an OS entered in real mode has no monitor, and one that
// clears PE is stopped.
//
// A CPU without EPT or the PAT controls has no monitor: vmxMonitorAvailable
// says so before any core is started.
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
// EPT, unrestricted guest (when asked for), the MSR bitmap, the I/O bitmaps
// (or none), PAT and EFER switched at entry and exit, RDTSCP, INVPCID and
// XSAVES where allowed. Without unrestricted guest CR3 loads and stores exit
// where the CPU lets them, for the OS's paging-off start.
// 0, or the kVmxMissing* of the first feature the CPU lacks.
u32 vmxComputeControls(const VmxCapabilities& caps, bool ioBitmaps, bool hostLongMode, VmxControls* out,
                       bool unrestricted = true);
// The CPU can run the monitor: VMX with every control it needs, with or
// without unrestricted guest.
bool vmxMonitorAvailable(bool unrestricted = true);

// The per-OS 4 KB MSR bitmap, built once before the OS's first core runs:
// the VMX capability and cache-allocation MSRs read as 0 and cannot be
// written, the x2APIC interrupt command register is checked. Without
// unrestricted guest EFER exits too: the monitor keeps the OS's LME until
// the OS turns paging on.
void vmxBuildMsrBitmap(u8* bitmap, bool interceptEfer = false);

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
    bool unmapPage(u64 physical, u64 host) override;
    bool init() override;
    bool run() override;
    bool shutdown() override;
    // As an NMI the hook caught: it waits for the guest's NMI window.
    void queueNmi() override { nmiArrived(); }

    // One exit recorded in the VMCS; true when the guest may continue.
    bool handleExit();
    // The VMCS the exits are read from and the controls in force (host tests
    // bring a VMCS of their own; init selects the CPU's).
    void attach(VmcsAccess* vmcs, const VmxCapabilities& caps, const VmxControls& controls);
    // Guest state from the mode record, as at the start of run.
    bool setUpGuest();
    // Without unrestricted guest: the OS has paging on, the CR3 and EFER it
    // has written (the CPU's hold the identity directory and no LME while
    // its paging is off).
    bool guestPaging() const { return guestPaging_ != 0; }
    u64 keptCr3() const { return keptCr3_; }
    u64 keptEfer() const { return keptEfer_; }
    // What the NMI hook does on this core.
    void nmiArrived();

protected:
    void readExitMode(ExitMode* mode) override;

private:
    u64 field(u32 encoding);
    void setField(u32 encoding, u64 value);
    void loadExitState();
    void injectException(u8 vector, bool errorCode);
    u64 fixedCr0(u64 value) const;
    u64 fixedCr4(u64 value) const;
    u64 cr4FixedMask() const;
    u64 pagingOffCr4(u64 visible) const;
    u64 procControls(bool paging);
    // CR3 as the guest reads it.
    u64 guestCr3();
    bool setUpControls();
    void setUpHost();
    bool setUpSegments();
    bool cpuidExit();
    bool msrExit(bool write);
    bool crExit();
    bool unrestricted() const { return (controls_.proc2 & kVmxProc2UnrestrictedGuest) != 0; }
    // False when the value is the guest's #GP (injected).
    bool writeCr0(u64 value);
    // Without unrestricted guest: the paging switch of a CR0 write; false
    // when it is the guest's #GP (injected, nothing changed).
    bool switchPaging(u64 value);
    // False when the value is the guest's #GP (injected).
    bool writeCr3(u64 value);
    // False when the value is the guest's #GP (injected, nothing changed).
    bool writeCr4(u64 value);
    // The four PDPTEs of PAE paging from the table at cr3; false (nothing
    // written) when it lies outside the OS's memory.
    bool loadPdptes(u64 cr3);
    bool eferExit(bool write);
    bool ioInstructionExit();
    bool sipiExit();
    // A parked core's start in real mode at the start-up vector's page, no
    // longer parked.
    void startRealMode(u8 startVector);
    bool xsetbvExit();
    // The 32-bit hardware task switch (task_switch.h) on the VMCS's guest
    // state: a refused switch is the OS's #TS; false, the OS to stop, when
    // the switch fails once it has written.
    bool taskSwitchExit();
    void invalidateEpt();

    VmcsAccess* vmcs_ = nullptr;
    u8 ownsVmcs_ = 0;
    VmxCapabilities caps_{};
    VmxControls controls_{};
    u64 eptPointer_ = 0;
    u8* vmxonRegion_ = nullptr;
    u8* vmcsRegion_ = nullptr;
    u8 launched_ = 0;
    u8 skipFailed_ = 0;
    u8 guestPaging_ = 1;
    u64 keptCr3_ = 0;
    u64 keptEfer_ = 0;
    u8 vmxOn_ = 0;
    // The length of the exiting instruction, 0 for an exit that has none
    // (EPT violations): that one is decoded.
    u32 exitLength_ = 0;

    intHandlerRecord nmiHook_{};
    u8 nmiHooked_ = 0;
};
