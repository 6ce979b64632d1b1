/*
 * The emulator benchmark's Linux loader, a boot sector for the emulator on
 * the virtual BIOS and for Bochs on its own: it reads a kernel image's boot
 * sector and setup (`count` sectors from LBA `first`, one at a time through
 * INT 13h AH=02h with the geometry AH=08h gives) to 0x90000, fills in the
 * setup header as a boot loader does (the heap, an empty command line, the
 * 32-bit entry), prints 'S' on port 0xE9 and enters the setup at 9020:0000
 * with DS = ES = SS = 0x9000. The 32-bit entry is the stub at the end of
 * this sector, which prints 'E': the time between the two letters is the
 * setup's.
 */
    .code16
    .section .text
    .globl _start
_start:
    jmp start
    .org 2
first:  .long 1         /* patched: the image's first sector */
count:  .word 40        /* patched: boot sector and setup sectors */
drive:  .byte 0
spt:    .byte 0
heads:  .byte 0

start:
    cli
    xorw %ax, %ax
    movw %ax, %ds
    movw %ax, %ss
    movw $0x7C00, %sp
    sti
    movb %dl, drive
    movb $0x08, %ah
    int $0x13
    andb $0x3F, %cl
    movb %cl, spt
    incb %dh
    movb %dh, heads

    movw $0x9000, %ax
    movw %ax, %es
    xorw %bx, %bx
    movl first, %esi            /* the LBA to read next */
    movw count, %di             /* sectors left */
1:  movl %esi, %eax
    xorl %edx, %edx
    movzbl spt, %ecx
    divl %ecx                   /* eax = track, edx = sector - 1 */
    incw %dx
    movw %dx, %cx               /* CL = sector */
    xorl %edx, %edx
    movzbl heads, %ebp
    divl %ebp                   /* eax = cylinder, edx = head */
    movb %dl, %dh
    movb %al, %ch
    shlb $6, %ah
    orb %ah, %cl
    movb drive, %dl
    movw $0x0201, %ax
    int $0x13
    jc 9f
    movw %es, %ax
    addw $0x20, %ax
    movw %ax, %es
    incl %esi
    decw %di
    jnz 1b

    /* The setup header, as a loader fills it. */
    movw $0x9000, %ax
    movw %ax, %es
    movb $0xFF, %es:0x210       /* type_of_loader: undefined */
    orb $0x80, %es:0x211        /* loadflags: CAN_USE_HEAP */
    movw $0xDE00, %es:0x224     /* heap_end_ptr */
    movl $0x9E000, %es:0x228    /* cmd_line_ptr */
    movb $0, %es:0xE000         /* the empty command line (0x9E000) */
    movl $entry32, %es:0x214    /* code32_start: the stub below */
    movw $0xFFFF, %es:0x1FA     /* vid_mode: normal */

    movw $0xE9, %dx
    movb $'S', %al
    outb %al, %dx
    cli
    movw $0x9000, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    movw $0xE000, %sp
    ljmp $0x9020, $0

9:  movw $0xE9, %dx
    movb $'X', %al
    outb %al, %dx
2:  hlt
    jmp 2b

    .code32
entry32:
    movb $'E', %al
    outb %al, $0xE9
3:  hlt
    jmp 3b

    .org 510
    .byte 0x55, 0xAA
