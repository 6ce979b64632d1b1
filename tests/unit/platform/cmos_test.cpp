/*
 * Runs the CMOS, clock, NMI and legacy-port code against simulated ports. Chip accesses pass
 * through a lock word kept in a registry value, which the tests also change from inside port and
 * pause hooks to play a guest that holds, releases or steals it. The fixture therefore creates the
 * registry, reserves the word and only then attaches the fake chip. The fake records index writes,
 * so a test can check both the register chosen and the NMI mask in bit 7. The parallel-port tests
 * add interrupt and PCI state on top of the same fixture.
 */
#include "platform/cmos.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/registry.h"
#include "cpu/interrupts.h"
#include "cpu/irq_owners.h"
#include "kernel/cpu.h"
#include "kernel/error.h"
#include "resources/pci_config.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"

namespace {

constexpr u16 kCpu = 0;  // the simulated CPU's local APIC id
// The low half of the lock word names the holder, the high half is its budget: id 0 with budget
// 1000 is 0x03E80000.
constexpr u32 kOwnWord = kCpu | (1000u << 16);

// The RTC/CMOS chip behind ports 0x70/0x71.
struct FakeCmos {
    u8 regs[128] = {};
    u8 index = 0;
    u8 indexPortReads = 0x0D;  // what a read of port 0x70 answers
    std::vector<u8> indexes;   // every byte written to port 0x70
    // Counted down by reads of status A only; other registers leave it alone.
    u32 busyReads = 0;         // status A reads that still show an update
    u32 statusReads = 0;
    std::function<void()> onData;  // runs at every data-port access

    void attach() {
        sim().onPortWrite(kCmosIndexPort, [this](u16, u8, u32 v) {
            index = static_cast<u8>(v);
            indexes.push_back(index);
        });
        sim().onPortRead(kCmosIndexPort, [this](u16, u8) -> u32 { return indexPortReads; });
        sim().onPortRead(kCmosDataPort, [this](u16, u8) -> u32 {
            // Runs before the register is touched, so a hook sees the lock word and the interrupt
            // flag as they are in the middle of the access.
            if (onData) onData();
            // Bit 7 of the index is the NMI mask and does not select a register: 0x8A and 0x0A
            // reach the same one.
            const u8 reg = index & kCmosIndexMask;
            if (reg == kRtcStatusA) {
                ++statusReads;
                if (busyReads > 0) {
                    --busyReads;
                    return regs[reg] | kRtcUpdateInProgress;
                }
            }
            return regs[reg];
        });
        sim().onPortWrite(kCmosDataPort, [this](u16, u8, u32 v) {
            if (onData) onData();
            regs[index & kCmosIndexMask] = static_cast<u8>(v);
        });
    }
};

class CmosTest : public ::testing::Test {
protected:
    FakeCmos cmos;

    void SetUp() override {
        resetKernelLog("serial=0x3F8", kLogSinkSerial);
        cmosReset();
        cpuSetTscFrequency(1000000);  // 1 GHz: a nanosecond is a tick
        sim().tscStep = 1;
        // The registry must exist before the lock is reserved, because the lock word is one of its
        // values.
        ASSERT_TRUE(regCreate());
        ASSERT_EQ(cmosReserveLock(), 0u);
        cmos.attach();
    }
    void TearDown() override {
        cmosReset();
        regRelease();
        cpuSetTscFrequency(0);
        // Pause hooks capture a test's local variables and must not outlive it.
        sim().onPause = nullptr;
    }

