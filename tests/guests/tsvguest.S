/*
 * The task-switch test guest as a type-6 kernel image for virtualized OSes:
 * the virtual BIOS enters the real-mode setup at (low area + 0x200) / 16 : 0;
 * the setup switches to flat protected mode and jumps to the 32-bit part at
 * code32_start (1 MB), the body of tsguest_body.inc, which prints through
 * COM2, and halts with interrupts off at its end, which stops its VM.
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
    FLAT_SETUP_TO_1MB SETUP_SECTS

/* ---- the 32-bit part, at 1 MB ------------------------------------------- */
    .section .entry32, "ax"
    .code32
kernel_entry:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %ss
    /* COM2: 115200 baud, 8N1. */
    movw $0x2FB, %dx
    movb $0x80, %al
    outb %al, %dx
    movw $0x2F8, %dx
    movb $1, %al
    outb %al, %dx
    movw $0x2F9, %dx
    xorb %al, %al
    outb %al, %dx
    movw $0x2FB, %dx
    movb $0x03, %al
    outb %al, %dx
    jmp tsBody

#include "tsguest_body.inc"

    .section .entry32, "ax"
tsEnd:
    cli
2:  hlt
    jmp 2b
