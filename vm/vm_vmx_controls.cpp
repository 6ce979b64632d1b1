// The Intel virtual CPU's control words, its MSR bitmap and the
// cache-control throttle: pure computations over capability values and
// the PMU operations handed in, so that each is checked without the CPU.
#include "kernel/klib/klib.h"
#include "vm/vm_vmx.h"

namespace {

u32 low32(u64 value) { return static_cast<u32>(value); }
u32 high32(u64 value) { return static_cast<u32>(value >> 32); }
bool allowed(u64 caps, u32 bit) { return (high32(caps) & bit) != 0; }
// Set when the processor allows it.
u32 wanted(u64 caps, u32 bits) { return high32(caps) & bits; }

constexpr u32 kMsrPerfGlobalCtrl = 0x38F;
constexpr u32 kMsrPerfEvtSel0 = 0x186;
constexpr u32 kMsrPmc0 = 0xC1;
// Count in user and kernel mode, interrupt on overflow, enabled.
constexpr u32 kEvtSelFlags = 0x530000;

}  // namespace

u32 vmVmxComputeControls(const VmxCapabilities& caps, const VmVmxControlOptions& options, VmVmxControls* out) {
    *out = VmVmxControls{};
    const u32 exitPat = kVmxExitSavePat | kVmxExitLoadPat;
    if (!allowed(caps.entry, kVmxEntryLoadPat) || (high32(caps.exit) & exitPat) != exitPat)
        return kErrVmVmxMissingControls;
    if (!allowed(caps.proc, kVmxProcSecondary) || !allowed(caps.proc2, kVmxProc2Ept)) return kErrVmVmxMissingControls;
    const bool unrestricted = options.unrestricted != 0;
    if (unrestricted && !allowed(caps.proc2, kVmxProc2UnrestrictedGuest)) return kErrVmVmxMissingControls;

    // Virtual NMIs only exist together with NMI exiting.
    out->pin = low32(caps.pin) | wanted(caps.pin, kVmxPinExternalInterrupt | kVmxPinNmiExiting);
    if ((out->pin & kVmxPinNmiExiting) != 0) out->pin |= wanted(caps.pin, kVmxPinVirtualNmis);

    u32 proc = low32(caps.proc) | kVmxProcSecondary;
    proc |= wanted(caps.proc, kVmxProcTscOffsetting | kVmxProcMsrBitmaps);
    if (options.haltExiting != 0) proc |= wanted(caps.proc, kVmxProcHlt);
    if (options.mwaitExiting != 0) proc |= wanted(caps.proc, kVmxProcMwait);
    // The TPR shadow only beside APIC-access virtualization; with it CR8
    // reads and writes the virtual-APIC page without an exit. Without it a
    // MOV to CR8 would reach the host's APIC.
    const bool virtualApic = options.virtualApic != 0 && allowed(caps.proc2, kVmxProc2VirtualizeApic);
    if (virtualApic && options.tprShadow != 0 && allowed(caps.proc, kVmxProcTprShadow)) proc |= kVmxProcTprShadow;
    else proc |= wanted(caps.proc, kVmxProcCr8Load | kVmxProcCr8Store);
    // Ports go through the bitmaps, or every port exits; never to the hardware.
    if (allowed(caps.proc, kVmxProcIoBitmaps)) proc |= kVmxProcIoBitmaps;
    else if (allowed(caps.proc, kVmxProcUnconditionalIo)) proc |= kVmxProcUnconditionalIo;
    else return kErrVmVmxMissingControls;
    // Without unrestricted guest the processor's CR3 holds the identity
    // directory while the guest's paging is off: the guest's own CR3 lives
    // in the CPU state, and its loads and stores exit.
    if (!unrestricted) proc |= wanted(caps.proc, kVmxProcCr3Load | kVmxProcCr3Store);
    out->proc = proc;

    u32 proc2 = low32(caps.proc2) | kVmxProc2Ept | (unrestricted ? kVmxProc2UnrestrictedGuest : 0u);
    proc2 |= wanted(caps.proc2, kVmxProc2Rdtscp | kVmxProc2Invpcid | kVmxProc2Xsaves);
    if (options.wbinvdAllowed == 0) proc2 |= wanted(caps.proc2, kVmxProc2Wbinvd);
    if (virtualApic) proc2 |= kVmxProc2VirtualizeApic;
    if (options.useVpid != 0 && allowed(caps.proc2, kVmxProc2Vpid)) {
        proc2 |= kVmxProc2Vpid;
        out->vpid = static_cast<u16>(options.osNumber * 256u + options.cpu + 1u);
    }
    out->proc2 = proc2;

    // EFER switched where the processor can: the guest's own LME, NXE and SCE.
    out->entry = low32(caps.entry) | kVmxEntryLoadPat | wanted(caps.entry, kVmxEntryLoadDebug | kVmxEntryLoadEfer);
    // No acknowledge on exit: the interrupt that ended the guest's stretch
    // reaches the host's own handler once the host's flags are back.
    out->exit = low32(caps.exit) | exitPat | wanted(caps.exit, kVmxExitSaveDebug | kVmxExitSaveEfer | kVmxExitLoadEfer);
    if (options.hostLongMode != 0) out->exit |= wanted(caps.exit, kVmxExitHostLong);
    out->exceptionBitmap = (1u << kVmVmxVectorDb) | (options.helperMachine != 0 ? 1u << kVectorUd : 0u);
    return 0;
}

