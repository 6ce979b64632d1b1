// Processor identification and features of the boot CPU.
#include "cpu/cpu_ident.h"

#include "cpu/cpu_power.h"
#include "cpu/descriptors.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "kernel/msr.h"

namespace {

// Reads CPUID into two tables, answers feature questions from them, and wraps the MSR, control
// register and paging operations. cpuInit first identifies the CPU through cpuDetect, then builds
// the IDTs, and only then touches the firmware's MSR settings, which may fault. The queries depend
// on cpuDetect having run; before that the tables are zero and features read as absent.
// Virtualization answers that need several steps are cached in one byte each, and cpuDetect clears
// them together with the tables.
constexpr u32 kLocNoCpuid = 0x0113A001;
constexpr u32 kLocHypervisor = 0x0113A002;
constexpr u32 kLocNoStandardLeaves = 0x0113A003;
constexpr u32 kLocNoTsc = 0x0113A004;
constexpr u32 kLocNoPse = 0x0113A005;

constexpr u32 kHypervisorVcpuLimit = 255;
constexpr u32 kSoftwareVcpuLimit = 8;

// Indexed by leaf number, the second table after subtracting kCpuExtendedBase. Leaves the CPU does
// not report stay zero, so a feature test on them comes out false without a range check of its
// own.
CpuLeaf standardLeaves[kCpuStandardLeafCount];
CpuLeaf extendedLeaves[kCpuExtendedLeafCount];

// kCpuVendorOther means both not determined yet and not recognised.
u32 vendorCache;
u32 family;
u32 model;
u32 stepping;
bool longMode;
char brand[kCpuBrandLength + 1];
// Stays zero when the MSR was not read, for instance on another vendor's CPU.
u64 miscEnable;
bool xdReenabled;
bool twoThreadsPerCore;

// Cached answers of the virtualization queries: one byte each, so that a
// reader never sees a known flag without its value.
constexpr u8 kAnswerKnown = 1u << 0;
// Bits of one answer byte: EPT with 2 MB pages but without 1 GB pages is stored as 1 + 2 + 4 = 7.
constexpr u8 kAnswerYes = 1u << 1;
constexpr u8 kAnswerPages2M = 1u << 2;
constexpr u8 kAnswerPages1G = 1u << 3;
enum Answer : u32 { kAnsVmx, kAnsSecondary, kAnsUnrestricted, kAnsEpt, kAnsSvm, kAnsNpt, kAnswerCount };
volatile u8 answers[kAnswerCount];

// Accepts any number: leaves outside both tables give a zero entry, so callers need not check the
// range.
const CpuLeaf& leaf(u32 number) {
    static const CpuLeaf zero{};
    if (number <= kCpuStandardLeafLast) return standardLeaves[number];
    if (number >= kCpuExtendedBase && number <= kCpuExtendedLeafLast) return extendedLeaves[number - kCpuExtendedBase];
    return zero;
}

u32 maxStandardLeaf() { return standardLeaves[0].eax; }
// Zero when the CPU has no extended leaves, because cpuDetect clears the entry in that case.
u32 maxExtendedLeaf() { return extendedLeaves[0].eax; }

// Reads subleaf 0 only.
void storeLeaf(CpuLeaf* entry, u32 number) {
    CpuidRegs r{};
    hwCpuid(number, 0, &r);
    entry->ebx = r.ebx;
    entry->edx = r.edx;
    entry->ecx = r.ecx;
    entry->eax = r.eax;
}

bool knownVendor() {
    u32 v = cpuGetVendor();
    return v == kCpuVendorIntel || v == kCpuVendorAmd || v == kCpuVendorCentaur;
}

// The ID flag can be toggled only where CPUID exists, so a bit that does not change means the
// instruction is missing. The caller's flags are restored before the comparison.
bool hasCpuid() {
    u32 before = hwGetFlags();
    hwSetFlags(before ^ kFlagsId);
    u32 after = hwGetFlags();
    hwSetFlags(before);
    return ((before ^ after) & kFlagsId) != 0;
}

void deriveSignature() {
    // Leaf 1 EAX packs the signature in nibbles. Intel 0x000906EA has family 6, model 0xE,
    // extended model 9 and stepping 0xA, giving model 14 + 9 * 16 = 0x9E. AMD 0x00870F10 has
    // family 15, extended family 8, model 1 and extended model 7, giving family 0x17, model 0x71.
    u32 signature = standardLeaves[1].eax;
    u32 baseFamily = (signature >> 8) & 0xF;
    u32 baseModel = (signature >> 4) & 0xF;
    u32 extendedModel = (signature >> 16) & 0xF;
    u32 extendedFamily = (signature >> 20) & 0xFF;
    stepping = signature & 0xF;
    family = baseFamily;
    model = baseModel;
    switch (cpuGetVendor()) {
    case kCpuVendorIntel:
        if (baseFamily == 15) family = 15 + extendedFamily;
        // On Intel the extended model counts for family 6 as well, on AMD for family 15 alone.
        // Other vendors keep the base values.
        if (baseFamily == 6 || baseFamily == 15) model = baseModel + extendedModel * 16;
        break;
    case kCpuVendorAmd:
        if (baseFamily == 15) {
            family = 15 + extendedFamily;
            model = baseModel | (extendedModel << 4);
        }
        break;
    default: break;
    }
}

void copyBrandString() {
    brand[0] = '\0';
    // The text takes three leaves, base + 2 to base + 4, of 16 bytes each; if the last is not
    // reported the string stays empty.
    if (!knownVendor() || maxExtendedLeaf() < kCpuExtendedBase + 4) return;
    for (u32 i = 0; i < 3; ++i) {
        const CpuLeaf& l = leaf(kCpuExtendedBase + 2 + i);
        const u32 words[4] = {l.eax, l.ebx, l.ecx, l.edx};
        memcpy(brand + 16 * i, words, sizeof(words));
    }
    brand[kCpuBrandLength] = '\0';
}

// Computes a cached answer once; compute returns the answer byte without the
// known bit.
template <typename Compute>
u8 cachedAnswer(Answer which, Compute compute) {
    // The known bit is added even to a zero result, so a "no" is cached too. CPUs that arrive
    // together may both compute, but each stores a complete byte.
    u8 a = answers[which];
    if ((a & kAnswerKnown) == 0) {
        a = static_cast<u8>(compute() | kAnswerKnown);
        answers[which] = a;
    }
    return a;
}

u8 yesIf(bool condition) { return condition ? kAnswerYes : 0; }

u64 readCapability(u32 msr) {
    // A read that faults leaves this zero, so an unreadable capability MSR counts as offering
    // nothing.
    u64 value = 0;
    cpuReadMsrSafe(msr, &value);
    return value;
}

// Compares the full model with the extended part already added, so the lists hold values such as
// 0x9E.
bool isIntelFamily6(const u8* models, u32 count) {
    if (cpuGetVendor() != kCpuVendorIntel || family != 6) return false;
    for (u32 i = 0; i < count; ++i) {
        if (models[i] == model) return true;
    }
    return false;
}

struct FamilyModel {
    // Wider than a byte because an extended family can take the sum up to 15 + 255 = 270.
    u16 family;
    u8 model;
};

bool isAmdModel(const FamilyModel* list, u32 count) {
    if (cpuGetVendor() != kCpuVendorAmd) return false;
    for (u32 i = 0; i < count; ++i) {
        if (list[i].family == family && list[i].model == model) return true;
    }
    return false;
}

// Accepts real arrays only; a pointer in its place does not compile.
template <typename T, u32 N>
constexpr u32 countOf(const T (&)[N]) {
    return N;
}

// Intel family 6 models whose SMI count MSR is readable.
constexpr u8 kSmiCountModels[] = {0x2A, 0x2D, 0x37, 0x3A, 0x3C, 0x3D, 0x3E, 0x3F, 0x45, 0x46, 0x47,
                                  0x4C, 0x4E, 0x4F, 0x55, 0x56, 0x5C, 0x5E, 0x5F, 0x7A, 0x8E, 0x9E};

constexpr FamilyModel kAmdErratumModels[] = {{0x15, 0x60}, {0x16, 0x00}, {0x16, 0x30}, {0x17, 0x01},
                                             {0x17, 0x11}, {0x17, 0x37}, {0x17, 0x71}};

// The performance event that counts memory access throttling.
constexpr FamilyModel kAmdThrottleModels[] = {{0x15, 0x30}, {0x15, 0x60}, {0x16, 0x00}, {0x16, 0x30},
                                              {0x17, 0x01}, {0x17, 0x11}, {0x17, 0x71}};
// The Intel lists share no model, so the order in which cpuGetThrottleEvent tries them does not
// matter.
constexpr u8 kIntelThrottle21[] = {0x17};
constexpr u8 kIntelThrottleF0[] = {0x1A, 0x1E, 0x1F, 0x25, 0x2A, 0x2C, 0x2D, 0x2E, 0x3A, 0x3C, 0x3F, 0x45};
constexpr u8 kIntelThrottle2E41[] = {0x37, 0x4C};
constexpr u8 kIntelThrottle2E4F[] = {0x3D, 0x47, 0x4E, 0x56, 0x5C, 0x5E, 0x7A, 0x8C, 0x8D, 0x8E, 0x96, 0x9E};

}  // namespace

