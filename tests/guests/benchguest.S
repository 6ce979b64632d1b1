/*
 * A type-15 guest that measures what one trapped port write costs under the
 * monitor. It reads the TSC around loops of N port writes: one to the
 * scratch register of its own UART (0x2FF, passed through) and one to 0x2E0,
 * a port no OS owns (the monitor reports it once and drops every write).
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
 */
    .set BENCH_WRITES, 1000
    .set BENCH_ROUNDS, 8
    .set PLAIN_PORT, 0x2FF
    .set TRAPPED_PORT, 0x2E0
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

    /* The write loops, alternating so that both see the same conditions. */
    movl $BENCH_ROUNDS, %edi
8:  movw $PLAIN_PORT, %bx
    call timeWrites
    cmpl (plainMin - 1b)(%ebp), %eax
    jae 9f
    movl %eax, (plainMin - 1b)(%ebp)
9:  movw $TRAPPED_PORT, %bx
    call timeWrites
    cmpl (trappedMin - 1b)(%ebp), %eax
    jae 10f
    movl %eax, (trappedMin - 1b)(%ebp)
10: decl %edi
    jnz 8b

    leal (calibText - 1b)(%ebp), %esi
    call putText
    movl (calibMin - 1b)(%ebp), %eax
    call putDecimal
    leal (loopText - 1b)(%ebp), %esi
    call putText
    movl $(2 * BENCH_WRITES), %eax
    call putDecimal
    leal (trappedText - 1b)(%ebp), %esi
    call putText
    movl (trappedMin - 1b)(%ebp), %eax
    call putDecimal
    leal (plainText - 1b)(%ebp), %esi
    call putText
    movl (plainMin - 1b)(%ebp), %eax
    call putDecimal
    leal (countText - 1b)(%ebp), %esi
    call putText
    movl $BENCH_WRITES, %eax
    call putDecimal
    leal (perWriteText - 1b)(%ebp), %esi
    call putText
    /* A trapped loop cheaper than the plain one would print nonsense. */
    movl (trappedMin - 1b)(%ebp), %eax
    subl (plainMin - 1b)(%ebp), %eax
    jae 11f
    xorl %eax, %eax
11: xorl %edx, %edx
    movl $BENCH_WRITES, %ecx
    divl %ecx
    call putDecimal
    leal (endText - 1b)(%ebp), %esi
    call putText
    /* Done: a jump into the hypervisor's memory is this OS's shut-down for
     * the monitor, which then logs the exits it counted. */
    movl $BENCH_SHUTDOWN, %eax
    jmp *%eax
2:  hlt
    jmp 2b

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
    .long 0xFFFFFFFF
trappedMin:
    .long 0xFFFFFFFF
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
endText:
    .asciz "\n"
    .balign 16
    .space 1024
stackTop:
