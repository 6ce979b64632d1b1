#include "memory/guest_memory.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kernel/error.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/mem_fixture.h"

namespace {

constexpr u32 kOs = 2;  // the OS's own type (its boot-CPU APIC id)
constexpr u32 kOsUse = kMemTypeOsUseFirst + kOs;
constexpr u8 kBefore = 0xAA;

// The host side of the fake map: every byte any case could reach.
struct HostSpan {
    u64 base;
    u64 size;
};
const HostSpan kHost[] = {{0x0F000, 0x6000}, {0x1F000, 0x4000}, {0x2F000, 0x3000}, {0x8F000, 0x8000}};

struct Piece {
    u64 host;
    u32 length;
};

struct Case {
    const char* what;
    u64 guest;
    u32 size;
    std::vector<Piece> pieces;  // where the bytes land, in order; none: refused
};

// guest 0x10000-0x11FFF own RAM at its own address, 0x12000 another OS's
// page, 0x13000 device registers; guest 0x40000-0x41FFF is host
// 0x20000-0x21FFF and guest 0x42000 host 0x30000 (relocated ranges); the
// owner's windows: guest 0x80000 at host 0x90000 and the last page below
// 2^64 at host 0x95000.
const std::vector<Case> kCases = {
    {"inside one range", 0x10100, 0x200, {{0x10100, 0x200}}},
    {"to the last byte of a range", 0x11F00, 0x100, {{0x11F00, 0x100}}},
    {"crossing into a foreign page", 0x11F00, 0x101, {}},
    {"a foreign page", 0x12000, 4, {}},
    {"device registers", 0x13000, 4, {}},
    {"relocated range at its host address", 0x40000, 0x10, {{0x20000, 0x10}}},
    {"the host address of a relocated range", 0x20000, 0x10, {}},
    {"across two relocated ranges", 0x41FF0, 0x20, {{0x21FF0, 0x10}, {0x30000, 0x10}}},
    {"past the end of the relocated ranges", 0x42FF0, 0x20, {}},
    {"inside a window", 0x80010, 0x20, {{0x90010, 0x20}}},
    {"crossing a window's end", 0x80FF0, 0x20, {}},
    {"in front of a window", 0x7FFF0, 0x20, {}},
    {"the last bytes below 2^64", 0xFFFFFFFFFFFFFFF0ull, 0x10, {{0x95FF0, 0x10}}},
    {"wrapping at 2^64", 0xFFFFFFFFFFFFFFF0ull, 0x20, {}},
    {"above the OS's last range", 0x100000, 4, {}},
    {"below the OS's first range", 0xFFF0, 0x20, {}},
};

class GuestMemoryTest : public MemTest {
protected:
    void SetUp() override {
        MemTest::SetUp();
        sim().reset();
        list = makeList({{0x10000, 0x2000, kOs},
                         {0x12000, 0x1000, 0},
                         {0x13000, 0x1000, kMemTypeDevice},
                         {0x20000, 0x2000, kOs},
                         {0x30000, 0x1000, kOsUse}});
        nodeOf(0x20000)->guestAddress = 0x40000;
        nodeOf(0x30000)->guestAddress = 0x42000;
        gmInit(&gm, list);
        ASSERT_EQ(gmAddOwnerType(&gm, kOs), 0u);
        ASSERT_EQ(gmAddOwnerType(&gm, kOsUse), 0u);
        ASSERT_EQ(gmAddWindow(&gm, 0x80000, 0x90000, 0x1000), 0u);
        ASSERT_EQ(gmAddWindow(&gm, 0xFFFFFFFFFFFFF000ull, 0x95000, 0x1000), 0u);
        for (const HostSpan& h : kHost) {
            std::vector<u8> fill(h.size, kBefore);
            sim().writeBytes(h.base, fill.data(), fill.size());
        }
    }
    void TearDown() override {
        memFreeRangeList(list);
        list = nullptr;
        MemTest::TearDown();
    }
    MemRange* nodeOf(u64 base) {
        for (MemRange* n = list; n != nullptr; n = n->next)
            if (n->base == base) return n;
        return nullptr;
    }
    // Every host byte: what memory holds now.
    static std::vector<std::vector<u8>> snapshot() {
        std::vector<std::vector<u8>> out;
        for (const HostSpan& h : kHost) {
            std::vector<u8> bytes(h.size);
            sim().readBytes(h.base, bytes.data(), bytes.size());
            out.push_back(bytes);
        }
        return out;
    }
    // The snapshot with the pieces of a done case written.
    static std::vector<std::vector<u8>> expected(const std::vector<Piece>& pieces, const std::vector<u8>& data) {
        std::vector<std::vector<u8>> out = snapshot();
        u32 from = 0;
        for (const Piece& p : pieces) {
            for (u32 i = 0; i < p.length; ++i) {
                for (size_t s = 0; s < sizeof(kHost) / sizeof(kHost[0]); ++s) {
                    const u64 at = p.host + i;
                    if (at >= kHost[s].base && at < kHost[s].base + kHost[s].size)
                        out[s][at - kHost[s].base] = data[from + i];
                }
            }
            from += p.length;
        }
        return out;
    }