// ---- detection ----

u32 cpuDetect() {
    // May run again at any time, as takeFirmwareSettings does after changing what CPUID reports;
    // the tables are refilled in place, so references into them stay valid.
    if (!hasCpuid()) return errSet(kErrCpuNotSupported, kLocNoCpuid, 1);

    memset(standardLeaves, 0, sizeof(standardLeaves));
    memset(extendedLeaves, 0, sizeof(extendedLeaves));
    // Everything derived from the tables is derived again.
    vendorCache = kCpuVendorOther;
    longMode = false;
    for (u32 i = 0; i < kAnswerCount; ++i) answers[i] = 0;

    // Leaf 0 comes first because its EAX bounds the loop, which also stops at the size of the
    // table.
    storeLeaf(&standardLeaves[0], 0);
    for (u32 n = 1; n <= maxStandardLeaf() && n <= kCpuStandardLeafLast; ++n) storeLeaf(&standardLeaves[n], n);

    // Called for its effect: it sets vendorCache from the fresh leaf 0.
    cpuGetVendor();
    const CpuLeaf& l1 = standardLeaves[1];
    // On this return the extended table is still zero and long mode off, but family, model and
    // stepping are set.
    if ((l1.ecx & kCpuid1EcxHypervisor) != 0) {
        // The hypervisor does not run inside another one.
        deriveSignature();
        return errSet(kErrCpuNotSupported, kLocHypervisor, maxStandardLeaf(), standardLeaves[0].ebx, l1.eax, l1.ecx);
    }

    storeLeaf(&extendedLeaves[0], kCpuExtendedBase);
    // A CPU without extended leaves answers this number with unrelated data whose top bit is
    // clear. Keeping that would give a false upper limit, so the entry is emptied.
    if ((maxExtendedLeaf() & kCpuExtendedBase) == 0) {
        extendedLeaves[0] = CpuLeaf{};
    } else {
        for (u32 n = kCpuExtendedBase + 1; n <= maxExtendedLeaf() && n <= kCpuExtendedLeafLast; ++n)
            storeLeaf(&extendedLeaves[n - kCpuExtendedBase], n);
    }
    if (knownVendor()) longMode = (extendedLeaves[1].edx & kCpuidExt1EdxLongMode) != 0;

    deriveSignature();
    return 0;
}

