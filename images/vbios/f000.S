/* The F000 segment of the virtual BIOS: reset entry, POST, the interrupt
 * vector stubs and their handlers, the console and the boot step. An
 * interrupt enters in real mode; its handler runs in protected mode on
 * the image's GDT and the common entry returns to real mode before IRET.
 * What a handler cannot answer goes to the hypervisor through the service
 * port with a request block on the stack. INT 10h and some INT 15h AH=5Fh
 * calls stay in real mode and use the fixed 16-bit blocks. POST and the
 * boot step are protected-mode code too; they call interrupts and jump to
 * the OS through the real-mode thunks. */
    .code16
    .intel_syntax noprefix
    .section .text
    .globl _start
_start:

#include "images/vbios/vbios_layout.h"

/* ---- reset and POST --------------------------------------------------- */
    .org 0x0000
reset:
    cli
    cld
    mov ax, 0xF000
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov esp, 0xFDFC
    call rm_to_pm
    .code32
    call post
    call pm_to_rm
    .code16
    mov ax, 0xAA55
    mov dl, 0x80
    pushf
    push 0x07C0
    push 0
    iret

    /* Back to real mode, called from 32-bit code: the real-mode segments
     * that rm_to_pm saved lie just above the return address. The data
     * selectors get 64 KB limits before PE goes off, so real mode sees
     * ordinary segments. Clobbers EAX, EBX, EDX. */
    .org 0x002F
    .code32
pm_to_rm:
    pop eax                     /* the 16-bit code to go on with */
    movzx ebx, word ptr [esp + 8]   /* saved SS */
    mov edx, ebx
    shl edx, 4
    neg edx
    add edx, esp                /* SP relative to that SS */
    shl ebx, 16
    mov bx, dx
    .byte 0xEA                  /* ljmp 0x18:1f, 16-bit code */
    .long 1f
    .word 0x18
    .code16
1:  mov dx, 0x20
    mov ds, dx
    mov es, dx
    mov fs, dx
    mov gs, dx
    mov ss, dx
    lidt cs:[F_RMIDTR]
    mov edx, cr0
    and dl, 0xFE
    mov cr0, edx
    ljmp 0xF000, pm_to_rm_tail

    /* Into protected mode, called from real-mode F000 code: saves the
     * real-mode segments on the caller's stack, makes ESP linear and
     * returns in 32-bit code with flat data. Clobbers EAX, EDX. */
    .org 0x0076
rm_to_pm:
    pop dx                      /* the 32-bit code to go on with */
    push ss
    push gs
    push fs
    push es
    push ds
    movzx edx, dx
    xor eax, eax
    mov ax, ss
    shl eax, 4
    movzx esp, sp
    add esp, eax
    lidt cs:[F_PMIDTR]
    lgdt cs:[F_GDTR]
    mov eax, cr0
    and eax, 0x1FFFFFFF         /* no paging, caches on */
    or al, 1
    mov cr0, eax
    .byte 0x66, 0xEA            /* ljmp 0x08:1f, 32-bit code */
    .long 1f
    .word 0x08
    .code32
1:  mov ax, 0x10
    mov ds, ax
    mov es, ax
    mov fs, ax
    mov gs, ax
    mov ss, ax
    jmp edx
    .code16

    /* Result-2 data from the transfer area to the saved ES:DI. */
    .org 0x00FA
copy_result2:
    push ds
    push es
    push si
    push di
    push cx
    mov cx, cs:[0x0236]
    mov es, cs:[0x0238]
    mov di, cs:[0x023A]
    mov si, 0xE800
    mov ds, si
    xor si, si
    rep movsb
    pop cx
    pop di
    pop si
    pop es
    pop ds
    ret

    .org 0x012E
thunk_farjmp:
    .code32
    jmp farjmp_body
    .code16
    .org 0x016A
thunk_intcall:
    .code32
    jmp intcall_body
    .code16

/* ---- common interrupt entry: the stack becomes a register frame -------- */
    .org 0x01CD
common_entry:
    push ss
    push gs
    push fs
    push es
    push ds
    mov bp, sp
    cld
    jmp common_dispatch

    .org 0x0232
key16_store:
    .long VB_KEY16
    .word 0, 0, 0               /* result-2 length, ES, DI */
    .org 0x023C
    .word 0x27
    .long 0xF0260
    .word 0
    .org 0x0244
    .word 0x3BF
    .long 0xE4010
    .word 0
    .org 0x024C
    .word 0x3FF
    .long 0
    .word 0
    .org 0x0260
gdt:
    .quad 0
    .quad 0x00CF980F0000FFFF    /* 0x08 32-bit code, base 0xF0000 */
    .quad 0x00CF92000000FFFF    /* 0x10 32-bit data, base 0 */
    .quad 0x00009A0F0000FFFF    /* 0x18 16-bit code, base 0xF0000 */
    .quad 0x0000920F0000FFFF    /* 0x20 16-bit data, base 0xF0000 */

/* ---- 256 vector stubs --------------------------------------------------- */
    .org 0x0288
stubs:
    .set vec, 0
    .rept 128
    .byte 0x6A, vec             /* push imm8 */
    pushad
    mov si, cs:[htab + 2 * vec]
    .byte 0xE9
    .word common_entry - (. + 2)
    nop
    .set vec, vec + 1
    .endr
    .rept 128
    .byte 0x68                  /* push imm16 */
    .word vec
    pushad
    mov si, cs:[htab + 2 * vec]
    .byte 0xE9
    .word common_entry - (. + 2)
    nop
    .set vec, vec + 1
    .endr

    .org 0x1008
pm_irq_stubs:
    .code32
    .rept 15
    call pm_irq
    iretd
    .endr
    .code16
/* the vector of each protected-mode IRQ stub, in stub order */
pm_irq_vectors:
    .byte 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F
    .byte 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77

/* ---- which INT 15h AH=5Fh calls take the 16-bit way (CF set: yes) ------ */
    .org 0x1080
is16path:
    mov ax, [bp + F_EAX]
    cmp ah, 0x5F
    jne 8f
    mov bx, [bp + F_EBX]
    mov cx, [bp + F_ECX]
    cmp al, 0x05
    je 5f
    cmp al, 0x1C
    je 5f
    cmp al, 0x14
    je 6f
    cmp al, 0x61
    je 7f
    cmp al, 0x70
    je 4f
    cmp al, 0x80
    je 3f
    push si
    mov si, offset list16
1:  cmp byte ptr cs:[si], 0xFF
    je 2f
    cmp al, cs:[si]
    je 9f
    inc si
    jmp 1b
2:  pop si
    jmp 8f
9:  pop si
    stc
    ret
3:  cmp bl, 4
    jbe 10f
    jmp 8f
4:  cmp ch, 1
    jbe 10f
    jmp 8f
5:  cmp bh, 1
    jbe 10f
    jmp 8f
6:  cmp bx, 0x078D
    je 10f
    cmp bx, 0x078F
    je 10f
    jmp 8f
7:  cmp bh, 5
    je 10f
8:  clc
    ret
10: stc
    ret
list16:
    .byte 0x00, 0x01, 0x10, 0x21, 0x22, 0x29, 0x31, 0x33, 0x34, 0x35, 0x36, 0x38, 0x40
    .byte 0x45, 0x46, 0x47, 0x48, 0x49, 0x50, 0x51, 0x52, 0x53, 0x54, 0x68, 0xFF

    .org 0x13A0
req16_int10:
    .fill 28, 1, 0
    .org 0x13BC
req16_int15:
    .fill 28, 1, 0

