// The VT-x monitor of a privileged OS's core: the controls from the
// capability MSRs, the VMCS set-up from the OS's entry state, the run loop
// and the exit dispatch.
#include "vmm/vm_monitor_vmx.h"

#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "kernel/control_regs.h"
#include "kernel/delay.h"
#include "kernel/error.h"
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
#include "vmm/task_switch.h"
#include "vmm/vm_monitor_start.h"
#include "vmm/vm_monitor_svm.h"
#include "vmm/vmx_access.h"
#include "vmm/vmx_common.h"
#include "vmm/vmx_exit.h"

namespace {

constexpr u32 kMsrVmxFirst = 0x480;  // IA32_VMX_BASIC .. IA32_VMX_VMFUNC
constexpr u32 kMsrVmxLast = 0x491;
constexpr u32 kMsrCatFirst = 0xC81;  // cache allocation: masks, association
constexpr u32 kMsrCatLast = 0xD4F;
constexpr u64 kVmxBasicInsOutsInfo = 1ull << 54;
constexpr u32 kCpuidFeatures = 1;
constexpr u32 kEcxVmx = 1u << 5;
constexpr u32 kEcxXsave = 1u << 26;
constexpr u32 kEcxOsxsave = 1u << 27;
constexpr u32 kCr4Osxsave = 1u << 18;
constexpr u32 kSignatureLeaf = 0x40000000;
constexpr u32 kCpuidHypervisorBit = 1u << 31;
// "QvrQvrQvrQvr" in EBX, ECX, EDX.
constexpr u32 kSignatureEbx = 0x51727651;
constexpr u32 kSignatureEcx = 0x76517276;
constexpr u32 kSignatureEdx = 0x72765172;
constexpr u64 kGuestPat = 0x0007040600070406ull;
constexpr u32 kAreaSize = 0x2000;
constexpr u32 kPage = 0x1000;
constexpr u32 kFlatLimit = 0xFFFFFFFFu;
constexpr u32 kAccessFlatCode = 0xC09B;
constexpr u32 kAccessFlatData = 0xC093;
constexpr u32 kAccessRealCode = 0x9B;
constexpr u32 kAccessRealData = 0x93;
constexpr u32 kAccessBusyTss = 0x8B;
constexpr u32 kAccessUnusable = 0x10000;
constexpr u32 kAccessLong = 1u << 13;
constexpr u32 kAccessDefault32 = 1u << 14;
constexpr u32 kAccessDplShift = 5;
constexpr u32 kCr0Et = 0x10;
constexpr u32 kCr0PeBit = 1u << 0;
constexpr u8 kGuestExtrasSignature = 1u << 2;  // mode byte 207 bit 2: answer the signature leaves
constexpr u32 kLocVmxFeatureControl = 0x07104001;
constexpr u32 kLocVmxEntry = 0x07104002;
constexpr u32 kNmiInjection = kVmxEventValid | kVmxEventNmi | kIntVectorNmi;
constexpr u32 kBlockingStiMovSs = 3;
constexpr u32 kInveptSingle = 1;
constexpr u32 kInveptAll = 2;
constexpr u64 kInveptSingleSupported = 1ull << 25;
// Without unrestricted guest the monitor owns PE, PG, CD and NW of CR0 and,
// while the OS has paging off, PSE, PAE and PGE of CR4.
constexpr u64 kCr0Restricted = 0xE0000001;
constexpr u64 kCr4PagingBits = 0xB0;
constexpr u32 kCr3Exits = kVmxProcCr3Load | kVmxProcCr3Store;
constexpr u64 kEferSce = 1u << 0;
constexpr u32 kCpuidExtendedFeatures = 0x80000001;
constexpr u32 kEdxSyscall = 1u << 11;
constexpr u32 kEdxNx = 1u << 20;
constexpr u32 kEdxLongMode = 1u << 29;

u32 low32(u64 value) { return static_cast<u32>(value); }
u32 high32(u64 value) { return static_cast<u32>(value >> 32); }

// Bits a control word must have, and bits it may have.
u32 required(u64 caps) { return low32(caps); }
bool allowed(u64 caps, u32 bit) { return (high32(caps) & bit) != 0; }

u64 readMsrOrZero(u32 msr) {
    u64 value = 0;
    return hwRdmsrSafe(msr, &value) ? value : 0;
}

}  // namespace

// ---- capabilities and controls ------------------------------------------------------------

u32 vmxComputeControls(const VmxCapabilities& caps, bool ioBitmaps, bool hostLongMode, VmxControls* out,
                       bool unrestricted) {
    *out = VmxControls{};
    // No external-interrupt or NMI exiting: the OS keeps its interrupts.
    out->pin = required(caps.pin);

    if (!allowed(caps.proc, kVmxProcSecondary)) return kVmxMissingSecondary;
    if (!allowed(caps.proc, kVmxProcMsrBitmaps)) return kVmxMissingMsrBitmaps;
    if (ioBitmaps && !allowed(caps.proc, kVmxProcIoBitmaps)) return kVmxMissingIoBitmaps;
    out->proc = required(caps.proc) | kVmxProcSecondary | kVmxProcMsrBitmaps | (ioBitmaps ? kVmxProcIoBitmaps : 0);

    if (!allowed(caps.proc2, kVmxProc2Ept)) return kVmxMissingEpt;
    if (unrestricted && !allowed(caps.proc2, kVmxProc2UnrestrictedGuest)) return kVmxMissingUnrestricted;
    out->proc2 = required(caps.proc2) | kVmxProc2Ept | (unrestricted ? kVmxProc2UnrestrictedGuest : 0);
    // The CR3 an OS with paging off writes is kept, the CPU's holds the
    // identity directory.
    if (!unrestricted) {
        if (allowed(caps.proc, kVmxProcCr3Load)) out->proc |= kVmxProcCr3Load;
        if (allowed(caps.proc, kVmxProcCr3Store)) out->proc |= kVmxProcCr3Store;
    }
    // Without them the guest's RDTSCP, INVPCID and XSAVES would be #UD.
    static const u32 kOffered[] = {kVmxProc2Rdtscp, kVmxProc2Invpcid, kVmxProc2Xsaves};
    for (u32 bit : kOffered)
        if (allowed(caps.proc2, bit)) out->proc2 |= bit;

    // PAT and EFER are the guest's while it runs and the host's after each
    // exit, whatever the guest wrote.
    const u32 exitPatEfer = kVmxExitSavePat | kVmxExitLoadPat | kVmxExitSaveEfer | kVmxExitLoadEfer;
    const u32 entryPatEfer = kVmxEntryLoadPat | kVmxEntryLoadEfer;
    if ((high32(caps.exit) & exitPatEfer) != exitPatEfer || (high32(caps.entry) & entryPatEfer) != entryPatEfer)
        return kVmxMissingPat;
    out->exit = required(caps.exit) | exitPatEfer;
    if (hostLongMode && allowed(caps.exit, kVmxExitHostLong)) out->exit |= kVmxExitHostLong;
    out->entry = required(caps.entry) | entryPatEfer;
    return 0;
}

bool vmxMonitorAvailable(bool unrestricted) {
    if (!cpuHasVmx()) return false;
    VmxCapabilities caps;
    vmxReadCapabilities(&caps);
    VmxControls controls;
    return vmxComputeControls(caps, true, false, &controls, unrestricted) == 0;
}

