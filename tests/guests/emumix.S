/*
 * A fixed instruction mix in 32-bit protected mode and in real mode over a
 * data table, each with its 0x66- and 0x67-prefixed forms, with a visit to
 * 16-bit protected code, folded into one checksum that goes out on COM1 as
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
    call mix32_prefixed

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

/*
 * 32-bit code with 0x66 and 0x67: 16-bit arithmetic over the table through
 * FS (base 0x10000) at 16-bit addresses, strings there, the stack at 16
 * bits, LAR and LSL, CMPXCHG8B and XADD, and far returns with 16-bit
 * frames into the 16-bit code segment and 32-bit ones back.
 */
mix32_prefixed:
    movw $0x20, %ax
    movw %ax, %fs
    movw $RM(table), %bx
    xorl %esi, %esi
    movl $0xFFFF0010, %ecx
1:  addr16 movl %fs:(%bx,%si), %eax
    addw %ax, %bp
    adcw $0x1234, %bp
    rolw $3, %bp
    xorl %eax, %ebp
    movw %ax, %dx
    imulw $0x3D, %dx, %dx
    subw %dx, %bp
    shrdw $4, %ax, %dx
    addw %dx, %bp
    xaddw %ax, %bp
    addl %eax, %ebp
    movsbw %ah, %dx
    addw %dx, %bp
    addr16 leaw 5(%bx,%si), %di
    addw %di, %bp
    addw $4, %si
    addr16 loop 1b
    addl %ecx, %ebp
    /* Strings at 16-bit addresses in the 16-bit data segment. */
    pushl %ds
    pushl %es
    movw $0x20, %ax
    movw %ax, %ds
    movw %ax, %es
    movw $RM(table), %si
    movw $RM(copy), %di
    movw $32, %cx
    addr16 rep movsw
    xorw $0x0100, RM(copy) + 20
    movw $RM(table), %si
    movw $RM(copy), %di
    movw $32, %cx
    addr16 repe cmpsw
    adcw %cx, %bp
    movw $RM(copy), %di
    movw $0xBEEF, %ax
    movw $32, %cx
    addr16 repne scasw
    addw %cx, %bp
    movw $RM(copy) + 60, %di
    movw %bp, %ax
    addr16 stosw
    popl %es
    popl %ds
    /* The stack at 16 bits. */
    pushw $0x1234
    pushw %bp
    popl %eax
    addl %eax, %ebp
    pushfw
    popw %ax
    andw $0x08D5, %ax
    addw %ax, %bp
    pushaw
    movw 6(%esp), %ax
    addw 8(%esp), %ax
    movw %ax, 14(%esp)
    popaw
    xorw %ax, %bp
    /* LAR and LSL on our own data descriptors (loaded into DS and FS:
       their accessed bits are set), LSL on the code one, and one beyond
       the table. */
    movw $0x08, %ax
    lsll %ax, %edx
    addl %edx, %ebp
    movw $0x10, %ax
    larl %ax, %edx
    addl %edx, %ebp
    movw $0x20, %ax
    larw %ax, %dx
    xorw %dx, %bp
    lsll %ax, %edx
    addl %edx, %ebp
    movw $0x28, %ax
    lsll %ax, %edx
    setz %dl
    movzbl %dl, %edx
    addl %edx, %ebp
    /* CMPXCHG8B and XADD on the copy. */
    movl copy, %eax
    movl copy + 4, %edx
    movl %ebp, %ebx
    movl $0x13579BDF, %ecx
    lock cmpxchg8b copy
    adcl $0, %ebp
    cmpxchg8b copy
    addl %eax, %ebp
    xorl %edx, %ebp
    lock xaddl %ebp, copy + 8
    addl copy + 8, %ebp
    /* A 16-bit far return into 16-bit code, which comes back with a
       32-bit one; a 16-bit IRET there, and an IRETD back. */
    pushl $0x08
    pushl $2f
    pushw $0x18
    pushw $RM(far16)
    lretw
2:  pushfl
    pushl $0x08
    pushl $3f
    pushfw
    pushw $0x18
    pushw $RM(iret16)
    iretw
3:  ret

    .code16
far16:
    movw %bp, %ax
    rorw $5, %ax
    addw %ax, %bp
    /* IRET in 16-bit protected code: a 16-bit frame. */
    pushfw
    pushw %cs
    pushw $RM(1f)
    iret