    // Points at the live word in the registry, not at a copy, so writing through it acts as
    // another holder would. It is looked up on every call because tests release the registry.
    volatile u32* word() { return static_cast<volatile u32*>(regGetValueData(kCmosLockPath, kCmosLockKey)); }
};

TEST_F(CmosTest, ReserveLockWritesTheFreeWord) {
    u32 value = 0;
    ASSERT_EQ(regReadDword(kCmosLockPath, kCmosLockKey, &value), 4u);
    EXPECT_EQ(value, kLockFree);
    regRelease();
    EXPECT_EQ(cmosReserveLock(), kErrRegistryWrite);  // no registry to write to
}

TEST_F(CmosTest, AccessHoldsTheLockAndCarriesTheNmiMask) {
    struct Case {
        bool nmiEnabled;
        u8 reg;
        bool write;
        // The index expected on port 0x70: bit 7 follows the current NMI state, not the caller's.
        // With NMIs off 0x0A becomes 0x8A; with them on 0x8E becomes 0x0E.
        u8 expectedIndex;
    } const cases[] = {
        {false, 0x0A, false, 0x8A},
        {false, 0x8E, true, 0x8E},  // a guest's bit 7 is ours to decide
        {true, 0x0A, false, 0x0A},
        {true, 0x8E, true, 0x0E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.expectedIndex));
        if (c.nmiEnabled) {
            nmiEnable();
        } else {
            nmiDisable();
        }
        // Cleared after the NMI switch, which writes the index port itself and would otherwise be
        // counted below.
        cmos.indexes.clear();
        u32 heldAs = 0;
        cmos.onData = [&] { heldAs = *word(); };
        cmos.regs[c.reg & 0x7F] = 0x42;
        u8 value = 0x17;
        cmosAccess(c.reg, c.write, 0x21, &value);
        // The word carries the id passed by the caller, here 0x21, not that of the CPU doing the
        // access.
        EXPECT_EQ(heldAs, 0x21u | (1000u << 16));
        EXPECT_EQ(*word(), kLockFree);
        ASSERT_EQ(cmos.indexes.size(), 1u);
        EXPECT_EQ(cmos.indexes[0], c.expectedIndex);
        // A write must put 0x17 in the chip; a read must replace the 0x17 in value with the chip's
        // 0x42.
        EXPECT_EQ(c.write ? cmos.regs[c.reg & 0x7F] : value, c.write ? 0x17 : 0x42);
    }
    // The hook refers to heldAs, whose scope ended with the loop.
    cmos.onData = nullptr;
    cmosWrite(0x20, kCpu, 0x99);
    EXPECT_EQ(cmosRead(0x20, kCpu), 0x99);
}

TEST_F(CmosTest, GuestHolderIsWaitedForUntilItReleases) {
    *word() = 0x05u | (1000u << 16);
    u32 pauses = 0;
    sim().onPause = [&] {
        // The guest lets go at the 500th pause, so an access that did not wait would end with
        // fewer.
        if (++pauses == 500) *word() = kLockFree;
    };
    u32 heldAs = 0;
    cmos.onData = [&] { heldAs = *word(); };
    cmosRead(0x10, kCpu);
    EXPECT_GE(pauses, 500u);
    EXPECT_EQ(heldAs, kOwnWord);
    EXPECT_EQ(*word(), kLockFree);
}

// A guest that stopped while holding the word loses it after factor x its
// budget back-off rounds: 10 ns rounds for CMOS accesses, 1 us for the mask.
TEST_F(CmosTest, StuckHolderIsTakenOverAfterItsBudget) {
    struct Case {
        const char* name;
        u32 budget;
        std::function<void()> access;
        // The simulated clock ticks once per nanosecond, so a difference of tsc values compares
        // with this directly.
        u64 minimumNs;
    } const cases[] = {
        {"cmosAccess", 2, [] { cmosRead(0x10, kCpu); }, 2ull * kCmosAccessFactor * 10},
        {"nmiApplyMask", 300, [] { nmiApplyMask(kCpu); }, 300ull * kCmosNmiFactor * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *word() = 0x66u | (c.budget << 16);
        cmos.indexes.clear();
        u32 heldAs = 0;
        // Takes the place of the fake's own index handler. The word is sampled here because
        // setting the NMI mask needs no data access, while both cases write the index port once.
        sim().onPortWrite(kCmosIndexPort, [&](u16, u8, u32 v) {
            heldAs = *word();
            cmos.indexes.push_back(static_cast<u8>(v));
        });
        const u64 start = sim().tsc;
        c.access();
        const u64 elapsed = sim().tsc - start;
        EXPECT_GE(elapsed, c.minimumNs);
        // The upper bound catches a wait scaled by the wrong round length or factor, which the
        // lower bound would let through.
        EXPECT_LT(elapsed, 2 * c.minimumNs);
        EXPECT_EQ(heldAs, kOwnWord);
        EXPECT_EQ(cmos.indexes.size(), 1u);
        EXPECT_EQ(*word(), kLockFree);
    }
}

TEST_F(CmosTest, WordTakenOverWhileHeldIsLeftToTheGuestAndLoggedOnce) {
    const u32 guest = 0x77u | (1000u << 16);
    // The guest takes the word in the middle of the access. Releasing must then leave it alone, or
    // a lock someone else holds would be freed.
    cmos.onData = [&] { *word() = guest; };
    cmosRead(0x10, kCpu);
    EXPECT_EQ(*word(), guest);
    // A second takeover by another guest, to show that the message is not repeated.
    cmos.onData = [&] { *word() = 0x78u | (1000u << 16); };
    *word() = kLockFree;
    cmosRead(0x11, kCpu);
    const std::string log = serialText();
    EXPECT_NE(log.find("RTC/CMOS lock was taken over"), std::string::npos) << log;
    // First and last match coincide only if the text occurs once; the check before rules out that
    // both are npos.
    EXPECT_EQ(log.find("taken over"), log.rfind("taken over"));
}

// With the registry gone there is no word to take, and the read goes ahead without the lock.
TEST_F(CmosTest, MissingLockWordStillAccessesTheChip) {
    regRelease();
    cmos.regs[0x0B] = 0x02;
    EXPECT_EQ(cmosRead(0x0B, kCpu), 0x02);
}

// ---- RTC ----

TEST_F(CmosTest, TimeAndCenturyRegistersWaitForTheUpdateToEnd) {
    struct Case {
        u8 reg;
        // Seconds to year (0x00 to 0x09) and the century at 0x32 change during an update; the
        // status registers can be read at any time.
        bool waits;
    } const cases[] = {{0x00, true}, {0x09, true}, {0x32, true}, {0x0A, false}, {0x0B, false}, {0x0C, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reg));
        cmos.busyReads = 3;
        cmos.statusReads = 0;
        cmos.regs[c.reg] = 0x33;
        // Interrupts start enabled, so the final check proves that the earlier state is restored.
        sim().flags |= kFlagsIf;
        bool interruptsOff = false;
        // Overwritten at each data access, so what remains is the state during the last one, the
        // read of the value.
        cmos.onData = [&] { interruptsOff = (sim().flags & kFlagsIf) == 0; };
        u8 value = 0;
        EXPECT_EQ(rtcReadRegister(c.reg, kCpu, &value), 0u);
        EXPECT_EQ(value, c.reg == kRtcStatusA ? 0x33 | kRtcUpdateInProgress : 0x33);
        // Three busy answers and the clear one make 4 reads. Status A itself is read once without
        // waiting, and that read uses up a busy answer, so its value carries the update bit.
        EXPECT_EQ(cmos.statusReads, c.waits ? 4u : (c.reg == kRtcStatusA ? 1u : 0u));
        EXPECT_TRUE(interruptsOff);
        EXPECT_NE(sim().flags & kFlagsIf, 0u);
    }
}

