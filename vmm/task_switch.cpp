// The 32-bit hardware task switch on an EmuCpu, shared by the virtual CPUs.
#include "vmm/task_switch.h"

#include "emu/desc_helpers.h"
#include "kernel/control_regs.h"
#include "vmm/vm_guest_linear.h"

namespace {

// The part of the outgoing task's TSS the switch saves: CR3 up to the LDT selector.
constexpr u32 kTssSavedFirst = __builtin_offsetof(TaskState32, cr3);
constexpr u32 kTssSavedSize = __builtin_offsetof(TaskState32, trap) - kTssSavedFirst;
constexpr u64 kTssMinLimit = kTaskState32Size - 1;
constexpr u64 kTss32LastBase = 0xFFFFFFFFull - kTaskState32Size;  // a 32-bit TSS ends below 4 GB
constexpr u8 kDescTypeMask = 0x1F;                                // S and the type
constexpr u8 kDescTss32Available = 0x09;
constexpr u8 kDescTss32Busy = 0x0B;
constexpr u8 kDescTssBusy = 0x02;  // the type bit that tells the two apart
constexpr u8 kDescLdt = 0x02;
constexpr u8 kDescPresent = 0x80;
constexpr u8 kDescSegment = 0x10;  // S: code or data
constexpr u8 kDescCode = 0x08;
constexpr u8 kDescExpandDown = 0x04;
constexpr u8 kDescWritable = 0x02;
constexpr u8 kDescGranular = 0x80;  // in limitHighFlags
constexpr u8 kDescBig = 0x40;       // in limitHighFlags
constexpr u32 kDescAccessByte = __builtin_offsetof(SegmentDescriptor, access);
constexpr u16 kSelectorLocal = 1u << 2;
constexpr u16 kSelectorIndex = 0xFFF8;
constexpr u16 kAttrTssBusy = 1u << 1;
constexpr u32 kFlagNt = 1u << 14;
constexpr u32 kFlagVm = 1u << 17;
constexpr u64 kPage = 0x1000;

u64 descriptorBase(const SegmentDescriptor& d) {
    return static_cast<u64>(d.baseLow) | static_cast<u64>(d.baseMiddle) << 16 | static_cast<u64>(d.baseHigh) << 24;
}

u64 descriptorLimit(const SegmentDescriptor& d) {
    const u64 limit = static_cast<u64>(d.limitLow) | static_cast<u64>(d.limitHighFlags & 0xF) << 16;
    return (d.limitHighFlags & kDescGranular) != 0 ? (limit << 12) | 0xFFF : limit;
}

constexpr u32 kCr0Pe = 1u << 0;
constexpr u32 kFlagIf = 1u << 9;
constexpr u32 kFlagsFixedClear = (1u << 3) | (1u << 5) | (1u << 15);
constexpr u32 kFlagsFixedSet = 1u << 1;

u32 low32(u64 value) { return static_cast<u32>(value); }

// The descriptor selector names in a table at tableBase.
bool readDescriptor(TaskSwitchMemory* memory, u64 tableBase, u64 tableLimit, u16 selector, SegmentDescriptor* d) {
    const u64 at = selector & kSelectorIndex;
    if (at == 0 || at + sizeof(*d) - 1 > tableLimit) return false;
    return memory->access(tableBase + at, sizeof(*d), d, false);
}

// Where a dword pushed on the stack SS:ESP lands (a virtual-8086 SS is a
// paragraph), checked for a write; newEsp is ESP after the push.
bool taskStackSlot(EmuCpu* c, TaskSwitchMemory* memory, u16 ss, u16 ldt, u32 esp, bool v86, u64* linear, u32* newEsp) {
    u64 base = static_cast<u64>(ss) << 4, limit = 0xFFFF;
    bool big = false, expandDown = false;
    if (!v86) {
        u64 tableBase = c->gdtr.base, tableLimit = c->gdtr.limit;
        if ((ss & kSelectorLocal) != 0) {
            SegmentDescriptor l{};
            if ((ldt & kSelectorLocal) != 0 || !readDescriptor(memory, tableBase, tableLimit, ldt, &l)) return false;
            if ((l.access & (kDescPresent | kDescTypeMask)) != (kDescPresent | kDescLdt)) return false;
            tableBase = descriptorBase(l);
            tableLimit = descriptorLimit(l);
        }
        SegmentDescriptor d{};
        if (!readDescriptor(memory, tableBase, tableLimit, ss, &d)) return false;
        constexpr u8 kKind = kDescPresent | kDescSegment | kDescCode | kDescWritable;
        if ((d.access & kKind) != (kDescPresent | kDescSegment | kDescWritable)) return false;
        base = descriptorBase(d);
        limit = descriptorLimit(d);
        big = (d.limitHighFlags & kDescBig) != 0;
        expandDown = (d.access & kDescExpandDown) != 0;
    }
    // A 16-bit stack wraps SP and keeps ESP's upper half.
    const u64 top = big ? 0xFFFFFFFFull : 0xFFFFull;
    const u64 offset = ((esp & top) - 4) & top;
    const bool inside = expandDown ? offset > limit && offset + 3 <= top : offset + 3 <= limit;
    if (!inside || base + offset + 3 > 0xFFFFFFFFull) return false;
    *linear = base + offset;
    *newEsp = big ? low32(offset) : (esp & 0xFFFF0000u) | low32(offset);
    return memory->writable(*linear, 4);
}

// A legacy prefix: what may stand before a far CALL, far JMP or IRET.
bool legacyPrefix(u8 b) {
    constexpr u8 kPrefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
    for (u8 prefix : kPrefixes)
        if (b == prefix) return true;
    return false;
}

// The length of the far CALL, far JMP or IRET at the start of bytes (0 when
// it is none of them), so that the outgoing task resumes after it as it
// does on the processor.
u32 farTransferLength(const u8* bytes, u32 count, bool code32, bool* iret) {
    bool op32 = code32, addr32 = code32;
    u32 i = 0;
    while (i < count && legacyPrefix(bytes[i])) {
        if (bytes[i] == 0x66) op32 = !code32;
        if (bytes[i] == 0x67) addr32 = !code32;
        ++i;
    }
    if (i >= count) return 0;
    const u8 opcode = bytes[i++];
    *iret = opcode == 0xCF;
    if (opcode == 0xCF) return i;
    if (opcode == 0x9A || opcode == 0xEA) return i + (op32 ? 6 : 4);  // ptr16:16/32
    if (opcode != 0xFF || i >= count) return 0;
    const u8 modrm = bytes[i++];
    const u8 mod = static_cast<u8>(modrm >> 6), reg = static_cast<u8>((modrm >> 3) & 7), rm = modrm & 7;
    if (mod == 3 || (reg != 3 && reg != 5)) return 0;  // CALL/JMP m16:16/32 only
    if (addr32) {
        if (rm == 4) {
            if (i >= count) return 0;
            if (mod == 0 && (bytes[i] & 7) == 5) i += 4;
            ++i;
        }
        if (mod == 0 && rm == 5) i += 4;
        else if (mod == 1) i += 1;
        else if (mod == 2) i += 4;
    } else {
        if (mod == 0 && rm == 6) i += 2;
        else if (mod == 1) i += 1;
        else if (mod == 2) i += 2;
    }
    return i <= count ? i : 0;
}

}  // namespace