    MemRange* list = nullptr;
    GuestMemory gm{};
};

std::vector<u8> pattern(u32 size) {
    std::vector<u8> data(size);
    for (u32 i = 0; i < size; ++i) data[i] = static_cast<u8>(0x11 + i * 7);
    return data;
}

TEST_F(GuestMemoryTest, WritesLandByteExactlyOrNotAtAll) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::vector<u8> data = pattern(c.size);
        const auto want = c.pieces.empty() ? snapshot() : expected(c.pieces, data);
        errClear();
        const u32 error = gmWrite(&gm, c.guest, data.data(), c.size);
        EXPECT_EQ(error, c.pieces.empty() ? kErrGuestAddress : 0u);
        EXPECT_EQ(errGetLast(), c.pieces.empty() ? kErrGuestAddress : 0u);
        EXPECT_EQ(snapshot(), want);
        EXPECT_EQ(gmContains(&gm, c.guest, c.size), !c.pieces.empty());
    }
}

TEST_F(GuestMemoryTest, ReadsAndFillsFollowTheSameMap) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::vector<u8> data = pattern(c.size);
        u32 from = 0;
        for (const Piece& p : c.pieces) {
            sim().writeBytes(p.host, data.data() + from, p.length);
            from += p.length;
        }
        std::vector<u8> got(c.size, 0x5A);
        const u32 error = gmRead(&gm, c.guest, got.data(), c.size);
        EXPECT_EQ(error, c.pieces.empty() ? kErrGuestAddress : 0u);
        EXPECT_EQ(got, c.pieces.empty() ? std::vector<u8>(c.size, 0x5A) : data);

        const std::vector<u8> zeros(c.size, 0);
        const auto want = c.pieces.empty() ? snapshot() : expected(c.pieces, zeros);
        EXPECT_EQ(gmZero(&gm, c.guest, c.size), c.pieces.empty() ? kErrGuestAddress : 0u);
        EXPECT_EQ(snapshot(), want);
    }
}

TEST_F(GuestMemoryTest, MappingsCoverOneHostRunOnly) {
    GuestMapping m{};
    ASSERT_EQ(gmMap(&gm, 0x40010, 0x100, 0, &m), 0u);
    EXPECT_EQ(m.window, 0x20010u);  // without paging the seam reaches the host address itself
    gmUnmap(&m);
    EXPECT_EQ(m.window, 0u);
    // Guest-contiguous, host apart: no single window shows it.
    EXPECT_EQ(gmMap(&gm, 0x41FF0, 0x20, 0, &m), kErrGuestAddress);
    EXPECT_EQ(m.window, 0u);
    EXPECT_EQ(gmMap(&gm, 0x12000, 0x10, 0, &m), kErrGuestAddress);
    EXPECT_EQ(gmMap(&gm, 0x13000, 0x10, 0, &m), kErrGuestAddress);
}

TEST_F(GuestMemoryTest, AReadOnlyWindowIsReadButNeverWrittenFilledExchangedOrMapped) {
    // A ROM the OS may read and run, next to its writable window.
    ASSERT_EQ(gmAddWindow(&gm, 0x8F000, 0x8F000, 0x1000, true), 0u);
    EXPECT_TRUE(gmWritable(&gm, 0x80000, 0x1000));
    EXPECT_FALSE(gmWritable(&gm, 0x8FFFF, 1));
    EXPECT_FALSE(gmWritable(&gm, 0x8E000, 0x1001));  // reaching into it
    u8 byte = 0;
    ASSERT_EQ(gmRead(&gm, 0x8F010, &byte, 1), 0u);
    EXPECT_EQ(byte, kBefore);
    const auto before = snapshot();
    const u32 value = 0x12345678;
    EXPECT_EQ(gmWrite(&gm, 0x8F010, &value, 4), kErrGuestAddress);
    EXPECT_EQ(gmFill(&gm, 0x8F000, 0, 0x10), kErrGuestAddress);
    u32 seen = 0;
    EXPECT_EQ(gmCmpxchg32(&gm, 0x8F010, 0xAAAAAAAA, 1, &seen), kErrGuestAddress);
    u64 seen64 = 0;
    EXPECT_EQ(gmCmpxchg64(&gm, 0x8F010, 0, 1, &seen64), kErrGuestAddress);
    GuestMapping mapping{};
    EXPECT_EQ(gmMap(&gm, 0x8F000, 0x10, 0, &mapping), kErrGuestAddress);
    EXPECT_EQ(snapshot(), before);
    // A page window onto it reads and never writes.
    GuestPageWindow w{};
    ASSERT_TRUE(gmPageOpen(&gm, 0x8F000, 0, &w));
    ASSERT_EQ(gmPageRead(&w, &gm, 0x8F010, &byte, 1), 0u);
    EXPECT_EQ(byte, kBefore);
    EXPECT_EQ(gmPageWrite(&w, &gm, 0x8F010, &value, 4), kErrGuestAddress);
    gmPageClose(&w);
    EXPECT_EQ(snapshot(), before);
}

