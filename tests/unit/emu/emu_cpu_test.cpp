// The emulated CPU: reset state, event ring, handler lists, mode queries and
// descriptor loads through guest memory.
#include "emu/emu_cpu.h"

#include <gtest/gtest.h>

#include "tests/unit/emu/emu_fixture.h"

namespace {

// Adds nothing to the shared guest fixture; it only gives these tests a suite name of their own,
// apart from the descriptor tests below, which need a GDT set up first.
class EmuCpuTest : public EmuGuestTest {};

// A register, the instruction count and a handler list are dirtied first, so the zeros checked
// after the reset must come from the reset and not from a fresh fixture.
TEST_F(EmuCpuTest, ResetGivesTheProcessorsPowerOnState) {
    cpu.gpr(kGuestRax) = 5;
    cpu.insnCount = 9;
    ASSERT_TRUE(cpu.ud2Handlers.add([](EmuCpu*, void*, void*) -> u8 { return 0; }, nullptr));
    ASSERT_EQ(emuCpuReset(&cpu), 0u);
    EXPECT_EQ(cpu.gpr(kGuestRax), 0u);
    EXPECT_EQ(cpu.rip(), 0xFFF0u);
    EXPECT_EQ(cpu.eflags, 2u);
    EXPECT_EQ(cpu.cr0, 0x10u);
    // The base is not selector * 16, which would be 0xF0000. With RIP 0xFFF0 it puts the first
    // fetch at 0xFFFFFFF0, the x86 reset vector; a later real-mode load of the same selector gives
    // 0xF0000.
    EXPECT_EQ(cpu.cs.base, 0xFFFF0000u);
    EXPECT_EQ(cpu.cs.selector, 0xF000);
    EXPECT_EQ(cpu.ds.selector, 0x20);
    EXPECT_EQ(cpu.ldtr.accessRights, 0x82);
    EXPECT_EQ(cpu.tr.accessRights, 0x83);
    EXPECT_EQ(cpu.tr.regCode, kEmuRegTr);
    EXPECT_EQ(cpu.dr[6], 0xFFFF0FF0u);
    EXPECT_EQ(cpu.pat, kEmuResetPat);
    EXPECT_EQ(cpu.insnCount, 0u);
    EXPECT_EQ(cpu.ud2Handlers.count(), 0u);
    EXPECT_EQ(cpu.mode, kEmuModeReal);
    // The register block is the world switch's: RIP in slot 16.
    EXPECT_EQ(reinterpret_cast<u64*>(&cpu.regs)[kGuestRip], 0xFFF0u);
}

TEST_F(EmuCpuTest, TheRingHoldsThirtyOneEventsInOrderAndDropsTheThirtySecond) {
    for (u32 round = 0; round < 2; ++round) {  // the second round wraps the indices
        for (u32 i = 1; i <= 31; ++i) EXPECT_TRUE(emuQueueEvent(&cpu, 100 + i));
        EXPECT_FALSE(emuQueueEvent(&cpu, 999));
        for (u32 i = 1; i <= 31; ++i) EXPECT_EQ(emuDequeueEvent(&cpu.eventRing), 100 + i);
        // An empty ring answers 0, so 0 cannot serve as an event number: a reader could not tell
        // it from "nothing queued".
        EXPECT_EQ(emuDequeueEvent(&cpu.eventRing), 0u);
        // One more push and pop after the refused event shows that the ring takes events again
        // once drained, and leaves it empty for the next round.
        emuQueueEvent(&cpu, 1);
        emuDequeueEvent(&cpu.eventRing);
    }
    // The push leaves the host's interrupt flag as it found it.
    sim().flags = 0x202;
    emuQueueEvent(&cpu, 3);
    EXPECT_EQ(sim().flags & 0x200, 0x200u);
}

TEST_F(EmuCpuTest, HandlersAreCalledInOrderUntilOneClaims) {
    struct Log {
        std::vector<int> calls;
    } log;
    // Returns a nonzero value that is no claim: the walk must go on after 0x0F and end at 0xF0, so
    // a plain test for nonzero would break the expected order {1, 2}.
    auto first = [](EmuCpu*, void* c, void*) -> u8 {
        static_cast<Log*>(c)->calls.push_back(1);
        return 0x0F;
    };
    // The last argument is the caller's own request, here the vector, so a claiming handler can
    // hand back a result through it: 0x13 becomes 0x21.
    auto claims = [](EmuCpu*, void* c, void* r) -> u8 {
        static_cast<Log*>(c)->calls.push_back(2);
        *static_cast<u32*>(r) = 0x21;
        return 0xF0;
    };
    auto never = [](EmuCpu*, void* c, void*) -> u8 {
        static_cast<Log*>(c)->calls.push_back(3);
        return 0;
    };
    cpu.swIntHandlers.add(first, &log);
    cpu.swIntHandlers.add(claims, &log);
    cpu.swIntHandlers.add(never, &log);
    u32 vector = 0x13;
    EXPECT_EQ(emuCallHandlers(&cpu.swIntHandlers, &cpu, &vector), kEmuHandled);
    EXPECT_EQ(log.calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(vector, 0x21u);
}

TEST_F(EmuCpuTest, AnUnclaimedIfChangeAsksForDeliveryAndNeverTouchesTheHostIf) {
    // The host's IF starts clear, so a mix-up of guest and host flags would show as bit 0x200 set
    // in the simulated host's flags.
    sim().flags = 0x2;
    emuSetGuestIf(&cpu, 1);
    EXPECT_NE(cpu.eflags & 0x200, 0u);
    EXPECT_EQ(sim().flags & 0x200, 0u);
    // Draining here also empties the ring, so the final check sees only what the claimed change
    // queued, which must be nothing.
    EXPECT_EQ(drainEvents(), (std::vector<u32>{kEmuEvDeliverPending}));
    // A handler that claims the change decides the new value.
    cpu.ifChangeHandlers.add(
        [](EmuCpu*, void*, void* r) -> u8 {
            static_cast<EmuIfChange*>(r)->newIf = 0;
            return kEmuHandled;
        },
        nullptr);
    emuSetGuestIf(&cpu, 1);
    EXPECT_EQ(cpu.eflags & 0x200, 0u);
    EXPECT_TRUE(drainEvents().empty());
}

struct ModeDelegate {
    u32 writes = 0;
    void query(u32* mode) {
        ++writes;
        *mode = kEmuModeProtected;
    }
};

TEST_F(EmuCpuTest, ModeQueriesRunOnlyForTheLongModesAndOnlyOnTheirCpu) {
    ModeDelegate d;
    // The delegate answers protected mode, which differs from both modes set below, so the
    // returned value shows whether it was asked. Paged mode comes back as stored with no call; the
    // long mode takes the delegate's answer.
    ASSERT_NE(dlgRegister(&cpu.modeQuery, &d, &ModeDelegate::query), nullptr);
    cpu.mode = kEmuModePaged;
    EXPECT_EQ(emuGetCpuMode(&cpu), kEmuModePaged);
    EXPECT_EQ(d.writes, 0u);
    cpu.mode = kEmuModeLongVmx;
    EXPECT_EQ(emuGetCpuMode(&cpu), kEmuModeProtected);
    EXPECT_EQ(d.writes, 1u);
}

TEST_F(EmuCpuTest, EveryAccessOutsideTheOsMemoryIsRefusedBeforeAByteMoves) {
    struct Case {
        const char* what;
        u64 linear;
        u32 length;
    };
    // The last two cases catch arithmetic slips. 0x100000000 cut to 32 bits would be address 0,
    // inside the memory; 0xFFFFFFFFFFFFFFFE + 4 wraps to 2, so a check of the end address alone
    // would let it through.
    const Case cases[] = {
        {"past the end", kOsMemEnd, 4}, {"straddling the end", kOsMemEnd - 2, 4},
        {"far above", 0x80000000, 4},   {"above 4 GB", 0x100000000ull, 4},
        {"wrapping", ~0ull - 1, 4},
    };
    // Paging off (real and protected mode): the linear address is physical.
    for (const u32 mode : {static_cast<u32>(kEmuModeReal), static_cast<u32>(kEmuModeProtected)}) {
        cpu.mode = mode;
        cpu.cr0 = mode == kEmuModeReal ? 0x10 : 0x11;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const u32 before = stops;
            // The last four bytes inside the memory. A straddling write that copied before
            // checking the whole range would put 1 and 2 into the upper half of this value.
            const u32 mark = get32(kOsMemEnd - 4);
            u8 buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            EXPECT_NE(emuReadLinear(&cpu, c.linear, c.length, buffer), 0u);
            EXPECT_NE(emuWriteLinear(&cpu, c.linear, c.length, buffer), 0u);
            EXPECT_EQ(get32(kOsMemEnd - 4), mark);
            EXPECT_EQ(stops, before + 2);
        }
    }
    EXPECT_TRUE(outside.empty());
}

// ---- Descriptor loads -------------------------------------------------------------------

constexpr u64 kGdt = 0x8000;
constexpr u64 kLdt = 0x9000;

// Packs the split x86 layout. Base 0x12345678 goes in as 0x345678 at bits 16 to 39 and 0x12 at
// bits 56 to 63; limit 0xFFFFF as 0xFFFF at the bottom and 0xF at bits 48 to 51. Only the high
// nibble of flags counts: 0xC0 sets bits 55 (granularity) and 54 (big).
u64 descriptor(u32 base, u32 limit, u8 access, u8 flags) {
    return (limit & 0xFFFFull) | (static_cast<u64>(base & 0xFFFFFF) << 16) | (static_cast<u64>(access) << 40) |
           (static_cast<u64>((limit >> 16) & 0xF) << 48) | (static_cast<u64>(flags & 0xF0) << 48) |
           (static_cast<u64>(base >> 24) << 56);
}

class EmuDescTest : public EmuGuestTest {
protected:
    void SetUp() override {
        EmuGuestTest::SetUp();
        cpu.cr0 = 0x11;
        cpu.mode = kEmuModeProtected;
        // The limit is the offset of the last valid byte: 0x3F covers eight entries, so 0x38 is
        // the highest selector base and 0x40 is already outside.
        cpu.gdtr = {0x3F, kGdt};
        put64(kGdt + 1 * 8, descriptor(0x12345678, 0xFFFFF, 0x92, 0xC0));  // data, G, big
        put64(kGdt + 2 * 8, descriptor(0x1000, 0xFFFF, 0x9A, 0x00));       // code, 16-bit
        put64(kGdt + 3 * 8, descriptor(0x5000, 0x67, 0x89, 0x00));         // available 32-bit TSS
        put64(kGdt + 4 * 8, descriptor(kLdt, 0x0F, 0x82, 0x00));           // LDT: system, unchanged
        put64(kGdt + 5 * 8, descriptor(0x2000, 0xFFFF, 0x93, 0x00));       // data, already accessed
        put64(kLdt + 1 * 8, descriptor(0x7000, 0xFFF, 0x92, 0x00));
    }
};

TEST_F(EmuDescTest, LoadsFillTheCacheAndMarkTheDescriptorInGuestMemory) {
    struct Case {
        const char* what;
        EmuSegCache* cache;
        u16 selector;
        u64 base, effLimit;
        u16 rights;
        u8 bigAfter;
        u8 accessInMemory;
    };
    // In the first row access 0x92 becomes 0x93 and the flags 0xC0 form the high byte, giving
    // rights 0xC093 without the limit's top nibble. Granularity scales limit 0xFFFFF to 0xFFFFF *
    // 4096 + 0xFFF = 0xFFFFFFFF.
    const Case cases[] = {
        {"data segment gets its accessed bit", &cpu.ds, 0x08, 0x12345678, 0xFFFFFFFF, 0xC093, 1, 0x93},
        {"code segment gets its accessed bit", &cpu.cs, 0x10, 0x1000, 0xFFFF, 0x009B, 0, 0x9B},
        {"available TSS turns busy", &cpu.tr, 0x18, 0x5000, 0x67, 0x008B, 0, 0x8B},
        {"LDT descriptor stays as it is", &cpu.ldtr, 0x20, kLdt, 0x0F, 0x0082, 0, 0x82},
        {"accessed data segment is not written", &cpu.es, 0x28, 0x2000, 0xFFFF, 0x0093, 0, 0x93},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loader takes the selector from the cache itself, so it has to be stored before the
        // call.
        c.cache->selector = c.selector;
        ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, c.cache), 0u);
        EXPECT_EQ(c.cache->loaded, 1);
        EXPECT_EQ(c.cache->base, c.base);
        EXPECT_EQ(c.cache->effLimit, c.effLimit);
        EXPECT_EQ(c.cache->accessRights, c.rights);
        EXPECT_EQ(c.cache->defaultBig, c.bigAfter);
        EXPECT_EQ(c.cache->index, c.selector >> 3u);
        u8 access = 0;
        // Clearing the low three bits of the selector leaves the entry's byte offset, and byte 5
        // of an entry is its access byte.
        sim().readBytes(kGdt + (c.selector & ~7u) + 5, &access, 1);
        EXPECT_EQ(access, c.accessInMemory);
    }
    // An LDT selector reads the LDT.
    cpu.ldtr.selector = 0x20;
    // LDTR must be loaded before FS, because 0x0C has the table bit (4) set: it names entry 1 of
    // the LDT, at kLdt + 8, where base 0x7000 was stored.
    ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.ldtr), 0u);
    cpu.fs.selector = 0x0C;
    ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.fs), 0u);
    EXPECT_EQ(cpu.fs.base, 0x7000u);
    u8 access = 0;
    sim().readBytes(kLdt + 8 + 5, &access, 1);
    EXPECT_EQ(access, 0x93);
    EXPECT_EQ(stops, 0u);
}

