// The smallest kernel test image: the driver boots in place of the start-up
// sequence, logs through the kernel's serial sink and ends QEMU.
#include "kernel/serial.h"
#include "start/boot_main.h"
#include "start/startup.h"
#include "tests/ktest/ktest.h"

void bootContinue() {
    ktestStart();
    logPrint(kKtestLogLevel, "KTEST hello\n");
    logPrint(kKtestLogLevel, "KTEST image of %s %s\n", sysGetProductName(), sysGetVersionString());
    u16 wanted = bootGetOptions()->serial;
    ktestCheck(wanted == 0 || serialGetPortBase() == wanted, "the log is not on the command line's serial port");
    ktestPass();
}
