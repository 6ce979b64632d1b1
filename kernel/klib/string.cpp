// Memory and string functions of the kernel (not built into host tests, which
// use the system's C library).
#include "kernel/klib/klib.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    // The destination is aligned first; x86 takes the then possibly
    // unaligned source words at nearly full speed.
    if (n >= 16) {
        // Bytes up to the next 4-byte boundary: an address ending in 1 gives 3. At most 3 are
        // taken, so n, at least 16 here, cannot wrap below zero.
        size_t head = (0u - reinterpret_cast<uintptr_t>(d)) & 3;
        n -= head;
        size_t words = n >> 2;
        // The string instructions advance d and s themselves, so each copy goes on where the last
        // one stopped.
        asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(head) : : "memory");
        asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
        n &= 3;
    }
    while (n-- > 0) *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    if (d == s || n == 0) return dst;
    // An ascending copy, as memcpy does, works when the destination starts below the source or
    // past its end. Otherwise the destination starts inside the source, and copying from the last
    // byte down reads each byte before it is overwritten.
    if (d < s || d >= s + n) return memcpy(dst, src, n);
    while (n-- > 0) d[n] = s[n];
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    u8* d = static_cast<u8*>(dst);
    u8 b = static_cast<u8>(c);
    if ((reinterpret_cast<uintptr_t>(d) & 3) == 0) {
        // Repeats the byte in all four positions: 0xAB becomes 0xABABABAB. An unaligned
        // destination is filled by the byte loop alone.
        u32 w = b * 0x01010101u;
        for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<u32*>(d) = w;
    }
    while (n-- > 0) *d++ = b;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) ++n;
    return n;
}

int strcmp(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    // Compared as unsigned bytes, so 0x80 sorts above 0x7F even where char is signed.
    return static_cast<u8>(*a) - static_cast<u8>(*b);
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        // Equal zeros end the comparison with 0, so nothing behind the terminators is read.
        if (*a != *b || *a == 0) return static_cast<u8>(*a) - static_cast<u8>(*b);
    }
    return 0;
}

int tolower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
int toupper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
int isdigit(int c) { return c >= '0' && c <= '9'; }
int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int isprint(int c) { return c >= 32 && c < 127; }
int isalpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int isalnum(int c) { return isalpha(c) || isdigit(c); }

int strncasecmp(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b) {
        // The casts keep bytes from 0x80 up positive; tolower leaves those unchanged.
        int x = tolower(static_cast<u8>(*a)), y = tolower(static_cast<u8>(*b));
        if (x != y || x == 0) return x - y;
    }
    return 0;
}

int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, ~static_cast<size_t>(0)); }

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++) != 0) {
    }
    return dst;
}

char* strncpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != 0; ++i) dst[i] = src[i];
    // Pads the rest with zeros. A source of n or more characters leaves no room for one, and the
    // result then has no terminator.
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

char* strcat(char* dst, const char* src) {
    // The caller provides room for both strings and one zero.
    strcpy(dst + strlen(dst), src);
    return dst;
}

char* strchr(const char* s, int c) {
    for (;; ++s) {
        // Tested before the end check, so searching for 0 finds the terminator.
        if (*s == static_cast<char>(c)) return const_cast<char*>(s);
        if (*s == 0) return nullptr;
    }
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == static_cast<char>(c)) last = s;
        if (*s == 0) return const_cast<char*>(last);
    }
}

char* strstr(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    for (; *haystack != 0; ++haystack) {
        if (strncmp(haystack, needle, n) == 0) return const_cast<char*>(haystack);
    }
    // An empty needle matches at the first character above; with an empty haystack too, the loop
    // never runs and the match is returned here.
    return n == 0 ? const_cast<char*>(haystack) : nullptr;
}

}  // extern "C"
