// The virtual network area: its layout, opening and closing ports, the
// delivery rules, full rings and notifications under concurrent senders on
// host threads, and what a guest that scribbles over the area can (not) do.
#include "vdev/vnet_area.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"

namespace {

// Each host thread poses as its own CPU through this variable. A new thread starts with 0, so the
// concurrent tests set it at the top of the thread body; the APIC ID reader installed by SetUp
// returns it.
thread_local u32 currentCpu;
u32 readCurrentCpu() { return currentCpu; }

struct Ipi {
    u32 apic;
    u8 vector;
    bool operator==(const Ipi& o) const { return apic == o.apic && vector == o.vector; }
};
std::mutex gIpiLock;
std::vector<Ipi> gIpis;
u32 recordIpi(u32 apic, u8 vector) {
    std::lock_guard<std::mutex> guard(gIpiLock);
    gIpis.push_back({apic, vector});
    return 0;
}

bool gMacAutoFound = false;
// Knows one adapter, index 1, and leaves both outputs untouched when it answers false. The index
// counts from 0 while config.macAuto counts from 1, so macAuto = 2 asks for k = 1.
bool fakeMacAuto(u32* oui, u32* number, u32 k) {
    if (!gMacAutoFound || k != 1) return false;
    *oui = 0x00E04C;
    *number = 0x123456;
    return true;
}

// Builds the CPU bitmap that vnetOpenPort takes, one bit per APIC ID: ID 5 sets bit 5 of byte 0
// (0x20), ID 9 bit 1 of byte 1. IDs must be below 256 to stay inside the 32 bytes.
u8 cpuSet(std::initializer_list<u32> apics, u8 (&set)[32]) {
    std::memset(set, 0, sizeof set);
    for (u32 a : apics) set[a >> 3] = static_cast<u8>(set[a >> 3] | 1u << (a & 7));
    return 0;
}

class VnetAreaTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim().reset();
        cpuSetApicIdReader(readCurrentCpu);
        currentCpu = 0;
        gIpis.clear();
        gMacAutoFound = false;
    }
    void TearDown() override {
        vnetReset();
        cpuSetApicIdReader(nullptr);
    }

    // config keeps what a test set before, such as macOui or macAuto, and carries it over to a
    // second build in the same test. A failed ASSERT in here ends this helper but not the calling
    // test.
    void build(u32 ports, u32 ring = 8, u32 package = 64, u32 number = 0x000010) {
        config.portCount = ports;
        config.ringSize = ring;
        config.maxPackage = package;
        config.macNumber = number;
        u32 size = 0;
        ASSERT_EQ(vnetAreaSizeFor(config, &size), 0u);
        // The 0xCC fill makes a field that vnetInit does not write show up as garbage instead of a
        // lucky zero. assign may move the buffer, so pointers from header() or rec() do not
        // survive another build.
        memory.assign(size, 0xCC);
        ASSERT_EQ(vnetInit(saMake(memory.data(), size), config, VnetEnv{recordIpi, fakeMacAuto}), 0u);
    }
    // Opens a port for OS os whose only CPU is apic, notifying on vector.
    s32 open(u32 apic, u8 os, u8 vector = 0x36) {
        u8 cpus[32];
        cpuSet({apic}, cpus);
        const s32 port = vnetOpenPort(apic, os, cpus);
        // A refused open passes its negative code through for the test to check. With vector 0 no
        // vector is set and the interrupt is not enabled, for tests that look at frames and not at
        // IPIs.
        if (port >= 0 && vector != 0) {
            EXPECT_EQ(vnetSetPortVector(static_cast<u32>(port), vector), 0);
            EXPECT_EQ(vnetEnablePortIrq(static_cast<u32>(port)), 0);
        }
        return port;
    }
    std::vector<u8> frameTo(const u8* mac, u32 length, u8 fill = 0x5A) {
        std::vector<u8> f(length, fill);
        std::memcpy(f.data(), mac, 6);
        return f;
    }
    std::vector<u8> macOf(u32 port) {
        std::vector<u8> mac(6);
        EXPECT_TRUE(vnetGetPortMac(port, mac.data()));
        return mac;
    }
    VnetHeader* header() { return reinterpret_cast<VnetHeader*>(memory.data()); }
    VnetPortRecord* rec(u32 port) {
        return reinterpret_cast<VnetPortRecord*>(memory.data() + header()->portRecords + sizeof(VnetPortRecord) * port);
    }

    VnetConfig config;
    std::vector<u8> memory;
};

