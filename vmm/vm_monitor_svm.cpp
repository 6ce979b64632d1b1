// The AMD-V monitor of a privileged OS's core: the VMCB set-up from the OS's
// entry state, the run loop and the exit dispatch.
#include "vmm/vm_monitor_svm.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/delay.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/msr.h"
#include "memory/guest_memory.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_start.h"
#include "vmm/slat.h"
#include "vmm/svm_exit.h"
#include "vmm/task_switch.h"
#include "vmm/vmcb.h"

namespace {

constexpr u32 kMsrSvmFirst = 0xC0010114;  // VM_CR .. 0xC0010119
constexpr u32 kMsrSvmLast = 0xC0010119;
constexpr u32 kMsrSvmExtra = 0xC001011B;
constexpr u32 kMsrHostRangeFirst = 0xC0002000;
constexpr u32 kMsrHostRangeLast = 0xC00021B9;
constexpr u32 kCpuidSvmLeaf = 0x8000000A;
constexpr u32 kCpuidExtFeatures = 0x80000001;
constexpr u32 kExtEcxSvm = 1u << 2;
constexpr u32 kExtEdxSyscall = 1u << 11;
constexpr u32 kExtEdxRdtscp = 1u << 27;
constexpr u32 kExtEdxLongMode = 1u << 29;
constexpr u32 kSvmFeatureNestedPaging = 1u << 0;
constexpr u32 kSignatureLeaf = 0x40000000;
constexpr u32 kCpuidHypervisorBit = 1u << 31;
// "QvrQvrQvrQvr" in EBX, ECX, EDX.
constexpr u32 kSignatureEbx = 0x51727651;  // "QvrQ"
constexpr u32 kSignatureEcx = 0x76517276;  // "vrQv"
constexpr u32 kSignatureEdx = 0x72765172;  // "rQvr"
constexpr u64 kGuestPat = 0x0007040600070406ull;
constexpr u32 kAreaSize = 0x2000;
constexpr u32 kPage = 0x1000;
constexpr u32 kSegmentLimitFlat = 0xFFFFFFFFu;
constexpr u16 kAttrFlatCode = 0xC9B;
constexpr u16 kAttrFlatData = 0xC93;
constexpr u16 kAttrCodeLong = 1u << 9;
constexpr u16 kAttrCodeDefault32 = 1u << 10;
constexpr u32 kLengthCpuid = 2;
constexpr u32 kLengthMsr = 2;
constexpr u32 kLengthHlt = 1;
constexpr u8 kMemTypeWriteBack = 6;
constexpr u8 kMemTypeUncached = 0;

u32 low32(u64 value) { return static_cast<u32>(value); }

u32 cpuidWord(u32 leaf, u32 subleaf, u32 CpuidRegs::*word) {
    CpuidRegs r{};
    hwCpuid(leaf, subleaf, &r);
    return r.*word;
}

bool extFeature(u32 bit) { return (cpuidWord(kCpuidExtFeatures, 0, &CpuidRegs::edx) & bit) != 0; }

// ---- CR4 ------------------------------------------------------------------------------------

// The CR4 bits of features CPUID names; VME to OSXMMEXCPT every AMD64
// processor has. VMXE, SMXE and the reserved bits no AMD processor takes.
constexpr u32 kCr4Baseline = 0x7FF;
constexpr u32 kCr4Umip = 1u << 11;
constexpr u32 kCr4La57 = 1u << 12;
constexpr u32 kCr4Fsgsbase = 1u << 16;
constexpr u32 kCr4Osxsave = 1u << 18;
constexpr u32 kCr4Smep = 1u << 20;
constexpr u32 kCr4Smap = 1u << 21;
constexpr u32 kCr4Pke = 1u << 22;
constexpr u32 kCr4Cet = 1u << 23;
constexpr u32 kCpuidStructuredLeaf = 7;
struct Cr4Feature {
    u32 cr4;
    u32 leaf;
    u32 CpuidRegs::*word;
    u32 bit;
};
constexpr Cr4Feature kCr4Features[] = {
    {kCr4Umip, kCpuidStructuredLeaf, &CpuidRegs::ecx, 1u << 2},
    {kCr4La57, kCpuidStructuredLeaf, &CpuidRegs::ecx, 1u << 16},
    {kCr4Fsgsbase, kCpuidStructuredLeaf, &CpuidRegs::ebx, 1u << 0},
    {kCr4Pcide, 1, &CpuidRegs::ecx, 1u << 17},
    {kCr4Osxsave, 1, &CpuidRegs::ecx, 1u << 26},
    {kCr4Smep, kCpuidStructuredLeaf, &CpuidRegs::ebx, 1u << 7},
    {kCr4Smap, kCpuidStructuredLeaf, &CpuidRegs::ebx, 1u << 20},
    {kCr4Pke, kCpuidStructuredLeaf, &CpuidRegs::ecx, 1u << 3},
    {kCr4Cet, kCpuidStructuredLeaf, &CpuidRegs::ecx, 1u << 7},
};

u32 cr4Offered() {
    const u32 maxLeaf = cpuidWord(0, 0, &CpuidRegs::eax);
    u32 offered = kCr4Baseline;
    for (const Cr4Feature& f : kCr4Features)
        if (f.leaf <= maxLeaf && (cpuidWord(f.leaf, 0, f.word) & f.bit) != 0) offered |= f.cr4;
    return offered;
}

// MOV to CR4 (0F 22 /4) after its prefixes: the general register it reads
// and its length; false for any other instruction.
constexpr u8 kRexB = 1u << 0;
constexpr u8 kRexR = 1u << 2;
constexpr u8 kRexMask = 0xF0, kRex = 0x40;
constexpr u8 kOpcodeTwoByte = 0x0F, kOpcodeMovToCr = 0x22;
// Operand and address size, segment overrides, REP/REPNE (LOCK would name CR8).
bool movCrPrefix(u8 b) {
    constexpr u8 kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF2, 0xF3};
    for (u8 prefix : kPrefixes)
        if (b == prefix) return true;
    return false;
}
bool decodeMovToCr4(const u8 (&bytes)[kGuestCpuFetchBytes], bool longMode, u32* reg, u32* length) {
    u32 i = 0;
    u8 rex = 0;
    while (i < kGuestCpuFetchBytes && movCrPrefix(bytes[i])) ++i;
    if (longMode && i < kGuestCpuFetchBytes && (bytes[i] & kRexMask) == kRex) rex = bytes[i++];
    if (i + 3 > kGuestCpuFetchBytes || bytes[i] != kOpcodeTwoByte || bytes[i + 1] != kOpcodeMovToCr) return false;
    const u8 modrm = bytes[i + 2];
    const u32 cr = ((modrm >> 3) & 7) | ((rex & kRexR) != 0 ? 8 : 0);
    if (cr != 4) return false;
    *reg = (modrm & 7) | ((rex & kRexB) != 0 ? 8u : 0u);
    *length = i + 3;
    return true;
}

