// libFuzzer target: the zip reader on arbitrary bytes: pack type, entry
// sizes and extraction into destinations of exactly the size asked for.
#include <vector>

#include "formats/unpack.h"
#include "formats/zip.h"

namespace {
constexpr u32 kMaxOutput = 1u << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    const u32 n = static_cast<u32>(size);
    u32 error = 0;
    imagePackType(data, n);
    for (u32 index = 0; index < 2; ++index) {
        s64 entry = zipEntrySize(data, n, index, &error);
        u32 room = entry > 0 && entry <= kMaxOutput ? static_cast<u32>(entry) : 64;
        std::vector<u8> out(room);
        s64 extracted = zipExtractEntry(data, n, out.data(), room, index, &error);
        if (entry > 0 && entry <= kMaxOutput && extracted != entry) __builtin_trap();
        if (room > 1) zipExtractEntry(data, n, out.data(), room - 1, index, &error);
    }
    return 0;
}