namespace {

// Identification proper: CPUID only, nothing that can fault.
u32 identify() {
    brand[0] = '\0';
    miscEnable = 0;
    xdReenabled = false;

    u32 error = cpuDetect();
    if (error != 0) return error;

    copyBrandString();

    const CpuLeaf& v = standardLeaves[0];
    // With a highest leaf of 0 there is no leaf 1, and the TSC test below would judge an empty
    // entry.
    if (maxStandardLeaf() == 0) return errSet(kErrCpuNotSupported, kLocNoStandardLeaves, v.ebx, v.edx, v.ecx);
    const CpuLeaf& l1 = standardLeaves[1];
    if ((l1.edx & kCpuid1EdxTsc) == 0)
        return errSet(kErrCpuNotSupported, kLocNoTsc, v.ebx, v.edx, v.ecx, l1.eax, l1.edx);
    return 0;
}

// The model-specific settings firmware may have left: their MSR accesses may
// fault, so they run once a #GP is reported rather than resetting the machine.
u32 takeFirmwareSettings() {
    const CpuLeaf& l1 = standardLeaves[1];
    if (cpuGetVendor() == kCpuVendorIntel && maxExtendedLeaf() > kCpuExtendedBase && cpuHasPae()) {
        u64 value = 0;
        // If the read fails, miscEnable keeps its zero and execute-disable is left alone.
        if (cpuReadMsrSafe(kMsrMiscEnable, &value)) {
            // Firmware may hide execute-disable; bring it back for the OSes.
            if (!cpuHasNoExecute() && (value & kMiscEnableXdDisable) != 0) {
                value &= ~kMiscEnableXdDisable;
                cpuWriteMsr(kMsrMiscEnable, static_cast<u32>(value), static_cast<u32>(value >> 32));
                // Clearing the MSR bit changes what CPUID reports, so the tables must be read
                // again before cpuHasNoExecute can see it. l1 refers to the refilled table and
                // remains usable below.
                const u32 error = cpuDetect();
                if (error != 0) return error;
                xdReenabled = cpuHasNoExecute();
            }
            // Holds the value after the change, with the disable bit already cleared if it was
            // written back.
            miscEnable = value;
        }
        if ((l1.ecx & kCpuid1EcxEist) != 0) cpuSetEist(true);
    }
    return 0;
}

}  // namespace