bool canonical(u64 value) {
    const u64 top = value >> 47;
    return top == 0 || top == 0x1FFFF;
}

// The attribute word of a descriptor: access byte and flags nibble.
u16 descriptorAttributes(u64 descriptor) {
    return static_cast<u16>(((descriptor >> 40) & 0xFF) | (((descriptor >> 52) & 0xF) << 8));
}
u64 descriptorBase(u64 descriptor) {
    const u32 base = static_cast<u32>(((descriptor >> 16) & 0xFFFFFF) | ((descriptor >> 56) << 24));
    // Bit 31 is repeated through the upper half.
    return (base & 0x80000000u) != 0 ? 0xFFFFFFFF00000000ull | base : base;
}

}  // namespace

// ---- the MSR permission map -----------------------------------------------------------

void svmBuildMsrMap(u8* map) {
    memset(map, 0, kSvmMsrPermissionMapSize);
    for (u32 msr = kMsrSvmFirst; msr <= kMsrSvmLast; ++msr) svmMsrpmSet(map, msr, true, true);
    svmMsrpmSet(map, kMsrSvmExtra, true, true);
    // The guest's EFER keeps SVME, which VMRUN needs.
    svmMsrpmSet(map, kMsrEfer, true, true);
    // Checked against what the CPU supports, so an unsupported write is the
    // guest's #GP and never the hypervisor's.
    const u32 checked[] = {kMsrStar, kMsrLstar, kMsrCstar, kMsrSfmask, kMsrKernelGsBase, kMsrTscAux, kMsrXss};
    for (u32 msr : checked) svmMsrpmSet(map, msr, false, true);
    // The interrupt command register cannot reach other partitions' CPUs.
    svmMsrpmSet(map, kMsrX2apicIcr, false, true);
}

// ---- construction ---------------------------------------------------------------------------

VmMonitorSvm::VmMonitorSvm(u32 apicId, OsRecord* os, OsModeRecord* mode, OsModeCpu* slot, VmMonitorOs* perOs)
    : VmMonitor(apicId, os, mode, slot, perOs) {}

VmMonitorSvm::~VmMonitorSvm() {
    if (nmiHooked_ != 0) intRemoveHandler(kIntVectorNmi, &nmiHook_);
    delete access_;
}

void VmMonitorSvm::attach(Vmcb* vmcb, u64 physical, u8* msrMap) {
    vmcb_ = vmcb;
    vmcbPhysical_ = physical;
    msrMap_ = msrMap;
}

// ---- GuestCpu slots ---------------------------------------------------------------------------

void VmMonitorSvm::addToReg(u32 reg, u64 addend) {
    if (reg >= kGuestRegSlots) return;
    regs_.slot[reg] += addend;
    if (reg == kGuestRsp) vmcb_->rsp += addend;
    if (reg == kGuestRip) vmcb_->rip += addend;
}

void VmMonitorSvm::subFromReg(u32 reg, u64 subtrahend) {
    if (reg >= kGuestRegSlots) return;
    regs_.slot[reg] -= subtrahend;
    if (reg == kGuestRsp) vmcb_->rsp -= subtrahend;
    if (reg == kGuestRip) vmcb_->rip -= subtrahend;
}

void VmMonitorSvm::skipInstruction(u32 length) {
    if (length == 0 && nextRip_ != 0) {
        vmcb_->rip = nextRip_;
    } else if (length == 0 && vmcb_->nextRip != 0) {
        vmcb_->rip = vmcb_->nextRip;
    } else if (length == 0) {
        // Neither the exit nor the CPU named the next instruction: its
        // length is decoded. One that cannot be decoded stops this OS.
        const u32 decoded = decodedLength();
        if (decoded == 0) {
            skipFailed_ = 1;
            return;
        }
        vmcb_->rip += decoded;
    } else {
        vmcb_->rip += length;
    }
    regs_.slot[kGuestRip] = vmcb_->rip;
}

// ---- vendor slots -------------------------------------------------------------------------------

