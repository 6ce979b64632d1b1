// Small ELF executables for the loader tests: one loaded section at a
// chosen address with a symbol table, so that every field a probe or LOAD
// reads can be set wrong on purpose.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "formats/elf.h"
#include "kernel/types.h"

namespace ldrtest {

// Writes value at byte offset at in the host's byte order and grows the buffer with zeros when it
// is too short. Callers name T outright, since it decides how many bytes the field takes.
template <typename T>
void put(std::vector<u8>& b, size_t at, T value) {
    if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &value, sizeof(T));
}

constexpr u32 kPayloadOffset = 0x1000;

// An executable whose one loaded section is `payload` at `base` (file offset
// 0x1000), with a symbol table of `symbols`.
struct ElfSpec {
    // Picks the 64-bit layout; base and entry stay 32 bits wide even then.
    bool wide = false;
    u16 machine = kElfMachine386;
    u32 base = 0;
    u32 entry = 0;
    std::vector<u8> payload;
    std::vector<std::pair<std::string, u64>> symbols;
};

inline std::string buildElf(const ElfSpec& s) {
    // A string table opens with a zero byte, so name offset 0 is the empty name.
    std::vector<u8> strtab(1, 0);
    std::vector<u8> symtab(s.wide ? 24 : 16, 0);  // the null symbol
    for (const auto& sym : s.symbols) {
        const u32 name = static_cast<u32>(strtab.size());
        strtab.insert(strtab.end(), sym.first.begin(), sym.first.end());
        strtab.push_back(0);
        const size_t at = symtab.size();
        if (s.wide) {
            // The field order differs between the classes: the 64-bit entry has info and section
            // index ahead of value and size, the 32-bit one behind them. Index 1 is .text, the
            // section with the payload.
            put<u32>(symtab, at, name);
            put<u8>(symtab, at + 4, 0x11);  // global object
            put<u16>(symtab, at + 6, 1);
            put<u64>(symtab, at + 8, sym.second);
            put<u64>(symtab, at + 16, 4);
        } else {
            put<u32>(symtab, at, name);
            put<u32>(symtab, at + 4, static_cast<u32>(sym.second));
            put<u32>(symtab, at + 8, 4);
            put<u8>(symtab, at + 12, 0x11);
            put<u16>(symtab, at + 14, 1);
        }
    }
    // The length is given because the literal holds zero bytes. The name offsets in the section
    // table below, 1, 7, 15 and 23, count into this string.
    const std::string shstr("\0.text\0.symtab\0.strtab\0.shstrtab\0", 33);
    std::vector<u8> f(kPayloadOffset, 0);
    f.insert(f.end(), s.payload.begin(), s.payload.end());
    const u32 symOff = static_cast<u32>(f.size());
    f.insert(f.end(), symtab.begin(), symtab.end());
    const u32 strOff = static_cast<u32>(f.size());
    f.insert(f.end(), strtab.begin(), strtab.end());
    const u32 shstrOff = static_cast<u32>(f.size());
    f.insert(f.end(), shstr.begin(), shstr.end());
    while (f.size() % 8 != 0) f.push_back(0);
    const u32 shoff = static_cast<u32>(f.size());
    struct Sec {
        u32 name, type, flags, addr, offset, size, link, entsize;
    } secs[5] = {{0, 0, 0, 0, 0, 0, 0, 0},
                 {1, 1, 6, s.base, kPayloadOffset, static_cast<u32>(s.payload.size()), 0, 0},
                 {7, kElfSectionSymtab, 0, 0, symOff, static_cast<u32>(symtab.size()), 3, s.wide ? 24u : 16u},
                 {15, kElfSectionStrtab, 0, 0, strOff, static_cast<u32>(strtab.size()), 0, 0},
                 {23, kElfSectionStrtab, 0, 0, shstrOff, static_cast<u32>(shstr.size()), 0, 0}};
    for (const Sec& x : secs) {
        // Fields not written stay 0 through the resize in put. entsize is the last field and
        // brings each header to its full 64 or 40 bytes, so the next one starts in the right
        // place.
        const size_t at = f.size();
        if (s.wide) {
            put<u32>(f, at, x.name);
            put<u32>(f, at + 4, x.type);
            put<u64>(f, at + 8, x.flags);
            put<u64>(f, at + 16, x.addr);
            put<u64>(f, at + 24, x.offset);
            put<u64>(f, at + 32, x.size);
            put<u32>(f, at + 40, x.link);
            put<u64>(f, at + 56, x.entsize);
        } else {
            put<u32>(f, at, x.name);
            put<u32>(f, at + 4, x.type);
            put<u32>(f, at + 8, x.flags);
            put<u32>(f, at + 12, x.addr);
            put<u32>(f, at + 16, x.offset);
            put<u32>(f, at + 20, x.size);
            put<u32>(f, at + 24, x.link);
            put<u32>(f, at + 36, x.entsize);
        }
    }
    // The file header goes in last, into the zeroed first 0x1000 bytes, because shoff is known
    // only now. The program header offset stays 0: the file has sections only.
    put<u32>(f, 0, kElfMagic);
    f[4] = s.wide ? 2 : 1;
    f[5] = 1;
    f[6] = 1;
    put<u16>(f, 16, kElfTypeExec);
    put<u16>(f, 18, s.machine);
    put<u32>(f, 20, 1);
    if (s.wide) {
        put<u64>(f, 24, s.entry);
        put<u64>(f, 40, shoff);
        put<u16>(f, 52, 64);
        put<u16>(f, 58, 64);
        // Five section headers, of which number 4 holds the section names.
        put<u16>(f, 60, 5);
        put<u16>(f, 62, 4);
    } else {
        put<u32>(f, 24, s.entry);
        put<u32>(f, 32, shoff);
        put<u16>(f, 40, 52);
        put<u16>(f, 46, 40);
        put<u16>(f, 48, 5);
        put<u16>(f, 50, 4);
    }
    return std::string(f.begin(), f.end());
}

}  // namespace ldrtest
