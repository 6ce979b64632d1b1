// A guest that enters IA-32e mode under the Intel virtual CPU on a 32-bit
// host: the host runs with PAE paging when the guest turns on paging with
// EFER.LME, so the vCPU leaves VMX, moves the host to long mode (with the
// identity tables this test brings), enters VMX again and launches the
// guest anew in IA-32e mode. The guest far-jumps into 64-bit code, computes
// with a 64-bit register, reads its EFER and prints through its passed-
// through COM port; its halt stops the VM. The vCPU's teardown takes the
// host back to PAE paging.
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "cpu/descriptors.h"
#include "kernel/hw.h"
#include "kernel/kit/page_pool.h"
#include "kernel/klib/klib.h"
#include "kernel/msr.h"
#include "memory/guest_memory.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"
#include "tests/ktest/vm_guest_ktest.h"
#include "vm/vm_os.h"
#include "vm/vm_vmx.h"
#include "vmm/vm_bus.h"
#include "vmm/vm_io_bus.h"

// The guest: flat 32-bit protected mode at guest-physical 1 MB; 4-level
// tables of its own map the low 2 MB with one large page.
asm(R"(
    .section .rodata.ktest_long_guest, "a"
    .code32
    .set GB, 0x100000
    .set COM, 0x2F8
    .set PML4, GB + 0xA000
    .set PDPT, GB + 0xB000
    .set PD, GB + 0xC000
    .global ktestLongGuestStart
ktestLongGuestStart:
    lgdt GB + (lgdtr - ktestLongGuestStart)
    ljmp $0x08, $(GB + (1f - ktestLongGuestStart))
1:  movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $(GB + 0xE000), %esp
    movl $(PDPT | 3), PML4
    movl $(PD | 3), PDPT
    movl $0x83, PD
    movl %cr4, %eax
    orl $0x20, %eax
    movl %eax, %cr4
    movl $PML4, %eax
    movl %eax, %cr3
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax
    wrmsr
    movl %cr0, %eax
    orl $0x80000000, %eax
    movl %eax, %cr0
    ljmp $0x18, $(GB + (long64 - ktestLongGuestStart))

    .code64
long64:
    leaq lhello(%rip), %rsi
    call lprint
    movabsq $0x123456789ABCDEF0, %rax
    shrq $32, %rax
    movq %rax, %rbx
    leaq lraxMsg(%rip), %rsi
    call lprint
    movl %ebx, %eax
    call lhex
    call lnewline
    movl $0xC0000080, %ecx
    rdmsr
    movl %eax, %ebx
    leaq leferMsg(%rip), %rsi
    call lprint
    movl %ebx, %eax
    call lhex
    call lnewline
    cli
    hlt
2:  jmp 2b

lprint:
3:  lodsb
    testb %al, %al
    jz 4f
    call lputc
    jmp 3b
4:  ret
lnewline:
    movb $10, %al
    jmp lputc
lhex:
    movl %eax, %edx
    movl $8, %ecx
5:  roll $4, %edx
    movb %dl, %al
    andb $0xF, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 6f
    addb $7, %al
6:  pushq %rcx
    pushq %rdx
    call lputc
    popq %rdx
    popq %rcx
    decl %ecx
    jnz 5b
    ret
lputc:
    movb %al, %ah
    movl $100000, %ecx
    movw $(COM + 5), %dx
7:  inb %dx, %al
    testb $0x20, %al
    jnz 8f
    decl %ecx
    jnz 7b
8:  movb %ah, %al
    movw $COM, %dx
    outb %al, %dx
    ret

    .balign 8
lgdt:
    .quad 0
    .quad 0x00CF9A000000FFFF
    .quad 0x00CF92000000FFFF
    .quad 0x00AF9A000000FFFF
lgdtr:
    .word 4 * 8 - 1
    .long GB + (lgdt - ktestLongGuestStart)
lhello:   .asciz "GUEST 64-bit code reached through IA-32e mode\n"
lraxMsg:  .asciz "GUEST RAX high half "
leferMsg: .asciz "GUEST EFER "
    .global ktestLongGuestEnd
ktestLongGuestEnd:
    .code32
    .text
)");

extern "C" {
extern const u8 ktestLongGuestStart[];
extern const u8 ktestLongGuestEnd[];
}