TEST_F(CmosTest, EndlessUpdateRecordsTheErrorAndReadsAnyway) {
    // Has to exceed kRtcUpdatePolls, or the update would end before the polling gives up.
    cmos.busyReads = 1000;
    cmos.regs[0x04] = 0x12;
    u8 value = 0;
    EXPECT_EQ(rtcReadRegister(0x04, 0x21, &value), kErrInterruptConfig);
    EXPECT_EQ(value, 0x12);
    EXPECT_EQ(cmos.statusReads, kRtcUpdatePolls);
    EXPECT_EQ(errGetLast(), kErrInterruptConfig);
}

TEST_F(CmosTest, DateDecodesBinaryAndBcdAndMarksInvalidBytes) {
    // Bit 2 of status B selects binary. In BCD a digit above 9 makes the byte 255: month 0x1A
    // gives 255, and century 0xA0 with year 0x01 gives 255 * 100 + 1 = 25501. In binary 20 and
    // 0x1A give 2026.
    struct Case {
        u8 statusB, century, year, month, day;
        u16 expectedYear;
        u32 expectedMonth;
        u8 expectedDay;
    } const cases[] = {
        {0x02, 0x20, 0x24, 0x03, 0x15, 2024, 3, 15},  {0x06, 20, 99, 12, 31, 2099, 12, 31},  // binary mode
        {0x06, 20, 0x1A, 0x0B, 0x1F, 2026, 11, 31},  // binary bytes are never invalid
        {0x02, 0x20, 0x99, 0x1A, 0x09, 2099, 255, 9}, {0x02, 0xA0, 0x01, 0x01, 0xFA, 25501, 1, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedYear);
        cmos.regs[kRtcStatusB] = c.statusB;
        cmos.regs[kRtcCentury] = c.century;
        cmos.regs[kRtcYear] = c.year;
        cmos.regs[kRtcMonth] = c.month;
        cmos.regs[kRtcDay] = c.day;
        rtcDate date{};
        rtcReadDate(&date);
        EXPECT_EQ(date.year, c.expectedYear);
        EXPECT_EQ(date.month, c.expectedMonth);
        EXPECT_EQ(date.day, c.expectedDay);
    }
}

// ---- NMIs ----

