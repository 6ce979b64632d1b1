/*
 * The boot sector of the disk test image's partition (type 7), followed by
 * two data sectors and the sectors of its further code. The BIOS enters it
 * at 0000:7C00 with DL = the boot drive; it reports itself on COM2, reads
 * the sector after it through INT 13h AH=42h and the one after that
 * through AH=02h (CHS from AH=08h), prints the marker each holds, loads
 * its further code, which tries INT 10h teletype output, the E820 map and
 * the VESA controller information (with the OEM text and the first mode
 * through their pointers) and INT 10h AH=12h BL=EEh (see spin), and halts.
 * First, the further code tries one write through AH=43h to OUTSIDE_LBA,
 * behind its partition (another OS's partition on a shared disk), which
 * must be refused.
 *
 * Built flat at 0x7C00: as --32, ld -Ttext 0x7C00 --oformat binary.
 */
#define COM2 0x2F8
#define BUFFER 0x8000
#define PART_LBA 2048  /* qvdisk_image.py places this file there */
#define EXTRA 0x8200   /* the further code: file offset 1536 */
#define EXTRA_SECTORS 3
#define E820_BUFFER 0x9000
#define VBE_BUFFER 0x9200
#define TEXT_ROW 10
#define OUTSIDE_LBA 6144  /* the first sector behind the partition */
/* The shared disk's marker sector that turns the hostile calls on. */
#define MARKER_LBA (PART_LBA + 64)
#define MARKER_BYTES 15
#define HOSTILE_PACKET_BYTES 18
#define HOSTILE_CHS_BYTES 8

    .code16
    .text
    .globl _start
_start:
    cli
    xorw %ax, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw $0x7C00, %sp
    sti
    movb %dl, drive

    call com_init
    movw $msg_boot, %si
    call puts
    movb drive, %al
    call puthex8
    call newline

    /* Sector PART_LBA + 1 through the extended read. */
    movw $packet, %si
    movb drive, %dl
    movb $0x42, %ah
    int $0x13
    jc ext_failed
    testb %ah, %ah
    jnz ext_failed
    movw $msg_ext, %si
    call puts
    movw $BUFFER, %si
    call puts
    call newline
    jmp chs

ext_failed:
    movw $msg_ext_failed, %si
    call puts
    movb %ah, %al
    call puthex8
    call newline

    /* Sector PART_LBA + 2 through the CHS read. */
chs:
    movb drive, %dl
    movb $0x08, %ah
    xorw %di, %di
    movw %di, %es
    int $0x13
    jc chs_failed
    xorw %ax, %ax
    movw %ax, %es
    movb %cl, %al
    andb $0x3F, %al
    movzbl %al, %ebx          /* sectors per track */
    testl %ebx, %ebx
    jz chs_failed
    movzbl %dh, %ecx
    incl %ecx                 /* heads */
    movl $PART_LBA + 2, %eax
    xorl %edx, %edx
    divl %ebx                 /* eax = lba / spt, edx = sector - 1 */
    movb %dl, %bl
    incb %bl                  /* sector */
    xorl %edx, %edx
    divl %ecx                 /* eax = cylinder, edx = head */
    movb %dl, %dh
    movb %al, %ch
    movb %ah, %cl
    shlb $6, %cl
    orb %bl, %cl
    movb drive, %dl
    movw $BUFFER, %bx
    movw $0x0201, %ax
    int $0x13
    jc chs_failed
    testb %ah, %ah
    jnz chs_failed
    movw $msg_chs, %si
    call puts
    movw $BUFFER, %si
    call puts
    call newline
    jmp done

chs_failed:
    movw $msg_chs_failed, %si
    call puts
    movb %ah, %al
    call puthex8
    call newline

done:
    movw $extra_packet, %si
    movb drive, %dl
    movb $0x42, %ah
    int $0x13
    jc 1f
    call extra
    jmp 2f
1:  movw $msg_extra_failed, %si
    call puts
2:  movw $msg_done, %si
    call puts
    cli
1:  hlt
    jmp 1b

#include "com2_real.inc"

newline:
    movb $'\r', %al
    call putc
    movb $'\n', %al
    jmp putc

/* AL as two hex digits. */
puthex8:
    pushw %ax
    shrb $4, %al
    call hexdigit
    popw %ax
    andb $0x0F, %al
hexdigit:
    addb $'0', %al
    cmpb $'9', %al
    jbe 1f
    addb $7, %al
1:  jmp putc

drive:
    .byte 0
    .balign 4
