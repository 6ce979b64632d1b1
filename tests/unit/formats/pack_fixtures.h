// Packed images for tests: raw deflate streams from zlib's own deflate, gzip
// members with any of the optional header fields, zip archives of stored or
// deflated entries, and ustar members. Include this header last: zlib's
// prefix renames common words by macro.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kernel/types.h"
#include "zlib.h"

namespace packfix {

// A directory of this test process's own below the system's temporary one:
// the same test built twice (plain and with a sanitizer) runs at the same
// time, and files of a fixed name must not be shared between them.
inline std::string scratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/qv_unit_" +
                      std::to_string(static_cast<long>(getpid())) + "/";
    mkdir(dir.c_str(), 0700);
    return dir;
}

inline void* zAlloc(void*, uInt items, uInt size) { return std::calloc(items, size); }
inline void zFree(void*, void* p) { std::free(p); }

// A raw deflate stream (no zlib header), as gzip and zip carry it.
inline std::string deflateRaw(const std::string& data, int level = 6) {
    z_stream zs{};
    zs.zalloc = zAlloc;
    zs.zfree = zFree;
    if (deflateInit2_(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                      static_cast<int>(sizeof(z_stream))) != Z_OK)
        std::abort();
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<const Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline u32 crcOf(const std::string& data) {
    return static_cast<u32>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline void put16(std::string* s, u32 v) {
    s->push_back(static_cast<char>(v));
    s->push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string* s, u32 v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

struct GzipFields {
    bool extra = false;
    std::string extraData;
    bool name = false;
    std::string fileName;
    bool comment = false;
    std::string commentText;
    bool headerCrc = false;
};

// One gzip member: header with the chosen fields, deflate data, trailer.
inline std::string gzipMember(const std::string& data, const GzipFields& f = {}, int level = 6) {
    std::string h = {'\x1F', '\x8B', 8, 0, 0x11, 0x22, 0x33, 0x44, 0, 3};
    u8 flags = 0;
    if (f.extra) {
        flags |= 1u << 2;
        put16(&h, static_cast<u32>(f.extraData.size()));
        h += f.extraData;
    }
    if (f.name) {
        flags |= 1u << 3;
        h += f.fileName;
        h.push_back('\0');
    }
    if (f.comment) {
        flags |= 1u << 4;
        h += f.commentText;
        h.push_back('\0');
    }
    if (f.headerCrc) {
        flags |= 1u << 1;
        h[3] = static_cast<char>(flags);
        put16(&h, crcOf(h) & 0xFFFF);
    }
    h[3] = static_cast<char>(flags);
    std::string m = h + deflateRaw(data, level);
    put32(&m, crcOf(data));
    put32(&m, static_cast<u32>(data.size()));
    return m;
}

struct ZipEntry {
    std::string name;
    std::string data;
    bool stored = false;
};

// A zip archive: local headers with their data, the central directory, the
// end record (with an optional comment behind it).
inline std::string zipArchive(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
    std::string body, central;
    for (const ZipEntry& e : entries) {
        std::string packed = e.stored ? e.data : deflateRaw(e.data);
        u32 method = e.stored ? 0 : 8;
        u32 offset = static_cast<u32>(body.size());
        std::string local;
        put32(&local, 0x04034B50);
        put16(&local, 20);
        put16(&local, 0);
        put16(&local, method);
        put32(&local, 0);
        put32(&local, crcOf(e.data));
        put32(&local, static_cast<u32>(packed.size()));
        put32(&local, static_cast<u32>(e.data.size()));
        put16(&local, static_cast<u32>(e.name.size()));
        put16(&local, 0);
        body += local + e.name + packed;
        std::string c;
        put32(&c, 0x02014B50);
        put16(&c, 20);
        put16(&c, 20);
        put16(&c, 0);
        put16(&c, method);
        put32(&c, 0);
        put32(&c, crcOf(e.data));
        put32(&c, static_cast<u32>(packed.size()));
        put32(&c, static_cast<u32>(e.data.size()));
        put16(&c, static_cast<u32>(e.name.size()));
        put16(&c, 0);
        put16(&c, 0);
        put16(&c, 0);
        put16(&c, 0);
        put32(&c, 0);
        put32(&c, offset);
        central += c + e.name;
    }
    std::string end;
    put32(&end, 0x06054B50);
    put16(&end, 0);
    put16(&end, 0);
    put16(&end, static_cast<u32>(entries.size()));
    put16(&end, static_cast<u32>(entries.size()));
    put32(&end, static_cast<u32>(central.size()));
    put32(&end, static_cast<u32>(body.size()));
    put16(&end, static_cast<u32>(comment.size()));
    return body + central + end + comment;
}

// A ustar member as POSIX tar writes it; declaredSize overrides the size field.
inline std::string tarMember(const std::string& name, const std::string& data, u64 declaredSize = ~0ull) {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size() < 100 ? name.size() : 100);
    std::memcpy(&h[100], "0000644", 8);
    std::memcpy(&h[108], "0000000", 8);
    std::memcpy(&h[116], "0000000", 8);
    char size[13];
    std::snprintf(size, sizeof(size), "%011llo",
                  static_cast<unsigned long long>(declaredSize != ~0ull ? declaredSize : data.size()));
    std::memcpy(&h[124], size, 12);
    std::memcpy(&h[136], "14500000000", 12);
    h[156] = '0';
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    std::memset(&h[148], ' ', 8);
    u32 sum = 0;
    for (char c : h) sum += static_cast<u8>(c);
    char checksum[8];
    std::snprintf(checksum, sizeof(checksum), "%06o", sum);
    std::memcpy(&h[148], checksum, 7);
    std::string padded = data;
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return h + padded;
}

// Data that compresses like a real image: text with some noise in it.
inline std::string imageLike(size_t size, u32 seed = 1) {
    std::string s;
    s.reserve(size);
    u32 x = seed;
    static const char* const kWords[] = {"kernel ",
                                         "page ",
                                         "0x1000 ",
                                         "interrupt ",
                                         "\x7f"
                                         "ELF",
                                         "\0\0\0\0",
                                         "vector ",
                                         "table\n"};
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        if ((x >> 24) < 40) {
            s.push_back(static_cast<char>(x >> 8));
        } else {
            const char* w = kWords[(x >> 16) % 8];
            s.append(w, (x >> 16) % 8 == 5 ? 4 : std::strlen(w));
        }
    }
    s.resize(size);
    return s;
}

}  // namespace packfix
