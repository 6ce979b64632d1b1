// The Intel virtual CPU's MSR model: the values it keeps per CPU (EFER,
// PAT, the MTRRs, the TSC offset), the ones the VMCS holds, the fixed
// answers of a simple processor, and the few host MSRs passed on through
// the #GP-safe access. What the guest may not write is its #GP. Also the
// cache-control throttle on the host's performance counter.
#include "config/registry.h"
#include "cpu/apic.h"
#include "emu/emu_cpu.h"
#include "kernel/delay.h"
#include "cpu/cpu_ident.h"
#include "kernel/hw.h"
#include "kernel/control_regs.h"
#include "kernel/msr.h"
#include "vdev/vlapic.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "vm/vm_cpu_devices.h"
#include "vm/vm_os.h"
#include "vm/vm_vmx.h"

namespace {

constexpr u32 kMsrTsc = 0x10;
constexpr u32 kMsrPlatformId = 0x17;
constexpr u32 kMsrFeatureControlGuest = 0x3A;
constexpr u32 kMsrTscAdjust = 0x3B;
constexpr u32 kMsrMicrocode = 0x8B;
constexpr u32 kMsrPmc0 = 0xC1;
constexpr u32 kMsrPlatformInfo = 0xCE;
constexpr u32 kMsrMperf = 0xE7;
constexpr u32 kMsrAperf = 0xE8;
constexpr u32 kMsrSysenterCs = 0x174;
constexpr u32 kMsrSysenterEsp = 0x175;
constexpr u32 kMsrSysenterEip = 0x176;
constexpr u32 kMsrTemperatureTarget = 0x1A1;
constexpr u32 kMsrMtrrDefType = 0x2FF;
constexpr u32 kMsrXss = 0xDA0;
constexpr u32 kMsrFsBase = 0xC0000100;
constexpr u32 kMsrGsBase = 0xC0000101;
constexpr u32 kCpuidExtFeatures = 0x80000001;
constexpr u32 kExtEdxNx = 1u << 20;
constexpr u64 kEferSce = 1ull << 0;
constexpr u64 kEferGuestBits = kEferSce | kEferLme | kEferNxe;

u32 low32(u64 value) { return static_cast<u32>(value); }

u32 cpuidEdx(u32 leaf) {
    CpuidRegs r{};
    hwCpuid(leaf, 0, &r);
    return r.edx;
}

// The host MSRs the guest reads as they are: SYSCALL, kernel GS base, TSC aux.
bool hostPassed(u32 msr) { return (msr >= 0xC0000081 && msr <= 0xC0000084) || msr == 0xC0000102 || msr == 0xC0000103; }

// Index of a fixed-range MTRR in the copies; -1 for any other MSR.
int fixedMtrr(u32 msr) {
    if (msr == 0x250) return 0;
    if (msr == 0x258) return 1;
    if (msr == 0x259) return 2;
    if (msr >= 0x268 && msr <= 0x26F) return 3 + static_cast<int>(msr - 0x268);
    return -1;
}

// The local APIC's performance-counter entry and the vector the kernel gives it.
constexpr u32 kCacheVector = kApicLvtFirstVector + kApicLvtPerformanceIndex;
constexpr u32 kDefaultDelayUs = 10;

bool pmuWrite(void*, u32 msr, u64 value) { return hwWrmsrSafe(msr, value); }
void pmuLint(void*, bool unmask) { apicLvtSetMask(kApicLvtPerformanceIndex, unmask); }
const VmVmxPmu kHostPmu{nullptr, pmuWrite, pmuLint};

// The counter overflowed: the CPU stalls, and the vector's other handlers run.
HandlerResult cacheStall(InterruptFrame*, u32 vcpu) {
    delayUs(reinterpret_cast<VmVmx*>(static_cast<uintptr_t>(vcpu))->cacheDelay());
    return kHandlerNotHandled;
}

}  // namespace

void VmVmx::setUpCacheControl() {
    if (cacheHooked_ != 0 || mode_ == nullptr || mode_->memoryThrottle == 0) return;
    u32 event = 0, mask = 0;
    CpuidRegs leaf0{}, leaf1{}, leafA{};
    hwCpuid(0, 0, &leaf0);
    hwCpuid(1, 0, &leaf1);
    if (leaf0.eax >= 0xA) hwCpuid(0xA, 0, &leafA);
    // A model without an event of its own needs both keys, or nothing is counted.
    if (!vmVmxCachePmcEvent(leaf0, leaf1, leafA, &event, &mask) &&
        (regReadDword("/SYSTEM", "cache_control_PMC_event", &event) != sizeof(event) ||
         regReadDword("/SYSTEM", "cache_control_PMC_mask", &mask) != sizeof(mask)))
        return;
    u64 threshold = vmVmxCacheThreshold(mode_->memoryThrottle);
    regReadQword("/SYSTEM", "cache_control_threshold", &threshold);
    u32 delay = kDefaultDelayUs;
    regReadDword("/SYSTEM", "cache_control_delay", &delay);
    vmVmxCacheControlInit(&cache_, kHostPmu, mode_->memoryThrottle, event, mask, threshold, delay);
    if (cache_.enabled == 0) return;
    const u32 osNumber = vm_ != nullptr && vm_->os != nullptr ? vm_->os->osNumber : 0;
    cacheHandler_ = intHandlerRecord{cacheStall,
                                     static_cast<u32>(reinterpret_cast<uintptr_t>(this)),
                                     0,
                                     static_cast<s32>(osNumber),
                                     static_cast<s32>(hostCpu_),
                                     nullptr};
    if (intAddHandler(kCacheVector, &cacheHandler_) != 0) {
        cache_.enabled = 0;
        return;
    }
    cacheHooked_ = 1;
}

void VmVmx::armCacheControl() { vmVmxCacheControlArm(cache_, kHostPmu); }

void VmVmx::endCacheControl() {
    if (cache_.enabled != 0) pmuLint(nullptr, false);
}

bool VmVmx::readMsr(u32 msr, u64* value) {
    EmuCpu* c = cpu();
    if (c->msrAccess != nullptr && c->msrAccess(c->msrContext, c, msr, false, value)) return true;
    *value = 0;
    const int fixed = fixedMtrr(msr);
    if (fixed >= 0) {
        *value = mtrrFixed_[fixed];
        return true;
    }
    if (hostPassed(msr)) return hwRdmsrSafe(msr, value);
    if (vmCpuMsr(lapic_, state_ != nullptr ? state_->apicPage : 0, msr, false, value)) return true;
    switch (msr) {
    case kMsrTsc: *value = hwRdtsc() + c->tscOffset; break;
    case kMsrPlatformId:
    case kMsrMperf:
    case kMsrAperf:
    case kMsrXss: hwRdmsrSafe(msr, value); break;
    case kMsrFeatureControlGuest: *value = 1; break;  // locked, no VMX
    case kMsrTscAdjust: *value = c->tscOffset; break;
    case kMsrMicrocode: {
        // The revision appears after a write of 0 and a CPUID.
        if (!hwWrmsrSafe(kMsrMicrocode, 0)) break;
        CpuidRegs r{};
        hwCpuid(1, 0, &r);
        u64 signature = 0;
        if (hwRdmsrSafe(kMsrMicrocode, &signature)) *value = signature & 0xFFFFFFFF00000000ull;
        break;
    }
    case kMsrPmc0: break;
    case kMsrPlatformInfo: {
        u64 host = 0;
        hwRdmsrSafe(kMsrPlatformInfo, &host);
        const u64 ratio = (host >> 8) & 0xFF;
        *value = (ratio << 8) | (((ratio << 8) | (ratio << 16)) << 32);
        break;
    }
    case kMsrSysenterCs: *value = field(kVmcsGuestSysenterCs); break;
    case kMsrSysenterEsp: *value = field(kVmcsGuestSysenterEsp); break;
    case kMsrSysenterEip: *value = field(kVmcsGuestSysenterEip); break;
    case kMsrMiscEnable: {
        u64 host = 0;
        hwRdmsrSafe(kMsrMiscEnable, &host);
        *value = host & 1;
        break;
    }
    case kMsrTemperatureTarget: return hwRdmsrSafe(msr, value);
    case kMsrPat: *value = field(kVmcsGuestPat); break;
    case kMsrMtrrDefType: *value = mtrrDefType_; break;
    case kMsrEfer: *value = guestEfer_; break;
    case kMsrFsBase: *value = field(kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegFs); break;
    case kMsrGsBase: *value = field(kVmcsGuestEsBase + kVmcsSegmentStride * kGuestSegGs); break;
    default: break;  // the VMX capabilities and everything else read 0
    }
    return true;
}