/* ---- 16-bit service call: frame at SS:BP, block offset in DI ----------- */
    .org 0x13D8
svc16:
    push ds
    push es
    push si
    push cx
    /* frame -> F000:FE00 */
    push ss
    pop ds
    mov si, bp
    push cs
    pop es
    push di
    mov di, VB_FRAME_OFF
    mov cx, 25
    rep movsw
    pop di
    mov eax, cs:[key16_store]
    mov cs:[di + R_KEY], eax
    mov dword ptr cs:[di + R_FN], 2
    mov dword ptr cs:[di + R_TAG], VB_TAG16
    mov dword ptr cs:[di + R_RESULT], 0
    mov dword ptr cs:[di + R_VALUE], VB_FRAME_OFF
    movzx eax, di
    add eax, 0xF0000
    mov dx, VB_PORT
    out dx, eax
1:  in eax, dx
    test eax, eax
    jz 3f
    cmp eax, 3
    jne 2f
    sti
    jmp 1b
2:  cmp eax, 2
    jne 1b
    cli
    jmp 1b
3:  cli
    mov eax, cs:[di + R_KEY]
    mov cs:[key16_store], eax
    cmp dword ptr cs:[di + R_RESULT], 2
    jne 4f
    mov ax, cs:[di + R_OUTLEN]
    mov cs:[0x0236], ax
    mov ax, cs:[VB_FRAME_OFF + F_ES]
    mov cs:[0x0238], ax
    mov ax, cs:[VB_FRAME_OFF + F_EDI]
    mov cs:[0x023A], ax
    call copy_result2
4:  /* F000:FE00 -> frame */
    push cs
    pop ds
    mov si, VB_FRAME_OFF
    push ss
    pop es
    mov di, bp
    mov cx, 25
    rep movsw
    pop cx
    pop si
    pop es
    pop ds
    ret

/* ---- code ---------------------------------------------------------------- */
    .org 0x1654

/* ---- the common entry's dispatch: frame at SS:BP ------------------------
 * INT 10h and the INT 15h AH=5Fh calls of the list go to the hypervisor
 * from real mode (DS = 0xE000); every other handler runs in protected mode
 * with the frame's linear address in EBP and on the stack. */
common_dispatch:
    cmp word ptr [bp + F_VEC], 0x10
    je 2f
    cmp word ptr [bp + F_VEC], 0x15
    jne 1f
    call is16path
    jnc 1f
    mov si, offset h_int15_16
    jmp 2f
1:  xor ebx, ebx
    mov bx, ss
    shl ebx, 4
    movzx ebp, bp
    add ebx, ebp
    movzx esi, si
    call rm_to_pm
    .code32
    push ebx
    mov ebp, ebx
    call esi
    add esp, 4
    call pm_to_rm
    .code16
    mov bp, sp
    jmp 3f
2:  mov ax, 0xE000
    mov ds, ax
    call si
3:  cmp word ptr [bp + F_VEC], 8
    je 4f
    pop ds
    pop es
    pop fs
    pop gs
    add sp, 2
    popad
    add sp, 2
    iret
4:  pop ds
    pop es
    pop fs
    pop gs
    add sp, 2
    popad
    add sp, 2
    int 0x1C
    iret

/* Real mode again after pm_to_rm: EBX holds SS:SP, AX the code to go on
 * with, the saved DS, ES, FS, GS (and SS) on the stack. */
pm_to_rm_tail:
    mov edx, ebx
    shr edx, 16
    mov ss, dx
    movzx esp, bx
    pop ds
    pop es
    pop fs
    pop gs
    add sp, 2
    jmp ax

/* ---- real-mode handlers: frame at SS:BP, DS = 0xE000 ------------------ */
h_int10:
    mov di, offset req16_int10
    jmp svc16

h_int15_16:
    mov di, offset req16_int15
    jmp svc16

/* ---- vector handler table ------------------------------------------------ */
htab:
    .word h_div, h_none, h_none, h_none, h_none, h_none, h_ud, h_none
    .word h_timer, h_kbd, h_none, h_irq, h_irq, h_irq, h_irq, h_irq
    .word h_int10, h_int11, h_int12, h_int13, h_int14, h_int15, h_int16, h_int17
    .word h_int19, h_int19, h_int1a, h_none, h_none, h_none, h_none, h_none
    .rept 0x50
    .word h_none
    .endr
    .word h_irq, h_irq, h_irq, h_irq, h_irq, h_irq, h_irq, h_irq
    .rept 0x88
    .word h_none
    .endr
htab_end:

/* ---- protected mode: the handlers and the 32-bit service call ---------- */
    .code32

/* Service call with the request block on the stack: EAX function, EBX
 * value; out EAX result, EBX value, ECX output length. The guard value the
 * hypervisor hands back is the one the next call carries. */
svc32:
    push ebp
    push edx
    sub esp, 28
    mov ebp, esp
    mov edx, [0xE0000 + VB_E_KEY32]
    mov [ebp + R_KEY], edx
    mov [ebp + R_FN], eax
    mov dword ptr [ebp + R_TAG], VB_TAG32
    mov dword ptr [ebp + R_RESULT], 0
    mov dword ptr [ebp + R_OUTLEN], 0
    mov [ebp + R_VALUE], ebx
    mov dword ptr [ebp + R_STATE], 0
    mov eax, ebp
    mov dx, VB_PORT
    out dx, eax
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    nop
    xor cl, cl                  /* interrupt window armed */
1:  in eax, dx
    test eax, eax
    jz 3f
    cmp eax, 3
    jne 2f
    mov cl, 1
2:  cmp eax, 2
    jne 4f
    xor cl, cl
4:  test cl, cl
    jz 1b
    sti
    nop
    nop
    nop
    nop
    nop
    cli
    jmp 1b
3:  mov edx, [ebp + R_KEY]
    mov [0xE0000 + VB_E_KEY32], edx
    mov eax, [ebp + R_RESULT]
    mov ebx, [ebp + R_VALUE]
    mov ecx, [ebp + R_OUTLEN]
    add esp, 28
    pop edx
    pop ebp
    ret

/* Fatal code EBX: function 7, then nothing more runs. */
fatal32:
    mov eax, 7
    call svc32
1:  cli
    hlt
    jmp 1b

/* Function 2 with the frame at EBP: it goes through the exchange frame and
 * comes back with the answer; result 2 also hands over the bytes in the
 * transfer area, for ES:DI of the answer. */
call2_32:
    pushad
    mov esi, ebp
    mov edi, 0xF0000 + VB_FRAME_OFF
    mov ecx, 50
    rep movsb
    mov eax, 2
    xor ebx, ebx
    call svc32
    test eax, eax
    jnz 1f
    mov ebx, 2
    jmp fatal32
1:  cmp eax, 2
    jne 2f
    movzx edi, word ptr [0xF0000 + VB_FRAME_OFF + F_ES]
    shl edi, 4
    movzx edx, word ptr [0xF0000 + VB_FRAME_OFF + F_EDI]
    add edi, edx
    mov esi, 0xE0000 + VB_TRANSFER
    rep movsb
2:  mov esi, 0xF0000 + VB_FRAME_OFF
    mov edi, ebp
    mov ecx, 50
    rep movsb
    popad
    ret

setcf32:
    or word ptr [ebp + F_FLAGS], 1
    ret
clrcf32:
    and word ptr [ebp + F_FLAGS], 0xFFFE
    ret

/* ---- handlers: frame at EBP, flat data -------------------------------- */
h_none:
    ret

h_div:
    mov ebx, 3
    jmp fatal32
h_ud:
    mov ebx, 4
    jmp fatal32

/* The common entry runs INT 1Ch once the frame is gone. */
h_timer:
    mov eax, 6
    mov ebx, 8
    call svc32
    inc dword ptr [0x46C]
    cmp dword ptr [0x46C], 0x1800AF
    jbe 1f
    mov dword ptr [0x46C], 0
    inc byte ptr [0x470]
1:  mov al, 0x20
    out 0x20, al
    ret

h_kbd:
    mov eax, 6
    mov ebx, 9
    call svc32
    mov al, 0x20
    out 0x20, al
    ret

h_irq:
    mov eax, 6
    movzx ebx, word ptr [ebp + F_VEC]
    call svc32
    ret

h_int11:
    mov ax, [0x410]
    mov [ebp + F_EAX], ax
    ret

h_int12:
    mov ax, [0x413]
    mov [ebp + F_EAX], ax
    ret

h_int14:
    jmp clrcf32

h_int16:
    jmp call2_32

h_int15:
    mov ax, [ebp + F_EAX]
    cmp ah, 0x41
    je clrcf32
    cmp ah, 0x53
    je 2f
    cmp ah, 0x87
    je 2f
    cmp ah, 0x88
    je 3f
    cmp ah, 0xC0
    je 4f
    cmp ah, 0xC1
    je 5f
    cmp ah, 0xE8
    je 6f
    cmp ah, 0xE9
    je 7f
    cmp ah, 0xEC
    je 8f
    jmp setcf32
2:  mov byte ptr [ebp + F_EAX + 1], 0x86
    jmp setcf32
3:  mov word ptr [ebp + F_EAX], 0x3800
    jmp setcf32
4:  mov word ptr [ebp + F_ES], 0xE400
    mov word ptr [ebp + F_EBX], 0x03D4
    mov byte ptr [ebp + F_EAX + 1], 0
    jmp clrcf32
5:  mov ax, [0x40E]
    mov [ebp + F_ES], ax
    jmp clrcf32
6:  cmp al, 0x01
    je setcf32
    cmp al, 0x20
    je e820
    ret
7:  cmp al, 0x80
    je setcf32
    ret
8:  test al, al
    jnz 9f
    mov word ptr [ebp + F_EAX], 0x8600
    jmp setcf32
9:  ret

e820:
    cmp dword ptr [ebp + F_EDX], 0x534D4150
    jne 9f
    mov dword ptr [ebp + F_EAX], 0x534D4150
    mov ebx, [ebp + F_EBX]
    cmp ebx, [0xE0000 + VB_INFO + I_E820COUNT]
    jae 8f
    cmp dword ptr [ebp + F_ECX], 20
    jb 8f
    /* entry EBX of the table -> ES:DI */
    imul esi, ebx, 24
    add esi, [0xE0000 + VB_INFO + I_E820]
    movzx edi, word ptr [ebp + F_ES]
    shl edi, 4
    movzx eax, word ptr [ebp + F_EDI]
    add edi, eax
    mov ecx, 20
    rep movsb
    mov dword ptr [ebp + F_ECX], 20
    inc ebx
    cmp ebx, [0xE0000 + VB_INFO + I_E820COUNT]
    jb 1f
    xor ebx, ebx
1:  mov [ebp + F_EBX], ebx
    jmp clrcf32
8:  mov dword ptr [ebp + F_ECX], 0
    jmp setcf32
9:  ret

h_int17:
    mov ax, [ebp + F_EAX]
    movzx ebx, word ptr [ebp + F_EDX]
    cmp ah, 1
    je 1f
    cmp ah, 2
    je 1f
    jmp clrcf32
1:  cmp ebx, 3
    jae setcf32
    mov dx, [0x408 + 2 * ebx]
    cmp ah, 1
    jne 2f
    add dx, 2
    in al, dx
    and al, 0xFB
    out dx, al
    push ecx
    mov ecx, 5
    call tsc_wait
    pop ecx
    or al, 0x04
    out dx, al
    sub dx, 2
2:  inc dx
    in al, dx
    xor al, 0x48
    mov [ebp + F_EAX + 1], al
    jmp clrcf32

h_int1a:
    mov ax, [ebp + F_EAX]
    cmp ah, 0
    jne 1f
    mov eax, [0x46C]
    mov [ebp + F_EDX], ax
    shr eax, 16
    mov [ebp + F_ECX], ax
    mov al, [0x470]
    mov [ebp + F_EAX], al
    mov byte ptr [0x470], 0
    jmp clrcf32
1:  cmp ah, 1
    jne 2f
    mov ax, [ebp + F_EDX]
    mov [0x46C], ax
    mov ax, [ebp + F_ECX]
    mov [0x46E], ax
    mov byte ptr [0x470], 0
    mov byte ptr [ebp + F_EAX + 1], 0
    jmp clrcf32
2:  cmp ah, 2
    je rtc_time
    cmp ah, 4
    je rtc_date
    cmp ah, 3
    je rtc_settime
    cmp ah, 5
    je rtc_setdate
    cmp ah, 0xB0
    je 3f
    cmp ah, 0xB1
    jne 5f
    cmp al, 1
    jne 3f
    cmp dword ptr [ebp + F_EDI], 0
    jne 4f
    /* PCI BIOS present: function 9 answers through the exchange frame */
    mov eax, 9
    xor ebx, ebx
    call svc32
    test eax, eax
    jnz 6f
    mov ebx, 1
    jmp fatal32
6:  mov word ptr [ebp + F_EAX], 0x0001
    mov eax, [0xF0000 + VB_FRAME_OFF + F_EBX]
    mov [ebp + F_EBX], eax
    mov eax, [0xF0000 + VB_FRAME_OFF + F_ECX]
    mov [ebp + F_ECX], eax
    mov eax, [0xF0000 + VB_FRAME_OFF + F_EDX]
    mov [ebp + F_EDX], eax
    mov eax, [0xF0000 + VB_FRAME_OFF + F_EDI]
    mov [ebp + F_EDI], eax
    jmp clrcf32
3:  mov byte ptr [ebp + F_EAX + 1], 0x86
    jmp setcf32
4:  ret
5:  jmp call2_32

/* CMOS register AL -> AL */
cmos_read:
    or al, 0x80
    out 0x70, al
    in al, 0x71
    ret
/* CMOS register AL <- AH */
cmos_write:
    or al, 0x80
    out 0x70, al
    mov al, ah
    out 0x71, al
    ret
/* CF clear when the RTC is not updating; CF set when it still is after
 * 15 ms by the TSC. */
rtc_ready:
    push ecx
    push edx
    push esi
    push edi
    mov ecx, 15000
    call tsc_span
1:  mov al, 0x0A
    call cmos_read
    test al, 0x80
    jz 2f
    call tsc_passed
    jnc 1b
    jmp 3f
2:  clc
3:  pop edi
    pop esi
    pop edx
    pop ecx
    ret

/* ECX microseconds -> ECX TSC ticks (a 1 GHz TSC when its rate is
 * unknown); EDI:ESI <- the TSC now. EAX and EDX are lost. */
tsc_span:
    mov eax, [0xE0000 + VB_TSC]
    test eax, eax
    jnz 1f
    mov eax, 1000000
1:  mul ecx
    mov ecx, 1000
    div ecx
    mov ecx, eax
    rdtsc
    mov esi, eax
    mov edi, edx
    ret

/* CF set once ECX ticks have passed since the TSC value EDI:ESI. */
tsc_passed:
    push eax
    push edx
    rdtsc
    sub eax, esi
    sbb edx, edi
    jnz 1f
    cmp eax, ecx
    cmc
    jmp 2f
