// Processor identification on an emulated CPU: the boot CPU's detection and
// its identity printout, which the boot tests compare with the model the
// emulator was given.
#include "cpu/cpu_ident.h"
#include "kernel/error.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

void bootContinue() {
    ktestStart();
    startRunUpTo("Init CPU");
    logPrint(kKtestLogLevel, "KTEST identity:\n");
    cpuPrintIdentity();
    logPrint(kKtestLogLevel, "KTEST identity end\n");
    ktestPass();
}
