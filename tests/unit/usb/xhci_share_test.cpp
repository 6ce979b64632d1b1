/*
 * Drives the shared xHCI controller code against a simulated controller, from bring-up through
 * commands, doorbells, ring allocation and virtual controllers to the choice of the CPU that takes
 * the interrupts. SetUp builds three operating systems and installs hooks that record what the
 * code reports into file-level vectors. A test shapes the model first and calls add() afterwards,
 * because bring-up reads the model's limits and capabilities. It then checks the hook records, the
 * register writes the model logged and the structures in simulated physical memory.
 * WithoutAControllerNothingIsShared leaves add() out on purpose.
 */
#include "usb/xhci_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "config/registry.h"
#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/usb/xhci_model.h"
#include "usb/xhci_config.h"

namespace {

using namespace xhci_model;

// Equals os2's boot CPU below; the service CPU test checks that the code arrives at this value by
// itself.
constexpr u32 kServiceCpu = 4;

// Only an ordering is defined, which std::set needs. Tests that want equality ask that neither
// value is less than the other.
struct Doorbell {
    u32 os, index, target;
    bool operator<(const Doorbell& o) const { return std::tie(os, index, target) < std::tie(o.os, o.index, o.target); }
};

// The hooks are lambdas without captures, so they cannot reach the fixture and record here
// instead. These vectors outlive a test, which is why SetUp clears them.
std::vector<Doorbell> gServed;
std::vector<u32> gStopped;
std::vector<std::pair<u32, u32>> gIpis;
std::vector<XhciCommandShadow> gCompleted;
std::vector<u32> gDisabled;

class XhciShareTest : public ::testing::Test {
protected:
    XhciModel model;
    // The tests rely on these values: number, boot CPU, then 1 for a virtualized OS and 0 for a
    // privileged one. os2 is the last virtualized OS, so its CPU 4 becomes the service CPU, while
    // os3 on CPU 6 must be passed over.
    PartitionOs os1{1, 2, 1, nullptr}, os2{2, kServiceCpu, 1, nullptr}, os3{3, 6, 0, nullptr};

    void SetUp() override {
        // The simulator is reset first, since the TSC settings below are made on top of it.
        sim().reset();
        // Log text has to go to the serial sink, because the ring pool test looks for its message
        // in serialText().
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        logSetLevel(8);
        cpuSetTscFrequency(1000);  // a tick is a microsecond
        sim().tscStep = 100;
        errReset();
        regRelease();
        // A fatal failure here also keeps the test body from running, so no test works without a
        // registry.
        ASSERT_TRUE(regCreate());
        partitionReset();
        partitionAddOs(&os1);
        partitionAddOs(&os2);
        partitionAddOs(&os3);
        memSetMap(makeList({{0, 0x1000000, kMemTypeHypervisor}, {kBar, 0x2000000, kMemTypeDevice}}));
        xhciShareReset();
        xhciConfigReset();
        gServed.clear();
        gStopped.clear();
        gIpis.clear();
        gCompleted.clear();
        gDisabled.clear();
        XhciShareHooks hooks{};
        hooks.doorbell = [](XhciController*, u32 os, u32 index, u32 target, u32) {
            gServed.push_back({os, index, target});
        };
        // The shadow may be null, for an event with no command behind it. Only events with a
        // shadow count as completions, so gCompleted can be compared with the number of commands
        // submitted.
        hooks.event = [](XhciController*, const XhciTrb*, const XhciCommandShadow* shadow, u32) {
            if (shadow != nullptr) gCompleted.push_back(*shadow);
        };
        hooks.disableOsSlots = [](XhciController*, u32 os, u32) { gDisabled.push_back(os); };
        hooks.stopOs = [](u32 os) { gStopped.push_back(os); };
        // Returning 0 reports the interrupt as sent.
        hooks.sendIpi = [](u32 apic, u8 vector) {
            gIpis.emplace_back(apic, vector);
            return 0u;
        };
        xhciSetShareHooks(&hooks);
    }
    void TearDown() override {
        xhciShareReset();
        xhciConfigReset();
        memSetMap(nullptr);
        partitionReset();
        regRelease();
    }

