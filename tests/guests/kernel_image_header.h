/*
 * The setup header of a kernel image (file offsets 0x1F1 to 0x267) for the
 * type-6 test guests: setup_sects setup sectors behind the boot sector,
 * LOADED_HIGH, the 32-bit part at code32_start = 1 MB and not relocatable,
 * a 255-byte command line. The real-mode entry at 0x200 jumps to
 * setup_start; syssize is the 32-bit part in 16-byte units. Defines hdr,
 * the header's first byte.
 */
.macro KERNEL_IMAGE_HEADER setup_sects, syssize, init_size
    .org 0x1F1
hdr:
    .byte \setup_sects           /* 0x1F1 setup_sects */
    .word 0                      /* 0x1F2 root_flags */
    .long \syssize               /* 0x1F4 syssize */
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
    .long \init_size             /* 0x260 init_size */
    .long 0                      /* 0x264 handover_offset */
.endm

/* The end of a setup: flat protected mode through its own GDT (flat code
 * 0x08, flat data 0x10; the GDT's linear base is DS * 16 + the offset of
 * setup_gdt in this low area), the jump to the 32-bit part at 1 MB, and the
 * setup sectors padded to their end. */
.macro FLAT_SETUP_TO_1MB setup_sects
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

    .org 0x200 * (\setup_sects + 1)
.endm
