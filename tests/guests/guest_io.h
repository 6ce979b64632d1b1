/*
 * What every test guest needs to talk: port and MSR access, the TSC, a
 * 16550 serial port (base in `com`; 0 prints nothing) and the command-line
 * words. Included by one guest source each, so everything is static.
 */
#pragma once

/* Output is polled, with no interrupts: putText feeds putChar one byte at a time, and putHex and
   putDec build their digits on the stack before handing them to putText. `com` must be set before
   serialInit, and serialInit must run before the first output. findWord's result, null included,
   can go straight into hexValue, which is how a guest can read its port base from the command
   line. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

/* The longest text a guest prints or a command line it searches. */
#define GUEST_TEXT_MAX 4096u

static u16 com;

/* ---- Ports, MSRs, TSC ----------------------------------------------------- */

static inline void outb(u16 port, u8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
static inline u8 inb(u16 port) {
    u8 v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline u64 rdmsr(u32 msr) {
    u32 lo, hi;
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64)hi << 32 | lo;
}
static inline void wrmsr(u32 msr, u64 v) { __asm__ volatile("wrmsr" : : "c"(msr), "a"((u32)v), "d"((u32)(v >> 32))); }
static inline u64 rdtsc(void) {
    u32 lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64)hi << 32 | lo;
}

/* ---- Serial output --------------------------------------------------------- */

static void serialInit(void) {
    if (com == 0) return;
    outb(com + 1, 0x00);
    /* With the divisor latch bit set, offsets 0 and 1 take the divisor; writing 0x03 below clears
       it again and selects 8N1. */
    outb(com + 3, 0x80);
    outb(com + 0, 0x01); /* 115200 baud */
    outb(com + 1, 0x00);
    outb(com + 3, 0x03);
    outb(com + 2, 0xC7);
    outb(com + 4, 0x03);
}

static void putChar(char ch) {
    if (com == 0) return;
    /* The wait for an empty transmit register is bounded, so a stuck port slows the guest but
       cannot hang it. */
    for (u32 spin = 0; spin < 100000 && (inb(com + 5) & 0x20) == 0; ++spin) {
    }
    outb(com, (u8)ch);
}

static void putText(const char* s) {
    for (u32 i = 0; s[i] != 0 && i < GUEST_TEXT_MAX; ++i) {
        if (s[i] == '\n') putChar('\r');
        putChar(s[i]);
    }
}

static void putHex(u64 v, u32 digits) {
    char buffer[17];
    for (u32 i = 0; i < digits && i < 16; ++i) {
        /* Highest digit first: 0x2F8 with 4 digits gives 0, 2, F, 8. */
        u32 nibble = (u32)(v >> (4 * (digits - 1 - i))) & 0xF;
        buffer[i] = (char)(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
    }
    buffer[digits < 16 ? digits : 16] = 0;
    putText("0x");
    putText(buffer);
}

static void putDec(u32 v) {
    char buffer[11];
    /* Filled backwards; ten digits hold 4294967295. */
    u32 at = 10;
    buffer[at] = 0;
    do {
        buffer[--at] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0 && at > 0);
    putText(buffer + at);
}

/* ---- The command line -------------------------------------------------------- */

static const char* findWord(const char* line, const char* word) {
    if (line == 0) return 0;
    for (u32 i = 0; line[i] != 0 && i < GUEST_TEXT_MAX; ++i) {
        /* A word counts only at the line's start or after a space. */
        if (i != 0 && line[i - 1] != ' ') continue;
        u32 k = 0;
        while (word[k] != 0 && line[i + k] == word[k]) ++k;
        if (word[k] == 0) return line + i + k;
    }
    return 0;
}

static u32 hexValue(const char* at, u32* value) {
    if (at == 0 || at[0] != '0' || (at[1] != 'x' && at[1] != 'X')) return 0;
    u32 v = 0, n = 0;
    /* Stopping after eight digits keeps the value within 32 bits. */
    for (at += 2; n < 8; ++at, ++n) {
        char ch = *at;
        u32 d = ch >= '0' && ch <= '9'   ? (u32)(ch - '0')
                : ch >= 'a' && ch <= 'f' ? (u32)(ch - 'a' + 10)
                : ch >= 'A' && ch <= 'F' ? (u32)(ch - 'A' + 10)
                                         : 16;
        if (d == 16) break;
        v = v << 4 | d;
    }
    *value = v;
    return n != 0;
}
