// libFuzzer target: the PRD-table checker on a data description a guest
// controls. The input is a command block (kind, command, OS, byte count,
// linear address) and the guest's PRD list; the OS owns 1 MB to 17 MB, 1 MB
// relocated behind it and a read-only window. Whatever the input, a table
// that is built has at most 600 entries, word-aligned even sizes of at most
// 4 MB, adds up to the byte count, and for a guest lies wholly in the
// OS's host memory (writable where the device writes); the sanitizer
// catches any write past the 600-entry table.
#include <cstring>
#include <vector>

#include "storage/guest_transfer.h"
#include "tests/sim/sim_machine.h"

namespace {

constexpr u16 kOs = 1;
constexpr u32 kOsType = 2;
constexpr u64 kMb = 0x100000;
constexpr u64 kOwnBase = kMb;
constexpr u64 kOwnSize = 16 * kMb;
constexpr u64 kRelocatedHost = 64 * kMb;
constexpr u64 kReadOnlyGuest = 48 * kMb;
constexpr u64 kReadOnlyHost = 80 * kMb;
constexpr u64 kReadOnlySize = 0x10000;

struct HostSpan {
    u64 base, size;
    bool writable;
};
const HostSpan kHost[] = {{kOwnBase, kOwnSize, true},
                          {kRelocatedHost, kMb, true},
                          {kReadOnlyHost, kReadOnlySize, false}};

MemRange nodes[2];
GuestMemory view;
bool ready;

void setUp() {
    sim().reset();
    nodes[0] = {&nodes[1], nullptr, nullptr, kOwnBase, kOwnSize, kOsType, kMemNoGuestAddress};
    nodes[1] = {nullptr, &nodes[0], nullptr, kRelocatedHost, kMb, kOsType, kOwnBase + kOwnSize};
    gmInit(&view, nodes);
    gmAddOwnerType(&view, kOsType);
    gmAddWindow(&view, kReadOnlyGuest, kReadOnlyHost, kReadOnlySize, true);
    ataSetGuestViews([](u16 os) -> const GuestMemory* { return os == kOs ? &view : nullptr; });
    ready = true;
}

bool inOsHost(u64 host, u64 size, bool deviceWrites) {
    for (const HostSpan& s : kHost)
        if (host >= s.base && size <= s.base + s.size - host && (s.writable || !deviceWrites)) return true;
    return false;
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

constexpr u8 kCommands[] = {0x25, 0x35, 0xC8, 0xCA, 0x60, 0x61, 0xA0, 0x06};
constexpr u32 kMaxEntries = 700;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (!ready) setUp();
    const u8 kindByte = take<u8>(data, size);
    const u8 commandByte = take<u8>(data, size);
    const u8 flags = take<u8>(data, size);
    AtaCmd cmd{};
    cmd.dataKind = kindByte % 5;
    cmd.command = kCommands[commandByte % sizeof(kCommands)];
    // Mostly the guest; now and then the hypervisor or a list it built.
    cmd.osNumber = (flags & 0x0F) == 0x0F ? kDrvOsHypervisor : (flags & 0x0F) == 0x0E ? 7 : kOs;
    cmd.hvPrdList = (flags & 0xF0) == 0xF0 ? 1 : 0;
    cmd.byteCount = take<u32>(data, size);
    cmd.linearAddress = take<u64>(data, size);
    const bool guest = cmd.osNumber != kDrvOsHypervisor && cmd.hvPrdList == 0 && cmd.dataKind != kAtaDataHvLinear;
    const bool deviceWrites = !ataIsWriteCommand(cmd.command);

    std::vector<AhciPrd> ahciList;
    std::vector<IdePrdEntry> ideList;
    u64 wantBytes = 0;
    if (cmd.dataKind == kAtaDataAhciPrd) {
        ahciList.resize(size / sizeof(AhciPrd) < kMaxEntries ? size / sizeof(AhciPrd) : kMaxEntries);
        if (!ahciList.empty()) memcpy(ahciList.data(), data, ahciList.size() * sizeof(AhciPrd));
        cmd.ahciPrd = ahciList.data();
        cmd.prdCount = static_cast<u32>(ahciList.size());
        wantBytes = cmd.byteCount;
    } else if (cmd.dataKind == kAtaDataIdePrd) {
        ideList.resize(size / sizeof(IdePrdEntry) < kMaxEntries ? size / sizeof(IdePrdEntry) : kMaxEntries);
        if (!ideList.empty()) memcpy(ideList.data(), data, ideList.size() * sizeof(IdePrdEntry));
        cmd.idePrd = ideList.data();
        cmd.prdCount = static_cast<u32>(ideList.size());
        wantBytes = cmd.byteCount;
    } else {
        wantBytes = cmd.byteCount != 0 ? cmd.byteCount : kAtaLinearDefaultBytes;
    }

    // Exactly the command table's room: a write past it is caught.
    std::vector<AhciPrd> table(kAtaMaxPrdEntries);
    const u32 n = ataBuildPrdTable(&cmd, table.data());
    if (n > kAtaMaxPrdEntries) __builtin_trap();
    if (n != 0) {
        u64 sum = 0;
        for (u32 i = 0; i < n; ++i) {
            const AhciPrd& e = table[i];
            const u64 host = static_cast<u64>(e.baseHigh) << 32 | e.baseLow;
            const u64 bytes = (e.countAndFlags & kAhciPrdCountMask) + 1ull;
            if ((host & 1) != 0 || (bytes & 1) != 0) __builtin_trap();
            if (guest && !inOsHost(host, bytes, deviceWrites)) __builtin_trap();
            sum += bytes;
        }
        if (sum != wantBytes) __builtin_trap();
    }

    // Narrowing a guest list never yields more entries than it has, nor
    // bytes outside its entries.
    if (!ahciList.empty()) {
        std::vector<AhciPrd> out(kAtaMaxPrdEntries);
        const u32 skip = flags;
        const u32 takeCount = cmd.byteCount & 0xFFFF;
        const u32 m = ataTrimPrdList(out.data(), ahciList.data(), static_cast<u32>(ahciList.size()),
                                     static_cast<u32>(cmd.linearAddress & 0xFFFFF), skip, takeCount);
        if (m > ahciList.size()) __builtin_trap();
        u64 kept = 0;
        for (u32 i = 0; i < m; ++i) kept += (out[i].countAndFlags & kAhciPrdCountMask) + 1ull;
        if (m != 0 && kept != static_cast<u64>(takeCount) * kAtaSectorBytes) __builtin_trap();
    }
    return 0;
}