void vmxBuildMsrBitmap(u8* bitmap, bool interceptEfer) {
    memset(bitmap, 0, kVmxMsrBitmapSize);
    // Reads of MSRs 0-0x1FFF in the first KB, writes in the third.
    auto intercept = [&](u32 msr, bool read, bool write) {
        const u8 bit = static_cast<u8>(1u << (msr % 8));
        if (read) bitmap[msr / 8] |= bit;
        if (write) bitmap[0x800 + msr / 8] |= bit;
    };
    // The guest sees no VMX: its capability MSRs read as 0.
    for (u32 msr = kMsrVmxFirst; msr <= kMsrVmxLast; ++msr) intercept(msr, true, true);
    // The cache partitions are the hypervisor's to give out.
    for (u32 msr = kMsrCatFirst; msr <= kMsrCatLast; ++msr) intercept(msr, true, true);
    // The interrupt command register cannot reach other partitions' CPUs.
    intercept(kMsrX2apicIcr, false, true);
    // Reads of 0xC0000000-0xC0001FFF in the second KB, writes in the fourth.
    if (interceptEfer) {
        const u32 msr = kMsrEfer - 0xC0000000u;
        bitmap[0x400 + msr / 8] |= static_cast<u8>(1u << (msr % 8));
        bitmap[0xC00 + msr / 8] |= static_cast<u8>(1u << (msr % 8));
    }
}

// ---- construction ---------------------------------------------------------------------------

VmMonitorVmx::VmMonitorVmx(u32 apicId, OsRecord* os, OsModeRecord* mode, OsModeCpu* slot, VmMonitorOs* perOs)
    : VmMonitor(apicId, os, mode, slot, perOs) {}

VmMonitorVmx::~VmMonitorVmx() {
    if (nmiHooked_ != 0) intRemoveHandler(kIntVectorNmi, &nmiHook_);
    if (ownsVmcs_ != 0) delete vmcs_;
}

void VmMonitorVmx::attach(VmcsAccess* vmcs, const VmxCapabilities& caps, const VmxControls& controls) {
    if (ownsVmcs_ != 0) delete vmcs_;
    vmcs_ = vmcs;
    ownsVmcs_ = 0;
    caps_ = caps;
    controls_ = controls;
}

u64 VmMonitorVmx::field(u32 encoding) { return vmxField(vmcs_, encoding); }

void VmMonitorVmx::setField(u32 encoding, u64 value) { vmxSetField(vmcs_, encoding, value); }

// With unrestricted guest PE and PG are the guest's own; without it the CPU
// forces both.
u64 VmMonitorVmx::fixedCr0(u64 value) const {
    constexpr u64 kOwn = kCr0PeBit | kCr0Pg;
    const u64 fixed = (value | caps_.cr0Fixed0) & caps_.cr0Fixed1;
    if (!unrestricted()) return fixed;
    return (fixed & ~kOwn) | (value & kOwn);
}

u64 VmMonitorVmx::fixedCr4(u64 value) const { return (value | caps_.cr4Fixed0) & caps_.cr4Fixed1; }

u64 VmMonitorVmx::cr4FixedMask() const { return (caps_.cr4Fixed0 | ~caps_.cr4Fixed1) & 0xFFFFFFFFull; }

// While the OS has paging off the CPU walks the identity directory's 4 MB
// pages; every other CR4 bit is the OS's.
u64 VmMonitorVmx::pagingOffCr4(u64 visible) const { return fixedCr4((visible & ~kCr4PagingBits) | kCr4Pse); }

// CR3 loads and stores exit only while the CPU's CR3 is not the OS's; the
// NMI-window bit in force stays.
u64 VmMonitorVmx::procControls(bool paging) {
    const u64 now = vmcs_ != nullptr ? field(kVmcsProcControls) : controls_.proc;
    const u64 cr3 = paging ? required(caps_.proc) & kCr3Exits : controls_.proc & kCr3Exits;
    return (now & ~static_cast<u64>(kCr3Exits)) | cr3;
}

u64 VmMonitorVmx::guestCr3() { return !unrestricted() && guestPaging_ == 0 ? keptCr3_ : getCr3(); }

// ---- GuestCpu slots ---------------------------------------------------------------------------

void VmMonitorVmx::addToReg(u32 reg, u64 addend) {
    if (reg >= kGuestRegSlots) return;
    regs_.slot[reg] += addend;
    if (reg == kGuestRsp) setField(kVmcsGuestRsp, regs_.slot[reg]);
    if (reg == kGuestRip) setField(kVmcsGuestRip, regs_.slot[reg]);
}

void VmMonitorVmx::subFromReg(u32 reg, u64 subtrahend) {
    if (reg >= kGuestRegSlots) return;
    regs_.slot[reg] -= subtrahend;
    if (reg == kGuestRsp) setField(kVmcsGuestRsp, regs_.slot[reg]);
    if (reg == kGuestRip) setField(kVmcsGuestRip, regs_.slot[reg]);
}

void VmMonitorVmx::skipInstruction(u32 length) {
    // The exit's RIP, kept in step with the field by every change.
    u64 rip = regs_.slot[kGuestRip];
    if (length != 0) {
        rip += length;
    } else if (exitLength_ != 0) {
        rip += exitLength_;
    } else {
        // An EPT violation names no instruction length: it is decoded. One
        // that cannot be decoded stops this OS.
        const u32 decoded = decodedLength();
        if (decoded == 0) {
            skipFailed_ = 1;
            return;
        }
        rip += decoded;
    }
    setField(kVmcsGuestRip, rip);
    regs_.slot[kGuestRip] = rip;
    // The skipped instruction's STI or MOV SS blocking ends with it.
    const u64 blocking = field(kVmcsGuestInterruptibility);
    if ((blocking & kBlockingStiMovSs) != 0)
        setField(kVmcsGuestInterruptibility, blocking & ~static_cast<u64>(kBlockingStiMovSs));
}

// ---- vendor slots -------------------------------------------------------------------------------

u64 VmMonitorVmx::guestPhysToHost(u64 physical) {
    if (eptPointer_ == 0) return kGuestCpuNoTranslation;
    return eptTranslate(eptPointer_, physical, apicId());
}

u64 VmMonitorVmx::getCr0() {
    const u64 mask = field(kVmcsCr0Mask);
    return (field(kVmcsGuestCr0) & ~mask) | (field(kVmcsCr0Shadow) & mask);
}

u64 VmMonitorVmx::getCr3() { return field(kVmcsGuestCr3); }

u64 VmMonitorVmx::getCr4() {
    const u64 mask = field(kVmcsCr4Mask);
    return (field(kVmcsGuestCr4) & ~mask) | (field(kVmcsCr4Shadow) & mask);
}

u64 VmMonitorVmx::getEfer() { return field(kVmcsGuestEfer); }
u64 VmMonitorVmx::getRflags() { return field(kVmcsGuestRflags); }
void VmMonitorVmx::setRflags(u64 flags) { setField(kVmcsGuestRflags, flags & 0xFFFFFFFFull); }

u64 VmMonitorVmx::getSegmentBase(u32 segment) {
    return segment <= kGuestSegGs ? field(kVmcsGuestEsBase + kVmcsSegmentStride * segment) : 0;
}

void VmMonitorVmx::invalidateEpt() {
    if (vmcs_ == nullptr || eptPointer_ == 0) return;
    const u64 ept = readMsrOrZero(kMsrVmxEptVpidCap);
    const u32 type = (ept & kInveptSingleSupported) != 0 ? kInveptSingle : kInveptAll;
    vmcs_->invept(type, low32(eptPointer_), high32(eptPointer_));
}

