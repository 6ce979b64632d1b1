// The character tables of the FAT file system's names, generated at build
// time (tools/gen_fat_tables.py): code page 932 to Unicode and back, and the
// Unicode simple upper-case mapping. Each is sorted by its first member.
#pragma once

#include "kernel/types.h"

struct FatCodePair {
    u16 from;
    u16 to;
};

// Code page 932 characters from 0x80 on (single bytes 0xA1-0xDF, double
// bytes lead byte first) to Unicode.
extern const FatCodePair kFatCp932ToUnicode[];
extern const u32 kFatCp932ToUnicodeCount;
// Unicode (from 0x80 on) to code page 932.
extern const FatCodePair kFatUnicodeToCp932[];
extern const u32 kFatUnicodeToCp932Count;
// Unicode characters of the Basic Multilingual Plane to their simple upper case.
extern const FatCodePair kFatUpperCase[];
extern const u32 kFatUpperCaseCount;