TEST_F(CmosTest, NmiMaskAndSources) {
    cmos.indexPortReads = 0x8D;
    nmiEnable();
    EXPECT_TRUE(nmiIsEnabled());
    nmiDisable();
    cmos.indexPortReads = 0x0C;
    nmiDisable();
    // Only bit 7 changes; the rest of the index is what the port read back: 0x8D is written as
    // 0x0D, then 0x8D, and 0x0C as 0x8C.
    EXPECT_EQ(cmos.indexes, (std::vector<u8>{0x0D, 0x8D, 0x8C}));
    EXPECT_EQ(*word(), kLockFree);

    sim().setPortValue(kNmiSourcePort, 0x3C);
    nmiSourcesEnable();
    sim().setPortValue(kNmiSourcePort, 0x30);
    nmiSourcesDisable();
    std::vector<u32> written;
    for (const SimPortAccess& a : sim().portWrites(kNmiSourcePort)) written.push_back(a.value);
    // Enabling clears bits 2 and 3, disabling sets them, and the other bits are kept: 0x3C becomes
    // 0x30 and the reverse.
    EXPECT_EQ(written, (std::vector<u32>{0x30, 0x3C}));
}

// ---- firmware and legacy ports ----

TEST_F(CmosTest, PnpHeaderChecksum) {
    constexpr u64 kAt = 0xF5000;
    u8 header[0x21] = {'$', 'P', 'n', 'P', 0x10, 0x21};
    u8 sum = 0;
    for (u8 b : header) sum = static_cast<u8>(sum + b);
    // Byte 8 is still zero while the sum is taken, so its negative brings the total to zero: the
    // bytes add up to 0x63 and 0x9D goes in.
    header[8] = static_cast<u8>(-sum);
    sim().writeBytes(kAt, header, sizeof(header));
    EXPECT_EQ(pnpHeaderCheck(kAt), 0u);
    EXPECT_EQ(pnpFindBios(), kAt);
    // Byte 9 lies inside the header's length of 0x21, so the change breaks the sum.
    sim().page(kAt)[9] ^= 1;
    EXPECT_NE(pnpHeaderCheck(kAt), 0u);
    EXPECT_EQ(pnpFindBios(), kAt);  // found once
    sim().page(kAt)[5] = 0;
    EXPECT_EQ(pnpHeaderCheck(kAt), 0u);  // no length: nothing to sum
}

TEST_F(CmosTest, ComProbeReadsTheRegisterThatClearsEachCause) {
    constexpr u16 kBase = 0x2F8;
    struct Case {
        u8 id;
        int clearedAt;  // offset read to clear the cause, -1 none
    } const cases[] = {{0x00, 6}, {0x02, 2}, {0x04, 0}, {0x0C, 0}, {0x06, 5}, {0x08, -1}, {0x0A, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        sim().clearPortLog();
        // One cause, then 0x01 for nothing pending. A third entry is needed because clearing cause
        // 0x02 reads the identification register itself and uses up the second.
        const u8 ids[] = {c.id, 0x01, 0x01};
        size_t next = 0;
        sim().onPortRead(kBase + 2, [&](u16, u8) -> u32 { return ids[next < 2 ? next++ : 2]; });
        comProbeInterrupt(kBase);
        std::vector<std::pair<int, bool>> seen;
        for (const SimPortAccess& a : sim().portLog()) seen.emplace_back(a.port - kBase, a.write);
        // The probe first writes the register at offset 1, then reads the cause, clears it if a
        // register does so, and reads again until nothing is pending.
        std::vector<std::pair<int, bool>> expected = {{1, true}, {2, false}};
        if (c.clearedAt >= 0) expected.emplace_back(c.clearedAt, false);
        expected.emplace_back(2, false);
        EXPECT_EQ(seen, expected);
    }
    sim().clearPortLog();
    sim().setPortValue(kBase + 2, 0x00);  // always pending: at most seven rounds
    comProbeInterrupt(kBase);
    // One write, then two reads a round: the cause at offset 2 and the register at offset 6 that
    // clears cause 0x00.
    EXPECT_EQ(sim().portLog().size(), 1u + 2 * kComProbeReads);
}

TEST_F(CmosTest, ParallelTestInterruptAcknowledgesTheCard) {
    constexpr u16 kBase = 0x378;
    u32 reads = 0;
    sim().onPortRead(kBase + 1, [&](u16, u8) -> u32 { return ++reads >= 20 ? kLptStatusAck : 0; });
    sim().clearPortLog();
    EXPECT_EQ(lptTestInterrupt(nullptr, kBase), kHandlerHandled);
    EXPECT_EQ(reads, 21u);  // 15 settle reads, polls up to the acknowledge, one more
    const std::vector<SimPortAccess> data = sim().portWrites(kBase);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].value, 0u);
    EXPECT_EQ(data[1].value, 0xFFu);

    reads = 0;
    // The comma counts the read and still answers 0, so the acknowledge never comes.
    sim().onPortRead(kBase + 1, [&](u16, u8) -> u32 { return ++reads, 0u; });
    EXPECT_EQ(lptTestInterrupt(nullptr, kBase), kHandlerHandled);  // a dead card does not hang the CPU
    EXPECT_EQ(reads, kLptStatusSettleReads + kLptAckPolls + 1);
}

