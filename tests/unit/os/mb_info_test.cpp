// The guest Multiboot information: the block and its bump allocator, the
// byte layout the guest reads, modules, command line and the memory map with
// only what belongs to the OS.
#include "os/mb_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/error.h"
#include "memory/mem_reserve.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/os/os_mgmt_fixture.h"

namespace {

using namespace osmgmt;

constexpr u64 kRamTop = 0x10000000;  // 256 MB
// The block search starts at this guest load address. It lies in free memory, so the block is
// expected exactly here when no fixed address is asked for.
constexpr u32 kLoadAt = 0x6100000;

class MbInfoTest : public OsMgmtTest {
protected:
    OsRecord* os = nullptr;
    OsRecord* other = nullptr;

    // The map lists what is taken, and the gaps are free: 0 to 0x9F000, 1 MB to 16 MB, and 32 MB
    // to 256 MB. The ranges the tests reserve must lie in these gaps. The context has to exist
    // before guestLoadAddress can be set in it.
    void SetUp() override {
        OsMgmtTest::SetUp();
        memSetMap(makeList({{0x9F000, 0x61000, kMemTypeFirmware},
                            {0x1000000, 0x1000000, kMemTypeHypervisor},
                            {kRamTop, kMemTailSize - kRamTop, kMemTypeUnlisted}}));
        assign({{1, false, {1}, {}, 0x4000000}, {2, false, {2}, {}, 0x4000000}}, 2);
        os = osFindById(1);
        other = osFindById(2);
        ASSERT_EQ(ldrMbiCreate(os), 0u);
        ldrMbContext(os)->guestLoadAddress = kLoadAt;
    }
    void TearDown() override {
        // Freed before the base class takes the records down, because the pointer is reached
        // through the record.
        free(os->loaderContext);
        os->loaderContext = nullptr;
        OsMgmtTest::TearDown();
    }

    MbLoadContext& ctx() { return *ldrMbContext(os); }
    // Returns a copy of what the guest would read. A setter changes the block and not the copy, so
    // tests fetch it again after each call.
    Mb1Info info() {
        Mb1Info i;
        sim().readBytes(ctx().blockAddress, &i, sizeof(i));
        return i;
    }
    std::string stringAt(u32 address) {
        std::string s;
        // The length read so far doubles as the offset of the next byte. The loop ends at a zero
        // byte and has no other limit, so the address must point to a terminated string.
        for (char ch; sim().readBytes(address + static_cast<u32>(s.size()), &ch, 1), ch != 0;) s += ch;
        return s;
    }
    Mb1Module moduleAt(u32 index) {
        Mb1Module m;
        // Goes through the current modsAddr, so it follows the array when appending a module moves
        // it.
        sim().readBytes(info().modsAddr + index * sizeof(Mb1Module), &m, sizeof(m));
        return m;
    }
    void reserve(u64 base, u64 size, u32 type) {
        u64 at = 0;
        // The search window is exactly as large as the range, which leaves base as the one place
        // that fits. A failed ASSERT here leaves this helper, not the calling test.
        ASSERT_EQ(memReserveRange(base, base + size, size, kMemPageOrder, type, kMemBottomUp, &at), 0u);
        ASSERT_EQ(at, base);
    }
};

TEST_F(MbInfoTest, TheBlockStartsWithTheZeroedInformationAndIsTheOsesMemory) {
    // Filled with 0xAA first, so that the zeros found later must come from ldrMbiCreateArea and
    // not from memory that was zero already.
    sim().writeBytes(kLoadAt, std::vector<u8>(kMbInfoSize, 0xAA).data(), kMbInfoSize);
    ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, 0), 0u);
    EXPECT_EQ(ctx().blockAddress, kLoadAt);  // the lowest room at or above the kernel
    EXPECT_EQ(ctx().blockUsed, kMbInfoSize);
    EXPECT_EQ(ctx().blockSize, kMbBlockSize);
    const Mb1Info zero{};
    const Mb1Info i = info();
    EXPECT_EQ(std::memcmp(&i, &zero, sizeof(i)), 0);
    const MemRange* node = nodeAt(kLoadAt);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->size, kMbBlockSize);
    EXPECT_EQ(node->type, os->bootCpu);

    // A fixed address is taken exactly, or not at all.
    ldrMbiUnmap(os, 0);
    EXPECT_EQ(ctx().blockWindow, 0u);
    ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, 0x8000000, 0), 0u);
    EXPECT_EQ(ctx().blockAddress, 0x8000000u);
    // Refused because the block just placed at 0x8000000 still holds this address. The search does
    // not move on to another place.
    EXPECT_EQ(ldrMbiCreateArea(os, kMemBottomUp, 0x8001000, 0), kErrMbConfig);
    EXPECT_NE(serialText().find("Not enough free memory\n"), std::string::npos);
}

TEST_F(MbInfoTest, TheAllocatorRoundsToFourBytesAndRefusesWhatDoesNotFit) {
    ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, 0), 0u);
    // The result is an offset into the block, and -1 means failure. The request for 5 bytes takes
    // 8, as the next offset shows.
    EXPECT_EQ(ldrMbiAlloc(5, &ctx()), static_cast<s32>(kMbInfoSize));
    EXPECT_EQ(ldrMbiAlloc(0, &ctx()), static_cast<s32>(kMbInfoSize + 8));
    const u32 used = ctx().blockUsed;
    // One byte more than is left. The refusal must not move blockUsed, or the exact fit further
    // down would fail.
    EXPECT_EQ(ldrMbiAlloc(kMbBlockSize - used + 1, &ctx()), -1);
    EXPECT_EQ(errGetLast(), kErrNotEnoughMemory);
    EXPECT_EQ(ctx().blockUsed, used);
    EXPECT_EQ(ldrMbiAlloc(0xFFFFFFFF, &ctx()), -1);  // no wrap-around of the rounding
    EXPECT_EQ(ldrMbiAlloc(kMbBlockSize - used, &ctx()), static_cast<s32>(used));
    // A full block: a setter fails and leaves the information as it was.
    EXPECT_EQ(ldrMbiSetCmdline(os, "root=/dev/ram"), kErrNotEnoughMemory);
    // The flag bit must stay clear when the string could not be stored, otherwise the guest would
    // follow an address that was not set.
    EXPECT_EQ(info().flags, 0u);
}

TEST_F(MbInfoTest, StringsCommandLineAndLoaderName) {
    ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, 0), 0u);
    // An empty string is reported as -1, so a caller can tell that there is no address to store.
    EXPECT_EQ(ldrMbiAddString(os, ""), -1);
    EXPECT_EQ(ctx().blockUsed, kMbInfoSize);  // nothing taken for it

    ASSERT_EQ(ldrMbiSetCmdline(os, "first"), 0u);
    const u32 first = info().cmdline;
    ASSERT_EQ(ldrMbiSetCmdline(os, "com=0x2F8 second"), 0u);
    ASSERT_EQ(ldrMbiSetLoaderName(os, "QVR"), 0u);
    const Mb1Info i = info();
    EXPECT_EQ(i.flags, kMb1FlagCommandLine | kMb1FlagLoaderName);
    EXPECT_EQ(stringAt(i.cmdline), "com=0x2F8 second");
    EXPECT_EQ(stringAt(first), "first");  // still allocated
    EXPECT_EQ(first, ctx().blockAddress + kMbInfoSize);
    // "first" with its terminating zero is 6 bytes and is rounded up to 8. The block has no way to
    // give single strings back, so the new command line goes behind the old one and just the
    // address changes.
    EXPECT_EQ(i.cmdline, first + 8);
    EXPECT_EQ(stringAt(i.bootLoaderName), "QVR");
}

TEST_F(MbInfoTest, ModulesAppendWithNamesAndRewriteWithout) {
    ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, 0), 0u);
    ASSERT_EQ(ldrMbiSetModules(os, 0, 0x7000000, 0x7001000, "initramfs"), 0u);
    Mb1Info i = info();
    EXPECT_EQ(i.flags, kMb1FlagModules);
    ASSERT_EQ(i.modsCount, 1u);
    EXPECT_EQ(moduleAt(0).start, 0x7000000u);
    EXPECT_EQ(moduleAt(0).end, 0x7001000u);
    EXPECT_EQ(stringAt(moduleAt(0).string), "initramfs");
    EXPECT_EQ(moduleAt(0).useCount, 0u);

    // Index 5 is beyond the single module present, so this call appends, and the new entry becomes
    // number 1 and not number 5.
    ASSERT_EQ(ldrMbiSetModules(os, 5, 0x7100000, 0x7100010, "two"), 0u);
    i = info();
    ASSERT_EQ(i.modsCount, 2u);
    EXPECT_EQ(stringAt(moduleAt(0).string), "initramfs");  // copied into the new array
    EXPECT_EQ(stringAt(moduleAt(1).string), "two");

    // Index 0 names an existing module, so its entry is rewritten in place: the count stays 2, the
    // name passed is not used and the old string address is cleared.
    ASSERT_EQ(ldrMbiSetModules(os, 0, 0x7200000, 0x7200100, "ignored"), 0u);
    EXPECT_EQ(info().modsCount, 2u);
    EXPECT_EQ(moduleAt(0).start, 0x7200000u);
    EXPECT_EQ(moduleAt(0).string, 0u);

    // A module array the block does not hold is refused, not followed.
    const u32 outside = 0x100;
    // The information lies in memory the guest can write, so its array address may hold anything.
    // 0x100 is outside the block, and the setter has to check this before it uses the address.
    sim().writeBytes(ctx().blockAddress + offsetof(Mb1Info, modsAddr), &outside, 4);
    EXPECT_EQ(ldrMbiSetModules(os, 0, 1, 2, "x"), kErrMbConfig);
}

TEST_F(MbInfoTest, TheMemoryMapShowsOnlyTheOsesRamAndWhatItShares) {
    reserve(0, 0x9F000, os->bootCpu);                              // low RAM: 636 KB
    reserve(0x2000000, 0x100000, os->bootCpu);                     // upper RAM that does not start at 1 MB
    reserve(0x3000000, 0x200000, other->bootCpu);                  // the other OS's: never shown
    reserve(0x3200000, 0x10000, kMemTypeSharedAll);                // shared: reserved
    reserve(0x3300000, 0x1000, kMemTypeOsUseFirst + os->bootCpu);  // reachable, not RAM
    ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, 0), 0u);
    ASSERT_EQ(ldrMbiSetMemoryMap(os), 0u);

    const Mb1Info i = info();
    // Bit 0 covers mem_lower and mem_upper together. It stays clear here although memLower is
    // filled in: 0x9F000 bytes are 636 KB.
    EXPECT_EQ(i.flags, kMb1FlagMemoryMap);  // no RAM at 1 MB: no mem_upper, no bit 0
    EXPECT_EQ(i.memLower, 636u);
    EXPECT_EQ(i.memUpper, 0u);
    // Sorted by address, with type 1 for RAM and 2 for reserved. The information block appears as
    // RAM, since it was taken from the OS's own memory.
    const std::vector<Range> expected = {{0, 0x9F000, 1},
                                         {0x2000000, 0x100000, 1},
                                         {0x3200000, 0x10000, 2},
                                         {ctx().blockAddress, kMbBlockSize, 1}};
    ASSERT_EQ(i.mmapLength, expected.size() * sizeof(Mb1MmapEntry));
    std::vector<Range> got;
    for (u32 at = 0; at < i.mmapLength; at += sizeof(Mb1MmapEntry)) {
        Mb1MmapEntry e;
        sim().readBytes(i.mmapAddr + at, &e, sizeof(e));
        // The size field does not count its own 4 bytes: base, length and type make 8 + 8 + 4 =
        // 20, and the next entry follows 24 bytes further on.
        EXPECT_EQ(e.size, 20u);
        got.push_back({e.base, e.length, e.type});
    }
    EXPECT_EQ(got, expected);
    EXPECT_GE(i.mmapAddr, ctx().blockAddress + kMbInfoSize);
}

TEST_F(MbInfoTest, RamAtOneMegabyteGivesMemUpperAndFlagBitZero) {
    // Fills the gap from 1 MB up to the hypervisor at 16 MB. mem_upper counts KB from 1 MB, so
    // 0xF00000 bytes give 15360. No low RAM is reserved, yet bit 0 is set with memLower at 0.
    reserve(0x100000, 0xF00000, os->bootCpu);
    ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, 0), 0u);
    ASSERT_EQ(ldrMbiSetMemoryMap(os), 0u);
    EXPECT_EQ(info().flags, kMb1FlagMemoryMap | kMb1FlagMemory);
    EXPECT_EQ(info().memUpper, 0xF00000u >> 10);
    EXPECT_EQ(info().memLower, 0u);
}

TEST_F(MbInfoTest, MemUpperRunsOverContiguousRamUpToTheFirstGap) {
    enum Kind { kOwn, kShared, kReachable };
    struct Piece {
        u64 base;
        u64 size;
        Kind kind;
    };
    // The pieces after the break are the OS's own RAM again, so a sum over all its ranges would
    // give too much. In the gap case one missing page at 0x800000 ends the count at 7 MB, 7168 KB.
    struct Case {
        const char* what;
        std::vector<Piece> pieces;  // the OS's ranges besides the information block
        u32 memUpper;
    } cases[] = {
        {"three touching ranges from 1 MB",
         {{0x100000, 0x600000, kOwn}, {0x700000, 0x100000, kOwn}, {0x800000, 0x100000, kOwn}},
         0x800000u >> 10},
        {"a gap ends it", {{0x100000, 0x700000, kOwn}, {0x801000, 0x100000, kOwn}}, 0x700000u >> 10},
        {"shared memory is not the OS's RAM",
         {{0x100000, 0x100000, kOwn}, {0x200000, 0x10000, kShared}, {0x210000, 0x1000, kOwn}},
         0x100000u >> 10},
        {"a reachable range that is not RAM ends it",
         {{0x100000, 0x1000, kOwn}, {0x101000, 0x1000, kReachable}, {0x102000, 0x1000, kOwn}},
         0x1000u >> 10},
    };
    for (const Case& c : cases) {
        // Each case needs an empty map and a new context. The first pass undoes the fixture's own
        // SetUp, and the last SetUp is matched by the fixture's TearDown.
        TearDown();
        SetUp();
        for (const Piece& p : c.pieces) {
            // The type is worked out here and not in the table, because it depends on bootCpu of
            // the record that SetUp has just made.
            const u32 type = p.kind == kOwn      ? os->bootCpu
                             : p.kind == kShared ? kMemTypeSharedAll
                                                 : kMemTypeOsUseFirst + os->bootCpu;
            reserve(p.base, p.size, type);
        }
        ASSERT_EQ(ldrMbiCreateArea(os, kMemBottomUp, kMbNoAddress, 0), 0u) << c.what;
        ASSERT_EQ(ldrMbiSetMemoryMap(os), 0u) << c.what;
        EXPECT_EQ(info().memUpper, c.memUpper) << c.what;
        EXPECT_EQ(info().flags, kMb1FlagMemoryMap | kMb1FlagMemory) << c.what;
    }
}

}  // namespace
