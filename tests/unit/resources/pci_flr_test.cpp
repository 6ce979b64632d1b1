// Function-level reset on a fake configuration space: which functions are
// reset and by which capability, the pending polls, the wait and the
// command register afterwards.
#include "resources/pci_flr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "platform/gpu_freq.h"
#include "resources/pci_devices.h"
#include "tests/unit/kernel/log_capture.h"
#include "tests/unit/resources/pci_fake.h"

namespace {

// Puts one function at 2/03/1 into the fake space and resets it through its PciDevice copy.
// function() fills both sides, since no scan runs here; a test then changes the copy or the
// polling counters and calls pciFunctionLevelReset(). Results are read from the fake's write log,
// the simulated TSC and the serial text. SetUp() lays its own data-port read handlers over the
// fake's, so that status reads can be counted and answered as pending. The installed hooks decide
// whether an Intel display may be reset.
constexpr u8 kBus = 2, kDev = 3, kFn = 1;
constexpr u8 kExpAt = 0x60;
constexpr u8 kAfAt = 0x80;
constexpr u16 kCommandBefore = 0x0507;  // I/O, memory, bus master, SERR

// The hook lambdas capture nothing, so the state they read and record lives at namespace scope.
bool gpuPending;
std::vector<std::string> gpuCalls;
// With empty hooks an Intel display is left alone even when it has the capability.
const PciFlrHooks kNoGraphics{};
// What start-up installs: the kernel's graphics part.
const PciFlrHooks kKernelGraphics = [] {
    PciFlrHooks s{};
    s.gpuResetPending = gpuResetPending;
    s.gpuResetEngine = gpuResetEngine;
    return s;
}();

class PciFlrTest : public ::testing::Test {
protected:
    PciFake pci;
    PciDevice rec{};
    u32 pendingReads = 0;  // reads of a status register that still report pending
    u32 statusReads = 0;
    u16 statusOffset = 0;  // the status register being polled

    void SetUp() override {
        resetKernelLog("", kLogSinkSerial);
        pciConfigReset();
        cpuSetTscFrequency(1);  // one tick a millisecond
        gpuPending = false;
        gpuCalls.clear();
        pciFlrSetHooks(&kNoGraphics);
        pci.attach();
        // The status register reports pending transactions for pendingReads reads.
        for (u16 p = kPciDataPort; p < kPciDataPort + 4; ++p) {
            sim().onPortRead(p, [this](u16 port, u8 width) {
                if ((pci.address & kPciAddressEnable) == 0) return 0xFFFFFFFFu;
                const u32 key = (pci.address >> 8) & 0xFFFF;
                const u32 offset = (pci.address & 0xFC) + (port - kPciDataPort);
                u32 v = pci.get(key, offset, width);
                // The comparison with the exact offset counts reads that start at the status
                // register; 0 turns the counting off.
                if (statusOffset != 0 && offset == statusOffset) {
                    ++statusReads;
                    const u32 bit = statusOffset == kAfAt + kPciAfStatus ? kPciAfStatusPending
                                                                         : kPciExpDevStatusPending;
                    // The bit is added to the answer only, not to the stored register: with
                    // pendingReads 3 the first three reads show it and the fourth does not.
                    if (pendingReads > 0) {
                        --pendingReads;
                        v |= bit;
                    }
                }
                return v;
            });
        }
    }
    void TearDown() override {
        cpuSetTscFrequency(0);
        // Tests install hooks that are local objects, so the pointer is taken back before the next
        // test.
        pciFlrSetHooks(nullptr);
    }

    // A function with the given capabilities; the copy mirrors the space.
    void function(u32 id, u32 classCode, bool express, bool expressFlr, bool af, bool afFlr) {
        pci.add(kBus, kDev, kFn, id, classCode);
        // This dword write also zeroes the status half, so capabilities(), which sets the list bit
        // there, has to follow it.
        pci.set32(kBus, kDev, kFn, kPciCfgCommandStatus, kCommandBefore);
        std::vector<std::pair<u8, u8>> caps;
        if (express) caps.push_back({kPciCapExpress, kExpAt});
        if (af) caps.push_back({kPciCapAdvancedFeatures, kAfAt});
        pci.capabilities(kBus, kDev, kFn, caps);
        if (express) {
            pci.set32(kBus, kDev, kFn, kExpAt + kPciExpDeviceCapabilities,
                      expressFlr ? kPciExpDevCapFlr | 0x8000 : 0x8000);
            // The low half, 0x2810, is device control; a reset must write it back with the
            // initiate bit added. The upper half is the status register, with its pending bit
            // clear.
            pci.set32(kBus, kDev, kFn, kExpAt + kPciExpDeviceControl, 0x00102810);  // some control bits kept
        }
        if (af) pci.set8(kBus, kDev, kFn, kAfAt + kPciAfCapabilities, afFlr ? 0x03 : 0x01);
        // Clears the flags of the case before; tests set flags and their own wait after this call.
        rec = PciDevice{};
        rec.bus = kBus;
        rec.device = kDev;
        rec.function = kFn;
        rec.flrWaitMs = kPciDefaultFlrWaitMs;
        // Read with get() and not through the ports, so building the copy does not count as status
        // reads.
        for (u32 i = 0; i < 256; ++i) rec.config[i] = static_cast<u8>(pci.get(PciFake::key(kBus, kDev, kFn), i, 1));
        if (express) rec.caps[kPciCapExpress] = {1, kExpAt};
        if (af) rec.caps[kPciCapAdvancedFeatures] = {1, kAfAt};
    }

