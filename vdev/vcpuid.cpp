/*
 * Answers a guest's CPUID instruction from a filtered view of the host processor. A model is
 * prepared once: vcpuidHostFromCpu() snapshots the host's leaves, vcpuidSettingsFromMode() turns
 * the OS's mode record into switches, and vcpuidCreate() picks the AMD or Intel variant, whose
 * init masks the leaves. At run time execute() takes leaf and subleaf from the guest registers,
 * and answer() combines the prepared leaves with what changes with the guest: APIC ID and enable,
 * OSXSAVE and SYSCALL. Leaves that depend on the subleaf or the live processor state are executed
 * afresh.
 */
#include "vdev/vcpuid.h"

#include "kernel/hw.h"
#include "os/os_mode.h"

namespace {

// Leaf-1 and leaf-7 masks: what a guest may see of the host.
constexpr u32 kAmd1EaxMask = 0x0F0F0FFF;
constexpr u32 kAmd1EbxMask = 0x00FFFF00;
constexpr u32 kAmd1EcxMask = 0x36D8320B;
constexpr u32 kAmd1EdxMask = 0x1789F98F;
// The AND mask for EDX leaves these four bits out, so they come from here alone and are shown
// whatever the host's record says.
constexpr u32 kAmd1EdxForced = 0x270;  // TSC, MSR, PAE, APIC
constexpr u32 kAmd7EbxMask = 0x21;
constexpr u32 kAmdExt1EcxMask = 0x0061ADE3;
// The low 18 bits repeat leaf 1, except two: bit 11 means SYSENTER there but SYSCALL here, and bit
// 9 follows the guest's APIC. answer() sets both at each execution.
constexpr u32 kAmdExt1EdxFromLeaf1 = 0x0003FFFF & ~(kVcpuidExt1EdxApic | kVcpuidExt1EdxSyscall);
constexpr u32 kAmdExt1EdxFromHost = (1u << 20) | (1u << 22) | (1u << 26) | (1u << 27) | (1u << 29) | (1u << 30) |
                                    (1u << 31);
constexpr u32 kAmdExt1EdxMmxFxsr = (1u << 23) | (1u << 24);
constexpr u32 kAmdExt7EdxMask = 0x500;
constexpr u32 kAmdExt8EaxMask = 0x00FFFFFF;
constexpr u32 kAmdExt8EbxMask = 0x05001001;
constexpr u32 kAmdExt8EcxMask = 0x0003F0FF;
constexpr u32 kAmdExt1EMaskEbx = 0xFFFF;
constexpr u32 kAmdExt1EMaskEcx = 0x7FF;

constexpr u32 kIntel1EbxMask = 0x00FFFF00;
constexpr u32 kIntel1EcxMask = 0x76DA3203;
constexpr u32 kIntel1EdxMask = 0x3789F9CF;
// PAE is not forced, unlike on AMD: bit 6 passes through the mask from the host, and the NX bit
// and CR4.PAE are made to follow it.
constexpr u32 kIntel1EdxForced = 0x230;  // TSC, MSR, APIC
constexpr u32 kIntel4EaxMask = 0xFFFFC3FF;
constexpr u32 kIntel4EdxMask = 7;
constexpr u32 kIntel6EaxMask = (1u << 0) | (1u << 2) | (1u << 6);  // DTS, ARAT, PTM
constexpr u32 kIntel7EbxMask = 0x0B3B;
constexpr u32 kIntel7EdxMask = 0x9C000000;
constexpr u32 kIntelBEaxMask = 0x1F;
constexpr u32 kIntelBEbxMask = 0xFFFF;
constexpr u32 kIntelBEcxMask = 0xFFFF;
constexpr u32 kIntelDSub0EaxMask = 0x1F;
constexpr u32 kIntelDSub1EaxMask = 0xF;
constexpr u32 kIntel16EaxMask = 0xFFFF;
constexpr u32 kIntelExt1EcxMask = 0x21;
constexpr u32 kIntelExt1EdxFromHost = (1u << 26) | (1u << 27);
constexpr u32 kIntelExt6EcxMask = 0xFFFF0FFF;
constexpr u32 kIntelExt7EdxMask = 0x100;
constexpr u32 kIntelExt8EaxMask = 0xFFFF;
constexpr u32 kIntelFamily = 6;
constexpr u32 kIntelOtherFamilyModel = 0xE;

// The fixed identity: an older server processor every guest of the OS sees.
constexpr u32 kFixedSignature = 0x000206F2;
constexpr u32 kFixed1EbxMask = 0x00400800;
constexpr u32 kFixed1EcxMask = 0x02BEE3FF;
constexpr u32 kFixed1EdxMask = 0xBFEBFBFF;
constexpr CpuLeaf kFixedBrand[3] = {
    // {EBX, EDX, ECX, EAX}
    {0x49202020, 0x20295228, 0x6C65746E, 0x20202020},
    {0x20295228, 0x202D3745, 0x20555043, 0x6E6F6558},
    {0x20402020, 0x007A4847, 0x30302E32, 0x30353834},
};

// "Genu" "ineI" "ntel" in EBX, EDX, ECX.
constexpr u32 kGenuineIntelEbx = 0x756E6547;
constexpr u32 kGenuineIntelEdx = 0x49656E69;
constexpr u32 kGenuineIntelEcx = 0x6C65746E;

// The generic brands, leaf 0x80000002 in EAX, EBX, ECX, EDX order.
constexpr CpuLeaf kAmdBrand = {0x20363878, 0, 0x00555043, 0x20444D41};             // "AMD x86 CPU"
// The values stand in CpuLeaf's order, EBX, EDX, ECX, EAX, while the text runs EAX, EBX, ECX, EDX:
// "Inte", "l x8", "6 CP", "U".
constexpr CpuLeaf kIntelBrand = {0x3878206C, 0x00000055, 0x50432036, 0x65746E49};  // "Intel x86 CPU"
constexpr CpuLeaf kViaBrand = {0x20363878, 0, 0x00555043, 0x20414956};             // "VIA x86 CPU"

// Comes to 0xFFFFFF0E. The bits left out, 0 and 4 to 7, are added by vcpuidIntelInit() when leaf 1
// shows their feature.
constexpr u32 kCr4AlwaysAllowed = 0xFFFFFF00u | (1u << 1) | (1u << 2) | (1u << 3);
constexpr u32 kCr4Vme = 1u << 0;
constexpr u32 kCr4Pge = 1u << 7;

// One set of hooks for all models; without a guestApic hook execute() assumes APIC ID 0 and an
// enabled APIC.
VcpuidHooks gHooks = {};

u32 minU32(u32 a, u32 b) { return a < b ? a : b; }

void fromLeaf(const CpuLeaf& leaf, VcpuidRegs* out) {
    out->eax = leaf.eax;
    out->ebx = leaf.ebx;
    out->ecx = leaf.ecx;
    out->edx = leaf.edx;
}

void zero(VcpuidRegs* out) { *out = VcpuidRegs{}; }

void hostExecute(u32 leaf, u32 subleaf, VcpuidRegs* out) {
    CpuidRegs regs{};
    hwCpuid(leaf, subleaf, &regs);
    out->eax = regs.eax;
    out->ebx = regs.ebx;
    out->ecx = regs.ecx;
    out->edx = regs.edx;
}

// An index beyond the record yields a zero leaf, so callers need no bounds check. The fallback is
// static because a reference to it is returned.
const CpuLeaf& basicLeaf(const VcpuidHost& host, u32 leaf) {
    static const CpuLeaf kNone = {};
    return leaf < kCpuStandardLeafCount ? host.basic[leaf] : kNone;
}

const CpuLeaf& extLeaf(const VcpuidHost& host, u32 index) {
    static const CpuLeaf kNone = {};
    return index < kCpuExtendedLeafCount ? host.ext[index] : kNone;
}

// The bits that follow the guest at each execution.
void applyLeaf1Guest(VcpuidRegs* out, const VcpuidApicState& apic, u32 cr4, bool osxsaveShown) {
    // The initial APIC ID sits in the top byte of EBX: ID 5 gives 0x05 there. The host's own ID
    // must not show through.
    out->ebx = (out->ebx & ~(0xFFu << kVcpuid1EbxApicIdShift)) |
               (static_cast<u32>(apic.apicId) << kVcpuid1EbxApicIdShift);
    out->edx = apic.enabled ? out->edx | kVcpuid1EdxApic : out->edx & ~kVcpuid1EdxApic;
    // Cleared first because the bit mirrors CR4.OSXSAVE, and the guest must see its own CR4
    // reflected, not the host's.
    out->ecx &= ~kVcpuid1EcxOsxsave;
    if (osxsaveShown && (cr4 & kCr4Osxsave) != 0) out->ecx |= kVcpuid1EcxOsxsave;
}

u32 setBit(u32 value, u32 bit, bool on) { return on ? value | bit : value & ~bit; }

// SYSCALL is shown only to a CPU in IA-32e mode, which is mode 3 under VT-x
// and mode 4 under AMD-V: an Intel guest runs under VT-x, so its 64-bit
// code would never see the bit if only mode 4 counted.
bool inLongMode(u32 mode) { return mode == kEmuModeLongVmx || mode == kEmuModeLongSvm; }

}  // namespace

