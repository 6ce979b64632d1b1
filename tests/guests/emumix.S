/*
 * A fixed instruction mix in 32-bit protected mode and in real mode over a
 * data table, folded into one checksum that goes out on COM1 as
 * "EMUMIX CHECKSUM xxxxxxxx". The same image runs under QEMU (Multiboot)
 * and under the emulator in a host test; both must print the same line.
 *
 * Entered as Multiboot hands over (the ELF's entry, flat 32-bit code,
 * interrupts off). The image is linked at 0x10000, its first byte the
 * header, so that real-mode segment 0x1000 covers it.
 * The checksum lives in EBP across both parts; the mixes use only flags
 * their instructions define.
 */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0
#define COM1 0x3F8
/* Offset in real-mode segment 0x1000 (the image's first byte). */
#define RM(label) ((label) - mb_header)

    .section .text
    .code32
    .globl _start
mb_header:
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)

_start:
    cli
    lgdt gdt_ptr
    ljmp $0x08, $pm_entry
pm_entry:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movl $stack_top, %esp
    cld
    movl $0x5EED1234, %ebp

    call mix32

    /* Down to real mode through a 16-bit code segment. */
    lidt ivt_ptr
    ljmp $0x18, $RM(pm16)

    .code16
pm16:
    movw $0x20, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl %cr0, %eax
    andb $0xFE, %al
    movl %eax, %cr0
    ljmp $0x1000, $RM(rm_entry)
rm_entry:
    movw $0x1000, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw $RM(stack_top), %sp
    /* Our own handler for INT 0x60 in the vector table. */
    xorw %ax, %ax
    movw %ax, %fs
    movw $RM(int60), %fs:(0x60 * 4)
    movw $0x1000, %fs:(0x60 * 4 + 2)

    call mix16
    call mix16_prefixed

    /* Back to protected mode. */
    movl %cr0, %eax
    orb $1, %al
    movl %eax, %cr0
    ljmpl $0x08, $pm_back

    .code32
pm_back:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $stack_top, %esp
    call print_checksum
    cli
1:  hlt
    jmp 1b

/* ---- 32-bit mix -------------------------------------------------------- */
mix32:
    movl $table, %esi
    movl $16, %ecx
1:  lodsl
    addl %eax, %ebp
    adcl $0x11, %ebp
    roll $5, %ebp
    xorl %ecx, %ebp
    movl %eax, %ebx
    imull $0x9E3779B1, %ebx, %ebx
    subl %ebx, %ebp
    shrdl $3, %eax, %ebx
    xorl %ebx, %ebp
    movzbl %al, %edx
    leal 7(%ebp,%edx,4), %ebp
    btl $3, %eax
    adcl $0, %ebp
    cmpl $0x80000000, %eax
    cmovael %eax, %edx
    setb %dl
    addl %edx, %ebp
    pushl %eax
    popl %edi
    notl %edi
    andl %edi, %ebx
    orl %ebx, %ebp
    movl $0x1234, %eax
    xorl %edx, %edx
    movl $97, %ebx
    divl %ebx
    addl %edx, %ebp
    loop 1b
    /* Strings: copy the table and sum the copy bytewise. */
    movl $table, %esi
    movl $copy, %edi
    movl $16, %ecx
    rep movsl
    movl $copy, %esi
    movl $64, %ecx
    xorl %eax, %eax
2:  lodsb
    addl %eax, %ebp
    rorl $1, %ebp
    loop 2b
    /* bswap, xchg, neg, sar. */
    movl %ebp, %eax
    bswap %eax
    xchgl %eax, %ebx
    negl %ebx
    sarl $7, %ebx
    xorl %ebx, %ebp
    ret

/* ---- 16-bit mix -------------------------------------------------------- */
    .code16
mix16:
    movw $RM(table), %si
    movw $32, %cx
1:  lodsw
    addw %ax, %bp
    adcw $0x3, %bp
    rolw $3, %bp
    xorw %cx, %bp
    movw %ax, %bx
    xchgb %bl, %bh
    subw %bx, %bp
    movw $0x77, %dx
    mulw %dx
    addw %ax, %bp
    addw %dx, %bp
    movb %bl, %al
    addb %bh, %al
    daa
    movzbw %al, %ax
    addw %ax, %bp
    pushw %bp
    popw %di
    shlw $1, %di
    adcw %di, %bp
    int $0x60
    loop 1b
    movw $RM(table), %si
    movw $16, %cx
2:  lodsb
    xorb %al, %bl
    addw %bx, %bp
    loop 2b
    ret

/*
 * 0x66- and 0x67-prefixed forms in real mode: their place in the mix, so
 * far nothing but the return.
 */
mix16_prefixed:
    ret

/* INT 0x60: folds BP once more and returns through IRET. */
int60:
    pushw %ax
    movw %bp, %ax
    rorw $4, %ax
    xorw $0xA5A5, %ax
    addw %ax, %bp
    popw %ax
    iret

/* ---- output ------------------------------------------------------------ */
    .code32
print_checksum:
    movl $banner, %esi
1:  lodsb
    testb %al, %al
    jz 2f
    call putc
    jmp 1b
2:  movl $8, %ecx
3:  roll $4, %ebp
    movl %ebp, %eax
    andl $15, %eax
    movb hexdigits(%eax), %al
    call putc
    loop 3b
    movb $'\n', %al
    call putc
    ret

putc:
    movb %al, %ah
    movw $(COM1 + 5), %dx
1:  inb %dx, %al
    testb $0x20, %al
    jz 1b
    movw $COM1, %dx
    movb %ah, %al
    outb %al, %dx
    ret

    /* Data stays in the code section: real-mode offsets are differences
       within it. */
    .balign 8
gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF   /* 0x08 code 32 */
    .quad 0x00CF92000000FFFF   /* 0x10 data 32 */
    .quad 0x00009A010000FFFF   /* 0x18 code 16, base 0x10000 */
    .quad 0x000092010000FFFF   /* 0x20 data 16, base 0x10000 */
gdt_end:
gdt_ptr:
    .word gdt_end - gdt - 1
    .long gdt
ivt_ptr:
    .word 0x3FF
    .long 0
banner:
    .asciz "EMUMIX CHECKSUM "
hexdigits:
    .ascii "0123456789ABCDEF"
    .balign 4
table:
    .long 0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210
    .long 0x0F1E2D3C, 0x4B5A6978, 0x8796A5B4, 0xC3D2E1F0
    .long 0x00000000, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF
    .long 0x13579BDF, 0x2468ACE0, 0xDEADBEEF, 0x0BADF00D
copy:
    .fill 16, 4, 0
    .balign 16
stack:
    .fill 1024, 1, 0
stack_top:
image_end:
