/*
 * Checks the kernel's SHA-1, SHA-256, CRC-32, UUID and bounded text buffer code against fixed
 * vectors, round trips and the host's own tools. The hash helpers turn digests into lower-case
 * hex, so that published vectors and the output of sha256sum and sha1sum compare as plain strings.
 * Output objects are often filled with a pattern first, which shows both what a call wrote and
 * what it left alone.
 */
#include "kernel/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string hex(const u8* bytes, size_t n) {
    std::string s;
    // Two digits and the NUL that snprintf adds; %02x keeps a leading zero, so 0x0A becomes "0a"
    // and the text stays twice as long as the digest.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        s += two;
    }
    return s;
}

std::string sha256Hex(const void* data, size_t n) {
    u8 out[kSha256DigestSize];
    sha256(data, n, out);
    return hex(out, sizeof(out));
}

std::string sha1Hex(const void* data, size_t n) {
    u8 out[kSha1DigestSize];
    sha1OfRange(data, n, out);
    return hex(out, sizeof(out));
}

// 56 characters: with the 0x80 marker and the 8-byte length that makes 65 bytes, one too many for
// a 64-byte block, so the padding runs into a second one.
const char k448Bits[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(DigestTest, NistVectors) {
    // 1000000 / 64 = 15625 whole blocks, which leaves the padding a block of its own.
    std::string million(1000000, 'a');
    struct Case {
        std::string message, sha256, sha1;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256Hex(c.message.data(), c.message.size()), c.sha256) << c.message.size();
        EXPECT_EQ(sha1Hex(c.message.data(), c.message.size()), c.sha1) << c.message.size();
    }
}

// The block functions work on native-order state words: one padded block of
// "abc" from the initial values gives the digest's words.
TEST(DigestTest, BlockFunctionsKeepNativeWords) {
    // The rest of the block is zero. The message length is stored big-endian in the last eight
    // bytes, so 3 * 8 = 24 fits in byte 63 alone.
    u8 block[kShaBlockSize] = {'a', 'b', 'c', 0x80};
    block[63] = 24;  // bit length
    // The state is updated in place and has to hold the standard initial values before the first
    // block.
    u32 s256[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
    sha256Block(s256, block);
    const u32 want256[8] = {0xBA7816BF, 0x8F01CFEA, 0x414140DE, 0x5DAE2223,
                            0xB00361A3, 0x96177A9C, 0xB410FF61, 0xF20015AD};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s256[i], want256[i]) << i;

    // SHA-1 pads the same way, so the block is used again; this relies on sha256Block not changing
    // it.
    u32 s1[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    sha1Block(s1, block);
    const u32 want1[5] = {0xA9993E36, 0x4706816A, 0xBA3E2571, 0x7850C26C, 0x9CD0D89D};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s1[i], want1[i]) << i;
}

// Deterministic pseudo-random bytes (xorshift32).
std::vector<u8> randomBytes(size_t n, u32 seed) {
    std::vector<u8> v(n);
    // The seed must not be 0, because xorshift never leaves the zero state and the data would be
    // all zeros.
    u32 x = seed;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<u8>(x >> 24);
    }
    return v;
}

// "digest  name" lines of one run of a system tool over several files.
std::map<std::string, std::string> runTool(const std::string& tool, const std::vector<std::string>& files) {
    std::string command = tool;
    // The quotes keep the shell from splitting or expanding a name, so a name must not contain a
    // single quote itself.
    for (const std::string& f : files) command += " '" + f + "'";
    std::map<std::string, std::string> result;
    FILE* pipe = popen(command.c_str(), "r");
    // An empty map makes the caller's size check fail, as it does when the tool is missing and
    // prints no lines.
    if (pipe == nullptr) return result;
    char line[4096];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::string s(line);
        // A hex digest holds no blanks, so the first double blank is the separator; lines without
        // one are skipped.
        size_t gap = s.find("  ");
        if (gap == std::string::npos) continue;
        std::string name = s.substr(gap + 2);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        result[name] = s.substr(0, gap);
    }
    pclose(pipe);
    return result;
}