packet:
    .byte 0x10, 0
    .word 1
    .word BUFFER, 0
    .long PART_LBA + 1, 0
extra_packet:
    .byte 0x10, 0
    .word EXTRA_SECTORS
    .word EXTRA, 0
    .long PART_LBA + 3, 0

msg_boot:
    .asciz "QVDISK BOOT partition 1 lba 2048 drive "
msg_ext:
    .asciz "QVDISK AH=42h "
msg_ext_failed:
    .asciz "QVDISK AH=42h failed "
msg_chs:
    .asciz "QVDISK AH=02h "
msg_chs_failed:
    .asciz "QVDISK AH=02h failed "
msg_done:
    .asciz "QVDISK done\r\n"
msg_extra_failed:
    .asciz "QVDISK load failed\r\n"

    .org 510
    .byte 0x55, 0xAA

/* The two data sectors. */
    .asciz "sector 2049 marker QVD-EXT-7A"
    .org 1024
    .asciz "sector 2050 marker QVD-CHS-5C"

/* The further code, at EXTRA. */
    .org 1536
extra:
    call write_outside
    call hostile
    call teletype
    call e820
    call vbe
    jmp spin

/* One sector from BUFFER to OUTSIDE_LBA: CF and AH tell the outcome. */
write_outside:
    movw $write_packet, %si
    movb drive, %dl
    movw $0x4300, %ax
    int $0x13
    jc 1f
    testb %ah, %ah
    jnz 1f
    movw $msg_written, %si
    call puts
    ret
1:  pushw %ax
    movw $msg_refused, %si
    call puts
    popw %ax
    movb %ah, %al
    call puthex8
    jmp newline

/*
 * On a disk that carries the marker sector (the shared disk of the drive
 * boot, where the hypervisor serves INT 13h), calls that a careless or
 * hostile boot sector may make: malformed packets, counts of 0 and beyond
 * the limit, LBAs past the disk or wrapping, a buffer across the end of
 * low memory, writes outside the partition and CHS values
 * outside the geometry. Each prints its number with CF and AH.
 */
hostile:
    movw $marker_packet, %si
    movb drive, %dl
    movb $0x42, %ah
    int $0x13
    jc 9f
    movw $BUFFER, %si
    movw $marker_text, %di
    movw $MARKER_BYTES, %cx
    cld
    repe cmpsb
    jne 9f
    movb $0, hostile_case
    movw $hostile_packets, %bp
1:  movw %bp, %si
    lodsw                     /* AH: the function */
    movb drive, %dl
    int $0x13
    call hostile_report
    addw $HOSTILE_PACKET_BYTES, %bp
    cmpw $hostile_packets_end, %bp
    jb 1b
    movw $hostile_chs, %bp
2:  movw 0(%bp), %ax
    movw 2(%bp), %cx
    movw 4(%bp), %dx
    movw 6(%bp), %es
    movb drive, %dl
    movw $0, %bx
    int $0x13
    call hostile_report
    xorw %ax, %ax
    movw %ax, %es
    addw $HOSTILE_CHS_BYTES, %bp
    cmpw $hostile_chs_end, %bp
    jb 2b
9:  ret

/* "QVDISK hostile NN CF=c AH=hh" for the next case, from the flags and AH. */
hostile_report:
    pushfw
    pushw %ax
    movw $msg_hostile, %si
    call puts
    movb hostile_case, %al
    call puthex8
    movw $msg_cf, %si
    call puts
    popw %ax
    popw %cx
    pushw %ax
    movb %cl, %al
    andb $1, %al
    call puthex8
    movw $msg_ah, %si
    call puts
    popw %ax
    movb %ah, %al
    call puthex8
    incb hostile_case
    jmp newline

    .balign 4
marker_packet:
    .byte 0x10, 0
    .word 1
    .word BUFFER, 0
    .long MARKER_LBA, 0
marker_text:
    .ascii "QVHOSTILE-INT13"