    std::vector<PciFakeWrite> writes() const { return pci.writes; }
    u16 command() const { return static_cast<u16>(pci.read32(kBus, kDev, kFn, kPciCfgCommandStatus)); }
};

TEST_F(PciFlrTest, EligibilityAndThePathTaken) {
    enum Path { kNone, kExpress, kAf };
    struct Case {
        const char* name;
        u32 id, classCode;
        bool express, expressFlr, af, afFlr;
        u32 flags;
        bool gpuService, gpuPendingNow;
        // Having the capability and being reset are separate answers: a bridge, a function with
        // kPciFlagNoFlr and an Intel display without a pending engine reset are supported but left
        // alone.
        bool supported;
        Path path;
    };
    const Case cases[] = {
        {"express FLR", 0x10D38086, 0x02000000, true, true, false, false, 0, false, false, true, kExpress},
        {"advanced features FLR", 0x12341234, 0x0C030000, false, false, true, true, 0, false, false, true, kAf},
        {"both: advanced features wins", 0x12341234, 0x01060100, true, true, true, true, 0, false, false, true, kAf},
        {"AF without FLR, express with", 0x12341234, 0x01060100, true, true, true, false, 0, false, false, true,
         kExpress},
        {"express without FLR", 0x12341234, 0x02000000, true, false, false, false, 0, false, false, false, kNone},
        {"no capability", 0x12341234, 0x02000000, false, false, false, false, 0, false, false, false, kNone},
        {"bridge", 0x12341234, 0x06040000, true, true, false, false, 0, false, false, true, kNone},
        {"quirk 1022:1487", 0x14871022, 0x04030000, true, true, true, true, kPciFlagNoFlr, false, false, true, kNone},
        {"Intel display, no graphics part", 0x59128086, 0x03000000, true, true, false, false, 0, false, false, true,
         kNone},
        {"Intel display, engine reset not pending", 0x59128086, 0x03000000, true, true, false, false, 0, true, false,
         true, kNone},
        {"Intel display, engine reset pending", 0x59128086, 0x03000000, true, true, false, false, 0, true, true, true,
         kExpress},
        {"other vendor's display", 0x67DF1002, 0x03000000, true, true, false, false, 0, false, false, true, kExpress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pci.writes.clear();
        gpuCalls.clear();
        function(c.id, c.classCode, c.express, c.expressFlr, c.af, c.afFlr);
        rec.flags = c.flags;
        gpuPending = c.gpuPendingNow;
        const PciFlrHooks gpu = {[] { return gpuPending; }, [](const PciDevice*) { gpuCalls.push_back("engine"); }};
        pciFlrSetHooks(c.gpuService ? &gpu : &kNoGraphics);

        EXPECT_EQ(pciFlrSupported(&rec), c.supported);
        EXPECT_EQ(pciFunctionLevelReset(&rec), c.path != kNone);
        const u32 k = PciFake::key(kBus, kDev, kFn);
        std::vector<PciFakeWrite> expected;
        // Quiet the function, start the reset, restore the command register, in this order. For
        // Express the control word is 0x2810 | 0x8000 = 0xA810, so the other control bits survive.
        if (c.path == kExpress)
            expected = {{k, kPciCfgCommandStatus, 2, kPciFlrQuietCommand},
                        {k, kExpAt + kPciExpDeviceControl, 2, 0xA810},
                        {k, kPciCfgCommandStatus, 2, kCommandBefore}};
        if (c.path == kAf)
            expected = {{k, kPciCfgCommandStatus, 2, kPciFlrQuietCommand},
                        {k, kAfAt + kPciAfControl, 2, kPciAfControlInitiateFlr},
                        {k, kPciCfgCommandStatus, 2, kCommandBefore}};
        const std::vector<PciFakeWrite> got = writes();
        // The loop indexes both lists, so a difference in length must end the test here.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, expected[i].offset) << i;
            EXPECT_EQ(got[i].width, expected[i].width) << i;
            EXPECT_EQ(got[i].value, expected[i].value) << i;
        }
        // The engine hook is expected only when an engine reset is pending and the function is
        // really reset.
        const bool engine = c.gpuPendingNow && c.path != kNone;
        EXPECT_EQ(gpuCalls.size(), engine ? 1u : 0u);
    }
}

// Uses the real gpu functions as hooks: after gpuReset() nothing is pending and the display is
// refused, after gpuMarkReset() it is reset.
TEST_F(PciFlrTest, TheKernelsGraphicsPartDecidesForIntelDisplays) {
    const PciFlrHooks kernel = [] {
        PciFlrHooks s{};
        s.gpuResetPending = gpuResetPending;
        s.gpuResetEngine = gpuResetEngine;
        return s;
    }();
    pciFlrSetHooks(&kernel);
    gpuReset();
    function(0x59128086, 0x03000000, true, true, false, false);
    EXPECT_FALSE(pciFunctionLevelReset(&rec));
    gpuMarkReset();
    EXPECT_TRUE(pciFunctionLevelReset(&rec));
    // The pending mark is global state and would carry over into later tests.
    gpuReset();
}

TEST_F(PciFlrTest, CapabilitiesThatRunPastTheCopyAreNotUsed) {
    function(0x12341234, 0x02000000, true, true, false, false);
    rec.caps[kPciCapExpress] = {1, 0xF8};  // device capabilities fit, status would not
    // Device capabilities lie at 0xF8 + 4 = 0xFC and end with the copy, while status at 0xF8 + 10
    // = 0x102 is outside. The FLR bit is set so that only the range check can refuse.
    rec.setCfg32(0xFC, kPciExpDevCapFlr);
    EXPECT_FALSE(pciFlrSupported(&rec));
    EXPECT_FALSE(pciFunctionLevelReset(&rec));
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(pciFlrSupported(nullptr));
    EXPECT_FALSE(pciFunctionLevelReset(nullptr));
}

TEST_F(PciFlrTest, PendingTransactionsArePolledAtMost99Times) {
    struct Case {
        bool af;
        u32 pending;
        u32 reads;
    };
    for (const Case& c :
         {Case{false, 0, 1}, Case{false, 3, 4}, Case{false, 500, 99}, Case{true, 2, 3}, Case{true, 500, 99}}) {
        SCOPED_TRACE(testing::Message() << "af " << c.af << " pending " << c.pending);
        pci.writes.clear();
        function(0x12341234, 0x02000000, !c.af, !c.af, c.af, c.af);
        // function() sets the default wait; with 0 the wait cannot make up the time that the
        // polling has to take.
        rec.flrWaitMs = 0;
        statusOffset = c.af ? kAfAt + kPciAfStatus : kExpAt + kPciExpDeviceStatus;
        pendingReads = c.pending;
        statusReads = 0;
        const u64 start = sim().tsc;
        EXPECT_TRUE(pciFunctionLevelReset(&rec));  // the reset goes ahead either way
        EXPECT_EQ(statusReads, c.reads);
        // 99 reads have 98 pauses between them.
        EXPECT_GE(sim().tsc - start, c.reads - 1);  // 1 ms between reads
        EXPECT_EQ(command(), kCommandBefore);
    }
}

TEST_F(PciFlrTest, TheWaitFollowsTheRecordAndLongOnesAreAnnounced) {
    for (u32 wait : {100u, 3999u, 5000u}) {
        SCOPED_TRACE(wait);
        // The log grows over the rounds; only text after this point belongs to the current one.
        const size_t logged = serialText().size();
        function(0x12341234, 0x02000000, true, true, false, false);
        rec.flrWaitMs = wait;
        u64 restoredAt = 0;
        sim().onPortWrite(kPciDataPort, [&](u16 port, u8 width, u32 v) {
            // The quiet command goes to the same register, so the value tells the restoring write
            // apart.
            if ((pci.address & 0xFC) == kPciCfgCommandStatus && v == kCommandBefore) restoredAt = sim().tsc;
            pci.put((pci.address >> 8) & 0xFFFF, (pci.address & 0xFC) + (port - kPciDataPort), width, v);
        });
        const u64 start = sim().tsc;
        EXPECT_TRUE(pciFunctionLevelReset(&rec));
        // Had the register not been restored, restoredAt would be 0: the unsigned difference then
        // wraps or is 0, and one of the two checks fails.
        EXPECT_GE(restoredAt - start, wait);
        EXPECT_LT(restoredAt - start, wait + 50);
        const std::string text = serialText().substr(logged);
        EXPECT_EQ(text.find("FLR   2/03/1 waiting 5000 milliseconds\n") != std::string::npos, wait == 5000) << text;
        EXPECT_EQ(text.find("waiting") != std::string::npos, wait == 5000);
        EXPECT_EQ(command(), kCommandBefore);  // bus mastering included
    }
}

}  // namespace
