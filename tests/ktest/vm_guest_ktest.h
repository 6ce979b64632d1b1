// The virtualized test guest both virtual CPUs run, and the pieces of the
// VM a kernel test builds around it by hand: the guest's code (flat 32-bit
// protected mode at guest-physical 1 MB, and a real-mode guest), its trapped
// device and interrupt source, the VM's CPUID model, the entry states and a
// memory-mapped device. Included by one kernel test image each.
#pragma once

#include "emu/emu_cpu.h"
#include "kernel/kit/page_pool.h"
#include "kernel/klib/klib.h"
#include "memory/guest_memory.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "vm/vm_os.h"
#include "tests/ktest/ktest.h"
#include "vm/vm_svm.h"
#include "vmm/vm_bus.h"
#include "vmm/vmcb.h"
#include "vmm/vm_io_bus.h"
#include "vmm/vm_mmio_bus.h"

// The guest: flat 32-bit protected mode without paging at guest-physical
// 1 MB. Every address it uses is its own (1 MB plus the offset in the blob).
asm(R"(
    .section .rodata.ktest_guest, "a"
    .code32
    .set GB, 0x100000
    .set COM, 0x2F8
    .set MAILBOX, 0xF000
    .global ktestGuestStart
ktestGuestStart:
    lgdt GB + (gdtr - ktestGuestStart)
    ljmp $0x08, $(GB + (1f - ktestGuestStart))
1:  movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $(GB + 0xE000), %esp
    # IDT entry 0x40: the handler as a 32-bit interrupt gate.
    movl $(GB + (handler - ktestGuestStart)), %eax
    movl $(GB + (idt - ktestGuestStart) + 0x40 * 8), %edi
    movw %ax, (%edi)
    movw $0x08, 2(%edi)
    movw $0x8E00, 4(%edi)
    shrl $16, %eax
    movw %ax, 6(%edi)
    lidt GB + (idtr - ktestGuestStart)

    movl $(GB + (hello - ktestGuestStart)), %esi
    call print

    # CPUID leaf 0 from the VM's model.
    xorl %eax, %eax
    cpuid
    movl %ebx, GB + (vendor - ktestGuestStart)
    movl %edx, GB + (vendor - ktestGuestStart) + 4
    movl %ecx, GB + (vendor - ktestGuestStart) + 8
    movl %eax, %ebx
    movl $(GB + (cpuidMsg - ktestGuestStart)), %esi
    call print
    movl $(GB + (vendor - ktestGuestStart)), %esi
    call print
    movl $(GB + (leafMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    # The trapped device.
    movw $0x510, %dx
    inl %dx, %eax
    movl %eax, %ebx
    movl $(GB + (trappedMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    # An interrupt from the hypervisor: the device raises vector 0x40.
    movl $1, %eax
    movw $0x510, %dx
    outl %eax, %dx
    sti
    movl $100000000, %ecx
2:  cmpl $0, GB + (taken - ktestGuestStart)
    jne 3f
    pause
    decl %ecx
    jnz 2b
3:  cli
    movl $(GB + (intMsg - ktestGuestStart)), %esi
    call print
    movl GB + (taken - ktestGuestStart), %eax
    call hex
    call newline

    # A port nobody gave this OS.
    movw $0x600, %dx
    inl %dx, %eax
    movl %eax, %ebx
    movl $(GB + (portMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    # A page of the host: read, write, read again.
    movl GB + MAILBOX, %edi
    movl (%edi), %ebx
    movl $0xDEADBEEF, (%edi)
    movl (%edi), %ebp
    movl $(GB + (pageMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    movl $(GB + (afterMsg - ktestGuestStart)), %esi
    call print
    movl %ebp, %eax
    call hex
    call newline

    # A device register: read, then written.
    movl $0xFEB00010, %edi
    movl (%edi), %ebx
    movl $0x13572468, (%edi)
    movl $(GB + (deviceMsg - ktestGuestStart)), %esi
    call print
    movl %ebx, %eax
    call hex
    call newline

    movl $(GB + (haltMsg - ktestGuestStart)), %esi
    call print
    cli
    hlt
4:  jmp 4b

handler:
    movl $0x40, GB + (taken - ktestGuestStart)
    iret

# print: the zero-terminated string at esi.
print:
    pushl %eax
5:  lodsb
    testb %al, %al
    jz 6f
    call putc
    jmp 5b
6:  popl %eax
    ret
newline:
    pushl %eax
    movb $10, %al
    call putc
    popl %eax
    ret
# hex: eax as eight digits.
hex:
    pushl %ecx
    pushl %edx
    movl %eax, %edx
    movl $8, %ecx
7:  roll $4, %edx
    movb %dl, %al
    andb $0xF, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 8f
    addb $7, %al
8:  call putc
    decl %ecx
    jnz 7b
    popl %edx
    popl %ecx
    ret
# putc: al to COM2 once its transmitter is empty (a bounded wait).
putc:
    pushl %ecx
    pushl %edx
    pushl %eax
    movl $100000, %ecx
    movw $(COM + 5), %dx
9:  inb %dx, %al
    testb $0x20, %al
    jnz 10f
    decl %ecx
    jnz 9b
10: popl %eax
    movw $COM, %dx
    outb %al, %dx
    popl %edx
    popl %ecx
    ret

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF
    .quad 0x00CF92000000FFFF
gdtr:
    .word 3 * 8 - 1
    .long GB + (gdt - ktestGuestStart)
idtr:
    .word 0x41 * 8 - 1
    .long GB + (idt - ktestGuestStart)
taken:
    .long 0
vendor:
    .fill 13, 1, 0
hello:      .asciz "GUEST hello through the passed-through COM port\n"
cpuidMsg:   .asciz "GUEST cpuid vendor "
leafMsg:    .asciz " max leaf "
trappedMsg: .asciz "GUEST trapped port reads "
intMsg:     .asciz "GUEST interrupt vector "
portMsg:    .asciz "GUEST unowned port reads "
pageMsg:    .asciz "GUEST host page reads "
afterMsg:   .asciz " after write "
deviceMsg:  .asciz "GUEST device reads "
haltMsg:    .asciz "GUEST halting\n"
    .balign 8
idt:
    .fill 0x41 * 8, 1, 0
    .global ktestGuestEnd
ktestGuestEnd:

# The second guest: real mode, its code segment's base at guest-physical
# 0x108000, its message read through CS.
    .code16
    .global ktestRealStart
ktestRealStart:
    movw $(rmsg - ktestRealStart), %si
11: movw $(COM + 5), %dx
    movw $0xFFFF, %cx
12: inb %dx, %al
    testb $0x20, %al
    jnz 13f
    loop 12b
13: movb %cs:(%si), %al
    testb %al, %al
    jz 14f
    movw $COM, %dx
    outb %al, %dx
    incw %si
    jmp 11b
14: cli
    hlt
rmsg: .asciz "GUEST real mode through CS base 0x108000\n"
    .global ktestRealEnd
ktestRealEnd:
    .code32
    .text
)");

extern "C" {
extern const u8 ktestGuestStart[];
extern const u8 ktestGuestEnd[];
extern const u8 ktestRealStart[];
extern const u8 ktestRealEnd[];
}

namespace {

constexpr u64 kGuestBase = 0x100000;
constexpr u32 kGuestSize = 0x10000;
constexpr u32 kMailbox = 0xF000;
constexpr u32 kGuestEsp = 0xE000;
constexpr u16 kTrappedPort = 0x510;
constexpr u32 kTrappedValue = 0x5A5A0510;
constexpr u8 kGuestVector = 0x40;
constexpr u32 kHostPattern = 0xA5C3A5C3;
constexpr u32 kTablePoolSize = 64 * 4096;

u32 addressOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// The VM a kernel test builds by hand around os: one view on cpu, a 16-page
// pool (the CPU state's host space and the virtual CPU's pages), the MMIO
// bus and the port bus over ioPermissions, where every access past port
// 0xFFFF leaves the guest and COM2 is passed through.
VmOs* buildVm(OsRecord* os, u8 cpu, u8* ioPermissions, PagePool** poolOut) {
    VmOs* vm = new VmOs;
    ktestCheck(vm != nullptr, "no VM");
    vm->os = os;
    vm->views = new VmOsView[1];
    ktestCheck(vm->views != nullptr, "no view");
    vm->viewCount = 1;
    vm->views[0].hostCpu = cpu;
    vm->views[0].guestApicId = cpu;
    vm->views[0].vm = vm;
    PagePool* pool = new PagePool;
    ktestCheck(pool != nullptr && pagePoolInitOwned(pool, 16 * 4096) == 0, "the VM's page pool");
    VmBus* bus = new VmBus;
    ktestCheck(bus != nullptr, "no bus");
    vm->bus = bus;
    vmmioBusInit(&bus->mmio, vm, pool, nullptr, cpu, false);
    memset(ioPermissions + 2 * kVioBitmapHalf, 0xFF, kSvmIoPermissionMapSize - 2 * kVioBitmapHalf);
    vioBusInitFor(&bus->io, vm, cpu, false, ioPermissions);
    vioSetPassThrough(&bus->io, 0x2F8, 0x2FF, true);
    *poolOut = pool;
    return vm;
}

// The trapped port's device and the guest CPU's interrupt source.
struct TestDevice {
    volatile u8 raised = 0;
    u32 accepted = 0;
    u32 reads = 0;
    void access(IoAccess* a) {
        if (a->isRead != 0) {
            ++reads;
            a->value = kTrappedValue;
        } else if (a->value == 1) {
            raised = 1;
        }
    }
};
TestDevice device;

bool irqPending(void* context, bool* extInt, u8* highest) {
    TestDevice* d = static_cast<TestDevice*>(context);
    if (d->raised == 0) return false;
    *extInt = false;
    *highest = kGuestVector;
    return true;
}
u8 irqAccept(void* context) {
    TestDevice* d = static_cast<TestDevice*>(context);
    if (d->raised == 0) return 0;
    d->raised = 0;
    ++d->accepted;
    return kGuestVector;
}
bool irqNmi(void*) { return false; }
const VmSvmIrqSource kSource{&device, irqPending, irqAccept, irqNmi, nullptr};

// The VM's CPUID model: a vendor of its own and one basic leaf.
void cpuidModel(void*, EmuCpu* cpu) {
    const u32 leaf = static_cast<u32>(cpu->gpr(kGuestRax));
    cpu->gpr(kGuestRax) = leaf == 0 ? 1 : 0;
    cpu->gpr(kGuestRbx) = leaf == 0 ? 0x74727651 : 0;  // "Qvrt"
    cpu->gpr(kGuestRdx) = leaf == 0 ? 0x73657547 : 0;  // "Gues"
    cpu->gpr(kGuestRcx) = leaf == 0 ? 0x55504374 : 0;  // "tCPU"
}

void queueEvent(EmuCpu* cpu, u32 event) { emuQueueEvent(cpu, event); }
const VmOsHooks kHooks = [] {
    VmOsHooks s{};
    s.queueEvent = queueEvent;
    return s;
}();

OsRecord os{};
OsModeRecord mode{};
GuestMemory guestView{};

// The OS on cpu and its mode record: nested tables from tablePool (an
// image's block of kTablePoolSize bytes), HLT exits on its boot CPU.
void initOsRecords(u8 cpu, u8* tablePool) {
    ktestCheck(pagePoolInitBlock(addressOf(tablePool), kTablePoolSize), "the table pool");
    os.osNumber = 1;
    os.bootCpu = cpu;
    os.cpuCount = 1;
    os.modeRecord = &mode;
    mode.tablePoolBase = addressOf(tablePool);
    mode.tablePoolSize = kTablePoolSize;
    mode.exitsFirmware = kExitsFirmwareExitHlt;
    // As the mode evaluation leaves it on a processor that offers it.
    mode.hardwareVirt |= kHardwareVirtUnrestrictedGuest;
}

// A loaded segment cache: selector, base 0, byte-granular limit, access
// rights in the VMX form.
void setSegment(EmuSegCache* cache, u16 selector, u16 accessRights, u32 limit, u64 base = 0) {
    cache->selector = cache->visibleSelector = selector;
    cache->base = base;
    cache->limit = limit;
    cache->effLimit = limit;
    cache->accessRights = accessRights;
    cache->present = (accessRights & kSegAttrPresent) != 0 ? 1 : 0;
    cache->defaultBig = (accessRights & kSegAttrDefaultBig) != 0 ? 1 : 0;
    cache->loaded = 1;
}

void setFlatState(EmuCpu* cpu) {
    setSegment(&cpu->cs, 0x08, 0xC09B, 0xFFFFFFFF);
    EmuSegCache* data[] = {&cpu->ds, &cpu->es, &cpu->ss, &cpu->fs, &cpu->gs};
    for (EmuSegCache* s : data) setSegment(s, 0x10, 0xC093, 0xFFFFFFFF);
    setSegment(&cpu->ldtr, 0, 0x82, 0);
    setSegment(&cpu->tr, 0, 0x8B, 0x67);
    cpu->cr0 = 0x11;
    cpu->cr3 = 0;
    cpu->cr4 = 0;
    cpu->eflags = 2;
    cpu->rip() = kGuestBase;
    cpu->gpr(kGuestRsp) = kGuestBase + kGuestEsp;
    cpu->mode = kEmuModeProtected;
    cpu->cpuid = cpuidModel;
}

constexpr u32 kRealCode = 0x8000;  // offset of the real-mode guest in the guest's memory

[[maybe_unused]] void setRealState(EmuCpu* cpu) {
    setSegment(&cpu->cs, 0, 0x9B, 0xFFFF, kGuestBase + kRealCode);
    EmuSegCache* data[] = {&cpu->ds, &cpu->es, &cpu->ss, &cpu->fs, &cpu->gs};
    for (EmuSegCache* s : data) setSegment(s, 0, 0x93, 0xFFFF);
    setSegment(&cpu->ldtr, 0, 0x82, 0xFFFF);
    setSegment(&cpu->tr, 0, 0x8B, 0xFFFF);
    cpu->gdtr = EmuTableReg{0xFFFF, 0};
    cpu->idtr = EmuTableReg{0x3FF, 0};
    cpu->cr0 = 0x10;
    cpu->eflags = 2;
    cpu->rip() = 0;
    cpu->gpr(kGuestRsp) = 0;
    cpu->mode = kEmuModeReal;
}

}  // namespace

// A memory-mapped device at guest-physical 0xFEB00000.
constexpr u32 kDeviceBase = 0xFEB00000;
class TestMmio final : public VmmioDevice {
public:
    u32 reads = 0, writes = 0, lastWrite = 0;
    bool read(u32 addressLow, u32, u32 size, void* value) override {
        ++reads;
        const u32 v = 0xC0FFEE00u | (addressLow & 0xFF);
        memcpy(value, &v, size < 4 ? size : 4);
        return true;
    }
    bool write(u32, u32, u32, void* value) override {
        ++writes;
        memcpy(&lastWrite, value, 4);
        return true;
    }
};
