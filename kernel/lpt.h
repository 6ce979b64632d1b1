// System-wide flags and the small legacy-port queries of the guest services.
#pragma once

#include "kernel/types.h"

constexpr u16 kLptStatusPort = 0x379;
constexpr u8 kLptStatusNotBusy = 1u << 7;

// 1 while the parallel port reports busy (status bit 7 clear), else 0.
u32 lptIsBusy();
