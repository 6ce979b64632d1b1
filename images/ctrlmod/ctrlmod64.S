/*
 * Guest control module, 64-bit build: the entry at the start of the code.
 * Entered through the hypervisor's 64-bit call gate or by a 64-bit guest:
 * the command and three arguments are four 8-byte stack slots above the
 * return address (command lowest), the result is the low half of RAX. The
 * slots become the register arguments of the service library's
 * ctrlmod_command (see ctrlmod_lib.h).
 */
    .code64
    .section .text.entry, "ax"
    .global ctrlModEntry64
ctrlModEntry64:
    movl 8(%rsp), %edi             /* command */
    movl 16(%rsp), %esi
    movl 24(%rsp), %edx
    movl 32(%rsp), %ecx
    jmp ctrlmod_command
    .section .note.GNU-stack, "", @progbits