const u8 kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const u8 kMulticast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const u8 kUnknown[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A port costs 90 bytes for its MAC and record, and each slot costs the package plus 3 bytes (a
// 2-byte length and a flag). Three ports of 8 slots with 64 bytes take 124 + 270 + 1536 + 72 =
// 2002 bytes, rounded up to 4096. A zero port count, package or ring is an error and leaves the
// size at 0.
TEST_F(VnetAreaTest, SizeCountsHeaderRecordsSlotsLengthsAndFlags) {
    const struct {
        u32 n, package, ring;
        u32 err;
        u32 size;
    } cases[] = {
        {1, 1536, 256, 0, (124 + 90 + 1536 * 256 + 3 * 256 + 4095) / 4096 * 4096},
        {3, 64, 8, 0, 4096},
        {4, 1536, 256, 0, (124 + 360 + 4 * 1536 * 256 + 12 * 256 + 4095) / 4096 * 4096},
        {0, 1536, 256, kErrVnetSize, 0},
        {2, 0, 256, kErrVnetSize, 0},
        {2, 1536, 0, kErrVnetSize, 0},
    };
    for (const auto& c : cases) {
        VnetConfig cfg;
        cfg.portCount = c.n;
        cfg.maxPackage = c.package;
        cfg.ringSize = c.ring;
        u32 size = 0;
        EXPECT_EQ(vnetAreaSizeFor(cfg, &size), c.err) << c.n;
        EXPECT_EQ(size, c.size) << c.n;
    }
}

TEST_F(VnetAreaTest, InitialisationWritesTheLayoutGuestsWorkOn) {
    config.macOui = 0x0A0B0C;
    build(3, 8, 64, 0x010203);
    const VnetHeader* h = header();
    EXPECT_EQ(std::string(h->signature), "Velmarisundokraft GmbH");
    EXPECT_EQ(h->signature[79], 0);
    EXPECT_EQ(h->portCount, 3);
    EXPECT_EQ(h->ringSize, 8);
    EXPECT_EQ(h->maxPackage, 64);
    const u8 mac[6] = {0x0A, 0x0B, 0x0C, 0x01, 0x02, 0x03};
    EXPECT_EQ(std::memcmp(h->baseMac, mac, 6), 0);
    EXPECT_EQ(h->macTable, 124u);
    EXPECT_EQ(h->portRecords, 124u + 18);
    EXPECT_EQ(h->openCount, 0);
    EXPECT_EQ(h->blockFlag, 0u);
    // Slots begin at 394 and take 512 bytes a port, the lengths of all ports follow at 1930 with
    // 16 bytes each, then the flags at 1978 with 8 bytes each. For port 2 that gives 1418, 1962
    // and 1994.
    const u32 slots = 124 + 90 * 3;
    for (u32 i = 0; i < 3; ++i) {
        const VnetPortRecord* r = rec(i);
        EXPECT_EQ(r->state, 0);
        EXPECT_EQ(r->slotOffset, slots + 64 * 8 * i);
        EXPECT_EQ(r->lengthOffset, slots + 64 * 8 * 3 + 16 * i);
        EXPECT_EQ(r->flagsOffset, slots + 64 * 8 * 3 + 16 * 3 + 8 * i);
        EXPECT_EQ(r->readIndex, 0xFFFFFFFFu);
        EXPECT_EQ(r->writeIndex, 0xFFFFFFFFu);
        EXPECT_EQ(r->receiverIdle, 1u);
        // A free senderLock holds all ones, while a free writeLock or readLock holds 1. The
        // concurrent tests compare with the same values to see that the locks were released.
        EXPECT_EQ(r->senderLock, 0xFFFFFFFFu);
        EXPECT_EQ(r->writeLock, 1u);
        EXPECT_EQ(r->readLock, 1u);
        EXPECT_EQ(vnetGetPortRxBase(i), r->slotOffset);
        for (u32 s = 0; s < 8; ++s) EXPECT_EQ(memory[r->flagsOffset + s], 0) << i;
    }
}

TEST_F(VnetAreaTest, MacAutoReplacesTheNumberWhenTheAdapterIsThere) {
    config.macAutoPresent = 1;
    config.macAuto = 2;  // the second adapter
    // The adapter reports the OUI 0x00E04C too, but the expected MAC keeps the default 0xAAAAAA
    // and takes just the number 0x123456.
    gMacAutoFound = true;
    build(2);
    const u8 mac[6] = {0xAA, 0xAA, 0xAA, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(header()->baseMac, mac, 6), 0);
    vnetReset();
    gMacAutoFound = false;  // not found: MAC_number stays
    build(2, 8, 64, 0x000010);
    EXPECT_EQ(header()->baseMac[5], 0x10);
}

TEST_F(VnetAreaTest, PortMacIsTheBaseMacPlusTheOsNumber) {
    build(3, 8, 64, 0x0000FE);
    ASSERT_EQ(open(4, 3), 0);
    EXPECT_EQ(macOf(0), (std::vector<u8>{0xAA, 0xAA, 0xAA, 0x00, 0x01, 0x01}));
    EXPECT_EQ(rec(0)->state, 128 + 4);
    EXPECT_EQ(header()->openCount, 1);
    vnetReset();
    build(3, 8, 64, 0xFFFFFE);  // the sum overflows the three bytes
    u8 cpus[32];
    cpuSet({4}, cpus);
    EXPECT_EQ(vnetOpenPort(4, 3, cpus), -2);
    EXPECT_EQ(vnetGetOpenCount(), 1u);  // the port stays open
}

TEST_F(VnetAreaTest, OpeningIsRefusedBeyondThePortsAndOnAForeignSignature) {
    build(2);
    u8 cpus[32];
    cpuSet({1}, cpus);
    EXPECT_EQ(vnetOpenPort(256, 1, cpus), -2);
    EXPECT_EQ(open(1, 1), 0);
    EXPECT_EQ(open(2, 2), 1);
    EXPECT_EQ(open(3, 3), -1);
    EXPECT_EQ(vnetClosePort(0), 0);
    EXPECT_EQ(vnetClosePort(0), -1);
    EXPECT_EQ(vnetGetOpenCount(), 1u);
    EXPECT_EQ(open(3, 3), 0);  // the freed record
    // Both ports are taken at this point, yet the answer is -2 and not -1: the signature check
    // wins over the search for a free port.
    header()->signature[0] = 'X';
    EXPECT_EQ(vnetOpenPort(1, 1, cpus), -2);
}

TEST_F(VnetAreaTest, DeliveryFollowsTheDestinationAndTheFilters) {
    build(4);
    ASSERT_EQ(open(1, 1, 0), 0);
    ASSERT_EQ(open(2, 2, 0), 1);
    ASSERT_EQ(open(3, 3, 0), 2);
    const std::vector<u8> mac1 = macOf(1);
    struct Case {
        const char* what;
        const u8* to;
        u8 filter2;        // receive filter of port 2
        bool closeOthers;  // only the sender stays open
        s32 result;
        std::vector<s32> counts;  // frames in ports 0, 1, 2
    };
    // The result tells how the frame was handled: 0 for a known unicast, 2 for a broadcast with
    // receivers, 3 for one without, 4 for a multicast that a port took and 5 for one that none
    // took. Port 2's unicast filter adds a copy for it without changing the result. A count of -1
    // marks a closed port.
    const Case cases[] = {
        {"broadcast reaches all but the sender", kBroadcast, 0, false, 2, {0, 1, 1}},
        {"unicast to a known MAC", mac1.data(), 0, false, 0, {0, 1, 0}},
        {"unicast with a promiscuous listener", mac1.data(), kVnetFilterUnicast, false, 0, {0, 1, 1}},
        {"unknown unicast goes out as broadcast", kUnknown, 0, false, 2, {0, 1, 1}},
        {"multicast without a listener", kMulticast, 0, false, 5, {0, 0, 0}},
        {"multicast to the multicast filter", kMulticast, kVnetFilterMulticast, false, 4, {0, 0, 1}},
        {"broadcast alone", kBroadcast, 0, true, 3, {0, -1, -1}},
    };
    // Ports stay as the previous case left them, so the case that closes ports 1 and 2 has to come
    // last. The rings are emptied and the filter is set anew each time, which makes the counts
    // belong to one frame.
    for (const Case& c : cases) {
        for (u32 p = 0; p < 3; ++p)
            if (vnetGetPortRxCount(p) >= 0) vnetResetPortRing(p);
        vnetSetPortFilter(2, c.filter2);
        if (c.closeOthers) {
            vnetClosePort(1);
            vnetClosePort(2);
        }
        const std::vector<u8> f = frameTo(c.to, 60);
        EXPECT_EQ(vnetTransmit(0, f.data(), 60), c.result) << c.what;
        for (u32 p = 0; p < 3; ++p) EXPECT_EQ(vnetGetPortRxCount(p), c.counts[p]) << c.what << " port " << p;
    }
}

TEST_F(VnetAreaTest, ReceiveReturnsTheFramesInOrderAndThenNothing) {
    build(2);
    ASSERT_EQ(open(1, 1, 0), 0);
    ASSERT_EQ(open(2, 2, 0), 1);
    const std::vector<u8> mac1 = macOf(1);
    for (u8 k = 1; k <= 3; ++k) {
        const std::vector<u8> f = frameTo(mac1.data(), 20u + k, k);
        ASSERT_EQ(vnetTransmit(0, f.data(), static_cast<u32>(f.size())), 0);
    }
    u8 buffer[64];
    u16 length = 0;
    for (u8 k = 1; k <= 3; ++k) {
        ASSERT_EQ(vnetReceive(1, buffer, sizeof buffer, &length), 0);
        EXPECT_EQ(length, 20u + k);
        EXPECT_EQ(buffer[6], k);
    }
    EXPECT_EQ(vnetReceive(1, buffer, sizeof buffer, &length), -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(vnetGetPortRxCount(1), 0);
}

TEST_F(VnetAreaTest, AFrameLongerThanASlotIsDropped) {
    build(2, 8, 64);
    ASSERT_EQ(open(1, 1, 0), 0);
    ASSERT_EQ(open(2, 2, 0), 1);
    const std::vector<u8> f = frameTo(kBroadcast, 65);
    EXPECT_EQ(vnetTransmit(0, f.data(), 65), -1);
    EXPECT_EQ(vnetGetPortRxCount(1), 0);
    EXPECT_EQ(vnetTransmit(0, f.data(), 64), 2);
}

TEST_F(VnetAreaTest, GuestWritesToTheAreaNeverMoveTheHypervisorOutsideIt) {
    build(2, 8, 64);
    ASSERT_EQ(open(1, 1, 0), 0);
    ASSERT_EQ(open(2, 2, 0x36), 1);
    const std::vector<u8> mac1 = macOf(1);
    // Offsets, indexes and the vector in the record are guest-writable: the
    // slot used is the private geometry's, the IPI vector the private one.
    VnetPortRecord* r = rec(1);
    r->slotOffset = 0xFFFFFF00u;
    r->writeIndex = 0x7FFF1234u;  // low 16 bits beyond the ring: slot 0
    // Vector 2 and APIC ID 99 are a forged target; the IPI must still go to APIC 2 with vector
    // 0x36, as set through the calls.
    r->vector = 0x02;
    r->state = 128 + 99;
    const std::vector<u8> f = frameTo(mac1.data(), 40, 0x77);
    ASSERT_EQ(vnetTransmit(0, f.data(), 40), 0);
    EXPECT_EQ(gIpis, (std::vector<Ipi>{{2, 0x36}}));
    const u32 slot0 = vnetGetPortRxBase(1);
    EXPECT_EQ(memory[slot0 + 6], 0x77);
    // A forged length is cut to the slot and the room given.
    const u32 lengths = 124 + 90 * 2 + 64 * 8 * 2;
    // Port 1's lengths start 16 bytes after port 0's, 2 bytes for each of 8 slots, so this forges
    // the length of slot 0 to 65535. The receive then returns 32, the smallest of 65535, the
    // 64-byte slot and the 32-byte buffer.
    std::memcpy(&memory[lengths + 16], "\xFF\xFF", 2);
    u8 buffer[32];
    u16 length = 0;
    ASSERT_EQ(vnetReceive(1, buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(length, 32);
    // A forged filled count reads as a full ring.
    r->filled = 0x40000000u;
    EXPECT_EQ(vnetTransmit(0, f.data(), 40), -1);
    EXPECT_EQ(memory.size() % 4096, 0u);
}

TEST_F(VnetAreaTest, NotificationVectorsAndTargetsStayWithTheOwner) {
    build(2);
    u8 cpus[32];
    cpuSet({4, 5}, cpus);
    ASSERT_EQ(vnetOpenPort(4, 1, cpus), 0);
    const struct {
        u32 vector;
        s32 result;
    } vectors[] = {{0x10, 1}, {0x1F, 1}, {0x20, 0}, {0x36, 0}, {0xFE, 0}, {0xFF, 1}, {0x136, 1}};
    // Of the values tried, those from 0x20 to 0xFE are accepted. 0x136 would pass if it were cut
    // to its low byte 0x36, so its refusal shows that the full value is checked.
    for (const auto& v : vectors) EXPECT_EQ(vnetSetPortVector(0, v.vector), v.result) << v.vector;
    EXPECT_EQ(vnetGetPortVector(0), 0xFE);
    const struct {
        u32 apic;
        s32 result;
        u16 state;
    } targets[] = {{5, 0, 128 + 5}, {6, 1, 128 + 5}, {0x104, 1, 128 + 5}, {4, 0, 128 + 4}};
    // The target may move just among the CPUs given at open, 4 and 5. 0x104 has the low byte 4 and
    // is still refused, and a refusal leaves the earlier target in the state.
    for (const auto& t : targets) {
        EXPECT_EQ(vnetSetPortState(0, t.apic), t.result) << t.apic;
        EXPECT_EQ(rec(0)->state, t.state) << t.apic;
    }
    EXPECT_EQ(vnetSetPortState(1, 4), 1);  // not open
}

// The first frame marks the port pending and sends an IPI; the second finds it pending and sends
// none. An acknowledgement clears the mark, so the third frame sends again.
TEST_F(VnetAreaTest, OneIpiPerPendingEdge) {
    build(2);
    ASSERT_EQ(open(1, 1, 0), 0);
    ASSERT_EQ(open(7, 2, 0x36), 1);
    const std::vector<u8> f = frameTo(macOf(1).data(), 60);
    EXPECT_EQ(vnetTransmit(0, f.data(), 60), 0);
    EXPECT_EQ(vnetTransmit(0, f.data(), 60), 0);
    EXPECT_EQ(gIpis, (std::vector<Ipi>{{7, 0x36}}));
    EXPECT_TRUE(vnetIsPortPending(1));
    EXPECT_EQ(vnetAckPort(1), 0);
    EXPECT_EQ(vnetTransmit(0, f.data(), 60), 0);
    EXPECT_EQ(gIpis, (std::vector<Ipi>{{7, 0x36}, {7, 0x36}}));
    vnetDisablePortIrq(1);
    // Pending is cleared here, so it is the disabled interrupt and not an old pending mark that
    // keeps the next frame silent.
    vnetAckPort(1);
    EXPECT_EQ(vnetTransmit(0, f.data(), 60), 0);
    EXPECT_EQ(gIpis.size(), 2u);
    EXPECT_TRUE(vnetIsPortIrqDisabled(1));
    EXPECT_EQ(vnetAckPort(0), 0);
    EXPECT_EQ(vnetClosePort(1), 0);
    EXPECT_EQ(vnetAckPort(1), 2);
}

// Four senders offer 400 frames to 256 slots while nobody receives, so exactly 256 must be
// delivered and 144 refused, however the threads interleave.
TEST_F(VnetAreaTest, ConcurrentSendersFillTheRingOnceAndNotifyOnce) {
    constexpr u32 kRing = 256, kSenders = 4, kEach = 100;
    build(kSenders + 1, kRing, 64);
    ASSERT_EQ(open(40, 9, 0x36), 0);
    for (u32 t = 0; t < kSenders; ++t) ASSERT_EQ(open(t + 1, static_cast<u8>(t + 1), 0), static_cast<s32>(t + 1));
    const std::vector<u8> mac0 = macOf(0);
    std::atomic<u32> delivered{0}, full{0}, other{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            currentCpu = t + 1;
            std::vector<u8> f = frameTo(mac0.data(), 32);
            for (u32 k = 0; k < kEach; ++k) {
                f[6] = static_cast<u8>(t);
                f[7] = static_cast<u8>(k);
                const s32 r = vnetTransmit(t + 1, f.data(), 32);
                if (r == 0) ++delivered;
                else if (r == -1) ++full;
                else ++other;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(delivered.load(), kRing);
    EXPECT_EQ(full.load(), kSenders * kEach - kRing);
    EXPECT_EQ(other.load(), 0u);
    EXPECT_EQ(vnetGetPortRxCount(0), static_cast<s32>(kRing));
    // No acknowledgement came: the pending edge was crossed once.
    EXPECT_EQ(gIpis, (std::vector<Ipi>{{40, 0x36}}));
    // Each sender's frames arrive in its own order, every one once.
    std::vector<s32> last(kSenders, -1);
    u8 buffer[64];
    u16 length = 0;
    u32 received = 0;
    while (vnetReceive(0, buffer, sizeof buffer, &length) == 0) {
        ASSERT_LT(buffer[6], kSenders);
        // Strictly rising numbers rule out both a swapped order and a frame delivered twice;
        // starting at -1 lets number 0 pass.
        EXPECT_GT(static_cast<s32>(buffer[7]), last[buffer[6]]);
        last[buffer[6]] = buffer[7];
        ++received;
    }
    EXPECT_EQ(received, kRing);
    for (u32 t = 0; t < kSenders; ++t) EXPECT_EQ(rec(t + 1)->senderLock, 0xFFFFFFFFu);
    EXPECT_EQ(rec(0)->senderLock, 0xFFFFFFFFu);
    EXPECT_EQ(rec(0)->writeLock, 1u);
}

TEST_F(VnetAreaTest, ASenderAndAReceiverOnOtherCpusLoseNoFrame) {
    constexpr u32 kFrames = 2000;
    build(2, 16, 64);
    ASSERT_EQ(open(1, 1, 0), 0);
    ASSERT_EQ(open(2, 2, 0x36), 1);
    const std::vector<u8> mac1 = macOf(1);
    std::atomic<bool> done{false};
    u32 received = 0, outOfOrder = 0;
    std::thread receiver([&] {
        currentCpu = 2;
        u8 buffer[64];
        u16 length = 0;
        u32 expect = 0;
        while (received < kFrames) {
            if (vnetReceive(1, buffer, sizeof buffer, &length) != 0) {
                // done is read before the count. It is set after the last transmit, so an empty
                // ring seen afterwards means that no frame can follow; the other order could miss
                // frames sent in between.
                if (done && vnetGetPortRxCount(1) == 0) break;
                std::this_thread::yield();
                continue;
            }
            u32 seq = 0;
            std::memcpy(&seq, buffer + 6, 4);
            if (seq != expect) ++outOfOrder;
            expect = seq + 1;
            ++received;
            vnetAckPort(1);
        }
    });
    std::thread sender([&] {
        currentCpu = 1;
        std::vector<u8> f = frameTo(mac1.data(), 16);
        // A ring that never drains again (a lost slot) ends the run as a
        // failure instead of a hang.
        for (u32 k = 0, refused = 0; k < kFrames && refused < 1000000;) {
            std::memcpy(f.data() + 6, &k, 4);
            const s32 r = vnetTransmit(0, f.data(), 16);
            if (r == 0) {
                // k moves on after a delivery, while a refused frame is offered again with the
                // same number. Setting refused back makes the limit count refusals in a row.
                ++k;
                refused = 0;
                continue;
            }
            ++refused;
            std::this_thread::yield();
        }
        // Also reached when the limit ends the loop, so the receiver can drain the ring and stop.
        done = true;
    });
    sender.join();
    receiver.join();
    EXPECT_EQ(received, kFrames);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_GE(gIpis.size(), 1u);
    EXPECT_LE(gIpis.size(), kFrames);
    EXPECT_EQ(rec(1)->readLock, 1u);
    EXPECT_EQ(rec(1)->receiverIdle, 1u);
}

TEST_F(VnetAreaTest, ClosingThePortsOfAnOsLeavesTheOthersOpen) {
    build(3);
    ASSERT_EQ(open(4, 1, 0), 0);
    ASSERT_EQ(open(5, 2, 0), 1);
    ASSERT_EQ(open(4, 3, 0), 2);
    // The argument is matched with the APIC ID and not with the OS number: ports 0 and 2 belong to
    // OS 1 and 3 but were both opened for CPU 4.
    vnetClosePortsOfOs(4);
    EXPECT_EQ(vnetGetPortRxCount(0), -1);
    EXPECT_EQ(vnetGetPortRxCount(1), 0);
    EXPECT_EQ(vnetGetPortRxCount(2), -1);
    EXPECT_EQ(vnetGetOpenCount(), 1u);
}

}  // namespace
