/*
 * A small guest in the format of a Linux kernel image (type 6), for the
 * boot tests of virtualized OSes. The virtual BIOS enters its real-mode
 * setup at (low area + 0x200) / 16 : 0 with DS = ES = the low area. The
 * setup prints its segments, the command line the loader placed and the
 * BIOS's E820 map through COM2, switches to flat protected mode and jumps
 * to the 32-bit part, which the loader placed at code32_start (1 MB). That
 * part prints where it runs and the CPUID vendor, counts its boots in the
 * CMOS scratch byte 0x34 and, on the first boot only, asks for a reset
 * through port 0xCF9; on the second it prints its last line and halts.
 * With "qvboots=N" on its command line it resets until boot N instead,
 * through 0xCF9 on odd boots and the 8042's pulse (0xFE) on even ones;
 * with "qvvideo" the setup also prints what INT 15h AX=5F33 (a call of
 * the video BIOS's hooks) answers.
 *
 * File layout: the boot sector with the setup header at 0x1F1, two setup
 * sectors from 0x200, the 32-bit part from 0x600.
 */
#include "kernel_image_header.h"
#include "images/vbios/vbios_layout.h"

#define COM2 0x2F8
#define SETUP_SECTS 2

    .section .text
    .code16
    .globl _start
_start:
/* ---- boot sector: only the header matters ------------------------------ */
    KERNEL_IMAGE_HEADER SETUP_SECTS, (kernel_end-kernel_start)/16, 0x10000

setup_start:
    cli
    movw %ds, %ax
    movw %ax, %ss
    movw $0xFFF0, %sp
    cld
    call com_init
    movw $t_setup, %si
    call puts
    movw %cs, %ax
    call put_hex16
    movw $t_ds, %si
    call puts
    movw %ds, %ax
    call put_hex16
    call crlf

    /* The command line, through ES = its linear address / 16. */
    movw $t_cmdline, %si
    call puts
    call cmdline_start
1:  movb %es:(%di), %al
    testb %al, %al
    jz 2f
    call putc
    incw %di
    cmpw $255, %di
    jb 1b
2:  call crlf

    /* The BIOS memory map: entries and the RAM they list. */
    pushw %ds
    popw %es
    xorl %ebx, %ebx
    xorw %bp, %bp
    xorl %esi, %esi
3:  movl $0xE820, %eax
    movl $20, %ecx
    movl $0x534D4150, %edx
    movw $e820_buf, %di
    int $0x15
    jc 5f
    cmpl $0x534D4150, %eax
    jne 5f
    incw %bp
    cmpl $1, e820_buf + 16
    jne 4f
    addl e820_buf + 8, %esi
4:  testl %ebx, %ebx
    jz 5f
    cmpw $64, %bp
    jb 3b
5:  pushl %esi
    movw $t_e820, %si
    call puts
    movw %bp, %ax
    call put_hex16
    movw $t_ram, %si
    call puts
    popl %eax
    pushl %eax
    shrl $16, %eax
    call put_hex16
    popl %eax
    call put_hex16
    call crlf

    /* qvvideo: INT 15h AX=5F33, a call of the video BIOS's hooks that the
       virtual BIOS hands to the real firmware; its AX and CF. */
    movw $t_video_opt, %si
    call find_option
    jnc 1f
    movw $0x5F33, %ax
    xorw %bx, %bx
    int $0x15
    pushf
    pushw %ax
    movw $t_video, %si
    call puts
    popw %ax
    call put_hex16
    movw $t_cf, %si
    call puts
    popw %ax
    andw $1, %ax
    addb $'0', %al
    call putc
    call crlf
1:

    /* qvboots=N: the boot that ends the resets, in EBP for the 32-bit part
       (2 without the option). */
    call cmdline_start
    movl $2, %ebp
6:  cmpb $0, %es:(%di)
    je 9f
    cmpw $255, %di
    jae 9f
    movw %di, %dx
    movw $t_boots, %si
7:  lodsb
    testb %al, %al
    jz 8f
    cmpb %es:(%di), %al
    jne 1f
    incw %di
    jmp 7b
1:  movw %dx, %di
    incw %di
    jmp 6b
8:  xorl %ebp, %ebp
    xorl %eax, %eax
2:  movb %es:(%di), %al
    subb $'0', %al
    cmpb $9, %al
    ja 9f
    imull $10, %ebp, %ebp
    addl %eax, %ebp
    incw %di
    jmp 2b
9:

    /* Flat protected mode: the GDT's linear base is DS * 16 + gdt. */
    xorl %eax, %eax
    movw %ds, %ax
    shll $4, %eax
    addl $gdt, %eax
    movl %eax, gdt_ptr + 2
    lgdt gdt_ptr
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $0x100000

#include "com2_real.inc"

crlf:
    movb $13, %al
    call putc
    movb $10, %al
    jmp putc

/* ES:DI = the command line the loader placed (its linear address). */
cmdline_start:
    movl hdr + (0x228 - 0x1F1), %eax
    movl %eax, %ebx
    shrl $4, %eax
    andw $15, %bx
    movw %ax, %es
    movw %bx, %di
    ret

/* CF set when the command line holds the text at SI. */
find_option:
    pushw %es
    call cmdline_start
1:  cmpb $0, %es:(%di)
    je 5f
    cmpw $255, %di
    jae 5f
    pushw %si
    movw %di, %dx
2:  lodsb
    testb %al, %al
    jz 3f
    cmpb %es:(%di), %al
    jne 4f
    incw %di
    jmp 2b
3:  popw %si
    popw %es
    stc
    ret
4:  popw %si
    movw %dx, %di
    incw %di
    jmp 1b
5:  popw %es
    clc
    ret

put_hex16:
    movw $4, %cx
1:  rolw $4, %ax
    pushw %ax
    andb $15, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 2f
    addb $7, %al
2:  call putc
    popw %ax
    loop 1b
    ret

t_setup:   .asciz "QVLINUX setup cs="
t_ds:      .asciz " ds="
t_cmdline: .asciz "QVLINUX cmdline="
t_e820:    .asciz "QVLINUX e820 entries="
t_ram:     .asciz " ram=0x"
t_boots:   .asciz "qvboots="
t_video_opt: .asciz "qvvideo"
t_video:   .asciz "QVLINUX int15 5F33 ax="
t_cf:      .asciz " cf="

    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF     /* 0x08 flat code */
    .quad 0x00CF92000000FFFF     /* 0x10 flat data */
gdt_ptr:
    .word 23
    .long 0
e820_buf:
    .fill 24, 1, 0

    .org 0x200 * (SETUP_SECTS + 1)

/* ---- the 32-bit part, placed at 1 MB ------------------------------------ */
    .code32
kernel_start:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $0x100000 + (stack_top - kernel_start), %esp
    call 1f
1:  popl %ebx
    subl $(1b - kernel_start), %ebx   /* EBX: where this part runs */
    leal (t_pm - kernel_start)(%ebx), %esi
    call puts32
    movl %ebx, %eax
    call put_hex32
    call crlf32

    leal (t_vendor - kernel_start)(%ebx), %esi
    call puts32
    pushl %ebx
    xorl %eax, %eax
    cpuid
    movl %ebx, %eax
    popl %ebx
    pushl %edx
    pushl %ecx
    call put4
    popl %ecx
    popl %edx
    movl %edx, %eax
    pushl %ecx
    call put4
    popl %eax
    call put4
    call crlf32

    /* The hypervisor's boot count, from the virtual BIOS's information
       block in segment E000, in decimal. */
    movl 0xE0000 + VB_INFO + I_BOOTCOUNT, %ecx
    leal (t_boot - kernel_start)(%ebx), %esi
    call puts32
    movl %ecx, %eax
    pushl %ecx
    call put_dec8
    call crlf32
    popl %ecx
    cmpl %ebp, %ecx
    jae 2f
    testb $1, %cl
    jz 4f
    leal (t_reset - kernel_start)(%ebx), %esi
    call puts32
    movw $0xCF9, %dx
    movb $0x06, %al
    outb %al, %dx
    jmp 2f
    /* The 8042's reset pulse, once its input buffer is empty (bounded). */
4:  leal (t_reset_kbc - kernel_start)(%ebx), %esi
    call puts32
    movl $0x10000, %ecx
5:  inb $0x64, %al
    testb $2, %al
    loopnz 5b
    movb $0xFE, %al
    outb %al, $0x64
2:  leal (t_done - kernel_start)(%ebx), %esi
    call puts32
3:  cli
    hlt
    jmp 3b

put4:
    movl $4, %ecx
1:  call putc32
    shrl $8, %eax
    loop 1b
    ret

putc32:
    pushl %edx
    pushl %eax
    movw $COM2 + 5, %dx
1:  inb %dx, %al
    testb $0x20, %al
    jz 1b
    popl %eax
    movw $COM2, %dx
    outb %al, %dx
    popl %edx
    ret

puts32:
    lodsb
    testb %al, %al
    jz 1f
    call putc32
    jmp puts32
1:  ret

crlf32:
    movb $13, %al
    call putc32
    movb $10, %al
    jmp putc32

/* EAX as eight decimal digits; EBX is where this part runs. */
put_dec8:
    leal (dec_end - kernel_start)(%ebx), %esi
    pushl %ebx
    movl $10, %ebx
    movl $8, %ecx
1:  xorl %edx, %edx
    divl %ebx
    addb $'0', %dl
    decl %esi
    movb %dl, (%esi)
    loop 1b
    popl %ebx
    jmp puts32

put_hex32:
    movl $8, %ecx
1:  roll $4, %eax
    pushl %eax
    andb $15, %al
    addb $'0', %al
    cmpb $'9', %al
    jbe 2f
    addb $7, %al
2:  call putc32
    popl %eax
    loop 1b
    ret

t_pm:     .asciz "QVLINUX protected mode at 0x"
t_vendor: .asciz "QVLINUX cpuid vendor="
t_boot:   .asciz "QVLINUX boot="
t_reset:  .asciz "QVLINUX reset through 0xCF9\r\n"
t_reset_kbc: .asciz "QVLINUX reset through 0x64\r\n"
t_done:   .asciz "QVLINUX done\r\n"
dec_buf:  .fill 8, 1, '0'
dec_end:  .byte 0
    .balign 16
    .fill 256, 1, 0
stack_top:
kernel_end:
