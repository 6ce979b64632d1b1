/*
 * Exercises the registry through its public calls and checks the exact bytes of the block it
 * keeps. The registry is one process-wide object, so the fixture releases it before and after a
 * test and clears the last error before it. Small helpers read words and table entries straight
 * out of the block, which lets a test compare what the calls report with what is stored. Later
 * tests copy the registry into a heap buffer, attach that buffer as a fixed block and then damage
 * it or look up lock words in it. Offsets, slot numbers and sizes are worked out by hand from the
 * layout, so a layout change must be carried into them.
 */
#include "config/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/error.h"

namespace {

// Fetch this again after a write that may add or resize a value, because growth can move the
// block. Without a registry the pointer is null.
const u8* blob() { return static_cast<const u8*>(regGetBlob()); }

// Copies bytes instead of casting the pointer, because records are packed without alignment: the
// first ones start at 842, 859 and 870. The offset is not checked, so the caller must keep all
// four bytes inside the block.
u32 word(const u8* p, u32 offset) {
    u32 v;
    memcpy(&v, p + offset, 4);
    return v;
}

void putWord(u8* p, u32 offset, u32 v) { memcpy(p + offset, &v, 4); }

// Reads the raw table slot, so a freed slot still shows its old kind here while regEntryKind
// reports 0 for it. The index is not checked against the table's size.
RegistryEntry entry(const u8* p, u32 n) {
    RegistryEntry e;
    memcpy(&e, p + kRegTableOffset + n * kRegEntrySize, sizeof(e));
    return e;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the call fails,
// the test is marked failed but the caller still gets the struct back and goes on.
RegistryStats stats() {
    RegistryStats s{};
    s.size = sizeof(s);
    EXPECT_TRUE(regGetStats(&s));
    return s;
}

// Works on a copy of the last error record. The index is passed on unchecked.
u32 lastDetail(int n) {
    ErrRecord r;
    errCopyLast(&r);
    return r.detail[n];
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A registry or error left by an earlier test in the same process would change slot
        // numbers, sizes and the expected error 0.
        regRelease();
        errReset();
    }
    void TearDown() override {
        // The release comes before the frees, because the registry may still be attached to one of
        // these buffers.
        regRelease();
        for (void* p : shared_) free(p);
    }

    // Memory that stands for a shared-memory partition: exactly size bytes,
    // so that AddressSanitizer sees any access past it.
    u8* sharedBuffer(u32 size) {
        void* p = malloc(size);
        // The non-zero fill makes bytes that a call leaves untouched recognisable, and shows up
        // code that counts on zeroed memory.
        memset(p, 0xEE, size);
        shared_.push_back(p);
        return static_cast<u8*>(p);
    }

    // The current registry copied into a fresh buffer and attached.
    u8* attachCopy(u32 size) {
        // The copy is taken from whatever registry is current, which may itself be an attached
        // one. After the attach, the buffer is the registry's block, and the fixture goes on
        // owning its memory until TearDown.
        u8* buffer = sharedBuffer(size);
        EXPECT_TRUE(regCopyTo(buffer, size));
        EXPECT_TRUE(regAttachShared(buffer, size));
        return buffer;
    }

    // Owns the buffers from sharedBuffer. They live until the end of the test, so two buffers of
    // one test cannot have the same address.
    std::vector<void*> shared_;
};

TEST_F(RegistryTest, NoRegistryReadsMissingAndWritesFail) {
    // The 7 is a marker: a read that finds nothing returns 0 and must leave the caller's variable
    // as it was.
    u32 d = 7;
    char text[4] = "abc";
    EXPECT_EQ(regReadDword("/A", "k", &d), 0u);
    EXPECT_EQ(regReadString("/A", "k", text, sizeof(text)), 0u);
    EXPECT_EQ(d, 7u);
    EXPECT_EQ(regWriteDword("/A", "k", 1), -1);
    EXPECT_EQ(regWriteString("/A", "k", "x", 2), -1);
    EXPECT_FALSE(regExists("/A", nullptr));
    EXPECT_EQ(regGetValueData("/A", "k"), nullptr);
    EXPECT_FALSE(regIsFixed());
    // Neither the missing reads nor the refused writes above record an error. The deletes below
    // do, so this check has to come first.
    EXPECT_EQ(errGetLast(), 0u);
    RegistryStats s = stats();
    EXPECT_EQ(s.present, 0);
    EXPECT_EQ(s.totalSize, 0u);
    EXPECT_FALSE(regGetStats(nullptr));
    // Deleting a key without a registry is error 31 with the names' first
    // characters.
    EXPECT_FALSE(regDeleteKey("/SYSTEM", "abcdef"));
    EXPECT_EQ(errGetLast(), kErrRegBadBlock);
    // The first four characters are packed with the first one in the lowest byte: '/' is 0x2F, 'S'
    // 0x53, 'Y' 0x59, 'S' 0x53, giving 0x5359532F. Later characters are dropped.
    EXPECT_EQ(lastDetail(0), 0x5359532Fu);  // "/SYS"
    EXPECT_EQ(lastDetail(1), 0x64636261u);  // "abcd"
    EXPECT_FALSE(regDeletePath("/SYSTEM"));
}

TEST_F(RegistryTest, NewRegistryHeaderBytes) {
    ASSERT_TRUE(regCreate());
    // The words are header size 36, the magic, fixed flag 0, total 0x200 = 512 and free 0x1AA =
    // 426. Free is 512 less the 36-byte header and a gap of 50 bytes. The initialiser leaves the
    // other 16 bytes zero, which covers the entry count at offset 20.
    const u8 want[36] = {36, 0, 0, 0, 'R', 'V', 'Q', '1', 0, 0, 0, 0, 0x00, 0x02, 0, 0, 0xAA, 0x01, 0, 0};
    EXPECT_EQ(memcmp(blob(), want, sizeof(want)), 0);
    RegistryStats s = stats();
    EXPECT_EQ(s.present, 1);
    EXPECT_EQ(s.totalSize, 512u);
    EXPECT_EQ(s.freeBytes, 426u);
    EXPECT_EQ(s.entryCount, 0u);
    EXPECT_EQ(s.fixed, 0);
}

// The first writes, byte by byte: the table grows to 64 slots inside a
// 4608-byte block and the records pack from offset 842 on.
TEST_F(RegistryTest, ByteImageAfterFirstWrites) {
    ASSERT_TRUE(regCreate());
    // A write returns the slot of the value entry. A new path takes three slots, for path, key and
    // value, here 0, 1 and 2. The next write finds the path and adds just 3 and 4, and the new
    // path after it takes 5, 6 and 7.
    EXPECT_EQ(regWriteDword("/SYSTEM", "a", 0x11223344), 2);
    EXPECT_EQ(regWriteString("/SYSTEM", "name", "hi", 3), 4);
    EXPECT_EQ(regWriteQword("/OS/1", "m", 0x0102030405060708ull), 7);
    // Taken after the writes, since the first of them grows the block from 512 to 4608 bytes.
    const u8* b = blob();

    const u32 total = 4608, firstFree = 952;
    EXPECT_EQ(word(b, 0), 36u);
    EXPECT_EQ(memcmp(b + 4, "RVQ1", 4), 0);
    EXPECT_EQ(word(b, 8), 0u);
    EXPECT_EQ(word(b, 12), total);
    EXPECT_EQ(word(b, 16), total - firstFree);
    EXPECT_EQ(word(b, 20), 64u);

    // The fields are kind, parent slot and record offset. Kind 1 is a path, 2 a key whose parent
    // is its path, 3 a value whose parent is its key. The first record starts at 842 = 24 + 64 *
    // 12 + 50: the table's offset, 64 slots of 12 bytes and the gap.
    const RegistryEntry entries[8] = {{1, 0, 842}, {2, 0, 859}, {3, 1, 870}, {2, 0, 883},
                                      {3, 3, 897}, {1, 0, 909}, {2, 5, 924}, {3, 6, 935}};
    for (u32 n = 0; n < 64; ++n) {
        // Slots past the eight used ones must be entirely zero.
        RegistryEntry e = entry(b, n), w = n < 8 ? entries[n] : RegistryEntry{0, 0, 0};
        EXPECT_EQ(e.kind, w.kind) << n;
        EXPECT_EQ(e.parent, w.parent) << n;
        EXPECT_EQ(e.offset, w.offset) << n;
    }

    // Records: length, type, data; the spare byte behind each is not compared.
    struct Record {
        u32 offset, length, type;
        std::vector<u8> data;
    } records[] = {
        {842, 8, 0, {'/', 'S', 'Y', 'S', 'T', 'E', 'M', 0}},
        {859, 2, 0, {'a', 0}},
        {870, 4, 1, {0x44, 0x33, 0x22, 0x11}},
        {883, 5, 0, {'n', 'a', 'm', 'e', 0}},
        {897, 3, 4, {'h', 'i', 0}},
        {909, 6, 0, {'/', 'O', 'S', '/', '1', 0}},
        {924, 2, 0, {'m', 0}},
        {935, 8, 2, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    u32 next = 842;
    for (const Record& r : records) {
        EXPECT_EQ(r.offset, next);
        EXPECT_EQ(word(b, r.offset), r.length) << r.offset;
        EXPECT_EQ(word(b, r.offset + 4), r.type) << r.offset;
        EXPECT_EQ(memcmp(b + r.offset + 8, r.data.data(), r.length), 0) << r.offset;
        // A record takes an 8-byte head, its data and one spare byte. The path's 8 data bytes give
        // 842 + 8 + 9 = 859, where the next record must start.
        next = r.offset + r.length + 9;
    }
    // The end of the last record, 935 + 8 + 9 = 952, must be where the header's free space begins,
    // so no bytes are lost between records.
    EXPECT_EQ(next, firstFree);
}

TEST_F(RegistryTest, OverwriteInPlaceOrReplace) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/SYSTEM", "a", 1);
    regWriteString("/SYSTEM", "name", "hi", 3);
    regWriteQword("/OS/1", "m", 0x0102030405060708ull);

    // Same length: same entry, same data address, nothing moves.
    void* before = regGetValueData("/SYSTEM", "a");
    EXPECT_EQ(regWriteDword("/SYSTEM", "a", 0xCAFEF00D), 2);
    EXPECT_EQ(regGetValueData("/SYSTEM", "a"), before);
    u32 d = 0;
    EXPECT_EQ(regReadDword("/SYSTEM", "a", &d), 4u);
    EXPECT_EQ(d, 0xCAFEF00Du);

    // Another length: the old record goes, the ones behind it move down by
    // its 12 bytes, the new one is appended; the freed slot 4 is reused.
    EXPECT_EQ(regWriteString("/SYSTEM", "name", "hello", 6), 4);
    const u8* b = blob();
    // Entries 5, 6 and 7 pointed at 909, 924 and 935, and each loses the 3 + 9 = 12 bytes of the
    // old "hi" record. The data then ends at 952 - 12 = 940, where the new record goes, and 940 +
    // 6 + 9 = 955 is the new end.
    EXPECT_EQ(entry(b, 5).offset, 897u);
    EXPECT_EQ(entry(b, 6).offset, 912u);
    EXPECT_EQ(entry(b, 7).offset, 923u);
    EXPECT_EQ(entry(b, 4).offset, 940u);
    EXPECT_EQ(word(b, 16), 4608u - 955u);
    char text[16];
    EXPECT_EQ(regReadString("/SYSTEM", "name", text, sizeof(text)), 6u);
    EXPECT_STREQ(text, "hello");
    u64 q = 0;
    EXPECT_EQ(regReadQword("/OS/1", "m", &q), 8u);
    EXPECT_EQ(q, 0x0102030405060708ull);
}

TEST_F(RegistryTest, TypeMismatchRecordsError8AndLeavesOut) {
    ASSERT_TRUE(regCreate());
    // A QWORD over a DWORD replaces the value and its type.
    regWriteDword("/P", "v", 5);
    // The low half of the new value equals the old DWORD 5, so the value alone could not show that
    // the type changed. The type check below does.
    EXPECT_GE(regWriteQword("/P", "v", 0x500000005ull), 0);
    EXPECT_EQ(regGetValueType("/P", "v"), kRegTypeQword);
    regWriteString("/P", "s", "text", 5);
    regWriteBinary("/P", "b", "\x01\x02\x03", 3);
    // The type says DWORD but two bytes are stored. A DWORD read must therefore check the length
    // as well as the type, or it would copy two bytes that are not part of the value.
    regWriteValue("/P", "short", kRegTypeDword, "\x01\x02", 2);

    struct Case {
        const char* key;
        int reader;  // 0 dword, 1 qword, 2 string, 3 binary
    } cases[] = {{"v", 0}, {"v", 2}, {"s", 0}, {"s", 3}, {"b", 1}, {"b", 2}, {"short", 0}};
    for (const Case& c : cases) {
        errReset();
        u8 out[16];
        // The pattern shows whether a refused read wrote anything. All 16 bytes are compared
        // afterwards, not just the width of the type that was read.
        memset(out, 0x5C, sizeof(out));
        u32 n = 99;
        switch (c.reader) {
        case 0: n = regReadDword("/P", c.key, reinterpret_cast<u32*>(out)); break;
        case 1: n = regReadQword("/P", c.key, reinterpret_cast<u64*>(out)); break;
        case 2: n = regReadString("/P", c.key, reinterpret_cast<char*>(out), sizeof(out)); break;
        default: n = regReadBinary("/P", c.key, out, sizeof(out)); break;
        }
        EXPECT_EQ(n, 0u) << c.key << " " << c.reader;
        EXPECT_EQ(errGetLast(), kErrRegTypeMismatch) << c.key << " " << c.reader;
        for (u8 byte : out) EXPECT_EQ(byte, 0x5C) << c.key << " " << c.reader;
    }
    // A missing value is no error.
    errReset();
    u32 d = 3;
    EXPECT_EQ(regReadDword("/P", "none", &d), 0u);
    EXPECT_EQ(regReadDword("/none", "v", &d), 0u);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(errGetLast(), 0u);
}

TEST_F(RegistryTest, StringAndBinaryReadsBoundedBySize) {
    ASSERT_TRUE(regCreate());
    regWriteString("/P", "s", "hello", 6);
    regWriteBinary("/P", "b", "\x01\x02\x03\x04\x05", 5);
    char text[8];
    memset(text, 'x', sizeof(text));
    // A string read returns the stored length, 6 with its terminator, even when it cuts the text.
    // With room for 4 it writes "hel" and a terminator, so text[4] must still hold the fill.
    EXPECT_EQ(regReadString("/P", "s", text, 4), 6u);
    EXPECT_STREQ(text, "hel");
    EXPECT_EQ(text[4], 'x');
    EXPECT_EQ(regReadString("/P", "s", text, 6), 6u);
    EXPECT_STREQ(text, "hello");

    u8 bytes[8];
    memset(bytes, 0, sizeof(bytes));
    // Unlike a string read, a cut binary read returns the number of bytes copied, here 3 of 5. A
    // caller cannot tell from the result that data is left over and has to ask for the size.
    EXPECT_EQ(regReadBinary("/P", "b", bytes, 3), 3u);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(regReadBinary("/P", "b", bytes, sizeof(bytes)), 5u);
    EXPECT_EQ(bytes[4], 5);
    u32 type = 0, length = 0;
    EXPECT_TRUE(regGetValueInfo("/P", "b", &type, &length));
    EXPECT_EQ(type, kRegTypeBinary);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(regGetValueSize("/P", "s"), 6u);
    EXPECT_FALSE(regGetValueInfo("/P", "x", &type, &length));
    EXPECT_EQ(regGetValueSize("/P", "x"), 0u);
    EXPECT_EQ(regGetValueType("/P", "x"), 0u);
}

// The names differ by case, by one more character or by a prefix, so a lookup that folds case or
// compares just the shorter length would return another entry's number.
TEST_F(RegistryTest, NamesCompareExactly) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/OS/1", "k", 1);
    regWriteDword("/os/1", "k", 2);
    regWriteDword("/OS/1", "kk", 3);
    regWriteDword("/OS/1", "K", 4);
    regWriteDword("/OS/10", "k", 5);
    u32 v = 0;
    struct Case {
        const char *path, *key;
        u32 value;
    } cases[] = {{"/OS/1", "k", 1}, {"/os/1", "k", 2}, {"/OS/1", "kk", 3}, {"/OS/1", "K", 4}, {"/OS/10", "k", 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(regReadDword(c.path, c.key, &v), 4u) << c.path << c.key;
        EXPECT_EQ(v, c.value) << c.path << c.key;
    }
    EXPECT_TRUE(regExists("/os/1", nullptr));
    EXPECT_FALSE(regExists("/OS/", nullptr));
    EXPECT_FALSE(regExists("/OS/1", "kkk"));
    // This counts the slots of the table, not the entries in use: 3 paths, 5 keys and 5 values
    // fill 13 of the 64.
    EXPECT_EQ(stats().entryCount, 64u);
}

TEST_F(RegistryTest, DeletePathAndKeyReuseLowestSlots) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/A", "x", 1);  // entries 0, 1, 2
    regWriteDword("/A", "y", 2);  // 3, 4
    regWriteDword("/B", "z", 3);  // 5, 6, 7
    // Total less free, which counts the header, table and gap as well as the records. Just the
    // difference to the later figure matters.
    const u32 usedBefore = word(blob(), 12) - word(blob(), 16);
    EXPECT_TRUE(regDeletePath("/A"));
    EXPECT_FALSE(regExists("/A", nullptr));
    EXPECT_FALSE(regExists("/A", "x"));
    u32 v = 0;
    EXPECT_EQ(regReadDword("/B", "z", &v), 4u);
    EXPECT_EQ(v, 3u);
    RegistryStats s = stats();
    // Deleting the path also frees its keys and their values, slots 0 to 4. The three slots of /B
    // stay where they are, because entries keep their slot and just their record offsets change.
    EXPECT_EQ(s.freeSlots, 64u - 3u);
    // The records of /B moved down to where /A's began.
    EXPECT_EQ(entry(blob(), 5).offset, 842u);
    // The five removed records are the path "/A" with 3 bytes, two key names with 2 and two DWORDs
    // with 4, each plus 9: 12 + 11 + 13 + 11 + 13 = 60 bytes.
    EXPECT_EQ(s.totalSize - s.freeBytes, usedBefore - (3 + 9) - (2 + 9) - (4 + 9) - (2 + 9) - (4 + 9));
    // Freed slots keep kind and parent in the table but read as free.
    EXPECT_EQ(entry(blob(), 1).kind, kRegKindKey);
    EXPECT_EQ(regEntryKind(regGetBlob(), 1), 0u);
    EXPECT_EQ(regEntryKind(regGetBlob(), 6), kRegKindKey);
    EXPECT_EQ(regEntryParent(regGetBlob(), 6), 5u);
    // Slot 64 is one past the table and must read as free instead of reading the bytes behind it.
    EXPECT_EQ(regEntryKind(regGetBlob(), 64), 0u);

    EXPECT_EQ(regWriteDword("/C", "w", 4), 2);  // slots 0, 1, 2 again
    EXPECT_EQ(entry(blob(), 0).kind, kRegKindPath);

    EXPECT_TRUE(regDeleteKey("/C", "w"));
    EXPECT_FALSE(regExists("/C", "w"));
    EXPECT_TRUE(regExists("/C", nullptr));
    EXPECT_TRUE(regDeleteKey("/C", "w"));  // nothing left to delete
    EXPECT_TRUE(regDeletePath("/missing"));
    EXPECT_EQ(errGetLast(), 0u);
}

// Past 64 entries the table grows again and every record moves up by 768
// bytes; large values grow the block in 4096-byte steps.
TEST_F(RegistryTest, GrowsPastFirstTableAndBlock) {
    ASSERT_TRUE(regCreate());
    for (u32 i = 0; i < 100; ++i) {
        std::string key = "key" + std::to_string(i);
        ASSERT_GE(regWriteDword("/GROW", key.c_str(), i * 3), 0) << i;
    }
    RegistryStats s = stats();
    // One path plus 100 keys and 100 values make 201 entries.
    EXPECT_EQ(s.entryCount, 256u);  // 201 entries
    EXPECT_EQ(s.freeSlots, 256u - 201u);
    // The block starts at 512 bytes and grows by whole steps, so the remainder stays 512 however
    // often it has grown.
    EXPECT_EQ(s.totalSize % kRegGrowStep, 512u);
    // Entry 0 holds the first record, which follows the table and its gap: 24 + 256 * 12 + 50 =
    // 3146. The reads below then show that the other offsets were corrected along with it.
    EXPECT_EQ(entry(blob(), 0).offset, kRegTableOffset + 256 * kRegEntrySize + kRegTableGap);
    for (u32 i = 0; i < 100; ++i) {
        std::string key = "key" + std::to_string(i);
        u32 v = 0;
        ASSERT_EQ(regReadDword("/GROW", key.c_str(), &v), 4u) << i;
        EXPECT_EQ(v, i * 3);
    }
    std::vector<u8> big(20000);
    // The multiplier keeps neighbouring bytes different, so data shifted by a byte would not
    // compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7);
    u32 totalBefore = s.totalSize;
    ASSERT_GE(regWriteBinary("/GROW", "big", big.data(), static_cast<u32>(big.size())), 0);
    s = stats();
    EXPECT_GT(s.totalSize, totalBefore + 16000);
    EXPECT_EQ((s.totalSize - totalBefore) % kRegGrowStep, 0u);
    EXPECT_GT(s.freeBytes, 0u);
    std::vector<u8> back(big.size());
    EXPECT_EQ(regReadBinary("/GROW", "big", back.data(), static_cast<u32>(back.size())), big.size());
    EXPECT_EQ(back, big);
    // The header mirrors what the registry keeps.
    EXPECT_EQ(word(blob(), 12), s.totalSize);
    EXPECT_EQ(word(blob(), 16), s.freeBytes);
    EXPECT_EQ(word(blob(), 20), s.entryCount);

    // Asks for more than is free, which forces a growth. The argument is the free space wanted,
    // not a total size, as the next check shows.
    EXPECT_TRUE(regEnsureSize(s.freeBytes + 5000));
    EXPECT_GE(stats().freeBytes, s.freeBytes + 5000);
    EXPECT_EQ(stats().totalSize % kRegGrowStep, 512u);
    // A request that no heap can satisfy fails with error 7 and keeps all.
    EXPECT_FALSE(regEnsureSize(0xFFFFFFFFu));
    EXPECT_EQ(errGetLast(), kErrRegNoMemory);
    EXPECT_EQ(regReadBinary("/GROW", "big", back.data(), static_cast<u32>(back.size())), big.size());
    EXPECT_EQ(regGrowBlob(nullptr), nullptr);
    void* grown = regGrowBlob(regGetBlob());
    // The current block is fetched after the growth, so the comparison holds whether or not the
    // block had to move.
    EXPECT_EQ(grown, regGetBlob());
    EXPECT_EQ(errGetLast(), 0u);  // a successful growth clears the last error
}

TEST_F(RegistryTest, EnsureSizeCreatesRegistry) {
    EXPECT_TRUE(regEnsureSize(100));
    // A new 512-byte block has 426 bytes free, so a request for 100 is met without growth.
    EXPECT_EQ(stats().totalSize, 512u);
    EXPECT_TRUE(regEnsureSize(5000));
    // One step would give 426 + 4096 = 4522 free bytes, short of 5000, so a second step is needed.
    EXPECT_EQ(stats().totalSize, 512u + 4096u * 2);
}

TEST_F(RegistryTest, InitHeader) {
    u8 buffer[600];
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_FALSE(regInitHeader(nullptr, 512, false));
    // One byte less than the 36-byte header is refused.
    EXPECT_FALSE(regInitHeader(buffer, 35, false));
    EXPECT_TRUE(regInitHeader(buffer, 600, true));
    EXPECT_EQ(word(buffer, 0), 36u);
    EXPECT_EQ(memcmp(buffer + 4, "RVQ1", 4), 0);
    EXPECT_EQ(word(buffer, 8), 1u);
    EXPECT_EQ(word(buffer, 12), 600u);
    EXPECT_EQ(word(buffer, 16), 600u - 86u);
    EXPECT_EQ(word(buffer, 20), 0u);
    for (int i = 24; i < 36; ++i) EXPECT_EQ(buffer[i], 0) << i;
    // The header ends at offset 35, and the byte behind it must keep its fill: the rest of the
    // buffer is not cleared.
    EXPECT_EQ(buffer[36], 0xEE);
}

TEST_F(RegistryTest, CopyTo) {
    u8* buffer = sharedBuffer(8192);
    // Without a registry: an empty fixed header of the buffer's size.
    EXPECT_FALSE(regCopyTo(buffer, 360));
    EXPECT_FALSE(regCopyTo(nullptr, 4096));
    EXPECT_TRUE(regCopyTo(buffer, 361));
    EXPECT_EQ(word(buffer, 8), 1u);
    EXPECT_EQ(word(buffer, 12), 361u);
    EXPECT_EQ(word(buffer, 16), 361u - 86u);
    EXPECT_EQ(word(buffer, 20), 0u);

    ASSERT_TRUE(regCreate());
    regWriteDword("/SYSTEM", "a", 9);
    RegistryStats s = stats();
    ASSERT_EQ(s.totalSize, 4608u);
    // One byte short of the registry's 4608 is refused, so the block is never copied in part.
    EXPECT_FALSE(regCopyTo(buffer, 4607));
    EXPECT_TRUE(regCopyTo(buffer, 8192));
    // The comparison starts at 24 because the words before it may differ: the copy has its own
    // fixed flag, total and free size.
    EXPECT_EQ(memcmp(buffer + 24, blob() + 24, s.totalSize - 24), 0);
    EXPECT_EQ(word(buffer, 8), 1u);
    EXPECT_EQ(word(buffer, 12), 8192u);
    // The copy gains the extra room of the larger buffer, 8192 - 4608 = 3584 bytes, as free space.
    EXPECT_EQ(word(buffer, 16), s.freeBytes + 8192u - 4608u);
    EXPECT_EQ(word(buffer, 20), 64u);
    EXPECT_EQ(word(blob(), 8), 0u);  // the source stays growable
    EXPECT_FALSE(regIsFixed());
}

TEST_F(RegistryTest, AttachedCopyIsFixed) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/SYSTEM", "a", 9);
    regWriteString("/SYSTEM", "s", "abc", 4);
    u8* shared = attachCopy(8192);
    EXPECT_TRUE(regIsFixed());
    EXPECT_EQ(regGetBlob(), shared);
    EXPECT_EQ(errGetLast(), 0u);
    RegistryStats s = stats();
    EXPECT_EQ(s.fixed, 1);
    EXPECT_EQ(s.totalSize, 8192u);