// Unlike cpuInit this builds no IDTs, so fault handling for the MSR accesses has to be in place
// beforehand.
u32 cpuInitIdentify() {
    u32 error = identify();
    return error != 0 ? error : takeFirmwareSettings();
}

u32 cpuInit() {
    u32 error = identify();
    if (error != 0) return error;
    cpuLoadDescriptorRecord(nullptr);
    // The IDTs exist from here on, so that a fault during the rest of
    // start-up (the firmware settings first) is reported instead of
    // resetting the machine.
    intBuildIdts();
    error = intSetupVectors();
    return error != 0 ? error : takeFirmwareSettings();
}

// Returns the new EAX, or 0 for a leaf outside the tables or above the CPU's own limit. Values
// derived earlier, such as family, long mode and the cached answers, are not recomputed.
u32 cpuRefreshCpuidLeaf(u32 number) {
    CpuLeaf* entry = nullptr;
    if (number <= kCpuStandardLeafLast) {
        if (number <= maxStandardLeaf()) entry = &standardLeaves[number];
    } else if (number >= kCpuExtendedBase && number <= kCpuExtendedLeafLast) {
        if (number <= maxExtendedLeaf()) entry = &extendedLeaves[number - kCpuExtendedBase];
    }
    if (entry == nullptr) return 0;
    storeLeaf(entry, number);
    return entry->eax;
}

const CpuLeaf* cpuGetInfoRecord() { return standardLeaves; }
const CpuLeaf* cpuGetFeatureRecord() { return extendedLeaves; }

// ---- queries ----

u32 cpuGetVendor() {
    // An unrecognised vendor is never cached as such, so the comparison then runs again on each
    // call.
    if (vendorCache != kCpuVendorOther) return vendorCache;
    static const char* const kVendors[] = {"GenuineIntel", "AuthenticAMD", "CentaurHauls"};
    for (u32 i = 0; i < countOf(kVendors); ++i) {
        // Works on the raw entry because CpuLeaf starts with EBX, EDX, ECX, the order in which
        // CPUID spells the vendor text.
        if (memcmp(&standardLeaves[0], kVendors[i], 12) == 0) {
            // The codes for Intel, AMD and Centaur must be 1, 2 and 3, in the order of the list.
            vendorCache = i + 1;
            break;
        }
    }
    return vendorCache;
}

u32 cpuGetFamily() { return family; }
u32 cpuGetModel() { return model; }
u32 cpuGetStepping() { return stepping; }
bool cpuHasLongMode() { return longMode; }

// longMode is tested first because reading EFER faults on a CPU that does not have it.
bool cpuIsLongModeActive() { return longMode && (hwReadEfer() & kEferLma) != 0; }

bool cpuHasPae() { return (standardLeaves[1].edx & kCpuid1EdxPae) != 0; }

bool cpuIsPaeActive() { return cpuHasPae() && (hwReadCr0() & kCr0Pg) != 0 && (hwReadCr4() & kCr4Pae) != 0; }

bool cpuHasNoExecute() { return (extendedLeaves[1].edx & kCpuidExt1EdxNoExecute) != 0; }
bool cpuHasXd() { return cpuHasNoExecute(); }
bool cpuHasMce() { return (standardLeaves[1].edx & kCpuid1EdxMce) != 0; }
bool cpuHasMca() { return (standardLeaves[1].edx & kCpuid1EdxMca) != 0; }

// RDTSC is an invalid opcode on a CPU without the counter, hence the test.
u64 cpuReadTscIfPresent() { return (standardLeaves[1].edx & kCpuid1EdxTsc) != 0 ? hwRdtsc() : 0; }

