/* The E000 segment of the virtual BIOS: console texts, the places the
 * hypervisor and the F000 code agree on, the text attribute, and the
 * run-time variables (zero here; POST fills them). */
    .section .text
    .globl _start
_start:
#include "images/vbios/vbios_layout.h"

    .org T_SPACE
    .asciz " "
    .org T_CRLF
    .asciz "\r\n"
    .org T_LOADING
    .asciz "Loading operating system from "
    .org T_DOTS
    .asciz "...\r\n"
    .org T_OSON
    .asciz "\r\nOperating system on "
    .org T_NOTFOUND
    .asciz " not found (error "
    .org T_CLOSE
    .asciz ").\r\n\r\n"
    .org T_NOTE
    .asciz "NOTE: This does not affect other operating systems.\r\n"
    .org T_STARTING
    .asciz "Starting operating system.\r\n\r\n"
    .org T_CODE
    /* the digit of a boot failure's error code, written there */
    .asciz "0"

    .org VB_E_FRAMEPTR
    .long 0xFFE00
    .long 0x400
    .long VB_KEY32
    .org VB_FONT
    /* 256 glyphs of 16 bytes, made from a console font by the build */
    .incbin "vbios_font.bin"
    .org VB_ATTR
    .long 7
    .org 0x10000