    // A same-length write goes in place.
    void* data = regGetValueData("/SYSTEM", "a");
    EXPECT_EQ(regWriteDword("/SYSTEM", "a", 10), 2);
    EXPECT_EQ(regGetValueData("/SYSTEM", "a"), data);
    EXPECT_EQ(regWriteString("/SYSTEM", "s", "xyz", 4), 4);
    char text[8];
    EXPECT_EQ(regReadString("/SYSTEM", "s", text, sizeof(text)), 4u);
    EXPECT_STREQ(text, "xyz");

    // Anything that adds, removes or resizes fails with error 24.
    std::vector<u8> image(shared, shared + 8192);
    struct Attempt {
        const char* what;
        bool failed;
    } attempts[] = {
        {"new key", regWriteDword("/SYSTEM", "b", 1) == -1},
        {"new path", regWriteDword("/NEW", "a", 1) == -1},
        {"other length", regWriteString("/SYSTEM", "s", "longer", 7) == -1},
        {"qword over dword", regWriteQword("/SYSTEM", "a", 1) == -1},
        {"delete key", !regDeleteKey("/SYSTEM", "a")},
        {"delete path", !regDeletePath("/SYSTEM")},
        {"grow", regGrowBlob(shared) == nullptr},
        {"ensure size", !regEnsureSize(100000)},
    };
    for (const Attempt& a : attempts) EXPECT_TRUE(a.failed) << a.what;
    // The attempts leave an error behind, so it is cleared before each call whose own error code
    // is checked.
    errReset();
    EXPECT_EQ(regWriteDword("/SYSTEM", "b", 1), -1);
    EXPECT_EQ(errGetLast(), kErrRegFixed);
    errReset();
    EXPECT_FALSE(regDeleteKey("/SYSTEM", "a"));
    EXPECT_EQ(errGetLast(), kErrRegFixed);
    errReset();
    EXPECT_FALSE(regDeletePath("/SYSTEM"));
    EXPECT_EQ(errGetLast(), kErrRegFixed);
    EXPECT_EQ(std::vector<u8>(shared, shared + 8192), image);
    u32 v = 0;
    EXPECT_EQ(regReadDword("/SYSTEM", "a", &v), 4u);
    EXPECT_EQ(v, 10u);

