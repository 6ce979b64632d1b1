/*
 * Checks lzDecompress against hand-built streams, broken streams and the output of a small encoder
 * kept here. A stream opens with its marker byte; after that, a marker followed by 0 stands for
 * the marker itself, and a marker followed by two numbers, length then offset, copies earlier
 * output. encode writes that form with putNumber, and decode runs the decompressor into a guarded
 * area. A result of -1 is a refusal, otherwise it is the number of bytes written.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "formats/lz.h"

namespace {

using Bytes = std::vector<u8>;

// Splits the value into groups from the low end, then emits them highest first, with the more bit
// on all but the last byte. 1000 gives the groups 0x68 and 7 and goes out as 0x87 0x68. The do
// loop makes 0 one byte rather than none.
void putNumber(Bytes* out, u32 value) {
    u8 groups[kLzVarMaxBytes];
    u32 n = 0;
    do {
        groups[n++] = static_cast<u8>(value & kLzVarGroupMask);
        value >>= kLzVarGroupBits;
    } while (value != 0);
    while (n > 1) out->push_back(static_cast<u8>(groups[--n] | kLzVarMoreBit));
    out->push_back(groups[0]);
}

// A greedy reference encoder: the longest earlier match of at least 4 bytes
// within the window, else a literal (the marker escaped).
Bytes encode(const Bytes& data, u8 marker, u32 window) {
    Bytes out{marker};
    for (size_t i = 0; i < data.size();) {
        size_t bestLength = 0, bestOffset = 0;
        for (size_t from = i > window ? i - window : 0; from < i; ++from) {
            // The comparison may run past i into the bytes being matched: in a run of 1001 equal
            // bytes, position 1 matches position 0 for 1000 bytes, so a length may exceed its
            // offset.
            size_t n = 0;
            while (i + n < data.size() && data[from + n] == data[i + n]) ++n;
            if (n > bestLength) bestLength = n, bestOffset = i - from;
        }
        // With a length of 4 or more, the first byte of its number is not 0 and can't be taken for
        // an escaped marker.
        if (bestLength >= 4) {
            out.push_back(marker);
            putNumber(&out, static_cast<u32>(bestLength));
            putNumber(&out, static_cast<u32>(bestOffset));
            i += bestLength;
        } else {
            out.push_back(data[i]);
            if (data[i] == marker) out.push_back(0);
            ++i;
        }
    }
    return out;
}

// Decodes into an area of exactly `capacity` bytes followed by guard bytes.
s32 decode(const Bytes& stream, u32 capacity, Bytes* output) {
    Bytes area(capacity + 16, 0xA5);
    s32 n = lzDecompress(stream.data(), area.data(), static_cast<u32>(stream.size()), capacity);
    for (u32 i = capacity; i < area.size(); ++i) EXPECT_EQ(area[i], 0xA5) << "written past the capacity at " << i;
    if (output != nullptr && n >= 0) output->assign(area.begin(), area.begin() + n);
    return n;
}

Bytes repeat(u8 value, size_t count) { return Bytes(count, value); }

// 0x87 0x68 is 7 * 128 + 104 = 1000, which with the literal before it gives 1001 bytes. Length 5
// at offset 2 copies bytes that the same match has just written. Four 0x80 bytes add only zero
// groups, so the five-byte length is still 2.
TEST(Lz, FixedVectors) {
    Bytes ab = {'a', 'b', 'a', 'b', 'a', 'b', 'a'};
    Bytes xs = repeat('x', 1001);
    struct Case {
        const char* what;
        Bytes stream;
        u32 capacity;
        s32 result;
        Bytes output;
    } cases[] = {
        {"only the marker", {0xFE}, 16, 0, {}},
        {"literals", {0xFE, 'h', 'i'}, 16, 2, {'h', 'i'}},
        {"escaped marker", {0xFE, 0xFE, 0x00, 'z'}, 16, 2, {0xFE, 'z'}},
        {"offset 1 repeats one literal", {0xFE, 'x', 0xFE, 0x87, 0x68, 0x01}, 2000, 1001, xs},
        {"offset 2 repeats a pair", {0xFE, 'a', 'b', 0xFE, 0x05, 0x02}, 16, 7, ab},
        {"five-byte number with zero groups",
         {0xFE, 'q', 0xFE, 0x80, 0x80, 0x80, 0x80, 0x02, 0x01},
         16,
         3,
         {'q', 'q', 'q'}},
        {"ends exactly when full", {0xFE, 'a', 'b', 'c'}, 3, 3, {'a', 'b', 'c'}},
        {"a match that fills the output", {0xFE, 'x', 0xFE, 0x07, 0x01}, 8, 8, repeat('x', 8)},
    };
    for (const Case& c : cases) {
        Bytes out;
        EXPECT_EQ(decode(c.stream, c.capacity, &out), c.result) << c.what;
        if (c.result >= 0) EXPECT_EQ(out, c.output) << c.what;
    }
}

// 0x81 0x80 0x00 is 16384, far before a one-byte output. The number beyond 32 bits is 2^32 + 1,
// which would pass as length 1 if cut to 32 bits. The huge length is 0xFFFFFFFF, which would wrap
// if added to the output position in 32 bits.
TEST(Lz, RefusesBadStreamsWithoutTouchingOutsideTheAreas) {
    struct Case {
        const char* what;
        Bytes stream;
        u32 capacity;
    } cases[] = {
        {"empty stream", {}, 16},
        {"no capacity", {0xFE, 'a'}, 0},
        {"input left when full", {0xFE, 'a', 'b', 'c'}, 2},
        {"match passes the capacity", {0xFE, 'x', 0xFE, 0x08, 0x01}, 8},
        {"offset 0", {0xFE, 'x', 0xFE, 0x02, 0x00}, 16},
        {"offset before the output", {0xFE, 'x', 0xFE, 0x02, 0x02}, 16},
        {"match before any output", {0xFE, 0xFE, 0x01, 0x01}, 16},
        {"three-byte offset before the output", {0xFE, 'x', 0xFE, 0x01, 0x81, 0x80, 0x00}, 16},
        {"marker at the end", {0xFE, 'x', 0xFE}, 16},
        {"cut inside the length", {0xFE, 'x', 0xFE, 0x81}, 16},
        {"cut before the offset", {0xFE, 'x', 0xFE, 0x02}, 16},
        {"cut inside the offset", {0xFE, 'x', 0xFE, 0x02, 0x80}, 16},
        {"zero length", {0xFE, 'x', 0xFE, 0x80, 0x00, 0x01}, 16},
        {"six-byte number", {0xFE, 'x', 0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01}, 16},
        {"number beyond 32 bits", {0xFE, 'x', 0xFE, 0x90, 0x80, 0x80, 0x80, 0x01, 0x01}, 16},
        {"huge length", {0xFE, 'x', 0xFE, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.stream, c.capacity, nullptr), -1) << c.what;
    EXPECT_EQ(lzDecompress(nullptr, nullptr, 4, 4), -1);
}

TEST(Lz, RoundTripsThroughAReferenceEncoder) {
    std::mt19937 rng(7);
    Bytes text;
    const char* words[] = {"guest ", "image ", "loader ", "\xFE", "partition ", "hypervisor "};
    while (text.size() < 20000) {
        const char* w = words[rng() % 6];
        text.insert(text.end(), w, w + strlen(w));
    }
    Bytes noise(5000);
    for (u8& b : noise) b = static_cast<u8>(rng());
    // A block repeated far away needs three-byte offsets.
    Bytes far = noise;
    // The copies start 5000 + 0x5000 = 25480 bytes apart: more than the 16383 that two groups
    // hold, and within the case's window of 0x6400 = 25600.
    far.insert(far.end(), 0x5000, 0);
    far.insert(far.end(), noise.begin(), noise.end());
    struct Case {
        const char* what;
        Bytes data;
        u8 marker;
        u32 window;
    } cases[] = {
        {"text with markers", text, 0xFE, 4096},
        {"noise", noise, 0x00, 256},
        {"long runs", repeat(0xFE, 70000), 0xFE, 64},
        {"distant repeat", far, 0x80, 0x6400},
    };
    for (const Case& c : cases) {
        Bytes stream = encode(c.data, c.marker, c.window);
        Bytes out;
        ASSERT_EQ(decode(stream, static_cast<u32>(c.data.size()), &out), static_cast<s32>(c.data.size())) << c.what;
        EXPECT_EQ(out, c.data) << c.what;
        // One byte less room, or the stream cut short, is refused or shorter.
        EXPECT_EQ(decode(stream, static_cast<u32>(c.data.size() - 1), nullptr), -1) << c.what;
        Bytes cut(stream.begin(), stream.end() - 1);
        // The cut takes a literal, which shortens the output, or part of an escape or match, which
        // gives -1; both are below the full size.
        EXPECT_LT(decode(cut, static_cast<u32>(c.data.size()), nullptr), static_cast<s32>(c.data.size())) << c.what;
    }
}

}  // namespace
