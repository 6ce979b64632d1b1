/*
 * A type-15 test guest for the monitor of a privileged OS: it prints a line
 * on its COM port 0x2F8 (the monitor's COM-to-log port), writes a byte to
 * the hypervisor's serial port 0x3F8 and a dword into the hypervisor's
 * image at 0x1000000 (neither is its own), prints a second line, does
 * arithmetic there (which the monitor must skip), prints a third, sends
 * itself an NMI through its local APIC's interrupt command register and says
 * whether its own NMI handler took it, and asks for a reset through port
 * 0xCF9, which ends only its own monitor.
 * Everything is reached relative to the code, so it runs wherever the loader
 * put it.
 */
#include "mbhead_pic.inc"

    GUEST_ENTRY
    leal (startText - 1b)(%ebp), %esi
    call putText
    /* A port of the hypervisor's. */
    movw $0x3F8, %dx
    movb $0x21, %al
    outb %al, %dx
    /* Memory of the hypervisor's: the first dword of its image. */
    movl $0x1000000, %edi
    movl $0x5A5A5A5A, %eax
    movl %eax, (%edi)
    leal (doneText - 1b)(%ebp), %esi
    call putText
    /* Arithmetic on the same page, which the monitor cannot perform and
     * has to size from the bytes to skip: ADD, ADC with an operand-size
     * and a segment prefix, LOCK SUB with an immediate, SBB with a byte. */
    movl $0x1000000 - 0x1000, %ebx
    addl %eax, 0x1000(%ebx)
    adcw %ax, %ss:0x1004(%ebx)
    lock subl $0x12345678, 0x1008(%ebx)
    sbbb $1, 0x100C(%ebx)
    leal (arithText - 1b)(%ebp), %esi
    call putText
    /* Descriptor tables of its own: the loader's GDT need not be in its
     * memory, and the NMI's gate names a code segment. */
    leal (gdt - 1b)(%ebp), %edi
    leal (gdtDescriptor - 1b)(%ebp), %esi
    movl %edi, 2(%esi)
    lgdt (%esi)
    leal (8f - 1b)(%ebp), %eax
    pushl $0x08
    pushl %eax
    lret
8:  movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    /* Gate 2 of a three-gate IDT: the NMI handler. */
    leal (idt - 1b)(%ebp), %edi
    leal (nmiHandler - 1b)(%ebp), %eax
    movw %ax, 16(%edi)
    movw $0x08, 18(%edi)
    movw $0x8E00, 20(%edi)            /* present, ring 0, 32-bit interrupt gate */
    shrl $16, %eax
    movw %ax, 22(%edi)
    leal (idtDescriptor - 1b)(%ebp), %esi
    movl %edi, 2(%esi)
    lidt (%esi)
    /* An NMI to itself: the self shorthand, delivery mode NMI. */
    movl $0x1B, %ecx                  /* IA32_APIC_BASE */
    rdmsr
    andl $0xFFFFF000, %eax
    movl $0, 0x310(%eax)
    movl $0x00040400, 0x300(%eax)
    movl $0x1000000, %ecx             /* a bounded wait */
5:  cmpl $0, (nmiSeen - 1b)(%ebp)
    jne 6f
    pause
    loop 5b
    leal (nmiLostText - 1b)(%ebp), %esi
    jmp 7f
6:  leal (nmiText - 1b)(%ebp), %esi
7:  call putText
    movw $0xCF9, %dx
    movb $6, %al                      /* reset CPU, system reset */
    outb %al, %dx
2:  hlt
    jmp 2b

/* The NMI handler: %ebp still holds the base of the code it interrupts. */
nmiHandler:
    movl $1, (nmiSeen - 1b)(%ebp)
    iret

/* putText: the zero-terminated text at ESI to the UART at 0x2F8. */
putText:
    movw $0x2FD, %dx                  /* line status */
3:  inb %dx, %al
    testb $0x20, %al                  /* transmitter empty */
    jz 3b
    lodsb
    testb %al, %al
    jz 4f
    movw $0x2F8, %dx
    outb %al, %dx
    jmp putText
4:  ret

    .data
startText:
    .asciz "QVMON start\n"
doneText:
    .asciz "QVMON wrote to port 0x3F8 and to 0x1000000\n"
arithText:
    .asciz "QVMON add adc sub sbb on 0x1000000 skipped\n"
nmiText:
    .asciz "QVMON self NMI taken\n"
nmiLostText:
    .asciz "QVMON self NMI lost\n"
    .balign 4
nmiSeen:
    .long 0
    FLAT_GDT gdt
    .balign 8
idt:
    .space 24
idtDescriptor:
    .word 23
    .long 0
    .balign 16
    .space 1024
stackTop:
