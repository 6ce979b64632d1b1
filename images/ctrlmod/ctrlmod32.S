/*
 * Guest control module, 32-bit build: the entry at the start of the code.
 * Position-independent: the guest copy may live anywhere.
 *
 * Entry (cdecl): command, three arguments as 4-byte stack slots, result in
 * EAX. The same four slots are the arguments of the service library's
 * ctrlmod_command, which answers every command (see ctrlmod_lib.h).
 */
    .code32
    .section .text.entry, "ax"
    .global ctrlModEntry32
ctrlModEntry32:
    jmp ctrlmod_command
    .section .note.GNU-stack, "", @progbits