// A kept page window opens only onto a page that is wholly one run of the
// OS's memory, serves only inside it, and stops serving once the layout
// changes: a new window of the view, or an edit of the range list it reads.
TEST_F(GuestMemoryTest, KeptPageWindowsServeOnlyTheirPageWhileTheLayoutStands) {
    struct Open {
        const char* what;
        u64 guest;
        bool opens;
        u64 host;  // of the page's first byte
    };
    const Open opens[] = {
        {"own RAM", 0x10123, true, 0x10000},           {"a relocated range", 0x41800, true, 0x21000},
        {"an owner's window", 0x80FFF, true, 0x90000}, {"a foreign page", 0x12000, false, 0},
        {"device registers", 0x13010, false, 0},       {"outside every range", 0x100000, false, 0},
    };
    for (const Open& o : opens) {
        SCOPED_TRACE(o.what);
        GuestPageWindow w{};
        EXPECT_EQ(gmPageOpen(&gm, o.guest, 0, &w), o.opens);
        EXPECT_EQ(gmPageHolds(&w, &gm, o.guest, 1), o.opens);
        if (o.opens) EXPECT_EQ(w.window, static_cast<u32>(o.host));
        gmPageClose(&w);
        EXPECT_FALSE(gmPageHolds(&w, &gm, o.guest, 1));
    }

    GuestPageWindow w{};
    ASSERT_TRUE(gmPageOpen(&gm, 0x40000, 0, &w));
    const std::vector<u8> data = pattern(0x10);
    // A write through the window tells every copy of guest bytes.
    const u32 generation = gmGeneration();
    EXPECT_EQ(gmPageWrite(&w, &gm, 0x40FF0, data.data(), 0x10), 0u);
    EXPECT_NE(gmGeneration(), generation);
    std::vector<u8> got(0x10, 0);
    sim().readBytes(0x20FF0, got.data(), got.size());
    EXPECT_EQ(got, data);
    // Past the page's end, in front of it, for another view: refused, nothing moved.
    const auto before = snapshot();
    EXPECT_EQ(gmPageWrite(&w, &gm, 0x40FF8, data.data(), 0x10), kErrGuestAddress);
    EXPECT_EQ(gmPageWrite(&w, &gm, 0x3FFF8, data.data(), 0x4), kErrGuestAddress);
    GuestMemory other = gm;
    EXPECT_EQ(gmPageWrite(&w, &other, 0x40000, data.data(), 0x4), kErrGuestAddress);
    EXPECT_EQ(snapshot(), before);

    // The owner adds a window: the layout moved, the page is translated afresh.
    ASSERT_EQ(gmAddWindow(&gm, 0x70000, 0x8F000, 0x1000), 0u);
    EXPECT_FALSE(gmPageHolds(&w, &gm, 0x40000, 4));
    EXPECT_EQ(gmPageRead(&w, &gm, 0x40000, got.data(), 4), kErrGuestAddress);
    ASSERT_TRUE(gmPageOpen(&gm, 0x40000, 0, &w));
    // The range list the view reads changes: the same.
    memInsertAfter(nodeOf(0x30000), memNewRangeNode(0x50000, 0x1000, kOs));
    EXPECT_FALSE(gmPageHolds(&w, &gm, 0x40000, 4));
    EXPECT_EQ(gmPageWrite(&w, &gm, 0x40000, data.data(), 4), kErrGuestAddress);
    // The range moves to another guest address: the old page is gone, the
    // new one reaches the same host page.
    nodeOf(0x20000)->guestAddress = 0x60000;
    gmLayoutChanged();
    EXPECT_FALSE(gmPageHolds(&w, &gm, 0x40000, 4));
    EXPECT_FALSE(gmPageOpen(&gm, 0x40000, 0, &w));
    ASSERT_TRUE(gmPageOpen(&gm, 0x60000, 0, &w));
    EXPECT_EQ(w.window, 0x20000u);
    gmPageClose(&w);
}

