// The VM's HPET over a simulated register block: only owned comparators are
// counted and passed on, routes are limited to owned IRQs, legacy
// replacement only for the owner of IRQs 2 and 8, the guest counter freezes
// while the real one runs and resumes where the guest left it, FSB messages
// are turned to the VM's host vector and back, and periodic mode re-arms.
#include "vdev/vhpet.h"

#include <map>

#include "tests/unit/vdev/vdev_machine_fixture.h"

namespace {

constexpr u64 kBase = kHpetDefaultBase;
constexpr u8 kOsKey = 4;
constexpr u8 kOther = 9;
// Bits 8-12 hold the number of comparators minus 1, so 7 stands for 8. Bit 13 is the 64-bit
// counter, bit 15 legacy replacement and the upper half the vendor ID.
constexpr u32 kCaps = 0x8086A701;  // 8 comparators, legacy capable
constexpr u32 kTimerCaps = 0x30;   // 64-bit, periodic capable
// The two costs are different and not zero, so a formula that leaves one out or swaps them gives
// another result.
constexpr u64 kWriteCost = 3;
constexpr u64 kReadCost = 4;

u32 timerReg(u32 n, u32 reg) { return kHpetTimerBase + kHpetTimerStride * n + reg; }

class VhpetTest : public VdevMachineTest {
public:
    void SetUp() override {
        VdevMachineTest::SetUp();
        build(1);
        regs[kHpetRegCapabilities] = kCaps;
        // The tick length in femtoseconds: 69,841,279, or about 69.841 ns.
        regs[kHpetRegPeriod] = 0x0429B17F;
        for (u32 n = 0; n < 8; ++n) {
            regs[timerReg(n, kHpetTimerConfig)] = kTimerCaps;
            regs[timerReg(n, kHpetTimerRoute)] = 0x00F00004;  // IRQ 2 and 20-23
        }
        sim().onMmio(
            kBase, kHpetBlockSize,
            [this](u64 address, u8) -> u64 {
                const u32 o = static_cast<u32>(address - kBase);
                // The counter comes from the test's own variable, so time moves only when a test
                // moves it. The other registers are plain storage.
                if (o == kHpetRegCounterLow) return static_cast<u32>(counter);
                if (o == kHpetRegCounterHigh) return static_cast<u32>(counter >> 32);
                return regs[o];
            },
            [this](u64 address, u8, u64 value) {
                const u32 o = static_cast<u32>(address - kBase);
                // Counts writes per offset, which lets a test prove that a guest access never
                // reached the block.
                ++writes[o];
                regs[o] = static_cast<u32>(value);
            });
        for (u32 n = 0; n < 8; ++n) owners[n] = kOther;
    }

    // Adds the given comparators to those owned already and takes none away. A test that needs a
    // new set has to reset owners itself.
    VhpetHost host(std::initializer_list<u32> owned, bool legacyIrqs = false) {
        for (u32 n : owned) owners[n] = kOsKey;
        // 0x00300004 is the mask of the IRQs this OS owns: 2, 20 and 21.
        return {static_cast<u32>(kBase), 8, owners, kOsKey, 4, legacyIrqs, 0x00300004, kWriteCost, kReadCost};
    }
    u64 realComparator(u32 n) {
        return static_cast<u64>(regs[timerReg(n, kHpetTimerComparator + 4)]) << 32 |
               regs[timerReg(n, kHpetTimerComparator)];
    }
    u32 guestTimer(u32 n, u32 reg) { return static_cast<u32>(vhpetRead(hpet.get(), timerReg(n, reg), 4)); }
    void setGuestTimer(u32 n, u32 reg, u64 value, u32 size = 4) {
        vhpetWrite(hpet.get(), timerReg(n, reg), size, value);
    }

