/*
 * Exercises the code that copies a guest's xHCI command and transfer rings into host rings, with
 * the modelled controller on the other side. A test writes TRBs into fake guest memory, rings a
 * guest doorbell, and then looks at what reached the controller, how far the guest ring was
 * consumed and what the host ring contains. A guest TRB can be forwarded, dropped while the walk
 * goes on, or answered by stopping the OS, and the tests keep these outcomes apart. Completions go
 * back in as host events, which free host slots, change slot ownership and resume a paused ring.
 */
#include "usb/xhci_rings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "kernel/hw.h"
#include "kernel/log.h"
#include "kernel/partition.h"
#include "memory/memmap.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/usb/xhci_model.h"
#include "usb/xhci_config.h"

namespace {

using namespace xhci_model;

constexpr u32 kServiceCpu = 4;
constexpr u32 kOs = 1;
constexpr u64 kGuestBase = 0x100000;
constexpr u64 kGuestSize = 0x100000;
constexpr u64 kHostBase = 0x3000000;  // where the fake guest memory lies
constexpr u64 kCommandRing = kGuestBase;
constexpr u64 kTransferRing = kGuestBase + 0x10000;
constexpr u64 kInputContext = kGuestBase + 0x20000;
constexpr u64 kBuffer = kGuestBase + 0x30000;
// Lies past the end of guest memory, 0x200000, so every translation of it fails.
constexpr u64 kOutside = 0x900000;
constexpr u32 kForceEvent = 18;

// Records each OS that the code under test stops. It lives outside the fixture because the stopOs
// lambda captures nothing, and it outlives a single test, so SetUp clears it.
std::vector<u32> gStopped;

// Accepts a range if it lies entirely within the guest's megabyte, 0x100000 up to but not
// including 0x200000. The size counts too: a start 64 bytes before the end is good for 64 bytes
// and no more. On refusal the output is left as it was.
bool fakeTranslate(const void*, u64 guest, u64 size, u64* host) {
    if (guest < kGuestBase || guest + size > kGuestBase + kGuestSize) return false;
    *host = guest - kGuestBase + kHostBase;
    return true;
}

// The same shift as in fakeTranslate, without the range check, for computing expected values. The
// input context at 0x120000 lies at 0x3020000 in host memory.
u64 hostOf(u64 guest) { return guest - kGuestBase + kHostBase; }
// Builds a TRB with the cycle bit set, which matches a ring whose consumer cycle is 1. A test that
// needs a TRB of the other cycle has to clear the bit itself.
XhciTrb trbOf(u32 type, u64 parameter = 0, u32 status = 0, u32 extra = 0) {
    return XhciTrb{parameter, status, type << kXhciTrbTypeShift | extra | kXhciTrbCycle};
}
u32 slotBits(u32 slot) { return slot << kXhciTrbSlotShift; }
// Endpoints are numbered by device context index, where 1 is the control endpoint EP0 and 31 is
// the highest.
u32 dciBits(u32 dci) { return dci << kXhciTrbEndpointShift; }

class XhciRingsTest : public ::testing::Test {
protected:
    XhciModel model;
    PartitionOs os1{1, 2, 1, nullptr}, os2{2, kServiceCpu, 1, nullptr};
    XhciController* c = nullptr;
    XhciGuestRings state{};

    void SetUp() override {
        sim().reset();
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        logSetLevel(8);
        cpuSetTscFrequency(1000);
        sim().tscStep = 100;
        errReset();
        regRelease();
        ASSERT_TRUE(regCreate());
        partitionReset();
        partitionAddOs(&os1);
        partitionAddOs(&os2);
        // Fake guest memory at 0x3000000 lies above the hypervisor's 16 MB, so the host copies and
        // the guest's originals cannot share addresses.
        memSetMap(makeList({{0, 0x1000000, kMemTypeHypervisor}, {kBar, 0x2000000, kMemTypeDevice}}));
        xhciShareReset();
        xhciConfigReset();
        xhciRingsReset();
        gStopped.clear();
        XhciShareHooks hooks{};
        hooks.sendIpi = [](u32, u8) { return 0u; };
        xhciSetShareHooks(&hooks);
        // The model's registers must answer before the controller is added, so the window is
        // attached first.
        model.attach();
        ASSERT_EQ(xhciAddController(kBar, kBarSize, 0, 5, 0, nullptr), 0u);
        c = xhciGetController();
        xhciMapController();
        state.os = kOs;
        state.memory = XhciGuestAccess{nullptr, fakeTranslate};
        // Ports arrive here as the one-based number from the slot context: root port 1 belongs to
        // OS 1, and any other port or OS is refused.
        state.portAssigned = [](u32 os, u32 port) { return os == kOs && port == 1; };
        state.stopOs = [](u32 os) { gStopped.push_back(os); };
        state.commandRing = kCommandRing;
        // The consumer's starting cycle, equal to the bit that trbOf sets. With 0, none of the
        // commands would look produced.
        state.commandCycle = 1;
    }
    void TearDown() override {
        xhciShareReset();
        xhciConfigReset();
        memSetMap(nullptr);
        partitionReset();
        regRelease();
    }

    void putGuest(u64 guest, const void* bytes, u32 size) { hwPhysWrite(hostOf(guest), bytes, size); }
    void putTrb(u64 guest, const XhciTrb& trb) { putGuest(guest, &trb, sizeof(trb)); }
    // Guest commands from the ring's start, then a TRB the guest has not produced.
    void commands(const std::vector<XhciTrb>& trbs) {
        for (size_t i = 0; i < trbs.size(); ++i) putTrb(kCommandRing + 16 * i, trbs[i]);
        // The cycle bit of this TRB is 0, so the walk ends here. It also covers a command from an
        // earlier, longer list, which would otherwise be taken as new.
        putTrb(kCommandRing + 16 * trbs.size(), XhciTrb{0, 0, 0});
    }
    // Doorbell 0 with target 0 is the command doorbell. The walk continues from
    // state.commandIndex, so a test that writes a new list at the ring's start must set the index
    // back to 0 first.
    void ringCommands() { xhciRingsDoorbell(&state, c, 0, 0, kServiceCpu); }
    // Doorbells are 4 bytes apart, one for each slot. The values returned are the endpoint
    // targets, in the order in which they were written.
    std::vector<u32> doorbellWrites(u32 slot) const {
        std::vector<u32> out;
        for (const Write& w : model.writes)
            if (w.offset == kDoorbells + 4 * slot) out.push_back(w.value);
        return out;
    }