u64 VmMonitorSvm::guestPhysToHost(u64 physical) {
    if (vmcb_->nestedCr3 == 0) return kGuestCpuNoTranslation;
    return nptTranslate(vmcb_->nestedCr3, physical, apicId());
}

u64 VmMonitorSvm::getCr0() { return vmcb_->cr0; }
u64 VmMonitorSvm::getCr3() { return vmcb_->cr3; }
u64 VmMonitorSvm::getCr4() { return vmcb_->cr4; }
u64 VmMonitorSvm::getEfer() { return vmcb_->efer; }
u64 VmMonitorSvm::getRflags() { return vmcb_->rflags; }
void VmMonitorSvm::setRflags(u64 flags) { vmcb_->rflags = flags & 0xFFFFFFFFull; }

u64 VmMonitorSvm::getSegmentBase(u32 segment) {
    // The save area keeps ES, CS, SS, DS, FS, GS in GuestSegment order.
    const VmcbSegment* segments = &vmcb_->es;
    return segment <= kGuestSegGs ? segments[segment].base : 0;
}

bool VmMonitorSvm::mapPage(u64 physical, u64 host, bool read, bool write, bool execute, bool flag4) {
    if (vmcb_->nestedCr3 == 0) return false;
    bool own = false;
    const u32 window = openTablePool(&own);
    if (window == 0) return false;
    NptTable table(window, mode()->tablePoolSize, 0, vmcb_->nestedCr3);
    table.map(physical, host, kPage, read ? 1 : 0, write ? 1 : 0, execute ? 1 : 0,
              flag4 ? kMemTypeUncached : kMemTypeWriteBack);
    closeTablePool(window, own);
    // A split without a table page left leaves the entry unchanged.
    if (nptTranslate(vmcb_->nestedCr3, physical, apicId()) != host) return false;
    // A narrowed permission must not live on in this guest's TLB.
    vmcb_->tlbControl = 1;
    return true;
}

bool VmMonitorSvm::unmapPage(u64 physical, u64 host) {
    if (vmcb_->nestedCr3 == 0) return false;
    bool own = false;
    const u32 window = openTablePool(&own);
    if (window == 0) return false;
    NptTable table(window, mode()->tablePoolSize, 0, vmcb_->nestedCr3);
    const bool cleared = table.unmapPage(physical, host);
    closeTablePool(window, own);
    if (cleared) vmcb_->tlbControl = 1;
    return cleared;
}

bool VmMonitorSvm::setUpSegments() {
    const OsModeRecord* m = mode();
    const GuestMemory& view = *guestMemory();
    auto load = [&](VmcbSegment* segment, u16 selector, u16 flat, u16 flatAttributes) {
        segment->selector = selector != 0 ? selector : flat;
        segment->limit = kSegmentLimitFlat;
        segment->attributes = flatAttributes;
        segment->base = 0;
        u64 descriptor = 0;
        const u64 at = static_cast<u64>(m->gdtBase) + (segment->selector & ~7u);
        // A GDT outside the OS's memory leaves the flat segment the guest is
        // entered with natively.
        if (m->gdtBase == 0 || (segment->selector & ~7u) + 7u > m->gdtLimit) return;
        if (!gmContains(&view, at, 8) || gmRead(&view, at, &descriptor, 8) != 0) return;
        if ((descriptor & (1ull << 47)) == 0) return;
        segment->attributes = descriptorAttributes(descriptor);
        segment->base = descriptorBase(descriptor);
    };
    load(&vmcb_->cs, m->cs, kGuestFlatCode, kAttrFlatCode);
    load(&vmcb_->ds, m->ds, kGuestFlatData, kAttrFlatData);
    load(&vmcb_->es, m->es, kGuestFlatData, kAttrFlatData);
    load(&vmcb_->fs, m->fs, kGuestFlatData, kAttrFlatData);
    load(&vmcb_->gs, m->gs, kGuestFlatData, kAttrFlatData);
    load(&vmcb_->ss, m->ss, kGuestFlatData, kAttrFlatData);
    vmcb_->gdtr = VmcbSegment{0, 0, m->gdtLimit, m->gdtBase};
    vmcb_->idtr = VmcbSegment{0, 0, m->idtLimit, m->idtBase};
    vmcb_->tr = VmcbSegment{0x18, 0x8B, 0x67, 0};
    vmcb_->ldtr = VmcbSegment{0, 0x82, 0, 0};
    return true;
}

bool VmMonitorSvm::setUpVmcb() {
    const OsModeRecord* m = mode();
    vmcb_->intercept3 = kVmcbIntercept3Cpuid | kVmcbIntercept3MsrProt | kVmcbIntercept3Shutdown |
                        kVmcbIntercept3TaskSwitch | kVmcbIntercept3Init;
    // CR4 writes are checked here: a bit the processor lacks is the OS's #GP
    // (an emulator may fail the VMRUN instead).
    vmcb_->interceptCrWrite = kVmcbInterceptCr4;
    if (m->ioBitmapBase != 0) vmcb_->intercept3 |= kVmcbIntercept3IoioProt;
    // The guest sees no SVM: every SVM instruction is its #UD.
    vmcb_->intercept4 = kVmcbIntercept4Vmrun | kVmcbIntercept4Vmmcall | kVmcbIntercept4Vmload | kVmcbIntercept4Vmsave |
                        kVmcbIntercept4Stgi | kVmcbIntercept4Clgi | kVmcbIntercept4Skinit;
    vmcb_->interceptExceptions = kVmcbExceptionSx;
    vmcb_->guestAsid = 1;
    vmcb_->tlbControl = 0;
    vmcb_->iopmBase = m->ioBitmapBase;
    vmcb_->msrpmBase = memVirtToPhys(msrMap_);
    vmcb_->nestedPagingEnable = 1;
    vmcb_->nestedCr3 = slot()->slatRoot;

    vmcb_->efer = kEferSvme;
    vmcb_->cr0 = m->cr0 | 0x10;  // ET is fixed
    vmcb_->cr4 = m->cr4 != 0 ? m->cr4 : kCr4Pse;
    vmcb_->cr3 = m->cr3 != 0 ? m->cr3 : m->e1000GuestAddress;
    vmcb_->dr6 = 0xFFFF0FF0;
    vmcb_->dr7 = 0x400;
    vmcb_->rflags = 2;
    vmcb_->rsp = m->esp != 0 ? m->esp : m->e0000GuestAddress + 4088u;
    vmcb_->guestPat = kGuestPat;
    vmcb_->cpl = 0;
    if (bootCore()) {
        vmcb_->rip = m->eip;
        char path[16];
        snprintf(path, sizeof(path), "/_CORE/%02X", os()->bootCpu);
        u32 ipiPage = 0;
        if (os()->cpuCount > 1 && regReadDword(path, "_IPI_page", &ipiPage) == sizeof(ipiPage) && ipiPage != 0) {
            // The OS's start-up page jumps to the reset vector, as on a CPU
            // the OS itself starts.
            static const u8 kFarJump[] = {0xEA, 0xF0, 0xFF, 0x00, 0xF0};
            const GuestMemory& view = *guestMemory();
            if (!gmContains(&view, ipiPage, sizeof(kFarJump)) ||
                gmWrite(&view, ipiPage, kFarJump, sizeof(kFarJump)) != 0)
                return false;
        }
    } else {
        // Parked in HLT until the OS's INIT and start-up IPIs.
        static const u8 kHaltLoop[] = {0xF4, 0xEB, 0xFD};
        u8* page = static_cast<u8*>(m->lowPageE0000);
        if (page == nullptr) return false;
        memcpy(page + kPage - sizeof(kHaltLoop), kHaltLoop, sizeof(kHaltLoop));
        vmcb_->rip = m->e0000GuestAddress + kPage - sizeof(kHaltLoop);
        waitingSipi_ = 1;
        // Each HLT of the loop exits, so that the core sees its start-up.
        vmcb_->intercept3 |= kVmcbIntercept3Hlt;
    }
    vmcb_->rax = m->eax;
    return setUpSegments();
}

bool VmMonitorSvm::init() {
    const OsModeRecord* m = mode();
    // A core without its nested table would see all of memory: it does not
    // start.
    if (m == nullptr || slot() == nullptr || slot()->slatRoot == 0) return false;
    if (slot()->virtArea == nullptr || slot()->virtAreaSize < kAreaSize || m->msrMap == 0) return false;
    svmFeatures_ = cpuidWord(kCpuidSvmLeaf, 0, &CpuidRegs::edx);
    if ((svmFeatures_ & kSvmFeatureNestedPaging) == 0) return false;
    // Without the SVM-lock feature VM_CR.LOCK does not exist; SVM is usable
    // while SVMDIS is clear.
    u64 vmCr = 0;
    if (hwRdmsrSafe(kMsrVmCr, &vmCr) && (vmCr & kVmCrSvmDisable) != 0) return false;
    hwWriteEfer(hwReadEfer() | kEferSvme);
    // INIT becomes #SX where the CPU offers it; the INIT intercept covers
    // the rest.
    hwWrmsrSafe(kMsrVmCr, vmCr | kVmCrRInit);
    // Nested paging walks its tables in the paging mode the host has at
    // VMRUN: the four-level tree needs long mode on this core, from here
    // until shut-down.
    if (!cpuIsLongModeActive()) {
        const u32 pml4 = memCreatePdpt();
        if (pml4 == 0 || !cpuEnableLongMode(pml4)) return false;
        intLoadIdt64();
        longModeEntered_ = 1;
    }
    if (svmSelectAccess(access_) != 0) return false;

    u8* area = static_cast<u8*>(slot()->virtArea);
    memset(area, 0, kAreaSize);
    hwWrmsr(kMsrVmHsavePa, memVirtToPhys(area + kPage));
    attach(reinterpret_cast<Vmcb*>(area), memVirtToPhys(area),
           reinterpret_cast<u8*>(static_cast<uintptr_t>(m->msrMap)));
    if (!setUpVmcb()) return false;
    regs_ = GuestRegs{};
    regs_.slot[kGuestRax] = m->eax;
    regs_.slot[kGuestRcx] = m->ecx;
    regs_.slot[kGuestRdx] = m->edx;
    regs_.slot[kGuestRbx] = m->ebx;
    regs_.slot[kGuestRbp] = m->ebp;
    regs_.slot[kGuestRsi] = m->esi;
    regs_.slot[kGuestRdi] = m->edi;
    // From here an NMI on this core is the OS's, not the hypervisor's fault.
    nmiHook_ = intHandlerRecord{svmMonitorNmiHook,
                                static_cast<u32>(reinterpret_cast<uintptr_t>(this)),
                                0,
                                kIntFilterAny,
                                static_cast<s32>(apicId()),
                                nullptr};
    if (intAddHandler(kIntVectorNmi, &nmiHook_) != 0) return false;
    nmiHooked_ = 1;

    return guardApicPage();
}

