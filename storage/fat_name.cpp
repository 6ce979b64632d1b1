#include "storage/fat_name.h"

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
    if (name < 1 || name > 8) return false;
    if (dot && (extension < 1 || extension > 3)) return false;
    *length = n;
    return true;
}