void vcpuidSetHooks(const VcpuidHooks* hooks) { gHooks = hooks != nullptr ? *hooks : VcpuidHooks{}; }

// The leaves are copied by value, so a model built from this snapshot does not depend on the
// processor records afterwards.
void vcpuidHostFromCpu(VcpuidHost* host) {
    *host = VcpuidHost{};
    host->vendor = cpuGetVendor();
    host->family = cpuGetFamily();
    host->model = cpuGetModel();
    host->stepping = cpuGetStepping();
    host->longMode = cpuHasLongMode();
    host->xd = cpuHasXd();
    const CpuLeaf* basic = cpuGetInfoRecord();
    const CpuLeaf* ext = cpuGetFeatureRecord();
    for (u32 i = 0; i < kCpuStandardLeafCount; ++i) host->basic[i] = basic[i];
    for (u32 i = 0; i < kCpuExtendedLeafCount; ++i) host->ext[i] = ext[i];
}

void vcpuidSettingsFromMode(const OsModeRecord* mode, VcpuidSettings* settings) {
    *settings = VcpuidSettings{};
    // Without a mode record the default settings stand.
    if (mode == nullptr) return;
    settings->passThrough = (mode->cpuDevicePolicy & kCpuDevicePolicyCpuidMode) != 0;
    settings->realCpuName = (mode->cpuDevicePolicy & kCpuDevicePolicyRealCpuName) != 0;
    // An exact match of the whole field, not a bit test like its neighbours.
    settings->fixedIdentity = mode->cpuidMask == kVcpuidFixedIdentityMask;
    settings->nestedVt = (mode->guestExtras & kGuestExtrasNestedVt) != 0;
    settings->usePae = (mode->guestKind & kGuestKindPae) != 0;
    settings->virtualMmu = (mode->hardwareVirt & kHardwareVirtVirtualMmu) != 0;
}

void VcpuidModel::execute(EmuCpu* cpu) {
    VcpuidApicState apic = {0, true};
    if (gHooks.guestApic != nullptr) gHooks.guestApic(cpu, &apic);
    // CPUID takes only EAX and ECX as input, so the upper register halves are dropped. The 32-bit
    // results are zero-extended on the way back. The instruction pointer is not advanced here.
    const u32 leaf = static_cast<u32>(cpu->gpr(kGuestRax));
    const u32 subleaf = static_cast<u32>(cpu->gpr(kGuestRcx));
    VcpuidRegs out{};
    answer(leaf, subleaf, apic, cpu->cr4, emuGetCpuMode(cpu), &out);
    cpu->gpr(kGuestRax) = out.eax;
    cpu->gpr(kGuestRbx) = out.ebx;
    cpu->gpr(kGuestRcx) = out.ecx;
    cpu->gpr(kGuestRdx) = out.edx;
}

// ---- AMD -------------------------------------------------------------------------------

void vcpuidAmdInit(VcpuidAmd* model, const VcpuidHost& host, const VcpuidSettings& settings) {
    model->host = host;
    model->passThrough = settings.passThrough ? 1 : 0;
    model->hostBrand = settings.realCpuName ? 1 : 0;
    // The limit reported is the lower of the host's and the model's, so a guest is never pointed
    // at a basic leaf the host lacks.
    model->maxBasic = minU32(host.basic[0].eax, kVcpuidAmdMaxBasic);
    // Every AMD processor has extended leaves; a record without them still
    // keeps the basic leaves reachable.
    const u32 hostExt = host.ext[0].eax < kVcpuidExtBase ? kVcpuidExtBase : host.ext[0].eax;
    model->maxExt = minU32(hostExt, kVcpuidAmdMaxExt);

    const CpuLeaf& h1 = host.basic[1];
    // Must come before the extended leaf 1, which takes its signature and most of its EDX from
    // this masked result.
    model->leaf1 = {h1.ebx & kAmd1EbxMask, (h1.edx & kAmd1EdxMask) | kAmd1EdxForced, h1.ecx & kAmd1EcxMask,
                    h1.eax & kAmd1EaxMask};
    model->leaf7 = {basicLeaf(host, 7).ebx & kAmd7EbxMask, 0, 0, 0};

    const CpuLeaf& e1 = host.ext[1];
    u32 edx = model->leaf1.edx & kAmdExt1EdxFromLeaf1;
    edx |= e1.edx & kAmdExt1EdxFromHost;
    // Taken from the filtered leaf 1 rather than the host's extended leaf, so that both leaves
    // agree on MMX and FXSR.
    edx |= model->leaf1.edx & kAmdExt1EdxMmxFxsr;
    // FFXSR only speeds up FXSAVE and FXRSTOR, so it is shown only together with FXSR.
    if ((model->leaf1.edx & kVcpuid1EdxFxsr) != 0) edx |= e1.edx & kVcpuidExt1EdxFfxsr;
    model->ext1 = {0, edx, e1.ecx & kAmdExt1EcxMask, model->leaf1.eax};

    const CpuLeaf& e8 = host.ext[8];
    model->ext8 = {e8.ebx & kAmdExt8EbxMask, 0, e8.ecx & kAmdExt8EcxMask, e8.eax & kAmdExt8EaxMask};
}