    // Release never frees the shared block (the fixture frees it).
    regRelease();
    EXPECT_EQ(regGetBlob(), nullptr);
    // Reads the buffer after the release on purpose: had the release freed it, AddressSanitizer
    // would report this access.
    EXPECT_EQ(shared[4], 'R');
}

TEST_F(RegistryTest, AttachRefusesBadBlocksAndKeepsOldRegistry) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/SYSTEM", "a", 9);
    u8* good = sharedBuffer(8192);
    ASSERT_TRUE(regCopyTo(good, 8192));
    void* old = regGetBlob();

    // A case overwrites one header word of a good copy. The detail tells which check refused it: 0
    // for pointer, buffer or header size, 1 for the magic, 2 for the total or table size. The
    // table case needs 0x20000000 * 12 = 0x180000000 bytes, more than 32 bits hold.
    struct Case {
        const char* what;
        u32 offset, value, size, detail;
    } cases[] = {
        {"magic", 4, 0x52565131 /* "1QVR" */, 8192, 1}, {"header size", 0, 24, 8192, 0},
        {"total beyond buffer", 12, 8193, 8192, 2},     {"table beyond total", 20, 0x20000000, 8192, 2},
        {"total too small", 12, 40, 8192, 2},           {"buffer smaller than header", 0, 36, 20, 0},
    };
    for (const Case& c : cases) {
        // The memory is the full 8192 bytes even where the case passes a smaller size, so the
        // memcpy below fits.
        u8* bad = sharedBuffer(8192);
        memcpy(bad, good, 8192);
        putWord(bad, c.offset, c.value);
        errReset();
        EXPECT_FALSE(regAttachShared(bad, c.size)) << c.what;
        EXPECT_EQ(errGetLast(), kErrRegBadBlock) << c.what;
        EXPECT_EQ(lastDetail(0), c.detail) << c.what;
        // A refused attach must leave the old block in place, growable and readable, so the checks
        // have to come before anything is replaced.
        EXPECT_EQ(regGetBlob(), old) << c.what;
        EXPECT_FALSE(regIsFixed()) << c.what;
    }
    EXPECT_FALSE(regAttachShared(nullptr, 8192));
    EXPECT_EQ(lastDetail(0), 0u);
    u32 v = 0;
    EXPECT_EQ(regReadDword("/SYSTEM", "a", &v), 4u);
    EXPECT_EQ(v, 9u);
    // The fixed flag is set by the attach, whatever the copy said.
    putWord(good, 8, 0);
    EXPECT_TRUE(regAttachShared(good, 8192));
    EXPECT_EQ(word(good, 8), 1u);
}

