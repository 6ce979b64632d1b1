/*
 * A type-15 test guest for the monitor of a privileged OS on four CPUs: the
 * boot CPU copies a real-mode start-up page into the highest page of its
 * own memory below 1 MB (from the Multiboot memory map), starts the next APIC
 * ID with INIT and two start-up IPIs addressed to it, then the others with
 * INIT and start-up IPIs to "all excluding self" (the CPU already running
 * ignores them). Each application CPU enters protected mode through the
 * page and prints its APIC ID; the boot CPU counts them and halts. Lines
 * go to COM port 0x2F8 (the monitor's COM-to-log port) under a lock.
 * The configuration gives the OS consecutive APIC IDs.
 * Everything is reached relative to the code, so it runs wherever the loader
 * put it; the start-up page gets the addresses patched in.
 */
#include "mbhead_pic.inc"

#define APS 3
#define ICR_LOW 0x300
#define ICR_HIGH 0x310
#define INIT_ASSERT 0x00004500
#define STARTUP 0x00004600
#define ALL_BUT_SELF 0x000C0000
#define WAIT_ROUNDS 0x40000000
#define AP_STACK 512

    GUEST_ENTRY
    movl %ebx, (mbi - 1b)(%ebp)
    leal (startText - 1b)(%ebp), %esi
    call putLocked
    /* The local APIC's page (IA32_APIC_BASE) and this CPU's APIC ID. */
    movl $0x1B, %ecx
    rdmsr
    andl $0xFFFFF000, %eax
    movl %eax, (apic - 1b)(%ebp)
    movl $1, %eax
    cpuid
    shrl $24, %ebx
    movl %ebx, (selfId - 1b)(%ebp)

    /* The highest whole page of a RAM range below 1 MB. */
    movl (mbi - 1b)(%ebp), %ebx
    testl $0x40, (%ebx)               /* memory map present */
    jz noPage
    movl 48(%ebx), %esi               /* mmap_addr */
    movl 44(%ebx), %ecx               /* mmap_length */
    addl %esi, %ecx
    movl $0xFFFFFFFF, %edi            /* the best page so far: none */
10: cmpl %ecx, %esi
    jae 12f
    cmpl $1, 20(%esi)                 /* type RAM */
    jne 11f
    cmpl $0, 8(%esi)                  /* base below 4 GB */
    jne 11f
    movl 4(%esi), %eax                /* base */
    movl 12(%esi), %edx               /* length */
    addl %eax, %edx                   /* end */
    cmpl $0x100000, %edx
    jbe 19f
    movl $0x100000, %edx
19: andl $0xFFFFF000, %edx
    subl $0x1000, %edx                /* its last whole page below 1 MB */
    jb 11f
    cmpl %eax, %edx
    jb 11f
    cmpl $0xFFFFFFFF, %edi
    je 20f
    cmpl %edi, %edx
    jbe 11f
20: movl %edx, %edi
11: addl (%esi), %esi
    addl $4, %esi
    jmp 10b
12: cmpl $0xFFFFFFFF, %edi
    je noPage
    movl %edi, (page - 1b)(%ebp)

    /* The start-up page: the code, then its GDT's base, the far pointer to
     * apEntry and this image's base for %ebp. */
    leal (trampoline - 1b)(%ebp), %esi
    movl $(trampolineEnd - trampoline), %ecx
    rep movsb
    movl (page - 1b)(%ebp), %edi
    leal (tGdt - trampoline)(%edi), %eax
    movl %eax, (tGdtDescriptor - trampoline + 2)(%edi)
    leal (apEntry - 1b)(%ebp), %eax
    movl %eax, (tFar - trampoline)(%edi)
    movl %ebp, (tBase - trampoline)(%edi)
    movl %edi, %eax
    shrl $12, %eax
    movl %eax, (vector - 1b)(%ebp)
    leal (pageText - 1b)(%ebp), %esi
    call putLocked
    movl (page - 1b)(%ebp), %eax
    shrl $12, %eax
    call putHexLocked

    /* The next APIC ID by its ID, then the rest by the shorthand. */
    movl (selfId - 1b)(%ebp), %eax
    incl %eax
    shll $24, %eax
    call startCpus
    movl $1, %eax
    call waitForAps
    jc lost
    movl $ALL_BUT_SELF, %eax
    call startCpusAllButSelf
    movl $APS, %eax
    call waitForAps
    jc lost
    leal (allText - 1b)(%ebp), %esi
    call putLocked
    jmp 2f
lost:
    leal (lostText - 1b)(%ebp), %esi
    call putLocked
    jmp 2f
noPage:
    leal (noPageText - 1b)(%ebp), %esi
    call putLocked
