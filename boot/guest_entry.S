/* The native entry into a privileged guest: from flat 32-bit protected mode
   with paging off, the guest's segments and general registers are loaded
   from a GuestEntryFrame (os/os_start.h) and the CPU continues at CS:EIP.
   Frame reads after the data segments change go through CS, whose cached
   flat base stays until the final far return. */

#include "kernel/selectors.h"

#define EFLAGS_RESERVED 0x2

/* GuestEntryFrame */
#define G_EIP 0
#define G_CS 4
#define G_DS 6
#define G_ES 8
#define G_FS 10
#define G_GS 12
#define G_SS 14
#define G_EAX 16
#define G_EBX 20
#define G_ECX 24
#define G_EDX 28
#define G_ESI 32
#define G_EDI 36
#define G_EBP 40
#define G_ESP 44

    .text

/* cpuEnterGuest32(frame): does not return. ESP 0 in the frame calls the entry
   on the current stack (a near return comes back to guestReturned); any
   other ESP becomes the guest's stack. */
    .global cpuEnterGuest32
    .type cpuEnterGuest32, @function
cpuEnterGuest32:
    cli
    movl 4(%esp), %esi
    pushl $EFLAGS_RESERVED          /* IF, DF, TF, NT and IOPL clear */
    popfl

    movl %cs:G_ESP(%esi), %ecx
    movw %cs:G_SS(%esi), %ax
    movw %ax, %ss
    testl %ecx, %ecx
    jz 1f
    movl %ecx, %esp
    jmp 2f
1:  pushl $guestReturned
2:  movzwl %cs:G_CS(%esi), %eax     /* far pointer for the far return */
    pushl %eax
    pushl %cs:G_EIP(%esi)

    movw %cs:G_DS(%esi), %ax
    movw %ax, %ds
    movw %cs:G_ES(%esi), %ax
    movw %ax, %es
    movw %cs:G_FS(%esi), %ax
    movw %ax, %fs
    movw %cs:G_GS(%esi), %ax
    movw %ax, %gs

    movl %cs:G_EAX(%esi), %eax
    movl %cs:G_EBX(%esi), %ebx
    movl %cs:G_ECX(%esi), %ecx
    movl %cs:G_EDX(%esi), %edx
    movl %cs:G_EDI(%esi), %edi
    movl %cs:G_EBP(%esi), %ebp
    movl %cs:G_ESI(%esi), %esi
    lret
    .size cpuEnterGuest32, . - cpuEnterGuest32

/* A called entry returned: back to the hypervisor's flat descriptors on the
   stack the guest returned with, and stop. */
guestReturned:
    cli
    cld
    lgdt %cs:startGdtPointer
    ljmp $SEL_CODE32, $1f
1:  movl $SEL_DATA, %eax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    call osGuestReturned
2:  hlt
    jmp 2b

/* cpuEnterPaged32(block): the entry of a guest that starts with paging on
   (HwPagedEntry, kernel/hw.h). It fills a 4 KB page of its own: the guest's
   tables map this page at its own address and nothing else of the
   hypervisor, so after paging is on only this page and the registers are
   used, never the stack. */
#define P_CR3 0
#define P_ENTRY 4
#define P_GDT 8
#define P_IDT 14
#define P_DATA 20
#define CR0_PE_PG 0x80000001
#define CR4_PSE 0x10
#define CR4_PAE 0x20

    .section .text.paged_entry, "ax"
    .balign 4096
    .global cpuPagedEntryPage
cpuPagedEntryPage:
    .global cpuEnterPaged32
    .type cpuEnterPaged32, @function
cpuEnterPaged32:
    cli
    movl 4(%esp), %esi
    pushl $EFLAGS_RESERVED
    popfl
    /* The descriptor tables are loaded by linear address: read only once
       paging is on. */
    lgdt P_GDT(%esi)
    lidt P_IDT(%esi)
    movl P_ENTRY(%esi), %ebx
    movzwl P_DATA(%esi), %edx
    movl P_CR3(%esi), %eax
    movl %eax, %cr3
    movl %cr4, %eax
    andl $~CR4_PAE, %eax
    orl $CR4_PSE, %eax
    movl %eax, %cr4
    movl %cr0, %eax
    orl $CR0_PE_PG, %eax
    movl %eax, %cr0
    jmp 1f
1:  ljmp $SEL_PAGED_ENTRY_CODE, $2f
2:  movw %dx, %ds
    movw %dx, %es
    movw %dx, %fs
    movw %dx, %gs
    movw %dx, %ss
    xorl %esp, %esp
    xorl %eax, %eax
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    jmp *%ebx
    .size cpuEnterPaged32, . - cpuEnterPaged32
    .balign 4096
