/*
 * The kernel-image wrapper (type 6) of the service-call test guest: a boot
 * sector with the setup header at 0x1F1, one setup sector from 0x200 that
 * the virtual BIOS enters in real mode at (low area + 0x200) / 16 : 0 with
 * DS = the low area, and the 32-bit part (svcguest.c, linked at 1 MB) from
 * 0x400. The setup only goes to flat protected mode and hands the 32-bit
 * part the linear address of the command line in ESI.
 */
#include "kernel_image_header.h"
#define SETUP_SECTS 1

    .section .text
    .code16
    .globl _start
_start:
    KERNEL_IMAGE_HEADER SETUP_SECTS, (kernel_end-kernel_start+15)/16, 0x40000

setup_start:
    cli
    cld
    /* The GDT's linear base is DS * 16 + gdt. */
    xorl %eax, %eax
    movw %ds, %ax
    shll $4, %eax
    addl $gdt, %eax
    movl %eax, gdt_ptr + 2
    movl hdr + (0x228 - 0x1F1), %esi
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

    .org 0x200 * (SETUP_SECTS + 1)
kernel_start:
    .incbin "svcguest_body.bin"
    .balign 16
kernel_end:
