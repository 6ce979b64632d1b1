// The exact ranges of a relocated OS's space and the host memory behind
// them: one block where the hypervisor maps the range whole, else the part
// between 2 MB boundaries on 2 MB-aligned host memory.
#include "os/os_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/mem_reserve.h"
#include "memory/memmap.h"
#include "tests/unit/os/loaders/loader_fixture.h"

namespace {

using namespace osmgmt;

// Reserves host memory for ranges that an OS is to see at fixed guest addresses, then reads the
// memory map back to see how each range was split and aligned. Every case uses OS 1 and passes its
// boot CPU's APIC id as the owner, which becomes the type of the map nodes, so counting nodes of
// that type finds surplus pieces too. Refused requests must leave no such node.
constexpr u64 kRamTop = 0x40000000;
constexpr u64 kTwoMb = 0x200000;

class OsMemoryTest : public NativeLoaderTest {
protected:
    void SetUp() override { setUpLoader(kRamTop - 0x1000000, kRamTop); }
    void TearDown() override { tearDownLoader(); }
};

TEST_F(OsMemoryTest, SeenAtPutsTheLargeMiddleOnLargeHostPages) {
    // One expected map node. largeHost demands a host base on a 2 MB boundary; when it is false,
    // nothing is checked about the alignment.
    struct Piece {
        u64 guest, size;
        bool largeHost;
    };
    // In the first case the range ends at 0x7001000. The 2 MB boundaries inside are 0x6200000 and
    // 0x7000000, which gives a head of 0x1FF000, a middle of 0xE00000 and a tail of 0x1000. A size
    // of 0x200001 becomes 0x201000, a whole 2 MB and one page.
    const struct {
        const char* what;
        u64 guest, size;
        bool oneBlock;
        std::vector<Piece> pieces;
    } cases[] = {
        {"both ends inside 2 MB",
         0x6001000,
         0x1000000,
         false,
         {{0x6001000, 0x1FF000, false}, {0x6200000, 0xE00000, true}, {0x7000000, 0x1000, false}}},
        {"2 MB aligned", 0x8000000, 0x400000, false, {{0x8000000, 0x400000, true}}},
        {"2 MB aligned, one block", 0x8000000, 0x400000, true, {{0x8000000, 0x400000, true}}},
        {"unaligned, one block", 0x6001000, 0x1000000, true, {{0x6001000, 0x1000000, false}}},
        {"no 2 MB boundary pair inside", 0x100000, 0x40000, false, {{0x100000, 0x40000, false}}},
        {"size rounded up to pages",
         0x9000000,
         0x200001,
         false,
         {{0x9000000, 0x200000, true}, {0x9200000, 0x1000, false}}},
    };
    for (const auto& c : cases) {
        restart();
        configureOs(1, 0x4000000, {std::string(16, 'x')});
        const u8 owner = osFindById(1)->bootCpu;
        u64 host = 0;
        ASSERT_EQ(osReserveSeenAt(c.guest, c.size, owner, kOsNumaAnyNode, c.oneBlock, &host), 0u) << c.what;
        u32 pieces = 0;
        for (const MemRange* r = memGetMap(); r != nullptr; r = r->next)
            if (r->type == owner) ++pieces;
        EXPECT_EQ(pieces, c.pieces.size()) << c.what;
        for (const Piece& p : c.pieces) {
            const MemRange* r = nodeSeenAt(p.guest);
            ASSERT_NE(r, nullptr) << c.what << std::hex << " " << p.guest;
            EXPECT_EQ(r->guestAddress, p.guest) << c.what;
            EXPECT_EQ(r->size, p.size) << c.what;
            EXPECT_EQ(r->type, owner) << c.what;
            EXPECT_NE(r->base, p.guest) << c.what;  // host memory elsewhere
            if (p.largeHost) EXPECT_EQ(r->base % kTwoMb, 0u) << c.what;
        }
        // The returned host address is that of the first piece only; the others may lie elsewhere.
        EXPECT_EQ(host, nodeSeenAt(c.guest)->base) << c.what;
    }
}

TEST_F(OsMemoryTest, SeenAtRefusesRangesNoOsCanSee) {
    configureOs(1, 0x4000000, {std::string(16, 'x')});
    const u8 owner = osFindById(1)->bootCpu;
    // The wrapping case overflows 64 bits: its end comes out as 0x7FFEFFF, below its start, so a
    // plain comparison of the end with the limit would let it pass.
    const struct {
        const char* what;
        u64 guest, size;
    } cases[] = {
        {"empty", 0x8000000, 0},
        {"not page aligned", 0x8000800, 0x1000},
        {"at the guest address limit", kMemGuestAddressLimit, 0x1000},
        {"past the guest address limit", kMemGuestAddressLimit - 0x1000, 0x2000},
        {"wrapping", 0x8000000, ~0ull - 0x1000},
    };
    for (const auto& c : cases) {
        u64 host = 0;
        EXPECT_EQ(osReserveSeenAt(c.guest, c.size, owner, kOsNumaAnyNode, false, &host), kErrMemNoPlace) << c.what;
    }
    for (const MemRange* r = memGetMap(); r != nullptr; r = r->next) EXPECT_NE(r->type, owner) << std::hex << r->base;
}

}  // namespace
