/*
 * A type-15 test guest for the VT-x monitor on a CPU without unrestricted
 * guest: entered with paging off, it sets EFER.LME and clears it again,
 * builds a page directory of 4 MB pages (its own memory also seen at
 * 0x40000000), turns paging on, reads a marker through that alias, turns
 * paging off again and reports after each step what CR0, CR3, CR4 and EFER
 * read back. Last it writes into the hypervisor's image at 0x1000000 (not
 * its own). It prints on its UART at 0x2F8 and then halts. Everything is
 * reached relative to the code, so it runs wherever the loader put it.
 */
#include "mbhead_pic.inc"

    .set ALIAS, 0x40000000
    .set MARKER, 0x5150474D           /* "MGPQ" */

    GUEST_ENTRY

    UART_2F8_INIT

    leal (startText - 1b)(%ebp), %esi
    call putText
    movl %cr0, %eax
    call putHex
    call newLine

    /* EFER.LME while paging is off, read back, then cleared. */
    movl $0xC0000080, %ecx
    rdmsr
    orl $0x100, %eax
    wrmsr
    rdmsr
    movl %eax, %ebx
    andl $~0x100, %eax
    wrmsr
    leal (eferText - 1b)(%ebp), %esi
    call putText
    movl %ebx, %eax
    call putHex
    call newLine

    /* The page directory: identity 4 MB pages, the 4 MB around this code
       once more at ALIAS. */
    leal (tables - 1b)(%ebp), %edi
    addl $0xFFF, %edi
    andl $~0xFFF, %edi
    movl %edi, %ebx                   /* EBX: the directory */
    xorl %ecx, %ecx
2:  movl %ecx, %eax
    shll $22, %eax
    orl $0x83, %eax                   /* present, writable, 4 MB */
    movl %eax, (%edi,%ecx,4)
    incl %ecx
    cmpl $1024, %ecx
    jne 2b
    movl %ebp, %eax
    andl $0xFFC00000, %eax
    orl $0x83, %eax
    movl %eax, 0x400(%ebx)            /* the entry of ALIAS */
    leal (marker - 1b)(%ebp), %edi
    movl $MARKER, (%edi)
    andl $0x3FFFFF, %edi
    orl $ALIAS, %edi                  /* EDI: the marker through the alias */

    movl %cr4, %eax
    orl $0x10, %eax                   /* PSE */
    movl %eax, %cr4
    movl %ebx, %cr3
    movl %cr0, %eax
    orl $0x80000000, %eax
    movl %eax, %cr0
    jmp 3f
3:  movl (%edi), %esi                 /* through the guest's own tables */
    movl %cr3, %edx
    pushl %edx
    pushl %esi
    leal (onText - 1b)(%ebp), %esi
    call putText
    movl %cr0, %eax
    call putHex
    leal (cr3Text - 1b)(%ebp), %esi
    call putText
    popl %esi
    popl %edx
    xorl %eax, %eax
    cmpl %ebx, %edx
    sete %al
    call putDigit
    leal (aliasText - 1b)(%ebp), %esi
    call putText
    movl (%edi), %esi
    xorl %eax, %eax
    cmpl $MARKER, %esi
    sete %al
    call putDigit
    call newLine

    movl %cr0, %eax
    andl $0x7FFFFFFF, %eax
    movl %eax, %cr0
    jmp 4f
4:  leal (offText - 1b)(%ebp), %esi
    call putText
    movl %cr0, %eax
    call putHex
    leal (cr4Text - 1b)(%ebp), %esi
    call putText
    movl %cr4, %eax
    andl $0xB0, %eax                  /* PSE, PAE, PGE */
    call putHex
    leal (cr3Text - 1b)(%ebp), %esi
    call putText
    movl %cr3, %edx
    xorl %eax, %eax
    cmpl %ebx, %edx
    sete %al
    call putDigit
    call newLine

    /* Memory of the hypervisor's, through the identity directory: the
       monitor ignores the write. */
    movl $0x1000000, %edi
    movl $0x5A5A5A5A, %eax
    movl %eax, (%edi)

    leal (doneText - 1b)(%ebp), %esi
    call putText
5:  hlt
    jmp 5b

/* putText: the zero-terminated text at ESI to the UART at 0x2F8. */
putText:
    lodsb
    testb %al, %al
    jz 6f
    call putChar
    jmp putText
6:  ret

/* putChar: AL to the UART, once its transmitter is empty. */
putChar:
    pushl %edx
    pushl %eax
    movw $0x2FD, %dx                  /* line status */
7:  inb %dx, %al
    testb $0x20, %al
    jz 7b
    popl %eax
    movw $0x2F8, %dx
    outb %al, %dx
    popl %edx
    ret

/* putHex: EAX as 0x and eight hex digits. */
putHex:
    pushl %ecx
    pushl %edx
    movl %eax, %edx
    movb $'0', %al
    call putChar
    movb $'x', %al
    call putChar
    movl $8, %ecx
8:  roll $4, %edx
    movl %edx, %eax
    andl $0xF, %eax
    cmpb $10, %al
    jb 9f
    addb $('A' - '0' - 10), %al
9:  addb $'0', %al
    call putChar
    loop 8b
    popl %edx
    popl %ecx
    ret

/* putDigit: AL (0-9) as one digit. */
putDigit:
    addb $'0', %al
    jmp putChar

newLine:
    movb $'\n', %al
    jmp putChar

    .data
startText:
    .asciz "QVPG start cr0="
eferText:
    .asciz "QVPG efer="
onText:
    .asciz "QVPG paging on cr0="
offText:
    .asciz "QVPG paging off cr0="
cr3Text:
    .asciz " cr3_kept="
cr4Text:
    .asciz " cr4="
aliasText:
    .asciz " alias="
doneText:
    .asciz "QVPG done\n"
    .balign 4
marker:
    .long 0
    .balign 16
    .space 1024
stackTop:
tables:
    .space 8192
