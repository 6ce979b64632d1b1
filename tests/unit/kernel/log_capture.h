// Test support: a kernel log whose serial sink is captured from the
// simulated UART at 0x3F8.
#pragma once

#include <regex>
#include <string>

#include "kernel/cmdline.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "tests/sim/sim_machine.h"

inline constexpr u16 kTestUart = 0x3F8;

// Power-on state of the machine and the kernel's log, with the given command
// line and sinks.
inline void resetKernelLog(const char* commandLine, u8 sinks) {
    sim().reset();
    sim().setPortValue(kTestUart + 5, 0x20);  // transmitters always empty
    sim().setPortValue(0x2F8 + 5, 0x20);
    sim().setPortValue(0x379, 0x80);  // parallel port not busy
    errReset();
    u8 off = 0;
    logInit(&off);  // closes the serial port from an earlier test
    bootParseOptions(commandLine);
    logInit(&sinks);
    sim().clearPortLog();
}

// Everything the UART transmitted since the last reset, raw.
inline std::string serialRaw() { return sim().portBytes(kTestUart); }

// The same without the colour escapes.
inline std::string serialText() {
    static const std::regex escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(serialRaw(), escape, "");
}
