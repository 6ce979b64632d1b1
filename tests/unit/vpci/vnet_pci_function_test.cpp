// The virtual network function: its register map, transmit and receive
// through areas in the guest's RAM, notifications that raise its line, and
// the guest values it refuses.
#include "vpci/vnet_pci_function.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/interrupts.h"
#include "kernel/cpu.h"
#include "tests/sim/sim_machine.h"
#include "tests/unit/memory/mem_fixture.h"
#include "tests/unit/vpci/vpci_fixture.h"
#include "vdev/vnet_area.h"

namespace {

// The RAM runs from 0x2000000 to 0x20FFFFF. The transmit and receive areas are a page apart, so a
// full frame in one cannot reach the other.
constexpr u64 kRam = 0x2000000;
constexpr u64 kRamSize = 0x100000;
constexpr u32 kTx = 0x2001000;
constexpr u32 kRx = 0x2002000;
constexpr u8 kInput = 22;

// The callback has no context argument here, so the IPIs are collected in a global that SetUp
// clears. Each entry packs the APIC ID above the vector: APIC 6 gives 0x600 plus the vector.
std::vector<u32> gIpis;
u32 recordIpi(u32 apic, u8 vector) {
    gIpis.push_back(apic << 8 | vector);
    return 0;
}

class VnetPciFunctionTest : public VpciTest {
protected:
    void SetUp() override {
        VpciTest::SetUp();
        gIpis.clear();
        VnetConfig config;
        config.portCount = 3;
        config.ringSize = 4;
        config.macNumber = 0x000100;
        u32 size = 0;
        // The size depends on the port count and ring size, so it is asked first. The network then
        // lives inside area, which must not be resized until vnetReset.
        ASSERT_EQ(vnetAreaSizeFor(config, &size), 0u);
        area.assign(size, 0);
        ASSERT_EQ(vnetInit(saMake(area.data(), size), config, VnetEnv{recordIpi, nullptr}), 0u);
        facts.osNumber = 2;
        facts.bootApic = kVpciTestOs;
        facts.cpus[0] = kVpciTestOs;
        // The last CPU has APIC ID 6, different from its index 1. Notifications go to the last CPU
        // at first, so the tests expect 6 in the recorded IPI.
        facts.cpus[1] = 6;
        facts.cpuCount = 2;
        // Only the second range belongs to the OS under test. The first one, the hypervisor's,
        // gives an address that exists but must be refused.
        ranges = makeList({{0, 0x100000, kMemTypeHypervisor}, {kRam, kRamSize, kVpciTestOs}});
        gmInit(&facts.memory, ranges);
        gmAddOwnerType(&facts.memory, kVpciTestOs);
        u8 cpus[32] = {};
        // The bitmap has one bit for each CPU: 9 / 8 = byte 1, 9 % 8 = bit 1.
        cpus[1] = 1u << 1;  // CPU 9
        peer = vnetOpenPort(9, 5, cpus);
        // The peer takes port 0, so the function made by a test gets port 1.
        ASSERT_EQ(peer, 0);
    }
    void TearDown() override {
        // Resets the network while area still exists; the base class is torn down last, in the
        // reverse order of SetUp.
        vnetReset();
        memFreeRangeList(ranges);
        ranges = nullptr;
        VpciTest::TearDown();
    }
    // The test owns the result and deletes it before TearDown, while the network and the ranges
    // are still there.
    VnetPciFunction* make() {
        auto* fn = new VnetPciFunction(&owner, 1, 10, kInput, facts);
        vpciEmuFunctionStart(fn, kInput);
        return fn;
    }
    u32 rd(VpciFunction* fn, u16 offset, u32 size = 4) { return vpciConfigRead(fn, offset, size); }
    void wr(VpciFunction* fn, u16 offset, u32 value, u32 size = 4) { vpciConfigWrite(fn, offset, size, value); }
    // Lays out a transmit area: the length dword, then the frame, whose first six bytes are the
    // destination MAC. The length must be at least 6 for the copy to fit.
    void placeFrame(const u8* to, u32 length, u8 fill) {
        std::vector<u8> f(length, fill);
        std::memcpy(f.data(), to, 6);
        sim().writeBytes(kTx, &length, 4);
        sim().writeBytes(kTx + 4, f.data(), length);
    }
    u32 guest32(u64 at) {
        u32 v = 0;
        sim().readBytes(at, &v, 4);
        return v;
    }

