/* The control module's service library: what the module's entry carries
 * out once the assembly has accepted a command's group. Freestanding C,
 * built position-independent into both module builds and into the host
 * tests. Addresses are the OS's own physical addresses (the module runs in
 * a privileged OS that sees its memory and the shared areas identity-mapped). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The entry's command with its three arguments; the entry's result. For a
 * service request code, a1 is the address of the request block, whose +8
 * gets the same result. CTRLMOD_REFUSED for a command the module does not
 * carry out (the block is then left untouched). */
uint32_t ctrlmod_command(uint32_t command, uint32_t a1, uint32_t a2, uint32_t a3);

/* Host tests: forget the attach state (not in the module images). */
void ctrlmod_forget(void);
/* Host tests: where the interrupts the module would send go. */
void ctrlmod_set_ipi_sink(void (*sink)(uint32_t apic, uint32_t vector));
/* Host tests: the module's mailbox, and how long it waits for an answer
 * (0: the module's own bound). */
void* ctrlmod_mailbox(void);
void ctrlmod_set_mailbox_spins(uint32_t spins);

#ifdef __cplusplus
}
#endif
