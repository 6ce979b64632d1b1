// MTRR snapshot and lookups. Later changes an OS makes to its own MTRRs are
// not seen: the guests' page tables follow what the firmware set up.
#include "resources/mtrr.h"

#include "cpu/cpu_ident.h"

namespace {

MtrrSnapshot snapshot;

u8 typeByte(u64 registerValue, u64 index) { return static_cast<u8>(registerValue >> (8 * (index & 7))); }

u8 fixedType(u64 a) {
    if (a < kMtrrFix64kEnd) return typeByte(snapshot.fix64k, a >> 16);
    if (a < kMtrrFix16kEnd) return typeByte(snapshot.fix16k[a < kMtrrFix16kSplit ? 0 : 1], a >> 14);
    const u64 index = (a >> 12) & 0x3F;  // one byte per 4 KB over the eight registers
    return typeByte(snapshot.fix4k[index >> 3], index);
}

u8 variableType(u64 a) {
    const u8 fallback = static_cast<u8>(snapshot.defType & kMtrrDefTypeMask);
    u32 count = static_cast<u32>(snapshot.capability & kMtrrCapCountMask);
    if (count > kMtrrMaxVariable) count = kMtrrMaxVariable;
    // Overlapping ranges: the smallest type number wins, which makes
    // uncacheable beat everything and write-through beat write-back.
    u8 best = kMtrrFirstInvalidType;
    for (u32 i = 0; i < count; ++i) {
        const u64 mask = snapshot.physMask[i];
        if ((mask & kMtrrMaskValid) == 0) continue;
        const u64 base = snapshot.physBase[i];
        if ((((a & mask) ^ base) & kMtrrBasePageMask) != 0) continue;
        const u8 type = static_cast<u8>(base & 0xFF);
        if (type < best) best = type;
    }
    return best < kMtrrFirstInvalidType ? best : fallback;
}

}  // namespace

void mtrrSnapshot() {
    const CpuLeaf* leaves = cpuGetInfoRecord();
    if (leaves == nullptr || (leaves[1].edx & kCpuid1EdxMtrr) == 0) return;
    snapshot.capability = cpuReadMsr(kMsrMtrrCap);
    snapshot.defType = cpuReadMsr(kMsrMtrrDefType);
    snapshot.fix64k = cpuReadMsr(kMsrMtrrFix64k00000);
    snapshot.fix16k[0] = cpuReadMsr(kMsrMtrrFix16k80000);
    snapshot.fix16k[1] = cpuReadMsr(kMsrMtrrFix16kA0000);
    for (u32 i = 0; i < kMtrrFix4kRegisters; ++i) snapshot.fix4k[i] = cpuReadMsr(kMsrMtrrFix4kC0000 + i);
    u32 count = static_cast<u32>(snapshot.capability & kMtrrCapCountMask);
    if (count > kMtrrMaxVariable) count = kMtrrMaxVariable;
    for (u32 i = 0; i < count; ++i) {
        snapshot.physBase[i] = cpuReadMsr(kMsrMtrrPhysBase0 + 2 * i);
        snapshot.physMask[i] = cpuReadMsr(kMsrMtrrPhysBase0 + 2 * i + 1);
    }
    snapshot.taken = true;
}

u8 mtrrMemoryType(u64 address) {
    if (!snapshot.taken || (snapshot.defType & kMtrrEnable) == 0) return kMtrrUncacheable;
    if (address < kMtrrFixedEnd && (snapshot.defType & kMtrrFixedEnable) != 0) return fixedType(address);
    return variableType(address);
}

const MtrrSnapshot& mtrrGetSnapshot() { return snapshot; }

void mtrrReset() { snapshot = MtrrSnapshot{}; }