// Guests can write the shared copy. Whatever they write, the registry stays
// inside the block (the AddressSanitizer build checks every access), and
// the size and count it keeps itself stand.
TEST_F(RegistryTest, CorruptedSharedCopyStaysInBounds) {
    // Must stay a compile-time constant: the lambdas below turn into plain function pointers and
    // so cannot capture it.
    constexpr u32 kSize = 4096 + 512;  // exactly the registry's total size
    // The changes address the layout by hand. Slot n starts at 24 + 12 * n, with kind at +0,
    // parent at +4 and record offset at +8. Slots 0, 2 and 4 are the path, the value of "a" and
    // the value of "s". Some numbers are chosen to wrap: a length of 0xFFFFFFF8 plus the 8-byte
    // head is 0 in 32 bits, which would pass a simple end check.
    struct Corruption {
        const char* what;
        void (*apply)(u8* b);
    } corruptions[] = {
        {"record offset past the end", [](u8* b) { putWord(b, 24 + 12 * 2 + 8, 0xFFFFFFF0u); }},
        {"record offset at the last word", [](u8* b) { putWord(b, 24 + 12 * 2 + 8, kSize - 4); }},
        {"record offset into the table", [](u8* b) { putWord(b, 24 + 12 * 2 + 8, 30); }},
        {"value length past the end", [](u8* b) { putWord(b, word(b, 24 + 12 * 2 + 8), 0xFFFFFFF8u); }},
        {"string length past the end", [](u8* b) { putWord(b, word(b, 24 + 12 * 4 + 8), kSize); }},
        {"path length past the end", [](u8* b) { putWord(b, word(b, 24 + 8), 0x7FFFFFFFu); }},
        {"huge count", [](u8* b) { putWord(b, 20, 0xFFFFFFFFu); }},
        {"total beyond the buffer",
         [](u8* b) {
             putWord(b, 12, 0x7FFFFFFFu);
             putWord(b, 16, 0x7FFF0000u);
         }},
        {"name without terminator",
         [](u8* b) {
             u32 path = word(b, 24 + 8);
             b[path + 8 + word(b, path) - 1] = 'X';
         }},
        {"string without terminator",
         [](u8* b) {
             u32 s = word(b, 24 + 12 * 4 + 8);
             // Covers the spare byte behind the data too, so no zero directly behind the string
             // can end it.
             memset(b + s + 8, 'Z', word(b, s) + 1);
         }},
        {"parent cycles",
         [](u8* b) {
             for (u32 n = 0; n < 64; ++n) putWord(b, 24 + 12 * n + 4, n);  // each its own parent
             putWord(b, 24 + 12 * 1 + 4, 2);                               // key and value parent each other
             putWord(b, 24 + 12 * 2 + 4, 1);
         }},
        {"kinds scrambled",
         [](u8* b) {
             for (u32 n = 0; n < 64; ++n) putWord(b, 24 + 12 * n, 0xFFFFFFFFu - n);
         }},
        {"every slot used, all at the last byte",
         [](u8* b) {
             for (u32 n = 0; n < 64; ++n) putWord(b, 24 + 12 * n + 8, kSize - 1);
         }},
        {"random table",
         [](u8* b) {
             // The fixed seed gives the same table on each run. Values go up to kSize + 63, so
             // some can point just past the block.
             u32 x = 0x1234567;
             for (u32 i = 24; i < 24 + 64 * 12; i += 4) {
                 x = x * 1103515245u + 12345u;
                 putWord(b, i, (x >> 8) % (kSize + 64));
             }
         }},
    };
    for (const Corruption& c : corruptions) {
        SCOPED_TRACE(c.what);
        // Drops the block attached in the previous round, so that the next registry is a growable
        // one and gets the same slots and sizes again.
        regRelease();
        ASSERT_TRUE(regCreate());
        regWriteDword("/SYSTEM", "a", 9);               // entries 0, 1, 2
        regWriteString("/SYSTEM", "s", "text", 5);      // 3, 4
        regWriteBinary("/SYSTEM", "b", "\x01\x02", 2);  // 5, 6
        ASSERT_EQ(stats().totalSize, kSize);
        // The buffer is exactly as large as the registry, so the first byte past the block is also
        // the first past the allocation.
        u8* shared = attachCopy(kSize);
        c.apply(shared);
        errReset();

        u32 d = 0;
        u64 q = 0;
        // Room for more than the block, so that only the registry's own
        // checks bound the copies.
        std::vector<char> text(2 * kSize);
        // The name "x" was never written and sends the calls down the path where nothing is found.
        const char* keys[] = {"a", "s", "b", "x"};
        for (const char* key : keys) {
            regReadDword("/SYSTEM", key, &d);
            regReadQword("/SYSTEM", key, &q);
            for (u32 size : {8u, 2 * kSize}) {
                if (regReadString("/SYSTEM", key, text.data(), size) != 0) {
                    // Whatever length or bytes the block holds, a string read that reports success
                    // must leave a terminator inside the room it was given.
                    EXPECT_NE(memchr(text.data(), 0, size), nullptr) << key;
                }
                regReadBinary("/SYSTEM", key, text.data(), size);
            }
            u32 type, length;
            if (regGetValueInfo("/SYSTEM", key, &type, &length)) {
                const u8* data = static_cast<const u8*>(regGetValueData("/SYSTEM", key));
                ASSERT_NE(data, nullptr);
                EXPECT_LE(data + length, shared + kSize) << key;
            }
            regExists("/SYSTEM", key);
            // A same-length write stays in place or fails.
            regWriteDword("/SYSTEM", key, 0x12345678);
            regWriteString("/SYSTEM", key, "TEXT", 5);
        }
        RegistryStats s = stats();
        EXPECT_EQ(s.totalSize, kSize);
        EXPECT_EQ(s.entryCount, 64u);
        EXPECT_LE(s.freeSlots, 64u);
        // Goes past the 64 slots so that indexes outside the table are tried as well.
        for (u32 n = 0; n < 70; ++n) {
            regEntryKind(shared, n);
            regEntryParent(shared, n);
        }
        // Deleting would move records, so it is refused on a fixed block whatever its bytes say.
        EXPECT_FALSE(regDeletePath("/SYSTEM"));
        EXPECT_FALSE(regDeleteKey("/SYSTEM", "a"));
        u8* copy = sharedBuffer(kSize);
        EXPECT_TRUE(regCopyTo(copy, kSize));
        // The copy's header carries the total and count the registry keeps itself, even where the
        // corruption has overwritten them in the source block.
        EXPECT_EQ(word(copy, 12), kSize);
        EXPECT_EQ(word(copy, 20), 64u);
    }
}

