// Stand-ins for the calls the base still makes upward, so that the base links
// alone. Each is an answer "nothing there": no loader information, no network
// log, no paging, no registry, no CPU table. Weak, so that a module which
// later takes over the name wins; a line goes when its upward call is turned
// round.
#include "kernel/types.h"

// kernel/cmdline.cpp and kernel/log.cpp -> config/bootinfo
[[gnu::weak]] u32 bootInfoCommandLine() { return 0; }
[[gnu::weak]] bool bootInfoFramebuffer(u64*, u32*, u32*, u32*) { return false; }
// kernel/log.cpp -> netlog/ethlog
[[gnu::weak]] void ethLogWrite(u32, u32, const char*) {}
// kernel/cmdline.cpp -> storage/fat_name
[[gnu::weak]] bool fatCheckShortName(const char*, u32*) { return false; }
// kernel/log.cpp and kernel/trace.cpp -> os/cpu_table
[[gnu::weak]] u32 osGetCpuCount() { return 0; }
[[gnu::weak]] s32 osCpuIndexOfApic(u32) { return -1; }
[[gnu::weak]] u32 osIdOfCpu(u32) { return 0; }
// kernel/screen.cpp -> memory/paging
[[gnu::weak]] bool memPagingActive() { return false; }
[[gnu::weak]] u32 memMapPhys(u64, u32, u32) { return 0; }
[[gnu::weak]] bool memUnmap(u32, u32, u32) { return false; }
// kernel/serial.cpp -> config/registry: a key that is not there
[[gnu::weak]] u32 regReadDword(const char*, const char*, u32*) { return 0; }