    // The model is attached before the controller is added, because adding it already reads and
    // writes registers. The check is EXPECT and not ASSERT since a fatal assertion cannot be used
    // in a function that returns a value; callers therefore test the pointer for null themselves.
    XhciController* add() {
        model.attach();
        EXPECT_EQ(xhciAddController(kBar, kBarSize, 0, 5, 0, nullptr), 0u);
        return xhciGetController();
    }

    // Writes at one register offset, in order.
    std::vector<u32> writesAt(u32 offset) const {
        std::vector<u32> out;
        for (const Write& w : model.writes)
            if (w.offset == offset) out.push_back(w.value);
        return out;
    }
    // Gives a position in the log of all writes, so positions of different registers can be
    // compared to prove their order. A register that was never written gives the log's size, which
    // sorts after every real write.
    size_t firstWrite(u32 offset) const {
        for (size_t i = 0; i < model.writes.size(); ++i)
            if (model.writes[i].offset == offset) return i;
        return model.writes.size();
    }
};

XhciTrb noOp() { return XhciTrb{0, 0, kXhciTrbNoOp << kXhciTrbTypeShift}; }

// ---- Reset and start ----

TEST_F(XhciShareTest, ARunningControllerIsStoppedResetAndProgrammedButNotStarted) {
    // A controller left running has to be halted before it may be reset, so the first two USBCMD
    // writes must be the stop and then the reset.
    model.running = true;
    model.maxSlots = 96;  // more than the slot table holds
    XhciController* c = add();
    ASSERT_NE(c, nullptr);
    const u32 usbcmd = kOp + kXhciOpUsbCmd;
    const std::vector<u32> commands = writesAt(usbcmd);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[0] & kXhciCmdRun, 0u) << "Run/Stop cleared before the reset";
    EXPECT_EQ(commands[1], kXhciCmdReset);
    // Programming follows the reset, in the order the controller needs.
    const size_t reset = firstWrite(usbcmd) + 1;
    EXPECT_GT(firstWrite(kOp + kXhciOpConfig), reset);
    EXPECT_LT(firstWrite(kOp + kXhciOpConfig), firstWrite(kOp + kXhciOpDcbaap));
    EXPECT_LT(firstWrite(kOp + kXhciOpDcbaap), firstWrite(kOp + kXhciOpCrcr));
    // The base address goes last: writing ERSTBA sets the event ring going, so its size and
    // dequeue pointer must already be in place.
    EXPECT_LT(firstWrite(kInterrupter0 + kXhciErstsz), firstWrite(kInterrupter0 + kXhciErdp));
    EXPECT_LT(firstWrite(kInterrupter0 + kXhciErdp), firstWrite(kInterrupter0 + kXhciErstba));
    // The model offers 96 slots and the table holds 64, so the smaller number is what gets
    // enabled.
    EXPECT_EQ(model.reg(kOp + kXhciOpConfig), 64u);
    EXPECT_EQ(model.reg64(kOp + kXhciOpDcbaap), c->dcbaa);
    // The ring starts with cycle state 1, so commands of the first pass carry cycle bit 1 and
    // those after the first wrap carry 0.
    EXPECT_EQ(model.reg64(kOp + kXhciOpCrcr), c->commandRing | kXhciCrcrCycle);
    EXPECT_EQ(model.reg64(kInterrupter0 + kXhciErstba), c->eventTable);
    EXPECT_EQ(model.reg(kInterrupter0 + kXhciErstsz), 1u);
    EXPECT_TRUE(model.halted());
    EXPECT_EQ(c->commandRing % 4096, 0u);
    // The pool has to start on a 2 MiB boundary.
    EXPECT_EQ(c->pool[0].physical % (2u << 20), 0u);

    // The port-table log starts it.
    xhciMapController();
    EXPECT_FALSE(model.halted());
}

