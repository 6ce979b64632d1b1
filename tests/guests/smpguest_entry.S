/*
 * Entry code of the two-CPU type-6 test guest (smpguest.c holds the rest).
 * The virtual BIOS enters the real-mode setup at (low area + 0x200) / 16 : 0
 * with DS = the low area; the setup switches to flat protected mode and
 * jumps to the 32-bit part at code32_start (1 MB). The second CPU starts in
 * real mode at the start-up vector's page, where the boot CPU copied
 * ap_tramp; it loads the 32-bit part's GDT and jumps to ap_entry32.
 */
#define SETUP_SECTS 2

    .section .setup, "ax"
    .code16
    .globl _start
_start:
    .org 0x1F1
hdr:
    .byte SETUP_SECTS            /* 0x1F1 setup_sects */
    .word 0                      /* 0x1F2 root_flags */
    .long SYSSIZE                /* 0x1F4 syssize */
    .word 0                      /* 0x1F8 ram_size */
    .word 0                      /* 0x1FA vid_mode */
    .word 0                      /* 0x1FC root_dev */
    .word 0xAA55                 /* 0x1FE boot_flag */
    .org 0x200
    jmp setup_start              /* 0x200 jump */
    .ascii "HdrS"                /* 0x202 header */
    .word 0x020F                 /* 0x206 version */
    .long 0                      /* 0x208 realmode_swtch */
    .word 0                      /* 0x20C start_sys_seg */
    .word 0                      /* 0x20E kernel_version */
    .byte 0                      /* 0x210 type_of_loader */
    .byte 0x01                   /* 0x211 loadflags: LOADED_HIGH */
    .word 0                      /* 0x212 setup_move_size */
    .long 0x100000               /* 0x214 code32_start */
    .long 0                      /* 0x218 ramdisk_image */
    .long 0                      /* 0x21C ramdisk_size */
    .long 0                      /* 0x220 bootsect_kludge */
    .word 0                      /* 0x224 heap_end_ptr */
    .byte 0                      /* 0x226 ext_loader_ver */
    .byte 0                      /* 0x227 ext_loader_type */
    .long 0                      /* 0x228 cmd_line_ptr */
    .long 0x37FFFFFF             /* 0x22C initrd_addr_max */
    .long 0x200000               /* 0x230 kernel_alignment */
    .byte 0                      /* 0x234 relocatable_kernel */
    .byte 0                      /* 0x235 min_alignment */
    .word 0                      /* 0x236 xloadflags */
    .long 255                    /* 0x238 cmdline_size */
    .long 0                      /* 0x23C hardware_subarch */
    .quad 0                      /* 0x240 hardware_subarch_data */
    .long 0                      /* 0x248 payload_offset */
    .long 0                      /* 0x24C payload_length */
    .quad 0                      /* 0x250 setup_data */
    .quad 0x100000               /* 0x258 pref_address */
    .long 0x10000                /* 0x260 init_size */
    .long 0                      /* 0x264 handover_offset */

setup_start:
    cli
    cld
    /* Flat protected mode: the GDT's linear base is DS * 16 + the offset
       of setup_gdt in this low area. */
    xorl %eax, %eax
    movw %ds, %ax
    shll $4, %eax
    addl $setup_gdt, %eax
    movl %eax, setup_gdt_ptr + 2
    lgdtl setup_gdt_ptr
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $0x100000

    .balign 8
setup_gdt:
    .quad 0
    .quad 0x00CF9A000000FFFF     /* 0x08 flat code */
    .quad 0x00CF92000000FFFF     /* 0x10 flat data */
setup_gdt_ptr:
    .word 23
    .long 0

    .org 0x200 * (SETUP_SECTS + 1)

/* ---- the 32-bit part, at 1 MB ------------------------------------------- */
    .section .entry32, "ax"
    .code32
    .globl kernel_entry
kernel_entry:
    /* DS still has the setup's base until it is loaded. */
    movw $0x10, %ax
    movw %ax, %ds
    lgdtl gdt32_ptr
    ljmpl $0x08, $1f
1:  movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movl $bsp_stack + 4096, %esp
    call smp_main
2:  cli
    hlt
    jmp 2b

    .globl ap_entry32
ap_entry32:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movl $ap_stack + 4096, %esp
    call ap_main
3:  cli
    hlt
    jmp 3b

/* The second CPU's real-mode start, copied to the start-up vector's page
   and run there with CS = that page / 16, IP = 0. */
    .code16
    .globl ap_tramp, ap_tramp_end
ap_tramp:
    cli
    cld
    movw %cs, %ax
    movw %ax, %ds
    lgdtl ap_gdt_ptr - ap_tramp
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $0x08, $ap_entry32
    .balign 4
ap_gdt_ptr:
    .word 23
    .long gdt32
ap_tramp_end:
    .code32

/* Interrupt stubs: each passes its vector to isr_dispatch. */
.macro ISR vec
    .globl isr_\vec
isr_\vec:
    pushal
    cld
    pushl $\vec
    call isr_dispatch
    addl $4, %esp
    popal
    iret
.endm
    ISR 0x20
    ISR 0x27
    ISR 0x30
    ISR 0x40
    ISR 0x50
    ISR 0x51
    ISR 0xFF

    .section .data
    .balign 8
    .globl gdt32
gdt32:
    .quad 0
    .quad 0x00CF9A000000FFFF     /* 0x08 flat code */
    .quad 0x00CF92000000FFFF     /* 0x10 flat data */
gdt32_ptr:
    .word 23
    .long gdt32

    .section .bss
    .balign 16
bsp_stack:
    .skip 4096
ap_stack:
    .skip 4096
