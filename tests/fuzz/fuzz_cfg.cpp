// libFuzzer target: the configuration parser on arbitrary text, and the
// validation of whatever it parsed, into a fresh registry each run. The text
// is a heap block of exactly its size, so a read past it is caught by the
// sanitizer.
#include "config/cfg.h"
#include "config/registry.h"
#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size > 0x100000) return 0;
    sim().reset();
    // A 1 kHz TSC keeps the pause behind each warning short.
    cpuSetTscFrequency(1);
    regRelease();
    if (!regCreate()) __builtin_trap();
    if (cfgParse(reinterpret_cast<const char*>(data), static_cast<u32>(size))) cfgValidate();
    regRelease();
    return 0;
}