bool VmMonitorSvm::run() {
    for (;;) {
        // Both access classes clear and set GIF in place.
        hwClgi();
        injectPendingNmi();
        access_->run(&regs_, low32(vmcbPhysical_), static_cast<u32>(vmcbPhysical_ >> 32));
        // A parked core waits for its start-up with GIF still clear: an
        // INIT meanwhile stays pending for the next VMRUN, which takes it as
        // an exit instead of this core's reset in host mode.
        if (waitingSipi_ != 0 && low32(vmcb_->exitCode) == kSvmExitHlt) delayUs(kMonParkedPollUs);
        hwStgi();
        vmcb_->tlbControl = 0;
        if (low32(vmcb_->exitCode) == kSvmExitInvalid) return false;
        if (!handleExit()) return true;
    }
}

bool VmMonitorSvm::shutdown() {
    const u32 flags = hwGetFlags();
    hwCli();
    if (nmiHooked_ != 0) {
        intRemoveHandler(kIntVectorNmi, &nmiHook_);
        nmiHooked_ = 0;
    }
    if (vmcb_ != nullptr && vmcb_->nestedCr3 != 0 && mode() != nullptr && mode()->tablePoolSize != 0) {
        const u32 window = memMapPhys(mode()->tablePoolBase, mode()->tablePoolSize, apicId());
        if (window != 0) {
            NptTable table(window, mode()->tablePoolSize, 0, vmcb_->nestedCr3);
            nptRelease(&table);
            memUnmap(window, mode()->tablePoolSize, apicId());
        }
        vmcb_->nestedCr3 = 0;
        if (slot() != nullptr) slot()->slatRoot = 0;
    }
    msrMap_ = nullptr;
    u64 vmCr = 0;
    if (hwRdmsrSafe(kMsrVmCr, &vmCr)) hwWrmsrSafe(kMsrVmCr, vmCr & ~kVmCrRInit);
    delete access_;
    access_ = nullptr;
    bool left = true;
    if (longModeEntered_ != 0) {
        left = cpuLeaveLongMode() && memLoadPdpt();
        longModeEntered_ = 0;
    }
    hwSetFlags(flags);
    return left;
}

// ---- exits --------------------------------------------------------------------------------------

void VmMonitorSvm::loadExitState() {
    regs_.slot[kGuestRax] = vmcb_->rax;
    regs_.slot[kGuestRsp] = vmcb_->rsp;
    regs_.slot[kGuestRip] = vmcb_->rip;
    newExit();
    nextRip_ = 0;
    skipFailed_ = 0;
}

void VmMonitorSvm::readExitMode(ExitMode* mode) {
    mode->longMode = (vmcb_->efer & kEferLma) != 0 ? 1 : 0;
    mode->cr0 = low32(vmcb_->cr0);
    mode->csL = (vmcb_->cs.attributes & kAttrCodeLong) != 0 ? 1 : 0;
    mode->csD = (vmcb_->cs.attributes & kAttrCodeDefault32) != 0 ? 1 : 0;
}

HandlerResult svmMonitorNmiHook(InterruptFrame*, u32 monitor) {
    reinterpret_cast<VmMonitorSvm*>(static_cast<uintptr_t>(monitor))->queueNmi();
    return kHandlerHandled;
}

void VmMonitorSvm::injectQueuedNmi() {
    if (iretAwaited_ != 0 && vmcb_->rip != iretRip_) iretAwaited_ = 0;
    if (nmiPending_ == 0 || nmiInService_ != 0) return;
    if (iretAwaited_ != 0) {
        // The handler's IRET has still to run: the virtual-interrupt window
        // opens after it where it sets IF, and the NMI follows. Asked once
        // per IRET: a window open before it would only exit again there.
        if (windowAsked_ == 0) svmRequestIntWindow(vmcb_, true, 0, nullptr);
        windowAsked_ = 1;
        return;
    }
    if ((vmcb_->eventInjection & kSvmEventValid) != 0) return;
    nmiPending_ = 0;
    nmiInService_ = 1;
    svmInjectNmi(vmcb_);
    vmcb_->intercept3 |= kVmcbIntercept3Iret;
}

void VmMonitorSvm::injectException(u8 vector, bool errorCode) {
    vmcb_->eventInjection = kSvmEventValid | kSvmEventException | vector | (errorCode ? kSvmEventErrorValid : 0);
}

bool VmMonitorSvm::handleExit() {
    // An exit during the delivery of the injected NMI: it was not taken and
    // is queued again.
    if ((low32(vmcb_->exitInterruptInfo) & (kSvmEventValid | kSvmEventTypeMask)) == (kSvmEventValid | kSvmEventNmi)) {
        nmiInService_ = 0;
        nmiPending_ = 1;
    }
    const u32 code = low32(vmcb_->exitCode);
    // The exits guests make most go straight to their handlers, which read
    // only what they use of the VMCB and move RIP themselves.
    if (code == kSvmExitIoio) return ioioExit();
    if (code == kSvmExitCpuid) return cpuidExit();
    return otherExit();
}