1:  stc
2:  pop edx
    pop eax
    ret

/* Waits ECX microseconds by the TSC; every register is kept. */
tsc_wait:
    push eax
    push ecx
    push edx
    push esi
    push edi
    call tsc_span
1:  call tsc_passed
    jnc 1b
    pop edi
    pop esi
    pop edx
    pop ecx
    pop eax
    ret

/* A set call on an RTC that never becomes ready starts it first: the
 * 32.768 kHz divider with the 1 kHz rate, the status registers read to
 * clear them, and the BIOS tick count taken from the time it then shows. */
rtc_ensure:
    call rtc_ready
    jnc 1f
    mov al, 0x0A
    mov ah, 0x26
    call cmos_write
    mov al, 0x0B
    call cmos_read
    mov bl, al                  /* bit 2: the RTC counts in binary */
    mov al, 0x0C
    call cmos_read
    mov al, 0x0D
    call cmos_read
    call rtc_ready
    mov al, 4
    call cmos_read
    call rtc_bin
    movzx ecx, al
    imul ecx, ecx, 3600
    mov al, 2
    call cmos_read
    call rtc_bin
    movzx eax, al
    imul eax, eax, 60
    add ecx, eax
    mov al, 0
    call cmos_read
    call rtc_bin
    movzx eax, al
    add eax, ecx
    /* ticks = seconds * 1193180 / 65536, the product wider than 32 bits */
    mov ecx, 0x1234DC
    mul ecx
    shrd eax, edx, 16
    mov [0x46C], eax
    mov byte ptr [0x470], 0
1:  ret
/* AL from the RTC's BCD to binary, unless BL bit 2 says it is binary. */
rtc_bin:
    test bl, 4
    jnz 1f
    mov ah, al
    and al, 0x0F
    mov dl, al
    mov al, ah
    shr al, 4
    mov ah, 10
    mul ah
    add al, dl
1:  ret

rtc_time:
    call rtc_ready
    jc setcf32
    mov al, 4
    call cmos_read
    mov [ebp + F_ECX + 1], al
    mov al, 2
    call cmos_read
    mov [ebp + F_ECX], al
    mov al, 0
    call cmos_read
    mov [ebp + F_EDX + 1], al
    mov al, 0x0B
    call cmos_read
    and al, 1
    mov [ebp + F_EDX], al
    jmp clrcf32
rtc_date:
    call rtc_ready
    jc setcf32
    mov al, 0x32
    call cmos_read
    mov [ebp + F_ECX + 1], al
    mov al, 9
    call cmos_read
    mov [ebp + F_ECX], al
    mov al, 8
    call cmos_read
    mov [ebp + F_EDX + 1], al
    mov al, 7
    call cmos_read
    mov [ebp + F_EDX], al
    jmp clrcf32
rtc_settime:
    call rtc_ensure
    mov al, 0
    mov ah, [ebp + F_EDX + 1]
    call cmos_write
    mov al, 2
    mov ah, [ebp + F_ECX]
    call cmos_write
    mov al, 4
    mov ah, [ebp + F_ECX + 1]
    call cmos_write
    mov al, 0x0B
    call cmos_read
    mov ah, [ebp + F_EDX]
    and ah, 1
    or ah, al
    mov al, 0x0B
    call cmos_write
    jmp clrcf32
rtc_setdate:
    call rtc_ensure
    mov al, 0x32
    mov ah, [ebp + F_ECX + 1]
    call cmos_write
    mov al, 9
    mov ah, [ebp + F_ECX]
    call cmos_write
    mov al, 8
    mov ah, [ebp + F_EDX + 1]
    call cmos_write
    mov al, 7
    mov ah, [ebp + F_EDX]
    call cmos_write
    mov al, 0x0B
    call cmos_read
    and al, 0x7F
    mov ah, al
    mov al, 0x0B
    call cmos_write
    jmp clrcf32

/* ---- INT 13h: transfers above 8 sectors go in chunks of at most 8 ------- */
h_int13:
    mov ax, [ebp + F_EAX]
    cmp ah, 2
    je 1f
    cmp ah, 3
    je 1f
    cmp ah, 0x42
    je 2f
    cmp ah, 0x43
    je 2f
0:  jmp call2_32
1:  cmp al, 8
    jbe 0b
    jmp split_chs
2:  movzx edx, word ptr [ebp + F_DS]
    shl edx, 4
    movzx ecx, word ptr [ebp + F_ESI]
    add edx, ecx
    cmp word ptr [edx + 2], 8
    jbe 0b
    /* A count beyond what one packet may move goes whole to the service,
     * which refuses it; in pieces it would be carried out. */
    cmp word ptr [edx + 2], 127
    ja 0b
    jmp split_edd

/* locals at ESP: the caller's EBX, ECX, EDX, then total, done, LBA, chunk
 * and the caller's AX */
split_chs:
    sub esp, 0x20
    /* Pieces of a buffer that runs past its segment would wrap inside it:
     * such a request goes whole to the service, which judges it. */
    movzx eax, byte ptr [ebp + F_EAX]
    shl eax, 9
    movzx edx, word ptr [ebp + F_EBX]
    add eax, edx
    cmp eax, 0x10000
    ja 9f
    mov eax, [ebp + F_EBX]
    mov [esp], eax
    mov eax, [ebp + F_ECX]
    mov [esp + 4], eax
    mov eax, [ebp + F_EDX]
    mov [esp + 8], eax
    movzx eax, byte ptr [ebp + F_EAX]
    mov [esp + 0x0C], eax       /* total */
    mov dword ptr [esp + 0x10], 0 /* done */
    mov ax, [ebp + F_EAX]
    mov [esp + 0x1C], ax
    mov ebx, [0xE0000 + VB_GEOM + G_SPT]
    mov ecx, [0xE0000 + VB_GEOM + G_HEADS]
    test ebx, ebx
    jz 9f
    test ecx, ecx
    jz 9f
    /* LBA = (cyl * heads + head) * spt + sector - 1 */
    movzx eax, byte ptr [esp + 4 + 1]
    movzx edx, byte ptr [esp + 4]
    and dl, 0xC0
    shl edx, 2
    or eax, edx                 /* cylinder */
    imul eax, ecx
    movzx edx, byte ptr [esp + 8 + 1]
    add eax, edx
    imul eax, ebx
    movzx edx, byte ptr [esp + 4]
    and dl, 0x3F
    add eax, edx
    dec eax
    mov [esp + 0x14], eax
1:  mov eax, [esp + 0x0C]
    sub eax, [esp + 0x10]
    jz 8f
    cmp eax, 8
    jbe 2f
    mov eax, 8
2:  mov [esp + 0x18], eax       /* chunk */
    mov ah, [esp + 0x1C + 1]    /* the request's AH again */
    mov [ebp + F_EAX], ax
    mov eax, [esp + 0x14]
    add eax, [esp + 0x10]
    mov ebx, [0xE0000 + VB_GEOM + G_SPT]
    mov ecx, [0xE0000 + VB_GEOM + G_HEADS]
    imul ecx, ebx               /* heads * spt */
    xor edx, edx
    div ecx                     /* EAX cylinder, EDX remainder */
    mov esi, eax
    mov eax, edx
    xor edx, edx
    div ebx                     /* EAX head, EDX sector - 1 */
    mov [ebp + F_EDX + 1], al
    inc dl
    mov eax, esi
    mov [ebp + F_ECX + 1], al
    shr ax, 2
    and al, 0xC0
    or dl, al
    mov [ebp + F_ECX], dl
    mov eax, [esp + 0x10]
    shl eax, 9
    add eax, [esp]
    mov [ebp + F_EBX], ax
    call call2_32
    test word ptr [ebp + F_FLAGS], 1
    jnz 8f
    mov eax, [esp + 0x18]
    add [esp + 0x10], eax
    jmp 1b