// The table, names and record heads of the shared copy are only the guests'
// view: damage to them hides no value and fails no write, while the value
// data itself is shared both ways.
TEST_F(RegistryTest, SharedTableDamageHidesNothing) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/SYSTEM", "a", 9);
    regWriteDword("/SYSTEM", "b", 10);
    u8* shared = attachCopy(4608);
    u8* a = static_cast<u8*>(regGetValueData("/SYSTEM", "a"));
    ASSERT_NE(a, nullptr);
    // Has to be read before the table is overwritten, since the record's position is taken from
    // slot 2.
    const u32 aRecord = word(shared, 24 + 12 * 2 + 8);
    putWord(shared, 24 + 12 * 2 + 8, 4608 - 8);  // a's record: only its head fits
    putWord(shared, aRecord, 0xFFFFFFF0u);       // and its length runs off the end
    memset(shared, 0xA5, 24 + 12 * 64);          // the header and the whole table
    u32 v = 0;
    EXPECT_EQ(regReadDword("/SYSTEM", "a", &v), 4u);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(regReadDword("/SYSTEM", "b", &v), 4u);
    EXPECT_EQ(v, 10u);
    EXPECT_EQ(regWriteDword("/SYSTEM", "a", 11), 2);
    // The pointer was taken before the damage, so this shows that the write still reaches the
    // value's original place in the shared block.
    EXPECT_EQ(word(a, 0), 11u);
    putWord(a, 0, 12);  // a guest's write of the value in place
    EXPECT_EQ(regReadDword("/SYSTEM", "a", &v), 4u);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(regWriteDword("/SYSTEM", "new", 1), -1);
    EXPECT_EQ(errGetLast(), kErrRegFixed);
}

}  // namespace