// Every length from 0 to 129 (all padding cases, one and two tail blocks)
// and a few megabytes of random data against the system's tools.
TEST(DigestTest, MatchesSystemToolsOnRandomData) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qv_digest_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::pair<std::string, std::vector<u8>>> inputs;
    // The range crosses the padding limit twice: 55 + 1 + 8 = 64 still fits one block and 56 does
    // not, and the same happens between 119 and 120. The seed differs per length and is never 0.
    for (size_t n = 0; n < 130; ++n)
        inputs.push_back({std::string(dir) + "/len" + std::to_string(n), randomBytes(n, 7 + static_cast<u32>(n))});
    inputs.push_back({std::string(dir) + "/big", randomBytes(3 * 1024 * 1024 + 37, 12345)});
    std::vector<std::string> names;
    for (const auto& in : inputs) {
        FILE* f = fopen(in.first.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(in.second.data(), 1, in.second.size(), f), in.second.size());
        // Closing flushes the buffered data, which has to be on file before the tools read it.
        fclose(f);
        names.push_back(in.first);
    }
    auto sums256 = runTool("sha256sum", names);
    auto sums1 = runTool("sha1sum", names);
    // Checked before the lookups below, where operator[] would quietly insert an empty digest for
    // a missing name.
    ASSERT_EQ(sums256.size(), inputs.size()) << "sha256sum did not run";
    ASSERT_EQ(sums1.size(), inputs.size()) << "sha1sum did not run";
    for (const auto& in : inputs) {
        EXPECT_EQ(sha256Hex(in.second.data(), in.second.size()), sums256[in.first]) << in.first;
        EXPECT_EQ(sha1Hex(in.second.data(), in.second.size()), sums1[in.first]) << in.first;
        // The files have to go first, since rmdir removes only an empty directory.
        unlink(in.first.c_str());
    }
    rmdir(dir);
}

TEST(DigestTest, Crc32) {
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    // With no input the initial and the final inversion cancel out, which gives 0.
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32("a", 1), 0xE8B7BE43u);
    // A buffer followed by its own CRC, low byte first, leaves the residue.
    for (size_t n : {0u, 1u, 17u, 1000u}) {
        // Length 0 counts too: its CRC is 0, and the four zero bytes appended still lead to the
        // residue.
        std::vector<u8> data = randomBytes(n, 99);
        u32 crc = crc32(data.data(), data.size());
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<u8>(crc >> (8 * i)));
        EXPECT_EQ(crc32(data.data(), data.size()), kCrc32Residue) << n;
    }
}

