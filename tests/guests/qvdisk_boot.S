/*
 * The boot sector of the disk test image's partition (type 7), followed by
 * two data sectors. The BIOS enters it at 0000:7C00 with DL = the boot
 * drive; it reports itself on COM2, reads the sector after it through
 * INT 13h AH=42h and the one after that through AH=02h (CHS from AH=08h),
 * prints the marker each holds, and halts.
 *
 * Built flat at 0x7C00: as --32, ld -Ttext 0x7C00 --oformat binary.
 */
#define COM2 0x2F8
#define BUFFER 0x8000
#define PART_LBA 2048  /* qvdisk_image.py places this file there */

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
    movw $msg_done, %si
    call puts
    cli
1:  hlt
    jmp 1b

com_init:
    movw $COM2 + 1, %dx
    xorb %al, %al
    outb %al, %dx
    movw $COM2 + 3, %dx
    movb $0x80, %al
    outb %al, %dx
    movw $COM2, %dx
    movb $1, %al
    outb %al, %dx
    movw $COM2 + 1, %dx
    xorb %al, %al
    outb %al, %dx
    movw $COM2 + 3, %dx
    movb $3, %al
    outb %al, %dx
    ret

putc:
    pushw %dx
    pushw %ax
    movw $COM2 + 5, %dx
1:  inb %dx, %al
    testb $0x20, %al
    jz 1b
    popw %ax
    movw $COM2, %dx
    outb %al, %dx
    popw %dx
    ret

puts:
    lodsb
    testb %al, %al
    jz 1f
    call putc
    jmp puts
1:  ret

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

    .org 510
    .byte 0x55, 0xAA

/* The two data sectors. */
    .asciz "sector 2049 marker QVD-EXT-7A"
    .org 1024
    .asciz "sector 2050 marker QVD-CHS-5C"
    .org 1536