void VcpuidAmd::answer(u32 leaf, u32 subleaf, const VcpuidApicState& apic, u32 cr4, u32 mode, VcpuidRegs* out) const {
    zero(out);
    // Pass-through comes before the limits and the guest-dependent bits, so neither applies to it.
    if (passThrough != 0) {
        hostExecute(leaf, subleaf, out);
        return;
    }
    // Out-of-range leaves answer zero on AMD. Leaf 0x40000000 passes this test, is too low for the
    // extended branch and ends as zero at the maxBasic check.
    if (leaf > maxExt) return;
    if (leaf >= kVcpuidExtBase) {
        const u32 index = leaf - kVcpuidExtBase;
        const CpuLeaf& h = extLeaf(host, index);
        switch (index) {
        case 0:
            fromLeaf(h, out);
            out->eax = maxExt;
            return;
        case 1:
            fromLeaf(ext1, out);
            out->edx = setBit(out->edx, kVcpuidExt1EdxApic, apic.enabled);
            out->edx = setBit(out->edx, kVcpuidExt1EdxSyscall, inLongMode(mode));
            return;
        case 2: fromLeaf(hostBrand != 0 ? h : kAmdBrand, out); return;
        case 3:
        case 4:
            // The generic brand fits into leaf 0x80000002; zeros in the next two leaves end the
            // string.
            if (hostBrand != 0) fromLeaf(h, out);
            return;
        case 5:
        case 6:
        case 0x1A:
        case 0x1B:
        case 0x1C: fromLeaf(h, out); return;
        case 7: out->edx = h.edx & kAmdExt7EdxMask; return;
        case 8: fromLeaf(ext8, out); return;
        // Cache topology is listed by subleaf, while the record holds one answer per leaf, so the
        // processor is asked.
        case 0x1D: hostExecute(leaf, subleaf, out); return;
        case 0x1E:
            out->eax = apic.apicId;  // the extended APIC ID: this virtual CPU's
            out->ebx = h.ebx & kAmdExt1EMaskEbx;
            out->ecx = h.ecx & kAmdExt1EMaskEcx;
            return;
        default: return;
        }
    }
    if (leaf > maxBasic) return;
    const CpuLeaf& h = basicLeaf(host, leaf);
    switch (leaf) {
    case 0:
        fromLeaf(h, out);
        // The vendor string stays the host's; only the highest leaf is replaced.
        out->eax = maxBasic;
        return;
    case 1:
        fromLeaf(leaf1, out);
        applyLeaf1Guest(out, apic, cr4, true);
        return;
    case 5:
        out->eax = h.eax & 0xFFFF;
        out->ebx = h.ebx & 0xFFFF;
        out->ecx = h.ecx & 3;
        return;
    case 6: out->ecx = h.ecx & 1; return;
    case 7: out->ebx = leaf7.ebx; return;
    case 0xD:
        // Asked of the processor at each execution: EBX is the size for the
        // XCR0 loaded then (the guest's, as its virtual CPU switches it).
        hostExecute(leaf, subleaf, out);
        // Keeps the state bits for x87, SSE and AVX and drops the rest. The new value is complete
        // before it is assigned, so reading out here is fine. Subleaves from 2 up pass unchanged.
        if (subleaf == 0) *out = VcpuidRegs{out->eax & 7, out->ebx, out->ecx, 0};
        if (subleaf == 1) *out = VcpuidRegs{out->eax & 1, 0, 0, 0};
        return;
    default: return;
    }
}

