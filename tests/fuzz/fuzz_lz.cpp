// libFuzzer target: the LZ decoder on arbitrary streams. The first two bytes
// choose the output capacity; the output area is a heap block of exactly
// that size, so a write past it is caught by the sanitizer.
#include <cstring>
#include <vector>

#include "formats/lz.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 2) return 0;
    const u32 capacity = static_cast<u32>(data[0] | data[1] << 8);
    std::vector<u8> stream(data + 2, data + size);  // exactly the stream's bytes
    std::vector<u8> output(capacity);
    const s32 n = lzDecompress(stream.empty() ? nullptr : stream.data(), output.empty() ? nullptr : output.data(),
                               static_cast<u32>(stream.size()), capacity);
    if (n > static_cast<s32>(capacity) || n < -1) __builtin_trap();
    return 0;
}
