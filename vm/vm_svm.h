// The AMD virtual CPU of a virtualized OS: one CPU of the OS run under SVM
// with nested paging. The emulated CPU state (EmuCpu) is the master copy of
// the guest's registers: each run loads it into the VMCB and each stop
// writes the VMCB back. Guest-physical pages reach the nested table only
// through the VM's maps (the OS's checked guest memory and the MMIO bus's
// device pages); a page the OS does not own is never backed by host memory.
// Ports go to the VM's port bus, CPUID and MSRs to the VM's models,
// interrupts come from the CPU's interrupt source through V_IRQ.
//
// The processor may offer neither next-RIP saving nor decode assists: the
// I/O exit names the next RIP, the other skipped instructions have fixed
// opcode lengths after their prefixes, and a dropped memory write is decoded.
#pragma once

#include "emu/exec_engine.h"
#include "kernel/types.h"
#include "vm/vcpu_exit.h"
#include "vm/vcpu_guest.h"
#include "vm/vm_guest_xcr0.h"
#include "vmm/guest_cpu.h"
#include "vmm/mmio_decoder.h"
#include "vmm/slat.h"
#include "vmm/vm_exit.h"
#include "vmm/vmcb.h"

class VmOs;
class VmCpuState;
class Vlapic;
struct VmOsView;
struct OsModeRecord;
class SvmAccess;
class PagePool;

// Run results beyond the emulated CPU's events.
constexpr u32 kVmSvmStartFailed = 19;
// Errors recorded on the VM's stop path.
constexpr u32 kErrVmSvmUnhandledExit = 104;
constexpr u32 kErrVmSvmNoNestedPaging = 134;
constexpr u32 kLocVmSvm = 0x07140000;

// What one run did, for the runner's statistics and the tests.
class VmmioDevice;

struct VmSvmCounters {
    u32 exits;
    u32 runs;
    u32 ioExits;
    u32 nestedFaults;
    u32 injected;  // vectors handed to the guest through V_IRQ
    u32 refusedPages;
    u32 highDeviceAccesses;  // accesses to device regions above 4 GB
};

class VmSvm final : public VcpuGuest, private VmSecondLevelCpu {
public:
    VmSvm(VmOs* vm, VmOsView* view, VmCpuState* state, u8 cpu);
    ~VmSvm() override;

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
    // Copies the segment registers from the VMCB into the CPU state.
    void notify() override;
    // Start, the exit loop and the stop; the event that ended the loop, or 19
    // when the start failed (no nested paging, SVM disabled, the host not in
    // long mode, which the four-level nested tables need, or a VMCB that
    // breaks VMRUN's rules). Host interrupts stay as the caller has them.
    u32 run(u64 budget) override;

    // ---- Set-up ---------------------------------------------------------------------------
    // The pages the vCPU works in (the creation takes them from the VM's
    // page pool and the OS's mode record): VMCB, host save area, the 8 KB
    // MSR map and the mapped nested-table pool.
    void attach(Vmcb* vmcb, u64 vmcbPhysical, u8* hostSave, u8* msrMap, u32 tablePool, u32 tablePoolSize);
    // The creation's pages, given back with the object: the VMCB to the VM's
    // page pool, the host save block to the heap, the table-pool window.
    void ownPages(PagePool* pool, void* vmcb, void* hostSave, u32 window, u32 windowSize);
    void setIrqSource(const VmSvmIrqSource* source);
    // The interrupt source of the CPU's virtual local APIC.
    void useVlapic(Vlapic* lapic);

    // Clears the VMCB and writes its control area; loads the guest state
    // from the CPU state. False when the processor lacks nested paging or the
    // guest state cannot be entered.
    bool setUpVmcb();
    // One exit recorded in the VMCB; true when the guest may continue.
    bool handleExit();
    // EmuCpu to VMCB, and back (0 full, 1 without IDTR, debug and SYSENTER
    // registers, 2 segment registers only).
    bool loadGuestState();
    void storeGuestState(u32 depth);
    // The next RIP of the instruction at RIP whose opcode (after its
    // prefixes) is opcodeLength bytes long.
    u64 nextRipAfter(u32 opcodeLength);

