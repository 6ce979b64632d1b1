// The native guest entry on an emulated machine: with the hypervisor's paging
// on, a privileged "guest" is entered from its mode record and checks what it
// was handed (general registers, its own stack, flat selectors, paging and
// interrupts off), then ends QEMU itself with the pass or fail code.
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/heap.h"
#include "memory/mem_init.h"
#include "memory/paging.h"
#include "os/os_mode.h"
#include "os/os_records.h"
#include "os/os_start.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

extern "C" {
void ktestGuest();
extern u8 ktestGuestStackTop[];
}

asm(R"(
    .pushsection .bss
    .balign 16
    .fill 4096, 1, 0
    .globl ktestGuestStackTop
ktestGuestStackTop:
    .popsection
    .text
    .globl ktestGuest
ktestGuest:
    cmpl $0x2BADB002, %eax
    jne 1f
    cmpl $0x11111111, %ebx
    jne 1f
    cmpl $0x22222222, %ecx
    jne 1f
    cmpl $0x33333333, %edx
    jne 1f
    cmpl $0x44444444, %esi
    jne 1f
    cmpl $0x55555555, %edi
    jne 1f
    cmpl $0x66666666, %ebp
    jne 1f
    cmpl $ktestGuestStackTop, %esp
    jne 1f
    movl %cr0, %eax
    testl $0x80000000, %eax
    jnz 1f
    pushfl
    popl %eax
    testl $0x200, %eax
    jnz 1f
    movw %cs, %ax
    cmpw $0x08, %ax
    jne 1f
    movw %ss, %ax
    cmpw $0x10, %ax
    jne 1f
    movw %ds, %ax
    cmpw $0x10, %ax
    jne 1f
    movb $0x10, %al
    outb %al, $0xF4
1:  movb $0x11, %al
    outb %al, $0xF4
2:  hlt
    jmp 2b
)");

void bootContinue() {
    ktestStart();
    startRunUpTo("Init memory", "Read configuration");
    ktestCheck(memSetupPaging() != nullptr, "memSetupPaging failed");
    ktestCheck(memLoadPdpt(), "memLoadPdpt failed");

    static OsModeRecord record{};
    record.eip = static_cast<u32>(reinterpret_cast<uintptr_t>(ktestGuest));
    record.eax = 0x2BADB002;
    record.ebx = 0x11111111;
    record.ecx = 0x22222222;
    record.edx = 0x33333333;
    record.esi = 0x44444444;
    record.edi = 0x55555555;
    record.ebp = 0x66666666;
    record.esp = static_cast<u32>(reinterpret_cast<uintptr_t>(ktestGuestStackTop));
    static OsRecord os{};
    os.osNumber = 1;
    os.modeRecord = &record;
    logPrint(kKtestLogLevel, "KTEST entering the guest at 0x%X with paging %s\n", record.eip,
             memPagingActive() ? "on" : "off");
    osEnterGuest(&os);
}
