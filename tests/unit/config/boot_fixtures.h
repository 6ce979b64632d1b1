// Test support: Multiboot information and boot modules as a loader leaves
// them, built in sim memory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "config/bootinfo.h"
#include "tests/sim/sim_machine.h"

inline constexpr u32 kMb2Info = 0x10000;
inline constexpr u32 kMb1Info = 0x9000;
inline constexpr u32 kMb1CommandLine = 0xA000;
inline constexpr u32 kMb1ModuleTable = 0xB000;
inline constexpr u32 kModuleStrings = 0xC000;     // 0x100 bytes per module
inline constexpr u32 kModuleContents = 0x200000;  // 0x10000 bytes per module

struct Mb2TagSpec {
    u32 type;
    std::vector<u8> payload;
};

inline std::vector<u8> textBytes(const std::string& s) {
    std::vector<u8> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

template <typename T>
inline std::vector<u8> rawBytes(const T& value) {
    std::vector<u8> v(sizeof(T));
    std::memcpy(v.data(), &value, sizeof(T));
    return v;
}

inline void appendRaw(std::vector<u8>* to, const std::vector<u8>& bytes) {
    to->insert(to->end(), bytes.begin(), bytes.end());
}

// The tags, each 8 + payload bytes and padded to 8, then an end tag; returns
// the total size.
inline u32 writeMb2At(u32 at, const std::vector<Mb2TagSpec>& tags) {
    std::vector<u8> info(8, 0);
    for (const Mb2TagSpec& tag : tags) {
        u32 size = static_cast<u32>(8 + tag.payload.size());
        size_t offset = info.size();
        info.resize(offset + ((size + 7) & ~7u), 0);
        std::memcpy(&info[offset], &tag.type, 4);
        std::memcpy(&info[offset + 4], &size, 4);
        if (!tag.payload.empty()) std::memcpy(&info[offset + 8], tag.payload.data(), tag.payload.size());
    }
    info.resize(info.size() + 8, 0);
    info[info.size() - 4] = 8;
    u32 total = static_cast<u32>(info.size());
    std::memcpy(&info[0], &total, 4);
    sim().writeBytes(at, info.data(), info.size());
    return total;
}

inline u32 bootMb2(const std::vector<Mb2TagSpec>& tags) {
    u32 total = writeMb2At(kMb2Info, tags);
    bootInfoRecord(kMultiboot2Magic, kMb2Info);
    return total;
}

// A module: its contents go to its own 64 KB slot; start and end can be set
// to describe a broken range instead.
struct ModuleSpec {
    std::string contents;
    std::string string;
    bool hasString = true;
    u32 start = 0;
    u32 end = 0;
};

inline void placeModule(u32 index, const ModuleSpec& m, u32* start, u32* end, u32* string) {
    *start = kModuleContents + index * 0x10000;
    sim().writeBytes(*start, m.contents.data(), m.contents.size());
    *end = *start + static_cast<u32>(m.contents.size());
    if (m.start != 0 || m.end != 0) {
        *start = m.start;
        *end = m.end;
    }
    *string = kModuleStrings + index * 0x100;
    sim().writeBytes(*string, m.string.c_str(), m.string.size() + 1);
    if (!m.hasString) *string = 0;
}

inline std::vector<u8> moduleTag(u32 start, u32 end, const std::string& string) {
    std::vector<u8> p = rawBytes(start);
    appendRaw(&p, rawBytes(end));
    appendRaw(&p, textBytes(string));
    return p;
}

// Multiboot-1 information with modules and, optionally, a command line.
inline Mb1Info bootMb1(const std::vector<ModuleSpec>& modules, const char* commandLine = nullptr) {
    Mb1Info r{};
    r.flags = kMb1FlagModules;
    r.modsCount = static_cast<u32>(modules.size());
    r.modsAddr = kMb1ModuleTable;
    for (u32 i = 0; i < modules.size(); ++i) {
        Mb1Module entry{};
        u32 start = 0, end = 0, string = 0;
        placeModule(i, modules[i], &start, &end, &string);
        entry.start = start;
        entry.end = end;
        entry.string = string;
        sim().writeBytes(kMb1ModuleTable + i * sizeof(Mb1Module), &entry, sizeof(entry));
    }
    if (commandLine != nullptr) {
        r.flags |= kMb1FlagCommandLine;
        r.cmdline = kMb1CommandLine;
        sim().writeBytes(kMb1CommandLine, commandLine, std::strlen(commandLine) + 1);
    }
    sim().writeBytes(kMb1Info, &r, sizeof(r));
    bootInfoRecord(kMultiboot1Magic, kMb1Info);
    return r;
}

// Multiboot-2 information with module tags and, optionally, a command line.
inline void bootMb2Modules(const std::vector<ModuleSpec>& modules, const char* commandLine = nullptr) {
    std::vector<Mb2TagSpec> tags;
    if (commandLine != nullptr) tags.push_back({kMb2TagCommandLine, textBytes(commandLine)});
    for (u32 i = 0; i < modules.size(); ++i) {
        u32 start = 0, end = 0, string = 0;
        placeModule(i, modules[i], &start, &end, &string);
        tags.push_back({kMb2TagModule, moduleTag(start, end, modules[i].string)});
    }
    bootMb2(tags);
}

inline Mb1Module mb1ModuleAt(u32 entry) {
    Mb1Module m{};
    sim().readBytes(entry, &m, sizeof(m));
    return m;
}
