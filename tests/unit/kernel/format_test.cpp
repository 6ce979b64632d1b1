// The kernel's printf engine and number parsing against the host C library,
// which defines the behaviour they must reproduce.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "kernel/klib/klib.h"

namespace {

// Passes the same arguments to both engines and compares the text and the returned length. Both
// buffers take 256 bytes, so longer results would compare only their first 255 characters.
template <typename... Args>
void expectSameAsLibc(const char* format, Args... args) {
    char ours[256], theirs[256];
    int a = klibSnprintf(ours, sizeof(ours), format, args...);
    int b = snprintf(theirs, sizeof(theirs), format, args...);
    EXPECT_STREQ(ours, theirs) << "format \"" << format << "\"";
    EXPECT_EQ(a, b) << "format \"" << format << "\"";
}

TEST(Format, IntegersMatchLibc) {
    expectSameAsLibc("%d|%i|%u", 0, -1, 4294967295u);
    // INT_MIN has no positive counterpart in an int, so negating it before printing the digits
    // would overflow.
    expectSameAsLibc("%d", INT_MIN);
    expectSameAsLibc("%08u|%08X|%08x", 94u, 0xDEADu, 0xBEEFu);
    // The sign counts towards the width and stands before the zeros: %05d of -42 gives -0042.
    expectSameAsLibc("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42);
    // A precision sets the least number of digits, so -7 becomes -007 padded to eight; precision 0
    // prints nothing for the value 0.
    expectSameAsLibc("%.3d|%8.3d|%-8.3x|%.0d", 7, -7, 0xA, 0);
    // Zero gets no 0x prefix.
    expectSameAsLibc("%#x|%#X|%#o|%#x", 255u, 255u, 8u, 0u);
    expectSameAsLibc("%o|%x", 0777u, 0xffffffffu);
    // Arguments are cut to the named size: 0x1FF prints 255, 0x18000 prints -32768.
    expectSameAsLibc("%hhu|%hd|%hx", 0x1FF, 0x18000, 0x12345);
    expectSameAsLibc("%ld|%lu|%lX|%08lX", -5L, 5UL, 0xABCDEFUL, 0x1234UL);
    expectSameAsLibc("%lld|%llu|%llX|%016llX|%012llX", -9000000000LL, 18446744073709551615ULL, 0x123456789ABCULL,
                     0xFEDCBA9876543210ULL, 0x100000000ULL);
    expectSameAsLibc("%zu", static_cast<size_t>(123));
    expectSameAsLibc("%*d|%-*d|%.*d", 6, 1, 6, 2, 4, 3);
}

TEST(Format, StringsCharsAndPointers) {
    expectSameAsLibc("%s|%10s|%-10s|%.2s", "abc", "abc", "abc", "abc");
    expectSameAsLibc("%c|%3c|%-3c|%%", 'x', 'y', 'z');
    expectSameAsLibc("%p", reinterpret_cast<void*>(0x1000));
    char buf[16];
    // Checked against a fixed text, since C leaves a null %s undefined.
    klibSnprintf(buf, sizeof(buf), "%s", static_cast<const char*>(nullptr));
    EXPECT_STREQ(buf, "(null)");
}

TEST(Format, TruncatesAndReportsFullLength) {
    char buf[8];
    // Seven characters and the NUL fit, yet the result is the full length, 10.
    EXPECT_EQ(klibSnprintf(buf, sizeof(buf), "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(klibSnprintf(buf, 0, "abc"), 3);  // size 0 writes nothing
    char one[1] = {'x'};
    klibSnprintf(one, 1, "abc");
    EXPECT_EQ(one[0], 0);
}

TEST(Format, UnknownConversionFails) {
    char buf[32];
    // The text before the bad conversion stays, terminated.
    EXPECT_EQ(klibSnprintf(buf, sizeof(buf), "ab%qcd"), -1);
    EXPECT_STREQ(buf, "ab");
}

TEST(Number, ParsesLikeStrtoull) {
    struct Case {
        const char* text;
        int base;
    } cases[] = {
        {"123", 10},
        {"  42xyz", 10},
        {"0x1F", 16},
        {"1F", 16},
        {"0x1F", 0},
        {"017", 0},
        {"-5", 10},
        {"+9", 10},
        {"zz", 10},
        {"", 10},
        {"0x", 16},
        {"0xg", 0},
        {"18446744073709551615", 10},
        {"99999999999999999999999", 10},
        {"777", 8},
    };
    for (const Case& c : cases) {
        char* ourEnd = nullptr;
        char* theirEnd = nullptr;
        unsigned long long ours = klibStrtoull(c.text, &ourEnd, c.base);
        unsigned long long theirs = strtoull(c.text, &theirEnd, c.base);
        // A minus sign wraps, so -5 gives 2^64 - 5; too large a number gives the maximum.
        EXPECT_EQ(ours, theirs) << c.text;
        // The end shows how much was used: 1 for "0xg", just the zero, and 0 for "zz".
        EXPECT_EQ(ourEnd - c.text, theirEnd - c.text) << c.text;
    }
}

}  // namespace
