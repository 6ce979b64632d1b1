// The Intel virtual CPU of a virtualized OS: VMCS set-up from the emulated
// CPU state, the run loop, the exit dispatch and the EPT built page by page
// from the VM's maps.
#include "vm/vm_vmx.h"

#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "emu/desc_helpers.h"
#include "emu/emu_cpu.h"
#include "kernel/control_regs.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/kit/page_pool.h"
#include "kernel/klib/klib.h"
#include "kernel/msr.h"
#include "kernel/stop.h"
#include "memory/guest_memory.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "services/page_pool.h"
#include "vdev/vlapic.h"
#include "vm/vm_os.h"
#include "vm/vm_second_level.h"
#include "vm/vm_vbios_host.h"
#include "vmm/slat.h"
#include "vmm/task_switch.h"
#include "vmm/vm_io_bus.h"
#include "vmm/vm_mmio_bus.h"
#include "vmm/vmx_access.h"
#include "vmm/vmx_common.h"
#include "vmm/vmx_exit.h"

namespace {

constexpr u32 kPage = 0x1000;
constexpr u32 kCr0Pe = 1u << 0;
constexpr u32 kCr0Et = 1u << 4;
constexpr u32 kCr0Cd = 1u << 30;
constexpr u32 kFlagTf = 1u << 8;
constexpr u32 kFlagIf = 1u << 9;
constexpr u32 kFlagDf = 1u << 10;
constexpr u32 kFlagsFixedClear = (1u << 3) | (1u << 5) | (1u << 15);
constexpr u32 kFlagsFixedSet = 1u << 1;
constexpr u32 kAccessRealCode = 0x9B;
constexpr u32 kAccessRealData = 0x93;
constexpr u32 kAccessBusyTss = 0x8B;
constexpr u32 kAccessLdt = 0x82;
constexpr u32 kAccessUnusable = 0x10000;
constexpr u32 kAccessGranularity = 1u << 15;
constexpr u32 kAccessLong = 1u << 13;
constexpr u32 kAccessDefault32 = 1u << 14;
constexpr u32 kBlockingSti = 1u << 0;
constexpr u32 kBlockingMovSs = 1u << 1;
constexpr u32 kBlockingNmi = 1u << 3;
constexpr u32 kActivityHlt = 1;
constexpr u64 kPendingDebugBs = 1u << 14;
constexpr u64 kDr6SingleStep = 1u << 14;
constexpr u32 kInveptAll = 2;
constexpr u32 kInvvpidSingle = 1;
constexpr u8 kEventStop = 18;
constexpr u32 kLocEntry = 0x07150001;
constexpr u32 kLocLongGuest = 0x07150002;
constexpr u32 kLocFeatureControl = 0x07150003;
constexpr u32 kLocPagingContext = 0x07150004;
constexpr u32 kLocReenter = 0x07150005;
// Without unrestricted guest the virtual CPU owns PG, CD, NW and PE of CR0
// and PSE and PAE of CR4: the guest reads them from the shadows.
constexpr u64 kCr0Restricted = 0xE0000001;
constexpr u64 kCr4Restricted = kCr4Pse | kCr4Pae;
constexpr u32 kSelectorRpl = 3;
constexpr u32 kAccessTypeMask = 0xF;
constexpr u32 kAccessCodeData = 1u << 4;
constexpr u32 kAccessConformingFirst = 12;

u32 low32(u64 value) { return static_cast<u32>(value); }
u32 high32(u64 value) { return static_cast<u32>(value >> 32); }

// A segment cache in the VMCS's form: real-mode registers the emulator never
// loaded are present, accessed read/write data or readable code; null
// protected-mode ones unusable. G follows the limit, as the entry checks want.
u32 accessOf(const EmuSegCache& cache, bool protectedMode, bool code, u32* limit) {
    u32 access = cache.accessRights;
    *limit = cache.effLimit != 0 ? low32(cache.effLimit) : 0xFFFF;
    if ((access & kSegAttrPresent) == 0) {
        if (protectedMode && !code) return kAccessUnusable;
        access = code ? kAccessRealCode : kAccessRealData;
    }
    access |= 1u;  // accessed
    if (*limit > 0xFFFFF) access |= kAccessGranularity;
    if ((*limit & 0xFFF) != 0xFFF) access &= ~kAccessGranularity;
    return access;
}

// Without unrestricted guest the entry checks protected-mode segments by
// their selectors: a data segment whose DPL is below its RPL and an SS whose
// RPL or DPL differs from CS's RPL go in unusable (the guest loads them
// again before it uses them), with SS's selector taking CS's RPL.
void protectedModeSegment(u32 segment, u16 csSelector, u16* selector, u32* access) {
    if (segment == kGuestSegCs) return;
    const u32 rpl = *selector & kSelectorRpl;
    const u32 dpl = (*access >> kSegAttrDplShift) & 3;
    if (segment == kGuestSegSs) {
        // The entry checks SS's selector even when SS is unusable.
        const u32 csRpl = csSelector & kSelectorRpl;
        if (rpl != csRpl || ((*access & kAccessUnusable) == 0 && dpl != rpl)) {
            *selector = static_cast<u16>((*selector & ~kSelectorRpl) | csRpl);
            *access = kAccessUnusable;
        }
        return;
    }
    if ((*access & kAccessUnusable) != 0) return;
    const bool dataOrCode = (*access & kAccessCodeData) != 0;
    if (dataOrCode && (*access & kAccessTypeMask) < kAccessConformingFirst && dpl < rpl) *access = kAccessUnusable;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

VmVmx::VmVmx(VmOs* vm, VmOsView* view, VmCpuState* state, u8 cpu)
    : VcpuGuest(&state->emu),
      vm_(vm),
      view_(view),
      state_(state),
      mode_(vm != nullptr && vm->os != nullptr ? vm->os->modeRecord : nullptr),
      hostCpu_(cpu),
      decoder_(this, nullptr, false) {
    // A firmware guest that starts paged runs in long mode.
    const EmuCpu* c = &state->emu;
    if (mode_ != nullptr && (mode_->hardwareVirt & kHardwareVirtUnrestrictedGuest) == 0) {
        unrestricted_ = 0;
        // The directory page is identity-mapped: its address is its pointer.
        identityDir_ = static_cast<u64>(reinterpret_cast<uintptr_t>(mode_->lowPageE1000));
        pagingInit(c->memory);
    }
    if (mode_ != nullptr && (mode_->guestKind & kGuestKindEfiGuest) != 0 && (c->cr0 & kCr0Pe) != 0 &&
        (c->cr0 & kCr0Pg) != 0)
        guestEfer_ |= kEferLme;
}

VmVmx::~VmVmx() {
    switchHostBack();
    pagingDestroy();
    if (cacheHooked_ != 0) intRemoveHandler(kApicLvtFirstVector + kApicLvtPerformanceIndex, &cacheHandler_);
    if (vmx_.ownsVmcs != 0) delete vmx_.vmcs;
    vmx_.vmcs = nullptr;
    if (eptPointer_ != 0 && tablePool_ != 0) {
        EptTable table(tablePool_, tablePoolSize_, 0, eptPointer_);
        eptRelease(&table);
        eptPointer_ = 0;
    }
    if (pool_ != nullptr && ownedVmcs_ != nullptr) pagePoolFree(pool_, ownedVmcs_);
    if (pool_ != nullptr && ownedBitmap_ != nullptr) pagePoolFree(pool_, ownedBitmap_);
    for (void* page : ownedApicPages_) {
        if (pool_ != nullptr && page != nullptr) pagePoolFree(pool_, page);
    }
    free(vmx_.vmxonBlock);
    if (window_ != 0) memUnmap(window_, windowSize_, hostCpu_);
}

void VmVmx::attach(u8* vmxonRegion, u8* vmcsRegion, u8* msrBitmap, u32 tablePool, u32 tablePoolSize) {
    vmx_.vmxonRegion = vmxonRegion;
    vmcsRegion_ = vmcsRegion;
    msrBitmap_ = msrBitmap;
    tablePool_ = tablePool;
    tablePoolSize_ = tablePoolSize;
}

void VmVmx::attachApicPages(u8* apicAccess, u8* virtualApic) {
    apicAccessPage_ = apicAccess;
    virtualApicPage_ = virtualApic;
}

void VmVmx::ownApicPages(void* apicAccess, void* virtualApic) {
    ownedApicPages_[0] = apicAccess;
    ownedApicPages_[1] = virtualApic;
}

void VmVmx::ownPages(PagePool* pool, void* vmcs, void* msrBitmap, void* vmxonBlock, u32 window, u32 windowSize) {
    pool_ = pool;
    ownedVmcs_ = vmcs;
    ownedBitmap_ = msrBitmap;
    vmx_.vmxonBlock = vmxonBlock;
    window_ = window;
    windowSize_ = windowSize;
}

void VmVmx::useVmcs(VmcsAccess* vmcs, const VmxCapabilities& caps) {
    if (vmx_.ownsVmcs != 0) delete vmx_.vmcs;
    vmx_.vmcs = vmcs;
    vmx_.ownsVmcs = 0;
    vmx_.caps = caps;
}

void VmVmx::setIrqSource(const VmSvmIrqSource* source) { source_ = source; }

void VmVmx::useVlapic(Vlapic* lapic) {
    lapicSource_ = vmLapicIrqSource(lapic);
    source_ = lapic != nullptr ? &lapicSource_ : nullptr;
    lapic_ = lapic;
}

u64 VmVmx::field(u32 encoding) { return vmxField(vmx_.vmcs, encoding); }
void VmVmx::setField(u32 encoding, u64 value) { vmxSetField(vmx_.vmcs, encoding, value); }

// ---- GuestCpu ----------------------------------------------------------------------------------

bool VmVmx::fetchInstruction(u8 (&bytes)[kGuestCpuFetchBytes]) {
    u8 csL = 0, csD = 0;
    getCodeSize(&csL, &csD);
    u64 linear = field(kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegCs) + cpu()->rip();
    if (csL == 0) linear &= 0xFFFFFFFFull;
    return accessLinear(linear, kGuestCpuFetchBytes, bytes, false);
}

bool VmVmx::isLongMode() { return (guestEfer_ & kEferLma) != 0; }

void VmVmx::getCodeSize(u8* csL, u8* csD) {
    const u64 access = field(kVmcsGuestCsAccess);
    *csL = isLongMode() && (access & kAccessLong) != 0 ? 1 : 0;
    *csD = (access & kAccessDefault32) != 0 ? 1 : 0;
}

bool VmVmx::isProtectedMode() { return (guestCr0() & kCr0Pe) != 0; }
u32 VmVmx::getFlags() { return low32(field(kVmcsGuestRflags)); }
void VmVmx::setFlags(u32 flags) { setField(kVmcsGuestRflags, flags); }

u64 VmVmx::getReg(u32 reg) { return reg < kGuestRegSlots ? cpu()->regs.slot[reg] : 0; }

u64 VmVmx::readReg(u32 reg, u32 size) { return guestRegRead(cpu()->regs, reg, size); }

void VmVmx::addToReg(u32 reg, u64 addend) {
    if (reg < kGuestRegSlots) cpu()->regs.slot[reg] += addend;
}

void VmVmx::subFromReg(u32 reg, u64 subtrahend) {
    if (reg < kGuestRegSlots) cpu()->regs.slot[reg] -= subtrahend;
}

void VmVmx::writeReg(u32 reg, u64 value, u32 size, bool zeroExtend) {
    guestRegWrite(cpu()->regs, reg, value, size, zeroExtend);
}

void VmVmx::skipInstruction(u32 length) {
    EmuCpu* c = cpu();
    if (length == 0) length = low32(field(kVmcsExitInstructionLength));
    if (length == 0) {
        skipFailed_ = 1;
        return;
    }
    c->rip() += length;
    u8 csL = 0, csD = 0;
    getCodeSize(&csL, &csD);
    if (csL == 0) c->rip() &= 0xFFFFFFFFull;
    // The skipped instruction's STI or MOV SS blocking ends with it.
    const u64 blocking = field(kVmcsGuestInterruptibility);
    if ((blocking & (kBlockingSti | kBlockingMovSs)) != 0)
        setField(kVmcsGuestInterruptibility, blocking & ~static_cast<u64>(kBlockingSti | kBlockingMovSs));
}

void VmVmx::skip() { skipInstruction(0); }

bool VmVmx::readVirt64(u64 address, u64* value) {
    *value = 0;
    return accessLinear(address, 8, value, false);
}

bool VmVmx::writeVirt(u64 address, u64 value, u32 size) {
    if (size != 1 && size != 2 && size != 4 && size != 8) return false;
    return accessLinear(address, size, &value, true);
}

u64 VmVmx::linearFromReg(u32 operandSize, u32 segment, u32 reg) {
    if (segment > kGuestSegGs || reg >= kGuestRegSlots) return 0;
    const u64 base = field(kVmcsGuestEsBase + kVmcsSegmentStride * segment);
    const u64 value = getReg(reg);
    switch (operandSize) {
    case 2: return (base + (value & 0xFFFF)) & 0xFFFFF;
    case 4: return (base + (value & 0xFFFFFFFFull)) & 0xFFFFFFFFull;
    case 8: return segment == kGuestSegFs || segment == kGuestSegGs ? value + base : value;
    default: return 0;
    }
}

// ---- guest state and control registers ------------------------------------------------------

// The guest reads its own CR0 and CR4 back; the bits VMX forces and the
// bits the vCPU watches (PG, for the IA-32e switch) come from the shadows.
u64 VmVmx::guestCr0() {
    const u64 mask = field(kVmcsCr0Mask);
    return (field(kVmcsGuestCr0) & ~mask) | (field(kVmcsCr0Shadow) & mask);
}

u64 VmVmx::guestCr4() {
    const u64 mask = field(kVmcsCr4Mask);
    return (field(kVmcsGuestCr4) & ~mask) | (field(kVmcsCr4Shadow) & mask);
}

bool VmVmx::loadPdptes() {
    // PAE paging: the entry loads the four PDPTEs from the VMCS. Tables
    // outside the OS's memory are the guest's #GP.
    const u64 pdpt = field(kVmcsGuestCr3) & 0xFFFFFFE0ull;
    u64 entries[4] = {};
    const GuestMemory* memory = cpu()->memory;
    if (memory == nullptr || gmRead(memory, pdpt, entries, sizeof(entries)) != 0) return false;
    for (u32 i = 0; i < 4; ++i) setField(kVmcsGuestPdpte0 + 2 * i, entries[i]);
    return true;
}

bool VmVmx::writeCr0(u64 value) {
    value = (value & 0xFFFFFFFFull) | kCr0Et;
    if ((value & kCr0Pg) != 0 && (value & kCr0Pe) == 0) return false;
    if (unrestricted_ == 0 && (value & kCr0Pe) == 0) {
        // Real mode cannot run with PE forced on: the guest leaves the run
        // and the runner takes its real-mode code.
        setField(kVmcsCr0Shadow, value);
        emuQueueEvent(cpu(), kEmuEvModeCheck);
        return true;
    }
    const bool lma = (value & kCr0Pg) != 0 && (guestEfer_ & kEferLme) != 0;
    if (lma && (guestCr4() & kCr4Pae) == 0) return false;
    u32 entry = low32(field(kVmcsEntryControls));
    if (lma) {
        // The exit back from a 64-bit guest lands in 64-bit code only: a
        // 32-bit host goes to long mode first, where the OS may use it.
        if ((controls_.exit & kVmxExitHostLong) == 0) {
            const bool mayUse = mode_ != nullptr && (mode_->guestKind & kGuestKindLongAllowed) != 0;
            if (mayUse && switchHostToLong(value)) return true;
            errSet(kErrVmVmxMissingControls, kLocLongGuest, low32(value), low32(guestEfer_));
            stopVm(false);
            return true;
        }
        guestEfer_ |= kEferLma;
        entry |= kVmxEntryGuestLong;
    } else {
        guestEfer_ &= ~kEferLma;
        entry &= ~kVmxEntryGuestLong;
    }
    const u64 fixed = (value | vmx_.caps.cr0Fixed0) & vmx_.caps.cr0Fixed1;
    if (unrestricted_ != 0)
        setField(kVmcsGuestCr0, (fixed & ~static_cast<u64>(kCr0Pe | kCr0Pg)) | (value & (kCr0Pe | kCr0Pg)));
    else setField(kVmcsGuestCr0, fixed | kCr0Pe | kCr0Pg);
    setField(kVmcsCr0Shadow, value);
    setField(kVmcsGuestEfer, eferField((value & kCr0Pg) != 0));
    setField(kVmcsEntryControls, entry);
    if (lma) {
        // An IA-32e guest's TR must name a 64-bit busy TSS, and the entry
        // loads no PDPTEs.
        const u64 tr = field(kVmcsGuestTrAccess);
        if ((tr & 0xF) == 1 || (tr & 0xF) == 3) setField(kVmcsGuestTrAccess, (tr & ~0xFull) | 0xB);
        for (u32 i = 0; i < 4; ++i) setField(kVmcsGuestPdpte0 + 2 * i, 0);
    }
    if (unrestricted_ == 0) {
        if (!refreshPagingCr4() || !pagingWrite(PagingReg::Cr0, value, lma)) return false;
        return applyPaging();
    }
    if ((value & kCr0Pg) != 0 && !lma && (guestCr4() & kCr4Pae) != 0 && !loadPdptes()) return false;
    return true;
}

u64 VmVmx::eferField(bool paging) const {
    return unrestricted_ != 0 || paging ? guestEfer_ : guestEfer_ & ~(kEferLme | kEferLma);
}

bool VmVmx::applyPaging() {
    u64 cr3 = 0;
    u32 cr4 = 0;
    bool paged = false;
    pagingEffective(&cr3, &cr4, &paged);
    setField(kVmcsGuestCr3, cr3);
    setField(kVmcsGuestCr4, (cr4 | vmx_.caps.cr4Fixed0) & vmx_.caps.cr4Fixed1);
    // PAE paging of the guest's own: the entry takes its four PDPTEs.
    if (paged && !isLongMode() && (cr4 & kCr4Pae) != 0) return loadPdptes();
    return true;
}

bool VmVmx::writeCr3(u64 value) {
    if (unrestricted_ != 0) {
        setField(kVmcsGuestCr3, value);
        return true;
    }
    cpu()->cr3 = value;
    if (!refreshPagingCr4() || !pagingWrite(PagingReg::Cr3, value, false)) return false;
    return applyPaging();
}

// CR4 bits outside the mask change without an exit (OSFXSR, OSXSAVE, PGE):
// the paging context learns them before it gives the processor's CR4 again.
bool VmVmx::refreshPagingCr4() { return pagingWrite(PagingReg::Cr4, guestCr4(), false); }

bool VmVmx::writeCr4(u64 value) {
    value &= 0xFFFFFFFFull;
    if ((value & kCr4Vmxe) != 0) return false;  // the guest sees no VMX
    if (isLongMode() && (value & kCr4Pae) == 0) return false;
    setField(kVmcsCr4Shadow, value);
    if (unrestricted_ == 0) {
        if (!pagingWrite(PagingReg::Cr4, value, false)) return false;
        return applyPaging();
    }
    setField(kVmcsGuestCr4, (value | vmx_.caps.cr4Fixed0) & vmx_.caps.cr4Fixed1);
    return true;
}

bool VmVmx::loadGuestState() {
    EmuCpu* c = cpu();
    const bool pe = (c->cr0 & kCr0Pe) != 0;
    // Real-mode code is the runner's without unrestricted guest.
    if (unrestricted_ == 0 && !pe) return false;
    const u64 cr0Fixed = (vmx_.caps.cr0Fixed0 | ~vmx_.caps.cr0Fixed1) & 0xFFFFFFFFull;
    const u64 cr4Fixed = (vmx_.caps.cr4Fixed0 | ~vmx_.caps.cr4Fixed1) & 0xFFFFFFFFull;
    if (unrestricted_ != 0) {
        // Forced bits and PG are watched; PE and the rest are the guest's.
        setField(kVmcsCr0Mask, (cr0Fixed & ~static_cast<u64>(kCr0Pe | kCr0Pg)) | kCr0Pg);
        setField(kVmcsCr4Mask, cr4Fixed);
        setField(kVmcsGuestCr3, c->cr3);
        setField(kVmcsCr4Shadow, c->cr4);
        setField(kVmcsGuestCr4, (c->cr4 | vmx_.caps.cr4Fixed0) & vmx_.caps.cr4Fixed1);
    } else {
        setField(kVmcsCr0Mask, cr0Fixed | kCr0Restricted);
        setField(kVmcsCr4Mask, cr4Fixed | kCr4Restricted);
    }
    guestEfer_ &= ~kEferLma;
    setField(kVmcsEntryControls, controls_.entry);
    // The paging context learns CR4 and CR3 first; the CR0 write then puts
    // the processor's CR3 and CR4 together.
    if (unrestricted_ == 0 && (!writeCr4(c->cr4) || !writeCr3(c->cr3))) return false;
    if (!writeCr0(c->cr0) || stopped_ != 0) return false;
    if (isLongMode()) c->mode = kEmuModeLongVmx;

    static const EmuSegCache EmuCpu::*const kSegments[] = {&EmuCpu::es, &EmuCpu::cs, &EmuCpu::ss,
                                                           &EmuCpu::ds, &EmuCpu::fs, &EmuCpu::gs};
    for (u32 s = 0; s <= kGuestSegGs; ++s) {
        const EmuSegCache& cache = c->*kSegments[s];
        u32 limit = 0;
        u32 access = accessOf(cache, pe, s == kGuestSegCs, &limit);
        u16 selector = cache.selector;
        if (unrestricted_ == 0) protectedModeSegment(s, c->cs.selector, &selector, &access);
        setField(kVmcsGuestEsSelector + kVmcsSegmentStride * s, selector);
        setField(kVmcsGuestEsBase + kVmcsSegmentStride * s, cache.base);
        setField(kVmcsGuestEsLimit + kVmcsSegmentStride * s, limit);
        setField(kVmcsGuestEsAccess + kVmcsSegmentStride * s, access);
    }
    const bool ldtPresent = (c->ldtr.accessRights & kSegAttrPresent) != 0;
    setField(kVmcsGuestLdtrSelector, c->ldtr.selector);
    setField(kVmcsGuestLdtrBase, c->ldtr.base);
    setField(kVmcsGuestLdtrLimit, low32(c->ldtr.effLimit));
    setField(kVmcsGuestLdtrAccess, ldtPresent ? (c->ldtr.accessRights | kAccessLdt) & 0xF0FFu : kAccessUnusable);
    // A busy TSS, as the entry wants one.
    const bool trPresent = (c->tr.accessRights & kSegAttrPresent) != 0;
    setField(kVmcsGuestTrSelector, c->tr.selector);
    setField(kVmcsGuestTrBase, c->tr.base);
    setField(kVmcsGuestTrLimit, c->tr.effLimit != 0 ? low32(c->tr.effLimit) : 0xFFFF);
    u32 trAccess = trPresent ? c->tr.accessRights | 2u : kAccessBusyTss;
    if (isLongMode() && (trAccess & 0xF) == 3) trAccess |= 8u;  // the 64-bit busy TSS
    setField(kVmcsGuestTrAccess, trAccess);
    setField(kVmcsGuestGdtrBase, c->gdtr.base);
    setField(kVmcsGuestGdtrLimit, c->gdtr.limit);
    setField(kVmcsGuestIdtrBase, c->idtr.base);
    setField(kVmcsGuestIdtrLimit, c->idtr.limit);
    setField(kVmcsGuestRflags, (c->eflags & ~kFlagsFixedClear) | kFlagsFixedSet);
    setField(kVmcsGuestRip, c->rip());
    setField(kVmcsGuestRsp, c->gpr(kGuestRsp));
    setField(kVmcsGuestDr7, c->dr[7] != 0 ? c->dr[7] : 0x400u);
    setField(kVmcsGuestPat, c->pat != 0 ? c->pat : kPatDefault);
    setField(kVmcsGuestSysenterCs, c->sysenterCs);
    setField(kVmcsGuestSysenterEsp, c->sysenterEsp);
    setField(kVmcsGuestSysenterEip, c->sysenterEip);
    setField(kVmcsLinkPointer, ~0ull);
    setField(kVmcsGuestActivity, kVmxActivityActive);
    setField(kVmcsGuestInterruptibility, 0);
    setField(kVmcsGuestPendingDebug, 0);
    return true;
}

void VmVmx::storeGuestState(u32 depth) {
    EmuCpu* c = cpu();
    static EmuSegCache EmuCpu::*const kSegments[] = {&EmuCpu::es, &EmuCpu::cs, &EmuCpu::ss,
                                                     &EmuCpu::ds, &EmuCpu::fs, &EmuCpu::gs};
    auto cacheOf = [&](EmuSegCache* cache, u32 selector, u32 base, u32 limit, u32 access) {
        const u32 rights = low32(field(access));
        emuSegCacheSet(cache, static_cast<u16>(field(selector)), field(base),
                       (rights & kAccessUnusable) != 0 ? 0 : static_cast<u16>(rights), low32(field(limit)));
        cache->visibleSelector = cache->selector;
    };
    for (u32 s = 0; s <= kGuestSegGs; ++s)
        cacheOf(&(c->*kSegments[s]), kVmcsGuestEsSelector + kVmcsSegmentStride * s,
                kVmcsGuestEsBase + kVmcsSegmentStride * s, kVmcsGuestEsLimit + kVmcsSegmentStride * s,
                kVmcsGuestEsAccess + kVmcsSegmentStride * s);
    cacheOf(&c->ldtr, kVmcsGuestLdtrSelector, kVmcsGuestLdtrBase, kVmcsGuestLdtrLimit, kVmcsGuestLdtrAccess);
    cacheOf(&c->tr, kVmcsGuestTrSelector, kVmcsGuestTrBase, kVmcsGuestTrLimit, kVmcsGuestTrAccess);
    if (depth == 2) return;
    c->gdtr = EmuTableReg{static_cast<u16>(field(kVmcsGuestGdtrLimit)), field(kVmcsGuestGdtrBase)};
    c->idtr = EmuTableReg{static_cast<u16>(field(kVmcsGuestIdtrLimit)), field(kVmcsGuestIdtrBase)};
    const u64 oldCr0 = c->cr0;
    syncControlState();
    if (((oldCr0 ^ c->cr0) & kCr0Pe) != 0) emuQueueEvent(c, kEmuEvPeChanged);
    if (((oldCr0 ^ c->cr0) & kCr0Pg) != 0) emuQueueEvent(c, kEmuEvPgChanged);
    c->gpr(kGuestRsp) = field(kVmcsGuestRsp);
    c->rip() = field(kVmcsGuestRip);
    const u32 flags = (low32(field(kVmcsGuestRflags)) & ~kFlagsFixedClear) | kFlagsFixedSet;
    const u8 oldIf = (c->eflags & kFlagIf) != 0 ? 1 : 0;
    const u8 newIf = (flags & kFlagIf) != 0 ? 1 : 0;
    c->eflags = (flags & ~kFlagIf) | (c->eflags & kFlagIf);
    if (oldIf != newIf) emuSetGuestIf(c, newIf);
    c->dr[7] = low32(field(kVmcsGuestDr7));
    c->pat = field(kVmcsGuestPat);
    c->sysenterCs = low32(field(kVmcsGuestSysenterCs));
    c->sysenterEsp = low32(field(kVmcsGuestSysenterEsp));
    c->sysenterEip = low32(field(kVmcsGuestSysenterEip));
}

void VmVmx::notify() {
    if (vmx_.vmcs != nullptr) storeGuestState(2);
}

void VmVmx::syncControlState() {
    EmuCpu* c = cpu();
    c->cr0 = guestCr0();
    // Without unrestricted guest the guest's CR3 is the CPU state's (its
    // loads and stores exit), the processor's the identity directory while
    // the guest's paging is off.
    if (unrestricted_ != 0) c->cr3 = field(kVmcsGuestCr3);
    c->cr4 = low32(guestCr4());
    if ((controls_.exit & kVmxExitSaveEfer) != 0)
        guestEfer_ = (guestEfer_ & ~kEferLma) | (field(kVmcsGuestEfer) & kEferLma);
    if ((c->cr0 & kCr0Pe) == 0) c->mode = kEmuModeReal;
    else if (isLongMode()) c->mode = kEmuModeLongVmx;
    else if ((c->cr0 & kCr0Pg) != 0) c->mode = kEmuModePaged;
    else c->mode = kEmuModeProtected;
}

// ---- VMCS set-up -------------------------------------------------------------------------------

bool VmVmx::setUpVmcs() {
    if (vmx_.vmcs == nullptr || msrBitmap_ == nullptr || tablePool_ == 0) return false;
    VmVmxControlOptions options{};
    if (mode_ != nullptr) {
        const bool bootCpu = vm_ != nullptr && vm_->os != nullptr && vm_->os->bootCpu == hostCpu_;
        options.haltExiting = vmHaltExits(vm_, mode_->exitsFirmware, bootCpu) ? 1 : 0;
        options.mwaitExiting = (mode_->exitsFirmware & kExitsFirmwareExitMwait) != 0 ? 1 : 0;
        options.wbinvdAllowed = (mode_->cpuDevicePolicy & kCpuDevicePolicyWbinvd) != 0 ? 1 : 0;
        options.helperMachine = (mode_->guestKind & kGuestKindHelperMachine) != 0 ? 1 : 0;
        // The CPU's own local APIC answers both; without it the page stays a device page.
        const bool apicPages = lapic_ != nullptr && apicAccessPage_ != nullptr && virtualApicPage_ != nullptr;
        options.virtualApic = apicPages && (mode_->hardwareVirt & kHardwareVirtVirtualApic) != 0 ? 1 : 0;
        options.tprShadow = options.virtualApic != 0 && (mode_->hardwareVirt & kHardwareVirtTprShadow) != 0 ? 1 : 0;
    }
    options.useVpid = 1;
    options.unrestricted = unrestricted_;
    options.hostLongMode = cpuIsLongModeActive() ? 1 : 0;
    options.osNumber = vm_ != nullptr && vm_->os != nullptr ? static_cast<u8>(vm_->os->osNumber) : 0;
    options.cpu = hostCpu_;
    const u32 error = vmVmxComputeControls(vmx_.caps, options, &controls_);
    if (error != 0) {
        errSet(error, kLocVmVmx, low32(vmx_.caps.entry), high32(vmx_.caps.entry), low32(vmx_.caps.exit),
               high32(vmx_.caps.exit));
        return false;
    }
    setField(kVmcsPinControls, controls_.pin);
    setField(kVmcsProcControls, controls_.proc);
    setField(kVmcsProcControls2, controls_.proc2);
    setField(kVmcsExitControls, controls_.exit);
    setField(kVmcsEntryControls, controls_.entry);
    setField(kVmcsExceptionBitmap, controls_.exceptionBitmap);
    static const u32 kZero[] = {kVmcsPfErrorMask,       kVmcsPfErrorMatch,     kVmcsCr3TargetCount,
                                kVmcsExitMsrStoreCount, kVmcsExitMsrLoadCount, kVmcsEntryMsrLoadCount,
                                kVmcsEntryInterruption};
    for (u32 encoding : kZero) setField(encoding, 0);
    if (controls_.vpid != 0) {
        setField(kVmcsVpid, controls_.vpid);
        vmx_.vmcs->invvpid(kInvvpidSingle, controls_.vpid, 0, 0);
    }
    if ((controls_.proc2 & kVmxProc2Xsaves) != 0) setField(kVmcsXssExitBitmap, 0);
    if ((controls_.proc & kVmxProcTscOffsetting) != 0) setField(kVmcsTscOffset, cpu()->tscOffset);
    const VmIoBus* io = vm_ != nullptr && vm_->bus != nullptr ? &vm_->bus->io : nullptr;
    if ((controls_.proc & kVmxProcIoBitmaps) != 0) {
        if (io == nullptr || io->hardwareBitmap[0] == nullptr || io->hardwareBitmap[1] == nullptr) return false;
        setField(kVmcsIoBitmapA, memVirtToPhys(io->hardwareBitmap[0]));
        setField(kVmcsIoBitmapB, memVirtToPhys(io->hardwareBitmap[1]));
    }
    const bool trapPat = mode_ != nullptr && (mode_->cpuDevicePolicy & kCpuDevicePolicyNoWriteCombining) != 0;
    vmVmxBuildMsrBitmap(msrBitmap_, trapPat);
    setField(kVmcsMsrBitmap, memVirtToPhys(msrBitmap_));
    if (eptPointer_ == 0) {
        // An empty top-level table, so that the pointer never names page 0.
        const u32 root = pagePoolTake(tablePool_, tablePoolSize_);
        if (root == 0) return false;
        eptPointer_ = memVirtToPhys(root) | kEptPointerEmpty;
    }
    setField(kVmcsEptPointer, eptPointer_);
    if (unrestricted_ == 0) {
        // The identity directory at its own address, where the processor
        // walks it while the guest's paging is off; it sets accessed bits.
        if (identityDir_ == 0 || paging_ == nullptr) {
            errSet(kErrVmVmxMissingControls, kLocPagingContext, hostCpu_);
            return false;
        }
        if (!mapGuestPage(identityDir_, identityDir_, true, false, kSlatMemWriteBack, kPage)) return false;
    }
    if ((controls_.proc2 & kVmxProc2VirtualizeApic) != 0) {
        // Accesses to the page the APIC-access page backs exit with their
        // offset; the guest's APIC base decides where it sits.
        const u32 base = lapic_->apicBase & kVlapicBaseFrame;
        apicAccessGuest_ = base != 0 ? base : kApicDefaultBase;
        const u64 page = memVirtToPhys(apicAccessPage_);
        if (!mapGuestPage(apicAccessGuest_, page, true, false, kSlatMemUncached, kPage)) return false;
        setField(kVmcsApicAccessAddress, page);
    }
    tprThreshold_ = 0;
    if ((controls_.proc & kVmxProcTprShadow) != 0) {
        memset(virtualApicPage_, 0, kPage);
        setField(kVmcsVirtualApicAddress, memVirtToPhys(virtualApicPage_));
        setField(kVmcsTprThreshold, 0);
        tprToGuest();
    }
    invalidateEpt();
    vmxWriteHostState(vmx_.vmcs);
    return loadGuestState();
}

void VmVmx::invalidateEpt() {
    if (vmx_.vmcs != nullptr && eptPointer_ != 0)
        vmx_.vmcs->invept(kInveptAll, low32(eptPointer_), high32(eptPointer_));
}

bool VmVmx::startRun() {
    if (vmx_.vmcs == nullptr) {
        if (!cpuHasVmx() || vmx_.vmxonRegion == nullptr || vmcsRegion_ == nullptr) return false;
        vmxReadCapabilities(&vmx_.caps);
        u64 control = 0;
        if (!hwRdmsrSafe(kMsrFeatureControl, &control)) return false;
        if ((control & kFeatureControlLock) == 0) {
            control |= kFeatureControlLock | kFeatureControlVmxOutsideSmx;
            if (!hwWrmsrSafe(kMsrFeatureControl, control)) return false;
        }
        if ((control & kFeatureControlVmxOutsideSmx) == 0) {
            errSet(kErrVirtDisabledByFirmware, kLocFeatureControl, high32(control), low32(control));
            return false;
        }
        // VMX operation needs paging on.
        if ((hwReadCr0() & kCr0Pg) == 0 && !memLoadPdpt()) return false;
        savedCr0_ = hwReadCr0();
        savedCr4_ = hwReadCr4();
        crSaved_ = 1;
        hwWriteCr0(static_cast<u32>(savedCr0_ | kCr0Ne | low32(vmx_.caps.cr0Fixed0)));
        hwWriteCr4(static_cast<u32>(savedCr4_ | kCr4Vmxe | low32(vmx_.caps.cr4Fixed0)));
        if ((hwReadCr0() & ~low32(vmx_.caps.cr0Fixed1)) != 0 || (hwReadCr4() & ~low32(vmx_.caps.cr4Fixed1)) != 0) {
            stopRun();
            return false;
        }
        const u32 revision = low32(vmx_.caps.basic & kVmxBasicRevisionMask);
        memset(vmx_.vmxonRegion, 0, kPage);
        memcpy(vmx_.vmxonRegion, &revision, 4);
        memcpy(vmcsRegion_, &revision, 4);
        if (!vmxSelectVmcsAccess(vmx_.vmcs)) return false;
        vmx_.ownsVmcs = 1;
        const u64 vmxon = memVirtToPhys(vmx_.vmxonRegion);
        const u64 vmcs = memVirtToPhys(vmcsRegion_);
        if (!vmx_.vmcs->vmxOn(low32(vmxon), high32(vmxon))) {
            stopRun();
            return false;
        }
        vmx_.on = 1;
        if (!vmx_.vmcs->clear(low32(vmcs), high32(vmcs)) || !vmx_.vmcs->load(low32(vmcs), high32(vmcs))) {
            stopRun();
            return false;
        }
    }
    launched_ = 0;
    stopped_ = 0;
    setUpCacheControl();
    if (!setUpVmcs()) {
        stopRun();
        return false;
    }
    return true;
}

void VmVmx::stopRun() {
    if (vmx_.vmcs != nullptr && vmx_.on != 0) storeGuestState(0);
    if (vmx_.on != 0) {
        const u64 vmcs = memVirtToPhys(vmcsRegion_);
        vmx_.vmcs->clear(low32(vmcs), high32(vmcs));
        vmx_.vmcs->vmxOff();
        vmx_.on = 0;
    }
    if (crSaved_ != 0) {
        hwWriteCr4(savedCr4_);
        hwWriteCr0(savedCr0_);
        crSaved_ = 0;
    }
    if (vmx_.ownsVmcs != 0) delete vmx_.vmcs;
    if (vmx_.ownsVmcs != 0) vmx_.vmcs = nullptr;
    vmx_.ownsVmcs = 0;
}

void VmVmx::leaveHardware() {
    if (vmx_.on == 0 || vmx_.vmcs == nullptr) return;
    const u64 vmcs = memVirtToPhys(vmcsRegion_);
    vmx_.vmcs->clear(low32(vmcs), high32(vmcs));
    vmx_.vmcs->vmxOff();
    vmx_.on = 0;
    suspended_ = 1;
}

void VmVmx::reenterHardware() {
    if (suspended_ == 0) return;
    suspended_ = 0;
    relaunch_ = 1;
    // The switch back restored this context's host space; VMX operation
    // wants the fixed CR0 bits the run's start set.
    hwWriteCr0(hwReadCr0() | kCr0Ne | low32(vmx_.caps.cr0Fixed0));
    if (reenterVmx()) return;
    // VMX operation that was open before the switch is refused now: the
    // exit in progress cannot go on without its VMCS.
    errSet(kErrVmVmxUnhandledExit, kLocReenter, low32(cpu()->rip()));
    sysStopCpu();
}

// ---- the run loop -------------------------------------------------------------------------------

void VmVmx::pollInterrupts() {
    tprToGuest();
    if (source_ == nullptr) return;
    const u64 blocking = field(kVmcsGuestInterruptibility);
    bool injecting = (field(kVmcsEntryInterruption) & kVmxEventValid) != 0;
    if (!injecting && source_->takeNmi != nullptr && (blocking & (kBlockingNmi | kBlockingMovSs)) == 0 &&
        source_->takeNmi(source_->context)) {
        setField(kVmcsEntryInterruption, kVmxEventValid | kVmxEventNmi | kIntVectorNmi);
        injecting = true;
    } else if (source_->nmiWaiting != nullptr && nmiWindowUsable() && source_->nmiWaiting(source_->context)) {
        // Blocked for now: an exit as soon as the guest can take it.
        setField(kVmcsProcControls, field(kVmcsProcControls) | kVmxProcNmiWindow);
    }
    bool extInt = false;
    u8 highest = 0;
    if (source_->pending == nullptr || !source_->pending(source_->context, &extInt, &highest)) return;
    const bool open = (field(kVmcsGuestRflags) & kFlagIf) != 0 && (blocking & (kBlockingSti | kBlockingMovSs)) == 0;
    if (!injecting && open) {
        const u8 vector = source_->accept != nullptr ? source_->accept(source_->context) : 0;
        if (vector != 0) {
            setField(kVmcsEntryInterruption, kVmxEventValid | kVmxEventExternal | vector);
            if (field(kVmcsGuestActivity) == kActivityHlt) setField(kVmcsGuestActivity, kVmxActivityActive);
            ++counters_.injected;
        }
        return;
    }
    // The guest cannot take it now: an exit once it can.
    setField(kVmcsProcControls, field(kVmcsProcControls) | kVmxProcInterruptWindow);
}

u32 VmVmx::run(u64) {
    // Without unrestricted guest real mode is the runner's to run.
    if (unrestricted_ == 0 && (cpu()->cr0 & kCr0Pe) == 0) return kEmuEvModeCheck;
    // Before the VMCS takes the host's CR4: XSETBV needs CR4.OSXSAVE.
    vmXcr0Begin(&xcr0_);
    if (!startRun()) {
        vmXcr0End(&xcr0_);
        return kVmVmxStartFailed;
    }
    EmuCpu* c = cpu();
    u32 result = 0;
    while (result == 0) {
        pollInterrupts();
        const u32 flags = hwGetFlags();
        hwCli();
        armCacheControl();
        vmXcr0Enter(&xcr0_, c->xcr0);
        const u32 entry = launched_ != 0 && relaunch_ == 0 ? vmx_.vmcs->resume(&c->regs) : vmx_.vmcs->launch(&c->regs);
        relaunch_ = 0;
        vmXcr0Leave(&xcr0_);
        // The interrupt that left the guest is still pending at the host's
        // APIC: the host takes it in this window (notifications, event and
        // stop IPIs, timers), not only while the guest halts.
        hwSti();
        hwPause();
        hwSetFlags(flags);
        if (entry != 0) {
            errSet(kErrVmVmxUnhandledExit, kLocEntry, entry, low32(vmx_.vmcs->read(kVmcsInstructionError)),
                   low32(field(kVmcsGuestRip)));
            stopVm(false);
            result = launched_ != 0 ? kEventStop : kVmVmxStartFailed;
            break;
        }
        launched_ = 1;
        ++counters_.exits;
        if (!handleExit()) unhandled(low32(field(kVmcsExitReason)));
        result = vmRunEnd(vm_, c, stopped_ != 0);
    }
    endCacheControl();
    stopRun();
    vmXcr0End(&xcr0_);
    ++counters_.runs;
    if (stopped_ != 0 || (vm_ != nullptr && vm_->stopping != 0)) vmExitCountsReport(vm_, hostCpu_, exitCounts_);
    return result;
}

// ---- exits ----------------------------------------------------------------------------------------

void VmVmx::loadExitState() {
    EmuCpu* c = cpu();
    c->gpr(kGuestRsp) = field(kVmcsGuestRsp);
    c->rip() = field(kVmcsGuestRip);
    skipFailed_ = 0;
    syncControlState();
    tprFromGuest();
    setField(kVmcsEntryInterruption, 0);
    // An event whose delivery the exit cut short is delivered again.
    const u64 vectoring = field(kVmcsIdtVectoring);
    if ((vectoring & kVmxEventValid) != 0) {
        setField(kVmcsEntryInterruption, vectoring & ~static_cast<u64>(kVmxEventNmiUnblocking));
        if ((vectoring & kVmxEventErrorValid) != 0) setField(kVmcsEntryErrorCode, field(kVmcsIdtVectoringError));
        setField(kVmcsEntryInstructionLength, field(kVmcsExitInstructionLength));
    }
}

void VmVmx::finishExitState() {
    EmuCpu* c = cpu();
    setField(kVmcsGuestRsp, c->gpr(kGuestRsp));
    setField(kVmcsGuestRip, c->rip());
}

void VmVmx::injectException(u8 vector, bool errorCode) {
    setField(kVmcsEntryInterruption,
             kVmxEventValid | kVmxEventException | vector | (errorCode ? kVmxEventErrorValid : 0));
    if (errorCode) setField(kVmcsEntryErrorCode, 0);
}

void VmVmx::stopVm(bool alternative) {
    stopped_ = 1;
    vmStopOs(vm_, alternative);
}

void VmVmx::unhandled(u32 reason) {
    errSet(kErrVmVmxUnhandledExit, kLocVmVmx, reason, low32(field(kVmcsExitQualification)),
           low32(field(kVmcsGuestPhysical)), low32(cpu()->rip()));
    stopVm(false);
}

bool VmVmx::handleExit() {
    loadExitState();
    EmuCpu* c = cpu();
    const u32 reason = low32(field(kVmcsExitReason)) & kVmxExitReasonMask;
    vmExitCount(&exitCounts_, vmxExitReason(reason));
    bool done = false;
    switch (reason) {
    case kVmxExitExceptionNmi: done = exceptionExit(); break;
    case kVmxExitExternalInterrupt: done = intrExit(); break;
    case kVmxExitTripleFault:
        stopVm(true);
        done = true;
        break;
    case kVmxExitInit:
        stopVm(false);
        done = true;
        break;
    case kVmxExitInterruptWindow:
        setField(kVmcsProcControls, field(kVmcsProcControls) & ~static_cast<u64>(kVmxProcInterruptWindow));
        done = true;
        break;
    case kVmxExitNmiWindow:
        setField(kVmcsProcControls, field(kVmcsProcControls) & ~static_cast<u64>(kVmxProcNmiWindow));
        done = true;
        break;
    case kVmxExitCpuid: done = cpuidExit(); break;
    case kVmxExitHlt: done = haltExit((field(kVmcsGuestRflags) & kFlagIf) != 0); break;
    case kVmxExitMwait:
        done = haltExit((field(kVmcsGuestRflags) & kFlagIf) != 0 || (c->gpr(kGuestRcx) & 1) != 0);
        break;
    case kVmxExitInvd:
    case kVmxExitPause:
        skip();
        done = true;
        break;
    case kVmxExitWbinvd:
        if ((guestCr0() & kCr0Cd) == 0 && mode_ != nullptr && (mode_->cpuDevicePolicy & kCpuDevicePolicyWbinvd) != 0)
            hwWbinvd();
        skip();
        done = true;
        break;
    case kVmxExitRdtsc:
    case kVmxExitRdtscp: {
        const u64 tsc = hwRdtsc() + c->tscOffset;
        c->gpr(kGuestRax) = low32(tsc);
        c->gpr(kGuestRdx) = high32(tsc);
        if (reason == kVmxExitRdtscp) {
            u64 aux = 0;
            hwRdmsrSafe(0xC0000103, &aux);
            c->gpr(kGuestRcx) = low32(aux);
        }
        skip();
        done = true;
        break;
    }
    case kVmxExitCrAccess: done = crExit(); break;
    case kVmxExitIo: done = ioExit(); break;
    case kVmxExitRdmsr:
    case kVmxExitWrmsr: done = msrExit(reason == kVmxExitWrmsr); break;
    case kVmxExitEptViolation: done = eptViolation(); break;
    case kVmxExitXsetbv: done = xsetbvExit(); break;
    case kVmxExitTprBelowThreshold:
        // The guest lowered its TPR under a waiting interrupt: the exit took
        // the new TPR, and the next entry delivers it.
        done = true;
        break;
    case kVmxExitApicAccess: done = apicAccessExit(); break;
    case kVmxExitTaskSwitch: done = taskSwitchExit(); break;
    default:
        // The guest sees no VMX, no SMX and none of the instructions the
        // controls leave off: each is its #UD.
        if ((reason >= kVmxExitVmcall && reason <= kVmxExitVmxon) || reason == kVmxExitGetsec ||
            (reason >= kVmxExitRdrand && reason <= kVmxExitXrstors)) {
            injectException(kVectorUd, false);
            done = true;
        }
        break;  // invalid state, EPT misconfiguration, anything unknown
    }
    if (skipFailed_ != 0) done = false;
    finishExitState();
    return done;
}

bool VmVmx::exceptionExit() {
    const u64 info = field(kVmcsExitInterruption);
    const u32 type = low32(info) & kVmxEventTypeMask;
    const u8 vector = static_cast<u8>(info & kVmxEventVectorMask);
    if (type == kVmxEventNmi) {
        // The host's NMI: its own handler runs it.
#ifndef QV_HOSTED
        asm volatile("int $2");
#endif
        return true;
    }
    if (vector == kVmVmxVectorDb && singleStep_ != 0) {
        finishStep();
        return true;
    }
    // Only the helper machine has #UD in its bitmap: its forwarded call ends
    // on the UD2 at the top of its stack page, read with the full register
    // state. Any other #UD is the firmware's own.
    const bool helper = mode_ != nullptr && (mode_->guestKind & kGuestKindHelperMachine) != 0;
    if (vector == kVectorUd && type == kVmxEventException && helper) {
        storeGuestState(1);
        if (vmHelperReturnTrap(vm_)) {
            emuQueueEvent(cpu(), kEmuEvBiosLeave);
            return true;
        }
    }
    // Any other exception the bitmap catches goes back to the guest as it came.
    u32 event = kVmxEventValid | (low32(info) & (kVmxEventTypeMask | kVmxEventVectorMask | kVmxEventErrorValid));
    setField(kVmcsEntryInterruption, event);
    if ((info & kVmxEventErrorValid) != 0) setField(kVmcsEntryErrorCode, field(kVmcsExitInterruptionError));
    return true;
}

bool VmVmx::cpuidExit() {
    EmuCpu* c = cpu();
    c->cr4 = low32(guestCr4());
    vmCpuid(c, &xcr0_);
    skip();
    return true;
}

bool VmVmx::msrExit(bool write) {
    EmuCpu* c = cpu();
    const u32 msr = low32(c->gpr(kGuestRcx));
    if (write) {
        const u64 value = (static_cast<u64>(low32(c->gpr(kGuestRdx))) << 32) | low32(c->gpr(kGuestRax));
        if (!writeMsr(msr, value)) {
            injectException(kVectorGp, true);
            return true;
        }
    } else {
        u64 value = 0;
        if (!readMsr(msr, &value)) {
            injectException(kVectorGp, true);
            return true;
        }
        c->gpr(kGuestRax) = low32(value);
        c->gpr(kGuestRdx) = high32(value);
    }
    skip();
    return true;
}

bool VmVmx::crExit() {
    EmuCpu* c = cpu();
    VmExitCr exit;
    vmxExitDecodeCr(field(kVmcsExitQualification), &exit);
    const u32 cr = exit.cr;
    const u32 reg = exit.reg;
    u8 csL = 0, csD = 0;
    getCodeSize(&csL, &csD);
    const u64 mask = csL != 0 ? ~0ull : 0xFFFFFFFFull;
    const u64 source = c->regs.slot[reg] & mask;
    // Read first: a CR0 write may set the VMCS up again.
    const u32 length = low32(field(kVmcsExitInstructionLength));
    bool ok = true;
    switch (exit.access) {
    case VmCrAccess::MovTo:
        if (cr == 0) ok = writeCr0(source);
        else if (cr == 3) ok = writeCr3(source);
        else if (cr == 4) ok = writeCr4(source);
        else if (cr == 8) {
            ok = (source >> 4) == 0;
            if (ok) setLapicTpr(static_cast<u8>(source << 4));
        } else return false;
        break;
    case VmCrAccess::MovFrom:
        if (cr == 3) c->regs.slot[reg] = (unrestricted_ != 0 ? field(kVmcsGuestCr3) : c->cr3) & mask;
        else if (cr == 8) c->regs.slot[reg] = lapic_ != nullptr ? lapic_->tpr >> 4 : 0;
        else return false;
        break;
    case VmCrAccess::Clts:
        setField(kVmcsGuestCr0, field(kVmcsGuestCr0) & ~static_cast<u64>(kCr0Ts));
        setField(kVmcsCr0Shadow, field(kVmcsCr0Shadow) & ~static_cast<u64>(kCr0Ts));
        break;
    case VmCrAccess::Lmsw: {  // bits 0-3, PE not cleared once set
        const u64 cr0 = guestCr0();
        ok = writeCr0((cr0 & ~0xFull) | exit.lmsw | (cr0 & kCr0Pe));
        break;
    }
    }
    if (stopped_ != 0) return true;
    if (!ok) {
        injectException(kVectorGp, true);
        return true;
    }
    syncControlState();
    skipInstruction(length);
    return true;
}

bool VmVmx::ioExit() {
    ++counters_.ioExits;
    VmExitIo io;
    if (!vmxExitDecodeIo(field(kVmcsExitQualification), &io)) return false;
    EmuCpu* c = cpu();
    if (io.string == 0) {
        vmPortIo(vm_, c, io);
        skip();
        return true;
    }
    if (!vmStringIoSegment(&decoder_, &io)) return false;
    // The address size from the exit's instruction information.
    io.addressSize = vmxExitStringAddressSize(field(kVmcsExitInstructionInfo));
    const u64 base = field(kVmcsGuestEsBase + kVmcsSegmentStride * io.segment);
    const VmExitDone done = vmStringIo(vm_, c, this, io, base, (field(kVmcsGuestRflags) & kFlagDf) != 0);
    if (done == VmExitDone::Failed) return false;
    if (done == VmExitDone::Skip) skip();
    return true;
}

bool VmVmx::mapGuestPage(u64 guestPhysical, u64 host, bool write, bool execute, u8 memType, u64 size) {
    EptTable table(tablePool_, tablePoolSize_, size > kPage ? 1 : 0, eptPointer_);
    table.map(guestPhysical & ~(size - 1), host & ~(size - 1), size, 1, write ? 1 : 0, execute ? 1 : 0, memType);
    eptPointer_ = table.root();
    setField(kVmcsEptPointer, eptPointer_);
    // Without a table page left the entry stays as it was.
    return eptTranslate(eptPointer_, guestPhysical, hostCpu_) == host;
}

bool VmVmx::mapRefused(u64 page, u64 zero) {
    EptTable table(tablePool_, tablePoolSize_, 0, eptPointer_);
    const bool flush = eptMapRefused(&table, &refusals_, page, zero);
    eptPointer_ = table.root();
    setField(kVmcsEptPointer, eptPointer_);
    if (flush) invalidateEpt();
    // Without a table page left the entry stays as it was.
    return eptTranslate(eptPointer_, page, hostCpu_) == zero;
}

bool VmVmx::refusePage(u64 guestPhysical, bool write) {
    ++counters_.refusedPages;
    u64 zero = 0;
    u32 length = 0;
    if (!vmRefusal(vm_, &decoder_, guestPhysical, write, &zero, &length)) return false;
    if (!write) return mapRefused(guestPhysical & ~static_cast<u64>(kPage - 1), zero);
    if (length != 0) skipInstruction(length);
    return true;
}

bool VmVmx::eptViolation() {
    ++counters_.eptViolations;
    VmExitFault fault;
    vmxExitDecodeFault(field(kVmcsExitQualification), field(kVmcsGuestPhysical), &fault);
    return vmSecondLevelFault(this, vm_, cpu()->memory, state_, lapic_, &decoder_, singleStep_ != 0, fault);
}

bool VmVmx::armStep(u64 page, u32 scratch) {
    if (!mapGuestPage(page, memVirtToPhys(scratch), true, false, kSlatMemUncached, kPage)) return false;
    const u32 flags = low32(field(kVmcsGuestRflags));
    stepFlags_ = flags & (kFlagTf | kFlagIf);
    setField(kVmcsGuestRflags, (flags | kFlagTf) & ~kFlagIf);
    // TF with STI or MOV SS blocking wants the pending single step recorded.
    if ((field(kVmcsGuestInterruptibility) & (kBlockingSti | kBlockingMovSs)) != 0)
        setField(kVmcsGuestPendingDebug, field(kVmcsGuestPendingDebug) | kPendingDebugBs);
    stepPage_ = page;
    stepHost_ = memVirtToPhys(scratch);
    singleStep_ = 1;
    return true;
}

void VmVmx::finishStep() {
    vmmioCompletePending(state_, lapic_, &decoder_, true);
    // The page faults again at the next access; the stale translation goes.
    EptTable table(tablePool_, tablePoolSize_, 0, eptPointer_);
    if (apicStep_ != 0) {
        // The access is virtualized again.
        table.map(stepPage_, memVirtToPhys(apicAccessPage_), kPage, 1, 1, 0, kSlatMemUncached);
        setField(kVmcsProcControls2, controls_.proc2);
        apicStep_ = 0;
    } else {
        // With the translation go the tables only it needed: a guest
        // stepping through device pages all over its space would otherwise
        // keep them all.
        table.unmapPage(stepPage_, stepHost_);
    }
    invalidateEpt();
    setField(kVmcsGuestRflags, (field(kVmcsGuestRflags) & ~static_cast<u64>(kFlagTf | kFlagIf)) | stepFlags_);
    setField(kVmcsGuestPendingDebug, field(kVmcsGuestPendingDebug) & ~kDr6SingleStep);
    singleStep_ = 0;
}

bool VmVmx::haltExit(bool interruptsOn) {
    EmuCpu* c = cpu();
    if (!interruptsOn && !vmHaltUntilNmi(vm_, c, source_)) {
        vmHaltForever(vm_, c);
        stopped_ = 1;
        return true;
    }
    // Only a HLT or MWAIT exit is skipped; a halt the guest entered itself
    // has its RIP past the HLT already, and a jump to itself stays.
    const u32 reason = low32(field(kVmcsExitReason)) & kVmxExitReasonMask;
    if (reason == kVmxExitHlt || reason == kVmxExitMwait) skip();
    else if (field(kVmcsGuestActivity) == kActivityHlt) setField(kVmcsGuestActivity, kVmxActivityActive);
    if (!interruptsOn) return true;  // the NMI is injected after the halt
    vmHaltWait(vm_, c, source_);
    return true;
}

bool VmVmx::intrExit() {
    if (!vmIntrAtSameRip(vm_, cpu(), &lastIntrRip_, &intrRepeats_)) return true;
    // A halt with interrupts off, or a short jump to itself: the guest has given up.
    if ((field(kVmcsGuestRflags) & kFlagIf) != 0) return true;
    if (field(kVmcsGuestActivity) == kActivityHlt) return haltExit(false);
    u64 linear = field(kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegCs) + cpu()->rip();
    if (!isLongMode()) linear &= 0xFFFFFFFFull;
    return !vmJumpsToItself(this, linear) || haltExit(false);
}

bool VmVmx::apicAccessExit() {
    const u64 q = field(kVmcsExitQualification);
    const u32 type = (q >> kVmxApicQualTypeShift) & kVmxApicQualTypeMask;
    // Only data reads and writes reach a local APIC register; a fetch or an
    // access during event delivery is the guest's own fault.
    if (type > kVmxApicAccessWrite || state_ == nullptr || lapic_ == nullptr || singleStep_ != 0) return false;
    const bool write = type == kVmxApicAccessWrite;
    const u32 address = low32(apicAccessGuest_) + static_cast<u32>(q & kVmxApicQualOffsetMask);
    const u32 scratch = vmmioTranslate(state_, lapic_, &decoder_, address, write);
    if (scratch == address) return false;  // the bus has no local APIC there
    if (state_->pending.busy == 0) return true;
    // Not decoded: the instruction runs once on the scratch page, with the
    // access no longer virtualized.
    setField(kVmcsProcControls2, controls_.proc2 & ~kVmxProc2VirtualizeApic);
    apicStep_ = 1;
    return armStep(apicAccessGuest_, scratch & ~(kPage - 1));
}

void VmVmx::setLapicTpr(u8 tpr) {
    if (lapic_ == nullptr) return;
    if (lapic_->page == nullptr) {
        lapic_->tpr = tpr;
        return;
    }
    // As a guest write of the register: a lowered TPR lets a waiting interrupt in.
    *reinterpret_cast<u32*>(lapic_->page + kVlapicTpr) = tpr;
    vlapicWrite(lapic_, kVlapicTpr);
}

void VmVmx::tprFromGuest() {
    if ((controls_.proc & kVmxProcTprShadow) == 0 || virtualApicPage_ == nullptr || lapic_ == nullptr) return;
    const u8 tpr = virtualApicPage_[kVmVmxVirtualTpr];
    if (tpr != lapic_->tpr) setLapicTpr(tpr);
}

void VmVmx::tprToGuest() {
    if ((controls_.proc & kVmxProcTprShadow) == 0 || virtualApicPage_ == nullptr || lapic_ == nullptr) return;
    const u8 tpr = lapic_->tpr;
    memcpy(virtualApicPage_ + kVmVmxVirtualTpr, &tpr, 1);
    // An interrupt the TPR holds back: lowering the TPR below its class exits.
    const u8 highest = lapic_->highestIrr;
    const u32 priority = (highest >> 4) & 0xF;
    const bool held = highest != 0 && priority > ((lapic_->highestIsr >> 4) & 0xF) && priority <= ((tpr >> 4) & 0xF);
    const u32 threshold = held ? priority : 0;
    if (threshold == tprThreshold_) return;
    tprThreshold_ = threshold;
    setField(kVmcsTprThreshold, threshold);
}

bool VmVmx::xsetbvExit() {
    const u32 cpl = (low32(field(kVmcsGuestSsAccess)) >> kSegAttrDplShift) & 3;
    if (vmXsetbv(cpu(), cpl, &xcr0_) == VmExitDone::Gp) {
        injectException(kVectorGp, true);
        return true;
    }
    skip();
    return true;
}

// ---- task switch --------------------------------------------------------------------------------

bool VmVmx::taskSwitchExit() {
    // The processor refuses a task switch in long mode.
    if (isLongMode()) return false;
    storeGuestState(0);
    EmuCpu* c = cpu();
    const u64 vectoring = field(kVmcsIdtVectoring);
    VmExitTaskSwitch task;
    vmxExitDecodeTaskSwitch(field(kVmcsExitQualification), vectoring, field(kVmcsIdtVectoringError), &task);
    const u64 resume = vmxExitTaskSwitchResume(task, vectoring, c->rip(), field(kVmcsExitInstructionLength));
    TaskSwitchCpuMemory memory(c);
    const TaskSwitchResult result = taskSwitch32(c, &memory, task, resume);
    if (result == TaskSwitchResult::Refused) {
        vmxExitRaiseTaskSwitchFault(vmx_.vmcs, task);
        return true;
    }
    if (result != TaskSwitchResult::Done) return false;
    // The event a task gate delivered is spent by the switch.
    setField(kVmcsEntryInterruption, 0);
    if (!loadGuestState()) return false;
    // The new CR3 and descriptors: the guest's cached translations go.
    invalidateEpt();
    return true;
}

// ---- creation --------------------------------------------------------------------------------------

ExecEngine* vmVmxCreate(VmOs* vm, VmOsView* view, u8 cpu) {
    if (vm == nullptr || view == nullptr || view->cpuState == nullptr || vm->bus == nullptr || vm->os == nullptr) {
        errSet(kErrVmUnknownCpu, kLocVmVmx, cpu);
        return nullptr;
    }
    OsModeRecord* mode = vm->os->modeRecord;
    PagePool* pool = vm->bus->mmio.pool;
    if (mode == nullptr || mode->tablePoolSize == 0 || pool == nullptr) {
        errSet(kErrVmVmxMissingControls, kLocVmVmx, cpu);
        vmOsObsStop(vm);
        return nullptr;
    }
    const u32 window = memMapPhys(mode->tablePoolBase, mode->tablePoolSize, cpu);
    if (window == 0) {
        errSet(kErrVmNoMemory, kLocVmVmx, cpu);
        vmOsObsStop(vm);
        return nullptr;
    }
    u8* vmcs = static_cast<u8*>(poolTakeOrRefill(pool));
    u8* bitmap = static_cast<u8*>(poolTakeOrRefill(pool));
    u8* vmxon = static_cast<u8*>(malloc(2 * kPage));
    VmVmx* vmx = new VmVmx(vm, view, view->cpuState, cpu);
    if (vmcs == nullptr || bitmap == nullptr || vmxon == nullptr || vmx == nullptr) {
        if (vmcs != nullptr) pagePoolFree(pool, vmcs);
        if (bitmap != nullptr) pagePoolFree(pool, bitmap);
        free(vmxon);
        delete vmx;
        memUnmap(window, mode->tablePoolSize, cpu);
        errSet(kErrVmNoMemory, kLocVmVmx, cpu);
        vmOsObsStop(vm);
        return nullptr;
    }
    u8* region = reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(vmxon) + kPage - 1) &
                                       ~static_cast<uintptr_t>(kPage - 1));
    memset(vmcs, 0, kPage);
    memset(bitmap, 0, kPage);
    vmx->attach(region, vmcs, bitmap, window, mode->tablePoolSize);
    vmx->ownPages(pool, vmcs, bitmap, vmxon, window, mode->tablePoolSize);
    if ((mode->hardwareVirt & kHardwareVirtVirtualApic) != 0) {
        // Without the two pages the local APIC stays behind EPT violations.
        u8* apicAccess = static_cast<u8*>(poolTakeOrRefill(pool));
        u8* virtualApic = static_cast<u8*>(poolTakeOrRefill(pool));
        vmx->ownApicPages(apicAccess, virtualApic);
        if (apicAccess != nullptr && virtualApic != nullptr) {
            memset(apicAccess, 0, kPage);
            memset(virtualApic, 0, kPage);
            vmx->attachApicPages(apicAccess, virtualApic);
        }
    }
    return vmx;
}

void vmVmxDestroy(ExecEngine* engine) { delete static_cast<VmVmx*>(engine); }

void vmVirtualCpuDestroy(ExecEngine* engine) {
    if (cpuGetVendor() == kCpuVendorAmd) vmSvmDestroy(engine);
    else vmVmxDestroy(engine);
}