8:  mov eax, [esp]
    mov [ebp + F_EBX], eax
    mov eax, [esp + 4]
    mov [ebp + F_ECX], eax
    mov eax, [esp + 8]
    mov [ebp + F_EDX], eax
    add esp, 0x20
    ret
9:  add esp, 0x20
    jmp call2_32

/* locals at ESP: the packet as it came, total, done, chunk, the caller's
 * AX and the packet's linear address */
split_edd:
    sub esp, 0x24
    movzx eax, word ptr [ebp + F_DS]
    shl eax, 4
    movzx edx, word ptr [ebp + F_ESI]
    add eax, edx
    mov [esp + 0x20], eax
    mov esi, eax
    mov edi, esp
    mov ecx, 16
    rep movsb
    movzx eax, word ptr [esp + 2]
    mov [esp + 0x10], eax       /* total */
    mov dword ptr [esp + 0x14], 0 /* done */
    mov ax, [ebp + F_EAX]
    mov [esp + 0x1C], ax
1:  mov eax, [esp + 0x10]
    sub eax, [esp + 0x14]
    jz 8f
    cmp eax, 8
    jbe 2f
    mov eax, 8
2:  mov [esp + 0x18], eax
    mov dx, [esp + 0x1C]
    mov [ebp + F_EAX], dx
    mov edi, [esp + 0x20]
    mov [edi + 2], ax
    /* buffer = caller's + 512 * done, offset below 16 */
    movzx eax, word ptr [esp + 6]
    shl eax, 4
    movzx edx, word ptr [esp + 4]
    add eax, edx
    mov edx, [esp + 0x14]
    shl edx, 9
    add eax, edx
    mov dx, ax
    and dx, 15
    mov [edi + 4], dx
    shr eax, 4
    mov [edi + 6], ax
    mov eax, [esp + 8]
    mov edx, [esp + 12]
    add eax, [esp + 0x14]
    adc edx, 0
    mov [edi + 8], eax
    mov [edi + 12], edx
    call call2_32
    test word ptr [ebp + F_FLAGS], 1
    jnz 8f
    mov eax, [esp + 0x18]
    add [esp + 0x14], eax
    jmp 1b
8:  mov esi, esp
    mov edi, [esp + 0x20]
    mov ecx, 16
    rep movsb
    add esp, 0x24
    ret

/* Called from an IRQ stub: function 6 with the stub's vector; the timer
 * also counts the BIOS tick, and timer and keyboard get their EOI. */
pm_irq:
    pushad
    mov eax, [esp + 32]         /* return address: just past the stub's call */
    sub eax, offset pm_irq_stubs + 5
    xor edx, edx
    mov ecx, 6
    div ecx
    movzx esi, byte ptr [0xF0000 + pm_irq_vectors + eax]
    mov eax, 6
    mov ebx, esi
    call svc32
    cmp esi, 8
    jne 1f
    inc dword ptr [0x46C]
    cmp dword ptr [0x46C], 0x1800AF
    jbe 2f
    mov dword ptr [0x46C], 0
    inc byte ptr [0x470]
    jmp 2f
1:  cmp esi, 9
    jne 3f
2:  mov al, 0x20
    out 0x20, al
3:  popad
    ret
    .code32

/* ---- real-mode thunks for protected-mode code ------------------------- */
/* EAX: a linear stack address -> EAX: a real-mode SS that reaches it with
 * room on both sides (SP near 0x8000), for what lies above and what the
 * real-mode code pushes. */
rm_ss:
    cmp eax, 0x8000
    jae 1f
    xor eax, eax
    ret
1:  shr eax, 4
    sub eax, 0x0800
    ret

/* The frame at ESI onto the stack as the real-mode registers and segments
 * (SS from the stack's own address), then down to real mode and POPAD:
 * the last steps of the two thunks into real-mode code. */
.macro FRAME_TO_REAL_MODE
    push dword ptr [esi + F_EAX]
    push dword ptr [esi + F_ECX]
    push dword ptr [esi + F_EDX]
    push dword ptr [esi + F_EBX]
    push 0
    push dword ptr [esi + F_EBP]
    push dword ptr [esi + F_ESI]
    push dword ptr [esi + F_EDI]
    lea eax, [esp - 10]
    call rm_ss
    push ax
    push word ptr [esi + F_GS]
    push word ptr [esi + F_FS]
    push word ptr [esi + F_ES]
    push word ptr [esi + F_DS]
    call pm_to_rm
    .code16
    popad
.endm

/* Interrupt call: [esp+4] vector, [esp+8] the frame's linear address. The
 * vector-table handler runs in real mode with the frame's registers, DS,
 * ES, FS and GS; its results and FLAGS go back into the frame. */
intcall_body:
    pushad
    mov esi, [esp + 40]
    movzx edi, byte ptr [esp + 36]
    push esi                    /* the frame, for the way back */
    push word ptr [esi + F_FLAGS]   /* what the handler's IRET takes */
    .byte 0x66, 0x68
    .word 0xF000
    .byte 0x66, 0x68
    .word intcall_back
    push dword ptr [edi * 4]    /* the handler, for RETF */
    FRAME_TO_REAL_MODE
    retf
intcall_back:
    pushf
    push gs
    push fs
    push es
    push ds
    pushad
    call rm_to_pm
    .code32
    /* the segments rm_to_pm saved (10 bytes), PUSHAD, DS-GS, FLAGS, frame */
    mov edi, [esp + 52]
    mov eax, [esp + 10 + 28]
    mov [edi + F_EAX], eax
    mov eax, [esp + 10 + 24]
    mov [edi + F_ECX], eax
    mov eax, [esp + 10 + 20]
    mov [edi + F_EDX], eax
    mov eax, [esp + 10 + 16]
    mov [edi + F_EBX], eax
    mov eax, [esp + 10 + 8]
    mov [edi + F_EBP], eax
    mov eax, [esp + 10 + 4]
    mov [edi + F_ESI], eax
    mov eax, [esp + 10]
    mov [edi + F_EDI], eax
    mov ax, [esp + 42]
    mov [edi + F_DS], ax
    mov ax, [esp + 44]
    mov [edi + F_ES], ax
    mov ax, [esp + 46]
    mov [edi + F_FS], ax
    mov ax, [esp + 48]
    mov [edi + F_GS], ax
    mov ax, [esp + 50]
    mov [edi + F_FLAGS], ax
    add esp, 56
    popad
    ret

/* Far jump: [esp+4] segment:offset, [esp+8] the frame's linear address.
 * Real mode with the frame's registers, DS, ES, FS and GS, interrupts
 * off; it does not return. */
farjmp_body:
    mov esi, [esp + 8]
    push dword ptr [esp + 4]    /* the target, for RETF */
    FRAME_TO_REAL_MODE
    cli
    retf
    .code32

/* The frame for the boot step's calls: zero, segments 0xF000. */
bf_reset:
    pushad
    mov edi, 0xE0000 + VB_BOOTFRAME
    xor eax, eax
    mov ecx, 52
    rep stosb
    mov eax, 0xF000F000
    mov [0xE0000 + VB_BOOTFRAME + F_DS], eax
    mov [0xE0000 + VB_BOOTFRAME + F_FS], eax
    mov word ptr [0xE0000 + VB_BOOTFRAME + F_SS], 0xF000
    mov word ptr [0xE0000 + VB_BOOTFRAME + F_FLAGS], 2
    popad
    ret

