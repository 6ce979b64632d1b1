// SHA-256 and SHA-1 (FIPS 180), CRC-32 and UUID helpers. Every boot module is
// hashed at start-up, so the compression functions are fully unrolled with the
// working variables renamed from round to round instead of shifted.
#include "kernel/digest.h"

#include "kernel/klib/klib.h"

namespace {

#define QV_INLINE inline __attribute__((always_inline))

QV_INLINE u32 rotr(u32 x, unsigned n) { return (x >> n) | (x << (32 - n)); }
QV_INLINE u32 rotl(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

QV_INLINE u32 loadBigEndian(const u8* p) {
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

QV_INLINE void storeBigEndian(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

// ---- SHA-256 ---------------------------------------------------------------

constexpr u32 kSha256K[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

constexpr u32 kSha256Initial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word I; from 16 on the schedule is kept in a 16-word ring.
template <int I>
QV_INLINE u32 sha256Word(u32* w) {
    if constexpr (I < 16) {
        return w[I];
    } else {
        u32 w15 = w[(I + 1) & 15];
        u32 w2 = w[(I + 14) & 15];
        u32 s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
        u32 s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
        u32 v = w[I & 15] + s0 + w[(I + 9) & 15] + s1;
        w[I & 15] = v;
        return v;
    }
}

template <int I>
QV_INLINE void sha256Round(u32 a, u32 b, u32 c, u32& d, u32 e, u32 f, u32 g, u32& h, u32* w) {
    u32 t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kSha256K[I] + sha256Word<I>(w);
    u32 t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (((a ^ b) & (b ^ c)) ^ b);  // majority
    d += t1;
    h = t1 + t2;
}

// Eight rounds bring the names back to where they started.
template <int I>
QV_INLINE void sha256Rounds8(u32& a, u32& b, u32& c, u32& d, u32& e, u32& f, u32& g, u32& h, u32* w) {
    sha256Round<I + 0>(a, b, c, d, e, f, g, h, w);
    sha256Round<I + 1>(h, a, b, c, d, e, f, g, w);
    sha256Round<I + 2>(g, h, a, b, c, d, e, f, w);
    sha256Round<I + 3>(f, g, h, a, b, c, d, e, w);
    sha256Round<I + 4>(e, f, g, h, a, b, c, d, w);
    sha256Round<I + 5>(d, e, f, g, h, a, b, c, w);
    sha256Round<I + 6>(c, d, e, f, g, h, a, b, w);
    sha256Round<I + 7>(b, c, d, e, f, g, h, a, w);
}

void sha256Blocks(u32* state, const u8* p, size_t blocks) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (; blocks != 0; --blocks, p += kShaBlockSize) {
        u32 w[16];
        for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(p + 4 * i);
        sha256Rounds8<0>(a, b, c, d, e, f, g, h, w);
        sha256Rounds8<8>(a, b, c, d, e, f, g, h, w);
        sha256Rounds8<16>(a, b, c, d, e, f, g, h, w);
        sha256Rounds8<24>(a, b, c, d, e, f, g, h, w);
        sha256Rounds8<32>(a, b, c, d, e, f, g, h, w);
        sha256Rounds8<40>(a, b, c, d, e, f, g, h, w);
        sha256Rounds8<48>(a, b, c, d, e, f, g, h, w);
        sha256Rounds8<56>(a, b, c, d, e, f, g, h, w);
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
        f = state[5] += f;
        g = state[6] += g;
        h = state[7] += h;
    }
}

// ---- SHA-1 -----------------------------------------------------------------

constexpr u32 kSha1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

template <int I>
QV_INLINE u32 sha1Word(u32* w) {
    if constexpr (I < 16) {
        return w[I];
    } else {
        u32 v = rotl(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
        w[I & 15] = v;
        return v;
    }
}

template <int I>
QV_INLINE void sha1Round(u32 a, u32& b, u32 c, u32 d, u32& e, u32* w) {
    u32 f;
    u32 k;
    if constexpr (I < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5A827999;
    } else if constexpr (I < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
    } else if constexpr (I < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8F1BBCDC;
    } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
    }
    e += rotl(a, 5) + f + k + sha1Word<I>(w);
    b = rotl(b, 30);
}

template <int I>
QV_INLINE void sha1Rounds5(u32& a, u32& b, u32& c, u32& d, u32& e, u32* w) {
    sha1Round<I + 0>(a, b, c, d, e, w);
    sha1Round<I + 1>(e, a, b, c, d, w);
    sha1Round<I + 2>(d, e, a, b, c, w);
    sha1Round<I + 3>(c, d, e, a, b, w);
    sha1Round<I + 4>(b, c, d, e, a, w);
}

void sha1Blocks(u32* state, const u8* p, size_t blocks) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; blocks != 0; --blocks, p += kShaBlockSize) {
        u32 w[16];
        for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(p + 4 * i);
        sha1Rounds5<0>(a, b, c, d, e, w);
        sha1Rounds5<5>(a, b, c, d, e, w);
        sha1Rounds5<10>(a, b, c, d, e, w);
        sha1Rounds5<15>(a, b, c, d, e, w);
        sha1Rounds5<20>(a, b, c, d, e, w);
        sha1Rounds5<25>(a, b, c, d, e, w);
        sha1Rounds5<30>(a, b, c, d, e, w);
        sha1Rounds5<35>(a, b, c, d, e, w);
        sha1Rounds5<40>(a, b, c, d, e, w);
        sha1Rounds5<45>(a, b, c, d, e, w);
        sha1Rounds5<50>(a, b, c, d, e, w);
        sha1Rounds5<55>(a, b, c, d, e, w);
        sha1Rounds5<60>(a, b, c, d, e, w);
        sha1Rounds5<65>(a, b, c, d, e, w);
        sha1Rounds5<70>(a, b, c, d, e, w);
        sha1Rounds5<75>(a, b, c, d, e, w);
        a = state[0] += a;
        b = state[1] += b;
        c = state[2] += c;
        d = state[3] += d;
        e = state[4] += e;
    }
}

// ---- Common framing --------------------------------------------------------

// The last partial block, the 0x80 byte, zero padding and the 64-bit
// big-endian bit length: one or two blocks. Kept on the stack: the digest
// routines cannot report an allocation failure.
u32 shaPadTail(u8* tail, const u8* rest, size_t restLength, size_t totalLength) {
    memset(tail, 0, 2 * kShaBlockSize);
    memcpy(tail, rest, restLength);
    tail[restLength] = 0x80;
    u32 blocks = restLength + 9 <= kShaBlockSize ? 1 : 2;
    u64 bits = static_cast<u64>(totalLength) * 8;
    u8* lengthField = tail + blocks * kShaBlockSize - 8;
    storeBigEndian(lengthField, static_cast<u32>(bits >> 32));
    storeBigEndian(lengthField + 4, static_cast<u32>(bits));
    return blocks;
}

template <u32 Words, void (*Compress)(u32*, const u8*, size_t)>
void shaDigest(const u32* initial, const void* data, size_t length, u8* out) {
    u32 state[Words];
    for (u32 i = 0; i < Words; ++i) state[i] = initial[i];
    const u8* p = static_cast<const u8*>(data);
    size_t full = length / kShaBlockSize;
    Compress(state, p, full);
    u8 tail[2 * kShaBlockSize];
    u32 tailBlocks = shaPadTail(tail, p + full * kShaBlockSize, length % kShaBlockSize, length);
    Compress(state, tail, tailBlocks);
    for (u32 i = 0; i < Words; ++i) storeBigEndian(out + 4 * i, state[i]);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// count hexadecimal digits at text; false on any other character.
bool parseHex(const char* text, u32 count, u32* value) {
    u32 v = 0;
    for (u32 i = 0; i < count; ++i) {
        int digit = hexValue(text[i]);
        if (digit < 0) return false;
        v = v << 4 | static_cast<u32>(digit);
    }
    *value = v;
    return true;
}

template <typename T>
int compareUnsigned(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

void sha256Block(u32* state, const u8* block) { sha256Blocks(state, block, 1); }

void sha1Block(u32* state, const u8* block) { sha1Blocks(state, block, 1); }

void sha256(const void* data, size_t length, u8* out) {
    shaDigest<kSha256StateWords, sha256Blocks>(kSha256Initial, data, length, out);
}

void sha1OfRange(const void* data, size_t length, u8* out) {
    shaDigest<kSha1StateWords, sha1Blocks>(kSha1Initial, data, length, out);
}

u32 crc32(const void* data, size_t length) {
    const u8* p = static_cast<const u8*>(data);
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCrc32Polynomial & (0u - (crc & 1)));
    }
    return ~crc;
}

bool uuidFormat(char* buffer, u32 length, const Uuid* uuid) {
    if (buffer == nullptr || uuid == nullptr || length < kUuidTextLength) return false;
    const u8* r = uuid->rest;
    snprintf(buffer, length, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(uuid->first),
             static_cast<unsigned>(uuid->second), static_cast<unsigned>(uuid->third), static_cast<unsigned>(r[0]),
             static_cast<unsigned>(r[1]), static_cast<unsigned>(r[2]), static_cast<unsigned>(r[3]),
             static_cast<unsigned>(r[4]), static_cast<unsigned>(r[5]), static_cast<unsigned>(r[6]),
             static_cast<unsigned>(r[7]));
    return true;
}

bool uuidParse(const char* text, Uuid* out) {
    if (text == nullptr || out == nullptr || strnlen(text, kUuidTextLength + 1) != kUuidTextLength) return false;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    u32 first, second, third;
    u32 bytes[8];
    if (!parseHex(text, 8, &first) || !parseHex(text + 9, 4, &second) || !parseHex(text + 14, 4, &third)) return false;
    if (!parseHex(text + 19, 2, &bytes[0]) || !parseHex(text + 21, 2, &bytes[1])) return false;
    for (u32 i = 0; i < 6; ++i) {
        if (!parseHex(text + 24 + 2 * i, 2, &bytes[2 + i])) return false;
    }
    out->first = first;
    out->second = static_cast<u16>(second);
    out->third = static_cast<u16>(third);
    for (u32 i = 0; i < 8; ++i) out->rest[i] = static_cast<u8>(bytes[i]);
    return true;
}

int uuidCompare(const Uuid* a, const Uuid* b) {
    if (int r = compareUnsigned(a->first, b->first)) return r;
    if (int r = compareUnsigned(a->second, b->second)) return r;
    if (int r = compareUnsigned(a->third, b->third)) return r;
    // Bytes 8 and 9 compare as one 16-bit word in the processor's order.
    u16 wordA = static_cast<u16>(a->rest[0] | a->rest[1] << 8);
    u16 wordB = static_cast<u16>(b->rest[0] | b->rest[1] << 8);
    if (int r = compareUnsigned(wordA, wordB)) return r;
    for (u32 i = 2; i < 8; ++i) {
        if (int r = compareUnsigned(a->rest[i], b->rest[i])) return r;
    }
    return 0;
}

void uuidCopy(Uuid* destination, const Uuid* source) { memcpy(destination, source, sizeof(Uuid)); }

void uuidClear(Uuid* uuid) { memset(uuid, 0, sizeof(Uuid)); }

void textBufferClear(TextBuffer255* buffer) { buffer->length = 0; }

void textBufferAppendChar(TextBuffer255* buffer, char c) {
    if (buffer->length < sizeof(buffer->text)) buffer->text[buffer->length++] = c;
}

void textBufferAppendText(TextBuffer255* buffer, const char* text) {
    for (; *text != 0 && buffer->length < sizeof(buffer->text); ++text) buffer->text[buffer->length++] = *text;
}

void textBufferAppendNewline(TextBuffer255* buffer) { textBufferAppendChar(buffer, '\n'); }
