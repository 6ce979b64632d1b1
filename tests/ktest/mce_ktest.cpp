// Machine-check reporting on an emulated AMD processor: with
// machine_check_architecture set the banks are armed, and a machine check
// that the emulator's monitor injects into bank 1 is logged bank by bank
// before the CPU stops with its error dump.
#include "config/registry.h"
#include "cpu/apic.h"
#include "cpu/cpu_ident.h"
#include "cpu/interrupts.h"
#include "cpu/mce.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "memory/mem_init.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

void bootContinue() {
    ktestStart();
    startRunUpTo("Init memory", "Read configuration");
    ktestCheck(regWriteDword("/SYSTEM", "machine_check_architecture", 1) >= 0, "registry write failed");
    mcaInit();
    ktestCheck(mcaIsEnabled(), "machine checks not enabled");
    mcaInitCpu();
    logPrint(kKtestLogLevel, "KTEST machine checks armed\n");
    // The injected machine check ends the wait through the handler's stop.
    for (u32 spins = 0;; ++spins) {
        hwPause();
        if (spins == 0xFFFFFFFFu) ktestFail("no machine check arrived");
    }
}
