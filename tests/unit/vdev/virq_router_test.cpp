// The router: IRQ 0 and the I/O APIC pin 2, a level host line closed on
// arrival and reopened by the first of the guest's EOI or unmask on either
// guest line, and the resolution of interrupt destinations.
#include "vdev/virq_router.h"

#include "tests/unit/vdev/vdev_machine_fixture.h"
#include "vdev/virq_takeover.h"

namespace {

constexpr u8 kHostVector = 0x45;
constexpr u32 kIrq = 5;
constexpr u32 kEntry5 = kVioapicIndexFirstEntry + 2 * kIrq;
constexpr u8 kGuestVector = 0x55;

class VirqRouterTest : public VdevMachineTest {
public:
    void SetUp() override {
        VdevMachineTest::SetUp();
        build(3);
    }
    size_t waiting(u8 vector) {
        size_t n = 0;
        for (ListNode* node = router->eoiWaitList.first(); node != router->eoiWaitList.end(); node = node->next) {
            if (static_cast<RouteNode*>(node)->vector == vector) ++n;
        }
        return n;
    }
};

TEST_F(VirqRouterTest, Irq0RaisesPicLine0AndIoapicPin2) {
    vpicWritePort(&router->pic, kVpicMasterData, 0xFE);
    ioapicWrite(kVioapicIndexFirstEntry + 4, 0x30);
    EXPECT_EQ(virqSetIsaIrq(router.get(), 0, 0, 0), 1u);
    EXPECT_EQ(router->pic.master.irr & 1, 1);
    EXPECT_TRUE(irrHas(0, 0x30));
    EXPECT_TRUE(recorder().closed.empty()) << "an emulated IRQ closes no host line";
}

TEST_F(VirqRouterTest, IrqAbove15ReachesOnlyTheIoapic) {
    ioapicWrite(kVioapicIndexFirstEntry + 2 * 20, 0x31);
    EXPECT_EQ(virqSetIsaIrq(router.get(), 0, 20, 0), 1u);
    EXPECT_EQ(router->pic.master.irr | router->pic.slave.irr, 0);
    EXPECT_TRUE(irrHas(0, 0x31));
}

TEST_F(VirqRouterTest, LevelLineReopensOnTheFirstOfEoiOrUnmask) {
    struct Case {
        const char* first;
        void (*act)(VirqRouterTest* t);
    } cases[] = {
        {"vPIC EOI",
         [](VirqRouterTest* t) {
             EXPECT_EQ(vpicAcknowledge(&t->router->pic), 0x08 + kIrq);
             vpicWritePort(&t->router->pic, kVpicMasterCommand, 0x20);
         }},
        {"vIOAPIC EOI of the pin's vector", [](VirqRouterTest* t) { vioapicEoi(t->ioapic(), 0, kGuestVector); }},
        {"unmask of the vPIC line",
         [](VirqRouterTest* t) {
             // A line never unmasked before: the first unmask opens it.
             t->router->pic.master.neverUnmasked = 0xFF;
             vpicWritePort(&t->router->pic, kVpicMasterData, 0xDE);
         }},
        {"unmask of the redirection entry",
         [](VirqRouterTest* t) {
             t->ioapicWrite(kEntry5, kGuestVector | kVioapicLevel | kVioapicMasked);
             t->ioapicWrite(kEntry5, kGuestVector | kVioapicLevel);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        TearDown();
        SetUp();
        recorder().levelPins = {kIrq};
        ASSERT_TRUE(virqAddRoute(router.get(), kIrq, kHostVector, &router->pic));
        ASSERT_TRUE(virqAddRoute(router.get(), kIrq, kHostVector, ioapic()));
        // The guest opens the line: vPIC line 5 and the entry unmasked.
        ioapicWrite(kEntry5, kGuestVector | kVioapicLevel);
        vpicWritePort(&router->pic, kVpicMasterData, 0xDF);
        ASSERT_EQ(recorder().opened.size(), 1u);
        EXPECT_EQ(waiting(kHostVector), 0u);
        recorder().opened.clear();

        // The host interrupt closes the line; both guest lines wait.
        virqSetIsaIrq(router.get(), 0, kIrq, kHostVector);
        EXPECT_EQ(recorder().closed, (std::vector<u8>{kHostVector}));
        EXPECT_FALSE(virqHostLineOpen(router.get(), kHostVector));
        EXPECT_EQ(waiting(kHostVector), 2u);
        EXPECT_TRUE(irrHas(0, kGuestVector));

        c.act(this);
        ASSERT_EQ(recorder().opened.size(), 1u);
        EXPECT_EQ(recorder().opened[0].first, kHostVector);
        EXPECT_EQ(recorder().opened[0].second, 0) << "towards the boot CPU / the resolved destination";
        EXPECT_EQ(waiting(kHostVector), 0u) << "both guest lines stop waiting";
        EXPECT_TRUE(virqHostLineOpen(router.get(), kHostVector));

        // The other guest line's EOI finds nothing left to open.
        vpicWritePort(&router->pic, kVpicMasterCommand, 0x20);
        vioapicEoi(ioapic(), 0, kGuestVector);
        EXPECT_EQ(recorder().opened.size(), 1u);
    }
}

TEST_F(VirqRouterTest, DestinationsResolveToOneHostCpu) {
    // Guest CPUs 1 and 2 take logical ids 0x02 and 0x04 (flat), or 0x12 and
    // 0x21 (cluster); CPU 0 keeps 0x01 / 0x11.
    struct Case {
        const char* name;
        bool cluster;
        bool logical;
        u8 destination;
        u8 host;
    } cases[] = {
        {"physical 1", false, false, 1, 1},
        {"physical 0xFF: the boot CPU", false, false, 0xFF, 0},
        {"logical 0: the boot CPU", false, true, 0, 0},
        {"flat 0x06: lowest bit", false, true, 0x06, 1},
        {"flat 0x04", false, true, 0x04, 2},
        {"flat 0x80: nobody, the boot CPU", false, true, 0x80, 0},
        {"cluster 0x13: cluster 1, member 1", true, true, 0x13, 0},
        {"cluster 0x12", true, true, 0x12, 1},
        {"cluster 0x21", true, true, 0x21, 2},
        {"cluster 0x20: no member", true, true, 0x20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u8 ids[3] = {static_cast<u8>(c.cluster ? 0x11 : 0x01), static_cast<u8>(c.cluster ? 0x12 : 0x02),
                           static_cast<u8>(c.cluster ? 0x21 : 0x04)};
        for (u32 i = 0; i < 3; ++i) {
            poke(i, kVlapicLdr, static_cast<u32>(ids[i]) << 24);
            poke(i, kVlapicDfr, c.cluster ? 0x0FFFFFFF : 0xFFFFFFFF);
        }
        EXPECT_EQ(virqResolveDestination(router.get(), 0, c.logical, c.destination), c.host);
    }
}

TEST_F(VirqRouterTest, RetargetFollowsTheEntrysNewDestination) {
    ASSERT_TRUE(virqAddRoute(router.get(), kIrq, kHostVector, ioapic()));
    ioapicWrite(kEntry5 + 1, 0x02000000);
    EXPECT_TRUE(recorder().retargeted.empty()) << "a masked entry re-targets nothing";
    ioapicWrite(kEntry5, kGuestVector);
    ioapicWrite(kEntry5 + 1, 0x01000000);
    ASSERT_EQ(recorder().retargeted.size(), 1u);
    EXPECT_EQ(recorder().retargeted[0], (std::pair<u8, u8>{kHostVector, 1}));
}

}  // namespace

namespace {

// A guest PCI bus's INTx table: links 96 and 104 routed to lines 11 and 10,
// I/O APIC inputs 16 and 20 served by those links.
u32 fakeInputToPin(const void*, u32 input) { return input == 96 ? 11 : input == 104 ? 10 : 0; }
u32 fakeRoutePin(const void*, u8 ioapicInput, u8) { return ioapicInput == 16 ? 96 : ioapicInput == 20 ? 104 : 0; }
const u8 kFakeTable = 0;

TEST_F(VirqRouterTest, PciInputsTakeTheirVpicLineThroughTheIntxTable) {
    PciDevice record{};
    record.programmedLine = 9;
    const struct {
        const char* name;
        bool table;
        u8 irq;
        u32 input;    // what virqGetPciIrq answers
        u32 picLine;  // the vPIC line a raise of that input sets, 0 none
    } cases[] = {
        {"without a table the fixed line", false, 16, 9, 9},
        {"a link of the table", true, 16, 96, 11},
        {"the second bank of links", true, 20, 104, 10},
        {"an input no link serves", true, 18, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        router->intx = c.table ? VirqIntxTable{&kFakeTable, fakeInputToPin, fakeRoutePin} : VirqIntxTable{};
        router->pic.master.irr = 0;
        router->pic.slave.irr = 0;
        record.irq = c.irq;
        EXPECT_EQ(virqGetPciIrq(router.get(), &record), c.input);
        virqSetLine(router.get(), 0, c.input, 0, c.irq, false);
        // The cascade line 2 may follow a slave line; it is not a PCI line.
        const u32 lines = (router->pic.master.irr & ~0x4u) | static_cast<u32>(router->pic.slave.irr) << 8;
        EXPECT_EQ(lines, c.picLine != 0 ? 1u << c.picLine : 0u);
    }
    // A record without a fixed line has no input.
    router->intx = VirqIntxTable{};
    record.programmedLine = kPciNoIrq;
    EXPECT_EQ(virqGetPciIrq(router.get(), &record), 0u);
}

}  // namespace
