// The hypervisor image continues from the Multiboot entry into start-up.
// Kernel test images link their own driver in this place.
#include "start/boot_main.h"

#include "start/startup.h"

void bootContinue() { sysStartup(); }
