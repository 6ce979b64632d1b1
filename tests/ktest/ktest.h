// Kernel test images: a driver linked in place of the start-up sequence
// reports on the serial log and ends QEMU through its isa-debug-exit device,
// whose exit status tells the boot test the outcome.
#pragma once

#include "config/boot_modules.h"
#include "config/bootinfo.h"
#include "config/cfg.h"
#include "kernel/cmdline.h"
#include "kernel/cpu.h"
#include "kernel/hw.h"
#include "kernel/klib/klib.h"
#include "kernel/log.h"
#include "start/layer_hooks.h"
#include "start/wiring.h"

// QEMU's isa-debug-exit device (-device isa-debug-exit,iobase=0xf4): writing
// a value ends QEMU with exit status (value << 1) | 1.
constexpr u16 kKtestExitPort = 0xF4;
constexpr u8 kKtestExitPass = 0x10;  // exit status 0x21
constexpr u8 kKtestExitFail = 0x11;  // exit status 0x23

constexpr u32 kKtestLogLevel = 0;

// The log on the serial port only: the command line's serial= base, COM1
// without one.
inline void ktestStart() {
    sysInstallLayerHooks();
    wireLowFloorHooks();
    bootParseCommandLine(bootInfoCommandLine());
    u8 sinks = kLogSinkSerial;
    logInit(&sinks);
}

[[noreturn]] inline void ktestExit(u8 value) {
    hwOut8(kKtestExitPort, value);
    // Without the device (another emulator, a real machine) the image stops here.
    cpuHaltForever();
}

[[noreturn]] inline void ktestPass() {
    logPrint(kKtestLogLevel, "KTEST PASS\n");
    ktestExit(kKtestExitPass);
}

[[noreturn]] inline void ktestFail(const char* what) {
    logPrint(kKtestLogLevel, "KTEST FAIL: %s\n", what != nullptr ? what : "(no reason)");
    ktestExit(kKtestExitFail);
}

inline void ktestCheck(bool ok, const char* what) {
    if (!ok) ktestFail(what);
}

// A step that returns an error code: a failure ends the test, naming it.
inline void ktestStep(u32 error, const char* what) {
    if (error != 0) {
        logPrint(kKtestLogLevel, "KTEST %s failed with error %u\n", what, error);
        ktestFail(what);
    }
}

// The configuration module parsed into the registry and validated, as
// start-up reads it.
inline void ktestReadConfiguration() {
    u32 address = 0, length = 0;
    ktestStep(bootConfigFileFind(&address, &length), "bootConfigFileFind");
    char* text = static_cast<char*>(malloc(length + 1));
    ktestCheck(text != nullptr, "no memory for the configuration");
    hwPhysRead(address, text, length);
    text[length] = 0;
    ktestCheck(cfgParse(text, length), "cfgParse");
    free(text);
    ktestCheck(cfgValidate() == 0, "cfgValidate");
}
