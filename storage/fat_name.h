// 8.3 short names of the FAT file system.
#pragma once

#include "kernel/types.h"

// True when the text up to the next blank, tab or end is an 8.3 name: 1 to 8
// characters, optionally '.' and 1 to 3 characters. Stores its length.
bool fatCheckShortName(const char* text, u32* length);

// ---- Code page 932 and case ------------------------------------------------

// Lead bytes of double-byte characters and the trail bytes that may follow.
bool fatIsLeadByte(u8 c);
bool fatIsTrailByte(u8 c);
// The Unicode character of a code page 932 character (below 0x80: itself);
// 0 when the code page has none.
u16 fatCp932ToUnicode(u16 code);
// The code page 932 character of a Unicode character; 0 when it has none.
u16 fatUnicodeToCp932(u16 unicode);
// The simple upper case of a Unicode character (itself when it has none).
u16 fatUpperCase(u16 unicode);
// The checksum a long-name entry carries of its 11-byte short name.
u8 fatShortNameSum(const u8* name);
