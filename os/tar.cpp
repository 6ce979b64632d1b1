#include "os/tar.h"

#include "kernel/hw.h"
#include "kernel/klib/klib.h"

namespace {

constexpr char kUstarMagic[5] = {'u', 's', 't', 'a', 'r'};
constexpr u32 kChecksumOffset = offsetof(TarHeader, checksum);
constexpr u32 kChecksumLength = sizeof(TarHeader::checksum);

// An octal field: leading blanks, digits, then a zero or blank or the end
// of the field. Anything else, or a value past 64 bits, is refused.
bool parseOctal(const char* field, u32 length, u64* value) {
    u32 i = 0;
    while (i < length && field[i] == ' ') ++i;
    u64 v = 0;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v > (~0ull >> 3)) return false;
        v = v << 3 | static_cast<u64>(field[i] - '0');
    }
    for (; i < length; ++i) {
        if (field[i] != 0 && field[i] != ' ') return false;
    }
    *value = v;
    return true;
}

}  // namespace

bool tarMemberSize(const TarHeader* header, u64* size) {
    const u8* field = reinterpret_cast<const u8*>(header->size);
    constexpr u32 length = sizeof(TarHeader::size);
    if ((field[0] & 0x80) == 0) return parseOctal(header->size, length, size);
    // GNU base-256: bit 7 of the first byte marks it, bit 6 would make it
    // negative; the remaining 11 bytes must fit 64 bits.
    if ((field[0] & 0x40) != 0) return false;
    if ((field[0] & 0x3F) != 0 || field[1] != 0 || field[2] != 0 || field[3] != 0) return false;
    u64 v = 0;
    for (u32 i = 4; i < length; ++i) v = v << 8 | field[i];
    *size = v;
    return true;
}

bool tarHeaderValid(const TarHeader* header) {
    if (memcmp(header->magic, kUstarMagic, sizeof(kUstarMagic)) != 0) return false;
    u64 stored = 0;
    if (!parseOctal(header->checksum, kChecksumLength, &stored)) return false;
    // The checksum is taken with its own field as blanks; old writers summed
    // signed bytes, so either sum is accepted.
    const u8* bytes = reinterpret_cast<const u8*>(header);
    u32 unsignedSum = 0;
    s32 signedSum = 0;
    for (u32 i = 0; i < kTarBlockSize; ++i) {
        bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
        u8 b = inField ? static_cast<u8>(' ') : bytes[i];
        unsignedSum += b;
        signedSum += static_cast<s8>(b);
    }
    return stored == unsignedSum || stored == static_cast<u64>(static_cast<u32>(signedSum));
}

bool tarIsArchive(u64 data, u64 size) {
    if (size < kTarBlockSize) return false;
    TarHeader header;
    hwPhysRead(data, &header, sizeof(header));
    return tarHeaderValid(&header);
}

u32 tarWalk(u64 data, u64 size, TarMemberCallback callback, void* context) {
    u32 members = 0;
    u64 offset = 0;
    // Every step moves on by at least one block, so the walk ends.
    while (size - offset >= kTarBlockSize) {
        TarHeader header;
        hwPhysRead(data + offset, &header, sizeof(header));
        u64 memberSize = 0;
        if (!tarHeaderValid(&header) || !tarMemberSize(&header, &memberSize)) break;
        u64 room = size - offset - kTarBlockSize;
        if (memberSize > room) break;
        if (callback != nullptr)
            callback(data + offset, static_cast<u32>(memberSize), static_cast<u32>(memberSize >> 32), context);
        ++members;
        u64 padded = memberSize + (kTarBlockSize - 1);
        padded -= padded % kTarBlockSize;
        // The padding of the last member may be cut off.
        if (padded >= room) break;
        offset += kTarBlockSize + padded;
    }
    return members;
}
