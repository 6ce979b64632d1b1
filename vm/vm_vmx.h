// The Intel virtual CPU of a virtualized OS: one CPU of the OS run under
// VT-x with EPT, as an unrestricted guest where the OS's mode record says so
// (mode byte 204 bit 5). Without it the virtual CPU runs only protected-mode
// code: PE and PG stay on in the processor, a guest with paging off runs on
// the OS's identity page directory (4 MB pages, the guest's CR3 and paging
// bits of CR4 kept in its paging context and shown through the read
// shadows), and a guest that clears PE leaves the run for the runner's
// real mode (the virtual-8086 monitor and the emulator). The emulated CPU state (EmuCpu) is
// the master copy of the guest's registers: each run loads it into the VMCS
// and each stop writes the VMCS back. Guest-physical pages reach the EPT
// only through the VM's maps (the OS's checked guest memory and the MMIO
// bus's device pages); a page the OS does not own is never backed by host
// memory. Ports go to the VM's port bus, CPUID and MSRs to the VM's models,
// interrupts come from the CPU's interrupt source by event injection.
#pragma once

#include "cpu/interrupts.h"
#include "emu/exec_engine.h"
#include "kernel/hw.h"
#include "kernel/types.h"
#include "vm/vcpu_exit.h"
#include "vm/vcpu_guest.h"
#include "vm/vm_guest_xcr0.h"
#include "vm/vm_svm.h"
#include "vmm/guest_cpu.h"
#include "vmm/mmio_decoder.h"
#include "vmm/slat.h"
#include "vmm/vm_exit.h"
#include "vmm/vmx_common.h"

class VmOs;
class VmCpuState;
struct GmmuPagingHolder;
class Vlapic;
class VmcsAccess;
class PagePool;
struct VmOsView;
struct OsModeRecord;

// Run results beyond the emulated CPU's events.
constexpr u32 kVmVmxStartFailed = 19;
// Errors recorded on the VM's stop path.
constexpr u32 kErrVmVmxUnhandledExit = 104;
constexpr u32 kErrVmVmxMissingControls = 134;  // no PAT switching, secondary controls or EPT
constexpr u32 kLocVmVmx = 0x07150000;

// ---- what the guest's controls depend on ----------------------------------------------------
struct VmVmxControlOptions {
    u8 haltExiting;    // the firmware asks for HLT exits
    u8 mwaitExiting;   // ... and MWAIT exits
    u8 wbinvdAllowed;  // the OS may flush the caches itself
    u8 useVpid;        // the VPID setting of the system
    u8 helperMachine;  // #UD exits
    u8 hostLongMode;
    u8 virtualApic;  // APIC accesses exit as APIC-access exits (mode byte 204 bit 2)
    u8 tprShadow;    // ... and the TPR lives in the virtual-APIC page (bit 3)
    u8 osNumber;
    u8 cpu;
    // Mode byte 204 bit 5: real mode and paging-off stretches run in the
    // hardware. Without it PE and PG are forced on, the guest runs on the
    // OS's identity directory while its paging is off, and its real mode is
    // the runner's (the virtual-8086 monitor and the emulator).
    u8 unrestricted;
};

struct VmVmxControls {
    u32 pin, proc, proc2, exit, entry;
    u32 exceptionBitmap;
    u16 vpid;  // 0: none
};

constexpr u32 kVmcsTscOffset = 0x2010;
constexpr u32 kVmcsVirtualApicAddress = 0x2012;
constexpr u32 kVmcsApicAccessAddress = 0x2014;
constexpr u32 kVmcsTprThreshold = 0x401C;
constexpr u32 kVmVmxVirtualTpr = 0x80;  // the TPR's offset in the virtual-APIC page
constexpr u8 kVmVmxVectorDb = 1;

