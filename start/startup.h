// The start-up sequence of the boot processor.
#pragma once

#include "kernel/types.h"

[[noreturn]] void sysStartup();
void sysPrintBanner(u8* sinkFlags);
void sysSetupLogSinks();
bool sysIsDevelopmentMode();
void sysNoOp();
const char* sysGetVersionString();
const char* sysGetProductName();
const char* sysGetNoticeLine();

// Start-up-in-progress flag: set from load until the operating systems start.
u8 sysResetFlagGet();
void sysResetFlagClear();