    std::vector<u8> area;
    MemRange* ranges = nullptr;
    VnetPciFacts facts;
    s32 peer = -1;
};

TEST_F(VnetPciFunctionTest, AFreshFunctionShowsItsRegisterMap) {
    VnetPciFunction* fn = make();
    ASSERT_EQ(fn->port, 1);
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(rd(fn, 0x00), 0x564FFFFCu);
    EXPECT_EQ(rd(fn, 0x08), 0x02000000u);
    // The MAC is read in little-endian lanes: 0x00AAAAAA at 0x58 is AA AA AA 00, and 0x0201 at
    // 0x5C is 01 02, from the base 0x000100 plus OS number 2. Some registers are also read in
    // narrow pieces to check the lanes.
    const struct {
        u16 offset;
        u32 size;
        u32 value;
    } reads[] = {
        {0x40, 4, 2}, {0x44, 4, 0},          {0x48, 4, 0},      {0x4C, 4, 0},          {0x50, 4, vnetGetPortRxBase(1)},
        {0x54, 4, 0}, {0x58, 4, 0x00AAAAAA}, {0x5C, 4, 0x0201}, {0x64, 4, 0x600},      {0x68, 4, 0x600},
        {0x6C, 4, 1}, {0x70, 4, 0},          {0x78, 4, 0},      {0x80, 4, 0xFFFFFFFF}, {0x88, 4, 4},
        {0x88, 2, 4}, {0x8A, 2, 0},          {0x8C, 4, 2},      {0x90, 4, 1},          {0x90, 2, 1},
        {0x91, 1, 0}, {0x74, 4, 0},
    };
    for (const auto& r : reads) EXPECT_EQ(rd(fn, r.offset, r.size), r.value) << std::hex << r.offset << "/" << r.size;
    // The MAC is the base plus the OS number; the port's notifications go
    // to the last CPU of the OS.
    u8 mac[6];
    ASSERT_TRUE(vnetGetPortMac(1, mac));
    EXPECT_EQ(mac[5], 0x02);
    EXPECT_EQ(mac[4], 0x01);
    delete fn;
    // Only the peer's port is left, so deleting the function has closed its own, and its handler
    // is gone from the vector's chain.
    EXPECT_EQ(vnetGetOpenCount(), 1u);
    EXPECT_EQ(intChainLength(kVnetPciVector), 0u);
}

TEST_F(VnetPciFunctionTest, TransmitRefusesMissingAreasAndOversizeFrames) {
    VnetPciFunction* fn = make();
    // No transmit area has been set yet, so the send fails with -6 before any frame is looked at.
    wr(fn, 0x48, 1);
    EXPECT_EQ(rd(fn, 0x48), static_cast<u32>(-6));
    wr(fn, 0x70, kTx);
    const u8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        u32 length;
        // The largest frame is 1536 bytes; one byte more gives -7.
        s32 result;
    } cases[] = {{1537, -7}, {1536, 2}, {60, 2}};
    for (const auto& c : cases) {
        // The result replaces the length in the area's first dword, so the length has to be
        // written again before each send.
        placeFrame(broadcast, c.length, 0x11);
        wr(fn, 0x48, 1);
        EXPECT_EQ(rd(fn, 0x48), static_cast<u32>(c.result)) << c.length;
        EXPECT_EQ(guest32(kTx), static_cast<u32>(c.result)) << c.length;
    }
    // Only the two accepted frames arrived; the oversize one left nothing in the ring.
    EXPECT_EQ(vnetGetPortRxCount(static_cast<u32>(peer)), 2);
    delete fn;
}