/* Function word (AH), then the 16-byte packet: size, 0, count, offset, segment, LBA. */
hostile_packets:
    .word 0x4200; .byte 0x00, 0; .word 1; .word BUFFER, 0; .long PART_LBA + 1, 0       /* 00 size 0 */
    .word 0x4200; .byte 0x08, 0; .word 1; .word BUFFER, 0; .long PART_LBA + 1, 0       /* 01 size 8 */
    .word 0x4200; .byte 0x10, 0; .word 0; .word BUFFER, 0; .long PART_LBA + 1, 0       /* 02 no sectors */
    .word 0x4200; .byte 0x10, 0; .word 0xFFFF; .word BUFFER, 0; .long PART_LBA + 1, 0  /* 03 65535 sectors */
    .word 0x4200; .byte 0x10, 0; .word 128; .word BUFFER, 0; .long PART_LBA + 1, 0     /* 04 128 sectors */
    .word 0x4200; .byte 0x10, 0; .word 1; .word BUFFER, 0; .long 0, 1                  /* 05 LBA 2^32 */
    .word 0x4200; .byte 0x10, 0; .word 2; .word BUFFER, 0; .long 0xFFFFFFFF, 0xFFFFFFFF /* 06 LBA wraps */
    .word 0x4200; .byte 0x10, 0; .word 1; .word 0xFFFF, 0xFFFF; .long PART_LBA + 1, 0  /* 07 flat address */
    .word 0x4200; .byte 0x10, 0; .word 2; .word 0xFE00, 0x9000; .long PART_LBA + 1, 0  /* 08 across 0xA0000 */
    .word 0x4300; .byte 0x10, 0; .word 1; .word BUFFER, 0; .long 0, 0                  /* 09 write the MBR */
    .word 0x4300; .byte 0x10, 0; .word 2; .word BUFFER, 0; .long OUTSIDE_LBA - 1, 0    /* 0A write across the end */
hostile_packets_end:

/* AX, CX, DX (DL becomes the drive), ES; BX is 0. */
hostile_chs:
    .word 0x0201, 0x0000, 0x0000, 0x0800  /* 0B sector 0 */
    .word 0x0201, 0xFFFF, 0xFE00, 0x0800  /* 0C cylinder 1023, head 254, sector 63 */
    .word 0x0200, 0x0001, 0x0000, 0x0800  /* 0D no sectors */
    .word 0x02FF, 0x0001, 0x0000, 0x7000  /* 0E 255 sectors ending above 0x86000 */
hostile_chs_end:
hostile_case:
    .byte 0
msg_hostile:
    .asciz "QVDISK hostile "
msg_ah:
    .asciz " AH="

    .balign 4
write_packet:
    .byte 0x10, 0
    .word 1
    .word BUFFER, 0
    .long OUTSIDE_LBA, 0
msg_written:
    .asciz "QVDISK AH=43h outside written\r\n"
msg_refused:
    .asciz "QVDISK AH=43h outside refused "

/*
 * INT 10h AH=12h with the unused BL=EEh: the firmware ignores it, unless
 * the test's option ROM (spin_rom.S) takes it into a loop with interrupts
 * off; then the call fails after its bound and this code goes on.
 */
spin:
    movw $0x12EE, %bx
    movw $0x1200, %ax
    clc
    int $0x10
    pushfw
    pushw %bx
    pushw %ax
    movw $msg_spin, %si
    call puts
    popw %ax
    call puthex16
    movw $msg_bx, %si
    call puts
    popw %ax
    call puthex16
    movw $msg_cf, %si
    call puts
    popw %ax
    andb $1, %al
    call puthex8
    jmp newline

/*
 * Teletype output of "QV" at the start of row TEXT_ROW; the cursor after it
 * (AH=03h) and the characters read back at columns 0 and 1 (AH=08h) prove
 * that it reached the screen.
 */
teletype:
    movw $0x0200, %ax
    xorw %bx, %bx
    movw $TEXT_ROW << 8, %dx
    int $0x10
    movw $0x0E00 + 'Q', %ax
    xorw %bx, %bx
    int $0x10
    movw $0x0E00 + 'V', %ax
    xorw %bx, %bx
    int $0x10
    movb $0x03, %ah
    xorw %bx, %bx
    int $0x10
    movw %dx, cursor
    xorb %cl, %cl
1:  movb $0x02, %ah
    xorw %bx, %bx
    movb $TEXT_ROW, %dh
    movb %cl, %dl
    int $0x10
    movb $0x08, %ah
    xorw %bx, %bx
    int $0x10
    movzbw %cl, %bx
    movb %al, text(%bx)
    incb %cl
    cmpb $2, %cl
    jb 1b
    movw $msg_tty, %si
    cmpw $'Q' | 'V' << 8, text
    jne 2f
    cmpw $TEXT_ROW << 8 | 2, cursor
    jne 2f
    movw $msg_tty_ok, %si
2:  call puts
    movw $text, %si
    call puts
    movw $msg_cursor, %si
    call puts
    movb cursor + 1, %al
    call puthex8
    movb $',', %al
    call putc
    movb cursor, %al
    call puthex8
    jmp newline