bool VmMonitorSvm::otherExit() {
    const u32 code = low32(vmcb_->exitCode);
    loadExitState();
    vmExitCount(&exitCounts_, svmExitReason(code));
    bool done = false;
    switch (code) {
    case kSvmExitMsr: done = msrExit(); break;
    case kSvmExitNestedPageFault: {
        VmExitFault fault;
        svmExitDecodeFault(vmcb_->exitInfo1, vmcb_->exitInfo2, &fault);
        done = memViolation(fault.read != 0, fault.write != 0, fault.execute != 0, fault.guestPhysical);
        break;
    }
    case kSvmExitHlt: {
        u8 vector = 0;
        if (takeStartup(&vector)) startRealMode(static_cast<u16>(vector << 8));
        else skipInstruction(kLengthHlt);
        done = true;
        break;
    }
    case kSvmExitVmrun:
    case kSvmExitVmmcall:
    case kSvmExitVmload:
    case kSvmExitVmsave:
    case kSvmExitStgi:
    case kSvmExitClgi:
    case kSvmExitSkinit:
        injectException(kVectorUd, false);
        done = true;
        break;
    case kSvmExitExceptionSx:
    case kSvmExitInit: done = initExit(); break;
    case kSvmExitIret:
        // The OS's NMI handler ends; its IRET runs at the next VMRUN.
        vmcb_->intercept3 &= ~kVmcbIntercept3Iret;
        nmiInService_ = 0;
        iretAwaited_ = 1;
        windowAsked_ = 0;
        iretRip_ = vmcb_->rip;
        done = true;
        break;
    case kSvmExitVintr:
        // The window asked for after an NMI handler's IRET.
        svmSetVirtualVector(vmcb_, 0);
        done = true;
        break;
    case kSvmExitTaskSwitch: done = taskSwitchExit(); break;
    case kSvmExitCr4Write: done = cr4WriteExit(); break;
    default: done = false; break;  // shutdown, anything unknown
    }
    if (skipFailed_ != 0) done = false;
    vmcb_->rax = regs_.slot[kGuestRax];
    vmcb_->rsp = regs_.slot[kGuestRsp];
    return done;
}

// Without decode assists the exit names no register: the MOV is decoded.
// What the processor refuses (a bit it lacks, PAE cleared in long mode,
// PCIDE outside long mode or with a PCID in CR3) is the OS's #GP.
bool VmMonitorSvm::cr4WriteExit() {
    const bool longMode = (vmcb_->efer & kEferLma) != 0;
    u8 bytes[kGuestCpuFetchBytes] = {};
    u32 reg = 0, length = 0;
    if (!fetchInstruction(bytes) || !decodeMovToCr4(bytes, longMode, &reg, &length)) return false;
    const bool wide = longMode && (vmcb_->cs.attributes & kAttrCodeLong) != 0;
    const u64 value = wide ? regs_.slot[reg] : regs_.slot[reg] & 0xFFFFFFFFull;
    const u64 old = vmcb_->cr4;
    const bool pcidOn = (value & kCr4Pcide) != 0 && (old & kCr4Pcide) == 0;
    if ((value & ~static_cast<u64>(cr4Offered())) != 0 || (longMode && (value & kCr4Pae) == 0) ||
        (pcidOn && (!longMode || (vmcb_->cr3 & 0xFFF) != 0)) || (longMode && ((value ^ old) & kCr4La57) != 0)) {
        injectException(kVectorGp, true);
        return true;
    }
    vmcb_->cr4 = value;
    // The processor flushes on a change of the paging bits; the guest's
    // translations go as they would.
    vmcb_->tlbControl = 1;
    skipInstruction(length);
    return true;
}

// The eight segment registers of the VMCB's save area and the EmuCpu's.
namespace {

constexpr u32 kTaskSegments = 8;
VmcbSegment Vmcb::*const kTaskVmcbSegment[kTaskSegments] = {&Vmcb::es, &Vmcb::cs, &Vmcb::ss,   &Vmcb::ds,
                                                            &Vmcb::fs, &Vmcb::gs, &Vmcb::ldtr, &Vmcb::tr};
EmuSegCache EmuCpu::*const kTaskCacheSegment[kTaskSegments] = {&EmuCpu::es, &EmuCpu::cs, &EmuCpu::ss,   &EmuCpu::ds,
                                                               &EmuCpu::fs, &EmuCpu::gs, &EmuCpu::ldtr, &EmuCpu::tr};
constexpr u32 kTaskFlagsVm = 1u << 17;

}  // namespace