bool VmMonitorVmx::mapPage(u64 physical, u64 host, bool read, bool write, bool execute, bool flag4) {
    if (eptPointer_ == 0) return false;
    bool own = false;
    const u32 window = openTablePool(&own);
    if (window == 0) return false;
    EptTable table(window, mode()->tablePoolSize, 0, eptPointer_);
    table.map(physical, host, kPage, read ? 1 : 0, write ? 1 : 0, execute ? 1 : 0,
              flag4 ? kSlatMemUncached : kSlatMemWriteBack);
    closeTablePool(window, own);
    // A split without a table page left leaves the entry unchanged.
    if (eptTranslate(eptPointer_, physical, apicId()) != host) return false;
    // A narrowed permission must not live on in the CPU's EPT caches.
    invalidateEpt();
    return true;
}

bool VmMonitorVmx::unmapPage(u64 physical, u64 host) {
    if (eptPointer_ == 0) return false;
    bool own = false;
    const u32 window = openTablePool(&own);
    if (window == 0) return false;
    EptTable table(window, mode()->tablePoolSize, 0, eptPointer_);
    const bool cleared = table.unmapPage(physical, host);
    closeTablePool(window, own);
    if (cleared) invalidateEpt();
    return cleared;
}

// ---- set-up -------------------------------------------------------------------------------------

bool VmMonitorVmx::setUpControls() {
    const OsModeRecord* m = mode();
    setField(kVmcsPinControls, controls_.pin);
    setField(kVmcsProcControls2, controls_.proc2);
    setField(kVmcsProcControls, controls_.proc);
    setField(kVmcsExitControls, controls_.exit);
    setField(kVmcsEntryControls, controls_.entry);
    setField(kVmcsEptPointer, eptPointer_);
    static const u32 kZero[] = {kVmcsExceptionBitmap,   kVmcsPfErrorMask,       kVmcsPfErrorMatch,
                                kVmcsCr3TargetCount,    kVmcsExitMsrStoreCount, kVmcsExitMsrLoadCount,
                                kVmcsEntryMsrLoadCount, kVmcsEntryInterruption};
    for (u32 encoding : kZero) setField(encoding, 0);
    setField(kVmcsMsrBitmap, memVirtToPhys(reinterpret_cast<void*>(static_cast<uintptr_t>(m->msrMap))));
    if ((controls_.proc & kVmxProcIoBitmaps) != 0) {
        setField(kVmcsIoBitmapA, m->ioBitmapBase);
        setField(kVmcsIoBitmapB, m->ioBitmapBase + kPage);
    }
    if ((controls_.proc2 & kVmxProc2Xsaves) != 0) setField(kVmcsXssExitBitmap, 0);
    return true;
}

void VmMonitorVmx::setUpHost() { vmxWriteHostState(vmcs_); }

bool VmMonitorVmx::setUpSegments() {
    const OsModeRecord* m = mode();
    const bool protectedMode = (m->cr0 & kCr0PeBit) != 0;
    const GuestMemory& view = *guestMemory();
    const u16 selectors[] = {m->es, m->cs, m->ss, m->ds, m->fs, m->gs};
    for (u32 s = 0; s <= kGuestSegGs; ++s) {
        const bool code = s == kGuestSegCs;
        u16 selector = selectors[s];
        u64 base = 0;
        u32 limit = kFlatLimit;
        u32 access = code ? kAccessFlatCode : kAccessFlatData;
        if (!protectedMode) {
            base = static_cast<u64>(selector) << 4;
            limit = 0xFFFF;
            access = code ? kAccessRealCode : kAccessRealData;
        } else {
            if (selector == 0) selector = code ? kGuestFlatCode : kGuestFlatData;
            // A descriptor the OS's GDT does not hold keeps the flat segment
            // the OS is entered with natively.
            u64 descriptor = 0;
            const u64 at = static_cast<u64>(m->gdtBase) + (selector & ~7u);
            if (m->gdtBase != 0 && (selector & ~7u) + 7u <= m->gdtLimit && gmContains(&view, at, 8) &&
                gmRead(&view, at, &descriptor, 8) == 0 && (descriptor & (1ull << 47)) != 0) {
                const u32 raw = static_cast<u32>((descriptor & 0xFFFF) | ((descriptor >> 32) & 0xF0000));
                access = static_cast<u32>((descriptor >> 40) & 0xF0FF) | 1u;  // accessed
                limit = (access & 0x8000u) != 0 ? (raw << 12) | 0xFFFu : raw;
                const u32 low = static_cast<u32>(((descriptor >> 16) & 0xFFFFFF) | ((descriptor >> 56) << 24));
                base = (low & 0x80000000u) != 0 ? 0xFFFFFFFF00000000ull | low : low;
            }
        }
        setField(kVmcsGuestEsSelector + kVmcsSegmentStride * s, selector);
        setField(kVmcsGuestEsBase + kVmcsSegmentStride * s, base);
        setField(kVmcsGuestEsLimit + kVmcsSegmentStride * s, limit);
        setField(kVmcsGuestEsAccess + kVmcsSegmentStride * s, access);
    }
    setField(kVmcsGuestGdtrBase, m->gdtBase);
    setField(kVmcsGuestGdtrLimit, m->gdtLimit);
    setField(kVmcsGuestIdtrBase, m->idtBase);
    setField(kVmcsGuestIdtrLimit, m->idtLimit);
    setField(kVmcsGuestTrSelector, 0);
    setField(kVmcsGuestTrBase, 0);
    setField(kVmcsGuestTrLimit, 0x67);
    setField(kVmcsGuestTrAccess, kAccessBusyTss);
    setField(kVmcsGuestLdtrSelector, 0);
    setField(kVmcsGuestLdtrBase, 0);
    setField(kVmcsGuestLdtrLimit, 0);
    setField(kVmcsGuestLdtrAccess, kAccessUnusable);
    return true;
}

