/*
 * A type-15 guest that measures what one trapped port write, one CPUID and
 * one refused memory write cost under the monitor. It reads the TSC around
 * loops of N port writes: one to the scratch register of its own UART
 * (0x2FF, passed through) and one to 0x2E0, a port no OS owns (the monitor
 * reports it once and drops every write); then around N CPUIDs (against the
 * same loop with a NOP in their place) and N stores to 0x1000000, which the
 * hypervisor owns (the monitor drops each one), against N stores to its own
 * memory.
 * Under an emulator whose TSC advances once per executed instruction the
 * difference per write is the instructions the hypervisor runs for it.
 * A loop of known length (two instructions a turn) shows first whether the
 * TSC really counts instructions. Each figure is the least of several
 * rounds, so an interrupt in one round does not count. Everything is reached
 * relative to the code, so it runs wherever the loader put it.
 *
 * Output on its UART 0x2F8:
 *   QVBENCH calib=<cycles> loop=<instructions>
 *   QVBENCH trapped=<cycles> plain=<cycles> n=<N> per_write=<(trapped-plain)/N>
 *   QVBENCH cpuid=<cycles> plain=<cycles> n=<N> per_exit=<(cpuid-plain)/N>
 *   QVBENCH refused=<cycles> plain=<cycles> n=<N> per_exit=<(refused-plain)/N>
 */
    .set BENCH_WRITES, 1000
    .set BENCH_ROUNDS, 8
    .set PLAIN_PORT, 0x2FF
    .set TRAPPED_PORT, 0x2E0
    .set REFUSED_ADDRESS, 0x1000000
    .set BENCH_SHUTDOWN, 0x1000110

#include "mbhead_pic.inc"

    GUEST_ENTRY
    UART_2F8_INIT
    leal (startText - 1b)(%ebp), %esi
    call putText

    /* The known loop: BENCH_WRITES turns of DEC and JNZ. */
    movl $-1, %ebx
    movl $BENCH_ROUNDS, %edi
5:  rdtsc
    movl %eax, %esi
    movl $BENCH_WRITES, %ecx
6:  decl %ecx
    jnz 6b
    rdtsc
    subl %esi, %eax
    cmpl %ebx, %eax
    jae 7f
    movl %eax, %ebx
7:  decl %edi
    jnz 5b
    movl %ebx, (calibMin - 1b)(%ebp)

    leal (timeTrappedPort - 1b)(%ebp), %eax
    leal (timePlainPort - 1b)(%ebp), %edx
    call measure
    movl %eax, (trappedMin - 1b)(%ebp)
    movl %ebx, (plainMin - 1b)(%ebp)
    leal (timeCpuid - 1b)(%ebp), %eax
    leal (timeNop - 1b)(%ebp), %edx
    call measure
    movl %eax, (cpuidMin - 1b)(%ebp)
    movl %ebx, (nopMin - 1b)(%ebp)
    leal (timeRefused - 1b)(%ebp), %eax
    leal (timeOwnStore - 1b)(%ebp), %edx
    call measure
    movl %eax, (refusedMin - 1b)(%ebp)
    movl %ebx, (ownStoreMin - 1b)(%ebp)

    leal (calibText - 1b)(%ebp), %esi
    call putText
    movl (calibMin - 1b)(%ebp), %eax
    call putDecimal
    leal (loopText - 1b)(%ebp), %esi
    call putText
    movl $(2 * BENCH_WRITES), %eax
    call putDecimal
    leal (trappedText - 1b)(%ebp), %esi
    leal (perWriteText - 1b)(%ebp), %edi
    movl (trappedMin - 1b)(%ebp), %eax
    movl (plainMin - 1b)(%ebp), %ebx
    call putFigures
    leal (cpuidText - 1b)(%ebp), %esi
    leal (perExitText - 1b)(%ebp), %edi
    movl (cpuidMin - 1b)(%ebp), %eax
    movl (nopMin - 1b)(%ebp), %ebx
    call putFigures
    leal (refusedText - 1b)(%ebp), %esi
    leal (perExitText - 1b)(%ebp), %edi
    movl (refusedMin - 1b)(%ebp), %eax
    movl (ownStoreMin - 1b)(%ebp), %ebx
    call putFigures
    leal (endText - 1b)(%ebp), %esi
    call putText
    /* Done: a jump into the hypervisor's memory is this OS's shut-down for
     * the monitor, which then logs the exits it counted. */
    movl $BENCH_SHUTDOWN, %eax
    jmp *%eax
2:  hlt
    jmp 2b

timePlainPort:
    movw $PLAIN_PORT, %bx
    jmp timeWrites
timeTrappedPort:
    movw $TRAPPED_PORT, %bx
    jmp timeWrites

/* timeWrites: EAX = TSC cycles of BENCH_WRITES byte writes to port BX
 * (RDTSC takes EDX). Keeps EDI and EBP. */
timeWrites:
    pushl %edi
    rdtsc
    movl %eax, %esi
    movl $BENCH_WRITES, %ecx
    movw %bx, %dx
    movb $0x5A, %al
12: outb %al, %dx
    decl %ecx
    jnz 12b
    rdtsc
    subl %esi, %eax
    popl %edi
    ret

