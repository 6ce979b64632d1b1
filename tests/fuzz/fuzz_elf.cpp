// libFuzzer target: the ELF helpers on arbitrary bytes: the type tests,
// lookups, the extent and, for a small extent, the section copy into the
// simulated machine's memory. The input is a heap block of exactly its size,
// so a read past the image is caught by the sanitizer; a write outside the
// range the loader was given traps.
#include "formats/elf.h"
#include "tests/sim/sim_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    const u32 length = static_cast<u32>(size);
    u32 v32 = 0;
    u64 v64 = 0;
    elfIsExec32(data, length);
    elfIsExec64(data, length);
    elfFindSymbol(data, length, "elf_fixture_marker", &v32);
    elfFindSymbol(data, length, "", nullptr);
    elfFindSymbol64(data, length, "elf_fixture_marker", &v64);
    BootImage image{};
    image.imageAddress = const_cast<u8*>(data);
    image.imageSize = length;
    u32 low = 0, end = 0;
    if (elfLoadExtent(&image, &low, &end) != 0) return 0;
    if (low > end || (low & 0xFFF) != 0 || (end & 0xFFF) != 0) __builtin_trap();
    if (end - low > 0x100000) return 0;  // keeps the simulated memory small
    sim().reset();
    constexpr u64 kBase = 0x40000000u;
    const u64 limit = kBase + (end - low);
    sim().onPhysWrite = [limit](u64 address, u64 length) {
        if (address < kBase || address > limit || length > limit - address) __builtin_trap();
    };
    const u32 offset = static_cast<u32>(kBase) - low;
    elfLoadSections(&image, offset, kBase, limit);
    return 0;
}