bool VmVmx::writeMsr(u32 msr, u64 value) {
    EmuCpu* c = cpu();
    u64 taken = value;
    if (c->msrAccess != nullptr && c->msrAccess(c->msrContext, c, msr, true, &taken)) return true;
    const int fixed = fixedMtrr(msr);
    if (fixed >= 0) {
        mtrrFixed_[fixed] = value;
        return true;
    }
    if (hostPassed(msr)) return hwWrmsrSafe(msr, value);
    switch (msr) {
    case kMsrTsc:
        c->tscOffset = value - hwRdtsc();
        setField(kVmcsTscOffset, c->tscOffset);
        return true;
    case kMsrTscAdjust:
        c->tscOffset = value;
        setField(kVmcsTscOffset, c->tscOffset);
        return true;
    case kMsrApicBase: return vmCpuMsr(lapic_, 0, msr, true, &value);
    // Whatever the guest writes, the update trigger sees 0.
    case kMsrMicrocode: return hwWrmsrSafe(kMsrMicrocode, 0);
    case kMsrTemperatureTarget: return hwWrmsrSafe(msr, value);
    case kMsrMperf:
    case kMsrAperf: hwWrmsrSafe(msr, 0); return true;
    case kMsrSysenterCs: setField(kVmcsGuestSysenterCs, low32(value)); return true;
    case kMsrSysenterEsp: setField(kVmcsGuestSysenterEsp, value); return true;
    case kMsrSysenterEip: setField(kVmcsGuestSysenterEip, value); return true;
    case kMsrPat:
        // Each byte a memory type the PAT knows (0, 1, 4, 5, 6, 7).
        for (u32 i = 0; i < 8; ++i) {
            const u64 type = (value >> (8 * i)) & 0xFF;
            if (type == 2 || type == 3 || type > 7) return false;
        }
        setField(kVmcsGuestPat, value);
        c->pat = value;
        return true;
    case kMsrMtrrDefType: mtrrDefType_ = (mtrrDefType_ & ~0xFFFFFFFFull) | low32(value); return true;
    case kMsrXss: return hwWrmsrSafe(msr, value);
    case kMsrFsBase:
    case kMsrGsBase: {
        const u32 segment = msr == kMsrFsBase ? kGuestSegFs : kGuestSegGs;
        setField(kVmcsGuestEsBase + kVmcsSegmentStride * segment, value);
        (segment == kGuestSegFs ? c->fs : c->gs).base = value;
        return true;
    }
    case kMsrEfer: {
        // LMA and the reserved bits are not the guest's to set; LME cannot
        // change while paging is on.
        if ((value & ~(kEferGuestBits | kEferLma)) != 0) return false;
        if ((value & kEferNxe) != 0 && (cpuidEdx(kCpuidExtFeatures) & kExtEdxNx) == 0) return false;
        if ((guestCr0() & kCr0Pg) != 0 && ((value ^ guestEfer_) & kEferLme) != 0) return false;
        // Without EFER switched at entry the guest runs with the host's.
        if ((controls_.entry & kVmxEntryLoadEfer) == 0 && (value & kEferGuestBits) != 0) return false;
        guestEfer_ = (value & kEferGuestBits) | (guestEfer_ & kEferLma);
        setField(kVmcsGuestEfer, eferField((guestCr0() & kCr0Pg) != 0));
        return true;
    }
    default: return true;  // everything else (the host's counters and configuration included) is ignored
    }
}