bool cpuHasInvariantTsc() {
    // Stricter than the feature bit alone: EBX of leaf 0x15 is the numerator of the ratio between
    // TSC and crystal clock, and zero means the ratio is not reported.
    return cpuGetVendor() == kCpuVendorIntel && leaf(0x15).ebx != 0 &&
           (leaf(kCpuExtendedBase + 7).edx & kCpuidExt7EdxInvariantTsc) != 0;
}

bool cpuHasCacheMonitoring() {
    // The limit covers leaf 7; if leaf 0xF is above the CPU's highest leaf, its entry is zero and
    // the answer is false.
    return cpuGetVendor() == kCpuVendorIntel && maxStandardLeaf() > 6 &&
           (leaf(7).ebx & kCpuid7EbxCacheMonitoring) != 0 && (leaf(0xF).edx & kCpuidFEdxL3Monitoring) != 0;
}

bool cpuHasL3Cat() {
    u32 v = cpuGetVendor();
    return (v == kCpuVendorIntel || v == kCpuVendorAmd) && maxStandardLeaf() > 6 &&
           (leaf(7).ebx & kCpuid7EbxCacheAllocation) != 0 && (leaf(0x10).ebx & kCpuid10EbxL3Allocation) != 0;
}

bool cpuHasL2Cat() {
    return cpuGetVendor() == kCpuVendorIntel && maxStandardLeaf() > 6 &&
           (leaf(7).ebx & kCpuid7EbxCacheAllocation) != 0 && (leaf(0x10).ebx & kCpuid10EbxL2Allocation) != 0;
}

bool cpuHasVmx() {
    return (cachedAnswer(kAnsVmx,
                         [] {
                             u32 v = cpuGetVendor();
                             return yesIf((v == kCpuVendorIntel || v == kCpuVendorCentaur) &&
                                          (standardLeaves[1].ecx & kCpuid1EcxVmx) != 0);
                         }) &
            kAnswerYes) != 0;
}

// The VMX queries build on each other: an MSR is read only after the previous answer has shown
// that it exists. The secondary control MSR, for example, depends on this one.
bool cpuHasVmxSecondaryControls() {
    return (cachedAnswer(kAnsSecondary,
                         [] {
                             return yesIf(cpuHasVmx() &&
                                          (readCapability(kMsrVmxProcbasedCtls) & kVmxProcbasedSecondaryControls) != 0);
                         }) &
            kAnswerYes) != 0;
}

bool cpuHasUnrestrictedGuest() {
    return (cachedAnswer(kAnsUnrestricted,
                         [] {
                             return yesIf(cpuHasVmxSecondaryControls() && (readCapability(kMsrVmxProcbasedCtls2) &
                                                                           kVmxProcbased2UnrestrictedGuest) != 0);
                         }) &
            kAnswerYes) != 0;
}

// EPT counts as present only with four-level walks and both the uncached and write-back memory
// types; the large page sizes are optional extras. Both outputs are written even when the result
// is false, and either pointer may be null.
bool cpuGetEptCapabilities(bool* pages2M, bool* pages1G) {
    u8 a = cachedAnswer(kAnsEpt, []() -> u8 {
        if (!cpuHasVmxSecondaryControls() || (readCapability(kMsrVmxProcbasedCtls2) & kVmxProcbased2Ept) == 0) return 0;
        u64 cap = readCapability(kMsrVmxEptVpidCap);
        constexpr u64 kRequired = kVmxEptWalk4 | kVmxEptUncached | kVmxEptWriteBack;
        if ((cap & kRequired) != kRequired) return 0;
        return static_cast<u8>(kAnswerYes | ((cap & kVmxEptPages2M) != 0 ? kAnswerPages2M : 0) |
                               ((cap & kVmxEptPages1G) != 0 ? kAnswerPages1G : 0));
    });
    if (pages2M != nullptr) *pages2M = (a & kAnswerPages2M) != 0;
    if (pages1G != nullptr) *pages1G = (a & kAnswerPages1G) != 0;
    return (a & kAnswerYes) != 0;
}

bool cpuHasSecondLevelLargePages() {
    switch (cpuGetVendor()) {
    // Says nothing about nested paging itself, which cpuHasNestedPaging answers.
    case kCpuVendorAmd: return true;
    case kCpuVendorIntel:
    case kCpuVendorCentaur: {
        bool pages2M = false;
        return cpuGetEptCapabilities(&pages2M, nullptr) && pages2M;
    }
    default: return false;
    }
}

