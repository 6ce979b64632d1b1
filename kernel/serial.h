// The serial log port: a polled 16550 UART behind I/O ports or an MMIO block.
#pragma once

#include "kernel/types.h"

constexpr u16 kSerialDefaultBase = 0x3F8;

// The [/LOG] keys of the serial port as start-up read them; each value
// applies only when its key was there.
struct SerialSettings {
    bool hasIoPort;
    u32 ioPort;  // serial_IO_port
    bool hasMemoryBase;
    u32 memoryBase;  // serial_memory_base
    bool hasDivisor;
    u32 divisor;  // serial_divisor
    bool hasRegisterAccess;
    u32 registerAccess;  // serial_register_access (register shift)
    bool hasCrInLf;
    u32 crInLf;  // serial_CR_in_LF
};
// Kept (copied) for every later serialStart; null forgets them.
void serialSetSettings(const SerialSettings* settings);

void serialSetIoBase(u16 port);
void serialStart();
void serialStop();
void serialPutChar(u8 c);
void serialPutString(const char* text);
void serialWriteLine(u32 level, u32 cpuId, const char* text);
void serialSetColour(u32 foreground, u32 background, u32 cpuId);
u16 serialGetPortBase();
void serialPrintConfig();