// Primary controls beyond the monitor's.
constexpr u32 kVmxPinExternalInterrupt = 1u << 0;
constexpr u32 kVmxProcInterruptWindow = 1u << 2;
constexpr u32 kVmxProcTscOffsetting = 1u << 3;
constexpr u32 kVmxProcInvlpg = 1u << 9;
constexpr u32 kVmxProcMwait = 1u << 10;
constexpr u32 kVmxProcRdpmc = 1u << 11;
constexpr u32 kVmxProcRdtsc = 1u << 12;
constexpr u32 kVmxProcCr8Load = 1u << 19;
constexpr u32 kVmxProcCr8Store = 1u << 20;
constexpr u32 kVmxProcTprShadow = 1u << 21;
constexpr u32 kVmxProcMovDr = 1u << 23;
constexpr u32 kVmxProcMonitor = 1u << 29;
constexpr u32 kVmxProcPause = 1u << 30;
constexpr u32 kVmxProc2VirtualizeApic = 1u << 0;
constexpr u32 kVmxProc2Vpid = 1u << 5;
constexpr u32 kVmxProc2Wbinvd = 1u << 6;
constexpr u32 kVmxExitAckInterrupt = 1u << 15;
constexpr u32 kVmxExitSaveDebug = 1u << 2;
constexpr u32 kVmxEntryLoadDebug = 1u << 2;

// The guest's controls: every word from its required bits, external
// interrupts, NMIs and the interrupt window exiting, EPT, unrestricted
// guest where the OS runs with it (else CR3 exits), I/O and MSR bitmaps,
// PAT switched at entry and exit, EFER where the CPU switches it,
// APIC-access virtualization and the TPR shadow (which removes the CR8
// exits) where the OS and the processor have them. 0, or 134 when PAT
// switching, the secondary controls or EPT are missing, or unrestricted
// guest for an OS that runs with it.
u32 vmVmxComputeControls(const VmxCapabilities& caps, const VmVmxControlOptions& options, VmVmxControls* out);

// The 4 KB MSR bitmap of one vCPU: every MSR exits except the per-thread
// ones the guest may reach directly (PAT too unless write combining is
// off for the OS).
void vmVmxBuildMsrBitmap(u8* bitmap, bool trapPat);
bool vmVmxMsrExits(const u8* bitmap, u32 msr, bool write);

// ---- the cache-control throttle -------------------------------------------------------------
// The PMU operations the throttle needs (the kernel's on hardware, a test's
// fake otherwise: neither Bochs nor QEMU TCG has a PMU).
struct VmVmxPmu {
    void* context;
    bool (*write)(void* context, u32 msr, u64 value);  // #GP-safe
    void (*unmaskCounterLint)(void* context, bool unmask);
};
struct VmVmxCacheControl {
    u8 enabled;
    u64 preload;
    u32 delayUs;
};
// The default number of events between stalls for a throttle of 1 to 48.
u64 vmVmxCacheThreshold(u32 throttle);
// The event the processor model counts for the throttle, from its CPUID
// leaves 0, 1 and 0xA: the architectural last-level-cache misses of an
// Intel family-6 processor whose PMU offers them; false for others (the
// /SYSTEM keys name the event there).
constexpr u32 kVmVmxLlcMissEvent = 0x2E;
constexpr u32 kVmVmxLlcMissMask = 0x41;
bool vmVmxCachePmcEvent(const CpuidRegs& leaf0, const CpuidRegs& leaf1, const CpuidRegs& leafA, u32* event, u32* mask);
// Programs the counted event and works out the preload; disabled for a
// throttle of 0.
void vmVmxCacheControlInit(VmVmxCacheControl* control, const VmVmxPmu& pmu, u32 throttle, u32 event, u32 mask,
                           u64 threshold, u32 delayUs);
// Before each entry: the counter restarts from the preload.
void vmVmxCacheControlArm(const VmVmxCacheControl& control, const VmVmxPmu& pmu);

// What one run did, for the runner's statistics and the tests.
struct VmVmxCounters {
    u32 exits;
    u32 runs;
    u32 ioExits;
    u32 eptViolations;
    u32 injected;
    u32 refusedPages;
};