bool VmMonitorVmx::setUpGuest() {
    const OsModeRecord* m = mode();
    if (m == nullptr || os() == nullptr) return false;
    const u64 cr0 = m->cr0 | kCr0Et;
    // Only the bits VMX forces are the monitor's; the guest reads back its own.
    u64 cr0Mask = (caps_.cr0Fixed0 | ~caps_.cr0Fixed1) & 0xFFFFFFFFull & ~static_cast<u64>(kCr0PeBit | kCr0Pg);
    u64 cr4Mask = cr4FixedMask();
    const u64 cr4 = m->cr4 != 0 ? m->cr4 : kCr4Pse;
    u64 guestCr4 = fixedCr4(cr4);
    u64 cr3 = m->cr3 != 0 ? m->cr3 : m->e1000GuestAddress;
    keptCr3_ = m->cr3;
    keptEfer_ = 0;
    guestPaging_ = 1;
    if (!unrestricted()) {
        // Real-mode code cannot run with PE forced on.
        if ((cr0 & kCr0PeBit) == 0) return false;
        cr0Mask |= kCr0Restricted;
        guestPaging_ = (cr0 & kCr0Pg) != 0 ? 1 : 0;
        if (guestPaging_ == 0) {
            if (m->e1000GuestAddress == 0) return false;
            cr4Mask |= kCr4PagingBits;
            guestCr4 = pagingOffCr4(cr4);
            cr3 = m->e1000GuestAddress;
        }
        setField(kVmcsProcControls, procControls(guestPaging_ != 0));
    }
    setField(kVmcsCr0Mask, cr0Mask);
    setField(kVmcsCr0Shadow, cr0);
    setField(kVmcsGuestCr0, fixedCr0(cr0));
    setField(kVmcsCr4Mask, cr4Mask);
    setField(kVmcsCr4Shadow, cr4);
    setField(kVmcsGuestCr4, guestCr4);
    setField(kVmcsGuestCr3, cr3);
    setField(kVmcsGuestEfer, 0);
    setField(kVmcsGuestPat, kGuestPat);
    setField(kVmcsLinkPointer, ~0ull);
    setField(kVmcsGuestDr7, 0x400);
    setField(kVmcsGuestRflags, 2);
    setField(kVmcsGuestRsp, m->esp != 0 ? m->esp : m->e0000GuestAddress + 4088u);
    setField(kVmcsGuestSysenterCs, 0);
    setField(kVmcsGuestSysenterEsp, 0);
    setField(kVmcsGuestSysenterEip, 0);
    setField(kVmcsGuestActivity, kVmxActivityActive);
    setField(kVmcsGuestInterruptibility, 0);
    setField(kVmcsGuestPendingDebug, 0);
    if (bootCore()) {
        setField(kVmcsGuestRip, m->eip);
    } else {
        // Parked in HLT until the OS's INIT and start-up IPIs.
        static const u8 kHaltLoop[] = {0xF4, 0xEB, 0xFD};
        u8* page = static_cast<u8*>(m->lowPageE0000);
        if (page == nullptr) return false;
        memcpy(page + kPage - sizeof(kHaltLoop), kHaltLoop, sizeof(kHaltLoop));
        setField(kVmcsGuestRip, m->e0000GuestAddress + kPage - sizeof(kHaltLoop));
        waitingSipi_ = 1;
        // Each HLT of the loop exits, so that the core sees its start-up.
        if (allowed(caps_.proc, kVmxProcHlt))
            setField(kVmcsProcControls, field(kVmcsProcControls) | static_cast<u64>(kVmxProcHlt));
    }
    regs_ = GuestRegs{};
    regs_.slot[kGuestRax] = m->eax;
    regs_.slot[kGuestRcx] = m->ecx;
    regs_.slot[kGuestRdx] = m->edx;
    regs_.slot[kGuestRbx] = m->ebx;
    regs_.slot[kGuestRbp] = m->ebp;
    regs_.slot[kGuestRsi] = m->esi;
    regs_.slot[kGuestRdi] = m->edi;
    return setUpSegments();
}

bool VmMonitorVmx::init() {
    const OsModeRecord* m = mode();
    // A core without its EPT would see all of memory: it does not start.
    if (m == nullptr || slot() == nullptr || slot()->slatRoot == 0) return false;
    if (slot()->virtArea == nullptr || slot()->virtAreaSize < kAreaSize || m->msrMap == 0) return false;
    const bool unrestrictedOs = (m->hardwareVirt & kHardwareVirtUnrestrictedGuest) != 0;
    // Without unrestricted guest the OS's paging-off stretches need the
    // identity directory.
    if (!unrestrictedOs && (m->lowPageE1000 == nullptr || m->e1000GuestAddress == 0)) return false;
    vmxReadCapabilities(&caps_);
    if (vmxComputeControls(caps_, m->ioBitmapBase != 0, cpuIsLongModeActive(), &controls_, unrestrictedOs) != 0)
        return false;
    u64 control = 0;
    if (!hwRdmsrSafe(kMsrFeatureControl, &control)) return false;
    if ((control & kFeatureControlLock) == 0) {
        control |= kFeatureControlLock | kFeatureControlVmxOutsideSmx;
        if (!hwWrmsrSafe(kMsrFeatureControl, control)) return false;
    }
    if ((control & kFeatureControlVmxOutsideSmx) == 0) {
        errSet(kErrVirtDisabledByFirmware, kLocVmxFeatureControl, low32(control), high32(control));
        return false;
    }
    // VMX operation needs paging on.
    if (!memPagingActive() && !memLoadPdpt()) return false;
    hwWriteCr0(static_cast<u32>(hwReadCr0() | kCr0Ne | low32(caps_.cr0Fixed0)));
    hwWriteCr4(static_cast<u32>(hwReadCr4() | kCr4Vmxe | low32(caps_.cr4Fixed0)));
    if ((hwReadCr0() & ~low32(caps_.cr0Fixed1)) != 0 || (hwReadCr4() & ~low32(caps_.cr4Fixed1)) != 0) return false;

    eptPointer_ = slot()->slatRoot;
    u8* area = static_cast<u8*>(slot()->virtArea);
    memset(area, 0, kAreaSize);
    vmxonRegion_ = area;
    vmcsRegion_ = area + kPage;
    const u32 revision = low32(caps_.basic & kVmxBasicRevisionMask);
    memcpy(vmxonRegion_, &revision, 4);
    memcpy(vmcsRegion_, &revision, 4);
    if (!vmxSelectVmcsAccess(vmcs_)) return false;
    ownsVmcs_ = 1;
    const u64 vmxonPhysical = memVirtToPhys(vmxonRegion_);
    const u64 vmcsPhysical = memVirtToPhys(vmcsRegion_);
    if (!vmcs_->vmxOn(low32(vmxonPhysical), high32(vmxonPhysical))) return false;
    vmxOn_ = 1;
    if (!vmcs_->clear(low32(vmcsPhysical), high32(vmcsPhysical)) ||
        !vmcs_->load(low32(vmcsPhysical), high32(vmcsPhysical)))
        return false;
    if (!setUpControls()) return false;
    setUpHost();
    if (!setUpGuest()) return false;
    launched_ = 0;
    // From here an NMI on this core is the OS's, not the hypervisor's fault.
    nmiHook_ = intHandlerRecord{vmxMonitorNmiHook,
                                static_cast<u32>(reinterpret_cast<uintptr_t>(this)),
                                0,
                                kIntFilterAny,
                                static_cast<s32>(apicId()),
                                nullptr};
    if (intAddHandler(kIntVectorNmi, &nmiHook_) != 0) return false;
    nmiHooked_ = 1;

    // The monitor's low page (the parking loop and the entry stack) at its
    // guest address.
    if (m->lowPageE0000 != nullptr && m->e0000GuestAddress != 0) {
        const u64 host = memVirtToPhys(m->lowPageE0000);
        if (host == kMemUnmapped || !mapPage(m->e0000GuestAddress, host, true, true, true, false)) return false;
    }
    // The identity directory at its guest address; the CPU sets its
    // accessed bits.
    if (!unrestrictedOs) {
        const u64 host = memVirtToPhys(m->lowPageE1000);
        if (host == kMemUnmapped || !mapPage(m->e1000GuestAddress, host, true, true, false, false)) return false;
    }

    return guardApicPage();
}

bool VmMonitorVmx::run() {
    for (;;) {
        const u32 result = launched_ != 0 ? vmcs_->resume(&regs_) : vmcs_->launch(&regs_);
        if (result != 0) {
            errSet(kErrMonitor, kLocVmxEntry, result, low32(vmcs_->read(kVmcsInstructionError)));
            return false;
        }
        launched_ = 1;
        if (!handleExit()) return true;
    }
}