namespace {

alignas(4096) u8 guestMemory[kGuestSize];
alignas(4096) u8 ioPermissions[kSvmIoPermissionMapSize];
alignas(4096) u8 tablePool[kTablePoolSize];
alignas(4096) u64 pml4[512];
alignas(4096) u64 pdpt[512];
alignas(32) u64 paePdpt[4];
alignas(4096) u64 pageDirs[4][512];

// Identity tables over the low 4 GB, for PAE and for long mode.
void buildTables() {
    for (u32 d = 0; d < 4; ++d) {
        pdpt[d] = addressOf(pageDirs[d]) | 0x3;
        paePdpt[d] = addressOf(pageDirs[d]) | 0x1;
        for (u32 e = 0; e < 512; ++e) pageDirs[d][e] = ((static_cast<u64>(d) * 512 + e) << 21) | 0x83;
    }
    pml4[0] = addressOf(pdpt) | 0x3;
}

struct HostSwitch {
    u32 toLong = 0;
    u32 back = 0;
};
HostSwitch switches;

bool toLong(void*, u32* saved) {
    ++switches.toLong;
    *saved = 3;
    return cpuEnableLongMode(addressOf(pml4));
}
void back(void*, u32) {
    ++switches.back;
    if (cpuLeaveLongMode()) cpuEnablePaging(addressOf(paePdpt));
}
const VmVmxHostSwitch kSwitch = {nullptr, toLong, back};

}  // namespace

void bootContinue() {
    ktestStart();
    startRunUpTo("Init registry");
    cpuLoadDescriptorRecord(nullptr);
    intBuildIdts();
    hwCli();
    ktestCheck(cpuHasVmx() && cpuHasLongMode(), "the CPU reports no VMX or no long mode");
    buildTables();
    ktestCheck(cpuEnablePaging(addressOf(paePdpt)) && !cpuIsLongModeActive(), "PAE paging");
    const u8 self = static_cast<u8>(cpuGetApicId());

    const u32 codeSize = static_cast<u32>(ktestLongGuestEnd - ktestLongGuestStart);
    ktestCheck(codeSize < 0xA000, "the guest does not fit");
    memset(guestMemory, 0, sizeof(guestMemory));
    memcpy(guestMemory, ktestLongGuestStart, codeSize);
    gmInit(&guestView, nullptr);
    ktestStep(gmAddWindow(&guestView, kGuestBase, addressOf(guestMemory), kGuestSize), "the guest's memory window");

    initOsRecords(self, tablePool);
    // The OS may run in long mode.
    mode.guestKind = kGuestKindLongAllowed;
    vmOsSetHooks(&kHooks);

    PagePool* pool = nullptr;
    VmOs* vm = buildVm(&os, self, ioPermissions, &pool);
    hwOut8(0x2FB, 0x80);
    hwOut8(0x2F8, 1);
    hwOut8(0x2F9, 0);
    hwOut8(0x2FB, 0x03);

    VmCpuState* state = vmCpuStateCreate(vm, self, pool);
    emuCpuSetup(&state->emu, &guestView);
    setFlatState(&state->emu);
    ExecEngine* engine = vmVmxCreate(vm, &vm->views[0], self);
    ktestCheck(engine != nullptr, "vmVmxCreate failed");
    VmVmx* vmx = static_cast<VmVmx*>(engine);
    vmx->setHostSwitch(&kSwitch);
    vm->views[0].currentEngine = engine;
    logPrint(kKtestLogLevel, "KTEST 32-bit host with PAE paging runs the guest\n");

    const u32 result = execEngineRun(engine, 0);
    const VmVmxCounters& counters = vmx->counters();
    logPrint(kKtestLogLevel, "KTEST run ended with event %u after %u exits, host in long mode: %s\n", result,
             counters.exits, cpuIsLongModeActive() ? "yes" : "no");
    ktestCheck(result == kVmStopEvent, "the run did not end with the stop event");
    ktestCheck(switches.toLong == 1 && vmx->hostSwitchedToLong() && cpuIsLongModeActive(),
               "the host did not move to long mode");
    ktestCheck((vmx->guestEfer() & (kEferLme | kEferLma)) == (kEferLme | kEferLma), "the guest is not in IA-32e mode");
    logPrint(kKtestLogLevel, "KTEST guest EFER 0x%08X, exit to a 64-bit host\n", static_cast<u32>(vmx->guestEfer()));

    vmVmxDestroy(engine);
    ktestCheck(switches.back == 1 && !cpuIsLongModeActive() && (hwReadCr4() & kCr4Pae) != 0,
               "the teardown did not take the host back to PAE paging");
    logPrint(kKtestLogLevel, "KTEST teardown: host back in 32-bit mode with PAE paging\n");
    ktestPass();
}
