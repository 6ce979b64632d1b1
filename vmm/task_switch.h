// The 32-bit hardware task switch of a guest CPU whose state is an EmuCpu:
// the checks of the outgoing and incoming task, the save into the outgoing
// TSS, the busy bits and the back-link, the load of the incoming task and
// the error code an exception through a task gate pushes. Vendor-neutral:
// the exit comes as the neutral record, the guest's memory through
// TaskSwitchMemory; where the outgoing task resumes is the vendor's to say
// (the instruction's length, or its decode).
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/types.h"
#include "vmm/vm_exit.h"

// The 104 bytes of a 32-bit TSS a task switch reads and writes.
constexpr u32 kTaskState32Size = 104;
struct __attribute__((packed)) TaskState32 {
    u16 link, reserved0;
    u32 stacks[6];  // ESP0, SS0, ESP1, SS1, ESP2, SS2
    u32 cr3, eip, eflags;
    u32 gpr[8];      // EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI
    u32 segment[6];  // ES, CS, SS, DS, FS, GS: selector in the low half
    u32 ldt;
    u16 trap, ioMapBase;
};
static_assert(sizeof(TaskState32) == kTaskState32Size, "a 32-bit TSS is 104 bytes");
static_assert(__builtin_offsetof(TaskState32, cr3) == 28, "TSS layout");
static_assert(__builtin_offsetof(TaskState32, gpr) == 40, "TSS layout");
static_assert(__builtin_offsetof(TaskState32, segment) == 72, "TSS layout");
static_assert(__builtin_offsetof(TaskState32, ldt) == 96, "TSS layout");

// The guest's linear memory, through the paging c->cr3 names at the call
// (the switch points it at the incoming task's tables for the error code's
// stack slot), refused outside the OS's memory.
class TaskSwitchMemory {
public:
    virtual bool access(u64 linear, u32 size, void* buffer, bool write) = 0;
    // Every page of [linear, linear + size) translates for a write into the OS's memory.
    virtual bool writable(u64 linear, u32 size) = 0;

protected:
    ~TaskSwitchMemory() = default;
};

// The memory of a switch on c's own paging and CR0.WP, into c's OS's
// checked memory: what a CPU whose state is all in c hands the switch.
class TaskSwitchCpuMemory final : public TaskSwitchMemory {
public:
    explicit TaskSwitchCpuMemory(EmuCpu* c) : cpu_(c) {}
    bool access(u64 linear, u32 size, void* buffer, bool write) override;
    bool writable(u64 linear, u32 size) override;

private:
    EmuCpu* cpu_;
};

// What a switch came to. A refused one wrote nothing: the guest takes #TS
// (vm_exit.h) at the instruction or event that started it. A failed one
// had written (a segment of the incoming task did not load): the OS stops.
enum class TaskSwitchResult : u8 { Done, Refused, Failed };

// The switch exit names, the outgoing task resuming at resume. Everything it
// reads and writes is checked before the first write: a TSS, descriptor or
// stack slot outside the OS's memory, a TSS shorter than 104 bytes or a
// selector that names no 32-bit TSS in the right busy state refuses it.
// Done: c holds the incoming task, CR0.TS set, and the CS-loaded event (and
// a mode check where it leaves protected mode) queued.
TaskSwitchResult taskSwitch32(EmuCpu* c, TaskSwitchMemory* memory, const VmExitTaskSwitch& task, u64 resume);

// The length of the instruction at the start of bytes (count of them; code32
// the code segment's default size) that started a switch from source: the
// far CALL, far JMP or IRET, or for a gate the INT n, INT3, INTO or INT1 of
// a software event. 0 when the bytes are not that instruction.
u32 taskSwitchInstructionLength(const u8* bytes, u32 count, bool code32, VmTaskSource source);

// A segment register as a VMCS or VMCB holds it (access rights in the VMX
// form, 0 for an unusable one; the expanded limit) into a switch's EmuCpu,
// for the monitors, whose headers cannot stand beside the emulator's.
void taskSwitchSegmentSet(EmuSegCache* cache, u16 selector, u64 base, u16 accessRights, u64 limit);