TEST(DigestTest, UuidParseAndFormatRoundTrip) {
    Uuid u;
    // The pattern makes sure that the zeros compared below were written by the parser.
    memset(&u, 0xAA, sizeof(u));
    ASSERT_TRUE(uuidParse("00000000-0000-0000-0000-000000000000", &u));
    const u8 zero[16] = {};
    EXPECT_EQ(memcmp(&u, zero, 16), 0);

    // The EFI system partition type in GPT byte order.
    ASSERT_TRUE(uuidParse("c12a7328-f81f-11d2-ba4b-00a0c93ec93b", &u));
    // The first three groups are stored low byte first, c12a7328 as 28 73 2A C1; the last two keep
    // the order of the text, ba4b as BA 4B.
    const u8 gpt[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    EXPECT_EQ(memcmp(&u, gpt, 16), 0);
    char text[40];
    memset(text, 'x', sizeof(text));
    ASSERT_TRUE(uuidFormat(text, sizeof(text), &u));
    EXPECT_STREQ(text, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

    Uuid back;
    ASSERT_TRUE(uuidParse(text, &back));
    EXPECT_EQ(uuidCompare(&u, &back), 0);

    // The length bounds the output; below 36 nothing is written.
    memset(text, 'x', sizeof(text));
    EXPECT_FALSE(uuidFormat(text, 35, &u));
    EXPECT_EQ(text[0], 'x');
    // 36 bytes hold 35 characters and the NUL, so the last digit is dropped; the complete text
    // needs 37.
    EXPECT_TRUE(uuidFormat(text, 36, &u));
    EXPECT_EQ(strlen(text), 35u);
    EXPECT_EQ(text[36], 'x');
}

TEST(DigestTest, UuidParseRejects) {
    // The rows with a moved hyphen are still 36 characters long, so a check of the length alone
    // would let them through.
    const char* bad[] = {
        "00000000 0000-0000-0000-000000000000",   // blank for a hyphen
        "00000000-0000-0000-0000-00000000000",    // 35 characters
        "00000000-0000-0000-0000-0000000000000",  // 37 characters
        "0000000g-0000-0000-0000-000000000000",   // not hexadecimal
        "00000000-0000-0000-0000-00000000000 ",   // trailing blank
        "000000000-000-0000-0000-000000000000",   // hyphen moved
        "00000000-0000-0000-00-00000000000000",   // hyphen moved in the fourth group
        "",
    };
    Uuid u;
    memset(&u, 0x5A, sizeof(u));
    for (const char* text : bad) {
        EXPECT_FALSE(uuidParse(text, &u)) << text;
        // The pattern is still there: a refused text leaves this field unchanged.
        EXPECT_EQ(u.first, 0x5A5A5A5Au) << text;
    }
    EXPECT_FALSE(uuidParse(nullptr, &u));
}

TEST(DigestTest, UuidCompareOrder) {
    auto make = [](const char* text) {
        Uuid u;
        // An ASSERT would not compile here, because it returns without a value and the lambda
        // returns a Uuid.
        EXPECT_TRUE(uuidParse(text, &u)) << text;
        return u;
    };
    struct Case {
        const char *a, *b;
        // Exactly -1, 0 or 1, not just a sign; the loop also swaps the operands and expects the
        // negated value.
        int result;
    } cases[] = {
        {"00000001-0000-0000-0000-000000000000", "80000000-0000-0000-0000-000000000000", -1},  // unsigned
        {"00000000-0002-0000-0000-000000000000", "00000000-0001-FFFF-0000-000000000000", 1},
        {"00000000-0000-8000-0000-000000000000", "00000000-0000-7FFF-FFFF-FFFFFFFFFFFF", 1},
        // Bytes 8 and 9 compare as a little-endian word: 0x0001 < 0x0100.
        {"00000000-0000-0000-0100-000000000000", "00000000-0000-0000-0001-000000000000", -1},
        {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000000", 1},
        {"00000000-0000-0000-0000-FF0000000000", "00000000-0000-0000-0000-01FFFFFFFFFF", 1},
        {"12345678-9ABC-DEF0-1234-56789ABCDEF0", "12345678-9abc-def0-1234-56789abcdef0", 0},
    };
    for (const Case& c : cases) {
        Uuid a = make(c.a), b = make(c.b);
        EXPECT_EQ(uuidCompare(&a, &b), c.result) << c.a << " " << c.b;
        EXPECT_EQ(uuidCompare(&b, &a), -c.result) << c.a << " " << c.b;
    }
    // Row 6 is picked by position and must stay non-zero, or the cleared copy would not sort below
    // it.
    Uuid a = make(cases[6].a), copy;
    uuidCopy(&copy, &a);
    EXPECT_EQ(uuidCompare(&copy, &a), 0);
    uuidClear(&copy);
    EXPECT_EQ(uuidCompare(&copy, &a), -1);
    const u8 zero[16] = {};
    EXPECT_EQ(memcmp(&copy, zero, 16), 0);
}

TEST(DigestTest, TextBufferStopsAt255) {
    TextBuffer255 t;
    // Leaves a wrong length behind, so the appends work only if textBufferClear resets it.
    memset(&t, 0x77, sizeof(t));
    textBufferClear(&t);
    textBufferAppendText(&t, "ab");
    textBufferAppendChar(&t, 'c');
    textBufferAppendNewline(&t);
    EXPECT_EQ(std::string(t.text, t.length), "abc\n");
    std::string many(300, 'x');
    // Four characters are in use, so 251 of the 300 fit and the rest is dropped without an error.
    textBufferAppendText(&t, many.c_str());
    EXPECT_EQ(t.length, 255);
    textBufferAppendChar(&t, 'y');
    textBufferAppendNewline(&t);
    EXPECT_EQ(t.length, 255);
    EXPECT_EQ(t.text[254], 'x');
}

}  // namespace