// ---- the MSR bitmap ------------------------------------------------------------------------------

namespace {

struct PassedMsr {
    u32 msr;
    u8 read;
    u8 write;
};
// The per-thread MSRs, the thermal and performance status and the SYSCALL
// and kernel GS base MSRs the guest owns while it runs.
constexpr PassedMsr kPassed[] = {{0x17, 1, 0},       {0x34, 1, 0},       {0x48, 1, 1},       {0x49, 1, 1},
                                 {0xE7, 1, 1},       {0xE8, 1, 1},       {0x10B, 0, 1},      {0x19C, 1, 0},
                                 {0x1A2, 1, 0},      {0x1B1, 1, 0},      {0x1B2, 1, 0},      {0xC0000081, 1, 1},
                                 {0xC0000082, 1, 1}, {0xC0000083, 1, 1}, {0xC0000084, 1, 1}, {0xC0000102, 1, 1},
                                 {0xC0000103, 1, 1}};

// Byte offset of the MSR's read bit; -1 outside the two ranges.
int bitmapByte(u32 msr) {
    if (msr <= 0x1FFF) return static_cast<int>(msr / 8);
    if (msr >= 0xC0000000u && msr <= 0xC0001FFFu) return 1024 + static_cast<int>((msr - 0xC0000000u) / 8);
    return -1;
}

void pass(u8* bitmap, u32 msr, bool read, bool write) {
    const int at = bitmapByte(msr);
    if (at < 0) return;
    const u8 bit = static_cast<u8>(1u << (msr % 8));
    if (read) bitmap[at] = static_cast<u8>(bitmap[at] & ~bit);
    if (write) bitmap[at + 2048] = static_cast<u8>(bitmap[at + 2048] & ~bit);
}

}  // namespace

void vmVmxBuildMsrBitmap(u8* bitmap, bool trapPat) {
    memset(bitmap, 0xFF, kVmxMsrBitmapSize);
    for (const PassedMsr& m : kPassed) pass(bitmap, m.msr, m.read != 0, m.write != 0);
    if (!trapPat) pass(bitmap, 0x277, true, true);
}

bool vmVmxMsrExits(const u8* bitmap, u32 msr, bool write) {
    const int at = bitmapByte(msr);
    if (at < 0) return true;
    return (bitmap[at + (write ? 2048 : 0)] & (1u << (msr % 8))) != 0;
}

// ---- cache control ------------------------------------------------------------------------------

bool vmVmxCachePmcEvent(const CpuidRegs& leaf0, const CpuidRegs& leaf1, const CpuidRegs& leafA, u32* event, u32* mask) {
    constexpr u32 kGenu = 0x756E6547, kIneI = 0x49656E69, kNtel = 0x6C65746E;  // "GenuineIntel"
    constexpr u32 kLlcMissesBit = 1u << 4;  // leaf 0xA EBX: set when the event is NOT available
    if (leaf0.ebx != kGenu || leaf0.edx != kIneI || leaf0.ecx != kNtel || leaf0.eax < 0xA) return false;
    if (((leaf1.eax >> 8) & 0xF) != 6) return false;
    const u32 version = leafA.eax & 0xFF;
    const u32 vectorLength = (leafA.eax >> 24) & 0xFF;
    if (version == 0 || vectorLength <= 4 || (leafA.ebx & kLlcMissesBit) != 0) return false;
    *event = kVmVmxLlcMissEvent;
    *mask = kVmVmxLlcMissMask;
    return true;
}

u64 vmVmxCacheThreshold(u32 throttle) {
    const u32 b = static_cast<u8>(49 - throttle);
    const u64 x = 1ull << (b / 2);
    const u64 y = (1ull << b) / x;
    return ((x + y) >> 1) - 1;
}

void vmVmxCacheControlInit(VmVmxCacheControl* control, const VmVmxPmu& pmu, u32 throttle, u32 event, u32 mask,
                           u64 threshold, u32 delayUs) {
    *control = VmVmxCacheControl{};
    if (throttle == 0 || throttle > 48 || pmu.write == nullptr) return;
    pmu.write(pmu.context, kMsrPerfGlobalCtrl, 0);
    if (!pmu.write(pmu.context, kMsrPerfEvtSel0, event | (mask << 8) | kEvtSelFlags)) return;
    control->enabled = 1;
    control->delayUs = delayUs;
    control->preload = 0xFFFFFFFFull - threshold;
}

void vmVmxCacheControlArm(const VmVmxCacheControl& control, const VmVmxPmu& pmu) {
    if (control.enabled == 0 || pmu.write == nullptr) return;
    pmu.write(pmu.context, kMsrPerfGlobalCtrl, 0);
    pmu.write(pmu.context, kMsrPmc0, control.preload);
    if (pmu.unmaskCounterLint != nullptr) pmu.unmaskCounterLint(pmu.context, true);
    pmu.write(pmu.context, kMsrPerfGlobalCtrl, 1);
}