1:  xorw $0x5A5A, %bp
    lretl
iret16:
    roll $9, %ebp
    iretl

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
 * 0x66- and 0x67-prefixed forms in real mode: 32-bit data movement,
 * arithmetic, shifts, strings and stack through 0x66, 32-bit addresses
 * through 0x67 (kept below 64 KB, the real-mode limit), far returns with
 * 0x66. Every 32-bit register used as an address is loaded whole first.
 */
mix16_prefixed:
    xorl %esi, %esi
    movl $8, %ecx
1:  movl RM(table)(,%esi,4), %eax
    addl %eax, %ebp
    adcl $0x5A5A5A5A, %ebp
    roll $7, %ebp
    movl %eax, %ebx
    shldl $5, %ebp, %ebx
    xorl %ebx, %ebp
    imull $0x01000193, %eax, %edx
    subl %edx, %ebp
    sarl %cl, %eax
    addl %eax, %ebp
    movzwl %ax, %edx
    leal 3(%ebp,%edx,2), %ebp
    movswl %bp, %eax
    cltd
    xorl %edx, %ebp
    btl $17, %ebp
    adcl $0, %ebp
    cmpl $0x40000000, %eax
    cmovbl %eax, %ebx
    setae %dl
    movzbl %dl, %edx
    addl %edx, %ebp
    xaddl %ebx, %ebp
    addl %ebx, %ebp
    incl %esi
    addr32 loop 1b
    /* 32-bit multiply and divide. */
    movl %ebp, %eax
    movl $0x10001, %ebx
    mull %ebx
    addl %eax, %ebp
    addl %edx, %ebp
    movl %ebp, %eax
    xorl %edx, %edx
    movl $1000003, %ebx
    divl %ebx
    addl %edx, %ebp
    /* Strings at 32-bit addresses: clear the copy, copy the table, let one
       byte differ and compare up to it, then fold the copy. */
    movl $RM(copy), %edi
    xorl %eax, %eax
    movl $16, %ecx
    addr32 rep stosl
    movl $RM(table), %esi
    movl $RM(copy), %edi
    movl $16, %ecx
    addr32 rep movsl
    xorb $0x40, RM(copy) + 37
    movl $RM(table), %esi
    movl $RM(copy), %edi
    movl $64, %ecx
    addr32 repe cmpsb
    adcl %ecx, %ebp
    movl $RM(copy), %esi
    movl $16, %ecx
2:  addr32 lodsl
    xorl %eax, %ebp
    roll $3, %ebp
    addr32 loop 2b
    /* 16-bit operands at 32-bit addresses. */
    movl $RM(table), %ebx
    movw 6(%ebx), %ax
    addw %ax, %bp
    shlw $3, 10(%ebx)
    addw 10(%ebx), %bp
    /* The stack through 0x66. */
    pushl $0x12345678
    pushl %ebp
    popl %eax
    popl %edx
    xorl %edx, %eax
    addl %eax, %ebp
    pushfl
    popl %eax
    andl $0x8D5, %eax
    addl %eax, %ebp
    /* PUSHAD's EBP and ESP slots into its EAX slot: ESP is pushed whole,
       its upper half from protected mode included. */
    pushal
    movw %sp, %bx
    movl 8(%bx), %eax
    roll $13, %eax
    addl 12(%bx), %eax
    movl %eax, 28(%bx)
    popal
    addl %eax, %ebp
    /* Far transfers with 0x66: CALL and RET, RET alone, IRET. */
    lcalll $0x1000, $RM(far32)
    pushl $0x1000
    pushl $RM(3f)
    lretl
3:  pushfl
    pushl $0x1000
    pushl $RM(4f)
    iretl
4:  /* CMPXCHG8B equal then different, and a locked XADD. */
    movl $RM(copy), %esi
    movl (%esi), %eax
    movl 4(%esi), %edx
    movl %ebp, %ebx
    movl $0x2468ACE0, %ecx
    lock cmpxchg8b (%esi)
    adcl $0, %ebp
    cmpxchg8b (%esi)
    addl %eax, %ebp
    xorl %edx, %ebp
    lock xaddl %ebp, RM(copy) + 8
    addl RM(copy) + 8, %ebp
    ret

far32:
    roll $11, %ebp
    lretl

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