// ---- Intel and Centaur ---------------------------------------------------------------------

void vcpuidIntelInit(VcpuidIntel* model, const VcpuidHost& host, const VcpuidSettings& settings) {
    model->host = host;
    // Kept whole because answer() still needs usePae when it runs in pass-through mode.
    model->settings = settings;
    model->passThrough = settings.passThrough ? 1 : 0;
    model->fixedIdentity = settings.fixedIdentity ? 1 : 0;
    const bool fixed = settings.fixedIdentity;

    const u32 hostBasic = host.basic[0].eax;
    // Two ceilings: a host that does not reach the TSC leaf is held to the older limit, others to
    // the newer one.
    u32 maxBasic = hostBasic < kVcpuidIntelTscLeaf ? minU32(hostBasic, kVcpuidIntelMaxBasicOld)
                                                   : minU32(hostBasic, kVcpuidIntelMaxBasicNew);
    if (fixed) maxBasic = minU32(maxBasic, kVcpuidFixedMaxBasic);
    model->maxBasic = maxBasic;
    // Picks one of two fixed limits instead of taking a minimum: a host that falls short of the
    // full range gets the brand-string limit, whatever its own value.
    model->maxExt = host.ext[0].eax >= kVcpuidIntelMaxExt ? kVcpuidIntelMaxExt : kVcpuidIntelMaxExtBrand;

    CpuLeaf* t = model->table;
    // The vendor reads "GenuineIntel" on a Centaur host too.
    t[VcpuidIntel::kLeaf0] = {kGenuineIntelEbx, kGenuineIntelEdx, kGenuineIntelEcx, maxBasic};

    // Family 6 always; the model of a family-6 host (or of the fixed
    // identity), a generic one for any other family.
    u32 eax = kIntelFamily << 8 | kIntelOtherFamilyModel << 4;
    if (host.family == kIntelFamily) {
        const u32 fullModel = fixed ? ((kFixedSignature >> 12) & 0xF0) | ((kFixedSignature >> 4) & 0xF) : host.model;
        const u32 stepping = fixed ? 0 : host.stepping & 0xF;
        // The model is split into an extended and a low nibble. Host model 0x9E, stepping 10 gives
        // 0x906EA. The fixed signature 0x206F2 yields model 0x2F and, with stepping 0, 0x206F0. A
        // host of another family keeps the 0x6E0 set above.
        eax = ((fullModel >> 4) & 0xF) << 16 | kIntelFamily << 8 | (fullModel & 0xF) << 4 | stepping;
    }
    const CpuLeaf& h1 = host.basic[1];
    u32 ecx = h1.ecx & kIntel1EcxMask;
    // AVX state can only be enabled through XSAVE, so AVX is never shown without it.
    if ((ecx & kVcpuid1EcxXsave) == 0) ecx &= ~kVcpuid1EcxAvx;
    // The mask hides VMX; nested virtualization brings it back only where the host has it.
    if (settings.nestedVt) ecx |= h1.ecx & kCpuid1EcxVmx;
    u32 edx = (h1.edx & kIntel1EdxMask) | kIntel1EdxForced;
    if (settings.nestedVt) edx |= h1.edx & kVcpuid1EdxPse36;
    u32 ebx = h1.ebx & kIntel1EbxMask;
    if (fixed) {
        // Applied after the nested additions and as plain ANDs, so the fixed identity can only
        // remove features, never claim one the host lacks. It removes XSAVE, for example, and
        // OSXSAVE with it.
        ebx &= kFixed1EbxMask;
        ecx &= kFixed1EcxMask;
        edx &= kFixed1EdxMask;
    }
    t[VcpuidIntel::kLeaf1] = {ebx, edx, ecx, eax};

    if (!fixed) {
        const CpuLeaf& h7 = basicLeaf(host, 7);
        u32 ebx7 = h7.ebx & kIntel7EbxMask;
        // INVPCID is useful only with PCID, so it follows the filtered PCID bit rather than the
        // host's.
        if ((ecx & kCpuid1EcxPcid) != 0) ebx7 |= h7.ebx & kVcpuid7EbxInvpcid;
        t[VcpuidIntel::kLeaf7] = {ebx7, h7.edx & kIntel7EdxMask, 0, 0};
    }
    model->leaf6Eax = basicLeaf(host, 6).eax & kIntel6EaxMask;

    t[VcpuidIntel::kExt0] = {0, 0, 0, model->maxExt};
    const bool paeShown = (edx & kCpuid1EdxPae) != 0;
    const CpuLeaf& e1 = host.ext[1];
    u32 extEdx = e1.edx & kIntelExt1EdxFromHost;
    // The no-execute bit exists only in the 64-bit entries of PAE and long-mode paging, so NX
    // needs PAE to be shown.
    if (host.xd && paeShown) extEdx |= kCpuidExt1EdxNoExecute;
    // Long mode takes three conditions: a capable host, a PAE guest and the virtual MMU.
    if (host.longMode && settings.usePae && settings.virtualMmu) extEdx |= kCpuidExt1EdxLongMode;
    t[VcpuidIntel::kExt1] = {0, extEdx, e1.ecx & kIntelExt1EcxMask, 0};

    for (u32 i = 0; i < 3; ++i) {
        CpuLeaf brand = {};
        if (settings.realCpuName) {
            // Slot i answers leaf 0x80000002 + i. The generic brand fills only the first slot; the
            // other two stay zero.
            brand = fixed ? kFixedBrand[i] : host.ext[2 + i];
        } else if (i == 0) {
            brand = host.vendor == kCpuVendorCentaur ? kViaBrand : kIntelBrand;
        }
        t[VcpuidIntel::kExt2 + i] = brand;
    }

    // Keeps CR4 in line with leaf 1: a paging, VME or machine-check bit whose feature is hidden
    // stays out of the mask. With all five features shown the mask is 0xFFFFFFFF.
    u32 cr4 = kCr4AlwaysAllowed;
    if ((edx & kVcpuid1EdxVme) != 0) cr4 |= kCr4Vme;
    if ((edx & kCpuid1EdxPse) != 0) cr4 |= kCr4Pse;
    if (paeShown) cr4 |= kCr4Pae;
    if ((edx & kCpuid1EdxMce) != 0) cr4 |= kCr4Mce;
    if ((edx & kVcpuid1EdxPge) != 0) cr4 |= kCr4Pge;
    model->cr4Mask = cr4;
}