bool cpuHasSvm() {
    return (cachedAnswer(kAnsSvm,
                         [] {
                             return yesIf(cpuGetVendor() == kCpuVendorAmd &&
                                          (extendedLeaves[1].ecx & kCpuidExt1EcxSvm) != 0);
                         }) &
            kAnswerYes) != 0;
}

bool cpuHasNestedPaging() {
    return (cachedAnswer(kAnsNpt,
                         [] {
                             return yesIf(cpuHasSvm() &&
                                          (leaf(kCpuExtendedBase + 0xA).edx & kCpuidExtAEdxNestedPaging) != 0);
                         }) &
            kAnswerYes) != 0;
}

u32 cpuGetVirtualCpuLimit() {
    // 255 virtual CPUs where EPT or nested paging is usable, otherwise 8.
    return cpuGetEptCapabilities(nullptr, nullptr) || cpuHasNestedPaging() ? kHypervisorVcpuLimit : kSoftwareVcpuLimit;
}

// The result is an MSR number, with 0 for a CPU on which it must not be read.
u32 cpuGetModelQuirk() { return isIntelFamily6(kSmiCountModels, countOf(kSmiCountModels)) ? kMsrSmiCount : 0; }

bool cpuIsAmdErratumModel() { return isAmdModel(kAmdErratumModels, countOf(kAmdErratumModels)); }

bool cpuGetThrottleEvent(u8* eventSelect, u8* unitMask) {
    u8 event = 0;
    u8 mask = 0;
    if (isAmdModel(kAmdThrottleModels, countOf(kAmdThrottleModels))) {
        event = 0x43;
        mask = 0x1F;
    } else if (isIntelFamily6(kIntelThrottle21, countOf(kIntelThrottle21))) {
        event = 0x21;
        mask = 0xC0;
    } else if (isIntelFamily6(kIntelThrottleF0, countOf(kIntelThrottleF0))) {
        event = 0xF0;
        mask = 0x80;
    } else if (isIntelFamily6(kIntelThrottle2E41, countOf(kIntelThrottle2E41))) {
        event = 0x2E;
        mask = 0x41;
    } else if (isIntelFamily6(kIntelThrottle2E4F, countOf(kIntelThrottle2E4F))) {
        event = 0x2E;
        mask = 0x4F;
    } else {
        // The outputs are left untouched in this case, so callers have to check the result.
        return false;
    }
    if (eventSelect != nullptr) *eventSelect = event;
    if (unitMask != nullptr) *unitMask = mask;
    return true;
}

bool cpuHasTwoThreadsPerCore() { return twoThreadsPerCore; }
void cpuSetTwoThreadsPerCore(bool twoThreads) { twoThreadsPerCore = twoThreads; }

void cpuGetMiscEnable(u64* value) {
    if (value != nullptr) *value = miscEnable;
}

bool cpuIsXdReenabled() { return xdReenabled; }
const char* cpuGetBrandString() { return brand; }
u32 cpuGetApicIdAlias() { return cpuGetApicId(); }

// ---- identity printout ----

namespace {

// The brand string without leading blanks and with every run of blanks
// folded to one; a trailing run keeps its one blank.
void foldBrandString(char* out) {
    // out needs kCpuBrandLength + 1 bytes; folding can only shorten the text. "  Intel  CPU "
    // becomes "Intel CPU ".
    u32 n = 0;
    bool blank = true;  // drops the leading ones
    for (u32 i = 0; i < kCpuBrandLength && brand[i] != '\0'; ++i) {
        if (brand[i] == ' ') {
            if (!blank) out[n++] = ' ';
            blank = true;
        } else {
            out[n++] = brand[i];
            blank = false;
        }
    }
    out[n] = '\0';
}

const char* vendorName() {
    switch (cpuGetVendor()) {
    case kCpuVendorAmd: return "AMD";
    case kCpuVendorCentaur: return "VIA";
    case kCpuVendorIntel: return "Intel";
    default: return "Unknown";
    }
}

bool hasSpeculationControl() {
    // Each vendor reports this in a different leaf; the others are taken not to have it.
    u32 v = cpuGetVendor();
    return (v == kCpuVendorIntel && (leaf(7).edx & kCpuid7EdxSpeculationControl) != 0) ||
           (v == kCpuVendorAmd && (leaf(kCpuExtendedBase + 8).ebx & kCpuidExt8EbxSpeculationControl) != 0);
}

}  // namespace

