// The printf engine behind logPrint and snprintf.
#include "kernel/klib/klib.h"

namespace {

// Formats printf-style text into a bounded buffer without allocating. klibVsnprintf parses a
// conversion into a Spec, fetches its argument and passes it to the integer or string formatter,
// and output goes through Out. Out counts characters even when they no longer fit, so the result
// is the full length the text needs. It stores a character only while a byte stays free for the
// terminator: with size 4, positions 0 to 2 are written.
struct Out {
    char* buf;
    size_t size;
    size_t pos;
    void put(char c) {
        if (pos + 1 < size) buf[pos] = c;
        ++pos;
    }
    void repeat(char c, int n) {
        for (int i = 0; i < n; ++i) put(c);
    }
};

struct Spec {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = 0;
    // Negative means that no precision was given, which differs from 0: a precision of 0 prints no
    // digits for the value 0 and cuts a string to nothing.
    int precision = -1;
};

// Digits of v in the given base, least significant first; returns the count.
int toDigits(unsigned long long v, unsigned base, bool upper, char* digits) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int n = 0;
    // The body runs before the test, so 0 still yields one digit.
    do {
        digits[n++] = set[v % base];
        v /= base;
    } while (v != 0);
    return n;
}

void formatInteger(Out& out, const Spec& spec, unsigned long long magnitude, bool negative, unsigned base, bool upper,
                   bool isSigned) {
    // Octal is the longest case: a 64-bit value takes 22 digits.
    char digits[24];
    int n = toDigits(magnitude, base, upper, digits);
    if (spec.precision == 0 && magnitude == 0) n = 0;

    const char* prefix = "";
    if (isSigned) {
        if (negative) prefix = "-";
        else if (spec.plus) prefix = "+";
        else if (spec.space) prefix = " ";
    } else if (spec.alt && magnitude != 0) {
        if (base == 16) prefix = upper ? "0X" : "0x";
        else if (base == 8) prefix = "0";
    }
    int prefixLen = static_cast<int>(strlen(prefix));
    // For -5 with %8.3d, n is 1, precisionZeros 2, body 4 with the sign, and pad 4, which gives
    // four spaces and then -005.
    int precisionZeros = spec.precision > n ? spec.precision - n : 0;
    int body = prefixLen + precisionZeros + n;
    int pad = spec.width > body ? spec.width - body : 0;

    // The zero flag gives way to left alignment and to an explicit precision.
    bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zeroPad) out.repeat(' ', pad);
    // The prefix goes out between space padding and zero padding, so -5 with %06d becomes -00005.
    for (int i = 0; i < prefixLen; ++i) out.put(prefix[i]);
    if (zeroPad) out.repeat('0', pad);
    out.repeat('0', precisionZeros);
    while (n > 0) out.put(digits[--n]);
    if (spec.left) out.repeat(' ', pad);
}

void formatString(Out& out, const Spec& spec, const char* s) {
    if (s == nullptr) s = "(null)";
    // The precision is tested as well as the terminator, and before the length can pass it; a
    // string cut by a precision therefore needs no terminator within the printed part, apart from
    // the byte at the cut.
    int len = 0;
    while (s[len] != 0 && (spec.precision < 0 || len < spec.precision)) ++len;
    int pad = spec.width > len ? spec.width - len : 0;
    if (!spec.left) out.repeat(' ', pad);
    for (int i = 0; i < len; ++i) out.put(s[i]);
    if (spec.left) out.repeat(' ', pad);
}

}  // namespace

int klibVsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    Out out{buf, size, 0};
    bool failed = false;

    for (const char* p = fmt; *p != 0 && !failed; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        ++p;
        Spec spec;
        // Flags may come in mixed order and repeat. A leading 0 is taken here as the flag, so the
        // width starts at the next digit: %08d has width 8.
        for (;; ++p) {
            if (*p == '-') spec.left = true;
            else if (*p == '0') spec.zero = true;
            else if (*p == '+') spec.plus = true;
            else if (*p == ' ') spec.space = true;
            else if (*p == '#') spec.alt = true;
            else break;
        }
        if (*p == '*') {
            spec.width = va_arg(ap, int);
            // A negative width argument means left alignment with its absolute value, so -6 acts
            // like a width of 6 with the minus flag.
            if (spec.width < 0) {
                spec.left = true;
                spec.width = -spec.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            // A dot without digits counts as precision 0.
            spec.precision = 0;
            if (*p == '*') {
                // A negative argument acts as if no precision had been given, because the
                // formatters test for values below 0.
                spec.precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
            }
        }
        int length = 0;  // -2 hh, -1 h, 0 int, 1 long, 2 long long
        if (*p == 'h') {
            length = -1;
            if (*++p == 'h') {
                length = -2;
                ++p;
            }
        } else if (*p == 'l') {
            length = 1;
            if (*++p == 'l') {
                length = 2;
                ++p;
            }
        } else if (*p == 'z') {
            // Arguments with z are fetched as long, which relies on size_t having the same width.
            length = 1;
            ++p;
        }

        switch (*p) {
        case 'd':
        case 'i': {
            long long v;
            if (length == 2) v = va_arg(ap, long long);
            else if (length == 1) v = va_arg(ap, long);
            else v = va_arg(ap, int);
            // Shorter types reach a variadic call promoted to int, so they are fetched as int and
            // narrowed here: 300 with %hhd prints 44.
            if (length == -1) v = static_cast<short>(v);
            if (length == -2) v = static_cast<signed char>(v);
            // Negating in unsigned arithmetic keeps the most negative value defined, as its
            // magnitude does not fit the signed type.
            unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v)
                                           : static_cast<unsigned long long>(v);
            formatInteger(out, spec, mag, v < 0, 10, false, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            if (length == 2) v = va_arg(ap, unsigned long long);
            else if (length == 1) v = va_arg(ap, unsigned long);
            else v = va_arg(ap, unsigned int);
            if (length == -1) v = static_cast<unsigned short>(v);
            if (length == -2) v = static_cast<unsigned char>(v);
            unsigned base = *p == 'u' ? 10u : (*p == 'o' ? 8u : 16u);
            formatInteger(out, spec, v, false, base, *p == 'X', false);
            break;
        }
        case 'p': {
            Spec ptr = spec;
            // Forces the 0x prefix, but a null pointer prints as plain 0 because formatInteger
            // gives zero no prefix.
            ptr.alt = true;
            formatInteger(out, ptr, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16, false, false);
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            int pad = spec.width > 1 ? spec.width - 1 : 0;
            if (!spec.left) out.repeat(' ', pad);
            out.put(c);
            if (spec.left) out.repeat(' ', pad);
            break;
        }
        case 's': formatString(out, spec, va_arg(ap, const char*)); break;
        case '%': out.put('%'); break;
        // An unknown conversion ends the loop and makes the result -1; the text so far is still
        // terminated below.
        default: failed = true; break;
        }
        // When the format ends inside a conversion, p already stands on the terminator, and the
        // loop's own increment would step past it.
        if (*p == 0) break;
    }

    // Cut text ends in the last byte: abcdef with size 4 leaves abc and returns 6. With size 0 the
    // buffer is not touched, so a caller can measure first.
    if (size > 0) buf[out.pos < size ? out.pos : size - 1] = 0;
    return failed ? -1 : static_cast<int>(out.pos);
}

int klibSnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = klibVsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