TEST_F(EmuDescTest, RealModeAndNullSelectorsFollowTheirOwnRules) {
    cpu.cr0 = 0x10;
    cpu.cs.selector = 0xF000;
    // Selector 0xF000 lies far beyond the GDT's limit, yet the load succeeds: real mode takes the
    // base as selector * 16 and consults no table.
    ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.cs), 0u);
    EXPECT_EQ(cpu.cs.base, 0xF0000u);
    EXPECT_EQ(cpu.cs.effLimit, 0xFFFFu);
    EXPECT_EQ(cpu.cs.accessRights, 0x93);
    cpu.cr0 = 0x11;
    cpu.ds = EmuSegCache{};
    // A stale base that the null load must clear. Loading a null selector into DS is no error, so
    // the call still returns 0.
    cpu.ds.base = 0x55;
    cpu.ds.selector = 0;
    ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.ds), 0u);
    EXPECT_EQ(cpu.ds.loaded, 0);
    EXPECT_EQ(cpu.ds.base, 0u);
    cpu.ds.selector = 0x08;
    ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.ds), 0u);
    // A null selector after a real one leaves the register unusable; 4 to
    // 7 name the LDT's first entry and are no null selectors.
    put64(kLdt, descriptor(0x6000, 0xFFFF, 0x92, 0x00));
    cpu.ldtr.selector = 0x20;
    ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.ldtr), 0u);
    for (u16 selector = 0; selector < 8; ++selector) {
        const bool null = selector < 4;
        // Each turn starts from a valid segment, so the cleared fields after selectors 0 to 3 are
        // the work of the null load and not left over from the turn before.
        cpu.ds.selector = 0x08;
        ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.ds), 0u);
        cpu.ds.selector = selector;
        ASSERT_EQ(emuLoadSegmentDescriptor(&cpu, &cpu.ds), 0u);
        EXPECT_EQ(cpu.ds.loaded, null ? 0 : 1) << selector;
        EXPECT_EQ(cpu.ds.present, null ? 0 : 1) << selector;
        EXPECT_EQ(cpu.ds.accessRights & kSegAttrPresent, null ? 0 : kSegAttrPresent) << selector;
        EXPECT_EQ(cpu.ds.base, null ? 0u : 0x6000u) << selector;
    }
}