void VcpuidIntel::answer(u32 leaf, u32 subleaf, const VcpuidApicState& apic, u32 cr4, u32 mode, VcpuidRegs* out) const {
    zero(out);
    if (passThrough != 0) {
        hostExecute(leaf, subleaf, out);
        if (leaf == kVcpuidExtBase + 1) {
            // Even in pass-through, SYSCALL and NX are withdrawn from a guest without PAE; with
            // PAE, SYSCALL still follows the CPU mode.
            const bool paeShown = settings.usePae && (host.basic[1].edx & kCpuid1EdxPae) != 0;
            if (!paeShown) {
                out->edx &= ~(kVcpuidExt1EdxSyscall | kCpuidExt1EdxNoExecute);
            } else {
                out->edx = setBit(out->edx, kVcpuidExt1EdxSyscall, inLongMode(mode));
            }
        }
        return;
    }
    if (leaf > maxExt) {
        // Intel processors answer an out-of-range leaf with the data of the highest basic leaf, so
        // the request is redirected, not zeroed. The subleaf stays as asked.
        leaf = maxBasic;
    } else if (leaf >= kVcpuidExtBase) {
        const u32 index = leaf - kVcpuidExtBase;
        const CpuLeaf& h = extLeaf(host, index);
        switch (index) {
        case 0: fromLeaf(table[kExt0], out); return;
        case 1:
            fromLeaf(table[kExt1], out);
            out->edx = setBit(out->edx, kVcpuidExt1EdxSyscall, inLongMode(mode));
            return;
        case 2:
        case 3:
        // Relies on the three brand slots being consecutive: leaf 0x80000003 has index 3 and reads
        // kExt2 + 1.
        case 4: fromLeaf(table[kExt2 + index - 2], out); return;
        case 6: out->ecx = h.ecx & kIntelExt6EcxMask; return;
        case 7: out->edx = h.edx & kIntelExt7EdxMask; return;
        case 8: out->eax = h.eax & kIntelExt8EaxMask; return;
        // An extended leaf within the limit but without a case, such as 0x80000005, answers zero
        // and is not redirected.
        default: return;
        }
    }
    // Also catches the hole between the ranges: leaf 0x40000000 becomes maxBasic here.
    if (leaf > maxBasic) leaf = maxBasic;
    const CpuLeaf& h = basicLeaf(host, leaf);
    switch (leaf) {
    case 0: fromLeaf(table[kLeaf0], out); return;
    case 1:
        fromLeaf(table[kLeaf1], out);
        // OSXSAVE may appear only if the prepared leaf shows XSAVE, whatever the guest's CR4
        // holds.
        applyLeaf1Guest(out, apic, cr4, (table[kLeaf1].ecx & kVcpuid1EcxXsave) != 0);
        return;
    case 2: fromLeaf(h, out); return;
    case 4:
        // Each subleaf describes another cache, so the recorded leaf would not do.
        hostExecute(leaf, subleaf, out);
        out->eax &= kIntel4EaxMask;
        out->edx &= kIntel4EdxMask;
        return;
    case 6: out->eax = leaf6Eax; return;
    case 7: fromLeaf(table[kLeaf7], out); return;
    case 0xB:
        hostExecute(leaf, subleaf, out);
        out->eax &= kIntelBEaxMask;
        out->ebx &= kIntelBEbxMask;
        out->ecx &= kIntelBEcxMask;
        // The x2APIC ID of this virtual CPU, as leaf 1, its APIC and the
        // VM's MADT name it; not the host CPU's it happens to run on.
        out->edx = apic.apicId;
        return;
    case 0xD:
        // EBX depends on the XCR0 loaded at this moment, so it cannot be prepared. Only EAX of
        // subleaves 0 and 1 is narrowed; the other registers and subleaves pass as the processor
        // gives them.
        hostExecute(leaf, subleaf, out);
        if (subleaf == 0) out->eax &= kIntelDSub0EaxMask;
        if (subleaf == 1) out->eax &= kIntelDSub1EaxMask;
        return;
    case 0x15:
        out->eax = h.eax;
        out->ebx = h.ebx;
        out->ecx = h.ecx;
        return;
    case 0x16: out->eax = h.eax & kIntel16EaxMask; return;
    default: return;
    }
}

// The caller owns the result, which is null for another vendor or when the allocation fails. The
// model copies what it needs from host and settings, so both may go away afterwards.
VcpuidModel* vcpuidCreate(const VcpuidHost& host, const VcpuidSettings& settings) {
    if (host.vendor == kCpuVendorAmd) {
        VcpuidAmd* model = new VcpuidAmd;
        if (model != nullptr) vcpuidAmdInit(model, host, settings);
        return model;
    }
    if (host.vendor == kCpuVendorIntel || host.vendor == kCpuVendorCentaur) {
        VcpuidIntel* model = new VcpuidIntel;
        if (model != nullptr) vcpuidIntelInit(model, host, settings);
        return model;
    }
    return nullptr;
}