namespace {

TEST_F(RegistryTest, LockWordIsOnlyADwordInsideTheBlock) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/_IO", "_lock", 0x12345678);
    regWriteQword("/_IO", "wide", 1);
    // Four bytes with the terminator, as long as a DWORD, so this case is refused by its type and
    // not by its length.
    regWriteString("/_IO", "text", "abc", 4);
    const struct {
        const char* key;
        bool found;
    } cases[] = {{"_lock", true}, {"wide", false}, {"text", false}, {"missing", false}};
    for (const auto& c : cases) {
        RegLockWordCache cache;
        volatile u32* w = regLockWord("/_IO", c.key, &cache);
        EXPECT_EQ(w != nullptr, c.found) << c.key;
        // A registry that may still move keeps no fixed word (only the word
        // held until the next move, see the test below).
        EXPECT_EQ(cache.word, nullptr) << c.key;
    }
    RegLockWordCache cache;
    volatile u32* w = regLockWord("/_IO", "_lock", &cache);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(const_cast<const u32*>(w), regGetValueData("/_IO", "_lock"));
    EXPECT_EQ(*w, 0x12345678u);
}

TEST_F(RegistryTest, LockWordBeforeTheRegistryIsFixedIsKeptUntilARecordMoves) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/_IO", "first", 1);
    regWriteDword("/_IO", "_lock", 7);
    RegLockWordCache cache;
    volatile u32* w = regLockWord("/_IO", "_lock", &cache);
    ASSERT_NE(w, nullptr);
    // While the block can still move, the word goes into movingWord, and the cached value is good
    // until a record moves.
    EXPECT_EQ(cache.movingWord, w);
    // A write in place moves nothing: the same word, without a new look-up.
    regWriteDword("/_IO", "_lock", 8);
    EXPECT_EQ(regLockWord("/_IO", "_lock", &cache), w);
    // Deleting the record before it moves the lock word down.
    ASSERT_TRUE(regDeleteKey("/_IO", "first"));
    volatile u32* moved = regLockWord("/_IO", "_lock", &cache);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, w);
    EXPECT_EQ(const_cast<const u32*>(moved), regGetValueData("/_IO", "_lock"));
    EXPECT_EQ(*moved, 8u);
    // Retyped in place (four bytes, no longer a dword): no lock word.
    const u8 bytes[4] = {1, 2, 3, 4};
    // The address stays valid here and just the type changes, so a cache that watched moves alone
    // would still return the word.
    regWriteBinary("/_IO", "_lock", bytes, sizeof(bytes));
    EXPECT_EQ(regLockWord("/_IO", "_lock", &cache), nullptr);
    // Growth of the block moves every record.
    regWriteDword("/_IO", "_lock", 9);
    volatile u32* before = regLockWord("/_IO", "_lock", &cache);
    ASSERT_NE(before, nullptr);
    // Static storage keeps the 20000 bytes off the stack and starts as zeros, so the last byte,
    // which the memset leaves out, ends the string.
    static char big[20000];
    memset(big, 'x', sizeof(big) - 1);
    regWriteString("/_IO", "big", big, sizeof(big));
    volatile u32* after = regLockWord("/_IO", "_lock", &cache);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(const_cast<const u32*>(after), regGetValueData("/_IO", "_lock"));
    EXPECT_EQ(*after, 9u);
}

TEST_F(RegistryTest, LockWordOfAFixedRegistryIsKeptUntilTheBlockChanges) {
    ASSERT_TRUE(regCreate());
    regWriteDword("/_IO", "_lock", 7);
    u8* first = attachCopy(8192);
    RegLockWordCache cache;
    volatile u32* w = regLockWord("/_IO", "_lock", &cache);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(cache.word, w);
    EXPECT_EQ(cache.blob, first);
    EXPECT_EQ(regLockWord("/_IO", "_lock", &cache), w);
    // Another block is looked up again.
    u8* second = attachCopy(8192);
    volatile u32* again = regLockWord("/_IO", "_lock", &cache);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, w);
    EXPECT_EQ(cache.blob, second);
}

}  // namespace