bool VmMonitorSvm::taskSwitchExit() {
    // There are no task switches in long mode.
    if (exitMode().longMode != 0) return false;
    VmExitTaskSwitch task;
    svmExitDecodeTaskSwitch(vmcb_->exitInfo1, vmcb_->exitInfo2, vmcb_->exitInterruptInfo, &task);
    // The exit names no instruction length: after a CALL, JMP, IRET or INT n
    // the outgoing task resumes past the instruction, decoded; after an
    // interrupt or a fault through a task gate where it hit.
    u64 resume = vmcb_->rip;
    if (task.source != VmTaskSource::Gate || (vmcb_->exitInterruptInfo & kSvmEventTypeMask) == kSvmEventTypeSoftInt) {
        u8 bytes[kGuestCpuFetchBytes] = {};
        const u32 length = fetchInstruction(bytes) ? taskSwitchInstructionLength(bytes, kGuestCpuFetchBytes,
                                                                                 exitMode().csD != 0, task.source)
                                                   : 0;
        if (length == 0) return false;
        resume += length;
    }

    EmuCpu c;
    emuCpuSetup(&c, guestMemory());
    c.cr0 = vmcb_->cr0;
    c.cr3 = vmcb_->cr3;
    c.cr4 = low32(vmcb_->cr4);
    emuSetCpuMode(&c, (c.cr0 & kCr0Pg) != 0 ? kEmuModePaged : kEmuModeProtected);
    c.eflags = low32(vmcb_->rflags);
    for (u32 r = 0; r < 8; ++r) c.gpr(r) = regs_.slot[r];
    c.gpr(kGuestRax) = vmcb_->rax;
    c.gpr(kGuestRsp) = vmcb_->rsp;
    c.rip() = vmcb_->rip;
    for (u32 s = 0; s < kTaskSegments; ++s) {
        const VmcbSegment& segment = vmcb_->*kTaskVmcbSegment[s];
        taskSwitchSegmentSet(&(c.*kTaskCacheSegment[s]), segment.selector, segment.base,
                             toCacheAttributes(segment.attributes), segment.limit);
    }
    c.gdtr = EmuTableReg{static_cast<u16>(vmcb_->gdtr.limit), vmcb_->gdtr.base};
    c.idtr = EmuTableReg{static_cast<u16>(vmcb_->idtr.limit), vmcb_->idtr.base};
    TaskSwitchCpuMemory memory(&c);
    const TaskSwitchResult result = taskSwitch32(&c, &memory, task, resume);
    if (result == TaskSwitchResult::Refused) {
        // The OS's #TS where the switch started, in place of a gate's event.
        svmInjectException(vmcb_, kVmTaskSwitchFaultVector, true, vmTaskSwitchErrorCode(task));
        return true;
    }
    if (result != TaskSwitchResult::Done) return false;

    // The incoming task into the VMCB and the registers the world switch loads.
    vmcb_->cr0 = c.cr0;
    vmcb_->cr3 = c.cr3;
    vmcb_->rflags = c.eflags;
    vmcb_->rip = c.rip();
    vmcb_->rax = c.gpr(kGuestRax);
    vmcb_->rsp = c.gpr(kGuestRsp);
    for (u32 r = 0; r < 8; ++r) regs_.slot[r] = c.gpr(r);
    regs_.slot[kGuestRip] = c.rip();
    for (u32 s = 0; s < kTaskSegments; ++s) {
        const EmuSegCache& cache = c.*kTaskCacheSegment[s];
        vmcb_->*kTaskVmcbSegment[s] = VmcbSegment{cache.selector, toVmcbAttributes(cache.accessRights),
                                                  low32(cache.effLimit), cache.base};
    }
    vmcb_->cpl = (c.eflags & kTaskFlagsVm) != 0 ? 3 : static_cast<u8>(c.ss.dpl);
    // The event was delivered by this switch; the new CR3's translations
    // are the guest's own.
    vmcb_->eventInjection = 0;
    vmcb_->tlbControl = 1;
    return true;
}

bool VmMonitorSvm::cpuidExit() {
    vmExitCount(&exitCounts_, VmExitReason::Cpuid);
    newExit();
    const u32 leaf = low32(vmcb_->rax);
    const u32 subleaf = low32(regs_.slot[kGuestRcx]);
    CpuidRegs r;
    const bool signature = mode() != nullptr && (mode()->guestExtras & kGuestExtrasNeedsVirtualMmu) != 0;
    if (signature && leaf == kSignatureLeaf) {
        r = CpuidRegs{kSignatureLeaf + 1, kSignatureEbx, kSignatureEcx, kSignatureEdx};
    } else if (signature && leaf == kSignatureLeaf + 1) {
        r = CpuidRegs{1, 1, 1, 1};
    } else if (leaf == kCpuidSvmLeaf) {
        r = CpuidRegs{};
    } else {
        hwCpuid(leaf, subleaf, &r);
        if (leaf == kCpuidExtFeatures) r.ecx &= ~kExtEcxSvm;
        if (signature && leaf == 1) r.ecx |= kCpuidHypervisorBit;
    }
    vmcb_->rax = r.eax;
    regs_.slot[kGuestRax] = r.eax;
    regs_.slot[kGuestRbx] = r.ebx;
    regs_.slot[kGuestRcx] = r.ecx;
    regs_.slot[kGuestRdx] = r.edx;
    vmcb_->rip += kLengthCpuid;
    regs_.slot[kGuestRip] = vmcb_->rip;
    return true;
}

bool VmMonitorSvm::msrWriteChecked(u32 msr, u64 value) {
    bool supported = false;
    switch (msr) {
    case kMsrStar:
    case kMsrSfmask: supported = extFeature(kExtEdxSyscall) || extFeature(kExtEdxLongMode); break;
    case kMsrLstar:
    case kMsrCstar:
    case kMsrKernelGsBase: supported = extFeature(kExtEdxLongMode) && canonical(value); break;
    case kMsrTscAux: supported = extFeature(kExtEdxRdtscp) && (value >> 32) == 0; break;
    case kMsrXss: {
        CpuidRegs r{};
        hwCpuid(0xD, 1, &r);
        const u64 known = r.ecx | (static_cast<u64>(r.edx) << 32);
        supported = (r.eax & (1u << 3)) != 0 && (value & ~known) == 0;
        break;
    }
    default: break;
    }
    return supported && hwWrmsrSafe(msr, value);
}

