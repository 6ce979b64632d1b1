// The hypervisor's descriptor state around the runs of a core: the record
// is loaded when the core context is built and before and after each run,
// and the flat start state is set up before the CPU restarts.
#include "cpu/descriptors.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/lock.h"
#include "vm/core_context.h"

namespace {

constexpr u32 kCr0Pg = 1u << 31;
constexpr u16 kSelectorIndex = 0xFFF8;
constexpr u16 kSelectorLdt = 1u << 2;
constexpr u32 kDescTypeShift = 40;
constexpr u64 kDescTypeMask = 0xFull << kDescTypeShift;
constexpr u64 kDescSegment = 1ull << 44;  // S: code or data, not a system descriptor
constexpr u64 kDescTypeLdt = 2;
constexpr u64 kDescTypeTssAvailable = 9;
constexpr u64 kDescTypeTssBusy = 11;

u32 addressOf(const void* pointer) { return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer)); }

u64 systemType(u64 descriptor) {
    if ((descriptor & kDescSegment) != 0) return 0;
    return (descriptor & kDescTypeMask) >> kDescTypeShift;
}

u32 descriptorLimit(u64 d) {
    const u32 limit = static_cast<u32>((d & 0xFFFF) | ((d >> 32) & 0xF0000));
    constexpr u64 kGranularity = 1ull << 55;
    return (d & kGranularity) != 0 ? (limit << 12) | 0xFFF : limit;
}

// Where a selector's descriptor lies in the table it names; false outside
// the table's limit.
bool descriptorAt(const DescriptorPointer& gdt, u16 ldt, u16 selector, u32* address) {
    u32 base = gdt.base;
    u32 limit = gdt.limit;
    if ((selector & kSelectorLdt) != 0) {
        u32 at = 0;
        if ((ldt & kSelectorIndex) == 0 || !descriptorAt(gdt, 0, ldt, &at)) return false;
        const u64 d = hwPhysRead64(at);
        if (systemType(d) != kDescTypeLdt) return false;
        base = gdtDescriptorBase(d);
        limit = descriptorLimit(d);
    }
    const u32 index = selector & kSelectorIndex;
    if (static_cast<u64>(index) + 7 > limit) return false;
    *address = base + index;
    return true;
}

// With paging on the tables may lie where only paging reaches: the CPU
// goes on with a copy of its GDT in the heap, then flat.
u8* leavePaging() {
    if ((hwReadCr0() & kCr0Pg) == 0) return nullptr;
    DescriptorPointer gdt{};
    hwSgdt(&gdt);
    const u32 size = static_cast<u32>(gdt.limit) + 1;
    u8* copy = new u8[size];
    if (copy != nullptr) {
        memset(copy, 0, size);
        hwPhysRead(gdt.base, copy, size);
        const DescriptorPointer moved{gdt.limit, addressOf(copy)};
        hwLgdt(&moved);
    }
    hwWriteCr0(hwReadCr0() & ~kCr0Pg);
    return copy;
}

// The CPUs of an OS share one GDT, and LTR faults on a busy TSS: the busy
// bit is cleared and the TSS loaded under the CPU record's lock, which the
// record's own load takes too, so no other CPU's LTR comes in between.
void loadTaskRegister(u32 at, u16 selector) {
    cpuStartRecord* record = intGetVectorRecords();
    const u16 holder = static_cast<u16>(cpuGetApicId());
    lockAcquire(&record->lock, holder, kCpuRecordLock);
    u64 d = hwPhysRead64(at);
    if (systemType(d) == kDescTypeTssBusy) {
        d = (d & ~kDescTypeMask) | (kDescTypeTssAvailable << kDescTypeShift);
        hwPhysWrite64(at, d);
    }
    if (systemType(d) == kDescTypeTssAvailable) hwLtr(selector);
    lockRelease(&record->lock, holder);
}

}  // namespace

void coreLoadDescriptorState(const CoreDescriptorRecord* record, const OsRecord*) {
    const u32 flags = hwGetFlags();
    hwCli();
    u8* copy = leavePaging();
    hwLgdt(&record->gdtr);
    delete[] copy;
    u16 ldt = 0;
    u32 at = 0;
    if ((record->ldtr & kSelectorIndex) != 0 && descriptorAt(record->gdtr, 0, record->ldtr, &at) &&
        systemType(hwPhysRead64(at)) == kDescTypeLdt)
        ldt = record->ldtr;
    hwLldt(ldt);
    if ((record->tr & kSelectorIndex) != 0 && descriptorAt(record->gdtr, ldt, record->tr, &at))
        loadTaskRegister(at, record->tr);
    hwLidt(&record->idtr);
    hwWriteCr3(static_cast<u32>(record->cr3));
    hwWriteCr4(record->cr4);
    hwWriteCr0(record->cr0);
    if ((flags & kFlagsIf) != 0) hwSti();
}

void coreLoadRestartDescriptors() {
    const DescriptorPointer none{0, 0};
    hwLidt(&none);
    const DescriptorPointer gdt{static_cast<u16>(kStartGdtLimit), addressOf(cpuStartGdt)};
    cpuLoadGdtAndSegments(&gdt, kSelData);
}