void cpuPrintIdentity() {
    char name[kCpuBrandLength + 1];
    foldBrandString(name);
    // A brand string of blanks only names nothing: the vendor's name instead.
    if (name[0] != '\0') {
        logPrintNoScreen("%s", name);
    } else {
        logPrintNoScreen("%s x86 CPU", vendorName());
    }
    // Prints, for instance, 06_9EH for family 6, model 0x9E.
    logPrintNoScreen(", ID: %02X_%02XH, stepping: %XH\n", family, model, stepping);

    if (longMode) logPrintNoScreen(" * 64-Bit\n");
    if (cpuHasVmx()) {
        logPrintNoScreen(" * VT-x\n");
        // Read only inside this branch, as the VMX capability MSRs do not exist without VMX.
        const u64 ctls = readCapability(kMsrVmxProcbasedCtls);
        if ((ctls & kVmxProcbasedTprShadow) != 0) logPrintNoScreen(" * TPR Shadowing\n");
        if ((ctls & kVmxProcbasedSecondaryControls) != 0 &&
            (readCapability(kMsrVmxProcbasedCtls2) & kVmxProcbased2VirtualApicAccess) != 0)
            logPrintNoScreen(" * Virtualized APIC access\n");
        if (cpuGetEptCapabilities(nullptr, nullptr)) logPrintNoScreen(" * Extended Page Tables (EPT)\n");
        if (cpuHasUnrestrictedGuest()) logPrintNoScreen(" * Unrestricted Guest\n");
        if (cpuHasL3Cat() || cpuHasL2Cat()) logPrintNoScreen(" * Cache Allocation Technology (CAT)\n");
    } else if (cpuHasSvm()) {
        logPrintNoScreen(" * SVM\n");
    }
    if (hasSpeculationControl()) logPrintNoScreen(" * Speculation Control\n");
}

// ---- instruction wrappers ----

u64 cpuReadMsr(u32 msr) { return hwRdmsr(msr); }
void cpuWriteMsr(u32 msr, u32 low, u32 high) { hwWrmsr(msr, (static_cast<u64>(high) << 32) | low); }

bool cpuReadMsrSafe(u32 msr, u64* value) {
    u64 v = 0;
    // On a fault the caller's variable keeps its old content, which is what lets readCapability
    // default to zero. A null value merely tests whether the MSR can be read.
    if (!hwRdmsrSafe(msr, &v)) return false;
    if (value != nullptr) *value = v;
    return true;
}

bool cpuWriteMsrSafe(u32 msr, u32 low, u32 high) { return hwWrmsrSafe(msr, (static_cast<u64>(high) << 32) | low); }

u64 cpuReadTsc() { return hwRdtsc(); }
u32 cpuReadCr0() { return hwReadCr0(); }
u32 cpuReadCr2() { return hwReadCr2(); }
u32 cpuReadCr3() { return hwReadCr3(); }
u32 cpuReadCr4() { return hwReadCr4(); }
void cpuWriteCr0(u32 value) { hwWriteCr0(value); }
void cpuWriteCr3(u32 value) { hwWriteCr3(value); }
void cpuWriteCr4(u32 value) { hwWriteCr4(value); }

// Quotient and remainder separately, so that large tick counts do not
// overflow the multiplication.
u64 cpuTscToNanoseconds(u64 ticks) {
    u64 kHz = cpuGetTscFrequency();
    if (kHz == 0) return 0;
    // At 3000000 kHz, 4500000 ticks give 1 * 1000000 plus 1500000 * 1000000 / 3000000 = 500000,
    // together 1500000 ns.
    return ticks / kHz * 1000000u + ticks % kHz * 1000000u / kHz;
}

u64 cpuNanosecondsToTsc(u64 nanoseconds) {
    u64 kHz = cpuGetTscFrequency();
    // The same split in reverse: 2500000 ns at 3000000 kHz give 6000000 + 1500000 = 7500000 ticks.
    // An unknown frequency of 0 yields 0.
    return nanoseconds / 1000000u * kHz + nanoseconds % 1000000u * kHz / 1000000u;
}

