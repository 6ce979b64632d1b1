// The log core: one printf-style entry, line buffers per CPU, and the sinks
// selected by one flag byte.
#pragma once

#include <stdarg.h>

#include "kernel/types.h"

constexpr u8 kLogSinkScreen = 1u << 0;
constexpr u8 kLogSinkSerial = 1u << 1;
constexpr u8 kLogSinkTrace = 1u << 2;
constexpr u8 kLogSinkEthernet = 1u << 3;
constexpr u8 kLogSinkMask = 0x0F;

constexpr u32 kLogLineSize = 1024;
constexpr u32 kLogMessageSize = 1023;
constexpr u32 kLogDefaultThreshold = 7;

struct LogLineBuffer {
    u32 level;
    u32 length;
    char text[kLogLineSize];
};

struct LogColour {
    u8 foreground;
    u8 background;
};

u32 logInit(const u8* sinkFlags);
u32 logPrint(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));
u32 logPrintV(u32 level, const char* format, va_list args);
u32 logPrintNoScreen(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logGetFlags(u32* flags);
void logSetFlags(const u8* flags);
u32 logGetLevel();
void logSetLevel(u32 value);
void logPauseIfShown(u32 level);
u32 logAllocCpuBuffers();
// The screen sink on the loader's framebuffer, or on VGA text when there is
// none (null).
struct LogFramebuffer {
    u64 address;
    u32 width;
    u32 height;
    u32 pixelsPerLine;
};
void logInitScreen(const LogFramebuffer* framebuffer);
// The Ethernet sink's writer, registered by the Ethernet log once it is open;
// until then (null) the Ethernet flag writes nowhere.
using LogLineWriter = void (*)(u32 level, u32 cpuId, const char* line);
void logSetEthernetWriter(LogLineWriter writer);
void logRefreshScreen();
const LogColour* logLevelColours();
