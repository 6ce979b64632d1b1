/*
 * A type-15 test guest for the monitor of a privileged OS: it prints a line
 * on its COM port 0x2F8 (the monitor's COM-to-log port), writes a byte to
 * the hypervisor's serial port 0x3F8 and a dword into the hypervisor's
 * image at 0x1000000 (neither is its own), prints a second line and asks
 * for a reset through port 0xCF9, which ends only its own monitor.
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
    movw $0xCF9, %dx
    movb $6, %al                      /* reset CPU, system reset */
    outb %al, %dx
2:  hlt
    jmp 2b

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
    .balign 16
    .space 1024
stackTop:
