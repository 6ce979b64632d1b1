// The start-up sequence of the boot processor.
#pragma once

#include "kernel/types.h"

[[noreturn]] void sysStartup();

// What a failing step does.
enum StartStepFailure : u8 { kStepStopOnFailure, kStepIgnoreFailure };

// One named step of start-up: its name is its log line as printed (null:
// none), its routine returns 0 or an error code.
struct StartStep {
    const char* name;
    u32 (*run)();
    StartStepFailure onFailure;
};

// Runs the steps in order through the one named last (null: all of them),
// leaving out the one named skipped (null: none): a kernel test image without
// a configuration module skips "Read configuration".
void startRunUpTo(const char* last, const char* skipped = nullptr);
void sysPrintBanner(u8* sinkFlags);
void sysSetupLogSinks();
// Hands the [/LOG] serial keys of the registry to the serial sink.
void sysApplySerialSettings();
bool sysIsDevelopmentMode();
void sysNoOp();
const char* sysGetVersionString();
const char* sysGetProductName();
const char* sysGetNoticeLine();

// Start-up-in-progress flag: set from load until the operating systems start.
u8 sysResetFlagGet();
void sysResetFlagClear();
