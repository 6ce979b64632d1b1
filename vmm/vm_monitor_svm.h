// The monitor of a privileged OS's core on AMD-V: the guest is the OS
// itself, entered at its entry point with its registers, under nested paging
// built from its memory map. Only what lies outside its share exits: ports
// through the I/O permission map, a few MSRs, nested page faults, CPUID, the
// SVM instructions and INIT.
//
// Works without next-RIP saving and decode assists: the I/O exit gives the
// next RIP, the other handled exits have fixed lengths, and a skipped memory
// access is decoded.
#pragma once

#include "cpu/apic.h"
#include "cpu/interrupts.h"
#include "kernel/types.h"
#include "vmm/svm_access.h"
#include "vmm/svm_intercepts.h"
#include "vmm/vm_monitor.h"
#include "vmm/vmcb.h"

// MSRs the monitor intercepts beyond the SVM control ones.
constexpr u32 kMsrStar = 0xC0000081;
constexpr u32 kMsrLstar = 0xC0000082;
constexpr u32 kMsrCstar = 0xC0000083;
constexpr u32 kMsrSfmask = 0xC0000084;
constexpr u32 kMsrKernelGsBase = 0xC0000102;
constexpr u32 kMsrTscAux = 0xC0000103;
constexpr u32 kMsrXss = 0xDA0;
constexpr u64 kVmCrRInit = 1ull << 1;

// The per-OS map: built once, before the OS's first core runs, and only read
// by its cores afterwards.
void svmBuildMsrMap(u8* map);

// The NMI hook of a monitor's core (argument: the monitor). An NMI that
// reaches the hypervisor there came for the OS (the guest takes those that
// arrive while it runs): it is queued for the guest.
HandlerResult svmMonitorNmiHook(InterruptFrame* frame, u32 monitor);

class VmMonitorSvm final : public VmMonitor {
public:
    VmMonitorSvm(u32 apicId, OsRecord* os, OsModeRecord* mode, OsModeCpu* slot, VmMonitorOs* perOs);
    ~VmMonitorSvm() override;

    // ---- GuestCpu slots kept in the VMCB ----------------------------------
    void addToReg(u32 reg, u64 addend) override;
    void subFromReg(u32 reg, u64 subtrahend) override;
    void skipInstruction(u32 length) override;

    // ---- vendor slots -----------------------------------------------------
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
    void queueNmi() override { nmiPending_ = 1; }

    // One exit recorded in the VMCB; true when the guest may continue.
    bool handleExit();
    // The VMCB the exits are read from, and the per-OS MSR map (host tests
    // bring their own; init takes the core's area and the mode record's).
    void attach(Vmcb* vmcb, u64 physical, u8* msrMap);
    Vmcb* vmcb() const { return vmcb_; }
    // Before each VMRUN, with GIF clear: a queued NMI goes in through
    // EVENTINJ unless the guest is still in its NMI handler (from the
    // injection to the end of its IRET) or an exception goes in first.
    void injectPendingNmi() {
        if (nmiPending_ != 0 || iretAwaited_ != 0) injectQueuedNmi();
    }
    bool nmiPending() const { return nmiPending_ != 0; }

protected:
    void readExitMode(ExitMode* mode) override;

private:
    void injectQueuedNmi();
    void loadExitState();
    void injectException(u8 vector, bool errorCode);
    // The port and CPUID exits count themselves, read what they use of the
    // VMCB and move RIP; otherExit does that for the rest (it takes the
    // exit code from the VMCB, so that handleExit ends in a jump to it).
    bool otherExit();
    bool cpuidExit();
    bool msrExit();
    bool msrWriteChecked(u32 msr, u64 value);
    bool ioioExit();
    bool initExit();
    // A parked core's start in real mode at selector:0, no longer parked.
    void startRealMode(u16 selector);
    // The 32-bit hardware task switch (task_switch.h) on the VMCB's guest
    // state: a refused switch is the OS's #TS; false, the OS to stop, when
    // the switch fails once it has written or its instruction is unknown.
    bool taskSwitchExit();
    // MOV to CR4, checked as the processor checks it.
    bool cr4WriteExit();
    bool setUpVmcb();
    bool setUpSegments();

    u32 svmFeatures_ = 0;
    Vmcb* vmcb_ = nullptr;
    u64 vmcbPhysical_ = 0;
    u8* msrMap_ = nullptr;
    u8 skipFailed_ = 0;
    // init switched this core to long mode; shutdown switches it back.
    u8 longModeEntered_ = 0;
    SvmAccess* access_ = nullptr;
    // The next RIP of the exit being handled (the I/O exit names it), 0 when
    // the length has to be decoded.
    u64 nextRip_ = 0;

    // The guest's NMI blocking, kept here since the VMCB does not show it:
    // set at the injection, over once the IRET that ends the handler has
    // run (the IRET intercept fires before it, at iretRip_).
    volatile u8 nmiPending_ = 0;
    u8 nmiInService_ = 0;
    u8 iretAwaited_ = 0;
    u8 windowAsked_ = 0;
    u64 iretRip_ = 0;
    intHandlerRecord nmiHook_{};
    u8 nmiHooked_ = 0;
};