TEST_F(GuestMemoryTest, WindowsAndTypesAreBounded) {
    GuestMemory other{};
    gmInit(&other, list);
    EXPECT_EQ(gmAddWindow(&other, 0x1000, 0x2000, 0), kErrGuestAddress);
    EXPECT_EQ(gmAddWindow(&other, 0xFFFFFFFFFFFFF000ull, 0x2000, 0x2000), kErrGuestAddress);
    EXPECT_EQ(gmAddWindow(&other, 0x1000, 0xFFFFFFFFFFFFF000ull, 0x2000), kErrGuestAddress);
    for (u32 i = 0; i < kGmMaxWindows; ++i) EXPECT_EQ(gmAddWindow(&other, 0x100000 * (i + 1), 0x100000, 0x1000), 0u);
    EXPECT_EQ(gmAddWindow(&other, 0x1000, 0x1000, 0x1000), kErrGuestAddress);
    EXPECT_EQ(gmAddOwnerType(&other, 1), 0u);
    EXPECT_EQ(gmAddOwnerType(&other, 2), 0u);
    EXPECT_EQ(gmAddOwnerType(&other, 3), kErrGuestAddress);
    // Without owner types the OS has no RAM: its ranges are not reached.
    GuestMemory none{};
    gmInit(&none, list);
    EXPECT_FALSE(gmContains(&none, 0x10000, 1));
}

struct LockedCase {
    const char* what;
    u64 guest;
    u64 host;  // where the qword lies; 0: refused
};

// The relocated and window mappings of the fixture, aligned and not.
const LockedCase kLockedCases[] = {
    {"own RAM", 0x10100, 0x10100},
    {"the last qword of a range", 0x11FF8, 0x11FF8},
    {"a relocated range", 0x41FF8, 0x21FF8},
    {"a window", 0x80FF8, 0x90FF8},
    {"the last qword below 2^64", 0xFFFFFFFFFFFFFFF8ull, 0x95FF8},
    {"unaligned inside a page", 0x10104, 0},
    {"a foreign page", 0x12000, 0},
    {"device registers", 0x13000, 0},
    {"the host address of a relocated range", 0x20000, 0},
};

TEST_F(GuestMemoryTest, QwordCompareExchangeSwapsOnlyOnAMatchAndOnlyInTheOsMemory) {
    for (const LockedCase& c : kLockedCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const u64 before = 0x1122334455667788ull;
        if (c.host != 0) sim().writeBytes(c.host, &before, 8);
        const auto untouched = snapshot();
        const u64 desired = 0xCAFEF00DDEADBEEFull;
        u64 seen = 0x5A5A;

        // A mismatch in either half leaves the qword as it was.
        for (const u64 expected : {before ^ 1, before ^ (1ull << 40)}) {
            const u32 error = gmCmpxchg64(&gm, c.guest, expected, desired, &seen);
            EXPECT_EQ(error, c.host != 0 ? 0u : kErrGuestAddress);
            EXPECT_EQ(seen, c.host != 0 ? before : 0x5A5Au);
            EXPECT_EQ(snapshot(), untouched);
        }
        EXPECT_EQ(gmCmpxchg64(&gm, c.guest, before, desired, &seen), c.host != 0 ? 0u : kErrGuestAddress);
        if (c.host == 0) {
            EXPECT_EQ(snapshot(), untouched);
            continue;
        }
        EXPECT_EQ(seen, before);
        u64 now = 0;
        sim().readBytes(c.host, &now, 8);
        EXPECT_EQ(now, desired);
    }
}

TEST_F(GuestMemoryTest, QwordCompareExchangesOfTwoCpusLoseNoUpdate) {
    // Each thread counts up by compare-exchange; the low half starts near
    // its top, so most updates carry into the high half.
    constexpr u64 kGuest = 0x10200;
    constexpr u64 kStart = 0x00000001FFFFF000ull;
    constexpr u32 kPerThread = 200000;
    sim().writeBytes(kGuest, &kStart, 8);
    auto count = [this] {
        u64 value = 0;
        for (u32 i = 0; i < kPerThread;) {
            u64 seen = 0;
            if (gmCmpxchg64(&gm, kGuest, value, value + 0x800, &seen) != 0) return;
            if (seen == value) ++i;
            value = seen == value ? value + 0x800 : seen;
        }
    };
    std::thread a(count);
    std::thread b(count);
    a.join();
    b.join();
    u64 now = 0;
    sim().readBytes(kGuest, &now, 8);
    EXPECT_EQ(now, kStart + 2ull * kPerThread * 0x800);
}

}  // namespace