TEST_F(XhciShareTest, DeviceContextArrayPointsAtTheContextsAndTheScratchpad) {
    // Covers no scratchpad and a count of 34, which does not fit in the five low bits of the count
    // in the capability register and so needs the high bits too.
    for (u32 pads : {0u, 34u}) {
        SCOPED_TRACE(pads);
        // Each round needs a fresh controller, so both the shared state and the model are put back
        // before add().
        xhciShareReset();
        model = XhciModel{};
        model.scratchpads = pads;
        model.maxSlots = 3;
        XhciController* c = add();
        ASSERT_NE(c, nullptr);
        // Entry 0 of the array belongs to no slot. It holds the address of the scratchpad pointer
        // array, or 0 when the controller asks for no buffers.
        const u64 entry0 = hwPhysRead64(c->dcbaa);
        if (pads == 0) {
            EXPECT_EQ(entry0, 0u);
        } else {
            ASSERT_NE(entry0, 0u);
            for (u32 i = 0; i < pads; ++i) EXPECT_NE(hwPhysRead64(entry0 + 8 * i), 0u) << i;
            // The pointer array ends after the last buffer: with 34 pads, entries 0 to 33 are
            // filled and entry 34 stays 0.
            EXPECT_EQ(hwPhysRead64(entry0 + 8 * pads), 0u);
        }
        // Slots count from 1 and a context takes 1024 bytes, so slot 1 is at offset 0 and slot 3
        // at 2048. With MaxSlots at 3, entry 4 must stay 0.
        for (u32 slot = 1; slot <= 3; ++slot)
            EXPECT_EQ(hwPhysRead64(c->dcbaa + 8 * slot), c->deviceContexts + 1024ull * (slot - 1));
        EXPECT_EQ(hwPhysRead64(c->dcbaa + 8 * 4), 0u);
    }
}

// ---- Extended capabilities ----

TEST_F(XhciShareTest, SupportedProtocolsFillThePortTableAndTheSavedCopy) {
    model.maxPorts = 4;
    // Bits 8 to 15 give the distance to the next capability in dwords: 4 leads from 0x3000 to
    // 0x3010, and 5 from there to 0x3024, where 0 ends the chain. The third dword of a protocol
    // capability holds the first port and, from bit 8, the port count.
    model.ext = {
        {0x3000, kXhciExtLegacy | 4u << 8 | kXhciLegacyBios},  // the firmware owns it
        {0x3010, kXhciExtProtocol | 5u << 8 | 0x0200u << 16},  // USB 2.0, ports 1-2
        {0x3018, 1 | 2u << 8},
        {0x3024, kXhciExtProtocol | 0u << 8 | 0x0300u << 16},  // USB 3.0, ports 3-6 (4 exist)
        {0x302C, 3 | 4u << 8},
    };
    XhciController* c = add();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(model.ext[0x3000] & (kXhciLegacyBios | kXhciLegacyOs), kXhciLegacyOs) << "taken from the firmware";
    u8 major = 0, minor = 0;
    const u8 expectMajor[] = {2, 2, 3, 3};
    // The index counts from 0 while the capabilities count ports from 1, so index 2 is port 3, the
    // first USB 3 port. Ports 5 and 6 are claimed by the capability but cut off by maxPorts.
    for (u32 i = 0; i < 4; ++i) {
        ASSERT_EQ(xhciGetPortProtocol(i, &major, &minor), 0u) << i;
        EXPECT_EQ(major, expectMajor[i]);
        EXPECT_EQ(minor, 0);
    }
    EXPECT_EQ(xhciGetPortProtocol(4, nullptr, nullptr), kErrXhciPort) << "no port 5";
    // The guest's copy: both protocol capabilities, the last one's next byte 0.
    u32 word = 0;
    xhciVirtRegRead(&word, 4, 0);
    EXPECT_EQ(word, kXhciExtProtocol | 5u << 8 | 0x0200u << 16);
    // The first copied capability spans 5 dwords, so the second begins at byte 20. The legacy
    // capability does not appear in the copy, whose first word is already a protocol capability.
    xhciVirtRegRead(&word, 4, 20);
    EXPECT_EQ(word, kXhciExtProtocol | 0x0300u << 16);
    xhciVirtRegRead(&word, 4, 4096);
    EXPECT_EQ(word, 0u);
    // Counted from the first capability at 0x3000: the last one starts 0x24 bytes in and takes 12
    // bytes, 48 in all.
    EXPECT_EQ(c->extCapLength, 0x24u + 12u);
}