/* INT AL through the vector table with the boot frame. */
bf_int:
    pushad
    push 0xE0000 + VB_BOOTFRAME
    movzx eax, al
    push eax
    call thunk_intcall
    add esp, 8
    popad
    ret

#define BF(x) [0xE0000 + VB_BOOTFRAME + (x)]
#define EV(x) [0xE0000 + (x)]

/* The service call must be answered. */
svc_must32:
    call svc32
    test eax, eax
    jnz 1f
    mov ebx, 1
    jmp fatal32
1:  ret

/* ---- console ------------------------------------------------------------ */
con_init:
    cmp byte ptr EV(VB_CON + C_INIT), 0
    jne 9f
    mov byte ptr EV(VB_CON + C_INIT), 1
    mov dx, 0x3CC
    in al, dx
    test al, 1
    jz 1f
    mov word ptr EV(VB_CON + C_SEG), 0xB800
    mov word ptr EV(VB_CON + C_PORT), 0x3D4
    jmp 2f
1:  mov word ptr EV(VB_CON + C_SEG), 0xB000
    mov word ptr EV(VB_CON + C_PORT), 0x3B4
2:  call vga_reload
    call vga_font
    mov word ptr [0x44A], 80
    mov word ptr [0x44C], 4000
    mov word ptr [0x450], 0
    mov byte ptr [0x460], 0x0F
    mov byte ptr [0x461], 0x0E
    mov byte ptr [0x484], 24
    mov byte ptr [0x485], 16
    mov ax, [0x44A]
    mov EV(VB_CON + C_COLS), ax
    movzx ax, byte ptr [0x484]
    inc ax
    mov EV(VB_CON + C_ROWS), ax
    /* cursor from CRTC 0x0E/0x0F, clamped to the last row's start */
    mov dx, EV(VB_CON + C_PORT)
    mov al, 0x0E
    out dx, al
    inc dx
    in al, dx
    mov ah, al
    dec dx
    mov al, 0x0F
    out dx, al
    inc dx
    in al, dx
    xor dx, dx
    div word ptr EV(VB_CON + C_COLS)
    mov cx, EV(VB_CON + C_ROWS)
    dec cx
    cmp ax, cx
    jbe 3f
    mov ax, cx
    xor dx, dx
3:  mov EV(VB_CON + C_ROW), ax
    mov EV(VB_CON + C_COL), dx
9:  ret

/* EDI: the text buffer's linear address */
con_base:
    movzx edi, word ptr EV(VB_CON + C_SEG)
    shl edi, 4
    ret

/* The VGA keeps the mode the firmware left; its registers are read into
 * the save area and written back so that every one holds a known value.
 * Save area: misc output, sequencer 0-4, CRTC 0-0x18, graphics 0-8,
 * attribute 0-0x14. */
vga_reload:
    pushad
    mov edi, 0xE0000 + VB_VGAREGS
    mov dx, 0x3CC
    in al, dx
    mov [edi], al
    inc edi
    mov dx, 0x3C4
    mov ecx, 5
    call vga_read_set
    mov dx, EV(VB_CON + C_PORT)
    mov ecx, 25
    call vga_read_set
    mov dx, 0x3CE
    mov ecx, 9
    call vga_read_set
    xor bl, bl
1:  call vga_attr_flip
    mov dx, 0x3C0
    mov al, bl
    or al, 0x20                 /* keep the palette on the screen */
    out dx, al
    inc dx
    in al, dx
    mov [edi], al
    inc edi
    inc bl
    cmp bl, 21
    jb 1b

    mov esi, 0xE0000 + VB_VGAREGS
    mov dx, 0x3C2
    lodsb
    out dx, al
    mov dx, 0x3C4
    mov ecx, 5
    call vga_write_set
    /* CRTC write protection off before registers 0-7 are written; the
     * lock in register 0x11 goes first, or the write to register 3 is lost */
    mov dx, EV(VB_CON + C_PORT)
    mov al, 0x11
    out dx, al
    inc dx
    mov al, EV(VB_VGAREGS + 1 + 5 + 0x11)
    and al, 0x7F
    out dx, al
    dec dx
    mov al, 0x03
    out dx, al
    inc dx
    mov al, EV(VB_VGAREGS + 1 + 5 + 3)
    or al, 0x80
    out dx, al
    dec dx
    mov ecx, 25
    call vga_write_set
    mov dx, 0x3CE
    mov ecx, 9
    call vga_write_set
    call vga_attr_flip
    mov dx, 0x3C0
    xor bl, bl
2:  mov al, bl
    out dx, al
    lodsb
    out dx, al
    inc bl
    cmp bl, 21
    jb 2b
    mov al, 0x20
    out dx, al
    popad
    ret

/* ECX registers of the index port DX into [EDI] onward. */
vga_read_set:
    xor bl, bl
1:  mov al, bl
    out dx, al
    inc dx
    in al, dx
    dec dx
    mov [edi], al
    inc edi
    inc bl
    loop 1b
    ret

/* ECX registers of the index port DX from [ESI] onward. */
vga_write_set:
    xor bl, bl
1:  mov al, bl
    out dx, al
    inc dx
    lodsb
    out dx, al
    dec dx
    inc bl
    loop 1b
    ret

/* Reading input status 1 sets the attribute port to take an index. */
vga_attr_flip:
    push edx
    push eax
    mov dx, EV(VB_CON + C_PORT)
    add dx, 6
    in al, dx
    pop eax
    pop edx
    ret

/* The 8x16 font into plane 2, one glyph per 32-byte slot, with the
 * sequencer map mask and memory mode and the graphics read map, mode and
 * miscellaneous registers put back afterwards. */
vga_font:
    pushad
    mov dx, 0x3C4
    mov al, 2
    call vga_get
    push eax
    mov al, 4
    call vga_get
    push eax
    mov dx, 0x3CE
    mov al, 4
    call vga_get
    push eax
    mov al, 5
    call vga_get
    push eax
    mov al, 6
    call vga_get
    push eax
    mov dx, 0x3C4
    mov ax, 0x0402              /* write plane 2 only */
    call vga_set
    mov ax, 0x0704              /* sequential addressing, 256 KB */
    call vga_set
    mov dx, 0x3CE
    mov ax, 0x0204              /* read plane 2 */
    call vga_set
    mov ax, 0x0005              /* write mode 0, no odd/even */
    call vga_set
    mov ax, 0x0406              /* memory at A0000, 64 KB */
    call vga_set
    mov esi, 0xE0000 + VB_FONT
    mov edi, 0xA0000
    mov ebx, 256
1:  mov ecx, 8
    rep movsw
    xor eax, eax
    mov ecx, 8
    rep stosw
    dec ebx
    jnz 1b
    mov dx, 0x3CE
    pop eax
    mov ah, al
    mov al, 6
    call vga_set
    pop eax
    mov ah, al
    mov al, 5
    call vga_set
    pop eax
    mov ah, al
    mov al, 4
    call vga_set
    mov dx, 0x3C4
    pop eax
    mov ah, al
    mov al, 4
    call vga_set
    pop eax
    mov ah, al
    mov al, 2
    call vga_set
    popad
    ret

/* Register AL of the index port DX <- AH. */
vga_set:
    out dx, al
    inc dx
    mov al, ah
    out dx, al
    dec dx
    ret

/* Register AL of the index port DX -> AL. */
vga_get:
    out dx, al
    inc dx
    in al, dx
    dec dx
    ret

