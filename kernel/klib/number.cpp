// Number parsing for the command line, the configuration file and ACPICA.
#include "kernel/klib/klib.h"

unsigned long long klibStrtoull(const char* s, char** end, int base) {
    const char* p = s;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';

    // The character after the x must be a hex digit too: "0xg" is no prefix, so it parses as 0
    // with the end left at the x.
    auto isHexPrefix = [](const char* q) {
        return q[0] == '0' && (q[1] == 'x' || q[1] == 'X') &&
               ((q[2] >= '0' && q[2] <= '9') || ((q[2] | 0x20) >= 'a' && (q[2] | 0x20) <= 'f'));
    };
    if (base == 0) {
        if (isHexPrefix(p)) {
            base = 16;
            p += 2;
        } else if (*p == '0') {
            // The zero is not skipped, so a lone "0" still counts as a digit.
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && isHexPrefix(p)) {
        p += 2;
    }

    const unsigned long long maxValue = ~0ull;
    unsigned long long value = 0;
    bool any = false, overflow = false;
    for (;; ++p) {
        int digit;
        char c = *p;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
        else break;
        if (digit >= base) break;
        any = true;
        unsigned long long b = static_cast<unsigned long long>(base);
        // Tests before multiplying, so value never wraps. In base 10, 1844674407370955161 may
        // still take a 5, which gives the maximum, but not a 6. The loop runs on after an overflow
        // so that the end lands behind the last digit.
        if (value > (maxValue - static_cast<unsigned long long>(digit)) / b) overflow = true;
        else value = value * b + static_cast<unsigned long long>(digit);
    }
    if (end != nullptr) *end = const_cast<char*>(any ? p : s);
    if (!any) return 0;
    if (overflow) return maxValue;
    // Negation wraps modulo 2^64: "-1" gives all ones, which the cast in strtol turns back into
    // -1.
    return negative ? 0ull - value : value;
}