/* Every entry of the E820 map and their number. */
e820:
    xorl %ebx, %ebx
    movw $0, count
1:  movl $0xE820, %eax
    movl $0x534D4150, %edx     /* "SMAP" */
    movl $24, %ecx
    movw $E820_BUFFER, %di
    int $0x15
    jc 3f
    cmpl $0x534D4150, %eax
    jne 3f
    pushl %ebx
    pushl %ecx
    movw $msg_e820, %si
    call puts
    movb count, %al
    call puthex8
    movw $msg_base, %si
    call puts
    movl E820_BUFFER + 4, %eax
    call puthex32
    movl E820_BUFFER, %eax
    call puthex32
    movw $msg_size, %si
    call puts
    movl E820_BUFFER + 12, %eax
    call puthex32
    movl E820_BUFFER + 8, %eax
    call puthex32
    movw $msg_type, %si
    call puts
    movb E820_BUFFER + 16, %al
    call puthex8
    movw $msg_bytes, %si
    call puts
    popl %ecx
    movb %cl, %al
    call puthex8
    call newline
    popl %ebx
    incw count
    cmpw $64, count
    jae 3f
    testl %ebx, %ebx
    jnz 1b
3:  movw $msg_e820_count, %si
    call puts
    movb count, %al
    call puthex8
    jmp newline

/* VESA controller information into a buffer marked "VBE2". */
vbe:
    movl $0x32454256, VBE_BUFFER  /* "VBE2" */
    movw $VBE_BUFFER, %di
    movw $0x4F00, %ax
    int $0x10
    pushw %ax
    movw $msg_vbe, %si
    call puts
    popw %ax
    call puthex16
    movw $msg_sig, %si
    call puts
    movw VBE_BUFFER + 4, %ax
    movw %ax, version
    movb $0, VBE_BUFFER + 4    /* ends the signature's text */
    movw $VBE_BUFFER, %si
    call puts
    movw $msg_version, %si
    call puts
    movw version, %ax
    call puthex16
    call newline
    /* The OEM text and the mode list through their far pointers. */
    movw $msg_oem, %si
    call puts
    movw VBE_BUFFER + 8, %ax
    movw VBE_BUFFER + 6, %si
    call putfar
    movb $' ', %al
    call putc
    movb $'\'', %al
    call putc
    pushw %ds
    movw VBE_BUFFER + 8, %ds
    movw $48, %cx
1:  lodsb
    testb %al, %al
    jz 2f
    call putc
    loop 1b
2:  popw %ds
    movb $'\'', %al
    call putc
    call newline
    movw $msg_modes, %si
    call puts
    movw VBE_BUFFER + 16, %ax
    movw VBE_BUFFER + 14, %si
    call putfar
    movw $msg_first, %si
    call puts
    pushw %ds
    movw VBE_BUFFER + 14, %si
    movw VBE_BUFFER + 16, %ds
    movw (%si), %ax
    popw %ds
    call puthex16
    jmp newline

/* AX:SI as SSSS:OOOO. */
putfar:
    call puthex16
    movb $':', %al
    call putc
    movw %si, %ax
    jmp puthex16

puthex32:
    pushl %eax
    shrl $16, %eax
    call puthex16
    popl %eax
puthex16:
    pushw %ax
    movb %ah, %al
    call puthex8
    popw %ax
    jmp puthex8

cursor:
    .word 0
text:
    .byte 0, 0, 0
count:
    .word 0
version:
    .word 0
msg_tty:
    .asciz "QVDISK int10 teletype failed text="
msg_tty_ok:
    .asciz "QVDISK int10 teletype ok text="
msg_cursor:
    .asciz " cursor="
msg_e820:
    .asciz "QVDISK E820 "
msg_base:
    .asciz " base "
msg_size:
    .asciz " size "
msg_type:
    .asciz " type "
msg_bytes:
    .asciz " bytes "
msg_e820_count:
    .asciz "QVDISK E820 entries "
msg_vbe:
    .asciz "QVDISK int10 4F00 AX="
msg_sig:
    .asciz " signature "
msg_version:
    .asciz " version "
msg_oem:
    .asciz "QVDISK int10 4F00 OEM "
msg_modes:
    .asciz "QVDISK int10 4F00 modes "
msg_first:
    .asciz " first "
msg_spin:
    .asciz "QVDISK int10 12EE AX="
msg_bx:
    .asciz " BX="
msg_cf:
    .asciz " CF="
    .org 1536 + EXTRA_SECTORS * 512