con_clear:
    pushad
    call con_init
    call con_base
    movzx eax, word ptr EV(VB_CON + C_COLS)
    movzx ecx, word ptr EV(VB_CON + C_ROWS)
    imul ecx, eax
    mov ax, 0x0720
    rep stosw
    mov word ptr EV(VB_CON + C_ROW), 0
    mov word ptr EV(VB_CON + C_COL), 0
    mov word ptr [0x450], 0
    call con_cursor
    popad
    ret

con_cursor:
    mov ax, EV(VB_CON + C_ROW)
    mul word ptr EV(VB_CON + C_COLS)
    add ax, EV(VB_CON + C_COL)
    mov bx, ax
    mov dx, EV(VB_CON + C_PORT)
    mov al, 0x0E
    mov ah, bh
    out dx, ax
    mov al, 0x0F
    mov ah, bl
    out dx, ax
    ret

/* AL: one character */
putc:
    pushad
    cmp byte ptr EV(VB_INFO + I_QUIET), 1
    je 9f
    push eax
    call con_init
    pop eax
    cmp al, 8
    jne 1f
    cmp word ptr EV(VB_CON + C_COL), 0
    je 8f
    dec word ptr EV(VB_CON + C_COL)
    jmp 8f
1:  cmp al, 9
    jne 2f
    add word ptr EV(VB_CON + C_COL), 8
    and word ptr EV(VB_CON + C_COL), 0xFFF8
    jmp 6f
2:  cmp al, 13
    jne 3f
    mov word ptr EV(VB_CON + C_COL), 0
    jmp 8f
3:  cmp al, 10
    jne 4f
    mov word ptr EV(VB_CON + C_COL), 0
    inc word ptr EV(VB_CON + C_ROW)
    jmp 7f
4:  cmp al, 0x20
    jb 8f
    mov ecx, eax
    mov ax, EV(VB_CON + C_ROW)
    mul word ptr EV(VB_CON + C_COLS)
    add ax, EV(VB_CON + C_COL)
    movzx esi, ax
    call con_base
    mov eax, ecx
    mov ah, EV(VB_ATTR)
    mov [edi + esi * 2], ax
    inc word ptr EV(VB_CON + C_COL)
6:  mov ax, EV(VB_CON + C_COL)
    cmp ax, EV(VB_CON + C_COLS)
    jb 8f
    mov word ptr EV(VB_CON + C_COL), 0
    inc word ptr EV(VB_CON + C_ROW)
7:  mov ax, EV(VB_CON + C_ROW)
    cmp ax, EV(VB_CON + C_ROWS)
    jb 8f
    call con_scroll
8:  call con_cursor
9:  popad
    ret

con_scroll:
    movzx ecx, word ptr EV(VB_CON + C_ROWS)
    dec ecx
    mov EV(VB_CON + C_ROW), cx
    movzx eax, word ptr EV(VB_CON + C_COLS)
    imul ecx, eax               /* cells to move */
    call con_base
    lea esi, [edi + eax * 2]
    rep movsw
    mov ecx, eax
    mov ax, 0x0720
    rep stosw
    ret

/* ESI: linear address of a zero-terminated text; the hypervisor gets it
 * too (function 13), for its log and the OS's serial port, quiet or not. */
puts:
    pushad
    mov eax, 13
    mov ebx, esi
    call svc32
    popad
    push eax
    push esi
1:  mov al, [esi]
    test al, al
    jz 2f
    call putc
    inc esi
    jmp 1b
2:  pop esi
    pop eax
    ret

/* ---- POST ---------------------------------------------------------------- */
post:
    mov eax, 1
    call svc_must32
    mov eax, 0
    call svc_must32
    mov eax, 3
    call svc_must32
    mov EV(VB_TSC), ebx
    /* BDA and EBDA */
    mov word ptr [0x40E], 0x8600
    mov word ptr [0x413], 0x218
    mov byte ptr [0x86000], 0x68
    mov dword ptr EV(VB_EBDA_VAR), 0x86000
    /* vector table: every vector to its stub */
    mov eax, offset stubs + 0xF0000000
    xor ecx, ecx
1:  mov [ecx * 4], eax
    add eax, 13
    cmp ecx, 0x80
    jb 2f
    inc eax
2:  inc ecx
    cmp ecx, 256
    jb 1b
    /* protected-mode IDT: interrupt gates to the IRQ stubs, the rest empty */
    mov edi, 0xE0000 + VB_PMIDT
    mov ecx, 120 * 2
    xor eax, eax
    rep stosd
    xor esi, esi
1:  movzx edi, byte ptr [0xF0000 + pm_irq_vectors + esi]
    lea edi, [0xE0000 + VB_PMIDT + edi * 8]
    imul eax, esi, 6
    add eax, offset pm_irq_stubs
    mov [edi], ax
    mov word ptr [edi + 2], 0x08
    mov word ptr [edi + 4], 0x8E00
    inc esi
    cmp esi, 15
    jb 1b
    /* information block */
    mov edi, 0xE0000 + VB_INFO
    mov ecx, 552
    xor al, al
    rep stosb
    mov dword ptr EV(VB_INFO + 0x00), 0x86000
    mov dword ptr EV(VB_INFO + 0x04), 0x86040
    mov dword ptr EV(VB_INFO + 0x0C), 0xA0000 - 0x86040
    mov dword ptr EV(VB_INFO + 0x20), 0xF5F90
    mov dword ptr EV(VB_INFO + 0x24), 31
    mov dword ptr EV(VB_INFO + 0x10), 0xF5FB0
    mov dword ptr EV(VB_SMBIOS_VAR), 0xF5F90
    mov eax, 4
    mov ebx, 0xE0000 + VB_INFO
    call svc_must32
    /* system configuration table */
    mov word ptr EV(VB_CONFIG + 0), 8
    mov byte ptr EV(VB_CONFIG + 2), 0xFC
    mov byte ptr EV(VB_CONFIG + 3), 1
    mov byte ptr EV(VB_CONFIG + 4), 0
    mov dword ptr EV(VB_CONFIG + 5), 0x74
    mov byte ptr EV(VB_CONFIG + 9), 0
    /* banner */
    cmp byte ptr EV(VB_INFO + I_GPURESET), 1
    je 4f
    cmp byte ptr EV(VB_INFO + I_NODISPLAY), 0
    je 3f
    call bf_reset
    mov word ptr BF(F_EAX), 0x0003
    mov al, 0x10
    call bf_int
3:  call con_clear
    mov esi, 0xE0000 + VB_INFO + I_PRODUCT
    call puts
    mov esi, 0xE0000 + T_SPACE
    call puts
    mov esi, 0xE0000 + VB_INFO + I_VERSION
    call puts
    mov esi, 0xE0000 + T_CRLF
    call puts
    mov esi, 0xE0000 + VB_INFO + I_BANNER3
    call puts
    mov esi, 0xE0000 + T_CRLF
    call puts
4:  call bf_reset
    mov al, 0x19
    call bf_int
    ret

/* ---- boot: the INT 19h frame at EBP ---------------------------------------- */
h_int19:
    mov eax, EV(VB_INFO + I_DRIVE)
    cmp eax, 3
    ja 5f
    cmp dword ptr EV(VB_INFO + I_PART), 3
    ja 5f
    mov esi, 0xE0000 + T_LOADING
    call puts
    mov esi, 0xE0000 + VB_INFO + I_NAME
    call puts
    mov esi, 0xE0000 + T_DOTS
    call puts
    call load_boot
    test al, al
    jz 4f
    /* failure code AL */
    mov esi, 0xE0000 + T_OSON
    call puts
    mov esi, 0xE0000 + VB_INFO + I_NAME
    call puts
    mov esi, 0xE0000 + T_NOTFOUND
    call puts
    add al, '0'
    mov [0xE0000 + T_CODE], al
    mov esi, 0xE0000 + T_CODE
    call puts
    mov esi, 0xE0000 + T_CLOSE
    call puts
    mov esi, 0xE0000 + T_NOTE
    call puts
    mov eax, 11
    call svc32