TEST_F(VnetPciFunctionTest, AreasOutsideTheOsRamAreRefused) {
    VnetPciFunction* fn = make();
    // An area needs 1540 bytes inside the RAM. Starting 1540 before the end it stops exactly at
    // 0x2100000; one byte later it would run over.
    const struct {
        u32 address;
        bool accepted;
    } cases[] = {
        {kRx, true},
        {static_cast<u32>(kRam + kRamSize - 1540), true},
        {static_cast<u32>(kRam + kRamSize - 1539), false},  // runs past the RAM
        {0x80000, false},                                   // the hypervisor's
        {0, false},
    };
    for (const auto& c : cases) {
        // Puts a 1 where the status lies, so that reading 0 afterwards proves an accepted area was
        // cleared.
        sim().writeBytes(c.address, "\x01\x00\x00\x00", 4);
        wr(fn, 0x78, c.address);
        EXPECT_EQ(fn->rxArea != 0, c.accepted) << std::hex << c.address;
        // An accepted area is cleared; without one status reads 0.
        EXPECT_EQ(rd(fn, 0x4C), 0u) << std::hex << c.address;
    }
    // The last case left no area set, so rxArea stays 0 unless this 16-bit write is wrongly taken.
    wr(fn, 0x78, kRx, 2);  // only 32-bit writes set an area
    EXPECT_EQ(fn->rxArea, 0u);
    delete fn;
}

TEST_F(VnetPciFunctionTest, AFrameForThePortNotifiesRaisesAndIsReceived) {
    VnetPciFunction* fn = make();
    ASSERT_EQ(vnetPciFunctionStart(fn), 0u);
    wr(fn, 0x78, kRx);
    // Notifications are off in a new function (0x6C reads 1), so this must come before the frame
    // is sent or no IPI would follow.
    wr(fn, 0x6C, 0);  // notifications on
    EXPECT_FALSE(vnetIsPortIrqDisabled(1));
    u8 mac[6];
    ASSERT_TRUE(vnetGetPortMac(1, mac));
    std::vector<u8> frame(40, 0x42);
    std::memcpy(frame.data(), mac, 6);
    ASSERT_EQ(vnetTransmit(static_cast<u32>(peer), frame.data(), 40), 0);
    EXPECT_EQ(gIpis, (std::vector<u32>{6u << 8 | kVnetPciVector}));
    // The recorded IPI interrupts nobody, so the test itself plays the handler. This sets the
    // status and raises the line.
    fn->onNotify();
    EXPECT_EQ(rd(fn, 0x4C), 1u);
    EXPECT_EQ(lines, (std::vector<u32>{kInput}));
    EXPECT_TRUE(fn->interruptPending());
    // Fetches the next frame into the receive area: the length is in the low 16 bits at offset 4,
    // the data starts at offset 8.
    wr(fn, 0x54, 1);
    EXPECT_EQ(guest32(kRx + 4) & 0xFFFF, 40u);
    u8 got[40];
    sim().readBytes(kRx + 8, got, 40);
    EXPECT_EQ(std::memcmp(got, frame.data(), 40), 0);
    wr(fn, 0x4C, 1);  // acknowledge
    EXPECT_EQ(rd(fn, 0x4C), 0u);
    EXPECT_FALSE(vnetIsPortPending(1));
    EXPECT_FALSE(fn->interruptPending());
    // Nothing left: the length stays 0.
    wr(fn, 0x54, 1);
    EXPECT_EQ(guest32(kRx + 4) & 0xFFFF, 0u);
    delete fn;
}