void taskSwitchSegmentSet(EmuSegCache* cache, u16 selector, u64 base, u16 accessRights, u64 limit) {
    emuSegCacheSet(cache, selector, base, accessRights, limit);
}

u32 taskSwitchInstructionLength(const u8* bytes, u32 count, bool code32, VmTaskSource source) {
    if (count == 0) return 0;
    if (source == VmTaskSource::Gate)
        return bytes[0] == 0xCD ? 2 : (bytes[0] == 0xCC || bytes[0] == 0xCE || bytes[0] == 0xF1) ? 1 : 0;
    bool iret = false;
    const u32 length = farTransferLength(bytes, count, code32, &iret);
    return iret == (source == VmTaskSource::Iret) ? length : 0;
}

// A task switch never runs in long mode: the processor refuses one there.
bool TaskSwitchCpuMemory::access(u64 linear, u32 size, void* buffer, bool write) {
    return vmGuestAccessLinear(cpu_, false, (cpu_->cr0 & kCr0Wp) != 0, linear, size, buffer, write);
}

bool TaskSwitchCpuMemory::writable(u64 linear, u32 size) {
    const u64 last = linear + size - 1;
    for (u64 page = linear & ~(kPage - 1); page <= last; page += kPage) {
        u64 physical = 0;
        const u64 at = page < linear ? linear : page;
        if (!vmGuestLinearToPhysical(cpu_, false, (cpu_->cr0 & kCr0Wp) != 0, at, true, &physical)) return false;
        if (cpu_->memory == nullptr || !gmContains(cpu_->memory, physical, 1)) return false;
    }
    return true;
}

