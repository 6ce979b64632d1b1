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
 * With "hostile" in its bootline the boot CPU also sends, once the first
 * application CPU runs and the other two are parked, the interrupt commands
 * the monitor must refuse (INIT, start-up, NMI and SMI to the next APIC ID,
 * another OS's, to "all including self", to a logical destination, NMI and
 * SMI to "all excluding self") and those that must change nothing (INIT to
 * itself, start-up IPIs without an INIT to the parked CPUs, INIT and start-up
 * IPIs to the running one, an INIT to a parked CPU followed by a start-up
 * IPI to the foreign ID), and prints how many CPUs have started after each
 * round: one before the rest are started, three after repeated INIT and
 * start-up IPIs to "all excluding self" once all run.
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
/* Long enough for a core wrongly started to reach its report. */
#define SETTLE_TICKS 0x40000000
#define HOSTILE_COMMANDS ((hostileCommandsEnd - hostileCommands) / 8)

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
    call hostileWanted
    movl %eax, (hostile - 1b)(%ebp)
    testl %eax, %eax
    jz 21f
    leal (hostileCommands - 1b)(%ebp), %esi
    movl $HOSTILE_COMMANDS, %ecx
    call sendCommands
    leal (hostileText - 1b)(%ebp), %esi
    call reportStarted
21: movl $ALL_BUT_SELF, %eax
    call startCpusAllButSelf
    movl $APS, %eax
    call waitForAps
    jc lost
    leal (allText - 1b)(%ebp), %esi
    call putLocked
    cmpl $0, (hostile - 1b)(%ebp)
    je 2f
    /* Every core runs: INIT and start-up IPIs to all the others again. */
    movl $ALL_BUT_SELF, %eax
    call startCpusAllButSelf
    movl $ALL_BUT_SELF, %eax
    call startCpusAllButSelf
    leal (runningText - 1b)(%ebp), %esi
    call reportStarted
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

/* sendCommands: ECX interrupt commands from the table at ESI, each a low
 * word and a destination APIC ID relative to this CPU's. */
sendCommands:
    movl (apic - 1b)(%ebp), %edi
22: movl 4(%esi), %edx
    addl (selfId - 1b)(%ebp), %edx
    shll $24, %edx
    movl %edx, ICR_HIGH(%edi)
    movl (%esi), %eax
    movl %eax, ICR_LOW(%edi)
    addl $8, %esi
    loop 22b
    ret

/* reportStarted: after a while (SETTLE_TICKS of the TSC) for whatever the
 * commands may have started, the text at ESI and how many CPUs started. */
reportStarted:
    pushl %esi
    rdtsc
    addl $SETTLE_TICKS, %eax
    adcl $0, %edx
    movl %eax, %esi
    movl %edx, %edi
23: rdtsc
    cmpl %edi, %edx
    jb 23b
    ja 29f
    cmpl %esi, %eax
    jb 23b
29: popl %esi
    call putLocked
    movl (apsStarted - 1b)(%ebp), %eax
    jmp putHexLocked

/* hostileWanted: EAX 1 when the Multiboot command line holds "hostile". */
hostileWanted:
    xorl %eax, %eax
    movl (mbi - 1b)(%ebp), %ebx
    testl $0x04, (%ebx)               /* command line present */
    jz 27f
    movl 16(%ebx), %esi
24: cmpb $0, (%esi)
    je 27f
    leal (hostileWord - 1b)(%ebp), %edi
    xorl %edx, %edx
25: movb (%edi, %edx), %cl
    testb %cl, %cl
    jz 26f
    cmpb %cl, (%esi, %edx)
    jne 28f
    incl %edx
    jmp 25b
28: incl %esi
    jmp 24b
26: movl $1, %eax
27: ret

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
hostileWord:
    .asciz "hostile"
hostileText:
    .asciz "QVMONSMP hostile commands sent, started="
runningText:
    .asciz "QVMONSMP hostile start of running cores sent, started="
    .balign 4
/* The hostile round: {interrupt command, APIC ID - own ID}. ID 4 is the
 * next OS's CPU; 1 runs; 2 and 3 are parked. */
hostileCommands:
    .long 0x00004500, 4               /* INIT to another OS's CPU */
    .long 0x00004600, 4               /* start-up, vector 0, to it */
    .long 0x000046FF, 4               /* start-up, vector FFh, to it */
    .long 0x00004400, 4               /* NMI to it */
    .long 0x00004200, 4               /* SMI to it */
    .long 0x00084500, 0               /* INIT to all including self */
    .long 0x00084600, 0               /* start-up to all including self */
    .long 0x00084400, 0               /* NMI to all including self */
    .long 0x000C4400, 0               /* NMI to all excluding self */
    .long 0x000C4200, 0               /* SMI to all excluding self */
    .long 0x00004D00, 0xFF            /* INIT to all logical destinations */
    .long 0x00004E00, 0x01            /* start-up to a logical destination */
    .long 0x00004500, 0               /* INIT to itself */
    .long 0x00044500, 0               /* INIT by the self shorthand */
    .long 0x00004600, 2               /* start-up without INIT to parked 2 */
    .long 0x000046FF, 3               /* and to parked 3 */
    .long 0x00004500, 1               /* INIT to the running core */
    .long 0x00004600, 1               /* start-up to it, twice */
    .long 0x00004600, 1
    .long 0x00004500, 2               /* INIT to parked 2, then start-up */
    .long 0x00004600, 4               /* to the foreign ID only */
hostileCommandsEnd:
hostile:
    .long 0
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