// The layouts come from the device, so the walk must end whatever they contain. Register reads are
// counted instead of time, and the controller must still be added in each case.
TEST_F(XhciShareTest, TheCapabilityWalkIsBounded) {
    const struct {
        const char* name;
        void (*layout)(XhciModel& m);
        size_t maxReads;
    } cases[] = {
        {"a chain of one-dword steps stops at the capability limit",
         [](XhciModel& m) {
             // 2048 capabilities follow one another, so only the limit on steps can end this walk
             // in time.
             for (u32 i = 0; i < 0x800; ++i) m.ext[0x3000 + 4 * i] = 0xC0 | 1u << 8;
         },
         kXhciExtLimit + 2},
        {"a chain that runs out of the window",
         [](XhciModel& m) {
             m.extCapOffset = kBarSize - 8;
             // The step of 0xFF dwords is 1020 bytes from a start 8 bytes before the end of the
             // window, so the next address must not be read.
             m.ext[kBarSize - 8] = 0xC0 | 0xFFu << 8;
         },
         4},
        {"a firmware that never lets go is waited for a bounded time",
         [](XhciModel& m) {
             m.biosReleases = false;
             m.ext[0x3000] = kXhciExtLegacy | kXhciLegacyBios;
         },
         400},
        {"only the first of many legacy capabilities is handed over",
         [](XhciModel& m) {
             m.biosReleases = false;
             // With 256 capabilities that are never released, waiting on each would multiply the
             // reads. The bound leaves room for the walk and a single wait.
             for (u32 i = 0; i < 0x100; ++i) m.ext[0x3000 + 8 * i] = kXhciExtLegacy | 2u << 8 | kXhciLegacyBios;
         },
         kXhciExtLimit + 2 + 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xhciShareReset();
        model = XhciModel{};
        c.layout(model);
        ASSERT_NE(add(), nullptr);
        EXPECT_LE(model.extReads.size(), c.maxReads);
    }
}

// ---- The command ring ----

TEST_F(XhciShareTest, CommandsCarryTheirOwnerAndThe32ndWaitsForACompletion) {
    XhciController* c = add();
    ASSERT_NE(c, nullptr);
    xhciMapController();
    // Commands now stay outstanding until consume() is called, which lets the ring fill up.
    model.completeCommands = false;
    for (u32 i = 0; i < kXhciMaxOutstanding; ++i)
        ASSERT_EQ(xhciSubmitCommand(c, noOp(), 0x1000 + i, i % 3 == 0 ? kXhciTagHub : 1, kServiceCpu), 0u) << i;
    const auto ringBefore = hwPhysRead64(c->commandRing);
    EXPECT_EQ(xhciSubmitCommand(c, noOp(), 0x9999, 2, kServiceCpu), kXhciErrRingFull);
    EXPECT_EQ(hwPhysRead64(c->commandRing), ringBefore) << "a full ring takes nothing";
    // The control word is the last dword of the 16-byte TRB, hence the 12. The link is written
    // only when a later command has to wrap, not when the ring fills.
    EXPECT_EQ(hwPhysRead32(c->commandRing + 16 * kXhciCommandLinkSlot + 12), 0u) << "no Link TRB yet";

    model.consume();
    ASSERT_EQ(model.commands.size(), kXhciMaxOutstanding);
    xhciPollEvents(c);
    // Polling the completions is what frees the ring; consuming the commands alone does not.
    EXPECT_EQ(c->outstanding, 0u);
    ASSERT_EQ(gCompleted.size(), kXhciMaxOutstanding);
    for (u32 i = 0; i < kXhciMaxOutstanding; ++i) {
        EXPECT_EQ(gCompleted[i].context, 0x1000u + i);
        EXPECT_EQ(gCompleted[i].tag, i % 3 == 0 ? kXhciTagHub : 1u);
    }
    // The low four bits of ERDP are flags and are masked off. The pointer must have moved by one
    // 16-byte event for each completion.
    EXPECT_EQ(model.reg64(kInterrupter0 + kXhciErdp) & ~0xFull, c->eventSegment + 16ull * kXhciMaxOutstanding);

    // The 32nd: a Link TRB in slot 31 and the command in slot 0 with the flipped cycle.
    model.completeCommands = true;
    ASSERT_EQ(xhciSubmitCommand(c, noOp(), 0x2000, kXhciTagDeferred, kServiceCpu), 0u);
    XhciTrb link;
    hwPhysRead(c->commandRing + 16 * kXhciCommandLinkSlot, &link, sizeof(link));
    EXPECT_EQ(xhciTrbType(link.control), kXhciTrbLink);
    EXPECT_EQ(link.parameter, c->commandRing);
    // Toggle Cycle makes the controller expect the opposite cycle bit after the link. The link
    // itself still belongs to the first pass and so carries 1.
    EXPECT_NE(link.control & kXhciTrbToggleCycle, 0u);
    EXPECT_EQ(link.control & kXhciTrbCycle, 1u);
    XhciTrb first;
    hwPhysRead(c->commandRing, &first, sizeof(first));
    // Slot 0 held cycle 1 in the first pass; a 0 now marks it as new to a controller that has
    // toggled.
    EXPECT_EQ(first.control & kXhciTrbCycle, 0u);
    ASSERT_EQ(model.commands.size(), kXhciMaxOutstanding + 1);
    EXPECT_EQ(model.commandAddresses.back(), c->commandRing) << "the controller followed the link";
    xhciPollEvents(c);
    ASSERT_EQ(gCompleted.size(), kXhciMaxOutstanding + 1);
    EXPECT_EQ(gCompleted.back().tag, kXhciTagDeferred);
    EXPECT_EQ(gCompleted.back().context, 0x2000u);
}

TEST_F(XhciShareTest, ShadowLookUpRefusesAddressesOutsideTheRing) {
    XhciController* c = add();
    ASSERT_NE(c, nullptr);
    // Slot 30 is the last one that can hold a command, as slot 31 is kept for the link.
    EXPECT_NE(xhciCommandShadowOf(c, c->commandRing + 16 * 30), nullptr);
    // In turn: below the ring, in the middle of a TRB, the link slot, and 4 GiB too far. The last
    // would pass for slot 0 if the offset were cut to 32 bits.
    for (u64 bad : {c->commandRing - 16, c->commandRing + 8, c->commandRing + 16 * kXhciCommandLinkSlot,
                    c->commandRing + 0x100000000ull})
        EXPECT_EQ(xhciCommandShadowOf(c, bad), nullptr) << std::hex << bad;
}

// ---- Doorbells ----

TEST_F(XhciShareTest, DoorbellsRungAgainBeforeServiceJoinTheWaitingOne) {
    ASSERT_NE(add(), nullptr);
    // The three equal rings leave one waiting entry. The next three differ in target, OS or slot,
    // which makes four entries and four interrupts.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(xhciQueueDoorbell(1, 2, 3, 2), 0u);
    ASSERT_EQ(xhciQueueDoorbell(1, 2, 4, 2), 0u);
    ASSERT_EQ(xhciQueueDoorbell(2, 2, 3, 2), 0u);
    ASSERT_EQ(xhciQueueDoorbell(1, 0, 0, 2), 0u);
    EXPECT_EQ(gIpis.size(), 4u) << "one interrupt per waiting doorbell";
    EXPECT_EQ(gIpis[0], std::make_pair(kServiceCpu, static_cast<u32>(kXhciIpiVector)));
    xhciServeDoorbells(kServiceCpu);
    // Service follows the order in which the doorbells were first rung.
    const std::vector<Doorbell> once = {{1, 2, 3}, {1, 2, 4}, {2, 2, 3}, {1, 0, 0}};
    ASSERT_EQ(gServed.size(), once.size());
    for (size_t i = 0; i < once.size(); ++i) EXPECT_FALSE(gServed[i] < once[i] || once[i] < gServed[i]) << i;
    // Served, it waits again when rung again.
    ASSERT_EQ(xhciQueueDoorbell(1, 2, 3, 2), 0u);
    // The output pointers may be null when only the presence of an entry matters. The second call
    // proves that taking an entry removes it.
    EXPECT_TRUE(xhciTakeDoorbell(nullptr, nullptr, nullptr, kServiceCpu));
    EXPECT_FALSE(xhciTakeDoorbell(nullptr, nullptr, nullptr, kServiceCpu));
}

TEST_F(XhciShareTest, MoreWaitingDoorbellsThanTheQueueHoldsAreAllServedOnce) {
    model.maxSlots = 64;
    ASSERT_NE(add(), nullptr);
    std::set<Doorbell> rung;
    for (u32 os : {1u, 2u})
        for (u32 slot = 1; slot <= 64; ++slot)
            for (u32 dci = 1; dci <= kXhciMaxDcis; ++dci) {
                // Rung twice, so merging must also hold for doorbells that no longer fit in the
                // queue.
                ASSERT_EQ(xhciQueueDoorbell(os, slot, dci, 2), 0u);
                ASSERT_EQ(xhciQueueDoorbell(os, slot, dci, 2), 0u);
                rung.insert({os, slot, dci});
            }
    ASSERT_GT(rung.size(), kXhciDoorbellQueue);
    // Several calls are allowed, so a single one need not drain everything.
    for (int round = 0; round < 8; ++round) xhciServeDoorbells(kServiceCpu);
    std::set<Doorbell> served(gServed.begin(), gServed.end());
    // The vector counts duplicates and the set does not, so both must match the number rung. A
    // full queue is also no reason to stop an OS, as the check on gStopped shows.
    EXPECT_EQ(gServed.size(), rung.size()) << "none twice";
    EXPECT_EQ(served.size(), rung.size()) << "none lost";
    EXPECT_TRUE(gStopped.empty());
}

TEST_F(XhciShareTest, ADoorbellOutsideTheControllerStopsOnlyThatOs) {
    model.maxSlots = 8;
    ASSERT_NE(add(), nullptr);
    // Index 0 is the command ring and takes only target 0; a slot takes targets 1 to 31. With
    // MaxSlots at 8, slot 9 is the first one refused.
    const struct {
        const char* name;
        u32 os, index, target;
    } cases[] = {
        {"command ring with a target", 1, 0, 1},
        {"slot above MaxSlots", 1, 9, 1},
        {"slot above 64", 2, 65, 1},
        {"target 0 of a slot", 1, 1, 0},
        {"target 32", 2, 1, 32},
        {"target 255", 1, 1, 255},
        {"an OS number the queue cannot hold", 100, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gStopped.clear();
        gIpis.clear();
        EXPECT_EQ(xhciQueueDoorbell(c.os, c.index, c.target, 2), kErrXhciConfig);
        // The offending OS is reported exactly once, even when its number is too large for the
        // queue, and nothing is left waiting for the service CPU.
        EXPECT_EQ(gStopped, std::vector<u32>{c.os});
        EXPECT_TRUE(gIpis.empty());
        EXPECT_FALSE(xhciTakeDoorbell(nullptr, nullptr, nullptr, kServiceCpu));
    }
}

// ---- The ring pool, the list, the service CPU ----

TEST_F(XhciShareTest, TheRingPoolGives192Rings) {
    ASSERT_NE(add(), nullptr);
    std::set<u64> rings;
    for (u32 i = 0; i < kXhciPoolEntries; ++i) {
        XhciPoolEntry* e = xhciAllocRing(kServiceCpu);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->size, kXhciPoolEntryBytes);
        // Collecting the addresses in a set shows that no ring is handed out twice.
        rings.insert(e->physical);
    }
    EXPECT_EQ(rings.size(), kXhciPoolEntries);
    // An empty pool gives null and a log line; it does not stop anything.
    EXPECT_EQ(xhciAllocRing(kServiceCpu), nullptr);
    EXPECT_NE(serialText().find("xHCI: cannot allocate memory for transfer ring\n"), std::string::npos);
}

TEST_F(XhciShareTest, VirtualControllersJoinAndLeaveTheList) {
    XhciController* real = add();
    ASSERT_NE(real, nullptr);
    // The list hands back these very addresses, so the objects must stay alive while they are in
    // it.
    XhciController a{}, b{};
    EXPECT_EQ(xhciFindVirtualController(kXhciOsReal), real);
    ASSERT_EQ(xhciAddVirtualController(&a, 1), 0u);
    ASSERT_EQ(xhciAddVirtualController(&b, 2), 0u);
    EXPECT_EQ(xhciFindVirtualController(2), &b);
    EXPECT_EQ(xhciRemoveVirtualController(&a, 2), 0);
    // Removing a virtual controller also has its OS's slots disabled, through the hook.
    EXPECT_EQ(gDisabled, std::vector<u32>{1});
    EXPECT_EQ(xhciFindVirtualController(1), nullptr);
    // A controller no longer in the list is refused with -1, so a second removal does no harm to
    // the other entries.
    EXPECT_EQ(xhciRemoveVirtualController(&a, 2), -1);
    EXPECT_EQ(xhciRemoveVirtualController(real, 2), -1) << "the real controller stays";
    EXPECT_EQ(xhciFindVirtualController(2), &b);
}

TEST_F(XhciShareTest, TheServiceCpuIsChosenOnceAndOnlyItTakesTheInterrupts) {
    XhciController* c = add();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(xhciServiceCpu(), kServiceCpu) << "the boot CPU of the last virtualized OS";
    EXPECT_TRUE(xhciOsConcerned(2));
    EXPECT_FALSE(xhciOsConcerned(6)) << "a privileged OS";
    // Lengths are compared with this starting value, so handlers already in the chain do not
    // matter.
    const u32 chainBefore = intChainLength(kXhciIpiVector);
    EXPECT_EQ(xhciRegisterIpi(2), 0u);
    EXPECT_EQ(intChainLength(kXhciIpiVector), chainBefore) << "another OS's boot CPU changes nothing";
    EXPECT_TRUE(model.halted());
    // Registering on the service CPU does three things: it adds the handler, enables the
    // interrupter and starts the controller with interrupts on.
    EXPECT_EQ(xhciRegisterIpi(kServiceCpu), 0u);
    EXPECT_EQ(intChainLength(kXhciIpiVector), chainBefore + 1);
    EXPECT_EQ(model.reg(kInterrupter0 + kXhciIman), kXhciImanEnable);
    EXPECT_EQ(model.reg(kOp + kXhciOpUsbCmd), kXhciCmdRun | kXhciCmdInterrupts);
    EXPECT_EQ(xhciRegisterIpi(kServiceCpu), 0u);
    EXPECT_EQ(intChainLength(kXhciIpiVector), chainBefore + 1) << "once";
    // Neither SetUp nor TearDown touches the interrupt chain by name, so the test removes its own
    // handler.
    intRemoveHandler(kXhciIpiVector, intGetChain(kXhciIpiVector));
}

TEST_F(XhciShareTest, WithoutAControllerNothingIsShared) {
    u64 base = 0, size = 0;
    EXPECT_FALSE(xhciGetControllerBar(0, &base, &size));
    EXPECT_FALSE(xhciOsConcerned(2));
    // 255 stands for no service CPU.
    EXPECT_EQ(xhciServiceCpu(), 255u);
    // With no controller, ringing a doorbell and registering the interrupt still return 0, so
    // callers need no special case.
    EXPECT_EQ(xhciQueueDoorbell(1, 1, 1, 2), 0u);
    EXPECT_EQ(xhciRegisterIpi(kServiceCpu), 0u);
    xhciMapController();
    EXPECT_TRUE(gIpis.empty());
}

}  // namespace
