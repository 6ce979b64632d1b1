/*
 * A 512-byte option ROM for QEMU's -option-rom: its init hooks INT 10h,
 * whose AH=12h BL=EEh (unused by the video firmware) then loops at once
 * with interrupts off, without a single instruction that leaves a virtual
 * CPU, and not as a jump to itself (which an interrupt exit takes for a
 * guest that gave up); every other call goes on to the video firmware. It
 * proves that a firmware loop cannot keep a forwarded BIOS call for ever.
 *
 * Built flat at 0: as --32, ld -Ttext 0 --oformat binary; rom_checksum.py
 * then sets the checksum byte.
 */
    .code16
    .text
    .globl _start
_start:
    .byte 0x55, 0xAA
    .byte 1                   /* 512-byte blocks */
    jmp init

/* The firmware runs the init while the ROM's shadow is still writable. */
init:
    pushw %ax
    pushw %ds
    xorw %ax, %ax
    movw %ax, %ds
    movw 0x10 * 4, %ax
    movw %ax, %cs:previous
    movw 0x10 * 4 + 2, %ax
    movw %ax, %cs:previous + 2
    movw $handler, 0x10 * 4
    movw %cs, 0x10 * 4 + 2
    popw %ds
    popw %ax
    lret

handler:
    cmpb $0x12, %ah
    jne 1f
    cmpb $0xEE, %bl
    jne 1f
    cli
2:  nop
    jmp 2b
1:  ljmpw *%cs:previous

previous:
    .word 0, 0

    .org 511
    .byte 0                   /* the checksum */
