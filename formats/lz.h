// The small LZ codec: a byte-oriented LZ77 stream without entropy coding.
// Byte 0 is the marker; then literals, an escaped marker (marker, 0) and
// matches (marker, length, offset) whose numbers are big-endian groups of
// 7 bits, bit 7 set on every byte but the last.
#pragma once

#include "kernel/types.h"

constexpr u8 kLzVarMoreBit = 0x80;
constexpr u8 kLzVarGroupMask = 0x7F;
constexpr u32 kLzVarGroupBits = 7;
constexpr u32 kLzVarMaxBytes = 5;  // enough for any 32-bit value

// Decodes `length` stream bytes into at most `capacity` output bytes: the
// number of bytes produced, or -1 for an empty stream, no room, a match that
// would pass the capacity or reach before the output's start, or a stream cut
// inside a token. Never reads or writes outside the two areas.
s32 lzDecompress(const u8* stream, u8* output, u32 length, u32 capacity);
