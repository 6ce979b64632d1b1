#include "formats/tar.h"

#include "kernel/hw.h"
#include "kernel/klib/klib.h"

namespace {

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

// The checksum field: leading blanks, then at least one digit; the first
// character that is not one ends the number.
bool parseChecksum(const u8* field, u32* value) {
    u32 i = 0;
    while (i < kChecksumLength && field[i] == ' ') ++i;
    u32 v = 0;
    u32 digits = 0;
    for (; i < kChecksumLength && field[i] >= '0' && field[i] <= '7'; ++i, ++digits)
        v = v << 3 | static_cast<u32>(field[i] - '0');
    *value = v;
    return digits != 0;
}

// The walk over any archive: `read` copies the header block at an offset,
// `visit` receives the offset of a member's header and its size. A member is
// visited only when its data lies inside the archive.
template <typename Read, typename Visit>
u32 walkMembers(u64 size, Read read, Visit visit) {
    u32 members = 0;
    u64 offset = 0;
    // Every step moves on by at least one block, so the walk ends.
    while (size - offset >= kTarBlockSize) {
        TarHeader header;
        read(offset, &header);
        if (!tarHeaderValid(&header)) break;
        u64 memberSize = 0;
        if (!tarMemberSize(&header, &memberSize)) memberSize = 0;
        u64 room = size - offset - kTarBlockSize;
        if (memberSize > room) break;
        visit(offset, &header, memberSize);
        ++members;
        u64 padded = memberSize + (kTarBlockSize - 1);
        padded -= padded % kTarBlockSize;
        // The padding of the last member may be cut off.
        if (padded >= room) break;
        offset += kTarBlockSize + padded;
    }
    return members;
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

bool tarCheckHeader(const u8* block) {
    u32 stored = 0;
    if (block == nullptr || !parseChecksum(block + kChecksumOffset, &stored)) return false;
    // The checksum is taken with its own field as blanks; old writers summed
    // signed bytes, so either sum is accepted.
    u32 unsignedSum = 0;
    s32 signedSum = 0;
    for (u32 i = 0; i < kTarBlockSize; ++i) {
        bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
        u8 b = inField ? static_cast<u8>(' ') : block[i];
        unsignedSum += b;
        signedSum += static_cast<s8>(b);
    }
    return stored == unsignedSum || stored == static_cast<u32>(signedSum);
}

bool tarHeaderValid(const TarHeader* header) { return tarCheckHeader(reinterpret_cast<const u8*>(header)); }

bool tarIsArchive(u64 data, u64 size) {
    if (size < kTarBlockSize) return false;
    TarHeader header;
    hwPhysRead(data, &header, sizeof(header));
    return tarHeaderValid(&header);
}

bool tarIsArchive(const u8* buffer, u64 size) {
    return buffer != nullptr && size >= kTarBlockSize && tarCheckHeader(buffer);
}

u32 tarWalk(u64 data, u64 size, TarMemberCallback callback, void* context) {
    return walkMembers(
        size, [data](u64 offset, TarHeader* header) { hwPhysRead(data + offset, header, sizeof(*header)); },
        [data, callback, context](u64 offset, const TarHeader*, u64 memberSize) {
            if (callback != nullptr)
                callback(data + offset, static_cast<u32>(memberSize), static_cast<u32>(memberSize >> 32), context);
        });
}

u32 tarWalk(const u8* archive, u64 size, TarVisitor visitor, void* context) {
    if (archive == nullptr || visitor == nullptr) return 0;
    return walkMembers(
        size, [archive](u64 offset, TarHeader* header) { memcpy(header, archive + offset, sizeof(*header)); },
        [archive, visitor, context](u64 offset, const TarHeader*, u64 memberSize) {
            visitor(archive + offset, memberSize, context);
        });
}