1:  cli
    hlt
    jmp 1b
4:  mov esi, 0xE0000 + T_STARTING
    call puts
    mov dl, EV(VB_INFO + I_DRIVE)
    add dl, 0x80
    jmp 6f
5:  mov esi, 0xE0000 + T_STARTING
    call puts
    mov eax, EV(VB_INFO + I_ENTRY)
    shr eax, 4
    and ax, 0xFF00
    mov [ebp + F_DS], ax
    mov [ebp + F_ES], ax
    mov [ebp + F_FS], ax
    mov [ebp + F_GS], ax
    mov dl, 0x80
6:  mov word ptr [ebp + F_EAX], 0xAA55
    mov [ebp + F_EDX], dl
    mov eax, EV(VB_INFO + I_ENTRY)
    mov edx, eax
    and eax, 15                 /* offset */
    shl edx, 12
    and edx, 0xFFFF0000         /* segment */
    or eax, edx
    push ebp
    push eax
    call thunk_farjmp

/* Loads the boot sector: AL 0, or failure code 1-5. */
load_boot:
    mov ebx, EV(VB_INFO + I_DRIVE)
    add bl, 0x80
    mov EV(VB_BOOTDRV), bl
    cmp dword ptr EV(VB_INFO + I_BOOTCOUNT), 1
    jbe 1f
    call bf_reset
    mov BF(F_EDX), bl
    mov al, 0x13
    call bf_int
1:  call bf_reset
    mov byte ptr BF(F_EAX + 1), 8
    mov BF(F_EDX), bl
    mov word ptr BF(F_ES), 0
    mov al, 0x13
    call bf_int
    test byte ptr BF(F_FLAGS), 1
    jnz 2f
    movzx eax, byte ptr BF(F_EBX)
    mov EV(VB_GEOM + G_TYPE), eax
    movzx eax, byte ptr BF(F_ECX)
    and al, 0x3F
    mov EV(VB_GEOM + G_SPT), eax
    movzx eax, byte ptr BF(F_EDX + 1)
    inc eax
    mov EV(VB_GEOM + G_HEADS), eax
    movzx eax, byte ptr BF(F_EDX)
    mov EV(VB_GEOM + G_COUNT), eax
    movzx eax, byte ptr BF(F_ECX + 1)
    movzx edx, byte ptr BF(F_ECX)
    and dl, 0xC0
    shl edx, 2
    or eax, edx
    inc eax
    mov EV(VB_GEOM + G_CYLS), eax
    mov ax, BF(F_ES)
    mov EV(VB_GEOM + G_ES), ax
    mov ax, BF(F_EDI)
    mov EV(VB_GEOM + G_DI), ax
2:  mov byte ptr EV(VB_EXT), 0
    call bf_reset
    mov byte ptr BF(F_EAX + 1), 0x41
    mov word ptr BF(F_EBX), 0x55AA
    mov BF(F_EDX), bl
    mov al, 0x13
    call bf_int
    test byte ptr BF(F_FLAGS), 1
    jnz 3f
    cmp word ptr BF(F_EBX), 0xAA55
    jne 3f
    mov ah, BF(F_EAX + 1)
    mov cx, 0x1A
    cmp ah, 0x20
    je 7f
    cmp ah, 0x21
    jne 8f
7:  mov cx, 0x1E
8:  cmp ah, 0x30
    jne 9f
    mov cx, 0x42
9:  mov [0x8000], cx
    call bf_reset
    mov byte ptr BF(F_EAX + 1), 0x48
    mov BF(F_EDX), bl
    mov word ptr BF(F_DS), 0x0800
    mov al, 0x13
    call bf_int
    test byte ptr BF(F_FLAGS), 1
    jnz 3f
    /* keep the result */
    mov esi, 0x8000
    mov edi, 0xE0000 + VB_EDD
    mov ecx, 0x42
    rep movsb
    mov byte ptr EV(VB_EXT), 1
3:  /* MBR */
    mov word ptr [0x7DFE], 0
    xor eax, eax
    call read_sector
    jc 10f
    cmp word ptr [0x7DFE], 0xAA55
    jne 11f
    /* partition type */
    mov ebx, EV(VB_INFO + I_PART)
    shl ebx, 4
    add ebx, 0x7DBE
    mov al, [ebx + 4]
    mov edx, [ebx + 8]
    movzx ecx, word ptr EV(VB_INFO + I_TYPECOUNT)
    mov esi, 0xE0000 + VB_INFO + I_TYPES
4:  jecxz 12f
    cmp al, [esi]
    je 5f
    inc esi
    dec ecx
    jmp 4b
5:  mov word ptr [0x7DFE], 0
    mov eax, edx
    call read_sector
    jc 13f
    cmp word ptr [0x7DFE], 0xAA55
    jne 14f
    xor al, al
    ret
10: mov al, 1
    ret
11: mov al, 2
    ret
12: mov al, 3
    ret
13: mov al, 4
    ret
14: mov al, 5
    ret

/* One sector at LBA EAX to 0x7C00; CF on failure. */
read_sector:
    pushad
    mov bl, EV(VB_BOOTDRV)
    cmp byte ptr EV(VB_EXT), 0
    je 1f
    mov dword ptr [0x8000], 0x00010010
    mov word ptr [0x8004], 0
    mov word ptr [0x8006], 0x07C0
    mov [0x8008], eax
    mov dword ptr [0x800C], 0
    call bf_reset
    mov byte ptr BF(F_EAX + 1), 0x42
    mov BF(F_EDX), bl
    mov word ptr BF(F_DS), 0x0800
    mov al, 0x13
    call bf_int
    cmp byte ptr BF(F_EAX + 1), 0
    jne 8f
    jmp 9f
1:  mov esi, EV(VB_GEOM + G_SPT)
    mov ecx, EV(VB_GEOM + G_HEADS)
    test esi, esi
    jz 8f
    test ecx, ecx
    jz 8f
    imul ecx, esi
    xor edx, edx
    div ecx
    mov edi, eax                /* cylinder */
    mov eax, edx
    xor edx, edx
    div esi
    call bf_reset
    mov BF(F_EDX + 1), al       /* head */
    mov BF(F_EDX), bl
    inc dl                      /* sector */
    mov eax, edi
    mov BF(F_ECX + 1), al
    shr ax, 2
    and al, 0xC0
    or dl, al
    mov BF(F_ECX), dl
    mov word ptr BF(F_ES), 0x07C0
    mov word ptr BF(F_EAX), 0x0201
    mov al, 0x13
    call bf_int
    cmp byte ptr BF(F_EAX + 1), 0
    jne 8f
9:  popad
    clc
    ret
8:  popad
    stc
    ret
    .code16

code_end:

/* ---- fixed tail ------------------------------------------------------------ */
    .org 0x5F90
smbios_slot:
    .fill 31, 1, 0
    .org 0x5FB0
pir_slot:
    .org 0xFDFC
stack_top:
    .org 0xFE00
exchange_frame:
    .fill 50, 1, 0
    .org 0xFFF0
    ljmp 0xF000, reset
    .org 0xFFF5
    .ascii "08/28/20"
    .byte 0
    .org 0xFFFE
    .byte 0xFC, 0
