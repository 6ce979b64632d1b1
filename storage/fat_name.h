// 8.3 short names of the FAT file system.
#pragma once

#include "kernel/types.h"

// True when the text up to the next blank, tab or end is an 8.3 name: 1 to 8
// characters, optionally '.' and 1 to 3 characters. Stores its length.
bool fatCheckShortName(const char* text, u32* length);