// How the host CPU reaches long mode when a guest first enters IA-32e mode
// on a 32-bit host (VMX is off meanwhile), and how it goes back at the
// vCPU's teardown. The core runner's switch (the default) turns the core's
// host space into 4-level tables; a kernel test brings tables of its own.
struct VmVmxHostSwitch {
    void* context;
    // True when long mode is active afterwards; *saved gets what back needs.
    bool (*toLong)(void* context, u32* saved);
    void (*back)(void* context, u32 saved);
};
// The runner's, for the vCPU of state: the calling CPU's core converts the
// host space of state when it is the one the core runs in (else the switch
// fails, and back converts the tables alone).
VmVmxHostSwitch vmVmxCoreHostSwitch(VmCpuState* state);

// The per-CPU VMX state of the virtual CPU: the VMXON region inside the
// block it was cut from, the capabilities read when VMX went on, the VMCS
// access object (the CPU's own unless a host test brought one) and whether
// VMX is on.
struct VmxContext {
    u8* vmxonRegion = nullptr;
    void* vmxonBlock = nullptr;
    VmxCapabilities caps{};
    VmcsAccess* vmcs = nullptr;
    u8 ownsVmcs = 0;
    u8 on = 0;
};

class VmVmx final : public VcpuGuest, private VmSecondLevelCpu {
public:
    VmVmx(VmOs* vm, VmOsView* view, VmCpuState* state, u8 cpu);
    ~VmVmx() override;

    // ---- GuestCpu ------------------------------------------------------------------------
    bool fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) override;
    bool isLongMode() override;
    void getCodeSize(u8* csL, u8* csD) override;
    bool isProtectedMode() override;
    u32 getFlags() override;
    void setFlags(u32 flags) override;
    u64 getReg(u32 reg) override;
    u64 readReg(u32 reg, u32 size) override;
    void addToReg(u32 reg, u64 addend) override;
    void subFromReg(u32 reg, u64 subtrahend) override;
    void writeReg(u32 reg, u64 value, u32 size, bool zeroExtend) override;
    void skipInstruction(u32 length) override;
    bool readVirt64(u64 address, u64* value) override;
    bool writeVirt(u64 address, u64 value, u32 size) override;
    u64 linearFromReg(u32 operandSize, u32 segment, u32 reg) override;

    // ---- ExecEngine ----------------------------------------------------------------------
    // Copies the segment registers from the VMCS into the CPU state.
    void notify() override;
    // VMX on, the exit loop and VMX off; the event that ended the loop, or 19
    // when the start failed (VMX unusable or locked off, a control missing,
    // an entry the processor refused). Host interrupts stay as the caller
    // has them.
    u32 run(u64 budget) override;
    // Out of VMX operation for a switch to another context in the middle of
    // an exit (the VMCS kept in memory), and back in; the next entry
    // launches.
    void leaveHardware() override;
    void reenterHardware() override;

    // ---- Set-up ---------------------------------------------------------------------------
    // The pages the vCPU works in: the VMXON region, the VMCS, its MSR
    // bitmap and the mapped EPT table pool.
    void attach(u8* vmxonRegion, u8* vmcsRegion, u8* msrBitmap, u32 tablePool, u32 tablePoolSize);
    // The APIC-access page (mapped at the guest's APIC base; its accesses
    // exit) and the virtual-APIC page (the TPR shadow): without them the
    // local APIC page is a device page behind EPT violations.
    void attachApicPages(u8* apicAccess, u8* virtualApic);
    // The creation's pages, given back with the object.
    void ownPages(PagePool* pool, void* vmcs, void* msrBitmap, void* vmxonBlock, u32 window, u32 windowSize);
    void ownApicPages(void* apicAccess, void* virtualApic);
    // The VMCS the fields go to (host tests bring one; run selects the CPU's).
    void useVmcs(VmcsAccess* vmcs, const VmxCapabilities& caps);
    void setIrqSource(const VmSvmIrqSource* source);
    // Null: the runner's (vmVmxCoreHostSwitch).
    void setHostSwitch(const VmVmxHostSwitch* hostSwitch) { hostSwitch_ = hostSwitch; }
    // The host was switched to long mode for this vCPU's guest.
    bool hostSwitchedToLong() const { return hostLong_ != 0; }
    void useVlapic(Vlapic* lapic);

    // Writes the controls, the host state and the guest state; false when a
    // control is missing (error 134) or the guest state cannot be entered.
    bool setUpVmcs();
    // One exit recorded in the VMCS; true when the guest may continue.
    bool handleExit();
    // EmuCpu to VMCS, and back (0 full, 2 segment registers only).
    bool loadGuestState();
    void storeGuestState(u32 depth);
    // Before each entry: an interrupt or NMI of the source injected, or the
    // window asked for.
    void pollInterrupts();
    // NMI-window exits exist only with virtual NMIs.
    bool nmiWindowUsable() const {
        return (controls_.pin & kVmxPinVirtualNmis) != 0 && ((vmx_.caps.proc >> 32) & kVmxProcNmiWindow) != 0;
    }
    bool readMsr(u32 msr, u64* value);
    bool writeMsr(u32 msr, u64 value);

    // The OS's memory access throttle: the counter, its stall handler on
    // vector 0x32 and the /SYSTEM keys that name the counted event. Before
    // each entry the counter restarts; at the end of a run its interrupt is
    // masked again.
    void setUpCacheControl();
    void armCacheControl();
    void endCacheControl();
    u32 cacheDelay() const { return cache_.delayUs; }

    const VmVmxControls& controls() const { return controls_; }
    const VmVmxCounters& counters() const { return counters_; }
    const VmExitCounts& exitCounts() const { return exitCounts_; }
    u64 eptPointer() const { return eptPointer_; }
    u64 guestEfer() const { return guestEfer_; }
    bool unrestricted() const { return unrestricted_ != 0; }