TaskSwitchResult taskSwitch32(EmuCpu* c, TaskSwitchMemory* memory, const VmExitTaskSwitch& task, u64 resume) {
    const VmTaskSource source = task.source;
    // A CALL or an event nests the incoming task under the outgoing one (the
    // back-link, NT, both busy); a JMP or IRET leaves the outgoing task idle.
    const bool nests = source == VmTaskSource::Call || source == VmTaskSource::Gate;
    const bool pushes = task.hasErrorCode != 0;

    // Everything the switch reads and writes is checked before the first
    // write: a TSS, descriptor or stack slot outside the OS's memory, a TSS
    // shorter than 104 bytes or a selector that names no 32-bit TSS in the
    // right busy state refuses the switch.
    if (c->tr.effLimit < kTssMinLimit || c->tr.base > kTss32LastBase) return TaskSwitchResult::Refused;
    TaskState32 outgoing{};
    if (!memory->access(c->tr.base, kTaskState32Size, &outgoing, false) ||
        !memory->writable(c->tr.base + kTssSavedFirst, kTssSavedSize))
        return TaskSwitchResult::Refused;
    const u16 selector = task.selector;
    SegmentDescriptor d{};
    if ((selector & kSelectorLocal) != 0 || !readDescriptor(memory, c->gdtr.base, c->gdtr.limit, selector, &d))
        return TaskSwitchResult::Refused;
    const u8 type = d.access & kDescTypeMask;
    if ((type != kDescTss32Available && type != kDescTss32Busy) || (d.access & kDescPresent) == 0)
        return TaskSwitchResult::Refused;
    // An IRET returns to the task that nested the current one, busy since;
    // any other switch enters an idle task, which would else be entered twice.
    if ((type == kDescTss32Busy) != (source == VmTaskSource::Iret)) return TaskSwitchResult::Refused;
    const u64 incomingAccess = c->gdtr.base + (selector & kSelectorIndex) + kDescAccessByte;
    if (source != VmTaskSource::Iret && !memory->writable(incomingAccess, 1)) return TaskSwitchResult::Refused;
    const u64 limit = descriptorLimit(d);
    const u64 base = descriptorBase(d);
    TaskState32 incoming{};
    if (limit < kTssMinLimit || !memory->access(base, kTaskState32Size, &incoming, false) ||
        (nests && !memory->writable(base, 2)))
        return TaskSwitchResult::Refused;
    SegmentDescriptor old{};
    const u64 outgoingAccess = c->gdtr.base + (c->tr.selector & kSelectorIndex) + kDescAccessByte;
    if (!nests && ((c->tr.selector & kSelectorLocal) != 0 ||
                   !readDescriptor(memory, c->gdtr.base, c->gdtr.limit, c->tr.selector, &old) ||
                   (old.access & kDescTypeMask) != kDescTss32Busy || !memory->writable(outgoingAccess, 1)))
        return TaskSwitchResult::Refused;
    // The error code goes on the incoming task's stack, reached through the
    // incoming task's paging.
    u64 errorAt = 0;
    u32 errorEsp = 0;
    if (pushes) {
        const u64 cr3 = c->cr3;
        c->cr3 = incoming.cr3;
        const bool slot = taskStackSlot(c, memory, static_cast<u16>(incoming.segment[2]),
                                        static_cast<u16>(incoming.ldt), incoming.gpr[kGuestRsp],
                                        (incoming.eflags & kFlagVm) != 0, &errorAt, &errorEsp);
        c->cr3 = cr3;
        if (!slot) return TaskSwitchResult::Refused;
    }

    // The outgoing task's state.
    outgoing.cr3 = low32(c->cr3);
    outgoing.eip = low32(resume);
    // The task an IRET leaves is no longer nested.
    outgoing.eflags = source == VmTaskSource::Iret ? c->eflags & ~kFlagNt : c->eflags;
    for (u32 i = 0; i < 8; ++i) outgoing.gpr[i] = low32(c->gpr(i));
    const EmuSegCache* saved[6] = {&c->es, &c->cs, &c->ss, &c->ds, &c->fs, &c->gs};
    for (u32 i = 0; i < 6; ++i) outgoing.segment[i] = saved[i]->selector;
    outgoing.ldt = c->ldtr.selector;
    const u8* savedBytes = reinterpret_cast<const u8*>(&outgoing) + kTssSavedFirst;
    if (!memory->access(c->tr.base + kTssSavedFirst, kTssSavedSize, const_cast<u8*>(savedBytes), true))
        return TaskSwitchResult::Failed;
    if (nests) {
        // The back-link names the outgoing task, to which IRET returns.
        u16 link = c->tr.selector;
        if (!memory->access(base, sizeof(link), &link, true)) return TaskSwitchResult::Failed;
    } else {
        u8 idle = static_cast<u8>(old.access & ~kDescTssBusy);
        if (!memory->access(outgoingAccess, 1, &idle, true)) return TaskSwitchResult::Failed;
    }
    if (source != VmTaskSource::Iret) {
        u8 busy = static_cast<u8>(d.access | kDescTssBusy);
        if (!memory->access(incomingAccess, 1, &busy, true)) return TaskSwitchResult::Failed;
    }

    // The incoming task.
    c->tr.selector = selector;
    c->tr.visibleSelector = selector;
    if (emuLoadSegmentDescriptor(c, &c->tr) != 0) return TaskSwitchResult::Failed;
    c->tr.accessRights = static_cast<u16>(c->tr.accessRights | kAttrTssBusy);
    c->cr3 = incoming.cr3;
    c->rip() = incoming.eip;
    u32 flags = (incoming.eflags & ~kFlagsFixedClear) | kFlagsFixedSet;
    if (nests) flags |= kFlagNt;
    const u8 oldIf = (c->eflags & kFlagIf) != 0 ? 1 : 0;
    const u8 newIf = (flags & kFlagIf) != 0 ? 1 : 0;
    c->eflags = (flags & ~kFlagIf) | (c->eflags & kFlagIf);
    if (oldIf != newIf) emuSetGuestIf(c, newIf);
    for (u32 i = 0; i < 8; ++i) c->gpr(i) = incoming.gpr[i];
    // The LDT first: the other selectors may name it.
    c->ldtr.selector = static_cast<u16>(incoming.ldt);
    c->ldtr.visibleSelector = c->ldtr.selector;
    if (emuLoadSegmentDescriptor(c, &c->ldtr) != 0) return TaskSwitchResult::Failed;
    EmuSegCache* loaded[5] = {&c->ds, &c->ss, &c->es, &c->fs, &c->gs};
    const u32 slot[5] = {3, 2, 0, 4, 5};
    for (u32 i = 0; i < 5; ++i) {
        loaded[i]->selector = static_cast<u16>(incoming.segment[slot[i]]);
        loaded[i]->visibleSelector = loaded[i]->selector;
        if (emuLoadSegmentDescriptor(c, loaded[i]) != 0) return TaskSwitchResult::Failed;
    }
    c->cs.selector = static_cast<u16>(incoming.segment[1]);
    c->cs.visibleSelector = c->cs.selector;
    if (emuLoadSegmentDescriptor(c, &c->cs) != 0) return TaskSwitchResult::Failed;
    if (pushes) {
        u32 errorCode = task.errorCode;
        c->gpr(kGuestRsp) = errorEsp;
        if (!memory->access(errorAt, sizeof(errorCode), &errorCode, true)) return TaskSwitchResult::Failed;
    }
    // The incoming task's first FPU or SSE instruction raises #NM, so that
    // the OS can switch the FPU state lazily.
    c->cr0 |= kCr0Ts;
    // A switch into a virtual-8086 task leaves protected mode proper: the
    // core decides who runs it.
    if ((c->cr0 & kCr0Pe) == 0 || (flags & kFlagVm) != 0) emuQueueEvent(c, kEmuEvModeCheck);
    emuQueueEvent(c, kEmuEvCsLoaded);
    return TaskSwitchResult::Done;
}
