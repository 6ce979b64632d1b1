// The hypervisor image continues from the Multiboot entry into start-up.
// Kernel test images link their own driver in this place.
#include "kernel/boot_main.h"

#include "kernel/startup.h"

void bootContinue() { sysStartup(); }