/* measure: the least TSC cycles over BENCH_ROUNDS of the timing routine at
 * EAX (trapped) and of the one at EDX (plain), alternating so that both see
 * the same conditions: EAX and EBX. Keeps EBP. */
measure:
    movl %eax, (trappedFn - 1b)(%ebp)
    movl %edx, (plainFn - 1b)(%ebp)
    movl $-1, %eax
    movl %eax, (roundTrapped - 1b)(%ebp)
    movl %eax, (roundPlain - 1b)(%ebp)
    movl $BENCH_ROUNDS, %edi
17: call *(plainFn - 1b)(%ebp)
    cmpl (roundPlain - 1b)(%ebp), %eax
    jae 18f
    movl %eax, (roundPlain - 1b)(%ebp)
18: call *(trappedFn - 1b)(%ebp)
    cmpl (roundTrapped - 1b)(%ebp), %eax
    jae 19f
    movl %eax, (roundTrapped - 1b)(%ebp)
19: decl %edi
    jnz 17b
    movl (roundTrapped - 1b)(%ebp), %eax
    movl (roundPlain - 1b)(%ebp), %ebx
    ret

/* The timed loops: EAX = TSC cycles of BENCH_WRITES turns of the body; a
 * trapped body and its plain twin have as many instructions. Keep EDI and
 * EBP. */
.macro LOOP_HEAD
    pushl %edi
    rdtsc
    pushl %eax
    movl $BENCH_WRITES, %esi
.endm
.macro LOOP_TAIL
    decl %esi
    jnz 20b
    rdtsc
    popl %ecx
    subl %ecx, %eax
    popl %edi
    ret
.endm

timeCpuid:
    LOOP_HEAD
20: xorl %eax, %eax
    cpuid
    LOOP_TAIL
timeNop:
    LOOP_HEAD
20: xorl %eax, %eax
    nop
    LOOP_TAIL
timeRefused:
    LOOP_HEAD
20: movl %esi, REFUSED_ADDRESS
    LOOP_TAIL
timeOwnStore:
    LOOP_HEAD
20: movl %esi, (ownStore - 1b)(%ebp)
    LOOP_TAIL

/* putFigures: the text at ESI, then "<EAX> plain=<EBX> n=<N>", the text at
 * EDI and (EAX-EBX)/N to the UART. */
putFigures:
    movl %eax, (figTrapped - 1b)(%ebp)
    movl %ebx, (figPlain - 1b)(%ebp)
    movl %edi, (figSuffix - 1b)(%ebp)
    call putText
    movl (figTrapped - 1b)(%ebp), %eax
    call putDecimal
    leal (plainText - 1b)(%ebp), %esi
    call putText
    movl (figPlain - 1b)(%ebp), %eax
    call putDecimal
    leal (countText - 1b)(%ebp), %esi
    call putText
    movl $BENCH_WRITES, %eax
    call putDecimal
    movl (figSuffix - 1b)(%ebp), %esi
    call putText
    /* A trapped loop cheaper than the plain one would print nonsense. */
    movl (figTrapped - 1b)(%ebp), %eax
    subl (figPlain - 1b)(%ebp), %eax
    jae 21f
    xorl %eax, %eax
21: xorl %edx, %edx
    movl $BENCH_WRITES, %ecx
    divl %ecx
    jmp putDecimal

/* putDecimal: EAX unsigned in decimal to the UART. */
putDecimal:
    movl $10, %ecx
    xorl %edi, %edi                   /* digits pushed */
13: xorl %edx, %edx
    divl %ecx
    addb $'0', %dl
    pushl %edx
    incl %edi
    testl %eax, %eax
    jnz 13b
14: popl %eax
    call putByte
    decl %edi
    jnz 14b
    ret

/* putText: the zero-terminated text at ESI to the UART at 0x2F8. */
putText:
    lodsb
    testb %al, %al
    jz 15f
    call putByte
    jmp putText
15: ret

/* putByte: AL to the UART at 0x2F8 once its transmitter is empty. */
putByte:
    pushl %eax
    movw $0x2FD, %dx                  /* line status */
16: inb %dx, %al
    testb $0x20, %al
    jz 16b
    popl %eax
    movw $0x2F8, %dx
    outb %al, %dx
    ret

    .data
calibMin:
    .long 0xFFFFFFFF
plainMin:
    .long 0
trappedMin:
    .long 0
cpuidMin:
    .long 0
nopMin:
    .long 0
refusedMin:
    .long 0
ownStoreMin:
    .long 0
trappedFn:
    .long 0
plainFn:
    .long 0
roundTrapped:
    .long 0
roundPlain:
    .long 0
figTrapped:
    .long 0
figPlain:
    .long 0
figSuffix:
    .long 0
ownStore:
    .long 0
startText:
    .asciz "QVBENCH start\n"
calibText:
    .asciz "QVBENCH calib="
loopText:
    .asciz " loop="
trappedText:
    .asciz "\nQVBENCH trapped="
plainText:
    .asciz " plain="
countText:
    .asciz " n="
perWriteText:
    .asciz " per_write="
cpuidText:
    .asciz "\nQVBENCH cpuid="
refusedText:
    .asciz "\nQVBENCH refused="
perExitText:
    .asciz " per_exit="
endText:
    .asciz "\n"
    .balign 16
    .space 1024
stackTop:
