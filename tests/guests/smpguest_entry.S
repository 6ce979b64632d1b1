/*
 * Entry code of the two-CPU type-6 test guest (smpguest.c holds the rest).
 * The virtual BIOS enters the real-mode setup at (low area + 0x200) / 16 : 0
 * with DS = the low area; the setup switches to flat protected mode and
 * jumps to the 32-bit part at code32_start (1 MB), which gets the low
 * area's address as its argument (the setup header's command-line pointer
 * is there). The second CPU starts in real mode at the start-up vector's
 * page, where the boot CPU copied ap_tramp; it loads the 32-bit part's GDT
 * and jumps to ap_entry32.
 */
#include "kernel_image_header.h"
#define SETUP_SECTS 2

    .section .setup, "ax"
    .code16
    .globl _start
_start:
    KERNEL_IMAGE_HEADER SETUP_SECTS, SYSSIZE, 0x10000

setup_start:
    cli
    cld
    /* The low area's linear address goes to the 32-bit part in ESI. */
    xorl %esi, %esi
    movw %ds, %si
    shll $4, %esi
    FLAT_SETUP_TO_1MB SETUP_SECTS

/* ---- the 32-bit part, at 1 MB ------------------------------------------- */
    .section .entry32, "ax"
    .code32
    .globl kernel_entry
kernel_entry:
    /* DS still has the setup's base until it is loaded. */
    movw $0x10, %ax
    movw %ax, %ds
    lgdtl gdt32_ptr
    ljmpl $0x08, $1f
1:  movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movl $bsp_stack + 4096, %esp
    pushl %esi
    call smp_main
2:  cli
    hlt
    jmp 2b

    .globl ap_entry32
ap_entry32:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movl $ap_stack + 4096, %esp
    call ap_main
3:  cli
    hlt
    jmp 3b

/* The second CPU's real-mode start, copied to the start-up vector's page
   and run there with CS = that page / 16, IP = 0. */
    .code16
    .globl ap_tramp, ap_tramp_end
ap_tramp:
    cli
    cld
    movw %cs, %ax
    movw %ax, %ds
    lgdtl ap_gdt_ptr - ap_tramp
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $ap_entry32
    .balign 4
ap_gdt_ptr:
    .word 23
    .long gdt32
ap_tramp_end:
    .code32

/* Interrupt stubs: each passes its vector to isr_dispatch. */
.macro ISR vec
    .globl isr_\vec
isr_\vec:
    pushal
    cld
    pushl $\vec
    call isr_dispatch
    addl $4, %esp
    popal
    iret
.endm
    ISR 0x02
    ISR 0x20
    ISR 0x27
    ISR 0x30
    ISR 0x40
    ISR 0x50
    ISR 0x51
    ISR 0x58
    ISR 0x60
    ISR 0xFF

    .section .data
    .balign 8
    .globl gdt32
gdt32:
    .quad 0
    .quad 0x00CF9A000000FFFF     /* 0x08 flat code */
    .quad 0x00CF92000000FFFF     /* 0x10 flat data */
gdt32_ptr:
    .word 23
    .long gdt32

    .section .bss
    .balign 16
bsp_stack:
    .skip 4096
ap_stack:
    .skip 4096