class LptTest : public CmosTest {
protected:
    void SetUp() override {
        CmosTest::SetUp();
        intResetState();
        pciDevicesReset();
        pciConfigReset();
        ASSERT_EQ(pciTableCreate(), 0u);
        irqSetCount(24);
        ASSERT_EQ(irqCreateOwnerTable(), 0u);
        // The pin driver's operations: enabling a vector only notes it.
        IrqOperations pins{};
        pins.disable = pins.query = [](u8, u8, void*, u32) -> u32 { return 0; };
        pins.enable = pins.retarget = [](u8 vector, u8, u32, void*, u32) -> u32 {
            enabledVector = vector;
            return 0;
        };
        irqInstallOperations(IrqSource::IoApic, pins);
        // The variable is static and would carry a vector over from the test before.
        enabledVector = 0;
    }
    // Static so that the pin operations, which capture nothing, can write to it.
    static inline u8 enabledVector = 0;
    void TearDown() override {
        intResetState();
        pciDevicesReset();
        CmosTest::TearDown();
    }
    // Adds a card on bus 2, device 0, function 0. The port handlers are set anew on each call, so
    // the latest value answers for cards added earlier too.
    void addCard(u16 device, u16 bar, u32 value) {
        PciDevice r;
        std::memset(&r, 0, sizeof(r));
        r.bus = 2;
        r.owner = kPciOwnerNone;
        r.setCfg32(0, static_cast<u32>(device) << 16 | kLptCardVendor);
        ASSERT_EQ(pciTableAppend(r), 0u);
        // The BAR is read live through the configuration ports.
        sim().onPortWrite(kPciAddressPort, [this](u16, u8, u32 v) { address = v; });
        sim().onPortRead(kPciDataPort, [this, bar, value](u16, u8) -> u32 {
            // Any other configuration address reads as all ones, as an absent device does.
            return address == (kPciAddressEnable | 2u << 16 | bar) ? value : 0xFFFFFFFFu;
        });
    }
    u32 address = 0;
};

TEST_F(LptTest, LegacyPortGetsIrq7AndTheTestRuns) {
    // The test routine ends by halting the CPU, which the simulation reports as this exception;
    // the state it set up is checked afterwards.
    EXPECT_THROW(lptIrqTest(), SimHalted);
    EXPECT_EQ(irqGetOwner(kLptLegacyIrq), kCpu);
    const s32 vector = irqFindVectorOfIrq(kLptLegacyIrq);
    ASSERT_GT(vector, 0);
    EXPECT_EQ(intChainLength(static_cast<u8>(vector)), 1u);
    EXPECT_EQ(enabledVector, vector);
    const std::vector<SimPortAccess> control = sim().portWrites(kLptLegacyBase + kLptControl);
    ASSERT_FALSE(control.empty());
    EXPECT_NE(control.back().value & kLptControlIrqEnable, 0u);
    // Interrupts must be on at the halt, or the card's interrupt could not be delivered.
    EXPECT_NE(sim().flags & kFlagsIf, 0u);
}

TEST_F(LptTest, CardFoundFirstAndMemoryBarStops) {
    addCard(0x9835, 0x18, 0xE001);
    // Bit 0 of the BAR marks an I/O range and is not part of the port: 0xE001 gives 0xE000.
    EXPECT_EQ(lptFindTestCard(), 0xE000);
    sim().clearPortLog();
    addCard(0x9835, 0x18, 0xE000);  // a memory BAR: no port to test
    EXPECT_EQ(lptFindTestCard(), 0);
    // A card without a usable port stops the test: neither its control register nor the legacy
    // port's is written.
    EXPECT_THROW(lptIrqTest(), SimHalted);
    EXPECT_TRUE(sim().portWrites(0xE002).empty());
    EXPECT_TRUE(sim().portWrites(kLptLegacyBase + kLptControl).empty());
}

}  // namespace