bool VmMonitorVmx::shutdown() {
    const u32 flags = hwGetFlags();
    hwCli();
    if (nmiHooked_ != 0) {
        intRemoveHandler(kIntVectorNmi, &nmiHook_);
        nmiHooked_ = 0;
    }
    if (vmxOn_ != 0 && vmcs_ != nullptr) {
        vmcs_->vmxOff();
        hwWriteCr4(hwReadCr4() & ~kCr4Vmxe);
        hwWriteCr0(hwReadCr0() & ~kCr0Ne);
        vmxOn_ = 0;
    }
    if (ownsVmcs_ != 0) delete vmcs_;
    vmcs_ = nullptr;
    ownsVmcs_ = 0;
    if (eptPointer_ != 0 && mode() != nullptr && mode()->tablePoolSize != 0) {
        const u32 window = memMapPhys(mode()->tablePoolBase, mode()->tablePoolSize, apicId());
        if (window != 0) {
            EptTable table(window, mode()->tablePoolSize, 0, eptPointer_);
            eptRelease(&table);
            memUnmap(window, mode()->tablePoolSize, apicId());
        }
        eptPointer_ = 0;
        if (slot() != nullptr) slot()->slatRoot = 0;
    }
    hwSetFlags(flags);
    return true;
}

// ---- exits --------------------------------------------------------------------------------------

void VmMonitorVmx::loadExitState() {
    regs_.slot[kGuestRsp] = field(kVmcsGuestRsp);
    regs_.slot[kGuestRip] = field(kVmcsGuestRip);
    newExit();
    exitLength_ = 0;
    skipFailed_ = 0;
    // An event the exit interrupted is delivered again at the next entry.
    const u64 vectoring = field(kVmcsIdtVectoring);
    if ((vectoring & kVmxEventValid) != 0) {
        setField(kVmcsEntryInterruption, vectoring & ~static_cast<u64>(kVmxEventNmiUnblocking));
        if ((vectoring & kVmxEventErrorValid) != 0) setField(kVmcsEntryErrorCode, field(kVmcsIdtVectoringError));
        setField(kVmcsEntryInstructionLength, field(kVmcsExitInstructionLength));
    }
}

void VmMonitorVmx::readExitMode(ExitMode* mode) {
    mode->longMode = (field(kVmcsGuestEfer) & kEferLma) != 0 ? 1 : 0;
    mode->cr0 = low32(getCr0());
    const u64 access = field(kVmcsGuestCsAccess);
    mode->csL = (access & kAccessLong) != 0 ? 1 : 0;
    mode->csD = (access & kAccessDefault32) != 0 ? 1 : 0;
}

void VmMonitorVmx::injectException(u8 vector, bool errorCode) {
    setField(kVmcsEntryInterruption,
             kVmxEventValid | kVmxEventException | vector | (errorCode ? kVmxEventErrorValid : 0));
    if (errorCode) setField(kVmcsEntryErrorCode, 0);
}

bool VmMonitorVmx::handleExit() {
    loadExitState();
    const u32 reason = low32(field(kVmcsExitReason)) & kVmxExitReasonMask;
    vmExitCount(&exitCounts_, vmxExitReason(reason));
    bool done = false;
    switch (reason) {
    case kVmxExitCpuid:
        exitLength_ = low32(field(kVmcsExitInstructionLength));
        done = cpuidExit();
        break;
    case kVmxExitRdmsr:
    case kVmxExitWrmsr:
        exitLength_ = low32(field(kVmcsExitInstructionLength));
        done = msrExit(reason == kVmxExitWrmsr);
        break;
    case kVmxExitIo:
        exitLength_ = low32(field(kVmcsExitInstructionLength));
        done = ioInstructionExit();
        break;
    case kVmxExitCrAccess:
        exitLength_ = low32(field(kVmcsExitInstructionLength));
        done = crExit();
        break;
    case kVmxExitEptViolation: {
        VmExitFault fault;
        vmxExitDecodeFault(field(kVmcsExitQualification), field(kVmcsGuestPhysical), &fault);
        done = memViolation(fault.read != 0, fault.write != 0, fault.execute != 0, fault.guestPhysical);
        break;
    }
    case kVmxExitHlt: {
        exitLength_ = low32(field(kVmcsExitInstructionLength));
        u8 vector = 0;
        if (waitingSipi_ != 0 && unrestricted() && takeStartup(&vector)) {
            startRealMode(vector);
        } else {
            // A parked core looks again after a while; an INIT meanwhile
            // waits for the next entry (VMX root blocks it).
            if (waitingSipi_ != 0) delayUs(kMonParkedPollUs);
            skipInstruction(0);
        }
        done = true;
        break;
    }
    case kVmxExitWbinvd:
        exitLength_ = low32(field(kVmcsExitInstructionLength));
        hwWbinvd();
        skipInstruction(0);
        done = true;
        break;
    case kVmxExitXsetbv:
        exitLength_ = low32(field(kVmcsExitInstructionLength));
        done = xsetbvExit();
        break;
    case kVmxExitInit:
        // The start-up IPI that follows decides.
        setField(kVmcsGuestActivity, kVmxActivityWaitSipi);
        setField(kVmcsEntryInterruption, 0);
        done = true;
        break;
    case kVmxExitSipi: done = sipiExit(); break;
    case kVmxExitTaskSwitch: done = taskSwitchExit(); break;
    case kVmxExitNmiWindow:
        // The NMI the hook held back reaches the guest now.
        setField(kVmcsPinControls, controls_.pin);
        setField(kVmcsProcControls, field(kVmcsProcControls) & ~static_cast<u64>(kVmxProcNmiWindow));
        setField(kVmcsEntryInterruption, kNmiInjection);
        done = true;
        break;
    case kVmxExitExceptionNmi:
        // With NMI exiting on, a further NMI waits for the same window; an
        // exception never exits (the bitmap is empty).
        done = (field(kVmcsExitInterruption) & (kVmxEventValid | kVmxEventTypeMask)) ==
                   (kVmxEventValid | kVmxEventNmi) &&
               (field(kVmcsProcControls) & kVmxProcNmiWindow) != 0;
        break;
    default:
        // The guest sees no VMX: every VMX instruction is its #UD.
        if ((reason >= kVmxExitVmcall && reason <= kVmxExitVmxon) || reason == kVmxExitInvept ||
            reason == kVmxExitInvvpid || reason == kVmxExitVmfunc) {
            injectException(kVectorUd, false);
            done = true;
        }
        break;  // triple fault, invalid state, anything unknown
    }
    if (skipFailed_ != 0) done = false;
    return done;
}

// ---- task switch ----------------------------------------------------------------------------

namespace {

// The eight segment registers in the VMCS's order (ES .. GS, LDTR, TR).
constexpr u32 kTaskSegments = 8;
constexpr u32 kTaskFlagsVm = 1u << 17;
EmuSegCache EmuCpu::*const kTaskSegmentOf[kTaskSegments] = {&EmuCpu::es, &EmuCpu::cs, &EmuCpu::ss,   &EmuCpu::ds,
                                                            &EmuCpu::fs, &EmuCpu::gs, &EmuCpu::ldtr, &EmuCpu::tr};

}  // namespace