2:  hlt
    jmp 2b

/* startCpus: INIT and two start-up IPIs to the APIC ID in bits 24-31 of
 * EAX; startCpusAllButSelf: to the shorthand in EAX (ID 0). */
startCpus:
    movl %eax, %edx
    xorl %eax, %eax
    jmp 13f
startCpusAllButSelf:
    xorl %edx, %edx
13: movl (apic - 1b)(%ebp), %edi
    movl %eax, %ebx                   /* the shorthand */
    movl %edx, ICR_HIGH(%edi)
    leal INIT_ASSERT(%ebx), %eax
    movl %eax, ICR_LOW(%edi)
    movl $2, %ecx
14: movl (vector - 1b)(%ebp), %eax
    orl $STARTUP, %eax
    orl %ebx, %eax
    movl %edx, ICR_HIGH(%edi)
    movl %eax, ICR_LOW(%edi)
    loop 14b
    ret

/* waitForAps: CF clear once EAX application CPUs are up, set when they do
 * not come in a bounded wait. */
waitForAps:
    movl $WAIT_ROUNDS, %ecx
15: cmpl %eax, (apsUp - 1b)(%ebp)
    jae 16f
    pause
    loop 15b
    stc
    ret
16: clc
    ret

/* An application CPU in protected mode with the start-up page's flat
 * segments and %ebp the image base: a stack of its own, its APIC ID out. */
apEntry:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $1, %eax
    lock xaddl %eax, (apsStarted - 1b)(%ebp)
    incl %eax
    shll $9, %eax                     /* AP_STACK bytes each */
    leal (apStacks - 1b)(%ebp), %esp
    addl %eax, %esp
    movl $1, %eax
    cpuid
    shrl $24, %ebx
    call lockLine
    leal (apText - 1b)(%ebp), %esi
    call putText
    movl %ebx, %eax
    call putHex
    call unlockLine
    lock incl (apsUp - 1b)(%ebp)
3:  cli
    hlt
    jmp 3b

/* The line lock: one CPU prints at a time. */
lockLine:
    movl $1, %eax
17: xchgl %eax, (lineLock - 1b)(%ebp)
    testl %eax, %eax
    jz 18f
    pause
    movl $1, %eax
    jmp 17b
18: ret
unlockLine:
    movl $0, (lineLock - 1b)(%ebp)
    ret

putLocked:
    call lockLine
    call putText
    jmp unlockLine

putHexLocked:
    pushl %eax
    call lockLine
    popl %eax
    call putHex
    jmp unlockLine

/* putHex: AL as two hex digits and a new line. */
putHex:
    pushl %eax
    shrb $4, %al
    call putDigit
    popl %eax
    call putDigit
    movb $0x0A, %al
    jmp putByte
putDigit:
    andb $0x0F, %al
    addb $0x30, %al
    cmpb $0x39, %al
    jbe putByte
    addb $7, %al
    jmp putByte

/* putText: the zero-terminated text at ESI to the UART at 0x2F8. */
putText:
    lodsb
    testb %al, %al
    jz 4f
    call putByte
    jmp putText
4:  ret

putByte:
    pushl %edx
    pushl %eax
    movw $0x2FD, %dx                  /* line status */
5:  inb %dx, %al
    testb $0x20, %al                  /* transmitter empty */
    jz 5b
    popl %eax
    movw $0x2F8, %dx
    outb %al, %dx
    popl %edx
    ret

/* The start-up page, entered in real mode at its offset 0. */
    .code16
trampoline:
    cli
    cld
    movw %cs, %ax
    movw %ax, %ds
    lgdtl (tGdtDescriptor - trampoline)
    movl (tBase - trampoline), %ebp
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl *(tFar - trampoline)
    FLAT_GDT tGdt
tFar:
    .long 0
    .word 0x08
tBase:
    .long 0
trampolineEnd:
    .code32

    .data
startText:
    .asciz "QVMONSMP start\n"
pageText:
    .asciz "QVMONSMP start-up page vector="
apText:
    .asciz "QVMONSMP AP up apic id="
allText:
    .asciz "QVMONSMP all 3 APs up\n"
lostText:
    .asciz "QVMONSMP APs missing\n"
noPageText:
    .asciz "QVMONSMP no page below 1 MB\n"
    .balign 4
mbi:
    .long 0
apic:
    .long 0
selfId:
    .long 0
page:
    .long 0
vector:
    .long 0
apsStarted:
    .long 0
apsUp:
    .long 0
lineLock:
    .long 0
    .balign 16
    .space 1024
stackTop:
apStacks:
    .space AP_STACK * (APS + 1)