    // An input context for slot `slot`: add flags, root port, the endpoint
    // contexts' guest dequeue pointers.
    void inputContext(u64 guest, u32 addFlags, u32 entries, u32 rootPort, const std::vector<u64>& dequeues) {
        u8 bytes[32 * kXhciContextEntries] = {};
        // The add flags are the second dword of the input control context, after the drop flags.
        // Bit 0 adds the slot context and bit 1 adds EP0.
        memcpy(bytes + 4, &addFlags, 4);
        // The slot context keeps the number of context entries in the top five bits of its first
        // dword and the root port in bits 16 to 23 of its second.
        const u32 slot0 = entries << 27, slot1 = rootPort << 16;
        memcpy(bytes + 32, &slot0, 4);
        memcpy(bytes + 36, &slot1, 4);
        // Contexts are 32 bytes here and endpoint contexts begin with the third, so EP0 starts at
        // 64 and its dequeue pointer is at 72. Bit 0 of that pointer is the starting cycle state.
        for (size_t i = 0; i < dequeues.size(); ++i) memcpy(bytes + 32 * (i + 2) + 8, &dequeues[i], 8);
        putGuest(guest, bytes, sizeof(bytes));
    }
    // Slot 1 addressed with EP0's guest ring at kTransferRing.
    XhciSlotRecord* addressSlot1() {
        // Ownership comes before the command, because a command for a slot of another OS would be
        // dropped. Afterwards the guest command index is 1 and the model has already taken one
        // command; later counts have to allow for both.
        xhciAddSlotOwner(1, kOs);
        inputContext(kInputContext, 0x3, 1, 1, {kTransferRing | 1});
        commands({trbOf(kXhciTrbAddressDevice, kInputContext, 0, slotBits(1))});
        ringCommands();
        return xhciSlotRecord(c, 1);
    }
};

// ---- Commands ----

TEST_F(XhciRingsTest, CommandsAreForwardedRewrittenOrDropped) {
    xhciAddSlotOwner(1, kOs);
    xhciAddSlotOwner(2, 2);
    struct Case {
        const char* name;
        XhciTrb trb;
        bool forwarded;
        u64 hostParameter;
    } cases[] = {
        {"No Op", trbOf(kXhciTrbNoOp), true, 0},
        {"Enable Slot", trbOf(kXhciTrbEnableSlot), true, 0},
        {"Force Event is consumed", trbOf(kForceEvent, kBuffer), false, 0},
        {"Disable Slot of its own slot", trbOf(kXhciTrbDisableSlot, 0, 0, slotBits(1)), true, 0},
        {"Disable Slot of another OS's slot", trbOf(kXhciTrbDisableSlot, 0, 0, slotBits(2)), false, 0},
        {"Stop Endpoint of another OS's slot", trbOf(kXhciTrbStopEndpoint, 0, 0, slotBits(2) | dciBits(1)), false, 0},
        {"Evaluate Context translated", trbOf(kXhciTrbEvaluateContext, kInputContext, 0, slotBits(1)), true,
         hostOf(kInputContext)},
        {"Evaluate Context outside the OS", trbOf(kXhciTrbEvaluateContext, kOutside, 0, slotBits(1)), false, 0},
        {"Evaluate Context ending past the OS",
         trbOf(kXhciTrbEvaluateContext, kGuestBase + kGuestSize - 64, 0, slotBits(1)), false, 0},
        {"Get Port Bandwidth translated", trbOf(kXhciTrbGetPortBandwidth, kBuffer), true, hostOf(kBuffer)},
        {"Get Port Bandwidth at 0", trbOf(kXhciTrbGetPortBandwidth, 0), false, 0},
    };
    // The index returns to 0 and the model's list is emptied for each case, so what is counted is
    // the one command of that case. The host command ring itself carries on from case to case.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        model.commands.clear();
        state.commandRing = kCommandRing;
        state.commandIndex = 0;
        commands({k.trb});
        ringCommands();
        // A dropped command moves the guest index just as a forwarded one does; otherwise the ring
        // would stay stuck at the refused TRB.
        EXPECT_EQ(state.commandIndex, 1u) << "consumed either way";
        ASSERT_EQ(model.commands.size(), k.forwarded ? 1u : 0u);
        if (k.forwarded) {
            EXPECT_EQ(xhciTrbType(model.commands[0].control), xhciTrbType(k.trb.control));
            EXPECT_EQ(model.commands[0].parameter, k.hostParameter);
        }
    }
    // Foreign slots and bad pointers cost the guest its command but do not stop it. Numbers that
    // are out of bounds do, as a later test shows.
    EXPECT_TRUE(gStopped.empty());
}

TEST_F(XhciRingsTest, AddressDeviceSendsTheInputCopyWithAHostRingForEp0) {
    XhciSlotRecord* record = addressSlot1();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(model.commands.size(), 1u);
    // The context is copied because its dequeue pointer has to change: the controller must run on
    // the host ring, while the guest's own context has to stay as the guest wrote it.
    EXPECT_EQ(model.commands[0].parameter, record->inputCopy) << "the controller reads the copy";
    EXPECT_NE(record->inputCopy, hostOf(kInputContext));
    const XhciEndpointRecord& ep0 = record->endpoints[0];
    ASSERT_NE(ep0.pool, nullptr);
    EXPECT_EQ(hwPhysRead64(record->inputCopy + 32 * 2 + 8), ep0.hostRing | 1) << "EP0 dequeue is the host ring";
    EXPECT_EQ(hwPhysRead64(hostOf(kInputContext) + 32 * 2 + 8), kTransferRing | 1) << "the guest's stays";
    // The pointer in the context was kTransferRing | 1. The record splits it into the ring address
    // and the cycle bit.
    EXPECT_EQ(ep0.guestRing, kTransferRing);
    EXPECT_EQ(ep0.guestCycle, 1u);
}

TEST_F(XhciRingsTest, AddressDeviceOutsideTheOsOrOnAForeignPortIsDropped) {
    xhciAddSlotOwner(1, kOs);
    struct Case {
        const char* name;
        u64 context;
        u32 rootPort;
    } cases[] = {
        {"input context outside the OS", kOutside, 1},
        {"input context running past the OS", kGuestBase + kGuestSize - 512, 1},
        {"root port of another OS", kInputContext, 2},
        {"input context at 0", 0, 1},
    };
    // The context at kInputContext is well formed in each case, but its contents matter just for
    // the root port case, since the other three point elsewhere. The one that starts 512 bytes
    // before the end begins inside guest memory and shows that the whole length is checked.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        state.commandIndex = 0;
        inputContext(kInputContext, 0x3, 1, k.rootPort, {kTransferRing | 1});
        commands({trbOf(kXhciTrbAddressDevice, k.context, 0, slotBits(1))});
        ringCommands();
        EXPECT_TRUE(model.commands.empty());
        EXPECT_EQ(state.commandIndex, 1u);
    }
    EXPECT_TRUE(gStopped.empty()) << "a refused pointer is dropped, not a stop";
}

TEST_F(XhciRingsTest, ConfigureEndpointWithDeconfigureIsForwardedUntouched) {
    addressSlot1();
    model.commands.clear();
    state.commandRing = kCommandRing;
    state.commandIndex = 0;
    // The address lies outside the guest's range, so an attempt to translate it would have dropped
    // the command. With the deconfigure flag set it has to pass through as it is.
    commands({trbOf(kXhciTrbConfigureEndpoint, 0x1234560, 0, slotBits(1) | kXhciTrbDeconfigure)});
    ringCommands();
    ASSERT_EQ(model.commands.size(), 1u);
    EXPECT_EQ(model.commands[0].parameter, 0x1234560u);
}

TEST_F(XhciRingsTest, SlotAndEndpointIdsOutOfBoundsStopTheOs) {
    xhciAddSlotOwner(1, kOs);
    struct Case {
        const char* name;
        XhciTrb trb;
    } cases[] = {
        {"slot 0", trbOf(kXhciTrbDisableSlot, 0, 0, slotBits(0))},
        {"slot above MaxSlots", trbOf(kXhciTrbResetDevice, 0, 0, slotBits(9))},
        {"slot 255", trbOf(kXhciTrbAddressDevice, kInputContext, 0, slotBits(255))},
        {"endpoint 0", trbOf(kXhciTrbStopEndpoint, 0, 0, slotBits(1) | dciBits(0))},
        {"Set TR Dequeue for endpoint 0", trbOf(kXhciTrbSetDequeue, kTransferRing | 1, 0, slotBits(1))},
    };
    // The model reports 8 slots, so 9 is the first number above the limit. Set TR Dequeue carries
    // no endpoint bits and therefore names endpoint 0. The stopped flag is cleared for each case,
    // or the previous stop would still hold.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        gStopped.clear();
        state.stopped = 0;
        state.commandIndex = 0;
        // The No Op is valid and would be forwarded if the walk went on after the stop.
        commands({k.trb, trbOf(kXhciTrbNoOp)});
        ringCommands();
        EXPECT_EQ(gStopped, std::vector<u32>{kOs});
        EXPECT_TRUE(model.commands.empty()) << "nothing after the fault either";
    }
}

TEST_F(XhciRingsTest, DoorbellTargetsAndSlotsOutOfBoundsStopTheOs) {
    addressSlot1();
    struct Case {
        u32 index, target;
    } cases[] = {{0, 1}, {1, 0}, {1, 32}, {9, 1}, {65, 1}, {255, 31}};
    // Doorbell 0 takes target 0 alone, and a slot doorbell takes targets 1 to 31. The first pair
    // breaks the first rule, the next two break the second, and indexes from 9 up exceed the 8
    // slots.
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.index << "/" << k.target);
        gStopped.clear();
        state.stopped = 0;
        const size_t writes = model.writes.size();
        xhciRingsDoorbell(&state, c, k.index, k.target, kServiceCpu);
        EXPECT_EQ(gStopped, std::vector<u32>{kOs});
        // Compares the count of all recorded register writes, so a stray ring of any doorbell, not
        // just that of slot 1, would show up.
        EXPECT_EQ(model.writes.size(), writes) << "no host doorbell";
    }
}

TEST_F(XhciRingsTest, ACommandRingOfLinksStopsTheOsAndEndsTheWalk) {
    // A Link that points at itself without toggling the cycle always looks produced. The walk
    // needs a bound of its own, and reaching it stops the OS.
    commands({trbOf(kXhciTrbLink, kCommandRing)});
    ringCommands();
    EXPECT_EQ(gStopped, std::vector<u32>{kOs});
    EXPECT_TRUE(model.commands.empty());
}

TEST_F(XhciRingsTest, AFullHostCommandRingPausesTheGuestRing) {
    // With the model holding back completions, forwarded commands stay outstanding and fill the
    // host ring.
    model.completeCommands = false;
    std::vector<XhciTrb> noOps(40, trbOf(kXhciTrbNoOp));
    commands(noOps);
    ringCommands();
    EXPECT_EQ(state.commandIndex, kXhciMaxOutstanding) << "paused at the 32nd";
    // Two steps are needed to free the ring: the model runs the 32 commands and posts their
    // events, then xhciPollEvents takes those events. The doorbell after that forwards the
    // remaining 8.
    model.consume();
    xhciPollEvents(c);
    ringCommands();
    EXPECT_EQ(state.commandIndex, 40u);
    model.consume();
    ASSERT_EQ(model.commands.size(), 40u);
    // The shadow of a host command remembers which OS it came from, so that its completion can be
    // routed back.
    EXPECT_EQ(xhciCommandShadowOf(c, model.commandAddresses[0])->tag, kOs);
}

// ---- Transfers ----

TEST_F(XhciRingsTest, TransferTrbsAreCopiedWithTheirBuffersTranslated) {
    XhciSlotRecord* record = addressSlot1();
    ASSERT_NE(record, nullptr);
    const XhciTrb guest[] = {
        trbOf(kXhciTrbNormal, kBuffer, 512),
        trbOf(kXhciTrbNormal, kOutside, 512),                                // dropped: not the OS's
        trbOf(kXhciTrbNormal, 0, 8),                                         // dropped: address 0
        trbOf(kXhciTrbNormal, kBuffer, 0),                                   // dropped: length 0
        trbOf(kXhciTrbNormal, 0x1122334455667788ull, 8, kXhciTrbImmediate),  // immediate data stays
        trbOf(kXhciTrbEventData, 0xABCDEF, 0),
    };
    for (u32 i = 0; i < 6; ++i) putTrb(kTransferRing + 16 * i, guest[i]);
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    const XhciEndpointRecord& ep = record->endpoints[0];
    // Of the six guest TRBs, the first, fifth and sixth are copied. They sit next to each other in
    // host slots 0 to 2, while the guest index counts the dropped ones as well.
    EXPECT_EQ(ep.hostEnqueue, 3u);
    EXPECT_EQ(ep.guestIndex, 6u);
    EXPECT_EQ(hwPhysRead64(ep.hostRing), hostOf(kBuffer));
    EXPECT_EQ(hwPhysRead64(ep.hostRing + 16), 0x1122334455667788ull);
    // The controller returns an Event Data parameter in its event. Replacing it with the address
    // of the host TRB lets the event be traced back, and the guest's 0xABCDEF is kept aside to be
    // restored.
    EXPECT_EQ(hwPhysRead64(ep.hostRing + 32), ep.hostRing + 32) << "Event Data points at its host TRB";
    EXPECT_EQ(hwPhysRead32(ep.hostRing + 48 + 12) & kXhciTrbCycle, 0u) << "the controller stops after them";
    EXPECT_NE(serialText().find("xHCI: guest (1) physical address (0x900000:512) is not accessible\n"),
              std::string::npos);
    EXPECT_EQ(doorbellWrites(1), std::vector<u32>{1});

    XhciTranslation back{};
    // The lookup changes state: it completes the TRB it finds and those before it. The query for
    // host slot 1 fails afterwards for that reason, so the order of these checks matters.
    ASSERT_TRUE(xhciGuestTrbOf(c, 1, 1, ep.hostRing + 32, &back));
    EXPECT_EQ(back.guestTrb, kTransferRing + 16 * 5);
    EXPECT_EQ(back.eventData, 0xABCDEFu);
    EXPECT_FALSE(xhciGuestTrbOf(c, 1, 1, ep.hostRing + 16, &back)) << "already completed";
    EXPECT_FALSE(xhciGuestTrbOf(c, 1, 1, ep.hostRing + 48, &back)) << "not in flight";
    EXPECT_FALSE(xhciGuestTrbOf(c, 1, 1, ep.hostRing + 8, &back)) << "not a TRB";
}

TEST_F(XhciRingsTest, ADoorbellForAnotherOsSlotRingsNothing) {
    addressSlot1();
    // Hands slot 1 to OS 2 while OS 1 still has its ring set up. The slot number is valid, so the
    // doorbell is ignored without stopping the OS.
    xhciAddSlotOwner(1, 2);
    putTrb(kTransferRing, trbOf(kXhciTrbNormal, kBuffer, 8));
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    EXPECT_TRUE(doorbellWrites(1).empty());
    EXPECT_EQ(xhciSlotRecord(c, 1)->endpoints[0].hostEnqueue, 0u);
    EXPECT_TRUE(gStopped.empty());
}

TEST_F(XhciRingsTest, ATransferRingOfLinksStopsTheOs) {
    addressSlot1();
    // Two Links pointing at each other, neither toggling the cycle, so a check for a Link to
    // itself would not be enough to end the walk.
    putTrb(kTransferRing, trbOf(kXhciTrbLink, kTransferRing + 16));
    putTrb(kTransferRing + 16, trbOf(kXhciTrbLink, kTransferRing));
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    EXPECT_EQ(gStopped, std::vector<u32>{kOs});
    EXPECT_TRUE(doorbellWrites(1).empty());
}

TEST_F(XhciRingsTest, AGuestLinkWithToggleFlipsOnlyTheGuestCycle) {
    XhciSlotRecord* record = addressSlot1();
    putTrb(kTransferRing, trbOf(kXhciTrbLink, kTransferRing + 0x100, 0, kXhciTrbToggleCycle));
    XhciTrb next = trbOf(kXhciTrbNormal, kBuffer, 8);
    next.control &= ~kXhciTrbCycle;  // the producer's cycle after the toggle
    putTrb(kTransferRing + 0x100, next);
    // Once the cycle has toggled, empty memory with cycle 0 would count as produced. This TRB with
    // cycle 1 is what ends the walk after one copy.
    putTrb(kTransferRing + 0x110, trbOf(kXhciTrbNormal, kBuffer, 8));  // cycle 1: not produced yet
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    const XhciEndpointRecord& ep = record->endpoints[0];
    EXPECT_EQ(ep.guestCycle, 0u);
    // The guest's Link is followed but not copied; the host ring has a Link of its own and keeps
    // its own cycle.
    EXPECT_EQ(ep.hostEnqueue, 1u);
    EXPECT_EQ(hwPhysRead32(ep.hostRing + 12) & kXhciTrbCycle, 1u) << "host cycle unchanged";
}

// A guest ring that never runs dry: copying stops at the free host slots,
// never overwrites a TRB in flight, and goes on as events free them, across
// the host ring's Link TRB.
TEST_F(XhciRingsTest, CopyingStopsAtTheFreeHostSlotsAndWrapsOnce) {
    XhciSlotRecord* record = addressSlot1();
    constexpr u32 kGuestTrbs = 64;
    for (u32 i = 0; i + 1 < kGuestTrbs; ++i)
        putTrb(kTransferRing + 16 * i, trbOf(kXhciTrbNormal, i, 8, kXhciTrbImmediate | kXhciTrbChain));
    // The Link does not toggle the cycle, so the 63 TRBs before it look new on every round. The
    // parameter of each is its index, which identifies the TRB in the host ring.
    putTrb(kTransferRing + 16 * (kGuestTrbs - 1), trbOf(kXhciTrbLink, kTransferRing));
    const XhciEndpointRecord& ep = record->endpoints[0];
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    // The empty slot keeps a full ring distinguishable from an empty one, since both would
    // otherwise have equal enqueue and completion positions.
    EXPECT_EQ(ep.hostEnqueue, kXhciTransferLinkSlot - 1) << "one slot stays empty";
    EXPECT_EQ(xhciTransferRingFree(&ep), 0u);
    const u64 firstBefore = hwPhysRead64(ep.hostRing);
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    EXPECT_EQ(ep.hostEnqueue, kXhciTransferLinkSlot - 1) << "nothing more without completions";
    EXPECT_EQ(hwPhysRead64(ep.hostRing), firstBefore);
    EXPECT_TRUE(gStopped.empty());

    XhciTranslation back{};
    // Completing host slot 99 frees slots 0 to 99. The guest ring repeats after 63 TRBs, so slot
    // 99 holds guest TRB 99 % 63 = 36.
    ASSERT_TRUE(xhciGuestTrbOf(c, 1, 1, ep.hostRing + 16 * 99, &back));
    EXPECT_EQ(back.guestTrb, kTransferRing + 16 * (99 % (kGuestTrbs - 1)));
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    // The 100 freed places are used up by the last slot before the Link and by slots 0 to 98. Slot
    // 100 is still in flight, so 99 has to stay empty.
    EXPECT_EQ(ep.hostEnqueue, 99u) << "up to the slot before the oldest in flight";
    EXPECT_EQ(ep.hostCycle, 0u);
    const u32 link = hwPhysRead32(ep.hostRing + 16 * kXhciTransferLinkSlot + 12);
    EXPECT_EQ(xhciTrbType(link), kXhciTrbLink);
    EXPECT_NE(link & kXhciTrbToggleCycle, 0u);
    EXPECT_NE(link & kXhciTrbChain, 0u) << "the chain bit of the TRB before it";
    // The new pass writes cycle 0, so the 1 left over from the first pass tells the controller
    // that nothing has been produced at slot 99.
    EXPECT_EQ(hwPhysRead32(ep.hostRing + 16 * 99 + 12) & kXhciTrbCycle, 1u) << "stop mark of the new pass";
    EXPECT_EQ(hwPhysRead64(ep.hostRing + 16 * 100), 100u % (kGuestTrbs - 1)) << "in flight, untouched";
}

// ---- What host events tell ----

XhciTrb completion(u64 command, u32 code, u32 slot) {
    return XhciTrb{command, code << kXhciCompletionShift,
                   kXhciTrbCommandCompletion << kXhciTrbTypeShift | slotBits(slot)};
}

TEST_F(XhciRingsTest, CompletedSlotCommandsGiveAndTakeTheSlot) {
    // A completion carries just the OS number in its shadow, so the guest state has to be attached
    // for it to be found.
    ASSERT_EQ(xhciRingsAttach(kOs, &state), 0u);
    commands({trbOf(kXhciTrbEnableSlot)});
    ringCommands();
    ASSERT_EQ(model.commandAddresses.size(), 1u);
    const XhciCommandShadow* enable = xhciCommandShadowOf(c, model.commandAddresses[0]);
    ASSERT_NE(enable, nullptr);
    // Enable Slot names no slot itself; the number arrives in the completion. The event carries
    // slot 3 even on failure, so the completion code has to be checked before ownership is given.
    // Code 1 is success.
    XhciTrb failed = completion(model.commandAddresses[0], 9, 3);
    xhciRingsHostEvent(c, &failed, enable, kServiceCpu);
    EXPECT_EQ(xhciFindSlotOwner(3), 0xFFFFFFFFu) << "a failed Enable Slot gives nothing";
    XhciTrb done = completion(model.commandAddresses[0], 1, 3);
    xhciRingsHostEvent(c, &done, enable, kServiceCpu);
    EXPECT_EQ(xhciFindSlotOwner(3), kOs);

    state.commandIndex = 0;
    commands({trbOf(kXhciTrbDisableSlot, 0, 0, slotBits(3))});
    ringCommands();
    ASSERT_EQ(model.commandAddresses.size(), 2u);
    XhciTrb disabled = completion(model.commandAddresses[1], 1, 3);
    xhciRingsHostEvent(c, &disabled, xhciCommandShadowOf(c, model.commandAddresses[1]), kServiceCpu);
    EXPECT_EQ(xhciFindSlotOwner(3), 0xFFFFFFFFu);
}