    Vmcb* vmcb() const { return vmcb_; }
    u64 shadowEfer() const { return shadowEfer_; }
    u64 nestedRoot() const { return nestedCr3_; }
    const VmSvmCounters& counters() const { return counters_; }
    const VmExitCounts& exitCounts() const { return exitCounts_; }
    // Whether the processor offers next-RIP saving (tests set it).
    void setNextRipSaving(bool on) { nextRipSaving_ = on ? 1 : 0; }

private:
    bool startRun();
    void stopRun();
    void loadExitState();
    void finishExitState();
    void syncControlState();
    void pollInterrupts();
    bool cpuidExit();
    bool msrExit();
    bool readMsr(u32 msr, u64* value);
    bool writeMsr(u32 msr, u64 value);
    bool ioioExit();
    bool taskSwitchExit();
    bool nestedPageFault();
    // ---- VmSecondLevelCpu ----
    bool mapGuestPage(u64 guestPhysical, u64 host, bool write, bool execute, u8 memType, u64 size) override;
    bool refusePage(u64 guestPhysical, bool write) override;
    bool stepOnScratch(u64 page, u32 scratch) override { return armStep(page, scratch); }
    // The zero page at a refused page, within the tables the refusals may hold.
    bool mapRefused(u64 page, u64 zero);
    // A device region above 4 GB: emulated at once or single-stepped on the
    // CPU's device scratch page.
    bool highDeviceFault(VmmioDevice* device, u64 address, bool write);
    bool armStep(u64 page, u32 scratch, bool write = true, u8 memType = kSlatMemUncached);
    void finishStep();
    bool haltExit(bool interruptsOn, u32 opcodeLength);
    bool intrExit();
    bool xsetbvExit();
    bool wbinvdExit();
    void injectGp() { injectException(kVectorGp, true); }
    bool undefinedOpcodeExit();
    void injectException(u8 vector, bool errorCode);
    void stopVm(bool alternative);
    void unhandled();
    bool linearToPhysical(u64 linear, bool write, u64* physical) override;
    bool accessLinear(u64 linear, u32 size, void* buffer, bool write) override;

    VmOs* vm_;
    VmOsView* view_;
    VmCpuState* state_;
    OsModeRecord* mode_;
    u8 hostCpu_;
    Vmcb* vmcb_ = nullptr;
    u64 vmcbPhysical_ = 0;
    u8* hostSave_ = nullptr;
    u8* msrMap_ = nullptr;
    u32 tablePool_ = 0;
    u32 tablePoolSize_ = 0;
    u64 nestedCr3_ = 0;
    SlatRefusals refusals_{};
    SvmAccess* access_ = nullptr;
    u32 svmFeatures_ = 0;
    u8 nextRipSaving_ = 0;
    u8 waitingWindow_ = 0;
    u8 nmiInService_ = 0;    // an injected NMI whose handler has not run its IRET
    u8 nmiIretAwaited_ = 0;  // that IRET exited, at nmiIretRip_
    u64 nmiIretRip_ = 0;
    u8 skipFailed_ = 0;
    u8 stopped_ = 0;
    u64 hostState_ = 0;  // physical: the host's FS, GS, TR, LDTR and MSRs while a guest runs
    u8 singleStep_ = 0;
    u32 stepFlags_ = 0;  // TF and IF before the step
    u64 stepPage_ = 0;
    u64 stepHost_ = 0;                   // the scratch frame the step page maps
    VmmioDevice* stepDevice_ = nullptr;  // the high device whose access the step finishes
    u64 shadowEfer_ = 0;
    VmXcr0Switch xcr0_{};
    u64 nextRip_ = 0;  // named by the exit being handled; 0 when it must be worked out
    u64 lastIntrRip_ = 0;
    u32 intrRepeats_ = 0;
    const VmSvmIrqSource* source_ = nullptr;
    VmSvmIrqSource lapicSource_{};
    Vlapic* lapic_ = nullptr;  // the local APIC page's device
    MmioDecoder decoder_;
    VmSvmCounters counters_{};
    VmExitCounts exitCounts_{};
    // MTRRfix64K_00000, MTRRfix16K_80000 and _A0000, MTRRfix4K_C0000 to _F8000.
    u64 mtrrFixed_[11] = {
        0x0606060606060606ull, 0x0606060606060606ull, 0, 0, 0, 0, 0, 0x0606060606060606ull, 0x0606060606060606ull,
        0x0606060606060606ull, 0x0606060606060606ull};
    u64 mtrrDefType_ = 0xC00;
    PagePool* pool_ = nullptr;
    void* ownedVmcb_ = nullptr;
    void* ownedHostSave_ = nullptr;
    u32 window_ = 0;
    u32 windowSize_ = 0;
};

// The vCPU of the VM's CPU cpu (its view's CPU state), its pages from the
// VM's page pool and the OS's mode record. Null on failure, the error
// recorded and the VM stopped.
ExecEngine* vmSvmCreate(VmOs* vm, VmOsView* view, u8 cpu);
void vmSvmDestroy(ExecEngine* engine);
