/* Fixed places of the two virtual BIOS images, shared by their sources and
 * the layout check. Plain numbers only: the assembler and C++ read it. */
#ifndef VBIOS_LAYOUT_H
#define VBIOS_LAYOUT_H

/* These two numbers differ from the tag pair below, and each pair has a 32-bit and a 16-bit form. */
#define VB_PORT 0x5258
#define VB_KEY32 0x5156B105
#define VB_KEY16 0x7C3A
#define VB_TAG32 0xBB94C234
#define VB_TAG16 0x1484
#define VB_FRAME_OFF 0xFE00

/* request block */
#define R_KEY 0x00
#define R_FN 0x04
#define R_TAG 0x08
#define R_RESULT 0x0C
#define R_OUTLEN 0x10
#define R_VALUE 0x14
#define R_STATE 0x18

/* register frame */
#define F_DS 0x00
#define F_ES 0x02
#define F_FS 0x04
#define F_GS 0x06
#define F_SS 0x08
/* The eight general registers lie in the order PUSHAD leaves them, EDI lowest and EAX highest.
   They follow five 2-byte segment registers, so they start at 0x0A and are not 4-byte aligned. */
#define F_EDI 0x0A
#define F_ESI 0x0E
#define F_EBP 0x12
#define F_ESP 0x16
#define F_EBX 0x1A
#define F_EDX 0x1E
#define F_ECX 0x22
#define F_EAX 0x26
#define F_VEC 0x2A
/* IP, CS and FLAGS keep the order in which a real-mode interrupt pushes them and IRET pops them. */
#define F_IP 0x2C
#define F_CS 0x2E
#define F_FLAGS 0x30

/* E000 segment */
#define T_SPACE 0x0000
#define T_CRLF 0x0008
/* A text must fit, with any terminator, before the next offset: this slot has 0x30 bytes, T_DOTS
   only 0x10. */
#define T_LOADING 0x0010
#define T_DOTS 0x0040
#define T_OSON 0x0050
#define T_NOTFOUND 0x0070
#define T_CLOSE 0x0090
#define T_NOTE 0x00A0
#define T_STARTING 0x00E0
#define T_CODE 0x0100
#define VB_E_FRAMEPTR 0x2000
#define VB_E_BDAPTR 0x2004
#define VB_E_KEY32 0x2008
#define VB_FONT 0x21A0
#define VB_ATTR 0x31A0
#define VB_TSC 0x4004
#define VB_EBDA_VAR 0x4008
#define VB_SMBIOS_VAR 0x400C
#define VB_PMIDT 0x4010
#define VB_CONFIG 0x43D4
#define VB_INFO 0x43E0
#define VB_EDD 0x4620
#define VB_GEOM 0x4662
/* The G_ record ends with a word at 0x16, so it takes 0x18 bytes and from VB_GEOM reaches exactly
   to here. This field has one byte before VB_BOOTDRV. */
#define VB_EXT 0x467A
#define VB_BOOTDRV 0x467B
#define VB_CON 0x4680
#define VB_VGAREGS 0x46A0
#define VB_BOOTFRAME 0x4700
#define VB_TRANSFER 0x8000

#define G_TYPE 0x00
#define G_CYLS 0x04
#define G_SPT 0x08
#define G_HEADS 0x0C
#define G_COUNT 0x10
#define G_ES 0x14
#define G_DI 0x16

#define C_INIT 0x00
#define C_COL 0x02
#define C_ROW 0x04
#define C_SEG 0x06
#define C_PORT 0x08
#define C_COLS 0x0C
#define C_ROWS 0x0E

/* information block fields */
#define I_E820 0x40
#define I_E820COUNT 0x44
#define I_DRIVE 0x48
#define I_PART 0x4C
#define I_TYPES 0x50
#define I_TYPECOUNT 0x58
#define I_ENTRY 0x5C
#define I_NAME 0x60
/* The name before this has 64 bytes; this text and the next two have 128 each, up to I_BOOTCOUNT. */
#define I_VERSION 0xA0
#define I_PRODUCT 0x120
#define I_BANNER3 0x1A0
#define I_BOOTCOUNT 0x220
#define I_QUIET 0x224
#define I_GPURESET 0x225
#define I_NODISPLAY 0x226

/* F000 segment */
#define F_RESET 0x0000
#define F_PM_TO_RM 0x002F
#define F_RM_TO_PM 0x0076
#define F_COPY_RESULT2 0x00FA
#define F_THUNK_JMP 0x012E
#define F_THUNK_INT 0x016A
#define F_COMMON_ENTRY 0x01CD
#define F_KEY16 0x0232
#define F_GDTR 0x023C
#define F_PMIDTR 0x0244
#define F_RMIDTR 0x024C
/* Room for five 8-byte descriptors before F_STUBS. */
#define F_GDT 0x0260
#define F_STUBS 0x0288
#define F_PM_STUBS 0x1008
#define F_IS16 0x1080
#define F_REQ16_INT10 0x13A0
#define F_REQ16_INT15 0x13BC
#define F_SVC16 0x13D8
#define F_CODE 0x1654
#define F_CODE_END 0x5F8B
/* Software looks for the SMBIOS entry point on 16-byte boundaries in this segment, so the offset
   must stay a multiple of 16. */
#define F_SMBIOS 0x5F90
#define F_PIR 0x5FB0
#define F_TABLE_SLOT_END 0x8000
#define F_STACK 0xFDFC
#define F_FRAME 0xFE00
/* The processor's reset vector; only five bytes, the size of a far jump, fit before F_DATE. */
#define F_JUMP 0xFFF0
#define F_DATE 0xFFF5
#define F_MODEL 0xFFFE

#endif
