#include "formats/lz.h"

namespace {

constexpr u32 kLzResultMax = 0x7FFFFFFFu;  // the largest count the result can carry

// One variable-size number at *pos; false when the stream ends inside it or
// the value does not fit 32 bits.
bool readNumber(const u8* stream, u32 length, u32* pos, u32* value) {
    u32 v = 0;
    for (u32 n = 0; n < kLzVarMaxBytes; ++n) {
        if (*pos >= length) return false;
        const u8 b = stream[(*pos)++];
        if ((v >> (32 - kLzVarGroupBits)) != 0) return false;
        v = (v << kLzVarGroupBits) | (b & kLzVarGroupMask);
        if ((b & kLzVarMoreBit) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

}  // namespace

s32 lzDecompress(const u8* stream, u8* output, u32 length, u32 capacity) {
    if (stream == nullptr || output == nullptr || length == 0 || capacity == 0) return -1;
    if (capacity > kLzResultMax) capacity = kLzResultMax;
    const u8 marker = stream[0];
    u32 in = 1;
    u32 out = 0;
    while (in < length) {
        if (out >= capacity) return -1;  // input remains but no room
        const u8 b = stream[in++];
        if (b != marker) {
            output[out++] = b;
        } else {
            if (in >= length) return -1;  // a marker cut off at the end
            if (stream[in] == 0) {
                ++in;
                output[out++] = marker;
            } else {
                u32 count = 0, offset = 0;
                if (!readNumber(stream, length, &in, &count) || !readNumber(stream, length, &in, &offset)) return -1;
                // A match reaches only bytes already written and fits the room left.
                if (count == 0 || offset == 0 || offset > out || count > capacity - out) return -1;
                // Byte by byte from the front, so a short offset repeats recent bytes.
                for (u32 i = 0; i < count; ++i, ++out) output[out] = output[out - offset];
            }
        }
    }
    return static_cast<s32>(out);
}
