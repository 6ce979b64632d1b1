// Busy waits on the time-stamp counter. Before the TSC frequency is known a
// microsecond is one read of port 0x80.
#pragma once

#include "kernel/types.h"

// The POST diagnostic port: a read takes about a microsecond on the ISA bus.
constexpr u16 kDelayPort = 0x80;

void delayUs(u32 microseconds);
void delayMs(u32 milliseconds);
void delayNs(u64 nanoseconds);
void delay1Ms();
void delay10Us();
void delay1Us();
void delay500Ns();
void delay250Ns();
void delay100Ns();
void delay10Ns();