bool VmMonitorVmx::taskSwitchExit() {
    // There are no task switches in long mode.
    if (exitMode().longMode != 0) return false;
    const u64 vectoring = field(kVmcsIdtVectoring);
    VmExitTaskSwitch task;
    vmxExitDecodeTaskSwitch(field(kVmcsExitQualification), vectoring, field(kVmcsIdtVectoringError), &task);
    const bool gate = task.source == VmTaskSource::Gate;
    const u64 rip = field(kVmcsGuestRip);
    const u64 resume = vmxExitTaskSwitchResume(task, vectoring, rip, field(kVmcsExitInstructionLength));

    // The guest's state as the switch takes it; the CR0 and CR3 the OS sees.
    EmuCpu c;
    emuCpuSetup(&c, guestMemory());
    c.cr0 = getCr0();
    c.cr3 = guestCr3();
    c.cr4 = low32(getCr4());
    emuSetCpuMode(&c, (c.cr0 & kCr0Pg) != 0 ? kEmuModePaged : kEmuModeProtected);
    c.eflags = low32(field(kVmcsGuestRflags));
    for (u32 r = 0; r < 8; ++r) c.gpr(r) = r == kGuestRsp ? field(kVmcsGuestRsp) : regs_.slot[r];
    c.rip() = rip;
    for (u32 s = 0; s < kTaskSegments; ++s) {
        const u32 at = kVmcsSegmentStride * s;
        const u32 rights = low32(field(kVmcsGuestEsAccess + at));
        const u16 access = (rights & kAccessUnusable) != 0 ? 0 : static_cast<u16>(rights);
        taskSwitchSegmentSet(&(c.*kTaskSegmentOf[s]), static_cast<u16>(field(kVmcsGuestEsSelector + at)),
                             field(kVmcsGuestEsBase + at), access, field(kVmcsGuestEsLimit + at));
    }
    c.gdtr = EmuTableReg{static_cast<u16>(field(kVmcsGuestGdtrLimit)), field(kVmcsGuestGdtrBase)};
    c.idtr = EmuTableReg{static_cast<u16>(field(kVmcsGuestIdtrLimit)), field(kVmcsGuestIdtrBase)};
    TaskSwitchCpuMemory memory(&c);
    const TaskSwitchResult result = taskSwitch32(&c, &memory, task, resume);
    if (result == TaskSwitchResult::Refused) {
        vmxExitRaiseTaskSwitchFault(vmcs_, task);
        return true;
    }
    if (result != TaskSwitchResult::Done) return false;

    // The incoming task into the VMCS.
    if (!unrestricted()) keptCr3_ = c.cr3;
    if (unrestricted() || guestPaging_ != 0) setField(kVmcsGuestCr3, c.cr3);
    // PAE paging takes the new CR3's four PDPTEs from the VMCS at the entry;
    // tables outside the OS's memory stop it.
    if ((c.cr0 & kCr0Pg) != 0 && (c.cr4 & kCr4Pae) != 0 && !loadPdptes(c.cr3)) return false;
    setField(kVmcsGuestCr0, field(kVmcsGuestCr0) | kCr0Ts);
    setField(kVmcsCr0Shadow, field(kVmcsCr0Shadow) | kCr0Ts);
    regs_.slot[kGuestRip] = c.rip();
    setField(kVmcsGuestRip, c.rip());
    setField(kVmcsGuestRflags, c.eflags);
    for (u32 r = 0; r < 8; ++r) regs_.slot[r] = c.gpr(r);
    setField(kVmcsGuestRsp, regs_.slot[kGuestRsp]);
    // A null selector leaves its register unusable, except in virtual-8086 mode.
    const bool v86 = (c.eflags & kTaskFlagsVm) != 0;
    for (u32 s = 0; s < kTaskSegments; ++s) {
        const EmuSegCache& cache = c.*kTaskSegmentOf[s];
        const u32 at = kVmcsSegmentStride * s;
        const bool unusable = !v86 && (cache.selector & ~3u) == 0;
        setField(kVmcsGuestEsSelector + at, cache.selector);
        setField(kVmcsGuestEsBase + at, unusable ? 0 : cache.base);
        setField(kVmcsGuestEsLimit + at, unusable ? 0 : cache.effLimit);
        setField(kVmcsGuestEsAccess + at, unusable ? kAccessUnusable : cache.accessRights);
    }
    // The event was delivered by this switch: it is not delivered again.
    if (gate) setField(kVmcsEntryInterruption, 0);
    return true;
}

HandlerResult vmxMonitorNmiHook(InterruptFrame*, u32 monitor) {
    reinterpret_cast<VmMonitorVmx*>(static_cast<uintptr_t>(monitor))->nmiArrived();
    return kHandlerHandled;
}

void VmMonitorVmx::nmiArrived() {
    if (vmcs_ == nullptr) return;
    if (allowed(caps_.proc, kVmxProcNmiWindow) && allowed(caps_.pin, kVmxPinNmiExiting) &&
        allowed(caps_.pin, kVmxPinVirtualNmis)) {
        // Only the controls change here, never a field the exit being
        // handled may be writing.
        setField(kVmcsPinControls, controls_.pin | kVmxPinNmiExiting | kVmxPinVirtualNmis);
        setField(kVmcsProcControls, field(kVmcsProcControls) | kVmxProcNmiWindow);
        return;
    }
    // The entry would refuse an NMI the guest blocks (by NMI or MOV SS).
    constexpr u64 kBlockingNmiMovSs = (1u << 1) | (1u << 3);
    if ((field(kVmcsEntryInterruption) & kVmxEventValid) == 0 &&
        (field(kVmcsGuestInterruptibility) & kBlockingNmiMovSs) == 0)
        setField(kVmcsEntryInterruption, kNmiInjection);
}

bool VmMonitorVmx::cpuidExit() {
    const u32 leaf = low32(regs_.slot[kGuestRax]);
    const u32 subleaf = low32(regs_.slot[kGuestRcx]);
    CpuidRegs r{};
    const bool signature = mode() != nullptr && (mode()->guestExtras & kGuestExtrasSignature) != 0;
    if (signature && leaf == kSignatureLeaf) {
        r = CpuidRegs{kSignatureLeaf + 1, kSignatureEbx, kSignatureEcx, kSignatureEdx};
    } else if (signature && leaf == kSignatureLeaf + 1) {
        r = CpuidRegs{1, 1, 1, 1};
    } else {
        hwCpuid(leaf, subleaf, &r);
        if (leaf == kCpuidFeatures) {
            r.ecx &= ~(kEcxVmx | kEcxOsxsave);
            if ((r.ecx & kEcxXsave) != 0 && (getCr4() & kCr4Osxsave) != 0) r.ecx |= kEcxOsxsave;
            if (signature) r.ecx |= kCpuidHypervisorBit;
        }
    }
    regs_.slot[kGuestRax] = r.eax;
    regs_.slot[kGuestRbx] = r.ebx;
    regs_.slot[kGuestRcx] = r.ecx;
    regs_.slot[kGuestRdx] = r.edx;
    skipInstruction(0);
    return true;
}

