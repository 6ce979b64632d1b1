/*
 * The real-mode half of the type-6 test guests whose 32-bit part is C (the
 * ACPI, pass-through and pair guests): a kernel image with the boot sector and
 * the setup header at 0x1F1 and two setup sectors from 0x200,
 * which the virtual BIOS enters at (low area + 0x200) / 16 : 0 with DS = ES
 * = the low area. The setup reads the BIOS's E820 map into its own buffer,
 * switches to flat protected mode and enters the 32-bit part the loader
 * placed at code32_start (1 MB) with ESI = the buffer's linear address,
 * EDI = the number of entries read and EBX = the command line's address
 * (the loader's cmd_line_ptr). The 32-bit part follows from 0x600.
 *
 * Each guest names its own symbols on the compile line: GUEST_HEAD,
 * GUEST_SYSSIZE, GUEST_ENTRY, GUEST_STACK_TOP and GUEST_MAIN.
 */
#include "kernel_image_header.h"
#define SETUP_SECTS 2
#define E820_MAX 32
#define E820_SIZE 20

    .section .head, "ax"
    .code16
    .globl GUEST_HEAD
GUEST_HEAD:
    KERNEL_IMAGE_HEADER SETUP_SECTS, GUEST_SYSSIZE, 0x10000

setup_start:
    cli
    movw %ds, %ax
    movw %ax, %ss
    movw $0xFFF0, %sp
    cld

    /* The BIOS memory map, one 20-byte entry after the other. */
    pushw %ds
    popw %es
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    movw $e820_buf, %di
1:  movl $0xE820, %eax
    movl $E820_SIZE, %ecx
    movl $0x534D4150, %edx
    int $0x15
    jc 2f
    cmpl $0x534D4150, %eax
    jne 2f
    incl %ebp
    addw $E820_SIZE, %di
    testl %ebx, %ebx
    jz 2f
    cmpl $E820_MAX, %ebp
    jb 1b

    /* Flat protected mode: the GDT's and the buffer's linear bases are
       DS * 16 + their offsets. */
2:  xorl %esi, %esi
    movw %ds, %si
    shll $4, %esi
    leal gdt(%esi), %eax
    movl %eax, gdt_ptr + 2
    addl $e820_buf, %esi
    movl %ebp, %edi
    movl hdr + (0x228 - 0x1F1), %ebx
    lgdt gdt_ptr
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $0x100000

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF     /* 0x08 flat code */
    .quad 0x00CF92000000FFFF     /* 0x10 flat data */
gdt_ptr:
    .word 23
    .long 0
e820_buf:
    .fill E820_MAX * E820_SIZE, 1, 0

    .org 0x200 * (SETUP_SECTS + 1)

/* ---- the 32-bit entry, placed first at 1 MB ------------------------------ */
    .section .text.entry, "ax"
    .code32
    .globl GUEST_ENTRY
GUEST_ENTRY:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $GUEST_STACK_TOP, %esp
    pushl %ebx
    pushl %edi
    pushl %esi
    call GUEST_MAIN
1:  cli
    hlt
    jmp 1b