bool VmMonitorSvm::msrExit() {
    const u32 msr = low32(regs_.slot[kGuestRcx]);
    const bool write = vmcb_->exitInfo1 != 0;
    const u64 value = (regs_.slot[kGuestRdx] << 32) | low32(regs_.slot[kGuestRax]);
    u64 result = 0;
    if (msr >= kMsrHostRangeFirst && msr <= kMsrHostRangeLast) {
        const bool ok = write ? hwWrmsrSafe(msr, value) : hwRdmsrSafe(msr, &result);
        if (!ok) {
            injectException(kVectorGp, true);
            return true;
        }
    } else if (msr == kMsrEfer) {
        constexpr u64 kEferGuestBits = 1u | kEferLme | kEferNxe | (1u << 14);  // SCE, LME, NXE, FFXSR
        if (!write) {
            result = vmcb_->efer & ~kEferSvme;
        } else if ((value & ~(kEferGuestBits | kEferLma | kEferSvme)) != 0) {
            injectException(kVectorGp, true);
            return true;
        } else {
            // LMA stays the CPU's; SVME stays set for VMRUN.
            vmcb_->efer = (value & kEferGuestBits) | (vmcb_->efer & kEferLma) | kEferSvme;
        }
    } else if (write && msr == kMsrX2apicIcr) {
        writeIcr(low32(value), static_cast<u32>(value >> 32), true);
    } else if (write && (msr == kMsrStar || msr == kMsrLstar || msr == kMsrCstar || msr == kMsrSfmask ||
                         msr == kMsrKernelGsBase || msr == kMsrTscAux || msr == kMsrXss)) {
        if (!msrWriteChecked(msr, value)) {
            injectException(kVectorGp, true);
            return true;
        }
    } else if (write && value != 0) {
        logPrint(3, "%s/%u Write to  MSR 0x%03X denied (0x%08X%08X). Ignoring.\n", "/OS", osNumber(), msr,
                 low32(regs_.slot[kGuestRdx]), low32(regs_.slot[kGuestRax]));
    }
    if (!write) {
        regs_.slot[kGuestRax] = low32(result);
        regs_.slot[kGuestRdx] = static_cast<u32>(result >> 32);
    }
    skipInstruction(kLengthMsr);
    return true;
}

bool VmMonitorSvm::ioioExit() {
    vmExitCount(&exitCounts_, VmExitReason::Io);
    newExit();
    const u32 info = low32(vmcb_->exitInfo1);
    if ((info & kSvmIoioString) == 0) {
        // IN and OUT: straight to the port; the exit names the next RIP.
        const bool isRead = (info & kSvmIoioIn) != 0;
        const u16 port = static_cast<u16>(info >> kSvmIoioPortShift);
        const u32 size = svmExitIoSize(info);
        bool done = true;
        if (!blockedWriteReported(isRead, port, size)) {
            regs_.slot[kGuestRax] = vmcb_->rax;
            regs_.slot[kGuestRip] = vmcb_->rip;
            done = portTransfer(isRead, port, size);
            vmcb_->rax = regs_.slot[kGuestRax];
        }
        vmcb_->rip = vmcb_->exitInfo2;
        regs_.slot[kGuestRip] = vmcb_->rip;
        return done;
    }
    regs_.slot[kGuestRax] = vmcb_->rax;
    regs_.slot[kGuestRip] = vmcb_->rip;
    skipFailed_ = 0;
    VmExitIo io;
    svmExitDecodeIo(vmcb_->exitInfo1, vmcb_->exitInfo2, &io);
    nextRip_ = io.nextRip;
    io.segment = kGuestSegDs;
    if (io.string != 0 && io.isRead == 0) {
        // The exit names the address size; the prefixes name the segment.
        u32 segment = kGuestSegDs, addressSize = 0;
        if (!stringIoPrefixes(0x6E, &segment, &addressSize)) return false;
        io.segment = static_cast<u8>(segment);
    }
    const bool done = ioExit(io);
    vmcb_->rax = regs_.slot[kGuestRax];
    return done && skipFailed_ == 0;
}

bool VmMonitorSvm::initExit() {
    if (bootCore() || waitingSipi_ == 0) return false;
    // Once the boot core's monitor has ended, an INIT is the hypervisor's
    // kick that ends this one too; only while it runs can it be the OS's own
    // start of this core.
    if (!bootMonitorRunning()) return false;
    char path[16];
    snprintf(path, sizeof(path), "/_CORE/%02X", os()->bootCpu);
    u32 ipiPage = 0;
    if (regReadDword(path, "_IPI_page", &ipiPage) != sizeof(ipiPage) || ipiPage == 0 || ipiPage > 0xFF000) return false;
    // The core starts at the OS's own start-up page in real mode.
    startRealMode(static_cast<u16>(ipiPage >> 4));
    return true;
}

void VmMonitorSvm::startRealMode(u16 selector) {
    vmcb_->rflags = 2;
    vmcb_->rip = 0;
    vmcb_->cr0 = 0x10;
    vmcb_->cr3 = 0;
    vmcb_->cr4 = 0;
    vmcb_->efer = kEferSvme;
    vmcb_->cs = VmcbSegment{selector, 0x99, 0xFFFF, static_cast<u64>(selector) << 4};
    VmcbSegment* data[] = {&vmcb_->ds, &vmcb_->es, &vmcb_->fs, &vmcb_->gs, &vmcb_->ss};
    for (VmcbSegment* s : data) *s = VmcbSegment{0, 0x93, 0xFFFF, 0};
    vmcb_->gdtr = VmcbSegment{0, 0, 0xFFFF, 0};
    vmcb_->idtr = VmcbSegment{0, 0, 0xFFFF, 0};
    vmcb_->rsp = 0;
    regs_ = GuestRegs{};
    regs_.slot[kGuestRdx] = cpuidWord(1, 0, &CpuidRegs::eax);
    waitingSipi_ = 0;
    vmcb_->intercept3 &= ~kVmcbIntercept3Hlt;
}
