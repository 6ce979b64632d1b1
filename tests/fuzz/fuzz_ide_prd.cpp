// libFuzzer target: the reader of a guest's IDE bus-master PRD table. The
// input is the table address (near the end of the OS's memory or anywhere),
// the byte count, the room and the table bytes, placed in guest memory.
// Whatever the input, an accepted table has at most room entries, each one
// is the bytes the guest wrote, the last and only the last ends the table,
// the entries cover the byte count and all but the last fall short of it,
// and every entry was read from the OS's own memory.
#include <cstring>
#include <vector>

#include "storage/guest_transfer.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u32 kOsType = 2;
constexpr u64 kOwnBase = 0x100000;
constexpr u64 kOwnSize = 0x100000;
constexpr u32 kMaxRoom = 8192;

MemRange nodes[1];
GuestMemory view;
bool ready;
IdePrdEntry out[kMaxRoom];

void setUp() {
    sim().reset();
    nodes[0] = {nullptr, nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
    gmInit(&view, nodes);
    gmAddOwnerType(&view, kOsType);
    ready = true;
}

template <typename T>
T take(const u8*& data, size_t& size) {
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

u32 bytesOf(const IdePrdEntry& e) {
    const u32 b = e.count & kIdePrdCountMask;
    return b != 0 ? b : kIdePrdZeroCountBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (!ready) setUp();
    const u16 where = take<u16>(data, size);
    const u32 byteCount = take<u32>(data, size);
    const u16 roomWord = take<u16>(data, size);
    // Mostly close to the end of the OS's memory, so tables run out of it.
    u32 address = (where & 0x8000) != 0 ? static_cast<u32>(kOwnBase + kOwnSize - (where & 0x7FFF))
                                        : static_cast<u32>(where) << 8;
    const u32 room = roomWord % (kMaxRoom + 1);
    const u64 base = address & kIdePrdTableAddressMask;
    if (base >= kOwnBase && base < kOwnBase + kOwnSize) {
        const u64 room64 = kOwnBase + kOwnSize - base;
        sim().writeBytes(base, data, size < room64 ? size : static_cast<size_t>(room64));
    }
    const u32 n = ataReadIdePrdTable(&view, address, byteCount, out, room);
    if (n == 0) return 0;
    if (n > room) __builtin_trap();
    if (base < kOwnBase || base + static_cast<u64>(n) * sizeof(IdePrdEntry) > kOwnBase + kOwnSize) __builtin_trap();
    u64 covered = 0;
    for (u32 i = 0; i < n; ++i) {
        IdePrdEntry inMemory{};
        sim().readBytes(base + static_cast<u64>(i) * sizeof(IdePrdEntry), &inMemory, sizeof(inMemory));
        if (memcmp(&inMemory, &out[i], sizeof(inMemory)) != 0) __builtin_trap();
        const bool last = (out[i].flags & kIdePrdEndOfTable) != 0;
        if (last != (i + 1 == n)) __builtin_trap();
        covered += bytesOf(out[i]);
        if (!last && covered >= byteCount) __builtin_trap();
    }
    if (covered < byteCount) __builtin_trap();
    return 0;
}