// The controller reads the input copy when it runs the command: a second
// context command of the slot must not rewrite the copy before then.
TEST_F(XhciRingsTest, AContextCommandWaitsUntilTheCopyWasRead) {
    ASSERT_EQ(xhciRingsAttach(kOs, &state), 0u);
    xhciAddSlotOwner(1, kOs);
    inputContext(kInputContext, 0x3, 1, 1, {kTransferRing | 1});
    commands({trbOf(kXhciTrbAddressDevice, kInputContext, 0, slotBits(1)),
              trbOf(kXhciTrbConfigureEndpoint, kInputContext, 0, slotBits(1)), trbOf(kXhciTrbNoOp)});
    ringCommands();
    // The model has already run Address Device, but its completion has not been handed to the code
    // under test, so the copy still counts as in use and Configure Endpoint must wait.
    ASSERT_EQ(model.commands.size(), 1u);
    EXPECT_EQ(state.commandIndex, 1u) << "paused at Configure Endpoint";
    XhciTrb done = completion(model.commandAddresses[0], 1, 1);
    xhciRingsHostEvent(c, &done, xhciCommandShadowOf(c, model.commandAddresses[0]), kServiceCpu);
    // The completion alone restarts the walk, with no new guest doorbell. A guest that has rung
    // once does not know that it was paused.
    EXPECT_EQ(state.commandIndex, 3u) << "the completion resumes the ring";
    ASSERT_EQ(model.commands.size(), 3u);
    EXPECT_EQ(xhciTrbType(model.commands[1].control), kXhciTrbConfigureEndpoint);
}

TEST_F(XhciRingsTest, TransferEventsFreeTheirHostSlots) {
    XhciSlotRecord* record = addressSlot1();
    for (u32 i = 0; i < 4; ++i) putTrb(kTransferRing + 16 * i, trbOf(kXhciTrbNormal, kBuffer, 8));
    xhciRingsDoorbell(&state, c, 1, 1, kServiceCpu);
    const XhciEndpointRecord& ep = record->endpoints[0];
    const u32 freeBefore = xhciTransferRingFree(&ep);
    // Completes the third of four TRBs. Completion is cumulative, so host slots 0, 1 and 2 are
    // freed together and the count rises by 3.
    XhciTrb event{ep.hostRing + 16 * 2, 1u << kXhciCompletionShift,
                  kXhciTrbTransferEvent << kXhciTrbTypeShift | slotBits(1) | dciBits(1)};
    xhciRingsHostEvent(c, &event, nullptr, kServiceCpu);
    EXPECT_EQ(xhciTransferRingFree(&ep), freeBefore + 3);
    XhciTrb foreign = event;
    // The same host address under endpoint 2. The event must not free anything in the ring of
    // endpoint 1.
    foreign.control = kXhciTrbTransferEvent << kXhciTrbTypeShift | slotBits(1) | dciBits(2);
    xhciRingsHostEvent(c, &foreign, nullptr, kServiceCpu);
    EXPECT_EQ(xhciTransferRingFree(&ep), freeBefore + 3) << "another endpoint";
}

// ---- The doorbell hook ----

TEST_F(XhciRingsTest, TheDoorbellHookServesOnlyAnAttachedOs) {
    commands({trbOf(kXhciTrbNoOp)});
    xhciRingsServeDoorbell(c, kOs, 0, 0, kServiceCpu);
    EXPECT_TRUE(model.commands.empty()) << "nothing attached";
    ASSERT_EQ(xhciRingsAttach(kOs, &state), 0u);
    xhciRingsServeDoorbell(c, 2, 0, 0, kServiceCpu);
    EXPECT_TRUE(model.commands.empty()) << "another OS";
    xhciRingsServeDoorbell(c, kOs, 0, 0, kServiceCpu);
    EXPECT_EQ(model.commands.size(), 1u);
    xhciRingsDetach(kOs);
    // The served command has moved the index to 1, so the second No Op is the one waiting there.
    // With a single command the walk would find nothing, and the check for the detached state
    // would prove nothing.
    commands({trbOf(kXhciTrbNoOp), trbOf(kXhciTrbNoOp)});
    xhciRingsServeDoorbell(c, kOs, 0, 0, kServiceCpu);
    EXPECT_EQ(model.commands.size(), 1u) << "detached";
    std::vector<XhciGuestRings> others(kXhciRingStates);
    // Fills every entry with OS numbers not used elsewhere in the test. That all of them fit also
    // shows that detaching gave OS 1's entry back.
    for (u32 i = 0; i < kXhciRingStates; ++i) EXPECT_EQ(xhciRingsAttach(10 + i, &others[i]), 0u);
    EXPECT_EQ(xhciRingsAttach(kOs, &state), 1u) << "the table is full";
}

}  // namespace
