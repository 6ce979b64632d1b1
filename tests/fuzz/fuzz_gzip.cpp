// libFuzzer target: the gzip member reader on arbitrary bytes, in memory and
// through the physical-memory seam. Every write must stay in its destination.
#include <cstring>
#include <vector>

#include "formats/unpack.h"
#include "tests/sim/sim_machine.h"

namespace {
constexpr u32 kMaxOutput = 1u << 20;
constexpr u64 kPhysSource = 0x100000;
constexpr u64 kPhysDestination = 0x2000000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    const u32 n = static_cast<u32>(size);
    GzipMember member;
    if (gzipOpen(&member, data, n) != 0) return 0;
    s64 unpacked = gzipUnpackedSize(&member);
    // The destination is exactly as large as asked, so a write past it is
    // caught by the sanitizer.
    u32 room = unpacked > 0 && unpacked <= kMaxOutput ? static_cast<u32>(unpacked) : 4096;
    std::vector<u8> out(room);
    s64 result = gzipUnpack(&member, out.data(), room);
    if (unpacked >= 0 && unpacked <= kMaxOutput && result != unpacked) __builtin_trap();
    if (room > 1) gzipUnpack(&member, out.data(), room - 1);

    if (size < 4096) {
        sim().writeBytes(kPhysSource, data, size);
        u32 physSize = imageUnpackedSizePhys(kPhysSource, n, kImageGzip);
        if (physSize != (unpacked > 0 ? static_cast<u32>(unpacked) : 0)) __builtin_trap();
        if (physSize != 0 && physSize <= kMaxOutput &&
            imageUnpackPhys(kPhysSource, n, kPhysDestination, physSize, kImageGzip) != physSize)
            __builtin_trap();
    }
    return 0;
}