u64 divRound64(u64 value, u64 divisor) {
    if (divisor == 0) return 0;
    // Adding half the divisor rounds to nearest, halves upwards: 7 / 2 gives 4. The sum must fit
    // in 64 bits.
    return (value + divisor / 2) / divisor;
}

void cpuResetControlRegisters() {
    u32 flags = hwGetFlags();
    // Interrupts stay off while the registers are between two states, and come back only if the
    // caller had them on.
    hwCli();
    hwWriteCr0(hwReadCr0() & kCr0ResetMask);
    hwWriteCr3(0);
    hwWriteCr4(kCr4Osfxsr);
    if ((flags & kFlagsIf) != 0) hwSti();
}

bool cpuEnableLongMode(u32 pml4) {
    if (!longMode || pml4 == 0) return false;
    u32 cr0 = hwReadCr0();
    // PAE and LME may not be switched under active paging in this sequence, so paging goes off
    // first. The running code and its stack must therefore be mapped at their physical addresses.
    if ((cr0 & kCr0Pg) != 0) {
        cr0 &= ~kCr0Pg;
        hwWriteCr0(cr0);
    }
    hwWriteCr4(hwReadCr4() | kCr4Pae);
    hwWriteCr3(pml4);
    hwWriteEfer(hwReadEfer() | kEferLme);
    // Turning paging on with PAE and LME set is what activates long mode: the CPU then sets LMA,
    // which the return value checks. Code runs in compatibility mode until a 64-bit code segment
    // is loaded.
    hwWriteCr0(cr0 | kCr0PagingOn);
    return (hwReadEfer() & kEferLma) != 0;
}

bool cpuLeaveLongMode() {
    const u32 cr0 = hwReadCr0();
    // Must come first: clearing PG ends long mode, and PAE cannot be cleared while it is active.
    if ((cr0 & kCr0Pg) != 0) hwWriteCr0(cr0 & ~kCr0Pg);
    hwWriteCr3(0);
    hwWriteCr4(hwReadCr4() & ~kCr4Pae);
    hwWriteEfer(hwReadEfer() & ~kEferLme);
    // Gates of a long mode IDT are 16 bytes and useless in protected mode, so the 32-bit table has
    // to return before an interrupt or fault arrives.
    intLoadIdt32();
    return (hwReadEfer() & kEferLma) == 0;
}

bool cpuEnablePaging(u32 pdpt) {
    if (!cpuHasPae()) return false;
    u32 cr0 = hwReadCr0();
    if ((cr0 & kCr0Pg) != 0) {
        cr0 &= ~kCr0Pg;
        hwWriteCr0(cr0);
    }
    // Loaded while paging is off; the CPU fetches the four directory pointers from it when PG is
    // set with PAE on.
    hwWriteCr3(pdpt);
    hwWriteCr4(hwReadCr4() | kCr4Pae);
    // With LME left set, turning paging on would enter long mode instead of PAE paging. EFER is
    // touched only on CPUs known to have long mode.
    if (longMode) hwWriteEfer(hwReadEfer() & ~(kEferLme | kEferLma));
    hwWriteCr0(cr0 | kCr0PagingOn);
    return true;
}

bool cpuEnablePsePaging(u32 pageDirectory) {
    // Checked before any register changes, so a false return leaves the current paging as it was.
    if ((standardLeaves[1].edx & kCpuid1EdxPse) == 0) {
        errSet(kErrCpuNotSupported, kLocNoPse, standardLeaves[1].edx);
        return false;
    }
    // CR4.PAE may change only while paging is off.
    u32 cr0 = hwReadCr0();
    if ((cr0 & kCr0Pg) != 0) {
        cr0 &= ~kCr0Pg;
        hwWriteCr0(cr0);
    }
    hwWriteCr4((hwReadCr4() | kCr4Pse) & ~kCr4Pae);
    // The directory must be page aligned, because the low bits of CR3 carry flags such as PWT.
    hwWriteCr3(pageDirectory | kCr3Pwt);
    hwWriteCr0(cr0 | kCr0PagingOn);
    return true;
}

void cpuSetMceEnable(bool on) {
    // Setting a CR4 bit the CPU does not support raises #GP. CR4 belongs to the executing CPU, so
    // the change has to be made on each one separately.
    if (!cpuHasMce()) return;
    u32 cr4 = hwReadCr4();
    hwWriteCr4(on ? cr4 | kCr4Mce : cr4 & ~kCr4Mce);
}
