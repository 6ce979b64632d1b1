// libFuzzer target: the registry copy a guest can write. A registry with the
// keys the OS life cycle reads back (the boot watchdog's, the runtime and the
// boot line) is copied into a heap block of exactly its size and attached as
// the current registry, as start-up does; the input's bytes are written over
// the copy at the offsets it names, then the life cycle's reads and writes
// run on it. A read or write outside the block is caught by the sanitizer.
#include <cstring>
#include <vector>

#include "config/registry.h"
#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr const char* kCore = "/_CORE/01";
constexpr const char* kRuntime = "/OS/1/RUNTIME/0";
constexpr const char* kRuntimeNext = "/OS/1/RUNTIME/1";

bool buildRegistry() {
    regRelease();
    if (!regCreate()) return false;
    bool ok = regWriteDword(kCore, "_OS_runtime", 0) >= 0 && regWriteDword(kCore, "_boot_WD_runtime_ID", 0) >= 0 &&
              regWriteQword(kCore, "_watchdog", 0) >= 0;
    for (const char* path : {kRuntime, kRuntimeNext}) {
        ok = ok && regWriteDword(path, "_boot_WD_enabled", 1) >= 0 &&
             regWriteDword(path, "_boot_WD_timeout", 10) >= 0 &&
             regWriteQword(path, "_boot_WD_expired_time_ID", 0) >= 0 &&
             regWriteDword(path, "_boot_WD_next_runtime_ID", 1) >= 0 &&
             regWriteString(path, "bootline", "console=ttyS0", 14) >= 0;
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    sim().reset();
    if (!buildRegistry()) __builtin_trap();
    RegistryStats stats{};
    if (!regGetStats(&stats)) __builtin_trap();
    // Room for the life cycle's writes, as the shared copy has.
    const u32 copySize = stats.totalSize + 4096;
    std::vector<u8> copy(copySize);
    if (!regCopyTo(copy.data(), copySize)) __builtin_trap();
    regRelease();
    if (!regAttachShared(copy.data(), copySize)) __builtin_trap();

    // Records of three bytes: a 16-bit offset into the copy and the byte the
    // guest writes there.
    for (size_t i = 0; i + 3 <= size; i += 3) {
        const u32 offset = (data[i] | data[i + 1] << 8) % copySize;
        copy[offset] = data[i + 2];
    }

    u32 runtime = 0, limit = 0, next = 0;
    u64 alive = 0;
    char line[256];
    regReadDword(kCore, "_OS_runtime", &runtime);
    for (const char* path : {kRuntime, kRuntimeNext}) {
        regReadDword(path, "_boot_WD_timeout", &limit);
        regReadDword(path, "_boot_WD_next_runtime_ID", &next);
        const u32 length = regGetValueSize(path, "bootline");
        if (regReadString(path, "bootline", line, sizeof(line)) > sizeof(line)) __builtin_trap();
        (void)length;
        regWriteDword(path, "_boot_WD_enabled", 0);
        regWriteQword(path, "_boot_WD_expired_time_ID", 1234);
    }
    regReadQword(kCore, "_watchdog", &alive);
    regWriteDword(kCore, "_OS_runtime", next);
    regWriteDword(kCore, "_boot_WD_runtime_ID", runtime);
    regWriteDword("/_CORE/02", "_OS_runtime", 1);  // a key the copy did not hold
    regRelease();
    return 0;
}