TEST_F(VnetPciFunctionTest, GuestIndexesAreCheckedBeforeUse) {
    VnetPciFunction* fn = make();
    // There are three ports, so index 3 is the first one out of range. It and 0xFFFFFFFF read 0
    // instead of some address computed from them.
    const struct {
        u32 index;
        u32 rxBase;
    } ports[] = {{0, vnetGetPortRxBase(0)}, {2, vnetGetPortRxBase(2)}, {3, 0}, {0xFFFFFFFF, 0}};
    for (const auto& p : ports) {
        wr(fn, 0x84, p.index);
        EXPECT_EQ(rd(fn, 0x84), p.rxBase) << p.index;
    }
    // The notification CPU: an index below the CPU count only.
    wr(fn, 0x90, 0);
    EXPECT_EQ(rd(fn, 0x90), 0u);
    EXPECT_EQ(reinterpret_cast<VnetPortRecord*>(area.data() + 124 + 18 + 84)->state, 128 + kVpciTestOs);
    wr(fn, 0x90, 2);
    EXPECT_EQ(rd(fn, 0x90), 0u);
    wr(fn, 0x90, 1, 2);
    EXPECT_EQ(rd(fn, 0x90), 0u);
    // The lookup answers the port of the transmit area's destination.
    wr(fn, 0x80, 0);
    EXPECT_EQ(rd(fn, 0x80), 0xFFFFFFFFu);
    wr(fn, 0x70, kTx);
    u8 peerMac[6];
    ASSERT_TRUE(vnetGetPortMac(0, peerMac));
    placeFrame(peerMac, 20, 0);
    wr(fn, 0x80, 0);
    EXPECT_EQ(rd(fn, 0x80), 0u);
    delete fn;
}

TEST_F(VnetPciFunctionTest, MacWritesSetThePortMacAndResetClearsTheRing) {
    VnetPciFunction* fn = make();
    // The dword sets MAC bytes 0 to 3 from its low byte up: 02 11 22 33. The two byte writes then
    // set byte 5 before byte 4, so each lane must work without the other.
    wr(fn, 0x58, 0x33221102);
    wr(fn, 0x5D, 0x55, 1);
    wr(fn, 0x5C, 0x44, 1);
    u8 mac[6];
    ASSERT_TRUE(vnetGetPortMac(1, mac));
    EXPECT_EQ(std::vector<u8>(mac, mac + 6), (std::vector<u8>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(rd(fn, 0x5C), 0x5544u);
    std::vector<u8> frame(30, 1);
    std::memcpy(frame.data(), mac, 6);
    ASSERT_EQ(vnetTransmit(static_cast<u32>(peer), frame.data(), 30), 0);
    EXPECT_EQ(vnetGetPortRxCount(1), 1);
    // Offset 0x46 is the third byte of the reset register at 0x44; the write there empties the
    // ring of the frame just queued.
    wr(fn, 0x46, 1, 1);  // any lane
    EXPECT_EQ(vnetGetPortRxCount(1), 0);
    EXPECT_TRUE(vnetIsPortIrqDisabled(1));  // the mask is still 1
    wr(fn, 0x60, 0x0103);
    EXPECT_EQ(rd(fn, 0x60), 0x03u);
    EXPECT_EQ(rd(fn, 0x62, 2), 0u);
    EXPECT_EQ(rd(fn, 0x63, 1), 0x03u);
    delete fn;
}

TEST_F(VnetPciFunctionTest, WithoutAFreePortTheOsStops) {
    u8 cpus[32] = {};
    // CPU 10 is bit 2 of byte 1. With the peer on port 0, these two opens take ports 1 and 2, the
    // last of the three.
    cpus[1] = 1u << 2;
    ASSERT_EQ(vnetOpenPort(10, 6, cpus), 1);
    ASSERT_EQ(vnetOpenPort(10, 7, cpus), 2);
    // Construction still yields an object, but with no port and one recorded stop. Starting it
    // fails, and deleting it must still work.
    VnetPciFunction* fn = make();
    EXPECT_EQ(fn->port, kVnetNoPort);
    EXPECT_EQ(stops, (std::vector<bool>{false}));
    EXPECT_EQ(rd(fn, 0x40), 0u);  // no interface registers
    EXPECT_EQ(vnetPciFunctionStart(fn), kErrVnetPci);
    delete fn;
}

}  // namespace