bool VmMonitorVmx::msrExit(bool write) {
    const u32 msr = low32(regs_.slot[kGuestRcx]);
    const u64 value = (regs_.slot[kGuestRdx] << 32) | low32(regs_.slot[kGuestRax]);
    u64 result = 0;
    if (msr == kMsrEfer && !unrestricted()) return eferExit(write);
    if (msr >= kMsrVmxFirst && msr <= kMsrVmxLast) {
        // No VMX for the guest: the capabilities read as 0.
        if (write)
            logPrint(3, "%s/%u Write to  MSR 0x%03X denied (0x%08X%08X). Ignoring.\n", "/OS", osNumber(), msr,
                     low32(regs_.slot[kGuestRdx]), low32(regs_.slot[kGuestRax]));
    } else if (msr >= kMsrCatFirst && msr <= kMsrCatLast) {
        // Reads as 0; a write would move the OS into another's partition.
        if (write)
            logPrint(3, "%s/%u Write to CAT MSR 0x%03X denied (0x%08X%08X). Ignoring.\n", "/OS", osNumber(), msr,
                     low32(regs_.slot[kGuestRdx]), low32(regs_.slot[kGuestRax]));
    } else if (write && msr == kMsrX2apicIcr) {
        writeIcr(low32(value), high32(value), true);
    } else {
        // Outside the bitmap's ranges every MSR exits: it is the CPU's, and
        // what the CPU refuses is the guest's #GP.
        const bool ok = write ? hwWrmsrSafe(msr, value) : hwRdmsrSafe(msr, &result);
        if (!ok) {
            injectException(kVectorGp, true);
            return true;
        }
    }
    if (!write) {
        regs_.slot[kGuestRax] = low32(result);
        regs_.slot[kGuestRdx] = high32(result);
    }
    skipInstruction(0);
    return true;
}

bool VmMonitorVmx::writeCr0(u64 value) {
    if ((value & kCr0Pg) != 0 && (value & kCr0PeBit) == 0) {
        injectException(kVectorGp, true);
        return false;
    }
    if (!unrestricted()) {
        if (!switchPaging(value)) return false;
        setField(kVmcsGuestCr0, fixedCr0(value));
        setField(kVmcsCr0Shadow, value);
        return true;
    }
    u64 efer = field(kVmcsGuestEfer);
    u32 entry = low32(field(kVmcsEntryControls));
    if ((value & kCr0Pg) != 0 && (efer & kEferLme) != 0) {
        efer |= kEferLma;
        entry |= kVmxEntryGuestLong;
    } else {
        efer &= ~kEferLma;
        entry &= ~kVmxEntryGuestLong;
    }
    const bool pae = (value & kCr0Pg) != 0 && (efer & kEferLma) == 0 && (getCr4() & kCr4Pae) != 0;
    if (pae && !loadPdptes(field(kVmcsGuestCr3))) {
        injectException(kVectorGp, true);
        return false;
    }
    setField(kVmcsGuestCr0, fixedCr0(value));
    setField(kVmcsCr0Shadow, value);
    setField(kVmcsGuestEfer, efer);
    setField(kVmcsEntryControls, entry);
    return true;
}

// PAE paging: the entry loads the four PDPTEs from the VMCS. Tables outside
// the OS's memory are the guest's #GP, never a read of someone else's memory.
bool VmMonitorVmx::loadPdptes(u64 cr3) {
    const GuestMemory& view = *guestMemory();
    const u64 pdpt = cr3 & ~0x1Full;
    u64 entries[4] = {};
    if (!gmContains(&view, pdpt, sizeof(entries)) || gmRead(&view, pdpt, entries, sizeof(entries)) != 0) return false;
    for (u32 i = 0; i < 4; ++i) setField(kVmcsGuestPdpte0 + 2 * i, entries[i]);
    return true;
}

bool VmMonitorVmx::switchPaging(u64 value) {
    const bool paging = (value & kCr0Pg) != 0;
    if (paging == (guestPaging_ != 0)) return true;
    const u64 cr4 = getCr4();  // as the OS sees it
    const u64 plainMask = cr4FixedMask();
    u32 entry = low32(field(kVmcsEntryControls)) & ~kVmxEntryGuestLong;
    if (paging) {
        // The OS's own CR3, CR4 and EFER go to the CPU.
        const bool longMode = (keptEfer_ & kEferLme) != 0;
        if ((longMode && (cr4 & kCr4Pae) == 0) || (!longMode && (cr4 & kCr4Pae) != 0 && !loadPdptes(keptCr3_))) {
            injectException(kVectorGp, true);
            return false;
        }
        guestPaging_ = 1;
        setField(kVmcsCr4Mask, plainMask);
        setField(kVmcsGuestCr4, fixedCr4(cr4));
        setField(kVmcsCr4Shadow, cr4);
        setField(kVmcsGuestCr3, keptCr3_);
        keptEfer_ &= ~kEferLma;
        if (longMode) {
            keptEfer_ |= kEferLma;
            entry |= kVmxEntryGuestLong;
        }
        setField(kVmcsGuestEfer, keptEfer_);
    } else {
        // Back to the identity directory; the OS's CR3 and LME are kept.
        guestPaging_ = 0;
        keptCr3_ = field(kVmcsGuestCr3);
        keptEfer_ &= ~kEferLma;
        setField(kVmcsCr4Mask, plainMask | kCr4PagingBits);
        setField(kVmcsCr4Shadow, cr4);
        setField(kVmcsGuestCr4, pagingOffCr4(cr4));
        setField(kVmcsGuestCr3, mode()->e1000GuestAddress);
        setField(kVmcsGuestEfer, keptEfer_ & ~(kEferLme | kEferLma));
    }
    setField(kVmcsEntryControls, entry);
    setField(kVmcsProcControls, procControls(paging));
    return true;
}

bool VmMonitorVmx::writeCr3(u64 value) {
    if (!unrestricted()) {
        keptCr3_ = value;
        if (guestPaging_ == 0) return true;
        // PAE paging without long mode: the PDPTEs come with the new CR3.
        if ((keptEfer_ & kEferLma) == 0 && (getCr4() & kCr4Pae) != 0 && !loadPdptes(value)) {
            injectException(kVectorGp, true);
            return false;
        }
    }
    setField(kVmcsGuestCr3, value);
    return true;
}

bool VmMonitorVmx::writeCr4(u64 value) {
    // A bit the processor does not offer (CR4_FIXED1 clear: UMIP on a CPU
    // without it) is the guest's #GP, as on the processor itself; kept in
    // the shadow it would read back set and do nothing.
    if ((value & ~caps_.cr4Fixed1) != 0) {
        injectException(kVectorGp, true);
        return false;
    }
    setField(kVmcsGuestCr4, !unrestricted() && guestPaging_ == 0 ? pagingOffCr4(value) : fixedCr4(value));
    setField(kVmcsCr4Shadow, value);
    return true;
}

// Without unrestricted guest: EFER as the OS wrote it, on the CPU only with
// the OS's paging on. What the CPU would refuse is the guest's #GP.
bool VmMonitorVmx::eferExit(bool write) {
    if (!write) {
        regs_.slot[kGuestRax] = low32(keptEfer_);
        regs_.slot[kGuestRdx] = high32(keptEfer_);
        skipInstruction(0);
        return true;
    }
    const u64 value = (regs_.slot[kGuestRdx] << 32) | low32(regs_.slot[kGuestRax]);
    CpuidRegs r{};
    hwCpuid(kCpuidExtendedFeatures, 0, &r);
    u64 valid = kEferLma;  // read-only, ignored when written
    if ((r.edx & (kEdxSyscall | kEdxLongMode)) != 0) valid |= kEferSce;
    if ((r.edx & kEdxLongMode) != 0) valid |= kEferLme;
    if ((r.edx & kEdxNx) != 0) valid |= kEferNxe;
    // LME changes only with paging off.
    if ((value & ~valid) != 0 || (guestPaging_ != 0 && ((value ^ keptEfer_) & kEferLme) != 0)) {
        injectException(kVectorGp, true);
        return true;
    }
    keptEfer_ = (value & ~kEferLma) | (keptEfer_ & kEferLma);
    setField(kVmcsGuestEfer, guestPaging_ != 0 ? keptEfer_ : keptEfer_ & ~(kEferLme | kEferLma));
    skipInstruction(0);
    return true;
}

