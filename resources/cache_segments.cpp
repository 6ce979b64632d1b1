// Cache segment assignment, the apply: the boot CPU makes the plan and programs
// its own masks; every other CPU programs its mask MSRs and IA32_PQR_ASSOC
// from the classes of service of the plan as it enters its OS.
#include "resources/cache_segments.h"

#include "cpu/cpu_ident.h"
#include "kernel/partition.h"

namespace {

// Applying a CPU searches the table by halves above this many entries.
constexpr u32 kLinearSearchMax = 7;

}  // namespace

void cacheConfigure() {
    const CatPlanOutcome outcome = catPlanConfigure();
    if (outcome.assigned) catApplyForCpu(catGetBootApicId());
    for (u32 i = 0; i < outcome.gpuRestrictionWrites; ++i) catWriteGpuRestriction();
}

void catApplyOnCpu(u32 index) {
    const CatCpuTable& t = catGetCpuTable();
    if (!catIsActive() || index >= t.count) return;
    // The COS tables hang on the package's first CPU.
    u32 k = index;
    while (k > 0 && t.cache(k)->cat[0].cosTable == nullptr) --k;
    const CpuCacheInfo* package = t.cache(k);
    const CpuCacheInfo* info = t.cache(index);
    const CatResource& r0 = package->cat[0];
    const CatResource& r1 = package->cat[1];
    if (r0.present == 0 || r0.cosTable == nullptr) return;
    const CatSlot* t0 = static_cast<const CatSlot*>(r0.cosTable);
    const u32 c = info->cos;
    auto writeMask = [](u32 msr, const CatSlot* slots, u32 count, u32 cos) {
        if (slots == nullptr || cos >= count || slots[cos].mask == 0) return;
        cpuWriteMsrSafe(msr + cos, slots[cos].mask, 0);
    };
    if (r0.level == 2) {
        writeMask(kMsrL2MaskBase, t0, r0.cosCount, c);
    } else if (r1.present != 0) {
        const u32 bits = info->l3CosBits;
        writeMask(kMsrL2MaskBase, static_cast<const CatSlot*>(r1.cosTable), r1.cosCount, bits >= 32 ? 0 : c >> bits);
        writeMask(kMsrL3MaskBase, t0, r0.cosCount, c & catFullMask(bits));
    } else {
        writeMask(kMsrL3MaskBase, t0, r0.cosCount, c);
    }
    if (r0.level == 3 && r0.cpuidReported == 0) {
        cpuWriteMsrSafe(kMsrPqrAssoc, c, 0);
    } else {
        cpuWriteMsrSafe(kMsrPqrAssoc, 0, c);
    }
}

void catApplyForCpu(u32 localApicId) {
    if (!catIsActive()) return;
    const CatCpuTable& t = catGetCpuTable();
    u32 n = t.count < partitionCpuCount() ? t.count : partitionCpuCount();
    const CpuTableEntry* cpus = partitionCpuTable();
    if (n > kLinearSearchMax) {
        // The table is sorted by initial APIC id, which is the local one
        // unless firmware moved it: verify, else search every entry.
        u32 lo = 0, hi = n;
        while (lo < hi) {
            u32 mid = lo + (hi - lo) / 2;
            if (t.initialApicId(mid) < localApicId) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < n && cpus[lo].apicId == localApicId) {
            catApplyOnCpu(lo);
            return;
        }
    }
    for (u32 i = 0; i < n; ++i) {
        if (cpus[i].apicId == localApicId) {
            catApplyOnCpu(i);
            return;
        }
    }
}

void catWriteGpuRestriction() {
    u32 mask = catGetGpuRestrictionMask();
    for (u32 i = 0; i < kCatGpuSettingCount; ++i) cpuWriteMsrSafe(kMsrGpuRestrictionBase + i, mask, 0);
}
