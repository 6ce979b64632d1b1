/*
 * The task-switch test guest as a type-15 image for the monitors of a
 * privileged OS: the Multiboot head of mbhead_pic.inc and the body of
 * tsguest_body.inc, which prints through the COM-to-log port 0x2F8 and
 * also writes CR4.UMIP. At its end it asks for a reset through port 0xCF9,
 * which ends its monitor (and so its count of exits is logged).
 */
#define TS_UMIP_STEP
#include "mbhead_pic.inc"

    .text
    .global guestEntry
guestEntry:
    cli
    cld
    jmp tsBody

#include "tsguest_body.inc"

    .text
tsEnd:
    movw $0xCF9, %dx
    movb $6, %al                      /* reset CPU, system reset */
    outb %al, %dx
2:  hlt
    jmp 2b
