/*
 * Checks short-name syntax, classifies code page 932 bytes, converts characters to and from
 * Unicode, folds case and computes the short-name checksum. Conversion and folding share one
 * binary search, which needs its tables sorted by source code. No state is kept between calls.
 */
#include "storage/fat_name.h"

#include "storage/fat_tables.h"

// Stops at NUL, space or tab; length is written only on success. Bytes from 0x80 up pass, so a
// double-byte character uses two places.
bool fatCheckShortName(const char* text, u32* length) {
    u32 name = 0, extension = 0, n = 0;
    bool dot = false;
    for (; text[n] != 0 && text[n] != ' ' && text[n] != '\t'; ++n) {
        char c = text[n];
        if (c == '.') {
            if (dot) return false;
            dot = true;
            continue;
        }
        // Characters a short name cannot hold.
        if (static_cast<u8>(c) < 0x21 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
            c == '?' || c == '\\' || c == '|' || c == '+' || c == ',' || c == ';' || c == '=' || c == '[' || c == ']' ||
            static_cast<u8>(c) == 0x7F)
            return false;
        if (dot) ++extension;
        else ++name;
    }
    // "README.TXT" counts 6 and 3, giving length 10; ".TXT" and "A." fail.
    if (name < 1 || name > 8) return false;
    if (dot && (extension < 1 || extension > 3)) return false;
    *length = n;
    return true;
}

bool fatIsLeadByte(u8 c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool fatIsTrailByte(u8 c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

namespace {

// Halving search of a sorted table: at most 16 rounds for 65 536 entries.
u16 lookUp(const FatCodePair* table, u32 count, u16 from, u16 missing) {
    u32 low = 0, high = count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (table[middle].from == from) return table[middle].to;
        if (table[middle].from < from) low = middle + 1;
        else high = middle;
    }
    return missing;
}

}  // namespace

// Zero means no mapping, except for code 0 itself.
u16 fatCp932ToUnicode(u16 code) {
    if (code < 0x80) return code;
    return lookUp(kFatCp932ToUnicode, kFatCp932ToUnicodeCount, code, 0);
}

u16 fatUnicodeToCp932(u16 unicode) {
    if (unicode < 0x80) return unicode;
    return lookUp(kFatUnicodeToCp932, kFatUnicodeToCp932Count, unicode, 0);
}

// Characters without a table entry come back unchanged.
u16 fatUpperCase(u16 unicode) { return lookUp(kFatUpperCase, kFatUpperCaseCount, unicode, unicode); }

u8 fatShortNameSum(const u8* name) {
    u8 sum = 0;
    // Rotates right one bit, then adds modulo 256: sum 0x01 and byte 0x41 give 0xC1.
    for (u32 i = 0; i < 11; ++i) sum = static_cast<u8>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}