    std::map<u32, u32> regs;
    std::map<u32, u32> writes;
    u64 counter = 0;
    u8 owners[kHpetMaxTimers] = {};
    // Declared last and so destroyed first: its destructor still writes to the register block,
    // whose handlers use the members above.
    std::unique_ptr<Vhpet> hpet = std::make_unique<Vhpet>();
};

TEST_F(VhpetTest, OwnedComparatorsBecomeTheFirstGuestTimers) {
    // The guest sees its comparators packed together: real 2 and 5 become its timers 0 and 1. The
    // tests therefore set guest timer 0 and look at the registers of comparator 2.
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    const u32 caps = static_cast<u32>(vhpetRead(hpet.get(), kHpetRegCapabilities, 4));
    EXPECT_EQ((caps >> kHpetCapTimersShift) & kHpetCapTimersMask, 2u) << "the count itself, not minus 1";
    EXPECT_EQ(hpet->map[0], 2);
    EXPECT_EQ(hpet->map[1], 5);
    // A partial read picks its bytes out of the 32-bit register: offset 2 with size 2 gives the
    // upper half of 0x8086A701.
    EXPECT_EQ(vhpetRead(hpet.get(), 0x01, 1), (caps >> 8) & 0xFF);
    EXPECT_EQ(vhpetRead(hpet.get(), 0x02, 2), 0x8086u) << "the vendor id as the block holds it";
    EXPECT_NE(guestTimer(0, kHpetTimerConfig) & kVhpetTimerPeriodicCap, 0u);
    EXPECT_EQ(guestTimer(1, kHpetTimerConfig) & kVhpetTimerPeriodicCap, 0u) << "only guest timer 0 is periodic";

    // A guest timer beyond the owned ones is storage: nothing reaches the block.
    writes.clear();
    setGuestTimer(3, kHpetTimerConfig, 0x1234);
    setGuestTimer(3, kHpetTimerComparator, 0x5678, 8);
    EXPECT_EQ(guestTimer(3, kHpetTimerConfig), 0x1234u);
    EXPECT_EQ(vhpetRead(hpet.get(), timerReg(3, kHpetTimerComparator), 8), 0x5678u);
    EXPECT_EQ(guestTimer(3, kHpetTimerRoute), 0u);
    EXPECT_TRUE(writes.empty());
}

TEST_F(VhpetTest, RoutesAreLimitedToOwnedIrqs) {
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    // The comparator's routes and the owned IRQs are ANDed: 0x00F00004 & 0x00300004.
    EXPECT_EQ(guestTimer(0, kHpetTimerRoute), 0x00300004u) << "IRQs 2, 20 and 21 of 2 and 20-23";
    struct Case {
        u32 route;
        u32 readBack;
    } cases[] = {{20, 20}, {22, 0}, {2, 2}, {5, 0}};
    // The cases run on one timer in turn. 22 follows the accepted 20, so reading 0 shows that a
    // refused route clears the old one instead of leaving it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        setGuestTimer(0, kHpetTimerConfig, c.route << kVhpetRouteShift | kVhpetTimerInterruptEnable);
        EXPECT_EQ((guestTimer(0, kHpetTimerConfig) & kVhpetRouteMask) >> kVhpetRouteShift, c.readBack);
        // The real comparator must agree with what the guest reads, or its interrupt could go to
        // an IRQ of another OS.
        EXPECT_EQ((regs[timerReg(2, kHpetTimerConfig)] & kVhpetRouteMask) >> kVhpetRouteShift, c.readBack);
    }
}