bool VmMonitorVmx::crExit() {
    VmExitCr exit;
    vmxExitDecodeCr(field(kVmcsExitQualification), &exit);
    const u32 cr = exit.cr;
    const u32 reg = exit.reg;
    if (cr != 0 && cr != 3 && cr != 4 && cr != 8) return false;
    const bool wide = exitMode().longMode != 0 && exitMode().csL != 0;
    const u64 source = wide ? regs_.slot[reg] : regs_.slot[reg] & 0xFFFFFFFFull;
    switch (exit.access) {
    case VmCrAccess::MovTo:
        // Real mode cannot run with PE forced on: the OS ends.
        if (cr == 0 && !unrestricted() && (source & kCr0PeBit) == 0) return false;
        // A refused value is the guest's #GP, at the instruction.
        if (cr == 0 && !writeCr0(source)) return true;
        if (cr == 3 && !writeCr3(source)) return true;
        if (cr == 4 && !writeCr4(source)) return true;
        break;
    case VmCrAccess::MovFrom:
        if (cr == 3) {
            const u64 cr3 = guestCr3();
            regs_.slot[reg] = wide ? cr3 : cr3 & 0xFFFFFFFFull;
            if (reg == kGuestRsp) setField(kVmcsGuestRsp, regs_.slot[reg]);
        }
        break;
    case VmCrAccess::Clts:
        setField(kVmcsGuestCr0, field(kVmcsGuestCr0) & ~static_cast<u64>(kCr0Ts));
        setField(kVmcsCr0Shadow, field(kVmcsCr0Shadow) & ~static_cast<u64>(kCr0Ts));
        break;
    case VmCrAccess::Lmsw: {  // bits 0-3, PE not cleared once set
        const u64 cr0 = getCr0();
        if (!writeCr0((cr0 & ~0xFull) | exit.lmsw | (cr0 & kCr0PeBit))) return true;
        break;
    }
    }
    if (reg == kGuestRsp && exit.access == VmCrAccess::MovTo) regs_.slot[kGuestRsp] = field(kVmcsGuestRsp);
    skipInstruction(0);
    return true;
}

bool VmMonitorVmx::ioInstructionExit() {
    const u32 qualification = low32(field(kVmcsExitQualification));
    if ((qualification & kVmxIoQualString) == 0) {
        // IN and OUT: straight to the port, as ioExit would take them.
        const u32 size = static_cast<u32>(qualification & kVmxIoQualSizeMask) + 1;
        if (size != 1 && size != 2 && size != 4) return false;
        const bool done = portExit((qualification & kVmxIoQualIn) != 0,
                                   static_cast<u16>(qualification >> kVmxIoQualPortShift), size);
        skipInstruction(0);
        return done;
    }
    VmExitIo io;
    if (!vmxExitDecodeIo(qualification, &io)) return false;
    io.segment = kGuestSegDs;
    io.addressSize = 4;
    if (io.string != 0) {
        if ((caps_.basic & kVmxBasicInsOutsInfo) != 0) {
            const u64 info = field(kVmcsExitInstructionInfo);
            io.addressSize = vmxExitStringAddressSize(info);
            io.segment = vmxExitStringSegment(info);
            if (io.segment > kGuestSegGs) return false;
        } else {
            // Without the exit's instruction information the prefixes are decoded.
            u32 segment = kGuestSegDs, addressSize = 4;
            if (!stringIoPrefixes(0x6C, &segment, &addressSize)) return false;
            io.segment = static_cast<u8>(segment);
            io.addressSize = static_cast<u8>(addressSize);
        }
    }
    return ioExit(io);
}

bool VmMonitorVmx::sipiExit() {
    // Without unrestricted guest the real-mode start cannot run.
    if (bootCore() || waitingSipi_ == 0 || !unrestricted()) return false;
    // The OS's own start-ups never reach the APIC (writeIcr carries them
    // out): once the boot core's monitor has ended this is the hypervisor's
    // kick, which ends this monitor too.
    if (!bootMonitorRunning()) return false;
    // The core starts at the OS's start-up page in real mode.
    startRealMode(static_cast<u8>(field(kVmcsExitQualification) & 0xFF));
    return true;
}

void VmMonitorVmx::startRealMode(u8 startVector) {
    const u64 vector = startVector;
    setField(kVmcsGuestActivity, kVmxActivityActive);
    setField(kVmcsGuestRflags, 2);
    setField(kVmcsGuestRip, 0);
    setField(kVmcsGuestRsp, 0);
    setField(kVmcsCr0Shadow, kCr0Et);
    setField(kVmcsGuestCr0, fixedCr0(kCr0Et));
    setField(kVmcsGuestCr3, 0);
    setField(kVmcsCr4Shadow, 0);
    setField(kVmcsGuestCr4, fixedCr4(0));
    setField(kVmcsGuestEfer, 0);
    setField(kVmcsEntryControls, field(kVmcsEntryControls) & ~static_cast<u64>(kVmxEntryGuestLong));
    for (u32 s = 0; s <= kGuestSegGs; ++s) {
        const bool code = s == kGuestSegCs;
        const u64 selector = code ? vector << 8 : 0;
        setField(kVmcsGuestEsSelector + kVmcsSegmentStride * s, selector);
        setField(kVmcsGuestEsBase + kVmcsSegmentStride * s, selector << 4);
        setField(kVmcsGuestEsLimit + kVmcsSegmentStride * s, 0xFFFF);
        setField(kVmcsGuestEsAccess + kVmcsSegmentStride * s, code ? kAccessRealCode : kAccessRealData);
    }
    setField(kVmcsGuestGdtrBase, 0);
    setField(kVmcsGuestGdtrLimit, 0xFFFF);
    setField(kVmcsGuestIdtrBase, 0);
    setField(kVmcsGuestIdtrLimit, 0xFFFF);
    regs_ = GuestRegs{};
    CpuidRegs r{};
    hwCpuid(kCpuidFeatures, 0, &r);
    regs_.slot[kGuestRdx] = r.eax;
    waitingSipi_ = 0;
    setField(kVmcsProcControls, field(kVmcsProcControls) & ~static_cast<u64>(kVmxProcHlt));
}

bool VmMonitorVmx::xsetbvExit() {
    // Checked here, so that a value the CPU refuses is the guest's #GP and
    // never the hypervisor's.
    CpuidRegs r{};
    hwCpuid(0xD, 0, &r);
    const u64 supported = r.eax | (static_cast<u64>(r.edx) << 32);
    const u32 index = low32(regs_.slot[kGuestRcx]);
    const u64 value = (regs_.slot[kGuestRdx] << 32) | low32(regs_.slot[kGuestRax]);
    const u32 dpl = (low32(field(kVmcsGuestSsAccess)) >> kAccessDplShift) & 3;
    const bool valid = index == 0 && dpl == 0 && (value & 1) != 0 && (value & ~supported) == 0 &&
                       ((value & 4) == 0 || (value & 2) != 0) && (getCr4() & kCr4Osxsave) != 0;
    if (!valid) {
        injectException(kVectorGp, true);
        return true;
    }
#ifndef QV_HOSTED
    asm volatile("xsetbv" ::"c"(index), "a"(low32(value)), "d"(high32(value)) : "memory");
#endif
    skipInstruction(0);
    return true;
}