u32 gGpCode = 0;
// A vector other than 13 is recorded as 0xDEAD, which no check expects, so comparing the code
// alone also proves the vector.
void recordGp(EmuCpu*, u32 vector, u32 code, bool) { gGpCode = vector == 13 ? code : 0xDEAD; }

TEST_F(EmuDescTest, ASelectorBeyondItsTableRaisesGpAndAnUnreadableTableStopsTheOs) {
    EmuExecHooks hooks{};
    hooks.raiseException = recordGp;
    emuSetExecHooks(&hooks);
    cpu.ds.selector = 0x40;  // the GDT ends at 0x3F
    EXPECT_NE(emuLoadSegmentDescriptor(&cpu, &cpu.ds), 0u);
    EXPECT_EQ(cpu.ds.loaded, 0);
    EXPECT_EQ(gGpCode, 0x40u);
    // A limit of 7 covers bytes 0 to 7, while index 1 needs bytes 8 to 15. The error code keeps
    // the table bit, hence 0x0C and not 0x08.
    cpu.ldtr.effLimit = 0x7;
    cpu.ds.selector = 0x0C;  // the same index in an LDT of one entry
    gGpCode = 0;
    EXPECT_NE(emuLoadSegmentDescriptor(&cpu, &cpu.ds), 0u);
    EXPECT_EQ(gGpCode, 0x0Cu);
    // A GDT outside the OS's memory: refused, nothing read or written there.
    cpu.gdtr = {0xFFFF, kOsMemEnd + 0x1000};
    cpu.ds.selector = 0x08;
    EXPECT_NE(emuLoadSegmentDescriptor(&cpu, &cpu.ds), 0u);
    // The count covers the whole test: the two #GP cases above stopped nothing, and only the
    // refused table read did.
    EXPECT_EQ(stops, 1u);
    EXPECT_TRUE(outside.empty());
}

}  // namespace
