// The guest control modules on an emulated machine: both builds are copied
// and checked, placed into a test guest area, and their entries are called
// with the initialisation commands: the 32-bit one directly, the 64-bit one
// in long mode through the 64-bit call gate. Each answers its build number.
#include "config/registry.h"
#include "cpu/cpu_ident.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/heap.h"
#include "memory/mem_init.h"
#include "memory/paging.h"
#include "os/ctrlmod.h"
#include "start/boot_main.h"
#include "tests/ktest/ktest.h"

namespace {

constexpr u64 kGuestArea = 0x6000000;  // 96 MB: free RAM of the test machine

u32 lastBuild;
bool sawLongMode;

// The kernel's own call, with the answer to command 1 kept for the report.
u32 reportingCall(u32 entry, bool is64, u32 command, u32 a1, u32 a2, u32 a3) {
    if (is64 && cpuIsLongModeActive()) sawLongMode = true;
    const u32 result = ctrlModDirectCall(entry, is64, command, a1, a2, a3);
    if (command == 1) lastBuild = result;
    return result;
}

void place(bool is64, u64 at) {
    u32 size = 0;
    u64 host = 0;
    ktestCheck(ctrlModLoadForOs(at, 0, &size, is64, false, 1, &host) == 0, "placement failed");
    lastBuild = 0;
    sawLongMode = false;
    const u32 error = ctrlModCallEntry(host, 0);
    logPrint(kKtestLogLevel, "KTEST %s module at 0x%llX (%u bytes): entry %u, build %u%s\n", is64 ? "64-bit" : "32-bit",
             host, size, error, lastBuild, sawLongMode ? ", long mode" : "");
    ktestCheck(error == 0 && lastBuild == kCtrlModOwnBuild, "entry calls failed");
    ktestCheck(!is64 || sawLongMode, "64-bit module called outside long mode");
    ktestCheck(!cpuIsLongModeActive() && memPagingActive(), "not back in the hypervisor's paging");
}

}  // namespace

void bootContinue() {
    ktestStart();
    startRunUpTo("Init memory", "Read configuration");
    ktestCheck(memSetupPaging() != nullptr, "memSetupPaging failed");
    ktestCheck(memLoadPdpt(), "memLoadPdpt failed");
    ktestCheck(ctrlModLoad(0) == 0, "ctrlModLoad failed");
    ctrlModSetEntryCall(reportingCall);
    place(false, kGuestArea);
    if (cpuHasLongMode()) place(true, kGuestArea + 0x100000);
    ktestPass();
}
