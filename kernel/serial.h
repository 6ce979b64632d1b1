// The serial log port: a polled 16550 UART behind I/O ports or an MMIO block.
#pragma once

#include "kernel/types.h"

constexpr u16 kSerialDefaultBase = 0x3F8;

void serialSetIoBase(u16 port);
void serialStart();
void serialStop();
void serialPutChar(u8 c);
void serialPutString(const char* text);
void serialWriteLine(u32 level, u32 cpuId, const char* text);
void serialSetColour(u32 foreground, u32 background, u32 cpuId);
u16 serialGetPortBase();
void serialPrintConfig();
