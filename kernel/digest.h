// Digests and small shared helpers: SHA-256 and SHA-1, the reflected CRC-32
// of Ethernet, 16-byte UUIDs in their text form, and a short text buffer.
#pragma once

#include "kernel/types.h"

constexpr u32 kShaBlockSize = 64;
constexpr u32 kSha256DigestSize = 32;
constexpr u32 kSha1DigestSize = 20;
constexpr u32 kSha256StateWords = 8;
constexpr u32 kSha1StateWords = 5;

// Digest of a buffer; out receives the standard big-endian byte string.
void sha256(const void* data, size_t length, u8* out);
void sha1OfRange(const void* data, size_t length, u8* out);

// One 64-byte block compressed into a running state (native-order words).
void sha256Block(u32* state, const u8* block);
void sha1Block(u32* state, const u8* block);

// CRC-32, reflected polynomial 0xEDB88320, initial value all ones, final
// complement.
constexpr u32 kCrc32Polynomial = 0xEDB88320u;
// What crc32 yields over a buffer followed by its own CRC (low byte first).
constexpr u32 kCrc32Residue = 0x2144DF1Cu;
u32 crc32(const void* data, size_t length);

// The GPT byte order: the first three fields in the processor's order, the
// last eight bytes in the order of the text form.
struct __attribute__((packed)) Uuid {
    u32 first;
    u16 second;
    u16 third;
    u8 rest[8];
};
static_assert(sizeof(Uuid) == 16, "a UUID is 16 bytes");
static_assert(offsetof(Uuid, second) == 4 && offsetof(Uuid, third) == 6 && offsetof(Uuid, rest) == 8,
              "UUID field offsets");

// Length of "00000000-0000-0000-0000-000000000000".
constexpr u32 kUuidTextLength = 36;

// False when length < 36; else writes the upper-case text form, bounded by
// length (so 37 bytes hold the text with its terminating zero).
bool uuidFormat(char* buffer, u32 length, const Uuid* uuid);
// True for exactly 36 characters in the text form; out is untouched otherwise.
bool uuidParse(const char* text, Uuid* out);
// -1, 0 or 1: first field, second, third, the 16-bit word of bytes 8-9, then
// bytes 10-15, all unsigned.
int uuidCompare(const Uuid* a, const Uuid* b);
void uuidCopy(Uuid* destination, const Uuid* source);
void uuidClear(Uuid* uuid);

// Up to 255 characters; appends beyond that are dropped. The text is not
// zero-terminated: length says how much of it is used.
struct TextBuffer255 {
    u8 length;
    char text[255];
};
static_assert(sizeof(TextBuffer255) == 256, "a text buffer is 256 bytes");

void textBufferClear(TextBuffer255* buffer);
void textBufferAppendChar(TextBuffer255* buffer, char c);
void textBufferAppendText(TextBuffer255* buffer, const char* text);
void textBufferAppendNewline(TextBuffer255* buffer);
