// Image unpacking: gzip headers and members, zip archives of one entry, the
// tar walk, and the unpacked copy of a boot image in the working memory map.
// Damaged input of every kind must be refused without a write outside the
// destination.
#include "formats/unpack.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/tar.h"
#include "formats/zip.h"
#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/formats/pack_fixtures.h"  // last: zlib's macros

namespace {

using packfix::GzipFields;
using packfix::ZipEntry;

// The pointer aims into the string's own storage, so it is valid only while that string lives and
// is not resized.
const u8* bytesOf(const std::string& s) { return reinterpret_cast<const u8*>(s.data()); }
u32 sizeOf(const std::string& s) { return static_cast<u32>(s.size()); }

// A destination with guard bytes behind it.
struct Guarded {
    // Room for the declared size plus 64 bytes, all preset to 0xA5, so that the unpackers may be
    // told the true size while a write just past it still lands in owned memory and shows up.
    explicit Guarded(u32 size) : room(size), buffer(size + kGuard, '\xA5') {}
    u8* data() { return reinterpret_cast<u8*>(&buffer[0]); }
    std::string contents(u32 n) const { return buffer.substr(0, n); }
    // Compares everything from room to the end of the buffer, which is exactly the 64 guard bytes.
    // It looks only behind the destination, so contents() has to be compared separately.
    bool guardIntact() const { return buffer.substr(room) == std::string(kGuard, '\xA5'); }
    static constexpr u32 kGuard = 64;
    u32 room;
    std::string buffer;
};

// Overwrites four bytes in place, lowest byte first, as gzip and zip store their numbers:
// 0x06054B51 becomes 51 4B 05 06. The string must already reach at + 4.
void put32At(std::string* s, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
// Little-endian like put32At, but only the low 16 bits of the value are kept.
void put16At(std::string* s, size_t at, u32 v) {
    (*s)[at] = static_cast<char>(v);
    (*s)[at + 1] = static_cast<char>(v >> 8);
}

// ---- gzip ------------------------------------------------------------------

TEST(GzipTest, OptionalHeaderFieldsAreWalkedInOrder) {
    const std::string data = packfix::imageLike(50000);
    // The extra field holds a zero byte and text, so a reader that did not
    // skip XLEN bytes would take it for the name.
    const std::string extra("AP\x04\0name", 8);
    // The header length is the fixed 10 bytes plus each optional field: two length bytes before
    // the extra data, one closing zero for each text, two bytes for the header CRC. "vmlinuz" thus
    // costs 8 and "built today" 12.
    struct Case {
        const char* what;
        GzipFields fields;
        u32 headerLength;
    } cases[] = {
        {"none", {}, 10},
        {"extra", {true, extra, false, "", false, "", false}, 10 + 2 + 8},
        {"name and comment", {false, "", true, "vmlinuz", true, "built today", false}, 10 + 8 + 12},
        {"all four", {true, extra, true, "vmlinuz", true, "c", true}, 10 + 2 + 8 + 8 + 2 + 2},
        {"header CRC only", {false, "", false, "", false, "", true}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string m = packfix::gzipMember(data, c.fields);
        GzipMember g;
        ASSERT_EQ(gzipOpen(&g, bytesOf(m), sizeOf(m)), 0);
        // The opened member points into the packed bytes rather than at a copy, so m has to
        // outlive g.
        EXPECT_EQ(g.deflateData, bytesOf(m) + c.headerLength);
        // The deflate size is everything behind the header, which means the 8-byte trailer is
        // counted in it.
        EXPECT_EQ(g.deflateSize, sizeOf(m) - c.headerLength);
        EXPECT_EQ(g.inputStep, 1024u);
        EXPECT_EQ(g.extraData != nullptr, c.fields.extra);
        if (c.fields.extra) EXPECT_EQ(std::string(reinterpret_cast<const char*>(g.extraData), g.extraLength), extra);
        // An absent field is reported as a null pointer, which is mapped to an empty string here
        // because constructing a std::string from null is undefined.
        EXPECT_EQ(g.fileName != nullptr ? std::string(g.fileName) : "", c.fields.fileName);
        EXPECT_EQ(g.comment != nullptr ? std::string(g.comment) : "", c.fields.commentText);
        // The stored header CRC is the low half of a CRC-32 over the header bytes in front of it,
        // hence the two bytes taken off the length.
        if (c.fields.headerCrc) EXPECT_EQ(g.headerCrc, packfix::crcOf(m.substr(0, c.headerLength - 2)) & 0xFFFF);

        // The size pass and the unpacking run one after the other on the same opened member, so
        // the first must leave g usable for the second.
        EXPECT_EQ(gzipUnpackedSize(&g), static_cast<s64>(data.size()));
        Guarded out(sizeOf(data));
        EXPECT_EQ(gzipUnpack(&g, out.data(), out.room), static_cast<s64>(data.size()));
        EXPECT_EQ(out.contents(sizeOf(data)), data);
        EXPECT_TRUE(out.guardIntact());
    }
}

// Each header is refused by gzipOpen with its own code. The short cases stop inside one particular
// field, so every length and terminator check is met at the end of the input.
TEST(GzipTest, HeadersThatAreNotGzipOrRunPastTheMember) {
    const std::string good = packfix::gzipMember("payload");
    auto with = [&](size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    // The extra field really holds 4 bytes. Its length sits at offset 10, right behind the fixed
    // header, and is raised to 65535 so that it points far past the member.
    std::string longExtra = packfix::gzipMember("x", {true, "abcd", false, "", false, "", false});
    put16At(&longExtra, 10, 0xFFFF);
    struct Case {
        const char* what;
        std::string member;
        s32 result;
    } cases[] = {
        {"magic", with(1, '\x8C'), kGzipBadMagic},
        {"one byte", good.substr(0, 1), kGzipBadMagic},
        {"method", with(2, 7), kGzipBadMethod},
        {"fixed header cut", good.substr(0, 9), kGzipHeaderTruncated},
        {"XLEN past the end", longExtra, kGzipHeaderTruncated},
        {"name without its zero", packfix::gzipMember("", {false, "", true, "n", false, "", false}).substr(0, 11),
         kGzipHeaderTruncated},
        {"comment without its zero", std::string("\x1F\x8B\x08\x10", 4) + std::string(6, '\0') + "comment",
         kGzipHeaderTruncated},
        {"header CRC cut", std::string("\x1F\x8B\x08\x02", 4) + std::string(6, '\0') + "\x01", kGzipHeaderTruncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The struct is deliberately left without initial values: the null deflate pointer
        // expected below must come from the failing gzipOpen, and it is what makes the later size
        // query report a parameter error.
        GzipMember g;
        EXPECT_EQ(gzipOpen(&g, bytesOf(c.member), sizeOf(c.member)), c.result);
        EXPECT_EQ(g.deflateData, nullptr);
        EXPECT_EQ(gzipUnpackedSize(&g), kGzipParamError);
        // A header that gzipOpen refuses makes the image plain rather than a broken gzip image,
        // whichever field was at fault.
        EXPECT_EQ(imagePackType(bytesOf(c.member), sizeOf(c.member)), kImagePlain);
    }
    // Null input with a nonzero length and a null result struct both count as bad magic instead of
    // being dereferenced.
    GzipMember g;
    EXPECT_EQ(gzipOpen(&g, nullptr, 100), kGzipBadMagic);
    EXPECT_EQ(gzipOpen(nullptr, bytesOf(good), sizeOf(good)), kGzipBadMagic);
}

// Damaged members fail in the size pass and in the unpacking alike, and
// nothing lands behind the destination.
TEST(GzipTest, DamagedMembersAreRefused) {
    const std::string data = packfix::imageLike(20000, 7);
    const std::string good = packfix::gzipMember(data);
    // A gzip member ends in 8 bytes: the CRC-32 of the unpacked data, then its length. The length
    // field is therefore at trailer + 4.
    const size_t trailer = good.size() - 8;
    auto flipped = [&](size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x10);
        return s;
    };
    std::string wrongSize = good;
    // States 20001 bytes where the stream yields 20000, with the CRC left correct, so only the
    // length comparison can catch it.
    put32At(&wrongSize, trailer + 4, sizeOf(data) + 1);
    // Input that ends too early is reported as truncated, input that contradicts itself as a data
    // error. The byte 0x07 in the last case sets the final-block bit and block type 3, which
    // deflate reserves.
    struct Case {
        const char* what;
        std::string member;
        s64 result;
    } cases[] = {
        {"trailer CRC", flipped(trailer), kGzipDataError},
        {"trailer length", wrongSize, kGzipDataError},
        {"trailer cut", good.substr(0, good.size() - 3), kGzipTruncated},
        {"no trailer", good.substr(0, trailer), kGzipTruncated},
        {"stream cut", good.substr(0, good.size() / 2), kGzipTruncated},
        {"header only", good.substr(0, 10), kGzipTruncated},
        {"reserved block type", good.substr(0, 10) + "\x07" + good.substr(11), kGzipDataError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GzipMember g;
        ASSERT_EQ(gzipOpen(&g, bytesOf(c.member), sizeOf(c.member)), 0);
        EXPECT_EQ(gzipUnpackedSize(&g), c.result);
        // 4096 bytes more than the data needs, so a refusal here comes from the damage and cannot
        // be a full destination.
        Guarded out(sizeOf(data) + 4096);
        EXPECT_EQ(gzipUnpack(&g, out.data(), out.room), c.result);
        EXPECT_TRUE(out.guardIntact());
        // The image-level call folds every gzip error code into a size of zero.
        EXPECT_EQ(imageUnpackedSize(bytesOf(c.member), sizeOf(c.member), kImageGzip), 0u);
    }
    // A flipped bit anywhere in the deflate data is caught, by the
    // decompressor or by the trailer.
    for (size_t at = 10; at < trailer; at += 97) {
        SCOPED_TRACE(at);
        std::string m = flipped(at);
        Guarded out(sizeOf(data));
        EXPECT_EQ(imageUnpack(bytesOf(m), sizeOf(m), out.data(), out.room, kImageGzip), 0u);
        EXPECT_TRUE(out.guardIntact());
    }
}

// A size whose deflate stream ends one byte into an input step: the last
// byte of output is made a round before the end of the stream and the
// trailer are handed over.
u32 sizeEndingAfterAStep(int level) {
    // Tries sizes from 3000 upwards until the compressed length leaves remainder 1 on division by
    // the input step, such as 2049 with a step of 1024. There is no upper limit, so the search
    // relies on some size fitting.
    for (u32 size = 3000;; ++size) {
        // Size doubles as the seed, and the caller builds its data from the same size, seed and
        // level. A different choice on either side would lose the one-byte tail.
        if (packfix::deflateRaw(packfix::imageLike(size, size), level).size() % kGzipInputStep == 1) return size;
    }
}

// A destination of exactly the unpacked size is enough even when the end of
// the stream and the trailer arrive rounds after the last byte of output;
// one byte less is a full destination.
TEST(GzipTest, DestinationOfExactSizeAndOneLess) {
    // Level 0 stores the data uncompressed, 1 compresses fastest and 9 hardest, so the streams
    // split differently across the input steps.
    for (int level : {0, 1, 9}) {
        for (u32 size : {1u, 4096u, 65536u, 300000u, sizeEndingAfterAStep(level)}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " size " << size);
            const std::string data = packfix::imageLike(size, size);
            const std::string m = packfix::gzipMember(data, {}, level);
            GzipMember g;
            ASSERT_EQ(gzipOpen(&g, bytesOf(m), sizeOf(m)), 0);
            Guarded exact(size);
            EXPECT_EQ(gzipUnpack(&g, exact.data(), size), static_cast<s64>(size));
            EXPECT_EQ(exact.contents(size), data);
            EXPECT_TRUE(exact.guardIntact());
            // For size 1 this is a destination with no room at all, which must also be reported as
            // full and leave the guard bytes alone.
            Guarded less(size - 1);
            EXPECT_EQ(gzipUnpack(&g, less.data(), size - 1), kGzipDestinationFull);
            EXPECT_TRUE(less.guardIntact());
        }
    }
}

// The size pass runs through its 8 KB window many times over; 4 MB of zeros
// come from a few KB of input.
TEST(GzipTest, SizePassOfHighlyCompressedData) {
    // 4 MB is 512 fills of an 8 KB window, so a size pass that went wrong on reusing its window
    // would miscount here.
    const std::string data(4 << 20, '\0');
    const std::string m = packfix::gzipMember(data, {}, 9);
    ASSERT_LT(m.size(), 8192u);
    EXPECT_EQ(imagePackType(bytesOf(m), sizeOf(m)), kImageGzip);
    EXPECT_EQ(imageUnpackedSize(bytesOf(m), sizeOf(m), kImageGzip), data.size());
    // Preset to ones because the expected output is all zeros; a buffer of zeros would compare
    // equal even if nothing were written.
    std::vector<u8> out(data.size(), 1);
    EXPECT_EQ(imageUnpack(bytesOf(m), sizeOf(m), out.data(), sizeOf(data), kImageGzip), data.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), data);
}

// The gzip tool's own output, name field included.
TEST(GzipTest, MemberWrittenByTheGzipTool) {
    // The test is skipped, not failed, on hosts without the tool, so a skip says nothing about the
    // reader.
    if (std::system("gzip --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "gzip not available";
    // File names are appended directly to this string, and the shell changes into the same
    // directory, so it has to end in a separator.
    const std::string dir = packfix::scratchDir();
    const std::string data = packfix::imageLike(123457, 3);
    { std::ofstream(dir + "unpack_kernel.img", std::ios::binary) << data; }
    // The braces above destroy the output stream first, which flushes it; otherwise gzip could
    // read an incomplete file. The -f option replaces output left by an earlier run.
    ASSERT_EQ(std::system(("cd '" + dir + "' && gzip -9 -f -k unpack_kernel.img").c_str()), 0);
    std::ifstream in(dir + "unpack_kernel.img.gz", std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string m((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    GzipMember g;
    ASSERT_EQ(gzipOpen(&g, bytesOf(m), sizeOf(m)), 0);
    EXPECT_STREQ(g.fileName, "unpack_kernel.img");
    std::vector<u8> out(data.size());
    EXPECT_EQ(gzipUnpack(&g, out.data(), sizeOf(data)), static_cast<s64>(data.size()));
    EXPECT_EQ(std::string(out.begin(), out.end()), data);
}

// ---- zip -------------------------------------------------------------------

TEST(ZipTest, SingleEntryArchives) {
    const std::string data = packfix::imageLike(70000, 11);
    // The 300-byte archive comment moves the end record away from its usual place 22 bytes before
    // the end, so it has to be searched for backwards.
    struct Case {
        const char* what;
        std::string archive;
    } cases[] = {
        {"deflated", packfix::zipArchive({{"kernel.img", data}})},
        {"stored", packfix::zipArchive({{"kernel.img", data, true}})},
        {"with an archive comment", packfix::zipArchive({{"k", data}}, std::string(300, 'c'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u8* a = bytesOf(c.archive);
        const u32 n = sizeOf(c.archive);
        // Starts at a value that is not success, so the zero checked below must have been written
        // by the call.
        u32 error = 99;
        EXPECT_TRUE(zipIsSingleEntry(a, n, &error));
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(imagePackType(a, n), kImageZip);
        EXPECT_EQ(zipEntrySize(a, n, 0, &error), static_cast<s64>(data.size()));
        EXPECT_EQ(imageUnpackedSize(a, n, kImageZip), data.size());
        Guarded out(sizeOf(data));
        EXPECT_EQ(zipExtractEntry(a, n, out.data(), out.room, 0, &error), static_cast<s64>(data.size()));
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(out.contents(sizeOf(data)), data);
        EXPECT_TRUE(out.guardIntact());

        // One byte short of the entry: refused before anything is written.
        Guarded small(sizeOf(data) - 1);
        // Failures that concern one entry return -1, whereas arguments that are missing altogether
        // return 0, as the invalid parameter test shows.
        EXPECT_EQ(zipExtractEntry(a, n, small.data(), small.room, 0, &error), -1);
        EXPECT_EQ(error, kZipBufTooSmall);
        EXPECT_EQ(imageUnpack(a, n, small.data(), small.room, kImageZip), 0u);
        EXPECT_TRUE(small.guardIntact());
        // An index past the directory.
        EXPECT_EQ(zipEntrySize(a, n, 1, &error), -1);
        EXPECT_EQ(error, kZipInvalidParameter);
    }
}

// An archive counts as an image only with exactly one entry. None and several are refused with the
// same code, although the archives themselves are well formed.
TEST(ZipTest, ArchivesOfOtherThanOneEntryAreNotImages) {
    const std::string two = packfix::zipArchive({{"a", "first entry"}, {"b", "second, longer entry"}});
    const std::string none = packfix::zipArchive({});
    u32 error = 0;
    EXPECT_FALSE(zipIsSingleEntry(bytesOf(two), sizeOf(two), &error));
    EXPECT_EQ(error, kZipTooManyFiles);
    EXPECT_EQ(imagePackType(bytesOf(two), sizeOf(two)), kImagePlain);
    EXPECT_FALSE(zipIsSingleEntry(bytesOf(none), sizeOf(none), &error));
    EXPECT_EQ(error, kZipTooManyFiles);
    // The entries themselves are still readable by index.
    EXPECT_EQ(zipEntrySize(bytesOf(two), sizeOf(two), 1, &error), 20);
    // Filled with zeros because extraction yields 11 bytes of text without a terminator; the
    // twelfth byte has to be zero for the string comparison.
    char out[32] = {};
    EXPECT_EQ(zipExtractEntry(bytesOf(two), sizeOf(two), reinterpret_cast<u8*>(out), sizeof(out), 0, &error), 11);
    EXPECT_STREQ(out, "first entry");
}

// A missing argument returns 0 and not -1, so the return value alone does not tell it from an
// empty entry; the error code does.
TEST(ZipTest, MissingArgumentsAreInvalidParameters) {
    const std::string a = packfix::zipArchive({{"k", "data"}});
    u8 out[16];
    u32 error = 0;
    EXPECT_EQ(zipEntrySize(nullptr, 100, 0, &error), 0);
    EXPECT_EQ(error, kZipInvalidParameter);
    EXPECT_EQ(zipEntrySize(bytesOf(a), 0, 0, &error), 0);
    EXPECT_EQ(error, kZipInvalidParameter);
    EXPECT_EQ(zipExtractEntry(bytesOf(a), sizeOf(a), nullptr, 16, 0, &error), 0);
    EXPECT_EQ(error, kZipInvalidParameter);
    EXPECT_EQ(zipExtractEntry(bytesOf(a), sizeOf(a), out, 0, 0, &error), 0);
    EXPECT_EQ(error, kZipInvalidParameter);
    // The error pointer is optional: with null the size is still returned.
    EXPECT_EQ(zipEntrySize(bytesOf(a), sizeOf(a), 0, nullptr), 4);
}

// Each damage is refused with its own code, and the archive is not an image.
TEST(ZipTest, DamagedArchivesAreRefused) {
    const std::string data = packfix::imageLike(30000, 5);
    const std::string good = packfix::zipArchive({{"kernel.img", data}});
    // Without an archive comment the end record is exactly the last 22 bytes, and the other
    // offsets are worked out backwards from it.
    const size_t end = good.size() - 22;
    // A directory entry is 46 fixed bytes plus the name, and "kernel.img" has 10, so the only
    // entry starts 56 bytes before the end record.
    const size_t central = end - 46 - 10;
    const size_t packedLength = central - (30 + 10);  // local header, name "kernel.img"
    auto at32 = [&](size_t where, u32 v) {
        std::string s = good;
        put32At(&s, where, v);
        return s;
    };
    auto at16 = [&](size_t where, u32 v) {
        std::string s = good;
        put16At(&s, where, v);
        return s;
    };
    std::string corruptData = good;
    // Behind the 30-byte local header and the 10-byte name, 100 bytes into the deflate data.
    corruptData[30 + 10 + 100] ^= 0x55;
    // Two directory entries for one local header claim its data twice.
    std::string twice = good.substr(0, end) + good.substr(central, 56) + good.substr(end);
    // The end record is again the last 22 bytes. Both of its entry counts become 2 and its
    // directory size 112, twice 56, so the directory is consistent and only the shared data is
    // wrong.
    put16At(&twice, twice.size() - 22 + 8, 2);
    put16At(&twice, twice.size() - 22 + 10, 2);
    put32At(&twice, twice.size() - 22 + 12, 112);
    // A size result of 0 means the archive was refused as a whole, -1 that it opened but the entry
    // was refused. Offsets from central address the directory entry: flags at 8, method at 10, CRC
    // at 16, packed size at 20, unpacked size at 24 and local header position at 42.
    struct Case {
        const char* what;
        std::string archive;
        s64 sizeResult;
        u32 error;
    } cases[] = {
        {"too short", good.substr(0, 21), 0, kZipNotAnArchive},
        {"end record cut", good.substr(0, good.size() - 1), 0, kZipFailedFindingCentralDir},
        {"end record signature", at32(end, 0x06054B51), 0, kZipFailedFindingCentralDir},
        {"multi-disk", at16(end + 4, 1), 0, kZipUnsupportedMultidisk},
        {"zip64 marker", at32(end + 16, 0xFFFFFFFF), 0, kZipUnsupportedFeature},
        {"directory past the end record", at32(end + 16, static_cast<u32>(central + 1)), 0,
         kZipInvalidHeaderOrCorrupted},
        {"more entries than the directory holds",
         [&] {
             // Both counts are raised together so that they agree with each other; the 56-byte
             // directory is then too small for two entries of at least 46 bytes each.
             std::string s = at16(end + 8, 2);
             put16At(&s, end + 10, 2);
             return s;
         }(),
         0, kZipUnsupportedCdirSize},
        {"directory signature", at32(central, 0x02014B51), 0, kZipInvalidHeaderOrCorrupted},
        {"compressed size past the archive", at32(central + 20, 0x7FFFFFFF), 0, kZipInvalidHeaderOrCorrupted},
        {"compressed size into the directory", at32(central + 20, static_cast<u32>(packedLength + 1)), -1,
         kZipInvalidHeaderOrCorrupted},
        {"local header past the data", at32(central + 42, static_cast<u32>(central - 10)), 0,
         kZipInvalidHeaderOrCorrupted},
        {"entries claiming the same data", twice, 0, kZipInvalidHeaderOrCorrupted},
        {"local header signature", at32(0, 0x04034B51), -1, kZipInvalidHeaderOrCorrupted},
        {"local name length", at16(26, 0xFFFF), -1, kZipInvalidHeaderOrCorrupted},
        {"CRC", at32(central + 16, packfix::crcOf(data) ^ 1), -1, kZipCrcCheckFailed},
        {"size smaller", at32(central + 24, sizeOf(data) - 1), -1, kZipUnexpectedDecompressedSize},
        {"size larger", at32(central + 24, sizeOf(data) + 1), -1, kZipUnexpectedDecompressedSize},
        {"method", at16(central + 10, 12), -1, kZipUnsupportedMethod},
        {"encrypted", at16(central + 8, 1), -1, kZipUnsupportedEncryption},
        {"deflate data", corruptData, -1, 0},  // a decompression or CRC error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u8* a = bytesOf(c.archive);
        const u32 n = sizeOf(c.archive);
        u32 error = 0;
        // The size query also reports wrong CRCs and broken deflate data, so it unpacks and checks
        // the entry instead of just reading the stated size.
        EXPECT_EQ(zipEntrySize(a, n, 0, &error), c.sizeResult);
        // Zero marks the one case with two acceptable outcomes: a changed byte may break the
        // deflate stream, or still decode and then miss the CRC.
        if (c.error != 0) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_TRUE(error == kZipDecompressionFailed || error == kZipCrcCheckFailed) << error;
        }
        EXPECT_FALSE(zipIsSingleEntry(a, n, &error));
        EXPECT_EQ(imagePackType(a, n), kImagePlain);
        // The spare 100 bytes cover the case stating one byte more than the data, which would
        // otherwise fail for lack of room and hide the size mismatch.
        Guarded out(sizeOf(data) + 100);
        EXPECT_EQ(zipExtractEntry(a, n, out.data(), out.room, 0, &error), c.sizeResult);
        EXPECT_TRUE(out.guardIntact());
    }
}

// Archives written by Python's zipfile, stored and deflated.
TEST(ZipTest, ArchiveWrittenByPythonZipfile) {
    if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
    const std::string dir = packfix::scratchDir();
    const std::string data = packfix::imageLike(99999, 9);
    { std::ofstream(dir + "unpack_zip_input.img", std::ios::binary) << data; }
    // Both rounds write the same unpack.zip; mode 'w' replaces the earlier archive, so the second
    // round does not see two entries.
    for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED"}) {
        SCOPED_TRACE(method);
        std::string command = "cd '" + dir +
                              "' && python3 -c \"import zipfile; z = zipfile.ZipFile('unpack.zip', 'w', "
                              "zipfile." +
                              method + "); z.write('unpack_zip_input.img', 'boot/kernel'); z.close()\"";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(dir + "unpack.zip", std::ios::binary);
        std::string a((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An assertion, because unpacking under the wrong type would only add misleading failures.
        ASSERT_EQ(imagePackType(bytesOf(a), sizeOf(a)), kImageZip);
        std::vector<u8> out(data.size());
        EXPECT_EQ(imageUnpack(bytesOf(a), sizeOf(a), out.data(), sizeOf(data), kImageZip), data.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), data);
    }
}

// ---- Image operations without a copy ---------------------------------------

TEST(ImageTest, PackTypesAndPlainImages) {
    const std::string plain = packfix::imageLike(5000);
    const std::string gz = packfix::gzipMember(plain);
    EXPECT_EQ(imagePackType(nullptr, 100), kImagePlain);
    EXPECT_EQ(imagePackType(bytesOf(gz), 0), kImagePlain);
    EXPECT_EQ(imagePackType(bytesOf(plain), sizeOf(plain)), kImagePlain);
    EXPECT_EQ(imagePackType(bytesOf(gz), sizeOf(gz)), kImageGzip);
    // Only the header decides: a damaged member is still gzip.
    EXPECT_EQ(imagePackType(bytesOf(gz), 20), kImageGzip);

    // For a plain image, and for a pack type that is not known, the packed size is returned as the
    // unpacked size.
    EXPECT_EQ(imageUnpackedSize(bytesOf(plain), 1234, kImagePlain), 1234u);
    EXPECT_EQ(imageUnpackedSize(bytesOf(plain), 1234, 7), 1234u);
    EXPECT_EQ(imageUnpackedSize(nullptr, 10, kImageGzip), 0u);
    std::vector<u8> out(plain.size());
    // Unpacking a plain image yields 0, the same as a failure, so callers have to tell plain
    // images apart by type beforehand.
    EXPECT_EQ(imageUnpack(bytesOf(plain), sizeOf(plain), out.data(), sizeOf(plain), kImagePlain), 0u);
    EXPECT_EQ(imageUnpack(bytesOf(gz), sizeOf(gz), out.data(), sizeOf(plain), 3), 0u);
    EXPECT_EQ(imageUnpack(bytesOf(gz), sizeOf(gz), out.data(), sizeOf(plain) - 1, kImageGzip), 0u);
}

// ---- tar -------------------------------------------------------------------

struct Visit {
    // Distance of the member's header from the start of the archive, which makes walks over a
    // pointer and over a physical address comparable.
    u64 offset;
    // The size stated in the header, without the padding up to the next 512-byte block.
    u64 size;
};

// Runs the pointer form of tarWalk and records its visits. The size is passed separately from the
// string, so the walk can be limited on its own.
std::vector<Visit> walkBytes(const std::string& archive, u64 size) {
    std::vector<Visit> visits;
    auto base = bytesOf(archive);
    // The callback captures nothing, so the base address and the result list both travel through
    // its single void pointer.
    struct Context {
        const u8* base;
        std::vector<Visit>* visits;
    } context{base, &visits};
    tarWalk(
        base, size,
        [](const u8* header, u64 memberSize, void* c) {
            auto* ctx = static_cast<Context*>(c);
            ctx->visits->push_back({static_cast<u64>(header - ctx->base), memberSize});
        },
        &context);
    return visits;
}

// The same walk over simulated physical memory, where the callback receives a physical header
// address and the member size in two halves.
std::vector<Visit> walkPhys(const std::string& archive, u64 size) {
    constexpr u64 kBase = 0x200000;
    sim().writeBytes(kBase, archive.data(), archive.size());
    std::vector<Visit> visits;
    tarWalk(
        kBase, size,
        [](u64 header, u32 low, u32 high, void* c) {
            // The high half is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined.
            static_cast<std::vector<Visit>*>(c)->push_back({header - kBase, static_cast<u64>(high) << 32 | low});
        },
        &visits);
    return visits;
}

TEST(TarTest, MembersAdvanceByTheirPaddedSize) {
    const std::string end(1024, '\0');
    std::string badSize = packfix::tarMember("odd", "");
    // The size field of a tar header starts at offset 124; the x makes it invalid as an octal
    // number.
    std::memcpy(&badSize[124], "12x4", 4);
    {  // keep the header valid: the checksum covers the size field
        // A tar checksum is taken with its own 8-byte field counted as blanks, so the blanks must
        // be in place before the sum.
        std::memset(&badSize[148], ' ', 8);
        u32 sum = 0;
        for (int i = 0; i < 512; ++i) sum += static_cast<u8>(badSize[i]);
        // Writes six octal digits and a zero byte, leaving the eighth byte blank. Six digits
        // suffice, because 512 bytes of 255 add up to 130560, which is 377000 in octal.
        std::snprintf(&badSize[148], 8, "%06o", sum);
    }
    // Each step is the 512-byte header plus the size rounded up to whole blocks. Size 513 at
    // offset 1536 takes 512 + 1024 bytes, so the next header is at 3072. An unreadable size
    // advances like 0, and a member reaching past the end is not visited.
    struct Case {
        const char* what;
        std::string archive;
        std::vector<Visit> visits;
    } cases[] = {
        {"sizes 0, 512 and 513",
         packfix::tarMember("a", "") + packfix::tarMember("b", std::string(512, 'b')) +
             packfix::tarMember("c", std::string(513, 'c')) + packfix::tarMember("d", "d") + end,
         {{0, 0}, {512, 512}, {1536, 513}, {3072, 1}}},
        {"a size that is not a number", badSize + packfix::tarMember("next", "x") + end, {{0, 0}, {512, 1}}},
        {"a member past the end", packfix::tarMember("a", "a") + packfix::tarMember("big", "", 1 << 20), {{0, 1}}},
        {"shorter than a block", packfix::tarMember("a", "a").substr(0, 511), {}},
        {"zero blocks", end, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& visits : {walkBytes(c.archive, c.archive.size()), walkPhys(c.archive, c.archive.size())}) {
            // Has to stop the test on a mismatch, because the loop below indexes both lists with
            // the same counter.
            ASSERT_EQ(visits.size(), c.visits.size());
            for (size_t i = 0; i < visits.size(); ++i) {
                EXPECT_EQ(visits[i].offset, c.visits[i].offset) << i;
                EXPECT_EQ(visits[i].size, c.visits[i].size) << i;
            }
        }
    }
    EXPECT_EQ(tarWalk(
                  static_cast<const u8*>(nullptr), 4096, [](const u8*, u64, void*) {}, nullptr),
              0u);
}

TEST(TarTest, ChecksumFieldForms) {
    std::string h = packfix::tarMember("file", "x").substr(0, 512);
    const std::string stored = h.substr(148, 8);  // six digits, a zero byte, a blank
    // Replaces only the stored checksum. The sum counts that field as blanks whatever it holds, so
    // the expected number stays the same in all cases.
    auto withField = [&](const std::string& field) {
        std::string s = h;
        std::memcpy(&s[148], field.data(), 8);
        return s;
    };
    const std::string digits = stored.substr(0, 6);
    // The digits may be ended by a zero byte or a space and may have blanks in front, but a field
    // without digits is no checksum even though its bytes are permitted ones.
    struct Case {
        const char* what;
        std::string field;
        bool valid;
    } cases[] = {
        {"ended by a zero byte", digits + std::string("\0 ", 2), true},
        {"ended by a space", digits + "  ", true},
        {"leading blanks", " " + digits + std::string("\0", 1), true},
        {"no digits", std::string("      \0 ", 8), false},
        {"wrong number", "0000001" + std::string("\0", 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string block = withField(c.field);
        EXPECT_EQ(tarCheckHeader(bytesOf(block)), c.valid);
        EXPECT_EQ(tarIsArchive(bytesOf(block), 512), c.valid);
    }
    // The magic is not needed; a block of zeros is no header.
    std::string noMagic = h;
    // Clearing the magic and version bytes changes the sum, so the checksum is computed anew
    // below; without that the header would be refused for the wrong reason.
    std::memset(&noMagic[257], 0, 8);
    std::memset(&noMagic[148], ' ', 8);
    u32 total = 0;
    for (int i = 0; i < 512; ++i) total += static_cast<u8>(noMagic[i]);
    std::snprintf(&noMagic[148], 8, "%06o", total);
    EXPECT_TRUE(tarCheckHeader(bytesOf(noMagic)));
    // With its checksum field counted as blanks a zero block sums to 8 * 32 = 256, which its empty
    // field does not state.
    EXPECT_FALSE(tarCheckHeader(bytesOf(std::string(512, '\0'))));
    EXPECT_FALSE(tarIsArchive(static_cast<const u8*>(nullptr), 512));
    // The header is valid, but one byte short of a full block is not an archive.
    EXPECT_FALSE(tarIsArchive(bytesOf(h), 511));
}

// ---- The unpacked copy -----------------------------------------------------

// Host memory at a 2 MB-aligned address stands in for physical RAM: with
// paging off a mapping is the physical address itself.
class ImageCopyTest : public MemTest {
protected:
    // Size of the free window, which holds four 2 MB slots.
    static constexpr u32 kRam = 8u << 20;
    void SetUp() override {
        MemTest::SetUp();
        // Asks for 2 MB more than needed, because mmap promises only page alignment and the start
        // is moved up to a 2 MB boundary.
        raw_ = mmap(nullptr, kRam + (2u << 20), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(raw_, MAP_FAILED);
        // Rounds up to the next multiple of 2 MB: 0x7F0000123000 becomes 0x7F0000200000. An
        // address already aligned stays as it is.
        ram_ = (reinterpret_cast<uintptr_t>(raw_) + 0x1FFFFF) & ~static_cast<uintptr_t>(0x1FFFFF);
        ASSERT_GE(ram_, 0x1000000u);
        // Everything below the window and above it is occupied in the map, so the 8 MB gap is the
        // only place where a copy can go.
        memSetMap(makeList({{0, ram_, kMemTypeHypervisor}, {ram_ + kRam, kMemTailSize, kMemTypeUnlisted}}));
        // Drops errors left from setting up the map, since the tests check the last error for
        // zero.
        errReset();
    }
    void TearDown() override {
        // Unmaps from the raw address with the full length, not from the aligned one, which may
        // lie inside the mapping.
        munmap(raw_, kRam + (2u << 20));
        MemTest::TearDown();
    }
    // Picks the ranges owned by image copies out of the current map, so a leaked reservation shows
    // up as a leftover element.
    std::vector<Range> copies() {
        std::vector<Range> out;
        for (const Range& r : rangesOf(memGetMap()))
            if (r.type == kImageCopyOwner) out.push_back(r);
        return out;
    }
    // The packed bytes lie in simulated physical memory, each file in its
    // own 4 MB from 4 MB up.
    BootImage packed(const std::string& file, u32 type, u32 unpackedSize) {
        // The counter is raised first, so the first file lies at 4 MB and the second at 8 MB. A
        // file must stay under 4 MB or it would run into the next one.
        const u32 at = (++files_) << 22;
        sim().writeBytes(at, file.data(), file.size());
        BootImage image{};
        image.name = "kernel.gz";
        // An address in simulated physical memory held in a pointer field; the test itself must
        // not dereference it.
        image.packedAddress = reinterpret_cast<u8*>(static_cast<uintptr_t>(at));
        image.packedSize = sizeOf(file);
        // The recorded size is taken from the caller unchecked, which lets tests record a wrong
        // one.
        image.imageSize = unpackedSize;
        image.packType = type;
        return image;
    }
    void* raw_ = nullptr;
    // Start of the aligned window, and so the lowest address a copy can get.
    uintptr_t ram_ = 0;
    // googletest builds a new fixture for every test, so numbering starts over each time.
    u32 files_ = 0;
};

TEST_F(ImageCopyTest, CopyIsPlacedFilledAndReleased) {
    const std::string data = packfix::imageLike(3 << 20, 4);  // rounds to 3 MB, two 2 MB slots
    const std::string gz = packfix::gzipMember(data);
    const std::string zip = packfix::zipArchive({{"kernel", data}});
    // For the highest place, a 3 MB copy at ram_ + 6 MB would end at 9 MB, past the 8 MB window,
    // so the highest aligned start that fits is ram_ + 4 MB.
    struct Case {
        const char* what;
        const std::string* file;
        u32 type;
        u8 placeLow;
        u64 base;
    } cases[] = {
        {"gzip, lowest place", &gz, kImageGzip, 1, ram_},
        {"gzip, highest place", &gz, kImageGzip, 0, ram_ + (4u << 20)},
        {"zip, lowest place", &zip, kImageZip, 1, ram_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootImage image = packed(*c.file, c.type, sizeOf(data));
        ASSERT_EQ(imageLoadUnpacked(&image, c.placeLow), data.size());
        EXPECT_EQ(image.copyAddress, c.base);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(image.imageAddress), c.base);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.imageAddress), data.size()), data);
        ASSERT_EQ(copies().size(), 1u);
        // The map holds the size in whole megabytes as reserved, under the image copy owner.
        EXPECT_EQ(copies()[0], (Range{c.base, 3u << 20, kImageCopyOwner}));
        // A second copy is refused rather than leaked.
        EXPECT_EQ(imageLoadUnpacked(&image, c.placeLow), 0u);

        // Releasing clears both addresses and the map entry. The next round depends on it, as it
        // expects the same free window again.
        EXPECT_EQ(imageRelease(&image), 0u);
        EXPECT_EQ(image.imageAddress, nullptr);
        EXPECT_EQ(image.copyAddress, 0u);
        EXPECT_TRUE(copies().empty());
        EXPECT_EQ(errGetLast(), 0u);
    }
}

TEST_F(ImageCopyTest, FailuresLeaveNothingReserved) {
    const std::string data = packfix::imageLike(100000, 6);
    const std::string gz = packfix::gzipMember(data);
    std::string corrupt = gz;
    // Changes the first CRC byte in the trailer, so the fault appears only after all of the data
    // has been unpacked.
    corrupt[gz.size() - 8] ^= 1;
    // The images are built along with the table, so all five files have their own place in
    // simulated memory before the first load.
    struct Case {
        const char* what;
        BootImage image;
    } cases[] = {
        {"size other than recorded", packed(gz, kImageGzip, sizeOf(data) - 1)},
        {"corrupt member", packed(corrupt, kImageGzip, sizeOf(data))},
        {"larger than the free memory", packed(gz, kImageGzip, kRam + 1)},
        {"no packed bytes", packed(std::string(), kImageGzip, sizeOf(data))},
        {"unknown pack type", packed(gz, 5, sizeOf(data))},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper gives even an empty file a nonzero address, so the null address of this case
        // has to be set by hand.
        if (std::string(c.what) == "no packed bytes") c.image.packedAddress = nullptr;
        EXPECT_EQ(imageLoadUnpacked(&c.image, 1), 0u);
        // Whether the load fails before or after reserving memory, the map must end up without a
        // copy and the image without addresses.
        EXPECT_TRUE(copies().empty());
        EXPECT_EQ(c.image.copyAddress, 0u);
        EXPECT_EQ(c.image.imageAddress, nullptr);
    }
}

TEST_F(ImageCopyTest, PlainImagesAndIncompleteCopies) {
    const std::string data = "plain kernel";
    // Value-initialised, so the pack type is zero and there is no copy address; loading then just
    // returns the image size.
    BootImage plain{};
    plain.imageAddress = const_cast<u8*>(bytesOf(data));
    plain.imageSize = sizeOf(data);
    EXPECT_EQ(imageLoadUnpacked(&plain, 1), sizeOf(data));
    EXPECT_EQ(imageRelease(&plain), 0u);
    // Releasing a plain image succeeds but keeps its address, because there is no copy to give
    // back.
    EXPECT_EQ(plain.imageAddress, bytesOf(data));
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(errGetLast(), 0u);

    const std::string gz = packfix::gzipMember(data);
    BootImage image = packed(gz, kImageGzip, sizeOf(data));
    // The image is packed but was not loaded, so there is no copy to release, and this is an error
    // rather than a silent success.
    EXPECT_EQ(imageRelease(&image), kErrImageRelease);
    EXPECT_EQ(errGetLast(), kErrImageRelease);
    ErrRecord record;
    errCopyLast(&record);
    EXPECT_EQ(record.detail[0], 0u);
    // A copy the map no longer knows.
    image.imageAddress = reinterpret_cast<u8*>(ram_);
    // Nothing is reserved at 6 MB into the window, so the release finds no matching range in the
    // map.
    image.copyAddress = ram_ + (6u << 20);
    // Clears the first failure, so the record read below must come from the second one.
    errReset();
    EXPECT_EQ(imageRelease(&image), kErrImageRelease);
    errCopyLast(&record);
    EXPECT_EQ(record.detail[1], ram_ + (6u << 20));
    // A failed release leaves the address in place, so the image still tells which copy was meant.
    EXPECT_EQ(image.copyAddress, ram_ + (6u << 20));
}

// ---- Physical memory ---------------------------------------------------------

TEST(ImagePhysTest, UnpackThroughTheSeam) {
    const std::string data = packfix::imageLike(200000, 8);
    // Source and destination are 4 MB apart, so the packed file and the 200000 unpacked bytes
    // cannot overlap.
    constexpr u64 kSource = 0x500000, kDestination = 0x900000;
    for (const std::string& file : {packfix::gzipMember(data, {false, "", true, "k", false, "", false}),
                                    packfix::zipArchive({{"k", data}}), packfix::zipArchive({{"k", data, true}})}) {
        sim().writeBytes(kSource, file.data(), file.size());
        u32 type = imagePackTypePhys(kSource, sizeOf(file));
        ASSERT_NE(type, kImagePlain);
        // The physical and the pointer form must agree on the type for identical bytes.
        EXPECT_EQ(type, imagePackType(bytesOf(file), sizeOf(file)));
        EXPECT_EQ(imageUnpackedSizePhys(kSource, sizeOf(file), type), data.size());
        // Plays the part of Guarded for simulated memory: the marker is placed right behind the
        // destination before unpacking and read back together with the data.
        sim().writeBytes(kDestination + data.size(), "GUARD", 5);
        EXPECT_EQ(imageUnpackPhys(kSource, sizeOf(file), kDestination, sizeOf(data), type), data.size());
        std::string out(data.size() + 5, '\0');
        sim().readBytes(kDestination, &out[0], out.size());
        EXPECT_EQ(out, data + "GUARD");
        EXPECT_EQ(imageUnpackPhys(kSource, sizeOf(file), kDestination, sizeOf(data) - 1, type), 0u);
        // Reuses the front of the earlier buffer for the five marker bytes, now after an attempt
        // with one byte too little room.
        sim().readBytes(kDestination + data.size(), &out[0], 5);
        EXPECT_EQ(out.substr(0, 5), "GUARD");
    }
}

}  // namespace

// ---- One look for type and size, bounded by the room --------------------------

namespace {

// A packed image unpacks to at most its room: the gzip size pass stops once
// its output passes the room (before damage further on), a zip entry stating
// more is refused before inflating (its damaged data is never seen), and
// bytes after a gzip member change nothing.
TEST(ImageInspectTest, TheRoomBoundsTheSizePassAndTheStatedSize) {
    const std::string data = packfix::imageLike(200000, 7);
    const u32 size = sizeOf(data);
    const std::string gz = packfix::gzipMember(data);
    const std::string zip = packfix::zipArchive({{"k", data}});
    std::string gzLateDamage = gz;
    // The trailer takes the last 8 bytes, so this hits the deflate data 12 bytes before its end,
    // long after 4096 bytes of output have been made.
    gzLateDamage[gz.size() - 20] = static_cast<char>(gzLateDamage[gz.size() - 20] ^ 0x55);
    std::string gzBadCrc = gz;
    gzBadCrc[gz.size() - 8] = static_cast<char>(gzBadCrc[gz.size() - 8] ^ 1);
    std::string zipDamaged = zip;
    // 30 header bytes and the one-byte name "k" come first, so this is byte 100 of the entry's
    // deflate data.
    zipDamaged[30 + 1 + 100] = static_cast<char>(zipDamaged[30 + 1 + 100] ^ 0x55);
    // An unpacked size of 0 has several readings that the other fields separate: too large for the
    // room, damaged, or plain. A damaged gzip member keeps its type because the header decides,
    // while a damaged zip that would fit falls back to plain.
    const struct {
        const char* what;
        std::string image;
        u64 room;
        u32 packType;
        u32 unpacked;
        bool tooLarge;
    } cases[] = {
        {"gzip within its room", gz, size, kImageGzip, size, false},
        {"gzip one byte past", gz, size - 1, kImageGzip, 0, true},
        {"gzip with bytes after the member", gz + std::string(7, 'Z'), size, kImageGzip, size, false},
        {"gzip damaged past the room", gzLateDamage, 4096, kImageGzip, 0, true},
        {"gzip with a wrong CRC within the room", gzBadCrc, size, kImageGzip, 0, false},
        {"zip within its room", zip, size, kImageZip, size, false},
        {"zip one byte past", zip, size - 1, kImageZip, 0, true},
        {"damaged zip stating more than the room", zipDamaged, size - 1, kImageZip, 0, true},
        {"damaged zip within the room", zipDamaged, size, kImagePlain, 0, false},
        {"plain", data, size, kImagePlain, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One call has to deliver type, size and the too-large flag together, and all three are
        // compared so that a refusal for the wrong reason is noticed.
        const ImageInspection look = imageInspect(bytesOf(c.image), sizeOf(c.image), c.room);
        EXPECT_EQ(look.packType, c.packType);
        EXPECT_EQ(look.unpacked, c.unpacked);
        EXPECT_EQ(look.tooLarge, c.tooLarge);
    }
}

}  // namespace