private:
    u64 field(u32 encoding);
    void setField(u32 encoding, u64 value);
    bool startRun();
    void stopRun();
    void loadExitState();
    void finishExitState();
    void syncControlState();
    u64 guestCr0();
    u64 guestCr4();
    bool writeCr0(u64 value);
    // With VMX off, the host to long mode, VMX on again with the long-mode
    // access and the VMCS set up again from the CPU state, whose CR0 becomes
    // cr0; the next entry launches. False when the host stays 32-bit (VMX is
    // on again with the VMCS as it was).
    bool switchHostToLong(u64 cr0);
    bool reenterVmx();
    void switchHostBack();
    bool writeCr4(u64 value);
    bool writeCr3(u64 value);
    // Without unrestricted guest: the processor's CR3 and CR4 from the
    // paging context (the identity directory while the guest's paging is
    // off); false when the guest's PAE tables lie outside its memory.
    bool applyPaging();
    // EFER as the VMCS takes it: without unrestricted guest no LME while
    // the guest's paging is off (the processor's is on).
    u64 eferField(bool paging) const;
    // The guest's paging context (vm_vmx_paging.cpp): made at
    // construction, told each write of CR0 (with the guest's LMA), CR3 or
    // CR4; false when it cannot follow.
    enum class PagingReg : u8 { Cr0, Cr3, Cr4 };
    bool pagingInit(const GuestMemory* memory);
    void pagingDestroy();
    bool pagingWrite(PagingReg reg, u64 value, bool longMode);
    bool refreshPagingCr4();
    // The processor's CR3 and CR4 the context gives, and whether the guest's
    // own paging is on.
    void pagingEffective(u64* cr3, u32* cr4, bool* paged) const;
    bool loadPdptes();
    bool crExit();
    bool cpuidExit();
    bool msrExit(bool write);
    bool ioExit();
    bool eptViolation();
    // ---- VmSecondLevelCpu ----
    bool mapGuestPage(u64 guestPhysical, u64 host, bool write, bool execute, u8 memType, u64 size) override;
    bool refusePage(u64 guestPhysical, bool write) override;
    bool stepOnScratch(u64 page, u32 scratch) override { return armStep(page, scratch); }
    // The zero page at a refused page, within the tables the refusals may hold.
    bool mapRefused(u64 page, u64 zero);
    bool armStep(u64 page, u32 scratch);
    void finishStep();
    bool exceptionExit();
    bool haltExit(bool interruptsOn);
    bool intrExit();
    bool xsetbvExit();
    bool apicAccessExit();
    // The 32-bit hardware task switch (task_switch.h) on the CPU state: a
    // refused switch is the guest's #TS; false, the VM to stop, when it
    // fails once it has written.
    bool taskSwitchExit();
    // The guest's TPR between the virtual local APIC and the virtual-APIC
    // page, and the threshold under which lowering it exits.
    void tprFromGuest();
    void tprToGuest();
    void setLapicTpr(u8 tpr);
    void skip();
    void injectException(u8 vector, bool errorCode);
    void stopVm(bool alternative);
    void unhandled(u32 reason);
    void invalidateEpt();
    bool linearToPhysical(u64 linear, bool write, u64* physical) override;
    bool accessLinear(u64 linear, u32 size, void* buffer, bool write) override;

    VmOs* vm_;
    VmOsView* view_;
    VmCpuState* state_;
    OsModeRecord* mode_;
    u8 hostCpu_;
    u8 unrestricted_ = 1;
    // Without unrestricted guest: the OS's identity page directory (an
    // identity-mapped host page, shown to the guest at its own address) and
    // the guest's paging registers apart from the processor's.
    u64 identityDir_ = 0;
    GmmuPagingHolder* paging_ = nullptr;
    VmxContext vmx_{};
    VmVmxControls controls_{};
    u8* vmcsRegion_ = nullptr;
    u8* msrBitmap_ = nullptr;
    u32 tablePool_ = 0;
    u32 tablePoolSize_ = 0;
    u64 eptPointer_ = 0;
    SlatRefusals refusals_{};
    u8 launched_ = 0;
    u8 suspended_ = 0;  // VMX left for a context switch within an exit
    u8 relaunch_ = 0;   // the VMCS was cleared since the last entry
    u8 skipFailed_ = 0;
    u8 stopped_ = 0;
    u8 singleStep_ = 0;
    u8 crSaved_ = 0;
    u8 hostLong_ = 0;
    u8 hostSwitching_ = 0;
    u32 hostSaved_ = 0;
    const VmVmxHostSwitch* hostSwitch_ = nullptr;
    VmXcr0Switch xcr0_{};
    VmVmxCacheControl cache_{};
    intHandlerRecord cacheHandler_{};
    u8 cacheHooked_ = 0;
    u8* apicAccessPage_ = nullptr;
    u8* virtualApicPage_ = nullptr;
    u64 apicAccessGuest_ = 0;  // the guest page the APIC-access page is mapped at
    u8 apicStep_ = 0;
    u32 tprThreshold_ = 0;
    u32 stepFlags_ = 0;
    u64 stepPage_ = 0;
    u64 stepHost_ = 0;  // the scratch frame the step page maps
    u32 savedCr4_ = 0;
    u32 savedCr0_ = 0;
    u64 guestEfer_ = 0;
    u64 lastIntrRip_ = 0;
    u32 intrRepeats_ = 0;
    const VmSvmIrqSource* source_ = nullptr;
    VmSvmIrqSource lapicSource_{};
    Vlapic* lapic_ = nullptr;
    MmioDecoder decoder_;
    VmVmxCounters counters_{};
    VmExitCounts exitCounts_{};
    u64 mtrrFixed_[11] = {
        0x0606060606060606ull, 0x0606060606060606ull, 0, 0, 0, 0, 0, 0x0606060606060606ull, 0x0606060606060606ull,
        0x0606060606060606ull, 0x0606060606060606ull};
    u64 mtrrDefType_ = 0xC00;
    PagePool* pool_ = nullptr;
    void* ownedVmcs_ = nullptr;
    void* ownedBitmap_ = nullptr;
    void* ownedApicPages_[2] = {};
    u32 window_ = 0;
    u32 windowSize_ = 0;
};

// The vCPU of the VM's CPU cpu (its view's CPU state), its pages from the
// VM's page pool, the heap and the OS's mode record. Null on failure, the
// error recorded and the VM stopped.
ExecEngine* vmVmxCreate(VmOs* vm, VmOsView* view, u8 cpu);
void vmVmxDestroy(ExecEngine* engine);
// A virtual CPU of either kind, by the processor it was made for.
void vmVirtualCpuDestroy(ExecEngine* engine);