TEST_F(VhpetTest, LegacyReplacementOnlyForTheOwnerOfIrq2And8AndTimers0And1) {
    struct Case {
        const char* name;
        std::initializer_list<u32> timers;
        bool irqs;
        bool visible;
    } cases[] = {
        {"owner of both", {0, 1}, true, true},
        {"without IRQ 2 and 8", {0, 1}, false, false},
        {"without timer 1", {0, 3}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed because host only adds owners; without this the third case would still own timer
        // 1 from the first two.
        for (u32 n = 0; n < 8; ++n) owners[n] = kOther;
        hpet = std::make_unique<Vhpet>();
        ASSERT_TRUE(vhpetInit(hpet.get(), host(c.timers, c.irqs)));
        // Cleared after the init and before the guest's write, so a legacy bit seen below was set
        // by this case.
        regs[kHpetRegConfig] = 0;
        vhpetWrite(hpet.get(), kHpetRegConfig, 4, kHpetConfigEnable | kVhpetConfigLegacy);
        EXPECT_EQ((vhpetRead(hpet.get(), kHpetRegCapabilities, 4) & kVhpetCapLegacy) != 0, c.visible);
        // The capability, the real register and the guest's view have to agree. A guest that sets
        // the bit without owning the IRQs changes nothing.
        EXPECT_EQ((regs[kHpetRegConfig] & kVhpetConfigLegacy) != 0, c.visible);
        EXPECT_EQ((vhpetRead(hpet.get(), kHpetRegConfig, 4) & kVhpetConfigLegacy) != 0, c.visible);
    }
}

TEST_F(VhpetTest, GuestCounterFreezesWhileTheRealOneRunsAndResumes) {
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    setGuestTimer(0, kHpetTimerConfig, kVhpetTimerInterruptEnable);
    regs[kHpetRegConfig] = kHpetConfigEnable;
    counter = 1000;
    vhpetWrite(hpet.get(), kHpetRegCounterLow, 4, 7777);
    // The write of 7777 is dropped, and the guest goes on reading the real counter.
    EXPECT_EQ(vhpetReadCounter(hpet.get()), 1000u) << "counter writes only while halted";

    vhpetWrite(hpet.get(), kHpetRegConfig, 4, 0);
    EXPECT_EQ(regs[kHpetRegConfig] & kHpetConfigEnable, kHpetConfigEnable) << "the real counter keeps running";
    EXPECT_EQ(regs[timerReg(2, kHpetTimerConfig)] & kVhpetTimerInterruptEnable, 0u) << "owned timers silenced";
    EXPECT_EQ(vhpetRead(hpet.get(), kHpetRegConfig, 4) & kHpetConfigEnable, 0u);
    // The real counter moves on by 500 while the guest's stays at the 1000 it had when it was
    // halted.
    counter = 1500;
    EXPECT_EQ(vhpetRead(hpet.get(), kHpetRegCounterLow, 8), 1000u);
    vhpetWrite(hpet.get(), kHpetRegCounterLow, 4, 5000);
    setGuestTimer(0, kHpetTimerComparator, 6000, 8);
    EXPECT_EQ(realComparator(2), 6000u) << "raw while halted, translated at resume";

    counter = 2000;
    vhpetWrite(hpet.get(), kHpetRegConfig, 4, kHpetConfigEnable);
    // An allowance for the register accesses of the resume, two writes for each of 8 comparators
    // and one read: 2 * 3 * 8 + 4 = 52 ticks.
    const u64 x = 2 * kWriteCost * 8 + kReadCost;
    // The guest resumes at 5052 while the real counter stands at 2000, so the offset between them
    // is 3052.
    EXPECT_EQ(vhpetReadCounter(hpet.get()), 5000 + x);
    counter = 2100;
    EXPECT_EQ(vhpetRead(hpet.get(), kHpetRegCounterLow, 4), 5100 + x);
    EXPECT_NE(regs[timerReg(2, kHpetTimerConfig)] & kVhpetTimerInterruptEnable, 0u);
    // The guest waits for 6000 on its own clock, which is 6000 - 3052 = 2948 on the real one.
    EXPECT_EQ(realComparator(2), 6000 - (5000 + x - 2000)) << "the comparator in real time";

    // Resuming behind the real counter subtracts.
    vhpetWrite(hpet.get(), kHpetRegConfig, 4, 0);
    vhpetWrite(hpet.get(), kHpetRegCounterLow, 8, 100);
    counter = 9000;
    vhpetWrite(hpet.get(), kHpetRegConfig, 4, kHpetConfigEnable);
    // The guest's 100 lies behind the real 9000, so the allowance is taken off: 100 - 52 = 48.
    EXPECT_EQ(vhpetReadCounter(hpet.get()), 100 - x);
}

TEST_F(VhpetTest, FsbMessagesUseTheHostVectorAndReachTheGuestVector) {
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    vhpetSetHostVector(hpet.get(), 2, 0x41);
    setGuestTimer(0, kHpetTimerFsbRoute, 0x3D31);
    setGuestTimer(0, kHpetTimerFsbRoute + 4, 0xFEE0300C);
    // The vector 0x31 becomes 0x41, and clearing bits 8 and 10 turns 0x3D into 0x38.
    EXPECT_EQ(regs[timerReg(2, kHpetTimerFsbRoute)], 0x3841u) << "host vector, delivery and trigger bits cleared";
    // The guest's destination 3 is replaced by 4, and the low address bits 0xC are cleared. The
    // guest still reads back what it wrote.
    EXPECT_EQ(regs[timerReg(2, kHpetTimerFsbRoute + 4)], 0xFEE04000u) << "to the OS's boot CPU";
    EXPECT_EQ(guestTimer(0, kHpetTimerFsbRoute), 0x3D31u);
    EXPECT_EQ(guestTimer(0, kHpetTimerFsbRoute + 4), 0xFEE0300Cu);

    writes.clear();
    setGuestTimer(3, kHpetTimerFsbRoute, 0x31);
    EXPECT_TRUE(writes.empty()) << "a timer of another OS is not touched";

    // The way back: the interrupt arrives at host vector 0x41, and the guest's APIC gets the
    // vector 0x31 from the guest's own message.
    vhpetHostInterrupt(hpet.get(), 0x41, lapic(0));
    EXPECT_TRUE(irrHas(0, 0x31));
}

TEST_F(VhpetTest, PeriodicGuestTimer0IsReArmedByItsInterrupt) {
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    vhpetSetHostVector(hpet.get(), 2, 0x41);
    setGuestTimer(0, kHpetTimerFsbRoute, 0x31);
    // The value-set bit makes the next comparator write the first expiry; the write after that is
    // the period. This is why the same register is written with 5000 and then 1000.
    setGuestTimer(0, kHpetTimerConfig, kVhpetTimerInterruptEnable | kVhpetTimerPeriodic | kVhpetTimerValueSet);
    EXPECT_EQ(regs[timerReg(2, kHpetTimerConfig)] & (kVhpetTimerPeriodic | kVhpetTimerValueSet), 0u)
        << "the real comparator never runs periodic";
    setGuestTimer(0, kHpetTimerComparator, 5000, 8);
    EXPECT_EQ(realComparator(2), 5000u) << "first expiry";
    setGuestTimer(0, kHpetTimerComparator, 1000, 8);
    EXPECT_EQ(realComparator(2), 5000u) << "the period stays in the shadow";

    counter = 10050;
    vhpetHostInterrupt(hpet.get(), 0x41, lapic(0));
    // Counted from the 10050 found in the handler, not from the 5000 that expired, so a late
    // interrupt does not leave the comparator in the past.
    EXPECT_EQ(realComparator(2), 11050u) << "one period after the counter found in the handler";

    // 50 us at 69.841 ns a tick is 716 ticks: a shorter period is raised to it.
    ASSERT_EQ(hpet->minPeriodTicks, 716u);
    setGuestTimer(0, kHpetTimerComparator, 10, 8);
    EXPECT_EQ(vhpetRead(hpet.get(), timerReg(0, kHpetTimerComparator), 8), 10u) << "the guest reads its own value";
    counter = 20000;
    vhpetHostInterrupt(hpet.get(), 0x41, lapic(0));
    const u64 r = 20000 % 716;
    const u64 k = (20000 + kWriteCost + kReadCost - r) / 716;
    // With the raised period r is 668 and k is 27, so the next expiry is 668 + 28 * 716 = 20716,
    // one minimum period after 20000.
    EXPECT_EQ(realComparator(2), r + (k + 1) * 716);
}

// Routed to an I/O APIC input, the periodic timer 0 watches that IRQ's host
// vector: due, its interrupt re-arms the comparator one period on and walks
// on to the router's handler; not yet due (a shared input) it changes
// nothing. A one-shot or FSB timer has no watch, and leaving periodic mode
// or the VM ends it.
TEST_F(VhpetTest, PeriodicTimer0OnAnIoApicInputIsReArmedByThatInput) {
    irqSetCount(24);
    const u8 vector = irqAllocIoApicVector(20);
    ASSERT_NE(vector, 0);
    bool routerRan = false;
    // The handler is a plain function pointer and cannot capture, so it reaches the local flag
    // through this static.
    static bool* ran;
    ran = &routerRan;
    const intHandlerRecord router{[](InterruptFrame*, u32) -> HandlerResult {
                                      *ran = true;
                                      return kHandlerHandled;
                                  },
                                  0,
                                  -1,
                                  kIntFilterAny,
                                  kIntFilterAny,
                                  nullptr};
    // Stands in for the router's own handler. The chain is thus 1 long without the timer's watch
    // and 2 long with it.
    ASSERT_EQ(intAddHandler(vector, &router), 0u);
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    const u32 periodic = kVhpetTimerInterruptEnable | kVhpetTimerPeriodic | (20u << kVhpetRouteShift);

    struct Case {
        const char* name;
        u32 config;
        bool watched;
    };
    // The three cases without a watch come first, so each finds a chain in which none has been
    // added yet.
    for (const Case c :
         {Case{"one-shot", kVhpetTimerInterruptEnable | (20u << kVhpetRouteShift), false},
          Case{"fsb", periodic | kVhpetTimerFsbEnable, false},
          Case{"disabled", periodic & ~kVhpetTimerInterruptEnable, false}, Case{"periodic", periodic, true}}) {
        setGuestTimer(0, kHpetTimerConfig, c.config);
        EXPECT_EQ(intChainLength(vector), c.watched ? 2u : 1u) << c.name;
    }
    setGuestTimer(0, kHpetTimerConfig, periodic | kVhpetTimerValueSet);
    EXPECT_EQ(intChainLength(vector), 2u) << "written again, still one watch";
    setGuestTimer(0, kHpetTimerComparator, 5000, 8);
    setGuestTimer(0, kHpetTimerComparator, 1000, 8);
    ASSERT_EQ(realComparator(2), 5000u);

    counter = 4990;
    intDispatchChain(vector, 0, nullptr);
    EXPECT_EQ(realComparator(2), 5000u) << "not due yet";
    // An interrupt that is not due for the timer may belong to another device on the input, so the
    // chain has to go on to the router in both cases.
    EXPECT_TRUE(routerRan);
    routerRan = false;
    counter = 5010;
    intDispatchChain(vector, 0, nullptr);
    // 5010 + 1000, again counted from the counter and not from the old expiry.
    EXPECT_EQ(realComparator(2), 6010u) << "one period after the counter found, as the FSB path re-arms";
    EXPECT_TRUE(routerRan) << "the router still gets the interrupt";
    counter = 6003;
    // Called directly, without the chain: the due check sits in this function, so 6003 leaves 6010
    // in place and 6020 moves it to 7020.
    vhpetLineInterrupt(hpet.get(), 2);
    EXPECT_EQ(realComparator(2), 6010u) << "not due yet";
    counter = 6020;
    vhpetLineInterrupt(hpet.get(), 2);
    EXPECT_EQ(realComparator(2), 7020u);

    setGuestTimer(0, kHpetTimerConfig, kVhpetTimerInterruptEnable | (20u << kVhpetRouteShift));
    EXPECT_EQ(intChainLength(vector), 1u) << "one-shot again: no watch";
    setGuestTimer(0, kHpetTimerConfig, periodic);
    EXPECT_EQ(intChainLength(vector), 2u);
    hpet.reset();
    EXPECT_EQ(intChainLength(vector), 1u) << "the VM's end removes the watch";
    // The record is a local variable, so it has to leave the chain before the test returns.
    intRemoveHandler(vector, &router);
    irqFreeVector(vector);
}

TEST_F(VhpetTest, ComparatorAsTwoDwordsTakesEffectAtTheLowWrite) {
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    setGuestTimer(1, kHpetTimerComparator + 4, 0x2);
    // The high half alone is held back. Passing it on at once would let the comparator match on a
    // mix of new and old halves.
    EXPECT_EQ(writes.count(timerReg(5, kHpetTimerComparator)), 0u);
    setGuestTimer(1, kHpetTimerComparator, 0x10);
    // Both halves are joined at the low write: 2 above and 0x10 below.
    EXPECT_EQ(realComparator(5), 0x200000010u);
    setGuestTimer(1, kHpetTimerComparator, 0x20);
    EXPECT_EQ(realComparator(5), 0x20u) << "the high half is forgotten after use";
}

TEST_F(VhpetTest, OwnedComparatorsGetHostVectorsThatReachTheGuestUntilDestroyed) {
    ASSERT_TRUE(vhpetInit(hpet.get(), host({2, 5})));
    // Gives each owned comparator a host vector and connects it to the interrupt chain, where the
    // tests above set the vector by hand.
    ASSERT_TRUE(vhpetAttach(hpet.get(), nullptr, machine.get()));
    // The timers are indexed by the real comparator, so guest timer 0 is found at 2 and guest
    // timer 1 at 5.
    const u8 v2 = hpet->timers[2].hostVector;
    const u8 v5 = hpet->timers[5].hostVector;
    ASSERT_NE(v2, kVhpetNoVector);
    ASSERT_NE(v5, kVhpetNoVector);
    EXPECT_NE(v2, v5);
    EXPECT_EQ(hpet->timers[0].hostVector, kVhpetNoVector) << "no vector for a comparator of another OS";

    setGuestTimer(0, kHpetTimerFsbRoute, 0x33);
    setGuestTimer(0, kHpetTimerConfig, kVhpetTimerInterruptEnable);
    EXPECT_EQ(regs[timerReg(2, kHpetTimerFsbRoute)] & 0xFF, v2);
    // Sent through the real chain on the OS's boot CPU, to which the FSB message is directed. The
    // guest's vector 0x33 must come out at the other end.
    intDispatchChain(v2, machine->osBootCpu, nullptr);
    EXPECT_TRUE(irrHas(0, 0x33));

    // The vectors were copied to locals above, as the object that held them is gone after this.
    // The timer has to be silent before its vector is free, or a late interrupt could reach a new
    // owner.
    hpet.reset();
    EXPECT_EQ(regs[timerReg(2, kHpetTimerConfig)] & kVhpetTimerInterruptEnable, 0u) << "silenced";
    EXPECT_EQ(intGetChain(v2)->routine, nullptr);
    EXPECT_EQ(irqGetVectorRecord(v2)->source, IrqSource::None) << "the vector is free again";
}

}  // namespace
