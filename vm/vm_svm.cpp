// The AMD virtual CPU of a virtualized OS: VMCB set-up from the emulated CPU
// state, the run loop, the exit dispatch and the nested page table built
// page by page from the VM's maps.
#include "vm/vm_svm.h"

#include "cpu/cpu_ident.h"
#include "emu/desc_helpers.h"
#include "emu/emu_cpu.h"
#include "emu/emu_insn.h"
#include "kernel/control_regs.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/page_pool.h"
#include "kernel/klib/klib.h"
#include "kernel/msr.h"
#include "memory/guest_memory.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "services/page_pool.h"
#include "vdev/vlapic.h"
#include "vm/vm_cpu_devices.h"
#include "vm/vm_os.h"
#include "vm/vm_second_level.h"
#include "vm/vm_vbios_host.h"
#include "vmm/svm_access.h"
#include "vmm/svm_exit.h"
#include "vmm/svm_intercepts.h"
#include "vmm/task_switch.h"
#include "vmm/vm_io_bus.h"
#include "vmm/vm_mmio_bus.h"

namespace {

constexpr u32 kPage = 0x1000;
constexpr u64 k4G = 0x100000000ull;
constexpr u32 kCpuidSvmLeaf = 0x8000000A;
constexpr u32 kCpuidExtFeatures = 0x80000001;
constexpr u32 kSvmFeatureNestedPaging = 1u << 0;
constexpr u32 kSvmFeatureNextRip = 1u << 3;
constexpr u32 kExtEdxNx = 1u << 20;
constexpr u32 kExtEdxRdtscp = 1u << 27;
constexpr u64 kEferSce = 1ull << 0;
constexpr u64 kEferFfxsr = 1ull << 14;
constexpr u64 kEferGuestBits = kEferSce | kEferLme | kEferNxe | kEferFfxsr;
constexpr u32 kCr0Pe = 1u << 0;
constexpr u32 kCr0Et = 1u << 4;
constexpr u32 kCr0Cd = 1u << 30;
constexpr u32 kFlagTf = 1u << 8;
constexpr u32 kFlagIf = 1u << 9;
constexpr u32 kFlagDf = 1u << 10;
constexpr u32 kFlagsFixedClear = (1u << 3) | (1u << 5) | (1u << 15);
constexpr u32 kFlagsFixedSet = 1u << 1;
constexpr u16 kAttrCodeLong = 1u << 9;
constexpr u16 kAttrCodeDefault32 = 1u << 10;
constexpr u16 kAttrRealCode = 0x9B;
constexpr u16 kAttrRealData = 0x93;
constexpr u8 kVectorDb = 1;
constexpr u32 kMaxPrefixes = 14;

// Opcode lengths of the instructions the exits skip.
constexpr u32 kLengthCpuid = 2;
constexpr u32 kLengthMsr = 2;
constexpr u32 kLengthHlt = 1;
constexpr u32 kLengthWbinvd = 2;
constexpr u32 kLengthThreeByte = 3;  // MONITOR, MWAIT, XSETBV, VMMCALL

// MSRs the guest reaches directly: those VMRUN, VMLOAD and VMSAVE switch
// (SYSENTER, SYSCALL, FS/GS bases, PAT) and the harmless per-thread ones.
constexpr u32 kPassedThrough[] = {0x48,       0x49,       0xE7,       0xE8,       0x174,
                                  0x175,      0x176,      0x277,      0xC0000081, 0xC0000082,
                                  0xC0000083, 0xC0000084, 0xC0000100, 0xC0000101, 0xC0000102};
// Read without an exit, written through the checks.
constexpr u32 kReadOnly[] = {0x17, 0xC0000103, 0xC0011020, 0xC0011029};

constexpr u32 kMsrTsc = 0x10;
constexpr u32 kMsrMperf = 0xE7;
constexpr u32 kMsrAperf = 0xE8;
constexpr u32 kMsrMtrrDefType = 0x2FF;
constexpr u32 kMsrTscAux = 0xC0000103;
constexpr u32 kMsrHwcr = 0xC0010015;
constexpr u64 kHwcrGuestBits = 0x1000000;

u32 low32(u64 value) { return static_cast<u32>(value); }
u32 high32(u64 value) { return static_cast<u32>(value >> 32); }

u32 cpuidEdx(u32 leaf) {
    CpuidRegs r{};
    hwCpuid(leaf, 0, &r);
    return r.edx;
}

VmcbSegment segmentOf(const EmuSegCache& cache, bool protectedMode, bool code) {
    u16 attributes = toVmcbAttributes(cache.accessRights);
    // A real-mode register the emulator never loaded: present, accessed,
    // read/write data or readable code.
    if (!protectedMode && (cache.accessRights & kSegAttrPresent) == 0)
        attributes = code ? kAttrRealCode : kAttrRealData;
    const u32 limit = cache.effLimit != 0 ? low32(cache.effLimit) : 0xFFFF;
    return VmcbSegment{cache.selector, attributes, limit, cache.base};
}

void cacheOf(EmuSegCache* cache, const VmcbSegment& segment) {
    emuSegCacheSet(cache, segment.selector, segment.base, toCacheAttributes(segment.attributes), segment.limit);
    cache->visibleSelector = segment.selector;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

VmSvm::VmSvm(VmOs* vm, VmOsView* view, VmCpuState* state, u8 cpu)
    : VcpuGuest(&state->emu),
      vm_(vm),
      view_(view),
      state_(state),
      mode_(vm != nullptr && vm->os != nullptr ? vm->os->modeRecord : nullptr),
      hostCpu_(cpu),
      decoder_(this, nullptr, false) {
    // A firmware guest that starts paged runs in long mode under nested paging.
    const EmuCpu* c = &state->emu;
    if (mode_ != nullptr && (mode_->guestKind & kGuestKindEfiGuest) != 0 && (c->cr0 & kCr0Pe) != 0 &&
        (c->cr0 & kCr0Pg) != 0)
        shadowEfer_ |= kEferLme;
}

VmSvm::~VmSvm() {
    delete access_;
    access_ = nullptr;
    if (nestedCr3_ != 0 && tablePool_ != 0) {
        NptTable table(tablePool_, tablePoolSize_, 0, nestedCr3_);
        nptRelease(&table);
        nestedCr3_ = 0;
    }
    if (pool_ != nullptr && ownedVmcb_ != nullptr) pagePoolFree(pool_, ownedVmcb_);
    free(ownedHostSave_);
    if (window_ != 0) memUnmap(window_, windowSize_, hostCpu_);
}

void VmSvm::ownPages(PagePool* pool, void* vmcb, void* hostSave, u32 window, u32 windowSize) {
    pool_ = pool;
    ownedVmcb_ = vmcb;
    ownedHostSave_ = hostSave;
    window_ = window;
    windowSize_ = windowSize;
}

void VmSvm::attach(Vmcb* vmcb, u64 vmcbPhysical, u8* hostSave, u8* msrMap, u32 tablePool, u32 tablePoolSize) {
    vmcb_ = vmcb;
    vmcbPhysical_ = vmcbPhysical;
    hostSave_ = hostSave;
    msrMap_ = msrMap;
    tablePool_ = tablePool;
    tablePoolSize_ = tablePoolSize;
}

void VmSvm::setIrqSource(const VmSvmIrqSource* source) { source_ = source; }

void VmSvm::useVlapic(Vlapic* lapic) {
    lapicSource_ = vmLapicIrqSource(lapic);
    source_ = lapic != nullptr ? &lapicSource_ : nullptr;
    lapic_ = lapic;
}

// ---- GuestCpu ----------------------------------------------------------------------------------

bool VmSvm::fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) {
    u8 csL = 0, csD = 0;
    getCodeSize(&csL, &csD);
    u64 linear = vmcb_->cs.base + cpu()->rip();
    if (csL == 0) linear &= 0xFFFFFFFFull;
    return accessLinear(linear, kGuestCpuFetchBytes, bytes, false);
}

bool VmSvm::isLongMode() { return (shadowEfer_ & kEferLma) != 0; }

void VmSvm::getCodeSize(u8* csL, u8* csD) {
    *csL = isLongMode() && (vmcb_->cs.attributes & kAttrCodeLong) != 0 ? 1 : 0;
    *csD = (vmcb_->cs.attributes & kAttrCodeDefault32) != 0 ? 1 : 0;
}

bool VmSvm::isProtectedMode() { return (vmcb_->cr0 & kCr0Pe) != 0; }
u32 VmSvm::getFlags() { return low32(vmcb_->rflags); }
void VmSvm::setFlags(u32 flags) { vmcb_->rflags = flags; }

u64 VmSvm::getReg(u32 reg) { return reg < kGuestRegSlots ? cpu()->regs.slot[reg] : 0; }

u64 VmSvm::readReg(u32 reg, u32 size) { return guestRegRead(cpu()->regs, reg, size); }

void VmSvm::addToReg(u32 reg, u64 addend) {
    if (reg < kGuestRegSlots) cpu()->regs.slot[reg] += addend;
}

void VmSvm::subFromReg(u32 reg, u64 subtrahend) {
    if (reg < kGuestRegSlots) cpu()->regs.slot[reg] -= subtrahend;
}

void VmSvm::writeReg(u32 reg, u64 value, u32 size, bool zeroExtend) {
    guestRegWrite(cpu()->regs, reg, value, size, zeroExtend);
}

void VmSvm::skipInstruction(u32 length) {
    EmuCpu* c = cpu();
    if (length != 0) {
        c->rip() += length;
    } else if (nextRip_ != 0) {
        c->rip() = nextRip_;
    } else if (nextRipSaving_ != 0 && vmcb_->nextRip != 0) {
        c->rip() = vmcb_->nextRip;
    } else {
        skipFailed_ = 1;
        return;
    }
    if (!isLongMode() || (vmcb_->cs.attributes & kAttrCodeLong) == 0) c->rip() &= 0xFFFFFFFFull;
}

bool VmSvm::readVirt64(u64 address, u64* value) {
    *value = 0;
    return accessLinear(address, 8, value, false);
}

bool VmSvm::writeVirt(u64 address, u64 value, u32 size) {
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    return accessLinear(address, size, &value, true);
}

u64 VmSvm::linearFromReg(u32 operandSize, u32 segment, u32 reg) {
    if (segment > kGuestSegGs || reg >= kGuestRegSlots) return 0;
    const VmcbSegment* segments = &vmcb_->es;
    const u64 value = getReg(reg);
    switch (operandSize) {
    case 2: return (segments[segment].base + (value & 0xFFFF)) & 0xFFFFF;
    case 4: return (segments[segment].base + (value & 0xFFFFFFFFull)) & 0xFFFFFFFFull;
    case 8: return segment == kGuestSegFs || segment == kGuestSegGs ? value + segments[segment].base : value;
    default: return 0;
    }
}

// ---- guest state --------------------------------------------------------------------------------

bool VmSvm::loadGuestState() {
    EmuCpu* c = cpu();
    const bool pe = (c->cr0 & kCr0Pe) != 0;
    vmcb_->cr0 = c->cr0 | kCr0Et;
    vmcb_->cr3 = c->cr3;
    vmcb_->cr4 = c->cr4;
    u64 efer = shadowEfer_ & ~kEferLma;
    if ((shadowEfer_ & kEferLme) != 0 && (c->cr0 & kCr0Pg) != 0 && (c->cr4 & kCr4Pae) != 0) {
        efer |= kEferLma;
        c->mode = kEmuModeLongSvm;
    }
    shadowEfer_ = efer;
    vmcb_->efer = efer | kEferSvme;
    vmcb_->rflags = (c->eflags & ~kFlagsFixedClear) | kFlagsFixedSet;
    vmcb_->rip = c->rip();
    vmcb_->rsp = c->gpr(kGuestRsp);
    vmcb_->rax = c->gpr(kGuestRax);
    vmcb_->gdtr = VmcbSegment{0, 0, c->gdtr.limit, c->gdtr.base};
    vmcb_->idtr = VmcbSegment{0, 0, c->idtr.limit, c->idtr.base};
    vmcb_->es = segmentOf(c->es, pe, false);
    vmcb_->cs = segmentOf(c->cs, pe, true);
    vmcb_->ss = segmentOf(c->ss, pe, false);
    vmcb_->ds = segmentOf(c->ds, pe, false);
    vmcb_->fs = segmentOf(c->fs, pe, false);
    vmcb_->gs = segmentOf(c->gs, pe, false);
    vmcb_->ldtr = VmcbSegment{c->ldtr.selector, toVmcbAttributes(c->ldtr.accessRights), low32(c->ldtr.effLimit),
                              c->ldtr.base};
    u16 trAttributes = toVmcbAttributes(c->tr.accessRights);
    if ((trAttributes & kSegAttrPresent) == 0) trAttributes = 0x8B;  // a busy TSS, as VMRUN wants one
    vmcb_->tr = VmcbSegment{c->tr.selector, trAttributes, c->tr.effLimit != 0 ? low32(c->tr.effLimit) : 0xFFFF,
                            c->tr.base};
    const u32 flags = low32(vmcb_->rflags);
    if (!pe) vmcb_->cpl = 0;
    else if ((flags & (1u << 17)) != 0) vmcb_->cpl = 3;  // virtual-8086 mode
    else vmcb_->cpl = static_cast<u8>((vmcb_->ss.attributes >> kSegAttrDplShift) & 3);
    vmcb_->guestPat = c->pat != 0 ? c->pat : kPatDefault;
    vmcb_->sysenterCs = c->sysenterCs;
    vmcb_->sysenterEsp = c->sysenterEsp;
    vmcb_->sysenterEip = c->sysenterEip;
    vmcb_->dr6 = c->dr[6] != 0 ? c->dr[6] : 0xFFFF0FF0u;
    vmcb_->dr7 = c->dr[7] != 0 ? c->dr[7] : 0x400u;
    return true;
}

void VmSvm::storeGuestState(u32 depth) {
    EmuCpu* c = cpu();
    // FS, GS, TR, LDTR and the SYSENTER MSRs were saved into the VMCB at
    // the exit.
    cacheOf(&c->es, vmcb_->es);
    cacheOf(&c->cs, vmcb_->cs);
    cacheOf(&c->ss, vmcb_->ss);
    cacheOf(&c->ds, vmcb_->ds);
    cacheOf(&c->fs, vmcb_->fs);
    cacheOf(&c->gs, vmcb_->gs);
    cacheOf(&c->ldtr, vmcb_->ldtr);
    cacheOf(&c->tr, vmcb_->tr);
    if (depth == 2) return;
    c->gdtr = EmuTableReg{static_cast<u16>(vmcb_->gdtr.limit), vmcb_->gdtr.base};
    const u64 oldCr0 = c->cr0;
    c->cr0 = vmcb_->cr0;
    if (((oldCr0 ^ c->cr0) & kCr0Pe) != 0) emuQueueEvent(c, kEmuEvPeChanged);
    if (((oldCr0 ^ c->cr0) & kCr0Pg) != 0) emuQueueEvent(c, kEmuEvPgChanged);
    c->cr3 = vmcb_->cr3;
    c->cr4 = low32(vmcb_->cr4);
    c->cr2 = vmcb_->cr2;
    c->gpr(kGuestRsp) = vmcb_->rsp;
    c->gpr(kGuestRax) = vmcb_->rax;
    c->rip() = vmcb_->rip;
    const u32 flags = (low32(vmcb_->rflags) & ~kFlagsFixedClear) | kFlagsFixedSet;
    const u8 oldIf = (c->eflags & kFlagIf) != 0 ? 1 : 0;
    const u8 newIf = (flags & kFlagIf) != 0 ? 1 : 0;
    c->eflags = (flags & ~kFlagIf) | (c->eflags & kFlagIf);
    if (oldIf != newIf) emuSetGuestIf(c, newIf);
    shadowEfer_ = (shadowEfer_ & ~kEferLma) | (vmcb_->efer & kEferLma);
    if (depth == 0) {
        c->idtr = EmuTableReg{static_cast<u16>(vmcb_->idtr.limit), vmcb_->idtr.base};
        c->dr[6] = low32(vmcb_->dr6);
        c->dr[7] = low32(vmcb_->dr7);
        c->sysenterCs = low32(vmcb_->sysenterCs);
        c->sysenterEsp = low32(vmcb_->sysenterEsp);
        c->sysenterEip = low32(vmcb_->sysenterEip);
    }
    c->pat = vmcb_->guestPat;
}

void VmSvm::notify() {
    if (vmcb_ != nullptr) storeGuestState(2);
}

// ---- VMCB set-up -------------------------------------------------------------------------------

bool VmSvm::setUpVmcb() {
    if (vmcb_ == nullptr || msrMap_ == nullptr || tablePool_ == 0) return false;
    memset(vmcb_, 0, sizeof(Vmcb));
    SvmGuestIntercepts extra{};
    // The bootstrap processor by its virtual APIC base, else by the OS's boot CPU.
    const bool bootCpu = lapic_ != nullptr ? (lapic_->apicBase & kVlapicBaseBsp) != 0
                                           : vm_ != nullptr && vm_->os != nullptr && vm_->os->bootCpu == hostCpu_;
    if (mode_ != nullptr) {
        extra.undefinedOpcode = (mode_->guestKind & kGuestKindHelperMachine) != 0 ? 1 : 0;
        extra.halt = vmHaltExits(vm_, mode_->exitsFirmware, bootCpu) ? 1 : 0;
        extra.mwait = (mode_->exitsFirmware & kExitsFirmwareExitMwait) != 0 ? 1 : 0;
    }
    svmSetUpIntercepts(vmcb_, extra);
    const VmIoBus* io = vm_ != nullptr && vm_->bus != nullptr ? &vm_->bus->io : nullptr;
    if (io == nullptr || io->hardwareBitmap[0] == nullptr) return false;
    vmcb_->iopmBase = memVirtToPhys(io->hardwareBitmap[0]);
    svmMsrpmInterceptAll(msrMap_);
    for (u32 msr : kPassedThrough) svmMsrpmSetEmu(msrMap_, true, true, msr);
    for (u32 msr : kReadOnly) svmMsrpmSetEmu(msrMap_, true, false, msr);
    vmcb_->msrpmBase = memVirtToPhys(msrMap_);
    vmcb_->tscOffset = cpu()->tscOffset;
    vmcb_->guestAsid = 1;
    // Whatever an earlier guest left in the TLB goes.
    vmcb_->tlbControl = 1;
    vmcb_->virtualInterrupt = kVmcbVIntrMasking;
    if (nestedCr3_ == 0) {
        // An empty top-level table, so that the root never names page 0.
        const u32 root = pagePoolTake(tablePool_, tablePoolSize_);
        if (root == 0) return false;
        nestedCr3_ = memVirtToPhys(root);
    }
    vmcb_->nestedPagingEnable = 1;
    vmcb_->nestedCr3 = nestedCr3_;
    return loadGuestState();
}

bool VmSvm::startRun() {
    // The nested tables are read in the host's paging mode at VMRUN: their
    // four-level format needs long mode.
    if (!cpuIsLongModeActive()) return false;
    svmFeatures_ = cpuidEdx(kCpuidSvmLeaf);
    if ((svmFeatures_ & kSvmFeatureNestedPaging) == 0) return false;
    if ((svmFeatures_ & kSvmFeatureNextRip) != 0) nextRipSaving_ = 1;
    u64 vmCr = 0;
    // Without the SVM-lock feature VM_CR.LOCK does not exist: SVM is usable
    // while SVMDIS is clear.
    if (hwRdmsrSafe(kMsrVmCr, &vmCr) && (vmCr & kVmCrSvmDisable) != 0) return false;
    if (hostSave_ == nullptr) return false;
    // NXE makes the nested tables' no-execute bit valid.
    const u64 nxe = (cpuidEdx(kCpuidExtFeatures) & kExtEdxNx) != 0 ? kEferNxe : 0;
    hwWriteEfer(hwReadEfer() | nxe | kEferSvme);
    hwWrmsr(kMsrVmHsavePa, memVirtToPhys(hostSave_));
    if (svmSelectAccess(access_) != 0) return false;
    waitingWindow_ = 0;
    stopped_ = 0;
    // QEMU skips most of VMRUN's checks: a VMCB it takes may fail elsewhere.
    if (!setUpVmcb() || svmVmcbCheck(vmcb_) != kSvmVmcbConsistent) return false;
    // An NMI handler of the last run still waits for its IRET.
    if (nmiInService_ != 0 && nmiIretAwaited_ == 0) vmcb_->intercept3 |= kVmcbIntercept3Iret;
    // The host's FS, GS, TR, LDTR and SYSCALL/SYSENTER state waits in the
    // second half of the host save page while the guest's is loaded.
    hostState_ = memVirtToPhys(hostSave_ + kPage);
    access_->vmsave(low32(hostState_), high32(hostState_));
    return true;
}

void VmSvm::stopRun() {
    access_->stgi();
    storeGuestState(0);
    hwWriteEfer(hwReadEfer() & ~kEferSvme);
    delete access_;
    access_ = nullptr;
}

// ---- the run loop -------------------------------------------------------------------------------

void VmSvm::pollInterrupts() {
    if (source_ == nullptr) return;
    // AMD-V blocks no NMI the VMCB injects: the next one waits until the
    // guest's handler has run its IRET (the guest has left that IRET).
    if (nmiIretAwaited_ != 0 && vmcb_->rip != nmiIretRip_) {
        nmiIretAwaited_ = 0;
        nmiInService_ = 0;
    }
    if (nmiInService_ == 0 && (vmcb_->eventInjection & kSvmEventValid) == 0 && source_->takeNmi != nullptr &&
        source_->takeNmi(source_->context)) {
        svmInjectNmi(vmcb_);
        nmiInService_ = 1;
        vmcb_->intercept3 |= kVmcbIntercept3Iret;
    }
    bool extInt = false;
    u8 highest = 0;
    if (source_->pending != nullptr && source_->pending(source_->context, &extInt, &highest))
        svmRequestIntWindow(vmcb_, extInt, highest, &waitingWindow_);
}

u32 VmSvm::run(u64) {
    // Before VMRUN saves the host's CR4: XSETBV needs CR4.OSXSAVE.
    vmXcr0Begin(&xcr0_);
    if (!startRun()) {
        delete access_;
        access_ = nullptr;
        vmXcr0End(&xcr0_);
        return kVmSvmStartFailed;
    }
    EmuCpu* c = cpu();
    u32 result = 0;
    while (result == 0) {
        pollInterrupts();
        const u32 flags = hwGetFlags();
        access_->clgi();
        // The guest's XCR0, FS, GS, TR and LDTR only while GIF holds the
        // host's interrupts: an interrupt stub reloads the segment registers
        // it finds, and a real-mode guest's selectors are no descriptors of
        // the host's.
        vmXcr0Enter(&xcr0_, c->xcr0);
        access_->vmload(low32(vmcbPhysical_), high32(vmcbPhysical_));
        // VMRUN with the host's IF set: a physical interrupt then leaves the
        // guest, and the host takes it at STGI (notifications, event and
        // stop IPIs), not only while the guest halts.
        hwSti();
        access_->run(&c->regs, low32(vmcbPhysical_), high32(vmcbPhysical_));
        access_->vmsave(low32(vmcbPhysical_), high32(vmcbPhysical_));
        access_->vmload(low32(hostState_), high32(hostState_));
        vmXcr0Leave(&xcr0_);
        access_->stgi();
        hwSetFlags(flags);
        ++counters_.exits;
        if (!handleExit()) unhandled();
        result = vmRunEnd(vm_, c, stopped_ != 0);
    }
    stopRun();
    vmXcr0End(&xcr0_);
    ++counters_.runs;
    if (stopped_ != 0 || (vm_ != nullptr && vm_->stopping != 0)) vmExitCountsReport(vm_, hostCpu_, exitCounts_);
    return result;
}

// ---- exits ----------------------------------------------------------------------------------------

void VmSvm::syncControlState() {
    EmuCpu* c = cpu();
    c->cr0 = vmcb_->cr0;
    c->cr3 = vmcb_->cr3;
    c->cr4 = low32(vmcb_->cr4);
    shadowEfer_ = (shadowEfer_ & ~kEferLma) | (vmcb_->efer & kEferLma);
    if ((vmcb_->cr0 & kCr0Pe) == 0) c->mode = kEmuModeReal;
    else if ((vmcb_->efer & kEferLma) != 0) c->mode = kEmuModeLongSvm;
    else if ((vmcb_->cr0 & kCr0Pg) != 0) c->mode = kEmuModePaged;
    else c->mode = kEmuModeProtected;
}

void VmSvm::loadExitState() {
    EmuCpu* c = cpu();
    c->gpr(kGuestRax) = vmcb_->rax;
    c->gpr(kGuestRsp) = vmcb_->rsp;
    c->rip() = vmcb_->rip;
    vmcb_->tlbControl = 0;
    nextRip_ = 0;
    skipFailed_ = 0;
    syncControlState();
    // An event whose delivery the exit cut short is delivered again.
    if ((vmcb_->exitInterruptInfo & kSvmEventValid) != 0) vmcb_->eventInjection = vmcb_->exitInterruptInfo;
}

void VmSvm::finishExitState() {
    EmuCpu* c = cpu();
    vmcb_->rax = c->gpr(kGuestRax);
    vmcb_->rsp = c->gpr(kGuestRsp);
    vmcb_->rip = c->rip();
}

void VmSvm::injectException(u8 vector, bool errorCode) { svmInjectException(vmcb_, vector, errorCode, 0); }

void VmSvm::stopVm(bool alternative) {
    stopped_ = 1;
    vmStopOs(vm_, alternative);
}

void VmSvm::unhandled() {
    errSet(kErrVmSvmUnhandledExit, kLocVmSvm, low32(vmcb_->exitCode), low32(vmcb_->exitInfo1), low32(vmcb_->exitInfo2),
           low32(vmcb_->rip));
    stopVm(false);
}

u64 VmSvm::nextRipAfter(u32 opcodeLength) {
    if (nextRipSaving_ != 0 && vmcb_->nextRip != 0) return vmcb_->nextRip;
    u8 csL = 0, csD = 0;
    getCodeSize(&csL, &csD);
    u8 bytes[kGuestCpuFetchBytes];
    u32 prefixes = 0;
    if (fetchInstruction(bytes)) {
        while (prefixes < kMaxPrefixes && emuIsPrefix(bytes[prefixes], csL != 0)) ++prefixes;
    }
    const u64 next = cpu()->rip() + prefixes + opcodeLength;
    return csL != 0 ? next : next & 0xFFFFFFFFull;
}

bool VmSvm::handleExit() {
    loadExitState();
    EmuCpu* c = cpu();
    const u32 code = low32(vmcb_->exitCode);
    vmExitCount(&exitCounts_, svmExitReason(code));
    bool done = false;
    switch (code) {
    case kSvmExitCpuid: done = cpuidExit(); break;
    case kSvmExitMsr: done = msrExit(); break;
    case kSvmExitIoio: done = ioioExit(); break;
    case kSvmExitNestedPageFault: done = nestedPageFault(); break;
    case kSvmExitHlt: done = haltExit((vmcb_->rflags & kFlagIf) != 0, kLengthHlt); break;
    case kSvmExitMwait:
        done = haltExit((vmcb_->rflags & kFlagIf) != 0 || (c->gpr(kGuestRcx) & 1) != 0, kLengthThreeByte);
        break;
    case kSvmExitMonitor:
        c->rip() = nextRipAfter(kLengthThreeByte);
        done = true;
        break;
    case kSvmExitIntr: done = intrExit(); break;
    case kSvmExitNmi: done = true; break;
    case kSvmExitIret:
        // The IRET runs at the next entry; NMIs are open once it has.
        vmcb_->intercept3 &= ~kVmcbIntercept3Iret;
        nmiIretAwaited_ = 1;
        nmiIretRip_ = vmcb_->rip;
        done = true;
        break;
    case kSvmExitVintr: {
        const u8 vector = source_ != nullptr && source_->accept != nullptr ? source_->accept(source_->context) : 0;
        svmSetVirtualVector(vmcb_, vector);
        waitingWindow_ = 0;
        if (vector != 0) ++counters_.injected;
        done = true;
        break;
    }
    case kSvmExitExceptionDb:
        if (singleStep_ != 0) finishStep();
        else injectException(kVectorDb, false);
        done = true;
        break;
    case kSvmExitExceptionUd: done = undefinedOpcodeExit(); break;
    case kSvmExitExceptionSx:
    case kSvmExitInit:
        stopVm(false);
        done = true;
        break;
    case kSvmExitShutdown:
        stopVm(true);
        done = true;
        break;
    case kSvmExitWbinvd: done = wbinvdExit(); break;
    case kSvmExitInvd:
        c->rip() = nextRipAfter(kLengthWbinvd);
        done = true;
        break;
    case kSvmExitXsetbv: done = xsetbvExit(); break;
    case kSvmExitVmrun:
    case kSvmExitVmmcall:
    case kSvmExitVmload:
    case kSvmExitVmsave:
    case kSvmExitStgi:
    case kSvmExitClgi:
    case kSvmExitSkinit:
        // The guest sees no SVM.
        injectException(kVectorUd, false);
        done = true;
        break;
    case kSvmExitTaskSwitch: done = taskSwitchExit(); break;
    default: done = false; break;  // #UD, anything unknown
    }
    if (skipFailed_ != 0) done = false;
    finishExitState();
    return done;
}

bool VmSvm::undefinedOpcodeExit() {
    // Only the helper machine intercepts #UD: its forwarded call ends on the
    // UD2 at the top of its stack page, read with the full register state.
    // Any other #UD is the firmware's own.
    storeGuestState(1);
    if (vmHelperReturnTrap(vm_)) {
        emuQueueEvent(cpu(), kEmuEvBiosLeave);
        return true;
    }
    injectException(kVectorUd, false);
    return true;
}

bool VmSvm::cpuidExit() {
    EmuCpu* c = cpu();
    c->cr4 = low32(vmcb_->cr4);
    vmCpuid(c, &xcr0_);
    c->rip() = nextRipAfter(kLengthCpuid);
    return true;
}

bool VmSvm::msrExit() {
    EmuCpu* c = cpu();
    const u32 msr = low32(c->gpr(kGuestRcx));
    const bool write = vmcb_->exitInfo1 != 0;
    if (write) {
        const u64 value = (static_cast<u64>(low32(c->gpr(kGuestRdx))) << 32) | low32(c->gpr(kGuestRax));
        if (!writeMsr(msr, value)) {
            injectGp();
            return true;
        }
    } else {
        u64 value = 0;
        if (!readMsr(msr, &value)) {
            injectGp();
            return true;
        }
        c->gpr(kGuestRax) = low32(value);
        c->gpr(kGuestRdx) = high32(value);
    }
    c->rip() = nextRipAfter(kLengthMsr);
    return true;
}

bool VmSvm::readMsr(u32 msr, u64* value) {
    EmuCpu* c = cpu();
    if (c->msrAccess != nullptr && c->msrAccess(c->msrContext, c, msr, false, value)) return true;
    *value = 0;
    if (vmCpuMsr(lapic_, state_ != nullptr ? state_->apicPage : 0, msr, false, value)) return true;
    switch (msr) {
    case kMsrTsc: *value = hwRdtsc() + c->tscOffset; break;
    case kMsrMperf:
    case kMsrAperf: hwRdmsrSafe(msr, value); break;
    case 0x250: *value = mtrrFixed_[0]; break;
    case 0x258: *value = mtrrFixed_[1]; break;
    case 0x259: *value = mtrrFixed_[2]; break;
    case kMsrPat:
        // Passed through; an exit for it leaves EDX:EAX as they are.
        *value = (static_cast<u64>(low32(c->gpr(kGuestRdx))) << 32) | low32(c->gpr(kGuestRax));
        break;
    case kMsrMtrrDefType: *value = mtrrDefType_; break;
    case kMsrEfer: *value = shadowEfer_; break;
    case kMsrHwcr:
        if (hwRdmsrSafe(kMsrHwcr, value)) *value &= kHwcrGuestBits;
        else *value = 0;
        break;
    default:
        if (msr >= 0x268 && msr <= 0x26F) *value = mtrrFixed_[3 + (msr - 0x268)];
        break;
    }
    return true;
}

bool VmSvm::writeMsr(u32 msr, u64 value) {
    EmuCpu* c = cpu();
    u64 taken = value;
    if (c->msrAccess != nullptr && c->msrAccess(c->msrContext, c, msr, true, &taken)) return true;
    switch (msr) {
    case kMsrTsc:
        c->tscOffset = value - hwRdtsc();
        vmcb_->tscOffset = c->tscOffset;
        return true;
    case kMsrEfer: {
        // SVME, LMA and the reserved bits are not the guest's to set; LME
        // cannot change while paging is on.
        if ((value & ~(kEferGuestBits | kEferLma)) != 0) return false;
        if ((value & kEferNxe) != 0 && (cpuidEdx(kCpuidExtFeatures) & kExtEdxNx) == 0) return false;
        if ((vmcb_->cr0 & kCr0Pg) != 0 && ((value ^ shadowEfer_) & kEferLme) != 0) return false;
        shadowEfer_ = (value & kEferGuestBits) | (vmcb_->efer & kEferLma);
        vmcb_->efer = shadowEfer_ | kEferSvme;
        return true;
    }
    case kMsrApicBase: return vmCpuMsr(lapic_, 0, msr, true, &value);
    case kMsrTscAux:
        if ((cpuidEdx(kCpuidExtFeatures) & kExtEdxRdtscp) == 0 || (value >> 32) != 0) return false;
        return hwWrmsrSafe(msr, value);
    case 0x250: mtrrFixed_[0] = value; return true;
    case 0x258: mtrrFixed_[1] = value; return true;
    case 0x259: mtrrFixed_[2] = value; return true;
    case kMsrMtrrDefType: mtrrDefType_ = value; return true;
    default:
        if (msr >= 0x268 && msr <= 0x26F) mtrrFixed_[3 + (msr - 0x268)] = value;
        // Everything else (the host's counters and configuration included)
        // is ignored.
        return true;
    }
}

bool VmSvm::ioioExit() {
    ++counters_.ioExits;
    VmExitIo io;
    svmExitDecodeIo(vmcb_->exitInfo1, vmcb_->exitInfo2, &io);
    nextRip_ = io.nextRip;
    EmuCpu* c = cpu();
    if (io.string == 0) {
        vmPortIo(vm_, c, io);
        c->rip() = nextRip_;
        return true;
    }
    if (!vmStringIoSegment(&decoder_, &io)) return false;
    const VmcbSegment* segments = &vmcb_->es;
    const VmExitDone done = vmStringIo(vm_, c, this, io, segments[io.segment].base, (vmcb_->rflags & kFlagDf) != 0);
    if (done == VmExitDone::Failed) return false;
    if (done == VmExitDone::Skip) c->rip() = nextRip_;
    return true;
}

bool VmSvm::mapGuestPage(u64 guestPhysical, u64 host, bool write, bool execute, u8 memType, u64 size) {
    NptTable table(tablePool_, tablePoolSize_, size > kPage ? 1 : 0, nestedCr3_);
    table.map(guestPhysical & ~(size - 1), host & ~(size - 1), size, 1, write ? 1 : 0, execute ? 1 : 0, memType);
    nestedCr3_ = table.root();
    vmcb_->nestedCr3 = nestedCr3_;
    // Without a table page left the entry stays as it was.
    return nptTranslate(nestedCr3_, guestPhysical, hostCpu_) == host;
}

bool VmSvm::mapRefused(u64 page, u64 zero) {
    NptTable table(tablePool_, tablePoolSize_, 0, nestedCr3_);
    if (nptMapRefused(&table, &refusals_, page, zero)) vmcb_->tlbControl = 1;
    nestedCr3_ = table.root();
    vmcb_->nestedCr3 = nestedCr3_;
    // Without a table page left the entry stays as it was.
    return nptTranslate(nestedCr3_, page, hostCpu_) == zero;
}

bool VmSvm::refusePage(u64 guestPhysical, bool write) {
    ++counters_.refusedPages;
    u64 zero = 0;
    u32 length = 0;
    if (!vmRefusal(vm_, &decoder_, guestPhysical, write, &zero, &length)) return false;
    if (!write) return mapRefused(guestPhysical & ~static_cast<u64>(kPage - 1), zero);
    if (length != 0) skipInstruction(length);
    return true;
}

bool VmSvm::nestedPageFault() {
    ++counters_.nestedFaults;
    VmExitFault fault;
    svmExitDecodeFault(vmcb_->exitInfo1, vmcb_->exitInfo2, &fault);
    const u64 address = fault.guestPhysical;
    if (address >= k4G && vm_ != nullptr && vm_->bus != nullptr) {
        // Device regions above 4 GB are found by address, not in the bus's map.
        VmmioDevice* device = vmmioFindHigh(&vm_->bus->mmio, address);
        if (device != nullptr) return fault.execute == 0 && highDeviceFault(device, address, fault.write != 0);
    }
    return vmSecondLevelFault(this, vm_, cpu()->memory, state_, lapic_, &decoder_, singleStep_ != 0, fault);
}

bool VmSvm::highDeviceFault(VmmioDevice* device, u64 address, bool write) {
    if (state_ == nullptr || singleStep_ != 0 || vmmioScratchPage(state_) == nullptr) return false;
    const u32 offset = low32(address) & (kPage - 1);
    // The value waits on the scratch page at the access's offset: an access
    // that would run past the page's end is not emulated.
    u64 probeValue = 0;
    MmioAccessRecord probe{};
    probe.isWrite = write ? 1 : 0;
    probe.address = address;
    probe.value = &probeValue;
    const u32 size = decoder_.decodeAccess(&probe) && probe.size != 0 ? probe.size : 8;
    if (offset + size > kPage) return false;
    ++counters_.highDeviceAccesses;
    if (vmmioDispatch(device, &decoder_, address, write, vmmioScratchPage(state_) + offset) == 2) return true;
    // The instruction runs once on the scratch page; the step's end hands a
    // write to the device and releases its lock.
    stepDevice_ = device;
    return armStep(address & ~static_cast<u64>(kPage - 1), vmmioScratchAddr(state_, 0), write, kSlatMemWriteBack);
}

bool VmSvm::armStep(u64 page, u32 scratch, bool write, u8 memType) {
    if (!mapGuestPage(page, memVirtToPhys(scratch), write, false, memType, kPage)) {
        if (stepDevice_ != nullptr) vmmioDeviceFinish(stepDevice_);
        stepDevice_ = nullptr;
        return false;
    }
    const u32 flags = low32(vmcb_->rflags);
    stepFlags_ = flags & (kFlagTf | kFlagIf);
    vmcb_->rflags = (flags | kFlagTf) & ~kFlagIf;
    stepPage_ = page;
    stepHost_ = memVirtToPhys(scratch);
    singleStep_ = 1;
    return true;
}

void VmSvm::finishStep() {
    constexpr u64 kDr6SingleStep = 1u << 14;
    vmcb_->dr6 &= ~kDr6SingleStep;
    if (stepDevice_ != nullptr) vmmioDeviceFinish(stepDevice_);
    else vmmioCompletePending(state_, lapic_, &decoder_, true);
    stepDevice_ = nullptr;
    // The page faults again at the next access; the stale translation goes,
    // and with it the tables only it needed: a guest stepping through
    // device pages all over its space would otherwise keep them all.
    NptTable table(tablePool_, tablePoolSize_, 0, nestedCr3_);
    table.unmapPage(stepPage_, stepHost_);
    vmcb_->tlbControl = 1;
    vmcb_->rflags = (vmcb_->rflags & ~static_cast<u64>(kFlagTf | kFlagIf)) | stepFlags_;
    singleStep_ = 0;
}

bool VmSvm::haltExit(bool interruptsOn, u32 opcodeLength) {
    EmuCpu* c = cpu();
    if (!interruptsOn && !vmHaltUntilNmi(vm_, c, source_)) {
        vmHaltForever(vm_, c);
        stopped_ = 1;
        return true;
    }
    c->rip() = nextRipAfter(opcodeLength);
    if (!interruptsOn) return true;  // the NMI is injected after the halt
    if ((vmcb_->virtualInterrupt & kVmcbVIrq) != 0) return true;
    vmHaltWait(vm_, c, source_);
    return true;
}

bool VmSvm::intrExit() {
    if (!vmIntrAtSameRip(vm_, cpu(), &lastIntrRip_, &intrRepeats_)) return true;
    if ((vmcb_->rflags & kFlagIf) != 0) return true;
    // A short jump to itself with interrupts off: the guest has given up.
    u64 linear = vmcb_->cs.base + cpu()->rip();
    if (!isLongMode()) linear &= 0xFFFFFFFFull;
    return !vmJumpsToItself(this, linear) || haltExit(false, 0);
}

bool VmSvm::xsetbvExit() {
    if (vmXsetbv(cpu(), vmcb_->cpl, &xcr0_) == VmExitDone::Gp) {
        injectGp();
        return true;
    }
    cpu()->rip() = nextRipAfter(kLengthThreeByte);
    return true;
}

bool VmSvm::wbinvdExit() {
    if ((vmcb_->cr0 & kCr0Cd) == 0 && mode_ != nullptr && (mode_->cpuDevicePolicy & kCpuDevicePolicyWbinvd) != 0)
        hwWbinvd();
    cpu()->rip() = nextRipAfter(kLengthWbinvd);
    return true;
}

// ---- task switch --------------------------------------------------------------------------------

bool VmSvm::taskSwitchExit() {
    storeGuestState(0);
    EmuCpu* c = cpu();
    VmExitTaskSwitch task;
    svmExitDecodeTaskSwitch(vmcb_->exitInfo1, vmcb_->exitInfo2, vmcb_->exitInterruptInfo, &task);
    const VmTaskSource source = task.source;
    // The outgoing task's state. After a CALL, JMP or IRET it resumes past
    // that instruction, and after a software interrupt past the INT (the
    // task would run it again when it is resumed); any other event's switch
    // leaves it where the event hit.
    u64 resume = c->rip();
    if (source != VmTaskSource::Gate || (vmcb_->exitInterruptInfo & kSvmEventTypeMask) == kSvmEventTypeSoftInt) {
        u8 bytes[kGuestCpuFetchBytes] = {};
        u8 csL = 0, csD = 0;
        getCodeSize(&csL, &csD);
        const u32 length = fetchInstruction(bytes)
                               ? taskSwitchInstructionLength(bytes, kGuestCpuFetchBytes, csD != 0, source)
                               : 0;
        if (length == 0) return false;
        resume += length;
    }
    // The guest's memory through this CPU's paging walk.
    TaskSwitchCpuMemory memory(c);
    const TaskSwitchResult result = taskSwitch32(c, &memory, task, resume);
    if (result == TaskSwitchResult::Refused) {
        // The guest's #TS where the switch started, in place of a gate's event.
        svmInjectException(vmcb_, kVmTaskSwitchFaultVector, true, vmTaskSwitchErrorCode(task));
        return true;
    }
    if (result != TaskSwitchResult::Done) return false;
    // An event delivered through a task gate is spent by the switch.
    vmcb_->eventInjection = 0;
    if (!loadGuestState()) return false;
    // The new CR3 and descriptors: stale translations go; the processor
    // takes TR, LDTR, FS and GS from the VMCB at the next entry.
    vmcb_->tlbControl = 1;
    return true;
}

// ---- creation --------------------------------------------------------------------------------------

ExecEngine* vmSvmCreate(VmOs* vm, VmOsView* view, u8 cpu) {
    if (vm == nullptr || view == nullptr || view->cpuState == nullptr || vm->bus == nullptr || vm->os == nullptr) {
        errSet(kErrVmUnknownCpu, kLocVmSvm, cpu);
        return nullptr;
    }
    OsModeRecord* mode = vm->os->modeRecord;
    PagePool* pool = vm->bus->mmio.pool;
    if (mode == nullptr || mode->msrMap == 0 || mode->tablePoolSize == 0 || pool == nullptr) {
        errSet(kErrVmSvmNoNestedPaging, kLocVmSvm, cpu);
        vmOsObsStop(vm);
        return nullptr;
    }
    const u32 window = memMapPhys(mode->tablePoolBase, mode->tablePoolSize, cpu);
    if (window == 0) {
        errSet(kErrVmNoMemory, kLocVmSvm, cpu);
        vmOsObsStop(vm);
        return nullptr;
    }
    // The host save area and the host's VMSAVE page lie side by side.
    u8* vmcb = static_cast<u8*>(poolTakeOrRefill(pool));
    u8* hostSave = static_cast<u8*>(malloc(3 * kPage));
    VmSvm* svm = new VmSvm(vm, view, view->cpuState, cpu);
    if (vmcb == nullptr || hostSave == nullptr || svm == nullptr) {
        if (vmcb != nullptr) pagePoolFree(pool, vmcb);
        free(hostSave);
        delete svm;
        memUnmap(window, mode->tablePoolSize, cpu);
        errSet(kErrVmNoMemory, kLocVmSvm, cpu);
        vmOsObsStop(vm);
        return nullptr;
    }
    u8* alignedSave = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(hostSave) + kPage - 1) &
                                            ~static_cast<uintptr_t>(kPage - 1));
    memset(vmcb, 0, kPage);
    memset(alignedSave, 0, 2 * kPage);
    svm->attach(reinterpret_cast<Vmcb*>(vmcb), memVirtToPhys(vmcb), alignedSave,
                reinterpret_cast<u8*>(static_cast<uintptr_t>(mode->msrMap)), window, mode->tablePoolSize);
    svm->ownPages(pool, vmcb, hostSave, window, mode->tablePoolSize);
    return svm;
}

void vmSvmDestroy(ExecEngine* engine) { delete static_cast<VmSvm*>(engine); }
