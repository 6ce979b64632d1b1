/*
 * The entry of a test guest's 32-bit part that the loader enters in flat
 * protected mode with its command line in ESI: the flat data selector
 * 0x10, its own 8 KB stack, then guestMain(cmdline); a return halts.
 * Included once, by the guest's main source.
 */
#pragma once

extern void entry(void);
void guestMain(const char* cmdline);

__asm__(
    ".section .text.entry, \"ax\"\n"
    ".globl entry\n"
    "entry:\n"
    "    movw $0x10, %ax\n"
    "    movw %ax, %ds\n"
    "    movw %ax, %es\n"
    "    movw %ax, %ss\n"
    "    movl $(stack + 8192), %esp\n"
    "    pushl %esi\n"
    "    call guestMain\n"
    "1:  cli\n"
    "    hlt\n"
    "    jmp 1b\n"
    ".previous\n");

static u8 stack[8192] __attribute__((aligned(16), used));
